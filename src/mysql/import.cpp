#include "mysql/import.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/strings.h"
#include "execx/spawn.h"

namespace quillmar::mysql {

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

}  // namespace internal

Result<void> ImportDump(const base::Context& ctx, int dump_fd, const ImportSpec& spec) {
  // The client reads its login from a file only it and root can open: it runs as the account.
  std::string cnf = fmt::format("[client]\nuser={}\npassword={}\n", spec.login, spec.password);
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

  execx::Spawn run;
  run.Path = spec.client;
  run.Argv = {"mariadb", "--defaults-file=/dev/fd/3",       "--sandbox",  "--local-infile=0",
              "--batch", "--max-allowed-packet=1073741824", spec.database};
  run.Env = {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
  run.Stdin = client_in.get();
  run.Stderr = errors.get();
  run.ExtraFiles = {options.get()};
  run.UID = static_cast<int>(spec.uid);
  auto proc = execx::Process::Start(run);
  if (!proc) return std::move(proc).error();
  client_in.reset();

  Result<void> filtered = base::ok();
  std::thread filter([&] {
    filtered = filterDump(dump_fd, feed.get());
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
  if (!status->ok()) {
    const std::string t = base::trim_space(tailOf(errors.get()));
    if (t.empty()) return status->error();
    const auto nl = t.rfind('\n');
    return Error(nl == std::string::npos ? t : t.substr(nl + 1));
  }
  if (!filtered) return std::move(filtered).error();
  return base::ok();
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
