// The poll loop: asks the controller for as many jobs as the node can accept, acknowledges each
// batch, runs every job on a task of its own through the locking runner under its type's time
// limit, and reports the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "controller/client.h"
#include "jobs/registry.h"
#include "jobs/runner.h"

namespace quillmar::agent {

class Poller {
 public:
  Poller(controller::Client& client, jobs::Runner& runner, const jobs::Registry& reg,
         const base::Logger& log, const base::Clock& clock);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls until ctx ends, then waits for the running jobs, at most kShutdownJobWait. True when
  // every job finished (report included) within that wait.
  bool Run(const base::Context& ctx, int concurrency);

  static constexpr std::chrono::nanoseconds kShutdownJobWait = std::chrono::minutes(2);
  // Longest job id accepted from the controller.
  static constexpr std::size_t kMaxJobIdBytes = 128;

  // Whether a job id from the controller may be run, stored and reported: not empty, at most
  // kMaxJobIdBytes, no control characters.
  static bool AcceptableId(std::string_view id);

 private:
  void jobTask(const controller::Job& job);

  controller::Client& client_;
  jobs::Runner& runner_;
  const jobs::Registry& reg_;
  base::Logger log_;
  const base::Clock& clock_;

  std::mutex inflight_mu_;
  std::set<std::string, std::less<>> inflight_;

  // Places of the pending queue taken by accepted jobs.
  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  std::size_t pending_ = 0;
  std::size_t pending_cap_ = 0;

  // Declared last: destroyed (joined) before the state the tasks use.
  base::task_group acks_;
  base::task_group jobs_;
};

}  // namespace quillmar::agent
