#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const base::Context& rspamdBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// A small HTTP/1.1 server on a unix socket: answers by "METHOD PATH" and records each request.
class Upstream {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit Upstream(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::jthread([this] { serve(); });
  }
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  void answer(const std::string& request, Answer a) {
    std::lock_guard lock(mu_);
    answers_[request] = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, size_t(n));
      head_end = in.find("\r\n\r\n");
    }
    size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
      length = std::stoul(in.substr(at + 16));
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, size_t(n));
    }
    const std::string line = in.substr(0, in.find(' ', in.find(' ') + 1));
    Answer a{404, "no such page"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(fmt::format("{} {}", line, in.substr(head_end + 4, length).size()));
      if (auto it = answers_.find(line); it != answers_.end()) a = it->second;
    }
    const std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", a.status,
                    a.status == 200 ? "OK" : "Bad Request", a.body.size(), a.body);
    (void)::write(c, out.data(), out.size());
  }

  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

struct RspamdNode {
  TempDir tmp;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
  Upstream up{tmp.sub("controller.sock")};
  RspamdNode() {
    m.Files.installed = tmp.sub("installed");
    m.Files.controller = tmp.sub("controller.sock");
    m.Files.learn_spool = tmp.sub("spool");
    tmp.write("installed", "x");
  }
};

TEST(Controller, StatsLearnAndErrors) {
  RspamdNode n;
  n.up.answer("GET /stat", {200, R"({"scanned":7})"});
  n.up.answer("GET /graph?type=week", {200, "[1,2]"});
  n.up.answer("POST /learnspam", {400, "  Message already learned  \n"});
  n.up.answer("POST /learnham", {400, "bad message\n"});
  for (const char* f : {"spool/a.eml", "spool/b.eml", "spool/.eml", "spool/c.txt", "spool/eml"})
    n.tmp.write(f, "x");

  auto stats = n.m.SpamStats(rspamdBg(), "week");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(boost::json::serialize(*stats),
            R"({"stat":{"scanned":7},"period":"week","graph":[1,2],"queued_learning":3})");
  // Any other period is a day; a failing graph is left out.
  stats = n.m.SpamStats(rspamdBg(), "decade");
  ASSERT_TRUE(stats);
  EXPECT_EQ(boost::json::serialize(*stats),
            R"({"stat":{"scanned":7},"period":"day","queued_learning":3})");

  EXPECT_TRUE(n.m.Learn(rspamdBg(), "spam", "Subject: x\r\n\r\nbody"));
  EXPECT_EQ(n.m.Learn(rspamdBg(), "ham", "m").error().message(),
            "rspamd 400 Bad Request: bad message");
  EXPECT_EQ(n.m.Learn(rspamdBg(), "junk", "m").error().message(), "learn spam or ham");
  EXPECT_EQ(n.m.Learn(rspamdBg(), "ham", "").error().message(),
            "the message must be between 1 byte and 20 MB");
  EXPECT_EQ(n.m.Learn(rspamdBg(), "ham", std::string((20u << 20) + 1, 'x')).error().message(),
            "the message must be between 1 byte and 20 MB");
  EXPECT_THAT(n.up.requests(),
              ElementsAre("GET /stat 0", "GET /graph?type=week 0", "GET /stat 0",
                          "GET /graph?type=day 0", "POST /learnspam 18", "POST /learnham 1"));

  n.m.Files.controller = n.tmp.sub("missing.sock");
  EXPECT_THAT(n.m.SpamHistory(rspamdBg(), "", "", 0).error().message(),
              ::testing::StartsWith("rspamd controller: "));
  std::remove(n.tmp.sub("installed").c_str());
  EXPECT_EQ(n.m.SpamHistory(rspamdBg(), "", "", 0).error().message(),
            "the mail server is not installed on this node");
}

TEST(LearnSpool, TrainsRemovesAndSkips) {
  RspamdNode n;
  n.up.answer("POST /learnspam", {200, "{}"});
  n.up.answer("POST /learnham", {200, "{}"});
  n.tmp.write("spool/keep", "");
  // 5,003 finished files: the first three (all "aaa" names sort first) go unread.
  for (int i = 0; i < 3; ++i) n.tmp.write(fmt::format("spool/aaa.{}.eml", i), "x");
  for (int i = 0; i < 4997; ++i)
    n.tmp.write(fmt::format("spool/{}.{:05}.1.abcdef01.eml", i % 2 ? "spam" : "ham", i), "m");
  ::symlink(n.tmp.sub("spool/keep").c_str(), n.tmp.sub("spool/ham.0.0.link.eml").c_str());
  ::mkfifo(n.tmp.sub("spool/ham.0.0.fifo.eml").c_str(), 0600);
  ::link(n.tmp.sub("spool/keep").c_str(), n.tmp.sub("spool/ham.0.0.hard.eml").c_str());
  n.tmp.write("spool/ham.1.1.new.part", "p");
  n.tmp.write("spool/ham.1.1.old.part", "p");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(61);
  std::filesystem::last_write_time(n.tmp.sub("spool/ham.1.1.old.part"), old);
  // 5,003 .eml entries counting the link, the FIFO and the hard link; 5,006 entries in all.

  auto count = n.m.ProcessLearnSpool(rspamdBg());
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 500);
  auto left = [&](const char* name) { return std::filesystem::exists(n.tmp.sub(name)); };
  EXPECT_FALSE(left("spool/aaa.0.eml"));
  EXPECT_TRUE(std::filesystem::is_symlink(n.tmp.sub("spool/ham.0.0.link.eml")));
  EXPECT_TRUE(left("spool/ham.0.0.fifo.eml"));
  EXPECT_TRUE(left("spool/ham.0.0.hard.eml"));
  EXPECT_TRUE(left("spool/ham.1.1.new.part"));
  EXPECT_FALSE(left("spool/ham.1.1.old.part"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(n.tmp.sub("spool")))
    ++files;
  EXPECT_EQ(files, 5006u - 3 - 500 - 1);
  EXPECT_EQ(n.up.requests().size(), 500u);
}

TEST(LearnSpool, OtherKindsAndAnUnreachableFilter) {
  RspamdNode n;
  n.up.answer("POST /learnham", {200, "{}"});
  n.tmp.write("spool/aaa.1.eml", "m");  // another kind word: read, removed, not counted
  n.tmp.write("spool/ham.1.eml", "m");
  auto count = n.m.ProcessLearnSpool(rspamdBg());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(std::filesystem::exists(n.tmp.sub("spool/aaa.1.eml")));

  // An unreachable filter stops the run at the first message and keeps everything.
  n.tmp.write("spool/ham.2.eml", "m");
  n.tmp.write("spool/ham.3.eml", "m");
  n.m.Files.controller = n.tmp.sub("missing.sock");
  auto r = n.m.ProcessLearnSpool(rspamdBg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("rspamd controller: "));
  EXPECT_TRUE(std::filesystem::exists(n.tmp.sub("spool/ham.2.eml")));
  EXPECT_TRUE(std::filesystem::exists(n.tmp.sub("spool/ham.3.eml")));
  EXPECT_EQ(n.up.requests().size(), 1u);
}

TEST(UISession, FilesTheDigestAndDropsOldTokens) {
  RspamdNode n;
  n.m.Files.rspamd_sso = n.tmp.sub("panel/rspamd-sso");
  n.tmp.write("panel/rspamd-sso/old", "1");
  n.tmp.write("panel/rspamd-sso/recent", "1");
  std::filesystem::last_write_time(
      n.tmp.sub("panel/rspamd-sso/old"),
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
  const auto before = std::time(nullptr);
  ASSERT_TRUE(n.m.UISession("token"));
  // sha256("token")
  const std::string file = n.tmp.sub(
      "panel/rspamd-sso/3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0");
  const auto expiry = std::stoll(quillmar::testing::read_file(file));
  EXPECT_GE(expiry, before + 60);
  EXPECT_LE(expiry, std::time(nullptr) + 60);
  EXPECT_FALSE(std::filesystem::exists(n.tmp.sub("panel/rspamd-sso/old")));
  EXPECT_TRUE(std::filesystem::exists(n.tmp.sub("panel/rspamd-sso/recent")));
}

TEST(ParseHistory, RowsSymbolsFiltersAndLimits) {
  const std::string body = R"({"rows":[
    {"unix_time":100.7,"message-id":"<a@x>","ip":"192.0.2.1","sender_smtp":"","sender_mime":"M@X.test",
     "rcpt_smtp":[],"rcpt_mime":["to@y.test",5],"subject":"Hello ABC12","action":"reject","score":9.5,
     "required_score":15,"size":1234.9,"user":"unknown","time_real":0.25,
     "symbols":{"B":{"score":5},"A":{"score":-7,"description":"d","options":["1","2","3","4","5","6","7"]},"C":3}},
    {"unix_time":200,"action":"no action","sender_smtp":"s@z.test","user":"box@z.test"}]})";
  auto rows = ParseHistory(body, "", "", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(
      json::encode((*rows)[0]),
      R"({"time":200,"message_id":"","ip":"","from":"s@z.test","rcpt":null,"subject":"","action":"no action","score":0,"required":0,"size":0,"user":"box@z.test","symbols":null,"scan_time":0})");
  EXPECT_EQ(
      json::encode((*rows)[1]),
      R"({"time":100,"message_id":"\u003ca@x\u003e","ip":"192.0.2.1","from":"M@X.test","rcpt":["to@y.test"],"subject":"Hello ABC12","action":"reject","score":9.5,"required":15,"size":1234,"symbols":[{"name":"A","score":-7,"description":"d","options":["1","2","3","4","5"]},{"name":"B","score":5},{"name":"C","score":0}],"scan_time":0.25})");

  EXPECT_EQ(ParseHistory(body, "  abc12 ", "", 0)->size(), 1u);
  EXPECT_EQ(ParseHistory(body, "", "Reject", 0)->size(), 0u);
  EXPECT_EQ(ParseHistory(body, "", "reject", 0)->size(), 1u);

  std::string many = R"({"rows":[)";
  for (int i = 0; i < 2100; ++i) many += fmt::format("{}{{\"unix_time\":{}}}", i ? "," : "", i);
  many += "]}";
  struct Case {
    int limit;
    size_t want;
  };
  for (auto c : {Case{0, 500}, Case{2001, 500}, Case{2000, 2000}, Case{7, 7}}) {
    auto r = ParseHistory(many, "", "", c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.want) << c.limit;
    EXPECT_EQ(r->front().time, 2099);
  }
  EXPECT_FALSE(ParseHistory("{", "", "", 0));
}

// Times and sizes past int64 are held at its ends; scores no JSON can carry read as 0.
TEST(ParseHistory, OutOfRangeNumbersAreClamped) {
  auto rows =
      ParseHistory(R"({"rows":[{"unix_time":1e300,"size":-1e300,"score":1e999,"time_real":-1e999},)"
                   R"({"unix_time":-9.3e18,"size":9223372036854775807}]})",
                   "", "", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].time, std::numeric_limits<int64_t>::max());
  EXPECT_EQ((*rows)[0].size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*rows)[0].score, 0);
  EXPECT_EQ((*rows)[0].scan_time, 0);
  EXPECT_TRUE(json::try_encode(*rows).ok());
  EXPECT_EQ((*rows)[1].time, std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*rows)[1].size, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace quillmar::mail
