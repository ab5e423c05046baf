/*
 * Exercises the firewall manager from outside: it applies configs, adds timed entries, unblocks,
 * watches logins and runs the background task against real nftables inside throwaway namespaces. A
 * Node ties a command recorder, an environment and a Manager together. A test scripts the answers
 * it needs, calls the manager, then compares the recorded commands, the live table and the files
 * on disk. Calling clear_calls() before a step limits the later checks to the commands of that
 * step. Tests that touch the kernel or system directories need root and are skipped without it;
 * those for plain input checks and helpers run as any user.
 */
#include "firewall/firewall.h"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "firewall/testing_manager.h"
#include "firewall/testing_nft.h"
#include "mysql/mysql.h"
#include "state/store.h"
#include "sys/files.h"
#include "testing/fake_clock.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

base::Context ctx() {
  return base::Context::background();
}

// A failed read gives an empty string, so a missing file shows up as a failed comparison in the
// test instead of a dereferenced error.
std::string slurp(std::string_view p) {
  auto r = sys::ReadFile(std::string(p), 1 << 26);
  return r ? *r : std::string();
}

// A node: nft and sshd run for real, systemctl and systemd-run are scripted (firewalld and the
// testing timer are not running unless a test says so).
struct Node {
  explicit Node(Options o = {}) : m(env, log, std::move(o)) {
    run.run_for_real([this](const execx::Cmd& c) {
      if (fail_load && c.Args.size() == 2 && c.Args[0] == "-f") return false;
      return c.Name.ends_with("nft") || c.Name.ends_with("sshd");
    });
    run.on("nft", {"-f"}, {"", "Error: Could not process rule: No such file or directory\n", 1});
    // These short argument lists are the general answers; a test that scripts the longer
    // "is-active --quiet firewalld" replaces them for that command.
    run.on("systemctl", {"is-active"}, {"", "", 3});
    run.on("systemctl", {"is-enabled"}, {"", "", 1});
  }

  // The scripted commands of the recorded runs (nft and sshd left out).
  std::vector<std::string> platform() const {
    std::vector<std::string> out;
    for (const auto& c : run.calls()) {
      if (c.Name == "systemctl" || c.Name == "systemd-run") out.push_back(c.String());
    }
    return out;
  }
  // The program name is left out, so a full load reads "-f <path>" and a live change "add element
  // ...". Calls stay in the order they were made, which the ElementsAre checks depend on.
  std::vector<std::string> nftCalls() const {
    std::vector<std::string> out;
    for (const auto& c : run.calls()) {
      if (c.Name.ends_with("nft")) out.push_back(base::join(c.Args, " "));
    }
    return out;
  }

  // Declaration order matters: env refers to run, and m is built from env and log, so m has to
  // come last. It is then also destroyed first, while everything it uses still exists.
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::vector<std::string> logs;
  std::mutex log_mu;
  // The lock is needed because a test may run the manager on a second thread, as the Run test
  // does.
  base::Logger log{[this](std::string_view l) {
    std::lock_guard lock(log_mu);
    logs.emplace_back(l);
  }};
  std::atomic<bool> fail_load = false;
  Manager m;
};

// With the login watcher off and no blocklists, the recorded commands come from the settings a
// test adds itself. Tests of the watcher switch lfd back on.
Config enabled() {
  Config c = DefaultConfig();
  c.enabled = true;
  c.blocklists.clear();  // no downloads here
  c.lfd.enabled = false;
  return c;
}

// Lists the table without going through a Node's runner, so looking at it adds nothing to
// nftCalls(). An empty string stands for "not loaded", and several tests compare with it.
std::string table() {
  auto r = testing::Nft({"list", "table", "inet", "quillmar"});
  return r.ok() ? r.value.Stdout : std::string();
}

// GTEST_SKIP returns from the function it is expanded in, so this belongs directly in the test
// body; inside a helper or lambda the rest of the test would carry on.
#define NEEDS_ROOT() \
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root"

TEST(Apply, LoadsTableWritesFilesAndHandsOverFromFirewalld) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    // firewalld runs and is enabled.
    n.run.on("systemctl", {"is-active", "--quiet", "firewalld"}, {});
    // An empty scripted result is exit status 0, which systemctl uses for "yes".
    n.run.on("systemctl", {"is-enabled", "--quiet", "firewalld"}, {});
    Config c = enabled();
    c.deny = {{"198.51.100.0/24", "abuse"}};
    auto r = n.m.Apply(ctx(), c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto& a = std::get<ApplyResult>(*r);
    EXPECT_FALSE(a.testing);
    EXPECT_EQ(a.ssh_port, 22);
    EXPECT_THAT(table(), HasSubstr("198.51.100.0/24"));
    EXPECT_EQ(slurp(kUnitPath), kBootUnit);
    EXPECT_THAT(slurp(kRulesetPath), HasSubstr("198.51.100.0/24"));
    // The rules are loaded from a candidate file beside the boot file. It must be gone after a
    // successful apply, and the failed-load test asks the same after a refusal.
    EXPECT_FALSE(n.env.Exists(std::string(kCandidatePath)));
    Config stored = n.m.LoadConfig();
    EXPECT_EQ(stored.testing_minutes, 5);
    EXPECT_EQ(stored.deny, c.deny);
    // The list is exact, so it also proves that no revert was scheduled. Stopping the testing
    // timer matters even here: one left from an earlier testing apply would delete the table that
    // has just been made permanent.
    EXPECT_THAT(
        n.platform(),
        ElementsAre("systemctl is-active --quiet firewalld",
                    "systemctl is-enabled --quiet firewalld", "systemctl disable --now firewalld",
                    "systemctl daemon-reload", "systemctl enable quillmar-firewall.service",
                    "systemctl stop quillmar-fw-testing.timer quillmar-fw-testing.service"));
    // The load came before the hand-over.
    auto calls = n.run.argv_lines();
    auto load = std::find_if(calls.begin(), calls.end(), [](const std::string& l) {
      return l.ends_with("nft -f /etc/quillmar/firewall/quillmar.nft.new");
    });
    auto stop = std::find(calls.begin(), calls.end(), "systemctl disable --now firewalld");
    // If the load were missing, its index would be calls.size() and this would fail. The hand-over
    // is known to be present from the exact list above.
    EXPECT_LT(load - calls.begin(), stop - calls.begin());
    // The load is the check: the ruleset goes to nftables once.
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(),
                      [](const std::string& l) { return l.find("nft -") != std::string::npos; }),
        1);

    // Disabling gives the node back to firewalld, once.
    n.run.clear_calls();
    // Scripted answers do not react to "disable --now", so the test itself makes firewalld look
    // stopped. The restore must therefore rest on what the manager remembered from the first
    // apply, not on firewalld still running.
    n.run.on("systemctl", {"is-active", "--quiet", "firewalld"}, {"", "", 3});
    c.enabled = false;
    auto d = n.m.Apply(ctx(), c);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE(std::get<DisableResult>(*d).firewalld_restored);
    EXPECT_EQ(table(), "");
    EXPECT_THAT(n.platform(), Contains("systemctl enable --now firewalld"));
    EXPECT_THAT(n.platform(), Contains("systemctl disable quillmar-firewall.service"));
    // The first disable uses up that memory; a second one must not start firewalld again, since an
    // administrator may have stopped it in between.
    auto again = n.m.Apply(ctx(), c);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(std::get<DisableResult>(*again).firewalld_restored);
    EXPECT_EQ(EncodeAnswer(*again), R"({"enabled":false,"firewalld_restored":false})");
  });
}

// A ruleset that nftables refuses to load leaves the old one live, the boot file as it was and
// firewalld running; the new settings stay stored for the next try.
TEST(Apply, FailedLoadKeepsOldRulesLive) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    Config c = enabled();
    c.deny = {{"198.51.100.0/24", ""}};
    // This apply really loads, giving the refused one below an old table and an old boot file to
    // preserve.
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    std::string boot = slurp(kRulesetPath);

    n.run.clear_calls();
    // firewalld is made to look active so that a hand-over done too early would appear among the
    // commands. The empty list expected below means that even the is-active question comes after a
    // successful load.
    n.run.on("systemctl", {"is-active", "--quiet", "firewalld"}, {});
    n.fail_load = true;
    c.deny = {{"203.0.113.0/24", ""}};
    auto r = n.m.Apply(ctx(), c);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("load firewall rules: "));
    EXPECT_THAT(table(), HasSubstr("198.51.100.0/24"));
    EXPECT_THAT(table(), Not(HasSubstr("203.0.113.0/24")));
    EXPECT_EQ(slurp(kRulesetPath), boot);
    EXPECT_FALSE(n.env.Exists(std::string(kCandidatePath)));
    EXPECT_THAT(n.platform(), IsEmpty());  // firewalld untouched, nothing enabled
    EXPECT_EQ(n.m.LoadConfig().deny, c.deny);
  });
}

TEST(Apply, TestingModeKeepsBootUnitDisabledAndRevertsWhenSchedulingFails) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    quillmar::testing::FakeClock clock;
    // The manager takes its time from the fake clock, so the end of testing mode can be compared
    // exactly instead of within a tolerance.
    Node n(Options{.clock = &clock});
    Config c = enabled();
    c.testing = true;
    auto r = n.m.Apply(ctx(), c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto& a = std::get<ApplyResult>(*r);
    EXPECT_TRUE(a.testing);
    ASSERT_TRUE(a.testing_until.has_value());
    EXPECT_EQ(
        *a.testing_until,
        base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall())) + 5min);
    // The boot unit is disabled so that a reboot does not bring untested rules back. The old timer
    // is stopped before systemd-run because the new one uses the same unit name. is-enabled is not
    // asked here, as firewalld was reported inactive.
    EXPECT_THAT(n.platform(),
                ElementsAre("systemctl is-active --quiet firewalld", "systemctl daemon-reload",
                            "systemctl disable quillmar-firewall.service",
                            "systemctl stop quillmar-fw-testing.timer quillmar-fw-testing.service",
                            "systemd-run --unit=quillmar-fw-testing --on-active=5min "
                            "/usr/sbin/nft delete table inet quillmar"));
    EXPECT_NE(table(), "");

    // Without a revert the untested ruleset does not stay.
    n.run.on("systemd-run", {}, {"", "Failed to start transient timer unit\n", 1});
    auto f = n.m.Apply(ctx(), c);
    ASSERT_FALSE(f.ok());
    // The message is built from the step, the command, its exit status and its error output with
    // the trailing newline removed.
    EXPECT_EQ(f.error().message(),
              "schedule testing mode: systemd-run: exit status 1: Failed to start transient timer "
              "unit");
    // The table goes even though the earlier apply had loaded the same rules successfully: a
    // testing ruleset with no timer to remove it could lock the administrator out.
    EXPECT_EQ(table(), "");

    // Confirming enables the boot unit and schedules nothing.
    n.run.clear_calls();
    c.testing = false;
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    EXPECT_THAT(n.platform(), Contains("systemctl enable quillmar-firewall.service"));
    EXPECT_THAT(n.platform(), Not(Contains(::testing::StartsWith("systemd-run"))));
  });
}

// A timed entry reaches the loaded table as one element, not by loading the ruleset again.
TEST(Temp, LiveElementAddAndFallBack) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    Config c = enabled();
    c.allow = {{"10.0.0.7", ""}};
    // Not loaded yet: the addition fails and the full apply loads the table.
    ASSERT_TRUE(n.m.Apply(ctx(), Config{c}).ok());
    // Removes the table behind the manager's back, so the live "add element" has nothing to add to
    // and the manager must fall back to a full load.
    ASSERT_TRUE(testing::Nft({"delete", "table", "inet", "quillmar"}).ok());
    n.run.clear_calls();
    ASSERT_TRUE(n.m.Temp(ctx(), "203.0.113.9", "deny", 3600, "abuse", "panel").ok());
    EXPECT_THAT(n.nftCalls(), Contains(HasSubstr("-f /etc/quillmar/firewall/quillmar.nft.new")));
    // A full load writes the time that is left rather than the 3600 s asked for, so the listing
    // shows something like 59m59s. The cut-off "59m5" accepts 59m50s to 59m59s.
    EXPECT_THAT(table(), HasSubstr("203.0.113.9 timeout 59m5"));

    n.run.clear_calls();
    ASSERT_TRUE(n.m.Temp(ctx(), "2001:db8::9", "deny", 600, "", "admin").ok());
    // A live addition passes the full duration, 600 s, which nft lists as 10m. The address family
    // picks the set: tdeny6 here, tdeny4 for IPv4.
    EXPECT_THAT(n.nftCalls(),
                ElementsAre("add element inet quillmar tdeny6 { 2001:db8::9 timeout 600s }"));
    EXPECT_THAT(table(), HasSubstr("2001:db8::9 timeout 10m"));

    // The same address again, for less time: deleted and added again.
    n.run.clear_calls();
    ASSERT_TRUE(n.m.Temp(ctx(), "203.0.113.9", "deny", 60, "", "").ok());
    // The newest request wins even when it is shorter: nearly an hour was left, and afterwards the
    // entry has one minute.
    EXPECT_THAT(n.nftCalls(),
                ElementsAre("delete element inet quillmar tdeny4 { 203.0.113.9 }",
                            "add element inet quillmar tdeny4 { 203.0.113.9 timeout 60s }"));
    EXPECT_THAT(table(), HasSubstr("203.0.113.9 timeout 1m"));

    // Protected addresses are not denied, but may be allowed.
    for (auto ip : {"127.0.0.1", "::1", "0.0.0.0", "10.0.0.0/24"}) {
      auto r = n.m.Temp(ctx(), ip, "deny", 60, "", "");
      ASSERT_FALSE(r.ok()) << ip;
      EXPECT_THAT(r.error().message(), HasSubstr("is on the allow list or protected"));
    }
    EXPECT_TRUE(n.m.Temp(ctx(), "10.0.0.7", "allow", 60, "", "").ok());
    auto& rt = ManagerTest::runtime(n.m);
    EXPECT_EQ(rt.events.back().action, "temp_allow");
    // The detail is the comment followed by " for " and the duration, so an empty comment leaves
    // the leading space.
    EXPECT_EQ(rt.events.back().detail, " for 1m0s");
  });
}

TEST(Temp, InputChecks) {
  // No root is needed, because each of these inputs is refused before anything is loaded or
  // stored.
  Node n;
  EXPECT_EQ(n.m.Temp(ctx(), "192.0.2.1", "Deny", 60, "", "").error().message(),
            "action must be allow or deny");
  // Both values lie one second outside the range: 60 s is the minimum, and 90 days are 90 * 86400
  // = 7776000 s.
  for (std::int64_t s : {59, 7776001}) {
    EXPECT_EQ(n.m.Temp(ctx(), "192.0.2.1", "deny", s, "", "").error().message(),
              "duration must be between 1 minute and 90 days");
  }
  EXPECT_EQ(n.m.Temp(ctx(), "10.0.0.0/7", "deny", 60, "", "").error().message(),
            "\"10.0.0.0/7\" is too wide");
}

TEST(Runtime, UnblockFlushSearchAndEvents) {
  NEEDS_ROOT();
  // Fresh tmpfs mounts hide the machine's own settings and state, so the test starts empty and
  // leaves nothing behind.
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc/quillmar", "/var/lib/quillmar"}}, [] {
    Node n;
    Config c = DefaultConfig();  // disabled: only the state changes
    c.deny = {{"10.0.0.0/16", "range"}};
    c.protected_ips = {"192.0.2.1"};
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    ASSERT_TRUE(n.m.Temp(ctx(), "10.0.0.5", "deny", 600, "one", "lfd:ssh").ok());
    ASSERT_TRUE(n.m.Temp(ctx(), "10.0.0.0/16", "allow", 600, "", "").ok());
    ASSERT_TRUE(n.m.Temp(ctx(), "198.51.100.1", "deny", 600, "", "").ok());
    auto& rt = ManagerTest::runtime(n.m);
    // Strikes and automatic denies normally come from the login watcher; they are planted directly
    // because none runs here.
    rt.strikes["10.0.0.5"] = {base::Time::now()};
    rt.auto_.push_back({"10.0.0.9", "perm", base::Time::now()});

    auto s = n.m.Search("10.0.0.5");
    ASSERT_TRUE(s.ok());
    std::vector<std::string> lists;
    for (auto& m : *s) lists.push_back(m.list + " " + m.entry);
    EXPECT_THAT(lists,
                ElementsAre("deny 10.0.0.0/16", "temp_deny 10.0.0.5", "temp_allow 10.0.0.0/16"));
    EXPECT_EQ((*s)[0].comment, "range");
    // A time in whole seconds such as 2026-12-15T05:00:00Z has 20 characters.
    EXPECT_EQ((*s)[1].expires.size(), 20u);  // no fraction
    EXPECT_THAT(*n.m.Search("192.0.2.1"),
                ElementsAre(::testing::Field(&Match::comment, "controller / admin")));
    EXPECT_THAT(*n.m.Search("203.0.113.1"), IsEmpty());

    auto u = n.m.Unblock(ctx(), "10.0.0.0/24");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->removed, 3);  // the timed deny, the timed allow of the /16, the auto deny
    EXPECT_TRUE(u->in_deny_list);
    EXPECT_EQ(rt.strikes.count("10.0.0.5"), 1u);  // only the exact key goes
    EXPECT_EQ(rt.events.back().action, "unblock");
    EXPECT_EQ(rt.events.back().ip, "10.0.0.0/24");

    auto f = n.m.Flush(ctx());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->flushed, 1);
    EXPECT_EQ(rt.events.back().detail, "flushed 1 blocks");
    EXPECT_TRUE(rt.strikes.empty());

    // The state on disk is what memory holds.
    Runtime disk;
    ASSERT_TRUE(json::decode(slurp(kRuntimePath), disk).ok());
    EXPECT_EQ(disk.events.size(), rt.events.size());
    // The firewall is disabled, so no ruleset was applied and the time stays at its zero value.
    EXPECT_THAT(slurp(kRuntimePath), HasSubstr("\"applied_at\":\"0001-01-01T00:00:00Z\""));

    // The feed: newer than the given seq, newest limit of them.
    auto all = n.m.EventsAfter(0, 200);
    ASSERT_EQ(all.size(), rt.events.size());
    EXPECT_THAT(n.m.EventsAfter(all.back().seq, 200), IsEmpty());
    auto two = n.m.EventsAfter(0, 2);
    ASSERT_EQ(two.size(), 2u);
    // The limit keeps the newest events but returns them oldest first, so the last element is the
    // latest event.
    EXPECT_EQ(two[1].seq, all.back().seq);
  });
}

TEST(Runtime, EventSeqAndPruning) {
  NEEDS_ROOT();
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [] {
    quillmar::testing::FakeClock clock;
    Node n(Options{.clock = &clock});
    // One event more than the 500 that are kept: e0 is dropped and e1 becomes the oldest.
    for (int i = 0; i < 501; ++i) ManagerTest::event(n.m, fmt::format("e{}", i), "unblock");
    auto& rt = ManagerTest::runtime(n.m);
    ASSERT_EQ(rt.events.size(), 500u);
    EXPECT_EQ(rt.events.front().ip, "e1");
    for (std::size_t i = 1; i < rt.events.size(); ++i) {
      EXPECT_EQ(rt.events[i].seq, rt.events[i - 1].seq + 1);  // same instant: one apart
    }
    base::Time t = base::Time::from_unix(1'800'000'000);
    // Both limits are tested to the nanosecond. An entry that ends exactly at t is gone and one
    // ending 1 ns later stays; a strike exactly 24 h old is gone and one 1 ns younger stays. A key
    // whose last strike is dropped disappears with it.
    rt.temp = {{"192.0.2.1", "deny", t, "", ""}, {"192.0.2.2", "deny", t + 1ns, "", ""}};
    rt.strikes = {{"a", {t - 24h}}, {"b", {t - 24h + 1ns}}};
    ManagerTest::prune(n.m, t);
    ASSERT_EQ(rt.temp.size(), 1u);
    EXPECT_EQ(rt.temp[0].ip, "192.0.2.2");
    EXPECT_EQ(rt.strikes.count("a"), 0u);
    EXPECT_EQ(rt.strikes.count("b"), 1u);
  });
}

TEST(Manager, LoadConfigAndRules) {
  NEEDS_ROOT();
  quillmar::testing::InNetNamespace([] {
    quillmar::testing::InMountNamespace({.tmpfs = {"/etc/quillmar"}}, [] {
      Node n;
      EXPECT_EQ(n.m.LoadConfig(), DefaultConfig());
      ASSERT_TRUE(n.env.WriteFile(std::string(kConfigPath), "{\"enabled\":true}", 0600).ok());
      Config c = n.m.LoadConfig();
      EXPECT_TRUE(c.enabled);
      // A readable file is not merged over the defaults for this field: tcp_in is missing from it
      // and comes out empty. The defaults as a whole stand in for a file that is absent or cannot
      // be decoded.
      EXPECT_TRUE(c.tcp_in.empty());
      ASSERT_TRUE(n.env.WriteFile(std::string(kConfigPath), "{nope", 0600).ok());
      EXPECT_EQ(n.m.LoadConfig(), DefaultConfig());
      EXPECT_EQ(n.m.Rules(ctx()).error().message(), "the Quillmar firewall table is not loaded");
      auto st = n.m.Status(ctx());
      EXPECT_FALSE(st.active);
      EXPECT_FALSE(st.testing);
      // Without a watcher the key is still present, with null as its value.
      EXPECT_THAT(json::encode(st), HasSubstr("\"lfd\":null"));
    });
  });
}

// Every port the SSH daemon listens on is opened, drop-ins included.
TEST(Manager, SSHPortsFromSshd) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    ASSERT_TRUE(n.env
                    .WriteFile("/etc/ssh/sshd_config",
                               "Include /etc/ssh/sshd_config.d/*.conf\nPort 2222\n", 0644)
                    .ok());
    ASSERT_TRUE(n.env.WriteFile("/etc/ssh/sshd_config.d/extra.conf", "Port 2200\n", 0644).ok());
    EXPECT_THAT(n.m.SSHPorts(ctx()), ElementsAre(2200, 2222));
    Config c = enabled();
    c.tcp_in = {"80"};
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    // Only port 80 was configured. The SSH ports are added from sshd and the 208x and 2096 ports
    // by the manager, so a config that forgets them does not cut off access.
    EXPECT_THAT(table(), HasSubstr("tcp dport { 80, 2083, 2087, 2096, 2200, 2222 } accept"));

    // Without a working sshd, the Port lines of the files (all of them).
    n.run.run_for_real([](const execx::Cmd& c) { return c.Name.ends_with("nft"); });
    // Both the full path and the bare name are scripted to fail, so neither way of starting sshd
    // gives an answer.
    n.run.on("/usr/sbin/sshd", {}, {"", "", 255});
    n.run.on("sshd", {}, {"", "", 255});
    // The fallback reads the main file before the drop-ins, so the order differs from the one
    // expected with sshd's own answer.
    EXPECT_THAT(n.m.SSHPorts(ctx()), ElementsAre(2222, 2200));
    // 0 and 70000 are not usable port numbers and are ignored; with no valid Port line left, the
    // default 22 is used.
    ASSERT_TRUE(n.env.WriteFile("/etc/ssh/sshd_config", "Port 0\nport 70000\n", 0644).ok());
    ASSERT_TRUE(n.env.Remove("/etc/ssh/sshd_config.d/extra.conf").ok());
    EXPECT_THAT(n.m.SSHPorts(ctx()), ElementsAre(22));
  });
}

// The database port opens to the accounts' remote hosts, and follows their changes.
TEST(Manager, RemoteDatabaseHosts) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    // The store has its own runner, so its commands cannot mix with those recorded by the node.
    quillmar::testing::RecordingRunner store_run;
    sys::Env store_env{store_run};
    auto store = state::Store::Open(store_env, "/var/lib/quillmar/state.json");
    ASSERT_TRUE(store.ok()) << store.error().message();
    model::Account a;
    a.username = "alice";
    a.db_hosts = {"192.0.2.50", "10.1.%", "db.example.com", "2001:db8::5"};
    ASSERT_TRUE((*store)->PutAccount(a).ok());
    Node n(Options{.store = store->get()});
    ASSERT_TRUE(n.m.Apply(ctx(), enabled()).ok());
    EXPECT_THAT(table(), HasSubstr("tcp dport 3306 ip saddr @mysqlremote4 accept"));
    EXPECT_THAT(table(), HasSubstr("elements = { 10.1.0.0/16, 192.0.2.50 }"));
    EXPECT_THAT(table(), HasSubstr("elements = { 2001:db8::5 }"));

    a.db_hosts = {"198.51.100.9"};
    ASSERT_TRUE((*store)->PutAccount(a).ok());
    // The test plays the part of whoever announces the change, after storing it. The old address
    // must vanish from the table, so elements are replaced rather than added to.
    n.m.DBHostsSubscriber().OnDBHosts(ctx(), a);
    EXPECT_THAT(table(), HasSubstr("elements = { 198.51.100.9 }"));
    EXPECT_THAT(table(), Not(HasSubstr("192.0.2.50")));

    // What the job that sets the hosts answers agrees with the rule: a host is either let in by
    // the firewall or named as needing a port opened by hand, never both, never neither.
    a.db_hosts = {"0.0.0.0/0.0.0.0", "1.%", "0.0.0.0/128.0.0.0", "2001:db8::5", "db.example.com"};
    ASSERT_TRUE((*store)->PutAccount(a).ok());
    n.m.DBHostsSubscriber().OnDBHosts(ctx(), a);
    EXPECT_THAT(table(), HasSubstr("elements = { 1.0.0.0/8 }"));
    EXPECT_THAT(mysql::NeedsOpenPort(a.db_hosts),
                ElementsAre("0.0.0.0/0.0.0.0", "0.0.0.0/128.0.0.0", "db.example.com"));
  });
}

TEST(Manager, CountryAllowlistGuard) {
  Config c;
  c.country_allow = {"DE"};
  c.country_allow_ports = {"22"};
  // With no list known at all, the IPv4 list is the first to be reported, with a general reason
  // because there is no download error to quote.
  EXPECT_EQ(internal::countryAllowlistError({}, c)->message(),
            "country allowlist cc4_DE is unavailable: no valid cached list is available; firewall "
            "rules were not changed");
  std::vector<ListInfo> l = {{"cc4_DE", 3, {}, ""}, {"cc6_DE", 0, {}, "download x: HTTP 500"}};
  EXPECT_EQ(
      internal::countryAllowlistError(l, c)->message(),
      "country allowlist cc6_DE is unavailable: download x: HTTP 500; firewall rules were not "
      "changed");
  // One entry is enough, even though the old error text is still set: a cached list stays usable
  // after a failed refresh.
  l[1].entries = 1;
  EXPECT_FALSE(internal::countryAllowlistError(l, c).has_value());
  EXPECT_EQ(internal::goDuration(3600s), "1h0m0s");
  // Leading zero units are dropped and the lower ones kept; hours are the largest unit, so 90 days
  // print as 2160h0m0s.
  EXPECT_EQ(internal::goDuration(600s), "10m0s");
  EXPECT_EQ(internal::goDuration(45s), "45s");
  EXPECT_EQ(internal::goDuration(std::chrono::hours(2160)), "2160h0m0s");
}

// The login-failure watcher that the manager makes by default blocks through it: a timed deny
// added to the live table, then a permanent deny with a full apply; an allowed address is counted
// but never blocked.
TEST(Watcher, BlocksThroughTheManager) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    Config c = enabled();
    c.allow = {{"203.0.113.5", ""}};
    // Two failed SSH logins within 3600 s cause a block of 600 s, and the second block turns
    // permanent.
    c.lfd = {.enabled = true,
             .ssh = 2,
             .ftp = 10,
             .interval = 3600,
             .block_seconds = 600,
             .perm_after = 2};
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    auto w = ManagerTest::watcher(n.m);
    ASSERT_NE(w, nullptr);
    const std::string secure = "/var/log/secure";
    // The log must exist before the first poll, so that its end is a known starting point and the
    // lines appended later count as new.
    ASSERT_TRUE(n.env.WriteFile(secure, "", 0600).ok());
    w->Poll(ctx());  // the first look starts at the end
    auto fail = [&](std::string_view ip, int times) {
      std::string lines;
      for (int i = 0; i < times; ++i) {
        lines += fmt::format(
            "Dec 15 05:00:00 node1 sshd[10]: Failed password for root from {} port 2201 ssh2\n",
            ip);
      }
      std::ofstream(secure, std::ios::app) << lines;
      w->Poll(ctx());
    };

    n.run.clear_calls();
    fail("198.51.100.7", 2);
    fail("203.0.113.5", 2);
    // Exactly one nft call for two offenders: the allow-listed address reached the limit too but
    // caused no change to the table.
    EXPECT_THAT(n.nftCalls(),
                ElementsAre("add element inet quillmar tdeny4 { 198.51.100.7 timeout 600s }"));
    EXPECT_THAT(table(), HasSubstr("198.51.100.7 timeout 10m"));
    auto st = n.m.Status(ctx());
    ASSERT_TRUE(st.lfd.has_value());
    // Two failures from each address make 4. Both reached the limit of 2, so the counter shows 2
    // blocks although just one timed entry exists.
    EXPECT_EQ(st.lfd->services["ssh"].failures, 4);
    EXPECT_EQ(st.lfd->services["ssh"].blocks, 2);
    ASSERT_EQ(st.temp.size(), 1u);
    EXPECT_EQ(st.temp[0].source, "lfd:ssh");

    // The second block within a day is for good: the timed entry goes, the table is applied again.
    fail("198.51.100.7", 2);
    auto& rt = ManagerTest::runtime(n.m);
    ASSERT_EQ(rt.auto_.size(), 1u);
    EXPECT_EQ(rt.auto_[0].ip, "198.51.100.7");
    EXPECT_EQ(rt.auto_[0].comment, "2 failed ssh logins (2 blocks in 24h)");
    EXPECT_THAT(rt.temp, IsEmpty());
    EXPECT_EQ(rt.events.back().action, "perm_block");
    EXPECT_THAT(n.nftCalls(), Contains(HasSubstr("-f /etc/quillmar/firewall/quillmar.nft.new")));
    EXPECT_THAT(table(), HasSubstr("198.51.100.7"));
    // The allowed address does appear in the table through the allow list, so the check looks for
    // it with a timeout, the form a timed entry would have.
    EXPECT_THAT(table(), Not(HasSubstr("203.0.113.5 timeout")));

    // Disabling drops the watcher.
    c.enabled = false;
    ASSERT_TRUE(n.m.Apply(ctx(), c).ok());
    EXPECT_EQ(ManagerTest::watcher(n.m), nullptr);
    EXPECT_FALSE(n.m.Status(ctx()).lfd.has_value());
  });
}

// A watcher that counts its polls.
class CountingWatcher final : public LoginWatcher {
 public:
  void Configure(const LFD& cfg) override { cfg_ = cfg; }
  void Poll(const base::Context&) override { ++polls; }
  void Forget(std::string_view) override {}
  void Reset() override {}
  // The fixed day lets the Run test recognise this watcher's numbers inside the encoded status.
  WatcherStats Stats() const override { return {.day = "2026-12-15"}; }
  // Atomic because the background thread counts while the test thread reads.
  std::atomic<int> polls = 0;
  LFD cfg_;
};
class OneWatcher final : public WatcherFactory {
 public:
  // Returns the same object on every call, so the test can hold on to the watcher that the manager
  // will poll.
  std::shared_ptr<LoginWatcher> New(Manager&) override { return w; }
  std::shared_ptr<CountingWatcher> w = std::make_shared<CountingWatcher>();
};

// The background task restores the table at start, polls the watcher every 2 s and refreshes
// the lists every 6 h, on its clock.
TEST(Run, RestoresPollsAndRefreshes) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    quillmar::testing::FakeClock clock;
    OneWatcher watchers;
    Node n(Options{.clock = &clock, .watchers = &watchers});
    Config c = enabled();
    c.lfd.enabled = true;
    {
      // A second node puts the config on disk; the manager under test has not applied anything and
      // must find the settings by itself at start.
      Node writer;
      ASSERT_TRUE(
          writer.env.WriteFile(std::string(kConfigPath), json::encode(c, {.indent = "  "}), 0600)
              .ok());
    }
    auto life = base::Context::background().with_cancel();
    std::thread t([&] { n.m.Run(life); });
    // Once a sleeper is waiting on the fake clock, the start-up work is over and the table can be
    // checked without a race.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_NE(table(), "");  // restored
    EXPECT_EQ(watchers.w->polls, 0);
    auto applies = [&] {
      int k = 0;
      for (auto& l : n.nftCalls()) k += l.starts_with("-f ");
      return k;
    };
    // Waits in real time, up to 1000 * 5 ms = 5 s, since advancing the fake clock only wakes the
    // other thread and does not wait for its work.
    auto until = [](const std::function<bool()>& done) {
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
      return done();
    };
    EXPECT_EQ(applies(), 1);
    clock.advance(2s);
    EXPECT_TRUE(until([&] { return watchers.w->polls == 1; }));
    // A long stall: the ticks that fell due meanwhile do not pile up.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Ten 2 s ticks fall due in 20 s but must lead to one poll. The short real sleep below gives
    // surplus polls a chance to show up.
    clock.advance(20s);
    EXPECT_TRUE(until([&] { return watchers.w->polls == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watchers.w->polls, 2);
    // The task must be asleep again before the clock moves; otherwise it would set its next
    // deadline from the time already advanced.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(6h);
    EXPECT_TRUE(until([&] { return applies() == 2; }));
    EXPECT_THAT(json::encode(n.m.Status(ctx())), HasSubstr("\"lfd\":{\"day\":\"2026-12-15\","));
    // Run returns when its context is cancelled, so this has to come before the join, which would
    // otherwise wait forever.
    life.cancel();
    t.join();
  });
}

// Where Pure-FTPd opens its passive ports: its configuration file's range, else its unit's, else
// wherever the kernel puts a port it chose.
TEST(Loopback, FTPPassivePortsFromPureFTPdsSettings) {
  using Range = std::optional<std::pair<int, int>>;
  const std::string local = "32768\t60999\n";
  struct Case {
    std::string conf, unit, local;
    Range want;
  };
  // In turn: the file beats the unit; the last line wins and its key ignores case; a commented or
  // reversed range is skipped in favour of the unit; "-p" may be joined to its value; the long
  // option works too; port 0 is invalid, and "-P" is not "-p", so the kernel's range is used;
  // 70000 is too high, and with no kernel range nothing is returned.
  const Case cases[] = {
      {"ChrootEveryone yes\nPassivePortRange   30000 50000\n",
       "ExecStart=/usr/sbin/pure-ftpd -p 1:2", local, std::pair(30000, 50000)},
      {"PassivePortRange 30000 50000\npassiveportrange 40000 40100\n", "", local,
       std::pair(40000, 40100)},
      {"# PassivePortRange 30000 50000\nPassivePortRange 50000 40000\n",
       "[Service]\nExecStart=/usr/sbin/pure-ftpd -l puredb:/x.pdb -E -j -H -A -p 30000:30100\n",
       local, std::pair(30000, 30100)},
      {"", "ExecStart=/usr/sbin/pure-ftpd -p30001:30002", local, std::pair(30001, 30002)},
      {"", "ExecStart=/usr/sbin/pure-ftpd --passiveportrange=40000:40010", local,
       std::pair(40000, 40010)},
      {"", "ExecStart=/usr/sbin/pure-ftpd -p 0:100 -P 192.0.2.1", local, std::pair(32768, 60999)},
      {"", "ExecStart=/usr/sbin/pure-ftpd -p 30000:70000\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ftpPassivePorts(c.conf, c.unit, c.local), c.want) << c.conf << c.unit;
  }
}

// The loopback table, loaded again at boot by a unit of its own: neither enabling nor disabling
// the firewall touches it.
TEST(Loopback, LoadedBesideTheFirewallWhateverItsState) {
  NEEDS_ROOT();
  testing::InFirewallNamespaces([] {
    Node n;
    // A node without MariaDB's tools: no rule for its port, whatever this machine has.
    n.run.on("my_print_defaults", {}, {.err = "my_print_defaults: not found\n", .exit_code = 127});
    // Pure-FTPd's passive ports from its unit, as the platform layer starts it.
    std::ofstream("/etc/systemd/system/pure-ftpd.service")
        << "[Service]\nExecStart=/usr/sbin/pure-ftpd -l puredb:/etc/pure-ftpd/pureftpd.pdb -E "
           "-p 30000:30100\n";
    // The passive range is expected only where the server is installed, so the test holds on
    // machines with and without it.
    const bool ftp = ::access("/usr/sbin/pure-ftpd", X_OK) == 0;
    auto loaded = LoadLoopback(ctx(), n.env);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto loopback = [] {
      auto r = testing::Nft({"list", "table", "inet", std::string(kLoopbackTable)});
      return r.ok() ? r.value.Stdout : std::string();
    };
    // Root and the front's users that exist on this machine.
    std::set<std::int64_t> users{0};
    for (auto name : kFrontUsers) {
      // Names unknown to this machine are skipped. The set drops shared uids and sorts the rest,
      // which gives the order expected in the rule text.
      if (auto* pw = ::getpwnam(std::string(name).c_str())) users.insert(pw->pw_uid);
    }
    const std::string rule = fmt::format(
        "oif \"lo\" tcp dport {{ 81, 488 }} meta skuid != {{ {} }}", fmt::join(users, ", "));
    EXPECT_THAT(loopback(), HasSubstr(rule));
    // The boot file must equal a fresh rendering from the same inputs, so a reboot restores the
    // rules that are live now.
    EXPECT_EQ(slurp(kLoopbackRulesetPath),
              RenderLoopback({.Ports = {81, 488},
                              .Users = {users.begin(), users.end()},
                              .Served = {kFrontPorts.begin(), kFrontPorts.end()},
                              .FTPPassive = ftp ? std::make_optional(std::pair(30000, 30100))
                                                : std::nullopt}));
    EXPECT_EQ(slurp(kLoopbackUnitPath), kLoopbackUnit);
    EXPECT_THAT(n.platform(), ElementsAre("systemctl daemon-reload",
                                          "systemctl enable quillmar-loopback.service"));

    // Enabling comes first so that disabling has a loaded firewall table to remove; the loopback
    // rule must survive both.
    for (bool on : {true, false}) {
      Config c = enabled();
      c.enabled = on;
      ASSERT_TRUE(n.m.Apply(ctx(), c).ok()) << on;
      EXPECT_THAT(loopback(), HasSubstr(rule)) << on;
    }
    EXPECT_EQ(table(), "");
  });
}

}  // namespace
}  // namespace quillmar::firewall
