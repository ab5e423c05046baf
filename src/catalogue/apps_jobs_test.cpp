// The application jobs and the runtime jobs' hold on applications, through the registry: systemctl
// and the launcher answered by the recording runner, runtime downloads from a loopback server.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "catalogue/catalogue_internal.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "release/test_key.h"
#include "runtimes/test_archive.h"
#include "state/store.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// bob's uid: a real user in the log test.
const int kBob = quillmar::testing::free_id();

model::App node(std::int64_t id, std::string series = "20", bool stopped = false) {
  return model::App{.id = id,
                    .lang = "nodejs",
                    .version = std::move(series),
                    .root = "app" + std::to_string(id),
                    .domain = "example.com",
                    .uri = "/a" + std::to_string(id),
                    .startup = "index.js",
                    .mode = "production",
                    .stopped = stopped};
}

class AppJobs : public ::testing::Test {
 protected:
  AppJobs() {
    // tar, the sandbox launcher and the programs under the temporary directory run for real.
    run.run_for_real([dir = tmp.str()](const execx::Cmd& c) {
      return c.Name == "tar" || c.Name == "setpriv" || c.Name.starts_with(dir);
    });
  }
  void SetUp() override {
    fs::permissions(tmp.path(), fs::perms(0755));
    auto s = state::Store::Open(env, tmp.sub("state.json"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(*s);
    add("bob", kBob, {node(1), node(2, "20", true)});
    add("sue", 1002, {node(1)}, true);
    add("ann", 1003, {});
    test_deps.emplace(env, *store);
    runtimes::Manager& m = test_deps->runtimes;
    m.Root = tmp.sub("runtimes");
    m.Feed = {srv.url("/node"), srv.url("/py/latest-release.json"), srv.url("/rb/releases")};
    m.Transport = srv.transport();
    internal::registerApps(reg, test_deps->deps);
  }

  void add(const std::string& name, int uid, std::vector<model::App> apps, bool suspended = false) {
    model::Account a{.username = name,
                     .uid = uid,
                     .home = "/home/" + name,
                     .sites = {{.domain = "example.com"}},
                     .suspended = suspended,
                     .apps = std::move(apps)};
    ASSERT_TRUE(store->PutAccount(a).ok());
  }

  Output exec(std::string_view type, std::string_view payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }

  // The recorded systemctl and launcher commands.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& l : run.argv_lines()) {
      if (l.starts_with("systemctl ") || l.starts_with("/usr/local/sbin/quillmar-cage ")) {
        out.push_back(l);
      }
    }
    return out;
  }

  quillmar::testing::TempDir tmp;
  fetch::testing::HttpsServer srv{tmp.str()};
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> test_deps;
  Registry reg;
};

TEST_F(AppJobs, Refusals) {
  struct Case {
    std::string type, payload, want;
  };
  const std::vector<Case> cases = {
      {"apps.status", R"({"owner":"nemo"})", "account nemo is not on this node"},
      {"apps.status", R"({"owner":"Bob"})", "invalid username \"Bob\""},
      {"apps.restart", R"({"owner":"bob","id":9})",
       "application 9 is not set up on this node yet; try again in a minute"},
      {"apps.restart", R"({"owner":"bob","id":2})", "the application is stopped"},
      {"apps.restart", R"({"owner":"sue","id":1})", "the application is stopped"},
      {"apps.exec", R"({"owner":"bob","id":9,"action":"install"})",
       "application 9 is not set up on this node yet; try again in a minute"},
      {"apps.exec", R"({"owner":"sue","id":1,"action":"install"})", "account is suspended"},
      {"apps.exec", R"({"owner":"bob","id":1,"action":"install","extra":1})",
       "invalid payload: json: unknown field \"extra\""},
      {"apps.log", R"({"owner":"nemo","id":1})", "account nemo is not on this node"},
      {"apps.log", R"({"owner":"bob","id":9})",
       "application 9 is not set up on this node yet; try again in a minute"},
  };
  for (const Case& c : cases) {
    Output o = exec(c.type, c.payload);
    ASSERT_FALSE(o.ok()) << c.type << " " << c.payload;
    EXPECT_EQ(o.error->message().substr(0, c.want.size()), c.want) << c.type << " " << c.payload;
  }
  // A refused restart still carries its result; nothing ran.
  EXPECT_EQ(exec("apps.restart", R"({"owner":"bob","id":2})").value.text, R"({"restarted":true})");
  EXPECT_THAT(commands(), IsEmpty());
}

TEST_F(AppJobs, StatusAndRestart) {
  Output empty = exec("apps.status", R"({"owner":"ann"})");
  ASSERT_TRUE(empty.ok()) << empty.error->message();
  EXPECT_EQ(empty.value.text, R"({"apps":[],"runtimes":[]})");

  run.on("systemctl", {"show", "quillmar-app-bob-1.service"},
         Reply{"ActiveState=active\nSubState=running\nMainPID=77\nMemoryCurrent=[not set]\n"});
  Output st = exec("apps.status", R"({"owner":"bob"})");
  ASSERT_TRUE(st.ok()) << st.error->message();
  EXPECT_EQ(st.value.text, R"({"apps":[{"id":1,"state":"active","sub":"running","pid":77},)"
                           R"({"id":2,"state":"inactive"}],"runtimes":[]})");

  run.clear_calls();
  Output ok = exec("apps.restart", R"({"owner":"bob","id":1})");
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(ok.value.text, R"({"restarted":true})");
  run.on("systemctl", {"restart"}, Reply{"", "Job failed.", 1});
  Output failed = exec("apps.restart", R"({"owner":"bob","id":1})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->message(), "systemctl: exit status 1: Job failed.");
  EXPECT_EQ(failed.value.text, R"({"restarted":true})");
  EXPECT_THAT(commands(), ElementsAre("systemctl restart quillmar-app-bob-1.service",
                                      "systemctl restart quillmar-app-bob-1.service"));
}

// bob's application 1 with its runtime and startup file in place, on the node's fixed paths.
void withApplicationFiles(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc/quillmar", "/opt", "/home"}}, [&] {
    fs::create_directories("/opt/quillmar/runtimes/nodejs/20/bin");
    std::ofstream("/opt/quillmar/runtimes/nodejs/20/bin/node") << "";
    fs::create_directories("/home/bob/app1");
    std::ofstream("/home/bob/app1/index.js") << "";
    body();
  });
}

TEST_F(AppJobs, ExecOutput) {
  withApplicationFiles([&] {
    run.on("/usr/local/sbin/quillmar-cage", {"app", "bob"}, Reply{"> build\ndone\n", "", 0});
    Output ok = exec("apps.exec", R"({"owner":"bob","id":1,"action":"script","arg":"build"})");
    ASSERT_TRUE(ok.ok()) << ok.error->message();
    EXPECT_EQ(ok.value.text, R"({"output":"\u003e build\ndone"})");

    // A command that failed after printing: the error, a line feed and the output.
    run.on("/usr/local/sbin/quillmar-cage", {"app", "bob"},
           Reply{"npm ERR! Missing script: \"x\"\n", "", 1});
    Output failed = exec("apps.exec", R"({"owner":"bob","id":1,"action":"script","arg":"x"})");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error->message(),
              "/usr/local/sbin/quillmar-cage: exit status 1: npm ERR! Missing script: \"x\"\n"
              "npm ERR! Missing script: \"x\"");
    // A refused argument has no output: the error alone.
    Output bad = exec("apps.exec", R"({"owner":"bob","id":1,"action":"script","arg":"../x"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->message(), "invalid script name");
    EXPECT_EQ(commands().size(), 2u);
  });
}

TEST_F(AppJobs, LogReadsTheTailAsTheAccount) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [&] {
    execx::OS os;
    const std::string id = std::to_string(kBob);
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"-g", id, "bob"},
          std::vector<std::string>{"-M", "-u", id, "-g", id, "-d", "/home/bob", "bob"}}) {
      auto o = os.Run(
          base::Context::background(),
          {.Name = argv.size() == 3 ? "/usr/sbin/groupadd" : "/usr/sbin/useradd", .Args = argv});
      ASSERT_TRUE(o.ok()) << o.error->message();
    }
    fs::create_directories("/home/bob/logs");
    std::string text(70000, 'a');
    std::fill(text.end() - 65536, text.end(), 'b');
    text.replace(text.size() - 10, 10, "0123456789");
    std::ofstream("/home/bob/logs/app-1.log") << text;
    for (const char* p : {"/home/bob", "/home/bob/logs", "/home/bob/logs/app-1.log"}) {
      ASSERT_EQ(::chown(p, kBob, kBob), 0);
    }
    struct Case {
      std::string payload;
      std::size_t want;
    };
    for (const Case& c : std::vector<Case>{{R"({"owner":"bob","id":1})", 65536},
                                           {R"({"owner":"bob","id":1,"bytes":300000})", 65536},
                                           {R"({"owner":"bob","id":1,"bytes":10})", 10}}) {
      Output o = exec("apps.log", c.payload);
      ASSERT_TRUE(o.ok()) << o.error->message();
      const std::string want = text.substr(text.size() - c.want);
      EXPECT_EQ(o.value.text, json::encode(std::map<std::string, std::string>{{"log", want}}))
          << c.payload;
    }
  });
}

TEST_F(AppJobs, RuntimeInstallRestartsItsRunningApplications) {
  add("zoe", 1004, {node(5, "22"), node(6, "20")});
  add("bob", kBob, {node(1, "22"), node(2, "22", true), node(3, "20")});
  add("sue", 1002, {node(1, "22")}, true);
  const std::string archive = runtimes::testing::make_targz(
      {{"node-v22.11.0-linux-x64/", 'd', "", 0755},
       {"node-v22.11.0-linux-x64/bin/node", 'f', "#!/bin/sh\necho v22.11.0\n", 0755}});
  srv.file("/node/index.json",
           R"([{"version":"v22.11.0","date":"2024-10-29","files":["linux-x64"],"lts":"Jod"}])");
  srv.file("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz", archive);
  srv.file("/node/v22.11.0/SHASUMS256.txt",
           release::sha256_hex(archive) + "  node-v22.11.0-linux-x64.tar.gz\n");

  // A failed install restarts nothing.
  Output missing = exec("runtimes.install", R"({"lang":"nodejs","series":"24"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(commands(), IsEmpty());

  run.on("systemctl", {"restart", "quillmar-app-bob-1.service"}, Reply{"", "failed", 1});
  Output inst = exec("runtimes.install", R"({"lang":"nodejs","series":"22"})");
  ASSERT_TRUE(inst.ok()) << inst.error->message();
  EXPECT_THAT(commands(), ElementsAre("systemctl restart quillmar-app-bob-1.service",
                                      "systemctl restart quillmar-app-zoe-5.service"));
}

}  // namespace
}  // namespace quillmar::catalogue
