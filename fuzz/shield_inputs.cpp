// The shield's outside input: access-log lines as attackers write them, policy files and state
// files. The first byte picks the reader; the rest is its input.
//
// Log lines (0): every line goes through the log reader and the engine; a line that is handed on
// carries a plain address that reads back to itself, and nothing crashes. Its path, as the web
// server resolves it, is a path no longer than the target: it begins with "/", merges its
// slashes and holds no "." or ".." segment.
// Policy (1): decoding over the defaults and validating never crash; a policy that validates
// validates again unchanged.
// State (2): a state file that decodes is loaded, saved and loaded again to the same entries.
// Name server replies (3): a reply to a crawler verification's PTR, A or AAAA question (the next
// byte picks the type) gives host names and address texts that read back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "accesslog/accesslog.h"
#include "base/json.h"
#include "base/strings.h"
#include "shield/engine.h"
#include "shield/follow.h"
#include "shield/policy.h"
#include "shield/store.h"

using namespace quillmar;
using namespace quillmar::shield;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void logLines(std::string_view text) {
  static Engine engine(
      [] {
        Policy p;
        (void)p.Validate();
        return p;
      }(),
      nullptr);
  accesslog::Parser parser;
  accesslog::EntryView e;
  Request r;
  r.time = base::Time::from_unix(1'800'000'000);
  r.vhost = "example.com";
  std::vector<Decision> out;
  std::string served;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!parser.Parse(line, e)) continue;
    auto a = CanonAddr(e.ip);
    if (!a) continue;
    const std::string canon = base::to_string(*a);
    check(CanonIP(canon) == canon);
    r.ip = *a;
    r.method = e.method;
    r.path = e.url.substr(0, e.url.find('?'));
    if (ServedPath(r.path, served)) {
      check(served.starts_with('/') && served.size() <= std::max<std::size_t>(r.path.size(), 1) &&
            served.find("//") == std::string::npos);
      for (std::string_view seg : base::split(served, "/")) check(seg != "." && seg != "..");
    }
    r.status = e.status;
    r.user_agent = e.user_agent;
    engine.Observe(r, out);
    for (const Decision& d : out) check(d.ip == canon);
    out.clear();
  }
}

void policy(std::string_view text) {
  auto p = DecodePolicy(text);
  if (!p || !p->Validate()) return;
  Policy again = *p;
  check(again.Validate().ok() && again == *p);
}

void state(std::string_view text) {
  if (!DecodeState(text)) return;
  static const std::string dir = [] {
    std::string d =
        std::filesystem::temp_directory_path() / ("shield-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string path = dir + "/state.json";
  check(WriteAtomicFile(path, text, 0600).ok());
  auto first = LoadStore(path);
  check(first.ok());
  check(first.value->Save().ok());
  auto second = LoadStore(path);
  check(second.ok());
  check(second.value->IPs() == first.value->IPs());
  check(second.value->Sites() == first.value->Sites());
  check(second.value->Whitelist() == first.value->Whitelist());
}

void dnsReply(std::string_view bytes) {
  if (bytes.empty()) return;
  static constexpr std::uint16_t kTypes[] = {12, 1, 28};
  const std::uint16_t type = kTypes[static_cast<unsigned char>(bytes[0]) % 3];
  bytes.remove_prefix(1);
  const std::uint16_t id =
      bytes.size() < 2 ? 0
                       : static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                    static_cast<unsigned char>(bytes[1]));
  auto a = ParseDNSReply(id, type == 12 ? "1.66.249.66.in-addr.arpa" : "crawl.googlebot.com", type,
                         bytes);
  if (!a) return;
  for (const std::string& v : a->values) {
    if (type == 12) {
      check(!v.empty() && v.size() < 1025);
    } else {
      check(CanonIP(v) == v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      logLines(text);
      break;
    case 1:
      policy(text);
      break;
    case 2:
      state(text);
      break;
    default:
      dnsReply(text);
      break;
  }
  return 0;
}
