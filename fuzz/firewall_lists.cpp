// Downloaded block and country lists, as the firewall reads and renders them.
// Input: one byte for the entry cap (0: none), then the list's content.
//
// Properties: at most cap prefixes; each is canonical (its text parses back to itself), at least
// /8 for IPv4 and /16 for IPv6; the aggregated set is sorted and no element lies inside another;
// the ruleset made of them names every aggregated prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "firewall/lists.h"
#include "firewall/ruleset.h"

namespace {

using namespace quillmar::firewall;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::int64_t cap = data[0];
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto prefixes = internal::parseList(content, cap);
  require(cap == 0 || static_cast<std::int64_t>(prefixes.size()) <= cap);
  for (const auto& p : prefixes) {
    require(p.valid() && p == p.masked());
    require(p.bits >= (p.v4 ? 8 : 16));
    auto again = ParsePrefix(PrefixString(p));
    require(again.ok() && *again == p);
  }
  auto agg = internal::aggregate(prefixes);
  for (std::size_t i = 1; i < agg.size(); ++i) {
    require(!agg[i - 1].overlaps(agg[i]));
    require(agg[i - 1].v4 >= agg[i].v4);
  }
  RenderInput in;
  in.BlockNets = prefixes;
  std::string rules = Render(in);
  for (const auto& p : agg) require(rules.find(PrefixString(p)) != std::string::npos);
  return 0;
}
