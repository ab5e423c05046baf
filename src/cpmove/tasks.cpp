// The task table and its files, the concurrency gate, and the analyses of uploaded and customer
// archives.
#include "cpmove/tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cpmove/tasks_impl.h"
#include "model/model.h"
#include "state/store.h"
#include "sys/beneath.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

// Keeps a table of archive analyses in memory, with one JSON file per task, and runs each analysis
// on its own thread behind a concurrency limit. Analyze and AnalyzeUser check their input, record
// a queued task under mu and hand the work to background. The worker waits in acquire, unpacks
// into the task's staging directory, sanitizes and parses the account, saves the manifest and only
// then sets the state to analyzed. Methods ending in Locked need mu held, and the table is read
// from disk on first use. Log and progress changes are batched for the flusher thread; state
// changes are written at once.
constexpr std::size_t kMaxLog = 400;
// Bounds the members of one archive, both in the counting pass and while unpacking.
constexpr int64_t kMaxEntries = 200000;
// Members passed over while unpacking that the task's log names one by one.
constexpr int64_t kLostLogged = 100;
// Read caps in bytes: 16 << 20 is 16 MiB for one task file, and the next one is 256 MiB for a
// manifest.
constexpr std::size_t kTaskFileCap = std::size_t{16} << 20;
constexpr std::size_t kManifestCap = std::size_t{256} << 20;
// How long the unpacked copy of a customer's backup waits for its restore.
constexpr auto kCustomerStagingAge = std::chrono::hours(24);
constexpr std::string_view kReplaced = "replaced by a newer analysis of this account's backup";
constexpr std::string_view kExpired =
    "the unpacked backup was removed after a day without a restore; analyse it again";

// The pattern is compiled once, on first use. It allows no slash, so a matching name always lies
// directly in the directory it is joined to.
const RE2& adminName() {
  static const RE2 re(R"(^cpmove[A-Za-z0-9._-]*\.tar\.gz$)");
  return re;
}

// Paths relative to the account's home: "backup-1.tar.gz" and "backups/backup-1.tar.gz" match,
// while any other folder does not.
const RE2& customerName() {
  static const RE2 re(R"(^(backups/)?backup[A-Za-z0-9._-]*\.tar\.gz$)");
  return re;
}

// True from queueing until the work ends. A task in one of these states must keep its record and
// staging directory, so cleanup, expiry and replacement all ask here first; analyzed and failed
// tasks are free to be changed.
bool running(std::string_view state) {
  return state == "queued" || state == "analyzing" || state == "restoring";
}

// Time of day in UTC without a date, as the prefix of a task's log lines.
std::string stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Space available to unprivileged users on the file system of path; -1 when it cannot be read.
int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // The product is formed in 128 bits because blocks times block size could overflow 64; a larger
  // result is clamped to INT64_MAX, so a negative value can only mean a failed read.
  const unsigned __int128 n = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return n > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n);
}

base::Time mtimeOf(const struct stat& st) {
  return base::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Best effort: errors are dropped, and a path that does not exist counts as removed, so callers
// may pass the same directory twice.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The member name of an archive as a path below the unpacking root: leading slashes are taken
// away; a name with a ".." component, or the root itself, is passed over.
Result<std::string> placeMember(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  // The check looks at the name as it is stored, before cleaning, so "a/../b" is passed over too,
  // whatever it would clean to. An empty result tells the extraction to pass the member over.
  for (const auto& part : base::split(name, "/")) {
    if (part == "..") return std::string();
  }
  std::string clean = base::paths::clean(name);
  if (clean.empty() || clean == "." || !sys::IsLocal(clean)) return std::string();
  return clean;
}

// The credential part of manifest.json, kept as maps beside the manifest's own keys. db_hashes
// maps a database user to a list of hash and plugin, in that order; ftp_hashes maps a login to its
// hash.
struct Credentials {
  std::map<std::string, std::vector<std::string>> db_hashes;
  std::map<std::string, std::string> ftp_hashes;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (db_hashes, ftp_hashes))

}  // namespace

namespace internal {

// Writes a byte count with binary units and one decimal. For 5242880 the loop takes count from
// 5120 to 5 and unit to 1048576 with exp 1, which gives "5.0 MiB". Values below 1024, negative
// ones too, are printed as plain bytes. The largest int64_t is about 8 EiB, so exp stops at 5, the
// last letter of the table.
std::string Human(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t unit = 1024;
  int64_t count = n / 1024;
  int exp = 0;
  while (count >= 1024) {
    count /= 1024;
    unit *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(unit),
                     "KMGTPE"[exp]);
}

// Picks the last line of a tool's output as the reason of a failure, or err's message when the
// output is blank. Trimming comes first, since a trailing newline would otherwise make the last
// line empty.
std::string LastLine(std::string_view output, const Error& err) {
  const std::string t = base::trim_space(output);
  if (t.empty()) return err.message();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Shortens text to n lines plus one that counts the rest: 8 lines with n = 5 become five lines and
// "… and 3 more". The result can therefore hold n + 1 entries.
std::vector<std::string> FirstLines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = base::split(text, "\n");
  if (lines.size() > n) {
    const std::size_t more = lines.size() - n;
    lines.resize(n);
    lines.push_back(fmt::format("… and {} more", more));
  }
  return lines;
}

// Finds the directory that holds cp/, either dir itself or one of its direct subfolders. It also
// tells extractFrom whether a partly unpacked archive is still usable.
Result<std::string> FindRoot(const std::string& dir) {
  auto is_dir = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (is_dir(dir + "/cp")) return dir;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  // With several candidates the first by name wins, so the answer does not depend on the order in
  // which the directory is read.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    const std::string sub = dir + "/" + name;
    // lstat keeps a symbolic link at this level from being taken for the account's folder.
    if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (is_dir(sub + "/cp")) return sub;
  }
  return Error("this is not a cPanel account archive (no cp/ directory found)");
}

// Rewrites the manifest of a customer's backup so that its databases and database users carry the
// prefix of the account it is restored into. It must run before saveManifest, because the
// restore's names are taken from what is saved.
void AdaptForOwner(Manifest& m, const model::Account& account) {
  const std::string old_prefix = m.username + "_";
  const std::string new_prefix = account.username + "_";
  // Moves a name from the old prefix to the new one: with "shop" restored into "alice", "shop_wp"
  // becomes "alice_wp". Nothing is returned when the old prefix is missing or when
  // validate::DBName refuses the new name.
  auto renamed = [&](const std::string& name) -> std::optional<std::string> {
    if (!name.starts_with(old_prefix)) return std::nullopt;
    std::string n = new_prefix + name.substr(old_prefix.size());
    if (!validate::DBName(account.username, n)) return std::nullopt;
    return n;
  };
  m.db_source.clear();
  std::vector<Database> dbs;
  for (const Database& d : m.databases) {
    if (auto n = renamed(d.name)) {
      // Keeps the way back from the new name to the one in the archive, here "alice_wp" to
      // "shop_wp", since the dump still carries the old name.
      m.db_source[*n] = d.name;
      dbs.push_back(Database{*n, d.bytes});
    } else {
      m.warn("Skipped database {} (name too long for this account).", d.name);
    }
  }
  m.databases = std::move(dbs);
  std::vector<DBUser> users;
  for (DBUser& u : m.db_users) {
    auto n = renamed(u.name);
    if (!n) continue;
    std::map<std::string, std::vector<std::string>> grants;
    for (auto& [db, privs] : u.grants) {
      // Grants follow their databases to the new names; a grant on a database that cannot be
      // renamed is dropped with it.
      if (auto g = renamed(db)) grants[*g] = privs;
    }
    u.name = *n;
    u.grants = std::move(grants);
    users.push_back(std::move(u));
  }
  m.db_users = std::move(users);
  // The databases were replaced above, so this asks whether at least one survived the renaming.
  // With equal prefixes no name changed and the customer has nothing to update.
  if (old_prefix != new_prefix && !m.databases.empty()) {
    m.warn(
        "Databases and their users were renamed from {}* to {}*: update the database name and "
        "user in your site's configuration (for example wp-config.php).",
        old_prefix, new_prefix);
  }
  m.password_hash.clear();
  m.username = account.username;
}

}  // namespace internal

using internal::Human;

// ----- the task table -----

Manager::Impl::~Impl() {
  // Cancelling comes first, so that waiting and running work starts to end. Taking mu once before
  // the notify makes sure that a worker which has just tested its condition is already waiting and
  // does not miss the wake-up.
  life.cancel();
  { std::lock_guard lock(mu); }
  cv.notify_all();
  std::vector<Worker> all;
  {
    // The list is swapped out so that the joins below run without workers_mu.
    std::lock_guard lock(workers_mu);
    all.swap(workers);
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
  // The flusher goes last because ending workers may still mark tasks dirty. Its loop makes one
  // more pass after the stop request, which writes those changes.
  if (flusher.joinable()) {
    flusher.request_stop();
    flusher.join();
  }
}

// Queues a task for the next flush and starts the flusher thread the first time it is needed. The
// caller holds mu, which guards both dirty and the start.
void Manager::Impl::markDirtyLocked(const std::string& id) {
  dirty.insert(id);
  if (!flusher.joinable()) {
    flusher = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
  }
}

void Manager::Impl::flushLoop(std::stop_token stop) {
  std::unique_lock lock(mu);
  for (;;) {
    // The predicate is always false, so this sleeps a full second unless a stop is requested. mu
    // is released during the wait, and everything after it runs with mu held.
    flush_cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    // Iterates over a copy because saveLocked erases the id from dirty. An id whose task has been
    // removed meanwhile is skipped.
    for (const std::string& id : std::set<std::string>(dirty)) {
      if (auto it = tasks.find(id); it != tasks.end()) saveLocked(it->second);
    }
    dirty.clear();
    // Tested after the writing, so changes made shortly before the shutdown still reach the disk.
    if (stop.stop_requested()) return;
  }
}

// Fills the table from the task files once per manager; later calls return at once. The flag is
// set before the directory is opened, so a missing directory means an empty table and is not tried
// again. Unreadable files and records without a valid id are skipped.
void Manager::Impl::loadLocked() {
  if (loaded) return;
  loaded = true;
  DIR* d = ::opendir(opts.tasks_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto text = sys::ReadFile(opts.tasks_dir + "/" + name, kTaskFileCap);
    if (!text) continue;
    Task t;
    if (!json::decode(*text, t) || !ValidTaskID(t.id)) continue;
    // No worker can exist for a task that was just read from disk, so a running state is left over
    // from an earlier process. Without this change the task would look busy forever and Cleanup
    // would refuse it.
    if (running(t.state)) {
      const std::string msg = "Interrupted: the agent restarted while this conversion was running.";
      t.state = "failed";
      t.error = msg;
      t.log.push_back(stamp() + "  " + msg);
      if (t.log.size() > kMaxLog) t.log.erase(t.log.begin(), t.log.end() - kMaxLog);
    }
    Task& slot = tasks[t.id] = std::move(t);
    saveLocked(slot);
  }
  for (const std::string& dir : sweepLocked()) removeAll(dir);
}

// Collects the unpacked copies of customers' backups that have waited a day or longer and marks
// their analyzed tasks failed, as there is nothing left to restore. It only returns the
// directories, so that a caller can delete them after releasing mu. Administrators' tasks are not
// touched.
std::vector<std::string> Manager::Impl::sweepLocked() {
  std::vector<std::string> gone;
  const auto now = std::chrono::system_clock::now();
  for (auto& [id, t] : tasks) {
    if (!t.customer || running(t.state)) continue;
    struct stat st {};
    const std::string dir = stagingOf(id);
    if (::lstat(dir.c_str(), &st) != 0) continue;
    // The age is that of the task's staging directory. Renaming manifest.json into place changes
    // its modification time, so for a finished analysis the day counts from the saved manifest.
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - changed < kCustomerStagingAge) continue;
    gone.push_back(dir);
    if (t.state == "analyzed") {
      t.state = "failed";
      t.error = std::string(kExpired);
      t.log.push_back(stamp() + "  " + t.error);
      saveLocked(t);
    }
  }
  return gone;
}

// Writes one task's whole record now and takes it off the flusher's list. A failed write is not
// reported: the record in memory stays the valid one, and the next save writes it in full.
void Manager::Impl::saveLocked(Task& t) {
  dirty.erase(t.id);
  t.updated_at = base::Time::now();
  if (!sys::MkdirAll(opts.tasks_dir, 0700)) return;
  // A crash in the middle leaves the previous whole file, never a cut one.
  (void)sys::WriteAtomic(
      opts.tasks_dir + "/" + t.id + ".json", json::encode(t),
      {.mode = 0600, .tmp_path = opts.tasks_dir + "/" + t.id + ".json.tmp", .make_dirs = false});
}

// The one path by which workers change a task. The callback runs with mu held, so it must not call
// update, logf or another method that locks mu. An id that is no longer in the table is ignored,
// which lets late progress reports pass without effect.
void Manager::Impl::update(const std::string& id, const std::function<void(Task&)>& change,
                           bool batched) {
  std::lock_guard lock(mu);
  loadLocked();
  auto it = tasks.find(id);
  if (it == tasks.end()) return;
  change(it->second);
  // Frequent changes such as log lines and percentages wait up to about a second for the flusher;
  // a change of state is written before update returns.
  if (batched) {
    markDirtyLocked(id);
  } else {
    saveLocked(it->second);
  }
}

void Manager::Impl::logf(const std::string& id, const std::string& msg) {
  // The line is an attribute of its own: the record's message is "cpmove".
  if (opts.log != nullptr) opts.log->info("cpmove", {{"id", id}, {"line", msg}});
  update(
      id,
      [&](Task& t) {
        t.log.push_back(stamp() + "  " + msg);
        // Drops the oldest lines, so the end of the log, where a failure shows, is kept.
        if (t.log.size() > kMaxLog) t.log.erase(t.log.begin(), t.log.end() - kMaxLog);
      },
      true);
}

void Manager::Impl::step(const std::string& id, const std::string& text, int64_t percent) {
  update(
      id,
      [&](Task& t) {
        t.step = text;
        t.percent = percent;
      },
      true);
  logf(id, text);
}

// Ends a task with an error, in the log and in its state. The second update is not batched, so its
// write carries the log line as well.
void Manager::Impl::fail(const std::string& id, const Error& err) {
  // Work stopped by the shutdown stays in its running state for the next load.
  if (life.done()) return;
  logf(id, "ERROR: " + err.message());
  update(id, [&](Task& t) {
    t.state = "failed";
    t.error = err.message();
  });
}

// Waits for a free slot and takes it. False means that the context ended first and no slot is
// held, so release must be called only after true.
bool Manager::Impl::acquire(const base::Context& ctx) {
  std::unique_lock lock(mu);
  loadLocked();
  // ctx is life or a child of it: either ending wakes the wait. A slot freed by the shutdown
  // itself (the running task canceled) is no reason to start.
  if (!ctx.wait(lock, cv, [&] { return active < limit; }) || ctx.done()) return false;
  ++active;
  return true;
}

// Gives the slot back. All waiters are woken, not one, because each waits on its own context and a
// single wake-up could go to one that is about to give up.
void Manager::Impl::release() {
  {
    std::lock_guard lock(mu);
    --active;
  }
  cv.notify_all();
}

// Starts a thread that waits for a slot, runs work and lets go of the account's entry. Tasks above
// the limit therefore each hold a waiting thread. entry may be empty, as it is for an
// administrator's analysis.
void Manager::Impl::background(const std::string& id,
                               std::function<void(const base::Context&)> work, Entry entry) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, id, work = std::move(work), done, entry = std::move(entry)]() mutable {
    if (!acquire(ctxOf(entry))) {
      // Stopped by the account's end before it could start: the task says so.
      if (!life.done()) failStopped(id, entry, Error("stopped before it started"));
      entry.reset();
      done->store(true);
      return;
    }
    try {
      work(ctxOf(entry));
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole process. Here it fails
      // just this task, and the slot is still released below.
      fail(id, Error(fmt::format("internal error: {}", e.what())));
    }
    release();
    // The account's end waits for this: the entry goes once the work is over (also the copies
    // the work held).
    work = nullptr;
    entry.reset();
    // Set as the very last step, so whoever sees it true can join the thread with practically no
    // wait.
    done->store(true);
  });
  std::lock_guard lock(workers_mu);
  // Threads that have ended are joined here, so that the list holds only live ones.
  std::erase_if(workers, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  workers.push_back(Worker{std::move(t), std::move(done)});
}

// Registers work under an account so that the account's end can stop it and wait for it. Without
// an AccountWork the result is an empty entry, which the other methods accept; a refusal comes
// back as the error.
Result<Manager::Impl::Entry> Manager::Impl::enter(const std::string& owner, std::string_view what) {
  if (opts.work == nullptr) return Entry();
  auto entry = opts.work->Enter(life, owner, what);
  if (!entry) return std::move(entry).error();
  return std::make_shared<jobs::AccountWork::Entry>(std::move(*entry));
}

// Puts the reason why the account's work was stopped in front of err when the entry knows one.
void Manager::Impl::failStopped(const std::string& id, const Entry& entry, const Error& err) {
  if (entry) {
    if (auto why = entry->stopped()) return fail(id, base::wrap(why->message(), err));
  }
  fail(id, err);
}

// Drops the unpacked backups of a deleted account and fails its analyzed tasks, which can no
// longer be restored. Running tasks are passed over, since their worker still uses the directory.
// The removal happens after mu is released because a large tree can take long.
void Manager::Impl::Deleted::OnDeleted(const base::Context&, std::string_view username) {
  std::vector<std::string> gone;
  {
    std::lock_guard lock(impl_.mu);
    impl_.loadLocked();
    for (auto& [id, t] : impl_.tasks) {
      if (!t.customer || t.owner != username || running(t.state)) continue;
      gone.push_back(impl_.stagingOf(id));
      if (t.state == "analyzed") {
        t.state = "failed";
        t.error = fmt::format("account {} was deleted", username);
        t.log.push_back(stamp() + "  " + t.error);
        impl_.saveLocked(t);
      }
    }
  }
  for (const std::string& dir : gone) removeAll(dir);
}

accounts::Subscriber& Manager::AccountSubscriber() {
  return impl_->deleted;
}

Manager::Manager(const state::Store& store, const mysql::Manager* db, Options opts)
    : impl_(std::make_unique<Impl>(store, db, std::move(opts))) {}

Manager::~Manager() = default;

// Zero and negative values are ignored and the limit is capped at 50. Raising it wakes waiting
// tasks at once; lowering it stops nothing, so more tasks than the new limit may run until enough
// of them finish.
void Manager::SetConcurrency(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    impl_->limit = std::min<int64_t>(n, 50);
  }
  impl_->cv.notify_all();
}

Result<ArchiveList> Manager::List() {
  const std::string& home = impl_->opts.home;
  ArchiveList out;
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) return Error::os("open", home, errno);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!RE2::FullMatch(name, adminName())) continue;
    struct stat st {};
    // Looks at the entry itself without following a link, so that only regular files are listed,
    // as Analyze demands later.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    out.archives.push_back(Archive{name, st.st_size, mtimeOf(st)});
  }
  ::closedir(d);
  std::sort(out.archives.begin(), out.archives.end(),
            [](const Archive& a, const Archive& b) { return a.file < b.file; });
  out.free_bytes = freeBytes(home);
  // Status takes mu itself, so it is called here with no lock held.
  out.tasks = Status({}, false, "");
  return out;
}

// Returns the matching tasks, oldest start first. An empty ids means every task and an empty owner
// means any owner; when both are given, a task has to match both.
std::vector<TaskStatus> Manager::Status(const std::vector<std::string>& ids, bool manifest,
                                        const std::string& owner) {
  std::vector<Task> picked;
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    for (const auto& [id, t] : impl_->tasks) {
      if (!owner.empty() && t.owner != owner) continue;
      if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      // Tasks are copied so that mu is free during the sorting and the manifest reads below, which
      // may load large files.
      picked.push_back(t);
    }
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Task& a, const Task& b) { return a.started_at < b.started_at; });
  std::vector<TaskStatus> out;
  out.reserve(picked.size());
  for (Task& t : picked) {
    TaskStatus s{.id = t.id,
                 .file = t.file,
                 .state = t.state,
                 .step = t.step,
                 .percent = t.percent,
                 .log = std::move(t.log),
                 .error = t.error,
                 .result = t.result,
                 .owner = t.owner,
                 .started_at = t.started_at,
                 .updated_at = t.updated_at,
                 .round = t.round,
                 .proxied = t.proxied,
                 .customer = t.customer};
    // Only an analyzed task is sure to have its manifest complete on disk. If it cannot be read,
    // the status goes out without it.
    if (manifest && t.state == "analyzed") {
      if (auto m = impl_->readManifest(t.id)) s.manifest = std::move(*m);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Forgets a task and deletes its record and staging directory. An unknown but valid id is no
// error: leftovers on disk are still removed, so the call can be repeated after a failure.
Result<void> Manager::Cleanup(const std::string& id) {
  // The id is joined into the paths deleted below; its fixed form has no slash or dot, which keeps
  // them inside their directories.
  if (!ValidTaskID(id)) return Error("invalid task id");
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    auto it = impl_->tasks.find(id);
    if (it != impl_->tasks.end() && running(it->second.state)) {
      return Error("conversion is still running");
    }
    if (it != impl_->tasks.end()) impl_->tasks.erase(it);
    // The record must leave the table and the dirty set before its file is unlinked, or the
    // flusher could write the file again.
    impl_->dirty.erase(id);
  }
  (void)::unlink((impl_->opts.tasks_dir + "/" + id + ".json").c_str());
  std::error_code ec;
  std::filesystem::remove_all(impl_->stagingOf(id), ec);
  if (ec) return Error::os("remove", impl_->stagingOf(id), ec.value());
  return base::ok();
}

Result<Manifest> Manager::ReadManifest(const std::string& id) const {
  return impl_->readManifest(id);
}

Result<void> Manager::SaveManifest(const std::string& id, const Manifest& m) const {
  return impl_->saveManifest(id, m);
}

// Decodes the same text twice, once as the manifest and once as the credential maps, then puts the
// hashes back into their users and logins. It is the counterpart of saveManifest, and the two must
// agree on keys and on the order in db_hashes.
Result<Manifest> Manager::Impl::readManifest(const std::string& id) const {
  const std::string text = QM_TRY(sys::ReadFile(stagingOf(id) + "/manifest.json", kManifestCap));
  Manifest m;
  Credentials c;
  QM_CHECK(json::decode(text, m));
  QM_CHECK(json::decode(text, c));
  for (DBUser& u : m.db_users) {
    auto it = c.db_hashes.find(u.name);
    if (it == c.db_hashes.end()) continue;
    u.hash = it->second.size() > 0 ? it->second[0] : "";
    u.plugin = it->second.size() > 1 ? it->second[1] : "";
  }
  for (FTPLogin& f : m.ftp) {
    auto it = c.ftp_hashes.find(f.login);
    // An FTP login without an entry ends up with an empty hash, whereas a database user without
    // one keeps what the manifest decoding gave it.
    f.hash = it == c.ftp_hashes.end() ? "" : it->second;
  }
  return m;
}

Result<void> Manager::Impl::saveManifest(const std::string& id, const Manifest& m) const {
  Credentials c;
  for (const DBUser& u : m.db_users) c.db_hashes[u.name] = {u.hash, u.plugin};
  for (const FTPLogin& f : m.ftp) c.ftp_hashes[f.login] = f.hash;
  std::string text = QM_TRY(json::try_encode(m));
  const std::string creds = QM_TRY(json::try_encode(c));
  // One object: the manifest's keys, then the two credential maps.
  text.pop_back();
  // Joins two JSON objects as text: {"a":1} loses its closing brace, gets a comma and is followed
  // by the credentials without their opening brace. An empty manifest is down to "{" here, size 1,
  // and takes no comma, which would break the JSON.
  if (text.size() > 1) text += ',';
  text += creds.substr(1);
  // Written beside and renamed: a crash never leaves half a manifest.
  return sys::WriteAtomic(stagingOf(id) + "/manifest.json", text,
                          {.mode = 0600, .make_dirs = false});
}

// ----- unpacking -----

namespace {

// Reports how far the reading of an archive has come, every 2 seconds, as the task's percent.
class Progress {
 public:
  // Runs a thread for as long as the object lives; the jthread's destructor requests a stop and
  // joins. m and fd must therefore outlive it, and it must not be destroyed while mu is held,
  // since the thread takes mu in update.
  Progress(Manager::Impl& m, std::string id, int fd, int64_t size)
      : thread_([&m, id = std::move(id), fd, size](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          for (;;) {
            cv.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
            if (stop.stop_requested()) return;
            if (size <= 0) continue;
            // Asks for the descriptor's current offset without moving it. The reader works on the
            // same descriptor, so this is the position in the compressed file: offset 50 of size
            // 200 reports 25 percent.
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            if (at < 0) continue;
            const int64_t percent = std::min<int64_t>(at, size) * 100 / size;
            m.update(
                id, [percent](Task& t) { t.percent = percent; }, true);
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

// Reads the whole archive once without writing, to refuse a damaged or overfull one before
// anything is unpacked. It leaves the descriptor's offset moved, so the caller has to rewind
// before reading again.
Result<void> Manager::Impl::countMembers(int fd) {
  auto reader = archive::Reader::Open(fd, archive::Format::TarGz);
  if (!reader) return base::wrap("the archive is not gzip", std::move(reader).error());
  auto scratch = sys::Beneath::Open("/");
  if (!scratch) return std::move(scratch).error();
  archive::Options o;
  // An empty path passes the member over, yet it still counts. The callback runs for each member,
  // which makes it the place to notice a shutdown in a long archive.
  o.place = [this](std::string_view) -> Result<std::string> {
    QM_CHECK(life.check());
    return std::string();
  };
  o.links = archive::Links::Create;
  o.count = archive::Count::Members;
  o.max_count = kMaxEntries;
  o.too_many =
      fmt::format("the archive contains {} entries (limit {})", kMaxEntries + 1, kMaxEntries);
  // Every member is passed over before it is placed: nothing is written.
  auto r = reader->Extract(*scratch, o);
  if (!r) {
    // A shutdown also ends the extraction with an error; it is checked first so that it is not
    // reported as damage.
    QM_CHECK(life.check());
    // The limit's error is told from damage by its text, which is why the message is built
    // beforehand.
    if (r.error().message() == o.too_many) return std::move(r).error();
    return base::wrap("the archive is damaged", std::move(r).error());
  }
  return base::ok();
}

// Unpacks the archive into dir under a byte and a member limit, reporting progress and logging
// lost members. It succeeds as well when reading breaks off after a usable account root was
// written, so the caller must still look for the root itself.
Result<void> Manager::Impl::extractFrom(const base::Context& ctx, const std::string& id, int fd,
                                        int64_t size, const std::string& dir, int64_t limit) {
  if (limit <= 0) {
    const int64_t avail = freeBytes(dir);
    // Nine tenths of the free space, leaving a reserve for the rest of the node: 100 GiB free
    // gives 90 GiB. Dividing first keeps the product from overflowing.
    limit = avail > 0 ? avail / 10 * 9 : 0;
  }
  const std::string too_large = fmt::format(
      "the archive unpacks to more than {} (not enough space or over the limit)", Human(limit));
  auto reader = archive::Reader::Open(fd, archive::Format::TarGz);
  if (!reader) {
    return Error("the archive is damaged or not gzip: " + reader.error().message());
  }
  auto root = sys::Beneath::Open(dir);
  if (!root) return std::move(root).error();
  archive::Options o;
  o.place = [&ctx](std::string_view name) -> Result<std::string> {
    QM_CHECK(ctx.check());
    return placeMember(name);
  };
  // As tar unpacks: links are kept as they are stored (the copy into the home makes them as the
  // account), folders keep their modes, a later member replaces an earlier one of its name. A
  // member that cannot be made is named in the log, and the unpacking goes on.
  o.links = archive::Links::Keep;
  o.modes = archive::Modes::AsTar;
  // Files and folders keep their times (mail sorts by them), as tar keeps them.
  o.times = true;
  int64_t lost = 0;
  o.passed = [&](std::string_view name, const Error& why) {
    // lost counts every passed member, but only the first 100 are named; with 130 the log ends in
    // "… and 30 more". This also keeps them from pushing everything else out of the 400-line log.
    if (++lost <= kLostLogged) logf(id, fmt::format("tar: {}: {}", name, why.message()));
  };
  o.max_bytes = limit > 0 ? limit : INT64_MAX - 1;
  o.too_large = too_large;
  o.count = archive::Count::Members;
  o.max_count = kMaxEntries;
  o.too_many =
      fmt::format("the archive contains {} entries (limit {})", kMaxEntries + 1, kMaxEntries);
  Result<void> r = base::ok();
  {
    // The scope ends the progress thread before the result is handled, so no late percentage
    // overwrites a later step.
    Progress progress(*this, id, fd, size);
    r = reader->Extract(*root, o);
  }
  if (lost > kLostLogged) logf(id, fmt::format("tar: … and {} more", lost - kLostLogged));
  {
    std::lock_guard lock(mu);
    // Left for noteLost, since the manifest that should carry the warning does not exist until
    // parsing is done.
    unpack_lost[id] = lost;
  }
  if (r) return base::ok();
  QM_CHECK(ctx.check());
  const std::string msg = r.error().message();
  // A limit is final even if an account root is already there; only other errors may fall through
  // to the check for a usable root.
  if (msg == too_large || msg == o.too_many) return std::move(r).error();
  // A damaged member or a refused one ends the unpacking; what came before it may hold the
  // whole account.
  for (const auto& line : internal::FirstLines(msg, 5)) logf(id, "tar: " + line);
  if (internal::FindRoot(dir)) return base::ok();
  return Error("unpacking failed: " + msg);
}

// Turns the count left by extractFrom into a manifest warning and removes it from the map, so it
// is reported once. It has to run before saveManifest for the warning to be stored.
void Manager::Impl::noteLost(const std::string& id, Manifest& m) {
  int64_t lost = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = unpack_lost.find(id); it != unpack_lost.end()) {
      lost = it->second;
      unpack_lost.erase(it);
    }
  }
  if (lost > 0) {
    m.warn("{} member(s) of the archive could not be unpacked and are missing (see the log)", lost);
  }
}

Result<void> Manager::Impl::extract(const std::string& id, const std::string& path, int64_t size,
                                    const std::string& dir) {
  // O_NOFOLLOW refuses a link put in the file's place since it was checked, and O_NONBLOCK keeps
  // the open from hanging on a FIFO.
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  QM_CHECK(countMembers(fd.get()));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error::os("seek", path, errno);
  // A limit of 0 lets extractFrom derive one from the free space.
  return extractFrom(life, id, fd.get(), size, dir, 0);
}

// Gives a task an empty staging directory, deleting what an earlier attempt with the same id left.
// The archive goes into the subfolder x, so no member of it can land on manifest.json, which lies
// beside x.
Result<void> Manager::Impl::makeStaging(const std::string& id) {
  removeAll(stagingOf(id));
  QM_CHECK(sys::MkdirAll(opts.staging, 0700));
  // The directory may already exist with wider permissions, which creating it would not change.
  // The unpacked account data must stay closed to other users.
  if (::chmod(opts.staging.c_str(), 0700) != 0) return Error::os("chmod", opts.staging, errno);
  return sys::MkdirAll(stagingOf(id) + "/x", 0700, 0700);
}

// ----- the administrator's analysis -----

Result<TaskState> Manager::Analyze(const std::string& id, const std::string& file) {
  if (!ValidTaskID(id)) return Error("invalid task id");
  if (!RE2::FullMatch(file, adminName())) {
    return Error(fmt::format("{} is not a cpmove*.tar.gz file name", base::quote(file)));
  }
  const std::string path = impl_->opts.home + "/" + file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error(fmt::format("{} not found in {}", file, impl_->opts.home));
  }
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", file));
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    if (auto it = impl_->tasks.find(id); it != impl_->tasks.end() && it->second.state != "failed") {
      return TaskState{it->second.state};
    }
    // The same archive is not analysed twice at a time under different ids.
    for (const auto& [other, t] : impl_->tasks) {
      if (other != id && t.file == file && running(t.state)) {
        return Error(fmt::format("{} is already being converted", file));
      }
    }
    Task& t = impl_->tasks[id] = Task{.id = id,
                                      .file = file,
                                      .state = "queued",
                                      .step = "Waiting for another conversion to finish",
                                      .started_at = base::Time::now()};
    impl_->saveLocked(t);
  }
  const int64_t size = st.st_size;
  impl_->background(
      id, [this, id, path, size](const base::Context&) { impl_->runAnalyze(id, path, size); });
  return TaskState{"queued"};
}

// The worker's side of Analyze. Each step that fails ends the task through fail and returns, so
// the steps after it can rely on the earlier ones.
void Manager::Impl::runAnalyze(const std::string& id, const std::string& path, int64_t size) {
  update(id, [](Task& t) { t.state = "analyzing"; });
  const int64_t avail = freeBytes(opts.home);
  // Asks for two and a half times the archive's size, so 4 GiB needs about 10 GiB free. A free
  // space of -1 is unknown and does not stop the analysis.
  if (avail >= 0 && avail < size * 5 / 2) {
    return fail(
        id, Error(fmt::format("not enough free space in {}: {} free, about {} needed to unpack {}",
                              opts.home, Human(avail), Human(size * 5 / 2), baseName(path))));
  }
  if (auto r = makeStaging(id); !r) return fail(id, r.error());
  const std::string x = stagingOf(id) + "/x";
  step(id, fmt::format("Unpacking {} ({})", baseName(path), Human(size)), 0);
  if (auto r = extract(id, path, size, x); !r) return fail(id, r.error());
  auto root = internal::FindRoot(x);
  if (!root) return fail(id, root.error());
  // Runs on the unpacked tree before anything in it is parsed.
  Sanitize(*root);
  update(id, [&](Task& t) { t.root = *root; });
  step(id, "Reading the account (domains, databases, email, DNS, SSL)", 100);
  auto m = Parse(*root);
  if (!m) return fail(id, m.error());
  noteLost(id, *m);
  if (auto r = saveManifest(id, *m); !r) return fail(id, r.error());
  logf(id, fmt::format("Found account {} ({}): {} site(s), {} database(s), {} mailbox(es), {} FTP "
                       "account(s), {} cron job(s), {} DNS zone(s), {} SSL certificate(s), home {}",
                       m->username, m->main_domain, m->sites.size(), m->databases.size(),
                       mailboxes(*m), m->ftp.size(), m->cron.size(), m->dns.size(), m->ssl.size(),
                       Human(m->home_bytes)));
  for (const auto& w : m->warnings) logf(id, "Note: " + w);
  // The last step, after the manifest is on disk, because an analyzed state is what makes Status
  // read it.
  update(id, [](Task& t) {
    t.state = "analyzed";
    t.step = "Ready to restore";
    t.percent = 100;
  });
}

std::size_t Manager::Impl::mailboxes(const Manifest& m) {
  std::size_t n = 0;
  for (const auto& d : m.mail) n += d.mailboxes.size();
  return n;
}

// ----- customer archives -----

Result<model::Account> Manager::Impl::account(const std::string& owner) const {
  QM_CHECK(validate::Username(owner));
  auto a = store.Account(owner);
  if (!a || a->uid < 1000 || !a->home.starts_with("/home/")) {
    return Error(fmt::format("account {} is not on this node", owner));
  }
  return std::move(*a);
}

Result<base::unique_fd> Manager::Impl::openUserFile(const std::string& home,
                                                    const std::string& rel) {
  // The home itself is not followed either.
  base::unique_fd fd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::os("open", home, errno);
  // rel is opened through the home's descriptor and not as a joined path, and O_NONBLOCK avoids
  // hanging on a FIFO.
  return sys::Beneath(std::move(fd), home).Open(rel, O_RDONLY | O_NONBLOCK);
}

// Lists the backups a customer can choose from, newest first, from the home and its backups
// folder. A home that cannot be read is an error; a missing or unreadable backups folder only
// shortens the list.
Result<UserArchiveList> Manager::UserArchives(const std::string& owner) {
  const model::Account a = QM_TRY(impl_->account(owner));
  UserArchiveList out;
  auto scan = [&](const std::string& dir, const std::string& prefix) -> Result<void> {
    base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error::os("open", dir, errno);
    DIR* d = ::fdopendir(fd.release());
    if (d == nullptr) return Error::os("open", dir, errno);
    while (const dirent* e = ::readdir(d)) {
      const std::string rel = prefix + e->d_name;
      // The prefix is matched along with the name, so what is listed is exactly what AnalyzeUser
      // accepts as file.
      if (!RE2::FullMatch(rel, customerName())) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Files of other users are left out, as runAnalyzeUser would refuse them.
      if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_uid) != a.uid) continue;
      out.archives.push_back(Archive{rel, st.st_size, mtimeOf(st)});
    }
    ::closedir(d);
    return base::ok();
  };
  QM_CHECK(scan(a.home, ""));
  struct stat st {};
  if (::lstat((a.home + "/backups").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)scan(a.home + "/backups", "backups/");
  }
  std::stable_sort(out.archives.begin(), out.archives.end(),
                   [](const Archive& x, const Archive& y) { return x.modified > y.modified; });
  return out;
}

Result<TaskState> Manager::AnalyzeUser(const std::string& id, const std::string& owner,
                                       const std::string& file) {
  if (!ValidTaskID(id)) return Error("invalid task id");
  if (!RE2::FullMatch(file, customerName())) {
    return Error(fmt::format("{} is not a backup*.tar.gz file name", base::quote(file)));
  }
  QM_CHECK(impl_->account(owner));
  // The analysis reads the account's file and stages its data for the account: the account's
  // work, which its end stops (and which is refused while the account is ending).
  Impl::Entry entry = QM_TRY(impl_->enter(owner, "cpmove.user_analyze"));
  std::vector<std::string> stale;
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    // Repeating a call with a known id only answers its state; a failed task is started afresh.
    // The entry taken above is let go on this return.
    if (auto it = impl_->tasks.find(id); it != impl_->tasks.end() && it->second.state != "failed") {
      return TaskState{it->second.state};
    }
    for (const auto& [other, t] : impl_->tasks) {
      // Tested before any earlier task is changed, so the loop below never meets a running one of
      // this account.
      if (other != id && t.customer && t.owner == owner && running(t.state)) {
        return Error("a restore is already running for this account");
      }
    }
    // One unpacked copy per account, which no quota counts: a new analysis replaces the copy of
    // the account's earlier one, analysed or left by a failed restore.
    for (auto& [other, t] : impl_->tasks) {
      if (other == id || !t.customer || t.owner != owner) continue;
      stale.push_back(impl_->stagingOf(other));
      if (t.state == "analyzed") {
        t.state = "failed";
        t.error = std::string(kReplaced);
        t.log.push_back(stamp() + "  " + t.error);
        impl_->saveLocked(t);
      }
    }
    // Also expires old copies of other customers. The new task is entered afterwards, so its own
    // leftover directory from a failed attempt can be among them.
    for (std::string& dir : impl_->sweepLocked()) stale.push_back(std::move(dir));
    Task& t = impl_->tasks[id] = Task{.id = id,
                                      .file = file,
                                      .state = "queued",
                                      .step = "Waiting for other restores to finish",
                                      .owner = owner,
                                      .customer = true,
                                      .started_at = base::Time::now()};
    impl_->saveLocked(t);
  }
  // Must finish before background starts the worker, which may create a directory of the same
  // name. mu is already released, as deleting can take long.
  for (const std::string& dir : stale) removeAll(dir);
  impl_->background(
      id,
      [this, id, owner, file](const base::Context& ctx) {
        impl_->runAnalyzeUser(ctx, id, owner, file);
      },
      std::move(entry));
  return TaskState{"queued"};
}

// The worker's side of AnalyzeUser. It follows runAnalyze but watches the account's context,
// limits the unpacked size by the account's disk limit and fits the names to the owner.
void Manager::Impl::runAnalyzeUser(const base::Context& ctx, const std::string& id,
                                   const std::string& owner, const std::string& file) {
  update(id, [](Task& t) { t.state = "analyzing"; });
  // Looked up again because the account may have changed or gone while the task was queued.
  auto a = account(owner);
  if (!a) return fail(id, a.error());
  auto fd = openUserFile(a->home, file);
  if (!fd) return fail(id, Error(fmt::format("cannot open {}: {}", file, fd.error().message())));
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file that is checked is the file that is
  // read, even if the customer swaps it meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_uid) != a->uid) {
    return fail(id, Error(fmt::format("{} must be a regular file owned by {}", file, owner)));
  }
  const int64_t size = st.st_size;
  // Eight tenths of the free space, with an unknown value counted as 0.
  int64_t cap = std::max<int64_t>(freeBytes(opts.home), 0) / 10 * 8;
  if (a->limits.disk_mb > 0) {
    // 2097152 is 2 × 1024 × 1024, so the bound is twice the disk limit or three times the archive,
    // whichever is larger. With disk_mb 1000, a 500,000,000-byte archive gets 2,097,152,000 bytes
    // and a 900,000,000-byte one gets 2,700,000,000. The bound replaces cap when it is smaller or
    // when cap is 0.
    const int64_t bound = std::max(a->limits.disk_mb * 2097152, size * 3);
    if (cap == 0 || cap > bound) cap = bound;
  }
  if (auto r = makeStaging(id); !r) return fail(id, r.error());
  const std::string x = stagingOf(id) + "/x";
  step(id, fmt::format("Unpacking {} ({})", file, Human(size)), 0);
  if (auto r = extractFrom(ctx, id, fd->get(), size, x, cap); !r) {
    // A copy that cannot be restored is removed at once, before the task is marked failed.
    removeAll(stagingOf(id));
    return fail(id, r.error());
  }
  auto root = internal::FindRoot(x);
  if (!root) {
    removeAll(stagingOf(id));
    return fail(id, Error(fmt::format("{} is not a cPanel account backup", file)));
  }
  Sanitize(*root);
  update(id, [&](Task& t) { t.root = *root; });
  step(id, "Reading the backup (email, databases, DNS, SSL)", 100);
  auto m = Parse(*root);
  if (!m) {
    removeAll(stagingOf(id));
    return fail(id, m.error());
  }
  // Comes before saveManifest, so the stored manifest, its credential maps and the counts logged
  // below all use the new names.
  internal::AdaptForOwner(*m, *a);
  noteLost(id, *m);
  if (auto r = saveManifest(id, *m); !r) return fail(id, r.error());
  logf(id, fmt::format("Backup of {}: {} domain(s), {} database(s), {} mailbox(es), {} FTP "
                       "account(s), {} cron job(s), {} DNS zone(s), {} SSL certificate(s), home {}",
                       m->main_domain, m->sites.size(), m->databases.size(), mailboxes(*m),
                       m->ftp.size(), m->cron.size(), m->dns.size(), m->ssl.size(),
                       Human(m->home_bytes)));
  for (const auto& w : m->warnings) logf(id, "Note: " + w);
  update(id, [](Task& t) {
    t.state = "analyzed";
    t.step = "Ready to restore";
    t.percent = 100;
  });
}

// Accepts a lower-case UUID text of 8-4-4-4-12 hex digits and nothing else. Ids become file and
// directory names, so this check also keeps slashes and dots out of those paths.
bool ValidTaskID(std::string_view id) {
  static const RE2 re(R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  return RE2::FullMatch(id, re);
}

}  // namespace quillmar::cpmove
