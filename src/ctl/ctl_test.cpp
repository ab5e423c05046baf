/*
 * Checks the tool at two levels. The Format tests call format, table and printJSON directly, while
 * the Tool tests start the built quillmarctl program through ctl() and compare its stdout, stderr
 * and exit status. QUILLMAR_SOCKET points that program at a FakeAgent in a temporary directory, or
 * at a path where nobody answers. FakeAgent hands out queued answers in order and records each
 * request body, so an answer has to be queued before the run that is to receive it.
 */
#include "ctl/ctl.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "execx/execx.h"
#include "httpserver/server.h"
#include "testing/tempdir.h"

namespace quillmar::ctl {
namespace {

using quillmar::testing::TempDir;

// Boost keeps 1000000 as an integer and 2e6 as a double, so the spelling of a number in a case
// decides which branch of format it reaches. Invalid text throws and fails the test.
boost::json::value parse(std::string_view s) {
  return boost::json::parse(s);
}

TEST(Format, CellsAndBytes) {
  struct Case {
    std::string key;
    std::string json;  // empty: missing
    std::string want;
  };
  // The rows cover the edges of format: a count beyond the last unit, a rounding tie (12.25), null
  // against a missing member, a string longer than 80, and integers a double can't hold exactly.
  // In the tags row 1000000 and 2e6 show integers and doubles parting ways.
  const Case cases[] = {
      {"rss_bytes", "1536", "1.5K"},
      {"rss_bytes", "500", "500.0B"},
      {"rss_bytes", "0", "0.0B"},
      {"rss_bytes", "1073741824", "1.0G"},
      {"rss_bytes", "1125899906842624", "1024.0T"},
      {"seconds", "12", "12"},
      {"seconds", "12.25", "12.2"},
      {"seconds", "12.34", "12.3"},
      {"pid", "1024", "1024"},
      {"pid", "null", "-"},
      {"pid", "", "-"},
      {"suspended", "true", "true"},
      {"command", "\"a\\nb\"", "a b"},
      {"command", "\"" + std::string(100, 'x') + "\"", std::string(80, 'x') + "…"},
      {"tags", "[1,\"a\",1000000,123456,0.00001,2e6]", "[1 a 1000000 123456 1e-05 2e+06]"},
      // Whole numbers are exact at any size, in cells and nested values alike.
      {"seq", "1797376123546801027", "1797376123546801027"},
      {"seq", "18446744073709551615", "18446744073709551615"},
      {"seq", "-9223372036854775807", "-9223372036854775807"},
      {"seqs", "[1797376123546801027]", "[1797376123546801027]"},
      {"meta", "{\"b\":1.5,\"a\":[true]}", "map[a:[true] b:1.5]"},
  };
  for (const auto& c : cases) {
    if (c.json.empty()) {
      EXPECT_EQ(format(c.key, nullptr), c.want);
      continue;
    }
    auto v = parse(c.json);
    EXPECT_EQ(format(c.key, &v), c.want) << c.key << " " << c.json;
  }
}

TEST(Format, TablesAndJSON) {
  EXPECT_EQ(table(parse("[]"), {"username", "uid"}), "USERNAME  UID\n");
  // The three rows differ on purpose: one lacks user, one lacks command and the last, 7, is no
  // object at all. The widest pid has five digits, so the second column starts after seven
  // characters, and the last column ends without padding.
  EXPECT_EQ(table(parse(R"([{"pid":1,"command":"init"},{"pid":12345,"user":"bob"},7])"),
                  {"pid", "user", "command"}),
            "PID    USER  COMMAND\n"
            "1      -     init\n"
            "12345  bob   -\n"
            "-      -     -\n");
  // An object where a list was expected is shown as JSON.
  EXPECT_EQ(table(parse(R"({"b":"<x>","a":2})"), {"a"}),
            "{\n  \"a\": 2,\n  \"b\": \"\\u003cx\\u003e\"\n}\n");
  EXPECT_EQ(printJSON(parse("[]")), "[]\n");
}

// A scripted local API on a unix socket that records what it is sent.
class FakeAgent {
 public:
  // Once the constructor returns, the socket is listening, so a tool started right afterwards can
  // connect. The handler captures this, so the object must stay where it is while the server runs.
  explicit FakeAgent(const std::string& socket)
      : server_(
            [this](const base::Context&, const httpserver::Request& req) {
              // The handler runs on the server's side while the test thread queues answers and
              // reads requests, so both containers are touched under the lock alone.
              std::lock_guard lk(mu_);
              // Recorded before the answer goes out, so by the time the tool has its answer the
              // request is visible to requests().
              requests_.push_back(req.body);
              httpserver::Response r;
              r.headers = {{"Content-Type", "application/json"}};
              // With nothing queued the agent reports success without output, which is enough for
              // commands that print nothing from the answer.
              if (answers_.empty()) {
                r.body = "{\"ok\":true}\n";
              } else {
                r.status = answers_.front().first;
                r.body = answers_.front().second;
                answers_.pop_front();
              }
              return r;
            },
            httpserver::Options{}) {
    // Listening comes before the thread starts; otherwise the tool could look for the socket
    // before it exists.
    EXPECT_TRUE(server_.ListenUnix(socket).ok());
    thread_ = std::jthread([this] { (void)server_.serve(ctx_); });
  }
  ~FakeAgent() {
    // Cancel has to precede the join: serve was given ctx_ and is stopped through it, and join
    // would otherwise wait for a server that goes on running.
    ctx_.cancel();
    thread_.join();
  }
  // Queues one answer for one request, first in, first out. The body is the complete HTTP body,
  // including the "ok" member.
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_.emplace_back(status, std::move(body));
  }
  // Returns a copy made under the lock, so the caller can look through it while the server goes
  // on.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Guards answers_ and requests_. Members are destroyed in reverse order, so the lock, both
  // containers and ctx_ outlive the server and the thread that use them.
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  base::Context ctx_ = base::Context::background().with_cancel();
  httpserver::Server server_;
  std::jthread thread_;
};

struct Outcome {
  std::string out, err;
  int status;
};

// Runs the real program, found below QUILLMAR_BUILD_DIR or else the current directory, and waits
// for it to end.
Outcome ctl(const std::string& socket, std::vector<std::string> args) {
  const char* build = std::getenv("QUILLMAR_BUILD_DIR");
  execx::Cmd cmd;
  cmd.Name = std::string(build ? build : ".") + "/cmd/quillmarctl/quillmarctl";
  cmd.Args = std::move(args);
  cmd.Env = {"QUILLMAR_SOCKET=" + socket};
  // Far shorter than the tool's own limit of 30 minutes, so a run that hangs fails the test soon.
  cmd.Timeout = std::chrono::seconds(30);
  execx::OS os;
  auto o = os.Run(base::Context::background(), cmd);
  // The result is read without looking at the run's error, because many cases expect exit status 1
  // and need the captured text all the same.
  return {o.value.Stdout, o.value.Stderr, o.value.ExitCode};
}

TEST(Tool, UsageText) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    // The socket path doesn't exist, so status 0 also shows that help is printed without
    // contacting an agent.
    Outcome r = ctl("/nonexistent.sock", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  // Descriptions start in column 47, on the switch line in column 52.
  std::string usage = kUsage;
  EXPECT_NE(usage.find("\n  quillmarctl status                          node metrics"),
            std::string::npos);
  auto pos = usage.find("  quillmarctl webserver switch");
  // substr counts from 0, so offset 51 is column 52, and offset 46 below is column 47.
  EXPECT_EQ(usage.substr(pos + 51, 5), "nginx");
  pos = usage.find("  quillmarctl status");
  EXPECT_EQ(usage.substr(pos + 46, 4), "node");
}

TEST(Tool, CommandsSendTheirJobs) {
  TempDir dir;
  std::string sock = dir.sub("agent.sock");
  FakeAgent agent(sock);
  struct Case {
    std::vector<std::string> args;
    std::string request;
    std::string answer;
    std::string out;
  };
  // Requests are compared as raw text, so member order matters: "payload" before "type", and the
  // payload members sorted. The exec case with "b" before "a" shows that a payload typed by the
  // user keeps its own order.
  const Case cases[] = {
      {{"kill", "123", "-9"},
       R"({"payload":{"pid":123,"signal":"KILL"},"type":"proc.kill"})",
       "",
       ""},
      {{"kill", "123", "9"},
       R"({"payload":{"pid":123,"signal":"TERM"},"type":"proc.kill"})",
       "",
       ""},
      {{"kill", "123", "--9"},
       R"({"payload":{"pid":123,"signal":"TERM"},"type":"proc.kill"})",
       "",
       ""},
      {{"webserver", "switch", "nginx", "--dry-run"},
       R"({"payload":{"dry_run":true,"to":"nginx"},"type":"webserver.switch"})",
       "",
       ""},
      {{"webserver", "switch", "nginx", "dry-run"},
       R"({"payload":{"dry_run":true,"to":"nginx"},"type":"webserver.switch"})",
       "",
       ""},
      {{"exec", "node.ping"},
       R"({"payload":{},"type":"node.ping"})",
       R"({"ok":true,"output":{"pong":true}})",
       "{\n  \"pong\": true\n}\n"},
      {{"exec", "x.y", "{ \"b\" : [1, 2], \"a\":null }"},
       R"({"payload":{"b":[1,2],"a":null},"type":"x.y"})",
       "",
       ""},
      {{"service", "nginx", "reload"},
       R"({"payload":{"action":"reload","unit":"nginx"},"type":"service.action"})",
       "",
       "nginx: reload ok\n"},
      {{"suspend", "bob"},
       R"({"payload":{"username":"bob"},"type":"account.suspend"})",
       "",
       "bob suspended\n"},
      {{"mysql", "kill", "77"}, R"({"payload":{"id":77},"type":"mysql.kill"})", "", ""},
      {{"accounts"},
       R"({"payload":null,"type":"account.list"})",
       R"({"ok":true,"output":[]})",
       "USERNAME  UID  PACKAGE  PHP_VERSION  SUSPENDED\n"},
      {{"exec", "shield.events"},
       R"({"payload":{},"type":"shield.events"})",
       R"({"ok":true,"output":{"events":[{"seq":1797376123546801027,"score":0.5}]}})",
       "{\n  \"events\": [\n    {\n      \"score\": 0.5,\n"
       "      \"seq\": 1797376123546801027\n    }\n  ]\n}\n"},
      {{"ssl-renewed", "a.example"},
       R"({"payload":{"domain":"a.example"},"type":"ssl.renewed"})",
       "",
       ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    // An empty answer is not queued, which leaves the agent's plain success for that case.
    if (!c.answer.empty()) agent.answer(200, c.answer);
    Outcome r = ctl(sock, c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    auto reqs = agent.requests();
    // One command must send exactly one request. ASSERT ends the test here, since back() needs an
    // entry and a wrong count would throw off the cases after it.
    ASSERT_EQ(reqs.size(), seen + 1) << c.args[0];
    EXPECT_EQ(reqs.back(), c.request);
    ++seen;
  }

  // ps with a bad flag complains and still lists with the defaults.
  agent.answer(200, R"({"ok":true,"output":[{"pid":1,"user":"root","cpu_percent":0.25,
    "rss_bytes":1536,"seconds":12,"command":"init"}]})");
  Outcome r = ctl(sock, {"ps", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("-x"), std::string::npos);
  EXPECT_EQ(agent.requests().back(), R"({"payload":{"limit":25,"user":""},"type":"proc.list"})");
  // cpu_percent 0.25 is a tie and rounds to the even digit, giving 0.2, while rss_bytes gets its
  // unit from the column name.
  EXPECT_EQ(r.out,
            "PID  USER  CPU_PERCENT  RSS_BYTES  SECONDS  COMMAND\n"
            "1    root  0.2          1.5K       12       init\n");

  // The agent's failures, passed on word for word, whatever the HTTP status.
  agent.answer(422, R"({"ok":false,"error":"unknown job type \"nope\""})");
  r = ctl(sock, {"exec", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown job type \"nope\"\n");
  agent.answer(422, R"({"ok":false,"output":{"partial":1},"error":"boom"})");
  // Output that came with the failure still reaches stdout, while the error goes to stderr and
  // sets the status.
  r = ctl(sock, {"rebuild"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"partial\": 1\n}\n");
  EXPECT_EQ(r.err, "error: boom\n");
  agent.answer(422, R"({"ok":false})");
  // A failure without an error text remains a failure; the message is just empty.
  r = ctl(sock, {"kill-user", "bob"});
  EXPECT_EQ(r.err, "error: \n");

  // status: the second job's failure leaves web_server null.
  agent.answer(200, R"({"ok":true,"output":{"load":[0.5,1,2]}})");
  agent.answer(422, R"({"ok":false,"error":"no"})");
  // The two queued answers go to node.metrics and webserver.current in that order. "--help" counts
  // as help only in first place, so here it is ignored.
  r = ctl(sock, {"status", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"metrics\": {\n    \"load\": [\n      0.5,\n      1,\n      2\n    ]\n  },\n"
            "  \"web_server\": null\n}\n");
}

TEST(Tool, ErrorsBeforeSending) {
  TempDir dir;
  std::string sock = dir.sub("agent.sock");
  FakeAgent agent(sock);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last two exec cases take different branches of payloadFault: {"a":1 is consumed to its end
  // and counts as cut short, while {"a":1,bad} stops after seven bytes and is reported at byte 8.
  const Case cases[] = {
      {{"exec"}, "error: missing arguments, see quillmarctl help\n"},
      {{"service", "nginx"}, "error: missing arguments, see quillmarctl help\n"},
      {{"mysql"}, "error: missing arguments, see quillmarctl help\n"},
      {{"mysql", "kill"}, "error: usage: quillmarctl mysql kill <id>\n"},
      {{"mysql", "top"}, "error: unknown mysql command \"top\"\n"},
      {{"webserver", "switch"}, "error: usage: quillmarctl webserver switch <name> [-dry-run]\n"},
      {{"Status"}, "error: unknown command \"Status\", see quillmarctl help\n"},
      {{"kill", "12x"}, "error: strconv.Atoi: parsing \"12x\": invalid syntax\n"},
      {{"kill", "+-5"}, "error: strconv.Atoi: parsing \"+-5\": invalid syntax\n"},
      {{"kill", ""}, "error: strconv.Atoi: parsing \"\": invalid syntax\n"},
      {{"mysql", "kill", "99999999999999999999"},
       "error: strconv.ParseInt: parsing \"99999999999999999999\": value out of range\n"},
      {{"exec", "node.ping", ""},
       "error: unexpected end of JSON input (the payload of exec is empty; give '{}' for none)\n"},
      {{"exec", "node.ping", "{\"a\":1"},
       "error: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON "
       "input (the payload of exec ends before its JSON value does)\n"},
      {{"exec", "node.ping", "{\"a\":1,bad}"},
       "error: json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' "
       "looking for beginning of object key string (the payload of exec is not valid JSON at "
       "byte 8: \"bad}\")\n"},
  };
  for (const auto& c : cases) {
    Outcome r = ctl(sock, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  Outcome r = ctl(sock, {"exec", "node.ping", "{bad"});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 can match at the very start only, so this checks the
  // prefix and leaves the rest of the wording open.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  // One check for all the runs above: none of them got as far as sending a request.
  EXPECT_TRUE(agent.requests().empty());
}

// Without an agent the tool names the socket it tried, why it failed and where else to look.
TEST(Tool, UnreachableAgent) {
  // Expected for a missing socket and a refused connection, but not when part of the path is no
  // directory.
  constexpr std::string_view kHint =
      " (is quillmar-agent running? QUILLMAR_SOCKET names another agent's socket, such as the "
      "standalone agent's /tmp/quillmar-standalone/run/agent.sock)";
  TempDir dir;
  // A socket file left behind by an agent that is gone.
  std::string stale = dir.sub("stale.sock");
  {
    // Bound but never listening, so connecting is refused. Closing the descriptor at the end of
    // the block leaves the socket file in place, as an agent that died would.
    base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // A plain file used as a directory in the third case, which makes the connect fail with "not a
  // directory".
  std::string file = dir.write("file", "");
  struct Case {
    std::string socket, reason;
  };
  const Case cases[] = {
      {dir.sub("missing.sock"), "no such file or directory" + std::string(kHint)},
      {stale, "connection refused" + std::string(kHint)},
      {file + "/agent.sock", "not a directory"},
  };
  for (const auto& c : cases) {
    // "webserver" without arguments sends a single job that needs no payload, so the connection
    // failure is the whole result.
    Outcome r = ctl(c.socket, {"webserver"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot reach the agent at " + c.socket + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quillmar::ctl
