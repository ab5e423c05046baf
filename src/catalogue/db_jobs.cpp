// Database and MariaDB jobs.
#include <memory>

#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "mysql/mysql.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct DBPayload {
  std::string owner;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DBPayload, (), (owner, name))

struct UserSavePayload {
  std::string owner;
  std::string user;
  std::string password;
  std::int64_t max_connections = 0;
};
BOOST_DESCRIBE_STRUCT(UserSavePayload, (), (owner, user, password, max_connections))

struct DBUserPayload {
  std::string owner;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(DBUserPayload, (), (owner, user))

struct GrantPayload {
  std::string owner;
  std::string user;
  std::string database;
  std::vector<std::string> privileges;
};
BOOST_DESCRIBE_STRUCT(GrantPayload, (), (owner, user, database, privileges))

struct RevokePayload {
  std::string owner;
  std::string user;
  std::string database;
};
BOOST_DESCRIBE_STRUCT(RevokePayload, (), (owner, user, database))

struct RemotePayload {
  std::string owner;
  std::vector<std::string> hosts;
};
BOOST_DESCRIBE_STRUCT(RemotePayload, (), (owner, hosts))

struct KillPayload {
  std::int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(KillPayload, (), (id))

struct KillUserPayload {
  std::string user;
};
BOOST_DESCRIBE_STRUCT(KillUserPayload, (), (user))

struct RemoteResult {
  std::vector<std::string> hosts;
  std::vector<std::string> needs_open_port;
};
BOOST_DESCRIBE_STRUCT(RemoteResult, (), (hosts, needs_open_port))

struct DBListResult {
  std::vector<mysql::Database> databases;
  std::vector<std::string> users;
};
BOOST_DESCRIBE_STRUCT(DBListResult, (), (databases, users))

struct KillUserResult {
  int killed = 0;
};
BOOST_DESCRIBE_STRUCT(KillUserResult, (), (killed))

}  // namespace

void registerDatabase(Registry& reg, const Deps& deps) {
  if (deps.DB == nullptr) return;
  const mysql::Manager* db = deps.DB;
  state::Store* store = &deps.Store;
  accounts::Manager* mgr = deps.Accounts;
  using Ctx = const base::Context&;
  using Acct = const model::Account&;

  reg.Register("db.create", typed<DBPayload>([db, store](Ctx ctx, const DBPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct) -> Output {
                   return none(db->CreateDB(ctx, p.owner, p.name));
                 });
               }));
  reg.Register("db.delete", typed<DBPayload>([db, store](Ctx ctx, const DBPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct) -> Output {
                   return none(db->DropDB(ctx, p.owner, p.name));
                 });
               }));
  reg.Register(
      "db.user.save", typed<UserSavePayload>([db, store](Ctx ctx, const UserSavePayload& p) {
        return forOwner(*store, p.owner, [&](Acct) -> Output {
          return none(db->SaveUser(ctx, *store, p.owner, p.user, p.password, p.max_connections));
        });
      }));
  reg.Register("db.user.delete", typed<DBUserPayload>([db, store](Ctx ctx, const DBUserPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct) -> Output {
                   return none(db->DropUser(ctx, p.owner, p.user));
                 });
               }));
  reg.Register(
      "db.grant", typed<GrantPayload>([db, store](Ctx ctx, const GrantPayload& p) {
        return forOwner(*store, p.owner, [&](Acct) -> Output {
          return none(db->GrantUser(ctx, *store, p.owner, p.user, p.database, p.privileges));
        });
      }));
  reg.Register("db.revoke", typed<RevokePayload>([db, store](Ctx ctx, const RevokePayload& p) {
                 return forOwner(*store, p.owner, [&](Acct) -> Output {
                   return none(db->RevokeUser(ctx, *store, p.owner, p.user, p.database));
                 });
               }));
  // The accounts manager orders a change of remote hosts against its syncs and tells its
  // subscribers.
  if (mgr != nullptr) {
    reg.Register(
        "db.remote.set", typed<RemotePayload>([store, mgr](Ctx ctx, const RemotePayload& p) {
          return forOwner(*store, p.owner, [&](Acct) -> Output {
            auto set = mgr->SetDBHosts(ctx, p.owner, p.hosts);
            if (!set) return Output(std::move(set).error());
            return out(RemoteResult{std::move(set->hosts), std::move(set->needs_open_port)});
          });
        }));
  }
  reg.Register("db.list", typed<OwnerPayload>([db, store](Ctx ctx, const OwnerPayload& p) {
                 return forOwner(*store, p.owner, [&](Acct) -> Output {
                   auto dbs = db->List(ctx, p.owner);
                   if (!dbs) return Output(std::move(dbs).error());
                   DBListResult res{.databases = std::move(*dbs), .users = {}};
                   auto users = db->ListOwnUsers(ctx, p.owner);
                   if (!users) return Output(out(res), std::move(users).error());
                   res.users = std::move(*users);
                   return out(res);
                 });
               }),
               Policy::LockFree());
  reg.Register(
      "mysql.processlist",
      [db](Ctx ctx, std::string_view) -> Output {
        auto procs = db->ProcessList(ctx);
        if (!procs) return Output(std::move(procs).error());
        return out(*procs);
      },
      Policy::LockFree());
  reg.Register(
      "mysql.optimize",
      [db](Ctx ctx, std::string_view) -> Output {
        auto [res, err] = db->Optimize(ctx);
        if (err) return Output(out(res), std::move(*err));
        return out(res);
      },
      Policy{.group = "mysql"});
  reg.Register("mysql.kill", typed<KillPayload>([db](Ctx ctx, const KillPayload& p) {
                 return none(db->Kill(ctx, p.id));
               }));
  reg.Register("mysql.kill_user", typed<KillUserPayload>([db](Ctx ctx, const KillUserPayload& p) {
                 auto killed = db->KillUser(ctx, p.user);
                 if (!killed) return Output(std::move(killed).error());
                 return Output(out(KillUserResult{*killed}));
               }));
}

}  // namespace quillmar::catalogue::internal
