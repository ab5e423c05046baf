#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "state/store.h"

namespace quillmar::accounts {

void Subscriber::OnSynced(const base::Context&, const model::Account&) {}
void Subscriber::OnDeleted(const base::Context&, std::string_view) {}
void Subscriber::OnDBHosts(const base::Context&, const model::Account&) {}
void Subscriber::OnRebuilt(const base::Context&) {}

Manager::Manager(const sys::Env& env, config::Config cfg, state::Store& store, Peers peers,
                 Options opts)
    : Env(env),
      Cfg(std::move(cfg)),
      Store(store),
      DB(peers.db),
      FTP(peers.ftp),
      PHP(peers.php),
      Apps(peers.apps),
      Mail(peers.mail),
      socketWait(opts.socket_wait),
      socketPoll(opts.socket_poll),
      settlePause(opts.settle_pause),
      cageConfigPath(std::move(opts.cage_config)),
      cageHelperPath(std::move(opts.cage_helper)) {}

void Manager::Subscribe(Subscriber& s) {
  std::lock_guard lk(syncMu);
  subscribers_.push_back(&s);
}

std::unique_lock<std::mutex> Manager::HoldChanges() {
  return std::unique_lock(syncMu);
}

void Manager::notify(const std::function<void(Subscriber&)>& event) {
  for (Subscriber* s : subscribers_) event(*s);
}

base::Result<std::string> WebGroup(std::string_view web_server) {
  if (web_server == "nginx") return std::string("nginx");
  if (web_server == "apache" || web_server == "nginx-apache") return std::string("apache");
  if (web_server == "litespeed" || web_server == "openlitespeed") return std::string("nobody");
  return base::Error(fmt::format("unknown web server {}", base::quote(web_server)));
}

base::Result<std::string> Manager::webGroup() const {
  return WebGroup(Store.Settings().web_server);
}

void Wakeup::Send() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::Wait(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!ctx.wait_until(lk, cv_, until, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace quillmar::accounts
