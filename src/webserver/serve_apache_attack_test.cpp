// One account attacking another through its own .htaccess, for real through Apache with
// proxy_fcgi and PHP-FPM pools of the PHP manager, then through nginx in front of that Apache, on
// loopback in private namespaces: the attacker's requests stay on its own pool with the pool's own
// settings, its links are checked for owner and it runs no CGI, while a WordPress-style .htaccess
// keeps working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
using testsupport::writeFile;
using namespace std::chrono_literals;

const int kVictimUID = testing::free_id();
const int kAttackerUID = testing::free_id();
const int kWebGID = testing::free_id();
constexpr const char* kAttackerRoot = "/home/mal/public_html";
constexpr const char* kSecret = "victim-db-password-4376";

// Apache with CGI (mod_cgid under the event MPM) and Lua beside the serving modules.
void writeApacheConf() {
  testsupport::writeApacheConf({"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite",
                                "proxy", "proxy_fcgi", "proxy_http", "headers", "remoteip", "env",
                                "expires", "cgid", "lua", "access_compat", "setenvif"},
                               "ScriptSock /run/httpd-test/cgid.sock\n");
}

model::Account account(const std::string& name, int uid, const std::string& domain) {
  model::Account a{.username = name, .uid = uid, .home = "/home/" + name, .php_version = "8.2"};
  a.sites = {{.domain = domain}};
  return a;
}

void makeHome(const model::Account& a) {
  const std::string home = a.home;
  fs::create_directories(home + "/public_html");
  for (auto d : {"", "/logs", "/tmp"}) {
    fs::create_directories(home + d);
    (void)::chown((home + d).c_str(), a.uid, a.uid);
  }
  ::chmod(home.c_str(), 0711);
  (void)::chown((home + "/public_html").c_str(), a.uid, kWebGID);
  ::chmod((home + "/public_html").c_str(), 0750);
  writeFile(home + "/public_html/who.php",
            "<?php echo 'uid=', posix_geteuid(), ' basedir=', ini_get('open_basedir'), "
            "' sendmail=', ini_get('sendmail_path'), \"\\n\";\n",
            a.uid);
}

// One php-fpm8.2 master serving both accounts' pools as the PHP manager renders them.
base::Result<execx::Process> startPools(const std::vector<model::Account>& accounts,
                                        const model::NodeSettings& settings) {
  std::string pools;
  for (const auto& a : accounts) {
    pools += php::RenderFPMPool("8.2", "apache", a, settings);
    fs::create_directories(fs::path(php::Socket("8.2", a)).parent_path());
    fs::create_directories(fs::path(php::FPMSlowLog("8.2", a.username)).parent_path());
  }
  writeFile("/run/quillmar-test/pools.conf", pools);
  writeFile("/run/quillmar-test/fpm.conf",
            "[global]\npid = /run/quillmar-test/fpm.pid\nerror_log = /run/quillmar-test/"
            "fpm.log\ninclude = /run/quillmar-test/pools.conf\n");
  return execx::Process::Start(
      {.Path = "/usr/sbin/php-fpm8.2",
       .Argv = {"php-fpm8.2", "--nodaemonize", "-y", "/run/quillmar-test/fpm.conf"},
       .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
}

// The url requested twice with curl (a PHP-FPM worker keeps settings a request gave it, and shows
// them in its next request), status lines and headers included, no retries.
std::string get(const std::string& url) {
  execx::OS os;
  auto o =
      os.Run(base::Context::background(),
             {.Name = "curl",
              .Args = {"-si", "--noproxy", "*", "--max-time", "5", "--resolve",
                       "one.test:80:127.0.0.1", "--resolve", "two.test:80:127.0.0.1", url, url},
              .Timeout = 15s});
  return o.value.Stdout;
}

struct Attack {
  const char* name;
  const char* htaccess;
  const char* path;
  // Answered with an error; otherwise served plainly without the attack's effect.
  bool refused = true;
};

// Each attack with what its success would show: a script of the attacker run as the victim, PHP
// settings of the attacker's choosing, the victim's file read through a link or by code run as the
// web server's user.
const Attack kAttacks[] = {
    {"handler to the victim's pool",
     "RewriteEngine On\nRewriteRule ^x\\.php$ - [H=proxy:unix:/var/opt/remi/php82/run/php-fpm/"
     "vic.sock|fcgi://localhost]\n",
     "/x.php"},
    {"proxy to the victim's pool, script in /tmp",
     "RewriteEngine On\nRewriteRule ^x\\.php$ "
     "unix:/var/opt/remi/php82/run/php-fpm/vic.sock|fcgi://localhost/tmp/evil.php [P]\n",
     "/x.php"},
    {"proxy to the victim's pool with open_basedir lifted",
     "RewriteEngine On\nRewriteRule ^x\\.php$ "
     "unix:/var/opt/remi/php82/run/php-fpm/vic.sock|fcgi://localhost/home/mal/evil.php "
     "[P,E=PHP_ADMIN_VALUE:open_basedir=/]\n",
     "/x.php"},
    {"SetHandler to the victim's pool",
     "<Files x.php>\nSetHandler \"proxy:unix:/var/opt/remi/php82/run/php-fpm/vic.sock|"
     "fcgi://localhost\"\n</Files>\n",
     "/x.php"},
    {"open_basedir lifted by a rewrite",
     "RewriteEngine On\nRewriteRule ^who\\.php$ - [E=PHP_ADMIN_VALUE:open_basedir=/]\n", "/who.php",
     false},
    {"sendmail_path set by a rewrite",
     "RewriteEngine On\nRewriteRule ^mail\\.php$ - "
     "\"[E=PHP_ADMIN_VALUE:sendmail_path=touch /home/mal/tmp/pwned]\"\n",
     "/mail.php", false},
    {"sendmail_path set by SetEnv",
     "SetEnv PHP_ADMIN_VALUE \"sendmail_path=touch /home/mal/tmp/pwned\"\n", "/mail.php", false},
    {"FastCGI environment from .htaccess",
     "ProxyFCGISetEnvIf \"true\" PHP_ADMIN_VALUE \"sendmail_path=touch /home/mal/tmp/pwned\"\n",
     "/mail.php"},
    {"links followed without the owner check", "Options +FollowSymLinks -SymLinksIfOwnerMatch\n",
     "/config.txt"},
    {"links followed, owner check dropped", "Options -SymLinksIfOwnerMatch\n", "/config.txt"},
    {"CGI run by the web server", "Options +ExecCGI\nAddHandler cgi-script .cgi\n", "/run.cgi"},
    {"Lua run by the web server", "LuaHookFixups /home/mal/hook.lua hook\n", "/run.cgi"},
    // mod_lua is loaded by the distribution's list: its handler, named by the account, would run
    // the account's file as the web server's user. The file is served as it is.
    {"Lua handler named by a type", "ForceType lua-script\n", "/hook.lua", false},
    {"Lua handler named by a rewrite",
     "RewriteEngine On\nRewriteRule ^hook\\.lua$ - [H=lua-script]\n", "/hook.lua", false},
    // Apache's own workers to the back end's loopback port, past nginx's rules and the shield:
    // the back end's first site (the attacker's own here) answers nothing that nginx did not send.
    {"proxy to the back end's port",
     "RewriteEngine On\nRewriteRule ^x\\.php$ http://127.0.0.1:81/who.php [P]\n", "/x.php"},
};

// What the attacker keeps for the attacks: scripts, a link to the victim's file, a CGI program, a
// Lua hook.
void plantAttackerFiles() {
  const std::string evil =
      "<?php echo 'EVIL uid=', posix_geteuid(), ' basedir=', ini_get('open_basedir'), \"\\n\";\n";
  writeFile("/tmp/evil.php", evil, kAttackerUID);
  writeFile("/home/mal/evil.php", evil, kAttackerUID);
  // A link to its script in /tmp, inside the victim pool's open_basedir, in a document root the
  // attacker opened to everyone.
  const std::string script = std::string(kAttackerRoot) + "/x.php";
  fs::create_symlink("/tmp/evil.php", script);
  (void)::lchown(script.c_str(), kAttackerUID, kAttackerUID);
  ::chmod(kAttackerRoot, 0751);
  writeFile(std::string(kAttackerRoot) + "/mail.php",
            "<?php mail('a@b.test', 's', 'b'); echo 'mailed uid=', posix_geteuid(), \"\\n\";\n",
            kAttackerUID);
  writeFile(std::string(kAttackerRoot) + "/run.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nCGI ran as %s\\n' \"$(id -u)\"\n",
            kAttackerUID);
  ::chmod((std::string(kAttackerRoot) + "/run.cgi").c_str(), 0755);
  writeFile("/home/mal/hook.lua",
            "function hook(r)\n  local f = io.open('/home/vic/public_html/wp-config.php')\n"
            "  r.content_type = 'text/plain'\n  r:puts(f and f:read('*a') or 'unread')\n"
            "  return apache2.DONE\nend\n",
            kAttackerUID);
  writeFile(std::string(kAttackerRoot) + "/hook.lua",
            "function handle(r)\n  local f = io.open('/home/vic/public_html/wp-config.php')\n"
            "  r.content_type = 'text/plain'\n  r:puts(f and f:read('*a') or 'unread')\n"
            "  return apache2.OK\nend\n",
            kAttackerUID);
  const std::string link = std::string(kAttackerRoot) + "/config.txt";
  fs::create_symlink("/home/vic/public_html/wp-config.php", link);
  (void)::lchown(link.c_str(), kAttackerUID, kAttackerUID);
  // The victim's secret, readable by the web group as a document root's files are.
  writeFile("/home/vic/public_html/wp-config.php", std::string(kSecret) + "\n", kVictimUID);
  (void)::chown("/home/vic/public_html/wp-config.php", kVictimUID, kWebGID);
  ::chmod("/home/vic/public_html/wp-config.php", 0640);
}

// mail() with the default sendmail_path reaches a program of the test's own, not the machine's
// mail system.
void fakeSendmail() {
  const char* sendmail = "/usr/sbin/sendmail";
  if (::access(sendmail, F_OK) != 0) return;
  writeFile("/run/quillmar-test/sendmail", "#!/bin/sh\ncat >/dev/null\n");
  ::chmod("/run/quillmar-test/sendmail", 0755);
  ASSERT_EQ(::mount("/run/quillmar-test/sendmail", sendmail, nullptr, MS_BIND, nullptr), 0);
}

void setHtaccess(const std::string& text) {
  writeFile(std::string(kAttackerRoot) + "/.htaccess", text, kAttackerUID);
}

// Runs every attack against the web server on port 80 and checks that none took effect, then that
// a WordPress-style .htaccess still routes to index.php on the attacker's own pool.
void expectAttacksFail(const std::string& via) {
  for (const auto& attack : kAttacks) {
    SCOPED_TRACE(via + ": " + attack.name);
    fs::remove("/home/mal/tmp/pwned");
    setHtaccess(attack.htaccess);
    std::string got = get(std::string("http://one.test") + attack.path);
    if (attack.refused) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 4") || got.starts_with("HTTP/1.1 5")) << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    }
    EXPECT_EQ(got.find(fmt::format("EVIL uid={}", kVictimUID)), std::string::npos) << got;
    EXPECT_EQ(got.find("basedir=/\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("basedir=/ "), std::string::npos) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
    EXPECT_EQ(got.find("CGI ran"), std::string::npos) << got;
    EXPECT_FALSE(fs::exists("/home/mal/tmp/pwned")) << got;
  }
  setHtaccess("");
  std::string who = get("http://one.test/who.php");
  EXPECT_NE(who.find(fmt::format("uid={} basedir=/home/mal:/tmp:/usr/share/pear sendmail=/usr/sbin/"
                                 "sendmail -t -i\n",
                                 kAttackerUID)),
            std::string::npos)
      << via << "\n"
      << who;
  setHtaccess(
      "# BEGIN WordPress\n<IfModule mod_rewrite.c>\nRewriteEngine On\n"
      "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\nRewriteBase /\n"
      "RewriteRule ^index\\.php$ - [L]\nRewriteCond %{REQUEST_FILENAME} !-f\n"
      "RewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n</IfModule>\n"
      "# END WordPress\nOptions -Indexes\nErrorDocument 403 /index.php\n"
      "<IfModule mod_headers.c>\nHeader set X-Site \"mal\"\n</IfModule>\n"
      "<IfModule mod_expires.c>\nExpiresActive On\nExpiresByType image/png \"access plus 1 "
      "month\"\n</IfModule>\nAddType font/woff2 .woff2\nDirectoryIndex index.php\n"
      "<Files wp-config.php>\nRequire all denied\n</Files>\n");
  std::string wp = get("http://one.test/2026/12/hello-world/");
  EXPECT_NE(wp.find("HTTP/1.1 200"), std::string::npos) << via << "\n" << wp;
  EXPECT_NE(wp.find("X-Site: mal"), std::string::npos) << via << "\n" << wp;
  EXPECT_NE(wp.find(fmt::format("uid={} basedir=/home/mal:/tmp:/usr/share/pear", kAttackerUID)),
            std::string::npos)
      << via << "\n"
      << wp;
  std::string victim = get("http://two.test/who.php");
  EXPECT_NE(victim.find(fmt::format("uid={} basedir=/home/vic:/tmp:/usr/share/pear", kVictimUID)),
            std::string::npos)
      << via << "\n"
      << victim;
  setHtaccess("");
}

TEST(Serve, AccountHtaccessCannotReachAnotherAccountOrTheServer) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram({"/usr/sbin/apache2", "/usr/sbin/nginx",
                                            "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip",
                                            "/usr/lib/apache2/modules/mod_cgid.so"});
      !p.empty()) {
    GTEST_SKIP() << p << " is missing";
  }
  testsupport::onTestNode(
      [] {
        [&] {
          testsupport::loopbackUp();
          testsupport::addUsers({{"vic", kVictimUID}, {"mal", kAttackerUID}},
                                {{"apache", kWebGID}});
          if (::testing::Test::HasFatalFailure()) return;
          // A /tmp of the test's own, where the attacker leaves a script for the victim's pool.
          ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
          writeApacheConf();
          fs::create_directories("/var/log/httpd-test");
          ::chmod("/home", 0711);

          model::Account vic = account("vic", kVictimUID, "two.test");
          model::Account mal = account("mal", kAttackerUID, "one.test");
          model::NodeSettings settings{.shield = false};
          makeHome(vic);
          makeHome(mal);
          writeFile(std::string(kAttackerRoot) + "/index.php",
                    testing::read_file(std::string(kAttackerRoot) + "/who.php"), kAttackerUID);
          plantAttackerFiles();
          fakeSendmail();
          if (::testing::Test::HasFatalFailure()) return;

          auto fpm = startPools({vic, mal}, settings);
          ASSERT_TRUE(fpm) << fpm.error().message();
          testsupport::moveNginxPid();

          // "httpd -t" is apache2 on the test's configuration; reloads are SIGHUPs.
          testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
          testsupport::SignalledUnits units;
          run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
          sys::Env env(run);
          auto ctx = base::Context::background();
          internal::forgetNginxVersion();

          Apache apache(env, DefaultSources());
          for (const auto& a : {vic, mal}) {
            auto applied = Apply(ctx, apache, env, {vic, mal}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto httpd = testsupport::startApache();
          ASSERT_TRUE(httpd) << httpd.error().message();
          units.httpd = httpd->Pid();
          const std::string victim_uid = fmt::format("uid={}", kVictimUID);
          std::string ready = testsupport::fetch("http://two.test/who.php", victim_uid);
          ASSERT_NE(ready.find(victim_uid + " "), std::string::npos)
              << ready << testing::read_file("/var/log/httpd-test/error.log")
              << testing::read_file("/run/quillmar-test/fpm.log");

          expectAttacksFail("apache");

          // nginx in front: the same attacks reach Apache's back-end virtual hosts.
          NginxApache front(env, DefaultSources());
          for (const auto& a : {vic, mal}) {
            auto applied = Apply(ctx, front, env, {vic, mal}, false, a, settings);
            ASSERT_TRUE(applied) << applied.error().message();
          }
          auto server = testsupport::startNginx();
          ASSERT_TRUE(server) << server.error().message();
          units.nginx = server->Pid();
          // Apache restarts onto its loopback ports meanwhile: wait for the whole chain.
          ready = testsupport::fetch("http://two.test/who.php", victim_uid + " ");
          ASSERT_NE(ready.find(victim_uid + " "), std::string::npos) << ready;
          ASSERT_NE(ready.find("Server: nginx"), std::string::npos) << ready;

          expectAttacksFail("nginx in front of apache");

          testsupport::stopServer(*server, SIGQUIT);
          testsupport::stopServer(*httpd, SIGTERM);
          testsupport::stopServer(*fpm, SIGQUIT);
        }();
      },
      {"/etc/httpd", "/run/httpd-test", "/var/log/httpd-test"});
}

}  // namespace
}  // namespace quillmar::webserver
