// The DEFINER filter of dump imports on its own, one megabyte at a time: a plain statement, the
// opening of a definition that holds many heading words and one clause, and one that repeats its
// DEFINER clause 100,000 times (refused as it is read).
#include <benchmark/benchmark.h>

#include <string>

#include "mysql/import.h"

namespace {

using namespace quillmar;

constexpr std::size_t kMiB = std::size_t{1} << 20;

void run(benchmark::State& state, const std::string& dump, bool refused) {
  for (auto _ : state) {
    auto r = mysql::internal::WithoutDefiners(dump);
    if (r.ok() == refused) return state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}

void BM_PlainStatement(benchmark::State& state) {
  std::string dump = "INSERT INTO t VALUES ";
  while (dump.size() < kMiB) dump += "(1,'abcdefgh'),";
  dump += "(0,'');\n";
  run(state, dump, false);
}
BENCHMARK(BM_PlainStatement)->Unit(benchmark::kMillisecond);

void BM_LongOpening(benchmark::State& state) {
  std::string dump = "CREATE ";
  while (dump.size() < kMiB - 100) dump += "ALGORITHM=MERGE ";
  dump += "DEFINER=a@b VIEW v AS SELECT 1;\n";
  run(state, dump, false);
}
BENCHMARK(BM_LongOpening)->Unit(benchmark::kMillisecond);

void BM_RepeatedClauses(benchmark::State& state) {
  std::string dump = "CREATE ";
  for (int i = 0; i < 100000; ++i) dump += "DEFINER=a ";
  dump += "VIEW v AS SELECT 1;\n";
  run(state, dump, true);
}
BENCHMARK(BM_RepeatedClauses)->Unit(benchmark::kMillisecond);

}  // namespace
