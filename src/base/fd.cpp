#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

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

std::vector<int> take_listen_fds() {
  auto number = [](const char* name) {
    const char* v = std::getenv(name);
    long n = -1;
    if (v == nullptr) return n;
    const std::string_view text(v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() ? n : -1;
  };
  const long pid = number("LISTEN_PID");
  const long count = number("LISTEN_FDS");
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  std::vector<int> fds;
  // The first passed descriptor is 3; a count past the open-file limit is not believed.
  if (pid != static_cast<long>(::getpid()) || count <= 0 || count > 1024) return fds;
  for (int fd = 3; fd < 3 + count; ++fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  return fds;
}

}  // namespace quillmar::base
