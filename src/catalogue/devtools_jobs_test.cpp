// The developer-tool jobs through the registry, run for real: ssh-keygen, git, the file manager's
// child (this binary) and the built launcher, on test accounts in a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/tempdir.h"
#include "userexec/test_node.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using userexec::testing::AccountOf;
using userexec::testing::TestAccount;

const int kAlice = quillmar::testing::free_id();   // caged
const int kDevBob = quillmar::testing::free_id();  // not caged
const int kSue = quillmar::testing::free_id();     // suspended

struct DevNode {
  quillmar::testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestDeps> node;
  Registry reg;

  DevNode() {
    auto st = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    for (const TestAccount& a :
         {TestAccount{"alice", kAlice, true}, {"bob", kDevBob, false}, {"sue", kSue, false}}) {
      model::Account acct = AccountOf(a);
      acct.suspended = a.name == "sue";
      acct.shell = true;
      EXPECT_TRUE(store->PutAccount(acct).ok());
    }
    node = std::make_unique<TestDeps>(env, *store);
    EXPECT_TRUE(Register(reg, node->deps).ok());
  }
  std::string exec(std::string_view type, std::string_view payload) {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.value.text + (o.error ? " / " + o.error->message() : "");
  }
};

void withDevNode(const std::function<void(DevNode&)>& body) {
  userexec::testing::WithNode(
      {{"alice", kAlice, true}, {"bob", kDevBob, false}, {"sue", kSue, false}}, [&] {
        DevNode n;
        body(n);
      });
}

TEST(DevToolJobs, SSHKeys) {
  withDevNode([](DevNode& n) {
    EXPECT_EQ(n.reg.PolicyOf("ssh.keys"), Policy{});
    EXPECT_EQ(n.exec("ssh.keys", R"({"owner":"bob","action":"list"})"),
              R"({"keys":[],"ssh_port":22})");
    EXPECT_EQ(
        n.exec("ssh.keys", R"({"owner":"bob","action":"generate","name":"k","type":"ed25519"})"),
        "");
    EXPECT_EQ(n.exec("ssh.keys", R"({"owner":"bob","action":"authorize","name":"k"})"), "");
    const std::string list = n.exec("ssh.keys", R"({"owner":"bob","action":"list"})");
    EXPECT_THAT(list, StartsWith(R"({"keys":[{"name":"k","type":"ssh-ed25519","bits":256,)"));
    EXPECT_THAT(list,
                HasSubstr(R"("public":true,"private":true,"authorized":true}],"ssh_port":22})"));
    EXPECT_EQ(n.exec("ssh.keys", R"({"owner":"bob","action":"view","name":"k"})"),
              json::encode(std::map<std::string, std::string>{
                  {"content", read_file("/home/bob/.ssh/k.pub")}}));
    EXPECT_THAT(
        n.exec("ssh.keys", R"({"owner":"bob","action":"view","name":"k","which":"private"})"),
        HasSubstr("OPENSSH PRIVATE KEY"));
    EXPECT_EQ(
        n.exec("ssh.keys", R"({"owner":"bob","action":"delete","name":"k","which":"public"})"), "");
    EXPECT_FALSE(fs::exists("/home/bob/.ssh/k.pub"));
    EXPECT_TRUE(fs::exists("/home/bob/.ssh/k"));
    EXPECT_EQ(read_file("/home/bob/.ssh/authorized_keys"), "");
    EXPECT_EQ(n.exec("ssh.keys", R"({"owner":"bob","action":"delete","name":"k"})"), "");
    EXPECT_FALSE(fs::exists("/home/bob/.ssh/k"));

    // A caged account's key is made inside its cage.
    EXPECT_EQ(n.exec("ssh.keys", R"({"owner":"alice","action":"generate","name":"r",)"
                                 R"("type":"rsa","bits":2048,"passphrase":"secret1"})"),
              "");
    EXPECT_THAT(n.exec("ssh.keys", R"({"owner":"alice","action":"list"})"),
                HasSubstr(R"("bits":2048,)"));

    for (
        auto [payload, want] : std::vector<std::pair<std::string, std::string>>{
            {R"({"owner":"sue","action":"list"})", " / account is suspended"},
            {R"({"owner":"carol","action":"list"})", " / account carol is not on this node"},
            {R"({"owner":"bob","action":"rename"})", " / unknown action \"rename\""},
            {R"({"owner":"bob","action":"view","name":"config"})",
             R"({"content":""} / invalid key name "config" (letters, digits, dot, dash, underscore))"},
            {R"({"owner":"bob","action":"list","bits":"x"})", ""},
        }) {
      std::string got = n.exec("ssh.keys", payload);
      if (want.empty()) {
        EXPECT_THAT(got, StartsWith(" / invalid payload: ")) << payload;
      } else {
        EXPECT_EQ(got, want) << payload;
      }
    }
  });
}

TEST(DevToolJobs, GitRepo) {
  withDevNode([](DevNode& n) {
    EXPECT_EQ(n.reg.PolicyOf("git.repo"), Policy{});
    const std::string no_cage =
        " / Git Version Control is available only for accounts that run in the cage";
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"bob","action":"status"})"), no_cage);
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"bob","action":"whatever"})"), no_cage);
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"whatever"})"),
              " / unknown action \"whatever\"");

    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"create","path":"web"})"),
              R"({"repos":[{"path":"web","state":"ok","branch":"main","changes":0,)"
              R"("deployable":false}]})");
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"deploy","path":"web"})"),
              " / the repository has no .cpanel.yml file");
    // A deployment runs commands as the account: refused, as the terminal is, without a shell.
    {
      auto alice = n.store->Account("alice");
      ASSERT_TRUE(alice);
      alice->shell = false;
      ASSERT_TRUE(n.store->PutAccount(*alice).ok());
      std::ofstream("/home/alice/web/.cpanel.yml")
          << "deployment:\n  tasks:\n    - touch /home/alice/deployed\n";
      EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"deploy","path":"web"})"),
                " / shell access is disabled for alice");
      EXPECT_FALSE(fs::exists("/home/alice/deployed"));
      alice->shell = true;
      ASSERT_TRUE(n.store->PutAccount(*alice).ok());
    }

    std::vector<std::string> paths(101, "web");
    const std::string many = json::encode(paths);
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"status","paths":)" + many + "}"),
              " / too many repositories");
    paths.pop_back();
    EXPECT_THAT(n.exec("git.repo", R"({"owner":"alice","action":"status","paths":)" +
                                       json::encode(paths) + "}"),
                StartsWith(R"({"repos":[{"path":"web","state":"ok")"));

    // A failed deployment: the whole output as the result, its last 3000 bytes in the error.
    std::ofstream("/home/alice/web/.cpanel.yml")
        << "deployment:\n  tasks:\n    - head -c 5000 /dev/zero | tr '\\0' y; exit 3\n";
    const std::string ys(5000, 'y');
    Output o = n.reg.Execute(base::Context::background(), "git.repo",
                             R"({"owner":"alice","action":"deploy","path":"/web/"})");
    EXPECT_EQ(o.value.text, R"({"output":")" + ys + R"("})");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message(), "deployment failed: " + ys + "\n\u2026" + std::string(3000, 'y'));

    std::ofstream("/home/alice/web/.cpanel.yml") << "deployment:\n  tasks:\n    - echo done\n";
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"deploy","path":"web"})"),
              R"({"output":"done"})");
    EXPECT_EQ(n.exec("git.repo", R"({"owner":"alice","action":"checkout","path":"web",)"
                                 R"("branch":"-f"})"),
              " / invalid branch name \"-f\"");
    EXPECT_THAT(n.exec("git.repo", R"({"owner":"alice","action":"pull","path":"web"})"),
                StartsWith(R"({"output":""} / )"));
  });
}

}  // namespace
}  // namespace quillmar::catalogue
