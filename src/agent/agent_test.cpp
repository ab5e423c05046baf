// The running agent against the fake controller: standalone mode, enrolment and the poll loop.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "ctl/client.h"
#include "testing/fake_clock.h"
#include "testing/fake_controller.h"
#include "testing/tempdir.h"

namespace quillmar::agent {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::Answer;
using quillmar::testing::FakeClock;
using quillmar::testing::FakeController;
using quillmar::testing::TempDir;

constexpr std::string_view kEnroll = "/api/agent/v1/enroll";
constexpr std::string_view kJobs = "/api/agent/v1/jobs";
constexpr std::string_view kAck = "/api/agent/v1/jobs/ack";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fc.always("POST", std::string(kAck), Answer::json(200, "{}"));
    for (const char* id : {"j1", "s1"}) {
      fc.always("POST", "/api/agent/v1/jobs/" + std::string(id) + "/result",
                Answer::json(200, "{}"));
    }
  }
  std::string write_config(std::string_view tokens) {
    return dir.write("agent.json", "{\"controllers\":[\"" + fc.url() + "\"]," +
                                       std::string(tokens) + ",\"local_socket\":\"" +
                                       dir.sub("run/agent.sock") + "\",\"state_path\":\"" +
                                       dir.sub("state.json") + "\"}");
  }
  Agent* make(std::string_view tokens) {
    Options opts;
    opts.clock = &clock;
    opts.os_release = dir.write("os-release", "NAME=x\nPRETTY_NAME=\"Test Linux 9\"\n");
    auto a = New(write_config(tokens), log, opts);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (a.ok()) agent = std::move(*a);
    return agent.get();
  }
  void TearDown() override {
    ctx.cancel();
    if (runner.joinable()) runner.join();
    agent.reset();
    if (HasFailure()) std::cerr << logs();
  }
  // Runs the agent on its own thread until stop().
  void start(Agent& a) {
    runner = std::jthread([this, &a] {
      auto r = a.Run(ctx);
      std::lock_guard lk(mu);
      result = r.ok() ? "" : r.error().message();
      finished = true;
    });
  }
  std::string stop() {
    ctx.cancel();
    runner.join();
    return result;
  }
  std::string logs() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool wait_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir;
  FakeController fc;
  FakeClock clock;
  std::mutex mu;
  std::string lines;
  base::Logger log{[this](std::string_view l) {
    std::lock_guard lk(mu);
    lines += l;
  }};
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<Agent> agent;
  std::jthread runner;
  std::string result;
  bool finished = false;
};

TEST(OsRelease, PrettyName) {
  TempDir dir;
  EXPECT_EQ(osRelease(dir.write("a", "ID=x\nPRETTY_NAME=\"AlmaLinux 9.4\"\n")), "AlmaLinux 9.4");
  EXPECT_EQ(osRelease(dir.write("b", "PRETTY_NAME=Plain Name\n")), "Plain Name");
  EXPECT_EQ(osRelease(dir.write("c", "NAME=x\n")), "linux");
  EXPECT_EQ(osRelease(dir.sub("missing")), "linux");
}

TEST(JobTimeout, ByType) {
  EXPECT_EQ(jobTimeout("backup.run"), 8h);
  EXPECT_EQ(jobTimeout("transfer.accounts"), 8h);
  EXPECT_EQ(jobTimeout("system.update"), 90min);
  EXPECT_EQ(jobTimeout("runtimes.install"), 1h);
  EXPECT_EQ(jobTimeout("modsec.install"), 50min);
  EXPECT_EQ(jobTimeout("clamav.install"), 30min);
  EXPECT_EQ(jobTimeout("account.suspend"), 30min);
}

TEST_F(AgentTest, StandaloneServesLocallyAndNeverCallsTheController) {
  auto a = make(R"("node_token":"standalone")");
  ASSERT_TRUE(a);
  start(*a);
  ctl::Client local(dir.sub("run/agent.sock"));
  ASSERT_TRUE(
      wait_until([&] { return local.Exec(base::Context::background(), "node.ping", "{}").ok; }));
  auto ws = local.Exec(base::Context::background(), "webserver.current", "null");
  ASSERT_TRUE(ws.ok);
  EXPECT_EQ(ws.output.at("web_server").as_string(), "nginx");
  EXPECT_EQ(stop(), "");
  EXPECT_TRUE(fc.requests().empty());
  EXPECT_NE(logs().find("\"msg\":\"standalone mode: controller disabled, use quillmarctl\""),
            std::string::npos);
}

TEST_F(AgentTest, RejectedEnrolmentTokenEndsTheAgent) {
  fc.push("POST", std::string(kEnroll), Answer::json(403, R"({"error":"bad token"})"));
  auto a = make(R"("enroll_token":"once")");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Run(ctx).error().message(),
            "enrollment token rejected; create a new one in the admin panel");
  EXPECT_EQ(fc.requests().size(), 1u);
}

TEST_F(AgentTest, EnrolmentRetriesThenSavesTheToken) {
  fc.always("POST", std::string(kEnroll), Answer::json(503, "down"));
  fc.always("GET", std::string(kJobs), Answer::json(200, R"({"jobs":[]})"));
  auto a = make(R"("enroll_token":"once")");
  ASSERT_TRUE(a);
  start(*a);
  const std::vector<std::chrono::nanoseconds> waits = {5s, 10s, 20s, 40s, 80s, 80s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (i + 1 == waits.size()) {
      fc.push("POST", std::string(kEnroll),
              Answer::json(200, R"({"node_id":"n1","node_token":"tok-1"})"));
    }
    clock.advance(waits[i]);
    ASSERT_TRUE(
        wait_until([&] { return clock.sleeps().size() > i + 1 || fc.count("GET", kJobs) > 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kJobs) > 0; }));
  auto sleeps = clock.sleeps();
  sleeps.resize(waits.size());
  EXPECT_EQ(sleeps, waits);
  EXPECT_EQ(stop(), "");

  auto reqs = fc.requests();
  const auto& enroll = reqs.front();
  EXPECT_EQ(enroll.header("Authorization"), "");
  EXPECT_NE(enroll.body.find("\"os\":\"Test Linux 9\""), std::string::npos) << enroll.body;
  EXPECT_NE(enroll.body.find("\"enroll_token\":\"once\""), std::string::npos);
  // The poll carries the new token.
  for (const auto& r : reqs) {
    if (r.path == kJobs) EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  }
  std::string saved = quillmar::testing::read_file(dir.sub("agent.json"));
  EXPECT_NE(saved.find("\"node_token\": \"tok-1\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("enroll_token"), std::string::npos);
  EXPECT_NE(saved.find("\"concurrency\": 4"), std::string::npos);
  EXPECT_NE(logs().find("\"msg\":\"enrolled\",\"node_id\":\"n1\""), std::string::npos);
}

TEST_F(AgentTest, PollLoopAsksForFreePlacesAcksOnceAndRunsEachIdOnce) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  a->registry().Register("test.block", [&](const base::Context&, std::string_view) {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return jobs::Output(json::Raw{"{\"done\":true}"});
  });
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"test.block","payload":{}},
                                        {"id":"j1","type":"test.block","payload":{}}]})"));
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"test.block","payload":{}}]})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 50ms});
  start(*a);
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kJobs) >= 3; }));
  release = true;
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", "/api/agent/v1/jobs/j1/result") >= 1; }));
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(runs.load(), 1);
  auto reqs = fc.requests();
  EXPECT_EQ(reqs.front().query, "wait=25&max=64");
  // One acknowledgement per batch, the ids in the order received.
  std::vector<std::string> acks;
  for (const auto& r : reqs) {
    if (r.path == kAck) acks.push_back(r.body);
  }
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], R"({"ids":["j1","j1"]})");
  for (const auto& r : reqs) {
    if (r.path == "/api/agent/v1/jobs/j1/result") {
      EXPECT_EQ(r.body.rfind(R"({"status":"succeeded","output":{"done":true},"duration_ms":)", 0),
                0u)
          << r.body;
    }
  }
}

TEST_F(AgentTest, PollFailuresBackOff) {
  fc.always("GET", std::string(kJobs), Answer::json(502, "bad gateway"));
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  start(*a);
  const std::vector<std::chrono::nanoseconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 32s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (i + 2 == waits.size()) fc.push("GET", std::string(kJobs), Answer::json(401, "no"));
    clock.advance(waits[i] + 60s);
    ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() > i + 1; }));
  }
  EXPECT_EQ(stop(), "");
  auto sleeps = clock.sleeps();
  // After the rejection the wait is 60 s; the next failure doubles nothing further.
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 7),
            (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s}));
  EXPECT_NE(logs().find("\"msg\":\"node token rejected by controller; re-enroll this node\""),
            std::string::npos);
  EXPECT_NE(logs().find("\"msg\":\"poll failed\",\"err\":"), std::string::npos);
  EXPECT_NE(logs().find("\"retry_in\":1000000000}"), std::string::npos);
}

TEST_F(AgentTest, ShutdownLetsARunningJobFinishAndReport) {
  std::atomic<bool> started{false}, release{false};
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  a->registry().Register("test.slow", [&](const base::Context& jctx, std::string_view) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    // The shutdown did not reach the job.
    return jctx.done() ? jobs::Output(base::Error("cancelled")) : jobs::Output(json::Raw{"1"});
  });
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"s1","type":"test.slow"}]})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  start(*a);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  ctx.cancel();
  std::this_thread::sleep_for(50ms);
  release = true;
  runner.join();
  EXPECT_EQ(fc.count("POST", "/api/agent/v1/jobs/s1/result"), 1u);
  for (const auto& r : fc.requests()) {
    if (r.path == "/api/agent/v1/jobs/s1/result") {
      EXPECT_EQ(r.body.rfind(R"({"status":"succeeded","output":1,)", 0), 0u) << r.body;
    }
  }
  EXPECT_NE(logs().find("\"msg\":\"quillmar-agent stopped\""), std::string::npos);
}

}  // namespace
}  // namespace quillmar::agent
