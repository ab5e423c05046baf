// cron.set through the registry: the crontab text it installs with the real crontab program, and
// the refusals that install nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "model/model.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

struct CronNode {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  Registry reg;

  // real: crontab runs for real (inside a mount namespace only).
  explicit CronNode(bool real) {
    if (real) run.run_for_real([](const execx::Cmd& c) { return c.Name == "crontab"; });
    auto s = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    for (auto [name, uid, caged] : {std::tuple{"alice", 1001, true}, {"bob", 1002, false}}) {
      model::Account a{.username = name, .uid = uid, .home = fmt::format("/home/{}", name)};
      a.caged = caged;
      EXPECT_TRUE(store->PutAccount(a).ok());
    }
    Deps deps(env, *store);
    EXPECT_TRUE(Register(reg, deps).ok());
  }
  std::string exec(std::string_view payload) {
    Output o = reg.Execute(base::Context::background(), "cron.set", payload);
    return o.error ? o.error->message() : o.value.text;
  }
  std::string crontab(const std::string& user) {
    execx::OS os;
    auto r = os.Run(base::Context::background(), {.Name = "crontab", .Args = {"-l", "-u", user}});
    return r.ok() ? r.value.Stdout : "<none>";
  }
};

TEST(CronJobs, RefusalsInstallNothing) {
  CronNode n(false);
  const std::string cmd1000(1000, 'x'), cmd1001(1001, 'x');
  struct Case {
    std::string payload, want;
  };
  const std::vector<Case> cases = {
      {R"({"owner":"carol"})", "account carol is not on this node"},
      {R"({"owner":"alice","email":"a b@example.com"})", "invalid cron email"},
      {R"({"owner":"alice","email":"a\"b@example.com"})", "invalid cron email"},
      {R"({"owner":"alice","email":"a@example.com\n* * * * * evil"})", "invalid cron email"},
      {R"({"owner":"alice","entries":[{"schedule":"@daily","command":"x"}]})",
       "cron schedule \"@daily\" must have 5 fields"},
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * * *","command":"x"}]})",
       "cron schedule \"0 1 * * * *\" must have 5 fields"},
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * mon","command":"x"}]})",
       "invalid cron field \"mon\""},
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * *","command":"  "}]})",
       "invalid cron command"},
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * *","command":"a\nb"}]})",
       "invalid cron command"},
      // Control characters other than tab, and fields that are no cron syntax (a line that
      // begins with "-" is read by cron as a flag, not a minute).
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * *","command":"echo \u001b[2J"}]})",
       "invalid cron command"},
      {R"({"owner":"alice","entries":[{"schedule":"0 1 * * *","command":"a\u000bb"}]})",
       "invalid cron command"},
      {R"({"owner":"alice","email":"a@example.com\u001b"})", "invalid cron email"},
      {R"({"owner":"alice","entries":[{"schedule":"- - - - -","command":"x"}]})",
       "invalid cron field \"-\""},
      {R"({"owner":"alice","entries":[{"schedule":"-1 * * * *","command":"x"}]})",
       "invalid cron field \"-1\""},
      {R"({"owner":"alice","entries":[{"schedule":"1,,2 * * * *","command":"x"}]})",
       "invalid cron field \"1,,2\""},
      {R"({"owner":"alice","entries":[{"schedule":"*/ * * * *","command":"x"}]})",
       "invalid cron field \"*/\""},
      {fmt::format(R"({{"owner":"alice","entries":[{{"schedule":"0 1 * * *","command":"{}"}}]}})",
                   cmd1001),
       "invalid cron command"},
      {R"({"owner":"alice","entries":[],"x":1})", "invalid payload: json: unknown field \"x\""},
      // the longest command passes the job's own check
      {fmt::format(R"({{"owner":"bob","entries":[{{"schedule":"0 1 * * *","command":"{}"}}]}})",
                   cmd1000),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(n.exec(c.payload), c.want) << c.payload;
  ASSERT_EQ(n.run.argv_lines(), std::vector<std::string>{"crontab -u bob -"});
  EXPECT_EQ(n.run.calls()[0].Stdin,
            "# Managed by Quillmar. Edit cron jobs in the control panel.\nMAILTO=\"\"\n0 1 * * * " +
                cmd1000 + "\n");
}

// Cron passes MAILTO to sendmail as an argument: only a list of plain addresses gets through, and
// a refused one leaves the account's crontab as it was (the real crontab program).
TEST(CronJobs, MailtoOnlyPlainAddresses) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/var/spool/cron"}, .keep = {"/etc", "/var/spool/cron"}}, [] {
        execx::OS os;
        auto r = os.Run(base::Context::background(),
                        {.Name = "useradd", .Args = {"-M", "-U", "-d", "/nonexistent", "bob"}});
        ASSERT_TRUE(r.ok()) << r.error->message();
        CronNode n(true);
        auto payload = [](std::string_view email) {
          return fmt::format(
              R"({{"owner":"bob","email":"{}","entries":[{{"schedule":"* * * * *","command":"x"}}]}})",
              email);
        };
        struct Case {
          std::string email, want;
        };
        const std::vector<Case> cases = {
            {"-oQ/tmp", "invalid cron email"},
            {"-oQ@example.com", "invalid cron email"},
            {"a@b;x", "invalid cron email"},
            {"a@example.com;x", "invalid cron email"},
            {"ops", "invalid cron email"},
            {"a@example.com,", "invalid cron email"},
            {"a@example.com,-t", "invalid cron email"},
            {"a@example.com,b@example.net", ""},
            {"Ops.Team+cron@Example.com", ""},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.email);
          const std::string before = n.crontab("bob");
          EXPECT_EQ(n.exec(payload(c.email)), c.want);
          if (!c.want.empty()) {
            EXPECT_EQ(n.crontab("bob"), before);
          } else {
            EXPECT_EQ(n.crontab("bob"),
                      "# Managed by Quillmar. Edit cron jobs in the control panel.\nMAILTO=" +
                          c.email + "\n* * * * * x\n");
          }
        }
        // The first refusal came before any crontab was installed.
        EXPECT_EQ(n.run.argv_lines(),
                  (std::vector<std::string>{"crontab -u bob -", "crontab -u bob -"}));
      });
}

TEST(CronJobs, InstallsTheWholeCrontab) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/var/spool/cron"}, .keep = {"/etc", "/var/spool/cron"}}, [] {
        execx::OS os;
        for (const char* u : {"alice", "bob"}) {
          auto r = os.Run(base::Context::background(),
                          {.Name = "useradd", .Args = {"-M", "-U", "-d", "/nonexistent", u}});
          ASSERT_TRUE(r.ok()) << r.error->message();
        }
        CronNode n(true);
        EXPECT_EQ(n.exec(R"({"owner":"alice","email":"ops@example.com","entries":[
            {"schedule":" */5  1-3,7 * *\t0 ","command":"php /home/alice/cron.php > /dev/null"},
            {"schedule":"0 0 1 1 0","command":"echo 'a  b' \"$HOME\""}]})"),
                  "");
        EXPECT_EQ(n.crontab("alice"),
                  "# Managed by Quillmar. Edit cron jobs in the control panel.\n"
                  "SHELL=/usr/local/sbin/quillmar-cage-shell\n"
                  "MAILTO=ops@example.com\n"
                  "*/5 1-3,7 * * 0 php /home/alice/cron.php > /dev/null\n"
                  "0 0 1 1 0 echo 'a  b' \"$HOME\"\n");
        EXPECT_EQ(n.exec(R"({"owner":"bob","entries":[{"schedule":"* * * * *","command":"x"}]})"),
                  "");
        EXPECT_EQ(n.crontab("bob"),
                  "# Managed by Quillmar. Edit cron jobs in the control panel.\n"
                  "MAILTO=\"\"\n* * * * * x\n");
        // No entries: only the header lines stay.
        EXPECT_EQ(n.exec(R"({"owner":"bob"})"), "");
        EXPECT_EQ(n.crontab("bob"),
                  "# Managed by Quillmar. Edit cron jobs in the control panel.\nMAILTO=\"\"\n");
      });
}

// What the real cron daemon runs is the command cron.set was given: a "%" is no line end, and a
// "\%" written for a crontab stays cron's escape. The lines cron.set installed are run once at
// cron's start (their schedules made "@reboot", the commands' bytes as installed). Debian's cron
// also reads "\\" as "\" anywhere in a command, which the node's cron (cronie) does not: the
// commands run here keep clear of it, and the line of one that has it is checked as written.
TEST(CronJobs, CronRunsTheCommandAsGiven) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/cron", X_OK) != 0) GTEST_SKIP() << "cron is not installed";
  quillmar::testing::TempDir out;
  ::chmod(out.str().c_str(), 0777);
  struct Case {
    std::string command, output;
  };
  const std::vector<Case> cases = {
      {"printf '%s|%d%%\\n' a 5", "a|5%\n"},        {"printf '%s\\n' 100%", "100%\n"},
      {"printf '%s\\n' 'c\\d' 10%", "c\\d\n10%\n"}, {"printf '%s\\n' x\\%y", "x%y\n"},
      {"printf '%s\\n' 'x\\%y'", "x%y\n"},          {"printf '%s\\n' plain", "plain\n"},
  };
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/var/spool/cron", "/run"}, .keep = {"/etc", "/var/spool/cron"}}, [&] {
        // Only bob's crontab runs: not this machine's.
        ::unlink("/etc/crontab");
        std::error_code ec;
        std::filesystem::remove_all("/etc/cron.d", ec);
        execx::OS os;
        auto r = os.Run(base::Context::background(),
                        {.Name = "useradd", .Args = {"-M", "-U", "-d", "/nonexistent", "bob"}});
        ASSERT_TRUE(r.ok()) << r.error->message();
        CronNode n(true);
        std::string entries;
        for (std::size_t i = 0; i < cases.size(); ++i) {
          std::string quoted;
          for (char c : fmt::format("{} > {}/{}", cases[i].command, out.str(), i)) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
          }
          entries += fmt::format(R"({}{{"schedule":"* * * * *","command":"{}"}})",
                                 i == 0 ? "" : ",", quoted);
        }
        ASSERT_EQ(n.exec(fmt::format(R"({{"owner":"bob","entries":[{}]}})", entries)), "");
        // Each "%" is escaped once, also after a pair of backslashes; cron's own escape is kept.
        auto written = accounts::Crontab(model::Account{.username = "bob"}, "",
                                         {{"* * * * *", R"(a\\%b \\\%c \%d)"}});
        ASSERT_TRUE(written.ok());
        EXPECT_THAT(*written, ::testing::EndsWith("\n* * * * * a\\\\\\%b \\\\\\%c \\%d\n"));
        std::string tab = n.crontab("bob");
        for (std::size_t at; (at = tab.find("* * * * * ")) != std::string::npos;) {
          tab.replace(at, 9, "@reboot");
        }
        auto put = os.Run(base::Context::background(),
                          {.Name = "crontab", .Args = {"-u", "bob", "-"}, .Stdin = tab});
        ASSERT_TRUE(put.ok()) << put.error->message();
        auto cron = execx::Process::Start({.Path = "/usr/sbin/cron",
                                           .Argv = {"cron", "-f"},
                                           .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                           .NewPIDNamespace = true});
        ASSERT_TRUE(cron.ok()) << cron.error().message();
        // Every job has written its file once the last one has (cron starts them in order).
        const std::string last = fmt::format("{}/{}", out.str(), cases.size() - 1);
        for (int i = 0; i < 200 && quillmar::testing::read_file(last).empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cron->KillGroup();
        (void)cron->Wait();
        for (std::size_t i = 0; i < cases.size(); ++i) {
          EXPECT_EQ(quillmar::testing::read_file(fmt::format("{}/{}", out.str(), i)),
                    cases[i].output)
              << cases[i].command << "\n"
              << tab;
        }
      });
}

}  // namespace
}  // namespace quillmar::catalogue
