// The shield's log-driven detection, end to end and in its parts.
//   BM_Pipeline:      1 GiB of combined-format logs across 500 sites and 1,000,000 client
//                     addresses, read by the Tailer from files, parsed, counted per site and
//                     observed by the engine, with decisions. Set QUILLMAR_BENCH_SHIELD_MB for
//                     another size; the logs go to $QUILLMAR_BENCH_DIR (default /tmp) and are kept.
//   BM_ParseObserve:  the same lines from memory with the clock moving one second per 40,000
//                     lines, so the per-minute limits see a realistic rate; reports decisions.
//   BM_EvictionFull:  200,000 tracked addresses all above the challenge level and active, and a
//                     stream of new addresses (each would force an eviction pass); the first
//                     pass is reported apart.
//   BM_Ranges:        NewRanges, minus and digest over 1,000,000 ranges.
//   BM_Maps:          RenderMaps and the state file's Save at 300,000 entries.
//   BM_MeterCap:      the per-minute meter with every site at its cap of distinct clients (300
//                     sites, 20,000 addresses each): the memory it holds and the time per hit.
// Peak RSS is reported as a counter. Run pinned: taskset -c 2-7 bench_shield.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "accesslog/accesslog.h"
#include "shield/engine.h"
#include "shield/follow.h"
#include "shield/maps.h"
#include "shield/meter.h"
#include "shield/ranges.h"
#include "shield/store.h"

namespace {

using namespace quillmar;
using namespace quillmar::shield;

constexpr int kSites = 500;
constexpr int kAddresses = 1000000;

double peakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string addrOf(std::uint32_t i) {
  if (i % 10 == 9) return fmt::format("2001:db8:{:x}::{:x}", i >> 16, i & 0xffff);
  const std::uint32_t v = 0x17000000u + i * 13u;  // 23.0.0.0 onwards, public
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// A seeded generator of realistic traffic: browsers, crawlers, credential stuffing, 404 probe
// scans, bad bots and single-address floods, about 260 bytes a line.
class Traffic {
 public:
  explicit Traffic(std::uint64_t seed) : rng_(seed) {}

  // One line for the site it picks; returns the site.
  int Next(std::string& out) {
    ++lines_;  // the log's clock: 40,000 lines a second
    const int kind = pick(100);
    int site = pick(kSites);
    std::string ip, method = "GET", path, ua, ref = "-";
    int status = 200;
    if (kind < 80) {  // browsers
      ip = addrOf(static_cast<std::uint32_t>(zipf()));
      static const char* const kStatic[] = {"/wp-content/themes/site/style.css?ver=6.5",
                                            "/assets/app.js", "/img/hero.webp", "/favicon.ico",
                                            "/fonts/inter.woff2"};
      static const char* const kDyn[] = {"/",
                                         "/blog/how-to-build-a-shed/",
                                         "/shop/cart?add=42",
                                         "/index.php?route=product/search&q=shoes",
                                         "/wp-admin/admin-ajax.php",
                                         "/api/items/17"};
      path = pick(10) < 6 ? kStatic[pick(5)] : kDyn[pick(6)];
      status = pick(20) == 0 ? 304 : 200;
      ua = kBrowsers[pick(3)];
      ref = "https://www.example.com/some/previous/page?utm_source=newsletter";
    } else if (kind < 85) {  // crawlers
      ip = fmt::format("66.249.{}.{}", 64 + pick(16), pick(256));
      path = "/blog/post-" + std::to_string(pick(5000)) + "/";
      ua = "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
           "+http://www.google.com/bot.html) Chrome/126.0.6478.126 Safari/537.36";
    } else if (kind < 89) {  // credential stuffing
      ip = addrOf(500000u + static_cast<std::uint32_t>(pick(2000)));
      method = "POST";
      path = pick(2) ? "/wp-login.php" : "/xmlrpc.php";
      ua = kBrowsers[pick(3)];
    } else if (kind < 93) {  // probe scans
      ip = addrOf(600000u + static_cast<std::uint32_t>(pick(1000)));
      static const char* const kProbes[] = {
          "/.env",        "/.git/config", "/wp-config.php.bak",
          "/phpinfo.php", "/backup.sql",  "/vendor/phpunit/phpunit/src/Util/PHP/eval-stdin.php"};
      path = pick(4) == 0 ? kProbes[pick(6)] : "/old-page-" + std::to_string(pick(100000));
      status = 404;
      ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/99.0.4844.51 Safari/537.36";
    } else if (kind < 96) {  // bad bots, some claiming to be crawlers
      ip = addrOf(static_cast<std::uint32_t>(pick(kAddresses)));
      path = "/?p=" + std::to_string(pick(100000));
      ua = pick(2) ? "python-requests/2.31.0 (compatible; scanner; +https://bad.example/bot)"
                   : "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
    } else {  // floods: a few addresses on a few sites
      ip = addrOf(700000u + static_cast<std::uint32_t>(pick(20)));
      site = pick(5);
      path = "/?s=" + std::to_string(pick(1000000));
      ua = kBrowsers[0];
    }
    fmt::format_to(std::back_inserter(out),
                   "{} - - [15/Dec/2026:08:{:02}:{:02} +0000] \"{} {} HTTP/1.1\" {} {} \"{}\" "
                   "\"{}\"\n",
                   ip, (lines_ / 2400000) % 60, (lines_ / 40000) % 60, method, path, status,
                   200 + pick(40000), ref, ua);
    return site;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // Many visitors, a few frequent.
  int zipf() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return std::min(kAddresses - 1, static_cast<int>(std::pow(u, 2.0) * kAddresses));
  }
  static constexpr const char* kBrowsers[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.5 Safari/605.1.15"};
  std::mt19937_64 rng_;
  std::uint64_t lines_ = 0;
};

std::string benchDir() {
  const char* d = std::getenv("QUILLMAR_BENCH_DIR");
  return std::string(d != nullptr ? d : "/tmp") + "/shield-bench";
}

std::size_t totalBytes() {
  const char* mb = std::getenv("QUILLMAR_BENCH_SHIELD_MB");
  return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
}

// Writes the site logs once; returns the line count.
std::size_t makeLogs(const std::string& dir, std::size_t bytes) {
  const std::string done = dir + "/done-" + std::to_string(bytes);
  if (std::filesystem::exists(done)) {
    std::ifstream in(done);
    std::size_t n = 0;
    in >> n;
    return n;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::string> bufs(kSites);
  std::vector<std::ofstream> files;
  for (int s = 0; s < kSites; ++s) files.emplace_back(fmt::format("{}/site{}.log", dir, s));
  Traffic t(42);
  std::size_t written = 0, lines = 0;
  std::string line;
  while (written < bytes) {
    line.clear();
    const int s = t.Next(line);
    bufs[static_cast<std::size_t>(s)] += line;
    written += line.size();
    ++lines;
    if (bufs[static_cast<std::size_t>(s)].size() > (1 << 16)) {
      files[static_cast<std::size_t>(s)] << bufs[static_cast<std::size_t>(s)];
      bufs[static_cast<std::size_t>(s)].clear();
    }
  }
  for (int s = 0; s < kSites; ++s)
    files[static_cast<std::size_t>(s)] << bufs[static_cast<std::size_t>(s)];
  files.clear();
  std::ofstream(done) << lines;
  return lines;
}

struct Counting : Tailer::RequestHandler, Tailer::WAFHandler {
  Engine* engine;
  std::vector<Decision> out;
  std::size_t requests = 0, ip = 0, site = 0;
  void OnRequest(const Request& r) override {
    ++requests;
    engine->Observe(r, out);
    if (!out.empty()) {
      for (const Decision& d : out) (d.kind == "ip" ? ip : site)++;
      out.clear();
    }
  }
  void OnRequests(std::span<const Request> rs) override {
    requests += rs.size();
    engine->ObserveBatch(rs, out);
    if (!out.empty()) {
      for (const Decision& d : out) (d.kind == "ip" ? ip : site)++;
      out.clear();
    }
  }
  void OnWAF(base::Time, const std::string&, const std::string&,
             const std::vector<std::string>&) override {}
};

void BM_Pipeline(benchmark::State& state) {
  const std::string dir = benchDir();
  const std::size_t lines = makeLogs(dir, totalBytes());
  std::vector<Site> sites;
  for (int s = 0; s < kSites; ++s) {
    sites.push_back(
        {fmt::format("site{}.example", s), {}, fmt::format("{}/site{}.log", dir, s), ""});
  }
  Policy pol;
  (void)pol.Validate();
  std::size_t total = 0, ip = 0, site = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Engine engine(pol, nullptr);
    Tailer tailer(dir + "/no-audit.log");
    // Seen missing first, so that each log is read from its start.
    std::vector<Site> missing = sites;
    for (Site& s : missing) s.access_log += ".pending";
    tailer.SetSites(missing);
    Counting c;
    c.engine = &engine;
    base::Time now = base::Time::from_unix(1'800'000'000);
    tailer.Poll(now, c, c);
    for (std::size_t i = 0; i < sites.size(); ++i) {
      std::filesystem::rename(sites[i].access_log, missing[i].access_log);
    }
    state.ResumeTiming();
    for (;;) {
      now = now + std::chrono::seconds(1);
      const std::size_t before = c.requests;
      tailer.Poll(now, c, c);
      for (const Decision& d : engine.Tick(now)) (void)d, ++c.site;
      if (c.requests == before) break;
    }
    state.PauseTiming();
    for (std::size_t i = 0; i < sites.size(); ++i) {
      std::filesystem::rename(missing[i].access_log, sites[i].access_log);
    }
    state.ResumeTiming();
    total += c.requests;
    ip += c.ip;
    site += c.site;
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["ip_decisions"] =
      static_cast<double>(ip) / static_cast<double>(state.iterations());
  state.counters["site_decisions"] =
      static_cast<double>(site) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ParseObserve(benchmark::State& state) {
  std::string pool;
  pool.reserve((std::size_t{64} << 20) + 4096);  // room for the last line too
  Traffic t(7);
  std::vector<int> site_of;
  while (pool.size() < (std::size_t{64} << 20)) site_of.push_back(t.Next(pool));
  std::vector<std::string> names;
  for (int s = 0; s < kSites; ++s) names.push_back(fmt::format("site{}.example", s));
  Policy pol;
  (void)pol.Validate();
  Engine engine(pol, nullptr);
  accesslog::Parser parser;
  accesslog::EntryView e;
  std::vector<Decision> out;
  std::size_t n = 0, ip = 0;
  base::Time now = base::Time::from_unix(1'800'000'000);
  Request r;
  for (auto _ : state) {
    std::size_t start = 0, k = 0;
    while (start < pool.size()) {
      const std::size_t nl = pool.find('\n', start);
      const std::string_view line(pool.data() + start, nl - start);
      start = nl + 1;
      if (++n % 40000 == 0) {
        now = now + std::chrono::seconds(1);
        engine.Tick(now);
      }
      if (!parser.Parse(line, e)) continue;
      auto a = CanonAddr(e.ip);
      if (!a) continue;
      r.time = now;
      r.ip = *a;
      r.vhost = names[static_cast<std::size_t>(site_of[k++])];
      r.method = e.method;
      r.path = e.url.substr(0, e.url.find('?'));
      r.status = e.status;
      r.size = e.size;
      r.user_agent = e.user_agent;
      engine.Observe(r, out);
      ip += out.size();
      out.clear();
    }
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["decisions"] = static_cast<double>(ip);
  state.counters["tracked"] = static_cast<double>(engine.Tracked());
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_ParseObserve)->Unit(benchmark::kMillisecond)->Iterations(3);

// Crawler look-ups answered at once: 66.249.x.y is a Googlebot host, nothing else resolves.
class BenchResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupAddr(const base::Context&,
                                                    const std::string& a) override {
    if (!a.starts_with("66.249.")) return base::Error("lookup " + a + ": no such host");
    std::string h = a;
    for (char& c : h) c = c == '.' ? '-' : c;
    return std::vector<std::string>{"crawl-" + h + ".googlebot.com"};
  }
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    const std::string& h) override {
    std::string a = h.substr(6, h.size() - 6 - std::string_view(".googlebot.com").size());
    for (char& c : a) c = c == '-' ? '.' : c;
    return std::vector<std::string>{a};
  }
};

// Five minutes of traffic at 10,000 lines a second through parse and engine, with the crawler
// worker running: which kinds of clients were acted upon.
void BM_Detection(benchmark::State& state) {
  constexpr int kPerSecond = 10000;
  std::unordered_set<std::string> stuffers, scanners, flooders;
  for (std::uint32_t i = 0; i < 2000; ++i) stuffers.insert(addrOf(500000u + i));
  for (std::uint32_t i = 0; i < 1000; ++i) scanners.insert(addrOf(600000u + i));
  for (std::uint32_t i = 0; i < 20; ++i) flooders.insert(addrOf(700000u + i));
  std::vector<std::string> names;
  for (int s = 0; s < kSites; ++s) names.push_back(fmt::format("site{}.example", s));
  for (auto _ : state) {
    Policy pol;
    (void)pol.Validate();
    Engine engine(pol, std::make_shared<BenchResolver>());
    base::Context ctx = base::Context::background().with_cancel();
    std::jthread worker([&] { engine.VerifyBots(ctx); });
    Traffic t(11);
    accesslog::Parser parser;
    accesslog::EntryView e;
    std::vector<Decision> out;
    std::unordered_set<std::string> hit_stuffers, hit_scanners, hit_flooders, hit_other, fake;
    std::size_t site_decisions = 0, first_flood_minute = 0, bots = 0;
    const base::Time t0 = base::Time::from_unix(base::Time::now().unix_seconds() / 60 * 60);
    std::string line;
    Request r;
    for (int sec = 0; sec < 300; ++sec) {
      const base::Time now = t0 + std::chrono::seconds(sec);
      for (const Decision& d : engine.Tick(now)) {
        ++site_decisions;
        if (first_flood_minute == 0) first_flood_minute = static_cast<std::size_t>(sec / 60);
        (void)d;
      }
      for (int i = 0; i < kPerSecond; ++i) {
        line.clear();
        const int site = t.Next(line);
        line.pop_back();
        if (!parser.Parse(line, e)) continue;
        auto a = CanonAddr(e.ip);
        if (!a) continue;
        r.time = now;
        r.ip = *a;
        r.vhost = names[static_cast<std::size_t>(site)];
        r.method = e.method;
        r.path = e.url.substr(0, e.url.find('?'));
        r.status = e.status;
        r.user_agent = e.user_agent;
        engine.Observe(r, out);
        for (const Decision& d : out) {
          if (d.kind == "site") {
            ++site_decisions;
            if (first_flood_minute == 0) first_flood_minute = static_cast<std::size_t>(sec / 60);
            continue;
          }
          if (d.reason.find("fake crawler") != std::string::npos) fake.insert(d.ip);
          if (stuffers.contains(d.ip)) {
            hit_stuffers.insert(d.ip);
          } else if (scanners.contains(d.ip)) {
            hit_scanners.insert(d.ip);
          } else if (flooders.contains(d.ip)) {
            hit_flooders.insert(d.ip);
          } else if (d.reason.find("fake crawler") == std::string::npos) {
            hit_other.insert(d.ip);
          }
        }
        out.clear();
      }
      bots += engine.TakeBotDecisions().size();
    }
    ctx.cancel();
    state.counters["stuffers_acted"] = static_cast<double>(hit_stuffers.size());
    state.counters["scanners_acted"] = static_cast<double>(hit_scanners.size());
    state.counters["flooders_acted"] = static_cast<double>(hit_flooders.size());
    state.counters["fake_crawlers_acted"] = static_cast<double>(fake.size());
    state.counters["others_acted"] = static_cast<double>(hit_other.size());
    state.counters["site_decisions"] = static_cast<double>(site_decisions);
    state.counters["first_flood_minute"] = static_cast<double>(first_flood_minute);
    state.counters["verified_bots"] = static_cast<double>(bots);
  }
}
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_EvictionFull(benchmark::State& state) {
  Policy pol;
  pol.challenge_at = 5;
  pol.tarpit_at = 1000;
  pol.ban_at = 2000;
  (void)pol.Validate();
  Engine engine(pol, nullptr);
  const base::Time t0 = base::Time::from_unix(1'800'000'000);
  for (std::uint32_t i = 0; i < Engine::kMaxTracked; ++i) engine.ObserveWAF(t0, addrOf(i), "", {});
  Request r;
  r.time = t0 + std::chrono::seconds(30);
  r.vhost = "a.example";
  r.method = "GET";
  r.path = "/";
  r.status = 200;
  std::uint32_t next = Engine::kMaxTracked;
  std::vector<Decision> out;
  // The first pass meets every record once (all were scored after they came); the later ones
  // only what came since.
  const auto first = std::chrono::steady_clock::now();
  r.ip = *CanonAddr(addrOf(next++));
  engine.Observe(r, out);
  state.counters["first_pass_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  for (auto _ : state) {
    r.ip = *CanonAddr(addrOf(next++));
    engine.Observe(r, out);
  }
  state.counters["tracked"] = static_cast<double>(engine.Tracked());
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_EvictionFull)->Iterations(20000);

void BM_Ranges(benchmark::State& state) {
  std::vector<std::string> a, b;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 1000000; ++i) {
    if (i % 4 == 3) {
      a.push_back(fmt::format("2001:db8:{:x}:{:x}::/64", rng() & 0xffff, rng() & 0xffff));
    } else {
      const std::uint32_t v = static_cast<std::uint32_t>(rng());
      a.push_back(fmt::format("{}.{}.{}.0/24", v >> 24, (v >> 16) & 255, (v >> 8) & 255));
    }
    if (i % 10 == 0) b.push_back(addrOf(static_cast<std::uint32_t>(rng() % 4000000)));
  }
  for (auto _ : state) {
    Ranges r = Ranges::New(a);
    Ranges cut = r.Minus(Ranges::New(b));
    benchmark::DoNotOptimize(cut.Digest());
  }
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_Ranges)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Maps(benchmark::State& state) {
  const std::string dir = benchDir() + "-maps";
  std::filesystem::create_directories(dir);
  Store s(dir + "/state.json");
  const base::Time t0 = base::Time::from_unix(1'800'000'000);
  const char* states[] = {"challenge", "tarpit", "passed", "ban"};
  for (std::uint32_t i = 0; i < 300000; ++i) {
    s.SetIP(IPEntry{addrOf(i), states[i % 4], t0 + std::chrono::hours(1), "404 scan", "auto", t0});
  }
  for (auto _ : state) {
    MapContents c = RenderMaps(s, t0, {});
    (void)WriteMaps(c, dir + "/maps");
    (void)s.Save();
    std::filesystem::remove_all(dir + "/maps");
  }
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_Maps)->Unit(benchmark::kMillisecond)->Iterations(3);

double currentRSSMiB() {
  std::ifstream in("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  in >> total >> resident;
  return static_cast<double>(resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) /
         (1024.0 * 1024.0);
}

class MeterClock final : public base::Clock {
 public:
  Steady::time_point now() const override { return {}; }
  System::time_point wall() const override {
    return System::time_point(std::chrono::seconds(1'800'000'000));
  }
  bool sleep(const base::Context&, std::chrono::nanoseconds) const override { return true; }
};

void BM_MeterCap(benchmark::State& state) {
  constexpr int kMeterSites = 300, kPerSite = 20000;
  std::vector<std::string> names, ips;
  for (int s = 0; s < kMeterSites; ++s) names.push_back(fmt::format("site{}.example", s));
  for (std::uint32_t i = 0; i < kPerSite; ++i) ips.push_back(addrOf(i * 37));
  MeterClock clock;
  double held = 0, ns_per_hit = 0;
  for (auto _ : state) {
    const double before = currentRSSMiB();
    auto m = std::make_unique<Meter>(clock);
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < kMeterSites; ++s) {
      for (const std::string& ip : ips) m->Hit(names[static_cast<std::size_t>(s)], 200, 500, ip);
    }
    ns_per_hit =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        (double{kMeterSites} * kPerSite);
    held = currentRSSMiB() - before;
  }
  state.counters["meter_MiB"] = held;
  state.counters["per_site_KiB"] = held * 1024.0 / kMeterSites;
  state.counters["ns_per_hit"] = ns_per_hit;
}
BENCHMARK(BM_MeterCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
