// The commands that run programs as an account: their argument vectors, and the environment the
// program really sees through runuser and through the built launcher.
#include "userexec/userexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ids.h"
#include "testing/scoped_env.h"
#include "userexec/test_node.h"

namespace quillmar::userexec {
namespace {

using ::testing::ElementsAreArray;

const int kAlice = quillmar::testing::free_id();  // caged
const int kBob = quillmar::testing::free_id();    // not caged

TEST(Cmd, ArgumentVectors) {
  const model::Account caged{.username = "alice", .home = "/home/alice", .caged = true};
  const model::Account plain{.username = "bob", .home = "/home/b $x", .caged = false};
  struct Case {
    const model::Account* acct;
    std::vector<std::string> env;
    std::vector<std::string> args;
  };
  const std::vector<std::string> clean = {"-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  const std::vector<Case> cases = {
      {&caged,
       {},
       {"/usr/local/sbin/quillmar-cage", "run", "alice", "--", "/usr/bin/env", "/usr/bin/git",
        "a b"}},
      {&caged,
       {"K=v w", "E="},
       {"/usr/local/sbin/quillmar-cage", "run", "alice", "--", "/usr/bin/env", "K=v w",
        "E=", "/usr/bin/git", "a b"}},
      {&plain,
       {"K=$HOME"},
       {"runuser", "-u", "bob", "--", "/usr/bin/env", "-i", "HOME=/home/b $x", "USER=bob",
        "LOGNAME=bob", "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=/home/b $x/tmp", "LANG=C.UTF-8",
        "K=$HOME", "/usr/bin/git", "a b"}},
  };
  for (const auto& c : cases) {
    execx::Cmd cmd = Cmd(*c.acct, c.env, {"/usr/bin/git", "a b"});
    // The launcher itself starts from a clean environment.
    EXPECT_EQ(cmd.Name, "/usr/bin/env");
    std::vector<std::string> want = clean;
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_THAT(cmd.Args, ElementsAreArray(want));
    EXPECT_EQ(cmd.UID, 0);
    EXPECT_TRUE(cmd.Stdin.empty());
    EXPECT_TRUE(cmd.Env.empty());
    EXPECT_EQ(cmd.Timeout.count(), 0);
  }
}

// Settings of the agent's own environment (a proxy, a controller token, a terminal) never reach
// the account's program, in or out of the cage.
TEST(Cmd, ProgramSeesOnlyItsOwnEnvironment) {
  quillmar::testing::ScopedEnv agent({{"https_proxy", "http://proxy.invalid:3128"},
                                      {"QUILLMAR_TOKEN", "secret"},
                                      {"TERM", "xterm"},
                                      {"LC_ALL", "C"}});
  testing::WithNode({{"alice", kAlice, true}, {"bob", kBob, false}}, [] {
    execx::OS os;
    const auto ctx = base::Context::background();
    auto caged =
        os.Run(ctx, Cmd(testing::AccountOf({"alice", kAlice, true}), {"X=1"}, {"/usr/bin/env"}));
    ASSERT_TRUE(caged.ok()) << caged.error->message();
    EXPECT_EQ(caged.value.Stdout,
              "HOME=/home/alice\nUSER=alice\nLOGNAME=alice\nSHELL=/bin/bash\n"
              "PATH=/usr/local/bin:/usr/bin:/bin\nTMPDIR=/tmp\nX=1\n");

    auto plain =
        os.Run(ctx, Cmd(testing::AccountOf({"bob", kBob, false}), {"X=1"}, {"/usr/bin/env"}));
    ASSERT_TRUE(plain.ok()) << plain.error->message();
    EXPECT_EQ(plain.value.Stdout,
              "HOME=/home/bob\nUSER=bob\nLOGNAME=bob\nPATH=/usr/local/bin:/usr/bin:/bin\n"
              "TMPDIR=/home/bob/tmp\nLANG=C.UTF-8\nX=1\n");
  });
}

}  // namespace
}  // namespace quillmar::userexec
