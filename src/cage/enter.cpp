#include "cage/enter.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/paths.h"
#include "sys/files.h"

namespace quillmar::cage {

namespace {

constexpr size_t kCopyLimit = 8u << 20;

base::Error sysErr(std::string_view op, int err) {
  return base::Error(fmt::format("{}: {}", op, base::errno_text(err)),
                     base::Error::from_errno(err));
}

base::Result<void> doMount(const char* src, const std::string& target, const char* type,
                           unsigned long flags, const char* data) {
  // Mount failures read as the bare system error; the caller names the destination.
  if (::mount(src, target.c_str(), type, flags, data) != 0) return base::Error::from_errno(errno);
  return base::ok();
}

base::Result<void> mkdirParent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return base::ok();
  return sys::MkdirAll(path.substr(0, slash), 0755);
}

// Undoes the octal escapes of a field of /proc/self/mountinfo ("\040" for a blank, …).
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The per-mount flags of a mount's option field that a bind remount would otherwise reset.
unsigned long mountFlags(std::string_view options) {
  unsigned long flags = 0;
  for (size_t start = 0; start <= options.size();) {
    size_t comma = options.find(',', start);
    if (comma == std::string_view::npos) comma = options.size();
    std::string_view o = options.substr(start, comma - start);
    if (o == "ro") flags |= MS_RDONLY;
    if (o == "nosuid") flags |= MS_NOSUID;
    if (o == "nodev") flags |= MS_NODEV;
    if (o == "noexec") flags |= MS_NOEXEC;
    if (o == "noatime") flags |= MS_NOATIME;
    if (o == "nodiratime") flags |= MS_NODIRATIME;
    if (o == "relatime") flags |= MS_RELATIME;
    if (o == "nosymfollow") flags |= MS_NOSYMFOLLOW;
    start = comma + 1;
  }
  return flags;
}

// Restricts the mount at dst and every mount beneath it: a recursive bind brings the host's
// submounts along (a separate /usr/local, say) with their own flags, and a remount changes only
// the mount it names.
base::Result<void> restrictTree(const std::string& dst, bool read_only) {
  struct mount_attr attr {};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (read_only ? MOUNT_ATTR_RDONLY : 0);
  if (::syscall(SYS_mount_setattr, AT_FDCWD, dst.c_str(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &attr,
                sizeof attr) == 0) {
    return base::ok();
  }
  if (errno != ENOSYS) return base::Error::from_errno(errno);
  return remountTree(dst, MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0));
}

base::Result<void> bindRecursive(const Op& op, const std::string& dst, bool read_only) {
  QM_CHECK(doMount(op.Src.c_str(), dst, nullptr, MS_BIND | MS_REC, nullptr));
  return restrictTree(dst, read_only);
}

}  // namespace

base::Result<void> remountTree(const std::string& top, unsigned long flags) {
  base::unique_fd fd(::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::os("open", "/proc/thread-self/mountinfo", errno);
  auto text = base::read_all(fd.get(), "/proc/thread-self/mountinfo");
  if (!text.ok()) return std::move(text).error();
  // Lines: ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS …; parents come before their children.
  bool found = false;
  for (size_t start = 0; start < text->size();) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line(text->data() + start, nl - start);
    start = nl + 1;
    std::string_view fields[6];
    size_t n = 0;
    for (size_t pos = 0; n < 6 && pos <= line.size();) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) sp = line.size();
      fields[n++] = line.substr(pos, sp - pos);
      pos = sp + 1;
    }
    if (n < 6) continue;
    const std::string point = unescapeMountField(fields[4]);
    if (point != top && !(point.starts_with(top) && point[top.size()] == '/')) continue;
    found = true;
    const unsigned long keep = mountFlags(fields[5]);
    if (::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | keep | flags, nullptr) !=
        0) {
      return base::Error(fmt::format("remount {}: {}", point, base::errno_text(errno)),
                         base::Error::from_errno(errno));
    }
  }
  if (!found) return base::Error(fmt::format("remount {}: not a mount point", top));
  return base::ok();
}

base::Result<void> bindOwned(const std::string& src, const std::string& target, long long uid) {
  // The ownership test and the bind use this one handle: the path is resolved once.
  base::unique_fd fd(::open(src.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return base::Error(fmt::format("open {}: {}", src, base::errno_text(errno)),
                       base::Error::from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", src, errno);
  if (static_cast<long long>(st.st_uid) != uid) {
    return base::Error(fmt::format("{} is owned by uid {}, not {}", src, st.st_uid, uid));
  }
  std::string via = fmt::format("/proc/self/fd/{}", fd.get());
  QM_CHECK(doMount(via.c_str(), target, nullptr, MS_BIND, nullptr));
  return doMount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
}

base::Result<void> copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  base::unique_fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) {
    if (errno == ENOENT) return base::ok();
    return base::Error::os("open", src, errno);
  }
  QM_CHECK(mkdirParent(dst));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return base::Error::os("open", dst, errno);
  base::Result<void> copied = base::ok();
  size_t total = 0;
  char buf[65536];
  while (total < kCopyLimit) {
    ssize_t n = ::read(in.get(), buf, std::min(sizeof buf, kCopyLimit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = base::Error::os("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (auto w = base::write_all(out, std::string_view(buf, static_cast<size_t>(n)), dst); !w) {
      copied = std::move(w).error();
      break;
    }
    total += static_cast<size_t>(n);
  }
  int closed = ::close(out);
  if (!copied.ok()) return copied;
  if (closed != 0) return base::Error::os("close", dst, errno);
  return base::ok();
}

base::Result<void> apply(const std::string& root, long long uid, const Op& op) {
  const std::string dst = base::paths::clean(root + "/" + op.Dst);
  switch (op.Kind) {
    case OpKind::OpMkdir:
      QM_CHECK(sys::MkdirAll(dst, 0755));
      if (::chmod(dst.c_str(), op.Mode) != 0) return base::Error::os("chmod", dst, errno);
      return base::ok();
    case OpKind::OpSymlink:
      QM_CHECK(mkdirParent(dst));
      while (::symlink(op.Src.c_str(), dst.c_str()) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        return base::Error(fmt::format("symlink {} {}: {}", op.Src, dst, base::errno_text(err)),
                           base::Error::from_errno(err));
      }
      return base::ok();
    case OpKind::OpWriteFile: {
      QM_CHECK(mkdirParent(dst));
      base::unique_fd fd(
          ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, op.Mode));
      if (!fd) return base::Error::os("open", dst, errno);
      return base::write_all(fd.get(), op.Data, dst);
    }
    case OpKind::OpCopyFile:
      return copyFile(op.Src, dst, op.Mode);
    case OpKind::OpBindRO:
      return bindRecursive(op, dst, true);
    case OpKind::OpBindRW:
      return bindRecursive(op, dst, false);
    case OpKind::OpBindDev: {
      base::unique_fd fd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!fd) return base::Error::os("open", dst, errno);
      fd.reset();
      QM_CHECK(doMount(op.Src.c_str(), dst, nullptr, MS_BIND, nullptr));
      return doMount(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID, nullptr);
    }
    case OpKind::OpBindOwned:
      return bindOwned(op.Src, dst, uid);
    case OpKind::OpTmpfs:
      return doMount("tmpfs", dst, "tmpfs", MS_NOSUID | MS_NODEV, op.Data.c_str());
    case OpKind::OpProc: {
      constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
      if (doMount("proc", dst, "proc", flags, "hidepid=invisible").ok()) return base::ok();
      return doMount("proc", dst, "proc", flags, "hidepid=2");
    }
    case OpKind::OpMask:
      QM_CHECK(
          doMount("tmpfs", dst, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555"));
      return doMount(nullptr, dst, nullptr,
                     MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  return base::Error(fmt::format("unknown op {}", static_cast<int>(op.Kind)));
}

base::Result<void> DropPrivileges(long long uid, long long gid) {
  const gid_t g = static_cast<gid_t>(gid);
  const uid_t u = static_cast<uid_t>(uid);
  // Groups first, then the group ids, then the user ids: each step still needs root.
  if (::setgroups(1, &g) != 0) return sysErr("setgroups", errno);
  if (::setresgid(g, g, g) != 0) return sysErr("setresgid", errno);
  if (::setresuid(u, u, u) != 0) return sysErr("setresuid", errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sysErr("no_new_privs", errno);
  if (::getuid() != u || ::geteuid() != u || ::setuid(0) == 0) {
    return base::Error("privileges were not dropped");
  }
  return base::ok();
}

base::Result<void> Enter(const std::string& name, const User& user, bool fpm, bool apps,
                         const Host& host) {
  auto plan = Plan(name, user, fpm, apps, host);
  if (!plan.ok()) return std::move(plan).error();
  // The launcher never starts a thread: the namespace change below holds for the whole process.
  if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) return sysErr("unshare", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sysErr("make / private", errno);
  }
  const std::string root = kCageRoot;
  QM_CHECK(sys::MkdirAll(root, 0755));
  if (::mount("quillmar-cage", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") !=
      0) {
    return sysErr("mount cage root", errno);
  }
  for (const Op& op : *plan) {
    if (auto r = apply(root, user.uid, op); !r.ok()) {
      base::Error cause = std::move(r).error();
      std::string message = fmt::format("cage {}: {}: {}", name, op.Dst, cause.message());
      return base::Error(std::move(message), std::move(cause));
    }
  }
  const std::string old = root + "/.old";
  QM_CHECK(sys::Mkdir(old, 0700));
  if (::syscall(SYS_pivot_root, root.c_str(), old.c_str()) != 0) {
    return sysErr("pivot_root", errno);
  }
  if (::chdir("/") != 0) return base::Error::os("chdir", "/", errno);
  if (::umount2("/.old", MNT_DETACH) != 0) return sysErr("detach host root", errno);
  if (::rmdir("/.old") != 0) return base::Error::os("remove", "/.old", errno);
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return sysErr("read-only root", errno);
  }
  return DropPrivileges(user.uid, user.gid);
}

}  // namespace quillmar::cage
