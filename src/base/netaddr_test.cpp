#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

TEST(ParseIP, ParsesAndPrintsLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused
    bool is4 = false;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"1.2.3.04", ""},  // leading zero
      {"01.2.3.4", ""},
      {"1.2.3.256", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {".1.2.3", ""},
      {"1.2.3.", ""},
      {"1.2.3.4 ", ""},
      {"1.2.3.-4", ""},
      {"", ""},
      {"1234", ""},
      {"localhost", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},       // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::1%eth0", ""},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:102:304", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:1.2.3.4", ""},  // embedded IPv4 not at the end
      {"1:2:3:4:5:6:7::1.2.3.4", ""},
      {"::ffff:1.2.3.04", ""},
      {"::ffff:1.2.3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},  // "::" standing for nothing
      {"::1:2:3:4:5:6:7:8", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"1:", ""},
      {":1", ""},
      {":::", ""},
      {"g::", ""},
      {"[::1]", ""},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.in << " gave " << to_string(*ip);
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(to_string(*ip), c.out) << c.in;
    EXPECT_EQ(ip->is4, c.is4) << c.in;
  }
  EXPECT_EQ(parse_ip("::ffff:1.2.3.4")->bytes, parse_ip("1.2.3.4")->bytes);
  EXPECT_NE(*parse_ip("::ffff:1.2.3.4"), *parse_ip("1.2.3.4"));
  EXPECT_EQ(parse_ip("::ffff:1.2.3.4")->to4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_FALSE(parse_ip("::1.2.3.4")->to4().has_value());
}

TEST(ParseIP, Classes) {
  struct Case {
    std::string_view ip;
    bool loopback, unspecified, multicast, link_local, priv;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false},
      {"::", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"239.255.255.255", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"10.1.2.3", false, false, false, false, true},
      {"172.16.0.1", false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.1.10", false, false, false, false, true},
      {"fd00::1", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(is_loopback(*ip), c.loopback) << c.ip;
    EXPECT_EQ(is_unspecified(*ip), c.unspecified) << c.ip;
    EXPECT_EQ(is_multicast(*ip), c.multicast) << c.ip;
    EXPECT_EQ(is_link_local_unicast(*ip), c.link_local) << c.ip;
    EXPECT_EQ(is_private(*ip), c.priv) << c.ip;
  }
}

TEST(ParseCIDR, ParsesPrintsAndContains) {
  struct Case {
    std::string_view in;
    std::string_view net;  // empty: refused
    std::string_view inside = {}, outside = {};
  };
  const Case cases[] = {
      {"192.168.1.10/24", "192.168.1.0/24", "192.168.1.200", "192.168.2.1"},
      {"10.0.0.0/8", "10.0.0.0/8", "::ffff:10.9.9.9", "11.0.0.0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", "1.2.3.5"},
      {"1.2.3.4/0", "0.0.0.0/0", "200.1.1.1", "::1"},
      {"1.2.3.4/08", "1.0.0.0/8", "1.9.9.9", "2.0.0.0"},
      {"2001:db8::1/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"::/0", "::/0", "2001:db8::1", "1.2.3.4"},
      {"fe80::1/10", "fe80::/10", "febf::1", "fec0::1"},
      {"::ffff:1.2.3.4/120", "1.2.3.0/24", "1.2.3.99", "1.2.4.1"},
      {"1.2.3.4/33", ""},
      {"::1/129", ""},
      {"1.2.3.4/", ""},
      {"1.2.3.4/-1", ""},
      {"1.2.3.4/+8", ""},
      {"1.2.3.4/8x", ""},
      {"1.2.3.4", ""},
      {"1.2.3.04/8", ""},
      {"fe80::1%eth0/64", ""},
      {"/8", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_cidr(c.in);
    if (c.net.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), "invalid CIDR address: " + std::string(c.in));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(to_string(r->net), c.net) << c.in;
    EXPECT_EQ(r->ip, *parse_ip(c.in.substr(0, c.in.find('/')))) << c.in;
    EXPECT_TRUE(r->net.contains(*parse_ip(c.inside))) << c.in << " " << c.inside;
    EXPECT_FALSE(r->net.contains(*parse_ip(c.outside))) << c.in << " " << c.outside;
  }
}

}  // namespace
}  // namespace quillmar::base
