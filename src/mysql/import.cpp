#include "mysql/import.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "execx/spawn.h"
#include "mysql/mysql.h"

namespace quillmar::mysql {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode";
// A path where nothing is: the client's search path and the programs it would start.
constexpr std::string_view kNowhere = "/nonexistent";
// How long an import waits for its session to be named as it starts, and let go as it ends.
constexpr auto kSessionEnd = std::chrono::seconds(30);
// The end of the client's error output that is kept.
constexpr std::size_t kStderrTail = 64 << 10;
// The name of an owner's restore login: this and the owner's user name.
constexpr std::string_view kRestoreLoginPrefix = "quillmar-rs-";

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

// Copies the dump from in to out: a first line that switches the client to sandbox mode is
// dropped (older servers do not know it), and definitions lose their DEFINER clauses. refused
// tells a dump the filter will not pass from a failure to read or write.
Result<void> filterDump(int in, int out, bool& refused) {
  DefinerFilter filter;
  std::vector<char> buf(std::size_t{1} << 20);
  std::string start;  // the beginning of the dump, until it is known whether it is that line
  bool deciding = true;
  bool dropping = false;
  std::string sent;
  auto pass = [&](std::string_view piece) -> Result<void> {
    sent.clear();
    if (auto r = filter.Feed(piece, sent); !r) {
      refused = true;
      return r;
    }
    return sendAll(out, sent);
  };
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", "dump", errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (deciding) {
      start.append(chunk);
      if (start.size() < kSandboxLine.size() && start.find('\n') == std::string::npos) continue;
      deciding = false;
      if (!std::string_view(start).starts_with(kSandboxLine)) {
        QM_CHECK(pass(start));
        continue;
      }
      dropping = true;
      chunk = start;
    }
    if (dropping) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) continue;
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
    QM_CHECK(pass(chunk));
  }
  if (deciding) QM_CHECK(pass(start));
  sent.clear();
  if (auto r = filter.Finish(sent); !r) {
    refused = true;
    return r;
  }
  return sendAll(out, sent);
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

// Rolls back the XA transactions the server holds prepared that before did not list; fails
// naming those it rolled back.
Result<void> rollBackPrepared(const Manager& server, const std::vector<std::string>& before) {
  const auto bg = base::Context::background().with_timeout(kSessionEnd);
  auto now = server.PreparedXA(bg);
  if (!now) return base::wrap("list prepared XA transactions", std::move(now).error());
  std::vector<std::string> rolled, left;
  for (const std::string& xid : *now) {
    if (std::find(before.begin(), before.end(), xid) != before.end()) continue;
    // One a live session still holds is that session's, not the import's: it cannot be rolled
    // back from here (XAER_NOTA).
    auto r = server.RollbackXA(bg, xid);
    if (r) {
      rolled.push_back(xid);
    } else if (r.error().message().find("XAER_NOTA") == std::string::npos) {
      left.push_back(xid);
    }
  }
  if (!left.empty()) {
    return Error(
        fmt::format("the dump left a prepared XA transaction ({}) that could not be "
                    "rolled back",
                    base::join(left, " ")));
  }
  if (rolled.empty()) return base::ok();
  return Error(fmt::format("the dump left a prepared XA transaction ({}); it was rolled back",
                           base::join(rolled, " ")));
}

}  // namespace

Result<void> ImportDump(const base::Context& ctx, int dump_fd, const ImportSpec& spec) {
  // The client reads its login from a file only it and root can open: it runs as the account.
  // The session takes a lock of its own name as it starts, by which the server names the session
  // before the dump is sent. After the check: a failing first statement fails the connection, a
  // later one would not.
  std::array<unsigned char, 12> tag{};
  QM_CHECK(base::random_bytes(tag));
  const std::string lock = "quillmar-import-" + base::hex_encode(tag);
  std::string cnf =
      fmt::format("[client]\nuser={}\npassword={}\ninit-command={}; DO GET_LOCK('{}', 0)\n",
                  spec.login, spec.password, DefinerFilter::StartCheck(), lock);
  if (!spec.socket.empty()) cnf += "socket=" + spec.socket + "\n";
  base::unique_fd options = QM_TRY(memFile("client.cnf", cnf));
  if (::fchown(options.get(), spec.uid, spec.uid) != 0 || ::fchmod(options.get(), 0600) != 0) {
    return Error::os("chown", "client options", errno);
  }
  base::unique_fd errors = QM_TRY(memFile("client.err", ""));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error::os("socketpair", "", errno);
  }
  base::unique_fd feed(sv[0]), client_in(sv[1]);

  // The XA transactions the server holds prepared before the import: one the dump prepares
  // outlives its session (and the server's restarts), holding its rows and tables for good.
  std::vector<std::string> prepared_before;
  if (spec.server != nullptr) {
    auto xids = spec.server->PreparedXA(ctx);
    if (!xids) return base::wrap("list prepared XA transactions", std::move(xids).error());
    prepared_before = std::move(*xids);
  }
  // The restore login's password is the dump's to change (SET PASSWORD needs no privilege): it is
  // locked once the import's session is up, so that nobody signs in with it meanwhile.
  std::string restore_owner;
  if (spec.login.starts_with(kRestoreLoginPrefix)) {
    restore_owner = spec.login.substr(kRestoreLoginPrefix.size());
  }

  execx::Spawn run;
  run.Path = spec.client;
  // Binary mode: of its own commands the client runs the delimiter command (and mariadb-dump's
  // sandbox line) and stops at any other, also where it reads the dump otherwise than the filter.
  run.Argv = {"mariadb",
              "--defaults-file=/dev/fd/3",
              "--sandbox",
              "--binary-mode",
              "--local-infile=0",
              "--batch",
              "--max-allowed-packet=1073741824",
              spec.database};
  // No program it could start: no editor, no pager, nothing on the search path.
  run.Env = {"PATH=" + std::string(kNowhere),
             "HOME=/",
             "LANG=C.UTF-8",
             "EDITOR=" + std::string(kNowhere),
             "VISUAL=" + std::string(kNowhere),
             "PAGER=" + std::string(kNowhere)};
  run.Stdin = client_in.get();
  run.Stderr = errors.get();
  run.ExtraFiles = {options.get()};
  run.UID = static_cast<int>(spec.uid);
  // Whatever it starts ends with it, also what leaves its process group or session.
  run.NewPIDNamespace = true;
  auto proc = execx::Process::Start(run);
  if (!proc) return std::move(proc).error();
  client_in.reset();

  // The session's id, from the lock it took as it started, before the client reads a byte of the
  // dump: the dump may let the lock go, but not change the id the import ends its session by.
  std::int64_t session = 0;
  if (spec.server != nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + kSessionEnd;
    for (;;) {
      if (auto held = spec.server->LockHolder(ctx, lock); held && *held > 0) {
        session = *held;
        break;
      }
      pollfd p{.fd = proc->PidFD(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10) != 0 || ctx.done() || std::chrono::steady_clock::now() > give_up) {
        break;
      }
    }
    // A client still running whose session is not known gets no byte of the dump: nothing could
    // end what it ran. (One that ended failed to connect; its errors say why.)
    pollfd p{.fd = proc->PidFD(), .events = POLLIN, .revents = 0};
    if (session == 0 && ::poll(&p, 1, 0) == 0) {
      proc->KillGroup();
      (void)proc->Wait();
      QM_CHECK(ctx.check());
      return Error("the import's session on the database server could not be found");
    }
    if (session > 0 && !restore_owner.empty()) {
      if (auto sealed = spec.server->SealRestoreUser(ctx, restore_owner); !sealed) {
        proc->KillGroup();
        (void)proc->Wait();
        (void)spec.server->EndConnection(base::Context::background().with_timeout(kSessionEnd),
                                         session);
        return base::wrap("lock the restore login", std::move(sealed).error());
      }
    }
  }

  Result<void> filtered = base::ok();
  bool refused = false;
  const int client_fd = proc->PidFD();
  std::thread filter([&] {
    filtered = filterDump(dump_fd, feed.get(), refused);
    // The client runs what it holds when its input ends: a dump the filter refused midway ends the
    // client first, so that no statement cut short is run.
    if (refused) ::syscall(SYS_pidfd_send_signal, client_fd, SIGKILL, nullptr, 0U);
    ::shutdown(feed.get(), SHUT_WR);
  });
  // The client is killed when the context ends (the agent stopping, a time limit).
  for (;;) {
    pollfd p{.fd = proc->PidFD(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, 200);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
    if (ctx.done()) break;
  }
  // Nothing of the client stays, however the import ended.
  proc->KillGroup();
  auto status = proc->Wait();
  // The client has ended: a filter still writing stops.
  ::shutdown(feed.get(), SHUT_RDWR);
  filter.join();
  // Nor of its session: what the server still runs for it ends too, also when the job's own time
  // is up.
  Result<void> ended = base::ok();
  if (session > 0) {
    ended =
        spec.server->EndConnection(base::Context::background().with_timeout(kSessionEnd), session);
  }
  // Nor a transaction: those prepared since the import began, and no longer any session's (one
  // still a live session's cannot be rolled back from here, and is not the import's), are
  // rolled back.
  Result<void> unprepared = base::ok();
  if (spec.server != nullptr && ended) {
    unprepared = rollBackPrepared(*spec.server, prepared_before);
  }
  if (!status) return std::move(status).error();
  QM_CHECK(ctx.check());
  if (refused) return std::move(filtered).error();
  if (!status->ok()) {
    const std::string t = base::trim_space(tailOf(errors.get()));
    if (t.empty()) return status->error();
    const auto nl = t.rfind('\n');
    return Error(nl == std::string::npos ? t : t.substr(nl + 1));
  }
  if (!filtered) return std::move(filtered).error();
  QM_CHECK(std::move(ended));
  return unprepared;
}

std::string SocketOf(std::string_view options) {
  std::string socket;
  for (const auto& raw : base::split(options, "\n")) {
    const std::string line = base::trim_space(raw);
    if (!line.starts_with("socket")) continue;
    const std::string rest = base::trim_space(std::string_view(line).substr(6));
    if (!rest.starts_with('=')) continue;
    socket = base::trim_space(std::string_view(rest).substr(1));
  }
  return socket;
}

}  // namespace quillmar::mysql
