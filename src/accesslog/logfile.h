// Reading log files that live where others can write: opened without following links, never
// blocking on a FIFO, only regular files; read as a window at the end of the file and line by line
// with a bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace quillmar::accesslog {

// Opens the log at path for reading. The directories on the way are the caller's choice and are
// followed; the file itself must be a regular file and not a link ("open PATH: too many levels of
// symbolic links"). A missing file fails with kind base::errc::not_found.
base::Result<base::unique_fd> OpenLog(const std::string& path);

// Moves fd to window bytes before the end of the file when the file is larger than that; returns
// whether it moved (the first line read is then likely cut). name goes into error texts.
base::Result<bool> SeekWindow(int fd, std::int64_t window, std::string_view name);

// The lines of a file: a line ends at LF, one CR before the line end is removed, and a last line
// without LF counts. A line with its LF may take up to max bytes; a longer line ends the reading
// with "bufio.Scanner: token too long". The buffer starts at initial bytes and doubles as lines
// need it.
class LineScanner {
 public:
  LineScanner(int fd, std::string name, std::size_t max = std::size_t{1} << 20,
              std::size_t initial = std::size_t{64} << 10);

  // The next line; false at the end of the file or on an error (see Err).
  bool Next(std::string_view& line);
  // The error that ended the reading, if any (the end of the file is none).
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  bool fill();

  int fd_;
  std::string name_;
  std::size_t max_;
  std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::optional<base::Error> err_;
};

}  // namespace quillmar::accesslog
