/*
 * Runs the real Client against a scripted peer on a unix socket, to pin the exact bytes of a
 * request, the ways an answer may be framed and the error texts of broken or silent exchanges.
 * Each case starts a RawAgent on a socket in a temporary directory, calls Exec and compares the
 * ExecResult. The agent serves one connection on its own thread, storing the request before it
 * answers, so the test can read it once Exec has returned an answer. A mutex guards what both
 * threads touch.
 */
#include "ctl/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testing/tempdir.h"

namespace quillmar::ctl {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::TempDir;

// A peer on a unix socket that reads one request per connection and answers with scripted
// pieces of raw bytes, a short pause between them; then it closes, or with hold set keeps the
// connection open until it is destroyed.
class RawAgent {
 public:
  RawAgent(const std::string& path, std::vector<std::string> pieces, bool hold = false)
      : pieces_(std::move(pieces)), hold_(hold) {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    // Started last, once the socket listens, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::jthread([this] { serve(); });
  }
  // Wakes the thread wherever it may be blocked, in accept4 or in a read, before joining it. The
  // connection is shut down under the lock because serve closes it under the same lock; otherwise
  // the descriptor number could already belong to something else.
  ~RawAgent() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
    }
    thread_.join();
  }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void serve() {
    int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lk(mu_);
      conn_.reset(fd);
    }
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
        size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        // The request is complete when the header, its 4-byte terminator and len body bytes are
        // in; stopping at the header could lose a body that arrives later.
        if (got.size() >= end + 4 + len) break;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      request_ = got;
    }
    for (const auto& p : pieces_) {
      // Gives the client time to read each piece by itself, so that its handling of split input is
      // exercised.
      std::this_thread::sleep_for(5ms);
      // Without MSG_NOSIGNAL, a client that has already hung up would end the whole test process
      // with SIGPIPE.
      if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (hold_) {
      // Blocks until the client closes its end or the destructor shuts the connection down.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    std::lock_guard lk(mu_);
    // Closing is part of the script: the client sees end of stream here, which completes an answer
    // without a length and cuts short the others.
    conn_.reset();
  }

  std::vector<std::string> pieces_;
  bool hold_;
  base::unique_fd listen_;
  std::mutex mu_;
  base::unique_fd conn_;
  std::string request_;
  std::jthread thread_;
};

TEST(Client, SendsOneRequest) {
  TempDir dir;
  std::string sock = dir.sub("agent.sock");
  RawAgent agent(sock, {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"});
  Client client(sock);
  auto r = client.Exec(base::Context::background(), "node.ping", "{}");
  // The streamed message is evaluated only when the check fails, and then error is set, so the
  // dereference holds.
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.ok);
  // The body has 33 bytes: 11 for {"payload":, 2 for {}, 8 for ,"type":, 11 for the quoted type
  // and 1 for the closing brace.
  EXPECT_EQ(agent.request(),
            "POST /v1/exec HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
            "Content-Length: 33\r\nConnection: close\r\n\r\n"
            "{\"payload\":{},\"type\":\"node.ping\"}");
}

// The ways an answer's body can be framed, and answers that are cut short or not HTTP.
TEST(Client, ReadsAnswers) {
  // 34 bytes long, the number that the Content-Length cases below state.
  const std::string ok = R"({"ok":true,"output":{"pong":true}})";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;  // empty: the answer decodes to ok with {"pong":true}
  };
  // The first case splits a header name and the blank line's CRLF across pieces, and sends bytes
  // past the length that must be ignored. Chunk sizes are hexadecimal: a is the 10 bytes of
  // {"ok":true and 18 the 24 bytes of the rest. A close before any byte reads as "EOF", a later
  // one as "unexpected EOF".
  const Case cases[] = {
      {"length, split",
       {"HTTP/1.1 200 OK\r\nconte", "nt-length:  34 \r\nContent-Type: application/json\r\n\r",
        "\n{\"ok\":true,", "\"output\":{\"pong\":true}}", "garbage after the body"},
       ""},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a;ext=1\r\n{\"ok\":true\r\n",
        "18\r\n,\"output\":{\"pong\":true}}\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       ""},
      {"until the end", {"HTTP/1.0 200 OK\r\n\r\n" + ok}, ""},
      {"interim answer first",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 34\r\n\r\n" + ok},
       ""},
      {"status is not looked at", {"HTTP/1.1 500 Oops\r\nContent-Length: 34\r\n\r\n" + ok}, ""},
      {"closed at once", {}, "Post \"http://agent/v1/exec\": EOF"},
      {"closed in the header",
       {"HTTP/1.1 200 OK\r\nContent-"},
       "Post \"http://agent/v1/exec\": unexpected EOF"},
      {"body cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + ok},
       "Post \"http://agent/v1/exec\": unexpected EOF"},
      {"chunk cut short",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"ok\":"},
       "Post \"http://agent/v1/exec\": unexpected EOF"},
      {"bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "Post \"http://agent/v1/exec\": malformed chunked encoding"},
      {"not HTTP",
       {"SSH-2.0-OpenSSH\r\n\r\n"},
       "Post \"http://agent/v1/exec\": malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"bad length",
       {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
       "Post \"http://agent/v1/exec\": bad Content-Length -1"},
      {"not a Response", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"}, "*"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string sock = dir.sub("agent.sock");
    RawAgent agent(sock, c.pieces);
    Client client(sock);
    auto r = client.Exec(base::Context::background(), "node.ping", "{}");
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->message();
      EXPECT_TRUE(r.ok) << c.name;
      EXPECT_EQ(boost::json::serialize(r.output), R"({"pong":true})") << c.name;
    } else {
      ASSERT_TRUE(r.error) << c.name;
      // "*" asks for some error without pinning its text, which comes from the JSON decoder.
      if (c.error != "*") {
        EXPECT_EQ(r.error->message(), c.error) << c.name;
      }
      EXPECT_FALSE(r.ok) << c.name;
    }
  }
}

// A silent agent: the caller's deadline, the client's own limit and a cancel each end the wait.
TEST(Client, GivesUpOnTime) {
  TempDir dir;
  std::string sock = dir.sub("agent.sock");
  const std::string want = "Post \"http://agent/v1/exec\": context deadline exceeded";
  {
    // The header is left unfinished and the connection open, so the client blocks in a read that
    // only the deadline can end.
    RawAgent agent(sock, {"HTTP/1.1 200 OK\r\n"}, true);
    Client client(sock);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Exec(base::Context::background().with_timeout(200ms), "node.ping", "{}");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), want);
    // The cause must still be found beneath the "Post" text wrapped around it.
    EXPECT_TRUE(base::is(*r.error, base::errc::deadline));
    // Generous for a slow machine, yet far below the client's default limit of 15 minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  ::unlink(sock.c_str());
  {
    // The old socket file had to be unlinked first, as bind fails on a path that exists. Here the
    // caller sets no deadline, so the client's own 200ms must end the wait.
    RawAgent agent(sock, {}, true);
    Client client(sock, 200ms);
    auto r = client.Exec(base::Context::background(), "node.ping", "{}");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), want);
  }
  ::unlink(sock.c_str());
  {
    RawAgent agent(sock, {}, true);
    Client client(sock);
    auto ctx = base::Context::background().with_cancel();
    // Declared after ctx, which it uses by reference, so it is joined before ctx is destroyed.
    std::jthread canceler([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = client.Exec(ctx, "node.ping", "{}");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "Post \"http://agent/v1/exec\": context canceled");
  }
}

}  // namespace
}  // namespace quillmar::ctl
