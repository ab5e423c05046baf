// The cage jobs through the registry: their policies, the reports as the controller reads them and
// the errors beside them, and the probe's answer. The set-up itself is tested with the accounts
// manager; here the launcher is missing, so nothing but the probe runs a program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using quillmar::testing::Reply;
using ::testing::ElementsAre;

struct CageNode {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  accounts::FakeRebuild rebuild;
  std::unique_ptr<TestDeps> node;
  std::unique_ptr<accounts::CageHost> mgr;
  Registry reg;
  std::string helper;

  CageNode() {
    auto st = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    EXPECT_TRUE(store->PutAccount({.username = "alice", .uid = 1731, .caged = true}).ok());
    EXPECT_TRUE(store->PutAccount({.username = "bob", .uid = 1732}).ok());
    node = std::make_unique<TestDeps>(env, *store);
    rebuild.errors = {base::Error("bob: useradd failed")};
    helper = dir.sub("quillmar-cage");
    mgr = std::make_unique<accounts::CageHost>(env, *store, rebuild, helper);
    Deps deps = node->deps;
    deps.Cage = mgr.get();
    EXPECT_TRUE(Register(reg, deps).ok());
  }
  // The job's value, then " / " and its error when it has one.
  std::string exec(std::string_view type, std::string_view payload = "") {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.value.text + (o.error ? " / " + o.error->message() : "");
  }
};

TEST(CageJobs, PoliciesAndReports) {
  CageNode n;
  // The policy table cannot check these types: it registers without an accounts manager.
  for (const char* t : {"cage.setup", "cage.enable", "cage.disable"}) {
    EXPECT_EQ(n.reg.PolicyOf(t), Policy::Serial()) << t;
  }
  EXPECT_EQ(n.reg.PolicyOf("cage.status"), Policy::LockFree());
  EXPECT_EQ(n.reg.PolicyOf("cage.test"), Policy{});

  const std::string helper_error =
      R"({"name":"Cage helper","status":"error","detail":"cage helper )" + n.helper +
      " is missing: run the cage setup first";
  const std::string failed_setup = R"({"enabled":false,"ready":false,"steps":[)" + helper_error +
                                   R"(. Update the agent with install.sh."}],"caged_accounts":0})";
  // A payload is ignored, not decoded.
  EXPECT_EQ(n.exec("cage.setup", R"({"whatever":1})"), failed_setup);
  EXPECT_EQ(n.exec("cage.enable"),
            failed_setup + " / cage setup failed; nothing was changed for accounts");
  EXPECT_FALSE(n.store->Settings().cage);

  ASSERT_TRUE(n.store->UpdateSettings([](auto& s) { s.cage = true; }).ok());
  EXPECT_EQ(n.exec("cage.disable"),
            R"({"enabled":false,"ready":false,"steps":null,"caged_accounts":1,)"
            R"("errors":["bob: useradd failed"]})");
  EXPECT_FALSE(n.store->Settings().cage);

  const std::string status = n.exec("cage.status");
  EXPECT_TRUE(status.starts_with(R"({"enabled":false,"ready":false,"steps":[)" + helper_error +
                                 R"("},{"name":"MariaDB socket",)"))
      << status;
  EXPECT_TRUE(status.ends_with(R"(],"caged_accounts":1})")) << status;
  EXPECT_THAT(n.run.argv_lines(), ElementsAre());
}

TEST(CageJobs, Probe) {
  CageNode n;
  n.run.on(n.helper, {"run", "alice", "--", "/bin/bash", "-c"},
           Reply{"uid=1731\nhomes=alice \nusers=root alice \nshadow=hidden\nprocesses=2\n"
                 "rootfs=read-only\ntmp=writable\nmysql=reachable\nsystem=hidden\n"});
  EXPECT_EQ(n.exec("cage.test", R"({"username":"alice"})"),
            R"({"homes":"alice","mysql":"reachable","pass":true,"processes":"2",)"
            R"("rootfs":"read-only","shadow":"hidden","system":"hidden","tmp":"writable",)"
            R"("uid":"1731","users":"root alice"})");
  // The probe, and the look for MariaDB's user, whose server the cage must then reach.
  EXPECT_EQ(n.run.calls().size(), 2u);

  struct Case {
    std::string payload, want;
  };
  const std::vector<Case> cases = {
      {R"({"username":"bob"})", " / bob is not caged"},
      {R"({"username":"carol"})", " / account carol is not on this node"},
      {R"({"user":"alice"})", R"( / invalid payload: json: unknown field "user")"},
  };
  for (const auto& c : cases) EXPECT_EQ(n.exec("cage.test", c.payload), c.want) << c.payload;
  EXPECT_EQ(n.run.calls().size(), 2u);
}

}  // namespace
}  // namespace quillmar::catalogue
