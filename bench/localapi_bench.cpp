// The local API's round trip through its unix socket: a trivial handler, one kept-alive libcurl
// client per thread, 1 and 16 clients. items_per_second is requests per second over all clients;
// p50_us and p99_us are each client's latency percentiles, averaged over the clients. BM_Burst
// sends 64 requests at once to a handler that takes 20 ms and counts the process's threads
// before, right after (the clients' threads joined) and after the handler threads' idle time
// (production limits).
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "localapi/localapi.h"

namespace quillmar::localapi {
namespace {

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

class Agent {
 public:
  Agent() {
    char tmpl[] = "/tmp/quillmar-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sock_ = dir_ + "/run/agent.sock";
    reg_.Register("bench.noop", [](const base::Context&, std::string_view) {
      return json::Raw{R"({"done":true})"};
    });
    reg_.Register("bench.slow", [](const base::Context&, std::string_view) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return json::Raw{"true"};
    });
    thread_ = std::jthread([this] { (void)Serve(ctx_, sock_, reg_, log_); });
    for (int i = 0; i < 2000; ++i) {
      struct stat st;
      if (::stat(sock_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Agent() {
    ctx_.cancel();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& sock() const { return sock_; }

  static size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      ++n;
    }
    return n;
  }

 private:
  std::string dir_, sock_;
  jobs::Registry reg_;
  base::Logger log_{[](std::string_view) {}};
  base::Context ctx_ = base::Context::background().with_cancel();
  std::jthread thread_;
};

Agent& agent() {
  static Agent a;
  return a;
}

void BM_Exec(benchmark::State& state) {
  const std::string body = R"({"type":"bench.noop","payload":{"owner":"bob"}})";
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, "http://localhost/v1/exec");
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, agent().sock().c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, size_t(p * us.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Exec)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_Burst(benchmark::State& state) {
  constexpr int kClients = 64;
  Agent& a = agent();
  const std::string body = R"({"type":"bench.slow"})";
  double floor = 0, after = 0, idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    floor = static_cast<double>(Agent::threadCount());
    state.ResumeTiming();
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          CURL* h = curl_easy_init();
          curl_easy_setopt(h, CURLOPT_URL, "http://localhost/v1/exec");
          curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, a.sock().c_str());
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
          (void)curl_easy_perform(h);
          curl_easy_cleanup(h);
        });
      }
    }
    state.PauseTiming();
    // The clients' own threads are gone: what is left above the floor are handler threads,
    // which go after their idle time (5 s).
    after = static_cast<double>(Agent::threadCount());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    idle = static_cast<double>(Agent::threadCount());
    state.ResumeTiming();
  }
  state.counters["threads_before"] = floor;
  state.counters["threads_after_burst"] = after;
  state.counters["threads_after_idle"] = idle;
}
BENCHMARK(BM_Burst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::localapi
