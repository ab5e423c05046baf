// node.rebuild's work on a node of 1,000 or 10,000 accounts of three sites each: every program
// scripted, the homes, PHP pools, web-server files and the store written for real on private
// tmpfs mounts. Each iteration flips the shield, so every account's nginx file is rewritten; the
// node then costs one test and one reload. Linear in the accounts: the ownership index and the
// node-wide files are built once per rebuild.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "accounts/accounts.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kFirstUID = 10000;
constexpr int kMaxAccounts = 10000;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Private mounts over everything a rebuild writes, and the web group in the group database.
bool enterNode(std::string& error) {
  std::string group = readFile("/etc/group") + "nginx:x:4999:\n";
  for (int i = 0; i < kMaxAccounts; ++i) group += fmt::format("u{:05d}:x:{}:\n", i, kFirstUID + i);
  if (::unshare(CLONE_NEWNS) != 0) {
    error = "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/nginx", "/etc/quillmar", "/etc/quillmar-shield", "/etc/opt", "/home",
                   "/run/quillmar-fpm", "/var/opt", "/var/log/quillmar", "/var/lib/quillmar",
                   "/var/log/nginx", "/usr/share/quillmar-shield"}) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
      return false;
    }
  }
  std::ofstream("/var/lib/quillmar/group") << group;
  if (::mount("/var/lib/quillmar/group", "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    error = fmt::format("bind /etc/group: {}", std::strerror(errno));
    return false;
  }
  fs::create_directories("/etc/nginx/conf.d");
  fs::create_directories("/var/log/quillmar/domlogs");
  return true;
}

model::Account account(int i) {
  model::Account a;
  a.username = fmt::format("u{:05d}", i);
  a.uid = kFirstUID + i;
  a.home = "/home/" + a.username;
  a.php_version = "8.2";
  a.sites = {{.domain = fmt::format("site{}.example.com", i),
              .aliases = {fmt::format("alias{}.example.net", i)}},
             {.domain = fmt::format("shop{}.example.org", i)},
             {.domain = fmt::format("blog{}.example.net", i), .docroot = "blog"}};
  return a;
}

void BM_Rebuild(benchmark::State& state) {
  static std::once_flag once;
  static std::string error;
  static bool ok = false;
  std::call_once(once, [] { ok = enterNode(error); });
  if (!ok) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  testing::RecordingRunner run;
  // getent passwd USER answers the account's uid.
  run.on_call([](const execx::Cmd& c) -> std::optional<testing::Reply> {
    if (c.Name != "getent" || c.Args.size() != 2) return std::nullopt;
    int i = std::stoi(c.Args[1].substr(1));
    return testing::Reply{
        .out = fmt::format("{0}:x:{1}:{1}::/home/{0}:/sbin/nologin\n", c.Args[1], kFirstUID + i)};
  });
  sys::Env env(run);
  auto store =
      std::move(state::Store::Open(env, fmt::format("/var/lib/quillmar/state-{}.json", n)).value());
  (void)store->UpdateSettings([](model::NodeSettings& s) { s.web_server = "nginx"; });
  // The homes as useradd left them.
  for (int i = 0; i < n; ++i) {
    model::Account a = account(i);
    fs::create_directories(a.home);
    (void)::chown(a.home.c_str(), a.uid, a.uid);
    (void)store->PutAccount(std::move(a));
  }
  config::Config cfg;
  cfg.home_base = "/home";
  accounts::Manager mgr(env, cfg, *store);
  mgr.socketWait = std::chrono::milliseconds(0);
  mgr.settlePause = std::chrono::milliseconds(0);
  const auto ctx = base::Context::background();
  // The first rebuild makes the homes, pools and files.
  if (auto errs = mgr.Rebuild(ctx); !errs.empty()) {
    state.SkipWithError(errs.front().message().c_str());
    return;
  }
  bool shield = false;
  size_t tests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shield = !shield;
    (void)store->UpdateSettings([&](model::NodeSettings& s) { s.shield = shield; });
    run.clear_calls();
    state.ResumeTiming();
    auto errs = mgr.Rebuild(ctx);
    if (!errs.empty()) {
      state.SkipWithError(errs.front().message().c_str());
      return;
    }
    state.PauseTiming();
    for (const auto& line : run.argv_lines()) tests += line == "nginx -t";
    state.ResumeTiming();
  }
  state.counters["accounts"] = n;
  state.counters["tests_per_rebuild"] =
      static_cast<double>(tests) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Rebuild)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);

}  // namespace
