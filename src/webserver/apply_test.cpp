// The transactional apply on the nginx driver: test, reload, rollback and the shield's site list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "testing/fake_clock.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "validate/validate.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

using model::Account;

const std::string kShieldConf = "/etc/nginx/conf.d/00-quillmar-shield.conf";
const std::string kSites = "/etc/quillmar-shield/sites.json";

Account alice(std::string domain = "a.com") {
  return Account{.username = "alice",
                 .home = "/home/alice",
                 .php_version = "8.2",
                 .sites = {{.domain = std::move(domain)}}};
}

// A file as a test sees it: content, permission bits and owner; "-" when missing.
std::string applyFileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid,
                     testing::read_file(path));
}

// A directory as a test sees it: kind, permission bits and owner; "-" when missing.
std::string dirState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{} {:o} {}:{}", S_ISDIR(st.st_mode) ? "dir" : "other", st.st_mode & 07777,
                     st.st_uid, st.st_gid);
}

void applyWriteOwned(const std::string& path, const std::string& content, mode_t mode, uid_t uid) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, uid + 1), 0);
}

// The commands an apply ran, without the version question of the renderer.
// The web group of the tests that need one.
const int kLogWebGID = testing::free_id();

std::vector<std::string> commands(const testing::RecordingRunner& run) {
  std::vector<std::string> out;
  for (auto& line : run.argv_lines()) {
    if (line != "nginx -v") out.push_back(line);
  }
  return out;
}

struct Node {
  testing::RecordingRunner run;
  sys::Env env{run};
  testsupport::FakeSources sources;
  Nginx nginx{env, sources};
  base::Context ctx = base::Context::background();
  model::NodeSettings settings{.shield = true};

  Node() {
    testsupport::addUsers({}, {{"nginx", kLogWebGID}});
    run.on("nginx", {"-v"}, {.err = "nginx version: nginx/1.22.1\n"});
  }
  // An apply as the accounts side runs it: the shield's site list follows a passed apply.
  base::Result<void> apply(const std::vector<Account>& all, bool remove, const Account& a) {
    run.clear_calls();
    auto applied = Apply(ctx, nginx, env, all, remove, a, settings);
    if (applied) UpdateShieldSites(env, nginx, all, remove ? a.username : "");
    return applied;
  }
};

TEST(Apply, WritesTestsReloadsAndSkipsWhenUnchanged) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    ASSERT_TRUE(node.apply({alice()}, false, alice()));
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"nginx -t", "systemctl reload nginx"}));
    EXPECT_NE(testing::read_file(Nginx::ConfigFile("alice")).find("server_name a.com www.a.com;"),
              std::string::npos);
    EXPECT_EQ(
        testing::read_file(kShieldConf),
        NginxShieldHTTP({}, testing::read_file("/etc/quillmar-shield/relay.key").substr(0, 64)));
    EXPECT_EQ(testing::read_file(kSites),
              "{\n \"web_server\": \"nginx\",\n \"sites\": [\n  {\n   \"vhost\": \"a.com\",\n"
              "   \"names\": [\n    \"a.com\",\n    \"www.a.com\"\n   ],\n"
              "   \"access_log\": \"/var/log/quillmar/domlogs/a.com.log\",\n"
              "   \"account\": \"alice\"\n  }\n ]\n}\n");

    // Unchanged: no test, no reload, and the site list is rewritten (here: recreated).
    std::filesystem::remove(kSites);
    ASSERT_TRUE(node.apply({alice()}, false, alice()));
    EXPECT_TRUE(commands(node.run).empty());
    EXPECT_TRUE(std::filesystem::exists(kSites));

    // Removing: the file goes, and the site list leaves the account out though it was passed.
    ASSERT_TRUE(node.apply({alice()}, true, alice()));
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"nginx -t", "systemctl reload nginx"}));
    EXPECT_FALSE(std::filesystem::exists(Nginx::ConfigFile("alice")));
    EXPECT_EQ(testing::read_file(kSites), "{\n \"web_server\": \"nginx\",\n \"sites\": []\n}\n");

    // Removing what is already gone changes nothing.
    ASSERT_TRUE(node.apply({}, true, alice()));
    EXPECT_TRUE(commands(node.run).empty());
  });
}

// A failed test puts back every touched file, node-wide ones included: content, mode, owner.
TEST(Apply, FailedTestRollsEverythingBack) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    applyWriteOwned(Nginx::ConfigFile("alice"), "# old account file\n", 0600, 1234);
    applyWriteOwned(kShieldConf, "# old shield maps\n", 0640, 2345);
    applyWriteOwned("/etc/quillmar-shield/maps/ip.geo", "1.2.3.4 c;\n", 0600, 3456);
    // The relay key made for the files is taken back with them.
    std::vector<std::string> paths = {Nginx::ConfigFile("alice"), kShieldConf,
                                      "/etc/quillmar-shield/relay.key"};
    for (auto map : {"ip.map", "wl.map", "site.map", "ip.geo", "wl.nginx", "site.nginx"}) {
      paths.push_back(std::string("/etc/quillmar-shield/maps/") + map);
    }
    std::vector<std::string> before;
    for (auto& p : paths) before.push_back(applyFileState(p));

    node.run.on("nginx", {"-t"},
                {.err = "nginx: [emerg] unknown directive \"x\"\n", .exit_code = 1});
    auto applied = node.apply({alice()}, false, alice());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              "nginx config test failed, changes rolled back: nginx: exit status 1: "
              "nginx: [emerg] unknown directive \"x\"");
    EXPECT_EQ(commands(node.run), std::vector<std::string>{"nginx -t"});
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(applyFileState(paths[i]), before[i]) << paths[i];
    EXPECT_FALSE(std::filesystem::exists(kSites));
  });
}

TEST(Apply, FailuresOutsideTheTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    // A render error: nothing written, the error unchanged, nothing run.
    Account bad = alice("not a domain");
    auto refused = node.apply({bad}, false, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), validate::SiteHost("not a domain").error().message());
    EXPECT_TRUE(commands(node.run).empty());
    EXPECT_FALSE(std::filesystem::exists(Nginx::ConfigFile("alice")));
    EXPECT_FALSE(std::filesystem::exists(kShieldConf));

    // A failed reload: its error, the tested files stay, no site list.
    node.run.on("systemctl", {"reload"}, {.err = "Job failed", .exit_code = 1});
    auto reloaded = node.apply({alice()}, false, alice());
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message(), "systemctl: exit status 1: Job failed");
    EXPECT_TRUE(std::filesystem::exists(Nginx::ConfigFile("alice")));
    EXPECT_FALSE(std::filesystem::exists(kSites));

    // A site list that cannot be written is only logged.
    std::filesystem::create_directories(kSites);
    node.run.on("systemctl", {"reload"}, {});
    ::testing::internal::CaptureStderr();
    auto applied = node.apply({alice("b.com")}, false, alice("b.com"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_NE(err.find(" quillmar-shield sites: "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));
  });
}

// Every site logs to /var/log/quillmar/domlogs, and nginx's test fails while that directory is
// missing: both applies make it (with its parents, 0755 whatever the umask) before they test.
TEST(Apply, MakesTheLogDirectoryBeforeTheTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  const std::string dir = "/var/log/quillmar/domlogs";
  using Call = std::function<base::Result<void>(Node&)>;
  std::pair<std::string, Call> calls[] = {
      {"Apply", [](Node& n) { return n.apply({alice()}, false, alice()); }},
      {"ApplyMany",
       [](Node& n) { return ApplyMany(n.ctx, n.nginx, n.env, {alice()}, n.settings); }},
  };
  for (const auto& [name, call] : calls) {
    // A fresh /var/log: not even /var/log/quillmar exists.
    testsupport::onTestNode(
        [&] {
          std::filesystem::remove_all("/var/log/quillmar");
          ::umask(077);
          Node node;
          std::vector<std::string> at_test;
          node.run.on_call([&](const execx::Cmd& cmd) -> std::optional<testing::Reply> {
            if (cmd.Name == "nginx" && cmd.Args == std::vector<std::string>{"-t"}) {
              at_test.push_back(dirState(dir) + " " + dirState("/var/log/quillmar"));
            }
            return std::nullopt;
          });
          auto applied = call(node);
          ASSERT_TRUE(applied) << name << ": " << applied.error().message();
          // The sites' logs are root's and the web server's alone.
          EXPECT_EQ(at_test,
                    std::vector<std::string>{fmt::format("dir 750 0:{} dir 755 0:0", kLogWebGID)})
              << name;
        },
        {"/var/log"});
  }
}

TEST(ApplyMany, OneTestOneReload) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    Account bob{.username = "bob",
                .home = "/home/bob",
                .php_version = "8.2",
                .sites = {{.domain = "b.com"}}};
    node.run.clear_calls();
    ASSERT_TRUE(ApplyMany(node.ctx, node.nginx, node.env, {alice(), bob}, node.settings));
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"nginx -t", "systemctl reload nginx"}));
    EXPECT_FALSE(std::filesystem::exists(kShieldConf));  // no node-wide files
    node.run.clear_calls();
    ASSERT_TRUE(ApplyMany(node.ctx, node.nginx, node.env, {alice(), bob}, node.settings));
    EXPECT_TRUE(commands(node.run).empty());
  });
}

// httpd holds every site's log files open: its open-file limit follows the node's sites, and a new
// limit starts it again (a graceful reload would keep the old one).
TEST(Apply, HttpdOpenFileLimitFollowsTheSites) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    Apache apache{node.env, node.sources};
    const std::string limits = "/etc/systemd/system/httpd.service.d/quillmar-limits.conf";
    auto apply = [&](const std::vector<Account>& all, const Account& a) {
      node.run.clear_calls();
      return Apply(node.ctx, apache, node.env, all, false, a, node.settings);
    };
    ASSERT_TRUE(apply({alice()}, alice()));
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"httpd -t", "systemctl daemon-reload",
                                                            "systemctl restart httpd"}));
    EXPECT_EQ(testing::read_file(limits), "[Service]\nLimitNOFILE=8192\n");

    // A change within the same limit: a graceful reload.
    std::vector<Account> all = {alice("c.com")};
    ASSERT_TRUE(apply(all, all[0]));
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"httpd -t", "systemctl reload httpd"}));

    // A node that outgrows it: the next power of two, and a start again.
    for (int i = 0; i < 1800; ++i) all.push_back(Account{.username = fmt::format("u{}", i)});
    ASSERT_TRUE(apply(all, all[0]));
    EXPECT_EQ(testing::read_file(limits), "[Service]\nLimitNOFILE=16384\n");
    EXPECT_EQ(commands(node.run), (std::vector<std::string>{"httpd -t", "systemctl daemon-reload",
                                                            "systemctl restart httpd"}));
  });
}

// The nginx unit's reload becomes a signal to the master: written once, with a daemon-reload.
TEST(NginxSignalReload, WritesTheDropInOnce) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    std::ofstream("/etc/systemd/system/nginx.service") << "[Service]\n";
    std::filesystem::remove(std::string(NginxReloadDropIn()));  // copied from the machine
    node.run.clear_calls();
    auto wrote = NginxSignalReload(node.ctx, node.env);
    ASSERT_TRUE(wrote.ok()) << wrote.error().message();
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(node.run.argv_lines(), std::vector<std::string>{"systemctl daemon-reload"});
    EXPECT_NE(testing::read_file(std::string(NginxReloadDropIn()))
                  .find("[Service]\nExecReload=\nExecReload=/bin/kill -s HUP $MAINPID\n"),
              std::string::npos);
    node.run.clear_calls();
    EXPECT_FALSE(NginxSignalReload(node.ctx, node.env).value());
    EXPECT_TRUE(node.run.argv_lines().empty());
  });
}

TEST(RefreshShieldSites, SortedWithoutSuspended) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    Account zed{.username = "zed",
                .home = "/home/zed",
                .php_version = "8.2",
                .sites = {{.domain = "a.org"}, {.domain = "www.m.org"}}};
    Account sus = alice("b.com");
    sus.username = "sus";
    sus.suspended = true;
    ASSERT_TRUE(RefreshShieldSites(node.env, node.nginx, {zed, sus, alice("z.com")}, {}));
    std::string got = testing::read_file(kSites);
    EXPECT_LT(got.find("\"vhost\": \"a.org\""), got.find("\"vhost\": \"www.m.org\""));
    EXPECT_LT(got.find("\"vhost\": \"www.m.org\""), got.find("\"vhost\": \"z.com\""));
    EXPECT_EQ(got.find("b.com"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(kSites.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  });
}

// A record the views refuse stops the list with the views' error and leaves the old list; a
// suspended account is not looked at.
TEST(RefreshShieldSites, InvalidRecordKeepsTheOldList) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    Account bad_user = alice("b.com");
    bad_user.username = "Bob";
    Account bad_alias = alice("b.com");
    bad_alias.sites[0].aliases = {"203.0.113.7"};
    Account bad_php = alice("b.com");
    bad_php.sites.push_back({.domain = "c.com", .php_version = "eight"});
    Account bad_root = alice("b.com");
    bad_root.sites[0].docroot = "a;b";
    Account bad_redirect = alice("b.com");
    bad_redirect.sites[0].redirects = {{.path = "/x", .target = "https://t.com", .code = 307}};
    for (const Account& bad : {bad_user, bad_alias, bad_php, bad_root, bad_redirect}) {
      testsupport::writeFile(kSites, "old\n");
      auto views = BuildViews(node.env, bad, {}, node.nginx.sources());
      ASSERT_FALSE(views);
      auto refreshed = RefreshShieldSites(node.env, node.nginx, {alice(), bad}, {});
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().message(), views.error().message());
      EXPECT_EQ(testing::read_file(kSites), "old\n");

      Account suspended = bad;
      suspended.suspended = true;
      ASSERT_TRUE(RefreshShieldSites(node.env, node.nginx, {alice(), suspended}, {}));
      EXPECT_NE(testing::read_file(kSites).find("\"vhost\": \"a.com\""), std::string::npos);
    }
  });
}

// The list's exact bytes over a mixed node: input out of user order, aliases (repeated, with and
// without www), www and IP domains, a vhost held by two accounts, suspended and site-less
// accounts, and site fields the list does not show.
TEST(RefreshShieldSites, Golden) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  testsupport::onTestNode([] {
    Node node;
    Account zoe{.username = "zoe",
                .home = "/home/zoe",
                .php_version = "8.2",
                .sites = {{.domain = "zoe.example",
                           .aliases = {"www.zoe-alias.net", "other.org", "zoe.example"}},
                          {.domain = "203.0.113.9"},
                          {.domain = "www.shop.example", .aliases = {"shop.example"}}}};
    Account amy{
        .username = "amy",
        .home = "/home/amy",
        .php_version = "8.2",
        .sites = {{.domain = "b.example",
                   .ssl = true,
                   .force_https = true,
                   .redirects = {{.path = "/old", .target = "https://b.example/new", .code = 301}},
                   .php_ini = {{"memory_limit", "256M"}}},
                  {.domain = "a.example", .docroot = "sites/a", .php_version = "8.3"}}};
    Account bob{.username = "bob",
                .home = "/home/bob",
                .php_version = "8.2",
                .sites = {{.domain = "b.example", .aliases = {"www.b.example", "c.example"}}}};
    Account sus = alice("a0.example");
    sus.username = "sus";
    sus.suspended = true;
    Account eve{.username = "eve", .home = "/home/eve", .php_version = "8.2"};
    testsupport::installCert("b.example");
    ASSERT_TRUE(RefreshShieldSites(node.env, node.nginx, {zoe, sus, bob, eve, amy}, node.settings));
    std::string want = testing::read_file(kSites);
    testsupport::expectGoldenFile("shield_sites.json", want);

    // The same list again leaves the file alone; a list of the same length that differs in one
    // byte is replaced.
    auto inode = [] {
      struct stat st {};
      return ::stat(kSites.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ino_t first = inode();
    auto refresh = [&] {
      ASSERT_TRUE(RefreshShieldSites(node.env, node.nginx, {zoe, sus, bob, eve, amy}, {}));
    };
    refresh();
    EXPECT_EQ(inode(), first);
    std::string changed = want;
    changed[changed.size() - 3] = 'x';
    applyWriteOwned(kSites, changed, 0600, 0);
    refresh();
    EXPECT_EQ(applyFileState(kSites), "644 0:0 " + want);
  });
}

}  // namespace
}  // namespace quillmar::webserver

namespace quillmar::webserver {
namespace {

using quillmar::testing::StepClock;

TEST(WaitActive, ChecksOnceASecondUntilActiveOrLate) {
  using namespace std::chrono_literals;
  struct Case {
    int active_on_call;  // 0: never
    std::string want;
    size_t calls;
  } cases[] = {
      {3, "", 3}, {0, "lsws did not become active", 22},  // the first check after 20 s is the last
  };
  for (const auto& c : cases) {
    testing::RecordingRunner run;
    int n = 0;
    run.on_call([&](const execx::Cmd&) -> std::optional<testing::Reply> {
      ++n;
      if (c.active_on_call != 0 && n >= c.active_on_call) return testing::Reply{.out = "active\n"};
      return testing::Reply{.out = "activating\n", .exit_code = 3};
    });
    sys::Env env(run);
    StepClock clock;
    auto waited = WaitActive(base::Context::background(), env, "lsws", 20s, clock);
    EXPECT_EQ(waited ? "" : waited.error().message(), c.want);
    EXPECT_EQ(run.calls().size(), c.calls);
    EXPECT_EQ(run.argv_lines().back(), "systemctl is-active lsws");
  }

  testing::RecordingRunner run;
  sys::Env env(run);
  StepClock clock;
  auto ctx = base::Context::background().with_cancel();
  ctx.cancel();
  auto waited = WaitActive(ctx, env, "lsws", 20s, clock);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::is(waited.error(), base::errc::canceled));
  EXPECT_EQ(run.calls().size(), 1u);
}

}  // namespace
}  // namespace quillmar::webserver
