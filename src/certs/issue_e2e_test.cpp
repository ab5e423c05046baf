// A certificate issued for real: Debian's certbot against a local ACME server (pebble, with its
// own DNS answering 127.0.0.1) in a private network namespace, the challenge served from the
// shared webroot by the real nginx, and the installed pair served over HTTPS.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "certs/certs.h"
#include "execx/spawn.h"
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

// certbot through the real runner, trusting the test's CA for the ACME server.
class CertbotRunner final : public execx::Runner {
 public:
  CertbotRunner(std::string ca) : ca_(std::move(ca)) {}
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    if (cmd.Name == "systemctl") return {};
    execx::Cmd c = cmd;
    c.Env.push_back("REQUESTS_CA_BUNDLE=" + ca_);
    return os_.Run(ctx, c);
  }

 private:
  std::string ca_;
  execx::OS os_;
};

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
                 "/var/log/quillmar", "/var/lib/quillmar", "/var/www", "/home", "/run/nginx-test"},
       .keep = {"/etc/nginx"}},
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
          CertbotRunner run(pki.ca);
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
          auto issued = m.IssueOpts(ctx, "site.test", false, {}, false);
          EXPECT_TRUE(issued) << issued.error().message();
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
            writeFile(dir.sub("pebble-root.pem"), root.result.Stdout);
            execx::Outcome page;
            for (int i = 0; i < 50; ++i) {
              page = curl({"--cacert", dir.sub("pebble-root.pem"), "--resolve",
                           "site.test:443:127.0.0.1", "https://site.test/"});
              if (page.ok() && page.result.Stdout == "issued for real\n") break;
              std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(page.result.Stdout, "issued for real\n")
                << (page.error ? page.error->message() : "");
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
