// The shield daemon's control socket requests, as any root process may send them: the first line
// is decoded into a command, and a command that decodes encodes and decodes again to the same
// fields; its address and domain go through the checks every command applies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "shield/daemon.h"
#include "shield/follow.h"
#include "shield/store.h"

using namespace quillmar;
using namespace quillmar::shield;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = ParseRequest(in);
  if (!c) return 0;
  auto again = ParseRequest(json::encode(*c));
  if (!again || again->cmd != c->cmd || again->ip != c->ip || again->domain != c->domain ||
      again->ttl != c->ttl || again->reason != c->reason || again->comment != c->comment ||
      again->source != c->source || again->after_minute != c->after_minute ||
      again->after_event != c->after_event) {
    std::abort();
  }
  if (auto ip = CanonIP(c->ip); ip && CanonIP(*ip) != ip) std::abort();
  if (auto d = NormalizeDomain(c->domain); d.ok() && NormalizeDomain(*d).value_or("") != *d) {
    std::abort();
  }
  return 0;
}
