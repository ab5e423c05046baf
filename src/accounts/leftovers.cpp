// What an account leaves outside its home: files in the folders every user may write to, its mail
// spool, its crontab and at jobs. They belong to its uid, not to its name, so they pass to the next
// account given that uid unless they go with the account, and no uid that still owns some is
// handed out again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/internal.h"
#include "base/fd.h"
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

}  // namespace quillmar::accounts::internal
