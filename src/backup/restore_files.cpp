#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "backup/extract.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sys/walk.h"
#include "validate/validate.h"

namespace quillmar::backup::internal {

using base::Error;
using base::Result;
using base::unique_fd;
using namespace std::chrono_literals;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error sysError(int errnum) {
  return Error(base::errno_text(errnum));
}

Error wrapQ(std::string_view what, std::string_view path, const Error& cause) {
  return Error(fmt::format("{} {}: {}", what, base::quote(path), cause.message()), cause);
}

Result<unique_fd> dupFd(int fd) {
  unique_fd d(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) return sysError(errno);
  return d;
}

std::string tempName(std::string_view kind) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format(".quillmar-restore-{}{}-{}", kind, ::getpid(), ns);
}

Result<void> copyAll(int from, int to) {
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    if (n == 0) return base::ok();
  }
}

}  // namespace

// The account's uid on every entry below path (path included), each changed itself, never
// crossing into another file system. The walk keeps a few descriptors and no recursion whatever
// the depth of the tree.
Result<void> chownTree(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::os("lstat", path, errno);
  if (::lchown(path.c_str(), uid, uid) != 0) return Error::os("lchown", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::ok();
  unique_fd top(::open(path.c_str(), kDirFlags));
  if (!top) return Error::os("open", path, errno);
  const dev_t dev = st.st_dev;
  return sys::Walk(top.get(), {.max_depth = sys::kWalkAnyDepth, .sorted = false},
                   [&](const sys::WalkItem& it) -> Result<sys::WalkStep> {
                     if (it.event == sys::WalkEvent::Failed) {
                       return Error::os(it.op, path + "/" + it.rel, it.err);
                     }
                     if (it.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
                     if (it.type == DT_DIR) {
                       struct stat dst {};
                       if (::fstatat(it.dir, it.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) {
                         return Error::os("lstat", path + "/" + it.rel, errno);
                       }
                       if (dst.st_dev != dev) return sys::WalkStep::Next;
                     }
                     if (::fchownat(it.dir, it.name.c_str(), uid, uid, AT_SYMLINK_NOFOLLOW) != 0) {
                       return Error::os("lchown", path + "/" + it.rel, errno);
                     }
                     return it.type == DT_DIR ? sys::WalkStep::Enter : sys::WalkStep::Next;
                   });
}

Result<unique_fd> openDirNoSymlinks(std::string_view path) {
  if (!path.starts_with('/') || base::paths::clean(path) != path) {
    return Error(fmt::format("invalid absolute directory path {}", base::quote(path)));
  }
  unique_fd cur(::open("/", kDirFlags));
  if (!cur) return Error::os("open", "/", errno);
  for (const auto& part : base::split(path.substr(1), "/")) {
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      return Error(fmt::format("invalid path component {}", base::quote(part)));
    }
    unique_fd next(::openat(cur.get(), part.c_str(), kDirFlags));
    if (!next) {
      return Error(fmt::format("open directory component {} safely: {}", base::quote(part),
                               base::errno_text(errno)));
    }
    cur = std::move(next);
  }
  return cur;
}

Result<unique_fd> openRestoreDirectoryExisting(int dir, std::string_view rel) {
  unique_fd cur = QM_TRY(dupFd(dir));
  if (rel.empty() || rel == ".") return cur;
  for (const auto& part : base::split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") {
      return Error(fmt::format("invalid directory path {}", base::quote(rel)));
    }
    unique_fd next(::openat(cur.get(), part.c_str(), kDirFlags));
    if (!next) return Error::os("openat", part, errno);
    cur = std::move(next);
  }
  return cur;
}

Result<void> setRestoreOwner(int fd, uid_t uid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os("fstat", "", errno);
  if (::geteuid() == 0) {
    if (::fchown(fd, uid, uid) != 0) return Error::os("fchown", "", errno);
    return base::ok();
  }
  if (st.st_uid != uid) {
    return Error(fmt::format("cannot safely set ownership to UID {} as unprivileged UID {}", uid,
                             ::geteuid()));
  }
  if (st.st_uid != ::getuid()) return Error("directory/file is not owned by current user");
  return base::ok();
}

namespace {

// The mode a folder made on the way to a restored path gets: that of the folder of the same path
// in the restored copy, with the owner's bits added so that the copy can write into it; 0755 where
// the copy has no folder there. A private folder of the backup is never made wider on the way.
mode_t madeDirMode(int like, const std::string& prefix) {
  struct stat st {};
  if (like < 0 || ::fstatat(like, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return 0755;
  }
  return (st.st_mode & 0777) | 0700;
}

}  // namespace

Result<unique_fd> openRestoreDirectory(int dir, std::string_view rel, uid_t uid, int like) {
  unique_fd cur = QM_TRY(dupFd(dir));
  if (rel.empty() || rel == ".") {
    QM_CHECK(setRestoreOwner(cur.get(), uid));
    return cur;
  }
  std::string prefix;
  for (const auto& part : base::split(rel, "/")) {
    if (part.empty() || part == "." || part == "..") {
      return Error(fmt::format("invalid directory path {}", base::quote(rel)));
    }
    prefix = prefix.empty() ? part : prefix + "/" + part;
    unique_fd next(::openat(cur.get(), part.c_str(), kDirFlags));
    if (!next && errno == ENOENT) {
      // Made private first: the mode is set once the folder is the account's.
      if (::mkdirat(cur.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::os("mkdirat", part, errno);
      }
      next.reset(::openat(cur.get(), part.c_str(), kDirFlags));
      if (next) {
        QM_CHECK(setRestoreOwner(next.get(), uid));
        if (::fchmod(next.get(), madeDirMode(like, prefix)) != 0) {
          return Error::os("chmod", part, errno);
        }
      }
    }
    if (!next) return Error::os("openat", part, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return Error::os("fstat", part, errno);
    if (st.st_uid != uid) {
      return Error(fmt::format("directory component {} is owned by UID {}, expected {}",
                               base::quote(part), st.st_uid, uid));
    }
    cur = std::move(next);
  }
  QM_CHECK(setRestoreOwner(cur.get(), uid));
  return cur;
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<RestoreSource> openRestoreSource(int dir, std::string_view rel) {
  RestoreSource src;
  if (rel.empty() || rel == ".") {
    src.fd = QM_TRY(dupFd(dir));
    if (::fstat(src.fd.get(), &src.st) != 0) return Error::os("fstat", ".", errno);
    return src;
  }
  unique_fd parent = QM_TRY(openRestoreDirectoryExisting(dir, relDir(rel)));
  const std::string leaf = relLeaf(rel);
  src.fd.reset(
      ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.fd) return Error::os("openat", leaf, errno);
  if (::fstat(src.fd.get(), &src.st) != 0) return Error::os("fstat", leaf, errno);
  if (!S_ISDIR(src.st.st_mode) && !S_ISREG(src.st.st_mode)) {
    return Error("unsupported source file type");
  }
  // Reads of the regular file may wait from here on.
  (void)::fcntl(src.fd.get(), F_SETFL, ::fcntl(src.fd.get(), F_GETFL) & ~O_NONBLOCK);
  return src;
}

namespace {

// The folder rel of the home at home_path, as the account names it, with a trailing "/".
std::string accountDir(const std::string& home_path, std::string_view rel) {
  return rel == "." || rel.empty() ? home_path + "/" : fmt::format("{}/{}/", home_path, rel);
}

// A tool's failure about the folders it was handed as /proc/self/fd/N: the account's path of
// each stands in the message instead (the descriptor's name means nothing to the account).
Error inAccountPaths(const Error& err, std::initializer_list<std::pair<int, std::string>> dirs) {
  std::string msg = err.message();
  for (const auto& [fd, path] : dirs) {
    const std::string proc = fmt::format("/proc/self/fd/{}/", fd);
    for (auto at = msg.find(proc); at != std::string::npos; at = msg.find(proc, at + path.size())) {
      msg.replace(at, proc.size(), path);
    }
  }
  return Error(std::move(msg));
}

// A link in the restored copy is made again as it is stored, wherever it points (a link is only a
// name; nothing here follows one), by the account's own uid as rsync makes the links of a folder:
// ln makes it under a temporary name in the held folder and renames it over what stands there.
Result<void> restoreSymlink(const base::Context& ctx, const Manager& m, int src_parent,
                            const std::string& leaf, int home, const std::string& home_path,
                            uid_t uid, std::string_view given, const std::string& rel, int like) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(src_parent, leaf.c_str(), buf, PATH_MAX);
  if (n < 0) return wrapQ("read restore symlink", given, sysError(errno));
  const std::string target(buf, static_cast<std::size_t>(n));
  auto parent = openRestoreDirectory(home, relDir(rel), uid, like);
  if (!parent) return wrapQ("open destination parent for symlink", given, parent.error());
  execx::Cmd cmd{.Name = "ln",
                 .Args = {"-sfT", "--", target, "/proc/self/fd/3/" + leaf},
                 .Timeout = 1min,
                 .ExtraFiles = {parent->get()}};
  if (::geteuid() == 0) {
    cmd.UID = static_cast<int>(uid);
    cmd.GID = static_cast<int>(uid);
  }
  auto made = run(ctx, m, std::move(cmd));
  if (!made.ok()) {
    return wrapQ("create restored symlink", given,
                 inAccountPaths(*made.error, {{3, accountDir(home_path, relDir(rel))}}));
  }
  return base::ok();
}

Result<void> restoreFile(RestoreSource& src, int home, uid_t uid, std::string_view given,
                         const std::string& rel, int like) {
  auto parent = openRestoreDirectory(home, relDir(rel), uid, like);
  if (!parent) return wrapQ("open destination parent for", given, parent.error());
  const std::string leaf = relLeaf(rel);
  const std::string tmp = tempName("");
  unique_fd out(::openat(parent->get(), tmp.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return wrapQ("create temporary restore file for", given, sysError(errno));
  auto fail = [&](std::string_view what, const Error& cause) {
    (void)::unlinkat(parent->get(), tmp.c_str(), 0);
    return wrapQ(what, given, cause);
  };
  if (auto copied = copyAll(src.fd.get(), out.get()); !copied) {
    return fail("copy restored file", copied.error());
  }
  src.fd.reset();
  if (auto owned = setRestoreOwner(out.get(), uid); !owned) {
    return fail("set restored file ownership for", owned.error());
  }
  if (::fchmod(out.get(), src.st.st_mode & 0777) != 0) {
    return fail("set restored file mode for", sysError(errno));
  }
  if (::fsync(out.get()) != 0) return fail("sync restored file", sysError(errno));
  const struct timespec times[2] = {src.st.st_atim, src.st.st_mtim};
  if (::futimens(out.get(), times) != 0) {
    return fail("set restored file timestamps for", sysError(errno));
  }
  if (::renameat(parent->get(), tmp.c_str(), parent->get(), leaf.c_str()) != 0) {
    return fail("install restored file", sysError(errno));
  }
  return base::ok();
}

// The mode and group of a folder of the live home, as they were before the copy (no mode: the
// copy's stands).
struct DirAttrs {
  std::string rel;
  std::optional<mode_t> mode;
  gid_t gid = 0;
};

// How deep and how many folders keptDirAttrs looks at.
constexpr int kAttrDepth = 16;
constexpr std::size_t kAttrDirs = 200'000;

// The folder dest itself and every folder below it whose group is not the account's own: the
// account's sync gives the home its mode and each document root the web server's group, and a
// copy of the restore point (a home staged as a private folder, every entry given uid:uid) would
// take them away and the site offline. dest keeps its mode only when it is the home (whose staged
// copy is a private folder); a folder the restore names takes the mode the backup holds. Links
// are never followed.
std::vector<DirAttrs> keptDirAttrs(int dest, uid_t uid, bool is_home) {
  std::vector<DirAttrs> out;
  struct stat top {};
  if (::fstat(dest, &top) != 0) return out;
  out.push_back(
      {".", is_home ? std::optional<mode_t>(top.st_mode & 07777) : std::nullopt, top.st_gid});
  struct Pending {
    unique_fd fd;
    std::string rel;
    int depth;
  };
  std::vector<Pending> stack;
  if (auto d = dupFd(dest)) stack.push_back({std::move(*d), "", 0});
  std::size_t seen = 0;
  while (!stack.empty() && seen < kAttrDirs) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::fdopendir(cur.fd.release());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) {
        continue;
      }
      unique_fd sub(::openat(::dirfd(d), e->d_name, kDirFlags | O_NONBLOCK));
      struct stat st {};
      if (!sub || ::fstat(sub.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      ++seen;
      std::string rel = cur.rel.empty() ? std::string(name) : cur.rel + "/" + std::string(name);
      if (st.st_uid == uid && st.st_gid != uid) {
        out.push_back({rel, static_cast<mode_t>(st.st_mode & 07777), st.st_gid});
      }
      if (cur.depth + 1 < kAttrDepth)
        stack.push_back({std::move(sub), std::move(rel), cur.depth + 1});
    }
    ::closedir(d);
  }
  return out;
}

// Gives the folders back the modes and groups they had before the copy (as root; a folder that
// is gone, or is no longer the account's, is left).
void reapplyDirAttrs(int dest, uid_t uid, const std::vector<DirAttrs>& kept) {
  if (::geteuid() != 0) return;
  for (const auto& k : kept) {
    auto fd = openRestoreDirectoryExisting(dest, k.rel);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != uid) continue;
    if (st.st_gid != k.gid) (void)::fchown(fd->get(), static_cast<uid_t>(-1), k.gid);
    if (k.mode && (st.st_mode & 07777) != *k.mode) (void)::fchmod(fd->get(), *k.mode);
  }
}

}  // namespace

Result<void> restoreFiles(const base::Context& ctx, const Manager& m, const std::string& src,
                          std::string_view user, const std::string& home, uid_t uid,
                          const std::vector<std::string>& paths, bool exact,
                          const std::vector<std::string>& keep) {
  QM_CHECK(validate::Username(user));
  if (home.empty() || !home.starts_with('/') || base::paths::clean(home) != home) {
    return Error("invalid account home");
  }
  auto src_dir = openDirNoSymlinks(src);
  struct stat sst {};
  if (!src_dir && !paths.empty() && ::lstat(src.c_str(), &sst) != 0 && errno == ENOENT) {
    // Nothing of the chosen paths came back: the restore point lacks them.
    return wrapQ("open restore source", paths.front(), sysError(ENOENT));
  }
  if (!src_dir) {
    return base::wrap("open restored home without following symlinks", std::move(src_dir).error());
  }
  auto home_dir = openDirNoSymlinks(home);
  if (!home_dir) {
    return base::wrap("open destination home without following symlinks",
                      std::move(home_dir).error());
  }
  struct stat hst {};
  if (::fstat(home_dir->get(), &hst) != 0) return Error::os("fstat", home, errno);
  if (hst.st_uid != uid) {
    return Error(fmt::format("destination home is owned by UID {}, expected {}", hst.st_uid, uid));
  }

  const std::vector<std::string> all = paths.empty() ? std::vector<std::string>{""} : paths;
  for (const auto& given : all) {
    const std::string rel = QM_TRY(validate::RelPath(given));
    if (rel != ".") {
      auto parent = openRestoreDirectoryExisting(src_dir->get(), relDir(rel));
      if (!parent) return wrapQ("open restore source parent", given, parent.error());
      const std::string leaf = relLeaf(rel);
      struct stat st {};
      if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          QM_CHECK(restoreSymlink(ctx, m, parent->get(), leaf, home_dir->get(), home, uid, given,
                                  rel, src_dir->get()));
          continue;
        }
      } else if (errno != ENOENT) {
        return wrapQ("inspect restore source", given, sysError(errno));
      }
    }
    auto source = openRestoreSource(src_dir->get(), rel);
    if (!source) return wrapQ("open restore source", given, source.error());
    if (S_ISREG(source->st.st_mode)) {
      QM_CHECK(restoreFile(*source, home_dir->get(), uid, given, rel, src_dir->get()));
      continue;
    }
    // What the live folders are is read before the destination is given to the account.
    std::vector<DirAttrs> kept;
    if (auto live = openRestoreDirectoryExisting(home_dir->get(), rel)) {
      kept = keptDirAttrs(live->get(), uid, rel == ".");
    }
    auto dest = openRestoreDirectory(home_dir->get(), rel, uid, src_dir->get());
    if (!dest) return wrapQ("open restore destination", given, dest.error());
    // Files are compared by content, not by size and time: a file changed since the backup with
    // its time put back is written all the same.
    std::vector<std::string> args = {"-a", "--checksum", "--no-devices", "--no-specials",
                                     "--chmod=ug-s"};
    if (exact && rel == ".") {
      args.emplace_back("--delete");
      for (auto name : kRestoreLeftAlone) args.push_back(fmt::format("--exclude=/{}", name));
      // Protected, not excluded: a point that holds such a folder still brings it back.
      for (auto pattern : kRestoreCachesLeftAlone) {
        args.push_back(fmt::format("--filter=P {}", pattern));
      }
      // Folders the backup left out were never in the copy: deleting them would lose data. They
      // are names, not patterns.
      for (const auto& k : keep) {
        if (auto clean = validate::RelPath(k); clean && *clean != ".") {
          args.push_back(fmt::format("--exclude=/{}", rsyncLiteral(*clean)));
        }
      }
    }
    args.emplace_back("/proc/self/fd/3/");
    args.emplace_back("/proc/self/fd/4/");
    execx::Cmd cmd{.Name = "rsync",
                   .Args = std::move(args),
                   .Timeout = 2h,
                   .ExtraFiles = {source->fd.get(), dest->get()}};
    if (::geteuid() == 0) {
      const std::string top = rel == "." ? src : src + "/" + rel;
      if (auto owned = chownTree(top, uid); !owned) {
        return wrapQ("prepare restore source", given, owned.error());
      }
      cmd.UID = static_cast<int>(uid);
      cmd.GID = static_cast<int>(uid);
    }
    auto copied = run(ctx, m, std::move(cmd));
    reapplyDirAttrs(dest->get(), uid, kept);
    if (!copied.ok()) {
      // Both folders are the same place of the home: the point's copy of it, and the live one.
      const std::string shown = accountDir(home, rel);
      return wrapQ("rsync directory", given,
                   inAccountPaths(*copied.error, {{3, shown}, {4, shown}}));
    }
  }
  return base::ok();
}

}  // namespace quillmar::backup::internal
