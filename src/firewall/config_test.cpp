/*
 * Pins down the settings parsers and Config::Validate with fixed inputs, exact results and exact
 * error texts. The parser tests call ParsePrefix, portSpec and cleanComment directly, and the
 * Config tests then go through Validate, where the same canonical addresses, cleaned comments and
 * parser errors show up again. Two tests also cross the JSON layer, one encoding validated
 * defaults and one decoding a sparse record. The tests share no state, and the error texts are
 * compared whole, so rewording a message means changing its case here.
 */
#include "firewall/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace quillmar::firewall {
namespace {

using internal::cleanComment;
using internal::portSpec;

// The lengths /8 for IPv4 and /16 for IPv6 are the widest accepted; Refused holds their neighbours
// /7 and /15. A zone is dropped from a bare address but refused with a length, and full-length
// prefixes (/32, /128) print without it.
TEST(ParsePrefix, CanonicalForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" 192.0.2.10 ", "192.0.2.10"},
      {"192.0.2.10/24", "192.0.2.0/24"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"fe80::1%eth0", "fe80::1"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"2001::/16", "2001::/16"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"2001:DB8:0:0::5/64", "2001:db8::/64"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().message();
    EXPECT_EQ(PrefixString(*p), c.out) << c.in;
  }
}

// The quoted text is the trimmed input, so "  example.com " is reported without its spaces.
// Leading zeros are refused in an octet and in a length alike.
TEST(ParsePrefix, Refused) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"0.0.0.0/0", "\"0.0.0.0/0\" is too wide"},
      {"10.0.0.0/7", "\"10.0.0.0/7\" is too wide"},
      {"::/0", "\"::/0\" is too wide"},
      {"2001:db8::/15", "\"2001:db8::/15\" is too wide"},
      // IPv4-mapped ranges, whatever their length.
      {"::ffff:192.0.2.0/120", "\"::ffff:192.0.2.0/120\" is too wide"},
      {"::ffff:192.0.2.0/24", "\"::ffff:192.0.2.0/24\" is too wide"},
      {"::ffff:0:0/96", "\"::ffff:0:0/96\" is too wide"},
      {"  example.com ", "invalid IP or CIDR \"example.com\""},
      {"192.0.2.1/33", "invalid IP or CIDR \"192.0.2.1/33\""},
      {"192.0.2.1/024", "invalid IP or CIDR \"192.0.2.1/024\""},
      {"fe80::1%eth0/64", "invalid IP or CIDR \"fe80::1%eth0/64\""},
      {"192.0.2.1%eth0", "invalid IP or CIDR \"192.0.2.1%eth0\""},
      {"01.2.3.4", "invalid IP or CIDR \"01.2.3.4\""},
      {"", "invalid IP or CIDR \"\""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

// A colon range comes back with a dash. Equal ends stay a range, so "100-100" does not shrink to
// "100", while reversed ends are an error.
TEST(PortSpec, Forms) {
  EXPECT_EQ(*portSpec("30000:50000"), "30000-50000");
  EXPECT_EQ(*portSpec(" 22 "), "22");
  EXPECT_EQ(*portSpec("100-100"), "100-100");
  EXPECT_EQ(*portSpec("+80"), "80");
  EXPECT_EQ(portSpec("0").error().message(), "invalid port \"0\"");
  EXPECT_EQ(portSpec("65536").error().message(), "invalid port \"65536\"");
  EXPECT_EQ(portSpec("500-100").error().message(), "invalid port range \"500-100\"");
  EXPECT_EQ(portSpec("100:").error().message(), "invalid port range \"100:\"");
}

TEST(CleanComment, ControlQuotesAndLength) {
  EXPECT_EQ(cleanComment("a\tb\"c\\d"), "a b c d");
  EXPECT_EQ(cleanComment(std::string(300, 'x')).size(), 200u);
  // The newline first turns into a space and is then trimmed with the others.
  EXPECT_EQ(cleanComment("  spaced\n"), "spaced");
}

TEST(Config, DefaultsValidate) {
  Config c = DefaultConfig();
  ASSERT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.testing_minutes, 5);
  ASSERT_EQ(c.blocklists.size(), 1u);
  EXPECT_EQ(c.blocklists[0].max_entries, 20000);
  // Validate checks ports but leaves their spelling alone: the colon survives here, although
  // portSpec would return "30000-50000".
  EXPECT_EQ(c.tcp_in.back(), "30000:50000");
  // The fourth number is mail, 0 here, which is why the encoded lfd object below has no mail key.
  EXPECT_EQ(c.lfd, (LFD{true, 5, 10, 0, 3600, 3600, 4}));
  // Stored form: empty lists left out, the keys in order.
  std::string js = json::encode(c);
  EXPECT_THAT(js,
              ::testing::StartsWith("{\"enabled\":false,\"testing\":false,\"testing_minutes\":5,"
                                    "\"tcp_in\":[\"20\""));
  // The quotes belong to the search text; without them it would also match inside
  // "smtp_allow_users".
  EXPECT_THAT(js, ::testing::Not(::testing::HasSubstr("\"allow\"")));
  EXPECT_THAT(
      js, ::testing::EndsWith("\"lfd\":{\"enabled\":true,\"ssh\":5,\"ftp\":10,\"interval\":3600,"
                              "\"block_seconds\":3600,\"perm_after\":4}}"));
}

TEST(Config, Fills) {
  Config c;
  c.syn_rate = 7;
  // A burst of 3 under a rate of 7 is raised to 10. Both bursts expected in this test equal one
  // and a half times the rate, rounded down: 7 gives 10, 100 gives 150.
  c.syn_burst = 3;
  c.lfd.mail = 5000;
  c.allow = {{" 192.0.2.10/24 ", "a\tb"}};
  c.protected_ips = {"::ffff:198.51.100.1"};
  ASSERT_TRUE(c.Validate().ok());
  EXPECT_EQ(c.syn_burst, 10);
  EXPECT_EQ(c.icmp_rate, 5);
  EXPECT_EQ(c.allow[0], (Entry{"192.0.2.0/24", "a b"}));
  EXPECT_EQ(c.protected_ips[0], "198.51.100.1");
  Config z;
  ASSERT_TRUE(z.Validate().ok());
  EXPECT_EQ(z.syn_rate, 100);
  EXPECT_EQ(z.syn_burst, 150);
}

TEST(Config, Errors) {
  struct Case {
    std::function<void(Config&)> set;
    std::string err;
  } cases[] = {
      {[](Config& c) { c.tcp_in.assign(201, "22"); }, "too many ports"},
      {[](Config& c) { c.udp_out = {"0"}; }, "invalid port \"0\""},
      {[](Config& c) { c.testing_minutes = 121; }, "testing minutes must be 1-120"},
      {[](Config& c) { c.testing_minutes = -1; }, "testing minutes must be 1-120"},
      {[](Config& c) {
         c.conn_limits = {{80, 0}};
       },
       "invalid connection limit 80:0"},
      {[](Config& c) { c.smtp_allow_users = {"Bob"}; }, "invalid user \"Bob\""},
      {[](Config& c) { c.country_deny = {"de"}; }, "invalid country code \"de\""},
      {[](Config& c) { c.country_allow = {"DE"}; },
       "choose the ports the allowed countries apply to"},
      {[](Config& c) {
         // A disabled list is checked too, so its name must still be valid.
         c.blocklists = {{"a b", "https://x/", false, 0}};
       },
       "invalid or duplicate blocklist name \"a b\""},
      {[](Config& c) {
         // The second list is disabled, yet its name still collides with the first.
         c.blocklists = {{"a", "https://x/", true, 0}, {"a", "https://y/", false, 0}};
       },
       "invalid or duplicate blocklist name \"a\""},
      {[](Config& c) {
         c.blocklists = {{"a", "http://x/", true, 0}};
       },
       "blocklist a: an https:// URL is required"},
      {[](Config& c) {
         // The https scheme alone is not enough; a double quote in the URL is refused as well.
         c.blocklists = {{"a", "https://x/\"y", true, 0}};
       },
       "blocklist a: an https:// URL is required"},
      {[](Config& c) {
         c.blocklists = {{"a", "https://x/", true, 200001}};
       },
       "blocklist a: at most 200000 entries"},
      {[](Config& c) {
         c.deny.assign(20001, Entry{"192.0.2.1", ""});
       },
       "too many list entries"},
      {[](Config& c) {
         c.deny_out = {{"10.0.0.0/7", ""}};
       },
       "\"10.0.0.0/7\" is too wide"},
      {[](Config& c) { c.protected_ips = {"nope"}; }, "invalid IP or CIDR \"nope\""},
      {[](Config& c) { c.lfd.ssh = 1001; }, "invalid login failure thresholds"},
      {[](Config& c) { c.lfd.perm_after = 101; }, "invalid login failure thresholds"},
      {[](Config& c) { c.lfd.block_seconds = 2592001; },
       "login failure interval or block time too long"},
      // A deny that would cover what is always let in.
      {[](Config& c) {
         c.allow = {{"10.0.0.7", ""}};
         c.deny = {{"10.0.0.0/24", ""}};
       },
       "10.0.0.0/24 is on the allow list or protected"},
      {[](Config& c) {
         // Here the deny lies inside the wider ignored network, the reverse of the case above, so
         // a conflict counts in both directions.
         c.ignore = {{"2001:db8::/48", ""}};
         c.deny = {{"2001:db8:0:1::/64", ""}};
       },
       "2001:db8:0:1::/64 is on the allow list or protected"},
      {[](Config& c) {
         c.protected_ips = {"203.0.113.5"};
         c.deny = {{"203.0.113.0/24", ""}};
       },
       "203.0.113.0/24 is on the allow list or protected"},
      {[](Config& c) {
         // No list is set, so loopback is refused by itself.
         c.deny = {{"127.0.0.0/8", ""}};
       },
       "127.0.0.0/8 is on the allow list or protected"},
      {[](Config& c) {
         c.deny = {{"::1", ""}};
       },
       "::1 is on the allow list or protected"},
  };
  for (const auto& tc : cases) {
    // A fresh record per case keeps one broken setting from causing the next case's error.
    Config c;
    tc.set(c);
    auto r = c.Validate();
    ASSERT_FALSE(r.ok()) << tc.err;
    EXPECT_EQ(r.error().message(), tc.err);
  }
  // The bounds themselves pass.
  Config ok;
  ok.tcp_in.assign(200, "22");
  // With the entry pushed below, deny holds exactly 20000. Together with the one allow entry that
  // makes 20001, so the limit does not apply to the two lists' sum.
  ok.deny.assign(19999, Entry{"192.0.2.1", ""});
  ok.allow = {{"10.0.1.7", ""}};
  ok.deny.push_back({"10.0.0.0/24", ""});
  EXPECT_TRUE(ok.Validate().ok());
}

// Keys missing from the JSON keep the member initialisers: tcp_in stays empty and lfd off,
// although DefaultConfig names ports and switches lfd on.
TEST(Config, StoredRecordHasNoDefaults) {
  Config c;
  ASSERT_TRUE(json::decode(R"({"enabled":true})", c).ok());
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.tcp_in.empty());
  EXPECT_FALSE(c.icmp_in);
  EXPECT_FALSE(c.lfd.enabled);
}

}  // namespace
}  // namespace quillmar::firewall
