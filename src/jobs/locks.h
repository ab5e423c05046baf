// The reader/writer lock that orders jobs, and a set of such locks by name.
//
// It differs from an ordinary reader/writer lock in three ways: every wait ends when the job's
// context ends, with an error that names the job types holding the lock; shared requests are held
// back by a waiting exclusive request only once that request has waited more than two minutes;
// and the lock counts its holders by job type for that error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillmar::jobs {

// How long a waiting exclusive request lets new shared requests pass it.
inline constexpr std::chrono::minutes kWriterWaitLimit{2};

class Lock {
 public:
  explicit Lock(const base::Clock& clock = base::real_clock()) : clock_(clock) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits until the lock is granted or ctx ends; then fails with "node busy: gave up waiting for
  // %s to finish", naming the job types that held the lock at the last try ("another job" when
  // only an overdue exclusive request stood in the way). A failed request leaves no trace. Every
  // success is matched by one release with the same flag and job type.
  base::Result<void> acquire(const base::Context& ctx, bool exclusive, std::string_view type);
  void release(bool exclusive, std::string_view type);

  // The holders' job types, sorted and joined by ", "; "another job" when there are none.
  std::string holders() const;

 private:
  bool grant(bool exclusive);
  bool writerOverdue() const;
  void signal();
  std::string holdersLocked() const;

  const base::Clock& clock_;
  mutable std::mutex mu_;
  // Bumped at each release; waiters wait for it to change.
  std::uint64_t wake_ = 0;
  std::condition_variable_any cv_;
  int readers_ = 0;
  bool writer_ = false;
  std::map<std::string, int, std::less<>> held_;
  // The exclusive requests now waiting, by request number, with the time each began.
  std::map<std::uint64_t, base::Clock::Steady::time_point> wait_w_;
  std::uint64_t next_id_ = 0;
};

// One lock per name (account user name or lock group), made on first use and kept for good.
class LockSet {
 public:
  explicit LockSet(const base::Clock& clock = base::real_clock()) : clock_(clock) {}
  LockSet(const LockSet&) = delete;
  LockSet& operator=(const LockSet&) = delete;

  Lock& get(std::string_view name);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Lock>, std::less<>> locks_;
};

}  // namespace quillmar::jobs
