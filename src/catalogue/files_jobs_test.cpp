// The file manager job's wake-up of the .htaccess watcher, through the registry and the real
// child process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

TEST(FilesOp, WakesTheWatcherAfterAChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (runs the child as the account)";
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  const std::string home = dir.sub("home/bob");
  // A uid no other test runs processes as (other test binaries run at the same time).
  constexpr uid_t kUid = 47200;
  ASSERT_TRUE((*store)->PutAccount({.username = "bob", .uid = kUid, .home = home}).ok());
  ::chmod(dir.str().c_str(), 0755);
  ASSERT_EQ(::mkdir(dir.sub("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0750), 0);
  ASSERT_EQ(::chown(home.c_str(), kUid, kUid), 0);
  TestDeps node(env, **store);
  Registry reg;
  EXPECT_TRUE(Register(reg, node.deps).ok());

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
    Output o = reg.Execute(bg, "files.op", R"({"owner":"bob","request":)" + c.request + "}");
    EXPECT_EQ(o.ok(), c.ok) << (o.error ? o.error->message() : "");
    EXPECT_EQ(node.htaccess.pokeChan().Wait(bg, std::chrono::nanoseconds(0)), c.wakes);
  }
}

}  // namespace
}  // namespace quillmar::catalogue
