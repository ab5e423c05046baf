// The switch's state machine on drivers whose steps can be made to fail, with every command
// through the recording runner, and the plan of real drivers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/fake_web_sources.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using model::Account;

// A driver that writes one file per account and one node-wide file under DIR/FAMILY, reloads
// with "systemctl reload NAME", and fails the step named in fail with "boom".
// The look-ups of a driver that renders nothing.
const Sources& noSources() {
  // The object is static, so the reference returned here stays valid for as long as a driver keeps
  // it.
  static const testing::FakeWebSources sources;
  return sources;
}

// The account, global and test steps pass through step() first and touch the transaction only
// afterwards, so a step told to fail adds no change of its own.
class FakeDriver : public Driver, public MultiService {
 public:
  // The base is initialised before the members, so it gets copies of family and name before they
  // are moved from. units must not be empty, because its last entry goes to the base: for httpd
  // and nginx that is nginx.
  FakeDriver(const sys::Env& env, std::string name, std::string family,
             std::vector<std::string> units, fs::path dir)
      : Driver(env, noSources(), {family, name, units.back(), true, "www"}),
        name_(std::move(name)),
        family_(std::move(family)),
        units_(std::move(units)),
        dir_(std::move(dir)) {}

  std::string fail;
  // Step names in call order, a failing step included. Reload is not logged here, as it shows
  // among the runner's commands.
  std::vector<std::string> steps;

  // Gives the full list in the order given, while the base knows only the last unit. UnitHandOver
  // expects httpd to be enabled before nginx for such a list.
  std::vector<std::string> Services() const override { return units_; }

  // The command carries the driver's name, not a unit's, so "systemctl reload to" in an expected
  // list tells which driver was asked to reload. The fail field has no effect on it.
  base::Result<void> Reload(const base::Context& ctx) override {
    auto o = env().Run.Run(ctx, {.Name = "systemctl", .Args = {"reload", name_}});
    if (!o.ok()) return std::move(*o.error);
    return base::ok();
  }
  base::Result<void> RemoveAccount(sys::Tx& tx, const Account& a) override {
    QM_CHECK(step("RemoveAccount"));
    return tx.Remove(file(a.username));
  }
  base::Result<void> SyncAccount(sys::Tx& tx, const Account& a,
                                 const model::NodeSettings&) override {
    QM_CHECK(step("SyncAccount"));
    return tx.WriteFile(file(a.username), name_ + " site of " + a.username + "\n", 0644);
  }
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<Account>& accounts,
                                const model::NodeSettings&) override {
    QM_CHECK(step("SyncGlobal"));
    // The number of accounts goes into the text so that a test can see which list was passed: two
    // accounts give "new for 2", an empty list "old for 0".
    return tx.WriteFile(file("global"), fmt::format("{} for {}\n", name_, accounts.size()), 0644);
  }
  // Runs no command, so the configuration test does not appear in the expected command lists.
  base::Result<void> Test(const base::Context&) override { return step("Test"); }

 protected:
  base::Result<void> step(const std::string& name) {
    // Logged before the comparison, so that a step that fails is still on record.
    steps.push_back(name);
    if (name == fail) return base::Error("boom");
    return base::ok();
  }
  // Drivers of the same family and directory share these paths. For family a, alice's file is
  // a/alice.conf; an account called global would collide with the node-wide file.
  std::string file(const std::string& base) const {
    return (dir_ / family_ / (base + ".conf")).string();
  }

 private:
  std::string name_, family_;
  std::vector<std::string> units_;
  fs::path dir_;
};

class FakeCleaner final : public FakeDriver, public GlobalCleaner {
 public:
  using FakeDriver::FakeDriver;
  // Only logs the call and leaves the files alone; UnitHandOver checks that it was made, not what
  // it removes.
  base::Result<void> CleanGlobal(sys::Tx&) override { return step("CleanGlobal"); }
};

using quillmar::testing::StepClock;

// Every file under dir with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // The map sorts by relative path, so a comparison does not depend on the order in which the
  // directory is read. Empty folders are not recorded, so one left behind by an undone switch
  // makes no difference.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = testing::read_file(e.path().string());
    }
  }
  return out;
}

// The commands run, without the repeated "systemctl is-active" checks.
std::vector<std::string> switchCommands(const testing::RecordingRunner& run) {
  std::vector<std::string> out;
  for (auto& line : run.argv_lines()) {
    // The number of these checks depends on how long a unit is waited for. Tests that care about
    // them compare argv_lines() instead.
    if (!line.starts_with("systemctl is-active")) out.push_back(line);
  }
  return out;
}

const std::vector<Account> kAccounts = {{.username = "alice", .sites = {{.domain = "a.com"}}},
                                        {.username = "bob", .sites = {{.domain = "b.com"}}}};
const std::string kSS = "ss -Hltn ( sport = :80 or sport = :443 )";

// A node running "old" (family a, unit old) with its files, switching to "new" (family b).
struct SwitchNode {
  testing::TempDir dir;
  testing::RecordingRunner run;
  // Built from run, which must therefore stay declared above it.
  sys::Env env{run};
  StepClock clock;
  std::map<std::string, std::string> before;

  SwitchNode() {
    // The default answer lets a started unit count as active at once. The is-active failure case
    // registers its own reply for the same prefix later and relies on that one winning.
    run.on("systemctl", {"is-active"}, {.out = "active\n"});
    for (auto f : {"alice", "bob", "global"}) {
      fs::create_directories(dir.path() / "a");
      // The text differs on purpose from what FakeDriver renders ("old alice" against "old site of
      // alice"), so a rollback that rendered the files again instead of restoring them would not
      // match before. The temporary stream closes at the end of the statement, so the content is
      // written before tree() reads it.
      std::ofstream(dir.path() / "a" / (std::string(f) + ".conf")) << "old " << f << "\n";
    }
    before = tree(dir.path());
  }
  base::Result<void> sw(Driver& from, Driver& to) {
    return Switch(base::Context::background(), env, from, to, kAccounts, {}, clock);
  }
};

TEST(Switch, EveryFailureLeavesTheOldServer) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  // A switch makes the node's log folder: the test's is a private one.
  testing::InMountNamespace({}, [&] {
    // The pair that brings the old server back. It ends the list of each case that got as far as
    // stopping old, even the one where the stop itself failed.
    const std::string kRestart[] = {"systemctl enable --now old", "systemctl restart old"};
    struct Case {
      std::string fail_old, fail_new;  // driver steps that fail
      std::string systemctl_fails;     // argument prefix of a failing systemctl call
      std::string want;
      std::vector<std::string> cmds;
    } cases[] = {
        {"RemoveAccount", "", "", "remove old configs of alice: boom", {}},
        {"SyncGlobal", "", "", "boom", {}},
        {"", "SyncAccount", "", "render new for alice: boom", {}},
        {"", "SyncGlobal", "", "boom", {}},
        {"", "Test", "", "new config test failed, nothing changed: boom", {}},
        {"",
         "",
         "disable",
         "stop old: systemctl: exit status 1: busy",
         {"systemctl disable --now old", kRestart[0], kRestart[1]}},
        {"",
         "",
         "enable",
         "new failed to start, rolled back to old: systemctl: exit status 1: busy",
         {"systemctl disable --now old", kSS, "systemctl enable --now new",
          "systemctl disable --now new", kRestart[0], kRestart[1]}},
        {"",
         "",
         "is-active",
         "new failed to start, rolled back to old: new did not become active",
         {"systemctl disable --now old", kSS, "systemctl enable --now new",
          "systemctl disable --now new", kRestart[0], kRestart[1]}},
    };
    // A new node for each case keeps scripted replies, recorded commands and files from carrying
    // over.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      SwitchNode node;
      FakeDriver old_srv(node.env, "old", "a", {"old"}, node.dir.path());
      FakeDriver new_srv(node.env, "new", "b", {"new"}, node.dir.path());
      old_srv.fail = c.fail_old;
      new_srv.fail = c.fail_new;
      if (!c.systemctl_fails.empty()) {
        // The prefix matches any unit. In the enable case the rollback's "systemctl enable --now
        // old" therefore fails too, yet the restart must still follow and the message must report
        // the new server's failure.
        node.run.on("systemctl", {c.systemctl_fails}, {.err = "busy", .exit_code = 1});
      }
      auto switched = node.sw(old_srv, new_srv);
      // Ends the whole body on an unexpected success, since error() below needs a failed result.
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error().message(), c.want);
      EXPECT_EQ(switchCommands(node.run), c.cmds);
      // Covers both halves of the undo: the old files are back with their content, and nothing
      // rendered under b remains.
      EXPECT_EQ(tree(node.dir.path()), node.before);
    }
  });
}

TEST(Switch, SameServerAndSuccess) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  // A switch makes the node's log folder: the test's is a private one.
  testing::InMountNamespace({}, [&] {
    SwitchNode node;
    FakeDriver old_srv(node.env, "old", "a", {"old"}, node.dir.path());
    // A separate object with the same name, family and unit, so the refusal cannot rest on
    // comparing addresses.
    FakeDriver twin(node.env, "old", "a", {"old"}, node.dir.path());
    auto same = node.sw(old_srv, twin);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "already running old");
    // The refusal must come before any command. The second switch on this node depends on it,
    // because its expected list is compared with the full record.
    EXPECT_TRUE(node.run.calls().empty());
    EXPECT_TRUE(twin.steps.empty());

    FakeDriver new_srv(node.env, "new", "b", {"new"}, node.dir.path());
    auto switched = node.sw(old_srv, new_srv);
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(node.run.argv_lines(),
              (std::vector<std::string>{"systemctl disable --now old", kSS,
                                        "systemctl enable --now new", "systemctl is-active new"}));
    // The old driver is no GlobalCleaner, so its node-wide file is rendered for no accounts rather
    // than removed, which leaves "old for 0" in a/global.conf.
    EXPECT_EQ(tree(node.dir.path()),
              (std::map<std::string, std::string>{{"a/global.conf", "old for 0\n"},
                                                  {"b/alice.conf", "new site of alice\n"},
                                                  {"b/bob.conf", "new site of bob\n"},
                                                  {"b/global.conf", "new for 2\n"}}));
  });
}

// How the units change hands when the two servers share some, and how long the ports are awaited.
TEST(Switch, UnitHandOver) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  // A switch makes the node's log folder: the test's is a private one.
  testing::InMountNamespace({}, [&] {
    struct Case {
      std::string name;
      std::string from_family;
      std::vector<std::string> from_units;
      std::string to_family;
      std::vector<std::string> to_units;
      // Makes each ss call report a listener on port 80, for the whole case.
      bool ports_busy;
      std::vector<std::string> cmds;
    } cases[] = {
        // Apache to nginx in front of it: httpd restarts onto its loopback ports.
        {"httpd only",
         "apache",
         {"httpd"},
         "front",
         {"httpd", "nginx"},
         false,
         {"systemctl enable --now httpd", "systemctl restart httpd", "systemctl is-active httpd",
          "systemctl enable --now nginx", "systemctl is-active nginx"}},
        // Same family: the new server's reload takes the shared unit over.
        {"same family",
         "front",
         {"nginx"},
         "front",
         {"httpd", "nginx"},
         false,
         {"systemctl enable --now httpd", "systemctl is-active httpd",
          "systemctl enable --now nginx", "systemctl reload to", "systemctl is-active nginx"}},
        // LiteSpeed leaving busy ports behind: waited for 20 s in half seconds, then killed.
        {"lsws",
         "apache",
         {"lsws"},
         "nginx",
         {"nginx"},
         true,
         [] {
           std::vector<std::string> v = {"systemctl disable --now lsws"};
           // The ss reply never changes, so all checks find the ports busy. None is expected after
           // the kill: nginx is started straight away.
           for (int i = 0; i < 42; ++i) v.push_back(kSS);
           v.push_back("pkill -KILL -x litespeed");
           v.push_back("systemctl enable --now nginx");
           v.push_back("systemctl is-active nginx");
           return v;
         }()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SwitchNode node;
      if (c.ports_busy) node.run.on("ss", {}, {.out = "LISTEN 0 511 0.0.0.0:80 0.0.0.0:*\n"});
      // The families used here have no files on the node, so removing an account's configuration
      // must also succeed when there is none.
      FakeCleaner from(node.env, "from", c.from_family, c.from_units, node.dir.path());
      FakeDriver to(node.env, "to", c.to_family, c.to_units, node.dir.path());
      auto switched = node.sw(from, to);
      ASSERT_TRUE(switched) << switched.error().message();
      EXPECT_EQ(node.run.argv_lines(), c.cmds);
      // The node-wide files of a server that offers its own clean-up go through it.
      std::vector<std::string> want_steps;
      // Between families, RemoveAccount runs once each for alice and bob, then CleanGlobal takes
      // the place of SyncGlobal. Within one family both servers use the same paths, so no step of
      // the old driver may run.
      if (c.from_family != c.to_family)
        want_steps = {"RemoveAccount", "RemoveAccount", "CleanGlobal"};
      EXPECT_EQ(from.steps, want_steps);
    }
  });
}

TEST(Plan, RealDrivers) {
  testing::RecordingRunner run;
  sys::Env env{run};
  struct Case {
    // want is the exact JSON text, key order included. Apache to litespeed is the case here that
    // keeps the old configs.
    std::string from, to, want;
  } cases[] = {
      {"nginx", "openlitespeed",
       R"({"from":"nginx","to":"openlitespeed","stop_service":"nginx","start_service":"lsws",)"
       R"("accounts":2,"sites":3,"remove_old_configs":true,"php_mode_change":true,)"
       R"("web_group_change":true,"new_web_group":"nobody"})"},
      {"apache", "nginx-apache",
       R"({"from":"apache","to":"nginx-apache","stop_service":"httpd","start_service":"nginx",)"
       R"("accounts":2,"sites":3,"remove_old_configs":true,"php_mode_change":false,)"
       R"("web_group_change":false,"new_web_group":"apache"})"},
      {"apache", "litespeed",
       R"({"from":"apache","to":"litespeed","stop_service":"httpd","start_service":"lsws",)"
       R"("accounts":2,"sites":3,"remove_old_configs":false,"php_mode_change":true,)"
       R"("web_group_change":true,"new_web_group":"nobody"})"},
  };
  std::vector<Account> accounts = kAccounts;
  // A suspended account still counts in the plan: two accounts, and three sites from alice's one
  // and bob's two.
  accounts[1].suspended = true;
  accounts[1].sites.push_back({.domain = "c.com"});
  for (const auto& c : cases) {
    auto from = Get(env, c.from);
    auto to = Get(env, c.to);
    ASSERT_TRUE(from && to);
    EXPECT_EQ(json::encode(Plan(**from, **to, accounts)), c.want);
  }
  // Neither looking up the drivers nor planning may run a command, which is why this test needs no
  // root or private mounts.
  EXPECT_TRUE(run.calls().empty());
}

}  // namespace
}  // namespace quillmar::webserver
