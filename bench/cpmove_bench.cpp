// Reading the manifest of an unpacked archive with 100,000 home files, 50 databases, 1,000
// mailboxes and 500 zone records, made once below $QUILLMAR_BENCH_DIR (default /tmp) and removed
// at the end. The counters give the peak memory of the read above the process's resident size
// before it (VmHWM after /proc/self/clear_refs), which should follow the metadata, not the home.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "cpmove/manifest.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

// Parent directories are created first because opening an ofstream does not create them; text
// already at the path is replaced.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file of size bytes that takes no disk space.
void sparse(const std::string& path, off_t size) {
  // O_CREAT makes only the file itself, so callers create its directory beforehand.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::ftruncate(fd, size);
  ::close(fd);
}

// The constructor writes the whole tree and the destructor deletes it, so the object has to
// outlive each read of root.
struct Archive {
  std::string root;
  Archive() {
    const char* base = std::getenv("QUILLMAR_BENCH_DIR");
    // The process id in the name keeps benches running at the same time in separate trees.
    root = fmt::format("{}/quillmar-cpmove-bench-{}", base ? base : "/tmp", ::getpid());
    put(root + "/cp/bob", "USER=bob\nDNS=example.com\n");
    put(root + "/userdata/main", "main_domain: example.com\n");
    fs::create_directories(root + "/mysql");
    std::string grants;
    for (int i = 0; i < 50; ++i) {
      sparse(fmt::format("{}/mysql/bob_db{}.sql", root, i), off_t{64} << 20);
      // The doubled backslash writes `bob\_db0` into the file: in a GRANT, a bare underscore would
      // be a wildcard for one character.
      grants +=
          fmt::format("GRANT ALL PRIVILEGES ON `bob\\_db{}`.* TO 'bob_u{}'@'localhost';\n", i, i);
    }
    put(root + "/mysql.sql", grants);
    for (int d = 0; d < 10; ++d) {
      std::string passwd, shadow, quota;
      const std::string domain = fmt::format("d{}.example.com", d);
      for (int u = 0; u < 100; ++u) {
        passwd += fmt::format("u{}:x:1:1::/home/bob/mail/{}/u{}:/bin/false\n", u, domain, u);
        shadow += fmt::format("u{}:$6$salt$hashhashhash:19000::::::\n", u);
        quota += fmt::format("u{}:104857600\n", u);
        const std::string box = fmt::format("{}/homedir/mail/{}/u{}/cur", root, domain, u);
        fs::create_directories(box);
        sparse(box + "/1", 4096);
      }
      put(fmt::format("{}/homedir/etc/{}/passwd", root, domain), passwd);
      put(fmt::format("{}/homedir/etc/{}/shadow", root, domain), shadow);
      put(fmt::format("{}/homedir/etc/{}/quota", root, domain), quota);
    }
    std::string zone = "$TTL 14400\n";
    for (int r = 0; r < 500; ++r) zone += fmt::format("h{} IN A 192.0.2.{}\n", r, r % 250);
    put(root + "/dnszones/example.com.db", zone);
    for (int d = 0; d < 1000; ++d) {
      const std::string dir = fmt::format("{}/homedir/public_html/d{:03}", root, d);
      fs::create_directories(dir);
      // 1,000 directories of 99 files give 99,000; the 1,000 mail messages above bring the total
      // to 100,000.
      for (int f = 0; f < 99; ++f) sparse(fmt::format("{}/f{}", dir, f), 100000);
    }
  }
  ~Archive() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and carries its colon; strtol then skips the padding and stops
    // before the "kB" unit.
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

void BM_ParseArchive(benchmark::State& state) {
  // Being static, the tree is built on the first call, before the timed loop, and removed at
  // process exit.
  static Archive archive;
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Writing 5 resets VmHWM to the current resident size. The temporary stream closes at the end
    // of this statement, so the reset lands before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKB("VmRSS:");
    state.ResumeTiming();
    auto m = cpmove::Parse(archive.root);
    if (!m.ok()) {
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    // The largest rise is kept, since later iterations can reuse heap pages that are already
    // resident.
    peak_kb = std::max(peak_kb, statusKB("VmHWM:") - before);
    // The size floor is 9,900,000 bytes, equal to one site directory; mail counts 10 entries, one
    // for each domain, not 1,000 mailboxes.
    if (m->home_bytes < 100000LL * 99 || m->dns.empty() || m->mail.size() != 10) {
      state.SkipWithError("unexpected manifest");
    }
    // The manifest is destroyed after timing resumes, so freeing it counts towards the result.
    state.ResumeTiming();
  }
  state.counters["peak_kb_above_start"] = static_cast<double>(peak_kb);
}
BENCHMARK(BM_ParseArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
