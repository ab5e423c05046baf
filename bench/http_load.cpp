// A small HTTP/1.1 load driver for the front proxy bench: kept-alive connections, one request in
// flight on each, over TLS or plain TCP, for a fixed time. Each connection leaves from its own
// loopback address (127.0.0.2 and up, as many as -spread says), so that a server that limits
// connections per client address sees many clients, as it would in the field.
//
// Usage: bench_http_load -host 127.0.0.1 -port 443 -path /api/x -c 100 -t 3 -d 10 [-tls]
//                        [-spread 200]
// Prints one line: requests, seconds, requests/s, p50 and p99 in ms, errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string host = "127.0.0.1";
  int port = 443;
  std::string path = "/";
  int connections = 100;
  int threads = 1;
  int seconds = 10;
  bool tls = false;
  int spread = 200;
};

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int index = 0;
  bool connected = false;
  bool writing = true;
  size_t written = 0;
  std::string in;
  Clock::time_point sent;
};

struct Totals {
  uint64_t requests = 0;
  uint64_t errors = 0;
  std::vector<uint32_t> latencies_us;
};

class Worker {
 public:
  Worker(const Settings& s, SSL_CTX* ctx, int first, int count, Clock::time_point end)
      : s_(s), ctx_(ctx), end_(end) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    request_ =
        "GET " + s.path + " HTTP/1.1\r\nHost: " + s.host + "\r\nUser-Agent: http_load\r\n\r\n";
    conns_.resize(size_t(count));
    for (int i = 0; i < count; ++i) conns_[size_t(i)].index = first + i;
  }
  ~Worker() { ::close(ep_); }

  void run() {
    for (auto& c : conns_) open(c);
    std::vector<epoll_event> events(256);
    while (Clock::now() < end_) {
      int n = ::epoll_wait(ep_, events.data(), int(events.size()), 100);
      for (int i = 0; i < n; ++i) step(*static_cast<Conn*>(events[size_t(i)].data.ptr));
    }
    for (auto& c : conns_) close(c);
  }

  Totals totals;

 private:
  void open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s_.spread > 0) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl(0x7f000002u + uint32_t(c.index % s_.spread));
      ::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(s_.port));
    ::inet_pton(AF_INET, s_.host.c_str(), &dst.sin_addr);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    c.connected = false;
    c.writing = true;
    c.written = 0;
    c.in.clear();
    if (s_.tls) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_connect_state(c.ssl);
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void close(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  void reopen(Conn& c) {
    ++totals.errors;
    close(c);
    if (Clock::now() < end_) open(c);
  }

  void want(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Another step of the connection's one request; returns when it must wait.
  void step(Conn& c) {
    for (;;) {
      if (!c.connected) {
        if (!c.ssl) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return reopen(c);
          c.connected = true;
        } else {
          int rc = SSL_do_handshake(c.ssl);
          if (rc != 1) {
            int e = SSL_get_error(c.ssl, rc);
            if (e == SSL_ERROR_WANT_READ) return want(c, EPOLLIN);
            if (e == SSL_ERROR_WANT_WRITE) return want(c, EPOLLOUT);
            return reopen(c);
          }
          c.connected = true;
        }
        c.sent = Clock::now();
      }
      if (c.writing) {
        const char* p = request_.data() + c.written;
        int left = int(request_.size() - c.written);
        long n;
        if (c.ssl) {
          n = SSL_write(c.ssl, p, left);
          if (n <= 0) {
            int e = SSL_get_error(c.ssl, int(n));
            if (e == SSL_ERROR_WANT_READ) return want(c, EPOLLIN);
            if (e == SSL_ERROR_WANT_WRITE) return want(c, EPOLLOUT);
            return reopen(c);
          }
        } else {
          n = ::send(c.fd, p, size_t(left), MSG_NOSIGNAL);
          if (n < 0 && errno == EAGAIN) return want(c, EPOLLOUT);
          if (n <= 0) return reopen(c);
        }
        c.written += size_t(n);
        if (c.written < request_.size()) continue;
        c.writing = false;
        want(c, EPOLLIN);
      }
      char buf[16384];
      long n;
      if (c.ssl) {
        n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(c.ssl, int(n));
          if (e == SSL_ERROR_WANT_READ) return want(c, EPOLLIN);
          if (e == SSL_ERROR_WANT_WRITE) return want(c, EPOLLOUT);
          return reopen(c);
        }
      } else {
        n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EAGAIN) return want(c, EPOLLIN);
        if (n <= 0) return reopen(c);
      }
      c.in.append(buf, size_t(n));
      int done = complete(c.in);
      if (done < 0) return reopen(c);
      if (done == 0) continue;
      auto now = Clock::now();
      ++totals.requests;
      totals.latencies_us.push_back(
          uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
      if (std::string_view(c.in).substr(9, 1) != "2") ++totals.errors;
      if (now >= end_) return;
      c.in.clear();
      c.writing = true;
      c.written = 0;
      c.sent = now;
    }
  }

  // 1: a whole answer with a Content-Length body is in; 0: more to come; -1: unusable.
  static int complete(const std::string& in) {
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    size_t len = std::string::npos;
    for (size_t at = in.find("\r\n"); at < head; at = in.find("\r\n", at + 2)) {
      std::string_view line(in.data() + at + 2, in.find("\r\n", at + 2) - at - 2);
      if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0) {
        len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
    }
    if (len == std::string::npos) return -1;
    return in.size() >= head + 4 + len ? 1 : 0;
  }

  const Settings& s_;
  SSL_CTX* ctx_;
  Clock::time_point end_;
  int ep_;
  std::string request_;
  std::vector<Conn> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "-host")
      s.host = next();
    else if (a == "-port")
      s.port = std::atoi(next().c_str());
    else if (a == "-path")
      s.path = next();
    else if (a == "-c")
      s.connections = std::atoi(next().c_str());
    else if (a == "-t")
      s.threads = std::atoi(next().c_str());
    else if (a == "-d")
      s.seconds = std::atoi(next().c_str());
    else if (a == "-tls")
      s.tls = true;
    else if (a == "-spread")
      s.spread = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(s.seconds);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < s.threads; ++t) {
    int first = s.connections * t / s.threads;
    int last = s.connections * (t + 1) / s.threads;
    workers.push_back(std::make_unique<Worker>(s, ctx, first, last - first, end));
  }
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Totals all;
  for (auto& w : workers) {
    all.requests += w->totals.requests;
    all.errors += w->totals.errors;
    all.latencies_us.insert(all.latencies_us.end(), w->totals.latencies_us.begin(),
                            w->totals.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  auto pct = [&](double p) {
    if (all.latencies_us.empty()) return 0.0;
    size_t i = std::min(all.latencies_us.size() - 1, size_t(p * double(all.latencies_us.size())));
    return all.latencies_us[i] / 1000.0;
  };
  std::printf("requests %llu seconds %.2f rps %.0f p50_ms %.2f p99_ms %.2f errors %llu\n",
              static_cast<unsigned long long>(all.requests), secs, double(all.requests) / secs,
              pct(0.50), pct(0.99), static_cast<unsigned long long>(all.errors));
  SSL_CTX_free(ctx);
  return 0;
}
