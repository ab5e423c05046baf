#include "base/task_group.h"

namespace quillmar::base {

task_group::~task_group() {
  std::list<task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.splice(tasks.end(), tasks_);
  }
  tasks.clear();  // joins, outside the lock the tasks take when they finish
}

void task_group::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reap();
  auto& t = tasks_.emplace_back();
  ++running_;
  t.thread = std::jthread([this, &t, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(mu_);
    t.done = true;
    --running_;
    cv_.notify_all();
  });
}

void task_group::reap() {
  // A finished task's thread has left fn and only returns from its lambda: joining is immediate.
  tasks_.remove_if([](task& t) { return t.done; });
}

bool task_group::wait_for(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

std::size_t task_group::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace quillmar::base
