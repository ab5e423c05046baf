// node.rebuild's work on a node of 1,000 or 10,000 accounts of three sites each: every program
// scripted, the homes, PHP pools, web-server files, mail files and the store written for real on
// private tmpfs mounts. Three rebuilds: after a settings change that rewrites every account's
// nginx file (one test and one reload for the node); the same with the mail stack installed and
// a mail domain on every account (the node-wide mail tables written and compiled once); and the
// one that makes every account's PHP-FPM pool for the first time. All linear in the accounts: the
// ownership index, the node-wide files and the mail tables are built once per rebuild, and the
// look for remaining pools stops at the first one.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "execx/execx.h"
#include "nginx_trees.h"
#include "once_node.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kFirstUID = 10000;
constexpr int kMaxAccounts = 10000;
// A SHA-512 crypt hash, as mailbox passwords are stored.
constexpr const char* kMailHash =
    "$6$Qm7salt1$dTgJ7uqZ637U3KX8UGtMuAEcXivUbw2xKLoN1hIQPnwj/"
    "AnUs4Jrj90ZfDtHEkLinwMcPilhZnBNUe452XefT/";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Private mounts over everything a rebuild writes, and the web group in the group database.
bool enterNode(std::string& error) {
  const std::string mime = readFile("/etc/nginx/mime.types");
  const std::string params = readFile("/etc/nginx/fastcgi_params");
  std::string group = readFile("/etc/group") + "nginx:x:4999:\n";
  std::string passwd = readFile("/etc/passwd");
  for (int i = 0; i < kMaxAccounts; ++i) {
    group += fmt::format("u{:05d}:x:{}:\n", i, kFirstUID + i);
    // Real PHP-FPM masters run the pools as the accounts' users.
    passwd += fmt::format("u{0:05d}:x:{1}:{1}::/home/u{0:05d}:/sbin/nologin\n", i, kFirstUID + i);
  }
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
  std::ofstream("/var/lib/quillmar/passwd") << passwd;
  for (auto f : {"group", "passwd"}) {
    const std::string src = fmt::format("/var/lib/quillmar/{}", f);
    const std::string dst = fmt::format("/etc/{}", f);
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error = fmt::format("bind {}: {}", dst, std::strerror(errno));
      return false;
    }
  }
  fs::create_directories("/etc/nginx/conf.d");
  fs::create_directories("/var/log/quillmar/domlogs");
  // What a real `nginx -t` of the written tree reads beside it.
  std::ofstream("/etc/nginx/mime.types") << mime;
  std::ofstream("/etc/nginx/fastcgi_params") << params;
  std::ofstream("/etc/nginx/nginx.conf")
      << "pid /run/quillmar-bench.pid;\nerror_log /var/log/nginx/error.log;\nevents {}\n"
         "http {\n    include /etc/nginx/mime.types;\n    server_names_hash_max_size 262144;\n"
         "    server_names_hash_bucket_size 128;\n    include /etc/nginx/conf.d/*.conf;\n}\n";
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

// The node's accounts in a store of their own, their homes as useradd left them, and an accounts
// manager with every program scripted but getent, which answers the account's uid.
struct Node {
  testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<accounts::TestManager> mgr;

  bool open(benchmark::State& state, const std::string& name, int n, bool mail,
            model::Account (*make)(int) = account) {
    run.on_call([](const execx::Cmd& c) -> std::optional<testing::Reply> {
      if (c.Name != "getent" || c.Args.size() != 2) return std::nullopt;
      int i = std::stoi(c.Args[1].substr(1));
      return testing::Reply{
          .out = fmt::format("{0}:x:{1}:{1}::/home/{0}:/sbin/nologin\n", c.Args[1], kFirstUID + i)};
    });
    auto opened = state::Store::Open(env, fmt::format("/var/lib/quillmar/{}-{}.json", name, n));
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return false;
    }
    store = std::move(*opened);
    (void)store->UpdateSettings([](model::NodeSettings& s) { s.web_server = "nginx"; });
    for (int i = 0; i < n; ++i) {
      model::Account a = make(i);
      if (mail) {
        // One local domain with one mailbox: no DNS, one users file and one Sieve script.
        a.mail = model::Mail{};
        a.mail->domains = {{.domain = a.sites[0].domain,
                            .routing = "local",
                            .mailboxes = {{.user = "info", .password_hash = kMailHash}}}};
      }
      fs::create_directories(a.home);
      (void)::chown(a.home.c_str(), a.uid, a.uid);
      (void)store->PutAccount(std::move(a));
    }
    config::Config cfg;
    cfg.home_base = "/home";
    mgr = std::make_unique<accounts::TestManager>(
        env, cfg, *store,
        accounts::Options{.socket_wait = std::chrono::milliseconds(0),
                          .settle_pause = std::chrono::milliseconds(0)});
    if (mail) {
      // The mail stack installed beneath a directory of this node's own.
      const std::string root = fmt::format("/var/lib/quillmar/mail-{}", n);
      auto& f = mgr->Mail.Files;
      f.installed = root + "/installed";
      f.postfix = root + "/postfix";
      f.dovecot = root + "/dovecot";
      f.rspamd_settings = root + "/rspamd-settings.conf";
      f.dkim = root + "/dkim";
      f.sso_store = root + "/sso.json";
      f.os_root = root + "/os";
      for (const auto& d : {f.postfix, f.dovecot + "/users", f.dkim, f.os_root}) {
        fs::create_directories(d);
      }
      std::ofstream(f.installed) << "";
    }
    return true;
  }

  bool rebuild(benchmark::State& state) {
    auto errs = mgr->Rebuild(base::Context::background());
    if (errs.empty()) return true;
    state.SkipWithError(errs.front().message().c_str());
    return false;
  }

  size_t count(std::string_view line) const {
    size_t n = 0;
    for (const auto& l : run.argv_lines()) n += l == line;
    return n;
  }
  size_t countPrefix(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : run.argv_lines()) n += l.starts_with(prefix);
    return n;
  }
};

bool entered(benchmark::State& state) {
  return bench::OnceNode<enterNode>(state);
}

// The rebuild after a settings change that touches every account's web-server file (the first
// rebuild, which makes the homes, pools and files, is not measured); with mail, every account
// also has a mail domain and the node has the mail stack.
void rebuildAfterChange(benchmark::State& state, bool mail) {
  if (!entered(state)) return;
  const int n = static_cast<int>(state.range(0));
  Node node;
  if (!node.open(state, mail ? "mail" : "web", n, mail) || !node.rebuild(state)) return;
  bool shield = false;
  size_t tests = 0;
  size_t postmaps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shield = !shield;
    (void)node.store->UpdateSettings([&](model::NodeSettings& s) { s.shield = shield; });
    node.run.clear_calls();
    state.ResumeTiming();
    if (!node.rebuild(state)) return;
    state.PauseTiming();
    tests += node.count("nginx -t");
    postmaps += node.countPrefix("postmap ");
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["accounts"] = n;
  state.counters["tests_per_rebuild"] = static_cast<double>(tests) / iterations;
  if (mail) state.counters["postmaps_per_rebuild"] = static_cast<double>(postmaps) / iterations;
}

void BM_Rebuild(benchmark::State& state) {
  rebuildAfterChange(state, false);
}

void BM_RebuildMail(benchmark::State& state) {
  rebuildAfterChange(state, true);
}

// The rebuild that makes every account's PHP-FPM pool for the first time and, with the shield
// turned over, writes every account's web-server file again: each iteration starts from an empty
// pool directory. The counters give the configuration tests and reloads per rebuild.
void BM_RebuildFirstPools(benchmark::State& state) {
  if (!entered(state)) return;
  const int n = static_cast<int>(state.range(0));
  Node node;
  if (!node.open(state, "pools", n, false) || !node.rebuild(state)) return;
  const std::string pools = "/etc/opt/remi/php82/php-fpm.d";
  size_t reloads = 0, enables = 0, tests = 0, web_reloads = 0;
  bool shield = false;
  for (auto _ : state) {
    state.PauseTiming();
    shield = !shield;
    (void)node.store->UpdateSettings([&](model::NodeSettings& s) { s.shield = shield; });
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pools, ec)) fs::remove(e.path(), ec);
    node.run.clear_calls();
    state.ResumeTiming();
    if (!node.rebuild(state)) return;
    state.PauseTiming();
    reloads += node.count("systemctl reload-or-restart php82-php-fpm");
    enables += node.count("systemctl enable php82-php-fpm");
    tests += node.count("nginx -t");
    web_reloads += node.count("systemctl reload nginx");
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["accounts"] = n;
  state.counters["fpm_reloads_per_rebuild"] = static_cast<double>(reloads) / iterations;
  state.counters["fpm_enables_per_rebuild"] = static_cast<double>(enables) / iterations;
  state.counters["tests_per_rebuild"] = static_cast<double>(tests) / iterations;
  state.counters["web_reloads_per_rebuild"] = static_cast<double>(web_reloads) / iterations;
}

// A real PHP-FPM 8.2 master behind "systemctl reload-or-restart php82-php-fpm": started at the
// first reload in the foreground, as its service runs it (a daemonizing start gives up when the
// master takes more than a few seconds to read its pools), sent SIGUSR2 at each later one, and
// waited for until it reports itself ready with every pool again. Stopped when the bench ends.
class RealFPM {
 public:
  static constexpr const char* kConf = "/var/opt/remi/php82/php-fpm.conf";
  static constexpr const char* kLog = "/var/opt/remi/php82/log/php-fpm.log";

  RealFPM() {
    // The master holds a listening socket per pool: it gets the open-file limit the agent gives
    // itself (its hard limit), as the service's drop-in would give it.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    fs::create_directories("/var/opt/remi/php82/run/php-fpm");
    fs::create_directories("/var/opt/remi/php82/log");
    std::ofstream(kConf) << fmt::format(
        "[global]\nerror_log = {}\ndaemonize = no\n"
        "include = /etc/opt/remi/php82/php-fpm.d/*.conf\n",
        kLog);
  }
  RealFPM(const RealFPM&) = delete;
  RealFPM& operator=(const RealFPM&) = delete;
  ~RealFPM() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Starts or reloads the master; an error text, or "".
  std::string reload() {
    ++reloads;
    const size_t ready = readyLines();
    if (pid_ <= 0) {
      const char* argv[] = {"php-fpm8.2", "--fpm-config", kConf, nullptr};
      if (int err = ::posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv),
                                   environ);
          err != 0) {
        pid_ = 0;
        return fmt::format("start php-fpm8.2: {}", std::strerror(err));
      }
    } else if (::kill(pid_, SIGUSR2) != 0) {
      return fmt::format("kill -USR2: {}", std::strerror(errno));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (readyLines() <= ready) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "php-fpm exited: " + readFile(kLog);
      }
      if (std::chrono::steady_clock::now() > until) return "php-fpm did not become ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }

  int reloads = 0;

 private:
  static size_t readyLines() {
    const std::string log = readFile(kLog);
    size_t n = 0;
    for (size_t at = log.find("ready to handle connections"); at != std::string::npos;
         at = log.find("ready to handle connections", at + 1)) {
      ++n;
    }
    return n;
  }

  pid_t pid_ = 0;
};

// When the steps of one rebuild began and ended, from the programs it ran: the PHP-FPM reload and
// the configuration test may run at the same time, so each is timed on its own thread.
class RebuildPhases {
 public:
  using Clock = std::chrono::steady_clock;

  void start() {
    std::lock_guard lk(mu_);
    start_ = Clock::now();
    first_ = last_ = {};
    fpm_s_ = test_s_ = 0;
  }
  // Runs one step and notes its span; fpm tells the pool reload from the configuration test.
  template <class Step>
  auto step(bool fpm, Step&& run) {
    const auto begin = Clock::now();
    auto out = run();
    const auto end = Clock::now();
    std::lock_guard lk(mu_);
    if (first_ == Clock::time_point{} || begin < first_) first_ = begin;
    last_ = std::max(last_, end);
    (fpm ? fpm_s_ : test_s_) += seconds(end - begin);
    return out;
  }
  // The counters of the rebuild that ended now: the per-account loop before the first step, each
  // step, the span from the first step's start to the last one's end, and what followed.
  void report(benchmark::State& state) const {
    const auto end = Clock::now();
    std::lock_guard lk(mu_);
    state.counters["loop_s"] = seconds(first_ - start_);
    state.counters["fpm_reload_s"] = fpm_s_;
    state.counters["nginx_test_s"] = test_s_;
    state.counters["reload_and_test_span_s"] = seconds(last_ - first_);
    state.counters["after_s"] = seconds(end - last_);
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  mutable std::mutex mu_;
  Clock::time_point start_, first_, last_;
  double fpm_s_ = 0, test_s_ = 0;
};

// The rebuild of 1,000 or 10,000 accounts of the shape nginx_tree tests (three sites, two with TLS)
// with every pool and every nginx file out of date: the pools written afresh and the shield turned
// on. A real PHP-FPM master is reloaded for it and the real nginx tests the tree; the wall time of
// the whole rebuild and of its steps (one iteration, so the steps are that rebuild's).
void BM_RebuildRealFPM(benchmark::State& state) {
  if (!entered(state)) return;
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
    state.SkipWithError("needs php-fpm8.2 and nginx");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  Node node;
  RealFPM fpm;
  RebuildPhases phases;
  node.run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
    if (c.Name == "systemctl" && c.Args.size() == 2 && c.Args[0] == "reload-or-restart" &&
        c.Args[1] == "php82-php-fpm") {
      std::string err = phases.step(true, [&] { return fpm.reload(); });
      if (err.empty()) return testing::Reply{};
      return testing::Reply{.err = err, .exit_code = 1};
    }
    if (c.Name == "nginx") {
      const bool test = c.Args.size() == 1 && c.Args[0] == "-t";
      auto run = [&] { return execx::OS().Run(base::Context::background(), c); };
      execx::Outcome o = test ? phases.step(false, run) : run();
      return testing::Reply{
          .out = o.value.Stdout, .err = o.value.Stderr, .exit_code = o.ok() ? 0 : 1};
    }
    return std::nullopt;
  });
  bench::AgentCertificates(n);
  if (!node.open(state, "realfpm", n, false, bench::BenchAccount) || !node.rebuild(state)) return;
  int reloads = 0;
  size_t tests = 0, reloads83 = 0, web_reloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Every pool of both versions written again (8.3's service is scripted).
    for (auto pools : {"/etc/opt/remi/php82/php-fpm.d", "/etc/opt/remi/php83/php-fpm.d"}) {
      for (const auto& e : fs::directory_iterator(pools, ec)) fs::remove(e.path(), ec);
    }
    (void)node.store->UpdateSettings([](model::NodeSettings& s) {
      s.shield = !s.shield;
      s.shield_ai_bots = {"GPTBot"};
    });
    node.run.clear_calls();
    const int before = fpm.reloads;
    phases.start();
    state.ResumeTiming();
    if (!node.rebuild(state)) return;
    state.PauseTiming();
    phases.report(state);
    reloads += fpm.reloads - before;
    reloads83 += node.count("systemctl reload-or-restart php83-php-fpm");
    tests += node.count("nginx -t");
    web_reloads += node.count("systemctl reload nginx");
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["accounts"] = n;
  state.counters["fpm_reloads_per_rebuild"] = static_cast<double>(reloads) / iterations;
  state.counters["fpm83_reloads_per_rebuild"] = static_cast<double>(reloads83) / iterations;
  state.counters["tests_per_rebuild"] = static_cast<double>(tests) / iterations;
  state.counters["web_reloads_per_rebuild"] = static_cast<double>(web_reloads) / iterations;
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  state.counters["load"] = load;
}

BENCHMARK(BM_Rebuild)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RebuildMail)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RebuildFirstPools)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RebuildRealFPM)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
