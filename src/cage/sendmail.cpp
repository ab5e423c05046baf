// The sendmail client: hands the arguments and the message to the agent's sendmail bridge and
// ends with the bridge's verdict as a sysexits status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "cage/enter.h"
#include "cage/entries.h"

namespace quillmar::cage::internal {

namespace {

constexpr size_t kMaxArgs = 200;
constexpr size_t kMaxMessage = 30u << 20;
constexpr size_t kMaxReply = 64u << 10;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kExchangeTimeout = std::chrono::seconds(180);

struct SendmailRequest {
  std::vector<std::string> args;
};
BOOST_DESCRIBE_STRUCT(SendmailRequest, (), (args))

struct SendmailReply {
  bool ok = false;
  long long code = 0;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(SendmailReply, (), (ok, code, error))

template <class... A>
[[noreturn]] void fail(int status, fmt::format_string<A...> f, A&&... a) {
  std::string line = fmt::format("sendmail: {}\n", fmt::format(f, std::forward<A>(a)...));
  (void)base::write_all(STDERR_FILENO, line);
  ::_exit(status);
}

using Clock = std::chrono::steady_clock;

// One connection to the bridge with one deadline for the whole exchange.
class Conn {
 public:
  Conn(base::unique_fd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

  // Writes all of data; the error reads like a failed write on a unix connection.
  base::Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return opError("write", base::errno_text(errno));
      QM_CHECK(wait(POLLOUT, "write"));
    }
    return base::ok();
  }

  // Reads what is there, up to max bytes; 0 at the end of the stream.
  base::Result<size_t> read(char* buf, size_t max) {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return opError("read", base::errno_text(errno));
      QM_CHECK(wait(POLLIN, "read"));
    }
  }

  int fd() const { return fd_.get(); }

 private:
  base::Result<void> wait(short events, std::string_view op) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return opTimeout(op);
      struct pollfd p = {fd_.get(), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return base::ok();
      if (r < 0 && errno != EINTR) return opError(op, base::errno_text(errno));
    }
  }
  base::Error opError(std::string_view op, std::string_view cause) const {
    return base::Error(fmt::format("{} unix ->{}: {}: {}", op, kSendmailSocket, op, cause));
  }
  base::Error opTimeout(std::string_view op) const {
    return base::Error(base::errc::deadline,
                       fmt::format("{} unix ->{}: i/o timeout", op, kSendmailSocket));
  }

  base::unique_fd fd_;
  Clock::time_point deadline_;
};

// Connects to the bridge; a full backlog is waited for until the connect time limit.
base::Result<base::unique_fd> dial() {
  base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::from_errno(errno);
  struct timeval tv = {static_cast<time_t>(kConnectTimeout.count()), 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSendmailSocket, sizeof addr.sun_path - 1);
  while (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return base::Error::from_errno(errno);
  }
  return fd;
}

// The bridge's answer: one line within the first 64 KiB of what it sends; nothing when no line
// came or it does not decode.
std::optional<SendmailReply> readReply(Conn& conn) {
  std::string reply;
  while (reply.size() < kMaxReply && reply.find('\n') == std::string::npos) {
    size_t at = reply.size();
    reply.resize(std::min(kMaxReply, at + 4096));
    auto n = conn.read(reply.data() + at, reply.size() - at);
    if (!n.ok() || *n == 0) {
      reply.resize(at);
      if (!n.ok()) reply.clear();
      break;
    }
    reply.resize(at + *n);
  }
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl + 1);
  SendmailReply answer;
  if (reply.empty() || !json::decode(reply, answer).ok()) return std::nullopt;
  return answer;
}

[[noreturn]] void exitWith(const SendmailReply& answer) {
  if (answer.ok) ::_exit(0);
  fail(answer.code != 0 ? static_cast<int>(answer.code) : EX_TEMPFAIL, "{}", answer.error);
}

// Reads up to max bytes of the message from standard input; 0 at its end.
size_t readInput(char* buf, size_t max) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, max);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      fail(EX_IOERR, "read message: {}", base::Error::os("read", "/dev/stdin", errno).message());
    }
  }
}

}  // namespace

void sendmail(const Invocation& inv) {
  // Nothing is executed from here on; a bridge that goes away is a write error.
  ::signal(SIGPIPE, SIG_IGN);
  // Started set-user-id on the host: become the calling account first, so that the bridge sees
  // it as the peer. In a cage the launcher is mounted without set-user-id and nothing changes.
  if (::geteuid() != ::getuid() || ::getegid() != ::getgid()) {
    if (auto r = DropPrivileges(::getuid(), ::getgid()); !r.ok()) {
      fail(EX_OSERR, "{}", r.error().message());
    }
  }
  if (inv.args.size() > kMaxArgs) fail(EX_USAGE, "too many arguments");

  // The message's first bytes are read before the bridge is dialled: the bridge gives a
  // connection only a short time to start its message, and a program that pipes its output in
  // may take long to write anything.
  std::vector<char> buf(1 << 16);
  size_t have = readInput(buf.data(), buf.size());

  auto fd = dial();
  if (!fd.ok()) fail(EX_TEMPFAIL, "mail service is not available, try again later");
  int flags = ::fcntl(fd->get(), F_GETFL);
  (void)::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
  Conn conn(std::move(*fd), Clock::now() + kExchangeTimeout);

  // A bridge that refuses the connection answers at once and reads nothing more; the write that
  // then fails gives way to that answer.
  std::string line = json::encode(SendmailRequest{inv.args}) + "\n";
  if (auto r = conn.write(line); !r.ok()) {
    if (auto answer = readReply(conn)) exitWith(*answer);
    fail(EX_TEMPFAIL, "mail service: {}", r.error().message());
  }

  // The message: standard input, at most 30 MiB and one byte, so that a larger one is noticed.
  size_t copied = 0;
  while (have > 0) {
    if (auto r = conn.write(std::string_view(buf.data(), have)); !r.ok()) {
      if (auto answer = readReply(conn)) exitWith(*answer);
      fail(EX_IOERR, "read message: {}", r.error().message());
    }
    copied += have;
    if (copied > kMaxMessage) break;
    have = readInput(buf.data(), std::min(buf.size(), kMaxMessage + 1 - copied));
  }
  if (copied > kMaxMessage) fail(EX_CANTCREAT, "message is larger than {} MB", 30);
  (void)::shutdown(conn.fd(), SHUT_WR);

  auto answer = readReply(conn);
  if (!answer) fail(EX_TEMPFAIL, "mail service did not answer");
  exitWith(*answer);
}

}  // namespace quillmar::cage::internal
