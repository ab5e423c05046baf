/*
 * Unpacks zip and tar archives beneath a directory handle and writes new ones, calling libarchive
 * through a table of functions that both Open methods fetch first. Extract drives a whole
 * unpacking: it reads one header at a time, classifies the member and hands it to an Unpacker,
 * which holds the byte budget, the count and the folder modes and times left for the end. Callers
 * with rules of their own use Next, then CopyData or ReadAll. A Writer can also take over the
 * header and data at which a Reader stands. Both classes work on one member at a time, so data
 * belongs to the header read or written last.
 */
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "archive/loader.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quillmar::archive {

using base::Error;
using base::Result;
using internal::Api;

namespace {

// Other stands for devices, pipes and sockets. Under Links::Skip, Extract lets only Dir and File
// through.
enum class Kind { Dir, File, Symlink, Hardlink, Other };

// The hard link test comes first because libarchive reports a link's target apart from its file
// type, so a hard link can look like a regular file by type alone.
Kind classify(const Api& api, ::archive_entry* e, std::string_view name, Format format) {
  if (api.archive_entry_hardlink(e) != nullptr) return Kind::Hardlink;
  const mode_t type = api.archive_entry_filetype(e);
  if (type == AE_IFLNK) return Kind::Symlink;
  if (type == AE_IFDIR) return Kind::Dir;
  // Zip records little of a member's type: what is neither link nor folder is a file. A tar
  // member of the regular type whose name ends in "/" is a folder (the old tar convention).
  if (format == Format::Zip || type == AE_IFREG) {
    // "zipdir/" stored as a regular file becomes a folder, "zipdir" a file. The empty test must
    // stay in front, since back() on an empty string is undefined.
    return !name.empty() && name.back() == '/' ? Kind::Dir : Kind::File;
  }
  return Kind::Other;
}

// "a/b/c" gives "a/b" and "c" gives ".", which stands for the root itself.
std::string dirPart(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

std::string lastPart(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// An absent time is kept apart from time zero, so a header without one leaves what is made with
// the time of the unpacking.
std::optional<struct timespec> mtimeOf(const Api& api, ::archive_entry* e) {
  if (api.archive_entry_mtime_is_set(e) == 0) return std::nullopt;
  return timespec{api.archive_entry_mtime(e), api.archive_entry_mtime_nsec(e)};
}

Error libError(const Api& api, ::archive* a) {
  // libarchive hands back null when it has recorded no message, so a fixed text stands in.
  const char* s = api.archive_error_string(a);
  return Error(s != nullptr ? s : "archive error");
}

// One extraction's state.
class Unpacker {
 public:
  // The budget starts whole, and the one 64 KiB buffer serves every file. api, root and opts are
  // kept as references and must outlive the Unpacker.
  Unpacker(const Api& api, ::archive* a, const sys::Beneath& root, const Options& opts)
      : api_(api), a_(a), root_(root), opts_(opts), left_(opts.max_bytes), buf_(1 << 16) {}

  // Places one member and makes it. fatal_ is raised around the call to place, so an error there
  // leaves it set and ends the extraction even when the caller listens through passed.
  Result<void> member(::archive_entry* e, const std::string& name, Kind kind) {
    fatal_ = true;
    std::string rel = QM_TRY(opts_.place(name));
    fatal_ = false;
    // An empty path is the caller's way to pass a member over: it counts as success, makes nothing
    // and is not reported.
    if (rel.empty()) return base::ok();
    switch (kind) {
      case Kind::Dir: {
        sys::Beneath dir = QM_TRY(mkdir(rel));
        // A folder that was already there with another mode is brought to 0755 as well. A failure
        // here is ignored.
        if (opts_.modes == Modes::FromArchive) (void)sys::ChmodFd(dir.Fd(), 0755);
        if (opts_.modes == Modes::AsTar && rel != ".") {
          // Only noted here and set at the end. 02777 becomes 0755, 0711 stays 0711 and 0050
          // becomes 0700 | 0050, that is 0750. The root is left out, so an archive's "." entry
          // cannot change the mode of the destination.
          dir_modes_[rel] = (api_.archive_entry_perm(e) & 0755) | 0700;
        }
        // Also left for the end, because every entry made inside a folder later would move its
        // time again.
        if (auto t = mtimeOf(api_, e); opts_.times && t && rel != ".") dir_times_[rel] = *t;
        return base::ok();
      }
      case Kind::File:
        return file(e, rel);
      case Kind::Symlink:
        return symlink(e, name, rel);
      case Kind::Hardlink:
        return hardlink(e, name, rel);
      case Kind::Other:
        // Reported, yet still a success: without a listener a pipe does not end the extraction.
        pass(name, Error("a device, pipe or socket is not unpacked"));
        break;
    }
    return base::ok();
  }

  // Counts first and then compares, so with a limit of 2 the third call is the first to return
  // true. Extract calls it for each header under Count::Members, file under Count::Files, so no
  // member is counted twice.
  bool overCount() { return ++count_ > opts_.max_count; }
  // Whether the last failure of member ends the extraction whatever the caller asked.
  bool fatal() const { return fatal_; }

  // Folder members get their own modes and times once nothing more is written into them.
  void setDirModes() {
    // The map runs in name order, so a parent changes before what lies in it; the owner bits kept
    // in every mode leave the way to its children open. Clearing the maps makes a second call do
    // nothing.
    for (const auto& [rel, mode] : dir_modes_) (void)root_.Chmod(rel, mode);
    dir_modes_.clear();
    for (const auto& [rel, mtime] : dir_times_) (void)root_.SetMtime(rel, mtime);
    dir_times_.clear();
  }

  void pass(std::string_view name, const Error& why) const {
    // Calling an empty std::function would throw, hence the test.
    if (opts_.passed) opts_.passed(name, why);
  }

 private:
  sys::Perm perm() const {
    return opts_.modes == Modes::Fixed ? sys::Perm::Umask : sys::Perm::Exact;
  }

  // EXDEV is how the walk beneath the root reports a path that leads out of it. Only that error is
  // swapped for the caller's own; others go back unchanged.
  Result<sys::Beneath> mkdir(const std::string& rel) {
    auto dir = root_.MkdirAll(rel, 0755, perm());
    if (!dir && opts_.escaped && dir.error().errnum() == EXDEV)
      return opts_.escaped(root_.Show(rel));
    return dir;
  }

  // With AsTar, whatever but a folder stands at leaf is removed, so that the member replaces it.
  void clear(const sys::Beneath& parent, const std::string& leaf) const {
    if (opts_.modes != Modes::AsTar) return;
    // Lstat looks at the leaf itself, so a symbolic link is removed and not what it points at. A
    // failed removal is not reported here: the call that makes the member then finds the name
    // taken.
    auto st = parent.Lstat(leaf);
    if (st && !S_ISDIR(st->st_mode)) (void)parent.Remove(leaf);
  }

  Result<void> file(::archive_entry* e, const std::string& rel) {
    // Counted before the parent folder is made, so the file over the limit leaves nothing behind.
    if (opts_.count == Count::Files && overCount()) {
      fatal_ = true;
      return Error(opts_.too_many);
    }
    sys::Beneath parent = QM_TRY(mkdir(dirPart(rel)));
    const std::string leaf = lastPart(rel);
    const std::string path = parent.Show(leaf);
    base::unique_fd out;
    if (opts_.modes != Modes::Fixed) {
      // 04777 becomes 0755, and 0200 becomes 0200 | 0400, that is 0600, so the owner can read the
      // file back.
      mode_t mode = (api_.archive_entry_perm(e) & 0755) | 0400;
      clear(parent, leaf);
      // With FromArchive nothing was cleared, so a file already there fails here. With AsTar a
      // folder of that name does.
      out = QM_TRY(parent.Create(leaf, mode, sys::Beneath::Existing::Fail, sys::Perm::Exact));
    } else {
      out = QM_TRY(parent.Create(leaf, 0644, sys::Beneath::Existing::Truncate, sys::Perm::Umask));
    }
    // From here on a failure is the data's or the disk's: it ends the extraction.
    fatal_ = true;
    // One byte more than the budget tells a member that just fits from one that is too long. With
    // 4 bytes left the limit is 5: a 4-byte member ends by itself with written at 4, while a
    // longer one stops at 5 and is refused below.
    const std::int64_t limit = left_ + 1;
    std::int64_t written = 0;
    while (written < limit) {
      auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size()), limit - written));
      la_ssize_t n = api_.archive_read_data(a_, buf_.data(), want);
      // This is libarchive's bare text: the Reader's prefix is added to open and header errors,
      // not to errors in data read here.
      if (n < 0) return libError(api_, a_);
      if (n == 0) break;
      QM_CHECK(base::write_all(out.get(), {buf_.data(), static_cast<std::size_t>(n)}, path));
      written += n;
    }
    // Set after the last write, since writing would move the time again. UTIME_OMIT leaves the
    // access time alone, and a file over the budget is about to be refused, so it gets no time.
    if (auto t = mtimeOf(api_, e); opts_.times && t && written <= left_) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, *t};
      (void)::futimens(out.get(), times);
    }
    // release gives the descriptor up first, so unique_fd does not close it a second time. The
    // result is checked because some file systems report a failed write only on close.
    if (::close(out.release()) != 0) return Error::os("close", path, errno);
    if (written > left_) return Error(opts_.too_large);
    // The budget is shared by all files of the archive: after 6 bytes of 10, the next file finds
    // 4.
    left_ -= written;
    fatal_ = false;
    return base::ok();
  }

  Result<void> symlink(::archive_entry* e, const std::string& name, const std::string& rel) {
    const char* raw = api_.archive_entry_symlink(e);
    const std::string target = raw != nullptr ? raw : "";
    // Judged by text first: the link must name a place beneath the root from where it stands.
    const std::string parent_rel = dirPart(rel);
    // For root "/r", the link "d/up" to "../.." becomes "/r/d/../..", which cleans to "/" and lies
    // outside; "d/sym" to "f" becomes "/r/d/f" and lies inside.
    const std::string resolved = base::paths::clean(root_.Show(parent_rel) + "/" + target);
    // An absolute target needs a test of its own: joined to the parent, "/etc/passwd" would clean
    // to a path inside the root and pass the second one.
    if (opts_.links != Links::Keep &&
        (target.starts_with('/') || !base::paths::is_beneath(resolved, root_.Path()))) {
      Error unsafe(fmt::format("unsafe link {} -> {}", base::quote(name), base::quote(target)));
      // Only Inside turns the refusal into a success. Under Create the error is returned with
      // fatal_ unset, so a listener can still hear of it and the extraction goes on.
      if (opts_.links == Links::Inside) {
        pass(name, unsafe);
        return base::ok();
      }
      return unsafe;
    }
    // The parent is made only after the link has been judged, so a refused link leaves no folder
    // behind.
    sys::Beneath parent = QM_TRY(mkdir(parent_rel));
    const std::string leaf = lastPart(rel);
    clear(parent, leaf);
    QM_CHECK(parent.Symlink(target, leaf));
    if (auto t = mtimeOf(api_, e); opts_.times && t) (void)parent.SetMtime(leaf, *t);
    return base::ok();
  }

  Result<void> hardlink(::archive_entry* e, const std::string& name, const std::string& rel) {
    sys::Beneath parent = QM_TRY(mkdir(dirPart(rel)));
    // The target goes through place like any member name, so it is found where the caller's rule
    // put the earlier member. Unlike an error for the member's own name, one for the target is not
    // fatal.
    auto old_rel = opts_.place(api_.archive_entry_hardlink(e));
    if (!old_rel || old_rel->empty() || *old_rel == ".") {
      Error unsafe(fmt::format("unsafe hard link {}", base::quote(name)));
      // Keep passes over too: its freedom to point anywhere is for symbolic links alone.
      if (opts_.links == Links::Inside || opts_.links == Links::Keep) {
        pass(name, unsafe);
        return base::ok();
      }
      return unsafe;
    }
    // The target must already be on disk as a regular file, so it has to come before the link in
    // the archive or be there from earlier. Lstat makes a symbolic link in that place count as
    // missing.
    auto st = root_.Lstat(*old_rel);
    if (!st || !S_ISREG(st->st_mode)) {
      return Error(fmt::format("hard link {} to a missing file", base::quote(name)));
    }
    // When both names are the same, clearing would delete the very file to be linked.
    if (*old_rel != rel) clear(parent, lastPart(rel));
    return root_.Link(*old_rel, rel);
  }

  const Api& api_;
  ::archive* a_;
  const sys::Beneath& root_;
  const Options& opts_;
  // Bytes that regular files may still take; lowered once a file is complete.
  std::int64_t left_;
  std::int64_t count_ = 0;
  std::vector<char> buf_;
  bool fatal_ = false;
  // Keyed by path, so when a folder appears twice the later header wins. Filled only under
  // Modes::AsTar.
  std::map<std::string, mode_t> dir_modes_;
  std::map<std::string, struct timespec> dir_times_;
};

// Starts at the highest byte and shifts down: {0x03, 0x01} gives 1, then 0x0103, that is 259. At
// most 8 bytes fit the result.
std::uint64_t littleEndian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The member count that a zip's end-of-central-directory record (or its zip64 form) declares;
// -1 when there is none to be found.
std::int64_t declaredMembers(int fd) {
  struct stat st;
  // Also keeps buf.size() - 22 below from wrapping around.
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return -1;
  // The record is 22 bytes and a comment of at most 65535 follows it.
  const off_t tail = std::min<off_t>(st.st_size, 22 + 65535);
  std::vector<unsigned char> buf(static_cast<std::size_t>(tail));
  // pread leaves the file offset where it was, so libarchive still starts at the same place.
  if (::pread(fd, buf.data(), buf.size(), st.st_size - tail) != static_cast<ssize_t>(buf.size())) {
    return -1;
  }
  // Searches backwards, since the record stands at the end. The first i tried is size - 22, so all
  // 22 bytes of a record are in range: a 100-byte buffer starts at 78, a 22-byte one tries 0
  // alone.
  for (std::size_t i = buf.size() - 22 + 1; i-- > 0;) {
    if (buf[i] != 'P' || buf[i + 1] != 'K' || buf[i + 2] != 5 || buf[i + 3] != 6) continue;
    // This field is two bytes wide and ends at 65535, which is why larger archives need the zip64
    // record.
    std::uint64_t total = littleEndian(&buf[i + 10], 2);
    // A zip64 locator right before the record points at the zip64 record with the full count.
    if (i >= 20 && buf[i - 20] == 'P' && buf[i - 19] == 'K' && buf[i - 18] == 6 &&
        buf[i - 17] == 7) {
      // The locator is 20 bytes long and holds the record's position in the file from byte 8 on. A
      // position too large for off_t turns negative and is refused below; the two-byte count then
      // stands.
      const auto at = static_cast<off_t>(littleEndian(&buf[i - 20 + 8], 8));
      unsigned char rec[40];
      if (at >= 0 && ::pread(fd, rec, sizeof rec, at) == static_cast<ssize_t>(sizeof rec) &&
          rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6) {
        // The full count fills bytes 32 to 39, the reason 40 bytes are read.
        total = littleEndian(&rec[32], 8);
      }
    }
    // Without the cap a huge count would turn negative and could pass for unknown.
    return total > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(total);
  }
  return -1;
}

}  // namespace

// The deleter carries the function table because the library's functions are reached only through
// it.
void Reader::Free::operator()(::archive* a) const {
  api->archive_read_free(a);
}

Error Reader::readError() const {
  Error err = libError(*api_, a_.get());
  if (prefix_.empty()) return err;
  return Error(prefix_ + err.message(), err);
}

// fd stays the caller's and must remain open for as long as the Reader is used.
Result<Reader> Reader::Open(int fd, Format format, std::string prefix) {
  const Api* api = QM_TRY(internal::Lib());
  ::archive* raw = api->archive_read_new();
  if (raw == nullptr) return Error("out of memory");
  // r owns raw from here on, so every early return below frees it.
  Reader r(api, raw, format, std::move(prefix));
  if (format == Format::Zip) {
    api->archive_read_support_format_zip_seekable(raw);
  } else {
    api->archive_read_support_format_tar(raw);
    if (format == Format::TarGz) api->archive_read_support_filter_gzip(raw);
  }
  if (format == Format::TarGz) {
    unsigned char magic[2] = {0, 0};
    // libarchive applies its gzip filter only to data that looks like gzip, so without this test a
    // plain tar would be accepted as TarGz.
    if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Error("gzip: invalid header");
    }
  }
  // The file may have been opened without waiting (O_NONBLOCK); reads from here on may wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (format == Format::Zip) r.declared_ = declaredMembers(fd);
  if (api->archive_read_open_fd(raw, fd, 1 << 16) != ARCHIVE_OK) return r.readError();
  return r;
}

Result<void> Reader::Extract(const sys::Beneath& root, const Options& opts) {
  // An unknown count of -1 passes. Headers are still counted one by one below, so a zip that
  // declares fewer members than it holds is stopped as well.
  if (opts.count == Count::Members && declared_ > opts.max_count) return Error(opts.too_many);
  Unpacker up(*api_, a_.get(), root, opts);
  // Runs on every way out, errors included, so folders made before a failure still get their
  // modes. It must be declared after up, which it uses.
  auto modes = base::defer([&] { up.setDirModes(); });
  for (;;) {
    ::archive_entry* e = nullptr;
    int rc = api_->archive_read_next_header(a_.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still comes with a usable header; anything worse ends the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return readError();
    if (opts.count == Count::Members && up.overCount()) return Error(opts.too_many);
    const char* raw = api_->archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    const Kind kind = classify(*api_, e, name, format_);
    // This comes before place is asked, so under Skip a link with a bad name neither fails nor is
    // reported.
    if (opts.links == Links::Skip && kind != Kind::Dir && kind != Kind::File) continue;
    if (auto made = up.member(e, name, kind); !made) {
      // A member that cannot be made is passed over when the caller hears of it; what follows in
      // the archive still lands.
      if (!opts.passed || up.fatal()) return made;
      up.pass(name, made.error());
    }
  }
  return base::ok();
}

// Data of the previous member that was not read is skipped by libarchive. entry_ is kept so that
// Writer::AddCopy can clone the whole header later.
Result<std::optional<Member>> Reader::Next() {
  ::archive_entry* e = nullptr;
  const int rc = api_->archive_read_next_header(a_.get(), &e);
  if (rc == ARCHIVE_EOF) return std::optional<Member>{};
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return readError();
  entry_ = e;
  Member m;
  const char* name = api_->archive_entry_pathname(e);
  m.name = name != nullptr ? name : "";
  m.perm = static_cast<unsigned>(api_->archive_entry_perm(e)) & 07777;
  m.size = api_->archive_entry_size(e);
  m.mtime = mtimeOf(*api_, e);
  // Tested before the file type, as in classify.
  if (const char* hard = api_->archive_entry_hardlink(e); hard != nullptr) {
    m.type = '1';
    m.link = hard;
    return std::optional<Member>{std::move(m)};
  }
  switch (api_->archive_entry_filetype(e)) {
    case AE_IFREG:
      // The old convention: a regular member whose name ends in "/" is a folder.
      m.type = !m.name.empty() && m.name.back() == '/' ? '5' : '0';
      break;
    case AE_IFLNK:
      m.type = '2';
      if (const char* t = api_->archive_entry_symlink(e); t != nullptr) m.link = t;
      break;
    case AE_IFCHR:
      m.type = '3';
      break;
    case AE_IFBLK:
      m.type = '4';
      break;
    case AE_IFDIR:
      m.type = '5';
      break;
    case AE_IFIFO:
      m.type = '6';
      break;
    default:
      m.type = '?';
  }
  return std::optional<Member>{std::move(m)};
}

// Reads until the member ends and counts what really came, whatever size the header declared. No
// budget applies here. A buffer that already has a size keeps it.
Result<std::int64_t> Reader::CopyData(int fd, const std::string& path, std::vector<char>& buf) {
  if (buf.empty()) buf.resize(1 << 16);
  std::int64_t copied = 0;
  for (;;) {
    const la_ssize_t n = api_->archive_read_data(a_.get(), buf.data(), buf.size());
    if (n < 0) return readError();
    if (n == 0) return copied;
    QM_CHECK(base::write_all(fd, {buf.data(), static_cast<std::size_t>(n)}, path));
    copied += n;
  }
}

Result<std::string> Reader::ReadAll(std::size_t max) {
  std::string out;
  char buf[1 << 14];
  for (;;) {
    const la_ssize_t n = api_->archive_read_data(a_.get(), buf, sizeof buf);
    if (n < 0) return readError();
    if (n == 0) return out;
    // Checked before appending, so out never grows past max. With a max of 10, a 10-byte member is
    // returned and an 11-byte one refused.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      return Error(fmt::format("member is over {} bytes", max));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void Writer::Free::operator()(::archive* a) const {
  api->archive_write_free(a);
}

Result<Writer> Writer::Open(int fd, Format format, int gzip_level) {
  const Api* api = QM_TRY(internal::Lib());
  ::archive* raw = api->archive_write_new();
  if (raw == nullptr) return Error("out of memory");
  Writer w(api, raw);
  // Each && chain stops at the first setting that libarchive refuses, and its message is reported
  // below.
  bool set =
      format == Format::Zip
          ? api->archive_write_set_format_zip(raw) == ARCHIVE_OK &&
                api->archive_write_zip_set_compression_deflate(raw) == ARCHIVE_OK
          : api->archive_write_set_format_pax_restricted(raw) == ARCHIVE_OK &&
                (format != Format::TarGz || api->archive_write_add_filter_gzip(raw) == ARCHIVE_OK);
  // No option value turns the header's time off (it would be the second the writing began).
  if (set && format == Format::TarGz) {
    set = api->archive_write_set_filter_option(raw, "gzip", "timestamp", nullptr) == ARCHIVE_OK;
  }
  if (set && format == Format::TarGz && gzip_level > 0) {
    // 0 or less leaves libarchive's default; 12 is brought down to 9.
    const std::string level = std::to_string(std::clamp(gzip_level, 1, 9));
    set = api->archive_write_set_filter_option(raw, "gzip", "compression-level", level.c_str()) ==
          ARCHIVE_OK;
  }
  // A last block of 1 byte means no padding at the end. Opening comes last, because format, filter
  // and options must be set before it.
  if (!set || api->archive_write_set_bytes_in_last_block(raw, 1) != ARCHIVE_OK ||
      api->archive_write_open_fd(raw, fd) != ARCHIVE_OK) {
    return libError(*api, raw);
  }
  return w;
}

Result<void> Writer::Add(const Entry& entry) {
  struct EntryFree {
    const Api* api;
    void operator()(::archive_entry* e) const { api->archive_entry_free(e); }
  };
  std::unique_ptr<::archive_entry, EntryFree> e(api_->archive_entry_new(), EntryFree{api_});
  if (!e) return Error("out of memory");
  api_->archive_entry_set_pathname(e.get(), entry.name.c_str());
  api_->archive_entry_set_perm(e.get(), static_cast<mode_t>(entry.perm));
  switch (entry.type) {
    case Type::Dir:
      api_->archive_entry_set_filetype(e.get(), AE_IFDIR);
      api_->archive_entry_set_size(e.get(), 0);
      break;
    case Type::Symlink:
      api_->archive_entry_set_filetype(e.get(), AE_IFLNK);
      api_->archive_entry_set_symlink(e.get(), entry.link.c_str());
      break;
    case Type::Hardlink:
      // A hard link is written as a regular file with a link target and no size: no data follows
      // it.
      api_->archive_entry_set_filetype(e.get(), AE_IFREG);
      api_->archive_entry_set_hardlink(e.get(), entry.link.c_str());
      break;
    case Type::Fifo:
      api_->archive_entry_set_filetype(e.get(), AE_IFIFO);
      break;
    case Type::File:
      api_->archive_entry_set_filetype(e.get(), AE_IFREG);
      // The size goes into the header, so it has to be known before the first Write.
      api_->archive_entry_set_size(e.get(), entry.size);
      break;
  }
  // libarchive's codes fall as they get worse, so this lets success and warnings through.
  if (api_->archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) {
    return libError(*api_, a_.get());
  }
  return base::ok();
}

Result<void> Writer::AddCopy(const Reader& r, const std::string& name,
                             const std::optional<std::string>& hardlink) {
  // Only Next sets entry_; a Reader that was merely opened or used with Extract ends here.
  if (r.entry_ == nullptr) return Error("no member has been read");
  struct EntryFree {
    const Api* api;
    void operator()(::archive_entry* e) const { api->archive_entry_free(e); }
  };
  // A clone is changed, so the reader's own header keeps its name. Without a new hardlink the
  // clone keeps the stored target, even if that member was renamed.
  std::unique_ptr<::archive_entry, EntryFree> e(api_->archive_entry_clone(r.entry_),
                                                EntryFree{api_});
  if (!e) return Error("out of memory");
  api_->archive_entry_set_pathname(e.get(), name.c_str());
  if (hardlink) api_->archive_entry_set_hardlink(e.get(), hardlink->c_str());
  if (api_->archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) {
    return libError(*api_, a_.get());
  }
  return base::ok();
}

// Needs the member's header written first. Read failures carry the reader's prefix; write failures
// are this archive's own text.
Result<void> Writer::CopyData(Reader& r, std::vector<char>& buf) {
  if (buf.empty()) buf.resize(1 << 16);
  for (;;) {
    const la_ssize_t n = r.api_->archive_read_data(r.a_.get(), buf.data(), buf.size());
    if (n < 0) return r.readError();
    if (n == 0) return base::ok();
    if (api_->archive_write_data(a_.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
      return libError(*api_, a_.get());
    }
  }
}

Result<void> Writer::Write(std::string_view data) {
  if (api_->archive_write_data(a_.get(), data.data(), data.size()) < 0) {
    return libError(*api_, a_.get());
  }
  return base::ok();
}

Result<void> Writer::Close() {
  // The end of the archive is written here, so a full disk may show up only now.
  if (api_->archive_write_close(a_.get()) != ARCHIVE_OK) return libError(*api_, a_.get());
  return base::ok();
}

}  // namespace quillmar::archive
