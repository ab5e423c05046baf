// WordPress sites inside hosting accounts, managed through wp-cli run as the account.
//
// Every change to a site is made by wp-cli (or rsync, cp, rm) running as the account: a caged
// account's through the cage launcher's `run` entry, any other account's as its uid and groups with
// a small explicit environment. Files the agent places into a site go through the file-manager
// child as the account. Detection reads WordPress's own files beneath the home's directory handle
// and follows no link. Nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::sys {
class Env;
}

namespace quillmar::wp {

// The account an operation acts for.
struct Account {
  std::string User;
  // Absolute and clean.
  std::string Home;
  int UID = 0;
  // The account's own group and its supplementary groups, as its login has them (files::LoginOf).
  int GID = 0;
  std::vector<gid_t> Groups{};
  // "8.3"; anything else runs with PHP 8.3.
  std::string PHP;
  bool Caged = false;
};

inline constexpr std::string_view kWPCLI = "/usr/local/bin/wp";
inline constexpr std::string_view kCageLauncher = "/usr/local/sbin/quillmar-cage";
inline constexpr std::string_view kSearchPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// One WordPress installation found in a home.
struct Install {
  std::string path;
  std::string rel;
  std::string version;
  std::string db_name;
  std::string prefix;
};
BOOST_DESCRIBE_STRUCT(Install, (), (path, rel, version, db_name, prefix))
constexpr auto json_options(const Install*) {
  return std::array{json::Opt{"db_name", json::omitempty}, json::Opt{"prefix", json::omitempty}};
}

struct CoreInfo {
  std::string version;
  std::string update_version;
  bool update_available = false;
};
BOOST_DESCRIBE_STRUCT(CoreInfo, (), (version, update_version, update_available))
constexpr auto json_options(const CoreInfo*) {
  return std::array{json::Opt{"update_version", json::omitempty}};
}

// One plugin or theme as wp-cli lists it.
struct Item {
  std::string name;
  std::string title;
  std::string status;
  std::string version;
  std::string update;
  std::string update_version;
  std::string auto_update;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, title, status, version, update, update_version, auto_update))

struct Inventory {
  std::string url;
  std::string title;
  CoreInfo core;
  std::vector<Item> plugins;
  std::vector<Item> themes;
  std::int64_t updates = 0;
};
BOOST_DESCRIBE_STRUCT(Inventory, (), (url, title, core, plugins, themes, updates))
constexpr auto json_options(const Inventory*) {
  return std::array{json::Opt{"url", json::omitempty}, json::Opt{"title", json::omitempty}};
}

struct InstallOpts {
  std::string Path;
  std::string URL;
  std::string Title;
  std::string AdminUser;
  std::string AdminPass;
  std::string AdminEmail;
  std::string Locale;
  std::string Version;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBPrefix;
};

struct HardenOpts {
  bool DisableFileEdit = false;
  bool DisableFileMods = false;
  bool DisableXMLRPC = false;
  bool HideVersion = false;
  bool BlockUserEnum = false;
  bool DisablePingback = false;
};

struct AutoPolicy {
  std::string Core;
  bool Plugins = false;
  bool Themes = false;
};

struct CloneOpts {
  std::string Src;
  std::string Dest;
  std::string SrcURL;
  std::string DestURL;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string DBPrefix;
  bool BackupDest = false;
  bool KeepConfig = false;
};

// wp-cli's list output as items: notices around the JSON list are ignored, must-use plugins and
// drop-ins left out; output that is no such list gives an empty list.
std::vector<Item> ParseItems(std::string_view output);

// The WordPress version of a version.php text (empty when its line is missing), and the database
// name and table prefix of a wp-config.php text (each left alone when missing).
std::string ParseVersion(std::string_view versionphp);
void ParseConfig(std::string_view wpconfig, Install& into);

// The text of the sign-on plugin and of the hardening plugin for these measures.
std::string SSOPlugin();
std::string HardeningPlugin(const HardenOpts& o);

// The tables of a wp-cli table listing (CSV or one per line) that carry prefix, without
// duplicates; cells that are no plain table name are left out.
std::vector<std::string> PrefixedTables(std::string_view listing, std::string_view prefix);
// The statements that move a site's tables from one table prefix to another: the tables renamed
// (tables of the new names dropped first), the roles option and the users' prefixed meta keys
// renamed with them. Both prefixes must match the table prefix pattern.
std::string RenamePrefixSQL(const std::vector<std::string>& tables, std::string_view from,
                            std::string_view to);

// The sign-on token for a WordPress user id valid up to the Unix second expiry.
std::string SSOToken(std::string_view secret, std::int64_t user_id, std::int64_t expiry);

class Manager {
 public:
  explicit Manager(const sys::Env& env) : env_(env) {}

  // The WordPress installations of the account's home, at most 200, in walk order.
  base::Result<std::vector<wp::Install>> Detect(const Account& acct) const;
  base::Result<wp::Inventory> Inventory(const base::Context& ctx, const std::string& path,
                                        const Account& acct) const;

  // Each returns wp-cli's collected output beside its error.
  base::Partial<std::string> Install(const base::Context& ctx, const Account& acct,
                                     const InstallOpts& o) const;
  base::Partial<std::string> Update(const base::Context& ctx, const std::string& path,
                                    const std::string& what, const Account& acct,
                                    const std::vector<std::string>& items) const;
  base::Partial<std::string> Item(const base::Context& ctx, const std::string& path,
                                  const std::string& kind, const std::string& action,
                                  const Account& acct, const std::string& slug) const;
  // The site address after the change.
  base::Partial<std::string> SetScheme(const base::Context& ctx, const std::string& path,
                                       bool https, const Account& acct) const;

  // The texts of the measures applied, beside the failures of the others.
  base::Partial<std::vector<std::string>> Harden(const base::Context& ctx, const std::string& path,
                                                 const Account& acct, const HardenOpts& o) const;
  base::Result<void> AutoUpdate(const base::Context& ctx, const std::string& path,
                                const AutoPolicy& p, const Account& acct) const;

  // A sign-on link to the site's dashboard, valid for 90 seconds and once.
  base::Result<std::string> Login(const base::Context& ctx, const std::string& path,
                                  const std::string& admin_user, const Account& acct) const;

  base::Partial<std::string> Clone(const base::Context& ctx, const Account& acct,
                                   const CloneOpts& o) const;

  // How long Login waits after storing a new sign-on secret before it hands out the link: PHP's
  // script cache keeps serving the wp-config.php it compiled, without the new constant, until it
  // next checks the file (every 2 s by default), and a link used before then would fail.
  std::chrono::milliseconds NewSecretSettle{3000};

 private:
  const sys::Env& env_;
};

}  // namespace quillmar::wp
