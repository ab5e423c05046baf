#include "firewall/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "testing/fake_clock.h"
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

// Runs body with empty, private log files.
void withLogs(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/log"}}, [&] {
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
    Watcher w(f.fw, f.log, lfdDefaults(), f.clock);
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
    Watcher w(f.fw, f.log, cfg, f.clock);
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
    Watcher w(f.fw, f.log, cfg, f.clock);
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
    Watcher w(f.fw, f.log, lfdDefaults(), f.clock);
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
  Watcher w(f.fw, f.log, lfdDefaults(), f.clock);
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
  Watcher w(f.fw, f.log, cfg, f.clock);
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
  Watcher w(f.fw, f.log, lfdDefaults(), f.clock);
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
  Watcher w(f.fw, f.log, lfdDefaults(), f.clock);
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
