// cron.set through the registry: the crontab text it installs with the real crontab program, and
// the refusals that install nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "execx/execx.h"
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

}  // namespace
}  // namespace quillmar::catalogue
