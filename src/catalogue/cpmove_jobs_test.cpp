// The migration jobs through the registry: payloads decoded strictly, the manager's answers and
// refusals passed back unchanged, and the concurrency set before an analysis is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/catalogue.h"
#include "cpmove/tasks.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

TEST(CpmoveJobs, AnswersAndRefusals) {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  std::filesystem::create_directories(dir.sub("home"));
  dir.write("home/cpmove-a.tar.gz", "");
  dir.write("home/notes.txt", "");
  cpmove::Options opts;
  opts.tasks_dir = dir.sub("tasks");
  opts.home = dir.sub("home");
  opts.staging = dir.sub("home/.quillmar-cpmove");
  opts.transfer_dir = dir.sub("transfer");
  opts.env = &env;
  cpmove::Manager m(**store, nullptr, opts);
  Registry reg;
  Deps deps(env, **store);
  deps.Cpmove = &m;
  ASSERT_TRUE(Register(reg, deps).ok());
  auto exec = [&](const std::string& type, const std::string& payload) {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.error ? "error: " + o.error->message() : o.value.text;
  };

  struct Case {
    std::string type, payload, want;
  };
  const Case cases[] = {
      {"cpmove.status", "", R"({"tasks":[]})"},
      {"cpmove.status", R"({"ids":["x"],"manifest":true,"owner":"bob"})", R"({"tasks":[]})"},
      {"cpmove.status", R"({"id":"x"})", R"(error: invalid payload: json: unknown field "id")"},
      {"cpmove.concurrency", R"({"concurrency":-3})", ""},
      {"cpmove.analyze", R"({"id":"nope","file":"cpmove-a.tar.gz","concurrency":8})",
       "error: invalid task id"},
      {"cpmove.analyze",
       R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b","file":"../cpmove-a.tar.gz"})",
       R"(error: "../cpmove-a.tar.gz" is not a cpmove*.tar.gz file name)"},
      {"cpmove.user_analyze",
       R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b","owner":"bob","file":"backup.tar.gz"})",
       "error: account bob is not on this node"},
      {"cpmove.user_list", R"({"owner":"Bob"})",
       "error: invalid username \"Bob\": 2-16 chars, lowercase letters and digits, must start "
       "with a letter"},
      {"cpmove.restore",
       R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b","owner":"bob","concurrency":2,)"
       R"("delete_archive":true,"resync":false,"final":true,"node_ip":"10.0.0.2","ftp":["a"]})",
       "error: unknown conversion 0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b"},
      {"cpmove.restore", R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b"})",
       "error: invalid username \"\": 2-16 chars, lowercase letters and digits, must start with "
       "a letter"},
      {"cpmove.restore", R"({"id":"x","owner":"bob","cutover":true})",
       R"(error: invalid payload: json: unknown field "cutover")"},
      {"cpmove.cleanup", R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b"})", ""},
      {"cpmove.cleanup", R"({})", "error: invalid task id"},
      {"transfer.release", R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b"})",
       "error: unknown transfer 0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b"},
      {"transfer.release", R"({"id":"x","user":"bob"})",
       R"(error: invalid payload: json: unknown field "user")"},
      {"transfer.connect",
       R"({"id":"5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b","host":"10.0.0.2","port":0,"password":""})",
       "error: enter the root password"},
      {"transfer.connect", R"({"id":"5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b","pass":"x"})",
       R"(error: invalid payload: json: unknown field "pass")"},
      {"transfer.accounts", R"({"id":"5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b"})",
       "error: source server 5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b is not connected on this node"},
      {"transfer.disconnect", R"({"id":"../x"})", "error: invalid source id"},
      {"transfer.disconnect", R"({"id":"5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b"})", ""},
      {"transfer.package",
       R"({"id":"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b","source":"x","user":"Bob"})",
       "error: invalid cPanel username \"Bob\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec(c.type, c.payload), c.want) << c.type << c.payload;

  // The list takes no payload at all: whatever is sent, the same answer.
  const std::string list = exec("cpmove.list", "");
  auto archives = [](const std::string& answer) { return answer.substr(0, answer.find(R"(,"free)")); };
  EXPECT_EQ(archives(exec("cpmove.list", "not json")), archives(list));
  EXPECT_NE(list.find(R"({"archives":[{"file":"cpmove-a.tar.gz","bytes":0,"modified":")"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("tasks":[]})"), std::string::npos) << list;
}

}  // namespace
}  // namespace quillmar::catalogue
