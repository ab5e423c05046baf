#include "httpserver/workers.h"

#include <chrono>

namespace quillmar::httpserver::internal {

// Handler threads that have had no work for this long end.
constexpr auto kWorkerIdle = std::chrono::seconds(60);

void Workers::submit(Task task) {
  std::lock_guard lk(mu_);
  reap();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  auto it = threads_.emplace(threads_.end());
  it->thread = std::jthread([this, it] { loop(it); });
}

void Workers::join() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& w : threads_) w.thread.join();
  threads_.clear();
  stop_ = false;
}

void Workers::loop(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
    if (stop_) break;
    ++idle_;
    bool woke = cv_.wait_for(lk, kWorkerIdle, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  self->done = true;
}

void Workers::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quillmar::httpserver::internal
