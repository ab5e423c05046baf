// The file manager job through the registry and the real child process: the wake-up of the
// .htaccess watcher, and the identity the child takes, on accounts of a private user database.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "userexec/test_node.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using userexec::testing::AccountOf;
using userexec::testing::TestAccount;

// The registry on a store of the given accounts (each one's home /home/NAME).
struct FilesNode {
  explicit FilesNode(const std::vector<TestAccount>& accounts) {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    for (const auto& a : accounts) EXPECT_TRUE(store->PutAccount(AccountOf(a)).ok());
    node.emplace(env, *store);
    EXPECT_TRUE(Register(reg, node->deps).ok());
  }
  Output exec(std::string_view type, std::string_view payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> node;
  Registry reg;
};

const int kBobID = quillmar::testing::free_id();

TEST(FilesOp, WakesTheWatcherAfterAChange) {
  userexec::testing::WithNode({{"bob", kBobID}}, [] {
    FilesNode n({{"bob", kBobID}});
    struct Case {
      std::string request;
      bool ok;
      bool wakes;
    };
    // In this order: each step finds what the steps before it made.
    const std::vector<Case> cases = {
        {R"({"op":"write","path":".htaccess","content":"Deny from all\n"})", true, true},
        {R"({"op":"list","path":""})", true, false},
        {R"({"op":"read","path":".htaccess"})", true, false},
        {R"({"op":"read_b64","path":".htaccess"})", true, false},
        {R"({"op":"tail","path":".htaccess"})", true, false},
        {R"({"op":"chunk","path":"up.part","content":"aGk=","offset":0})", true, false},
        {R"({"op":"mkdir","path":"sub"})", true, true},
        {R"({"op":"rename","path":".htaccess","to":"sub/.htaccess"})", true, true},
        {R"({"op":"delete","path":"sub/.htaccess"})", true, true},
        {R"({"op":"rename","path":"sub/.htaccess","to":".htaccess"})", false, false},
        {R"({"op":"write","path":"up.part/x","content":"x"})", false, false},
    };
    const auto bg = base::Context::background();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      Output o = n.exec("files.op", R"({"owner":"bob","request":)" + c.request + "}");
      EXPECT_EQ(o.ok(), c.ok) << (o.error ? o.error->message() : "");
      EXPECT_EQ(n.node->htaccess.pokeChan().Wait(bg, std::chrono::nanoseconds(0)), c.wakes);
    }
  });
}

// Tenant V has uid X and its own group numbered Y; tenant A has uid Y and its own group Z (an
// explicit uid beside an existing group of that number). What A makes through files.op and
// ssh.keys belongs to A's group, never to the group numbered like A's uid (V's), and the child
// has A's other groups as A's login has them. An account with no user is refused.
TEST(FilesOp, TheChildTakesTheAccountsOwnGroups) {
  const int x = quillmar::testing::free_id(), y = quillmar::testing::free_id(),
            z = quillmar::testing::free_id(), team = quillmar::testing::free_id();
  const std::vector<TestAccount> accounts = {{"tenv", x, false, y}, {"tena", y, false, z}};
  userexec::testing::WithNode(accounts, [&] {
    using quillmar::testing::must_run;
    ASSERT_TRUE(must_run({"/usr/sbin/groupadd", "-g", std::to_string(team), "team"}));
    ASSERT_TRUE(must_run({"/usr/sbin/usermod", "-a", "-G", "team", "tena"}));
    std::ofstream("/home/tena/shared.txt") << "team only\n";
    ASSERT_EQ(::chown("/home/tena/shared.txt", 0, team), 0);
    ASSERT_EQ(::chmod("/home/tena/shared.txt", 0640), 0);

    std::vector<TestAccount> stored = accounts;
    stored.push_back({"ghost", quillmar::testing::free_id()});
    FilesNode n(stored);
    auto exec = [&](std::string_view type, const std::string& payload) {
      Output o = n.exec(type, payload);
      return o.error ? o.error->message() : o.value.text;
    };
    for (const char* request :
         {R"({"op":"mkdir","path":"app"})",
          R"({"op":"write","path":"app/.env","content":"DB_PASSWORD=s\n"})"}) {
      EXPECT_EQ(exec("files.op", R"({"owner":"tena","request":)" + std::string(request) + "}"),
                "{}");
    }
    EXPECT_EQ(exec("files.op", R"({"owner":"tena","request":{"op":"read","path":"shared.txt"}})"),
              R"({"content":"team only\n"})");
    EXPECT_EQ(
        exec(
            "ssh.keys",
            R"({"owner":"tena","action":"import","name":"k","public":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl k"})"),
        "");
    for (const char* p :
         {"/home/tena/app", "/home/tena/app/.env", "/home/tena/.ssh", "/home/tena/.ssh/k.pub"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p, &st), 0) << p;
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(y)) << p;
      EXPECT_EQ(st.st_gid, static_cast<gid_t>(z)) << p;
    }
    EXPECT_EQ(exec("files.op", R"({"owner":"ghost","request":{"op":"list","path":""}})"),
              "user ghost: unknown user");
  });
}

}  // namespace
}  // namespace quillmar::catalogue
