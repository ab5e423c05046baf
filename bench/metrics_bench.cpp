// One metrics sample with 100,000 lines in the TCP tables (the rest of /proc is real).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "execx/execx.h"
#include "metrics/metrics.h"

namespace {

using namespace quillmar;

// Ports turn with i % 4 and states with (i / 4) % 4, so 16 rows in a row pair each port slot with
// each state slot once. Row 5, for example, gets port 01BB and state 0A. A count of 50,000 rows is
// 3,125 full rounds, which keeps the mix exact.
std::string table(int lines, bool v6) {
  std::string t = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt\n";
  const char* ports[] = {"0050", "01BB", "1F90", "0016"};
  const char* states[] = {"01", "0A", "06", "01"};
  for (int i = 0; i < lines; ++i) {
    std::string addr = v6 ? "00000000000000000000000001000000" : "0100007F";
    t += fmt::format(
        "{:6}: {}:{} {}:{:04X} {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
        "0000000000000000 20 4 30 10 -1\n",
        i, addr, ports[i % 4], addr, i % 65536, states[(i / 4) % 4], 100000 + i);
  }
  return t;
}

void BM_Collect(benchmark::State& state) {
  const std::string tcp = table(50000, false);
  const std::string tcp6 = table(50000, true);
  // The machine's files, with large TCP tables instead of its own.
  struct Tables final : metrics::Reader {
    // References, not copies: the strings built at the start of BM_Collect must outlive the
    // reader.
    const std::string& tcp;
    const std::string& tcp6;
    Tables(const std::string& t4, const std::string& t6) : tcp(t4), tcp6(t6) {}
    base::Result<std::string> Read(const std::string& p) const override {
      if (p == "/proc/net/tcp") return tcp;
      if (p == "/proc/net/tcp6") return tcp6;
      // Other paths still reach the machine's own files, so their share of the time varies with
      // the host.
      return metrics::RealFiles().Read(p);
    }
  } reader(tcp, tcp6);
  execx::OS run;
  sys::Env env(run);
  metrics::Collector c(env, {"/", "/home"}, reader);
  int conns = 0;
  for (auto _ : state) {
    auto n = c.Collect();
    conns = n.http_conns;
    benchmark::DoNotOptimize(n);
  }
  state.counters["http_conns"] = conns;
  // Two tables of 50,000 rows each; their header lines are not counted.
  state.counters["lines"] = 100000;
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);

}  // namespace
