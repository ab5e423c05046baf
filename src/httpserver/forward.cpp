// Passing requests on: the upstream's connections and their pool, and the relay of an answer (or
// of an upgraded connection) to the client, all on the serving thread.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/container/small_vector.hpp>

#include "base/http_status.h"
#include "httpserver/connection.h"
#include "httpserver/message.h"

namespace quillmar::httpserver {

struct Upstream::Impl {
  using Socket = std::unique_ptr<internal::AnyStream>;

  std::string address;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  size_t max_idle = 0;
  // Set for TLS; outlives the idle connections that use it.
  std::optional<boost::asio::ssl::context> tls;
  std::string server_name;
  std::function<bool(uid_t)> accept_owner;
  std::mutex mu;
  // Idle connections by the io_context they are registered with (a server's).
  std::map<const void*, std::vector<Socket>> idle;

  int family() const { return addr.ss_family; }

  // An idle connection of the io_context (one the upstream closed meanwhile is found out when
  // its answer does not come, and replaced).
  std::optional<Socket> take(const void* ioc) {
    std::lock_guard lock(mu);
    auto it = idle.find(ioc);
    if (it == idle.end() || it->second.empty()) return std::nullopt;
    std::optional<Socket> s(std::move(it->second.back()));
    it->second.pop_back();
    return s;
  }

  void put(const void* ioc, Socket s) {
    std::lock_guard lock(mu);
    auto& list = idle[ioc];
    if (list.size() >= max_idle) return;  // closed as s goes
    list.push_back(std::move(s));
  }

  void drop(const void* ioc) {
    std::vector<Socket> gone;
    std::lock_guard lock(mu);
    auto it = idle.find(ioc);
    if (it == idle.end()) return;
    gone = std::move(it->second);
    idle.erase(it);
  }
};

base::Result<std::shared_ptr<Upstream>> Upstream::Make(const std::string& address, size_t max_idle,
                                                       std::optional<UpstreamTls> tls,
                                                       std::function<bool(uid_t)> accept_owner) {
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->max_idle = max_idle;
  impl->accept_owner = std::move(accept_owner);
  if (tls) {
    if (address.starts_with('/')) {
      return base::Error(fmt::format("upstream {}: TLS over a unix socket", address));
    }
    SSL_CTX* ctx = impl->tls.emplace(boost::asio::ssl::context::tls_client).native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return base::Error("tls: cannot set the minimum version");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    impl->server_name = tls->server_name;
  }
  if (address.starts_with('/')) {
    sockaddr_un un{};
    if (address.size() >= sizeof un.sun_path) {
      return base::Error(fmt::format("dial unix {}: invalid argument", address));
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    std::memcpy(&impl->addr, &un, sizeof un);
    impl->addr_len = sizeof un;
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return base::Error(fmt::format("address {}: missing port in address", address));
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      return base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
    }
    std::memcpy(&impl->addr, res->ai_addr, res->ai_addrlen);
    impl->addr_len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  return std::shared_ptr<Upstream>(new Upstream(std::move(impl)));
}

Upstream::Upstream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Upstream::~Upstream() = default;

bool HopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (internal::iequals(name, h)) return true;
  }
  return false;
}

namespace internal {

namespace {

constexpr size_t kPiece = kRelayPiece;

// States of a connection the listener has not yet made a socket of (its accept queue was full
// when the handshake ended, say): the kernel gives no owner for it.
constexpr uint8_t kSynRecv = 3;      // TCP_SYN_RECV
constexpr uint8_t kNewSynRecv = 12;  // TCP_NEW_SYN_RECV

// Asks the kernel's socket table (sock_diag) for the socket whose own address is self and whose
// peer is peer; its owner's uid, or none when there is no such socket of this machine. With no
// peer (a zero address and port) the lookup finds the listener a connection to self reaches.
std::optional<uid_t> socketOwner(int family, const void* self_addr, uint16_t self_port,
                                 const void* peer_addr, uint16_t peer_port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = self_port;
  msg.req.id.idiag_dport = peer_port;
  const size_t len = family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, self_addr, len);
  std::memcpy(msg.req.id.idiag_dst, peer_addr, len);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        break;
      }
    }
  }
  ::close(nl);
  return owner;
}

// The owner of the listener that a connection to a socket of this machine reached (none when
// the other end is not a socket of this machine). The connection's own socket is not asked
// about: it belongs to whoever accepted it, a server's worker that dropped its rights say, or
// to the listener's owner while it waits to be accepted.
std::optional<uid_t> listenerOwner(int family, const void* addr, uint16_t port, const void* from,
                                   uint16_t from_port) {
  auto owner = socketOwner(family, addr, port, from, from_port);
  if (!owner) return std::nullopt;
  static constexpr std::array<unsigned char, 16> kNone{};
  if (auto listener = socketOwner(family, addr, port, kNone.data(), 0)) return listener;
  return owner;
}

// Whether the other end of a connected TCP socket is a socket of this machine (a loopback
// address, or the address the connection leaves from), and if so the uid that owns its listener
// (none when it cannot be read).
std::pair<bool, std::optional<uid_t>> peerOwner(int fd) {
  sockaddr_storage me{}, peer{};
  socklen_t ml = sizeof me, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return {true, std::nullopt};
  }
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& m = reinterpret_cast<const sockaddr_in&>(me);
    const bool local =
        (ntohl(p.sin_addr.s_addr) >> 24) == 127 || p.sin_addr.s_addr == m.sin_addr.s_addr;
    auto owner = listenerOwner(AF_INET, &p.sin_addr, p.sin_port, &m.sin_addr, m.sin_port);
    if (!owner) {
      // The listener may be an IPv6 socket that takes IPv4 too.
      in6_addr pm{}, mm{};
      pm.s6_addr[10] = pm.s6_addr[11] = mm.s6_addr[10] = mm.s6_addr[11] = 0xff;
      std::memcpy(&pm.s6_addr[12], &p.sin_addr, 4);
      std::memcpy(&mm.s6_addr[12], &m.sin_addr, 4);
      owner = listenerOwner(AF_INET6, &pm, p.sin_port, &mm, m.sin_port);
    }
    return {local || owner.has_value(), owner};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& m = reinterpret_cast<const sockaddr_in6&>(me);
    const bool local = IN6_IS_ADDR_LOOPBACK(&p.sin6_addr) ||
                       std::memcmp(&p.sin6_addr, &m.sin6_addr, sizeof p.sin6_addr) == 0;
    auto owner = listenerOwner(AF_INET6, &p.sin6_addr, p.sin6_port, &m.sin6_addr, m.sin6_port);
    return {local || owner.has_value(), owner};
  }
  return {false, std::nullopt};
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!isToken(name)) return;
  out.append(name);
  out += ": ";
  const size_t start = out.size();
  out.append(value);
  for (size_t i = out.find_first_of("\r\n", start); i != std::string::npos;
       i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
  out += "\r\n";
}

std::string_view reason(int status) {
  const std::string_view text = base::http_status_text(status);
  return text.empty() ? "Status" : text;
}

// A Transfer-Encoding, when there is one, is one "chunked" and nothing else: the body of any other
// coding would reach the client still coded, and without the header that says so.
bool plainChunked(const UpstreamParser::value_type& msg) {
  int seen = 0;
  for (const auto& field : msg) {
    if (!iequals(field.name_string(), "Transfer-Encoding")) continue;
    if (++seen > 1) return false;
    std::string_view t = field.value();
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!iequals(t, "chunked")) return false;
  }
  return true;
}

}  // namespace

void prepareUpstreamParser(UpstreamParser& p, bool head_request) {
  p.header_limit(kMaxUpstreamHead);
  p.body_limit(boost::none);
  if (head_request) p.skip(true);
}

AnswerKind classifyAnswer(const UpstreamParser& p) {
  const unsigned status = p.get().result_int();
  if (status < 100) return AnswerKind::Broken;
  if (status == 101) return AnswerKind::Upgrade;
  if (status < 200) return AnswerKind::Interim;
  if (!plainChunked(p.get())) return AnswerKind::Broken;
  return AnswerKind::Final;
}

namespace {

void appendLength(std::string& out, std::uint64_t length) {
  const fmt::format_int n(length);
  out += "Content-Length: ";
  out.append(n.data(), n.size());
  out += "\r\n";
}

// Calls visit(name, value) for each of the upstream's headers that is passed on: hop-by-hop ones
// and those a Connection header names left out.
template <class Visit>
void forEachAnswerHeader(const UpstreamParser::value_type& msg, Visit&& visit) {
  // Every Connection header counts: a second one names hop-by-hop headers just as well. (Held
  // in place: an answer rarely has more than one.)
  boost::container::small_vector<std::string_view, 4> named;
  for (const auto& field : msg) {
    if (iequals(field.name_string(), "Connection")) named.push_back(field.value());
  }
  for (const auto& field : msg) {
    const std::string_view name = field.name_string();
    if (HopByHop(name)) continue;
    if (std::any_of(named.begin(), named.end(),
                    [&](std::string_view v) { return hasToken(v, name); })) {
      continue;
    }
    visit(name, std::string_view(field.value()));
  }
}

// answerHead with the upstream's headers given as for_each(visit), visit(name, value) for each.
template <class ForEach>
AnswerHead answerHeadOf(int status, const ForEach& for_each, boost::optional<std::uint64_t> length,
                        const Headers& first, const Headers& replace, const ClientSide& client,
                        std::string text) {
  AnswerHead h;
  h.close_after = client.close_after;
  const bool no_body = client.head || status == 204 || status == 304;
  h.text = std::move(text);
  h.text.clear();
  h.text += "HTTP/1.1 ";
  const fmt::format_int code(status);
  h.text.append(code.data(), code.size());
  h.text += ' ';
  h.text += reason(status);
  h.text += "\r\n";
  for (const auto& [k, v] : first) appendHeader(h.text, k, v);
  // A Content-Length of replace's stands in for the upstream's.
  bool length_sent = std::any_of(replace.begin(), replace.end(), [](const auto& kv) {
    return iequals(kv.first, "Content-Length");
  });
  for_each([&](std::string_view name, std::string_view value) {
    bool replaced = false;
    for (const auto& kv : replace) replaced = replaced || iequals(kv.first, name);
    if (replaced) return;
    if (iequals(name, "Content-Length")) {
      // The length the parser read (a list of one value, or the same field repeated, counts
      // once), never on a 204, and not for a body that is framed otherwise.
      if (length_sent || !length || status == 204) return;
      appendLength(h.text, *length);
      length_sent = true;
      return;
    }
    appendHeader(h.text, name, value);
  });
  // Even when the upstream's Connection header named it: the length frames the answer.
  if (length && !length_sent && status != 204) appendLength(h.text, *length);
  for (const auto& [k, v] : replace) appendHeader(h.text, k, v);
  if (!no_body && !length) {
    if (client.version >= 11) {
      h.text += "Transfer-Encoding: chunked\r\n";
      h.chunked = true;
    } else {
      h.close_after = true;
    }
  }
  if (h.close_after) {
    h.text += "Connection: close\r\n";
  } else if (client.version == 10) {
    h.text += "Connection: keep-alive\r\n";
  }
  h.text += "\r\n";
  return h;
}

}  // namespace

Headers answerHeaders(const UpstreamParser::value_type& msg) {
  Headers answer;
  forEachAnswerHeader(msg, [&](std::string_view name, std::string_view value) {
    answer.emplace_back(name, value);
  });
  return answer;
}

AnswerHead answerHead(int status, const Headers& answer, boost::optional<std::uint64_t> length,
                      const Headers& first, const Headers& replace, const ClientSide& client) {
  auto each = [&](const auto& visit) {
    for (const auto& [name, value] : answer) visit(name, value);
  };
  return answerHeadOf(status, each, length, first, replace, client, {});
}

void BodyFramer::offer(UpstreamParser& p, size_t size) {
  size = std::min(size, kRelayPiece);
  if (size > body_size_) {
    body_ = std::make_unique_for_overwrite<char[]>(size);
    body_size_ = size;
  }
  auto& b = p.get().body();
  b.data = body_.get();
  b.size = size;
  b.more = true;
  offered_ = size;
}

void BodyFramer::take(const UpstreamParser& p, std::string& out) {
  const auto& b = p.get().body();
  const size_t got = offered_ - b.size;
  offered_ = b.size;
  if (got == 0) return;
  // The parser moves data past what it wrote.
  const char* start = static_cast<const char*>(b.data) - got;
  if (chunked_) out += fmt::format("{:x}\r\n", got);
  out.append(start, got);
  if (chunked_) out += "\r\n";
}

error_code BodyFramer::putBuffered(UpstreamParser& p, beast::flat_buffer& buf, std::string& out) {
  error_code ec;
  while (buf.size() > 0 && !p.is_done()) {
    offer(p, buf.size());
    const size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    // need_more: the rest comes with the next read.
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    take(p, out);
    if (ec || used == 0) break;
  }
  return ec;
}

bool BodyFramer::finish(const UpstreamParser& p, std::string& out) {
  if (!p.is_done()) return false;
  if (chunked_ && !ended_) out += "0\r\n\r\n";
  ended_ = true;
  return true;
}

class Relay final : public Relaying, public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<Connection> c, Forward f)
      : c_(std::move(c)), f_(std::move(f)), up_(f_.upstream->impl()) {
    // The buffers the connection's last relay left: a request that fits them allocates none.
    Connection::RelayBuffers& kept = c_->relay_buffers_;
    out_ = std::move(kept.out);
    out_.clear();
    wbuf_ = std::move(kept.wbuf);
    wbuf_.clear();
    ubuf_ = std::move(kept.ubuf);
    ubuf_.clear();
  }

  void start() {
    // A body still to come is streamed: it cannot be sent again on a second connection, so it
    // never goes on a kept-alive one that the upstream may have closed meanwhile.
    streaming_ = c_->bodyPending();
    request();
    c_->srv_.upstreams.insert(f_.upstream);
    if (streaming_) {
      connect();
      return;
    }
    auto idle = up_.take(&c_->srv_.ioc);
    if (!idle) {
      connect();
      return;
    }
    sock_ = std::move(*idle);
    reused_ = true;
    send();
  }

  void abort() override {
    aborted_ = true;
    closeUpstream();
  }

 private:
  bool gone() const { return aborted_ || c_->closed_; }

  void closeUpstream() {
    error_code ignored;
    if (sock_) sock_->lowest().close(ignored);
    if (raw_) raw_->close(ignored);
  }

  // The request as it goes upstream.
  void request() {
    size_t size = f_.method.size() + f_.target.size() + 64 + f_.body.size();
    for (const auto& [k, v] : f_.headers) size += k.size() + v.size() + 4;
    out_.reserve(size);
    out_ += f_.method;
    out_ += ' ';
    out_ += f_.target;
    out_ += " HTTP/1.1\r\n";
    for (const auto& [k, v] : f_.headers) {
      if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
      appendHeader(out_, k, v);
    }
    if (streaming_) {
      if (auto len = c_->parser_->content_length()) {
        out_ += fmt::format("Content-Length: {}\r\n", f_.body.size() + *len);
      } else {
        out_ += "Transfer-Encoding: chunked\r\n";
        chunked_up_ = true;
      }
    } else if (!f_.body.empty() || f_.method == "POST" || f_.method == "PUT" ||
               f_.method == "PATCH") {
      out_ += fmt::format("Content-Length: {}\r\n", f_.body.size());
    }
    out_ += "\r\n";
    out_ += f_.body;
  }

  void connect() {
    reused_ = false;
    sock_.reset();
    raw_.emplace(c_->stream_->get_executor());
    error_code ec;
    raw_->open(Protocol(up_.family(), 0), ec);
    if (ec) {
      fail();
      return;
    }
    c_->setTimeout(c_->opts_.idle_timeout);
    raw_->async_connect(
        Protocol::endpoint(&up_.addr, up_.addr_len), [self = shared_from_this()](error_code ec) {
          if (self->gone()) return self->done();
          if (ec) return self->fail();
          if (self->up_.family() != AF_UNIX) {
            int one = 1;
            ::setsockopt(self->raw_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (self->up_.accept_owner) {
              auto [local, owner] = peerOwner(self->raw_->native_handle());
              if (local && (!owner || !self->up_.accept_owner(*owner))) {
                if (!owner) {
                  self->c_->srv_.report(fmt::format("http: upstream {} refused", self->up_.address),
                                        "the owner of its socket cannot be read");
                }
                return self->fail();
              }
            }
          }
          Protocol::socket raw = std::move(*self->raw_);
          self->raw_.reset();
          if (!self->up_.tls) {
            self->sock_ = plainStream(std::move(raw));
            return self->send();
          }
          self->sock_ = tlsClientStream(std::move(raw), *self->up_.tls, self->up_.server_name);
          self->sock_->handshake([self](error_code ec) {
            if (self->gone()) return self->done();
            if (ec) return self->fail();
            self->send();
          });
        });
  }

  void send() {
    c_->setTimeout(c_->opts_.idle_timeout);
    net::async_write(*sock_, net::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (self->gone()) return self->done();
      if (ec) return self->retryOrFail(ec);
      self->ubuf_.clear();
      if (self->streaming_) return self->streamBody();
      self->readHead();
    });
  }

  // Passes the client's body on a piece at a time: one piece read (within the body's limits),
  // then written upstream, then the next.
  void streamBody() {
    Connection& c = *c_;
    auto& parser = *c.parser_;
    if (parser.is_done()) {
      if (!chunked_up_) return readHead();
      piece_ = "0\r\n\r\n";
      return net::async_write(*sock_, net::buffer(piece_),
                              [self = shared_from_this()](error_code ec, size_t) {
                                if (self->gone()) return self->done();
                                if (ec) return self->fail();
                                self->readHead();
                              });
    }
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kPiece);
    auto& b = parser.get().body();
    b.data = in_.get();
    b.size = kPiece;
    b.more = true;
    c.setTimeout(c.bodyWait());
    http::async_read_some(
        *c.stream_, c.buf_, parser, [self = shared_from_this()](error_code ec, size_t) {
          if (self->gone()) return self->done();
          Connection& c = *self->c_;
          if (ec == http::error::need_buffer) ec = {};
          const size_t got = kPiece - c.parser_->get().body().size;
          if (ec) {
            if (Connection::isParseError(ec)) {
              c.close_after_ = c.linger_ = true;
              return self->answerInstead(Response{
                  400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"});
            }
            return self->closeBoth();
          }
          self->streamed_ += got;
          if (self->streamed_ > c.opts_.max_streamed_body_bytes) {
            c.close_after_ = c.linger_ = true;
            return self->answerInstead(Response{413,
                                                {{"Content-Type", "text/plain; charset=utf-8"}},
                                                "413 Request Entity Too Large"});
          }
          if (got == 0) return self->streamBody();
          self->piece_.clear();
          if (self->chunked_up_) self->piece_ = fmt::format("{:x}\r\n", got);
          self->piece_.append(self->in_.get(), got);
          if (self->chunked_up_) self->piece_ += "\r\n";
          c.setTimeout(c.opts_.idle_timeout);
          net::async_write(*self->sock_, net::buffer(self->piece_), [self](error_code ec, size_t) {
            if (self->gone()) return self->done();
            if (ec) return self->fail();
            self->streamBody();
          });
        });
  }

  void readHead() {
    parser_.emplace();
    prepareUpstreamParser(*parser_, c_->req_.method == "HEAD");
    http::async_read_header(*sock_, ubuf_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (self->gone()) return self->done();
                              if (ec) return self->retryOrFail(ec);
                              self->onHead();
                            });
  }

  // A kept-alive connection that the upstream closed before answering is replaced once.
  void retryOrFail(error_code ec) {
    const bool ended = ec == http::error::end_of_stream || ec == net::error::eof ||
                       ec == net::error::connection_reset || ec == net::error::broken_pipe ||
                       ec == net::ssl::error::stream_truncated;
    if (ended && reused_ && !retried_ && ubuf_.size() == 0) {
      retried_ = true;
      closeUpstream();
      connect();
      return;
    }
    fail();
  }

  void fail() { answerInstead(std::move(f_.failed)); }

  // Drops the upstream's connection and answers the client with r.
  void answerInstead(Response r) {
    closeUpstream();
    auto c = c_;
    // The rest of a body on its way is not read: the connection ends after the answer.
    if (c->bodyPending()) c->close_after_ = c->linger_ = true;
    c->relay_.reset();
    c->onHandled(std::move(r), "");
  }

  void done() {
    closeUpstream();
    c_->relay_.reset();
  }

  void onHead() {
    auto& msg = parser_->get();
    const int status = int(msg.result_int());
    // The upstream has begun to answer: the request is never sent again.
    retried_ = true;
    switch (classifyAnswer(*parser_)) {
      case AnswerKind::Upgrade:
        if (f_.upgrade) return upgrade();
        return fail();
      // Interim answers (100 Continue, 103 Early Hints) are not passed on.
      case AnswerKind::Interim:
        return readHead();
      case AnswerKind::Broken:
        return fail();
      case AnswerKind::Final:
        break;
    }

    Connection& c = *c_;
    const ClientSide client{.head = c.req_.method == "HEAD",
                            .version = c.req_.version,
                            .close_after = c.close_after_ || !c.keep_alive_ || c.srv_.draining};
    AnswerHead head;
    if (f_.on_answer) {
      Headers answer = answerHeaders(msg);
      if (auto instead = f_.on_answer(status, answer)) return answerInstead(std::move(*instead));
      head = answerHead(status, answer, parser_->content_length(), f_.first, f_.replace, client);
    } else {
      // Nothing changes the upstream's headers: they go from the parser to the client's head.
      auto each = [&](const auto& visit) { forEachAnswerHeader(msg, visit); };
      head = answerHeadOf(status, each, parser_->content_length(), f_.first, f_.replace, client,
                          std::move(wbuf_));
    }
    wbuf_ = std::move(head.text);
    close_after_ = head.close_after;
    framer_.emplace(head.chunked);
    // Whatever of the body came with the head goes out with it, in one write.
    if (!parser_->is_done() && ubuf_.size() > 0) {
      if (framer_->putBuffered(*parser_, ubuf_, wbuf_)) {
        c_->closeNow();
        return done();
      }
    }
    pump();
  }

  // Writes what is framed, then reads on until the answer is complete.
  void pump() {
    if (framer_->finish(*parser_, wbuf_)) finished_ = true;
    if (wbuf_.empty()) {
      if (finished_) return finish();
      return readBody();
    }
    // The limit set for the read before covers this write too.
    net::async_write(*c_->stream_, net::buffer(wbuf_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (self->gone()) return self->done();
                       if (ec) {
                         self->c_->closeNow();
                         return self->done();
                       }
                       self->wbuf_.clear();
                       if (self->finished_) return self->finish();
                       self->readBody();
                     });
  }

  void readBody() {
    framer_->offer(*parser_, kPiece);
    // Room for a whole piece per read, not what the head left.
    ubuf_.reserve(kPiece);
    c_->setTimeout(c_->opts_.idle_timeout);
    http::async_read_some(*sock_, ubuf_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (self->gone()) return self->done();
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec) {
                              // The answer is cut short: so is the client's.
                              self->c_->closeNow();
                              return self->done();
                            }
                            self->framer_->take(*self->parser_, self->wbuf_);
                            self->pump();
                          });
  }

  void finish() {
    // The upstream's connection is kept when it may be, and nothing more came on it.
    if (parser_->keep_alive() && ubuf_.size() == 0) {
      up_.put(&c_->srv_.ioc, std::move(sock_));
    }
    keepBuffers();
    auto c = c_;
    done();
    if (close_after_) {
      c->closeGracefully();
    } else {
      c->nextRequest(false);
    }
  }

  // Leaves the buffers for the connection's next relay, unless an answer made them large.
  void keepBuffers() {
    constexpr size_t kKeep = 16 * 1024;
    Connection::RelayBuffers& kept = c_->relay_buffers_;
    if (out_.capacity() <= kKeep) kept.out = std::move(out_);
    if (wbuf_.capacity() <= kKeep) kept.wbuf = std::move(wbuf_);
    if (ubuf_.capacity() <= kKeep) {
      ubuf_.clear();
      kept.ubuf = std::move(ubuf_);
    }
  }

  // ---- Upgraded connections: bytes both ways ----

  void upgrade() {
    Connection& c = *c_;
    c.state_ = Connection::State::TakenOver;
    c.take_close_on_shutdown_ = true;
    c.setTimeout({});
    if (c.srv_.draining) {
      c.closeNow();
      return done();
    }
    auto& msg = parser_->get();
    wbuf_ = fmt::format("HTTP/1.1 101 {}\r\n", msg.reason());
    for (const auto& field : msg) appendHeader(wbuf_, field.name_string(), field.value());
    wbuf_ += "\r\n";
    // Bytes the upstream sent after its answer, and the client after its request.
    wbuf_.append(static_cast<const char*>(ubuf_.cdata().data()), ubuf_.size());
    ubuf_.clear();
    to_upstream_.assign(static_cast<const char*>(c.buf_.cdata().data()), c.buf_.size());
    c.buf_.clear();
    net::async_write(*c.stream_, net::buffer(wbuf_),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec || self->gone()) return self->closeBoth();
                       self->wbuf_.resize(16384);
                       self->down();
                     });
    if (to_upstream_.empty()) {
      to_upstream_.resize(16384);
      up();
    } else {
      net::async_write(*sock_, net::buffer(to_upstream_),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec || self->gone()) return self->closeBoth();
                         self->to_upstream_.resize(16384);
                         self->up();
                       });
    }
  }

  void closeBoth() {
    c_->closeNow();
    done();
  }

  void down() {
    sock_->async_read_some(
        net::buffer(wbuf_), [self = shared_from_this()](error_code ec, size_t n) {
          if (ec || self->gone()) return self->closeBoth();
          net::async_write(*self->c_->stream_, net::buffer(self->wbuf_.data(), n),
                           [self](error_code ec, size_t) {
                             if (ec || self->gone()) return self->closeBoth();
                             self->down();
                           });
        });
  }

  void up() {
    c_->stream_->async_read_some(
        net::buffer(to_upstream_), [self = shared_from_this()](error_code ec, size_t n) {
          if (ec || self->gone()) return self->closeBoth();
          net::async_write(*self->sock_, net::buffer(self->to_upstream_.data(), n),
                           [self](error_code ec, size_t) {
                             if (ec || self->gone()) return self->closeBoth();
                             self->up();
                           });
        });
  }

  std::shared_ptr<Connection> c_;
  Forward f_;
  Upstream::Impl& up_;
  // The upstream's connection once connected (or taken idle), and the socket while connecting.
  std::unique_ptr<AnyStream> sock_;
  std::optional<Protocol::socket> raw_;
  bool reused_ = false;
  bool retried_ = false;
  bool aborted_ = false;
  bool close_after_ = false;
  bool finished_ = false;
  // The client's body is passed on as it comes (Options::max_streamed_body_bytes).
  bool streaming_ = false;
  bool chunked_up_ = false;
  uint64_t streamed_ = 0;
  std::unique_ptr<char[]> in_;
  std::string piece_;
  std::string out_;
  beast::flat_buffer ubuf_;
  std::optional<UpstreamParser> parser_;
  std::optional<BodyFramer> framer_;
  std::string wbuf_;
  std::string to_upstream_;
};

void dropIdleUpstreams(Server::Impl& srv) {
  for (const auto& up : srv.upstreams) up->impl().drop(&srv.ioc);
}

void Connection::forward(Forward f) {
  if (!f.upstream) {
    onHandled(std::move(f.failed), "");
    return;
  }
  auto relay = std::make_shared<Relay>(shared_from_this(), std::move(f));
  relay_ = relay;
  relay->start();
}

}  // namespace internal
}  // namespace quillmar::httpserver
