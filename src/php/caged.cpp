// Caged accounts' own PHP-FPM masters: one systemd unit per account and version, started through
// the cage launcher, with its configuration under /etc/quillmar/fpm/USER.
#include <fmt/format.h>

#include "base/strings.h"
#include "php/internal.h"
#include "php/php.h"
#include "validate/validate.h"

namespace quillmar::php {

namespace {

constexpr std::string_view kUnitPrefix = "quillmar-fpm-";
constexpr std::string_view kUnitSuffix = ".service";

}  // namespace

namespace internal {

std::vector<std::string> globUnits(std::string_view user) {
  const std::string head = fmt::format("{}{}-php", kUnitPrefix, user);
  std::vector<std::string> versions;
  for (const auto& path : glob(fmt::format("{}/{}*{}", kUnitDir, head, kUnitSuffix))) {
    std::string_view name = path;
    name.remove_prefix(name.rfind('/') + 1);
    if (!name.starts_with(head) || !name.ends_with(kUnitSuffix)) continue;
    name.remove_prefix(head.size());
    name.remove_suffix(kUnitSuffix.size());
    if (name.size() == 2) versions.push_back(fmt::format("{}.{}", name[0], name[1]));
  }
  return versions;
}

std::pair<std::string, std::string> splitUnit(std::string_view unit) {
  if (unit.starts_with(kUnitPrefix)) unit.remove_prefix(kUnitPrefix.size());
  if (unit.ends_with(kUnitSuffix)) unit.remove_suffix(kUnitSuffix.size());
  const size_t at = unit.rfind("-php");
  if (at == std::string_view::npos || at == 0) return {};
  std::string_view user = unit.substr(0, at);
  std::string_view nn = unit.substr(at + 4);
  if (!validate::Username(user).ok() || nn.size() != 2) return {};
  return {std::string(user), std::string(nn)};
}

}  // namespace internal

void Units::Merge(const Units& other) {
  RestartUnits.insert(other.RestartUnits.begin(), other.RestartUnits.end());
  ReloadUnits.insert(other.ReloadUnits.begin(), other.ReloadUnits.end());
  StartUnits.insert(other.StartUnits.begin(), other.StartUnits.end());
  StopUnits.insert(other.StopUnits.begin(), other.StopUnits.end());
  DaemonReload = DaemonReload || other.DaemonReload;
}

base::Result<Units> Manager::SyncCaged(std::string_view web_group, bool wanted, SyncMode mode,
                                       const model::Account& account,
                                       const model::NodeSettings& settings) const {
  const std::string& user = account.username;
  VersionSet want;
  if (wanted && account.caged && !account.suspended) {
    for (auto& v : account.PHPVersionsInUse()) want.insert(std::move(v));
  }
  VersionSet candidates(settings.php_versions.begin(), settings.php_versions.end());
  candidates.insert(want.begin(), want.end());
  for (auto& v : internal::globUnits(user)) candidates.insert(std::move(v));

  Units units;
  for (const auto& v : candidates) {
    if (auto r = validate::PHPVersion(v); !r) return std::move(r).error();
    const std::string unit = CagedUnit(v, user);
    const std::string conf = internal::cagedConf(v, user);
    const std::string unit_file = internal::unitPath(unit);
    if (want.contains(v)) {
      if (mode == SyncMode::RemoveOnly) continue;
      bool conf_changed = QM_TRY(Env.WriteFile(conf, RenderCagedFPM(v, account, settings), 0644));
      bool unit_changed = QM_TRY(Env.WriteFile(unit_file, RenderUnit(v, web_group, account), 0644));
      if (unit_changed) {
        units.RestartUnits.insert(unit);
        units.DaemonReload = true;
      } else if (conf_changed) {
        units.ReloadUnits.insert(unit);
      } else {
        units.StartUnits.insert(unit);
      }
    } else if (mode != SyncMode::WriteOnly) {
      if (Env.Exists(unit_file) || Env.Exists(conf)) units.StopUnits.insert(unit);
    }
  }
  return units;
}

Units Manager::RemoveCaged(std::string_view user, const std::vector<std::string>& versions) const {
  std::vector<std::string> candidates = versions;
  for (auto& v : internal::globUnits(user)) candidates.push_back(std::move(v));
  Units units;
  for (const auto& v : candidates) {
    if (validate::PHPVersion(v).ok()) units.StopUnits.insert(CagedUnit(v, user));
  }
  return units;
}

base::Result<void> Manager::ApplyUnits(const base::Context& ctx, const Units& units) const {
  std::vector<std::string> failures;
  auto systemctl = [&](std::vector<std::string> args, bool collect) {
    auto o = Env.Run.Run(ctx, {.Name = "systemctl", .Args = std::move(args)});
    if (!o.ok() && collect) failures.push_back(o.error->message());
  };

  bool reload_due = false;
  for (const auto& unit : units.StopUnits) {
    const std::string unit_file = internal::unitPath(unit);
    if (Env.Exists(unit_file)) systemctl({"disable", "--now", unit}, true);
    systemctl({"reset-failed", unit}, false);
    auto [user, nn] = internal::splitUnit(unit);
    if (!user.empty()) {
      if (auto r = Env.Remove(unit_file); !r) failures.push_back(r.error().message());
      (void)Env.Remove(fmt::format("{}/{}/php{}.conf", internal::kCagedConfDir, user, nn));
      (void)Env.Remove(fmt::format("{}/{}/php{}.sock", internal::kCagedRunDir, user, nn));
      (void)Env.Remove(fmt::format("{}/{}/php{}.sock", internal::kCagedWebDir, user, nn));
    }
    reload_due = true;
  }
  if (units.DaemonReload || reload_due) systemctl({"daemon-reload"}, true);
  for (const auto& unit : units.RestartUnits) {
    systemctl({"enable", unit}, true);
    systemctl({"restart", unit}, true);
  }
  for (const auto& unit : units.ReloadUnits) {
    if (units.RestartUnits.contains(unit)) continue;
    systemctl({"enable", unit}, true);
    systemctl({"reload-or-restart", unit}, true);
  }
  for (const auto& unit : units.StartUnits) {
    if (units.RestartUnits.contains(unit) || units.ReloadUnits.contains(unit)) continue;
    systemctl({"enable", "--now", unit}, true);
  }
  if (!failures.empty()) {
    return base::Error(fmt::format("caged php-fpm: {}", base::join(failures, "; ")));
  }
  return base::ok();
}

}  // namespace quillmar::php
