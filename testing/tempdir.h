// A temporary directory for one test, removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / rel.
  std::string sub(std::string_view rel) const { return (path_ / rel).string(); }
  // Writes a file below the directory (parents made), returns its path.
  std::string write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// True when the test process runs as root; tests that need it call
// `if (!is_root()) GTEST_SKIP() << "needs root";`.
bool is_root();

}  // namespace quillmar::testing
