// Do: the operations of one file-manager request, run in the child as the account.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;
using namespace internal;

namespace {

// Used for a tail request whose Bytes is missing or out of range, not only for one that gives no
// size.
constexpr std::int64_t kTailDefault = 65536;
constexpr std::int64_t kTailMax = 262144;

// Everything one handler needs, passed as a single argument. All members are references to locals
// and parameters of Do, so a Ctx must not outlive that call. path is already resolved, while
// req.To is raw text that a handler has to pass through Resolve before use.
struct Ctx {
  const std::string& home_arg;
  const Home& home;
  const std::string& path;
  const Request& req;
  Response& resp;
};

// lstat that tells a missing path apart: nullopt when nothing is there.
Result<std::optional<struct stat>> lstatOpt(const Loc& loc) {
  // The link itself is examined, not its target, so a dangling link counts as present. Only ENOENT
  // becomes the empty result; other failures stay errors, so callers never take an unreadable path
  // for a free name.
  struct stat st;
  if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {st};
  if (errno == ENOENT) return std::optional<struct stat>{};
  return Error::os("lstat", loc.path, errno);
}

// Sets the permission bits of name in dir, never following a link; 0 or the errno.
int chmodAt(int dir, const std::string& name, mode_t mode) {
  // O_PATH needs no read permission on the file, so the mode of a file with bits 0000 can still be
  // changed. Such an open yields a descriptor of a link itself rather than failing, hence the
  // S_ISLNK test below.
  int fd = openAt(dir, name, O_PATH);
  if (fd < 0) return errno;
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return sys::ChmodFd(fd, mode);
}

// A missing file passes, because the callers go on to create it. A symbolic link is refused as
// well, since lstatOpt reports the link and not its target.
Result<void> refuseNonRegular(const Loc& loc) {
  auto st = QM_TRY(lstatOpt(loc));
  if (st && !S_ISREG(st->st_mode)) return Error("not a regular file");
  return base::ok();
}

// Counts the direct entries only, not the whole subtree. A folder that can't be opened or read
// counts as 0, so one closed subfolder doesn't fail the listing of its parent.
std::uint64_t countEntries(int dir, const std::string& name) {
  int fd = openAt(dir, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  unique_fd f(fd);
  auto names = readNames(fd, name);
  return names ? names->size() : 0;
}

Result<void> opList(Ctx& c) {
  return listFolder(c.home, c.path, c.resp);
}

Result<void> opTail(Ctx& c) {
  // The path's own links are resolved here, so a link to a file inside the home can be tailed,
  // whereas opWrite refuses a link.
  auto loc = c.home.locate(c.path, "open", true);
  if (!loc) {
    // A file that doesn't exist yet gives an empty answer and no error; the same holds below when
    // it disappears before the open.
    if (loc.error().errnum() == ENOENT) return base::ok();
    return std::move(loc).error();
  }
  struct stat st;
  // Looks at the type before opening, so a pipe or device is turned away unopened. The name may be
  // swapped after this, which is why the opened descriptor is checked again with fstat.
  if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Error("not a regular file");
  }
  int fd = openAt(loc->dir.get(), loc->name, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return base::ok();
    return Error::os("open", c.path, errno);
  }
  unique_fd f(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  // An out-of-range size is replaced by the default, not clamped: 262144 is honoured, but 262145
  // and 0 both give 65536.
  std::int64_t count = c.req.Bytes >= 1 && c.req.Bytes <= kTailMax ? c.req.Bytes : kTailDefault;
  // A file of 100000 bytes with the default count starts at 34464; one of 10 bytes would start
  // below zero and is read from 0 instead.
  std::int64_t start = std::max<std::int64_t>(st.st_size - count, 0);
  std::string out(static_cast<std::size_t>(st.st_size - start), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", c.path, errno);
    }
    // End of file before the expected size means the file shrank after fstat; the resize below
    // then drops the unread zero bytes. Growth is ignored, because out was sized once.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  c.resp.Content = std::move(out);
  return base::ok();
}

Result<void> opWrite(Ctx& c, bool b64) {
  // Declared outside the branch because data becomes a view into it and is still read by
  // writeNoFollow at the end.
  std::string decoded;
  std::string_view data = c.req.Content;
  if (b64) {
    auto d = decodeBase64(c.req.Content);
    if (!d) return Error("invalid upload encoding");
    // The limit applies to the decoded bytes, not to the Base64 text, which is about a third
    // longer.
    if (static_cast<std::int64_t>(d->size()) > kTransferLimit) {
      return Error("upload too large (max 10 MB); use SFTP");
    }
    decoded = *std::move(d);
    data = decoded;
  } else if (static_cast<std::int64_t>(data.size()) > kEditorLimit) {
    return Error("content too large");
  }
  Loc loc = QM_TRY(c.home.locate(c.path, "open"));
  QM_CHECK(refuseNonRegular(loc));
  return writeNoFollow(loc, data);
}

// The octal number at the start of text (after white space); nullopt when there is none or it
// exceeds 0777.
std::optional<unsigned> parseMode(std::string_view text) {
  // Reading stops at the first character that isn't an octal digit, so "755x" gives 0755 and "8"
  // gives nothing.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  unsigned v = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
    any = true;
    v = v * 8 + static_cast<unsigned>(text[i] - '0');
    // Tested after each digit, which also keeps v from overflowing on long input. "0755" runs 0,
    // 7, 61, 493 and passes; "1777" runs 1, 15, 127, 1023 and is refused, so setuid, setgid and
    // sticky bits can't be requested.
    if (v > 0777) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

Result<void> opChmod(Ctx& c) {
  auto mode = parseMode(c.req.Mode);
  if (!mode) return Error(fmt::format("invalid mode {}", base::quote(c.req.Mode)));
  Loc loc = QM_TRY(c.home.locate(c.path, "chmod", true));
  if (int e = chmodAt(loc.dir.get(), loc.name, *mode); e != 0) {
    return Error::os("chmod", c.path, e);
  }
  return base::ok();
}

Result<void> opDelete(Ctx& c) {
  // Must come before locate, which accepts the home itself and returns it under the name ".".
  if (c.path == c.home.real()) return Error("cannot delete the home directory");
  auto loc = c.home.locate(c.path, "unlinkat");
  if (!loc) {
    // Deleting something already gone succeeds, so a repeated request does no harm.
    if (loc.error().errnum() == ENOENT) return base::ok();
    return std::move(loc).error();
  }
  return removeAllAt(loc->dir.get(), loc->name, c.path);
}

Result<void> opRename(Ctx& c) {
  std::string to = QM_TRY(Resolve(c.home_arg, c.req.To));
  if (c.path == c.home.real()) return Error("cannot rename the home directory");
  // Has to precede the existence check, which would otherwise find the item itself and report that
  // it already exists.
  if (to == c.path) return base::ok();
  if (within(to, c.path)) return Error("cannot move a folder into itself");
  Loc dst = QM_TRY(c.home.locate(to, "rename"));
  auto st = QM_TRY(lstatOpt(dst));
  // renameat would silently replace an existing file, so an occupied name is refused first.
  if (st) return Error(fmt::format("{} already exists", baseOf(to)));
  Loc src = QM_TRY(c.home.locate(c.path, "rename"));
  if (::renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
    return Error::os("rename", c.path + " " + to, errno);
  }
  return base::ok();
}

Result<void> opCopy(Ctx& c) {
  std::string to = QM_TRY(Resolve(c.home_arg, c.req.To));
  if (c.path == c.home.real()) return Error("cannot copy the home directory");
  if (to == c.path) return Error("source and destination are the same");
  if (within(to, c.path)) return Error("cannot copy a folder into itself");
  // ENOENT is let through because the destination's parent folders may not exist yet; for a folder
  // they are made further down. Other failures end the copy here.
  if (auto dst = c.home.locate(to, "lstat")) {
    if (QM_TRY(lstatOpt(*dst))) {
      return Error(fmt::format("{} already exists in the destination", baseOf(to)));
    }
  } else if (dst.error().errnum() != ENOENT) {
    return std::move(dst).error();
  }
  Loc src = QM_TRY(c.home.locate(c.path, "lstat"));
  struct stat st = QM_TRY(lstatAt(src.dir.get(), src.name, c.path));
  if (S_ISDIR(st.st_mode)) {
    // The destination's folder must not be the source or lie in it, however its path is spelled
    // (a link of the account's to the source on the way): such a copy would copy itself until the
    // disk is full. Checked on what exists before anything is made, and again on the folder the
    // copy goes into.
    unique_fd near = QM_TRY(c.home.nearestFolder(dirOf(to)));
    if (QM_TRY(folderWithin(c.home, near.get(), st, dirOf(to)))) {
      return Error("cannot copy a folder into itself");
    }
    // A folder is copied with its missing parents (made with the folder's bits).
    QM_CHECK(c.home.mkdirAll(dirOf(to), st.st_mode & 0777));
  }
  // Located again, since the first attempt may have failed for want of the parents that mkdirAll
  // has now made. For a plain file nothing was made, so a missing parent ends the copy here.
  Loc dst = QM_TRY(c.home.locate(to, "open"));
  if (S_ISDIR(st.st_mode) && QM_TRY(folderWithin(c.home, dst.dir.get(), st, dirOf(to)))) {
    return Error("cannot copy a folder into itself");
  }
  return copyTreeAt(src.dir.get(), src.name, c.path, dst.dir.get(), dst.name, to);
}

// Stores one piece of an upload at Offset. The file's current length is the only record of
// progress, so pieces must arrive in order, though an earlier one may be sent again.
Result<void> opChunk(Ctx& c) {
  auto data = decodeBase64(c.req.Content);
  if (!data) return Error("invalid upload encoding");
  if (static_cast<std::int64_t>(data->size()) > kTransferLimit) return Error("chunk too large");
  if (c.req.Offset < 0) return Error("invalid offset");
  // Turns away a non-regular target before any folder is made. A failed locate is ignored, because
  // the parents may be missing until mkdirAll runs.
  if (auto loc = c.home.locate(c.path, "open")) QM_CHECK(refuseNonRegular(*loc));
  QM_CHECK(c.home.mkdirAll(dirOf(c.path), 0755));
  Loc loc = QM_TRY(c.home.locate(c.path, "open"));
  // The partial upload is created readable by its owner only; opCommit sets 0644 once it is
  // complete.
  int fd = openAt(loc.dir.get(), loc.name, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return Error::os("open", c.path, errno);
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os("stat", c.path, errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // Writing past the end would leave a hole of zeros. With 300 bytes stored, a chunk at 400 is
  // refused, while one at 300 or 200 is accepted.
  if (st.st_size < c.req.Offset) {
    return Error(fmt::format("upload out of order: have {} bytes, chunk starts at {}",
                             static_cast<std::int64_t>(st.st_size), c.req.Offset));
  }
  // Cuts off whatever lies beyond the chunk's start, so a resent chunk replaces its earlier copy.
  // With 300 bytes stored and 50 sent at 200, the file ends at 250.
  if (::ftruncate(fd, c.req.Offset) != 0) return Error::os("truncate", c.path, errno);
  std::size_t done = 0;
  while (done < data->size()) {
    ssize_t n = ::pwrite(fd, data->data() + done, data->size() - done,
                         c.req.Offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EDQUOT || errno == ENOSPC) return Error("disk quota exceeded");
      return Error::os("write", c.path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because some file systems report a full disk or quota only at close. release
  // gives up ownership first, so the destructor doesn't close the number a second time.
  if (::close(f.release()) != 0) {
    if (errno == EDQUOT || errno == ENOSPC) return Error("disk quota exceeded");
    return Error::os("close", c.path, errno);
  }
  c.resp.Size = c.req.Offset + static_cast<std::int64_t>(data->size());
  return base::ok();
}

Result<void> opCommit(Ctx& c) {
  std::string to = QM_TRY(Resolve(c.home_arg, c.req.To));
  auto src = c.home.locate(c.path, "rename");
  // The reason for a failed locate is dropped: to the caller the upload simply isn't there.
  if (!src) return Error("upload not found");
  struct stat st;
  if (::fstatat(src->dir.get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Error("upload not found");
  }
  // Bytes of 0 or less means the caller gave no expected size, and the length goes unchecked.
  if (c.req.Bytes > 0 && st.st_size != c.req.Bytes) {
    return Error(fmt::format("upload incomplete: {} of {} bytes",
                             static_cast<std::int64_t>(st.st_size), c.req.Bytes));
  }
  Loc dst = QM_TRY(c.home.locate(to, "rename"));
  if (auto existing = QM_TRY(lstatOpt(dst))) {
    // A folder is refused whatever NoClobber says; other existing items are replaced by the rename
    // unless NoClobber is set.
    if (S_ISDIR(existing->st_mode)) return Error("a folder with this name exists");
    if (c.req.NoClobber) return Error("file exists");
  }
  (void)chmodAt(src->dir.get(), src->name, 0644);
  c.resp.Size = st.st_size;
  if (::renameat(src->dir.get(), src->name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
    return Error::os("rename", c.path + " " + to, errno);
  }
  return base::ok();
}

}  // namespace

namespace internal {

Result<void> listFolder(const Home& home, const std::string& path, Response& resp,
                        std::int64_t max_entries, std::int64_t max_bytes) {
  Loc loc = QM_TRY(home.locate(path, "open"));
  unique_fd dir = QM_TRY(openDirAt(loc.dir.get(), loc.name, path));
  // Asking for one name more than allowed tells a full folder from an oversized one without
  // reading the rest: with a limit of 1000, getting 1001 names means refusal.
  auto names = QM_TRY(readNames(dir.get(), path, static_cast<std::size_t>(max_entries) + 1));
  if (static_cast<std::int64_t>(names.size()) > max_entries) {
    return Error(
        fmt::format("folder has too many entries to list (max {}); use SFTP", max_entries));
  }
  std::vector<Entry> entries;
  std::int64_t bytes = 0;
  for (const auto& n : names) {
    struct stat st;
    // An entry removed since the names were read is left out instead of failing the listing.
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.Name = n;
    if (S_ISDIR(st.st_mode)) {
      e.Type = "dir";
      e.Inodes = countEntries(dir.get(), n);
    } else {
      // Anything that is neither a folder nor a link is shown as a file, pipes and devices
      // included.
      e.Type = S_ISLNK(st.st_mode) ? "link" : "file";
      e.Inodes = 1;
    }
    e.Size = st.st_size;
    e.Mode = fmt::format("{:04o}", st.st_mode & 0777);
    e.Modified = base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Measures the encoded form, since escaping can make a name longer than its raw bytes; the
    // extra 1 allows for the comma between entries.
    bytes += static_cast<std::int64_t>(json::encode(e).size()) + 1;
    if (bytes > max_bytes) {
      return Error(fmt::format("folder listing too large (max {} bytes); use SFTP", max_bytes));
    }
    entries.push_back(std::move(e));
  }
  // Folders come first, then names without regard to ASCII case.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = a.Type == "dir", bd = b.Type == "dir";
    if (ad != bd) return ad;
    return base::to_lower_ascii(a.Name) < base::to_lower_ascii(b.Name);
  });
  resp.Entries = std::move(entries);
  return base::ok();
}

Result<std::string> decodeBase64(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return Error("illegal base64 data");
  return std::move(*bytes);
}

std::string encodeBase64(std::string_view data) {
  return base::base64_encode(data);
}

}  // namespace internal

// Resolves the path and opens the home before looking at the op, so a bad Path is reported first
// even for an op that doesn't use it, such as empty_trash. The response is returned along with the
// error, so fields set before a failure still reach the caller.
base::Partial<Response> Do(const std::string& home_arg, const Request& req) {
  Response resp;
  auto path = Resolve(home_arg, req.Path);
  if (!path) return {resp, std::move(path).error()};
  auto home = Home::open(home_arg);
  if (!home) return {resp, std::move(home).error()};
  Ctx c{home_arg, *home, *path, req, resp};
  const std::string& op = req.Op;
  Result<void> r = base::ok();
  if (op == "list") {
    r = opList(c);
  } else if (op == "read" || op == "read_b64") {
    bool b64 = op == "read_b64";
    auto loc = home->locate(*path, "open");
    if (!loc) {
      r = std::move(loc).error();
    } else if (auto data =
                   readNoFollow(*loc, b64 ? kTransferLimit : kEditorLimit,
                                b64 ? "file too large to download here (max 10 MB); use SFTP"
                                    : "file too large for the editor (max 5 MB); use SFTP")) {
      resp.Content = b64 ? encodeBase64(*data) : *std::move(data);
    } else {
      r = std::move(data).error();
    }
  } else if (op == "tail") {
    r = opTail(c);
  } else if (op == "write") {
    r = opWrite(c, false);
  } else if (op == "write_b64") {
    r = opWrite(c, true);
  } else if (op == "mkdir") {
    // Only the outcome matters here; the returned descriptor closes at the end of the branch.
    auto fd = home->mkdirAll(*path, 0755);
    if (!fd) r = std::move(fd).error();
  } else if (op == "chmod") {
    r = opChmod(c);
  } else if (op == "delete") {
    r = opDelete(c);
  } else if (op == "rename") {
    r = opRename(c);
  } else if (op == "copy") {
    r = opCopy(c);
  } else if (op == "chunk") {
    r = opChunk(c);
  } else if (op == "commit_upload") {
    r = opCommit(c);
  } else if (op == "extract") {
    if (auto to = Resolve(home_arg, req.To)) {
      r = extract(*home, *path, *to);
    } else {
      r = std::move(to).error();
    }
  } else if (op == "compress") {
    // Here Path names the archive to be made, and the items to pack come from Paths; for extract,
    // Path is the archive to read.
    r = compress(*home, home_arg, req.Paths, *path);
  } else if (op == "trash") {
    r = moveToTrash(*home, *path);
  } else if (op == "restore") {
    // The restored path is written straight into Content, so it can be present even when the
    // operation returns an error.
    r = restoreFromTrash(*home, home_arg, *path, resp.Content);
  } else if (op == "empty_trash") {
    r = emptyTrash(*home);
  } else {
    r = Error(fmt::format("unknown op {}", base::quote(op)));
  }
  return {std::move(resp), std::move(r)};
}

}  // namespace quillmar::files
