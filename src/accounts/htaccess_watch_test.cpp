// The .htaccess watcher on a private OpenLiteSpeed node: the driver renders for real into tmpfs
// mounts, lswsctrl, systemctl and ln answer from the recording runner, and the pause between
// scans runs on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/htaccess_watch.h"
#include "accounts/test_support.h"
#include "htaccess/tracker.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_clock.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kLswsCtrl = "/usr/local/lsws/bin/lswsctrl";
constexpr std::string_view kRestart = "/usr/local/lsws/bin/lswsctrl restart";
const std::string kAliceConf = "/usr/local/lsws/conf/vhosts/quillmar_alice_test/vhconf.conf";
const std::string kBobConf = "/usr/local/lsws/conf/vhosts/quillmar_bob_test/vhconf.conf";
const std::string kAliceHtaccess = "/home/alice/public_html/.htaccess";
const std::string kBobHtaccess = "/home/bob/public_html/.htaccess";
const std::string kRule = "RewriteRule ^old$ /new [R=301,L]";

void writeWatchFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

bool hasRule(const std::string& path) {
  return read_file(path).find(kRule) != std::string::npos;
}

model::Account watchAccount(const std::string& user) {
  return model::Account{.username = user,
                        .home = "/home/" + user,
                        .php_version = "8.2",
                        .sites = {{.domain = user + ".test"}}};
}

struct WatchNode {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  quillmar::testing::FakeClock clock;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestManager> accounts;
  std::unique_ptr<HtaccessWatcher> mgr;
  std::mutex log_mu;
  std::string log_text;
  base::Logger log{[this](std::string_view line) {
    std::lock_guard lk(log_mu);
    log_text += line;
  }};
  base::Context life = base::Context::background().with_cancel();
  std::jthread watcher;

  ~WatchNode() { stop(); }

  void setUp() {
    run.on("systemctl", {"is-active"}, {.out = "active\n"});
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    setServer("openlitespeed");
    for (const char* user : {"alice", "bob"}) {
      ASSERT_TRUE(store->PutAccount(watchAccount(user)));
      fs::create_directories(fmt::format("/home/{}/public_html", user));
    }
    accounts = std::make_unique<TestManager>(env, config::Config{}, *store);
    mgr =
        std::make_unique<HtaccessWatcher>(*accounts, env, *store, HtaccessOptions{.clock = &clock});
  }
  void setServer(const std::string& name) {
    ASSERT_TRUE(store->UpdateSettings([&](model::NodeSettings& ns) { ns.web_server = name; }));
  }
  void start() {
    watcher = std::jthread([this] { mgr->WatchHtaccess(life, &log); });
  }
  void stop() {
    life.cancel();
    if (watcher.joinable()) watcher.join();
  }
  // Waits until the watcher has finished its n-th scan and pauses: every scan is followed by
  // one pause on the clock.
  void scanned(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.sleeps().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(clock.sleeps().size(), n) << "scan " << n << " never finished";
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  // Server restarts since the last call.
  int reloads() {
    int n = 0;
    for (const auto& line : run.argv_lines()) n += line == kRestart;
    run.clear_calls();
    return n;
  }
  std::string logged() {
    std::lock_guard lk(log_mu);
    return log_text;
  }
};

// /etc/nginx is private too, so that a scan that reached another server's driver writes nothing
// on the host.
const quillmar::testing::PrivateMounts kMounts{.tmpfs = {"/home", "/etc/quillmar", "/etc/nginx",
                                                         "/usr/local/lsws", "/usr/local/sbin",
                                                         "/var/log/quillmar"}};

void onWatchNode(const std::function<void(WatchNode&)>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  quillmar::testing::InMountNamespace(kMounts, [&] {
    WatchNode n;
    n.setUp();
    if (!::testing::Test::HasFatalFailure()) body(n);
  });
}

TEST(HtaccessWatcher, AppliesAnEditedAccountOnce) {
  onWatchNode([](WatchNode& n) {
    n.start();
    n.scanned(1);
    EXPECT_EQ(n.reloads(), 1);  // the first scan renders every account, in one batch
    ASSERT_TRUE(fs::exists(kAliceConf));
    ASSERT_TRUE(fs::exists(kBobConf));

    // Only the account whose file changed is rendered: bob's stale file stays as it is.
    writeWatchFile(kBobConf, "stale\n");
    writeWatchFile(kAliceHtaccess, "RewriteEngine On\n" + kRule + "\n");
    n.mgr->PokeHtaccess();
    n.scanned(2);
    EXPECT_EQ(n.reloads(), 1);
    EXPECT_TRUE(hasRule(kAliceConf)) << read_file(kAliceConf);
    EXPECT_EQ(read_file(kBobConf), "stale\n");

    n.mgr->PokeHtaccess();
    n.scanned(3);
    EXPECT_EQ(n.reloads(), 0);  // nothing changed since

    // A suspended account is left alone; once resumed it is rendered again.
    auto bob = watchAccount("bob");
    bob.suspended = true;
    ASSERT_TRUE(n.store->PutAccount(bob));
    writeWatchFile(kBobHtaccess, "RewriteEngine On\n" + kRule + "\n");
    n.mgr->PokeHtaccess();
    n.scanned(4);
    EXPECT_EQ(n.reloads(), 0);
    EXPECT_EQ(read_file(kBobConf), "stale\n");
    ASSERT_TRUE(n.store->PutAccount(watchAccount("bob")));
    n.mgr->PokeHtaccess();
    n.scanned(5);
    EXPECT_EQ(n.reloads(), 1);
    EXPECT_TRUE(hasRule(kBobConf)) << read_file(kBobConf);
    EXPECT_EQ(n.logged(), "");
  });
}

TEST(HtaccessWatcher, PokesDuringAScanMakeOneMoreScan) {
  onWatchNode([](WatchNode& n) {
    // The first scan's restart holds it until ten pokes have been sent.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool held = false;
    n.run.on_call([&](const execx::Cmd& c) -> std::optional<quillmar::testing::Reply> {
      if (held || c.Name != "/usr/local/lsws/bin/lswsctrl") return std::nullopt;
      held = true;
      entered.set_value();
      released.wait();
      return quillmar::testing::Reply{};
    });
    n.start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 10; ++i) n.mgr->PokeHtaccess();
    release.set_value();
    n.scanned(2);
    n.stop();
    // One scan after the pokes, none after the end of the context; every pause is the full
    // period, counted from the end of a scan.
    EXPECT_THAT(n.clock.sleeps(), ElementsAre(n.mgr->every(), n.mgr->every()));
    EXPECT_EQ(n.reloads(), 1);
  });
}

TEST(HtaccessWatcher, FailedApplyRetriedOnNextScan) {
  onWatchNode([](WatchNode& n) {
    // With the cage launcher and an lsphp installed, the server's test makes the wrapper link.
    writeWatchFile("/usr/local/sbin/quillmar-cage", "");
    writeWatchFile("/usr/local/lsws/lsphp82/bin/lsphp", "");
    n.start();
    n.scanned(1);
    EXPECT_EQ(n.reloads(), 1);

    n.run.on("ln", {}, {.err = "ln: Read-only file system", .exit_code = 1});
    writeWatchFile(kAliceHtaccess, "RewriteEngine On\n" + kRule + "\n");
    n.mgr->PokeHtaccess();
    n.scanned(2);
    EXPECT_EQ(n.reloads(), 0);
    EXPECT_FALSE(hasRule(kAliceConf));  // rolled back
    EXPECT_THAT(n.logged(), HasSubstr(".htaccess reload"));
    EXPECT_THAT(n.logged(), HasSubstr("openlitespeed config test failed, changes rolled back: "
                                      "create /usr/local/sbin/quillmar-lsphp82"));

    // The scheduled scan tries the same change again, with no further edit.
    n.run.on("ln", {}, {});
    n.clock.advance(n.mgr->every());
    n.scanned(3);
    EXPECT_EQ(n.reloads(), 1);
    EXPECT_TRUE(hasRule(kAliceConf)) << read_file(kAliceConf);
  });
}

// A refused reload keeps the new files, so the retry renders nothing new: the reload it owes is
// made on the next scan all the same, once, also when that scan brings a change of its own.
TEST(HtaccessWatcher, RefusedReloadMadeOnNextScan) {
  for (bool bob_edited : {false, true}) {
    SCOPED_TRACE(bob_edited ? "bob edited before the retry" : "nothing edited before the retry");
    onWatchNode([&](WatchNode& n) {
      n.start();
      n.scanned(1);
      EXPECT_EQ(n.reloads(), 1);

      n.run.on(std::string(kLswsCtrl), {"restart"}, {.err = "lsws is down", .exit_code = 1});
      writeWatchFile(kAliceHtaccess, "RewriteEngine On\n" + kRule + "\n");
      n.mgr->PokeHtaccess();
      n.scanned(2);
      EXPECT_EQ(n.reloads(), 1);                                  // tried and refused
      EXPECT_TRUE(hasRule(kAliceConf)) << read_file(kAliceConf);  // kept: the test passed
      EXPECT_THAT(n.logged(), HasSubstr(".htaccess reload"));
      EXPECT_THAT(n.logged(), HasSubstr("lsws is down"));

      n.run.on(std::string(kLswsCtrl), {"restart"}, {});
      if (bob_edited) writeWatchFile(kBobHtaccess, "RewriteEngine On\n" + kRule + "\n");
      n.clock.advance(n.mgr->every());
      n.scanned(3);
      EXPECT_EQ(n.reloads(), 1);
      EXPECT_EQ(hasRule(kBobConf), bob_edited);

      // Paid: the next scan has nothing to do.
      n.clock.advance(n.mgr->every());
      n.scanned(4);
      EXPECT_EQ(n.reloads(), 0);
    });
  }
}

TEST(HtaccessWatcher, NodeLeavingOpenLiteSpeedWhileAChangeWaitsForTheLock) {
  onWatchNode([](WatchNode& n) {
    auto ctx = base::Context::background();
    htaccess::Tracker tracker;
    ASSERT_TRUE(n.mgr->RefreshHtaccess(ctx, tracker));
    EXPECT_EQ(n.reloads(), 1);

    writeWatchFile(kAliceHtaccess, "RewriteEngine On\n" + kRule + "\n");
    base::Result<void> scanned = base::ok();
    {
      // A switch holds the manager's lock while the scan finds the change.
      auto lk = n.accounts->HoldChanges();
      std::jthread scan([&] { scanned = n.mgr->RefreshHtaccess(ctx, tracker); });
      n.setServer("nginx");
      lk.unlock();
    }
    EXPECT_TRUE(scanned);
    EXPECT_TRUE(n.run.calls().empty());  // no driver's test or reload
    EXPECT_FALSE(hasRule(kAliceConf));
  });
}

TEST(HtaccessWatcher, OtherServerKeepsNothing) {
  onWatchNode([](WatchNode& n) {
    n.start();
    n.scanned(1);
    EXPECT_EQ(n.reloads(), 1);

    // Away from OpenLiteSpeed a scan only reads the settings; the switch took the files away.
    n.setServer("nginx");
    fs::remove(kAliceConf);
    fs::remove(kBobConf);
    n.mgr->PokeHtaccess();
    n.scanned(2);
    EXPECT_TRUE(n.run.calls().empty());
    EXPECT_FALSE(fs::exists(kAliceConf));

    // Back on OpenLiteSpeed, every account is rendered again though no .htaccess changed.
    n.setServer("openlitespeed");
    n.mgr->PokeHtaccess();
    n.scanned(3);
    EXPECT_EQ(n.reloads(), 1);
    EXPECT_TRUE(fs::exists(kAliceConf));
    EXPECT_TRUE(fs::exists(kBobConf));
  });
}

}  // namespace
}  // namespace quillmar::accounts
