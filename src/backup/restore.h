// Restoring a fetched restore point into an account's live home. The agent is root and the home
// belongs to the account, which controls every name inside it: everything here works from
// directory handles, never follows a link the account could have planted, writes files under a
// temporary name and renames them into place, and lets the account's own uid copy folders.
// The package's own header.
#pragma once

#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "backup/extract.h"
#include "backup/internal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace quillmar::backup::internal {

// Home folders a whole-home exact restore leaves alone (the ones backups leave out of a home).
inline constexpr std::array<std::string_view, 3> kRestoreLeftAlone = {"backups", ".cache",
                                                                      ".trash"};
// Cache folders at any depth that snapshots leave out by pattern (restic's "**/.cache" and
// "**/wp-content/cache"), as rsync patterns for the folder and all it holds: an exact restore
// deletes none of them and nothing in them, whether the point holds the folder (a full archive
// does) or not (a snapshot).
inline constexpr std::array<std::string_view, 2> kRestoreCachesLeftAlone = {".cache/***",
                                                                            "wp-content/cache/***"};

// The directory at an absolute, clean path, opened component by component from "/" without
// following a link.
base::Result<base::unique_fd> openDirNoSymlinks(std::string_view path);
// An existing directory below dir; nothing is made and no owner checked.
base::Result<base::unique_fd> openRestoreDirectoryExisting(int dir, std::string_view rel);
// The directory rel below dir, made where missing; every component on the way must belong to uid,
// and what is made and the last one are given to uid. A folder made takes the mode of the folder
// of the same path below like (a handle on the restored copy of the home; its owner's bits added),
// or 0755 where like has none or is -1.
base::Result<base::unique_fd> openRestoreDirectory(int dir, std::string_view rel, uid_t uid,
                                                   int like = -1);
// Owner and group of what fd refers to become uid (as root); unprivileged, only checked.
base::Result<void> setRestoreOwner(int fd, uid_t uid);
// True when path, its last component not followed, is a directory.
bool dirExists(const std::string& path);

struct RestoreSource {
  base::unique_fd fd;
  struct stat st {};
};
// A directory or regular file below dir, opened read-only without following links.
base::Result<RestoreSource> openRestoreSource(int dir, std::string_view rel);

// Copies paths (relative to the home; empty: the whole home) from the restored copy of a home in
// src into the live home. With exact and the whole home, what the copy lacks is deleted, except
// the left-alone folders, caches at any depth and keep (what the backup itself left out and what
// the fetch passed over, relative to the home).
base::Result<void> restoreFiles(const base::Context& ctx, const Manager& m, const std::string& src,
                                std::string_view user, const std::string& home, uid_t uid,
                                const std::vector<std::string>& paths, bool exact,
                                const std::vector<std::string>& keep = {});

// What fetch brought into the staging folder.
struct Fetched {
  std::string home;        // the restored copy of the home (or of its chosen paths)
  std::string dumps;       // one <database>.sql per database
  std::string users_dump;  // empty when the layout keeps users.sql in the dump folder
  std::string left_out;    // the point's record of home folders its backup left out, or empty
  std::vector<std::string> skipped{};  // members of a full archive that were passed over
  // Mail login files of the point that were left out of the copy, relative to the home.
  std::vector<std::string> mail_logins{};
  // Members of the home that were passed over (relative to the home): an exact restore leaves
  // what the home has of those names alone.
  std::vector<std::string> passed_over{};
};
// The home folders the point's backup left out, as it recorded them; none when there is no record.
std::vector<std::string> leftOut(const Fetched& f);

// True when name is one of the account's databases by its name alone.
bool ownDB(std::string_view user, std::string_view name);
// A new private folder kBackupTmpDir/<name><random>.
base::Result<std::string> newWorkDir(std::string_view name);
// A new private folder kBackupTmpDir/<prefix>-<user>-<random>.
base::Result<std::string> newStaging(std::string_view user, std::string_view prefix);
// Brings the parts of the restore point that opts choose into staging.
base::Result<Fetched> fetch(const base::Context& ctx, const Manager& m, std::string_view user,
                            const Dest& dest, const RestoreOpts& opts, const std::string& staging);
// Fails when the snapshot's restore size exceeds nine tenths of the free space of staging.
base::Result<void> fitsRestore(const base::Context& ctx, const Manager& m, std::string_view id,
                               const ResticBase& b, const std::string& staging);
// The mail login files of a home in the cPanel layout (etc/<domain>/<name>): a restore never
// writes them into a home.
inline constexpr std::array<const char*, 3> kMailLoginFiles = {"passwd", "shadow", "quota"};
// The members of a full archive that a restore with opts needs. The mail login files are never
// among them; those the restore would otherwise have taken are noted in logins_left_out (relative
// to the home), when given.
ArchiveFilter fullInclude(std::string_view user, const RestoreOpts& opts,
                          std::shared_ptr<std::vector<std::string>> logins_left_out = nullptr);
// Removes the mail login files from a restored home copy and returns what it removed (relative to
// the home); links are never followed and only regular files removed.
std::vector<std::string> dropMailLogins(const std::string& home);
// Refuses a chosen path (cleaned, relative to the home) that brings back nothing but mail login
// files that the fetch left out: the restore would count a path of which nothing is restored.
base::Result<void> refuseMailLogins(const Fetched& f, const std::vector<std::string>& paths);

// ---- databases ----

// The privileges a restored grant may name, trimmed and upper-cased, in their order.
std::vector<std::string> grantable(const std::vector<std::string>& privileges);
// Keeps the three newest safety copies of database in dir.
void pruneSafety(const std::string& dir, std::string_view database);
// Dumps the account's database, when it exists, into its safety folder before a restore.
base::Result<void> safetyDump(const base::Context& ctx, const Manager& m, std::string_view user,
                              std::string_view database);
// Creates the account's database users of a users dump with their grants on its own databases.
base::Result<int> restoreUsers(const base::Context& ctx, const Manager& m, std::string_view user,
                               const std::string& path);
// Imports one dump into the account's database through a login that reaches that database only.
base::Result<void> importDB(const base::Context& ctx, const Manager& m, std::string_view user,
                            uid_t uid, std::string_view database, const std::string& dump);
// Imports the dumps of the folder (the named databases, or all and then the users too).
base::Result<int> restoreDBs(const base::Context& ctx, const Manager& m, std::string_view user,
                             uid_t uid, const std::string& dumps, std::string users_dump,
                             const std::vector<std::string>& databases, bool safety);

}  // namespace quillmar::backup::internal
