#include "execx/execx.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::execx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Outcome run(const Cmd& cmd, const base::Context& ctx = base::Context::background()) {
  return OS().Run(ctx, cmd);
}

std::string message(const Outcome& o) {
  return o.error ? o.error->message() : "<no error>";
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(CmdString, JoinsNameAndArgs) {
  EXPECT_EQ((Cmd{.Name = "systemctl", .Args = {"restart", "nginx"}}.String()),
            "systemctl restart nginx");
  EXPECT_EQ(Cmd{.Name = "ls"}.String(), "ls");
  EXPECT_EQ(Cmd{}.String(), "");
  EXPECT_EQ((Cmd{.Name = "echo", .Args = {"a", " "}}.String()), "echo a");
}

TEST(OS, CollectsBothOutputs) {
  auto o = run({.Name = "sh", .Args = {"-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(o.ok()) << message(o);
  EXPECT_EQ(o.result.Stdout, "out\n");
  EXPECT_EQ(o.result.Stderr, "err\n");
  EXPECT_EQ(o.result.ExitCode, 0);
}

TEST(OS, FailuresReadProgramUnderlyingAndDetail) {
  struct Case {
    Cmd cmd;
    std::string text;
    int exit_code;
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {{.Name = "sh", .Args = {"-c", "echo '  only out  '; exit 1"}},
       "sh: exit status 1: only out",
       1,
       &ErrExit},
      {{.Name = "sh", .Args = {"-c", "echo out; echo ' err ' >&2; exit 4"}},
       "sh: exit status 4: err",
       4,
       &ErrExit},
      {{.Name = "sh", .Args = {"-c", "exit 3"}}, "sh: exit status 3: ", 3, &ErrExit},
      {{.Name = "sh", .Args = {"-c", "kill -TERM $$"}}, "sh: signal: terminated: ", -1, &ErrExit},
      {{.Name = "quillmar-no-such-program"},
       "quillmar-no-such-program: exec: \"quillmar-no-such-program\": executable file not found "
       "in $PATH: ",
       0,
       &ErrNotFound},
      {{.Name = "/nonexistent/prog"},
       "/nonexistent/prog: fork/exec /nonexistent/prog: no such file or directory: ",
       0,
       &base::errc::not_found},
      {{.Name = "/tmp"}, "/tmp: fork/exec /tmp: permission denied: ", 0, &base::errc::permission},
  };
  const std::size_t fds_before = open_fds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.String());
    auto o = run(c.cmd);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error->message(), c.text);
    EXPECT_EQ(o.result.ExitCode, c.exit_code);
    EXPECT_TRUE(base::is(*o.error, *c.kind));
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(OS, LongDetailIsCutAt2000Bytes) {
  auto o = run({.Name = "sh", .Args = {"-c", "printf '%3000s' '' | tr ' ' x >&2; exit 2"}});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.result.ExitCode, 2);
  EXPECT_EQ(o.result.Stderr.size(), 3000u);
  EXPECT_EQ(o.error->message(), "sh: exit status 2: " + std::string(2000, 'x') + "\u2026");
}

TEST(OS, FeedsStdin) {
  const std::string big(1 << 20, 'q');
  struct Case {
    std::string program;
    std::string input;
    std::string want_out;
  };
  const Case cases[] = {
      {"cat", "hello\n", "hello\n"},
      {"cat", big, big},  // both directions larger than a pipe's buffer
      {"true", big, ""},  // the program never reads its input
      {"cat", "", ""},    // the null device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.input.size()));
    auto o = run({.Name = c.program, .Stdin = c.input});
    ASSERT_TRUE(o.ok()) << message(o);
    EXPECT_TRUE(o.result.Stdout == c.want_out);
  }
}

TEST(OS, TimeLimitKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto o = run({.Name = "sleep", .Args = {"30"}, .Timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "sleep: signal: killed: ");
  EXPECT_EQ(o.result.ExitCode, -1);
  EXPECT_TRUE(base::is(*o.error, ErrExit));
}

// A process that is gone or a zombie (killed, not yet reaped by init).
bool dead(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

TEST(OS, CallerCancellationKillsTheProcessGroup) {
  auto ctx = base::Context::background().with_cancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto o = run({.Name = "sh", .Args = {"-c", "sleep 30 & echo $!; wait"}}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(o.ok());
  EXPECT_THAT(o.error->message(), StartsWith("sh: signal: killed: "));
  EXPECT_EQ(o.result.ExitCode, -1);

  std::string grandchild = o.result.Stdout.substr(0, o.result.Stdout.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!dead(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dead(grandchild)) << "sleep " << grandchild << " survived";
}

TEST(OS, EndedContextStartsNothing) {
  auto ctx = base::Context::background().with_cancel();
  ctx.cancel();
  auto o = run({.Name = "true"}, ctx);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "true: context canceled: ");
  EXPECT_EQ(o.result.ExitCode, 0);
  EXPECT_TRUE(base::is(*o.error, base::errc::canceled));
}

TEST(OS, EnvEntriesReplaceByName) {
  const char* had = std::getenv("LANG");
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  ::setenv("LANG", "de_DE.UTF-8", 1);
  auto o = run({.Name = "env", .Env = {"LANG=C", "QUILLMAR_X=1", "QUILLMAR_X=2"}});
  ASSERT_TRUE(o.ok()) << message(o);
  auto env = lines(o.result.Stdout);
  EXPECT_TRUE(env.count("LANG=C"));
  EXPECT_FALSE(env.count("LANG=de_DE.UTF-8"));
  EXPECT_TRUE(env.count(std::string("PATH=") + std::getenv("PATH")));
  EXPECT_TRUE(env.count("QUILLMAR_X=2"));
  EXPECT_FALSE(env.count("QUILLMAR_X=1"));
  // Without entries the agent's environment passes unchanged.
  auto plain = run({.Name = "env"});
  ASSERT_TRUE(plain.ok()) << message(plain);
  EXPECT_TRUE(lines(plain.result.Stdout).count("LANG=de_DE.UTF-8"));
  saved ? ::setenv("LANG", saved->c_str(), 1) : ::unsetenv("LANG");
}

TEST(OS, ExtraFilesBecomeDescriptorsFrom3) {
  quillmar::testing::TempDir dir;
  // Opened close-on-exec, as everything in the agent is: the runner hands them over anyway.
  int a = ::open(dir.write("a", "first").c_str(), O_RDONLY | O_CLOEXEC);
  int b = ::open(dir.write("b", "second").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto o = run({.Name = "sh",
                .Args = {"-c", "cat <&3; echo; cat <&4; ls /proc/self/fd | wc -l"},
                .ExtraFiles = {b, a}});
  ::close(a);
  ::close(b);
  ASSERT_TRUE(o.ok()) << message(o);
  // 0-4, plus the descriptor ls opens to read the directory.
  EXPECT_EQ(o.result.Stdout, "second\nfirst6\n");
}

TEST(OS, AccountRunDropsCredentialsAndEnvironment) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  ::setenv("QUILLMAR_SECRET_PROXY", "http://user:pw@proxy", 1);
  const char* lang = std::getenv("LANG");
  const std::string want_lang = lang != nullptr && *lang != '\0' ? lang : "C.UTF-8";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  struct Case {
    int uid;
    std::string home, user;
  };
  const Case cases[] = {
      {12345, "/", "12345"},
      {static_cast<int>(nobody->pw_uid), nobody->pw_dir, nobody->pw_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string n = std::to_string(c.uid);
    auto ids = run({.Name = "sh", .Args = {"-c", "id -u; id -g; id -G"}, .UID = c.uid});
    ASSERT_TRUE(ids.ok()) << message(ids);
    EXPECT_EQ(ids.result.Stdout, n + "\n" + n + "\n" + n + "\n");

    auto env = run({.Name = "env", .Env = {"EXTRA=1", "LOGNAME=other"}, .UID = c.uid});
    ASSERT_TRUE(env.ok()) << message(env);
    EXPECT_EQ(
        lines(env.result.Stdout),
        (std::set<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "HOME=" + c.home, "USER=" + c.user, "LOGNAME=other",
                               "LANG=" + want_lang, "EXTRA=1"}));
  }
  ::unsetenv("QUILLMAR_SECRET_PROXY");
}

TEST(RecordingRunner, RecordsArgvAndAnswersLikeTheOS) {
  quillmar::testing::RecordingRunner rr;
  rr.on("systemctl", {"is-active"}, {"inactive\n", "", 3});
  rr.on("dnf", {}, {"", "", 0, not_found_error("dnf")});
  rr.on_call([](const Cmd& c) -> std::optional<quillmar::testing::Reply> {
    if (c.Name == "certbot" && c.Stdin == "secret") return quillmar::testing::Reply{"ok", "", 0};
    return std::nullopt;
  });
  auto ctx = base::Context::background();

  auto a = rr.Run(ctx, {.Name = "systemctl", .Args = {"is-active", "nginx"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error->message(), "systemctl: exit status 3: inactive");
  EXPECT_EQ(a.result.ExitCode, 3);
  EXPECT_TRUE(base::is(*a.error, ErrExit));

  auto b = rr.Run(ctx, {.Name = "systemctl", .Args = {"restart", "nginx"}});
  EXPECT_TRUE(b.ok());
  auto c = rr.Run(ctx, {.Name = "dnf", .Args = {"install", "-y", "x"}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error->message(), "dnf: exec: \"dnf\": executable file not found in $PATH: ");
  auto d = rr.Run(ctx, {.Name = "certbot", .Stdin = "secret"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.result.Stdout, "ok");

  EXPECT_THAT(rr.argv_lines(), ElementsAre("systemctl is-active nginx", "systemctl restart nginx",
                                           "dnf install -y x", "certbot"));
  EXPECT_EQ(rr.calls().back().Stdin, "secret");
}

TEST(RecordingRunner, FailureTextMatchesTheOS) {
  // The same command through both runners gives the same error text.
  Cmd cmd{.Name = "sh", .Args = {"-c", "echo ' why ' >&2; exit 7"}};
  quillmar::testing::RecordingRunner rr;
  rr.on("sh", {}, {"", " why \n", 7});
  auto real = run(cmd);
  auto fake = rr.Run(base::Context::background(), cmd);
  ASSERT_FALSE(real.ok());
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error->message(), real.error->message());
}

}  // namespace
}  // namespace quillmar::execx
