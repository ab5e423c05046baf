#include "shield/relay_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

// A kept key is read back; a file that holds anything else, or none, gives no key. New keys are
// keys, and never the same twice.
TEST(RelayKey, ReadBackOnlyWhenTheFileHoldsAKey) {
  testing::TempDir dir;
  const std::string path = dir.sub("relay.key");
  auto none = ReadRelayKey(path);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, "");
  auto made = NewRelayKey();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(IsRelayKey(*made)) << *made;
  EXPECT_NE(*NewRelayKey(), *made);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {*made + "\n", *made},
      {*made, *made},
      {"", ""},
      {"short\n", ""},
      {std::string(64, 'G') + "\n", ""},
      {std::string(64, 'A') + "\n", ""},
      {*made + "\n\n", ""},
      {" " + *made + "\n", ""},
      {std::string(4096, 'a'), ""},
  };
  for (const auto& c : cases) {
    dir.write("relay.key", c.text);
    auto got = ReadRelayKey(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A request carries the key in the header or as the first key= of its query; the daemon reads
// the file again when a value does not match and the file changed. Before there is a key file
// every request is taken; a file without a key matches nothing.
TEST(RelayKey, CarriedInTheHeaderOrFirstInTheQuery) {
  testing::TempDir dir;
  const std::string path = dir.sub("relay.key");
  const std::string key(64, 'a'), other(64, 'b');
  // As the agent writes it: a new file in place of the old.
  auto put = [&](const std::string& text) {
    std::filesystem::rename(dir.write("relay.key.new", text), path);
  };
  RelayKey relay(path);
  // No key made yet: the web server's rules carry none, and are taken as they were.
  EXPECT_TRUE(relay.Carried("", "ip=192.0.2.1"));
  put(key + "\n");
  struct Case {
    std::string header, query;
    bool want;
  };
  const Case cases[] = {
      {key, "", true},
      {"", "key=" + key + "&ip=192.0.2.1&host=a.test", true},
      {"", "ip=192.0.2.1&key=" + key, true},
      {other, "key=" + key, true},
      {"", "key=" + other + "&key=" + key, false},
      {"", "xkey=" + key, false},
      {"", "key=" + key.substr(1), false},
      {key.substr(0, 63) + "A", "", false},
      {"", "ip=192.0.2.1&host=a.test", false},
      {"", "key=&ip=192.0.2.1", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay.Carried(c.header, c.query), c.want) << c.header << " ? " << c.query;
  }
  // The agent made a new key after the daemon read the old one.
  put(other + "\n");
  EXPECT_TRUE(relay.Carried(other, ""));
  EXPECT_FALSE(relay.Carried(key, ""));
  put("not a key\n");
  EXPECT_FALSE(relay.Carried("not a key", ""));
  EXPECT_FALSE(relay.Carried(other, ""));
}

}  // namespace
}  // namespace quillmar::shield
