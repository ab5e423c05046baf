// PHP for hosted accounts: the Remi PHP-FPM pools of accounts that are not caged, the private
// PHP-FPM masters of caged accounts (started through the cage launcher), the neutralised Remi
// drop-ins, and the socket and lsphp look-ups the web-server drivers use.
//
// Versions are written "8.3" in records and settings and as "83" in every path, unit and package
// name. The manager holds no lock: its callers keep two syncs of one account apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "php/ini.h"
#include "php/versions.h"
#include "sys/sys.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::php {

// --- Remi PHP-FPM and lsphp names ---

// /etc/opt/remi/phpNN/php-fpm.d
std::string FPMPoolDir(std::string_view version);
// The pool file of the account's user in FPMPoolDir.
std::string FPMPoolPath(std::string_view version, std::string_view user);
// /var/opt/remi/phpNN/run/php-fpm/USER.sock
std::string FPMSocket(std::string_view version, std::string_view user);
// /var/log/quillmar/php-slow/USER-phpNN.log, the slow log of the user's Remi pool. The root master
// opens it, so it lives in a directory only root may change, never in the account's home.
std::string FPMSlowLog(std::string_view version, std::string_view user);
// phpNN-php-fpm, the systemd unit of that version's Remi PHP-FPM.
// The open-file limit of a PHP-FPM service with this many pools: at least 8192, a power of two.
std::uint64_t FPMOpenFileLimit(std::size_t pools);
// The systemd drop-in that sets a version's PHP-FPM open-file limit.
std::string FPMLimitsDropIn(std::string_view version);
std::string FPMService(std::string_view version);
// /usr/local/lsws/lsphpNN/bin/lsphp
std::string LSPHPBinary(std::string_view version);

// --- caged PHP-FPM names ---

// /run/quillmar-fpm-web/USER/phpNN.sock, the name the web server connects to: the cage launcher's
// link, in root's folder, to the socket the caged master bound in /run/quillmar-fpm/USER (the
// account's own folder, where it could put another name in its place).
std::string CagedSocket(std::string_view version, std::string_view user);
// quillmar-fpm-USER-phpNN.service
std::string CagedUnit(std::string_view version, std::string_view user);

// The socket the account's PHP of that version listens on: the caged master's for a caged
// account, else the Remi pool's.
std::string Socket(std::string_view version, const model::Account& account);
// The lsphp program for the account: the cage launcher's lsphp link for a caged account, else
// LiteSpeed's own.
std::string LSPHPPath(std::string_view version, const model::Account& account);

// --- rendering ---

// The Remi pool file of the account for that version; web_group owns the socket with the account.
std::string RenderFPMPool(std::string_view version, std::string_view web_group,
                          const model::Account& account, const model::NodeSettings& settings);
// The caged master's configuration, in the paths the cage shows it.
std::string RenderCagedFPM(std::string_view version, const model::Account& account,
                           const model::NodeSettings& settings);
// The systemd unit that starts the caged master through the cage launcher.
std::string RenderUnit(std::string_view version, std::string_view web_group,
                       const model::Account& account);

// --- syncing ---

// What a sync does with pool and unit files.
enum class SyncMode {
  WriteAndRemove = 0,  // write wanted files, remove unwanted ones
  WriteOnly = 1,
  RemoveOnly = 2,
};

// Versions ("8.3") whose pool files were written with new content or removed.
using VersionSet = std::set<std::string, std::less<>>;

// Pending systemd work for caged PHP-FPM masters.
struct Units {
  // Units whose unit file was written with new content.
  std::set<std::string, std::less<>> RestartUnits;
  // Units whose configuration changed while the unit file did not.
  std::set<std::string, std::less<>> ReloadUnits;
  // Units that are wanted and unchanged: made sure to run.
  std::set<std::string, std::less<>> StartUnits;
  // Units to disable, stop and delete.
  std::set<std::string, std::less<>> StopUnits;
  // systemd must re-read its unit files.
  bool DaemonReload = false;

  // Adds the other record's work to this one.
  void Merge(const Units& other);

  bool operator==(const Units&) const = default;
};

class Manager {
 public:
  explicit Manager(const sys::Env& env) : Env(env) {}

  // Writes the account's wanted Remi pools and removes the unwanted ones (as mode allows). wanted
  // says whether the account should have Remi pools at all. Before writing, makes the root-only
  // directory of the pools' slow logs (a master does not start while its slow log cannot be
  // opened). Returns the versions changed; an error part-way leaves the versions handled before
  // it in their new state.
  base::Result<VersionSet> SyncFPM(std::string_view web_group, bool wanted, SyncMode mode,
                                   const model::Account& account,
                                   const model::NodeSettings& settings) const;
  // Removes the user's pool file and slow log of every listed version; invalid versions are
  // skipped.
  base::Result<VersionSet> RemoveAll(std::string_view user,
                                     const std::vector<std::string>& versions) const;
  // Brings the per-version Remi services in line with the pool files on disk: a version without
  // pools is disabled and stopped, one with pools enabled and reloaded (restarted with restart).
  base::Result<void> apply(const base::Context& ctx, const VersionSet& versions,
                           bool restart) const;

  // Writes the caged masters' configurations and units of the account and says what systemd
  // must do with them. wanted says whether caged PHP-FPM is used at all.
  base::Result<Units> SyncCaged(std::string_view web_group, bool wanted, SyncMode mode,
                                const model::Account& account,
                                const model::NodeSettings& settings) const;
  // Every unit of the user (the listed versions and those on disk) to stop and delete.
  Units RemoveCaged(std::string_view user, const std::vector<std::string>& versions) const;
  // Carries out the pending work: stops, daemon reload, restarts, reloads, starts.
  base::Result<void> ApplyUnits(const base::Context& ctx, const Units& units) const;

  // Neutralises the Remi drop-ins that make the web servers start every PHP-FPM version and
  // clears the failed state of pool-less versions. True when it wrote a file.
  bool DisableRemiWants(const base::Context& ctx) const;

  // --- the node's versions and extensions (versions.cpp) ---

  // The offered versions (from the node settings) with their use and installation, and the
  // node's PHP settings.
  VersionsReport Versions(const state::Store& store) const;
  // Installs the version's Remi packages (and its lsphp builds on a LiteSpeed node), neutralises
  // the Remi drop-ins, sets the packaged sample pool aside and adds the version to the offered
  // ones.
  base::Result<void> InstallVersion(const base::Context& ctx, state::Store& store,
                                    std::string_view version) const;
  // Stops the version's service, removes its packages and takes it off the offered versions;
  // refused while it is the node default or an account uses it. The flag says the packages were
  // removed (it is set beside a failure to store the settings).
  base::Partial<bool> UninstallVersion(const base::Context& ctx, state::Store& store,
                                       std::string_view version) const;
  // Which known extensions of the version are installed, for Remi and for lsphp.
  base::Result<ExtensionsReport> Extensions(const base::Context& ctx,
                                            std::string_view version) const;
  // Installs or removes (action) a known extension: the lsphp package on a LiteSpeed node, else
  // the Remi package, after which the version's service is brought in line.
  base::Result<ExtensionChange> ChangeExtension(const base::Context& ctx, const state::Store& store,
                                                std::string_view version, std::string_view name,
                                                std::string_view action) const;

  const sys::Env& Env;
};

}  // namespace quillmar::php
