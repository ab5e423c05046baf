// The account jobs through the registry, with every program scripted: the refusals before any
// change, the read-only answers, disk use, and last logins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs account jobs through a real registry and store while external programs are answered by a
// recording runner. Each test builds its own node, which holds one account, alice, with a home in
// a temporary folder. Requests go in as JSON text and come back as a single string, either the
// answer or the error message, which the tests compare. Some tests also look at the commands
// recorded by the runner or at the file left in the home.
struct Node {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  // Built from run, so run has to be declared above it: members are initialised in the order of
  // declaration.
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  // Refers to the store and is therefore declared after it, which also means it is destroyed
  // first.
  std::unique_ptr<TestDeps> node;
  Registry reg;
  std::string home;

  Node() {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    // Not ASSERT_TRUE, because googletest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    home = dir.sub("home/alice");
    fs::create_directories(home + "/public_html");
    // Written straight to the store, so no account is created through the manager and the runner's
    // record of calls stays empty.
    EXPECT_TRUE(store->PutAccount({.username = "alice", .uid = 1001, .home = home}).ok());
    node = std::make_unique<TestDeps>(env, *store, dir.sub("home"));
    EXPECT_TRUE(Register(reg, node->deps).ok());
  }
  // The job's error text, or its answer.
  std::string exec(std::string_view type, std::string_view payload) {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.error ? o.error->message() : o.value.text;
  }
};

TEST(AccountJobs, RefusedBeforeAnyChange) {
  Node n;
  struct Case {
    std::string type, payload, want;
  };
  // An unknown name is worded differently by job: deletion gets the manager's "not managed on this
  // node", while the lookup behind get and unsuspend says "not on this node".
  const std::vector<Case> cases = {
      {"account.sync", R"({"account":{"username":"quillmarpma"}})",
       "quillmarpma is a system account"},
      {"account.delete", R"({"username":"quillmarpma","lifecycle_version":3})",
       "quillmarpma is a system account"},
      {"account.delete", R"({"username":"carol"})", "account carol is not managed on this node"},
      {"account.get", R"({"username":"carol"})", "account carol is not on this node"},
      {"account.suspend", R"({"username":"quillmarpma"})", "quillmarpma is a system account"},
      {"account.unsuspend", R"({"username":"carol"})", "account carol is not on this node"},
      {"account.get", R"({"user":"alice"})", "invalid payload: json: unknown field \"user\""},
      {"account.lastlogin", R"({"owner":"alice","ip":"nowhere"})", "invalid IP \"nowhere\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    EXPECT_EQ(n.exec(c.type, c.payload), c.want);
  }
  // A missing account record reaches the sync as an empty one, which its name check refuses.
  EXPECT_THAT(n.exec("account.sync", "{}"), ::testing::Not(""));
  // One node serves all the requests above, so this single check proves that none of them started
  // a program.
  EXPECT_TRUE(n.run.calls().empty());
}

TEST(AccountJobs, ReadAnswers) {
  Node n;
  EXPECT_THAT(n.exec("account.get", R"({"username":"alice"})"),
              HasSubstr(R"({"username":"alice","uid":1001,)"));
  // The list does not read its payload at all.
  const std::string list = n.exec("account.list", "not json");
  EXPECT_THAT(list, HasSubstr(R"([{"username":"alice",)"));
  // Removes the record directly, to show that a node without accounts answers an empty array and
  // not null.
  ASSERT_TRUE(n.store->DeleteAccount("alice").ok());
  EXPECT_EQ(n.exec("account.list", ""), "[]");
}

TEST(AccountJobs, Usage) {
  Node n;
  // The number before the tab is the size, so this line becomes "disk_bytes":4096.
  n.run.on("du", {"-sx", "-B1"}, {"4096\t" + n.home + "\n"});
  // Exit status 1 for the inode count alone: it must turn into -1 without spoiling the byte count.
  n.run.on("du", {"-sx", "--inodes"}, {"", "du: cannot read", 1});
  n.run.on("mariadb", {}, {"", "ERROR 2002: no server", 1});
  EXPECT_EQ(n.exec("account.usage", R"({"username":"alice"})"),
            R"({"username":"alice","disk_bytes":4096,"inodes":-1})");
  // A superset, because the database query is recorded beside the two du calls.
  EXPECT_THAT(n.run.argv_lines(),
              ::testing::IsSupersetOf({"du -sx -B1 " + n.home, "du -sx --inodes " + n.home}));

  // Here du cannot even be started, which must give the same -1 for both numbers as a failed run.
  // With the database server now answering, the list appears.
  n.run.on("du", {}, {.start_error = execx::NotFoundError("du")});
  n.run.on("mariadb", {}, {"shop\t16384\n"});
  EXPECT_THAT(n.exec("account.usage", R"({"username":"alice"})"),
              HasSubstr(R"("disk_bytes":-1,"inodes":-1,"databases":[)"));
}

TEST(AccountJobs, DiskUsageAddsDatabasesForTheHomeOnly) {
  Node n;
  // The first three are spellings of the home itself, the last a folder inside it.
  for (const char* path : {"", ".", "/", "public_html"}) {
    SCOPED_TRACE(path);
    const std::string got =
        n.exec("account.diskusage", fmt::format(R"({{"owner":"alice","path":"{}"}})", path));
    ASSERT_THAT(got, HasSubstr(R"({"dir":{"path":)"));
    // Checks both directions at once: the key must be there for the home and must be missing for
    // public_html. The string_view makes this a comparison of text, not of pointers.
    EXPECT_EQ(got.find(R"("databases")") != std::string::npos,
              std::string_view(path) != "public_html");
  }
  EXPECT_THAT(n.exec("account.diskusage", R"({"owner":"alice","path":"missing"})"),
              HasSubstr("missing: no such file or directory"));
}

TEST(AccountJobs, LastLoginTime) {
  Node n;
  // The half second is dropped and Z is written as +0000, giving 05:06:07 +0000.
  EXPECT_EQ(n.exec("account.lastlogin",
                   R"({"owner":"alice","ip":"192.0.2.7","at":"2026-03-04T05:06:07.5Z"})"),
            R"({"ok":true})");
  EXPECT_EQ(n.exec("account.lastlogin",
                   R"({"owner":"alice","ip":"192.0.2.8","at":"2026-01-02T03:04:05.5+02:00"})"),
            R"({"ok":true})");
  EXPECT_EQ(n.exec("account.lastlogin",
                   R"({"owner":"alice","ip":"192.0.2.9","at":"2026-01-02T03:04:05-09:30"})"),
            R"({"ok":true})");
  // The address is valid and only the time is unreadable, so the login still has to be accepted.
  EXPECT_EQ(n.exec("account.lastlogin", R"({"owner":"alice","ip":"2001:db8::1","at":"soon"})"),
            R"({"ok":true})");
  // Read once after all four logins, so the checks below also show that a later login keeps the
  // earlier entries.
  const std::string text = quillmar::testing::read_file(n.home + "/.lastlogin");
  EXPECT_THAT(text, HasSubstr("192.0.2.7 # 2026-03-04 05:06:07 +0000\n"));
  // A time is written in the zone it was given in.
  EXPECT_THAT(text, HasSubstr("192.0.2.8 # 2026-01-02 03:04:05 +0200\n"));
  EXPECT_THAT(text, HasSubstr("192.0.2.9 # 2026-01-02 03:04:05 -0930\n"));
  // An unreadable time records the current one.
  EXPECT_THAT(text, HasSubstr("2001:db8::1 # 20"));
  // Year 0001 would mean that an unset time had been written for the unreadable one.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("0001-")));
}

}  // namespace
}  // namespace quillmar::catalogue
