// The LiteSpeed side: OpenLiteSpeed's files as golden files on a fixture /usr/local/lsws tree,
// the lsphp wrapper links and version check, the httpd_config.xml edit, the ini files, the
// LiteSpeed Enterprise driver's extra steps and the start-up hardening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "testing/recording_runner.h"
#include "webserver/apache.h"
#include "webserver/litespeed.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

using model::Account;

const std::vector<std::string> kLswsDirs = {"/etc/httpd", "/usr/share/quillmar-shield",
                                            "/usr/local/lsws", "/usr/local/sbin"};
constexpr const char* kXml = "/usr/local/lsws/conf/httpd_config.xml";
constexpr const char* kXmlBackup = "/usr/local/lsws/conf/httpd_config.xml.quillmar-bak";
constexpr const char* kCage = "/usr/local/sbin/quillmar-cage";

void litespeedWriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// An installed lsphp of two version digits, with its php.d directory.
void installLSPHP(const std::string& digits) {
  litespeedWriteFile("/usr/local/lsws/lsphp" + digits + "/bin/lsphp", "", 0755);
  std::filesystem::create_directories("/usr/local/lsws/lsphp" + digits + "/etc/php.d");
}

const Sources& lsSources() {
  struct LS final : testsupport::FakeSources {
    LS() : testsupport::FakeSources({{"a.b.com", {{"/app", "/home/alice/apps/1.sock"}}}}) {}
    std::string LSPHPPath(const std::string& version, const Account& a) const override {
      std::string digits = version;
      std::erase(digits, '.');
      if (a.username == "alice") return "/usr/local/sbin/quillmar-lsphp" + digits;
      return "/usr/local/lsws/lsphp" + digits + "/bin/lsphp";
    }
    php::Ini EffectiveIni(const Account&, const model::Site&,
                          const model::NodeSettings&) const override {
      php::Ini ini;
      ini.Admin = {{"disable_functions", "exec"}};
      ini.User = {{"memory_limit", "128M"}};
      return ini;
    }
  };
  static const LS sources;
  return sources;
}

std::vector<Account> lsAccounts() {
  return {
      {.username = "carol",
       .home = "/home/carol",
       .php_version = "8.2",
       .sites = {{.domain = "d.com", .ssl = true, .force_https = true}},
       .suspended = true},
      {.username = "alice",
       .home = "/home/alice",
       .php_version = "8.3",
       .limits = {.memory_mb = 512, .entry_procs = 0},
       .sites = {{.domain = "a.b.com",
                  .aliases = {"x.org"},
                  .modsec_off = true,
                  .redirects = {{.path = "/old", .target = "https://a.b.com/new", .code = 301}}},
                 {.domain = "www.c.net", .docroot = "sites/c net", .php_version = "7.4"},
                 {.domain = "tls.com", .ssl = true, .force_https = true},
                 {.domain = "nocert.com", .ssl = true, .force_https = true}}},
      {.username = "bob",
       .home = "/home/bob",
       .php_version = "8.1",
       .limits = {.memory_mb = -1, .entry_procs = 25},
       .sites = {{.domain = "plain.org"}}},
  };
}

// OpenLiteSpeed's files for every kind of site, and the include file with all accounts.
TEST(OpenLiteSpeed, GoldenFiles) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        for (auto d : {"81", "82", "83"}) installLSPHP(d);
        testsupport::installCert("d.com");
        testsupport::installCert("tls.com");
        litespeedWriteFile("/home/alice/public_html/.htaccess",
                           "RewriteEngine On\nRewriteRule ^old\\.html$ /new.html [R=301,L]\n"
                           "ErrorDocument 404 /missing.html\nSetEnv A b\n");
        testing::RecordingRunner run;
        sys::Env env(run);
        OpenLiteSpeed ols(env, lsSources());
        const auto accounts = lsAccounts();
        model::NodeSettings shield_on{.shield = true, .shield_ai_bots = {"GPTBot"}};
        // The node's relay key, fixed for the golden files.
        litespeedWriteFile("/etc/quillmar-shield/relay.key", std::string(64, '7') + "\n", 0600);
        sys::Tx tx = env.Begin();
        for (const auto& a : accounts) {
          ASSERT_TRUE(
              ols.SyncAccount(tx, a, a.username == "bob" ? model::NodeSettings{} : shield_on));
        }
        ASSERT_TRUE(ols.SyncGlobal(tx, accounts, shield_on));
        for (auto domain :
             {"d.com", "a.b.com", "www.c.net", "tls.com", "nocert.com", "plain.org"}) {
          std::string file = OpenLiteSpeed::VhconfFile(domain);
          struct stat st {};
          ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
          EXPECT_EQ(st.st_mode & 0777, 0640u) << file;
          testsupport::expectGoldenFile(fmt::format("ols-{}.conf", domain),
                                        testing::read_file(file));
        }
        testsupport::expectGoldenFile(
            "ols-include.conf", testing::read_file("/usr/local/lsws/conf/quillmar/vhosts.conf"));
        EXPECT_EQ(testing::read_file("/etc/quillmar/php-ini/bob/90-account.ini").substr(0, 41),
                  "; Managed by Quillmar agent. Do not edit.");
        EXPECT_TRUE(std::filesystem::exists("/usr/local/lsws/lsphp81/etc/php.d/99-quillmar.ini"));

        // Test checks exactly the rendered sites' programs: alice's 7.4 wrapper is missing,
        // suspended carol's 8.2 is not needed.
        auto ctx = base::Context::background();
        auto tested = ols.Test(ctx);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().message(),
                  "sites need lsphp74, which is not installed; install it first (Admin > Nodes > "
                  "Web server > Install, tick that PHP version)");
        EXPECT_TRUE(run.calls().empty());  // no cage launcher: no links

        // Removal takes the console's leftovers only where they exist.
        litespeedWriteFile("/usr/local/lsws/conf/vhosts/quillmar_plain_org/vhconf.conf.bak", "x");
        sys::Tx rm = env.Begin();
        ASSERT_TRUE(ols.RemoveAccount(rm, accounts[2]));
        EXPECT_FALSE(
            std::filesystem::exists("/usr/local/lsws/conf/vhosts/quillmar_plain_org/vhconf.conf"));
        EXPECT_FALSE(std::filesystem::exists(
            "/usr/local/lsws/conf/vhosts/quillmar_plain_org/vhconf.conf.bak"));
        EXPECT_TRUE(std::filesystem::exists("/usr/local/lsws/conf/vhosts/quillmar_plain_org"));
        EXPECT_FALSE(std::filesystem::exists("/etc/quillmar/php-ini/bob/90-account.ini"));

        // The shield's processor stays in the include file with the shield off.
        sys::Tx off = env.Begin();
        ASSERT_TRUE(ols.SyncGlobal(off, {}, {}));
        EXPECT_TRUE(testing::read_file("/usr/local/lsws/conf/quillmar/vhosts.conf")
                        .ends_with("}\n\nextprocessor quillmarshield {\n  type proxy\n"
                                   "  address uds://run/quillmar-shield-check/check.sock\n  "
                                   "maxConns 200\n  initTimeout 5\n"
                                   "  retryTimeout 0\n  respBuffer 0\n}\n"));
      },
      kLswsDirs);
}

// Translated .htaccess pieces land in the site's file; warnings are made safe for a comment.
TEST(OpenLiteSpeed, TranslationPieces) {
  View v{.User = "u",
         .Domain = "a.com",
         .DocRoot = "/home/u/public_html",
         .PHP = "8.2",
         .Names = {"a.com"}};
  htaccess::OLS tr{.Rules = {"RewriteRule ^x$ /y [L]"},
                   .Realms = {"realm r {\n}\n"},
                   .Contexts = {"context /p/ {\n}\n"},
                   .ErrorPages = {"errorPage 404 {\n}\n"},
                   .ContextAC = true,
                   .Warnings = {"line 3:\tbad\x1b[0m\x7f"}};
  std::string got = RenderOLSVhconf({}, tr, v);
  EXPECT_NE(got.find("# .htaccess: line 3:?bad?[0m?\n"), std::string::npos) << got;
  EXPECT_NE(got.find("rewrite {\n  enable 1\n  autoLoadHtaccess 0\n  rules <<<END_rules\n"
                     "RewriteRule ^x$ /y [L]\nEND_rules\n}\ngeneral {\n  enableContextAC 1\n}\n"
                     "errorPage 404 {\n}\nrealm r {\n}\ncontext /p/ {\n}\n"),
            std::string::npos)
      << got;
  // Without a translation and without rules: the bare rewrite block.
  std::string bare = RenderOLSVhconf({}, std::nullopt, v);
  EXPECT_NE(bare.find("rewrite {\n  enable 1\n  autoLoadHtaccess 1\n}\n"), std::string::npos)
      << bare;
}

// A .htaccess that is not read closes its directory in the rendered site, with the reason as a
// comment, whatever the reason: too large, below the depth limit, inside a skipped directory. A
// skipped directory that holds no .htaccess stays as it is.
TEST(OpenLiteSpeed, UnreadHtaccessClosesItsDirectory) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  const std::string deny = "Require all denied\n";
  std::string deep, deepRule = "RewriteRule ^";
  for (int i = 1; i <= 18; ++i) {
    deep += fmt::format("d{}/", i);
    deepRule += fmt::format("/d{}", i);
  }
  struct Case {
    std::string file, text, rule, warning;
  };
  const std::vector<Case> cases = {
      {"private/.htaccess", deny + std::string(262144, '#'), "RewriteRule ^/private(/|$) - [F]",
       "/private/.htaccess: not read (larger than 256 KiB)"},
      {deep + ".htaccess", deny, deepRule + "(/|$) - [F]",
       "/" + deep + ".htaccess: not read (more than 14 directories below the document root)"},
      {"node_modules/pkg/.htaccess", deny, "RewriteRule ^/node_modules/pkg(/|$) - [F]",
       "/node_modules/pkg/.htaccess: not read (inside node_modules)"},
      {".git/.htaccess", deny, "RewriteRule ^/\\.git(/|$) - [F]",
       "/.git/.htaccess: not read (inside .git)"},
      {"node_modules/pkg/index.js", "", "", ""},
  };
  testsupport::onTestNode(
      [&] {
        testing::RecordingRunner run;
        sys::Env env(run);
        OpenLiteSpeed ols(env, lsSources());
        const Account dave{.username = "dave",
                           .home = "/home/dave",
                           .php_version = "8.2",
                           .sites = {{.domain = "h.test"}}};
        for (const auto& c : cases) {
          std::filesystem::remove_all("/home/dave");
          litespeedWriteFile("/home/dave/public_html/index.html", "hello");
          litespeedWriteFile("/home/dave/public_html/" + c.file, c.text);
          sys::Tx tx = env.Begin();
          ASSERT_TRUE(ols.SyncAccount(tx, dave, {}));
          const std::string got = testing::read_file(OpenLiteSpeed::VhconfFile("h.test"));
          if (c.rule.empty()) {
            EXPECT_NE(got.find("rewrite {\n  enable 1\n  autoLoadHtaccess 0\n}\n"),
                      std::string::npos)
                << c.file << "\n"
                << got;
            EXPECT_EQ(got.find(".htaccess:"), std::string::npos) << c.file << "\n" << got;
            continue;
          }
          EXPECT_NE(got.find("rewrite {\n  enable 1\n  autoLoadHtaccess 0\n  rules <<<END_rules\n" +
                             c.rule + "\nEND_rules\n}\n"),
                    std::string::npos)
              << c.file << "\n"
              << got;
          EXPECT_NE(got.find("# .htaccess: " + c.warning + "; access is denied\n"),
                    std::string::npos)
              << c.file << "\n"
              << got;
        }
      },
      kLswsDirs);
}

// A directory with a password file in the account's tree asks for it on OpenLiteSpeed: with the
// .htaccess translation (no .htaccess names another file for it, nor opens a context below it)
// and without one (OpenLiteSpeed then reads the .htaccess files itself).
TEST(OpenLiteSpeed, ProtectedDirectoriesAskForTheirPassword) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [&] {
        testing::RecordingRunner run;
        sys::Env env(run);
        OpenLiteSpeed ols(env, lsSources());
        const Account dave{
            .username = "dave",
            .home = "/home/dave",
            .php_version = "8.2",
            .sites = {{.domain = "h.test"}, {.domain = "k.test", .docroot = "k/site"}}};
        litespeedWriteFile("/home/dave/public_html/members/sub/.htaccess",
                           "DirectoryIndex start.html\n");
        litespeedWriteFile("/home/dave/public_html/members/.htaccess",
                           "AuthType Basic\nAuthName Other\nAuthUserFile "
                           "/home/dave/.htpasswds/other/passwd\nRequire user bob\n");
        litespeedWriteFile("/home/dave/k/site/index.html", "k\n");
        for (auto dir : {"public_html/members", "k", "other"}) {
          litespeedWriteFile(fmt::format("/home/dave/.htpasswds/{}/passwd", dir), "bob:x\n");
        }
        sys::Tx tx = env.Begin();
        ASSERT_TRUE(ols.SyncAccount(tx, dave, {}));

        const std::string members = "/home/dave/.htpasswds/public_html/members/passwd";
        const std::string h = testing::read_file(OpenLiteSpeed::VhconfFile("h.test"));
        for (const std::string& want : std::vector<std::string>{
                 "realm quillmar_h_test_realm_1 {\n  userDB {\n    location " + members + "\n",
                 "realm quillmar_h_test_realm_2 {\n  userDB {\n    location " + members + "\n",
                 "context /members/ {\n  location $DOC_ROOT/members/\n  allowBrowse 1\n"
                 "  realm quillmar_h_test_realm_1\n  authName Protected\n  required user bob\n}\n",
                 "context /members/sub/ {\n  location $DOC_ROOT/members/sub/\n  allowBrowse 1\n"
                 "  realm quillmar_h_test_realm_2\n  authName Protected\n",
             }) {
          EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
        }
        EXPECT_EQ(h.find("/home/dave/.htpasswds/other/passwd"), std::string::npos) << h;
        // A password file above the document root guards the whole site.
        const std::string k = testing::read_file(OpenLiteSpeed::VhconfFile("k.test"));
        EXPECT_NE(k.find("realm quillmar_k_test_realm_1 {\n  userDB {\n    location "
                         "/home/dave/.htpasswds/k/passwd\n"),
                  std::string::npos)
            << k;
        EXPECT_NE(k.find("context / {\n  location $DOC_ROOT/\n  allowBrowse 1\n"
                         "  realm quillmar_k_test_realm_1\n  authName Protected\n}\n"),
                  std::string::npos)
            << k;

        View v{.User = "dave",
               .Home = "/home/dave",
               .Domain = "h.test",
               .DocRoot = "/home/dave/public_html",
               .PHP = "8.2",
               .Names = {"h.test"},
               .Protected = {{"/members/", members}}};
        const std::string bare = RenderOLSVhconf({}, std::nullopt, v);
        EXPECT_NE(bare.find("rewrite {\n  enable 1\n  autoLoadHtaccess 1\n}\n"), std::string::npos)
            << bare;
        EXPECT_NE(bare.find("realm quillmar_h_test_realm_1 {\n  userDB {\n    location " + members +
                            "\n"),
                  std::string::npos)
            << bare;
        EXPECT_NE(bare.find("context /members/ {\n  location $DOC_ROOT/members/\n  allowBrowse 1\n"
                            "  realm quillmar_h_test_realm_1\n  authName Protected\n}\n"),
                  std::string::npos)
            << bare;
      },
      kLswsDirs);
}

// The cage wrapper links and the check of needed versions.
TEST(LSPHP, EnsureLinksAndNeededVersions) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  struct Case {
    std::string name;
    bool cage;
    std::optional<std::set<std::string>> need;
    std::vector<std::string> links;
    std::string error;
  };
  const std::string missing_tail =
      ", which is not installed; install it first (Admin > Nodes > Web server > Install, tick "
      "that PHP version)";
  const std::vector<Case> cases = {
      {"no cage, nothing needed", false, std::nullopt, {}, ""},
      {"cage: links for every installed version but the linked one",
       true,
       std::set<std::string>{"/usr/local/sbin/quillmar-lsphp83",
                             "/usr/local/lsws/lsphp82/bin/lsphp"},
       {"ln -sfn quillmar-cage /usr/local/sbin/quillmar-lsphp83"},
       ""},
      {"missing versions listed in order",
       false,
       std::set<std::string>{"/usr/local/sbin/quillmar-lsphp81",
                             "/usr/local/lsws/lsphp74/bin/lsphp",
                             "/usr/local/lsws/lsphp82/bin/lsphp"},
       {},
       "sites need lsphp74, lsphp81" + missing_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::onTestNode(
        [&] {
          installLSPHP("82");
          installLSPHP("83");
          if (c.cage) litespeedWriteFile(kCage, "", 0755);
          std::filesystem::create_symlink("quillmar-cage", "/usr/local/sbin/quillmar-lsphp82");
          testing::RecordingRunner run;
          sys::Env env(run);
          auto ctx = base::Context::background();
          auto ensured = EnsureLSPHP(ctx, env, c.need);
          EXPECT_EQ(ensured ? "" : ensured.error().message(), c.error);
          EXPECT_EQ(run.argv_lines(), c.links);
        },
        kLswsDirs);
  }
}

constexpr const char* kXmlFixture =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<httpServerConfig>\n"
    "  <serverName>node</serverName>\n"
    "  <extProcessorList>\n"
    "    <extProcessor>\n"
    "      <type>lsapi</type>\n"
    "      <name> lsphp83 </name>\n"
    "      <path>/usr/local/lsws/lsphp83/bin/lsphp</path>\n"
    "    </extProcessor>\n"
    "    <extProcessor>\n"
    "      <type>lsapi</type>\n"
    "      <name>lsphp80</name>\n"
    "      <path>/usr/local/lsws/lsphp80/bin/lsphp</path>\n"
    "    </extProcessor>\n"
    "    <extProcessor>\n"
    "      <type>proxy</type>\n"
    "      <name>backend</name>\n"
    "      <address>127.0.0.1:9000</address>\n"
    "    </extProcessor>\n"
    "  </extProcessorList>\n"
    "  <!-- kept as it is -->\n"
    "</httpServerConfig>\n";

// The edit of httpd_config.xml: wrappers for installed versions, elements added for the missing
// ones and the shield, one backup, nothing on a second run.
TEST(LSPHP, ExtAppsEditIsIdempotentWithOneBackup) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        litespeedWriteFile(kXml, kXmlFixture, 0640);
        installLSPHP("74");
        installLSPHP("83");
        auto unchanged = LSWSExtApps(env);  // no cage launcher: nothing to do
        ASSERT_TRUE(unchanged);
        EXPECT_FALSE(*unchanged);
        litespeedWriteFile(kCage, "", 0755);

        auto changed = LSWSExtApps(env);
        ASSERT_TRUE(changed) << changed.error().message();
        EXPECT_TRUE(*changed);
        testsupport::expectGoldenFile("lsws-httpd_config.xml", testing::read_file(kXml));
        EXPECT_EQ(testing::read_file(kXmlBackup), kXmlFixture);
        struct stat st {};
        ASSERT_EQ(::stat(kXml, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        ASSERT_EQ(::stat(kXmlBackup, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto again = LSWSExtApps(env);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);

        // A later change keeps the first backup.
        installLSPHP("81");
        ASSERT_TRUE(LSWSExtApps(env));
        EXPECT_NE(testing::read_file(kXml).find("<name>lsphp81</name>"), std::string::npos);
        EXPECT_EQ(testing::read_file(kXmlBackup), kXmlFixture);

        // Without a list the elements get one before the server's closing tag.
        litespeedWriteFile(kXml, "<httpServerConfig>\n</httpServerConfig>\n<!-- x -->\n", 0640);
        ASSERT_TRUE(LSWSExtApps(env));
        std::string listed = testing::read_file(kXml);
        EXPECT_TRUE(
            listed.starts_with("<httpServerConfig>\n  <extProcessorList>\n    <extProcessor>\n"))
            << listed;
        EXPECT_TRUE(listed.ends_with("  </extProcessorList>\n</httpServerConfig>\n<!-- x -->\n"))
            << listed;

        litespeedWriteFile(kXml, "<other/>\n", 0640);
        auto refused = LSWSExtApps(env);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  std::string(kXml) + ": no <extProcessorList> or </httpServerConfig>");
        EXPECT_EQ(testing::read_file(kXml), "<other/>\n");
      },
      kLswsDirs);
}

// LiteSpeed Enterprise: Apache's file plus the ini files and the shield's hand-off, the test's
// upkeep steps, and a restart that waits for the unit.
TEST(LiteSpeed, FilesTestAndReload) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        installLSPHP("82");
        litespeedWriteFile(kCage, "", 0755);
        litespeedWriteFile(kXml, kXmlFixture, 0640);
        testing::RecordingRunner run;
        run.on("systemctl", {"is-active"}, {.out = "active\n"});
        sys::Env env(run);
        const testsupport::FakeSources sources;
        LiteSpeed ls(env, sources);
        Account bob{.username = "bob",
                    .home = "/home/bob",
                    .php_version = "7.4",
                    .sites = {{.domain = "b.com"}}};
        model::NodeSettings settings{.shield = true};
        sys::Tx tx = env.Begin();
        ASSERT_TRUE(ls.SyncAccount(tx, bob, settings));
        ASSERT_TRUE(ls.SyncGlobal(tx, {bob}, settings));
        EXPECT_NE(testing::read_file(Apache::ConfigFile("bob"))
                      .find("        AddHandler application/x-httpd-lsphp74 .php .phtml\n"),
                  std::string::npos);
        // The hand-off carries the relay key: LiteSpeed's group reads it, no account.
        const std::string key = testing::read_file("/etc/quillmar-shield/relay.key");
        ASSERT_EQ(key.size(), 65u);
        EXPECT_EQ(testing::read_file("/usr/share/quillmar-shield/www/.htaccess"),
                  "# Managed by Quillmar agent: quillmar-shield challenge proxy for LiteSpeed.\n"
                  "RewriteEngine On\n"
                  "RewriteRule ^(.*)$ http://quillmarshield/.well-known/quillmar-shield/$1"
                  "?key=" +
                      key.substr(0, 64) + "&ip=%{REMOTE_ADDR}&host=%{HTTP_HOST} [P,L]\n");
        struct stat st {};
        ASSERT_EQ(::stat("/usr/share/quillmar-shield/www/.htaccess", &st), 0);
        auto nobody = sys::GroupID("nobody");
        EXPECT_EQ(st.st_mode & 07777, nobody ? 0640u : 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        if (nobody) {
          EXPECT_EQ(st.st_gid, *nobody);
        }
        std::string node_ini =
            testing::read_file("/usr/local/lsws/lsphp82/etc/php.d/99-quillmar.ini");
        EXPECT_TRUE(node_ini.starts_with(
            "; Managed by Quillmar agent (Admin > MultiPHP INI). Do not edit.\n"
            "disable_functions = \""))
            << node_ini;
        EXPECT_TRUE(node_ini.ends_with("\"\nexpose_php = Off\n")) << node_ini;
        EXPECT_TRUE(std::filesystem::exists("/etc/quillmar/php-ini/bob/90-account.ini"));

        auto ctx = base::Context::background();
        ASSERT_TRUE(ls.Test(ctx));  // no /usr/sbin/httpd here: only the upkeep decides
        EXPECT_NE(testing::read_file(kXml).find("<path>/usr/local/sbin/quillmar-lsphp82</path>"),
                  std::string::npos);
        ASSERT_TRUE(ls.Reload(ctx));
        EXPECT_EQ(run.argv_lines(),
                  (std::vector<std::string>{
                      "ln -sfn quillmar-cage /usr/local/sbin/quillmar-lsphp82",
                      "/usr/local/lsws/bin/lswsctrl restart", "systemctl is-active lsws"}));

        sys::Tx rm = env.Begin();
        ASSERT_TRUE(ls.RemoveAccount(rm, bob));
        sys::Tx rm_again = env.Begin();
        ASSERT_TRUE(ls.RemoveAccount(rm_again, bob));  // already gone: no error
        EXPECT_FALSE(rm_again.Changed);
        // Turning the shield off leaves the hand-off file alone.
        sys::Tx off = env.Begin();
        ASSERT_TRUE(ls.SyncGlobal(off, {}, {}));
        EXPECT_TRUE(std::filesystem::exists("/usr/share/quillmar-shield/www/.htaccess"));
      },
      kLswsDirs);
}

// LiteSpeed Enterprise reads the account's Apache file: a protected directory is a plain location
// there that asks for its password file.
TEST(LiteSpeed, ProtectedDirectoryInTheApacheFile) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        testing::RecordingRunner run;
        sys::Env env(run);
        const testsupport::FakeSources sources;
        LiteSpeed ls(env, sources);
        const Account bob{.username = "bob",
                          .home = "/home/bob",
                          .php_version = "8.2",
                          .sites = {{.domain = "b.com"}}};
        litespeedWriteFile("/home/bob/public_html/a[1]/index.html", "a\n");
        litespeedWriteFile("/home/bob/.htpasswds/public_html/a[1]/passwd", "bob:x\n");
        sys::Tx tx = env.Begin();
        ASSERT_TRUE(ls.SyncAccount(tx, bob, {}));
        const std::string got = testing::read_file(Apache::ConfigFile("bob"));
        EXPECT_NE(got.find("    </IfModule>\n"
                           "    <LocationMatch \"^/a\\[1\\]/\">\n"
                           "        AuthType Basic\n"
                           "        AuthName \"Protected\"\n"
                           "        AuthUserFile \"/home/bob/.htpasswds/public_html/a[1]/passwd\"\n"
                           "        Require valid-user\n"
                           "        <IfModule access_compat_module>\n"
                           "            Satisfy All\n"
                           "        </IfModule>\n"
                           "    </LocationMatch>\n"
                           "</VirtualHost>\n"),
                  std::string::npos)
            << got;
      },
      kLswsDirs);
}

// The start-up hardening: changes once, restarts then, and is quiet the second time.
TEST(LiteSpeed, HardeningRestartsOnlyOnChange) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode(
      [] {
        installLSPHP("82");
        litespeedWriteFile(kCage, "", 0755);
        litespeedWriteFile(kXml, kXmlFixture, 0640);
        litespeedWriteFile("/usr/local/lsws/bin/lswsctrl", "", 0755);
        testing::RecordingRunner run;
        sys::Env env(run);
        auto ctx = base::Context::background();
        std::vector<Account> accounts = {{.username = "bob", .home = "/home/bob"},
                                         {.username = "eve", .home = "/home/eve"}};
        auto first = HardenLiteSpeed(ctx, env, accounts, {});
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_TRUE(*first);
        EXPECT_TRUE(std::filesystem::exists("/etc/quillmar/php-ini/eve/90-account.ini"));
        EXPECT_EQ(run.argv_lines(),
                  std::vector<std::string>{"/usr/local/lsws/bin/lswsctrl restart"});
        run.clear_calls();
        auto second = HardenLiteSpeed(ctx, env, accounts, {});
        ASSERT_TRUE(second);
        EXPECT_FALSE(*second);
        EXPECT_TRUE(run.argv_lines().empty());

        run.on("/usr/local/lsws/bin/lswsctrl", {}, {.err = "down\n", .exit_code = 1});
        auto failed = HardenLiteSpeed(ctx, env, {{.username = "zed", .home = "/home/zed"}}, {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "/usr/local/lsws/bin/lswsctrl: exit status 1: down");
      },
      kLswsDirs);
}

}  // namespace
}  // namespace quillmar::webserver
