/*
 * Puts a firewall configuration into force through nft and systemd, or takes the table down again,
 * and keeps the result current from a loop. Apply, Reload, Restart and Run take mu_ and then call
 * applyLocked or disableLocked, which expect it held and share the runtime record and the login
 * watcher. Apply works from the config it is handed, after saving it; the others read the saved
 * one with LoadConfig.
 */
#include <fmt/format.h>

#include "firewall/firewall.h"
#include "sys/files.h"

namespace quillmar::firewall {

using base::Error;
using namespace std::chrono_literals;

base::Result<ApplyAnswer> Manager::Apply(const base::Context& ctx, Config cfg) {
  // Validate also rewrites cfg, filling in defaults and normalising addresses, so it must run
  // before the encoding: the file then holds the same values that are applied.
  QM_CHECK(cfg.Validate());
  std::lock_guard lock(mu_);
  std::string text = QM_TRY(json::try_encode(cfg, {.indent = "  "}));
  // The settings are saved before any rule is loaded, so a failed load still leaves the new
  // settings on disk for the next Reload, Restart or Run.
  QM_CHECK(env_.WriteFile(std::string(kConfigPath), text, 0600));
  if (cfg.enabled) return ApplyAnswer(QM_TRY(applyLocked(ctx, false, cfg)));
  return ApplyAnswer(QM_TRY(disableLocked(ctx)));
}

base::Result<void> Manager::Reload(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  Config cfg = LoadConfig();
  // A disabled configuration ends here with nothing touched; Restart runs the whole disable in the
  // same case.
  if (!cfg.enabled) return base::ok();
  QM_CHECK(applyLocked(ctx, false, cfg));
  return base::ok();
}

base::Result<ApplyAnswer> Manager::Restart(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  Config cfg = LoadConfig();
  if (cfg.enabled) return ApplyAnswer(QM_TRY(applyLocked(ctx, true, cfg)));
  return ApplyAnswer(QM_TRY(disableLocked(ctx)));
}

// The new ruleset is loaded before anything else changes: a ruleset nftables refuses leaves the
// old table live, the boot file as it was and firewalld in charge. In testing mode the boot unit
// stays disabled until an apply without testing confirms the ruleset, so a reboot never brings
// back an untested ruleset without its revert.
base::Result<ApplyResult> Manager::applyLocked(const base::Context& ctx, bool refresh,
                                               const Config& cfg) {
  std::string rules = QM_TRY(renderLocked(ctx, refresh, cfg));
  if (auto err = internal::countryAllowlistError(runtime().lists, cfg)) {
    saveRuntime();
    return std::move(*err);
  }
  QM_CHECK(ensureNft(ctx));
  const std::string candidate(kCandidatePath), ruleset(kRulesetPath);
  QM_CHECK(env_.WriteFile(candidate, rules, 0600));
  // One load is the check: nftables takes the whole file as one transaction, so a ruleset it
  // refuses leaves the live table as it was.
  if (auto r = run(ctx, nft(), {"-f", candidate}); !r.ok()) {
    (void)env_.Remove(candidate);
    return base::wrap("load firewall rules", std::move(*r.error));
  }
  QM_CHECK(sys::Rename(candidate, ruleset));
  Runtime& rt = runtime();
  if (run(ctx, "systemctl", {"is-active", "--quiet", "firewalld"}).ok()) {
    if (run(ctx, "systemctl", {"is-enabled", "--quiet", "firewalld"}).ok()) {
      // This is set but never cleared here: on the next apply firewalld is already stopped, and
      // clearing the flag then would keep disableLocked from bringing it back.
      rt.firewalld_was_enabled = true;
    }
    if (auto r = run(ctx, "systemctl", {"disable", "--now", "firewalld"}); !r.ok()) {
      saveRuntime();
      return base::wrap("stop firewalld", std::move(*r.error));
    }
  }
  // WriteFile yields whether the content changed, so systemd rereads its units only after a real
  // change.
  if (auto changed = env_.WriteFile(std::string(kUnitPath), kBootUnit, 0644); changed && *changed) {
    (void)run(ctx, "systemctl", {"daemon-reload"});
  }
  (void)run(ctx, "systemctl", {cfg.testing ? "disable" : "enable", std::string(kUnitName)});
  (void)run(ctx, "systemctl", {"stop", "quillmar-fw-testing.timer", "quillmar-fw-testing.service"});
  ApplyResult res;
  res.testing = cfg.testing;
  if (cfg.testing) {
    // systemd holds the timer, so the table is deleted on time even if this process has ended by
    // then.
    auto r = run(ctx, "systemd-run",
                 {fmt::format("--unit={}", kTestingUnit),
                  fmt::format("--on-active={}min", cfg.testing_minutes), "/usr/sbin/nft", "delete",
                  "table", "inet", std::string(kTable)});
    if (!r.ok()) {
      // No revert would take the untested ruleset away again: take it away now.
      (void)run(ctx, nft(), {"delete", "table", "inet", std::string(kTable)});
      saveRuntime();
      return base::wrap("schedule testing mode", std::move(*r.error));
    }
    res.testing_until = now() + std::chrono::minutes(cfg.testing_minutes);
  }
  rt.applied_at = now();
  saveRuntime();
  // The watcher is touched only once the rules are in force, so an apply that failed earlier
  // leaves it as it was.
  ensureWatcher(cfg);
  res.lists = rt.lists;
  res.ssh_port = SSHPorts(ctx).front();
  return res;
}

base::Result<DisableResult> Manager::disableLocked(const base::Context& ctx) {
  (void)run(ctx, "systemctl", {"stop", "quillmar-fw-testing.timer", "quillmar-fw-testing.service"});
  (void)run(ctx, "systemctl", {"disable", std::string(kUnitName)});
  // Listing first tells a missing table from a failed delete: with no table there is nothing to
  // remove and the disable goes on.
  if (run(ctx, nft(), {"list", "table", "inet", std::string(kTable)}).ok()) {
    if (auto r = run(ctx, nft(), {"delete", "table", "inet", std::string(kTable)}); !r.ok()) {
      return std::move(*r.error);
    }
  }
  DisableResult res;
  Runtime& rt = runtime();
  if (rt.firewalld_was_enabled) {
    if (run(ctx, "systemctl", {"enable", "--now", "firewalld"}).ok()) {
      // Cleared only after firewalld has started, so that a later disable tries again if this one
      // could not.
      rt.firewalld_was_enabled = false;
      res.firewalld_restored = true;
    }
  }
  saveRuntime();
  ensureWatcher(Config{});
  return res;
}

void Manager::ensureWatcher(const Config& cfg) {
  if (!cfg.enabled || !cfg.lfd.enabled) {
    lfd_.reset();
    return;
  }
  // An existing watcher is kept and given the new settings. One is made only when there is none
  // and a factory was supplied, so lfd_ may stay null.
  if (!lfd_ && opts_.watchers != nullptr) lfd_ = opts_.watchers->New(*this);
  if (lfd_) lfd_->Configure(cfg.lfd);
}

void Manager::Run(const base::Context& ctx) {
  const base::Clock& clock = *opts_.clock;
  {
    std::lock_guard lock(mu_);
    Config cfg = LoadConfig();
    // An enabled result from LoadConfig is not enough at start: without a config file on disk no
    // rules are loaded.
    if (cfg.enabled && env_.Exists(std::string(kConfigPath))) {
      if (auto r = applyLocked(ctx, false, cfg); !r) {
        log_.error("firewall: restore on start", {base::err(r.error())});
      }
    }
  }
  auto next_poll = clock.now() + opts_.poll_every;
  auto next_refresh = clock.now() + opts_.refresh_every;
  // A tick that falls due while earlier work still runs is dropped, not queued.
  auto advance = [&](base::Clock::Steady::time_point& next, std::chrono::nanoseconds every) {
    // With next at 100 s, a period of 60 s and the clock at 250 s, next moves through 160 and 220
    // to 280, keeping the original rhythm.
    auto t = clock.now();
    while (next <= t) next += every;
  };
  while (!ctx.done()) {
    auto wake = std::min(next_poll, next_refresh);
    if (!clock.sleep(ctx, wake - clock.now())) return;
    auto t = clock.now();
    if (t >= next_refresh) {
      std::lock_guard lock(mu_);
      Config cfg = LoadConfig();
      if (cfg.enabled) {
        if (auto r = applyLocked(ctx, true, cfg); !r) {
          log_.warn("firewall: list refresh", {base::err(r.error())});
        }
      }
      // Reached after a failed refresh too, so the next attempt waits for a whole period.
      advance(next_refresh, opts_.refresh_every);
    }
    if (t >= next_poll) {
      std::shared_ptr<LoginWatcher> w;
      {
        std::lock_guard lock(mu_);
        // The copy keeps the watcher alive if ensureWatcher resets lfd_ meanwhile, and lets Poll
        // run without holding up callers that need mu_.
        w = lfd_;
      }
      if (w) w->Poll(ctx);
      advance(next_poll, opts_.poll_every);
    }
  }
}

}  // namespace quillmar::firewall
