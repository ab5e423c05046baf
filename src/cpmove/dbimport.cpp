// The database stage of a restore: dumps loaded through a login that reaches one database only,
// by a client that runs as the account, in sandbox mode and without local files; then the
// archive's database users and their grants.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "cpmove/tasks_impl.h"
#include "mysql/import.h"
#include "mysql/mysql.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

Result<std::string> randomHex(std::size_t bytes) {
  return base::hex_encode(QM_TRY(base::random_bytes(bytes)));
}

}  // namespace

namespace internal {

std::string DefinerOf(const Manifest& m, std::string_view database) {
  const DBUser* some = nullptr;
  for (const DBUser& u : m.db_users) {
    auto it = u.grants.find(std::string(database));
    if (it == u.grants.end()) continue;
    const auto& privileges = it->second;
    const bool all = privileges.empty() ||
                     std::any_of(privileges.begin(), privileges.end(), [](const std::string& p) {
                       return p == "ALL" || p == "ALL PRIVILEGES";
                     });
    if (all) return u.name;
    const bool usable = std::any_of(privileges.begin(), privileges.end(), [](const std::string& p) {
      return mysql::AllowedPrivilege(p);
    });
    if (some == nullptr && usable) some = &u;
  }
  return some != nullptr ? some->name : std::string();
}

std::string RestoreLogin(std::string_view owner) {
  return "quillmar-rs-" + std::string(owner);
}

}  // namespace internal

Result<std::string> Manager::ImportDump(const base::Context& ctx, const model::Account& owner,
                                        const std::string& database, const std::string& dump,
                                        const std::string& definer) const {
  const mysql::Manager* db = impl_->db;
  if (db == nullptr) return Error("no database server on this node");
  QM_CHECK(validate::DBName(owner.username, database));
  if (owner.uid <= 0) return Error(fmt::format("account {} has no user id", owner.username));
  base::unique_fd in(::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Error::os("open", dump, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::os("stat", dump, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", dump));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  QM_CHECK(db->CreateDB(ctx, owner.username, database));
  // Views, triggers, routines and events belong to the login that defines them (the dump's own
  // DEFINER clauses are taken out, and the login may not name another), and stop working once
  // that login is gone. With a definer, that is the account's database user the site uses: made
  // or given a new password nobody knows here, with every privilege on this database until its
  // own grants replace them. Otherwise the account's restore login, which stays (locked, under a
  // password nobody keeps) with its privileges on the database for as long as the account.
  const std::string password = QM_TRY(randomHex(18));
  std::string login;
  if (!definer.empty()) {
    login = definer;
    QM_CHECK(db->CreateUser(ctx, owner.username, login, password, 0));
    QM_CHECK(db->Grant(ctx, owner.username, login, database, {}));
  } else {
    login = internal::RestoreLogin(owner.username);
    if (auto r = db->OpenRestoreUser(ctx, owner.username, database, password); !r) {
      return base::wrap("prepare restore login", std::move(r).error());
    }
  }
  struct Close {
    const mysql::Manager* db;
    const std::string& owner;
    bool restore_login;
    ~Close() {
      if (!restore_login) return;
      if (auto again = randomHex(18)) {
        (void)db->CloseRestoreUser(base::Context::background(), owner, *again);
      }
    }
  } close{db, owner.username, definer.empty()};

  QM_CHECK(mysql::ImportDump(ctx, in.get(),
                             {.client = impl_->opts.db_client,
                              .socket = impl_->opts.db_socket,
                              .login = login,
                              .password = password,
                              .database = database,
                              .uid = static_cast<uid_t>(owner.uid),
                              .server = db}));
  return login;
}

DBStageResult Manager::RestoreDatabases(const base::Context& ctx, const std::string& id,
                                        const std::string& owner, const Manifest& m,
                                        const std::string& root, bool resync) {
  DBStageResult out;
  auto warn = [&](std::string w) { out.warnings.push_back(std::move(w)); };
  const mysql::Manager* db = impl_->db;
  auto account = impl_->account(owner);
  const std::size_t n = m.databases.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The restore was stopped (its account ends): nothing more is made.
    if (ctx.done()) return out;
    const Database& d = m.databases[i];
    impl_->step(id,
                fmt::format("Importing database {} ({}/{}, {})", d.name, i + 1, n,
                            internal::Human(d.bytes)),
                static_cast<int64_t>(40 + i * 30 / n));
    if (!account) {
      warn(fmt::format("Database {}: {}", d.name, account.error().message()));
      continue;
    }
    if (resync && db != nullptr) {
      if (auto r = db->DropDB(ctx, owner, d.name); !r) {
        warn(fmt::format("Database {}: {}", d.name, r.error().message()));
        continue;
      }
    }
    const std::string definer = internal::DefinerOf(m, d.name);
    auto r = ImportDump(ctx, *account, d.name, root + "/mysql/" + d.name + ".sql", definer);
    if (!r) {
      warn(fmt::format("Database {}: {}", d.name, r.error().message()));
      continue;
    }
    out.definers[d.name] = std::move(*r);
    ++out.databases;
  }

  impl_->step(id, "Creating database users", 72);
  for (const DBUser& u : m.db_users) {
    if (db == nullptr || ctx.done()) break;
    if (auto with_hash = db->CreateUserWithHash(ctx, owner, u.name, u.hash); !with_hash) {
      // Why the old password stays behind: its kind, else what the server said of the hash.
      const std::string why = !u.plugin.empty() ? u.plugin
                              : u.hash.empty()  ? std::string("the archive holds no password hash")
                                                : with_hash.error().message();
      auto password = randomHex(18);
      Result<void> made = password ? db->CreateUser(ctx, owner, u.name, *password, 0)
                                   : Result<void>(password.error());
      if (!made) {
        warn(fmt::format("Database user {}: {}", u.name, made.error().message()));
        continue;
      }
      out.db_users_reset.push_back(u.name);
      warn(fmt::format(
          "Database user {}: its password could not be carried over ({}); set a new one in the "
          "panel.",
          u.name, why));
    }
    for (const auto& [database, privileges] : u.grants) {
      std::vector<std::string> kept;
      for (const auto& p : privileges) {
        if (mysql::AllowedPrivilege(p)) kept.push_back(p);
      }
      if (!privileges.empty() && kept.empty()) continue;
      if (auto r = db->Grant(ctx, owner, u.name, database, kept); !r) {
        warn(fmt::format("Grant {} on {}: {}", u.name, database, r.error().message()));
      }
    }
    ++out.db_users;
  }
  return out;
}

}  // namespace quillmar::cpmove
