// Taking an account off the node: the full removal of a stored account, and the quiet undo of a
// new account whose first sync failed before it was stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/internal.h"
#include "base/clock.h"
#include "base/fd.h"
#include "files/files.h"
#include "procs/procs.h"
#include "state/store.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::accounts {

using namespace std::chrono_literals;

using base::Error;
using base::Result;

namespace {

// The node's PHP versions followed by those the account uses.
std::vector<std::string> phpVersions(const model::NodeSettings& settings,
                                     const model::Account& acct) {
  std::vector<std::string> versions = settings.php_versions;
  for (auto& v : acct.PHPVersionsInUse()) versions.push_back(std::move(v));
  return versions;
}

}  // namespace

Result<void> Manager::Delete(const base::Context& ctx, std::string_view username) {
  QM_CHECK(validate::Username(username));
  // The account's work stops before anything goes, and none starts until the removal is over:
  // work still running would bring back what the removal takes away. Ended before the change
  // lock is taken, which the work may be waiting for.
  jobs::AccountWork::Ending ending;
  if (store_.Account(username)) ending = QM_TRY(endWork(ctx, username, "deleted"));
  std::lock_guard lk(sync_mu_);
  const auto stored = store_.Account(username);
  if (!stored) return Error(fmt::format("account {} is not managed on this node", username));
  const model::Account& acct = *stored;
  auto drv = QM_TRY(driver());
  const model::NodeSettings settings = store_.Settings();

  std::vector<model::Account> others;
  for (auto& a : store_.Accounts()) {
    if (a.username != acct.username) others.push_back(std::move(a));
  }
  QM_CHECK(webserver::Apply(ctx, *drv, env_, others, true, acct, settings));

  const auto versions = phpVersions(settings, acct);
  auto pools = QM_TRY(php_.RemoveAll(acct.username, versions));
  QM_CHECK(php_.apply(ctx, pools, false));
  QM_CHECK(php_.ApplyUnits(ctx, php_.RemoveCaged(acct.username, versions)));
  QM_CHECK(apps_.RemoveAll(ctx, acct.username));
  if (auto r = mail_.RemoveAccount(ctx, others, acct, settings); !r) {
    return base::wrap("mail cleanup", std::move(r).error());
  }
  QM_CHECK(cageEntry(false, acct));
  runQuiet(ctx, "rm", {"-rf", "--", "/etc/quillmar/fpm/" + acct.username});
  if (auto r = ftp_.RemoveAll(ctx, acct.home); !r) {
    return base::wrap("ftp cleanup", std::move(r).error());
  }
  if (auto r = db_.DropAllForOwner(ctx, acct.username); !r) {
    return base::wrap("database cleanup", std::move(r).error());
  }
  runQuiet(ctx, "crontab", {"-r", "-u", acct.username});
  QM_CHECK(endProcesses(ctx, acct));
  // The home goes first, through a walk that no depth of folders stops (userdel's own removal
  // fails on a deep enough nest, after it removed the user).
  QM_CHECK(removeHome(acct));
  // A removal that stopped after the system user went (its record stays stored) is finished now:
  // there is no user left to delete.
  if (QM_TRY(lookupUID(ctx, acct.username)) >= 0) {
    auto gone = env_.Run.Run(ctx, execx::Cmd{.Name = "userdel", .Args = {"-r", acct.username}});
    // A process killed a moment ago stays in the process table until its parent (a service
    // master, the mail server) reaps it, and userdel refuses a user who still owns one (exit
    // status 8): kill again and retry for a few seconds before giving up.
    for (int i = 0; i < 50 && !gone.ok() && gone.value.ExitCode == 8; ++i) {
      if (!base::real_clock().sleep(ctx, 100ms)) break;
      (void)endProcesses(ctx, acct);
      gone = env_.Run.Run(ctx, execx::Cmd{.Name = "userdel", .Args = {"-r", acct.username}});
    }
    if (!gone.ok()) return *gone.error;
  }
  // Nothing runs as the uid any more, and with its user gone neither cron nor atd starts anything
  // as it: what it left in the shared folders, and its System V IPC objects, go now.
  internal::removeShared(acct.uid, internal::sharedFolders({mail_.Files.learn_spool}));
  internal::removeIPC(acct.uid);
  forgetLimits(acct);
  for (const auto& site : acct.sites) {
    runQuiet(ctx, "rm", {"-rf", "--", "/etc/quillmar/ssl/" + site.domain});
    runQuiet(ctx, "rm", {"-f", "--", "/etc/quillmar/ssl-custom/" + site.domain});
  }
  runQuiet(ctx, "rm", {"-rf", "--", "/etc/quillmar/php-ini/" + acct.username});
  QM_CHECK(store_.DeleteAccount(acct.username));
  if (!acct.db_hosts.empty()) {
    model::Account gone = acct;
    gone.db_hosts.clear();
    notify([&](Subscriber& s) { s.OnDBHosts(ctx, gone); });
  }
  notify([&](Subscriber& s) { s.OnDeleted(ctx, acct.username); });
  return base::ok();
}

Result<void> Manager::endProcesses(const base::Context& ctx, const model::Account& acct) const {
  if (acct.uid < 1000) return base::ok();  // a record of no account's uid has no processes to end
  if (auto r = procs::KillUID(ctx, acct.uid); !r) {
    return base::wrap("end processes", std::move(r).error());
  }
  return base::ok();
}

Result<void> Manager::removeHome(const model::Account& acct) const {
  if (acct.home.empty() || acct.home.front() != '/' || acct.uid < 1000) return base::ok();
  const std::string parent = sys::DirOf(acct.home);
  const std::string name = acct.home.substr(acct.home.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return base::ok();
  // The home base is root's: a link in its own path is the administrator's choice.
  base::unique_fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return base::ok();
    return Error::os("open", parent, errno);
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::ok();
    return Error::os("lstat", acct.home, errno);
  }
  // As userdel does, a home that is not the account's own folder stays.
  if (!S_ISDIR(st.st_mode) || static_cast<std::int64_t>(st.st_uid) != acct.uid) {
    return base::ok();
  }
  return files::RemoveTree(dir.get(), name, acct.home);
}

void Manager::undoNewAccount(const base::Context& ctx, const model::Account& acct) {
  if (!validate::Username(acct.username)) return;
  if (store_.Account(acct.username)) return;
  const auto versions = phpVersions(store_.Settings(), acct);
  if (auto pools = php_.RemoveAll(acct.username, versions)) (void)php_.apply(ctx, *pools, false);
  (void)php_.ApplyUnits(ctx, php_.RemoveCaged(acct.username, versions));
  (void)apps_.RemoveAll(ctx, acct.username);
  (void)cageEntry(false, acct);
  runQuiet(ctx, "rm", {"-rf", "--", "/etc/quillmar/fpm/" + acct.username});
  (void)endProcesses(ctx, acct);
  runQuiet(ctx, "userdel", {"-r", acct.username});
  internal::removeShared(acct.uid, internal::sharedFolders({mail_.Files.learn_spool}));
  internal::removeIPC(acct.uid);
  runQuiet(ctx, "rm", {"-rf", "--", "/etc/quillmar/php-ini/" + acct.username});
}

}  // namespace quillmar::accounts
