#include "accounts/handles.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/paths.h"

namespace quillmar::accounts::internal {

namespace {

base::Error sysErr(const base::Error& e) {
  return e.errnum() != 0 ? base::Error::from_errno(e.errnum()) : e;
}

}  // namespace

base::Result<sys::Beneath> openDir(const sys::Beneath& dir, const std::string& name) {
  auto fd = dir.Open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return sysErr(fd.error());
  return sys::Beneath(std::move(*fd), dir.Show(name));
}

base::Result<sys::Beneath> openDirNoSymlinks(const std::string& path) {
  if (path.empty() || path[0] != '/' || base::paths::clean(path) != path) {
    return base::Error("directory path must be clean and absolute");
  }
  base::unique_fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return base::Error::from_errno(errno);
  sys::Beneath cur(std::move(root), "/");
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    cur = QM_TRY(openDir(cur, part));
  }
  return cur;
}

base::Result<sys::Beneath> dupDir(const sys::Beneath& dir) {
  base::unique_fd fd(::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return base::Error::from_errno(errno);
  return sys::Beneath(std::move(fd), dir.Path());
}

int makeDir(const sys::Beneath& dir, const std::string& name, mode_t mode) {
  auto r = dir.Mkdir(name, mode, sys::Perm::Umask);
  return r ? 0 : r.error().errnum();
}

base::Result<struct stat> statOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::from_errno(errno);
  return st;
}

base::Result<void> chownOf(int fd, uid_t uid, gid_t gid) {
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return base::Error::from_errno(errno);
  return base::ok();
}

base::Result<void> chmodOf(int fd, mode_t mode) {
  if (int e = sys::ChmodFd(fd, mode); e != 0) return base::Error::from_errno(e);
  return base::ok();
}

}  // namespace quillmar::accounts::internal
