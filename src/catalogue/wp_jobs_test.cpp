// The WordPress jobs through the registry: the account lookup, the payload keys and the shape of
// each answer, with wp-cli answered by the recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "catalogue/catalogue_internal.h"
#include "catalogue/test_deps.h"
#include "state/store.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using quillmar::testing::Reply;
using ::testing::ElementsAre;

// Fixture that gives each test its own store, runner and registry. The members depend on each
// other in declaration order: env is built from run, and test_deps from env and the opened store.
// Destruction goes backwards through them, so a member must stay below whatever it is built from.
class WPJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no test meets the
    // null store.
    if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (a private user database)";
    auto s = state::Store::Open(env, tmp.sub("state.json"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(*s);
    // Bob is the caged account and sue the suspended one. Both carry uid 4999, but only bob gets a
    // passwd line in withUsers.
    for (auto [name, suspended, caged] :
         {std::tuple{"bob", false, true}, std::tuple{"sue", true, false}}) {
      model::Account a{.username = name,
                       .uid = 4999,
                       .home = std::string("/home/") + name,
                       .php_version = "8.2",
                       .suspended = suspended,
                       .caged = caged};
      ASSERT_TRUE(store->PutAccount(a).ok());
    }
    ASSERT_TRUE(store
                    ->PutAccount(
                        {.username = "ann", .uid = 4998, .home = "/home/ann", .php_version = "8.2"})
                    .ok());
    // The dependencies need the opened store, hence the optional that is filled here, before the
    // jobs are registered with them.
    test_deps.emplace(env, *store);
    internal::registerWP(reg, test_deps->deps);
  }
  Output exec(std::string_view type, std::string_view payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }
  // Runs body where the user database knows bob and ann: a job acts as the account's login. Ann's
  // own group is not numbered like her uid, and she has another group besides.
  static void withUsers(const std::function<void()>& body) {
    quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc"}}, [&] {
      // Each ofstream is a temporary that is closed at the end of its statement, so the lines are
      // on disk before body looks a user up.
      std::ofstream("/etc/passwd", std::ios::app) << "bob:x:4999:4999::/home/bob:/bin/sh\n"
                                                  << "ann:x:4998:4997::/home/ann:/bin/sh\n";
      // Ann's primary group 4997 comes from her passwd line, while 4996 is hers only through the
      // member list of annteam.
      std::ofstream("/etc/group", std::ios::app) << "ann:x:4997:\nannteam:x:4996:ann\n";
      body();
    });
  }
  // The wp-cli arguments of each call.
  std::vector<std::string> wpCalls() const {
    std::vector<std::string> out;
    for (const std::string& l : run.argv_lines()) {
      // The marker is 11 characters long with its trailing space, so a line ending in "--no-color
      // option get home" yields "option get home". A line without the marker is kept whole, so an
      // unexpected program still shows up in a comparison.
      auto at = l.find("--no-color ");
      out.push_back(at == std::string::npos ? l : l.substr(at + 11));
    }
    return out;
  }

  quillmar::testing::TempDir tmp;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> test_deps;
  Registry reg;
};

TEST_F(WPJobs, RefusalsComeBeforeWPCLI) {
  withUsers([&] {
    struct Case {
      std::string type, payload, want;
    };
    // Each case breaks one rule and expects the exact message. The inventory path begins with
    // /home/bob and is refused all the same, so a plain prefix comparison would not pass. The
    // clone destination lies below its source.
    const std::vector<Case> cases = {
        {"wp.detect", R"({"owner":"nemo"})", "account nemo is not on this node"},
        {"wp.harden", R"({"owner":"sue"})", "account is suspended"},
        {"wp.login", R"({"owner":"Bob"})",
         "invalid username \"Bob\": 2-16 chars, lowercase letters and digits, must start with a "
         "letter"},
        {"wp.install", R"({"owner":"bob","dbpass":"x"})",
         "invalid payload: json: unknown field \"dbpass\""},
        {"wp.inventory", R"({"owner":"bob","path":"/home/bob/../sue"})",
         "path \"/home/bob/../sue\" is outside the account home"},
        {"wp.item", R"({"owner":"bob","kind":"plugin","action":"install","slug":"x;id"})",
         "invalid slug \"x;id\""},
        {"wp.clone",
         R"({"owner":"bob","src":"/home/bob/a","dest":"/home/bob/a/b","src_url":"https://a.example","dest_url":"https://b.example","db_name":"d"})",
         "source and destination must not lie inside each other"},
    };
    for (const Case& c : cases) {
      Output o = exec(c.type, c.payload);
      ASSERT_FALSE(o.ok()) << c.type;
      EXPECT_EQ(o.error->message(), c.want) << c.type;
    }
    // The runner is not cleared between cases, so this one check covers them all, and for every
    // program, not just wp-cli.
    EXPECT_TRUE(run.argv_lines().empty());
  });
}

TEST_F(WPJobs, AnswersCarryTheirResultsBesideErrors) {
  withUsers([&] {
    Output detect = exec("wp.detect", R"({"owner":"bob"})");
    ASSERT_TRUE(detect.ok());
    // An empty list of installs is rendered as null, not as [].
    EXPECT_EQ(detect.value.text, R"({"installs":null})");

    Output autoup = exec("wp.autoupdate", R"({"owner":"bob","core":"none","plugins":true})");
    ASSERT_TRUE(autoup.ok());
    EXPECT_EQ(autoup.value.text, "");

    // A caged account's wp-cli runs through the launcher.
    EXPECT_THAT(run.argv_lines().front(),
                ::testing::StartsWith("/usr/local/sbin/quillmar-cage run bob -- "
                                      "/opt/remi/php82/root/usr/bin/php"));

    // Set only now because the two jobs above must succeed. From here the launcher exits with 1
    // and writes to both streams: the error message is the stderr text without its "Error: "
    // prefix, and stdout becomes the log.
    run.on("/usr/local/sbin/quillmar-cage", {}, Reply{"Updating...", "Error: no network", 1});
    Output update = exec("wp.update", R"({"owner":"bob","what":"plugin","items":["akismet"]})");
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error->message(), "no network");
    EXPECT_EQ(update.value.text, R"({"log":"Updating...\n"})");

    // Unlike the update, a failed inventory hands back no text beside its error.
    Output inv = exec("wp.inventory", R"({"owner":"bob"})");
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(inv.value.text, "");
  });
}

// wp-cli of an account that is not caged runs as its user, its own group (not the group numbered
// like its uid) and its other groups.
TEST_F(WPJobs, WPCLIRunsWithTheAccountsOwnGroups) {
  withUsers([&] {
    ASSERT_TRUE(exec("wp.autoupdate", R"({"owner":"ann","core":"none","plugins":true})").ok());
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(run.calls().empty());
    for (const execx::Cmd& c : run.calls()) {
      EXPECT_EQ(c.UID, 4998);
      EXPECT_EQ(c.GID, 4997);
      EXPECT_THAT(c.Groups, ::testing::UnorderedElementsAre(4996u, 4997u));
    }
  });
}

TEST_F(WPJobs, LoginSwitchesTheSchemeOnlyWhenAsked) {
  withUsers([&] {
    // The handler keeps no state: siteurl and home read as https even after an update. The failing
    // user list ends each login at the same point, which fixes the end of both call lists.
    run.on_call([](const execx::Cmd& c) -> std::optional<Reply> {
      std::string l = c.String();
      if (l.ends_with("option get siteurl") || l.ends_with("option get home")) {
        return Reply{"https://example.com\n"};
      }
      if (l.find("user list") != std::string::npos) return Reply{"", "Error: db down", 1};
      return std::nullopt;
    });
    // Without an https key the job reads siteurl and writes no option. The answer still carries an
    // empty url beside the error.
    Output plain = exec("wp.login", R"({"owner":"bob"})");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.value.text, R"({"url":""})");
    EXPECT_THAT(wpCalls(),
                ElementsAre("option get siteurl", "user list --role=administrator --format=ids"));

    // Drops the first login's calls, so the list below holds the second login alone.
    run.clear_calls();
    Output http = exec("wp.login", R"({"owner":"bob","https":false})");
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(http.error->message(), "db down");
    EXPECT_THAT(wpCalls(),
                ElementsAre("option get siteurl", "option get home",
                            "option update home http://example.com", "option get siteurl",
                            "option update siteurl http://example.com", "option get siteurl",
                            "user list --role=administrator --format=ids"));
  });
}

}  // namespace
}  // namespace quillmar::catalogue
