// A real switch of a node of two accounts from nginx to Apache and back, on loopback in private
// namespaces: systemctl is answered by starting and stopping the test's own nginx and Apache,
// the configuration tests and the port check run for real, and the pages are fetched before and
// after each switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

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
using testsupport::writeFile;
using namespace std::chrono_literals;

using testsupport::kHttpdConf;
using testsupport::kTestPath;
// The same numbers go into the user table, the ownership of the account's files and the uid that
// who.php is expected to print, so all three must come from these constants.
const int kEve = testing::free_id();
const int kFay = testing::free_id();
const int kNginxGID = testing::free_id();
const int kApacheGID = testing::free_id();

// Builds the account's model and its files on disk. The uid serves as the group id too. The static
// page holds the user name and the PHP page prints the effective uid of the process running it, so
// a response shows which account's files and which account's pool answered: for eve, "static eve"
// and "uid=" followed by kEve.
model::Account switchAccount(const std::string& user, int uid, const std::string& domain) {
  model::Account a{.username = user, .uid = uid, .home = "/home/" + user, .php_version = "8.2"};
  a.sites = {{.domain = domain}};
  // This creates the home as well as public_html. Mode 0711 then lets other users, such as the web
  // server's workers, pass through the home without listing it.
  fs::create_directories(a.home + "/public_html");
  ::chmod(a.home.c_str(), 0711);
  for (auto d : {"/logs", "/tmp"}) fs::create_directories(a.home + d);
  // The empty entry is the home itself. The directories were made by root, so ownership is handed
  // over once they all exist.
  for (auto d : {"", "/public_html", "/logs", "/tmp"})
    (void)::chown((a.home + d).c_str(), uid, uid);
  writeFile(a.home + "/public_html/index.html", "static " + user + "\n", uid);
  writeFile(a.home + "/public_html/who.php", "<?php echo 'uid=', posix_geteuid(), \"\\n\";\n", uid);
  return a;
}

using Units = testsupport::SwitchUnits;

TEST(Serve, SwitchFromNginxToApacheAndBack) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                            "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip",
                                            "/usr/bin/ss"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        // ASSERT macros return from the function they stand in, so a failed one ends this inner
        // lambda and control goes back to the outer one.
        [&] {
          testsupport::loopbackUp();
          // Both web groups hold www-data, which nginx's and Apache's workers run as.
          testsupport::addUsers({{"eve", kEve}, {"fay", kFay}},
                                {{"nginx", kNginxGID}, {"apache", kApacheGID}});
          // A fatal failure inside a helper returns only from that helper, so it has to be checked
          // for here before going on.
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime",
                                        "rewrite", "proxy", "proxy_fcgi", "headers", "remoteip"});
          testsupport::moveNginxPid();
          const std::vector<model::Account> accounts = {switchAccount("eve", kEve, "one.test"),
                                                        switchAccount("fay", kFay, "two.test")};
          const model::NodeSettings settings{.shield = false};

          // One PHP-FPM master with both accounts' pools, reachable by either server.
          std::string fpm_conf =
              "[global]\npid = /run/quillmar-test/fpm.pid\nerror_log = "
              "/run/quillmar-test/fpm.log\n";
          for (const auto& a : accounts) {
            writeFile("/run/quillmar-test/pool-" + a.username + ".conf",
                      php::RenderFPMPool("8.2", "nginx", a, settings));
            // The master reads each pool through its own include line, for eve "include =
            // /run/quillmar-test/pool-eve.conf".
            fpm_conf += "include = /run/quillmar-test/pool-" + a.username + ".conf\n";
            // PHP-FPM does not create the directories of its socket and slow log, so they must
            // exist before the master starts.
            fs::create_directories(fs::path(php::Socket("8.2", a)).parent_path());
            fs::create_directories(fs::path(php::FPMSlowLog("8.2", a.username)).parent_path());
          }
          writeFile("/run/quillmar-test/fpm.conf", fpm_conf);
          // In the foreground the master stays the process started here, so the signal sent
          // through this handle at the end reaches it.
          auto fpm = execx::Process::Start(
              {.Path = "/usr/sbin/php-fpm8.2",
               .Argv = {"php-fpm8.2", "--nodaemonize", "-y", "/run/quillmar-test/fpm.conf"},
               .Env = {kTestPath}});
          ASSERT_TRUE(fpm) << fpm.error().message();

          // Declared before the runner because the runner's callback keeps a reference to it.
          Units units;
          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx" || c.Name == "ss"; });
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          auto ctx = base::Context::background();
          internal::forgetNginxVersion();
          Nginx nginx(env, DefaultSources());
          Apache apache(env, DefaultSources());

          // The node runs nginx.
          for (const auto& a : accounts) {
            // Both accounts are configured before nginx starts, so its first start already finds
            // the two sites.
            auto applied = Apply(ctx, nginx, env, accounts, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          units.start("nginx");
          if (::testing::Test::HasFatalFailure()) return;
          // Checks both sites against the server named. The Server header tells which program
          // answered, and the blank line before "static" pins the text to the start of the body.
          auto expectServed = [&](const std::string& server) {
            for (auto [host, user, uid] :
                 {std::tuple{"one.test", "eve", kEve}, {"two.test", "fay", kFay}}) {
              std::string page =
                  fetch(fmt::format("http://{}/", host), "static " + std::string(user));
              EXPECT_NE(page.find("Server: " + server), std::string::npos) << page;
              EXPECT_NE(page.find("\r\n\r\nstatic " + std::string(user) + "\n"), std::string::npos)
                  << page;
              std::string who = fetch(fmt::format("http://{}/who.php", host), "uid=");
              // The newline after the number keeps a longer uid with the same leading digits from
              // matching.
              EXPECT_NE(who.find(fmt::format("uid={}\n", uid)), std::string::npos)
                  << who << testing::read_file("/run/quillmar-test/fpm.log");
            }
          };
          expectServed("nginx");

          // Drops the commands of the setup, so the port check looked for at the end can only come
          // from the two switches.
          run.clear_calls();
          auto to_apache = Switch(ctx, env, nginx, apache, accounts, settings);
          ASSERT_TRUE(to_apache) << to_apache.error().message()
                                 << testing::read_file("/var/log/httpd-test/error.log");
          // One account's old file and the other's new file are sampled, so both removal and
          // writing are covered.
          EXPECT_FALSE(fs::exists(Nginx::ConfigFile("eve")));
          EXPECT_TRUE(fs::exists(Apache::ConfigFile("fay")));
          expectServed("Apache");

          // The servers trade places in the arguments: the one being left comes first, the one
          // taking over second.
          auto back = Switch(ctx, env, apache, nginx, accounts, settings);
          ASSERT_TRUE(back) << back.error().message();
          EXPECT_FALSE(fs::exists(Apache::ConfigFile("eve")));
          expectServed("nginx");
          bool checked_ports = false;
          // The record was not cleared between the switches, so one matching command from either
          // is enough.
          for (const auto& line : run.argv_lines()) checked_ports |= line.starts_with("ss -Hltn");
          EXPECT_TRUE(checked_ports);

          // The web servers stop before PHP-FPM, on which SIGQUIT brings a graceful stop.
          units.stopAll();
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::webserver
