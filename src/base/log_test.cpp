#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/tempdir.h"

namespace quillmar::base {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(System::time_point t) : t_(t) {}
  Steady::time_point now() const override { return {}; }
  System::time_point wall() const override { return t_; }
  bool sleep(const Context&, std::chrono::nanoseconds) const override { return true; }

 private:
  System::time_point t_;
};

// 2026-12-14T08:18:59.123987654Z
const FixedClock kClock(Clock::System::time_point(std::chrono::nanoseconds(1797236339123987654)));

// Runs the test body in the zone UTC+1 (a POSIX zone string needs no zone files).
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "TST-01:00", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  Logger logger() {
    return Logger([this](std::string_view line) { lines.emplace_back(line); }, kClock);
  }

  std::vector<std::string> lines;

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, RecordShape) {
  Logger log = logger();
  log.info("job done", {{"id", "j1"},
                        {"type", std::string("account.suspend")},
                        {"ms", 12},
                        {"bytes", std::uint64_t{18446744073709551615u}},
                        {"neg", -3L},
                        {"ok", true},
                        {"ratio", 0.5},
                        {"huge", 1e21},
                        {"dur", std::chrono::milliseconds(1500)},
                        {"at", Time::from_unix(1700000000, 999999999)},
                        err(Error("open /x: <no> \"such\" file\n")),
                        Attr::raw("obj", R"({"a":[1]})")});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"time":"2026-12-14T09:18:59.123+01:00","level":"INFO","msg":"job done",)"
            R"("id":"j1","type":"account.suspend","ms":12,"bytes":18446744073709551615,"neg":-3,)"
            R"("ok":true,"ratio":0.5,"huge":1e+21,"dur":1500000000,)"
            R"("at":"2023-11-14T23:13:20.999+01:00","err":"open /x: <no> \"such\" file\n",)"
            R"("obj":{"a":[1]}})"
            "\n");
}

TEST_F(LoggerTest, LevelsAndWith) {
  Logger log = logger();
  log.debug("hidden", {{"x", 1}});
  log.log(Level::debug, "hidden too");
  log.info("poll failed");
  log.warn("slow", {{"ms", 900}});
  log.error("heartbeat failed", {err(Error("dial: refused"))});
  Logger job = log.with({{"job", "j9"}, {"type", "backup.run"}});
  job.with({{"try", 2}}).warn("retry", {{"in", std::chrono::seconds(1)}});
  job.info("msg <&> \u2028 \xff");
  log.info("plain again");
  EXPECT_FALSE(log.enabled(Level::debug));
  EXPECT_TRUE(log.enabled(Level::warn));

  std::vector<std::string> tails;
  for (const auto& l : lines) {
    const std::string head = R"({"time":"2026-12-14T09:18:59.123+01:00",)";
    ASSERT_EQ(l.substr(0, head.size()), head);
    tails.push_back(l.substr(head.size()));
  }
  EXPECT_EQ(tails,
            (std::vector<std::string>{
                "\"level\":\"INFO\",\"msg\":\"poll failed\"}\n",
                "\"level\":\"WARN\",\"msg\":\"slow\",\"ms\":900}\n",
                "\"level\":\"ERROR\",\"msg\":\"heartbeat failed\",\"err\":\"dial: refused\"}\n",
                "\"level\":\"WARN\",\"msg\":\"retry\",\"job\":\"j9\",\"type\":\"backup.run\","
                "\"try\":2,\"in\":1000000000}\n",
                "\"level\":\"INFO\",\"msg\":\"msg <&> \\u2028 \\ufffd\",\"job\":\"j9\","
                "\"type\":\"backup.run\"}\n",
                "\"level\":\"INFO\",\"msg\":\"plain again\"}\n",
            }));
}

TEST_F(LoggerTest, UnencodableFloat) {
  Logger log = logger();
  log.info("m", {{"v", std::nan("")}, {"w", -HUGE_VAL}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"("v":"!ERROR:json: unsupported value: NaN","w":"!ERROR:json: unsupported value: -Inf"})"),
      std::string::npos)
      << lines[0];
}

TEST_F(LoggerTest, ConcurrentWritersWriteWholeLines) {
  testing::TempDir dir;
  std::string path = dir.sub("log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd, kClock);
    const std::string big(3000, 'x');
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = log.with({{"worker", t}});
        for (int i = 0; i < 300; ++i) mine.info("tick", {{"i", i}, {"pad", big}});
      });
    }
  }
  ::close(fd);
  std::string data = testing::read_file(path);
  std::vector<std::string> got = split(data, "\n");
  ASSERT_EQ(got.size(), 8u * 300 + 1);
  EXPECT_EQ(got.back(), "");
  got.pop_back();
  for (const auto& l : got) {
    ASSERT_EQ(
        l.rfind(R"({"time":"2026-12-14T09:18:59.123+01:00","level":"INFO","msg":"tick","worker":)",
                0),
        0u);
    ASSERT_GT(l.size(), 3002u);
    ASSERT_EQ(l.substr(l.size() - 3002), std::string(3000, 'x') + "\"}");
  }
}

}  // namespace
}  // namespace quillmar::base
