// Conversions side by side with the plain tools, in one run:
//  - Analysis of an uploaded archive (QUILLMAR_BENCH_ARCHIVE_MB, default 2048 MiB of home files,
//    half random bytes, half text): the whole analysis (member count, unpacking, reading), the
//    member count alone (so the unpacking pass is the difference), and `tar -tzf` of the file.
//  - Database import of a dump (QUILLMAR_BENCH_DUMP_MB, default 1024 MiB of INSERT lines) through
//    the filter, the one-database login and the client as the account, against
//    `mariadb < dump` as the server's root. Needs root and a MariaDB server (started here).
//  - 50 analyses at once whose manifests carry 300 notes each: CPU time of the process per task.
// Files are made below $QUILLMAR_BENCH_DIR (default /tmp) and removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "cpmove/tasks.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "model/model.h"
#include "mysql/mysql.h"
#include "state/store.h"
#include "sys/beneath.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

int64_t envMB(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoll(v) : def;
}

// Computed at every call: the clean-up below runs after function-local statics are gone.
std::string benchDir() {
  const char* base = std::getenv("QUILLMAR_BENCH_DIR");
  return fmt::format("{}/quillmar-cpmove-restore-bench-{}", base ? base : "/tmp", ::getpid());
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(benchDir(), ec);
  }
} cleanup;

// A tar.gz of a cPanel account whose home holds mb MiB in 1 MiB files.
std::string makeArchive(const std::string& path, int64_t mb, int notes) {
  base::unique_fd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
  auto w = archive::Writer::Open(fd.get(), archive::Format::TarGz);
  if (!w) return w.error().message();
  auto file = [&](const std::string& name, const std::string& data) -> base::Result<void> {
    QM_CHECK(w->Add({name, archive::Type::File, 0644, static_cast<int64_t>(data.size())}));
    return w->Write(data);
  };
  std::string ftp;
  for (int i = 0; i < notes; ++i)
    ftp += fmt::format("bad login{}!:x:1:1::/home/bob:/bin/ftpsh\n", i);
  if (auto r = file("cpmove-bob/cp/bob", "USER=bob\nDNS=example.com\n"); !r)
    return r.error().message();
  if (auto r = file("cpmove-bob/proftpdpasswd", ftp); !r) return r.error().message();
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (int64_t i = 0; i < mb; ++i) {
    for (std::size_t j = 0; j < block.size() / 2; j += 8) {
      const uint64_t v = rng();
      std::memcpy(&block[j], &v, 8);
    }
    for (std::size_t j = block.size() / 2; j < block.size(); ++j) {
      block[j] = "lorem ipsum dolor sit amet, consectetur\n"[j % 40];
    }
    if (auto r = file(fmt::format("cpmove-bob/homedir/public_html/d{}/f{}", i / 100, i), block);
        !r) {
      return r.error().message();
    }
  }
  if (auto r = w->Close(); !r) return r.error().message();
  return "";
}

struct Node {
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  Node() { store = std::move(state::Store::Open(env, benchDir() + "/state.json").value()); }
};

cpmove::Options optionsIn(const std::string& dir) {
  cpmove::Options o;
  o.tasks_dir = dir + "/tasks";
  o.home = dir + "/home";
  o.staging = dir + "/home/.quillmar-cpmove";
  return o;
}

std::string taskID(int n) {
  return fmt::format("0b5e6c1a-3f2d-4c4e-9a1b-{:012x}", n);
}

bool waitAll(cpmove::Manager& m, int n) {
  for (;;) {
    int done = 0;
    for (const auto& t : m.Status({}, false, "")) {
      if (t.state == "failed") return false;
      if (t.state == "analyzed") ++done;
    }
    if (done == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const std::string& bigArchive() {
  static const std::string path = [] {
    const std::string dir = benchDir() + "/big/home";
    fs::create_directories(dir);
    const std::string p = dir + "/cpmove-bob.tar.gz";
    if (auto e = makeArchive(p, envMB("QUILLMAR_BENCH_ARCHIVE_MB", 2048), 0); !e.empty()) {
      fmt::print(stderr, "archive: {}\n", e);
    }
    return p;
  }();
  return path;
}

void BM_Analyze(benchmark::State& state) {
  const std::string& path = bigArchive();
  Node node;
  int n = 0;
  for (auto _ : state) {
    cpmove::Manager m(*node.store, nullptr, optionsIn(benchDir() + "/big"));
    const std::string id = taskID(++n);
    if (!m.Analyze(id, "cpmove-bob.tar.gz").ok() || !waitAll(m, 1)) {
      state.SkipWithError("analysis failed");
      break;
    }
    state.PauseTiming();
    (void)m.Cleanup(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_CountMembers(benchmark::State& state) {
  const std::string& path = bigArchive();
  auto root = sys::Beneath::Open("/");
  for (auto _ : state) {
    base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto r = archive::Reader::Open(fd.get(), archive::Format::TarGz);
    archive::Options o;
    o.place = [](std::string_view) -> base::Result<std::string> { return std::string(); };
    o.links = archive::Links::Create;
    o.count = archive::Count::Members;
    o.max_count = 200000;
    if (!r || !r->Extract(*root, o)) state.SkipWithError("count failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_CountMembers)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_TarList(benchmark::State& state) {
  const std::string& path = bigArchive();
  execx::OS os;
  for (auto _ : state) {
    auto r = os.Run(base::Context::background(),
                    {.Name = "tar", .Args = {"-tzf", path}, .Timeout = std::chrono::minutes(30)});
    if (!r.ok()) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_TarList)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// ----- database import -----

const std::string& dump() {
  static const std::string path = [] {
    const std::string p = benchDir() + "/dump.sql";
    fs::create_directories(benchDir());
    std::ofstream out(p);
    out << "/*M!999999\\- enable the sandbox mode */ \n"
           "CREATE TABLE t (id INT PRIMARY KEY, v LONGTEXT);\n";
    std::string value(1000, 'x');
    const int64_t mb = envMB("QUILLMAR_BENCH_DUMP_MB", 1024);
    int64_t id = 0;
    for (int64_t line = 0; line < mb; ++line) {
      out << "INSERT INTO t VALUES ";
      for (int r = 0; r < 1024; ++r) out << (r ? "," : "") << "(" << ++id << ",'" << value << "')";
      out << ";\n";
    }
    out.close();
    // On disk before any timing: writeback of a fresh dump would slow whichever import ran first.
    base::unique_fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
    return p;
  }();
  return path;
}

void BM_ImportFiltered(benchmark::State& state) {
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) {
    state.SkipWithError(testing::MariaDBServer::SkipReason().c_str());
    return;
  }
  Node node;
  mysql::Manager db(node.env);
  db.DefaultsFile = server->DefaultsFile();
  cpmove::Options o = optionsIn(benchDir() + "/db");
  o.db_socket = server->Socket();
  cpmove::Manager m(*node.store, &db, o);
  model::Account bob{.username = "bob", .uid = testing::free_id(), .home = "/home/bob"};
  const std::string& path = dump();
  for (auto _ : state) {
    state.PauseTiming();
    server->MustQuery("DROP DATABASE IF EXISTS bob_f;");
    state.ResumeTiming();
    if (auto r = m.ImportDump(base::Context::background(), bob, "bob_f", path); !r) {
      state.SkipWithError(r.error().message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ImportFiltered)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_ImportPlain(benchmark::State& state) {
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) {
    state.SkipWithError(testing::MariaDBServer::SkipReason().c_str());
    return;
  }
  const std::string& path = dump();
  for (auto _ : state) {
    state.PauseTiming();
    // The same character set and collation as the databases the agent makes.
    server->MustQuery(
        "DROP DATABASE IF EXISTS bob_p; CREATE DATABASE bob_p CHARACTER SET utf8mb4 COLLATE "
        "utf8mb4_unicode_ci;");
    state.ResumeTiming();
    base::unique_fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    execx::Spawn spec;
    spec.Path = "/usr/bin/mariadb";
    spec.Argv = {"mariadb", "--defaults-file=" + server->DefaultsFile(),
                 "--max-allowed-packet=1073741824", "bob_p"};
    spec.Env = {"PATH=/usr/bin:/bin"};
    spec.Stdin = in.get();
    auto p = execx::Process::Start(spec);
    auto st = p ? p->Wait() : base::Result<execx::ExitStatus>(p.error());
    if (!st || !st->ok()) state.SkipWithError("mariadb failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ImportPlain)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// ----- many tasks at once -----

void BM_FiftyTasksCPU(benchmark::State& state) {
  const std::string dir = benchDir() + "/fifty";
  fs::create_directories(dir + "/home");
  Node node;
  for (int i = 0; i < 50; ++i) {
    (void)makeArchive(fmt::format("{}/home/cpmove-bob{}.tar.gz", dir, i), 1, 300);
  }
  int round = 0;
  double per_task = 0;
  for (auto _ : state) {
    cpmove::Manager m(*node.store, nullptr, optionsIn(dir));
    m.SetConcurrency(50);
    const double before = cpuSeconds();
    for (int i = 0; i < 50; ++i) {
      (void)m.Analyze(taskID(round * 100 + i), fmt::format("cpmove-bob{}.tar.gz", i));
    }
    if (!waitAll(m, 50)) state.SkipWithError("analysis failed");
    per_task = (cpuSeconds() - before) / 50;
    state.PauseTiming();
    for (int i = 0; i < 50; ++i) (void)m.Cleanup(taskID(round * 100 + i));
    ++round;
    state.ResumeTiming();
  }
  state.counters["cpu_ms_per_task"] = per_task * 1000;
}
BENCHMARK(BM_FiftyTasksCPU)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
