// Helpers shared by the operations of the fileop child: paths inside the real home and the
// descriptor-based walks that never follow a symbolic link (built on sys/beneath.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/paths.h"
#include "files/files.h"
#include "sys/beneath.h"

namespace quillmar::files::internal {

// Path text helpers (absolute, clean paths).
std::string dirOf(std::string_view path);
std::string baseOf(std::string_view path);
// The cleaned join of a and b (b relative).
inline std::string join(std::string_view a, std::string_view b) {
  return base::paths::join({a, b});
}
// Lexical clean of a path ("a/../b" gives "b").
using base::paths::clean;
// path equals dir or lies below it.
inline bool under(std::string_view path, std::string_view dir) {
  return base::paths::is_beneath(path, dir);
}
// Strictly inside folder, by names alone.
bool within(std::string_view path, std::string_view folder);

// The path with every symbolic link resolved; errors as "lstat PATH: reason".
base::Result<std::string> evalSymlinks(const std::string& path);
// The home with its symbolic links resolved, or the cleaned home when that fails.
std::string realHome(const std::string& home);

// A last component and an open descriptor of the folder that holds it. For the home itself the
// folder is the home and the name ".".
struct Loc {
  base::unique_fd dir;
  std::string name;
  std::string path;  // the absolute path, for messages
};

// The real home of one request, held open. Every descriptor below is reached from it with
// openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) or component by component with O_NOFOLLOW, so a
// folder swapped for a symbolic link while an operation runs makes the operation fail instead of
// leading it out of the home.
class Home {
 public:
  static base::Result<Home> open(const std::string& home);

  const std::string& real() const { return real_; }
  int fd() const { return fd_.get(); }

  // The folder holding path, opened without following links, and its last component. With
  // follow_last the path's own symbolic links are resolved first (the result must stay inside).
  // Failures read "OP PATH: reason".
  base::Result<Loc> locate(const std::string& path, std::string_view op,
                           bool follow_last = false) const;
  // Opens (O_PATH) the folder at path, creating it and its missing parents with mode (less the
  // umask).
  base::Result<sys::Beneath> mkdirAll(const std::string& path, mode_t mode) const;
  // Opens (O_PATH) the nearest folder of path that exists: path itself or the closest parent.
  base::Result<base::unique_fd> nearestFolder(const std::string& path) const;

 private:
  // An O_PATH descriptor of the physical folder phys (a resolved path inside the real home).
  base::Result<base::unique_fd> openPhysical(const std::string& phys, std::string_view op,
                                             const std::string& shown) const;

  std::string real_;
  base::unique_fd fd_;
};

base::Error escapesHome(std::string_view path);

// Opens name in dir without following a link, never waiting (O_NONBLOCK), close-on-exec.
int openAt(int dir, const std::string& name, int flags, mode_t mode = 0);
// lstat of name in dir; the error reads "lstat PATH: reason".
base::Result<struct stat> lstatAt(int dir, const std::string& name, const std::string& path);
// The names in a folder (without "." and ".."), in byte order; reading stops after max names.
base::Result<std::vector<std::string>> readNames(int dir_fd, const std::string& path,
                                                 std::size_t max = SIZE_MAX);
// Opens a folder for reading its entries, never following a link.
base::Result<base::unique_fd> openDirAt(int dir, const std::string& name, const std::string& path);
// A walk down a tree of folders and back up, with few descriptors open however deep it goes: only
// the deepest kHeldLevels levels stay open. A level closed meanwhile is reopened through ".." of
// the level below it and must be the very folder (device and inode) that was entered, so a folder
// moved while the walk runs ends the walk instead of leading it elsewhere.
class FolderChain {
 public:
  static constexpr std::size_t kHeldLevels = 16;

  // base stays open and is not owned; flags open each level (O_DIRECTORY, O_NOFOLLOW added).
  FolderChain(int base, std::string base_path, int flags)
      : base_(base), path_(std::move(base_path)), flags_(flags) {}

  std::size_t depth() const { return levels_.size(); }
  // The descriptor of the deepest level entered (the base before any).
  int top() const { return levels_.empty() ? base_ : levels_.back().fd.get(); }
  // The path of the deepest level, for messages.
  const std::string& path() const { return path_; }
  std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The name of the deepest level.
  const std::string& name() const { return levels_.back().name; }
  // Enters folder name of the deepest level, never following a link; 0 or the errno. shown, when
  // given, is the path of the folder entered (otherwise the path so far and the name).
  int enter(const std::string& name, std::string_view shown = {});
  // Leaves the deepest level; failures read "open PATH: reason".
  base::Result<void> leave();

 private:
  struct Level {
    std::string name;
    base::unique_fd fd;
    dev_t dev;
    ino_t ino;
    std::size_t path_len;  // of path_ before the level was entered
  };
  int base_;
  std::string path_;
  int flags_;
  std::vector<Level> levels_;
};

// Whether the folder open at dir is folder itself or lies below it. The folders from dir up to
// the home are compared by what they are (device and inode), not by how a path spells them, so a
// link on the way changes nothing. path names dir in errors.
base::Result<bool> folderWithin(const Home& home, int dir, const struct stat& folder,
                                const std::string& path);

// Removes name in dir with everything below it; a missing name is success.
base::Result<void> removeAllAt(int dir, const std::string& name, const std::string& path);
// Copies a file, folder or link (not followed) to a new name; named pipes, sockets and devices are
// left out. A folder of the source that is the copy's own new folder (moved into the source while
// the copy runs) is refused with "cannot copy a folder into itself": a copy never copies itself.
base::Result<void> copyTreeAt(int sdir, const std::string& sname, const std::string& spath,
                              int ddir, const std::string& dname, const std::string& dpath);
// Reads a regular file (the last component never followed) of at most cap bytes.
base::Result<std::string> readNoFollow(const Loc& loc, std::int64_t cap,
                                       std::string_view too_large);
// Writes a file (created 0644 or truncated), never following a link at the last component.
base::Result<void> writeNoFollow(const Loc& loc, std::string_view data);
// Copies fd's remaining bytes to out_fd; at most max bytes when max >= 0.
base::Result<std::int64_t> copyFd(int in_fd, int out_fd, std::int64_t max,
                                  const std::string& in_path, const std::string& out_path);

// The entries of the folder at path into resp (list). A folder of more than max_entries entries,
// or whose entries would take more than max_bytes of the answer, is refused.
base::Result<void> listFolder(const Home& home, const std::string& path, Response& resp,
                              std::int64_t max_entries = kListEntries,
                              std::int64_t max_bytes = kListBytes);

// Archives and trash.
base::Result<void> extract(const Home& home, const std::string& archive, const std::string& dest,
                           std::int64_t budget = kMaxExtractBytes,
                           std::int64_t max_files = kMaxExtractFiles);
base::Result<void> compress(const Home& home, const std::string& home_arg,
                            const std::vector<std::string>& paths, const std::string& archive);
base::Result<void> moveToTrash(const Home& home, const std::string& path);
// Sets restored to the item's path relative to the home once it is back in place (also when
// updating the index then fails).
base::Result<void> restoreFromTrash(const Home& home, const std::string& home_arg,
                                    const std::string& path, std::string& restored);
base::Result<void> emptyTrash(const Home& home);

// The trash index: one record per trashed item, in order.
struct TrashRecord {
  std::string name;
  std::string original;
};
std::vector<TrashRecord> parseTrashIndex(std::string_view text);
std::string formatTrashIndex(const std::vector<TrashRecord>& records);

// Decoding of standard Base64 with padding (line breaks skipped, as Go's decoder does).
base::Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view data);

// Decodes one request: the first JSON value of text, unknown keys ignored.
base::Result<Request> decodeRequest(std::string_view text);

}  // namespace quillmar::files::internal
