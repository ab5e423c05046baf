#include "shield/engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"

namespace quillmar::shield {
namespace {

using std::chrono::seconds;

// Crawler DNS answers from a table; every other name fails.
class TableResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> ptr, host;
  base::Result<std::vector<std::string>> LookupAddr(const base::Context&,
                                                    const std::string& a) override {
    if (auto it = ptr.find(a); it != ptr.end()) return it->second;
    return base::Error("lookup " + a + ": no such host");
  }
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    const std::string& h) override {
    if (auto it = host.find(h); it != host.end()) return it->second;
    return base::Error("lookup " + h + ": no such host");
  }
};

// A minute boundary near the real clock (the crawler cache runs on it).
const base::Time kT0 = base::Time::from_unix(base::Time::now().unix_seconds() / 60 * 60);

Request req(base::Time t, std::string_view ip, std::string_view path,
            std::string_view method = "GET", int status = 200,
            std::string_view ua = "Mozilla/5.0") {
  Request r;
  r.time = t;
  r.ip = *CanonAddr(ip);
  r.vhost = "example.com";
  r.method = method;
  r.path = path;
  r.status = status;
  r.user_agent = ua;
  return r;
}

Policy validated(Policy p = {}) {
  EXPECT_TRUE(p.Validate());
  return p;
}

struct Engines : ::testing::Test {
  std::shared_ptr<TableResolver> dns = std::make_shared<TableResolver>();
  Engine e{validated(), dns};

  // n requests; the decisions of the last one, and whether any earlier one decided.
  std::vector<Decision> repeat(int n, const Request& r, int* earlier = nullptr) {
    std::vector<Decision> last;
    for (int i = 0; i < n; ++i) {
      last = e.Observe(r);
      if (i + 1 < n && !last.empty() && earlier != nullptr) ++*earlier;
    }
    return last;
  }
};

TEST_F(Engines, LimitsAddPointsOncePerMinute) {
  int earlier = 0;
  auto d = repeat(601, req(kT0, "203.0.113.1", "/api/items"), &earlier);
  EXPECT_EQ(earlier, 0);
  EXPECT_EQ(d, (std::vector<Decision>{{"ip", "203.0.113.1", "example.com", 40,
                                       "over the request limit", /*crowd=*/true}}));
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.1", "/api/items")).empty());
  // The next minute counts from 0 again: 600 more stay quiet.
  EXPECT_TRUE(repeat(600, req(kT0 + seconds(60), "203.0.113.1", "/api/items")).empty());

  struct Case {
    const char* path;
    bool dynamic;
  };
  int n = 10;
  for (const Case& c : {Case{"/style.CSS", false},
                        {"/", true},
                        {"/index.php", true},
                        {"/a.b/c", true},
                        {"/img/x.WEBP", false},
                        // Every static extension, and texts near them.
                        {"/a.css", false},
                        {"/a.js", false},
                        {"/a.png", false},
                        {"/a.jpg", false},
                        {"/a.jpeg", false},
                        {"/a.gif", false},
                        {"/a.svg", false},
                        {"/a.webp", false},
                        {"/a.avif", false},
                        {"/a.ico", false},
                        {"/a.woff", false},
                        {"/a.woff2", false},
                        {"/a.ttf", false},
                        {"/a.eot", false},
                        {"/a.otf", false},
                        {"/a.mp4", false},
                        {"/a.webm", false},
                        {"/a.mp3", false},
                        {"/a.pdf", false},
                        {"/a.zip", false},
                        {"/a.txt", false},
                        {"/a.xml", false},
                        {"/a.map", false},
                        {"/a.json", false},
                        {"/a.html", false},
                        {"/.htm", false},
                        {"/a.cs", true},
                        {"/a.csss", true},
                        {"/css", true},
                        {"/a.css/", true},
                        {"/a.woff3", true},
                        {"/a.", true},
                        {"/a.css.php", true},
                        {"/a.jsonx", true},
                        {"/a.htmlhtm", true},
                        // The last "/" and "." on each side of eight bytes from the end.
                        {"/abcdefghij.css", false},
                        {"/abcdefg.woff2", false},
                        {"/abcdefgh.ab.json", false},
                        {"/abcdefgh/.css", false},
                        {"/ab.cdefghijkl/m.js", false},
                        {"/x.css/abcdefgh", true},
                        {"/x.css/abcdefghi", true},
                        {"/a.b/cdefghijklmnop", true},
                        {"/a.htmlabcdefgh", true},
                        {"/abcdefghijklmnop/", true}}) {
    const std::string ip = "198.51.100." + std::to_string(n++);
    EXPECT_EQ(!repeat(601, req(kT0, ip, c.path)).empty(), c.dynamic) << c.path;
  }
}

TEST_F(Engines, LoginsNotFoundAndProbes) {
  EXPECT_EQ(repeat(11, req(kT0, "203.0.113.2", "/WP-LOGIN.PHP", "POST")).at(0).reason,
            "login attempts over the limit");
  EXPECT_TRUE(repeat(11, req(kT0, "203.0.113.3", "/wp-login.php", "post")).empty());
  EXPECT_TRUE(repeat(11, req(kT0, "203.0.113.4", "/wp-login.php", "GET")).empty());
  EXPECT_EQ(repeat(61, req(kT0, "203.0.113.5", "/nope", "GET", 404)).at(0).reason, "404 scan");

  const std::string long_path = "/" + std::string(94, 'a') + "/.env";  // 100 bytes
  ASSERT_EQ(long_path.size(), 100u);
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.6", long_path)).empty());
  auto d = e.Observe(req(kT0, "203.0.113.6", "/.git/HEAD"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].score, 40);
  EXPECT_EQ(d[0].reason, "probe for " + long_path.substr(0, 60) + "…; probe for /.git/HEAD");
  EXPECT_EQ(e.Observe(req(kT0, "203.0.113.6", "/x/phpinfo.php")).at(0).score, 60);
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.6", "/wp-config.php.bak")).empty());  // fourth
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.7", "/environment")).empty());
  // Paths that end in a word of the probes only in part are none.
  for (const char* path : {"/wp-admin/admin-ajax.php", "/admin", "/x/solr/administrator"}) {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.11", path)).empty());
  }
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.11", "/SOLR/Admin")).empty());  // 20 points
  EXPECT_EQ(e.Observe(req(kT0, "203.0.113.11", "/solr/admin")).at(0).reason,
            "probe for /SOLR/Admin; probe for /solr/admin");
}

// The path nginx resolves a target to before it picks a location; targets nginx refuses with 400
// (a bad escape, an encoded NUL, ".." above the root) and targets that are no path resolve to
// nothing.
TEST(ServedPaths, AsNginxResolvesThem) {
  struct Case {
    const char* target;
    const char* want;  // null: refused
  } cases[] = {
      {"/wp-login.php", "/wp-login.php"},
      {"//wp-login.php", "/wp-login.php"},
      {"/a///b//", "/a/b/"},
      {"/wp-login%2ephp", "/wp-login.php"},
      {"/%57P-login.php", "/WP-login.php"},
      {"/./wp-login.php", "/wp-login.php"},
      {"/a/b/../../wp-login.php", "/wp-login.php"},
      {"/a/%2e%2e%2fwp-login.php", "/wp-login.php"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/wp-login.php#frag/..", "/wp-login.php"},
      {"/a/.#x", "/a/"},
      {"/a%25%23%3f/%2E", "/a%#?/"},  // encoded "%", "#" and "?" are plain text
      {"http://site/wp-login.php", "/wp-login.php"},
      {"HTTPS://site:8443//x/../xmlrpc.php", "/xmlrpc.php"},
      {"http://site", "/"},
      {"/..", nullptr},
      {"/a/../../b", nullptr},
      {"/%2", nullptr},
      {"/%zz", nullptr},
      {"/a%00b", nullptr},
      {"*", nullptr},
      {"wp-login.php", nullptr},
      {"", nullptr},
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    const bool ok = ServedPath(c.target, out);
    EXPECT_EQ(ok, c.want != nullptr) << c.target;
    if (ok && c.want) {
      EXPECT_EQ(out, c.want) << c.target;
    }
  }
}

// The names a text holds, in any case, wherever they stand: a name placed at every offset of
// texts short and long (long ones are walked in pieces, and a name may straddle two), the same
// answer as a plain search of the lower-cased text.
TEST(NameMatchers, FindNamesAnywhere) {
  const std::vector<std::string> names = {"googlebot", "google-inspectiontool", "Bingbot", "yandex",
                                          "bot"};
  const NameMatcher m(names);
  auto plain = [&](std::string text) {
    text = base::to_lower_ascii(text);
    std::uint64_t want = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (text.find(base::to_lower_ascii(names[i])) != std::string::npos) want |= 1ull << i;
    }
    return want;
  };
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {{"", 0},
               {"Mozilla/5.0", 0},
               {"Mozilla/5.0 (compatible; Googlebot/2.1)", 0b10001},
               {"GOOGLE-INSPECTIONTOOL", 0b00010},
               {"bingbo", 0},
               {"YandexBot", 0b11000},
               {"googlebotbingbot", 0b10101}};
  for (const Case& c : cases) EXPECT_EQ(m.Find(c.text), c.want) << c.text;
  for (std::size_t len : {40, 170, 171, 172, 173, 400}) {
    for (const std::string& name :
         {std::string("GoogleBot"), std::string("google-InspectionTool")}) {
      for (std::size_t at = 0; at + name.size() <= len; ++at) {
        std::string text(len, 'x');
        text.replace(at, name.size(), name);
        ASSERT_EQ(m.Find(text), plain(text)) << len << " " << at;
      }
    }
  }
}

// The table answers as the search does: an agent met again by its own text, not its hash alone
// (agents sharing a slot and a hash each get their own answer), agents beyond a slot's room and
// beyond ASCII, and nothing of the names searched before it was cleared.
TEST(AgentTables, AnswerAsTheSearchDoes) {
  const NameMatcher bots({"googlebot", "GPTBot"});
  const NameMatcher other({"curl"});
  AgentTable t;
  struct Case {
    std::string agent;
    std::uint64_t names;
    bool ascii;
  } cases[] = {{"Mozilla/5.0 (compatible; Googlebot/2.1)", 0b01, true},
               {"Mozilla/5.0 (compatible; GPTBot/1.2)", 0b10, true},
               {"Mozilla/5.0 (compatible; XPTBot/1.2)", 0, true},
               {"Mozilla/5.0 (compatible; gptbot/1.2)", 0b10, true},
               {"", 0, true},
               {"Mozilla/5.0 (Linux; caf\xc3\xa9) curl", 0, false},
               {std::string(300, 'x') + "googlebot", 0b01, true},
               {std::string(300, 'x') + "googlebo", 0, true},
               {std::string(AgentTable::kLongest - 6, 'x') + "GPTBot", 0b10, true},
               {std::string(AgentTable::kLongest - 5, 'x') + "GPTBot", 0b10, true},
               {std::string(AgentTable::kLongest - 5, 'x') + "GPTBoT", 0b10, true},
               {std::string(AgentTable::kLongest - 5, 'x') + "GPTBo", 0, true}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      for (const std::uint64_t h : {AgentHash(c.agent), std::uint64_t{7}}) {
        const AgentTable::Found f = t.Of(c.agent, h, bots);
        EXPECT_EQ(f.names, c.names) << c.agent;
        EXPECT_EQ(f.ascii, c.ascii) << c.agent;
      }
    }
  }
  t.Clear();
  EXPECT_EQ(t.Of(cases[5].agent, 7, other).names, 1u);  // "curl", beyond ASCII
  EXPECT_EQ(t.Of(cases[0].agent, AgentHash(cases[0].agent), other).names, 0u);
}

// Another spelling of a login or probe path counts as that path; the reason shows it as sent.
TEST_F(Engines, SpellingsOfAPathCountAsThePath) {
  EXPECT_EQ(repeat(11, req(kT0, "203.0.113.2", "//Wp-Login%2Ephp", "POST")).at(0).reason,
            "login attempts over the limit");
  EXPECT_EQ(
      repeat(11, req(kT0, "203.0.113.3", "http://a.example/x/../xmlrpc.php", "POST")).at(0).reason,
      "login attempts over the limit");
  EXPECT_TRUE(repeat(11, req(kT0, "203.0.113.4", "/wp-login.php/..", "POST")).empty());
  // Upper case, "/." and escapes anywhere in a long path, across every eight bytes.
  for (const char* path : {"/abcdef/../WP-LOGIN.PHP", "/abcdefghijklmn//../XMLRPC.PH%70",
                           "/Administrator/Index.PHP", "/abcdefghijklmno/.././login"}) {
    EXPECT_EQ(repeat(11, req(kT0, "203.0.113.6", path, "POST")).at(0).reason,
              "login attempts over the limit")
        << path;
    e.Forget("203.0.113.6");
  }
  EXPECT_TRUE(e.Observe(req(kT0, "203.0.113.5", "/%2eenv")).empty());  // 20 points
  EXPECT_EQ(e.Observe(req(kT0, "203.0.113.5", "/.git//config")).at(0).reason,
            "probe for /%2eenv; probe for /.git//config");
}

// Login scripts where Apache (and nginx in front of Apache) runs them: with a path after the
// script's name, handed to it as PATH_INFO, and in a folder of the site. The first script of a path
// is the one that runs.
TEST_F(Engines, LoginScriptsWhereverTheWebServerRunsThem) {
  struct Case {
    const char* path;
    bool login;
  };
  int n = 1;
  for (const Case& c : {Case{"/wp-login.php/x", true},
                        {"/wp-login.php/", true},
                        {"/wp-login.php/.", true},
                        {"/wp-login.php//", true},
                        {"/wp-login.php/%2e", true},
                        {"/wp-login.php/x/y.css", true},
                        {"/xmlrpc.php/x", true},
                        {"/xmlrpc.php/", true},
                        {"/blog/wp-login.php", true},
                        {"/wordpress/wp-login.php", true},
                        {"/abcdefgh/wp-login.php", true},
                        {"/blog/xmlrpc.php/x", true},
                        {"/joomla/administrator/index.php/x", true},
                        {"/wp-login.php.bak", false},
                        {"/wp-login.phpx/a", false},
                        {"/my-wp-login.php", false},
                        {"/index.php/wp-login.php", false},
                        {"/blog/login", false}}) {
    const std::string ip = fmt::format("198.51.100.{}", n++);
    const auto d = repeat(11, req(kT0, ip, c.path, "POST"));
    EXPECT_EQ(!d.empty() && d[0].reason == "login attempts over the limit", c.login) << c.path;
  }
}

// A missing file with a static file's extension is answered by the site's fallback (index.php) or
// an error page: a dynamic request. One answered as the file is not.
TEST_F(Engines, MissingStaticFilesCountAsDynamic) {
  Policy p;
  p.not_found_per_min = 100000;
  Engine f(validated(p), dns);
  int n = 1;
  for (int status : {404, 500, 301, 200, 206, 304}) {
    const std::string ip = fmt::format("198.51.100.{}", n++);
    std::vector<Decision> d;
    for (int i = 0; i < 601; ++i) d = f.Observe(req(kT0, ip, "/nope.css", "GET", status));
    EXPECT_EQ(!d.empty(), status != 200 && status != 206 && status != 304) << status;
  }
}

TEST_F(Engines, ThresholdsAndDecay) {
  // One jump over every threshold gives one decision; staying above gives none.
  Policy low;
  low.challenge_at = 5;
  low.tarpit_at = 6;
  low.ban_at = 7;
  Engine lo(validated(low), dns);
  auto d = lo.ObserveWAF(kT0, "203.0.113.8", "example.com", {"949110"});
  EXPECT_EQ(
      d,
      (std::vector<Decision>{{"ip", "203.0.113.8", "example.com", 10, "WAF block (rule 949110)"}}));
  EXPECT_TRUE(lo.ObserveWAF(kT0, "203.0.113.8", "example.com", {}).empty());

  // 40 points halve in 600 s; 20 more cross the challenge level again at 40.
  repeat(601, req(kT0, "203.0.113.9", "/api"));
  d = e.Observe(req(kT0 + seconds(600), "203.0.113.9", "/.env"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].score, 40);
  EXPECT_EQ(d[0].reason, "probe for /.env");

  // The sixth WAF block in 10 minutes adds 40 more.
  for (int i = 0; i < 5; ++i) e.ObserveWAF(kT0 + seconds(i), "203.0.113.10", "", {});
  d = e.ObserveWAF(kT0 + seconds(5), "203.0.113.10", "", {});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "WAF block; WAF block; WAF block; WAF block; WAF block; WAF block");
}

TEST_F(Engines, ProtectedAndBogusAddressesAreNotTracked) {
  Policy p;
  p.protected_ips = {"203.0.113.0/24", "::ffff:198.51.100.1"};
  e.SetPolicy(validated(p));
  for (const char* ip : {"10.1.2.3", "127.0.0.1", "fe80::1", "::", "::1", "192.168.1.1",
                         "203.0.113.77", "198.51.100.1", "fd00::5"}) {
    EXPECT_TRUE(e.Protected(ip)) << ip;
    repeat(700, req(kT0, ip, "/api"));
  }
  EXPECT_TRUE(e.Protected("not-an-address"));
  EXPECT_TRUE(e.Protected("[2001:db8::1]:443"));
  EXPECT_FALSE(e.Protected("::ffff:198.51.100.2"));
  EXPECT_EQ(e.Tracked(), 0u);
  e.Observe(req(kT0, "198.51.100.2", "/"));
  EXPECT_EQ(e.Tracked(), 1u);
  e.Forget("::ffff:198.51.100.2");
  EXPECT_EQ(e.Tracked(), 0u);
}

// Without a list of its own, the node protects exactly the loopback, unspecified, private and
// link-local addresses: each range's first and last address and those just outside it, in both
// families and in the IPv4-mapped form.
TEST_F(Engines, LocalAddressesAreProtectedToTheirEdges) {
  const char* v4[] = {"0.0.0.0",         "0.0.0.1",     "126.255.255.255", "127.0.0.0",
                      "127.255.255.255", "128.0.0.0",   "9.255.255.255",   "10.0.0.0",
                      "10.255.255.255",  "11.0.0.0",    "172.15.255.255",  "172.16.0.0",
                      "172.31.255.255",  "172.32.0.0",  "192.167.255.255", "192.168.0.0",
                      "192.168.255.255", "192.169.0.0", "169.253.255.255", "169.254.0.0",
                      "169.254.255.255", "169.255.0.0", "168.254.0.1",     "203.0.113.9"};
  const char* v6[] = {"::",          "::1",        "::2",
                      "::100",       "::1:0:0:1",  "1::1",
                      "::0.0.0.1",   "::ffff:0:1", "::fffe:7f00:1",
                      "fbff:ffff::", "fc00::",     "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                      "fe00::",      "fe7f::1",    "fe80::",
                      "febf::1",     "fec0::",     "ff02::1",
                      "2001:db8::1"};
  std::vector<std::string> texts(std::begin(v6), std::end(v6));
  for (const char* a : v4) {
    texts.push_back(a);
    texts.push_back(std::string("::ffff:") + a);
  }
  for (const std::string& text : texts) {
    const auto ip = base::parse_ip(text);
    ASSERT_TRUE(ip) << text;
    const bool want = base::is_loopback(*ip) || base::is_unspecified(*ip) ||
                      base::is_private(*ip) || base::is_link_local_unicast(*ip);
    EXPECT_EQ(e.Protected(*ip), want) << text;
  }
}

// Minutes of count requests each from a protected address, each followed by a tick.
std::vector<Decision> minutes(Engine& e, base::Time& t, int n, int count) {
  std::vector<Decision> last;
  for (int m = 0; m < n; ++m) {
    for (int i = 0; i < count; ++i) e.Observe(req(t, "10.0.0.1", "/"));
    t = t + seconds(60);
    last = e.Tick(t);
  }
  return last;
}

TEST_F(Engines, SiteFloods) {
  base::Time t = kT0 + seconds(20);
  // The engine's first minute is not whole, the next is the site's first sample; a flood is a
  // rise over the mean of the minutes that were not floods, reported from its second minute on.
  EXPECT_TRUE(minutes(e, t, 1, 30).empty());
  EXPECT_TRUE(minutes(e, t, 3, 100).empty());
  EXPECT_TRUE(minutes(e, t, 1, 3001).empty());
  EXPECT_EQ(minutes(e, t, 1, 3001),
            (std::vector<Decision>{
                {"site", "", "example.com", 3001, "flood: 3001 requests/min, normal 100"}}));
  EXPECT_EQ(minutes(e, t, 1, 9000).size(), 1u);
  EXPECT_TRUE(minutes(e, t, 1, 10).empty());

  // Against a mean of 200 the limit is 20 times it, above the floor of 3000.
  for (int count : {3999, 4001}) {
    Engine f(validated(), dns);
    base::Time u = kT0;
    minutes(f, u, 6, 200);
    minutes(f, u, 1, count);
    EXPECT_EQ(minutes(f, u, 1, count).size(), count > 4000 ? 1u : 0u) << count;
  }
}

// A site busier than the floor from the start learns its own rate and is never flooded by it.
TEST_F(Engines, BusySitesAreNotFloods) {
  for (int per_min : {3600, 5000}) {
    Engine f(validated(), dns);
    base::Time u = kT0 + seconds(37);
    int decided = 0;
    minutes(f, u, 1, per_min * 23 / 60);
    for (int m = 0; m < 30; ++m) decided += static_cast<int>(minutes(f, u, 1, per_min).size());
    EXPECT_EQ(decided, 0) << per_min;
    // Its flood is still a rise over that rate.
    minutes(f, u, 1, per_min * 21);
    EXPECT_EQ(minutes(f, u, 1, per_min * 21).size(), 1u) << per_min;
  }
}

// A flood under way when the shield starts is no normal rate to learn: the site is checked from
// its second whole minute, as a quiet site that floods is.
TEST_F(Engines, AFloodAtTheStartIsNoNormalRate) {
  base::Time t = kT0 + seconds(20);
  EXPECT_TRUE(minutes(e, t, 1, 8000).empty());
  EXPECT_TRUE(minutes(e, t, 1, 12000).empty());
  EXPECT_EQ(minutes(e, t, 1, 12000),
            (std::vector<Decision>{{"site", "", "example.com", 12000,
                                    "flood: 12000 requests/min since the shield began, above "
                                    "6000 before any normal rate was learnt"}}));
  EXPECT_EQ(minutes(e, t, 1, 12000).size(), 1u);
  // Once it ends, the site's rate is learnt, and a flood is a rise over it.
  EXPECT_TRUE(minutes(e, t, 5, 100).empty());
  minutes(e, t, 1, 3001);
  EXPECT_EQ(minutes(e, t, 1, 3001).size(), 1u);
}

// Addresses without end that each name a crawler once and fail its check: the verdicts kept stay
// at their cap (a failed one lasts six hours, so running out frees none).
TEST_F(Engines, CrawlerVerdictsStayAtTheirCap) {
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread worker([&] { e.VerifyBots(ctx); });
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1)";
  std::size_t most = 0;
  for (int i = 0; i < 120000; ++i) {
    (void)e.Observe(req(kT0 + seconds(i / 1000),
                        fmt::format("2001:db8:{:x}:{:x}::1", i >> 16, i & 0xffff), "/", "GET", 200,
                        ua));
    if (i % 500 == 499) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      most = std::max(most, e.BotVerdicts());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  most = std::max(most, e.BotVerdicts());
  EXPECT_GT(most, Engine::kBotVerdictsMax / 2);
  EXPECT_LE(most, Engine::kBotVerdictsMax + 2000);
  ctx.cancel();
}

TEST_F(Engines, Crawlers) {
  dns->ptr["66.249.66.1"] = {"crawl-66-249-66-1.GoogleBot.com."};
  dns->host["crawl-66-249-66-1.googlebot.com"] = {"66.249.66.1"};
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread worker([&] { e.VerifyBots(ctx); });
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1)";

  // Pending and verified crawlers are not scored; a verified one is reported once.
  EXPECT_TRUE(repeat(700, req(kT0, "66.249.66.1", "/api", "GET", 200, ua)).empty());
  std::vector<Decision> bots;
  for (int i = 0; i < 2000 && bots.empty(); ++i) {
    bots = e.TakeBotDecisions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bots, (std::vector<Decision>{{"bot", "66.249.66.1", "", 0, "verified crawler"}}));
  EXPECT_EQ(e.Tracked(), 0u);

  // A fake one is scored once verification failed, and penalised once per 600 s.
  std::vector<Decision> d;
  for (int i = 0; i < 2000 && d.empty(); ++i) {
    d = e.Observe(req(kT0, "203.0.113.50", "/", "GET", 200, "GOOGLEBOT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "fake crawler user agent");
  EXPECT_EQ(d[0].score, 50);
  EXPECT_TRUE(
      e.Observe(req(kT0 + seconds(599), "203.0.113.50", "/", "GET", 200, "googlebot")).empty());
  auto again = e.Observe(req(kT0 + seconds(601), "203.0.113.50", "/.env", "GET", 200, "googlebot"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].reason, "probe for /.env; fake crawler user agent");

  // DuckDuckBot's addresses have no reverse names to check: its agent is any client's, scored
  // from the first request and never a fake.
  const std::string ddg = "DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)";
  const std::size_t before = e.Tracked();
  EXPECT_TRUE(e.Observe(req(kT0, "20.191.45.212", "/", "GET", 200, ddg)).empty());
  EXPECT_EQ(e.Tracked(), before + 1);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(e.Observe(req(kT0, "20.191.45.212", "/", "GET", 200, ddg)).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx.cancel();
}

// A crawler is one whose address has a reverse name of its operator's own crawlers: a machine
// rented in the operator's cloud (a name under googleusercontent.com, resolving to itself) is a
// fake. A verified crawler's reading is not scored, its login posts are.
TEST_F(Engines, CrawlersAreTheirOperatorsOwnAndPostNoLogins) {
  dns->ptr["34.118.1.2"] = {"2.1.118.34.bc.googleusercontent.com."};
  dns->host["2.1.118.34.bc.googleusercontent.com"] = {"34.118.1.2"};
  dns->ptr["66.249.66.1"] = {"crawl-66-249-66-1.googlebot.com."};
  dns->host["crawl-66-249-66-1.googlebot.com"] = {"66.249.66.1"};
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread worker([&] { e.VerifyBots(ctx); });
  auto stop = base::defer([&] { ctx.cancel(); });
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1)";

  std::vector<Decision> d;
  for (int i = 0; i < 2000 && d.empty(); ++i) {
    d = e.Observe(req(kT0, "34.118.1.2", "/", "GET", 200, ua));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "fake crawler user agent");

  EXPECT_TRUE(e.Observe(req(kT0, "66.249.66.1", "/", "GET", 200, ua)).empty());
  std::vector<Decision> bots;
  for (int i = 0; i < 2000 && bots.empty(); ++i) {
    bots = e.TakeBotDecisions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bots, (std::vector<Decision>{{"bot", "66.249.66.1", "", 0, "verified crawler"}}));
  EXPECT_TRUE(repeat(700, req(kT0, "66.249.66.1", "/page", "GET", 200, ua)).empty());
  d = repeat(11, req(kT0, "66.249.66.1", "/wp-login.php", "POST", 200, ua));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "login attempts over the limit");
}

// A verification whose name server never answers holds no other verification back.
TEST_F(Engines, VerificationsRunSideBySide) {
  class Stuck final : public Resolver {
   public:
    explicit Stuck(std::shared_ptr<TableResolver> t) : table_(std::move(t)) {}
    base::Result<std::vector<std::string>> LookupAddr(const base::Context& ctx,
                                                      const std::string& a) override {
      if (a == "66.249.70.9") {
        std::unique_lock lk(mu);
        ctx.wait(lk, cv, [&] { return released; });
        stuck_returned = true;
        return base::Error("lookup " + a + ": i/o timeout");
      }
      return table_->LookupAddr(ctx, a);
    }
    base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                      const std::string& h) override {
      return table_->LookupHost(ctx, h);
    }
    std::mutex mu;
    std::condition_variable_any cv;
    bool released = false;
    std::atomic<bool> stuck_returned = false;

   private:
    std::shared_ptr<TableResolver> table_;
  };
  dns->ptr["66.249.66.1"] = {"crawl-66-249-66-1.googlebot.com."};
  dns->host["crawl-66-249-66-1.googlebot.com"] = {"66.249.66.1"};
  auto stuck = std::make_shared<Stuck>(dns);
  Engine f(validated(), stuck);
  base::Context ctx = base::Context::background().with_cancel();
  std::jthread worker([&] { f.VerifyBots(ctx); });
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1)";
  f.Observe(req(kT0, "66.249.70.9", "/", "GET", 200, ua));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.Observe(req(kT0, "66.249.66.1", "/", "GET", 200, ua));
  std::vector<Decision> bots;
  for (int i = 0; i < 20000 && bots.empty(); ++i) {
    bots = f.TakeBotDecisions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bots, (std::vector<Decision>{{"bot", "66.249.66.1", "", 0, "verified crawler"}}));
  EXPECT_FALSE(stuck->stuck_returned);
  {
    std::lock_guard lk(stuck->mu);
    stuck->released = true;
  }
  stuck->cv.notify_all();
  ctx.cancel();
}

// A name server on loopback for the resolver's own packets: PTR and A answers from tables, or
// none at all.
class LoopbackDNS {
 public:
  explicit LoopbackDNS(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~LoopbackDNS() {
    th_.request_stop();
    th_.join();
    ::close(fd_);
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }
  std::map<std::string, std::string> ptr;                // reversed name -> host name
  std::map<std::string, std::array<std::uint8_t, 4>> a;  // host name -> address

 private:
  static std::string encode(std::string_view name) {
    std::string out;
    for (const std::string& l : base::split(name, ".")) {
      out += static_cast<char>(l.size());
      out += l;
    }
    return out + '\0';
  }
  void serve(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17 || silent_) continue;
      std::string q(buf, static_cast<std::size_t>(n));
      std::string name;
      std::size_t at = 12;
      while (at < q.size() && q[at] != 0) {
        const auto len = static_cast<std::size_t>(q[at]);
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, len);
        at += len + 1;
      }
      const int type =
          static_cast<unsigned char>(q[at + 1]) << 8 | static_cast<unsigned char>(q[at + 2]);
      std::string rdata;
      int rtype = 0;
      if (type == 12 && ptr.contains(name)) {
        rdata = encode(ptr[name]);
        rtype = 12;
      } else if (type == 1 && a.contains(name)) {
        rdata.assign(reinterpret_cast<const char*>(a[name].data()), 4);
        rtype = 1;
      }
      std::string r = q.substr(0, at + 5);
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(rtype == 0 && type == 12 ? 0x83 : 0x80);
      r[6] = 0;
      r[7] = rtype == 0 ? 0 : 1;
      if (rtype != 0) {
        r += std::string("\xc0\x0c", 2);
        r += static_cast<char>(0);
        r += static_cast<char>(rtype);
        r += std::string("\x00\x01\x00\x00\x0e\x10", 6);
        r += static_cast<char>(rdata.size() >> 8);
        r += static_cast<char>(rdata.size() & 0xff);
        r += rdata;
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread th_;
};

// The resolver asks real packets of a name server and waits no longer than its context lets it.
TEST(Resolvers, AnswersAndSilence) {
  LoopbackDNS ns(false);
  ns.ptr["1.66.249.66.in-addr.arpa"] = "crawl-66-249-66-1.googlebot.com";
  ns.a["crawl-66-249-66-1.googlebot.com"] = {66, 249, 66, 1};
  auto r = DNSResolverAt({ns.addr()});
  const base::Context ctx = base::Context::background().with_timeout(seconds(5));
  auto names = r->LookupAddr(ctx, "66.249.66.1");
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"crawl-66-249-66-1.googlebot.com"});
  auto addrs = r->LookupHost(ctx, "crawl-66-249-66-1.googlebot.com");
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_EQ(*addrs, std::vector<std::string>{"66.249.66.1"});
  addrs = r->LookupHostOf(ctx, "crawl-66-249-66-1.googlebot.com", false);
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_EQ(*addrs, std::vector<std::string>{"66.249.66.1"});
  EXPECT_EQ(r->LookupHostOf(ctx, "crawl-66-249-66-1.googlebot.com", true).error().message(),
            "lookup crawl-66-249-66-1.googlebot.com: no such host");
  EXPECT_EQ(r->LookupAddr(ctx, "66.249.66.2").error().message(),
            "lookup 66.249.66.2: no such host");

  LoopbackDNS mute(true);
  auto silent = DNSResolverAt({mute.addr()});
  auto late = silent->LookupAddr(
      base::Context::background().with_timeout(std::chrono::milliseconds(300)), "66.249.66.1");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::is(late.error(), base::errc::deadline)) << late.error().message();
}

// A PTR record's data is one host name, exactly: a root name (empty), a record of no data (whose
// reading would run into the next record) or bytes after the name give no host name; the records
// beside it still count.
TEST(Resolvers, PTRAnswersHoldOneNameEach) {
  const std::string question = "1.66.249.66.in-addr.arpa";
  const std::string crawler("\5crawl\x09googlebot\3com\0", 21);
  auto ptr = [](std::string_view rdata) {
    return std::string("\xc0\x0c\0\x0c\0\x01\0\0\x0e\x10", 10) +
           static_cast<char>(rdata.size() >> 8) + static_cast<char>(rdata.size() & 0xff) +
           std::string(rdata);
  };
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a name", {ptr(crawler)}, {"crawl.googlebot.com"}},
      {"a name pointing into the question",
       {ptr("\x05"
            "crawl\xc0\x0e")},
       {"crawl.66.249.66.in-addr.arpa"}},
      {"the root name", {ptr(std::string(1, '\0'))}, {}},
      {"no data, then a name", {ptr(""), ptr(crawler)}, {"crawl.googlebot.com"}},
      {"no data, last", {ptr("")}, {}},
      {"bytes after the name", {ptr(crawler + "x"), ptr(crawler)}, {"crawl.googlebot.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply("\x12\x34\x81\x80\0\x01\0", 7);
    reply += static_cast<char>(c.records.size());
    reply += std::string(4, '\0');
    for (const std::string& l : base::split(question, "."))
      reply += static_cast<char>(l.size()) + l;
    reply += std::string("\0\0\x0c\0\x01", 5);
    for (const std::string& r : c.records) reply += r;
    auto a = ParseDNSReply(0x1234, question, 12, reply);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->rcode, 0);
    EXPECT_EQ(a->values, c.want);
  }
}

// A batch decides as its requests would one by one, and tells whose decisions are whose, also
// past the size of one batch; with the crawler names of its agents found by the caller too (a
// crawler under verification is not scored).
TEST_F(Engines, BatchesDecideAsOneByOne) {
  std::vector<Request> rs;
  for (int i = 0; i < 150; ++i) {
    rs.push_back(req(kT0, "203.0.113.5", "/wp-login.php", "POST"));
    rs.push_back(req(kT0, "2001:db8::6", i < 3 ? "/.env" : "/old", "GET", 404));
    rs.push_back(req(kT0, fmt::format("192.0.2.{}", i % 5 + 1), "/"));
    rs.push_back(req(kT0, "203.0.113.9", "/xmlrpc.php", "POST", 200, "Mozilla/5.0 Googlebot/2.1"));
  }
  std::vector<Decision> alone;
  std::vector<std::size_t> alone_ends;
  for (const Request& r : rs) {
    e.Observe(r, alone);
    alone_ends.push_back(alone.size());
  }
  ASSERT_GE(alone.size(), 2u);
  Engine batched(validated(), dns);
  std::vector<Decision> out;
  std::vector<std::size_t> ends(rs.size());
  batched.ObserveBatch(rs, out, ends);
  EXPECT_EQ(out, alone);
  EXPECT_EQ(ends, alone_ends);

  const NameMatcher names(Engine::CrawlerNames());
  std::vector<std::uint64_t> crawlers;
  for (const Request& r : rs) crawlers.push_back(names.Find(r.user_agent));
  Engine told(validated(), dns);
  out.clear();
  std::fill(ends.begin(), ends.end(), 0);
  told.ObserveBatch(rs, crawlers, out, ends);
  EXPECT_EQ(out, alone);
  EXPECT_EQ(ends, alone_ends);
}

TEST_F(Engines, EvictionKeepsTheCap) {
  Policy p;
  p.challenge_at = 5;
  p.tarpit_at = 50;
  p.ban_at = 100;
  Engine f(validated(p), dns);
  auto addr = [](int i) {
    return "2001:db8::" + std::to_string(i / 10000) + ":" + std::to_string(i % 10000);
  };
  // Half the table scores above the challenge level, half is quiet.
  for (int i = 0; i < 100000; ++i) f.ObserveWAF(kT0, addr(i), "", {});
  for (int i = 100000; i < 200000; ++i) f.Observe(req(kT0, addr(i), "/a.css"));
  ASSERT_EQ(f.Tracked(), 200000u);
  // Within 120 s nothing is idle: the quiet half goes; the scored half stays.
  f.Observe(req(kT0 + seconds(60), "198.51.100.200", "/a.css"));
  EXPECT_EQ(f.Tracked(), 100001u);
  for (int i = 200000; i < 299999; ++i) f.Observe(req(kT0 + seconds(100), addr(i), "/a.css"));
  ASSERT_EQ(f.Tracked(), 200000u);
  // Idle records with a score below 1 go first; that one makes room, so nothing else goes.
  f.Observe(req(kT0 + seconds(181), "198.51.100.201", "/a.css"));
  EXPECT_EQ(f.Tracked(), 200000u);
  // Full again: the quiet ones below the challenge level go, the scored ones stay.
  f.Observe(req(kT0 + seconds(182), "198.51.100.202", "/a.css"));
  EXPECT_EQ(f.Tracked(), 100001u);
  EXPECT_FALSE(f.Protected(addr(5)));
}

TEST_F(Engines, EvictionTakesLowScoresLeastRecentlySeenFirst) {
  Policy p;
  p.challenge_at = 5;
  p.tarpit_at = 1000;
  p.ban_at = 2000;
  p.score_half_life_sec = 20;
  p.dynamic_per_min = 2;
  p.waf_per_10min = 10;
  Engine f(validated(p), dns);
  auto addr = [](int group, int i) {
    return fmt::format("2001:db8:{}:{:x}::{:x}", group, i >> 16, i & 0xffff);
  };
  constexpr int kGroup = 50000;
  // Added in this order: quiet (two dynamic requests), scored 30, scored 10, quiet.
  for (int i = 0; i < kGroup; ++i) {
    for (int k = 0; k < 2; ++k) f.Observe(req(kT0, addr(1, i), "/"));
  }
  for (int i = 0; i < kGroup; ++i) {
    for (int k = 0; k < 3; ++k) f.ObserveWAF(kT0, addr(2, i), "", {});
  }
  for (int i = 0; i < kGroup; ++i) f.ObserveWAF(kT0, addr(3, i), "", {});
  for (int i = 0; i < kGroup; ++i) {
    for (int k = 0; k < 2; ++k) f.Observe(req(kT0, addr(4, i), "/"));
  }
  // Every seventh of the first group is seen again: it moves behind the others.
  for (int i = 0; i < kGroup; i += 7) f.Observe(req(kT0 + seconds(25), addr(1, i), "/a.css"));
  ASSERT_EQ(f.Tracked(), 200000u);

  // At 30 s nothing is idle; the scores read 10.6 (group 2) and 3.5 (group 3). The walk takes
  // group 1 but the 7,143 seen at 25 s, group 3 and the first 7,144 of group 4: 100,001 records.
  f.Observe(req(kT0 + seconds(30), "198.51.100.7", "/a.css"));
  EXPECT_EQ(f.Tracked(), 100000u);

  // A kept record goes on from its counts and score; an evicted one starts afresh.
  struct Case {
    int group, i;
    bool waf;
    std::vector<std::int64_t> scores;  // of the decisions
  };
  const Case cases[] = {
      {1, 0, false, {40}},
      {1, 7, false, {40}},
      {1, 1, false, {}},
      {1, kGroup - 1, false, {}},
      {4, 7143, false, {}},
      {4, 7144, false, {40}},
      {4, kGroup - 1, false, {40}},
      {3, 0, true, {10}},
      {3, kGroup - 1, true, {10}},
      {2, 0, true, {}},
      {2, kGroup - 1, true, {}},
  };
  for (const Case& c : cases) {
    const base::Time t = kT0 + seconds(40);
    const std::string ip = addr(c.group, c.i);
    const auto d = c.waf ? f.ObserveWAF(t, ip, "", {}) : f.Observe(req(t, ip, "/"));
    std::vector<std::int64_t> scores;
    for (const Decision& x : d) scores.push_back(x.score);
    EXPECT_EQ(scores, c.scores) << ip;
  }

  // Group 2 was set aside at 30 s and falls below the level at 52 s, except the two scored again
  // at 40 s; it takes its place again as last seen at 0 s. Filled up again at 50 s, the next
  // walk takes group 2 (49,998), the rest of group 4 but the two seen at 40 s (42,854), the rest
  // of those seen at 25 s (7,141), the one added at 30 s, the three quiet ones added at 40 s (the
  // others seen then score above the level) and the first four of the newest group: 100,001.
  const std::size_t fill = 200000 - f.Tracked();
  for (std::size_t i = 0; i < fill; ++i) {
    for (int k = 0; k < 2; ++k)
      f.Observe(req(kT0 + seconds(50), addr(5, static_cast<int>(i)), "/"));
  }
  ASSERT_EQ(f.Tracked(), 200000u);
  f.Observe(req(kT0 + seconds(58), "198.51.100.8", "/a.css"));
  EXPECT_EQ(f.Tracked(), 100000u);
  const Case later[] = {
      {5, 3, false, {}},  {5, 4, false, {40}}, {1, 14, false, {}},
      {2, 1, true, {10}}, {2, 0, true, {}},    {3, 0, true, {}},
  };
  for (const Case& c : later) {
    const std::string ip = addr(c.group, c.i);
    const base::Time t = kT0 + seconds(59);
    const auto d = c.waf ? f.ObserveWAF(t, ip, "", {}) : f.Observe(req(t, ip, "/"));
    std::vector<std::int64_t> scores;
    for (const Decision& x : d) scores.push_back(x.score);
    EXPECT_EQ(scores, c.scores) << ip;
  }
}

}  // namespace
}  // namespace quillmar::shield
