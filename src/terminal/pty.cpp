#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "cageconf/cageconf.h"
#include "terminal/terminal.h"

namespace quillmar::terminal {

namespace {

base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

base::Result<PTY> OpenPTY(int64_t uid, int64_t gid) {
  base::unique_fd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return osError("open", "/dev/ptmx", errno);
  int unlock = 0;
  if (::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0) {
    return base::Error(fmt::format("unlock pty: {}", std::strerror(errno)));
  }
  unsigned int number = 0;
  if (::ioctl(master.get(), TIOCGPTN, &number) != 0) {
    return base::Error(fmt::format("pty number: {}", std::strerror(errno)));
  }
  const std::string name = fmt::format("/dev/pts/{}", number);
  base::unique_fd slave(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return osError("open", name, errno);
  if (::geteuid() == 0) {
    if (::fchown(slave.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return osError("chown", name, errno);
    }
    (void)::fchmod(slave.get(), 0620);
  }
  return PTY{master.release(), slave.release()};
}

base::Result<void> SetSize(int master, int cols, int rows) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    return base::Error(fmt::format("set window size: {}", std::strerror(errno)));
  }
  return base::ok();
}

base::Result<Account> CagedShells::Lookup(const std::string& name) const {
  auto users = cageconf::LoadConfig(ConfigPath);
  if (!users) return std::move(users).error();
  auto it = users->find(name);
  if (it == users->end() || it->second.uid < 1000) {
    return base::Error("terminal needs a caged account");
  }
  if (!it->second.shell) return base::Error(fmt::format("shell access is disabled for {}", name));
  return Account{it->second.uid, it->second.gid};
}

base::Result<pid_t> CagedShells::Spawn(const Account& acct, int slave) const {
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::string arg0 = "-quillmar-cage-shell";
  std::string term = "TERM=xterm-256color";
  std::string lang = "LANG=C.UTF-8";
  char* argv[] = {arg0.data(), nullptr};
  char* envp[] = {term.data(), lang.data(), nullptr};
  const std::string path = Shell;
  const uid_t uid = static_cast<uid_t>(acct.UID);
  const gid_t gid = static_cast<gid_t>(acct.GID);
  sigset_t none;
  sigemptyset(&none);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return osError("pipe", "", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Error(fmt::format("fork/exec {}: {}", path, std::strerror(err)));
  }
  if (pid == 0) {
    int err = 0;
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0 ||
        ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0 || ::setgroups(1, &gid) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir("/") != 0) {
      err = errno;
    } else {
      for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv, envp);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error(fmt::format("fork/exec {}: {}", path, std::strerror(err)));
  }
  return pid;
}

}  // namespace quillmar::terminal
