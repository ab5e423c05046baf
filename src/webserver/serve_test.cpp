// An account's sites served for real: nginx with the driver's files in front of a PHP-FPM pool
// of the PHP manager, on loopback in private namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/fd.h"
#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::fetch;
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kServeUID = testing::free_id();
const int kServeWebGID = testing::free_id();
const int kShieldServeUID = testing::free_id();
const int kLoggedServeUID = testing::free_id();

TEST(Serve, AccountSitesThroughNginxAndPHPFPM) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram(
          {"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode([] {
    [&] {
      testsupport::loopbackUp();
      testsupport::addUsers({{"eve", kServeUID}}, {{"nginx", kServeWebGID}});
      if (::testing::Test::HasFatalFailure()) return;

      model::Account eve{
          .username = "eve", .uid = kServeUID, .home = "/home/eve", .php_version = "8.2"};
      eve.sites = {{.domain = "one.test",
                    .redirects = {{.path = "/old", .target = "https://one.test/new", .code = 302}}},
                   {.domain = "two.test", .docroot = "two", .ssl = true, .force_https = true}};
      model::NodeSettings settings{.shield = false};
      fs::create_directories("/home/eve");
      ::chmod("/home/eve", 0711);
      for (auto d : {"logs", "tmp", "public_html", "two"}) {
        fs::create_directories(std::string("/home/eve/") + d);
        (void)::chown((std::string("/home/eve/") + d).c_str(), kServeUID, kServeUID);
      }
      (void)::chown("/home/eve", kServeUID, kServeUID);
      writeFile("/home/eve/public_html/index.html", "static one\n", kServeUID);
      writeFile("/home/eve/public_html/who.php", "<?php echo 'uid=', posix_geteuid(), \"\\n\";\n",
                kServeUID);
      writeFile("/home/eve/two/index.html", "static two\n", kServeUID);
      writeFile("/var/www/quillmar-suspended/index.html", "suspended page\n");
      testsupport::installCert("two.test");

      // The PHP manager's pool for the account, under a master of the test's own.
      execx::OS os;
      sys::Env os_env(os);
      Nginx probe(os_env, DefaultSources());
      auto fpm = testsupport::startPool(eve, probe.WebGroup(), settings);
      ASSERT_TRUE(fpm) << fpm.error().message();

      // nginx of the distribution's configuration, its pid file moved to the test's directory.
      testsupport::moveNginxPid();

      // systemctl reload nginx becomes a SIGHUP to the test's nginx.
      testing::RecordingRunner run;
      run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
      testsupport::SignalledUnits units;
      run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
      sys::Env env(run);
      Nginx nginx(env, DefaultSources());
      auto ctx = base::Context::background();
      internal::forgetNginxVersion();

      auto applied = Apply(ctx, nginx, env, {eve}, false, eve, settings);
      ASSERT_TRUE(applied) << applied.error().message();
      auto server = testsupport::startNginx();
      ASSERT_TRUE(server) << server.error().message();
      units.nginx = server->Pid();

      EXPECT_NE(fetch("http://one.test/", "static one").find("\r\n\r\nstatic one\n"),
                std::string::npos);
      std::string who = fetch("http://one.test/who.php", "uid=");
      EXPECT_NE(who.find(fmt::format("uid={}\n", kServeUID)), std::string::npos)
          << who << testing::read_file("/run/quillmar-test/fpm.log");
      std::string old = fetch("http://one.test/old", "302");
      EXPECT_NE(old.find("HTTP/1.1 302"), std::string::npos) << old;
      EXPECT_NE(old.find("Location: https://one.test/new\r\n"), std::string::npos) << old;
      std::string plain = fetch("http://two.test/x?y=1", "301");
      EXPECT_NE(plain.find("HTTP/1.1 301"), std::string::npos) << plain;
      EXPECT_NE(plain.find("Location: https://two.test/x?y=1\r\n"), std::string::npos) << plain;
      EXPECT_NE(fetch("https://two.test/", "static two").find("static two"), std::string::npos);
      // Plain HTTP still reaches the ACME challenge of a site that forces HTTPS.
      writeFile("/var/lib/quillmar/acme/.well-known/acme-challenge/t0k", "t0k\n");
      EXPECT_NE(fetch("http://two.test/.well-known/acme-challenge/t0k", "t0k").find("200 OK"),
                std::string::npos);
      // The workers write each site's access log, on both ports.
      for (auto [log, line] : {std::pair{"one.test.log", "\"GET /who.php HTTP/1.1\" 200"},
                               std::pair{"two.test.log", "\"GET / HTTP/2.0\" 200"}}) {
        std::string text;
        for (int i = 0; i < 50 && text.find(line) == std::string::npos; ++i) {
          if (i > 0) std::this_thread::sleep_for(100ms);
          text = testing::read_file(std::string("/var/log/quillmar/domlogs/") + log);
        }
        EXPECT_NE(text.find(line), std::string::npos) << log << ":\n" << text;
      }
      // A user name that the client sent is written only when it has no blank: a name with one
      // would leave the line's fields ambiguous.
      for (auto [user, query] : {std::pair{"a b:pw", "blank"}, std::pair{"alice:pw", "plain"}}) {
        fetch(fmt::format("http://one.test/index.html?{}", query), "static one", {"-u", user});
      }
      std::string text;
      for (int i = 0; i < 50 && text.find("?plain") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        text = testing::read_file("/var/log/quillmar/domlogs/one.test.log");
      }
      for (auto [who, query] :
           {std::pair{"127.0.0.1 - - [", "blank"}, std::pair{"127.0.0.1 - alice [", "plain"}}) {
        const auto at = text.find(fmt::format("\"GET /index.html?{} HTTP/1.1\" 200", query));
        ASSERT_NE(at, std::string::npos) << text;
        const auto start = text.rfind('\n', at) + 1;
        EXPECT_EQ(text.substr(start, std::string_view(who).size()), who) << text;
      }

      // Suspended: every site shows the suspended page.
      eve.suspended = true;
      ASSERT_TRUE(Apply(ctx, nginx, env, {eve}, false, eve, settings));
      EXPECT_NE(fetch("http://one.test/who.php", "suspended page").find("suspended page"),
                std::string::npos);

      // A render that nginx refuses (a broken certificate for a new site) is rolled back, and
      // the running server still serves the previous configuration.
      std::string before = testing::read_file(Nginx::ConfigFile("eve"));
      eve.suspended = false;
      eve.sites.push_back({.domain = "three.test", .ssl = true});
      auto [cert, key] = CertPaths("three.test");
      writeFile(cert, "not a certificate\n");
      writeFile(key, "not a key\n");
      run.clear_calls();
      auto broken = Apply(ctx, nginx, env, {eve}, false, eve, settings);
      ASSERT_FALSE(broken);
      EXPECT_TRUE(broken.error().message().starts_with(
          "nginx config test failed, changes rolled back: nginx: exit status 1: "))
          << broken.error().message();
      EXPECT_EQ(testing::read_file(Nginx::ConfigFile("eve")), before);
      for (const auto& line : run.argv_lines()) EXPECT_FALSE(line.starts_with("systemctl"));
      EXPECT_NE(fetch("http://one.test/", "suspended page").find("suspended page"),
                std::string::npos);

      testsupport::stopServer(*server, SIGQUIT);
      testsupport::stopServer(*fpm, SIGQUIT);
    }();
  });
}

// Under the shield a listed AI crawler is refused but for robots.txt, the shield's path and the
// sites under check are handed to the daemon with the client's address, and everything else is
// served as without it: on a plain site, a site forced to HTTPS and a site an application serves
// whole.
TEST(Serve, ShieldInFrontOfTheSites) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode([] {
    [&] {
      testsupport::loopbackUp();
      testsupport::addUsers({{"fay", kShieldServeUID}}, {{"nginx", kServeWebGID}});
      if (::testing::Test::HasFatalFailure()) return;

      model::Account fay{
          .username = "fay", .uid = kShieldServeUID, .home = "/home/fay", .php_version = "8.2"};
      fay.sites = {{.domain = "one.test"},
                   {.domain = "two.test", .docroot = "two", .ssl = true, .force_https = true},
                   {.domain = "three.test", .docroot = "three"}};
      for (auto d : {"", "/public_html", "/two", "/three"}) {
        fs::create_directories("/home/fay" + std::string(d));
        (void)::chown(("/home/fay" + std::string(d)).c_str(), kShieldServeUID, kShieldServeUID);
      }
      ::chmod("/home/fay", 0711);
      writeFile("/home/fay/public_html/index.html", "static one\n", kShieldServeUID);
      writeFile("/home/fay/public_html/robots.txt", "robots one\n", kShieldServeUID);
      writeFile("/home/fay/public_html/index.php", "<?php echo 'php';\n", kShieldServeUID);
      testsupport::installCert("two.test");
      testsupport::moveNginxPid();

      testing::RecordingRunner run;
      run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
      testsupport::SignalledUnits units;
      run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
      sys::Env env(run);
      // No PHP pool and no application runs: what reaches either answers 502.
      const auto sources = testsupport::fakeSources({{"three.test", {{"/", "/run/app.sock"}}}});
      Nginx nginx(env, sources);
      internal::forgetNginxVersion();
      model::NodeSettings settings{.shield = true, .shield_ai_bots = {"GPTBot"}};
      auto applied = Apply(base::Context::background(), nginx, env, {fay}, false, fay, settings);
      ASSERT_TRUE(applied) << applied.error().message();
      // The daemon's verdict: every client of two.test is under check.
      writeFile("/etc/quillmar-shield/maps/site.nginx", "two.test c;\n");
      testsupport::ShieldStandIn daemon;
      auto server = testsupport::startNginx();
      ASSERT_TRUE(server) << server.error().message();

      const std::vector<std::string> bot = {"-A", "Mozilla/5.0 (compatible; GPTBot/1.0)"};
      const std::string shield = "shield got: GET /.well-known/quillmar-shield/";
      struct Case {
        std::string url;
        std::vector<std::string> extra;
        std::string want;
      } cases[] = {
          {"http://one.test/index.html", {}, "\r\n\r\nstatic one\n"},
          {"http://one.test/index.html", bot, "HTTP/1.1 403"},
          {"http://one.test/robots.txt", bot, "\r\n\r\nrobots one\n"},
          {"http://one.test/.git/config", {}, "HTTP/1.1 403"},
          {"http://one.test/.quillmar-shield-refused", {}, "HTTP/1.1 403"},
          // Paths no file answers go to the site's index.php (PHP answers 502 here), but not on
          // the ACME path.
          {"http://one.test/", {}, "HTTP/1.1 502"},
          {"http://one.test/no/such/page", {}, "HTTP/1.1 502"},
          {"http://one.test/.well-known/acme-challenge/none", {}, "HTTP/1.1 404"},
          {"http://one.test/.well-known/quillmar-shield/verify?ip=192.0.2.1",
           {},
           shield + "verify?ip=127.0.0.1&host=one.test HTTP/1.0\n"},
          {"http://two.test/page?x=1",
           {},
           shield + "challenge?ip=127.0.0.1&host=two.test HTTP/1.0\n"},
          {"https://two.test/", {}, shield + "challenge?ip=127.0.0.1&host=two.test HTTP/1.0\n"},
          {"http://two.test/", bot, "HTTP/1.1 403"},
          {"http://three.test/", {}, "HTTP/1.1 502"},
          {"http://three.test/robots.txt", bot, "HTTP/1.1 502"},
          {"http://three.test/", bot, "HTTP/1.1 403"},
          {"http://three.test/.well-known/quillmar-shield/x",
           {},
           shield + "x?ip=127.0.0.1&host=three.test"},
      };
      for (const auto& c : cases) {
        auto extra = c.extra;
        extra.insert(extra.end(), {"--resolve", "three.test:80:127.0.0.1"});
        std::string got = fetch(c.url, c.want, extra);
        EXPECT_NE(got.find(c.want), std::string::npos)
            << c.url << (c.extra.empty() ? "" : " (bot)") << "\n"
            << got;
      }
      // Everything went through the daemon's socket: the old port was never dialled.
      EXPECT_EQ(daemon.Squatted(), 0);
      testsupport::stopServer(*server, SIGQUIT);
    }();
  });
}

// Every request nginx answers for a site is a line of that site's log, whatever answered it: the
// server block's redirects, a Basic-auth guard of the whole site or of a directory, a refusal,
// a missing page, the ACME and shield paths, an application, a document root the workers cannot
// enter. The paths have several parts that are no folders of the document root.
TEST(Serve, EveryAnswerOfNginxIsLoggedForItsSite) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode([] {
    [&] {
      testsupport::loopbackUp();
      testsupport::addUsers({{"gil", kLoggedServeUID}}, {{"nginx", kServeWebGID}});
      if (::testing::Test::HasFatalFailure()) return;

      model::Account gil{
          .username = "gil", .uid = kLoggedServeUID, .home = "/home/gil", .php_version = "8.2"};
      gil.sites = {
          {.domain = "one.test",
           .redirects =
               {{.path = "/old", .target = "https://one.test/new", .code = 301, .wildcard = true},
                {.path = "/go", .target = "https://two.test", .code = 302, .wildcard = true}}},
          {.domain = "two.test", .docroot = "two", .ssl = true, .force_https = true},
          {.domain = "guard.test", .docroot = "guarded"},
          {.domain = "closed.test", .docroot = "closed"},
          {.domain = "app.test", .docroot = "app", .ssl = true, .force_https = true}};
      for (auto d : {"", "/public_html/dir", "/public_html/sub/dir", "/two", "/guarded", "/closed",
                     "/app", "/.htpasswds/public_html/dir", "/.htpasswds/guarded"}) {
        fs::create_directories("/home/gil" + std::string(d));
      }
      writeFile("/home/gil/public_html/index.html", "one\n");
      writeFile("/home/gil/public_html/dir/page.html", "members\n");
      writeFile("/home/gil/closed/index.html", "closed\n");
      // The challenges' root, as certbot leaves it after the node's first certificate.
      writeFile("/var/lib/quillmar/acme/.well-known/acme-challenge/t0k", "t0k\n");
      for (auto f : {"public_html/dir", "guarded"}) {
        writeFile(fmt::format("/home/gil/.htpasswds/{}/passwd", f), "gil:$apr1$x$y\n");
      }
      (void)::chown("/home/gil", kLoggedServeUID, kLoggedServeUID);
      for (const auto& e : fs::recursive_directory_iterator("/home/gil")) {
        (void)::lchown(e.path().c_str(), kLoggedServeUID, kLoggedServeUID);
      }
      ::chmod("/home/gil", 0711);
      ::chmod("/home/gil/closed", 0700);
      testsupport::installCert("two.test");
      testsupport::installCert("app.test");
      testsupport::moveNginxPid();

      testing::RecordingRunner run;
      run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
      testsupport::SignalledUnits units;
      run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
      sys::Env env(run);
      // No PHP pool and no application runs: what reaches either answers 404 or 502.
      const auto sources = testsupport::fakeSources(
          {{"one.test", {{"/app", "/run/app.sock"}}}, {"app.test", {{"/", "/run/app.sock"}}}});
      Nginx nginx(env, sources);
      internal::forgetNginxVersion();
      model::NodeSettings settings{.shield = true};
      auto applied = Apply(base::Context::background(), nginx, env, {gil}, false, gil, settings);
      ASSERT_TRUE(applied) << applied.error().message();
      testsupport::ShieldStandIn daemon;
      auto server = testsupport::startNginx();
      ASSERT_TRUE(server) << server.error().message();

      struct Case {
        std::string site, path, status, header;
      } cases[] = {
          {"one.test", "/old/a/b", "301", "Location: https://one.test/new/a/b\r\n"},
          {"one.test", "/go/a/b", "302", "Location: https://two.test/a/b\r\n"},
          {"one.test", "/dir/x/y", "401", "WWW-Authenticate: Basic realm=\"Protected\"\r\n"},
          {"one.test", "/dir/page.html", "401", "WWW-Authenticate: Basic realm=\"Protected\"\r\n"},
          {"one.test", "/dir/x/.git/config", "403", ""},
          {"one.test", "/x/.git/config", "403", ""},
          {"one.test", "/sub/dir/", "403", ""},
          {"one.test", "/a/b/c.html", "404", ""},
          {"one.test", "/.well-known/acme-challenge/a/b", "404", ""},
          {"one.test", "/.well-known/quillmar-shield/a/b", "200", ""},
          {"one.test", "/app/a/b", "502", ""},
          {"one.test", "/index.html", "200", ""},
          {"two.test", "/a/b/c", "301", "Location: https://two.test/a/b/c\r\n"},
          {"guard.test", "/a/b/c", "401", "WWW-Authenticate: Basic realm=\"Protected\"\r\n"},
          {"closed.test", "/a/b/c", "404", ""},
          {"closed.test", "/index.html", "404", ""},
          {"app.test", "/a/b/c", "301", "Location: https://app.test/a/b/c\r\n"},
          {"app.test", "/.well-known/acme-challenge/a/b", "404", ""},
      };
      for (const auto& c : cases) {
        std::string got = fetch(fmt::format("http://{}{}", c.site, c.path), "HTTP/1.1 " + c.status,
                                {"--resolve", c.site + ":80:127.0.0.1"});
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.site << c.path << "\n" << got;
        EXPECT_NE(got.find(c.header), std::string::npos) << c.site << c.path << "\n" << got;
      }
      // One line for each request, in its site's log.
      std::map<std::string, std::string> logs;
      auto count = [&](const Case& c) {
        const std::string& text = logs[c.site];
        const std::string line = fmt::format("\"GET {} HTTP/1.1\" {} ", c.path, c.status);
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
          ++n;
        }
        return n;
      };
      for (int i = 0; i < 50; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        for (const auto& c : cases) {
          logs[c.site] = testing::read_file("/var/log/quillmar/domlogs/" + c.site + ".log");
        }
        if (std::all_of(std::begin(cases), std::end(cases),
                        [&](const Case& c) { return count(c) >= 1; })) {
          break;
        }
      }
      for (const auto& c : cases) {
        EXPECT_EQ(count(c), 1) << c.site << c.path << " in its log:\n" << logs[c.site];
      }
      testsupport::stopServer(*server, SIGQUIT);
    }();
  });
}

}  // namespace
}  // namespace quillmar::webserver
