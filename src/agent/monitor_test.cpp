// The service monitor loop's ticks and restarts, the hardening pass, and both running in the
// agent.
#include "agent/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "testing/fake_clock.h"
#include "testing/fake_mail_duties.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::FakeClock;
using quillmar::testing::RecordingRunner;
using quillmar::testing::Reply;
using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers for the panel front and LiteSpeed, recording what was asked.
class FakeNeighbours : public Neighbours {
 public:
  base::Result<int> SweepPMA(const base::Context&) override {
    ++sweeps;
    if (sweep_error) return base::Error("database is down");
    return dropped;
  }
  base::Result<void> EnsureWebmailSkin(const base::Context&) override {
    if (skin_error) return base::Error("skin: no space left on device");
    return base::ok();
  }
  base::Result<bool> HardenLiteSpeed(const base::Context&,
                                     const std::vector<model::Account>& accounts,
                                     const model::NodeSettings&) override {
    litespeed_accounts = accounts.size();
    ++litespeed_calls;
    if (litespeed_error) return base::Error("lswsctrl: exit status 1");
    return litespeed_changed;
  }
  base::Result<bool> HoldDatabasePorts(const base::Context&,
                                       std::vector<std::string>& ended) override {
    ++database_moves;
    if (database_failures > 0) {
      --database_failures;
      ended.push_back("127.0.0.1:3306 uid 4301");
      return base::Error("port 3306: an account's listener is still there");
    }
    return true;
  }
  base::Result<std::vector<std::string>> HoldFrontPorts(const base::Context&) override {
    ++front_moves;
    if (front_failures > 0) {
      --front_failures;
      return base::Error("port 2083: address in use");
    }
    return fronts_moved;
  }
  std::vector<std::string> fronts_moved;
  int database_moves = 0, database_failures = 0, front_moves = 0, front_failures = 0;
  int sweeps = 0, dropped = 0, litespeed_calls = 0;
  size_t litespeed_accounts = 0;
  bool sweep_error = false, skin_error = false, litespeed_error = false, litespeed_changed = false;
};

// Log records, one per line.
struct Logs {
  std::mutex mu;
  std::string text;
  base::Logger log{[this](std::string_view l) {
    std::lock_guard lk(mu);
    text += l;
  }};
  std::string take() {
    std::lock_guard lk(mu);
    return std::exchange(text, {});
  }
};

// `systemctl show` answers for the units asked about, from a table of unit -> (load, enabled,
// active).
void answerShow(RecordingRunner& run, std::map<std::string, std::array<std::string, 3>> units) {
  run.on("systemctl", {"list-unit-files"}, Reply{});
  run.on_call([units](const execx::Cmd& c) -> std::optional<Reply> {
    if (c.Name != "systemctl" || c.Args.empty() || c.Args[0] != "show") return std::nullopt;
    std::string out;
    for (const auto& a : c.Args) {
      if (!a.ends_with(".service")) continue;
      const std::string unit = a.substr(0, a.size() - 8);
      auto it = units.find(unit);
      if (it == units.end()) continue;
      const auto& [load, enabled, active] = it->second;
      out += "Id=" + a + "\nLoadState=" + load + "\nActiveState=" + active +
             "\nSubState=dead\nUnitFileState=" + enabled + "\nMainPID=0\n\n";
    }
    return Reply{out};
  });
}

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// The PHP-FPM checks that run beside the monitor (the Remi drop-ins and failed states) read and
// write the unit directories and /etc/opt/remi: tests give them empty ones, never this machine's.
const quillmar::testing::PrivateMounts kNoHostUnits = {
    .tmpfs = {"/etc/opt", "/etc/systemd/system", "/usr/lib/systemd/system"}};

TEST(MonitorLoop, RestartsEnabledServicesButNeverTheAgent) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace(kNoHostUnits, [] {
    RecordingRunner run;
    sys::Env env(run);
    services::Manager services(env);
    php::Manager php(env);
    FakeNeighbours neighbours;
    Logs logs;
    FakeClock clock;
    std::vector<services::Event> queued;
    MonitorLoop loop(services, php, neighbours, logs.log, clock, [&](auto events) {
      queued.insert(queued.end(), events.begin(), events.end());
    });
    answerShow(run, {{"nginx", {"loaded", "enabled", "failed"}},
                     {"quillmar-agent", {"loaded", "enabled", "inactive"}},
                     {"mariadb", {"loaded", "disabled", "inactive"}},
                     {"crond", {"not-found", "enabled", "inactive"}},
                     {"sshd", {"loaded", "enabled", "active"}}});
    loop.Tick(bg());
    std::vector<std::string> restarts;
    for (const auto& l : run.argv_lines()) {
      if (!l.starts_with("systemctl show") && !l.starts_with("systemctl list-unit-files")) {
        restarts.push_back(l);
      }
    }
    EXPECT_THAT(restarts, ElementsAre("nginx -t", "systemctl restart nginx.service"));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].unit, "nginx");
    EXPECT_EQ(queued[0].action, "restarted");
    EXPECT_THAT(logs.take(), HasSubstr(R"("level":"WARN","msg":"service monitor","unit":"nginx",)"
                                       R"("action":"restarted","err":""})"));

    // A restart that fails is reported with its error.
    run.on("nginx", {"-t"}, Reply{"", "unknown directive", 1});
    loop.Tick(bg());
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].error,
              "config test failed, nginx not restarted: nginx: exit status 1: unknown directive");

    // A failed status query skips the tick.
    run.clear_calls();
    run.on("systemctl", {"show"}, Reply{"", "Failed to connect to bus", 1});
    loop.Tick(bg());
    EXPECT_THAT(run.argv_lines(),
                ElementsAre(HasSubstr("systemctl list-unit-files"), HasSubstr("systemctl show")));
    EXPECT_EQ(queued.size(), 2u);
  });
}

// The loop's own ticks: nothing at the start, then one a minute; the Remi check on the 1st, 11th,
// 21st tick and the phpMyAdmin sweep on the 5th, 10th, 15th, 20th.
TEST(MonitorLoop, TicksRunTheChecksOnTheirTicks) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace(kNoHostUnits, [] {
    // A pool-less Remi version: every Remi check clears its failed state.
    fs::create_directories("/etc/opt/remi/php83/php-fpm.d");
    RecordingRunner run;
    sys::Env env(run);
    services::Manager services(env);
    php::Manager php(env);
    FakeNeighbours neighbours;
    Logs logs;
    FakeClock clock;
    MonitorLoop loop(services, php, neighbours, logs.log, clock, [](auto) {});
    run.on("systemctl", {"show"}, Reply{"", "no bus", 1});

    base::Context ctx = base::Context::background().with_cancel();
    std::jthread th([&] { loop.Run(ctx); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_THAT(run.argv_lines(), IsEmpty());
    EXPECT_THAT(clock.sleeps(), ElementsAre(60s));

    std::vector<int> remi, sweeps;
    for (int tick = 1; tick <= 21; ++tick) {
      if (tick == 10) neighbours.dropped = 2;
      if (tick == 15) neighbours.sweep_error = true;
      run.clear_calls();
      const int sweeps_before = neighbours.sweeps;
      clock.advance(60s);
      // The tick is done once the loop sleeps again.
      for (int i = 0; i < 1000 && clock.sleeps().size() < static_cast<size_t>(tick) + 1; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(clock.sleeps().size(), static_cast<size_t>(tick) + 1);
      for (const auto& l : run.argv_lines()) {
        if (l == "systemctl reset-failed php83-php-fpm") remi.push_back(tick);
      }
      if (neighbours.sweeps > sweeps_before) sweeps.push_back(tick);
    }
    ctx.cancel();
    th.join();
    EXPECT_THAT(remi, ElementsAre(1, 11, 21));
    EXPECT_THAT(sweeps, ElementsAre(5, 10, 15, 20));
    const std::string lines = logs.take();
    EXPECT_THAT(lines, HasSubstr(R"("msg":"phpmyadmin sweep","dropped_users":2})"));
    EXPECT_THAT(lines, HasSubstr(R"("msg":"phpmyadmin sweep","err":"database is down"})"));
    EXPECT_EQ(base::split(lines, "phpmyadmin sweep").size(), 4u) << lines;  // ticks 10, 15, 20
  });
}

// A port left to its server by a move that failed is tried again every five ticks until it holds,
// then no more.
TEST(MonitorLoop, AFailedPortMoveIsTriedAgainUntilItHolds) {
  RecordingRunner run;
  sys::Env env(run);
  services::Manager services(env);
  php::Manager php(env);
  FakeNeighbours neighbours;
  Logs logs;
  FakeClock clock;
  MonitorLoop loop(services, php, neighbours, logs.log, clock, [](auto) {});
  run.on("systemctl", {"show"}, Reply{"", "no bus", 1});
  neighbours.database_failures = 2;
  neighbours.front_failures = 1;
  neighbours.fronts_moved = {"quillmar-front-admin.socket"};
  loop.Tick(bg());
  EXPECT_EQ(neighbours.database_moves + neighbours.front_moves, 0) << "nothing failed yet";
  loop.RetryDatabasePorts();
  loop.RetryFrontPorts();
  std::vector<int> database, front;
  for (int tick = 2; tick <= 25; ++tick) {
    const int d = neighbours.database_moves, f = neighbours.front_moves;
    loop.Tick(bg());
    if (neighbours.database_moves > d) database.push_back(tick);
    if (neighbours.front_moves > f) front.push_back(tick);
  }
  // Tried again until it holds, then watched.
  EXPECT_THAT(database, ElementsAre(5, 10, 15, 20, 25));
  EXPECT_THAT(front, ElementsAre(5, 10));
  const std::string lines = logs.take();
  EXPECT_THAT(
      lines, HasSubstr(R"("msg":"database ports: an account listened on the database's )"
                       R"(port; its processes were ended","listener":"127.0.0.1:3306 uid 4301"})"));
  EXPECT_EQ(base::split(lines, "ports are not held by its socket units").size(), 3u) << lines;
  EXPECT_THAT(lines, HasSubstr(R"("msg":"harden: MariaDB's ports are held by its socket units)"));
  EXPECT_THAT(lines, HasSubstr(R"("unit":"quillmar-front-admin.socket"})"));
}

// A move of MariaDB's ports onto its units that holds only when tried again: the loopback table,
// made while the server bound 127.0.0.1 alone, follows the units' addresses at once, and [::1]
// reaches the server again (real nft; the table rendered from where the port is held).
TEST(MonitorLoop, ARetriedDatabaseMoveReloadsTheLoopbackTable) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a network namespace";
  class Node : public Neighbours {
   public:
    base::Result<bool> HoldDatabasePorts(const base::Context&, std::vector<std::string>&) override {
      if (failures > 0) {
        --failures;
        return base::Error("port 3306: address in use");
      }
      held = {"127.0.0.1", "::1"};
      return true;
    }
    base::Result<void> LoadLoopbackRules(const base::Context& ctx) override {
      execx::OS os;
      auto r = os.Run(ctx, {.Name = "/usr/sbin/nft",
                            .Args = {"-f", "-"},
                            .Stdin = firewall::RenderLoopback(
                                {.Held = {{.Port = 3306, .Addresses = held}}, .Served = {3306}})});
      if (!r.ok()) return std::move(*r.error);
      return base::ok();
    }
    std::vector<std::string> held = {"127.0.0.1"};
    int failures = 1;
  };
  quillmar::testing::InNetNamespace([] {
    RecordingRunner run;
    run.on("systemctl", {"show"}, Reply{"", "no bus", 1});
    sys::Env env(run);
    services::Manager services(env);
    php::Manager php(env);
    Node node;
    Logs logs;
    FakeClock clock;
    MonitorLoop loop(services, php, node, logs.log, clock, [](auto) {});
    // The server's own listener, on both families as its units give it.
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(3306);
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 8), 0);
    auto reaches = [&] {
      const int c = ::socket(AF_INET6, SOCK_STREAM, 0);
      const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      return ok;
    };
    // The agent's start: the move failed, the table made from the server's bind-address.
    ASSERT_TRUE(node.LoadLoopbackRules(bg()));
    loop.RetryDatabasePorts();
    EXPECT_FALSE(reaches()) << "[::1]:3306 is not the server's yet";
    for (int tick = 1; tick <= 10; ++tick) loop.Tick(bg());
    EXPECT_EQ(node.failures, 0);
    EXPECT_TRUE(reaches()) << "the table still resets [::1]:3306";
    ::close(s);
  });
}

TEST(Harden, HomeTo0711AndTheNeighboursSteps) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace({.tmpfs = {"/home"}}, [] {
    RecordingRunner run;
    sys::Env env(run);
    TempDir dir;
    auto store = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->PutAccount({.username = "bob", .uid = 1001, .home = "/home/bob"}).ok());
    php::Manager php(env);
    FakeNeighbours neighbours;
    Logs logs;
    auto mode = [] {
      struct stat st {};
      ::stat("/home", &st);
      return st.st_mode & 07777;
    };

    ASSERT_EQ(mode(), 0755u);
    Harden(bg(), php, **store, neighbours, logs.log);
    EXPECT_EQ(mode(), 0711u);
    EXPECT_THAT(logs.take(), HasSubstr(R"("level":"INFO","msg":"harden: /home is now 0711"})"));
    EXPECT_EQ(neighbours.litespeed_calls, 0);  // nginx

    // Already in shape, the sticky bit aside: nothing changes, nothing is logged.
    ::chmod("/home", 01711);
    Harden(bg(), php, **store, neighbours, logs.log);
    EXPECT_EQ(mode(), 01711u);
    EXPECT_EQ(logs.take(), "");

    // A LiteSpeed node is hardened for all accounts; the neighbours' failures are logged.
    ASSERT_TRUE(
        (*store)->UpdateSettings([](model::NodeSettings& s) { s.web_server = "litespeed"; }).ok());
    neighbours.litespeed_changed = true;
    Harden(bg(), php, **store, neighbours, logs.log);
    EXPECT_EQ(neighbours.litespeed_accounts, 1u);
    EXPECT_THAT(
        logs.take(),
        HasSubstr(R"("msg":"harden: LiteSpeed PHP now runs caged with disable_functions"})"));
    neighbours.litespeed_error = true;
    neighbours.skin_error = true;
    Harden(bg(), php, **store, neighbours, logs.log);
    const std::string lines = logs.take();
    EXPECT_THAT(lines, HasSubstr(R"("level":"WARN","msg":"webmail skin",)"
                                 R"("err":"skin: no space left on device"})"));
    EXPECT_THAT(lines, HasSubstr(R"("level":"WARN","msg":"harden litespeed",)"
                                 R"("err":"lswsctrl: exit status 1"})"));
  });
}

TEST(AgentDuties, StandaloneAgentHardensAndRunsTheMonitor) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  // The hardening at the start checks the Remi drop-ins: on empty unit directories here. It loads
  // the loopback table: into a network namespace of the test's own, its file in a private
  // /etc/quillmar.
  const auto body = [] {
    TempDir dir;
    const std::string home = dir.sub("home");
    fs::create_directory(home);
    fs::permissions(home, fs::perms(0755));
    const std::string config = dir.write(
        "agent.json", R"({"controllers":["http://127.0.0.1:9"],"node_token":"standalone",)"
                      R"("local_socket":")" +
                          dir.sub("run/agent.sock") + R"(","state_path":")" +
                          dir.sub("state.json") + "\"}");
    Logs logs;
    FakeClock monitor_clock;
    quillmar::testing::FakeMailDuties mail_duties;
    auto a = New(config, logs.log,
                 {.monitor_clock = &monitor_clock, .home = home, .mail_duties = &mail_duties});
    ASSERT_TRUE(a.ok()) << a.error().message();
    base::Context ctx = base::Context::background().with_cancel();
    std::jthread th([&] { EXPECT_TRUE((*a)->Run(ctx).ok()); });
    ASSERT_TRUE(monitor_clock.wait_for_sleepers(1));
    for (int i = 0; i < 1000 && fs::status(home).permissions() != fs::perms(0711); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fs::status(home).permissions(), fs::perms(0711));
    // The monitor waits for its first tick (which would query this machine's services: not here).
    EXPECT_THAT(monitor_clock.sleeps(), ElementsAre(60s));
    execx::OS os;
    auto loopback = [&] {
      return os.Run(base::Context::background(),
                    {.Name = "nft", .Args = {"list", "table", "inet", "quillmar_loopback"}});
    };
    for (int i = 0; i < 200 && !loopback().ok(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(loopback().value.Stdout, HasSubstr("tcp dport { 81, 488 } meta skuid != { 0"));
    ctx.cancel();
    th.join();
    EXPECT_THAT(logs.take(), HasSubstr(R"("msg":"harden: /home is now 0711"})"));
  };
  quillmar::testing::PrivateMounts mounts = kNoHostUnits;
  mounts.tmpfs.push_back("/etc/quillmar");
  quillmar::testing::InNetNamespace([&] { quillmar::testing::InMountNamespace(mounts, body); });
}

}  // namespace
}  // namespace quillmar::agent
