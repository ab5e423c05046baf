/*
 * Ends contexts on cancel, on a parent's end or at a deadline, all through a shared State: a
 * reason that is set once, and a stop source that wakes waiters and runs callbacks. A child hangs
 * a stop callback on its parent's token, so an end travels down the tree. Deadlines wait in a
 * queue ordered by time, worked through by one thread that the first entry starts. The queue holds
 * weak references, so a pending deadline keeps no context alive.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace quillmar::base {

namespace {
enum Reason : int { reason_running = 0, reason_canceled = 1, reason_deadline = 2 };
}

struct Context::State {
  std::stop_source src;
  std::optional<TimePoint> deadline;
  std::atomic<int> reason{reason_running};
  // Keeps the parent alive while the child lives, so its deadline and token stay valid.
  std::shared_ptr<State> parent;
  // Declared last, so destroyed first: the callback is deregistered while the source, reason and
  // parent it uses still exist.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_parent;

  explicit State(bool stoppable)
      : src(stoppable ? std::stop_source() : std::stop_source(std::nostopstate)) {}

  // The first reason wins; a later call leaves it as it is. It is stored before the stop request
  // because children's callbacks read it during that request.
  void end(int why) {
    int expected = reason_running;
    reason.compare_exchange_strong(expected, why);
    src.request_stop();
  }

  bool expired_now() const { return deadline && Clock::now() >= *deadline; }
};

namespace {

// One thread for the deadlines of all contexts of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      const auto it = queue_.emplace(when, std::move(s));
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      }
      // The thread sleeps until the earliest deadline: only a new earliest one changes its wait.
      if (it != queue_.begin()) return;
    }
    cv_.notify_all();
  }

 private:
  DeadlineTimer() = default;

  // Holds mu_ except while waiting or ending a context. Entries are erased here alone, so the
  // queue cannot become empty during the timed wait below.
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      // A context that went away before its deadline leaves its entry behind; each would wake
      // this thread once more when due (a rebuild's thousands of commands, minutes later).
      if (queue_.begin()->second.expired()) {
        queue_.erase(queue_.begin());
        continue;
      }
      auto next = queue_.begin()->first;
      if (Context::Clock::now() < next) {
        // Wakes early only for a stop or an earlier entry: waiting for 8 s, a new 5 s deadline
        // makes the loop start over with that one.
        cv_.wait_until(lk, st, next, [&] { return queue_.begin()->first < next; });
        continue;
      }
      auto weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Ending a context runs its stop callbacks on this thread; one that sets a new deadline
      // calls add(), which needs mu_.
      lk.unlock();
      if (auto s = weak.lock()) s->end(reason_deadline);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

}  // namespace

Error canceled_error() {
  return Error(errc::canceled, "context canceled");
}
Error deadline_error() {
  return Error(errc::deadline, "context deadline exceeded");
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>(false);
  return Context(root);
}

Context Context::with_cancel() const {
  auto child = std::make_shared<State>(true);
  child->parent = s_;
  child->deadline = s_->deadline;
  // The background root can never stop, so its children need no callback. If the parent has
  // already ended, registering runs the callback at once and the child starts out ended.
  if (s_->src.stop_possible()) {
    State* raw = child.get();
    State* parent = s_.get();
    child->on_parent = std::make_unique<std::stop_callback<std::function<void()>>>(
        s_->src.get_token(), std::function<void()>([raw, parent] {
          int why = parent->reason.load();
          raw->end(why == reason_running ? reason_canceled : why);
        }));
  }
  return Context(std::move(child));
}

Context Context::with_deadline(TimePoint deadline) const {
  Context c = with_cancel();
  // With 10 s inherited, asking for 30 s changes nothing and queues nothing: the parent's end
  // reaches this child.
  if (!c.s_->deadline || deadline < *c.s_->deadline) {
    c.s_->deadline = deadline;
    if (Clock::now() >= deadline) {
      c.s_->end(reason_deadline);
    } else {
      DeadlineTimer::instance().add(deadline, c.s_);
    }
  }
  return c;
}

Context Context::with_timeout(std::chrono::nanoseconds timeout) const {
  return with_deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

void Context::cancel() const {
  if (s_->src.stop_possible()) s_->end(reason_canceled);
}

bool Context::done() const {
  if (s_->src.stop_requested()) return true;
  // The deadline may have passed before the timer thread got to it; the caller then ends the
  // context itself.
  if (s_->expired_now()) {
    s_->end(reason_deadline);
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  return s_->reason.load() == reason_deadline ? deadline_error() : canceled_error();
}

Result<void> Context::check() const {
  if (auto e = err()) return std::move(*e);
  return {};
}

std::optional<Context::TimePoint> Context::deadline() const {
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*s_->deadline - Clock::now());
}

std::stop_token Context::stop_token() const {
  return s_->src.get_token();
}

bool Context::sleep_for(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  // Nothing notifies this local cv: the wait ends by time or by the context's stop token.
  cv.wait_until(lk, stop_token(), until, [] { return false; });
  return !done() && Clock::now() >= until;
}

}  // namespace quillmar::base
