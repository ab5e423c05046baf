// The node's state: the node settings, every hosting account on the node and the ids of the jobs
// that finished successfully, kept in one JSON file. A change is saved by appending a small record
// to a journal beside the file; the journal is folded into the file (rewritten whole, atomically)
// in the background once it has grown, and when the store is closed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "model/model.h"
#include "sys/sys.h"

namespace quillmar::state {

inline constexpr std::string_view kDefaultWebServer = "nginx";
inline constexpr std::string_view kDefaultPHP = "8.3";
// How many ids of finished jobs the store keeps; the oldest go first.
inline constexpr size_t kMaxDoneJobs = 5000;
inline constexpr mode_t kFileMode = 0600;
// The lock file beside the state file: its path plus this suffix.
inline constexpr std::string_view kLockSuffix = ".lock";
// The journal of changes not yet folded into the state file: its path plus this suffix. While a
// fold is under way, the journal it folds is renamed to the journal's path plus kFoldingSuffix.
inline constexpr std::string_view kJournalSuffix = ".journal";
inline constexpr std::string_view kFoldingSuffix = ".old";

// Open's error when another store (in this process or another agent) holds the state file.
inline const base::ErrorKind ErrInUse{"state file in use"};

// The state file's record.
struct Data {
  model::NodeSettings settings;
  // Keyed by user name.
  std::map<std::string, model::Account> accounts;
  // Job id -> when it was recorded.
  std::map<std::string, base::Time> done_jobs;
};
BOOST_DESCRIBE_STRUCT(Data, (), (settings, accounts, done_jobs))

// The single source of truth for settings, accounts and finished jobs. One lock guards every
// read and change, including the journal write, so changes are serialised and no reader sees half
// a change. A change call returns once its record is on disk; the flushes of calls that run at the
// same time are shared. Read-modify-write sequences on an account need the caller's own lock.
//
// Records handed out are copies: a caller may change them freely without touching the store.
// Each account is held once, as its bytes in the file, and decoded when it is asked for, so
// Accounts costs a decode of every account.
class Store {
 public:
  // Reads the state file at path. A missing file gives an empty state; a file that cannot be read
  // or decoded (an empty one included) is an error. An empty web server and default PHP version
  // read as "nginx" and "8.3"; these defaults reach the file after the next change.
  //
  // The store holds an exclusive lock on path + ".lock" (made 0600, with its directory, when
  // missing) until it is destroyed: while one store holds a state file, opening it again, from
  // this process or another, fails with ErrInUse. The state file itself is replaced on every
  // fold, so it cannot carry the lock; the lock file is never replaced or removed.
  //
  // The journal's changes are applied on top of the file. A record cut off or damaged at the end
  // of the journal (a crash while it was written) is left out; damage before the last record is
  // an error. Temporary files of a fold that a crash left behind are removed.
  static base::Result<std::unique_ptr<Store>> Open(const sys::Env& env, std::string path,
                                                   const base::Clock& clock = base::real_clock());

  // Folds the journal into the state file, so that the file alone holds the whole state.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  model::NodeSettings Settings() const;
  // Replaces the whole settings record, then saves.
  base::Result<void> SetSettings(model::NodeSettings settings);
  // Runs change on the stored settings under the store's lock, then saves; for handlers that
  // change one field and must not lose another handler's concurrent change.
  base::Result<void> UpdateSettings(const std::function<void(model::NodeSettings&)>& change);

  // The account of that user name, or nothing.
  std::optional<model::Account> Account(std::string_view username) const;
  // All accounts, sorted by user name.
  std::vector<model::Account> Accounts() const;
  // Calls visit with each stored account in turn, decoding one at a time: for callers that read a
  // field or two of every account and must not hold a copy of them all. The order is the stored
  // keys' order; visit runs without the store's lock held.
  void ForEachAccount(const std::function<void(const model::Account&)>& visit) const;
  // The number of accounts, without copying any.
  std::size_t AccountCount() const;
  // A count of the puts and removals of accounts so far: a caller that keeps the accounts it read
  // can tell from it whether they are still the stored ones.
  std::uint64_t AccountsVersion() const;

  // A fold starts once the journal outgrows the larger of this and a quarter of the file (64 KiB
  // unless set).
  void SetMinFoldBytes(std::uint64_t bytes);
  // Stores the account under its user name, replacing any account of that name, then saves.
  base::Result<void> PutAccount(model::Account account);
  // Removes the account (a missing one is no error), then saves.
  base::Result<void> DeleteAccount(std::string_view username);

  // Whether the job id is recorded as done.
  bool JobDone(std::string_view id) const;
  // Records the job id with the current time, keeps only the newest ids, then saves.
  base::Result<void> MarkJobDone(std::string_view id);

 private:
  enum class FileState {
    Missing,     // there is no state file
    Unverified,  // the file as it was found: it may be in another layout than the store writes
    Current,     // the file plus the journal give the state in memory
  };
  struct Snapshot;

  Store(const sys::Env& env, std::string path, const base::Clock& clock);

  // Saves one change whose journal record is rec (empty: the change changed nothing): appends it
  // to the journal and waits until it is on disk, or writes the state file whole when the journal
  // cannot carry it. Called with lk holding mu_; returns without it.
  base::Result<void> saveLocked(std::unique_lock<std::mutex>& lk, std::string rec);
  // Writes rec to the journal; the sequence number of the record.
  base::Result<std::uint64_t> appendLocked(std::string_view rec);
  // Waits until every record up to seq is on disk.
  base::Result<void> waitDurable(std::uint64_t seq);
  // Marks every record written so far as on disk. Called with mu_ held.
  void allDurableLocked();
  // Folds the journal into the state file, if there is anything to fold. Called with compact_mu_
  // held and lk holding mu_; with in_background, mu_ is let go while the file is written, so
  // changes go on meanwhile into a new journal.
  base::Result<void> foldLocked(std::unique_lock<std::mutex>& lk, bool in_background);
  Snapshot snapshotLocked() const;
  // Gives every account piece of a file found in another layout the store's own. Called with lk
  // holding mu_; mu_ is let go meanwhile when in_background.
  void normalizeLocked(std::unique_lock<std::mutex>& lk, bool in_background);
  // Records the job id as done at that time, keeping only the newest ids.
  void markDoneLocked(std::string_view id, base::Time at);
  // Applies the records of the journal at path; a torn end is cut off when cut is set.
  base::Result<void> replay(const std::string& path, bool cut);
  void applyRecord(std::string_view body);
  // The thread that folds the journal once it has grown.
  void compactLoop(std::stop_token stop);

  // The open lock file; the lock goes with the descriptor.
  base::unique_fd lock_;
  const sys::Env& env_;
  const std::string path_;
  const std::string journal_path_;
  const base::Clock& clock_;

  // Held while the journal is folded; taken before mu_.
  std::mutex compact_mu_;
  mutable std::mutex mu_;
  model::NodeSettings settings_;
  // Keyed by user name: each account as it appears in the file (encoded, indented for its
  // depth), the state's only copy. A piece is never changed in place (a put replaces it), so
  // readers decode it and folds write it outside the lock.
  struct Text {
    std::string own;
    // own, or bytes of the state file as it was read, which keep holds.
    std::string_view view;
    std::shared_ptr<const void> keep;
  };
  using Piece = std::shared_ptr<const Text>;
  static Piece makePiece(std::string bytes);
  // Reads a state file in the store's layout (or near it) without copying its account pieces;
  // false, with nothing read, for anything it does not handle.
  bool readInPlace(std::string_view text, const std::shared_ptr<const void>& keep);
  std::map<std::string, Piece, std::less<>> accounts_;
  std::uint64_t accounts_version_ = 0;
  // Job id -> when it was recorded.
  std::map<std::string, base::Time, std::less<>> done_jobs_;

  FileState file_ = FileState::Missing;
  // The size of the state file when it was last read or written.
  std::uint64_t file_size_ = 0;
  // Set when the journal does not hold every change since the file was written (a write to it
  // failed): the next save writes the file whole.
  bool full_save_ = false;
  // Set when the file, in its found layout, should be compared with the store's own.
  bool verify_ = false;
  // Set while the journal renamed aside for a fold exists.
  bool folding_ = false;
  // The open journal (null when there is none), its size and its number of records.
  std::shared_ptr<base::unique_fd> journal_;
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t min_fold_bytes_;
  std::uint64_t journal_records_ = 0;
  // The sequence number of the last record written.
  std::uint64_t written_ = 0;
  std::condition_variable_any compact_cv_;
  bool compact_wanted_ = false;

  // Shared flushes of the journal.
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool syncing_ = false;
  std::uint64_t durable_ = 0;
  std::uint64_t failed_upto_ = 0;
  std::optional<base::Error> sync_error_;

  // Last, so that it stops before the members it uses go.
  std::jthread compactor_;
};

}  // namespace quillmar::state
