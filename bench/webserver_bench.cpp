// The web configuration of a whole node:
// - SyncAccount/N: render and write one account's nginx file (three sites, two with TLS) in a
//   transaction of its own, as an account sync does, for N accounts in turn;
// - NginxTest/N and NginxTestReference/N: the time and peak memory of `nginx -t` over N accounts'
//   rendered files, and over N hand-written TLS vhosts of one site each (bench/nginx_trees.h;
//   bench_nginx_tree prints both side by side with their ratio).
// Needs root: it runs in private mount and network namespaces of its own, with tmpfs over
// /etc/nginx, /etc/quillmar, /etc/quillmar-shield, /var/log/quillmar and /var/log/nginx, so that
// nothing of the machine is touched and nothing binds the host's ports.
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "execx/execx.h"
#include "nginx_trees.h"
#include "sys/sys.h"
#include "webserver/nginx.h"
#include "webserver/webserver.h"

extern char** environ;

namespace {

using namespace quillmar;

bool node(benchmark::State& state) {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] { error = bench::EnterNode(); });
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TestRun {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
  std::string output;
};

// nginx -t with that main file; wall time and the peak resident memory of the process.
TestRun nginxTest(const std::string& conf) {
  TestRun r;
  std::string log = "/var/log/nginx/test.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const char* argv[] = {"nginx", "-t", "-c", conf.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/usr/sbin/nginx", &fa, nullptr, const_cast<char* const*>(argv),
                    environ) != 0) {
    r.status = -1;
    return r;
  }
  struct rusage ru {};
  ::wait4(pid, &r.status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  r.output = readWholeFile(log);
  return r;
}

void report(benchmark::State& state, const TestRun& r) {
  if (r.status != 0) {
    state.SkipWithError(("nginx -t failed: " + r.output).c_str());
    return;
  }
  state.SetIterationTime(r.seconds);
  state.counters["peak_MiB"] = static_cast<double>(r.peak_kib) / 1024.0;
  state.counters["n"] = static_cast<double>(state.range(0));
}

void BM_SyncAccount(benchmark::State& state) {
  if (!node(state)) return;
  const int n = static_cast<int>(state.range(0));
  bench::AgentCertificates(n);
  execx::OS os;
  sys::Env env(os);
  webserver::Nginx nginx(env, webserver::DefaultSources());
  std::vector<model::Account> accounts;
  for (int i = 0; i < n; ++i) accounts.push_back(bench::BenchAccount(i));
  model::NodeSettings settings{.shield_ai_bots = {"GPTBot"}};
  for (auto _ : state) {
    settings.shield = !settings.shield;  // every file changes each round
    for (const auto& a : accounts) {
      sys::Tx tx = env.Begin();
      if (auto ok = nginx.SyncAccount(tx, a, settings); !ok) {
        state.SkipWithError(ok.error().message().c_str());
        return;
      }
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_NginxTest(benchmark::State& state) {
  if (!node(state)) return;
  if (auto err = bench::AgentTree(static_cast<int>(state.range(0))); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) report(state, nginxTest(bench::kAgentConf));
}

void BM_NginxTestReference(benchmark::State& state) {
  if (!node(state)) return;
  (void)bench::ReferenceTree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    report(state, nginxTest(fmt::format("{}/nginx.conf", bench::kReferenceDir)));
  }
}

BENCHMARK(BM_SyncAccount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NginxTest)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_NginxTestReference)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
