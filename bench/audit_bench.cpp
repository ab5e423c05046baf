// The ModSecurity audit-log reader on records as libmodsecurity writes them behind nginx: a
// request with a dozen headers, the response status, one to six rule messages of the core rule
// set, one in three denied.
//   BM_ParseWindow: Parse over an 8 MiB window of text (one linear pass).
//   BM_FollowStream: 256 MiB of log fed through one Parser in the pieces a follower reads (4 KiB
//     to 4 MiB, cut anywhere), as the shield daemon follows the log.
//   BM_ReadHits: ReadHits(path, {one site}, 200) on a 12 MiB log file (its last 8 MiB).
// The text is made once and reused. Run pinned to one core: taskset -c 7 bench_audit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "audit/audit.h"

namespace {

using namespace quillmar;

// Builds at least bytes of log and stops only between transactions, so the text ends on a complete
// record and can be fed again from its start without a torn one. The fixed seed lets repeated runs
// of one build measure the same text.
std::string makeLog(std::size_t bytes) {
  static const char* const kRules[][2] = {
      {"920350", "Host header is a numeric IP address"},
      {"942100", "SQL Injection Attack Detected via libinjection"},
      {"941100", "XSS Attack Detected via libinjection"},
      {"930120", "OS File Access Attempt"},
      {"913100", "Found User-Agent associated with security scanner"},
      {"920440", "URL file extension is restricted by policy"}};
  std::mt19937 rng(9);
  std::string log;
  // The size is checked before a transaction is added, so the last one overshoots bytes. The spare
  // 8192 exceeds the longest transaction (six warnings and a denial, roughly 5 KB), which spares
  // the string a regrowth.
  log.reserve(bytes + 8192);
  for (int i = 0; log.size() < bytes; ++i) {
    // Eight hex digits that tie a transaction together: each section boundary carries them, and so
    // does the unique_id of its warnings.
    const std::string id = fmt::format("{:08x}", rng());
    const int site = int(rng() % 500);
    // Decides both the 403 in section F and the closing denial message in section H, so the two
    // agree.
    const bool denied = rng() % 3 == 0;
    // The clock follows the loop counter: i = 3725 gives minute 3725 / 60 % 60 = 2 and second 5,
    // hence 05:02:05. It wraps after 3600 transactions, so times are not increasing over a long
    // text.
    fmt::format_to(std::back_inserter(log),
                   "--{0}-A--\n[27/Jul/2024:05:{1:02}:{2:02} +0200] 17221479{3:06}.{4:06} "
                   "198.51.{5}.{6} {7} 127.0.0.1 443\n"
                   "--{0}-B--\nGET /index.php?page={8}&q=%27%20union%20select HTTP/1.1\n"
                   "Host: site{9}.example\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) "
                   "Gecko/20100101 Firefox/128.0\nAccept: text/html,application/xhtml+xml,"
                   "application/xml;q=0.9,*/*;q=0.8\nAccept-Language: en-US,en;q=0.5\n"
                   "Accept-Encoding: gzip, deflate, br\nConnection: keep-alive\n"
                   "Cookie: wordpress_test_cookie=WP%20Cookie%20check; sess={10:016x}\n"
                   "Upgrade-Insecure-Requests: 1\nSec-Fetch-Dest: document\nSec-Fetch-Mode: "
                   "navigate\nSec-Fetch-Site: none\n\n"
                   "--{0}-F--\nHTTP/1.1 {11}\nServer: nginx\nDate: Sat, 27 Jul 2024 03:46:16 GMT\n"
                   "Content-Type: text/html\nConnection: keep-alive\n\n--{0}-H--\n",
                   id, i / 60 % 60, i % 60, i, rng() % 1000000, rng() % 256, rng() % 256,
                   1024 + rng() % 60000, rng() % 1000, site, std::uint64_t(rng()) << 20,
                   denied ? 403 : 200);
    const int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; ++k) {
      // Drawn independently each time, so one transaction can carry the same rule twice.
      const auto& r = kRules[rng() % 6];
      fmt::format_to(std::back_inserter(log),
                     "ModSecurity: Warning. Matched \"Operator `Rx' with parameter `(?i)union' "
                     "against variable `ARGS:q'\" [file \"/usr/share/modsecurity-crs/rules/"
                     "REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"{0}\"] [id \"{1}\"] "
                     "[rev \"\"] [msg \"{2}\"] [data \"Matched Data: union select found within "
                     "ARGS:q: ' union select\"] [severity \"2\"] [ver \"OWASP_CRS/3.3.4\"] "
                     "[maturity \"0\"] [accuracy \"0\"] [tag \"application-multi\"] [tag "
                     "\"language-multi\"] [tag \"attack-sqli\"] [hostname \"10.0.0.1\"] [uri "
                     "\"/index.php\"] [unique_id \"{3}\"] [ref \"v26,13\"]\n",
                     100 + k, r[0], r[1], id);
    }
    if (denied) {
      log +=
          "ModSecurity: Access denied with code 403 (phase 2). Matched \"Operator `Ge' with "
          "parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `10' ) [file "
          "\"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line "
          "\"81\"] [id \"949110\"] [rev \"\"] [msg \"Inbound Anomaly Score Exceeded (Total "
          "Score: 10)\"] [data \"\"] [severity \"2\"] [ver \"OWASP_CRS/3.3.4\"]\n";
    }
    fmt::format_to(std::back_inserter(log), "\n--{0}-Z--\n\n", id);
  }
  return log;
}

const std::string& window() {
  // Built on the first call and kept until the program ends, so views into it stay valid. Callers
  // fetch it before their timing loop, which keeps the building out of the figures.
  static const std::string w = makeLog(std::size_t{8} << 20);
  return w;
}

void BM_ParseWindow(benchmark::State& state) {
  const std::string& text = window();
  std::size_t hits = 0;
  for (auto _ : state) {
    // The result lives inside the loop, so freeing the hits is timed along with the parsing.
    auto got = audit::Parse(text);
    hits = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["hits"] = double(hits);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseWindow)->Unit(benchmark::kMillisecond);

void BM_FollowStream(benchmark::State& state) {
  const std::string& text = window();
  constexpr std::size_t kStream = std::size_t{256} << 20;
  // Seeded once outside the timing loop, so each iteration cuts the stream differently while a
  // rerun repeats the same cuts.
  std::mt19937 rng(5);
  // blocked adds up over all iterations, whereas bytes restarts in each and ends at the same
  // value, the size of one stream.
  std::size_t blocked = 0, bytes = 0;
  for (auto _ : state) {
    audit::Parser parser;
    auto on_hit = [&](audit::Hit&& h, base::Time) { blocked += h.blocked || h.status == "403"; };
    // Checked only between whole passes: the window is slightly over 8 MiB, so 32 passes reach 256
    // MiB.
    for (bytes = 0; bytes < kStream;) {
      std::string_view rest = text;
      while (!rest.empty()) {
        // A draw of 0 gives 4 KiB, 3 gives 32 KiB and 10 gives 4 MiB, capped at what is left. A
        // piece is never empty, so the inner loop always advances.
        const std::size_t piece = std::min(rest.size(), std::size_t(4096) << (rng() % 11));
        parser.Feed(rest.substr(0, piece), on_hit);
        rest.remove_prefix(piece);
      }
      bytes += text.size();
    }
    // Comes after the last piece and inside the timed part, with the same callback, so hits
    // delivered here are counted too.
    parser.Finish(on_hit);
  }
  state.counters["blocked"] = double(blocked);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
// The fixed count keeps the blocked total comparable between runs, as it grows with the
// iterations.
BENCHMARK(BM_FollowStream)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadHits(benchmark::State& state) {
  const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
  // The library may call this function several times while settling the iteration count; the
  // static writes the file only on the first call, outside the timing loop.
  static const std::string path = [&] {
    std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/quillmar-bench-audit.log";
    const std::string text = makeLog(std::size_t{12} << 20);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write aborts as well, since a truncated file would give misleading figures.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    ::close(fd);
    return p;
  }();
  std::size_t n = 0;
  for (auto _ : state) {
    auto got = audit::ReadHits(path, {"site7.example"}, 200);
    if (!got) state.SkipWithError(got.error().message().c_str());
    n = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["hits"] = double(n);
  // Counts the 8 MiB tail rather than the 12 MiB file; the number is fixed here and must follow
  // the reader's window if that changes.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (std::int64_t{8} << 20));
}
BENCHMARK(BM_ReadHits)->Unit(benchmark::kMillisecond);

}  // namespace
