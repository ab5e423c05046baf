// The HTTP side of the server: listeners, connections, requests and responses (Beast).
//
// Threads: serve() runs the io_context on the caller's thread, so every connection callback runs
// there and needs no locking. Handlers run on Workers threads; a finished handler posts its
// response back to the io_context, moving its reference to the connection along, so that a
// connection is always destroyed on the serving thread.
#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "httpserver/stream.h"

namespace quillmar::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using internal::AnyStream;
using internal::Protocol;
using Acceptor = net::basic_socket_acceptor<Protocol>;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kBodyChunk = 64 * 1024;
// How long a closing connection waits for the client to take the answer (and, with TLS, to
// send its close_notify) before the socket is closed.
constexpr auto kCloseWait = 1s;
// Handler threads that have had no work for this long end.
constexpr auto kWorkerIdle = 60s;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// True when the comma-separated header value holds this token.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a request target (origin form, absolute form or "*") into its percent-decoded path and
// its raw query. False for anything else or a broken escape.
bool split_target(std::string_view target, std::string& path, std::string& query) {
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto start = target.find_first_of("/?", scheme_end + 3);
    rest = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  auto q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  path.clear();
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = unhex(raw[i + 1]), lo = unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm g{};
  gmtime_r(&t, &g);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[g.tm_wday], g.tm_mday,
                     kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// "ip:port" of the peer of a TCP socket, with IPv4-mapped addresses in IPv4 form.
std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "";
}

// mkdir -p with mode for the missing directories.
base::Result<void> make_dirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return base::Error::os("mkdir", dir, ENOTDIR);
    return base::ok();
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) QM_CHECK(make_dirs(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();
    return base::Error::os("mkdir", dir, e);
  }
  return base::ok();
}

// Go's net.OpError text: "listen unix /x.sock: bind: address already in use".
base::Error listen_error(std::string_view net, std::string_view addr, std::string_view op, int e) {
  return base::Error(fmt::format("listen {} {}: {}: {}", net, addr, op, base::errno_text(e)),
                     base::Error::from_errno(e));
}

// Handler threads: a thread is started whenever a task would otherwise wait, and ends after a
// while without work.
class Workers {
 public:
  using Task = std::function<void()>;

  ~Workers() { join(); }

  void submit(Task task) {
    std::lock_guard lk(mu_);
    reap();
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    auto it = threads_.emplace(threads_.end());
    it->thread = std::jthread([this, it] { loop(it); });
  }

  // Runs what is queued, then ends every thread.
  void join() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : threads_) w.thread.join();
    threads_.clear();
    stop_ = false;
  }

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;
  };

  void loop(std::list<Worker>::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
      }
      if (stop_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, kWorkerIdle, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;
    }
    self->done = true;
  }

  // Joins threads that have ended (each set done as its last step under the lock).
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::list<Worker> threads_;
};

// What the server needs of a connection.
struct ConnBase {
  virtual ~ConnBase() = default;
  // Shutdown began: close now when no request is in progress.
  virtual void drain() = 0;
  // The grace is over: close now.
  virtual void kill() = 0;
};

}  // namespace

// ---- Request ----

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// ---- Server ----

struct Server::Impl {
  Handler handler;
  Options opts;
  ErrorHook on_error;

  struct Listener {
    int fd;
    int family;
  };
  std::vector<Listener> listeners;
  bool served = false;

  // Connections alive, in the order of nothing; touched on the serving thread only. Declared
  // before the io_context so that it outlives connections destroyed with it.
  std::set<ConnBase*> conns;
  bool running = false;
  bool draining = false;
  // Ends every handler's context when the shutdown grace runs out.
  base::Context hard = base::Context::background().with_cancel();
  std::optional<base::Error> accept_error;
  std::optional<net::ssl::context> ssl;

  net::io_context ioc{1};
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::unique_ptr<net::steady_timer>> retry;
  std::optional<net::steady_timer> grace;
  Workers workers;  // declared last: joined first

  Impl(Handler h, Options o, ErrorHook e)
      : handler(std::move(h)), opts(std::move(o)), on_error(std::move(e)) {}

  ~Impl() {
    for (auto& l : listeners) {
      if (l.fd >= 0) ::close(l.fd);
    }
  }

  void report(std::string_view msg, std::string_view err) {
    if (on_error) on_error(msg, err);
  }

  void accept(size_t i, std::chrono::milliseconds backoff);
  void start_connection(Protocol::socket socket, int family);
  void start_shutdown();

  void conn_gone(ConnBase* c) {
    conns.erase(c);
    if (running && draining && conns.empty() && grace) grace->cancel();
  }
};

namespace {

class Connection final : public ConnBase, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, std::unique_ptr<AnyStream> stream, std::string remote,
             std::optional<PeerCred> peer)
      : srv_(srv),
        opts_(srv.opts),
        stream_(std::move(stream)),
        timer_(stream_->get_executor()),
        remote_(std::move(remote)),
        peer_(peer) {}

  ~Connection() override { srv_.conn_gone(this); }

  void start() {
    srv_.conns.insert(this);
    if (stream_->tls()) {
      state_ = State::handshake;
      set_timeout(opts_.header_timeout);
      stream_->handshake([self = shared_from_this()](error_code ec) { self->on_handshake(ec); });
    } else {
      next_request(true);
    }
  }

  void drain() override {
    if (state_ == State::handshake || state_ == State::idle) close_now();
  }

  void kill() override { close_now(); }

 private:
  enum class State { handshake, idle, reading, handling, writing, closing };

  Protocol::socket& lowest() { return stream_->lowest(); }

  // Closes the connection when d passes before the next set_timeout (zero: no limit). The
  // generation tells a stale expiry (already queued when the limit was replaced) from the
  // current one.
  void set_timeout(std::chrono::milliseconds d) {
    ++timer_gen_;
    if (d.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->close_now();
    });
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    lowest().close(ignored);
  }

  void on_handshake(error_code ec) {
    if (ec) {
      if (!closed_) {
        srv_.report(
            fmt::format("http: TLS handshake error from {}", remote_),
            stream_->certificate_error().empty() ? ec.message() : stream_->certificate_error());
      }
      close_now();
      return;
    }
    next_request(true);
  }

  // Waits for the next request. The first request's header limit runs from the start of the
  // connection; a later one waits up to the idle limit for its first byte, then gets the header
  // limit for the rest of its header block.
  void next_request(bool first) {
    if (closed_) return;
    if (srv_.draining) {
      close_now();
      return;
    }
    req_ = Request{};
    body_.clear();
    parser_.reset();
    too_large_ = false;
    close_after_ = false;
    linger_ = false;
    req_ctx_.reset();
    if (buf_.size() > 0) {
      state_ = State::reading;
      set_timeout(opts_.header_timeout);
      read_header();
      return;
    }
    state_ = State::idle;
    set_timeout(first ? opts_.header_timeout : opts_.idle_timeout);
    stream_->async_read_some(buf_.prepare(kReadChunk),
                             [self = shared_from_this(), first](error_code ec, size_t n) {
                               self->buf_.commit(n);
                               if (ec || self->closed_) {
                                 self->close_now();
                                 return;
                               }
                               self->state_ = State::reading;
                               if (!first) self->set_timeout(self->opts_.header_timeout);
                               self->read_header();
                             });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);  // the cap is applied while reading, see read_body
    http::async_read_header(
        *stream_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  static bool is_parse_error(error_code ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void on_header(error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) {
      reject(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (is_parse_error(ec)) {
        reject(400, "400 Bad Request");
      } else {
        close_now();
      }
      return;
    }
    auto& msg = parser_->get();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.version = int(msg.version());
    if (!split_target(req_.target, req_.path, req_.query)) {
      reject(400, "400 Bad Request");
      return;
    }
    for (const auto& f : msg) req_.headers.emplace_back(f.name_string(), f.value());
    req_.remote_address = remote_;
    req_.peer = peer_;
    req_.tls = stream_->tls();
    keep_alive_ = msg.keep_alive();
    if (!parser_->is_done()) {
      if (req_.version >= 11 && iequals(req_.header("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        set_timeout(opts_.idle_timeout);
        net::async_write(*stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [self = shared_from_this()](error_code ec, size_t) {
                           if (ec) {
                             self->close_now();
                             return;
                           }
                           self->read_body();
                         });
        return;
      }
    }
    read_body();
  }

  // Reads the body into body_ a chunk at a time (each chunk within the idle limit), stopping one
  // byte past the cap.
  void read_body() {
    if (closed_) return;
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    set_timeout(opts_.idle_timeout);
    size_t old = body_.size();
    // One byte past the cap tells a body over it from one that fits exactly.
    size_t limit = std::max(opts_.max_body_bytes, opts_.max_body_bytes + 1);
    size_t room = std::min(kBodyChunk, limit - old);
    body_.resize(old + room);
    auto& b = parser_->get().body();
    b.data = body_.data() + old;
    b.size = room;
    b.more = true;
    http::async_read(*stream_, buf_, *parser_,
                     [self = shared_from_this(), old, room](error_code ec, size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       self->body_.resize(old + room - self->parser_->get().body().size);
                       if (self->closed_) return;
                       if (ec) {
                         if (is_parse_error(ec)) {
                           self->reject(400, "400 Bad Request");
                         } else {
                           self->close_now();
                         }
                         return;
                       }
                       if (self->body_.size() > self->opts_.max_body_bytes) {
                         self->body_.resize(self->opts_.max_body_bytes);
                         self->too_large_ = true;
                         self->close_after_ = true;
                         self->linger_ = true;
                         self->dispatch();
                         return;
                       }
                       self->read_body();
                     });
  }

  void dispatch() {
    state_ = State::handling;
    req_.body = std::move(body_);
    if (too_large_ && !opts_.on_body_too_large) {
      write_response(Response{
          413, {{"Content-Type", "text/plain; charset=utf-8"}}, "413 Request Entity Too Large"});
      return;
    }
    const Handler& h = too_large_ ? opts_.on_body_too_large : srv_.handler;
    req_ctx_ = srv_.hard.with_cancel();
    // The rest of the body of a too large request is still coming: nothing to watch for then.
    if (!too_large_) watch();
    auto work = net::prefer(srv_.ioc.get_executor(), net::execution::outstanding_work.tracked);
    srv_.workers.submit([self = shared_from_this(), &h, ctx = *req_ctx_, work]() mutable {
      std::optional<Response> res;
      std::string failure;
      try {
        res = h(ctx, self->req_);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      net::post(work, [self = std::move(self), res = std::move(res),
                       failure = std::move(failure)]() mutable {
        self->on_handled(std::move(res), failure);
      });
    });
  }

  // While the handler runs, a read on the connection tells when the client goes away (its
  // context then ends). Bytes that arrive are kept for the next request and end the watch.
  void watch() {
    watching_ = true;
    set_timeout(std::chrono::milliseconds(0));
    stream_->async_read_some(
        buf_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, size_t n) { self->on_watch(ec, n); });
  }

  void on_watch(error_code ec, size_t n) {
    watching_ = false;
    buf_.commit(n);
    if (ec && ec != net::error::operation_aborted) {
      close_after_ = true;
      req_ctx_->cancel();
    }
    if (pending_) {
      Response r = std::move(*pending_);
      pending_.reset();
      write_response(std::move(r));
    }
  }

  void on_handled(std::optional<Response> res, const std::string& failure) {
    if (closed_) return;
    if (!res || res->status < 200 || res->status > 999) {
      srv_.report(fmt::format("http: handler failed on {} {}", req_.method, req_.path),
                  res ? fmt::format("invalid status code {}", res->status) : failure);
      close_now();
      return;
    }
    if (watching_) {
      // Stop the watch first; its completion writes the response.
      pending_ = std::move(*res);
      error_code ignored;
      lowest().cancel(ignored);
      return;
    }
    write_response(std::move(*res));
  }

  void reject(int status, std::string text) {
    close_after_ = true;
    linger_ = true;
    write_response(
        Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)});
  }

  struct Out {
    http::response<http::string_body> msg;
    std::optional<http::response_serializer<http::string_body>> sr;
    bool header_only = false;
  };

  void write_response(Response r) {
    if (closed_) return;
    state_ = State::writing;
    auto out = std::make_shared<Out>();
    auto& msg = out->msg;
    msg.version(req_.version == 10 ? 10 : 11);
    msg.result(unsigned(r.status));
    if (http::int_to_status(unsigned(r.status)) == http::status::unknown) {
      msg.reason(fmt::format("status code {}", r.status));
    }
    bool head = req_.method == "HEAD";
    std::optional<std::string> length;
    for (auto& [name, value] : r.headers) {
      if (!is_token(name)) continue;
      if (iequals(name, "Content-Length")) {
        if (head && r.body.empty()) length = value;
        continue;
      }
      if (iequals(name, "Transfer-Encoding")) continue;
      if (iequals(name, "Connection")) {
        if (has_token(value, "close")) close_after_ = true;
        continue;
      }
      std::replace_if(
          value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      msg.insert(name, value);
    }
    if (msg.find(http::field::date) == msg.end())
      msg.set(http::field::date, http_date(std::time(nullptr)));
    if (!keep_alive_ || srv_.draining) close_after_ = true;
    msg.keep_alive(!close_after_);
    bool header_only = head || r.status == 204 || r.status == 304;
    if (head) {
      msg.set(http::field::content_length, length.value_or(std::to_string(r.body.size())));
    } else if (!header_only) {
      msg.body() = std::move(r.body);
      msg.prepare_payload();
    }
    out->sr.emplace(msg);
    out->sr->split(header_only);
    out->header_only = header_only;
    write_some(std::move(out));
  }

  // Writes the answer a piece at a time, each within the idle limit.
  void write_some(std::shared_ptr<Out> out) {
    set_timeout(opts_.idle_timeout);
    http::async_write_some(
        *stream_, *out->sr, [self = shared_from_this(), out](error_code ec, size_t) {
          if (ec || self->closed_) {
            self->close_now();
            return;
          }
          if (out->header_only ? out->sr->is_header_done() : out->sr->is_done()) {
            self->on_written();
          } else {
            self->write_some(out);
          }
        });
  }

  void on_written() {
    if (close_after_) {
      close_gracefully();
      return;
    }
    next_request(false);
  }

  // Ends the connection after an answer. With TLS: close_notify. Without: when the client may
  // still be sending, half-close and discard its bytes for a moment, so that closing with unread
  // data (which resets the connection) does not destroy the answer before the client reads it.
  void close_gracefully() {
    state_ = State::closing;
    set_timeout(kCloseWait);
    if (stream_->tls()) {
      stream_->shutdown([self = shared_from_this()](error_code) { self->close_now(); });
    } else {
      error_code ignored;
      lowest().shutdown(net::socket_base::shutdown_send, ignored);
      if (!linger_) {
        close_now();
        return;
      }
      discard();
    }
  }

  void discard() {
    stream_->async_read_some(net::buffer(scratch_),
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (ec || self->closed_) {
                                 self->close_now();
                                 return;
                               }
                               self->discard();
                             });
  }

  Server::Impl& srv_;
  const Options& opts_;
  std::unique_ptr<AnyStream> stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string remote_;
  std::optional<PeerCred> peer_;

  State state_ = State::idle;
  bool closed_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Request req_;
  std::string body_;
  bool keep_alive_ = true;
  bool too_large_ = false;
  bool close_after_ = false;
  bool linger_ = false;
  bool watching_ = false;
  std::optional<base::Context> req_ctx_;
  std::optional<Response> pending_;
  std::array<char, 4096> scratch_;
};

// Accept failures that pass: the next connection may well be accepted.
bool temporary_accept_error(int e) {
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

// Waits for connections and accepts them with accept4, so that they never leak into programs
// the process starts (close-on-exec from the first moment).
void Server::Impl::accept(size_t i, std::chrono::milliseconds backoff) {
  acceptors[i]->async_wait(net::socket_base::wait_read, [this, i, backoff](error_code ec) {
    if (draining || ec == net::error::operation_aborted) return;
    int family = listeners[i].family;
    for (int n = 0; !ec && n < 64; ++n) {
      int fd =
          ::accept4(acceptors[i]->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) break;
        if (temporary_accept_error(e)) {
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
      start_connection(std::move(socket), family);
    }
    if (ec) {
      accept_error = ec.category() == boost::system::system_category()
                         ? base::Error::os("accept", "", ec.value())
                         : base::Error("accept: " + ec.message());
      start_shutdown();
      return;
    }
    accept(i, 2ms);
  });
}

void Server::Impl::start_connection(Protocol::socket socket, int family) {
  int fd = socket.native_handle();
  std::string remote;
  std::optional<PeerCred> peer;
  if (family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer = PeerCred{cred.uid, cred.gid, cred.pid};
    }
  } else {
    remote = peer_address(fd);
  }
  auto stream = ssl ? internal::tls_stream(std::move(socket), *ssl)
                    : internal::plain_stream(std::move(socket));
  std::make_shared<Connection>(*this, std::move(stream), std::move(remote), peer)->start();
}

void Server::Impl::start_shutdown() {
  if (draining) return;
  draining = true;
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

base::Result<void> Server::listen_unix(const std::string& path, mode_t mode) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) QM_CHECK(make_dirs(path.substr(0, slash), 0700));
  // Whatever is there is the socket of an earlier process; if it cannot go, bind says why.
  std::remove(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return listen_error("unix", path, "bind", EINVAL);
  }
  std::copy(path.begin(), path.end(), sa.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listen_error("unix", path, "socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return listen_error("unix", path, "bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return listen_error("unix", path, "listen", e);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::os("chmod", path, e);
  }
  impl_->listeners.push_back({fd, AF_UNIX});
  return base::ok();
}

base::Result<int> Server::listen_tcp(std::string_view address) {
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
  if (fd < 0) return listen_error("tcp", address, "socket", errno);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return listen_error("tcp", address, "bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return listen_error("tcp", address, "listen", e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bound_port = bound.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl_->listeners.push_back({fd, family});
  return bound_port;
}

base::Result<void> Server::serve(const base::Context& ctx) {
  Impl& s = *impl_;
  if (s.served) return base::Error("http: serve called twice");
  s.served = true;
  if (s.listeners.empty()) return base::Error("http: no listener");
  if (s.opts.tls_certificate) {
    try {
      s.ssl.emplace(net::ssl::context::tls_server);
    } catch (const std::exception& e) {
      return base::Error(fmt::format("tls: {}", e.what()));
    }
    QM_CHECK(internal::setup_tls(*s.ssl, &s.opts.tls_certificate));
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
  s.running = true;
  for (size_t i = 0; i < s.acceptors.size(); ++i) s.accept(i, 2ms);
  {
    std::stop_callback on_end(ctx.stop_token(),
                              [&s] { net::post(s.ioc, [&s] { s.start_shutdown(); }); });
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
  if (s.accept_error) return *s.accept_error;
  return base::ok();
}

}  // namespace quillmar::httpserver
