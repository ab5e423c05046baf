#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "catalogue/catalogue_internal.h"
#include "catalogue/test_deps.h"
#include "catalogue/tuning.h"
#include "fetch/test_https.h"
#include "release/test_key.h"
#include "runtimes/test_archive.h"
#include "state/store.h"
#include "testing/fake_clock.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using release::sha256_hex;
using release::TestKey;
using runtimes::testing::make_targz;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class DownloadJobs : public ::testing::Test {
 protected:
  // tar, the sandbox launcher and the programs under the temporary directory run for real.
  DownloadJobs() {
    run.run_for_real([dir = tmp.str()](const execx::Cmd& c) {
      return c.Name == "tar" || c.Name == "setpriv" || c.Name.starts_with(dir);
    });
  }
  void SetUp() override {
    // The interpreter check runs as an unprivileged user, who must reach the runtime directory.
    fs::permissions(tmp.path(), fs::perms(0755));
    auto s = state::Store::Open(env, tmp.sub("state.json"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(*s);

    node.emplace(env, *store);
    Deps deps = node->deps;
    deps.Version = "1.0.6";
    deps.ReleaseBase = srv.url("/rel/");
    internal::registerRelease(reg, deps, [&](release::ApplyDeps& d) {
      d.options = {key.public_b64(), srv.transport()};
      d.work_dir = tmp.sub("updates");
      d.log_dir = tmp.sub("log");
      d.clock = &clock;
    });
    runtimes::Manager& m = node->runtimes;
    m.Root = tmp.sub("runtimes");
    m.Feed = {srv.url("/node"), srv.url("/py/latest-release.json"), srv.url("/rb/releases")};
    m.Transport = srv.transport();
    internal::registerApps(reg, deps);
  }

  Output exec(std::string_view type, std::string_view payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }

  // Publishes a signed agent archive whose program reports `reports`; returns its SHA-256.
  std::string publish(const std::string& version, const std::string& reports) {
    const std::string dir = "quillmar-agent-" + version;
    const std::string archive =
        make_targz({{dir + "/", 'd', "", 0755},
                    {dir + "/quillmar-agent", 'f', "#!/bin/sh\necho " + reports + "\n", 0755},
                    {dir + "/update.sh", 'f', "#!/bin/bash\necho installing\n", 0755}});
    const std::string name = "/rel/quillmar-agent-" + version + "-linux-amd64.tar.gz";
    srv.file(name, archive);
    srv.file(name + ".sig", TestKey::base64(key.sign(archive)) + "\n");
    return sha256_hex(archive);
  }
  std::string archive_url(const std::string& version) {
    return srv.url("/rel/quillmar-agent-" + version + "-linux-amd64.tar.gz");
  }
  static std::string apply_payload(const std::string& component, const std::string& version,
                                   const std::string& url, const std::string& sha) {
    return R"({"component":")" + component + R"(","version":")" + version + R"(","url":")" + url +
           R"(","sha256":")" + sha + R"("})";
  }

  void add_account(const std::string& name, int uid, std::vector<model::App> apps) {
    model::Account a;
    a.username = name;
    a.uid = uid;
    a.apps = std::move(apps);
    ASSERT_TRUE(store->PutAccount(a).ok());
  }

  quillmar::testing::TempDir tmp;
  fetch::testing::HttpsServer srv{tmp.str()};
  TestKey key;
  // tar, the sandbox launcher and the programs under the temporary directory run for real.
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  // The wall clock that names the update's unit.
  quillmar::testing::FakeClock clock{std::chrono::system_clock::from_time_t(1765700000)};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> node;
  Registry reg;
};

TEST_F(DownloadJobs, ReleaseApplyStartsTheUpdate) {
  EXPECT_FALSE(reg.Serial("release.apply"));
  const std::string sha = publish("1.0.10", "1.0.10");
  Output o = exec("release.apply", apply_payload("agent", "1.0.10", archive_url("1.0.10"), sha));
  ASSERT_TRUE(o.ok()) << o.error->message();
  const std::string work = tmp.sub("updates");
  EXPECT_EQ(
      o.value.text,
      R"({"started":true,"from":"1.0.6","to":"1.0.10","unit":"quillmar-update-agent-1765700000","log":")" +
          tmp.sub("log") + R"(/quillmar-update-agent.log"})");
  EXPECT_TRUE(fs::exists(work + "/quillmar-agent-1.0.10/update.sh"));
  EXPECT_THAT(run.argv_lines(),
              ElementsAre("tar -xzf " + work + "/quillmar-agent-1.0.10-linux-amd64.tar.gz -C " +
                              work + " --no-same-owner quillmar-agent-1.0.10",
                          work + "/quillmar-agent-1.0.10/quillmar-agent version",
                          "systemd-run --unit quillmar-update-agent-1765700000 --collect "
                          "--description Quillmar: update quillmar-agent to 1.0.10 --on-active=3 "
                          "/bin/bash " +
                              work + "/run-agent.sh"));

  // The installed version is the target: nothing is fetched or run.
  run.clear_calls();
  Output same = exec("release.apply", apply_payload("agent", "1.0.6", archive_url("1.0.6"), sha));
  ASSERT_TRUE(same.ok()) << same.error->message();
  EXPECT_EQ(same.value.text, R"({"started":false,"current":"1.0.6","message":"already at 1.0.6"})");
  EXPECT_TRUE(run.argv_lines().empty());
}

TEST_F(DownloadJobs, ReleaseApplyRefusals) {
  const std::string sha = publish("1.0.10", "1.0.9");
  const std::string good = archive_url("1.0.10");
  const std::string outside = srv.url("/elsewhere/quillmar-agent-1.0.10-linux-amd64.tar.gz");
  struct Case {
    std::string payload, want;
  } cases[] = {
      {"", "unknown component \"\""},
      {R"({"component":"agent","force":true})", "invalid payload: json: unknown field \"force\""},
      {R"({"component":"agent","version":10})", "invalid payload: json: cannot unmarshal number"},
      {apply_payload("web", "1.0.10", good, sha), "unknown component \"web\""},
      {apply_payload("agent", "1.0", good, sha), "invalid version \"1.0\""},
      {apply_payload("agent", "1.0.10", good, sha.substr(1)),
       "a SHA-256 from the signed manifest is required"},
      {apply_payload("agent", "1.0.10", archive_url("1.0.9"), sha),
       "the download URL does not name quillmar-agent-1.0.10-linux-amd64.tar.gz"},
      {apply_payload("agent", "1.0.10", outside, sha),
       "release: \"" + outside + "\" is not a Quillmar download URL (" + srv.url("/rel/") + ")"},
      {apply_payload("agent", "1.0.10", good, sha),
       "the package does not contain quillmar-agent 1.0.10"},
  };
  for (const auto& c : cases) {
    Output o = exec("release.apply", c.payload);
    ASSERT_FALSE(o.ok()) << c.payload;
    EXPECT_EQ(o.error->message().substr(0, c.want.size()), c.want) << c.payload;
    EXPECT_TRUE(o.value.empty()) << c.payload;
  }
  for (const auto& line : run.argv_lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("systemd-run")));
}

TEST_F(DownloadJobs, RuntimePayloadChecks) {
  struct Case {
    std::string type, payload, want;
  } cases[] = {
      {"runtimes.catalog", R"({"lang":"php"})", "unknown language \"php\""},
      {"runtimes.catalog", "", "unknown language \"\""},
      {"runtimes.list", R"({"lang":"php"})", "unknown language \"php\""},
      {"runtimes.list", R"({"lang":"nodejs","series":"22"})",
       "invalid payload: json: unknown field \"series\""},
      {"runtimes.install", R"({"lang":"php","series":"8.2"})", "unknown language \"php\""},
      {"runtimes.install", R"({"lang":"nodejs","series":"abc"})", "invalid nodejs version \"abc\""},
      {"runtimes.install", R"({"lang":"nodejs","series":22})",
       "invalid payload: json: cannot unmarshal number"},
      {"runtimes.uninstall", R"({"lang":"nodejs","series":"abc"})",
       "invalid nodejs version \"abc\""},
  };
  for (const auto& c : cases) {
    Output o = exec(c.type, c.payload);
    ASSERT_FALSE(o.ok()) << c.type << " " << c.payload;
    EXPECT_EQ(o.error->message().substr(0, c.want.size()), c.want) << c.type << " " << c.payload;
  }
  for (const auto& t :
       {"runtimes.catalog", "runtimes.list", "runtimes.install", "runtimes.uninstall"}) {
    EXPECT_FALSE(reg.Serial(t)) << t;
  }
  // Nothing installed yet: every language lists nothing.
  Output all = exec("runtimes.list", "");
  ASSERT_TRUE(all.ok()) << all.error->message();
  EXPECT_EQ(all.value.text, R"({"installed":[]})");
}

TEST_F(DownloadJobs, RuntimeInstallListAndUninstall) {
  const std::string archive =
      make_targz({{"node-v22.11.0-linux-x64/", 'd', "", 0755},
                  {"node-v22.11.0-linux-x64/bin/node", 'f', "#!/bin/sh\necho v22.11.0\n", 0755}});
  srv.file("/node/index.json", R"([
    {"version":"v22.11.0","date":"2024-10-29","files":["linux-x64"],"lts":"Jod"},
    {"version":"v20.18.0","date":"2024-10-03","files":["linux-x64"],"lts":"Iron"}
  ])");
  const std::string url = srv.url("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz");
  srv.file("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz", archive);
  srv.file("/node/v22.11.0/SHASUMS256.txt",
           sha256_hex(archive) + "  node-v22.11.0-linux-x64.tar.gz\n");

  Output cat = exec("runtimes.catalog", R"({"lang":"nodejs"})");
  ASSERT_TRUE(cat.ok()) << cat.error->message();
  EXPECT_THAT(
      cat.value.text,
      ::testing::StartsWith(
          R"({"releases":[{"lang":"nodejs","series":"22","version":"22.11.0","lts":"Jod",)"));

  Output inst = exec("runtimes.install", R"({"lang":"nodejs","series":"22"})");
  ASSERT_TRUE(inst.ok()) << inst.error->message();
  EXPECT_THAT(
      inst.value.text,
      ::testing::MatchesRegex(R"(\{"lang":"nodejs","series":"22","version":"22.11.0",)"
                              R"("installed_at":"[^"]+","sha256":"[0-9a-f]{64}","url":".*"\})"));
  EXPECT_EQ(quillmar::testing::read_file(tmp.sub("runtimes/nodejs/22/bin/node")),
            "#!/bin/sh\necho v22.11.0\n");

  Output list = exec("runtimes.list", R"({"lang":"nodejs"})");
  ASSERT_TRUE(list.ok()) << list.error->message();
  EXPECT_EQ(list.value.text, R"({"installed":[)" + inst.value.text + "]}");
  Output py = exec("runtimes.list", R"({"lang":"python"})");
  EXPECT_EQ(py.value.text, R"({"installed":[]})");

  // Accounts whose applications run on nodejs 22 keep it; each is named once, in name order.
  model::App node22{.id = 1, .lang = "nodejs", .version = "22"};
  model::App node22b{.id = 2, .lang = "nodejs", .version = "22"};
  model::App node20{.id = 3, .lang = "nodejs", .version = "20"};
  model::App py22{.id = 4, .lang = "python", .version = "22"};
  add_account("zoe", 1003, {node22});
  add_account("bob", 1001, {node22, node22b});
  add_account("carl", 1002, {node20, py22});
  Output used = exec("runtimes.uninstall", R"({"lang":"nodejs","series":"22"})");
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error->message(), "nodejs 22 is used by applications of: bob, zoe");
  EXPECT_EQ(used.value.text, R"({"removed":true})");
  EXPECT_TRUE(fs::exists(tmp.sub("runtimes/nodejs/22/bin/node")));

  ASSERT_TRUE(store->DeleteAccount("bob").ok());
  ASSERT_TRUE(store->DeleteAccount("zoe").ok());
  Output removed = exec("runtimes.uninstall", R"({"lang":"nodejs","series":"22"})");
  ASSERT_TRUE(removed.ok()) << removed.error->message();
  EXPECT_EQ(removed.value.text, R"({"removed":true})");
  EXPECT_FALSE(fs::exists(tmp.sub("runtimes/nodejs/22")));
  EXPECT_EQ(exec("runtimes.list", "").value.text, R"({"installed":[]})");
}

}  // namespace
}  // namespace quillmar::catalogue
