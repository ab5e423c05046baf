#include "base/strings.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é ☺ 日本", "\"é ☺ 日本\""},
      {"\U0001F600", "\"\U0001F600\""},  // emoji: a symbol, printable
      {"\uFFFD", "\"\uFFFD\""},          // a real U+FFFD is printable
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},                                // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                      // truncated sequence: each byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // encoded surrogate
      {"\u0080\u00a0\u00ad", R"("\u0080\u00a0\u00ad")"},  // C1 control, NBSP, soft hyphen
      {"!\u2000!\u3000!", R"("!\u2000!\u3000!")"},        // space separators
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\uFEFF\u200B\u0378\uE000", R"("\ufeff\u200b\u0378\ue000")"},  // Cf, Cn, Co
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\U0001D173", R"("\U0001d173")"},  // a format character above the BMP
      {"\U00020000\U0001F1E6", "\"\U00020000\U0001F1E6\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(CutBytes, CutsAtByteBoundaryAndAppendsEllipsis) {
  EXPECT_EQ(cut_bytes("abc", 3), "abc");
  EXPECT_EQ(cut_bytes("abcd", 3), "abc…");
  EXPECT_EQ(cut_bytes("", 0), "");
  EXPECT_EQ(cut_bytes("a", 0), "…");
  EXPECT_EQ(cut_bytes("é", 1), "\xc3…");  // a byte cut, as s[:max] in Go
  std::string long_text(3000, 'x');
  EXPECT_EQ(cut_bytes(long_text, 2000), std::string(2000, 'x') + "\xe2\x80\xa6");
}

TEST(TrimSpace, TrimsAsciiAndUnicodeSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u2028x y\u2009\u205f", "x y"},
      {"\xffx \xc2", "\xffx \xc2"},  // invalid bytes are not space
      {"x\u200b", "x\u200b"},        // zero width space is a format character
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

TEST(Split, BehavesLikeGo) {
  EXPECT_EQ(split("a,b,c", ","), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split("a::b::", "::"), (Strings{"a", "b", ""}));
  EXPECT_EQ(split("", ","), (Strings{""}));
  EXPECT_EQ(split("abc", "x"), (Strings{"abc"}));
  EXPECT_EQ(split("aé\xff", ""), (Strings{"a", "é", "\xff"}));
  EXPECT_EQ(split("", ""), Strings{});
}

TEST(Fields, SplitsOnRunsOfSpace) {
  EXPECT_EQ(fields("  foo bar\t\n baz  "), (Strings{"foo", "bar", "baz"}));
  EXPECT_EQ(fields("a\u00a0b\u3000c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(fields("\xff a"), (Strings{"\xff", "a"}));
  EXPECT_EQ(fields(" \t\n"), Strings{});
  EXPECT_EQ(fields(""), Strings{});
}

TEST(JoinAndLower, Basics) {
  EXPECT_EQ(join(Strings{}, ", "), "");
  EXPECT_EQ(join(Strings{"a"}, ", "), "a");
  EXPECT_EQ(join(Strings{"restart", "", "nginx"}, " "), "restart  nginx");
  EXPECT_EQ(to_lower_ascii("HeLLo-ÉX 09"), "hello-Éx 09");
}

TEST(Utf8, DecodeValidateAndRepair) {
  struct Decode {
    std::string in;
    char32_t rune;
    size_t width;
  } decodes[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"é!", 0xe9, 2},
      {"\uFFFD", 0xfffd, 3},
      {"\xef\xbf", kRuneError, 1},
      {"\U0010FFFF", 0x10ffff, 4},
      {"\xf4\x90\x80\x80", kRuneError, 1},
  };
  for (const auto& d : decodes) {
    DecodedRune got = decode_rune(d.in);
    EXPECT_EQ(got.rune, d.rune) << quote(d.in);
    EXPECT_EQ(got.width, d.width) << quote(d.in);
  }

  for (std::string ok : {"", "abc", "é☺\U0001F600", "\uFFFD"}) EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (std::string bad : {"\xff", "a\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << quote(bad);
  }

  // A run of invalid bytes becomes one replacement.
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b\xc0\xaf"
                          "c\xff",
                          "\uFFFD"),
            "a\uFFFDb\uFFFDc\uFFFD");
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80", "abc"), "abc");
  EXPECT_EQ(to_valid_utf8("é\xff\xfe", ""), "é");
  EXPECT_EQ(to_valid_utf8("fine \uFFFD", "?"), "fine \uFFFD");
}

TEST(ParseInt, ReadsLikeGoStrconv) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;  // empty: success
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-99999999999999999999", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"--1", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1 ", 0, "invalid syntax"},
      {"1.0", 0, "invalid syntax"},
      {"0x10", 0, "invalid syntax"},
      {"99999999999999999999x", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parse_int(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), "strconv.Atoi: parsing " + quote(c.in) + ": " + c.err);
      EXPECT_TRUE(is(r.error(), errc::invalid));
    }
  }
  EXPECT_EQ(parse_int("x", "ParseInt").error().message(),
            R"(strconv.ParseInt: parsing "x": invalid syntax)");
}

}  // namespace
}  // namespace quillmar::base
