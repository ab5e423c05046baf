// What one account reaches of the web server beyond its own sites, for real through Apache (on the
// RPM layout with Debian's modules) and nginx in front of it, on loopback in private namespaces:
// the handlers its .htaccess can name whatever modules the distribution loads, the workers that
// slow clients could hold, and the names of the applications' sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/apps.h"
#include "base/fd.h"
#include "base/strings.h"
#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_socket_inventory.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::Identity;
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kIsoVictimUID = testing::free_id();
const int kIsoAttackerUID = testing::free_id();
const int kIsoApacheGID = testing::free_id();
const int kIsoNginxGID = testing::free_id();
const int kIsoCagedUID = testing::free_id();

const std::vector<std::string> kIsoMounts = {"/etc/httpd", "/run/httpd-test",
                                             "/var/log/httpd-test"};

model::Account isoAccount(const std::string& name, int uid, const std::string& domain) {
  model::Account a{.username = name, .uid = uid, .home = "/home/" + name, .php_version = "8.2"};
  a.sites = {{.domain = domain}};
  return a;
}

// The account's home as the agent makes it: the document root the web group's to read.
void isoHome(const model::Account& a) {
  for (auto d : {"", "/logs", "/tmp", "/public_html"}) {
    fs::create_directories(a.home + d);
    (void)::chown((a.home + d).c_str(), a.uid, a.uid);
  }
  ::chmod(a.home.c_str(), 0711);
  (void)::chown((a.home + "/public_html").c_str(), a.uid, kIsoApacheGID);
  ::chmod((a.home + "/public_html").c_str(), 0750);
}

// A file of the account that the web group reads.
void accountFile(const model::Account& a, const std::string& rel, const std::string& text) {
  const std::string path = a.home + "/" + rel;
  writeFile(path, text, a.uid);
  (void)::chown(path.c_str(), a.uid, kIsoApacheGID);
  ::chmod(path.c_str(), 0640);
}

struct Answer {
  int code = 0;
  std::string body;
};

// One GET with curl to host on 127.0.0.1 port 80: the status (0: none) and the body.
Answer get(const std::string& host, const std::string& path,
           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-s", "--noproxy",      "*",         "--max-time",          "10",
                                   "-w", "\n%{http_code}", "--resolve", host + ":80:127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(fmt::format("http://{}{}", host, path));
  auto o =
      execx::OS().Run(base::Context::background(), {.Name = "curl", .Args = args, .Timeout = 60s});
  Answer a;
  const std::string& out = o.value.Stdout;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.code = base::parse_int(out.substr(nl + 1)).value_or(0);
  return a;
}

// "httpd -t" and the units of a test node whose servers the test starts itself.
struct IsoNode {
  testing::RecordingRunner run;
  testsupport::SignalledUnits units;
  sys::Env env{run};
  IsoNode() {
    run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
    run.on_call([this](const execx::Cmd& c) { return units.answer(c); });
    internal::forgetNginxVersion();
  }
};

// ---- The handlers an account's .htaccess can name ----

// The RPM family's stock module lists in conf.modules.d (each module of Debian's build that is not
// built in), prefork with its PHP module as that family loads it under prefork, and what its other
// packages add (mod_ldap, mod_md).
void writeStockModules() {
  const std::map<std::string, std::vector<std::string>> files = {
      {"00-base.conf", {"access_compat", "actions",
                        "alias",         "allowmethods",
                        "auth_basic",    "auth_digest",
                        "authn_anon",    "authn_core",
                        "authn_dbd",     "authn_dbm",
                        "authn_file",    "authn_socache",
                        "authz_core",    "authz_dbd",
                        "authz_dbm",     "authz_groupfile",
                        "authz_host",    "authz_owner",
                        "authz_user",    "autoindex",
                        "brotli",        "cache",
                        "cache_disk",    "cache_socache",
                        "data",          "dbd",
                        "deflate",       "dir",
                        "dumpio",        "echo",
                        "env",           "expires",
                        "ext_filter",    "filter",
                        "headers",       "include",
                        "info",          "macro",
                        "mime_magic",    "mime",
                        "negotiation",   "remoteip",
                        "reqtimeout",    "request",
                        "rewrite",       "setenvif",
                        "slotmem_plain", "slotmem_shm",
                        "socache_dbm",   "socache_memcache",
                        "socache_shmcb", "status",
                        "substitute",    "suexec",
                        "unique_id",     "userdir",
                        "vhost_alias"}},
      {"00-dav.conf", {"dav", "dav_fs", "dav_lock"}},
      {"00-lua.conf", {"lua"}},
      {"00-mpm.conf", {"mpm_prefork"}},
      {"00-optional.conf", {"heartmonitor"}},
      {"00-proxy.conf",
       {"proxy", "lbmethod_bybusyness", "lbmethod_byrequests", "lbmethod_bytraffic",
        "lbmethod_heartbeat", "proxy_ajp", "proxy_balancer", "proxy_connect", "proxy_express",
        "proxy_fcgi", "proxy_fdpass", "proxy_ftp", "proxy_http", "proxy_hcheck", "proxy_scgi",
        "proxy_uwsgi", "proxy_wstunnel"}},
      {"01-cgi.conf", {"cgi"}},
      {"01-ldap.conf", {"ldap", "authnz_ldap"}},
      {"01-md.conf", {"md"}},
      {"10-h2.conf", {"http2"}},
      {"10-proxy_h2.conf", {"proxy_http2"}},
  };
  for (const auto& [file, mods] : files) {
    std::string text;
    for (const auto& m : mods) {
      text += fmt::format("LoadModule {}_module modules/mod_{}.so\n", m, m);
    }
    writeFile("/etc/httpd/conf.modules.d/" + file, text);
  }
  writeFile("/etc/httpd/conf.modules.d/15-php.conf",
            "<IfModule prefork.c>\n  LoadModule php_module modules/libphp8.2.so\n</IfModule>\n");
  testsupport::writeApacheConf({}, "Include conf.modules.d/*.conf\n");
}

// A handler named by an account's .htaccess, and what the account gets from it through the
// node's Apache.
struct HandlerCase {
  const char* handler;
  const char* module;
  // The status of the answer; 0: the file itself, as if no handler of that name existed.
  int code;
  const char* why;
};

// Every handler of the modules the node's Apache may load. A module that shows the server's state
// or configuration, or runs the account's file as the web server's user, is not loaded, so its
// handlers give the file itself; what remains works on the account's own file or request only.
const HandlerCase kHandlers[] = {
    {"server-status", "status", 0, "not loaded: every site's requests in flight"},
    {"application/x-httpd-status", "status", 0, "not loaded"},
    {"server-info", "info", 0, "not loaded: the whole configuration, the relay key included"},
    {"lua-script", "lua", 0, "not loaded: the file run as the web server's user"},
    {"application/x-httpd-php", "php", 0, "not loaded: the file run as the web server's user"},
    {"application/x-httpd-php-source", "php", 0, "not loaded"},
    {"ldap-status", "ldap", 0, "not loaded: the server's LDAP caches"},
    {"balancer-manager", "proxy_balancer", 0, "not loaded: the balancers, and changes to them"},
    {"md-status", "md", 0, "not loaded: the certificates the server manages"},
    {"heartbeat", "heartmonitor", 0, "not loaded: back ends' load reports from anyone"},
    {"cgi-script", "cgi", 403, "refused: no ExecCGI for accounts"},
    {"application/x-httpd-cgi", "cgi", 403, "refused: no ExecCGI for accounts"},
    {"server-parsed", "include", 0, "no Includes for accounts: the file as it is"},
    {"text/x-server-parsed-html", "include", 0, "no Includes for accounts: the file as it is"},
    {"send-as-is", "asis", 200, "the account's file as its own raw answer"},
    {"httpd/send-as-is", "asis", 200, "the account's file as its own raw answer"},
    {"imap-file", "imagemap", 200, "the account's file as an image map"},
    {"application/x-httpd-imap", "imagemap", 200, "the account's file as an image map"},
    {"type-map", "negotiation", 500, "the account's file as a type map (of its own URLs)"},
    {"application/x-type-map", "negotiation", 500, "the account's file as a type map"},
    {"dav-handler", "dav", 405, "no DAV provider configured"},
    {"reflector", "reflector", 0, "not in the stock list"},
    {"form-login-handler", "auth_form", 0, "not in the stock list"},
    {"http2-status", "http2", 0, "the HTTP/2 connection's own state, on HTTP/2 only"},
    {"cache-status", "cache", 0, "no handler of that name"},
    {"proxy-server", "proxy", 0, "only a request the server itself proxies"},
    {"redirect-handler", "rewrite", 0, "only the rewrite's own redirects"},
    {"httpd/unix-directory", "dir", 0, "directories only"},
    {"default-handler", "core", 0, "the file itself"},
    {"no-such-handler", "", 0, "the file itself"},
};

// Valid Lua with the PHP code in a comment: a handler that ran either shows it.
// Valid Lua with the PHP code in a comment: a handler that ran either shows what the source itself
// does not hold.
constexpr const char* kProbe =
    "function handle(r) r.content_type = 'text/plain'; r:puts('LUA' .. ' RAN') return apache2.OK "
    "end\n"
    "--[[ <?php echo 'PHP', '-RAN'; ?> ]]\n";

void expectHandlers(const std::string& layout, const model::Account& mal) {
  for (const auto& c : kHandlers) {
    for (const std::string& htaccess :
         {fmt::format("RewriteEngine On\nRewriteRule ^probe\\.txt$ - [H={}]\n", c.handler),
          fmt::format("ForceType {}\n", c.handler)}) {
      SCOPED_TRACE(layout + ": " + htaccess);
      accountFile(mal, "public_html/.htaccess", htaccess);
      Answer a = get("one.test", "/probe.txt");
      if (c.code == 0) {
        EXPECT_EQ(a.code, 200) << c.why << "\n" << a.body;
        EXPECT_EQ(a.body, kProbe) << c.why;
      } else {
        EXPECT_EQ(a.code, c.code) << c.why << "\n" << a.body;
      }
      for (auto leak : {"LUA RAN", "PHP-RAN", "Server Status", "Server Information", "\"version\"",
                        "Load Balancer", "LDAP Cache"}) {
        EXPECT_EQ(a.body.find(leak), std::string::npos) << leak;
      }
    }
  }
  fs::remove(mal.home + "/public_html/.htaccess");
}

TEST(Serve, HandlersAnAccountCanName) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/bin/curl",
                                            "/usr/sbin/ip", "/usr/lib/apache2/modules/libphp8.2.so",
                                            "/usr/lib/apache2/modules/mod_lua.so"});
      !p.empty()) {
    GTEST_SKIP() << p << " is missing";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"mal", kIsoAttackerUID}}, {{"apache", kIsoApacheGID}});
          if (::testing::Test::HasFatalFailure()) return;
          writeStockModules();
          model::Account mal = isoAccount("mal", kIsoAttackerUID, "one.test");
          isoHome(mal);
          accountFile(mal, "public_html/probe.txt", kProbe);
          model::NodeSettings settings{.shield = false};

          IsoNode node;
          auto ctx = base::Context::background();
          Apache apache(node.env, DefaultSources());
          auto applied = Apply(ctx, apache, node.env, {mal}, false, mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          // Every refused module is out of the distribution's list, with the reason beside it.
          const std::string base = testing::read_file("/etc/httpd/conf.modules.d/00-base.conf");
          EXPECT_NE(base.find("#LoadModule status_module modules/mod_status.so # Quillmar: "
                              "refused, server-status: every site's requests in flight\n"),
                    std::string::npos)
              << base;
          EXPECT_NE(base.find("\nLoadModule rewrite_module modules/mod_rewrite.so\n"),
                    std::string::npos);
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          ASSERT_NE(testsupport::fetch("http://one.test/probe.txt", "LUA").find("HTTP/1.1 200"),
                    std::string::npos)
              << testing::read_file("/var/log/httpd-test/error.log");

          expectHandlers("apache", mal);

          NginxApache front(node.env, DefaultSources());
          applied = Apply(ctx, front, node.env, {mal}, false, mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto nginx = testsupport::startNginx();
          ASSERT_TRUE(nginx) << nginx.error().message();
          node.units.nginx = nginx->Pid();
          ASSERT_NE(testsupport::fetch("http://one.test/probe.txt", "Server: nginx")
                        .find("Server: nginx"),
                    std::string::npos);

          expectHandlers("nginx in front of apache", mal);

          testsupport::stopServer(*nginx, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
        }();
      },
      kIsoMounts);
}

// ---- Slow clients ----

// A client that sends its request a byte a second for a minute, or until the server lets it go:
// after its headers when body is set (a POST of 100000 bytes), else its headers themselves.
class SlowClient {
 public:
  explicit SlowClient(bool body) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(80);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    std::string head = "POST /slow.php HTTP/1.1\r\nHost: one.test\r\n";
    if (body) head += "Content-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
    (void)::send(fd_.get(), head.data(), head.size(), MSG_NOSIGNAL);
    thread_ = std::jthread([this, body](std::stop_token stop) {
      for (int i = 0; i < 60 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(1s);
        const char* byte = body ? "x" : "X";
        if (::send(fd_.get(), byte, 1, MSG_NOSIGNAL) != 1) return;
        char c;
        if (::recv(fd_.get(), &c, 1, MSG_DONTWAIT) == 0) return;
      }
    });
  }
  ~SlowClient() {
    thread_.request_stop();
    thread_ = {};
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

 private:
  base::unique_fd fd_;
  std::jthread thread_;
};

// A prefork Apache with as few workers as slow clients: each client would hold one for as long as
// it trickles (every byte starts the server's Timeout again), and a normal request would wait for
// good. The node's read limits let them go, and the normal request is answered while they still
// send. The distribution's list here does not load mod_reqtimeout: the node's file loads it.
TEST(Serve, SlowClientsDoNotHoldApache) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram(
          {"/usr/sbin/apache2", "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is missing";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"mal", kIsoAttackerUID}}, {{"apache", kIsoApacheGID}});
          if (::testing::Test::HasFatalFailure()) return;
          constexpr int kWorkers = 4;
          testsupport::writeApacheConf(
              {"mpm_prefork", "authz_core", "alias", "dir", "mime", "rewrite", "proxy",
               "proxy_fcgi", "setenvif", "headers"},
              fmt::format("StartServers {0}\nMinSpareServers 1\nMaxSpareServers {0}\n"
                          "ServerLimit {0}\nMaxRequestWorkers {0}\n",
                          kWorkers));
          model::Account mal = isoAccount("mal", kIsoAttackerUID, "one.test");
          isoHome(mal);
          accountFile(mal, "public_html/hello.html", "hello\n");
          accountFile(mal, "public_html/slow.php",
                      "<?php echo strlen(file_get_contents('php://input')), \"\\n\";\n");
          model::NodeSettings settings{.shield = false};
          auto fpm = testsupport::startPool(mal, "apache", settings);
          ASSERT_TRUE(fpm) << fpm.error().message();

          IsoNode node;
          Apache apache(node.env, DefaultSources());
          auto applied =
              Apply(base::Context::background(), apache, node.env, {mal}, false, mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          ASSERT_NE(testsupport::fetch("http://one.test/hello.html", "hello").find("\r\n\r\nhello"),
                    std::string::npos)
              << testing::read_file("/var/log/httpd-test/error.log");

          std::vector<std::unique_ptr<SlowClient>> slow;
          for (int i = 0; i < kWorkers; ++i) slow.push_back(std::make_unique<SlowClient>(i != 0));
          std::this_thread::sleep_for(2s);
          Answer a = get("one.test", "/hello.html", {"--max-time", "45"});
          EXPECT_EQ(a.code, 200) << a.body << testing::read_file("/var/log/httpd-test/error.log");
          EXPECT_EQ(a.body, "hello\n");
          slow.clear();

          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      kIsoMounts);
}

// ---- The applications' sockets ----

std::string builtLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

model::App isoApp(const std::string& domain) {
  return model::App{.id = 1,
                    .lang = "nodejs",
                    .version = "20",
                    .root = "app",
                    .domain = domain,
                    .uri = "/",
                    .startup = "server.js",
                    .mode = "production"};
}

// Runs the ExecStartPre lines of a unit file (none quotes its arguments).
base::Result<void> runStartPre(const std::string& unit) {
  for (const auto& line : base::split(unit, "\n")) {
    if (!line.starts_with("ExecStartPre=")) continue;
    auto argv = base::split(line.substr(line.find('=') + 1), " ");
    auto o = execx::OS().Run(base::Context::background(),
                             {.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}});
    if (!o.ok()) return std::move(*o.error);
  }
  return base::ok();
}

// Starts the account's application as its unit does: the unit's ExecStartPre lines, then the
// launcher's app entry from a spec of the account's (a node server of Debian's node that answers
// with its user's name and the path asked for).
base::Result<execx::Process> startApp(const model::Account& a, const std::string& launcher) {
  const model::App& app = a.apps.front();
  accountFile(a, "app/server.js",
              "require('http').createServer((q, s) => s.end('app of ' + process.env.USER + ' ' + "
              "q.url + '\\n')).listen(process.env.PORT);\n");
  ::chmod((a.home + "/app").c_str(), 0755);
  (void)::chown((a.home + "/app/server.js").c_str(), a.uid, a.uid);
  apps::Spec spec = apps::ServerSpec(a, app);
  spec.argv = {"/usr/bin/node", a.home + "/app/server.js"};
  spec.need = {};
  writeFile(apps::SpecPath(a.username, app.id), spec.Marshal());
  ::chmod(apps::SpecPath(a.username, app.id).c_str(), 0600);
  QM_CHECK(runStartPre(apps::RenderUnit("apache", a, app)));
  return execx::Process::Start(
      {.Path = launcher,
       .Argv = {"quillmar-cage", "app", a.username, fmt::format("app-{}", app.id)},
       .Env = {testsupport::kTestPath}});
}

bool waitFor(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs argv as uid.
void runAs(int uid, std::vector<std::string> argv) {
  auto o = execx::OS().Run(base::Context::background(),
                           {.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}, .UID = uid});
  ASSERT_TRUE(o.ok()) << o.error->message();
}

// An account puts a link to another tenant's application socket in place of its own: the web
// server, which may reach every account's socket, still serves the account's own application
// under its name, through nginx and through Apache.
TEST(Serve, AnAccountCannotReplaceItsApplicationSocket) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  const std::string launcher = builtLauncher();
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/bin/curl",
                                            "/usr/sbin/ip", "/usr/bin/node", launcher});
      !p.empty()) {
    GTEST_SKIP() << p << " is missing";
  }
  testsupport::onTestNode(
      [&] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"vic", kIsoVictimUID}, {"mal", kIsoAttackerUID}},
                                {{"apache", kIsoApacheGID}, {"nginx", kIsoNginxGID}});
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime",
                                        "rewrite", "proxy", "proxy_http", "proxy_fcgi", "headers",
                                        "setenvif"});
          model::Account vic = isoAccount("vic", kIsoVictimUID, "two.test");
          model::Account mal = isoAccount("mal", kIsoAttackerUID, "one.test");
          vic.apps = {isoApp("two.test")};
          mal.apps = {isoApp("one.test")};
          isoHome(vic);
          isoHome(mal);
          auto vic_app = startApp(vic, launcher);
          ASSERT_TRUE(vic_app) << vic_app.error().message();
          auto mal_app = startApp(mal, launcher);
          ASSERT_TRUE(mal_app) << mal_app.error().message();
          for (const auto& a : {vic, mal}) {
            ASSERT_TRUE(waitFor(apps::WebSocketPath(a.username, 1)))
                << testing::read_file(a.home + "/logs/app-1.log");
          }
          model::NodeSettings settings{.shield = false};
          testsupport::moveNginxPid();

          IsoNode node;
          auto ctx = base::Context::background();
          Nginx nginx(node.env, DefaultSources());
          for (const auto& a : {vic, mal}) {
            auto applied = Apply(ctx, nginx, node.env, {vic, mal}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          node.units.nginx = server->Pid();
          ASSERT_NE(testsupport::fetch("http://one.test/x", "app of mal /x").find("app of mal"),
                    std::string::npos);
          ASSERT_NE(testsupport::fetch("http://two.test/x", "app of vic /x").find("app of vic"),
                    std::string::npos);

          // The attacker's link, in its own folder, to the victim's socket.
          const std::string own = apps::SocketPath("mal", 1);
          runAs(kIsoAttackerUID, {"rm", "-f", own});
          runAs(kIsoAttackerUID, {"ln", "-s", apps::SocketPath("vic", 1), own});
          std::this_thread::sleep_for(500ms);
          auto expectOwn = [](const std::string& via) {
            Answer a = get("one.test", "/admin/secret");
            EXPECT_EQ(a.code, 200) << via;
            EXPECT_EQ(a.body, "app of mal /admin/secret\n") << via;
          };
          expectOwn("nginx");

          testsupport::stopServer(*server, SIGQUIT);
          Apache apache(node.env, DefaultSources());
          for (const auto& a : {vic, mal}) {
            auto applied = Apply(ctx, apache, node.env, {vic, mal}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          ASSERT_NE(testsupport::fetch("http://two.test/x", "app of vic /x").find("app of vic"),
                    std::string::npos)
              << testing::read_file("/var/log/httpd-test/error.log");
          expectOwn("apache");

          // Started again, the application binds anew and is served under its name again.
          testsupport::stopServer(*mal_app, SIGTERM);
          mal_app = startApp(mal, launcher);
          ASSERT_TRUE(mal_app) << mal_app.error().message();
          EXPECT_NE(testsupport::fetch("http://one.test/again", "app of mal /again")
                        .find("app of mal /again"),
                    std::string::npos);

          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*mal_app, SIGTERM);
          testsupport::stopServer(*vic_app, SIGTERM);
        }();
      },
      kIsoMounts);
}

// ---- The unix sockets of the web side ----

// A listening socket the node's web side makes: who may connect to it.
struct KnownSocket {
  // The whole path; its first group, when it has one, names the account the socket serves.
  const char* pattern;
  bool anyone;
  // The account it serves, and the web servers' user (in the web groups).
  bool owner;
  bool web;
  const char* why;
};
const KnownSocket kKnownSockets[] = {
    {R"(/run/quillmar-shield-check/check\.sock)", true, true, true,
     "the shield's check, which the web servers send the check path to: it answers only what "
     "carries the relay key, like any visitor through the web server"},
    {R"(/var/opt/remi/php[0-9]+/run/php-fpm/([a-z][a-z0-9]*)\.sock)", false, true, true,
     "an account's PHP-FPM pool: its account and the web servers"},
    {R"(/run/php-fpm/php[0-9]+\.sock)", false, false, false,
     "a caged account's PHP-FPM master, as its cage names the socket (the host's "
     "/run/quillmar-fpm/USER): the web servers reach it through the launcher's link (below)"},
    {R"(/run/quillmar-apps/([a-z][a-z0-9]*)/app-[0-9]+\.sock)", false, true, true,
     "an application's socket where it binds it, in its account's folder: the web servers reach "
     "it through the launcher's link (below), never by this name"},
};

// A socket path the web servers' files name: nobody but root may put another entry in its place.
struct KnownName {
  const char* pattern;
  const char* why;
};
const KnownName kWebConnects[] = {
    {R"(/run/quillmar-shield-check/check\.sock)", "the shield's check, in root's folder"},
    {R"(/var/opt/remi/php[0-9]+/run/php-fpm/[a-z][a-z0-9]*\.sock)",
     "an account's PHP-FPM pool, in the PHP packages' folder"},
    {R"(/run/quillmar-apps-web/[a-z][a-z0-9]*/app-[0-9]+\.sock)",
     "an application's socket as the launcher links it into root's folder"},
    {R"(/run/quillmar-fpm-web/[a-z][a-z0-9]*/php[0-9]+\.sock)",
     "a caged account's PHP-FPM master, as the launcher links it into root's folder"},
};

// Checks every listening unix socket of the namespace against the list, as each identity (the
// web servers' user is web), and every socket path that the web servers' files name.
void expectSocketInventory(const std::vector<Identity>& accounts, const Identity& web) {
  std::vector<Identity> everyone = accounts;
  everyone.push_back(web);
  const auto sockets = testsupport::listeningUnixSockets();
  std::set<std::string> seen;
  for (const auto& s : sockets) {
    const KnownSocket* known = nullptr;
    std::string owner;
    for (const auto& k : kKnownSockets) {
      if (RE2::FullMatch(s.path, k.pattern, &owner) || RE2::FullMatch(s.path, k.pattern)) {
        known = &k;
        break;
      }
    }
    if (known == nullptr) {
      ADD_FAILURE() << "a unix socket not on the list: " << s.path;
      continue;
    }
    seen.insert(known->pattern);
    for (const auto& id : everyone) {
      const bool want = known->anyone || (known->web && id.name == web.name) ||
                        (known->owner && !owner.empty() && id.name == owner);
      EXPECT_EQ(testsupport::canConnect(s, id), want)
          << id.name << " to " << s.path << " (" << known->why << ")";
    }
  }
  // The node started here makes every kind of socket on the list.
  for (const auto& k : kKnownSockets) EXPECT_TRUE(seen.contains(k.pattern)) << k.pattern;
  const auto names = testsupport::configuredSockets({"/etc/nginx/conf.d", "/etc/httpd/conf.d"});
  std::set<std::string> named;
  for (const auto& path : names) {
    const KnownName* known = nullptr;
    for (const auto& k : kWebConnects) {
      if (RE2::FullMatch(path, k.pattern)) known = &k;
    }
    if (known == nullptr) {
      ADD_FAILURE() << "the web servers connect to a unix socket not on the list: " << path;
      continue;
    }
    named.insert(known->pattern);
    for (const auto& id : everyone) {
      EXPECT_FALSE(testsupport::canReplace(path, id))
          << id.name << " could replace " << path << " (" << known->why << ")";
    }
    EXPECT_TRUE(testsupport::canConnect({path, SOCK_STREAM}, web)) << path;
  }
  for (const auto& k : kWebConnects) EXPECT_TRUE(named.contains(k.pattern)) << k.pattern;
}

// The web side of a node started whole (nginx in front of Apache with the shield, two accounts'
// PHP-FPM pools and applications, a caged account's PHP-FPM master, the shield's check socket):
// every unix socket an account or the web servers' user can connect to, and every socket path the
// web servers connect to, is one of the node's own, reached only by whom it is for.
TEST(Serve, UnixSocketInventoryOfTheWebSide) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  const std::string launcher = builtLauncher();
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                            "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip",
                                            "/usr/bin/node", launcher});
      !p.empty()) {
    GTEST_SKIP() << p << " is missing";
  }
  testsupport::onTestNode(
      [&] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers(
              {{"vic", kIsoVictimUID}, {"mal", kIsoAttackerUID}, {"cara", kIsoCagedUID}},
              {{"apache", kIsoApacheGID}, {"nginx", kIsoNginxGID}});
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime",
                                        "rewrite", "proxy", "proxy_http", "proxy_fcgi", "headers",
                                        "setenvif", "remoteip"});
          model::Account vic = isoAccount("vic", kIsoVictimUID, "two.test");
          model::Account mal = isoAccount("mal", kIsoAttackerUID, "one.test");
          model::Account cara = isoAccount("cara", kIsoCagedUID, "three.test");
          cara.caged = true;
          vic.apps = {isoApp("two.test")};
          mal.apps = {isoApp("one.test")};
          mal.apps.front().uri = "/app";
          isoHome(vic);
          isoHome(mal);
          isoHome(cara);
          // cara's caged PHP-FPM master, started by its unit through the launcher: a stand-in in
          // the PHP packages' place that binds the master's socket as the pool renders it.
          writeFile("/etc/quillmar/cage.json",
                    fmt::format(R"({{"users": {{"cara": {{"uid": {0}, "gid": {0}, )"
                                R"("home": "/home/cara", "shell": false}}}}}})",
                                kIsoCagedUID));
          ::chmod("/etc/quillmar/cage.json", 0600);
          writeFile("/etc/quillmar/fpm/cara/php82.conf", "[cara]\n");
          writeFile("/opt/remi/php82/root/usr/sbin/php-fpm",
                    "#!/usr/bin/python3\nimport os, socket, time\n"
                    "s = socket.socket(socket.AF_UNIX)\ns.bind('/run/php-fpm/php82.sock')\n"
                    "os.chmod('/run/php-fpm/php82.sock', 0o666)\ns.listen()\ntime.sleep(60)\n");
          ::chmod("/opt/remi/php82/root/usr/sbin/php-fpm", 0755);
          auto started = runStartPre(php::RenderUnit("8.2", "apache", cara));
          ASSERT_TRUE(started) << started.error().message();
          auto caged_fpm = execx::Process::Start(
              {.Path = launcher, .Argv = {"quillmar-cage", "run", "cara", "--fpm", "82"}});
          ASSERT_TRUE(caged_fpm) << caged_fpm.error().message();
          ASSERT_TRUE(waitFor(php::Socket("8.2", cara)));
          accountFile(mal, "public_html/who.php", "<?php echo 'uid=', posix_geteuid(), \"\\n\";\n");
          model::NodeSettings settings{.shield = true};

          std::string pools;
          for (const auto& a : {vic, mal}) {
            pools += php::RenderFPMPool("8.2", "apache", a, settings);
            fs::create_directories(fs::path(php::Socket("8.2", a)).parent_path());
            fs::create_directories(fs::path(php::FPMSlowLog("8.2", a.username)).parent_path());
          }
          writeFile("/run/quillmar-test/pools.conf", pools);
          writeFile("/run/quillmar-test/fpm.conf",
                    "[global]\npid = /run/quillmar-test/fpm.pid\nerror_log = "
                    "/run/quillmar-test/fpm.log\ninclude = /run/quillmar-test/pools.conf\n");
          auto fpm = execx::Process::Start(
              {.Path = "/usr/sbin/php-fpm8.2",
               .Argv = {"php-fpm8.2", "--nodaemonize", "-y", "/run/quillmar-test/fpm.conf"},
               .Env = {testsupport::kTestPath}});
          ASSERT_TRUE(fpm) << fpm.error().message();
          auto vic_app = startApp(vic, launcher);
          ASSERT_TRUE(vic_app) << vic_app.error().message();
          auto mal_app = startApp(mal, launcher);
          ASSERT_TRUE(mal_app) << mal_app.error().message();
          testsupport::ShieldStandIn shield;
          testsupport::moveNginxPid();

          IsoNode node;
          auto ctx = base::Context::background();
          NginxApache front(node.env, DefaultSources());
          for (const auto& a : {vic, mal, cara}) {
            auto applied = Apply(ctx, front, node.env, {vic, mal, cara}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          auto nginx = testsupport::startNginx();
          ASSERT_TRUE(nginx) << nginx.error().message();
          node.units.nginx = nginx->Pid();
          // Everything answers before the sockets are counted.
          const std::string mal_uid = fmt::format("uid={}", kIsoAttackerUID);
          ASSERT_NE(testsupport::fetch("http://one.test/who.php", mal_uid).find(mal_uid),
                    std::string::npos)
              << testing::read_file("/var/log/httpd-test/error.log")
              << testing::read_file("/run/quillmar-test/fpm.log");
          ASSERT_NE(testsupport::fetch("http://one.test/app/x", "app of mal").find("app of mal"),
                    std::string::npos);
          ASSERT_NE(testsupport::fetch("http://two.test/x", "app of vic").find("app of vic"),
                    std::string::npos);

          expectSocketInventory({testsupport::identityOf("vic"), testsupport::identityOf("mal"),
                                 testsupport::identityOf("cara")},
                                testsupport::identityOf("www-data"));
          testsupport::stopServer(*caged_fpm, SIGKILL);

          testsupport::stopServer(*nginx, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*mal_app, SIGTERM);
          testsupport::stopServer(*vic_app, SIGTERM);
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test", "/opt"});
}

}  // namespace
}  // namespace quillmar::webserver
