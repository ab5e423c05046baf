// File tools for paths the agent controls (system directories, its own state): make directories
// with exact modes, read a whole file with a size cap, rename, and the atomic write that every
// file of the agent goes through. Work inside account homes uses sys/beneath.h instead.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::sys {

// The start of the name of an atomic write's temporary file, which a random number completes.
inline constexpr std::string_view kTempPrefix = ".quillmar-";

// A read cap far above any configuration, key, certificate or /proc file the agent reads.
inline constexpr std::size_t kTextFileCap = std::size_t{64} << 20;

// Makes dir and every missing directory above it, like mkdir -p. Each directory made gets exactly
// its mode whatever the umask: dir itself mode, the ones above it parent_mode. Existing
// directories (or links to one) are left as they are. A part that exists and is not a directory
// fails with "mkdir P: not a directory".
base::Result<void> MkdirAll(const std::string& dir, mode_t mode, mode_t parent_mode = 0755);

// Makes the one directory path with exactly mode. Fails ("mkdir P: file exists", kind exists)
// when something is there already.
base::Result<void> Mkdir(const std::string& path, mode_t mode);

// Renames from onto to. The error reads like Go's os.Rename: "rename FROM TO: reason".
base::Result<void> Rename(const std::string& from, const std::string& to);

// The whole file at path, following links. A file longer than cap bytes fails with
// "read P: file too large". Errors read like Go's ("open P: no such file or directory") and keep
// their kind: is(err, base::errc::not_found) tells a missing file.
base::Result<std::string> ReadFile(const std::string& path, std::size_t cap);

// The last n bytes of the file at path, following links (never more than n, even when the file
// grows while it is read). Errors read like ReadFile's ("open P: no such file or directory",
// "read P: is a directory") and keep their kind.
base::Result<std::string> ReadTail(const std::string& path, std::size_t n);

// Fills the temporary file of an atomic write; fd is open for writing, tmp is its path.
using FileWriter = std::function<base::Result<void>(int fd, const std::string& tmp)>;

// How an atomic write is done.
struct WriteOptions {
  // The exact mode of the new file.
  mode_t mode = 0644;
  // The new file's owner; none: the process's.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // The temporary file is tmp_prefix plus a random number, a fresh file in the directory of the
  // destination, unless tmp_path names it exactly (it is then replaced when it exists).
  std::string tmp_prefix = std::string(kTempPrefix);
  std::string tmp_path;
  // Makes the missing directories above the destination (0755).
  bool make_dirs = true;
  // The flush of the file and of its directory; tests put a recorder here.
  int (*fsync)(int) = ::fsync;
};

// A temporary file, written and flushed beside its destination but not yet in place. It is
// removed when it goes out of scope uncommitted.
class Staged {
 public:
  Staged(std::string tmp, std::string dest, int (*fsync)(int))
      : tmp_(std::move(tmp)), dest_(std::move(dest)), fsync_(fsync) {}
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();

  const std::string& Path() const { return tmp_; }
  // Renames the file onto its destination ("rename DEST: reason" when that fails). The
  // directory is not flushed: SyncDir does that once all renames are done.
  base::Result<void> Commit();

 private:
  std::string tmp_;
  std::string dest_;
  int (*fsync_)(int);
  bool committed_ = false;
};

// Writes a temporary file for path with write, gives it its mode (and owner) and flushes it.
base::Result<Staged> Stage(const std::string& path, const FileWriter& write,
                           const WriteOptions& opts);

// Flushes the directory dir, so that renames in it last. A file system that cannot flush a
// directory (EINVAL) counts as done.
base::Result<void> SyncDir(const std::string& dir, int (*fsync)(int) = ::fsync);

// Writes path atomically: the file is either old or new, never partly written. The content
// goes to a temporary file (Stage) that replaces path (a symbolic link there is replaced, not
// followed), then the directory is flushed.
base::Result<void> WriteAtomic(const std::string& path, const FileWriter& write,
                               const WriteOptions& opts);
base::Result<void> WriteAtomic(const std::string& path, std::string_view content,
                               const WriteOptions& opts);

// The directory part of path ("/" for a file at the root, "." for a bare name).
std::string DirOf(const std::string& path);

}  // namespace quillmar::sys
