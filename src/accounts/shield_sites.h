// The shield's list of followed sites, kept current as accounts change.
#pragma once

#include <functional>

#include "accounts/accounts.h"

namespace quillmar::accounts {

// Writes /etc/quillmar-shield/sites.json again from the stored accounts after every sync,
// removal and rebuild; a failure is only logged ("quillmar-shield sites: ..."). The accounts are
// read from the store at the first change and at every rebuild; a sync or removal in between
// takes only its own account's sites again.
class ShieldSites final : public Subscriber {
 public:
  ShieldSites(const sys::Env& env, const state::Store& store) : env_(env), store_(store) {}

  void OnSynced(const base::Context& ctx, const model::Account& acct) override;
  void OnDeleted(const base::Context& ctx, std::string_view username) override;
  void OnRebuilt(const base::Context& ctx) override;

 private:
  void update(const std::function<base::Result<void>(const webserver::Driver&)>& change);
  void refresh();

  const sys::Env& env_;
  const state::Store& store_;
  webserver::ShieldSiteList list_;
};

}  // namespace quillmar::accounts
