// The web-server switch: every account rendered for the new server in one transaction, one test,
// then the units handed over; a unit that will not stop or start brings the old server back.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kSystemctlLimit = 90s;
constexpr auto kPortsLimit = 20s;
constexpr auto kPortsStep = 500ms;
constexpr auto kActiveLimit = 30s;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Result<void> systemctl(const base::Context& ctx, const sys::Env& env,
                       std::vector<std::string> args) {
  auto outcome = env.Run.Run(
      ctx, execx::Cmd{.Name = "systemctl", .Args = std::move(args), .Timeout = kSystemctlLimit});
  if (!outcome.ok()) return std::move(*outcome.error);
  return base::ok();
}

// Enables and restarts every unit of the old server; what fails stays failed.
void restart(const base::Context& ctx, const sys::Env& env,
             const std::vector<std::string>& services) {
  for (const auto& s : services) {
    (void)systemctl(ctx, env, {"enable", "--now", s});
    (void)systemctl(ctx, env, {"restart", s});
  }
}

// Waits until nothing listens on port 80 or 443, or limit passed; then, with kill_litespeed,
// kills what is left of LiteSpeed. The switch goes on either way: a port still taken shows when
// the new server starts.
void waitPortsFree(const base::Context& ctx, const sys::Env& env, bool kill_litespeed,
                   std::chrono::nanoseconds limit, const base::Clock& clock) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto outcome = env.Run.Run(ctx, execx::Cmd{.Name = "ss",
                                               .Args = {"-Hltn", "( sport = :80 or sport = :443 )"},
                                               .Timeout = 10s});
    if (!outcome.ok() || base::trim_space(outcome.value.Stdout).empty()) return;
    if (clock.now() > deadline) break;
    if (!clock.sleep(ctx, kPortsStep)) return;
  }
  if (!kill_litespeed) return;
  (void)env.Run.Run(
      ctx, execx::Cmd{.Name = "pkill", .Args = {"-KILL", "-x", "litespeed"}, .Timeout = 10s});
  (void)clock.sleep(ctx, 2s);
}

// Renders every account and the node-wide files for next (after removing running's files when
// the families differ) and tests the result. Any failure rolls the transaction back.
Result<void> render(const base::Context& ctx, sys::Tx& tx, Driver& running, Driver& next,
                    const std::vector<model::Account>& accounts,
                    const model::NodeSettings& settings) {
  auto fail = [&](Error err) -> Result<void> {
    (void)tx.Rollback();
    return err;
  };
  if (running.Family() != next.Family()) {
    for (const auto& a : accounts) {
      if (auto r = running.RemoveAccount(tx, a); !r) {
        return fail(base::wrap(fmt::format("remove {} configs of {}", running.Name(), a.username),
                               std::move(r).error()));
      }
    }
    auto cleaned = [&] {
      if (auto* cleaner = dynamic_cast<GlobalCleaner*>(&running)) return cleaner->CleanGlobal(tx);
      return running.SyncGlobal(tx, {}, settings);
    }();
    if (!cleaned) return fail(std::move(cleaned).error());
  }
  for (const auto& a : accounts) {
    if (auto r = next.SyncAccount(tx, a, settings); !r) {
      return fail(base::wrap(fmt::format("render {} for {}", next.Name(), a.username),
                             std::move(r).error()));
    }
  }
  if (auto r = next.SyncGlobal(tx, accounts, settings); !r) return fail(std::move(r).error());
  if (auto r = internal::ensureLogDir(next.WebGroup()); !r) return fail(std::move(r).error());
  if (auto r = next.Test(ctx); !r) {
    return fail(base::wrap(fmt::format("{} config test failed, nothing changed", next.Name()),
                           std::move(r).error()));
  }
  return base::ok();
}

}  // namespace

SwitchPlan Plan(const Driver& running, const Driver& next,
                const std::vector<model::Account>& accounts) {
  SwitchPlan p;
  p.from = running.Name();
  p.stop_service = running.Service();
  const std::string old_family = running.Family();
  const bool old_fpm = running.UsesFPM();
  const std::string old_group = running.WebGroup();
  p.to = next.Name();
  p.start_service = next.Service();
  p.remove_old_configs = old_family != next.Family();
  p.php_mode_change = old_fpm != next.UsesFPM();
  p.new_web_group = next.WebGroup();
  p.web_group_change = old_group != p.new_web_group;
  p.accounts = static_cast<int64_t>(accounts.size());
  for (const auto& a : accounts) p.sites += static_cast<int64_t>(a.sites.size());
  return p;
}

Result<void> Switch(const base::Context& ctx, const sys::Env& env, Driver& running, Driver& next,
                    const std::vector<model::Account>& accounts,
                    const model::NodeSettings& settings, const base::Clock& clock) {
  if (running.Name() == next.Name()) return Error(fmt::format("already running {}", next.Name()));
  sys::Tx tx = env.Begin();
  QM_CHECK(render(ctx, tx, running, next, accounts, settings));

  const std::vector<std::string> old_units = Services(running);
  const std::vector<std::string> new_units = Services(next);

  // The old server's units the new one does not use go first, the last one first.
  bool stopped_any = false;
  for (auto it = old_units.rbegin(); it != old_units.rend(); ++it) {
    if (contains(new_units, *it)) continue;
    stopped_any = true;
    if (auto r = systemctl(ctx, env, {"disable", "--now", *it}); !r) {
      (void)tx.Rollback();
      restart(ctx, env, old_units);
      return base::wrap(fmt::format("stop {}", *it), std::move(r).error());
    }
  }
  if (stopped_any) waitPortsFree(ctx, env, contains(old_units, "lsws"), kPortsLimit, clock);

  auto started = [&]() -> Result<void> {
    for (const auto& unit : new_units) {
      QM_CHECK(systemctl(ctx, env, {"enable", "--now", unit}));
      if (contains(old_units, unit)) {
        // Still running on the old server's configuration.
        if (unit == "httpd" && running.Family() != next.Family()) {
          QM_CHECK(systemctl(ctx, env, {"restart", "httpd"}));
        } else {
          QM_CHECK(next.Reload(ctx));
        }
      }
      QM_CHECK(WaitActive(ctx, env, unit, kActiveLimit, clock));
    }
    return base::ok();
  }();
  if (!started) {
    for (auto it = new_units.rbegin(); it != new_units.rend(); ++it) {
      if (!contains(old_units, *it)) (void)systemctl(ctx, env, {"disable", "--now", *it});
    }
    (void)tx.Rollback();
    restart(ctx, env, old_units);
    return base::wrap(
        fmt::format("{} failed to start, rolled back to {}", next.Name(), running.Name()),
        std::move(started).error());
  }
  (void)RefreshShieldSites(env, next, accounts, settings);
  return base::ok();
}

}  // namespace quillmar::webserver
