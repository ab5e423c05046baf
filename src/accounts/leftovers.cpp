// What an account leaves outside its home: files in the folders every user may write to, its mail
// spool, its crontab and at jobs, its System V shared memory, message queues and semaphores. They
// belong to its uid, not to its name, so they pass to the next
// account given that uid unless they go with the account, and no uid that still owns some is
// handed out again.
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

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

// The folder at path, opened as root's own path (/var/lock may be a link to /run/lock).
base::unique_fd openShared(std::string_view path) {
  return base::unique_fd(
      ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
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

}  // namespace

void removeShared(std::int64_t uid) {
  if (uid < 1000 || uid == 65534) return;
  // The owner of a folder may move the account's files about in it while a pass runs, from a
  // folder not walked yet into one walked already: the folders are walked again while a pass
  // removes something or is cut short, up to kSharedPasses times.
  for (int n = 0; n < kSharedPasses; ++n) {
    bool again = false;
    for (const std::string_view path : kSharedFolders) {
      base::unique_fd root = openShared(path);
      struct stat top {};
      if (!root || ::fstat(root.get(), &top) != 0) continue;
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

void sharedOwners(std::set<std::int64_t>& held) {
  for (const std::string_view path : kSharedFolders) {
    base::unique_fd root = openShared(path);
    struct stat top {};
    if (!root || ::fstat(root.get(), &top) != 0) continue;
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
  if (uid < 1000 || uid == 65534) return;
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
