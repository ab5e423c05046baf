#include "jobs/runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmar::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeStore {
 public:
  bool JobDone(std::string_view id) const {
    std::lock_guard lk(mu_);
    return done_.contains(std::string(id));
  }
  base::Result<void> MarkJobDone(std::string_view id) {
    if (on_mark) on_mark(id);
    std::lock_guard lk(mu_);
    if (fail_) return base::Error("write /state.json: no space left on device");
    done_.insert(std::string(id));
    return base::ok();
  }
  void fail_writes() { fail_ = true; }
  // Called as MarkJobDone begins.
  std::function<void(std::string_view id)> on_mark;

 private:
  mutable std::mutex mu_;
  std::set<std::string> done_;
  bool fail_ = false;
};

// The log records without their time stamps.
class Records {
 public:
  base::Logger logger() {
    return base::Logger([this](std::string_view line) {
      std::lock_guard lk(mu_);
      auto at = line.find("\"level\"");
      lines_.emplace_back(line.substr(at, line.size() - at - 1));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A handler that waits, once entered, until the test opens it.
class Gate {
 public:
  Handler handler(std::string output = "true") {
    return [this, output](const base::Context&, std::string_view) {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      return json::Raw{output};
    };
  }
  // Waits until n calls are inside the handler; false after 10 s.
  bool entered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

Handler quick(std::string output = "true") {
  return [output](const base::Context&, std::string_view) { return json::Raw{output}; };
}

base::Context runnerSoon() {
  return base::Context::background().with_timeout(150ms);
}
base::Context later() {
  return base::Context::background().with_timeout(10s);
}

// The policies of the job types these tests use, as the catalogue registers them.
Policy testPolicy(std::string_view type) {
  if (type == "node.ping" || type == "account.list") return Policy::LockFree();
  if (type == "webserver.switch" || type == "node.settings" || type == "node.rebuild") {
    return Policy::Serial();
  }
  if (type == "php.install" || type == "system.update") {
    return Policy{.group = "packages", .node = NodeLock::Exclusive};
  }
  if (type == "firewall.apply" || type == "firewall.restart") {
    return Policy{.group = "firewall", .node = NodeLock::Exclusive};
  }
  if (type == "mysql.optimize") return Policy{.group = "mysql"};
  if (type == "backup.run") return Policy{.node = NodeLock::None};
  if (type == "wp.inventory") return Policy{.account_lock = false};
  return Policy{};
}

struct Fixture {
  Registry reg;
  FakeStore store;
  Records records;
  std::unique_ptr<Runner> runner;

  void add(std::string type, Handler h) {
    Policy p = testPolicy(type);
    reg.Register(std::move(type), std::move(h), p);
  }

  Runner& run() {
    if (!runner) runner = std::make_unique<Runner>(reg, store, records.logger());
    return *runner;
  }
};

// Runs a job in a thread of its own.
struct Background {
  JobResult result;
  std::jthread thread;
  Background(Runner& r, std::string id, std::string type, std::string payload = "") {
    thread =
        std::jthread([&r, this, id, type, payload] { result = r.Run(later(), id, type, payload); });
  }
  const JobResult& wait() {
    thread.join();
    return result;
  }
};

TEST(Runner, DuplicateAnswersWithoutRunning) {
  Fixture f;
  std::atomic<int> calls{0};
  f.add("site.create", [&](const base::Context&, std::string_view) {
    ++calls;
    return json::Raw{R"({"x":1})"};
  });
  JobResult first = f.run().Run(later(), "j1", "site.create", "");
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_EQ(first.output.text, R"({"x":1})");
  EXPECT_EQ(first.error, "");
  EXPECT_THAT(
      f.records.lines(),
      ElementsAre(R"("level":"INFO","msg":"job done","id":"j1","type":"site.create","ms":)" +
                  std::to_string(first.duration_ms) + "}"));
  JobResult again = f.run().Run(later(), "j1", "site.create", "");
  EXPECT_EQ(again.status, "succeeded");
  EXPECT_EQ(again.output.text, R"({"duplicate":true})");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.duration_ms, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.records.lines().size(), 1u);
}

TEST(Runner, FailuresAreReportedLoggedAndNotRecorded) {
  struct Case {
    std::string name;
    Handler handler;  // none: the type is not registered
    std::string error;
    std::string output;
  };
  std::vector<Case> cases = {
      {"handler error",
       [](const base::Context&, std::string_view) {
         return Output(json::Raw{R"({"partial":true})"}, base::Error("disk full"));
       },
       "disk full", R"({"partial":true})"},
      {"unknown type", nullptr, R"(unknown job type "db.create")", ""},
      {"exception",
       [](const base::Context&, std::string_view) -> Output {
         throw std::runtime_error("index out of range [3] with length 3");
       },
       "panic in db.create handler: index out of range [3] with length 3", ""},
      {"non-standard exception", [](const base::Context&, std::string_view) -> Output { throw 42; },
       "panic in db.create handler: unknown exception", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A type is registered once: the follow-up job below swaps the handler behind it.
    Handler current = c.handler;
    if (c.handler) {
      f.add("db.create",
            [&current](const base::Context& ctx, std::string_view p) { return current(ctx, p); });
    }
    JobResult r = f.run().Run(later(), "j7", "db.create", R"({"owner":"bob"})");
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output.text, c.output);
    std::string quoted;
    json::append_string(quoted, c.error, false);
    EXPECT_THAT(
        f.records.lines(),
        ElementsAre(R"("level":"WARN","msg":"job failed","id":"j7","type":"db.create","err":)" +
                    quoted + "}"));
    EXPECT_FALSE(f.store.JobDone("j7"));
    // The runner goes on: the account lock was given back.
    if (c.handler) {
      current = quick();
    } else {
      f.add("db.create", quick());
    }
    EXPECT_EQ(f.run().Run(runnerSoon(), "j8", "db.create", R"({"owner":"bob"})").status,
              "succeeded");
  }
}

TEST(Runner, UnsavedDoneIdIsLoggedButJobSucceeds) {
  Fixture f;
  f.add("node.settings", quick());
  f.store.fail_writes();
  JobResult r = f.run().Run(later(), "j2", "node.settings", "");
  EXPECT_EQ(r.status, "succeeded");
  auto lines = f.records.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"("level":"ERROR","msg":"persist job id","err":"write /state.json: no space left on device"})");
}

// While a job's id is being saved, its locks and its slot already serve the next job; its answer
// comes once the id is saved.
TEST(Runner, LocksAndSlotAreFreeWhileTheIdIsSaved) {
  struct Case {
    std::string type, payload;
  };
  for (const Case& c : {Case{"node.settings", ""}, Case{"site.create", R"({"owner":"bob"})"}}) {
    SCOPED_TRACE(c.type);
    Fixture f;
    f.add(c.type, quick());
    f.run().SetSlots(1);
    std::optional<JobResult> inside;
    f.store.on_mark = [&](std::string_view id) {
      if (id == "first") inside = f.run().Run(runnerSoon(), "next", c.type, c.payload);
    };
    JobResult r = f.run().Run(later(), "first", c.type, c.payload);
    EXPECT_EQ(r.status, "succeeded");
    EXPECT_TRUE(f.store.JobDone("first"));
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->status, "succeeded") << inside->error;
    EXPECT_TRUE(f.store.JobDone("next"));
  }
}

TEST(Runner, LockFreeTypesRunBesideSerialJob) {
  Fixture f;
  Gate gate;
  f.add("webserver.switch", gate.handler());
  f.add("node.ping", quick(R"("pong")"));
  f.add("account.create", quick());
  f.add("backup.run", quick());
  f.run().SetSlots(1);
  Background serial(f.run(), "s", "webserver.switch");
  ASSERT_TRUE(gate.entered(1));

  // No lock, no slot (the only slot is taken).
  JobResult ping = f.run().Run(runnerSoon(), "p", "node.ping", "");
  EXPECT_EQ(ping.status, "succeeded");
  EXPECT_EQ(ping.output.text, R"("pong")");
  // A type that takes the node lock shared waits for the serial job.
  JobResult blocked = f.run().Run(runnerSoon(), "a", "account.create", R"({"username":"bob"})");
  EXPECT_EQ(blocked.status, "failed");
  EXPECT_EQ(blocked.error, "node busy: gave up waiting for webserver.switch to finish");
  EXPECT_EQ(
      f.records.lines().back(),
      R"("level":"WARN","msg":"job gave up waiting","id":"a","type":"account.create","err":"node busy: gave up waiting for webserver.switch to finish"})");
  // A type without the node lock passes it, but needs the slot.
  JobResult backup = f.run().Run(runnerSoon(), "b", "backup.run", "");
  EXPECT_EQ(backup.error, "timed out waiting for a free job slot");

  gate.open();
  EXPECT_EQ(serial.wait().status, "succeeded");
  EXPECT_EQ(f.run().Run(runnerSoon(), "a2", "account.create", R"({"username":"bob"})").status,
            "succeeded");
}

TEST(Runner, SlotTimeoutIsNotLogged) {
  Fixture f;
  Gate gate;
  f.add("site.create", gate.handler());
  f.add("db.create", quick());
  f.add("account.list", quick());
  f.run().SetSlots(1);
  Background running(f.run(), "long", "site.create", R"({"owner":"alice"})");
  ASSERT_TRUE(gate.entered(1));
  JobResult r = f.run().Run(runnerSoon(), "second", "db.create", R"({"owner":"bob"})");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "timed out waiting for a free job slot");
  EXPECT_TRUE(r.output.empty());
  EXPECT_GE(r.duration_ms, 100);
  EXPECT_THAT(f.records.lines(), IsEmpty());
  EXPECT_EQ(f.run().Run(runnerSoon(), "l", "account.list", "").status, "succeeded");
  gate.open();
  EXPECT_EQ(running.wait().status, "succeeded");
  // The slot is free again, and the account lock of bob was given back.
  EXPECT_EQ(f.run().Run(runnerSoon(), "third", "db.create", R"({"owner":"bob"})").status,
            "succeeded");
}

TEST(Runner, GroupAndSerialCombinations) {
  struct Case {
    std::string held;     // the type that is running
    std::string other;    // the type started beside it
    std::string blocked;  // empty: both run at once; else the error of other
  };
  std::vector<Case> cases = {
      // Serial with a group takes the group lock, not the node lock.
      {"php.install", "node.settings", ""},
      {"php.install", "system.update", "node busy: gave up waiting for php.install to finish"},
      {"firewall.apply", "firewall.restart",
       "node busy: gave up waiting for firewall.apply to finish"},
      {"node.settings", "site.create", "node busy: gave up waiting for node.settings to finish"},
      {"node.settings", "node.rebuild", "node busy: gave up waiting for node.settings to finish"},
      {"node.settings", "backup.run", ""},
      {"node.settings", "mysql.optimize", ""},
      {"site.create", "db.create", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held + " + " + c.other);
    Fixture f;
    Gate gate;
    for (auto t : {"php.install", "system.update", "node.settings", "node.rebuild",
                   "firewall.apply", "firewall.restart"}) {
      f.add(t, t == c.held ? gate.handler() : quick());
    }
    for (auto t : {"site.create", "db.create", "backup.run", "mysql.optimize"}) {
      f.add(t, t == c.held ? gate.handler() : quick());
    }
    f.run().SetSlots(4);
    Background held(f.run(), "h", c.held);
    ASSERT_TRUE(gate.entered(1));
    JobResult r = f.run().Run(runnerSoon(), "o", c.other, "");
    EXPECT_EQ(r.error, c.blocked);
    EXPECT_EQ(r.status, c.blocked.empty() ? "succeeded" : "failed");
    gate.open();
    EXPECT_EQ(held.wait().status, "succeeded");
  }
}

TEST(Runner, AccountLocks) {
  Fixture f;
  Gate gate;
  f.add("site.create", gate.handler());
  f.add("db.create", quick());
  f.add("wp.inventory", quick());
  Background held(f.run(), "h", "site.create", R"({"owner":"bob","username":"x"})");
  ASSERT_TRUE(gate.entered(1));
  const std::string busy = "node busy: gave up waiting for site.create to finish";
  struct Case {
    std::string type;
    std::string payload;
    std::string error;
  };
  for (const Case& c : {
           Case{"db.create", R"({"account":{"username":"bob"}})", busy},
           Case{"db.create", R"({"owner":5,"username":"bob"})", busy},
           Case{"db.create", R"({"username":"alice"})", ""},
           Case{"db.create", "", ""},
           Case{"wp.inventory", R"({"owner":"bob"})", ""},
       }) {
    SCOPED_TRACE(c.type + " " + c.payload);
    EXPECT_EQ(f.run().Run(runnerSoon(), "o", c.type, c.payload).error, c.error);
  }
  gate.open();
  EXPECT_EQ(held.wait().status, "succeeded");
}

TEST(LockKey, Forms) {
  struct Case {
    std::string payload;
    std::string key;
  };
  for (const Case& c : {
           Case{R"({"owner":"bob"})", "bob"},
           Case{R"({"account":{"username":"bob"}})", "bob"},
           Case{R"({"owner":5,"username":"bob"})", "bob"},
           Case{R"({"owner":"","username":"al","account":{"username":"bob"}})", "al"},
           Case{R"({"owner":"carl","username":"al"})", "carl"},
           Case{R"({"account":"bob","username":"al"})", "al"},
           Case{R"({"Owner":"bob","domain":"x.example"})", "bob"},
           Case{"", ""},
           Case{"[]", ""},
           Case{R"("bob")", ""},
           Case{R"({"owner":"bob")", ""},
           Case{R"({"owner":"bob"} x)", ""},
           Case{"null", ""},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(lockKey(c.payload), c.key);
  }
}

}  // namespace
}  // namespace quillmar::jobs
