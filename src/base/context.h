// Context: cancellation and deadline, handed by reference to everything that can block.
//
// A Context is a cheap handle (copies share one state). A child ends when its parent ends, when it
// is cancelled, or at its deadline; the error then says which ("context canceled" with kind
// errc::canceled, "context deadline exceeded" with kind errc::deadline). Deadlines are enforced by
// one process-wide timer thread, so a context reaches its end on time even when nobody polls it:
// callbacks registered with on_done() run and waits on stop_token() wake up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace quillmar::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The root context: never ends.
  static Context background();

  // A child that ends when this context ends or when cancel() is called on it.
  Context with_cancel() const;
  // A child that also ends at the deadline (the earlier of it and this context's deadline).
  Context with_deadline(TimePoint deadline) const;
  Context with_timeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and its children with "context canceled". No effect once ended.
  void cancel() const;

  bool done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> err() const;
  // The result form of err(): ok while the context runs.
  Result<void> check() const;
  std::optional<TimePoint> deadline() const;
  // Time left until the deadline (nullopt without one; zero or negative once passed).
  std::optional<std::chrono::nanoseconds> remaining() const;

  // A token that is stopped when the context ends; use it with std::condition_variable_any and
  // std::stop_callback.
  std::stop_token stop_token() const;

  // Waits for d or until the context ends. True when the full time passed.
  bool sleep_for(std::chrono::nanoseconds d) const;
  // Waits until pred() holds (true) or the context ends (false); lk guards pred's data and cv is
  // notified by whoever changes it.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lk, stop_token(), std::move(pred));
  }
  // As wait(), but gives up at the time point too (false).
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                  TimePoint until, Pred pred) const {
    return cv.wait_until(lk, stop_token(), until, std::move(pred));
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Errors that a context gives when it ends.
Error canceled_error();
Error deadline_error();

}  // namespace quillmar::base
