// The applications' hold on runtimes: who uses a series, and the restart after its new build.
#include <algorithm>

#include "apps/apps.h"
#include "state/store.h"

namespace quillmar::apps {

std::vector<std::string> RuntimeUsers(const std::vector<model::Account>& accounts,
                                      std::string_view lang, std::string_view series) {
  std::vector<std::string> users;
  for (const auto& acct : accounts) {
    bool uses = std::any_of(acct.apps.begin(), acct.apps.end(), [&](const model::App& a) {
      return a.lang == lang && a.version == series;
    });
    if (uses) users.push_back(acct.username);
  }
  return users;
}

std::vector<std::string> StoredRuntimeUsage::UsersOf(std::string_view lang,
                                                     std::string_view series) const {
  return RuntimeUsers(store_.Accounts(), lang, series);
}

base::Result<runtimes::Installed> Manager::InstallRuntime(const base::Context& ctx,
                                                          const runtimes::Manager& rt,
                                                          const state::Store& store,
                                                          std::string_view lang,
                                                          std::string_view series) const {
  auto installed = QM_TRY(rt.Install(ctx, lang, series));
  for (const auto& acct : store.Accounts()) {
    if (acct.suspended) continue;
    for (const model::App& a : acct.apps) {
      if (a.lang == lang && a.version == series && !a.stopped) (void)Restart(ctx, a.id, acct);
    }
  }
  return installed;
}

}  // namespace quillmar::apps
