#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitsForTasksAndJoinsOnDestruction) {
  std::atomic<int> finished{0};
  std::latch release(1);
  {
    task_group g;
    g.spawn([&] { ++finished; });
    g.spawn([&] {
      release.wait();
      ++finished;
    });
    // One task is held: the wait runs out and reports it.
    EXPECT_FALSE(g.wait_for(20ms));
    EXPECT_EQ(g.running(), 1u);
    release.count_down();
    EXPECT_TRUE(g.wait_for(10s));
    EXPECT_EQ(g.running(), 0u);
    // Finished tasks are reaped by the next spawn; a task still running at destruction is joined.
    g.spawn([&] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  EXPECT_EQ(finished, 3);
}

}  // namespace
}  // namespace quillmar::base
