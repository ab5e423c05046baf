// The cage configuration as the set-user-id launcher reads it: what the accounts manager writes
// is read back, and files it must not trust or cannot parse are refused.
#include "cageconf/cageconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace quillmar::cageconf {
namespace {

// Success gives "", so comparing with "" asserts that the file loaded.
std::string errText(const base::Result<Users>& r) {
  return r.ok() ? "" : r.error().message();
}

// Writes text at dir/name with mode (and owner when root), returns its path.
std::string writeConfig(const quillmar::testing::TempDir& dir, const std::string& name,
                        std::string_view text, mode_t mode = 0600) {
  const std::string path = dir.write(name, text);
  // The mode is set explicitly because LoadConfig judges the permission bits, which must be
  // exactly those the test asks for.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

TEST(LoadConfig, ReadsWhatIsWritten) {
  quillmar::testing::TempDir dir;
  Config cfg;
  // 4294967294 is the largest id Validate accepts and does not fit in 32 signed bits, so it shows
  // that ids survive the round trip at full width. Bob is added before alice, yet alice comes
  // first in the text because the map sorts by name.
  cfg.users["bob"] = {.uid = 4294967294, .gid = 1003, .home = "/home2/bob", .shell = false};
  cfg.users["alice"] = {.uid = 1001, .gid = 1002, .home = "/home/alice", .shell = true};
  const std::string text = Marshal(cfg);
  EXPECT_EQ(text,
            "{\n"
            "  \"users\": {\n"
            "    \"alice\": {\n"
            "      \"uid\": 1001,\n"
            "      \"gid\": 1002,\n"
            "      \"home\": \"/home/alice\",\n"
            "      \"shell\": true\n"
            "    },\n"
            "    \"bob\": {\n"
            "      \"uid\": 4294967294,\n"
            "      \"gid\": 1003,\n"
            "      \"home\": \"/home2/bob\",\n"
            "      \"shell\": false\n"
            "    }\n"
            "  }\n"
            "}\n");
  // None of these modes has a bit of 022 set, so group and others may read the file but not write
  // it: 0644 & 022 is 0.
  for (mode_t mode : {0600, 0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    auto users = LoadConfig(writeConfig(dir, "cage.json", text, mode));
    ASSERT_TRUE(users.ok()) << users.error().message();
    ASSERT_EQ(users->size(), 2u);
    const User& alice = users->at("alice");
    EXPECT_EQ(alice.uid, 1001);
    EXPECT_EQ(alice.gid, 1002);
    EXPECT_EQ(alice.home, "/home/alice");
    EXPECT_TRUE(alice.shell);
    EXPECT_EQ(users->at("bob").uid, 4294967294);
    // A user the file does not name is not caged.
    EXPECT_FALSE(users->contains("carol"));
  }
  // No file: nobody is caged.
  auto none = LoadConfig(dir.sub("missing.json"));
  // A missing file must be told apart from a failed load: ENOENT is the one open error that
  // LoadConfig turns into an empty, successful result.
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// A file that someone besides root may change would let an account rewrite its own cage.
TEST(LoadConfig, RefusesAFileOthersMayChange) {
  quillmar::testing::TempDir dir;
  // The text itself is valid, so a refusal below can come only from the owner or mode check.
  const std::string good = R"({"users": {"alice": {"uid": 1001, "gid": 1001,
      "home": "/home/alice", "shell": false}}})";
  // Each mode lets group, others or both write: 0620 & 022 leaves 020, 0602 leaves 002 and 0777
  // leaves 022. One such bit is enough for a refusal.
  for (mode_t mode : {0620, 0602, 0666, 0622, 0777}) {
    SCOPED_TRACE(mode);
    const std::string path = writeConfig(dir, "cage.json", good, mode);
    EXPECT_EQ(errText(LoadConfig(path)),
              "cage config: " + path + " must be owned by root and not writable by others");
  }
  // Only this second half needs root, since an ordinary user cannot change a file's owner; the
  // mode cases above have already run by then.
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = writeConfig(dir, "cage.json", good, 0600);
  // With mode 0600 the permission test passes, so the owner alone causes the refusal: 65534 is
  // neither root nor the effective user, which is 0 here.
  ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
  EXPECT_EQ(errText(LoadConfig(path)),
            "cage config: " + path + " must be owned by root and not writable by others");
  ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);  // a group of its own changes nothing
  EXPECT_EQ(errText(LoadConfig(path)), "");
}

TEST(LoadConfig, RefusesMalformedFiles) {
  quillmar::testing::TempDir dir;
  struct Case {
    std::string text, err;
  };
  // The expected texts follow the wording of Go's encoding/json, and the comparison is exact.
  // Field paths leave out the map key, so a bad uid for alice is reported as "users.uid". An empty
  // file is a parse error, unlike a missing one.
  const std::vector<Case> cases = {
      {"", "cage config: unexpected end of JSON input"},
      {"{\"users\": {\"alice\": ", "cage config: unexpected end of JSON input"},
      {"[]", "cage config: json: cannot unmarshal array into Go value of type cageconf.Config"},
      {R"({"users": []})",
       "cage config: json: cannot unmarshal array into field \"users\" of type "
       "map[string]cageconf.User"},
      {R"({"users": {"alice": {"uid": "1001"}}})",
       "cage config: json: cannot unmarshal string into field \"users.uid\" of type int64"},
      {R"({"users": {"alice": {"uid": 1.5}}})",
       "cage config: json: cannot unmarshal number 1.5 into field \"users.uid\" of type int64"},
      {R"({"users": {"alice": {"uid": 99999999999999999999}}})",
       "cage config: json: cannot unmarshal number 99999999999999999999 into field \"users.uid\" "
       "of type int64"},
      {R"({"users": {"alice": {"home": 7}}})",
       "cage config: json: cannot unmarshal number into field \"users.home\" of type string"},
      {R"({"users": {"alice": {"shell": "yes"}}})",
       "cage config: json: cannot unmarshal string into field \"users.shell\" of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The default mode 0600 gets each file past the owner and mode check, so the decoder is what
    // fails.
    auto r = LoadConfig(writeConfig(dir, "cage.json", c.text));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(errText(r), c.err);
  }
  // Another read failure comes back as it is.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0700), 0);
  // A directory can be opened read-only and mode 0700 passes the permission check, so the failure
  // comes from the read itself. Only decode errors get the "cage config" prefix, which is why it
  // is absent here.
  EXPECT_EQ(errText(LoadConfig(dir.str())), "read " + dir.str() + ": is a directory");
}

}  // namespace
}  // namespace quillmar::cageconf
