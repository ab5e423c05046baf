// The runner of controller jobs: answers a job that already succeeded, orders the job against
// the others with the group, node and account locks, waits for a free concurrency slot, runs the
// handler with protection against exceptions, logs the outcome and records a successful job's id.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "controller/client.h"
#include "jobs/locks.h"
#include "jobs/registry.h"

namespace quillmar::jobs {

inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";

// The outcome of one job, as it is reported to the controller.
using JobResult = controller::JobResult;

// Where the ids of finished jobs are kept (the state store).
class DoneJobs {
 public:
  virtual ~DoneJobs() = default;
  virtual bool JobDone(std::string_view id) const = 0;
  virtual base::Result<void> MarkJobDone(std::string_view id) = 0;
};

template <class S>
concept DoneJobsStore = requires(S& s, const S& cs, std::string_view id) {
  { cs.JobDone(id) } -> std::convertible_to<bool>;
  { s.MarkJobDone(id) } -> std::same_as<base::Result<void>>;
};

class Runner {
 public:
  // store is any type with JobDone and MarkJobDone (the state store); it must outlive the runner.
  template <DoneJobsStore S>
  Runner(const Registry& reg, S& store, base::Logger log,
         const base::Clock& clock = base::real_clock())
      : Runner(reg, std::make_unique<Adapter<S>>(store), std::move(log), clock) {}
  Runner(const Registry& reg, std::unique_ptr<DoneJobs> store, base::Logger log,
         const base::Clock& clock = base::real_clock());
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Sets the number of concurrency slots; set once, before the first job. Until then no slots
  // are taken.
  void SetSlots(std::size_t concurrency);

  // Runs one controller job; ctx carries the job's time limit.
  JobResult Run(const base::Context& ctx, std::string_view id, std::string_view type,
                std::string_view payload);

 private:
  template <class S>
  class Adapter final : public DoneJobs {
   public:
    explicit Adapter(S& s) : s_(s) {}
    bool JobDone(std::string_view id) const override { return s_.JobDone(id); }
    base::Result<void> MarkJobDone(std::string_view id) override { return s_.MarkJobDone(id); }

   private:
    S& s_;
  };
  class Slots;

  // Execute, with an exception escaping the handler turned into an error.
  Output safeExecute(const base::Context& ctx, std::string_view id, std::string_view type,
                     std::string_view payload);

  const Registry& reg_;
  std::unique_ptr<DoneJobs> store_;
  base::Logger log_;
  const base::Clock& clock_;
  Lock node_;
  LockSet accounts_;
  LockSet groups_;
  std::mutex slots_mu_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace quillmar::jobs
