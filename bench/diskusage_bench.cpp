// A disk-usage scan of a tree of 1,000,000 files (1,000 folders of 1,000 empty files), made once
// below $QUILLMAR_BENCH_DIR (default /tmp) and removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "diskusage/diskusage.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

struct Tree {
  std::string root;
  Tree() {
    const char* base = std::getenv("QUILLMAR_BENCH_DIR");
    root = fmt::format("{}/quillmar-du-bench-{}", base ? base : "/tmp", ::getpid());
    for (int d = 0; d < 1000; ++d) {
      std::string dir = fmt::format("{}/home/d{:03}/sub", root, d);
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) {
        std::string p = fmt::format("{}/f{}", f < 500 ? dir : dir + "/..", f);
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ScanMillionFiles(benchmark::State& state) {
  static Tree tree;
  auto ctx = base::Context::background();
  std::string home = tree.root + "/home";
  for (auto _ : state) {
    auto r = diskusage::Scan(ctx, home, home, "", 0);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = 1000000;
}
BENCHMARK(BM_ScanMillionFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
