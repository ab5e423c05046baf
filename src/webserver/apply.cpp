// The transactional apply: write, test, reload or put everything back.
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

using base::Error;
using base::Result;

namespace {

// One line of the plain process-wide log on standard error: local date and time, the message.
void plainLog(std::string_view msg) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", std::string_view(stamp, n), msg);
  (void)!::write(2, line.data(), line.size());
}

Error testFailed(const Driver& driver, Error err) {
  std::string text =
      fmt::format("{} config test failed, changes rolled back: {}", driver.Name(), err.message());
  return Error(std::move(text), std::move(err));
}

}  // namespace

Result<void> Apply(const base::Context& ctx, Driver& driver, const sys::Env& env,
                   const std::vector<model::Account>& accounts, bool remove,
                   const model::Account& account, const model::NodeSettings& settings) {
  sys::Tx tx = env.Begin();
  auto written =
      remove ? driver.RemoveAccount(tx, account) : driver.SyncAccount(tx, account, settings);
  if (written) written = driver.SyncGlobal(tx, accounts, settings);
  if (!written) {
    (void)tx.Rollback();
    return written;
  }
  if (tx.Changed) {
    if (auto tested = driver.Test(ctx); !tested) {
      (void)tx.Rollback();
      return testFailed(driver, std::move(tested).error());
    }
    QM_CHECK(driver.Reload(ctx));
  }
  std::vector<model::Account> live;
  live.reserve(accounts.size());
  for (const auto& a : accounts) {
    if (!remove || a.username != account.username) live.push_back(a);
  }
  if (auto refreshed = RefreshShieldSites(env, driver, live, settings); !refreshed) {
    plainLog(fmt::format("quillmar-shield sites: {}", refreshed.error().message()));
  }
  return base::ok();
}

Result<void> ApplyMany(const base::Context& ctx, Driver& driver, const sys::Env& env,
                       const std::vector<model::Account>& accounts,
                       const model::NodeSettings& settings) {
  sys::Tx tx = env.Begin();
  for (const auto& account : accounts) {
    if (auto written = driver.SyncAccount(tx, account, settings); !written) {
      (void)tx.Rollback();
      return written;
    }
  }
  if (!tx.Changed) return base::ok();
  if (auto tested = driver.Test(ctx); !tested) {
    (void)tx.Rollback();
    return testFailed(driver, std::move(tested).error());
  }
  return driver.Reload(ctx);
}

Result<void> WaitActive(const base::Context& ctx, const sys::Env& env, std::string_view unit,
                        std::chrono::nanoseconds limit, const base::Clock& clock) {
  using namespace std::chrono_literals;
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto outcome = env.Run.Run(
        ctx,
        execx::Cmd{.Name = "systemctl", .Args = {"is-active", std::string(unit)}, .Timeout = 10s});
    if (outcome.ok() && base::trim_space(outcome.result.Stdout) == "active") return base::ok();
    if (clock.now() > deadline) return Error(fmt::format("{} did not become active", unit));
    if (!clock.sleep(ctx, 1s)) {
      if (auto err = ctx.err()) return *err;
    }
  }
}

}  // namespace quillmar::webserver
