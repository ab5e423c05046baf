// The MariaDB databases and database users of the hosting accounts: databases, users and grants,
// the special users (temporary sign-on users, the restore user, users from a stored hash), the
// server's process list, the remote copies of users, statistics and optimisation.
//
// The manager holds no state: every operation builds SQL text, hands it to the MariaDB client on
// standard input and reads the client's tab-separated output. An account's databases and users are
// found by their names alone: each begins with the account's user name and "_".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "model/model.h"
#include "sys/sys.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::mysql {

// One database of a listing: its name and the data and index length of its tables in bytes.
struct Database {
  std::string name{};
  std::int64_t size_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(Database, (), (name, size_bytes))

// One connection of the server's process list.
struct Process {
  std::int64_t id = 0;
  std::string user{};
  std::string host{};
  std::string db{};  // empty: no current database
  std::string command{};
  std::int64_t time = 0;  // seconds in the current state
  std::string state{};
  std::string info{};  // the running statement, at most its first 500 characters
};
BOOST_DESCRIBE_STRUCT(Process, (), (id, user, host, db, command, time, state, info))

// The server's health figures.
struct Stats {
  std::string version{};
  std::int64_t uptime = 0;
  std::int64_t connections = 0;
  std::int64_t running = 0;
  std::int64_t max_connections = 0;
  std::int64_t max_used = 0;
  std::int64_t slow_queries = 0;
  std::int64_t pool_reads = 0;
  std::int64_t pool_read_requests = 0;
  std::int64_t pool_size = 0;
  std::int64_t size_bytes = 0;
  std::int64_t databases = 0;
  std::int64_t free_bytes = 0;

  bool operator==(const Stats&) const = default;
};
BOOST_DESCRIBE_STRUCT(Stats, (),
                      (version, uptime, connections, running, max_connections, max_used,
                       slow_queries, pool_reads, pool_read_requests, pool_size, size_bytes,
                       databases, free_bytes))

// What an optimisation did.
struct OptimizeResult {
  std::vector<std::string> flushed{};    // from "tables", "hosts", "query cache"
  std::vector<std::string> optimized{};  // SCHEMA.TABLE, in the order optimised
  std::int64_t reclaimed_bytes = 0;
  int skipped = 0;  // candidates left alone because the limit was reached
};
BOOST_DESCRIBE_STRUCT(OptimizeResult, (), (flushed, optimized, reclaimed_bytes, skipped))

// The largest connection limit of a database user the server stores.
inline constexpr std::int64_t kMaxUserConnections = 2147483647;

class Manager {
 public:
  explicit Manager(const sys::Env& env) : Env(env) {}

  const sys::Env& Env;
  // The client program; empty means "mariadb".
  std::string Client{};
  // When set, the client reads its options from this file alone (--defaults-file) instead of the
  // system's: how a server other than the local default one (its socket, its user) is reached.
  // The file holds no secret the agent depends on; give it mode 0600 all the same.
  std::string DefaultsFile{};

  // Databases, users and grants. Every name is checked with validate::DBName against the owner.
  base::Result<void> CreateDB(const base::Context& ctx, std::string_view owner,
                              std::string_view name) const;
  // Drops the database. A prepared XA transaction that holds one of its tables fails it within
  // seconds, naming the transactions the server holds; trigger files the server cannot match to
  // a trigger (a name it stored otherwise than it reads it) do not keep it.
  base::Result<void> DropDB(const base::Context& ctx, std::string_view owner,
                            std::string_view name) const;
  // Creates the local user or sets a new password and connection limit for an existing one (its
  // grants stay). max_connections 0 means no limit; at most kMaxUserConnections.
  base::Result<void> CreateUser(const base::Context& ctx, std::string_view owner,
                                std::string_view user, std::string_view password,
                                std::int64_t max_connections) const;
  // Drops the user at localhost and at every other host, and ends the user's connections.
  base::Result<void> DropUser(const base::Context& ctx, std::string_view owner,
                              std::string_view user) const;
  // Replaces the user's privileges on the database; no privileges means all of them.
  base::Result<void> Grant(const base::Context& ctx, std::string_view owner, std::string_view user,
                           std::string_view database,
                           std::span<const std::string> privileges) const;
  base::Result<void> Revoke(const base::Context& ctx, std::string_view owner, std::string_view user,
                            std::string_view database) const;
  // The owner's databases, by name.
  base::Result<std::vector<Database>> List(const base::Context& ctx, std::string_view owner) const;
  // The owner's users, by name, the owner's temporary users included.
  base::Result<std::vector<std::string>> ListUsers(const base::Context& ctx,
                                                   std::string_view owner) const;
  // The owner's users, by name, without the owner's temporary users.
  base::Result<std::vector<std::string>> ListOwnUsers(const base::Context& ctx,
                                                      std::string_view owner) const;

  // The changes of one user that the owner's remote copies follow: each brings the user's
  // copies in line with the owner's list of hosts (kept in store) once the local change is made.
  // SaveUser is CreateUser, GrantUser is Grant and RevokeUser is Revoke.
  base::Result<void> SaveUser(const base::Context& ctx, const state::Store& store,
                              std::string_view owner, std::string_view user,
                              std::string_view password, std::int64_t max_connections) const;
  base::Result<void> GrantUser(const base::Context& ctx, const state::Store& store,
                               std::string_view owner, std::string_view user,
                               std::string_view database,
                               std::span<const std::string> privileges) const;
  base::Result<void> RevokeUser(const base::Context& ctx, const state::Store& store,
                                std::string_view owner, std::string_view user,
                                std::string_view database) const;
  // Locks (or unlocks) every user of the owner at every host, as the account's suspension does;
  // locking also ends the users' open connections.
  base::Result<void> SetLocked(const base::Context& ctx, std::string_view owner, bool locked) const;
  // Drops the owner's databases, users and restore user, and ends every connection of them (and
  // of users of the owner dropped before): a connection outlives its user, and would have the
  // privileges of a user made later under that name. Stops at the first failure.
  base::Result<void> DropAllForOwner(const base::Context& ctx, std::string_view owner) const;

  // Special users.
  // The owner's users and their grants as SQL text (temporary users left out).
  base::Result<std::string> DumpGrants(const base::Context& ctx, std::string_view owner) const;
  // Unlocks the owner's restore user with this password and grants it the database.
  base::Result<void> OpenRestoreUser(const base::Context& ctx, std::string_view owner,
                                     std::string_view database, std::string_view password) const;
  // Ends the owner's restore user once an import is done: locked under a new password, its
  // connections ended (a dump may have set its password, and another process signed in with it),
  // and dropped unless a view, trigger, routine or event the import made runs as it.
  base::Result<void> CloseRestoreUser(const base::Context& ctx, std::string_view owner,
                                      std::string_view password) const;
  // Locks the owner's restore user while an import's session goes on: a dump may set the user's
  // password (SET PASSWORD needs no privilege), and no one may sign in with it.
  base::Result<void> SealRestoreUser(const base::Context& ctx, std::string_view owner) const;
  // Creates a temporary user with all privileges on the databases, or on every database (all),
  // which only the administrator's temporary user may have.
  base::Result<void> CreateTempUser(const base::Context& ctx, std::string_view name,
                                    std::string_view password,
                                    std::span<const std::string> databases, bool all) const;
  // Ends the temporary user's connections and drops it.
  base::Result<void> DropTempUser(const base::Context& ctx, std::string_view name) const;
  // Creates the user (or sets its password) from a native password hash.
  base::Result<void> CreateUserWithHash(const base::Context& ctx, std::string_view owner,
                                        std::string_view user, std::string_view hash) const;

  // Connections.
  // The server's connections but the client's own, the longest-running first.
  base::Result<std::vector<Process>> ProcessList(const base::Context& ctx) const;
  base::Result<void> Kill(const base::Context& ctx, std::int64_t id) const;
  // The connection that holds the user-level lock, or 0 when none does.
  base::Result<std::int64_t> LockHolder(const base::Context& ctx, std::string_view lock) const;
  // Ends the connection and waits until the server has let it go, for at most the context's
  // time; a connection already gone is no failure.
  base::Result<void> EndConnection(const base::Context& ctx, std::int64_t id) const;
  // Kills the connections of an account's user and of every user named after it; returns how
  // many were killed. The administrator's temporary users are never among them.
  base::Result<int> KillUser(const base::Context& ctx, std::string_view user) const;

  // The XA transactions the server holds prepared, each as XA RECOVER FORMAT='SQL' names it (a
  // text XA ROLLBACK takes), whoever made them: a prepared transaction outlives its session.
  base::Result<std::vector<std::string>> PreparedXA(const base::Context& ctx) const;
  // Rolls back a prepared XA transaction named as PreparedXA names it: its parts in hexadecimal or
  // quoted letters, digits and "_"; another name is refused.
  base::Result<void> RollbackXA(const base::Context& ctx, std::string_view xid) const;

  // Remote copies: brings the copies of the owner's users (of user alone, when not empty) at
  // other hosts in line with hosts. An empty list drops every copy.
  base::Result<void> SyncRemote(const base::Context& ctx, std::string_view owner,
                                std::string_view user, std::span<const std::string> hosts) const;

  // The node-wide figures and the optimisation.
  base::Result<mysql::Stats> Stats(const base::Context& ctx) const;
  // Flushes, resets the query cache when it is on, and optimises the tables wasting most space.
  // The result tells what was done, also when an error ends it.
  base::Partial<OptimizeResult> Optimize(const base::Context& ctx) const;

 private:
  base::Result<std::string> exec(const base::Context& ctx, std::string_view sql) const;
  base::Result<std::vector<std::string>> hostsOf(const base::Context& ctx,
                                                 std::string_view user) const;
  // Ends the connections of the users whose names whose accepts.
  base::Result<void> endConnections(const base::Context& ctx,
                                    const std::function<bool(const std::string&)>& whose) const;
  // Removes the trigger name files in the database's folder; whether it removed one.
  bool removeTriggerNames(const base::Context& ctx, std::string_view database) const;
};

// True when the privilege, trimmed and upper-cased, may be named in a grant.
bool AllowedPrivilege(std::string_view privilege);
// True for the owner's temporary sign-on users: OWNER_pma and eight lower-case hex digits.
bool IsTempUser(std::string_view owner, std::string_view name);
// True for the administrator's temporary sign-on users: quillmarpma_ and twelve lower-case hex
// digits. They belong to no account.
bool IsAdminTempUser(std::string_view name);

// Checks a remote host pattern of a database user.
base::Result<void> ValidRemoteHost(std::string_view host);
// The address prefix the firewall opens for a remote host; nullopt for names and patterns that
// give none.
std::optional<base::IPNet> RemotePrefix(std::string_view host);

// The remote database hosts of an account, as the accounts manager keeps them: the list of
// host patterns stored with the account, and the users' remote copies brought in line with it.
// The accounts manager tells its subscribers once an account's copies are in line.

// Checks an account's list: at most 100 valid hosts, none twice (without regard to case).
base::Result<void> ValidDBHosts(std::span<const std::string> hosts);

// Stores the owner's new list and applies it. The stored account comes back in stored (empty
// when the owner is not on the node) beside any error. The account's record is read and written
// back: the caller holds the accounts manager's change lock (accounts::Manager::SetDBHosts).
base::Result<void> SetDBHosts(const base::Context& ctx, const Manager& db, state::Store& store,
                              std::string_view owner, std::span<const std::string> hosts,
                              model::Account& stored);
// The hosts of a list for which the firewall has no address prefix to open: their users reach
// the server only through a port opened by hand. In the list's order.
std::vector<std::string> NeedsOpenPort(std::span<const std::string> hosts);
// Brings the copies of all the account's users in line with its list.
base::Result<void> ApplyDBHosts(const base::Context& ctx, const Manager& db,
                                const model::Account& account);
// Brings one user's copies in line with the owner's list; nothing when the owner has none.
base::Result<void> SyncDBUser(const base::Context& ctx, const Manager& db,
                              const state::Store& store, std::string_view owner,
                              std::string_view user);
// Every account's hosts, in the store's order (a host two accounts allow stands twice).
std::vector<std::string> AllDBHosts(const state::Store& store);

}  // namespace quillmar::mysql
