/*
 * Reads time from the standard steady and system clocks and leaves sleeping to the context,
 * through one stateless instance built on first use.
 */
#include "base/clock.h"

namespace quillmar::base {

namespace {

class RealClock final : public Clock {
 public:
  Steady::time_point now() const override { return Steady::now(); }
  System::time_point wall() const override { return System::now(); }
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    return ctx.sleep_for(d);
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quillmar::base
