// The access-log reader on realistic combined-format lines: IPv4 and IPv6 clients, logged-in
// users now and then, crawler and browser user agents, referrers, query strings, about 40 lines
// per second of log time.
//   BM_ParseStream: 1 GiB of lines streamed through one Parser from a 64 MiB pool of distinct
//     lines that is made once and reused (fresh pages are slow to fault in on these machines).
//   BM_ScanFile:    a 1 GiB log file read with LineScanner and parsed, as a whole-log reader does.
//   BM_Tail:        Tail(path, 1000) on that file (its last 8 MiB).
//   BM_VisitorsAnswer: the visitor-list job's answer from a log of many visitors whose requests
//     carry long query strings and user agents (about 2 KiB a line): Tail with the limit given,
//     the answer encoded, then read back and written again indented as quillmarctl prints it.
//     Counters: entries, answer_bytes, and the milliseconds of each step.
// The file goes to $QUILLMAR_BENCH_DIR (default /tmp) and is kept for the next run. Run pinned to
// one core: taskset -c 7 bench_accesslog.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "accesslog/accesslog.h"
#include "accesslog/logfile.h"
#include "base/json.h"

#include <boost/json.hpp>
#include <chrono>

namespace {

using namespace quillmar;

constexpr std::size_t kGiB = std::size_t{1} << 30;

std::string makePool(std::size_t bytes) {
  static const char* const kAgents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
      "curl/8.5.0",
      "-",
      "WordPress/6.5.4; https://site.example"};
  static const char* const kPaths[] = {
      "/",
      "/wp-login.php",
      "/wp-admin/admin-ajax.php",
      "/index.php?p=123&replytocom=7",
      "/wp-content/themes/twentytwentyfour/style.css?ver=1.1",
      "/xmlrpc.php",
      "/shop/product/blue-widget-large?utm_source=news&utm_medium=email",
      "/favicon.ico",
      "/.env",
      "/images/banner-2024-summer-sale.webp"};
  static const char* const kMethods[] = {"GET", "GET", "GET", "POST", "HEAD"};
  static const char* const kReferers[] = {"-", "https://www.google.com/",
                                          "https://site.example/shop/", "https://site.example/"};
  static const int kStatus[] = {200, 200, 200, 304, 301, 404, 403, 500};
  std::mt19937 rng(42);
  std::string pool;
  pool.reserve(bytes + 1024);
  long second = 0;
  for (int i = 0; pool.size() < bytes; ++i) {
    if (i % 40 == 0) ++second;
    const long t = 1728561336 + second;  // from 10/Oct/2024
    const int day = 10 + int(t / 86400 % 20);
    const std::string ip = rng() % 4 == 0 ? fmt::format("2a02:{:x}:{:x}::{:x}", rng() % 65536,
                                                        rng() % 65536, rng() % 65536)
                                          : fmt::format("{}.{}.{}.{}", 1 + rng() % 223, rng() % 256,
                                                        rng() % 256, 1 + rng() % 254);
    fmt::format_to(std::back_inserter(pool),
                   "{} - {} [{:02}/Oct/2024:{:02}:{:02}:{:02} +0200] \"{} {} HTTP/{}\" {} {} "
                   "\"{}\" \"{}\"\n",
                   ip, rng() % 50 == 0 ? "editor" : "-", day, t / 3600 % 24, t / 60 % 60, t % 60,
                   kMethods[rng() % 5], kPaths[rng() % 10], rng() % 3 ? "1.1" : "2.0",
                   kStatus[rng() % 8], rng() % 90000, kReferers[rng() % 4], kAgents[rng() % 7]);
  }
  return pool;
}

const std::string& pool() {
  static const std::string p = makePool(std::size_t{64} << 20);
  return p;
}

void BM_ParseStream(benchmark::State& state) {
  const std::string& text = pool();
  accesslog::Parser parser;
  accesslog::EntryView v;
  std::size_t lines = 0, matched = 0, bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    while (bytes < kGiB) {
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        matched += parser.Parse(line, v);
        benchmark::DoNotOptimize(v);
        ++lines;
        rest.remove_prefix(nl + 1);
      }
      bytes += text.size();
    }
  }
  if (matched != lines) state.SkipWithError("a generated line did not parse");
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.counters["avg_line_bytes"] =
      double(text.size()) * state.iterations() / double(lines) * double(bytes / text.size());
  state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& logFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
    std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/quillmar-bench-access.log";
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && std::size_t(st.st_size) >= kGiB) return p;
    const std::string& text = pool();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t written = 0; written < kGiB; written += text.size()) {
      if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_ScanFile(benchmark::State& state) {
  const std::string& path = logFile();
  std::size_t lines = 0, bytes = 0;
  for (auto _ : state) {
    auto fd = accesslog::OpenLog(path);
    if (!fd) state.SkipWithError(fd.error().message().c_str());
    accesslog::LineScanner scanner(fd->get(), path, std::size_t{1} << 20, std::size_t{1} << 20);
    accesslog::Parser parser;
    accesslog::EntryView v;
    std::string_view line;
    while (scanner.Next(line)) {
      lines += parser.Parse(line, v);
      bytes += line.size() + 1;
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Tail(benchmark::State& state) {
  const std::string& path = logFile();
  std::size_t n = 0;
  for (auto _ : state) {
    auto got = accesslog::Tail(path, 1000);
    if (!got) state.SkipWithError(got.error().message().c_str());
    n = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["entries"] = double(n);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (std::int64_t{8} << 20));
}
BENCHMARK(BM_Tail)->Unit(benchmark::kMillisecond);

// The visitor-list job's answer record.
struct VisitorsAnswer {
  std::string domain;
  std::vector<accesslog::Entry> entries;
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(VisitorsAnswer, (), (domain, entries, count))

const std::string& longLineLog() {
  static const std::string path = [] {
    const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
    std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/quillmar-bench-visitors.log";
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      std::string query(1400 + rng() % 200, 'q');
      for (auto& c : query) c = "abcdefghij=&%0123456789"[rng() % 23];
      fmt::format_to(std::back_inserter(text),
                     "198.51.{}.{} - - [10/Oct/2024:13:{:02}:{:02} +0200] \"GET /search?{} "
                     "HTTP/1.1\" 200 {} \"https://site.example/?ref={}\" \"Mozilla/5.0 (X11; "
                     "Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
                     "Safari/537.36 visitor/{}\"\n",
                     i / 250 % 256, i % 250 + 1, i / 60 % 60, i % 60, query, rng() % 90000, i, i);
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_VisitorsAnswer(benchmark::State& state) {
  const std::string& path = longLineLog();
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double tail_ms = 0, encode_ms = 0, print_ms = 0;
  std::size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = accesslog::Tail(path, static_cast<int>(state.range(0)));
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    const auto t1 = Clock::now();
    VisitorsAnswer answer{"site.example", std::move(*got), 0};
    answer.count = static_cast<std::int64_t>(answer.entries.size());
    const std::string text = json::encode(answer);
    const auto t2 = Clock::now();
    json::EncodeOptions indented;
    indented.indent = "  ";
    const std::string printed = json::encode(boost::json::parse(text), indented);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(printed);
    tail_ms += ms(t1 - t0);
    encode_ms += ms(t2 - t1);
    print_ms += ms(t3 - t2);
    entries = answer.entries.size();
    bytes = text.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries"] = double(entries);
  state.counters["answer_bytes"] = double(bytes);
  state.counters["tail_ms"] = tail_ms / n;
  state.counters["encode_ms"] = encode_ms / n;
  state.counters["print_ms"] = print_ms / n;
}
// The limit as the job passes it on: 10, the default of 1000, and the largest, 5000.
BENCHMARK(BM_VisitorsAnswer)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
