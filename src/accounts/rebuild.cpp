// Node-wide work on every account: the rebuild after a change of node settings, and the switch to
// another web server.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/internal.h"
#include "accounts/webswitch.h"
#include "base/log.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::accounts {

using base::Error;
using base::Result;

namespace {

// Domain ownership among the stored accounts, built once for a whole rebuild: an account owns
// its names alone when the first and the last account (by user name) claiming each of them is
// the account itself.
class Ownership {
 public:
  explicit Ownership(const std::vector<model::Account>& sorted)
      : first_(sorted, {}), last_(reversed(sorted), {}) {}

  bool alone(const model::Account& acct) const {
    for (const auto& name : requestedDomains(acct)) {
      const std::string first = first_.Owner(name);
      if (first.empty()) continue;
      if (first != acct.username || last_.Owner(name) != acct.username) return false;
    }
    return true;
  }

 private:
  // Only the names matter to the index.
  static std::vector<model::Account> reversed(const std::vector<model::Account>& sorted) {
    std::vector<model::Account> out;
    out.reserve(sorted.size());
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      model::Account a;
      a.username = it->username;
      a.sites = it->sites;
      a.mail = it->mail;
      out.push_back(std::move(a));
    }
    return out;
  }

  DomainIndex first_;
  DomainIndex last_;
};

// Gives every account not yet failed the error err.
void failRest(std::vector<std::optional<Error>>& failed, const Error& err) {
  for (auto& f : failed) {
    if (!f) f = err;
  }
}

// After the tree failed its test: every account not yet failed applied on its own, so that only
// the ones the server refuses fail.
void applyEach(const base::Context& ctx, const sys::Env& env, webserver::Driver& drv,
               const std::vector<model::Account>& accounts,
               std::vector<std::optional<Error>>& failed, const model::NodeSettings& settings) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (failed[i]) continue;
    auto r = webserver::Apply(ctx, drv, env, accounts, false, accounts[i], settings);
    if (!r) failed[i] = std::move(r).error();
  }
}

// Renders every account not yet failed in one transaction with the node-wide files, and tests and
// reloads once when anything changed. When the test fails, every account is applied on its own
// instead, so that only the ones the server refuses fail.
void renderAll(const base::Context& ctx, const sys::Env& env, webserver::Driver& drv,
               const std::vector<model::Account>& accounts,
               std::vector<std::optional<Error>>& failed, const model::NodeSettings& settings) {
  if (std::all_of(failed.begin(), failed.end(), [](const auto& f) { return f.has_value(); })) {
    return;  // no account to render
  }
  sys::Tx tx = env.Begin();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (failed[i]) continue;
    if (auto r = drv.SyncAccount(tx, accounts[i], settings); !r) failed[i] = std::move(r).error();
  }
  if (auto r = drv.SyncGlobal(tx, accounts, settings); !r) {
    (void)tx.Rollback();
    failRest(failed, r.error());
    return;
  }
  if (tx.Changed) {
    if (auto tested = drv.Test(ctx); !tested) {
      (void)tx.Rollback();
      applyEach(ctx, env, drv, accounts, failed, settings);
      return;
    }
    if (auto r = drv.Reload(ctx); !r) {
      failRest(failed, r.error());
      return;
    }
  }
}

// renderAll with the PHP-FPM reloads (reload_pools, which fails accounts in failed) run while the
// web server tests the rendered tree: the two are separate programs, and the test of a large tree
// takes about as long as the reload of its pools. The web server is reloaded only after the
// pools are live. When a reload failed an account whose files went into the tested tree, the tree
// is put back and rendered again without it, as when the reloads come first.
template <class ReloadPools>
void renderWhileReloading(const base::Context& ctx, const sys::Env& env, webserver::Driver& drv,
                          const std::vector<model::Account>& accounts,
                          std::vector<std::optional<Error>>& failed,
                          const model::NodeSettings& settings, ReloadPools&& reload_pools) {
  if (std::all_of(failed.begin(), failed.end(), [](const auto& f) { return f.has_value(); })) {
    reload_pools();
    return;
  }
  // An account's own render error is its failure only when its pools did not fail it first.
  std::vector<std::optional<Error>> render_failed(accounts.size());
  std::vector<char> rendered(accounts.size(), 0);
  sys::Tx tx = env.Begin();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (failed[i]) continue;
    if (auto r = drv.SyncAccount(tx, accounts[i], settings); !r) {
      render_failed[i] = std::move(r).error();
    } else {
      rendered[i] = 1;
    }
  }
  auto global = drv.SyncGlobal(tx, accounts, settings);
  std::optional<Result<void>> tested;
  if (global && tx.Changed) {
    std::jthread tester([&] { tested = drv.Test(ctx); });
    reload_pools();
  } else {
    reload_pools();
  }
  bool tree_holds_failed = false;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (rendered[i] && failed[i]) tree_holds_failed = true;
    if (render_failed[i] && !failed[i]) failed[i] = std::move(render_failed[i]);
  }
  if (!global) {
    (void)tx.Rollback();
    failRest(failed, global.error());
    return;
  }
  if (!tx.Changed) return;
  if (tree_holds_failed) {
    (void)tx.Rollback();
    renderAll(ctx, env, drv, accounts, failed, settings);
    return;
  }
  if (!*tested) {
    (void)tx.Rollback();
    applyEach(ctx, env, drv, accounts, failed, settings);
    return;
  }
  if (auto r = drv.Reload(ctx); !r) failRest(failed, r.error());
}

// Leaves the node-wide mail tables out of every account's mail sync while it lives.
class DeferredMail {
 public:
  explicit DeferredMail(mail::Manager& mail) : mail_(mail) { mail_.DeferRebuild = true; }
  DeferredMail(const DeferredMail&) = delete;
  DeferredMail& operator=(const DeferredMail&) = delete;
  ~DeferredMail() { mail_.DeferRebuild = false; }

 private:
  mail::Manager& mail_;
};

}  // namespace

void Manager::applyDeferredFPM(const base::Context& ctx, const std::vector<SyncState>& states,
                               php::VersionSet SyncState::*noted,
                               std::vector<std::optional<Error>>& failed) const {
  php::VersionSet versions;
  for (const auto& st : states) versions.insert((st.*noted).begin(), (st.*noted).end());
  for (const auto& version : versions) {  // ascending, as a single sync's
    auto applied = php_.apply(ctx, php::VersionSet{version}, false);
    if (applied) continue;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (!failed[i] && (states[i].*noted).contains(version)) failed[i] = applied.error();
    }
  }
}

void Manager::applyDeferredLimits(const base::Context& ctx,
                                  const std::vector<model::Account>& accounts,
                                  const std::vector<char>& due,
                                  std::vector<std::optional<Error>>& failed) const {
  // systemd serves the calls one by one; a few under way at once hide each call's own start-up
  // and round trip without flooding its queue.
  constexpr std::size_t kLimitWorkers = 8;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < accounts.size(); i = next++) {
      if (!due[i]) continue;
      if (auto r = applyLimits(ctx, accounts[i]); !r && !failed[i]) {
        failed[i] = std::move(r).error();
      }
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t n = std::min(kLimitWorkers, accounts.size());
  for (std::size_t w = 1; w < n; ++w) workers.emplace_back(work);
  work();
}

std::vector<Error> Manager::Rebuild(const base::Context& ctx) {
  std::lock_guard lk(sync_mu_);
  std::vector<model::Account> accounts = store_.Accounts();
  std::vector<std::optional<Error>> failed(accounts.size());
  auto collect = [&] {
    std::vector<Error> out;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (failed[i]) out.push_back(base::wrap(accounts[i].username, std::move(*failed[i])));
    }
    return out;
  };
  auto drv = driver();
  if (!drv) {
    for (auto& f : failed) f = drv.error();
    return collect();
  }

  const Ownership owners(accounts);
  const OwnershipCheck ownership = [&](const model::Account& acct) -> Result<void> {
    if (owners.alone(acct)) return base::ok();
    return validateDomainOwnership(acct);  // names the conflicting owner
  };
  std::vector<SyncState> states(accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    states[i].defer_fpm = true;
    states[i].defer_limits = true;
    model::Account acct = accounts[i];
    if (auto r = syncBefore(ctx, acct, states[i], drv->get(), &ownership); !r) {
      failed[i] = std::move(r).error();
      // A system user this run made again goes with the failure, as in a single sync.
      if (states[i].created) undoNewAccount(ctx, acct);
      states[i].created = false;
      continue;
    }
    accounts[i] = std::move(acct);
  }

  // The user slices' controls depend on nothing the rest of the rebuild writes: they are set, a
  // few at a time, for every account whose sync got this far while the pools are reloaded and
  // the web server tests the rendered tree, both of which mostly wait on other programs. A
  // slice that fails fails its account once the account is stored.
  std::vector<char> due(accounts.size(), 0);
  for (std::size_t i = 0; i < accounts.size(); ++i) due[i] = failed[i] ? 0 : 1;
  std::vector<std::optional<Error>> limits_failed(accounts.size());
  {
    std::jthread limits([&] { applyDeferredLimits(ctx, accounts, due, limits_failed); });
    // The pools are live before the web server points at them: each version whose pools
    // changed is reloaded once, and its failure is that of every account that wrote a pool of
    // it (such an account is then neither rendered nor stored, as when its own sync's reload
    // fails).
    renderWhileReloading(ctx, env_, **drv, accounts, failed, store_.Settings(),
                         [&] { applyDeferredFPM(ctx, states, &SyncState::fpm_written, failed); });
  }

  // Each account's sync writes its own mail files; the node-wide mail tables, which read every
  // account, are rebuilt once after the last one, and their failure is that of every account
  // whose sync got that far.
  bool stored = false;
  std::vector<char> put(accounts.size(), 0);
  {
    DeferredMail deferred(mail_);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (failed[i]) {
        if (states[i].created) undoNewAccount(ctx, accounts[i]);
        continue;
      }
      if (auto put = store_.PutAccount(accounts[i]); !put) {
        failed[i] = std::move(put).error();
        if (states[i].created) undoNewAccount(ctx, accounts[i]);
        continue;
      }
      stored = true;
      put[i] = 1;
      if (auto r = syncAfter(ctx, accounts[i], states[i], accounts); !r) {
        failed[i] = std::move(r).error();
      }
    }
  }
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (put[i] && limits_failed[i] && !failed[i]) failed[i] = std::move(limits_failed[i]);
  }
  // Pools removed by the syncs go once their requests had time to finish.
  if (std::any_of(states.begin(), states.end(),
                  [](const SyncState& st) { return !st.fpm_removed.empty(); })) {
    if (settle_pause_.count() > 0 && !ctx.sleep_for(settle_pause_)) {
      if (auto err = ctx.err()) {
        for (std::size_t i = 0; i < states.size(); ++i) {
          if (!failed[i] && !states[i].fpm_removed.empty()) failed[i] = *err;
        }
      }
    }
    applyDeferredFPM(ctx, states, &SyncState::fpm_removed, failed);
  }
  if (stored) {
    if (auto r = mail_.Rebuild(ctx, accounts, store_.Settings()); !r) {
      const Error err = base::wrap("mail", std::move(r).error());
      for (auto& f : failed) {
        if (!f) f = err;
      }
    }
  }
  notify([&](Subscriber& s) { s.OnRebuilt(ctx); });
  return collect();
}

WebSwitch::WebSwitch(Manager& accounts, const sys::Env& env, state::Store& store, php::Manager& php,
                     apps::Manager& apps, const base::Clock& clock)
    : accounts_(accounts),
      env_(env),
      store_(store),
      php_(php),
      apps_(apps),
      switch_clock_(&clock) {}

Result<void> WebSwitch::SwitchWebServer(const base::Context& ctx, std::string_view to, bool dry_run,
                                        webserver::SwitchPlan& plan) {
  auto lk = accounts_.HoldChanges();
  plan = {};
  const model::NodeSettings settings = store_.Settings();
  auto running = QM_TRY(webserver::Get(env_, settings.web_server));
  auto next = QM_TRY(webserver::Get(env_, to));
  const std::vector<model::Account> accounts = store_.Accounts();
  plan = webserver::Plan(*running, *next, accounts);
  if (dry_run) return base::ok();

  // Brings every account's PHP-FPM pools and caged masters in line with a web server's group.
  auto prepare_php = [&](std::string_view web_group) -> Result<void> {
    php::VersionSet versions;
    php::Units units;
    for (const auto& acct : accounts) {
      units.Merge(
          QM_TRY(php_.SyncCaged(web_group, true, php::SyncMode::WriteAndRemove, acct, settings)));
      if (acct.caged) continue;
      versions.merge(
          QM_TRY(php_.SyncFPM(web_group, true, php::SyncMode::WriteAndRemove, acct, settings)));
      for (auto& v : acct.PHPVersionsInUse()) versions.insert(std::move(v));
    }
    QM_CHECK(php_.apply(ctx, versions, true));
    return php_.ApplyUnits(ctx, units);
  };
  // A switch that fails after the pools were prepared for the new server puts them back for the
  // running one, or every uncaged site would stay unreachable (the pool sockets' group) until the
  // next rebuild. The error of the switch is the one reported.
  auto restore_php = [&](Error err) -> Result<void> {
    if (running->UsesFPM()) {
      (void)prepare_php(running->WebGroup());
    } else {
      // The running server had no PHP-FPM: remove what the switch wrote for the new one.
      for (const auto& acct : accounts) {
        if (auto removed = php_.SyncFPM(running->WebGroup(), false, php::SyncMode::WriteAndRemove,
                                        acct, settings)) {
          (void)php_.apply(ctx, *removed, false);
        }
        if (auto stopped = php_.SyncCaged(running->WebGroup(), false, php::SyncMode::WriteAndRemove,
                                          acct, settings)) {
          (void)php_.ApplyUnits(ctx, *stopped);
        }
      }
    }
    return err;
  };

  const std::string web_group = next->WebGroup();
  if (next->UsesFPM()) {
    if (auto prepared = prepare_php(web_group); !prepared) {
      return restore_php(std::move(prepared).error());
    }
  }

  if (auto switched =
          webserver::Switch(ctx, env_, *running, *next, accounts, settings, *switch_clock_);
      !switched) {
    if (!next->UsesFPM()) return std::move(switched).error();
    return restore_php(std::move(switched).error());
  }
  QM_CHECK(store_.UpdateSettings([&](model::NodeSettings& s) { s.web_server = std::string(to); }));
  const model::NodeSettings now = store_.Settings();

  // The document roots and protected-directory password files change to the new web group.
  const auto gid = sys::GroupID(web_group);
  for (const auto& acct : accounts) {
    QM_CHECK(internal::ensureDirs(web_group, acct));
    if (gid) (void)FixPasswdGroup(acct.home, acct.uid, static_cast<std::int64_t>(*gid));
    if (!next->UsesFPM()) {
      auto removed =
          QM_TRY(php_.SyncFPM(web_group, false, php::SyncMode::WriteAndRemove, acct, now));
      QM_CHECK(php_.apply(ctx, removed, false));
      auto stopped =
          QM_TRY(php_.SyncCaged(web_group, false, php::SyncMode::WriteAndRemove, acct, now));
      QM_CHECK(php_.ApplyUnits(ctx, stopped));
    }
    if (!acct.apps.empty()) {
      if (auto synced = apps_.Sync(ctx, web_group, acct); !synced) {
        return std::move(synced).error();
      }
    }
  }
  return base::ok();
}

}  // namespace quillmar::accounts
