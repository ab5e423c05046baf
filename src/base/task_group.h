// Tasks that run on threads of their own and are awaited as a group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillmar::base {

// Owns its threads: destruction joins every task still running, so a task never outlives the
// group (nor what the group's owner lent it).
class task_group {
 public:
  task_group() = default;
  ~task_group();
  task_group(const task_group&) = delete;
  task_group& operator=(const task_group&) = delete;

  // Starts fn on a thread of its own. Finished tasks are reaped here.
  void spawn(std::function<void()> fn);
  // True when every task finished within d.
  bool wait_for(std::chrono::nanoseconds d);
  // The number of tasks started and not finished.
  std::size_t running() const;

 private:
  struct task {
    std::jthread thread;
    bool done = false;
  };
  void reap();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
  std::size_t running_ = 0;
};

}  // namespace quillmar::base
