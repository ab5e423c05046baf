// The crawler verification's DNS: PTR, A and AAAA questions sent over UDP to the name servers of
// /etc/resolv.conf (read again when it changes), each answer waited for no longer than the caller's
// context allows. The C library's getnameinfo and getaddrinfo cannot be given a time limit; a name
// server that never answers would hold a verification for the library's own retries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "shield/engine.h"
#include "shield/follow.h"

namespace quillmar::shield {
namespace {

using std::chrono::milliseconds;

constexpr std::uint16_t kTypeA = 1, kTypePTR = 12, kTypeAAAA = 28;
constexpr std::size_t kMaxAnswer = 4096;

struct Server {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

bool portOf(std::string_view text, std::uint16_t& port) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port != 0;
}

std::optional<Server> serverOf(std::string_view text) {
  // "ip" or "ip:port" / "[ip6]:port".
  std::string host(text);
  std::uint16_t port = 53;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') {
      if (!portOf(text.substr(close + 2), port)) return std::nullopt;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (!portOf(text.substr(colon + 1), port)) return std::nullopt;
  }
  Server s;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    s.len = sizeof(sockaddr_in);
    return s;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    s.len = sizeof(sockaddr_in6);
    return s;
  }
  return std::nullopt;
}

// The question's bytes: a header asking for recursion, one question of name and type, class IN.
std::optional<std::string> question(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string q;
  auto u16 = [&](std::uint16_t v) {
    q += static_cast<char>(v >> 8);
    q += static_cast<char>(v & 0xff);
  };
  u16(id);
  u16(0x0100);  // RD
  u16(1);
  u16(0);
  u16(0);
  u16(0);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  for (const std::string& label : base::split(name, ".")) {
    if (label.empty() || label.size() > 63) return std::nullopt;
    q += static_cast<char>(label.size());
    q += label;
  }
  q += '\0';
  u16(type);
  u16(1);
  return q;
}

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

using Answers = DNSAnswers;

// A question's id, unpredictable: drawn from the system's random bytes, taken a few hundred at a
// time.
std::uint16_t questionID() {
  thread_local std::array<std::uint16_t, 256> pool;
  thread_local std::size_t left = 0;
  if (left == 0) {
    std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(pool.data()), sizeof pool);
    if (!base::random_bytes(bytes).ok()) return 0;
    left = pool.size();
  }
  return pool[--left];
}

// The answers of type want in a reply to q; none when the reply is not one to q.
std::optional<Answers> parseReply(const std::string& q, const unsigned char* msg, std::size_t len,
                                  std::uint16_t want) {
  if (len < q.size() || get16(msg) != get16(reinterpret_cast<const unsigned char*>(q.data()))) {
    return std::nullopt;
  }
  if ((msg[2] & 0x80) == 0) return std::nullopt;  // not a response
  // The question must come back as it was asked (names compared without regard to case).
  if (get16(msg + 4) != 1 || base::to_lower_ascii(std::string_view(
                                 reinterpret_cast<const char*>(msg) + 12, q.size() - 12)) !=
                                 base::to_lower_ascii(std::string_view(q).substr(12))) {
    return std::nullopt;
  }
  Answers a;
  a.rcode = msg[3] & 0x0f;
  if ((msg[2] & 0x02) != 0) {  // truncated: the answer does not fit a datagram
    a.rcode = 2;
    return a;
  }
  const unsigned count = get16(msg + 6);
  const unsigned char* end = msg + len;
  const unsigned char* p = msg + q.size();
  for (unsigned i = 0; i < count; ++i) {
    const int skip = ::dn_skipname(p, end);
    if (skip < 0 || p + skip + 10 > end) break;
    p += skip;
    const std::uint16_t type = get16(p);
    const std::uint16_t klass = get16(p + 2);
    const std::uint16_t rdlen = get16(p + 8);
    p += 10;
    if (p + rdlen > end) break;
    if (klass == 1 && type == want) {
      if (type == kTypePTR) {
        // The data is one host name, exactly: not the root name (an empty one), and nothing read
        // past the record, which a record of no data would make the next one's name.
        char name[NS_MAXDNAME];
        if (::dn_expand(msg, end, p, name, sizeof name) == rdlen && name[0] != '\0') {
          a.values.emplace_back(name);
        }
      } else if (type == kTypeA && rdlen == 4) {
        a.values.push_back(fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]));
      } else if (type == kTypeAAAA && rdlen == 16) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), p, 16);
        a.values.push_back(base::to_string(base::IPAddr::v6(b)));
      }
    }
    p += rdlen;
  }
  return a;
}

std::vector<Server> serversOf(const std::vector<std::string>& texts) {
  std::vector<Server> list;
  for (const std::string& t : texts) {
    if (auto v = serverOf(t)) list.push_back(*v);
  }
  return list;
}

// The name servers of a resolv.conf (at most three, as the C library takes them).
std::vector<Server> confServers(const std::string& path) {
  std::vector<std::string> servers;
  std::ifstream conf(path);
  for (std::string line; std::getline(conf, line) && servers.size() < 3;) {
    auto fields = base::fields(line);
    if (fields.size() >= 2 && fields[0] == "nameserver") {
      std::string ns(fields[1]);
      if (auto pct = ns.find('%'); pct != std::string::npos) ns.resize(pct);
      if (ns.find(':') != std::string::npos) ns = "[" + ns + "]";
      servers.push_back(ns);
    }
  }
  // As the C library: without a name server line, the one on this host.
  if (servers.empty()) servers.push_back("127.0.0.1");
  return serversOf(servers);
}

class DNSResolver final : public Resolver {
 public:
  explicit DNSResolver(std::vector<Server> servers) : fixed_(std::move(servers)) {}
  // The servers of the file, read again when it changes.
  explicit DNSResolver(std::string conf) : conf_(std::move(conf)) {}

  base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                    const std::string& addr) override {
    auto ip = base::parse_ip(addr);
    if (!ip) return base::Error("lookup " + addr + ": unrecognized address");
    std::string name;
    if (auto v4 = ip->to4()) {
      const auto& b = *v4;
      name = fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      for (int i = 15; i >= 0; --i) {
        const std::uint8_t v = ip->bytes[static_cast<std::size_t>(i)];
        name += kHex[v & 15];
        name += '.';
        name += kHex[v >> 4];
        name += '.';
      }
      name += "ip6.arpa";
    }
    auto a = QM_TRY(ask(ctx, addr, name, kTypePTR));
    if (a.empty()) return base::Error("lookup " + addr + ": no such host");
    return a;
  }

  base::Result<std::vector<std::string>> LookupHostOf(const base::Context& ctx,
                                                      const std::string& host, bool v6) override {
    auto a = QM_TRY(ask(ctx, host, host, v6 ? kTypeAAAA : kTypeA));
    if (a.empty()) return base::Error("lookup " + host + ": no such host");
    return a;
  }

  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    const std::string& host) override {
    auto v4 = ask(ctx, host, host, kTypeA);
    auto v6 = ask(ctx, host, host, kTypeAAAA);
    std::vector<std::string> out;
    if (v4.ok()) out = *v4;
    if (v6.ok()) out.insert(out.end(), v6->begin(), v6->end());
    if (out.empty())
      return !v4.ok() ? std::move(v4).error() : base::Error("lookup " + host + ": no such host");
    return out;
  }

 private:
  // One question to the servers in turn, two rounds, each wait cut short by the context.
  base::Result<std::vector<std::string>> ask(const base::Context& ctx, const std::string& what,
                                             const std::string& name, std::uint16_t type) {
    const std::vector<Server> servers = current();
    if (servers.empty()) return base::Error("lookup " + what + ": no name server");
    auto q = question(questionID(), name, type);
    if (!q) return base::Error("lookup " + what + ": invalid name");
    std::string last = "no answer";
    for (int round = 0; round < 2; ++round) {
      for (const Server& s : servers) {
        if (auto e = ctx.err()) return base::wrap("lookup " + what, *e);
        auto a = askOne(ctx, s, *q, type, round == 0 ? milliseconds(1500) : milliseconds(3000));
        if (!a) continue;
        if (a->rcode == 3) return base::Error("lookup " + what + ": no such host");
        if (a->rcode != 0) {
          last = fmt::format("server failure (rcode {})", a->rcode);
          continue;
        }
        return a->values;
      }
    }
    if (auto e = ctx.err()) return base::wrap("lookup " + what, *e);
    return base::Error("lookup " + what + ": " + last);
  }

  std::optional<Answers> askOne(const base::Context& ctx, const Server& s, const std::string& q,
                                std::uint16_t type, milliseconds wait) {
    base::unique_fd fd(::socket(s.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&s.addr), s.len) != 0 ||
        ::send(fd.get(), q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size())) {
      return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    std::array<unsigned char, kMaxAnswer> buf;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (auto r = ctx.remaining()) left = std::min(left, std::chrono::ceil<milliseconds>(*r));
      if (ctx.done() || left.count() <= 0) return std::nullopt;
      // Short slices: a cancelled context is noticed soon.
      pollfd p{fd.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
      if (n <= 0) continue;
      const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return std::nullopt;  // refused: the next server
      }
      if (auto a = parseReply(q, buf.data(), static_cast<std::size_t>(got), type)) return a;
    }
  }

  std::vector<Server> current() {
    if (conf_.empty()) return fixed_;
    struct stat st {};
    const bool seen = ::stat(conf_.c_str(), &st) == 0;
    std::lock_guard lk(mu_);
    if (!read_ || (seen && (st.st_mtim.tv_sec != mtime_.tv_sec ||
                            st.st_mtim.tv_nsec != mtime_.tv_nsec || st.st_ino != ino_))) {
      fixed_ = confServers(conf_);
      read_ = true;
      if (seen) {
        mtime_ = st.st_mtim;
        ino_ = st.st_ino;
      }
    }
    return fixed_;
  }

  const std::string conf_;
  std::mutex mu_;  // the servers read from conf_
  std::vector<Server> fixed_;
  bool read_ = false;
  timespec mtime_{};
  ino_t ino_ = 0;
};

}  // namespace

std::optional<DNSAnswers> ParseDNSReply(std::uint16_t id, std::string_view name, std::uint16_t type,
                                        std::string_view reply) {
  auto q = question(id, name, type);
  if (!q) return std::nullopt;
  return parseReply(*q, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), type);
}

std::shared_ptr<Resolver> DNSResolverAt(const std::vector<std::string>& servers) {
  return std::make_shared<DNSResolver>(serversOf(servers));
}

std::shared_ptr<Resolver> SystemResolver() {
  return std::make_shared<DNSResolver>(std::string("/etc/resolv.conf"));
}

}  // namespace quillmar::shield
