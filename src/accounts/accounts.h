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
#include <span>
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
#include "cageconf/paths.h"
#include "config/config.h"
#include "ftp/ftp.h"
#include "jobs/account_work.h"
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
inline constexpr std::string_view kCageHelper = cageconf::kLauncher;
inline constexpr std::string_view kCageShell = "/usr/local/sbin/quillmar-cage-shell";
inline constexpr std::string_view kCageGroup = "quillmarcage";
inline constexpr std::string_view kNoLogin = "/sbin/nologin";
inline constexpr std::string_view kCageConfig = cageconf::kConfigPath;
// The phpMyAdmin system account, whose sites may be public IPv4 addresses.
inline constexpr std::string_view kPMAUser = model::kPMAUser;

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

// Hears of account changes. Subscribers are registered with the accounts manager before any job
// runs and called in the order of registration, after each event, with the manager's change lock
// held: they may read the store but must not call back into the manager.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // A sync stored an account the node held no record of before (a new account, not a change of a
  // stored one); acct as stored. Heard before that sync's OnSynced.
  virtual void OnCreated(const base::Context& ctx, const model::Account& acct);
  // A sync stored the account's record (created, changed, suspended or resumed); acct as stored.
  virtual void OnSynced(const base::Context& ctx, const model::Account& acct);
  // A stored account was removed from the node.
  virtual void OnDeleted(const base::Context& ctx, std::string_view username);
  // The account's remote database hosts were applied; acct as stored (after a removal: with no
  // hosts).
  virtual void OnDBHosts(const base::Context& ctx, const model::Account& acct);
  // Every stored account was synced again in one run (a rebuild).
  virtual void OnRebuilt(const base::Context& ctx);
};

// Syncs every stored account again; what the cage switch runs after changing the node's setting.
class Rebuilder {
 public:
  virtual ~Rebuilder() = default;
  // One error per failed account, "USER: cause", in account order.
  virtual std::vector<base::Error> Rebuild(const base::Context& ctx) = 0;
};

// An account's remote database hosts as stored, and those of them that need a port opened by
// hand.
struct DBHosts {
  std::vector<std::string> hosts;
  std::vector<std::string> needs_open_port;
};

// The managers of an account's resources, built once by the agent.
struct Peers {
  mysql::Manager& db;
  ftp::Manager& ftp;
  php::Manager& php;
  apps::Manager& apps;
  mail::Manager& mail;
};

// The accounts manager's waits and the cage files; tests shorten and move them.
struct Options {
  // How long a sync waits for the caged PHP sockets, and polls them; how long it lets removed
  // PHP pools settle before applying their removal.
  std::chrono::milliseconds socket_wait{5000};
  std::chrono::milliseconds socket_poll{100};
  std::chrono::milliseconds settle_pause{2000};
  // The cage's account list and its launcher.
  std::string cage_config{kCageConfig};
  std::string cage_helper{kCageHelper};
  // The work running for each account, which an account's removal or suspension ends before it
  // acts, and how long it waits for that work to stop; null: no work is tracked.
  jobs::AccountWork* work = nullptr;
  std::chrono::nanoseconds end_wait{jobs::kEndWait};
};

// The accounts manager: one per agent, for the life of the process. It orders every account
// change of the node behind one lock and brings the peer managers in line with each account.
class Manager : public Rebuilder {
 public:
  Manager(const sys::Env& env, config::Config cfg, state::Store& store, Peers peers,
          Options opts = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds a subscriber to account changes; called by the agent before any job runs. s must live
  // as long as the manager.
  void Subscribe(Subscriber& s);

  // Holds the lock that orders every account change of the node (sync, removal, rebuild, the
  // web-server switch, the .htaccess refresh, database hosts) for the caller's scope.
  [[nodiscard]] std::unique_lock<std::mutex> HoldChanges();

  // Creates or updates one account from its full record and returns it as stored (home, uid and
  // caged filled in). A new account that fails before it is stored is removed again. A record
  // that suspends a stored account that is not suspended ends the account's running work first
  // (Options::work), as SetSuspended does.
  base::Result<model::Account> Sync(const base::Context& ctx, model::Account acct);
  // Syncs the account's record as it is stored when the change lock is taken, with change (when
  // given) applied to it first: what work that read the record before it ran uses instead of
  // Sync, so that it never brings back an account removed meanwhile nor undoes a suspension.
  // Fails with "account NAME is not on this node" when none is stored, or when uid > 0 and the
  // stored account has another uid (a later account of the name); with ctx's error when ctx has
  // ended (the work was stopped by the account's end); with change's error, syncing nothing.
  base::Result<model::Account> SyncStored(
      const base::Context& ctx, std::string_view username, std::int64_t uid,
      const std::function<base::Result<void>(model::Account&)>& change = {});
  // Suspends or resumes a stored account. A suspension first ends the account's running work:
  // new work is refused, the running work is canceled and waited for (it fails the suspension
  // when it does not stop in time), and the suspension is in force before work is let in again.
  base::Result<model::Account> SetSuspended(const base::Context& ctx, std::string_view username,
                                            bool suspended);
  // Removes a stored account and every trace of it from the node. The account's running work is
  // ended first (as for a suspension) and no new work of it starts before the removal is over.
  base::Result<void> Delete(const base::Context& ctx, std::string_view username);

  // Syncs every stored account again, in user-name order, with one web-server render, one test
  // and one reload for all of them (a failed test is retried account by account to find the
  // faulty ones). Returns one error per failed account, "USER: cause", in account order. Holds
  // the change lock for the whole run.
  std::vector<base::Error> Rebuild(const base::Context& ctx) override;

  // Checks and stores the node's new settings, then rebuilds every account with them (the
  // rebuild's errors come back). The fields other jobs own (web server, cage, shield, mail and,
  // when ai_bots_given is false, the AI-bot list) are kept from the stored record inside the
  // store's lock, so that a concurrent change of one of them is not lost. A web server other
  // than the stored one is refused: the switch has its own job.
  base::Result<std::vector<base::Error>> ApplySettings(const base::Context& ctx,
                                                       model::NodeSettings next,
                                                       bool ai_bots_given);

  // Writes the password file of dir (relative to the home) with content and the web server's
  // group, or with remove takes it away; then renders the account's sites again, as every web
  // server carries the protection in its own configuration, so that the change is in force when
  // the call returns. A directory that nginx cannot protect is refused before anything is
  // written, whichever server runs, as the node may switch to nginx.
  base::Result<void> ProtectDir(const base::Context& ctx, const model::Account& acct,
                                std::string_view dir, std::string_view content, bool remove);

  // Gives a stored account's home, its private folders and every document root (with the
  // folders on the way) the owners, groups and modes a sync leaves them with, and its password
  // files the web server's group, under the change lock: what a restore into the home runs once
  // it has written there.
  base::Result<void> ApplyHomeDirs(const base::Context& ctx, std::string_view username);

  // Stores the owner's new list of remote database hosts and applies it, under the change lock,
  // so that no sync of the account meanwhile loses the change or has its own lost. The stored
  // account comes back in stored (empty when the owner is not on the node) beside any error.
  base::Result<void> SetDBHosts(const base::Context& ctx, std::string_view owner,
                                std::span<const std::string> hosts, model::Account& stored);
  // The same, answering with the hosts as stored and those of them whose port the firewall
  // cannot open (mysql::NeedsOpenPort).
  base::Result<DBHosts> SetDBHosts(const base::Context& ctx, std::string_view owner,
                                   std::span<const std::string> hosts);

 private:
  friend class TestManager;

  // Calls every subscriber's handler, in order.
  void notify(const std::function<void(Subscriber&)>& event);
  // Ends the account's running work (why: "deleted", "suspended") and holds new work off while
  // the returned Ending is kept; without a work registry, an empty Ending.
  base::Result<jobs::AccountWork::Ending> endWork(const base::Context& ctx,
                                                  std::string_view username, std::string_view why);
  // Sync with sync_mu_ held.
  base::Result<model::Account> syncHeld(const base::Context& ctx, model::Account acct);

  // The driver of the node's stored web server.
  base::Result<std::unique_ptr<webserver::Driver>> driver() const;

  // --- sync and removal ---

  // The uid of the system user from the name service, or -1 when there is none.
  base::Result<std::int64_t> lookupUID(const base::Context& ctx, const std::string& username) const;
  // The stored accounts with acct in the place of its stored record (or appended).
  std::vector<model::Account> withAccount(const model::Account& acct) const;
  // The uid a new system user gets when its record names none: the lowest of the node's range
  // for users (UID_MIN to UID_MAX of login.defs) that no system user has, no stored account holds
  // and that owns nothing in the home base (the home of an account whose removal stopped
  // half-way) nor in the shared folders (internal::sharedOwners: what a removed account of the
  // uid left in /tmp, its mail spool, an at job), and that owns or made no System V IPC object.
  base::Result<std::int64_t> freeUID() const;
  // Ends every process of the account's uid (procs::KillUID); a record without an account's uid
  // has none.
  base::Result<void> endProcesses(const base::Context& ctx, const model::Account& acct) const;
  // Removes the account's home, however deep its folders go, when it is a folder of the account's
  // own (anything else is left to userdel).
  base::Result<void> removeHome(const model::Account& acct) const;

  // The web group of the node's stored web server.
  base::Result<std::string> webGroup() const;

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
  // host name is the mail manager's (its NodeHost).
  base::Result<void> validateNodeNames(const model::Account& acct,
                                       const model::NodeSettings& settings) const;

  // --- directories ---

  // Makes or checks the home, tmp, logs, .quillmar and every document root (and the directories
  // on the way), never following a link and never taking over a directory of someone else.
  base::Result<void> ensureDirs(const base::Context& ctx, const std::string& web_group,
                                const model::Account& acct) const;
  // ensureDirs, then the web group for the account's password files.
  base::Result<void> homeDirs(const base::Context& ctx, const std::string& web_group,
                              const model::Account& acct) const;

  // --- quota and limits ---

  // The disk quota of the configured quota tool ("xfs", "setquota"; anything else: none).
  base::Result<void> applyQuota(const base::Context& ctx, const model::Account& acct) const;
  // The resource controls of the account's user slice.
  base::Result<void> applyLimits(const base::Context& ctx, const model::Account& acct) const;
  // Forgets what applyLimits recorded for the account's slice: a later account given the same
  // uid must have its own controls set.
  void forgetLimits(const model::Account& acct) const;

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
    // Set by a rebuild: the PHP-FPM services are brought in line once for all accounts after
    // the loop, and the versions whose pools this sync wrote or removed are noted here instead.
    bool defer_fpm = false;
    // Set by a rebuild: the user slice's resource controls are set after the web server's
    // configuration is applied, a few slices at a time, instead of one round trip to systemd
    // per account in the loop.
    bool defer_limits = false;
    php::VersionSet fpm_written{};
    php::VersionSet fpm_removed{};
  };
  using OwnershipCheck = std::function<base::Result<void>(const model::Account&)>;
  // The steps before the web server's: checks, user, directories, limits, PHP, applications. A
  // rebuild passes the driver and the ownership check it made once for all accounts; null: the
  // stored web server's driver and the store's accounts.
  base::Result<void> syncBefore(const base::Context& ctx, model::Account& acct, SyncState& st,
                                webserver::Driver* shared, const OwnershipCheck* ownership);
  // Fails when an FTP login of another account bears the name of the new account acct.
  base::Result<void> ftpNameFree(const model::Account& acct) const;
  // Locks or unlocks the account's FTP logins and database users (its suspension).
  base::Result<void> lockLogins(const base::Context& ctx, const model::Account& acct, bool locked);
  // The steps after the account was stored; accounts is the node's list with it.
  base::Result<void> syncAfter(const base::Context& ctx, const model::Account& acct, SyncState& st,
                               const std::vector<model::Account>& accounts);
  // Brings in line, once per version, the PHP-FPM services of the versions the rebuild's syncs
  // noted (in the member noted of their states); a version that fails fails every account not
  // failed yet that noted it.
  void applyDeferredFPM(const base::Context& ctx, const std::vector<SyncState>& states,
                        php::VersionSet SyncState::*noted,
                        std::vector<std::optional<base::Error>>& failed) const;
  // Sets the user slices' resource controls of the accounts marked in due, a few at a time; an
  // account whose controls fail is failed with that error unless it failed already.
  void applyDeferredLimits(const base::Context& ctx, const std::vector<model::Account>& accounts,
                           const std::vector<char>& due,
                           std::vector<std::optional<base::Error>>& failed) const;
  // Applies the account's remote database hosts and tells the subscribers.
  base::Result<void> applyDBHosts(const base::Context& ctx, const model::Account& acct);
  void waitSockets(const base::Context& ctx, const php::Units& plan,
                   const model::Account& acct) const;
  // Runs a program whose outcome does not matter.
  void runQuiet(const base::Context& ctx, std::string name, std::vector<std::string> args) const;

  // The stored accounts, sorted by user name, as store_.Accounts() gives them: kept between syncs
  // and read whole again only when the store's accounts changed other than through noteStored.
  // Called with sync_mu_ held; the reference stays good until the next call.
  std::vector<model::Account>& storedAccounts();
  // After the manager put or removed the account's record: when that was the store's only change
  // since storedAccounts (version says where the store's accounts stood before it), the kept list
  // takes the record as stored; otherwise it is read whole at the next storedAccounts.
  void noteStored(std::uint64_t version, const std::string& username);

  // Orders every account change of the node.
  std::mutex sync_mu_;
  std::vector<model::Account> stored_;
  std::optional<std::uint64_t> stored_version_;
  std::vector<Subscriber*> subscribers_;

  const sys::Env& env_;
  const config::Config cfg_;
  state::Store& store_;
  mysql::Manager& db_;
  ftp::Manager& ftp_;
  php::Manager& php_;
  apps::Manager& apps_;
  mail::Manager& mail_;

  const std::chrono::milliseconds socket_wait_;
  const std::chrono::milliseconds socket_poll_;
  const std::chrono::milliseconds settle_pause_;
  const std::string cage_config_path_;
  const std::string cage_helper_path_;
  jobs::AccountWork* const work_;
  const std::chrono::nanoseconds end_wait_;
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
// Replaces the account's crontab with the one Crontab makes (crontab -u USER -).
base::Result<void> SetCrontab(const base::Context& ctx, const sys::Env& env,
                              const model::Account& acct, std::string_view email,
                              const std::vector<CronEntry>& entries);

}  // namespace quillmar::accounts
