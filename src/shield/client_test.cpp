#include "shield/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/fd.h"
#include "testing/tempdir.h"

namespace quillmar::shield {
namespace {

// A one-connection daemon: reads one line, stores it and answers with `answer`.
class OneShot {
 public:
  OneShot(const std::string& path, std::string answer) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    lfd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lfd_.get(), 1), 0);
    th_ = std::jthread([this, answer = std::move(answer)] {
      base::unique_fd c(::accept(lfd_.get(), nullptr, nullptr));
      char ch;
      while (::read(c.get(), &ch, 1) == 1) {
        got_.push_back(ch);
        if (ch == '\n') break;
      }
      (void)base::write_all(c.get(), answer);
    });
  }
  std::string got() {
    th_.join();
    return got_;
  }

 private:
  base::unique_fd lfd_;
  std::string got_;
  std::jthread th_;
};

TEST(Call, SendsOneLineAndReadsTheReply) {
  testing::TempDir dir;
  std::string sock = dir.sub("s.sock");
  struct Case {
    Command cmd;
    std::string line;
  };
  Case cases[] = {
      {{.cmd = "report"}, "{\"cmd\":\"report\"}\n"},
      {{.cmd = "report", .after_minute = 120, .after_event = 7},
       "{\"cmd\":\"report\",\"after_minute\":120,\"after_event\":7}\n"},
  };
  for (const auto& c : cases) {
    ::unlink(sock.c_str());
    OneShot srv(sock, "{\"ok\":true,\"data\":{\"lists_version\":\"v1\"}}\nrest");
    auto r = Call(sock, c.cmd);
    EXPECT_EQ(srv.got(), c.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->data.text, "{\"lists_version\":\"v1\"}");
  }
}

TEST(Call, FailuresAndRefusals) {
  testing::TempDir dir;
  std::string sock = dir.sub("s.sock");
  {
    OneShot srv(sock, "{\"ok\":false,\"error\":\"unknown command \\\"x\\\"\"}\n");
    auto r = Call(sock, {.cmd = "x"});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, "unknown command \"x\"");
    (void)srv.got();
  }
  ::unlink(sock.c_str());
  {
    OneShot srv(sock, "not json\n");
    auto r = Call(sock, {.cmd = "report"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bad reply from quillmar-shield");
    (void)srv.got();
  }
  auto r = Call(dir.sub("none.sock"), {.cmd = "report"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "dial unix " + dir.sub("none.sock") + ": connect: no such file or directory");
}

TEST(Report, WrittenAgainDropsUnknownMembers) {
  std::string in =
      R"({"mode":"enforce","extra":1,"by_state":{"ban":2},"site_checks":[],"lists_version":"v9",)"
      R"("minutes":[{"minute":60,"requests":5,"new_count":3}],)"
      R"("events":[{"time":"2026-01-02T03:04:05.5Z","action":"ban","ip":"203.0.113.7","source":"auto","seq":4}]})";
  auto rep = json::decode_as<Report>(in);
  ASSERT_TRUE(rep.ok()) << rep.error().message();
  EXPECT_EQ(
      json::encode(*rep),
      R"({"mode":"enforce","web_server":"","policy_version":0,"by_state":{"ban":2},)"
      R"("site_checks":[],"whitelist":0,"lists_version":"v9","ipdb_size":0,"countries":0,)"
      R"("challenge_off":false,"ai_bots":0,"minutes":[{"minute":60,"requests":5,"blocked":0,)"
      R"("shown":0,"solved":0,"waf":0,"challenges":0,"tarpits":0,"bans":0,"site_checks":0,)"
      R"("observed":0,"ban_drops":0,"ipdb_drops":0,"geo_drops":0,"fw_drops":0,"fw_closed":0,)"
      R"("ai":0,"would_ipdb":0,"would_geo":0,"would_ai":0}],"events":[{"time":)"
      R"("2026-01-02T03:04:05.5Z","action":"ban","ip":"203.0.113.7","source":"auto","seq":4}]})");
}

}  // namespace
}  // namespace quillmar::shield
