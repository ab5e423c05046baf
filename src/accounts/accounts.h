// Hosting accounts: the one manager through which the agent changes an account on the node, and
// the plain functions that work inside an account's home (last logins, protected-directory
// password files).
//
// Everything done inside a home goes through directory handles opened without following links:
// the account's owner controls that tree while the agent works in it as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/apps.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "ftp/ftp.h"
#include "mail/mail.h"
#include "model/model.h"
#include "mysql/mysql.h"
#include "php/php.h"
#include "webserver/webserver.h"

namespace quillmar::state {
class Store;
}
namespace quillmar::sys {
class Env;
}

namespace quillmar::accounts {

// The cage launcher, its login-shell link and the group of caged accounts.
inline constexpr std::string_view kCageHelper = "/usr/local/sbin/quillmar-cage";
inline constexpr std::string_view kCageShell = "/usr/local/sbin/quillmar-cage-shell";
inline constexpr std::string_view kCageGroup = "quillmarcage";
inline constexpr std::string_view kNoLogin = "/sbin/nologin";
inline constexpr std::string_view kCageConfig = "/etc/quillmar/cage.json";
// The phpMyAdmin system account, whose sites may be public IPv4 addresses.
inline constexpr std::string_view kPMAUser = "quillmarpma";

// The system group the named web server runs as (nginx, apache or nobody); an unknown name fails
// with "unknown web server %q".
base::Result<std::string> WebGroup(std::string_view web_server);

// Who owns which requested name on the node: built once from the stored accounts (all but one),
// then asked for any number of names. A name conflicts with a stored name that equals it, that it
// lies under, or that lies under it; the owner reported is the first such account by user name.
class DomainIndex {
 public:
  // accounts sorted by user name; the account named skip is left out.
  DomainIndex(const std::vector<model::Account>& accounts, std::string_view skip);
  // The owner of the first conflicting account, or "".
  std::string Owner(std::string_view domain) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
  static void note(Table& t, std::string_view name, std::size_t owner);
  static std::size_t find(const Table& t, std::string_view name);

  std::vector<std::string> owners_;
  Table exact_;  // every requested name
  Table above_;  // every parent of a requested name (the text after each dot)
};

// The names an account asks for, in order, without repeats: each site's domain, "www." and the
// domain, its aliases; then the mail domains.
std::vector<std::string> requestedDomains(const model::Account& acct);

// One pending wake-up at most: a send while one is pending is dropped, never waited for.
class Wakeup {
 public:
  void Send();
  // Waits for a wake-up until timeout passes or ctx ends; true when one came (and takes it).
  bool Wait(const base::Context& ctx, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The accounts manager: one per agent, for the life of the process.
class Manager {
 public:
  Manager(const sys::Env& env, config::Config cfg, state::Store& store);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Orders every account change of the node (sync, removal, web-server switch, .htaccess refresh).
  std::mutex syncMu;
  // Called after an account's remote database hosts were applied, with syncMu held: it must only
  // read the store. Unset: nothing is called.
  std::function<void(const base::Context&)> OnDBHosts;

  const sys::Env& Env;
  const config::Config Cfg;
  state::Store& Store;
  // One manager of each kind of account resource, all on Env.
  mysql::Manager DB;
  ftp::Manager FTP;
  php::Manager PHP;
  apps::Manager Apps;
  mail::Manager Mail;

  // The driver of the node's stored web server.
  base::Result<std::unique_ptr<webserver::Driver>> driver() const;

  // --- sync and removal ---

  // Creates or updates one account from its full record and returns it as stored (home, uid and
  // caged filled in). A new account that fails before it is stored is removed again.
  base::Result<model::Account> Sync(const base::Context& ctx, model::Account acct);
  // Removes a stored account and every trace of it from the node.
  base::Result<void> Delete(const base::Context& ctx, std::string_view username);
  // The uid of the system user, or -1 when there is none.
  base::Result<std::int64_t> lookupUID(const base::Context& ctx, const std::string& username) const;
  // The stored accounts with acct in the place of its stored record (or appended).
  std::vector<model::Account> withAccount(const model::Account& acct) const;

  // How long a sync waits for the caged PHP sockets, and polls them; how long it lets removed
  // PHP pools settle before applying their removal. Tests shorten them.
  std::chrono::milliseconds socketWait{5000};
  std::chrono::milliseconds socketPoll{100};
  std::chrono::milliseconds settlePause{2000};

  // Wakes the .htaccess watcher without waiting.
  void PokeHtaccess() { poke_.Send(); }
  // The watcher's wake-ups.
  Wakeup& pokeChan() { return poke_; }

  // The web group of the node's stored web server.
  base::Result<std::string> webGroup() const;

  // --- validation and domain ownership ---

  // Checks the whole record; sets home to the home base and the user name first.
  base::Result<void> validateAccount(model::Account& acct) const;
  // The first other stored account that conflicts with domain, or "".
  std::string domainOwner(std::string_view domain, std::string_view username) const;
  // Fails when another stored account owns a name the record asks for.
  base::Result<void> validateDomainOwnership(const model::Account& acct) const;

  // --- directories ---

  // Makes or checks the home, tmp, logs, .quillmar and every document root (and the directories
  // on the way), never following a link and never taking over a directory of someone else.
  base::Result<void> ensureDirs(const base::Context& ctx, const std::string& web_group,
                                const model::Account& acct) const;

  // --- quota and limits ---

  // The disk quota of the configured quota tool ("xfs", "setquota"; anything else: none).
  base::Result<void> applyQuota(const base::Context& ctx, const model::Account& acct) const;
  // The resource controls of the account's user slice.
  base::Result<void> applyLimits(const base::Context& ctx, const model::Account& acct) const;

  // --- cage entries, shells and crontabs ---

  // The launcher is root-owned and set-user-ID.
  base::Result<void> cageHelperCheck() const;
  // Adds (add) or removes the account's entry in cage.json.
  base::Result<void> cageEntry(bool add, const model::Account& acct) const;
  // The primary group id of the system user, from getent.
  base::Result<std::int64_t> lookupGID(const std::string& username) const;
  // The login shell and cage group membership that follow the account's caged flag, then its
  // crontab's SHELL line.
  base::Result<void> applyCageLogin(const base::Context& ctx, const model::Account& acct) const;
  // Rewrites the SHELL line of the user's crontab for the caged flag; no crontab: nothing.
  base::Result<void> cronShell(const base::Context& ctx, const std::string& username,
                               bool caged) const;

  // Where tests put the cage files; the fixed paths by default.
  std::string cageConfigPath{kCageConfig};
  std::string cageHelperPath{kCageHelper};

 private:
  // Removes what a failed sync of a new, unstored account made; reports nothing.
  void undoNewAccount(const base::Context& ctx, const model::Account& acct);
  base::Result<void> syncLocked(const base::Context& ctx, model::Account& acct, bool& created,
                                bool& stored);
  void waitSockets(const base::Context& ctx, const php::Units& plan,
                   const model::Account& acct) const;
  // Runs a program whose outcome does not matter.
  void runQuiet(const base::Context& ctx, std::string name, std::vector<std::string> args) const;

  Wakeup poke_;
};

// Appends "ADDRESS # TIME" to HOME/.lastlogin and keeps the newest 100 lines. uid <= 0 keeps the
// owner; gid < 0 takes the home's group. The time is written in the zone whose offset from UTC is
// zone_offset.
base::Result<void> WriteLastLogin(const std::string& home, std::int64_t uid, std::int64_t gid,
                                  std::string_view ip, base::Time at,
                                  std::chrono::seconds zone_offset);
// The same, in the local zone of the agent.
base::Result<void> WriteLastLogin(const std::string& home, std::int64_t uid, std::int64_t gid,
                                  std::string_view ip, base::Time at);

// Protected-directory password files: HOME/.htpasswds/DIR/passwd, the tree owned by the account
// and readable by the web server's group.

// The content of a password file: at most 1 MiB of user lines with Apache password hashes.
base::Result<void> ValidPasswdFile(std::string_view content);
// Writes the password file of dir (relative to the home) through passwd.tmp and a rename.
base::Result<void> WritePasswdFile(const std::string& home, std::int64_t uid, std::int64_t gid,
                                   std::string_view dir, std::string_view content);
// Removes the password file of dir; one that is not there is no error.
base::Result<void> RemovePasswdFile(const std::string& home, std::int64_t uid,
                                    std::string_view dir);
// Gives the account's own entries of HOME/.htpasswds the group gid.
base::Result<void> FixPasswdGroup(const std::string& home, std::int64_t uid, std::int64_t gid);

}  // namespace quillmar::accounts
