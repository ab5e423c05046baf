// Runtime usage from a table: the users of each language and series.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtimes/runtimes.h"

namespace quillmar::testing {

class FakeRuntimeUsage final : public runtimes::Usage {
 public:
  std::vector<std::string> UsersOf(std::string_view lang, std::string_view series) const override {
    auto it = users.find({std::string(lang), std::string(series)});
    return it == users.end() ? std::vector<std::string>{} : it->second;
  }

  // (language, series) → user names, in the order given.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> users;
};

}  // namespace quillmar::testing
