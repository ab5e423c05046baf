// Domain ownership of a new account against 10,000 stored accounts: the index is built once per
// check, then every requested name is one look-up per label.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/tempdir.h"

namespace {

using namespace quillmar;

constexpr int kAccounts = 10000;

// Two sites with an alias each and a mail domain per account.
model::Account stored(int i) {
  model::Account a;
  a.username = fmt::format("u{}", i);
  a.uid = 1000 + i;
  a.php_version = "8.3";
  a.sites = {{.domain = fmt::format("site{}.example.com", i),
              .aliases = {fmt::format("alias{}.example.net", i)}},
             {.domain = fmt::format("shop{}.example.org", i)}};
  a.mail = model::Mail{.domains = {{.domain = fmt::format("mail{}.example.com", i)}}};
  return a;
}

const std::vector<model::Account>& all() {
  static const std::vector<model::Account> v = [] {
    std::vector<model::Account> out;
    for (int i = 0; i < kAccounts; ++i) out.push_back(stored(i));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.username < b.username; });
    return out;
  }();
  return v;
}

// A new account with free names: every name is looked up and none conflicts.
model::Account newcomer() {
  model::Account a = stored(kAccounts + 1);
  a.username = "newcomer";
  return a;
}

void BM_DomainIndexCheck(benchmark::State& state) {
  const auto& accounts = all();
  const model::Account acct = newcomer();
  for (auto _ : state) {
    accounts::DomainIndex index(accounts, acct.username);
    for (const auto& name : accounts::requestedDomains(acct)) {
      benchmark::DoNotOptimize(index.Owner(name));
    }
  }
  state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_DomainIndexCheck)->Unit(benchmark::kMillisecond);

// The whole check as account sync makes it: the stored accounts read from the store (each one
// decoded), the index built, every requested name looked up.
void BM_ValidateDomainOwnership(benchmark::State& state) {
  quillmar::testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  auto store = state::Store::Open(env, dir.sub("state.json")).value();
  for (const auto& a : all()) {
    if (!store->PutAccount(a).ok()) {
      state.SkipWithError("store");
      return;
    }
  }
  accounts::TestManager mgr(env, config::Config{}, *store);
  const model::Account acct = newcomer();
  for (auto _ : state) {
    auto r = mgr.validateDomainOwnership(acct);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["accounts"] = kAccounts;
}
BENCHMARK(BM_ValidateDomainOwnership)->Unit(benchmark::kMillisecond);

}  // namespace
