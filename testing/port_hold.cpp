#include "testing/port_hold.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace quillmar::testing {

namespace {

// What the children use; made before the fork, so that they touch no heap.
struct Address {
  sockaddr_storage at{};
  socklen_t len = 0;
  int family = AF_INET;
};

Address address(const char* text, int port) {
  Address a;
  if (std::strchr(text, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.at);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, text, &in6->sin6_addr);
    a.len = sizeof *in6;
    a.family = AF_INET6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.at);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text, &in->sin_addr);
    a.len = sizeof *in;
  }
  return a;
}

// The address a client of a socket bound to text reaches it on.
const char* reachable(const char* text) {
  const std::string_view t(text);
  if (t == "::") return "::1";
  if (t == "0.0.0.0") return "127.0.0.1";
  if (t == "::ffff:0.0.0.0") return "::ffff:127.0.0.1";
  return text;
}

void become(int uid) {
  if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(120);
}

int boundSocket(const Address& a, bool v6only) {
  const int s = ::socket(a.family, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (a.family == AF_INET6) {
    const int only = v6only ? 1 : 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a.at), a.len) != 0) return -1;
  return s;
}

// Tells the parent whether the shape is made; the child then waits to be ended, or leaves.
[[noreturn]] void report(int ready, bool ok, bool stay) {
  const char byte = ok ? 1 : 0;
  (void)!::write(ready, &byte, 1);
  if (!ok) ::_exit(1);
  if (!stay) ::_exit(0);
  for (;;) ::pause();
}

bool heard(int ready) {
  char byte = 0;
  const bool got = ::read(ready, &byte, 1) == 1 && byte == 1;
  ::close(ready);
  return got;
}

bool receiveFd(int over) {
  char byte = 0;
  iovec iov{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  return ::recvmsg(over, &msg, 0) == 1 && CMSG_FIRSTHDR(&msg) != nullptr;
}

}  // namespace

bool SendFd(int over, int fd) {
  char byte = 'x';
  iovec iov{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(over, &msg, 0) == 1;
}

HeldPort& HeldPort::operator=(HeldPort&& o) noexcept {
  if (this != &o) {
    this->~HeldPort();
    holders_ = std::move(o.holders_);
    ok_ = o.ok_;
    kept_ = std::exchange(o.kept_, -1);
    o.holders_.clear();
  }
  return *this;
}

HeldPort::~HeldPort() {
  for (const pid_t pid : holders_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (kept_ >= 0) ::close(kept_);
}

bool HeldPort::Ended() {
  bool all = true;
  for (const pid_t pid : holders_) {
    int st = 0;
    pid_t got = 0;
    for (int i = 0; i < 50 && got == 0; ++i) {
      got = ::waitpid(pid, &st, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (got != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      all = false;
    } else if (!(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) {
      all = false;
    }
  }
  holders_.clear();
  return all;
}

HeldPort HoldPort(PortHold how, int uid, int other, const char* addr, int port, bool v6only) {
  const Address at = address(addr, port);
  const Address peer = address(reachable(addr), port);
  const Address elsewhere = address(reachable(addr), 0);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> holders;
  bool ok = false;

  if (how == PortHold::Handed || how == PortHold::InFlight) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      become(other);
      if (how == PortHold::InFlight) {
        // Only once the descriptor is in the queue: the maker's end closes after the send.
        char byte = 0;
        report(ready[1], ::recv(pair[1], &byte, 1, MSG_PEEK) == 1, true);
      }
      report(ready[1], receiveFd(pair[1]), true);
    }
    const pid_t maker = ::fork();
    if (maker == 0) {
      become(uid);
      const int s = boundSocket(at, v6only);
      if (s < 0 || ::listen(s, 64) != 0 || !SendFd(pair[0], s)) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(pair[0]);
    ::close(pair[1]);
    int st = 0;
    const bool made =
        maker > 0 && ::waitpid(maker, &st, 0) == maker && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ok = holder > 0 && made && heard(ready[0]);
    if (holder > 0) holders.push_back(holder);
    HeldPort h(std::move(holders));
    h.set_ok(ok);
    return h;
  }

  // Orphan's peer: a listener of the test's that never accepts, so nothing is ever read.
  int sink = -1;
  sockaddr_storage sink_at{};
  socklen_t sink_len = sizeof sink_at;
  if (how == PortHold::Orphan) {
    sink = boundSocket(elsewhere, false);
    if (sink < 0 || ::listen(sink, 4) != 0 ||
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&sink_at), &sink_len) != 0) {
      if (sink >= 0) ::close(sink);
      return {};
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    become(uid);
    const int s = boundSocket(at, v6only);
    if (s < 0) report(ready[1], false, false);
    switch (how) {
      case PortHold::Listen:
        report(ready[1], ::listen(s, 64) == 0, true);
      case PortHold::BoundOnly:
        report(ready[1], true, true);
      case PortHold::Connected: {
        const int l = boundSocket(elsewhere, v6only);
        sockaddr_storage to{};
        socklen_t len = sizeof to;
        const bool made = l >= 0 && ::listen(l, 4) == 0 &&
                          ::getsockname(l, reinterpret_cast<sockaddr*>(&to), &len) == 0 &&
                          ::connect(s, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
                          ::accept(l, nullptr, nullptr) >= 0;
        report(ready[1], made, true);
      }
      case PortHold::TimeWait: {
        // The accepted side closes first: its end, local to the port, waits out the minute.
        const int c = ::socket(at.family, SOCK_STREAM, 0);
        bool made = ::listen(s, 4) == 0 &&
                    ::connect(c, reinterpret_cast<const sockaddr*>(&peer.at), peer.len) == 0;
        const int a = made ? ::accept(s, nullptr, nullptr) : -1;
        made = made && a >= 0 && ::close(a) == 0;
        char buf[16];
        while (made && ::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
        ::close(s);
        ::usleep(200'000);
        report(ready[1], made, false);
      }
      case PortHold::Orphan: {
        // Sent until both buffers are full; the process then ends with its data unsent.
        bool made = ::connect(s, reinterpret_cast<sockaddr*>(&sink_at), sink_len) == 0 &&
                    ::fcntl(s, F_SETFL, O_NONBLOCK) == 0;
        static char chunk[65536];
        while (made && ::send(s, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
        }
        report(ready[1], made && errno == EAGAIN, false);
      }
      case PortHold::Handed:
      case PortHold::InFlight:
        break;
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  ok = pid > 0 && heard(ready[0]);
  if (how == PortHold::TimeWait || how == PortHold::Orphan || !ok) {
    if (pid > 0) {
      if (!ok) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } else {
    holders.push_back(pid);
  }
  HeldPort h(std::move(holders));
  h.set_ok(ok);
  if (sink >= 0) h.keep(sink);
  return h;
}

}  // namespace quillmar::testing
