// The .htaccess watcher. OpenLiteSpeed reads no .htaccess file itself: its driver translates
// them into each site's virtual host when the account is rendered. The watcher notices edited
// files cheaply (file status only) and renders the accounts concerned again, in one batch with
// one test and one reload. On other web servers it keeps nothing and looks at no file.
#include <string>
#include <unordered_set>
#include <vector>

#include "accounts/htaccess_watch.h"
#include "accounts/internal.h"
#include "htaccess/tracker.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::accounts {

using base::Result;

namespace {

constexpr std::string_view kOLS = "openlitespeed";

bool onOLS(const state::Store& store) {
  return store.Settings().web_server == kOLS;
}

// Steps taken under the change lock: the web server is asked again, because a switch may have
// finished while the scan waited for the lock. A reload still owed is made even when nothing
// changed.
Result<void> applyChanged(const base::Context& ctx, const sys::Env& env, const state::Store& store,
                          const std::vector<model::Account>& changed, bool& owed) {
  // A switch away from OpenLiteSpeed stopped it; coming back starts it on fresh files.
  if (!onOLS(store)) {
    owed = false;
    return base::ok();
  }
  auto drv = QM_TRY(webserver::Get(env, store.Settings().web_server));
  internal::Decorator noted(*drv);
  noted.noting(owed);
  if (!changed.empty()) {
    QM_CHECK(webserver::ApplyMany(ctx, noted, env, changed, store.Settings()));
  }
  if (owed) return noted.Reload(ctx);
  return base::ok();
}

}  // namespace

HtaccessWatcher::HtaccessWatcher(Manager& accounts, const sys::Env& env, const state::Store& store,
                                 HtaccessOptions opts)
    : accounts_(accounts),
      env_(env),
      store_(store),
      htaccess_clock_(opts.clock),
      htaccess_every_(opts.every) {}

void HtaccessWatcher::PokeHtaccess() {
  poke_.Send();
  std::lock_guard lk(nap_mu_);
  if (nap_) nap_->cancel();
}

bool HtaccessWatcher::waitHtaccess(const base::Context& ctx) {
  base::Context nap = ctx.with_cancel();
  {
    std::lock_guard lk(nap_mu_);
    nap_ = nap;
  }
  // A poke that came during the scan is still pending: the pause ends at once.
  if (poke_.Wait(ctx, std::chrono::nanoseconds(0))) nap.cancel();
  (void)htaccess_clock_->sleep(nap, htaccess_every_);
  // The poke that ended the pause; the scan that follows serves every poke sent so far.
  (void)poke_.Wait(ctx, std::chrono::nanoseconds(0));
  {
    std::lock_guard lk(nap_mu_);
    nap_.reset();
  }
  return !ctx.done();
}

void HtaccessWatcher::WatchHtaccess(const base::Context& ctx, const base::Logger* log) {
  htaccess::Tracker tracker;
  do {
    if (onOLS(store_)) {
      auto scanned = RefreshHtaccess(ctx, tracker);
      if (!scanned && log != nullptr) {
        log->warn(".htaccess reload", {base::err(scanned.error())});
      }
    } else {
      // Nothing is remembered while the node runs another server: coming back to OpenLiteSpeed
      // renders every account again.
      tracker = htaccess::Tracker{};
    }
  } while (waitHtaccess(ctx));
}

Result<void> HtaccessWatcher::RefreshHtaccess(const base::Context& ctx,
                                              htaccess::Tracker& tracker) {
  std::unordered_set<std::string> seen;
  std::vector<model::Account> changed;
  std::vector<std::string> changed_roots;
  for (auto& acct : store_.Accounts()) {
    if (acct.suspended || acct.username == kPMAUser) continue;
    bool any = false;
    const std::size_t first_root = changed_roots.size();
    for (const auto& site : acct.sites) {
      auto rel = validate::DocRoot(site.docroot.empty() ? "public_html" : site.docroot);
      if (!rel) continue;
      std::string root = acct.home + "/" + *rel;
      // Every root is asked, also after an earlier one changed, so that all stay current.
      if (tracker.Changed(root)) any = true;
      seen.insert(root);
      changed_roots.push_back(std::move(root));
    }
    if (any) {
      changed.push_back(std::move(acct));
    } else {
      changed_roots.resize(first_root);
    }
  }
  // Removed sites and accounts, suspended accounts and moved document roots.
  tracker.Forget(seen);
  if (changed.empty() && !htaccess_owed_) return base::ok();

  auto lk = accounts_.HoldChanges();
  bool owed = htaccess_owed_;
  auto applied = applyChanged(ctx, env_, store_, changed, owed);
  htaccess_owed_ = owed;
  if (!applied) {
    // The tracker already holds the new state of these files: without this the change would
    // wait for another edit or a restart.
    for (const auto& root : changed_roots) seen.erase(root);
    tracker.Forget(seen);
  }
  return applied;
}

}  // namespace quillmar::accounts
