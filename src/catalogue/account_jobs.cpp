// Account jobs: create or update, suspend and resume, delete, read, measure and log in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "accounts/homes.h"
#include "catalogue/catalogue_internal.h"
#include "diskusage/diskusage.h"
#include "mysql/mysql.h"
#include "pma/pma.h"
#include "state/store.h"
#include "terminal/terminal.h"

namespace quillmar::catalogue::internal {

namespace {

// Turns the account.* requests into calls on the accounts manager, the store and the homes helper.
// For jobs built with typed, the payload is decoded into a described struct, and the handler then
// checks the name, does the work and returns an encoded answer struct or an error as Output.
// Suspension and deletion first cut off phpMyAdmin users and terminals, then hand over to the
// manager. Reads answer straight from the store, and the jobs that measure homes or record logins
// go through the homes helper. Handlers keep no state of their own beyond the pointers they
// captured at registration.
struct SyncPayload {
  model::Account account;
};
BOOST_DESCRIBE_STRUCT(SyncPayload, (), (account))

struct AccountUserPayload {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(AccountUserPayload, (), (username))

struct DeletePayload {
  std::string username;
  // Has to stay declared: the decoder refuses fields it does not know, so a request carrying this
  // one would otherwise fail.
  std::int64_t lifecycle_version = 0;  // accepted, not used
};
BOOST_DESCRIBE_STRUCT(DeletePayload, (), (username, lifecycle_version))

struct DiskUsagePayload {
  std::string owner;
  // Relative to the account's home; an empty path, "." and "/" all mean the home itself.
  std::string path;
};
BOOST_DESCRIBE_STRUCT(DiskUsagePayload, (), (owner, path))

struct LastLoginPayload {
  std::string owner;
  std::string ip;
  // A time with its zone offset. Text that cannot be read as a time does not fail the job: the
  // current time is recorded instead.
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
  // This and inodes are measured separately, and each is -1 when its own measurement failed, so
  // 4096 bytes can stand beside -1 inodes.
  std::int64_t disk_bytes = 0;
  std::int64_t inodes = 0;
  // Absent when the database server could not be asked, which leaves the key out of the answer
  // instead of failing the job.
  std::optional<std::vector<mysql::Database>> databases;
};
BOOST_DESCRIBE_STRUCT(UsageAnswer, (), (username, disk_bytes, inodes, databases))
constexpr auto json_options(const UsageAnswer*) {
  // The pointer parameter only selects the overload for this type; it is not read.
  return std::array{json::Opt{"databases", json::omitempty}};
}

struct DiskUsageAnswer {
  diskusage::Usage dir;
  // Filled for the home itself and absent for a folder inside it, so the key's presence depends on
  // the path asked for.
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

}  // namespace

// Without an accounts manager not even the read-only jobs are registered. The handlers capture
// plain pointers, not deps itself, so the store and the managers must live as long as reg can run
// a job.
void registerAccounts(Registry& reg, const Deps& deps) {
  if (deps.Accounts == nullptr) return;
  accounts::Manager* mgr = deps.Accounts;
  const state::Store* store = &deps.Store;
  // The account's web terminals end, with the reason, before it is suspended or deleted: both
  // kill the account's processes, and a terminal whose shell is killed first ends without saying
  // why. (The accounts manager's subscribers hear of the change only after that.)
  terminal::Server* term = deps.Terminal;
  // Copied into each handler that needs it, with the terminal server's pointer inside. A node
  // without that server passes null, and the call does nothing.
  auto end_terminals = [term](std::string_view username, std::string_view reason) {
    if (term != nullptr) term->EndSessions(username, reason);
  };

  reg.Register("account.sync",
               typed<SyncPayload>([mgr, store, end_terminals](const base::Context& ctx,
                                                              const SyncPayload& p) -> Output {
                 if (auto r = notSystemAccount(p.account.username); !r) {
                   return fail(std::move(r).error());
                 }
                 // Only the step from active to suspended ends terminals. An account that is not
                 // stored yet has none to end, and one already suspended is not interrupted again
                 // by a repeated sync.
                 if (auto stored = store->Account(p.account.username);
                     stored && p.account.suspended && !stored->suspended) {
                   end_terminals(p.account.username, "the account is suspended");
                 }
                 auto acct = mgr->Sync(ctx, p.account);
                 if (!acct) return fail(std::move(acct).error());
                 // Uid and home come from the manager's result, since the request may describe a
                 // new account that has no uid yet.
                 return out(SyncAnswer{acct->uid, acct->home});
               }),
               Policy{.lifecycle = true});

  // phpMyAdmin's temporary users of an account end before it is suspended or deleted.
  pma::Manager* pma = deps.PMA;
  // Builds the handler for both directions; flag is fixed at registration. Resuming skips the
  // terminal and phpMyAdmin steps and goes straight from the lookup to SetSuspended.
  auto suspension = [mgr, store, pma, end_terminals](bool flag) {
    return typed<AccountUserPayload>(
        [mgr, store, pma, end_terminals, flag](const base::Context& ctx,
                                               const AccountUserPayload& p) -> Output {
          // Comes before anything is ended, so an unknown or system name is refused without side
          // effects.
          if (auto acct = lookupAccount(*store, p.username); !acct) {
            return fail(std::move(acct).error());
          }
          if (flag) end_terminals(p.username, "the account is suspended");
          // A failed revocation is kept for later and does not return here, so that the account is
          // still suspended when phpMyAdmin's users cannot be removed.
          std::optional<base::Error> revoke;
          if (flag && pma != nullptr) {
            if (auto r = pma->EndOwner(ctx, p.username); !r) {
              revoke = base::wrap("revoke phpMyAdmin sessions", std::move(r).error());
            }
          }
          // The record as stored when the change is made: a change of the account meanwhile
          // (a restore's certificates) is kept, and a removal meanwhile not undone.
          auto synced = mgr->SetSuspended(ctx, p.username, flag);
          // When both steps fail, one error carries both texts, the suspension's first and the
          // revocation's on the next line.
          if (!synced && revoke) {
            return fail(base::Error(synced.error().message() + "\n" + revoke->message()));
          }
          if (!synced) return fail(std::move(synced).error());
          // The account is already suspended at this point; the job still reports failure so that
          // the caller learns of the remaining sessions.
          if (revoke) return fail(std::move(*revoke));
          return Output();
        });
  };
  // The account's life: none of these runs as the account's work; a removal or a suspension ends
  // that work before it acts (accounts::Manager).
  reg.Register("account.suspend", suspension(true), Policy{.lifecycle = true});
  reg.Register("account.unsuspend", suspension(false), Policy{.lifecycle = true});

  reg.Register(
      "account.delete",
      typed<DeletePayload>([mgr, store, pma, end_terminals](const base::Context& ctx,
                                                            const DeletePayload& p) -> Output {
        // Checks the name only, not the record: a name without a record goes on to the manager's
        // Delete, which gives its own refusal.
        if (auto r = notSystemAccount(p.username); !r) return fail(std::move(r).error());
        if (pma != nullptr) {
          // Unlike in a suspension, a failure here stops the job before terminals or the account
          // are touched, so the record remains and the deletion can be asked for again.
          if (auto r = pma->EndOwner(ctx, p.username); !r) {
            return fail(base::wrap("revoke phpMyAdmin sessions before account deletion",
                                   std::move(r).error()));
          }
        }
        if (store->Account(p.username)) end_terminals(p.username, "the account was removed");
        if (auto r = mgr->Delete(ctx, p.username); !r) return fail(std::move(r).error());
        return Output();
      }),
      Policy{.lifecycle = true});

  reg.Register("account.get",
               typed<AccountUserPayload>(
                   [store](const base::Context&, const AccountUserPayload& p) -> Output {
                     auto acct = lookupAccount(*store, p.username);
                     if (!acct) return fail(std::move(acct).error());
                     return out(*acct);
                   }),
               Policy::LockFree());

  // A node without the homes helper does not know the next three jobs at all.
  if (accounts::Homes* homes = deps.Homes) {
    reg.Register(
        "account.usage",
        typed<AccountUserPayload>([store, homes](const base::Context& ctx,
                                                 const AccountUserPayload& p) {
          return forOwner(*store, p.username, [&](const model::Account& acct) -> Output {
            // Gives no error to check: a failed measurement shows in the values themselves.
            auto u = homes->Usage(ctx, acct);
            return out(UsageAnswer{acct.username, u.disk_bytes, u.inodes, std::move(u.databases)});
          });
        }),
        Policy{});

    reg.Register("account.diskusage",
                 typed<DiskUsagePayload>(
                     [store, homes](const base::Context& ctx, const DiskUsagePayload& p) {
                       return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
                         auto u = homes->FolderSpread(ctx, acct, p.path);
                         // A folder that does not exist ends here as the job's error.
                         if (!u) return fail(std::move(u).error());
                         return out(DiskUsageAnswer{std::move(u->dir), std::move(u->databases)});
                       });
                     }),
                 Policy::LockFree());

    reg.Register(
        "account.lastlogin",
        typed<LastLoginPayload>([store, homes](const base::Context&, const LastLoginPayload& p) {
          return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
            if (auto r = homes->RecordLogin(acct, p.ip, p.at); !r) {
              return fail(std::move(r).error());
            }
            return out(OKAnswer{});
          });
        }),
        Policy::LockFree());
  }

  // Registered without typed, so the payload is never decoded and whatever text arrives is
  // ignored.
  reg.Register(
      "account.list",
      [store](const base::Context&, std::string_view) -> Output { return out(store->Accounts()); },
      Policy::LockFree());
}
}  // namespace quillmar::catalogue::internal
