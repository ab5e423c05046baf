// The local API's round trip through its unix socket: a trivial handler, one kept-alive libcurl
// client per thread, 1 and 16 clients. items_per_second is requests per second over all clients;
// p50_us and p99_us are each client's latency percentiles, averaged over the clients.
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

}  // namespace
}  // namespace quillmar::localapi
