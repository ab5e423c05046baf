// Staging an account: the cPanel layout assembled under /var/lib/quillmar/pkgacct/<user> with
// fresh database dumps, the packager's files and the home mounted read-only inside it, and the
// tar.gz packing of such a stage.
//
// A snapshot's stage holds the home as a recursive read-only bind mount made in a mount namespace
// of the job's thread alone; a cPanel archive's stage lays the home-extra directory over the home
// with overlayfs, as the archive's layout wants it.
//
// Mount points are recognised by statx's mount-root attribute, not by device numbers: a bind
// mount of a home on the file system that also holds the stage has the stage's device number.
// The removal of a stage never descends into a mount, so a home that could not be unmounted is
// never written to.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "base/fd.h"
#include "base/strings.h"
#include "mysql/mysql.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "sys/walk.h"

namespace quillmar::backup::internal {

using base::Error;
using namespace std::chrono_literals;

StageDirs stageDirs(std::string_view user) {
  std::string base = fmt::format("{}/{}", kStageDir, user);
  return {base, fmt::format("{}/cpmove-{}", base, user), base + "/homeextra"};
}

StageLock& StageLock::operator=(StageLock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<void> StageLock::Unlock() {
  if (fd_ < 0) return base::ok();
  ::flock(fd_, LOCK_UN);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error::os("close", "", errno);
  return base::ok();
}

base::Result<StageLock> lockStage(const std::string& base) {
  QM_CHECK(sys::MkdirAll(std::string(kStageDir), 0700));
  const std::string path = base + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os("open", path, errno);
  // The wait is not bounded by the job: the holder releases the lock on every way out.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Error::os("flock", path, err);
  }
  StageLock lock;
  lock.fd_ = fd;
  return lock;
}

namespace {

bool mountRoot(int dirfd, const char* name) {
  struct statx stx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) {
    return false;
  }
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes the entries of the directory name in parent (path names it in errors), then the
// directory. The first error is kept; the rest is still tried. The walk keeps a few descriptors
// and no recursion whatever the depth of the tree.
void removeBelow(int parent, const std::string& name, const std::string& path,
                 std::optional<Error>& first) {
  auto keep = [&](Error e) {
    if (!first) first = std::move(e);
  };
  base::unique_fd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    keep(Error::os("open", path, errno));
    return;
  }
  auto walked = sys::Walk(
      fd.get(), {.max_depth = sys::kWalkAnyDepth, .sorted = false},
      [&](const sys::WalkItem& it) -> base::Result<sys::WalkStep> {
        auto sub = [&] { return path + "/" + it.rel; };
        switch (it.event) {
          case sys::WalkEvent::Entry:
            if (it.type != DT_DIR) {
              if (::unlinkat(it.dir, it.name.c_str(), 0) != 0 && errno != ENOENT) {
                keep(Error::os("unlinkat", sub(), errno));
              }
              return sys::WalkStep::Next;
            }
            // Never into a mount: the directory stays, and so do the ones above it.
            if (mountRoot(it.dir, it.name.c_str())) {
              keep(Error::os("unlinkat", sub(), EBUSY));
              return sys::WalkStep::Next;
            }
            return sys::WalkStep::Enter;
          case sys::WalkEvent::Leave:
            if (::unlinkat(it.dir, it.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
              keep(Error::os("unlinkat", sub(), errno));
            }
            return sys::WalkStep::Next;
          case sys::WalkEvent::Failed:
            keep(Error::os(it.op, sub(), it.err));
            return sys::WalkStep::Next;
          case sys::WalkEvent::TooDeep:
            break;
        }
        return sys::WalkStep::Next;
      });
  if (!walked) keep(std::move(walked).error());
  fd.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    keep(Error::os("unlinkat", path, errno));
  }
}

}  // namespace

bool isMount(const std::string& path) {
  return mountRoot(AT_FDCWD, path.c_str());
}

base::Result<void> removeTree(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::ok();
    return Error::os("lstat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return Error::os("unlinkat", dir, errno);
    return base::ok();
  }
  if (isMount(dir)) return Error::os("unlinkat", dir, EBUSY);
  std::optional<Error> first;
  removeBelow(AT_FDCWD, dir, dir, first);
  if (first) return std::move(*first);
  return base::ok();
}

bool unmountHome(const std::string& stage) {
  const std::string home = stage + "/homedir";
  // The first attempt is made whatever the look says: unmounting what is not mounted is harmless.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !isMount(home)) return true;
    if (::umount2(home.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) {
      if (!isMount(home)) return true;
    }
    std::this_thread::sleep_for(1s);
    if (attempt == 3) (void)::umount2(home.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  return !isMount(home);
}

base::Result<void> clearStage(const std::string& base, const std::string& stage) {
  if (!unmountHome(stage)) {
    return Error(
        fmt::format("{}/homedir is still mounted; not removing the staging directory", stage));
  }
  return removeTree(base);
}

namespace {

// A path that overlayfs would read as more than one layer or option.
bool overlaySafe(std::string_view p) {
  return p.find_first_of(",:\\") == std::string_view::npos;
}

}  // namespace

base::Result<JobMounts> JobMounts::Enter() {
  JobMounts out;
  out.home_ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (out.home_ns_ < 0) return Error::os("open", "/proc/thread-self/ns/mnt", errno);
  out.cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.cwd_ < 0) return Error::os("open", ".", errno);
  // Leaving the namespace needs the thread's own file-system attributes, which unshare gives it.
  if (::unshare(CLONE_NEWNS) != 0) {
    int err = errno;
    out.drop();
    return Error::os("unshare", "", err);
  }
  // The copies of shared mounts would otherwise pass the job's mounts back to the node.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    int err = errno;
    out.Leave();
    return Error::os("mount", "/", err);
  }
  return out;
}

void JobMounts::drop() {
  if (cwd_ >= 0) ::close(cwd_);
  if (home_ns_ >= 0) ::close(home_ns_);
  cwd_ = home_ns_ = -1;
}

void JobMounts::Leave() {
  if (home_ns_ < 0) return;
  if (::setns(home_ns_, CLONE_NEWNS) == 0 && cwd_ >= 0) (void)::fchdir(cwd_);
  drop();
}

namespace {

// The home bind-mounted with everything mounted below it, read-only, without set-user-ID
// programs or device files, in the job's namespace.
base::Result<void> bindHome(const std::string& home, const std::string& target) {
  // The home itself is never a link: the mount takes the directory the descriptor holds.
  base::unique_fd src(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return Error(fmt::format("mount {}: {}", home, base::errno_text(errno)));
  const std::string from = fmt::format("/proc/self/fd/{}", src.get());
  if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Error(fmt::format("mount {}: {}", home, base::errno_text(errno)));
  }
  int err = 0;
  if (::mount(nullptr, target.c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    err = errno;
  } else {
    // The remount covers the top mount only; the ones below it follow here.
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &attr,
                        sizeof attr) != 0 &&
        errno != ENOSYS) {
      err = errno;
    }
  }
  if (err != 0) {
    (void)::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return Error(fmt::format("remount {} read-only: {}", home, base::errno_text(err)));
  }
  return base::ok();
}

}  // namespace

base::Result<std::string> mountHome(const Manager& m, const base::Context& ctx,
                                    const std::string& home, const std::string& home_extra,
                                    const std::string& stage, HomeView view) {
  const std::string target = stage + "/homedir";
  QM_CHECK(sys::MkdirAll(target, 0700, 0700));
  if (view == HomeView::Bind) {
    QM_CHECK(bindHome(home, target));
  } else if (overlaySafe(home) && overlaySafe(home_extra)) {
    const std::string opts = "lowerdir=" + home_extra + ":" + home;
    if (::mount("overlay", target.c_str(), "overlay", MS_RDONLY, opts.c_str()) == 0) {
      return std::string("overlay");
    }
  }
  if (view == HomeView::Overlay) {
    if (::mount(home.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return Error(fmt::format("mount {}: {}", home, base::errno_text(errno)));
    }
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      int err = errno;
      (void)::umount2(target.c_str(), UMOUNT_NOFOLLOW);
      return Error(fmt::format("remount {} read-only: {}", home, base::errno_text(err)));
    }
  }
  const std::string extra = stage + "/quillmar";
  (void)sys::MkdirAll(extra, 0700, 0700);
  (void)m.Env().Run.Run(
      ctx,
      {.Name = "cp", .Args = {"-a", "--", home_extra, extra + "/homedir-extra"}, .Timeout = 1h});
  return std::string("bind");
}

base::Result<void> dumpDB(const Manager& m, const base::Context& ctx, std::string_view database,
                          const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os("open", out, errno);
  ::close(fd);
  execx::Cmd cmd{.Name = "mariadb-dump", .Timeout = 24h};
  if (m.DB() != nullptr && !m.DB()->DefaultsFile.empty()) {
    cmd.Args.push_back("--defaults-file=" + m.DB()->DefaultsFile);
  }
  // The dump streams into the file (--result-file), not through the agent's memory. It holds the
  // database's stored procedures, functions and events as well as its tables and triggers: a
  // restore brings back the whole database.
  cmd.Args.insert(cmd.Args.end(),
                  {"--single-transaction", "--quick", "--default-character-set=utf8mb4",
                   "--routines", "--events", "--result-file=" + out, "--", std::string(database)});
  auto r = m.Env().Run.Run(ctx, cmd);
  if (r.ok()) return base::ok();
  const Error* cause = r.error->cause();
  return Error(fmt::format("{}: {}", cause != nullptr ? cause->message() : r.error->message(),
                           base::trim_space(r.value.Stderr)));
}

Staged::~Staged() {
  if (moved_) return;
  if (mounts_ && mounts_->Active()) {
    // Nothing but this job sees the view: it goes at once, with whatever is mounted below it.
    (void)::umount2((dirs_.stage + "/homedir").c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  }
  (void)clearStage(dirs_.base, dirs_.stage);
  if (mounts_) mounts_->Leave();
  (void)lock_.Unlock();
}

base::Result<Staged> stageCPanelWith(const Manager& m, const base::Context& ctx, bool skip_db,
                                     std::string_view user, const std::string& home,
                                     const AccountPackager& packager, std::string_view manifest,
                                     HomeView view) {
  StageDirs dirs = stageDirs(user);
  auto lock = QM_TRY(lockStage(dirs.base));
  QM_CHECK(clearStage(dirs.base, dirs.stage));
  // From here on the stage is cleared and the lock released on every way out.
  Staged staged(dirs, std::move(lock));
  for (const auto& d : {dirs.stage, dirs.home_extra, dirs.stage + "/mysql"}) {
    QM_CHECK(sys::MkdirAll(d, 0700, 0700));
  }
  std::string users_sql;
  if (!skip_db) {
    if (m.DB() == nullptr) {
      return Error(fmt::format("list databases for {}: no database manager", user));
    }
    auto dbs = m.DB()->List(ctx, user);
    if (!dbs) return base::wrap(fmt::format("list databases for {}", user), std::move(dbs).error());
    for (const auto& db : *dbs) {
      if (auto d = dumpDB(m, ctx, db.name, dirs.stage + "/mysql/" + db.name + ".sql"); !d) {
        return base::wrap(fmt::format("dump {}", db.name), std::move(d).error());
      }
      staged.databases.push_back(db.name);
    }
    auto grants = m.DB()->DumpGrants(ctx, user);
    if (!grants) {
      return base::wrap(fmt::format("dump database grants for {}", user),
                        std::move(grants).error());
    }
    users_sql = std::move(*grants);
  }
  if (auto p =
          packager.Pack(ctx, dirs.stage, dirs.home_extra, staged.databases, users_sql, manifest);
      !p) {
    return base::wrap("write the cPanel layout", std::move(p).error());
  }
  if (view == HomeView::Bind) {
    // Without a namespace of the job's own the node's view of the home is the overlay, as ever.
    if (auto ns = JobMounts::Enter()) {
      staged.mounts_.emplace(std::move(*ns));
    } else {
      view = HomeView::Overlay;
    }
  }
  staged.mode = QM_TRY(mountHome(m, ctx, home, dirs.home_extra, dirs.stage, view));
  return staged;
}

base::Result<void> cpanelTarExcluding(const Manager& m, const base::Context& ctx,
                                      const std::string& stage, const std::string& archive,
                                      const std::vector<std::string>& excludes) {
  const std::string top = stage.substr(stage.rfind('/') + 1);
  execx::Cmd cmd{.Name = "tar", .Args = {"czf", archive}, .Timeout = 24h, .Env = {"GZIP=-1"}};
  // The excludes are names, never patterns: a home entry called "*" means itself. Each names one
  // place from the top of the archive: matched at every depth, tar takes time that grows with a
  // power of the depth of a nest of folders.
  if (!excludes.empty()) cmd.Args.insert(cmd.Args.end(), {"--anchored", "--no-wildcards"});
  for (const auto& e : excludes) cmd.Args.push_back("--exclude=" + top + "/homedir/" + e);
  cmd.Args.insert(cmd.Args.end(), {"-C", sys::DirOf(stage), top});
  auto r = m.Env().Run.Run(ctx, lowered(m, std::move(cmd)));
  // Status 1: files changed while they were read; the archive is complete all the same.
  if (r.ok() || r.value.ExitCode == 1) return base::ok();
  const Error* cause = r.error->cause();
  std::string out = base::trim_space(r.value.Stdout + r.value.Stderr);
  return Error(
      fmt::format("tar: {}: {}", cause != nullptr ? cause->message() : r.error->message(), out));
}

}  // namespace quillmar::backup::internal
