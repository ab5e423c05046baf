#include "backup/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quillmar::backup {

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes what it can of buf to fd without blocking; false when fd is broken.
bool flushSome(int fd, std::string& buf) {
  const ssize_t n = ::write(fd, buf.data(), buf.size());
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  buf.erase(0, static_cast<std::size_t>(n));
  return true;
}

int exitOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int SftpSilenceSeconds() {
  if (const char* v = std::getenv("QUILLMAR_SFTP_SILENCE"); v != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 3600) return static_cast<int>(n);
  }
  return 120;
}

int SftpRelayMain(int argc, char** argv) {
  int silence = 120;
  std::string server = "?";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--silence" && i + 1 < argc) {
      silence = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else {
      say(fmt::format("sftp-relay: unknown argument {}", a));
      return 2;
    }
  }
  if (i >= argc) {
    say("sftp-relay: no command after --");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  int up[2];    // relay -> ssh's standard input
  int down[2];  // ssh's standard output -> relay
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
    say(fmt::format("sftp-relay: pipe: {}", std::strerror(errno)));
    return 1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, up[0], 0);
  posix_spawn_file_actions_adddup2(&fa, down[1], 1);
  posix_spawnattr_init(&attr);
  // ssh (and sshpass before it) in a group of their own, ended together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[i], &fa, &attr, argv + i, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(up[0]);
  ::close(down[1]);
  if (spawned != 0) {
    say(fmt::format("sftp-relay: start {}: {}", argv[i], std::strerror(spawned)));
    return 1;
  }
  int to_ssh = up[1];
  int from_ssh = down[0];
  (void)setNonBlocking(to_ssh);
  (void)setNonBlocking(1);

  std::string to_server;  // read from restic, not yet taken by ssh
  std::string to_client;  // read from ssh, not yet taken by restic
  bool client_open = true;
  // Since when bytes went to the server with none back.
  std::optional<Clock::time_point> waiting;
  const auto limit = std::chrono::seconds(silence);
  char buf[64 * 1024];
  auto end = [&](int code) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return code;
  };

  for (;;) {
    pollfd fds[4];
    int n = 0;
    int at_in = -1, at_to = -1, at_from = -1, at_out = -1;
    if (client_open && to_server.empty()) fds[at_in = n++] = {0, POLLIN, 0};
    if (!to_server.empty()) fds[at_to = n++] = {to_ssh, POLLOUT, 0};
    if (to_client.empty()) fds[at_from = n++] = {from_ssh, POLLIN, 0};
    if (!to_client.empty()) fds[at_out = n++] = {1, POLLOUT, 0};
    int timeout = -1;
    // Time counts only while restic has taken all the server sent: a client busy elsewhere does not
    // make the server look silent.
    if (waiting && to_client.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*waiting + limit - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      say(fmt::format("sftp-relay: poll: {}", std::strerror(errno)));
      return end(1);
    }
    if (waiting && to_client.empty() && Clock::now() - *waiting >= limit) {
      say(fmt::format("{}{} did not answer for {} s", kSftpSilence, server, silence));
      return end(1);
    }
    if (at_in >= 0 && fds[at_in].revents != 0) {
      const ssize_t got = ::read(0, buf, sizeof buf);
      if (got > 0) {
        to_server.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // restic is done with the session: ssh sees the end and closes it.
        client_open = false;
        ::close(to_ssh);
        to_ssh = -1;
      }
    }
    if (at_to >= 0 && fds[at_to].revents != 0) {
      const std::size_t before = to_server.size();
      if (!flushSome(to_ssh, to_server)) return end(1);
      if (to_server.size() < before && !waiting) waiting = Clock::now();
    }
    if (at_from >= 0 && fds[at_from].revents != 0) {
      const ssize_t got = ::read(from_ssh, buf, sizeof buf);
      if (got > 0) {
        to_client.append(buf, static_cast<std::size_t>(got));
        waiting.reset();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // ssh ended the session; restic hears its end and the way it ended.
        if (to_ssh >= 0) ::close(to_ssh);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return exitOf(status);
      }
    }
    if (at_out >= 0 && fds[at_out].revents != 0) {
      if (!flushSome(1, to_client)) return end(1);
      if (to_client.empty() && waiting) waiting = Clock::now();
    }
  }
}

}  // namespace quillmar::backup
