#include "execx/execx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "execx/spawn.h"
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
  EXPECT_EQ(o.value.Stdout, "out\n");
  EXPECT_EQ(o.value.Stderr, "err\n");
  EXPECT_EQ(o.value.ExitCode, 0);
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
    EXPECT_EQ(o.value.ExitCode, c.exit_code);
    EXPECT_TRUE(base::is(*o.error, *c.kind));
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(OS, LongDetailIsCutAt2000Bytes) {
  auto o = run({.Name = "sh", .Args = {"-c", "printf '%3000s' '' | tr ' ' x >&2; exit 2"}});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.value.ExitCode, 2);
  EXPECT_EQ(o.value.Stderr.size(), 3000u);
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
    EXPECT_TRUE(o.value.Stdout == c.want_out);
  }
}

// Streamed output reaches the sink as it is read, never the outcome; standard error and the
// failure text stay as a run gives them.
TEST(OS, StreamHandsStandardOutputToTheSink) {
  class Pieces final : public OutputSink {
   public:
    void Write(std::string_view chunk) override {
      text += chunk;
      ++count;
    }
    std::string text;
    int count = 0;
  };
  const std::string big(1 << 20, 'q');
  OS os;
  Pieces sink;
  auto o = os.Stream(base::Context::background(), {.Name = "cat", .Stdin = big}, sink);
  ASSERT_TRUE(o.ok()) << message(o);
  EXPECT_TRUE(sink.text == big);
  EXPECT_GT(sink.count, 1);
  EXPECT_EQ(o.value.Stdout, "");

  Pieces failed;
  o = os.Stream(base::Context::background(),
                {.Name = "sh", .Args = {"-c", "echo part; echo broken >&2; exit 3"}}, failed);
  EXPECT_EQ(failed.text, "part\n");
  EXPECT_EQ(o.value.Stderr, "broken\n");
  EXPECT_EQ(message(o), "sh: exit status 3: broken");
}

TEST(OS, TimeLimitKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto o = run({.Name = "sleep", .Args = {"30"}, .Timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->message(), "sleep: signal: killed: ");
  EXPECT_EQ(o.value.ExitCode, -1);
  EXPECT_TRUE(base::is(*o.error, ErrExit));
}

// A loopback HTTP server for one client: it answers with a body it sends a byte at a time, every
// 200 ms for `trickle`, and then keeps the connection open without a word.
class TricklingServer {
 public:
  explicit TricklingServer(std::chrono::milliseconds trickle) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, trickle](std::stop_token stop) {
      base::unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      if (::send(conn.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      const auto until = std::chrono::steady_clock::now() + trickle;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        if (::send(conn.get(), "x", 1, MSG_NOSIGNAL) < 0) return;
        std::this_thread::sleep_for(200ms);
      }
      while (!stop.stop_requested()) std::this_thread::sleep_for(50ms);
    });
  }
  int Port() const { return port_; }

 private:
  base::unique_fd listener_;
  int port_ = 0;
  std::jthread thread_;
};

// A program is ended for its silence only once, for the whole limit, nothing has come from its
// peers and it has done nothing of its own: a peer that sends a byte now and then and a program
// that computes are left alone.
TEST(OS, SilentProgramIsEnded) {
  TricklingServer server(2500ms);
  ASSERT_NE(server.Port(), 0);
  struct Case {
    const char* name;
    Cmd cmd;
    bool silent;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"waits on nothing", {.Name = "sleep", .Args = {"60"}, .Timeout = 20s}, true, 1s, 5s},
      {"computes",
       // The shell itself loops: the leader is what is watched (a wrapper such as a version
       // manager's shim would sleep while its child computes).
       {.Name = "sh", .Args = {"-c", "while :; do :; done"}, .Timeout = 3s},
       false,
       3s,
       10s},
      // A program waiting on a process of its own (restic on its SFTP command) is not silent.
      {"waits on its child",
       {.Name = "sh", .Args = {"-c", "sleep 60; :"}, .Timeout = 3s},
       false,
       3s,
       10s},
      {"peer trickles, then says nothing",
       {.Name = "curl",
        .Args = {"-s", "-o", "/dev/null", fmt::format("http://127.0.0.1:{}/", server.Port())},
        .Timeout = 20s},
       true,
       2500ms,
       8s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cmd.Silence = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto o = run(c.cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(base::is(*o.error, ErrSilent), c.silent) << o.error->message();
    if (c.silent) {
      EXPECT_THAT(o.error->message(), StartsWith(c.cmd.Name + ": silent for 1 s"));
    }
    EXPECT_EQ(o.value.ExitCode, -1);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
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
  EXPECT_EQ(o.value.ExitCode, -1);

  std::string grandchild = o.value.Stdout.substr(0, o.value.Stdout.find('\n'));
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
  EXPECT_EQ(o.value.ExitCode, 0);
  EXPECT_TRUE(base::is(*o.error, base::errc::canceled));
}

TEST(OS, EnvEntriesReplaceByName) {
  const char* had = std::getenv("LANG");
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("QUILLMAR_GONE", "1", 1);
  auto o = run({.Name = "env",
                .Env = {"LANG=C", "QUILLMAR_X=1", "QUILLMAR_X=2", "QUILLMAR_GONE", "QUILLMAR_Y",
                        "QUILLMAR_Y=3"}});
  ::unsetenv("QUILLMAR_GONE");
  ASSERT_TRUE(o.ok()) << message(o);
  auto env = lines(o.value.Stdout);
  // A bare name removes the variable; a later entry of the name sets it again.
  for (const auto& line : env) EXPECT_FALSE(line.starts_with("QUILLMAR_GONE")) << line;
  EXPECT_TRUE(env.count("QUILLMAR_Y=3"));
  EXPECT_TRUE(env.count("LANG=C"));
  EXPECT_FALSE(env.count("LANG=de_DE.UTF-8"));
  EXPECT_TRUE(env.count(std::string("PATH=") + std::getenv("PATH")));
  EXPECT_TRUE(env.count("QUILLMAR_X=2"));
  EXPECT_FALSE(env.count("QUILLMAR_X=1"));
  // Without entries the agent's environment passes unchanged.
  auto plain = run({.Name = "env"});
  ASSERT_TRUE(plain.ok()) << message(plain);
  EXPECT_TRUE(lines(plain.value.Stdout).count("LANG=de_DE.UTF-8"));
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
  EXPECT_EQ(o.value.Stdout, "second\nfirst6\n");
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
    EXPECT_EQ(ids.value.Stdout, n + "\n" + n + "\n" + n + "\n");

    auto env = run({.Name = "env", .Env = {"EXTRA=1", "LOGNAME=other"}, .UID = c.uid});
    ASSERT_TRUE(env.ok()) << message(env);
    EXPECT_EQ(
        lines(env.value.Stdout),
        (std::set<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "HOME=" + c.home, "USER=" + c.user, "LOGNAME=other",
                               "LANG=" + want_lang, "EXTRA=1"}));
  }
  ::unsetenv("QUILLMAR_SECRET_PROXY");
}

// --- the launcher
// ---------------------------------------------------------------------------------

constexpr int kUID = 61234;
constexpr int kGID = 61235;

Collected piped(const Spawn& spec, const Piped& how = {},
                const base::Context& ctx = base::Context::background()) {
  Collected c;
  auto r = RunPiped(ctx, spec, how, c);
  if (!r) c.Stderr = "start: " + r.error().message();
  return c;
}

TEST(Spawn, IdentityBeforeWorkingDirectory) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string mine = dir.sub("mine"), roots = dir.sub("roots");
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chown(mine.c_str(), kUID, kGID), 0);
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);

  struct Case {
    int uid, gid;
    std::string dir;
    std::string want;  // standard output, or the start error
  };
  const std::string u = std::to_string(kUID), g = std::to_string(kGID);
  const Case cases[] = {
      {kUID, kGID, mine, u + "\n" + g + "\n" + g + "\n" + mine + "\n"},
      {kUID, -1, mine, u + "\n" + u + "\n" + u + "\n" + mine + "\n"},
      // Entered as the account, not as root: the account may not.
      {kUID, kGID, roots, "start: fork/exec /bin/sh: permission denied"},
      {0, -1, roots, "0\n0\n0\n" + roots + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    SCOPED_TRACE(c.dir);
    auto got = piped({.Path = "/bin/sh",
                      .Argv = {"sh", "-c", "id -u; id -g; id -G; pwd -P"},
                      .Env = {"PATH=/usr/bin:/bin"},
                      .Dir = c.dir,
                      .UID = c.uid,
                      .GID = c.gid});
    EXPECT_EQ(got.Stdout.empty() ? got.Stderr : got.Stdout, c.want);
  }

  // The command runner passes its GID through.
  auto o = run({.Name = "id", .Args = {"-g"}, .UID = kUID, .GID = kGID});
  ASSERT_TRUE(o.ok()) << message(o);
  EXPECT_EQ(o.value.Stdout, g + "\n");
}

TEST(Spawn, StartHandsOverExactlyTheGivenDescriptors) {
  quillmar::testing::TempDir dir;
  base::unique_fd in(::open(dir.write("in", "from stdin\n").c_str(), O_RDONLY | O_CLOEXEC));
  base::unique_fd extra(::open(dir.write("extra", "from 3\n").c_str(), O_RDONLY | O_CLOEXEC));
  base::unique_fd out(::open(dir.sub("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Opened without O_CLOEXEC: still not the program's.
  base::unique_fd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(in && extra && out && stray);

  auto p = Process::Start({.Path = "/bin/sh",
                           // No pipeline: the shell would hold the pipe's read end while
                           // ls reads its descriptors.
                           .Argv = {"sh", "-c", "cat; cat <&3; ls /proc/$$/fd"},
                           .Stdin = in.get(),
                           .Stdout = out.get(),
                           .ExtraFiles = {extra.get()}});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto st = p->Wait();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->ok());
  EXPECT_EQ(quillmar::testing::read_file(dir.sub("out")), "from stdin\nfrom 3\n0\n1\n2\n3\n");
}

TEST(Spawn, SignalsStartAtTheirDefaults) {
  // The agent ignores SIGPIPE; a program started under nohup would ignore SIGHUP as well.
  struct sigaction ign {
  }, old_pipe{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  const Spawn spec{.Path = "/bin/grep",
                   .Argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}};
  Spawn reset = spec;
  reset.ResetIgnoredSignals = true;
  EXPECT_EQ(piped(spec).Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n");
  EXPECT_EQ(piped(reset).Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Spawn, ProcessGroupEndsWithTheProgramWhenAsked) {
  const Spawn spec{.Path = "/bin/sh", .Argv = {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}};
  for (bool kill_group : {true, false}) {
    SCOPED_TRACE(kill_group);
    auto got = piped(spec, {.KillGroupOnExit = kill_group});
    ASSERT_TRUE(got.Status.ok()) << got.Stderr;
    const std::string sleeper = got.Stdout.substr(0, got.Stdout.find('\n'));
    ASSERT_FALSE(sleeper.empty());
    // A survivor is given a moment to show that nothing kills it later.
    auto until = std::chrono::steady_clock::now() + (kill_group ? 2s : 200ms);
    while (!dead(sleeper) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dead(sleeper), kill_group);
    ::kill(std::stoi(sleeper), SIGKILL);
  }

  // A Process dropped without waiting takes its group along and is reaped.
  pid_t pid = 0;
  {
    auto p = Process::Start({.Path = "/bin/sleep", .Argv = {"sleep", "30"}});
    ASSERT_TRUE(p.ok()) << p.error().message();
    pid = p->Pid();
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// A program started to end with the agent dies when the agent is killed (a process here that
// starts it and ends without waiting); one not so started lives on.
TEST(Spawn, EndWithParentDiesWithTheAgent) {
  for (bool end : {true, false}) {
    SCOPED_TRACE(end);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t agent = ::fork();
    if (agent == 0) {
      auto started =
          Process::Start({.Path = "/bin/sleep", .Argv = {"sleep", "30"}, .EndWithParent = end});
      const pid_t pid = started.ok() ? started->Pid() : -1;
      (void)!::write(p[1], &pid, sizeof pid);
      ::_exit(0);  // killed: nothing of it is destroyed
    }
    ::close(p[1]);
    pid_t pid = -1;
    (void)!::read(p[0], &pid, sizeof pid);
    ::close(p[0]);
    ::waitpid(agent, nullptr, 0);
    ASSERT_GT(pid, 0);
    const std::string sleeper = std::to_string(pid);
    auto until = std::chrono::steady_clock::now() + (end ? 2s : 200ms);
    while (!dead(sleeper) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(dead(sleeper), end);
    ::kill(pid, SIGKILL);
  }
}

// Processes whose command line holds every one of the given arguments.
std::vector<pid_t> processes_with(const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read (ESRCH): it then has no command line.
    std::string cmdline;
    base::unique_fd fd(::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    for (ssize_t n; fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) cmdline.append(buf, n);
    std::vector<std::string> argv;
    std::istringstream in(cmdline);
    for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
    if (argv == args) out.push_back(std::stoi(name));
  }
  return out;
}

// A program that floods its output is stopped at the limit; one that leaves a descendant of its
// own session holding the pipes ends the run after the drain time, or takes the descendant along
// in a PID namespace of its own.
TEST(Spawn, OutputLimitDrainAndPIDNamespace) {
  const Spawn flood{.Path = "/bin/sh", .Argv = {"sh", "-c", "exec cat /dev/zero"}};
  Collected c;
  auto r = RunPiped(base::Context::background(), flood, {.OutputLimit = 1000}, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "output exceeds 1000 bytes");
  EXPECT_LE(c.Stdout.size(), 1001u);
  EXPECT_EQ(c.Status.Signal, SIGKILL);

  const std::vector<std::string> sleeper = {"sleep", "41.25"};
  for (bool ns : {false, true}) {
    SCOPED_TRACE(ns);
    Spawn spec{.Path = "/bin/sh", .Argv = {"sh", "-c", "setsid sleep 41.25 & echo started"}};
    spec.NewPIDNamespace = ns;
    auto ctx = base::Context::background().with_timeout(20s);
    const auto start = std::chrono::steady_clock::now();
    Collected got;
    auto ran = RunPiped(ctx, spec, {.DrainAfterExit = ns ? -1ms : 300ms}, got);
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(got.Stdout, "started\n");
    auto left = processes_with(sleeper);
    EXPECT_EQ(left.empty(), ns);
    for (pid_t p : left) ::kill(p, SIGKILL);
  }
}

TEST(Spawn, ConcurrentStartsKeepTheirOwnOutcome) {
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &wrong] {
        for (int i = 0; i < 25; ++i) {
          const bool good = (t + i) % 2 == 0;
          Collected c;
          auto r = RunPiped(base::Context::background(),
                            {.Path = good ? "/bin/echo" : "/nonexistent/echo",
                             .Argv = {"echo", std::to_string(t * 100 + i)}},
                            {}, c);
          const bool right =
              good ? r.ok() && c.Stdout == std::to_string(t * 100 + i) + "\n"
                   : !r.ok() && r.error().message() ==
                                    "fork/exec /nonexistent/echo: no such file or directory";
          if (!right) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A start leaves the calling thread's ordering as it was: an object written before a start and
// handed over through an atomic afterwards belongs to the taker. (Under ThreadSanitizer the new
// process must not run the runtime's after-fork bookkeeping in the memory it shares with the
// caller: that switched the caller's synchronisation off for good, so this hand-over read as a
// race, and every later start hid such races. Hence a process of its own, whose first start this
// is.)
TEST(Spawn, CallerKeepsItsOrderingAcrossAStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int*> handed{nullptr};
        std::jthread taker([&handed] {
          int* got = nullptr;
          while ((got = handed.load(std::memory_order_acquire)) == nullptr) {
            std::this_thread::yield();
          }
          delete got;
        });
        auto* value = new int(1);
        auto p = Process::Start({.Path = "/bin/true", .Argv = {"true"}});
        const bool ran = p.ok() && p->Wait().ok();
        handed.store(value, std::memory_order_release);
        taker.join();
        std::exit(ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RecordingRunner, RecordsArgvAndAnswersLikeTheOS) {
  quillmar::testing::RecordingRunner rr;
  rr.on("systemctl", {"is-active"}, {"inactive\n", "", 3});
  rr.on("dnf", {}, {"", "", 0, NotFoundError("dnf")});
  rr.on_call([](const Cmd& c) -> std::optional<quillmar::testing::Reply> {
    if (c.Name == "certbot" && c.Stdin == "secret") return quillmar::testing::Reply{"ok", "", 0};
    return std::nullopt;
  });
  auto ctx = base::Context::background();

  auto a = rr.Run(ctx, {.Name = "systemctl", .Args = {"is-active", "nginx"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error->message(), "systemctl: exit status 3: inactive");
  EXPECT_EQ(a.value.ExitCode, 3);
  EXPECT_TRUE(base::is(*a.error, ErrExit));

  auto b = rr.Run(ctx, {.Name = "systemctl", .Args = {"restart", "nginx"}});
  EXPECT_TRUE(b.ok());
  auto c = rr.Run(ctx, {.Name = "dnf", .Args = {"install", "-y", "x"}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error->message(), "dnf: exec: \"dnf\": executable file not found in $PATH: ");
  auto d = rr.Run(ctx, {.Name = "certbot", .Stdin = "secret"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.Stdout, "ok");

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
