// The rebuild of all accounts and the web-server switch on a private node: real useradd, getent
// and nginx -t in a private mount namespace; systemctl and httpd -t through the recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "accounts/webswitch.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_clock.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "validate/validate.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using ::testing::HasSubstr;

const std::set<std::string, std::less<>> kReal = {"useradd", "usermod", "chpasswd", "getent",
                                                  "nginx"};

using quillmar::testing::StepClock;

struct RebuildNode {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestManager> mgr;
  std::unique_ptr<WebSwitch> web;
  StepClock clock;

  void setUp() {
    run.run_for_real([](const execx::Cmd& cmd) { return kReal.contains(cmd.Name); });
    run.on("systemctl", {"is-active"}, {.out = "active\n"});
    execx::OS os;
    for (auto g : {"nginx", "apache"}) {
      (void)os.Run(base::Context::background(), {.Name = "groupadd", .Args = {g}});
    }
    std::error_code ec;
    fs::remove("/etc/nginx/sites-enabled/default", ec);
    fs::create_directories("/var/log/quillmar/domlogs", ec);
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    ASSERT_TRUE(store->UpdateSettings([](model::NodeSettings& ns) { ns.web_server = "nginx"; }));
    config::Config cfg;
    cfg.home_base = "/home";
    mgr = std::make_unique<TestManager>(env, cfg, *store,
                                        Options{.socket_wait = std::chrono::milliseconds(0),
                                                .settle_pause = std::chrono::milliseconds(0),
                                                .cage_config = dir.sub("cage.json")});
    web = std::make_unique<WebSwitch>(*mgr, env, *store, mgr->php, mgr->apps, clock);
  }
  // The commands run since the last call, without user look-ups and the version question.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& l : run.argv_lines()) {
      if (!l.starts_with("getent ") && l != "nginx -v") out.push_back(l);
    }
    run.clear_calls();
    return out;
  }
  std::vector<std::string> rebuild() {
    run.clear_calls();
    std::vector<std::string> out;
    for (const auto& e : mgr->Rebuild(base::Context::background())) out.push_back(e.message());
    return out;
  }
};

void onRebuildNode(const std::function<void(RebuildNode&)>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs nginx and useradd";
  }
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/opt", "/var/log/nginx", "/var/log/quillmar",
                 "/var/lib/quillmar", "/usr/local/sbin"},
       .keep = {"/etc"}},
      [&] {
        if (::unshare(CLONE_NEWNET) != 0) {
          ADD_FAILURE() << "unshare(CLONE_NEWNET)";
          return;
        }
        // Ids no process of another test binary runs as.
        std::string defs;
        for (const auto& line : base::split(read_file("/etc/login.defs"), "\n")) {
          if (!line.starts_with("UID_MIN") && !line.starts_with("GID_MIN")) defs += line + "\n";
        }
        std::ofstream("/etc/login.defs", std::ios::trunc)
            << defs << "UID_MIN 47000\nGID_MIN 47000\n";
        // A standalone agent on this machine leaves its unit drop-ins in the /etc copied here;
        // this node starts without them.
        for (const auto& unit : std::filesystem::directory_iterator("/etc/systemd/system")) {
          if (unit.path().extension() != ".d") continue;
          for (const auto& f : std::filesystem::directory_iterator(unit.path())) {
            if (f.path().filename().string().starts_with("quillmar-")) std::filesystem::remove(f);
          }
        }
        RebuildNode n;
        n.setUp();
        if (!::testing::Test::HasFatalFailure()) body(n);
      });
}

model::Account rebuildAccount(const std::string& user, std::vector<std::string> domains) {
  model::Account a;
  a.username = user;
  a.php_version = "8.2";
  for (auto& d : domains) a.sites.push_back(model::Site{.domain = std::move(d)});
  return a;
}

std::string conf(const std::string& user) {
  return "/etc/nginx/conf.d/quillmar_" + user + ".conf";
}

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// Three synced accounts; the shield is then turned on, which every account's file shows.
void threeAccounts(RebuildNode& n) {
  for (auto [user, domain] :
       {std::pair{"alice", "a.example"}, {"bob", "b.example"}, {"carol", "c.example"}}) {
    auto synced = n.mgr->Sync(bg(), rebuildAccount(user, {domain}));
    ASSERT_TRUE(synced) << synced.error().message();
  }
  ASSERT_TRUE(n.store->UpdateSettings([](model::NodeSettings& s) { s.shield = true; }));
}

TEST(Rebuild, AllAccountsOneTestOneReload) {
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = read_file(conf("bob"));
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    auto steps = n.steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "nginx -t"), 1)
        << ::testing::PrintToString(steps);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "systemctl reload nginx"), 1);
    // The user slices' controls, one call per account.
    std::vector<std::string> set;
    std::copy_if(steps.begin(), steps.end(), std::back_inserter(set),
                 [](const std::string& l) { return l.starts_with("systemctl set-property "); });
    std::sort(set.begin(), set.end());
    std::vector<std::string> slices;
    for (auto user : {"alice", "bob", "carol"}) {
      EXPECT_THAT(read_file(conf(user)), HasSubstr("quillmar-shield")) << user;
      slices.push_back(
          fmt::format("systemctl set-property user-{}.slice ", n.store->Account(user)->uid));
    }
    std::sort(slices.begin(), slices.end());
    ASSERT_EQ(set.size(), slices.size()) << ::testing::PrintToString(steps);
    for (std::size_t i = 0; i < set.size(); ++i) {
      EXPECT_THAT(set[i], ::testing::StartsWith(slices[i]));
    }
    EXPECT_NE(read_file(conf("bob")), before);
    EXPECT_TRUE(fs::exists("/etc/nginx/conf.d/00-quillmar-shield.conf"));

    // Nothing changed since: neither a test nor a reload.
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    for (const auto& s : n.steps())
      EXPECT_FALSE(s.starts_with("nginx") || s.ends_with("reload nginx")) << s;
  });
}

// Failed accounts do not stop the others, and each error names its account.
TEST(Rebuild, FailuresStayWithTheirAccount) {
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    // bob's record went bad in the store.
    auto bob = *n.store->Account("bob");
    bob.php_version = "9";
    ASSERT_TRUE(n.store->PutAccount(bob));
    auto errs = n.rebuild();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], "bob: " + validate::PHPVersion("9").error().message());
    EXPECT_THAT(read_file(conf("carol")), HasSubstr("quillmar-shield"));
    EXPECT_THAT(read_file(conf("bob")), ::testing::Not(HasSubstr("quillmar-shield")));
    // A slice whose controls cannot be set fails its account alone, after its files were
    // written; the others' slices are still set.
    bob.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(bob));
    n.run.on("systemctl", {"set-property", fmt::format("user-{}.slice", bob.uid)},
             {.err = "Failed to set unit properties\n", .exit_code = 1});
    errs = n.rebuild();
    ASSERT_EQ(errs.size(), 1u) << ::testing::PrintToString(errs);
    EXPECT_THAT(errs[0], ::testing::StartsWith("bob: systemctl: exit status 1"));
    EXPECT_THAT(read_file(conf("bob")), HasSubstr("quillmar-shield"));
    const auto steps = n.steps();
    EXPECT_EQ(std::count_if(
                  steps.begin(), steps.end(),
                  [](const std::string& l) { return l.starts_with("systemctl set-property "); }),
              3);
  });
  // A file the server refuses: the batch's test fails, and the accounts are then applied one by
  // one, so that only the refused one fails.
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    auto bob = *n.store->Account("bob");
    bob.sites[0].ssl = true;
    ASSERT_TRUE(n.store->PutAccount(bob));
    for (auto f : {"fullchain.pem", "privkey.pem"}) {
      fs::create_directories("/etc/quillmar/ssl/b.example");
      std::ofstream("/etc/quillmar/ssl/b.example/" + std::string(f)) << "not PEM\n";
    }
    const std::string before = read_file(conf("bob"));
    auto errs = n.rebuild();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_THAT(errs[0], ::testing::StartsWith(
                             "bob: nginx config test failed, changes rolled back: nginx: "));
    EXPECT_EQ(read_file(conf("bob")), before);
    EXPECT_THAT(read_file(conf("alice")), HasSubstr("quillmar-shield"));
    EXPECT_THAT(read_file(conf("carol")), HasSubstr("quillmar-shield"));
  });
  // Two stored accounts claiming one name both fail, each naming the other.
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    auto carol = *n.store->Account("carol");
    carol.sites[0].aliases = {"shop.a.example"};
    ASSERT_TRUE(n.store->PutAccount(carol));
    EXPECT_THAT(n.rebuild(),
                ::testing::ElementsAre(
                    "alice: domain a.example conflicts with domain ownership by carol on this node",
                    "carol: domain shop.a.example conflicts with domain ownership by alice on this "
                    "node"));
  });
}

// The mail stack installed beneath the test's directory, and three accounts synced with a mail
// domain each.
void threeMailAccounts(RebuildNode& n) {
  auto& f = n.mgr->Mail.Files;
  f.installed = n.dir.sub("mail/installed");
  f.postfix = n.dir.sub("mail/postfix");
  f.dovecot = n.dir.sub("mail/dovecot");
  f.rspamd_settings = n.dir.sub("mail/rspamd-settings.conf");
  f.dkim = n.dir.sub("mail/dkim");
  f.sso_store = n.dir.sub("mail/sso.json");
  f.os_root = n.dir.sub("mail/os");
  for (const auto& d : {f.postfix, f.dovecot + "/users", f.dkim, f.os_root}) {
    fs::create_directories(d);
  }
  std::ofstream(f.installed) << "";
  for (auto [user, domain] :
       {std::pair{"alice", "a.example"}, {"bob", "b.example"}, {"carol", "c.example"}}) {
    model::Account a = rebuildAccount(user, {domain});
    a.mail = model::Mail{};
    a.mail->domains = {
        {.domain = domain,
         .routing = "local",
         .mailboxes = {{.user = "info",
                        .password_hash = "$6$Qm7salt1$dTgJ7uqZ637U3KX8UGtMuAEcXivUbw2xKLoN1hIQP"
                                         "nwj/AnUs4Jrj90ZfDtHEkLinwMcPilhZnBNUe452XefT/"}}}};
    n.run.clear_calls();
    auto synced = n.mgr->Sync(bg(), a);
    ASSERT_TRUE(synced) << synced.error().message();
  }
}

std::vector<std::string> matching(const std::vector<std::string>& steps, std::string_view head) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.starts_with(head)) out.push_back(s);
  }
  return out;
}

// Each account's sync writes its own mail files; the tables of all accounts are written and
// compiled once per rebuild, not once per account, and their failure is every account's.
TEST(Rebuild, MailTablesOncePerRebuild) {
  onRebuildNode([](RebuildNode& n) {
    threeMailAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string postfix = n.mgr->Mail.Files.postfix;
    std::vector<std::string> tables;
    for (auto t : {"domains", "mailboxes", "aliases", "senders", "rcpt_access", "sasl_access",
                   "login_senders"}) {
      tables.push_back(fmt::format("postmap hash:{}/{}", postfix, t));
    }
    // A single sync still rebuilds the tables itself.
    EXPECT_EQ(matching(n.steps(), "postmap "), tables);

    // Every account's own files and the spam filter's settings are written again.
    fs::remove_all(n.mgr->Mail.Files.dovecot + "/users");
    fs::create_directories(n.mgr->Mail.Files.dovecot + "/users");
    fs::remove(n.mgr->Mail.Files.rspamd_settings);
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    const auto steps = n.steps();
    EXPECT_EQ(matching(steps, "postmap "), tables) << ::testing::PrintToString(steps);
    EXPECT_THAT(matching(steps, "systemctl reload-or-restart rspamd"), ::testing::SizeIs(1));
    EXPECT_THAT(matching(steps, "chgrp dovecot "), ::testing::SizeIs(3));
    for (auto d : {"a.example", "b.example", "c.example"}) {
      EXPECT_THAT(read_file(n.mgr->Mail.Files.dovecot + "/users/" + d),
                  HasSubstr("info@" + std::string(d)));
    }
    EXPECT_FALSE(n.mgr->Mail.DeferRebuild);

    n.run.on("postmap", {}, {.err = "postmap: fatal: no space\n", .exit_code = 1});
    EXPECT_THAT(n.rebuild(), ::testing::ElementsAre(
                                 ::testing::StartsWith("alice: mail: postmap: exit status 1"),
                                 ::testing::StartsWith("bob: mail: postmap: exit status 1"),
                                 ::testing::StartsWith("carol: mail: postmap: exit status 1")));
    EXPECT_EQ(matching(n.steps(), "postmap "), std::vector<std::string>{tables[0]});
  });
}

// A rebuild writes every account's pools and brings each changed PHP version's service in line
// once after them, not once per account; a version whose reload fails fails every account that
// wrote a pool of it, which is then neither rendered nor stored again.
TEST(Rebuild, PHPServicesOncePerVersion) {
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    // carol moves to 8.1 in the store; every pool is written again.
    auto carol = *n.store->Account("carol");
    carol.php_version = "8.1";
    ASSERT_TRUE(n.store->PutAccount(carol));
    for (auto user : {"alice", "bob"}) {
      fs::remove(fmt::format("/etc/opt/remi/php82/php-fpm.d/{}.conf", user));
    }
    // The services' steps, without the user slices' limits.
    auto services = [](const std::vector<std::string>& steps) {
      std::vector<std::string> out;
      for (const auto& s : matching(steps, "systemctl ")) {
        if (!s.starts_with("systemctl set-property ")) out.push_back(s);
      }
      return out;
    };
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    auto steps = n.steps();
    EXPECT_THAT(services(steps),
                ::testing::ElementsAre(
                    // 8.1's first pool brings its open-file limit.
                    "systemctl daemon-reload", "systemctl enable php81-php-fpm",
                    "systemctl restart php81-php-fpm", "systemctl enable php82-php-fpm",
                    "systemctl reload-or-restart php82-php-fpm", "systemctl reload nginx",
                    // carol's 8.2 pool is gone after the render.
                    "systemctl enable php82-php-fpm", "systemctl reload-or-restart php82-php-fpm"))
        << ::testing::PrintToString(steps);
    EXPECT_TRUE(fs::exists("/etc/opt/remi/php81/php-fpm.d/carol.conf"));
    EXPECT_TRUE(fs::exists("/etc/opt/remi/php82/php-fpm.d/alice.conf"));
    EXPECT_FALSE(fs::exists("/etc/opt/remi/php82/php-fpm.d/carol.conf"));
    // Nothing changed since: no PHP-FPM work at all.
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    EXPECT_THAT(services(n.steps()), ::testing::IsEmpty());

    // The 8.2 reload fails: alice and bob, who wrote 8.2 pools, fail with it; carol does not.
    ASSERT_TRUE(n.store->UpdateSettings([](model::NodeSettings& s) { s.shield = false; }));
    for (auto user : {"alice", "bob"}) {
      fs::remove(fmt::format("/etc/opt/remi/php82/php-fpm.d/{}.conf", user));
    }
    n.run.on("systemctl", {"reload-or-restart", "php82-php-fpm"},
             {.err = "Job for php82-php-fpm.service failed.\n", .exit_code = 1});
    const std::string bob_before = read_file(conf("bob"));
    auto errs = n.rebuild();
    ASSERT_EQ(errs.size(), 2u) << ::testing::PrintToString(errs);
    EXPECT_THAT(errs[0], ::testing::StartsWith("alice: php-fpm reload: systemctl: "));
    EXPECT_THAT(errs[0], HasSubstr("Job for php82-php-fpm.service failed."));
    EXPECT_THAT(errs[1], ::testing::StartsWith("bob: php-fpm reload: systemctl: "));
    EXPECT_EQ(read_file(conf("bob")), bob_before);
    EXPECT_THAT(read_file(conf("carol")), ::testing::Not(HasSubstr("quillmar-shield")));
    steps = n.steps();
    EXPECT_THAT(matching(steps, "systemctl reload-or-restart php82"), ::testing::SizeIs(1));
  });
}

// The pools are reloaded while nginx tests the rendered tree; nginx is reloaded only after the
// pools are live. A failed pool reload and a refused file each still fail their own accounts,
// and what the failed ones had before stays in place.
TEST(Rebuild, PoolsReloadWhileTheTreeIsTested) {
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    for (auto user : {"alice", "bob", "carol"}) {
      fs::remove(fmt::format("/etc/opt/remi/php82/php-fpm.d/{}.conf", user));
    }
    // The reload holds until the test has begun (or gives up after a while).
    auto test_began = [&n] {
      for (int i = 0; i < 500; ++i) {
        auto lines = n.run.argv_lines();
        if (std::find(lines.begin(), lines.end(), "nginx -t") != lines.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    std::atomic<bool> overlapped{false};
    n.run.on_call([&](const execx::Cmd& c) -> std::optional<quillmar::testing::Reply> {
      if (c.Name != "systemctl" || c.Args.size() != 2 || c.Args[0] != "reload-or-restart") {
        return std::nullopt;
      }
      overlapped = test_began();
      return quillmar::testing::Reply{};
    });
    EXPECT_THAT(n.rebuild(), ::testing::IsEmpty());
    EXPECT_TRUE(overlapped);
    auto steps = n.steps();
    auto pools = std::find(steps.begin(), steps.end(), "systemctl reload-or-restart php82-php-fpm");
    auto web = std::find(steps.begin(), steps.end(), "systemctl reload nginx");
    EXPECT_LT(pools, web) << ::testing::PrintToString(steps);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "nginx -t"), 1);

    // Both at once: the 8.2 reload fails alice and bob (carol moved to 8.1), and nginx refuses
    // carol's certificate.
    auto carol = *n.store->Account("carol");
    carol.php_version = "8.1";
    carol.sites[0].ssl = true;
    ASSERT_TRUE(n.store->PutAccount(carol));
    fs::create_directories("/etc/quillmar/ssl/c.example");
    for (auto f : {"fullchain.pem", "privkey.pem"}) {
      std::ofstream("/etc/quillmar/ssl/c.example/" + std::string(f)) << "not PEM\n";
    }
    ASSERT_TRUE(n.store->UpdateSettings([](model::NodeSettings& s) { s.shield = false; }));
    for (auto user : {"alice", "bob"}) {
      fs::remove(fmt::format("/etc/opt/remi/php82/php-fpm.d/{}.conf", user));
    }
    n.run.on("systemctl", {"reload-or-restart", "php82-php-fpm"},
             {.err = "Job for php82-php-fpm.service failed.\n", .exit_code = 1});
    std::map<std::string, std::string> before;
    for (auto user : {"alice", "bob", "carol"}) before[user] = read_file(conf(user));
    EXPECT_THAT(n.rebuild(),
                ::testing::ElementsAre(
                    ::testing::StartsWith("alice: php-fpm reload: systemctl: "),
                    ::testing::StartsWith("bob: php-fpm reload: systemctl: "),
                    ::testing::StartsWith(
                        "carol: nginx config test failed, changes rolled back: nginx: ")));
    for (auto user : {"alice", "bob", "carol"}) EXPECT_EQ(read_file(conf(user)), before[user]);
    steps = n.steps();
    EXPECT_THAT(matching(steps, "systemctl reload nginx"), ::testing::IsEmpty());
  });
}

TEST(SwitchWebServer, DryRunFailureAndSwitch) {
  onRebuildNode([](RebuildNode& n) {
    threeAccounts(n);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(WritePasswdFile("/home/alice", n.store->Account("alice")->uid,
                                *sys::GroupID("nginx"), "private", "u:$6$salt$hash\n"));
    webserver::SwitchPlan plan;

    auto unknown = n.web->SwitchWebServer(bg(), "caddy", false, plan);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown web server \"caddy\"");
    EXPECT_EQ(plan.to, "");

    n.run.clear_calls();
    ASSERT_TRUE(n.web->SwitchWebServer(bg(), "apache", true, plan));
    EXPECT_EQ(plan.from, "nginx");
    EXPECT_EQ(plan.accounts, 3);
    EXPECT_EQ(n.steps(), std::vector<std::string>{});
    EXPECT_EQ(n.store->Settings().web_server, "nginx");

    // httpd never becomes active: the old server comes back and stays the stored one.
    n.run.on("systemctl", {"is-active", "httpd"}, {.out = "failed\n", .exit_code = 3});
    auto failed = n.web->SwitchWebServer(bg(), "apache", false, plan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "apache failed to start, rolled back to nginx: httpd did not become active");
    EXPECT_EQ(n.store->Settings().web_server, "nginx");
    EXPECT_TRUE(fs::exists(conf("alice")));
    EXPECT_FALSE(fs::exists("/etc/httpd/conf.d/quillmar_alice.conf"));
    // The pools prepared for Apache are back on nginx's group and restarted, so the sites answer
    // as before the attempt.
    EXPECT_THAT(read_file("/etc/opt/remi/php82/php-fpm.d/alice.conf"),
                HasSubstr("listen.group = nginx"));
    {
      auto steps = n.steps();
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "systemctl restart php82-php-fpm"), 2)
          << ::testing::PrintToString(steps);
    }

    n.run.on("systemctl", {"is-active", "httpd"}, {.out = "active\n"});
    n.run.clear_calls();
    auto switched = n.web->SwitchWebServer(bg(), "apache", false, plan);
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(n.store->Settings().web_server, "apache");
    auto steps = n.steps();
    // Every PHP-FPM version in use restarts before the switch.
    auto restart = std::find(steps.begin(), steps.end(), "systemctl restart php82-php-fpm");
    auto stop = std::find(steps.begin(), steps.end(), "systemctl disable --now nginx");
    EXPECT_LT(restart, stop) << ::testing::PrintToString(steps);
    EXPECT_FALSE(fs::exists(conf("alice")));
    EXPECT_TRUE(fs::exists("/etc/httpd/conf.d/quillmar_alice.conf"));
    const gid_t apache = *sys::GroupID("apache");
    for (auto path : {"/home/alice/public_html", "/home/alice/.htpasswds",
                      "/home/alice/.htpasswds/private/passwd"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path, &st), 0) << path;
      EXPECT_EQ(st.st_gid, apache) << path;
    }
    EXPECT_THAT(read_file("/etc/opt/remi/php82/php-fpm.d/alice.conf"),
                HasSubstr("listen.group = apache"));

    auto again = n.web->SwitchWebServer(bg(), "apache", false, plan);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "already running apache");
  });
}

}  // namespace
}  // namespace quillmar::accounts
