#include "execx/execx.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"

extern char** environ;

namespace quillmar::execx {

namespace {

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::minutes(2);
constexpr std::size_t kDetailMax = 2000;
constexpr const char* kMinimalPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using base::unique_fd;

base::Result<std::pair<unique_fd, unique_fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::os("pipe", "", errno);
  return std::pair<unique_fd, unique_fd>(unique_fd(p[0]), unique_fd(p[1]));
}

bool set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// An executable regular file (not a directory) at path.
int find_executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The program to execute: a name with a slash as it is, a bare name searched in the agent's PATH.
base::Result<std::string> look_path(const std::string& name) {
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
      if (find_executable(path) != 0) continue;
      if (path[0] != '/') {
        constexpr const char* kRelative =
            "exec: {}: cannot run executable found relative to current directory";
        return base::Error(fmt::format(kRelative, base::quote(name)));
      }
      return path;
    }
  }
  return not_found_error(name);
}

// The entry's name: the text before the first "=" (a leading "=" belongs to the name).
std::string_view env_name(std::string_view kv) {
  std::size_t eq = kv.find('=', kv.empty() ? 0 : 1);
  return eq == std::string_view::npos ? kv : kv.substr(0, eq);
}

// Keeps the last entry of each name, at that entry's place.
base::Result<std::vector<std::string>> dedup_env(std::vector<std::string> env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->find('\0') != std::string::npos) {
      return base::Error("exec: environment variable contains NUL");
    }
    if (!seen.insert(env_name(*it)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> agent_environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A program run as an account starts from a small fixed environment: the agent's own may hold
// credentials (proxy settings and the like) that an account must not see.
std::vector<std::string> account_environ(int uid) {
  std::string home = "/";
  std::string user = std::to_string(uid);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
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

base::Result<std::vector<std::string>> build_environ(const Cmd& cmd) {
  if (cmd.UID <= 0 && cmd.Env.empty()) return agent_environ();
  std::vector<std::string> env = cmd.UID > 0 ? account_environ(cmd.UID) : agent_environ();
  env.insert(env.end(), cmd.Env.begin(), cmd.Env.end());
  return dedup_env(std::move(env));
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, prepared before fork: between fork and exec it only makes
// async-signal-safe calls on this memory.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  // Descriptors that become 0, 1, 2, 3, … in the program; `moved` has room for as many.
  const int* sources;
  int* moved;
  int count;
  int err_fd;
  int uid;
};

[[noreturn]] void child_fail(int err_fd, int err) {
  while (::write(err_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& p) {
  // The parent blocked every signal around fork; the program starts with default handlers (the
  // agent ignores SIGPIPE) and an empty mask.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur;
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler == SIG_DFL || (cur.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setpgid(0, 0);

  // Lift every source above the target range first so that no dup2 clobbers a later source.
  int err_fd = ::fcntl(p.err_fd, F_DUPFD_CLOEXEC, p.count);
  if (err_fd < 0) child_fail(p.err_fd, errno);
  for (int i = 0; i < p.count; ++i) {
    p.moved[i] = ::fcntl(p.sources[i], F_DUPFD_CLOEXEC, p.count);
    if (p.moved[i] < 0) child_fail(err_fd, errno);
  }
  for (int i = 0; i < p.count; ++i) {
    // dup2 leaves the new descriptor without FD_CLOEXEC.
    if (::dup2(p.moved[i], i) < 0) child_fail(err_fd, errno);
  }
  // Nothing else of the agent's reaches the program, even a descriptor opened without O_CLOEXEC.
  ::syscall(SYS_close_range, static_cast<unsigned>(p.count), ~0U, CLOSE_RANGE_CLOEXEC);

  if (p.uid > 0) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fail(err_fd, errno);
    if (::syscall(SYS_setresgid, p.uid, p.uid, p.uid) != 0) child_fail(err_fd, errno);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) child_fail(err_fd, errno);
  }
  ::execve(p.path, p.argv, p.envp);
  child_fail(err_fd, errno);
}

// Reads what is there now; false at end of file or on an error (the descriptor is then closed).
bool read_available(unique_fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// Writes to a program that stopped reading raise SIGPIPE. Programs ignore it process-wide; this
// keeps a run safe where that was not done (tests, tools): the signal is blocked in this thread
// while writing and a SIGPIPE raised meanwhile is taken off again.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    ::sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void kill_group(pid_t pid, int pidfd) {
  ::kill(-pid, SIGKILL);
  // The program may have left the group itself.
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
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

base::Error exit_error(int exit_code) {
  return base::Error(ErrExit, fmt::format("exit status {}", exit_code));
}

base::Error signal_error(int signo, bool core_dumped) {
  std::string name;
  if (const char* d = ::sigdescr_np(signo); d != nullptr && *d != '\0') {
    name = d;
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  } else {
    name = fmt::format("signal {}", signo);
  }
  std::string text = "signal: " + name;
  if (core_dumped) text += " (core dumped)";
  return base::Error(ErrExit, std::move(text));
}

base::Error not_found_error(std::string_view name) {
  return base::Error(
      ErrNotFound, fmt::format("exec: {}: executable file not found in $PATH", base::quote(name)));
}

base::Error failure(const Cmd& cmd, base::Error underlying, const Result& result) {
  std::string detail = base::trim_space(result.Stderr);
  if (detail.empty()) detail = base::trim_space(result.Stdout);
  std::string text = fmt::format("{}: {}: {}", cmd.Name, underlying.message(),
                                 base::cut_bytes(detail, kDetailMax));
  return base::Error(std::move(text), std::move(underlying));
}

Outcome OS::Run(const base::Context& ctx, const Cmd& cmd) {
  Outcome out;
  auto fail = [&](base::Error underlying) {
    out.error = failure(cmd, std::move(underlying), out.result);
    return std::move(out);
  };

  auto found = look_path(cmd.Name);
  if (!found) return fail(found.error());
  const std::string& path = *found;

  const base::Context run_ctx = ctx.with_timeout(
      cmd.Timeout == std::chrono::nanoseconds::zero() ? kDefaultTimeout : cmd.Timeout);
  if (auto e = run_ctx.err()) return fail(std::move(*e));

  auto env = build_environ(cmd);
  if (!env) return fail(env.error());
  std::vector<std::string> args;
  args.reserve(cmd.Args.size() + 1);
  args.push_back(cmd.Name);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return fail(base::Error::os("fork/exec", path, EINVAL));
  }
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(*env);

  // Descriptors: the child's ends go to 0/1/2, the parent's ends are polled.
  unique_fd stdin_child, stdin_parent;
  if (cmd.Stdin.empty()) {
    stdin_child = unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_child) return fail(base::Error::os("open", "/dev/null", errno));
  } else {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    stdin_child = std::move(p->first);
    stdin_parent = std::move(p->second);
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto status_pipe = make_pipe();
  if (!status_pipe) return fail(status_pipe.error());
  unique_fd stdout_fd = std::move(out_pipe->first);
  unique_fd stderr_fd = std::move(err_pipe->first);
  unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(base::Error::os("eventfd", "", errno));
  if (!set_nonblock(stdout_fd.get()) || !set_nonblock(stderr_fd.get()) ||
      (stdin_parent && !set_nonblock(stdin_parent.get()))) {
    return fail(base::Error::os("fcntl", "", errno));
  }

  std::vector<int> sources = {stdin_child.get(), out_pipe->second.get(), err_pipe->second.get()};
  sources.insert(sources.end(), cmd.ExtraFiles.begin(), cmd.ExtraFiles.end());
  std::vector<int> moved(sources.size(), -1);
  const ChildPlan plan{path.c_str(),
                       argv.data(),
                       envp.data(),
                       sources.data(),
                       moved.data(),
                       static_cast<int>(sources.size()),
                       status_pipe->second.get(),
                       cmd.UID};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  stdin_child.reset();
  out_pipe->second.reset();
  err_pipe->second.reset();
  status_pipe->second.reset();
  if (pid < 0) return fail(base::Error::os("fork/exec", path, fork_errno));
  // Also from this side, so that the group exists before the child gets to run.
  ::setpgid(pid, pid);

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe->first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  status_pipe->first.reset();
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(base::Error::os("fork/exec", path, child_errno));
  }

  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!pidfd) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(base::Error::os("pidfd_open", "", e));
  }

  {
    // Wakes the loop below when the run's context ends (caller's cancellation or time limit).
    const int wake_fd = wake.get();
    std::stop_callback on_done(run_ctx.stop_token(), [wake_fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    });

    std::string_view input = cmd.Stdin;
    bool exited = false;
    bool killed = false;
    // The program has exited: wait for its output to end, unless the context ended (then
    // descendants outside its group may hold the pipes open indefinitely).
    while (!(exited && (killed || (!stdout_fd && !stderr_fd)))) {
      pollfd fds[5];
      int n = 0;
      int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
      if (stdout_fd) fds[i_out = n++] = {stdout_fd.get(), POLLIN, 0};
      if (stderr_fd) fds[i_err = n++] = {stderr_fd.get(), POLLIN, 0};
      if (stdin_parent) fds[i_in = n++] = {stdin_parent.get(), POLLOUT, 0};
      if (!exited) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
      if (!killed) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        // Cannot wait any more: end the program and collect its status below.
        kill_group(pid, pidfd.get());
        break;
      }
      if (i_out >= 0 && fds[i_out].revents != 0) read_available(stdout_fd, out.result.Stdout);
      if (i_err >= 0 && fds[i_err].revents != 0) read_available(stderr_fd, out.result.Stderr);
      if (i_in >= 0 && fds[i_in].revents != 0) {
        bool more = true;
        const PipeSignalGuard no_sigpipe;
        while (!input.empty()) {
          ssize_t w = ::write(stdin_parent.get(), input.data(), input.size());
          if (w > 0) {
            input.remove_prefix(static_cast<std::size_t>(w));
          } else if (w < 0 && errno == EINTR) {
            continue;
          } else {
            // A full pipe waits for the next round; anything else (EPIPE: the program does not
            // read its input) ends the input.
            more = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
          }
        }
        if (input.empty() || !more) stdin_parent.reset();
      }
      if (i_pid >= 0 && fds[i_pid].revents != 0) {
        exited = true;
        stdin_parent.reset();
      }
      if (i_wake >= 0 && fds[i_wake].revents != 0) {
        kill_group(pid, pidfd.get());
        killed = true;
      }
    }
  }
  if (stdout_fd) read_available(stdout_fd, out.result.Stdout);
  if (stderr_fd) read_available(stderr_fd, out.result.Stderr);
  stdout_fd.reset();
  stderr_fd.reset();
  stdin_parent.reset();

  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    out.result.ExitCode = -1;
    return fail(base::Error::os("waitid", "", e));
  }
  if (info.si_code == CLD_EXITED) {
    out.result.ExitCode = info.si_status;
    if (info.si_status == 0) return out;
    return fail(exit_error(info.si_status));
  }
  out.result.ExitCode = -1;
  return fail(signal_error(info.si_status, info.si_code == CLD_DUMPED));
}

}  // namespace quillmar::execx
