// PHP pool rendering for a full node:
// - RenderPools10000: the Remi pool files of 10,000 accounts with two PHP versions each (their
//   own and a site's), every account with owner php.ini values and the node with its own;
// - RenderCaged10000: the same accounts caged: the master's configuration and unit per version.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "php/php.h"

namespace {

using namespace quillmar;

constexpr int kAccounts = 10000;

std::vector<model::Account> accounts() {
  std::vector<model::Account> out;
  out.reserve(kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    model::Account a;
    a.username = fmt::format("user{:05d}", i);
    a.uid = 10000 + i;
    a.home = "/home/" + a.username;
    a.php_version = i % 2 == 0 ? "8.3" : "8.2";
    a.limits.php_workers = i % 7;
    a.limits.memory_mb = 512;
    a.php_ini = {{"memory_limit", "1G"},
                 {"max_execution_time", "300"},
                 {"display_errors", "On"},
                 {"date.timezone", "Europe/Berlin"}};
    a.sites = {{.domain = a.username + ".example.com", .php_version = "7.4"},
               {.domain = "shop." + a.username + ".example.com"}};
    out.push_back(std::move(a));
  }
  return out;
}

model::NodeSettings settings() {
  model::NodeSettings s;
  s.php_versions = {"7.4", "8.2", "8.3"};
  s.php_ini = {
      {"opcache.enable", "1"}, {"opcache.memory_consumption", "256"}, {"expose_php", "Off"}};
  return s;
}

void RenderPools10000(benchmark::State& state) {
  const auto all = accounts();
  const auto s = settings();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& a : all) {
      for (const auto& v : a.PHPVersionsInUse()) {
        std::string pool = php::RenderFPMPool(v, "nginx", a, s);
        bytes += pool.size();
        benchmark::DoNotOptimize(pool);
      }
    }
  }
  state.counters["pools/s"] =
      benchmark::Counter(2.0 * kAccounts * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(RenderPools10000)->Unit(benchmark::kMillisecond);

void RenderCaged10000(benchmark::State& state) {
  auto all = accounts();
  for (auto& a : all) a.caged = true;
  const auto s = settings();
  for (auto _ : state) {
    for (const auto& a : all) {
      for (const auto& v : a.PHPVersionsInUse()) {
        std::string conf = php::RenderCagedFPM(v, a, s);
        std::string unit = php::RenderUnit(v, "nginx", a);
        benchmark::DoNotOptimize(conf);
        benchmark::DoNotOptimize(unit);
      }
    }
  }
}
BENCHMARK(RenderCaged10000)->Unit(benchmark::kMillisecond);

}  // namespace
