// A clock that moves only when the test advances it. Sleepers wake when the time they wait for is
// reached or their context ends; tests can wait until a number of sleepers are blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace quillmar::testing {

class FakeClock final : public base::Clock {
 public:
  FakeClock();
  // A clock whose wall time starts at wall_start.
  explicit FakeClock(System::time_point wall_start);

  Steady::time_point now() const override;
  System::time_point wall() const override;
  bool sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override;

  // Moves the time forward and wakes the sleepers whose time has come.
  void advance(std::chrono::nanoseconds d);
  // Blocks until at least n sleepers wait (or 10 s of real time pass: then false).
  bool wait_for_sleepers(size_t n) const;
  // Every duration passed to sleep(), in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::chrono::nanoseconds offset_{0};
  Steady::time_point steady_base_;
  System::time_point wall_base_;
  mutable size_t sleepers_ = 0;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

// A clock whose sleeps pass at once: each sleep moves the time on by its duration, unless the
// context has ended.
class StepClock final : public base::Clock {
 public:
  Steady::time_point now() const override { return t_; }
  System::time_point wall() const override { return System::time_point{}; }
  bool sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    if (ctx.done()) return false;
    t_ += d;
    return true;
  }

 private:
  mutable Steady::time_point t_{};
};

}  // namespace quillmar::testing
