// The transactional apply: write, test, reload or put everything back.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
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

// Makes the log directory, then runs the server's test; either failure rolls tx back.
Result<void> testOrRollBack(sys::Tx& tx, const base::Context& ctx, Driver& driver) {
  auto tested = internal::ensureLogDir(driver.WebGroup());
  if (tested) {
    tested = driver.Test(ctx);
    if (!tested) tested = testFailed(driver, std::move(tested).error());
  }
  if (!tested) (void)tx.Rollback();
  return tested;
}

}  // namespace

namespace internal {

// The logs hold every visitor's full URLs (password-reset keys, sign-on tokens): the directory is
// root's and the web server's group's alone, 0750, so no account reads another's logs; root's
// jobs read them for the accounts. The configuration test opens every site's log files, so on a
// fresh node it fails until the directory exists. A root-owned system path: nothing there can be
// a link an account placed. Without the group the directory is root's alone.
Result<void> ensureLogDir(const std::string& web_group) {
  const std::string dir(kLogDir);
  QM_CHECK(sys::MkdirAll(dir, 0750));
  gid_t gid = 0;
  if (auto g = sys::GroupID(web_group); g) gid = *g;
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Error::os("open", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", dir, errno);
  if ((st.st_uid != 0 || st.st_gid != gid) && ::fchown(fd.get(), 0, gid) != 0) {
    return base::Error::os("chown", dir, errno);
  }
  if ((st.st_mode & 07777) != 0750 && ::fchmod(fd.get(), 0750) != 0) {
    return base::Error::os("chmod", dir, errno);
  }
  return base::ok();
}

}  // namespace internal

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
    QM_CHECK(testOrRollBack(tx, ctx, driver));
    QM_CHECK(driver.Reload(ctx));
  }
  return base::ok();
}

void UpdateShieldSites(const sys::Env& env, const Driver& driver,
                       const std::vector<model::Account>& accounts, std::string_view skip) {
  const std::string skipped(skip);
  const std::string* removed = skip.empty() ? nullptr : &skipped;
  if (auto refreshed = internal::refreshShieldSites(env, driver, accounts, removed); !refreshed) {
    plainLog(fmt::format("quillmar-shield sites: {}", refreshed.error().message()));
  }
}

void LogShieldSitesError(const base::Error& err) {
  plainLog(fmt::format("quillmar-shield sites: {}", err.message()));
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
  QM_CHECK(testOrRollBack(tx, ctx, driver));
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
    if (outcome.ok() && base::trim_space(outcome.value.Stdout) == "active") return base::ok();
    if (clock.now() > deadline) return Error(fmt::format("{} did not become active", unit));
    if (!clock.sleep(ctx, 1s)) {
      if (auto err = ctx.err()) return *err;
    }
  }
}

}  // namespace quillmar::webserver
