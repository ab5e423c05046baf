// An application log reader that records what it was asked and answers one text.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/apps.h"

namespace quillmar::testing {

class FakeAppLogs final : public apps::LogReader {
 public:
  base::Result<std::string> Tail(const base::Context&, const model::Account& acct,
                                 const std::string& path, std::int64_t bytes) const override {
    asked.push_back(fmt::format("{} {} {}", acct.username, path, bytes));
    return content;
  }

  std::string content;
  // "USER PATH BYTES" of each call, in order.
  mutable std::vector<std::string> asked;
};

}  // namespace quillmar::testing
