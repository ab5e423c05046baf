// The nginx driver's files, compared with golden files and checked by the real nginx.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

using model::Account;
using model::Redirect;
using model::Site;

// The web group of the test node.
const int kAccessLogGID = testing::free_id();

std::string goldenPath(const std::string& name) {
  return std::string(QUILLMAR_TEST_SOURCE_DIR) + "/src/webserver/testdata/" + name + ".conf";
}

// Compares with the golden file; QUILLMAR_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const std::string& name, const std::string& got) {
  std::string path = goldenPath(name);
  if (std::getenv("QUILLMAR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, testing::read_file(path)) << "golden " << path;
}

struct NginxGoldenCase {
  std::string name;
  Account account;
  model::NodeSettings settings;
  std::vector<std::string> certs;
};

std::vector<NginxGoldenCase> nginxGoldenCases() {
  std::vector<Redirect> redirects = {
      {.path = "/old", .target = "https://a.com/new", .code = 301},
      {.path = "/shop/",
       .target = "https://shop.a.com/",
       .code = 302,
       .www = "none",
       .wildcard = true},
      {.path = "/a.b/c", .target = "https://a.com/?x=1&y=[2]", .code = 301, .www = "only"},
      {.path = "/", .target = "https://b.org", .code = 301, .www = "both"},
  };
  return {
      {"plain",
       {.username = "alice",
        .home = "/home/alice",
        .php_version = "8.2",
        .sites = {{.domain = "a.com",
                   .aliases = {"b.org", "www.a.com"},
                   .redirects = redirects,
                   .php_ini = {{"memory_limit", "256M"}, {"display_errors", "On"}}},
                  {.domain = "c.net", .docroot = "sites/c net", .php_version = "8.3"},
                  {.domain = "203.0.113.9", .modsec_off = true}}},
       {.shield = true, .shield_ai_bots = {"GPTBot", "Claude.Web", "x"}},
       {}},
      {"tls",
       {.username = "bob",
        .home = "/home/bob",
        .php_version = "8.2",
        .sites = {{.domain = "forced.com", .ssl = true, .force_https = true},
                  {.domain = "both.com", .ssl = true},
                  {.domain = "nocert.com", .ssl = true, .force_https = true}}},
       {.shield = true},
       {"forced.com", "both.com"}},
      {"suspended",
       {.username = "carol",
        .home = "/home/carol",
        .php_version = "8.2",
        .sites = {{.domain = "d.com",
                   .ssl = true,
                   .force_https = true,
                   .redirects = redirects,
                   .php_ini = {{"memory_limit", "256M"}}}},
        .suspended = true},
       {.shield = true, .shield_ai_bots = {"GPTBot"}},
       {"d.com"}},
  };
}

std::map<std::string, std::vector<Proxy>> goldenRoutes() {
  return {{"a.com", {{"/app/api", "/home/alice/apps/2.sock"}, {"/app", "/home/alice/apps/1.sock"}}},
          {"c.net", {{"/", "/home/alice/apps/3.sock"}}},
          {"d.com", {{"/app", "/home/carol/apps/1.sock"}}}};
}

// alice's password files: a directory of two sites' document root with one more below it, one
// with a space, one under an application's route (the route answers there), one on the ACME path,
// one above a document root (the whole site), one that nginx cannot name, a passwd that is no
// file, and links, which are not followed.
void protectAlice() {
  const std::string tree = "/home/alice/.htpasswds/";
  for (auto d :
       {"public_html/members", "public_html/members/deeper", "public_html/app/x", "sites",
        "public_html/a$b", "public_html/plain file", "public_html/.well-known/acme-challenge"}) {
    testsupport::writeFile(tree + d + "/passwd", "u:{SHA}t6h1/B6iKLkGEEG3zsS9PFKrPOM=\n");
  }
  std::filesystem::create_directories(tree + "public_html/not a file/passwd");
  std::filesystem::create_symlink(tree + "public_html/members", tree + "public_html/linked");
  std::filesystem::create_directories("/home/alice/elsewhere/in");
  testsupport::writeFile("/home/alice/elsewhere/in/passwd", "");
  std::filesystem::create_symlink("/home/alice/elsewhere", tree + "public_html/out");
}

// Every golden render, with the node-wide shield file, passes the real nginx's test.
TEST(Nginx, GoldenFilesPassTheRealTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (!testsupport::haveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testsupport::onTestNode([] {
    testsupport::addUsers({}, {{"nginx", kAccessLogGID}});
    protectAlice();
    execx::OS run;
    sys::Env env(run);
    internal::forgetNginxVersion();
    const testsupport::FakeSources sources(goldenRoutes());
    Nginx nginx(env, sources);
    for (const auto& c : nginxGoldenCases()) {
      SCOPED_TRACE(c.name);
      for (const auto& name : c.certs) testsupport::installCert(name);
      sys::Tx tx = env.Begin();
      ASSERT_TRUE(nginx.SyncAccount(tx, c.account, c.settings));
      ASSERT_TRUE(nginx.SyncGlobal(tx, {c.account}, c.settings));
      std::string file = Nginx::ConfigFile(c.account.username);
      expectGolden(c.name, testing::read_file(file));
      auto ctx = base::Context::background();
      auto tested = nginx.Test(ctx);
      EXPECT_TRUE(tested) << tested.error().message();
      std::filesystem::remove(file);
    }
    // The reason for the version question: an older nginx refuses "http2 on;".
    if (!internal::nginxHTTP2On(env)) {
      const auto cases = nginxGoldenCases();
      const auto& tls = cases[1];
      auto views = BuildViews(env, tls.account, tls.settings, nginx.sources());
      ASSERT_TRUE(views);
      sys::Tx tx = env.Begin();
      ASSERT_TRUE(tx.WriteFile(Nginx::ConfigFile("bob"), RenderNginx(*views, true), 0644));
      auto ctx = base::Context::background();
      auto tested = nginx.Test(ctx);
      ASSERT_FALSE(tested);
      EXPECT_NE(tested.error().message().find("unknown directive \"http2\""), std::string::npos)
          << tested.error().message();
    }
    // The node-wide file holds the relay key: root's alone.
    const std::string key = testing::read_file("/etc/quillmar-shield/relay.key");
    ASSERT_EQ(key.size(), 65u) << key;
    EXPECT_EQ(testing::read_file("/etc/nginx/conf.d/00-quillmar-shield.conf"),
              NginxShieldHTTP({"GPTBot"}, key.substr(0, 64)));
    struct stat st {};
    ASSERT_EQ(::stat("/etc/nginx/conf.d/00-quillmar-shield.conf", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_file("/etc/nginx/conf.d/00-quillmar.conf"), NginxHTTP());
    for (auto map : {"ip.map", "wl.map", "site.map", "ip.geo", "wl.nginx", "site.nginx"}) {
      EXPECT_EQ(testing::read_file(std::string("/etc/quillmar-shield/maps/") + map),
                "# Managed by quillmar-shield. Do not edit.\n");
    }
  });
}

// On nginx 1.25.1 and later the port-443 block says "http2 on;" instead.
TEST(Nginx, HTTP2FormFollowsTheVersion) {
  View v{.Domain = "a.com", .Names = {"a.com"}, .SSL = true};
  std::string old_form = RenderNginx({v}, false);
  std::string new_form = RenderNginx({v}, true);
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_EQ(replace(old_form, "    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n",
                    "    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n"),
            new_form);

  for (auto [out, want] : {std::pair{"nginx version: nginx/1.22.1", "listen 443 ssl http2;"},
                           std::pair{"nginx version: nginx/1.25.1", "http2 on;"}}) {
    testing::RecordingRunner run;
    run.on("nginx", {"-v"}, {.err = out});
    sys::Env env(run);
    internal::forgetNginxVersion();
    EXPECT_NE(RenderNginx({v}, internal::nginxHTTP2On(env)).find(want), std::string::npos);
    EXPECT_EQ(internal::nginxHTTP2On(env), std::string(want) == "http2 on;");
    EXPECT_EQ(run.calls().size(), 1u);  // asked once
  }
  internal::forgetNginxVersion();
}

// A TLS site is one server block on both ports, each directive of the site written once.
TEST(Nginx, TLSSiteIsOneBlockOnBothPorts) {
  View v{.Domain = "a.com",
         .Socket = "/run/a.sock",
         .Names = {"a.com", "www.a.com"},
         .SSL = true,
         .Cert = "/c.pem",
         .Key = "/k.pem",
         .AccessLog = "/var/log/quillmar/domlogs/a.com.log"};
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (bool force : {false, true}) {
    v.ForceHTTPS = force;
    std::string text = RenderNginx({v}, false);
    for (auto line : {"server {\n", "    listen 80;\n", "    listen 443 ssl http2;\n",
                      "    server_name a.com www.a.com;\n", "    ssl_certificate /c.pem;\n",
                      "    access_log /var/log/quillmar/domlogs/$server_name.log quillmar;\n",
                      "location ~ \\.(php|phtml)$ {\n", "    set $quillmar_fpm unix:/run/a.sock;\n",
                      "        fastcgi_pass $quillmar_fpm;\n"}) {
      EXPECT_EQ(count(text, line), 1u) << line;
    }
    EXPECT_EQ(count(text, "return 301 https://$host$request_uri;"), force ? 1u : 0u);
    EXPECT_EQ(text.find("error_log"), std::string::npos);
  }
  // Without the shield only the ACME path stays on plain HTTP; with it the shield's path too.
  v.Shield = true;
  EXPECT_NE(RenderNginx({v}, false).find("    if ($quillmar_to_https_shield) {\n"),
            std::string::npos);
}

// nginx -t needs a few descriptors whatever the number of sites: no log is opened per site.
TEST(Nginx, TestNeedsNoDescriptorPerSite) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (!testsupport::haveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testsupport::onTestNode([] {
    testsupport::addUsers({}, {{"nginx", kAccessLogGID}});
    execx::OS run;
    sys::Env env(run);
    const auto sources = testsupport::fakeSources();
    Nginx nginx(env, sources);
    model::NodeSettings settings{.shield = true};
    sys::Tx tx = env.Begin();
    for (int i = 0; i < 100; ++i) {
      Account a{.username = fmt::format("u{}", i),
                .home = fmt::format("/home/u{}", i),
                .php_version = "8.2"};
      for (auto s : {"a", "b", "c"}) {
        std::string domain = fmt::format("{}.u{}.test", s, i);
        a.sites.push_back({.domain = domain, .ssl = s[0] != 'c', .force_https = s[0] == 'a'});
        if (s[0] != 'c') testsupport::installCert(domain);
      }
      ASSERT_TRUE(nginx.SyncAccount(tx, a, settings));
    }
    ASSERT_TRUE(nginx.SyncGlobal(tx, {}, settings));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto ctx = base::Context::background();
    auto tested = nginx.Test(ctx);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(tested) << tested.error().message();
  });
}

// The workers open the access logs: each is made beforehand in the web server's group, writable
// by it and readable by nobody else (the logs hold every visitor's URLs), in a directory of root's
// and the web server's alone; an existing one keeps its owner and content, a link there is not
// followed.
TEST(Nginx, AccessLogsAreMadeForTheWorkers) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([&] {
    testsupport::addUsers({}, {{"nginx", kAccessLogGID}});
    if (::testing::Test::HasFatalFailure()) return;
    const gid_t group = kAccessLogGID;
    execx::OS run;
    sys::Env env(run);
    const auto sources = testsupport::fakeSources();
    Nginx nginx(env, sources);
    const std::string dir = "/var/log/quillmar/domlogs/";
    ::chmod(dir.c_str(), 0755);
    testsupport::writeFile(dir + "old.com.log", "kept\n");
    ::chmod((dir + "old.com.log").c_str(), 0664);
    testsupport::writeFile("/etc/quillmar/secret", "x\n");
    Account a{.username = "alice",
              .home = "/home/alice",
              .php_version = "8.2",
              .sites = {{.domain = "new.com"}, {.domain = "old.com"}}};
    sys::Tx tx = env.Begin();
    ASSERT_TRUE(nginx.SyncAccount(tx, a, {}));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group);
    for (auto [name, content] :
         {std::pair{"new.com.log", ""}, std::pair{"old.com.log", "kept\n"}}) {
      ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      EXPECT_EQ(st.st_gid, group) << name;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
      EXPECT_EQ(testing::read_file(dir + name), content) << name;
    }

    std::filesystem::create_symlink("/etc/quillmar/secret", dir + "link.com.log");
    Account b{.username = "bob",
              .home = "/home/bob",
              .php_version = "8.2",
              .sites = {{.domain = "link.com"}}};
    auto made = nginx.SyncAccount(tx, b, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "open /var/log/quillmar/domlogs/link.com.log: too many levels of symbolic links");
    ASSERT_EQ(::stat("/etc/quillmar/secret", &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
  });
}

TEST(Nginx, ModSecurityLineNeedsTheConnector) {
  for (auto [off, installed] : {std::pair{false, false}, std::pair{true, false},
                                std::pair{false, true}, std::pair{true, true}}) {
    View v{.Domain = "a.com", .Names = {"a.com"}, .ModSecOff = off, .NginxModSec = installed};
    EXPECT_EQ(RenderNginx({v}, false).find("    modsecurity off;\n") != std::string::npos,
              off && installed);
  }
  EXPECT_EQ(RenderNginx({}, false),
            "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n");
}

}  // namespace
}  // namespace quillmar::webserver
