// The launcher's choice of entry point and the environment of caged programs.
#include <gtest/gtest.h>

#include "cage/launcher.h"

namespace quillmar::cage {
namespace {

TEST(Launcher, ChooseByNameThenFirstArgument) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    Entry entry;
    std::string version;
  };
  const Case cases[] = {
      {"-quillmar-cage-shell", {}, Entry::Shell, ""},
      {"/usr/local/sbin/quillmar-cage-shell", {"-c", "ls -la"}, Entry::Shell, ""},
      {"quillmar-cage-shell", {"run"}, Entry::Shell, ""},
      {"--quillmar-cage-shell", {}, Entry::Usage, ""},
      {"sendmail", {"-t"}, Entry::Sendmail, ""},
      {"/usr/sbin/sendmail.postfix", {"run"}, Entry::Sendmail, ""},
      {"-sendmail", {}, Entry::Sendmail, ""},
      {"sendmailx", {}, Entry::Usage, ""},
      {"sendmailx", {"run"}, Entry::Run, ""},
      {"quillmar-lsphp83", {"-b"}, Entry::LSPHP, "83"},
      {"/usr/local/sbin/quillmar-lsphp", {}, Entry::LSPHP, ""},
      {"quillmar-lsphp100", {"app"}, Entry::LSPHP, "100"},
      {"quillmar-cage", {"run", "alice"}, Entry::Run, ""},
      {"/usr/local/sbin/quillmar-cage", {"app"}, Entry::App, ""},
      {"quillmar-cage", {}, Entry::Usage, ""},
      {"quillmar-cage", {"RUN"}, Entry::Usage, ""},
      {"quillmar-cage", {"shell"}, Entry::Usage, ""},
      {"", {"run"}, Entry::Run, ""},
      {"quillmar-cage/", {"run"}, Entry::Run, ""},
  };
  for (const auto& c : cases) {
    Dispatch d = Choose(c.argv0, c.args);
    EXPECT_EQ(d.entry, c.entry) << c.argv0;
    EXPECT_EQ(d.version, c.version) << c.argv0;
  }
}

TEST(Launcher, ShellEnvKeepsOnlyTheAllowedCallerEntries) {
  const User alice{1001, 1001, "/home/alice", true};
  auto env = shellEnv("alice", alice,
                      {"LC_ALL=C", "SSH_CLIENT=1.2.3.4 5 22", "LD_PRELOAD=/tmp/x.so",
                       "PATH=/tmp/evil", "HOME=/root", "TERM=xterm", "LANGUAGE=de", "LANG=C.UTF-8",
                       "TZ=UTC", "MAILTO=a@b", "http_proxy=x", "TERMINFO=/tmp", "LC_=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                           "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin",
                                           "TMPDIR=/tmp", "LC_ALL=C", "SSH_CLIENT=1.2.3.4 5 22",
                                           "TERM=xterm", "LANG=C.UTF-8", "TZ=UTC", "MAILTO=a@b",
                                           "LC_=1"}));
}

}  // namespace
}  // namespace quillmar::cage
