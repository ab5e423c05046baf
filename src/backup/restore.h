// Restoring a fetched restore point into an account's live home. The agent is root and the home
// belongs to the account, which controls every name inside it: everything here works from
// directory handles, never follows a link the account could have planted, writes files under a
// temporary name and renames them into place, and lets the account's own uid copy folders.
// The package's own header.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace quillmar::backup::internal {

// Home folders a whole-home exact restore leaves alone (the ones backups leave out of a home).
inline constexpr std::array<std::string_view, 3> kRestoreLeftAlone = {"backups", ".cache",
                                                                      ".trash"};

// The directory at an absolute, clean path, opened component by component from "/" without
// following a link.
base::Result<base::unique_fd> openDirNoSymlinks(std::string_view path);
// An existing directory below dir; nothing is made and no owner checked.
base::Result<base::unique_fd> openRestoreDirectoryExisting(int dir, std::string_view rel);
// The directory rel below dir, made (0755) where missing; every component on the way must belong
// to uid, and what is made and the last one are given to uid.
base::Result<base::unique_fd> openRestoreDirectory(int dir, std::string_view rel, uid_t uid);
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
// the left-alone folders and keep (folders the backup itself left out, relative to the home).
base::Result<void> restoreFiles(const base::Context& ctx, const Manager& m, const std::string& src,
                                std::string_view user, const std::string& home, uid_t uid,
                                const std::vector<std::string>& paths, bool exact,
                                const std::vector<std::string>& keep = {});

}  // namespace quillmar::backup::internal
