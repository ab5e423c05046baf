/*
 * Both clock readings are fixed starting points plus one shared offset, guarded by a mutex.
 * Sleepers wait on a condition variable until an advance carries the offset far enough or their
 * context stops; the same variable signals changes in the sleeper count to waiting tests.
 */
#include "testing/fake_clock.h"

namespace quillmar::testing {

FakeClock::FakeClock() : FakeClock(System::now()) {}

FakeClock::FakeClock(System::time_point wall_start)
    : steady_base_(Steady::now()), wall_base_(wall_start) {}

base::Clock::Steady::time_point FakeClock::now() const {
  std::lock_guard lk(mu_);
  return steady_base_ + std::chrono::duration_cast<Steady::duration>(offset_);
}

base::Clock::System::time_point FakeClock::wall() const {
  std::lock_guard lk(mu_);
  return wall_base_ + std::chrono::duration_cast<System::duration>(offset_);
}

bool FakeClock::sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  sleeps_.push_back(d);
  // The deadline is relative to the offset at the call: 5 s asked at offset 10 s wakes at 15 s.
  auto until = offset_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = cv_.wait(lk, ctx.stop_token(), [&] { return offset_ >= until; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

bool FakeClock::wait_for_sleepers(size_t n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleepers_ >= n; });
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

}  // namespace quillmar::testing
