#include "accounts/shield_sites.h"

#include "state/store.h"

namespace quillmar::accounts {

void ShieldSites::OnSynced(const base::Context&, const model::Account& acct) {
  update([&](const webserver::Driver& drv) { return list_.Put(env_, drv, acct); });
}

void ShieldSites::OnDeleted(const base::Context&, std::string_view username) {
  update([&](const webserver::Driver& drv) { return list_.Drop(env_, drv, username); });
}

void ShieldSites::OnRebuilt(const base::Context&) {
  refresh();
}

void ShieldSites::update(
    const std::function<base::Result<void>(const webserver::Driver&)>& change) {
  // The first change reads every stored account; later ones take only the account changed.
  if (!list_.Loaded()) {
    refresh();
    return;
  }
  // A node whose stored web server has no driver renders no site at all.
  auto drv = webserver::Get(env_, store_.Settings().web_server);
  if (!drv) return;
  if (auto r = change(**drv); !r) webserver::LogShieldSitesError(r.error());
}

void ShieldSites::refresh() {
  auto drv = webserver::Get(env_, store_.Settings().web_server);
  if (!drv) return;
  if (auto r = list_.Reset(env_, **drv, store_.Accounts()); !r) {
    webserver::LogShieldSitesError(r.error());
  }
}

}  // namespace quillmar::accounts
