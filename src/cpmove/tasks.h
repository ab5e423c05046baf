// Conversion tasks: the analysis of an uploaded cPanel archive or of a customer's own backup,
// and the database stage of a restore. A job only checks, records a task and starts a background
// task; the controller follows the task through Status.
//
// Tasks live in one table owned by the Manager and are mirrored to one JSON file each
// (<tasks dir>/<id>.json, written to a temporary file and renamed), so that they survive a
// restart; a task that was running when the agent stopped is failed on the next load. The
// unpacked archive and its manifest wait in <staging>/<id>/ between analysis and restore.
//
// Archives are unpacked in process by the project's extractor: members and bytes written are
// capped, nothing lands outside the staging directory, links that would lead out of it and device
// files are passed over, and files belong to the agent, not to owners named in the archive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cpmove/manifest.h"
#include "cpmove/source.h"

namespace quillmar::base {
class Clock;
class Logger;
}  // namespace quillmar::base
namespace quillmar::state {
class Store;
}
namespace quillmar::mysql {
class Manager;
}
namespace quillmar::sys {
class Env;
}
namespace quillmar::model {
struct Account;
}
namespace quillmar::ftp {
class Manager;
}
namespace quillmar::accounts {
class Manager;
class Subscriber;
}  // namespace quillmar::accounts
namespace quillmar::mail {
class Manager;
}
namespace quillmar::certs {
struct Manager;
}
namespace quillmar::jobs {
class AccountWork;
}

namespace quillmar::cpmove {

// One conversion, as its task file holds it.
struct Task {
  std::string id;
  std::string file;
  std::string state;  // "queued", "analyzing", "analyzed", "restoring", "restored", "failed"
  std::string step;
  int64_t percent = 0;
  std::vector<std::string> log;
  std::string error;
  std::string root;
  std::string owner;
  bool customer = false;
  std::string source_id;
  std::string source_user;
  std::string source_home;
  int64_t round = 0;
  std::vector<std::string> vhosts;
  std::vector<std::string> mail_domains;
  bool proxied = false;
  json::Raw result;
  base::Time started_at;
  base::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Task, (),
                      (id, file, state, step, percent, log, error, root, owner, customer, source_id,
                       source_user, source_home, round, vhosts, mail_domains, proxied, result,
                       started_at, updated_at))
constexpr auto json_options(const Task*) {
  constexpr unsigned o = json::omitempty;
  return std::array{
      json::Opt{"error", o},        json::Opt{"root", o},      json::Opt{"owner", o},
      json::Opt{"customer", o},     json::Opt{"source_id", o}, json::Opt{"source_user", o},
      json::Opt{"source_home", o},  json::Opt{"round", o},     json::Opt{"vhosts", o},
      json::Opt{"mail_domains", o}, json::Opt{"proxied", o},   json::Opt{"result", o}};
}

// A task as Status reports it: every key written, an empty log as null, no result as null.
struct TaskStatus {
  std::string id;
  std::string file;
  std::string state;
  std::string step;
  int64_t percent = 0;
  std::vector<std::string> log;
  std::string error;
  json::Raw result;
  std::string owner;
  base::Time started_at;
  base::Time updated_at;
  int64_t round = 0;
  bool proxied = false;
  bool customer = false;
  std::optional<Manifest> manifest;
};
BOOST_DESCRIBE_STRUCT(TaskStatus, (),
                      (id, file, state, step, percent, log, error, result, owner, started_at,
                       updated_at, round, proxied, customer, manifest))
constexpr auto json_options(const TaskStatus*) {
  return std::array{json::Opt{"log", json::nullempty}, json::Opt{"manifest", json::omitempty}};
}

// An archive offered for conversion.
struct Archive {
  std::string file;
  int64_t bytes = 0;
  base::Time modified;
};
BOOST_DESCRIBE_STRUCT(Archive, (), (file, bytes, modified))

struct ArchiveList {
  std::vector<Archive> archives;
  int64_t free_bytes = 0;
  std::vector<TaskStatus> tasks;
};
BOOST_DESCRIBE_STRUCT(ArchiveList, (), (archives, free_bytes, tasks))

struct UserArchiveList {
  std::vector<Archive> archives;
};
BOOST_DESCRIBE_STRUCT(UserArchiveList, (), (archives))

struct TaskState {
  std::string state;
};
BOOST_DESCRIBE_STRUCT(TaskState, (), (state))

// How a restore is to run: the account that receives the data and the choices of the job.
struct RestoreOpts {
  std::string owner;
  // Remove the uploaded archive from the home directory after a successful restore.
  bool delete_archive = false;
  // A later round of a live transfer: the home copy is told so, and each database is dropped
  // before it is imported again.
  bool resync = false;
  // The last round of a live transfer: the traffic is switched over afterwards.
  bool final = false;
  std::string node_ip;
  // The FTP logins of a customer's backup that are to be made again.
  std::vector<std::string> ftp;
};
BOOST_DESCRIBE_STRUCT(RestoreOpts, (), (owner, delete_archive, resync, final, node_ip, ftp))
constexpr auto json_options(const RestoreOpts*) {
  constexpr unsigned o = json::omitempty;
  return std::array{json::Opt{"resync", o}, json::Opt{"final", o}, json::Opt{"node_ip", o},
                    json::Opt{"ftp", o}};
}

// What the database stage of a restore did.
struct DBStageResult {
  int64_t databases = 0;
  int64_t db_users = 0;
  std::vector<std::string> db_users_reset;
  // The login each imported database's views, triggers and routines belong to.
  std::map<std::string, std::string> definers;
  std::vector<std::string> warnings;
};

struct Options {
  std::string tasks_dir = "/var/lib/quillmar/cpmove";
  // Where uploaded archives wait, and whose file system is checked for free space.
  std::string home = "/home";
  std::string staging = "/home/.quillmar-cpmove";
  // The database client that loads dumps, and the server's socket it connects to (empty: the
  // client's built-in default).
  std::string db_client = "/usr/bin/mariadb";
  std::string db_socket;
  // The process log (cpmove lines); may be null.
  const base::Logger* log = nullptr;
  // Runs the programs of live transfers and restores; may be null where neither runs.
  const sys::Env* env = nullptr;

  // ---- Live transfers (source servers, rounds, cutover)
  // The clock the cutover's check waits with between its attempts; null: the real one.
  const base::Clock* clock = nullptr;
  // Where each registered source server keeps its key pair, pinned host key and record.
  std::string transfer_dir = "/var/lib/quillmar/transfer";

  // ---- Restores into accounts

  // The managers a restore hands the account's FTP logins, DKIM keys, certificates and
  // configuration to. A missing one turns its items into warnings; without the accounts manager
  // the account's configuration cannot be applied and the restore fails.
  const ftp::Manager* ftp = nullptr;
  accounts::Manager* accounts = nullptr;
  const mail::Manager* mail = nullptr;
  const certs::Manager* certs = nullptr;
  // How long a restore waits between two looks for its account, and how many more looks it takes
  // before it gives up.
  std::chrono::milliseconds account_poll{2000};
  int account_polls = 60;
  // The work running for each account: a restore into an account and the analysis of a
  // customer's own backup run as the account's work, so that its removal or suspension stops them
  // and waits for them. Null: they run as no account's work.
  jobs::AccountWork* work = nullptr;
};

class Manager {
 public:
  // db may be null: then nothing can be restored into databases.
  Manager(const state::Store& store, const mysql::Manager* db, Options opts = {});
  // Waits for the background tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // How many background tasks may run at once (capped at 50; 0 or less changes nothing).
  void SetConcurrency(int64_t n);
  // The cpmove archives in the home directory, its free space and every task.
  base::Result<ArchiveList> List();
  // Tasks by start time; an empty ids list or owner selects all.
  std::vector<TaskStatus> Status(const std::vector<std::string>& ids, bool manifest,
                                 const std::string& owner);
  // Forgets an ended task and removes its file and staging directory.
  base::Result<void> Cleanup(const std::string& id);

  // Starts the analysis of the uploaded archive <home>/<file>.
  base::Result<TaskState> Analyze(const std::string& id, const std::string& file);
  // The owner's backup files in the home and in ~/backups, newest first.
  base::Result<UserArchiveList> UserArchives(const std::string& owner);
  // Starts the analysis of the owner's backup file (relative to the home). The owner keeps one
  // unpacked backup: an earlier analysis that was not restored fails as replaced, and its copy is
  // removed. Copies that waited more than a day for their restore are removed as well (also when
  // the tasks are loaded).
  base::Result<TaskState> AnalyzeUser(const std::string& id, const std::string& owner,
                                      const std::string& file);

  // The staged manifest of a task with its credentials, and writing it.
  base::Result<Manifest> ReadManifest(const std::string& id) const;
  base::Result<void> SaveManifest(const std::string& id, const Manifest& m) const;

  // The database stage of a restore into owner: every dump of the archive at root loaded into
  // its database, then the database users with their old hashes where the server takes them.
  // Per-item failures are warnings.
  DBStageResult RestoreDatabases(const base::Context& ctx, const std::string& id,
                                 const std::string& owner, const Manifest& m,
                                 const std::string& root, bool resync);
  // Loads the dump into the owner's database with a client running as the account that runs no
  // client commands and reads no local files; DEFINER clauses are taken out of definitions (not
  // out of data), so that the views, triggers and routines of the dump belong to the login that
  // loads them, which stays: with a definer (one of the owner's database users), that user, which
  // then has every privilege on the database until its own grants are set; without one, the
  // account's restore login (locked again afterwards, its privileges on the database kept). The
  // login the definitions belong to.
  base::Result<std::string> ImportDump(const base::Context& ctx, const model::Account& owner,
                                       const std::string& database, const std::string& dump,
                                       const std::string& definer = {}) const;

  // ---- Live transfers (source servers, rounds, cutover and release)
  // Takes the transfer's web and mail routes off its source server, once DNS points here.
  base::Result<void> Release(const std::string& id);

  // Registers the source server id: pins its SSH host key before anything is sent (fingerprint,
  // when given, must be the key it offers; without one, the key seen at the first connection is
  // trusted and the answer names it; a later change of key is refused), logs in once as root
  // with the password to install a key of the node's own, and lists its accounts.
  base::Result<Connected> Connect(const base::Context& ctx, const std::string& id,
                                  const std::string& host, int64_t port,
                                  const std::string& password, const std::string& fingerprint = {});
  // The accounts of a registered source, sorted by user.
  base::Result<std::vector<SourceAccount>> SourceAccounts(const base::Context& ctx,
                                                          const std::string& id);
  // Takes the node's key off the source and forgets it here.
  base::Result<void> Disconnect(const base::Context& ctx, const std::string& id);
  // Queues a transfer round of the source account user under task id.
  base::Result<TaskState> AnalyzeRemote(const std::string& id, const std::string& source,
                                        const std::string& user);

  // ---- Restores into accounts

  // Starts the restore of an analysed task into the owner's account; a task already restoring
  // only reports its state. The restore runs as the owner's work (Options::work): it is refused
  // while the account is ending, and the account's removal or suspension stops it. It never
  // brings back an account removed meanwhile nor lifts a suspension: its closing sync applies
  // what it changed to the record as stored then.
  base::Result<TaskState> Restore(const std::string& id, const RestoreOpts& opts);

  // Hears of removed accounts: the unpacked backups of a removed account wait for no restore any
  // more (a later account of the name must not restore them); their tasks fail and their copies
  // go. Subscribed by the agent.
  accounts::Subscriber& AccountSubscriber();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace internal {

// "512 B", "1.5 KiB", "3.0 GiB".
std::string Human(int64_t n);
// The last line of the trimmed output, or the error's text when nothing is left.
std::string LastLine(std::string_view output, const base::Error& err);
// The first n lines, and "… and N more" when there were more.
std::vector<std::string> FirstLines(std::string_view text, std::size_t n);
// The directory that holds cp/: dir itself or its first subdirectory that does.
base::Result<std::string> FindRoot(const std::string& dir);
// Renames the archive's databases and users from its user's prefix to the account's.
void AdaptForOwner(Manifest& m, const model::Account& account);
// The database user of the archive that the database's definitions belong to: the first with
// every privilege on it, else the first with a privilege the node grants; "" when none.
std::string DefinerOf(const Manifest& m, std::string_view database);
// The account's restore login, which definitions belong to when no database user of the archive
// may own them.
std::string RestoreLogin(std::string_view owner);

}  // namespace internal

}  // namespace quillmar::cpmove
