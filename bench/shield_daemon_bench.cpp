// The shield daemon's own costs, beside the engine's (shield_bench.cpp).
//   BM_DaemonIdleTurn:  one loop turn of a daemon following 500 sites whose logs stay quiet, the
//                       clock moving a second per turn (the sites, lists and counters are looked
//                       at on their own turns); reports the CPU share of a core at one turn a
//                       second.
//   BM_DaemonLists:     reputation lists of 1,000,000 ranges in the real kernel (a private network
//                       namespace; root): the first apply at start, an unchanged list touched
//                       (counts nft runs and list writes: none wanted), a list with 1% of its
//                       ranges replaced (a day's update), a wholly new list and another wholly new
//                       one after it (the kernel's sets then sized by the first), each timed over
//                       the loop turns that read and apply it, with the spans its list writes sent,
//                       the time of the list write alone (from the call until the kernel answers
//                       the commit) and of the difference that decides the write (the table
//                       itself: its nft script's size). The lists are three quarters IPv4 /24
//                       networks and a quarter IPv6 /64 networks, no single addresses.
//   BM_DaemonAtCaps:    the daemon with its engine at its cap of tracked addresses and as many
//                       bans as the kernel's ban set holds, after a loop turn that writes the maps
//                       and a save of the state; reports the resident memory.
//   BM_DaemonReplay:    the whole loop (read, parse, score, meter, lists, escalation, map files)
//                       over one million generated lines of 300 sites at 2,000 lines a second of
//                       the daemon's clock (arg 0) and at 40,000 (arg 1), in mode enforce on an
//                       nginx node: browsers (40,000 addresses, a third IPv6, tens of thousands
//                       of user agents and paths, long queries, referrers), AI crawlers (60),
//                       verified crawlers (1,788), fake crawlers, credential stuffers (319), 404
//                       scanners (216), bad bots (120) and flooders (4). Reports lines a second per
//                       core of the loop thread (its CPU time), the nft runs and web-server reloads
//                       it asked for, and the events. Arg 2: the replay of arg 0 with every reload
//                       parsing a configuration of 1,000 sites as nginx would
//                       (QUILLMAR_BENCH_NGINX_SITES): the daemon's reload commands and its
//                       children's CPU time. Arg 3: every line appended at once to the logs of a
//                       freshly started daemon, then five turns (the logs are read in the first);
//                       arg 4: the same in mode observe. The policy names 20 AI crawlers, as a
//                       node's does. QUILLMAR_BENCH_F2B_LINES names a file to copy the lines to
//                       (for fail2ban-regex on the same lines). The truth set as the events tell
//                       it: the browsers and verified crawlers restricted (challenge, tarpit or
//                       ban: none wanted) and the fake crawlers, stuffers, scanners, bad bots and
//                       flooders acted upon; the growth of resident memory over the replay.
//                       QUILLMAR_BENCH_VERDICTS names a file to write the actions of arg 0 to
//                       (action, address, site, reason; one a line, in order), to compare two
//                       builds' verdicts on the same lines.
//   BM_DaemonVsFail2ban: the replay at 40,000 lines a second and fail2ban-regex over the same
//                       lines (a 404-scan filter), in turns; the medians of lines a second per
//                       core of each and their ratio (see the function for the settings).
//   BM_DaemonNode:      the replay as a node runs it: the daemon started with Init and Run (its
//                       own threads, its real clock), 300 sites of a sites.json as the agent
//                       writes it, the policy as shield.apply writes it, crawler checks through
//                       the daemon's DNS client to a name server of the bench's on 127.0.0.1
//                       (the verified crawlers' names lead back to them, the fake ones have
//                       none); the million lines appended at once to the logs of the freshly
//                       started daemon, in mode enforce and in mode observe, then fail2ban-regex
//                       and a plain split-and-score over the same lines, in turns (each round's
//                       figures with the load on standard error). Reports lines a second per
//                       core of the loop thread and of the whole daemon (all its threads but the
//                       name server's), the CPU seconds per million lines of the loop
//                       and of the daemon's other threads (the name server's apart), the ratio
//                       to fail2ban-regex, and the truth set. Build as the run command does
//                       (RelWithDebInfo, no sanitizers): cmake -S . -B build-bench -G Ninja
//                       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_BENCH=ON. fail2ban-regex
//                       runs from a private tree: apt-get download fail2ban, dpkg-deb -x, and
//                       QUILLMAR_BENCH_F2B naming a script that runs it with PYTHONPATH set.
//   BM_DaemonCheckFlood: the browser check on its unix socket (root) as nginx drives it under a
//                       flood of visitors who do not wait for the answer: arg threads each
//                       connect without blocking, send a check request and close at once (nginx's
//                       connection for a visitor gone), for 5 s, while a visitor who waits
//                       connects the same way every 2 ms and reads the page. Reports the flood's
//                       requests a second, the share of the waiting visitor's connects refused
//                       with EAGAIN (a full listen queue: nginx answers 502) and the pages read.
// Peak RSS is reported as a counter (BM_DaemonLists: the daemon's stretches alone). Run pinned:
// taskset -c 2-7 bench_shield_daemon.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "execx/execx.h"
#include "shield/daemon.h"
#include "shield/engine.h"
#include "shield/nft.h"

namespace {

using namespace quillmar;
using namespace quillmar::shield;

double daemonPeakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The highest resident memory over stretches of the run, leaving out what the bench does between
// them (making the next list): the kernel's high-water mark is reset at each stretch's start.
struct DaemonPeak {
  void Reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
  void Take() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) mib = std::max(mib, std::stod(line.substr(6)) / 1024.0);
    }
  }
  double mib = 0;
};

std::string daemonBenchDir(const char* name) {
  const char* d = std::getenv("QUILLMAR_BENCH_DIR");
  std::string dir = fmt::format("{}/shield-daemon-{}", d && *d ? d : "/tmp", name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void daemonWrite(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Paths daemonPaths(const std::string& dir) {
  return {.policy = dir + "/policy.json",
          .sites = dir + "/sites.json",
          .lists = dir + "/lists.json",
          .maps = dir + "/maps",
          .state = dir + "/state/state.json",
          .secret = dir + "/state/secret",
          .events = dir + "/log/events.log",
          .audit = dir + "/audit.log",
          .socket = dir + "/run/shield.sock",
          .challenge = "127.0.0.1:0"};
}

// The machine with nothing behind it; counts what the daemon asks.
class QuietPlatform final : public Platform {
 public:
  base::Result<void> Nft(const base::Context&, const std::string&) override {
    ++nft;
    return {};
  }
  base::Result<void> WriteLists(const base::Context&, const std::vector<ListWrite>&) override {
    ++nft;
    return {};
  }
  base::Result<Counters> ReadCounters(const base::Context&) override { return Counters{}; }
  base::Result<void> ReloadWeb(const base::Context&, const std::string&) override { return {}; }
  std::vector<std::string> LocalAddrs() override { return {}; }
  int nft = 0;
};

// The real nft, counted.
class CountingPlatform final : public Platform {
 public:
  explicit CountingPlatform(execx::Runner& run) : sys_(run) {}
  base::Result<void> Nft(const base::Context& ctx, const std::string& script) override {
    ++nft;
    script_bytes += script.size();
    return sys_.Nft(ctx, script);
  }
  base::Result<void> WriteLists(const base::Context& ctx,
                                const std::vector<ListWrite>& writes) override {
    ++nft;
    for (const ListWrite& w : writes) spans += w.remove.Len() + w.add.Len();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sys_.WriteLists(ctx, writes);
    write_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }
  base::Result<Counters> ReadCounters(const base::Context& ctx) override {
    return sys_.ReadCounters(ctx);
  }
  base::Result<void> ReloadWeb(const base::Context&, const std::string&) override { return {}; }
  std::vector<std::string> LocalAddrs() override { return {}; }
  int nft = 0;  // nft scripts and list writes
  std::size_t script_bytes = 0;
  std::size_t spans = 0;  // spans deleted or added by list writes
  double write_s = 0;     // time spent in list writes

 private:
  SystemPlatform sys_;
};

void BM_DaemonIdleTurn(benchmark::State& state) {
  const std::string dir = daemonBenchDir("idle");
  std::string sites = R"({"web_server":"nginx","sites":[)";
  for (int i = 0; i < 500; ++i) {
    const std::string log = fmt::format("{}/logs/site{}.example.log", dir, i);
    daemonWrite(log, fmt::format("203.0.113.{} - - [15/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" "
                                 "200 512 \"-\" \"Mozilla/5.0\"\n",
                                 i % 250));
    sites += fmt::format(R"({}{{"vhost":"site{}.example","names":["site{}.example"],)"
                         R"("access_log":"{}"}})",
                         i ? "," : "", i, i, log);
  }
  daemonWrite(dir + "/sites.json", sites + "]}");
  daemonWrite(dir + "/policy.json", R"({"mode":"enforce"})");
  QuietPlatform platform;
  Daemon d(platform, daemonPaths(dir));
  const base::Context ctx = base::Context::background();
  if (auto r = d.Init(ctx); !r.ok()) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  base::Time now = base::Time::now();
  d.Step(ctx, now);  // the first turn opens every log
  std::int64_t turns = 0;
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    now = now + std::chrono::seconds(1);
    d.Step(ctx, now);
    ++turns;
  }
  const double cpu = cpuSeconds() - cpu0;
  state.counters["cpu_pct_of_core_at_1_turn_per_s"] = 100.0 * cpu / static_cast<double>(turns);
  state.counters["nft_runs"] = platform.nft;
  state.counters["peak_rss_MiB"] = daemonPeakRSSMiB();
}
BENCHMARK(BM_DaemonIdleTurn)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A million ranges, a quarter IPv6; with every > 0 each every-th range is drawn anew.
std::vector<std::string> listEntries(std::uint64_t seed, int every = 0) {
  std::mt19937_64 rng(seed), other(seed + 1000);
  std::vector<std::string> out;
  out.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    const bool anew = every > 0 && i % every == every - 1;
    if (i % 4 == 3) {
      std::uint64_t x = rng(), y = rng();
      if (anew) x = other(), y = other();
      out.push_back(fmt::format("2001:db8:{:x}:{:x}::/64", x & 0xffff, y & 0xffff));
    } else {
      auto v = static_cast<std::uint32_t>(rng());
      if (anew) v = static_cast<std::uint32_t>(other());
      out.push_back(fmt::format("{}.{}.{}.0/24", v >> 24, (v >> 16) & 255, (v >> 8) & 255));
    }
  }
  return out;
}

std::string listsJSON(const std::vector<std::string>& entries, const std::string& version) {
  std::string out = fmt::format(R"({{"version":"{}","ipdb":[)", version);
  out.reserve(24'000'000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += entries[i];
    out += '"';
  }
  return out + "]}";
}

void BM_DaemonLists(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (nft in a private network namespace)");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("unshare(CLONE_NEWNET) failed");
    return;
  }
  const std::string dir = daemonBenchDir("lists");
  daemonWrite(dir + "/policy.json", R"({"mode":"enforce","ipdb":{"enabled":true}})");
  // The lists in the order the daemon meets them: seed and share drawn anew.
  const std::pair<std::uint64_t, int> lists[] = {{1, 0}, {1, 100}, {2, 0}, {3, 0}};
  // The difference that decides each write, from the list before it (the bench's own memory,
  // freed before the daemon starts).
  double delta_s[4] = {};
  {
    Ranges before = Ranges::New(listEntries(lists[0].first, lists[0].second));
    for (int i = 1; i < 4; ++i) {
      Ranges next = Ranges::New(listEntries(lists[i].first, lists[i].second));
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ListDelta("ipdb", &before, next));
      delta_s[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      before = next;
    }
  }
  auto writeList = [&](int i) {
    daemonWrite(dir + "/lists.json",
                listsJSON(listEntries(lists[i].first, lists[i].second), fmt::format("v{}", i + 1)));
  };
  writeList(0);
  DaemonPeak peak;
  execx::OS os;
  CountingPlatform platform(os);
  const base::Context ctx = base::Context::background();
  double first = 0, unchanged = 0;
  int unchanged_runs = 0;
  std::size_t first_bytes = 0, first_spans = 0;
  double first_write = 0;
  for (auto _ : state) {
    peak.Reset();
    auto t0 = std::chrono::steady_clock::now();
    Daemon d(platform, daemonPaths(dir));
    if (auto r = d.Init(ctx); !r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    first = std::chrono::duration<double>(t1 - t0).count();
    first_bytes = platform.script_bytes;
    first_spans = platform.spans;
    first_write = platform.write_s;
    base::Time now = base::Time::now();
    // Touched with the same content: read and compared, no nft.
    ::utimensat(AT_FDCWD, (dir + "/lists.json").c_str(), nullptr, 0);
    platform.nft = 0;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) d.Step(ctx, now = now + std::chrono::seconds(1));
    unchanged = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unchanged_runs = platform.nft;
    // Other lists: read, compared and written to the kernel within the turns that look at them.
    int step = 0;
    for (const char* name : {"updated", "replaced", "replaced_again"}) {
      peak.Take();
      writeList(++step);
      peak.Reset();
      platform.nft = 0;
      platform.script_bytes = 0;
      platform.spans = 0;
      platform.write_s = 0;
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 5; ++i) d.Step(ctx, now = now + std::chrono::seconds(1));
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters[fmt::format("{}_apply_s", name)] = s;
      state.counters[fmt::format("{}_nft_runs", name)] = platform.nft;
      state.counters[fmt::format("{}_spans_sent", name)] = static_cast<double>(platform.spans);
      state.counters[fmt::format("{}_list_write_s", name)] = platform.write_s;
      state.counters[fmt::format("{}_delta_s", name)] = delta_s[step];
    }
    peak.Take();
  }
  state.counters["first_apply_s"] = first;
  state.counters["first_script_MiB"] = static_cast<double>(first_bytes) / (1 << 20);
  state.counters["first_spans_sent"] = static_cast<double>(first_spans);
  state.counters["first_list_write_s"] = first_write;
  state.counters["unchanged_s"] = unchanged;
  state.counters["unchanged_nft_runs"] = unchanged_runs;
  state.counters["peak_rss_MiB"] = peak.mib;
}
BENCHMARK(BM_DaemonLists)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonAtCaps(benchmark::State& state) {
  const std::string dir = daemonBenchDir("caps");
  daemonWrite(dir + "/policy.json", R"({"mode":"enforce","challenge_at":1000,"tarpit_at":2000,)"
                                    R"("ban_at":3000})");
  QuietPlatform platform;
  const base::Context ctx = base::Context::background();
  double rss = 0, turn_ms = 0;
  for (auto _ : state) {
    Daemon d(platform, daemonPaths(dir));
    if (auto r = d.Init(ctx); !r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    const base::Time now = base::Time::now();
    for (std::uint32_t i = 0; i < Engine::kMaxTracked; ++i) {
      const std::uint32_t v = 0x17000000u + i * 13u;
      (void)d.engine().ObserveWAF(
          now, fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255), "",
          {});
    }
    for (std::uint32_t i = 0; i < 262144; ++i) {
      const std::uint32_t v = 0x2d000000u + i * 7u;
      (void)d.store().SetIP(
          {.ip = fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255),
           .state = "ban",
           .until = now + std::chrono::hours(1),
           .reason = "over the request limit",
           .source = "auto"});
    }
    const auto t0 = std::chrono::steady_clock::now();
    d.Step(ctx, now + std::chrono::seconds(1));
    turn_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (void)d.store().Save();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
    }
  }
  state.counters["tracked"] = static_cast<double>(Engine::kMaxTracked);
  state.counters["turn_with_maps_ms"] = turn_ms;
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = daemonPeakRSSMiB();
}
BENCHMARK(BM_DaemonAtCaps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time set by the bench; intervals on the real clock.
class ReplayClock final : public base::Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall() const override { return wall_; }
  bool sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    return ctx.sleep_for(d);
  }
  System::time_point wall_{};
};

// What the daemon's reloads cost its children: every nginx or systemctl command it runs is one
// parse of a whole configuration of many sites (nginx -t parses it; systemctl reload nginx runs
// nginx -s reload, which parses it before it signals the master), run here as
// nginx -t -q on a configuration of the bench's own, counted.
class ParseRunner final : public execx::Runner {
 public:
  explicit ParseRunner(std::string dir) : dir_(std::move(dir)) {}
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    if (cmd.Name == "nginx" && !cmd.Args.empty() && cmd.Args[0] == "-t") ++tests;
    if (cmd.Name == "systemctl" ||
        (cmd.Name == "nginx" && !cmd.Args.empty() && cmd.Args[0] == "-s")) {
      ++reloads;
    }
    return os_.Run(ctx,
                   {.Name = "nginx", .Args = {"-t", "-q", "-p", dir_, "-c", dir_ + "/nginx.conf"}});
  }
  int tests = 0, reloads = 0;

 private:
  std::string dir_;
  execx::OS os_;
};

// A configuration of n sites reading the shield's map files in dir/maps.
void nginxTree(const std::string& dir, int n) {
  std::string c = fmt::format(
      "pid {0}/nginx.pid;\nerror_log {0}/error.log;\nevents {{}}\nhttp {{\n"
      "server_names_hash_bucket_size 128;\nserver_names_hash_max_size 65536;\n"
      "geo $quillmar_ip {{ default -; include {0}/maps/ip.geo; }}\n"
      "map $host $quillmar_wl {{ hostnames; default 0; include {0}/maps/wl.nginx; }}\n"
      "map $host $quillmar_site {{ hostnames; default -; include {0}/maps/site.nginx; }}\n",
      dir);
  for (int i = 0; i < n; ++i) {
    c += fmt::format(
        "server {{ listen 127.0.0.1:18080; server_name site{1}.example www.site{1}.example; "
        "root {0}/www; access_log {0}/logs/site{1}.log; location / {{ try_files $uri /index.php; "
        "}} location ~ \\.php$ {{ return 404; }} }}\n",
        dir, i);
  }
  daemonWrite(dir + "/nginx.conf", c + "}\n");
  std::filesystem::create_directories(dir + "/logs");
}

double childCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The machine with nothing behind it, counting nft runs and reloads; with a runner, reloads go
// through the daemon's own reload of nginx.
class ReplayPlatform final : public Platform {
 public:
  ReplayPlatform() = default;
  explicit ReplayPlatform(execx::Runner& run) : sys_(std::make_unique<SystemPlatform>(run)) {}
  base::Result<void> Nft(const base::Context&, const std::string&) override {
    ++nft;
    return {};
  }
  base::Result<void> WriteLists(const base::Context&, const std::vector<ListWrite>&) override {
    ++lists;
    return {};
  }
  base::Result<Counters> ReadCounters(const base::Context&) override { return Counters{}; }
  base::Result<void> ReloadWeb(const base::Context& ctx, const std::string& web) override {
    ++reloads;
    if (sys_) return sys_->ReloadWeb(ctx, web);
    return {};
  }
  std::vector<std::string> LocalAddrs() override { return {}; }
  int nft = 0, lists = 0, reloads = 0;

 private:
  std::unique_ptr<SystemPlatform> sys_;
};

// Crawlers under 66.249.0.0/16 have names in googlebot.com that lead back to them.
class ReplayResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupAddr(const base::Context&,
                                                    const std::string& a) override {
    if (!a.starts_with("66.249.")) return base::Error("lookup " + a + ": no such host");
    std::string n = a;
    std::replace(n.begin(), n.end(), '.', '-');
    return std::vector<std::string>{"crawl-" + n + ".googlebot.com."};
  }
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    const std::string& h) override {
    std::string a = h.substr(6, h.find('.') - 6);
    std::replace(a.begin(), a.end(), '-', '.');
    return std::vector<std::string>{a};
  }
};

struct ReplayLine {
  int site;
  std::string text;
};

// A browser's user agent: two in five browsers send one of a few common agents, the others one
// of tens of thousands (versions, builds, phone models and in-app browsers differ), as a node's
// visitors do. The same browser always sends the same agent.
std::string browserAgent(std::uint32_t browser) {
  static const char* const kCommon[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/125.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0",
      "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Mobile Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0"};
  std::mt19937_64 rng(0x5eed0000u + browser);
  auto pick = [&](std::uint64_t n) { return static_cast<unsigned>(rng() % n); };
  if (pick(5) < 2) return kCommon[pick(std::size(kCommon))];
  switch (pick(5)) {
    case 0:
      return fmt::format(
          "Mozilla/5.0 (Linux; Android {}; SM-{}{}{}) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/{}.0.{}.{} Mobile Safari/537.36",
          10 + pick(5), "AGSN"[pick(4)], 100 + pick(900), "BFUN"[pick(4)], 110 + pick(17),
          6000 + pick(600), pick(200));
    case 1:
      return fmt::format(
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_{}_{} like Mac OS X) AppleWebKit/605.1.15 "
          "(KHTML, like Gecko) Mobile/15E148 [FBAN/FBIOS;FBAV/{}.0.0.{}.{};FBBV/{};FBDV/"
          "iPhone{},{};FBMD/iPhone;FBSN/iOS;FBSV/17.{};FBSS/3;FBID/phone;FBLC/en_US;FBOP/5]",
          pick(7), pick(3), 440 + pick(30), 20 + pick(40), 100 + pick(20),
          600000000 + pick(9999999), 12 + pick(5), 1 + pick(8), pick(7));
    case 2:
      return fmt::format("Mozilla/5.0 (X11; Linux x86_64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0",
                         100 + pick(29));
    case 3:
      return fmt::format(
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/{0}.0.0.0 Safari/537.36 Edg/{0}.0.{1}.{2}",
          110 + pick(17), 2000 + pick(900), pick(100));
    default:
      return fmt::format(
          "Mozilla/5.0 (Linux; Android {}; {} Build/{}{}.{}.{}) AppleWebKit/537.36 (KHTML, like "
          "Gecko) Version/4.0 Chrome/{}.0.{}.{} Mobile Safari/537.36 Instagram {}.0.0.{}.{}",
          11 + pick(4), std::array{"Pixel 7", "Redmi Note 12", "moto g(60)", "CPH2305"}[pick(4)],
          "TSQU"[pick(4)], 1 + pick(3), 230000 + pick(9999), pick(100), 115 + pick(12),
          6000 + pick(600), pick(200), 300 + pick(40), 10 + pick(30), 100 + pick(50));
  }
}

// The addresses of the replay's clients by kind: IPv4 from a first byte of its own, the browsers
// one in three on IPv6 (2a02::/16).
std::string replayV4(std::uint32_t base, std::uint32_t i) {
  const std::uint32_t v = base + i * 7u;
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}
constexpr std::uint32_t kReplayBrowsers = 40000;
std::string browserAddr(std::uint32_t i) {
  if (i % 3 != 2) return replayV4(0x17000000u, i);
  std::mt19937_64 rng(0xa6a6u + i);
  const std::uint64_t a = rng(), b = rng();
  return fmt::format("2a02:{:x}:{:x}:{:x}:{:x}:{:x}:{:x}:{:x}", a & 0xffff, (a >> 16) & 0xffff,
                     (a >> 32) & 0xffff, 1 + (b & 0xfffe), (b >> 16) & 0xffff, (b >> 32) & 0xffff,
                     (b >> 48) & 0xffff);
}

// A page or file a browser asks for: tens of thousands of distinct paths, assets with version
// queries, pages with long tracking queries, searches.
std::string browserTarget(std::mt19937_64& rng, int& status) {
  auto pick = [&](std::uint64_t n) { return static_cast<unsigned>(rng() % n); };
  static const char* const kSections[] = {"blog", "news", "product", "category", "tag", "recipes"};
  static const char* const kWords[] = {"garden", "summer", "winter", "best", "cheap",  "red",
                                       "shoes",  "travel", "guide",  "how",  "review", "2024"};
  status = pick(40) == 0 ? 304 : 200;
  const unsigned k = pick(100);
  if (k < 5) return "/";
  if (k < 35) {
    std::string t = fmt::format("/{}/{}-{}-{}/", kSections[pick(6)], kWords[pick(12)],
                                kWords[pick(12)], pick(20000));
    if (pick(3) == 0) {
      t += fmt::format(
          "?utm_source={}&utm_medium=social&utm_campaign=spring-sale-{}&fbclid=IwAR{:016x}{:016x}",
          std::array{"facebook", "newsletter", "twitter"}[pick(3)], pick(50), rng(), rng());
    }
    return t;
  }
  if (k < 75) {
    switch (pick(6)) {
      case 0:
        return fmt::format("/wp-content/uploads/2024/{:02}/img-{}-1024x768.jpg", 1 + pick(12),
                           pick(30000));
      case 1:
        return fmt::format("/wp-content/uploads/2023/{:02}/photo-{}-scaled.webp", 1 + pick(12),
                           pick(30000));
      case 2:
        return fmt::format("/wp-content/themes/theme{}/assets/css/main.css?ver=6.4.{}", pick(40),
                           pick(4));
      case 3:
        return fmt::format("/wp-includes/js/jquery/jquery.min.js?ver=3.7.{}", pick(2));
      case 4:
        return fmt::format("/wp-content/plugins/plugin{}/assets/fonts/icons.woff2", pick(200));
      default:
        if (pick(8) == 0) status = 404;
        return "/favicon.ico";
    }
  }
  if (k < 85) {
    return fmt::format("/wp-admin/admin-ajax.php?action=load_more&page={}&nonce={:010x}", pick(20),
                       rng() & 0xffffffffffu);
  }
  if (k < 95) {
    return fmt::format("/?s={}+{}+{}&post_type=product&page={}", kWords[pick(12)], kWords[pick(12)],
                       kWords[pick(12)], 1 + pick(9));
  }
  return fmt::format("/index.php?route=product/product&product_id={}&path={}_{}", pick(50000),
                     pick(100), pick(100));
}

// One million lines: per line a kind of client, with the truth set's address counts. The
// browsers' traffic is a node's: 40,000 addresses (a third IPv6), each with its own user agent
// (tens of thousands distinct), mostly on one site, tens of thousands of paths with long queries,
// referrers, HTTP/1.1 and HTTP/2.0.
std::vector<ReplayLine> replayLines() {
  std::mt19937_64 rng(61);
  auto pick = [&](std::uint64_t n) { return static_cast<int>(rng() % n); };
  static const char* const kProbes[] = {"/.env", "/.git/config", "/wp-config.php.bak",
                                        "/phpinfo.php", "/backup.sql"};
  static const char* const kAIBots[] = {
      "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
      "+https://openai.com/gptbot)",
      "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
      "+claudebot@anthropic.com)",
      "CCBot/2.0 (https://commoncrawl.org/faq/)",
      "Mozilla/5.0 (compatible; Bytespider; spider-feedback@bytedance.com) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Chrome/70.0.0.0 Safari/537.36"};
  std::vector<std::string> agents(kReplayBrowsers), addrs(kReplayBrowsers);
  for (std::uint32_t b = 0; b < kReplayBrowsers; ++b) {
    agents[b] = browserAgent(b);
    addrs[b] = browserAddr(b);
  }
  const std::string googlebot =
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
  std::vector<ReplayLine> out;
  out.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) {
    const int kind = pick(1000);
    int site = pick(300);
    std::string ip, method = "GET", path, referer = "-", ua, proto = "HTTP/1.1";
    int status = 200;
    if (kind < 845) {  // browsers, mostly on a site of their own
      const auto b = static_cast<std::uint32_t>(pick(kReplayBrowsers));
      if (pick(10) != 0) site = static_cast<int>(b % 300);
      ip = addrs[b];
      ua = agents[b];
      path = browserTarget(rng, status);
      if (pick(2) == 0) proto = "HTTP/2.0";
      const int r = pick(10);
      if (r < 4) {
        referer = fmt::format("https://site{}.example/{}/", site,
                              std::array{"blog", "shop", "news", "about"}[pick(4)]);
      } else if (r < 6) {
        referer = "https://www.google.com/";
      } else if (r < 7) {
        referer = fmt::format(
            "https://l.facebook.com/l.php?u=https%3A%2F%2Fsite{}.example%2F&h=AT{:016x}", site,
            rng());
      }
      if (pick(400) == 0) {
        method = "POST";
        path = "/wp-login.php";
      }
    } else if (kind < 850) {  // AI crawlers, refused by the web server
      ip = replayV4(0x14000000u, static_cast<std::uint32_t>(pick(60)));
      ua = kAIBots[pick(4)];
      path = fmt::format("/blog/post-{}/", pick(20000));
      status = 403;
    } else if (kind < 920) {  // crawlers, a few of them fake
      const int c = pick(1788);
      ip = c < 1700 ? fmt::format("66.249.{}.{}", 64 + c / 250, c % 250 + 1)
                    : replayV4(0x2d000000u, static_cast<std::uint32_t>(c));
      path = "/blog/post-" + std::to_string(pick(5000)) + "/";
      ua = googlebot;
    } else if (kind < 950) {  // credential stuffers
      ip = replayV4(0x25000000u, static_cast<std::uint32_t>(pick(319)));
      method = "POST";
      path = pick(2) ? "/wp-login.php" : "/xmlrpc.php";
      ua = agents[static_cast<std::size_t>(pick(6))];
    } else if (kind < 970) {  // 404 scanners
      ip = replayV4(0x29000000u, static_cast<std::uint32_t>(pick(216)));
      path = pick(5) == 0 ? kProbes[pick(5)] : "/old-" + std::to_string(pick(100000));
      status = 404;
      ua = agents[static_cast<std::size_t>(pick(6))];
    } else if (kind < 980) {  // bad bots
      ip = replayV4(0x31000000u, static_cast<std::uint32_t>(pick(120)));
      path = "/?p=" + std::to_string(pick(100000));
      ua = "python-requests/2.31.0";
    } else {  // flooders
      ip = replayV4(0x35000000u, static_cast<std::uint32_t>(pick(4)));
      site = pick(3);
      path = "/?s=" + std::to_string(pick(1000000));
      ua = agents[static_cast<std::size_t>(pick(6))];
    }
    out.push_back(
        {site, fmt::format("{} - - [16/Dec/2026:08:00:00 +0000] \"{} {} {}\" {} {} "
                           "\"{}\" \"{}\"\n",
                           ip, method, path, proto, status, 200 + pick(40000), referer, ua)});
  }
  return out;
}

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The resident memory's high-water mark over a stretch, above what was resident at its start:
// the daemon's own growth beside the bench's lines (the kernel's mark is reset at the start).
struct Growth {
  Growth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base = statusMiB("VmRSS:");
  }
  double MiB() const { return statusMiB("VmHWM:") - base; }
  static double statusMiB(std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
  }
  double base = 0;
};

// The replay's truth set: which kinds of client the loop acted on (challenge, tarpit or ban; in
// mode observe, would have), by the first byte of their addresses, from its event log.
struct Truth {
  std::set<std::string> browsers, crawlers, fakes, stuffers, scanners, bad_bots, flooders;
  int site_checks = 0;
};

Truth truthOf(const std::string& events_log) {
  Truth t;
  std::ifstream log(events_log);
  for (std::string line; std::getline(log, line);) {
    Event e;
    if (!json::decode(line, e).ok()) continue;
    // In mode observe, what the loop would have done.
    std::string_view action = e.action;
    if (action.starts_with("observe:")) action.remove_prefix(8);
    if (action == "site-challenge") ++t.site_checks;
    if (action != "challenge" && action != "tarpit" && action != "ban") continue;
    const std::string first =
        e.ip.starts_with("2a02:") ? "23" : e.ip.substr(0, e.ip.find('.'));  // browsers on IPv6
    std::set<std::string>* kind = first == "23"   ? &t.browsers
                                  : first == "66" ? &t.crawlers
                                  : first == "45" ? &t.fakes
                                  : first == "37" ? &t.stuffers
                                  : first == "41" ? &t.scanners
                                  : first == "49" ? &t.bad_bots
                                  : first == "53" ? &t.flooders
                                                  : nullptr;
    if (kind) kind->insert(e.ip);
  }
  return t;
}

struct ReplayRun {
  double loop_cpu = 0, child_cpu = 0, growth_mib = 0;
  std::size_t events = 0;
  int reloads = 0, nft = 0, list_writes = 0, tests = 0, reload_runs = 0;
  Truth truth;
};

// One replay of the lines through a new daemon at per_second lines a second of its clock; with
// nginx_sites > 0 its reloads parse a configuration of that many sites.
// The AI crawlers a node's policy names, as the panel hands them over.
constexpr const char* kReplayAIBots =
    R"(["GPTBot","ChatGPT-User","OAI-SearchBot","ClaudeBot","Claude-Web","anthropic-ai","CCBot",)"
    R"("Bytespider","PerplexityBot","Google-Extended","Amazonbot","Applebot-Extended","cohere-ai",)"
    R"("Diffbot","FacebookBot","Meta-ExternalAgent","ImagesiftBot","Omgilibot","YouBot","Timpibot"])";

base::Result<ReplayRun> replay(const std::vector<ReplayLine>& lines, int per_second,
                               int nginx_sites, const std::string& mode = "enforce") {
  const std::string dir = daemonBenchDir("replay");
  // Its logs run to hundreds of MB: the folder goes when the replay ends, whichever way.
  const struct Remove {
    const std::string& dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  ParseRunner runner(dir);
  if (nginx_sites > 0) nginxTree(dir, nginx_sites);
  ReplayPlatform platform = nginx_sites > 0 ? ReplayPlatform(runner) : ReplayPlatform();
  std::string sites = R"({"web_server":"nginx","sites":[)";
  std::vector<std::string> logs;
  for (int i = 0; i < 300; ++i) {
    logs.push_back(fmt::format("{}/logs/site{}.example.log", dir, i));
    daemonWrite(logs.back(), "");
    sites += fmt::format(R"({}{{"vhost":"site{}.example","names":["site{}.example"],)"
                         R"("access_log":"{}"}})",
                         i ? "," : "", i, i, logs.back());
  }
  daemonWrite(dir + "/sites.json", sites + "]}");
  daemonWrite(dir + "/policy.json",
              fmt::format(R"({{"mode":"{}","ai_bots":{}}})", mode, kReplayAIBots));
  std::vector<std::ofstream> files;
  for (const std::string& l : logs) files.emplace_back(l, std::ios::binary | std::ios::app);
  // Each site's lines of a turn gather in a buffer as large as its largest turn needs, made
  // before the daemon's memory is watched.
  std::vector<std::string> chunk(300);
  {
    std::vector<std::size_t> most(300), turn(300);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (per_second > 0 && i % static_cast<std::size_t>(per_second) == 0) {
        std::fill(turn.begin(), turn.end(), 0);
      }
      const auto s = static_cast<std::size_t>(lines[i].site);
      turn[s] += lines[i].text.size();
      most[s] = std::max(most[s], turn[s]);
    }
    for (std::size_t s = 0; s < chunk.size(); ++s) chunk[s].reserve(most[s]);
  }
  ReplayRun run;
  {
    const Growth growth;
    ReplayClock clock;
    // The replay's clock starts now (the crawler verdicts are kept by the real clock), at a
    // minute's start.
    const auto start = std::chrono::system_clock::time_point(
        std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()));
    clock.wall_ = start;
    Daemon d(platform, daemonPaths(dir), std::make_shared<ReplayResolver>(), clock);
    const base::Context ctx = base::Context::background().with_cancel();
    QM_CHECK(d.Init(ctx));
    std::jthread bots([&] { d.engine().VerifyBots(ctx); });
    base::Time now = base::Time::from_unix(
        std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
    d.Step(ctx, now);
    const double child0 = childCPUSeconds();
    if (per_second == 0) {
      // Every line at once, then turns until the logs are read.
      for (std::string& c : chunk) c.clear();
      for (const ReplayLine& l : lines) chunk[static_cast<std::size_t>(l.site)] += l.text;
      for (std::size_t s = 0; s < chunk.size(); ++s) files[s] << chunk[s] << std::flush;
      for (int turn = 0; turn < 5; ++turn) {
        now = now + std::chrono::seconds(1);
        clock.wall_ = clock.wall_ + std::chrono::seconds(1);
        const double c0 = threadCPUSeconds();
        d.Step(ctx, now);
        run.loop_cpu += threadCPUSeconds() - c0;
      }
    }
    for (std::size_t at = 0; per_second > 0 && at < lines.size();
         at += static_cast<std::size_t>(per_second)) {
      for (std::string& c : chunk) c.clear();
      const std::size_t end = std::min(lines.size(), at + static_cast<std::size_t>(per_second));
      for (std::size_t i = at; i < end; ++i) {
        chunk[static_cast<std::size_t>(lines[i].site)] += lines[i].text;
      }
      for (std::size_t s = 0; s < chunk.size(); ++s) {
        if (!chunk[s].empty()) files[s] << chunk[s] << std::flush;
      }
      now = now + std::chrono::seconds(1);
      clock.wall_ = clock.wall_ + std::chrono::seconds(1);
      const double c0 = threadCPUSeconds();
      d.Step(ctx, now);
      run.loop_cpu += threadCPUSeconds() - c0;
    }
    run.growth_mib = growth.MiB();
    run.child_cpu = childCPUSeconds() - child0;
    ctx.cancel();
  }
  run.reloads = platform.reloads;
  run.nft = platform.nft;
  run.list_writes = platform.lists;
  run.tests = runner.tests;
  run.reload_runs = runner.reloads;
  std::ifstream log(dir + "/log/events.log");
  for (std::string l; std::getline(log, l);) ++run.events;
  run.truth = truthOf(dir + "/log/events.log");
  if (const char* f = std::getenv("QUILLMAR_BENCH_VERDICTS");
      f && *f && per_second == 2000 && nginx_sites == 0 && mode == "enforce") {
    std::ifstream events(dir + "/log/events.log");
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    for (std::string l; std::getline(events, l);) {
      Event e;
      if (json::decode(l, e).ok())
        out << e.action << ' ' << e.ip << ' ' << e.vhost << ' ' << e.reason << '\n';
    }
  }
  return run;
}

void truthCounters(benchmark::State& state, const Truth& t) {
  state.counters["browsers_restricted"] = static_cast<double>(t.browsers.size());
  state.counters["crawlers_restricted"] = static_cast<double>(t.crawlers.size());
  state.counters["fake_crawlers_acted_on"] = static_cast<double>(t.fakes.size());
  state.counters["stuffers_acted_on"] = static_cast<double>(t.stuffers.size());
  state.counters["scanners_acted_on"] = static_cast<double>(t.scanners.size());
  state.counters["bad_bots_acted_on"] = static_cast<double>(t.bad_bots.size());
  state.counters["flooders_acted_on"] = static_cast<double>(t.flooders.size());
  state.counters["site_checks"] = t.site_checks;
}

const std::vector<ReplayLine>& replayed() {
  static const std::vector<ReplayLine> lines = replayLines();
  return lines;
}

void BM_DaemonReplay(benchmark::State& state) {
  const std::vector<ReplayLine>& lines = replayed();
  if (const char* f = std::getenv("QUILLMAR_BENCH_F2B_LINES"); f && *f) {
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    for (const ReplayLine& l : lines) out << l.text;
  }
  const int per_second = state.range(0) == 1 ? 40000 : state.range(0) >= 3 ? 0 : 2000;
  // Arg 2: at 2,000 lines a second, the reloads parse a configuration of 1,000 sites
  // (QUILLMAR_BENCH_NGINX_SITES for another size).
  const bool parse = state.range(0) == 2;
  int nginx_sites = 1000;
  if (const char* n = std::getenv("QUILLMAR_BENCH_NGINX_SITES"); n && *n)
    nginx_sites = std::atoi(n);
  ReplayRun run;
  for (auto _ : state) {
    auto r = replay(lines, per_second, parse ? nginx_sites : 0,
                    state.range(0) == 4 ? "observe" : "enforce");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    run = std::move(*r);
  }
  state.counters["lines_per_s_per_core"] = static_cast<double>(lines.size()) / run.loop_cpu;
  state.counters["loop_cpu_s"] = run.loop_cpu;
  state.counters["nft_runs"] = run.nft;
  state.counters["list_writes"] = run.list_writes;
  state.counters["reloads"] = run.reloads;
  state.counters["rss_growth_MiB"] = run.growth_mib;
  if (parse) {
    state.counters["nginx_t_runs"] = run.tests;
    state.counters["reload_runs"] = run.reload_runs;
    state.counters["child_cpu_s"] = run.child_cpu;
    state.counters["nginx_sites"] = nginx_sites;
  }
  state.counters["events"] = static_cast<double>(run.events);
  truthCounters(state, run.truth);
}
BENCHMARK(BM_DaemonReplay)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// fail2ban-regex's CPU time (its children's included) over a file of lines, with a filter of
// its own; none when it cannot be run.
std::optional<double> fail2banCPU(const std::string& program, const std::string& log,
                                  const std::string& filter) {
  execx::OS os;
  const double c0 = childCPUSeconds();
  auto r = os.Run(
      base::Context::background(),
      {.Name = program, .Args = {"--usedns=no", log, filter}, .Timeout = std::chrono::minutes(30)});
  if (!r.ok() || r.value.Stdout.find("Lines: ") == std::string::npos) return std::nullopt;
  return childCPUSeconds() - c0;
}

// What fail2ban-regex is run with beside the replay: the program (QUILLMAR_BENCH_F2B names another
// than fail2ban-regex), the rounds (QUILLMAR_BENCH_ROUNDS, 3 unless set), the lines in one file,
// the first line alone (its start is taken off its time) and a filter of one failregex, the 404
// scan, with the date where nginx writes it; the files in a folder of QUILLMAR_BENCH_DIR's.
struct Fail2banInputs {
  std::string program;
  int rounds = 3;
  std::string dir, all, one, filter;
};

Fail2banInputs fail2banInputs(const std::vector<ReplayLine>& lines, const char* name) {
  Fail2banInputs in;
  const char* prog = std::getenv("QUILLMAR_BENCH_F2B");
  in.program = prog && *prog ? prog : "fail2ban-regex";
  if (const char* n = std::getenv("QUILLMAR_BENCH_ROUNDS"); n && *n) in.rounds = std::atoi(n);
  in.dir = daemonBenchDir(name);
  in.all = in.dir + "/lines.log";
  in.one = in.dir + "/one.log";
  in.filter = in.dir + "/scan404.conf";
  {
    std::ofstream out(in.all, std::ios::binary | std::ios::trunc);
    for (const ReplayLine& l : lines) out << l.text;
  }
  daemonWrite(in.one, lines.front().text);
  daemonWrite(in.filter,
              "[Definition]\n"
              "failregex = ^<HOST> \\- \\S+ \\[\\] \"(GET|POST|HEAD) \\S+ \\S+\" 404 .+$\n"
              "ignoreregex =\n"
              "datepattern = ^[^\\[]*\\[({DATE})\n");
  return in;
}

// The whole loop at the fast pace and fail2ban-regex over the same lines, taken in turns
// (QUILLMAR_BENCH_ROUNDS rounds, 3 unless set), with the medians of both and their ratio.
// fail2ban-regex (QUILLMAR_BENCH_F2B names another program) runs a filter of one failregex, the
// 404 scan, with the date where nginx writes it; its start (its run over the first line alone,
// each round) is taken off its time. The lines are written to a file of QUILLMAR_BENCH_DIR's.
void BM_DaemonVsFail2ban(benchmark::State& state) {
  const std::vector<ReplayLine>& lines = replayed();
  const auto [program, rounds, dir, all, one, filter] = fail2banInputs(lines, "fail2ban");
  std::vector<double> ours, theirs;
  ReplayRun run;
  bool have_f2b = true;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto r = replay(lines, 40000, 0);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      run = std::move(*r);
      ours.push_back(static_cast<double>(lines.size()) / run.loop_cpu);
      if (!have_f2b) continue;
      const auto start = fail2banCPU(program, one, filter);
      const auto whole = fail2banCPU(program, all, filter);
      if (!start || !whole) {
        have_f2b = false;
        continue;
      }
      theirs.push_back(static_cast<double>(lines.size() - 1) / (*whole - *start));
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["lines_per_s_per_core"] = median(ours);
  truthCounters(state, run.truth);
  if (!have_f2b) {
    state.SetLabel(program + " could not be run: no comparison");
    return;
  }
  state.counters["fail2ban_lines_per_s_per_core"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_DaemonVsFail2ban)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ----- the replay as a node runs it

// A name server on 127.0.0.1 that answers as the crawler operator's do: the replay's crawlers
// (66.249.0.0/16) have reverse names under googlebot.com whose forward look-up leads back to
// them; every other reverse name is unknown, so the fake crawlers fail their check.
class LocalNameServer {
 public:
  LocalNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    std::promise<pid_t> tid;
    auto got = tid.get_future();
    thread_ = std::jthread([this, &tid](std::stop_token st) {
      tid.set_value(::gettid());
      serve(st);
    });
    tid_ = got.get();
  }
  ~LocalNameServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LocalNameServer(const LocalNameServer&) = delete;
  LocalNameServer& operator=(const LocalNameServer&) = delete;

  bool Listening() const { return port_ != 0; }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }
  pid_t Tid() const { return tid_; }
  std::atomic<int> questions = 0;

 private:
  void serve(const std::stop_token& st) {
    unsigned char buf[512];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 17) continue;
      ++questions;
      std::string reply = answer(buf, static_cast<std::size_t>(n));
      if (reply.empty()) continue;
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
    }
  }

  // The reply to one question: the header and question echoed, with one answer or none.
  static std::string answer(const unsigned char* q, std::size_t n) {
    std::string name;
    std::size_t at = 12;
    while (at < n && q[at] != 0) {
      const std::size_t len = q[at];
      if (len > 63 || at + 1 + len >= n) return "";
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i) {
        name += static_cast<char>(std::tolower(q[at + 1 + i]));
      }
      at += 1 + len;
    }
    if (at + 5 > n) return "";
    at += 5;  // the root label, the type and the class
    const int type = q[at - 4] << 8 | q[at - 3];
    std::string reply(reinterpret_cast<const char*>(q), at);
    reply[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // a response, authoritative, RD kept
    reply[3] = static_cast<char>(0x80);                  // recursion available, no error
    for (int i = 6; i < 12; ++i) reply[static_cast<std::size_t>(i)] = 0;
    std::string rdata;
    bool known = false;
    // d.c.249.66.in-addr.arpa
    if (name.ends_with(".249.66.in-addr.arpa") && type == 12) {
      const auto parts = splitDots(name);
      if (parts.size() == 6) {
        known = true;
        for (const std::string& label : {"crawl-66-249-" + parts[1] + "-" + parts[0],
                                         std::string("googlebot"), std::string("com")}) {
          rdata += static_cast<char>(label.size());
          rdata += label;
        }
        rdata += '\0';
      }
    } else if (name.starts_with("crawl-66-249-") && name.ends_with(".googlebot.com")) {
      known = true;
      const auto parts = splitDashes(name.substr(0, name.find('.')));
      if (type == 1 && parts.size() == 5) {
        for (std::size_t i = 1; i < 5; ++i) rdata += static_cast<char>(std::stoi(parts[i]));
      }
    }
    if (!known) {
      reply[3] = static_cast<char>(0x83);  // no such name
      return reply;
    }
    if (rdata.empty()) return reply;  // the name, without records of the type
    reply[7] = 1;
    reply += "\xc0\x0c";
    reply += static_cast<char>(type >> 8);
    reply += static_cast<char>(type & 0xff);
    reply += std::string("\x00\x01\x00\x00\x0e\x10", 6);  // class IN, an hour
    reply += static_cast<char>(rdata.size() >> 8);
    reply += static_cast<char>(rdata.size() & 0xff);
    return reply + rdata;
  }
  static std::vector<std::string> splitDots(const std::string& s) { return splitAt(s, '.'); }
  static std::vector<std::string> splitDashes(const std::string& s) { return splitAt(s, '-'); }
  static std::vector<std::string> splitAt(const std::string& s, char c) {
    std::vector<std::string> out(1);
    for (char ch : s) {
      if (ch == c) {
        out.emplace_back();
      } else {
        out.back() += ch;
      }
    }
    return out;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t tid_ = 0;
  std::jthread thread_;
};

// The CPU time of every thread of the process, by thread id, in seconds (the scheduler's own
// count, to the nanosecond).
std::map<pid_t, double> threadsCPU() {
  std::map<pid_t, double> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "schedstat");
    double ns = 0;
    if (f >> ns) out[std::stoi(e.path().filename().string())] = ns / 1e9;
  }
  return out;
}

// The bytes a thread has read through read(2) and its kin.
std::uint64_t threadReadBytes(pid_t tid) {
  std::ifstream io(fmt::format("/proc/self/task/{}/io", tid));
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A thread's minor page faults and its CPU time in the kernel, in seconds (to the clock tick).
std::pair<std::uint64_t, double> threadFaultsAndSystem(pid_t tid) {
  std::ifstream f(fmt::format("/proc/self/task/{}/stat", tid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3, minflt 10, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> v{std::istream_iterator<std::string>(rest), {}};
  if (v.size() < 13) return {0, 0};
  return {std::stoull(v[7]),
          static_cast<double>(std::stoull(v[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

struct NodeRun {
  double loop_cpu = 0, loop_sys = 0, other_cpu = 0, dns_cpu = 0;
  std::uint64_t loop_faults = 0;
  int questions = 0, nft = 0, reloads = 0;
  Truth truth;
};

// The site list as the agent writes it: one entry per site, sorted by vhost, indented by one
// space.
std::string nodeSites(const std::string& dir, int n) {
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [](int a, int b) {
    return fmt::format("site{}.example", a) < fmt::format("site{}.example", b);
  });
  std::string out = "{\n \"web_server\": \"nginx\",\n \"sites\": [";
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int i = order[k];
    out += fmt::format(
        "{0}\n  {{\n   \"vhost\": \"site{1}.example\",\n   \"names\": [\n    \"site{1}.example\",\n"
        "    \"www.site{1}.example\"\n   ],\n   \"access_log\": \"{2}/logs/site{1}.example.log\",\n"
        "   \"account\": \"user{3}\"\n  }}",
        k ? "," : "", i, dir, i / 2);
  }
  return out + "\n ]\n}\n";
}

// One replay as a node runs it: the daemon started with Init and Run, its own threads and its
// real clock, crawler checks through its DNS client to a name server on 127.0.0.1, 300 sites of
// sites.json; every line appended at once to the logs once the loop has opened them, and the
// CPU time of each thread from the writing of the lines until the loop has read them all and
// turned three times more (the verdicts of the crawler checks land, the maps are written).
base::Result<NodeRun> nodeReplay(const std::vector<ReplayLine>& lines, const std::string& mode) {
  const std::string dir = daemonBenchDir("node");
  for (int i = 0; i < 300; ++i) daemonWrite(fmt::format("{}/logs/site{}.example.log", dir, i), "");
  daemonWrite(dir + "/sites.json", nodeSites(dir, 300));
  Policy pol;
  pol.mode = mode;
  QM_CHECK(json::decode(kReplayAIBots, pol.ai_bots));
  QM_CHECK(pol.Validate());
  daemonWrite(dir + "/policy.json", json::encode(pol, {.indent = " "}) + "\n");
  std::vector<std::string> chunk(300);
  std::size_t bytes = 0;
  for (const ReplayLine& l : lines) {
    chunk[static_cast<std::size_t>(l.site)] += l.text;
    bytes += l.text.size();
  }
  LocalNameServer ns;
  if (!ns.Listening()) return base::Error("the local name server could not listen");
  ReplayPlatform platform;
  NodeRun run;
  {
    Daemon d(platform, daemonPaths(dir), DNSResolverAt({ns.Addr()}));
    const base::Context ctx = base::Context::background().with_cancel();
    QM_CHECK(d.Init(ctx));
    std::atomic<pid_t> loop_tid = 0;
    base::Result<void> ran;
    std::jthread loop([&] {
      loop_tid = ::gettid();
      ran = d.Run(ctx);
    });
    // The loop's first turn has opened the logs (at their ends) once it read the site list.
    for (int i = 0; i < 3000 && (loop_tid == 0 || threadReadBytes(loop_tid) == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t tid = loop_tid;
    const auto before = threadsCPU();
    const auto faults0 = threadFaultsAndSystem(tid);
    const std::uint64_t read0 = threadReadBytes(tid);
    for (std::size_t s = 0; s < chunk.size(); ++s) {
      std::ofstream(fmt::format("{}/logs/site{}.example.log", dir, s),
                    std::ios::binary | std::ios::app)
          << chunk[s];
    }
    const auto wrote = std::chrono::steady_clock::now();
    while (threadReadBytes(tid) - read0 < bytes &&
           std::chrono::steady_clock::now() - wrote < std::chrono::minutes(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool all = threadReadBytes(tid) - read0 >= bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    const auto after = threadsCPU();
    const auto faults1 = threadFaultsAndSystem(tid);
    ctx.cancel();
    loop.join();
    if (!all) return base::Error("the loop did not read every line within two minutes");
    QM_CHECK(ran);
    auto used = [&](pid_t t) {
      auto a = after.find(t);
      auto b = before.find(t);
      return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    };
    run.loop_cpu = used(tid);
    run.loop_faults = faults1.first - faults0.first;
    run.loop_sys = faults1.second - faults0.second;
    run.dns_cpu = used(ns.Tid());
    for (const auto& [t, cpu] : after) {
      if (t == tid || t == ns.Tid() || t == ::gettid()) continue;
      run.other_cpu += used(t);
    }
  }
  run.questions = ns.questions;
  run.nft = platform.nft;
  run.reloads = platform.reloads;
  run.truth = truthOf(dir + "/log/events.log");
  return run;
}

// A plain split-and-score of the lines, as a first program would do it: each line read with
// getline and cut at its spaces and quotes into strings, a table from address text to counts,
// and the address scored when it goes over a limit. Lines a second of its thread's CPU.
double naiveLinesPerSecond(const std::string& file) {
  struct Counts {
    int dynamic = 0, logins = 0, not_found = 0;
    double score = 0;
  };
  static const std::set<std::string> kStatic = {".css", ".js",  ".png",  ".jpg", ".jpeg",
                                                ".gif", ".svg", ".webp", ".ico", ".woff2",
                                                ".txt", ".xml", ".json", ".html"};
  const double c0 = threadCPUSeconds();
  std::ifstream in(file);
  std::unordered_map<std::string, Counts> by_ip;
  std::size_t n = 0, flagged = 0;
  for (std::string line; std::getline(in, line); ++n) {
    const auto sp = line.find(' ');
    const auto q1 = line.find('"');
    const auto q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (sp == std::string::npos || q2 == std::string::npos) continue;
    const std::string ip = line.substr(0, sp);
    const std::string request = line.substr(q1 + 1, q2 - q1 - 1);
    const auto m = request.find(' ');
    const auto e = request.find(' ', m + 1);
    const std::string method = request.substr(0, m);
    std::string path = request.substr(m + 1, e - m - 1);
    path = path.substr(0, path.find('?'));
    const int status = std::atoi(line.c_str() + q2 + 2);
    const auto u2 = line.rfind('"');
    const auto u1 = line.rfind('"', u2 - 1);
    const std::string agent = line.substr(u1 + 1, u2 - u1 - 1);
    if (agent.find("Googlebot") != std::string::npos) continue;
    Counts& c = by_ip[ip];
    const std::string last = path.substr(path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || !kStatic.contains(last.substr(dot))) {
      if (++c.dynamic == 601) c.score += 40;
    }
    if (method == "POST" && (path == "/wp-login.php" || path == "/xmlrpc.php")) {
      if (++c.logins == 11) c.score += 30;
    }
    if (status == 404 && ++c.not_found == 61) c.score += 30;
    if (c.score >= 30) ++flagged;
  }
  benchmark::DoNotOptimize(flagged);
  return static_cast<double>(n) / (threadCPUSeconds() - c0);
}

// The replay as a node runs it (nodeReplay), in mode enforce and in mode observe, fail2ban-regex
// (as BM_DaemonVsFail2ban runs it) and the plain splitter over the same lines, in turns,
// QUILLMAR_BENCH_ROUNDS rounds (3 unless set); each round's figures and the load beside them go to
// standard error. Reports the medians: lines a second per core of the loop thread, the loop's and
// the daemon's other threads' CPU seconds per million lines (the name server's apart), and the
// ratio of the loop in enforce to fail2ban-regex; the truth set of the last round in enforce.
void BM_DaemonNode(benchmark::State& state) {
  const std::vector<ReplayLine>& lines = replayed();
  const auto [program, rounds, dir, all, one, filter] = fail2banInputs(lines, "node-lines");
  const double million = static_cast<double>(lines.size()) / 1e6;
  std::map<std::string, std::vector<double>> fig;
  Truth enforced, observed;
  bool have_f2b = true;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      std::string said = fmt::format("round {}:", i + 1);
      for (const std::string mode : {"enforce", "observe"}) {
        const double load = loadAverage();
        auto r = nodeReplay(lines, mode);
        if (!r.ok()) {
          state.SkipWithError(r.error().message().c_str());
          return;
        }
        const double per_core = static_cast<double>(lines.size()) / r->loop_cpu;
        fig[mode].push_back(per_core);
        fig[mode + "_loop"].push_back(r->loop_cpu / million);
        fig[mode + "_other"].push_back(r->other_cpu / million);
        fig[mode + "_dns"].push_back(r->dns_cpu / million);
        const double process = static_cast<double>(lines.size()) / (r->loop_cpu + r->other_cpu);
        fig[mode + "_process"].push_back(process);
        said += fmt::format(
            " {} {:.2f} M/s, process {:.2f} M/s (loop {:.3f} s, {:.2f} of it in the kernel, {} "
            "page faults; other threads {:.3f} s, name server {:.3f} s, {} questions; "
            "load {:.1f})",
            mode, per_core / 1e6, process / 1e6, r->loop_cpu, r->loop_sys, r->loop_faults,
            r->other_cpu, r->dns_cpu, r->questions, load);
        (mode == "enforce" ? enforced : observed) = r->truth;
      }
      if (have_f2b) {
        const double load = loadAverage();
        const auto start = fail2banCPU(program, one, filter);
        const auto whole = start ? fail2banCPU(program, all, filter) : std::nullopt;
        if (!start || !whole) {
          have_f2b = false;
        } else {
          fig["f2b"].push_back(static_cast<double>(lines.size() - 1) / (*whole - *start));
          said += fmt::format(" fail2ban-regex {:.1f} k/s (load {:.1f})", fig["f2b"].back() / 1e3,
                              load);
        }
      }
      const double load = loadAverage();
      fig["naive"].push_back(naiveLinesPerSecond(all));
      said += fmt::format(" naive {:.2f} M/s (load {:.1f})", fig["naive"].back() / 1e6, load);
      std::fprintf(stderr, "%s\n", said.c_str());
    }
  }
  std::filesystem::remove_all(dir);
  for (const std::string mode : {"enforce", "observe"}) {
    state.counters[mode + "_lines_per_s_per_core"] = median(fig[mode]);
    state.counters[mode + "_process_lines_per_s_per_core"] = median(fig[mode + "_process"]);
    state.counters[mode + "_loop_cpu_s_per_M"] = median(fig[mode + "_loop"]);
    state.counters[mode + "_other_threads_cpu_s_per_M"] = median(fig[mode + "_other"]);
    state.counters[mode + "_name_server_cpu_s_per_M"] = median(fig[mode + "_dns"]);
  }
  state.counters["naive_lines_per_s_per_core"] = median(fig["naive"]);
  truthCounters(state, enforced);
  state.counters["observe_browsers_would"] = static_cast<double>(observed.browsers.size());
  state.counters["observe_crawlers_would"] = static_cast<double>(observed.crawlers.size());
  if (!have_f2b) {
    state.SetLabel(program + " could not be run: no comparison");
    return;
  }
  state.counters["fail2ban_lines_per_s_per_core"] = median(fig["f2b"]);
  state.counters["ratio"] = median(fig["enforce"]) / median(fig["f2b"]);
}
BENCHMARK(BM_DaemonNode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connect as nginx makes it to a unix socket: without blocking, refused (EAGAIN) when the
// listen queue is full. The connected socket, or -1 with errno.
int checkConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void BM_DaemonCheckFlood(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (the check socket's directory is made root's)");
    return;
  }
  const std::string dir = daemonBenchDir("check");
  daemonWrite(dir + "/policy.json", R"({"mode":"enforce","difficulty":16})");
  Paths paths = daemonPaths(dir);
  paths.challenge = dir + "/check/check.sock";
  QuietPlatform platform;
  Daemon d(platform, paths);
  base::Context ctx = base::Context::background().with_cancel();
  if (auto r = d.Init(ctx); !r.ok()) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  std::jthread run([&] { (void)d.Run(ctx); });
  for (int i = 0; i < 500; ++i) {
    const int fd = checkConnect(paths.challenge);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int threads = static_cast<int>(state.range(0));
  const std::string req =
      "GET /.well-known/quillmar-shield/challenge?ip=198.51.100.7&host=shop.example HTTP/1.0\r\n"
      "Host: shop.example\r\n\r\n";
  std::int64_t sent = 0, probes = 0, refused = 0, pages = 0;
  for (auto _ : state) {
    std::atomic<std::int64_t> flood{0};
    std::atomic<bool> stop{false};
    {
      std::vector<std::jthread> flooders;
      for (int t = 0; t < threads; ++t) {
        flooders.emplace_back([&] {
          while (!stop) {
            const int fd = checkConnect(paths.challenge);
            if (fd < 0) continue;
            (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++flood;
          }
        });
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++probes;
        const int fd = checkConnect(paths.challenge);
        if (fd < 0) {
          if (errno == EAGAIN) ++refused;
          continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string out;
        char buf[16384];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (out.find("var T=") != std::string::npos) ++pages;
      }
      stop = true;
    }
    sent += flood;
  }
  ctx.cancel();
  run.join();
  const double secs = 5.0 * static_cast<double>(state.iterations());
  state.counters["flood_per_s"] = static_cast<double>(sent) / secs;
  state.counters["probe_refused_pct"] =
      probes ? 100.0 * static_cast<double>(refused) / static_cast<double>(probes) : 0;
  state.counters["probe_pages"] = static_cast<double>(pages);
  state.counters["probes"] = static_cast<double>(probes);
}
BENCHMARK(BM_DaemonCheckFlood)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
