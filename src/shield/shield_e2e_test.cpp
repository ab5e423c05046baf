// The shield on a node end to end: the built quillmar-shield runs as root beside a real nginx that
// serves two sites and writes the access logs the daemon follows. Clients sit in a network
// namespace of their own behind a veth pair: a flooding address is challenged, tarpitted and then
// banned in the kernel, after which its packets are dropped; a login or probe path is counted
// however a client spells it; a check that runs out leaves nginx; a real browser solves the check
// once; the ban outlives a restart of the daemon. Everything runs in private mount and network
// namespaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "execx/execx.h"
#include "shield/client.h"
#include "shield/store.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/tempdir.h"
#include "webserver/internal.h"

extern char** environ;

namespace quillmar::shield {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kE2eServer = "203.0.113.1";
constexpr const char* kE2eBrowser = "203.0.113.66";  // the client side's first address
constexpr const char* kE2eFlooder = "203.0.113.67";
// Addresses of their own for the clients of single tests: 203.0.113.70 and on.
constexpr int kE2eFirstSpare = 70, kE2eSpares = 12;
constexpr const char* kE2eMaps = "/etc/quillmar-shield/maps";
constexpr const char* kE2eEvents = "/var/log/quillmar-shield/events.log";

std::string e2eSpare(int i) {
  return fmt::format("203.0.113.{}", kE2eFirstSpare + i);
}

struct E2eRun {
  std::string out, err;
  int status = 0;
};

E2eRun e2eRun(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  execx::OS os;
  execx::Cmd cmd{.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}, .Timeout = limit};
  auto r = os.Run(base::Context::background(), cmd);
  return {r.value.Stdout, r.value.Stderr, r.value.ExitCode};
}

// A command run in the clients' network namespace.
E2eRun e2eClient(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", "client"});
  return e2eRun(std::move(argv), limit);
}

void e2eWrite(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string e2eRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits until cond holds, polling every 25 ms; false when limit passed first.
bool e2eWait(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The daemon as systemd would run it; its output goes to log.
class E2eDaemon {
 public:
  E2eDaemon(const std::string& bin, const std::string& log) {
    std::vector<std::string> args = {bin, "run"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~E2eDaemon() { (void)Stop(); }
  E2eDaemon(const E2eDaemon&) = delete;
  E2eDaemon& operator=(const E2eDaemon&) = delete;

  // SIGTERM and the wait; the exit status (-1 when it did not exit by itself).
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

template <class F>
struct E2eFinally {
  F fn;
  ~E2eFinally() { fn(); }
};
template <class F>
E2eFinally(F) -> E2eFinally<F>;

// A site's server block with the shield's location and checks as the agent renders them.
std::string e2eServerBlock(const std::string& name, const std::string& root) {
  std::string shield;
  webserver::internal::nginxShield(shield);
  return fmt::format(R"(    server {{
        listen 80;
        server_name {0};
        root {1};
        access_log /var/log/quillmar/domlogs/$server_name.log;
{2}
        location ~ \.php$ {{ return 200 "php $uri\n"; }}
        location / {{ try_files $uri /index.html; }}
    }}
)",
                     name, root, shield);
}

std::string e2eNginxConf(const std::string& roots) {
  std::string c = fmt::format(R"(user root root;
worker_processes 1;
worker_rlimit_nofile 8192;
pid /run/nginx.pid;
error_log /run/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    map $http_user_agent $quillmar_ai {{ default 0; }}
    geo $quillmar_ip {{ default -; include {0}/ip.geo; }}
    map $host $quillmar_wl {{ hostnames; default 0; include {0}/wl.nginx; }}
    map $host $quillmar_site {{ hostnames; default -; include {0}/site.nginx; }}
    map $uri $quillmar_own {{ default 0; "~^/\.well-known/quillmar-shield/" 1; }}
    map "$quillmar_own:$quillmar_wl:$quillmar_ip:$quillmar_site" $quillmar_challenge {{ default 0; "~^0:0:c:" 1; "~^0:0:-:c$" 1; }}
)",
                              kE2eMaps);
  c += e2eServerBlock("a.test", roots + "/a");
  c += e2eServerBlock("b.test", roots + "/b");
  return c + "}\n";
}

// One request of a client address: "CODE\n" then the head and body.
E2eRun e2eGet(const std::string& from, const std::string& host, const std::string& path,
              std::chrono::seconds limit = 20s) {
  return e2eClient({"curl", "-s", "-i", "-m", std::to_string(limit.count()), "--interface", from,
                    "-H", "Host: " + host, fmt::format("http://{}{}", kE2eServer, path)},
                   limit + 5s);
}

std::string e2eSet(const std::string& set) {
  return e2eRun({"nft", "list", "set", "inet", "quillmar_shield", set}).out;
}

// What a node of these tests lacks, or empty when it has everything.
std::string e2eMissing() {
  if (!testing::is_root()) return "needs root";
  for (const char* tool : {"/usr/sbin/nginx", "/usr/sbin/nft", "/usr/sbin/ip", "/usr/bin/curl"}) {
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  }
  return "";
}

// A node: nginx serving a.test and b.test, the daemon running beside it, the clients in their
// network namespace. Its methods run inside the node's namespaces.
class E2eNode {
 public:
  E2eNode() {
    const char* build_env = std::getenv("QUILLMAR_BUILD_DIR");
    bin = std::string(build_env && *build_env ? build_env : ".") +
          "/cmd/quillmar-shield/quillmar-shield";
    log = work.sub("shield.log");
  }

  // Sets the node up with the policy, runs body on it and takes it down again.
  void Run(const std::string& policy, const std::function<void()>& body) {
    ASSERT_TRUE(fs::exists(bin)) << bin;
    for (const char* site : {"a", "b"}) {
      fs::create_directories(work.sub(site));
      e2eWrite(work.sub(fmt::format("{}/index.html", site)),
               fmt::format("<html><body><p id=\"site\">site {}</p></body></html>\n", site));
      e2eWrite(work.sub(fmt::format("{}/style.css", site)), "p {}\n");
    }
    testing::InMountNamespace(
        {.tmpfs = {"/etc/quillmar-shield", "/var/lib/quillmar-shield", "/var/log/quillmar-shield",
                   "/var/log/quillmar", "/etc/nginx", "/run"}},
        [&] { inNamespace(policy, body); });
  }

  E2eRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    return e2eRun(std::move(args));
  }
  std::string State(const std::string& ip) { return Cli({"check", ip, "--json"}).out; }
  bool InState(const std::string& ip, const std::string& s) {
    return State(ip).find(fmt::format(R"("state":"{}")", s)) != std::string::npos;
  }
  // The lines of the event log with this action for this address.
  int Events(const std::string& action, const std::string& ip) {
    std::istringstream in(e2eRead(kE2eEvents));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(fmt::format(R"("action":"{}")", action)) != std::string::npos &&
          line.find(fmt::format(R"("ip":"{}")", ip)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // Starts the daemon and waits until it answers.
  void Start() {
    daemon = std::make_unique<E2eDaemon>(bin, log);
    ASSERT_TRUE(e2eWait([&] { return Cli({"status"}).status == 0 || !daemon->Alive(); }, 20s));
    ASSERT_TRUE(daemon->Alive()) << e2eRead(log);
  }

  std::string bin;
  testing::TempDir work;
  std::string log;
  std::unique_ptr<E2eDaemon> daemon;

 private:
  void inNamespace(const std::string& policy, const std::function<void()>& body) {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::vector<std::vector<std::string>> cmds = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", "client"},
        {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", "client"},
        {"ip", "addr", "add", std::string(kE2eServer) + "/24", "dev", "veth0"},
        {"ip", "link", "set", "veth0", "up"},
        {"ip", "-n", "client", "addr", "add", std::string(kE2eBrowser) + "/24", "dev", "veth1"},
        {"ip", "-n", "client", "addr", "add", std::string(kE2eFlooder) + "/24", "dev", "veth1"}};
    for (int i = 0; i < kE2eSpares; ++i) {
      cmds.push_back({"ip", "-n", "client", "addr", "add", e2eSpare(i) + "/24", "dev", "veth1"});
    }
    cmds.push_back({"ip", "-n", "client", "link", "set", "veth1", "up"});
    cmds.push_back({"ip", "-n", "client", "link", "set", "lo", "up"});
    for (const auto& cmd : cmds) {
      auto r = e2eRun(cmd);
      ASSERT_EQ(r.status, 0) << fmt::format("{}: {}", fmt::join(cmd, " "), r.err);
    }
    E2eFinally drop_ns{[] { (void)e2eRun({"ip", "netns", "del", "client"}); }};
    ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip"}, "veth0"));
    ASSERT_TRUE(testing::WaitLinkReady({"/usr/sbin/ip", "-n", "client"}, "veth1"));

    // What the agent leaves for the daemon: the maps (as the daemon wrote them when it last ran:
    // the node's own address let through, so that its start needs no reload), the policy and the
    // site list.
    fs::create_directories(kE2eMaps);
    fs::create_directories("/var/log/quillmar/domlogs");
    for (const char* f : {"ip.map", "wl.map", "site.map", "ip.geo", "wl.nginx", "site.nginx"}) {
      std::string text = "# Managed by quillmar-shield. Do not edit.\n";
      if (f == std::string_view("ip.map")) text += std::string(kE2eServer) + " p\n";
      if (f == std::string_view("ip.geo")) text += std::string(kE2eServer) + " p;\n";
      e2eWrite(fmt::format("{}/{}", kE2eMaps, f), text);
    }
    e2eWrite("/etc/quillmar-shield/policy.json", policy);
    e2eWrite(
        "/etc/quillmar-shield/sites.json",
        R"({"web_server":"nginx","sites":[)"
        R"({"vhost":"a.test","names":["a.test"],"access_log":"/var/log/quillmar/domlogs/a.test.log"},)"
        R"({"vhost":"b.test","names":["b.test"],"access_log":"/var/log/quillmar/domlogs/b.test.log"}]})");
    e2eWrite("/etc/nginx/nginx.conf", e2eNginxConf(work.str()));
    auto started = e2eRun({"nginx"});
    ASSERT_EQ(started.status, 0) << started.err;
    E2eFinally stop_nginx{[] { (void)e2eRun({"nginx", "-s", "stop"}); }};
    E2eFinally stop_daemon{[this] { daemon.reset(); }};
    Start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_NE(e2eGet(kE2eFlooder, "a.test", "/").out.find("site a"), std::string::npos);
    body();
  }
};

// The threads of a process, from /proc.
int e2eThreads(pid_t pid) {
  std::istringstream in(e2eRead(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// An answer to the check page in text: "t=TOKEN&n=N" with SHA-256(TOKEN:N) starting with diff
// zero bits, as the page's script finds it.
std::string e2eSolve(const std::string& page, int diff) {
  const auto at = page.find("var T=\"");
  if (at == std::string::npos) return "";
  const std::string token = page.substr(at + 7, page.find('"', at + 7) - at - 7);
  for (std::uint64_t n = 0;; ++n) {
    const std::string text = fmt::format("{}:{}", token, n);
    unsigned char d[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    int z = 0;
    for (unsigned char b : d) {
      if (b == 0) {
        z += 8;
        continue;
      }
      while (!(b & 0x80)) {
        ++z;
        b = static_cast<unsigned char>(b << 1);
      }
      break;
    }
    if (z >= diff) return fmt::format("t={}&n={}", token, n);
  }
}

// Posts the answer count times from the address through nginx, at most parallel at once; the
// bodies of the answers, one a line.
std::string e2eVerify(const std::string& from, const std::string& form, int count, int parallel) {
  std::vector<std::string> argv = {
      "curl",        "-s", "-Z", "--parallel-max", std::to_string(parallel),
      "--interface", from, "-H", "Host: a.test",   "-d",
      form,          "-w", "\\n"};
  for (int i = 0; i < count; ++i) {
    argv.push_back(fmt::format("http://{}/.well-known/quillmar-shield/verify", kE2eServer));
  }
  return e2eClient(argv, 90s).out;
}

int e2eCount(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr const char* kE2ePolicy =
    R"({"mode":"enforce","dynamic_per_min":50,"login_per_min":5,"difficulty":12})";

TEST(ShieldEndToEnd, FloodEndsBannedInTheKernelAndTheBanOutlivesARestart) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    auto state = [&](const std::string& ip) { return node.State(ip); };
    auto inState = [&](const std::string& ip, const std::string& s) { return node.InState(ip, s); };

    // A flood of dynamic pages: the address is challenged, and once nginx has reloaded its maps
    // every page of the address is the check page with its three headers.
    std::vector<std::string> flood = {"curl",        "-s",        "-o", "/dev/null",
                                      "--interface", kE2eFlooder, "-H", "Host: a.test"};
    for (int i = 0; i < 60; ++i) {
      flood.push_back(fmt::format("http://{}/index.php?page={}", kE2eServer, i));
    }
    ASSERT_EQ(e2eClient(flood).status, 0);
    ASSERT_TRUE(e2eWait([&] { return inState(kE2eFlooder, "challenge"); }, 5s))
        << state(kE2eFlooder);
    EXPECT_NE(e2eRead(fmt::format("{}/ip.geo", kE2eMaps)).find(fmt::format("{} c;", kE2eFlooder)),
              std::string::npos);
    std::string page;
    ASSERT_TRUE(e2eWait(
        [&] {
          page = e2eGet(kE2eFlooder, "a.test", "/style.css").out;
          return page.starts_with("HTTP/1.1 403");
        },
        15s))
        << page;
    for (const char* h : {"Cache-Control: no-store, private", "X-Robots-Tag: noindex, nofollow",
                          "X-Quillmar-Shield: challenge"}) {
      EXPECT_NE(page.find(h), std::string::npos) << h << "\n" << page;
    }

    // Login stuffing on top: the tarpit, in the kernel's set.
    std::vector<std::string> stuffing = {"curl",        "-s",        "-o", "/dev/null",
                                         "--interface", kE2eFlooder, "-H", "Host: a.test",
                                         "-d",          "log=a"};
    for (int i = 0; i < 8; ++i) {
      stuffing.push_back(fmt::format("http://{}/wp-login.php", kE2eServer));
    }
    ASSERT_EQ(e2eClient(stuffing).status, 0);
    ASSERT_TRUE(
        e2eWait([&] { return e2eSet("tarpit4").find(kE2eFlooder) != std::string::npos; }, 5s))
        << state(kE2eFlooder);

    // Probes cross the ban threshold: the element is in the ban set within one loop turn of the
    // log line, and the address's packets are dropped from then on.
    ASSERT_EQ(
        e2eClient({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "--interface", kE2eFlooder,
                   "-H", "Host: a.test", fmt::format("http://{}/.env", kE2eServer),
                   fmt::format("http://{}/.git/config", kE2eServer)})
            .status,
        0);
    const auto logged = Clock::now();
    ASSERT_TRUE(e2eWait([&] { return e2eSet("ban4").find(kE2eFlooder) != std::string::npos; }, 10s))
        << state(kE2eFlooder);
    const auto to_kernel =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - logged);
    RecordProperty("ban_to_kernel_ms", static_cast<int>(to_kernel.count()));
    std::cout << "log line to kernel ban: " << to_kernel.count() << " ms\n";
    EXPECT_LE(to_kernel, 3000ms);
    EXPECT_TRUE(inState(kE2eFlooder, "ban")) << state(kE2eFlooder);
    EXPECT_NE(e2eGet(kE2eFlooder, "a.test", "/", 2s).status, 0);
    EXPECT_NE(e2eGet(kE2eBrowser, "a.test", "/").out.find("site a"), std::string::npos);
    const std::string drops =
        e2eRun({"nft", "list", "counter", "inet", "quillmar_shield", "ban_drop"}).out;
    EXPECT_EQ(drops.find("packets 0 "), std::string::npos) << drops;

    // SIGTERM saves the state and exits 0; a new daemon puts the ban back in a fresh table.
    EXPECT_EQ(node.daemon->Stop(), 0) << e2eRead(node.log);
    ASSERT_EQ(e2eRun({"nft", "delete", "table", "inet", "quillmar_shield"}).status, 0);
    node.daemon = std::make_unique<E2eDaemon>(node.bin, node.log);
    ASSERT_TRUE(e2eWait([&] { return e2eSet("ban4").find(kE2eFlooder) != std::string::npos; }, 20s))
        << e2eRead(node.log);
    EXPECT_NE(e2eGet(kE2eFlooder, "a.test", "/", 2s).status, 0);
    EXPECT_TRUE(inState(kE2eFlooder, "ban"));
    EXPECT_EQ(node.daemon->Stop(), 0) << e2eRead(node.log);
  });
}

// nginx decodes, merges and resolves a request's path before it picks a location, and takes the
// path of an absolute target: each spelling below reaches the login script (the location answers
// with the path it resolved) and is counted as a login attempt, or a probe, like the plain one.
TEST(ShieldEndToEnd, LoginAndProbePathsCountHoweverTheyAreSpelt) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  struct Spelling {
    std::vector<std::string> targets;  // sent as written, in turn, to a.test
    const char* served;                // what the .php location says; null: not looked at
  };
  const std::vector<Spelling> spellings = {
      {{"/wp-login.php"}, "php /wp-login.php\n"},
      {{"//wp-login.php"}, "php /wp-login.php\n"},
      {{"/wp-login%2ephp"}, "php /wp-login.php\n"},
      {{"/%77p-login.php"}, "php /wp-login.php\n"},
      {{"/./wp-login.php"}, "php /wp-login.php\n"},
      {{"/x/../wp-login.php"}, "php /wp-login.php\n"},
      {{"/x/..%2Fwp-login.php"}, "php /wp-login.php\n"},
      {{"/%78mlrpc.php"}, "php /xmlrpc.php\n"},
      {{"http://a.test/wp-login.php"}, "php /wp-login.php\n"},
      {{"/%2eenv", "/.git//config"}, nullptr},
  };
  ASSERT_LE(spellings.size(), static_cast<std::size_t>(kE2eSpares));
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      const Spelling& s = spellings[i];
      SCOPED_TRACE(s.targets[0]);
      // A login row POSTs its target 8 times (the limit is 5 a minute); a probe row GETs each.
      const bool login = s.served != nullptr;
      for (const std::string& target : s.targets) {
        std::vector<std::string> argv = {
            "curl", "-s",           "--interface",      e2eSpare(static_cast<int>(i)),
            "-H",   "Host: a.test", "--request-target", target};
        if (login) argv.insert(argv.end(), {"-d", "log=a&pwd=b"});
        for (int k = 0; k < (login ? 8 : 1); ++k) {
          argv.push_back(fmt::format("http://{}/", kE2eServer));
        }
        auto r = e2eClient(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        if (login) {
          EXPECT_TRUE(r.out.starts_with(s.served)) << r.out.substr(0, 200);
        }
      }
    }
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      const std::string ip = e2eSpare(static_cast<int>(i));
      EXPECT_TRUE(e2eWait([&] { return node.InState(ip, "challenge"); }, 5s))
          << spellings[i].targets[0] << ": " << node.State(ip);
    }
  });
}

// A check that runs out is lifted in nginx too, within the time a new one takes to get there: a
// loop turn, then the reload as soon as the last one is 10 seconds old.
TEST(ShieldEndToEnd, AnExpiredCheckLeavesNginx) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    const std::string ip = e2eSpare(0);
    auto code = [&] { return e2eGet(ip, "a.test", "/style.css").out.substr(0, 12); };
    constexpr auto kTTL = 8s;
    const auto set = Clock::now();
    auto r = Call(kSocketPath, {.cmd = "challenge", .ip = ip, .ttl = kTTL.count(), .reason = "t"});
    ASSERT_TRUE(r.ok() && r->ok) << (r.ok() ? r->error : r.error().message());
    ASSERT_TRUE(e2eWait([&] { return code() == "HTTP/1.1 403"; }, kTTL)) << code();
    std::this_thread::sleep_until(set + kTTL);
    EXPECT_TRUE(e2eWait([&] { return code() == "HTTP/1.1 200"; }, 12s)) << code() << "\n"
                                                                        << node.Cli({"list"}).out;
    std::cout
        << "run out to lifted: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - set - kTTL).count()
        << " ms\n";
    EXPECT_FALSE(node.InState(ip, "challenge"));
  });
}

// Headless Chromium on a site under a site-wide check: it runs the page's proof of work once,
// its answer is taken once nginx lets it through, and the page it reloads is the site.
TEST(ShieldEndToEnd, ABrowserSolvesTheCheckOnce) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): the browser "
                    "check is not run";
  }
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    auto site = node.Cli({"challenge-site", "b.test", "--ttl", "15m"});
    ASSERT_EQ(site.status, 0) << site.err;
    ASSERT_TRUE(e2eWait(
        [&] { return e2eGet(kE2eBrowser, "b.test", "/style.css").out.starts_with("HTTP/1.1 403"); },
        15s));
    fs::create_directories("/run/chromium-profile");
    const auto started = Clock::now();
    auto browsed = e2eClient({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                              "--user-data-dir=/run/chromium-profile",
                              fmt::format("--host-resolver-rules=MAP b.test {}", kE2eServer),
                              "--virtual-time-budget=20000", "--dump-dom", "http://b.test/"},
                             90s);
    std::cout
        << "browser run: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
        << " ms\n";
    EXPECT_EQ(browsed.status, 0) << browsed.err.substr(0, 2000);
    EXPECT_NE(browsed.out.find("site b"), std::string::npos) << browsed.out.substr(0, 2000);
    EXPECT_TRUE(node.InState(kE2eBrowser, "passed")) << node.State(kE2eBrowser);
    EXPECT_EQ(node.Events("pass", kE2eBrowser), 1)
        << e2eRead(kE2eEvents) << "DEBUG\n"
        << e2eRead("/var/log/quillmar/domlogs/b.test.log") << e2eRead(node.log);
  });
}

// The check's answer through nginx: an address under no check gets no pass from a solved page;
// a solved token counts once however often and however fast it comes back; the check server's
// threads stay bounded under a burst of connections.
TEST(ShieldEndToEnd, OnlyACheckedAddressPassesAndATokenCountsOnce) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  // The answers through nginx are requests of the address too: a limit they stay under.
  node.Run(R"({"mode":"enforce","dynamic_per_min":1000,"login_per_min":5,"difficulty":12})", [&] {
    const std::string ip = e2eSpare(0);
    // Never challenged: the page can be had, its answer passes nothing.
    const std::string page = e2eGet(ip, "a.test", "/.well-known/quillmar-shield/challenge").out;
    const std::string form = e2eSolve(page, 12);
    ASSERT_FALSE(form.empty()) << page;
    const std::string free = e2eVerify(ip, form, 20, 10);
    EXPECT_EQ(e2eCount(free, R"("ok":true)"), 0) << free;
    EXPECT_EQ(e2eCount(free, "no check for this address"), 20) << free;
    EXPECT_EQ(node.Events("pass", ip), 0);
    EXPECT_FALSE(node.InState(ip, "passed")) << node.State(ip);

    // Challenged: one solved token, sent 200 times, 40 at a time, passes once.
    ASSERT_EQ(node.Cli({"challenge", ip}).status, 0);
    std::string checked;
    ASSERT_TRUE(e2eWait(
        [&] {
          checked = e2eGet(ip, "a.test", "/style.css").out;
          return checked.starts_with("HTTP/1.1 403");
        },
        20s))
        << checked;
    const std::string answer = e2eSolve(checked, 12);
    ASSERT_FALSE(answer.empty()) << checked;
    const std::string replies = e2eVerify(ip, answer, 200, 40);
    EXPECT_EQ(e2eCount(replies, R"("ok":true)"), 1) << replies.substr(0, 2000);
    EXPECT_EQ(node.Events("pass", ip), 1);
    EXPECT_TRUE(node.InState(ip, "passed")) << node.State(ip);
    auto status = Call(kSocketPath, {.cmd = "status"});
    ASSERT_TRUE(status.ok() && status->ok);
    EXPECT_NE(status->data.text.find(R"("passed":1)"), std::string::npos) << status->data.text;
    // The same token once the pass is over (an operator lifted it, the address caught again).
    ASSERT_EQ(node.Cli({"challenge", ip}).status, 0);
    EXPECT_EQ(e2eCount(e2eVerify(ip, answer, 5, 5), "token already used"), 5);
    EXPECT_EQ(node.Events("pass", ip), 1);

    // 400 connections at once straight to the check socket (as the web server would open them):
    // the daemon's threads stay bounded while they are answered, and after.
    const pid_t pid = node.daemon->Pid();
    const int before = e2eThreads(pid);
    std::atomic<int> most = before;
    std::atomic<bool> done = false;
    std::thread watch([&] {
      while (!done) {
        most = std::max(most.load(), e2eThreads(pid));
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::string> burst = {"curl",
                                      "-s",
                                      "-Z",
                                      "--parallel-max",
                                      "400",
                                      "--unix-socket",
                                      "/run/quillmar-shield-check/check.sock",
                                      "-d",
                                      answer,
                                      "-w",
                                      "\\n"};
    for (int i = 0; i < 400; ++i) {
      burst.push_back(fmt::format("http://a.test/.well-known/quillmar-shield/verify?ip={}", ip));
    }
    const auto answered = e2eRun(burst, 120s).out;
    done = true;
    watch.join();
    std::cout << "check server threads: " << before << " before, " << most << " at most, "
              << e2eThreads(pid) << " after\n";
    // Past the bounds connections wait in the listen queue, or find it full.
    EXPECT_GT(e2eCount(answered, "token already used"), 0) << answered.substr(0, 1000);
    EXPECT_EQ(e2eCount(answered, R"("ok":true)"), 0);
    EXPECT_LE(most, before + 40);
    EXPECT_LE(e2eThreads(pid), before + 40);
    EXPECT_EQ(node.Events("pass", ip), 1);
    // Still answering: the address, under its new check, gets the page.
    EXPECT_TRUE(e2eWait(
        [&] { return e2eGet(ip, "a.test", "/style.css").out.starts_with("HTTP/1.1 403"); }, 25s));
  });
}

// A site-wide check takes every page load of the site to the check server while it is at its bound
// on connections (here other connections that are slow to send their requests hold nearly all of
// it): nginx's requests past the bound wait for their turn, and every one is answered with the
// check page, none closed unanswered (nginx's 502).
TEST(ShieldEndToEnd, ASiteWideCheckAnswersEveryPageLoadPastTheConnectionBound) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(R"({"mode":"enforce","dynamic_per_min":100000,"login_per_min":5,"difficulty":12})", [&] {
    ASSERT_EQ(node.Cli({"challenge-site", "a.test"}).status, 0);
    ASSERT_TRUE(e2eWait(
        [&] { return e2eGet(e2eSpare(0), "a.test", "/").out.starts_with("HTTP/1.1 403"); }, 20s));
    std::vector<base::unique_fd> slow;
    for (int i = 0; i < 250; ++i) {
      base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", "/run/quillmar-shield-check/check.sock");
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
      const std::string part = "GET /.well-known/quillmar-shield/challenge HTTP/1.1\r\n";
      ASSERT_EQ(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
      slow.push_back(std::move(fd));
    }
    // 10 addresses, 50 page loads of each at once.
    constexpr int kClients = 10, kParallel = 50, kLoads = 60;
    std::vector<std::string> codes(kClients);
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          std::vector<std::string> argv = {"curl",
                                           "-s",
                                           "-Z",
                                           "--parallel-max",
                                           std::to_string(kParallel),
                                           "--interface",
                                           e2eSpare(c),
                                           "-H",
                                           "Host: a.test",
                                           "-w",
                                           "code=%{http_code}\\n"};
          for (int i = 0; i < kLoads; ++i) {
            argv.insert(argv.end(),
                        {"-o", "/dev/null", fmt::format("http://{}/?load={}", kE2eServer, i)});
          }
          codes[static_cast<std::size_t>(c)] = e2eClient(argv, 120s).out;
        });
      }
    }
    int checks = 0, bad_gateway = 0;
    for (const auto& out : codes) {
      checks += e2eCount(out, "code=403");
      bad_gateway += e2eCount(out, "code=502");
    }
    std::cout << "page loads: " << checks << " check pages, " << bad_gateway << " x 502\n";
    EXPECT_EQ(bad_gateway, 0) << e2eRead("/run/nginx-error.log").substr(0, 2000);
    EXPECT_EQ(checks, kClients * kLoads);
  });
}

// A flood of passes under a site-wide check: the store already holds nearly as many passes as it
// keeps (state.json as a long flood leaves it), and 30 more addresses solve the site's check at
// once. The passes that end soonest make room, the map nginx loads stays at the bound, and nginx
// goes on serving: the new addresses get the site, another one the check.
TEST(ShieldEndToEnd, AFloodOfPassesLeavesTheMapBounded) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(R"({"mode":"enforce","dynamic_per_min":1000,"login_per_min":5,"difficulty":10})", [&] {
    constexpr int kSolvers = 30;
    constexpr std::size_t kStored = Store::kMaxPassed - 10;
    auto solver = [](int i) { return fmt::format("203.0.113.{}", 100 + i); };
    for (int i = 0; i < kSolvers; ++i) {
      ASSERT_EQ(
          e2eRun({"ip", "-n", "client", "addr", "add", solver(i) + "/24", "dev", "veth1"}).status,
          0);
    }
    // The stored passes end before the new ones would: in ten minutes and on.
    node.daemon.reset();
    StateFile st;
    const base::Time now = base::Time::now();
    for (std::size_t i = 0; i < kStored; ++i) {
      st.ips.push_back(IPEntry{.ip = fmt::format("2001:db8:f::{:x}", i + 1),
                               .state = "passed",
                               .until = now + 600s + std::chrono::seconds(i),
                               .reason = "solved the challenge",
                               .source = "auto",
                               .since = now});
    }
    e2eWrite(kStatePath, json::encode(st));
    node.Start();
    if (::testing::Test::HasFatalFailure()) return;
    auto passedLines = [] {
      std::istringstream in(e2eRead(fmt::format("{}/ip.geo", kE2eMaps)));
      std::size_t n = 0;
      for (std::string line; std::getline(in, line);) {
        // The stored passes and the solvers' (203.0.113.100 and on), not the node's own.
        if (line.starts_with("2001:db8:f::") ||
            (line.starts_with("203.0.113.1") && line.size() > 14)) {
          n += line.ends_with(" p;") ? 1 : 0;
        }
      }
      return n;
    };
    ASSERT_EQ(passedLines(), kStored);

    ASSERT_EQ(node.Cli({"challenge-site", "a.test"}).status, 0);
    ASSERT_TRUE(e2eWait(
        [&] { return e2eGet(solver(0), "a.test", "/style.css").out.starts_with("HTTP/1.1 403"); },
        20s));
    std::vector<std::string> replies(kSolvers);
    {
      std::vector<std::jthread> solving;
      for (int i = 0; i < kSolvers; ++i) {
        solving.emplace_back([&, i] {
          const std::string page =
              e2eGet(solver(i), "a.test", "/.well-known/quillmar-shield/challenge").out;
          replies[static_cast<std::size_t>(i)] = e2eVerify(solver(i), e2eSolve(page, 10), 1, 1);
        });
      }
    }
    for (int i = 0; i < kSolvers; ++i) {
      EXPECT_EQ(e2eCount(replies[static_cast<std::size_t>(i)], R"("ok":true)"), 1)
          << solver(i) << ": " << replies[static_cast<std::size_t>(i)];
    }
    EXPECT_TRUE(e2eWait([&] { return passedLines() <= Store::kMaxPassed; }, 10s)) << passedLines();
    EXPECT_LE(passedLines(), Store::kMaxPassed);
    const std::string geo = e2eRead(fmt::format("{}/ip.geo", kE2eMaps));
    EXPECT_EQ(geo.find("\n2001:db8:f::1 p;"), std::string::npos);
    EXPECT_NE(geo.find(fmt::format("{} p;", solver(kSolvers - 1))), std::string::npos);
    EXPECT_TRUE(e2eWait(
        [&] {
          return e2eGet(solver(kSolvers - 1), "a.test", "/style.css")
              .out.starts_with("HTTP/1.1 200");
        },
        20s));
    EXPECT_TRUE(e2eGet(kE2eFlooder, "a.test", "/style.css").out.starts_with("HTTP/1.1 403"));
    EXPECT_TRUE(node.daemon->Alive());
  });
}

// A credential stuffer that solves every check: its first check is passed, and the stuffing that
// follows takes it to the tarpit, in the kernel's set, instead of to another check.
TEST(ShieldEndToEnd, AStufferThatSolvesTheCheckGoesUpTheLadder) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    const std::string ip = e2eSpare(1);
    auto stuff = [&] {
      std::vector<std::string> argv = {
          "curl", "-s", "-o",           "/dev/null", "--interface",
          ip,     "-H", "Host: a.test", "-d",        "log=admin&pwd=x"};
      for (int i = 0; i < 8; ++i) {
        argv.push_back(fmt::format("http://{}/wp-login.php", kE2eServer));
      }
      ASSERT_EQ(e2eClient(argv).status, 0);
    };
    stuff();
    ASSERT_TRUE(e2eWait([&] { return node.InState(ip, "challenge"); }, 5s)) << node.State(ip);
    std::string page;
    ASSERT_TRUE(e2eWait(
        [&] {
          page = e2eGet(ip, "a.test", "/wp-login.php").out;
          return page.starts_with("HTTP/1.1 403");
        },
        20s))
        << page;
    const std::string answer = e2eSolve(page, 12);
    ASSERT_EQ(e2eCount(e2eVerify(ip, answer, 1, 1), R"("ok":true)"), 1);
    ASSERT_TRUE(node.InState(ip, "passed")) << node.State(ip);
    ASSERT_TRUE(e2eWait(
        [&] { return e2eGet(ip, "a.test", "/wp-login.php").out.starts_with("HTTP/1.1 200"); },
        20s));

    stuff();
    EXPECT_TRUE(e2eWait([&] { return e2eSet("tarpit4").find(ip) != std::string::npos; }, 5s))
        << node.State(ip);
    EXPECT_TRUE(node.InState(ip, "tarpit")) << node.State(ip);
    EXPECT_EQ(node.Events("pass", ip), 1);
  });
}

// An address the node gains while the daemon runs is its own from then on: the check it was
// under is lifted, and the node's requests from it reach its own site.
TEST(ShieldEndToEnd, AnAddressTheNodeGainsIsLifted) {
  if (auto why = e2eMissing(); !why.empty()) GTEST_SKIP() << why;
  E2eNode node;
  node.Run(kE2ePolicy, [&] {
    const std::string own = "203.0.113.2";
    auto fromNode = [&] {
      return e2eRun({"curl", "-s", "-i", "-m", "10", "--interface", own, "-H", "Host: a.test",
                     fmt::format("http://{}/style.css", kE2eServer)})
          .out.substr(0, 12);
    };
    ASSERT_EQ(node.Cli({"challenge", own}).status, 0);
    ASSERT_EQ(e2eRun({"ip", "addr", "add", own + "/32", "dev", "veth0"}).status, 0);
    ASSERT_TRUE(e2eWait([&] { return fromNode() == "HTTP/1.1 403"; }, 20s)) << fromNode();
    EXPECT_TRUE(e2eWait([&] { return !node.InState(own, "challenge"); }, 10s)) << node.State(own);
    EXPECT_TRUE(e2eWait([&] { return fromNode() == "HTTP/1.1 200"; }, 25s)) << fromNode();
    EXPECT_NE(node.State(own).find(R"("protected":true)"), std::string::npos) << node.State(own);
    // The engine takes it for the node's own too: a flood from it starts no check.
    std::vector<std::string> flood = {"curl",        "-s", "-o", "/dev/null",
                                      "--interface", own,  "-H", "Host: a.test"};
    for (int i = 0; i < 60; ++i) {
      flood.push_back(fmt::format("http://{}/index.php?page={}", kE2eServer, i));
    }
    ASSERT_EQ(e2eRun(flood).status, 0);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(node.InState(own, "challenge")) << node.State(own);
  });
}

}  // namespace
}  // namespace quillmar::shield
