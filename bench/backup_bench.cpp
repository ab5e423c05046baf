// Backups: incremental runs of a real-sized home of site files (about 49,000 files, 1 GB: see
// site_tree.h) to a local destination on disk with restic's cache on tmpfs (stage, restic, tags,
// retention) in turns with a plain `restic backup` of the same directory (QUILLMAR_BENCH_ROUNDS
// unchanged rounds, medians; QUILLMAR_BENCH_KEEP snapshots kept, by default more than the rounds
// make), wall and the programs' CPU, with the machine's load; the run's restic arguments added to
// a plain one one at a time, on that home and on the stage; on a 1 GB / 100,000-file home restic
// reading that home plainly, through the overlay and through the bind mount of the stage; a run
// over many small accounts (wall time and peak memory, QUILLMAR_BENCH_ACCOUNTS, default 1000); and
// the listings over 300,000 snapshot records (10,000 accounts x 30) answered by a scripted restic,
// JSON answer included.
//
// Restores and exports: unpacking a 1,000,000-file / 1 GB full archive (QUILLMAR_BENCH_FILES)
// beside GNU tar; a 2 GB dump with long INSERT lines through the DEFINER filter into a client that
// only reads; a 1 GB tar rewritten into a gzipped export; browsing a 5,001-file folder of a
// snapshot. Their trees and restic's cache live in a folder of the bench's own under
// QUILLMAR_BENCH_DIR (default /tmp), removed at the end.
//
// Needs root: the process runs in a mount namespace of its own with tmpfs over /home,
// /var/lib/quillmar and /var/backups, so nothing is written to the machine's real paths.
#include <fcntl.h>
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
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <thread>

#include "backup/backup.h"
#include "backup/extract.h"
#include "backup/internal.h"
#include "base/fd.h"
#include "base/json.h"
#include "execx/execx.h"
#include "mysql/import.h"
#include "site_tree.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

// The bench's own folder below QUILLMAR_BENCH_DIR (default /tmp): the trees of the restore
// benches and restic's cache (the machine's /root/.cache is never written), removed at the end.
struct BenchRoot {
  std::string path;
  BenchRoot() {
    const char* d = std::getenv("QUILLMAR_BENCH_DIR");
    path = fmt::format("{}/quillmar-backup-bench-{}", d != nullptr && *d ? d : "/tmp", ::getpid());
    fs::create_directories(path + "/restic-cache");
    // Before any thread: every restic the bench runs, its own and the backup road's, inherits it.
    ::setenv("RESTIC_CACHE_DIR", (path + "/restic-cache").c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
const BenchRoot kRoot;

// Before main and any thread: a private mount namespace with empty tmpfs over the fixed paths.
const bool kPrivate = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // No access times: the staged run and the plain one read the same home, and a folder's access
  // time that one of them moved would count as a change of that folder for the other.
  for (const char* p : {"/home", "/var/lib/quillmar", "/var/backups"}) {
    fs::create_directories(p);
    if (::mount("tmpfs", p, "tmpfs", MS_NOATIME, "mode=0755") != 0) return false;
  }
  // restic's cache in memory, as on a node that keeps it on tmpfs: the figures are restic's work
  // and the run's, not the disk's.
  if (::mount("tmpfs", (kRoot.path + "/restic-cache").c_str(), "tmpfs", 0, "mode=0700") != 0) {
    return false;
  }
  return true;
}();

// The real-sized home of site files (made once and kept, see site_tree.h) as /home/<user>,
// bound without access times; an empty tree when the site packages are missing.
bench_sites::SiteTree siteHome(const std::string& user) {
  auto t = bench_sites::realSiteHome();
  if (t.path.empty()) return t;
  const std::string home = "/home/" + user;
  fs::create_directories(home);
  if (::mount(t.path.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME, nullptr) != 0) {
    return {};
  }
  return t;
}

// A local destination on disk, as a node's backup folder is: the bench's own folder bound at
// /var/backups/disk (the destination roots are fixed).
bool diskDestinations() {
  const std::string dir = kRoot.path + "/dest";
  fs::create_directories(dir);
  fs::create_directories("/var/backups/disk");
  return ::mount(dir.c_str(), "/var/backups/disk", nullptr, MS_BIND, nullptr) == 0;
}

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

// CPU seconds (user and system) of the waited-for children so far.
double childrenCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
    const double c0 = childrenCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto r = os_.Run(ctx, cmd);
    const double cpu = childrenCpuSeconds() - c0;
    std::string key = cmd.Name;
    for (const auto& a : cmd.Args) {
      if (!a.starts_with("-") && !a.starts_with("sftp.command=")) {
        key += "_" + a;
        break;
      }
    }
    seconds_[key] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_[key] += cpu;
    return r;
  }
  std::map<std::string, double> Take() { return std::exchange(seconds_, {}); }
  // The programs' CPU seconds (user and system) by sub-command.
  std::map<std::string, double> TakeCpu() { return std::exchange(cpu_, {}); }

 private:
  execx::OS os_;
  std::map<std::string, double> seconds_;
  std::map<std::string, double> cpu_;
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The machine's load over the last minute, said beside the figures taken under it.
double load1() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Side by side in one run: the first snapshot each way, then unchanged ones in turns (the run
// first in one round, plain restic first in the next), QUILLMAR_BENCH_ROUNDS of them (default 9);
// every figure of the unchanged rounds is a median, as one pair is at the mercy of the machine's
// other work.
void BM_IncrementalRunAgainstPlainRestic(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  const char* rounds_env = std::getenv("QUILLMAR_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 9);
  const auto home = siteHome("big");
  if (home.path.empty()) {
    return state.SkipWithError("no site tree (wordpress, phpmyadmin, roundcube) for the home");
  }
  if (!diskDestinations()) return state.SkipWithError("destination folder");
  // QUILLMAR_BENCH_KEEP snapshots kept; by default room for every round's snapshot.
  const char* keep_env = std::getenv("QUILLMAR_BENCH_KEEP");
  const int keep = keep_env != nullptr ? std::atoi(keep_env) : rounds + 10;
  TimedRunner os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  NoLayout pk;
  // By default each run's retention finds nothing to forget, as on most days of a schedule whose
  // oldest point has not yet come due; with a keep below the rounds it forgets one each round.
  backup::RunRequest req{
      .dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/disk/run"},
      .User = "big",
      .Home = "/home/big",
      .Packager = &pk,
      .Retention = {.last = keep},
      .Opts = {.Skip = {"databases"}}};
  backup::Dest plain{.type = "local", .repo_pass = "pw", .path = "/var/backups/disk/plain"};
  auto pb = backup::internal::resticBase(plain);
  if (!pb || !backup::internal::ensureRepo(ctx, m, plain, *pb)) {
    return state.SkipWithError("restic repository");
  }
  for (auto _ : state) {
    state.counters["load_start"] = load1();
    std::vector<double> run_s, plain_s, run_cpu, plain_cpu, snapshot_cpu, forget_s, bare_s;
    std::map<std::string, std::vector<double>> steps;
    double run_first = 0, plain_first = 0;
    for (int round = 0; round <= rounds; ++round) {
      double run_wall = 0, run_c = 0, plain_wall = 0, plain_c = 0;
      auto ours = [&]() -> bool {
        (void)os.Take();
        (void)os.TakeCpu();
        const double c0 = childrenCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        auto r = m.Backup(ctx, "incremental", req);
        run_wall = seconds(std::chrono::steady_clock::now() - t0);
        run_c = childrenCpuSeconds() - c0;
        if (!r) {
          state.SkipWithError(r.error().message().c_str());
          return false;
        }
        if (round == 0) return true;
        const auto cpu = os.TakeCpu();
        snapshot_cpu.push_back(cpu.count("restic_backup") ? cpu.at("restic_backup") : 0);
        // An unchanged run, step by step; what no program took is staging and clearing.
        double programs = 0, forget = 0;
        for (const auto& [step, s] : os.Take()) {
          steps[step].push_back(s);
          programs += s;
          if (step == "restic_forget") forget = s;
        }
        steps["stage_and_rest"].push_back(run_wall - programs);
        forget_s.push_back(forget);
        bare_s.push_back(run_wall - forget);
        return true;
      };
      auto reference = [&]() -> bool {
        const double c0 = childrenCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        auto p = backup::internal::run(
            ctx, m, pb->Cmd({"backup", "/home/big", "--json"}, std::chrono::hours(1)));
        plain_wall = seconds(std::chrono::steady_clock::now() - t0);
        plain_c = childrenCpuSeconds() - c0;
        if (!p.ok()) state.SkipWithError(p.error->message().c_str());
        return p.ok();
      };
      const bool ok = round % 2 == 0 ? ours() && reference() : reference() && ours();
      if (!ok) return;
      if (round == 0) {
        run_first = run_wall;
        plain_first = plain_wall;
        continue;
      }
      run_s.push_back(run_wall);
      plain_s.push_back(plain_wall);
      run_cpu.push_back(run_c);
      plain_cpu.push_back(plain_c);
    }
    for (const auto& [step, v] : steps) state.counters["again_" + step + "_s"] = medianOf(v);
    // The programs' CPU (user and system), medians of the unchanged rounds: the run's, its
    // snapshot's alone, and the plain restic's.
    state.counters["run_again_cpu_s"] = medianOf(run_cpu);
    state.counters["run_again_snapshot_cpu_s"] = medianOf(snapshot_cpu);
    state.counters["plain_again_cpu_s"] = medianOf(plain_cpu);
    state.counters["overhead_again_cpu_pct"] = 100 * (medianOf(run_cpu) / medianOf(plain_cpu) - 1);
    const double run_again = medianOf(run_s);
    const double plain_again = medianOf(plain_s);
    // The retention step of each run (nothing to forget): what the run adds beyond staging, the
    // snapshot and its tags.
    state.counters["retention_s"] = medianOf(forget_s);
    // What every restic call pays before its own work, on the run's repository: starting and
    // deriving the key from the password, then that and taking a lock.
    auto rb = backup::internal::resticBase(req.dest);
    if (!rb) return state.SkipWithError(rb.error().message().c_str());
    std::vector<double> open_s, locked_s;
    for (int i = 0; i < 5; ++i) {
      for (bool lock : {false, true}) {
        std::vector<std::string> args = {"cat", "config"};
        if (!lock) args.insert(args.begin(), "--no-lock");
        auto t0 = std::chrono::steady_clock::now();
        auto c = backup::internal::run(ctx, m, rb->Cmd(std::move(args), std::chrono::minutes(2)));
        if (!c.ok()) return state.SkipWithError(c.error->message().c_str());
        (lock ? locked_s : open_s).push_back(seconds(std::chrono::steady_clock::now() - t0));
      }
    }
    state.counters["restic_open_s"] = medianOf(open_s);
    state.counters["restic_open_locked_s"] = medianOf(locked_s);
    state.counters["overhead_again_without_retention_pct"] =
        100 * (medianOf(bare_s) / plain_again - 1);
    state.counters["run_first_s"] = run_first;
    state.counters["plain_first_s"] = plain_first;
    state.counters["overhead_first_pct"] = 100 * (run_first / plain_first - 1);
    state.counters["run_again_s"] = run_again;
    state.counters["plain_again_s"] = plain_again;
    state.counters["overhead_again_pct"] = 100 * (run_again / plain_again - 1);
    state.counters["rounds"] = rounds;
    state.counters["keep_last"] = keep;
    state.counters["home_files"] = static_cast<double>(home.files);
    state.counters["home_MB"] = static_cast<double>(home.bytes) / 1e6;
    state.counters["load_end"] = load1();
  }
  // The home is the kept tree itself: unbound, never removed.
  (void)::umount2("/home/big", MNT_DETACH);
  fs::remove_all("/var/backups/disk/run");
  fs::remove_all("/var/backups/disk/plain");
}
BENCHMARK(BM_IncrementalRunAgainstPlainRestic)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A way of taking a snapshot, timed round by round: its wall and CPU seconds.
struct Timed {
  std::vector<double> wall{}, cpu{};
};

// Runs one restic command; a kept round's wall and CPU seconds go to t. The error text of a
// failed run.
template <class Manager, class Cmd>
std::optional<std::string> timeRestic(const base::Context& ctx, const Manager& m, Cmd cmd,
                                      bool keep, Timed& t) {
  const double c0 = childrenCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = backup::internal::run(ctx, m, std::move(cmd));
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = childrenCpuSeconds();
  if (!r.ok()) return r.error->message();
  if (keep) {
    t.wall.push_back(seconds(t1 - t0));
    t.cpu.push_back(c1 - c0);
  }
  return std::nullopt;
}

// Each way's medians, and every way's but the first over the first's.
template <class Way>
void timedCounters(benchmark::State& state, std::span<const Way> ways) {
  state.counters["load_end"] = load1();
  for (const Way& w : ways) {
    state.counters[fmt::format("{}_again_s", w.name)] = medianOf(w.t.wall);
    state.counters[fmt::format("{}_again_cpu_s", w.name)] = medianOf(w.t.cpu);
    if (&w == &ways.front()) continue;
    state.counters[fmt::format("{}_over_plain_pct", w.name)] =
        100 * (medianOf(w.t.wall) / medianOf(ways.front().t.wall) - 1);
    state.counters[fmt::format("{}_cpu_over_plain_pct", w.name)] =
        100 * (medianOf(w.t.cpu) / medianOf(ways.front().t.cpu) - 1);
  }
}

// restic's unchanged snapshot of the same 100,000-file home read three ways, in turns: the home
// itself, the stage with the home as an overlay (home-extra over the home), the stage with the
// home bind-mounted in the job's own namespace. Wall and CPU (user + system) medians.
void BM_HomeViewsForRestic(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  makeHome("/home/big", 100'000, 10'240);
  execx::OS os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  NoLayout pk;
  namespace in = backup::internal;
  const std::string stage = in::stageDirs("big").stage;
  struct Way {
    const char* name;
    std::optional<in::HomeView> view;
    Timed t{};
    std::optional<in::ResticBase> repo{};
  };
  Way ways[] = {
      {"plain", std::nullopt}, {"overlay", in::HomeView::Overlay}, {"bind", in::HomeView::Bind}};
  for (auto& w : ways) {
    const backup::Dest d{
        .type = "local", .repo_pass = "pw", .path = fmt::format("/var/backups/view-{}", w.name)};
    auto b = in::resticBase(d);
    if (!b || !in::ensureRepo(ctx, m, d, *b)) return state.SkipWithError("restic repository");
    w.repo = std::move(*b);
  }
  for (auto _ : state) {
    state.counters["load_start"] = load1();
    constexpr int kRounds = 5;
    for (int round = 0; round < 1 + kRounds; ++round) {
      // Each round starts with another way, so that none always follows the same one.
      for (std::size_t k = 0; k < std::size(ways); ++k) {
        Way& w = ways[(k + static_cast<std::size_t>(round)) % std::size(ways)];
        std::optional<in::Staged> staged;
        if (w.view) {
          auto st = in::stageCPanelWith(m, ctx, true, "big", "/home/big", pk, "", *w.view);
          if (!st) return state.SkipWithError(st.error().message().c_str());
          staged.emplace(std::move(*st));
        }
        auto failed = timeRestic(ctx, m,
                                 w.repo->Cmd({"backup", w.view ? stage : "/home/big", "--json",
                                              "--ignore-inode", "--ignore-ctime"},
                                             std::chrono::hours(1)),
                                 round > 0, w.t);
        if (failed) return state.SkipWithError(failed->c_str());
      }
    }
  }
  timedCounters(state, std::span<const Way>(ways));
  fs::remove_all("/home/big");
  for (const auto& w : ways) fs::remove_all(fmt::format("/var/backups/view-{}", w.name));
}
BENCHMARK(BM_HomeViewsForRestic)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The run's restic backup taken apart, one difference at a time: plain `restic backup --json` of
// the real-sized home of site files, then adding the ignore options, the cache-folder rule, the two
// cache patterns, the left-out names, the tags (all of the run's arguments on the home), then the
// run's arguments on a stage kept from round to round and on one made anew before each round, as
// the run makes it. Each way has a repository of its own; the rounds take the ways in turns, each
// round starting with another. Wall and CPU (user + system) medians, each beside plain.
void BM_ResticArgumentsOneByOne(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  const char* rounds_env = std::getenv("QUILLMAR_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 7);
  // The real-sized home of site files, as the run against plain restic reads.
  if (siteHome("big").path.empty()) {
    return state.SkipWithError("no site tree (wordpress, phpmyadmin, roundcube) for the home");
  }
  execx::OS os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  NoLayout pk;
  namespace in = backup::internal;
  enum class Target { Home, Kept, Anew };
  struct Way {
    const char* name;
    Target target;
    std::vector<std::string> args;
    Timed t{};
    std::optional<in::ResticBase> repo{};
  };
  // Names of one length, so that both stages lie equally deep.
  const std::string kept_user = "kept", anew_user = "anew";
  auto excludes = [](const std::string& root) {
    std::vector<std::string> out;
    for (const char* e : {"backups", ".cache", ".trash"}) {
      out.insert(out.end(), {"--exclude", root + "/" + in::globLiteral(e)});
    }
    return out;
  };
  auto tags = [](const std::string& user) {
    return std::vector<std::string>{"--tag", "type:incremental", "--tag", "format:cpanel",
                                    "--tag", "account:" + user};
  };
  const std::vector<std::string> ignore = {"--ignore-inode", "--ignore-ctime"};
  const std::vector<std::string> caches = {"--exclude-caches"};
  const std::vector<std::string> patterns = {"--exclude", "**/.cache", "--exclude",
                                             "**/wp-content/cache"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto ours = [&](const std::string& user) {
    const std::string stage = in::stageDirs(user).stage;
    return join({{"backup", stage, "--json"},
                 tags(user),
                 ignore,
                 caches,
                 patterns,
                 excludes(stage + "/homedir")});
  };
  const std::vector<std::string> home = {"backup", "/home/big", "--json"};
  Way ways[] = {
      {"plain", Target::Home, home},
      {"ignore", Target::Home, join({home, ignore})},
      {"caches", Target::Home, join({home, ignore, caches})},
      {"patterns", Target::Home, join({home, ignore, caches, patterns})},
      {"left_out", Target::Home, join({home, ignore, caches, patterns, excludes("/home/big")})},
      {"tags", Target::Home,
       join({home, tags("big"), ignore, caches, patterns, excludes("/home/big")})},
      {"stage_kept", Target::Kept, ours(kept_user)},
      {"stage_anew", Target::Anew, ours(anew_user)},
  };
  for (auto& w : ways) {
    const backup::Dest d{
        .type = "local", .repo_pass = "pw", .path = fmt::format("/var/backups/args-{}", w.name)};
    auto b = in::resticBase(d);
    if (!b || !in::ensureRepo(ctx, m, d, *b)) return state.SkipWithError("restic repository");
    w.repo = std::move(*b);
  }
  for (auto _ : state) {
    state.counters["load_start"] = load1();
    // The kept stage lives through every round; a made-anew one lives for its own round only.
    auto kept =
        in::stageCPanelWith(m, ctx, true, kept_user, "/home/big", pk, "", in::HomeView::Bind);
    if (!kept) return state.SkipWithError(kept.error().message().c_str());
    for (int round = 0; round <= rounds; ++round) {
      for (std::size_t k = 0; k < std::size(ways); ++k) {
        Way& w = ways[(k + static_cast<std::size_t>(round)) % std::size(ways)];
        std::optional<in::Staged> anew;
        if (w.target == Target::Anew) {
          auto st =
              in::stageCPanelWith(m, ctx, true, anew_user, "/home/big", pk, "", in::HomeView::Bind);
          if (!st) return state.SkipWithError(st.error().message().c_str());
          anew.emplace(std::move(*st));
        }
        auto failed =
            timeRestic(ctx, m, w.repo->Cmd(w.args, std::chrono::hours(1)), round > 0, w.t);
        if (failed) return state.SkipWithError(failed->c_str());
      }
    }
  }
  timedCounters(state, std::span<const Way>(ways));
  // The home is the kept tree itself: unbound, never removed.
  (void)::umount2("/home/big", MNT_DETACH);
  for (const auto& w : ways) fs::remove_all(fmt::format("/var/backups/args-{}", w.name));
}
BENCHMARK(BM_ResticArgumentsOneByOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
  std::vector<backup::RunRequest> reqs;
  for (int i = 0; i < n; ++i) {
    reqs.push_back({.dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/many"},
                    .User = fmt::format("u{}", i),
                    .Home = fmt::format("/home/u{}", i),
                    .Packager = &pk,
                    .Opts = {.Tag = "nightly", .Skip = {"databases"}}});
  }
  for (auto _ : state) {
    int failed = 0;
    for (const auto& r : m.BackupAll(ctx, "incremental", reqs)) {
      if (!r || r->warning) ++failed;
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
    const double ci = cpuSeconds();
    std::string idx_json = json::encode(*idx);
    auto t1 = std::chrono::steady_clock::now();
    state.counters["index_encode_cpu_s"] = cpuSeconds() - ci;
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

std::string benchDir(std::string_view sub) {
  std::string dir = fmt::format("{}/{}", kRoot.path, sub);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool tool(std::string name, std::vector<std::string> args) {
  execx::OS os;
  auto r = os.Run(base::Context::background(), execx::Cmd{.Name = std::move(name),
                                                          .Args = std::move(args),
                                                          .Timeout = std::chrono::hours(2)});
  return r.ok();
}

// Text the way web content compresses: lines alike in form, with changing numbers.
std::string pageText(std::size_t size, std::uint64_t seed) {
  std::string out;
  out.reserve(size + 80);
  while (out.size() < size) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += fmt::format("<div class=\"row-{}\"><a href=\"/p/{:x}\">item {}</a></div>\n", seed >> 60,
                       seed >> 20, (seed >> 33) % 100000);
  }
  out.resize(size);
  return out;
}

void writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::write(fd, data.data(), data.size());
  ::close(fd);
}

// A full archive's unpacking with every check, against `tar -xzf` of the same archive.
void BM_ExtractAgainstTar(benchmark::State& state) {
  const char* n_env = std::getenv("QUILLMAR_BENCH_FILES");
  const int n = n_env != nullptr ? std::atoi(n_env) : 1'000'000;
  const std::string root = benchDir("extract");
  std::string buf(1024, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < n; ++i) {
    if (i % 1000 == 0) fs::create_directories(fmt::format("{}/src/d{}", root, i / 1000));
    for (std::size_t j = 0; j < buf.size(); j += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + j, &x, 8);
    }
    writeFile(fmt::format("{}/src/d{}/f{}", root, i / 1000, i), buf);
  }
  const std::string archive = root + "/a.tar.gz";
  if (!tool("tar", {"-C", root + "/src", "-czf", archive, "."})) {
    return state.SkipWithError("tar -czf");
  }
  fs::remove_all(root + "/src");
  for (auto _ : state) {
    fs::create_directories(root + "/tar");
    auto t0 = std::chrono::steady_clock::now();
    if (!tool("tar", {"-xzf", archive, "-C", root + "/tar"})) return state.SkipWithError("tar");
    auto t1 = std::chrono::steady_clock::now();
    fs::remove_all(root + "/tar");
    fs::create_directories(root + "/ours");
    const double c0 = cpuSeconds();
    auto t2 = std::chrono::steady_clock::now();
    auto r = backup::internal::extractTarGz(archive, root + "/ours", 0, 0);
    auto t3 = std::chrono::steady_clock::now();
    state.counters["ours_cpu_s"] = cpuSeconds() - c0;
    if (!r) return state.SkipWithError(r.error().message().c_str());
    fs::remove_all(root + "/ours");
    state.counters["tar_s"] = seconds(t1 - t0);
    state.counters["ours_s"] = seconds(t3 - t2);
    state.counters["speed_vs_tar"] = seconds(t1 - t0) / seconds(t3 - t2);
  }
  state.counters["files"] = n;
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  fs::remove_all(root);
}
BENCHMARK(BM_ExtractAgainstTar)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 2 GB dump (1 MiB INSERT lines, a view with a DEFINER now and then) through the import road
// into a client that reads and drops what it gets.
void BM_DefinerFilter(benchmark::State& state) {
  const std::string root = benchDir("definer");
  const std::string sink = root + "/sink";
  put(sink, "#!/bin/sh\nexec cat >/dev/null\n");
  fs::permissions(sink, fs::perms::owner_all);
  std::string insert = "INSERT INTO `t` VALUES ";
  while (insert.size() < (1 << 20)) insert += fmt::format("({},'{}'),", insert.size(), "abcdefgh");
  insert += "(0,'');\n";
  const std::string view =
      "/*!50013 DEFINER=`someone`@`localhost` SQL SECURITY DEFINER */\n"
      "CREATE VIEW `v` AS SELECT 1;\n";
  const std::int64_t total = std::int64_t{2} << 30;
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    std::thread feeder([&] {
      for (std::int64_t sent = 0; sent < total; sent += insert.size()) {
        if (!base::write_all(p[1], insert, "dump")) break;
        if (static_cast<std::size_t>(sent % (64 << 20)) < insert.size())
          (void)base::write_all(p[1], view, "dump");
      }
      ::close(p[1]);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = mysql::ImportDump(base::Context::background(), p[0],
                               mysql::ImportSpec{.client = sink, .database = "d"});
    auto t1 = std::chrono::steady_clock::now();
    feeder.join();
    ::close(p[0]);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["MB_per_s"] = static_cast<double>(total) / 1e6 / seconds(t1 - t0);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_DefinerFilter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A restore point's 1 GB tar rewritten into an export (names moved, gzip level 1), on one core.
void BM_ExportRewrite(benchmark::State& state) {
  const std::string root = benchDir("export");
  const std::string home = root + "/stage/cpmove-u/homedir";
  for (int i = 0; i < 10'000; ++i) {
    if (i % 100 == 0) fs::create_directories(fmt::format("{}/d{}", home, i / 100));
    writeFile(fmt::format("{}/d{}/p{}.html", home, i / 100, i), pageText(100'000, i));
  }
  const std::string tar = root + "/in.tar";
  if (!tool("tar", {"-C", root, "-cf", tar, "stage"})) return state.SkipWithError("tar -cf");
  fs::remove_all(root + "/stage");
  const double bytes = static_cast<double>(fs::file_size(tar));
  for (auto _ : state) {
    base::unique_fd in(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
    base::unique_fd out(
        ::open((root + "/out.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto r = backup::internal::rewriteTar(in.get(), out.get(), "stage/", "");
    auto t1 = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds() - c0;
    if (r.error) return state.SkipWithError(r.error->message().c_str());
    state.counters["members"] = static_cast<double>(r.value);
    state.counters["MB_per_s"] = bytes / 1e6 / seconds(t1 - t0);
    state.counters["MB_per_cpu_s"] = bytes / 1e6 / cpu;
    state.counters["ratio"] = bytes / static_cast<double>(fs::file_size(root + "/out.tar.gz"));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ExportRewrite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A folder of 5,001 files in a real snapshot, browsed through the manager (cap and truncation).
void BM_Browse5001(benchmark::State& state) {
  if (!kPrivate) return state.SkipWithError("needs root and a private mount namespace");
  for (int i = 0; i < 5001; ++i) put(fmt::format("/home/bro/public_html/many/f{}.txt", i), "x");
  execx::OS os;
  sys::Env env(os);
  backup::Manager m(env, nullptr);
  auto ctx = base::Context::background();
  backup::Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/browse"};
  auto b = backup::internal::resticBase(d);
  if (!b || !backup::internal::ensureRepo(ctx, m, d, *b)) return state.SkipWithError("repository");
  auto made = backup::internal::run(
      ctx, m,
      b->Cmd({"backup", "/home/bro", "--tag", "account:bro", "--json"}, std::chrono::hours(1)));
  auto points = m.List(ctx, "bro", d);
  if (!made.ok() || !points || points->empty()) return state.SkipWithError("snapshot");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = m.Browse(ctx, "bro", d, points->front().id, "public_html/many");
    auto t1 = std::chrono::steady_clock::now();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["browse_s"] = seconds(t1 - t0);
    state.counters["entries"] = static_cast<double>(r->entries.size());
    state.counters["truncated"] = r->truncated ? 1 : 0;
  }
  fs::remove_all("/home/bro");
  fs::remove_all("/var/backups/browse");
}
BENCHMARK(BM_Browse5001)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
