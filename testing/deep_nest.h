// A chain of nested folders far deeper than any recursion over them could go, as an account can
// make one in its home, and its removal without recursion.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::testing {

// The nest depth the walker tests use: deeper than a recursive walk's stack allows.
inline constexpr int kDeepNest = 30000;

// Makes levels folders named "d", each inside the one before, below dir (which exists), and a
// file named leaf holding content in the deepest one when leaf is not empty.
void make_nest(const std::string& dir, int levels, std::string_view leaf = {},
               std::string_view content = {});

// Removes dir/d and the chain below it, also when that chain is too deep for remove_all.
void remove_nest(const std::string& dir);

// A temporary directory on tmpfs (/dev/shm when there is one): removing a deep chain from a disk
// file system takes milliseconds per level. The chain below it is removed with it.
class NestDir {
 public:
  NestDir();
  ~NestDir();
  NestDir(const NestDir&) = delete;
  NestDir& operator=(const NestDir&) = delete;
  const std::string& str() const { return path_; }
  std::string sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace quillmar::testing
