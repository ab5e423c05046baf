// What the runner adds to a job: the done-id check, the locks, the slot, the exception guard and
// the log record, around a handler that does nothing. Execute alone is the baseline. The store
// keeps ids in memory and the log goes nowhere, so only the runner's own work is measured.
#include <malloc.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "jobs/runner.h"

namespace quillmar::jobs {
namespace {

class MemoryStore {
 public:
  bool JobDone(std::string_view id) const {
    std::lock_guard lk(mu_);
    return done_.find(id) != done_.end();
  }
  base::Result<void> MarkJobDone(std::string_view) { return base::ok(); }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> done_;
};

struct Env {
  Registry reg;
  MemoryStore store;
  std::unique_ptr<Runner> runner;

  Env() {
    auto noop = [](const base::Context&, std::string_view) { return json::Raw{"true"}; };
    reg.Register("node.ping", noop, Policy::LockFree());
    reg.Register("site.create", noop);
    reg.Register("php.install", noop, Policy{.group = "packages", .node = NodeLock::Exclusive});
    runner = std::make_unique<Runner>(reg, store, base::Logger([](std::string_view) {}));
    runner->SetSlots(64);
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_Execute(benchmark::State& state) {
  auto ctx = base::Context::background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(env().reg.Execute(ctx, "site.create", R"({"owner":"bob"})"));
  }
}
BENCHMARK(BM_Execute);

// type, payload: lock-free; node shared + account + slot; group + account + slot.
void BM_Run(benchmark::State& state, const char* type, const char* payload) {
  auto ctx = base::Context::background().with_timeout(std::chrono::minutes(30));
  std::string owner = "user" + std::to_string(state.thread_index());
  std::string p = payload;
  if (auto at = p.find("%u"); at != std::string::npos) p.replace(at, 2, owner);
  for (auto _ : state) {
    benchmark::DoNotOptimize(env().runner->Run(ctx, "j", type, p));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Run, lock_free, "node.ping", "")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, node_account_slot, "site.create",
                  R"({"owner":"%u","domain":"a.example"})")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Run, group_serial, "php.install", R"({"version":"8.3"})")
    ->ThreadRange(1, 8)
    ->UseRealTime();

// The memory a large job leaves behind: a job that holds 256 MiB in small pieces, as a rebuild of
// every account does with its records and rendered files, then frees them. Counters: the free heap
// and the resident size once the job has ended (kB), as the idle agent keeps them.
long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_MemoryAfterALargeJob(benchmark::State& state) {
  Registry reg;
  // What the job keeps (a record it stored, a cache it filled), made last: the freed memory lies
  // below it.
  static std::vector<std::string> kept;
  reg.Register("node.rebuild", [](const base::Context&, std::string_view) {
    std::vector<std::string> pieces;
    pieces.reserve(256 << 10);
    for (int i = 0; i < (256 << 10); ++i) pieces.emplace_back(1000, 'x');
    kept.emplace_back(1000, 'k');
    return json::Raw{"true"};
  });
  auto ctx = base::Context::background();
  for (auto _ : state) {
    // On a thread of its own, as the runner and the local API run jobs.
    std::thread([&] { benchmark::DoNotOptimize(reg.Execute(ctx, "node.rebuild", "")); }).join();
  }
  state.counters["free_heap_kB"] = static_cast<double>(::mallinfo2().fordblks >> 10);
  state.counters["rss_kB"] = static_cast<double>(residentKB());
}
BENCHMARK(BM_MemoryAfterALargeJob)->Iterations(1);

}  // namespace
}  // namespace quillmar::jobs
