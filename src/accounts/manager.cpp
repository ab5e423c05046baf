/*
 * Wires the account manager to its peers and holds the small pieces its longer operations share.
 * One mutex, sync_mu_, orders changes to accounts: Rebuild holds it throughout, a web server
 * switch takes it through HoldChanges, and Subscribe needs it to extend the list notify walks.
 * Wakeup is separate, a one-slot signal with its own mutex.
 */
#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "state/store.h"

namespace quillmar::accounts {

void Subscriber::OnCreated(const base::Context&, const model::Account&) {}
void Subscriber::OnSynced(const base::Context&, const model::Account&) {}
void Subscriber::OnDeleted(const base::Context&, std::string_view) {}
void Subscriber::OnDBHosts(const base::Context&, const model::Account&) {}
void Subscriber::OnRebuilt(const base::Context&) {}

Manager::Manager(const sys::Env& env, config::Config cfg, state::Store& store, Peers peers,
                 Options opts)
    : env_(env),
      cfg_(std::move(cfg)),
      store_(store),
      db_(peers.db),
      ftp_(peers.ftp),
      php_(peers.php),
      apps_(peers.apps),
      mail_(peers.mail),
      socket_wait_(opts.socket_wait),
      socket_poll_(opts.socket_poll),
      settle_pause_(opts.settle_pause),
      cage_config_path_(std::move(opts.cage_config)),
      cage_helper_path_(std::move(opts.cage_helper)),
      work_(opts.work),
      end_wait_(opts.end_wait) {}

void Manager::Subscribe(Subscriber& s) {
  std::lock_guard lk(sync_mu_);
  // Only the address is kept, so s must outlive every later notify.
  subscribers_.push_back(&s);
}

std::unique_lock<std::mutex> Manager::HoldChanges() {
  return std::unique_lock(sync_mu_);
}

// Takes no lock itself. Rebuild calls it with sync_mu_ held, so a handler that calls Subscribe,
// HoldChanges or Rebuild on this manager would deadlock.
void Manager::notify(const std::function<void(Subscriber&)>& event) {
  for (Subscriber* s : subscribers_) event(*s);
}

base::Result<jobs::AccountWork::Ending> Manager::endWork(const base::Context& ctx,
                                                         std::string_view username,
                                                         std::string_view why) {
  // Without a work tracker there is nothing to end, which counts as success with an empty Ending.
  if (work_ == nullptr) return jobs::AccountWork::Ending();
  return work_->End(ctx, username, why, end_wait_);
}

base::Result<std::string> WebGroup(std::string_view web_server) {
  if (web_server == "nginx") return std::string("nginx");
  if (web_server == "apache" || web_server == "nginx-apache") return std::string("apache");
  if (web_server == "litespeed" || web_server == "openlitespeed") return std::string("nobody");
  return base::Error(fmt::format("unknown web server {}", base::quote(web_server)));
}

base::Result<std::string> Manager::webGroup() const {
  return WebGroup(store_.Settings().web_server);
}

void Wakeup::Send() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex, so a waiter cannot check the flag, miss this change and then sleep
    // through the notify.
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::Wait(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!ctx.wait_until(lk, cv_, until, [&] { return pending_; })) return false;
  // Consumes the signal: three Sends before one Wait wake it once, and the next Wait blocks again.
  pending_ = false;
  return true;
}

}  // namespace quillmar::accounts
