// Remi PHP-FPM pools of accounts that are not caged, and the per-version services behind them.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "php/internal.h"
#include "php/php.h"
#include "sys/beneath.h"
#include "validate/validate.h"

namespace quillmar::php {

namespace {

// Makes the slow logs' directory 0750 root:root, and puts back that owner and mode when they were
// changed. Its parents are the system's and the agent's own log directories.
base::Result<void> ensureSlowLogDir() {
  const std::string_view parent = internal::kSlowLogParent;
  const size_t slash = parent.rfind('/');
  const sys::Beneath var_log = QM_TRY(sys::Beneath::Open(std::string(parent.substr(0, slash))));
  const sys::Beneath logs = QM_TRY(var_log.MkdirAll(std::string(parent.substr(slash + 1)), 0755));
  const std::string name(internal::kSlowLogDir.substr(parent.size() + 1));
  (void)QM_TRY(logs.MkdirAll(name, 0750));
  const struct stat st = QM_TRY(logs.Lstat(name));
  if (st.st_uid != 0 || st.st_gid != 0) QM_CHECK(logs.Chown(name, 0, 0));
  if ((st.st_mode & 07777) != 0750) QM_CHECK(logs.Chmod(name, 0750));
  return base::ok();
}

}  // namespace

namespace internal {

std::vector<std::string> glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  }
  ::globfree(&g);
  return out;
}

// Reads the directory only up to the first match: a pool directory of thousands of accounts is
// asked once for every account a rebuild writes a pool for, and nearly every entry is a pool.
bool hasConf(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // What "*.conf" matches: the star stands for no leading dot.
    if (!name.starts_with('.') && name.ends_with(".conf")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace internal

base::Result<VersionSet> Manager::SyncFPM(std::string_view web_group, bool wanted, SyncMode mode,
                                          const model::Account& account,
                                          const model::NodeSettings& settings) const {
  VersionSet want;
  if (wanted && !account.suspended) {
    for (auto& v : account.PHPVersionsInUse()) want.insert(std::move(v));
  }
  VersionSet candidates(settings.php_versions.begin(), settings.php_versions.end());
  candidates.insert(want.begin(), want.end());
  // Pools of versions the settings do not list (a node whose settings name none, a version taken
  // off the list) are found on disk, so that a suspended account or one that left a version keeps
  // no pool behind.
  for (const auto& path :
       internal::glob(fmt::format("/etc/opt/remi/php[0-9]*/php-fpm.d/{}.conf", account.username))) {
    const std::string_view rest =
        std::string_view(path).substr(std::string_view("/etc/opt/remi/php").size());
    const std::string_view digits = rest.substr(0, rest.find('/'));
    if (digits.size() < 2) continue;
    std::string version = fmt::format("{}.{}", digits.substr(0, 1), digits.substr(1));
    if (validate::PHPVersion(version).ok() && FPMPoolPath(version, account.username) == path) {
      candidates.insert(std::move(version));
    }
  }

  if (!want.empty() && mode != SyncMode::RemoveOnly) QM_CHECK(ensureSlowLogDir());
  VersionSet changed;
  for (const auto& v : candidates) {
    QM_CHECK(validate::PHPVersion(v));
    const std::string path = FPMPoolPath(v, account.username);
    if (want.contains(v)) {
      if (mode == SyncMode::RemoveOnly) continue;
      bool wrote =
          QM_TRY(Env.WriteFile(path, RenderFPMPool(v, web_group, account, settings), 0644));
      if (wrote) changed.insert(v);
    } else if (mode != SyncMode::WriteOnly) {
      bool removed = QM_TRY(Env.Remove(path));
      if (removed) changed.insert(v);
    }
  }
  return changed;
}

base::Result<VersionSet> Manager::RemoveAll(std::string_view user,
                                            const std::vector<std::string>& versions) const {
  VersionSet changed;
  for (const auto& v : versions) {
    if (!validate::PHPVersion(v).ok()) continue;
    bool removed = QM_TRY(Env.Remove(FPMPoolPath(v, user)));
    if (removed) changed.insert(v);
    (void)QM_TRY(Env.Remove(FPMSlowLog(v, user)));
  }
  return changed;
}

namespace {

// How many pool files a version has: each pool holds a listening socket in the master and its
// children's pipes, so the service's open-file limit follows the node's size.
std::size_t countConf(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with('.') && name.ends_with(".conf")) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::uint64_t FPMOpenFileLimit(std::size_t pools) {
  // A pool's listening socket and its children's pipes, four descriptors a pool.
  return sys::OpenFileLimit(4 * static_cast<std::uint64_t>(pools));
}

std::string FPMLimitsDropIn(std::string_view version) {
  return fmt::format("{}/{}.service.d/quillmar-limits.conf", internal::kUnitDir,
                     FPMService(version));
}

base::Result<void> Manager::apply(const base::Context& ctx, const VersionSet& versions,
                                  bool restart) const {
  std::vector<std::string> failures;
  auto systemctl = [&](std::vector<std::string> args, bool collect) {
    auto o = Env.Run.Run(ctx, {.Name = "systemctl", .Args = std::move(args)});
    if (!o.ok() && collect) failures.push_back(o.error->message());
  };
  // A version's service gets an open-file limit that fits its pools, written before it starts;
  // systemd applies a new limit only when the service starts again.
  VersionSet new_limit;
  for (const auto& v : versions) {
    const std::size_t pools = countConf(FPMPoolDir(v));
    if (pools == 0) continue;
    auto wrote =
        Env.WriteFile(FPMLimitsDropIn(v),
                      fmt::format("[Service]\nLimitNOFILE={}\n", FPMOpenFileLimit(pools)), 0644);
    if (!wrote.ok()) {
      failures.push_back(wrote.error().message());
    } else if (*wrote) {
      new_limit.insert(v);
    }
  }
  if (!new_limit.empty()) systemctl({"daemon-reload"}, true);
  for (const auto& v : versions) {  // ascending
    const std::string service = FPMService(v);
    if (!internal::hasConf(FPMPoolDir(v))) {
      systemctl({"disable", "--now", service}, true);
      systemctl({"reset-failed", service}, false);
      continue;
    }
    systemctl({"enable", service}, true);
    const bool again = restart || new_limit.contains(v);
    systemctl({again ? "restart" : "reload-or-restart", service}, true);
  }
  if (!failures.empty()) {
    return base::Error(fmt::format("php-fpm reload: {}", base::join(failures, "; ")));
  }
  return base::ok();
}

}  // namespace quillmar::php
