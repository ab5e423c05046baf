// The firewall's settings as the controller sends them (firewall.apply) and the ruleset made of
// them. Input: the JSON payload.
//
// Properties: settings that decode and validate validate again to the same record; every address
// of the lists is canonical; no deny entry overlaps an allow, ignore or protected entry; the
// ruleset made of them is one closed table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "firewall/config.h"
#include "firewall/ruleset.h"

namespace {

using namespace quillmar;
using namespace quillmar::firewall;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Config c;
  if (!json::decode_strict(in, c).ok()) return 0;
  if (!c.Validate().ok()) return 0;
  Config again = c;
  require(again.Validate().ok());
  require(again == c);
  for (const auto* list : {&c.allow, &c.deny, &c.ignore, &c.deny_out}) {
    for (const auto& e : *list) {
      auto p = ParsePrefix(e.ip);
      require(p.ok() && PrefixString(*p) == e.ip);
    }
  }
  for (const auto& d : c.deny) {
    auto dp = *ParsePrefix(d.ip);
    for (const auto* list : {&c.allow, &c.ignore}) {
      for (const auto& e : *list) require(!dp.overlaps(*ParsePrefix(e.ip)));
    }
    for (const auto& p : c.protected_ips) require(!dp.overlaps(*ParsePrefix(p)));
  }
  RenderInput r;
  r.Config = c;
  r.SSHListenPorts = {22};
  std::string rules = Render(r);
  require(rules.ends_with("\t}\n}\n"));
  return 0;
}
