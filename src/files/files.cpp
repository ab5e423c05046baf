// Both sides of the fileop exchange: Run in the agent, ChildMain in the child.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <istream>
#include <ostream>
#include <stop_token>

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include "base/strings.h"
#include "files/internal.h"

namespace quillmar::files {

using base::Error;
using base::Result;
using base::unique_fd;

namespace {

constexpr auto kRunLimit = std::chrono::minutes(10);
constexpr int kMinUID = 1000;

// Everything the forked child needs, prepared before fork: between fork and exec the child only
// makes async-signal-safe calls on this memory.
struct Plan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int fds[3];  // become 0, 1, 2
  int status_fd;
  uid_t uid;
  gid_t gid;
};

[[noreturn]] void child_fail(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const Plan& p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  int status = ::fcntl(p.status_fd, F_DUPFD_CLOEXEC, 3);
  if (status < 0) child_fail(p.status_fd, errno);
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(status, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) child_fail(status, errno);
  }
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The account's user and group, no supplementary groups; changing the user to a non-zero id
  // clears every capability.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fail(status, errno);
  if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) child_fail(status, errno);
  if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) child_fail(status, errno);
  if (::chdir(p.dir) != 0) child_fail(status, errno);
  ::execve(p.exe, p.argv, p.envp);
  child_fail(status, errno);
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<std::pair<unique_fd, unique_fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::os("pipe", "", errno);
  return std::pair<unique_fd, unique_fd>(unique_fd(p[0]), unique_fd(p[1]));
}

std::string signal_text(int sig) {
  std::string name;
  if (const char* d = ::sigdescr_np(sig); d != nullptr && *d != '\0') {
    name = d;
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  } else {
    name = fmt::format("signal {}", sig);
  }
  return "signal: " + name;
}

struct Child {
  std::string out, err;
  // Empty when the child ran and exited 0; else the reason.
  std::string failure;
};

Child spawn(const base::Context& ctx, const std::string& exe, int uid, int gid,
            const std::string& home, const std::string& input) {
  Child c;
  auto fail = [&](const Error& e) {
    c.failure = e.message();
    return c;
  };
  std::vector<std::string> args = {exe, "fileop", home};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8"};
  for (const auto& s : args) {
    if (s.find('\0') != std::string::npos) return fail(Error::os("fork/exec", exe, EINVAL));
  }
  std::vector<char*> argv = c_strings(args), envp = c_strings(env);
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();
  if (!in || !out || !err || !status) return fail(Error::os("pipe", "", errno));
  unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::os("eventfd", "", errno));
  for (int fd : {in->second.get(), out->first.get(), err->first.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Plan plan{exe.c_str(),
            argv.data(),
            envp.data(),
            home.c_str(),
            {in->first.get(), out->second.get(), err->second.get()},
            status->second.get(),
            static_cast<uid_t>(uid),
            static_cast<gid_t>(gid)};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  in->first.reset();
  out->second.reset();
  err->second.reset();
  status->second.reset();
  if (pid < 0) return fail(Error::os("fork/exec", exe, fork_errno));
  ::setpgid(pid, pid);

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status->first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::os("fork/exec", exe, child_errno));
  }

  std::stop_callback on_end(ctx.stop_token(), [&] {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  bool killed = false;
  std::size_t written = 0;
  unique_fd& to_child = in->second;
  if (input.empty()) to_child.reset();
  unique_fd& from_out = out->first;
  unique_fd& from_err = err->first;
  char buf[65536];
  auto drain = [&](unique_fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
      return;
    }
  };
  while (from_out || from_err) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    int i_out = -1, i_err = -1, i_in = -1;
    if (from_out) i_out = n, fds[n++] = {from_out.get(), POLLIN, 0};
    if (from_err) i_err = n, fds[n++] = {from_err.get(), POLLIN, 0};
    if (to_child) i_in = n, fds[n++] = {to_child.get(), POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      to_child.reset();
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t w = ::write(to_child.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        to_child.reset();
      }
    }
    if (i_out >= 0 && fds[i_out].revents != 0) drain(from_out, c.out);
    if (i_err >= 0 && fds[i_err].revents != 0) drain(from_err, c.err);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Whatever the child left in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (WIFSIGNALED(st)) {
    c.failure = signal_text(WTERMSIG(st));
    if (WCOREDUMP(st)) c.failure += " (core dumped)";
  } else if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    c.failure = fmt::format("exit status {}", WEXITSTATUS(st));
  }
  return c;
}

}  // namespace

namespace internal {

Result<Request> decode_request(std::string_view text) {
  // The first JSON value of the text counts; what follows it is not read.
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && p.done()) {
    Request req;
    QM_CHECK(json::decode(text.substr(0, used), req));
    return req;
  }
  if (base::trim_space(text).empty()) return Error("EOF");
  // Not one complete value: the strict decoder gives Go's message for it.
  Request req;
  auto r = json::decode_strict(text, req);
  if (!r) return std::move(r).error();
  return Error("unexpected EOF");
}

}  // namespace internal

std::pair<Response, Result<void>> Run(const base::Context& ctx, int uid, int gid,
                                      const std::string& home, const Request& req) {
  if (uid < kMinUID) {
    return {Response{}, Error(fmt::format("refusing file operation as system uid {}", uid))};
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {Response{}, Error::os("readlink", "/proc/self/exe", errno)};
  std::string exe(buf, static_cast<std::size_t>(n));
  std::string input = json::encode(req);
  base::Context run_ctx = ctx.with_timeout(kRunLimit);
  Child c = spawn(run_ctx, exe, uid, gid, home, input);
  if (!c.failure.empty()) {
    return {Response{}, Error(fmt::format("fileop: {}: {}", c.failure, base::trim_space(c.err)))};
  }
  Response resp;
  if (auto r = json::decode(c.out, resp); !r) {
    return {Response{}, Error("fileop: bad response: " + r.error().message(), r.error())};
  }
  if (!resp.Error.empty()) {
    std::string text = resp.Error;
    return {std::move(resp), Error(std::move(text))};
  }
  return {std::move(resp), base::ok()};
}

void ChildMain(const std::string& home, std::istream& in, std::ostream& out) {
  Response resp;
  if (::geteuid() == 0) {
    resp.Error = "fileop must not run as root";
  } else {
    // At most the request limit; a longer request is cut there and fails to decode.
    std::string data;
    char buf[65536];
    while (in && static_cast<std::int64_t>(data.size()) < kRequestLimit) {
      std::size_t want =
          std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(kRequestLimit) - data.size());
      in.read(buf, static_cast<std::streamsize>(want));
      data.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    auto req = internal::decode_request(data);
    if (!req) {
      resp.Error = "bad request: " + req.error().message();
    } else {
      auto [r, err] = Do(home, *req);
      resp = std::move(r);
      if (!err) resp.Error = err.error().message();
    }
  }
  out << json::encode(resp) << '\n';
  out.flush();
}

}  // namespace quillmar::files
