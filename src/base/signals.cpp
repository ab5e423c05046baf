#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace quillmar::base {

namespace {

// The write end of the pipe the handler reports to; -1 while no binding is active.
std::atomic<int> g_signal_pipe{-1};

void on_signal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(const Context& parent) : ctx_(parent.with_cancel()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe the signals keep their default action, which still ends the process.
    return;
  }
  read_end_.reset(fds[0]);
  g_signal_pipe.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{read_end_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      if (::read(read_end_.get(), buf, sizeof buf) > 0) ctx_.cancel();  // later signals: no effect
    }
  });
}

ShutdownSignals::~ShutdownSignals() {
  release();
}

void ShutdownSignals::release() {
  if (released_) return;
  released_ = true;
  if (!read_end_) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The write end stays open: a handler that already loaded it must never write to a reused number.
  g_signal_pipe.store(-1);
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quillmar::base
