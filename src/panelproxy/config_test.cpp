#include "panelproxy/config.h"

#include <gtest/gtest.h>

namespace quillmar::panelproxy {
namespace {

std::vector<std::string> texts(const std::vector<base::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(base::to_string(n));
  return out;
}

TEST(ParseAllow, Entries) {
  struct Case {
    std::string in;
    std::vector<std::string> nets;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      // Only separators or blanks: no list at all, not an open one.
      {" , ,", {}, "admin-allow \" , ,\" holds no address or network"},
      {",", {}, "admin-allow \",\" holds no address or network"},
      {" ", {}, "admin-allow \" \" holds no address or network"},
      {"203.0.113.7", {"203.0.113.7/32"}, ""},
      {" 203.0.113.7 ,, 10.0.0.0/8", {"203.0.113.7/32", "10.0.0.0/8"}, ""},
      {"2001:db8::1", {"2001:db8::1/128"}, ""},
      {"2001:db8::/32,192.0.2.1", {"2001:db8::/32", "192.0.2.1/32"}, ""},
      {"::ffff:198.51.100.4", {"198.51.100.4/32"}, ""},
      {"10.1.2.3/8", {"10.0.0.0/8"}, ""},
      {"10.0.0.1,bogus", {}, "invalid admin-allow entry \"bogus/128\""},
      {"10.0.0.0/33", {}, "invalid admin-allow entry \"10.0.0.0/33\""},
      {"host.example", {}, "invalid admin-allow entry \"host.example/128\""},
  };
  for (const auto& c : cases) {
    auto r = ParseAllow(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(texts(*r), c.nets) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ParseAllow, BareAddressIsOneHost) {
  auto nets = ParseAllow("192.0.2.10, ::ffff:192.0.2.11");
  ASSERT_TRUE(nets.ok());
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_TRUE((*nets)[0].contains(*base::parse_ip("192.0.2.10")));
  EXPECT_FALSE((*nets)[0].contains(*base::parse_ip("192.0.2.11")));
  EXPECT_TRUE((*nets)[1].contains(*base::parse_ip("192.0.2.11")));
}

}  // namespace
}  // namespace quillmar::panelproxy
