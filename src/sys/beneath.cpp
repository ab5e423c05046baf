#include "sys/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/paths.h"

namespace quillmar::sys {

using base::Error;
using base::Result;
using base::unique_fd;

namespace {

template <class F>
int retryEintr(F f) {
  for (;;) {
    int rc = f();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

int dupFd(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// A cleaned relative path beneath the root ("." for the root itself), or nullopt when it is
// absolute or climbs out.
std::optional<std::string> beneathRel(std::string_view rel) {
  if (rel.empty()) return ".";
  std::string c = base::paths::clean(rel);
  if (c == ".") return c;
  if (!IsLocal(c)) return std::nullopt;
  return c;
}

std::string dirPart(const std::string& c) {
  auto slash = c.rfind('/');
  return slash == std::string::npos ? "." : c.substr(0, slash);
}

std::string lastPart(const std::string& c) {
  auto slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

Error wrongType(std::string_view op, const std::string& path, FileType want) {
  if (want == FileType::Directory) return Error::os(op, path, ENOTDIR);
  return Error(base::errc::invalid, fmt::format("{} {}: not a regular file", op, path));
}

bool typeMatches(const struct stat& st, FileType want) {
  switch (want) {
    case FileType::Regular:
      return S_ISREG(st.st_mode);
    case FileType::Directory:
      return S_ISDIR(st.st_mode);
    case FileType::Any:
      break;
  }
  return true;
}

}  // namespace

bool IsLocal(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  std::string c = base::paths::clean(name);
  return c != ".." && !c.starts_with("../");
}

int OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode, Links links) {
  struct open_how how {};
  // openat2 refuses with O_PATH the flags that openat would ignore.
  if ((flags & O_PATH) == 0) flags |= O_NONBLOCK;
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::Refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced the lookup; try again.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return static_cast<int>(fd);
  }
}

int ChmodFd(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return errno;
  // A descriptor opened with O_PATH is changed through its /proc entry.
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return ::chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

struct Beneath::Parent {
  unique_fd dir;
  std::string name;
};

Beneath::Beneath(unique_fd dir, std::string path, Links links)
    : fd_(std::move(dir)), path_(std::move(path)), links_(links) {}

Result<Beneath> Beneath::Open(const std::string& path, Links links) {
  unique_fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  return Beneath(std::move(fd), base::paths::clean(path), links);
}

std::string Beneath::Show(std::string_view rel) const {
  if (rel.empty() || rel == ".") return path_;
  return base::paths::clean(path_ + "/" + std::string(rel));
}

Result<Beneath::Parent> Beneath::parent(const std::string& rel, std::string_view op) const {
  auto c = beneathRel(rel);
  if (!c) return Error::os(op, Show(rel), EXDEV);
  Parent p;
  if (*c == ".") {
    p.dir.reset(dupFd(fd_.get()));
    p.name = ".";
  } else {
    std::string d = dirPart(*c);
    p.dir.reset(d == "." ? dupFd(fd_.get())
                         : OpenBeneath(fd_.get(), d, O_PATH | O_DIRECTORY, 0, links_));
    p.name = lastPart(*c);
  }
  if (!p.dir) return Error::os(op, Show(rel), errno);
  return p;
}

Result<unique_fd> Beneath::Open(const std::string& rel, int flags, FileType want) const {
  auto c = beneathRel(rel);
  if (!c) return Error::os("open", Show(rel), EXDEV);
  unique_fd fd(OpenBeneath(fd_.get(), *c, (flags & ~O_CREAT) | O_NOFOLLOW, 0, links_));
  if (!fd) return Error::os("open", Show(rel), errno);
  if (want != FileType::Any) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::os("stat", Show(rel), errno);
    if (!typeMatches(st, want)) return wrongType("open", Show(rel), want);
  }
  return fd;
}

Result<Beneath> Beneath::Dir(const std::string& rel) const {
  auto c = beneathRel(rel);
  if (!c) return Error::os("open", Show(rel), EXDEV);
  unique_fd fd(OpenBeneath(fd_.get(), *c, O_PATH | O_DIRECTORY, 0, links_));
  if (!fd) return Error::os("open", Show(rel), errno);
  return Beneath(std::move(fd), Show(*c), links_);
}

Result<Beneath> Beneath::MkdirAll(const std::string& rel, mode_t mode, Perm perm) const {
  auto c = beneathRel(rel);
  if (!c) return Error::os("mkdir", Show(rel), EXDEV);
  auto open_dir = [&](const std::string& r) {
    return unique_fd(OpenBeneath(fd_.get(), r, O_PATH | O_DIRECTORY, 0, links_));
  };
  if (unique_fd whole = open_dir(*c)) return Beneath(std::move(whole), Show(*c), links_);

  // Component by component, each reopened from the root so that a link met on the way is judged
  // by the same rule as a whole path; a failure names the component where it happened.
  unique_fd cur(dupFd(fd_.get()));
  if (!cur) return Error::os("mkdir", path_, errno);
  std::string prefix;
  std::size_t start = 0;
  while (start < c->size()) {
    std::size_t slash = std::min(c->find('/', start), c->size());
    std::string part = c->substr(start, slash - start);
    start = slash + 1;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    unique_fd next = open_dir(prefix);
    if (!next && errno == ENOENT) {
      bool made = retryEintr([&] { return ::mkdirat(cur.get(), part.c_str(), mode); }) == 0;
      if (!made && errno != EEXIST) return Error::os("mkdir", Show(prefix), errno);
      next = open_dir(prefix);
      if (next && made && perm == Perm::Exact) {
        if (int e = ChmodFd(next.get(), mode); e != 0) return Error::os("chmod", Show(prefix), e);
      }
    }
    // A link where a directory should be counts as something that is not a directory.
    if (!next) return Error::os("mkdir", Show(prefix), errno == ELOOP ? ENOTDIR : errno);
    cur = std::move(next);
  }
  return Beneath(std::move(cur), Show(*c), links_);
}

Result<void> Beneath::Mkdir(const std::string& rel, mode_t mode, Perm perm) const {
  Parent p = QM_TRY(parent(rel, "mkdir"));
  if (retryEintr([&] { return ::mkdirat(p.dir.get(), p.name.c_str(), mode); }) != 0) {
    return Error::os("mkdir", Show(rel), errno);
  }
  if (perm == Perm::Exact) {
    unique_fd made(
        OpenBeneath(p.dir.get(), p.name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, Links::Refuse));
    if (!made) return Error::os("mkdir", Show(rel), errno == ELOOP ? ENOTDIR : errno);
    if (int e = ChmodFd(made.get(), mode); e != 0) return Error::os("chmod", Show(rel), e);
  }
  return base::ok();
}

Result<unique_fd> Beneath::Create(const std::string& rel, mode_t mode, Existing existing,
                                  Perm perm) const {
  Parent p = QM_TRY(parent(rel, "open"));
  auto open = [&](int flags) {
    return unique_fd(
        OpenBeneath(p.dir.get(), p.name, O_WRONLY | O_NOFOLLOW | flags, mode, Links::Refuse));
  };
  unique_fd fd = open(O_CREAT | O_EXCL);
  bool made = static_cast<bool>(fd);
  if (!fd && errno == EEXIST && existing == Existing::Truncate) fd = open(0);
  if (!fd) return Error::os("open", Show(rel), errno);
  if (made) {
    if (perm == Perm::Exact && ::fchmod(fd.get(), mode) != 0) {
      return Error::os("chmod", Show(rel), errno);
    }
    return fd;
  }
  // An existing file: look before emptying, so that nothing but a regular file is touched.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", Show(rel), errno);
  if (!S_ISREG(st.st_mode)) return wrongType("open", Show(rel), FileType::Regular);
  if (::ftruncate(fd.get(), 0) != 0) return Error::os("truncate", Show(rel), errno);
  return fd;
}

Result<void> Beneath::Remove(const std::string& rel) const {
  Parent p = QM_TRY(parent(rel, "remove"));
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0) return base::ok();
  int unlink_err = errno;
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) == 0) return base::ok();
  int rmdir_err = errno;
  // As Go's os.Remove: the rmdir error unless the thing is not a directory.
  return Error::os("remove", Show(rel), rmdir_err == ENOTDIR ? unlink_err : rmdir_err);
}

Result<void> Beneath::Rename(const std::string& rel, const Beneath& to,
                             const std::string& to_rel) const {
  const std::string shown = Show(rel) + " " + to.Show(to_rel);
  Parent from = QM_TRY(parent(rel, "rename"));
  auto dst = to.parent(to_rel, "rename");
  if (!dst) return Error::os("rename", shown, dst.error().errnum());
  if (::renameat(from.dir.get(), from.name.c_str(), dst->dir.get(), dst->name.c_str()) != 0) {
    return Error::os("rename", shown, errno);
  }
  return base::ok();
}

Result<void> Beneath::Chown(const std::string& rel, uid_t uid, gid_t gid) const {
  Parent p = QM_TRY(parent(rel, "lchown"));
  if (::fchownat(p.dir.get(), p.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("lchown", Show(rel), errno);
  }
  return base::ok();
}

Result<void> Beneath::Chmod(const std::string& rel, mode_t mode) const {
  Parent p = QM_TRY(parent(rel, "chmod"));
  unique_fd fd(OpenBeneath(p.dir.get(), p.name, O_PATH | O_NOFOLLOW, 0, Links::Refuse));
  if (!fd) return Error::os("chmod", Show(rel), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("chmod", Show(rel), errno);
  if (S_ISLNK(st.st_mode)) return Error::os("chmod", Show(rel), ELOOP);
  if (int e = ChmodFd(fd.get(), mode); e != 0) return Error::os("chmod", Show(rel), e);
  return base::ok();
}

Result<void> Beneath::SetMtime(const std::string& rel, const struct timespec& mtime) const {
  Parent p = QM_TRY(parent(rel, "utimes"));
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::utimensat(p.dir.get(), p.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("utimes", Show(rel), errno);
  }
  return base::ok();
}

Result<struct stat> Beneath::Lstat(const std::string& rel) const {
  Parent p = QM_TRY(parent(rel, "lstat"));
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("lstat", Show(rel), errno);
  }
  return st;
}

Result<void> Beneath::Symlink(const std::string& target, const std::string& rel) const {
  Parent p = QM_TRY(parent(rel, "symlink"));
  if (retryEintr([&] { return ::symlinkat(target.c_str(), p.dir.get(), p.name.c_str()); }) != 0) {
    return Error::os("symlink", target + " " + Show(rel), errno);
  }
  return base::ok();
}

Result<void> Beneath::Link(const std::string& old_rel, const std::string& rel) const {
  const std::string shown = Show(old_rel) + " " + Show(rel);
  auto old_p = parent(old_rel, "link");
  if (!old_p) return Error::os("link", shown, old_p.error().errnum());
  auto new_p = parent(rel, "link");
  if (!new_p) return Error::os("link", shown, new_p.error().errnum());
  if (retryEintr([&] {
        return ::linkat(old_p->dir.get(), old_p->name.c_str(), new_p->dir.get(),
                        new_p->name.c_str(), 0);
      }) != 0) {
    return Error::os("link", shown, errno);
  }
  return base::ok();
}

}  // namespace quillmar::sys
