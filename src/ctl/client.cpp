#include "ctl/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/describe/class.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"

namespace quillmar::ctl {

namespace {

constexpr std::string_view kExecURL = "http://agent/v1/exec";
constexpr std::string_view kExecTarget = "/v1/exec";
// The agent's answers are small JSON objects; a header block beyond this is not our agent.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct Answer {
  bool ok = false;
  boost::json::value output;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (ok, output, error))

// The error when no connection to the socket could be made, with the OS's reason.
base::Error unreachable(const std::string& socket, int err) {
  std::string text = "cannot reach the agent at " + socket + ": " + base::errno_text(err);
  if (err == ENOENT || err == ECONNREFUSED) {
    // The socket comes from QUILLMAR_SOCKET, else the agent's configuration, else the default: a
    // person who started the standalone agent and forgot the variable is told where to point it.
    text +=
        " (is quillmar-agent running? QUILLMAR_SOCKET names another agent's socket, such as "
        "the standalone agent's /tmp/quillmar-standalone/run/agent.sock)";
  }
  return base::Error(std::move(text), base::Error::from_errno(err));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One blocking HTTP/1.1 exchange on a unix socket: the agent's local API is the only peer, so
// this knows just what that exchange needs (one request, Content-Length or chunked answers).
// When the context ends, the socket is shut down, which wakes a blocked connect, read or write.
class Exchange {
 public:
  explicit Exchange(const base::Context& ctx) : ctx_(ctx) {}

  // Takes a socket already connected to the agent.
  void adopt(base::unique_fd fd) {
    fd_ = std::move(fd);
    stop_.emplace(ctx_.stop_token(), Shutdown{fd_.get()});
  }

  // Connects to the socket; the error is the tool's "cannot reach the agent" message.
  base::Result<void> connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return unreachable(path, EINVAL);
    if (ctx_.done()) return transport(*ctx_.err());
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return transport(base::Error::os("socket", "", errno));
    stop_.emplace(ctx_.stop_token(), Shutdown{fd_.get()});
    int rc;
    do {
      rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      if (ctx_.done()) return transport(*ctx_.err());
      return unreachable(path, err);
    }
    return {};
  }

  base::Result<void> send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(base::Error::os("write", "", n < 0 ? errno : EIO));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads the answer to one request and returns its body, whatever the status.
  base::Result<std::string> receive() {
    for (;;) {
      size_t end = QM_TRY(headerEnd());
      std::string_view head(buf_.data(), end);
      size_t line_end = head.find("\r\n");
      std::string_view status_line = head.substr(0, line_end);
      int status = QM_TRY(parseStatus(status_line));
      std::string_view fields =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      long long length = -1;
      bool chunked = false;
      while (!fields.empty()) {
        size_t eol = fields.find("\r\n");
        std::string_view line = fields.substr(0, eol);
        fields = eol == std::string_view::npos ? std::string_view() : fields.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
          long long v = -1;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
          if (ec != std::errc() || p != value.data() + value.size() || v < 0) {
            return failed(base::Error("bad Content-Length " + std::string(value)));
          }
          length = v;
        } else if (iequals(name, "Transfer-Encoding")) {
          chunked = iequals(value, "chunked");
        }
      }
      pos_ = end + 4;
      // Interim answers (100 Continue) come before the real one.
      if (status >= 100 && status < 200) {
        consume();
        continue;
      }
      if (status == 204 || status == 304) return std::string();
      if (chunked) return readChunked();
      if (length >= 0) return readExact(static_cast<size_t>(length));
      return readToEof();
    }
  }

 private:
  struct Shutdown {
    int fd;
    void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
  };

  // A failure after the connection was made: the context's own error when it ended the exchange.
  base::Error failed(base::Error err) const {
    if (ctx_.done()) return transport(*ctx_.err());
    return transport(std::move(err));
  }
  static base::Error transport(base::Error err) {
    std::string text = "Post \"" + std::string(kExecURL) + "\": " + err.message();
    return base::Error(std::move(text), std::move(err));
  }

  // Reads more bytes into the buffer; false at end of stream.
  base::Result<bool> fill() {
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(base::Error::os("read", "", errno));
      if (n == 0) {
        if (ctx_.done()) return transport(*ctx_.err());
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Drops what was parsed from the front of the buffer.
  void consume() {
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  base::Result<size_t> headerEnd() {
    consume();
    for (;;) {
      if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) return end;
      if (buf_.size() > kMaxHeaderBytes) return failed(base::Error("answer header too long"));
      if (!QM_TRY(fill())) return failed(base::Error(buf_.empty() ? "EOF" : "unexpected EOF"));
    }
  }

  base::Result<int> parseStatus(std::string_view line) {
    auto malformed = [&] {
      return failed(base::Error("malformed HTTP response " + base::quote(line)));
    };
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return malformed();
    int status = 0;
    auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (ec != std::errc() || p != line.data() + 12 || (line.size() > 12 && line[12] != ' ')) {
      return malformed();
    }
    return status;
  }

  // Makes sure n bytes after pos_ are buffered.
  base::Result<void> want(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (!QM_TRY(fill())) return failed(base::Error("unexpected EOF"));
    }
    return {};
  }

  base::Result<std::string> readExact(size_t n) {
    QM_CHECK(want(n));
    return buf_.substr(pos_, n);
  }

  base::Result<std::string> readToEof() {
    while (QM_TRY(fill())) {
    }
    return buf_.substr(pos_);
  }

  // A line of the chunked framing, without its CRLF.
  base::Result<std::string_view> line() {
    size_t eol;
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > kMaxHeaderBytes) return failed(base::Error("chunk line too long"));
      if (!QM_TRY(fill())) return failed(base::Error("unexpected EOF"));
    }
    std::string_view l(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 2;
    return l;
  }

  base::Result<std::string> readChunked() {
    std::string body;
    for (;;) {
      std::string_view size_line = QM_TRY(line());
      size_line = trim(size_line.substr(0, size_line.find(';')));
      size_t size = 0;
      auto [p, ec] =
          std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      if (size_line.empty() || ec != std::errc() || p != size_line.data() + size_line.size()) {
        return failed(base::Error("malformed chunked encoding"));
      }
      if (size == 0) break;
      QM_CHECK(want(size + 2));
      if (buf_.compare(pos_ + size, 2, "\r\n") != 0) {
        return failed(base::Error("malformed chunked encoding"));
      }
      body.append(buf_, pos_, size);
      pos_ += size + 2;
      consume();
    }
    // Trailer fields end with an empty line.
    while (!QM_TRY(line()).empty()) {
    }
    return body;
  }

  const base::Context& ctx_;
  base::unique_fd fd_;
  // Declared after fd_: the callback is gone before the descriptor closes.
  std::optional<std::stop_callback<Shutdown>> stop_;
  std::string buf_;
  size_t pos_ = 0;
};

// What Exec makes of the answer's body (or of the failed exchange).
ExecResult decodeAnswer(base::Result<std::string> answer) {
  ExecResult res;
  if (!answer) {
    res.error = std::move(answer).error();
    return res;
  }
  Answer a;
  if (auto r = json::decode(*answer, a); !r) {
    res.error = std::move(r).error();
    return res;
  }
  res.ok = a.ok;
  res.output = std::move(a.output);
  res.error_text = a.error;
  if (!a.ok) res.error = base::Error(a.error);
  return res;
}

}  // namespace

Client::Client(std::string socket_path, std::chrono::nanoseconds timeout)
    : socket_(std::move(socket_path)), timeout_(timeout) {}

ExecResult Client::Exec(const base::Context& ctx, std::string_view type,
                        std::string_view payload_json) {
  std::string body = "{\"payload\":";
  body += payload_json;
  body += ",\"type\":";
  json::append_string(body, type, true);
  body += '}';

  std::string request = "POST ";
  request += kExecTarget;
  request += " HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += body;

  // The request's own limit covers connecting, sending and reading the whole answer.
  base::Context rctx = ctx.with_timeout(timeout_);
  Exchange ex(rctx);
  auto answer = [&]() -> base::Result<std::string> {
    QM_CHECK(ex.connect(socket_));
    QM_CHECK(ex.send(request));
    return ex.receive();
  }();
  return decodeAnswer(std::move(answer));
}

namespace internal {

ExecResult ReadExecAnswer(const base::Context& ctx, base::unique_fd fd) {
  Exchange ex(ctx);
  ex.adopt(std::move(fd));
  return decodeAnswer(ex.receive());
}

}  // namespace internal

}  // namespace quillmar::ctl
