/*
 * Finds a program, builds its environment, has RunPiped launch it and turns the way it ended into
 * an Outcome. OS::Run and OS::Stream share one private method and differ only in whether a sink
 * receives standard output. Failures of a run pass through failure(), so the message starts with
 * the program's name and the output collected so far stays in the Outcome. A run with a UID starts
 * from a small fixed environment, other runs from the agent's, and the command's entries are laid
 * over either.
 */
#include "execx/execx.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/spawn.h"

// Must stay outside the namespace: declared inside, it would name a different variable from the C
// library's.
extern char** environ;

namespace quillmar::execx {

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::minutes(2);
constexpr std::size_t kDetailMax = 2000;
constexpr const char* kMinimalPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An executable regular file (not a directory) at path.
int findExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Needed before the permission test, because a directory with search permission passes X_OK.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // AT_EACCESS tests with the effective ids, as an exec would, not the real ones. They are the
  // agent's ids even when the command is to run under another UID.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The program to execute: a name with a slash as it is, a bare name searched in the agent's PATH.
base::Result<std::string> lookPath(const std::string& name) {
  // Nothing is checked here, so a missing or non-executable path shows up only as a launch error.
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "";
  if (!name.empty()) {
    while (!dirs.empty()) {
      std::size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::string path = dir.empty() ? std::string(".") : std::string(dir);
      path += '/';
      path += name;
      if (findExecutable(path) != 0) continue;
      // A match through a relative or empty PATH element ends the search with an error; later
      // directories are not tried.
      if (path[0] != '/') {
        constexpr const char* kRelative =
            "exec: {}: cannot run executable found relative to current directory";
        return base::Error(fmt::format(kRelative, base::quote(name)));
      }
      return path;
    }
  }
  return NotFoundError(name);
}

// The entry's name: the text before the first "=" (a leading "=" belongs to the name).
std::string_view envName(std::string_view kv) {
  std::size_t eq = kv.find('=', kv.empty() ? 0 : 1);
  return eq == std::string_view::npos ? kv : kv.substr(0, eq);
}

// Keeps the last entry of each name, at that entry's place; a last entry of a bare name (no "=")
// removes the variable.
base::Result<std::vector<std::string>> dedupEnv(std::vector<std::string> env) {
  std::vector<std::string> out;
  // The views point into env's strings, so env must not change during the loop. That is why
  // entries are copied to out and not moved.
  std::unordered_set<std::string_view> seen;
  // Walking backwards makes the last entry win. With A=1, B=1, A=2, B the bare B comes first and
  // is dropped, A=2 is kept, and B=1 and A=1 are skipped as seen, leaving A=2.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->find('\0') != std::string::npos) {
      return base::Error("exec: environment variable contains NUL");
    }
    if (!seen.insert(envName(*it)).second) continue;
    if (it->find('=', 1) == std::string::npos) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> agentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A program run as an account starts from a small fixed environment: the agent's own may hold
// credentials (proxy settings and the like) that an account must not see.
std::vector<std::string> accountEnviron(int uid) {
  std::string home = "/";
  std::string user = std::to_string(uid);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // Doubling stops at 1 MiB: from 16384 bytes that is six steps. After that, or for an unknown
    // uid, home stays "/" and user stays the uid's number.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) {
      if (pw.pw_dir != nullptr && *pw.pw_dir != '\0') home = pw.pw_dir;
      if (pw.pw_name != nullptr && *pw.pw_name != '\0') user = pw.pw_name;
    }
    break;
  }
  const char* lang = std::getenv("LANG");
  return {
      std::string("PATH=") + kMinimalPath,
      "HOME=" + home,
      "USER=" + user,
      "LOGNAME=" + user,
      std::string("LANG=") + (lang != nullptr && *lang != '\0' ? lang : "C.UTF-8"),
  };
}

base::Result<std::vector<std::string>> buildEnviron(const Cmd& cmd) {
  // Without a UID or entries the agent's environment passes as it is, without dedupEnv.
  if (cmd.UID <= 0 && cmd.Env.empty()) return agentEnviron();
  std::vector<std::string> env = cmd.UID > 0 ? accountEnviron(cmd.UID) : agentEnviron();
  // Appended last so that they win in dedupEnv: LOGNAME=other replaces the account's LOGNAME.
  env.insert(env.end(), cmd.Env.begin(), cmd.Env.end());
  return dedupEnv(std::move(env));
}

}  // namespace

std::string Cmd::String() const {
  std::string s = Name;
  s += ' ';
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) s += ' ';
    s += Args[i];
  }
  return base::trim_space(s);
}

base::Error ExitError(int exit_code) {
  return base::Error(ErrExit, fmt::format("exit status {}", exit_code));
}

base::Error SignalError(int signo, bool core_dumped) {
  std::string name;
  if (const char* d = ::sigdescr_np(signo); d != nullptr && *d != '\0') {
    name = d;
    // Turns "Killed" into "killed". The cast is needed because tolower is undefined for negative
    // char values.
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  } else {
    name = fmt::format("signal {}", signo);
  }
  std::string text = "signal: " + name;
  if (core_dumped) text += " (core dumped)";
  return base::Error(ErrExit, std::move(text));
}

base::Error NotFoundError(std::string_view name) {
  return base::Error(
      ErrNotFound, fmt::format("exec: {}: executable file not found in $PATH", base::quote(name)));
}

base::Error failure(const Cmd& cmd, base::Error underlying, const RunResult& result) {
  std::string detail = base::trim_space(result.Stderr);
  if (detail.empty()) detail = base::trim_space(result.Stdout);
  std::string text = fmt::format("{}: {}: {}", cmd.Name, underlying.message(),
                                 base::cut_bytes(detail, kDetailMax));
  return base::Error(std::move(text), std::move(underlying));
}

Outcome Runner::Stream(const base::Context& ctx, const Cmd& cmd, OutputSink& out) {
  Outcome r = Run(ctx, cmd);
  // Written before any look at the error, so a failed run's output reaches the sink too.
  out.Write(r.value.Stdout);
  r.value.Stdout.clear();
  return r;
}

Outcome OS::Run(const base::Context& ctx, const Cmd& cmd) {
  return run(ctx, cmd, nullptr);
}

Outcome OS::Stream(const base::Context& ctx, const Cmd& cmd, OutputSink& out) {
  return run(ctx, cmd, &out);
}

Outcome OS::run(const base::Context& ctx, const Cmd& cmd, OutputSink* sink) {
  Outcome out;
  // Reads out.value when called, so output must be stored there first to appear as the detail. It
  // moves out away, so the caller has to return at once.
  auto fail = [&](base::Error underlying) {
    out.error = failure(cmd, std::move(underlying), out.value);
    return std::move(out);
  };

  auto found = lookPath(cmd.Name);
  if (!found) return fail(found.error());
  const std::string& path = *found;

  const base::Context run_ctx = ctx.with_timeout(
      cmd.Timeout == std::chrono::nanoseconds::zero() ? kDefaultTimeout : cmd.Timeout);
  // An ended context is caught here, before anything is started, and ExitCode stays 0.
  if (auto e = run_ctx.err()) return fail(std::move(*e));

  auto env = buildEnviron(cmd);
  if (!env) return fail(env.error());
  Spawn spec;
  spec.Path = path;
  spec.Argv.reserve(cmd.Args.size() + 1);
  spec.Argv.push_back(cmd.Name);
  spec.Argv.insert(spec.Argv.end(), cmd.Args.begin(), cmd.Args.end());
  spec.Env = std::move(*env);
  spec.ExtraFiles = cmd.ExtraFiles;
  spec.UID = cmd.UID;
  // -1 makes the launcher use the UID's number as the group, so a Cmd cannot ask for group 0
  // together with a UID.
  spec.GID = cmd.GID > 0 ? cmd.GID : -1;
  spec.Groups = cmd.Groups;
  spec.EndWithParent = cmd.EndWithAgent;

  Collected got;
  auto ran = RunPiped(run_ctx, std::move(spec),
                      Piped{.Input = cmd.Stdin, .StdoutSink = sink, .Silence = cmd.Silence}, got);
  // Stored before ran is checked, so that a run that failed midway still returns its output and
  // quotes it in the error.
  out.value.Stdout = std::move(got.Stdout);
  out.value.Stderr = std::move(got.Stderr);
  // -1 for a signal; 0 for a program that was never started.
  out.value.ExitCode = got.Status.Signal != 0 ? -1 : got.Status.Code;
  // RunPiped's own error goes ahead of the exit status: a program killed for its silence reports
  // ErrSilent, not the signal, though ExitCode is -1.
  if (!ran) return fail(std::move(ran).error());
  if (got.Status.ok()) return out;
  return fail(got.Status.error());
}

}  // namespace quillmar::execx
