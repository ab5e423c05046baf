// Archives: unpacking zip and tar members into a folder of the home, and packing into a zip.
//
// The archive package reads and writes the formats. Unpacking happens beneath the destination's
// handle; packing walks the home through descriptors that never follow a link.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/strings.h"
#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;

namespace internal {

namespace {

// Where one member goes below the destination: the member name cleaned, refused when it is
// empty, absolute or climbs out.
Result<std::string> memberPath(const std::string& dest, std::string_view stored) {
  // One trailing slash and one leading "./" are dropped before the name is judged, so "./a/b/" is
  // placed as "a/b". The error texts quote the name as it is stored.
  std::string_view name = stored;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.substr(0, 2) == "./") name.remove_prefix(2);
  if (name.empty() || name == "." || !sys::IsLocal(name)) {
    return Error(fmt::format("unsafe archive path {}", base::quote(stored)));
  }
  std::string joined = join(dest, name);
  if (!under(joined, dest)) {
    return Error(fmt::format("archive entry {} escapes destination", base::quote(stored)));
  }
  // The extractor places members relative to the destination's handle, so the destination and its
  // slash are cut off: with dest "/h/out", "/h/out/a" becomes "a". For dest "/" the slash is the
  // whole prefix, and cutting size() + 1 characters would also take the first letter of the name.
  return joined == dest ? std::string(".") : joined.substr(dest == "/" ? 1 : dest.size() + 1);
}

std::string lower(std::string_view s) {
  return base::to_lower_ascii(s);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What the walk carries along: the open zip writer, borrowed from compress, and the device and
// inode of the zip file itself, by which packFile recognises it.
struct Packer {
  quillmar::archive::Writer& w;
  dev_t dev;
  ino_t ino;
};

// Adds one regular file (other kinds than folders are left out).
Result<void> packFile(Packer& p, int dir, const std::string& name, const std::string& path,
                      const struct stat& lst, const std::string& member) {
  if (!S_ISREG(lst.st_mode)) return base::ok();
  // The zip may lie inside a folder that is being packed, and adding it would read back its own
  // growing output. Device and inode also recognise it under another hard link.
  if (lst.st_dev == p.dev && lst.st_ino == p.ino) return base::ok();
  int fd = openAt(dir, name, O_RDONLY);
  if (fd < 0) return Error::os("open", path, errno);
  unique_fd in(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os("stat", path, errno);
  // The entry may have been replaced between the lstat and the open, so the type is tested again
  // on the descriptor that is really read.
  if (!S_ISREG(st.st_mode)) return base::ok();
  // The size is announced before the content, so the loop below never takes more than st_size
  // bytes, even when the file grows meanwhile. A file of 100000 bytes is read as 65536 and then at
  // most 34464.
  QM_CHECK(p.w.Add({member, quillmar::archive::Type::File, 0, st.st_size}));
  std::vector<char> buf(1 << 16);
  std::int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(),
                       static_cast<std::size_t>(
                           std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", path, errno);
    }
    if (n == 0) break;
    QM_CHECK(p.w.Write({buf.data(), static_cast<std::size_t>(n)}));
    left -= n;
  }
  return base::ok();
}

// Adds name in dir as member, a folder with everything below it, walking down without recursion.
Result<void> pack(Packer& p, int dir, const std::string& name, const std::string& path,
                  std::string member) {
  struct stat st = QM_TRY(lstatAt(dir, name, path));
  if (!S_ISDIR(st.st_mode)) return packFile(p, dir, name, path, st, member);
  // The folders are opened for reading because readNames lists them through these descriptors.
  FolderChain chain(dir, dirOf(path), O_RDONLY);
  // The folder is opened before its member is added, so one that cannot be opened leaves no entry.
  // The lambda sees member by reference: the caller must have appended the folder's name already.
  auto enter = [&](const std::string& n, std::string_view shown) -> Result<void> {
    const std::string at = shown.empty() ? chain.path(n) : std::string(shown);
    if (int e = chain.enter(n, at); e != 0) return Error::os("open", at, e == ELOOP ? ENOTDIR : e);
    return p.w.Add({member + "/", quillmar::archive::Type::Dir});
  };
  // One folder of the walk: its sorted names and the index of the next one to handle. There is one
  // frame for each level entered in chain.
  struct Frame {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t member_len;  // of member before the folder's name was added
  };
  QM_CHECK(enter(name, path));
  std::vector<Frame> frames;
  frames.push_back({QM_TRY(readNames(chain.top(), chain.path())), 0, member.size()});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.names.size()) {
      // Back to the parent, and to the parent's member name.
      const std::size_t parent_len = f.member_len;
      frames.pop_back();
      // The outermost folder needs no step back: the walk is over, and its member_len is not used.
      if (frames.empty()) break;
      member.resize(parent_len);
      QM_CHECK(chain.leave());
      continue;
    }
    // The index moves on before the entry is handled, so the walk resumes with the next name after
    // a subfolder. f must not be used after the push_back below, which may move the frames.
    const std::string n = f.names[f.next++];
    struct stat est = QM_TRY(lstatAt(chain.top(), n, chain.path(n)));
    if (!S_ISDIR(est.st_mode)) {
      QM_CHECK(packFile(p, chain.top(), n, chain.path(n), est, member + "/" + n));
      continue;
    }
    // The old length is kept to undo the append later: member "docs" has length 4, becomes
    // "docs/img" inside the subfolder, and is cut back to 4 on the way out.
    const std::size_t len = member.size();
    member += "/" + n;
    QM_CHECK(enter(n, {}));
    frames.push_back({QM_TRY(readNames(chain.top(), chain.path())), 0, len});
  }
  return base::ok();
}

}  // namespace

Result<void> extract(const Home& home, const std::string& archive_path, const std::string& dest,
                     std::int64_t budget, std::int64_t max_files) {
  // The destination is made before the archive is looked at, so it exists even when the type is
  // refused or the archive cannot be opened.
  sys::Beneath made = QM_TRY(home.mkdirAll(dest, 0755));
  // Only the name decides the format, in any letter case: "Backup.TAR.GZ" is read as a
  // gzip-compressed tar.
  std::string kind = lower(archive_path);
  bool zip = endsWith(kind, ".zip");
  bool gzip = !zip && (endsWith(kind, ".tar.gz") || endsWith(kind, ".tgz"));
  if (!zip && !gzip && !endsWith(kind, ".tar")) return Error("unsupported archive type");

  Loc loc = QM_TRY(home.locate(archive_path, "open"));
  // Never open a named pipe, socket or device.
  struct stat st;
  // A failed look is not reported here, since the open below meets the same problem and reports
  // it. A link passes this test and is then refused by openAt.
  if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Error("not a regular file");
  }
  int fd = openAt(loc.dir.get(), loc.name, O_RDONLY);
  if (fd < 0) return Error::os("open", archive_path, errno);
  unique_fd in(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");

  // Links already in the destination are followed while they stay inside it.
  int root_fd = ::fcntl(made.Fd(), F_DUPFD_CLOEXEC, 0);
  if (root_fd < 0) return Error::os("open", made.Path(), errno);
  const std::string cdest = clean(dest);
  // The rule for links is given when a handle is built, so this second handle gets a duplicate
  // descriptor of its own. It uses the same cleaned path that memberPath works with.
  sys::Beneath root(unique_fd(root_fd), cdest, sys::Links::Beneath);

  quillmar::archive::Options opts;
  opts.place = [&](std::string_view name) { return memberPath(cdest, name); };
  opts.links = quillmar::archive::Links::Skip;
  opts.modes = quillmar::archive::Modes::Fixed;
  opts.max_bytes = budget;
  opts.too_large = fmt::format("archive is too large to extract (max {} bytes)", kMaxExtractBytes);
  opts.max_count = max_files;
  opts.count = quillmar::archive::Count::Members;
  opts.too_many = fmt::format("archive has too many files (max {})", kMaxExtractFiles);
  opts.escaped = [](const std::string& dir) {
    return Error(
        fmt::format("path {} escapes the destination through a symlink", base::quote(dir)));
  };
  using quillmar::archive::Format;
  auto reader = QM_TRY(quillmar::archive::Reader::Open(
      fd, zip ? Format::Zip : (gzip ? Format::TarGz : Format::Tar), zip ? "" : "tar: "));
  return reader.Extract(root, opts);
}

Result<void> compress(const Home& home, const std::string& home_arg,
                      const std::vector<std::string>& paths, const std::string& archive_path) {
  if (!endsWith(lower(archive_path), ".zip")) return Error("only .zip archives can be created");
  if (paths.empty()) return Error("nothing to compress");
  Loc loc = QM_TRY(home.locate(archive_path, "open"));
  // O_EXCL makes an existing file an error, so compress never overwrites one.
  int fd = openAt(loc.dir.get(), loc.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return Error::os("open", archive_path, errno);
  unique_fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os("stat", archive_path, errno);

  auto w = QM_TRY(quillmar::archive::Writer::Open(fd, quillmar::archive::Format::Zip));
  Packer p{w, st.st_dev, st.st_ino};
  auto work = [&]() -> Result<void> {
    for (const auto& rel : paths) {
      // Resolve checks where the path leads but returns it with its links in place. locate then
      // opens the parent and leaves the last name unfollowed, so a path that is itself a link is
      // left out by packFile without an error.
      std::string path = QM_TRY(Resolve(home_arg, rel));
      Loc item = QM_TRY(home.locate(path, "lstat"));
      // Each item becomes a top-level member under its last name: "a/b/c.txt" is stored as
      // "c.txt".
      QM_CHECK(pack(p, item.dir.get(), item.name, path, baseOf(path)));
    }
    return base::ok();
  };
  Result<void> r = work();
  // The archive is finished (its directory written) also when the work ended early.
  if (auto closed = w.Close(); !closed && r) r = std::move(closed).error();
  // close can report a write that failed late, so its result counts. release() keeps out from
  // closing the descriptor again, and an earlier error takes precedence.
  if (::close(out.release()) != 0 && r) r = Error::os("close", archive_path, errno);
  return r;
}

}  // namespace internal

}  // namespace quillmar::files
