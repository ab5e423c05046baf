#include "shield/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

namespace quillmar::shield {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kExchangeLimit = std::chrono::seconds(35);

// Waits until fd is ready for events or the deadline passes; false at the deadline.
base::Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::os("poll", "", errno);
    }
    if (n > 0) return true;
  }
}

base::Error netError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::os(fmt::format("{} unix {}", op, path), "", errnum);
}

base::Error timeoutError(std::string_view op, const std::string& path) {
  return base::Error(base::errc::deadline, fmt::format("{} unix {}: i/o timeout", op, path));
}

base::Result<base::unique_fd> dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Error(fmt::format("dial unix {}: connect: invalid argument", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return netError("dial", path, errno).with_kind(base::errc::io);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return base::Error::os(fmt::format("dial unix {}: connect", path), "", errno);
  }
  auto ready = QM_TRY(waitFor(fd.get(), POLLOUT, Clock::now() + kConnectLimit));
  if (!ready) return timeoutError("dial", path);
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) return base::Error::os(fmt::format("dial unix {}: connect", path), "", err);
  return fd;
}

}  // namespace

base::Result<Reply> Call(const std::string& socket_path, const Command& cmd) {
  auto fd = QM_TRY(dial(socket_path));
  const auto deadline = Clock::now() + kExchangeLimit;

  std::string line = json::encode(cmd);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return netError("write", socket_path, errno);
    auto ready = QM_TRY(waitFor(fd.get(), POLLOUT, deadline));
    if (!ready) return timeoutError("write", socket_path);
  }

  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (auto nl = answer.find('\n'); nl != std::string::npos) {
        answer.resize(nl + 1);
        break;
      }
      continue;
    }
    if (n == 0) {
      if (answer.empty()) return base::Error(base::errc::io, "EOF");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      if (!answer.empty()) break;
      return netError("read", socket_path, errno);
    }
    auto ready = QM_TRY(waitFor(fd.get(), POLLIN, deadline));
    if (!ready) {
      if (!answer.empty()) break;
      return timeoutError("read", socket_path);
    }
  }

  Reply reply;
  if (!json::decode(answer, reply).ok()) return base::Error("bad reply from quillmar-shield");
  return reply;
}

}  // namespace quillmar::shield
