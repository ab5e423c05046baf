#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close
    // one that another thread has just been given.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Result<std::string> read_all(int fd, std::string_view name) {
  std::string out;
  size_t len = 0;
  for (;;) {
    if (out.size() - len < 4096) out.resize(out.size() < 8192 ? 16384 : 2 * out.size());
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", name, errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

Result<void> write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("write", name, errno);
    }
    if (n == 0) {
      std::string text = "write";
      if (!name.empty()) text.append(" ").append(name);
      return Error(errc::io, text + ": unexpected EOF");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace quillmar::base
