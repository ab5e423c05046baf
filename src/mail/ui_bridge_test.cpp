// The Rspamd UI bridge between a client and a small stand-in controller on unix sockets, and the
// redemption of the interface's sign-on tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/execx.h"
#include "fetch/transfer.h"
#include "mail/bridge.h"
#include "mail/mail.h"
#include "sys/sys.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The controller: records each request's head and body, answers with a fixed response.
class Controller {
 public:
  explicit Controller(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::jthread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) handle(c);
    });
  }
  ~Controller() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_ = {};
    ::unlink(path_.c_str());
  }
  // The heads ("\r\n"-separated lines) and bodies received.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void handle(int c) {
    std::string in;
    char buf[65536];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    const std::string head = in.substr(0, end);
    size_t length = 0;
    for (const auto& line : base::split(head, "\r\n")) {
      if (base::to_lower_ascii(line).starts_with("content-length:"))
        length = std::stoul(line.substr(15));
    }
    while (in.size() < end + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.emplace_back(head, in.substr(end + 4, length));
    }
    const std::string out =
        "HTTP/1.1 418 I'm a teapot\r\nContent-Type: application/json\r\nX-Part: one\r\n"
        "X-Part: two\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"a\":\"b\"}";
    (void)!::write(c, out.data(), out.size());
  }

  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::jthread thread_;
};

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer ask(const std::string& socket, std::string method, std::string target,
           std::vector<std::string> headers, std::string body = {}) {
  fetch::Transport t;
  t.unix_socket = socket;
  fetch::Request req{std::move(method), "http://panel" + target, std::move(headers),
                     std::move(body)};
  auto resp = fetch::Perform(base::Context::background().with_timeout(30s), t, req, {});
  EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().message());
  if (!resp.ok()) return {};
  Answer a{resp->status, {}, resp->body};
  for (auto& [name, value] : resp->headers)
    if (name.starts_with("X-") || name == "Content-Type") a.headers.emplace_back(name, value);
  return a;
}

TEST(UIBridge, ForwardsWithoutCredentials) {
  TempDir tmp;
  UIBridge bridge{.Socket = tmp.sub("run/quillmar/rspamd-ui.sock"),
                  .Controller = tmp.sub("controller.sock")};
  auto ctx = base::Context::background().with_cancel();
  base::Result<void> served = base::ok();
  std::jthread serving([&] { served = bridge.Serve(ctx); });
  for (int i = 0; i < 500 && !fs::exists(bridge.Socket); ++i) std::this_thread::sleep_for(10ms);
  struct stat st {};
  ASSERT_EQ(::stat(bridge.Socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Rspamd not running: 502, and the bridge runs on.
  Answer down = ask(bridge.Socket, "GET", "/stat", {});
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "The spam filter is not running.\n");

  {
    Controller rspamd(bridge.Controller);
    Answer a = ask(bridge.Socket, "POST", "/learnspam?a=1%202&b",
                   {"Content-Type: message/rfc822", "Accept: application/json",
                    "Accept-Encoding: gzip", "Cookie: session=1", "Authorization: Basic eDp5",
                    "Password: secret", "X-Forwarded-For: 192.0.2.1"},
                   "Subject: spam\r\n\r\nbuy\r\n");
    EXPECT_EQ(a.status, 418);
    EXPECT_THAT(a.headers, ElementsAre(std::pair{"Content-Type", "application/json"},
                                       std::pair{"X-Part", "one"}, std::pair{"X-Part", "two"}));
    EXPECT_EQ(a.body, "{\"a\":\"b\"}");
    ASSERT_EQ(ask(bridge.Socket, "GET", "/stat", {"Cookie: session=1", "Accept:"}).status, 418);

    auto got = rspamd.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second, "Subject: spam\r\n\r\nbuy\r\n");
    EXPECT_THAT(base::split(got[0].first, "\r\n"),
                UnorderedElementsAre("POST /learnspam?a=1%202&b HTTP/1.1", "Host: rspamd",
                                     "Content-Type: message/rfc822", "Accept: application/json",
                                     "Accept-Encoding: gzip", "Content-Length: 22"));
    EXPECT_THAT(base::split(got[1].first, "\r\n"),
                UnorderedElementsAre("GET /stat HTTP/1.1", "Host: rspamd"));
  }

  ctx.cancel();
  serving.join();
  EXPECT_TRUE(served.ok()) << served.error().message();
}

TEST(UIToken, RedeemedOnceWithinItsMinute) {
  TempDir tmp;
  execx::OS os;
  sys::Env env{os};
  Manager m{env};
  m.Files.rspamd_sso = tmp.sub("rspamd-sso");
  const std::string dir = m.Files.rspamd_sso;
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
  const std::string other = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  auto files = [&] {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  };

  ASSERT_TRUE(m.UISession(token));
  ASSERT_TRUE(m.UISession(token));  // filed again: still one file
  ASSERT_TRUE(m.UISession(other));
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(files(), 2u);
  EXPECT_FALSE(RedeemUIToken(dir, token + "x", now));  // not of the controller's form
  EXPECT_FALSE(RedeemUIToken(dir, token.substr(0, 42) + "=", now));
  EXPECT_EQ(files(), 2u);
  EXPECT_TRUE(RedeemUIToken(dir, token, now + 59s));
  EXPECT_FALSE(RedeemUIToken(dir, token, now));  // one attempt only
  EXPECT_FALSE(RedeemUIToken(dir, other, now + 61s));
  EXPECT_EQ(files(), 0u);  // the late one is gone too

  // A file that holds no number refuses, and goes.
  ASSERT_TRUE(m.UISession(token));
  for (const auto& e : fs::directory_iterator(dir))
    tmp.write((fs::path("rspamd-sso") / e.path().filename()).string(), "soon");
  EXPECT_FALSE(RedeemUIToken(dir, token, now));
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace quillmar::mail
