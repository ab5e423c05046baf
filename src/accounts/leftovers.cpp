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

// The folder at path, opened as root's own path (/var/lock may be a link to /run/lock).
base::unique_fd openShared(std::string_view path) {
  return base::unique_fd(
      ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

// The folder open at dir is root's or uid's and lies on the shared folder's file system: the only
// folders whose entries a walk looks at. Names in any other user's folder are that user's to
// change; a folder of another file system was mounted there by root.
bool walkable(int dir, std::int64_t uid, dev_t dev) {
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_dev != dev) return false;
  return st.st_uid == 0 || static_cast<std::int64_t>(st.st_uid) == uid;
}

// One step of the removal's walk of a shared folder on the file system dev: entries of uid go,
// files and links unlinked by name in the folder that holds them (a link is never followed),
// folders emptied first and removed once left (one that still holds something stays). Root's
// folders are looked into (a service's private /tmp lies in one), anyone else's are not.
sys::WalkStep removeStep(const sys::WalkItem& item, std::int64_t uid, dev_t dev,
                         std::size_t& seen) {
  if (item.event == sys::WalkEvent::Leave) {
    struct stat st {};
    if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::int64_t>(st.st_uid) == uid && S_ISDIR(st.st_mode)) {
      (void)::unlinkat(item.dir, item.name.c_str(), AT_REMOVEDIR);
    }
    return sys::WalkStep::Next;
  }
  if (item.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
  if (++seen > kSharedEntryCap) return sys::WalkStep::Stop;
  if (item.depth > 1 && !walkable(item.dir, uid, dev)) return sys::WalkStep::Next;
  struct stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sys::WalkStep::Next;
  }
  const bool own = static_cast<std::int64_t>(st.st_uid) == uid;
  if (S_ISDIR(st.st_mode)) {
    const bool enter = (own || st.st_uid == 0) && st.st_dev == dev;
    return enter ? sys::WalkStep::Enter : sys::WalkStep::Next;
  }
  if (own) (void)::unlinkat(item.dir, item.name.c_str(), 0);
  return sys::WalkStep::Next;
}

// One step of the survey of a shared folder on the file system dev: the owner of every entry met
// goes into held; root's folders are looked into, as the removal does, and a folder of anyone else
// counts as its owner's whatever it holds.
sys::WalkStep surveyStep(const sys::WalkItem& item, dev_t dev, std::size_t& seen,
                         std::set<std::int64_t>& held) {
  if (item.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
  if (++seen > kSharedEntryCap) return sys::WalkStep::Stop;
  struct stat st {};
  if (::fstatat(item.dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sys::WalkStep::Next;
  }
  held.insert(st.st_uid);
  const bool enter = S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_dev == dev;
  return enter ? sys::WalkStep::Enter : sys::WalkStep::Next;
}

}  // namespace

void removeShared(std::int64_t uid) {
  if (uid < 1000 || uid == 65534) return;
  for (const std::string_view path : kSharedFolders) {
    base::unique_fd root = openShared(path);
    struct stat top {};
    if (!root || ::fstat(root.get(), &top) != 0) continue;
    std::size_t seen = 0;
    (void)sys::Walk(root.get(), sys::WalkOpts{.sorted = false},
                    [&](const sys::WalkItem& item) -> base::Result<sys::WalkStep> {
                      return removeStep(item, uid, top.st_dev, seen);
                    });
  }
}

void sharedOwners(std::set<std::int64_t>& held) {
  for (const std::string_view path : kSharedFolders) {
    base::unique_fd root = openShared(path);
    struct stat top {};
    if (!root || ::fstat(root.get(), &top) != 0) continue;
    std::size_t seen = 0;
    (void)sys::Walk(root.get(), sys::WalkOpts{.sorted = false},
                    [&](const sys::WalkItem& item) -> base::Result<sys::WalkStep> {
                      return surveyStep(item, top.st_dev, seen, held);
                    });
  }
}

}  // namespace quillmar::accounts::internal
