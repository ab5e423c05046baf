// The shield on the agent's own nginx files: the built quillmar-shield daemon follows the logs
// that nginx writes for a site and escalates a client that keeps posting to its login page, in
// private mount and network namespaces. The check is reached through the daemon's socket while an
// account's process holds the daemon's old loopback port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "execx/spawn.h"
#include "testing/ids.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kStufferUID = testing::free_id();
const int kStufferWebGID = testing::free_id();
constexpr const char* kServer = "203.0.113.1";
constexpr const char* kStuffer = "203.0.113.67";

struct Ran {
  std::string out, err;
  int status = 0;
};

Ran run(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  execx::OS os;
  execx::Cmd cmd{.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}, .Timeout = limit};
  auto r = os.Run(base::Context::background(), cmd);
  return {r.value.Stdout, r.value.Stderr, r.value.ExitCode};
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Every request the stuffer sent and got an answer to is a line of the site's log, whichever
// location answered it: the login page, the check page of a challenged client, the tarpit. Its
// first requests are challenged, then tarpitted, then banned in the kernel.
TEST(Serve, StufferThroughNginxIsChallengedTarpittedBannedAndLoggedThroughout) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip",
                                            "/usr/sbin/nft", "/usr/bin/python3"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  const char* build_env = std::getenv("QUILLMAR_BUILD_DIR");
  const std::string bin = std::string(build_env && *build_env ? build_env : ".") +
                          "/cmd/quillmar-shield/quillmar-shield";
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not built";
  testsupport::onTestNode(
      [&] {
        [&] {
          // The stuffer sits in a network namespace of its own behind a veth pair: the node's
          // own addresses are never acted on.
          testsupport::loopbackUp();
          for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
                   {"ip", "netns", "add", "stuffer"},
                   {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                    "stuffer"},
                   {"ip", "addr", "add", std::string(kServer) + "/24", "dev", "veth0"},
                   {"ip", "link", "set", "veth0", "up"},
                   {"ip", "-n", "stuffer", "addr", "add", std::string(kStuffer) + "/24", "dev",
                    "veth1"},
                   {"ip", "-n", "stuffer", "link", "set", "veth1", "up"},
                   {"ip", "-n", "stuffer", "link", "set", "lo", "up"}}) {
            auto r = run(cmd);
            ASSERT_EQ(r.status, 0) << cmd[1] << " " << cmd[2] << ": " << r.err;
          }
          struct DropNetns {
            ~DropNetns() { (void)run({"ip", "netns", "del", "stuffer"}); }
          } drop_netns;
          ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip"}, "veth0"));
          ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip", "-n", "stuffer"}, "veth1"));
          testsupport::addUsers({{"sid", kStufferUID}}, {{"nginx", kStufferWebGID}});
          if (::testing::Test::HasFatalFailure()) return;

          model::Account sid{
              .username = "sid", .uid = kStufferUID, .home = "/home/sid", .php_version = "8.2"};
          sid.sites = {{.domain = "one.test"}};
          fs::create_directories("/home/sid/public_html");
          ::chmod("/home/sid", 0711);
          (void)::chown("/home/sid", kStufferUID, kStufferUID);
          ::chmod("/home/sid/public_html", 0750);
          (void)::chown("/home/sid/public_html", kStufferUID, kStufferWebGID);
          writeFile("/home/sid/public_html/index.html", "static one\n", kStufferUID);
          testsupport::moveNginxPid();
          // nginx notes every reload it is told of (and each new worker) at the notice level.
          {
            std::string main_conf = testing::read_file("/etc/nginx/nginx.conf");
            const std::string plain = "error_log /var/log/nginx/error.log;";
            if (auto at = main_conf.find(plain); at != std::string::npos) {
              main_conf.replace(at, plain.size(), "error_log /var/log/nginx/error.log notice;");
              writeFile("/etc/nginx/nginx.conf", main_conf);
            }
          }

          testing::RecordingRunner runner;
          runner.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          testsupport::SignalledUnits units;
          runner.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(runner);
          Nginx nginx(env, DefaultSources());
          internal::forgetNginxVersion();
          model::NodeSettings settings{.shield = true};
          auto applied =
              Apply(base::Context::background(), nginx, env, {sid}, false, sid, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          ASSERT_TRUE(RefreshShieldSites(env, nginx, {sid}, settings));
          writeFile("/etc/quillmar-shield/policy.json",
                    R"({"mode":"enforce","login_per_min":2,"dynamic_per_min":5,)"
                    R"("not_found_per_min":1000})");
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          units.nginx = server->Pid();

          // An account's process took the daemon's old port before the daemon started.
          const std::string squat_log = "/run/quillmar-test/squatter.out";
          writeFile(squat_log, "", kStufferUID);
          base::unique_fd squat_out(::open(squat_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
          auto squatter = execx::Process::Start(
              {.Path = "/usr/bin/python3",
               .Argv = {"python3", "-c",
                        "import socket\n"
                        "s = socket.socket()\n"
                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                        "s.bind(('127.0.0.1', 8090))\n"
                        "s.listen(16)\n"
                        "print('listening', flush=True)\n"
                        "while True:\n"
                        "    c, _ = s.accept()\n"
                        "    print('connection', flush=True)\n"
                        "    c.close()\n"},
               .Env = {testsupport::kTestPath},
               .Stdout = squat_out.get(),
               .UID = kStufferUID});
          ASSERT_TRUE(squatter) << squatter.error().message();
          ASSERT_TRUE(waitFor(
              [&] { return testing::read_file(squat_log).find("listening") != std::string::npos; },
              10s));

          const std::string daemon_log = "/run/quillmar-test/shield.log";
          writeFile(daemon_log, "");
          base::unique_fd daemon_out(::open(daemon_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
          auto daemon = execx::Process::Start({.Path = bin,
                                               .Argv = {"quillmar-shield", "run"},
                                               .Env = {testsupport::kTestPath},
                                               .Stdout = daemon_out.get(),
                                               .Stderr = daemon_out.get()});
          ASSERT_TRUE(daemon) << daemon.error().message();
          // What a failure is read with: the daemon's words and view, nginx's log, the maps as
          // nginx was given them, and the processes with what each waits in.
          auto diagnose = [&] {
            std::string out = "--- daemon log\n" + testing::read_file(daemon_log);
            out += "--- status\n" + run({bin, "status"}, 10s).out;
            out += "--- nginx error log\n" + testing::read_file("/var/log/nginx/error.log");
            for (const char* map : {"ip.geo", "site.nginx", "wl.nginx"}) {
              out += fmt::format("--- {}\n{}", map,
                                 testing::read_file(fs::path("/etc/quillmar-shield/maps") / map));
            }
            out += "--- processes\n" +
                   run({"ps", "-eo", "pid,ppid,stat,wchan:24,etime,args", "--forest"}, 10s).out;
            return out;
          };
          auto state = [&] { return run({bin, "check", kStuffer, "--json"}).out; };
          auto inState = [&](const std::string& s) {
            return state().find(fmt::format(R"("state":"{}")", s)) != std::string::npos;
          };
          ASSERT_TRUE(waitFor(
              [&] {
                return run({bin, "status"}).status == 0;
              },
              20s))
              << testing::read_file(daemon_log);

          // The stuffer's requests; the answered ones are counted.
          int answered = 0;
          std::string last;
          auto request = [&](std::vector<std::string> what) {
            std::vector<std::string> cmd = {"ip", "netns", "exec", "stuffer", "curl",          "-s",
                                            "-i", "-m",    "3",    "-H",      "Host: one.test"};
            cmd.insert(cmd.end(), what.begin(), what.end());
            auto r = run(cmd, 10s);
            if (r.status == 0) {
              ++answered;
              last = r.out;
            }
            return r.status == 0;
          };
          auto post = [&] {
            return request(
                {"-d", "log=admin&pwd=x", fmt::format("http://{}/wp-login.php", kServer)});
          };
          auto postUntil = [&](const std::string& s, int most) {
            for (int i = 0; i < most && !inState(s); ++i) {
              (void)post();
              std::this_thread::sleep_for(300ms);
            }
            return waitFor([&] { return inState(s); }, 3s);
          };

          ASSERT_TRUE(postUntil("challenge", 20)) << state() << diagnose();
          // Once nginx has the daemon's maps, every request of the stuffer gets the check page
          // through the socket. The daemon spaces reloads by ten times what the last one took (at
          // least ten seconds; on a busy machine a reload of a few seconds puts the next one half a
          // minute and more out). Meanwhile it asks for a static page only: more posts would take
          // it on to the tarpit and the ban (the firewall acts at once) before nginx has the check.
          ASSERT_TRUE(waitFor(
              [&] {
                if (request({fmt::format("http://{}/index.html", kServer)}) &&
                    last.find("X-Quillmar-Shield: challenge") != std::string::npos) {
                  return true;
                }
                std::this_thread::sleep_for(900ms);
                return false;
              },
              90s))
              << last << state() << diagnose();
          ASSERT_TRUE(post());
          EXPECT_NE(last.find("X-Quillmar-Shield: challenge"), std::string::npos) << last;
          ASSERT_TRUE(postUntil("tarpit", 40)) << state() << diagnose();
          // The ban takes the login limit of a new minute.
          ASSERT_TRUE(postUntil("ban", 300)) << state() << diagnose();
          EXPECT_FALSE(post());

          // Every answered request is in the site's log; the old port never got a connection.
          std::string log;
          int lines = 0;
          waitFor(
              [&] {
                log = testing::read_file("/var/log/quillmar/domlogs/one.test.log");
                lines = 0;
                for (size_t at = 0;
                     (at = log.find(std::string(kStuffer) + " - - [", at)) != std::string::npos;
                     ++at) {
                  ++lines;
                }
                return lines >= answered;
              },
              5s);
          EXPECT_EQ(lines, answered) << log << testing::read_file("/var/log/nginx/error.log");
          EXPECT_EQ(testing::read_file(squat_log), "listening\n");

          ::kill(daemon->Pid(), SIGTERM);
          (void)daemon->Wait();
          testsupport::stopServer(*server, SIGQUIT);
        }();
      },
      {"/var/lib/quillmar-shield", "/var/log/quillmar-shield"});
}

// ---- The relay key: only the web server's own rules are believed by the check ----

const int kRelayUID = testing::free_id();
const int kRelayWebGID = testing::free_id();
constexpr const char* kVisitor = "203.0.113.70";
constexpr const char* kAttacker = "203.0.113.71";
// An address that never sends the node a packet.
constexpr const char* kAbsent = "203.0.113.99";

// The answer to a check page as its script finds it: "t=TOKEN&n=N"; empty when text holds none.
std::string solveCheck(const std::string& text, int bits) {
  const auto at = text.find("var T=\"");
  if (at == std::string::npos) return "";
  const std::string token = text.substr(at + 7, text.find('"', at + 7) - at - 7);
  for (std::uint64_t n = 0;; ++n) {
    const std::string tried = fmt::format("{}:{}", token, n);
    unsigned char d[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(tried.data()), tried.size(), d);
    int zeros = 0;
    for (unsigned char b : d) {
      if (b == 0) {
        zeros += 8;
        continue;
      }
      while (!(b & 0x80)) {
        ++zeros;
        b = static_cast<unsigned char>(b << 1);
      }
      break;
    }
    if (zeros >= bits) return fmt::format("t={}&n={}", token, n);
  }
}

// The node of the relay key's tests: the account mal with one.test (a static page), clients at
// kVisitor and kAttacker in a network namespace of their own behind a veth pair, the policy, and
// the built daemon once start is called. The web server is the test's.
struct RelayNode {
  std::string bin;
  std::string log = "/run/quillmar-test/shield.log";
  model::Account mal{
      .username = "mal", .uid = kRelayUID, .home = "/home/mal", .php_version = "8.2"};
  std::optional<execx::Process> daemon;
  testing::RecordingRunner runner;
  testsupport::SignalledUnits units;
  std::unique_ptr<sys::Env> env;

  // Everything but the web server; web_group holds www-data.
  void setUp(const std::string& web_group) {
    testsupport::loopbackUp();
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", "visitors"},
             {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
              "visitors"},
             {"ip", "addr", "add", std::string(kServer) + "/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "-n", "visitors", "addr", "add", std::string(kVisitor) + "/24", "dev", "veth1"},
             {"ip", "-n", "visitors", "addr", "add", std::string(kAttacker) + "/24", "dev",
              "veth1"},
             {"ip", "-n", "visitors", "link", "set", "veth1", "up"},
             {"ip", "-n", "visitors", "link", "set", "lo", "up"}}) {
      auto r = run(cmd);
      ASSERT_EQ(r.status, 0) << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip"}, "veth0"));
    ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip", "-n", "visitors"}, "veth1"));
    testsupport::addUsers({{"mal", kRelayUID}}, {{web_group, kRelayWebGID}});
    if (::testing::Test::HasFatalFailure()) return;
    mal.sites = {{.domain = "one.test"}};
    fs::create_directories("/home/mal/public_html");
    ::chmod("/home", 0711);
    ::chmod("/home/mal", 0711);
    (void)::chown("/home/mal", kRelayUID, kRelayUID);
    ::chmod("/home/mal/public_html", 0750);
    (void)::chown("/home/mal/public_html", kRelayUID, kRelayWebGID);
    writeFile("/home/mal/public_html/index.html", "static one\n", kRelayUID);
    writeFile("/etc/quillmar-shield/policy.json", R"({"mode":"enforce","difficulty":8})");
    runner.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
    runner.on_call([this](const execx::Cmd& c) { return units.answer(c); });
    env = std::make_unique<sys::Env>(runner);
  }
  ~RelayNode() {
    stop();
    (void)run({"ip", "netns", "del", "visitors"});
  }

  void start() {
    writeFile(log, "");
    base::unique_fd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    auto p = execx::Process::Start({.Path = bin,
                                    .Argv = {"quillmar-shield", "run"},
                                    .Env = {testsupport::kTestPath},
                                    .Stdout = out.get(),
                                    .Stderr = out.get()});
    ASSERT_TRUE(p) << p.error().message();
    daemon.emplace(std::move(*p));
    ASSERT_TRUE(waitFor(
        [&] {
          return run({bin, "status"}).status == 0;
        },
        20s))
        << testing::read_file(log);
  }
  void stop() {
    if (!daemon) return;
    ::kill(daemon->Pid(), SIGTERM);
    (void)daemon->Wait();
    daemon.reset();
  }
  std::string state(const std::string& ip) { return run({bin, "check", ip, "--json"}).out; }

  // One request from a client address to one.test, head and body; extra: more curl arguments.
  std::string get(const std::string& from, const std::string& path,
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cmd = {
        "ip", "netns",       "exec", "visitors", "curl",          "-s", "-i", "-m",
        "5",  "--interface", from,   "-H",       "Host: one.test"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(fmt::format("http://{}{}", kServer, path));
    return run(cmd, 45s).out;
  }
  // The check of a challenged visitor, passed through the web server's own rules: the page for
  // every page, the answer to its verify, then the site.
  void passAsVisitor() {
    ASSERT_EQ(run({bin, "challenge", kVisitor, "--ttl", "10m"}).status, 0);
    std::string page;
    ASSERT_TRUE(waitFor(
        [&] {
          page = get(kVisitor, "/");
          return page.find("X-Quillmar-Shield: challenge") != std::string::npos;
        },
        60s))
        << page << testing::read_file(log);
    const std::string form = solveCheck(page, 8);
    ASSERT_FALSE(form.empty()) << page;
    // The answer waits for the web server to have the pass (at most a few seconds).
    std::string verified =
        get(kVisitor, "/.well-known/quillmar-shield/verify", {"-d", form, "-m", "30"});
    EXPECT_NE(verified.find(R"({"ok":true})"), std::string::npos) << verified;
    std::string site;
    EXPECT_TRUE(waitFor(
        [&] {
          site = get(kVisitor, "/");
          return site.find("static one") != std::string::npos;
        },
        60s))
        << site << state(kVisitor);
  }
  // Whether the key is in any log of the node: the web server's, the sites', the daemon's.
  std::string logsHoldingKey(const std::vector<std::string>& dirs) {
    const std::string key = testing::read_file("/etc/quillmar-shield/relay.key").substr(0, 64);
    std::string found;
    for (const auto& dir : dirs) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file() && testing::read_file(e.path()).find(key) != std::string::npos) {
          found += e.path().string() + " ";
        }
      }
    }
    if (testing::read_file(log).find(key) != std::string::npos) found += log;
    return found;
  }
};

std::string relayBin() {
  const char* build_env = std::getenv("QUILLMAR_BUILD_DIR");
  return std::string(build_env && *build_env ? build_env : ".") +
         "/cmd/quillmar-shield/quillmar-shield";
}

// A site's check holds however a visitor spells the site's name, or names none, or one no host
// has (one.test is the web server's only site, so it takes those), and a visitor that spelled it
// otherwise passes it.
void siteCheckHoldsForEverySpelling(const std::string& bin) {
  ASSERT_EQ(run({bin, "challenge-site", "one.test", "--ttl", "10m"}).status, 0);
  const auto as = [&](const std::string& host, std::vector<std::string> extra = {}) {
    std::vector<std::string> cmd = {"ip",      "netns", "exec",         "visitors", "curl",
                                    "-s",      "-i",    "-m",           "5",        "--interface",
                                    kAttacker, "-H",    "Host: " + host};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(fmt::format("http://{}/", kServer));
    return run(cmd, 45s).out;
  };
  std::string checked;
  ASSERT_TRUE(waitFor(
      [&] {
        checked = as("one.test");
        return checked.find("X-Quillmar-Shield: challenge") != std::string::npos;
      },
      60s))
      << checked;
  for (const std::string host :
       {"ONE.TEST", "one.test.", "One.Test.", "www.one.test", "elsewhere.example", ""}) {
    // (nginx refuses an empty Host.)
    const std::string page = as(host, {"-0"});
    EXPECT_TRUE(page.find("X-Quillmar-Shield: challenge") != std::string::npos ||
                (host.empty() && page.starts_with("HTTP/1.1 400 ")))
        << "Host: " << host << "\n"
        << page;
    EXPECT_EQ(page.find("static one"), std::string::npos) << "Host: " << host;
  }
  const std::string odd = solveCheck(as("ONE.TEST."), 8);
  ASSERT_FALSE(odd.empty());
  std::string passed = run({"ip", "netns", "exec", "visitors", "curl", "-s", "-m", "30",
                            "--interface", kAttacker, "-H", "Host: ONE.TEST.", "-d", odd,
                            fmt::format("http://{}/.well-known/quillmar-shield/verify", kServer)},
                           45s)
                           .out;
  EXPECT_EQ(passed, R"({"ok":true})");
}

// Under Apache an account's .htaccess may proxy ([P]) to the check socket, and Apache, a user of
// the web group, would ask the check for any address and site: here for one that never sent the
// node a packet, with a token root obtained for it and solved. The daemon takes no such request:
// the key is in Apache's server-level rules alone. A challenged visitor still passes through
// Apache's own rules, and the key is in no log, also after the daemon stopped answering.
TEST(Serve, ApacheRelaysOfAnAccountsHtaccessDoNotReachTheCheck) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  const std::string bin = relayBin();
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not built";
  testsupport::onTestNode(
      [&] {
        [&] {
          RelayNode node;
          node.bin = bin;
          node.setUp("apache");
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime",
                                        "rewrite", "proxy", "proxy_fcgi", "proxy_http", "headers",
                                        "env", "setenvif", "expires", "access_compat"});
          fs::create_directories("/var/log/httpd-test");
          Apache apache(*node.env, DefaultSources());
          model::NodeSettings settings{.shield = true};
          auto applied = Apply(base::Context::background(), apache, *node.env, {node.mal}, false,
                               node.mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          ASSERT_TRUE(RefreshShieldSites(*node.env, apache, {node.mal}, settings));
          struct stat st {};
          ASSERT_EQ(::stat(std::string(internal::kApacheHTTPConf).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
          // The account's relay, as an attacker writes it.
          writeFile(
              "/home/mal/public_html/.htaccess",
              "RewriteEngine On\n"
              "RewriteRule ^page/(.*)$ \"unix:/run/quillmar-shield-check/check.sock|"
              "http://localhost/.well-known/quillmar-shield/challenge?ip=$1\" [P,L]\n"
              "RewriteRule ^verify/([^/]*)/(.*)$ \"unix:/run/quillmar-shield-check/check.sock|"
              "http://localhost/.well-known/quillmar-shield/verify?ip=$1&host=$2\" [P,L]\n"
              // A look-ahead runs a sub-request for the shield's path and reads back the query
              // the server's rule made of it.
              "RewriteCond %{ENV:REDIRECT_LEAK} ^$\n"
              "RewriteRule ^lau$ /.well-known/quillmar-shield/challenge\n"
              "RewriteCond %{ENV:REDIRECT_LEAK} ^$\n"
              "RewriteCond %{LA-U:QUERY_STRING} (.+)\n"
              "RewriteRule \\.well-known/ /index.html [E=LEAK:%1,L]\n"
              "Header always set X-Leak \"%{LEAK}e|%{REDIRECT_LEAK}e\"\n",
              kRelayUID);
          node.start();
          if (::testing::Test::HasFatalFailure()) return;
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          ASSERT_TRUE(waitFor(
              [&] { return node.get(kAttacker, "/").find("static one") != std::string::npos; },
              10s))
              << testing::read_file("/var/log/httpd-test/error.log");

          node.passAsVisitor();

          const std::string key =
              testing::read_file("/etc/quillmar-shield/relay.key").substr(0, 64);
          ASSERT_EQ(key.size(), 64u);
          const std::string looked = node.get(kAttacker, "/lau");
          EXPECT_EQ(looked.find(key), std::string::npos) << looked;

          ASSERT_EQ(run({bin, "challenge", kAbsent, "--ttl", "10m"}).status, 0);
          std::string page = node.get(kAttacker, std::string("/page/") + kAbsent);
          EXPECT_EQ(page.find("var T="), std::string::npos) << page;
          EXPECT_NE(page.find("\r\n\r\nforbidden\n"), std::string::npos) << page;
          // Root asks the daemon itself: a real token for the address, solved.
          std::string rooted =
              run({"curl", "-s", "--unix-socket", std::string(internal::kShieldSocket),
                   std::string("http://localhost/.well-known/quillmar-shield/"
                               "challenge?ip=") +
                       kAbsent})
                  .out;
          const std::string form = solveCheck(rooted, 8);
          ASSERT_FALSE(form.empty()) << rooted;
          std::string verified =
              node.get(kAttacker, std::string("/verify/") + kAbsent + "/one.test", {"-d", form});
          EXPECT_EQ(verified.find(R"("ok":true)"), std::string::npos) << verified;
          EXPECT_NE(verified.find("\r\n\r\nforbidden\n"), std::string::npos) << verified;
          EXPECT_NE(node.state(kAbsent).find(R"("state":"challenge")"), std::string::npos)
              << node.state(kAbsent);

          siteCheckHoldsForEverySpelling(bin);

          // The daemon gone, Apache's proxy fails and says so in its logs: never with the key.
          node.stop();
          std::string failed = node.get(kAttacker, "/.well-known/quillmar-shield/challenge");
          EXPECT_TRUE(failed.starts_with("HTTP/1.1 5")) << failed;
          testsupport::stopServer(*httpd, SIGTERM);
          EXPECT_EQ(node.logsHoldingKey({"/var/log/httpd-test", "/var/log/quillmar"}), "");
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test", "/var/lib/quillmar-shield",
       "/var/log/quillmar-shield"});
}

// Apache runs a login script with a path after its name (PATH_INFO) and in a folder of the site;
// the shield counts each of those posts where Apache runs the script: a client posting to any of
// them past the login limit is challenged.
TEST(Serve, ApacheLoginPostsCountWhereApacheRunsTheScript) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram(
          {"/usr/sbin/apache2", "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  const std::string bin = relayBin();
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not built";
  testsupport::onTestNode(
      [&] {
        [&] {
          RelayNode node;
          node.bin = bin;
          node.setUp("apache");
          if (::testing::Test::HasFatalFailure()) return;
          writeFile("/etc/quillmar-shield/policy.json",
                    R"({"mode":"enforce","difficulty":8,"login_per_min":2})");
          const std::string script =
              "<?php echo 'login ran ', $_SERVER['PATH_INFO'] ?? '-', \"\\n\";\n";
          for (const char* at : {"wp-login.php", "xmlrpc.php", "blog/wp-login.php"}) {
            writeFile(std::string("/home/mal/public_html/") + at, script, kRelayUID);
          }
          // The sites' logs in the format the node's httpd.conf names "combined".
          testsupport::writeApacheConf(
              {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "proxy", "proxy_fcgi",
               "proxy_http", "headers", "env", "setenvif", "expires", "access_compat"},
              "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" "
              "\\\"%{User-Agent}i\\\"\" combined\n");
          fs::create_directories("/var/log/httpd-test");
          Apache apache(*node.env, DefaultSources());
          model::NodeSettings settings{.shield = true};
          auto applied = Apply(base::Context::background(), apache, *node.env, {node.mal}, false,
                               node.mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          ASSERT_TRUE(RefreshShieldSites(*node.env, apache, {node.mal}, settings));
          auto fpm = testsupport::startPool(node.mal, apache.WebGroup(), settings);
          ASSERT_TRUE(fpm) << fpm.error().message();
          struct StopFpm {
            execx::Process& p;
            ~StopFpm() { testsupport::stopServer(p, SIGQUIT); }
          } stop_fpm{*fpm};
          node.start();
          if (::testing::Test::HasFatalFailure()) return;
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          node.units.httpd = httpd->Pid();
          ASSERT_TRUE(waitFor(
              [&] { return node.get(kVisitor, "/").find("static one") != std::string::npos; }, 10s))
              << testing::read_file("/var/log/httpd-test/error.log");

          int n = 0;
          for (const char* path : {"/wp-login.php/x", "/wp-login.php/", "/wp-login.php/.",
                                   "/wp-login.php//", "/wp-login.php/%2e", "/wp-login.php/x/y.css",
                                   "/xmlrpc.php/x", "/xmlrpc.php/", "/blog/wp-login.php"}) {
            SCOPED_TRACE(path);
            const std::string from = fmt::format("203.0.113.{}", 110 + n++);
            ASSERT_EQ(
                run({"ip", "-n", "visitors", "addr", "add", from + "/24", "dev", "veth1"}).status,
                0);
            const std::string first = node.get(from, path, {"--path-as-is", "-d", "log=a&pwd=b"});
            EXPECT_NE(first.find("login ran "), std::string::npos)
                << first << testing::read_file("/var/log/httpd-test/error.log");
            for (int i = 0; i < 3; ++i) {
              (void)node.get(from, path, {"--path-as-is", "-d", "log=a&pwd=b"});
            }
            std::string state;
            EXPECT_TRUE(waitFor(
                [&] {
                  state = node.state(from);
                  return state.find(R"("state":"challenge")") != std::string::npos;
                },
                15s))
                << state << testing::read_file("/var/log/quillmar/domlogs/one.test.log")
                << testing::read_file(node.log);
          }
          node.stop();
          testsupport::stopServer(*httpd, SIGTERM);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test", "/var/lib/quillmar-shield",
       "/var/log/quillmar-shield"});
}

// nginx's workers (www-data, of the web group) carry the key in a header set from the node-wide
// file: a challenged visitor passes, and the key is in none of nginx's logs, not even in the line
// of a request the daemon did not answer.
TEST(Serve, NginxCarriesTheRelayKeyOutOfItsLogs) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  const std::string bin = relayBin();
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not built";
  testsupport::onTestNode(
      [&] {
        [&] {
          RelayNode node;
          node.bin = bin;
          node.setUp("nginx");
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::moveNginxPid();
          Nginx nginx(*node.env, DefaultSources());
          internal::forgetNginxVersion();
          model::NodeSettings settings{.shield = true};
          auto applied = Apply(base::Context::background(), nginx, *node.env, {node.mal}, false,
                               node.mal, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          ASSERT_TRUE(RefreshShieldSites(*node.env, nginx, {node.mal}, settings));
          struct stat st {};
          ASSERT_EQ(::stat(std::string(internal::kNginxShieldConf).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
          EXPECT_EQ(testing::read_file(Nginx::ConfigFile("mal"))
                        .find(testing::read_file("/etc/quillmar-shield/relay.key").substr(0, 64)),
                    std::string::npos);
          node.start();
          if (::testing::Test::HasFatalFailure()) return;
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          node.units.nginx = server->Pid();

          node.passAsVisitor();
          siteCheckHoldsForEverySpelling(bin);

          node.stop();
          std::string failed = node.get(kAttacker, "/.well-known/quillmar-shield/challenge");
          EXPECT_TRUE(failed.starts_with("HTTP/1.1 502")) << failed;
          std::string said;
          for (const char* dir : {"/var/log/nginx", "/var/log/quillmar/domlogs"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
              said += testing::read_file(e.path());
          }
          EXPECT_NE(said.find("check.sock"), std::string::npos) << said;
          testsupport::stopServer(*server, SIGQUIT);
          EXPECT_EQ(node.logsHoldingKey({"/var/log/nginx", "/var/log/quillmar"}), "");
        }();
      },
      {"/var/lib/quillmar-shield", "/var/log/quillmar-shield"});
}

}  // namespace
}  // namespace quillmar::webserver
