/*
 * Loads the .sql dumps of a fetched restore point into the account's MySQL databases and then
 * recreates its database users. restoreDBs drives the work: for each dump that belongs to the
 * account and was asked for, it takes a safety copy if wanted and calls importDB. importDB opens a
 * restore login for the account, streams the file through mysql::ImportDump and locks the login
 * again. Users come last, since their grants name databases that the imports may just have
 * created. The first failure ends the run, and databases imported before it stay imported.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "mysql/import.h"
#include "mysql/mysql.h"
#include "pkgacct/pkgacct.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::backup::internal {

using base::Error;
using base::Result;

namespace {

// Equals 4 MiB. The size is tested after each read is appended, so the text can pass the limit by
// at most one 64 KiB buffer before it is refused.
constexpr std::size_t kUsersDumpMax = 4 << 20;
constexpr std::size_t kSafetyKeep = 3;

// The names in dir, sorted; nothing when it cannot be read.
std::optional<std::vector<std::pair<std::string, unsigned char>>> listDumps(
    const std::string& dir) {
  // A folder that does not open gives no value, which restoreDBs tells apart from an empty folder.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, unsigned char>> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type, so the type is looked up without following a link.
    // DT_LNK here means no more than "not a regular file"; if the look-up fails the type stays
    // unknown, which restoreDBs does not import either.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
    }
    out.emplace_back(name, type);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Drops what AllowedPrivilege refuses and keeps repeats. The result can be empty although
// privileges were given, and the caller has to tell that apart from a grant that listed none.
std::vector<std::string> grantable(const std::vector<std::string>& privileges) {
  std::vector<std::string> out;
  for (const auto& p : privileges) {
    if (!mysql::AllowedPrivilege(p)) continue;
    std::string up = base::trim_space(p);
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out.push_back(std::move(up));
  }
  return out;
}

void pruneSafety(const std::string& dir, std::string_view database) {
  auto listed = listDumps(dir);
  if (!listed) return;
  std::vector<std::string> copies;
  for (const auto& [name, type] : *listed) {
    // The dash ends the database's name: "bob_a-" does not match the copies of "bob_a2".
    if (name.starts_with(fmt::format("{}-", database)) && name.ends_with(".sql")) {
      copies.push_back(name);
    }
  }
  // The names differ only in a UTC time of fixed width, so descending order puts the newest first.
  // With four copies, index 3 is the oldest and is removed.
  std::sort(copies.begin(), copies.end(), std::greater<>());
  for (std::size_t i = kSafetyKeep; i < copies.size(); ++i) {
    (void)::unlink(fmt::format("{}/{}", dir, copies[i]).c_str());
  }
}

Result<void> safetyDump(const base::Context& ctx, const Manager& m, std::string_view user,
                        std::string_view database) {
  if (m.DB() == nullptr) return Error("no database manager");
  const auto dbs = QM_TRY(m.DB()->List(ctx, user));
  // A database that does not exist yet has nothing to save, which counts as success.
  if (std::none_of(dbs.begin(), dbs.end(), [&](const auto& d) { return d.name == database; })) {
    return base::ok();
  }
  const std::string dir = fmt::format("{}/{}", kSafetyDir, user);
  QM_CHECK(sys::MkdirAll(dir, 0700));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const std::string file =
      fmt::format("{}/{}-{:04}{:02}{:02}-{:02}{:02}{:02}.sql", dir, database, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  QM_CHECK(dumpDB(m, ctx, database, file));
  // Runs only once the new dump has succeeded, so a failed dump costs no older copy.
  pruneSafety(dir, database);
  return base::ok();
}

Result<int> restoreUsers(const base::Context& ctx, const Manager& m, std::string_view user,
                         const std::string& path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
  // for a writer if the name is a FIFO.
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kUsersDumpMax) return Error("users dump is too large");
  }
  if (m.DB() == nullptr) return Error("no database manager");
  int made = 0;
  for (const auto& u : pkgacct::ParseUsers(text)) {
    // Passes over names that are not the account's, temporary users, and entries without a
    // password hash, from which no login could be recreated.
    if (!validate::DBName(user, u.Name) || mysql::IsTempUser(user, u.Name) || u.Hash.empty()) {
      continue;
    }
    if (auto c = m.DB()->CreateUserWithHash(ctx, user, u.Name, u.Hash); !c) {
      return base::wrap(u.Name, std::move(c).error());
    }
    for (const auto& [db, privileges] : u.Grants) {
      if (!ownDB(user, db)) continue;
      std::vector<std::string> list;
      // An empty list from the dump goes to Grant as it is. A list that only became empty through
      // the filter is skipped, or it would look to Grant like the first case.
      if (!privileges.empty()) {
        list = grantable(privileges);
        if (list.empty()) continue;
      }
      if (auto g = m.DB()->Grant(ctx, user, u.Name, db, list); !g) {
        return base::wrap(fmt::format("grant {} on {}", u.Name, db), std::move(g).error());
      }
    }
    ++made;
  }
  return made;
}

// Creates the database, opens the restore login for it and only then reads the dump; an existing
// database is not emptied here.
Result<void> importDB(const base::Context& ctx, const Manager& m, std::string_view user, uid_t uid,
                      std::string_view database, const std::string& dump) {
  if (!ownDB(user, database)) return Error("invalid database name");
  const mysql::Manager* db = m.DB();
  if (db == nullptr) return Error("no database manager");
  QM_CHECK(db->CreateDB(ctx, user, database));
  // 24 random bytes give a password of 48 hex digits, new for each import.
  const std::string password = base::hex_encode(QM_TRY(base::random_bytes(24)));
  if (auto opened = db->OpenRestoreUser(ctx, user, database, password); !opened) {
    return base::wrap("prepare restore login", std::move(opened).error());
  }
  // Locked again under a password nobody keeps, whatever happens, also when the job is
  // cancelled.
  auto close = base::defer([&] {
    if (auto again = base::random_bytes(24)) {
      (void)db->CloseRestoreUser(base::Context::background(), user, base::hex_encode(*again));
    }
  });
  base::unique_fd in(::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Error::os("open", dump, errno);
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file examined is the one that gets
  // imported. Once it is known to be a regular file, the non-blocking flag used for the open is
  // taken off again.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(fmt::format("open {}: not a regular file", dump));
  }
  (void)::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  // The login's name depends on the account and not on the database, so the imports of one account
  // all use the same login.
  mysql::ImportSpec spec{.login = fmt::format("quillmar-rs-{}", user),
                         .password = password,
                         .database = std::string(database),
                         .uid = uid,
                         .server = db};
  // A bare name such as "mysql" becomes "/usr/bin/mysql", and a value with a slash is used
  // unchanged. An empty one leaves the client that ImportSpec starts with.
  if (!db->Client.empty()) {
    spec.client = db->Client.find('/') == std::string::npos ? "/usr/bin/" + db->Client : db->Client;
  }
  if (!db->DefaultsFile.empty()) {
    // Only the socket is taken from the agent's own client options: they may hold its login.
    if (auto opts = sys::ReadFile(db->DefaultsFile, 1 << 16)) spec.socket = mysql::SocketOf(*opts);
  }
  return mysql::ImportDump(ctx, in.get(), spec);
}

Result<int> restoreDBs(const base::Context& ctx, const Manager& m, std::string_view user, uid_t uid,
                       const std::string& dumps, std::string users_dump,
                       const std::vector<std::string>& databases, bool safety) {
  auto listed = listDumps(dumps);
  if (!listed) {
    // Without dumps a restore of everything has simply nothing to do, while databases chosen by
    // name cannot be delivered.
    if (databases.empty()) return 0;
    return Error("this restore point holds no database dumps");
  }
  if (!users_dump.empty()) {
    // A point may lack the users dump at the expected path; clearing the name skips the users
    // instead of failing on them.
    struct stat st {};
    if (::stat(users_dump.c_str(), &st) != 0) users_dump.clear();
  }
  const std::set<std::string> wanted(databases.begin(), databases.end());
  std::set<std::string> found;
  int count = 0;
  for (const auto& [name, type] : *listed) {
    // Never treated as a database. When everything is restored it takes the place of the
    // users_dump passed in, which is how the layout that keeps it among the dumps is served.
    if (name == "users.sql") {
      if (databases.empty()) users_dump = dumps + "/" + name;
      continue;
    }
    if (!name.ends_with(".sql") || type != DT_REG) continue;
    // "bob_shop.sql" gives "bob_shop"; ownDB then drops dumps whose names do not belong to the
    // account.
    const std::string db = name.substr(0, name.size() - 4);
    if (!ownDB(user, db)) continue;
    // An empty set means that all of the account's dumps are wanted.
    if (!wanted.empty() && !wanted.contains(db)) continue;
    found.insert(db);
    if (safety) {
      if (auto s = safetyDump(ctx, m, user, db); !s) {
        return base::wrap(fmt::format("{}: safety copy", db), std::move(s).error());
      }
    }
    if (auto i = importDB(ctx, m, user, uid, db, dumps + "/" + name); !i) {
      return base::wrap(db, std::move(i).error());
    }
    ++count;
  }
  // The chosen databases that do have a dump are already imported at this point, and the error
  // does not undo them.
  for (const auto& db : databases) {
    if (!found.contains(db)) {
      return Error(fmt::format("database {} is not in this restore point", db));
    }
  }
  if (!users_dump.empty()) {
    if (auto u = restoreUsers(ctx, m, user, users_dump); !u) {
      return base::wrap("db users", std::move(u).error());
    }
  }
  // Counts the imported databases; the number of users made is not part of it.
  return count;
}

}  // namespace quillmar::backup::internal
