#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "mail/bridge.h"
#include "mail/stack.h"
#include "panelproxy/proxy.h"
#include "terminal/terminal.h"
#include "testing/fake_clock.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::panelproxy {
namespace {

using namespace std::chrono_literals;

TEST(Routes, CleaningTablesAndTags) {
  const std::pair<std::string, std::string> clean[] = {
      {"/", "/"},
      {"", "/"},
      {"/pma/../admin", "/admin"},
      {"//pma//index.php", "/pma/index.php"},
      {"/a/./b/", "/a/b/"},
      {"/../../etc", "/etc"},
      {"/pma/..", "/"},
      {"/admin/x/../", "/admin/"},
      {"/a/b/", "/a/b/"},
      {"/a/...", "/a/..."},
      {"//", "/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CanonicalPath(in), want) << in;

  struct Case {
    std::string role, path;
    bool pass;
    std::string to;
  };
  const Case routes[] = {
      {"admin", "/Admin/Users/", true, ""},
      {"admin", "/", false, "/admin"},
      {"admin", "/panel", false, "/admin"},
      {"admin", "/api/x", true, ""},
      {"admin", "/login", true, ""},
      {"customer", "/", false, "/panel"},
      {"customer", "/login", false, "/panel"},
      {"customer", "/panel/x", true, ""},
      {"customer", "/panelx", false, "/panel"},
      {"both", "/anything", true, ""},
      {"typo", "/anything", true, ""},
      {"customer", "/robots.txt", true, ""},
  };
  for (const auto& c : routes) {
    Route r = RouteFor(c.role, c.path);
    EXPECT_EQ(r.pass, c.pass) << c.role << " " << c.path;
    EXPECT_EQ(r.redirect, c.to) << c.role << " " << c.path;
  }
  EXPECT_TRUE(StaffPath("/ADMIN/"));
  EXPECT_TRUE(StaffPath("/"));
  EXPECT_FALSE(StaffPath("/administrator"));
  EXPECT_FALSE(StaffPath("/panel"));

  const std::tuple<std::string, std::string, std::string> tags[] = {
      {":2087", "", "_p2087"},
      {"127.0.0.1:8443", "both", "_p8443"},
      {":https", "admin", "_admin"},
      {"", "", "_panel"}};
  for (const auto& [listen, role, tag] : tags) {
    Config cfg;
    cfg.Listen = listen;
    cfg.Role = role;
    EXPECT_EQ(CookieTag(cfg), tag);
  }
}

// A control panel on loopback that answers every request with what it received.
struct Backend {
  explicit Backend(int listen_port = 0) {
    httpserver::Options opts;
    server = std::make_unique<httpserver::Server>(
        [](const base::Context&, const httpserver::Request& req) {
          std::string seen = fmt::format("{} {}\n", req.method, req.target);
          for (const auto& [k, v] : req.headers) seen += fmt::format("{}: {}\n", k, v);
          if (req.path == "/big") seen = std::string(1 << 20, 'b');
          return httpserver::Response{
              200, {{"X-Backend", "yes"}, {"Keep-Alive", "timeout=5"}}, seen};
        },
        opts);
    port = *server->ListenTcp(fmt::format("127.0.0.1:{}", listen_port));
    thread = std::jthread([this] { (void)server->serve(ctx); });
  }
  ~Backend() {
    ctx.cancel();
    thread.join();
  }
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
  std::jthread thread;
};

// The spam filter's UI bridge: answers with what it received.
struct Bridge {
  explicit Bridge(std::string sock) : path(std::move(sock)) {
    server = std::make_unique<httpserver::Server>(
        [](const base::Context&, const httpserver::Request& req) {
          std::string seen = fmt::format("{} {}\n", req.method, req.target);
          for (const auto& [k, v] : req.headers) seen += fmt::format("{}: {}\n", k, v);
          return httpserver::Response{200, {{"X-Frame-Options", "DENY"}}, seen};
        },
        httpserver::Options{});
    EXPECT_TRUE(server->ListenUnix(path).ok());
    thread = std::jthread([this] { (void)server->serve(ctx); });
  }
  ~Bridge() {
    ctx.cancel();
    thread.join();
  }
  std::string path;
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  std::jthread thread;
};

// A router behind a plain server on loopback, wired as Run wires it.
struct Served {
  explicit Served(const Config& cfg, AppRoutes* apps = nullptr, const base::Logger* log = nullptr)
      : router(std::move(*Router::Make(cfg, apps, log))) {
    httpserver::Options opts;
    opts.dispatch = [this](const httpserver::Request& req) { return router->Dispatch(req); };
    server = std::make_unique<httpserver::Server>(
        [this](const base::Context& ctx, const httpserver::Request& req) {
          return router->Serve(ctx, req);
        },
        opts);
    port = *server->ListenTcp("127.0.0.1:0");
    thread = std::jthread([this] { (void)server->serve(ctx); });
  }
  ~Served() { ctx.cancel(); }

  // Sends request on a new connection and returns what comes back until the front closes it.
  std::string exchange(std::string_view request) const {
    base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "";
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

  std::unique_ptr<Router> router;
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
  std::jthread thread;
};

httpserver::Request get(std::string path, std::string remote = "203.0.113.9:5000") {
  httpserver::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  req.headers = {{"Host", "panel.example.com:2087"},
                 {"X-Forwarded-For", "6.6.6.6"},
                 {"Forwarded", "for=6.6.6.6"},
                 {"Cookie", "a=b"}};
  req.remote_address = std::move(remote);
  return req;
}

class Front : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new Backend();
    dir_ = new testing::TempDir();
    bridge_ = new Bridge(dir_->sub("rspamd-ui.sock"));
  }
  static void TearDownTestSuite() {
    delete bridge_;
    delete backend_;
    delete dir_;
  }

  Config config(std::string role, std::string allow = "") {
    Config cfg;
    cfg.Listen = ":2087";
    cfg.Backend = fmt::format("http://127.0.0.1:{}/", backend_->port);
    cfg.Role = std::move(role);
    cfg.AdminAllow = *ParseAllow(allow);
    cfg.RspamdSSODir = dir_->sub("sso");
    cfg.RspamdSock = bridge_->path;
    cfg.TerminalAddr = "127.0.0.1:1";  // nothing listens there
    return cfg;
  }

  httpserver::Outcome dispatch(const Config& cfg, const httpserver::Request& req) {
    auto router = Router::Make(cfg);
    EXPECT_TRUE(router.ok());
    return (*router)->Dispatch(req);
  }

  static inline Backend* backend_ = nullptr;
  static inline Bridge* bridge_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
};

std::string header(const httpserver::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST_F(Front, RolesGuardsAndRedirects) {
  struct Case {
    std::string role, allow, path, remote;
    int status;
    std::string where;  // Location, or the request line passed on (200), or the body
  };
  const std::string out = "203.0.113.9:5000";
  const std::string in = "10.1.2.3:5000";
  const Case cases[] = {
      {"admin", "", "/Admin/Users/", out, 200, "GET /Admin/Users/"},
      {"admin", "", "/", out, 302, "/admin"},
      {"admin", "", "/webmail/", out, 302, "/admin"},
      {"admin", "", "/panel/terminal/ws", out, 302, "/admin"},
      {"customer", "", "/", out, 302, "/panel"},
      {"customer", "", "/login", out, 302, "/panel"},
      {"customer", "", "/api/x", out, 200, "GET /api/x"},
      {"customer", "", "/panel/terminal/ws", out, 200, "GET /panel/terminal/ws"},
      // What follows a script is a route of its own to the panel's front controller.
      {"customer", "", "/panel/index.php/admin", out, 302, "/panel"},
      // A path that holds a script name may be "/" to a front controller under public/.
      {"customer", "", "/panel/index.php/panel/x", out, 302, "/panel"},
      // Every spelling the panel may route on passes the table too: "%2e" decoded again and a
      // fullwidth "/.." walk out of /panel; what only looks encoded stays a customer's path.
      {"customer", "", "/panel/%2e%2e/admin", out, 302, "/panel"},
      {"customer", "",
       "/panel/"
       "x\xef\xbc\x8f\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8f\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8f"
       "admin",
       out, 302, "/panel"},
      {"customer", "", "/panel/caf\xc3\xa9", out, 200, "GET /panel/caf%C3%A9"},
      {"customer", "", "/panel/100%", out, 200, "GET /panel/100%25"},
      {"customer", "", "/api/a%20b", out, 200, "GET /api/a%2520b"},
      {"both", "10.0.0.0/8", "/", out, 302, "/panel"},
      {"both", "10.0.0.0/8", "/login", out, 403, "Forbidden\n"},
      {"both", "10.0.0.0/8", "/panel", out, 200, "GET /panel"},
      {"both", "10.0.0.0/8", "/login", in, 200, "GET /login"},
      {"both", "10.0.0.0/8", "/rspamd/", out, 403, "Forbidden\n"},
      // Escaped dots and slashes are decoded before routing: no walking around the guard.
      {"both", "10.0.0.0/8", "/panel/../admin", out, 403, "Forbidden\n"},
      {"both", "10.0.0.0/8", "/assets/../admin/x", out, 403, "Forbidden\n"},
      {"both", "10.0.0.0/8", "//admin", out, 403, "Forbidden\n"},
      {"webmail", "", "/", out, 302, "/webmail/"},
      {"webmail", "", "/rspamd/", out, 302, "/webmail/"},
      {"webmail", "", "/webmail/", out, 404, "Webmail is not installed on this server.\n"},
      // A role this front does not know passes everything and guards the staff paths.
      {"typo", "10.0.0.0/8", "/anything", out, 200, "GET /anything"},
      {"typo", "10.0.0.0/8", "/admin/x", out, 403, "Forbidden\n"},
      {"typo", "10.0.0.0/8", "/", out, 403, "Forbidden\n"},
      {"typo", "10.0.0.0/8", "/admin/x", in, 200, "GET /admin/x"},
      {"typo", "", "/anything", out, 200, "GET /anything"},
  };
  for (const auto& c : cases) {
    auto out = dispatch(config(c.role, c.allow), get(c.path, c.remote));
    if (c.status == 200) {
      auto* f = std::get_if<httpserver::Forward>(&out);
      ASSERT_NE(f, nullptr) << c.role << " " << c.path;
      EXPECT_EQ(f->method + " " + f->target, c.where) << c.role << " " << c.path;
      continue;
    }
    auto* r = std::get_if<httpserver::Response>(&out);
    ASSERT_NE(r, nullptr) << c.role << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.role << " " << c.path;
    if (c.status == 302) {
      EXPECT_EQ(header(*r, "Location"), c.where) << c.role << " " << c.path;
    } else {
      EXPECT_EQ(r->body, c.where) << c.role << " " << c.path;
      EXPECT_EQ(header(*r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(Front, BackendHeaders) {
  const Served front(config("both"));
  const std::string r = front.exchange(
      "GET /api/x?q=1 HTTP/1.1\r\nHost: panel.example.com:2087\r\nX-Forwarded-For: "
      "6.6.6.6\r\nForwarded: for=6.6.6.6\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n\r\n");
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n")) << r;
  const std::string body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("GET /api/x?q=1\n")) << body;
  for (std::string_view want :
       {"Host: panel.example.com:2087\n", "X-Forwarded-For: 127.0.0.1\n",
        "X-Forwarded-Proto: https\n", "X-Forwarded-Host: panel.example.com:2087\n"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << " in " << body;
  }
  EXPECT_EQ(body.find("6.6.6.6"), std::string::npos) << body;
  EXPECT_EQ(body.find("X-Hop"), std::string::npos) << body;
  EXPECT_NE(r.find("X-Backend: yes\r\n"), std::string::npos);
  // Hop-by-hop answers stay with the hop.
  EXPECT_EQ(r.find("Keep-Alive"), std::string::npos) << r;

  auto down = config("both");
  down.Backend = "http://127.0.0.1:1";
  const std::string d =
      Served(down).exchange("GET /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(d.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << d;
  EXPECT_TRUE(d.ends_with("\r\n\r\nThe control panel is restarting. Try again in a moment.\n"))
      << d;
  for (std::string bad : {"https://127.0.0.1:8080", "ftp://x"}) {
    down.Backend = bad;
    EXPECT_FALSE(Router::Make(down).ok()) << bad;
  }
}

std::string fileToken(const std::string& dir, const std::string& token, long long expiry) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  ::mkdir(dir.c_str(), 0700);
  const std::string path =
      dir + "/" + base::hex_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(std::to_string(expiry).c_str(), f);
  std::fclose(f);
  return path;
}

TEST_F(Front, RspamdSignOnAndSessions) {
  const Config cfg = config("admin");
  const Served front(cfg);
  auto serve1 = [&](httpserver::Request req) {
    return front.router->Serve(base::Context::background(), req);
  };
  const std::string token(43, 'T');
  const std::string file = fileToken(cfg.RspamdSSODir, token, std::time(nullptr) + 60);

  auto bare = serve1(get("/rspamd"));
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(header(bare, "Location"), "/rspamd/");
  EXPECT_EQ(serve1(get("/rspamd/")).status, 403);  // no session: the landing page

  auto req = get("/rspamd/");
  req.query = "quillmar_token=" + token;
  // Redeeming touches files: left to a handler thread.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(front.router->Dispatch(req)));
  auto in = serve1(req);
  ASSERT_EQ(in.status, 303);
  EXPECT_EQ(header(in, "Location"), "/rspamd/");
  EXPECT_EQ(header(in, "Cache-Control"), "no-store");
  const std::string cookie = header(in, "Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("QuillmarRspamd_p2087=")) << cookie;
  EXPECT_TRUE(
      cookie.ends_with("; Path=/rspamd/; Max-Age=14400; HttpOnly; Secure; SameSite=Strict"));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_EQ(serve1(req).status, 403);  // used once

  const std::string p = front.exchange(
      "GET /rspamd/stat HTTP/1.1\r\nHost: x\r\nCookie: " + cookie.substr(0, cookie.find(';')) +
      "\r\nAuthorization: Basic eDp5\r\nForwarded: for=6.6.6.6\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(p.starts_with("HTTP/1.1 200 OK\r\n")) << p;
  const std::string head = p.substr(0, p.find("\r\n\r\n") + 2);
  const std::string body = p.substr(head.size() + 2);
  EXPECT_TRUE(body.starts_with("GET /stat\n")) << body;
  EXPECT_NE(body.find("Host: rspamd\n"), std::string::npos);
  for (std::string_view gone : {"Cookie", "Authorization", "Forwarded"}) {
    EXPECT_EQ(body.find(gone), std::string::npos) << gone << " in " << body;
  }
  EXPECT_NE(head.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("DENY"), std::string::npos) << head;

  // The same session on a listener of another port is unknown there.
  Config other = cfg;
  other.Listen = ":8443";
  other.Role = "both";
  auto elsewhere = get("/rspamd/stat");
  elsewhere.headers.push_back({"Cookie", cookie.substr(0, cookie.find(';'))});
  auto o = std::get<httpserver::Response>(dispatch(other, elsewhere));
  EXPECT_EQ(o.status, 403);
  EXPECT_NE(o.body.find("Open the spam filter from the admin panel."), std::string::npos);

  // Expired a second ago; malformed tokens never touch the directory.
  const std::string late(43, 'L');
  fileToken(cfg.RspamdSSODir, late, std::time(nullptr) - 1);
  req.query = "quillmar_token=" + late;
  EXPECT_EQ(serve1(req).status, 403);
  for (std::string bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "="}) {
    const std::string path = fileToken(cfg.RspamdSSODir, bad, std::time(nullptr) + 60);
    req.query = "quillmar_token=" + bad;
    EXPECT_EQ(serve1(req).status, 403);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << bad;
  }
}

// A daemon of the spam filter's stack, started for the test and stopped by its pid; its output
// goes to a log file.
class RspamdStackDaemon {
 public:
  RspamdStackDaemon(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~RspamdStackDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits for a unix socket to appear while its server lives.
bool rspamdSocketUp(const std::string& path, const std::function<bool()>& alive,
                    std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  while (std::chrono::steady_clock::now() < end && alive()) {
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The route against Rspamd as the node runs it: its controller on the socket the mail stack's
// configuration names, as _rspamd, with its Redis, behind the agent's UI bridge on its own socket.
TEST_F(Front, RspamdRealControllerThroughTheBridge) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root (private mounts, Rspamd as _rspamd)";
  if (::access("/usr/bin/rspamd", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/rspamd is not installed: the route against a real controller is "
                    "not tested";
  }
  ASSERT_EQ(::access("/usr/bin/redis-server", X_OK), 0) << "Rspamd's statistics need Redis";
  const passwd* pw = ::getpwnam("_rspamd");
  ASSERT_NE(pw, nullptr) << "no _rspamd user";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  testing::TempDir tmp;
  ::chmod(tmp.str().c_str(), 0755);
  const std::string conf = tmp.sub("rspamd");
  for (const auto& [name, text] :
       mail::RspamdFiles({.hostname = "mail.example.com"}, conf + "/local.d",
                         "/run/redis/redis.sock", "/run/rspamd/milter.sock")) {
    tmp.write("rspamd/local.d/" + name, text);
  }
  for (const auto& [_, name] : mail::ListFiles()) tmp.write("rspamd/local.d/" + name, "");
  tmp.write("rspamd/override.d/fuzzy_check.conf", "enabled = false;\n");
  tmp.write("rspamd/override.d/worker-normal.inc", "count = 1;\n");
  // DNS stays on loopback and gives up at once. The controller needs no table of public
  // suffixes, and compiling the full one is most of Rspamd's cold start.
  tmp.write("rspamd/tld.dat", "com\norg\ntest\n");
  tmp.write("rspamd/override.d/options.inc",
            fmt::format("dns {{\n  nameserver = [\"127.0.0.1:53\"];\n  timeout = 0.1s;\n  "
                        "retransmits = 1;\n}}\nurl_tld = \"{}/tld.dat\";\n",
                        conf));
  for (const char* dir : {"db", "log"}) {
    ::mkdir(tmp.sub(dir).c_str(), 0700);
    ASSERT_EQ(::chown(tmp.sub(dir).c_str(), uid, gid), 0);
  }
  const std::string log = tmp.sub("log/rspamd.log");

  Config cfg = config("admin");
  cfg.RspamdSock = mail::kUIBridgeSocket;
  Config other = cfg;
  other.Listen = ":8443";
  other.Role = "both";

  testing::InNetNamespace([&] {
    testing::InMountNamespace({.tmpfs = {"/run"}}, [&] {
      ASSERT_EQ(::mkdir("/run/redis", 0755), 0);
      ASSERT_EQ(::mkdir("/run/rspamd", 0755), 0);
      ASSERT_EQ(::chown("/run/rspamd", uid, gid), 0);
      // Rspamd's user reaches it in this private /run.
      RspamdStackDaemon redis(
          {"/usr/bin/redis-server", "--port", "0", "--unixsocket", "/run/redis/redis.sock",
           "--unixsocketperm", "777", "--save", "", "--dir", tmp.str(), "--daemonize", "no"},
          tmp.sub("redis.log"));
      ASSERT_TRUE(rspamdSocketUp(
          "/run/redis/redis.sock", [&] { return redis.alive(); }, 10s))
          << testing::read_file(tmp.sub("redis.log"));
      // As its unit starts it: as _rspamd, in the foreground.
      RspamdStackDaemon rspamd(
          {"/usr/bin/setpriv", "--reuid=_rspamd", "--regid=_rspamd", "--init-groups", "--",
           "/usr/bin/rspamd", "-f", "-c", "/etc/rspamd/rspamd.conf", "--var",
           "LOCAL_CONFDIR=" + conf, "--var", "DBDIR=" + tmp.sub("db"), "--var",
           "LOGDIR=" + tmp.sub("log"), "--var", "RUNDIR=/run/rspamd"},
          tmp.sub("rspamd.out"));
      ASSERT_TRUE(rspamdSocketUp(
          "/run/rspamd/controller.sock", [&] { return rspamd.alive(); }, 120s))
          << testing::read_file(tmp.sub("rspamd.out")) << testing::read_file(log);

      auto ctx = base::Context::background().with_cancel();
      base::Result<void> bridged = base::ok();
      std::jthread bridge([&] { bridged = mail::UIBridge{}.Serve(ctx); });
      ASSERT_TRUE(rspamdSocketUp(
          mail::kUIBridgeSocket, [] { return true; }, 10s));
      const Served front(cfg);
      const Served elsewhere(other);

      // Sign on with a token the admin panel filed.
      const std::string token(43, 'R');
      fileToken(cfg.RspamdSSODir, token, std::time(nullptr) + 60);
      const std::string in = front.exchange("GET /rspamd/?quillmar_token=" + token +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(in.starts_with("HTTP/1.1 303 See Other\r\n")) << in;
      const size_t at = in.find("\r\nSet-Cookie: ");
      ASSERT_NE(at, std::string::npos) << in;
      const std::string cookie = in.substr(at + 14, in.find(';', at) - at - 14);
      ASSERT_TRUE(cookie.starts_with("QuillmarRspamd_p2087=")) << cookie;

      // Pages of the controller through the front as a browser asks for them: compressed, and
      // with the interface's password header, which never reaches Rspamd (the controller trusts
      // its socket's peers).
      struct Page {
        std::vector<std::string> args;
        std::string type, has;
      };
      const Page pages[] = {
          {{"/rspamd/"}, "text/html", "<title>Rspamd Web Interface</title>"},
          {{"/rspamd/css/rspamd.css"}, "text/css", "{"},
          {{"/rspamd/auth", "-H", "Password: wrong"}, "application/json", "\"auth\":\"ok\""},
          {{"/rspamd/stat"}, "application/json", "\"scanned\":"},
          {{"/rspamd/graph?type=day"}, "application/json", "[[{\"x\":"},
          {{"/rspamd/checkv2", "--data-binary",
            "From: a@example.com\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello\r\n"},
           "application/json",
           "\"action\":"},
      };
      execx::OS runner;
      for (const auto& p : pages) {
        std::vector<std::string> args = {"-sS", "-i", "--compressed", "-H", "Cookie: " + cookie};
        args.push_back(fmt::format("http://127.0.0.1:{}{}", front.port, p.args[0]));
        args.insert(args.end(), p.args.begin() + 1, p.args.end());
        auto got = runner.Run(ctx, {.Name = "/usr/bin/curl", .Args = args, .Timeout = 60s});
        ASSERT_TRUE(got.ok()) << p.args[0] << ": " << got.value.Stderr;
        const std::string& r = got.value.Stdout;
        const std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << p.args[0] << "\n" << r;
        EXPECT_NE(head.find("\r\nContent-Type: " + p.type), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << head;
        EXPECT_NE(r.find(p.has, head.size()), std::string::npos) << p.args[0] << "\n" << r;
      }

      // Another listener knows no session of this one, under either cookie name.
      const std::string id = cookie.substr(cookie.find('=') + 1);
      const std::string o =
          elsewhere.exchange("GET /rspamd/stat HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                             "; QuillmarRspamd_p8443=" + id + "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(o.starts_with("HTTP/1.1 403 Forbidden\r\n")) << o;
      EXPECT_NE(o.find("Open the spam filter from the admin panel."), std::string::npos) << o;

      ctx.cancel();
      bridge.join();
      EXPECT_TRUE(bridged.ok()) << bridged.error().message();
    });
  });
}

TEST(Certificates, FallbackReloadAndExpiry) {
  testing::TempDir dir;
  const auto pki = testing::make_pki(dir);
  Config cfg;
  cfg.IP = "127.0.0.1";
  cfg.CertFile = dir.sub("store/fullchain.pem");
  cfg.KeyFile = dir.sub("store/privkey.pem");
  cfg.FallbackDir = dir.sub("panel");
  testing::FakeClock clock;
  CertLoader loader(cfg, clock);

  auto first = loader.Get();
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((cfg.FallbackDir + "/selfsigned.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cfg.FallbackDir + "/selfsigned.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(cfg.FallbackDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  execx::OS runner;
  auto text = runner.Run(base::Context::background(),
                         {.Name = "/usr/bin/openssl",
                          .Args = {"x509", "-noout", "-subject", "-ext", "subjectAltName", "-in",
                                   cfg.FallbackDir + "/selfsigned.crt"}});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text.value.Stdout.find("CN = Quillmar 127.0.0.1"), std::string::npos);
  EXPECT_NE(text.value.Stdout.find("IP Address:127.0.0.1"), std::string::npos);
  // A second start keeps the pair.
  auto again = SelfSigned(cfg.FallbackDir, cfg.IP);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->second, SelfSigned(cfg.FallbackDir, cfg.IP)->second);

  // A certificate put in the store is served from the first look more than a minute later.
  ::mkdir(dir.sub("store").c_str(), 0755);
  ::link(pki.server_cert.c_str(), cfg.CertFile.c_str());
  ::link(pki.server_key.c_str(), cfg.KeyFile.c_str());
  clock.advance(30s);
  EXPECT_EQ(loader.Get()->get(), first->get());
  clock.advance(31s);
  auto store = loader.Get();
  ASSERT_TRUE(store.ok());
  EXPECT_NE(store->get(), first->get());
  // Expired (the test certificate lives a day): the fallback at once.
  clock.advance(std::chrono::hours(25));
  EXPECT_EQ(loader.Get()->get(), first->get());
}

// The front over TLS on loopback, in front of the backend and of the real terminal server.
// A free TCP port on 127.0.0.1 (nothing listens there once this returns).
uint16_t freePort() {
  base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return 0;
  }
  return ntohs(sa.sin_port);
}

// A hosting account's process holding a TCP address before its owner starts, with
// SO_REUSEADDR and SO_REUSEPORT set as an attacker would set them. It accepts what comes and
// tells whether any connection brought it a byte.
class Squatter {
 public:
  Squatter(int uid, in_addr_t addr, uint16_t port) {
    int ready[2], report[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
        ::pipe2(stop, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(stop[1]);
      char ok = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
          ::setresuid(uid, uid, uid) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0) {
          ok = 'y';
        }
        (void)!::write(ready[1], &ok, 1);
        for (;;) {
          pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) continue;
          if (fds[1].revents != 0) ::_exit(0);
          const int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) continue;
          pollfd p{c, POLLIN, 0};
          char b;
          if (::poll(&p, 1, 2000) == 1 && ::read(c, &b, 1) == 1) (void)!::write(report[1], "R", 1);
          ::close(c);
        }
      }
      (void)!::write(ready[1], &ok, 1);
      ::_exit(1);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    char ok = 'n';
    holding_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Squatter() {
    Leave();
    if (report_ >= 0) ::close(report_);
  }
  bool holding() const { return holding_; }
  // The process ends and gives the address up.
  void Leave() {
    if (pid_ <= 0) return;
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Whether any connection brought it a byte (once it has left).
  bool Received() {
    Leave();
    char b;
    return ::read(report_, &b, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
  bool holding_ = false;
};

// A TLS client of the front (its certificate is not checked), from a source address of choice.
class TlsClient {
 public:
  explicit TlsClient(int port, const char* from = nullptr) {
    fd_ = base::unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool Write(std::string_view data) {
    while (ok_ && !data.empty()) {
      const int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok_;
  }
  // What comes until the front closes the connection (or 10 seconds of silence).
  std::string ReadAll() {
    std::string out;
    char buf[16384];
    for (int n; ok_ && (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  base::unique_fd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// The front as the panel-proxy command runs it, with its log kept.
class RunningFront {
 public:
  explicit RunningFront(Config cfg) : cfg_(std::move(cfg)) {
    thread_ = std::jthread([this] {
      auto r = Run(ctx_, log_, cfg_, [this](int p) {
        std::lock_guard lock(mu_);
        port_ = p;
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      ran_ = r.ok() ? "" : r.error().message();
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~RunningFront() {
    ctx_.cancel();
    thread_.join();
  }
  // The port once listening; 0 when it did not listen within d.
  int Listening(std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return port_ != 0 || ended_; });
    return port_;
  }
  bool Logged(std::string_view text, std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return logged_.find(text) != std::string::npos; });
  }
  std::string logged() {
    std::lock_guard lock(mu_);
    return logged_ + ran_;
  }

 private:
  Config cfg_;
  base::Context ctx_ = base::Context::background().with_cancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::string logged_;
  std::string ran_;
  int port_ = 0;
  bool ended_ = false;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    logged_ += line;
    cv_.notify_all();
  }};
  std::jthread thread_;
};

// A listening socket on a free loopback port, its port in port.
base::unique_fd loopbackListener(int backlog, int& port) {
  base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len);
  ::listen(fd.get(), backlog);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A control panel that keeps what each connection sent, and answers once a chunked body ends.
class RawBackend {
 public:
  RawBackend() {
    fd_ = loopbackListener(16, port);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> conns;
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        size_t i;
        {
          std::lock_guard lock(mu_);
          i = got_.size();
          got_.emplace_back();
        }
        conns.emplace_back([this, c, i](std::stop_token stop) {
          base::unique_fd fd(c);
          char buf[65536];
          while (!stop.stop_requested()) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            bool end;
            {
              std::lock_guard lock(mu_);
              got_[i].append(buf, static_cast<size_t>(n));
              end = got_[i].ends_with("\r\n0\r\n\r\n");
              cv_.notify_all();
            }
            if (end) {
              constexpr std::string_view kAnswer =
                  "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nuploaded\n";
              (void)!::write(c, kAnswer.data(), kAnswer.size());
              return;
            }
          }
        });
      }
    });
  }
  // Waits until the body of the request on connection i (the head, then this many bytes) has
  // come in at least this far; the request as it came.
  std::string BodyReached(size_t i, size_t bytes, std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    auto reached = [&] {
      if (got_.size() <= i) return false;
      const size_t head = got_[i].find("\r\n\r\n");
      return head != std::string::npos && got_[i].size() - head - 4 >= bytes;
    };
    cv_.wait_for(lock, d, reached);
    return reached() ? got_[i] : "";
  }

  int port = 0;

 private:
  base::unique_fd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::jthread thread_;
};

// A front configured as the command configures it, its certificate the self-signed fallback.
Config runConfig(const testing::TempDir& dir, int backend_port) {
  Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Backend = fmt::format("http://127.0.0.1:{}", backend_port);
  cfg.Role = "both";
  cfg.IP = "127.0.0.1";
  cfg.CertFile = dir.sub("none/fullchain.pem");
  cfg.KeyFile = dir.sub("none/privkey.pem");
  cfg.FallbackDir = dir.sub("panel");
  return cfg;
}

std::string plainGet(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: panel.example.com\r\nConnection: close\r\n\r\n",
                     path);
}

class Live : public Front {
 protected:
  void tlsCurlAndTerminal(int squatter_uid, int shell_uid);
};

class Shells final : public terminal::ShellHost {
 public:
  explicit Shells(int uid) : uid_(uid) { real_.Shell = "/bin/bash"; }
  base::Result<terminal::Account> Lookup(const std::string&) const override {
    return terminal::Account{uid_, uid_};
  }
  base::Result<pid_t> Spawn(const terminal::Account& a, int slave) const override {
    return real_.Spawn(a, slave);
  }

 private:
  int uid_;
  terminal::CagedShells real_;
};

constexpr std::string_view kBrowser = R"PY(
import asyncio, ssl, sys, websockets
port, ca, secret = sys.argv[1:4]
ctx = ssl.create_default_context(cafile=ca)
async def main():
    async with websockets.connect(f"wss://127.0.0.1:{port}/panel/terminal/ws?t={secret}",
                                  origin=f"https://127.0.0.1:{port}", ssl=ctx) as ws:
        await ws.send(b"echo through-$((40+2))\n")
        seen = b""
        while b"through-42" not in seen:
            seen += await asyncio.wait_for(ws.recv(), 10)
        await ws.send(b"exit\n")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as e:
            print("close", e.rcvd.code, e.rcvd.reason)
asyncio.run(main())
)PY";

TEST_F(Live, TlsCurlAndTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the shell runs as a test uid)";
  const int squatter_uid = testing::free_id();
  const int shell_uid = testing::free_id();
  testing::InNetNamespace([&] {
    testing::InMountNamespace({.tmpfs = {"/run"}},
                              [&] { tlsCurlAndTerminal(squatter_uid, shell_uid); });
  });
}

void Live::tlsCurlAndTerminal(int squatter_uid, int shell_uid) {
  // An account holds the terminal's old TCP address before the agent starts: it gets nothing.
  Squatter squatter(squatter_uid, htonl(INADDR_LOOPBACK), 2090);
  ASSERT_TRUE(squatter.holding());
  testing::TempDir dir;
  const auto pki = testing::make_pki(dir);
  Shells shells(shell_uid);
  terminal::Server term(shells);
  ASSERT_TRUE(term.Listen(terminal::kSocketPath).ok());
  auto ctx = base::Context::background().with_cancel();
  std::jthread term_thread([&] { (void)term.Serve(ctx); });
  Backend backend;

  Config cfg = config("both");
  cfg.Listen = "127.0.0.1:0";
  cfg.Backend = fmt::format("http://127.0.0.1:{}/", backend.port);
  cfg.IP = "127.0.0.1";
  cfg.CertFile = pki.server_cert;
  cfg.KeyFile = pki.server_key;
  cfg.FallbackDir = dir.sub("panel");
  // What the panel-proxy command dials by default.
  cfg.TerminalAddr = std::string(terminal::kSocketPath);
  std::mutex mu;
  std::condition_variable cv;
  int port = 0;
  std::string logged;
  base::Logger log([&](std::string_view line) { logged += line; });
  base::Result<void> ran = base::ok();
  std::jthread front([&] {
    ran = panelproxy::Run(ctx, log, cfg, [&](int p) {
      std::lock_guard lock(mu);
      port = p;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return port != 0; }));
  }
  EXPECT_NE(logged.find("\"msg\":\"panel proxy listening\""), std::string::npos);

  execx::OS runner;
  const std::string base_url = fmt::format("https://127.0.0.1:{}", port);
  // Two requests on one kept-alive connection; a megabyte streamed.
  auto curl =
      runner.Run(ctx, {.Name = "/usr/bin/curl",
                       .Args = {"-sS", "-v", "--cacert", pki.ca, "--tlsv1.2", base_url + "/api/one",
                                base_url + "/big", "-o", "/dev/null", "-o", dir.sub("big")}});
  ASSERT_TRUE(curl.ok()) << curl.value.Stderr;
  EXPECT_NE(curl.value.Stderr.find("Re-using existing connection"), std::string::npos)
      << curl.value.Stderr;
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // TLS 1.1 is refused.
  auto old = runner.Run(ctx, {.Name = "/usr/bin/openssl",
                              .Args = {"s_client", "-connect", fmt::format("127.0.0.1:{}", port),
                                       "-tls1_1", "-servername", "panel.example.com"}});
  EXPECT_FALSE(old.ok());

  // The terminal through the front.
  ASSERT_TRUE(term.Issue("alice",
                         [] {
                           unsigned char d[SHA256_DIGEST_LENGTH];
                           SHA256(reinterpret_cast<const unsigned char*>("through"), 7, d);
                           return base::hex_encode(
                               std::string_view(reinterpret_cast<char*>(d), 32));
                         }())
                  .ok());
  const std::string script = dir.write("browser.py", kBrowser);
  auto ws = runner.Run(ctx, {.Name = "/usr/bin/python3",
                             .Args = {script, std::to_string(port), pki.ca, "through"},
                             .Timeout = 60s});
  EXPECT_TRUE(ws.ok()) << ws.value.Stderr;
  EXPECT_EQ(ws.value.Stdout, "close 1000 session ended\n");

  const auto stop = std::chrono::steady_clock::now();
  ctx.cancel();
  front.join();
  EXPECT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);
  EXPECT_FALSE(squatter.Received());
}

TEST_F(Live, ListenAddressTakenBeforeTheFrontStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the squatter runs as a test uid)";
  const int uid = testing::free_id();
  testing::InNetNamespace([&] {
    testing::TempDir dir;
    Backend backend;
    const uint16_t port = freePort();
    Squatter squatter(uid, htonl(INADDR_ANY), port);
    ASSERT_TRUE(squatter.holding());
    Config cfg = runConfig(dir, backend.port);
    cfg.Listen = fmt::format(":{}", port);
    RunningFront front(cfg);
    // It says so, loudly, and keeps trying until the address is free.
    EXPECT_TRUE(front.Logged("bind: address already in use", 10s)) << front.logged();
    EXPECT_NE(front.logged().find("\"level\":\"ERROR\""), std::string::npos) << front.logged();
    squatter.Leave();
    ASSERT_EQ(front.Listening(20s), port) << front.logged();
    EXPECT_FALSE(squatter.Received());

    // A second front for the same port (another role) is not let in beside it.
    Config admin = cfg;
    admin.Role = "admin";
    RunningFront second(admin);
    EXPECT_TRUE(second.Logged("bind: address already in use", 10s)) << second.logged();
    for (int i = 0; i < 20; ++i) {
      TlsClient c(port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Write(plainGet("/")));
      EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 200 OK\r\n")) << i;
    }
    EXPECT_EQ(second.Listening(0s), 0);
  });
}

// Under its socket unit the front is handed the listening socket at every start: while it
// restarts, the port stays taken and browsers wait in its queue for the next run.
TEST_F(Live, PassedPortStaysTakenWhileTheFrontRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the squatter runs as a test uid)";
  const int uid = testing::free_id();
  testing::InNetNamespace([&] {
    testing::TempDir dir;
    Backend backend;
    // The service manager's socket, bound once and passed to every run as descriptor 3.
    int port = 0;
    const base::unique_fd held = loopbackListener(64, port);
    Config cfg = runConfig(dir, backend.port);
    cfg.Listen = fmt::format("127.0.0.1:{}", port);
    // Each run is the front's own process, as its service starts it.
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panelproxy_front_run";
    auto start = [&] {
      auto p = execx::Process::Start(
          {.Path = program,
           .Argv = {program, cfg.Listen, cfg.Backend, cfg.CertFile, cfg.KeyFile, cfg.FallbackDir},
           .Env = {"LISTEN_FDS=1"},
           .ExtraFiles = {held.get()}});
      EXPECT_TRUE(p.ok()) << program;
      return std::move(p).value();
    };
    auto get = [&] {
      TlsClient c(port);
      return c.ok() && c.Write(plainGet("/")) ? c.ReadAll() : std::string("no TLS");
    };
    {
      execx::Process first = start();
      EXPECT_THAT(get(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
      first.KillGroup();
      (void)first.Wait();
    }

    // Between two runs: the account cannot have the port, and a browser waits for the next run.
    Squatter squatter(uid, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port));
    EXPECT_FALSE(squatter.holding());
    std::string waited;
    std::jthread browser([&] { waited = get(); });
    std::this_thread::sleep_for(300ms);
    execx::Process second = start();
    browser.join();
    EXPECT_THAT(waited, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(squatter.Received());
    second.KillGroup();
    (void)second.Wait();
  });
}

TEST_F(Live, BackendAddressHeldByAnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the squatter runs as a test uid)";
  const int uid = testing::free_id();
  testing::InNetNamespace([&] {
    const uint16_t port = freePort();
    Squatter squatter(uid, htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(squatter.holding());
    std::mutex mu;
    std::string logged;
    base::Logger log([&](std::string_view line) {
      std::lock_guard lock(mu);
      logged += line;
    });
    testing::TempDir dir;
    Config cfg = config("both");
    cfg.Backend = fmt::format("http://127.0.0.1:{}", port);
    cfg.AccountUIDs = dir.write("account-uids", fmt::format("{}\n", uid));
    {
      const Served front(cfg, nullptr, &log);
      const std::string r = front.exchange(plainGet("/api/x"));
      EXPECT_TRUE(r.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r;
    }
    EXPECT_FALSE(squatter.Received());
    {
      std::lock_guard lock(mu);
      EXPECT_NE(logged.find("its listener belongs to a hosting account"), std::string::npos)
          << logged;
      EXPECT_NE(logged.find(fmt::format("\"uid\":{}", uid)), std::string::npos) << logged;
    }
    // Its owner, back on the address, gets the requests.
    Backend owner(port);
    const Served front(cfg, nullptr, &log);
    const std::string r = front.exchange(plainGet("/api/x"));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  });
}

// A control panel served by a thread of its own that answers each connection and closes it. The
// thread makes the listening socket while its file-system uid is listener_uid (root, or a user of
// the node: its service user, an account), which makes that user the socket's owner in the
// kernel's socket table, and then takes accept_uid, as a web server's worker does once it dropped
// its rights: the sockets it accepts belong to that user.
class ThreadBackend {
 public:
  ThreadBackend(int listener_uid, int accept_uid) {
    std::promise<int> bound;
    std::future<int> got = bound.get_future();
    thread_ = std::jthread([this, listener_uid, accept_uid, &bound](std::stop_token stop) {
      ::syscall(SYS_setfsuid, listener_uid);
      int listening = 0;
      fd_ = loopbackListener(64, listening);
      ::syscall(SYS_setfsuid, accept_uid);
      bound.set_value(listening);
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        base::unique_fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c.get(), POLLIN, 0};
          if (::poll(&q, 1, 2000) != 1) break;
          const ssize_t n = ::read(c.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nworker\n";
        (void)!::write(c.get(), kAnswer.data(), kAnswer.size());
      }
    });
    port = got.get();
  }

  int port = 0;

 private:
  base::unique_fd fd_;
  std::jthread thread_;
};

// The backend is judged by its listener's owner, not by whoever accepted the connection: a
// worker running as "nobody" that accepts before the front looks does not make it an account's.
TEST_F(Live, BackendWorkerAcceptsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the backend's listener is root's)";
  const ThreadBackend backend(0, 65534);
  Config cfg = config("both");
  cfg.Backend = fmt::format("http://127.0.0.1:{}", backend.port);
  const Served front(cfg);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string r = front.exchange(plainGet("/api/x"));
    if (!r.starts_with("HTTP/1.1 200 OK\r\n")) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

// The backend's owner is judged by the node's accounts as the agent lists them: the panel's own
// service user (from uid 1000 up, no account) gets the requests, an account does not; without a
// list that can be read, every user from 1000 up is refused.
TEST_F(Live, BackendOwnerJudgedByTheNodesAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the listeners are other users')";
  const int service = testing::free_id();
  const int account = testing::free_id();
  testing::TempDir dir;
  const std::string list = dir.write("account-uids", fmt::format("1001\n{}\n", account));
  const ThreadBackend by_service(service, service);
  const ThreadBackend by_account(account, account);
  struct Case {
    int port;
    std::string list;
    std::string answer;
    std::string logged;
  };
  const Case cases[] = {
      {by_service.port, list, "HTTP/1.1 200 OK\r\n", ""},
      {by_account.port, list, "HTTP/1.1 502 ", "its listener belongs to a hosting account"},
      {by_service.port, "", "HTTP/1.1 502 ", "its listener's owner may be a hosting account"},
      {by_service.port, dir.sub("missing"), "HTTP/1.1 502 ",
       "its listener's owner may be a hosting account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("port {} list {}", c.port, c.list));
    std::string logged;
    const base::Logger log([&](std::string_view line) { logged += line; });
    Config cfg = config("both");
    cfg.Backend = fmt::format("http://127.0.0.1:{}", c.port);
    cfg.AccountUIDs = c.list;
    {
      const Served front(cfg, nullptr, &log);
      const std::string r = front.exchange(plainGet("/api/x"));
      EXPECT_TRUE(r.starts_with(c.answer)) << r;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
  // A running front follows the list: a uid that became an account's is refused from then on.
  Config cfg = config("both");
  cfg.Backend = fmt::format("http://127.0.0.1:{}", by_service.port);
  cfg.AccountUIDs = list;
  const Served front(cfg);
  EXPECT_TRUE(front.exchange(plainGet("/api/x")).starts_with("HTTP/1.1 200 OK\r\n"));
  std::ofstream(list, std::ios::app) << service << "\n";
  EXPECT_TRUE(front.exchange(plainGet("/api/x")).starts_with("HTTP/1.1 502 "));
}

TEST_F(Live, BodiesAreStreamedNotHeld) {
  testing::TempDir dir;
  RawBackend backend;
  RunningFront front(runConfig(dir, backend.port));
  const int port = front.Listening(10s);
  ASSERT_NE(port, 0) << front.logged();
  const std::string mib(1 << 20, 'u');

  // A large upload: its first megabyte reaches the panel while the rest is still to come.
  TlsClient upload(port);
  ASSERT_TRUE(upload.Write(
      "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" + mib));
  const std::string got = backend.BodyReached(0, mib.size(), 20s);
  EXPECT_NE(got.find("\r\nContent-Length: 104857600\r\n"), std::string::npos) << got.substr(0, 300);

  // A chunked one likewise, and its answer once it ends.
  TlsClient chunked(port);
  ASSERT_TRUE(
      chunked.Write("POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n"));
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(chunked.Write("10000\r\n" + std::string(65536, 'c') + "\r\n"));
  EXPECT_FALSE(backend.BodyReached(1, mib.size(), 20s).empty());
  ASSERT_TRUE(chunked.Write("0\r\n\r\n"));
  const std::string answer = chunked.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nuploaded\n")) << answer;

  // A body declared larger than the panel takes is refused before a byte of it is read.
  TlsClient huge(port);
  ASSERT_TRUE(
      huge.Write("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 314572800\r\n\r\n"));
  EXPECT_TRUE(huge.ReadAll().starts_with("HTTP/1.1 413 "));
}

TEST_F(Live, IdleConnectionsOfOneAddressLockNobodyOut) {
  // At the usual open-file limit of a service.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  testing::TempDir dir;
  Backend backend;
  RunningFront front(runConfig(dir, backend.port));
  const int port = front.Listening(10s);
  ASSERT_NE(port, 0) << front.logged();
  // Another process of one address opens a thousand connections and sits on them.
  int ready[2], stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // Its own limit is its own.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
    }
    (void)!::write(ready[1], "y", 1);
    char b;
    (void)!::read(stop[0], &b, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char b = 0;
  EXPECT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  // Somebody else is served at once.
  TlsClient other(port, "127.0.0.2");
  EXPECT_TRUE(other.ok());
  EXPECT_TRUE(other.Write(plainGet("/api/x")));
  EXPECT_TRUE(other.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(stop[1]);
  ::waitpid(child, nullptr, 0);
}

TEST_F(Front, StaffGuardReadsThePathAsThePanelMay) {
  // The test's client, 127.0.0.1, is outside the allow-list.
  const Served front(config("both", "10.0.0.0/8"));
  const std::pair<std::string, int> cases[] = {
      {"/admin;x", 403},  {"/admin%3Fx", 403},     {"/admin%23x", 403}, {"/admin%00", 400},
      {"/admin%5c", 403}, {"/admin%5cusers", 403}, {"/admin%20", 403},  {"/admin%09", 400},
      {"/login;", 403},   {"/logout;x=1", 403},    {"/Admin/x", 403},   {"/admin%2f", 403},
      {"//admin", 403},   {"/x/..;/admin", 403},   {"/panel;x", 200},   {"/api/a%20b", 200},
  };
  // Trailing dots and blanks of a segment, which a server may drop.
  const std::pair<std::string, int> trailing[] = {
      {"/admin.", 403},   {"/admin..", 403},   {"/admin%2e", 403},
      {"/admin./x", 403}, {"/admin%20.", 403}, {"/login.", 403},
      {"/login./", 403},  {"/logout.", 403},   {"/panel.", 200},
  };
  // The panel's front controller takes the path after its own name, wherever that stands, as the
  // route, and PHP hands what follows any script to it: to it, /index.php/admin and
  // /public/index.php/admin are /admin.
  const std::pair<std::string, int> front_controller[] = {
      {"/index.php/admin", 403},
      {"/index.php/admin/users", 403},
      {"/INDEX.PHP/Admin/", 403},
      {"/index%2ephp/admin", 403},
      {"/index.php%2fadmin", 403},
      {"/index.php/%61dmin", 403},
      {"/index.php;x/admin", 403},
      {"/index.php%5clogin", 403},
      {"/index.php/index.php/logout", 403},
      {"/./index.php//admin", 403},
      {"/index.php", 302},
      {"/index.php/panel", 302},
      {"/index.php/api/x", 302},
      {"/index.phpx/admin", 302},
      {"/x/index.php/admin", 403},
      {"/public/index.php/admin", 403},
      {"/public/index.php/login", 403},
      {"/index.php./admin", 403},
      {"/index.php../admin/", 403},
      {"/Index.PHP%20./admin", 403},
      {"/app.php/admin", 403},
      {"/index.php/admin/x.php/panel", 403},
      {"/public/index.php", 302},
      {"/index.php.x/admin", 302},
      {"/public/index.php/panel", 302},
      // A project root served with a rewrite into public/ has the panel read /public/admin as
      // /admin.
      {"/public/", 302},
      {"/public/admin", 403},
      {"/public/admin/users", 403},
      {"/public/login", 403},
      {"/public%2fadmin", 403},
      {"/Public./admin", 403},
      {"/index.php/public/admin", 403},
      {"/public/panel", 200},
      {"/publicx/admin", 200},
      // It finds its name as a string, not as a segment, and puts a "/" before what follows:
      // /index.phpadmin is /admin to it, and so is any prefix before /public/index.phpadmin
      // where the project root is served.
      {"/index.phpadmin", 403},
      {"/index.phplogin", 403},
      {"/index.phplogout", 403},
      {"/index.phpadmin/users", 403},
      {"/ind%65x.phpadmin", 403},
      {"/INDEX.PHPAdmin", 403},
      {"/index.php5admin", 403},
      // A front controller of another script extension reads its name the same way.
      {"/a.phtmllogin", 403},
      {"/a.pharadmin", 403},
      {"/index.pharadmin", 403},
      {"/index.pharlogin", 403},
      {"/index.phar%61dmin", 403},
      {"/ind%65x.pharadmin/users", 403},
      {"/index.phtmladmin", 403},
      {"/index.phtadmin", 403},
      {"/index.PHTMLadmin", 403},
      {"/x/public/index.phtmllogout", 403},
      {"/x/public/index.pharlogin", 403},
      {"/index.php%2561dmin", 403},
      {"/public/index.phpadmin", 403},
      {"/x/public/index.phpadmin", 403},
      {"/panel/public/index.phpadmin", 403},
      {"/api/public/index.phplogin", 403},
      {"/storage/public/index.phpadmin/users", 403},
      {"/build/public/index.phplogout", 403},
      {"/panel/x%3f/index.phpadmin", 403},
      // One under public/ that finds its file name in the path but not its full name keeps that
      // as its base and cuts as many bytes off the path: "/" or whatever follows the cut.
      {"/index.phpx", 302},
      {"/index.phppanel/x", 302},
      {"/index.php.admin", 302},
      {"/index.phpXXXXXXXadmin", 302},
      {"/api/index.phpapi/admin", 302},
      // Found in the query, where the path holds its file name, it leaves "/" to route on.
      {"/panel/index.phpx?/public/index.php", 302},
      {"/panel/index.php_?/public/index.php", 302},
      {"/api/index.php.json?a=/public/index.php", 302},
      {"/panel/index.phpx%3f/public/index.php", 302},
      {"/panel/x?next=/public/index.php", 200},
      {"/api/files?path=/public_html/wp-login.php", 200},
  };
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // What a front controller or framework may do to the path before routing it, in any order and
  // as often as it likes: decode it again, fold look-alike letters to ASCII, strip any number of
  // public/ bases, take what follows any script PHP runs, and read the rest of a staff route as
  // its parameter.
  const std::pair<std::string, int> spellings[] = {
      // Encoded twice or more; a "%" that starts no escape stays what it is.
      {"/%2561dmin", 403},
      {"/%252561dmin/x", 403},
      {"/%2541DMIN", 403},
      {"/panel/%252e%252e/%252e%252e/admin", 403},
      {"/index.php%252fadmin", 403},
      {"/%2570ublic/%256cogin", 403},
      {"/admin%2500", 400},
      {"/api/a%2520b", 200},
      {"/panel/100%25", 200},
      {"/panel/%2541%25zz", 200},
      // Overlong and invalid UTF-8, at any depth of decoding.
      {"/%c0%afadmin", 400},
      {"/%e0%80%afadmin", 400},
      {"/%25c0%25afadmin", 400},
      {"/panel/%ff", 400},
      {"/panel/%ed%a0%80", 400},
      {"/panel/caf%c3%a9", 200},
      // Letters and signs that fold to ASCII: fullwidth, dotless i, dotted capital I,
      // mathematical bold, circled, a soft hyphen; fullwidth "/" and "." walk like their ASCII.
      {"/%ef%bc%8f%ef%bd%81%ef%bd%84%ef%bd%8d%ef%bd%89%ef%bd%8e", 403},
      {"/%ef%bd%81dmin", 403},
      {"/adm%c4%b1n", 403},
      {"/ADM%c4%b0N/x", 403},
      {"/%f0%9d%90%9a%f0%9d%90%9d%f0%9d%90%a6%f0%9d%90%a2%f0%9d%90%a7", 403},
      {"/%e2%93%9bogin", 403},
      {"/ad%c2%admin", 403},
      {"/panel%ef%bc%8f%ef%bc%8e%ef%bc%8e%ef%bc%8fadmin", 403},
      {"/%25ef%25bd%2581dmin", 403},
      {"/panel/%c5%bf%e2%84%aa", 200},
      {"/api/%ef%bd%81", 200},
      // Any number of public/ bases.
      {"/public/public/admin", 403},
      {"/public/Public./PUBLIC/login", 403},
      {"/public/public/index.php/public/public/admin", 403},
      {"/public/public/panel", 200},
      // Every script name PHP may run.
      {"/index.phtml/admin", 403},
      {"/index.php5/admin", 403},
      {"/x.PHP7/login", 403},
      {"/a.phar/admin", 403},
      {"/a.pht./logout", 403},
      {"/index.phtmlx/admin", 302},
      {"/api/domains/shop.pharmacy", 302},
      {"/index.pharx", 302},
      {"/api/index.phar.json?a=/public/index.phar", 302},
      {"/a.html/admin", 200},
      // The rest of a staff route taken as its parameter.
      {"/login/x", 403},
      {"/LOGOUT/x/y", 403},
      {"/index.php/login/x", 403},
      {"/loginx", 200},
      // No end of layers: refused rather than read to the bottom.
      {"/%" + repeat("25", 20) + "61dmin", 400},
      {repeat("/public", 100) + "/admin", 400},
  };
  using Cases = std::span<const std::pair<std::string, int>>;
  for (const Cases list :
       {Cases(cases), Cases(trailing), Cases(front_controller), Cases(spellings)}) {
    for (const auto& [target, status] : list) {
      const std::string r = front.exchange(plainGet(target));
      EXPECT_TRUE(r.starts_with(fmt::format("HTTP/1.1 {} ", status))) << target << "\n" << r;
      if (status != 200) {
        EXPECT_EQ(r.find("X-Backend"), std::string::npos) << target;
      }
    }
  }

  // The same readings on the customer listener, which passes only customer routes, and on the
  // admin listener.
  const Served customer(config("customer"));
  const Served admin(config("admin", "10.0.0.0/8"));
  const Served admin_in(config("admin", "127.0.0.0/8"));
  const std::tuple<const Served*, std::string, int, std::string> listeners[] = {
      {&customer, "/panel/public/index.phpadmin", 302, "/panel"},
      {&customer, "/api/public/index.phplogin", 302, "/panel"},
      {&customer, "/storage/public/index.phpadmin/users", 302, "/panel"},
      {&customer, "/panel/index.phpx?/public/index.php", 302, "/panel"},
      {&customer, "/api/index.php.json?a=/public/index.php", 302, "/panel"},
      {&customer, "/panel/index.phppanel/x", 302, "/panel"},
      {&customer, "/api/index.phpapi/admin", 302, "/panel"},
      {&customer, "/api/files/index.php.bak", 302, "/panel"},
      {&customer, "/panel/x?next=/public/index.php", 200, ""},
      {&customer, "/panel/public/index.pharadmin", 302, "/panel"},
      {&customer, "/storage/public/index.pharlogout", 302, "/panel"},
      {&customer, "/api/index.phar.json?a=/public/index.phar", 302, "/panel"},
      // Any name before a script extension may be the front controller's.
      {&customer, "/api/domains/shop.pharmacy", 302, "/panel"},
      {&customer, "/api/domains/forum.phpbb.example.com", 302, "/panel"},
      // A reading that is no staff path is no reason to refuse: what follows ".php" in a dot-file
      // is neither, and no front controller is named ".php".
      {&customer, "/api/files/.php-version", 200, ""},
      {&customer, "/api/files/.phpunit.result.cache", 200, ""},
      {&customer, "/api/files/.phpenv/versions", 200, ""},
      // On the admin listener a staff reading is guarded as a staff path.
      {&admin, "/api/public/index.phpadmin", 403, ""},
      {&admin, "/storage/public/index.phplogin", 403, ""},
      {&admin, "/api/index.phpapi/admin", 403, ""},
      {&admin, "/api/index.phpx?/public/index.php", 403, ""},
      {&admin, "/api/index.phar.json?a=/public/index.phar", 403, ""},
      // Staff inside the allow-list reach sites, domains and mailboxes of any name.
      {&admin_in, "/admin/sites/www.phpbb.example", 200, ""},
      {&admin_in, "/api/domains/forum.phpbb.example.com", 200, ""},
      {&admin_in, "/api/mail/accounts/a.phpdev@example.com", 200, ""},
      {&admin_in, "/api/domains/example.pharmacy", 200, ""},
      {&admin_in, "/api/files/.php-version", 200, ""},
      {&admin_in, "/admin/x/index.phpadmin", 200, ""},
  };
  for (const auto& [served, target, status, location] : listeners) {
    const std::string r = served->exchange(plainGet(target));
    EXPECT_TRUE(r.starts_with(fmt::format("HTTP/1.1 {} ", status))) << target << "\n" << r;
    if (!location.empty()) {
      EXPECT_NE(r.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << target;
    }
  }

  // Who the client is, in any spelling, is the front's to say.
  const Served open(config("both"));
  const std::string r = open.exchange(
      "GET /api/x HTTP/1.1\r\nHost: x\r\nX-Real-IP: 6.6.6.6\r\nX_Forwarded_For: 6.6.6.6\r\n"
      "x_real_ip: 6.6.6.6\r\nX-Forwarded-Port: 6666\r\nX_FORWARDED_PROTO: http6\r\n"
      "Forwarded: for=6.6.6.6\r\nTrue-Client-IP: 6.6.6.6\r\nX-Client-IP: 6.6.6.6\r\n"
      "Client-IP: 6.6.6.6\r\nCF-Connecting-IP: 6.6.6.6\r\nFastly-Client-IP: 6.6.6.6\r\n"
      "X-Cluster-Client-IP: 6.6.6.6\r\nX-Originating-IP: 6.6.6.6\r\nx_client_ip: 6.6.6.6\r\n"
      "TRUE_CLIENT_IP: 6.6.6.6\r\nProxy: http://6.6.6.6:1\r\nX-Client-Name: kept\r\n"
      "X-Forwarded: for=6.6.6.6\r\nForwarded-For: 6.6.6.6\r\nX-Remote-IP: 6.6.6.6\r\n"
      "X-Remote-Addr: 6.6.6.6\r\nRemote_Addr: 6.6.6.6\r\nX-Client-Addr: 6.6.6.6\r\n"
      "X-Real-Ip-Address: 6.6.6.6\r\nSource-IP: 6.6.6.6\r\nX-Forwarded-Prefix: /6.6.6.6\r\n"
      "X-Forwarded-Server: 6.6.6.6\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(r.find("6.6.6.6"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Client-Name: kept\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("6666"), std::string::npos) << r;
  EXPECT_EQ(r.find("http6"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Forwarded-For: 127.0.0.1\n"), std::string::npos) << r;

  // Nor does a client name another path than the one routed and guarded here.
  const std::string rewritten = front.exchange(
      "GET /panel HTTP/1.1\r\nHost: x\r\nX-Original-URL: /admin/a\r\nX-Rewrite-URL: /admin/b\r\n"
      "x_original_url: /admin/c\r\nX_REWRITE_URL: /admin/d\r\nX-Original-URI: /admin/e\r\n"
      "x_original_uri: /admin/f\r\nX-Original-Path: /admin/g\r\nx_original_route: /admin/h\r\n"
      "Connection: close\r\n\r\n");
  ASSERT_TRUE(rewritten.starts_with("HTTP/1.1 200 OK\r\n")) << rewritten;
  EXPECT_EQ(rewritten.find("/admin/"), std::string::npos) << rewritten;
  // In any header whose name says it carries a URL, URI, path or route, or of the families that
  // override or rewrite the request; what the panel's pages send still passes.
  const std::string named = front.exchange(
      "GET /panel HTTP/1.1\r\nHost: x\r\nX-Override-URL: /admin/a\r\n"
      "X-Envoy-Original-Path: /admin/b\r\nX-Request-URI: /admin/c\r\nx_matched_route: /admin/d\r\n"
      "X-Override-Method: /admin/e\r\nX-Rewrite-Target: /admin/f\r\nX-PathInfo: /admin/g\r\n"
      "x-originalurl: /admin/h\r\nX-CSRF-TOKEN: t1\r\nX-XSRF-TOKEN: t2\r\n"
      "X-Requested-With: XMLHttpRequest\r\nX-Inertia: true\r\nX-Inertia-Version: v3\r\n"
      "X-Inertia-Partial-Component: Users/Index\r\nX-Livewire: 1\r\nX-Socket-ID: 1.2\r\n"
      "URL: /admin/i\r\nRequest-URI: /admin/j\r\nPath-Info: /admin/k\r\nRoute: /admin/l\r\n"
      "Base_Url: /admin/m\r\nHTTP_X_ORIGINAL_URL: /admin/n\r\nX-Original: /admin/o\r\n"
      "X-Rewrite: /admin/p\r\nx_override: /admin/q\r\nUnencoded-URL: /admin/r\r\n"
      "Origin: https://x\r\nReferer: https://x/panel\r\nUser-Agent: ua\r\n"
      "Authorization: Bearer t3\r\nAccept-Language: en\r\nUpgrade-Insecure-Requests: 1\r\n"
      "Sec-Fetch-Site: same-origin\r\nIf-None-Match: \"e\"\r\nRange: bytes=0-1\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(named.starts_with("HTTP/1.1 200 OK\r\n")) << named;
  EXPECT_EQ(named.find("/admin/"), std::string::npos) << named;
  for (std::string_view kept :
       {"X-CSRF-TOKEN: t1\n", "X-XSRF-TOKEN: t2\n", "X-Requested-With: XMLHttpRequest\n",
        "X-Inertia: true\n", "X-Inertia-Version: v3\n",
        "X-Inertia-Partial-Component: Users/Index\n", "X-Livewire: 1\n", "X-Socket-ID: 1.2\n",
        "Origin: https://x\n", "Referer: https://x/panel\n", "User-Agent: ua\n",
        "Authorization: Bearer t3\n", "Accept-Language: en\n", "Upgrade-Insecure-Requests: 1\n",
        "Sec-Fetch-Site: same-origin\n", "If-None-Match: \"e\"\n", "Range: bytes=0-1\n",
        "Cache-Control: no-cache\n"}) {
    EXPECT_NE(named.find(kept), std::string::npos) << kept << named;
  }

  // A coding list that a server behind could read otherwise than the front.
  for (std::string_view te : {"chunked, identity", "identity", "gzip, chunked"}) {
    const std::string bad = open.exchange(fmt::format(
        "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n0\r\n\r\n", te));
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << te << "\n" << bad;
  }

  // Exactly one Host, naming a host and at most a port.
  const std::pair<std::string, int> hosts[] = {
      {"", 400},
      {"Host: a.test\r\nHost: b.test\r\n", 400},
      {"Host: \r\n", 400},
      {"Host: panel.test/admin\r\n", 400},
      {"Host: panel.test:443/admin?\r\n", 400},
      {"Host: panel.test?x\r\n", 400},
      {"Host: panel.test#x\r\n", 400},
      {"Host: user@panel.test\r\n", 400},
      {"Host: panel test\r\n", 400},
      {"Host: panel.test\r\n X-Original-URL: /admin\r\n", 400},
      {"Host: panel.test:x\r\n", 400},
      {"Host: :2087\r\n", 400},
      {"Host: [2001:db8::1\r\n", 400},
      {"Host: [panel.test]\r\n", 400},
      {"Host: [2001:db8::1]x\r\n", 400},
      {"Host: pan\"el.test\r\n", 400},
      {"Host: caf\xc3\xa9.test\r\n", 400},
      {"Host: panel.example.com:2087\r\n", 200},
      {"Host: PANEL.Example.com.\r\n", 200},
      {"Host: panel_1.test\r\n", 200},
      {"Host: 203.0.113.7:2087\r\n", 200},
      {"Host: [2001:db8::1]:2087\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"Host: [::ffff:203.0.113.7]:2087\r\n", 200},
      {"Host: [203.0.113.7]\r\n", 400},
      {"Host: xn--caf-dma.test\r\n", 200},
      // A port is 1 to 65535, digits only.
      {"Host: panel.test:\r\n", 400},
      {"Host: panel.test:0\r\n", 400},
      {"Host: panel.test:65536\r\n", 400},
      {"Host: panel.test:99999999999999999999\r\n", 400},
      {"Host: panel.test:+80\r\n", 400},
      {"Host: [::1]:\r\n", 400},
      {"Host: [::1]:70000\r\n", 400},
      {"Host: panel.test:65535\r\n", 200},
      {"Host: panel.test:1\r\n", 200},
  };
  for (const auto& [host, status] : hosts) {
    const std::string got =
        open.exchange("GET /api/x HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", status))) << host << "\n" << got;
    if (status != 200) {
      EXPECT_EQ(got.find("X-Backend"), std::string::npos) << host;
    }
  }
  // A target in absolute form names a host as Host does, and no user.
  const std::pair<std::string, int> targets[] = {
      {"http:///api/x", 400},
      {"http://u:p@evil.test/api/x", 400},
      {"http://evil.test:0/api/x", 400},
      {"http://evil.test:99999/api/x", 400},
      {"http://[::1/api/x", 400},
      {"http://panel.test:2087/api/x", 200},
      {"https://[::1]/api/x?q=1", 200},
  };
  for (const auto& [target, status] : targets) {
    const std::string got =
        open.exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", status))) << target << "\n" << got;
    if (status != 200) {
      EXPECT_EQ(got.find("X-Backend"), std::string::npos) << target;
    }
  }
}

TEST_F(Front, StaffGuardSpellingsFromCurl) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/curl is not installed";
  // The test's client, 127.0.0.1, is outside the allow-list.
  const Served front(config("both", "10.0.0.0/8"));
  const std::string base_url = fmt::format("http://127.0.0.1:{}", front.port);
  const base::Context ctx = base::Context::background();
  execx::OS runner;
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "--path-as-is", "-w", "\n%{http_code}"});
    auto got = runner.Run(ctx, {.Name = "/usr/bin/curl", .Args = args, .Timeout = 30s});
    EXPECT_TRUE(got.ok()) << got.value.Stderr;
    return got.value.Stdout;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"/%2561dmin", "403"},
      {"/%ef%bc%8f%ef%bd%81%ef%bd%84%ef%bd%8d%ef%bd%89%ef%bd%8e", "403"},
      {"/adm%c4%b1n/users", "403"},
      {"/%c0%afadmin", "400"},
      {"/public/public/admin", "403"},
      {"/index.phtml/admin", "403"},
      {"/login/x", "403"},
      {"/index.phpadmin", "403"},
      {"/ind%65x.phplogin", "403"},
      {"/panel/public/index.phpadmin/users", "403"},
      {"/index.pharadmin", "403"},
      {"/x/public/index.phtmllogin", "403"},
      {"/api/files/.php-version", "200"},
      {"/api/index.phpapi/admin", "302"},
      {"/panel/index.phpx?/public/index.php", "302"},
      {"/panel/x?next=/public/index.php", "200"},
      {"/panel/caf%c3%a9", "200"},
      {"/api/a%2520b", "200"},
  };
  for (const auto& [path, status] : cases) {
    const std::string out = curl({base_url + path});
    EXPECT_TRUE(out.ends_with("\n" + status)) << path << "\n" << out;
  }
  const std::string out =
      curl({"-H", "X-Override-URL: /admin/a", "-H", "X-Envoy-Original-Path: /admin/b", "-H",
            "X-Request-URI: /admin/c", "-H", "Request-URI: /admin/d", "-H", "X-Rewrite: /admin/e",
            "-H", "X-CSRF-TOKEN: t1", base_url + "/panel"});
  EXPECT_TRUE(out.ends_with("\n200")) << out;
  EXPECT_EQ(out.find("/admin/"), std::string::npos) << out;
  EXPECT_NE(out.find("X-CSRF-TOKEN: t1\n"), std::string::npos) << out;

  // The client's own word on its address never reaches the panel.
  const std::string ip = curl({"-H", "True-Client-IP: 10.0.0.1", "-H", "CF-Connecting-IP: 10.0.0.1",
                               "-H", "X_Client_IP: 10.0.0.1", "-H", "Proxy: http://10.0.0.1:3128",
                               "-H", "X-Forwarded: for=10.0.0.1", "-H", "Forwarded-For: 10.0.0.1",
                               "-H", "X-Remote-Addr: 10.0.0.1", base_url + "/api/x"});
  EXPECT_TRUE(ip.ends_with("\n200")) << ip;
  EXPECT_EQ(ip.find("10.0.0.1"), std::string::npos) << ip;
  // Nor a Host that is none, or none at all.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-H", "Host: panel.test/admin"},
        {"-H", "Host:"},
        {"-H", "Host: panel.test:443/admin?"},
        {"-H", "Host: a@panel.test"},
        {"-H", "Host: panel.test:65536"},
        {"-H", "Host: panel.test:"}}) {
    std::vector<std::string> with = args;
    with.push_back(base_url + "/api/x");
    const std::string got = curl(with);
    EXPECT_TRUE(got.ends_with("\n400")) << args[1] << "\n" << got;
    EXPECT_EQ(got.find("GET /api/x"), std::string::npos) << got;
  }
}

// phpMyAdmin and webmail as a TLS site on loopback that answers with what it received, and
// records the server names asked for and the requests.
struct TlsSite {
  explicit TlsSite(std::shared_ptr<const httpserver::TlsCertificate> cert) {
    httpserver::Options opts;
    // Plain HTTP sent to it is turned away soon.
    opts.header_timeout = std::chrono::milliseconds(300);
    opts.tls_certificate = [this, cert](std::string_view name)
        -> base::Result<std::shared_ptr<const httpserver::TlsCertificate>> {
      std::lock_guard lk(mu);
      names.emplace_back(name);
      return cert;
    };
    server = std::make_unique<httpserver::Server>(
        [this](const base::Context&, const httpserver::Request& req) {
          std::string seen = fmt::format("{} {} tls={}\n", req.method, req.target, req.tls);
          for (const auto& [k, v] : req.headers) seen += fmt::format("{}: {}\n", k, v);
          seen += req.body;
          {
            std::lock_guard lk(mu);
            requests.push_back(seen);
          }
          httpserver::Response r{200, {}, seen};
          if (req.path == "/quillmar-logout.php") r.status = 404;
          if (req.path == "/index.php") {
            r.headers = {{"Set-Cookie", "phpMyAdmin_https=v1; path=/; domain=pma.test; HttpOnly"},
                         {"Set-Cookie", "pma_lang=en; Path=/index.php; Secure"},
                         {"Location", "http://pma.test/index.php?route=/"}};
          }
          if (req.path == "/webmail/") {
            r.headers = {{"Set-Cookie", "roundcube_sessid=x; path=/; secure; HttpOnly"},
                         {"Location", "https://PMA.test:443/webmail/?_task=mail"}};
          }
          if (req.path == "/webmail/away")
            r.headers.emplace_back("Location", "https://elsewhere.test/x");
          return r;
        },
        opts);
    port = *server->ListenTcp("127.0.0.1:0");
    thread = std::jthread([this] { (void)server->serve(ctx); });
  }
  ~TlsSite() {
    ctx.cancel();
    thread.join();
  }
  std::vector<std::string> takeNames() {
    std::lock_guard lk(mu);
    return std::exchange(names, {});
  }
  std::string lastRequest() {
    std::lock_guard lk(mu);
    return requests.empty() ? "" : requests.back();
  }

  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<httpserver::Server> server;
  int port = 0;
  std::jthread thread;
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> requests;
};

class Sites : public Front {
 protected:
  static void SetUpTestSuite() {
    Front::SetUpTestSuite();
    auto pki = testing::make_pki(*dir_, "site-");
    auto cert = httpserver::TlsCertificate::FromPem(testing::read_file(pki.server_cert),
                                                    testing::read_file(pki.server_key));
    ASSERT_TRUE(cert.ok());
    site_ = new TlsSite(*cert);
    for (const char* f : {"pma.test/fullchain.pem", "pma.test/privkey.pem",
                          "127.0.0.1/fullchain.pem", "127.0.0.1/privkey.pem"}) {
      (void)dir_->write(std::string("ssl/") + f, "x");
    }
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    Front::TearDownTestSuite();
  }

  Config siteConfig(std::string host) {
    Config cfg = config("both");
    cfg.IP = "203.0.113.7";
    cfg.PMAState = dir_->write("pma-" + host + ".json", "{\"host\":\"" + host + "\"}");
    cfg.WebmailState = dir_->write("webmail.json", R"({"installed":true,"version":"1.7.4"})");
    cfg.PMAAddr = fmt::format("127.0.0.1:{}", site_->port);
    return cfg;
  }

  static inline TlsSite* site_ = nullptr;
};

TEST_F(Sites, PhpMyAdminAndWebmailThroughTheNodesSite) {
  Config cfg = siteConfig("pma.test");
  auto apps = NodeSiteRoutes(cfg, dir_->sub("ssl"));
  Served front(cfg, apps.get());
  const std::string cookies =
      "Cookie: phpMyAdmin_p2087=s1; phpMyAdmin_p2083=other; laravel_session=x; pma_lang=en; "
      "roundcube_sessid=r1; QuillmarSSO=untagged; roundcube_sessauth=r2\r\n";
  struct Case {
    std::string request;
    std::vector<std::string> want;  // in this order in what comes back
    std::vector<std::string> never;
  } cases[] = {
      {"GET /pma/index.php?route=/ HTTP/1.1\r\nHost: panel.example.com:2087\r\n"
       "X-Quillmar-Pma-Base: https://evil/\r\nX-Forwarded-For: 6.6.6.6\r\n" +
           cookies,
       {"HTTP/1.1 200 OK",
        "Set-Cookie: phpMyAdmin_https_p2087=v1; HttpOnly; Path=/pma/; Secure\r\n",
        "Set-Cookie: pma_lang=en; Secure; Path=/pma/index.php\r\n",
        "Location: https://panel.example.com:2087/pma/index.php?route=/\r\n",
        "GET /index.php?route=/ tls=true\n", "Host: pma.test\n", "X-Forwarded-For: 127.0.0.1\n",
        "X-Forwarded-Host: panel.example.com:2087\n", "X-Forwarded-Proto: https\n",
        "X-Quillmar-Pma-Base: https://panel.example.com:2087/pma/\n", "X-Forwarded-Prefix: /pma\n",
        "Cookie: phpMyAdmin=s1; pma_lang=en\n"},
       {"6.6.6.6", "evil", "laravel", "other", "roundcube", "untagged"}},
      {"POST /pma/index.php?route=/logout HTTP/1.1\r\nHost: [2001:db8::1]:2087\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"
       "Connection: close\r\n" +
           cookies + "\r\ntoken",
       {"HTTP/1.1 200 OK",
        "Set-Cookie: QuillmarSSO_p2087=; Path=/pma/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
        "Max-Age=0; Secure; HttpOnly; SameSite=Lax\r\n",
        "Set-Cookie: __Secure-phpMyAdmin_https_p2087=;", "Cache-Control: no-store\r\n",
        "Content-Security-Policy: default-src 'none'", "You are signed out of phpMyAdmin."},
       {"GET /quillmar-logout.php", "token"}},
      {"GET /webmail/?_task=mail HTTP/1.1\r\nHost: panel.example.com:2096\r\n" + cookies,
       {"HTTP/1.1 200 OK", "Set-Cookie: roundcube_sessid=x; secure; HttpOnly; Path=/webmail/\r\n",
        "Location: /webmail/?_task=mail\r\n", "GET /webmail/?_task=mail tls=true\n",
        "Host: pma.test\n", "Cookie: roundcube_sessid=r1; roundcube_sessauth=r2\n"},
       {"phpMyAdmin", "Secure\r\n", "X-Quillmar-Pma-Base"}},
      {"GET /webmail/away HTTP/1.1\r\nHost: x\r\n", {"Location: https://elsewhere.test/x\r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    std::string got = front.exchange(c.request.find("\r\n\r\n") == std::string::npos
                                         ? c.request + "Connection: close\r\n\r\n"
                                         : c.request);
    size_t pos = 0;
    for (const auto& w : c.want) {
      auto at = got.find(w, pos);
      ASSERT_NE(at, std::string::npos) << "want " << w << " in " << got;
      pos = at + w.size();
    }
    for (const auto& n : c.never) EXPECT_EQ(got.find(n), std::string::npos) << n << " in " << got;
  }
  const std::vector<std::string> names = site_->takeNames();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_EQ(name, "pma.test");

  // The log-out goes up as a GET without its body or query.
  (void)front.exchange(
      "POST /pma/logout.php HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\ntoken");
  const std::string went = site_->lastRequest();
  EXPECT_TRUE(went.starts_with("GET /quillmar-logout.php tls=true\n")) << went;
  EXPECT_EQ(went.find("token"), std::string::npos) << went;
  EXPECT_EQ(went.find("Content-Type"), std::string::npos) << went;

  // A host given as an address is asked for without a server name; one without a certificate is
  // reached over plain HTTP (which the TLS site refuses: 502).
  {
    Config ip = siteConfig("127.0.0.1");
    auto ip_apps = NodeSiteRoutes(ip, dir_->sub("ssl"));
    Served ip_front(ip, ip_apps.get());
    (void)site_->takeNames();
    EXPECT_NE(ip_front.exchange("GET /pma/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                  .find("GET / tls=true\n"),
              std::string::npos);
    EXPECT_EQ(site_->takeNames(), std::vector<std::string>{""});
  }
  const std::pair<std::string, std::string> down[] = {
      {"/pma/", "phpMyAdmin is not reachable on this server right now."},
      {"/webmail/", "Webmail is not reachable on this server right now."},
  };
  Config plain_cfg = siteConfig("nocert.test");
  auto plain_apps = NodeSiteRoutes(plain_cfg, dir_->sub("ssl"));
  Served plain_front(plain_cfg, plain_apps.get());
  for (const auto& [path, text] : down) {
    std::string got =
        plain_front.exchange("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << got;
    EXPECT_NE(got.find(text), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace quillmar::panelproxy
