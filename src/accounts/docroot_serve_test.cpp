// A document root inside another (public_html and public_html/inner, the common layout of a
// migrated account's subdomains) keeps what the web server needs of both: the account's
// directories are made by the accounts manager and both sites are served for real, with PHP and
// their logs, by nginx and by Apache, in private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "accounts/internal.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
namespace ws = webserver;
namespace support = webserver::testsupport;
using namespace std::chrono_literals;

const int kNestedUID = testing::free_id();
const int kNestedNginxGID = testing::free_id();
const int kNestedApacheGID = testing::free_id();

std::string docrootMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
}

// Both sites answer a static page and PHP as the account, and each request is a line of its own
// site's log.
void expectBothSitesServed(const std::string& server) {
  struct Case {
    std::string url, want, log, line;
  } cases[] = {
      {"http://one.test/", "\r\n\r\nparent page\n", "one.test.log", "\"GET / HTTP/1.1\" 200"},
      {"http://one.test/who.php", fmt::format("parent uid={}\n", kNestedUID), "one.test.log",
       "\"GET /who.php HTTP/1.1\" 200"},
      {"http://two.test/", "\r\n\r\ninner page\n", "two.test.log", "\"GET / HTTP/1.1\" 200"},
      {"http://two.test/who.php", fmt::format("inner uid={}\n", kNestedUID), "two.test.log",
       "\"GET /who.php HTTP/1.1\" 200"},
  };
  for (const auto& c : cases) {
    std::string got = support::fetch(c.url, c.want);
    EXPECT_NE(got.find(c.want), std::string::npos)
        << server << " " << c.url << "\n"
        << got << testing::read_file("/var/log/nginx/error.log")
        << testing::read_file("/var/log/httpd-test/error.log");
  }
  for (const auto& c : cases) {
    const std::string path = "/var/log/quillmar/domlogs/" + c.log;
    std::string text;
    for (int i = 0; i < 50 && text.find(c.line) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      text = testing::read_file(path);
    }
    EXPECT_NE(text.find(c.line), std::string::npos) << server << " " << path << ":\n" << text;
  }
}

TEST(DocRoots, NestedSiteKeepsItsParentServedOnNginxAndApache) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = support::missingProgram({"/usr/sbin/nginx", "/usr/sbin/apache2",
                                        "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  support::onTestNode(
      [] {
        [&] {
          support::loopbackUp();
          support::addUsers({{"nia", kNestedUID}},
                            {{"nginx", kNestedNginxGID}, {"apache", kNestedApacheGID}});
          if (::testing::Test::HasFatalFailure()) return;

          model::Account nia{
              .username = "nia", .uid = kNestedUID, .home = "/home/nia", .php_version = "8.2"};
          nia.sites = {{.domain = "one.test"},
                       {.domain = "two.test", .docroot = "public_html/inner"}};
          model::NodeSettings settings{.shield = false};
          fs::create_directories("/home/nia");
          ::chmod("/home/nia", 0711);
          (void)::chown("/home/nia", kNestedUID, kNestedUID);
          ASSERT_TRUE(internal::ensureDirs("nginx", nia));
          EXPECT_EQ(docrootMode("/home/nia/public_html"),
                    fmt::format("750 {}:{}", kNestedUID, kNestedNginxGID));
          EXPECT_EQ(docrootMode("/home/nia/public_html/inner"),
                    fmt::format("750 {}:{}", kNestedUID, kNestedNginxGID));
          support::writeFile("/home/nia/public_html/index.html", "parent page\n", kNestedUID);
          support::writeFile("/home/nia/public_html/who.php",
                             "<?php echo 'parent uid=', posix_geteuid(), \"\\n\";\n", kNestedUID);
          support::writeFile("/home/nia/public_html/inner/index.html", "inner page\n", kNestedUID);
          support::writeFile("/home/nia/public_html/inner/who.php",
                             "<?php echo 'inner uid=', posix_geteuid(), \"\\n\";\n", kNestedUID);

          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          support::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          auto ctx = base::Context::background();
          ws::internal::forgetNginxVersion();
          support::moveNginxPid();

          {
            auto fpm = support::startPool(nia, "nginx", settings);
            ASSERT_TRUE(fpm) << fpm.error().message();
            ws::Nginx nginx(env, ws::DefaultSources());
            auto applied = ws::Apply(ctx, nginx, env, {nia}, false, nia, settings);
            ASSERT_TRUE(applied) << applied.error().message();
            auto server = support::startNginx();
            ASSERT_TRUE(server) << server.error().message();
            expectBothSitesServed("nginx");
            support::stopServer(*server, SIGQUIT);
            support::stopServer(*fpm, SIGQUIT);
          }

          // The same account under Apache, whose group the directories take.
          ASSERT_TRUE(internal::ensureDirs("apache", nia));
          EXPECT_EQ(docrootMode("/home/nia/public_html"),
                    fmt::format("750 {}:{}", kNestedUID, kNestedApacheGID));
          support::writeApacheConf(
              {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl", "socache_shmcb",
               "proxy", "proxy_fcgi", "proxy_http", "headers", "remoteip", "http2"},
              // The distribution's main file names the combined format.
              "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" "
              "\\\"%{User-Agent}i\\\"\" combined\n");
          support::writeFile(
              "/etc/httpd/conf.d/ssl.conf",
              "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");
          // The logs start again, so that each line found is Apache's.
          for (const auto& e : fs::directory_iterator("/var/log/quillmar/domlogs")) {
            fs::remove(e.path());
          }
          auto fpm = support::startPool(nia, "apache", settings);
          ASSERT_TRUE(fpm) << fpm.error().message();
          ws::Apache apache(env, ws::DefaultSources());
          auto applied = ws::Apply(ctx, apache, env, {nia}, false, nia, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto httpd = support::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          units.httpd = httpd->Pid();
          expectBothSitesServed("apache");
          support::stopServer(*httpd, SIGTERM);
          support::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::accounts
