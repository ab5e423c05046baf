// The system manager's own seams: the tail of a file and the reboot time from its clock. The jobs
// that use it are tested through the catalogue.
#include "system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/time.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_clock.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::system {
namespace {

using quillmar::testing::Reply;
using ::testing::ElementsAre;

TEST(TailFile, LastBytesOfAFileAndNothingOfAMissingOne) {
  quillmar::testing::TempDir dir;
  const std::string path = dir.sub("log");
  std::ofstream(path) << "0123456789";
  struct Case {
    std::int64_t n;
    std::string want;
  };
  for (const Case& c : {Case{4, "6789"}, Case{10, "0123456789"}, Case{100, "0123456789"}}) {
    auto r = TailFile(path, c.n);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.n;
  }
  auto missing = TailFile(dir.sub("none"), 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  auto not_a_file = TailFile(dir.str(), 10);
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error().message(), "read " + dir.str() + ": is a directory");
}

TEST(Manager, RebootIsFiveSecondsAfterTheClocksNow) {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  quillmar::testing::FakeClock clock;
  Manager m(env, **store, nullptr, clock);
  run.on("systemctl", {"is-active"}, Reply{"inactive\n", "", 3});
  auto r = m.ScheduleReboot(base::Context::background(), "graceful");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto want = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall() +
                                                                           std::chrono::seconds(5));
  EXPECT_EQ(r->reboot_at, base::format_rfc3339_nano(base::Time(want)));
  EXPECT_EQ(r->mode, "graceful");
  EXPECT_THAT(run.argv_lines(),
              ElementsAre("systemctl is-active quillmar-reboot.timer",
                          "systemctl reset-failed quillmar-reboot.service quillmar-reboot.timer",
                          "systemd-run --on-active=5 --unit quillmar-reboot --description "
                          "Quillmar: graceful server reboot /usr/bin/systemctl reboot",
                          "sync"));
}

}  // namespace
}  // namespace quillmar::system
