#include "httpserver/workers.h"

namespace quillmar::httpserver::internal {

void Workers::submit(Task task) {
  std::lock_guard lk(mu_);
  reap();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || (max_threads_ != 0 && threads_.size() >= max_threads_)) {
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
    bool woke = cv_.wait_for(lk, idle_for_, [&] { return stop_ || !queue_.empty(); });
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
