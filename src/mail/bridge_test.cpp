// The sendmail bridge on its real socket, with the cage launcher's sendmail client run as test
// accounts and a stand-in /usr/sbin/sendmail that records what it was given; and the rebuilding
// of sendmail command lines.
#include "mail/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/spawn.h"
#include "testing/fake_account_domains.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using ::testing::ElementsAreArray;

// ---- The command line --------------------------------------------------------------------------

TEST(SendmailArgs, RebuildAndRefuse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> argv;  // when accepted
    std::string err = {};           // when refused
  };
  std::vector<std::string> many = {"--"};
  for (int i = 0; i < 500; ++i) many.push_back(fmt::format("r{}@example.com", i));
  std::vector<std::string> many_argv = {"-i"};
  many_argv.insert(many_argv.end(), many.begin(), many.end());
  std::vector<std::string> too_many = many;
  too_many.back() += ",x@example.com";

  const Case cases[] = {
      {{"-t", "-i"}, {"-i", "-t"}},
      {{"-f", " <a@b.example> ", "x@c.example, y@c.example", "z@c.example"},
       {"-i", "-f", "a@b.example", "--", "x@c.example", "y@c.example", "z@c.example"}},
      {{"-ra@b.example", "-f", "<>", "-t"}, {"-i", "-t"}},
      {{"-FAnn Smith", "-N", "SUCCESS,Delay", "-B", "8bitmime", "-oQ/tmp", "-odq", "-v", "x@c"},
       {"-i", "-F", "Ann Smith", "-N", "success,delay", "-B", "8BITMIME", "--", "x@c"}},
      {{"-t", "--", "-t"}, {}, "invalid recipient \"-t\""},
      {many, many_argv},
      {too_many, {}, "too many recipients"},
      {{"x@c", "-f"}, {}, "option -f needs a value"},
      {{"-bs"}, {}, "option -bs is not supported"},
      {{"-", "x@c"}, {}, "option - is not supported"},
      {{}, {}, "no recipients"},
      {{"-i", "-oi", "-odb", "-om", ",", " "}, {}, "no recipients"},
      {{"-f", "a b@c"}, {}, "invalid sender address \"a b@c\""},
      {{"-f", "-x@c", "y@c"}, {}, "invalid sender address \"-x@c\""},
      {{"-f", "a@-c"}, {}, "invalid sender address \"a@-c\""},
      {{"-F", "Ann\tSmith", "x@c"}, {}, "invalid full name"},
      {{"-F", std::string(201, 'a'), "x@c"}, {}, "invalid full name"},
      {{"-N", "never,success", "x@c"}, {}, "invalid -N value"},
      {{"-B9BIT", "x@c"}, {}, "invalid -B value"},
      {{"a<b@c"}, {}, "invalid recipient \"a<b@c\""},
      {{"x@c,-y@c"}, {}, "invalid recipient \"-y@c\""},
  };
  for (const auto& c : cases) {
    SendmailCall call;
    auto err = ParseSendmailArgs(c.args, call);
    const std::string what = base::join(c.args, " ").substr(0, 80);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << what << ": " << err->msg;
      EXPECT_THAT(call.Argv(), ElementsAreArray(c.argv)) << what;
    } else {
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err->code, 64) << what;
      EXPECT_EQ(err->msg, c.err) << what;
    }
  }
}

// ---- The bridge --------------------------------------------------------------------------------

const int kAlice = quillmar::testing::free_id();
const int kBob = quillmar::testing::free_id();
const int kCarol = quillmar::testing::free_id();  // home outside /home
constexpr int kSystem = 999;
constexpr const char* kClient = "/usr/local/sbin/quillmar-cage";
constexpr const char* kRecord = "/run/record";

std::string builtLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The stand-in sendmail: records who ran it with what, then acts as /run/record/mode says.
constexpr const char* kStandIn = R"SH(#!/bin/sh
r=/run/record
env > $r/env
{ id -u; id -g; id -G; pwd; } > $r/who
printf '%s\n' "$@" > $r/argv
case "$(cat $r/mode)" in
  fail) printf '  postdrop: warning: unable to look up public/pickup  \n'; exit 67 ;;
  silent) exit 69 ;;
  hang) exec sleep 60 ;;
esac
exec cat > $r/input
)SH";

struct Sent {
  std::string err;
  int status = -1;
};

// The cage launcher's sendmail entry point, run as uid with args and the message on its input;
// mode tells the stand-in sendmail how to behave.
Sent send(int uid, std::vector<std::string> args, std::string_view message = "Subject: x\n\nhi\n",
          std::string_view mode = "") {
  fs::remove_all(kRecord);
  fs::create_directories(kRecord);
  fs::permissions(kRecord, fs::perms::all | fs::perms::sticky_bit);
  writeFile(std::string(kRecord) + "/mode", mode, 0644);
  execx::Spawn s;
  s.Path = kClient;
  s.Argv = {"sendmail"};
  s.Argv.insert(s.Argv.end(), args.begin(), args.end());
  s.UID = uid;
  s.GID = uid;
  execx::Collected c;
  auto ctx = base::Context::background().with_timeout(60s);
  auto r = execx::RunPiped(ctx, s, {.Input = message, .KillGroupOnExit = true}, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return {c.Stderr, c.Status.Signal ? -c.Status.Signal : c.Status.Code};
}

std::vector<std::string> recorded(const std::string& name) {
  std::string text = read_file(fmt::format("{}/{}", kRecord, name));
  auto lines = base::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A client of its own, as uid: sends data, half-closes and reads the answer line.
std::string rawExchange(int uid, const std::string& data) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kSendmailSocket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  return got;
}

// 32 connections of a test account that say nothing, then a 33rd: its answer.
std::string answerWhenFull() {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(kAlice, kAlice, kAlice) != 0 || ::setresuid(kAlice, kAlice, kAlice) != 0) {
      ::_exit(1);
    }
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kSendmailSocket);
    int last = -1;
    for (int i = 0; i < 33; ++i) {
      last = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(last, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    }
    struct timeval tv = {30, 0};
    ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::read(last, buf, sizeof buf);
    if (n > 0) (void)!::write(out[1], buf, n);
    ::_exit(0);  // closes the 32 others
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// The node: accounts alice, bob and carol, the launcher, the stand-in sendmail, and the bridge
// serving until the body returns.
void withBridge(SendmailBridge bridge, const std::function<void()>& body, bool stand_in = true) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string built = builtLauncher();
  ASSERT_TRUE(fs::exists(built)) << built;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local"}, .keep = {"/etc"}}, [&] {
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, kClient);
        for (auto [name, id] : {std::pair{"alice", kAlice}, {"bob", kBob}, {"carol", kCarol}}) {
          std::string ids = std::to_string(id);
          const std::string home =
              id == kCarol ? std::string("/var/lib/carol") : fmt::format("/home/{}", name);
          if (!must_run({"/usr/sbin/groupadd", "-g", ids, name}) ||
              !must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d", home, name})) {
            return;
          }
        }
        // The stand-in at the Postfix path, over an overlay of /usr/sbin.
        if (stand_in) {
          fs::create_directories("/var/lib/overlay/upper");
          fs::create_directories("/var/lib/overlay/work");
          ASSERT_EQ(::mount("overlay", "/usr/sbin", "overlay", 0,
                            "lowerdir=/usr/sbin,upperdir=/var/lib/overlay/upper,"
                            "workdir=/var/lib/overlay/work"),
                    0);
          fs::remove("/usr/sbin/sendmail");
          writeFile("/usr/sbin/sendmail", kStandIn, 0755);
        }

        auto ctx = base::Context::background().with_cancel();
        base::Result<void> served = base::ok();
        std::jthread serving([&] { served = bridge.Serve(ctx); });
        for (int i = 0; i < 500 && !fs::exists(kSendmailSocket); ++i)
          std::this_thread::sleep_for(10ms);
        body();
        ctx.cancel();
        serving.join();
        EXPECT_TRUE(served.ok()) << served.error().message();
        if (stand_in) ::umount2("/usr/sbin", MNT_DETACH);
      });
}

SendmailBridge withDomains() {
  static const quillmar::testing::FakeAccountDomains domains = [] {
    quillmar::testing::FakeAccountDomains d;
    d.domains[kAlice] = {"alice.example", "Alice-Two.example"};
    d.domains[kBob] = {"bob.example"};
    return d;
  }();
  SendmailBridge b;
  b.Domains = &domains;
  return b;
}

TEST(SendmailBridge, ServesCagedAccounts) {
  SendmailBridge bridge = withDomains();
  bridge.PerUser = 64;  // alice alone fills the bridge below
  withBridge(bridge, [] {
    struct stat st {};
    ASSERT_EQ(::stat(kSendmailSocket, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666);

    // Who runs sendmail, where, with what environment, and the message as sent.
    Sent plain = send(kAlice, {"-t", "-i"});
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.status, 0);
    EXPECT_THAT(recorded("argv"), ElementsAreArray({"-i", "-t"}));
    const std::string alice = std::to_string(kAlice);
    EXPECT_THAT(recorded("who"), ElementsAreArray({alice, alice, alice, std::string("/")}));
    std::vector<std::string> env;
    for (const auto& e : recorded("env"))
      if (!e.starts_with("PWD=") && !e.starts_with("OLDPWD=")) env.push_back(e);
    std::sort(env.begin(), env.end());
    EXPECT_THAT(env, ElementsAreArray({"HOME=/home/alice", "LOGNAME=alice",
                                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "USER=alice"}));
    EXPECT_EQ(read_file(std::string(kRecord) + "/input"), "Subject: x\n\nhi\n");

    // A sender is kept only for the calling account's own mail domains.
    struct Case {
      int uid;
      std::vector<std::string> args;
      std::vector<std::string> argv;
    };
    const Case senders[] = {
        {kAlice,
         {"-f", "<info@alice.example>", "x@dest.example,y@dest.example"},
         {"-i", "-f", "info@alice.example", "--", "x@dest.example", "y@dest.example"}},
        {kAlice,
         {"-finfo@ALICE-TWO.example", "x@d"},
         {"-i", "-f", "info@ALICE-TWO.example", "--", "x@d"}},
        {kAlice, {"-f", "info@bob.example", "x@d"}, {"-i", "--", "x@d"}},
        {kAlice, {"-r", "alice", "x@d"}, {"-i", "--", "x@d"}},
        {kBob, {"-r", "info@bob.example", "x@d"}, {"-i", "-f", "info@bob.example", "--", "x@d"}},
        {kBob, {"-f", "info@alice.example", "-t"}, {"-i", "-t"}},
    };
    for (const auto& c : senders) {
      Sent r = send(c.uid, c.args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(recorded("argv"), ElementsAreArray(c.argv)) << c.args[1];
    }

    // A message of exactly 30 MiB is handed over whole.
    const std::string max(31457280, 'm');
    Sent big = send(kAlice, {"x@d"}, max);
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_TRUE(read_file(std::string(kRecord) + "/input") == max);

    // Refusals, and sendmail's own failures, as the client reports them.
    struct Refusal {
      int uid;
      std::vector<std::string> args;
      std::string mode;
      std::string err;
      int status;
    };
    const Refusal refusals[] = {
        {kSystem, {"-t"}, "", "not available for system users", 77},
        {kCarol, {"-t"}, "", "not available for this user", 77},
        {kAlice, {"-bs"}, "", "option -bs is not supported", 64},
        {kAlice, {}, "", "no recipients", 64},
        {kAlice, {"-t"}, "fail", "postdrop: warning: unable to look up public/pickup", 67},
        {kAlice, {"-t"}, "silent", "exit status 69", 69},
    };
    for (const auto& c : refusals) {
      Sent r = send(c.uid, c.args, "Subject: x\n\nhi\n", c.mode);
      EXPECT_EQ(r.err, "sendmail: " + c.err + "\n") << c.err;
      EXPECT_EQ(r.status, c.status) << c.err;
    }

    // What the launcher's client never sends: a 31st MiB, 201 arguments, a line without end.
    writeFile(std::string(kRecord) + "/mode", "", 0644);
    std::vector<std::string> args(201, "x@d");
    const std::string line201 = fmt::format("{{\"args\":[\"{}\"]}}\n", base::join(args, "\",\""));
    args.pop_back();
    const std::string line200 = fmt::format("{{\"args\":[\"{}\"]}}\n", base::join(args, "\",\""));
    EXPECT_EQ(rawExchange(kAlice, line200 + "hi\n"), "{\"ok\":true}\n");
    EXPECT_EQ(rawExchange(kAlice, line201 + "hi\n"),
              "{\"code\":64,\"error\":\"bad request\",\"ok\":false}\n");
    EXPECT_EQ(rawExchange(kAlice, std::string(65536, ' ')),
              "{\"code\":64,\"error\":\"bad request\",\"ok\":false}\n");
    EXPECT_EQ(rawExchange(kAlice, "{\"args\":[\"x@d\"]}\n" + max + "x"),
              "{\"code\":73,\"error\":\"message is larger than 30 MB\",\"ok\":false}\n");

    // The 33rd connection at once.
    EXPECT_EQ(answerWhenFull(),
              "{\"code\":75,\"error\":\"mail service is busy, try again later\",\"ok\":false}\n");
    // The places come back.
    EXPECT_EQ(send(kAlice, {"-t"}).status, 0);
  });
}

// A child of the test, as uid, that opens n connections and sends nothing on them; wait() gives,
// for each connection in the order opened, the milliseconds until the bridge closed it and the
// answer it had written.
class IdleClient {
 public:
  struct Closed {
    int64_t ms;
    std::string answer;
  };

  IdleClient(int uid, int n) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      struct sockaddr_un a {};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, kSendmailSocket);
      std::vector<int> fds;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        fds.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
        if (::connect(fds.back(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
      }
      // All of them watched at once, each until the bridge closes it (30 s at most).
      std::vector<std::string> answers(n);
      std::vector<int64_t> ms(n, -1);
      for (int open = n; open > 0;) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 30000) <= 0) ::_exit(3);
        for (int i = 0; i < n; ++i) {
          if (p[i].revents == 0) continue;
          char buf[4096];
          ssize_t got = ::read(fds[i], buf, sizeof buf);
          if (got > 0) {
            answers[i].append(buf, got);
            continue;
          }
          ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
          ::close(fds[i]);
          fds[i] = -1;  // poll passes over it from now on
          --open;
        }
      }
      std::string report;
      for (int i = 0; i < n; ++i) {
        if (!answers[i].empty() && answers[i].back() == '\n') answers[i].pop_back();
        report += fmt::format("{} {}\n", ms[i], answers[i]);
      }
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  std::vector<Closed> wait() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_EQ(status, 0);
    std::vector<Closed> closed;
    for (const auto& line : base::split(got, "\n")) {
      if (line.empty()) continue;
      const auto sp = line.find(' ');
      closed.push_back({std::stoll(line.substr(0, sp)), line.substr(sp + 1) + "\n"});
    }
    return closed;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One account that opens connections and sends nothing holds at most its share of the places,
// and only until the start deadline: the mail of others goes through meanwhile, and its own
// further mail is refused as a temporary failure, never lost.
TEST(SendmailBridge, OneAccountCannotHoldThePlaces) {
  SendmailBridge bridge;
  bridge.StartDeadline = 3s;
  withBridge(bridge, [] {
    IdleClient hog(kAlice, 40);
    // The hog's own sendmail, with a message larger than the socket's buffers: the bridge answers
    // without reading it, and the client reports that answer.
    Sent extra = send(kAlice, {"x@d"}, std::string(1 << 20, 'm'));
    EXPECT_EQ(extra.err, "sendmail: too many connections from this user, try again later\n");
    EXPECT_EQ(extra.status, 75);
    Sent other = send(kBob, {"-t"});
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(read_file(std::string(kRecord) + "/input"), "Subject: x\n\nhi\n");

    const auto closed = hog.wait();
    ASSERT_EQ(closed.size(), 40u);
    int refused = 0, idle = 0;
    for (const auto& c : closed) {
      if (c.answer ==
          "{\"code\":75,\"error\":\"too many connections from this user, try again "
          "later\",\"ok\":false}\n") {
        EXPECT_LT(c.ms, 2500) << "refused at once";
        ++refused;
      } else {
        EXPECT_EQ(c.answer,
                  "{\"code\":75,\"error\":\"read request: read unix "
                  "/run/quillmar-sendmail/sendmail.sock-\\u003e@: i/o timeout\",\"ok\":false}\n");
        EXPECT_GE(c.ms, 2500) << "closed at the start deadline";
        EXPECT_LT(c.ms, 15000) << "closed at the start deadline";
        ++idle;
      }
    }
    EXPECT_EQ(refused, 36);
    EXPECT_EQ(idle, 4);
    // The places came back.
    Sent again = send(kAlice, {"-t"});
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
  });
}

TEST(SendmailBridge, RunTimeLimit) {
  SendmailBridge b;
  b.RunLimit = 1s;
  withBridge(b, [] {
    Sent r = send(kAlice, {"-t"}, "Subject: x\n\nhi\n", "hang");
    EXPECT_EQ(r.err, "sendmail: signal: killed\n");
    EXPECT_EQ(r.status, 75);
  });
}

// Postfix's own sendmail: a message cut off by the bridge leaves nothing in the queue.
TEST(SendmailBridge, PostfixQueuesOnlyWholeMessages) {
  if (!fs::exists("/usr/sbin/postdrop")) GTEST_SKIP() << "needs postfix";
  withBridge(
      {},
      [] {
        const std::string maildrop = "/var/spool/postfix/maildrop";
        ASSERT_EQ(::mount("tmpfs", "/etc/postfix", "tmpfs", 0, "mode=0755"), 0);
        writeFile("/etc/postfix/main.cf", "myhostname = node.example\ncompatibility_level = 3.6\n",
                  0644);
        ASSERT_EQ(::mount("tmpfs", maildrop.c_str(), "tmpfs", 0, "mode=01730"), 0);
        must_run({"/bin/chown", "postfix:postdrop", maildrop});
        auto queued = [&] {
          std::vector<std::string> modes;
          for (const auto& e : fs::directory_iterator(maildrop)) {
            struct stat st {};
            EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
            modes.push_back(fmt::format("{:o}", st.st_mode & 0777));
          }
          return modes;
        };
        const std::string line = "{\"args\":[\"x@example.com\"]}\n";
        EXPECT_EQ(rawExchange(kAlice, line + std::string(31457281, 'm')),
                  "{\"code\":73,\"error\":\"message is larger than 30 MB\",\"ok\":false}\n");
        // postdrop, its input cut, removes its file.
        for (int i = 0; i < 500 && !queued().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(queued().empty());
        Sent r = send(kAlice, {"-f", "a@alice.example", "x@example.com"});
        EXPECT_EQ(r.status, 0) << r.err;  // pickup is not running: a warning, not a failure
        EXPECT_THAT(queued(), ElementsAreArray({"744"}));  // complete and ready for pickup
      },
      false);
}

}  // namespace
}  // namespace quillmar::mail
