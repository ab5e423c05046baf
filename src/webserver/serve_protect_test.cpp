// A directory that asks for a password, on every server the node switches to: nginx, nginx in
// front of Apache (through nginx and straight at the back end) and Apache alone, and back to
// nginx. The account's .htaccess files try to open it again. On loopback in private namespaces;
// systemctl is answered by starting and stopping the test's own servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::fetch;
using testsupport::kHttpdConf;
using testsupport::kTestPath;
using testsupport::writeFile;

// Builds one account with an open index page and a password-guarded directory holding a static
// page and a PHP page, then requests them with curl after each change of server. The first server
// is set up with Apply and started by hand; every later one is reached through Switch, so each
// stage starts from what the previous one left on disk. The same expectGuarded checks run at every
// stage, and a table of .htaccess texts is tried only while Apache serves alone. One PHP-FPM pool
// and one set of units live through all stages and are stopped at the end.
const int kKim = testing::free_id();
// Used twice below, as the nginx group's id in addUsers and as the group owner of the password
// file, so both uses must share this constant.
const int kProtectNginxGID = testing::free_id();
const int kProtectApacheGID = testing::free_id();

TEST(ServeProtect, ProtectedDirectoryOnEveryServerAcrossSwitches) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  // An empty string means nothing is missing; otherwise the result names the program for the skip
  // message.
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                            "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip",
                                            "/usr/bin/ss"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        // ASSERT macros return from the function they stand in, which must return void, so the
        // whole body sits in this lambda, called on the spot.
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"kim", kKim}},
                                {{"nginx", kProtectNginxGID}, {"apache", kProtectApacheGID}});
          // An ASSERT failing inside a helper ends only that helper, so the body has to ask before
          // going on.
          if (::testing::Test::HasFatalFailure()) return;
          // The modules of a distribution's Apache, the password ones among them.
          testsupport::writeApacheConf({"mpm_event", "authz_core", "authz_host", "authz_user",
                                        "authn_core", "authn_file", "auth_basic", "access_compat",
                                        "alias", "dir", "mime", "rewrite", "ssl", "socache_shmcb",
                                        "proxy", "proxy_fcgi", "headers", "remoteip", "http2"});
          writeFile("/etc/httpd/conf.d/ssl.conf",
                    "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");
          testsupport::moveNginxPid();

          model::Account kim{
              .username = "kim", .uid = kKim, .home = "/home/kim", .php_version = "8.2"};
          kim.sites = {{.domain = "one.test", .ssl = true}};
          // The vector copies kim, so the sites have to be filled in before this line; a later
          // change to kim would not reach Switch.
          const std::vector<model::Account> accounts = {kim};
          const model::NodeSettings settings{.shield = false};
          fs::create_directories("/home/kim/public_html/private");
          ::chmod("/home/kim", 0711);
          // The empty entry stands for /home/kim itself, so the home directory gets its owner
          // along with the directories under it.
          for (auto d : {"", "/logs", "/tmp", "/public_html", "/public_html/private"}) {
            fs::create_directories("/home/kim" + std::string(d));
            (void)::chown(("/home/kim" + std::string(d)).c_str(), kKim, kKim);
          }
          writeFile("/home/kim/public_html/index.html", "open page\n", kKim);
          writeFile("/home/kim/public_html/private/index.html", "members only\n", kKim);
          writeFile("/home/kim/public_html/private/page.php",
                    "<?php echo 'php for members', \"\\n\";\n", kKim);
          testsupport::installCert("one.test");
          // The password file as dirprivacy.passwd leaves it: the account's, in the web group.
          for (auto d : {"", "/public_html", "/public_html/private"}) {
            const std::string dir = "/home/kim/.htpasswds" + std::string(d);
            fs::create_directories(dir);
            // Mode 0750 lets the group enter but not write, and shuts out everyone else. Each
            // level needs it, since one closed parent would make the password file unreachable for
            // the group.
            ASSERT_EQ(::chown(dir.c_str(), kKim, kProtectNginxGID), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
          }
          const std::string passwd = "/home/kim/.htpasswds/public_html/private/passwd";
          // {SHA} marks a Base64 SHA-1 digest, a form that both nginx and Apache accept, so one
          // file serves every stage.
          writeFile(passwd, "kim:{SHA}t6h1/B6iKLkGEEG3zsS9PFKrPOM=\n");  // letmein
          ASSERT_EQ(::chown(passwd.c_str(), kKim, kProtectNginxGID), 0);
          ASSERT_EQ(::chmod(passwd.c_str(), 0640), 0);

          // One PHP-FPM pool, reachable by either server's workers.
          auto fpm = testsupport::startPool(kim, "nginx", settings);
          // The streamed message is evaluated only on failure, so error() is not touched when the
          // pool has started.
          ASSERT_TRUE(fpm) << fpm.error().message();

          testsupport::SwitchUnits units;
          testing::RecordingRunner run;
          // nginx and ss run as real programs, while units answers through the hook below. The
          // hook holds units by reference, which is why units is declared before run and so
          // outlives it.
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx" || c.Name == "ss"; });
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          auto ctx = base::Context::background();
          internal::forgetNginxVersion();
          Nginx nginx(env, DefaultSources());
          NginxApache front(env, DefaultSources());
          Apache apache(env, DefaultSources());

          const std::vector<std::string> login = {"-u", "kim:letmein"};
          // Without a line break find gives npos and the whole response comes back; an empty
          // response stays empty and fails the comparison.
          auto statusLine = [](const std::string& response) {
            return response.substr(0, response.find("\r\n"));
          };
          auto log = [] {
            return testing::read_file("/var/log/httpd-test/error.log") +
                   testing::read_file("/run/quillmar-test/fpm.log");
          };
          // Without the password, or with a wrong one, 401 for the directory, its pages and its
          // PHP; with it, each is served; the rest of the site is open.
          auto expectGuarded = [&](const std::string& where, const std::string& base,
                                   const std::vector<std::string>& extra = {}) {
            // HTTP/1.1 on every port, for one status line to compare.
            auto with = [&](std::vector<std::string> a) {
              // Common options follow the caller's own: {"-u", "kim:wrong"} with a Host header as
              // extra becomes -u kim:wrong --http1.1 -H "Host: one.test". The argument is a copy,
              // so calls do not add up.
              a.push_back("--http1.1");
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
            };
            // The doubled slash is another spelling of the same script's path and has to meet the
            // same guard.
            for (const std::string path :
                 {"/private/", "/private/index.html", "/private/page.php", "//private/page.php"}) {
              std::string got = fetch(base + path, "HTTP/1.1 401", with({}));
              EXPECT_EQ(statusLine(got), "HTTP/1.1 401 Unauthorized")
                  << where << " " << path << "\n"
                  << got << log();
              // One word covers both pages, "members only" and "php for members", and also the PHP
              // source, should it be sent unexecuted.
              EXPECT_EQ(got.find("members"), std::string::npos) << where << " " << path;
              // The user name is right here, so it is the password comparison that must refuse.
              EXPECT_EQ(statusLine(fetch(base + path, "HTTP/1.1 401", with({"-u", "kim:wrong"}))),
                        "HTTP/1.1 401 Unauthorized")
                  << where << " " << path;
            }
            // The blank line ending the headers is part of the search, so the text must open the
            // body, not merely appear somewhere.
            EXPECT_NE(
                fetch(base + "/private/", "members only", with(login)).find("\r\n\r\nmembers"),
                std::string::npos)
                << where << log();
            // Unexecuted source would open the body with "<?php" and not match, so this also shows
            // that PHP ran.
            EXPECT_NE(fetch(base + "/private/page.php", "php for members", with(login))
                          .find("\r\n\r\nphp for members\n"),
                      std::string::npos)
                << where << log();
            EXPECT_NE(fetch(base + "/", "open page", with({})).find("\r\n\r\nopen page\n"),
                      std::string::npos)
                << where << log();
          };

          // The node runs nginx.
          auto applied = Apply(ctx, nginx, env, accounts, false, kim, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          // Started only after Apply has succeeded, so nginx comes up with the account's
          // configuration in place.
          units.start("nginx");
          if (::testing::Test::HasFatalFailure()) return;
          expectGuarded("nginx", "http://one.test");

          // nginx in front of Apache: through nginx, and straight at the back end's ports.
          auto switched = Switch(ctx, env, nginx, front, accounts, settings);
          ASSERT_TRUE(switched) << switched.error().message() << log();
          expectGuarded("nginx-apache front", "http://one.test");
          expectGuarded("nginx-apache front TLS", "https://one.test");
          // The back end answers nginx's own address alone (kFrontSource).
          const std::string front_source(kFrontSource);
          // The URL holds an address, so the Host header picks the site, and --interface sets the
          // source address of the connection.
          expectGuarded("nginx-apache back end", "http://127.0.0.1:81",
                        {"-H", "Host: one.test", "--interface", front_source});
          // For TLS the name has to be in the URL, because curl takes the server name for the
          // handshake from there; --resolve then points that name and port at loopback.
          expectGuarded("nginx-apache back end TLS", "https://one.test:488",
                        {"--resolve", "one.test:488:127.0.0.1", "--interface", front_source});

          // Apache alone.
          switched = Switch(ctx, env, front, apache, accounts, settings);
          ASSERT_TRUE(switched) << switched.error().message() << log();
          expectGuarded("apache", "http://one.test");
          expectGuarded("apache TLS", "https://one.test");

          // What the account's own .htaccess files may say does not open the directory, and
          // their refusals still hold with the password.
          struct Case {
            // dir is relative to public_html and is either empty or ends in a slash. without is
            // compared with the whole status line, while with is searched for in the whole
            // response, so it may be a status line or body text.
            std::string dir, text, without, with;
          };
          const std::string unauthorized = "HTTP/1.1 401 Unauthorized";
          const std::string forbidden = "HTTP/1.1 403 Forbidden";
          const std::string served = "php for members";
          // The <Else> entry works because its <If "false"> never holds. The entry with an empty
          // dir tries the parent's .htaccess, which also applies to directories below it. In the
          // last one, access is denied to everybody, so the answer is 403 even before a login.
          const std::vector<Case> cases = {
              {"private/", "Require all granted\n", unauthorized, served},
              {"private/", "Satisfy Any\nOrder allow,deny\nAllow from all\n", unauthorized, served},
              {"private/",
               "<If \"true\">\nRequire all granted\nSatisfy Any\nAllow from all\n</If>\n",
               unauthorized, served},
              {"private/",
               "<Files \"*\">\nRequire all granted\nSatisfy Any\nAllow from all\n</Files>\n",
               unauthorized, served},
              {"private/", "<If \"false\">\n</If>\n<Else>\nRequire all granted\n</Else>\n",
               unauthorized, served},
              {"private/", "AuthType None\nRequire all granted\n", unauthorized, served},
              {"", "<If \"true\">\nRequire all granted\n</If>\n", unauthorized, served},
              {"private/", "Require all denied\n", forbidden, forbidden},
          };
          for (const auto& c : cases) {
            const std::string file = "/home/kim/public_html/" + c.dir + ".htaccess";
            // Apache reads .htaccess files on each request, so no reload is needed between cases.
            writeFile(file, c.text, kKim);
            const std::string url = "http://one.test/private/page.php";
            std::string got = fetch(url, c.without);
            EXPECT_EQ(statusLine(got), c.without) << c.text << got << log();
            EXPECT_EQ(got.find(served), std::string::npos) << c.text;
            got = fetch(url, c.with, login);
            EXPECT_NE(got.find(c.with), std::string::npos) << c.text << got << log();
            // Removed before the next case, or a file left in private/ would still count when the
            // parent's is tried.
            fs::remove(file);
          }
          // Nor does a rewrite of another path into the directory.
          writeFile("/home/kim/public_html/.htaccess",
                    "RewriteEngine On\nRewriteRule ^open/(.*)$ private/$1 [L]\n", kKim);
          // The rule turns open/page.php into private/page.php inside the server, with no redirect
          // to the client, so the 401 must come on the first response.
          EXPECT_EQ(statusLine(fetch("http://one.test/open/page.php", unauthorized)), unauthorized);
          EXPECT_NE(fetch("http://one.test/open/page.php", served, login).find(served),
                    std::string::npos)
              << log();
          fs::remove("/home/kim/public_html/.htaccess");

          // Back on nginx.
          switched = Switch(ctx, env, apache, nginx, accounts, settings);
          ASSERT_TRUE(switched) << switched.error().message();
          // Repeats the first stage's checks, now on the state left by two other setups.
          expectGuarded("nginx again", "http://one.test");

          // The web servers stop before the PHP pool they pass requests to; SIGQUIT asks PHP-FPM
          // for a graceful stop.
          units.stopAll();
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::webserver
