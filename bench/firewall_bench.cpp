// The firewall's hot paths:
// - ListsParseAggregateRender: one million distinct prefixes (country lists of both families and
//   a block list) read from their list texts, aggregated and rendered into the ruleset;
// - Parse20MiB: one list text of 20 MiB (the download cap) read into prefixes;
// - TimedRender: 10,000 timed entries rendered;
// - NftLoad/*: `nft -f` of the rendered rulesets (1,000,000 prefixes; 10,000 timed entries);
// - ApplyMillion against HandWrittenMillion: the manager's whole apply of settings whose lists hold
//   the million prefixes (render, candidate file, load, rename, runtime state), beside `nft -f` of
//   a hand-written file that puts the same prefixes into sets of a table of its own, in
//   alternated rounds: each round's times and the load on standard error, the medians with their
//   least and greatest values as counters.
// The program runs in a network and mount namespace of its own (root only): nftables and the
// firewall's files are the benchmark's.
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unordered_set>

#include "base/context.h"
#include "execx/execx.h"
#include "firewall/firewall.h"
#include "firewall/lists.h"
#include "firewall/ruleset.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"

namespace {

using namespace quillmar;
using namespace quillmar::firewall;

// The bench's own folder for the rulesets it hands nft (below QUILLMAR_BENCH_DIR, default /tmp),
// removed at the end.
const std::string& tempDir() {
  static const std::string dir = [] {
    const char* d = std::getenv("QUILLMAR_BENCH_DIR");
    std::string t = fmt::format("{}/quillmar-bench-fw-XXXXXX", d != nullptr && *d ? d : "/tmp");
    return ::mkdtemp(t.data()) != nullptr ? t : std::string("/tmp");
  }();
  return dir;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double loadAverage() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// A deterministic spread of n distinct IPv4 /24s (n at most 262144) inside the four /8s from
// `first`: each list gets /8s of its own, so no prefix repeats across lists.
std::string v4List(int n, int first) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 18);
  for (int i = 0; i < n; ++i) {
    // An odd multiplier permutes 0..2^18-1: the /24s come in a scattered order.
    const std::uint32_t net = (static_cast<std::uint32_t>(i) * 40503u) & 0x3ffffu;
    s += fmt::format("{}.{}.{}.0/24 ; x{}\n", first + static_cast<int>(net >> 16), (net >> 8) & 255,
                     net & 255, i & 7);
  }
  return s;
}

// n distinct IPv6 /32s under the first byte `top`.
std::string v6List(int n, int top) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 20);
  for (int i = 0; i < n; ++i) s += fmt::format("{:02x}{:02x}:{:x}::/32\n", top, i % 200, i / 200);
  return s;
}

struct Lists {
  std::string cc4a = v4List(200000, 11), cc4b = v4List(200000, 15), cc6a = v6List(200000, 0x2a),
              cc6b = v6List(200000, 0x2c), bl = v4List(200000, 19);
};

const Lists& lists() {
  static const Lists l;
  return l;
}

RenderInput million() {
  const Lists& l = lists();
  RenderInput in;
  in.Config = DefaultConfig();
  (void)in.Config.Validate();
  in.SSHListenPorts = {22};
  internal::ListSource v4{"cc4_X", "", 200000, {}, 4}, v6{"cc6_X", "", 200000, {}, 6},
      bl{"bl_x", "", 200000, {}, 0};
  in.CountryDenyNets = v4.parse(l.cc4a);
  auto more = v6.parse(l.cc6a);
  in.CountryDenyNets.insert(in.CountryDenyNets.end(), more.begin(), more.end());
  in.CountryAllowNets = v4.parse(l.cc4b);
  more = v6.parse(l.cc6b);
  in.CountryAllowNets.insert(in.CountryAllowNets.end(), more.begin(), more.end());
  in.BlockNets = bl.parse(l.bl);
  in.Now = base::Time::now();
  return in;
}

void ListsParseAggregateRender(benchmark::State& state) {
  (void)lists();
  std::size_t bytes = 0, prefixes = 0;
  for (auto _ : state) {
    RenderInput in = million();
    prefixes = in.BlockNets.size() + in.CountryDenyNets.size() + in.CountryAllowNets.size();
    std::string rules = Render(in);
    bytes = rules.size();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["prefixes"] = static_cast<double>(prefixes);
  state.counters["ruleset_bytes"] = static_cast<double>(bytes);
  // Every prefix of the five lists is a different network.
  RenderInput in = million();
  std::unordered_set<std::string> distinct;
  for (const auto* nets : {&in.BlockNets, &in.CountryDenyNets, &in.CountryAllowNets}) {
    for (const auto& p : *nets) distinct.insert(PrefixString(p));
  }
  state.counters["distinct_prefixes"] = static_cast<double>(distinct.size());
}
BENCHMARK(ListsParseAggregateRender)->Unit(benchmark::kMillisecond);

void Parse20MiB(benchmark::State& state) {
  std::string text;
  for (int first = 11; text.size() < kListCap; first = first % 200 + 4) {
    text += v4List(100000, first);
  }
  text.resize(kListCap);
  std::size_t n = 0;
  for (auto _ : state) {
    auto p = internal::parseList(text, 0);
    n = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["prefixes"] = static_cast<double>(n);
}
BENCHMARK(Parse20MiB)->Unit(benchmark::kMillisecond);

RenderInput timed() {
  RenderInput in;
  in.Config = DefaultConfig();
  (void)in.Config.Validate();
  in.Now = base::Time::now();
  for (int i = 0; i < 10000; ++i) {
    in.TempEntries.push_back(
        {i % 2 ? fmt::format("198.{}.{}.{}", 18 + i / 65536, i / 256 % 256, i % 256)
               : fmt::format("2001:db8::{:x}", i),
         i % 10 ? "deny" : "allow", in.Now + std::chrono::seconds(60 + i), "", ""});
  }
  return in;
}

void TimedRender(benchmark::State& state) {
  RenderInput in = timed();
  for (auto _ : state) {
    std::string rules = Render(in);
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(TimedRender)->Unit(benchmark::kMillisecond);

void nftLoad(benchmark::State& state, const std::string& rules) {
  const std::string path = tempDir() + "/load.nft";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(rules.data(), 1, rules.size(), f);
  std::fclose(f);
  execx::OS os;
  for (auto _ : state) {
    auto r = os.Run(base::Context::background(), execx::Cmd{.Name = "/usr/sbin/nft",
                                                            .Args = {"-f", path},
                                                            .Timeout = std::chrono::minutes(5)});
    if (!r.ok()) {
      state.SkipWithError(r.error->message().c_str());
      break;
    }
  }
  ::unlink(path.c_str());
}

void NftLoadMillion(benchmark::State& state) {
  nftLoad(state, Render(million()));
}
BENCHMARK(NftLoadMillion)->Unit(benchmark::kMillisecond)->Iterations(2);

void NftLoadTimed(benchmark::State& state) {
  nftLoad(state, Render(timed()));
}
BENCHMARK(NftLoadTimed)->Unit(benchmark::kMillisecond)->Iterations(3);

// A timed entry added while the firewall runs: the one element add Temp makes on the loaded table.
void NftLiveAdd(benchmark::State& state) {
  const std::string path = tempDir() + "/live.nft";
  const std::string rules = Render(timed());
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(rules.data(), 1, rules.size(), f);
  std::fclose(f);
  execx::OS os;
  auto loaded = os.Run(base::Context::background(),
                       execx::Cmd{.Name = "/usr/sbin/nft", .Args = {"-f", path}});
  ::unlink(path.c_str());
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error->message().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string element =
        fmt::format("{{ 198.51.{}.{} timeout 600s }}", n / 250, n % 250 + 1);
    ++n;
    auto r = os.Run(base::Context::background(),
                    execx::Cmd{.Name = "/usr/sbin/nft",
                               .Args = {"add", "element", "inet", "quillmar", "tdeny4", element}});
    if (!r.ok()) {
      state.SkipWithError(r.error->message().c_str());
      break;
    }
  }
}
BENCHMARK(NftLiveAdd)->Unit(benchmark::kMillisecond)->Iterations(50);

// The node's commands as the apply runs them: nft and sshd for real, systemctl and systemd-run
// answered at once (firewalld not running; the unit commands succeed).
class Platform final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    if (cmd.Name.ends_with("nft") || cmd.Name.ends_with("sshd")) return os_.Run(ctx, cmd);
    if (cmd.Name == "systemctl" && !cmd.Args.empty() && cmd.Args[0] == "is-active") {
      return execx::Outcome(execx::RunResult{}, execx::ExitError(3));
    }
    return execx::Outcome(execx::RunResult{});
  }

 private:
  execx::OS os_;
};

void writeList(const std::string& key, const std::string& text) {
  (void)sys::MkdirAll(std::string(kListsDir), 0700);
  std::FILE* f = std::fopen(fmt::format("{}/{}.txt", kListsDir, key).c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Settings whose lists, cached on disk, hold the million prefixes: a block list, a denied country
// and an allowed country (its ports restricted).
Config millionConfig() {
  const Lists& l = lists();
  writeList("bl_bench", l.bl);
  writeList("cc4_XA", l.cc4a);
  writeList("cc6_XA", l.cc6a);
  writeList("cc4_XB", l.cc4b);
  writeList("cc6_XB", l.cc6b);
  Config c = DefaultConfig();
  c.enabled = true;
  c.lfd.enabled = false;
  c.blocklists = {{"bench", "https://lists.invalid/bench.txt", true, 200000}};
  c.country_deny = {"XA"};
  c.country_allow = {"XB"};
  c.country_allow_ports = {"22"};
  return c;
}

// The same prefixes as a person would write them: sets of a table of its own, one drop rule each.
std::string handWritten() {
  RenderInput in = million();
  std::string b = "table inet hand\ndelete table inet hand\ntable inet hand {\n";
  auto set = [&](std::string_view name, std::string_view type, bool v4,
                 const std::vector<Prefix>& nets) {
    b +=
        fmt::format("\tset {} {{\n\t\ttype {}\n\t\tflags interval\n\t\telements = {{ ", name, type);
    bool first = true;
    for (const auto& p : nets) {
      if (p.v4 != v4) continue;
      if (!first) b += ", ";
      first = false;
      AppendPrefix(b, p);
    }
    b += " }\n\t}\n";
  };
  // In address order, as nftables keeps an interval set, so both sides hand nftables the same
  // work.
  std::vector<Prefix> block = in.BlockNets;
  block.insert(block.end(), in.CountryDenyNets.begin(), in.CountryDenyNets.end());
  block = internal::aggregate(std::move(block));
  const std::vector<Prefix> allow = internal::aggregate(in.CountryAllowNets);
  set("block4", "ipv4_addr", true, block);
  set("block6", "ipv6_addr", false, block);
  set("allow4", "ipv4_addr", true, allow);
  set("allow6", "ipv6_addr", false, allow);
  b += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n"
       "\t\tip saddr @block4 drop\n\t\tip6 saddr @block6 drop\n"
       "\t\ttcp dport 22 ip saddr != @allow4 drop\n\t\ttcp dport 22 ip6 saddr != @allow6 drop\n"
       "\t}\n}\n";
  return b;
}

// Two sides of one comparison, alternated round by round so that the machine's load falls on both.
void ApplyVersusHandWritten(benchmark::State& state) {
  static Platform platform;
  static sys::Env env(platform);
  static Manager m(env, base::Logger([](std::string_view) {}), Options{.watchers = nullptr});
  const Config cfg = millionConfig();
  const std::string hand = tempDir() + "/hand.nft";
  {
    const std::string text = handWritten();
    std::FILE* f = std::fopen(hand.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  execx::OS os;
  const auto bg = base::Context::background();
  // A first apply puts the table in place, as on a running node.
  if (auto r = m.Apply(bg, cfg); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  std::vector<double> apply_ms, hand_ms, ratio, load;
  for (auto _ : state) {
    const double l0 = loadAverage();
    std::string err;  // the first failure of the round
    double a = 0, w = 0;
    auto apply = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = m.Apply(bg, cfg);
      a = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!r && err.empty()) err = r.error().message();
    };
    auto byHand = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto h = os.Run(bg, execx::Cmd{.Name = "/usr/sbin/nft",
                                     .Args = {"-f", hand},
                                     .Timeout = std::chrono::minutes(5)});
      w = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!h.ok() && err.empty()) err = h.error->message();
    };
    // ABAB: the side that goes first alternates with the round.
    if (apply_ms.size() % 2 == 0) {
      apply(), byHand();
    } else {
      byHand(), apply();
    }
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    apply_ms.push_back(a);
    hand_ms.push_back(w);
    ratio.push_back(a / w);
    load.push_back((l0 + loadAverage()) / 2);
    std::fprintf(stderr,
                 "round %zu: apply %.0f ms, nft -f by hand %.0f ms, ratio %.2f, load %.1f\n",
                 apply_ms.size(), a, w, a / w, load.back());
  }
  ::unlink(hand.c_str());
  if (apply_ms.empty()) return;
  auto spread = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name] = medianOf(v);
    state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
  };
  spread("apply_ms", apply_ms);
  spread("hand_written_ms", hand_ms);
  spread("apply_per_hand", ratio);
  state.counters["load"] = medianOf(load);
}
BENCHMARK(ApplyVersusHandWritten)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (a network and mount namespace of its own)\n");
    return 1;
  }
  quillmar::testing::InNetNamespace([] {
    quillmar::testing::InMountNamespace(
        {.tmpfs = {"/etc/quillmar", "/var/lib/quillmar", "/etc/systemd/system"}},
        [] { benchmark::RunSpecifiedBenchmarks(); });
  });
  benchmark::Shutdown();
  if (tempDir() != "/tmp") ::rmdir(tempDir().c_str());
  return 0;
}
