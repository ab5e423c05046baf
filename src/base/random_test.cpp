#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace quillmar::base {
namespace {

TEST(RandomBytes, FillsWithFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto b = random_bytes(16);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_EQ(b->size(), 16u);
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(random_bytes(0)->size(), 0u);
}

}  // namespace
}  // namespace quillmar::base
