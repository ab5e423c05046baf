// The database stage of a restore: dumps loaded through a login that reaches one database only,
// by a client that runs as the account, in sandbox mode and without local files; then the
// archive's database users and their grants.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "cpmove/tasks_impl.h"
#include "execx/spawn.h"
#include "mysql/mysql.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode";
// How much of a line decides whether it is a definition.
constexpr std::size_t kDecide = 64;
// A definition longer than this goes through unchanged: the login cannot name another definer.
constexpr std::size_t kHoldMax = std::size_t{64} << 20;
// The end of the client's error output that is kept.
constexpr std::size_t kStderrTail = 64 << 10;

Result<std::string> randomHex(std::size_t bytes) {
  return base::hex_encode(QM_TRY(base::random_bytes(bytes)));
}

Result<void> sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("write", "dump", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

// Copies the dump from in to out line by line: a first line that switches the client to sandbox
// mode is dropped (older servers do not know it), definitions lose their DEFINER clauses, and
// every other line goes through unchanged however long it is.
Result<void> filterDump(int in, int out) {
  enum class Mode { Deciding, Passing, Holding, Dropping };
  Mode mode = Mode::Deciding;
  bool first = true;
  std::string held;
  std::vector<char> buf(std::size_t{1} << 20);

  auto decide = [&]() -> Result<void> {
    if (first && std::string_view(held).starts_with(kSandboxLine)) {
      mode = Mode::Dropping;
    } else if (internal::DefinesObject(held)) {
      mode = Mode::Holding;
    } else {
      QM_CHECK(sendAll(out, held));
      held.clear();
      mode = Mode::Passing;
    }
    first = false;
    return base::ok();
  };
  auto end_line = [&]() -> Result<void> {
    if (mode == Mode::Holding) QM_CHECK(sendAll(out, internal::WithoutDefiner(held)));
    held.clear();
    mode = Mode::Deciding;
    return base::ok();
  };

  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", "dump", errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const bool ends = nl != std::string_view::npos;
      const std::string_view part = ends ? chunk.substr(0, nl + 1) : chunk;
      chunk.remove_prefix(part.size());
      switch (mode) {
        case Mode::Passing:
          QM_CHECK(sendAll(out, part));
          if (ends) mode = Mode::Deciding;
          break;
        case Mode::Dropping:
          if (ends) mode = Mode::Deciding;
          break;
        case Mode::Deciding:
          held.append(part);
          if (ends || held.size() >= kDecide) {
            QM_CHECK(decide());
            if (ends) QM_CHECK(end_line());
          }
          break;
        case Mode::Holding:
          held.append(part);
          if (ends) {
            QM_CHECK(end_line());
          } else if (held.size() > kHoldMax) {
            QM_CHECK(sendAll(out, held));
            held.clear();
            mode = Mode::Passing;
          }
          break;
      }
    }
  }
  if (mode == Mode::Deciding && !held.empty()) QM_CHECK(decide());
  if (mode == Mode::Holding) QM_CHECK(end_line());
  return base::ok();
}

// An anonymous file holding text.
Result<base::unique_fd> memFile(const char* name, std::string_view text) {
  base::unique_fd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return Error::os("memfd_create", name, errno);
  QM_CHECK(base::write_all(fd.get(), text, name));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error::os("seek", name, errno);
  return fd;
}

std::string tailOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  const off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(kStderrTail));
  std::string out(static_cast<std::size_t>(st.st_size - start), '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), start);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

namespace internal {

bool DefinesObject(std::string_view line) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  blanks();
  // Version comments ("/*!50013 ", "/*M!100101 ") open many definitions of a dump.
  for (;;) {
    const std::string_view rest = line.substr(i);
    std::size_t open = rest.starts_with("/*!") ? 3 : rest.starts_with("/*M!") ? 4 : 0;
    if (open == 0) break;
    i += open;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    blanks();
  }
  std::string word;
  while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    ++i;
  }
  return word == "CREATE" || word == "ALTER" || word == "DEFINER";
}

std::string WithoutDefiner(std::string_view line) {
  static const RE2 re(R"((?i)DEFINER\s*=\s*(`[^`]*`|'[^']*'|[^\s@]+)@(`[^`]*`|'[^']*'|[^\s*/]+))");
  std::string out(line);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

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

}  // namespace internal

Result<void> Manager::ImportDump(const base::Context& ctx, const model::Account& owner,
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
  // DEFINER clauses are taken out, and the login may not name another). With a definer, that is
  // the account's database user the site uses: made or given a new password nobody knows here,
  // with every privilege on this database until its own grants replace them. Otherwise a login
  // of its own for this one database, gone again on every way out.
  const std::string password = QM_TRY(randomHex(18));
  const std::vector<std::string> dbs = {database};
  std::string login;
  if (!definer.empty()) {
    login = definer;
    QM_CHECK(db->CreateUser(ctx, owner.username, login, password, 0));
    QM_CHECK(db->Grant(ctx, owner.username, login, database, {}));
  } else {
    login = owner.username + "_pma" + QM_TRY(randomHex(4));
    QM_CHECK(db->CreateTempUser(ctx, login, password, dbs, false));
  }
  struct Drop {
    const mysql::Manager* db;
    const std::string& login;
    bool temporary;
    ~Drop() {
      if (temporary) (void)db->DropTempUser(base::Context::background(), login);
    }
  } drop{db, login, definer.empty()};

  // The client reads its login from a file only it and root can open: it runs as the account.
  std::string cnf = fmt::format("[client]\nuser={}\npassword={}\n", login, password);
  if (!impl_->opts.db_socket.empty()) cnf += "socket=" + impl_->opts.db_socket + "\n";
  base::unique_fd options = QM_TRY(memFile("client.cnf", cnf));
  const auto uid = static_cast<uid_t>(owner.uid);
  if (::fchown(options.get(), uid, uid) != 0 || ::fchmod(options.get(), 0600) != 0) {
    return Error::os("chown", "client options", errno);
  }
  base::unique_fd errors = QM_TRY(memFile("client.err", ""));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error::os("socketpair", "", errno);
  }
  base::unique_fd feed(sv[0]), client_in(sv[1]);

  execx::Spawn spec;
  spec.Path = impl_->opts.db_client;
  spec.Argv = {"mariadb", "--defaults-file=/dev/fd/3",       "--sandbox", "--local-infile=0",
               "--batch", "--max-allowed-packet=1073741824", database};
  spec.Env = {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
  spec.Stdin = client_in.get();
  spec.Stderr = errors.get();
  spec.ExtraFiles = {options.get()};
  spec.UID = static_cast<int>(uid);
  auto proc = execx::Process::Start(spec);
  if (!proc) return std::move(proc).error();
  client_in.reset();

  Result<void> filtered = base::ok();
  std::thread filter([&] {
    filtered = filterDump(in.get(), feed.get());
    ::shutdown(feed.get(), SHUT_WR);
  });
  // The client is killed when the context ends (the agent stopping, a time limit).
  for (;;) {
    pollfd p{.fd = proc->PidFD(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, 200);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
    if (ctx.done()) {
      proc->KillGroup();
      break;
    }
  }
  auto status = proc->Wait();
  // The client has ended: a filter still writing stops.
  ::shutdown(feed.get(), SHUT_RDWR);
  filter.join();
  if (!status) return std::move(status).error();
  QM_CHECK(ctx.check());
  if (!status->ok()) return Error(internal::LastLine(tailOf(errors.get()), status->error()));
  if (!filtered) return std::move(filtered).error();
  return base::ok();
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
    if (auto r = ImportDump(ctx, *account, d.name, root + "/mysql/" + d.name + ".sql", definer);
        !r) {
      warn(fmt::format("Database {}: {}", d.name, r.error().message()));
      continue;
    }
    ++out.databases;
  }

  impl_->step(id, "Creating database users", 72);
  for (const DBUser& u : m.db_users) {
    if (db == nullptr) break;
    if (!db->CreateUserWithHash(ctx, owner, u.name, u.hash)) {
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
          u.name, u.plugin));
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
