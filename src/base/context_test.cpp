#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context parent = root.with_cancel();
  Context child = parent.with_cancel();
  Context sibling = root.with_cancel();
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(is(*child.err(), errc::canceled));
  // A child made from an ended context is ended at once.
  EXPECT_TRUE(parent.with_cancel().done());
}

TEST(Context, DeadlineEndsWithoutPollingAndReachesChildren) {
  // Contexts gone before their deadlines, due before this one, do not hold it up.
  for (auto t : {10ms, 20ms, 30ms}) (void)Context::background().with_timeout(t);
  Context ctx = Context::background().with_timeout(50ms);
  Context child = ctx.with_cancel();
  std::atomic<bool> fired{false};
  std::stop_callback cb(child.stop_token(), [&] { fired = true; });
  auto start = Context::Clock::now();
  while (!fired && Context::Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx.err(), errc::deadline));
  // A later deadline on a child does not extend the parent's.
  EXPECT_EQ(ctx.with_timeout(1h).deadline(), ctx.deadline());
  EXPECT_TRUE(Context::background().with_timeout(-1s).done());
}

TEST(Context, SleepAndWaitReturnEarlyOnCancel) {
  Context ctx = Context::background().with_cancel();
  EXPECT_TRUE(ctx.sleep_for(1ms));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.sleep_for(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  EXPECT_FALSE(ctx.wait(lk, cv, [] { return false; }));
  EXPECT_TRUE(ctx.check().error().message() == "context canceled");
}

}  // namespace
}  // namespace quillmar::base
