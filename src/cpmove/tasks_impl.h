// The inside of the task manager, shared by its source files.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "cpmove/source.h"
#include "cpmove/tasks.h"
#include "jobs/account_work.h"
#include "model/model.h"

namespace quillmar::sys {
class Beneath;
}

namespace quillmar::cpmove {

// The metadata of every whmapi1 answer on a source server: result 1 when the call succeeded,
// else the reason.
struct WhmapiMetadata {
  int64_t result = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(WhmapiMetadata, (), (result, reason))

// Whether id is a task id: a lower-case UUID text.
bool ValidTaskID(std::string_view id);

// A certificate a restore installed, as its result reports it.
struct SSLInstalled {
  std::string domain;
  base::Time expires_at;
  std::string issuer;
};
BOOST_DESCRIBE_STRUCT(SSLInstalled, (), (domain, expires_at, issuer))

struct Manager::Impl {
  Impl(const state::Store& s, const mysql::Manager* d, Options o)
      : store(s), db(d), opts(std::move(o)) {}
  ~Impl();

  const state::Store& store;
  const mysql::Manager* db;
  const Options opts;
  // Ended when the manager goes: running work stops at its next check, and queued work never
  // starts. Their task files keep the running state, which the next load fails as interrupted.
  const base::Context life = base::Context::background().with_cancel();

  // The task table, the concurrency limit and the number of tasks holding a slot.
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, Task> tasks;
  // Archive members the last unpacking of a task passed over, until its analysis reads them.
  std::map<std::string, int64_t> unpack_lost;
  bool loaded = false;
  int64_t limit = 5;
  int64_t active = 0;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu;
  std::vector<Worker> workers;

  // Tasks whose log or progress changed since their file was written; the flusher writes them
  // once a second instead of once a line.
  std::set<std::string> dirty;
  std::condition_variable_any flush_cv;
  std::jthread flusher;

  std::string stagingOf(const std::string& id) const { return opts.staging + "/" + id; }

  // With mu held.
  void loadLocked();
  void saveLocked(Task& t);
  // The unpacked copies of customers' backups that waited more than a day for their restore:
  // their tasks fail, and the directories to remove (after the lock is let go) come back.
  std::vector<std::string> sweepLocked();

  void markDirtyLocked(const std::string& id);
  void flushLoop(std::stop_token stop);

  // Applies change to the task and writes its file, at once or, with batched, within a second.
  void update(const std::string& id, const std::function<void(Task&)>& change,
              bool batched = false);
  void logf(const std::string& id, const std::string& msg);
  void step(const std::string& id, const std::string& text, int64_t percent);
  void fail(const std::string& id, const base::Error& err);
  // False when the manager is going away, or ctx ended, instead.
  bool acquire(const base::Context& ctx);
  void release();
  // Runs work in a background task that holds a concurrency slot; an exception fails the task.
  // With an entry, the task is that account's work: it holds the entry until it ends, and its
  // wait for a slot ends with the entry's context. work gets the task's context: the entry's, or
  // the manager's life.
  using Entry = std::shared_ptr<jobs::AccountWork::Entry>;
  void background(const std::string& id, std::function<void(const base::Context&)> work,
                  Entry entry = nullptr);
  // The owner's work entry for a task (what names it), or none without a work registry.
  base::Result<Entry> enter(const std::string& owner, std::string_view what);
  // The context of a task's work: its entry's, or the manager's life.
  const base::Context& ctxOf(const Entry& entry) const { return entry ? entry->ctx() : life; }
  // Fails the task with err, after the reason of the account's end that stopped it.
  void failStopped(const std::string& id, const Entry& entry, const base::Error& err);

  // Hears of removed accounts (Manager::AccountSubscriber).
  class Deleted final : public accounts::Subscriber {
   public:
    explicit Deleted(Impl& impl) : impl_(impl) {}
    void OnDeleted(const base::Context& ctx, std::string_view username) override;

   private:
    Impl& impl_;
  };
  Deleted deleted{*this};

  base::Result<Manifest> readManifest(const std::string& id) const;
  base::Result<void> saveManifest(const std::string& id, const Manifest& m) const;

  base::Result<void> makeStaging(const std::string& id);
  base::Result<void> countMembers(int fd);
  base::Result<void> extract(const std::string& id, const std::string& path, int64_t size,
                             const std::string& dir);
  base::Result<void> extractFrom(const base::Context& ctx, const std::string& id, int fd,
                                 int64_t size, const std::string& dir, int64_t limit);
  void runAnalyze(const std::string& id, const std::string& path, int64_t size);
  // Adds a warning to the manifest when the task's unpacking passed members over.
  void noteLost(const std::string& id, Manifest& m);

  base::Result<model::Account> account(const std::string& owner) const;
  static base::Result<base::unique_fd> openUserFile(const std::string& home,
                                                    const std::string& rel);
  void runAnalyzeUser(const base::Context& ctx, const std::string& id, const std::string& owner,
                      const std::string& file);

  static std::size_t mailboxes(const Manifest& m);

  // ---- Live transfers (source.cpp, transfer.cpp, cutover.cpp)
  // The registered source of that id, ready to reach.
  base::Result<Source> loadSource(const std::string& id) const;
  std::string sourceDir(const std::string& id) const { return opts.transfer_dir + "/" + id; }
  // Pins the source's host key in its known_hosts before anything is sent to it.
  base::Result<void> pinHostKey(const base::Context& ctx, const Source& src,
                                const std::string& expected);
  void runAnalyzeRemote(const std::string& id);
  // Copies the account's home from the source into home (owned by owner); with resync, what the
  // source no longer has is deleted here.
  base::Result<void> copyHomeRemote(const base::Context& ctx, const std::string& remote_home,
                                    const std::string& home, const std::string& owner,
                                    const Source& src, bool resync);
  // Routes the account's web and mail from the source to this node, checks that the source's
  // answer comes from here and suspends the account on the source.
  base::Result<CutoverResult> cutover(const base::Context& ctx, const std::string& id,
                                      const std::string& source_user, const std::string& node_ip,
                                      const Source& src, const std::string& docroot,
                                      const std::string& main_domain,
                                      const std::vector<std::string>& vhosts,
                                      const std::vector<std::string>& mail_domains);

  // ---- Restores into accounts (restore.cpp, restore_customer.cpp)
  // What a restore leaves in its task: the result record, and whether the account's traffic now
  // reaches this node.
  struct Restored {
    json::Raw result;
    bool proxied = false;
  };
  // The background task of Restore; self is the manager that owns this inside; entry the
  // owner's work entry (may be null).
  void runRestore(Manager& self, const std::string& id, const RestoreOpts& o, const Entry& entry);
  base::Result<Restored> restore(Manager& self, const base::Context& ctx, const std::string& id,
                                 const RestoreOpts& o);
  // The restore of a customer's own backup into the account that owns it; ftp names the logins
  // that are to be made again.
  base::Result<json::Raw> restoreCustomer(Manager& self, const base::Context& ctx,
                                          const std::string& id, const Manifest& m,
                                          const std::string& root,
                                          const std::vector<std::string>& ftp);
  // The closing sync of a restore into acct (as the restore read it): the account's record as
  // stored now, with the sites whose certificates the restore installed marked for TLS; fails
  // when the account was removed (or is another account of the name) meanwhile.
  base::Result<void> syncRestored(const base::Context& ctx, const model::Account& acct,
                                  const std::vector<SSLInstalled>& ssl);
  // Copies the content of source into home with the account's own rights: every file made
  // belongs to the account, no set-id bit is carried over, nothing of the exclude list is copied,
  // and files the home has and source lacks stay. The error reads "exit status N: <last line of
  // the copy's errors>", or "your disk quota is full".
  base::Result<void> copyAsUser(const base::Context& ctx, const std::string& source,
                                const std::string& home, const std::string& user) const;
  // Removes from the unpacked home what stands where one of the account's document roots (or a
  // folder on its way) belongs and is no folder, a link above all: copied into the home it would
  // take the site's place, and every sync of the account would fail on it. One warning each.
  static std::vector<std::string> leaveOutDocrootLinks(const std::string& homedir,
                                                       const model::Account& acct);
  // Loads one dump of a customer's backup into the owner's database as the definer (one of the
  // owner's database users, or none: the account's restore login); the login the definitions
  // belong to.
  base::Result<std::string> importAsUser(const Manager& self, const base::Context& ctx,
                                         const model::Account& owner, const std::string& database,
                                         const std::string& dump, const std::string& definer) const;
  // The archive's DKIM keys of the account's own domains (sites and aliases) imported into the
  // mail server; each key that cannot be, a warning. The number imported.
  int64_t importDKIM(const base::Context& ctx, const std::string& id, const Manifest& m,
                     const std::set<std::string, std::less<>>& own_domains,
                     const base::Result<sys::Beneath>& root, std::vector<std::string>& warnings);
  // The archive's unexpired certificates of the account's sites installed, their sites marked
  // for TLS; each that cannot be, a warning.
  std::vector<SSLInstalled> installCerts(const std::string& id, const Manifest& m,
                                         model::Account& acct,
                                         const base::Result<sys::Beneath>& root,
                                         std::vector<std::string>& warnings);
  // Appends text to a restore's warnings and logs it.
  void warn(const std::string& id, std::vector<std::string>& warnings, const std::string& text);
};

// The paths of a home, relative to its top, that a restore never copies into an account's home.
inline constexpr std::array<std::string_view, 17> kHomeExcludes = {
    "/.cagefs",       "/.cpanel",      "/.cl.selector", "/.koality",  "/.imunify_patch_id",
    "/.myimunify_id", "/.lastlogin",   "/.cphorde",     "/.cpaddons", "/.MirrorSearch",
    "/.trash",        "/tmp/*",        "/etc",          "/ssl",       "/access-logs",
    "/www",           "/.bash_history"};

}  // namespace quillmar::cpmove
