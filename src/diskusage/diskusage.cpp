#include "diskusage/diskusage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/beneath.h"
#include "sys/walk.h"

namespace quillmar::diskusage {
namespace {

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  size_t operator()(const DevIno& k) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^
                                      static_cast<std::uint64_t>(k.dev));
  }
};

// The names in an open directory, in byte order; the directory stays open for *at calls.
struct Dir {
  DIR* d = nullptr;
  std::vector<std::string> names;
  ~Dir() {
    if (d) ::closedir(d);
  }
  int fd() const { return ::dirfd(d); }
};

// Opens name below parent as a directory without following a link and reads its names.
base::Result<void> openDir(int parent, const char* name, const std::string& shown, Dir& out) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error::os("open", shown, errno);
  out.d = ::fdopendir(fd);
  if (out.d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Error::os("open", shown, e);
  }
  errno = 0;
  while (dirent* e = ::readdir(out.d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
  }
  if (errno != 0) return base::Error::os("readdirent", shown, errno);
  std::sort(out.names.begin(), out.names.end());
  return base::ok();
}

class Scanner {
 public:
  Scanner(const base::Context& ctx, dev_t dev, uid_t uid) : ctx_(ctx), dev_(dev), uid_(uid) {}

  // Allocated bytes of one entry; a file with several links counts only the first time.
  std::int64_t size(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      if (!seen_.insert({st.st_dev, st.st_ino}).second) return 0;
    }
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  }

  // One subfolder tree: its bytes and whether it holds folders. A failure to read the subfolder
  // itself is returned along with the bytes counted; failures below it are passed over, and so
  // are folders deeper than the walk goes (counted in tooDeep).
  base::Result<void> tree(int parent, const std::string& name, const struct stat& st,
                          std::int64_t& bytes, bool& has_dirs) {
    bytes = size(st);
    has_dirs = false;
    base::unique_fd fd(::openat(parent, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return base::Error::os("open", name, errno);
    // The subfolder's entries are the scan's second level.
    return sys::Walk(fd.get(), {.max_depth = kMaxDepth - 1},
                     [&](const sys::WalkItem& it) -> base::Result<sys::WalkStep> {
                       if (it.event == sys::WalkEvent::TooDeep) ++too_deep_;
                       if (it.event != sys::WalkEvent::Entry) return sys::WalkStep::Next;
                       if (++walked_ % 4096 == 0) QM_CHECK(ctx_.check());
                       struct stat est {};
                       if (::fstatat(it.dir, it.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
                         return sys::WalkStep::Next;
                       }
                       if (!S_ISDIR(est.st_mode)) {
                         bytes += size(est);
                         return sys::WalkStep::Next;
                       }
                       if (est.st_dev != dev_) return sys::WalkStep::Next;
                       if (it.depth == 1) has_dirs = true;
                       bytes += size(est);
                       return sys::WalkStep::Enter;
                     });
  }

  std::int64_t tooDeep() const { return too_deep_; }

  std::string owner(uid_t uid) {
    if (uid == uid_) return "";
    auto [it, fresh] = owners_.try_emplace(uid);
    if (fresh) {
      passwd pw{};
      passwd* res = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
        it->second = pw.pw_name;
      } else {
        it->second = std::to_string(uid);
      }
    }
    return it->second;
  }

 private:
  const base::Context& ctx_;
  dev_t dev_;
  uid_t uid_;
  std::unordered_set<DevIno, DevInoHash> seen_;
  std::unordered_map<uid_t, std::string> owners_;
  std::uint64_t walked_ = 0;
  std::int64_t too_deep_ = 0;
};

base::Result<std::string> evalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Error::os("lstat", path, errno);
  return std::string(buf);
}

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p == "." ? "" : std::string(p);
}

}  // namespace

base::Result<Usage> Scan(const base::Context& ctx, const std::string& home,
                         const std::string& folder, const std::string& requested, uid_t uid) {
  const auto start = std::chrono::steady_clock::now();
  const std::string rhome = QM_TRY(evalSymlinks(home));
  const std::string rdir = QM_TRY(evalSymlinks(folder));
  if (rdir != rhome && !rdir.starts_with(rhome == "/" ? rhome : rhome + "/")) {
    return base::Error(base::errc::rejected,
                       fmt::format("path {} escapes the account home", base::quote(requested)));
  }
  // From here on the folder is reached from the home's handle, never again by its absolute path:
  // a folder on the way swapped for a symbolic link meanwhile fails the scan instead of leading
  // it out of the home.
  base::unique_fd home_fd(::open(rhome.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd) return base::Error::os("open", rhome, errno);
  const std::string rel = rdir == rhome ? "." : rdir.substr(rhome == "/" ? 1 : rhome.size() + 1);
  int top_fd = sys::OpenBeneath(home_fd.get(), rel, O_PATH | O_NOFOLLOW, 0, sys::Links::Refuse);
  if (top_fd < 0) return base::Error::os("open", rdir, errno);
  base::unique_fd top_owned(top_fd);
  struct stat st {};
  if (::fstat(top_fd, &st) != 0) return base::Error::os("stat", rdir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error(base::errc::invalid, "not a directory");

  Usage res;
  res.path = trimSlashes(requested);
  Scanner sc(ctx, st.st_dev, uid);

  Dir top;
  QM_CHECK(openDir(top_fd, ".", rdir, top));
  struct stat opened = st;
  res.bytes = sc.size(opened);

  for (const auto& name : top.names) {
    QM_CHECK(ctx.check());
    struct stat est {};
    if (::fstatat(top.fd(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(est.st_mode)) {
      std::int64_t b = sc.size(est);
      res.files_bytes += b;
      res.bytes += b;
      continue;
    }
    if (est.st_dev != st.st_dev) continue;
    std::int64_t b = 0;
    bool has_dirs = false;
    if (auto r = sc.tree(top.fd(), name, est, b, has_dirs); !r.ok() && ctx.done()) {
      return *ctx.err();
    }
    res.bytes += b;
    if (name.starts_with('.')) res.hidden_bytes += b;
    if (res.entries.size() < kMaxEntries) {
      res.entries.push_back(
          {.name = name, .bytes = b, .has_dirs = has_dirs, .owner = sc.owner(est.st_uid)});
    } else {
      res.truncated = true;
    }
  }
  res.too_deep = sc.tooDeep();
  // The names were walked in byte order already.
  res.scan_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  return res;
}

}  // namespace quillmar::diskusage
