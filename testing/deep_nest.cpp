/*
 * Builds and removes folder chains too deep for recursion by stepping one level at a time through
 * directory descriptors. No path grows with the depth, so the path length limit is never met, and
 * each step closes the descriptor it leaves. Removal first descends to the deepest "d", then
 * climbs by "..", emptying each level so that its parent can drop it as an empty folder.
 */
#include "testing/deep_nest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quillmar::testing {

void make_nest(const std::string& dir, int levels, std::string_view leaf,
               std::string_view content) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + dir);
  for (int i = 0; i < levels; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      throw std::runtime_error("mkdirat");
    }
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (sub < 0) throw std::runtime_error("openat");
    fd = sub;
  }
  if (!leaf.empty()) {
    int f = ::openat(fd, std::string(leaf).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f >= 0) {
      (void)::write(f, content.data(), content.size());
      ::close(f);
    }
  }
  ::close(fd);
}

namespace {

// Removes the entries of the folder open at fd that are not folders, and its empty folders.
void clearFlat(int fd) {
  // The stream takes over the descriptor it is given and closedir closes it, so a separate one is
  // opened here and fd stays usable for the caller's climb.
  int e = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (e < 0) return;
  DIR* s = ::fdopendir(e);
  if (s == nullptr) {
    ::close(e);
    return;
  }
  while (dirent* ent = ::readdir(s)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    // A plain unlink fails on a folder, and the retry removes it only if it is empty; a folder
    // with contents stays.
    if (::unlinkat(fd, ent->d_name, 0) != 0) (void)::unlinkat(fd, ent->d_name, AT_REMOVEDIR);
  }
  ::closedir(s);
}

}  // namespace

void remove_nest(const std::string& dir) {
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  struct stat tst {};
  ::fstat(top, &tst);
  // Down to the bottom of the chain, then back up by "..", emptying each level on the way.
  int fd = ::dup(top);
  for (;;) {
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) break;
    ::close(fd);
    fd = sub;
  }
  for (;;) {
    clearFlat(fd);
    struct stat st {};
    ::fstat(fd, &st);
    // Inode and device together identify the starting folder, so the climb ends there after
    // emptying it and never reaches its parent.
    if (st.st_ino == tst.st_ino && st.st_dev == tst.st_dev) break;
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) break;
    fd = up;
  }
  ::close(fd);
  ::close(top);
}

NestDir::NestDir() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/quillmar-nest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

NestDir::~NestDir() {
  // Every chain below, wherever a test put one.
  std::error_code ec;
  // Paths are collected first so that nothing is deleted while the iterator is still reading.
  std::vector<std::string> dirs;
  for (auto& e : std::filesystem::directory_iterator(path_, ec)) {
    if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path().string());
  }
  for (const auto& d : dirs) remove_nest(d);
  remove_nest(path_);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillmar::testing
