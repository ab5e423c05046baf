#include "base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quillmar::base {
namespace {

std::string str(const Result<std::string>& r) {
  return r.ok() ? "ok " + *r : r.error().message();
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {std::string("\x00\x01\x7f\x80\xfe\xff", 6), "00017f80feff"},
      {"Hello, Gophers", "48656c6c6f2c20476f7068657273"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes), c.text);
    EXPECT_EQ(str(hex_decode(c.text)), "ok " + c.bytes) << c.text;
  }
  EXPECT_EQ(str(hex_decode("AbCdEF09")), "ok \xab\xcd\xef\x09");
  const std::array<unsigned char, 3> digest = {0xde, 0xad, 0x01};
  EXPECT_EQ(hex_encode(digest), "dead01");
  std::string out = "\\x";
  append_hex(out, "\n");
  EXPECT_EQ(out, "\\x0a");
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"30313", "encoding/hex: odd length hex string"},
      {"zd4aa", "encoding/hex: invalid byte: U+007A 'z'"},
      {"d4aaz", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad digit before a bad length
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00gg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\x01", "encoding/hex: invalid byte: U+0001"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 'é'"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(hex_decode(c.in)), c.err) << c.in;
}

TEST(Base64, StandardAndRawURL) {
  struct Case {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+", "FPucA9l-"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k=", "FPucA9k"},
      {"\x14\xfb\x9c\x03", "FPucAw==", "FPucAw"},
      {"\xff\xff\xfe", "///+", "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.std);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(str(base64_decode(c.std)), "ok " + c.bytes) << c.std;
    EXPECT_EQ(str(base64url_decode(c.url)), "ok " + c.bytes) << c.url;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= 3; ++n) {  // every remainder of the last quantum
    std::string bytes = all.substr(n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
  }
  const std::array<unsigned char, 2> raw = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(raw), "+/8=");
  EXPECT_EQ(base64url_encode(raw), "-_8");
}

TEST(Base64, DecodeRefusesBadInputAtItsOffset) {
  struct Case {
    std::string in;
    int offset;  // -1: accepted
  } cases[] = {
      {"", -1},     {"\n", -1},     {"AAA=\n", -1},     {"AAAA\n", -1},
      {"AA==", -1}, {"AAA=", -1},   {"AAAA", -1},       {"YW\r\nJj\nZA=\n=", -1},
      {"!!!!", 0},  {"====", 0},    {"x===", 1},        {"=AAA", 0},
      {"A=AA", 1},  {"AA=A", 2},    {"AA==A", 4},       {"AAA=AAAA", 4},
      {"AAAAA", 4}, {"AAAAAA", 4},  {"A=", 1},          {"A==", 1},
      {"AA=", 3},   {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1},
      {"A=\n", 1},  {"AA-_", 2},    {"AA\n=\n", 5},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(),
              c.offset < 0 ? "ok" : "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
  struct UrlCase {
    std::string in, want;
  } url_cases[] = {
      {"FPucA9k", "ok \x14\xfb\x9c\x03\xd9"},
      {"FPucA9k=", "illegal base64 data at input byte 7"},
      {"A", "illegal base64 data at input byte 0"},
      {"AAAAA", "illegal base64 data at input byte 4"},
      {"AA+/", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : url_cases) EXPECT_EQ(str(base64url_decode(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace quillmar::base
