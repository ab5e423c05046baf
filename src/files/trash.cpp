// The trash: ~/.trash with its index .trash_restore.
//
// The index holds one line per trashed item: the trash name, "=", and the original absolute path.
// A record whose name holds "=", a line feed or a carriage return, or whose path
// holds a line feed or carriage return, cannot be written that way; it is written as "/", then
// name and path with "\\", "\n", "\r" and "=" escaped by a backslash, joined by a bare "=". Names
// never contain "/", so such a line can never be mistaken for a plain one, and plain records keep
// the plain form.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;

namespace internal {

namespace {

constexpr const char* kTrash = ".trash";
constexpr const char* kIndex = ".trash_restore";
constexpr const char* kIndexTmp = ".trash_restore.tmp";
constexpr std::int64_t kIndexLimit = std::int64_t{16} << 20;

bool needsEscape(const TrashRecord& r) {
  return r.name.find_first_of("=\n\r") != std::string::npos || r.name.starts_with('/') ||
         r.original.find_first_of("\n\r") != std::string::npos;
}

void escapeInto(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '=':
        out += "\\=";
        break;
      default:
        out += ch;
    }
  }
}

// Reads an escaped field up to an unescaped "=" (stop) or the end; pos moves past the field.
std::string unescapeField(std::string_view line, std::size_t& pos, bool stop_at_eq) {
  std::string out;
  while (pos < line.size()) {
    char ch = line[pos];
    if (ch == '=' && stop_at_eq) break;
    if (ch == '\\' && pos + 1 < line.size()) {
      char n = line[pos + 1];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
      pos += 2;
      continue;
    }
    out += ch;
    ++pos;
  }
  return out;
}

std::string trashRoot(const Home& home) {
  return home.real() + "/" + kTrash;
}

bool inTrash(const Home& home, const std::string& path) {
  return under(path, trashRoot(home));
}

// The trash folder, opened without following a link.
Result<unique_fd> openTrash(const Home& home) {
  int fd = openAt(home.fd(), kTrash, O_PATH | O_DIRECTORY);
  if (fd < 0) return Error::os("open", trashRoot(home), errno);
  return unique_fd(fd);
}

struct Index {
  std::vector<TrashRecord> records;  // in order, names unique
};

// The index is the account's file and may claim any size (a sparse file costs it nothing): it is
// read up to kIndexLimit bytes, and a longer one is refused before anything is moved.
Result<Index> readIndex(int trash_fd, const std::string& trash_path) {
  Index idx;
  int fd = openAt(trash_fd, kIndex, O_RDONLY);
  if (fd < 0) return idx;
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return idx;
  const Error too_large(
      fmt::format("the trash index {}/{} is larger than {} MiB; empty the trash to start it anew",
                  trash_path, kIndex, kIndexLimit >> 20));
  if (st.st_size > kIndexLimit) return too_large;
  std::string text;
  char buf[65536];
  while (text.size() <= static_cast<std::size_t>(kIndexLimit)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return idx;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > static_cast<std::size_t>(kIndexLimit)) return too_large;
  idx.records = parseTrashIndex(text);
  return idx;
}

Result<void> writeIndex(int trash_fd, const std::string& trash_path, const Index& idx) {
  std::string tmp_path = trash_path + "/" + kIndexTmp;
  int fd = openAt(trash_fd, kIndexTmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Error::os("open", tmp_path, errno);
  unique_fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::os("open", tmp_path, EINVAL);
  QM_CHECK(base::write_all(fd, formatTrashIndex(idx.records), tmp_path));
  if (::fsync(fd) != 0) return Error::os("sync", tmp_path, errno);
  if (::close(f.release()) != 0) return Error::os("close", tmp_path, errno);
  if (::renameat(trash_fd, kIndexTmp, trash_fd, kIndex) != 0) {
    return Error::os("rename", tmp_path + " " + trash_path + "/" + kIndex, errno);
  }
  return base::ok();
}

void drop(Index& idx, const std::string& name) {
  std::erase_if(idx.records, [&](const TrashRecord& r) { return r.name == name; });
}

}  // namespace

std::vector<TrashRecord> parseTrashIndex(std::string_view text) {
  std::vector<TrashRecord> out;
  std::map<std::string, std::size_t> pos;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    TrashRecord r;
    if (!line.empty() && line[0] == '/') {
      std::size_t p = 1;
      r.name = unescapeField(line, p, true);
      if (p >= line.size()) continue;  // no "="
      ++p;
      r.original = unescapeField(line, p, false);
    } else {
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      r.name = line.substr(0, eq);
      r.original = line.substr(eq + 1);
    }
    if (r.name.empty()) continue;
    if (auto it = pos.find(r.name); it != pos.end()) {
      out[it->second].original = std::move(r.original);
      continue;
    }
    pos[r.name] = out.size();
    out.push_back(std::move(r));
  }
  return out;
}

std::string formatTrashIndex(const std::vector<TrashRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (needsEscape(r)) {
      out += '/';
      escapeInto(out, r.name);
      out += '=';
      escapeInto(out, r.original);
    } else {
      out += r.name;
      out += '=';
      out += r.original;
    }
    out += '\n';
  }
  return out;
}

Result<void> emptyTrash(const Home& home) {
  int fd = openAt(home.fd(), kTrash, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT) return base::ok();
    return Error::os("open", trashRoot(home), errno);
  }
  unique_fd trash(fd);
  auto names = QM_TRY(readNames(fd, trashRoot(home)));
  for (const auto& n : names) QM_CHECK(removeAllAt(fd, n, trashRoot(home) + "/" + n));
  return base::ok();
}

Result<void> moveToTrash(const Home& home, const std::string& path) {
  if (path == home.real()) return Error("cannot delete the home directory");
  const std::string root = trashRoot(home);
  if (inTrash(home, path)) {
    if (path == root) return emptyTrash(home);
    if (baseOf(path) == kIndex) return Error("this file keeps track of the trash");
    Loc loc = QM_TRY(home.locate(path, "unlinkat"));
    if (dirOf(path) != root) return removeAllAt(loc.dir.get(), loc.name, path);
    unique_fd trash = QM_TRY(openTrash(home));
    Index idx = QM_TRY(readIndex(trash.get(), root));
    QM_CHECK(removeAllAt(loc.dir.get(), loc.name, path));
    drop(idx, baseOf(path));
    return writeIndex(trash.get(), root, idx);
  }
  Loc item = QM_TRY(home.locate(path, "lstat"));
  QM_CHECK(lstatAt(item.dir.get(), item.name, path));
  if (::mkdirat(home.fd(), kTrash, 0700) != 0 && errno != EEXIST) {
    return Error::os("mkdir", root, errno);
  }
  struct stat st;
  if (::fstatat(home.fd(), kTrash, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("~/.trash is not a folder");
  }
  unique_fd trash = QM_TRY(openTrash(home));
  Index idx = QM_TRY(readIndex(trash.get(), root));

  // The first free name; the search ends at a lookup that fails for another reason than absence.
  const std::string base = item.name;
  std::string name;
  for (long i = 0;; ++i) {
    std::string cand = i == 0 ? base : fmt::format("{}.{}", base, i);
    if (cand == kIndex) continue;
    struct stat cst;
    if (::fstatat(trash.get(), cand.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return Error::os("lstat", root + "/" + cand, errno);
    name = cand;
    break;
  }
  const std::string dest = root + "/" + name;
  if (::renameat(item.dir.get(), item.name.c_str(), trash.get(), name.c_str()) != 0) {
    int e = errno;
    if (e != EXDEV) return Error::os("rename", path + " " + dest, e);
    QM_CHECK(copyTreeAt(item.dir.get(), item.name, path, trash.get(), name, dest));
    QM_CHECK(removeAllAt(item.dir.get(), item.name, path));
  }
  drop(idx, name);
  idx.records.push_back({name, path});
  return writeIndex(trash.get(), root, idx);
}

Result<void> restoreFromTrash(const Home& home, const std::string& home_arg,
                              const std::string& path, std::string& restored) {
  const std::string root = trashRoot(home);
  const std::string name = baseOf(path);
  if (dirOf(path) != root || path == root || name == kIndex) {
    return Error("only items in the trash can be restored");
  }
  unique_fd trash;
  if (auto t = openTrash(home)) trash = *std::move(t);
  struct stat st;
  if (!trash || ::fstatat(trash.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error(fmt::format("{} is not in the trash", name));
  }
  Index idx = QM_TRY(readIndex(trash.get(), root));
  const TrashRecord* rec = nullptr;
  for (const auto& r : idx.records) {
    if (r.name == name) rec = &r;
  }
  const std::string prefix = home.real() + "/";
  if (rec == nullptr || rec->original.compare(0, prefix.size(), prefix) != 0) {
    return Error(fmt::format(
        "the original location of {} is unknown; move it with the File Manager instead", name));
  }
  const std::string rel = rec->original.substr(prefix.size());
  const std::string place = QM_TRY(Resolve(home_arg, rel));
  if (inTrash(home, place)) return Error("invalid original location");
  // The index line may name its place uncleanly ("a/../b"): the answer names the place used.
  if (!under(place, home.real())) return Error("invalid original location");
  const std::string used =
      place == home.real() ? "" : place.substr(home.real().size() + (home.real() == "/" ? 0 : 1));
  Loc dst = QM_TRY([&]() -> Result<Loc> {
    if (auto l = home.locate(place, "lstat")) return l;
    QM_CHECK(home.mkdirAll(dirOf(place), 0755));
    return home.locate(place, "rename");
  }());
  if (::fstatat(dst.dir.get(), dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Error(fmt::format("{} already exists; rename or move it first", used));
  }
  if (::renameat(trash.get(), name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
    return Error::os("rename", path + " " + place, errno);
  }
  restored = used;
  drop(idx, name);
  return writeIndex(trash.get(), root, idx);
}

}  // namespace internal

}  // namespace quillmar::files
