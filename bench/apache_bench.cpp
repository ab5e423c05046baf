// `apache2 -t` of the agent's Apache tree against a hand-written tree of the same sites.
//
// ApacheTest/N/shield: N accounts of three sites each (two with TLS, one of them forcing HTTPS
// with an alias and a redirect, one plain site on another PHP version), rendered by the Apache
// driver as a sync writes them (shield on with one AI crawler, or off). Beside them the same sites
// as an experienced admin writes them by hand: one include file per site, a port-80 and a port-443
// virtual host with the site's own certificate, per-site logs, the document root's directory
// block, PHP handed to the account's one PHP-FPM socket through proxy_fcgi, the forced HTTPS and
// the redirect as mod_alias lines. Both trees share the same main file (modules, listeners) and
// differ only in what it includes.
//
// Every iteration runs the real `/usr/bin/time -v apache2 -t` on the hand-written tree and then
// on the agent's; the counters are the medians of the wall time, the CPU time (user and system)
// and the peak resident memory of each, and the agent's figures over the hand-written ones
// (time_x, cpu_x, rss_x). Run it pinned to one core (taskset -c N).
//
// Needs root and apache2: it runs in private mount and network namespaces with tmpfs over
// /etc/httpd, /etc/quillmar, /etc/quillmar-shield, /var/log/quillmar, /run/httpd-bench and
// /etc/systemd/system (httpd's limit drop-in).
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_node.h"
#include "execx/execx.h"
#include "once_node.h"
#include "php/php.h"
#include "sys/sys.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

extern char** environ;

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr const char* kCertDir = "/etc/quillmar/bench-cert";
constexpr const char* kAgentConf = "/etc/httpd/conf/httpd.conf";
constexpr const char* kHandConf = "/etc/httpd/conf/hand.conf";
constexpr const char* kHandDir = "/etc/httpd/hand";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The main file both trees share; include names what it reads beside it. Debian builds
// mod_log_config, mod_unixd and a few more into apache2; loading them again is fatal.
std::string mainConf(const std::string& include) {
  std::string conf =
      "ServerRoot /etc/httpd\nServerName localhost\nDefaultRuntimeDir /run/httpd-bench\n"
      "PidFile /run/httpd-bench/httpd.pid\nErrorLog /var/log/quillmar/error.log\n";
  for (auto mod : {"mpm_event", "authz_core", "alias", "dir", "mime", "rewrite", "ssl",
                   "socache_shmcb", "proxy", "proxy_fcgi", "proxy_http", "headers", "http2"}) {
    conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
  }
  conf +=
      "Listen 80\nListen 443 https\nSSLSessionCache shmcb:/run/httpd-bench/scache(512000)\n"
      "IncludeOptional " +
      include + "\n";
  return conf;
}

bool enterNode(std::string& error) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    error = "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/httpd", "/etc/quillmar", "/etc/quillmar-shield", "/var/log/quillmar",
                   "/run/httpd-bench", "/etc/systemd/system"}) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
      return false;
    }
  }
  writeFile(kAgentConf, mainConf("conf.d/*.conf"));
  writeFile(kHandConf, mainConf(std::string(kHandDir) + "/*.conf"));
  fs::create_directories("/var/log/quillmar/domlogs");
  fs::create_directories(kCertDir);
  error = bench::MakeTestCertificate(kCertDir);
  if (!error.empty()) return false;
  bench::RaiseOpenFileLimit();
  return true;
}

bool node(benchmark::State& state) {
  return bench::OnceNode<enterNode>(state);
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
    for (const auto& site : account(made).sites) {
      if (!site.ssl) continue;
      auto [cert, key] = webserver::CertPaths(site.domain);
      fs::create_directories(fs::path(cert).parent_path());
      fs::create_hard_link(std::string(kCertDir) + "/fullchain.pem", cert);
      fs::create_hard_link(std::string(kCertDir) + "/privkey.pem", key);
    }
  }
}

// Exactly n accounts' files in /etc/httpd/conf.d and the node-wide files, as the Apache driver's
// syncs write them.
bool agentTree(int n, bool shield, std::string& error) {
  certificates(n);
  fs::remove_all("/etc/httpd/conf.d");
  execx::OS os;
  sys::Env env(os);
  webserver::Apache apache(env, webserver::DefaultSources());
  model::NodeSettings settings{.shield = shield, .shield_ai_bots = {"GPTBot"}};
  sys::Tx tx = env.Begin();
  for (int i = 0; i < n; ++i) {
    if (auto ok = apache.SyncAccount(tx, account(i), settings); !ok) {
      error = ok.error().message();
      return false;
    }
  }
  std::vector<model::Account> accounts;
  for (int i = 0; i < n; ++i) accounts.push_back(account(i));
  if (auto ok = apache.SyncGlobal(tx, accounts, settings); !ok) {
    error = ok.error().message();
    return false;
  }
  return true;
}

// The same sites, written by hand: one include per site.
void handTree(int n) {
  fs::remove_all(kHandDir);
  for (int i = 0; i < n; ++i) {
    const auto a = account(i);
    for (const auto& site : a.sites) {
      const std::string docroot =
          a.home + "/" + (site.docroot.empty() ? "public_html" : site.docroot);
      const std::string php = site.php_version.empty() ? a.php_version : site.php_version;
      std::string names = "www." + site.domain;
      for (const auto& alias : site.aliases) names += fmt::format(" {} www.{}", alias, alias);
      auto head = [&](int port) {
        return fmt::format(
            "<VirtualHost *:{}>\n"
            "    ServerName {}\n"
            "    ServerAlias {}\n"
            "    DocumentRoot {}\n"
            "    CustomLog /var/log/quillmar/domlogs/{}.log combined\n"
            "    ErrorLog /var/log/quillmar/domlogs/{}.error.log\n",
            port, site.domain, names, docroot, site.domain, site.domain);
      };
      std::string body;
      for (const auto& r : site.redirects) {
        body += fmt::format("    Redirect {} {} {}\n", r.code, r.path, r.target);
      }
      body += fmt::format(
          "    <Directory {}>\n"
          "        Options -Indexes +SymLinksIfOwnerMatch\n"
          "        AllowOverride All\n"
          "        Require all granted\n"
          "        DirectoryIndex index.php index.html\n"
          "    </Directory>\n"
          "    <FilesMatch \"\\.php$\">\n"
          "        SetHandler \"proxy:unix:{}|fcgi://localhost\"\n"
          "    </FilesMatch>\n"
          "</VirtualHost>\n",
          docroot, php::Socket(php, a));
      std::string text = head(80);
      if (site.ssl && site.force_https) {
        text += fmt::format("    Redirect permanent / https://{}/\n</VirtualHost>\n", site.domain);
      } else {
        text += body;
      }
      if (site.ssl) {
        auto [cert, key] = webserver::CertPaths(site.domain);
        text += "\n";
        text += head(443);
        text += fmt::format(
            "    SSLEngine on\n    SSLCertificateFile {}\n    SSLCertificateKeyFile {}\n", cert,
            key);
        text += body;
      }
      writeFile(fmt::format("{}/{}.conf", kHandDir, site.domain), text);
    }
  }
}

struct TestRun {
  double seconds = 0;
  // User and system time.
  double cpu_seconds = 0;
  double peak_mib = 0;
  bool ok = false;
  std::string output;
};

// "Elapsed (wall clock) time (h:mm:ss or m:ss): 0:01.23" in seconds.
double wallSeconds(std::string_view v) {
  double total = 0;
  size_t pos = 0;
  while (true) {
    size_t colon = v.find(':', pos);
    double part = std::strtod(std::string(v.substr(pos, colon - pos)).c_str(), nullptr);
    if (colon == std::string_view::npos) return total * 60 + part;
    total = total * 60 + part;
    pos = colon + 1;
  }
}

// The value after "label: " in /usr/bin/time's report.
std::string field(const std::string& report, std::string_view label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return "";
  size_t start = report.find(": ", at + label.size());
  size_t end = report.find('\n', start);
  return report.substr(start + 2, end - start - 2);
}

TestRun apacheTest(const std::string& conf) {
  TestRun r;
  const std::string out = "/var/log/quillmar/test.out", report = "/var/log/quillmar/time.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const char* argv[] = {"time", "-v", "-o",         report.c_str(), "/usr/sbin/apache2",
                        "-t",   "-f", conf.c_str(), nullptr};
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawn(&pid, "/usr/bin/time", &fa, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.output = readFile(out);
  std::string times = readFile(report);
  r.ok = status == 0;
  r.seconds = wallSeconds(field(times, "Elapsed (wall clock) time"));
  r.cpu_seconds = std::strtod(field(times, "User time (seconds)").c_str(), nullptr) +
                  std::strtod(field(times, "System time (seconds)").c_str(), nullptr);
  r.peak_mib = std::strtod(field(times, "Maximum resident set size").c_str(), nullptr) / 1024.0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_ApacheTest(benchmark::State& state) {
  if (!node(state)) return;
  if (::access("/usr/sbin/apache2", X_OK) != 0 || ::access("/usr/bin/time", X_OK) != 0) {
    return state.SkipWithError("apache2 and /usr/bin/time are needed");
  }
  const int n = static_cast<int>(state.range(0));
  std::string error;
  if (!agentTree(n, state.range(1) != 0, error)) return state.SkipWithError(error.c_str());
  handTree(n);
  std::vector<double> agent_s, hand_s, agent_cpu, hand_cpu, agent_mib, hand_mib;
  for (auto _ : state) {
    TestRun hand = apacheTest(kHandConf);
    if (!hand.ok) return state.SkipWithError(("hand-written tree: " + hand.output).c_str());
    TestRun agent = apacheTest(kAgentConf);
    if (!agent.ok) return state.SkipWithError(("agent's tree: " + agent.output).c_str());
    hand_s.push_back(hand.seconds);
    hand_cpu.push_back(hand.cpu_seconds);
    agent_cpu.push_back(agent.cpu_seconds);
    hand_mib.push_back(hand.peak_mib);
    agent_s.push_back(agent.seconds);
    agent_mib.push_back(agent.peak_mib);
    state.SetIterationTime(agent.seconds);
  }
  const double as = median(agent_s), hs = median(hand_s);
  const double ac = median(agent_cpu), hc = median(hand_cpu);
  const double am = median(agent_mib), hm = median(hand_mib);
  state.counters["agent_s"] = as;
  state.counters["hand_s"] = hs;
  state.counters["time_x"] = hs > 0 ? as / hs : 0;
  state.counters["agent_cpu_s"] = ac;
  state.counters["hand_cpu_s"] = hc;
  state.counters["cpu_x"] = hc > 0 ? ac / hc : 0;
  state.counters["agent_MiB"] = am;
  state.counters["hand_MiB"] = hm;
  state.counters["rss_x"] = hm > 0 ? am / hm : 0;
  state.counters["sites"] = static_cast<double>(n) * 3;
}

BENCHMARK(BM_ApacheTest)
    ->ArgNames({"accounts", "shield"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
