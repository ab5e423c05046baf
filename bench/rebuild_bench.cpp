// node.rebuild's work on a node of 1,000 or 10,000 accounts of three sites each: every program
// scripted, the homes, PHP pools, web-server files, mail files and the store written for real on
// private tmpfs mounts. Three rebuilds: after a settings change that rewrites every account's
// nginx file (one test and one reload for the node); the same with the mail stack installed and
// a mail domain on every account (the node-wide mail tables written and compiled once); and the
// one that makes every account's PHP-FPM pool for the first time. All linear in the accounts: the
// ownership index, the node-wide files and the mail tables are built once per rebuild, and the
// look for remaining pools stops at the first one.
//
// BM_RebuildFirstPlatform is the first rebuild of a node set up by scripts/platform: its systemctl
// calls go to the platform layer's stand-in (QUILLMAR_PLATFORM_BIN names another copy of the
// layer's bin/ to compare), which starts the real PHP-FPM master and reloads the real nginx. Its
// counters give, per kind of program, the calls, their summed wall time and when the first began
// and the last ended from the rebuild's start (the time before the first is the writing of homes,
// pools and web-server files); and the stand-in's own cost per call beside a bare program start.
// One iteration per run; run it pinned beside the other builds, A and B in turn.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
      << "pid /run/quillmar-fpm/nginx-bench.pid;\nerror_log /var/log/nginx/error.log;\nevents {}\n"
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

  // Whether the slices' properties are recorded beside the store, as on a node.
  bool record_slices = false;

  bool open(benchmark::State& state, const std::string& name, int n, bool mail,
            model::Account (*make)(int) = account) {
    run.on_call([](const execx::Cmd& c) -> std::optional<testing::Reply> {
      if (c.Name != "getent" || c.Args.size() != 2) return std::nullopt;
      int i = std::stoi(c.Args[1].substr(1));
      return testing::Reply{
          .out = fmt::format("{0}:x:{1}:{1}::/home/{0}:/sbin/nologin\n", c.Args[1], kFirstUID + i)};
    });
    const std::string state_path = fmt::format("/var/lib/quillmar/{}-{}.json", name, n);
    auto opened = state::Store::Open(env, state_path);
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
    if (record_slices) cfg.state_path = state_path;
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

// The platform layer of a node whose PID 1 is not systemd: scripts/platform/bin of this tree, or
// the directory QUILLMAR_PLATFORM_BIN names (another version of the layer, to compare).
std::string platformBin() {
  const char* other = std::getenv("QUILLMAR_PLATFORM_BIN");
  return other != nullptr && *other != '\0' ? other : QUILLMAR_SOURCE_DIR "/scripts/platform/bin";
}

// The wall time and count of the programs one rebuild ran, by kind.
class ProgramTimes {
 public:
  static std::string kind(const execx::Cmd& c) {
    if (c.Name == "nginx") return c.Args.size() == 1 && c.Args[0] == "-t" ? "nginx_test" : "nginx";
    if (c.Name != "systemctl" || c.Args.empty()) return c.Name;
    if (c.Args[0] == "set-property") return "slice";
    if (c.Args.back() == "nginx") return "nginx_reload";
    if (c.Args.back().find("php") != std::string::npos || c.Args[0] == "daemon-reload") {
      return "fpm";
    }
    return "systemctl";
  }
  using Clock = std::chrono::steady_clock;

  void start() { start_ = Clock::now(); }
  // Runs one program and notes its span under its kind.
  template <class Run>
  auto time(const std::string& kind, Run&& run) {
    const auto begin = Clock::now();
    auto out = run();
    const auto end = Clock::now();
    std::lock_guard lk(mu_);
    Kind& k = by_kind_[kind];
    if (k.calls++ == 0 || begin < k.first) k.first = begin;
    k.last = std::max(k.last, end);
    k.seconds += std::chrono::duration<double>(end - begin).count();
    return out;
  }
  // Per kind: the calls, their summed wall time, and when the first began and the last ended,
  // counted from the start of the rebuild.
  void report(benchmark::State& state) const {
    std::lock_guard lk(mu_);
    auto at = [&](Clock::time_point t) {
      return std::chrono::duration<double>(t - start_).count();
    };
    for (const auto& [kind, k] : by_kind_) {
      state.counters[kind + "_calls"] = static_cast<double>(k.calls);
      state.counters[kind + "_s"] = k.seconds;
      state.counters[kind + "_from_s"] = at(k.first);
      state.counters[kind + "_to_s"] = at(k.last);
    }
  }

 private:
  struct Kind {
    int calls = 0;
    double seconds = 0;
    Clock::time_point first, last;
  };
  mutable std::mutex mu_;
  Clock::time_point start_;
  std::map<std::string, Kind> by_kind_;
};

// Debian's nginx unit, its pid file moved beside the bench's configuration.
constexpr const char* kNginxUnit =
    "[Unit]\nDescription=nginx\n\n[Service]\nType=forking\n"
    "PIDFile=/run/quillmar-fpm/nginx-bench.pid\n"
    "ExecStartPre=/usr/sbin/nginx -t -q -g 'daemon on; master_process on;'\n"
    "ExecStart=/usr/sbin/nginx -g 'daemon on; master_process on;'\n"
    "ExecReload=/usr/sbin/nginx -g 'daemon on; master_process on;' -s reload\n"
    "ExecStop=-/sbin/start-stop-daemon --quiet --stop --retry QUIT/5 "
    "--pidfile /run/quillmar-fpm/nginx-bench.pid\n"
    "TimeoutStopSec=5\nKillMode=mixed\n\n[Install]\nWantedBy=multi-user.target\n";

// PHP 8.2's service as scripts/platform/install.sh writes it, on the bench's own tree.
constexpr const char* kFPMUnit =
    "[Unit]\nDescription=The PHP 8.2 FastCGI Process Manager (Remi layout)\n"
    "After=network.target\n\n[Service]\nType=notify\n"
    "ExecStartPre=/usr/bin/install -d -m 0755 /var/opt/remi/php82/run/php-fpm "
    "/var/opt/remi/php82/log/php-fpm\n"
    "ExecStart=/usr/sbin/php-fpm8.2 --nodaemonize --fpm-config /etc/opt/remi/php82/php-fpm.conf\n"
    "ExecReload=/bin/kill -USR2 $MAINPID\n\n[Install]\nWantedBy=multi-user.target\n";

execx::Outcome platformRun(const std::vector<std::string>& argv) {
  execx::Cmd c{.Name = platformBin() + "/" + argv[0], .Args = {argv.begin() + 1, argv.end()}};
  return execx::OS().Run(base::Context::background(), c);
}

// The node's services under the platform layer: nginx and PHP 8.2's unit in a unit directory of
// the bench's own, the layer's state on the node's tmpfs, a network namespace of its own for the
// listeners.
bool enterPlatform(std::string& error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    error = "unshare net: " + std::string(std::strerror(errno));
    return false;
  }
  fs::create_directories("/etc/systemd/system");
  if (::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0) {
    error = fmt::format("mount tmpfs on /etc/systemd/system: {}", std::strerror(errno));
    return false;
  }
  ::setenv("QUILLMAR_PLATFORM_STATE", "/var/lib/quillmar/platform", 1);
  std::ofstream("/etc/systemd/system/nginx.service") << kNginxUnit;
  std::ofstream("/etc/systemd/system/php82-php-fpm.service") << kFPMUnit;
  fs::create_directories("/etc/systemd/system/nginx.service.d");
  std::ofstream("/etc/systemd/system/nginx.service.d/quillmar-reload.conf")
      << "[Service]\nExecReload=\nExecReload=/bin/kill -s HUP $MAINPID\n";
  fs::create_directories("/etc/opt/remi/php82/php-fpm.d");
  std::ofstream("/etc/opt/remi/php82/php-fpm.conf")
      << "[global]\npid = /var/opt/remi/php82/run/php-fpm/php-fpm.pid\n"
         "error_log = /var/opt/remi/php82/log/php-fpm/error.log\n"
         "include = /etc/opt/remi/php82/php-fpm.d/*.conf\n";
  return true;
}

// The first rebuild of a node set up by scripts/platform: n accounts of three PHP sites each,
// their homes made, no pool, no web-server file and no slice properties yet. Every systemctl
// call goes to the platform layer's stand-in, which starts the real PHP-FPM master and reloads
// the real nginx; nginx -t is the real one; everything else is scripted. One iteration: the
// counters give the wall time spent in each kind of program (pool service, nginx test and
// reload, slice properties), the stand-in's own cost per call beside that of a bare program
// start, and the load.
void BM_RebuildFirstPlatform(benchmark::State& state) {
  if (!entered(state) || !bench::OnceNode<enterPlatform>(state)) return;
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
    state.SkipWithError("needs php-fpm8.2 and nginx");
    return;
  }
  // nginx runs (with the agent's signal reload) before the rebuild; PHP-FPM does not. Both are
  // stopped when the bench ends.
  if (auto o = platformRun({"systemctl", "start", "nginx"}); !o.ok()) {
    state.SkipWithError(("start nginx: " + o.error->message()).c_str());
    return;
  }
  struct Stop {
    ~Stop() { (void)platformRun({"systemctl", "stop", "php82-php-fpm", "nginx"}); }
  } stop;
  const int n = static_cast<int>(state.range(0));
  Node node;
  node.record_slices = true;
  ProgramTimes times;
  node.run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
    if (c.Name != "systemctl" && c.Name != "nginx") return std::nullopt;
    execx::Cmd real = c;
    if (c.Name == "systemctl") real.Name = platformBin() + "/systemctl";
    execx::Outcome o = times.time(
        ProgramTimes::kind(c), [&] { return execx::OS().Run(base::Context::background(), real); });
    return testing::Reply{
        .out = o.value.Stdout, .err = o.value.Stderr, .exit_code = o.ok() ? 0 : 1};
  });
  if (!node.open(state, "platform", n, false)) return;
  for (auto _ : state) {
    times.start();
    if (!node.rebuild(state)) break;
  }
  times.report(state);
  // The scripted programs, by name.
  std::map<std::string, int> scripted;
  for (const auto& line : node.run.argv_lines()) {
    const std::string name = line.substr(0, line.find(' '));
    if (name != "systemctl" && name != "nginx") ++scripted[name];
  }
  for (const auto& [name, calls] : scripted) state.counters["scripted_" + name] = calls;
  // The stand-in's own cost per call against a bare program start, side by side.
  std::vector<double> standin, bare;
  for (int i = 0; i < 20; ++i) {
    for (bool own : {true, false}) {
      const auto begin = std::chrono::steady_clock::now();
      if (own) {
        (void)platformRun({"systemctl", "set-property", "user-1.slice", "TasksMax=infinity"});
      } else {
        (void)execx::OS().Run(base::Context::background(), {.Name = "/bin/true"});
      }
      (own ? standin : bare)
          .push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  std::sort(standin.begin(), standin.end());
  std::sort(bare.begin(), bare.end());
  state.counters["standin_call_ms"] = standin[standin.size() / 2] * 1000;
  state.counters["bare_start_ms"] = bare[bare.size() / 2] * 1000;
  state.counters["accounts"] = n;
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
BENCHMARK(BM_RebuildFirstPlatform)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RebuildRealFPM)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
