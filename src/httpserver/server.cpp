// The listeners of the server: unix and TCP sockets, accepting, serving and shutting down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "base/fd.h"
#include "httpserver/message.h"
#include "httpserver/server.h"
#include "httpserver/server_impl.h"
#include "httpserver/stream.h"
#include "sys/files.h"

namespace quillmar::httpserver {

using boost::system::error_code;
using internal::Acceptor;
using internal::ConnBase;
using internal::Protocol;
namespace net = internal::net;
using namespace std::chrono_literals;

namespace {

// How long a connection that waits for a request keeps the buffers of the requests it passed on:
// one that is busy reuses them, an idle one holds no more memory than it must.
constexpr auto kKeepBuffers = 1s;

// How long a new connection has to write its first request before it counts as idle, one that
// may be closed to make room at the connection limit. A client writes its request right after
// connecting (a web server to its upstream in the same turn of its event loop), but the server
// may take the connection between the two; silent connections still make room a moment later.
constexpr auto kFirstRequestGrace = 100ms;

// Go's net.OpError text: "listen unix /x.sock: bind: address already in use".
base::Error listenError(std::string_view net, std::string_view addr, std::string_view op, int e) {
  return base::Error(fmt::format("listen {} {}: {}: {}", net, addr, op, base::errno_text(e)),
                     base::Error::from_errno(e));
}

// Accept failures that pass: the next connection may well be accepted.
bool temporaryAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Impl::Impl(Handler h, Options o, ErrorHook e)
    : handler(std::move(h)), opts(std::move(o)), on_error(std::move(e)) {}

Server::Impl::~Impl() {
  internal::dropIdleUpstreams(*this);
  for (auto& l : listeners) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
  }
  removeSocketFiles();
}

void Server::Impl::removeSocketFiles() {
  for (auto& l : listeners) {
    if (l.path.empty()) continue;
    struct stat st {};
    if (::lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l.dev &&
        st.st_ino == l.ino) {
      ::unlink(l.path.c_str());
    }
    l.path.clear();
  }
}

Server::Impl::Room Server::Impl::roomForConnection(int listen_fd) {
  // Below the limit even when counting those closing: no need to look at each (this runs for
  // every connection accepted).
  if (opts.max_connections == 0 || conns.size() < opts.max_connections) return Room::Yes;
  const auto now = std::chrono::steady_clock::now();
  size_t open = 0;
  ConnBase* oldest = nullptr;
  std::chrono::steady_clock::time_point oldest_since{};
  // When the first of the new connections spared below may be closed.
  std::optional<std::chrono::steady_clock::time_point> spared_until;
  for (ConnBase* c : conns) {
    if (c->closed()) continue;
    ++open;
    auto since = c->idleSince();
    if (!since) continue;
    if (c->awaitsFirstRequest() && now - *since < kFirstRequestGrace) {
      const auto until = *since + kFirstRequestGrace;
      if (!spared_until || until < *spared_until) spared_until = until;
      continue;
    }
    if (!oldest || *since < oldest_since) {
      oldest = c;
      oldest_since = *since;
    }
  }
  if (open < opts.max_connections) return Room::Yes;
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return Room::NobodyWaiting;
  if (!oldest) {
    if (spared_until) lookForRoomAt(*spared_until);
    return Room::Full;
  }
  oldest->kill();
  return Room::Yes;
}

void Server::Impl::lookForRoomAt(std::chrono::steady_clock::time_point at) {
  if (!room_timer || (room_at && *room_at <= at)) return;
  room_at = at;
  // Setting the time ends a wait for a later one.
  room_timer->expires_at(at);
  room_timer->async_wait([this](error_code ec) {
    if (ec) return;
    room_at.reset();
    if (!draining) resumeAccepting();
  });
}

void Server::Impl::resumeAccepting() {
  for (size_t i = 0; i < listeners.size() && i < acceptors.size(); ++i) {
    if (listeners[i].paused) {
      listeners[i].paused = false;
      accept(i, 2ms);
    }
  }
}

// Waits for connections and accepts them with accept4, so that they never leak into programs
// the process starts (close-on-exec from the first moment).
void Server::Impl::accept(size_t i, std::chrono::milliseconds backoff) {
  acceptors[i]->async_wait(net::socket_base::wait_read, [this, i, backoff](error_code ec) {
    if (draining || ec == net::error::operation_aborted) return;
    int family = listeners[i].family;
    for (int n = 0; !ec && n < 64; ++n) {
      if (auto room = roomForConnection(acceptors[i]->native_handle()); room != Room::Yes) {
        if (room == Room::NobodyWaiting) break;
        // No connection may be closed to make room: the rest wait in the listen queue until one
        // closes or falls idle.
        listeners[i].paused = true;
        return;
      }
      int fd =
          ::accept4(acceptors[i]->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) break;
        if (temporaryAcceptError(e)) {
          auto next = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
          report("http: accept error",
                 fmt::format("{}; retrying in {}ms", base::errno_text(e), next.count()));
          retry[i]->expires_after(next);
          retry[i]->async_wait([this, i, next](error_code ec) {
            if (!ec && !draining) accept(i, next);
          });
          return;
        }
        ec = error_code(e, boost::system::system_category());
        break;
      }
      Protocol::socket socket(ioc);
      socket.assign(Protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
      startConnection(std::move(socket), family);
    }
    if (ec) {
      accept_error = ec.category() == boost::system::system_category()
                         ? base::Error::os("accept", "", ec.value())
                         : base::Error("accept: " + ec.message());
      startShutdown();
      return;
    }
    accept(i, 2ms);
  });
}

void Server::Impl::startConnection(Protocol::socket socket, int family) {
  int fd = socket.native_handle();
  std::string remote;
  std::optional<PeerCred> peer;
  if (family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer = PeerCred{cred.uid, cred.gid, cred.pid};
    }
    if (opts.accept_peer && (!peer || !opts.accept_peer(*peer))) {
      report("http: peer refused",
             peer ? fmt::format("uid {} gid {} pid {}", peer->uid, peer->gid, peer->pid)
                  : "no peer credentials");
      return;  // the socket closes here
    }
  } else {
    remote = internal::peerAddress(fd);
    // Answers go out as written: a small piece never waits for the acknowledgement of the last.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::string client;
  if (opts.max_connections_per_client > 0) {
    if (family == AF_UNIX) {
      client = peer ? fmt::format("uid {}", peer->uid) : "uid ?";
    } else {
      // The address without its port: "[v6]:port" or "ip:port".
      const size_t colon = remote.rfind(':');
      client = colon == std::string::npos ? remote : remote.substr(0, colon);
    }
    if (!clients->admit(client, opts.max_connections_per_client)) {
      // The client's own connection that has waited longest for a request makes room.
      ConnBase* oldest = nullptr;
      std::chrono::steady_clock::time_point oldest_since{};
      for (ConnBase* c : conns) {
        if (c->closed() || c->client() != client) continue;
        if (auto since = c->idleSince(); since && (!oldest || *since < oldest_since)) {
          oldest = c;
          oldest_since = *since;
        }
      }
      if (oldest != nullptr) oldest->evict();
      if (oldest == nullptr || !clients->admit(client, opts.max_connections_per_client)) {
        report("http: too many connections", fmt::format("from {}", client));
        return;  // the socket closes here
      }
    }
  }
  auto stream =
      ssl ? internal::tlsStream(std::move(socket), *ssl) : internal::plainStream(std::move(socket));
  internal::serveConnection(*this, std::move(stream), std::move(remote), peer, std::move(client));
}

void Server::Impl::scheduleBufferRelease() {
  if (!release_timer || release_armed) return;
  release_armed = true;
  release_timer->expires_after(kKeepBuffers);
  release_timer->async_wait([this](error_code ec) {
    release_armed = false;
    if (ec || draining) return;
    const auto before = std::chrono::steady_clock::now() - kKeepBuffers;
    bool waiting = false;
    for (ConnBase* c : conns) waiting = c->releaseIdleBuffers(before) || waiting;
    if (waiting) scheduleBufferRelease();
  });
}

void Server::Impl::startShutdown() {
  if (draining) return;
  draining = true;
  if (release_timer) release_timer->cancel();
  if (room_timer) room_timer->cancel();
  for (auto& a : acceptors) {
    error_code ignored;
    a->close(ignored);
  }
  for (auto& t : retry) t->cancel();
  for (ConnBase* c : std::vector<ConnBase*>(conns.begin(), conns.end())) c->drain();
  if (conns.empty()) return;
  grace.emplace(ioc);
  grace->expires_after(opts.shutdown_grace);
  grace->async_wait([this](error_code ec) {
    if (ec) return;
    hard.cancel();
    for (ConnBase* c : std::vector<ConnBase*>(conns.begin(), conns.end())) c->kill();
  });
}

Server::Server(Handler handler, Options options, ErrorHook on_error)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options), std::move(on_error))) {}

Server::~Server() = default;

base::Result<void> Server::ListenUnix(const std::string& path, mode_t mode) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    QM_CHECK(sys::MkdirAll(path.substr(0, slash), 0700, 0700));
  // Whatever is there is the socket of an earlier process; if it cannot go, bind says why.
  std::remove(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return listenError("unix", path, "bind", EINVAL);
  }
  std::copy(path.begin(), path.end(), sa.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listenError("unix", path, "socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return listenError("unix", path, "bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return listenError("unix", path, "listen", e);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::os("chmod", path, e);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::os("lstat", path, e);
  }
  impl_->listeners.push_back({fd, AF_UNIX, path, st.st_dev, st.st_ino});
  return base::ok();
}

base::Result<int> Server::ListenTcp(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(
        fmt::format("listen tcp {0}: address {0}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  auto [pend, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || pend != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return base::Error(fmt::format("listen tcp {}: invalid port {:?}", address, port_text));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(uint16_t(port));
    len = sizeof *in6;
  } else if (auto* in = reinterpret_cast<sockaddr_in*>(&ss);
             ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    family = AF_INET;
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    len = sizeof *in;
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    len = sizeof *in6;
  } else {
    return base::Error(fmt::format("listen tcp {}: {:?} is not an IP address", address, host));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 address then.
    family = AF_INET;
    ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(uint16_t(port));
    len = sizeof *in;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  }
  if (fd < 0) return listenError("tcp", address, "socket", errno);
  // Never SO_REUSEPORT: a port this server holds is nobody else's (ShareListeners spreads it over
  // the process's own servers).
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return listenError("tcp", address, "bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return listenError("tcp", address, "listen", e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl_->listeners.push_back({fd, family, {}, 0, 0});
  return bound_port;
}

base::Result<int> Server::AdoptTcp(int fd) {
  base::unique_fd owned(fd);
  int listening = 0, type = 0;
  socklen_t llen = sizeof listening, tlen = sizeof type;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return listenError("tcp", fmt::format("fd {}", fd), "getsockopt", errno);
  }
  if (!listening || type != SOCK_STREAM ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
    return base::Error(fmt::format("listen tcp fd {}: not a listening TCP socket", fd));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return base::Error::os("fcntl", "", errno);
  }
  impl_->listeners.push_back({owned.release(), bound.ss_family, {}, 0, 0});
  return bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

base::Result<void> Server::ShareListeners(const Server& other) {
  for (const auto& l : other.impl_->listeners) {
    if (l.fd < 0) return base::Error("http: share listeners: already serving");
    int fd = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Error::os("dup", "", errno);
    // Only the server that made a unix socket file removes it.
    impl_->listeners.push_back({fd, l.family, {}, 0, 0});
  }
  impl_->clients = other.impl_->clients;
  impl_->tls = other.impl_->tls;
  return base::ok();
}

base::Result<void> Server::serve(const base::Context& ctx) {
  Impl& s = *impl_;
  if (s.served) return base::Error("http: serve called twice");
  s.served = true;
  if (s.listeners.empty()) return base::Error("http: no listener");
  if (s.opts.tls_certificate) {
    std::lock_guard lk(s.tls->mu);
    if (!s.tls->ctx) {
      s.tls->opts.emplace(s.opts);
      try {
        s.tls->ctx.emplace(net::ssl::context::tls_server);
      } catch (const std::exception& e) {
        s.tls->ctx.reset();
        return base::Error(fmt::format("tls: {}", e.what()));
      }
      if (auto r = internal::setupTls(*s.tls->ctx, *s.tls->opts); !r) {
        s.tls->ctx.reset();
        return r;
      }
    }
    s.ssl = &*s.tls->ctx;
  } else if (s.opts.client_auth != ClientAuth::None) {
    return base::Error("tls: client certificates need a server certificate");
  }
  for (auto& l : s.listeners) {
    auto a = std::make_unique<Acceptor>(s.ioc);
    error_code ec;
    a->assign(Protocol(l.family, l.family == AF_UNIX ? 0 : IPPROTO_TCP), l.fd, ec);
    if (ec) return base::Error("http: " + ec.message());
    l.fd = -1;  // the acceptor owns it now
    s.acceptors.push_back(std::move(a));
    s.retry.push_back(std::make_unique<net::steady_timer>(s.ioc));
  }
  s.release_timer.emplace(s.ioc);
  s.room_timer.emplace(s.ioc);
  s.running = true;
  for (size_t i = 0; i < s.acceptors.size(); ++i) s.accept(i, 2ms);
  {
    std::stop_callback on_end(ctx.stop_token(),
                              [&s] { net::post(s.ioc, [&s] { s.startShutdown(); }); });
    for (;;) {
      try {
        s.ioc.run();
        break;
      } catch (const std::exception& e) {
        s.report("http: internal error", e.what());
      }
    }
  }
  s.workers.join();
  s.running = false;
  s.acceptors.clear();
  s.removeSocketFiles();
  if (s.accept_error) return *s.accept_error;
  return base::ok();
}

}  // namespace quillmar::httpserver
