#include "testing/process_chain.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quillmar::testing {
namespace {

constexpr const char* kPerl = "/usr/bin/perl";

// Reads one byte within timeout: 1 for a byte, 0 at end of file, -1 when none came.
int readByte(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    struct pollfd p {
      .fd = fd, .events = POLLIN, .revents = 0
    };
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? 1 : (got == 0 ? 0 : -1);
  }
}

}  // namespace

ForkingChains::ForkingChains(int uid, int chains, int seconds) {
  if (::access(kPerl, X_OK) != 0) {
    ADD_FAILURE() << kPerl << " is missing";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  read_ = fds[0];
  // Each chain says once that it runs, then forks on; a fork of a small perl is quick, which is
  // what makes the chain hard to hit by pid.
  const std::string script = "$| = 1; print 'x'; my $end = time + " + std::to_string(seconds) +
                             "; while (time < $end) { my $p = fork; exit 0 if $p; }";
  const gid_t gid = static_cast<gid_t>(uid);
  for (int i = 0; i < chains; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::dup2(fds[1], 1) < 0 || ::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 ||
          ::setuid(static_cast<uid_t>(uid)) != 0) {
        ::_exit(127);
      }
      ::execl(kPerl, "perl", "-e", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);  // the first member leaves at once
    }
  }
  ::close(fds[1]);
  for (int i = 0; i < chains; ++i) {
    if (readByte(read_, std::chrono::seconds(30)) != 1) {
      ADD_FAILURE() << "a chain of uid " << uid << " did not start";
      return;
    }
  }
  started_ = true;
}

ForkingChains::~ForkingChains() {
  if (read_ >= 0) ::close(read_);
}

bool ForkingChains::gone(std::chrono::milliseconds timeout) {
  return read_ >= 0 && readByte(read_, timeout) == 0;
}

}  // namespace quillmar::testing
