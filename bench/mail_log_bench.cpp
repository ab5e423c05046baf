// The mail log reader on a 16 MiB log of 200,000 lines: Manager::Track reads the file's window
// and parses it for one account's domains. The lines rotate through six kinds (pickup, queue
// manager sender, remote delivery, local delivery, a rejection, a line of another program).
// The log goes to $QUILLMAR_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "execx/execx.h"
#include "mail/mail.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;

std::string makeLog(const std::string& path) {
  std::string log;
  log.reserve(17u << 20);
  for (int i = 0; log.size() < (16u << 20) - 200; ++i) {
    const int q = i / 6;
    const std::string domain = fmt::format("site{}.example", q % 5000);
    switch (i % 6) {
      case 0:
        log += fmt::format("Dec 14 10:{:02}:{:02} node postfix/pickup[11]: {:010X}: uid=0\n",
                           q / 60 % 60, q % 60, q);
        break;
      case 1:
        log +=
            fmt::format("Dec 14 10:00:01 node postfix/qmgr[12]: {:010X}: from=<u@{}>\n", q, domain);
        break;
      case 2:
        log += fmt::format(
            "Dec 14 10:00:02 node postfix/smtp[13]: {:010X}: to=<x@r.test>, relay=mx:25, "
            "status=sent (ok)\n",
            q);
        break;
      case 3:
        log += fmt::format(
            "Dec 14 10:00:03 node postfix/lmtp[14]: {:010X}: to=<a@{}>, relay=n, status=sent "
            "(ok)\n",
            q, domain);
        break;
      case 4:
        log += fmt::format(
            "Dec 14 10:00:04 node postfix/smtpd[15]: NOQUEUE: reject: RCPT from x[5.6.7.8]: 5 "
            "no; from=<s@e.t> to=<b@{}>\n",
            domain);
        break;
      default:
        log += "Dec 14 10:00:05 node dovecot[16]: imap(i@s.e): out\n";
    }
  }
  std::ofstream(path, std::ios::binary) << log;
  return path;
}

void BM_Track(benchmark::State& state) {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  static const std::string path =
      makeLog(std::string(dir != nullptr ? dir : "/tmp") + "/quillmar-bench-maillog");
  execx::OS os;
  sys::Env env(os);
  mail::Manager m(env);
  m.Files.maillog = path;
  const auto ctx = base::Context::background();
  size_t found = 0;
  for (auto _ : state) {
    auto d = m.Track(ctx, {"site7.example", "site4321.example"}, 1000, "");
    found = d ? d->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["deliveries"] = double(found);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Track)->Unit(benchmark::kMillisecond);

}  // namespace
