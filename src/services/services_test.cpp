/*
 * Checks the unit rules, the parsing of systemctl output, the commands each action runs, and the
 * monitor's retry limit. A RecordingRunner takes the place of the system: on() scripts the outcome
 * for a program and its leading arguments, a command with no script succeeds, and calls() or
 * argv_lines() show what was run and in which order. Time in the monitor test comes from a
 * FakeClock, so an hour passes without waiting. One test runs the real nginx and skips itself
 * without root or the binary.
 */
#include "services/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "testing/fake_clock.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `systemctl show` output as systemd prints it (the properties in systemd's own order).
constexpr const char* kShow =
    "MainPID=1234\nMemoryCurrent=5242880\nId=nginx.service\nLoadState=loaded\n"
    "ActiveState=active\nSubState=running\nUnitFileState=enabled\n"
    "ActiveEnterTimestamp=Mon 2026-12-14 09:00:01 UTC\n"
    "\n"
    "MainPID=0\nMemoryCurrent=[not set]\nId=httpd.service\nLoadState=not-found\n"
    "ActiveState=inactive\nSubState=dead\nUnitFileState=\nActiveEnterTimestamp=\n"
    "\n"
    "MainPID=x\nMemoryCurrent=18446744073709551615\nId=php83-php-fpm.service\n"
    "LoadState=loaded\nActiveState=failed\nSubState=failed\nUnitFileState=disabled\n"
    "ActiveEnterTimestamp=Sun 2026-12-13 01:02:03 UTC\nnot a property line\n"
    "\n"
    "Id=\nLoadState=loaded\n";

TEST(Services, AllowedAndDisplayNames) {
  for (const char* ok : {"nginx", "quillmar-agent", "php74-php-fpm", "php83-php-fpm"}) {
    EXPECT_TRUE(Allowed(ok)) << ok;
  }
  // php4 and php100 miss the length by one character each way, php49 has the length but a major
  // digit below 5, and the match is case-sensitive and wants the suffix already gone.
  for (const char* bad : {"php4-php-fpm", "php100-php-fpm", "php49-php-fpm", "apache2", "Nginx",
                          "nginx.service", ""}) {
    EXPECT_FALSE(Allowed(bad)) << bad;
  }
  EXPECT_EQ(DisplayName("php81-php-fpm"), "PHP-FPM 8.1");
  EXPECT_EQ(DisplayName("dovecot"), "Dovecot");
  EXPECT_EQ(DisplayName("quillmar-agent"), "Quillmar agent");
  EXPECT_EQ(DisplayName("some-unit"), "some-unit");
}

TEST(Services, ParseShow) {
  auto st = parseShow(kShow);
  // The sample has four blocks; the last has an empty Id and is dropped.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(json::encode(st[0]),
            R"({"unit":"nginx","name":"Nginx","active":"active","sub":"running",)"
            R"("enabled":"enabled","main_pid":1234,"memory_bytes":5242880,)"
            R"("since":"Mon 2026-12-14 09:00:01 UTC","installed":true})");
  // "[not set]" is not a number and so reads as 0, while not-found makes installed false.
  EXPECT_EQ(json::encode(st[1]),
            R"({"unit":"httpd","name":"Apache","active":"inactive","sub":"dead","enabled":"",)"
            R"("main_pid":0,"memory_bytes":0,"since":"","installed":false})");
  EXPECT_EQ(st[2].name, "PHP-FPM 8.3");
  EXPECT_EQ(st[2].main_pid, 0);
  EXPECT_EQ(st[2].memory_bytes, 0);
  EXPECT_THAT(parseShow("  \n"), IsEmpty());
}

class ManagerTest : public ::testing::Test {
 protected:
  // Order matters: members are built top down, env takes run, and m keeps a reference to env.
  testing::RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
  base::Context ctx = base::Context::background();
};

TEST_F(ManagerTest, StatusOfAllManagedUnits) {
  run.on("systemctl", {"list-unit-files"},
         {.out = "php83-php-fpm.service  enabled  enabled\nphp8-php-fpm.service disabled x\n"
                 "php74-php-fpm.service disabled disabled\n"});
  run.on("systemctl", {"show"}, {.out = kShow});
  auto st = m.Status(ctx, {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The count follows the scripted output, not the 17 units asked for.
  EXPECT_EQ(st->size(), 3u);
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].String(),
            "systemctl list-unit-files --no-legend --type=service php*-php-fpm.service");
  const auto& show = calls[1];
  EXPECT_EQ(show.Timeout, std::chrono::seconds(20));
  // Three fixed arguments, the table's 15 units at indexes 3 to 17, then the two PHP-FPM units at
  // 18 and 19; php8-php-fpm from the listing is filtered out.
  ASSERT_EQ(show.Args.size(), 3u + 15 + 2);
  EXPECT_EQ(show.Args[2],
            "--property=Id,LoadState,ActiveState,SubState,UnitFileState,MainPID,MemoryCurrent,"
            "ActiveEnterTimestamp");
  EXPECT_EQ(show.Args[18], "php83-php-fpm.service");
  EXPECT_EQ(show.Args[19], "php74-php-fpm.service");
}

TEST_F(ManagerTest, StatusRefusalsAndFailures) {
  run.on("systemctl", {"list-unit-files"}, {.exit_code = 1});
  run.on("systemctl", {"show"}, {.err = "Failed to connect to bus\n", .exit_code = 1});
  // nginx alone would pass, but apache2 beside it gets the request refused before any command
  // runs.
  auto r = m.Status(ctx, {"nginx", "apache2"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "service \"apache2\" is not managed by Quillmar");
  EXPECT_THAT(run.argv_lines(), IsEmpty());

  // An empty list takes the discovery path, where the failed listing is tolerated and the failed
  // show is not.
  r = m.Status(ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "systemctl: exit status 1: Failed to connect to bus");
  EXPECT_EQ(run.calls().back().Args.size(), 3u + 15);  // the listing failed: table units only
}

TEST_F(ManagerTest, Actions) {
  struct Case {
    const char* unit;
    const char* action;
    std::vector<std::string> argv;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"nginx", "reload", {"nginx -t", "systemctl reload-or-restart nginx.service"}, nullptr},
      {"nginx", "stop", {"systemctl stop nginx.service"}, nullptr},
      {"dovecot", "start", {"doveconf -n", "systemctl start dovecot.service"}, nullptr},
      {"postfix", "enable", {"systemctl enable postfix.service"}, nullptr},
      {"mariadb", "restart", {"systemctl restart mariadb.service"}, nullptr},
      {"php83-php-fpm", "restart", {"systemctl restart php83-php-fpm.service"}, nullptr},
      {"unknown", "enable", {}, "service \"unknown\" is not managed by Quillmar"},
      {"unknown", "explode", {}, "service \"unknown\" is not managed by Quillmar"},
      {"nginx", "explode", {}, "invalid action \"explode\""},
      {"nginx", "Reload", {}, "invalid action \"Reload\""},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps earlier commands out of argv_lines.
    testing::RecordingRunner r;
    sys::Env e(r);
    Manager mm(e);
    auto res = mm.Action(ctx, c.unit, c.action);
    if (c.error) {
      ASSERT_FALSE(res.ok()) << c.unit << " " << c.action;
      EXPECT_EQ(res.error().message(), c.error);
    } else {
      EXPECT_TRUE(res.ok()) << c.unit << " " << c.action;
    }
    // For refused cases argv is empty, so nothing may have run; "unknown" with "explode" also
    // fixes that the unit is checked before the action.
    EXPECT_EQ(r.argv_lines(), c.argv) << c.unit << " " << c.action;
  }
}

TEST_F(ManagerTest, ConfigTestFailureStopsTheAction) {
  run.on("nginx", {"-t"},
         {.err = "nginx: [emerg] unknown directive \"x\" in /etc/nginx/nginx.conf:1\n",
          .exit_code = 1});
  auto r = m.Action(ctx, "nginx", "restart");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "config test failed, nginx not restarted: nginx: exit status 1: nginx: [emerg] "
            "unknown directive \"x\" in /etc/nginx/nginx.conf:1");
  // The wrapping error keeps its cause, so callers can still recognise a non-zero exit.
  EXPECT_TRUE(base::is(r.error(), execx::ErrExit));
  EXPECT_THAT(run.argv_lines(), ElementsAre("nginx -t"));

  run.on("systemctl", {}, {.err = "Job failed\n", .exit_code = 1});
  // mariadb has no configuration test, so the systemctl error comes back without the "config test
  // failed" prefix.
  r = m.Action(ctx, "mariadb", "start");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "systemctl: exit status 1: Job failed");
}

// The real nginx -t before a reload, on a configuration in a private /etc/nginx.
TEST_F(ManagerTest, RealNginxConfigTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  // nginx runs for real; systemctl is scripted.
  run.run_for_real([](const execx::Cmd& cmd) { return cmd.Name == "nginx"; });
  testing::InMountNamespace({.tmpfs = {"/etc/nginx"}}, [&] {
    ASSERT_TRUE(env.WriteFile("/etc/nginx/nginx.conf",
                              "events {}\nhttp { server { listen 127.0.0.1:8089; } }\n", 0644)
                    .ok());
    EXPECT_TRUE(m.Action(ctx, "nginx", "reload").ok());
    // An unknown directive makes nginx -t fail, so this second reload must end before systemctl.
    ASSERT_TRUE(env.WriteFile("/etc/nginx/nginx.conf", "events {}\nbogus;\n", 0644).ok());
    auto r = m.Action(ctx, "nginx", "reload");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(
        "config test failed, nginx not reloaded: nginx: exit status 1: "))
        << r.error().message();
  });
  // The commands that were not run for real.
  std::vector<std::string> scripted;
  // Two reloads were asked for, but just one systemctl call may appear, the one for the valid
  // configuration.
  for (const auto& c : run.calls()) {
    if (c.Name != "nginx") scripted.push_back(c.String());
  }
  EXPECT_THAT(scripted, ElementsAre("systemctl reload-or-restart nginx.service"));
}

// Ends in a single newline, so callers add another "\n" between blocks to form the blank line
// parseShow splits on.
std::string show_block(const char* unit, const char* active, const char* enabled = "enabled") {
  return fmt::format(
      "Id={}.service\nLoadState=loaded\nActiveState={}\nSubState=x\nUnitFileState={}\n", unit,
      active, enabled);
}

TEST_F(ManagerTest, MonitorRestartsThreeTimesThenGivesUp) {
  testing::FakeClock clock;
  Monitor mon(m, clock);
  EXPECT_THAT(mon.Check(ctx), IsEmpty());  // nothing watched
  EXPECT_THAT(run.argv_lines(), IsEmpty());

  // Only nginx is due a restart: mariadb is still starting, redis is down but disabled, and
  // dovecot is up.
  mon.Watch = {"nginx", "mariadb", "redis", "dovecot"};
  run.on("systemctl", {"show"},
         {.out = show_block("nginx", "failed") + "\n" + show_block("mariadb", "activating") + "\n" +
                 show_block("redis", "inactive", "disabled") + "\n" +
                 show_block("dovecot", "active")});
  run.on("systemctl", {"restart"}, {.err = "Job for nginx.service failed.\n", .exit_code = 1});

  std::vector<std::string> seen;
  // Runs past the hour to show entries expiring. After minute 3 nginx has four entries, 0 to 3,
  // and stays quiet. At minute 60 entry 0 is dropped, the count is 3 again, and gave_up is
  // reported and recorded, making four. The same happens at 61, 62 and 63; from 64 on the entries
  // 60 to 63 keep it quiet up to the last check at 69.
  for (int minute = 0; minute < 70; ++minute) {
    auto evs = mon.Check(ctx);
    for (const auto& e : evs) {
      EXPECT_EQ(e.unit, "nginx");
      EXPECT_EQ(e.at,
                base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall())));
      if (e.action == "restarted") {
        EXPECT_EQ(e.error, "systemctl: exit status 1: Job for nginx.service failed.");
      }
      seen.push_back(fmt::format("{}@{}", e.action, minute));
    }
    clock.advance(std::chrono::minutes(1));
  }
  // Three restarts, gave_up at the fourth check, then again when the first try is an hour old.
  EXPECT_THAT(seen, ElementsAre("restarted@0", "restarted@1", "restarted@2", "gave_up@3",
                                "gave_up@60", "gave_up@61", "gave_up@62", "gave_up@63"));
  // Action runs nginx -t before each restart, so these lines count the restarts; giving up runs no
  // such command.
  int restarts = 0;
  for (const auto& l : run.argv_lines()) restarts += l.starts_with("nginx -t") ? 1 : 0;
  EXPECT_EQ(restarts, 3);

  // A status failure gives no events.
  run.on("systemctl", {"show"}, {.exit_code = 1});
  EXPECT_THAT(mon.Check(ctx), IsEmpty());
}

TEST(ServiceEvent, Json) {
  Event e{.unit = "nginx", .action = "gave_up", .at = base::Time::from_unix(1800000000, 5000000)};
  // The empty error is left out because of json_options, and 5000000 nanoseconds print as .005.
  EXPECT_EQ(json::encode(e),
            R"({"unit":"nginx","action":"gave_up","at":"2027-01-15T08:00:00.005Z"})");
}

}  // namespace
}  // namespace quillmar::services
