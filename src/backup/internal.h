// The backup package's own tools: destination checks, the engine runner, the restic base and the
// rclone configuration of a destination. Every restic and rclone call of the package goes
// through these.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "execx/execx.h"

namespace quillmar::backup::internal {

// Temporary files of one operation, removed when it ends, on every way out.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(TempFiles&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  TempFiles& operator=(TempFiles&& other) noexcept;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() { Remove(); }

  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Take(TempFiles&& other);
  void Remove();
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// The destination checks every operation starts with.
base::Result<void> check(const Dest& d);
// A local destination directory: a clean absolute path in one of kLocalRoots.
base::Result<void> checkLocalPath(std::string_view path);
// Checks the path and makes it (0700), every component a plain directory of root or the agent.
base::Result<void> ensureLocalRepo(const std::string& path);

// The folder of the running agent's secret files once UseSecretDir made it; empty before (the
// system's temporary directory is used).
std::string& secretDir();

// A new file of mode 0600 in the agent's folder of secret files (secretDir), else the system's
// temporary directory, named by pattern with a random part in place of "*", holding content.
base::Result<std::string> writeSecret(std::string_view pattern, std::string_view content);

// The known-hosts line of the destination's host key, in a temporary file.
base::Result<std::string> knownHostsFile(const Dest& d);

// The SSH command restic starts for an SFTP repository, and the files it needs.
struct SftpCommand {
  std::string command;
  TempFiles files;
  // Set when the server's key is trusted on first use.
  bool trust_on_first_use = false;
};
base::Result<SftpCommand> sftpCommand(const Dest& d, std::string_view known_hosts);

// What every restic call for a destination takes.
struct ResticBase {
  std::string repo;
  // NAME=value texts added to the agent's environment.
  std::vector<std::string> env;
  // Placed before every sub-command.
  std::vector<std::string> args;
  // The repository password, read by restic on its standard input.
  std::string password;
  TempFiles files;
  bool trust_on_first_use = false;

  // restic with the leading arguments and args.
  execx::Cmd Cmd(std::vector<std::string> args, std::chrono::nanoseconds timeout = {}) const;
};
base::Result<ResticBase> resticBase(const Dest& d, std::string_view known_hosts = kKnownHostsFile);

// The rclone configuration of a destination for one account.
struct RcloneConfig {
  std::string path;    // the configuration file, for "--config"
  std::string remote;  // "quillmar:<base>/fulls/<account>"
  TempFiles files;
};
base::Result<RcloneConfig> rcloneConfig(const base::Context& ctx, const Manager& m, const Dest& d,
                                        std::string_view account,
                                        std::string_view known_hosts = kKnownHostsFile);

// rclone's obscured form of a password.
base::Result<std::string> obscure(const base::Context& ctx, const Manager& m,
                                  std::string_view password);

// The command as it runs under the manager's priority.
execx::Cmd lowered(const Manager& m, execx::Cmd cmd);

// The agent's environment for restic and rclone: every RESTIC_* and RCLONE_* variable of the
// agent's own is taken out, so that only what a call sets (after these entries, replacing them)
// and the destination as the job gives it count. A shell's RESTIC_REPOSITORY_FILE or
// RCLONE_S3_ENDPOINT where the agent was started would otherwise win over the destination (rclone
// reads its variables before the configuration file), and a flag's variable would change every
// call. An entry of the name alone, without "=", takes the variable's place in the program's
// environment, where restic, rclone and ssh read it as unset; an empty value would not do, as
// rclone takes it as given (an empty endpoint, a timeout that does not parse).
std::vector<std::string> engineEnv();

// Runs an engine command (30 minutes when it has no time limit). A failure's text is the
// program's own message (trimmed standard error, else standard output, at most 500 bytes and
// "…"); the output comes back either way.
base::Partial<std::string> run(const base::Context& ctx, const Manager& m, execx::Cmd cmd);

// run with the standard output handed to out as it comes (a failure's text is then taken from
// standard error only).
base::Result<void> stream(const base::Context& ctx, const Manager& m, execx::Cmd cmd,
                          execx::OutputSink& out);

// The engine's message of a failed run.
std::string engineMessage(const execx::RunResult& r);
// The SFTP relay's line in out where it gave a silent server up.
std::optional<std::string> sftpSilence(std::string_view out);
// "user@host:port" of an SFTP destination.
std::string sftpServer(const Dest& d);
// err as the SFTP server's silence, naming it, where rclone's SFTP session ended before the
// server answered; else err.
base::Error serverNamed(const Dest& d, base::Error err);
// restic's S3 road has no limit of its own on a server that stops answering: an established
// connection waits for ever, and a refused or unanswered one is tried again for 15 minutes. Every
// restic call for an S3 destination is ended once it has been silent this long (execx's
// Cmd::Silence: nothing heard from the server while restic does nothing of its own): 90 s, or the
// seconds in QUILLMAR_S3_SILENCE (the tests' stopped servers are given up sooner). Clearly shorter
// than restic's shortest steps (2 minutes), so that the server is named before a step's own limit
// ends restic; long enough for restic's retries to ride out a blip of half a minute.
inline constexpr int kS3SilenceDefault = 90;
int S3SilenceSeconds();
// The start of the reason of a restic call ended for the S3 server's silence:
// "the S3 server https://HOST:PORT (bucket/prefix) did not answer for N s", then restic's last
// line.
inline constexpr std::string_view kS3Silence = "the S3 server ";
// That reason, where cmd (a restic call for an S3 repository) was ended for its silence.
std::optional<std::string> s3Silence(const execx::Cmd& cmd, const execx::Outcome& r);
// Whether a failure's text says the destination's server did not answer (SFTP or S3): it then
// tells nothing of the repository.
bool serverSilent(std::string_view msg);
// Why cmd, run under its time limit for took, failed: the S3 server's silence where restic was
// ended for it, the SFTP relay's line where it gave the server up, else the engine's message
// (rclone's SFTP session that ended before the server answered said so), else, for a program that
// said nothing, that it had no answer within its limit, or the signal that ended it before that.
std::string engineFailure(const base::Context& ctx, const execx::Cmd& cmd, const execx::Outcome& r,
                          std::chrono::nanoseconds limit, std::chrono::nanoseconds took);

// Where restic found no repository at d (restic: its error): why the location may not be taken
// for empty after all — restic's folders without a config, a location that cannot be looked at,
// or restic's error where the config is there after all; none when nothing of a repository is
// there.
std::optional<base::Error> noRepositoryAfterAll(const base::Context& ctx, const Manager& m,
                                                const Dest& d, const ResticBase& b,
                                                const base::Error& restic);

// Makes sure the repository of the destination's restic base exists; true when this call created
// it. A repository is made only where the location is missing or holds none of restic's own
// folders: one that holds them without its config is damaged or being moved, and is refused.
base::Result<bool> ensureRepo(const base::Context& ctx, const Manager& m, const Dest& d,
                              const ResticBase& b);

// The destination as an operator knows it, without its credentials.
std::string destName(const Dest& d);

// Where a staged account records the home folders its backup leaves out (relative to the stage).
inline constexpr std::string_view kLeftOutFile = "quillmar/left-out.json";

// ---- staging ----

struct StageDirs {
  std::string base;        // kStageDir/<user>
  std::string stage;       // base/cpmove-<user>
  std::string home_extra;  // base/homeextra
};
StageDirs stageDirs(std::string_view user);

// The account's stage lock, held until Unlock or destruction. Taking it waits as long as another
// holder keeps it.
class StageLock {
 public:
  StageLock() = default;
  StageLock(StageLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StageLock& operator=(StageLock&& o) noexcept;
  StageLock(const StageLock&) = delete;
  StageLock& operator=(const StageLock&) = delete;
  ~StageLock() { (void)Unlock(); }
  base::Result<void> Unlock();

 private:
  friend base::Result<StageLock> lockStage(const std::string& base);
  int fd_ = -1;
};
base::Result<StageLock> lockStage(const std::string& base);

// True when path is the root of a mount (a bind mount on the same file system included).
bool isMount(const std::string& path);
// Unmounts stage/homedir (tried at least once, up to three times, the last one lazily); true when
// it is no longer a mount point.
bool unmountHome(const std::string& stage);
// Removes dir and everything below it without following links or descending into a mount: a
// directory that is the root of a mount is left, and the removal fails.
base::Result<void> removeTree(const std::string& dir);
// Gives path and everything below it to uid (owner and group) without following links or
// leaving its file system.
base::Result<void> chownTree(const std::string& path, uid_t uid);
// Unmounts the home of the stage and removes base; removes nothing while the home stays mounted.
base::Result<void> clearStage(const std::string& base, const std::string& stage);

// How the stage shows the home. Overlay lays the home-extra directory over the home (falling back
// to Bind when the kernel refuses); Bind is the home alone, read-only, with the home-extra files
// copied to quillmar/homedir-extra.
enum class HomeView { Overlay, Bind };

// The mode the home was mounted with: "overlay" or "bind". The bind view with its submounts
// (recursive) is made only inside a mount namespace of the job's own: see JobMounts.
base::Result<std::string> mountHome(const Manager& m, const base::Context& ctx,
                                    const std::string& home, const std::string& home_extra,
                                    const std::string& stage, HomeView view = HomeView::Overlay);

// The calling thread in a mount namespace of its own (mounts of the node reach it, its own
// reach nobody) until destruction, which returns the thread to the namespace and the working
// directory it had. Programs the thread starts meanwhile inherit the namespace; when the thread
// ends or leaves it, its mounts go with it.
class JobMounts {
 public:
  static base::Result<JobMounts> Enter();
  JobMounts() = default;
  JobMounts(JobMounts&& o) noexcept
      : home_ns_(std::exchange(o.home_ns_, -1)), cwd_(std::exchange(o.cwd_, -1)) {}
  JobMounts& operator=(JobMounts&&) = delete;
  JobMounts(const JobMounts&) = delete;
  ~JobMounts() { Leave(); }
  bool Active() const { return home_ns_ >= 0; }
  void Leave();

 private:
  void drop();
  int home_ns_ = -1;
  int cwd_ = -1;
};

// A staged account. The destructor clears the stage and releases the lock.
class Staged {
 public:
  Staged(StageDirs dirs, StageLock lock) : dirs_(std::move(dirs)), lock_(std::move(lock)) {}
  Staged(Staged&& o) noexcept
      : databases(std::move(o.databases)),
        mode(std::move(o.mode)),
        dirs_(std::move(o.dirs_)),
        lock_(std::move(o.lock_)),
        mounts_(std::move(o.mounts_)) {
    o.moved_ = true;
  }
  Staged& operator=(Staged&&) = delete;
  ~Staged();
  const std::string& Stage() const { return dirs_.stage; }
  std::vector<std::string> databases;
  std::string mode;

 private:
  friend base::Result<Staged> stageCPanelWith(const Manager&, const base::Context&, bool,
                                              std::string_view, const std::string&,
                                              const AccountPackager&, std::string_view, HomeView);
  StageDirs dirs_;
  StageLock lock_;
  // Set when the home is mounted in the job's own namespace (the bind view).
  std::optional<JobMounts> mounts_;
  bool moved_ = false;
};
// Stages the account. The restic snapshot reads the bind view (the home as the account sees it,
// without overlayfs in every lookup); the cPanel archives keep the overlay's layout.
base::Result<Staged> stageCPanelWith(const Manager& m, const base::Context& ctx, bool skip_db,
                                     std::string_view user, const std::string& home,
                                     const AccountPackager& packager, std::string_view manifest,
                                     HomeView view = HomeView::Overlay);

base::Result<void> dumpDB(const Manager& m, const base::Context& ctx, std::string_view database,
                          const std::string& out);
base::Result<void> cpanelTarExcluding(const Manager& m, const base::Context& ctx,
                                      const std::string& stage, const std::string& archive,
                                      const std::vector<std::string>& excludes);

// ---- restore points ----

struct SnapshotSummary {
  std::int64_t total_bytes_processed = 0;
};
// One snapshot of restic's "snapshots --json".
struct Snapshot {
  std::string short_id{};
  base::Time time{};
  std::vector<std::string> tags{};
  std::string hostname{};
  std::vector<std::string> paths{};
  std::optional<SnapshotSummary> summary{};
};
RestorePoint point(Snapshot s);
// restic's snapshot list; empty when it does not decode.
std::vector<Snapshot> decodeSnapshots(std::string_view json);
// The full archives of a recursive listing of the area; unless atomic (fullsFromListing's
// destination makes an object only once whole), only those whose seal is listed beside them.
std::vector<RestorePoint> fullsFromListing(std::string_view json, bool atomic = true);
bool validSnapshotID(std::string_view id);
bool validArchiveName(std::string_view name);
// "2006-01-02T15:04:05Z".
std::string utcSeconds(base::Time t);

// ---- retention ----

// One entry of rclone's lsjson listing.
struct RemoteFile {
  std::string Name{};
  std::string Path{};
  std::int64_t Size = 0;
  base::Time ModTime{};
};
std::vector<RemoteFile> decodeListing(std::string_view json);

std::vector<std::string> forgetArgs(std::string_view user, const Retention& r,
                                    std::string_view tag);
std::vector<std::string> removable(std::string_view dry_run,
                                   const std::vector<std::string>& locked);
// The name a full archive has at an SFTP or local destination while it is uploaded: hidden, and
// no archive name, so that no listing or retention takes it for a restore point.
std::string partName(std::string_view archive);
bool isPartName(std::string_view name);
std::int64_t fullsToKeep(const Retention& r);
std::vector<std::string> fullsToDelete(std::vector<RemoteFile> entries, std::int64_t keep,
                                       const std::vector<std::string>& locked);
base::Result<void> forget(const Manager& m, const base::Context& ctx, std::string_view user,
                          const ResticBase& b, const Retention& r, const RunOpts& opts);
// One forget over the snapshots of several accounts: each account's tags form groups of their
// own, so every account keeps what a forget of its own would keep. Without locked points that is
// one forget with --prune; with them (locked[i] holding users[i]'s), one dry run, one forget of
// what it would remove but the accounts' locked points, and one prune.
base::Result<void> forgetAccounts(const Manager& m, const base::Context& ctx,
                                  std::span<const std::string> users, const ResticBase& b,
                                  const Retention& r, std::string_view tag,
                                  std::span<const std::vector<std::string>> locked = {});
// Where the agent keeps, per local repository, the tags of the snapshots it holds.
inline constexpr std::string_view kSnapshotLedgerDir = "/var/lib/quillmar/backup-snapshots";
// A snapshot a run made: restic's short id and the tags it was given.
struct MadeSnapshot {
  std::string short_id;
  std::vector<std::string> tags;
};
// The tags of an account's incremental snapshot ("job:<tag>" when the job has one).
std::vector<std::string> snapshotTags(std::string_view user, std::string_view tag);
// For each of users, whether its forget with r and tag could remove a snapshot: false only when
// every group of the account's snapshots (by tags) holds no more than the keep-last count.
// Known for local destinations, from the names in the repository's snapshots folder and the
// tags kept for them in ledger_dir (restic's list read once for names it does not know); true
// wherever it cannot be told.
std::vector<bool> forgetNeeded(const base::Context& ctx, const Manager& m, const Dest& d,
                               const ResticBase& b, std::span<const std::string> users,
                               const Retention& r, std::string_view tag,
                               std::span<const MadeSnapshot> made,
                               std::string_view ledger_dir = kSnapshotLedgerDir);
// Retention over the archives of an account's folder (see fulls.cpp): keeps the keep newest whole
// ones and the locked ones, removes part files and marks without their archive. Where objects are
// not atomic, an archive without a seal is downloaded into work and read through once. made, the
// archive the run has just stored, counts first and is never removed.
void pruneFulls(const Manager& m, const base::Context& ctx, const std::string& config,
                const std::string& remote, const Retention& r,
                const std::vector<std::string>& locked, bool atomic, const std::string& work,
                std::string_view made = {});

// ---- the run ----

base::Result<void> validate(const RunOpts& o);
base::Result<std::string> cleanExclude(std::string_view path);
base::Result<std::string> strictRel(std::string_view path);

// ---- exports ----

// Copies a tar stream from in to a gzipped tar (level 1) on out: members named below strip (a
// leading "/" dropped) come out with add in its place, hard-link targets likewise; the rest are
// left out. With stage_top (the stage's folder, cpmove-<user>), what a bind-mounted home's stage
// holds in quillmar/homedir-extra goes below homedir, where the overlay lays it. The count of
// members written, with the error that ended the copy.
base::Partial<std::int64_t> rewriteTar(int in, int out, std::string_view strip,
                                       std::string_view add, std::string_view stage_top = {});
// Whether the first member of the gzipped tar at path lies in the folder cpmove-<user>.
base::Result<bool> hasCpmove(const std::string& path, std::string_view user);
// When the program started, as exportClock gives it.
std::int64_t programStart();
// Removes the part files untouched since since (nanoseconds since the epoch: the program's start,
// so that those left by a job an earlier run never finished go, and no running job's), the
// finished archives older than 24 hours, then all but the keep newest of them, only those
// finished before started (when the calling job began): an archive another job made while this
// one ran is that job's answer.
void pruneExports(const std::string& dir, std::size_t keep, std::int64_t started,
                  std::int64_t since = programStart());
void pruneExports(int dir, std::size_t keep, std::int64_t started,
                  std::int64_t since = programStart());
// The time now for pruneExports' started.
std::int64_t exportClock();

// The folder of an account's exports, made or taken over (root's, 0700) as a job starts and held
// open until it ends. Programs write into the job's own work folder, never here: an account
// deleted meanwhile takes its folder along and no program makes it anew; what the job keeps goes
// into the folder it holds, never into one made since under the name (a new account's).
struct ExportDir {
  std::string path;
  base::unique_fd fd;
};
base::Result<ExportDir> exportDir(std::string_view user);
// The error of a job (what: "export", "pack") whose held folder was removed while it ran.
base::Result<void> stillOurs(const ExportDir& dir, std::string_view user, std::string_view what);

// A part file in a held exports folder, removed by its name there when the job does not keep it.
class HeldPart {
 public:
  HeldPart(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  HeldPart(HeldPart&& o) noexcept : dir_(o.dir_), name_(std::exchange(o.name_, {})) {}
  HeldPart& operator=(HeldPart&&) = delete;
  HeldPart(const HeldPart&) = delete;
  HeldPart& operator=(const HeldPart&) = delete;
  ~HeldPart() {
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& Name() const { return name_; }
  // Kept: renamed to its answer.
  void Release() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

// Moves the finished file work (in the job's work folder) over the job's part file in the held
// folder, 0600; copied when the two lie on different file systems.
base::Result<void> adopt(const ExportDir& dir, const std::string& work, const HeldPart& part,
                         std::string_view user, std::string_view what);
// Up to length bytes (kChunkMax when not in 1..kChunkMax) of fd from offset.
base::Result<Chunk> readChunk(int fd, std::int64_t offset, std::int64_t length);

// The bytes a restore point needs, from restic's "stats --json --mode restore-size"; none when
// the answer does not read.
std::optional<std::int64_t> restoreSize(std::string_view stats);

// ---- browsing ----

// The first of the account's snapshots restic reports for id; errNotOwned() when there is none.
base::Result<Snapshot> snapshotFor(const base::Context& ctx, const Manager& m, const ResticBase& b,
                                   std::string_view user, std::string_view id);
const base::Error& errNotOwned();
// The account's home inside a snapshot: the stage's homedir in the cPanel layout, else
// /home/<user>.
std::string homeIn(std::string_view user, const Snapshot& s);

// Reads restic's "ls --json" lines as they come and keeps the children of one folder. Once it
// stops reading it cancels run, the context restic runs under.
class LsReader final : public execx::OutputSink {
 public:
  LsReader(std::string dir, base::Context run) : dir_(std::move(dir)), run_(std::move(run)) {}
  // The folder rel of user's home, found from the snapshot restic names before any node: a
  // snapshot without the tag account:<user> stops the reading at once (NotOwned).
  LsReader(std::string_view user, std::string rel, base::Context run)
      : user_(user), rel_(std::move(rel)), run_(std::move(run)) {}
  void Write(std::string_view chunk) override;
  // Set once the cap is passed, a line is over 1 MiB or the snapshot is not the account's:
  // nothing more is read.
  bool Stopped() const { return stopped_; }
  // Whether restic's snapshot line has been read (always true for a reader given its folder).
  bool SawSnapshot() const { return user_.empty() || !dir_.empty(); }
  bool NotOwned() const { return not_owned_; }
  // The entries, folders first, each group by name; truncated when the cap was passed.
  BrowseResult Finish();

 private:
  void line(std::string_view l);
  void head(std::string_view l);
  void stop();
  std::string user_;
  std::string rel_;
  std::string dir_;
  base::Context run_;
  std::string buf_;
  std::vector<BrowseEntry> entries_;
  bool truncated_ = false;
  bool stopped_ = false;
  bool not_owned_ = false;
};
std::vector<std::string> homeExcludes(const RunOpts& o, const std::string& home);
// At most this many folders are named as left out for their depth; more are named by the folders
// that hold them.
inline constexpr std::size_t kMaxTooDeep = 64;
// The folders below the home at dir (the stage's view of it) that a backup leaves out, as paths
// relative to it: those deeper than sys::kWalkDepth levels, and those whose entries' paths could
// be too long for the tools to open (PATH_MAX). Never more than kMaxTooDeep: when more are found,
// the folders holding them are named instead, level by level up. Unreadable folders are left to
// the tools, and so are the folders named in skip (paths relative to dir), which are not entered.
base::Result<std::vector<std::string>> tooDeep(const base::Context& ctx, const std::string& dir,
                                               const std::vector<std::string>& skip);
// A name as a glob pattern of restic (Go's filepath.Match) that matches that name alone.
std::string globLiteral(std::string_view name);
// A name as an rsync filter pattern that matches that name alone.
std::string rsyncLiteral(std::string_view name);
// backup-M.D.YYYY_HH-MM-SS_<user>.tar.gz, in UTC.
std::string fullArchiveName(base::Time t, std::string_view user, bool local = false);
BackupResult snapshotResult(std::string_view output, std::string_view kind, std::int64_t dbs);

}  // namespace quillmar::backup::internal
