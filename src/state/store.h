// The node's state: the node settings, every hosting account on the node and the ids of the jobs
// that finished successfully, kept in one JSON file that is rewritten whole, atomically, after
// every change.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
// read and change, including the file write, so changes are serialised and no reader sees half a
// change. Read-modify-write sequences on an account need the caller's own lock.
//
// Records handed out are copies: a caller may change them freely without touching the store.
class Store {
 public:
  // Reads the state file at path. A missing file gives an empty state; a file that cannot be read
  // or decoded (an empty one included) is an error. An empty web server and default PHP version
  // read as "nginx" and "8.3"; these defaults are written with the next change.
  //
  // The store holds an exclusive lock on path + ".lock" (made 0600, with its directory, when
  // missing) until it is destroyed: while one store holds a state file, opening it again, from
  // this process or another, fails with ErrInUse. The state file itself is replaced on every
  // save, so it cannot carry the lock; the lock file is never replaced or removed.
  static base::Result<std::unique_ptr<Store>> Open(const sys::Env& env, std::string path,
                                                   const base::Clock& clock = base::real_clock());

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
  // Stores the account under its user name, replacing any account of that name, then saves.
  base::Result<void> PutAccount(model::Account account);
  // Removes the account (a missing one is no error), then saves.
  base::Result<void> DeleteAccount(std::string_view username);

  // Whether the job id is recorded as done.
  bool JobDone(std::string_view id) const;
  // Records the job id with the current time, keeps only the newest ids, then saves.
  base::Result<void> MarkJobDone(std::string_view id);

 private:
  struct Entry {
    // Never changed in place: a put replaces it, so readers can copy it outside the lock.
    std::shared_ptr<const model::Account> account;
    // The account as it appears in the file (indented for its depth); empty until needed.
    std::string json;
  };
  struct Done {
    base::Time at;
    // The entry as it appears in the file.
    std::string json;
  };

  Store(const sys::Env& env, std::string path, const base::Clock& clock)
      : env_(env), path_(std::move(path)), clock_(clock) {}

  // Writes the state unless the file already holds it. Called with mu_ held.
  base::Result<void> saveLocked();
  // The state file's bytes.
  void encodeLocked(std::string& out);
  // Takes the settings' new piece of the file and notes whether it changed.
  void setSettingsJsonLocked(std::string piece);

  // The open lock file; the lock goes with the descriptor.
  base::unique_fd lock_;
  mutable std::mutex mu_;
  const sys::Env& env_;
  const std::string path_;
  const base::Clock& clock_;

  model::NodeSettings settings_;
  std::string settings_json_;  // as in the file; empty until needed
  std::map<std::string, Entry, std::less<>> accounts_;
  std::map<std::string, Done, std::less<>> done_jobs_;

  // Set when the file may differ from the state in memory: it is missing, it was written by
  // someone else, a change was made, or the last save failed.
  bool dirty_ = true;
  // The buffer the file is put together in, kept for its capacity.
  std::string scratch_;
};

}  // namespace quillmar::state
