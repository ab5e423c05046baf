#include "shield/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shield/maps.h"
#include "shield/store.h"
#include "testing/mount_ns.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

struct Out {
  int rc;
  std::string out, err;
};

Out run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int rc = RunCommand(args, out, err);
  return {rc, out.str(), err.str()};
}

TEST(CommandLine, UsageAndArgumentErrorsWithoutADaemon) {
  testing::TempDir dir;
  testing::ScopedEnv env(std::vector<std::pair<std::string, std::string>>{
      {"QUILLMAR_SHIELD_SOCKET", dir.sub("absent.sock")}});
  const std::string down =
      "error: quillmar-shield is not running (dial unix " + dir.sub("absent.sock") +
      ": connect: no such file or directory); start it with: systemctl start quillmar-shield\n";
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{"ban"}, 1, "error: usage: quillmar-shield ban <ip> [--ttl D] [--reason TEXT]\n"},
      {{"ban", "--ttl", "abc"},
       1,
       "error: usage: quillmar-shield ban <ip> [--ttl D] [--reason TEXT]\n"},
      {{"ban", "203.0.113.7", "--ttl", "59s"}, 1, "error: --ttl must be 1m to 2160h\n"},
      {{"ban", "203.0.113.7", "--ttl", "2161h"}, 1, "error: --ttl must be 1m to 2160h\n"},
      {{"ban", "203.0.113.7", "--ttl=abc"},
       1,
       "error: --ttl: use a duration like 30m, 6h or 168h\n"},
      {{"ban", "203.0.113.7", "--ttl", "1.5h"}, 1, down},
      {{"list", "--reason"}, 1, "error: --reason needs a value\n"},
      {{"list", "--verbose"}, 1, "error: unknown option --verbose\n"},
      {{"check", "a", "b"}, 1, "error: usage: quillmar-shield check <ip>\n"},
      {{"clear-site"}, 1, "error: usage: quillmar-shield clear-site <domain>\n"},
      {{"whitelist"}, 1, "error: usage: quillmar-shield whitelist list|add|remove\n"},
      {{"whitelist", "add"},
       1,
       "error: usage: quillmar-shield whitelist add <domain> [--subdomains]\n"},
      {{"frob"}, 1, "error: unknown command \"frob\" (see quillmar-shield help)\n"},
      {{"status"}, 1, down},
      {{"version", "x"}, 0, ""},
  };
  for (const Case& c : cases) {
    Out r = run(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  for (const char* help : {"help", "-h", "--help"}) {
    Out r = run({help});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out.starts_with("quillmar-shield — abuse protection for this node\n\nUsage:\n"));
    // Descriptions start in column 50.
    auto at = r.out.find("  quillmar-shield unban <ip> ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at + 49, 25), "clear any state of an IP\n");
    EXPECT_TRUE(r.out.ends_with("  quillmar-shield version\n"));
  }
  EXPECT_EQ(run({}).out, run({"help"}).out);
  EXPECT_EQ(run({"version"}).out, "1.0.6\n");
}

TEST(CommandLine, TimeLeft) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t in;
    std::string want;
  } cases[] = {{90 * 60, "in 1h30m"},    {49 * 3600, "in 2d"},  {-5, "now"},
               {45 * 60 + 20, "in 45m"}, {2 * 3600, "in 2h0m"}, {20, "now"}};
  for (const Case& c : cases) EXPECT_EQ(Left(now + c.in, now), c.want) << c.in;
}

TEST(CommandLine, WhitelistEditsWorkWithTheDaemonStopped) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(
      {.tmpfs = {"/var/lib/quillmar-shield", "/etc/quillmar-shield", "/run/quillmar-shield"}}, [] {
        testing::ScopedEnv env(
            std::vector<std::pair<std::string, std::string>>{{"QUILLMAR_SHIELD_SOCKET", ""}});
        Out r = run({"whitelist", "add", "*.Example.com", "--subdomains", "--comment", "ours"});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out,
                  "example.com: whitelisted\n*.example.com: whitelisted\n"
                  "(quillmar-shield is not running: the change is saved and applies when it "
                  "starts)\n");
        EXPECT_EQ(testing::read_file("/etc/quillmar-shield/maps/wl.map"),
                  std::string(kMapHeader) + "*.example.com 1\nexample.com 1\n");
        r = run({"whitelist", "remove", "example.com"});
        EXPECT_EQ(r.out,
                  "example.com: removed from the whitelist\n"
                  "(quillmar-shield is not running: the change is saved and applies when it "
                  "starts)\n");
        r = run({"whitelist", "list"});
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(
            r.out.starts_with("DOMAIN         SOURCE  ADDED       COMMENT\n"
                              "*.example.com  cli     "))
            << r.out;
        EXPECT_TRUE(r.out.ends_with("  ours\n"));
      });
}

}  // namespace
}  // namespace quillmar::shield
