// The state store at the size of a full node: 10,000 accounts with 3 sites and 10 mailboxes each,
// and 5000 recorded job ids. A change appends a record to the journal and waits for its flush, so
// MarkJobDone and PutAccount measure the encoding and the flush (p99 reported); the journal is
// folded into the file in the background. Open reports the store's resident memory against the
// file's size, and Runner drives 16 concurrent jobs through the real runner and store. TMPDIR picks
// the disk.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"
#include "execx/execx.h"
#include "jobs/registry.h"
#include "jobs/runner.h"
#include "node_state.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::state {
namespace {

constexpr int kAccounts = 10000;
model::Account make_account(int n) {
  return bench::NodeAccount(n);
}

class NoRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override { return {}; }
};

// One state file for all benchmarks, written once and removed at exit.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/state.json";
    Data d;
    d.settings.web_server = "nginx";
    d.settings.default_php = "8.3";
    for (int i = 0; i < kAccounts; ++i) {
      model::Account a = make_account(i);
      d.accounts.emplace(a.username, std::move(a));
    }
    base::Time t = base::Time::from_unix(1700000000, 123456789);
    for (int j = 0; j < static_cast<int>(kMaxDoneJobs); ++j) {
      d.done_jobs.emplace("0b6f2c1e-job-" + std::to_string(j), t + std::chrono::seconds(j));
    }
    auto text = json::encode(d, json::EncodeOptions{.escape_html = true, .indent = "  "});
    size = text.size();
    if (!env.WriteFile(path, text, 0600).ok()) std::abort();
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(env, path);
    if (!s.ok()) std::abort();
    return std::move(*s);
  }

  NoRunner runner;
  sys::Env env{runner};
  std::string dir, path;
  size_t size = 0;
};

World& world() {
  static World w;
  return w;
}

// Resident memory of the process in bytes.
double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_Open(benchmark::State& st) {
  World& w = world();
  double rss_delta = 0;
  for (auto _ : st) {
    // Freed memory the allocator kept would hide what the store takes.
    st.PauseTiming();
    ::malloc_trim(0);
    const double before = rss_bytes();
    st.ResumeTiming();
    auto s = w.open();
    st.PauseTiming();
    ::malloc_trim(0);
    rss_delta = rss_bytes() - before;
    st.ResumeTiming();
    st.PauseTiming();
    s.reset();
    st.ResumeTiming();
  }
  st.counters["file_MB"] = static_cast<double>(w.size) / 1e6;
  st.counters["rss_MB"] = rss_delta / 1e6;
  st.counters["rss_per_file"] = rss_delta / static_cast<double>(w.size);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(5);

// Times each call and reports the 99th percentile in milliseconds.
template <class F>
void timed(benchmark::State& st, F&& call) {
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) st.SkipWithError("save failed");
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    st.counters["p50_ms"] = ms[ms.size() / 2];
    st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    st.counters["max_ms"] = ms.back();
  }
}

void BM_MarkJobDone(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  long i = 0;
  timed(st, [&] { return s->MarkJobDone("bench-job-" + std::to_string(i++)).ok(); });
}
BENCHMARK(BM_MarkJobDone)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_PutAccount(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  model::Account a = make_account(kAccounts / 2);
  long i = 0;
  timed(st, [&] {
    a.package = "plan-" + std::to_string(i++);
    return s->PutAccount(a).ok();
  });
}
BENCHMARK(BM_PutAccount)->Unit(benchmark::kMillisecond)->MinTime(2);

// 16 jobs at a time, each on an account of its own, through the runner with 16 slots; every job
// is recorded as done in the store.
void BM_Runner(benchmark::State& st) {
  constexpr int kThreads = 16;
  constexpr int kJobsPerThread = 250;
  World& w = world();
  auto s = w.open();
  jobs::Registry reg;
  reg.Register("site.touch", [](const base::Context&, std::string_view) {
    return jobs::Output(json::Raw{"true"});
  });
  jobs::Runner runner(reg, *s, base::Logger([](std::string_view) {}));
  runner.SetSlots(kThreads);
  long round = 0;
  std::atomic<long> failed{0};
  for (auto _ : st) {
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::string payload = R"({"owner":"user)" + std::to_string(10000 + t) + "\"}";
          for (int j = 0; j < kJobsPerThread; ++j) {
            std::string id =
                "r" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(j);
            auto r = runner.Run(base::Context::background(), id, "site.touch", payload);
            if (r.status != jobs::kSucceeded) ++failed;
          }
        });
      }
    }
    ++round;
  }
  if (failed > 0) st.SkipWithError("jobs failed");
  st.SetItemsProcessed(st.iterations() * kThreads * kJobsPerThread);
}
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Accounts(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  for (auto _ : st) benchmark::DoNotOptimize(s->Accounts());
}
BENCHMARK(BM_Accounts)->Unit(benchmark::kMillisecond);

void BM_Account(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  for (auto _ : st) benchmark::DoNotOptimize(s->Account("user05000"));
}
BENCHMARK(BM_Account);

}  // namespace
}  // namespace quillmar::state
