// Work beneath a directory handle: every path is resolved from an open directory with openat2 and
// never leaves it, whatever links or renames meet the walk. Used wherever the agent works in a
// tree that someone else can change (account homes, unpacked archives).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quillmar::sys {

// Whether a relative name stays beneath the place it is read from by text alone: not empty, not
// absolute, and its cleaned form neither is ".." nor begins with "../" (Go's filepath.IsLocal).
bool IsLocal(std::string_view name);

// Symbolic links met on the way to a path (never its last component, which is not followed).
enum class Links {
  Refuse,   // any link fails the walk ("too many levels of symbolic links")
  Beneath,  // followed while they stay beneath the root; one that leads out fails with EXDEV
};

// How a mode given to MkdirAll or Create is applied.
enum class Perm {
  Exact,  // exactly these bits, whatever the umask
  Umask,  // less the process's umask, as mkdir(2) and open(2) do
};

enum class FileType { Any, Regular, Directory };

// Opens rel beneath dir: openat2 with RESOLVE_BENEATH (and RESOLVE_NO_SYMLINKS for
// Links::Refuse), never following the last component, never waiting on a FIFO (O_NONBLOCK),
// close-on-exec. Returns the descriptor, or -1 with errno set.
int OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode, Links links);

// An open directory and the work beneath it. Errors read like Go's ("mkdir /x/y: file exists"),
// naming Show(rel).
class Beneath {
 public:
  // Takes an open directory (O_PATH is enough) that messages call path.
  Beneath(base::unique_fd dir, std::string path, Links links = Links::Refuse);
  // Opens the directory at path; links in path itself are followed (the caller chose it).
  static base::Result<Beneath> Open(const std::string& path, Links links = Links::Refuse);

  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  Links LinkPolicy() const { return links_; }
  // The path of rel beneath the root, cleaned, for messages.
  std::string Show(std::string_view rel) const;

  // Opens rel with flags (O_CREAT only through Create); a file of another type than want fails
  // with "open PATH: not a directory" or "open PATH: not a regular file".
  base::Result<base::unique_fd> Open(const std::string& rel, int flags,
                                     FileType want = FileType::Any) const;
  // The directory rel as a root of its own.
  base::Result<Beneath> Dir(const std::string& rel) const;
  // mkdir -p: makes the missing directories of rel with mode and opens the last one. "." or ""
  // is the root itself.
  base::Result<Beneath> MkdirAll(const std::string& rel, mode_t mode,
                                 Perm perm = Perm::Exact) const;
  // Makes one directory; "mkdir PATH: file exists" when something is there.
  base::Result<void> Mkdir(const std::string& rel, mode_t mode, Perm perm = Perm::Exact) const;

  enum class Existing { Fail, Truncate };
  // Creates a regular file for writing. With Existing::Fail anything at rel fails the call; with
  // Truncate an existing regular file is emptied and keeps its mode.
  base::Result<base::unique_fd> Create(const std::string& rel, mode_t mode, Existing existing,
                                       Perm perm = Perm::Exact) const;

  // Removes a file, link or empty directory (not followed); "remove PATH: reason".
  base::Result<void> Remove(const std::string& rel) const;
  // Renames rel to to_rel beneath to (which may be this root); "rename OLD NEW: reason".
  base::Result<void> Rename(const std::string& rel, const Beneath& to,
                            const std::string& to_rel) const;
  // Owner and group of rel itself, never of what a link points to; "lchown PATH: reason".
  base::Result<void> Chown(const std::string& rel, uid_t uid, gid_t gid) const;
  // Permission bits of rel; a link fails with "chmod PATH: too many levels of symbolic links".
  base::Result<void> Chmod(const std::string& rel, mode_t mode) const;
  // The modification time of rel itself, never of what a link points to (its access time is left
  // alone); "utimes PATH: reason".
  base::Result<void> SetMtime(const std::string& rel, const struct timespec& mtime) const;
  // The status of rel itself; "lstat PATH: reason".
  base::Result<struct stat> Lstat(const std::string& rel) const;
  // A symbolic link at rel holding target as given; "symlink TARGET PATH: reason".
  base::Result<void> Symlink(const std::string& target, const std::string& rel) const;
  // A hard link at rel to the file old_rel (not followed); "link OLD NEW: reason".
  base::Result<void> Link(const std::string& old_rel, const std::string& rel) const;

 private:
  struct Parent;
  // The directory holding rel's last component, and that component.
  base::Result<Parent> parent(const std::string& rel, std::string_view op) const;

  base::unique_fd fd_;
  std::string path_;
  Links links_;
};

// Sets the permission bits of whatever fd refers to, also an O_PATH descriptor; 0 or the errno.
int ChmodFd(int fd, mode_t mode);

}  // namespace quillmar::sys
