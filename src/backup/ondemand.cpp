/*
 * Makes a backup archive that an account asked for, puts it in the account's ~/backups, and reads
 * such archives back in chunks. Making one stages the account, builds the tar in a private work
 * directory, copies it into the folder and then prunes older ones. Both paths reach the folder
 * through openBackupDir, and from then on name files relative to that descriptor, so a path
 * swapped in the meantime does not redirect them. The account controls this folder, hence the
 * refusal of links throughout.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "validate/validate.h"

namespace quillmar::backup {

using base::Error;
using base::unique_fd;

namespace internal {

// O_NOFOLLOW refuses a link only in the last part of a path, which is why the home and backups are
// opened in two steps, both with these flags.
constexpr int kBackupDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The account's ~/backups, opened from the home without following a link at either step; made
// (0700) when missing and create is set. As root, it is given to the account.
base::Result<unique_fd> openBackupDir(const std::string& home, uid_t uid, bool create) {
  if (!home.starts_with('/') || base::paths::clean(home) != home) {
    return Error("invalid account home");
  }
  unique_fd h(::open(home.c_str(), kBackupDirFlags));
  if (!h) return Error("open account home safely: " + base::errno_text(errno));
  unique_fd dir(::openat(h.get(), "backups", kBackupDirFlags));
  // Only a missing folder is made. A link or a plain file in its place fails with another errno
  // and ends in the error below.
  if (!dir && errno == ENOENT && create) {
    // EEXIST is accepted because something else may have made the entry since the first open;
    // opening it again with the same flags decides whether it will do.
    if (::mkdirat(h.get(), "backups", 0700) != 0 && errno != EEXIST) {
      return Error::os("mkdir", home + "/backups", errno);
    }
    dir.reset(::openat(h.get(), "backups", kBackupDirFlags));
  }
  if (!dir) return Error("open backups directory safely: " + base::errno_text(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Error::os("fstat", home + "/backups", errno);
  if (!S_ISDIR(st.st_mode)) return Error("backups path is not a directory");
  // Without root the uid argument goes unused and the folder must already belong to the process's
  // user. As root, owner and mode are set on each call, reads included, with uid serving as the
  // group id too.
  if (::geteuid() != 0) {
    if (st.st_uid != ::getuid()) return Error("backups directory is not owned by current user");
  } else {
    if (::fchown(dir.get(), uid, uid) != 0) return Error::os("chown", home + "/backups", errno);
    if (::fchmod(dir.get(), 0700) != 0) return Error::os("chmod", home + "/backups", errno);
  }
  return dir;
}

// Keeps the keep newest of the account's own backups in the folder (backup-M.D.YYYY_HH-MM-SS_
// <user>.tar.gz, regular files); what the account put there itself, links and folders stay.
void pruneLocalFD(int dir, std::string_view user, std::size_t keep) {
  // The doubled braces are fmt's escapes: {{4}} reaches RE2 as {4}. The user name is quoted so
  // that its characters match only themselves, and FullMatch lets no longer name through.
  const RE2 own(
      fmt::format(R"(backup-\d{{1,2}}\.\d{{1,2}}\.\d{{4}}_\d{{2}}-\d{{2}}-\d{{2}}_{}\.tar\.gz)",
                  RE2::QuoteMeta(user)));
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // dir stays usable. If duplicating fails, nothing is pruned.
  DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return;
  std::vector<std::pair<std::int64_t, std::string>> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!RE2::FullMatch(name, own)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Seconds and nanoseconds join into one number, 5 s and 7 ns giving 5,000,000,007, so files
    // written within the same second still sort by age.
    files.emplace_back(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), std::greater<>());
  // Newest come first, so with keep = 3 and five files, indexes 3 and 4 are removed; with three or
  // fewer, none.
  for (std::size_t i = keep; i < files.size(); ++i) {
    (void)::unlinkat(dir, files[i].second.c_str(), 0);
  }
}

}  // namespace internal

using namespace internal;

base::Result<OnDemandResult> Manager::OnDemand(const base::Context& ctx, std::string_view user,
                                               const std::string& home, uid_t uid,
                                               const AccountPackager& packager,
                                               std::string_view manifest) const {
  QM_CHECK(validate::Username(user));
  if (!home.starts_with("/home/")) return Error(fmt::format("invalid home {}", base::quote(home)));
  const std::string work = QM_TRY(newWorkDir(fmt::format("{}-od-", user)));
  // Runs on every return from here on. Locals declared later, such as the stage and the open
  // archive, are destroyed before it.
  auto cleanup = base::defer([&] { (void)removeTree(work); });
  auto staged = QM_TRY(stageCPanelWith(*this, ctx, false, user, home, packager, manifest));
  // Opened before the tar is built, so an unusable folder fails before that work is spent.
  unique_fd dir = QM_TRY(openBackupDir(home, uid, true));
  const std::string name = fullArchiveName(base::Time::now(), user, true);
  const std::string built = work + "/" + name;
  std::vector<std::string> excludes(kRestoreLeftAlone.begin(), kRestoreLeftAlone.end());
  QM_CHECK(cpanelTarExcluding(*this, ctx, staged.Stage(), built, excludes));
  unique_fd in(::open(built.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::os("open", built, errno);
  // O_EXCL refuses any existing entry, links included, so no file is overwritten; a second request
  // that arrives at the same name fails here.
  unique_fd out(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Error("create backup archive safely: " + base::errno_text(errno));
  const std::string shown = fmt::format("{}/backups/{}", home, name);
  // Every failure while out is still open goes through this, so no partial archive stays in the
  // account's folder.
  auto drop = [&](Error e) {
    out.reset();
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return e;
  };
  for (;;) {
    // With a null offset, sendfile advances the position of in by itself. One call copies at most
    // 1 GiB, so a larger archive takes several rounds, until 0 marks the end.
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop(Error::os("write", shown, errno));
    }
    if (n == 0) break;
  }
  if (::geteuid() == 0 && ::fchown(out.get(), uid, uid) != 0) {
    return drop(Error::os("chown", shown, errno));
  }
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return drop(Error::os("fstat", shown, errno));
  // Closing can report a write error that came late, so it is checked. release() comes first, so
  // the destructor does not close the descriptor again.
  if (::close(out.release()) != 0) {
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return Error::os("close", shown, errno);
  }
  // Pruning waits until the new archive is complete, so a failed request costs no older backup.
  // The new one counts among the three kept.
  pruneLocalFD(dir.get(), user, 3);
  return OnDemandResult{.file = name, .path = "backups/" + name, .size = st.st_size};
}

base::Result<Chunk> Manager::ReadArchive(std::string_view file, std::int64_t offset,
                                         std::int64_t length, std::string_view,
                                         const std::string& home, uid_t uid) const {
  if (!validArchiveName(file)) return Error("invalid archive name");
  if (offset < 0) return Error("invalid archive offset");
  auto dir = openBackupDir(home, uid, false);
  // A missing folder and a refused one give the same answer as a missing file.
  if (!dir) return Error("archive not found");
  // O_NONBLOCK keeps the open from hanging if the account put a named pipe under an archive's
  // name.
  unique_fd fd(::openat(dir->get(), std::string(file).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error("archive not found");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("fstat", std::string(file), errno);
  // As root, only a file the account owns is read; a hard link to someone else's file keeps its
  // owner and is refused.
  if (::geteuid() == 0 && st.st_uid != uid) return Error("archive ownership mismatch");
  return readChunk(fd.get(), offset, length);
}

}  // namespace quillmar::backup
