#include "mysql/mysql.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "mysql/internal.h"
#include "validate/validate.h"

namespace quillmar::mysql {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace internal {

// The session begins without NO_BACKSLASH_ESCAPES, whatever the server's global sql_mode says:
// every literal below is written with backslash escapes. It shares the first line of the text, so
// that the line numbers in the server's messages are those of the statements sent.
const std::string_view kSessionMode =
    "SET SESSION sql_mode=TRIM(BOTH ',' FROM "
    "REPLACE(CONCAT(',',@@SESSION.sql_mode,','),',NO_BACKSLASH_ESCAPES,',','));";

std::string lit(std::string_view s) {
  return validate::SQLString(s);
}

std::string localUser(std::string_view user) {
  return lit(user) + "@'localhost'";
}

std::string userAtHost(std::string_view user, std::string_view host) {
  return lit(user) + "@" + lit(host);
}

namespace {

// The text with the wildcards of grants and LIKE ("_", "%") and their escape, the backslash,
// escaped.
std::string noWildcards(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string grantDB(std::string_view name) {
  return validate::SQLIdent(noWildcards(name));
}

std::string ownerLike(std::string_view owner) {
  return lit(noWildcards(owner) + "\\_%");
}

std::int64_t parseInt(std::string_view s) {
  return base::parse_int(s).value_or(0);
}

std::string unescapeBatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 't' || n == '\\') {
        out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> nonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& line : base::split(base::trim_space(out), "\n")) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> splitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < n) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.emplace_back(s);
  return parts;
}

std::string ownerOf(std::string_view name) {
  return std::string(name.substr(0, name.find('_')));
}

namespace {

// One token of a statement as the server prints it: a quoted name or string, "@", or a run of
// other characters up to a blank.
struct Token {
  std::size_t begin = 0, end = 0;  // the token's bytes in the statement
  char quote = 0;                  // '`', '\'' or '"' for a quoted token; '@'; 0 for a word
  std::string value{};             // the quoted token's content with its escapes undone
};

// The tokens of stmt, or nullopt when a quote is left open.
std::optional<std::vector<Token>> tokenize(std::string_view stmt) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < stmt.size()) {
    const char c = stmt[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.begin = i;
    if (c == '@') {
      t.quote = '@';
      ++i;
    } else if (c == '`' || c == '\'' || c == '"') {
      // Backquoted names double their backquotes; strings double their quotes or escape any
      // character with a backslash.
      t.quote = c;
      bool closed = false;
      for (++i; i < stmt.size(); ++i) {
        if (stmt[i] == c) {
          if (i + 1 < stmt.size() && stmt[i + 1] == c) {
            t.value += c;
            ++i;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        if (c != '`' && stmt[i] == '\\' && i + 1 < stmt.size()) ++i;
        t.value += stmt[i];
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < stmt.size() &&
             std::string_view(" \t\n\r@`'\"").find(stmt[i]) == std::string_view::npos) {
        ++i;
      }
      t.value = std::string(stmt.substr(t.begin, i - t.begin));
    }
    t.end = i;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

bool isWord(const Token& t, std::string_view word) {
  return t.quote == 0 && base::to_lower_ascii(t.value) == base::to_lower_ascii(word);
}

}  // namespace

Result<std::string> copyStatement(std::string_view stmt, std::string_view user,
                                  std::string_view host) {
  auto unreadable = [&] {
    return Error(fmt::format("cannot copy the grants of {}: unexpected statement", user));
  };
  auto tokens = tokenize(stmt);
  if (!tokens || tokens->empty()) return unreadable();
  const std::vector<Token>& t = *tokens;
  // Where the grantee stands: after CREATE USER, after the one TO of a GRANT, after the one FOR
  // of SET DEFAULT ROLE. Quoted names never count, whatever they hold.
  std::size_t at = 0;
  bool create = false;
  auto after = [&](std::string_view word) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (!isWord(t[i], word)) continue;
      if (found) return std::nullopt;
      found = i + 1;
    }
    return found;
  };
  if (t.size() > 1 && isWord(t[0], "CREATE") && isWord(t[1], "USER")) {
    at = 2;
    create = true;
  } else if (isWord(t[0], "GRANT")) {
    auto to = after("TO");
    if (!to) return unreadable();
    at = *to;
  } else if (t.size() > 2 && isWord(t[0], "SET") && isWord(t[1], "DEFAULT") &&
             isWord(t[2], "ROLE")) {
    auto for_at = after("FOR");
    if (!for_at) return unreadable();
    at = *for_at;
  } else {
    return unreadable();
  }
  if (at + 2 >= t.size() || t[at].value != user || t[at + 1].quote != '@' ||
      base::to_lower_ascii(t[at + 2].value) != "localhost" || t[at + 2].quote == '@') {
    return unreadable();
  }
  std::string out;
  out.reserve(stmt.size() + host.size() + 16);
  out += create ? "CREATE OR REPLACE USER" : stmt.substr(0, t[at + 2].begin);
  if (create) out += stmt.substr(t[1].end, t[at + 2].begin - t[1].end);
  out += lit(host);
  out += stmt.substr(t[at + 2].end);
  return out;
}

// The client echoes a failing statement between two rulers on its error output; a statement may
// hold a password, so the echo never reaches an error text.
std::string withoutEchoedStatements(std::string_view err) {
  constexpr std::string_view kRuler = "--------------";
  std::string out;
  bool inside = false;
  for (const auto& line : base::split(err, "\n")) {
    if (line == kRuler) {
      inside = !inside;
      continue;
    }
    if (inside) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace internal

using namespace internal;

namespace {

constexpr std::array<std::string_view, 18> kAllowedPrivileges = {
    "SELECT",      "INSERT",         "UPDATE",
    "DELETE",      "CREATE",         "DROP",
    "INDEX",       "ALTER",          "CREATE TEMPORARY TABLES",
    "LOCK TABLES", "EXECUTE",        "CREATE VIEW",
    "SHOW VIEW",   "CREATE ROUTINE", "ALTER ROUTINE",
    "EVENT",       "TRIGGER",        "REFERENCES",
};

const RE2& tempSuffix() {
  static const RE2 re("_pma[0-9a-f]{8}$");
  return re;
}

const RE2& adminTemp() {
  static const RE2 re("^quillmarpma_[0-9a-f]{12}$");
  return re;
}

const RE2& nativeHash() {
  static const RE2 re("^\\*[0-9A-F]{40}$");
  return re;
}

const RE2& remoteHostChars() {
  static const RE2 re("^[A-Za-z0-9%_.:/-]{1,255}$");
  return re;
}

std::string restoreLogin(std::string_view owner) {
  return "quillmar-rs-" + std::string(owner);
}

std::string restoreUser(std::string_view owner) {
  return localUser(restoreLogin(owner));
}

// How long a drop of a database waits for a transaction that holds one of its tables, in seconds.
constexpr int kDropLockWait = 5;

// An XA transaction's name as XA RECOVER FORMAT='SQL' prints it: its parts in hexadecimal, or
// quoted where they hold only letters, digits and "_", and the format's number.
const RE2& xaName() {
  static const RE2 re(
      "^(X'[0-9A-Fa-f]*'|'[A-Za-z0-9_]*')(,(X'[0-9A-Fa-f]*'|'[A-Za-z0-9_]*')(,-?[0-9]{1,10})?)?$");
  return re;
}

base::Result<void> strongPassword(std::string_view password, std::string_view message) {
  if (password.size() < 24 ||
      password.find_first_of(std::string_view("'\\\0", 3)) != std::string_view::npos) {
    return Error(std::string(message));
  }
  return base::ok();
}

bool isIPv4(std::string_view s) {
  auto ip = base::parse_ip(s);
  return ip && ip->is4;
}

}  // namespace

bool AllowedPrivilege(std::string_view privilege) {
  std::string p = base::trim_space(privilege);
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return std::find(kAllowedPrivileges.begin(), kAllowedPrivileges.end(), p) !=
         kAllowedPrivileges.end();
}

bool IsTempUser(std::string_view owner, std::string_view name) {
  std::string prefix = std::string(owner) + "_pma";
  return name.starts_with(prefix) && RE2::PartialMatch(name, tempSuffix()) &&
         name.size() == owner.size() + 12;
}

bool IsAdminTempUser(std::string_view name) {
  return RE2::FullMatch(name, adminTemp());
}

Result<std::string> Manager::exec(const base::Context& ctx, std::string_view sql) const {
  execx::Cmd cmd;
  cmd.Name = Client.empty() ? "mariadb" : Client;
  if (!DefaultsFile.empty()) cmd.Args.push_back("--defaults-file=" + DefaultsFile);
  for (const char* a : {"--batch", "--skip-column-names", "--connect-timeout=10"}) {
    cmd.Args.emplace_back(a);
  }
  cmd.Stdin = std::string(kSessionMode) + std::string(sql);
  cmd.Timeout = 300s;
  execx::Outcome o = Env.Run.Run(ctx, cmd);
  if (o.ok()) return std::move(o.value.Stdout);
  const Error* underlying = o.error->cause();
  if (underlying == nullptr || o.value.Stderr.find("--------------") == std::string::npos) {
    return std::move(*o.error);
  }
  o.value.Stderr = withoutEchoedStatements(o.value.Stderr);
  return execx::failure(cmd, *underlying, o.value);
}

Result<std::vector<std::string>> Manager::hostsOf(const base::Context& ctx,
                                                  std::string_view user) const {
  auto out = QM_TRY(exec(ctx, fmt::format("SELECT Host FROM mysql.user WHERE User={} AND "
                                          "Host<>'localhost';",
                                          lit(user))));
  return nonEmptyLines(out);
}

Result<void> Manager::CreateDB(const base::Context& ctx, std::string_view owner,
                               std::string_view name) const {
  QM_CHECK(validate::DBName(owner, name));
  QM_CHECK(exec(ctx, fmt::format("CREATE DATABASE IF NOT EXISTS {} CHARACTER SET utf8mb4 "
                                 "COLLATE utf8mb4_unicode_ci;",
                                 validate::SQLIdent(name))));
  return base::ok();
}

Result<void> Manager::DropDB(const base::Context& ctx, std::string_view owner,
                             std::string_view name) const {
  QM_CHECK(validate::DBName(owner, name));
  // A table held by a transaction makes the drop wait for it. One the server holds prepared for
  // no session (an XA transaction outlives its session, and the server's restarts) is never let
  // go of: the wait is kept short, and its failure names what the server holds.
  const std::string drop =
      fmt::format("SET SESSION innodb_lock_wait_timeout={};\nDROP DATABASE IF EXISTS {};",
                  kDropLockWait, validate::SQLIdent(name));
  auto dropped = exec(ctx, drop);
  if (!dropped && dropped.error().message().find("errno: 39") != std::string::npos) {
    // A trigger whose name the server stored otherwise than it reads it (CREATE TRIGGER/**/tr1
    // is stored as TRIGGERtr1) leaves its name file behind when its table goes, and the folder
    // cannot be removed: the tables are gone by now, and such files with them.
    if (removeTriggerNames(ctx, name)) dropped = exec(ctx, drop);
  }
  if (!dropped && dropped.error().message().find("Lock wait timeout") != std::string::npos) {
    if (auto xids = PreparedXA(ctx); xids && !xids->empty()) {
      return base::wrap(fmt::format("drop database {}: a prepared XA transaction may hold its "
                                    "tables (the server holds {}; XA ROLLBACK ends one)",
                                    name, base::join(*xids, " ")),
                        std::move(dropped).error());
    }
  }
  QM_CHECK(std::move(dropped));
  return base::ok();
}

bool Manager::removeTriggerNames(const base::Context& ctx, std::string_view database) const {
  auto out = exec(ctx, "SELECT @@datadir;");
  if (!out) return false;
  const std::string datadir = base::trim_space(*out);
  if (!datadir.starts_with('/')) return false;
  base::unique_fd data(::open(datadir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!data) return false;
  // The folder's name is the database's: its names hold nothing the server encodes.
  const std::string folder(database);
  base::unique_fd dir(
      ::openat(data.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  const int listed = ::dup(dir.get());
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  bool removed = false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (!n.ends_with(".TRN")) continue;
    struct stat st {};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.get(), e->d_name, 0) == 0) removed = true;
  }
  ::closedir(d);
  return removed;
}

Result<void> Manager::CreateUser(const base::Context& ctx, std::string_view owner,
                                 std::string_view user, std::string_view password,
                                 std::int64_t max_connections) const {
  QM_CHECK(validate::DBName(owner, user));
  if (password.size() < 8 || password.find('\0') != std::string_view::npos) {
    return Error("password must be at least 8 characters");
  }
  // The server stores a limit up to 2^31 - 1 (0: none); a negative one locks the user out.
  if (max_connections < 0 || max_connections > kMaxUserConnections) {
    return Error(fmt::format("max_connections must be between 0 and {}", kMaxUserConnections));
  }
  // Each statement changes the user whole or not at all: an existing user is changed first, a new
  // one is made last, so that a failure leaves no new user and an existing one as it was.
  const std::string u = localUser(user), pw = lit(password);
  QM_CHECK(exec(
      ctx, fmt::format("ALTER USER IF EXISTS {0} IDENTIFIED BY {1} WITH MAX_USER_CONNECTIONS {2};\n"
                       "CREATE USER IF NOT EXISTS {0} IDENTIFIED BY {1} WITH MAX_USER_CONNECTIONS "
                       "{2};\n",
                       u, pw, max_connections)));
  return base::ok();
}

Result<void> Manager::DropUser(const base::Context& ctx, std::string_view owner,
                               std::string_view user) const {
  QM_CHECK(validate::DBName(owner, user));
  auto hosts = QM_TRY(hostsOf(ctx, user));
  std::string sql = fmt::format("DROP USER IF EXISTS {};", localUser(user));
  for (const auto& h : hosts) sql += fmt::format("\nDROP USER IF EXISTS {};", userAtHost(user, h));
  QM_CHECK(exec(ctx, sql));
  // A connection outlives its user: with a user of that name made again, it would have the new
  // user's privileges. After the drop, so that no new one signs in meanwhile.
  QM_CHECK(endConnections(ctx, [&](const std::string& u) { return u == user; }));
  return base::ok();
}

Result<void> Manager::Grant(const base::Context& ctx, std::string_view owner, std::string_view user,
                            std::string_view database,
                            std::span<const std::string> privileges) const {
  QM_CHECK(validate::DBName(owner, user));
  QM_CHECK(validate::DBName(owner, database));
  std::string privs = "ALL PRIVILEGES";
  if (!privileges.empty()) {
    std::vector<std::string> upper;
    for (const auto& p : privileges) {
      std::string u = base::trim_space(p);
      std::transform(u.begin(), u.end(), u.begin(),
                     [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      if (!AllowedPrivilege(u)) {
        return Error(fmt::format("privilege {} not allowed", base::quote(u)));
      }
      upper.push_back(std::move(u));
    }
    privs = base::join(upper, ", ");
  }
  const std::string db = grantDB(database), u = localUser(user);
  const std::string grant = fmt::format("GRANT {} ON {}.* TO {};", privs, db, u);
  auto r = exec(ctx, fmt::format("REVOKE ALL PRIVILEGES ON {}.* FROM {};\n{}\n", db, u, grant));
  if (r.ok()) return base::ok();
  if (r.error().message().find("There is no such grant") == std::string::npos) {
    return std::move(r).error();
  }
  QM_CHECK(exec(ctx, grant));
  return base::ok();
}

Result<void> Manager::Revoke(const base::Context& ctx, std::string_view owner,
                             std::string_view user, std::string_view database) const {
  QM_CHECK(validate::DBName(owner, user));
  QM_CHECK(validate::DBName(owner, database));
  QM_CHECK(exec(ctx, fmt::format("REVOKE ALL PRIVILEGES ON {}.* FROM {};", grantDB(database),
                                 localUser(user))));
  return base::ok();
}

Result<std::vector<Database>> Manager::List(const base::Context& ctx,
                                            std::string_view owner) const {
  QM_CHECK(validate::Username(owner));
  auto out = QM_TRY(exec(
      ctx, fmt::format("SELECT s.SCHEMA_NAME, IFNULL(SUM(t.DATA_LENGTH+t.INDEX_LENGTH),0) FROM "
                       "information_schema.SCHEMATA s LEFT JOIN information_schema.TABLES t ON "
                       "t.TABLE_SCHEMA=s.SCHEMA_NAME WHERE s.SCHEMA_NAME LIKE {} GROUP BY "
                       "s.SCHEMA_NAME ORDER BY s.SCHEMA_NAME;",
                       ownerLike(owner))));
  std::vector<Database> dbs;
  for (const auto& line : nonEmptyLines(out)) {
    auto f = base::split(line, "\t");
    if (f.size() != 2) continue;
    dbs.push_back({f[0], parseInt(f[1])});
  }
  return dbs;
}

Result<std::vector<std::string>> Manager::ListUsers(const base::Context& ctx,
                                                    std::string_view owner) const {
  QM_CHECK(validate::Username(owner));
  auto out = QM_TRY(exec(
      ctx, fmt::format("SELECT DISTINCT User FROM mysql.user WHERE User LIKE {} ORDER BY User;",
                       ownerLike(owner))));
  // The administrator's temporary users bear the system account's name; no owner lists them.
  std::vector<std::string> users = nonEmptyLines(out);
  std::erase_if(users, [](const std::string& u) { return IsAdminTempUser(u); });
  return users;
}

Result<std::vector<std::string>> Manager::ListOwnUsers(const base::Context& ctx,
                                                       std::string_view owner) const {
  auto users = QM_TRY(ListUsers(ctx, owner));
  std::erase_if(users, [owner](const std::string& u) { return IsTempUser(owner, u); });
  return users;
}

Result<void> Manager::SetLocked(const base::Context& ctx, std::string_view owner,
                                bool locked) const {
  std::string sql;
  for (const auto& user : QM_TRY(ListUsers(ctx, owner))) {
    for (const auto& h : QM_TRY(hostsOf(ctx, user))) {
      sql += fmt::format("ALTER USER IF EXISTS {} ACCOUNT {};\n", userAtHost(user, h),
                         locked ? "LOCK" : "UNLOCK");
    }
    sql += fmt::format("ALTER USER IF EXISTS {} ACCOUNT {};\n", localUser(user),
                       locked ? "LOCK" : "UNLOCK");
  }
  if (sql.empty()) return base::ok();
  QM_CHECK(exec(ctx, sql));
  // A lock stops new sign-ins; the connections already open end here.
  if (locked) {
    if (auto killed = KillUser(ctx, owner); !killed) return std::move(killed).error();
  }
  return base::ok();
}

Result<void> Manager::DropAllForOwner(const base::Context& ctx, std::string_view owner) const {
  QM_CHECK(validate::Username(owner));
  // The owner's connections: those of its users, of its users dropped before (a connection
  // outlives its user) and of its restore user. The administrator's temporary users bear no
  // account's name.
  const std::string prefix = std::string(owner) + "_";
  const std::string restore = restoreLogin(owner);
  const auto owners = [&](const std::string& u) {
    return (u.starts_with(prefix) && !IsAdminTempUser(u)) || u == restore;
  };
  // Ended first, so that no transaction of theirs holds a table the drops wait for, and again
  // once the users are gone, so that none signed in meanwhile stays: a connection of a dropped
  // user would have the privileges of the next user made under its name.
  QM_CHECK(endConnections(ctx, owners));
  for (const auto& db : QM_TRY(List(ctx, owner))) QM_CHECK(DropDB(ctx, owner, db.name));
  for (const auto& u : QM_TRY(ListUsers(ctx, owner))) QM_CHECK(DropUser(ctx, owner, u));
  QM_CHECK(exec(ctx, fmt::format("DROP USER IF EXISTS {};", restoreUser(owner))));
  QM_CHECK(endConnections(ctx, owners));
  return base::ok();
}

Result<void> Manager::endConnections(const base::Context& ctx,
                                     const std::function<bool(const std::string&)>& whose) const {
  for (const auto& p : QM_TRY(ProcessList(ctx))) {
    if (!whose(p.user)) continue;
    // A connection that ended meanwhile is no failure.
    (void)exec(ctx, fmt::format("KILL CONNECTION {};", p.id));
  }
  return base::ok();
}

Result<std::string> Manager::DumpGrants(const base::Context& ctx, std::string_view owner) const {
  auto users = QM_TRY(ListUsers(ctx, owner));
  std::string text = fmt::format("-- Quillmar database users for {}\n", owner);
  for (const auto& user : users) {
    if (IsTempUser(owner, user)) continue;
    auto create = exec(ctx, fmt::format("SHOW CREATE USER {};", localUser(user)));
    if (!create) return base::wrap(fmt::format("show create user {}", user), create.error());
    std::string stmt = unescapeBatch(base::trim_space(*create));
    if (stmt.empty()) return Error(fmt::format("show create user {} returned no statement", user));
    if (auto at = stmt.find("CREATE USER "); at != std::string::npos) {
      stmt.replace(at, 12, "CREATE OR REPLACE USER ");
    }
    text += stmt + ";\n";
    auto grants = exec(ctx, fmt::format("SHOW GRANTS FOR {};", localUser(user)));
    if (!grants) return base::wrap(fmt::format("show grants for {}", user), grants.error());
    bool any = false;
    for (const auto& line : base::split(base::trim_space(*grants), "\n")) {
      std::string g = base::trim_space(line);
      if (g.empty()) continue;
      text += unescapeBatch(g) + ";\n";
      any = true;
    }
    if (!any) return Error(fmt::format("show grants for {} returned no grants", user));
  }
  text += "FLUSH PRIVILEGES;\n";
  return text;
}

Result<void> Manager::OpenRestoreUser(const base::Context& ctx, std::string_view owner,
                                      std::string_view database, std::string_view password) const {
  QM_CHECK(validate::DBName(owner, database));
  QM_CHECK(strongPassword(password, "weak restore password"));
  const std::string u = restoreUser(owner), pw = lit(password);
  QM_CHECK(exec(ctx, fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY {};\n"
                                 "ALTER USER {} IDENTIFIED BY {} WITH MAX_USER_CONNECTIONS 2 "
                                 "ACCOUNT UNLOCK;\n"
                                 "GRANT ALL PRIVILEGES ON {}.* TO {};\n",
                                 u, pw, u, pw, grantDB(database), u)));
  return base::ok();
}

Result<void> Manager::CloseRestoreUser(const base::Context& ctx, std::string_view owner,
                                       std::string_view password) const {
  QM_CHECK(validate::Username(owner));
  const std::string u = restoreUser(owner), name = restoreLogin(owner);
  QM_CHECK(exec(ctx, fmt::format("ALTER USER IF EXISTS {} IDENTIFIED BY {} ACCOUNT LOCK;\n", u,
                                 lit(password))));
  // Locked first, so that none signs in again: a dump may have set the password, and another
  // process of the account signed in with it.
  QM_CHECK(endConnections(ctx, [&](const std::string& user) { return user == name; }));
  // What the import defined (views, triggers, routines, events) runs as the user that defined
  // it: the user stays, locked, while anything does; otherwise it goes.
  const std::string definer = lit(name + "@localhost");
  auto used = QM_TRY(exec(
      ctx, fmt::format("SELECT (SELECT COUNT(*) FROM information_schema.VIEWS WHERE DEFINER={0}) + "
                       "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE DEFINER={0}) + "
                       "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE DEFINER={0}) + "
                       "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE DEFINER={0});",
                       definer)));
  if (base::trim_space(used) != "0") return base::ok();
  QM_CHECK(exec(ctx, fmt::format("DROP USER IF EXISTS {};", u)));
  return base::ok();
}

Result<void> Manager::SealRestoreUser(const base::Context& ctx, std::string_view owner) const {
  QM_CHECK(validate::Username(owner));
  QM_CHECK(exec(ctx, fmt::format("ALTER USER IF EXISTS {} ACCOUNT LOCK;", restoreUser(owner))));
  return base::ok();
}

Result<void> Manager::CreateTempUser(const base::Context& ctx, std::string_view name,
                                     std::string_view password,
                                     std::span<const std::string> databases, bool all) const {
  const std::string owner = ownerOf(name);
  QM_CHECK(validate::DBName(owner, name));
  QM_CHECK(strongPassword(password, "weak temporary password"));
  if (all && !IsAdminTempUser(name)) {
    return Error(fmt::format("temporary user {} may not have all databases", base::quote(name)));
  }
  const std::string u = localUser(name);
  std::string sql = fmt::format("CREATE USER {} IDENTIFIED BY {} WITH MAX_USER_CONNECTIONS 10;\n",
                                u, lit(password));
  if (all) {
    sql += fmt::format("GRANT ALL PRIVILEGES ON *.* TO {};\n", u);
  } else {
    for (const auto& db : databases) {
      QM_CHECK(validate::DBName(owner, db));
      sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO {};\n", grantDB(db), u);
    }
  }
  QM_CHECK(exec(ctx, sql));
  return base::ok();
}

Result<void> Manager::DropTempUser(const base::Context& ctx, std::string_view name) const {
  QM_CHECK(validate::DBName(ownerOf(name), name));
  if (auto procs = ProcessList(ctx)) {
    for (const auto& p : *procs) {
      if (p.user == name) (void)Kill(ctx, p.id);
    }
  }
  QM_CHECK(exec(ctx, fmt::format("DROP USER IF EXISTS {};", localUser(name))));
  return base::ok();
}

Result<void> Manager::CreateUserWithHash(const base::Context& ctx, std::string_view owner,
                                         std::string_view user, std::string_view hash) const {
  QM_CHECK(validate::DBName(owner, user));
  if (!RE2::FullMatch(hash, nativeHash())) return Error("unsupported password hash");
  const std::string u = localUser(user), h = lit(hash);
  QM_CHECK(exec(ctx, fmt::format("CREATE USER IF NOT EXISTS {} IDENTIFIED BY PASSWORD {};\n"
                                 "ALTER USER {} IDENTIFIED BY PASSWORD {};\n",
                                 u, h, u, h)));
  return base::ok();
}

std::vector<Process> internal::parseProcessList(std::string_view out) {
  std::vector<Process> procs;
  for (const auto& line : base::split(out, "\n")) {
    if (line.empty()) continue;
    auto f = splitN(line, '\t', 8);
    if (f.size() < 8) continue;
    procs.push_back(Process{.id = parseInt(f[0]),
                            .user = f[1],
                            .host = f[2],
                            .db = f[3],
                            .command = f[4],
                            .time = parseInt(f[5]),
                            .state = f[6],
                            .info = unescapeBatch(f[7])});
  }
  return procs;
}

Result<std::vector<Process>> Manager::ProcessList(const base::Context& ctx) const {
  auto out =
      QM_TRY(exec(ctx,
                  "SELECT ID, USER, HOST, IFNULL(DB,''), COMMAND, TIME, IFNULL(STATE,''), "
                  "LEFT(IFNULL(INFO,''),500) FROM information_schema.PROCESSLIST WHERE ID <> "
                  "CONNECTION_ID() ORDER BY TIME DESC;"));
  return parseProcessList(out);
}

Result<void> Manager::Kill(const base::Context& ctx, std::int64_t id) const {
  if (id <= 0) return Error("invalid process id");
  QM_CHECK(exec(ctx, fmt::format("KILL {};", id)));
  return base::ok();
}

Result<std::int64_t> Manager::LockHolder(const base::Context& ctx, std::string_view lock) const {
  const std::string holder =
      base::trim_space(QM_TRY(exec(ctx, fmt::format("SELECT IS_USED_LOCK({});", lit(lock)))));
  if (holder.empty() || holder == "NULL") return 0;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(holder.data(), holder.data() + holder.size(), id);
  if (ec != std::errc{} || end != holder.data() + holder.size() || id <= 0) {
    return Error(
        fmt::format("unexpected holder of lock {}: {}", base::quote(lock), base::quote(holder)));
  }
  return id;
}

Result<void> Manager::EndConnection(const base::Context& ctx, std::int64_t id) const {
  if (id <= 0) return Error("invalid process id");
  const std::string ask =
      fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {};", id);
  bool killed = false;
  for (;;) {
    if (base::trim_space(QM_TRY(exec(ctx, ask))) == "0") return base::ok();
    // A connection that ended between the question and the kill is no failure: the next
    // question finds it gone.
    if (!killed) (void)exec(ctx, fmt::format("KILL CONNECTION {};", id));
    killed = true;
    if (!ctx.sleep_for(50ms)) {
      return Error(fmt::format("connection {} still runs on the database server", id));
    }
  }
}

Result<int> Manager::KillUser(const base::Context& ctx, std::string_view user) const {
  if (!validate::Username(ownerOf(user)).ok()) {
    return Error(fmt::format("invalid user {}: only hosting account users can be bulk-killed",
                             base::quote(user)));
  }
  auto procs = QM_TRY(ProcessList(ctx));
  const std::string prefix = std::string(user) + "_";
  int killed = 0;
  for (const auto& p : procs) {
    if (p.user != user && !p.user.starts_with(prefix)) continue;
    if (IsAdminTempUser(p.user)) continue;
    if (Kill(ctx, p.id).ok()) ++killed;
  }
  return killed;
}

Result<std::vector<std::string>> Manager::PreparedXA(const base::Context& ctx) const {
  std::vector<std::string> xids;
  for (const auto& line : nonEmptyLines(QM_TRY(exec(ctx, "XA RECOVER FORMAT='SQL';")))) {
    auto f = splitN(line, '\t', 4);
    if (f.size() == 4) xids.push_back(unescapeBatch(f[3]));
  }
  return xids;
}

Result<void> Manager::RollbackXA(const base::Context& ctx, std::string_view xid) const {
  if (!RE2::FullMatch(xid, xaName())) {
    return Error(fmt::format("invalid XA transaction name {}", base::quote(xid)));
  }
  QM_CHECK(exec(ctx, fmt::format("XA ROLLBACK {};", xid)));
  return base::ok();
}

Result<void> ValidRemoteHost(std::string_view host) {
  if (!RE2::FullMatch(host, remoteHostChars()) || host.starts_with('-')) {
    return Error(fmt::format("invalid host {}", base::quote(host)));
  }
  std::string lower = base::to_lower_ascii(host);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") {
    return Error(fmt::format("{} is always allowed", host));
  }
  auto slash = host.find('/');
  if (slash == std::string_view::npos) return base::ok();
  if (!isIPv4(host.substr(0, slash)) || !isIPv4(host.substr(slash + 1))) {
    return Error(
        fmt::format("invalid IP/netmask {} (use 192.0.2.0/255.255.255.0)", base::quote(host)));
  }
  return base::ok();
}

std::optional<base::IPNet> RemotePrefix(std::string_view host) {
  // A single address, IPv6 with or without a zone.
  std::string_view addr = host;
  if (auto pct = host.find('%'); pct != std::string_view::npos &&
                                 host.find(':') != std::string_view::npos &&
                                 pct + 1 < host.size()) {
    addr = host.substr(0, pct);
  }
  if (auto ip = base::parse_ip(addr)) {
    if (auto v4 = ip->to4()) {
      return base::IPNet{base::IPAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]), 32};
    }
    return base::IPNet{*ip, 128};
  }
  // An address with a dotted netmask.
  if (auto slash = host.find('/'); slash != std::string_view::npos) {
    auto ip = base::parse_ip(host.substr(0, slash));
    auto mask = base::parse_ip(host.substr(slash + 1));
    if (!ip || !ip->is4 || !mask || !mask->is4) return std::nullopt;
    auto a = *ip->to4(), m = *mask->to4();
    std::uint32_t bits = (std::uint32_t(m[0]) << 24) | (std::uint32_t(m[1]) << 16) |
                         (std::uint32_t(m[2]) << 8) | m[3];
    int ones = 0;
    while (ones < 32 && (bits & (0x80000000u >> ones))) ++ones;
    if (ones < 32 && (bits << ones) != 0) return std::nullopt;
    std::array<std::uint8_t, 4> net{};
    for (int i = 0; i < 4; ++i) net[i] = a[i] & m[i];
    return base::IPNet{base::IPAddr::v4(net[0], net[1], net[2], net[3]), ones};
  }
  // Leading octets followed by ".%".
  if (host.size() >= 2 && host.ends_with(".%")) {
    auto parts = base::split(host.substr(0, host.size() - 2), ".");
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    std::array<std::uint8_t, 4> net{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      int v = -1;
      auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
      if (ec != std::errc{} || end != parts[i].data() + parts[i].size() || v < 0 || v > 255 ||
          std::to_string(v) != parts[i]) {
        return std::nullopt;
      }
      net[i] = static_cast<std::uint8_t>(v);
    }
    return base::IPNet{base::IPAddr::v4(net[0], net[1], net[2], net[3]),
                       8 * static_cast<int>(parts.size())};
  }
  return std::nullopt;
}

Result<void> Manager::SyncRemote(const base::Context& ctx, std::string_view owner,
                                 std::string_view user, std::span<const std::string> hosts) const {
  for (const auto& h : hosts) QM_CHECK(ValidRemoteHost(h));
  auto users = QM_TRY(ListUsers(ctx, owner));
  for (const auto& u : users) {
    if (IsTempUser(owner, u) || (!user.empty() && u != user) || !validate::DBName(owner, u).ok()) {
      continue;
    }
    auto have = QM_TRY(hostsOf(ctx, u));
    std::string sql;
    for (const auto& h : have) {
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) {
        sql += fmt::format("DROP USER IF EXISTS {};\n", userAtHost(u, h));
      }
    }
    if (!hosts.empty()) {
      auto create = exec(ctx, fmt::format("SHOW CREATE USER {};", localUser(u)));
      if (!create) continue;
      auto grants = QM_TRY(exec(ctx, fmt::format("SHOW GRANTS FOR {};", localUser(u))));
      std::vector<std::string> master = {unescapeBatch(base::trim_space(*create))};
      for (const auto& line : base::split(base::trim_space(grants), "\n")) {
        std::string g = base::trim_space(line);
        if (!g.empty()) master.push_back(unescapeBatch(g));
      }
      // Every statement is made before any runs: one that cannot be read changes nothing.
      for (const auto& h : hosts) {
        for (const auto& stmt : master) {
          auto copy = copyStatement(stmt, u, h);
          if (!copy) return base::wrap(fmt::format("remote access for {}", u), copy.error());
          sql += *copy + ";\n";
        }
      }
    }
    if (sql.empty()) continue;
    // The copies as they are now, to put back should the change stop half-way.
    std::string undo;
    if (!hosts.empty()) {
      for (const auto& h : hosts) {
        if (std::find(have.begin(), have.end(), h) == have.end()) {
          undo += fmt::format("DROP USER IF EXISTS {};\n", userAtHost(u, h));
        }
      }
      std::string shows;
      for (const auto& h : have) {
        shows += fmt::format("SHOW CREATE USER {0};\nSHOW GRANTS FOR {0};\n", userAtHost(u, h));
      }
      if (!shows.empty()) {
        auto before = exec(ctx, shows);
        if (!before) {
          return base::wrap(fmt::format("remote access for {}", u), std::move(before).error());
        }
        for (const auto& line : nonEmptyLines(*before)) {
          std::string stmt = unescapeBatch(base::trim_space(line));
          if (stmt.starts_with("CREATE USER ")) stmt.replace(0, 12, "CREATE OR REPLACE USER ");
          undo += stmt + ";\n";
        }
      }
    }
    if (auto r = exec(ctx, sql); !r) {
      Error err = std::move(r).error();
      if (!undo.empty()) {
        if (auto back = exec(ctx, undo); !back) {
          std::string both =
              fmt::format("{}; undoing it: {}", err.message(), back.error().message());
          err = Error(std::move(both), std::move(err));
        }
      }
      return base::wrap(fmt::format("remote access for {}", u), std::move(err));
    }
  }
  return base::ok();
}

mysql::Stats internal::parseStats(std::string_view out) {
  mysql::Stats s;
  for (const auto& line : base::split(out, "\n")) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = base::to_lower_ascii(line.substr(0, tab));
    const std::string text = base::trim_space(std::string_view(line).substr(tab + 1));
    const std::int64_t v = parseInt(text);
    if (name == "version")
      s.version = text;
    else if (name == "uptime")
      s.uptime = v;
    else if (name == "threads_connected")
      s.connections = v;
    else if (name == "threads_running")
      s.running = v;
    else if (name == "max_connections")
      s.max_connections = v;
    else if (name == "max_used_connections")
      s.max_used = v;
    else if (name == "slow_queries")
      s.slow_queries = v;
    else if (name == "innodb_buffer_pool_reads")
      s.pool_reads = v;
    else if (name == "innodb_buffer_pool_read_requests")
      s.pool_read_requests = v;
    else if (name == "innodb_buffer_pool_size")
      s.pool_size = v;
    else if (name == "size")
      s.size_bytes = v;
    else if (name == "free")
      s.free_bytes = v;
    else if (name == "dbs")
      s.databases = v;
  }
  return s;
}

Result<mysql::Stats> Manager::Stats(const base::Context& ctx) const {
  constexpr std::string_view kSystem = "('mysql','information_schema','performance_schema','sys')";
  auto out = QM_TRY(exec(
      ctx,
      fmt::format(
          "SHOW GLOBAL STATUS WHERE Variable_name IN ('Uptime','Threads_connected',"
          "'Threads_running','Max_used_connections','Slow_queries','Innodb_buffer_pool_reads',"
          "'Innodb_buffer_pool_read_requests');"
          "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('max_connections',"
          "'innodb_buffer_pool_size','version');"
          "SELECT 'size', IFNULL(SUM(data_length+index_length),0) FROM information_schema.TABLES "
          "WHERE table_schema NOT IN {0};"
          "SELECT 'free', IFNULL(SUM(data_free),0) FROM information_schema.TABLES WHERE "
          "table_schema NOT IN {0};"
          "SELECT 'dbs', COUNT(*) FROM information_schema.SCHEMATA WHERE schema_name NOT IN {0};",
          kSystem)));
  return parseStats(out);
}

base::Partial<OptimizeResult> Manager::Optimize(const base::Context& ctx) const {
  constexpr int kMaxTables = 25;
  OptimizeResult res;
  if (auto r = exec(ctx, "FLUSH TABLES; FLUSH HOSTS;"); !r) return {res, std::move(r).error()};
  res.flushed = {"tables", "hosts"};
  if (auto qc = exec(ctx, "SELECT @@query_cache_type, @@query_cache_size;")) {
    auto f = base::fields(*qc);
    if (f.size() == 2 && f[0] != "OFF" && f[0] != "0" && f[1] != "0" &&
        exec(ctx, "RESET QUERY CACHE;").ok()) {
      res.flushed.push_back("query cache");
    }
  }
  auto candidates = exec(
      ctx,
      "SELECT table_schema, table_name, data_free FROM information_schema.TABLES WHERE "
      "table_schema NOT IN ('mysql','information_schema','performance_schema','sys') AND "
      "table_type = 'BASE TABLE' AND data_free >= 10485760 AND data_free >= 0.2 * (data_length + "
      "index_length) ORDER BY data_free DESC;");
  if (!candidates) return {std::move(res), std::move(candidates).error()};
  int done = 0;
  for (const auto& line : base::split(*candidates, "\n")) {
    auto f = base::split(line, "\t");
    if (f.size() != 3) continue;
    if (done >= kMaxTables) {
      ++res.skipped;
      continue;
    }
    if (auto e = ctx.err()) return {std::move(res), std::move(*e)};
    const std::int64_t free = parseInt(f[2]);
    if (exec(ctx, fmt::format("OPTIMIZE TABLE {}.{};", validate::SQLIdent(f[0]),
                              validate::SQLIdent(f[1])))
            .ok()) {
      res.optimized.push_back(f[0] + "." + f[1]);
      res.reclaimed_bytes += free;
      ++done;
    }
  }
  return res;
}

}  // namespace quillmar::mysql
