// Apache behind nginx takes the visitor's address from nginx's X-Real-IP: with the node's loopback
// table loaded (real nft in the test node's network namespace), an account's process cannot reach
// the back end itself with an address of its choosing, nor have Apache's own workers carry one
// there through its .htaccess, while nginx still passes the visitor's.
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

#include "execx/spawn.h"
#include "firewall/firewall.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kBackendVictimUID = testing::free_id();
const int kBackendAttackerUID = testing::free_id();
const int kBackendTenantUID = testing::free_id();
const int kBackendWebGID = testing::free_id();
// The one address the victim's staff area admits.
constexpr const char* kStaffIP = "198.51.100.20";

// One request with curl as uid (0: as root): the status code, or "000" when no answer came.
std::string statusOf(int uid, const std::string& url, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-sk", "--noproxy", "*",  "--max-time",  "5",
                                   "-o",  "/dev/null", "-w", "%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto o = execx::OS().Run(base::Context::background(),
                           {.Name = "curl", .Args = args, .Timeout = 10s, .UID = uid});
  return o.value.Stdout;
}

TEST(Serve, OnlyNginxReachesApacheBehindIt) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/bin/curl",
                                            "/usr/sbin/ip", "/usr/sbin/nft"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          execx::OS os;
          ASSERT_TRUE(os.Run(base::Context::background(),
                             {.Name = "ip",
                              .Args = {"addr", "add", std::string(kStaffIP) + "/32", "dev", "lo"}})
                          .ok());
          testsupport::addUsers({{"vic", kBackendVictimUID},
                                 {"mal", kBackendAttackerUID},
                                 {"wolf", kBackendTenantUID}},
                                {{"apache", kBackendWebGID}});
          if (::testing::Test::HasFatalFailure()) return;
          testsupport::writeApacheConf({"mpm_event", "authz_core", "authz_host", "alias", "dir",
                                        "mime", "rewrite", "ssl", "socache_shmcb", "proxy",
                                        "proxy_fcgi", "proxy_http", "headers", "remoteip"});
          writeFile("/etc/httpd/conf.d/ssl.conf",
                    "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");

          // The victim's staff area admits one address only.
          model::Account vic{.username = "vic",
                             .uid = kBackendVictimUID,
                             .home = "/home/vic",
                             .php_version = "8.2"};
          vic.sites = {{.domain = "victim.test", .ssl = true}};
          model::NodeSettings settings{.shield = false};
          fs::create_directories("/home/vic/public_html/admin");
          ::chmod("/home/vic", 0711);
          writeFile("/home/vic/public_html/admin/index.html", "staff only\n", kBackendVictimUID);
          writeFile("/home/vic/public_html/admin/.htaccess",
                    fmt::format("Require ip {}\n", kStaffIP), kBackendVictimUID);
          for (auto d : {"/home/vic", "/home/vic/public_html", "/home/vic/public_html/admin"}) {
            (void)::chown(d, kBackendVictimUID, kBackendWebGID);
          }
          // Another tenant's .htaccess has Apache's workers, which the loopback table lets through,
          // carry the staff address to the back end's first (default) site, the victim's: every
          // spelling of the back end's address and port.
          model::Account wolf{.username = "wolf",
                              .uid = kBackendTenantUID,
                              .home = "/home/wolf",
                              .php_version = "8.2"};
          wolf.sites = {{.domain = "wolf.test"}};
          struct Detour {
            std::string path;
            std::string target;
          };
          const std::vector<Detour> detours = {
              {"go", fmt::format("http://127.0.0.1:{}/admin/", kBackendPlainPort)},
              {"go-name", fmt::format("http://localhost:{}/admin/", kBackendPlainPort)},
              {"go-any", fmt::format("http://0.0.0.0:{}/admin/", kBackendPlainPort)},
              {"go-zero", fmt::format("http://127.0.0.1:0{}/admin/", kBackendPlainPort)},
          };
          std::string rules =
              fmt::format("RequestHeader set X-Real-IP {}\nRewriteEngine On\n", kStaffIP);
          for (const auto& d : detours)
            rules += fmt::format("RewriteRule ^{}$ {} [P]\n", d.path, d.target);
          fs::create_directories("/home/wolf/public_html");
          ::chmod("/home/wolf", 0711);
          writeFile("/home/wolf/public_html/.htaccess", rules, kBackendTenantUID);
          for (auto d : {"/home/wolf", "/home/wolf/public_html"}) {
            (void)::chown(d, kBackendTenantUID, kBackendWebGID);
          }
          testsupport::installCert("victim.test");
          testsupport::moveNginxPid();

          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          internal::forgetNginxVersion();
          NginxApache front(env, DefaultSources());
          for (const auto& a : {vic, wolf}) {
            auto applied =
                Apply(base::Context::background(), front, env, {vic, wolf}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          units.httpd = httpd->Pid();
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          units.nginx = server->Pid();

          // The node's loopback table, as the agent loads it at start; systemctl is recorded.
          testing::RecordingRunner fw_run;
          fw_run.run_for_real([](const execx::Cmd& c) { return c.Name.ends_with("nft"); });
          sys::Env fw_env(fw_run);
          auto loaded = firewall::LoadLoopback(base::Context::background(), fw_env);
          ASSERT_TRUE(loaded) << loaded.error().message();

          const std::vector<std::string> forged = {"-H", "Host: victim.test", "-H",
                                                   fmt::format("X-Real-IP: {}", kStaffIP)};
          const std::vector<std::string> to_front = {
              "--resolve", fmt::format("victim.test:80:{}", kStaffIP), "--resolve",
              fmt::format("victim.test:443:{}", kStaffIP)};
          // Through nginx from the staff address: admitted (the chain is up once it is).
          for (const char* url : {"http://victim.test/admin/", "https://victim.test/admin/"}) {
            std::string got;
            for (int i = 0; i < 50 && got != "200"; ++i) {
              got = statusOf(kBackendAttackerUID, url, to_front);
              if (got != "200") std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(got, "200") << url << "\n"
                                  << testing::read_file("/var/log/httpd-test/error.log");
          }
          // Through nginx from another address, whatever the client claims: refused.
          EXPECT_EQ(statusOf(kBackendAttackerUID, "http://victim.test/admin/",
                             {"--resolve", "victim.test:80:127.0.0.1", "-H",
                              fmt::format("X-Real-IP: {}", kStaffIP)}),
                    "403");
          // Straight to the back end from an account's process: no answer at all, on either port.
          for (const std::string& url :
               {fmt::format("http://127.0.0.1:{}/admin/", kBackendPlainPort),
                fmt::format("https://127.0.0.1:{}/admin/", kBackendSSLPort)}) {
            EXPECT_EQ(statusOf(kBackendAttackerUID, url, forged), "000") << url;
          }
          // Root still reaches it, believed only from the front's address.
          const std::string plain = fmt::format("http://127.0.0.1:{}/admin/", kBackendPlainPort);
          EXPECT_EQ(statusOf(0, plain, forged), "403");
          std::vector<std::string> from_front = forged;
          from_front.insert(from_front.end(), {"--interface", std::string(kFrontSource)});
          EXPECT_EQ(statusOf(0, plain, from_front), "200");
          // Through the tenant's detours: the victim's area sees Apache's own address and refuses.
          for (const auto& d : detours) {
            EXPECT_EQ(statusOf(kBackendAttackerUID, "http://wolf.test/" + d.path,
                               {"--resolve", "wolf.test:80:127.0.0.1"}),
                      "403")
                << d.target;
          }

          testsupport::stopServer(*server, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::webserver
