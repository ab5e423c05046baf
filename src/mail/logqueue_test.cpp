#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Context& logqueueBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

const std::vector<std::string> kLog = {
    "Dec 14 10:00:01 node postfix/pickup[11]: 4BCD12345F: uid=1001 from=<Info@Example.com>",
    "Dec 14 10:00:01 node postfix/qmgr[12]: 4BCD12345F: from=<info@example.com>, size=300, nrcpt=1 "
    "(queue active)",
    "Dec 14 10:00:02 node postfix/smtp[13]: 4BCD12345F: to=<bob@remote.test>, "
    "relay=mx.remote.test[192.0.2.9]:25, delay=1, status=sent (250 2.0.0 Ok: queued as X)",
    "Dec 14 10:00:03 node postfix/smtpd[14]: NOQUEUE: reject: RCPT from unknown[198.51.100.7]: 554 "
    "5.7.1 <sales@example.com>: Relay access denied; from=<spam@evil.test> to=<sales@example.com> "
    "proto=ESMTP helo=<x>",
    "2026-12-14T10:00:04+00:00 node postfix/lmtp[15]: 9ABCDEF012: to=<sales@example.com>, "
    "relay=node[private/dovecot-lmtp], delay=0.1, status=deferred (temporary failure)",
    "Dec 14 10:00:05 node dovecot[16]: imap(info@example.com): Logged out",
    "Dec 14 10:00:06 node postfix/smtp[17]: 5555555555: to=<x@other.test>, relay=none, "
    "status=bounced (no such user)",
};

TEST(ParseDeliveries, DeliveriesRejectionsAndSenders) {
  auto d = ParseDeliveries(views(kLog), {"example.com"}, "", 0);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(
      json::encode(d[0]),
      R"({"time":"2026-12-14T10:00:04+00:00","queue_id":"9ABCDEF012","from":"","to":"sales@example.com","status":"deferred","relay":"node[private/dovecot-lmtp]","message":"temporary failure"})");
  EXPECT_EQ(
      json::encode(d[1]),
      R"({"time":"Dec 14 10:00:03","from":"spam@evil.test","to":"sales@example.com","status":"rejected","message":"554 5.7.1 \u003csales@example.com\u003e: Relay access denied"})");
  EXPECT_EQ(d[2].from, "info@example.com");
  EXPECT_EQ(d[2].relay, "mx.remote.test[192.0.2.9]:25");
  EXPECT_EQ(d[2].status, "sent");

  EXPECT_THAT(ParseDeliveries(views(kLog), {}, "", 0), IsEmpty());
  auto found = ParseDeliveries(views(kLog), {"example.com"}, "  9abcDEF0 ", 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].queue_id, "9ABCDEF012");
}

TEST(ParseDeliveries, Limits) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1200; ++i)
    lines.push_back(fmt::format(
        "Dec 14 10:00:02 node postfix/smtp[13]: ABCDEF{:04}: to=<u{}@example.com>, relay=r, "
        "status=sent (ok)",
        i, i));
  struct Case {
    int limit;
    size_t want;
  };
  for (auto c : {Case{0, 250}, Case{-5, 250}, Case{1001, 250}, Case{1000, 1000}, Case{3, 3}}) {
    auto d = ParseDeliveries(views(lines), {"example.com"}, "", c.limit);
    EXPECT_EQ(d.size(), c.want) << c.limit;
    EXPECT_EQ(d[0].to, "u1199@example.com");
  }
}

TEST(TailLines, ReadsTheLastWindow) {
  TempDir tmp;
  // 20 MiB of lines: the first lines (and the sender line) fall before the 16 MiB window.
  std::string log =
      "Dec 14 10:00:01 node postfix/qmgr[12]: 4BCD12345F: from=<info@example.com>, size=1\n";
  const std::string filler(1023, 'x');
  while (log.size() < (20u << 20)) log += filler + "\n";
  log +=
      "Dec 14 10:00:02 node postfix/smtp[13]: 4BCD12345F: to=<a@example.com>, relay=r, "
      "status=sent (ok)\nlast";
  tmp.write("maillog", log);
  std::string buf;
  auto lines = TailLines(tmp.sub("maillog"), 3, buf);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[2], "last");
  EXPECT_EQ(buf.size(), 16u << 20);

  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
  m.Files.maillog = tmp.sub("maillog");
  auto d = m.Track(logqueueBg(), {"example.com"}, 0, "");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].from, "");  // its sender line lies before the window
  EXPECT_THAT(run.argv_lines(), IsEmpty());

  // Without the file, the journal.
  m.Files.maillog = tmp.sub("missing");
  run.on("journalctl", {}, {kLog[2] + "\n", "", 0});
  d = m.Track(logqueueBg(), {"remote.test"}, 0, "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 1u);
  EXPECT_THAT(run.argv_lines()[0],
              ::testing::EndsWith("-t postfix/error -n 200000 -o short-iso --no-pager"));
}

TEST(Usage, EveryMailboxLargestFirst) {
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
  model::Account a{.username = "alice"};
  a.mail = model::Mail{};
  a.mail->domains = {{.domain = "example.com", .mailboxes = {{.user = "info"}, {.user = "sales"}}},
                     {.domain = "example.org", .mailboxes = {{.user = "shop"}}}};
  run.on("doveadm", {"-f", "json", "quota", "get", "-u", "sales@example.com"},
         {R"([{"root":"User quota","type":"STORAGE","value":"3","limit":"10","percent":"30"},)"
          R"({"root":"User quota","type":"MESSAGE","value":"2","limit":"-","percent":"0"}])",
          "", 0});
  run.on("doveadm", {"-f", "json", "quota", "get", "-u", "shop@example.org"},
         {R"([{"type":"STORAGE","value":"1","limit":"x"}])", "", 0});
  run.on("doveadm", {"-f", "json", "quota", "get", "-u", "info@example.com"},
         {"", "doveadm: user not found", 67});
  EXPECT_EQ(json::encode(m.Usage(logqueueBg(), a)),
            R"([{"address":"sales@example.com","bytes":3072,"limit":10240,"messages":2},)"
            R"({"address":"shop@example.org","bytes":1024,"limit":0,"messages":0},)"
            R"({"address":"info@example.com","bytes":0,"limit":0,"messages":0}])");
  EXPECT_THAT(m.Usage(logqueueBg(), model::Account{}), IsEmpty());
}

// Numbers past what the records hold are held at the ends of the range, never overflowed.
TEST(Readers, OutOfRangeNumbersAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct QuotaCase {
    const char* value;
    const char* limit;
    int64_t bytes, want_limit;
  } quota[] = {
      {"9999999999999999", "-9999999999999999", kMax, kMin},
      {"9007199254740991", "9007199254740992", 9007199254740991 * 1024, kMax},
      {"3", "-", 3072, 0},
  };
  for (auto& c : quota) {
    MailboxUsage u;
    ASSERT_TRUE(ParseQuota(
        fmt::format(R"([{{"type":"STORAGE","value":"{}","limit":"{}"}}])", c.value, c.limit), u));
    EXPECT_EQ(u.bytes, c.bytes) << c.value;
    EXPECT_EQ(u.limit, c.want_limit) << c.limit;
  }

  struct QueueCase {
    const char* arrival;
    const char* size;
    int64_t want_arrival, want_size;
  } queue[] = {
      {"1e300", "-1e300", kMax, kMin},
      {"9223372036854775808", "18446744073709551615", kMax, kMax},
      {"9.3e18", "-9.2233720368547758e18", kMax, kMin},
      {"1700000000.9", "12", 1700000000, 12},
  };
  for (auto& c : queue) {
    auto items =
        ParseQueue(fmt::format(R"({{"queue_id":"A1","arrival_time":{},"message_size":{}}})",
                               c.arrival, c.size),
                   0);
    ASSERT_EQ(items.size(), 1u) << c.arrival;
    EXPECT_EQ(items[0].arrival, c.want_arrival) << c.arrival;
    EXPECT_EQ(items[0].size, c.want_size) << c.size;
  }
}

TEST(Queue, ParseSummaryAndActions) {
  const std::string out =
      R"({"queue_name":"deferred","queue_id":"AAA111","arrival_time":100,"message_size":5,"sender":"a@x.test","recipients":[{"address":"b@y.test","delay_reason":""},{"address":"c@y.test","delay_reason":"timeout"}]})"
      "\nnot json\n\n"
      R"({"queue_name":"hold","queue_id":"BBB222","arrival_time":300,"message_size":7,"sender":"","recipients":[]})"
      "\n"
      R"({"queue_name":"incoming","queue_id":"CCC333","arrival_time":200,"message_size":1,"sender":"s"})"
      "\n";
  auto items = ParseQueue(out, 0);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(
      json::encode(items[2]),
      R"({"id":"AAA111","queue":"deferred","arrival":100,"size":5,"sender":"a@x.test","recipients":["b@y.test","c@y.test"],"reason":"timeout"})");
  EXPECT_EQ(items[0].id, "BBB222");
  EXPECT_THAT(json::encode(items[0]), ::testing::HasSubstr(R"("recipients":null)"));
  EXPECT_EQ(ParseQueue(out, 2).size(), 2u);
  EXPECT_EQ(json::encode(Summarize(items)),
            R"({"total":3,"active":1,"deferred":1,"hold":1,"oldest":100})");
  EXPECT_EQ(json::encode(Summarize({})), R"({"total":0,"active":0,"deferred":0,"hold":0})");

  struct Case {
    const char *action, *id, *want;
  };
  const Case cases[] = {
      {"flush", "", "postqueue -f"},
      {"delete", "ALL", "postsuper -d ALL"},
      {"release", "ALL", "postsuper -H ALL"},
      {"delete", "abc123DEF", "postsuper -d abc123DEF"},
      {"delete", "all", "invalid queue id"},
      {"release", "abc12;rm", "invalid queue id"},
      {"delete_held", "", "postsuper -d ALL hold"},
      {"delete_deferred", "", "postsuper -d ALL deferred"},
      {"purge", "", "unknown queue action \"purge\""},
  };
  for (const auto& c : cases) {
    quillmar::testing::RecordingRunner run;
    sys::Env env{run};
    Manager m{env};
    auto r = m.QueueAction(logqueueBg(), c.action, c.id);
    if (r) {
      EXPECT_THAT(run.argv_lines(), ElementsAre(c.want)) << c.action;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.action;
      EXPECT_THAT(run.argv_lines(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace quillmar::mail
