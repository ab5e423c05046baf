// The firewall's hot paths:
// - ListsParseAggregateRender: one million prefixes (country lists of both families and block
//   lists) read from their list texts, aggregated and rendered into the ruleset;
// - Parse20MiB: one list text of 20 MiB (the download cap) read into prefixes;
// - TimedRender: 10,000 timed entries rendered;
// - NftLoad/*: `nft -f` of the rendered rulesets (1,000,000 prefixes; 10,000 timed entries) in a
//   network namespace of the benchmark's own (root only).
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "execx/execx.h"
#include "firewall/lists.h"
#include "firewall/ruleset.h"

namespace {

using namespace quillmar;
using namespace quillmar::firewall;

// A deterministic spread of networks: IPv4 /24s and IPv6 /32s.
std::string v4List(int n, std::uint32_t seed) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 18);
  std::uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    std::uint32_t net = (static_cast<std::uint32_t>(i) * 2654435761u) >> 8;  // distinct /24s
    s += fmt::format("{}.{}.{}.0/24 ; x{}\n", 11 + (net >> 16) % 200, (net >> 8) & 255, net & 255,
                     x & 7);
  }
  return s;
}

std::string v6List(int n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 20);
  for (int i = 0; i < n; ++i) s += fmt::format("2a{:02x}:{:x}::/32\n", i % 200, i / 200);
  return s;
}

struct Lists {
  std::string cc4a = v4List(200000, 1), cc4b = v4List(200000, 2), cc6a = v6List(200000),
              cc6b = v6List(200000), bl = v4List(200000, 3);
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
}
BENCHMARK(ListsParseAggregateRender)->Unit(benchmark::kMillisecond);

void Parse20MiB(benchmark::State& state) {
  std::string text;
  for (std::uint32_t s = 1; text.size() < kListCap; ++s) text += v4List(100000, s);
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
  static bool netns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  if (!netns) {
    state.SkipWithError("needs root (a network namespace of its own)");
    return;
  }
  std::string path = "/tmp/quillmar-bench-fw.nft";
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
  static bool netns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  if (!netns) {
    state.SkipWithError("needs root (a network namespace of its own)");
    return;
  }
  const std::string path = "/tmp/quillmar-bench-fw-live.nft";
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

}  // namespace
