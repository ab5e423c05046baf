// The check of ModSecurity rules text: the administrator's custom rules and a vendor's rule file.
// Input: the rules text.
//
// Properties: accepted text holds no program-running action or operator anywhere and no line
// that starts an include or an audit, debug or data directive; the two checks agree on the
// program-running parts.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modsec/modsec.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// A physical line that starts a refused directive, not the continuation of the line before.
bool startsRefused(std::string_view text, bool includes_allowed) {
  static const RE2 refused(
      R"((?i)^\s*(Include\w*|SecAuditLog\w*|SecDataDir|SecTmpDir|SecUploadDir|SecDebugLog\w*|)"
      R"(SecRemoteRules\w*|SecRuleScript|SecGeoLookupDb|SecServerSignature|LoadModule)\b)");
  static const RE2 include(R"((?i)^\s*Include\w*\b)");
  bool continued = false;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!continued && RE2::PartialMatch(line, refused) &&
        !(includes_allowed && RE2::PartialMatch(line, include))) {
      return true;
    }
    std::string_view body = line;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    const bool comment = !continued && RE2::PartialMatch(body, R"(^\s*#)");
    continued = !comment && !body.empty() && body.back() == '\\';
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const RE2 runs(R"((?i)(\bexec\s*:|@inspectFile\b))");
  const bool custom = quillmar::modsec::CheckCustomRules(in).ok();
  const bool vendor = quillmar::modsec::VendorConfOK("a.conf", in).ok();
  if (custom || vendor) require(!RE2::PartialMatch(in, runs));
  if (custom) require(!startsRefused(in, false));
  if (vendor) require(!startsRefused(in, true));
  return 0;
}
