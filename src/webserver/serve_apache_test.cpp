// An account's sites served for real through Apache with proxy_fcgi to a PHP-FPM pool of the PHP
// manager, and then through nginx in front of that Apache, on loopback in private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::fetch;
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kUID = testing::free_id();
const int kWebGID = testing::free_id();
constexpr const char* kHttpdConf = "/etc/httpd/conf/httpd.conf";

// The account and the web group "apache", which Apache's workers (www-data) belong to.
void addUsers() {
  const std::string dir = "/run/quillmar-test/users";
  fs::create_directories(dir);
  writeFile(dir + "/passwd", testing::read_file("/etc/passwd") +
                                 fmt::format("fay:x:{0}:{0}::/home/fay:/usr/sbin/nologin\n", kUID));
  writeFile(dir + "/group", testing::read_file("/etc/group") +
                                fmt::format("fay:x:{}:\napache:x:{}:www-data\n", kUID, kWebGID));
  for (auto name : {"passwd", "group"}) {
    std::string from = dir + "/" + name, to = std::string("/etc/") + name;
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
  }
}

// A minimal Apache on the RHEL paths with Debian's modules (some are built in there).
void writeApacheConf() {
  std::string conf =
      "ServerRoot /etc/httpd\nServerName localhost\nUser www-data\nGroup www-data\n"
      "DefaultRuntimeDir /run/httpd-test\nPidFile /run/httpd-test/httpd.pid\n"
      "ErrorLog /var/log/httpd-test/error.log\nTypesConfig /etc/mime.types\n";
  for (auto mod :
       {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl", "socache_shmcb",
        "proxy", "proxy_fcgi", "proxy_http", "headers", "remoteip", "http2"}) {
    conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
  }
  conf += "Listen 80\nIncludeOptional conf.d/*.conf\n";
  writeFile(kHttpdConf, conf);
  writeFile("/etc/httpd/conf.d/ssl.conf",
            "Listen 443 https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");
}

TEST(Serve, AccountSitesThroughApacheAndNginxInFront) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  for (auto p : {"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/bin/curl",
                 "/usr/sbin/ip"}) {
    if (!testsupport::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          execx::OS os;
          ASSERT_TRUE(os.Run(base::Context::background(),
                             {.Name = "ip", .Args = {"link", "set", "lo", "up"}})
                          .ok());
          addUsers();
          if (::testing::Test::HasFatalFailure()) return;
          writeApacheConf();

          model::Account fay{
              .username = "fay", .uid = kUID, .home = "/home/fay", .php_version = "8.2"};
          fay.sites = {{.domain = "one.test", .ssl = true}};
          model::NodeSettings settings{.shield = false};
          fs::create_directories("/home/fay");
          ::chmod("/home/fay", 0711);
          for (auto d : {"logs", "tmp", "public_html"}) {
            fs::create_directories(std::string("/home/fay/") + d);
            (void)::chown((std::string("/home/fay/") + d).c_str(), kUID, kUID);
          }
          (void)::chown("/home/fay", kUID, kUID);
          writeFile("/home/fay/public_html/index.html", "static one\n", kUID);
          writeFile("/home/fay/public_html/who.php",
                    "<?php echo 'uid=', posix_geteuid(), ' https=', $_SERVER['HTTPS'] ?? 'off', "
                    "\"\\n\";\n",
                    kUID);
          testsupport::installCert("one.test");

          sys::Env os_env(os);
          Apache probe(os_env, DefaultSources());
          auto fpm = testsupport::startPool(fay, probe.WebGroup(), settings);
          ASSERT_TRUE(fpm) << fpm.error().message();

          testsupport::moveNginxPid();

          // "httpd -t" is apache2 on the test's configuration; reloads are SIGHUPs.
          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          pid_t apache_pid = 0, nginx_pid = 0;
          run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
            if (c.Name == "systemctl" && c.Args.size() == 2) {
              pid_t pid = c.Args[1] == "httpd" ? apache_pid : nginx_pid;
              if (pid > 0) ::kill(pid, SIGHUP);
              return testing::Reply{};
            }
            if (c.Name != "httpd") return std::nullopt;
            auto o = execx::OS().Run(base::Context::background(),
                                     {.Name = "apache2", .Args = {"-t", "-f", kHttpdConf}});
            return testing::Reply{.err = o.value.Stderr, .exit_code = o.ok() ? 0 : 1};
          });
          sys::Env env(run);
          auto ctx = base::Context::background();
          internal::forgetNginxVersion();

          Apache apache(env, DefaultSources());
          auto applied = Apply(ctx, apache, env, {fay}, false, fay, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          auto httpd = execx::Process::Start({.Path = "/usr/sbin/apache2",
                                              .Argv = {"apache2", "-f", kHttpdConf, "-DFOREGROUND"},
                                              .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
          ASSERT_TRUE(httpd) << httpd.error().message();
          apache_pid = httpd->Pid();

          EXPECT_NE(fetch("http://one.test/", "static one").find("\r\n\r\nstatic one\n"),
                    std::string::npos);
          std::string who = fetch("http://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=off\n", kUID)), std::string::npos)
              << who << testing::read_file("/run/quillmar-test/fpm.log")
              << testing::read_file("/var/log/httpd-test/error.log");
          EXPECT_NE(fetch("https://one.test/who.php", "uid=")
                        .find(fmt::format("uid={} https=on\n", kUID)),
                    std::string::npos);

          // nginx in front: Apache moves to loopback ports, nginx takes the public ones.
          NginxApache front(env, DefaultSources());
          applied = Apply(ctx, front, env, {fay}, false, fay, settings);
          ASSERT_TRUE(applied) << applied.error().message();
          EXPECT_NE(
              testing::read_file(kHttpdConf).find("#Listen 80 # Quillmar: Nginx proxy mode\n"),
              std::string::npos);
          auto server = execx::Process::Start({.Path = "/usr/sbin/nginx",
                                               .Argv = {"nginx", "-g", "daemon off;"},
                                               .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
          ASSERT_TRUE(server) << server.error().message();
          nginx_pid = server->Pid();

          std::string front_static = fetch("http://one.test/", "static one");
          EXPECT_NE(front_static.find("Server: nginx"), std::string::npos) << front_static;
          EXPECT_NE(front_static.find("\r\n\r\nstatic one\n"), std::string::npos) << front_static;
          who = fetch("http://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=off\n", kUID)), std::string::npos)
              << who << testing::read_file("/var/log/httpd-test/error.log");
          who = fetch("https://one.test/who.php", "uid=");
          EXPECT_NE(who.find(fmt::format("uid={} https=on\n", kUID)), std::string::npos)
              << who << testing::read_file("/var/log/httpd-test/error.log");

          ::kill(server->Pid(), SIGQUIT);
          (void)server->Wait();
          ::kill(httpd->Pid(), SIGTERM);
          (void)httpd->Wait();
          ::kill(fpm->Pid(), SIGQUIT);
          (void)fpm->Wait();
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::webserver
