// The job registry: every job type with its handler and its policy (locks and time limit).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::jobs {

class AccountWork;

// What a handler gives back: its result value as JSON text (empty when it has none) and, when it
// failed, the error. A handler may give both.
using Output = base::Partial<json::Raw>;

// A job handler: the job's context and its raw JSON payload (possibly empty) in, the output out.
// A handler should not throw; the runner and the local API turn an exception that escapes it
// into a failed job or a closed connection.
using Handler = std::function<Output(const base::Context& ctx, std::string_view payload)>;

// How a job takes the node lock.
enum class NodeLock {
  Shared,     // beside every other job but the exclusive ones
  Exclusive,  // alone on the node (a node-wide serial job)
  None,       // never
};

// How a job is ordered against the others and how long it may run. A type with a lock group takes
// its group lock exclusively and no node lock, whatever `node` says; a lock-free type takes no lock
// and no concurrency slot at all.
struct Policy {
  static constexpr std::chrono::nanoseconds kDefaultTimeLimit = std::chrono::minutes(30);

  std::string_view group{};
  NodeLock node = NodeLock::Shared;
  // Whether the job takes the lock of the account its payload names (lockKey).
  bool account_lock = true;
  bool lock_free = false;
  std::chrono::nanoseconds time_limit = kDefaultTimeLimit;
  // The job makes, suspends, resumes or removes the account itself: it does not run as the
  // account's work (AccountWork), whose end it is; the accounts manager ends that work itself
  // before it removes or suspends the account.
  bool lifecycle = false;

  // Jobs that only read: no lock and no slot.
  static constexpr Policy LockFree() { return Policy{.account_lock = false, .lock_free = true}; }
  // A node-wide serial job.
  static constexpr Policy Serial() { return Policy{.node = NodeLock::Exclusive}; }

  bool operator==(const Policy&) const = default;
};

// One registered job type.
struct JobType {
  std::string name;
  Policy policy;
  Handler handler;
};

// The account user name a payload concerns: the first non-empty of its text keys "owner",
// "username" and "account"."username"; empty when there is none or the payload is not a JSON
// object.
std::string lockKey(std::string_view payload);

// Filled once at start, before any job runs; read without a lock afterwards.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a job type. A type registered before is refused: the first registration stays, and
  // Check reports the refusal from then on.
  void Register(std::string type, Handler handler, Policy policy = {});
  // Fails with `job type "x" is registered twice` after a refused registration (the first one).
  base::Result<void> Check() const;

  // Every registered type, in ascending byte order.
  std::vector<std::string> Types() const;
  // The registered type of that name; nullptr when there is none.
  const JobType* Find(std::string_view type) const;
  // The type's policy; the default policy for an unregistered type.
  Policy PolicyOf(std::string_view type) const;
  // Whether the type runs alone on the node (NodeLock::Exclusive).
  bool Serial(std::string_view type) const;

  // Where the jobs of an account run as its work; set once, before any job runs. Without it
  // jobs run as no account's work.
  void Track(AccountWork& work) { work_ = &work; }
  // The registry set by Track (null before): for a job over many accounts, which enters each
  // account's work itself.
  AccountWork* Tracked() const { return work_; }

  // Runs the type's handler; an unregistered type fails with `unknown job type "x"`. A job that
  // names an account (lockKey) and is neither lock-free nor a lifecycle job runs as that
  // account's work: refused while an end of the account is in progress, and with a context that
  // the next end cancels (a handler that fails after that has the end's reason before its error:
  // "account NAME is being deleted: ..."). Every road of jobs (the runner, the local API) comes
  // through here. An exception thrown by the handler passes through to the caller. When the last
  // running job ends, the memory the jobs freed goes back to the system.
  Output Execute(const base::Context& ctx, std::string_view type, std::string_view payload) const;

 private:
  std::map<std::string, JobType, std::less<>> types_;
  std::optional<std::string> twice_;
  AccountWork* work_ = nullptr;
  mutable std::atomic<int> running_{0};
};

}  // namespace quillmar::jobs
