#include "accesslog/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "sys/beneath.h"

namespace quillmar::accesslog {

using base::Error;
using base::Result;

Result<base::unique_fd> OpenLog(const std::string& path) {
  const std::string clean = base::paths::clean(path);
  const std::size_t slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : clean.substr(0, slash);
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  auto root = sys::Beneath::Open(dir, sys::Links::Refuse);
  if (!root) return std::move(root).error();
  // Reading leaves the access time alone where the reader may ask so (the owner, or root): a log
  // read every second would otherwise have its inode written every second.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  auto fd = root->Open(name, kFlags | O_NOATIME, sys::FileType::Regular);
  if (!fd && base::is_errno(fd.error(), EPERM))
    return root->Open(name, kFlags, sys::FileType::Regular);
  return fd;
}

Result<bool> SeekWindow(int fd, std::int64_t window, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os("stat", name, errno);
  if (st.st_size <= window) return false;
  if (::lseek(fd, st.st_size - window, SEEK_SET) < 0) return Error::os("seek", name, errno);
  return true;
}

LineScanner::LineScanner(int fd, std::string name, std::size_t max, std::size_t initial)
    : fd_(fd),
      name_(std::move(name)),
      max_(max),
      cap_(initial < max ? initial : max),
      buf_(new char[cap_]) {}

bool LineScanner::fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= max_) {
      err_ = Error("bufio.Scanner: token too long");
      return false;
    }
    const std::size_t grown = cap_ * 2 < max_ ? cap_ * 2 : max_;
    std::unique_ptr<char[]> next(new char[grown]);
    std::memcpy(next.get(), buf_.get(), end_);
    buf_ = std::move(next);
    cap_ = grown;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    err_ = Error::os("read", name_, errno);
    return false;
  }
}

bool LineScanner::Next(std::string_view& line) {
  if (done_) return false;
  for (;;) {
    const char* base = buf_.get();
    if (const void* nl = std::memchr(base + start_, '\n', end_ - start_)) {
      const std::size_t at = static_cast<const char*>(nl) - base;
      std::size_t len = at - start_;
      if (len > 0 && base[start_ + len - 1] == '\r') --len;
      line = std::string_view(base + start_, len);
      start_ = at + 1;
      return true;
    }
    if (eof_) {
      done_ = true;
      if (start_ == end_) return false;
      std::size_t len = end_ - start_;
      if (base[start_ + len - 1] == '\r') --len;
      line = std::string_view(base + start_, len);
      start_ = end_;
      return true;
    }
    if (!fill()) {
      done_ = true;
      return false;
    }
  }
}

}  // namespace quillmar::accesslog
