// The kernel's files for the metrics collector, from a table; any other path is missing.
#pragma once

#include <cerrno>
#include <map>
#include <string>

#include "metrics/metrics.h"

namespace quillmar::testing {

class FakeProcFiles final : public metrics::Reader {
 public:
  base::Result<std::string> Read(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Error::os("open", path, ENOENT);
    return it->second;
  }

  std::map<std::string, std::string> files;
};

}  // namespace quillmar::testing
