#include "hostname/hostname.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "execx/execx.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::hostname {
namespace {

using ::testing::ElementsAre;

TEST(RewriteHosts, Golden) {
  struct Case {
    const char* name;
    const char* in;
    const char* host;
    const char* ip;
    const char* previous;
    const char* want;
  };
  const Case cases[] = {
      {"old line gone", "127.0.0.1 localhost\n10.0.0.5 old.a.bc old\n", "new.a.bc", "10.0.0.5",
       "old.a.bc", "127.0.0.1 localhost\n10.0.0.5 new.a.bc new # quillmar-hostname\n"},
      {"names stripped, comment kept", "127.0.1.1 old.a.bc old other # note\n", "new.a.bc",
       "10.0.0.5", "old.a.bc",
       "127.0.1.1 other # note\n10.0.0.5 new.a.bc new # quillmar-hostname\n"},
      {"blank comment dropped", "10.0.0.9\tNEW.a.bc  x   #   \n", "new.a.bc", "", "",
       "10.0.0.9 x\n127.0.1.1 new.a.bc new # quillmar-hostname\n"},
      {"earlier agent line", "127.0.0.1 localhost\n10.0.0.5 was.a.bc was # orvopanel-hostname\n",
       "new.a.bc", "10.0.0.5", "",
       "127.0.0.1 localhost\n10.0.0.5 new.a.bc new # quillmar-hostname\n"},
      {"empty file", "", "new.a.bc", "", "old.a.bc",
       "127.0.1.1 new.a.bc new # quillmar-hostname\n"},
      {"already rewritten", "127.0.0.1 localhost\n10.0.0.5 new.a.bc new # quillmar-hostname\n",
       "new.a.bc", "10.0.0.5", "new.a.bc",
       "127.0.0.1 localhost\n10.0.0.5 new.a.bc new # quillmar-hostname\n"},
      {"localhost previous strips nothing", "127.0.0.1 localhost localhost.a.bc\n", "new.a.bc", "",
       "localhost.a.bc",
       "127.0.0.1 localhost localhost.a.bc\n127.0.1.1 new.a.bc new # quillmar-hostname\n"},
      {"localhost.* name leaves every older line",
       "127.0.0.1 localhost\n10.0.0.9 localhost.a.bc\n127.0.0.1 localhost.a.bc localhost\n",
       "localhost.a.bc", "10.0.0.5", "old.a.bc",
       "127.0.0.1 localhost\n127.0.0.1 localhost\n"
       "10.0.0.5 localhost.a.bc localhost # quillmar-hostname\n"},
      {"leading blanks dropped, inner kept", "\n  \n# top\n\n::1 ip6-localhost\n\n\n", "h.a.bc",
       "::1", "", "# top\n\n::1 ip6-localhost\n::1 h.a.bc h # quillmar-hostname\n"},
      {"lone words kept", "garbage\n127.0.0.1 localhost\n", "new.a.bc", "", "",
       "garbage\n127.0.0.1 localhost\n127.0.1.1 new.a.bc new # quillmar-hostname\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteHosts(c.in, c.host, c.ip, c.previous), c.want) << c.name;
  }
}

TEST(Validate, Names) {
  EXPECT_TRUE(Validate("node1.example.com").ok());
  for (const char* bad : {"node1", "10.0.0.1", "Node.example.com"}) {
    auto r = Validate(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("hostname: ")) << r.error().message();
  }
}

TEST(Current, MatchesKernel) {
  std::string h = Current();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h, base::to_lower_ascii(h));
}

TEST(Set, WritesHostsAndRunsHostnamectl) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc/passwd"}}, [] {
    EXPECT_NE(testing::read_file("/etc/passwd").find("root:"), std::string::npos);
    struct stat pw {};
    ASSERT_EQ(::stat("/etc/passwd", &pw), 0);
    EXPECT_EQ(pw.st_mode & 07777, 0644u);
    testing::RecordingRunner run;
    sys::Env env(run);
    auto ctx = base::Context::background();

    // Refused before anything is written.
    auto r = Set(ctx, env, "New.A.Bc.", "10.0.0.300", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid IP address \"10.0.0.300\"");
    EXPECT_FALSE(env.Exists("/etc/hosts"));
    EXPECT_FALSE(Set(ctx, env, "nodot", "", "").ok());

    // A missing file counts as empty; the name is normalised.
    ASSERT_TRUE(Set(ctx, env, "New.A.Bc.", "", "old.a.bc").ok());
    EXPECT_EQ(testing::read_file("/etc/hosts"), "127.0.1.1 new.a.bc new # quillmar-hostname\n");
    struct stat st {};
    ASSERT_EQ(::stat("/etc/hosts", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The same name again: the file is not rewritten, hostnamectl still runs.
    ino_t ino = st.st_ino;
    run.on("hostnamectl", {}, {.err = "Could not set static hostname\n", .exit_code = 1});
    r = Set(ctx, env, "new.a.bc", "", "new.a.bc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hostnamectl: exit status 1: Could not set static hostname");
    ASSERT_EQ(::stat("/etc/hosts", &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_THAT(run.argv_lines(), ElementsAre("hostnamectl set-hostname new.a.bc",
                                              "hostnamectl set-hostname new.a.bc"));
    EXPECT_EQ(run.calls()[0].Timeout, std::chrono::seconds(30));
  });
  EXPECT_NE(testing::read_file("/etc/hosts").find("localhost"), std::string::npos);
}

// The resolver takes the first line that names a host: after Set, the node's name resolves to the
// address given, whatever older lines named it.
TEST(Set, NodeNameResolvesToTheNewAddress) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    const char* hosts;
  };
  const Case cases[] = {
      {"node.a.bc", "127.0.0.1 localhost\n10.0.0.9 node.a.bc node\n"},
      {"localhost.a.bc", "127.0.0.1 localhost\n10.0.0.9 localhost.a.bc\n"},
      {"localhost.a.bc", "127.0.0.1 localhost.a.bc localhost\n"},
  };
  for (const auto& c : cases) {
    testing::InMountNamespace({.tmpfs = {"/etc"}}, [&] {
      testing::RecordingRunner run;
      sys::Env env(run);
      ASSERT_TRUE(env.WriteFile("/etc/nsswitch.conf", "hosts: files\n", 0644).ok());
      ASSERT_TRUE(env.WriteFile("/etc/hosts", c.hosts, 0644).ok());
      auto ctx = base::Context::background();
      ASSERT_TRUE(Set(ctx, env, c.name, "10.0.0.5", "old.a.bc").ok());
      execx::OS os;
      auto out = os.Run(ctx, {.Name = "/usr/bin/getent", .Args = {"hosts", c.name}});
      ASSERT_TRUE(out.ok()) << c.name << " in\n" << testing::read_file("/etc/hosts");
      EXPECT_EQ(base::fields(out.value.Stdout).at(0), "10.0.0.5")
          << c.hosts << "\nbecame\n"
          << testing::read_file("/etc/hosts");
    });
  }
}

}  // namespace
}  // namespace quillmar::hostname
