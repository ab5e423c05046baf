// Hosting accounts: the one manager through which the agent changes an account on the node, and
// the plain functions that work inside an account's home (last logins, protected-directory
// password files).
//
// Everything done inside a home goes through directory handles opened without following links:
// the account's owner controls that tree while the agent works in it as root.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "apps/apps.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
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
namespace quillmar::htaccess {
class Tracker;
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

// One step of a cage set-up or status report: status "ok", "changed", "skipped" or "error".
struct CageStep {
  std::string name;
  std::string status;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(CageStep, (), (name, status, detail))
constexpr auto json_options(const CageStep*) {
  return std::array{json::Opt{"detail", json::omitempty}};
}

// What the cage set-up, the node-wide switch and the status report say.
struct CageReport {
  // The node's cage setting when the report was made (after a switch: the value asked for).
  bool enabled = false;
  // No step failed.
  bool ready = false;
  std::vector<CageStep> steps;
  // The stored accounts whose caged flag is set.
  std::int64_t caged_accounts = 0;
  // One text per account that failed the rebuild.
  std::vector<std::string> errors;

  bool failed() const;
};
BOOST_DESCRIBE_STRUCT(CageReport, (), (enabled, ready, steps, caged_accounts, errors))
constexpr auto json_options(const CageReport*) {
  return std::array{json::Opt{"steps", json::nullempty}, json::Opt{"errors", json::omitempty}};
}

// The answers of the probe run inside an account's cage, and whether they show it isolated.
struct CageProbe {
  std::map<std::string, std::string> answers;
  bool pass = false;
};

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

  // --- .htaccess watcher (OpenLiteSpeed nodes) ---

  // Wakes the .htaccess watcher without waiting; any number of pokes during a scan make one
  // more scan.
  void PokeHtaccess();
  // The watcher's wake-ups.
  Wakeup& pokeChan() { return poke_; }
  // Scans at once, then after every poke and htaccessEvery after the end of the last scan, until
  // ctx ends. While the node runs OpenLiteSpeed, the accounts whose .htaccess files changed are
  // rendered again together; a failed scan is logged as ".htaccess reload" (log may be null).
  void WatchHtaccess(const base::Context& ctx, const base::Logger* log);
  // One scan with the watcher's tracker. A failed apply makes the tracker forget the roots of
  // that batch, so that the next scan tries them again; a refused reload is asked again on the
  // next scan, even when nothing changed since.
  base::Result<void> RefreshHtaccess(const base::Context& ctx, htaccess::Tracker& tracker);
  // The watcher's clock and its pause between scans; tests replace them.
  const base::Clock* htaccessClock = &base::real_clock();
  std::chrono::nanoseconds htaccessEvery = std::chrono::seconds(20);

  // The web group of the node's stored web server.
  base::Result<std::string> webGroup() const;

  // --- protected directories ---

  // Writes the password file of dir (relative to the home) with content and the web server's
  // group, or with remove takes it away; then, where the node's web server reads no .htaccess
  // file (nginx), renders the account's sites again so that the change is in force when the
  // call returns. A directory that server cannot protect is refused before anything is written.
  base::Result<void> ProtectDir(const base::Context& ctx, const model::Account& acct,
                                std::string_view dir, std::string_view content, bool remove);

  // --- rebuild and web-server switch ---

  // Syncs every stored account again, in user-name order, with one web-server render, one test
  // and one reload for all of them (a failed test is retried account by account to find the
  // faulty ones). Returns one error per failed account, "USER: cause", in account order. Holds
  // syncMu for the whole run.
  std::vector<base::Error> Rebuild(const base::Context& ctx);
  // Moves the node to the web server named to: prepares PHP for it, switches (rolling back on
  // failure), stores web_server, then brings every account's directories, PHP and applications in
  // line. plan is set to the switch's plan once both servers are known; a dry run stops there.
  // Holds syncMu for the whole run.
  base::Result<void> SwitchWebServer(const base::Context& ctx, std::string_view to, bool dry_run,
                                     webserver::SwitchPlan& plan);
  // Paces the switch's waits; tests step it.
  const base::Clock* switchClock = &base::real_clock();

  // --- validation and domain ownership ---

  // Checks the whole record; sets home to the home base and the user name first.
  base::Result<void> validateAccount(model::Account& acct) const;
  // The first other stored account that conflicts with domain, or "".
  std::string domainOwner(std::string_view domain, std::string_view username) const;
  // Fails when another stored account owns a name the record asks for.
  base::Result<void> validateDomainOwnership(const model::Account& acct) const;
  // The same against stored, the store's accounts as read by the caller.
  base::Result<void> validateDomainOwnership(const model::Account& acct,
                                             const std::vector<model::Account>& stored) const;
  // Fails when the record asks for a name of the node itself: its host name, its mail host name
  // (from settings), or a local name (localhost, localhost.*, *.localhost, *.localdomain). The
  // host name comes from Mail.SystemHostname when set, else from the kernel.
  base::Result<void> validateNodeNames(const model::Account& acct,
                                       const model::NodeSettings& settings) const;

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

  // --- cage host set-up ---

  // Prepares the node for caged accounts, step by step; a failed step ends the run.
  CageReport CageSetup(const base::Context& ctx) const;
  // Turns the node's cage on (after a successful set-up) or off and rebuilds every account. The
  // report comes with an error when nothing was changed or the setting could not be stored.
  base::Partial<CageReport> SetCage(const base::Context& ctx, bool enable);
  // Whether the set-up is in place; changes nothing.
  CageReport CageStatus(const base::Context& ctx) const;
  // Runs the probe inside a caged account's cage.
  base::Result<CageProbe> CageTest(const base::Context& ctx, const std::string& username) const;
  // The rebuild SetCage runs; unset: Rebuild. Tests hand in their own.
  std::function<std::vector<base::Error>(const base::Context&)> rebuildAll;

  // Where tests put the cage files; the fixed paths by default.
  std::string cageConfigPath{kCageConfig};
  std::string cageHelperPath{kCageHelper};

 private:
  // Removes what a failed sync of a new, unstored account made; reports nothing.
  void undoNewAccount(const base::Context& ctx, const model::Account& acct);
  base::Result<void> syncLocked(const base::Context& ctx, model::Account& acct, bool& created,
                                bool& stored);
  // What one account's sync carries from the steps before the web server's to those after the
  // account was stored.
  struct SyncState {
    model::Account prev{};
    bool exists = false;
    // The system user was made by this sync.
    bool created = false;
    std::unique_ptr<webserver::Driver> own{};
    webserver::Driver* drv = nullptr;
    model::NodeSettings settings{};
    std::string web_group{};
  };
  using OwnershipCheck = std::function<base::Result<void>(const model::Account&)>;
  // The steps before the web server's: checks, user, directories, limits, PHP, applications. A
  // rebuild passes the driver and the ownership check it made once for all accounts; null: the
  // stored web server's driver and the store's accounts.
  base::Result<void> syncBefore(const base::Context& ctx, model::Account& acct, SyncState& st,
                                webserver::Driver* shared, const OwnershipCheck* ownership);
  // Locks or unlocks the account's FTP logins and database users (its suspension).
  base::Result<void> lockLogins(const base::Context& ctx, const model::Account& acct, bool locked);
  // The steps after the account was stored; accounts is the node's list with it.
  base::Result<void> syncAfter(const base::Context& ctx, const model::Account& acct,
                               const SyncState& st, const std::vector<model::Account>& accounts);
  void waitSockets(const base::Context& ctx, const php::Units& plan,
                   const model::Account& acct) const;
  // Runs a program whose outcome does not matter.
  void runQuiet(const base::Context& ctx, std::string name, std::vector<std::string> args) const;

  Wakeup poke_;
  // The watcher's pause for the next scan: a poke ends it.
  bool waitHtaccess(const base::Context& ctx);
  std::mutex napMu_;
  std::optional<base::Context> nap_;
  // The server refused the watcher's last reload; written under syncMu.
  std::atomic<bool> htaccessOwed_{false};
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

// One crontab line as the controller sends it.
struct CronEntry {
  std::string schedule;
  std::string command;
};
BOOST_DESCRIBE_STRUCT(CronEntry, (), (schedule, command))

// The account's whole crontab: the managed header, SHELL for a caged account, MAILTO (email, or
// "" when empty), then one line per entry. Schedules are five fields of numbers, "*", ranges,
// lists and steps; commands and email carry no control character (tab aside); no address of
// email may begin with "-". "invalid cron email", "cron schedule %q must have 5 fields",
// "invalid cron field %q", "invalid cron command".
base::Result<std::string> Crontab(const model::Account& acct, std::string_view email,
                                  const std::vector<CronEntry>& entries);

}  // namespace quillmar::accounts
