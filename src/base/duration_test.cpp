#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

TEST(FormatDuration, MatchesGo) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2ms, "2ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-3s, "-3s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
  EXPECT_EQ(format_duration(1500ns), "1.5\u00b5s");  // the micro sign, not the Greek mu
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12μs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    Result<nanoseconds> got = parse_duration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\"1\"\t", R"(time: invalid duration "\"1\"\x09")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    Result<nanoseconds> got = parse_duration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Duration, FormatThenParseRoundTrips) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 1ns, 1500ns, 2200us, 90s,
                                                          26h + 3min + 1ns, -7min, kMax, kMin}) {
    Result<nanoseconds> back = parse_duration(format_duration(d));
    ASSERT_TRUE(back.ok()) << format_duration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace quillmar::base
