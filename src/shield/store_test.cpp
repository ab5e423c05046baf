#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "shield/policy.h"
#include "shield/store.h"
#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const base::Time kT0 = base::Time::from_unix(1'800'000'000);

IPEntry entry(std::string ip, std::string state, base::Time since, base::Duration d) {
  return IPEntry{std::move(ip), std::move(state), since + d, "r", "auto", since};
}

TEST(NormalizeDomain, Table) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"  HTTPS://Shop.Example.COM:8443/path?q=1 ", "shop.example.com", ""},
      {"*.Example.org.", "*.example.org", ""},
      {"http://a.example.net#x", "a.example.net", ""},
      {"[2001:db8::1]", "", "\"[2001:db8::1]\" is not a valid domain name"},
      {"2001:db8::1", "",
       "\"2001:db8::1\" is an IP address; whitelist IPs with the firewall instead"},
      {"192.0.2.1", "", "\"192.0.2.1\" is an IP address; whitelist IPs with the firewall instead"},
      {"localhost", "", "\"localhost\" is not a full domain name (e.g. example.com)"},
      {"bücher.de", "", "\"bücher.de\": give internationalised names in xn-- (punycode) form"},
      {"-bad.example.com", "", "\"-bad.example.com\" is not a valid domain name"},
      {" ", "", "empty domain"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeDomain(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Store, BanHistoryAndExpiry) {
  Store s("/nonexistent/state.json");
  // A ban over a tarpit starts a ban; a second ban while the first lasts does not.
  EXPECT_FALSE(s.SetIP(entry("203.0.113.7", "tarpit", kT0, hours(1))));
  s.SetIP(entry("203.0.113.7", "ban", kT0 + seconds(10), hours(1)));
  s.SetIP(entry("203.0.113.7", "ban", kT0 + seconds(20), hours(1)));
  EXPECT_EQ(s.BansWithin("203.0.113.7", kT0 + seconds(30), hours(24)), 1);
  // A ban over one that ran out but is not yet expired counts: the ladder must climb.
  s.SetIP(entry("203.0.113.7", "ban", kT0 + hours(2), hours(1)));
  EXPECT_EQ(s.BansWithin("203.0.113.7", kT0 + hours(2), hours(24)), 2);
  EXPECT_EQ(s.Version(), 4u);

  // IP is absent at exactly until; Expire removes it then.
  const base::Time until = kT0 + hours(3);
  EXPECT_TRUE(s.IP("203.0.113.7", until - seconds(1)));
  EXPECT_FALSE(s.IP("203.0.113.7", until));
  auto [ips, sites] = s.Expire(until);
  EXPECT_EQ(ips.size(), 1u);
  EXPECT_EQ(s.Version(), 5u);
  // Pruning histories alone does not move the version; after 7 days they are gone.
  s.Expire(kT0 + hours(24 * 7 + 3));
  EXPECT_EQ(s.Version(), 5u);
  EXPECT_EQ(s.BansWithin("203.0.113.7", kT0 + hours(24 * 7 + 3), hours(24 * 30)), 0);
}

TEST(Store, Whitelist) {
  Store s("/nonexistent/state.json");
  EXPECT_TRUE(s.AddWhitelist("example.com", "shop", "cli", kT0));
  EXPECT_FALSE(s.AddWhitelist("example.com", "shop", "cli", kT0 + seconds(5)));
  EXPECT_TRUE(s.AddWhitelist("example.com", "new", "cli", kT0 + seconds(5)));
  EXPECT_EQ(s.Version(), 2u);
  EXPECT_FALSE(s.RemoveWhitelist("example.com", "panel"));
  s.SyncPanelWhitelist({"example.com", "example.org"});
  auto wl = s.Whitelist();
  ASSERT_EQ(wl.size(), 2u);
  EXPECT_EQ(wl[0].source, "cli");
  EXPECT_EQ(wl[1].domain, "example.org");
  EXPECT_EQ(wl[1].source, "panel");
  const auto v = s.Version();
  s.SyncPanelWhitelist({"example.com", "example.org"});
  EXPECT_EQ(s.Version(), v);
  s.SyncPanelWhitelist({});
  EXPECT_EQ(s.Whitelist().size(), 1u);
}

// A save when nothing changed since the last one leaves the file alone; any change, a ban
// history shortened by expiry included, is written.
TEST(Store, SaveChangedWritesOnlyChanges) {
  testing::TempDir dir;
  const std::string path = dir.sub("state.json");
  Store s(path);
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto bans = [&] {
    auto st = DecodeState(testing::read_file(path));
    return st && st->bans.contains("203.0.113.1") ? st->bans.at("203.0.113.1").size() : 0;
  };
  s.SetIP(entry("203.0.113.1", "ban", kT0, hours(1)));
  s.SetIP(entry("203.0.113.2", "challenge", kT0, hours(200)));
  ASSERT_TRUE(s.SaveChanged());
  const auto first = inode();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(s.SaveChanged());
  EXPECT_EQ(inode(), first);       // not written again
  (void)s.Expire(kT0 + hours(2));  // the ban runs out
  ASSERT_TRUE(s.SaveChanged());
  const auto second = inode();
  EXPECT_NE(second, first);
  s.SetIP(entry("203.0.113.1", "ban", kT0 + hours(48), hours(400)));
  ASSERT_TRUE(s.SaveChanged());
  const auto third = inode();
  EXPECT_NE(third, second);
  EXPECT_EQ(bans(), 2u);
  // Nothing runs out; the first ban's time leaves the history.
  (void)s.Expire(kT0 + hours(7 * 24 + 1));
  ASSERT_TRUE(s.SaveChanged());
  EXPECT_NE(inode(), third);
  EXPECT_EQ(bans(), 1u);
}

TEST(Store, FileRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir.sub("lib/state.json");
  {
    Store s(path);
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(testing::read_file(path), "{\n \"ips\": [],\n \"sites\": [],\n \"whitelist\": []\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  Store s(path);
  s.SetIP(entry("198.51.100.2", "ban", kT0, hours(1)));
  s.SetSite("example.com", {"example.com", "www.example.com"}, kT0 + hours(1), "", "auto");
  s.AddWhitelist("*.example.org", "", "panel", kT0);
  ASSERT_TRUE(s.Save());
  auto loaded = LoadStore(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value->IPs(), s.IPs());
  EXPECT_EQ(loaded.value->Sites(), s.Sites());
  EXPECT_EQ(loaded.value->Whitelist(), s.Whitelist());
  EXPECT_EQ(loaded.value->BansWithin("198.51.100.2", kT0, hours(1)), 1);
  EXPECT_EQ(loaded.value->Version(), 0u);

  // A stored entry without a time is answered without one, never with the zero time.
  dir.write(
      "old.json",
      R"({"ips":[{"ip":"192.0.2.9","state":"challenge","until":"2030-01-01T00:00:00Z","source":"cli","since":"0001-01-01T00:00:00Z"}]})");
  auto old = LoadStore(dir.sub("old.json"));
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old.value->IPs().at(0).since.has_value());
  EXPECT_EQ(json::encode(old.value->IPs().at(0)).find("since"), std::string::npos);

  EXPECT_TRUE(LoadStore(dir.sub("missing.json")).ok());
  dir.write("bad.json", "{\"ips\": 5}");
  auto bad = LoadStore(dir.sub("bad.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error->message().starts_with(dir.sub("bad.json") + ": "));
  EXPECT_TRUE(bad.value->IPs().empty());
}

// Distinct addresses of a flood: 2001:db8:f::N.
std::string floodAddr(std::size_t i) {
  return fmt::format("2001:db8:f::{:x}:{:x}", i >> 16, i & 0xffff);
}

// The entries of outside traffic stay within their bounds however many addresses come; a full
// table makes room from the lowest rank up, the entry that ends soonest first (one run out before
// all); passes have a room of their own, beside a full table of checks or bans. An operator's
// entry is outside the bounds.
TEST(Store, BoundsOfOutsideTraffic) {
  struct Case {
    std::string name, fill;
    std::size_t count;
    std::string state, source;
    base::Duration at;  // the new entry's time, after kT0
    bool stored, first_gone;
  };
  const base::Duration hour = hours(1);
  const Case cases[] = {
      {"pass over the passes", "passed", Store::kMaxPassed, "passed", "auto", seconds(0), true,
       true},
      {"crawler over the passes", "passed", Store::kMaxPassed, "passed", "bot", seconds(0), true,
       true},
      {"pass over the checks", "challenge", Store::kMaxIPs, "passed", "auto", seconds(0), true,
       false},
      {"check over the checks", "challenge", Store::kMaxIPs, "challenge", "ipdb", seconds(0), true,
       true},
      {"ban over the checks", "challenge", Store::kMaxIPs, "ban", "auto", seconds(0), true, true},
      {"check over the bans", "ban", Store::kMaxIPs, "challenge", "auto", seconds(0), false, false},
      {"check over a run-out ban", "ban", Store::kMaxIPs, "challenge", "auto", hour, true, true},
      {"pass over the bans", "ban", Store::kMaxIPs, "passed", "auto", seconds(0), true, false},
      {"operator's check over the bans", "ban", Store::kMaxIPs, "challenge", "cli", seconds(0),
       true, false},
  };
  for (const Case& c : cases) {
    Store s("/nonexistent/state.json");
    // Entry i ends at kT0 + 1 h + i s: the first ends soonest.
    for (std::size_t i = 0; i < c.count; ++i) {
      bool stored = false;
      s.SetIP(IPEntry{floodAddr(i), c.fill, kT0 + hour + seconds(i), "r", "auto", kT0}, &stored);
      ASSERT_TRUE(stored) << c.name << " " << i;
    }
    const auto v = s.Version();
    bool stored = !c.stored;
    s.SetIP(IPEntry{"203.0.113.9", c.state, kT0 + hours(2), "r", c.source, kT0 + c.at}, &stored);
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(s.FindIP("203.0.113.9").has_value(), c.stored) << c.name;
    EXPECT_EQ(s.Version(), c.stored ? v + 1 : v) << c.name;
    EXPECT_EQ(!s.FindIP(floodAddr(0)), c.first_gone) << c.name;
    EXPECT_TRUE(s.FindIP(floodAddr(1))) << c.name;
    EXPECT_EQ(s.IPs().size(), c.count + (c.stored && !c.first_gone ? 1 : 0)) << c.name;
  }

  // The pass of a check an operator set by hand takes its place, however full the table: the
  // visitor the panel challenged can always pass.
  {
    Store s("/nonexistent/state.json");
    for (std::size_t i = 0; i < Store::kMaxIPs; ++i) {
      s.SetIP(IPEntry{floodAddr(i), "challenge", kT0 + hours(1) + seconds(i), "r", "auto", kT0});
    }
    s.SetIP(IPEntry{"203.0.113.9", "challenge", kT0 + hours(2), "r", "cli", kT0});
    bool passed = false;
    s.SetIP(IPEntry{"203.0.113.9", "passed", kT0 + hours(2), "r", "auto", kT0}, &passed);
    EXPECT_TRUE(passed);
    EXPECT_EQ(s.FindIP("203.0.113.9")->state, "passed");
  }

  // Many more passes than the bound: the latest stay, each address once.
  Store s("/nonexistent/state.json");
  for (std::size_t i = 0; i < 3 * Store::kMaxPassed; ++i) {
    s.SetIP(IPEntry{floodAddr(i), "passed", kT0 + hours(1) + seconds(i), "r", "auto", kT0});
  }
  s.SetIP(IPEntry{floodAddr(0), "passed", kT0 + hours(9), "r", "auto", kT0});
  EXPECT_EQ(s.IPs().size(), Store::kMaxPassed);
  EXPECT_TRUE(s.FindIP(floodAddr(0)));
  EXPECT_FALSE(s.FindIP(floodAddr(2 * Store::kMaxPassed)));
  EXPECT_TRUE(s.FindIP(floodAddr(3 * Store::kMaxPassed - 1)));
  // A deleted or expired entry frees its place.
  s.DeleteIP(floodAddr(0));
  (void)s.Expire(kT0 + hours(1) + seconds(2 * Store::kMaxPassed + 10));
  bool stored = false;
  s.SetIP(IPEntry{"203.0.113.9", "passed", kT0 + hours(2), "r", "auto", kT0}, &stored);
  EXPECT_TRUE(stored);
  EXPECT_EQ(s.IPs().size(), Store::kMaxPassed - 10);
}

// Passes solved from fresh addresses of one network (here a /48) push out their own: the passes
// of visitors elsewhere stay however many that network solves, also when they end sooner.
TEST(Store, PassesOfOneNetworkPushOutTheirOwn) {
  Store s("/nonexistent/state.json");
  std::vector<std::string> visitors;
  for (int i = 0; i < 200; ++i) {
    visitors.push_back(i % 2 == 0 ? fmt::format("198.51.{}.7", i)
                                  : fmt::format("2001:db8:{:x}::7", 0x1000 + i));
    s.SetIP(IPEntry{visitors.back(), "passed", kT0 + minutes(30), "r", "auto", kT0});
  }
  for (std::size_t i = 0; i < 3 * Store::kMaxPassed; ++i) {
    const base::Time t = kT0 + seconds(1) + std::chrono::milliseconds(i);
    bool stored = false;
    s.SetIP(IPEntry{floodAddr(i), "passed", t + minutes(30), "r", "auto", t}, &stored);
    ASSERT_TRUE(stored) << i;
  }
  for (const std::string& v : visitors) EXPECT_TRUE(s.Passed(v, kT0 + minutes(1))) << v;
  EXPECT_EQ(s.IPs().size(), Store::kMaxPassed);
  EXPECT_TRUE(s.FindIP(floodAddr(3 * Store::kMaxPassed - 1)));
}

// Whether an address passed, as the check asks it without the store's lock, says what the entries
// say after every way an entry comes, changes and goes.
TEST(Store, PassedFollowsTheEntries) {
  testing::TempDir dir;
  Store s(dir.sub("state.json"));
  const base::Time now = kT0 + seconds(1);
  std::vector<std::string> addrs = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "2001:db8::4"};
  for (std::size_t i = 0; i < 8; ++i) addrs.push_back(floodAddr(i));
  auto agrees = [&](const Store& st, const std::string& step) {
    for (const std::string& ip : addrs) {
      auto e = st.FindIP(ip);
      const bool want = e && e->state == "passed" && e->until > now;
      EXPECT_EQ(st.Passed(ip, now), want) << step << ": " << ip;
    }
  };
  s.SetIP(entry("203.0.113.1", "passed", kT0, hours(1)));
  s.SetIP(entry("203.0.113.2", "passed", kT0, seconds(1)));  // ends at now: no longer passed
  s.SetIP(IPEntry{"203.0.113.3", "passed", kT0 + hours(1), "r", "cli", kT0});
  s.SetIP(entry("2001:db8::4", "challenge", kT0, hours(1)));
  agrees(s, "set");
  s.SetIP(entry("203.0.113.1", "ban", kT0, hours(1)));
  s.SetIP(entry("2001:db8::4", "passed", kT0, hours(1)));
  agrees(s, "changed");
  s.DeleteIP("2001:db8::4");
  (void)s.Expire(kT0 + seconds(2));
  agrees(s, "deleted and expired");
  ASSERT_TRUE(s.Save().ok());
  auto loaded = LoadStore(dir.sub("state.json"));
  ASSERT_FALSE(loaded.error);
  agrees(*loaded.value, "loaded");
  // Passes pushed out by newer ones at the bound of passes.
  for (std::size_t i = 0; i < Store::kMaxPassed + 4; ++i) {
    s.SetIP(IPEntry{floodAddr(i), "passed", kT0 + hours(1) + seconds(i), "r", "auto", kT0});
  }
  EXPECT_FALSE(s.Passed(floodAddr(0), now));
  agrees(s, "bounded");
  // A check pushed out of a full table by another keeps no pass behind.
  Store full("/nonexistent/state.json");
  full.SetIP(entry("203.0.113.1", "passed", kT0, hours(1)));
  for (std::size_t i = 0; i < Store::kMaxIPs; ++i) {
    full.SetIP(IPEntry{floodAddr(i), "challenge", kT0 + hours(1) + seconds(i), "r", "auto", kT0});
  }
  full.SetIP(entry("203.0.113.2", "challenge", kT0, hours(2)));
  EXPECT_FALSE(full.FindIP(floodAddr(0)));
  ASSERT_TRUE(full.Passed("203.0.113.1", now));
  agrees(full, "full");
}

// The ban histories keep at most kMaxBanTimes times, dropping the addresses banned longest ago;
// a state file from before the bounds loads cut to them.
TEST(Store, BoundedHistoriesAndOldFiles) {
  testing::TempDir dir;
  Store s(dir.sub("state.json"));
  const std::size_t n = Store::kMaxBanTimes + 100;
  for (std::size_t i = 0; i < n; ++i) {
    s.SetIP(IPEntry{floodAddr(i), "ban", kT0 + hours(1), "r", "cli", kT0 + seconds(i)});
    s.DeleteIP(floodAddr(i));
  }
  EXPECT_EQ(s.BansWithin(floodAddr(99), kT0 + hours(1), hours(24)), 0);
  EXPECT_EQ(s.BansWithin(floodAddr(100), kT0 + hours(1), hours(24)), 1);
  EXPECT_EQ(s.BansWithin(floodAddr(n - 1), kT0 + hours(1), hours(24)), 1);
  ASSERT_TRUE(s.Save());
  auto st = DecodeState(testing::read_file(dir.sub("state.json")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->bans.size(), Store::kMaxBanTimes);

  // An older file over the bounds loads cut to them: the operator's entries stay, and of the
  // passes those that end last.
  StateFile old;
  const base::Time far = base::Time::now() + hours(24);
  const std::size_t passes = 2 * Store::kMaxPassed, all = passes + Store::kMaxIPs;
  for (std::size_t i = 0; i < all; ++i) {
    old.ips.push_back(IPEntry{floodAddr(i), i < passes ? "passed" : "challenge", far + seconds(i),
                              "r", "auto", kT0});
  }
  old.ips.push_back(IPEntry{"192.0.2.1", "ban", far, "r", "panel", kT0});
  old.bans = st->bans;
  old.bans["192.0.2.1"] = {kT0 + hours(5)};
  dir.write("old.json", json::encode(old));
  auto loaded = LoadStore(dir.sub("old.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error->message();
  std::size_t passed = 0;
  for (const IPEntry& e : loaded.value->IPs()) passed += e.state == "passed" ? 1 : 0;
  EXPECT_EQ(passed, Store::kMaxPassed);
  EXPECT_TRUE(loaded.value->FindIP(floodAddr(passes - 1)));
  EXPECT_FALSE(loaded.value->FindIP(floodAddr(Store::kMaxPassed - 1)));
  EXPECT_EQ(loaded.value->IPs().size(), Store::kMaxIPs + Store::kMaxPassed + 1);
  EXPECT_TRUE(loaded.value->FindIP("192.0.2.1"));
  EXPECT_TRUE(loaded.value->FindIP(floodAddr(passes)));
  EXPECT_TRUE(loaded.value->FindIP(floodAddr(all - 1)));
  EXPECT_EQ(loaded.value->BansWithin("192.0.2.1", kT0 + hours(6), hours(24)), 1);
  EXPECT_EQ(loaded.value->BansWithin(floodAddr(100), kT0 + hours(1), hours(24)), 0);
}

TEST(Policy, Validate) {
  struct Case {
    std::string json, err;
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"challenge_at": 70})", "thresholds must rise: challenge < tarpit < ban"},
      {R"({"challenge_at": 60})", "thresholds must rise: challenge < tarpit < ban"},
      {R"({"difficulty": 7})", "difficulty must be 8–24 bits"},
      {R"({"difficulty": 25})", "difficulty must be 8–24 bits"},
      {R"({"difficulty": 24, "ban_ladder_sec": [60, 7776000]})", ""},
      {R"({"ban_ladder_sec": [59]})", "ban durations must be 1 minute to 90 days"},
      {R"({"protected_ips": ["10.0.0.0/8", "2001:db8::1"]})", ""},
      {R"({"protected_ips": ["localhost"]})",
       "protected IP \"localhost\": ParseAddr(\"localhost\"): unable to parse IP"},
      {R"({"mode": "Enforce"})", "mode must be off, observe or enforce"},
      {R"({"ipdb": {"action": "drop"}})", "ipdb action must be block or challenge"},
      {R"({"countries": [{"code": "D1", "action": "block"}]})",
       "country \"D1\": give a two-letter code"},
      {R"({"countries": [{"code": "fr", "action": "Challenge"}]})",
       "country fr: action must be block or challenge"},
      {R"({"ai_bots": ["GPTBot", "x"]})",
       "AI bot \"x\": use letters, digits, dot, dash and underscore"},
      {R"({"ai_bots": ["has space"]})",
       "AI bot \"has space\": use letters, digits, dot, dash and underscore"},
      {R"({"challenge_whitelist": ["localhost"]})",
       "\"localhost\" is not a full domain name (e.g. example.com)"},
  };
  for (const Case& c : cases) {
    auto p = DecodePolicy(c.json);
    ASSERT_TRUE(p) << c.json;
    auto r = p->Validate();
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.json;
  }

  auto p = *DecodePolicy(
      R"({"challenge_at": 0, "flood_factor": 1, "countries": [{"code": "fr", "action": "challenge"}],
          "brand_name": "0123456789012345678901234567890123456789012345678901234567890123456789",
          "challenge_whitelist": ["WWW.Example.com/"], "unknown": 1})");
  ASSERT_TRUE(p.Validate());
  EXPECT_EQ(p.challenge_at, 30);
  EXPECT_EQ(p.flood_factor, 20);
  EXPECT_EQ(p.countries[0].code, "FR");
  EXPECT_EQ(p.brand_name.size(), 60u);
  EXPECT_EQ(p.challenge_whitelist[0], "www.example.com");
  EXPECT_EQ(p.ipdb.action, "block");
  EXPECT_EQ(p.mode, "observe");
  auto keep = *DecodePolicy(R"({"flood_factor": 1.5})");
  ASSERT_TRUE(keep.Validate());
  EXPECT_EQ(keep.flood_factor, 1.5);

  std::vector<std::string> bots(201, "GPTBot");
  Policy many;
  many.ai_bots = bots;
  many.ai_bots[0] = "x";
  EXPECT_EQ(many.Validate().error().message(), "too many AI bot names");
}

TEST(Policy, Load) {
  testing::TempDir dir;
  auto missing = LoadPolicy(dir.sub("none.json"));
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.value, Policy{});

  dir.write("str.json", R"({"dynamic_per_min": "600", "login_per_min": 3})");
  auto str = LoadPolicy(dir.sub("str.json"));
  ASSERT_FALSE(str.ok());
  EXPECT_TRUE(str.error->message().starts_with(dir.sub("str.json") + ": "));
  EXPECT_EQ(str.value, Policy{});

  dir.write("ok.json", R"({"mode": "enforce", "login_per_min": 3})");
  auto ok = LoadPolicy(dir.sub("ok.json"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.login_per_min, 3);
  EXPECT_EQ(ok.value.ipdb.action, "block");
}

TEST(Policy, ParsePrefixAndCountry) {
  EXPECT_EQ(base::to_string(*ParsePrefix("10.1.2.3/8")), "10.0.0.0/8");
  EXPECT_EQ(base::to_string(*ParsePrefix("::ffff:192.0.2.1")), "192.0.2.1/32");
  EXPECT_EQ(base::to_string(*ParsePrefix("fe80::1%eth0")), "fe80::1/128");
  EXPECT_FALSE(ParsePrefix("localhost"));
  for (const char* ok : {"de", "De", "DE"}) EXPECT_TRUE(ValidCountry(ok)) << ok;
  for (const char* bad : {"D1", "DEU", "D", ""}) EXPECT_FALSE(ValidCountry(bad)) << bad;
}

}  // namespace
}  // namespace quillmar::shield
