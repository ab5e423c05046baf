// The sendmail bridge streaming messages of 30 MiB: a client forked as a test account sends each
// through the bridge's socket to a stand-in /usr/sbin/sendmail that reads it to the end. Printed:
// the time of each message, and how much the bridge's process grew (VmHWM, the peak resident set)
// over all of them: the bridge holds a small buffer per connection, not the message.
//
// Runs as root, in a private mount namespace (a test account in a private /etc, the stand-in over
// an overlay of /usr/sbin). The first argument, when given, is the number of messages (default 5).
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mail/bridge.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::mail::kSendmailSocket;

constexpr int kUser = 1901;
constexpr size_t kMessage = 30u << 20;

long selfKB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

bool run(const char* const argv[]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status == 0;
}

// One message from a child as the test account; the bridge's answer line.
std::string sendOne() {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kSendmailSocket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    std::string chunk = "{\"args\":[\"x@example.com\"]}\n";
    (void)!::write(fd, chunk.data(), chunk.size());
    chunk.assign(1 << 16, 'm');
    for (size_t sent = 0; sent < kMessage; sent += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(chunk.size())) {
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (!quillmar::testing::is_root()) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5;
  bool ok = false;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib"}, .keep = {"/etc"}}, [&] {
        const char* group[] = {"/usr/sbin/groupadd", "-g", "1901", "bench", nullptr};
        const char* user[] = {"/usr/sbin/useradd", "-M",    "-u",   "1901", "-g", "1901", "-d",
                              "/home/bench",       "bench", nullptr};
        if (!run(group) || !run(user)) return;
        fs::create_directories("/var/lib/overlay/upper");
        fs::create_directories("/var/lib/overlay/work");
        if (::mount("overlay", "/usr/sbin", "overlay", 0,
                    "lowerdir=/usr/sbin,upperdir=/var/lib/overlay/upper,"
                    "workdir=/var/lib/overlay/work") != 0) {
          std::perror("overlay");
          return;
        }
        fs::remove("/usr/sbin/sendmail");
        std::ofstream("/usr/sbin/sendmail") << "#!/bin/sh\nexec cat > /dev/null\n";
        fs::permissions("/usr/sbin/sendmail", fs::perms(0755));

        auto ctx = quillmar::base::Context::background().with_cancel();
        quillmar::mail::SendmailBridge bridge;
        std::jthread serving([&] { (void)bridge.Serve(ctx); });
        for (int i = 0; i < 500 && !fs::exists(kSendmailSocket); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        const long before = selfKB("VmHWM:");
        ok = true;
        for (int i = 0; i < messages; ++i) {
          const auto start = std::chrono::steady_clock::now();
          const std::string answer = sendOne();
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
          std::printf("message %d: 30 MiB in %lld ms: %s", i + 1, static_cast<long long>(ms),
                      answer.c_str());
          ok = ok && answer == "{\"ok\":true}\n";
        }
        std::printf("bridge process peak resident set: %ld kB before, %ld kB after (+%ld kB)\n",
                    before, selfKB("VmHWM:"), selfKB("VmHWM:") - before);
        ctx.cancel();
        serving.join();
        ::umount2("/usr/sbin", MNT_DETACH);
      });
  return ok ? 0 : 1;
}
