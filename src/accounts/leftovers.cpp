// What an account leaves outside its home: files in the folders every user may write to (PHP's
// session folders among them), its mail spool, its crontab and at jobs, its POSIX message queues,
// its System V shared memory, message queues and semaphores, its kernel keyrings. They
// belong to its uid, not to its name, so they pass to the next
// account given that uid unless they go with the account, and no uid that still owns some is
// handed out again.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/keyctl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <thread>

#include "accounts/internal.h"
#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/walk.h"

namespace quillmar::accounts::internal {

namespace {

// How many entries one walk of a shared folder looks at, at most: a folder full of someone's
// files bounds the work of a removal or a uid choice.
constexpr std::size_t kSharedEntryCap = 200000;
// How many times the removal walks the shared folders, at most.
constexpr int kSharedPasses = 8;

// The folder at path, opened only when root alone controls the way to it: the path with root's
// links read (/var/lock may be a link to /run/lock), then every folder on the way root's and
// writable by no one else, none of them a link by then, and the folder itself root's. A folder an
// account controls, or one inside it, is no shared folder: none is opened.
base::unique_fd openShared(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const std::string resolved(real);
  std::free(real);
  base::unique_fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : base::split(resolved, "/")) {
    if (name.empty()) continue;
    struct stat st {};
    if (!at || ::fstat(at.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return {};
    at.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0 || st.st_uid != 0) return {};
  return base::unique_fd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

// A file system of POSIX message queues of the agent's IPC namespace, the accounts' (the cage
// unshares only the mount namespace), opened at its root; none when it cannot be mounted. It is
// mounted by a thread of its own in a mount namespace of its own, which nothing propagates out of,
// so it shows every queue whatever the host has mounted at /dev/mqueue (a host without systemd
// has nothing there); the mount lives on, detached, while the handle is open. Without the right
// to mount, /dev/mqueue is read when it holds the file system.
base::unique_fd openMessageQueues() {
  constexpr long kMqueueMagic = 0x19800202;
  constexpr const char* kAt = "/dev";  // any folder: the mount is the thread's alone
  base::unique_fd fd;
  std::jthread([&fd] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("mqueue", kAt, "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      return;
    }
    fd.reset(::open(kAt, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  }).join();
  if (!fd) fd.reset(::open("/dev/mqueue", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct statfs fs {};
  if (!fd || ::fstatfs(fd.get(), &fs) != 0 || fs.f_type != kMqueueMagic) return {};
  return fd;
}

// The session folder a session.save_path value names ("N;/path", "N;MODE;/path" or "/path"), or
// "" when it names none. As PHP reads it: a quoted value ends at its closing quote, and outside
// quotes a ";" starts a comment.
std::string sessionFolder(std::string_view value) {
  std::string v = base::trim_space(value);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const auto close = v.find(v.front(), 1);
    if (close == v.npos) return {};
    v = v.substr(1, close - 1);
  } else {
    v = base::trim_space(v.substr(0, v.find(';')));
  }
  if (const auto semi = v.rfind(';'); semi != v.npos) v = base::trim_space(v.substr(semi + 1));
  return v.starts_with('/') ? v : std::string();
}

// The paths that match pattern, sorted; none when nothing does.
std::vector<std::string> globbed(const char* pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern, 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The session folders that the PHP ini and PHP-FPM pool files of the node name:
// session.save_path, php_value[session.save_path] and php_admin_value[session.save_path].
void namedSessionFolders(std::vector<std::string>& out) {
  constexpr std::size_t kIniCap = 1 << 20;
  constexpr std::string_view kKey = "session.save_path";
  constexpr std::array<const char*, 11> kConfigs = {
      "/etc/php.ini",
      "/etc/php.d/*.ini",
      "/etc/php-fpm.d/*.conf",
      "/etc/php/*/*/php.ini",
      "/etc/php/*/*/conf.d/*.ini",
      "/etc/php/*/fpm/pool.d/*.conf",
      "/etc/opt/remi/php*/php.ini",
      "/etc/opt/remi/php*/php.d/*.ini",
      "/etc/opt/remi/php*/php-fpm.d/*.conf",
      "/usr/local/lsws/lsphp*/etc/php.ini",
      "/usr/local/lsws/lsphp*/etc/php.d/*.ini",
  };
  for (const char* pattern : kConfigs) {
    for (const std::string& file : globbed(pattern)) {
      auto text = sys::ReadFile(file, kIniCap);
      if (!text) continue;
      for (const std::string& raw : base::split(*text, "\n")) {
        const std::string line = base::trim_space(raw);
        const auto eq = line.find('=');
        if (eq == line.npos) continue;
        std::string key = base::trim_space(std::string_view(line).substr(0, eq));
        for (std::string_view wrap : {"php_value[", "php_admin_value["}) {
          if (key.starts_with(wrap) && key.ends_with(']')) {
            key = key.substr(wrap.size(), key.size() - wrap.size() - 1);
          }
        }
        if (key != kKey) continue;
        if (std::string folder = sessionFolder(std::string_view(line).substr(eq + 1));
            !folder.empty()) {
          out.push_back(std::move(folder));
        }
      }
    }
  }
}

// One pass of the removal over one shared folder: how many entries it looked at and how many of
// the uid's it removed.
struct SharedPass {
  std::size_t seen = 0;
  std::size_t removed = 0;
};

// How a walk of a shared folder goes: as deep as the folders do (the entry cap bounds the work),
// in the order the file system gives.
const sys::WalkOpts kSharedWalk{.max_depth = sys::kWalkAnyDepth, .sorted = false};

// One step of the removal's walk of a shared folder on the file system dev: entries of uid go,
// files and links unlinked by name in the folder that holds them (a link is never followed),
// folders emptied first and removed once left (one that still holds something stays). Every
// folder of the file system is looked into, whoever owns it: a folder another user made in /tmp
// may hold the account's files, and a name unlinked there harms no one but that folder's owner,
// who may change its names anyway. A folder of another file system was mounted there by root.
sys::WalkStep removeStep(const sys::WalkItem& item, std::int64_t uid, dev_t dev, SharedPass& pass) {
  if (item.event == sys::WalkEvent::Leave) {
    struct stat st {};
    if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::int64_t>(st.st_uid) == uid && S_ISDIR(st.st_mode) &&
        ::unlinkat(item.dir, item.name.c_str(), AT_REMOVEDIR) == 0) {
      ++pass.removed;
    }
    return sys::WalkStep::Next;
  }
  if (item.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
  if (++pass.seen > kSharedEntryCap) return sys::WalkStep::Stop;
  struct stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sys::WalkStep::Next;
  }
  if (S_ISDIR(st.st_mode)) return st.st_dev == dev ? sys::WalkStep::Enter : sys::WalkStep::Next;
  if (static_cast<std::int64_t>(st.st_uid) == uid &&
      ::unlinkat(item.dir, item.name.c_str(), 0) == 0) {
    ++pass.removed;
  }
  return sys::WalkStep::Next;
}

// One step of the survey of a shared folder on the file system dev: the owner of every entry met
// goes into held; every folder of the file system is looked into, as the removal does.
sys::WalkStep surveyStep(const sys::WalkItem& item, dev_t dev, std::size_t& seen,
                         std::set<std::int64_t>& held) {
  if (item.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
  if (++seen > kSharedEntryCap) return sys::WalkStep::Stop;
  struct stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sys::WalkStep::Next;
  }
  held.insert(st.st_uid);
  const bool enter = S_ISDIR(st.st_mode) && st.st_dev == dev;
  return enter ? sys::WalkStep::Enter : sys::WalkStep::Next;
}

// The System V IPC objects: the file of /proc that lists those of the reader's IPC namespace, and
// the column of the object's id there.
enum class IPCKind { Shm, Msg, Sem };
struct IPCTable {
  IPCKind kind;
  const char* path;
  std::string_view id_column;
};
constexpr std::array<IPCTable, 3> kIPCTables = {{
    {IPCKind::Shm, "/proc/sysvipc/shm", "shmid"},
    {IPCKind::Msg, "/proc/sysvipc/msg", "msqid"},
    {IPCKind::Sem, "/proc/sysvipc/sem", "semid"},
}};
// A list of /proc/sysvipc is read up to this size (32,000 objects of a kind take about 5 MB).
constexpr std::size_t kIPCListCap = 32 << 20;

struct IPCObject {
  int id;
  std::int64_t uid;   // the owner
  std::int64_t cuid;  // the creator, who keeps the owner's rights over it
};

// The objects the table lists, read by the names of its header's columns; none when it cannot be
// read.
std::vector<IPCObject> ipcObjects(const IPCTable& t) {
  std::vector<IPCObject> out;
  auto text = sys::ReadFile(t.path, kIPCListCap);
  if (!text) return out;
  const std::vector<std::string> lines = base::split(*text, "\n");
  if (lines.empty()) return out;
  const std::vector<std::string> head = base::fields(lines[0]);
  const auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  const std::size_t id_at = column(t.id_column);
  const std::size_t uid_at = column("uid");
  const std::size_t cuid_at = column("cuid");
  const std::size_t need = std::max({id_at, uid_at, cuid_at});
  if (need >= head.size()) return out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = base::fields(lines[i]);
    if (f.size() <= need) continue;
    auto id = base::parse_int(f[id_at]);
    auto uid = base::parse_int(f[uid_at]);
    auto cuid = base::parse_int(f[cuid_at]);
    if (!id || !uid || !cuid || *id < 0 || *id > INT32_MAX) continue;
    out.push_back({static_cast<int>(*id), *uid, *cuid});
  }
  return out;
}

// The argument semctl takes, which callers define.
union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The owner and the creator of the object id of kind as the kernel has them now; none when it is
// gone.
std::optional<std::pair<std::int64_t, std::int64_t>> ipcOwner(IPCKind kind, int id) {
  struct ipc_perm perm {};
  switch (kind) {
    case IPCKind::Shm: {
      struct shmid_ds ds {};
      if (::shmctl(id, IPC_STAT, &ds) != 0) return std::nullopt;
      perm = ds.shm_perm;
      break;
    }
    case IPCKind::Msg: {
      struct msqid_ds ds {};
      if (::msgctl(id, IPC_STAT, &ds) != 0) return std::nullopt;
      perm = ds.msg_perm;
      break;
    }
    case IPCKind::Sem: {
      struct semid_ds ds {};
      if (::semctl(id, 0, IPC_STAT, SemArg{.buf = &ds}) != 0) return std::nullopt;
      perm = ds.sem_perm;
      break;
    }
  }
  return std::pair<std::int64_t, std::int64_t>{perm.uid, perm.cuid};
}

void ipcRemove(IPCKind kind, int id) {
  switch (kind) {
    case IPCKind::Shm:
      (void)::shmctl(id, IPC_RMID, nullptr);
      break;
    case IPCKind::Msg:
      (void)::msgctl(id, IPC_RMID, nullptr);
      break;
    case IPCKind::Sem:
      (void)::semctl(id, 0, IPC_RMID);
      break;
  }
}

// Empties the kernel's keyrings of uid: its user keyring and its user session keyring, which
// outlive every process of the uid (the kernel keeps them by the uid), and its persistent
// keyring, which outlives them for days. A key left there would be the next account's of the
// uid. The user keyrings are reached only as the uid: a child process of the uid's, whose every
// call is a bare system call (the agent has threads).
void removeKeyrings(uid_t uid) {
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Root may reach any uid's persistent keyring; linked into the child's own process keyring,
    // which goes with it.
    const long persistent =
        ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, uid, KEY_SPEC_PROCESS_KEYRING);
    if (persistent >= 0) {
      (void)::syscall(SYS_keyctl, KEYCTL_CLEAR, persistent);
      (void)::syscall(SYS_keyctl, KEYCTL_INVALIDATE, persistent);
    }
    constexpr gid_t kNoGroup = 65534;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kNoGroup, kNoGroup, kNoGroup) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(1);
    }
    (void)::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_KEYRING);
    (void)::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_USER_SESSION_KEYRING);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// How far the search for world-writable folders looks: this many levels below "/", this many
// folders looked into and entries read at most.
constexpr std::size_t kStickyDepth = 6;
constexpr std::size_t kStickyFolderCap = 50000;
constexpr std::size_t kStickyEntryCap = 1000000;
// Trees the search leaves alone: the kernel's and the system's programs (/dev/shm and the
// message queues are walked anyway).
constexpr std::array<std::string_view, 4> kStickySkipped = {"proc", "sys", "dev", "usr"};

// Whether the folder name in dir lies on a file system of the kernel's own (proc, sysfs, cgroups,
// debugfs, …): nothing of an account's is kept there, and reading it costs.
bool kernelFileSystem(int dir, const std::string& name) {
  base::unique_fd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statfs fs {};
  if (!fd || ::fstatfs(fd.get(), &fs) != 0) return true;
  constexpr long kKernel[] = {PROC_SUPER_MAGIC,    SYSFS_MAGIC,        CGROUP_SUPER_MAGIC,
                              CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,      TRACEFS_MAGIC,
                              SECURITYFS_MAGIC,    DEVPTS_SUPER_MAGIC, BPF_FS_MAGIC,
                              PSTOREFS_MAGIC,      BINFMTFS_MAGIC,     NSFS_MAGIC};
  return std::find(std::begin(kKernel), std::end(kKernel), static_cast<long>(fs.f_type)) !=
         std::end(kKernel);
}

// The world-writable folders with the sticky bit that root owns on the node's file systems,
// beyond the fixed list (a chroot tree's tmp, a service's spool): any account may leave files
// there. Found by a walk from "/" that looks only into folders root alone may change (the rest
// openShared would refuse), bounded in depth and in folders looked into; a world-writable folder
// found is not looked into (the removal walks it).
std::vector<std::string> stickyFolders() {
  std::vector<std::string> out;
  base::unique_fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return out;
  std::size_t folders = 0;
  std::size_t entries = 0;
  (void)sys::Walk(root.get(), {.max_depth = kStickyDepth, .sorted = false},
                  [&](const sys::WalkItem& item) -> base::Result<sys::WalkStep> {
                    if (item.event == sys::WalkEvent::Entry && ++entries > kStickyEntryCap) {
                      return sys::WalkStep::Stop;
                    }
                    if (item.event != sys::WalkEvent::Entry || item.type != DT_DIR) {
                      return sys::WalkStep::Next;
                    }
                    if (item.depth == 1 && std::find(kStickySkipped.begin(), kStickySkipped.end(),
                                                     item.name) != kStickySkipped.end()) {
                      return sys::WalkStep::Next;
                    }
                    if (++folders > kStickyFolderCap) return sys::WalkStep::Stop;
                    struct stat st {};
                    if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode) || st.st_uid != 0) {
                      return sys::WalkStep::Next;
                    }
                    if ((st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0) {
                      out.push_back("/" + item.rel);
                      return sys::WalkStep::Next;
                    }
                    if ((st.st_mode & 022) != 0) return sys::WalkStep::Next;
                    struct stat parent {};
                    if (::fstat(item.dir, &parent) != 0) return sys::WalkStep::Next;
                    if (st.st_dev != parent.st_dev && kernelFileSystem(item.dir, item.name)) {
                      return sys::WalkStep::Next;
                    }
                    return sys::WalkStep::Enter;
                  });
  return out;
}

}  // namespace

std::vector<std::string> sharedFolders(const std::vector<std::string>& extra) {
  std::vector<std::string> out(kSharedFolders.begin(), kSharedFolders.end());
  // PHP's session folders: Debian's for every version, the RHEL family's, each Remi version's,
  // and whatever the node's configuration names. The folder a pool of an account is given lies in
  // its home, which goes with it, and is never opened here (openShared).
  out.emplace_back("/var/lib/php/sessions");
  out.emplace_back("/var/lib/php/session");
  for (std::string& dir : globbed("/var/opt/remi/php*/lib/php/session")) {
    out.push_back(std::move(dir));
  }
  namedSessionFolders(out);
  for (std::string& dir : stickyFolders()) out.push_back(std::move(dir));
  out.insert(out.end(), extra.begin(), extra.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The roots the removal and the survey walk: each folder that openShared opens, and the message
// queues' file system.
std::vector<base::unique_fd> sharedRoots(const std::vector<std::string>& folders) {
  std::vector<base::unique_fd> roots;
  for (const std::string& path : folders) {
    if (base::unique_fd root = openShared(path)) roots.push_back(std::move(root));
  }
  if (base::unique_fd queues = openMessageQueues()) roots.push_back(std::move(queues));
  return roots;
}

}  // namespace

void removeShared(std::int64_t uid, const std::vector<std::string>& folders) {
  if (!sys::AccountUID(uid)) return;
  const std::vector<base::unique_fd> roots = sharedRoots(folders);
  // The owner of a folder may move the account's files about in it while a pass runs, from a
  // folder not walked yet into one walked already: the folders are walked again while a pass
  // removes something or is cut short, up to kSharedPasses times.
  for (int n = 0; n < kSharedPasses; ++n) {
    bool again = false;
    for (const base::unique_fd& root : roots) {
      struct stat top {};
      if (::fstat(root.get(), &top) != 0) continue;
      SharedPass pass;
      const auto walked = sys::Walk(root.get(), kSharedWalk,
                                    [&](const sys::WalkItem& item) -> base::Result<sys::WalkStep> {
                                      return removeStep(item, uid, top.st_dev, pass);
                                    });
      if (!walked || pass.removed > 0) again = true;
    }
    if (!again) return;
  }
}

void sharedOwners(std::set<std::int64_t>& held, const std::vector<std::string>& folders) {
  for (const base::unique_fd& root : sharedRoots(folders)) {
    struct stat top {};
    if (::fstat(root.get(), &top) != 0) continue;
    std::size_t seen = 0;
    (void)sys::Walk(root.get(), kSharedWalk,
                    [&](const sys::WalkItem& item) -> base::Result<sys::WalkStep> {
                      return surveyStep(item, top.st_dev, seen, held);
                    });
  }
}

// The objects are those of this process's IPC namespace: the agent runs in the host's, as do the
// accounts' processes (the cage unshares only the mount namespace). An id read from /proc may
// be gone, or be another's by now: its owner is read again right before it goes. A segment still
// attached by another user's process stays listed until it is detached, and its uid is not handed
// out meanwhile.
void removeIPC(std::int64_t uid) {
  if (!sys::AccountUID(uid)) return;
  removeKeyrings(static_cast<uid_t>(uid));
  for (const IPCTable& t : kIPCTables) {
    for (const IPCObject& o : ipcObjects(t)) {
      if (o.uid != uid && o.cuid != uid) continue;
      const auto owner = ipcOwner(t.kind, o.id);
      if (!owner || (owner->first != uid && owner->second != uid)) continue;
      ipcRemove(t.kind, o.id);
    }
  }
}

// Only the creators: any user may hand an object it made to any uid (IPC_SET), and 64,000 objects
// handed out would leave no uid free; the creator is what the kernel records of who made it.
void ipcOwners(std::set<std::int64_t>& held) {
  for (const IPCTable& t : kIPCTables) {
    for (const IPCObject& o : ipcObjects(t)) held.insert(o.cuid);
  }
}

}  // namespace quillmar::accounts::internal
