// Backups: one incremental run of a 1 GB / 100,000-file home (stage, restic, tags, retention)
// beside a plain `restic backup` of the same directory; a run over many small accounts (wall time
// and peak memory, QUILLMAR_BENCH_ACCOUNTS, default 1000); and the listings over 300,000 snapshot
// records (10,000 accounts x 30) answered by a scripted restic, JSON answer included.
//
// Needs root: the process runs in a mount namespace of its own with tmpfs over /home,
// /var/lib/quillmar and /var/backups, so nothing is written to the machine's real paths.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "base/json.h"
#include "execx/execx.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

// Before main and any thread: a private mount namespace with empty tmpfs over the fixed paths.
const bool kPrivate = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* p : {"/home", "/var/lib/quillmar", "/var/backups"}) {
    fs::create_directories(p);
    if (::mount("tmpfs", p, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return true;
}();

void put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// count files of size bytes each, 100 to a folder, every one of distinct content.
void makeHome(const std::string& home, int count, std::size_t size) {
  std::string buf(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < count; ++i) {
    for (std::size_t j = 0; j + 8 <= buf.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + j, &x, 8);
    }
    put(fmt::format("{}/public_html/d{}/f{}.bin", home, i / 100, i), buf);
  }
}

class NoLayout final : public backup::AccountPackager {
 public:
  base::Result<void> Pack(const base::Context&, const std::string& stage, const std::string&,
                          const std::vector<std::string>&, const std::string&,
                          std::string_view manifest) const override {
    put(stage + "/quillmar/manifest.json", manifest);
    return base::ok();
  }
};

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long childrenPeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds of this thread so far: the machine the figures come from is shared.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The real runner, with the wall time of every program summed by its sub-command ("restic
// backup", "restic forget", …): where a run's time goes beyond the snapshot itself.
class TimedRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = os_.Run(ctx, cmd);
    std::string key = cmd.Name;
    for (const auto& a : cmd.Args) {
      if (!a.starts_with("-") && !a.starts_with("sftp.command=")) {
        key += "_" + a;
        break;
      }
    }
    seconds_[key] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }
  std::map<std::string, double> Take() { return std::exchange(seconds_, {}); }

 private:
  execx::OS os_;
  std::map<std::string, double> seconds_;
};

// Side by side in one run: the first snapshot and an unchanged second one, each way.
void BM_IncrementalRunAgainstPlainRestic(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  makeHome("/home/big", 100'000, 10'240);
  TimedRunner os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  NoLayout pk;
  backup::RunRequest req{.dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/run"},
                         .User = "big",
                         .Home = "/home/big",
                         .Packager = &pk,
                         .Opts = {.Skip = {"databases"}}};
  backup::Dest plain{.type = "local", .repo_pass = "pw", .path = "/var/backups/plain"};
  auto pb = backup::internal::resticBase(plain);
  if (!pb || !backup::internal::ensureRepo(ctx, m, *pb)) {
    return state.SkipWithError("restic repository");
  }
  for (auto _ : state) {
    double run_s[2] = {}, plain_s[2] = {};
    for (int round = 0; round < 2; ++round) {
      (void)os.Take();
      auto t0 = std::chrono::steady_clock::now();
      auto r = m.Backup(ctx, "incremental", req);
      auto t1 = std::chrono::steady_clock::now();
      if (round == 1) {
        // The unchanged run, step by step; what no program took is staging and clearing.
        double programs = 0;
        for (const auto& [step, s] : os.Take()) {
          state.counters["again_" + step + "_s"] = s;
          programs += s;
        }
        state.counters["again_stage_and_rest_s"] = seconds(t1 - t0) - programs;
      }
      if (!r) return state.SkipWithError(r.error().message().c_str());
      auto p = backup::internal::run(
          ctx, m, pb->Cmd({"backup", "/home/big", "--json"}, std::chrono::hours(1)));
      auto t2 = std::chrono::steady_clock::now();
      if (!p.ok()) return state.SkipWithError(p.error->message().c_str());
      run_s[round] = seconds(t1 - t0);
      plain_s[round] = seconds(t2 - t1);
    }
    // The retention step of the run alone (nothing to forget): what the run adds beyond staging,
    // the snapshot and its tags.
    auto rb = backup::internal::resticBase(req.dest);
    auto t3 = std::chrono::steady_clock::now();
    (void)backup::internal::forget(m, ctx, "big", *rb, {}, {});
    const double forget_s = seconds(std::chrono::steady_clock::now() - t3);
    state.counters["retention_s"] = forget_s;
    state.counters["overhead_again_without_retention_pct"] =
        100 * ((run_s[1] - forget_s) / plain_s[1] - 1);
    state.counters["run_first_s"] = run_s[0];
    state.counters["plain_first_s"] = plain_s[0];
    state.counters["overhead_first_pct"] = 100 * (run_s[0] / plain_s[0] - 1);
    state.counters["run_again_s"] = run_s[1];
    state.counters["plain_again_s"] = plain_s[1];
    state.counters["overhead_again_pct"] = 100 * (run_s[1] / plain_s[1] - 1);
  }
  fs::remove_all("/home/big");
  fs::remove_all("/var/backups/run");
  fs::remove_all("/var/backups/plain");
}
BENCHMARK(BM_IncrementalRunAgainstPlainRestic)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What the backup-run job does per account, over many small accounts into one repository.
void BM_RunOverManyAccounts(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  const char* n_env = std::getenv("QUILLMAR_BENCH_ACCOUNTS");
  const int n = n_env != nullptr ? std::atoi(n_env) : 1000;
  for (int i = 0; i < n; ++i) makeHome(fmt::format("/home/u{}", i), 10, 4096);
  TimedRunner os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  NoLayout pk;
  const long rss_before = peakKiB();
  for (auto _ : state) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      backup::RunRequest req{
          .dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/many"},
          .User = fmt::format("u{}", i),
          .Home = fmt::format("/home/u{}", i),
          .Packager = &pk,
          .Opts = {.Tag = "nightly", .Skip = {"databases"}}};
      if (!m.Backup(ctx, "incremental", req)) ++failed;
    }
    state.counters["accounts"] = n;
    state.counters["failed"] = failed;
    double programs = 0;
    for (const auto& [step, s] : os.Take()) {
      state.counters["per_account_" + step + "_ms"] = 1000 * s / n;
      programs += s;
    }
    state.counters["programs_s"] = programs;
  }
  state.counters["agent_peak_MiB"] = static_cast<double>(peakKiB()) / 1024;
  state.counters["agent_peak_before_MiB"] = static_cast<double>(rss_before) / 1024;
  state.counters["child_peak_MiB"] = static_cast<double>(childrenPeakKiB()) / 1024;
}
BENCHMARK(BM_RunOverManyAccounts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// restic answers with 300,000 snapshots of 10,000 accounts; rclone lists nothing.
class ScriptedTools final : public execx::Runner {
 public:
  ScriptedTools() {
    snapshots_ = "reading repository password from stdin\n[";
    for (int a = 0; a < 10'000; ++a) {
      for (int s = 0; s < 30; ++s) {
        if (a + s > 0) snapshots_ += ',';
        snapshots_ += fmt::format(
            R"({{"time":"2026-{:02}-{:02}T{:02}:00:00.123456789Z","tree":"{:064x}","paths":["/var/lib/quillmar/pkgacct/u{}/cpmove-u{}"],"hostname":"node1","username":"root","tags":["type:incremental","format:cpanel","account:u{}","job:nightly"],"id":"{:064x}","short_id":"{:08x}"}})",
            1 + s % 12, 1 + s % 28, a % 24, a * 30 + s, a, a, a, a * 30 + s, a * 30 + s);
      }
    }
    snapshots_ += "]\n";
  }
  execx::Outcome Run(const base::Context&, const execx::Cmd& cmd) override {
    if (cmd.Name == "restic") {
      bool own = false;
      std::string user;
      for (const auto& a : cmd.Args) {
        if (a.starts_with("account:")) user = a.substr(8), own = true;
      }
      if (!own) return execx::Outcome{execx::RunResult{.Stdout = snapshots_}};
      // One account's 30 snapshots.
      std::string out = "[";
      for (int s = 0; s < 30; ++s) {
        out += fmt::format(
            R"({}{{"time":"2026-01-01T00:00:00Z","tags":["account:{}"],"short_id":"{:08x}"}})",
            s ? "," : "", user, s);
      }
      return execx::Outcome{execx::RunResult{.Stdout = out + "]"}};
    }
    return execx::Outcome{execx::RunResult{.Stdout = "[]"}};
  }
  // The output in the pieces a pipe gives, as the real runner hands them over.
  execx::Outcome Stream(const base::Context& ctx, const execx::Cmd& cmd,
                        execx::OutputSink& sink) override {
    const bool all = cmd.Name == "restic" &&
                     std::none_of(cmd.Args.begin(), cmd.Args.end(),
                                  [](const std::string& a) { return a.starts_with("account:"); });
    if (!all) return execx::Runner::Stream(ctx, cmd, sink);
    std::string_view rest = snapshots_;
    for (; rest.size() > 65536; rest.remove_prefix(65536)) sink.Write(rest.substr(0, 65536));
    sink.Write(rest);
    return execx::Outcome{execx::RunResult{}};
  }
  std::size_t Bytes() const { return snapshots_.size(); }
  const std::string& Snapshots() const { return snapshots_; }

 private:
  std::string snapshots_;
};

bool decodeOnly(const std::string& text, std::size_t& n) {
  n = backup::internal::decodeSnapshots(text).size();
  return n > 0;
}

void BM_Listings300k(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  ScriptedTools tools;
  sys::Env env(tools);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  backup::Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/list"};
  const long rss_before = peakKiB();
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto idx = m.Index(ctx, d);
    std::string idx_json = json::encode(*idx);
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuSeconds();
    auto acc = m.Accounts(ctx, d);
    std::string acc_json = json::encode(*acc);
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpuSeconds();
    auto list = m.List(ctx, "u5000", d);
    std::string list_json = json::encode(*list);
    auto t3 = std::chrono::steady_clock::now();
    const double c3 = cpuSeconds();
    std::string copy = tools.Snapshots();
    state.counters["output_copy_cpu_s"] = cpuSeconds() - c3;
    const double c4 = cpuSeconds();
    std::size_t n = 0;
    (void)decodeOnly(copy, n);
    state.counters["decode_only_cpu_s"] = cpuSeconds() - c4;
    state.counters["index_cpu_s"] = c1 - c0;
    state.counters["accounts_cpu_s"] = c2 - c1;
    state.counters["index_points"] = static_cast<double>(idx->size());
    state.counters["index_s"] = seconds(t1 - t0);
    state.counters["accounts_names"] = static_cast<double>(acc->size());
    state.counters["accounts_s"] = seconds(t2 - t1);
    state.counters["list_s"] = seconds(t3 - t2);
    state.counters["answer_MiB"] = static_cast<double>(idx_json.size()) / (1 << 20);
  }
  state.counters["restic_output_MiB"] = static_cast<double>(tools.Bytes()) / (1 << 20);
  state.counters["peak_above_start_MiB"] = static_cast<double>(peakKiB() - rss_before) / 1024;
}
BENCHMARK(BM_Listings300k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
