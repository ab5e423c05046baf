// The other web-server flavours on a whole node:
// - Render/<flavour>/N: the text of N accounts × 3 sites (two with TLS, one forcing HTTPS, a
//   redirect and an alias) for Apache, nginx in front of Apache (both files), OpenLiteSpeed (one
//   file per site and the include file) and, for comparison, nginx;
// - ApacheTest/N: the time and peak memory of `apache2 -t` over N accounts' rendered Apache
//   files (beside the nginx -t figure of the web-core benchmark).
// ApacheTest needs root and apache2: it runs in private mount and network namespaces with tmpfs
// over /etc/httpd, /etc/quillmar and /var/log/quillmar.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_node.h"
#include "execx/execx.h"
#include "once_node.h"
#include "webserver/apache.h"
#include "webserver/litespeed.h"
#include "webserver/webserver.h"

extern char** environ;

namespace {

using namespace quillmar;
using webserver::View;
namespace fs = std::filesystem;

constexpr const char* kCertDir = "/etc/quillmar/bench-cert";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The views of account i, as BuildViews gives them with both certificates installed.
std::vector<View> views(int i) {
  std::string user = fmt::format("u{:05d}", i);
  std::string home = "/home/" + user;
  php::Ini ini;
  ini.Admin = {{"disable_functions", "exec,passthru,shell_exec,system"},
               {"open_basedir", home + ":/tmp"}};
  ini.User = {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}};
  auto site = [&](const std::string& domain, std::string docroot, std::string php, bool ssl,
                  bool force) {
    auto [cert, key] = webserver::CertPaths(domain);
    View v{.User = user,
           .Home = home,
           .Domain = domain,
           .DocRoot = home + "/" + docroot,
           .PHP = php,
           .Socket = fmt::format("/var/opt/remi/php{}/run/php-fpm/{}.sock", php, user),
           .LSPHP = "/usr/local/lsws/lsphp82/bin/lsphp",
           .Names = {domain, "www." + domain},
           .SSL = ssl,
           .ForceHTTPS = force,
           .Cert = cert,
           .Key = key,
           .AccessLog = "/var/log/quillmar/domlogs/" + domain + ".log",
           .ErrorLog = "/var/log/quillmar/domlogs/" + domain + ".error.log",
           .Ini = ini};
    return v;
  };
  View a = site(user + "-a.test", "public_html", "8.2", true, true);
  a.Names.push_back(user + "-alias.test");
  a.Names.push_back("www." + user + "-alias.test");
  a.Redirects = {{.path = "/old", .target = "https://example.com/new", .code = 301}};
  return {a, site(user + "-b.test", "sites/b", "8.2", true, false),
          site(user + "-c.test", "public_html", "8.3", false, false)};
}

const std::vector<std::vector<View>>& node(int n) {
  static std::vector<std::vector<View>> all;
  while (static_cast<int>(all.size()) < n) all.push_back(views(static_cast<int>(all.size())));
  return all;
}

enum class Flavour { Apache, NginxApache, OpenLiteSpeed, Nginx };

void BM_Render(benchmark::State& state, Flavour flavour) {
  const int n = static_cast<int>(state.range(0));
  const auto& all = node(n);
  size_t bytes = 0;
  // The include file covers every site; SyncGlobal moves the views it built into one list.
  std::vector<View> flat;
  if (flavour == Flavour::OpenLiteSpeed) {
    for (const auto& vs : all) flat.insert(flat.end(), vs.begin(), vs.end());
  }
  for (auto _ : state) {
    bytes = 0;
    for (int i = 0; i < n; ++i) {
      const auto& vs = all[i];
      switch (flavour) {
        case Flavour::Apache:
          bytes += webserver::RenderApache(vs).size();
          break;
        case Flavour::NginxApache:
          bytes += webserver::RenderApacheBackend(vs).size();
          bytes += webserver::RenderNginxProxy(vs, false).size();
          break;
        case Flavour::OpenLiteSpeed:
          for (const auto& v : vs) bytes += webserver::RenderOLSVhconf({}, std::nullopt, v).size();
          break;
        case Flavour::Nginx:
          bytes += webserver::RenderNginx(vs, false).size();
          break;
      }
    }
    if (flavour == Flavour::OpenLiteSpeed) bytes += webserver::RenderOLSInclude(flat).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["sites_per_s"] =
      benchmark::Counter(static_cast<double>(n) * 3, benchmark::Counter::kIsIterationInvariantRate);
}

bool enterNode(std::string& error) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    error = "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/httpd", "/etc/quillmar", "/var/log/quillmar"}) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
      return false;
    }
  }
  std::string conf =
      "ServerRoot /etc/httpd\nServerName localhost\nDefaultRuntimeDir /var/log/quillmar\n"
      "PidFile /var/log/quillmar/httpd.pid\nErrorLog /var/log/quillmar/error.log\n";
  for (auto mod : {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl",
                   "socache_shmcb", "proxy", "proxy_fcgi", "proxy_http", "headers", "http2"}) {
    conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
  }
  conf += "Listen 80\nListen 443 https\nIncludeOptional conf.d/*.conf\n";
  writeFile("/etc/httpd/conf/httpd.conf", conf);
  fs::create_directories("/var/log/quillmar/domlogs");
  fs::create_directories(kCertDir);
  error = bench::MakeTestCertificate(kCertDir);
  if (!error.empty()) return false;
  bench::RaiseOpenFileLimit();
  return true;
}

bool apacheNode(benchmark::State& state) {
  return bench::OnceNode<enterNode>(state);
}

// Exactly n accounts' Apache files, with their certificates (hard links of one pair).
void apacheTree(int n) {
  static int made = 0;
  for (; made < n; ++made) {
    const auto& vs = node(made + 1)[made];
    writeFile(webserver::Apache::ConfigFile(vs.front().User), webserver::RenderApache(vs));
    for (const auto& v : vs) {
      if (!v.SSL) continue;
      fs::create_directories(fs::path(v.Cert).parent_path());
      fs::create_hard_link(std::string(kCertDir) + "/fullchain.pem", v.Cert);
      fs::create_hard_link(std::string(kCertDir) + "/privkey.pem", v.Key);
    }
  }
  for (int i = n; fs::exists(webserver::Apache::ConfigFile(fmt::format("u{:05d}", i))); ++i) {
    fs::remove(webserver::Apache::ConfigFile(fmt::format("u{:05d}", i)));
  }
}

void BM_ApacheTest(benchmark::State& state) {
  if (!apacheNode(state)) return;
  if (::access("/usr/sbin/apache2", X_OK) != 0) {
    state.SkipWithError("apache2 is not installed");
    return;
  }
  apacheTree(static_cast<int>(state.range(0)));
  int status = 0;
  long peak_kib = 0;
  std::string log = "/var/log/quillmar/test.out";
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {"apache2", "-t", "-f", "/etc/httpd/conf/httpd.conf", nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/usr/sbin/apache2", &fa, nullptr, const_cast<char* const*>(argv),
                      environ) != 0) {
      status = -1;
    } else {
      struct rusage ru {};
      ::wait4(pid, &status, 0, &ru);
      peak_kib = ru.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  if (status != 0) {
    state.SkipWithError(("apache2 -t failed: " + readFile(log)).c_str());
    return;
  }
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["sites"] = static_cast<double>(state.range(0) * 3);
}

BENCHMARK_CAPTURE(BM_Render, apache, Flavour::Apache)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, nginx_apache, Flavour::NginxApache)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, openlitespeed, Flavour::OpenLiteSpeed)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, nginx, Flavour::Nginx)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApacheTest)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
