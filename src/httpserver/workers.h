// Internal to the package: the threads that run handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillmar::httpserver::internal {

// Handler threads: a thread is started whenever a task would otherwise wait (while fewer than
// max_threads run; zero: no limit, else the task waits for a thread), and ends after idle
// without work.
class Workers {
 public:
  using Task = std::function<void()>;

  explicit Workers(size_t max_threads = 0,
                   std::chrono::milliseconds idle = std::chrono::seconds(60))
      : max_threads_(max_threads), idle_for_(idle) {}
  ~Workers() { join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void submit(Task task);
  // Runs what is queued, then ends every thread.
  void join();

 private:
  struct Worker {
    std::jthread thread;
    bool done = false;
  };

  void loop(std::list<Worker>::iterator self);
  // Joins threads that have ended (each set done as its last step under the lock).
  void reap();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_for_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::list<Worker> threads_;
};

}  // namespace quillmar::httpserver::internal
