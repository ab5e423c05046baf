// The state store at the size of a full node: 10,000 accounts with 3 sites and 10 mailboxes each,
// and 5000 recorded job ids. Every change rewrites the whole file, so MarkJobDone and PutAccount
// measure the encoding and the atomic write (with its flushes to disk); TMPDIR picks the disk.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::state {
namespace {

constexpr int kAccounts = 10000;
constexpr int kSites = 3;
constexpr int kMailboxes = 10;

model::Account make_account(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "user%05d", n);
  model::Account a;
  a.username = name;
  a.uid = 2000 + n;
  a.home = std::string("/home/") + name;
  a.php_version = "8.2";
  a.package = "standard";
  a.limits = {.disk_mb = 10240,
              .inodes = 500000,
              .cpu_percent = 100,
              .memory_mb = 1024,
              .tasks = 200,
              .php_workers = 10,
              .entry_procs = 20};
  a.password_hash = "$6$" + std::string(16, 'S') + "$" + std::string(86, 'H');
  model::Mail mail;
  mail.spam = {.enabled = true, .score = 5, .move_to_junk = true};
  for (int s = 0; s < kSites; ++s) {
    std::string domain = "site" + std::to_string(s) + "." + name + ".example";
    a.sites.push_back(model::Site{.domain = domain,
                                  .aliases = {"shop." + domain},
                                  .docroot = s == 0 ? "" : "sites/" + domain,
                                  .ssl = true,
                                  .force_https = s == 0});
  }
  model::MailDomain md{.domain = a.sites[0].domain, .routing = "local", .dkim = true};
  for (int m = 0; m < kMailboxes; ++m) {
    md.mailboxes.push_back(
        model::Mailbox{.user = "box" + std::to_string(m),
                       .password_hash = "$6$" + std::string(16, 's') + "$" + std::string(86, 'h'),
                       .quota_mb = 1024});
  }
  mail.domains.push_back(std::move(md));
  a.mail = std::move(mail);
  return a;
}

class NoRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override { return {}; }
};

// One state file for all benchmarks, written once and removed at exit.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmar-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/state.json";
    Data d;
    d.settings.web_server = "nginx";
    d.settings.default_php = "8.3";
    for (int i = 0; i < kAccounts; ++i) {
      model::Account a = make_account(i);
      d.accounts.emplace(a.username, std::move(a));
    }
    base::Time t = base::Time::from_unix(1700000000, 123456789);
    for (int j = 0; j < static_cast<int>(kMaxDoneJobs); ++j) {
      d.done_jobs.emplace("0b6f2c1e-job-" + std::to_string(j), t + std::chrono::seconds(j));
    }
    auto text = json::encode(d, json::EncodeOptions{.escape_html = true, .indent = "  "});
    size = text.size();
    if (!env.WriteFile(path, text, 0600).ok()) std::abort();
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<Store> open() {
    auto s = Store::Open(env, path);
    if (!s.ok()) std::abort();
    return std::move(*s);
  }

  NoRunner runner;
  sys::Env env{runner};
  std::string dir, path;
  size_t size = 0;
};

World& world() {
  static World w;
  return w;
}

void BM_Open(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.open());
  st.counters["file_MB"] = static_cast<double>(w.size) / 1e6;
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_MarkJobDone(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  long i = 0;
  for (auto _ : st) {
    if (!s->MarkJobDone("bench-job-" + std::to_string(i++)).ok()) st.SkipWithError("save failed");
  }
}
BENCHMARK(BM_MarkJobDone)->Unit(benchmark::kMillisecond);

void BM_PutAccount(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  model::Account a = make_account(kAccounts / 2);
  long i = 0;
  for (auto _ : st) {
    a.package = "plan-" + std::to_string(i++);
    if (!s->PutAccount(a).ok()) st.SkipWithError("save failed");
  }
}
BENCHMARK(BM_PutAccount)->Unit(benchmark::kMillisecond);

void BM_Accounts(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  for (auto _ : st) benchmark::DoNotOptimize(s->Accounts());
}
BENCHMARK(BM_Accounts)->Unit(benchmark::kMillisecond);

void BM_Account(benchmark::State& st) {
  World& w = world();
  auto s = w.open();
  for (auto _ : st) benchmark::DoNotOptimize(s->Account("user05000"));
}
BENCHMARK(BM_Account);

}  // namespace
}  // namespace quillmar::state
