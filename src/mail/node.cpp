// The node-wide mail runs: installing the stack with every account's mail, configuring it from
// new settings, and the status with the stored settings.
#include <boost/json.hpp>

#include "base/json.h"
#include "mail/mail.h"
#include "state/store.h"

namespace quillmar::mail {

namespace {

// The stored mail settings, or the defaults of a node that never had any.
model::MailSettings storedMailSettings(const state::Store& store) {
  if (auto s = store.Settings().mail) return *s;
  return DefaultSettings();
}

}  // namespace

base::Partial<std::optional<InstallRun>> Manager::InstallNode(
    const base::Context& ctx, state::Store& store, const model::MailSettings& settings) const {
  if (auto r = ValidSettings(settings); !r) return std::move(r).error();
  if (auto r = store.UpdateSettings([&](model::NodeSettings& s) { s.mail = settings; }); !r) {
    return std::move(r).error();
  }
  auto installed = Install(ctx, settings);
  InstallRun run{.output = std::move(installed.value)};
  if (installed.error) return {std::move(run), std::move(installed.error)};
  const auto accounts = store.Accounts();
  const auto node = store.Settings();
  if (auto r = Rebuild(ctx, accounts, node); !r) return {std::move(run), std::move(r).error()};
  // Each account writes its own files; the node's tables are compiled once at the end rather
  // than once per account.
  Manager each = *this;
  each.DeferRebuild = true;
  bool synced = false;
  for (const auto& account : accounts) {
    if (!account.mail) continue;
    if (auto r = each.SyncAccount(ctx, accounts, account, node); !r) {
      return {std::move(run), base::wrap(account.username, std::move(r).error())};
    }
    synced = true;
  }
  if (synced) {
    if (auto r = Rebuild(ctx, accounts, node); !r) return {std::move(run), std::move(r).error()};
  }
  run.status = Status(ctx);
  return std::optional<InstallRun>(std::move(run));
}

base::Result<boost::json::object> Manager::ConfigureNode(
    const base::Context& ctx, state::Store& store, const model::MailSettings& settings) const {
  QM_CHECK(ValidSettings(settings));
  QM_CHECK(store.UpdateSettings([&](model::NodeSettings& s) { s.mail = settings; }));
  if (!Installed()) return boost::json::object{{"installed", false}};
  QM_CHECK(Configure(ctx, settings));
  QM_CHECK(Rebuild(ctx, store.Accounts(), store.Settings()));
  return Status(ctx);
}

boost::json::object Manager::NodeStatus(const base::Context& ctx, const state::Store& store) const {
  auto st = Status(ctx);
  auto settings = storedMailSettings(store);
  settings.smarthost_pass.clear();
  boost::system::error_code ec;
  st["settings"] = boost::json::parse(json::encode(settings), ec);
  st["domains"] = int64_t(Domains(store.Accounts()).size());
  return st;
}

}  // namespace quillmar::mail
