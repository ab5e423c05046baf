#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/tempdir.h"

namespace quillmar::config {
namespace {

using quillmar::testing::TempDir;

TEST(ControllerURL, Rules) {
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"https://panel.example.com", ""},
      {"https://panel.example.com:8443/base/?x=1", ""},
      {"HTTPS://panel.example.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.5.5.5", ""},
      {"http://[::1]:9000/", ""},
      {"http://LOCALHOST", ""},
      {"http://localhost.example.com", "HTTP is allowed only for an exact loopback destination"},
      {"http://10.0.0.1", "HTTP is allowed only for an exact loopback destination"},
      {"http://[::ffff:10.0.0.1]", "HTTP is allowed only for an exact loopback destination"},
      {"", "URL must not be empty or contain surrounding whitespace"},
      {" https://a.example", "URL must not be empty or contain surrounding whitespace"},
      {"https://a.example\n", "URL must not be empty or contain surrounding whitespace"},
      {"https://user:secret@a.example", "URL userinfo is not allowed"},
      {"http://user@127.0.0.1", "URL userinfo is not allowed"},
      {"ftp://a.example", "controller URL must use HTTPS, or HTTP to loopback"},
      {"a.example/path", "URL must contain a valid hostname"},
      {"https:a.example", "URL must contain a valid hostname"},
      {"https://", "URL must contain a valid hostname"},
      {"a.example:443", "URL must contain a valid hostname"},
      {"1.2.3.4:443",
       "parse URL: parse \"1.2.3.4:443\": first path segment in URL cannot contain colon"},
      {"://a.example", "parse URL: parse \"://a.example\": missing protocol scheme"},
      {"https://a.example:x",
       "parse URL: parse \"https://a.example:x\": invalid port \":x\" after host"},
      {"https://[::1", "parse URL: parse \"https://[::1\": missing ']' in host"},
      {"https://a b.example",
       "parse URL: parse \"https://a b.example\": invalid character \" \" in host name"},
      {"https://a.example/%zz",
       "parse URL: parse \"https://a.example/%zz\": invalid URL escape \"%zz\""},
      {"https://a.example/\x7f",
       "parse URL: parse \"https://a.example/\\x7f\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = ValidateControllerURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << (r.ok() ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().message(), c.err) << c.url;
    }
  }
}

TEST(ControllerURL, LoopbackHosts) {
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  EXPECT_TRUE(IsLoopbackHost("127.255.0.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("localhost."));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("::2"));
  EXPECT_FALSE(IsLoopbackHost(""));
}

TEST(Config, LoadFillsDefaultsAndValidates) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {R"({"controllers":["https://c.example"],"node_token":"standalone","extra":1})", ""},
      {R"({"node_token":"t"})", "config: at least one controller URL is required"},
      {R"({"controllers":[],"node_token":"standalone"})",
       "config: at least one controller URL is required"},
      {R"({"controllers":["https://c.example","http://c.example"],"node_token":"t"})",
       "config: invalid controller URL \"http://c.example\": HTTP is allowed only for an exact "
       "loopback destination"},
      {R"({"controllers":["https://c.example"]})",
       "config: node_token or enroll_token is required"},
      {R"({"controllers":["https://c.example"],"enroll_token":"e","quota_tool":"XFS"})",
       "config: quota_tool must be xfs, setquota or none"},
  };
  for (const auto& c : cases) {
    std::string path = dir.write("agent.json", c.body);
    auto r = Load(path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->concurrency, 4);
      EXPECT_EQ(r->home_base, "/home");
      EXPECT_EQ(r->quota_tool, "xfs");
      EXPECT_EQ(r->quota_mount, "/home");
      EXPECT_EQ(r->local_socket, "/run/quillmar/agent.sock");
      EXPECT_EQ(r->state_path, "/var/lib/quillmar/state.json");
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }

  std::string path = dir.write("c.json", R"({"controllers":["https://c.example"],"node_token":"t",
    "concurrency":-3})");
  EXPECT_EQ(Load(path)->concurrency, 4);
  path = dir.write("c.json", R"({"controllers":["https://c.example"],"node_token":"t",
    "concurrency":500})");
  EXPECT_EQ(Load(path)->concurrency, 500);

  auto missing = Load(dir.sub("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.sub("nope.json") + ": no such file or directory");
  path = dir.write("bad.json", "{");
  auto bad = Load(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse " + path + ": ", 0), 0u) << bad.error().message();
}

TEST(Config, SaveWritesIndentedJSONWithMode0600) {
  TempDir dir;
  std::string path = dir.write("agent.json", R"({"controllers":["https://c.example"],
    "enroll_token":"once","ca_file":"/etc/quillmar/ca.pem"})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.ok());
  cfg->node_token = "tok";
  cfg->enroll_token.clear();
  ASSERT_TRUE(cfg->Save(path).ok());
  EXPECT_EQ(quillmar::testing::read_file(path),
            "{\n"
            "  \"controllers\": [\n"
            "    \"https://c.example\"\n"
            "  ],\n"
            "  \"node_token\": \"tok\",\n"
            "  \"ca_file\": \"/etc/quillmar/ca.pem\",\n"
            "  \"concurrency\": 4,\n"
            "  \"home_base\": \"/home\",\n"
            "  \"quota_tool\": \"xfs\",\n"
            "  \"quota_mount\": \"/home\",\n"
            "  \"local_socket\": \"/run/quillmar/agent.sock\",\n"
            "  \"state_path\": \"/var/lib/quillmar/state.json\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // An empty node token is still written.
  cfg->node_token.clear();
  cfg->enroll_token = "again";
  ASSERT_TRUE(cfg->Save(path).ok());
  EXPECT_NE(quillmar::testing::read_file(path).find("\"node_token\": \"\""), std::string::npos);

  Config c;
  auto r = c.Save(dir.sub("missing/agent.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "open " + dir.sub("missing/agent.json.tmp") + ": no such file or directory");
}

// What Save flushed, in order: the file behind each descriptor and what the saved path held then.
struct SyncLog {
  static inline std::string watched;
  static inline std::vector<std::pair<std::string, std::string>> synced;
  static inline int fail_errno = 0;
  static int record(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    synced.emplace_back(std::string(buf, n > 0 ? size_t(n) : 0),
                        quillmar::testing::read_file(watched));
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    return ::fsync(fd);
  }
};

TEST(Config, SaveFlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir;
  std::string path = dir.write("agent.json", R"({"controllers":["https://c.example"],
    "node_token":"old"})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.ok());
  const std::string before = quillmar::testing::read_file(path);
  SyncLog::watched = path;
  SyncLog::synced.clear();
  internal::Fsync = SyncLog::record;
  struct Restore {
    ~Restore() {
      internal::Fsync = ::fsync;
      SyncLog::fail_errno = 0;
    }
  } restore;

  cfg->node_token = "new";
  ASSERT_TRUE(cfg->Save(path).ok());
  const std::string after = quillmar::testing::read_file(path);
  ASSERT_NE(after, before);
  // The temporary file, while the path still held the old text; then the directory, once the
  // new text was in place.
  const std::string real_dir = std::filesystem::canonical(dir.str()).string();
  const auto want = std::vector<std::pair<std::string, std::string>>{
      {real_dir + "/agent.json.tmp", before}, {real_dir, after}};
  EXPECT_EQ(SyncLog::synced, want);

  // A failed flush leaves the old file in place and says so.
  SyncLog::synced.clear();
  SyncLog::fail_errno = EIO;
  cfg->node_token = "newer";
  auto r = cfg->Save(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sync " + path + ".tmp: input/output error");
  EXPECT_EQ(quillmar::testing::read_file(path), after);
}

}  // namespace
}  // namespace quillmar::config
