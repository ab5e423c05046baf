// A cage host made of a table: the paths that exist, with a target for the links.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cage/plan.h"

namespace quillmar::testing {

class FakeCageHost final : public cage::Host {
 public:
  void file(const std::string& p) { paths[p] = std::nullopt; }
  void link(const std::string& p, const std::string& target) { paths[p] = target; }

  bool Exists(const std::string& p) const override { return paths.count(p) > 0; }
  base::Result<std::string> Readlink(const std::string& p) const override {
    auto it = paths.find(p);
    if (it == paths.end() || !it->second) return base::Error("not a link");
    return *it->second;
  }
  // Enough for the one pattern the plan uses: a prefix and "*" without "/" after it.
  std::vector<std::string> Glob(const std::string& pattern) const override {
    std::string prefix = pattern.substr(0, pattern.size() - 1);
    std::vector<std::string> out;
    for (const auto& [p, _] : paths) {
      if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) {
        out.push_back(p);
      }
    }
    return out;
  }

  std::map<std::string, std::optional<std::string>> paths;
};

}  // namespace quillmar::testing
