// dirprivacy.passwd through the registry, on a real home in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "webserver/nginx.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;

TEST(ProtectJobs, PasswdFile) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  // The job renders the account's sites for the node's server: its files land in private
  // directories, its programs (the configuration tests, the reloads) are recorded.
  const quillmar::testing::PrivateMounts node_dirs{
      .tmpfs = {"/etc", "/home", "/var/log/quillmar", "/var/lib/quillmar"}, .keep = {"/etc"}};
  quillmar::testing::InMountNamespace(node_dirs, [] {
    execx::OS os;
    auto sh = [&](std::string name, std::vector<std::string> args) {
      auto r = os.Run(base::Context::background(), {.Name = std::move(name), .Args = args});
      ASSERT_TRUE(r.ok()) << r.error->message();
    };
    const int alice_uid = quillmar::testing::free_id();
    sh("useradd", {"-M", "-U", "-u", std::to_string(alice_uid), "-d", "/home/alice", "alice"});
    // A machine set up as a node already has the web group: the test makes its own.
    (void)os.Run(base::Context::background(), {.Name = "groupdel", .Args = {"apache"}});
    sh("groupadd", {"apache"});
    if (::testing::Test::HasFatalFailure()) return;
    fs::create_directory("/home/alice");
    auto alice_gid = sys::GroupID("alice");
    ASSERT_TRUE(alice_gid.ok()) << alice_gid.error().message();
    ASSERT_EQ(::chown("/home/alice", alice_uid, *alice_gid), 0);

    quillmar::testing::RecordingRunner run;
    quillmar::testing::TempDir dir;
    sys::Env env{run};
    auto store = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(store.ok());
    state::Store& st = **store;
    ASSERT_TRUE(st.PutAccount({.username = "alice", .uid = alice_uid, .home = "/home/alice"}).ok());
    ASSERT_TRUE(st.PutAccount({.username = "newbie", .uid = 0, .home = "/home/newbie"}).ok());
    ASSERT_TRUE(st.UpdateSettings([](auto& s) { s.web_server = "nginx-apache"; }).ok());
    TestDeps node(env, st);
    Registry reg;
    EXPECT_TRUE(Register(reg, node.deps).ok());
    // The node lock shared, the owner's lock, 30 minutes (the policy table sees no accounts
    // manager, so it cannot check this type).
    EXPECT_EQ(reg.PolicyOf("dirprivacy.passwd"), Policy{});
    ASSERT_NE(reg.Find("dirprivacy.passwd"), nullptr);
    auto exec = [&](std::string_view payload) {
      Output o = reg.Execute(base::Context::background(), "dirprivacy.passwd", payload);
      return o.error ? o.error->message() : o.value.text;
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

// nginx reads no .htaccess file: on an nginx node the job renders the account's sites again, so
// that the directory is guarded (and open again after a removal) when the job answers, and it
// refuses a directory nginx cannot name instead of reporting a protection that does not hold.
TEST(ProtectJobs, NginxNodeRendersTheProtection) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/log/quillmar", "/var/lib/quillmar"}, .keep = {"/etc"}}, [] {
        quillmar::testing::RecordingRunner run;
        run.run_for_real([](const execx::Cmd& c) { return c.Name == "groupadd"; });
        sys::Env env{run};
        execx::OS os;
        (void)os.Run(base::Context::background(), {.Name = "groupdel", .Args = {"nginx"}});
        const int alice_uid = quillmar::testing::free_id();
        const int web_gid = quillmar::testing::free_id();
        auto web_group =
            os.Run(base::Context::background(),
                   {.Name = "groupadd", .Args = {"-g", std::to_string(web_gid), "nginx"}});
        ASSERT_TRUE(web_group.ok()) << web_group.error->message();
        fs::create_directories("/home/alice/public_html/members");
        ASSERT_EQ(::chown("/home/alice", alice_uid, alice_uid), 0);

        quillmar::testing::TempDir dir;
        auto store = state::Store::Open(env, dir.sub("state.json"));
        ASSERT_TRUE(store.ok());
        state::Store& st = **store;
        ASSERT_TRUE(st.PutAccount({.username = "alice",
                                   .uid = alice_uid,
                                   .home = "/home/alice",
                                   .php_version = "8.2",
                                   .sites = {{.domain = "a.test"}}})
                        .ok());
        ASSERT_TRUE(st.UpdateSettings([](auto& s) { s.web_server = "nginx"; }).ok());
        TestDeps node(env, st);
        Registry reg;
        EXPECT_TRUE(Register(reg, node.deps).ok());
        auto exec = [&](std::string_view payload) {
          Output o = reg.Execute(base::Context::background(), "dirprivacy.passwd", payload);
          return o.error ? o.error->message() : o.value.text;
        };
        auto reloaded = [&] {
          auto lines = run.argv_lines();
          return std::find(lines.begin(), lines.end(), "systemctl reload nginx") != lines.end();
        };
        const std::string conf = webserver::Nginx::ConfigFile("alice");
        const std::string guard =
            "auth_basic_user_file \"/home/alice/.htpasswds/public_html/members/passwd\";";

        EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/members","content":""})"),
                  R"({"path":"/home/alice/.htpasswds/public_html/members/passwd"})");
        EXPECT_NE(quillmar::testing::read_file(conf).find("location ^~ \"/members/\" {"),
                  std::string::npos);
        EXPECT_NE(quillmar::testing::read_file(conf).find(guard), std::string::npos);
        EXPECT_TRUE(reloaded());

        run.clear_calls();
        EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/members","remove":true})"), "");
        EXPECT_EQ(quillmar::testing::read_file(conf).find(guard), std::string::npos);
        EXPECT_TRUE(reloaded());

        EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/a$b","content":""})"),
                  "directory \"public_html/a$b\" cannot be protected on nginx");
        EXPECT_FALSE(fs::exists("/home/alice/.htpasswds/public_html/a$b"));

        // A test nginx refuses: the job fails rather than report a protection not in force.
        run.on("nginx", {"-t"}, {.exit_code = 1});
        EXPECT_NE(exec(R"({"owner":"alice","dir":"public_html/members","content":""})")
                      .find("config test failed"),
                  std::string::npos);
      });
}

// Apache reads the password from its own site configuration too: on an Apache node, alone or
// behind nginx, the job renders the account's sites again, so that the directory is guarded
// (and open again after a removal) when the job answers. A directory nginx cannot name is
// refused there as well, since the node may switch to nginx.
TEST(ProtectJobs, ApacheNodesRenderTheProtection) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/log/quillmar", "/var/lib/quillmar"}, .keep = {"/etc"}}, [] {
        execx::OS os;
        (void)os.Run(base::Context::background(), {.Name = "groupdel", .Args = {"apache"}});
        auto web_group =
            os.Run(base::Context::background(), {.Name = "groupadd", .Args = {"apache"}});
        ASSERT_TRUE(web_group.ok()) << web_group.error->message();
        const int alice_uid = quillmar::testing::free_id();
        fs::create_directories("/home/alice/public_html/members");
        ASSERT_EQ(::chown("/home/alice", alice_uid, alice_uid), 0);

        for (const std::string server : {"apache", "nginx-apache"}) {
          SCOPED_TRACE(server);
          quillmar::testing::RecordingRunner run;
          sys::Env env{run};
          quillmar::testing::TempDir dir;
          auto store = state::Store::Open(env, dir.sub("state.json"));
          ASSERT_TRUE(store.ok());
          state::Store& st = **store;
          ASSERT_TRUE(st.PutAccount({.username = "alice",
                                     .uid = alice_uid,
                                     .home = "/home/alice",
                                     .php_version = "8.2",
                                     .sites = {{.domain = "a.test"}}})
                          .ok());
          ASSERT_TRUE(st.UpdateSettings([&](auto& s) { s.web_server = server; }).ok());
          TestDeps node(env, st);
          Registry reg;
          EXPECT_TRUE(Register(reg, node.deps).ok());
          auto exec = [&](std::string_view payload) {
            Output o = reg.Execute(base::Context::background(), "dirprivacy.passwd", payload);
            return o.error ? o.error->message() : o.value.text;
          };
          // A reload, or a restart where httpd's open-file limit changed.
          auto reloaded = [&] {
            auto lines = run.argv_lines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
              return l == "systemctl reload httpd" || l == "systemctl restart httpd";
            });
          };
          const std::string conf = "/etc/httpd/conf.d/quillmar_alice.conf";
          const std::string guard =
              "AuthUserFile \"/home/alice/.htpasswds/public_html/members/passwd\"\n";

          EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/members","content":""})"),
                    R"({"path":"/home/alice/.htpasswds/public_html/members/passwd"})");
          EXPECT_NE(quillmar::testing::read_file(conf).find("<LocationMatch \"^/members/\">"),
                    std::string::npos);
          EXPECT_NE(quillmar::testing::read_file(conf).find(guard), std::string::npos);
          EXPECT_TRUE(reloaded());

          run.clear_calls();
          EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/members","remove":true})"), "");
          EXPECT_EQ(quillmar::testing::read_file(conf).find(guard), std::string::npos);
          EXPECT_TRUE(reloaded());

          EXPECT_EQ(exec(R"({"owner":"alice","dir":"public_html/a$b","content":""})"),
                    "directory \"public_html/a$b\" cannot be protected on nginx");
          EXPECT_FALSE(fs::exists("/home/alice/.htpasswds/public_html/a$b"));
        }
      });
}

}  // namespace
}  // namespace quillmar::catalogue
