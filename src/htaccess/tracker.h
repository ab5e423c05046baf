// Tells cheaply, without reading any file content, whether a .htaccess file beneath a document
// root appeared, disappeared or changed since the last look. It looks wherever the reader looks,
// skipped and deep directories included: a .htaccess there closes its directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillmar::htaccess {

// Not safe for concurrent use.
class Tracker {
 public:
  // True when a .htaccess under root changed since the previous call for root, or root is new.
  bool Changed(const std::string& root);
  // Forgets every root not in keep.
  void Forget(const std::unordered_set<std::string>& keep);

 private:
  struct DirState {
    std::int64_t mtime = 0;
    std::uint64_t ino = 0;
    std::set<std::string> subs;
    int depth = 0;
  };
  struct FileState {
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::uint64_t ino = 0;
    mode_t type = 0;  // S_IFREG, S_IFLNK, ...
  };
  static FileState stateOf(const struct stat& st);
  struct Tree {
    std::unordered_map<std::string, DirState> dirs;
    std::unordered_map<std::string, FileState> files;

    bool add(const std::string& path, int depth);
    bool relist(const std::string& path, DirState& state, std::int64_t mtime);
    bool drop(const std::string& path);
    bool recordFile(const std::string& path);
  };

  std::unordered_map<std::string, Tree> roots_;
};

inline Tracker NewTracker() {
  return Tracker{};
}

}  // namespace quillmar::htaccess
