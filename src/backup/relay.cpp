#include "backup/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Counts the SFTP packets of one direction of the session: each is a uint32 length (big-endian)
// then that many bytes, at least the type byte. A length no SFTP peer sends means the stream is not
// what it seems: counting stops for good (lost), and the bytes are only relayed.
class PacketCounter {
 public:
  // The packets that ended within data.
  std::uint64_t Feed(const char* data, std::size_t n) {
    std::uint64_t done = 0;
    while (n > 0 && !lost_) {
      if (have_ < 4) {
        head_ = (head_ << 8) | static_cast<unsigned char>(*data);
        ++have_;
        ++data;
        --n;
        if (have_ == 4) {
          if (head_ == 0 || head_ > kMaxPacket) {
            lost_ = true;
            break;
          }
          left_ = head_;
        }
        continue;
      }
      const std::size_t take = std::min<std::size_t>(n, left_);
      left_ -= take;
      data += take;
      n -= take;
      if (left_ == 0) {
        ++done;
        have_ = 0;
        head_ = 0;
      }
    }
    return done;
  }
  bool Lost() const { return lost_; }

 private:
  // OpenSSH's SFTP server takes and sends at most 256 KiB; far more is no SFTP.
  static constexpr std::uint32_t kMaxPacket = 4u << 20;
  std::uint32_t head_ = 0;
  int have_ = 0;
  std::size_t left_ = 0;
  bool lost_ = false;
};

// How much of a long reply counts as progress on its own: a slow but steady server sends this
// many bytes well within any silence limit (at 200 bytes a second, within 90 s).
constexpr std::size_t kProgressBytes = 16 << 10;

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
  return kSftpSilenceDefault;
}

int SftpRelayMain(int argc, char** argv) {
  int silence = kSftpSilenceDefault;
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
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    say(fmt::format("sftp-relay: fork: {}", std::strerror(errno)));
    return 1;
  }
  if (pid == 0) {
    // ssh (and sshpass before it) in a group of their own, ended together; and ended by the
    // kernel when the relay dies, however it dies (restic's limit kills the relay's group, not
    // this one).
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(up[0], 0) < 0 || ::dup2(down[1], 1) < 0) ::_exit(127);
    ::execvp(argv[i], argv + i);
    const int err = errno;
    const std::string line = fmt::format("sftp-relay: start {}: {}\n", argv[i], std::strerror(err));
    (void)!::write(2, line.data(), line.size());
    ::_exit(127);
  }
  ::close(up[0]);
  ::close(down[1]);
  int to_ssh = up[1];
  int from_ssh = down[0];
  (void)setNonBlocking(to_ssh);
  (void)setNonBlocking(1);

  std::string to_server;  // read from restic, not yet taken by ssh
  std::string to_client;  // read from ssh, not yet taken by restic
  bool client_open = true;
  // Every packet restic sends is a request the server answers with exactly one packet (its
  // first, INIT, with VERSION): while more went out than came back, the server owes an answer.
  PacketCounter requests;
  PacketCounter replies;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  // Since when the server has owed an answer and made no progress: the last reply it finished
  // (or the last kProgressBytes of one it is sending), the moment a request was owed again, or
  // the moment restic took all it was sent. A byte alone is no progress: a server that drips one
  // now and then would otherwise never fall silent, and hold a run for as long as it drips.
  Clock::time_point since = Clock::now();
  std::size_t unfinished = 0;  // bytes of replies not yet counted as progress
  // Since when restic has had bytes of the server's waiting for it to take.
  Clock::time_point held_since = since;
  const auto limit = std::chrono::seconds(silence);
  char buf[64 * 1024];
  auto end = [&](int code) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return code;
  };
  // Time counts only while the server owes an answer and restic has taken all the server sent:
  // a client busy elsewhere, or with nothing asked, does not make the server look silent.
  auto judging = [&] {
    return !requests.Lost() && !replies.Lost() && sent > answered && to_client.empty();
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
    if (judging()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      say(fmt::format("sftp-relay: poll: {}", std::strerror(errno)));
      return end(1);
    }
    if (judging() && Clock::now() - since >= limit) {
      say(fmt::format("{}{} did not answer for {} s", kSftpSilence, server, silence));
      return end(1);
    }
    if (at_in >= 0 && fds[at_in].revents != 0) {
      const ssize_t got = ::read(0, buf, sizeof buf);
      if (got > 0) {
        to_server.append(buf, static_cast<std::size_t>(got));
        const bool owed = sent > answered;
        sent += requests.Feed(buf, static_cast<std::size_t>(got));
        if (!owed && sent > answered) since = Clock::now();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // restic is done with the session: ssh sees the end and closes it.
        client_open = false;
        ::close(to_ssh);
        to_ssh = -1;
      }
    }
    if (at_to >= 0 && fds[at_to].revents != 0) {
      if (!flushSome(to_ssh, to_server)) return end(1);
    }
    if (at_from >= 0 && fds[at_from].revents != 0) {
      const ssize_t got = ::read(from_ssh, buf, sizeof buf);
      if (got > 0) {
        if (to_client.empty()) held_since = Clock::now();
        to_client.append(buf, static_cast<std::size_t>(got));
        const std::uint64_t finished = replies.Feed(buf, static_cast<std::size_t>(got));
        answered += finished;
        unfinished += static_cast<std::size_t>(got);
        if (finished > 0 || unfinished >= kProgressBytes) {
          since = Clock::now();
          unfinished = 0;
        }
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
      // The time restic took to take it does not count against the server.
      if (to_client.empty()) since += Clock::now() - held_since;
    }
  }
}

}  // namespace quillmar::backup
