// The mail part of a full rebuild of a node of 10,000 accounts with 10 mailboxes each:
// - Render: the six Postfix tables (BuildMaps and JoinMap), every users file and settings.conf;
// - Rebuild: Manager::Rebuild into files below $QUILLMAR_BENCH_DIR (default /tmp), with the
//   follow-up programs answered at once and one account in ten routed "auto", its MX look-up
//   taking 5 ms (as a slow resolver would), so the look-ups' concurrency shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "execx/execx.h"
#include "mail/mail.h"
#include "sys/sys.h"

namespace {

using namespace quillmar;
namespace fs = std::filesystem;

constexpr int kAccounts = 10000;
constexpr int kMailboxes = 10;

const std::string kHash = "$6$Qm7salt1$" + std::string(86, 'x');

std::vector<model::Account> node() {
  std::vector<model::Account> out;
  out.reserve(kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    model::Account a;
    a.username = fmt::format("u{:05}", i);
    a.uid = 10000 + i;
    a.home = "/home/" + a.username;
    const std::string domain = fmt::format("site{}.example", i);
    a.sites = {{.domain = domain}};
    a.mail = model::Mail{};
    model::MailDomain d{.domain = domain, .routing = i % 10 == 0 ? "auto" : "local"};
    if (i % 3 == 0) d.default_ = "catch@elsewhere.example";
    for (int m = 0; m < kMailboxes; ++m) {
      d.mailboxes.push_back(
          {.user = fmt::format("user{}", m), .password_hash = kHash, .quota_mb = 1024 * m});
    }
    d.forwarders = {{"sales", {"user1@" + domain, "boss@elsewhere.example"}},
                    {"user2", {"archive@elsewhere.example"}}};
    a.mail->domains = {std::move(d)};
    a.mail->spam = {.enabled = true, .score = 5, .whitelist = {"*@friend.example"}};
    out.push_back(std::move(a));
  }
  return out;
}

void Render(benchmark::State& state) {
  const auto accounts = node();
  for (auto _ : state) {
    mail::Maps m = mail::BuildMaps(accounts, [](const model::MailDomain&) { return true; });
    size_t bytes = 0;
    for (auto* lines :
         {&m.domains, &m.mailboxes, &m.aliases, &m.senders, &m.rcpt_access, &m.sasl_access}) {
      bytes += mail::JoinMap(std::move(*lines)).size();
    }
    for (const auto& a : accounts) bytes += mail::UsersFile(a, a.mail->domains[0], a.uid).size();
    bytes += mail::RspamdSettings(accounts, {.spam_score = 6, .reject_score = 15}).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(Render)->Unit(benchmark::kMillisecond);

class Answer final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override { return {}; }
};

void Rebuild(benchmark::State& state) {
  const auto accounts = node();
  const char* base = std::getenv("QUILLMAR_BENCH_DIR");
  const fs::path root = fs::path(base ? base : "/tmp") / fmt::format("mail-bench-{}", ::getpid());
  fs::create_directories(root / "quillmar");
  {
    FILE* f = std::fopen((root / "quillmar/installed").c_str(), "w");
    if (f) std::fclose(f);
  }
  Answer run;
  sys::Env env(run);
  // DNS that answers every exchanger look-up after 5 ms, on a node of one address.
  struct SlowDNS final : mail::NodeHost {
    base::Result<std::vector<std::string>> LookupMX(const base::Context&,
                                                    const std::string& domain) const override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::vector<std::string>{"mx." + domain};
    }
    base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                      const std::string&) const override {
      return std::vector<std::string>{"192.0.2.1"};
    }
    std::vector<std::string> LocalIPs() const override { return {"192.0.2.1"}; }
    std::string Hostname() const override { return "node.example.com"; }
  } dns;
  mail::Manager m(env, dns);
  m.Files = {.installed = root / "quillmar/installed",
             .postfix = root / "postfix",
             .dovecot = root / "dovecot",
             .rspamd_settings = root / "rspamd/settings.conf",
             .dkim = root / "dkim",
             .sso_store = root / "quillmar/sso.json"};
  m.LookupWorkers = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    // A changed node every round, so every table is written again.
    auto changed = accounts;
    changed[0].mail->domains[0].mailboxes[0].user = fmt::format("round{}", round++);
    auto r = m.Rebuild(base::Context::background(), changed, {});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  fs::remove_all(root);
}
BENCHMARK(Rebuild)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
