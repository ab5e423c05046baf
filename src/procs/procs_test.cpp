#include "procs/procs.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "execx/execx.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/process_chain.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::procs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kTestUID = 54321;  // an account uid that no user has

// A child running as uid; with a name it renames itself and waits, otherwise it runs sleep.
pid_t spawn(int uid, const char* name = nullptr) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    if (name) {
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The signal that ended the child (0 when it exited).
int reap(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

class ProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::is_root()) GTEST_SKIP() << "needs root";
  }
  testing::RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
  base::Context ctx = base::Context::background();
};

TEST_F(ProcsTest, ListsAndKillsAccountProcesses) {
  pid_t sleeper = spawn(kTestUID);
  pid_t odd = spawn(kTestUID, "a) (b c");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let exec happen

  auto list = m.List(ctx, std::chrono::milliseconds(100), std::to_string(kTestUID), 0);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& p : *list) {
    EXPECT_EQ(p.uid, kTestUID);
    EXPECT_EQ(p.user, "54321");
    EXPECT_EQ(p.ppid, ::getpid());
    EXPECT_EQ(p.state, "S");
    EXPECT_GT(p.rss_bytes, 0);
    EXPECT_GE(p.seconds, 0);
    if (p.pid == sleeper) {
      EXPECT_EQ(p.command, "sleep 60");
    }
  }
  // The renamed child keeps the test binary's command line; its name parses despite ") (".
  auto all = m.List(ctx, std::chrono::nanoseconds(0), "", 0);
  ASSERT_TRUE(all.ok());
  auto it = std::find_if(all->begin(), all->end(), [&](const Process& p) { return p.pid == odd; });
  ASSERT_NE(it, all->end());
  EXPECT_EQ(it->state, "S");
  EXPECT_EQ(it->ppid, ::getpid());

  ASSERT_TRUE(m.Kill(sleeper, "kill").ok());  // lower case: SIGTERM
  EXPECT_EQ(reap(sleeper), SIGTERM);
  ASSERT_TRUE(m.Kill(odd, "KILL").ok());
  EXPECT_EQ(reap(odd), SIGKILL);

  // Gone before the kill: not mistaken for a system process.
  auto r = m.Kill(sleeper, "KILL");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pid " + std::to_string(sleeper) + ": no such process");
}

TEST_F(ProcsTest, RefusesSystemProcesses) {
  struct Case {
    int pid;
    std::string want;
  };
  pid_t nobody = spawn(65534);
  pid_t system = spawn(999);
  const Case cases[] = {
      {1, "invalid pid"},
      {0, "invalid pid"},
      {-5, "invalid pid"},
      {::getpid(),
       fmt::format("pid {} belongs to a system user; use the service manager instead", ::getpid())},
      {nobody,
       fmt::format("pid {} belongs to a system user; use the service manager instead", nobody)},
      {system,
       fmt::format("pid {} belongs to a system user; use the service manager instead", system)},
  };
  for (const auto& c : cases) {
    auto r = m.Kill(c.pid, "KILL");
    ASSERT_FALSE(r.ok()) << c.pid;
    EXPECT_EQ(r.error().message(), c.want);
  }
  ::kill(nobody, SIGKILL);
  ::kill(system, SIGKILL);
  reap(nobody);
  reap(system);
}

TEST_F(ProcsTest, ListShapes) {
  auto all = m.List(ctx, std::chrono::milliseconds(50), "", 0);
  ASSERT_TRUE(all.ok());
  ASSERT_GT(all->size(), 2u);
  for (size_t i = 1; i < all->size(); ++i) {
    const auto& a = (*all)[i - 1];
    const auto& b = (*all)[i];
    EXPECT_TRUE(a.cpu_percent > b.cpu_percent ||
                (a.cpu_percent == b.cpu_percent && a.rss_bytes >= b.rss_bytes));
    EXPECT_EQ(b.cpu_percent * 10, std::trunc(b.cpu_percent * 10));
    EXPECT_LE(b.command.size(), 300u);
  }
  // A kernel thread: no command line, listed by name, owned by root.
  auto kt = std::find_if(all->begin(), all->end(), [](const Process& p) { return p.pid == 2; });
  if (kt != all->end()) {
    EXPECT_EQ(kt->command, "kthreadd");
    EXPECT_EQ(kt->user, "root");
  }
  EXPECT_EQ(m.List(ctx, std::chrono::nanoseconds(0), "", 2)->size(), 2u);
  EXPECT_EQ(m.List(ctx, std::chrono::nanoseconds(0), "", 100000)->size() > 2, true);
  EXPECT_TRUE(m.List(ctx, std::chrono::nanoseconds(0), "no-such-user", 0)->empty());

  auto c = ctx.with_cancel();
  c.cancel();
  auto r = m.List(c, std::chrono::seconds(5), "", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(ProcsTest, BusyProcessShare) {
  pid_t idle = spawn(kTestUID);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its exec
  pid_t busy = ::fork();
  if (busy == 0) {
    if (::setgid(kTestUID) != 0 || ::setuid(kTestUID) != 0) ::_exit(127);
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  auto list = m.List(ctx, std::chrono::milliseconds(500), std::to_string(kTestUID), 0);
  for (pid_t p : {busy, idle}) {
    ::kill(p, SIGKILL);
    reap(p);
  }
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Busiest first; the share is measured against the nominal interval, so a loaded machine can
  // show a single thread above 100.
  EXPECT_EQ((*list)[0].pid, busy);
  EXPECT_GT((*list)[0].cpu_percent, 0.0);
  EXPECT_EQ((*list)[0].cpu_percent * 10, std::trunc((*list)[0].cpu_percent * 10));
  EXPECT_EQ((*list)[1].pid, idle);
  EXPECT_EQ((*list)[1].cpu_percent, 0.0);
}

// A chain of processes that fork and exit at once changes its pid faster than a scan of /proc and
// the signals sent after it can follow. Ending the user's processes ends every chain all the same,
// round after round, on the real system (nothing recorded), and a process running with the uid as
// its effective one only; a process of another uid runs on.
TEST_F(ProcsTest, KillUserEndsProcessesThatChangeTheirPid) {
  const int uid = testing::free_id();
  testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc"}}, [&] {
    std::ofstream(std::string("/etc/passwd"), std::ios::app)
        << fmt::format("qmchain:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", uid, uid);
    execx::OS os;
    sys::Env real_env{os};
    Manager real{real_env};
    const pid_t other = spawn(kTestUID);
    const pid_t effective = ::fork();
    if (effective == 0) {
      if (::setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(uid), static_cast<uid_t>(-1)) !=
          0) {
        ::_exit(127);
      }
      for (;;) ::pause();
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      testing::ForkingChains chains(uid);
      ASSERT_TRUE(chains.started());
      auto r = real.KillUser(ctx, "qmchain");
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(chains.gone()) << "a chain runs on";
    }
    ::kill(effective, SIGTERM);  // only when it was left running
    EXPECT_EQ(reap(effective), SIGKILL);
    EXPECT_EQ(::kill(other, 0), 0) << "a process of another uid was killed";
    ::kill(other, SIGKILL);
    EXPECT_EQ(reap(other), SIGKILL);
  });
}

// Only an account's processes are ended: names that are no account's, or no user's, are refused.
TEST_F(ProcsTest, KillUserRefusals) {
  testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc"}}, [&] {
    std::ofstream(std::string("/etc/passwd"), std::ios::app)
        << "qmsystem:x:999:999::/nonexistent:/usr/sbin/nologin\n"
        << "qmnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
    struct Case {
      std::string name, want;
    };
    const Case cases[] = {
        {"root", "username \"root\" is reserved"},
        {"Bad Name",
         "invalid username \"Bad Name\": 2-16 chars, lowercase letters and digits, must start "
         "with a letter"},
        {"qmnosuchuser", "unknown user qmnosuchuser"},
        {"qmsystem", "qmsystem is a system user; use the service manager instead"},
        {"qmnobody", "qmnobody is a system user; use the service manager instead"},
    };
    for (const auto& c : cases) {
      auto r = m.KillUser(ctx, c.name);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_TRUE(run.calls().empty());
  });
}

}  // namespace
}  // namespace quillmar::procs
