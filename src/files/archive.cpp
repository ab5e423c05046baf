// Archives: unpacking zip and tar members into a folder of the home, and packing into a zip.
//
// libarchive reads and writes the formats; where each member lands is decided here, and every
// file is created through descriptors that never follow a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;

namespace internal {

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ReadArchive = std::unique_ptr<archive, ReadDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteDeleter>;

Error archive_error(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s != nullptr ? s : "archive error");
}

// Where one member goes: the destination joined with the member name, refused when the name is
// empty, absolute or climbs out.
Result<std::string> archive_target(const std::string& dest, std::string_view stored) {
  std::string_view name = stored;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.substr(0, 2) == "./") name.remove_prefix(2);
  auto unsafe = [&] { return Error(fmt::format("unsafe archive path {}", base::quote(stored))); };
  if (name.empty() || name == ".") return unsafe();
  if (name[0] == '/') return unsafe();
  std::string c = clean(name);
  if (c == ".." || c.substr(0, 3) == "../") return unsafe();
  std::string joined = join(dest, name);
  std::string cdest = clean(dest);
  if (!under(joined, cdest)) {
    return Error(fmt::format("archive entry {} escapes destination", base::quote(stored)));
  }
  return joined;
}

Error escapes_dest(const std::string& path) {
  return Error(fmt::format("path {} escapes the destination through a symlink", base::quote(path)));
}

struct Extraction {
  const Home& home;
  std::string dest;       // cleaned
  std::string dest_phys;  // its resolved form
  std::int64_t budget;
  std::int64_t max_files;
  std::int64_t files = 0;
};

// Makes the folder (and missing parents, 0755) after checking that no symbolic link already on
// its way leads out of the destination, then checks the made folder the same way.
Result<unique_fd> make_dir(Extraction& x, const std::string& dir) {
  std::string cur = dir;
  char buf[PATH_MAX];
  for (;;) {
    if (::realpath(cur.c_str(), buf) != nullptr) break;
    if (errno != ENOENT || cur == x.dest || !under(cur, x.dest)) {
      return Error::os("lstat", cur, errno);
    }
    cur = dir_of(cur);
  }
  if (!under(buf, x.dest_phys)) return escapes_dest(dir);
  unique_fd fd = QM_TRY(x.home.mkdir_all(dir, 0755));
  std::string phys = QM_TRY(eval_symlinks(dir));
  if (!under(phys, x.dest_phys)) return escapes_dest(dir);
  return fd;
}

// Writes the member's data to target within the remaining budget; returns the bytes written.
Result<std::int64_t> write_archive_file(Extraction& x, const std::string& target, archive* a) {
  unique_fd dir = QM_TRY(make_dir(x, dir_of(target)));
  int fd = open_at(dir.get(), base_of(target), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Error::os("open", target, errno);
  unique_fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  std::vector<char> buf(1 << 16);
  std::int64_t written = 0;
  const std::int64_t limit = x.budget + 1;
  while (written < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), limit - written));
    la_ssize_t n = archive_read_data(a, buf.data(), want);
    if (n < 0) return archive_error(a);
    if (n == 0) break;
    QM_CHECK(base::write_all(fd, {buf.data(), static_cast<std::size_t>(n)}, target));
    written += n;
  }
  if (::close(out.release()) != 0) return Error::os("close", target, errno);
  if (written > x.budget) {
    return Error(fmt::format("archive is too large to extract (max {} bytes)", kMaxExtractBytes));
  }
  return written;
}

Result<void> add_file(Extraction& x, const std::string& target, archive* a) {
  if (++x.files > x.max_files) {
    return Error(fmt::format("archive has too many files (max {})", kMaxExtractFiles));
  }
  std::int64_t n = QM_TRY(write_archive_file(x, target, a));
  x.budget -= n;
  return base::ok();
}

Result<void> unpack(Extraction& x, int fd, bool zip, bool gzip) {
  ReadArchive a(archive_read_new());
  if (!a) return Error("out of memory");
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (gzip) archive_read_support_filter_gzip(a.get());
  }
  if (gzip) {
    unsigned char magic[2] = {0, 0};
    if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Error("gzip: invalid header");
    }
  }
  if (archive_read_open_fd(a.get(), fd, 1 << 16) != ARCHIVE_OK) {
    Error err = archive_error(a.get());
    if (zip) return err;
    return Error("tar: " + err.message(), err);
  }
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      Error err = archive_error(a.get());
      if (zip) return err;
      return Error("tar: " + err.message(), err);
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    mode_t type = archive_entry_filetype(e);
    bool is_dir;
    if (zip) {
      if (type == AE_IFLNK) continue;
      is_dir = type == AE_IFDIR || (!name.empty() && name.back() == '/');
    } else {
      if (archive_entry_hardlink(e) != nullptr) continue;
      if (type == AE_IFDIR) {
        is_dir = true;
      } else if (type == AE_IFREG) {
        is_dir = !name.empty() && name.back() == '/';
      } else {
        continue;
      }
    }
    std::string target = QM_TRY(archive_target(x.dest, name));
    if (is_dir) {
      QM_CHECK(make_dir(x, target));
    } else {
      QM_CHECK(add_file(x, target, a.get()));
    }
  }
  return base::ok();
}

std::string lower(std::string_view s) {
  return base::to_lower_ascii(s);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Packer {
  archive* a;
  dev_t dev;
  ino_t ino;
};

Result<void> write_header(Packer& p, const std::string& name, mode_t type, std::int64_t size) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), 0);
  archive_entry_set_size(e.get(), size);
  if (archive_write_header(p.a, e.get()) < ARCHIVE_WARN) return archive_error(p.a);
  return base::ok();
}

Result<void> pack(Packer& p, int dir, const std::string& name, const std::string& path,
                  const std::string& member) {
  struct stat st = QM_TRY(lstat_at(dir, name, path));
  if (S_ISDIR(st.st_mode)) {
    unique_fd sub = QM_TRY(open_dir_at(dir, name, path));
    QM_CHECK(write_header(p, member + "/", AE_IFDIR, 0));
    auto names = QM_TRY(read_names(sub.get(), path));
    for (const auto& n : names) QM_CHECK(pack(p, sub.get(), n, path + "/" + n, member + "/" + n));
    return base::ok();
  }
  if (!S_ISREG(st.st_mode)) return base::ok();
  if (st.st_dev == p.dev && st.st_ino == p.ino) return base::ok();
  int fd = open_at(dir, name, O_RDONLY);
  if (fd < 0) return Error::os("open", path, errno);
  unique_fd in(fd);
  if (::fstat(fd, &st) != 0) return Error::os("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::ok();
  QM_CHECK(write_header(p, member, AE_IFREG, st.st_size));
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
    if (archive_write_data(p.a, buf.data(), static_cast<std::size_t>(n)) < 0) {
      return archive_error(p.a);
    }
    left -= n;
  }
  return base::ok();
}

}  // namespace

Result<void> extract(const Home& home, const std::string& archive_path, const std::string& dest,
                     std::int64_t budget, std::int64_t max_files) {
  QM_CHECK(home.mkdir_all(dest, 0755));
  std::string kind = lower(archive_path);
  bool zip = ends_with(kind, ".zip");
  bool gzip = !zip && (ends_with(kind, ".tar.gz") || ends_with(kind, ".tgz"));
  if (!zip && !gzip && !ends_with(kind, ".tar")) return Error("unsupported archive type");

  Loc loc = QM_TRY(home.locate(archive_path, "open"));
  // Never open a named pipe, socket or device.
  struct stat st;
  if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Error("not a regular file");
  }
  int fd = open_at(loc.dir.get(), loc.name, O_RDONLY);
  if (fd < 0) return Error::os("open", archive_path, errno);
  unique_fd in(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  Extraction x{home, clean(dest), QM_TRY(eval_symlinks(dest)), budget, max_files};
  return unpack(x, fd, zip, gzip);
}

Result<void> compress(const Home& home, const std::string& home_arg,
                      const std::vector<std::string>& paths, const std::string& archive_path) {
  if (!ends_with(lower(archive_path), ".zip")) return Error("only .zip archives can be created");
  if (paths.empty()) return Error("nothing to compress");
  Loc loc = QM_TRY(home.locate(archive_path, "open"));
  int fd = open_at(loc.dir.get(), loc.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return Error::os("open", archive_path, errno);
  unique_fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os("stat", archive_path, errno);

  WriteArchive a(archive_write_new());
  if (!a) return Error("out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return archive_error(a.get());
  }
  Packer p{a.get(), st.st_dev, st.st_ino};
  auto work = [&]() -> Result<void> {
    for (const auto& rel : paths) {
      std::string path = QM_TRY(Resolve(home_arg, rel));
      Loc item = QM_TRY(home.locate(path, "lstat"));
      QM_CHECK(pack(p, item.dir.get(), item.name, path, base_of(path)));
    }
    return base::ok();
  };
  Result<void> r = work();
  // The archive is finished (its directory written) also when the work ended early.
  if (archive_write_close(a.get()) != ARCHIVE_OK && r) r = archive_error(a.get());
  if (::close(out.release()) != 0 && r) r = Error::os("close", archive_path, errno);
  return r;
}

}  // namespace internal

}  // namespace quillmar::files
