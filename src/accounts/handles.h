// Directory handles inside account homes: one component at a time, never following a link, with
// the system's own error texts ("too many levels of symbolic links").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "sys/beneath.h"

namespace quillmar::accounts::internal {

// Opens the directory name (one component) beneath dir for reading, not following a link.
base::Result<sys::Beneath> openDir(const sys::Beneath& dir, const std::string& name);
// Opens an absolute, clean path from "/" one component at a time, following no link on the way
// ("directory path must be clean and absolute" otherwise).
base::Result<sys::Beneath> openDirNoSymlinks(const std::string& path);
// A second handle on the same directory.
base::Result<sys::Beneath> dupDir(const sys::Beneath& dir);
// Makes the directory name beneath dir; 0 or the errno.
int makeDir(const sys::Beneath& dir, const std::string& name, mode_t mode);

// The status, owner and mode of what the handle refers to.
base::Result<struct stat> statOf(int fd);
base::Result<void> chownOf(int fd, uid_t uid, gid_t gid);
base::Result<void> chmodOf(int fd, mode_t mode);

}  // namespace quillmar::accounts::internal
