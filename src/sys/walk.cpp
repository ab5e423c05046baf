/*
 * Keeps the walk as a stack of levels, one for each folder between the root and the current place.
 * Entering a folder reads all its names at once; the main loop then takes the next name of the
 * last level, asks the callback, and moves on or pushes the folder as a new level. A finished
 * level is popped and reported with its parent's descriptor. One path string serves all levels, so
 * a turn that does not descend must cut it back before the next.
 */
#include "sys/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"

namespace quillmar::sys {

namespace {

// The levels of a walk whose descriptors stay open; the root's is kept besides them.
constexpr std::size_t kOpenLevels = 16;
// A name swapped for a symbolic link or a plain file after it was listed makes the open fail
// instead of leading elsewhere.
constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The kernel fills this layout for getdents64, so the order and types of the fields must stay.
// d_reclen counts the whole record, padding included.
struct WalkDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Holds offsets rather than pointers, because the text of names can move in memory while it grows.
struct WalkName {
  std::uint32_t off;
  std::uint32_t len;
  unsigned char type;
};

// One folder of the walk: its names, read whole when it was opened, and how far they are done.
struct WalkLevel {
  base::unique_fd fd;  // closed when the level left the window of open levels
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;         // in its parent
  std::size_t rel_len = 0;  // of rel before this level's name
  std::string names;
  std::vector<WalkName> ents;
  std::size_t next = 0;
};

// Reads every name of the folder open at fd into lv; the errno of a failure, else 0.
int readNames(int fd, WalkLevel& lv, std::vector<char>& buf, bool sorted) {
  lv.names.clear();
  lv.ents.clear();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<WalkDirent64*>(buf.data() + off);
      // Advanced before the dot entries are skipped; otherwise continue would read the same record
      // forever.
      off += d->d_reclen;
      std::string_view nm(d->d_name);
      if (nm == "." || nm == "..") continue;
      // The size before the append is where the name starts: "ab" then "c" gives {0, 2} and {2, 1}
      // over "abc".
      lv.ents.push_back({static_cast<std::uint32_t>(lv.names.size()),
                         static_cast<std::uint32_t>(nm.size()), d->d_type});
      lv.names.append(nm);
    }
  }
  if (sorted) {
    const std::string& names = lv.names;
    std::sort(lv.ents.begin(), lv.ents.end(), [&names](const WalkName& a, const WalkName& b) {
      return std::string_view(names).substr(a.off, a.len) <
             std::string_view(names).substr(b.off, b.len);
    });
  }
  return 0;
}

unsigned char typeOf(mode_t m) {
  if (S_ISDIR(m)) return DT_DIR;
  if (S_ISREG(m)) return DT_REG;
  if (S_ISLNK(m)) return DT_LNK;
  if (S_ISFIFO(m)) return DT_FIFO;
  if (S_ISSOCK(m)) return DT_SOCK;
  if (S_ISCHR(m)) return DT_CHR;
  if (S_ISBLK(m)) return DT_BLK;
  return DT_UNKNOWN;
}

}  // namespace

base::Result<void> Walk(int root, const WalkOpts& opts, const WalkFn& fn) {
  std::vector<char> buf(64 * 1024);
  std::vector<WalkLevel> levels;
  std::string rel = opts.prefix;
  std::string name;
  {
    WalkLevel top;
    // Opening "." gives the walk a readable descriptor of its own, even for an O_PATH root, and
    // leaves the caller's open.
    top.fd.reset(::openat(root, ".", kWalkDirFlags));
    if (!top.fd) return base::Error::os("open", rel.empty() ? "." : rel, errno);
    struct stat st {};
    if (::fstat(top.fd.get(), &st) != 0) return base::Error::os("stat", rel, errno);
    top.dev = st.st_dev;
    top.ino = st.st_ino;
    if (int err = readNames(top.fd.get(), top, buf, opts.sorted); err != 0) {
      return base::Error::os("readdirent", rel.empty() ? "." : rel, err);
    }
    levels.push_back(std::move(top));
  }
  while (!levels.empty()) {
    const std::size_t depth = levels.size();  // of the entries of the last level
    WalkLevel& lv = levels.back();
    if (lv.next == lv.ents.size()) {
      if (depth == 1) break;
      // Moved out before the pop, since its descriptor is the way back up and its name is still to
      // be reported.
      WalkLevel gone = std::move(levels.back());
      levels.pop_back();
      WalkLevel& up = levels.back();
      rel.resize(gone.rel_len);
      if (!up.fd) {
        base::unique_fd fd(::openat(gone.fd.get(), "..", kWalkDirFlags));
        if (!fd) return base::Error::os("open", rel.empty() ? "." : rel, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", rel, errno);
        if (st.st_dev != up.dev || st.st_ino != up.ino) {
          return base::Error(fmt::format("{} was moved while it was walked",
                                         base::quote(rel.empty() ? "." : rel)));
        }
        up.fd = std::move(fd);
      }
      gone.fd.reset();
      const std::size_t up_len = rel.size();
      if (!rel.empty()) rel += '/';
      rel += gone.name;
      // A folder's own depth is one less than that of its entries, and dir is its parent, so the
      // callback can act on it by name.
      auto step = QM_TRY(fn({WalkEvent::Leave, up.fd.get(), gone.name, rel, DT_DIR, depth - 1}));
      rel.resize(up_len);
      if (step == WalkStep::Stop) return base::ok();
      continue;
    }
    const WalkName e = lv.ents[lv.next++];
    name.assign(lv.names, e.off, e.len);
    // rel holds the path of this level's folder; the entry's path follows it.
    const std::size_t base_len = rel.size();
    if (!rel.empty()) rel += '/';
    rel += name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(lv.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rel.resize(base_len);
        continue;  // gone meanwhile
      }
      type = typeOf(st.st_mode);
    }
    const int dir_fd = lv.fd.get();
    auto step = QM_TRY(fn({WalkEvent::Entry, dir_fd, name, rel, type, depth}));
    if (step == WalkStep::Stop) return base::ok();
    if (step != WalkStep::Enter || type != DT_DIR) {
      rel.resize(base_len);
      continue;
    }
    // The folder's entries would lie at depth + 1: with max_depth 2, a folder at depth 2 is
    // reported and not opened.
    if (depth >= opts.max_depth) {
      auto s = QM_TRY(fn({WalkEvent::TooDeep, dir_fd, name, rel, type, depth}));
      rel.resize(base_len);
      if (s == WalkStep::Stop) return base::ok();
      continue;
    }
    WalkLevel sub;
    sub.fd.reset(::openat(dir_fd, name.c_str(), kWalkDirFlags));
    int err = sub.fd ? 0 : errno;
    // Stays "open" when fstat fails too; only a failure in readNames is reported as "readdirent".
    const char* op = "open";
    struct stat st {};
    if (err == 0 && ::fstat(sub.fd.get(), &st) != 0) err = errno;
    if (err == 0) {
      sub.dev = st.st_dev;
      sub.ino = st.st_ino;
      err = readNames(sub.fd.get(), sub, buf, opts.sorted);
      op = "readdirent";
    }
    if (err != 0) {
      auto s = QM_TRY(fn({WalkEvent::Failed, dir_fd, name, rel, type, depth, err, op}));
      rel.resize(base_len);
      if (s == WalkStep::Stop) return base::ok();
      continue;
    }
    sub.name = name;
    sub.rel_len = base_len;
    // The push can move the levels in memory, so lv must not be used after it. When it makes 18
    // levels, index 18 - 16 - 1 = 1 is closed, while the root at index 0 and the levels 2 to 17
    // stay open.
    levels.push_back(std::move(sub));
    // Only the deepest levels keep their descriptors (and the root, which is never reopened).
    if (levels.size() > kOpenLevels + 1) levels[levels.size() - kOpenLevels - 1].fd.reset();
  }
  return base::ok();
}

}  // namespace quillmar::sys
