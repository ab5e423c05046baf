/*
 * Checks the terminal server from its frame parser up to a real shell. The WebSocket tests feed
 * hand-built frames to WsConn through an in-memory connection and compare the bytes it writes
 * back. The ticket tests call Server::ServeHTTP directly under a fake clock: they issue the
 * SHA-256 of a secret, then present the secret itself. The Session tests share one listening
 * server and drive it with a Python WebSocket client, whose printed lines are what they compare.
 * The last two tests run the Unix socket and the caged shell inside a mount namespace.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "execx/execx.h"
#include "terminal/terminal.h"
#include "terminal/ws.h"
#include "testing/fake_clock.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"

namespace quillmar::terminal {
namespace {

using namespace std::chrono_literals;

// A connection whose input is fixed bytes and whose output is kept.
class MemConn final : public httpserver::RawConn {
 public:
  explicit MemConn(std::string in) : in_(std::move(in)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // Hands out what is left, at most size bytes, and returns 0 once the input is used up.
    // WsConn::readFull turns that 0 into EOF, so a frame that is cut short ends in an error and
    // not in a hang.
    size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::string_view data, std::chrono::milliseconds) override {
    out += data;
    return base::ok();
  }
  void Close() override { closed = true; }
  void KeepAlive() override {}
  std::string out;
  bool closed = false;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// Builds one frame as a client sends it. announced replaces the length in the header without
// touching the payload, so a frame can claim more than it carries; the default UINT64_MAX stands
// for the payload's real size. A masked "hi" with OpBinary comes out as 82 82 11 22 33 44 79 4b.
std::string clientFrame(bool fin, int op, std::string_view payload, bool mask = true,
                        uint64_t announced = UINT64_MAX) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  uint64_t n = announced == UINT64_MAX ? payload.size() : announced;
  const char m = mask ? 0x80 : 0;
  // The protocol's three length forms: up to 125 in the byte itself, 126 followed by two bytes,
  // 127 followed by eight, high byte first. A length of 300 becomes 126, 01, 2c. The mask bit
  // shares its byte with the length or the marker.
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  if (!mask) return f + std::string(payload);
  // Four different key bytes, so a reader that applies the key at the wrong offset gets a wrong
  // payload.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

TEST(WebSocket, ReadsMessagesAndRefusesBadFrames) {
  const std::string mib(kMaxMessage, 'x');
  // 1 MiB does not divide by three: two fragments of 349525 bytes leave 349526 for the last, which
  // is why that one is cut with substr and not sent as another third.
  const std::string third = mib.substr(0, kMaxMessage / 3);
  struct Case {
    std::string name;
    std::string in;
    std::string err;  // empty: a message is read
    int opcode = 0;
    size_t size = 0;
    std::string out;  // what the server wrote back
  };
  // In the inputs, c2 is a final binary frame (82) with the reserved bit 40 added, and "cut short"
  // keeps the header, the key and two of five payload bytes. In the expected output, 8a is a final
  // pong, 7d its length of 125, and 88 00 a close without payload.
  const std::vector<Case> cases = {
      {"unmasked", clientFrame(true, OpBinary, "hi", false), "client frames must be masked"},
      {"reserved bits", std::string("\xc2\x80", 2) + "abcd", "reserved bits set"},
      // Only the header is there: a reader that went for the payload would meet the end instead.
      {"2 MiB announced", clientFrame(true, OpBinary, "", true, 2 << 20).substr(0, 10),
       "websocket message too large"},
      {"1 MiB in one frame", clientFrame(true, OpBinary, mib), "", OpBinary, kMaxMessage},
      {"1 MiB in fragments",
       clientFrame(false, OpBinary, third) + clientFrame(false, OpContinuation, third) +
           clientFrame(true, OpContinuation, mib.substr(2 * third.size())),
       "", OpBinary, kMaxMessage},
      {"1 MiB and one byte in fragments",
       clientFrame(false, OpText, mib) + clientFrame(true, OpContinuation, "y"),
       "websocket message too large"},
      {"ping of 125",
       clientFrame(true, OpPing, std::string(125, 'p')) + clientFrame(true, OpText, "t"), "",
       OpText, 1, "\x8a\x7d" + std::string(125, 'p')},
      {"ping of 126", clientFrame(true, OpPing, std::string(126, 'p')), "invalid control frame"},
      {"fragmented ping", clientFrame(false, OpPing, "p"), "invalid control frame"},
      {"ping between fragments",
       clientFrame(false, OpBinary, "ab") + clientFrame(true, OpPing, "P") +
           clientFrame(false, OpContinuation, "cd") + clientFrame(true, OpContinuation, "ef"),
       "", OpBinary, 6, "\x8a\x01P"},
      {"lone continuation", clientFrame(true, OpContinuation, "x"),
       "unexpected continuation frame"},
      {"opcode 3", clientFrame(true, 3, "x"), "unknown opcode 3"},
      {"close", clientFrame(true, OpClose, "\x03\xe8"), "EOF", 0, 0, std::string("\x88\x00", 2)},
      {"bad close code is still a close", clientFrame(true, OpClose, "\x00\x01"), "EOF", 0, 0,
       std::string("\x88\x00", 2)},
      {"cut short", clientFrame(true, OpBinary, "hello").substr(0, 8), "EOF"},
  };
  for (const auto& c : cases) {
    MemConn conn(c.in);
    WsConn ws(conn);
    auto msg = ws.Read();
    if (c.err.empty()) {
      ASSERT_TRUE(msg.ok()) << c.name << ": " << msg.error().message();
      EXPECT_EQ(msg->opcode, c.opcode) << c.name;
      EXPECT_EQ(msg->payload.size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(msg.ok()) << c.name;
      EXPECT_EQ(msg.error().message(), c.err) << c.name;
    }
    // Compared for refused input too: a bad frame must draw no reply, while a close is answered
    // before Read returns EOF.
    EXPECT_EQ(conn.out, c.out) << c.name;
  }
}

TEST(WebSocket, WritesLengthsAndHandshake) {
  struct Case {
    size_t n;
    std::string head;
  };
  // The sizes sit on both sides of each change of length form. Heads with zero bytes in them are
  // given an explicit length, since a plain literal would end at its first zero byte.
  const Case cases[] = {
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    MemConn conn("");
    WsConn ws(conn);
    ASSERT_TRUE(ws.Write(OpBinary, std::string(c.n, 'z')).ok());
    EXPECT_EQ(conn.out.substr(0, c.head.size()), c.head) << c.n;
    EXPECT_EQ(conn.out.size(), c.head.size() + c.n);
  }
  MemConn conn("");
  WsConn ws(conn);
  ws.Close("session ended");
  // 0f is the payload length: two bytes of status 03 e8 (1000) and the 13 characters of the
  // reason. With the two header bytes that makes 17.
  EXPECT_EQ(conn.out, std::string("\x88\x0f\x03\xe8session ended", 17));
  EXPECT_TRUE(conn.closed);

  // The sample key and its answer from RFC 6455.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  httpserver::Request req;
  req.method = "GET";
  // Header names and values come in mixed case, and Upgrade is one of two tokens in its list,
  // because clients may send them that way and must still be accepted.
  req.headers = {{"connection", "keep-alive, Upgrade"},
                 {"UPGRADE", "WebSocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "k"}};
  EXPECT_TRUE(IsHandshake(req));
  req.headers[2].second = "8";
  EXPECT_FALSE(IsHandshake(req));
}

// Issue is given this hash in lowercase hex, 64 digits long, and the request later carries the
// plain secret. Both sides of a ticket in these tests have to go through here.
std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::hex_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Every account but "nobodyhere" and "sftponly" may open a terminal as uid; shells are bash.
class TestShells final : public ShellHost {
 public:
  explicit TestShells(int uid) : uid_(uid) { shells_.Shell = "/bin/bash"; }
  // Answers from the name alone, without looking in the system's account database. The two refused
  // names let the tests check that Issue passes a Lookup error on unchanged.
  base::Result<Account> Lookup(const std::string& name) const override {
    if (name == "nobodyhere") return base::Error("terminal needs a caged account");
    if (name == "sftponly") return base::Error("shell access is disabled for sftponly");
    return Account{uid_, uid_};
  }
  // The real CagedShells starts the process; just its Shell was changed in the constructor.
  base::Result<pid_t> Spawn(const Account& acct, int slave) const override {
    return shells_.Spawn(acct, slave);
  }

 private:
  int uid_;
  CagedShells shells_;
};

// Has the path, origin and ticket of a terminal request but no Upgrade headers. With a valid
// ticket it therefore ends in 400 "not a websocket handshake", and that answer tells a test that
// the ticket was accepted.
httpserver::Request wsRequest(std::string_view secret, std::string origin = "http://127.0.0.1:2090",
                              std::string host = "127.0.0.1:2090") {
  httpserver::Request req;
  req.method = "GET";
  req.path = "/panel/terminal/ws";
  req.query = "t=" + std::string(secret);
  req.headers = {{"Host", host}, {"Origin", origin}};
  return req;
}

TEST(Tickets, IssueAndTake) {
  testing::FakeClock clock;
  TestShells shells(testing::free_id());
  Server srv(shells, nullptr, clock);
  const std::string hash = sha256Hex("s1");
  struct Case {
    std::string user, hash, err;
  };
  // The first hash is one digit short and the second is the right hash in capitals, so neither may
  // pass. The later rows have a good hash and fail on the account.
  const Case cases[] = {
      {"alice", base::to_lower_ascii(hash).substr(0, 63), "invalid ticket"},
      {"alice",
       [&] {
         std::string up = hash;
         for (char& c : up) c = static_cast<char>(std::toupper(c));
         return up;
       }(),
       "invalid ticket"},
      {"Alice", hash,
       "invalid username \"Alice\": 2-16 chars, lowercase letters and digits, must start with a "
       "letter"},
      {"nobodyhere", hash, "terminal needs a caged account"},
      {"sftponly", hash, "shell access is disabled for sftponly"},
  };
  for (const auto& c : cases) {
    auto r = srv.Issue(c.user, c.hash);
    ASSERT_FALSE(r.ok()) << c.user;
    EXPECT_EQ(r.error().message(), c.err);
  }

  ASSERT_TRUE(srv.Issue("alice", hash).ok());
  // Not a handshake: the ticket is used up all the same.
  auto first = srv.ServeHTTP(base::Context::background(), wsRequest("s1"));
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, "not a websocket handshake\n");
  auto again = srv.ServeHTTP(base::Context::background(), wsRequest("s1"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "the terminal link expired; open the terminal again\n");
  // The request that spent its ticket without a handshake must not leave a session counted.
  EXPECT_EQ(srv.Open(), 0);

  // Expired after 61 s; no t at all.
  ASSERT_TRUE(srv.Issue("alice", sha256Hex("s2")).ok());
  // The fake clock moves the server's time, so the expiry is tested without waiting a minute.
  clock.advance(61s);
  EXPECT_EQ(srv.ServeHTTP(base::Context::background(), wsRequest("s2")).status, 403);
  ASSERT_TRUE(srv.Issue("alice", sha256Hex("")).ok());
  auto bare = wsRequest("");
  bare.query.clear();
  EXPECT_EQ(srv.ServeHTTP(base::Context::background(), bare).status, 400);

  // 256 pending at most; expired ones make room.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(srv.Issue("bob", sha256Hex(fmt::format("p{}", i))).ok());
  // Earlier tickets must no longer count here, or the 256 issues above could not all have passed.
  // This one is the 257th.
  auto full = srv.Issue("bob", sha256Hex("one more"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "too many pending terminal sessions");
  clock.advance(61s);
  EXPECT_TRUE(srv.Issue("bob", sha256Hex("one more")).ok());
}

// The secret "zz" is never issued, so each request is refused. Both refusals carry status 403 and
// just the body tells them apart: the expired-link text means the origin check passed and the
// ticket failed, "Forbidden" means the origin itself was turned down.
TEST(Tickets, OriginAndPath) {
  testing::FakeClock clock;
  TestShells shells(testing::free_id());
  Server srv(shells, nullptr, clock);
  struct Case {
    std::string origin, host;
    bool same;
  };
  // The origin has to match the Host header exactly, port and letter case included. The "null"
  // pair shows that equal text is not enough when the origin has no scheme.
  const Case cases[] = {
      {"https://panel.example.com:2087", "panel.example.com:2087", true},
      {"https://panel.example.com", "panel.example.com:2087", false},
      {"https://panel.example.com:2087", "panel.example.com", false},
      {"https://Panel.example.com:2087", "panel.example.com:2087", false},
      {"null", "null", false},
      {"", "panel.example.com", false},
  };
  for (const auto& c : cases) {
    auto r = srv.ServeHTTP(base::Context::background(), wsRequest("zz", c.origin, c.host));
    EXPECT_EQ(r.status, 403) << c.origin;
    EXPECT_EQ(r.body,
              c.same ? "the terminal link expired; open the terminal again\n" : "Forbidden\n")
        << c.origin << " " << c.host;
  }
  auto other = wsRequest("zz");
  // One trailing slash is already another path. The origin is a matching one, so the 404 comes
  // from the path alone.
  other.path = "/panel/terminal/ws/";
  auto r = srv.ServeHTTP(base::Context::background(), other);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// The browser side, in Python's websockets: each step prints one line.
constexpr std::string_view kClient = R"PY(
import asyncio, sys, time, websockets

port, step = sys.argv[1], sys.argv[2]
secrets = sys.argv[3:]
url = lambda s: f"ws://127.0.0.1:{port}/panel/terminal/ws?t={s}"
origin = f"http://127.0.0.1:{port}"

async def until(ws, text, limit=10):
    seen = b""
    end = time.monotonic() + limit
    while text.encode() not in seen:
        m = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        if not isinstance(m, bytes):
            print("text frame!")
        seen += m
    return seen

async def closed(ws):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 15)
    except websockets.ConnectionClosed as e:
        return f"close {e.rcvd.code if e.rcvd else None} {e.rcvd.reason if e.rcvd else ''}"

async def main():
    if step == "shell":
        async with websockets.connect(url(secrets[0]), origin=origin, max_size=None) as ws:
            await ws.send('{"type":"resize","cols":80,"rows":24}')
            await ws.send('{"type":"resize","cols":501,"rows":0}')
            await ws.send(b"stty size; echo uid=$(id -u)\n")
            out = await until(ws, "uid=" + sys.argv[4])
            print("size", "24 80" in out.decode(errors="replace"))
            # A whole 1 MiB message in fragments is taken (a control message: ignored).
            await ws.send(["x" * 262144 for _ in range(4)])
            await ws.send(b"echo still-here\n")
            await until(ws, "still-here")
            print("fragments ok")
            await ws.send(b"exit\n")
            print(await closed(ws))
    elif step == "big":
        async with websockets.connect(url(secrets[0]), origin=origin) as ws:
            # The server may close before the whole message has left: the close is the answer.
            try:
                await ws.send(b"y" * (2 << 20))
            except websockets.ConnectionClosed:
                pass
            print(await closed(ws))
    elif step == "paste":
        async with websockets.connect(url(secrets[0]), origin=origin, ping_interval=None) as ws:
            await ws.send(b"y" * (1 << 20))
            print(await closed(ws))
    elif step == "idle":
        async with websockets.connect(url(secrets[0]), origin=origin, ping_interval=0.1) as ws:
            print(await closed(ws))
    elif step == "limit":
        held = [await websockets.connect(url(s), origin=origin) for s in secrets[:3]]
        try:
            await websockets.connect(url(secrets[3]), origin=origin)
        except websockets.InvalidStatusCode as e:
            print("refused", e.status_code)
        for ws in held:
            await ws.close()
    elif step == "caged":
        async with websockets.connect(url(secrets[0]), origin=origin) as ws:
            await ws.send(b'echo "cage:$(id -u):$(pwd):$(ls /home)."\n')
            await until(ws, sys.argv[4])
            await ws.send(b"exit\n")
            print("seen", await closed(ws))
    elif step == "suspend":
        async with websockets.connect(url(secrets[0]), origin=origin) as ws:
            await ws.send(b"echo ready\n")
            await until(ws, "ready\r\n")
            print("open")
            open(sys.argv[4], "w").close()
            print(await closed(ws))
    elif step == "hup":
        async with websockets.connect(url(secrets[0]), origin=origin) as ws:
            # A program that ignores the hangup and never reads the terminal (a shell that reads
            # it ends on the closed terminal by itself).
            await ws.send(b"trap '' HUP; echo trapped; exec sleep 30\n")
            await until(ws, "trapped\r\n")
        print("closed by client")

asyncio.run(main())
)PY";

// One server and its thread serve the whole suite, so sessions left over from one test would count
// in the next. Tests call waitClosed before they check or rely on the number of open sessions.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A skip is not possible for single tests from here, so this just leaves the pointers null.
    // SetUp then skips each test and TearDownTestSuite finds nothing to undo.
    if (::geteuid() != 0) return;
    uid_ = testing::free_id();
    shells_ = new TestShells(uid_);
    srv_ = new Server(*shells_);
    // Short limits keep the tests quick, and they are set before the serving thread starts, so
    // that it never reads them while they change. A step that expects another close reason has to
    // reach it before its session has been idle for 700 ms.
    srv_->Idle = 700ms;
    srv_->KillWait = 500ms;
    auto port = srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    port_ = *port;
    ctx_ = new base::Context(base::Context::background().with_cancel());
    serving_ = new std::jthread([] { (void)srv_->Serve(*ctx_); });
    dir_ = new testing::TempDir();
    script_ = dir_->write("client.py", kClient);
  }
  static void TearDownTestSuite() {
    if (ctx_ == nullptr) return;
    // The order matters: cancel lets Serve return, and deleting the jthread joins it. Only then
    // may the server go, and after it the shells and the context that it was using.
    ctx_->cancel();
    delete serving_;
    delete srv_;
    delete shells_;
    delete ctx_;
    delete dir_;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (shells run as a test uid)";
  }

  // Issues a ticket per secret and runs the client step.
  std::string client(const std::string& step, std::vector<std::string> secrets) {
    // The script sees the port as argv[1], the step as argv[2] and the secrets from argv[3] on.
    std::vector<std::string> args = {script_, std::to_string(port_), step};
    for (const auto& s : secrets) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
      // string.
      EXPECT_TRUE(srv_->Issue("alice", sha256Hex(s)).ok());
      args.push_back(s);
    }
    // With a single secret this extra argument lands in argv[4], where the script looks for it.
    // The client waits for "uid=" and the number; the echoed command line has $(id -u) in that
    // place, so just the shell's own output can match.
    if (step == "shell") args.push_back(std::to_string(uid_));
    if (step == "suspend") args.push_back(dir_->sub("suspend-open"));
    execx::OS runner;
    execx::Cmd cmd{.Name = "/usr/bin/python3", .Args = args, .Timeout = 60s};
    auto out = runner.Run(base::Context::background(), cmd);
    EXPECT_TRUE(out.ok()) << out.value.Stderr;
    return out.value.Stdout;
  }

  // Polls for about five seconds and then gives up without an error, so a test that depends on the
  // result checks Open() afterwards.
  static void waitClosed() {
    for (int i = 0; i < 500 && srv_->Open() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  static inline int uid_ = 0;
  static inline int port_ = 0;
  static inline TestShells* shells_ = nullptr;
  static inline Server* srv_ = nullptr;
  static inline base::Context* ctx_ = nullptr;
  static inline std::jthread* serving_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string script_;
};

TEST_F(Session, ShellResizeFragmentsAndExit) {
  EXPECT_EQ(client("shell", {"shell-secret"}),
            "size True\nfragments ok\nclose 1000 session ended\n");
  waitClosed();
  EXPECT_EQ(srv_->Open(), 0);
}

TEST_F(Session, LimitsAndRefusals) {
  EXPECT_EQ(client("big", {"big-secret"}), "close 1000 closed\n");
  // A paste larger than the terminal takes holds up nothing when the session ends.
  EXPECT_EQ(client("paste", {"paste-secret"}), "close 1000 closed after inactivity\n");
  // The client pings every 0.1 s and is still closed for inactivity: pings do not keep a session
  // alive. WsConn::Read answers them itself and returns no message for them.
  EXPECT_EQ(client("idle", {"idle-secret"}), "close 1000 closed after inactivity\n");
  waitClosed();
  // Three sessions are held open and the fourth is refused. The wait before it matters, as a
  // session still closing would take one of the three places.
  EXPECT_EQ(client("limit", {"l1", "l2", "l3", "l4"}), "refused 403\n");
  waitClosed();
  EXPECT_EQ(srv_->Open(), 0);
}

TEST_F(Session, ShellIgnoringHangupIsKilled) {
  // The program would sleep for 30 s, far longer than waitClosed waits, so Open() reaching 0 shows
  // that it was killed and did not end by itself.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client("hup", {"hup-secret"}), "closed by client\n");
  waitClosed();
  EXPECT_EQ(srv_->Open(), 0);
  // The slot is held until the shell is gone: SIGHUP, then the kill after the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, srv_->KillWait);
}

TEST_F(Session, SuspensionEndsTheAccountsSessions) {
  // A ticket of the account that is still pending dies with its sessions.
  const std::string pending = "pending-secret";
  ASSERT_TRUE(srv_->Issue("alice", sha256Hex(pending)).ok());
  // Runs beside the test because the client step returns only after its session has been closed,
  // and the EndSessions call below is what closes it.
  auto browser = std::async(std::launch::async, [&] { return client("suspend", {"sus-secret"}); });
  // The session is open once its shell answered (the browser says so in a file).
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(dir_->sub("suspend-open")) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // Ending another account's sessions must leave alice's alone. If it did not, the browser would
  // report "not this one" as its close reason.
  srv_->EndSessions("bob", "not this one");
  srv_->EndSessions("alice", "the account is suspended");
  EXPECT_EQ(browser.get(), "open\nclose 1000 the account is suspended\n");
  waitClosed();
  EXPECT_EQ(srv_->Open(), 0);
  // Host and Origin match, so the request gets as far as its ticket. A ticket still valid would
  // give the handshake error instead of the expired-link text.
  auto r = srv_->ServeHTTP(base::Context::background(),
                           wsRequest(pending, fmt::format("http://127.0.0.1:{}", port_),
                                     fmt::format("127.0.0.1:{}", port_)));
  EXPECT_EQ(r.body, "the terminal link expired; open the terminal again\n");
}

// The agent's socket: in a directory of root's own, for root's connections only, and a cap on
// connections that have not become sessions.
TEST(Socket, RootOnlyAndCapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the socket's directory is root's)";
  const int uid = testing::free_id();
  testing::InMountNamespace({.tmpfs = {"/run"}}, [&] {
    TestShells shells(uid);
    Server srv(shells);
    // A directory somebody made beforehand is taken back.
    ASSERT_EQ(::mkdir("/run/quillmar", 0755), 0);
    // Wide open and owned by the test account, the worst state Listen could find. The checks below
    // expect it to be root's with mode 0700 again.
    ASSERT_EQ(::mkdir("/run/quillmar/terminal", 0777), 0);
    ASSERT_EQ(::chown("/run/quillmar/terminal", uid, uid), 0);
    ASSERT_TRUE(srv.Listen(kSocketPath).ok());
    auto ctx = base::Context::background().with_cancel();
    std::jthread serving([&] { (void)srv.Serve(ctx); });
    struct stat st {};
    ASSERT_EQ(::stat("/run/quillmar/terminal", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(std::string(kSocketPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Returns an empty descriptor when the connection is refused, which both the forked child and
    // the loops below test for. The address is zeroed first, so the copied path ends in a zero
    // byte.
    auto dial = [] {
      base::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::copy(kSocketPath.begin(), kSocketPath.end(), sa.sun_path);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return base::unique_fd();
      return fd;
    };
    // An account cannot reach it.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, since the process may no longer change it once it has given up root.
      // Exit status 2 means the switch failed, 1 that the socket let the account in, 0 that it was
      // refused. _exit keeps the child from running the test's destructors.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      ::_exit(dial() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Hundreds of connections that never send a request: the oldest make room for new ones,
    // and a request still gets its answer.
    std::vector<base::unique_fd> silent;
    for (int i = 0; i < 400; ++i) {
      auto fd = dial();
      ASSERT_TRUE(fd) << i;
      silent.push_back(std::move(fd));
    }
    auto fd = dial();
    ASSERT_TRUE(fd);
    // Connection: close makes the server end the connection after its answer, and that end stops
    // the read loop below.
    const std::string req = "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // After 10 s without data read fails, so a server that does not answer fails the test and does
    // not hang it.
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) answer.append(buf, n);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    size_t closed = 0;
    for (auto& s : silent) {
      pollfd p{s.get(), POLLIN, 0};
      char c;
      // A readable socket on which recv returns 0 has been closed by the server. Zero poll time
      // and MSG_DONTWAIT keep connections that are still open from blocking the count.
      if (::poll(&p, 1, 0) == 1 && ::recv(s.get(), &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    // Up to Total connections may stay open, with 64 more allowed for. Were Total 100, at least
    // 400 - 100 - 64 = 236 would have to be closed. The subtraction is unsigned, so silent must
    // hold no fewer than Total + 64.
    EXPECT_GE(closed, silent.size() - static_cast<size_t>(srv.Total) - 64) << closed;
    // Has to come before the end of the block, where the jthread's destructor joins a Serve that
    // returns on this cancel.
    ctx.cancel();
  });
}

// The agent's own shell host: the login shell of the built cage launcher, as a caged account.
TEST(Caged, ShellThroughTheLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the launcher is set-user-id root)";
  // The path starts from the test binary itself, so the working directory does not matter.
  const std::string built = (std::filesystem::canonical("/proc/self/exe").parent_path() /
                             "../../cmd/quillmar-cage/quillmar-cage")
                                .lexically_normal();
  ASSERT_TRUE(std::filesystem::exists(built)) << built;
  const int uid = testing::free_id();
  testing::TempDir dir;
  const std::string script = dir.write("client.py", kClient);
  testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local", "/opt"},
       .keep = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/login.defs",
                "/etc/default", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/bash.bashrc",
                "/etc/profile"}},
      [&] {
        namespace fs = std::filesystem;
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, "/usr/local/sbin/quillmar-cage");
        ASSERT_EQ(::chmod("/usr/local/sbin/quillmar-cage", 04755), 0);
        fs::create_symlink("quillmar-cage", "/usr/local/sbin/quillmar-cage-shell");
        const std::string ids = std::to_string(uid);
        if (!testing::must_run({"/usr/sbin/groupadd", "-g", ids, "alice"}) ||
            !testing::must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d",
                                "/home/alice", "-s", "/bin/bash", "alice"})) {
          return;
        }
        for (auto [path, mode] : {std::pair{"/home/alice", 0711}, {"/home/alice/tmp", 01777}}) {
          fs::create_directories(path);
          ASSERT_EQ(::chown(path, uid, uid), 0);
          ASSERT_EQ(::chmod(path, mode), 0);
        }
        fs::create_directories("/etc/quillmar");
        // Doubled braces come out of fmt as single ones, and {0} puts the same number in as uid
        // and gid. The temporary stream is destroyed at the end of the statement, so the file is
        // written and closed before its mode changes.
        std::ofstream("/etc/quillmar/cage.json") << fmt::format(
            R"({{"users": {{"alice": {{"uid": {0}, "gid": {0}, "home": "/home/alice", "shell": true}}}}}})",
            uid);
        ASSERT_EQ(::chmod("/etc/quillmar/cage.json", 0600), 0);

        // Unlike TestShells, this keeps the default Shell and looks the account up for real, which
        // is why alice was created above.
        CagedShells shells;
        Server srv(shells);
        auto port = srv.Listen("127.0.0.1:0");
        ASSERT_TRUE(port.ok());
        auto ctx = base::Context::background().with_cancel();
        std::jthread serving([&] { (void)srv.Serve(ctx); });
        ASSERT_TRUE(srv.Issue("alice", sha256Hex("caged-secret")).ok());
        // Inside the cage: the account's uid, its home, and no other home in sight.
        execx::OS runner;
        // The client waits for the uid, the home and the list of homes as one text. The colon
        // before alice and the dot after it leave no room for a second name in /home, and the
        // echoed command cannot match as it still holds the $(...) parts.
        auto out = runner.Run(base::Context::background(),
                              {.Name = "/usr/bin/python3",
                               .Args = {script, std::to_string(*port), "caged", "caged-secret",
                                        fmt::format("cage:{}:/home/alice:alice.", uid)},
                               .Timeout = 60s});
        EXPECT_TRUE(out.ok()) << out.value.Stderr;
        EXPECT_EQ(out.value.Stdout, "seen close 1000 session ended\n");
        ctx.cancel();
      });
}

}  // namespace
}  // namespace quillmar::terminal
