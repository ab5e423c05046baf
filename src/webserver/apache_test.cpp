// The Apache family's files (Apache alone, nginx in front of Apache), compared with golden files
// and checked by the real apache2 and nginx; the Listen-line switch; rollbacks of every driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/litespeed.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

using model::Account;
using model::Redirect;

// Every onTestNode call in this file gets this list beside its body. It covers what the fixtures
// below write to: the configuration, the pid file and session cache, the error log, and the
// LiteSpeed and /usr/local/sbin files of the rollback test.
const std::vector<std::string> kApacheDirs = {"/etc/httpd",          "/run/httpd-test",
                                              "/var/log/httpd-test", "/usr/share/quillmar-shield",
                                              "/usr/local/lsws",     "/usr/local/sbin"};
constexpr const char* kApacheHttpdConf = "/etc/httpd/conf/httpd.conf";
constexpr const char* kSSLConf = "/etc/httpd/conf.d/ssl.conf";

// Creates the parent folders first, since ofstream does not, and replaces any earlier content. The
// stream is a temporary, so it is flushed and closed before the function returns and a server
// started next reads the whole file.
void apacheWriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A minimal Apache on the RHEL paths, with Debian's module files. Debian builds mod_log_config,
// mod_unixd and a few more in; loading them again is fatal.
void writeApacheBase() {
  std::string conf =
      "ServerRoot /etc/httpd\n"
      "ServerName localhost\n"
      "DefaultRuntimeDir /run/httpd-test\n"
      "PidFile /run/httpd-test/httpd.pid\n"
      "ErrorLog /var/log/httpd-test/error.log\n";
  // The order counts: proxy stands before proxy_fcgi and proxy_http, which use its symbols.
  // socache_shmcb is there for the SSLSessionCache line of ssl.conf, and remoteip for the back
  // end's RemoteIP directives.
  for (auto mod :
       {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl", "socache_shmcb",
        "proxy", "proxy_fcgi", "proxy_http", "headers", "remoteip", "http2"}) {
    // The name goes in twice: "ssl" gives "LoadModule ssl_module
    // /usr/lib/apache2/modules/mod_ssl.so".
    conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
  }
  // The include comes after the LoadModule lines, because httpd rejects a directive whose module
  // is not loaded yet. The pattern is relative to ServerRoot and is expanded in alphabetical
  // order, so the 00- files are read before the quillmar_ ones.
  conf += "Listen 80\nIncludeOptional conf.d/*.conf\n";
  apacheWriteFile(kApacheHttpdConf, conf);
  // The module folder beside the configuration, as the RPM family has it.
  std::error_code ec;
  // Writing httpd.conf has already created /etc/httpd, which the link needs as its parent. With ec
  // passed in, a link that is already there does not throw.
  std::filesystem::create_symlink("/usr/lib/apache2/modules", "/etc/httpd/modules", ec);
  apacheWriteFile(kSSLConf,
                  "Listen   443    https\nSSLSessionCache shmcb:/run/httpd-test/scache(512000)\n");
}

// Runs "httpd -t" as Debian's apache2 on the minimal configuration and nginx for real; scripts
// everything else (systemctl, lswsctrl, ln).
void usePeers(testing::RecordingRunner& run) {
  // The drivers call the program "httpd", and the binary these tests look for is apache2. The
  // arguments are replaced whole, so any httpd command, whatever its flags, turns into a
  // configuration test of kApacheHttpdConf.
  run.rewrite([](execx::Cmd cmd) {
    if (cmd.Name == "httpd") {
      cmd.Name = "apache2";
      cmd.Args = {"-t", "-f", kApacheHttpdConf};
    }
    return cmd;
  });
  // The predicate matches the name after the rewrite: it lets "apache2" through, not "httpd", so
  // the two lambdas have to be changed together.
  run.run_for_real(
      [](const execx::Cmd& cmd) { return cmd.Name == "apache2" || cmd.Name == "nginx"; });
}

// Fixed app sockets and PHP settings, so that the rendered text depends on the golden case alone.
// a.com has two nested prefixes, /app/api and /app; c.net has its app at the root; the tls and
// suspended accounts have one app each.
const Sources& goldenSources() {
  struct Golden final : testsupport::FakeSources {
    Golden()
        : testsupport::FakeSources(
              {{"a.com",
                {{"/app/api", "/home/alice/apps/2.sock"}, {"/app", "/home/alice/apps/1.sock"}}},
               {"c.net", {{"/", "/home/alice/apps/3.sock"}}},
               {"both.com", {{"/app", "/home/bob/apps/1.sock"}}},
               {"d.com", {{"/app", "/home/carol/apps/1.sock"}}}}) {}
    // The site's own settings are appended after the common one: a.com ends up with
    // memory_limit=128M, then display_errors=On. Account and node settings are ignored.
    php::Ini EffectiveIni(const Account&, const model::Site& site,
                          const model::NodeSettings&) const override {
      php::Ini ini;
      ini.Admin = {{"disable_functions", "exec,system"}, {"open_basedir", "/home/x:/tmp"}};
      ini.User = {{"memory_limit", "128M"}};
      for (const auto& p : site.php_ini) ini.User.push_back(p);
      return ini;
    }
  };
  // Built once and kept until the program ends, so drivers may go on using the returned reference.
  static const Golden sources;
  return sources;
}

// certs lists the domains that get a certificate installed before the render. A site with ssl set
// but absent from certs covers the case of TLS wanted without a certificate. The name becomes part
// of the golden file names, so renaming a case means renaming four files.
struct GoldenCase {
  std::string name;
  Account account;
  model::NodeSettings settings;
  std::vector<std::string> certs;
};

std::vector<GoldenCase> goldenCases() {
  // One redirect of each kind: a plain path, a wildcard limited to the name without www, and one
  // for www only. The last has a dot in its path and ?, & and brackets in its target, characters
  // that carry meaning in patterns and URLs, so its golden text pins down the escaping.
  std::vector<Redirect> redirects = {
      {.path = "/old", .target = "https://a.com/new", .code = 301},
      {.path = "/shop/",
       .target = "https://shop.a.com/",
       .code = 302,
       .www = "none",
       .wildcard = true},
      {.path = "/a.b/c", .target = "https://a.com/?x=1&y=[2]", .code = 301, .www = "only"},
  };
  // "plain" gathers awkward names: an alias that is the www form of its own domain, a docroot with
  // a space, a domain that already starts with www, a bare IP address and a bot name with a dot.
  // "tls" has a site that forces HTTPS, one that serves both, and nocert.com, which forces HTTPS
  // but has no certificate. "suspended" combines suspension with TLS, redirects and the shield.
  // "empty" has no sites at all.
  return {
      {"plain",
       {.username = "alice",
        .home = "/home/alice",
        .php_version = "8.2",
        .sites = {{.domain = "a.com",
                   .aliases = {"b.org", "www.a.com"},
                   .redirects = redirects,
                   .php_ini = {{"display_errors", "On"}}},
                  {.domain = "c.net", .docroot = "sites/c net", .php_version = "7.4"},
                  {.domain = "www.e.org"},
                  {.domain = "203.0.113.9", .modsec_off = true}}},
       {.shield = true, .shield_ai_bots = {"GPTBot", "Claude.Web"}},
       {}},
      {"tls",
       {.username = "bob",
        .home = "/home/bob",
        .php_version = "8.3",
        .sites = {{.domain = "forced.com",
                   .ssl = true,
                   .force_https = true,
                   .redirects = {redirects[0]}},
                  {.domain = "both.com", .ssl = true},
                  {.domain = "nocert.com", .ssl = true, .force_https = true}}},
       {.shield = false},
       {"forced.com", "both.com"}},
      {"suspended",
       {.username = "carol",
        .home = "/home/carol",
        .php_version = "8.2",
        .sites = {{.domain = "d.com", .ssl = true, .force_https = true, .redirects = redirects}},
        .suspended = true},
       {.shield = true, .shield_ai_bots = {"GPTBot"}},
       {"d.com"}},
      {"empty", {.username = "dave", .home = "/home/dave", .php_version = "8.2"}, {}, {}},
  };
}

// Every golden render of both Apache flavours passes the real apache2 (and, in front, nginx).
TEST(Apache, GoldenFilesPassTheRealTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (!testsupport::haveProgram("/usr/sbin/apache2") ||
      !testsupport::haveProgram("/usr/sbin/nginx")) {
    GTEST_SKIP() << "apache2 and nginx are needed";
  }
  // All cases share one node and one httpd.conf, so what a case leaves behind is still there for
  // the next. That is why each round ends by removing the account and the front's node-wide files.
  testsupport::onTestNode(
      [] {
        writeApacheBase();
        testing::RecordingRunner run;
        usePeers(run);
        sys::Env env(run);
        // The nginx version is remembered outside env and the drivers. The rollback test scripts
        // version 1.22.1, so the memory is dropped here before the real nginx is used, and again
        // at the end.
        internal::forgetNginxVersion();
        Apache apache(env, goldenSources());
        NginxApache front(env, goldenSources());
        auto ctx = base::Context::background();
        for (const auto& c : goldenCases()) {
          SCOPED_TRACE(c.name);
          // Certificates go in before the first sync, so that all three drivers render with them
          // in place.
          for (const auto& name : c.certs) testsupport::installCert(name);
          // All three drivers write the account's Apache file to this same path, one after the
          // other. Each golden comparison therefore has to come before the next driver's sync.
          std::string httpd_file = Apache::ConfigFile(c.account.username);
          std::string nginx_file = "/etc/nginx/conf.d/quillmar_" + c.account.username + ".conf";

          sys::Tx tx = env.Begin();
          // Both syncs are needed before Test: the account's virtual hosts take the ACME path and
          // the shield's rules from the node-wide file that SyncGlobal writes.
          ASSERT_TRUE(apache.SyncAccount(tx, c.account, c.settings));
          ASSERT_TRUE(apache.SyncGlobal(tx, {c.account}, c.settings));
          testsupport::expectGoldenFile("apache-" + c.name + ".conf",
                                        testing::read_file(httpd_file));
          auto tested = apache.Test(ctx);
          // The streamed message is evaluated only when the check fails, so error() is never
          // called on a success.
          EXPECT_TRUE(tested) << tested.error().message();

          // LiteSpeed reads the same file with every virtual host self-contained.
          sys::Tx lite_tx = env.Begin();
          // Only the account's file is rendered and compared as text here; no server tests it, and
          // the node-wide files stay as Apache left them.
          ASSERT_TRUE(LiteSpeed(env, goldenSources()).SyncAccount(lite_tx, c.account, c.settings));
          testsupport::expectGoldenFile("litespeed-" + c.name + ".conf",
                                        testing::read_file(httpd_file));

          // The front replaces the self-serving virtual hosts in httpd_file with loopback ones and
          // adds the nginx file. Its Test then has two real programs to satisfy.
          sys::Tx tx2 = env.Begin();
          ASSERT_TRUE(front.SyncAccount(tx2, c.account, c.settings));
          ASSERT_TRUE(front.SyncGlobal(tx2, {c.account}, c.settings));
          testsupport::expectGoldenFile("nginx-apache-" + c.name + ".httpd.conf",
                                        testing::read_file(httpd_file));
          testsupport::expectGoldenFile("nginx-apache-" + c.name + ".nginx.conf",
                                        testing::read_file(nginx_file));
          tested = front.Test(ctx);
          EXPECT_TRUE(tested) << tested.error().message();

          sys::Tx tx3 = env.Begin();
          ASSERT_TRUE(front.RemoveAccount(tx3, c.account));
          ASSERT_TRUE(front.CleanGlobal(tx3));
          EXPECT_FALSE(std::filesystem::exists(httpd_file));
          EXPECT_FALSE(std::filesystem::exists(nginx_file));
        }
        // The real test does refuse a broken file.
        apacheWriteFile("/etc/httpd/conf.d/broken.conf", "NoSuchDirective here\n");
        // A counter-check for the passes above: they would prove nothing if the runner answered
        // success without starting apache2. The directive's name in the message shows that the
        // program's own output reaches the caller.
        auto refused = apache.Test(ctx);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("NoSuchDirective"), std::string::npos)
            << refused.error().message();
        internal::forgetNginxVersion();
      },
      kApacheDirs);
}

TEST(Apache, NoShieldMapsWhenTheShieldIsOff) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const testsupport::FakeSources sources;
        Apache apache(env, sources);
        // The shield's file of earlier versions goes.
        apacheWriteFile("/etc/httpd/conf.d/00-quillmar-shield.conf", "RewriteMap x txt:/x\n");
        sys::Tx tx = env.Begin();
        // The account list is empty, yet the node-wide file must still be written.
        ASSERT_TRUE(apache.SyncGlobal(tx, {}, {.shield = false}));
        EXPECT_FALSE(std::filesystem::exists("/etc/quillmar-shield/maps"));
        EXPECT_FALSE(std::filesystem::exists("/etc/httpd/conf.d/00-quillmar-shield.conf"));
        // The node-wide file holds the ACME path alone, and a second sync changes nothing.
        EXPECT_EQ(testing::read_file("/etc/httpd/conf.d/00-quillmar.conf"),
                  ApacheServer({.shield = false}, ""));
        // The comparison above would also pass if ApacheServer itself produced shield lines, so
        // the text is checked on its own too.
        EXPECT_EQ(testing::read_file("/etc/httpd/conf.d/00-quillmar.conf").find("quillmar-shield"),
                  std::string::npos);
        // A fresh transaction, because Changed on the first one is already set by the first sync.
        sys::Tx again = env.Begin();
        ASSERT_TRUE(apache.SyncGlobal(again, {}, {.shield = false}));
        EXPECT_FALSE(again.Changed);
      },
      kApacheDirs);
}

// Sites rendered for the back end's old ports follow it at the next global sync; others stay,
// unless the back end's trust in X-Real-IP moves.
TEST(NginxApache, SitesOfTheOldBackendPortsFollow) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const testsupport::FakeSources sources;
        NginxApache front(env, sources);
        const model::Account old_one{.username = "olga",
                                     .uid = 2001,
                                     .home = "/home/olga",
                                     .php_version = "8.2",
                                     .sites = {{.domain = "olga.test"}}};
        const model::Account kept{.username = "kurt",
                                  .uid = 2002,
                                  .home = "/home/kurt",
                                  .php_version = "8.2",
                                  .sites = {{.domain = "kurt.test"}}};
        // olga's file names port 8181, which is not the current back-end port 81, so SyncGlobal
        // has to render it again without any SyncAccount call.
        apacheWriteFile(Apache::ConfigFile("olga"),
                        "<VirtualHost 127.0.0.1:8181>\n</VirtualHost>\n");
        // No renderer would write this text, so finding it unchanged later proves that kurt's file
        // was left alone.
        apacheWriteFile(Apache::ConfigFile("kurt"), "# kept\n");
        sys::Tx tx = env.Begin();
        auto synced = front.SyncGlobal(tx, {old_one, kept}, {});
        ASSERT_TRUE(synced) << synced.error().message();
        const std::string olga = testing::read_file(Apache::ConfigFile("olga"));
        EXPECT_NE(olga.find("<VirtualHost 127.0.0.1:81>\n    ServerName olga.test:80\n"),
                  std::string::npos)
            << olga;
        EXPECT_EQ(olga.find("8181"), std::string::npos);
        EXPECT_EQ(testing::read_file(Apache::ConfigFile("kurt")), "# kept\n");
        // A back end that still believes X-Real-IP from 127.0.0.1: every site's front follows it
        // to the one address it believes from then on.
        apacheWriteFile("/etc/httpd/conf.d/00-quillmar-proxy.conf",
                        "Listen 127.0.0.1:81\nRemoteIPHeader X-Real-IP\n"
                        "RemoteIPInternalProxy 127.0.0.1 ::1\n");
        sys::Tx again = env.Begin();
        synced = front.SyncGlobal(again, {old_one, kept}, {});
        ASSERT_TRUE(synced) << synced.error().message();
        EXPECT_NE(testing::read_file("/etc/nginx/conf.d/quillmar_kurt.conf")
                      .find("        proxy_bind 127.0.0.2;\n"),
                  std::string::npos);
        EXPECT_NE(testing::read_file("/etc/httpd/conf.d/00-quillmar-proxy.conf")
                      .find("    RemoteIPInternalProxy 127.0.0.2\n"),
                  std::string::npos);
      },
      kApacheDirs);
}

// The public Listen lines: switched into proxy mode and back, line by line, and idempotent.
TEST(Apache, ListenLinesSwitch) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  struct Case {
    std::string before, proxy;
  };
  // In order: the plain line; extra blanks, which collapse to single ones; a line commented out by
  // hand, which has no marker and so must stay commented on the way back; lines that are not the
  // public ones, among them 443 without "https" and port 80 on a given address; and a match
  // between other lines, which keep their place.
  const std::vector<Case> cases = {
      {"Listen 80\n", "#Listen 80 # Quillmar: Nginx proxy mode\n"},
      {"  Listen \t443   https  \n", "#Listen 443 https # Quillmar: Nginx proxy mode\n"},
      {"#Listen 80\n", "#Listen 80\n"},
      {"Listen 8080\nListen 443\nListen 10.0.0.1:80\n",
       "Listen 8080\nListen 443\nListen 10.0.0.1:80\n"},
      {"ServerRoot x\nListen 80\nInclude y\n",
       "ServerRoot x\n#Listen 80 # Quillmar: Nginx proxy mode\nInclude y\n"},
  };
  testsupport::onTestNode(
      [&] {
        testing::RecordingRunner run;
        sys::Env env(run);
        for (const auto& c : cases) {
          SCOPED_TRACE(c.before);
          apacheWriteFile(kApacheHttpdConf, c.before);
          std::filesystem::remove(kSSLConf);  // a missing ssl.conf is no error
          sys::Tx on = env.Begin();
          ASSERT_TRUE(ApacheListen(on, env, true));
          EXPECT_EQ(testing::read_file(kApacheHttpdConf), c.proxy);
          EXPECT_TRUE(std::filesystem::exists("/etc/httpd/conf.d/00-quillmar-proxy.conf"));
          // Switching on twice must not add a second marker or rewrite the file, which Changed
          // staying false shows.
          sys::Tx again = env.Begin();
          ASSERT_TRUE(ApacheListen(again, env, true));
          EXPECT_FALSE(again.Changed);
          sys::Tx off = env.Begin();
          ASSERT_TRUE(ApacheListen(off, env, false));
          std::string back = c.before;
          // The way back restores the normalised line, not the original blanks: "  Listen \t443
          // https  " returns as "Listen 443 https". The other cases come back byte for byte.
          if (c.before.starts_with("  Listen")) back = "Listen 443 https\n";
          EXPECT_EQ(testing::read_file(kApacheHttpdConf), back);
          EXPECT_FALSE(std::filesystem::exists("/etc/httpd/conf.d/00-quillmar-proxy.conf"));
        }
      },
      kApacheDirs);
}

// A file as a test sees it: content, permission bits and owner; "-" when missing.
std::string fileState(const std::string& path) {
  // lstat describes a symlink itself instead of its target. The mask drops the file type and keeps
  // the permission and special bits, so a 0600 file of 12:34 gives "600 12:34 " and then its
  // content. An empty file still has its mode and owner in the text and so differs from "-".
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid,
                     testing::read_file(path));
}

// The mode is set explicitly because the umask shapes that of a newly created file. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void writeOwned(const std::string& path, const std::string& content, mode_t mode, uid_t uid,
                gid_t gid) {
  apacheWriteFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
}

// A failing configuration test puts back every file the apply touched, mode and owner included,
// and names the flavour.
TEST(Drivers, FailedTestRestoresEveryFile) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  struct Case {
    std::string driver;
    std::string message;
  };
  // The drivers fail at different points. Both Apache flavours get as far as the scripted "httpd
  // -t"; litespeed stops earlier, at the ln for the one installed lsphp; openlitespeed finds that
  // the versions its sites need, 7.4 and 8.1, are not there.
  const std::vector<Case> cases = {
      {"apache", "apache config test failed, changes rolled back: httpd: exit status 1: bad"},
      {"nginx-apache",
       "nginx-apache config test failed, changes rolled back: httpd: exit status 1: bad"},
      {"litespeed",
       "litespeed config test failed, changes rolled back: create "
       "/usr/local/sbin/quillmar-lsphp83: ln: exit status 1: no"},
      {"openlitespeed",
       "openlitespeed config test failed, changes rolled back: sites need lsphp74, lsphp81, which "
       "is not installed; install it first (Admin > Nodes > Web server > Install, tick that PHP "
       "version)"},
  };
  // The files of all four drivers together, compared for each driver. A path that did not exist
  // before reads "-" and must be gone again afterwards, so files newly created by the apply are
  // covered as well.
  const std::vector<std::string> paths = {
      kApacheHttpdConf,
      kSSLConf,
      "/etc/httpd/conf.d/00-quillmar-proxy.conf",
      "/etc/httpd/conf.d/quillmar_alice.conf",
      "/etc/nginx/conf.d/quillmar_alice.conf",
      "/etc/nginx/conf.d/00-quillmar-proxy.conf",
      "/etc/nginx/conf.d/00-quillmar-shield.conf",
      "/etc/quillmar/php-ini/alice/90-account.ini",
      "/usr/local/lsws/lsphp83/etc/php.d/99-quillmar.ini",
      "/usr/local/lsws/conf/quillmar/vhosts.conf",
      "/usr/local/lsws/conf/vhosts/quillmar_a_com/vhconf.conf",
      "/usr/local/lsws/conf/vhosts/quillmar_old_com/vhconf.conf",
      "/usr/share/quillmar-shield/www/.htaccess",
      "/etc/quillmar-shield/maps/ip.map",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    testsupport::onTestNode(
        [&] {
          // Owner 12:34 and mode 0600 are unlike those of a file freshly written by root, so a
          // rollback that restored the content alone would show up.
          writeOwned(kApacheHttpdConf, "Listen 80\n", 0600, 12, 34);
          writeOwned(kSSLConf, "Listen 443 https\n", 0644, 0, 0);
          writeOwned("/etc/httpd/conf.d/quillmar_alice.conf", "# old\n", 0644, 5, 6);
          writeOwned("/etc/quillmar/php-ini/alice/90-account.ini", "; old\n", 0644, 0, 0);
          writeOwned("/usr/local/lsws/lsphp83/etc/php.d/99-quillmar.ini", "; old\n", 0640, 0, 7);
          writeOwned("/usr/local/lsws/conf/quillmar/vhosts.conf", "# old\n", 0640, 0, 65534);
          // This virtual host belongs to none of alice's sites, so it also has to survive an apply
          // that has no use for it.
          writeOwned("/usr/local/lsws/conf/vhosts/quillmar_old_com/vhconf.conf", "# old\n", 0640, 0,
                     65534);
          // Only PHP 8.3 is installed, while alice's sites use 8.1 and 7.4. That gap produces
          // openlitespeed's error, and it is why litespeed's message names lsphp83.
          writeOwned("/usr/local/lsws/lsphp83/bin/lsphp", "", 0755, 0, 0);
          writeOwned("/usr/local/sbin/quillmar-cage", "", 0755, 0, 0);
          std::map<std::string, std::string> before;
          for (const auto& p : paths) before[p] = fileState(p);

          testing::RecordingRunner run;
          // nginx prints its version on stderr, so the scripted reply goes there too.
          run.on("nginx", {"-v"}, {.err = "nginx version: nginx/1.22.1\n"});
          // The expected "httpd: exit status 1: bad" is put together from this reply, without its
          // newline.
          run.on("httpd", {"-t"}, {.err = "bad\n", .exit_code = 1});
          if (c.driver == "litespeed") run.on("ln", {}, {.err = "no\n", .exit_code = 1});
          sys::Env env(run);
          internal::forgetNginxVersion();
          struct LSPHPDigits final : testsupport::FakeSources {
            // Drops the dot from the version: "8.1" becomes /usr/local/lsws/lsphp81/bin/lsphp,
            // which the fixtures do not create, while "8.3" leads to the file that exists.
            std::string LSPHPPath(const std::string& version, const Account&) const override {
              std::string digits = version;
              std::erase(digits, '.');
              return "/usr/local/lsws/lsphp" + digits + "/bin/lsphp";
            }
          } sources;
          auto driver = Get(env, c.driver, sources);
          ASSERT_TRUE(driver);
          Account alice{.username = "alice",
                        .home = "/home/alice",
                        .php_version = "8.1",
                        .sites = {{.domain = "a.com"}, {.domain = "b.com", .php_version = "7.4"}}};
          auto ctx = base::Context::background();
          // Apply does the whole sequence, rollback included: once it returns an error, the files
          // must already be back, with no further call from the test.
          auto applied = Apply(ctx, **driver, env, {alice}, false, alice, {.shield = true});
          ASSERT_FALSE(applied);
          EXPECT_EQ(applied.error().message(), c.message);
          for (const auto& p : paths) EXPECT_EQ(fileState(p), before[p]) << p;
          internal::forgetNginxVersion();
        },
        kApacheDirs);
  }
}

// The runner here is the real one, but the test only builds drivers and reads their fixed traits,
// so it needs neither root nor a test node.
TEST(Get, EveryFlavour) {
  execx::OS run;
  sys::Env env(run);
  // service is the single unit Service() names, services the full list from Services(). They
  // differ in nginx-apache, where the driver's own unit is nginx and httpd stands before it in the
  // list.
  struct Case {
    std::string name, family, service, group;
    bool fpm;
    std::vector<std::string> services;
  };
  const std::vector<Case> cases = {
      {"apache", "apache", "httpd", "apache", true, {"httpd"}},
      {"litespeed", "apache", "lsws", "nobody", false, {"lsws"}},
      {"nginx-apache", "nginx-apache", "nginx", "apache", true, {"httpd", "nginx"}},
      {"openlitespeed", "openlitespeed", "lsws", "nobody", false, {"lsws"}},
  };
  for (const auto& c : cases) {
    auto d = Get(env, c.name);
    ASSERT_TRUE(d) << d.error().message();
    // Comparing the four texts as one vector makes a failure print them all together.
    EXPECT_EQ(
        std::vector<std::string>({(*d)->Name(), (*d)->Family(), (*d)->Service(), (*d)->WebGroup()}),
        std::vector<std::string>({c.name, c.family, c.service, c.group}));
    EXPECT_EQ((*d)->UsesFPM(), c.fpm) << c.name;
    EXPECT_EQ(Services(**d), c.services);
    // Callers can find the node-wide clean-up only by this cast, and only nginx-apache offers it;
    // a driver that gains the interface has to be added here.
    EXPECT_EQ(dynamic_cast<GlobalCleaner*>(d->get()) != nullptr, c.name == "nginx-apache");
  }
}

}  // namespace
}  // namespace quillmar::webserver
