// The running agent: built from its configuration file, run until the shutdown context ends.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::agent {

// The agent's version, as `version` prints it and the controller sees it.
inline constexpr std::string_view kVersion = "1.0.6";

// Waits and paths that tests replace.
struct Options {
  const base::Clock* clock = &base::real_clock();
  std::string os_release = "/etc/os-release";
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

 private:
  friend base::Result<std::unique_ptr<Agent>> New(const std::string& config_path,
                                                  const base::Logger& log, Options opts);
  explicit Agent(const base::Logger& log, Options opts);

  base::Result<void> enroll(const base::Context& ctx);
  void saveConfigUntilDone(const base::Context& ctx);
  void pollLoop(const base::Context& ctx);
  void jobTask(const controller::Job& job);

  Options opts_;
  execx::OS os_;
  std::unique_ptr<sys::Env> env_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<jobs::Registry> registry_;
  std::unique_ptr<jobs::Runner> runner_;
  std::optional<controller::Client> client_;
  base::Logger log_;

  std::mutex inflight_mu_;
  std::set<std::string, std::less<>> inflight_;

  // Places of the pending queue taken by accepted jobs.
  std::mutex pending_mu_;
  std::condition_variable_any pending_cv_;
  size_t pending_ = 0;
  size_t pending_cap_ = 0;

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
