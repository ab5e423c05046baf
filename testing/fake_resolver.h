// A DNS resolver for the certificate preflight, answering from a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "certs/certs.h"

namespace quillmar::testing {

class FakeResolver final : public certs::Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    const std::string& name) const override {
    if (auto it = answers.find(name); it != answers.end()) return it->second;
    if (otherwise) return *otherwise;
    return base::Error(certs::ErrNoSuchHost, "lookup " + name + ": no such host");
  }

  // The answer of each name.
  std::map<std::string, base::Result<std::vector<std::string>>> answers;
  // The addresses of every other name; unset: "lookup NAME: no such host".
  std::optional<std::vector<std::string>> otherwise;
};

}  // namespace quillmar::testing
