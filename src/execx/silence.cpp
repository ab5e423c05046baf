#include "execx/silence.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/strings.h"

namespace quillmar::execx::internal {

namespace {

// A small file of /proc, whole; empty when it cannot be read.
std::string readProc(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > (1 << 16)) return {};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    return out;
  }
}

// The number after "name: " in /proc/<pid>/io.
bool ioField(std::string_view io, std::string_view name, std::uint64_t& value) {
  for (std::size_t at = 0; at < io.size();) {
    const std::size_t eol = std::min(io.find('\n', at), io.size());
    const std::string_view line = io.substr(at, eol - at);
    at = eol + 1;
    if (line.size() > name.size() + 1 && line.starts_with(name) && line[name.size()] == ':') {
      value = std::strtoull(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

struct Threads {
  bool working = false;   // one running, waiting for a processor, or waiting for the disk
  bool children = false;  // one has a process of its own running
};

// What the program's threads do; nullopt when they cannot be read.
std::optional<Threads> threads(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  Threads out;
  bool seen = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string task = dir + "/" + e->d_name;
    const std::string stat = readProc(task + "/stat");
    // "tid (comm) S …": the name may hold anything but ends at the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    seen = true;
    const char state = stat[close + 2];
    if (state == 'R' || state == 'D') out.working = true;
    if (!out.children && !base::trim_space(readProc(task + "/children")).empty()) {
      out.children = true;
    }
  }
  ::closedir(d);
  if (!seen) return std::nullopt;
  return out;
}

}  // namespace

SilenceWatch::SilenceWatch(pid_t pid, int pidfd, std::chrono::nanoseconds limit,
                           Clock::time_point now)
    : pid_(pid),
      pidfd_(pidfd),
      limit_(limit),
      // About ten looks in a limit: a program is given up no later than a tenth after it.
      every_(std::clamp<std::chrono::nanoseconds>(limit / 10, std::chrono::milliseconds(100),
                                                  std::chrono::seconds(5))),
      next_(now),
      last_(now),
      quiet_since_(now) {}

int SilenceWatch::DueIn(Clock::time_point now) const {
  if (now >= next_) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count());
}

SilenceWatch::Look SilenceWatch::take() const {
  Look look;
  const std::string proc = "/proc/" + std::to_string(pid_);
  const std::string io = readProc(proc + "/io");
  std::uint64_t read_bytes = 0, write_bytes = 0;
  if (!ioField(io, "read_bytes", read_bytes) || !ioField(io, "write_bytes", write_bytes)) {
    return look;
  }
  look.storage = read_bytes + write_bytes;
  const auto seen = threads(pid_);
  if (!seen) return look;
  look.working = seen->working;
  look.children = seen->children;

  const std::string fd_dir = proc + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return look;
  bool whole = true;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    if (!std::string_view(link, static_cast<std::size_t>(n)).starts_with("socket:")) continue;
    // A copy of the program's descriptor: the kernel's counters of the connection are read on
    // it. The number may have been reused since the listing; what is not a TCP socket is skipped.
    base::unique_fd sock(
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_, std::atoi(e->d_name), 0U)));
    if (!sock) {
      // Closed meanwhile: nothing lost. Anything else: the look is not whole.
      if (errno != EBADF) whole = false;
      continue;
    }
    struct stat st {};
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (::fstat(sock.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
        (domain != AF_INET && domain != AF_INET6)) {
      continue;
    }
    len = sizeof protocol;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 ||
        protocol != IPPROTO_TCP) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      whole = false;
      continue;
    }
    look.conns[st.st_ino] =
        Conn{.received = info.tcpi_bytes_received, .acked = info.tcpi_bytes_acked};
    int unread = 0;
    if (::ioctl(sock.get(), SIOCINQ, &unread) == 0 && unread > 0) look.unread = true;
  }
  ::closedir(d);
  look.whole = whole;
  return look;
}

bool SilenceWatch::lively(const Look& now) const {
  if (!now.whole || !prev_.whole || now.unread || now.children || now.storage != prev_.storage) {
    return true;
  }
  // Working at two looks in a row: a program that computes, or waits for a processor it does not
  // get. A burst between looks (hashing a pack again for another try) is none.
  if (now.working && prev_.working) return true;
  for (const auto& [ino, c] : now.conns) {
    const auto was = prev_.conns.find(ino);
    if (was == prev_.conns.end()) {
      if (c.received > 0) return true;
      continue;
    }
    if (c.received > was->second.received) return true;
    if (c.received > 0 && c.acked > was->second.acked) return true;
  }
  return false;
}

bool SilenceWatch::Silent(Clock::time_point now) {
  if (now < next_) return false;
  Look look = take();
  // A look long overdue (the caller was held up) tells nothing of the time in between.
  if (lively(look) || now - last_ > 3 * every_ + std::chrono::seconds(1)) quiet_since_ = now;
  prev_ = std::move(look);
  last_ = now;
  next_ = now + every_;
  return now - quiet_since_ >= limit_;
}

}  // namespace quillmar::execx::internal
