// Zip and tar archives: unpacking beneath a directory handle, and writing.
//
// libarchive reads and writes the formats; where each member lands is decided here, and every
// folder, file and link is made through sys::Beneath, so no member name, link in the archive or
// link already on disk places anything outside the root. libarchive is loaded on first use:
// when it cannot be, Reader::Open and Writer::Open fail with "libarchive is not available: …".
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/beneath.h"

struct archive;
struct archive_entry;

namespace quillmar::archive {

namespace internal {
struct Api;
}

enum class Format { Zip, Tar, TarGz };

// Symbolic and hard links in the archive.
enum class Links {
  Skip,    // only folders and regular files are looked at; every other member is passed over
           // before its name is placed
  Create,  // every member is placed; links are made when they stay beneath the root, devices
           // and pipes are passed over
  Inside,  // as Create, but a link that would lead out of the root is passed over instead of
           // ending the extraction
  Keep,    // as Create, but a symbolic link is made as stored wherever it points: it is only a
           // name, since nothing here follows a link (every member is placed beneath the root
           // without following one); hard links must still stay beneath the root
};

// Permission bits of what is made.
enum class Modes {
  Fixed,        // files 0644, folders 0755, both less the umask; a file already there is emptied
                // and rewritten (it keeps its mode)
  FromArchive,  // files get the member's bits masked with 0755 plus owner read, folders 0755,
                // exactly whatever the umask; a file already there fails the extraction
  AsTar,        // files as FromArchive; a folder member keeps its bits masked with 0755 plus the
                // owner's (set once the last member is read; folders made only on the way stay
                // 0755); a member over anything but a folder replaces it: the later one wins
};

// What the member limit counts.
enum class Count { Files, Members };

struct Options {
  // Where a member goes: its path below the root ("." for the root), "" to pass it over, or an
  // error that ends the extraction. Called with the member's name as stored.
  std::function<base::Result<std::string>(std::string_view name)> place;
  Links links = Links::Skip;
  Modes modes = Modes::Fixed;
  // Bytes of regular files, counted as they are written: a member that inflates past the rest
  // of the budget stops one byte beyond it (and stays, partly written).
  std::int64_t max_bytes = 0;
  std::string too_large = "archive is too large";
  // Regular files made, or members read (folders, links and what is passed over included), by
  // count. Counting members, a zip whose central directory declares more is refused before
  // anything is made.
  std::int64_t max_count = 0;
  Count count = Count::Files;
  std::string too_many = "archive has too many members";
  // The error for a folder (its path) whose way leads out of the root through a symbolic link;
  // when unset the system's error stands.
  std::function<base::Error(const std::string& dir)> escaped;
  // Keeps the members' modification times: a file's and a link's as it is made, a folder's once
  // the last member is read. Otherwise what is made carries the time of the unpacking.
  bool times = false;
  // Hears of every member that was placed but is not unpacked: a device, pipe or socket, a link
  // passed over, and, when this is set, a member that cannot be made (it lands on a folder, its
  // way is blocked by a link or a file, ...), which then no longer ends the extraction. Limits,
  // damaged data and write failures still do. Called with the member's name as stored.
  std::function<void(std::string_view name, const base::Error& why)> passed;
};

// One member's header as Reader::Next reads it.
struct Member {
  std::string name;  // as stored
  // The tar type flag: '0' file, '1' hard link, '2' symbolic link, '3' character device,
  // '4' block device, '5' folder, '6' FIFO; '?' for what tar has no flag for (a socket).
  char type = '0';
  unsigned perm = 0;      // permission bits with set-id and sticky bits (07777)
  std::int64_t size = 0;  // a file's declared size
  std::string link;       // a symbolic link's target, or the name a hard link points at
  std::optional<struct timespec> mtime{};  // the modification time, when the header has one
};

// One archive being read, from the start of a regular file.
class Reader {
 public:
  // Starts reading fd as format. A gzip stream must begin with the gzip magic ("gzip: invalid
  // header"). libarchive's failures to open or to read a header carry prefix before their text.
  static base::Result<Reader> Open(int fd, Format format, std::string prefix = "");

  // Unpacks every member beneath root. Whatever was made before a failure stays.
  base::Result<void> Extract(const sys::Beneath& root, const Options& opts);

  // Member by member, for callers that place members by rules of their own: the next member's
  // header, or nothing at the end of the archive. Errors are libarchive's text after the prefix.
  base::Result<std::optional<Member>> Next();
  // Copies the data of the member Next returned to fd (path names it in errors), returning the
  // number of bytes copied. buf is reused between calls.
  base::Result<std::int64_t> CopyData(int fd, const std::string& path, std::vector<char>& buf);
  // The data of the member Next returned, at most max bytes ("member is over N bytes").
  base::Result<std::string> ReadAll(std::size_t max);

 private:
  struct Free {
    const internal::Api* api;
    void operator()(::archive* a) const;
  };
  Reader(const internal::Api* api, ::archive* a, Format format, std::string prefix)
      : api_(api), a_(a, Free{api}), format_(format), prefix_(std::move(prefix)) {}

  base::Error readError() const;

  const internal::Api* api_;
  std::unique_ptr<::archive, Free> a_;
  Format format_;
  std::string prefix_;
  // The number of members a zip's central directory declares; -1 when unknown.
  std::int64_t declared_ = -1;
  // The header Next read last (libarchive's, valid until the next read).
  ::archive_entry* entry_ = nullptr;
  friend class Writer;
};

// What a member of a written archive is.
enum class Type { File, Dir, Symlink, Hardlink, Fifo };

struct Entry {
  std::string name;
  Type type = Type::File;
  unsigned perm = 0;
  // A file's size; its bytes follow with Writer::Write.
  std::int64_t size = 0;
  // A link's target.
  std::string link{};
};

// One archive being written to a file descriptor: a zip with deflated members, a tar in the
// restricted pax form, or that tar gzipped. Nothing is padded after the last member. The gzip
// header carries no time: the same members give the same bytes whenever they are written.
//
//   auto w = QM_TRY(Writer::Open(fd, Format::Zip));
//   QM_CHECK(w.Add({"dir/", Type::Dir}));
//   QM_CHECK(w.Add({"dir/f", Type::File, 0644, 5}));
//   QM_CHECK(w.Write("hello"));
//   QM_CHECK(w.Close());
//
// Errors are libarchive's text. A member of a type the format cannot hold (a pipe in a zip) fails
// Add, and the archive goes on with the next.
class Writer {
 public:
  // gzip_level 1–9 sets the compression of a gzipped tar (libarchive's default otherwise).
  static base::Result<Writer> Open(int fd, Format format, int gzip_level = 0);

  base::Result<void> Add(const Entry& entry);
  // The header of the member r.Next returned last, whole (owners, times, modes, extended
  // attributes), under another name, and for a hard link another target when one is given.
  base::Result<void> AddCopy(const Reader& r, const std::string& name,
                             const std::optional<std::string>& hardlink = std::nullopt);
  // The data of the member r.Next returned last, copied through buf.
  base::Result<void> CopyData(Reader& r, std::vector<char>& buf);
  base::Result<void> Write(std::string_view data);
  // Finishes the archive (a zip's central directory); the descriptor stays open. A writer that is
  // not closed finishes the archive when it is destroyed, without a word on failure.
  base::Result<void> Close();

 private:
  struct Free {
    const internal::Api* api;
    void operator()(::archive* a) const;
  };
  Writer(const internal::Api* api, ::archive* a) : api_(api), a_(a, Free{api}) {}

  const internal::Api* api_;
  std::unique_ptr<::archive, Free> a_;
};

}  // namespace quillmar::archive
