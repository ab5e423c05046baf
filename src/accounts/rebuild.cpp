// Node-wide work on every account: the rebuild after a change of node settings, and the switch to
// another web server.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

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

// Renders every account not yet failed in one transaction with the node-wide files, and tests and
// reloads once when anything changed. When the test fails, every account is applied on its own
// instead, so that only the ones the server refuses fail.
void renderAll(const base::Context& ctx, const sys::Env& env, webserver::Driver& drv,
               const std::vector<model::Account>& accounts,
               std::vector<std::optional<Error>>& failed, const model::NodeSettings& settings) {
  if (std::all_of(failed.begin(), failed.end(), [](const auto& f) { return f.has_value(); })) {
    return;  // no account to render
  }
  auto failRest = [&](const Error& err) {
    for (auto& f : failed) {
      if (!f) f = err;
    }
  };
  sys::Tx tx = env.Begin();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (failed[i]) continue;
    if (auto r = drv.SyncAccount(tx, accounts[i], settings); !r) failed[i] = std::move(r).error();
  }
  if (auto r = drv.SyncGlobal(tx, accounts, settings); !r) {
    (void)tx.Rollback();
    failRest(r.error());
    return;
  }
  if (tx.Changed) {
    if (auto tested = drv.Test(ctx); !tested) {
      (void)tx.Rollback();
      for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (failed[i]) continue;
        auto r = webserver::Apply(ctx, drv, env, accounts, false, accounts[i], settings);
        if (!r) failed[i] = std::move(r).error();
      }
      return;
    }
    if (auto r = drv.Reload(ctx); !r) {
      failRest(r.error());
      return;
    }
  }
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
    auto applied = PHP.apply(ctx, php::VersionSet{version}, false);
    if (applied) continue;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (!failed[i] && (states[i].*noted).contains(version)) failed[i] = applied.error();
    }
  }
}

std::vector<Error> Manager::Rebuild(const base::Context& ctx) {
  std::lock_guard lk(syncMu);
  std::vector<model::Account> accounts = Store.Accounts();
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

  // The pools are live before the web server points at them: each version whose pools changed
  // is reloaded once, and its failure is that of every account that wrote a pool of it (such an
  // account is then neither rendered nor stored, as when its own sync's reload fails).
  applyDeferredFPM(ctx, states, &SyncState::fpm_written, failed);

  renderAll(ctx, Env, **drv, accounts, failed, Store.Settings());

  // Each account's sync writes its own mail files; the node-wide mail tables, which read every
  // account, are rebuilt once after the last one, and their failure is that of every account
  // whose sync got that far.
  bool stored = false;
  {
    DeferredMail deferred(Mail);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (failed[i]) {
        if (states[i].created) undoNewAccount(ctx, accounts[i]);
        continue;
      }
      if (auto put = Store.PutAccount(accounts[i]); !put) {
        failed[i] = std::move(put).error();
        if (states[i].created) undoNewAccount(ctx, accounts[i]);
        continue;
      }
      stored = true;
      if (auto r = syncAfter(ctx, accounts[i], states[i], accounts); !r) {
        failed[i] = std::move(r).error();
      }
    }
  }
  // Pools removed by the syncs go once their requests had time to finish.
  if (std::any_of(states.begin(), states.end(),
                  [](const SyncState& st) { return !st.fpm_removed.empty(); })) {
    if (settlePause.count() > 0 && !ctx.sleep_for(settlePause)) {
      if (auto err = ctx.err()) {
        for (std::size_t i = 0; i < states.size(); ++i) {
          if (!failed[i] && !states[i].fpm_removed.empty()) failed[i] = *err;
        }
      }
    }
    applyDeferredFPM(ctx, states, &SyncState::fpm_removed, failed);
  }
  if (stored) {
    if (auto r = Mail.Rebuild(ctx, accounts, Store.Settings()); !r) {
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
    : accounts_(accounts), Env(env), Store(store), PHP(php), Apps(apps), switchClock(&clock) {}

Result<void> WebSwitch::SwitchWebServer(const base::Context& ctx, std::string_view to, bool dry_run,
                                        webserver::SwitchPlan& plan) {
  auto lk = accounts_.HoldChanges();
  plan = {};
  const model::NodeSettings settings = Store.Settings();
  auto running = QM_TRY(webserver::Get(Env, settings.web_server));
  auto next = QM_TRY(webserver::Get(Env, to));
  const std::vector<model::Account> accounts = Store.Accounts();
  plan = webserver::Plan(*running, *next, accounts);
  if (dry_run) return base::ok();

  // Brings every account's PHP-FPM pools and caged masters in line with a web server's group.
  auto preparePHP = [&](std::string_view web_group) -> Result<void> {
    php::VersionSet versions;
    php::Units units;
    for (const auto& acct : accounts) {
      units.Merge(
          QM_TRY(PHP.SyncCaged(web_group, true, php::SyncMode::WriteAndRemove, acct, settings)));
      if (acct.caged) continue;
      versions.merge(
          QM_TRY(PHP.SyncFPM(web_group, true, php::SyncMode::WriteAndRemove, acct, settings)));
      for (auto& v : acct.PHPVersionsInUse()) versions.insert(std::move(v));
    }
    QM_CHECK(PHP.apply(ctx, versions, true));
    return PHP.ApplyUnits(ctx, units);
  };
  // A switch that fails after the pools were prepared for the new server puts them back for the
  // running one, or every uncaged site would stay unreachable (the pool sockets' group) until the
  // next rebuild. The error of the switch is the one reported.
  auto restorePHP = [&](Error err) -> Result<void> {
    if (running->UsesFPM()) {
      (void)preparePHP(running->WebGroup());
    } else {
      // The running server had no PHP-FPM: remove what the switch wrote for the new one.
      for (const auto& acct : accounts) {
        if (auto removed = PHP.SyncFPM(running->WebGroup(), false, php::SyncMode::WriteAndRemove,
                                       acct, settings)) {
          (void)PHP.apply(ctx, *removed, false);
        }
        if (auto stopped = PHP.SyncCaged(running->WebGroup(), false, php::SyncMode::WriteAndRemove,
                                         acct, settings)) {
          (void)PHP.ApplyUnits(ctx, *stopped);
        }
      }
    }
    return err;
  };

  const std::string web_group = next->WebGroup();
  if (next->UsesFPM()) {
    if (auto prepared = preparePHP(web_group); !prepared) {
      return restorePHP(std::move(prepared).error());
    }
  }

  if (auto switched =
          webserver::Switch(ctx, Env, *running, *next, accounts, settings, *switchClock);
      !switched) {
    if (!next->UsesFPM()) return std::move(switched).error();
    return restorePHP(std::move(switched).error());
  }
  QM_CHECK(Store.UpdateSettings([&](model::NodeSettings& s) { s.web_server = std::string(to); }));
  const model::NodeSettings now = Store.Settings();

  // The document roots and protected-directory password files change to the new web group.
  const auto gid = sys::GroupID(web_group);
  for (const auto& acct : accounts) {
    QM_CHECK(internal::ensureDirs(web_group, acct));
    if (gid) (void)FixPasswdGroup(acct.home, acct.uid, static_cast<std::int64_t>(*gid));
    if (!next->UsesFPM()) {
      auto removed =
          QM_TRY(PHP.SyncFPM(web_group, false, php::SyncMode::WriteAndRemove, acct, now));
      QM_CHECK(PHP.apply(ctx, removed, false));
      auto stopped =
          QM_TRY(PHP.SyncCaged(web_group, false, php::SyncMode::WriteAndRemove, acct, now));
      QM_CHECK(PHP.ApplyUnits(ctx, stopped));
    }
    if (!acct.apps.empty()) {
      if (auto synced = Apps.Sync(ctx, web_group, acct); !synced) {
        return std::move(synced).error();
      }
    }
  }
  return base::ok();
}

}  // namespace quillmar::accounts
