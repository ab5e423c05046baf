// One account's sync on a node that stores 1,000 or 10,000 other accounts (the second argument:
// each with a mail domain and a mailbox in its record), every program scripted, with the agent's
// subscriber that keeps the shield's site list. Each iteration changes an alias, so the web files
// and the site list are written, tested and reloaded; what grows with the node is only the
// node-wide work (the shield's site list, the store's accounts). The time is the process's CPU:
// no program runs, so it is the agent's own.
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
#include "accounts/shield_sites.h"
#include "accounts/test_support.h"
#include "execx/execx.h"
#include "once_node.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kUID = 5000;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Private mounts over everything the sync writes; the user database gains the bench account and
// the web group. False when they cannot be made (not root).
bool enterNode(std::string& error) {
  std::string passwd =
      readFile("/etc/passwd") + fmt::format("bench:x:{0}:{0}::/home/bench:/sbin/nologin\n", kUID);
  std::string group = readFile("/etc/group") + fmt::format("bench:x:{}:\nnginx:x:4999:\n", kUID);
  if (::unshare(CLONE_NEWNS) != 0) {
    error = "unshare: " + std::string(std::strerror(errno)) + " (needs root)";
    return false;
  }
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (auto dir : {"/etc/nginx", "/etc/quillmar", "/etc/quillmar-shield", "/etc/opt", "/home",
                   "/run/quillmar-fpm", "/var/opt", "/var/log/quillmar", "/var/lib/quillmar",
                   "/var/log/nginx"}) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      error = fmt::format("mount tmpfs on {}: {}", dir, std::strerror(errno));
      return false;
    }
  }
  std::ofstream("/var/lib/quillmar/passwd") << passwd;
  std::ofstream("/var/lib/quillmar/group") << group;
  for (auto f : {"passwd", "group"}) {
    auto src = fmt::format("/var/lib/quillmar/{}", f);
    auto dst = fmt::format("/etc/{}", f);
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error = fmt::format("bind {}: {}", dst, std::strerror(errno));
      return false;
    }
  }
  fs::create_directories("/etc/nginx/conf.d");
  fs::create_directories("/var/log/quillmar/domlogs");
  return true;
}

model::Account account(const std::string& user, int i, int64_t uid, bool mail = false) {
  model::Account a;
  a.username = user;
  a.uid = uid;
  a.home = "/home/" + user;
  a.php_version = "8.2";
  a.sites = {{.domain = fmt::format("site{}.example.com", i),
              .aliases = {fmt::format("alias{}.example.net", i)}},
             {.domain = fmt::format("shop{}.example.org", i)}};
  if (mail) {
    a.mail = model::Mail{};
    a.mail->domains = {{.domain = a.sites[0].domain,
                        .routing = "local",
                        .mailboxes = {{.user = "info",
                                       .password_hash = "$6$Qm7salt1$dTgJ7uqZ637U3KX8UGtMuAEcXivUbw"
                                                        "2xKLoN1hIQPnwj/AnUs4Jrj90ZfDtHEkLinwMcPil"
                                                        "hZnBNUe452XefT/"}}}};
  }
  return a;
}

void BM_SyncOneAccount(benchmark::State& state) {
  if (!bench::OnceNode<enterNode>(state)) return;
  const int n = static_cast<int>(state.range(0));
  const bool mail = state.range(1) != 0;
  testing::RecordingRunner run;
  run.on("getent", {"passwd"}, {fmt::format("bench:x:{0}:{0}::/home/bench:/sbin/nologin\n", kUID)});
  sys::Env env(run);
  const std::string path = fmt::format("/var/lib/quillmar/state-{}-{}.json", n, mail);
  auto store = std::move(state::Store::Open(env, path).value());
  (void)store->UpdateSettings([](model::NodeSettings& s) { s.web_server = "nginx"; });
  for (int i = 0; i < n; ++i) {
    (void)store->PutAccount(account(fmt::format("u{:05d}", i), i, 10000 + i, mail));
  }
  config::Config cfg;
  cfg.home_base = "/home";
  accounts::TestManager mgr(
      env, cfg, *store,
      {.socket_wait = std::chrono::milliseconds(0), .settle_pause = std::chrono::milliseconds(0)});
  accounts::ShieldSites shield(env, *store);
  mgr.Subscribe(shield);
  // The account is already stored (its user exists); the first sync writes its files.
  model::Account mine = account("bench", n + 1, kUID);
  (void)store->PutAccount(mine);
  fs::create_directories(mine.home);
  (void)::chown(mine.home.c_str(), kUID, kUID);
  if (auto r = mgr.Sync(base::Context::background(), mine); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  int flip = 0;
  for (auto _ : state) {
    model::Account next = mine;
    next.sites[0].aliases = {fmt::format("flip{}.example.net", flip++ % 2)};
    auto r = mgr.Sync(base::Context::background(), next);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.counters["stored"] = n;
}

BENCHMARK(BM_SyncOneAccount)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
