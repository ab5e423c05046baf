// The panel front's path cleaner and route table: the decoded request path, as any client sends it.
//
// Properties: the cleaned path begins with "/", holds no "//" and no "." or ".." element, and
// cleaning it again changes nothing; a cleaned path that reaches the staff pages is a staff path
// (so the admin allow-list guards it) whatever the input looked like.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "panelproxy/proxy.h"

namespace {

using namespace quillmar;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string p = panelproxy::CanonicalPath(in);
  require(!p.empty() && p[0] == '/');
  require(p.find("//") == std::string::npos);
  require(p.find("/./") == std::string::npos && p.find("/../") == std::string::npos);
  require(!p.ends_with("/.") && !p.ends_with("/.."));
  require(panelproxy::CanonicalPath(p) == p);
  std::string lower;
  for (char c : p) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  if (lower == "/admin" || lower.starts_with("/admin/") || lower == "/login" ||
      lower == "/logout") {
    require(panelproxy::StaffPath(p));
  }
  for (std::string_view role : {"admin", "customer", "both", "webmail", "", "typo"}) {
    auto r = panelproxy::RouteFor(role, p);
    require(r.pass || !r.redirect.empty());
  }
  return 0;
}
