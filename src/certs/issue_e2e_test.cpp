// A certificate issued for real: Debian's certbot against a local ACME server (pebble, with its
// own DNS answering 127.0.0.1) in a private network namespace, the challenge served from the
// shared webroot by the real nginx, and the installed pair served over HTTPS. A forced renewal
// then runs certbot's deploy hook, the installed quillmarctl, which hands the renewed pair to the
// agent's local socket as ssl.renewed.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "base/fd.h"
#include "base/log.h"
#include "certs/certs.h"
#include "execx/spawn.h"
#include "jobs/registry.h"
#include "localapi/localapi.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"
#include "webserver/webserver.h"

namespace quillmar::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

execx::Outcome curl(std::vector<std::string> args) {
  execx::OS os;
  args.insert(args.begin(), {"-s", "--noproxy", "*", "--max-time", "5"});
  return os.Run(base::Context::background(), {.Name = "curl", .Args = args, .Timeout = 10s});
}

// Retries until the server answers (each peer takes a moment to listen).
execx::Outcome curlUntil(const std::vector<std::string>& args) {
  execx::Outcome o;
  for (int i = 0; i < 50; ++i) {
    o = curl(args);
    if (o.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  return o;
}

TEST(IssueEndToEnd, CertbotPebbleAndNginx) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  for (auto p : {"/usr/bin/certbot", "/usr/bin/pebble", "/usr/bin/pebble-challtestsrv",
                 "/usr/sbin/nginx", "/usr/bin/curl", "/usr/sbin/ip"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  testing::TempDir dir;
  testing::TestPki pki = testing::make_pki(dir);
  testing::InMountNamespace(
      {.tmpfs = {"/etc/nginx", "/etc/quillmar", "/etc/quillmar-shield", "/etc/letsencrypt",
                 "/var/lib/letsencrypt", "/var/log/letsencrypt", "/var/log/nginx",
                 "/var/log/quillmar", "/var/lib/quillmar", "/var/www", "/home", "/run/nginx-test",
                 "/run/quillmar", "/usr/local/sbin"},
       .keep = {"/etc/nginx"},
       // The web server's group, which the platform's packages make on a node.
       .groups = {{.name = "nginx", .gid = testing::free_id(), .members = {"www-data"}}}},
      [&] {
        [&] {
          ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
          execx::OS os;
          ASSERT_TRUE(os.Run(base::Context::background(),
                             {.Name = "ip", .Args = {"link", "set", "lo", "up"}})
                          .ok());
          fs::remove("/etc/nginx/sites-enabled/default");
          fs::create_directories("/var/log/quillmar/domlogs");
          fs::create_directories("/var/lib/quillmar/acme");
          writeFile("/home/eve/public_html/index.html", "issued for real\n");
          // The installed control tool, which certbot runs as its deploy hook, and the agent's
          // configuration that leads it to the local socket.
          const char* build = std::getenv("QUILLMAR_BUILD_DIR");
          const std::string ctl = std::string(build ? build : ".") + "/cmd/quillmarctl/quillmarctl";
          std::error_code ec;
          fs::copy_file(ctl, std::string(kCtlTool), ec);
          ASSERT_FALSE(ec) << ctl << ": " << ec.message();
          writeFile("/etc/quillmar/agent.json",
                    R"({"controllers":["https://controller.invalid"],"node_token":"standalone",)"
                    R"("local_socket":"/run/quillmar/agent.sock"})");
          std::string main_conf = testing::read_file("/etc/nginx/nginx.conf");
          main_conf.replace(main_conf.find("pid /run/nginx.pid;"), 19,
                            "pid /run/nginx-test/nginx.pid;");
          writeFile("/etc/nginx/nginx.conf", main_conf);

          // The ACME server and its DNS, which answers 127.0.0.1 for every name.
          writeFile(dir.sub("pebble.json"),
                    R"({"pebble":{"listenAddress":"127.0.0.1:14000",)"
                    R"("managementListenAddress":"127.0.0.1:15000","certificate":")" +
                        pki.server_cert + R"(","privateKey":")" + pki.server_key +
                        R"(","httpPort":80,"tlsPort":5001,"ocspResponderURL":"",)"
                        R"("externalAccountBindingRequired":false}})");
          auto dns = execx::Process::Start(
              {.Path = "/usr/bin/pebble-challtestsrv",
               .Argv = {"pebble-challtestsrv", "-dns01", "127.0.0.1:8053", "-http01", "",
                        "-https01", "", "-tlsalpn01", "", "-management", "127.0.0.1:8055",
                        "-defaultIPv6", ""}});
          ASSERT_TRUE(dns) << dns.error().message();
          auto pebble =
              execx::Process::Start({.Path = "/usr/bin/pebble",
                                     .Argv = {"pebble", "-config", dir.sub("pebble.json"),
                                              "-dnsserver", "127.0.0.1:8053", "-strict=false"},
                                     .Env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}});
          ASSERT_TRUE(pebble) << pebble.error().message();
          writeFile("/etc/letsencrypt/cli.ini", "server = https://127.0.0.1:14000/dir\n");

          // nginx with the account's file; the site asks for TLS, which it gets once its pair
          // exists.
          // Everything but systemctl runs for real, certbot trusting the test's CA for the ACME
          // server.
          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& cmd) { return cmd.Name != "systemctl"; });
          run.extra_env({"REQUESTS_CA_BUNDLE=" + pki.ca});
          sys::Env env(run);
          model::Account eve{
              .username = "eve", .uid = 4300, .home = "/home/eve", .php_version = "8.2"};
          eve.sites = {{.domain = "site.test", .ssl = true}};
          model::NodeSettings settings{.shield = false};
          auto driver = webserver::Get(env, "nginx");
          ASSERT_TRUE(driver);
          auto ctx = base::Context::background();
          ASSERT_TRUE(webserver::Apply(ctx, **driver, env, {eve}, false, eve, settings));
          auto nginx = execx::Process::Start({.Path = "/usr/sbin/nginx",
                                              .Argv = {"nginx", "-g", "daemon off;"},
                                              .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
          ASSERT_TRUE(nginx) << nginx.error().message();
          ASSERT_TRUE(curlUntil({"--cacert", pki.ca, "https://127.0.0.1:15000/roots/0"}).ok());

          Manager m{.Env = &env};

          // The agent's side of the socket: ssl.renewed takes the renewed pair into the store.
          std::mutex mu;
          std::vector<std::string> renewed;
          jobs::Registry reg;
          reg.Register("ssl.renewed", [&](const base::Context&, std::string_view payload) {
            std::string name(boost::json::parse(payload).at("domain").as_string());
            {
              std::lock_guard lk(mu);
              renewed.push_back(name);
            }
            if (auto r = m.Renewed(name); !r) return jobs::Output(r.error());
            return jobs::Output();
          });
          auto api_ctx = ctx.with_cancel();
          base::Logger quiet([](std::string_view) {});
          std::jthread api(
              [&] { (void)localapi::Serve(api_ctx, "/run/quillmar/agent.sock", reg, quiet); });
          auto stop_api = base::defer([&] { api_ctx.cancel(); });
          auto hooked = [&] {
            std::lock_guard lk(mu);
            return renewed;
          };

          auto issued = m.IssueOpts(ctx, "site.test", false, {}, false);
          EXPECT_TRUE(issued) << issued.error().message();
          // certbot runs the deploy hook for a new certificate too.
          EXPECT_EQ(hooked(), std::vector<std::string>{"site.test"});
          if (issued) {
            auto info = m.Describe("site.test");
            ASSERT_TRUE(info) << info.error().message();
            EXPECT_EQ(info->names, std::vector<std::string>{"site.test"});
            EXPECT_EQ(info->key_type, "ECDSA");
            EXPECT_FALSE(info->custom);
            EXPECT_GE(info->chain, 2);

            // Served over HTTPS with the issued pair, verified against pebble's root.
            ASSERT_TRUE(webserver::Apply(ctx, **driver, env, {eve}, false, eve, settings));
            ::kill(nginx->Pid(), SIGHUP);
            auto root = curl({"--cacert", pki.ca, "https://127.0.0.1:15000/roots/0"});
            ASSERT_TRUE(root.ok());
            writeFile(dir.sub("pebble-root.pem"), root.value.Stdout);
            execx::Outcome page;
            for (int i = 0; i < 50; ++i) {
              page = curl({"--cacert", dir.sub("pebble-root.pem"), "--resolve",
                           "site.test:443:127.0.0.1", "https://site.test/"});
              if (page.ok() && page.value.Stdout == "issued for real\n") break;
              std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(page.value.Stdout, "issued for real\n")
                << (page.error ? page.error->message() : "");

            // A renewal by certbot alone reaches the store through the hook.
            const std::string first =
                testing::read_file("/etc/quillmar/ssl/site.test/fullchain.pem");
            auto renew = run.Run(
                ctx, {.Name = "certbot",
                      .Args = {"renew", "--quiet", "--force-renewal", "--no-random-sleep-on-renew"},
                      .Timeout = 120s});
            EXPECT_TRUE(renew.ok()) << renew.value.Stderr;
            EXPECT_EQ(hooked(), (std::vector<std::string>{"site.test", "site.test"}));
            const std::string now = testing::read_file("/etc/quillmar/ssl/site.test/fullchain.pem");
            EXPECT_NE(now, first);
            EXPECT_EQ(now, testing::read_file("/etc/letsencrypt/live/site.test/fullchain.pem"));
          }
          for (auto* p : {&*nginx, &*pebble, &*dns}) {
            ::kill(p->Pid(), SIGTERM);
            (void)p->Wait();
          }
        }();
      });
}

}  // namespace
}  // namespace quillmar::certs
