// The clock that waits and time stamps go through, so that tests can drive time by hand.
#pragma once

#include <chrono>

#include "base/context.h"

namespace quillmar::base {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using System = std::chrono::system_clock;

  virtual ~Clock() = default;
  // Monotonic time for intervals and deadlines.
  virtual Steady::time_point now() const = 0;
  // Wall-clock time for records and logs.
  virtual System::time_point wall() const = 0;
  // Waits for d, or until ctx ends. True when the full time passed.
  virtual bool sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;
};

// The real clock.
const Clock& real_clock();

}  // namespace quillmar::base
