// Paths inside the home and the descriptor-based walks below it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "files/internal.h"
#include "validate/validate.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;

namespace internal {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string dirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return clean(path.substr(0, slash));
}

// Trailing slashes do not count, so "/a/b/" gives "b"; the size test keeps "/" from being emptied.
std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Strictly below: a folder is not within itself. Both sides are cleaned first, so different
// spellings of one path compare equal.
bool within(std::string_view path, std::string_view folder) {
  // filepath.Rel on two clean absolute paths.
  std::string p = clean(path), f = clean(folder);
  if (p == f) return false;
  return under(p, f);
}

// realpath resolves every link and needs the whole path to exist. Resolve relies on the errno kept
// in the error to tell a missing path from other failures.
Result<std::string> evalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Error::os("lstat", path, errno);
  return std::string(buf);
}

// A home that cannot be resolved, for instance because it does not exist, is still given as a
// cleaned path.
std::string realHome(const std::string& home) {
  auto r = evalSymlinks(home);
  return r ? *r : clean(home);
}

Error escapesHome(std::string_view path) {
  return Error(base::errc::rejected,
               fmt::format("path {} escapes the home directory", base::quote(path)));
}

Result<Home> Home::open(const std::string& home) {
  Home h;
  // The home is resolved once, and real_ and fd_ then belong together: paths are compared with
  // real_ and opened beneath fd_.
  h.real_ = QM_TRY(evalSymlinks(home));
  // O_PATH is enough for a starting point of further opens and for fstat, and it asks for no read
  // permission on the home.
  int fd = ::open(h.real_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::os("open", h.real_, errno);
  h.fd_.reset(fd);
  return h;
}

// phys must come from realpath, so it holds no links. If a component is swapped for a link
// afterwards, the open fails rather than following it. shown is only for messages.
Result<unique_fd> Home::openPhysical(const std::string& phys, std::string_view op,
                                     const std::string& shown) const {
  if (!under(phys, real_)) return escapesHome(shown);
  // With the home at "/h/u", "/h/u/a/b" is opened as "a/b" and the home itself as ".".
  std::string rel = phys == real_ ? "." : phys.substr(real_.size() + 1);
  int fd = sys::OpenBeneath(fd_.get(), rel, O_PATH | O_DIRECTORY, 0, sys::Links::Refuse);
  if (fd < 0) return Error::os(op, shown, errno);
  return unique_fd(fd);
}

// Splits a path into an open parent folder and a last name, so that later calls work on the
// descriptor and do not walk the path again. Links in the parent part are resolved and must end
// inside the home; the last name is left as it is unless follow_last is set. loc.path keeps the
// caller's spelling for messages.
Result<Loc> Home::locate(const std::string& path, std::string_view op, bool follow_last) const {
  std::string target = path;
  if (follow_last) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return Error::os(op, path, errno);
    target = buf;
  }
  Loc loc;
  loc.path = path;
  // The parent of the home lies outside it and would be refused below, so the home is expressed as
  // "." in a copy of its own handle.
  if (target == real_) {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::os(op, path, errno);
    loc.dir.reset(fd);
    loc.name = ".";
    return loc;
  }
  std::string parent = dirOf(target);
  char buf[PATH_MAX];
  // The parent must exist already; locate makes no folders.
  if (::realpath(parent.c_str(), buf) == nullptr) return Error::os(op, path, errno);
  loc.dir = QM_TRY(openPhysical(buf, op, path));
  loc.name = baseOf(target);
  return loc;
}

Result<sys::Beneath> Home::mkdirAll(const std::string& path, mode_t mode) const {
  // Climbs to the nearest ancestor that exists, then makes the rest beneath it. For "/h/a/b/c"
  // with only "/h/a" present, aside collects "c" and "b", and rest becomes "b/c".
  std::string cur = clean(path);
  std::vector<std::string> aside;
  std::string phys;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      phys = buf;
      break;
    }
    int e = errno;
    // Only a missing name lets the climb go on, and never above the home; a permission error or a
    // file in the way ends it.
    if (e != ENOENT || !under(cur, real_) || cur == real_) return Error::os("mkdir", cur, e);
    aside.push_back(baseOf(cur));
    cur = dirOf(cur);
  }
  // The ancestor may have been reached through links, so its physical path is checked against the
  // home before anything is made.
  sys::Beneath existing(QM_TRY(openPhysical(phys, "mkdir", cur)), cur);
  std::string rest;
  // The names were collected from the innermost outwards, hence the reverse order.
  for (auto it = aside.rbegin(); it != aside.rend(); ++it)
    rest = rest.empty() ? *it : rest + "/" + *it;
  return existing.MkdirAll(rest, mode, sys::Perm::Umask);
}

// The same climb as in mkdirAll, but nothing is made. The first thing found must be a folder: an
// existing file at path is an error and does not lead to its parent.
Result<unique_fd> Home::nearestFolder(const std::string& path) const {
  std::string cur = clean(path);
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) return openPhysical(buf, "open", cur);
    int e = errno;
    if (e != ENOENT || !under(cur, real_) || cur == real_) return Error::os("open", cur, e);
    cur = dirOf(cur);
  }
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Tells whether dir is folder or lies below it, by climbing ".." from dir. The descriptors show
// the real parents whatever the path text says; path serves only for messages.
Result<bool> folderWithin(const Home& home, int dir, const struct stat& folder,
                          const std::string& path) {
  struct stat top {};
  if (::fstat(home.fd(), &top) != 0) return Error::os("stat", home.real(), errno);
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::os("open", path, errno);
  unique_fd cur(fd);
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return Error::os("stat", path, errno);
  // A path of PATH_MAX bytes has fewer levels than this; folders reached by descriptors may have
  // more, and a walk that long is refused rather than run on.
  for (int level = 0; level < PATH_MAX; ++level) {
    // Compared before the home is, so the answer is true when folder is dir itself or the home.
    if (sameFile(st, folder)) return true;
    if (sameFile(st, top)) return false;
    fd = ::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::os("open", path, errno);
    unique_fd up(fd);
    struct stat ust {};
    if (::fstat(up.get(), &ust) != 0) return Error::os("stat", path, errno);
    // The parent of the root is the root itself, so without this test the climb would go round
    // there until the level limit.
    if (sameFile(ust, st)) return false;  // the root
    // The move closes the level below, so the climb holds only a few descriptors however deep dir
    // lies.
    cur = std::move(up);
    st = ust;
  }
  return Error(fmt::format("{} lies too deep", base::quote(path)));
}

// No link is followed, neither in the last name nor on the way to it. On failure the result is
// negative and the callers read errno at once.
int openAt(int dir, const std::string& name, int flags, mode_t mode) {
  return sys::OpenBeneath(dir, name, flags | O_NOFOLLOW, mode, sys::Links::Refuse);
}

Result<struct stat> lstatAt(int dir, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("lstat", path, errno);
  }
  return st;
}

Result<unique_fd> openDirAt(int dir, const std::string& name, const std::string& path) {
  int fd = openAt(dir, name, O_RDONLY | O_DIRECTORY);
  // ELOOP means that the name is a link, which is reported as not being a folder.
  if (fd < 0) return Error::os("open", path, errno == ELOOP ? ENOTDIR : errno);
  return unique_fd(fd);
}

Result<std::vector<std::string>> readNames(int dir_fd, const std::string& path, std::size_t max) {
  // closedir will close the descriptor it was given, so dir_fd is duplicated to stay open for the
  // caller. The duplicate shares its read position, hence the rewinddir below: without it a second
  // listing of the same folder would start where the last one ended.
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::os("readdirent", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return Error::os("readdirent", path, e);
  }
  auto close_dir = base::defer([d] { ::closedir(d); });
  ::rewinddir(d);
  std::vector<std::string> names;
  // With a limit, the names kept are the first ones the system hands out, not the first in sorted
  // order.
  while (names.size() < max) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return Error::os("readdirent", path, errno);
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Goes one folder down and returns 0, or an errno with the chain left as it was. A non-empty shown
// replaces the whole displayed path; otherwise name is appended.
int FolderChain::enter(const std::string& name, std::string_view shown) {
  int fd = openAt(top(), name, flags_ | O_DIRECTORY);
  if (fd < 0) return errno;
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // The length before the change lets leave() restore the displayed path by cutting it back.
  const std::size_t len = path_.size();
  if (shown.empty()) {
    path_ += '/';
    path_ += name;
  } else {
    path_ = shown;
  }
  levels_.push_back({name, std::move(f), st.st_dev, st.st_ino, len});
  // Only the innermost kHeldLevels descriptors stay open, so a deep tree does not use them up.
  // Each step down closes at most one, the level that just fell out of that range; its device and
  // inode stay for leave() to check.
  if (levels_.size() > kHeldLevels) levels_[levels_.size() - kHeldLevels - 1].fd.reset();
  return 0;
}

// Goes one folder up; at least one level must have been entered. The level left behind stays alive
// in gone, because its descriptor may be needed to find the parent.
Result<void> FolderChain::leave() {
  Level gone = std::move(levels_.back());
  levels_.pop_back();
  path_.resize(gone.path_len);
  if (levels_.empty() || levels_.back().fd) return base::ok();
  Level& up = levels_.back();
  // The parent's descriptor was closed on the way down, so it is opened again through "..".
  int fd = ::openat(gone.fd.get(), "..", flags_ | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::os("open", path_, errno);
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os("open", path_, errno);
  // If the folder was moved meanwhile, ".." leads somewhere else, and the walk would go on
  // removing or copying in a foreign folder.
  if (st.st_dev != up.dev || st.st_ino != up.ino) {
    return Error(fmt::format("{} was moved while it was worked on", base::quote(path_)));
  }
  up.fd = std::move(f);
  return base::ok();
}

Result<void> removeAllAt(int dir, const std::string& name, const std::string& path) {
  // Unlinking is tried before the type is known: files and links go at once, a link without its
  // target, and only EISDIR or EPERM suggests a folder. A name that is already gone counts as
  // removed.
  if (::unlinkat(dir, name.c_str(), 0) == 0) return base::ok();
  int e = errno;
  if (e == ENOENT) return base::ok();
  if (e != EISDIR && e != EPERM) return Error::os("unlinkat", path, e);
  FolderChain chain(dir, dirOf(path), O_RDONLY);
  if (int oe = chain.enter(name, path); oe != 0) {
    if (oe == ENOENT) return base::ok();
    // EISDIR proves a folder, so the failure to enter it is the reason. EPERM may have concerned a
    // file that must not be removed, so then the first error is kept.
    return Error::os("unlinkat", path, e == EISDIR ? oe : e);
  }
  // One level of the walk: the names read last and how far they are done. Entries are removed in
  // rounds: a round reads the names it can see, then removes them.
  struct Frame {
    std::vector<std::string> names;
    std::size_t next = 0;
    int rounds = 0;
  };
  // A new frame has no names and next at 0, so the loop starts by reading the folder.
  std::vector<Frame> frames(1);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.names.size()) {
      // A folder is read again until it shows no names, since entries may appear during the
      // removal. After 100 rounds the folder's own removal is tried anyway and reports what is
      // wrong.
      if (f.rounds < 100) {
        ++f.rounds;
        f.names = QM_TRY(readNames(chain.top(), chain.path()));
        f.next = 0;
        if (!f.names.empty()) continue;
      }
      // The folder is empty: remove it from its parent.
      const std::string leaf = chain.name();
      const std::string shown = chain.path();
      frames.pop_back();
      QM_CHECK(chain.leave());
      if (::unlinkat(chain.top(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Error::os("unlinkat", shown, errno);
      }
      continue;
    }
    const std::string n = f.names[f.next++];
    if (::unlinkat(chain.top(), n.c_str(), 0) == 0) continue;
    e = errno;
    if (e == ENOENT) continue;
    if (e != EISDIR && e != EPERM) return Error::os("unlinkat", chain.path(n), e);
    if (int oe = chain.enter(n); oe != 0) {
      if (oe == ENOENT) continue;
      return Error::os("unlinkat", chain.path(n), e == EISDIR ? oe : e);
    }
    // The new frame matches the level just entered. f may dangle from here on, so the loop fetches
    // it anew.
    frames.emplace_back();
  }
  return base::ok();
}

// Copies from the current position of in_fd and returns the number of bytes; both descriptors stay
// open. A negative max means no limit. Reaching max is not an error: the copy just ends there.
Result<std::int64_t> copyFd(int in_fd, int out_fd, std::int64_t max, const std::string& in_path,
                            const std::string& out_path) {
  std::vector<char> buf(1 << 16);
  std::int64_t total = 0;
  for (;;) {
    std::size_t want = buf.size();
    if (max >= 0) {
      if (total >= max) break;
      // With max 100000 the first read asks for 65536 bytes, and after a full one the next asks
      // for 34464.
      want = static_cast<std::size_t>(std::min<std::int64_t>(want, max - total));
    }
    ssize_t n = ::read(in_fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", in_path, errno);
    }
    if (n == 0) break;
    QM_CHECK(base::write_all(out_fd, {buf.data(), static_cast<std::size_t>(n)}, out_path));
    total += n;
  }
  return total;
}

namespace {

// Copies one entry that is not a folder: a link as a link, a regular file by its bytes; named
// pipes, sockets and devices are never opened.
Result<void> copyLeaf(int sdir, const std::string& sname, const std::string& spath,
                      const struct stat& st, int ddir, const std::string& dname,
                      const std::string& dpath) {
  // Only the permission bits are taken over; set-user-ID, set-group-ID and sticky bits are
  // dropped.
  const mode_t perm = st.st_mode & 0777;
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, so the buffer has room for at least 256 bytes.
    // readlinkat adds no terminator, hence the explicit length below.
    std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
    ssize_t n = ::readlinkat(sdir, sname.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::os("readlink", spath, errno);
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // The target text is copied unchanged, so a relative link is now resolved from its new place.
    if (::symlinkat(target.c_str(), ddir, dname.c_str()) != 0) {
      return Error::os("symlink", target + " " + dpath, errno);
    }
    return base::ok();
  }
  if (!S_ISREG(st.st_mode)) return base::ok();
  int in = openAt(sdir, sname, O_RDONLY);
  if (in < 0) return Error::os("open", spath, errno);
  unique_fd in_fd(in);
  struct stat fst;
  if (::fstat(in, &fst) != 0) return Error::os("stat", spath, errno);
  if (!S_ISREG(fst.st_mode)) return base::ok();
  // An existing destination file is an error, not overwritten. The process's umask may take bits
  // away from perm.
  int out = openAt(ddir, dname, O_WRONLY | O_CREAT | O_EXCL, perm);
  if (out < 0) return Error::os("open", dpath, errno);
  unique_fd out_fd(out);
  QM_CHECK(copyFd(in, out, -1, spath, dpath));
  if (::close(out_fd.release()) != 0) return Error::os("close", dpath, errno);
  return base::ok();
}

// Enters folder name on both sides of a copy: the source's, and the destination's made first
// with the source's permission bits. A source folder that is the copy's own (avoid) is refused.
Result<void> enterCopy(FolderChain& src, FolderChain& dst, const std::string& name,
                       const std::string& dname, mode_t perm, const struct stat* avoid,
                       std::string_view spath = {}, std::string_view dpath = {}) {
  const std::string sshown = spath.empty() ? src.path(name) : std::string(spath);
  const std::string dshown = dpath.empty() ? dst.path(dname) : std::string(dpath);
  // The source is entered first, so a folder that is refused or cannot be opened leaves no empty
  // copy behind.
  if (int e = src.enter(name, sshown); e != 0) {
    return Error::os("open", sshown, e == ELOOP ? ENOTDIR : e);
  }
  if (avoid != nullptr) {
    struct stat st {};
    // The comparison uses the opened folder, so it concerns exactly what would be listed next.
    if (::fstat(src.top(), &st) != 0) return Error::os("stat", sshown, errno);
    if (sameFile(st, *avoid)) return Error("cannot copy a folder into itself");
  }
  // A folder that is there already is accepted and filled. If something else bears the name,
  // entering it fails below.
  if (::mkdirat(dst.top(), dname.c_str(), perm) != 0 && errno != EEXIST) {
    return Error::os("mkdir", dshown, errno);
  }
  if (int e = dst.enter(dname, dshown); e != 0) {
    return Error::os("mkdir", dshown, e == ELOOP ? ENOTDIR : e);
  }
  return base::ok();
}

}  // namespace

Result<void> copyTreeAt(int sdir, const std::string& sname, const std::string& spath, int ddir,
                        const std::string& dname, const std::string& dpath) {
  struct stat st = QM_TRY(lstatAt(sdir, sname, spath));
  if (!S_ISDIR(st.st_mode)) return copyLeaf(sdir, sname, spath, st, ddir, dname, dpath);
  // The source folders are listed and need read access; the destination's only serve as starting
  // points for other calls, so O_PATH is enough.
  FolderChain src(sdir, dirOf(spath), O_RDONLY);
  FolderChain dst(ddir, dirOf(dpath), O_PATH);
  QM_CHECK(enterCopy(src, dst, sname, dname, st.st_mode & 0777, nullptr, spath, dpath));
  // The new folder: should it turn up inside the source, the copy would copy itself without end.
  struct stat made {};
  // Copying "/h/a" to "/h/a/b" makes "b" first, and the listing of "a" then contains it. enterCopy
  // recognises it by made and ends the copy with an error.
  if (::fstat(dst.top(), &made) != 0) return Error::os("stat", dpath, errno);
  struct Frame {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  frames.push_back({QM_TRY(readNames(src.top(), src.path()))});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.names.size()) {
      frames.pop_back();
      if (frames.empty()) break;
      // Both chains go down and up together, so their tops stay the same folder on the two sides.
      QM_CHECK(src.leave());
      QM_CHECK(dst.leave());
      continue;
    }
    const std::string n = f.names[f.next++];
    struct stat est = QM_TRY(lstatAt(src.top(), n, src.path(n)));
    if (!S_ISDIR(est.st_mode)) {
      QM_CHECK(copyLeaf(src.top(), n, src.path(n), est, dst.top(), n, dst.path(n)));
      continue;
    }
    QM_CHECK(enterCopy(src, dst, n, n, est.st_mode & 0777, &made));
    frames.push_back({QM_TRY(readNames(src.top(), src.path()))});
  }
  return base::ok();
}

Result<std::string> readNoFollow(const Loc& loc, std::int64_t cap, std::string_view too_large) {
  // Look first, so that a named pipe, socket or device is never opened.
  struct stat st;
  if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Error("not a regular file");
  }
  int fd = openAt(loc.dir.get(), loc.name, O_RDONLY);
  if (fd < 0) return Error::os("open", loc.path, errno);
  unique_fd f(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  // A file known to be too large is refused before the buffer is allocated.
  if (st.st_size > cap) return Error(std::string(too_large));
  std::string data;
  // The one extra byte reveals a file that grew after the size test: with cap 10, reading 11 bytes
  // means too large, while 10 are accepted.
  data.resize(static_cast<std::size_t>(cap) + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", loc.path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(cap)) return Error(std::string(too_large));
  data.resize(got);
  return data;
}

Result<void> writeNoFollow(const Loc& loc, std::string_view data) {
  // The mode applies only to a file made here; an existing one keeps its own.
  int fd = openAt(loc.dir.get(), loc.name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Error::os("open", loc.path, errno);
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  QM_CHECK(base::write_all(fd, data, loc.path));
  // A late write error may show up only at close, so it is reported too.
  if (::close(f.release()) != 0) return Error::os("close", loc.path, errno);
  return base::ok();
}

}  // namespace internal

// Checks that a path given relative to the home stays inside it once links are resolved. The
// result is the path with its links still in place; the resolved form serves only for the
// decision.
Result<std::string> Resolve(const std::string& home, std::string_view path) {
  std::string rel = QM_TRY(validate::RelPath(path));
  std::string real = QM_TRY(internal::evalSymlinks(home));
  std::string candidate = internal::join(real, rel);
  // The path need not exist yet: missing names are set aside until an ancestor resolves. For
  // "a/new/x" with "/h/a" a link to "/h/b", the test sees "/h/b/new/x" and the result is
  // "/h/a/new/x"; if the link led to "/tmp", the path would be refused.
  std::string cur = candidate;
  std::vector<std::string> aside;
  std::string resolved;
  for (;;) {
    auto r = internal::evalSymlinks(cur);
    if (r) {
      resolved = *std::move(r);
      break;
    }
    // Only a missing name is climbed over, and the climb ends at the home.
    if (r.error().errnum() != ENOENT || cur == real || !internal::under(cur, real)) {
      return std::move(r).error();
    }
    aside.push_back(internal::baseOf(cur));
    cur = internal::dirOf(cur);
  }
  for (auto it = aside.rbegin(); it != aside.rend(); ++it) resolved = internal::join(resolved, *it);
  if (!internal::under(resolved, real)) return internal::escapesHome(path);
  return candidate;
}

Result<void> RemoveTree(int dir, const std::string& name, const std::string& path) {
  return internal::removeAllAt(dir, name, path);
}

}  // namespace quillmar::files
