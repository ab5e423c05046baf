#include "accounts/account_uids.h"

#include <set>

#include "state/store.h"

namespace quillmar::accounts {

void AccountUIDs::load() {
  uids_.clear();
  // One account decoded at a time: a copy of every account would stay with the allocator.
  store_.ForEachAccount([this](const model::Account& a) { uids_[a.username] = a.uid; });
  loaded_ = true;
}

void AccountUIDs::write() {
  std::set<uid_t> uids;
  for (const auto& [name, uid] : uids_) {
    if (uid > 0) uids.insert(static_cast<uid_t>(uid));
  }
  if (auto r = env_.WriteFile(path_, state::FormatAccountUIDs(uids), 0600); !r && log_ != nullptr) {
    log_->error("account uids", {{"path", path_}, base::err(r.error())});
  }
}

void AccountUIDs::Refresh() {
  std::lock_guard lk(mu_);
  load();
  write();
}

void AccountUIDs::OnSynced(const base::Context&, const model::Account& acct) {
  std::lock_guard lk(mu_);
  // The first change reads every stored account; later ones take only the account changed.
  if (!loaded_) load();
  uids_[acct.username] = acct.uid;
  write();
}

void AccountUIDs::OnDeleted(const base::Context&, std::string_view username) {
  std::lock_guard lk(mu_);
  if (!loaded_) load();
  if (auto it = uids_.find(username); it != uids_.end()) uids_.erase(it);
  write();
}

void AccountUIDs::OnRebuilt(const base::Context&) {
  Refresh();
}

}  // namespace quillmar::accounts
