#include "testing/ids.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::testing {
namespace {

// The errors that mean "no such entry" (getpwuid_r(3)); any other failed look-up counts as taken.
bool notFound(int err) {
  return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

// Whether the user or group database has the number.
bool taken(int id) {
  std::vector<char> buf(1 << 16);
  struct passwd pw {};
  struct passwd* pw_found = nullptr;
  int err = ::getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &pw_found);
  if (!notFound(err) || pw_found != nullptr) return true;
  struct group gr {};
  struct group* gr_found = nullptr;
  err = ::getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &gr_found);
  return !notFound(err) || gr_found != nullptr;
}

// The directory of the lock files through which test programs running side by side (ctest -j)
// take different ids: a process runs programs as its ids, and another test's processes of the
// same uid would show in its cages and block its userdel. Only a directory of this user's is used.
// Under CTest it lies in the build directory, so that a test run leaves nothing outside it.
std::optional<std::string> lockDir() {
  const char* build = std::getenv("QUILLMAR_BUILD_DIR");
  // A test binary started again as an account (a file-manager child, with an environment of its
  // own) takes no id: it makes no lock directory of its own either.
  if ((build == nullptr || *build == '\0') && ::geteuid() != 0) return std::nullopt;
  const std::string dir = build != nullptr && *build != '\0'
                              ? std::string(build) + "/test-ids"
                              : std::string("/tmp/quillmar-test-ids");
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return dir;
}

// Locks the id's file for the rest of this process's life; false when another process holds it.
// Without the lock directory every id is this process's to take.
bool reserve(int id) {
  static const std::optional<std::string> dir = lockDir();
  if (!dir) return true;
  const std::string path = *dir + "/" + std::to_string(id);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

}  // namespace

int free_id() {
  static std::mutex mu;
  static int next = kFirstTestID;
  std::lock_guard lk(mu);
  while (next <= kLastTestID) {
    const int id = next++;
    if (!taken(id) && reserve(id)) return id;
  }
  std::fprintf(stderr, "no free user and group id left in %d..%d for this test\n", kFirstTestID,
               kLastTestID);
  std::exit(1);
}

}  // namespace quillmar::testing
