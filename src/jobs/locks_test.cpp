#include "jobs/locks.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace quillmar::jobs {
namespace {

using namespace std::chrono_literals;

base::Context soon(std::chrono::milliseconds d = 100ms) {
  return base::Context::background().with_timeout(d);
}

// Gives a thread that was just started time to reach its wait inside acquire.
void settle() {
  std::this_thread::sleep_for(100ms);
}

// Starts fn (which calls acquire) on a thread of its own; returns once it is about to call it.
std::jthread start(std::function<void()> fn) {
  std::atomic<bool> entering{false};
  std::jthread t([&entering, fn = std::move(fn)] {
    entering = true;
    fn();
  });
  while (!entering) std::this_thread::yield();
  settle();
  return t;
}

std::string fails_with(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(Lock, GiveUpNamesHoldersSortedOnce) {
  Lock l;
  ASSERT_TRUE(l.acquire(soon(), false, "b.y").ok());
  ASSERT_TRUE(l.acquire(soon(), false, "a.x").ok());
  ASSERT_TRUE(l.acquire(soon(), false, "b.y").ok());
  EXPECT_EQ(fails_with(l.acquire(soon(), true, "w.z")),
            "node busy: gave up waiting for a.x, b.y to finish");
  l.release(false, "b.y");
  EXPECT_EQ(l.holders(), "a.x, b.y");
  l.release(false, "b.y");
  EXPECT_EQ(l.holders(), "a.x");
  l.release(false, "a.x");
  EXPECT_EQ(l.holders(), "another job");
  // The failed exclusive request left nothing behind: the lock is free for anyone.
  ASSERT_TRUE(l.acquire(soon(), true, "w.z").ok());
  EXPECT_EQ(fails_with(l.acquire(soon(), false, "r")),
            "node busy: gave up waiting for w.z to finish");
  l.release(true, "w.z");
  ASSERT_TRUE(l.acquire(soon(), false, "r").ok());
  l.release(false, "r");
}

TEST(Lock, ReleaseWakesWaiter) {
  Lock l;
  ASSERT_TRUE(l.acquire(soon(), true, "a").ok());
  std::atomic<bool> got{false};
  std::jthread t([&] {
    auto ctx = base::Context::background().with_timeout(10s);
    got = l.acquire(ctx, true, "b").ok();
  });
  settle();
  EXPECT_FALSE(got);
  l.release(true, "a");
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(l.holders(), "b");
  l.release(true, "b");
}

// A shared request passes a waiting exclusive one until that has waited more than two minutes.
TEST(Lock, WriterWaitLimit) {
  struct Case {
    std::chrono::seconds waited;
    bool shared_passes;
  };
  for (Case c : {Case{60s, true}, Case{120s, true}, Case{121s, false}}) {
    SCOPED_TRACE(c.waited.count());
    testing::FakeClock clock;
    Lock l(clock);
    ASSERT_TRUE(l.acquire(soon(), false, "s.a").ok());
    std::atomic<bool> writer{false};
    std::jthread w = start([&] {
      writer = l.acquire(base::Context::background().with_timeout(10s), true, "w.x").ok();
    });
    clock.advance(c.waited);
    auto r = l.acquire(soon(), false, "s.b");
    if (c.shared_passes) {
      ASSERT_TRUE(r.ok());
      l.release(false, "s.b");
    } else {
      EXPECT_EQ(fails_with(r), "node busy: gave up waiting for s.a to finish");
      // Held back until the writer has had its turn.
      std::atomic<int> order{0};
      std::atomic<int> shared_at{0}, writer_done_at{0};
      std::jthread s([&] {
        if (l.acquire(base::Context::background().with_timeout(10s), false, "s.c").ok()) {
          shared_at = ++order;
          l.release(false, "s.c");
        }
      });
      settle();
      EXPECT_EQ(shared_at, 0);
      l.release(false, "s.a");
      w.join();
      ASSERT_TRUE(writer);
      writer_done_at = ++order;
      l.release(true, "w.x");
      s.join();
      EXPECT_EQ(writer_done_at, 1);
      EXPECT_EQ(shared_at, 2);
      continue;
    }
    l.release(false, "s.a");
    w.join();
    EXPECT_TRUE(writer);
    l.release(true, "w.x");
  }
}

// An overdue exclusive request that gives up lets the shared requests it held back through.
TEST(Lock, OverdueWriterGivingUpWakesShared) {
  testing::FakeClock clock;
  Lock l(clock);
  ASSERT_TRUE(l.acquire(soon(), false, "s.a").ok());
  auto wctx = base::Context::background().with_cancel();
  std::string werr;
  std::jthread w = start([&] { werr = fails_with(l.acquire(wctx, true, "w.x")); });
  clock.advance(121s);
  std::atomic<bool> shared{false};
  std::jthread s([&] {
    shared = l.acquire(base::Context::background().with_timeout(10s), false, "s.b").ok();
  });
  settle();
  EXPECT_FALSE(shared);
  wctx.cancel();
  w.join();
  s.join();
  EXPECT_EQ(werr, "node busy: gave up waiting for s.a to finish");
  EXPECT_TRUE(shared);
  EXPECT_EQ(l.holders(), "s.a, s.b");
  l.release(false, "s.a");
  l.release(false, "s.b");
}

TEST(LockSet, SameNameSameLock) {
  LockSet set;
  Lock& a = set.get("bob");
  EXPECT_EQ(&a, &set.get("bob"));
  EXPECT_NE(&a, &set.get("alice"));
}

}  // namespace
}  // namespace quillmar::jobs
