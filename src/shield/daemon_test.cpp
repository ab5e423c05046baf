#include "shield/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "httpserver/server.h"
#include "shield/cli.h"
#include "testing/fake_clock.h"
#include "testing/fake_shield_platform.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

using std::chrono::seconds;

const auto kWall = std::chrono::system_clock::time_point(seconds(1'800'000'000));
const base::Time kT0 = base::Time::from_unix(1'800'000'000);

// A daemon on files of its own, with a recording machine and a clock the test moves.
struct Node {
  explicit Node(std::string policy = R"({"mode":"enforce"})", std::string sites = "") {
    paths = {.policy = dir.sub("policy.json"),
             .sites = dir.sub("sites.json"),
             .lists = dir.sub("lists.json"),
             .maps = dir.sub("maps"),
             .state = dir.sub("state/state.json"),
             .secret = dir.sub("state/secret"),
             .events = dir.sub("log/events.log"),
             .audit = dir.sub("audit.log"),
             .socket = dir.sub("run/shield.sock"),
             .challenge = "127.0.0.1:0"};
    if (!policy.empty()) dir.write("policy.json", policy);
    if (!sites.empty()) dir.write("sites.json", sites);
  }
  Daemon& start() {
    d = std::make_unique<Daemon>(plat, paths, nullptr, clock);
    auto r = d->Init(ctx);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return *d;
  }
  std::vector<Event> events() { return d->MakeReport(0, 0).events; }
  std::string answer(const Command& c) {
    auto r = d->Handle(ctx, c);
    return r.ok() ? *r : "error: " + r.error().message();
  }

  testing::TempDir dir;
  testing::FakeShieldPlatform plat;
  testing::FakeClock clock{kWall};
  base::Context ctx = base::Context::background();
  Paths paths;
  std::unique_ptr<Daemon> d;
};

Decision ipDecision(std::int64_t score) {
  return {.kind = "ip", .ip = "203.0.113.9", .vhost = "a.example", .score = score, .reason = "r"};
}

TEST(Escalation, ScoresBecomeStatesThatOnlyRise) {
  struct Case {
    std::string policy;
    std::optional<std::string> prior;  // state set by hand first
    std::int64_t score;
    std::string want_state;  // "" for no entry
    std::int64_t want_secs;  // until - now
    std::string want_action;
    std::string want_script_part;
  } cases[] = {
      {R"({"mode":"enforce"})", {}, 45, "challenge", 1800, "challenge", ""},
      {R"({"mode":"enforce"})",
       {},
       75,
       "tarpit",
       900,
       "tarpit",
       "add element inet quillmar_shield tarpit4 { 203.0.113.9 timeout 1s }\n"
       "delete element inet quillmar_shield tarpit4 { 203.0.113.9 }\n"
       "add element inet quillmar_shield tarpit4 { 203.0.113.9 timeout 900s }\n"},
      {R"({"mode":"enforce"})",
       {},
       100,
       "ban",
       3600,
       "ban",
       "add element inet quillmar_shield ban4 { 203.0.113.9 timeout 1s }\n"
       "delete element inet quillmar_shield ban4 { 203.0.113.9 }\n"
       "add element inet quillmar_shield ban4 { 203.0.113.9 timeout 3600s }\n"},
      {R"({"mode":"enforce"})", {}, 29, "", 0, "", ""},
      {R"({"mode":"enforce"})", "tarpit", 40, "tarpit", 600, "", ""},
      {R"({"mode":"enforce"})", "tarpit", 120, "ban", 3600, "ban",
       "add element inet quillmar_shield tarpit4 { 203.0.113.9 timeout 1s }\n"
       "delete element inet quillmar_shield tarpit4 { 203.0.113.9 }\n"
       "add element inet quillmar_shield ban4 { 203.0.113.9 timeout 1s }\n"
       "delete element inet quillmar_shield ban4 { 203.0.113.9 }\n"
       "add element inet quillmar_shield ban4 { 203.0.113.9 timeout 3600s }\n"},
      {R"({"mode":"enforce"})", "passed", 35, "challenge", 1800, "challenge", ""},
      {R"({"mode":"observe"})", {}, 100, "", 0, "observe:ban", ""},
      {R"({"mode":"enforce","challenge_off":true})", {}, 45, "", 0, "", ""},
      {R"({"mode":"enforce","challenge_off":true})", {}, 75, "tarpit", 900, "tarpit", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.policy, c.prior.value_or("-"), c.score));
    Node n(c.policy);
    Daemon& d = n.start();
    if (c.prior) {
      (void)d.store().SetIP(
          {.ip = "203.0.113.9", .state = *c.prior, .until = kT0 + seconds(600), .source = "cli"});
    }
    (void)n.plat.TakeScripts();
    d.Decide(n.ctx, {ipDecision(c.score)});
    auto e = d.store().IP("203.0.113.9", kT0);
    if (c.want_state.empty()) {
      EXPECT_FALSE(e && e->state != c.prior.value_or("")) << e->state;
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->state, c.want_state);
      EXPECT_EQ(e->until, kT0 + seconds(c.want_secs));
    }
    auto evs = n.events();
    EXPECT_EQ(evs.empty() ? "" : evs.back().action, c.want_action);
    std::string scripts = base::join(n.plat.TakeScripts(), "");
    if (!c.want_script_part.empty()) {
      EXPECT_EQ(scripts, c.want_script_part);
    }
    if (c.want_state != "ban" && c.want_state != "tarpit") {
      EXPECT_EQ(scripts, "");
    }
  }
}

TEST(Escalation, BanLadderAndRateCap) {
  Node n(R"({"mode":"enforce","max_bans_per_min":2})");
  Daemon& d = n.start();
  d.Decide(n.ctx, {ipDecision(100)});
  ASSERT_EQ(n.answer({.cmd = "unban", .ip = "203.0.113.9"}).substr(0, 1), "{");
  n.clock.advance(seconds(30));
  d.Decide(n.ctx, {ipDecision(100)});
  auto e = d.store().IP("203.0.113.9", kT0 + seconds(30));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->until, kT0 + seconds(30 + 21600));
  EXPECT_EQ(e->reason, "r (ban 2 in 24 h)");
  // Two bans in this minute already: the third address waits.
  Decision other = ipDecision(100);
  other.ip = "203.0.113.10";
  d.Decide(n.ctx, {other});
  EXPECT_FALSE(d.store().IP("203.0.113.10", kT0 + seconds(30)));
  EXPECT_EQ(n.events().back().action, "ban-capped");
  EXPECT_EQ(n.events().back().reason, "ban rate cap reached; r");
  n.clock.advance(seconds(31));
  d.Decide(n.ctx, {other});
  EXPECT_TRUE(d.store().IP("203.0.113.10", kT0 + seconds(61)));
}

// A visitor passes a site's check by the site it asked for; that pass is no step on its own ladder
// (every visitor of the site had to pass it), while the pass of its own check is.
TEST(Escalation, OnlyTheAddresssOwnCheckCountsOnItsLadder) {
  Node n(
      R"({"mode":"enforce"})",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":""}]})");
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  d.Decide(n.ctx, {{.kind = "site", .vhost = "a.example", .score = 9000, .reason = "flood"}});
  EXPECT_EQ(d.OnPass("203.0.113.9", "other.example", kT0), "no check for this address");
  EXPECT_EQ(d.OnPass("203.0.113.9", "A.example.", kT0), "");
  ASSERT_NE(n.answer({.cmd = "site.clear", .domain = "a.example"}).substr(0, 1), "e");
  ASSERT_NE(n.answer({.cmd = "unban", .ip = "203.0.113.9"}).substr(0, 1), "e");
  n.clock.advance(seconds(1));
  d.Decide(n.ctx, {ipDecision(45)});
  auto e = d.store().IP("203.0.113.9", kT0 + seconds(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "challenge");
  EXPECT_EQ(e->reason, "r");
  // Its own check passed, it is caught again: a step up.
  n.clock.advance(seconds(1));
  EXPECT_EQ(d.OnPass("203.0.113.9", "a.example", kT0 + seconds(1)), "");
  n.clock.advance(seconds(1));
  d.Decide(n.ctx, {ipDecision(45)});
  e = d.store().IP("203.0.113.9", kT0 + seconds(3));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "tarpit") << e->reason;
}

// What a crowd behind one address does (an office's logins among its page views, an app's polling,
// a shop's visitors behind a CDN's edge) is checked again each time it is caught after a pass and
// never tarpitted or banned; a stuffer that solves the check climbs the ladder, with the same rule
// and limits. Every client solves each check it is shown at once.
TEST(Escalation, CrowdsAreCheckedAgainAndSolvingStuffersClimb) {
  struct Client {
    std::string name;
    int views, posts;  // a minute's requests
    std::string worst;
  };
  const Client clients[] = {
      {"office", 100, 15, "challenge"},
      {"polling app", 760, 0, "challenge"},
      {"CDN edge", 900, 6, "challenge"},
      {"stuffer", 0, 15, "ban"},
      {"stuffer reading the login page", 15, 15, "ban"},
  };
  const std::string ip = "203.0.113.20";
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    Node n;
    Daemon& d = n.start();
    std::set<std::string> states;
    int passes = 0;
    base::Time at = kT0;
    for (int m = 0; m < 10; ++m) {
      const int all = c.views + c.posts;
      for (int i = 0; i < all; ++i) {
        const bool post = (i * c.posts) / all != ((i + 1) * c.posts) / all;
        const base::Time t = kT0 + seconds(60 * m) + std::chrono::milliseconds(60000LL * i / all);
        n.clock.advance(t - at);
        at = t;
        Request r;
        r.time = t;
        r.ip = *CanonAddr(ip);
        r.vhost = "a.example";
        r.method = post ? "POST" : "GET";
        r.path = post ? "/wp-login.php" : "/shop/item";
        r.status = 200;
        r.user_agent = "Mozilla/5.0";
        d.Decide(n.ctx, d.engine().Observe(r));
        if (auto e = d.store().IP(ip, t)) {
          states.insert(e->state);
          if (e->state == "challenge") {
            ASSERT_EQ(d.OnPass(ip, "a.example", t), "");
            ++passes;
          }
        }
      }
    }
    // A crowd is caught (and passes) again minute after minute.
    if (c.worst == "challenge") EXPECT_GE(passes, 5);
    const std::string worst = states.contains("ban")      ? "ban"
                              : states.contains("tarpit") ? "tarpit"
                                                          : "challenge";
    EXPECT_EQ(worst, c.worst);
  }
}

// Passes have a room of their own: a table full of checks (a flood of probing addresses) still lets
// each visitor who solves a site's check through.
TEST(Escalation, AFullTableOfChecksTakesEveryPass) {
  Node n(
      R"({"mode":"enforce"})",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":""}]})");
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  for (std::size_t i = 0; i < Store::kMaxIPs + 10; ++i) {
    Decision c = ipDecision(45);
    c.ip = fmt::format("2001:db8:48::{:x}:{:x}", i >> 16, i & 0xffff);
    d.Decide(n.ctx, {c});
  }
  d.Decide(n.ctx, {{.kind = "site", .vhost = "a.example", .score = 9000, .reason = "flood"}});
  for (const char* visitor : {"198.51.100.7", "2001:db8:77::1"}) {
    EXPECT_EQ(d.OnPass(visitor, "a.example", kT0), "") << visitor;
    EXPECT_TRUE(d.Passed(visitor)) << visitor;
  }
}

// A table full of bans has no room for a check: the escalation leaves no event or count that
// says it was made, and the refusals are logged once a minute with how many.
TEST(Escalation, AFullTableRefusesQuietlyAndSaysSoInTheLog) {
  Node n;
  Daemon& d = n.start();
  for (std::size_t i = 0; i < Store::kMaxIPs; ++i) {
    bool stored = false;
    (void)d.store().SetIP({.ip = fmt::format("2001:db8::{:x}:{:x}", i >> 16, i & 0xffff),
                           .state = "ban",
                           .until = kT0 + std::chrono::hours(1),
                           .source = "auto",
                           .since = kT0},
                          &stored);
    ASSERT_TRUE(stored) << i;
  }
  const auto before = n.events().size();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    Decision c = ipDecision(45);
    c.ip = fmt::format("203.0.113.{}", 20 + i);
    d.Decide(n.ctx, {c});
    EXPECT_FALSE(d.store().IP(c.ip, kT0)) << c.ip;
  }
  n.clock.advance(seconds(60));
  d.Decide(n.ctx, {ipDecision(45)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "address table full (65536 entries): 1 automatic state(s) not stored, the last "
            "challenge for 203.0.113.20\n"
            "address table full (65536 entries): 3 automatic state(s) not stored, the last "
            "challenge for 203.0.113.9\n");
  EXPECT_EQ(n.events().size(), before);
}

TEST(Loop, MapsFollowTheStoreAndNginxReloadsAtMostEveryTenSeconds) {
  Node n(
      R"({"mode":"enforce"})",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":""}]})");
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);  // the first wake-up reads the site list
  n.plat.reloads.clear();
  d.Decide(n.ctx, {ipDecision(45)});
  d.Step(n.ctx, kT0);
  EXPECT_NE(testing::read_file(n.paths.maps + "/ip.map").find("203.0.113.9 c\n"),
            std::string::npos);
  EXPECT_EQ(n.plat.reloads.size(), 1u);
  // A second change 3 seconds on waits for the tenth second.
  n.clock.advance(seconds(3));
  Decision other = ipDecision(45);
  other.ip = "203.0.113.10";
  d.Decide(n.ctx, {other});
  d.Step(n.ctx, kT0 + seconds(3));
  EXPECT_EQ(n.plat.reloads.size(), 1u);
  d.Step(n.ctx, kT0 + seconds(10));
  EXPECT_EQ(n.plat.reloads.size(), 2u);
  // A failed reload is tried again without another map change, after 20, 40, 80 … seconds, and
  // logged once for each kind of failure.
  n.plat.reload_error =
      "systemctl reload nginx: exit status 1; nginx -s reload: exit status 1: bad";
  other.ip = "203.0.113.11";
  d.Decide(n.ctx, {other});
  ::testing::internal::CaptureStderr();
  for (int s = 20; s <= 90; ++s) d.Step(n.ctx, kT0 + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 5u);  // at 20, 40 and 80
  n.plat.reload_error =
      "systemctl reload nginx: exit status 1; nginx -s reload: exit status 2: worse";
  for (int s = 91; s <= 160; ++s) d.Step(n.ctx, kT0 + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 6u);  // at 160
  n.plat.reload_error.clear();
  for (int s = 161; s <= 330; ++s) d.Step(n.ctx, kT0 + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 7u);  // at 320, then nothing is left to load
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nginx reload: systemctl reload nginx: exit status 1; nginx -s reload: exit status 1: "
            "bad\n"
            "nginx reload: systemctl reload nginx: exit status 1; nginx -s reload: exit status 2: "
            "worse\n");
}

// A verified crawler's pass changes nothing nginx does while no site is under a site-wide check:
// its map line is written without a reload. Under a site check it lets the crawler through, so
// then it is reloaded for; a challenge that comes and goes between two reloads costs none, nor
// does the end of one.
TEST(Loop, PassesWithoutSiteChecksAndUndoneChangesNeedNoReload) {
  Node n(
      R"({"mode":"enforce"})",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":""}]})");
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  n.plat.reloads.clear();
  d.Decide(n.ctx, {{.kind = "bot", .ip = "66.249.66.1", .reason = "verified crawler"}});
  d.Step(n.ctx, kT0 + seconds(1));
  EXPECT_NE(testing::read_file(n.paths.maps + "/ip.geo").find("66.249.66.1 p;\n"),
            std::string::npos);
  EXPECT_TRUE(n.plat.reloads.empty());
  // A site check: reloaded for, the pass with it.
  d.Decide(n.ctx, {{.kind = "site", .vhost = "a.example", .score = 9000, .reason = "flood"}});
  d.Step(n.ctx, kT0 + seconds(2));
  EXPECT_EQ(n.plat.reloads.size(), 1u);
  d.Decide(n.ctx, {{.kind = "bot", .ip = "66.249.66.2", .reason = "verified crawler"}});
  d.Step(n.ctx, kT0 + seconds(12));
  EXPECT_EQ(n.plat.reloads.size(), 2u);
  // A challenge lifted before the next reload was due.
  d.Decide(n.ctx, {ipDecision(45)});
  d.Step(n.ctx, kT0 + seconds(13));
  ASSERT_NE(n.answer({.cmd = "unban", .ip = "203.0.113.9"}).substr(0, 1), "e");
  for (int s = 14; s <= 40; ++s) d.Step(n.ctx, kT0 + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 2u);
  // A new challenge is reloaded for; its end as a ban (the firewall drops the address) waits for
  // the next reload that something else needs.
  d.Decide(n.ctx, {ipDecision(45)});
  d.Step(n.ctx, kT0 + seconds(41));
  EXPECT_EQ(n.plat.reloads.size(), 3u);
  d.Decide(n.ctx, {ipDecision(100)});
  for (int s = 42; s <= 70; ++s) d.Step(n.ctx, kT0 + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 3u);
  EXPECT_EQ(testing::read_file(n.paths.maps + "/ip.geo").find("203.0.113.9"), std::string::npos);
}

// A check or a pass that runs out changes what nginx serves: the maps lose it in the turn it runs
// out, without waiting for the expiry pass, and nginx is reloaded as for a new check. So is the
// end of a ban of an address that nginx still checks.
TEST(Loop, EntriesThatRunOutLeaveNginxAsFastAsNewOnesEnterIt) {
  Node n(
      R"({"mode":"enforce"})",
      R"({"web_server":"nginx","sites":[{"vhost":"a.example","names":["a.example"],"access_log":""}]})");
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  n.plat.reloads.clear();
  ASSERT_EQ(n.answer({.cmd = "challenge", .ip = "203.0.113.9", .ttl = 12}).substr(0, 1), "{");
  d.Step(n.ctx, kT0 + seconds(1));
  EXPECT_EQ(n.plat.reloads.size(), 1u);
  d.Step(n.ctx, kT0 + seconds(11));
  EXPECT_NE(testing::read_file(n.paths.maps + "/ip.geo").find("203.0.113.9 c;"), std::string::npos);
  d.Step(n.ctx, kT0 + seconds(12));
  EXPECT_EQ(testing::read_file(n.paths.maps + "/ip.geo").find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(n.plat.reloads.size(), 2u);

  // A tarpit become a ban needs no reload; the ban's end does.
  d.Decide(n.ctx, {ipDecision(75)});
  d.Step(n.ctx, kT0 + seconds(22));
  EXPECT_EQ(n.plat.reloads.size(), 3u);
  d.Decide(n.ctx, {ipDecision(100)});
  const base::Time ban_end = d.store().IP("203.0.113.9", kT0)->until;
  for (int s = 23; s < 40; ++s) d.Step(n.ctx, kT0 + seconds(s));
  d.Step(n.ctx, ban_end - seconds(1));
  EXPECT_EQ(n.plat.reloads.size(), 3u);
  d.Step(n.ctx, ban_end);
  EXPECT_EQ(n.plat.reloads.size(), 4u);

  // A pass ends while a site is under a site-wide check: nginx checks the address again.
  const base::Time t = ban_end + seconds(20);
  n.clock.advance(t - kT0);
  (void)d.store().SetIP(
      {.ip = "203.0.113.10", .state = "passed", .until = t + seconds(20), .source = "auto"});
  ASSERT_EQ(n.answer({.cmd = "site.challenge", .domain = "a.example"}).substr(0, 1), "{");
  d.Step(n.ctx, t);
  EXPECT_EQ(n.plat.reloads.size(), 5u);
  for (int s = 1; s < 20; ++s) d.Step(n.ctx, t + seconds(s));
  EXPECT_EQ(n.plat.reloads.size(), 5u);
  d.Step(n.ctx, t + seconds(20));
  EXPECT_EQ(n.plat.reloads.size(), 6u);
}

TEST(Loop, BusySitesLearnTheirRateAndFloodsStillShow) {
  Node n(R"({"mode":"enforce"})");
  const std::string busy = n.dir.sub("busy.log"), quiet = n.dir.sub("quiet.log");
  n.dir.write("busy.log", "");
  n.dir.write("quiet.log", "");
  n.dir.write(
      "sites.json",
      fmt::format(R"({{"web_server":"apache","sites":[)"
                  R"({{"vhost":"busy.example","names":["busy.example"],"access_log":"{}"}},)"
                  R"({{"vhost":"quiet.example","names":["quiet.example"],"access_log":"{}"}}]}})",
                  busy, quiet));
  Daemon& d = n.start();
  auto line = [](std::uint32_t client, int page) {
    return fmt::format(
        "198.18.{}.{} - - [15/Dec/2026:08:00:00 +0000] \"GET /page/{} HTTP/1.1\" 200 5120 "
        "\"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n",
        client / 250, client % 250 + 1, page);
  };
  std::ofstream b(busy, std::ios::app), q(quiet, std::ios::app);
  std::uint32_t next = 0;
  int flood_minutes = 0;
  for (int sec = 0; sec < 30 * 60; ++sec) {
    const base::Time t = kT0 + seconds(sec);
    if (sec > 0) n.clock.advance(seconds(1));
    // 5,000 a minute: 83 or 84 lines a second, each client every 12 seconds.
    const int lines = (sec + 1) * 5000 / 60 - sec * 5000 / 60;
    std::string text;
    for (int i = 0; i < lines; ++i) text += line(next++ % 1000, sec);
    b << text << std::flush;
    // The other site: one request a second, then from minute 20 on 20,000 a minute from 4,000
    // addresses for three minutes.
    text.clear();
    if (sec >= 20 * 60 && sec < 23 * 60) {
      for (int i = 0; i < 333; ++i) text += line(1000 + (sec * 333 + i) % 4000, i);
      flood_minutes = 3;
    } else {
      text = line(999, sec);
    }
    q << text << std::flush;
    d.Step(n.ctx, t);
  }
  ASSERT_EQ(flood_minutes, 3);
  int busy_checks = 0, quiet_checks = 0;
  for (const Event& e : n.events()) {
    if (e.action != "site-challenge") continue;
    if (e.vhost == "busy.example") ++busy_checks;
    if (e.vhost == "quiet.example") ++quiet_checks;
  }
  EXPECT_EQ(busy_checks, 0);
  EXPECT_GE(quiet_checks, 1);
  EXPECT_EQ(d.store().Sites().size(), 1u);
}

TEST(Policy, ModeChangesRemoveAndRebuildTheTable) {
  Node n(R"({"mode":"enforce"})");
  Daemon& d = n.start();
  d.Decide(n.ctx, {ipDecision(100), [] {
                     auto x = ipDecision(45);
                     x.ip = "198.51.100.4";
                     return x;
                   }()});
  (void)n.plat.TakeScripts();
  Policy off;
  off.mode = "off";
  ASSERT_TRUE(d.SetPolicy(n.ctx, off).ok());
  EXPECT_EQ(n.plat.TakeScripts(), std::vector<std::string>{RemoveScript()});
  Policy on;
  on.mode = "enforce";
  on.challenge_off = true;
  ASSERT_TRUE(d.SetPolicy(n.ctx, on).ok());
  auto scripts = n.plat.TakeScripts();
  ASSERT_EQ(scripts.size(), 2u);  // the table with the live ban, then every list set
  EXPECT_TRUE(scripts[0].starts_with(TableScript()));
  EXPECT_TRUE(scripts[0].ends_with(
      "add element inet quillmar_shield ban4 { 203.0.113.9 timeout 3600s }\n"));
  EXPECT_TRUE(scripts[1].starts_with("flush set inet quillmar_shield allow4\n"));
  // The check switched off takes every challenge with it.
  EXPECT_FALSE(d.store().IP("198.51.100.4", kT0));
  Policy bad;
  bad.difficulty = 30;
  EXPECT_EQ(d.SetPolicy(n.ctx, bad).error().message(), "difficulty must be 8–24 bits");
}

TEST(Init, BadPolicyStartsObservingAndShortKeysAreReplaced) {
  struct Case {
    std::string policy;
    std::string log;
    std::string secret;
    std::size_t want_secret;
  } cases[] = {
      {R"({"mode":"strict"})",
       "policy: mode must be off, observe or enforce (using defaults, observe mode)\n",
       std::string(31, 'k'), 32},
      {"", "", std::string(64, 'k'), 64},
  };
  for (const Case& c : cases) {
    Node n(c.policy);
    n.dir.write("state/secret", c.secret);
    ::testing::internal::CaptureStderr();
    n.start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_NE(n.answer({.cmd = "status"}).find(R"("mode":"observe")"), std::string::npos);
    EXPECT_EQ(testing::read_file(n.paths.secret).size(), c.want_secret);
    if (c.want_secret == 64) {
      EXPECT_EQ(testing::read_file(n.paths.secret), c.secret);
    }
  }
}

TEST(Lists, SetsSkipNeverBlockRangesAndUnchangedListsRunNoNft) {
  Node n(R"({"mode":"enforce","ipdb":{"enabled":true},"protected_ips":["203.0.113.77"],)"
         R"("countries":[{"code":"fr","action":"block"}]})");
  n.dir.write(
      "lists.json",
      R"({"version":"v1","ipdb":["10.0.0.0/8","203.0.113.0/24"],"countries":{"FR":["198.51.100.0/24"]}})");
  Daemon& d = n.start();
  auto scripts = n.plat.TakeScripts();
  ASSERT_EQ(scripts.size(), 2u);  // the table, the lists
  EXPECT_NE(scripts[1].find("add element inet quillmar_shield ipdb4 { "
                            "203.0.113.0-203.0.113.76, 203.0.113.78-203.0.113.255 }\n"),
            std::string::npos);
  EXPECT_NE(
      scripts[1].find("add element inet quillmar_shield geo4 { 198.51.100.0-198.51.100.255 }\n"),
      std::string::npos)
      << scripts[1];
  // Touched, same content: the digests match and nothing is written.
  n.dir.write(
      "lists.json",
      R"({"version":"v1","ipdb":["10.0.0.0/8","203.0.113.0/24"],"countries":{"FR":["198.51.100.0/24"]}})");
  ::utimensat(AT_FDCWD, n.paths.lists.c_str(), nullptr, 0);
  d.Step(n.ctx, kT0);
  EXPECT_TRUE(n.plat.TakeScripts().empty());
  auto check = n.answer({.cmd = "check", .ip = "203.0.113.5"});
  EXPECT_EQ(
      check,
      R"({"ip":"203.0.113.5","protected":false,"ipdb":true,"ipdb_action":"block","mode":"enforce"})");
}

// A poll's requests reach the engine in batches, yet each is counted, checked against the lists
// and acted upon in its turn: fed one line per wake-up and all at once, a mixed log gives the
// same events, table scripts and states.
TEST(Loop, BatchedRequestsActAsOneByOne) {
  auto line = [](std::string_view ip, std::string_view method, std::string_view path, int status) {
    return fmt::format(
        "{} - - [15/Dec/2026:08:00:00 +0000] \"{} {} HTTP/1.1\" {} 512 \"-\" \"Mozilla/5.0\"\n", ip,
        method, path, status);
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> wanted;  // in the outcome
  };
  std::vector<Case> cases;
  {
    // Listed and probing: the list's check comes first, then the engine's tarpit.
    Case c{"listed prober", {}, {R"("action":"challenge","ip":"198.51.100.7")", R"("tarpit")"}};
    for (const char* p : {"/", "/.env", "/.git/config", "/phpinfo.php", "/"}) {
      c.lines.push_back(line("198.51.100.7", "GET", p, 404));
    }
    cases.push_back(std::move(c));
  }
  {
    // Stuffing, a probing 404 scan from IPv6 that ends in a ban, listed and ordinary visitors,
    // all interleaved over several batches.
    Case c{"mixed",
           {},
           {R"("action":"challenge","ip":"203.0.113.5")", R"("action":"ban","ip":"2001:db8::6")",
            R"("ip":"198.51.100.8","state":"challenge")"}};
    for (int i = 0; i < 70; ++i) {
      c.lines.push_back(line("203.0.113.5", "POST", "/wp-login.php", 200));
      c.lines.push_back(line(fmt::format("192.0.2.{}", i % 7 + 1), "GET", "/shop/", 200));
      c.lines.push_back(
          line("2001:db8::6", i < 14 ? "POST" : "GET", i < 3 ? "/.env" : "/wp-login.php", 404));
      if (i % 9 == 0) c.lines.push_back(line("198.51.100.8", "GET", "/", 200));
    }
    cases.push_back(std::move(c));
  }
  auto run = [](const std::vector<std::string>& lines, bool one_by_one) {
    Node n(R"({"mode":"enforce","ipdb":{"enabled":true,"action":"challenge"}})");
    n.dir.write("lists.json", R"({"version":"v1","ipdb":["198.51.100.0/24"]})");
    const std::string log = n.dir.sub("a.log");
    n.dir.write("sites.json", fmt::format(R"({{"web_server":"apache","sites":[)"
                                          R"({{"vhost":"a.example","access_log":"{}"}}]}})",
                                          log));
    Daemon& d = n.start();
    d.Step(n.ctx, kT0);  // no log yet: it is read from its start once it appears
    (void)n.plat.TakeScripts();
    std::ofstream out(log, std::ios::app);
    for (const std::string& l : lines) {
      out << l << std::flush;
      if (one_by_one) d.Step(n.ctx, kT0);
    }
    if (!one_by_one) d.Step(n.ctx, kT0);
    std::string got;
    for (const Event& e : n.events()) got += json::encode(e) + "\n";
    for (const std::string& script : n.plat.TakeScripts()) got += script;
    for (const IPEntry& e : d.store().IPs()) got += json::encode(e) + "\n";
    return got;
  };
  for (const Case& c : cases) {
    const std::string alone = run(c.lines, true);
    EXPECT_EQ(run(c.lines, false), alone) << c.name;
    for (const std::string& w : c.wanted) {
      EXPECT_NE(alone.find(w), std::string::npos) << c.name << ": " << w << "\n" << alone;
    }
  }
}

// The escalations of one turn change the table in one nft run, in their order.
TEST(Loop, OneTurnsEscalationsShareOneNftRun) {
  Node n(R"({"mode":"enforce"})");
  const std::string log = n.dir.sub("a.log");
  n.dir.write("a.log", "");
  n.dir.write("sites.json", fmt::format(R"({{"web_server":"apache","sites":[)"
                                        R"({{"vhost":"a.example","access_log":"{}"}}]}})",
                                        log));
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  (void)n.plat.TakeScripts();
  std::string text;
  for (const char* path : {"/.env", "/.git/config", "/phpinfo.php"}) {
    for (const char* ip : {"203.0.113.1", "203.0.113.2", "2001:db8::3"}) {
      text += fmt::format(
          "{} - - [15/Dec/2026:08:00:00 +0000] \"GET {} HTTP/1.1\" 404 0 \"-\" \"curl\"\n", ip,
          path);
    }
  }
  std::ofstream(log, std::ios::app) << text;
  d.Step(n.ctx, kT0 + seconds(1));
  auto scripts = n.plat.TakeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  for (const char* want :
       {"tarpit4 { 203.0.113.1 timeout 900s }", "tarpit4 { 203.0.113.2 timeout 900s }",
        "tarpit6 { 2001:db8::3 timeout 900s }"}) {
    EXPECT_NE(scripts[0].find(want), std::string::npos) << want << "\n" << scripts[0];
  }
}

// A reputation list of ten /24 ranges and one IPv6 range, the first moved of them shifted by 100
// in their third octet; each version with a modification time of its own.
void writeMovedLists(Node& n, int moved) {
  std::string l = R"({"version":"v)" + std::to_string(moved) + R"(","ipdb":[)";
  for (int i = 0; i < 10; ++i) {
    l += fmt::format(R"("45.1.{}.0/24",)", 2 * i + (i < moved ? 100 : 0));
  }
  n.dir.write("lists.json", l + R"("2001:db8::/64"]})");
  const timespec t[2] = {{1'800'000'000 + moved, 0}, {1'800'000'000 + moved, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, n.paths.lists.c_str(), t, 0), 0);
}

// A changed list sends its difference; a failed write is retried whole, and the write after a
// failure is whole too, the kernel's contents then being unknown.
// AI crawlers are told by their user agents, in any case; a user agent met again is told the same
// way, and a new list of names holds from the policy's change on.
TEST(Lists, AICrawlersAreToldByTheNamesInForce) {
  Node n(R"({"mode":"observe","ai_bots":["GPTBot","CCBot"]})");
  const std::string log = n.dir.sub("a.log");
  n.dir.write("sites.json", fmt::format(R"({{"web_server":"apache","sites":[)"
                                        R"({{"vhost":"a.example","access_log":"{}"}}]}})",
                                        log));
  Daemon& d = n.start();
  d.Step(n.ctx, kT0);
  auto write = [&](int status) {
    std::ofstream out(log, std::ios::app);
    for (const char* agent : {"Mozilla/5.0 (compatible; gptbot/1.2)", "CCBot/2.0", "Mozilla/5.0",
                              "Mozilla/5.0 (compatible; gptbot/1.2)", "Mozilla/5.0"}) {
      out << fmt::format(
          "192.0.2.1 - - [15/Dec/2026:08:00:00 +0000] \"GET / HTTP/1.1\" {} 5 \"-\" \"{}\"\n",
          status, agent);
    }
  };
  auto minute = [&] {
    n.clock.advance(seconds(60));
    auto mins = d.MakeReport(0, 0).minutes;
    return mins.empty() ? Minute{} : mins.back();
  };
  write(200);
  d.Step(n.ctx, kT0 + seconds(1));
  EXPECT_EQ(minute().would_ai, 3);

  auto p = DecodePolicy(R"({"mode":"observe","ai_bots":["ccbot"]})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(d.SetPolicy(n.ctx, *p).ok());
  write(200);
  d.Step(n.ctx, kT0 + seconds(61));
  EXPECT_EQ(minute().would_ai, 1);

  p = DecodePolicy(R"({"mode":"enforce","ai_bots":["GPTBot"]})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(d.SetPolicy(n.ctx, *p).ok());
  write(403);
  d.Step(n.ctx, kT0 + seconds(121));
  const Minute m = minute();
  EXPECT_EQ(m.ai, 2);
  EXPECT_EQ(m.ai_bots, (std::map<std::string, std::int64_t>{{"GPTBot", 2}}));

  // Names are compared in any case as the expression folds it, also beyond ASCII (a long s).
  p = DecodePolicy(R"({"mode":"observe","ai_bots":["Bytespider"]})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(d.SetPolicy(n.ctx, *p).ok());
  {
    std::ofstream out(log, std::ios::app);
    for (const char* agent : {"Byte\u017fpider/1.0", "BYTESPIDER", "Bytes pider"}) {
      out << fmt::format(
          "192.0.2.1 - - [15/Dec/2026:08:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"{}\"\n",
          agent);
    }
  }
  d.Step(n.ctx, kT0 + seconds(181));
  EXPECT_EQ(minute().would_ai, 2);
}

TEST(Lists, ChangedListsSendTheirDifferenceAndFallBackWhole) {
  Node n(R"({"mode":"enforce","ipdb":{"enabled":true}})");
  auto lists = [&](int moved) { writeMovedLists(n, moved); };
  auto turns = [&] {
    for (int i = 0; i < 5; ++i) n.d->Step(n.ctx, kT0 + seconds(i));
    return n.plat.TakeScripts();
  };
  lists(0);
  n.start();
  (void)n.plat.TakeScripts();
  lists(1);
  EXPECT_EQ(turns(), std::vector<std::string>{
                         "delete element inet quillmar_shield ipdb4 { 45.1.0.0-45.1.0.255 }\n"
                         "add element inet quillmar_shield ipdb4 { 45.1.100.0-45.1.100.255 }\n"});
  n.plat.nft_error =
      "netlink: delete element inet quillmar_shield ipdb4: no such file or directory";
  lists(2);
  ::testing::internal::CaptureStderr();
  auto failed = turns();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "lists: nft: " + n.plat.nft_error +
                "; writing the sets whole\nlists: nft: " + n.plat.nft_error + "\n");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].starts_with("delete element inet quillmar_shield ipdb4 { 45.1.2.0-"));
  EXPECT_TRUE(failed[1].starts_with("flush set inet quillmar_shield ipdb4\n")) << failed[1];
  n.plat.nft_error.clear();
  // Whole after the failure, a difference again once the kernel's contents are known.
  lists(3);
  auto whole = turns();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(whole[0].starts_with("flush set inet quillmar_shield ipdb4\n"));
  lists(4);
  EXPECT_EQ(turns(), std::vector<std::string>{
                         "delete element inet quillmar_shield ipdb4 { 45.1.6.0-45.1.6.255 }\n"
                         "add element inet quillmar_shield ipdb4 { 45.1.106.0-45.1.106.255 }\n"});
}

// Bad list files: the sets keep the last good lists, and each bad file is reported once.
TEST(BadFiles, ListsKeepTheLastGoodSets) {
  Node n(R"({"mode":"enforce","ipdb":{"enabled":true}})");
  n.dir.write("lists.json", R"({"version":"v1","ipdb":["203.0.113.0/24"]})");
  Daemon& d = n.start();
  ASSERT_EQ(n.plat.TakeScripts().size(), 2u);
  struct Case {
    std::string text, log;  // log: the start of the one line reported
  } cases[] = {
      {"", "lists: " + n.paths.lists + ": "},
      {"not json", "lists: " + n.paths.lists + ": "},
      {R"({"version":"v2","ipdb":["198.51.100.0/24")", "lists: " + n.paths.lists + ": "},
      {R"({"version":"v2","ipdb":"198.51.100.0/24"})", "lists: " + n.paths.lists + ": "},
      {R"({"version":"v2","ipdb":[1,2]})", "lists: " + n.paths.lists + ": "},
      {R"({"version":"v2","countries":{"FR":"x"}})", "lists: " + n.paths.lists + ": "},
      {"[]", "lists: " + n.paths.lists + ": "},
  };
  int turn = 0;
  auto turns = [&](int count) {
    for (int i = 0; i < count; ++i) d.Step(n.ctx, kT0 + seconds(++turn));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    n.dir.write("lists.json", c.text);
    const timespec t[2] = {{1'800'000'000 + turn, 0}, {1'800'000'000 + turn, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, n.paths.lists.c_str(), t, 0), 0);
    ::testing::internal::CaptureStderr();
    turns(10);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with(c.log)) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(n.plat.TakeScripts().empty());
    EXPECT_NE(n.answer({.cmd = "check", .ip = "203.0.113.5"}).find(R"("ipdb":true)"),
              std::string::npos);
  }
  // Entries that are no address or range are skipped; the rest is applied.
  n.dir.write("lists.json",
              R"({"version":"v3","ipdb":["not-an-ip","10.0.0.0/33","::/200","198.51.100.7"]})");
  const timespec t[2] = {{1'800'100'000, 0}, {1'800'100'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, n.paths.lists.c_str(), t, 0), 0);
  turns(5);
  auto scripts = n.plat.TakeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("add element inet quillmar_shield ipdb4 { 198.51.100.7 }\n"),
            std::string::npos)
      << scripts[0];
  EXPECT_NE(n.answer({.cmd = "check", .ip = "203.0.113.5"}).find(R"("ipdb":false)"),
            std::string::npos);
}

// An unreadable state file: the daemon starts empty and the file is kept beside the new one; a
// bad policy starts the daemon observing, and a bad one on reload changes nothing.
TEST(BadFiles, StateIsKeptAsideAndPoliciesFallBack) {
  struct Case {
    std::string state;
  } cases[] = {
      {"not json"},
      {R"({"ips":[{"ip":"203.0.113.9","state":"ban","until":"2027-01-01T00:00:00Z")"},
      {R"({"ips":"203.0.113.9"})"},
      {R"({"ips":[{"ip":"203.0.113.9","until":"yesterday"}]})"},
      {std::string("\0\xff\xfe", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Node n;
    n.dir.write("state/state.json", c.state);
    ::testing::internal::CaptureStderr();
    Daemon& d = n.start();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("state: " + n.paths.state + ": ")) << log;
    EXPECT_NE(log.find(" (starting empty)\nstate: the unreadable file is kept as " + n.paths.state +
                       ".unreadable\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(d.store().IPs().empty());
    EXPECT_EQ(testing::read_file(n.paths.state + ".unreadable"), c.state);
    EXPECT_EQ(n.answer({.cmd = "ban", .ip = "203.0.113.9", .ttl = 600}).substr(0, 21),
              R"({"ip":"203.0.113.9",")");
    ASSERT_TRUE(d.store().Save().ok());
    EXPECT_EQ(testing::read_file(n.paths.state + ".unreadable"), c.state);
    auto again = LoadStore(n.paths.state);
    ASSERT_TRUE(again.ok()) << again.error->message();
    EXPECT_EQ(again.value->IPs().size(), 1u);
  }

  struct PolicyCase {
    std::string policy, log;
  } policies[] = {
      {"not json", "policy: POLICY: "},
      {R"({"mode":"enforce","ban_at":20})",
       "policy: thresholds must rise: challenge < tarpit < ban (using defaults, observe mode)\n"},
      {R"({"mode":"enforce","difficulty":40})",
       "policy: difficulty must be 8–24 bits (using defaults, observe mode)\n"},
      {R"({"mode":"enforce","dynamic_per_min":"lots"})", "policy: POLICY: "},
  };
  for (const PolicyCase& c : policies) {
    SCOPED_TRACE(c.policy);
    Node n(c.policy);
    std::string want = c.log;
    if (auto at = want.find("POLICY"); at != std::string::npos) {
      want.replace(at, 6, n.paths.policy);
    }
    ::testing::internal::CaptureStderr();
    n.start();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with(want)) << log;
    EXPECT_TRUE(log.ends_with(" (using defaults, observe mode)\n")) << log;
    EXPECT_NE(n.answer({.cmd = "status"}).find(R"("mode":"observe")"), std::string::npos);
    // A good policy, then the bad one again on reload: refused, the good one stays.
    n.dir.write("policy.json", R"({"mode":"enforce"})");
    EXPECT_EQ(n.answer({.cmd = "policy.reload"}), R"({"mode":"enforce"})");
    n.dir.write("policy.json", c.policy);
    EXPECT_TRUE(n.answer({.cmd = "policy.reload"}).starts_with("error: ")) << c.policy;
    EXPECT_NE(n.answer({.cmd = "status"}).find(R"("mode":"enforce")"), std::string::npos);
  }
}

// Distinct clients per site and minute: an address counts once whether given as text or value
// (0.0.0.0 and :: too), a text that is no address counts as itself, a site stops counting at
// 20,000, and the next minute counts its clients afresh.
TEST(Meter, DistinctClientsToTheCap) {
  testing::FakeClock clock(kWall);
  Meter m(clock);
  constexpr int kHits = 20005;
  for (int i = 0; i < kHits; ++i) {
    m.Hit(
        "a.example", 200, 1,
        base::IPAddr::v4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
    m.Hit("b.example", 200, 1, "192.0.2.1");
    m.Hit("b.example", 200, 1, base::IPAddr::v4(192, 0, 2, 1));
  }
  m.Hit("b.example", 200, 1, "::");
  m.Hit("b.example", 200, 1, "unknown");
  m.Hit("b.example", 200, 1, "0.0.0.0");
  m.Hit("b.example", 200, 1, base::IPAddr::v4(0, 0, 0, 0));
  m.Hit("b.example", 200, 1, "::ffff:192.0.2.1");
  clock.advance(seconds(60));
  for (int i = 0; i < 3; ++i) {
    m.Hit("a.example", 200, 1, base::IPAddr::v4(198, 18, 0, static_cast<std::uint8_t>(i)));
    m.Hit("b.example", 200, 1, "unknown");
  }
  clock.advance(seconds(60));
  auto mins = m.Finished(0);
  ASSERT_EQ(mins.size(), 2u);
  EXPECT_EQ(mins[0].traffic.at("a.example"), (std::vector<std::int64_t>{kHits, 0, 20000}));
  EXPECT_EQ(mins[0].traffic.at("b.example"), (std::vector<std::int64_t>{2 * kHits + 5, 0, 4}));
  EXPECT_EQ(mins[1].traffic.at("a.example"), (std::vector<std::int64_t>{3, 0, 3}));
  EXPECT_EQ(mins[1].traffic.at("b.example"), (std::vector<std::int64_t>{3, 0, 1}));
}

// The check history: a pass spends the tokens made before it, the ladder counts passes and
// tarpits of the last day, and the table keeps the addresses seen last up to its cap.
TEST(CheckHistory, SpendsTokensCountsStepsAndStaysAtItsCap) {
  CheckHistory h(3);
  const base::Time t = kT0;
  h.Pass("198.51.100.1", t);
  EXPECT_TRUE(h.Spent("198.51.100.1", t - seconds(1)));
  EXPECT_TRUE(h.Spent("198.51.100.1", t));
  EXPECT_FALSE(h.Spent("198.51.100.1", t + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(h.Spent("198.51.100.2", t));
  h.Tarpit("198.51.100.1", t + seconds(60));
  EXPECT_EQ(h.Rung("198.51.100.1", t + seconds(61)), 2);
  EXPECT_EQ(h.Rung("198.51.100.1", t + seconds(60) + CheckHistory::kWindow), 0);
  h.Pass("198.51.100.1", t + seconds(60) + CheckHistory::kWindow);
  EXPECT_EQ(h.Rung("198.51.100.1", t + seconds(61) + CheckHistory::kWindow), 1);
  for (int i = 0; i < 1000; ++i) h.Pass(fmt::format("2001:db8::{:x}", i), t + seconds(i));
  EXPECT_EQ(h.Size(), 3u);
  EXPECT_FALSE(h.Spent("198.51.100.1", t));
  EXPECT_TRUE(h.Spent("2001:db8::3e7", t));
}

// The event log is capped by the daemon: a line that would take it past the cap starts a new
// file, the full one kept as events.log.1 (one found past the cap at start is set aside at once).
TEST(Events, TheLogIsCappedAndTheFullOneKeptAside) {
  for (const std::int64_t found : {kEventsCap - 10, kEventsCap + 5}) {
    Node n;
    std::filesystem::create_directories(n.dir.sub("log"));
    std::filesystem::remove(n.paths.events + ".1");
    { std::ofstream(n.paths.events) << "{\"old\":1}\n"; }
    std::filesystem::resize_file(n.paths.events, static_cast<std::uintmax_t>(found));
    n.start();
    EXPECT_NE(n.answer({.cmd = "ban", .ip = "198.51.100.3"}).find(R"("state":"ban")"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(n.paths.events + ".1"),
              static_cast<std::uintmax_t>(found));
    const std::string now = testing::read_file(n.paths.events);
    EXPECT_TRUE(now.starts_with(R"({"time":)")) << now.substr(0, 200);
    EXPECT_LT(now.size(), 1000u);
  }
}

// An operator's ban, tarpit or check answers the entry as the store keeps it, its start included.
TEST(Commands, ManualStatesAnswerTheStoredEntry) {
  Node n;
  Daemon& d = n.start();
  for (const char* cmd : {"ban", "tarpit", "challenge"}) {
    SCOPED_TRACE(cmd);
    const std::string answer = n.answer({.cmd = cmd, .ip = "198.51.100.23", .ttl = 600});
    const auto stored = d.store().IP("198.51.100.23", kT0);
    ASSERT_TRUE(stored.has_value()) << answer;
    EXPECT_EQ(answer, json::encode(*stored));
    EXPECT_NE(answer.find(R"("since":"2027-01-15T08:00:00Z")"), std::string::npos) << answer;
  }
}

TEST(Meter, CountsAndBounds) {
  testing::FakeClock clock(kWall);
  Meter m(clock);
  m.Hit("a.example", 429, -1, "192.0.2.1");
  m.Hit("a.example", 200, 100, "192.0.2.1");
  m.Hit("a.example", 503, 0, "192.0.2.2");
  for (int i = 0; i < 300; ++i) m.Hit(fmt::format("s{}.example", i), 200, 1, "192.0.2.1");
  m.WAFHost("WWW.Shop.Example:8443", {"920100", "942100"});
  m.WAFHost("shop.example", {"920100"});
  m.WAFHost("", {"949110"});
  clock.advance(seconds(60));
  auto mins = m.Finished(0);
  ASSERT_EQ(mins.size(), 1u);
  const Minute& x = mins[0];
  EXPECT_EQ(x.requests, 303);
  EXPECT_EQ(x.blocked, 1);
  EXPECT_EQ(x.sites.at("a.example"), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(x.traffic.at("a.example"), (std::vector<std::int64_t>{100, 1, 2}));
  EXPECT_EQ(x.sites.at("_other"), (std::vector<std::int64_t>{1, 0}));  // the 301st site
  EXPECT_EQ(x.waf, 3);
  EXPECT_EQ(x.waf_sites.at("shop.example"),
            (std::map<std::string, std::int64_t>{{"protocol", 1}, {"sqli", 1}}));
  EXPECT_EQ(x.rules.at("920100"), 2);
  Minute r = x;
  ReduceSites(r);
  // "_other" ranks among the 40 busiest (ties go by key) and keeps its place.
  EXPECT_EQ(r.sites.size(), 40u);
  EXPECT_EQ(r.sites.at("_other")[0], 303 - 3 - 38);
  EXPECT_EQ(WAFCategory("949110"), "other");

  EventRing ring;
  Event a = ring.Add({.time = kT0, .action = "x"});
  Event b = ring.Add({.time = kT0, .action = "y"});
  EXPECT_EQ(b.seq, a.seq + 1);
  EXPECT_TRUE(ring.After(b.seq).empty());
}

// Check pages are counted apart from the log's requests and still land in the minute they were
// shown in, a minute with pages alone included.
TEST(Meter, PagesShownLandInTheirMinutes) {
  testing::FakeClock clock(kWall);
  Meter m(clock);
  m.Hit("a.example", 200, 1, "192.0.2.1");
  m.Count("shown");
  m.Count("shown");
  clock.advance(seconds(120));
  m.Count("shown");
  clock.advance(seconds(60));
  m.Hit("a.example", 200, 1, "192.0.2.1");
  clock.advance(seconds(60));
  const auto mins = m.Finished(0);
  ASSERT_EQ(mins.size(), 3u);
  const std::int64_t t0 = kT0.unix_seconds();
  EXPECT_EQ(mins[0].minute, t0);
  EXPECT_EQ(mins[0].shown, 2);
  EXPECT_EQ(mins[0].requests, 1);
  EXPECT_EQ(mins[1].minute, t0 + 120);
  EXPECT_EQ(mins[1].shown, 1);
  EXPECT_EQ(mins[1].requests, 0);
  EXPECT_EQ(mins[2].minute, t0 + 180);
  EXPECT_EQ(mins[2].shown, 0);
  EXPECT_EQ(mins[2].requests, 1);
}

// A check endpoint with a clock of its own, for the token rules.
struct Passes : CheckHooks {
  std::vector<std::string> passed;
  int shown = 0;
  std::string OnPass(const std::string& ip, std::string_view, base::Time) override {
    passed.push_back(ip);
    return "";
  }
  void OnShow() override { ++shown; }
  bool Passed(const std::string&) override { return false; }
};

// A visitor the tarpit holds is told until when, and shown no check it could not pass.
TEST(Challenger, ATarpittedVisitorIsToldWhatHoldsIt) {
  struct Held : Passes {
    std::optional<base::Time> HeldUntil(const std::string& ip) override {
      if (ip == "203.0.113.5") return kT0 + seconds(600);
      return std::nullopt;
    }
  } hooks;
  testing::FakeClock clock(kWall);
  Challenger c(std::string(32, 's'), 8, "", hooks, clock);
  httpserver::Request req;
  req.method = "GET";
  req.path = "/";
  req.peer = httpserver::PeerCred{};
  req.query = "ip=203.0.113.5";
  auto held = c.Serve(req, 0);
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.find("slowed down until 08:10 UTC"), std::string::npos) << held.body;
  EXPECT_EQ(held.body.find("var T="), std::string::npos);
  bool retry = false;
  for (const auto& [k, v] : held.headers) retry = retry || (k == "Retry-After" && v == "600");
  EXPECT_TRUE(retry);
  EXPECT_EQ(hooks.shown, 0);
  req.query = "ip=203.0.113.6";
  auto page = c.Serve(req, 0);
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("var T="), std::string::npos);
}

std::string solve(std::string_view token, int diff) {
  for (std::uint64_t n = 0;; ++n) {
    std::string s = std::to_string(n);
    if (LeadingZeroBits(std::string(token) + ":" + s) >= diff) return s;
  }
}

TEST(Challenger, TokensAreBoundToAddressTimeAndDifficulty) {
  testing::FakeClock clock(kWall);
  Passes hooks;
  Challenger c(std::string(32, 's'), 8, "", hooks, clock);
  std::string tok = c.Token("203.0.113.5", 8);
  std::string good = solve(tok, 8);
  std::string tampered = tok;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string wrong;
  for (int n = 0; wrong.empty(); ++n) {
    if (LeadingZeroBits(tok + ":" + std::to_string(n)) < 8) wrong = std::to_string(n);
  }
  struct Case {
    std::string ip, token, solution, want;
  } cases[] = {
      {"203.0.113.5", tok, good, ""},
      {"203.0.113.6", tok, good, "token is for another address"},
      {"203.0.113.5", tampered, good, "bad token"},
      {"203.0.113.5", "nodot", good, "bad token"},
      {"203.0.113.5", tok, "1234567890123", "bad solution"},
      {"203.0.113.5", tok, "-1", "bad solution"},
      {"203.0.113.5", tok, "", "bad solution"},
      {"203.0.113.5", tok, wrong, "wrong solution"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Check(k.ip, k.token, k.solution), k.want) << k.solution;
  c.SetPolicy(20, "");  // a page already served keeps its difficulty
  EXPECT_EQ(c.Check("203.0.113.5", tok, good), "");
  clock.advance(seconds(601));
  EXPECT_EQ(c.Check("203.0.113.5", tok, good), "token expired");
  EXPECT_EQ(LeadingZeroBits(""), 0);  // SHA-256 of nothing begins 0xe3
}

// ----- the daemon running: control socket, check endpoint, state kept over a restart

// Sends one raw line and reads the answer (empty when the daemon closed without one).
std::string ask(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, line.data(), line.size());
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Runs fn in a child process with the ids of a user that is not root; its output comes back.
std::string asOtherUser(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  const int id = testing::free_id();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(2);
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

std::string httpGet(int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string body(const std::string& resp) {
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

TEST(Running, SocketCheckEndpointAndRestart) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  Node n(R"({"mode":"enforce","difficulty":8,"challenge_whitelist":["panel.example"]})");
  std::filesystem::create_directories(n.dir.sub("run"));
  const int other = testing::free_id();
  ASSERT_EQ(::chown(n.dir.sub("run").c_str(), other, other), 0);
  ASSERT_EQ(::chmod(n.dir.sub("run").c_str(), 0755), 0);
  auto d = std::make_unique<Daemon>(n.plat, n.paths);
  ASSERT_TRUE(d->Init(n.ctx).ok());
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread runner([&] {
    auto r = d->Run(ctx);
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  auto stop = base::defer([&] { ctx.cancel(); });
  for (int i = 0; i < 500 && ask(n.paths.socket, "{}\n") == "connect failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st {};
  ASSERT_EQ(::stat(n.dir.sub("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(n.paths.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string reason300(300, 'x');
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"cmd":"status","source":"api"})",
       R"({"ok":false,"error":"source must be cli or panel"})"},
      {R"({"cmd":"frob"})", R"({"ok":false,"error":"unknown command \"frob\""})"},
      {"not json", R"({"ok":false,"error":"bad request"})"},
      {R"({"cmd":"ban","ip":"::ffff:203.0.113.7","ttl":600,"reason":"r"})",
       R"({"ok":true,"data":{"ip":"203.0.113.7","state":"ban","until":")"},
      {R"({"cmd":"ban","ip":"127.0.0.1"})",
       R"x({"ok":false,"error":"127.0.0.1 is protected (loopback, private, or in the protected list)"})x"},
      {R"({"cmd":"ban","ip":"fe80::1%eth0"})",
       R"({"ok":false,"error":"\"fe80::1%eth0\" is not an IP address"})"},
      {R"({"cmd":"unban","ip":"198.51.100.1"})",
       R"({"ok":false,"error":"198.51.100.1 has no active state"})"},
      {R"({"cmd":"site.challenge","domain":"*.example.com"})",
       R"({"ok":false,"error":"give a site's domain, not a wildcard"})"},
      {R"({"cmd":"whitelist.add","domain":"Shop.Example.com","comment":"c"})",
       R"({"ok":true,"data":{"domain":"shop.example.com","added":true}})"},
      {R"({"cmd":"whitelist.add","domain":"shop.example.com","comment":"c"})",
       R"({"ok":true,"data":{"domain":"shop.example.com","added":false}})"},
      {R"({"cmd":"whitelist.remove","domain":"panel.example"})",
       R"({"ok":true,"data":{"domain":"panel.example","removed":true,"warning":"this domain is also whitelisted in the panel and returns with the next policy update; remove it there too"}})"},
      {R"({"cmd":"tarpit","ip":"198.51.100.9","source":"panel","reason":")" + reason300 + "\"}",
       R"(,"reason":")" + std::string(200, 'x') + "…\",\"source\":\"panel\""},
  };
  for (const Case& c : cases) {
    std::string got = ask(n.paths.socket, c.line + "\n");
    EXPECT_NE(got.find(c.want), std::string::npos) << c.line << "\n" << got;
    EXPECT_TRUE(got.ends_with("}\n")) << got;
  }
  // Even where modes would let another user in, a peer that is not root gets no answer.
  ASSERT_EQ(::chmod(n.dir.str().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(n.dir.sub("run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(n.paths.socket.c_str(), 0666), 0);
  EXPECT_EQ(asOtherUser([&] { return ask(n.paths.socket, "{\"cmd\":\"status\"}\n"); }), "");

  // The check endpoint answers the web server (root here) and nobody else.
  const int port = d->ChallengePort();
  EXPECT_EQ(body(httpGet(port, "GET /.well-known/quillmar-shield/health HTTP/1.0\r\n\r\n")),
            "ok\n");
  EXPECT_EQ(body(asOtherUser([&] {
              return httpGet(port, "GET /.well-known/quillmar-shield/health HTTP/1.0\r\n\r\n");
            })),
            "forbidden\n");
  // Only an address under a check passes one.
  EXPECT_NE(ask(n.paths.socket, R"({"cmd":"challenge","ip":"198.51.100.20"})"
                                "\n")
                .find(R"("ok":true)"),
            std::string::npos);
  std::string page =
      httpGet(port, "GET /.well-known/quillmar-shield/verify?ip=198.51.100.20 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 403") || page.starts_with("HTTP/1.1 403")) << page;
  EXPECT_NE(page.find("X-Quillmar-Shield: challenge"), std::string::npos);
  auto t0 = page.find("var T=\"") + 7;
  std::string token = page.substr(t0, page.find('"', t0) - t0);
  std::string form = fmt::format("t={}&n={}", token, solve(token, 8));
  auto post = [&](const std::string& ip) {
    return httpGet(port, fmt::format("POST /.well-known/quillmar-shield/verify?ip={} HTTP/1.0\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     ip, form.size(), form));
  };
  EXPECT_EQ(body(post("198.51.100.21")), R"({"ok":false,"error":"token is for another address"})");
  EXPECT_EQ(body(post("198.51.100.20")), R"({"ok":true})");
  auto passed = d->store().IP("198.51.100.20", base::Time::now());
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->state, "passed");
  // Sent to the check again before the web server caught up, it is not checked again: the page
  // loads again in a moment.
  page =
      httpGet(port, "GET /.well-known/quillmar-shield/challenge?ip=198.51.100.20 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 503") || page.starts_with("HTTP/1.1 503")) << page;
  EXPECT_NE(page.find("Retry-After: 1"), std::string::npos) << page;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos);
  EXPECT_EQ(page.find("var T="), std::string::npos);

  // Stopping saves the state; the next start restores the ban into the table.
  ctx.cancel();
  runner.join();
  d.reset();
  (void)n.plat.TakeScripts();
  Daemon again(n.plat, n.paths);
  ASSERT_TRUE(again.Init(n.ctx).ok());
  auto scripts = n.plat.TakeScripts();
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts[0].find("add element inet quillmar_shield ban4 { 203.0.113.7 timeout "),
            std::string::npos);
  EXPECT_TRUE(again.store().IP("198.51.100.9", base::Time::now()));
}

// One request over a unix socket.
std::string httpUnix(const std::string& path, const std::string& req) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The check page waits for none of the locks the daemon's loop holds for long: while the loop
// holds the store's (writing the state file, rendering the maps), the page loads that nginx passes
// on are answered at once, and a pass is still told from a check.
TEST(Running, CheckPagesDoNotWaitForTheStore) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "needs nginx";
  Node n(R"({"mode":"enforce","difficulty":8})");
  auto d = std::make_unique<Daemon>(n.plat, n.paths);
  ASSERT_TRUE(d->Init(n.ctx).ok());
  (void)d->store().SetIP({.ip = "198.51.100.31",
                          .state = "passed",
                          .until = base::Time::now() + seconds(600),
                          .source = "auto"});
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread runner([&] {
    auto r = d->Run(ctx);
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  auto stop = base::defer([&] { ctx.cancel(); });
  for (int i = 0; i < 500 && ask(n.paths.socket, "{}\n") == "connect failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // nginx on a unix socket of the test's, passing each page load to the check as a site-wide
  // check does (its workers root's: the check answers root and the web server's group).
  const std::string front = n.dir.sub("front.sock");
  n.dir.write("nginx.conf", fmt::format(R"(user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;
  server {{
    listen unix:{1};
    location /new {{
      rewrite ^ /.well-known/quillmar-shield/challenge?ip=198.51.100.30 break;
      proxy_pass http://127.0.0.1:{2};
    }}
    location /passed {{
      rewrite ^ /.well-known/quillmar-shield/challenge?ip=198.51.100.31 break;
      proxy_pass http://127.0.0.1:{2};
    }}
  }}
}}
)",
                                        n.dir.str(), front, d->ChallengePort()));
  std::filesystem::create_directories(n.dir.sub("tmp"));
  execx::OS os;
  const std::string conf = n.dir.sub("nginx.conf");
  const std::string errors = n.dir.sub("nginx-error.log");
  auto started = os.Run(n.ctx, {.Name = "/usr/sbin/nginx", .Args = {"-e", errors, "-c", conf}});
  ASSERT_FALSE(started.error) << started.value.Stderr;
  auto stop_nginx = base::defer([&] {
    (void)os.Run(n.ctx,
                 {.Name = "/usr/sbin/nginx", .Args = {"-e", errors, "-c", conf, "-s", "stop"}});
  });

  std::atomic<bool> holding = false, release = false, released = false;
  std::jthread loop([&] {
    d->store().EachIP([&](const IPEntry&) {
      holding = true;
      for (int i = 0; i < 500 && !release; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    released = true;
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string page = httpUnix(front, "GET /new HTTP/1.0\r\n\r\n");
  const std::string again = httpUnix(front, "GET /passed HTTP/1.0\r\n\r\n");
  const bool in_time = !released;
  release = true;
  EXPECT_TRUE(in_time) << "the page waited for the store's lock";
  EXPECT_TRUE(page.starts_with("HTTP/1.1 403")) << page;
  EXPECT_NE(page.find("var T=\""), std::string::npos) << page;
  EXPECT_TRUE(again.starts_with("HTTP/1.1 503")) << again;
}

// Connects to a unix socket, writes half a request and tells what the server did within 3 s:
// "closed" the connection, "answered", or still "held" it.
std::string halfRequestFate(const std::string& path) {
  base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  const std::string half = "GET /.well-known/quillmar-shield/health HTTP/1.1\r\nHost: a\r\n";
  // The server may have closed it already: no SIGPIPE.
  (void)!::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL);
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 3000) == 0) return "held";
  char c = 0;
  return ::read(fd.get(), &c, 1) > 0 ? "answered" : "closed";
}

// The check listens on a unix socket in a directory of root's, 0711, and answers only root and
// the web server's users. A listener it cannot make (its directory's name taken by a file) keeps
// the daemon neither from running nor from listening once the way is clear.
TEST(Running, CheckSocketIsRootsAndIsRetriedUntilItBinds) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  Node n;
  n.paths.challenge = n.dir.sub("check/check.sock");
  ::chmod(n.dir.str().c_str(), 0711);
  n.dir.write("check", "in the way\n");
  auto d = std::make_unique<Daemon>(n.plat, n.paths);
  ASSERT_TRUE(d->Init(n.ctx).ok());
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread runner([&] {
    auto r = d->Run(ctx);
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  auto stop = base::defer([&] { ctx.cancel(); });
  for (int i = 0; i < 500 && ask(n.paths.socket, "{}\n") == "connect failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(ask(n.paths.socket, R"({"cmd":"status","source":"cli"})"
                                "\n")
                .find(R"("ok":true)"),
            std::string::npos);
  const std::string health = "GET /.well-known/quillmar-shield/health HTTP/1.0\r\n\r\n";
  EXPECT_EQ(httpUnix(n.paths.challenge, health), "connect failed");

  ASSERT_EQ(::unlink(n.dir.sub("check").c_str()), 0);
  std::string got;
  for (int i = 0; i < 100 && (got = httpUnix(n.paths.challenge, health)) == "connect failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body(got), "ok\n") << got;
  struct stat st {};
  ASSERT_EQ(::stat(n.dir.sub("check").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  // No web server's group is known here: the socket is root's alone, and anyone else's connect
  // is refused by the kernel.
  ASSERT_EQ(::stat(n.paths.challenge.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(asOtherUser([&] { return halfRequestFate(n.paths.challenge); }), "connect failed");
  EXPECT_EQ(halfRequestFate(n.paths.challenge), "held");
}

// The check's socket belongs to root and the web server's group: a process of another user cannot
// even queue a connection (a loop of connects and closes filled the listen queue the web server's
// connections wait in), and one of the group that is not the web server's user is closed before
// a byte of it is read (no slow request holds the listener's connections).
TEST(Running, OnlyTheWebServersGroupReachesTheCheckSocket) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  const int web_gid = testing::free_id();
  testing::InMountNamespace({.groups = {{.name = "nginx", .gid = web_gid}}}, [&] {
    Node n("", R"({"web_server":"nginx","sites":[]})");
    n.paths.challenge = n.dir.sub("check/check.sock");
    ::chmod(n.dir.str().c_str(), 0711);
    auto d = std::make_unique<Daemon>(n.plat, n.paths);
    ASSERT_TRUE(d->Init(n.ctx).ok());
    base::Context ctx = base::Context::background().with_cancel();
    std::jthread runner([&] { EXPECT_TRUE(d->Run(ctx).ok()); });
    auto stop = base::defer([&] { ctx.cancel(); });
    struct stat st {};
    for (int i = 0;
         i < 500 && (::stat(n.paths.challenge.c_str(), &st) != 0 || (st.st_mode & 07777) != 0660);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(web_gid));
    // A user with no entry of its own, with and without the web server's group.
    auto fate = [&](bool in_group) {
      int p[2];
      if (::pipe(p) != 0) return std::string("pipe");
      const int id = testing::free_id();
      const gid_t groups[] = {static_cast<gid_t>(web_gid)};
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(p[0]);
        if (::setgroups(in_group ? 1 : 0, groups) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
          ::_exit(2);
        }
        const std::string out = halfRequestFate(n.paths.challenge);
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(p[1]);
      std::string out;
      char buf[64];
      for (ssize_t r; (r = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(r));
      ::close(p[0]);
      ::waitpid(pid, nullptr, 0);
      return out;
    };
    EXPECT_EQ(fate(false), "connect failed");
    EXPECT_EQ(fate(true), "closed");
    EXPECT_EQ(halfRequestFate(n.paths.challenge), "held");

    // The group gone from the system while the daemon runs (or made after it started): followed
    // within a few turns.
    std::string groups;
    {
      std::ifstream in("/etc/group");
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("nginx:")) groups += line + "\n";
      }
    }
    std::ofstream("/etc/group", std::ios::trunc) << groups;
    for (int i = 0;
         i < 150 && ::stat(n.paths.challenge.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(fate(true), "connect failed");
  });
}

// ----- the table in a real kernel

TEST(Nftables, TheTableLoadsAndHoldsTimedAndListElements) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InNetNamespace([] {
    execx::OS os;
    SystemPlatform p(os);
    base::Context ctx = base::Context::background();
    const base::Time now = base::Time::now();
    std::vector<IPEntry> entries = {
        {.ip = "198.51.100.9", .state = "ban", .until = now + std::chrono::milliseconds(3600700)},
        {.ip = "2001:db8::7", .state = "tarpit", .until = now + seconds(900)},
        {.ip = "198.51.100.10", .state = "ban", .until = now + std::chrono::milliseconds(500)},
        {.ip = "198.51.100.11", .state = "challenge", .until = now + seconds(900)},
    };
    std::string setup = SetupScript(entries, now);
    EXPECT_TRUE(
        setup.ends_with("add element inet quillmar_shield ban4 { 198.51.100.9 timeout 3600s }\n"
                        "add element inet quillmar_shield tarpit6 { 2001:db8::7 timeout 900s }\n"));
    auto r = p.Nft(ctx, setup);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto list = [](const std::string& set) {
      execx::OS os;
      return os
          .Run(base::Context::background(),
               {.Name = "nft", .Args = {"list", "set", "inet", "quillmar_shield", set}})
          .value.Stdout;
    };
    EXPECT_NE(list("ban4").find("198.51.100.9 timeout 1h expires"), std::string::npos);
    // 10,000 separate addresses go in three lines and all reach the kernel.
    std::vector<std::string> addrs;
    for (int i = 0; i < 10000; ++i) addrs.push_back(fmt::format("10.{}.{}.1", i / 256, i % 256));
    std::string sets = SetScript({{"ipdb", Ranges::New(addrs)}});
    EXPECT_EQ(base::split(sets, "add element").size() - 1, 3u);
    r = p.Nft(ctx, sets);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string ipdb = list("ipdb4");
    EXPECT_NE(ipdb.find("10.39.15.1"), std::string::npos);
    // The shield's counters alone when the node firewall's table is absent.
    auto counters = p.ReadCounters(ctx);
    ASSERT_TRUE(counters.ok()) << counters.error().message();
    EXPECT_EQ(*counters, (Counters{{"ban_drop", 0}, {"geo_drop", 0}, {"ipdb_drop", 0}}));
    ASSERT_TRUE(p.Nft(ctx, ChangeScript({{entries[0], false}}, now)).ok());
    EXPECT_EQ(list("ban4").find("198.51.100.9"), std::string::npos);
    EXPECT_TRUE(p.Nft(ctx, RemoveScript()).ok());
    EXPECT_TRUE(p.Nft(ctx, RemoveScript()).ok());
  });
}

// The elements of a set of the shield's table as nft lists them.
std::string nftSetElements(const std::string& set) {
  execx::OS os;
  std::string out = os.Run(base::Context::background(),
                           {.Name = "nft", .Args = {"list", "set", "inet", "quillmar_shield", set}})
                        .value.Stdout;
  auto at = out.find("elements = {");
  return at == std::string::npos ? std::string() : out.substr(at, out.find('}', at) - at);
}

// List sets written over netlink list exactly like the same ranges written by nft: first whole,
// then moved step by step as differences (a gap filled and the neighbours merged, a touching range
// removed from a merged span, spans split and moved, single addresses, ranges from each family's
// first address and up to its last).
TEST(Nftables, ListWritesOverNetlinkListLikeNftsOwn) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InNetNamespace([] {
    execx::OS os;
    SystemPlatform p(os);
    base::Context ctx = base::Context::background();
    ASSERT_TRUE(p.Nft(ctx, TableScript()).ok());
    std::vector<std::string> fixed;  // spans that stay throughout
    for (int i = 0; i < 12; ++i) fixed.push_back(fmt::format("172.16.{}.1", i * 2));
    fixed.push_back("2001:db8:ffff::/48");
    auto list = [&](std::vector<std::string> more) {
      more.insert(more.end(), fixed.begin(), fixed.end());
      return Ranges::New(more);
    };
    const std::vector<Ranges> steps = {
        list({"10.0.0.0/24", "10.0.2.0/24", "192.0.2.7", "2001:db8:1::/64"}),
        list({"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "192.0.2.7", "2001:db8:1::/64",
              "255.255.255.0/24", "ffff::/16"}),
        list({"10.0.0.0/24", "10.0.1.0/24", "192.0.2.7", "2001:db8:1::/64", "255.255.255.255",
              "ffff::/16"}),
        list({"0.0.0.0/8", "10.0.0.0/24", "10.0.1.128/25", "192.0.2.0/25", "2001:db8:1::/80",
              "2001:db8:2::1", "::/8"}),
        list({"10.0.0.0/23", "198.51.100.0-198.51.100.9", "2001:db8:2::1-2001:db8:2::ff"}),
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      ListWrite w = ListDelta("ipdb", i ? &steps[i - 1] : nullptr, steps[i]);
      EXPECT_EQ(w.whole, i == 0);
      auto r = p.WriteLists(ctx, {w});
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(p.Nft(ctx, SetScript({{"geo", steps[i]}})).ok());
      EXPECT_NE(nftSetElements("ipdb4"), "");
      EXPECT_EQ(nftSetElements("ipdb4"), nftSetElements("geo4"));
      EXPECT_EQ(nftSetElements("ipdb6"), nftSetElements("geo6"));
    }
  });
}

// A write is one transaction: when a message late in it fails, none of it is applied, in any set
// it touched.
TEST(Nftables, AFailedListWriteChangesNoSet) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InNetNamespace([] {
    execx::OS os;
    SystemPlatform p(os);
    base::Context ctx = base::Context::background();
    ASSERT_TRUE(p.Nft(ctx, TableScript()).ok());
    std::vector<std::string> many;  // several messages' worth
    for (int i = 0; i < 3000; ++i) many.push_back(fmt::format("11.{}.{}.0/25", i / 200, i % 200));
    std::vector<std::string> held = many;
    held.push_back("2001:db8::/64");
    ASSERT_TRUE(p.WriteLists(ctx, {ListDelta("ipdb", nullptr, Ranges::New(held))}).ok());
    const std::string before4 = nftSetElements("ipdb4"), before6 = nftSetElements("ipdb6");
    ASSERT_NE(before4.find("11.14.199.0/25"), std::string::npos) << before4;
    // The difference claims a span the set does not hold: its delete, after every other one,
    // fails.
    std::vector<std::string> claimed = many;
    claimed.push_back("203.0.113.0/24");
    auto r = p.WriteLists(ctx, {ListDelta("geo", nullptr, Ranges::New({"192.0.2.0/24"})),
                                {.name = "ipdb",
                                 .whole = false,
                                 .remove = Ranges::New(claimed),
                                 .add = Ranges::New({"198.51.100.0/24", "2001:db8:5::/64"})}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "netlink: delete element inet quillmar_shield ipdb4: no such file or directory");
    EXPECT_EQ(nftSetElements("ipdb4"), before4);
    EXPECT_EQ(nftSetElements("ipdb6"), before6);
    EXPECT_EQ(nftSetElements("geo4"), "");
  });
}

// The daemon on the kernel: a changed list goes as its difference; when the set no longer holds
// what the daemon wrote (an element deleted by hand), the difference fails and the set is written
// whole, holding the new list.
TEST(Nftables, TheDaemonWritesAChangedSetWholeWhenItsDifferenceFails) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InNetNamespace([] {
    Node n(R"({"mode":"enforce","ipdb":{"enabled":true}})");
    execx::OS os;
    SystemPlatform p(os);
    writeMovedLists(n, 0);
    Daemon d(p, n.paths, nullptr, n.clock);
    ASSERT_TRUE(d.Init(n.ctx).ok());
    // The list as nft writes it, in a set the daemon leaves alone (no country rules).
    auto expect = [&](int moved) {
      std::vector<std::string> l;
      for (int i = 0; i < 10; ++i)
        l.push_back(fmt::format("45.1.{}.0/24", 2 * i + (i < moved ? 100 : 0)));
      l.push_back("2001:db8::/64");
      EXPECT_TRUE(p.Nft(n.ctx, SetScript({{"geo", Ranges::New(l)}})).ok());
      return nftSetElements("geo4");
    };
    auto turns = [&] {
      for (int i = 0; i < 5; ++i) d.Step(n.ctx, kT0 + seconds(i));
    };
    EXPECT_EQ(nftSetElements("ipdb4"), expect(0));
    writeMovedLists(n, 1);
    ::testing::internal::CaptureStderr();
    turns();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(nftSetElements("ipdb4"), expect(1));
    auto out = os.Run(n.ctx, {.Name = "nft",
                              .Args = {"delete", "element", "inet", "quillmar_shield", "ipdb4",
                                       "{ 45.1.4.0/24 }"}});
    ASSERT_TRUE(out.ok()) << out.value.Stderr;
    writeMovedLists(n, 3);
    ::testing::internal::CaptureStderr();
    turns();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lists: nft: netlink: delete element inet quillmar_shield ipdb4: no such file or "
              "directory; writing the sets whole\n");
    EXPECT_EQ(nftSetElements("ipdb4"), expect(3));
    EXPECT_EQ(nftSetElements("ipdb6"), nftSetElements("geo6"));
  });
}

}  // namespace
}  // namespace quillmar::shield
