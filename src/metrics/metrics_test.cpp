/*
 * Checks the connection count and the collected samples, first against fixture text with exact
 * expected numbers, then against the running system with loose bounds. The fixture Collector is
 * kept across several samples because the CPU share depends on the one before.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/fake_proc_files.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Fixture files by path; anything else is missing.
using Fixtures = quillmar::testing::FakeProcFiles;

// Rows 1 and 2 count. Row 0 has state 0A, row 3 is on port 8080 (1F90), row 4 has a five-digit
// port ending in 0050, and row 5 ends before the state field.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
    "   1: 0100007F:01BB 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
    "   2: 0100007F:0050 0100007F:D2F1 01 00000000:00000000 00:00000000 00000000     0        0 3\n"
    "   3: 0100007F:1F90 0100007F:D2F2 01 00000000:00000000 00:00000000 00000000     0        0 4\n"
    "   4: 0100007F:10050 0100007F:D2F3 01\n"
    "   5: 0100007F:01BB\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:01BB 00000000000000000000000001000000:9C40 01 x\n";

TEST(HttpConns, CountsEstablishedWebPorts) {
  Fixtures fx;
  fx.files["/t4"] = kTcp;
  fx.files["/t6"] = kTcp6;
  fx.files["/headings"] = "  sl  local_address rem_address   st\n";
  EXPECT_EQ(httpConns(fx, {"/t4"}), 2);
  // Two from the first table and one from the second; the missing file and the headings add
  // nothing.
  EXPECT_EQ(httpConns(fx, {"/t4", "/t6", "/missing", "/headings"}), 3);
}

TEST(Collect, FromFixtures) {
  testing::RecordingRunner run;
  sys::Env env(run);
  Fixtures fx;
  fx.files["/proc/loadavg"] = "0.52 1.25 2.00 1/123 4567\n";
  // Sets the baseline for the steps below: total 1000, of which 800 idle.
  fx.files["/proc/stat"] =
      "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\n"
      "cpu1 50 0 50 350 50 0 0 0 0 0\nintr 1 2 3\nctxt 5\n";
  fx.files["/proc/meminfo"] =
      "MemTotal:        2000 kB\nMemFree:          500 kB\nMemAvailable:    1500 kB\n"
      "SwapTotal:          0 kB\nSwapFree:           0 kB\n";
  fx.files["/proc/uptime"] = "12345.99 20000.00\n";
  fx.files["/proc/sys/kernel/osrelease"] = "6.1.0-test\n";
  fx.files["/proc/net/tcp"] = kTcp;
  // A mount that does not exist keeps disks empty; an empty list would measure "/" and "/home"
  // instead.
  Collector c(env, {"/nonexistent-mount"}, fx);

  Node first = c.Collect();
  EXPECT_EQ(first.cpu_percent, 0);
  EXPECT_EQ(first.cpu_count, 2);
  EXPECT_EQ(first.load1, 0.52);
  EXPECT_EQ(first.load15, 2.0);
  EXPECT_EQ(first.mem_total, 2048000);
  // (2000 - 1500) * 1024: used memory is taken from MemAvailable, not MemFree.
  EXPECT_EQ(first.mem_used, 512000);
  EXPECT_EQ(first.swap_total, 0);
  EXPECT_EQ(first.swap_used, 0);
  EXPECT_EQ(first.uptime_sec, 12345);
  EXPECT_EQ(first.kernel, "6.1.0-test");
  EXPECT_EQ(first.http_conns, 2);
  EXPECT_TRUE(first.disks.empty());

  struct Step {
    const char* stat;
    double want;
  };
  // Order matters, as each step is measured against the one before. The second raises the total
  // from 2000 to 2900 and idle from 1800 to 2400, so 300 of 900 were busy: 33.3.
  const Step steps[] = {
      {"cpu  100 0 100 1700 100 0 0 0 0 0\n", 0},     // +1000, all idle
      {"cpu  400 0 100 2300 100 0 0 0 0 0\n", 33.3},  // 1 busy of 3: one decimal
      {"cpu  400 0 100 2300 100 0 0 0 0 0\n", 0},     // total did not grow
      {"cpu  600 0 100 2400 100 0 0 0 0 0\n", 66.6},  // 2 busy of 3: cut, not rounded
      {"cpu  850 0 100 3150 100 0 0 0 0 0\n", 25.0},
      {"cpu  990 0 100 3140 100 0 0 0 0 0\n", 100},  // iowait went back: no idle time
      {"cpu  900 0 100 3140 300 0 0 0 0 0\n", 0},    // idle grew beyond the total
  };
  for (const auto& s : steps) {
    // The Collector reads through a reference to fx, so its next sample sees the new text.
    fx.files["/proc/stat"] = s.stat;
    EXPECT_EQ(c.Collect().cpu_percent, s.want) << s.stat;
  }

  // Values no kernel writes read as unreadable ones.
  Fixtures odd;
  // MemTotal parses but is too large to multiply by 1024, MemAvailable is negative, and SwapFree
  // does not fit the signed type. Each becomes 0, which leaves all swap counted as used.
  odd.files["/proc/meminfo"] =
      "MemTotal: 9223372036854775807 kB\nMemAvailable: -9223372036854775807 kB\n"
      "SwapTotal: 4096 kB\nSwapFree: 18446744073709551615 kB\n";
  // Parses as a double but exceeds the 2^62 bound, so the uptime keeps its default.
  odd.files["/proc/uptime"] = "1e300 5\n";
  Node bad = Collector(env, {"/nonexistent-mount"}, odd).Collect();
  EXPECT_EQ(bad.mem_total, 0);
  EXPECT_EQ(bad.mem_used, 0);
  EXPECT_EQ(bad.swap_total, 4096 * 1024);
  EXPECT_EQ(bad.swap_used, 4096 * 1024);
  EXPECT_EQ(bad.uptime_sec, 0);

  std::string js = json::encode(first);
  EXPECT_TRUE(js.starts_with("{\"hostname\":")) << js;
  // Zero numbers are still written, while the empty disks list is encoded as null.
  EXPECT_NE(js.find(R"("swap_total":0,"swap_used":0,"disks":null,"uptime_sec":12345,)"
                    R"("kernel":"6.1.0-test","http_conns":2,"collected_at":")"),
            std::string::npos)
      << js;
}

TEST(Collect, RealProcAndDisks) {
  testing::RecordingRunner run;
  sys::Env env(run);
  testing::TempDir dir;
  dir.write("home/x", "");
  Collector c(env, {dir.str(), dir.sub("home"), "/nonexistent-mount", "/proc"});
  Node n = c.Collect();
  // A new Collector has no earlier totals to compare with, so even real data gives 0.
  EXPECT_EQ(n.cpu_percent, 0);
  EXPECT_GT(n.cpu_count, 0);
  EXPECT_GT(n.mem_total, 0);
  EXPECT_GE(n.mem_used, 0);
  EXPECT_GT(n.uptime_sec, 0);
  EXPECT_FALSE(n.kernel.empty());
  EXPECT_FALSE(n.hostname.empty());
  // The temp dir and its subfolder share a device: one entry, under the first name.
  ASSERT_THAT(n.disks, ElementsAre(Field(&Disk::mount, dir.str()), Field(&Disk::mount, "/proc")));
  EXPECT_GT(n.disks[0].total, 0u);
  EXPECT_GE(n.disks[0].total, n.disks[0].used);

  Collector defaults(env);
  Node d = defaults.Collect();
  ASSERT_FALSE(d.disks.empty());
  // "/" is measured first by default, so it leads the list whether or not "/home" is a separate
  // device.
  EXPECT_EQ(d.disks[0].mount, "/");
}

}  // namespace
}  // namespace quillmar::metrics
