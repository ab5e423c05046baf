// An account's sites served for real through Apache with proxy_fcgi to a PHP-FPM pool of the PHP
// manager, and then through nginx in front of that Apache, on loopback in private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "testing/squatter.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::fetch;
using testsupport::writeFile;
using namespace std::chrono_literals;

// These ids live at namespace scope because the bodies handed to onTestNode are captureless
// lambdas, which can read only variables of static storage. An account's id serves as both its uid
// and its gid in the chown calls, and the PHP tests expect that same number back from
// posix_geteuid().
const int kUID = testing::free_id();
const int kApacheWebGID = testing::free_id();
const int kLoggedUID = testing::free_id();
using testsupport::kHttpdConf;

// Apache with TLS and HTTP/2 beside the serving modules.
void writeServeApacheConf() {
  // The tests that use this list serve PHP through proxy_fcgi and, behind nginx, take requests
  // through the same modules, so one configuration covers both layouts. The log test builds its
  // own list, since its .htaccess files need the password modules as well.
  testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl",
                                "socache_shmcb", "proxy", "proxy_fcgi", "proxy_http", "headers",
                                "remoteip", "http2"});
  // The shmcb cache depends on socache_shmcb from the list above, and its file lies in
  // /run/httpd-test, one of the directories each test names to onTestNode. Port 443 is opened here
  // and not in the main file, where the test later looks for the line of port 80.
  writeFile("/etc/httpd/conf.d/ssl.conf",
            "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");
}

// Two layouts are applied in turn to the same account, files and PHP pool: first Apache alone,
// then nginx before the Apache that is still running. The second half therefore also covers the
// live change from one to the other, not just a fresh start.
TEST(Serve, AccountSitesThroughApacheAndNginxInFront) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  // An empty string means that no program is missing. The name stays in scope for the skip
  // message, which reports the program that stopped the test.
  if (auto p =
          testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                       "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  // A failed ASSERT leaves by a plain return, which ends the inner lambda at that point, so the
  // checks and stops that follow it do not run. The list at the end names the directories this
  // test needs beyond those of the helper.
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"fay", kUID}}, {{"apache", kApacheWebGID}});
          // A fatal failure inside a helper returns from that helper alone, so the caller has to
          // ask for it. Without this check the test would go on with accounts that may not exist.
          if (::testing::Test::HasFatalFailure()) return;
          writeServeApacheConf();

          model::Account fay{
              .username = "fay", .uid = kUID, .home = "/home/fay", .php_version = "8.2"};
          // Neither site sets a docroot, and both serve who.php from public_html. They differ in
          // force_https: one.test answers on port 80 with its content, two.test with a redirect.
          fay.sites = {{.domain = "one.test", .ssl = true},
                       {.domain = "two.test", .ssl = true, .force_https = true}};
          model::NodeSettings settings{.shield = false};
          // Mode 0711 lets other users pass through the home but not list it, so a server running
          // under another user can still reach public_html by its path.
          fs::create_directories("/home/fay");
          ::chmod("/home/fay", 0711);
          for (auto d : {"logs", "tmp", "public_html"}) {
            fs::create_directories(std::string("/home/fay/") + d);
            (void)::chown((std::string("/home/fay/") + d).c_str(), kUID, kUID);
          }
          (void)::chown("/home/fay", kUID, kUID);
          writeFile("/home/fay/public_html/index.html", "static one\n", kUID);
          // The script reports who runs it and how the visitor came in. The uid shows that the
          // request reached the account's pool, and a missing HTTPS variable prints as off, so
          // plain HTTP gives "https=off" and not a PHP warning.
          writeFile("/home/fay/public_html/who.php",
                    "<?php echo 'uid=', posix_geteuid(), ' https=', $_SERVER['HTTPS'] ?? 'off', "
                    "\"\\n\";\n",
                    kUID);
          testsupport::installCert("one.test");
          testsupport::installCert("two.test");
          // The token lies outside the account's home, and there is one copy for both sites, so an
          // answer on one.test and on two.test shows that each maps the ACME path to this shared
          // directory.
          writeFile("/var/lib/quillmar/acme/.well-known/acme-challenge/tok1", "acme tok1\n");

          execx::OS os;
          sys::Env os_env(os);
          // This instance works on the real system and is asked just for the web group, which the
          // pool needs before the instance under test exists. The later one gets the recording
          // environment instead.
          Apache probe(os_env, DefaultSources());
          auto fpm = testsupport::startPool(fay, probe.WebGroup(), settings);
          ASSERT_TRUE(fpm) << fpm.error().message();

          testsupport::moveNginxPid();

          // "httpd -t" is apache2 on the test's configuration; reloads are SIGHUPs.
          testing::RecordingRunner run;
          // Commands named nginx really run, so nginx itself judges the configuration written for
          // it. The callback hands commands to units, which needs the process ids stored further
          // down before it can signal a server.
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          auto ctx = base::Context::background();
          internal::forgetNginxVersion();

          Apache apache(env, DefaultSources());
          // The configuration has to be on disk before Apache starts, as the process reads it at
          // startup. Its pid goes to units afterwards, so that the second Apply can reload this
          // same process.
          auto applied = Apply(ctx, apache, env, {fay}, false, fay, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          units.httpd = httpd->Pid();

          // The blank line in the wanted text ends the response headers, so a match means that the
          // body begins with the file's content, not merely that the words occur somewhere in the
          // answer.
          EXPECT_NE(fetch("http://one.test/", "static one").find("\r\n\r\nstatic one\n"),
                    std::string::npos);
          std::string who = fetch("http://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=off\n", kUID)), std::string::npos)
              << who << testing::read_file("/run/quillmar-test/fpm.log")
              << testing::read_file("/var/log/httpd-test/error.log");
          EXPECT_NE(fetch("https://one.test/who.php", "uid=")
                        .find(fmt::format("uid={} https=on\n", kUID)),
                    std::string::npos);
          // The ACME path on every site and port 80 of a site that forces HTTPS.
          const std::string token = "\r\n\r\nacme tok1\n";
          // For two.test the order of the rules matters: a token on port 80 is served and an
          // absent one gives 404, neither being redirected, while who.php?a=1 is sent to HTTPS
          // with its query intact. The line end after a=1 proves that nothing was added to the
          // address. The last row follows that redirect's target and finds PHP working there.
          for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
                   {"http://one.test/.well-known/acme-challenge/tok1", token},
                   {"https://one.test/.well-known/acme-challenge/tok1", token},
                   {"http://two.test/.well-known/acme-challenge/tok1", token},
                   {"http://two.test/.well-known/acme-challenge/none", "HTTP/1.1 404"},
                   {"http://two.test/who.php?a=1", "Location: https://two.test/who.php?a=1\r\n"},
                   {"https://two.test/who.php", fmt::format("uid={} https=on\n", kUID)},
               }) {
            std::string got = fetch(url, want);
            EXPECT_NE(got.find(want), std::string::npos)
                << url << "\n"
                << got << testing::read_file("/var/log/httpd-test/error.log");
          }

          // nginx in front: Apache moves to loopback ports, nginx takes the public ones.
          NginxApache front(env, DefaultSources());
          // Apache is still running here and is reloaded onto its new ports. That has to come
          // before nginx starts, because nginx cannot bind the public ports while Apache holds
          // them.
          applied = Apply(ctx, front, env, {fay}, false, fay, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          // The old line is kept as a comment with a marker, not deleted, and the test pins its
          // exact text.
          EXPECT_NE(
              testing::read_file(kHttpdConf).find("#Listen 80 # Quillmar: Nginx proxy mode\n"),
              std::string::npos);
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          units.nginx = server->Pid();

          // The Server header shows that nginx gave the answer, and the body shows that the right
          // site was behind it. Either check alone could pass with the other half broken.
          std::string front_static = fetch("http://one.test/", "static one");
          EXPECT_NE(front_static.find("Server: nginx"), std::string::npos) << front_static;
          EXPECT_NE(front_static.find("\r\n\r\nstatic one\n"), std::string::npos) << front_static;
          // The visitor's scheme now has to survive one more hop. PHP must still see off for port
          // 80 and on for port 443, although the connection it is served from is Apache's and not
          // the visitor's.
          who = fetch("http://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=off\n", kUID)), std::string::npos)
              << who << testing::read_file("/var/log/httpd-test/error.log");
          who = fetch("https://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=on\n", kUID)), std::string::npos)
              << who << testing::read_file("/var/log/httpd-test/error.log");

          // The servers stop from the front to the back, so none is left forwarding to one that
          // has gone. SIGQUIT is the graceful stop of nginx and PHP-FPM, while Apache is stopped
          // by SIGTERM.
          testsupport::stopServer(*server, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

// httpd behind nginx restarts while another account holds the back end's old loopback ports
// (and tries the new ones): httpd still starts on its own, and a visitor's login post to the
// victim's site, cookie and all, reaches only the victim's site.
TEST(Serve, AnAccountOnTheBackendsFormerPortsGetsNoVisitor) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p =
          testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                       "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  // The variable is static so that the captureless lambda below can read it. This second id
  // belongs to the account that holds the ports, and it differs in role from kUID, whose site is
  // the one visited.
  static const int kSquatterUID = testing::free_id();
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"fay", kUID}, {"mal", kSquatterUID}},
                                {{"apache", kApacheWebGID}});
          if (::testing::Test::HasFatalFailure()) return;
          writeServeApacheConf();

          model::Account fay{
              .username = "fay", .uid = kUID, .home = "/home/fay", .php_version = "8.2"};
          fay.sites = {{.domain = "one.test", .ssl = true}};
          model::NodeSettings settings{.shield = false};
          // The empty entry stands for the home itself. The directories are created by root, so
          // each is handed to the account on its own.
          for (auto d : {"", "/logs", "/tmp", "/public_html"}) {
            fs::create_directories(std::string("/home/fay") + d);
            (void)::chown((std::string("/home/fay") + d).c_str(), kUID, kUID);
          }
          ::chmod("/home/fay", 0711);
          // The script echoes one value from the Cookie header and one from the posted form. A
          // reply that holds both proves that the headers and the body of the login arrived intact
          // at the account's own PHP.
          writeFile("/home/fay/public_html/wp-login.php",
                    "<?php echo 'uid=', posix_geteuid(), ' cookie=', "
                    "$_COOKIE['wordpress_logged_in'] ?? '', ' log=', $_POST['log'] ?? '', "
                    "\"\\n\";\n",
                    kUID);
          testsupport::installCert("one.test");

          execx::OS os;
          sys::Env os_env(os);
          NginxApache probe(os_env, DefaultSources());
          auto fpm = testsupport::startPool(fay, probe.WebGroup(), settings);
          ASSERT_TRUE(fpm) << fpm.error().message();
          testsupport::moveNginxPid();

          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          internal::forgetNginxVersion();
          NginxApache front(env, DefaultSources());
          // Both configurations are written while neither server runs. Starting only nginx
          // afterwards leaves a gap in which the back end's ports are free for another process to
          // take.
          auto applied =
              Apply(base::Context::background(), front, env, {fay}, false, fay, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          units.nginx = server->Pid();

          // httpd is down: the account takes what it can of the back end's old and new ports.
          testing::Squatter mal(kSquatterUID, {8181, 8444, 81, 488}, {},
                                "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: "
                                "close\r\n\r\nsquatted\n");
          // The results follow the order of the ports. 8181 and 8444 can be bound by any user and
          // give 0, while 81 and 488 lie below 1024, where an ordinary user gets EACCES. This is
          // the reason the back end's ports can be denied to accounts even while httpd is down.
          EXPECT_EQ(mal.Binds().tcp_bind, (std::vector{0, 0, EACCES, EACCES}));
          // Apache starts after the squatter has its ports. If its configuration still listened on
          // 8181 or 8444, the bind would fail and this start with it.
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          units.httpd = httpd->Pid();

          const std::string want = fmt::format("uid={} cookie=s3cret log=victim\n", kUID);
          for (const char* url :
               {"http://one.test/wp-login.php", "https://one.test/wp-login.php"}) {
            // The --data option makes curl send a form by POST, which PHP turns into the log
            // field. With the cookie, the expected reply ends in "cookie=s3cret log=victim" over
            // both HTTP and HTTPS.
            std::string got = fetch(
                url, want,
                {"--cookie", "wordpress_logged_in=s3cret", "--data", "log=victim&pwd=hunter2"});
            EXPECT_NE(got.find(want), std::string::npos)
                << url << "\n"
                << got << testing::read_file("/var/log/httpd-test/error.log");
          }
          // The count is taken after both logins. Zero connections is the stronger condition, and
          // the search for the cookie's value states separately what must not leak; the received
          // bytes are printed if the count is wrong.
          const auto r = mal.Finish();
          EXPECT_EQ(r.connections, 0) << r.bytes;
          EXPECT_EQ(r.bytes.find("s3cret"), std::string::npos);

          testsupport::stopServer(*server, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

// Apache writes the line of every request it answers, whatever answered it: the same requests as
// the nginx test of the logs (Serve.EveryAnswerOfNginxIsLoggedForItsSite), the protected
// directory and the guarded site protected by the account's own .htaccess files.
TEST(Serve, EveryAnswerOfApacheIsLoggedForItsSite) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram(
          {"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"gil", kLoggedUID}}, {{"apache", kApacheWebGID}});
          if (::testing::Test::HasFatalFailure()) return;
          // Basic authentication from .htaccess needs auth_basic, authn_core, authn_file and
          // authz_user. The combined format puts the quoted request line first, then the final
          // status and a space, which is the shape that count() searches for below.
          testsupport::writeApacheConf(
              {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
               "alias", "dir", "mime", "rewrite", "ssl", "socache_shmcb", "proxy", "proxy_fcgi",
               "proxy_http", "headers", "remoteip"},
              "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b "
              "\\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined\n");
          writeFile("/etc/httpd/conf.d/ssl.conf",
                    "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");

          model::Account gil{
              .username = "gil", .uid = kLoggedUID, .home = "/home/gil", .php_version = "8.2"};
          // Each site brings its own kinds of answer: one.test redirects by path with two
          // different codes, two.test redirects to HTTPS, guard.test asks for a password on its
          // whole docroot, and closed.test has a directory that is later shut to other users.
          gil.sites = {
              {.domain = "one.test",
               .redirects =
                   {{.path = "/old",
                     .target = "https://one.test/new",
                     .code = 301,
                     .wildcard = true},
                    {.path = "/go", .target = "https://two.test", .code = 302, .wildcard = true}}},
              {.domain = "two.test", .docroot = "two", .ssl = true, .force_https = true},
              {.domain = "guard.test", .docroot = "guarded"},
              {.domain = "closed.test", .docroot = "closed"}};
          // The directory sub/dir is created and left empty, so a request for it meets a real
          // directory without an index, not a missing path.
          for (auto d :
               {"", "/public_html/dir", "/public_html/sub/dir", "/two", "/guarded", "/closed"}) {
            fs::create_directories("/home/gil" + std::string(d));
          }
          writeFile("/home/gil/public_html/index.html", "one\n");
          writeFile("/home/gil/public_html/dir/page.html", "members\n");
          writeFile("/home/gil/closed/index.html", "closed\n");
          writeFile("/home/gil/passwd", "gil:$apr1$x$y\n");
          for (auto d : {"public_html/dir", "guarded"}) {
            // No request below sends a name or password, so the two directories answer 401
            // throughout, and the password file's content never has to match anything.
            writeFile(fmt::format("/home/gil/{}/.htaccess", d),
                      "AuthType Basic\nAuthName \"Protected\"\n"
                      "AuthUserFile /home/gil/passwd\nRequire valid-user\n");
          }
          (void)::chown("/home/gil", kLoggedUID, kLoggedUID);
          // The iterator visits what is below the home but not the home itself, which is why that
          // has its own chown above. It runs after all files are written, since these were created
          // without naming an owner.
          for (const auto& e : fs::recursive_directory_iterator("/home/gil")) {
            (void)::lchown(e.path().c_str(), kLoggedUID, kLoggedUID);
          }
          ::chmod("/home/gil", 0711);
          ::chmod("/home/gil/closed", 0700);
          testsupport::installCert("two.test");

          testing::RecordingRunner run;
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          // No PHP pool and no application runs.
          const auto sources =
              testsupport::fakeSources({{"one.test", {{"/app", "/run/app.sock"}}}});
          // The sources place an application at /app of one.test, on a socket where nothing
          // listens. That is how the 503 in the table comes about.
          Apache apache(env, sources);
          model::NodeSettings settings{.shield = true};
          auto applied =
              Apply(base::Context::background(), apache, env, {gil}, false, gil, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          testsupport::ShieldStandIn daemon;
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();

          // The order of the checks shows in the pairs: /dir/x/.git/config gives 401 because the
          // password comes first, whereas /x/.git/config gives 404. In closed.test the existing
          // page and the missing one both give 403, as mode 0700 keeps the server out before it
          // can tell them apart. No site repeats a path, so one log line per row is the right
          // count.
          struct Case {
            std::string site, path, status;
          } cases[] = {
              {"one.test", "/old/a/b", "301"},
              {"one.test", "/go/a/b", "302"},
              {"one.test", "/dir/x/y", "401"},
              {"one.test", "/dir/page.html", "401"},
              {"one.test", "/dir/x/.git/config", "401"},
              {"one.test", "/x/.git/config", "404"},
              {"one.test", "/sub/dir/", "404"},
              {"one.test", "/a/b/c.html", "404"},
              {"one.test", "/.well-known/acme-challenge/a/b", "404"},
              {"one.test", "/.well-known/quillmar-shield/a/b", "200"},
              {"one.test", "/app/a/b", "503"},
              {"one.test", "/index.html", "200"},
              {"two.test", "/a/b/c", "301"},
              {"guard.test", "/a/b/c", "401"},
              {"closed.test", "/a/b/c", "403"},
              {"closed.test", "/index.html", "403"},
          };
          for (const auto& c : cases) {
            // With --resolve, curl connects to loopback for that name and port while still sending
            // the site's own Host header, by which Apache picks the virtual host.
            std::string got =
                fetch(fmt::format("http://{}{}", c.site, c.path), "HTTP/1.1 " + c.status,
                      {"--resolve", c.site + ":80:127.0.0.1"});
            EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.site << c.path << "\n" << got;
          }
          std::map<std::string, std::string> logs;
          // The search covers the opening quote, method, full path and status. Thus "GET
          // /x/.git/config" does not match inside the line of /dir/x/.git/config, and a line with
          // the right path but another status counts as absent. Stepping on by one character after
          // a match keeps the loop from finding it again.
          auto count = [&](const Case& c) {
            const std::string& text = logs[c.site];
            const std::string line = fmt::format("\"GET {} HTTP/1.1\" {} ", c.path, c.status);
            int n = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
              ++n;
            }
            return n;
          };
          // Apache writes the log line after it has answered, so a client can be ahead of the log.
          // The first read is immediate and up to 49 waits of 100 ms follow, about 4.9 seconds in
          // all. Each round reads the files afresh and replaces the earlier text.
          for (int i = 0; i < 50; ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            for (const auto& c : cases) {
              logs[c.site] = testing::read_file("/var/log/quillmar/domlogs/" + c.site + ".log");
            }
            // At least one line is enough to end the wait. Asking for exactly one here would spend
            // the full time on a request logged twice, which the check below reports anyway.
            if (std::all_of(std::begin(cases), std::end(cases),
                            [&](const Case& c) { return count(c) >= 1; })) {
              break;
            }
          }
          // This is the real check: 0 means that an answer left no line in its site's log, and 2
          // or more that it was logged repeatedly.
          for (const auto& c : cases) {
            EXPECT_EQ(count(c), 1) << c.site << c.path << " in its log:\n" << logs[c.site];
          }
          testsupport::stopServer(*httpd, SIGTERM);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}
}  // namespace
// The shield's rules and the ACME path live once at server level: the agent's virtual hosts take
// them in ahead of their own rules, and a virtual host the agent did not write, even with its own
// rewrite engine on, keeps none of them.
TEST(Serve, ApacheShieldRulesReachOnlyTheAgentsVirtualHosts) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"gus", kUID}}, {{"apache", kApacheWebGID}});
          if (::testing::Test::HasFatalFailure()) return;
          writeServeApacheConf();
          model::Account gus{
              .username = "gus", .uid = kUID, .home = "/home/gus", .php_version = "8.2"};
          // Neither site uses TLS, so all requests of this test go to port 80. The separate
          // docroots make the answers of the two sites distinguishable.
          gus.sites = {{.domain = "one.test"}, {.domain = "two.test", .docroot = "two"}};
          model::NodeSettings settings{.shield = true, .shield_ai_bots = {"GPTBot"}};
          for (auto d : {"", "/public_html", "/two"}) {
            fs::create_directories(std::string("/home/gus") + d);
            (void)::chown((std::string("/home/gus") + d).c_str(), kUID, kUID);
          }
          ::chmod("/home/gus", 0711);
          writeFile("/home/gus/public_html/index.html", "static one\n", kUID);
          writeFile("/home/gus/two/index.html", "static two\n", kUID);
          // This virtual host is written by hand and not by Apply, as an administrator's own would
          // be. Its document root is why /srv appears in the list of directories at the end.
          writeFile("/etc/httpd/conf.d/zz-admin.conf",
                    "<VirtualHost *:80>\n    ServerName three.test\n    DocumentRoot /srv/three\n"
                    "    RewriteEngine On\n    <Directory /srv/three>\n"
                    "        Require all granted\n    </Directory>\n</VirtualHost>\n");
          writeFile("/srv/three/index.html", "static three\n");
          // The token exists on disk and is served for one.test, so the 404 expected from
          // three.test means that the path is not mapped there, not that the file is absent.
          writeFile("/var/lib/quillmar/acme/.well-known/acme-challenge/tok2", "acme tok2\n");

          testing::RecordingRunner run;
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          Apache apache(env, DefaultSources());
          auto applied =
              Apply(base::Context::background(), apache, env, {gus}, false, gus, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          // The daemon's verdict: every client of two.test is challenged; the daemon is reached
          // through its socket, and never through the port that another process took.
          writeFile("/etc/quillmar-shield/maps/site.map", "two.test c\n");
          testsupport::ShieldStandIn daemon;
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();

          // The configured name stands in the middle of a longer browser-like string, so the rule
          // has to match a part of the User-Agent and not the whole.
          const std::vector<std::string> bot = {"-A", "Mozilla/5.0 (compatible; GPTBot/1.0)"};
          // Apache's own rules carry the relay key first in the query.
          const std::string key =
              testing::read_file("/etc/quillmar-shield/relay.key").substr(0, 64);
          // A shorter file would yield a shorter key without any error, and the expectations below
          // would then be built around it. The test stops here instead.
          ASSERT_EQ(key.size(), 64u);
          // The rows work as contrasts. The bot gets 403 for the front page but 404 for
          // robots.txt, so that path passes the block and merely has no file. The same bot reads
          // three.test freely. The verify request is relayed with the client's address and host,
          // while an ordinary visit to two.test is turned into a challenge request carrying the
          // key and address.
          struct Case {
            std::string url;
            std::vector<std::string> extra;
            std::string want;
          } cases[] = {
              {"http://one.test/", {}, "\r\n\r\nstatic one\n"},
              {"http://one.test/", bot, "HTTP/1.1 403"},
              {"http://one.test/robots.txt", bot, "HTTP/1.1 404"},
              {"http://one.test/.well-known/quillmar-shield/verify",
               {},
               "shield got: GET /.well-known/quillmar-shield/verify?key=" + key +
                   "&ip=127.0.0.1&host=one.test HTTP/1.1\n"},
              {"http://two.test/",
               {},
               "shield got: GET /.well-known/quillmar-shield/challenge?key=" + key +
                   "&ip=127.0.0.1 HTTP/1.1\n"},
              {"http://three.test/", bot, "\r\n\r\nstatic three\n"},
              {"http://one.test/.well-known/acme-challenge/tok2", {}, "\r\n\r\nacme tok2\n"},
              {"http://three.test/.well-known/acme-challenge/tok2", {}, "HTTP/1.1 404"},
          };
          for (const auto& c : cases) {
            // The row is const, so its options are copied before the address of three.test is
            // added. The extra option does not affect the other rows, as curl applies it to that
            // name and port alone.
            auto extra = c.extra;
            extra.insert(extra.end(), {"--resolve", "three.test:80:127.0.0.1"});
            std::string got = fetch(c.url, c.want, extra);
            EXPECT_NE(got.find(c.want), std::string::npos)
                << c.url << " " << (c.extra.empty() ? "" : "(bot)") << "\n"
                << got << testing::read_file("/var/log/httpd-test/error.log");
          }
          EXPECT_EQ(daemon.Squatted(), 0);
          testsupport::stopServer(*httpd, SIGTERM);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test", "/srv"});
}

}  // namespace quillmar::webserver
