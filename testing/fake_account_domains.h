// The mail domains of accounts for the sendmail bridge, from a table by user id.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/bridge.h"

namespace quillmar::testing {

class FakeAccountDomains final : public mail::AccountDomains {
 public:
  std::optional<std::vector<std::string>> Of(uid_t uid) const override {
    auto it = domains.find(uid);
    if (it == domains.end()) return std::nullopt;
    return it->second;
  }

  std::map<uid_t, std::vector<std::string>> domains;
};

}  // namespace quillmar::testing
