#include "firewall/watcher.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "testing/fake_clock.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Context& watcherBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// The defaults of login-failure blocking.
LFD lfdDefaults() {
  return {.enabled = true,
          .ssh = 5,
          .ftp = 10,
          .mail = 0,
          .interval = 3600,
          .block_seconds = 3600,
          .perm_after = 4};
}

// The firewall's side of a block: strikes kept in memory, blocks recorded as text.
class FakeFirewall final : public Blocker {
 public:
  void lock() override {
    mu_.lock();
    held_ = true;
  }
  void unlock() override {
    held_ = false;
    mu_.unlock();
  }
  bool blockable(std::string_view ip) override {
    EXPECT_TRUE(held_);
    return enabled && !protected_ips.contains(std::string(ip));
  }
  std::int64_t strike(std::string_view ip, base::Time at) override {
    EXPECT_TRUE(held_);
    auto& s = strikes[std::string(ip)];
    s.push_back(at);
    return static_cast<std::int64_t>(s.size());
  }
  base::Result<void> autoDeny(const base::Context&, std::string_view ip, std::string_view service,
                              std::string_view detail, std::string_view comment,
                              base::Time) override {
    EXPECT_TRUE(held_);
    strikes.erase(std::string(ip));
    blocks.push_back(fmt::format("auto {} {} [{}] [{}]", ip, service, detail, comment));
    if (fail) return base::Error("load firewall rules: nft: exit status 1");
    return base::ok();
  }
  base::Result<void> tempDeny(const base::Context&, std::string_view ip,
                              std::chrono::seconds duration, std::string_view comment,
                              std::string_view source) override {
    EXPECT_TRUE(held_);
    blocks.push_back(fmt::format("temp {} {}s [{}] {}", ip, duration.count(), comment, source));
    if (fail) return base::Error("load firewall rules: nft: exit status 1");
    return base::ok();
  }

  bool enabled = true;
  bool fail = false;
  std::set<std::string> protected_ips;
  std::map<std::string, std::vector<base::Time>> strikes;
  std::vector<std::string> blocks;

 private:
  std::mutex mu_;
  bool held_ = false;
};

struct Fixture {
  Fixture() : log([this](std::string_view line) { logs.emplace_back(line); }, clock) {}

  FakeFirewall fw;
  execx::OS run;
  quillmar::testing::FakeClock clock;
  std::vector<std::string> logs;
  base::Logger log;
};

// A syslog line as rsyslog writes it.
std::string syslog(std::string_view msg) {
  return fmt::format("Dec 15 05:00:00 node1 {}\n", msg);
}

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Runs body with empty, private log files, on a node without a journal.
void withLogs(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/log", "/run"}}, [&] {
    for (auto p : {Watcher::kSecureLog, Watcher::kMessagesLog, Watcher::kMailLog}) {
      append(std::string(p), "");
    }
    body();
  });
}

// The address each line yields: the daemon's own, never one written into a user name, a client's
// disconnect reason or a logged command.
TEST(Patterns, TakeTheDaemonsAddressOnly) {
  struct Case {
    Service service;
    std::string msg;
    std::string want;  // empty: not a failure
  };
  const std::vector<Case> cases = {
      {Service::SSH, "sshd[10]: Failed password for root from 198.51.100.7 port 2201 ssh2",
       "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: Failed publickey for root from 2001:db8::7 port 2201 ssh2: ED25519 "
       "SHA256:abcDEF0123",
       "2001:db8::7"},
      {Service::SSH, "sshd[10]: Invalid user admin from 198.51.100.7 port 50000", "198.51.100.7"},
      {Service::SSH, "sshd[10]: Invalid user admin from 198.51.100.7", "198.51.100.7"},
      {Service::SSH, "sshd[10]: Invalid user  from 198.51.100.7 port 1", "198.51.100.7"},
      // Bytes that are not UTF-8 hide nothing.
      {Service::SSH, "sshd[10]: Invalid user \xff\xfe from 198.51.100.7 port 1", "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: error: maximum authentication attempts exceeded for root from 198.51.100.7 "
       "port 22 ssh2 [preauth]",
       "198.51.100.7"},
      // The failed password of an invalid user: its Invalid user line counts instead.
      {Service::SSH,
       "sshd[10]: Failed password for invalid user admin from 198.51.100.7 port 2 ssh2", ""},
      {Service::SSH, "sshd[10]: Accepted password for root from 198.51.100.7 port 2 ssh2", ""},
      // User names that name another address.
      {Service::SSH, "sshd[10]: Invalid user x from 203.0.113.9 from 198.51.100.7 port 50000",
       "198.51.100.7"},
      {Service::SSH, "sshd[10]: Invalid user x from 203.0.113.9 port 1 from 198.51.100.7",
       "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: Invalid user x from 203.0.113.9 port 1 [preauth] from 198.51.100.7 port 7",
       "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: Failed password for x from 203.0.113.9 port 1 ssh2 from 198.51.100.7 port 22 "
       "ssh2",
       "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: error: maximum authentication attempts exceeded for invalid user x from "
       "203.0.113.9 port 1 ssh2 from 198.51.100.7 port 22 ssh2 [preauth]",
       "198.51.100.7"},
      {Service::SSH,
       "sshd[10]: Invalid user sshd[1]: Invalid user y from 203.0.113.9 from 198.51.100.7 port 9",
       "198.51.100.7"},
      // A whole failure line sent as the client's disconnect reason.
      {Service::SSH,
       "sshd[10]: Received disconnect from 198.51.100.7 port 5:11: sshd[1]: Invalid user x from "
       "203.0.113.9 port 1 [preauth]",
       ""},
      {Service::SSH,
       "sshd[10]: Connection closed by invalid user sshd[1]: Failed password for x from "
       "203.0.113.9 port 1 ssh2: A B 198.51.100.7 port 5 [preauth]",
       ""},

      // A failure line that a local user sends with logger: the program field is the user's.
      {Service::SSH, "root: sshd[1]: Failed password for root from 192.0.2.99 port 22 ssh2", ""},
      {Service::SSH, "eve: sshd[1]: Failed password for root from 2001:db8::99 port 22 ssh2", ""},
      {Service::SSH, "eve[4242]: sshd[1]: Invalid user x from 192.0.2.99 port 22", ""},
      {Service::FTP,
       "eve: pure-ftpd: (?@192.0.2.99) [WARNING] Authentication failed for user [bob]", ""},
      {Service::Mail,
       "eve: dovecot: imap-login: Disconnected (auth failed, 1 attempts in 2 secs): user=<b>, "
       "method=PLAIN, rip=192.0.2.99, lip=192.0.2.1",
       ""},
      {Service::Mail,
       "eve: postfix/smtpd[1]: warning: unknown[2001:db8::99]: SASL LOGIN authentication failed: "
       "x",
       ""},
      // An address ends at any white space.
      {Service::SSH, "sshd[10]: Invalid user a from 198.51.100.7\v", ""},
      {Service::SSH, "sshd[10]: Failed password for a from \v198.51.100.7 port 22 ssh2", ""},
      {Service::FTP, "pure-ftpd: (?@198.51.100.7) [WARNING] Authentication failed for user [bob]",
       "198.51.100.7"},
      {Service::FTP,
       "pure-ftpd[77]: (?@2001:db8::7) [WARNING] Authentication failed for user [bob]",
       "2001:db8::7"},
      {Service::FTP,
       "pure-ftpd[77]: (?@198.51.100.7) [WARNING] Authentication failed for user [x "
       "pure-ftpd: (?@203.0.113.9) [WARNING] Authentication failed for user y]",
       "198.51.100.7"},
      {Service::FTP,
       "pure-ftpd[77]: (?@198.51.100.7) [DEBUG] Command [user] [x pure-ftpd: (?@203.0.113.9) "
       "[WARNING] Authentication failed for user y]",
       ""},

      {Service::Mail,
       "dovecot[5]: imap-login: Disconnected: Connection closed (auth failed, 3 attempts in 12 "
       "secs): user=<bob@example.com>, method=PLAIN, rip=198.51.100.7, lip=192.0.2.1, TLS, "
       "session=<abc>",
       "198.51.100.7"},
      {Service::Mail,
       "dovecot[5]: pop3-login: Aborted login (auth failed, 1 attempt in 2 secs): user=<b>, "
       "method=PLAIN, rip=2001:db8::7, lip=2001:db8::1, session=<x>",
       "2001:db8::7"},
      {Service::Mail,
       "dovecot[5]: imap-login: Disconnected: Connection closed (auth failed, 1 attempts in 2 "
       "secs): user=<x, rip=203.0.113.9,>, method=PLAIN, rip=198.51.100.7, lip=192.0.2.1",
       "198.51.100.7"},
      {Service::Mail,
       "dovecot[5]: imap-login: Login: user=<bob>, method=PLAIN, rip=198.51.100.7, lip=192.0.2.1",
       ""},
      {Service::Mail,
       "postfix/smtpd[15]: warning: unknown[198.51.100.7]: SASL LOGIN authentication failed: "
       "UGFzc3dvcmQ6",
       "198.51.100.7"},
      {Service::Mail,
       "postfix/submission/smtpd[15]: warning: host.example[2001:db8::7]: SASL PLAIN "
       "authentication failed: authentication failure",
       "2001:db8::7"},
      {Service::Mail,
       "postfix/smtpd[15]: warning: Illegal address syntax from unknown[198.51.100.7] in MAIL "
       "command: <postfix/smtpd[1]: warning: a[203.0.113.9]: SASL LOGIN authentication failed>",
       ""},
      {Service::Mail,
       "postfix/smtpd[15]: warning: unknown[198.51.100.7]: SASL LOGIN authentication failed: "
       "dovecot[1]: imap-login: x (auth failed, 1 attempts): rip=203.0.113.9,",
       "198.51.100.7"},
  };
  for (const auto& c : cases) {
    for (const std::string& line :
         {syslog(c.msg), "2026-12-15T05:00:00.123456+00:00 node1 " + c.msg + "\n"}) {
      const std::string_view text(line.data(), line.size() - 1);
      auto got = internal::matchFailure(c.service, text);
      EXPECT_EQ(got ? std::string(*got) : "", c.want) << c.msg;
    }
  }
  // Each service reads only its own daemons' lines.
  EXPECT_FALSE(internal::matchFailure(Service::FTP, "sshd[1]: Invalid user x from 198.51.100.7"));
  EXPECT_FALSE(internal::matchFailure(
      Service::SSH, "pure-ftpd: (?@198.51.100.7) [WARNING] Authentication failed for user [b]"));
}

TEST(CanonicalAddress, OneAddressOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7", "198.51.100.7"},
      {" 198.51.100.7 ", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:DB8:0::7", "2001:db8::7"},
      {"fe80::1%eth0", "fe80::1"},
      {"198.51.100.7/32", "198.51.100.7"},
      {"2001:db8::7/128", "2001:db8::7"},
      {"198.51.100.0/24", ""},
      {"2001:db8::/64", ""},
      {"::ffff:198.51.100.7/128", ""},
      {"unknown", ""},
      {"198.51.100.7:22", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = internal::canonicalAddress(in);
    EXPECT_EQ(got.value_or(""), want) << in;
  }
}

// The attack itself, through the logs: five SSH logins as user names that name a third party
// block the client that sent them, never the third party.
TEST(Watcher, BlocksTheClientNotTheAddressInAUserName) {
  withLogs([] {
    Fixture f;
    Watcher w(f.fw, f.run, f.log, lfdDefaults(), f.clock);
    // Failures already in the log when the watcher starts never count.
    for (int i = 0; i < 6; ++i) {
      append(std::string(Watcher::kSecureLog),
             syslog("sshd[9]: Invalid user old from 192.0.2.50 port 1"));
    }
    w.Poll(watcherBg());
    EXPECT_THAT(f.fw.blocks, IsEmpty());
    EXPECT_EQ(w.Stats().day, "");

    for (int i = 0; i < 5; ++i) {
      append(std::string(Watcher::kSecureLog),
             syslog(fmt::format("sshd[9]: Invalid user x{} from 203.0.113.9 from 198.51.100.7 "
                                "port 4{}",
                                i, i)));
    }
    w.Poll(watcherBg());
    EXPECT_THAT(f.fw.blocks, ElementsAre("temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh"));
    EXPECT_THAT(f.logs, ElementsAre(HasSubstr(R"("msg":"firewall: blocked","ip":"198.51.100.7",)"
                                              R"("service":"ssh","failures":5})")));
    // A sixth failure starts a new count of one.
    append(std::string(Watcher::kSecureLog),
           syslog("sshd[9]: Failed password for root from 198.51.100.7 port 1 ssh2"));
    w.Poll(watcherBg());
    EXPECT_EQ(f.fw.blocks.size(), 1u);
    auto st = w.Stats();
    EXPECT_EQ(st.tracked_ips, 1);
    EXPECT_EQ(st.services["ssh"], (ServiceStats{.failures = 6, .blocks = 1}));
  });
}

// Every service, from its own log; loopback clients never count; the mail threshold of 0 means 10.
TEST(Watcher, CountsEachServiceFromItsLog) {
  withLogs([] {
    Fixture f;
    LFD cfg = lfdDefaults();
    cfg.ftp = 2;
    Watcher w(f.fw, f.run, f.log, cfg, f.clock);
    w.Poll(watcherBg());
    std::string messages, maillog, secure;
    for (int i = 0; i < 3; ++i) {
      messages += syslog("pure-ftpd: (?@2001:db8::7) [WARNING] Authentication failed for user [a]");
      messages += syslog("pure-ftpd: (?@::1) [WARNING] Authentication failed for user [a]");
      secure += syslog("sshd[3]: Invalid user a from 127.0.0.1 port 1");
    }
    for (int i = 0; i < 10; ++i) {
      maillog += syslog(
          "postfix/smtpd[1]: warning: unknown[::ffff:198.51.100.9]: SASL LOGIN authentication "
          "failed: x");
    }
    append(std::string(Watcher::kMessagesLog), messages);
    append(std::string(Watcher::kMailLog), maillog);
    append(std::string(Watcher::kSecureLog), secure);
    w.Poll(watcherBg());
    EXPECT_THAT(f.fw.blocks,
                ElementsAre("temp 2001:db8::7 3600s [2 failed ftp logins] lfd:ftp",
                            "temp 198.51.100.9 3600s [10 failed mail logins] lfd:mail"));
    auto st = w.Stats();
    EXPECT_EQ(st.services["ftp"], (ServiceStats{.failures = 3, .blocks = 1}));
    EXPECT_EQ(st.services["mail"], (ServiceStats{.failures = 10, .blocks = 1}));
    EXPECT_FALSE(st.services.contains("ssh"));
  });
}

// Rotation, truncation, partial lines, a line longer than one read step, and a backlog of many
// steps worked off.
TEST(Watcher, FollowsTheLogAcrossRotationAndLongLines) {
  withLogs([] {
    Fixture f;
    LFD cfg = lfdDefaults();
    cfg.ssh = 1000;
    Watcher w(f.fw, f.run, f.log, cfg, f.clock);
    const std::string path(Watcher::kSecureLog);
    const std::string fail = syslog("sshd[3]: Invalid user a from 198.51.100.7 port 1");
    auto failures = [&] { return w.Stats().services["ssh"].failures; };
    w.Poll(watcherBg());

    // A partial last line waits for its end.
    append(path, fail + fail.substr(0, 20));
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 1);
    append(path, fail.substr(20));
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 2);

    // Rotated: the new file is read from its beginning.
    fs::rename(path, path + ".1");
    append(path, fail);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 3);
    append(path, fail + fail);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 5);
    // Truncated in place and written again, shorter than what was read.
    fs::resize_file(path, 0);
    append(path, fail);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 6);

    // A line longer than one step is skipped, the lines after it count.
    append(path, std::string(Watcher::kReadStep + 10, 'x') + "\n" + fail);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 7);

    // A backlog of several steps is worked off in one poll, every line once.
    std::string backlog;
    int n = 0;
    while (backlog.size() < 2 * Watcher::kReadStep + 100) {
      backlog += fail;
      ++n;
    }
    append(path, backlog);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 7 + n);

    // A missing log is skipped; when it comes back it is read from its beginning.
    fs::remove(path);
    w.Poll(watcherBg());
    append(path, fail);
    w.Poll(watcherBg());
    EXPECT_EQ(failures(), 8 + n);
  });
}

// A log that did not exist when the watcher started is read from its beginning when it appears;
// failure lines that a local user sends through syslog never count.
TEST(Watcher, ReadsALogThatAppearsLaterAndOnlyTheDaemonsLines) {
  withLogs([] {
    Fixture f;
    Watcher w(f.fw, f.run, f.log, lfdDefaults(), f.clock);
    const std::string path(Watcher::kSecureLog);
    fs::remove(path);
    w.Poll(watcherBg());
    std::string lines;
    for (int i = 0; i < 5; ++i) {
      lines += syslog("root: sshd[1]: Failed password for root from 192.0.2.99 port 22 ssh2");
      lines += syslog("eve: sshd[1]: Failed password for root from 2001:db8::99 port 22 ssh2");
      lines += syslog(fmt::format("sshd[7]: Invalid user u{} from 198.51.100.7 port 1", i));
    }
    append(path, lines);
    w.Poll(watcherBg());
    EXPECT_THAT(f.fw.blocks, ElementsAre("temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh"));
    EXPECT_EQ(w.Stats().services["ssh"].failures, 5);
  });
}

TEST(Watcher, FailuresOutsideTheIntervalNeverAddUp) {
  Fixture f;
  Watcher w(f.fw, f.run, f.log, lfdDefaults(), f.clock);
  const base::Time t0 = base::Time::from_unix(1'800'000'000);
  for (int i = 0; i < 4; ++i) w.Failure(watcherBg(), "ssh", "198.51.100.7", t0 + i * 1s);
  // An hour after the first, the first has aged out: four within the hour.
  w.Failure(watcherBg(), "ssh", "198.51.100.7", t0 + 3600s);
  EXPECT_THAT(f.fw.blocks, IsEmpty());
  w.Failure(watcherBg(), "ssh", "198.51.100.7", t0 + 3600s);
  EXPECT_THAT(f.fw.blocks, ElementsAre(HasSubstr("temp 198.51.100.7 3600s")));
}

TEST(Watcher, ThresholdsAndProtectedAddresses) {
  Fixture f;
  LFD cfg = lfdDefaults();
  cfg.ssh = 0;
  cfg.mail = 3;
  Watcher w(f.fw, f.run, f.log, cfg, f.clock);
  const base::Time t0 = base::Time::from_unix(1'800'000'000);
  // ssh 0: counted, never blocked, nothing tracked.
  for (int i = 0; i < 20; ++i) w.Failure(watcherBg(), "ssh", "198.51.100.7", t0);
  // An address on the allow list: counted and reaching the threshold, never blocked.
  f.fw.protected_ips.insert("198.51.100.8");
  for (int i = 0; i < 3; ++i) w.Failure(watcherBg(), "mail", "::ffff:198.51.100.8", t0);
  // Not an address: dropped.
  w.Failure(watcherBg(), "mail", "unknown", t0);
  EXPECT_THAT(f.fw.blocks, IsEmpty());
  EXPECT_THAT(f.fw.strikes, IsEmpty());
  auto st = w.Stats();
  EXPECT_EQ(st.services["ssh"], (ServiceStats{.failures = 20, .blocks = 0}));
  EXPECT_EQ(st.services["mail"], (ServiceStats{.failures = 3, .blocks = 1}));
  EXPECT_EQ(st.tracked_ips, 0);

  // With the firewall disabled nothing is blocked either.
  f.fw.enabled = false;
  for (int i = 0; i < 3; ++i) w.Failure(watcherBg(), "mail", "198.51.100.9", t0);
  EXPECT_THAT(f.fw.blocks, IsEmpty());
}

// The fourth block within a day is permanent; a failed block is logged and not retried.
TEST(Watcher, RepeatedBlocksBecomePermanent) {
  Fixture f;
  Watcher w(f.fw, f.run, f.log, lfdDefaults(), f.clock);
  const base::Time t0 = base::Time::from_unix(1'800'000'000);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) w.Failure(watcherBg(), "ssh", "198.51.100.7", t0 + round * 1min);
  }
  EXPECT_THAT(f.fw.blocks,
              ElementsAre("temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh",
                          "temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh",
                          "temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh",
                          "auto 198.51.100.7 ssh [5 failed ssh logins] [5 failed ssh logins (4 "
                          "blocks in 24h)]"));
  EXPECT_THAT(f.fw.strikes, IsEmpty());

  f.fw.fail = true;
  f.logs.clear();
  for (int i = 0; i < 5; ++i) w.Failure(watcherBg(), "ssh", "198.51.100.8", t0);
  EXPECT_THAT(f.logs,
              ElementsAre(HasSubstr(R"("level":"ERROR","msg":"firewall: temporary block",)"
                                    R"("ip":"198.51.100.8","err":"load firewall rules: nft: )"
                                    R"(exit status 1"})"),
                          HasSubstr(R"("msg":"firewall: blocked")")));
  EXPECT_EQ(w.Stats().tracked_ips, 0);
}

TEST(Watcher, StatisticsForgetAndReset) {
  Fixture f;
  Watcher w(f.fw, f.run, f.log, lfdDefaults(), f.clock);
  const base::Time day1 = *base::parse_rfc3339("2026-12-15T23:59:59Z");
  w.Failure(watcherBg(), "ssh", "198.51.100.7", day1);
  w.Failure(watcherBg(), "ssh", "2001:db8::7", day1);
  w.Failure(watcherBg(), "ftp", "198.51.100.7", day1);
  EXPECT_EQ(json::encode(w.Stats()),
            R"({"day":"2026-12-15","services":{"ftp":{"failures":1,"blocks":0},)"
            R"("ssh":{"failures":2,"blocks":0}},"tracked_ips":3,"config":{"enabled":true,)"
            R"("ssh":5,"ftp":10,"interval":3600,"block_seconds":3600,"perm_after":4}})");

  // forget drops the address in every service; reset drops the rest, statistics stay.
  w.Forget("198.51.100.7");
  EXPECT_EQ(w.Stats().tracked_ips, 1);
  w.Reset();
  EXPECT_EQ(w.Stats().tracked_ips, 0);
  EXPECT_EQ(w.Stats().services["ssh"].failures, 2);

  // The statistics restart at the first failure of a new UTC day; new settings are taken.
  LFD cfg = lfdDefaults();
  cfg.mail = 7;
  w.Configure(cfg);
  w.Failure(watcherBg(), "mail", "198.51.100.7", day1 + 2s);
  auto st = w.Stats();
  EXPECT_EQ(st.day, "2026-12-16");
  EXPECT_THAT(st.services, ElementsAre(std::pair{std::string("mail"), ServiceStats{1, 0}}));
  EXPECT_EQ(st.config.mail, 7);
}

}  // namespace
}  // namespace quillmar::firewall

namespace quillmar::firewall {
namespace {

// Entries as journalctl prints them: the daemons' own count, whatever the sender calls itself;
// an entry that an account sent under a daemon's name never does, also from a copy of logger
// named like the daemon.
TEST(Journal, OnlyTheDaemonsOwnEntriesCount) {
  const auto entry = [](std::string_view comm, std::string_view uid, std::string_view msg) {
    return fmt::format(R"({{"__CURSOR":"s=1;i=2","_COMM":"{}","_UID":"{}","_PID":"77",)"
                       R"("SYSLOG_IDENTIFIER":"sshd","MESSAGE":"{}"}})",
                       comm, uid, msg);
  };
  const std::string ssh = "Failed password for root from 192.0.2.92 port 22 ssh2";
  const std::string ftp = "(?@2001:db8::9) [WARNING] Authentication failed for user [bob]";
  const std::string imap =
      "imap-login: Disconnected (auth failed, 1 attempts in 2 secs): user=<a>, method=PLAIN, "
      "rip=192.0.2.7, lip=192.0.2.1, session=<x>";
  const std::string smtp =
      "warning: unknown[192.0.2.8]: SASL LOGIN authentication failed: UGFzc3dvcmQ6";
  struct Case {
    std::string json;
    std::optional<Service> service;  // nothing: the entry does not count
    std::string addr;
  };
  const std::vector<Case> cases = {
      {entry("sshd", "0", ssh), Service::SSH, "192.0.2.92"},
      {entry("sshd-session", "0", "Invalid user x from 192.0.2.93 port 4"), Service::SSH,
       "192.0.2.93"},
      {entry("pure-ftpd", "0", ftp), Service::FTP, "2001:db8::9"},
      {entry("log", "0", imap), Service::Mail, "192.0.2.7"},
      {entry("smtpd", "103", smtp), Service::Mail, "192.0.2.8"},
      // logger -t sshd as an account; a copy of logger called sshd; Postfix's name as an account.
      {entry("logger", "1001", ssh), std::nullopt, ""},
      {entry("logger", "0", ssh), std::nullopt, ""},
      {entry("sshd", "1001", ssh), std::nullopt, ""},
      {entry("pure-ftpd", "1001", ftp), std::nullopt, ""},
      {entry("smtpd", "1001", smtp), std::nullopt, ""},
      // Without the journal's own record of the sender.
      {R"({"__CURSOR":"c","_COMM":"sshd","MESSAGE":"Failed password for root from 192.0.2.9 )"
       R"(port 22 ssh2"})",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = internal::readJournalEntry(c.json, 103);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->cursor.empty());
    EXPECT_EQ(e->service, c.service);
    if (!c.service) continue;
    auto addr = internal::matchFailure(*c.service, e->line);
    ASSERT_TRUE(addr.has_value()) << e->line;
    EXPECT_EQ(*addr, c.addr);
  }
  // A message that is not UTF-8 comes as its bytes.
  auto bytes = internal::readJournalEntry(
      R"({"__CURSOR":"c","_COMM":"sshd","_UID":"0","_PID":"5","MESSAGE":[73,110,118,97,108,)"
      R"(105,100,32,117,115,101,114,32,255,32,102,114,111,109,32,49,57,50,46,48,46,50,46,49,)"
      R"(32,112,111,114,116,32,49]})",
      std::nullopt);
  ASSERT_TRUE(bytes && bytes->service);
  EXPECT_EQ(internal::matchFailure(Service::SSH, bytes->line), "192.0.2.1");
  EXPECT_FALSE(internal::readJournalEntry("-- cursor: s=1", std::nullopt));
  EXPECT_FALSE(internal::readJournalEntry(R"({"MESSAGE":"no cursor"})", std::nullopt));
}

// The attack against a real journal: an account's logger lines under the daemons' names (tags
// "sshd", "sshd[77]", "pure-ftpd", IPv6 too, and a copy of logger called sshd) block nothing,
// while the same lines written by root's processes block their address. A syslog file beside the
// journal, which holds both alike, is not read.
TEST(Journal, ForgedLinesFromAnAccountBlockNothing) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string journald = "/usr/lib/systemd/systemd-journald";
  if (::access(journald.c_str(), X_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0 ||
      ::access("/usr/bin/logger", X_OK) != 0) {
    GTEST_SKIP() << "needs systemd-journald, journalctl and logger";
  }
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "needs /etc/machine-id";
  quillmar::testing::InMountNamespace({.tmpfs = {"/run", "/var/log"}}, [&] {
    // The journal's files are named by the machine's id, which a fresh container may lack.
    quillmar::testing::TempDir id;
    const std::string id_file = id.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    ASSERT_EQ(::mount(id_file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
    fs::create_directories("/run/systemd/journal");
    auto daemon = execx::Process::Start({.Path = journald, .Argv = {journald}});
    ASSERT_TRUE(daemon.ok()) << daemon.error().message();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(Watcher::kJournalSocket) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(Watcher::kJournalSocket));
    const std::string dev_log = "/run/systemd/journal/dev-log";
    // Copies of logger under the daemons' process names, where an account may run them.
    quillmar::testing::TempDir bin;
    ASSERT_EQ(::chmod(bin.str().c_str(), 0755), 0);
    for (const char* name : {"sshd", "pure-ftpd"}) {
      fs::copy_file("/usr/bin/logger", bin.sub(name));
      ASSERT_EQ(::chmod(bin.sub(name).c_str(), 0755), 0);
    }
    const int account = quillmar::testing::free_id();
    execx::OS os;
    // A logger that sends each line written to it and stays alive until the end, as a daemon
    // does: the journal records the process's name only while the process is there. An account's
    // logger gives "--id=1" as the attack did; root's would hand the journal that process id as
    // its credentials, so the daemons' stand-ins send their own.
    struct Sender {
      std::string tag;
      execx::Process proc;
      base::unique_fd in;
    };
    std::vector<Sender> senders;
    const auto start = [&](const std::string& program, int uid, const std::string& tag) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      base::unique_fd out(p[0]);
      std::vector<std::string> argv = {program, "-u", dev_log, "-p", "authpriv.notice", "-t", tag};
      if (uid != 0) argv.emplace_back("--id=1");
      auto proc = execx::Process::Start({.Path = program,
                                         .Argv = std::move(argv),
                                         .Env = {"PATH=/usr/bin:/bin"},
                                         .Stdin = out.get(),
                                         .UID = uid});
      ASSERT_TRUE(proc.ok()) << proc.error().message();
      senders.push_back({tag, std::move(*proc), base::unique_fd(p[1])});
    };
    // Sends msg through sender n; a syslog daemon beside the journal writes the same line into
    // its file, under the sender's tag.
    const auto send = [&](std::size_t n, const std::string& msg) {
      const std::string line = msg + "\n";
      ASSERT_EQ(::write(senders[n].in.get(), line.data(), line.size()),
                static_cast<ssize_t>(line.size()));
      const std::string& tag = senders[n].tag;
      const std::string file(tag.starts_with("pure-ftpd") ? Watcher::kMessagesLog
                                                          : Watcher::kSecureLog);
      append(file, syslog(fmt::format("{}[1]: {}", tag.substr(0, tag.find('[')), msg)));
    };
    // Waits until the journal holds n entries of the match.
    const auto journalHolds = [&](const std::string& match, std::size_t n) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        auto r = os.Run(watcherBg(),
                        {.Name = "journalctl", .Args = {"--no-pager", "-q", "-o", "cat", match}});
        if (r.ok() && base::split(base::trim_space(r.value.Stdout), "\n").size() >= n) return;
        std::this_thread::sleep_for(20ms);
      }
      ADD_FAILURE() << "the journal does not hold " << n << " entries of " << match;
    };
    for (auto p : {Watcher::kSecureLog, Watcher::kMessagesLog, Watcher::kMailLog}) {
      append(std::string(p), "");
    }
    start(bin.sub("sshd"), 0, "sshd");               // 0: the SSH daemon
    start(bin.sub("pure-ftpd"), 0, "pure-ftpd");     // 1: the FTP daemon
    start("/usr/bin/logger", account, "sshd");       // 2..5: the account
    start("/usr/bin/logger", account, "sshd[77]");   //
    start("/usr/bin/logger", account, "pure-ftpd");  //
    start(bin.sub("sshd"), account, "sshd");         //
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Fixture f;
    LFD cfg = lfdDefaults();
    cfg.ftp = 5;
    Watcher w(f.fw, f.run, f.log, cfg, f.clock);
    // Failures already in the journal when the watcher starts never count.
    for (int i = 0; i < 6; ++i) send(0, "Failed password for root from 192.0.2.90 port 22 ssh2");
    journalHolds("_UID=0", 6);
    w.Poll(watcherBg());
    for (int i = 0; i < 6; ++i) {
      send(2, "Failed password for root from 192.0.2.92 port 22 ssh2");
      send(3, "Invalid user admin from 192.0.2.93 port 22");
      send(2, "Failed password for root from 2001:db8::92 port 22 ssh2");
      send(4, "(?@192.0.2.94) [WARNING] Authentication failed for user [bob]");
      send(5, "Failed password for root from 192.0.2.95 port 22 ssh2");
    }
    journalHolds(fmt::format("_UID={}", account), 30);
    // Then the daemons' own lines.
    for (int i = 0; i < 5; ++i) {
      send(0, "Failed password for root from 198.51.100.7 port 22 ssh2");
      send(1, "(?@2001:db8::7) [WARNING] Authentication failed for user [bob]");
    }
    const std::vector<std::string> want = {"temp 198.51.100.7 3600s [5 failed ssh logins] lfd:ssh",
                                           "temp 2001:db8::7 3600s [5 failed ftp logins] lfd:ftp"};
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (f.fw.blocks.size() < want.size() && std::chrono::steady_clock::now() < until) {
      w.Poll(watcherBg());
      std::this_thread::sleep_for(50ms);
    }
    // The forged entries were in the journal before these, and were read first.
    EXPECT_THAT(f.fw.blocks, ::testing::UnorderedElementsAreArray(want));
    auto st = w.Stats();
    EXPECT_EQ(st.services["ssh"], (ServiceStats{.failures = 5, .blocks = 1}));
    EXPECT_EQ(st.services["ftp"], (ServiceStats{.failures = 5, .blocks = 1}));
    for (auto& s : senders) {
      s.in.reset();
      (void)s.proc.Wait();
    }
  });
}

}  // namespace
}  // namespace quillmar::firewall
