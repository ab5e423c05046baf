// Backup destinations and the two engines that keep backups there: restic for the incremental
// snapshots of all accounts (one repository per destination) and rclone for the folders of full
// archives (one folder per account).
//
// A destination is an S3 bucket, an SFTP server or a directory on the node. Every operation checks
// it before use. Secrets never stand on a command line: restic reads the repository password on
// its standard input, S3 keys, SSH keys, SSH passwords and known-hosts lines go into temporary
// files of mode 0600 that are removed on every way out, and rclone gets a temporary configuration
// file of mode 0600.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "jobs/account_work.h"

namespace quillmar::sys {
class Env;
}
namespace quillmar::mysql {
class Manager;
}

namespace quillmar::backup {

// Where backups go, as the controller sends it under "dest". Which fields count depends on type.
struct Dest {
  // "s3", "sftp", "ssh" (the same as "sftp") or "local".
  std::string type{};
  // Password of the restic repository.
  std::string repo_pass{};
  // s3: the bucket, a folder inside it (slashes at its ends are ignored), the URL of an
  // S3-compatible service (empty: Amazon S3), the region (optional) and the keys.
  std::string bucket{};
  std::string prefix{};
  std::string endpoint{};
  std::string region{};
  std::string access_key{};
  std::string secret_key{};
  // sftp: server, SSH port (0 means 22), login name.
  std::string host{};
  std::int64_t port = 0;
  std::string user{};
  // sftp: the directory on the server; local: the directory on the node.
  std::string path{};
  // sftp: the login password, used only without ssh_key; the private key text.
  std::string password{};
  std::string ssh_key{};
  // sftp: the server's public host key, one line "algorithm base64". When empty the key the
  // server first shows is trusted and kept for later connections.
  std::string host_key{};

  bool operator==(const Dest&) const = default;
};
BOOST_DESCRIBE_STRUCT(Dest, (),
                      (type, repo_pass, bucket, prefix, endpoint, region, access_key, secret_key,
                       host, port, user, path, password, ssh_key, host_key))
constexpr auto json_options(const Dest*) {
  return std::array{json::Opt{"host_key", json::omitempty}};
}

// The answer of a destination test.
struct CheckResult {
  // The repository was created by this test.
  bool initialized = false;
  bool reachable = false;
  // What the caller should know although the test passed (an SFTP server key trusted on first
  // use).
  std::vector<std::string> warnings{};
};
BOOST_DESCRIBE_STRUCT(CheckResult, (), (initialized, reachable, warnings))
constexpr auto json_options(const CheckResult*) {
  return std::array{json::Opt{"warnings", json::omitempty}};
}

// How many restore points of an account a backup keeps, as the controller sends it under
// "retention". None of the values may be negative; all 0 keeps the last 7 snapshots and 4 full
// archives.
struct Retention {
  // Snapshots: the newest this many, and the newest of each of this many hours, days, weeks and
  // months. Full archives: the newest sum of all five.
  std::int64_t last = 0;
  std::int64_t hourly = 0;
  std::int64_t daily = 0;
  std::int64_t weekly = 0;
  std::int64_t monthly = 0;

  bool operator==(const Retention&) const = default;
};
BOOST_DESCRIBE_STRUCT(Retention, (), (last, hourly, daily, weekly, monthly))
constexpr auto json_options(const Retention*) {
  return std::array{json::Opt{"hourly", json::omitempty}};
}

// One saved state of an account on a destination: a restic snapshot ("incremental") or a full
// archive ("full").
struct RestorePoint {
  // The snapshot's short id, or the archive's file name.
  std::string id{};
  std::string kind{};
  // RFC 3339 in UTC, whole seconds.
  std::string time{};
  // Bytes the backup read (snapshot) or the archive's size.
  std::int64_t bytes = 0;
  // The tag of the job that made the snapshot.
  std::string job{};
  std::string user{};

  bool operator==(const RestorePoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(RestorePoint, (), (id, kind, time, bytes, job, user))
constexpr auto json_options(const RestorePoint*) {
  return std::array{json::Opt{"bytes", json::omitempty}, json::Opt{"job", json::omitempty},
                    json::Opt{"user", json::omitempty}};
}

// One child of a folder listed in an incremental restore point.
struct BrowseEntry {
  std::string name{};
  std::string type{};  // restic's node type: "dir", "file", "symlink", …
  std::int64_t size = 0;
  std::string mtime{};  // RFC 3339 in UTC, whole seconds; empty when restic gives none
};
BOOST_DESCRIBE_STRUCT(BrowseEntry, (), (name, type, size, mtime))
constexpr auto json_options(const BrowseEntry*) {
  return std::array{json::Opt{"size", json::omitempty}, json::Opt{"mtime", json::omitempty}};
}

// A folder of an incremental restore point, at most kBrowseMax children.
struct BrowseResult {
  std::string path{};  // the cleaned relative path, "." for the home
  std::vector<BrowseEntry> entries{};
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(BrowseResult, (), (path, entries, truncated))

inline constexpr std::size_t kBrowseMax = 5000;

// A restore point exported as a cPanel backup file, in kExportDir/<user>.
struct ExportResult {
  std::string file{};
  std::int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(ExportResult, (), (file, size))

// One chunk of a file handed out: the whole file's size, the bytes in standard base64, and
// whether they reach its end.
struct Chunk {
  std::int64_t size = 0;
  std::string content{};
  bool eof = false;
};
BOOST_DESCRIBE_STRUCT(Chunk, (), (size, content, eof))

// What a restore brings back from a restore point.
struct RestoreOpts {
  std::string kind{};  // "incremental" (also when empty) or "full"
  std::string id{};
  bool files = false;
  bool db = false;
  std::vector<std::string> paths{};      // relative to the home; empty: the whole home
  std::vector<std::string> databases{};  // empty: every database, and the database users
  bool exact = false;
  bool safety = false;

  // Checks the options for the account, making kind and paths canonical.
  base::Result<void> Validate(std::string_view user);
};
BOOST_DESCRIBE_STRUCT(RestoreOpts, (), (kind, id, files, db, paths, databases, exact, safety))
constexpr auto json_options(const RestoreOpts*) {
  return std::array{json::Opt{"databases", json::omitempty}, json::Opt{"exact", json::omitempty},
                    json::Opt{"safety", json::omitempty}};
}

// What a restore brought back: the paths restored (1 for the whole home) and the databases
// imported, each present when that part was restored.
struct RestoreResult {
  std::optional<int> files{};
  std::optional<int> databases{};
  // Members of the restore point that were not restored (devices, pipes, sockets, links that
  // lead out of the home), one line each.
  std::vector<std::string> warnings{};
};
BOOST_DESCRIBE_STRUCT(RestoreResult, (), (files, databases, warnings))
constexpr auto json_options(const RestoreResult*) {
  return std::array{json::Opt{"files", json::omitempty}, json::Opt{"databases", json::omitempty},
                    json::Opt{"warnings", json::omitempty}};
}

// Chosen files of a restore point packed for download in kExportDir/<user>.
struct PackResult {
  std::string file{};
  std::int64_t size = 0;
  int paths = 0;
};
BOOST_DESCRIBE_STRUCT(PackResult, (), (file, size, paths))

inline constexpr std::size_t kRestoreMaxItems = 200;

// A backup the account asked for, written into its own ~/backups.
struct OnDemandResult {
  std::string file{};
  std::string path{};  // "backups/<file>", relative to the home
  std::int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(OnDemandResult, (), (file, path, size))

inline constexpr std::string_view kExportDir = "/var/lib/quillmar/exports";
// The safety copies of an account's databases made before a restore, in kSafetyDir/<user>.
inline constexpr std::string_view kSafetyDir = "/var/lib/quillmar/backup-safety";
inline constexpr std::int64_t kChunkMax = 8 << 20;

// Writes an account in the cPanel layout into a stage while it is being staged for a backup.
class AccountPackager {
 public:
  virtual ~AccountPackager() = default;
  // stage is the cpmove-<user> directory, home_extra the directory laid over the home's copy;
  // databases are the names whose dumps lie in stage/mysql (in dump order), users_sql the
  // account's database users dump (empty when databases are skipped) and manifest the
  // controller's manifest bytes (may be empty).
  virtual base::Result<void> Pack(const base::Context& ctx, const std::string& stage,
                                  const std::string& home_extra,
                                  const std::vector<std::string>& databases,
                                  const std::string& users_sql,
                                  std::string_view manifest) const = 0;
};

// The options a backup run applies to every account.
struct RunOpts {
  // The job's tag ("^[a-z0-9-]{1,32}$"), possibly empty.
  std::string Tag{};
  // This account's restore points retention must keep (snapshot ids and archive names).
  std::vector<std::string> Locked{};
  // Paths relative to the home that are left out.
  std::vector<std::string> Excludes{};
  // Parts left out: "home", "databases", "email".
  std::vector<std::string> Skip{};
};

// One account's share of a backup run.
struct RunRequest {
  Dest dest{};
  std::string User{};
  // The account's home; must begin with "/home/".
  std::string Home{};
  const AccountPackager* Packager = nullptr;
  backup::Retention Retention{};
  // The controller's manifest of the account (raw JSON, may be empty).
  std::string Manifest{};
  RunOpts Opts{};
  // Where the account's part of a run runs as the account's work (jobs::AccountWork), so that
  // the account's removal or suspension stops that part and waits for it; null: not tracked.
  jobs::AccountWork* Work = nullptr;
};

// What one account's backup made. Keys in byte order, as the controller reads them.
struct BackupResult {
  std::optional<std::int64_t> added{};
  std::optional<std::string> archive{};
  std::optional<std::int64_t> bytes{};
  std::int64_t databases = 0;
  std::string format{};
  std::optional<std::string> snapshot{};
  std::string type{};
  std::optional<std::string> warning{};
};
BOOST_DESCRIBE_STRUCT(BackupResult, (),
                      (added, archive, bytes, databases, format, snapshot, type, warning))
constexpr auto json_options(const BackupResult*) {
  return std::array{json::Opt{"added", json::omitempty}, json::Opt{"archive", json::omitempty},
                    json::Opt{"bytes", json::omitempty}, json::Opt{"snapshot", json::omitempty},
                    json::Opt{"warning", json::omitempty}};
}

// Where accounts are staged (<dir>/<user>/cpmove-<user>) and their stage locks (<dir>/<user>.lock).
inline constexpr std::string_view kStageDir = "/var/lib/quillmar/pkgacct";
// Where full archives are packed before the upload.
inline constexpr std::string_view kBackupTmpDir = "/var/lib/quillmar/backup-tmp";

// The local destination roots: a local destination lies in one of them.
inline constexpr std::array<std::string_view, 7> kLocalRoots = {
    "/backup", "/backups", "/srv", "/mnt", "/media", "/data", "/var/backups"};

// The agent's lasting known-hosts file for SFTP destinations without a host key: the key a server
// first shows for a host and port is recorded here, and every later connection must show it.
inline constexpr std::string_view kKnownHostsFile = "/var/lib/quillmar/backup-known-hosts";
// Where the running agent keeps a job's copies of its destination's secrets (SSH key, known
// hosts, rclone configuration, S3 keys): 0700, emptied at each start, so that an agent killed in
// the middle of a job leaves none behind for good.
inline constexpr std::string_view kSecretDir = "/run/quillmar/backup-secrets";
// Empties kSecretDir (making it) and keeps the secret files there from now on; called once as the
// agent starts, before any job.
base::Result<void> UseSecretDir();
// Removes the work folders of jobs (restore, pack and export staging, on-demand exports, full
// archives being packed) that an agent killed in the middle of them left in kBackupTmpDir: the
// account's files, for good otherwise. Called once as the agent starts, before any job; how many it
// removed.
base::Result<int> ClearWorkDirs();

// The backup manager. Built once by the agent; a backup run that should run at low priority works
// with a copy made by Lowered.
class Manager {
 public:
  // log, when given, hears of each account whose backup failed.
  Manager(const sys::Env& env, const mysql::Manager* db, const base::Logger* log = nullptr)
      : env_(&env), db_(db), log_(log) {}

  // A copy whose programs run at the lowest CPU priority and in the idle I/O class when low.
  Manager Lowered(bool low) const {
    Manager m = *this;
    m.low_ = low;
    return m;
  }
  bool Low() const { return low_; }
  // A copy that gives a full archive's upload up once no byte of it has moved for stall.
  Manager WithUploadStall(std::chrono::nanoseconds stall) const {
    Manager m = *this;
    m.upload_stall_ = stall;
    return m;
  }
  std::chrono::nanoseconds UploadStall() const { return upload_stall_; }
  const sys::Env& Env() const { return *env_; }
  const mysql::Manager* DB() const { return db_; }

  // Tests a destination: opens its restic repository, creating it when it does not exist yet.
  base::Result<CheckResult> Check(const base::Context& ctx, const Dest& dest) const;

  // Backs one account up: stages it in the cPanel layout and stores the stage as a restic
  // snapshot, or, with kind "full", as a tar.gz archive uploaded with rclone; then applies the
  // retention. Nothing of the run stays on the node, whatever the outcome.
  base::Result<BackupResult> Backup(const base::Context& ctx, std::string_view kind,
                                    const RunRequest& req) const;
  // Backup of each request in turn, one result each in the same order. Snapshots of accounts
  // that share destination, retention and tag get their retention together after the last
  // backup (one forget for the accounts without locked points, one dry run, forget and prune for
  // those with them), rather than restic's start-ups for every account.
  std::vector<base::Result<BackupResult>> BackupAll(const base::Context& ctx, std::string_view kind,
                                                    std::span<const RunRequest> reqs) const;

  // The restore points of one account: its snapshots in restic's order, then its full archives.
  // A destination that holds nothing yet lists none; one whose snapshots or archives cannot be
  // read fails the listing, naming it and the half that failed.
  base::Result<std::vector<RestorePoint>> List(const base::Context& ctx, std::string_view user,
                                               const Dest& dest) const;
  // Every restore point on the destination, newest first. Fails as List does.
  base::Result<std::vector<RestorePoint>> Index(const base::Context& ctx, const Dest& dest) const;
  // The accounts with restore points on the destination, sorted, each once. Fails as List does.
  base::Result<std::vector<std::string>> Accounts(const base::Context& ctx, const Dest& dest) const;

  // The children of the folder rel (relative to the home) in the account's snapshot id, listed
  // while restic runs; restic is stopped once kBrowseMax are held.
  base::Result<BrowseResult> Browse(const base::Context& ctx, std::string_view user,
                                    const Dest& dest, std::string_view id,
                                    std::string_view rel) const;
  // A restore point as a cPanel backup file (single top folder cpmove-<user>), built on the node.
  base::Result<ExportResult> Export(const base::Context& ctx, std::string_view user,
                                    const Dest& dest, std::string_view kind,
                                    std::string_view id) const;
  // Puts chosen files and databases of a restore point back into a live account.
  base::Result<RestoreResult> Restore(const base::Context& ctx, const Dest& dest,
                                      std::string_view user, const std::string& home, uid_t uid,
                                      RestoreOpts opts) const;
  // Chosen files of a restore point as <user>-files-<time>.tar.gz among the exports.
  base::Result<PackResult> Pack(const base::Context& ctx, std::string_view user, const Dest& dest,
                                std::string_view kind, std::string_view id,
                                const std::vector<std::string>& paths) const;
  // Writes a cPanel backup file of the account into <home>/backups, owned by the account, and
  // keeps the three newest there.
  base::Result<OnDemandResult> OnDemand(const base::Context& ctx, std::string_view user,
                                        const std::string& home, uid_t uid,
                                        const AccountPackager& packager,
                                        std::string_view manifest) const;
  // A chunk of an archive in the account's ~/backups.
  base::Result<Chunk> ReadArchive(std::string_view file, std::int64_t offset, std::int64_t length,
                                  std::string_view user, const std::string& home, uid_t uid) const;
  // A chunk of a finished export, at most kChunkMax bytes.
  base::Result<Chunk> ReadExport(std::string_view user, std::string_view file, std::int64_t offset,
                                 std::int64_t length) const;
  // Removes what the node keeps of an account that is gone: its exports and the safety copies
  // of its databases, so that no later account of the same name is handed them.
  base::Result<void> RemoveAccountFiles(std::string_view user) const;
  // The account manifest kept in a restore point of kind "full" (an archive name) or any other
  // kind (a snapshot id), as stored.
  base::Result<std::string> Manifest(const base::Context& ctx, std::string_view user,
                                     const Dest& dest, std::string_view kind,
                                     std::string_view id) const;

 private:
  const sys::Env* env_;
  const mysql::Manager* db_;
  const base::Logger* log_ = nullptr;
  bool low_ = false;
  // A destination that takes no byte of an upload for this long is taken for dead.
  std::chrono::nanoseconds upload_stall_ = std::chrono::minutes(10);
};

}  // namespace quillmar::backup
