#include "execx/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "execx/execx.h"
#include "execx/silence.h"

namespace quillmar::execx {

namespace {

using base::unique_fd;

// The new process shares the agent's memory until it executes the program: its code must not be
// instrumented (sanitizer bookkeeping belongs to the parent's thread) and makes raw system calls
// only (no glibc wrapper that takes locks, caches or broadcasts to the agent's threads, as the
// set*id wrappers do).
#define QM_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor treats every clone as a fork: the new process first runs the
// runtime's after-fork bookkeeping, which with CLONE_VM lands in the caller's own state (the
// calling thread stops recording its memory accesses and synchronisation for the rest of its
// life, so races it takes part in go unseen and its hand-overs read as races) and releases the
// runtime's locks a second time. glibc's __clone is the same function without the interceptor
// (child_main is not instrumented either).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
constexpr auto kClone = __clone;
#else
constexpr auto kClone = ::clone;
#endif

constexpr std::size_t kChildStack = 64 * 1024;
// The kernel's signal set is 64 bits on Linux.
constexpr unsigned long kKernelSigsetSize = 8;
constexpr int kLastSignal = 64;

// struct sigaction as the kernel reads and writes it. All zeroes is SIG_DFL without flags, whatever
// the architecture's order of the members after the handler.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Everything the new process reads, prepared before it exists. `moved` and `err` are the only
// memory it writes.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay where the agent is
  // Descriptors that become 0, 1, 2, 3, … in the program; `moved` has room for as many.
  const int* sources;
  int* moved;
  int count;
  int uid;  // > 0: switch to uid, gid and the supplementary groups
  int gid;
  const gid_t* groups;
  std::size_t ngroups;
  bool reset_ignored;
  // Not 0: killed when the thread that started it ends; > 0: the agent's process id, which is its
  // parent's until then (-1 in a PID namespace of its own, where the parent is not seen).
  int end_with;
  // The errno of the step that failed; the parent reads it once clone returns (CLONE_VFORK
  // resumes the parent only after the child executed the program or exited).
  int err;
};

[[noreturn]] QM_CHILD_CODE void childFail(ChildPlan& p) {
  p.err = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

QM_CHILD_CODE int childMain(void* arg) {
  ChildPlan& p = *static_cast<ChildPlan*>(arg);

  // The parent blocked every signal around clone. Handlers go back to the default before the mask
  // is cleared, so that no handler of the agent ever runs here.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction cur{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &cur, kKernelSigsetSize) != 0) continue;
    if (cur.handler == reinterpret_cast<void*>(SIG_DFL)) continue;
    if (cur.handler == reinterpret_cast<void*>(SIG_IGN) && sig != SIGPIPE && !p.reset_ignored) {
      continue;
    }
    KernelSigaction dfl{};
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  }
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);

  ::syscall(SYS_setpgid, 0, 0);

  if (p.end_with != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(p);
    // An agent gone before the setting took its effect: nobody waits for this program.
    if (p.end_with > 0 && ::syscall(SYS_getppid) != p.end_with) ::syscall(SYS_exit_group, 127);
  }

  // Lift every source above the target range first so that no dup3 clobbers a later source.
  for (int i = 0; i < p.count; ++i) {
    long fd = ::syscall(SYS_fcntl, p.sources[i], F_DUPFD_CLOEXEC, p.count);
    if (fd < 0) childFail(p);
    p.moved[i] = static_cast<int>(fd);
  }
  for (int i = 0; i < p.count; ++i) {
    // The copy at i has no FD_CLOEXEC; moved[i] >= count > i, so dup3 never sees equal numbers.
    if (::syscall(SYS_dup3, p.moved[i], i, 0) < 0) childFail(p);
  }
  // Nothing else of the agent's reaches the program, even a descriptor opened without O_CLOEXEC.
  ::syscall(SYS_close_range, static_cast<unsigned>(p.count), ~0U, CLOSE_RANGE_CLOEXEC);

  if (p.uid > 0) {
    // Changing the user to a non-zero id clears every capability.
    if (::syscall(SYS_setgroups, p.ngroups, p.groups) != 0) childFail(p);
    if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(p);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(p);
  }
  if (p.dir != nullptr && ::syscall(SYS_chdir, p.dir) != 0) childFail(p);
  ::syscall(SYS_execve, p.path, p.argv, p.envp);
  childFail(p);
}

#undef QM_CHILD_CODE

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  // execve does not write through these pointers.
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

void reap(int pidfd) {
  siginfo_t info;
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

base::Result<std::pair<unique_fd, unique_fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error::os("pipe", "", errno);
  return std::pair<unique_fd, unique_fd>(unique_fd(p[0]), unique_fd(p[1]));
}

bool setNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Reads what is there now, but no more than one byte beyond limit (0: no limit); false at end of
// file or on an error (the descriptor is then closed). With a sink, what is read goes there and
// the limit does not apply.
bool readAvailable(unique_fd& fd, std::string& into, std::size_t limit = 0,
                   OutputSink* sink = nullptr) {
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (sink == nullptr && limit > 0) {
      if (into.size() > limit) return true;
      want = std::min(want, limit + 1 - into.size());
    }
    ssize_t n = ::read(fd.get(), buf, want);
    if (n > 0) {
      if (sink != nullptr) {
        sink->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      } else {
        into.append(buf, static_cast<std::size_t>(n));
      }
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

// Writes as much of input as the pipe takes now; false when the input is done with (all written,
// or the program does not read it).
bool feed(const unique_fd& fd, std::string_view& input) {
  const PipeSignalGuard no_sigpipe;
  while (!input.empty()) {
    ssize_t w = ::write(fd.get(), input.data(), input.size());
    if (w > 0) {
      input.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      // A full pipe waits for the next round; anything else (EPIPE) ends the input.
      return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return false;
}

}  // namespace

base::Error ExitStatus::error() const {
  return Signal != 0 ? SignalError(Signal, CoreDumped) : ExitError(Code);
}

base::Result<Process> Process::Start(const Spawn& spec) {
  if (hasNul(spec.Path) || hasNul(spec.Dir) ||
      std::any_of(spec.Argv.begin(), spec.Argv.end(), hasNul) ||
      std::any_of(spec.Env.begin(), spec.Env.end(), hasNul)) {
    return base::Error::os("fork/exec", spec.Path, EINVAL);
  }
  std::vector<char*> argv = cStrings(spec.Argv);
  std::vector<char*> envp = cStrings(spec.Env);

  const int in = spec.Stdin, out = spec.Stdout, err = spec.Stderr;
  // The null device, read-only as input and write-only as output.
  unique_fd null_in, null_out;
  if (in < 0) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return base::Error::os("open", "/dev/null", errno);
  }
  if (out < 0 || err < 0) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) return base::Error::os("open", "/dev/null", errno);
  }
  std::vector<int> sources = {in >= 0 ? in : null_in.get(), out >= 0 ? out : null_out.get(),
                              err >= 0 ? err : null_out.get()};
  sources.insert(sources.end(), spec.ExtraFiles.begin(), spec.ExtraFiles.end());
  std::vector<int> moved(sources.size(), -1);

  ChildPlan plan{};
  plan.path = spec.Path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = spec.Dir.empty() ? nullptr : spec.Dir.c_str();
  plan.sources = sources.data();
  plan.moved = moved.data();
  plan.count = static_cast<int>(sources.size());
  plan.uid = spec.UID;
  plan.gid = spec.GID >= 0 ? spec.GID : spec.UID;
  plan.groups = spec.Groups.empty() ? nullptr : spec.Groups.data();
  plan.ngroups = spec.Groups.size();
  plan.reset_ignored = spec.ResetIgnoredSignals;
  plan.end_with = !spec.EndWithParent    ? 0
                  : spec.NewPIDNamespace ? -1
                                         : static_cast<int>(::getpid());
  plan.err = 0;

  // The child's stack, with a guard page below it.
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return base::Error::os("mmap", "", errno);
  auto unmap = base::defer([stack] { ::munmap(stack, kChildStack); });
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::mprotect(stack, static_cast<std::size_t>(page), PROT_NONE) != 0) {
    return base::Error::os("mprotect", "", errno);
  }

  int pidfd = -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int ns_flags = spec.NewPIDNamespace ? CLONE_NEWPID : 0;
  pid_t pid = kClone(childMain, static_cast<char*>(stack) + kChildStack,
                     CLONE_VM | CLONE_VFORK | CLONE_PIDFD | ns_flags | SIGCHLD, &plan, &pidfd);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Error::os("fork/exec", spec.Path, clone_errno);
  unique_fd owned_pidfd(pidfd);
  // The compiler cannot see the child's store: clone took the plan's address.
  int child_errno = __atomic_load_n(&plan.err, __ATOMIC_ACQUIRE);
  if (child_errno != 0) {
    reap(owned_pidfd.get());
    return base::Error::os("fork/exec", spec.Path, child_errno);
  }
  return Process(pid, std::move(owned_pidfd));
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    ReapNow();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

Process::~Process() {
  ReapNow();
}

void Process::ReapNow() {
  if (pid_ <= 0) return;
  KillGroup();
  reap(pidfd_.get());
  pid_ = -1;
  pidfd_.reset();
}

void Process::KillGroup() const {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // The program may have left the group itself.
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
}

base::Result<ExitStatus> Process::Wait() {
  if (pid_ <= 0) return base::Error::os("waitid", "", ECHILD);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::Error::os("waitid", "", errno);
  pid_ = -1;
  pidfd_.reset();
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.Code = info.si_status;
  } else {
    st.Signal = info.si_status;
    st.CoreDumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

base::Result<void> RunPiped(const base::Context& ctx, Spawn spec, const Piped& how,
                            Collected& out) {
  out = Collected{};
  // The child's ends go to 0/1/2, the parent's ends are polled.
  unique_fd stdin_child, stdin_parent;
  if (!how.Input.empty()) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    stdin_child = std::move(p->first);
    stdin_parent = std::move(p->second);
  }
  auto out_pipe = makePipe();
  if (!out_pipe) return std::move(out_pipe).error();
  auto err_pipe = makePipe();
  if (!err_pipe) return std::move(err_pipe).error();
  unique_fd stdout_fd = std::move(out_pipe->first);
  unique_fd stderr_fd = std::move(err_pipe->first);
  unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::os("eventfd", "", errno);
  if (!setNonblock(stdout_fd.get()) || !setNonblock(stderr_fd.get()) ||
      (stdin_parent && !setNonblock(stdin_parent.get()))) {
    return base::Error::os("fcntl", "", errno);
  }

  spec.Stdin = stdin_child.get();
  spec.Stdout = out_pipe->second.get();
  spec.Stderr = err_pipe->second.get();
  auto started = Process::Start(spec);
  stdin_child.reset();
  out_pipe->second.reset();
  err_pipe->second.reset();
  if (!started) return std::move(started).error();
  Process& proc = *started;
  bool over_limit = false;
  bool silent = false;
  std::optional<internal::SilenceWatch> watch;
  if (how.Silence.count() > 0) {
    watch.emplace(proc.Pid(), proc.PidFD(), how.Silence, std::chrono::steady_clock::now());
  }

  {
    // Wakes the loop below when the context ends (caller's cancellation or time limit).
    const int wake_fd = wake.get();
    std::stop_callback on_done(ctx.stop_token(), [wake_fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    });

    std::string_view input = how.Input;
    bool exited = false;
    bool killed = false;
    std::chrono::steady_clock::time_point drain_until{};
    // The program has exited: wait for its output to end, unless the context ended (then
    // descendants outside its group may hold the pipes open indefinitely) or the time for
    // draining is over.
    while (!(exited && (killed || (!stdout_fd && !stderr_fd)))) {
      int timeout_ms = -1;
      if (exited && how.DrainAfterExit.count() >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
      }
      if (watch && !exited && !killed) {
        const int due = watch->DueIn(std::chrono::steady_clock::now());
        timeout_ms = timeout_ms < 0 ? due : std::min(timeout_ms, due);
      }
      pollfd fds[5];
      int n = 0;
      int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
      if (stdout_fd) fds[i_out = n++] = {stdout_fd.get(), POLLIN, 0};
      if (stderr_fd) fds[i_err = n++] = {stderr_fd.get(), POLLIN, 0};
      if (stdin_parent) fds[i_in = n++] = {stdin_parent.get(), POLLOUT, 0};
      if (!exited) fds[i_pid = n++] = {proc.PidFD(), POLLIN, 0};
      if (!killed) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        // Cannot wait any more: end the program and collect its status below.
        proc.KillGroup();
        break;
      }
      if (i_out >= 0 && fds[i_out].revents != 0) {
        readAvailable(stdout_fd, out.Stdout, how.OutputLimit, how.StdoutSink);
      }
      if (i_err >= 0 && fds[i_err].revents != 0) {
        readAvailable(stderr_fd, out.Stderr, how.OutputLimit);
      }
      if (how.OutputLimit > 0 &&
          (out.Stdout.size() > how.OutputLimit || out.Stderr.size() > how.OutputLimit)) {
        // Nothing more is read: the program and its group go now.
        proc.KillGroup();
        over_limit = true;
        break;
      }
      if (i_in >= 0 && fds[i_in].revents != 0 && !feed(stdin_parent, input)) stdin_parent.reset();
      if (i_pid >= 0 && fds[i_pid].revents != 0) {
        exited = true;
        drain_until = std::chrono::steady_clock::now() + how.DrainAfterExit;
        stdin_parent.reset();
        // The exited leader is a zombie until reaped, so its group id still names its group.
        if (how.KillGroupOnExit) ::kill(-proc.Pid(), SIGKILL);
      }
      if (i_wake >= 0 && fds[i_wake].revents != 0) {
        proc.KillGroup();
        killed = true;
      }
      if (watch && !exited && !killed && watch->Silent(std::chrono::steady_clock::now())) {
        proc.KillGroup();
        killed = true;
        silent = true;
      }
    }
  }
  if (!over_limit) {
    if (stdout_fd) readAvailable(stdout_fd, out.Stdout, how.OutputLimit, how.StdoutSink);
    if (stderr_fd) readAvailable(stderr_fd, out.Stderr, how.OutputLimit);
    over_limit = how.OutputLimit > 0 &&
                 (out.Stdout.size() > how.OutputLimit || out.Stderr.size() > how.OutputLimit);
    if (over_limit) proc.KillGroup();
  }
  stdout_fd.reset();
  stderr_fd.reset();

  auto status = proc.Wait();
  // A program that exited by itself as it was found silent ended as it did.
  if (status && silent && status->Signal == SIGKILL) {
    out.Status = *status;
    return base::Error(
        ErrSilent,
        fmt::format("silent for {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(how.Silence).count()));
  }
  if (status && over_limit) {
    out.Status = *status;
    return base::Error(base::errc::rejected,
                       fmt::format("output exceeds {} bytes", how.OutputLimit));
  }
  if (!status) {
    // proc's destructor kills what is left and reaps it.
    out.Status = ExitStatus{.Code = 0, .Signal = SIGKILL, .CoreDumped = false};
    return std::move(status).error();
  }
  out.Status = *status;
  return base::ok();
}

}  // namespace quillmar::execx
