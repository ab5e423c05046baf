/*
 * Grants a lock shared or exclusively by trying, sleeping until the wake counter moves, and trying
 * again. Each release, and each exclusive request that gives up, moves the counter and wakes all
 * waiters, which then compete anew under the mutex. Holders are counted by job type beside the
 * lock state, so that a request that gives up can say whom it waited for.
 */
#include "jobs/locks.h"

#include <fmt/format.h>

namespace quillmar::jobs {

base::Result<void> Lock::acquire(const base::Context& ctx, bool exclusive, std::string_view type) {
  std::unique_lock lk(mu_);
  std::uint64_t id = 0;
  if (exclusive) {
    id = ++next_id_;
    wait_w_.emplace(id, clock_.now());
  }
  while (!grant(exclusive)) {
    std::string who = holdersLocked();
    // Read under the mutex that the wait gives up, so a release after the failed try changes the
    // counter and cannot be missed; a wakeup without a change goes back to sleep.
    std::uint64_t noted = wake_;
    if (!ctx.wait(lk, cv_, [&] { return wake_ != noted; })) {
      if (exclusive) {
        wait_w_.erase(id);
        // Shared requests this one held back may go now.
        signal();
      }
      return base::Error(fmt::format("node busy: gave up waiting for {} to finish", who));
    }
  }
  auto it = held_.find(type);
  if (it == held_.end()) it = held_.emplace(std::string(type), 0).first;
  ++it->second;
  // A record left here would count as overdue after two minutes and hold back every later shared
  // request.
  if (exclusive) wait_w_.erase(id);
  return base::ok();
}

void Lock::release(bool exclusive, std::string_view type) {
  std::lock_guard lk(mu_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  // The entry goes with its last holder: with two holders of "b.y", the first release leaves a
  // count of 1 and the name stays listed.
  if (auto it = held_.find(type); it != held_.end() && --it->second < 1) held_.erase(it);
  signal();
}

std::string Lock::holders() const {
  std::lock_guard lk(mu_);
  return holdersLocked();
}

bool Lock::grant(bool exclusive) {
  if (exclusive) {
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  if (writer_ || writerOverdue()) return false;
  ++readers_;
  return true;
}

bool Lock::writerOverdue() const {
  auto now = clock_.now();
  for (const auto& [id, since] : wait_w_) {
    // Strictly more than the limit: after 120 s shared requests still pass, after 121 s they are
    // held back.
    if (now - since > kWriterWaitLimit) return true;
  }
  return false;
}

void Lock::signal() {
  ++wake_;
  cv_.notify_all();
}

std::string Lock::holdersLocked() const {
  if (held_.empty()) return "another job";
  std::string out;
  for (const auto& [type, n] : held_) {
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

Lock& LockSet::get(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(name);
  if (it == locks_.end())
    it = locks_.emplace(std::string(name), std::make_unique<Lock>(clock_)).first;
  // The reference stays valid after the mutex is let go, since entries are not erased and the map
  // holds only a pointer to each lock.
  return *it->second;
}

}  // namespace quillmar::jobs
