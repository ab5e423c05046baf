// Account jobs: create or update, suspend and resume, delete, read, measure and log in.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/catalogue_internal.h"
#include "diskusage/diskusage.h"
#include "files/files.h"
#include "mysql/mysql.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::catalogue::internal {

namespace {

using namespace std::chrono_literals;

struct SyncPayload {
  model::Account account;
};
BOOST_DESCRIBE_STRUCT(SyncPayload, (), (account))

struct UserPayload {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(UserPayload, (), (username))

struct DeletePayload {
  std::string username;
  std::int64_t lifecycle_version = 0;  // accepted, not used
};
BOOST_DESCRIBE_STRUCT(DeletePayload, (), (username, lifecycle_version))

struct DiskUsagePayload {
  std::string owner;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(DiskUsagePayload, (), (owner, path))

struct LastLoginPayload {
  std::string owner;
  std::string ip;
  std::string at;
};
BOOST_DESCRIBE_STRUCT(LastLoginPayload, (), (owner, ip, at))

struct SyncAnswer {
  std::int64_t uid = 0;
  std::string home;
};
BOOST_DESCRIBE_STRUCT(SyncAnswer, (), (uid, home))

struct UsageAnswer {
  std::string username;
  std::int64_t disk_bytes = 0;
  std::int64_t inodes = 0;
  std::optional<std::vector<mysql::Database>> databases;
};
BOOST_DESCRIBE_STRUCT(UsageAnswer, (), (username, disk_bytes, inodes, databases))
constexpr auto json_options(const UsageAnswer*) {
  return std::array{json::Opt{"databases", json::omitempty}};
}

struct DiskUsageAnswer {
  diskusage::Usage dir;
  std::optional<std::vector<mysql::Database>> databases;
};
BOOST_DESCRIBE_STRUCT(DiskUsageAnswer, (), (dir, databases))
constexpr auto json_options(const DiskUsageAnswer*) {
  return std::array{json::Opt{"databases", json::omitempty}};
}

struct OKAnswer {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(OKAnswer, (), (ok))

Output fail(base::Error err) {
  return Output(std::move(err));
}

// The first field of du's answer: -1 when it printed nothing, 0 when the field is no number.
std::int64_t duTotal(const sys::Env& env, const base::Context& ctx, const std::string& flag,
                     const std::string& home) {
  auto outcome =
      env.Run.Run(ctx, execx::Cmd{.Name = "du", .Args = {"-sx", flag, home}, .Timeout = 120s});
  auto fields = base::fields(outcome.value.Stdout);
  if (fields.empty()) return -1;
  std::int64_t n = 0;
  try {
    std::size_t used = 0;
    n = std::stoll(fields[0], &used);
    if (used != fields[0].size()) n = 0;
  } catch (const std::exception&) {
    n = 0;
  }
  return n;
}

std::optional<std::vector<mysql::Database>> databasesOf(const base::Context& ctx,
                                                        const mysql::Manager* db,
                                                        const std::string& owner) {
  if (db == nullptr) return std::nullopt;
  auto dbs = db->List(ctx, owner);
  if (!dbs) return std::nullopt;
  return std::move(*dbs);
}

// The path names the home itself: empty, "." or only slashes.
bool isHome(std::string_view path) {
  if (path == ".") return true;
  return path.find_first_not_of('/') == std::string_view::npos;
}

}  // namespace

void registerAccounts(Registry& reg, const Deps& deps) {
  if (deps.Accounts == nullptr) return;
  accounts::Manager* mgr = deps.Accounts;
  const state::Store* store = &deps.Store;
  const sys::Env* env = &deps.Env;
  const mysql::Manager* db = deps.DB;

  reg.Register("account.sync",
               typed<SyncPayload>([mgr](const base::Context& ctx, const SyncPayload& p) -> Output {
                 if (auto r = notSystemAccount(p.account.username); !r) {
                   return fail(std::move(r).error());
                 }
                 auto acct = mgr->Sync(ctx, p.account);
                 if (!acct) return fail(std::move(acct).error());
                 return out(SyncAnswer{acct->uid, acct->home});
               }),
               Policy{});

  auto suspension = [mgr, store](bool flag) {
    return typed<UserPayload>(
        [mgr, store, flag](const base::Context& ctx, const UserPayload& p) -> Output {
          auto acct = lookupAccount(*store, p.username);
          if (!acct) return fail(std::move(acct).error());
          acct->suspended = flag;
          auto synced = mgr->Sync(ctx, std::move(*acct));
          if (!synced) return fail(std::move(synced).error());
          return Output();
        });
  };
  reg.Register("account.suspend", suspension(true), Policy{});
  reg.Register("account.unsuspend", suspension(false), Policy{});

  reg.Register(
      "account.delete",
      typed<DeletePayload>([mgr](const base::Context& ctx, const DeletePayload& p) -> Output {
        if (auto r = notSystemAccount(p.username); !r) return fail(std::move(r).error());
        if (auto r = mgr->Delete(ctx, p.username); !r) return fail(std::move(r).error());
        return Output();
      }),
      Policy{});

  reg.Register("account.get",
               typed<UserPayload>([store](const base::Context&, const UserPayload& p) -> Output {
                 auto acct = lookupAccount(*store, p.username);
                 if (!acct) return fail(std::move(acct).error());
                 return out(*acct);
               }),
               Policy::LockFree());

  reg.Register("account.usage",
               typed<UserPayload>(
                   [store, env, db](const base::Context& ctx, const UserPayload& p) -> Output {
                     auto acct = lookupAccount(*store, p.username);
                     if (!acct) return fail(std::move(acct).error());
                     UsageAnswer a;
                     a.username = acct->username;
                     a.disk_bytes = duTotal(*env, ctx, "-B1", acct->home);
                     a.inodes = duTotal(*env, ctx, "--inodes", acct->home);
                     a.databases = databasesOf(ctx, db, acct->username);
                     return out(a);
                   }),
               Policy{});

  reg.Register("account.diskusage",
               typed<DiskUsagePayload>(
                   [store, db](const base::Context& ctx, const DiskUsagePayload& p) -> Output {
                     auto acct = lookupAccount(*store, p.owner);
                     if (!acct) return fail(std::move(acct).error());
                     auto dir = files::Resolve(acct->home, p.path);
                     if (!dir) return fail(std::move(dir).error());
                     DiskUsageAnswer a;
                     {
                       auto scan_ctx = ctx.with_timeout(180s);
                       auto scanned = diskusage::Scan(scan_ctx, acct->home, *dir, p.path,
                                                      static_cast<uid_t>(acct->uid));
                       if (!scanned) return fail(std::move(scanned).error());
                       a.dir = std::move(*scanned);
                     }
                     if (isHome(p.path)) a.databases = databasesOf(ctx, db, acct->username);
                     return out(a);
                   }),
               Policy::LockFree());

  reg.Register(
      "account.lastlogin",
      typed<LastLoginPayload>([store](const base::Context&, const LastLoginPayload& p) -> Output {
        auto acct = lookupAccount(*store, p.owner);
        if (!acct) return fail(std::move(acct).error());
        // The time is written in the zone it was given in; without a readable time, now in the
        // node's zone.
        auto at = base::parse_rfc3339_zoned(p.at);
        // Logins are recorded without the account lock: keep two rewrites of a file apart.
        static std::mutex mu;
        std::lock_guard lk(mu);
        auto r = at ? accounts::WriteLastLogin(acct->home, acct->uid, -1, p.ip, at->at, at->offset)
                    : accounts::WriteLastLogin(acct->home, acct->uid, -1, p.ip, base::Time::now());
        if (!r) {
          return fail(std::move(r).error());
        }
        return out(OKAnswer{});
      }),
      Policy::LockFree());

  reg.Register(
      "account.list",
      [store](const base::Context&, std::string_view) -> Output { return out(store->Accounts()); },
      Policy::LockFree());
}
}  // namespace quillmar::catalogue::internal
