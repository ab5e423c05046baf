// The running agent against the fake controller: standalone mode, enrolment and the poll loop.
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "ctl/client.h"
#include "testing/archive_builder.h"
#include "testing/fake_clock.h"
#include "testing/fake_controller.h"
#include "testing/fake_mail_duties.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::agent {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::Answer;
using quillmar::testing::FakeClock;
using quillmar::testing::FakeController;
using quillmar::testing::TempDir;

// These are compared with a request's path alone. A poll still matches kJobs although it carries
// "wait=25&max=64", because the recorded request keeps its query in a separate field.
constexpr std::string_view kEnroll = "/api/agent/v1/enroll";
constexpr std::string_view kJobs = "/api/agent/v1/jobs";
constexpr std::string_view kAck = "/api/agent/v1/jobs/ack";
constexpr std::string_view kHeartbeat = "/api/agent/v1/heartbeat";
constexpr std::string_view kLists = "/api/agent/v1/shield/lists";

// A shield daemon's control socket that answers every command with one fixed line and keeps
// the command lines it received.
class FakeShield {
 public:
  // Binding and listening finish before the thread starts, so an agent created after this
  // constructor can connect at once and waits in the backlog until it is accepted.
  FakeShield(std::string path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above and the copy stops one byte short, so the path stays
    // null-terminated. A temporary directory with a very long name would be cut here and the agent
    // would look for another path.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is the only way out of the loop. The destructor causes it by shutting
        // the listening socket down.
        if (c < 0) return;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        {
          // The command is stored before the answer is written, so once the agent has its answer
          // the command is visible through lines().
          std::lock_guard lk(mu_);
          lines_.push_back(line);
        }
        // One connection carries one command and one answer, each ended by a newline; the socket
        // is closed right after, so a client has to reconnect for its next command.
        std::string a = answer_ + "\n";
        (void)::write(c, a.data(), a.size());
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept, join waits until it has left
  // the loop, and only then is the descriptor closed. Closing first could let the number be reused
  // while the thread still calls accept on it.
  ~FakeShield() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Hands out a copy taken under the lock, because the serving thread may append while a test
  // looks at the list.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::string path_, answer_;
  int fd_ = -1;
  // Guards lines_, which the serving thread fills and the test reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// The unit name and the time both come from i, so a test can tell from an event which one of a
// series it is: event(50) is "u50" at 1970-01-01T00:00:50Z.
services::Event event(int i) {
  return {.unit = "u" + std::to_string(i), .action = "restarted", .at = base::Time::from_unix(i)};
}

class AgentTest : public ::testing::Test {
 protected:
  // Gives standing answers for the acknowledgement and for the results of j1 and s1, the ids that
  // several tests share. A test using other job ids has to add their result answers itself.
  void SetUp() override {
    fc.always("POST", std::string(kAck), Answer::json(200, "{}"));
    for (const char* id : {"j1", "s1"}) {
      fc.always("POST", "/api/agent/v1/jobs/" + std::string(id) + "/result",
                Answer::json(200, "{}"));
    }
  }
  // The tokens argument is raw JSON: one or more members without braces or outer commas, such as
  // "node_token":"tok","concurrency":1. It is pasted between two commas, so an empty string would
  // give an invalid file. Calling this again overwrites the same agent.json.
  std::string write_config(std::string_view tokens) {
    return dir.write("agent.json", "{\"controllers\":[\"" + fc.url() + "\"]," +
                                       std::string(tokens) + ",\"local_socket\":\"" +
                                       dir.sub("run/agent.sock") + "\",\"state_path\":\"" +
                                       dir.sub("state.json") + "\"}");
  }
  // Builds the agent from base_opts, so a test changes base_opts before this call; the clock, the
  // home base and the other paths set below override whatever it put there. The fixture keeps
  // ownership and the returned pointer is null when New fails, hence the ASSERT_TRUE(a) in the
  // tests. Job handlers are registered between make() and start().
  Agent* make(std::string_view tokens) {
    Options opts = base_opts;
    opts.clock = &clock;
    opts.os_release = dir.write("os-release", "NAME=x\nPRETTY_NAME=\"Test Linux 9\"\n");
    opts.home = dir.sub("home");      // the hardening pass leaves the machine's /home alone
    opts.mail_duties = &mail_duties;  // no mail bridges on the machine's /run
    opts.neighbours = &neighbours;    // nor units written in the machine's /etc
    // Nor the node's terminal socket.
    if (opts.terminal_listen.empty()) opts.terminal_listen = "127.0.0.1:0";
    opts.malware_dir = dir.sub("malware");  // nor the node's scan records
    auto a = New(write_config(tokens), log, opts);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (a.ok()) agent = std::move(*a);
    return agent.get();
  }
  // The context is cancelled and the thread joined before the agent is destroyed, since the thread
  // runs inside it. This also covers tests that left early on a failed assertion; after stop() the
  // thread is no longer joinable and the join is skipped. The agent's log is printed only for a
  // failed test.
  void TearDown() override {
    ctx.cancel();
    if (runner.joinable()) runner.join();
    agent.reset();
    if (HasFailure()) std::cerr << logs();
  }
  // Runs the agent on its own thread until stop().
  void start(Agent& a) {
    // The thread holds a reference to the agent, so the agent must outlive it. A successful Run is
    // recorded as an empty string, which is what the tests expect from stop().
    runner = std::jthread([this, &a] {
      auto r = a.Run(ctx);
      std::lock_guard lk(mu);
      result = r.ok() ? "" : r.error().message();
      finished = true;
    });
  }
  // Reads result without the lock, which is sound because the join comes first and the writing
  // thread has ended. It can be called once per start(), as joining a second time would throw.
  std::string stop() {
    ctx.cancel();
    runner.join();
    return result;
  }
  std::string logs() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Waits in real time, up to 1000 tries 10 ms apart, so about ten seconds, and does not touch the
  // fake clock. A predicate is called repeatedly and has to tolerate that; one test uses this to
  // advance the clock on each try.
  bool wait_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // An agent with a 30-second heartbeat whose polls find no jobs.
  Agent* make_heartbeat() {
    // These options have to be set before make() copies base_opts. The 30 s replace the fixture's
    // 1000 h, which also makes poll_sleeps() useless here, since both loops would then sleep for
    // less than an hour.
    base_opts.heartbeat_every = 30s;
    base_opts.shield_socket = dir.sub("shield.sock");
    base_opts.shield_lists = dir.sub("etc/quillmar-shield/lists.json");
    // Empty polls put no sleep on the fake clock, so in these tests the heartbeat loop is the one
    // sleeper that wait_for_sleepers(1) waits for.
    fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 50ms});
    return make(R"("node_token":"tok")");
  }
  // Bodies come in the order the controller received them, so index 0 is the heartbeat sent at
  // start.
  std::vector<std::string> heartbeats() {
    std::vector<std::string> out;
    for (const auto& r : fc.requests()) {
      if (r.path == kHeartbeat) out.push_back(r.body);
    }
    return out;
  }
  // Lets the n-th heartbeat finish, then moves the clock by d.
  void after_heartbeat(size_t n, std::chrono::nanoseconds d) {
    // The controller counts a request on arrival, while the agent may still be working on the
    // answer. Waiting for the sleeper as well makes sure the loop has set its next wait before the
    // clock moves; otherwise the advance would come too early to end that wait. A failed ASSERT
    // here leaves only this helper, not the calling test.
    ASSERT_TRUE(wait_until([&] { return fc.count("POST", kHeartbeat) >= n; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(d);
  }

  // Poll sleeps only: the heartbeat's waits are far longer than any poll wait.
  std::vector<std::chrono::nanoseconds> poll_sleeps() {
    // Relies on the fixture's 1000 h heartbeat: its waits are dropped by the one-hour limit, while
    // the longest poll wait the tests see is 60 s.
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock.sleeps()) {
      if (d < 1h) out.push_back(d);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory, the controller, the clock and the
  // other objects the agent is given pointers to are declared before the agent and outlive it.
  TempDir dir;
  FakeController fc;
  FakeClock clock;
  quillmar::testing::FakeMailDuties mail_duties;
  Neighbours neighbours;  // nothing to do
  // Keeps the heartbeat's next tick out of reach of tests that advance the clock for other
  // reasons. A heartbeat is still sent at start, before the first tick.
  Options base_opts{.heartbeat_every = 1000h};
  // Guards lines, result and finished, which the agent's threads write while the test thread runs.
  std::mutex mu;
  std::string lines;
  // Log calls come from the agent's threads, so each piece is appended under the lock and the
  // tests read the text through logs().
  base::Logger log{[this](std::string_view l) {
    std::lock_guard lk(mu);
    lines += l;
  }};
  base::Context ctx = base::Context::background().with_cancel();
  std::unique_ptr<Agent> agent;
  std::jthread runner;
  std::string result;
  bool finished = false;
};

TEST(OsRelease, PrettyName) {
  TempDir dir;
  // Surrounding quotes are removed, an unquoted value is taken whole with its space, and both a
  // missing key and a missing file fall back to "linux".
  EXPECT_EQ(osRelease(dir.write("a", "ID=x\nPRETTY_NAME=\"AlmaLinux 9.4\"\n")), "AlmaLinux 9.4");
  EXPECT_EQ(osRelease(dir.write("b", "PRETTY_NAME=Plain Name\n")), "Plain Name");
  EXPECT_EQ(osRelease(dir.write("c", "NAME=x\n")), "linux");
  EXPECT_EQ(osRelease(dir.sub("missing")), "linux");
}

TEST_F(AgentTest, StandaloneServesLocallyAndNeverCallsTheController) {
  // The value "standalone" in place of a real token selects the mode without a controller. The
  // config still names the fake controller's URL, so an unwanted call would be recorded rather
  // than go unnoticed.
  auto a = make(R"("node_token":"standalone")");
  ASSERT_TRUE(a);
  start(*a);
  ctl::Client local(dir.sub("run/agent.sock"));
  // The local socket exists only once Run has got far enough, so the first calls may fail and the
  // ping is repeated until one succeeds.
  ASSERT_TRUE(
      wait_until([&] { return local.Exec(base::Context::background(), "node.ping", "{}").ok; }));
  auto ws = local.Exec(base::Context::background(), "webserver.current", "null");
  ASSERT_TRUE(ws.ok);
  EXPECT_EQ(ws.output.at("web_server").as_string(), "nginx");
  EXPECT_EQ(stop(), "");
  // Checked after stop(), when the agent can no longer send anything, so a late request would be
  // seen too.
  EXPECT_TRUE(fc.requests().empty());
  EXPECT_NE(logs().find("\"msg\":\"standalone mode: controller disabled, use quillmarctl\""),
            std::string::npos);
}

// An address the terminal cannot listen on (somebody holds it) is logged and tried again until
// it is free: the node does not go on without its terminal.
TEST_F(AgentTest, TerminalListensOnceItsAddressIsFree) {
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back into sa. The
  // socket also listens, so the agent's own bind to that port fails for as long as the holder is
  // open.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  base_opts.terminal_listen = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  auto a = make(R"("node_token":"standalone")");
  ASSERT_TRUE(a);
  start(*a);
  // The holder may be closed only after the agent has run into the occupied address at least once;
  // otherwise the test could pass without a retry.
  ASSERT_TRUE(wait_until([&] {
    return logs().find("bind: address already in use") != std::string::npos;
  })) << logs();
  EXPECT_NE(logs().find("\"msg\":\"terminal\""), std::string::npos);
  ::close(holder);
  // The terminal takes the address: a request to it gets the terminal's answer.
  auto answered = [&] {
    // A fresh socket is made for every try, because one whose connect was refused should not be
    // reused. Until the agent has bound the port, connect fails and wait_until asks again.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok) {
      // The path /x is one the terminal does not serve. Its 404 shows that an HTTP server answers
      // there, which a successful connect alone would not prove.
      constexpr std::string_view kReq = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ok = ::write(fd, kReq.data(), kReq.size()) == static_cast<ssize_t>(kReq.size());
      // Zeroed and read one byte short, so the buffer stays null-terminated for the string_view
      // below. The status line's start is all that is looked at.
      char buf[64] = {};
      ok = ok && ::read(fd, buf, sizeof buf - 1) > 0 &&
           std::string_view(buf).starts_with("HTTP/1.1 404");
    }
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(wait_until(answered)) << logs();
  EXPECT_EQ(stop(), "");
}

// A backup destination is tested, and an account backed up in both formats with retention,
// through the local socket, as quillmarctl exec does it, with restic, rclone and tar for real on
// private /home, /var/lib/quillmar and /var/backups.
TEST_F(AgentTest, StandaloneChecksADestinationAndBacksUp) {
  // Mounting the private directories needs root, so for other users the test is skipped rather
  // than failed.
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/backups", "/home", "/var/lib/quillmar"}}, [&] {
    // This is the state_path that write_config() names. It has to be in place before make() and
    // start(), so that the agent knows the account alice when the backup runs.
    dir.write("state.json",
              R"({"accounts":{"alice":{"username":"alice","uid":4999,"home":"/home/alice",)"
              R"("sites":[{"domain":"alice.example"}]}}})");
    std::filesystem::create_directories("/home/alice/public_html");
    std::ofstream("/home/alice/public_html/index.html") << "hi";
    auto a = make(R"("node_token":"standalone")");
    ASSERT_TRUE(a);
    start(*a);
    ctl::Client local(dir.sub("run/agent.sock"));
    const auto bg = base::Context::background();
    ASSERT_TRUE(wait_until([&] { return local.Exec(bg, "node.ping", "{}").ok; }));
    const std::string dest =
        R"({"dest":{"type":"local","repo_pass":"pw","path":"/var/backups/node"}})";
    // The first check finds no repository and creates it; the second, with the same destination,
    // finds it there. That is why "initialized" goes from true to false while "reachable" stays
    // true.
    auto first = local.Exec(bg, "backup.check", dest);
    ASSERT_TRUE(first.ok) << first.error_text;
    EXPECT_EQ(boost::json::serialize(first.output), R"({"initialized":true,"reachable":true})");
    auto again = local.Exec(bg, "backup.check", dest);
    ASSERT_TRUE(again.ok) << again.error_text;
    EXPECT_EQ(boost::json::serialize(again.output), R"({"initialized":false,"reachable":true})");
    auto ftp = local.Exec(bg, "backup.check", R"({"dest":{"type":"ftp"}})");
    EXPECT_FALSE(ftp.ok);
    EXPECT_THAT(ftp.error_text, ::testing::HasSubstr("unknown destination type \"ftp\""));

    // Left open after "type":" so that the loop can append each format and close the object with a
    // quote and a brace.
    const std::string run =
        R"({"dest":{"type":"local","repo_pass":"pw","path":"/var/backups/node"},)"
        R"("skip":["databases"],"retention":{"last":1},"tag":"nightly","type":")";
    // Two incremental runs, so that retention has something to remove, then one full run. With
    // "last":1 the second incremental replaces the first.
    for (const char* type : {"incremental", "incremental", "full"}) {
      auto r = local.Exec(bg, "backup.run", run + type + "\"}");
      ASSERT_TRUE(r.ok) << r.error_text;
      auto& out = r.output.as_object();
      EXPECT_EQ(out.at("backed_up"), 1);
      auto& rec = out.at("results").as_array().at(0).as_object();
      EXPECT_EQ(rec.at("account"), "alice");
      EXPECT_EQ(rec.at("format"), "cpanel");
      // The two formats name their result differently: a full backup reports an "archive", an
      // incremental one a "snapshot".
      EXPECT_TRUE(rec.contains(std::string(type) == "full" ? "archive" : "snapshot"))
          << boost::json::serialize(rec);
    }
    auto list = local.Exec(
        bg, "backup.list",
        R"({"dest":{"type":"local","repo_pass":"pw","path":"/var/backups/node"},"owner":"alice"})");
    ASSERT_TRUE(list.ok) << list.error_text;
    auto& points = list.output.as_object().at("points").as_array();
    // Three runs leave two points: retention counts per format, so one incremental and one full
    // remain. Counted across both formats, "last":1 would have left a single point.
    ASSERT_EQ(points.size(), 2u) << boost::json::serialize(list.output);
    EXPECT_EQ(points[0].as_object().at("kind"), "incremental");
    EXPECT_EQ(points[1].as_object().at("kind"), "full");
    // Nothing of the account may remain in the agent's work directory once the backups are done.
    EXPECT_FALSE(std::filesystem::exists("/var/lib/quillmar/pkgacct/alice"));
    EXPECT_EQ(stop(), "");
  });
}

// An uploaded archive goes queued, analysing, analysed through the local socket, as quillmarctl
// exec sends the migration jobs.
TEST_F(AgentTest, StandaloneAnalysesAnUploadedArchive) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/home", "/var/lib/quillmar"}}, [&] {
    // The archive must lie in /home before cpmove.list is asked. USER=bob in its cp/bob entry
    // agrees with the user name expected from the manifest below.
    quillmar::testing::write_archive("/home/cpmove-bob.tar.gz", "tgz",
                                     {{"cpmove-bob/cp/bob", 'f', "USER=bob\nDNS=bob.example\n"},
                                      {"cpmove-bob/homedir/public_html/index.html", 'f', "hi"}});
    auto a = make(R"("node_token":"standalone")");
    ASSERT_TRUE(a);
    start(*a);
    ctl::Client local(dir.sub("run/agent.sock"));
    const auto bg = base::Context::background();
    ASSERT_TRUE(wait_until([&] { return local.Exec(bg, "node.ping", "{}").ok; }));
    // The caller chooses the id, and the same one ties together the analyse, status and cleanup
    // calls as well as the work directory's name.
    const std::string id = "0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b";
    auto list = local.Exec(bg, "cpmove.list", "{}");
    ASSERT_TRUE(list.ok) << list.error_text;
    EXPECT_EQ(list.output.at("archives").at(0).at("file").as_string(), "cpmove-bob.tar.gz");
    auto started =
        local.Exec(bg, "cpmove.analyze",
                   R"({"id":")" + id + R"(","file":"cpmove-bob.tar.gz","concurrency":2})");
    ASSERT_TRUE(started.ok) << started.error_text;
    // The call answers as soon as the task is queued and does not wait for the analysis, so the
    // outcome has to be fetched with cpmove.status.
    EXPECT_EQ(boost::json::serialize(started.output), R"({"state":"queued"})");
    std::string state;
    // Stops on "failed" too, so that a failed analysis ends the wait at once and shows up in the
    // state check below instead of as a timeout. A failed call or an empty task list only means
    // another try.
    ASSERT_TRUE(wait_until([&] {
      auto s = local.Exec(bg, "cpmove.status", R"({"ids":[")" + id + R"("],"manifest":true})");
      if (!s.ok || s.output.at("tasks").as_array().empty()) return false;
      state = s.output.at("tasks").at(0).at("state").as_string().c_str();
      if (state != "analyzed") return state == "failed";
      EXPECT_EQ(s.output.at("tasks").at(0).at("manifest").at("username").as_string(), "bob");
      return true;
    }));
    EXPECT_EQ(state, "analyzed");
    auto cleaned = local.Exec(bg, "cpmove.cleanup", R"({"id":")" + id + R"("})");
    EXPECT_TRUE(cleaned.ok) << cleaned.error_text;
    // Cleanup has to remove the task's whole work directory, named after its id.
    EXPECT_FALSE(std::filesystem::exists("/home/.quillmar-cpmove/" + id));
    EXPECT_EQ(stop(), "");
  });
}

TEST_F(AgentTest, RejectedEnrolmentTokenEndsTheAgent) {
  fc.push("POST", std::string(kEnroll), Answer::json(403, R"({"error":"bad token"})"));
  auto a = make(R"("enroll_token":"once")");
  ASSERT_TRUE(a);
  // Run is called on the test's own thread, because a 403 has to end it without a cancel. The
  // single request shows that a rejected token is not tried again, unlike the 503 in the next
  // test.
  EXPECT_EQ(a->Run(ctx).error().message(),
            "enrollment token rejected; create a new one in the admin panel");
  EXPECT_EQ(fc.requests().size(), 1u);
}

TEST_F(AgentTest, EnrolmentRetriesThenSavesTheToken) {
  // The standing 503 answers each attempt until a pushed answer is available; pushed answers are
  // used up first.
  fc.always("POST", std::string(kEnroll), Answer::json(503, "down"));
  fc.always("GET", std::string(kJobs), Answer::json(200, R"({"jobs":[]})"));
  auto a = make(R"("enroll_token":"once")");
  ASSERT_TRUE(a);
  start(*a);
  // The wait starts at 5 s, doubles after each failure and stays at 80 s once it gets there, which
  // is why 80 s appears twice.
  const std::vector<std::chrono::nanoseconds> waits = {5s, 10s, 20s, 40s, 80s, 80s};
  for (size_t i = 0; i < waits.size(); ++i) {
    // While enrolment is still going on it is the only sleeper; the other loops have not started.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // In the last round the success is queued before the clock moves, so the attempt after the
    // sixth wait, the seventh in all, enrols the node.
    if (i + 1 == waits.size()) {
      fc.push("POST", std::string(kEnroll),
              Answer::json(200, R"({"node_id":"n1","node_token":"tok-1"})"));
    }
    // Afterwards the loop waits for the next sleep to be recorded, or for the first poll once
    // enrolled. Without that, the next round could still see the sleeper that has just been
    // released and advance too early.
    clock.advance(waits[i]);
    ASSERT_TRUE(
        wait_until([&] { return clock.sleeps().size() > i + 1 || fc.count("GET", kJobs) > 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kJobs) > 0; }));
  auto sleeps = clock.sleeps();
  // Sleeps of the loops started after enrolment may follow, so only the first six are compared.
  sleeps.resize(waits.size());
  EXPECT_EQ(sleeps, waits);
  EXPECT_EQ(stop(), "");

  auto reqs = fc.requests();
  const auto& enroll = reqs.front();
  // Before enrolment there is no node token, so the request has no Authorization header and the
  // one-time token travels in the body.
  EXPECT_EQ(enroll.header("Authorization"), "");
  EXPECT_NE(enroll.body.find("\"os\":\"Test Linux 9\""), std::string::npos) << enroll.body;
  EXPECT_NE(enroll.body.find("\"enroll_token\":\"once\""), std::string::npos);
  // The poll carries the new token.
  for (const auto& r : reqs) {
    if (r.path == kJobs) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    }
  }
  std::string saved = quillmar::testing::read_file(dir.sub("agent.json"));
  EXPECT_NE(saved.find("\"node_token\": \"tok-1\""), std::string::npos) << saved;
  // The one-time token must be gone from the saved file, or a restart could try to enrol with it
  // again.
  EXPECT_EQ(saved.find("enroll_token"), std::string::npos);
  // The config written by write_config() had no concurrency; the save writes the default of 4 out.
  EXPECT_NE(saved.find("\"concurrency\": 4"), std::string::npos);
  EXPECT_NE(logs().find("\"msg\":\"enrolled\",\"node_id\":\"n1\""), std::string::npos);
}

TEST_F(AgentTest, PollLoopAsksForFreePlacesAcksOnceAndRunsEachIdOnce) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  // The handler blocks until released, so j1 is still running when its id arrives again in the
  // second batch. The same id twice in the first batch covers the other way to get a duplicate.
  a->registry().Register("test.block", [&](const base::Context&, std::string_view) {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return jobs::Output(json::Raw{"{\"done\":true}"});
  });
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"test.block","payload":{}},
                                        {"id":"j1","type":"test.block","payload":{}}]})"));
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"test.block","payload":{}}]})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 50ms});
  start(*a);
  // A third poll means that the answers with both batches have been received, so every repeat of
  // j1 has reached the agent before the job may finish.
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kJobs) >= 3; }));
  release = true;
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", "/api/agent/v1/jobs/j1/result") >= 1; }));
  EXPECT_EQ(stop(), "");
  // Three deliveries of j1 lead to one run, while each delivery is still acknowledged, as the
  // bodies below show.
  EXPECT_EQ(runs.load(), 1);
  auto reqs = fc.requests();
  // With the default concurrency of 4 and 16 places for each slot, an idle agent asks for 4 * 16 =
  // 64 jobs.
  EXPECT_EQ(reqs.front().query, "wait=25&max=64");
  // One acknowledgement per batch, the ids in the order received.
  std::vector<std::string> acks;
  for (const auto& r : reqs) {
    if (r.path == kAck) acks.push_back(r.body);
  }
  // The two acknowledgements go out on tasks of their own and may arrive in either order.
  EXPECT_THAT(acks, ::testing::UnorderedElementsAre(R"({"ids":["j1","j1"]})", R"({"ids":["j1"]})"));
  for (const auto& r : reqs) {
    if (r.path == "/api/agent/v1/jobs/j1/result") {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // It ends before the duration, which differs from run to run.
      EXPECT_EQ(r.body.rfind(R"({"status":"succeeded","output":{"done":true},"duration_ms":)", 0),
                0u)
          << r.body;
    }
  }
}

TEST_F(AgentTest, PollFailuresBackOff) {
  fc.always("GET", std::string(kJobs), Answer::json(502, "bad gateway"));
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  start(*a);
  // The wait starts at 1 s, doubles after each failed poll and stays at 32 s. The values also
  // drive the clock below; the last one is not the wait expected there, since the 401 changes it
  // to 60 s.
  const std::vector<std::chrono::nanoseconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 32s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(2));  // this loop and the heartbeat's
    // With seven entries this holds at i = 5, during the sixth wait. The poll after it gets the
    // 401, and so the seventh wait is the one for a rejected token.
    if (i + 2 == waits.size()) fc.push("GET", std::string(kJobs), Answer::json(401, "no"));
    // The extra 60 s let the same step end the 60 s wait in the last round, where the table says
    // 32 s: 32 + 60 = 92. Going past the shorter waits does no harm, and the 1000 h heartbeat
    // stays asleep.
    clock.advance(waits[i] + 60s);
    // The next wait must be recorded before the next round, so that the clock never moves while a
    // poll is under way.
    ASSERT_TRUE(wait_until([&] { return poll_sleeps().size() > i + 1; }));
  }
  EXPECT_EQ(stop(), "");
  auto sleeps = poll_sleeps();
  // After the rejection the wait is 60 s; the next failure doubles nothing further.
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 7),
            (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s}));
  EXPECT_NE(logs().find("\"msg\":\"node token rejected by controller; re-enroll this node\""),
            std::string::npos);
  EXPECT_NE(logs().find("\"msg\":\"poll failed\",\"err\":"), std::string::npos);
  // Durations are logged in nanoseconds, so this is the first wait of 1 s.
  EXPECT_NE(logs().find("\"retry_in\":1000000000}"), std::string::npos);
}

TEST_F(AgentTest, ShutdownLetsARunningJobFinishAndReport) {
  std::atomic<bool> started{false}, release{false};
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  // The job's result tells whether it saw the cancel: with a cancelled context it returns an
  // error, and the status check below would fail.
  a->registry().Register("test.slow", [&](const base::Context& jctx, std::string_view) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    // The shutdown did not reach the job.
    return jctx.done() ? jobs::Output(base::Error("cancelled")) : jobs::Output(json::Raw{"1"});
  });
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"s1","type":"test.slow"}]})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  start(*a);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // The cancel comes while the job is certainly inside its handler. The pause after it gives a
  // wrongly passed-on cancel time to reach the job before it is released.
  ctx.cancel();
  std::this_thread::sleep_for(50ms);
  release = true;
  // Joined directly because the context is already cancelled. Run returns only after the job has
  // finished and its result has been posted, so the count below needs no wait.
  runner.join();
  EXPECT_EQ(fc.count("POST", "/api/agent/v1/jobs/s1/result"), 1u);
  for (const auto& r : fc.requests()) {
    if (r.path == "/api/agent/v1/jobs/s1/result") {
      EXPECT_EQ(r.body.rfind(R"({"status":"succeeded","output":1,)", 0), 0u) << r.body;
    }
  }
  EXPECT_NE(logs().find("\"msg\":\"quillmar-agent stopped\""), std::string::npos);
}

TEST_F(AgentTest, ShutdownStartsNoFurtherJobOfTheBatch) {
  // One slot, so 16 places: a batch of 40 fills them and the loop waits for a place.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto a = make(R"("node_token":"tok","concurrency":1)");
  ASSERT_TRUE(a);
  // Lock-free: every started job enters its handler at once, so the test sees when the 16
  // places of the pending queue are taken.
  a->registry().Register(
      "test.block",
      [&](const base::Context&, std::string_view) {
        ++runs;
        while (!release) std::this_thread::sleep_for(5ms);
        return jobs::Output(json::Raw{"1"});
      },
      jobs::Policy::LockFree());
  std::string batch;
  for (int i = 0; i < 40; ++i) {
    std::string id = "b" + std::to_string(i);
    batch += std::string(i ? "," : "") + R"({"id":")" + id + R"(","type":"test.block"})";
    // All 40 ids get a result answer, so a job started by mistake would report normally and be
    // counted.
    fc.always("POST", "/api/agent/v1/jobs/" + id + "/result", Answer::json(200, "{}"));
  }
  fc.push("GET", std::string(kJobs), Answer::json(200, R"({"jobs":[)" + batch + "]}"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  start(*a);
  // The handlers do not return, so the count stops at 16 when the places are full. The pause after
  // it would let a seventeenth job show itself.
  ASSERT_TRUE(wait_until([&] { return runs.load() == 16; }));
  std::this_thread::sleep_for(50ms);
  // The wait for a place ends with the context, not when a job gives its place back.
  ctx.cancel();
  // No job has given its place back yet, so the loop has to leave its wait because of the cancel.
  // If it were still waiting when the jobs are released, the freed places would start b16 and
  // later ones.
  std::this_thread::sleep_for(100ms);
  release = true;
  runner.join();
  // The 16 jobs started before the signal ran and were reported; the other 24 were left alone.
  EXPECT_EQ(runs.load(), 16);
  size_t reported = 0;
  for (const auto& r : fc.requests()) {
    if (r.path.ends_with("/result")) ++reported;
  }
  EXPECT_EQ(reported, 16u);
  // Ids count from b0, so b16 is the seventeenth job and the first that found no place.
  EXPECT_EQ(fc.count("POST", "/api/agent/v1/jobs/b16/result"), 0u);
}

TEST_F(AgentTest, OverlongOrControlCharacterIdsAreRefusedAndTheRestRuns) {
  std::mutex ran_mu;
  std::vector<std::string> ran;
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  a->registry().Register("test.note", [&](const base::Context&, std::string_view payload) {
    std::lock_guard lk(ran_mu);
    ran.emplace_back(payload);
    return jobs::Output(json::Raw{"1"});
  });
  // 128 characters is the longest id accepted; the batch also has one of 129, which is refused.
  const std::string longest(128, 'k');
  // 1 << 20 is 1048576 bytes, the "id_bytes" looked for in the log at the end.
  const std::string huge(1 << 20, 'h');
  // Slash, space and question mark are allowed in an id, although they have a meaning in a URL.
  const std::string slashed = "c/d ?";
  // Payloads name the jobs, since the refused ids cannot show up anywhere. JSON escapes put the
  // control characters into the ids.
  std::string batch;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {huge, "huge"},
           {"ok1", "ok1"},
           {std::string(129, 'x'), "129"},
           {R"(a\nb)", "newline"},
           {R"(del\u007f)", "del"},
           {"", "empty"},
           {longest, "longest"},
           {slashed, "slashed"},
       }) {
    batch += batch.empty() ? R"({"jobs":[)" : ",";
    batch += R"({"id":")" + id + R"(","type":"test.note","payload":")" + name + R"("})";
  }
  // A flood of bad ids is summed up in the log, not listed.
  for (int i = 0; i < 10; ++i) {
    // Each of these ids is 201 characters long, so all ten are over the limit.
    batch += R"(,{"id":")" + std::string(200, 'z') + std::to_string(i) + R"(","type":"test.note"})";
  }
  batch += "]}";
  fc.push("GET", std::string(kJobs), Answer::json(200, batch));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  // Only accepted ids get a result answer. The controller is addressed by the decoded path here,
  // so the slashed id is written as it is.
  for (const auto& id : {std::string("ok1"), longest, slashed}) {
    fc.always("POST", "/api/agent/v1/jobs/" + id + "/result", Answer::json(200, "{}"));
  }
  start(*a);
  ASSERT_TRUE(wait_until([&] {
    return fc.count("POST", "/api/agent/v1/jobs/" + slashed + "/result") == 1 &&
           fc.count("POST", "/api/agent/v1/jobs/" + longest + "/result") == 1 &&
           fc.count("POST", "/api/agent/v1/jobs/ok1/result") == 1;
  }));
  EXPECT_EQ(stop(), "");
  {
    std::lock_guard lk(ran_mu);
    // Handlers receive the payload as raw JSON text, so a string payload keeps its quotes.
    EXPECT_THAT(ran, ::testing::UnorderedElementsAre(R"("ok1")", R"("longest")", R"("slashed")"));
  }
  std::vector<std::string> acks;
  size_t reports = 0;
  for (const auto& r : fc.requests()) {
    if (r.path == kAck) acks.push_back(r.body);
    if (r.path.ends_with("/result")) {
      ++reports;
      if (r.path == "/api/agent/v1/jobs/" + slashed + "/result") {
        // The id is percent-encoded on the wire, slash as %2F, space as %20 and question mark as
        // %3F, so it stays one path segment and does not begin a query.
        EXPECT_EQ(r.target, "/api/agent/v1/jobs/c%2Fd%20%3F/result");
      }
    }
  }
  // One acknowledgement for the whole batch, with the accepted ids in the order received and no
  // refused id in it.
  EXPECT_THAT(acks, ::testing::ElementsAre(R"({"ids":["ok1",")" + longest + R"(","c/d ?"]})"));
  EXPECT_EQ(reports, 3u);
  // Neither stored in the state (file and journal) nor written whole to the log.
  std::string state;
  // The prefix also catches files written next to state.json, such as the journal, where an id
  // could have been stored as well.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("state.json")) {
      state += quillmar::testing::read_file(e.path());
    }
  }
  EXPECT_EQ(state.find("hhhhhhhh"), std::string::npos);
  EXPECT_EQ(state.find(std::string(129, 'x')), std::string::npos);
  // The accepted 128-character id must be found; this proves that ids are stored in these files,
  // so the two absences above mean something.
  EXPECT_NE(state.find(longest), std::string::npos) << state;
  std::string l = logs();
  // 64 << 10 is 64 KiB, far less than the 1 MiB id, so writing that id out even once would break
  // the limit.
  EXPECT_LT(l.size(), 64u << 10);
  size_t refusals = 0;
  for (size_t at = 0; (at = l.find("\"msg\":\"job id refused\"", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  // Fifteen ids are refused: the huge one, the one of 129, newline, DEL and empty, plus the ten of
  // the flood. Ten get a line of their own and the other five are only counted in the summary.
  EXPECT_EQ(refusals, 10u) << l;
  EXPECT_NE(l.find(R"("msg":"job ids refused","count":15,"not_logged":5})"), std::string::npos);
  // The length is that of the decoded id: the escape \n is one character, so a, newline and b make
  // 3 bytes.
  EXPECT_NE(l.find("\"id\":\"a\\nb\",\"id_bytes\":3"), std::string::npos) << l;
  EXPECT_NE(l.find("\"id_bytes\":1048576"), std::string::npos);
}

TEST_F(AgentTest, AJobPastItsTimeLimitIsStillReported) {
  auto a = make(R"("node_token":"tok")");
  ASSERT_TRUE(a);
  a->registry().Register(
      "test.stuck",
      [](const base::Context& jctx, std::string_view) {
        while (!jctx.done()) std::this_thread::sleep_for(5ms);
        // The handler passes on the error of its own context, which becomes the reported message
        // "context deadline exceeded".
        return jobs::Output(*jctx.err());
      },
      jobs::Policy{.time_limit = 50ms});
  fc.push("GET", std::string(kJobs),
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"test.stuck"}]})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  start(*a);
  // The job's context has already expired when the result is sent, so a report that depended on
  // that context would never arrive. The 50 ms limit runs in real time, as this test leaves the
  // fake clock alone.
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", "/api/agent/v1/jobs/j1/result") >= 1; }));
  EXPECT_EQ(stop(), "");
  for (const auto& r : fc.requests()) {
    if (r.path == "/api/agent/v1/jobs/j1/result") {
      EXPECT_EQ(r.body.rfind(R"({"status":"failed","error":"context deadline exceeded",)", 0), 0u)
          << r.body;
    }
  }
}

TEST_F(AgentTest, AFailedSaveAfterEnrolmentKeepsTheTokenAndRetries) {
  fc.push("POST", std::string(kEnroll),
          Answer::json(200, R"({"node_id":"n2","node_token":"tok-2"})"));
  fc.always("GET", std::string(kJobs), Answer{200, R"({"jobs":[]})", {}, 20ms});
  auto a = make(R"("enroll_token":"once")");
  ASSERT_TRUE(a);
  // A directory where the temporary file must go makes the save fail.
  std::filesystem::create_directory(dir.sub("agent.json.tmp"));
  start(*a);
  // Two polls show that the loop goes on after the failed save and is not held up by it.
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kJobs) >= 2; }));
  // The node polls with the new token although the file does not hold it yet.
  for (const auto& r : fc.requests()) {
    if (r.path == kJobs) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-2");
    }
  }
  EXPECT_NE(logs().find("\"msg\":\"save configuration after enrollment\""), std::string::npos);
  // The file must still lack the token here, otherwise the retry below would prove nothing.
  EXPECT_EQ(quillmar::testing::read_file(dir.sub("agent.json")).find("tok-2"), std::string::npos);
  std::filesystem::remove(dir.sub("agent.json.tmp"));
  // Each try moves the clock another 30 s, so the test need not know when the save is due again.
  // Even 1000 tries add up to only about 8.3 hours, far below the 1000 h heartbeat.
  ASSERT_TRUE(wait_until([&] {
    clock.advance(30s);
    return quillmar::testing::read_file(dir.sub("agent.json")).find("\"node_token\": \"tok-2\"") !=
           std::string::npos;
  }));
  EXPECT_EQ(stop(), "");
}

TEST_F(AgentTest, HeartbeatMembersInOrder) {
  fc.always("POST", std::string(kHeartbeat), Answer::json(200, "{}"));
  auto a = make_heartbeat();
  ASSERT_TRUE(a);
  start(*a);
  // The first heartbeat goes out before the first tick.
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", kHeartbeat) >= 1; }));
  EXPECT_EQ(stop(), "");
  auto body = heartbeats().front();
  auto v = boost::json::parse(body).as_object();
  std::vector<std::string> keys;
  // The parsed object keeps the members in the order of the text, so comparing the keys checks the
  // order on the wire.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accounts", "agent_version", "events", "metrics",
                                            "services", "web_server"}))
      << body;
  // With no events queued the member is null, not an empty array or left out.
  EXPECT_EQ(body.rfind(
                R"({"accounts":0,"agent_version":"1.0.6","events":null,"metrics":{"hostname":)", 0),
            0u)
      << body;
  EXPECT_TRUE(body.ends_with(R"(,"web_server":"nginx"})")) << body;
  // "/" and the home base, merged when on one device.
  EXPECT_FALSE(v.at("metrics").at("disks").as_array().empty());
}

TEST_F(AgentTest, FailedHeartbeatRequeuesTheNewest200Events) {
  // Only the first heartbeat fails; the standing 200 takes the ones after it.
  fc.push("POST", std::string(kHeartbeat), Answer::json(503, "busy"));
  fc.always("POST", std::string(kHeartbeat), Answer::json(200, "{}"));
  auto a = make_heartbeat();
  ASSERT_TRUE(a);
  std::vector<services::Event> first;
  for (int i = 0; i < 150; ++i) first.push_back(event(i));
  a->QueueEvents(first);
  start(*a);
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", kHeartbeat) >= 1; }));
  // Once the loop sleeps again, the 150 events of the failed heartbeat are back in the queue, so
  // the new ones are added behind them.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Added by the monitor while the failed heartbeat waits for its next turn.
  std::vector<services::Event> more;
  for (int i = 150; i < 250; ++i) more.push_back(event(i));
  a->QueueEvents(more);
  clock.advance(30s);
  // The second heartbeat is the one set off by the advance above; this waits for it and then sets
  // off the third.
  after_heartbeat(2, 30s);
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", kHeartbeat) >= 3; }));
  EXPECT_EQ(stop(), "");
  auto hb = heartbeats();
  auto units = [](const std::string& body) {
    std::vector<std::string> out;
    auto ev = boost::json::parse(body).at("events");
    // A heartbeat without events has null here, which counts as no units.
    if (ev.is_null()) return out;
    for (const auto& e : ev.as_array()) out.emplace_back(e.at("unit").as_string());
    return out;
  };
  ASSERT_EQ(units(hb[0]).size(), 150u);
  auto second = units(hb[1]);
  // 150 returned and 100 new events make 250; the limit of 200 drops the oldest 50, u0 to u49, so
  // the list runs from u50 to u249.
  ASSERT_EQ(second.size(), 200u);
  EXPECT_EQ(second.front(), "u50");
  EXPECT_EQ(second.back(), "u249");
  EXPECT_NE(hb[1].find(R"({"unit":"u50","action":"restarted","at":"1970-01-01T00:00:50Z"})"),
            std::string::npos);
  // The second heartbeat was accepted, so its events are not sent again.
  EXPECT_TRUE(units(hb[2]).empty());
  EXPECT_NE(logs().find("\"msg\":\"heartbeat failed\",\"err\":"), std::string::npos);
}

TEST_F(AgentTest, ShieldListsFetchedWhenAnnouncedAtMostOnceAMinute) {
  // The socket has to be at the path make_heartbeat() sets as shield_socket, and must exist before
  // the agent starts. The daemon reports lists_version v1 throughout, so an announced v2 keeps
  // looking new even after a download.
  FakeShield shield(dir.sub("shield.sock"),
                    R"({"ok":true,"data":{"mode":"on","lists_version":"v1","unknown":1,)"
                    R"("minutes":[{"minute":120},{"minute":60}],"events":[{"seq":7},{"seq":3}]}})");
  // Equal versions: nothing to fetch; then another version on every heartbeat.
  fc.push("POST", std::string(kHeartbeat), Answer::json(200, R"({"shield_lists":"v1"})"));
  fc.always("POST", std::string(kHeartbeat), Answer::json(200, R"({"shield_lists":"v2"})"));
  // The spaces after the colons matter: the comparison with the file below would fail if the agent
  // wrote its own serialisation instead of the bytes received.
  const std::string lists =
      R"({"version": "v3", "ipdb": ["192.0.2.0/24"], "countries": {"xx": []}})";
  fc.always("GET", std::string(kLists), Answer::json(200, lists));
  auto a = make_heartbeat();
  ASSERT_TRUE(a);
  start(*a);
  // Heartbeats fall at 0, 30, 60, 90 and 120 s. v2 is announced from the second on: fetched at 30
  // s, too soon at 60 s, fetched again at 90 s and too soon again at 120 s, which makes two
  // downloads.
  after_heartbeat(1, 30s);
  after_heartbeat(2, 30s);  // fetched
  after_heartbeat(3, 30s);  // 30 s later: not again
  after_heartbeat(4, 30s);  // 60 s later: again
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kLists) >= 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(fc.count("GET", kLists), 2u);
  auto path = dir.sub("etc/quillmar-shield/lists.json");
  EXPECT_EQ(quillmar::testing::read_file(path), lists);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto cmds = shield.lines();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], R"({"cmd":"report"})");
  // The first report gives no position. The second asks only for what came after the highest
  // minute, 120, and the highest event number, 7, of the first answer.
  EXPECT_EQ(cmds[1], R"({"cmd":"report","after_minute":120,"after_event":7})");
  // The report is written again from the decoded record: unknown members are dropped.
  auto hb = heartbeats().front();
  EXPECT_NE(hb.find(R"(,"shield":{"mode":"on",)"), std::string::npos) << hb;
  EXPECT_EQ(hb.find("unknown"), std::string::npos);
  EXPECT_NE(
      logs().find(R"("msg":"quillshield lists updated","version":"v3","ipdb":1,"countries":1)"),
      std::string::npos)
      << logs();
  // The downloaded version counts, not the announced one: v3 is stored although v2 was announced,
  // and the difference is only logged.
  EXPECT_NE(logs().find(
                R"("msg":"quillshield lists changed during download","announced":"v2","got":"v3")"),
            std::string::npos);
}

TEST_F(AgentTest, ShieldListsWithoutVersionWriteNothing) {
  FakeShield shield(dir.sub("shield.sock"), R"({"ok":true,"data":{"lists_version":"v1"}})");
  fc.always("POST", std::string(kHeartbeat), Answer::json(200, R"({"shield_lists":"v2"})"));
  fc.always("GET", std::string(kLists), Answer::json(200, R"({"version":"","ipdb":[]})"));
  auto a = make_heartbeat();
  ASSERT_TRUE(a);
  start(*a);
  ASSERT_TRUE(wait_until([&] { return fc.count("GET", kLists) >= 1; }));
  // The download has been counted but may still be in processing; when the loop sleeps again the
  // answer has been dealt with, and the missing file is a real result.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(stop(), "");
  struct stat st {};
  // A failing stat means that no file was created, so a bad answer does not leave even an empty
  // list behind.
  EXPECT_NE(::stat(dir.sub("etc/quillmar-shield/lists.json").c_str(), &st), 0);
  EXPECT_NE(logs().find(R"("msg":"quillshield lists: bad answer from the controller")"),
            std::string::npos);
}

TEST_F(AgentTest, LateHeartbeatIsFollowedAtOnceWithoutMakingUpTicks) {
  fc.always("POST", std::string(kHeartbeat), Answer::json(200, "{}"));
  auto a = make_heartbeat();
  ASSERT_TRUE(a);
  start(*a);
  // The clock jumps past three ticks while the loop waits for the first.
  after_heartbeat(1, 95s);
  // Ticks were due at 30, 60 and 90 s when the clock jumped to 95. The second heartbeat answers
  // the late tick and the third follows at once; no fourth is sent for the remaining one.
  ASSERT_TRUE(wait_until([&] { return fc.count("POST", kHeartbeat) >= 3; }));
  // With the loop asleep again no further heartbeat can be on its way, so the exact count can be
  // checked.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(fc.count("POST", kHeartbeat), 3u);
  // The first wait is the full 30 s. After the jump the next tick on the original 30 s grid is at
  // 120 s, and 120 - 95 leaves 25 s, so a late heartbeat does not shift the schedule.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{30s, 25s}));
  EXPECT_EQ(stop(), "");
}

}  // namespace
}  // namespace quillmar::agent
