// The account sync: one full record in, the node brought in line with it.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/internal.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "state/store.h"
#include "sys/sys.h"
#include "sys/userfile.h"
#include "validate/validate.h"

namespace quillmar::accounts {

using base::Error;
using base::Result;

namespace {

// The sites of from whose domain is no site domain of to.
std::vector<model::Site> sitesGone(const model::Account& from, const model::Account& to) {
  std::set<std::string_view> kept;
  for (const auto& s : to.sites) kept.insert(s.domain);
  std::vector<model::Site> gone;
  for (const auto& s : from.sites) {
    if (!kept.contains(s.domain)) gone.push_back(s);
  }
  return gone;
}

// A record of the account's name and home holding only sites, for a driver's removal.
model::Account onlySites(const model::Account& acct, std::vector<model::Site> sites) {
  model::Account a;
  a.username = acct.username;
  a.home = acct.home;
  a.sites = std::move(sites);
  return a;
}

}  // namespace

Result<std::unique_ptr<webserver::Driver>> Manager::driver() const {
  return webserver::Get(env_, store_.Settings().web_server);
}

void Manager::runQuiet(const base::Context& ctx, std::string name,
                       std::vector<std::string> args) const {
  (void)env_.Run.Run(ctx, execx::Cmd{.Name = std::move(name), .Args = std::move(args)});
}

Result<std::int64_t> Manager::lookupUID(const base::Context&, const std::string& username) const {
  // The name service in this process, as getent asks it, without a process per account: a
  // rebuild of thousands of accounts asks once for each. The user file is read once for them
  // all; a name it lacks goes to the C library (other name services, or no such user).
  if (auto uid = sys::PasswdFileUID(username)) return static_cast<std::int64_t>(*uid);
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Error::os("look up user", username, rc);
    if (found == nullptr) return std::int64_t{-1};
    return static_cast<std::int64_t>(found->pw_uid);
  }
}

namespace {

// UID_MIN and UID_MAX of login.defs, as useradd reads them (1000 and 60000 when unset).
std::pair<std::int64_t, std::int64_t> userRange() {
  std::int64_t lo = 1000, hi = 60000;
  auto defs = sys::ReadFile("/etc/login.defs", sys::kTextFileCap);
  if (!defs) return {lo, hi};
  for (const auto& raw : base::split(*defs, "\n")) {
    const auto words = base::fields(raw);
    if (words.size() < 2) continue;
    std::int64_t v = 0;
    const auto& w = words[1];
    if (std::from_chars(w.data(), w.data() + w.size(), v).ec != std::errc{} || v < 0) continue;
    if (words[0] == "UID_MIN") lo = v;
    if (words[0] == "UID_MAX") hi = v;
  }
  return {lo, hi};
}

// Whether the name service knows a user of this uid.
bool uidTaken(uid_t uid) {
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A look-up that fails counts as taken: the uid is never handed out on a guess.
    return rc != 0 || found != nullptr;
  }
}

}  // namespace

Result<std::int64_t> Manager::freeUID() const {
  const auto [lo, hi] = userRange();
  std::set<std::int64_t> held;
  store_.ForEachAccount([&held](const model::Account& a) { held.insert(a.uid); });
  // The owners of what lies directly in the home base: a home whose user is gone still belongs
  // to its uid. The same for what lies in the shared folders (files in /tmp, a mail spool, an at
  // job, a PHP session, a message queue, a message waiting to be learned as spam) and the
  // creators of System V IPC objects: the next account of the uid would own them.
  const std::string base = cfg_.home_base.empty() ? "/home" : cfg_.home_base;
  if (base::unique_fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr; d != nullptr) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) held.insert(st.st_uid);
      }
      ::closedir(d);
    } else if (dup >= 0) {
      ::close(dup);
    }
  }
  internal::sharedOwners(held, internal::sharedFolders({mail_.Files.learn_spool}));
  internal::ipcOwners(held);
  for (std::int64_t uid = std::max<std::int64_t>(lo, 1000); uid <= hi; ++uid) {
    if (held.contains(uid) || uidTaken(static_cast<uid_t>(uid))) continue;
    return uid;
  }
  return Error(fmt::format("no free uid between {} and {}", lo, hi));
}

namespace {

// all with acct in the place of the record of its user name, or appended.
void putInPlace(std::vector<model::Account>& all, const model::Account& acct) {
  for (auto& a : all) {
    if (a.username == acct.username) {
      a = acct;
      return;
    }
  }
  all.push_back(acct);
}

// Puts a record in the place of the one of its user name in a list sorted by user name (or where
// it belongs), and undoes that when it goes unless keep was called.
class StandIn {
 public:
  StandIn(std::vector<model::Account>& all, const model::Account& acct) : all_(all) {
    auto it = std::lower_bound(
        all.begin(), all.end(), acct.username,
        [](const model::Account& a, const std::string& name) { return a.username < name; });
    at_ = static_cast<std::size_t>(it - all.begin());
    if (it != all.end() && it->username == acct.username) {
      old_ = std::exchange(*it, acct);
    } else {
      all.insert(it, acct);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() {
    if (kept_) return;
    if (old_) {
      all_[at_] = std::move(*old_);
    } else {
      all_.erase(all_.begin() + static_cast<std::ptrdiff_t>(at_));
    }
  }
  void keep() { kept_ = true; }

 private:
  std::vector<model::Account>& all_;
  std::size_t at_ = 0;
  std::optional<model::Account> old_;
  bool kept_ = false;
};

}  // namespace

std::vector<model::Account> Manager::withAccount(const model::Account& acct) const {
  auto all = store_.Accounts();
  putInPlace(all, acct);
  return all;
}

std::vector<model::Account>& Manager::storedAccounts() {
  const std::uint64_t version = store_.AccountsVersion();
  if (stored_version_ != version) {
    stored_ = store_.Accounts();
    stored_version_ = version;
  }
  return stored_;
}

void Manager::noteStored(std::uint64_t version, const std::string& username) {
  if (stored_version_ != version || store_.AccountsVersion() != version + 1) {
    stored_version_.reset();
    return;
  }
  auto it = std::lower_bound(
      stored_.begin(), stored_.end(), username,
      [](const model::Account& a, const std::string& name) { return a.username < name; });
  const bool here = it != stored_.end() && it->username == username;
  if (auto now = store_.Account(username)) {
    if (here) {
      *it = std::move(*now);
    } else {
      stored_.insert(it, std::move(*now));
    }
  } else if (here) {
    stored_.erase(it);
  }
  stored_version_ = version + 1;
}

void Manager::waitSockets(const base::Context& ctx, const php::Units& plan,
                          const model::Account& acct) const {
  if (plan.RestartUnits.empty() && plan.ReloadUnits.empty() && plan.StartUnits.empty()) return;
  if (socket_wait_.count() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + socket_wait_;
  for (const auto& version : acct.PHPVersionsInUse()) {
    const std::string sock = php::CagedSocket(version, acct.username);
    while (!env_.Exists(sock) && std::chrono::steady_clock::now() < deadline) {
      if (!ctx.sleep_for(socket_poll_)) return;
    }
  }
}

Result<model::Account> Manager::Sync(const base::Context& ctx, model::Account acct) {
  // A record that suspends the account ends its work first, before the change lock: the work
  // may be waiting for that lock to finish.
  jobs::AccountWork::Ending ending;
  if (acct.suspended) {
    if (auto stored = store_.Account(acct.username); stored && !stored->suspended) {
      ending = QM_TRY(endWork(ctx, acct.username, "suspended"));
    }
  }
  std::lock_guard lk(sync_mu_);
  return syncHeld(ctx, std::move(acct));
}

Result<model::Account> Manager::SyncStored(
    const base::Context& ctx, std::string_view username, std::int64_t uid,
    const std::function<Result<void>(model::Account&)>& change) {
  std::lock_guard lk(sync_mu_);
  // Work stopped by the account's end meanwhile applies nothing.
  QM_CHECK(ctx.check());
  auto stored = store_.Account(username);
  if (!stored || (uid > 0 && stored->uid != uid)) {
    return Error(fmt::format("account {} is not on this node", username));
  }
  if (change) QM_CHECK(change(*stored));
  return syncHeld(ctx, std::move(*stored));
}

Result<model::Account> Manager::SetSuspended(const base::Context& ctx, std::string_view username,
                                             bool suspended) {
  jobs::AccountWork::Ending ending;
  if (suspended) {
    if (auto stored = store_.Account(username); stored && !stored->suspended) {
      ending = QM_TRY(endWork(ctx, username, "suspended"));
    }
  }
  std::lock_guard lk(sync_mu_);
  auto stored = store_.Account(username);
  if (!stored) return Error(fmt::format("account {} is not on this node", username));
  stored->suspended = suspended;
  return syncHeld(ctx, std::move(*stored));
}

Result<model::Account> Manager::syncHeld(const base::Context& ctx, model::Account acct) {
  // No record stored before: a new account (its system user may have been made again for a stored
  // one, which is no new account).
  const bool is_new = !store_.Account(acct.username).has_value();
  bool created = false;
  bool stored = false;
  auto r = syncLocked(ctx, acct, created, stored);
  // The record changed once it was stored, whatever failed after that.
  if (stored && is_new) notify([&](Subscriber& s) { s.OnCreated(ctx, acct); });
  if (stored) notify([&](Subscriber& s) { s.OnSynced(ctx, acct); });
  if (!r) {
    if (created && !stored) undoNewAccount(ctx, acct);
    return std::move(r).error();
  }
  return acct;
}

Result<void> Manager::syncLocked(const base::Context& ctx, model::Account& acct, bool& created,
                                 bool& stored) {
  // The stored accounts, kept between syncs, serve the ownership check and the list the web
  // server and mail are rendered from. Under sync_mu_ no other change of an account is made
  // meanwhile; the record of this account stands in the list while the sync runs and is put
  // back when the sync fails before it is stored.
  std::vector<model::Account>& accounts = storedAccounts();
  const OwnershipCheck ownership = [&](const model::Account& a) {
    return validateDomainOwnership(a, accounts);
  };
  SyncState st;
  auto before = syncBefore(ctx, acct, st, nullptr, &ownership);
  created = st.created;
  if (!before) return std::move(before).error();
  const model::Account& prev = st.prev;
  const bool exists = st.exists;
  webserver::Driver* drv = st.drv;
  const model::NodeSettings& settings = st.settings;

  // The stored list as it was: the sync's record goes out of it again unless it is stored.
  const std::uint64_t version = store_.AccountsVersion();
  StandIn stand_in(accounts, acct);
  {
    std::vector<model::Site> gone;
    if (exists) gone = sitesGone(prev, acct);
    if (gone.empty()) {
      QM_CHECK(webserver::Apply(ctx, *drv, env_, accounts, false, acct, settings));
    } else {
      internal::Decorator pruning(*drv);
      pruning.pruning(onlySites(prev, std::move(gone)));
      QM_CHECK(webserver::Apply(ctx, pruning, env_, accounts, false, acct, settings));
    }
  }

  auto put = store_.PutAccount(acct);
  if (put) {
    stand_in.keep();
    noteStored(version, acct.username);
  } else {
    stored_version_.reset();  // the store's record may be the new one all the same
  }
  if (!put) {
    Error err = std::move(put).error();
    Result<void> back = base::ok();
    if (exists) {
      auto added = sitesGone(acct, prev);
      if (!added.empty()) {
        sys::Tx tx = env_.Begin();
        back = drv->RemoveAccount(tx, onlySites(acct, std::move(added)));
      }
      if (back) back = webserver::Apply(ctx, *drv, env_, store_.Accounts(), false, prev, settings);
    } else {
      back = webserver::Apply(ctx, *drv, env_, store_.Accounts(), true, acct, settings);
    }
    if (!back) {
      Error rb = std::move(back).error();
      std::string text =
          fmt::format("store account: {}; vhost rollback failed: {}", err.message(), rb.message());
      return Error(std::move(text), std::move(rb));
    }
    return err;
  }
  stored = true;
  return syncAfter(ctx, acct, st, accounts);
}

Result<void> Manager::syncBefore(const base::Context& ctx, model::Account& acct, SyncState& st,
                                 webserver::Driver* shared, const OwnershipCheck* ownership) {
  QM_CHECK(validateAccount(acct));
  QM_CHECK(ownership != nullptr ? (*ownership)(acct) : validateDomainOwnership(acct));
  st.settings = store_.Settings();
  QM_CHECK(validateNodeNames(acct, st.settings));
  auto prev_rec = store_.Account(acct.username);
  st.exists = prev_rec.has_value();
  if (st.exists) st.prev = std::move(*prev_rec);
  const model::Account& prev = st.prev;
  const bool exists = st.exists;
  bool& created = st.created;
  if (shared == nullptr) {
    st.own = QM_TRY(driver());
    shared = st.own.get();
  }
  st.drv = shared;
  webserver::Driver* drv = shared;
  const model::NodeSettings& settings = st.settings;
  acct.caged = settings.cage && !acct.cage_exempt;
  if (acct.caged) QM_CHECK(cageHelperCheck());
  if (!exists) QM_CHECK(ftpNameFree(acct));

  std::int64_t uid = QM_TRY(lookupUID(ctx, acct.username));
  if (uid < 0) {
    std::vector<std::string> args = {"-m", "-d", acct.home,   "-s", std::string(kNoLogin),
                                     "-U", "-K", "UMASK=0077"};
    // useradd's own choice would be the next uid no system user has, also one that a stored
    // account whose system user went missing still holds, or one that owns a leftover home.
    const std::int64_t want = acct.uid >= 1000 ? acct.uid : QM_TRY(freeUID());
    // The node's guards (the ending of an account's processes, the service ports' rules, the
    // cleaning of shared folders) know accounts by this range; a uid outside it would be none.
    if (!sys::AccountUID(want)) {
      return Error(fmt::format(
          "uid {} is outside the accounts' range (1000 to 2147483647, not 65534)", want));
    }
    for (const auto& other : store_.Accounts()) {
      if (other.uid == want && other.username != acct.username) {
        return Error(fmt::format("uid {} belongs to account {}", want, other.username));
      }
    }
    args.push_back("-u");
    args.push_back(std::to_string(want));
    args.push_back(acct.username);
    auto outcome = env_.Run.Run(ctx, execx::Cmd{.Name = "useradd", .Args = std::move(args)});
    if (!outcome.ok()) return *outcome.error;
    uid = QM_TRY(lookupUID(ctx, acct.username));
    if (uid < 0) return Error(fmt::format("useradd did not create {}", acct.username));
    created = true;
  } else if (!exists) {
    return Error(
        fmt::format("system user {} exists but is not managed by Quillmar", acct.username));
  }
  if (uid < 1000) return Error(fmt::format("refusing to manage system uid {}", uid));
  if (!sys::AccountUID(uid)) {
    return Error(
        fmt::format("uid {} is outside the accounts' range (1000 to 2147483647, not 65534)", uid));
  }
  acct.uid = uid;

  // The hash goes to chpasswd on standard input: an argument would be readable in /proc.
  auto set_hash = [&]() -> Result<void> {
    auto outcome = env_.Run.Run(
        ctx, execx::Cmd{.Name = "chpasswd",
                        .Args = {"-e"},
                        .Stdin = fmt::format("{}:{}\n", acct.username, acct.password_hash)});
    if (!outcome.ok()) return *outcome.error;
    return base::ok();
  };
  if (!acct.password_hash.empty() && acct.password_hash != prev.password_hash) {
    QM_CHECK(set_hash());
  }

  st.web_group = drv->WebGroup();
  const std::string& web_group = st.web_group;
  QM_CHECK(homeDirs(ctx, web_group, acct));
  if (acct.caged) QM_CHECK(cageEntry(true, acct));
  if ((exists && acct.caged != prev.caged) || (!exists && acct.caged)) {
    QM_CHECK(applyCageLogin(ctx, acct));
  }
  QM_CHECK(applyQuota(ctx, acct));
  if (!st.defer_limits) QM_CHECK(applyLimits(ctx, acct));

  if (acct.suspended) {
    if (!(exists && prev.suspended)) {
      runQuiet(ctx, "usermod", {"-L", "-e", "1", acct.username});
      QM_CHECK(endProcesses(ctx, acct));
    }
    // The account's FTP logins and database users sign in with passwords of their own: they are
    // locked too, on every sync while suspended, so that one made meanwhile is locked as well.
    QM_CHECK(lockLogins(ctx, acct, true));
  } else if (exists && prev.suspended) {
    auto outcome =
        env_.Run.Run(ctx, execx::Cmd{.Name = "usermod", .Args = {"-e", "", acct.username}});
    if (!outcome.ok()) return *outcome.error;
    if (!acct.password_hash.empty()) QM_CHECK(set_hash());
    QM_CHECK(lockLogins(ctx, acct, false));
  }

  const bool uses_fpm = drv->UsesFPM();
  const bool fpm = uses_fpm && !acct.caged;
  {
    auto changed = QM_TRY(php_.SyncFPM(web_group, fpm, php::SyncMode::WriteOnly, acct, settings));
    if (st.defer_fpm) {
      st.fpm_written.merge(changed);
    } else {
      QM_CHECK(php_.apply(ctx, changed, false));
    }
    auto plan =
        QM_TRY(php_.SyncCaged(web_group, uses_fpm, php::SyncMode::WriteOnly, acct, settings));
    QM_CHECK(php_.ApplyUnits(ctx, plan));
    waitSockets(ctx, plan, acct);
  }
  if (auto synced = apps_.Sync(ctx, web_group, acct); !synced) return std::move(synced).error();
  return base::ok();
}

// An FTP login may have been given a name before any account bore it. The account's name is its
// main FTP login's, so a new account is not made while another account's login holds the name.
Result<void> Manager::ftpNameFree(const model::Account& acct) const {
  auto held = ftp_.Find(acct.username);
  if (!held) return base::wrap("ftp logins", std::move(held).error());
  if (!*held || base::paths::is_beneath((*held)->dir, acct.home)) return base::ok();
  return Error(fmt::format("user name {} is taken by the ftp login {} of {}", acct.username,
                           base::quote(acct.username), (*held)->dir));
}

Result<void> Manager::lockLogins(const base::Context& ctx, const model::Account& acct,
                                 bool locked) {
  const std::string_view what = locked ? "lock" : "unlock";
  if (auto r = ftp_.SetLocked(ctx, acct.home, locked); !r) {
    return base::wrap(fmt::format("{} ftp logins", what), std::move(r).error());
  }
  if (auto r = db_.SetLocked(ctx, acct.username, locked); !r) {
    return base::wrap(fmt::format("{} database users", what), std::move(r).error());
  }
  return base::ok();
}

Result<void> Manager::syncAfter(const base::Context& ctx, const model::Account& acct, SyncState& st,
                                const std::vector<model::Account>& accounts) {
  const model::Account& prev = st.prev;
  const model::NodeSettings& settings = st.settings;
  const std::string& web_group = st.web_group;
  const bool uses_fpm = st.drv->UsesFPM();
  const bool fpm = uses_fpm && !acct.caged;
  if (acct.db_hosts != prev.db_hosts) QM_CHECK(applyDBHosts(ctx, acct));

  {
    auto removed = QM_TRY(php_.SyncFPM(web_group, fpm, php::SyncMode::RemoveOnly, acct, settings));
    auto plan =
        QM_TRY(php_.SyncCaged(web_group, uses_fpm, php::SyncMode::RemoveOnly, acct, settings));
    // Requests still running in the old pools finish before they go; the job's end cuts this
    // short. A rebuild pauses once, before it reloads the services for all accounts.
    const bool fpm_now = !st.defer_fpm && !removed.empty();
    if ((fpm_now || !plan.StopUnits.empty()) && settle_pause_.count() > 0 &&
        !ctx.sleep_for(settle_pause_)) {
      if (auto err = ctx.err()) return *std::move(err);
    }
    if (st.defer_fpm) {
      st.fpm_removed.merge(removed);
    } else {
      QM_CHECK(php_.apply(ctx, removed, false));
    }
    QM_CHECK(php_.ApplyUnits(ctx, plan));
  }
  QM_CHECK(apps_.Prune(ctx, acct));
  if (auto mailed = mail_.SyncAccount(ctx, accounts, acct, settings); !mailed) {
    return base::wrap("mail", std::move(mailed).error());
  }
  if (!acct.caged) QM_CHECK(cageEntry(false, acct));
  return base::ok();
}

Result<void> Manager::applyDBHosts(const base::Context& ctx, const model::Account& acct) {
  QM_CHECK(mysql::ApplyDBHosts(ctx, db_, acct));
  notify([&](Subscriber& s) { s.OnDBHosts(ctx, acct); });
  return base::ok();
}

Result<void> Manager::SetDBHosts(const base::Context& ctx, std::string_view owner,
                                 std::span<const std::string> hosts, model::Account& stored) {
  // The record is read, changed and written back: a sync meanwhile would lose the change or
  // have its own lost.
  std::lock_guard lk(sync_mu_);
  QM_CHECK(mysql::SetDBHosts(ctx, db_, store_, owner, hosts, stored));
  notify([&](Subscriber& s) { s.OnDBHosts(ctx, stored); });
  return base::ok();
}

Result<DBHosts> Manager::SetDBHosts(const base::Context& ctx, std::string_view owner,
                                    std::span<const std::string> hosts) {
  model::Account stored;
  QM_CHECK(SetDBHosts(ctx, owner, hosts, stored));
  auto open = mysql::NeedsOpenPort(stored.db_hosts);
  return DBHosts{std::move(stored.db_hosts), std::move(open)};
}

}  // namespace quillmar::accounts
