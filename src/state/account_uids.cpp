#include "state/account_uids.h"

#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace quillmar::state {

std::string FormatAccountUIDs(const std::set<uid_t>& uids) {
  std::string out;
  for (uid_t uid : uids) out += fmt::format("{}\n", uid);
  return out;
}

base::Result<std::set<uid_t>> ParseAccountUIDs(std::string_view text) {
  std::set<uid_t> out;
  int n = 0;
  for (const std::string& line : base::split(text, "\n")) {
    ++n;
    if (line.empty()) continue;
    auto uid = base::parse_int(line, "ParseUint");
    if (!uid || *uid < 0 || *uid >= std::numeric_limits<uid_t>::max()) {
      return base::Error(fmt::format("account uids: line {}: not a uid: {}", n, base::quote(line)));
    }
    out.insert(static_cast<uid_t>(*uid));
  }
  return out;
}

}  // namespace quillmar::state
