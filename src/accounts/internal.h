// Pieces the accounts package's classes share: the driver decorator of the sync and the
// .htaccess watcher, the cage launcher's check and the directories of an account.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "sys/sys.h"
#include "webserver/webserver.h"

namespace quillmar::accounts::internal {

// The node's driver with what one caller adds to it. With pruning, the sites an account gave up
// are removed in the same transaction in which its remaining files are written, so that a failed
// test puts both back. With noting, owed says after each reload whether the server still has to
// read its files: a refused reload leaves the new files in place, so rendering them again changes
// nothing and reloads nothing.
class Decorator final : public webserver::Driver {
 public:
  explicit Decorator(webserver::Driver& inner)
      : Driver(inner.env(), inner.sources(), inner.traits()), inner_(inner) {}

  Decorator& pruning(model::Account gone) {
    gone_ = std::move(gone);
    return *this;
  }
  Decorator& noting(bool& owed) {
    owed_ = &owed;
    return *this;
  }

  base::Result<void> Reload(const base::Context& ctx) override {
    auto reloaded = inner_.Reload(ctx);
    if (owed_ != nullptr) *owed_ = !reloaded;
    return reloaded;
  }
  base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) override {
    return inner_.RemoveAccount(tx, account);
  }
  base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) override {
    if (gone_) QM_CHECK(inner_.RemoveAccount(tx, *gone_));
    return inner_.SyncAccount(tx, account, settings);
  }
  base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) override {
    return inner_.SyncGlobal(tx, accounts, settings);
  }
  base::Result<void> Test(const base::Context& ctx) override { return inner_.Test(ctx); }

 private:
  webserver::Driver& inner_;
  std::optional<model::Account> gone_;
  bool* owed_ = nullptr;
};

// The folders every user may write to, and the spools of mail, crontabs and at jobs (atd runs a
// job as the owner of its file): where an account's files outlive it, held by its uid.
inline constexpr std::array<std::string_view, 12> kSharedFolders = {
    "/tmp",
    "/var/tmp",
    "/dev/shm",
    "/run/lock",
    "/var/mail",
    "/var/spool/mail",
    "/var/spool/cron",
    "/var/spool/cron/crontabs",
    "/var/spool/cron/atjobs",
    "/var/spool/cron/atspool",
    "/var/spool/at",
    "/var/spool/at/spool",
};

// kSharedFolders, every PHP session folder the node has (Debian's, each Remi version's, and each
// session.save_path its PHP and PHP-FPM configuration names outside the accounts' homes), and
// extra (folders of the node's services that accounts' processes write to, as the spam-learning
// spool).
std::vector<std::string> sharedFolders(const std::vector<std::string>& extra);

// Removes what uid (an account's: 1000 or more, not 65534) owns in the folders (sharedFolders)
// and among the POSIX message queues, however deep and in whoever's folder, walking from
// directory handles without following a link or crossing a mount. A folder is walked only when
// root alone controls the way to it. What lies beyond the walk's bounds stays.
void removeShared(std::int64_t uid, const std::vector<std::string>& folders);
// Adds to held the owner of every entry of the folders, of every folder in them (a service's
// private /tmp, a folder another user made) and of every POSIX message queue, so that a uid that
// still owns something there is not handed out.
void sharedOwners(std::set<std::int64_t>& held, const std::vector<std::string>& folders);
// Removes every System V IPC object (shared memory segment, message queue, semaphore set) of the
// agent's IPC namespace, the host's, that uid (an account's) owns or made, and empties the uid's
// kernel keyrings (its user, user session and persistent keyrings, which the kernel keeps by the
// uid): the next account of the uid could attach, read or remove them. Called once no process of
// uid runs.
void removeIPC(std::int64_t uid);
// Adds to held the owner and the creator of every System V IPC object of the agent's namespace.
void ipcOwners(std::set<std::int64_t>& held);

// The cage launcher at path is root-owned and set-user-ID.
base::Result<void> checkCageHelper(const std::string& path);

// Makes or checks the home, tmp, logs, .quillmar and every document root (and the directories
// on the way), never following a link and never taking over a directory of someone else.
base::Result<void> ensureDirs(const std::string& web_group, const model::Account& acct);

}  // namespace quillmar::accounts::internal
