// dirprivacy.passwd through the registry, on a real home in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;

TEST(ProtectJobs, PasswdFile) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [] {
    execx::OS os;
    auto sh = [&](std::string name, std::vector<std::string> args) {
      auto r = os.Run(base::Context::background(), {.Name = std::move(name), .Args = args});
      ASSERT_TRUE(r.ok()) << r.error->message();
    };
    sh("useradd", {"-M", "-U", "-u", "1001", "-d", "/home/alice", "alice"});
    sh("groupadd", {"apache"});
    fs::create_directory("/home/alice");
    ASSERT_EQ(::chown("/home/alice", 1001, sys::GroupID("alice").value()), 0);

    quillmar::testing::TempDir dir;
    sys::Env env{os};
    auto store = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(store.ok());
    state::Store& st = **store;
    ASSERT_TRUE(st.PutAccount({.username = "alice", .uid = 1001, .home = "/home/alice"}).ok());
    ASSERT_TRUE(st.PutAccount({.username = "newbie", .uid = 0, .home = "/home/newbie"}).ok());
    ASSERT_TRUE(st.UpdateSettings([](auto& s) { s.web_server = "nginx-apache"; }).ok());
    config::Config cfg;
    cfg.home_base = "/home";
    accounts::Manager mgr(env, cfg, st);
    Deps deps;
    deps.Store = &st;
    deps.Env = &env;
    deps.Accounts = &mgr;
    Registry reg;
    Register(reg, deps);
    // The node lock shared, the owner's lock, 30 minutes (the policy table sees no accounts
    // manager, so it cannot check this type).
    EXPECT_EQ(reg.PolicyOf("dirprivacy.passwd"), Policy{});
    ASSERT_NE(reg.Find("dirprivacy.passwd"), nullptr);
    auto exec = [&](std::string_view payload) {
      Output o = reg.Execute(base::Context::background(), "dirprivacy.passwd", payload);
      return o.err ? o.err->message() : o.value.text;
    };

    const std::string line = "bob:{SHA}" + std::string(27, 'A') + "=\n";
    EXPECT_EQ(exec(R"({"owner":"alice","dir":"members/area","content":")" +
                   line.substr(0, line.size() - 1) + R"(\n"})"),
              R"({"path":"/home/alice/.htpasswds/members/area/passwd"})");
    const std::string file = "/home/alice/.htpasswds/members/area/passwd";
    EXPECT_EQ(quillmar::testing::read_file(file), line);
    struct stat sb {};
    ASSERT_EQ(::stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_gid, sys::GroupID("apache").value());

    EXPECT_EQ(exec(R"({"owner":"alice","dir":"members/area","remove":true})"), "");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(exec(R"({"owner":"alice","dir":"never","remove":true})"), "");

    struct Case {
      std::string payload, want;
    };
    const std::vector<Case> cases = {
        {R"({"owner":"carol","dir":"x"})", "account carol is not on this node"},
        {R"({"owner":"newbie","dir":"x"})", "account newbie has no user id yet"},
        {R"({"owner":"alice","dir":"../x"})", "invalid directory \"../x\""},
        {R"({"owner":"alice","dir":"x","content":"bob:secret"})", "invalid password file line 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec(c.payload), c.want) << c.payload;

    // An unknown stored web server writes nothing.
    ASSERT_TRUE(st.UpdateSettings([](auto& s) { s.web_server = "caddy"; }).ok());
    EXPECT_EQ(exec(R"({"owner":"alice","dir":"new"})"), "unknown web server \"caddy\"");
    EXPECT_FALSE(fs::exists("/home/alice/.htpasswds/new"));
  });
}

}  // namespace
}  // namespace quillmar::catalogue
