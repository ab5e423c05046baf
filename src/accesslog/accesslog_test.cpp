#include "accesslog/accesslog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accesslog/logfile.h"
#include "accesslog/logtime.h"
#include "accesslog/reference_test.h"
#include "base/json.h"
#include "testing/tempdir.h"

namespace quillmar::accesslog {

void PrintTo(const Entry& e, std::ostream* os) {
  *os << json::encode(e);
}

namespace {

const std::string kCombined =
    R"~(203.0.113.9 - alice [10/Oct/2024:13:55:36 +0200] "GET /wp-login.php?x=1 HTTP/1.1" 200 5120 "https://ref.example/a b" "Mozilla/5.0 (X11; Linux x86_64)")~";

TEST(Parse, CombinedLine) {
  auto e = Parse(kCombined);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      json::encode(*e),
      R"~({"ip":"203.0.113.9","user":"alice","time":"2024-10-10T11:55:36Z","method":"GET","url":"/wp-login.php?x=1","protocol":"HTTP/1.1","status":200,"size":5120,"referer":"https://ref.example/a b","user_agent":"Mozilla/5.0 (X11; Linux x86_64)"})~");
}

// The Part's cases and the lines that trip simple readers, each with the fields that show it.
TEST(Parse, Cases) {
  struct Case {
    std::string line;
    bool matched;
    Entry want;
  };
  const std::vector<Case> cases = {
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 -0000] "GET / HTTP/1.0" 304 -)",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "GET", "/", "HTTP/1.0", 304, 0, "", ""}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.0" 200 7 "http://r/")",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "GET", "/", "HTTP/1.0", 200, 7, "", ""}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.0" 200 7 "-" "-")",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "GET", "/", "HTTP/1.0", 200, 7, "", "-"}},
      {R"(1.2.3.4 - - [x] "-" - - "-" "curl")",
       true,
       {"1.2.3.4", "", "x", "-", "", "", 0, 0, "", "curl"}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "PROPFIND" 405 0)",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "PROPFIND", "", "", 405, 0, "", ""}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "" 400 0)",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "", "", "", 400, 0, "", ""}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "  " 400 0)",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "", "  ", "", 400, 0, "", ""}},
      {R"("1.2.3.4 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "ua"")",
       true,
       {"1.2.3.4", "", "2024-10-10T13:55:36Z", "GET", "/", "HTTP/1.1", 200, 1, "", "ua"}},
      // IPv6 client, bracketed host form, a +0530 zone across midnight, extra fields after.
      {R"(2001:db8::1 - - [01/Jan/2024:03:00:00 +0530] "GET /x HTTP/2.0" 200 1 "-" "ua" 0.003 "host")",
       true,
       {"2001:db8::1", "", "2023-12-31T21:30:00Z", "GET", "/x", "HTTP/2.0", 200, 1, "", "ua"}},
      {R"([::1]:443 - - [29/Feb/2024:23:59:59 -0100] "GET /a b c d" 200 1)",
       true,
       {"[::1]:443", "", "2024-03-01T00:59:59Z", "GET", "/a", "b", 200, 1, "", ""}},
      // Times Go reads leniently: one-digit hour, month in any case, repeated blanks, a
      // fraction; and texts it refuses, kept as written.
      {R"(h - - [07/oct/2024:3:04:05.999  +0100] "GET /" 200 1)",
       true,
       {"h", "", "2024-10-07T02:04:05Z", "GET", "/", "", 200, 1, "", ""}},
      {R"(h - - [30/Feb/2024:10:00:00 +0000] "GET /" 200 1)",
       true,
       {"h", "", "30/Feb/2024:10:00:00 +0000", "GET", "/", "", 200, 1, "", ""}},
      {R"(h - - [10/Oct/2024:13:55:36] "GET /" 200 1)",
       true,
       {"h", "", "10/Oct/2024:13:55:36", "GET", "/", "", 200, 1, "", ""}},
      {R"(h - - [10/Oct/2024:13:55:36 +0200 x] "GET /" 200 1)",
       true,
       {"h", "", "10/Oct/2024:13:55:36 +0200 x", "GET", "/", "", 200, 1, "", ""}},
      {R"(h - - [01/Jan/0000:00:30:00 +0100] "GET /" 200 1)",
       true,
       {"h", "", "-0001-12-31T23:30:00Z", "GET", "/", "", 200, 1, "", ""}},
      // Size beyond 64 bits; tabs, NEL and ideographic space split the request.
      {"h - - [x] \"GET\t/a\xC2\x85HTTP/1.1\" 200 99999999999999999999999",
       true,
       {"h", "", "x", "GET", "/a", "HTTP/1.1", 200, INT64_MAX, "", ""}},
      {"h - - [x] \"\xE3\x80\x80GET\xE2\x80\xAF/b\" 200 1",
       true,
       {"h", "", "x", "GET", "/b", "", 200, 1, "", ""}},
      // Quotes inside the request, user agent or referrer end the field where they stand.
      {R"(h - - [x] "GET /a\"b HTTP/1.1" 200 1)", false, {}},
      {R"(h - - [x] "GET /" 200 1 "r" "Mozilla \"x\"")",
       true,
       {"h", "", "x", "GET", "/", "", 200, 1, "r", "Mozilla \\"}},
      {R"(h - - [x] "GET /" 200 1 "r"x" "ua")",
       true,
       {"h", "", "x", "GET", "/", "", 200, 1, "", ""}},
      // A user name with blanks, as nginx and Apache write a Basic-auth name they were sent: the
      // shortest name after which the line reads on, so a time inside the name is passed over.
      {R"(192.0.2.12 - a b [10/Oct/2024:13:55:36 +0000] "POST /wp-login.php HTTP/1.1" 200 5 "-" "curl/7.88.1")",
       true,
       {"192.0.2.12", "a b", "2024-10-10T13:55:36Z", "POST", "/wp-login.php", "HTTP/1.1", 200, 5,
        "", "curl/7.88.1"}},
      {R"(h - a [10/Oct/2024:13:55:36 +0000] b [10/Oct/2024:13:55:37 +0000] "GET /" 200 1)",
       true,
       {"h", "a [10/Oct/2024:13:55:36 +0000] b", "2024-10-10T13:55:37Z", "GET", "/", "", 200, 1, "",
        ""}},
      {R"(h - a [b [x] "GET /" 200 1)", true, {"h", "a", "b [x", "GET", "/", "", 200, 1, "", ""}},
      {R"(h -  a [x] "GET /" 200 1)", false, {}},
      {R"(h - a"b c [x] "GET /" 200 1)", false, {}},
      // Not access-log lines: truncated, a tab between fields, four-digit status, no user.
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0200] "GET / HTTP/1.1" 20)", false, {}},
      {R"(1.2.3.4 - - [10/Oct/2024:13:55:36 +0200] "GET / HTT)", false, {}},
      {R"(1.2.3.4 - - [10/Oct/2024)", false, {}},
      {"1.2.3.4\t- - [x] \"GET /\" 200 1", false, {}},
      {R"(1.2.3.4 - - [x] "GET /" 2000 1)", false, {}},
      {R"(1.2.3.4 - [x] "GET /" 200 1)", false, {}},
      {R"(1.2.3.4 - - [] "GET /" 200 1)", false, {}},
      {"", false, {}},
      {R"("")", false, {}},
  };
  Parser parser;  // one parser for all: its remembered time must never leak into another line
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EntryView v;
    ASSERT_EQ(parser.Parse(c.line, v), c.matched);
    auto ref = reference::parse(c.line);
    ASSERT_EQ(ref.has_value(), c.matched);
    if (!c.matched) continue;
    EXPECT_EQ(v.ToEntry(), c.want) << json::encode(v.ToEntry());
    EXPECT_EQ(*ref, c.want) << json::encode(*ref);
  }
}

// Lines built from pieces that sit on every boundary of the pattern, compared with the plain
// reader; times change every few lines so that the remembered conversion is both reused and
// replaced.
TEST(Parse, MatchesReferenceOnGeneratedLines) {
  const std::vector<std::string> ips = {"1.2.3.4", "2001:db8::7", "[::1]", "::ffff:10.0.0.1",
                                        "-",       "a\"b",        ""};
  const std::vector<std::string> users = {"-",         "bob",     "a]b", "",          "x y",
                                          "a b c",     "a [x] b", " x",  "x ",        "a [b",
                                          "a [x]\" b", "a\"b c",  "a [", "a [] \" b", "[x] y [z] "};
  const std::vector<std::string> times = {"10/Oct/2024:13:55:36 +0200",
                                          "10/Oct/2024:13:55:37 +0200",
                                          "31/Dec/9999:23:59:59 -0100",
                                          "1/Oct/2024:13:55:36 +0200",
                                          "10/OCT/2024:1:05:06,5 -2400",
                                          "10/Oct/2024:13:55:36 +2461",
                                          "29/Feb/2023:00:00:00 +0000",
                                          "10/Oct/2024:13:55:60 +0000",
                                          "",
                                          "x]y"};
  const std::vector<std::string> requests = {"GET / HTTP/1.1",
                                             "",
                                             " ",
                                             "GET",
                                             "a\"b",
                                             "POST /x?y=\"z\" HTTP/2",
                                             "G\xE2\x80\x8A/ \xC2\xA0P",
                                             "\x16\x03\x01",
                                             "GET  /a\tb  c d",
                                             "GET / HTTP/1.1 ",
                                             " GET /",
                                             "GET\x01/ HTTP",
                                             "GET /\xC3\xA9 HTTP/1.1",
                                             "A B"};
  const std::vector<std::string> statuses = {"200", "-", "20", "2000", "abc", ""};
  const std::vector<std::string> sizes = {"0", "-", "123", "99999999999999999999", "12a", "", "-5"};
  const std::vector<std::string> tails = {"",
                                          " \"-\" \"-\"",
                                          " \"r\" \"ua\"",
                                          " \"r\"",
                                          " \"r\" \"ua",
                                          " \"a\"b\" \"c\"",
                                          " \"\" \"\" extra",
                                          "\"r\" \"ua\"",
                                          "\r"};
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  Parser parser;
  EntryView v;  // reused: nothing of one line may stay for the next
  int matched = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string line = fmt::format("{} - {} [{}] \"{}\" {} {}{}", pick(ips), pick(users),
                                   times[(i / 5) % times.size()], pick(requests), pick(statuses),
                                   pick(sizes), pick(tails));
    if (rng() % 20 == 0) line = "\"" + line + "\"";
    if (rng() % 20 == 0) line.resize(rng() % (line.size() + 1));
    const bool ok = parser.Parse(line, v);
    const auto ref = reference::parse(line);
    ASSERT_EQ(ok, ref.has_value()) << line;
    if (!ok) continue;
    ++matched;
    ASSERT_EQ(v.ToEntry(), *ref) << line;
  }
  EXPECT_GT(matched, 5000);
}

// The line is read a word of eight bytes at a time: every field's end, and every byte that decides
// how the request splits, put on each side of a word's edge and at the line's end; NUL and other
// controls inside fields; lines of 3 MiB and of 200,000 fields. Each must read as the plain reader
// reads it.
TEST(Parse, MatchesReferenceOnHostileLines) {
  using namespace std::string_literals;
  const std::string head = "1.2.3.4 - - [10/Oct/2024:13:55:36 +0200] \"";
  const std::string big(3u << 20, 'a');
  std::string many_fields;
  for (int k = 0; k < 200000; ++k) many_fields += "a ";
  std::string many_times;
  for (int k = 0; k < 200000; ++k) many_times += "x [";
  std::string many_closed;
  for (int k = 0; k < 100000; ++k) many_closed += "x [t] \"";
  std::vector<std::string> lines = {
      "1.2.3.4\0 - - [x] \"GET / HTTP/1.1\" 200 1"s,
      "1.2.3.4 - a\0b [x] \"GET /\0 HTTP/1.1\" 200 1 \"\0\" \"u\0a\""s,
      "1.2.3.4\v - - [x] \"GET / HTTP/1.1\" 200 1",
      "1.2.3.4 -\x01 a\x1F [x] \"GET /\x7F HTTP/1.1\" 200 1",
      "1.2.3.4\f- - [x] \"GET / HTTP/1.1\" 200 1",
      "1.2.3.4 - - [x]\r \"GET / HTTP/1.1\" 200 1",
      head + "GET /" + big + " HTTP/1.1\" 200 1 \"-\" \"ua\"",
      head + "GET / HTTP/1.1\" 200 1 \"" + big + "\" \"" + big + "\"",
      head + "GET / HTTP/1.1\" 200 " + big,
      head + big,
      "1.2.3.4 - - [" + big + "] \"GET /\" 200 1",
      "1.2.3.4 - " + many_fields + "[x] \"GET / HTTP/1.1\" 200 1",
      "1.2.3.4 - " + many_fields + "[x] \"GET / HTTP/1.1\" 200",
      "1.2.3.4 - a " + many_times + "] \"GET /\" 200 1",
      "1.2.3.4 - a " + many_closed + "GET /\" 200 1",
      "1.2.3.4 - a " + many_closed,
      many_fields,
      std::string(1000, '"'),
      big,
  };
  // Requests and agents of every length up to five words (two steps of sixteen bytes and more),
  // with the byte that matters (a quote, a blank, a tab, NUL, DEL, a byte from 0x80) at every
  // place, in the middle of a line and at its end; fields of every length.
  for (std::size_t len = 0; len <= 40; ++len) {
    for (char c : {'"', ' ', '\t', '\0', '\x7F', '\x80', 'x'}) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string text(len, 'b');
        if (len >= 6) text[2] = ' ', text[len - 3] = ' ';
        if (at < len) text[at] = c;
        lines.push_back(head + text + "\" 200 1 \"-\" \"" + text + "\"");
        lines.push_back(head + "GET / HTTP/1.1\" 200 1 \"" + text + "\" \"" + text);
        lines.push_back(head + text + "\" 200 1");
        lines.push_back(head + text);
        std::string client(len + 1, '1');
        if (at < len) client[at] = c;
        lines.push_back(client + " " + text + " - [x] \"GET /\" 200 1");
        lines.push_back(client + " - " + text + " [x] \"GET /\" 200 1");
      }
    }
  }
  // Sizes of every number of digits, up to past the largest that fits, mid-line and at the end.
  for (std::size_t digits = 1; digits <= 25; ++digits) {
    std::string size;
    for (std::size_t k = 0; k < digits; ++k) size += static_cast<char>('0' + (k * 7 + 3) % 10);
    lines.push_back(head + "GET / HTTP/1.1\" 200 " + size + " \"-\" \"ua\"");
    lines.push_back(head + "GET / HTTP/1.1\" 200 " + size);
    lines.push_back(head + "GET / HTTP/1.1\" 200 " + size + "x");
  }
  Parser parser;
  EntryView v;
  int matched = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    const bool ok = parser.Parse(line, v);
    const auto ref = reference::parse(line);
    ASSERT_EQ(ok, ref.has_value());
    if (!ok) continue;
    ++matched;
    ASSERT_EQ(v.ToEntry(), *ref);
  }
  EXPECT_GT(matched, 1000);
}

TEST(LogTime, FormatsWithOffsetAndFraction) {
  auto t = ParseCommonTime("27/Jul/2024:05:46:16.123450 +0200");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-07-27T05:46:16.12345+02:00");
  t = ParseCommonTime("27/Jul/2024:05:46:16 -0000");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-07-27T05:46:16Z");
  t = ParseCommonTime("27/Jul/2024:05:46:16 +2400");  // no RFC 3339 offset: written in UTC
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-07-26T05:46:16Z");
  t = ParseCtime("Sat Jul  7 05:46:16 2024");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-07-07T05:46:16Z");
  EXPECT_FALSE(ParseCtime("Sat Jul 07 05:46:16 2024 +0000"));
  EXPECT_FALSE(ParseCtime("Sat Jul 32 05:46:16 2024"));
}

class LogFiles : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string line(int i, std::string_view user = "-", int status = 200,
                   std::string_view url = "/") {
    return fmt::format(R"(10.0.{}.{} - {} [10/Oct/2024:13:{:02}:00 +0000] "GET {} HTTP/1.1" {} 1)",
                       i / 256 % 256, i % 256, user, i % 60, url, status);
  }
};

TEST_F(LogFiles, TailNewestFirstWithCounts) {
  std::string log;
  for (int i = 0; i < 1500; ++i) log += line(i) + (i % 2 ? "\r\n" : "\n");
  log += "garbage\n" + line(1500);  // last line without LF
  const std::string path = dir_.write("a.log", log);
  auto got = Tail(path, 3);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ip, "10.0.5.220");
  EXPECT_EQ((*got)[1].ip, "10.0.5.219");
  EXPECT_EQ((*got)[2].ip, "10.0.5.218");
  for (int count : {0, 6000, 5001}) {
    got = Tail(path, count);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1000u);
    EXPECT_EQ(got->back().ip, "10.0.1.245");  // entry 501
  }
  got = Tail(path, 5000);
  EXPECT_EQ(got->size(), 1501u);
  got = Tail(dir_.sub("missing.log"), 10);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = Tail(dir_.sub("nodir/missing.log"), 10);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(LogFiles, TailReadsOnlyTheLastEightMiB) {
  // 9 MiB of lines, each entry followed by a filler line that does not parse, so that the window
  // holds fewer entries than Tail may return. The window starts inside an entry whose tail
  // would parse; it must not be returned.
  const std::string filler = std::string(2000, 'f') + "\n";
  std::string log;
  for (int i = 0; log.size() < (9u << 20); ++i) log += line(i) + "\n" + filler;
  // Lengthen the last filler so that the window starts two bytes into an entry: its tail,
  // ".0.x.y - - [...", would parse.
  const std::size_t target = log.size() - (8u << 20);
  const std::size_t entry = log.find("\n10.", target - 3) + 1;
  log.insert(log.size() - 1, entry + 2 - target, 'f');
  ASSERT_EQ(log.size() - (8u << 20), entry + 2);
  const std::string cut_line = log.substr(entry + 2, log.find('\n', entry) - entry - 2);
  const auto cut = Parse(cut_line);
  ASSERT_TRUE(cut) << cut_line;
  const std::string path = dir_.write("big.log", log);
  auto got = Tail(path, 5000);
  ASSERT_TRUE(got);
  ASSERT_LT(got->size(), 5000u);
  const std::size_t next = log.find('\n', log.find('\n', entry) + 1) + 1;
  const auto first_kept = Parse(log.substr(next, log.find('\n', next) - next));
  ASSERT_TRUE(first_kept);
  EXPECT_EQ(got->back(), *first_kept);
  for (const auto& e : *got) EXPECT_NE(e, *cut);

  // A window that starts exactly at a line start still drops that line.
  std::string body;
  for (int k = 0; body.size() < (8u << 20); ++k) body += line(k) + "\n" + filler;
  body.resize(8u << 20);
  body.back() = '\n';
  const std::string path2 = dir_.write("exact.log", "x\n" + body);
  got = Tail(path2, 5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back().ip, "10.0.0.1");
}

TEST_F(LogFiles, LongLineEndsTheRead) {
  const std::string fits = line(1) + std::string((1u << 20) - 1 - line(1).size(), 'x') + "\n";
  const std::string path = dir_.write("fits.log", fits + line(2) + "\n");
  auto got = Tail(path, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  const std::string path2 = dir_.write("long.log", line(1) + "\n" + "x" + fits + line(2) + "\n");
  got = Tail(path2, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bufio.Scanner: token too long");
  LoginTable table;
  auto r = LoginIPs(path2, {"/"}, base::Time(), table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bufio.Scanner: token too long");
}

TEST_F(LogFiles, LinksAndFifosAreNotFollowed) {
  const std::string secret = dir_.write("secret", line(1) + "\n");
  ASSERT_EQ(::symlink(secret.c_str(), dir_.sub("link.log").c_str()), 0);
  auto got = Tail(dir_.sub("link.log"), 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + dir_.sub("link.log") + ": too many levels of symbolic links");
  ASSERT_EQ(::mkfifo(dir_.sub("fifo.log").c_str(), 0600), 0);
  got = Tail(dir_.sub("fifo.log"), 10);  // returns at once instead of waiting for a writer
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + dir_.sub("fifo.log") + ": not a regular file");
}

TEST_F(LogFiles, LoginIPs) {
  std::string log;
  log += line(1, "ann", 200, "/admin") + "\n";
  log += line(2, "ann", 200, "/admin/x?y#z") + "\n";
  log += line(3, "ann", 401, "/admin") + "\n";          // failed login
  log += line(4, "-", 200, "/admin") + "\n";            // no user
  log += line(5, "bob", 200, "/administrator") + "\n";  // not under the prefix
  log += line(6, "bob", 200, "/private/a") + "\n";
  log += line(7, "ann", 200, "/admin") + "\n";  // repeated address, same set
  log += line(1, "cat", 200, "/admin") + "\n";  // before since (minute 1)
  log += R"(10.9.9.9 - ann [bad time] "GET /admin HTTP/1.1" 200 1)"
         "\n";
  const std::string path = dir_.write("login.log", log);
  const base::Time since = *base::parse_rfc3339("2024-10-10T13:02:00Z");
  LoginTable table;
  table["zed"].insert("1.1.1.1");
  ASSERT_TRUE(LoginIPs(path, {"/admin/", "/private"}, since, table));
  const LoginTable want = {
      {"ann", {"10.0.0.2", "10.0.0.7"}}, {"bob", {"10.0.0.6"}}, {"zed", {"1.1.1.1"}}};
  EXPECT_EQ(table, want);
  LoginTable all;
  ASSERT_TRUE(LoginIPs(path, {"/"}, base::Time(), all));
  EXPECT_EQ(all["bob"], (std::set<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(all["cat"], (std::set<std::string>{"10.0.0.1"}));
  LoginTable none;
  ASSERT_TRUE(LoginIPs(dir_.sub("missing.log"), {"/"}, since, none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quillmar::accesslog
