// Retention that starts restic only when there is something to forget, against real restic.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/internal.h"
#include "execx/spawn.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"

namespace quillmar::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

const testing::PrivateMounts kKeepNode = {.tmpfs = {"/var/lib/quillmar", "/home", "/var/backups"}};

void putKept(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

class KeepPackager final : public AccountPackager {
 public:
  base::Result<void> Pack(const base::Context&, const std::string& stage, const std::string&,
                          const std::vector<std::string>&, const std::string&,
                          std::string_view) const override {
    putKept(stage + "/quillmar/manifest.json", "{}");
    return base::ok();
  }
};

// The real runner, noting each restic sub-command (with the accounts a forget names).
class ResticCallNotes final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    note(cmd);
    return os_.Run(ctx, cmd);
  }
  execx::Outcome Stream(const base::Context& ctx, const execx::Cmd& cmd,
                        execx::OutputSink& sink) override {
    note(cmd);
    return os_.Stream(ctx, cmd, sink);
  }
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

 private:
  void note(const execx::Cmd& cmd) {
    if (cmd.Name != "restic" || cmd.Args.empty()) return;
    std::string line = cmd.Args.front();
    if (line == "forget") {
      for (std::size_t i = 1; i + 1 < cmd.Args.size(); ++i) {
        if (cmd.Args[i] == "--tag") line += " " + cmd.Args[i + 1];
      }
    }
    calls_.push_back(line);
  }
  execx::OS os_;
  std::vector<std::string> calls_;
};

// Each account's snapshots, short ids in restic's order.
std::map<std::string, std::vector<std::string>> heldByAccount(const base::Context& ctx,
                                                              const Manager& m,
                                                              const internal::ResticBase& b) {
  std::map<std::string, std::vector<std::string>> out;
  auto listed = internal::run(ctx, m, b.Cmd({"snapshots", "--json"}));
  EXPECT_TRUE(listed.ok());
  for (auto& s : internal::decodeSnapshots(listed.value)) {
    auto p = internal::point(std::move(s));
    out[p.user].push_back(p.id);
  }
  return out;
}

// Runs with keep-last 2, one account alone and two in one run: a run whose groups hold no more
// than that starts restic once, for its snapshot; one over it forgets, naming only the accounts
// over it; a snapshot the node did not make (a plain restic backup with the account's tags) is
// learnt from restic's list and counted. What stays is what a forget after every run keeps: the
// two newest snapshots of each account's group. Time rules alone always forget.
TEST(BackupReal, RetentionForgetsOnlyWhenAGroupHoldsMoreThanItKeeps) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/restic", X_OK) != 0) GTEST_SKIP() << "restic is not installed";
  testing::InMountNamespace(kKeepNode, [&] {
    ResticCallNotes calls;
    sys::Env env(calls);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    KeepPackager pk;
    const Dest dest{.type = "local", .repo_pass = "pw", .path = "/var/backups/keep"};
    auto request = [&](const std::string& user) {
      putKept(fmt::format("/home/{}/public_html/index.html", user), user);
      return RunRequest{.dest = dest,
                        .User = user,
                        .Home = "/home/" + user,
                        .Packager = &pk,
                        .Retention = {.last = 2},
                        .Opts = {.Tag = "n", .Skip = {"databases"}}};
    };
    std::map<std::string, std::vector<std::string>> made;
    auto one = [&](const RunRequest& req) {
      auto r = m.Backup(ctx, "incremental", req);
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE(r->warning) << *r->warning;
      made[req.User].push_back(r->snapshot.value_or(""));
      return calls.Take();
    };
    const RunRequest ann = request("ann");
    EXPECT_THAT(one(ann), ElementsAre("backup", "cat", "init", "backup"));
    EXPECT_THAT(one(ann), ElementsAre("backup"));
    EXPECT_THAT(one(ann), ElementsAre("backup", "forget account:ann,job:n"));
    EXPECT_THAT(one(ann), ElementsAre("backup", "forget account:ann,job:n"));

    auto b = internal::resticBase(dest);
    ASSERT_TRUE(b.ok());
    auto snaps = heldByAccount(ctx, m, *b);
    EXPECT_THAT(snaps["ann"], UnorderedElementsAreArray({made["ann"][2], made["ann"][3]}));

    // Made elsewhere with bob's tags: one of its own, unknown to the node.
    putKept("/home/elsewhere/x", "x");
    auto foreign =
        internal::run(ctx, m,
                      b->Cmd({"backup", "/home/elsewhere", "--tag", "type:incremental", "--tag",
                              "format:cpanel", "--tag", "account:bob", "--tag", "job:n"}));
    ASSERT_TRUE(foreign.ok()) << foreign.error->message();
    (void)calls.Take();
    const std::vector<RunRequest> both = {request("ann"), request("bob")};
    auto all = [&] {
      auto res = m.BackupAll(ctx, "incremental", both);
      for (std::size_t i = 0; i < res.size(); ++i) {
        EXPECT_TRUE(res[i].ok()) << res[i].error().message();
        EXPECT_FALSE(res[i]->warning) << *res[i]->warning;
        made[both[i].User].push_back(res[i]->snapshot.value_or(""));
      }
      return calls.Take();
    };
    // ann is over its keep; bob holds two with the one made elsewhere, learnt from the list.
    EXPECT_THAT(all(), ElementsAre("backup", "backup", "snapshots", "forget account:ann,job:n"));
    // Both over it now.
    EXPECT_THAT(all(),
                ElementsAre("backup", "backup", "forget account:ann,job:n account:bob,job:n"));
    snaps = heldByAccount(ctx, m, *b);
    EXPECT_THAT(snaps["ann"], UnorderedElementsAreArray({made["ann"][4], made["ann"][5]}));
    EXPECT_THAT(snaps["bob"], UnorderedElementsAreArray({made["bob"][0], made["bob"][1]}));

    (void)calls.Take();
    RunRequest daily = request("cy");
    daily.Retention = {.daily = 7};
    EXPECT_THAT(one(daily), ElementsAre("backup", "forget account:cy,job:n"));
  });
}

// A restic at work on the repository of b, holding its lock: a backup of a standard input that is
// never closed. Its pid, once its lock is in the repository.
pid_t lockHolder(const internal::ResticBase& b, const std::string& locks) {
  auto count = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(locks, ec), fs::directory_iterator());
  };
  const auto before = count();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env = b.env;
  env.emplace_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[0], 0);
    const char* argv[] = {"restic",           "backup", "--no-cache", "--stdin",
                          "--stdin-filename", "held",   nullptr};
    ::execve("/usr/bin/restic", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(p[0]);
  // The password's line, as the agent gives it; the write end then stays open for the test's life
  // and restic waits on its input.
  const std::string line = b.password + "\n";
  (void)!::write(p[1], line.data(), line.size());
  for (int i = 0; i < 200 && count() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count() > before ? pid : -1;
}

// A restic ended from outside leaves its lock, and restic passes over none, however old: every
// later run's retention was refused ("repository is already locked"). A step refused for a lock
// removes the stale ones and is run once more; the lock of a restic still at work stays, and
// still refuses it.
TEST(BackupReal, ALockLeftByAnEndedResticKeepsNoStepOut) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/restic", X_OK) != 0) GTEST_SKIP() << "restic is not installed";
  testing::InMountNamespace(kKeepNode, [&] {
    ResticCallNotes calls;
    sys::Env env(calls);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    KeepPackager pk;
    const Dest dest{.type = "local", .repo_pass = "pw", .path = "/var/backups/locked"};
    const RunRequest req{.dest = dest,
                         .User = "ann",
                         .Home = "/home/ann",
                         .Packager = &pk,
                         .Retention = {.last = 1},
                         .Opts = {.Tag = "n", .Skip = {"databases"}}};
    int n = 0;
    auto one = [&] {
      putKept("/home/ann/public_html/index.html", fmt::format("version {}", ++n));
      auto r = m.Backup(ctx, "incremental", req);
      EXPECT_TRUE(r.ok()) << r.error().message();
      return r.ok() ? r->warning.value_or("") : "failed";
    };
    EXPECT_EQ(one(), "");
    auto b = internal::resticBase(dest);
    ASSERT_TRUE(b.ok());
    const std::string locks = b->repo + "/locks";

    const pid_t ended = lockHolder(*b, locks);
    ASSERT_GT(ended, 0);
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    (void)calls.Take();
    EXPECT_EQ(one(), "");
    EXPECT_THAT(calls.Take(), ElementsAre("backup", "forget account:ann,job:n", "unlock",
                                          "forget account:ann,job:n"));
    EXPECT_TRUE(fs::is_empty(locks));

    const pid_t working = lockHolder(*b, locks);
    ASSERT_GT(working, 0);
    EXPECT_THAT(one(), HasSubstr("repository is already locked"));
    EXPECT_FALSE(fs::is_empty(locks));
    ::kill(working, SIGKILL);
    ::waitpid(working, nullptr, 0);
  });
}

}  // namespace
}  // namespace quillmar::backup
