#include "sys/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/fd.h"

namespace quillmar::sys {

namespace {

using base::Error;
using base::Result;

constexpr mode_t kFilePermBits = 07777;

// Gives the directory just made at path exactly mode, which the umask may have cut. The
// directory is opened without following a link, so nothing swapped in meanwhile is changed.
Result<void> setDirMode(const std::string& path, mode_t mode) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::os("chmod", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("chmod", path, errno);
  if ((st.st_mode & kFilePermBits) != (mode & kFilePermBits) &&
      ::fchmod(fd.get(), mode & kFilePermBits) != 0) {
    return Error::os("chmod", path, errno);
  }
  return base::ok();
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  auto end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

Result<void> MkdirAll(const std::string& path, mode_t mode, mode_t parent_mode) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (dir.empty()) return base::ok();
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return Error::os("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    QM_CHECK(MkdirAll(parent, parent_mode, parent_mode));
  }
  if (::mkdir(dir.c_str(), mode & kFilePermBits) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();
    return Error::os("mkdir", dir, err);
  }
  return setDirMode(dir, mode);
}

Result<void> Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode & kFilePermBits) != 0) return Error::os("mkdir", path, errno);
  return setDirMode(path, mode);
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::os("rename", from + " " + to, errno);
  return base::ok();
}

Result<std::string> ReadFile(const std::string& path, std::size_t cap) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::os("open", path, errno);
  struct stat st {};
  std::string out;
  // Sized once from what the file says; /proc files say 0 and grow the buffer as they go.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
  } else {
    out.resize(std::min<std::size_t>(4096, cap + 1));
  }
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len > cap) return Error::os("read", path, EFBIG);
      out.resize(std::min(out.size() * 2, cap + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > cap) return Error::os("read", path, EFBIG);
  out.resize(len);
  return out;
}

Result<std::string> ReadTail(const std::string& path, std::size_t n) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::os("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", path, errno);
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  off_t off = static_cast<off_t>(size > n ? size - n : 0);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::pread(fd.get(), buf, sizeof buf, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", path, errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    off += got;
    if (out.size() >= n) break;
  }
  if (out.size() > n) out.resize(n);
  return out;
}

Staged::Staged(Staged&& other) noexcept
    : tmp_(std::move(other.tmp_)),
      dest_(std::move(other.dest_)),
      fsync_(other.fsync_),
      committed_(std::exchange(other.committed_, true)) {}

Staged::~Staged() {
  if (!committed_) ::unlink(tmp_.c_str());
}

Result<void> Staged::Commit() {
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0) {
    int err = errno;
    return Error("rename " + dest_ + ": " + base::errno_text(err), Error::from_errno(err));
  }
  committed_ = true;
  return base::ok();
}

Result<Staged> Stage(const std::string& path, const FileWriter& write, const WriteOptions& opts) {
  std::string dir = DirOf(path);
  if (opts.make_dirs) QM_CHECK(MkdirAll(dir, 0755));

  std::string tmp;
  base::unique_fd fd;
  if (!opts.tmp_path.empty()) {
    tmp = opts.tmp_path;
    fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Error::os("open", tmp, errno);
  } else {
    std::string tmp_prefix = (dir == "/" ? "/" : dir + "/") + opts.tmp_prefix;
    for (int tries = 0;; ++tries) {
      tmp = tmp_prefix + std::to_string(::arc4random());
      fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd) break;
      if (errno != EEXIST) return Error::os("open", tmp, errno);
      if (tries == 10000) return Error::os("createtemp", tmp_prefix + "*", EEXIST);
    }
  }
  Staged staged(tmp, path, opts.fsync);

  QM_CHECK(write(fd.get(), tmp));
  if (opts.owner) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::os("stat", tmp, errno);
    auto [uid, gid] = *opts.owner;
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd.get(), uid, gid) != 0) {
      return Error::os("chown", tmp, errno);
    }
  }
  // After any chown, which may clear the set-id bits.
  if (::fchmod(fd.get(), opts.mode & kFilePermBits) != 0) return Error::os("chmod", tmp, errno);
  if (opts.fsync(fd.get()) != 0) return Error::os("sync", tmp, errno);
  if (::close(fd.release()) != 0) return Error::os("close", tmp, errno);
  return staged;
}

Result<void> SyncDir(const std::string& dir, int (*fsync)(int)) {
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::os("open", dir, errno);
  // Some file systems cannot sync a directory (EINVAL); their renames are as durable as they get.
  if (fsync(fd.get()) != 0 && errno != EINVAL) return Error::os("sync", dir, errno);
  return base::ok();
}

Result<void> WriteAtomic(const std::string& path, const FileWriter& write,
                         const WriteOptions& opts) {
  Staged staged = QM_TRY(Stage(path, write, opts));
  QM_CHECK(staged.Commit());
  return SyncDir(DirOf(path), opts.fsync);
}

Result<void> WriteAtomic(const std::string& path, std::string_view content,
                         const WriteOptions& opts) {
  return WriteAtomic(
      path, [content](int fd, const std::string& tmp) { return base::write_all(fd, content, tmp); },
      opts);
}

}  // namespace quillmar::sys
