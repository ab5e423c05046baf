// The login-failure watcher following a busy /var/log/secure: 200,000 new lines (about 19 MiB)
// between two polls, a failed login from one of 10,000 addresses in one line of four (argument 4:
// the rest are the other lines sshd writes) or in every line (argument 1). Each poll reads and
// matches every new line; a block goes to a firewall that only counts. Lines per second is the
// figure. The log lives on a private tmpfs over /var/log in a mount namespace of the benchmark's
// own (needs root).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "execx/execx.h"
#include "firewall/watcher.h"

namespace {

using namespace quillmar;

constexpr int kLines = 200'000;

// Counts blocks; nothing is protected.
class CountingFirewall final : public firewall::Blocker {
 public:
  void lock() override {}
  void unlock() override {}
  bool blockable(std::string_view) override { return true; }
  std::int64_t strike(std::string_view, base::Time) override { return 1; }
  base::Result<void> autoDeny(const base::Context&, std::string_view, std::string_view,
                              std::string_view, std::string_view, base::Time) override {
    return base::ok();
  }
  base::Result<void> tempDeny(const base::Context&, std::string_view, std::chrono::seconds,
                              std::string_view, std::string_view) override {
    ++blocks;
    return base::ok();
  }
  std::int64_t blocks = 0;
};

std::string makeLines(int every) {
  std::string out;
  out.reserve(kLines * 100);
  for (int i = 0; i < kLines; ++i) {
    const int a = i % 10'000;
    const std::string head = fmt::format("Dec 15 05:{:02}:{:02} node1 sshd[{}]: ", i / 60 % 60,
                                         i % 60, 1000 + i % 30000);
    switch (every == 1 ? 0 : i % 4) {
      case 0:
        out += head + fmt::format("Failed password for root from 198.{}.{}.7 port {} ssh2\n",
                                  a / 250, a % 250, 1024 + i % 60000);
        break;
      case 1:
        out += head + fmt::format(
                          "Connection closed by authenticating user root 203.0.{}.{} "
                          "port {} [preauth]\n",
                          a / 250 % 250, a % 250, 1024 + i % 60000);
        break;
      case 2:
        out += head + "pam_unix(sshd:session): session opened for user web1(uid=1001) by (uid=0)\n";
        break;
      default:
        out += head + fmt::format(
                          "Accepted publickey for web1 from 192.0.2.{} port {} ssh2: "
                          "ED25519 SHA256:Xq0Jn2bV1pL9c8yQmZk3a4s5d6f7g8h9j0k1l2m3n4o\n",
                          i % 250, 1024 + i % 60000);
    }
  }
  return out;
}

bool privateLogs() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") == 0;
}

void BM_WatcherPoll(benchmark::State& state) {
  static const bool ready = privateLogs();
  if (!ready) {
    state.SkipWithError("needs root: a private tmpfs over /var/log");
    return;
  }
  const std::string path(firewall::Watcher::kSecureLog);
  std::ofstream(path, std::ios::trunc).flush();
  const std::string lines = makeLines(static_cast<int>(state.range(0)));

  CountingFirewall fw;
  base::Logger log([](std::string_view) {});
  execx::OS os;  // journalctl, on a node with a journal
  firewall::Watcher w(fw, os, log,
                      {.enabled = true,
                       .ssh = 5,
                       .ftp = 10,
                       .interval = 3600,
                       .block_seconds = 3600,
                       .perm_after = 4});
  const base::Context ctx = base::Context::background();
  w.Poll(ctx);  // the first look starts at the end
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::app | std::ios::binary) << lines;
    state.ResumeTiming();
    w.Poll(ctx);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.counters["blocks"] = static_cast<double>(fw.blocks);
  state.counters["failures"] = static_cast<double>(w.Stats().services["ssh"].failures);
}
BENCHMARK(BM_WatcherPoll)
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
