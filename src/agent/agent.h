// The running agent: built from its configuration file, run until the shutdown context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "controller/client.h"
#include "execx/execx.h"
#include "jobs/catalogue.h"
#include "jobs/registry.h"
#include "jobs/runner.h"
#include "metrics/metrics.h"
#include "procs/procs.h"
#include "services/services.h"
#include "shield/client.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::agent {

// The agent's version, as `version` prints it and the controller sees it.
inline constexpr std::string_view kVersion = "1.0.6";

// Waits and paths that tests replace.
struct Options {
  const base::Clock* clock = &base::real_clock();
  std::string os_release = "/etc/os-release";
  // The shield daemon's control socket and the block lists file it reads.
  std::string shield_socket = shield::kSocketPath;
  std::string shield_lists = shield::kListsPath;
  // The heartbeat's period.
  std::chrono::nanoseconds heartbeat_every = std::chrono::seconds(30);
  // The time limit of a job type (jobTimeout).
  std::chrono::nanoseconds (*job_timeout)(std::string_view type) = nullptr;
};

// Tasks that run on their own threads and are awaited as a group.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn);
  // True when every task finished within d.
  bool wait_for(std::chrono::nanoseconds d);

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the background tasks, enrols when the node has no token yet, and runs the loops until
  // ctx ends.
  base::Result<void> Run(const base::Context& ctx);

  config::Config Cfg;
  std::string CfgPath;

  // The job registry, for tests that add handlers of their own.
  jobs::Registry& registry() { return *registry_; }

  // Queues what the service monitor did for the next heartbeat; only the newest 200 are kept.
  void QueueEvents(std::vector<services::Event> events);

 private:
  friend base::Result<std::unique_ptr<Agent>> New(const std::string& config_path,
                                                  const base::Logger& log, Options opts);
  explicit Agent(const base::Logger& log, Options opts);

  base::Result<void> enroll(const base::Context& ctx);
  void saveConfigUntilDone(const base::Context& ctx);
  void pollLoop(const base::Context& ctx);
  void jobTask(const controller::Job& job);

  void heartbeatLoop(const base::Context& ctx);
  void heartbeat(const base::Context& ctx);
  std::optional<shield::Report> shieldReport();
  void shieldSent(const std::optional<shield::Report>& report);
  void fetchShieldLists(const base::Context& ctx, const std::string& announced);

  Options opts_;
  execx::OS os_;
  std::unique_ptr<sys::Env> env_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<jobs::Registry> registry_;
  std::unique_ptr<jobs::Runner> runner_;
  std::optional<controller::Client> client_;
  std::unique_ptr<metrics::Collector> metrics_;
  std::unique_ptr<services::Manager> services_;
  std::unique_ptr<procs::Manager> procs_;
  base::Logger log_;

  std::mutex inflight_mu_;
  std::set<std::string, std::less<>> inflight_;

  // Places of the pending queue taken by accepted jobs.
  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  size_t pending_ = 0;
  size_t pending_cap_ = 0;

  // Service events waiting for the next heartbeat, oldest first.
  std::mutex evMu_;
  std::deque<services::Event> events_;

  // Shield report cursors (the newest minute and event already delivered) and the time of the
  // last block lists download attempt.
  std::mutex shMu_;
  std::int64_t shMinute_ = 0;
  std::int64_t shEvent_ = 0;
  std::optional<base::Clock::Steady::time_point> shListsTry_;

  // The run's own context: ended by the caller's, or by the agent's destruction, which then
  // waits for the tasks below.
  std::optional<base::Context> life_;
  TaskGroup jobs_;
  TaskGroup background_;
};

// Builds the agent: configuration, environment, state store, the job catalogue, the controller
// client and the runner. Starts nothing and contacts nobody.
base::Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log,
                                         Options opts = {});

// PRETTY_NAME of the os-release file without its quotes; "linux" when there is none.
std::string osRelease(const std::string& path = "/etc/os-release");

// The time limit of a job type.
std::chrono::nanoseconds jobTimeout(std::string_view type);

}  // namespace quillmar::agent
