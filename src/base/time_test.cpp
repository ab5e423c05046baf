#include "base/time.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quillmar::base {
namespace {

// Sets TZ for the life of the object (POSIX zone strings need no zone files).
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, ZeroTimeAndConversions) {
  Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339_nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.unix_seconds(), -62135596800);

  Time t = Time::from_unix(1700000000, 123456789);
  EXPECT_FALSE(t.is_zero());
  EXPECT_EQ(t.unix_seconds(), 1700000000);
  EXPECT_EQ(t.nanosecond(), 123456789);
  EXPECT_EQ(Time(t.sys()), t);
  EXPECT_EQ(Time::from_unix(-1, 0).unix_seconds(), -1);
  EXPECT_EQ(Time::from_unix(10, -1), Time::from_unix(9, 999999999));
  EXPECT_EQ(Time(Time::SysTime(std::chrono::nanoseconds(-1))), Time::from_unix(-1, 999999999));

  EXPECT_LT(zero, t);
  EXPECT_EQ(t + std::chrono::milliseconds(877), Time::from_unix(1700000001, 456789));
  EXPECT_EQ(t - std::chrono::seconds(1), Time::from_unix(1699999999, 123456789));
  EXPECT_EQ(Time::from_unix(5, 1) - Time::from_unix(4, 2), Duration(999999999));
  // Differences beyond the range of Duration are clamped, as in Go.
  EXPECT_EQ(t - zero, Duration::max());
  EXPECT_EQ(t.truncate(std::chrono::milliseconds(1)), Time::from_unix(1700000000, 123000000));
  EXPECT_EQ(t.truncate(std::chrono::hours(1)), Time::from_unix(1699999200));

  Time now = Time::now();
  EXPECT_GT(now, Time::from_unix(1700000000));
}

TEST(Time, FormatsRfc3339) {
  struct Case {
    Time t;
    std::string nano_utc;
  };
  const Case cases[] = {
      {Time::from_unix(0), "1970-01-01T00:00:00Z"},
      {Time::from_unix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::from_unix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::from_unix(951782400), "2000-02-29T00:00:00Z"},
      {Time::from_unix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::from_unix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_nano(c.t), c.nano_utc);

  Time t = Time::from_unix(1797236339, 123987654);  // 2026-12-14T08:18:59.123987654Z
  {
    ZoneScope tz("TST-01:00");
    EXPECT_EQ(format_rfc3339_nano(t, false), "2026-12-14T09:18:59.123987654+01:00");
    EXPECT_EQ(format_rfc3339_millis_local(t), "2026-12-14T09:18:59.123+01:00");
    EXPECT_EQ(format_rfc3339_millis_local(Time::from_unix(1797236339)),
              "2026-12-14T09:18:59.000+01:00");
  }
  {
    ZoneScope tz("NST+03:30");
    EXPECT_EQ(format_rfc3339_millis_local(t), "2026-12-14T04:48:59.123-03:30");
  }
  {
    ZoneScope tz("UTC0");
    EXPECT_EQ(format_rfc3339_millis_local(t), "2026-12-14T08:18:59.123Z");
    EXPECT_EQ(format_rfc3339_nano(t, false), "2026-12-14T08:18:59.123987654Z");
  }
}

TEST(Time, ParsesRfc3339) {
  struct Case {
    std::string in;
    Time want;
  };
  const Case ok[] = {
      {"2023-11-14T22:13:20Z", Time::from_unix(1700000000)},
      {"2023-11-14T22:13:20.12Z", Time::from_unix(1700000000, 120000000)},
      {"2023-11-14T23:13:20.5+01:00", Time::from_unix(1700000000, 500000000)},
      {"2023-11-14T18:43:20-03:30", Time::from_unix(1700000000)},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2023-11-14T22:13:20.1234567899Z", Time::from_unix(1700000000, 123456789)},
      {"2023-11-14T22:13:20,5Z", Time::from_unix(1700000000, 500000000)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2024-02-29T00:00:00Z", Time::from_unix(1709164800)},
  };
  for (const auto& c : ok) {
    auto r = parse_rfc3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }

  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Bad {
    std::string in, err;
  };
  const Bad bad[] = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + layout + R"("x" as "2006")"},
      {"2023-11-14", R"(parsing time "2023-11-14")" + layout + R"("" as "T")"},
      {"2023-11-14 22:13:20Z",
       R"(parsing time "2023-11-14 22:13:20Z")" + layout + R"(" 22:13:20Z" as "T")"},
      {"2023-1-14T22:13:20Z",
       R"(parsing time "2023-1-14T22:13:20Z")" + layout + R"("1-14T22:13:20Z" as "01")"},
      {"2023-11-14T22:13:20",
       R"(parsing time "2023-11-14T22:13:20")" + layout + R"("" as "Z07:00")"},
      {"2023-11-14T22:13:20+0100",
       R"(parsing time "2023-11-14T22:13:20+0100")" + layout + R"("+0100" as "Z07:00")"},
      {"2023-13-14T22:13:20Z", R"(parsing time "2023-13-14T22:13:20Z": month out of range)"},
      {"2023-02-29T22:13:20Z", R"(parsing time "2023-02-29T22:13:20Z": day out of range)"},
      {"2023-11-14T24:00:00Z", R"(parsing time "2023-11-14T24:00:00Z": hour out of range)"},
      {"2023-11-14T22:13:20Zjunk",
       R"(parsing time "2023-11-14T22:13:20Zjunk": extra text: "junk")"},
      {"2023-11-14T22:13:20Z\xff",
       R"(parsing time "2023-11-14T22:13:20Z\xff": extra text: "\xff")"},
  };
  for (const auto& c : bad) {
    auto r = parse_rfc3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace quillmar::base
