#include "accounts/shield_sites.h"

#include "state/store.h"

namespace quillmar::accounts {

void ShieldSites::OnSynced(const base::Context&, const model::Account&) {
  refresh();
}

void ShieldSites::OnDeleted(const base::Context&, std::string_view) {
  refresh();
}

void ShieldSites::OnRebuilt(const base::Context&) {
  refresh();
}

void ShieldSites::refresh() const {
  // A node whose stored web server has no driver renders no site at all.
  auto drv = webserver::Get(env_, store_.Settings().web_server);
  if (!drv) return;
  webserver::UpdateShieldSites(env_, **drv, store_.Accounts());
}

}  // namespace quillmar::accounts
