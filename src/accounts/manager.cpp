#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "state/store.h"

namespace quillmar::accounts {

Manager::Manager(const sys::Env& env, config::Config cfg, state::Store& store)
    : Env(env),
      Cfg(std::move(cfg)),
      Store(store),
      DB(env),
      FTP(env),
      PHP(env),
      Apps(env),
      Mail(env) {}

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
