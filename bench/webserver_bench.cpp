// The web configuration of a whole node:
// - SyncAccount/N: render and write one account's nginx file (three sites, two with TLS) in a
//   transaction of its own, as an account sync does, for N accounts in turn;
// - NginxTest/N and NginxTestMinimal/N: the time and peak memory of `nginx -t` over N accounts'
//   rendered files, and over the same number of sites as minimal hand-written vhosts (one server
//   block each).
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
#include "sys/sys.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/webserver.h"

extern char** environ;

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr const char* kMinimalDir = "/etc/quillmar/bench-minimal";
constexpr const char* kCertDir = "/etc/quillmar/bench-cert";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The http block both trees share: enough room for tens of thousands of server names.
std::string mainConf(const std::string& include) {
  return fmt::format(
      "pid /run/quillmar-bench.pid;\nerror_log /var/log/nginx/error.log;\n"
      "events {{}}\nhttp {{\n    include /etc/nginx/mime.types;\n"
      "    server_names_hash_max_size 262144;\n    server_names_hash_bucket_size 128;\n"
      "    include {};\n}}\n",
      include);
}

// Private namespaces with the directories above on tmpfs; false when they cannot be made.
bool enterNode(std::string& error) {
  std::string mime = readFile("/etc/nginx/mime.types");
  std::string params = readFile("/etc/nginx/fastcgi_params");
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    error = "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/nginx", "/etc/quillmar", "/etc/quillmar-shield", "/var/log/quillmar",
                   "/var/log/nginx"}) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
      return false;
    }
  }
  writeFile("/etc/nginx/mime.types", mime);
  writeFile("/etc/nginx/fastcgi_params", params);
  writeFile("/etc/nginx/nginx.conf", mainConf("/etc/nginx/conf.d/*.conf"));
  writeFile(fmt::format("{}/nginx.conf", kMinimalDir),
            mainConf(fmt::format("{}/conf.d/*.conf", kMinimalDir)));
  fs::create_directories("/var/log/quillmar/domlogs");
  execx::OS os;
  fs::create_directories(kCertDir);
  auto made = os.Run(base::Context::background(),
                     {.Name = "openssl",
                      .Args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                               "/CN=bench.test", "-keyout", std::string(kCertDir) + "/privkey.pem",
                               "-out", std::string(kCertDir) + "/fullchain.pem"}});
  if (!made.ok()) {
    error = made.error->message();
    return false;
  }
  struct rlimit rl {};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return true;
}

bool node(benchmark::State& state) {
  static std::once_flag once;
  static std::string error;
  static bool ok = false;
  std::call_once(once, [] { ok = enterNode(error); });
  if (!ok) state.SkipWithError(error.c_str());
  return ok;
}

model::Account account(int i) {
  std::string user = fmt::format("u{:05d}", i);
  model::Account a{
      .username = user, .uid = 10000 + i, .home = "/home/" + user, .php_version = "8.2"};
  a.sites = {
      {.domain = fmt::format("{}-a.test", user),
       .aliases = {fmt::format("{}-alias.test", user)},
       .ssl = true,
       .force_https = true,
       .redirects = {{.path = "/old", .target = "https://example.com/new", .code = 301}}},
      {.domain = fmt::format("{}-b.test", user), .docroot = "sites/b", .ssl = true},
      {.domain = fmt::format("{}-c.test", user), .php_version = "8.3"},
  };
  return a;
}

// Certificates for the TLS sites of the first n accounts (hard links of one pair).
void certificates(int n) {
  static int made = 0;
  for (; made < n; ++made) {
    auto a = account(made);
    for (const auto& site : a.sites) {
      if (!site.ssl) continue;
      auto [cert, key] = webserver::CertPaths(site.domain);
      fs::create_directories(fs::path(cert).parent_path());
      fs::create_hard_link(std::string(kCertDir) + "/fullchain.pem", cert);
      fs::create_hard_link(std::string(kCertDir) + "/privkey.pem", key);
    }
  }
}

// Exactly n accounts' files in /etc/nginx/conf.d.
void renderTree(int n, const webserver::Nginx& nginx) {
  certificates(n);
  fs::remove_all("/etc/nginx/conf.d");
  fs::create_directories("/etc/nginx/conf.d");
  model::NodeSettings settings{.shield = true, .shield_ai_bots = {"GPTBot"}};
  execx::OS os;
  sys::Env env(os);
  for (int i = 0; i < n; ++i) {
    auto views = webserver::BuildViews(env, account(i), settings, nginx.sources());
    writeFile(webserver::Nginx::ConfigFile(account(i).username),
              webserver::RenderNginx(*views, false));
  }
  sys::Tx tx = env.Begin();
  (void)webserver::internal::syncNginxShield(tx, env, settings);
}

void minimalTree(int n) {
  fs::remove_all(std::string(kMinimalDir) + "/conf.d");
  for (int i = 0; i < n; ++i) {
    auto a = account(i);
    for (const auto& site : a.sites) {
      writeFile(
          fmt::format("{}/conf.d/{}.conf", kMinimalDir, site.domain),
          fmt::format(
              "server {{\n    listen 80;\n    server_name {};\n    root {}/public_html;\n}}\n",
              site.domain, a.home));
    }
  }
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
  r.output = readFile(log);
  return r;
}

void report(benchmark::State& state, const TestRun& r) {
  if (r.status != 0) {
    state.SkipWithError(("nginx -t failed: " + r.output).c_str());
    return;
  }
  state.SetIterationTime(r.seconds);
  state.counters["peak_MiB"] = static_cast<double>(r.peak_kib) / 1024.0;
  state.counters["sites"] = static_cast<double>(state.range(0) * 3);
}

void BM_SyncAccount(benchmark::State& state) {
  if (!node(state)) return;
  const int n = static_cast<int>(state.range(0));
  certificates(n);
  execx::OS os;
  sys::Env env(os);
  webserver::Nginx nginx(env, webserver::DefaultSources());
  std::vector<model::Account> accounts;
  for (int i = 0; i < n; ++i) accounts.push_back(account(i));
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
  execx::OS os;
  sys::Env env(os);
  webserver::Nginx nginx(env, webserver::DefaultSources());
  renderTree(static_cast<int>(state.range(0)), nginx);
  for (auto _ : state) report(state, nginxTest("/etc/nginx/nginx.conf"));
}

void BM_NginxTestMinimal(benchmark::State& state) {
  if (!node(state)) return;
  minimalTree(static_cast<int>(state.range(0)));
  for (auto _ : state) report(state, nginxTest(fmt::format("{}/nginx.conf", kMinimalDir)));
}

BENCHMARK(BM_SyncAccount)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NginxTest)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_NginxTestMinimal)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
