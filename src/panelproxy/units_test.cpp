#include "panelproxy/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::panelproxy {
namespace {

using ::testing::ElementsAre;

// Only a front that runs while its installed unit does not is moved, under the guard; a move
// that fails starts the front again as it was once the guard is gone, and the others still move.
TEST(HoldFrontPorts, MovesRunningFrontsOntoTheirInstalledUnitsUnderTheGuard) {
  testing::TempDir dir;
  for (const char* unit : {"quillmar-proxy-customer.socket", "quillmar-proxy-admin.socket",
                           "quillmar-proxy-webmail.socket"}) {
    std::ofstream(dir.sub(unit)) << "[Socket]\n";
  }
  testing::RecordingRunner run;
  sys::Env env(run);
  const auto ctx = base::Context::background();
  run.on("sysctl", {"-n"}, {.out = "1024\n"});
  run.on("systemctl", {"is-active"}, {.out = "active\n"});
  run.on("systemctl", {"is-active", "quillmar-proxy-customer.socket"},
         {.out = "inactive\n", .exit_code = 3});
  // The admin front runs on its unit already; the webmail front does not run.
  for (const char* unit : {"quillmar-proxy-webmail.socket", "quillmar-proxy-webmail.service"}) {
    run.on("systemctl", {"is-active", unit}, {.out = "inactive\n", .exit_code = 3});
  }
  auto moved = HoldFrontPorts(ctx, env, dir.str());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_THAT(*moved, ElementsAre("quillmar-proxy-customer"));
  EXPECT_THAT(
      run.argv_lines(),
      ElementsAre("systemctl is-active quillmar-proxy-customer.socket",
                  "systemctl is-active quillmar-proxy-customer.service", "systemctl daemon-reload",
                  "systemctl enable quillmar-proxy-customer.socket",
                  "sysctl -n net.ipv4.ip_unprivileged_port_start",
                  "sysctl -w net.ipv4.ip_unprivileged_port_start=2084",
                  "systemctl stop quillmar-proxy-customer.service", "ss -Htanpe sport = :2083",
                  "systemctl start quillmar-proxy-customer.socket",
                  "systemctl start quillmar-proxy-customer.service",
                  "sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
                  "systemctl is-active quillmar-proxy-admin.socket",
                  "systemctl is-active quillmar-proxy-webmail.socket",
                  "systemctl is-active quillmar-proxy-webmail.service"));

  // The admin front's socket cannot start; the customer's front (its unit still not active here)
  // moves all the same.
  run.clear_calls();
  run.on("systemctl", {"is-active", "quillmar-proxy-admin.socket"},
         {.out = "inactive\n", .exit_code = 3});
  run.on("systemctl", {"start", "quillmar-proxy-admin.socket"},
         {.err = "Job for quillmar-proxy-admin.socket failed.\n", .exit_code = 1});
  // The front runs until the move stops it.
  std::vector<std::string> admin_active = {"active\n", "inactive\n"};
  run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
    if (c.Name != "systemctl" ||
        c.Args != std::vector<std::string>{"is-active", "quillmar-proxy-admin.service"})
      return std::nullopt;
    std::string state = admin_active.front();
    if (admin_active.size() > 1) admin_active.erase(admin_active.begin());
    return testing::Reply{.out = state, .exit_code = state == "active\n" ? 0 : 3};
  });
  auto failed = HoldFrontPorts(ctx, env, dir.str());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "move quillmar-proxy-admin.service onto quillmar-proxy-admin.socket: systemctl: exit "
            "status 1: Job for quillmar-proxy-admin.socket failed.");
  const auto lines = run.argv_lines();
  ASSERT_EQ(lines.size(), 27u) << ::testing::PrintToString(lines);
  const std::vector<std::string> admin(lines.begin() + 11, lines.begin() + 24);
  EXPECT_THAT(admin,
              ElementsAre("systemctl is-active quillmar-proxy-admin.socket",
                          "systemctl is-active quillmar-proxy-admin.service",
                          "systemctl enable quillmar-proxy-admin.socket",
                          "sysctl -n net.ipv4.ip_unprivileged_port_start",
                          "sysctl -w net.ipv4.ip_unprivileged_port_start=2088",
                          "systemctl stop quillmar-proxy-admin.service", "ss -Htanpe sport = :2087",
                          "systemctl start quillmar-proxy-admin.socket",
                          // Looked at again, deeper, and tried once more: nothing of an
                          // account's was in the way, so the failure is the unit's own.
                          "ss -Htanpe sport = :2087", "ss -Htan state time-wait sport = :2087",
                          "systemctl start quillmar-proxy-admin.socket",
                          "sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
                          "systemctl is-active quillmar-proxy-admin.service"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 24, lines.end()),
              ElementsAre("systemctl start quillmar-proxy-admin.service",
                          "systemctl is-active quillmar-proxy-webmail.socket",
                          "systemctl is-active quillmar-proxy-webmail.service"));
}

}  // namespace
}  // namespace quillmar::panelproxy
