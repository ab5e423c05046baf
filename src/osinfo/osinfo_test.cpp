#include "osinfo/osinfo.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace quillmar::osinfo {
namespace {

TEST(Osinfo, Releases) {
  struct Case {
    const char* os_release;  // nullptr: no file
    const char* major;
    const char* postfix_type;
  };
  const Case cases[] = {
      {"NAME=\"X\"\nVERSION_ID=\"9.4\"\n", "9", "hash"},
      {"VERSION_ID=9.4\n", "9", "hash"},
      {"VERSION_ID= \"10.0\" \nVERSION_ID=9\n", "10", "lmdb"},
      {"VERSION_ID=10\n", "10", "lmdb"},
      {"version_id=10\nNAME=x\n", "", "hash"},
      {nullptr, "", "hash"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    if (c.os_release) root.write("etc/os-release", c.os_release);
    EXPECT_EQ(Major(root.str()), c.major) << (c.os_release ? c.os_release : "missing");
    EXPECT_EQ(PostfixMap(root.str()).first, c.postfix_type);
    EXPECT_EQ(PostfixMap(root.str()).second,
              std::string(".") + (c.postfix_type[0] == 'h' ? "db" : "lmdb"));
  }
}

TEST(Osinfo, RedisUnit) {
  testing::TempDir root;
  EXPECT_EQ(RedisUnit(root.str()), "redis");  // no release: 9 or below
  root.write("etc/os-release", "VERSION_ID=\"10.1\"\n");
  EXPECT_EQ(RedisUnit(root.str()), "valkey");
  root.write("usr/lib/systemd/system/valkey.service", "");
  EXPECT_EQ(RedisUnit(root.str()), "valkey");
  root.write("etc/systemd/system/redis.service", "");
  EXPECT_EQ(RedisUnit(root.str()), "redis");
}

}  // namespace
}  // namespace quillmar::osinfo
