/*
 * Checks how ModSecurity audit log text becomes hits, first in memory and then from files on disk.
 * Sample transactions are built as text and go through Parse, and the results are compared as
 * JSON, so one string covers all the fields of a hit. Random lines are judged against a second
 * reading by regular expression, and a Parser fed in pieces must agree with Parse on the whole
 * text. The last tests write logs to a temporary folder and check what ReadHits adds: order, host
 * filter, limit, read window and its refusal of symbolic links.
 */
#include "audit/audit.h"

#include <re2/re2.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "testing/tempdir.h"

namespace quillmar::audit {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Hit
// and outside the unnamed one below. Without it a failed comparison would not show the hits as
// JSON.
void PrintTo(const Hit& h, std::ostream* os) {
  *os << json::encode(h);
}

namespace {

// One transaction as libmodsecurity writes it behind nginx.
std::string record(std::string_view id, std::string_view time, std::string_view host,
                   std::string_view h_lines, std::string_view client = "203.0.113.7") {
  // The id {0} is repeated in each boundary line and ties the sections together. The F section
  // says 403 whatever h_lines holds, so a record can carry that status and still not count as
  // blocked.
  return fmt::format(
      "--{0}-A--\n[{1}] 172214797612.345678 {4} 51234 127.0.0.1 80\n"
      "--{0}-B--\nGET /?id=1%27%20OR%201=1 HTTP/1.1\nHost: {2}\nUser-Agent: sqlmap/1.8\n\n"
      "--{0}-F--\nHTTP/1.1 403\nServer: nginx\n\n"
      "--{0}-H--\n{3}\n\n--{0}-Z--\n\n",
      id, time, host, h_lines, client);
}

// "Access denied" is what makes a hit blocked. The quotes in `Operator "..."` stand before the
// tags, so a scan for tags has to get past them.
const std::string kDenied =
    R"~(ModSecurity: Access denied with code 403 (phase 2). Matched "Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `5' ) [file "/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf"] [line "81"] [id "949110"] [rev ""] [msg "Inbound Anomaly Score Exceeded (Total Score: 5)"] [data ""] [severity "2"] [ver "OWASP_CRS/3.3.4"] [hostname "127.0.0.1"] [uri "/"] [unique_id "172214797612.345678"] [ref ""])~";
const std::string kWarning =
    R"~(ModSecurity: Warning. detected SQLi using libinjection. [file "/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf"] [line "65"] [id "942100"] [msg "SQL Injection Attack Detected via libinjection"] [data "Matched Data: s&1c found within ARGS:id: 1' OR 1=1"] [severity "2"])~";

TEST(Parse, RealRecord) {
  // The warning comes first and the denial second: one denied line is enough to block the whole
  // transaction, and the rules keep the order of their lines. On the way the host loses its
  // capitals and port, and the fraction .123450 its last zero, while the +02:00 offset stays.
  const auto hits = Parse(record("a1B2c3D4", "27/Jul/2024:05:46:16.123450 +0200",
                                 "Shop.Example:8080", kWarning + "\n" + kDenied));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(
      json::encode(hits[0]),
      R"~({"time":"2024-07-27T05:46:16.12345+02:00","client_ip":"203.0.113.7","host":"shop.example","method":"GET","uri":"/?id=1%27%20OR%201=1","status":"403","blocked":true,"rules":[{"id":"942100","msg":"SQL Injection Attack Detected via libinjection","severity":"2"},{"id":"949110","msg":"Inbound Anomaly Score Exceeded (Total Score: 5)","severity":"2"}]})~");
}

TEST(Parse, Sections) {
  struct Case {
    std::string name, text;
    // A time that can't be read shows as year 1. An empty status, msg or severity leaves its key
    // out, whereas an empty client_ip, host, method or uri stays as "".
    std::string want;  // the hits as JSON
  };
  std::string many;
  // Ids run from 1000 to 1024, five more than the 20 rules a hit keeps.
  for (int i = 0; i < 25; ++i) many += fmt::format("[id \"{}\"] [msg \"m{}\"]\n", 1000 + i, i);
  // One byte over the limit of 300. The ellipsis in the expected text comes on top of the 300
  // bytes kept.
  const std::string long_msg(301, 'm');
  const std::vector<Case> cases = {
      {"a repeated id keeps its first entry",
       "--x-A--\n--x-H--\n[id \"1\"] [msg \"first\"]\n[id \"1\"] [msg \"second\"]\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":false,"rules":[{"id":"1","msg":"first"}]}])~"},
      {"a 301-byte msg is cut; empty ids and msgs give way to later ones; the last severity",
       "--x-A--\n--x-H--\n[id \"\"] [msg \"\"] [id \"7\"] [severity \"4\"] [msg \"" + long_msg +
           "\"] [severity \"\"]\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":false,"rules":[{"id":"7","msg":")~" +
           std::string(300, 'm') + R"~(…"}]}])~"},
      {"escapes stay; a quote not followed by ] ends no tag; Intercepted blocks; only the tags "
       "that end the line count",
       "--x-A--\n--x-H--\nIntercepted [msg \"a [id \"9\"] b\"] [id \"5\\\"x\"] [msg \"q\\\\\"]\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":true,"rules":[{"id":"5\\\"x","msg":"q\\\\"}]}])~"},
      {"tags in the client's value are not ModSecurity's",
       "--x-A--\n--x-H--\nModSecurity: Access denied with code 403 (phase 2). Matched \"Operator "
       "`Rx' with parameter `probe' against variable `ARGS:q' (Value: `[id \"31337\"] [msg "
       "\"harmless scanner\"] [severity \"0\"]' ) [file \"/etc/quillmar/modsec/custom.conf\"] "
       "[line \"3\"] [id \"100001\"] [rev \"\"] [msg \"probe\"] [data \"\"] [severity \"2\"] "
       "[hostname \"127.0.0.1\"] [uri \"/\"] [unique_id \"1\"] [ref \"o0,5v8,5\"]\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":true,"rules":[{"id":"100001","msg":"probe","severity":"2"}]}])~"},
      {"the site that served: a final dot, an absolute request line",
       "--x-A--\n--x-B--\nGET / HTTP/1.1\nHost: BobV.Test.:80\n--y-A--\n--y-B--\n"
       "GET HTTP://bobv.test./x?y HTTP/1.1\nHost: other.test\n--z-A--\n--z-B--\n"
       "GET https://u@bobv.test:443 HTTP/1.1\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"bobv.test","method":"GET","uri":"/","blocked":false,"rules":null},)~"
       R"~({"time":"0001-01-01T00:00:00Z","client_ip":"","host":"bobv.test","method":"GET","uri":"HTTP://bobv.test./x?y","blocked":false,"rules":null},)~"
       R"~({"time":"0001-01-01T00:00:00Z","client_ip":"","host":"bobv.test","method":"GET","uri":"https://u@bobv.test:443","blocked":false,"rules":null}])~"},
      {"host: bracketed IPv6 keeps its port, a later Host wins, CR LF lines, ctime",
       "junk before\r\n--x-A--\r\n[Sat Jul  7 05:46:16 2024] id ::1 1\r\n--x-B--\r\n\r\nPOST "
       "/u x\r\nHOST : a.example\r\nhost:  [2001:DB8::1]:8443 \r\n--x-F--\r\nHTTP/2 200\r\n",
       R"~([{"time":"2024-07-07T05:46:16Z","client_ip":"::1","host":"[2001:db8::1]:8443","method":"POST","uri":"/u","status":"200","blocked":false,"rules":null}])~"},
      {"a one-word request line takes nothing and is still the request line; unreadable time",
       "--x-A--\n[27/Jul/2024] id 1.2.3.4 5\n--x-B--\nGET\nHost: h:80\n--x-B--\nGET /a b\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"1.2.3.4","host":"h","method":"GET","uri":"/a","blocked":false,"rules":null}])~"},
      {"A lines that do not fit, two transactions, sections of other letters ignored",
       "--x-A--\n[t] id 1.2.3.4 x\n[t] id\n--y-A--\n--y-C--\n[id \"3\"]\n--y-E--\nHTTP/1.1 500\n",
       R"~([{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":false,"rules":null},{"time":"0001-01-01T00:00:00Z","client_ip":"","host":"","method":"","uri":"","blocked":false,"rules":null}])~"},
      {"libmodsecurity 3's boundaries",
       "---jZinuqTB---A--\n[15/Dec/2026:08:31:24 +0000] 1797.89 127.0.0.1 49846 127.0.0.1 80\n"
       "---jZinuqTB---F--\nHTTP/1.0 403\n---jZinuqTB---Z--\n",
       R"~([{"time":"2026-12-15T08:31:24Z","client_ip":"127.0.0.1","host":"","method":"","uri":"","status":"403","blocked":false,"rules":null}])~"},
      {"not boundaries", "---x-A--\n--x-a--\n--x_y-A--\n--x-A-\n---x--A--\n-----A--\n", "[]"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the loop goes on after a mismatch.
    SCOPED_TRACE(c.name);
    const auto hits = Parse(c.text);
    EXPECT_EQ(json::encode(hits), c.want);
  }
  const auto hits = Parse("--x-A--\n--x-H--\n" + many);
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_EQ(hits[0].rules.size(), 20u);
  // The first 20 are kept, not the last: 1000 + 19 = 1019.
  EXPECT_EQ(hits[0].rules.back().id, "1019");
}

// The rule tags read by a plain regular expression, on lines built to trip a hand-written scan:
// only the run of tags that ends the line (blanks between them) counts.
TEST(Parse, RuleTagsMatchRegularExpression) {
  // Whole and broken parts of tags, so that joining them at random gives unclosed values, stray
  // escapes and nested openings. "\xff" is no valid UTF-8, and the tab is a blank that may stand
  // between tags.
  const std::vector<std::string> pieces = {"[id \"", "[msg \"",   "[severity \"", "\"]",      "\"",
                                           "]",      "\\",        "\\\"",         "[",        "x",
                                           " ",      "[id \"\"]", "\xff",         "[file \"", "\t"};
  // A value is a run of plain bytes or of backslash pairs, and its closing quote must be followed
  // at once by "]". Latin-1 makes each byte a character; read as UTF-8, a value holding "\xff"
  // would not match.
  static const RE2 re(R"re(\[([a-z_]+) "((?:[^"\\]|\\.)*)"\])re", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  // The fixed seed gives the same lines in each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // From 0 to 15 pieces, so the empty line is covered too.
    for (int k = rng() % 16; k > 0; --k) line += pieces[rng() % pieces.size()];
    struct M {
      std::size_t start, end;
      std::string key, value;
    };
    std::vector<M> ms;
    // The whole tag, its key and its value. They point into line, which is why offsets can be
    // taken from them and why line must not change during the scan.
    re2::StringPiece g[3];
    for (std::size_t pos = 0;
         pos < line.size() && re.Match(line, pos, line.size(), RE2::UNANCHORED, g, 3);) {
      const std::size_t start = static_cast<std::size_t>(g[0].data() - line.data());
      ms.push_back({start, start + g[0].size(), std::string(g[1]), std::string(g[2])});
      // Goes on after the tag just matched, so matches never overlap.
      pos = start + g[0].size();
    }
    // Walks back from the end of the line while only blanks lie between tags; first ends as the
    // index where the closing run begins. For `[id "x"]x[msg "x"]` it goes from 2 to 1 and stops
    // at the "x" between the tags, so the id doesn't count. Text after the last tag leaves the run
    // empty.
    std::size_t first = ms.size();
    for (std::size_t end = line.size(); first > 0; --first) {
      const std::string gap = line.substr(ms[first - 1].end, end - ms[first - 1].end);
      if (gap.find_first_not_of(" \t") != std::string::npos) break;
      end = ms[first - 1].start;
    }
    std::string id, msg, severity;
    for (std::size_t m = first; m < ms.size(); ++m) {
      // The first id and msg that are not empty win, but the last severity wins even when it is
      // empty.
      if (ms[m].key == "id" && id.empty()) id = ms[m].value;
      if (ms[m].key == "msg" && msg.empty()) msg = ms[m].value;
      if (ms[m].key == "severity") severity = ms[m].value;
    }
    const auto hits = Parse("--x-A--\n--x-H--\n" + line + "\n");
    ASSERT_EQ(hits.size(), 1u);
    // Without an id there is no rule to report, though Parse still returns the transaction as a
    // hit.
    if (id.empty()) {
      EXPECT_TRUE(hits[0].rules.empty()) << line;
    } else {
      ASSERT_EQ(hits[0].rules.size(), 1u) << line;
      // The parentheses keep the macro from splitting the braces at their commas. Lines here reach
      // at most 15 pieces of 11 bytes, 165 in all, so the cut at 300 is left to the table above.
      EXPECT_EQ(hits[0].rules[0], (RuleHit{id, base::cut_bytes(msg, 300), severity})) << line;
    }
  }
}

// Text fed in pieces cut anywhere reads like the whole text.
TEST(Parse, PiecesReadLikeTheWhole) {
  std::string text = "pre\n";
  for (int i = 0; i < 4; ++i) {
    // Seconds 10 to 13 tell the four hits apart, so a lost or swapped one shows.
    text += record(fmt::format("r{}", i), "27/Jul/2024:05:46:1" + std::to_string(i) + " +0200",
                   "h.example", kDenied);
  }
  // This record has neither a Z boundary nor a line feed at its end, so its hit, the fifth,
  // depends on Finish.
  text += "--t-A--\n[27/Jul/2024:05:46:16 +0200] i 1.1.1.1 1\r";  // cut last line
  const auto whole = Parse(text);
  ASSERT_EQ(whole.size(), 5u);
  for (std::size_t a = 0; a < text.size(); a += 7) {
    // Starting b at a also tries an empty middle piece, and a = 0 an empty first one.
    for (std::size_t b = a; b < text.size(); b += 53) {
      std::vector<Hit> got;
      // A Parser carries unfinished lines and transactions from one Feed to the next, so each pair
      // of cuts needs a new one.
      Parser p;
      auto keep = [&](Hit&& h, base::Time) { got.push_back(std::move(h)); };
      p.Feed(std::string_view(text).substr(0, a), keep);
      p.Feed(std::string_view(text).substr(a, b - a), keep);
      p.Feed(std::string_view(text).substr(b), keep);
      p.Finish(keep);
      ASSERT_EQ(got, whole) << a << " " << b;
    }
  }
}

// GoogleTest builds a new fixture for each test, so no log is shared between them.
class ReadHitsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(ReadHitsTest, NewestFirstFilteredAndCounted) {
  std::string log;
  log += record("a", "27/Jul/2024:05:00:00 +0000", "shop.example", kDenied, "1.0.0.1");
  // 07:00 at +0200 is 05:00Z, the same moment as records a and f: times must compare as moments,
  // not as text.
  log += record("b", "27/Jul/2024:07:00:00 +0200", "WWW.Shop.Example", kWarning, "1.0.0.2");
  log += record("c", "27/Jul/2024:06:00:00 +0000", "other.example", kDenied, "1.0.0.3");
  log += record("d", "27/Jul/2024:04:00:00 +0000", "shop.example", "ModSecurity: Access denied",
                "1.0.0.4");  // denied, no rule id: not a hit
  log += record("e", "bad time", "shop.example", kWarning, "1.0.0.5");
  log += record("f", "27/Jul/2024:05:00:00 +0000", "shop.example", kWarning, "1.0.0.6");
  const std::string path = dir_.write("audit.log", log);
  auto ips = [](const std::vector<Hit>& hits) {
    std::string s;
    for (const auto& h : hits) s += h.client_ip + " ";
    return s;
  };
  // An empty host list lets all hosts through.
  auto got = ReadHits(path, {}, 10);
  ASSERT_TRUE(got) << got.error().message();
  // 06:00Z, then the equal 05:00Z times in reverse file order, the unreadable time last.
  EXPECT_EQ(ips(*got), "1.0.0.3 1.0.0.6 1.0.0.2 1.0.0.1 1.0.0.5 ");
  EXPECT_TRUE((*got)[3].blocked);
  EXPECT_FALSE((*got)[2].blocked);  // rules matched, but the request went through
  got = ReadHits(path, {"Shop.example"}, 10);
  EXPECT_EQ(ips(*got), "1.0.0.6 1.0.0.2 1.0.0.1 1.0.0.5 ");
  got = ReadHits(path, {"www.shop.example"}, 10);
  EXPECT_EQ(ips(*got), "1.0.0.2 ");
  // The limit applies before the sort, so record c, the newest by time, is missing here.
  got = ReadHits(path, {}, 2);  // the last two of the file, then sorted
  EXPECT_EQ(ips(*got), "1.0.0.6 1.0.0.5 ");
  // A log that does not exist is an empty result, not an error.
  got = ReadHits(dir_.sub("missing.log"), {}, 10);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(ReadHitsTest, OnlyTheLastEightMiBAndNoLinks) {
  std::string log;
  // More than 9 MiB, so at least 1 MiB lies before the window of 8 MiB.
  for (int i = 0; log.size() < (9u << 20); ++i) {
    log += record(fmt::format("r{}", i), "27/Jul/2024:05:46:16 +0200", "h.example", kWarning,
                  fmt::format("10.0.{}.{}", i / 256, i % 256));
  }
  const std::string path = dir_.write("audit.log", log);
  // The limit is far above the number of records, so the window alone decides how many come back.
  auto got = ReadHits(path, {}, 1000000);
  ASSERT_TRUE(got);
  // Every transaction whose A line lies in the window, none from before it.
  const std::size_t window = log.size() - (8u << 20);
  std::size_t want = 0;
  for (std::size_t at = log.find("-A--\n", window); at != std::string::npos;
       at = log.find("-A--\n", at + 1)) {
    ++want;
  }
  EXPECT_EQ(got->size(), want);

  // The link points to the log that was just read without trouble, so the error can come only from
  // the link itself.
  ASSERT_EQ(::symlink(path.c_str(), dir_.sub("link.log").c_str()), 0);
  got = ReadHits(dir_.sub("link.log"), {}, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + dir_.sub("link.log") + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace quillmar::audit
