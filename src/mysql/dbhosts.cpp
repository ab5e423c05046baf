// The remote database hosts of an account: the list stored with the account and the remote copies
// of its database users that follow it.
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "mysql/mysql.h"
#include "state/store.h"

namespace quillmar::mysql {

using base::Error;
using base::Result;

namespace {
// Inclusive limit: a list of 100 passes ValidDBHosts and one of 101 is refused.
constexpr std::size_t kMaxDBHosts = 100;
}  // namespace

// Stops at the first problem found, so the caller gets one error even when several hosts are bad;
// an empty list is valid.
Result<void> ValidDBHosts(std::span<const std::string> hosts) {
  if (hosts.size() > kMaxDBHosts) {
    return Error(fmt::format("at most {} remote database hosts", kMaxDBHosts));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& h : hosts) {
    QM_CHECK(ValidRemoteHost(h));
    // Keys are lower-cased, so "Db1.lan" after "db1.lan" counts as a repeat. The error quotes the
    // later spelling as it was given.
    if (!seen.insert(base::to_lower_ascii(h)).second) {
      return Error(fmt::format("host {} is listed twice", h));
    }
  }
  return base::ok();
}

// Saves the list first, then brings the database users in line with it. When the last step fails,
// the new list stays in the store, and ApplyDBHosts can be run again with the account in stored.
Result<void> SetDBHosts(const base::Context& ctx, const Manager& db, state::Store& store,
                        std::string_view owner, std::span<const std::string> hosts,
                        model::Account& stored) {
  // Reset before hosts is read, so hosts must not be a view of stored.db_hosts. After a refused
  // list or an unknown owner, the caller finds a blank account here.
  stored = model::Account{};
  QM_CHECK(ValidDBHosts(hosts));
  auto acct = store.Account(owner);
  if (!acct) return Error(fmt::format("account {} is not on this node", owner));
  acct->db_hosts.assign(hosts.begin(), hosts.end());
  // Filled before the write, so a failed PutAccount still leaves the unsaved list in stored.
  stored = *acct;
  QM_CHECK(store.PutAccount(*acct));
  return ApplyDBHosts(ctx, db, stored);
}

Result<void> ApplyDBHosts(const base::Context& ctx, const Manager& db,
                          const model::Account& account) {
  // An empty list is passed on too, unlike in SyncDBUser: clearing the hosts has to reach
  // SyncRemote as well.
  return db.SyncRemote(ctx, account.username, "", account.db_hosts);
}

std::vector<std::string> NeedsOpenPort(std::span<const std::string> hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    // The firewall opens no network wider than a /8 (IPv4) or a /16 (IPv6) to anyone, so such a
    // prefix (0.0.0.0/0.0.0.0 is the whole IPv4 space) gets no rule either.
    auto net = RemotePrefix(h);
    // A host that yields no prefix is returned as well. For IPv4, a /7 is returned and a /8 is
    // not; for IPv6, the same holds for /15 and /16.
    if (!net || net->bits < (net->ip.to4() ? 8 : 16)) out.push_back(h);
  }
  return out;
}

Result<void> Manager::SaveUser(const base::Context& ctx, const state::Store& store,
                               std::string_view owner, std::string_view user,
                               std::string_view password, std::int64_t max_connections) const {
  QM_CHECK(CreateUser(ctx, owner, user, password, max_connections));
  // An error from here does not undo CreateUser: the user may exist although SaveUser failed.
  return SyncDBUser(ctx, *this, store, owner, user);
}

Result<void> Manager::GrantUser(const base::Context& ctx, const state::Store& store,
                                std::string_view owner, std::string_view user,
                                std::string_view database,
                                std::span<const std::string> privileges) const {
  QM_CHECK(Grant(ctx, owner, user, database, privileges));
  // Runs after the grant, so that the sync starts from the new privileges; RevokeUser keeps the
  // same order.
  return SyncDBUser(ctx, *this, store, owner, user);
}

Result<void> Manager::RevokeUser(const base::Context& ctx, const state::Store& store,
                                 std::string_view owner, std::string_view user,
                                 std::string_view database) const {
  QM_CHECK(Revoke(ctx, owner, user, database));
  return SyncDBUser(ctx, *this, store, owner, user);
}

Result<void> SyncDBUser(const base::Context& ctx, const Manager& db, const state::Store& store,
                        std::string_view owner, std::string_view user) {
  auto acct = store.Account(owner);
  // No account or no remote hosts counts as success, so saving a user works without any list.
  if (!acct || acct->db_hosts.empty()) return base::ok();
  return db.SyncRemote(ctx, owner, user, acct->db_hosts);
}

// Hosts are joined account by account without removing repeats: one listed by two accounts appears
// twice.
std::vector<std::string> AllDBHosts(const state::Store& store) {
  std::vector<std::string> all;
  for (const auto& acct : store.Accounts()) {
    all.insert(all.end(), acct.db_hosts.begin(), acct.db_hosts.end());
  }
  return all;
}

}  // namespace quillmar::mysql
