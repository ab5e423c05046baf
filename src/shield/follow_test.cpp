#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "base/strings.h"
#include "shield/follow.h"
#include "shield/maps.h"
#include "shield/ranges.h"
#include "shield/store.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const base::Time kFollowT0 = base::Time::from_unix(1'800'000'000);

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app) << text;
}

// Records what a poll hands over.
struct Recorder : Tailer::RequestHandler, Tailer::WAFHandler {
  std::vector<std::string> got;
  void OnRequest(const Request& r) override {
    got.push_back(fmt::format("{} {} {} {} {} {} {}", base::to_string(r.ip), r.vhost, r.method,
                              r.path, r.status, r.size, r.user_agent));
  }
  void OnWAF(base::Time, const std::string& ip, const std::string& host,
             const std::vector<std::string>& rules) override {
    got.push_back("waf " + ip + " " + host + " " + base::join(rules, ","));
  }
  std::vector<std::string> take() { return std::exchange(got, {}); }
};

std::string line(std::string_view ip, std::string_view target, std::string_view ua = "UA") {
  return fmt::format(
      "{} - - [10/Oct/2026:13:55:36 +0000] \"GET {} HTTP/1.1\" 200 512 \"-\" \"{}\"\n", ip, target,
      ua);
}

// Logged client addresses: exactly the dotted IPv4 forms without leading zeros, IPv6 with
// IPv4-mapped addresses as IPv4, surrounding white space dropped; anything else is no address.
TEST(Addresses, CanonicalTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"100.20.3.255", "100.20.3.255"},
      {" 9.8.7.6\t", "9.8.7.6"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2a02:1f:b0c:3:0:ffff:abcd:12", "2a02:1f:b0c:3:0:ffff:abcd:12"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:ffff:a00:1", "10.0.0.1"},
      {"::ffff:a00:1", "10.0.0.1"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:::2", ""},
      {":1::2", ""},
      {"1::2:", ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"g::1", ""},
      {"256.1.1.1", ""},
      {"1.2.3.256", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.00.4", ""},
      {"1234.1.1.1", ""},
      {"1.2.3.4567", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {"1.2.3.", ""},
      {".1.2.3", ""},
      {"1.2.3.4x", ""},
      {"1.2.3.-4", ""},
      {"1.2.3.4:80", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"-", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CanonIP(text).value_or(""), want) << text;
    const auto a = CanonAddr(text);
    EXPECT_EQ(a.has_value(), !want.empty()) << text;
    if (a) {
      EXPECT_EQ(a->is4, want.find(':') == std::string::npos) << text;
    }
  }
}

// The quick reading of logged IPv4 clients takes exactly what the general parser takes, with the
// same bytes: fields of one to three digits at the edges of their range, and each such text with a
// byte replaced, dropped or doubled at every place.
TEST(Addresses, IPv4AsTheGeneralParserReadsIt) {
  const std::vector<std::string> fields = {"0", "9", "10", "99", "100", "199", "255", "256", "999"};
  std::vector<std::string> texts;
  for (std::size_t a = 0; a < fields.size(); ++a) {
    for (std::size_t b = 0; b < fields.size(); b += 2) {
      texts.push_back(fields[a] + "." + fields[b] + "." + fields[(a + b) % fields.size()] + "." +
                      fields[(a + 2 * b + 1) % fields.size()]);
    }
  }
  const std::string bytes = std::string(".0519:a/x", 9) + std::string("\x80\0\x7f\x2f\x3a", 5);
  std::vector<std::string> all = texts;
  for (const std::string& t : texts) {
    for (std::size_t at = 0; at < t.size(); ++at) {
      for (char c : bytes) all.push_back(std::string(t).replace(at, 1, 1, c));
      all.push_back(std::string(t).erase(at, 1));
      all.push_back(std::string(t).insert(at, 1, t[at]));
    }
  }
  for (const std::string& t : all) {
    const auto want = base::parse_ip(t);
    const auto got = CanonAddr(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!got) continue;
    EXPECT_EQ(got->bytes, want->bytes) << t;
    EXPECT_EQ(got->is4, want->to4().has_value()) << t;
  }
}

// The quick reading of logged IPv6 clients takes exactly what the general parser takes, with the
// same bytes: every group length, the "::" at every place, both cases, and each such text with a
// byte replaced, dropped or doubled at every place.
TEST(Addresses, IPv6AsTheGeneralParserReadsIt) {
  std::vector<std::string> texts;
  const std::vector<std::string> groups = {"0", "a", "F0", "bEe", "12cd", "ffff", "00a"};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (int ellipsis = -1; ellipsis <= 8; ++ellipsis) {
      for (int count : {6, 7, 8}) {
        std::string t;
        for (int i = 0; i < count; ++i) {
          if (i == ellipsis) t += i == 0 ? "::" : ":";
          if (i > 0) t += ':';
          t += groups[(g + static_cast<std::size_t>(i)) % groups.size()];
        }
        if (ellipsis == count) t += "::";
        texts.push_back(t);
      }
    }
  }
  texts.insert(texts.end(), {"::", "::1", "1::", "::ffff:a00:1", "2a02:1f:b0c:3:0:ffff:abcd:12"});
  const std::string bytes = std::string(":g.%G@`/0fF", 11) + std::string("\x80\0\x7f\x3a", 4);
  std::vector<std::string> all = texts;
  for (const std::string& t : texts) {
    for (std::size_t at = 0; at < t.size(); ++at) {
      for (char c : bytes) all.push_back(std::string(t).replace(at, 1, 1, c));
      all.push_back(std::string(t).erase(at, 1));
      all.push_back(std::string(t).insert(at, 1, t[at]));
    }
  }
  for (const std::string& t : all) {
    const auto want = base::parse_ip(t);
    const auto got = CanonAddr(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!got) continue;
    EXPECT_EQ(got->bytes, want->bytes) << t;
    EXPECT_EQ(got->is4, want->to4().has_value()) << t;
  }
}

TEST(Tailer, FollowsRotatesAndTruncates) {
  testing::TempDir dir;
  const std::string log = dir.sub("a.log");
  append(log, line("192.0.2.1", "/old"));
  Tailer t(dir.sub("audit.log"));
  t.SetSites({{"a.example", {}, log, ""},
              {"b.example", {}, "", ""},
              {"c.example", {}, "/dev/null", ""},
              {"d.example", {}, dir.sub("d.log"), ""}});
  EXPECT_EQ(t.Followed(), 2u);
  Recorder rec;
  t.Poll(kFollowT0, rec, rec);
  EXPECT_TRUE(rec.take().empty());  // an existing log is read from its end

  // Odd but valid input stays attributed to its own address; bogus addresses give nothing.
  append(log, line("::ffff:198.51.100.7", "/search?q=x", R"(say \"hi\" \xff)"));
  append(log, line("[2001:db8::1]:443", "/x"));
  append(log, line("203.0.113.5, 198.51.100.1", "/x"));
  append(log, line("2001:DB8::0:1", "/v6"));
  append(log, "203.0.113.9 - - [10/Oct/2026:13:55:36 +0000] \"GET /split");
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{
                            // The user agent ends at the first quote, as the log reader reads it.
                            R"(198.51.100.7 a.example GET /search 200 512 say \)",
                            "2001:db8::1 a.example GET /v6 200 512 UA"}));
  append(log, " HTTP/1.1\" 404 - \"-\" \"UA\"\n");
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"203.0.113.9 a.example GET /split 404 0 UA"});

  // Rotation by rename: what the web server still writes to the old file is read; once that
  // stops, the new file is read from its start.
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log + ".1", line("192.0.2.8", "/late"));
  append(log, line("192.0.2.2", "/new"));
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"192.0.2.8 a.example GET /late 200 512 UA"});
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"192.0.2.2 a.example GET /new 200 512 UA"});
  // Truncation: read again from 0.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  t.Poll(kFollowT0, rec, rec);
  append(log, line("192.0.2.3", "/t"));
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"192.0.2.3 a.example GET /t 200 512 UA"});
  // A log created after the first look is read from its start.
  append(dir.sub("d.log"), line("192.0.2.4", "/d"));
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"192.0.2.4 d.example GET /d 200 512 UA"});
  t.SetSites({});
  EXPECT_EQ(t.Followed(), 0u);
}

// A poll reads a large append in pieces: every line comes whole and once, in order, whether it
// ends inside a piece, on its edge or several pieces later, and requests handed over in batches
// still see their texts.
TEST(Tailer, LargeAppendInPieces) {
  struct Batches : Recorder {
    void OnRequests(std::span<const Request> rs) override {
      for (const Request& r : rs) OnRequest(r);
    }
  };
  testing::TempDir dir;
  const std::string log = dir.sub("big.log");
  Tailer t(dir.sub("audit.log"));
  t.SetSites({{"a.example", {}, log, ""}});
  Batches rec;
  t.Poll(kFollowT0, rec, rec);  // missing: read from its start once it appears
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 6000; ++i) {
    // Every 1,000th target is long enough to span two pieces of the read.
    const std::string target = i % 1000 == 500
                                   ? "/" + std::string(300000, static_cast<char>('a' + i / 1000))
                                   : fmt::format("/p{}", i);
    text += line("192.0.2.1", target);
    want.push_back(fmt::format("192.0.2.1 a.example GET {} 200 512 UA", target));
  }
  append(log, text + "192.0.2.1 - - [10/Oct/2026");
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.got.size(), want.size());
  EXPECT_TRUE(rec.take() == want);
  append(log, ":13:55:36 +0000] \"GET /end HTTP/1.1\" 200 512 \"-\" \"UA\"\n");
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"192.0.2.1 a.example GET /end 200 512 UA"});
}

TEST(Tailer, AuditRecords) {
  testing::TempDir dir;
  const std::string audit = dir.sub("audit.log");
  append(audit, "");
  Tailer t(audit);
  Recorder rec;
  t.Poll(kFollowT0, rec, rec);
  auto record = [](std::string_view id, std::string_view ip, std::string_view host,
                   std::string_view status, bool z) {
    std::string r = fmt::format(
        "--{0}-A--\n[10/Oct/2026:13:55:36 +0000] X {1} 5555 10.0.0.1 443\n--{0}-B--\nGET / "
        "HTTP/1.1\n{2}\n--{0}-F--\nHTTP/1.1 {3} Forbidden\n--{0}-H--\nMessage: Access denied "
        "with code 403 (phase 2). [id \"949110\"] [msg \"x\"]\nMessage: x [id \"942100\"]\n",
        id, ip, host, status);
    if (z) r += fmt::format("--{}-Z--\n", id);
    return r;
  };
  append(audit, record("a1", "203.0.113.1", "Host: Example.COM:443", "403", true));
  append(audit, record("a2", "::ffff:203.0.113.2", "", "403", true));
  append(audit, record("a3", "203.0.113.3", "Host: x", "403", false));
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"waf 203.0.113.1 example.com 949110,942100",
                                                  "waf 203.0.113.2  949110,942100"}));
  append(audit, "--a3-Z--\n");
  t.Poll(kFollowT0, rec, rec);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"waf 203.0.113.3 x 949110,942100"});
  EXPECT_EQ(LastZ("--a-Z--\nrest"), 8u);
  EXPECT_FALSE(LastZ("--a-Z--"));
}

TEST(Sites, Load) {
  testing::TempDir dir;
  EXPECT_TRUE(LoadSites(dir.sub("none.json"))->sites.empty());
  dir.write(
      "s.json",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":"/l"}]})");
  auto s = LoadSites(dir.sub("s.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sites.at(0).access_log, "/l");
  dir.write("bad.json", "{");
  EXPECT_FALSE(LoadSites(dir.sub("bad.json")));
}

TEST(Ranges, BuildSubtractDigest) {
  auto r = Ranges::New({"198.51.100.0/24", " 198.51.100.128 - 198.51.101.10 ", "192.0.2.7",
                        "198.51.100.7/24", "10.0.0.9-10.0.0.1", "10.0.0.1-2001:db8::1", "junk",
                        "2001:db8::/127", "2001:db8::2", "::ffff:203.0.113.1"});
  EXPECT_EQ(r.Elements(false),
            (std::vector<std::string>{"192.0.2.7", "198.51.100.0-198.51.101.10", "203.0.113.1"}));
  EXPECT_EQ(r.Elements(true), std::vector<std::string>{"2001:db8::-2001:db8::2"});
  EXPECT_TRUE(r.Contains(*base::parse_ip("::ffff:198.51.101.10")));
  EXPECT_FALSE(r.Contains(*base::parse_ip("198.51.101.11")));
  EXPECT_EQ(r.Minus(Ranges()).Elements(false), r.Elements(false));
  EXPECT_EQ(r.Minus(Ranges::New({})).Digest(), r.Digest());
  // sha256("192.0.2.7,198.51.100.0-198.51.101.10,203.0.113.1,|2001:db8::-2001:db8::2,|")
  EXPECT_EQ(r.Digest(), "800b170145b22141");
  // Spans compared whole: a span that grew is not held by the other set.
  auto grown = Ranges::New({"192.0.2.7", "198.51.100.0-198.51.101.11", "203.0.113.1"});
  EXPECT_EQ(r.SpansNotIn(grown).Elements(false),
            std::vector<std::string>{"198.51.100.0-198.51.101.10"});
  EXPECT_EQ(r.SpansNotIn(grown).Elements(true), r.Elements(true));
  auto cut = Ranges::New({"203.0.113.0/24"}).Minus(Ranges::New({"203.0.113.77"}));
  EXPECT_EQ(cut.Elements(false),
            (std::vector<std::string>{"203.0.113.0-203.0.113.76", "203.0.113.78-203.0.113.255"}));
  EXPECT_EQ(
      Ranges::New({"0.0.0.0/0"}).Minus(Ranges::New({"0.0.0.0", "255.255.255.255"})).Elements(false),
      std::vector<std::string>{"0.0.0.1-255.255.255.254"});
  // A set of one family holds no address of the other.
  EXPECT_FALSE(Ranges::New({"0.0.0.0/0"}).Contains(*base::parse_ip("2001:db8::1")));
  EXPECT_FALSE(Ranges::New({"::/0"}).Contains(*base::parse_ip("192.0.2.7")));
  EXPECT_TRUE(Ranges::New({"::/0"}).Contains(*base::parse_ip("2001:db8::1")));
  EXPECT_TRUE(Ranges::New({"2001:db8::8-2001:db8::9"}).Contains(*base::parse_ip("2001:db8::9")));
  EXPECT_FALSE(Ranges::New({"2001:db8::8-2001:db8::9"}).Contains(*base::parse_ip("2001:db8::a")));
  EXPECT_EQ(Ranges().Len(), 0u);
  EXPECT_EQ(Ranges::New({}).Digest(), "565d240f5343e625");  // sha256("||")
}

TEST(Maps, RenderWriteAndNginx) {
  testing::TempDir dir;
  const std::string maps = dir.sub("maps");
  ASSERT_TRUE(EnsureMaps(maps));
  for (const char* f : kMapFiles) {
    EXPECT_EQ(testing::read_file(maps + "/" + f), kMapHeader) << f;
  }
  Store s(dir.sub("state.json"));
  auto set = [&](std::string ip, std::string state, base::Duration d) {
    s.SetIP(IPEntry{ip, state, kFollowT0 + d, "", "auto", kFollowT0});
  };
  set("203.0.113.1", "challenge", hours(1));
  set("203.0.113.2", "tarpit", hours(1));
  set("203.0.113.3", "passed", hours(1));
  set("203.0.113.4", "ban", hours(1));
  set("203.0.113.5", "challenge", seconds(0));  // run out
  s.SetSite("a.example", {"A.example", "www.a.example"}, kFollowT0 + hours(1), "", "auto");
  s.SetSite("b.example", {"a.example"}, kFollowT0 + hours(1), "", "auto");
  s.AddWhitelist("*.shop.example", "", "cli", kFollowT0);
  auto c = RenderMaps(s, kFollowT0, {"203.0.113.1", "192.0.2.1"});
  EXPECT_EQ(c[0],
            std::string(kMapHeader) + "192.0.2.1 p\n203.0.113.1 c\n203.0.113.2 c\n203.0.113.3 p\n");
  EXPECT_EQ(c[1], std::string(kMapHeader) + "*.shop.example 1\n");
  EXPECT_EQ(c[2], std::string(kMapHeader) + "a.example c\nwww.a.example c\n");
  EXPECT_EQ(c[4], std::string(kMapHeader) + "*.shop.example 1;\n");
  EXPECT_EQ(c[5], std::string(kMapHeader) + "a.example c;\nwww.a.example c;\n");
  auto w = WriteMaps(c, maps);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w.value);
  EXPECT_FALSE(WriteMaps(RenderMaps(s, kFollowT0, {"203.0.113.1", "192.0.2.1"}), maps).value);
  // Only the whitelist changed: its two files are rewritten, the others keep their time.
  struct stat before {};
  ASSERT_EQ(::stat((maps + "/ip.map").c_str(), &before), 0);
  s.AddWhitelist("b.example", "", "cli", kFollowT0);
  w = WriteMaps(RenderMaps(s, kFollowT0, {"203.0.113.1", "192.0.2.1"}), maps);
  EXPECT_TRUE(w.value);
  struct stat after {};
  ASSERT_EQ(::stat((maps + "/ip.map").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The real nginx reads the three include files.
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  const std::string conf = dir.write(
      "nginx.conf",
      fmt::format(
          "pid {0}/nginx.pid;\nerror_log {0}/error.log;\nevents {{}}\nhttp {{\n"
          "  access_log off;\n  geo $quillmar_ip {{ default \"\"; include {1}/ip.geo; }}\n"
          "  map $host $quillmar_wl {{ hostnames; default 0; include {1}/wl.nginx; }}\n"
          "  map $host $quillmar_site {{ hostnames; default \"\"; include {1}/site.nginx; }}\n"
          "}}\n",
          dir.str(), maps));
  EXPECT_TRUE(testing::must_run({"/usr/sbin/nginx", "-t", "-p", dir.str() + "/", "-c", conf}));
}

// What the writer remembers of the files it wrote spares reading them back, and never a repair: a
// file that another hand changed in place (to the same size), removed or replaced is written again,
// and no temporary file is left behind.
// The maps made from the store's changes are the maps made from the whole store, step by step
// through sets, state changes, deletions, entries running out and expiring, addresses always
// passed, and more changes than the store keeps.
TEST(Maps, AddressesFromChangesMatchTheWholeStore) {
  testing::TempDir dir;
  Store s(dir.sub("state.json"));
  MapAddrs m;
  const std::vector<std::string> passed = {"203.0.113.9", "192.0.2.7", "203.0.113.9"};
  auto set = [&](std::string ip, std::string state, base::Duration d) {
    s.SetIP(IPEntry{ip, state, kFollowT0 + d, "", "auto", kFollowT0});
  };
  const struct {
    const char* name;
    std::function<void()> change;
    base::Duration at;  // the time of the render after kFollowT0
  } steps[] = {
      {"empty", [] {}, seconds(0)},
      {"challenges and a pass",
       [&] {
         set("203.0.113.1", "challenge", hours(1));
         set("203.0.113.2", "passed", hours(2));
         set("2001:db8::1", "tarpit", hours(1));
         set("203.0.113.3", "ban", hours(1));
       },
       seconds(0)},
      {"a challenge becomes a ban, a ban a pass",
       [&] {
         set("203.0.113.1", "ban", hours(1));
         set("203.0.113.3", "passed", hours(1));
       },
       seconds(1)},
      {"an always passed address banned", [&] { set("203.0.113.9", "ban", hours(1)); }, seconds(1)},
      {"an always passed address challenged", [&] { set("192.0.2.7", "challenge", seconds(30)); },
       seconds(2)},
      {"deleted", [&] { (void)s.DeleteIP("203.0.113.2"); }, seconds(3)},
      {"run out, not yet expired", [] {}, seconds(31)},
      {"expired", [&] { (void)s.Expire(kFollowT0 + hours(1)); }, hours(1)},
      {"set again", [&] { set("203.0.113.1", "challenge", hours(3)); }, hours(1)},
      {"more changes than kept",
       [&] {
         for (int i = 0; i < 70000; ++i) {
           set(fmt::format("10.{}.{}.1", i / 256, i % 256), i % 3 ? "challenge" : "ban", hours(2));
         }
       },
       hours(1)},
      {"after the loss", [&] { set("10.0.0.1", "passed", hours(2)); }, hours(1)},
  };
  for (const auto& k : steps) {
    k.change();
    m.Update(s);
    const base::Time now = kFollowT0 + k.at;
    EXPECT_EQ(m.Render(s, now, passed), RenderMaps(s, now, passed)) << k.name;
  }
}

TEST(Maps, RememberedFilesAreStillRepaired) {
  testing::TempDir dir;
  const std::string maps = dir.sub("maps");
  Store s(dir.sub("state.json"));
  s.SetIP(IPEntry{"203.0.113.1", "challenge", kFollowT0 + hours(1), "", "auto", kFollowT0});
  s.AddWhitelist("shop.example", "", "cli", kFollowT0);
  const MapContents c = RenderMaps(s, kFollowT0, {"192.0.2.1"});
  MapsWritten mem;
  auto w = WriteMaps(c, maps, &mem);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w.value);
  w = WriteMaps(c, maps, &mem);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w.value);

  const struct {
    const char* name;
    std::size_t file;  // index in kMapFiles
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"edited in place, same size, later time", 3,
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "X";
         f.close();
         const timespec later[2] = {{kFollowT0.unix_seconds(), 0}, {kFollowT0.unix_seconds(), 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
       }},
      {"removed", 1, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"replaced", 0,
       [&](const std::string& p) {
         const std::string other = dir.write("other", "# another\n");
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
  };
  for (const auto& k : cases) {
    const std::string p = maps + "/" + kMapFiles[k.file];
    k.change(p);
    w = WriteMaps(c, maps, &mem);
    ASSERT_TRUE(w.ok()) << k.name;
    EXPECT_EQ(testing::read_file(p), c[k.file]) << k.name;
    EXPECT_EQ(w.value, k.file >= 3) << k.name;
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(maps)) {
    EXPECT_TRUE(std::find(kMapFiles.begin(), kMapFiles.end(), e.path().filename().string()) !=
                kMapFiles.end())
        << e.path();
    ++files;
  }
  EXPECT_EQ(files, kMapFiles.size());
}

}  // namespace
}  // namespace quillmar::shield
