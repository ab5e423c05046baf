// A walk of a directory tree that someone else may change while it runs (an account's home, a
// stage holding its files): without recursion, with a bounded number of open descriptors whatever
// the depth, never following a symbolic link.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include "base/error.h"

namespace quillmar::sys {

// How deep a walk that reports on a tree (sizes, scans) looks by default: the entries of the
// root are at depth 1. No path of that depth fits in PATH_MAX anyway.
inline constexpr std::size_t kWalkDepth = 1024;
// A walk that must reach everything (removal, ownership) goes as deep as the tree does.
inline constexpr std::size_t kWalkAnyDepth = std::numeric_limits<std::size_t>::max();

enum class WalkEvent {
  Entry,    // an entry of a folder being read
  Leave,    // a folder that was entered, after all its entries
  Failed,   // a folder that could not be opened or read (err, op)
  TooDeep,  // a folder that was not entered: its entries would lie deeper than the limit
};

// What the callback is told. dir is the open folder that holds name; it stays valid only during
// the call. rel is the entry's path from the root (after the walk's prefix).
struct WalkItem {
  WalkEvent event;
  int dir;
  const std::string& name;
  const std::string& rel;
  unsigned char type;   // DT_DIR, DT_REG, DT_LNK, ...; looked up when the folder did not tell
  std::size_t depth;    // 1 for the entries of the root
  int err = 0;          // Failed: the errno
  const char* op = "";  // Failed: "open" or "readdirent"
};

// What the walk does after an Entry: Enter is for folders (it is Next for anything else).
enum class WalkStep { Next, Enter, Stop };

using WalkFn = std::function<base::Result<WalkStep>(const WalkItem&)>;

struct WalkOpts {
  std::size_t max_depth = kWalkDepth;
  bool sorted = true;    // each folder's entries in byte order of their names
  std::string prefix{};  // put before every rel ("a/b" gives "a/b/name"); empty for none
};

// Walks the folder open at root (any descriptor of it, O_PATH included), depth first. Folders are
// opened with O_NOFOLLOW from their parent's descriptor; only the few deepest levels stay open, a
// parent closed meanwhile is reopened through ".." and must be the folder that was left (its
// device and inode), else the walk fails: the tree was moved under it. A callback's error or Stop
// ends the walk; an error is returned as it came. Folders entered after the root are the only
// ones left: the root gets no Leave.
base::Result<void> Walk(int root, const WalkOpts& opts, const WalkFn& fn);

}  // namespace quillmar::sys
