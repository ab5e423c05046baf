// The mail loop: both bridges kept serving, the learning tick, and their log records.
#include "agent/spam_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/fake_mail_duties.h"

namespace quillmar::agent {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::FakeClock;

TEST(SpamLoop, RestartsBridgesAndLearnsEveryMinute) {
  std::mutex mu;
  std::vector<std::string> records;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lk(mu);
    records.emplace_back(line);
  });
  auto take = [&] {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.substr(r.find("\"level\"")));
    records.clear();
    return out;
  };
  FakeClock clock;
  quillmar::testing::FakeMailDuties duties;
  duties.ui_error = base::Error("listen unix /run/quillmar/rspamd-ui.sock: permission denied");
  duties.learned = {2, 0, base::Error("rspamd controller: connection refused")};
  // The sendmail bridge serves until the agent stops.
  const std::atomic<int>& sendmail_starts = duties.sendmail_starts;
  const std::atomic<size_t>& learn_runs = duties.learn_runs;
  SpamLoop loop(duties, log, clock);
  auto ctx = base::Context::background().with_cancel();
  std::jthread running([&] { loop.Run(ctx); });

  const std::string ui_warn =
      R"("level":"WARN","msg":"rspamd ui bridge","err":"listen unix /run/quillmar/rspamd-ui.sock: permission denied"})";
  // Every sleep of the loop is recorded before it waits: the bridge's restart wait every 30
  // seconds, the learning tick every 60.
  auto waitSleeps = [&](size_t n) {
    for (int i = 0; i < 1000 && clock.sleeps().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return clock.sleeps().size() == n;
  };
  ASSERT_TRUE(waitSleeps(2));
  EXPECT_EQ(learn_runs, 0u);  // nothing is learned at the start
  for (size_t k = 1; k <= 6; ++k) {
    clock.advance(30s);
    ASSERT_TRUE(waitSleeps(2 + k + k / 2)) << k;
  }
  EXPECT_EQ(learn_runs, 3u);
  std::vector<std::string> ui, learning;
  for (auto& r : take())
    (r.find("spam training") != std::string::npos ? learning : ui).push_back(r);
  EXPECT_EQ(ui, std::vector<std::string>(7, ui_warn + "\n"));
  EXPECT_THAT(
      learning,
      ::testing::ElementsAre(
          R"("level":"INFO","msg":"spam training","learned":2})"
          "\n",
          R"("level":"WARN","msg":"spam training","err":"rspamd controller: connection refused"})"
          "\n"));

  ctx.cancel();
  running.join();
  EXPECT_EQ(sendmail_starts, 1);
}

}  // namespace
}  // namespace quillmar::agent
