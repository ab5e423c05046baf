#include "firewall/ruleset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "execx/execx.h"
#include "execx/spawn.h"
#include "firewall/testing_nft.h"
#include "testing/ids.h"
#include "testing/net_ns.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Prefix P(std::string_view s) {
  return *ParsePrefix(s);
}

RenderInput defaults() {
  RenderInput in;
  in.Config = DefaultConfig();
  EXPECT_TRUE(in.Config.Validate().ok());
  in.SSHListenPorts = {22};
  in.Now = base::Time::from_unix(1'800'000'000);
  return in;
}

// The text between "set NAME {" and its closing "\t}\n".
std::string setText(const std::string& rules, std::string_view name) {
  auto at = rules.find(fmt::format("\tset {} {{", name));
  if (at == std::string::npos) return "";
  return rules.substr(at, rules.find("\n\t}\n", at) + 1 - at);
}

TEST(Render, OpenPorts) {
  RenderInput in = defaults();
  EXPECT_THAT(Render(in), HasSubstr("\t\ttcp dport { 20, 21, 22, 25, 53, 80, 110, 143, 443, 465, "
                                    "587, 993, 995, 2083, 2087, 30000-50000, 2096 } accept\n"));
  // Every SSH port, after the settings' ports.
  in.SSHListenPorts = {2222, 2200};
  EXPECT_THAT(Render(in), HasSubstr("2087, 30000-50000, 2222, 2200, 2096 } accept\n"));
  in.Config.tcp_in.clear();
  in.Config.udp_in.clear();
  std::string r = Render(in);
  EXPECT_THAT(r, HasSubstr("\t\ttcp dport { 2222, 2200, 2083, 2087, 2096 } accept\n"));
  EXPECT_THAT(r, Not(HasSubstr("udp dport")));
}

TEST(Render, SetsAggregated) {
  RenderInput in = defaults();
  EXPECT_EQ(setText(Render(in), "deny4"),
            "\tset deny4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n");
  in.Config.deny = {{"10.1.0.0/16", ""},  {"10.0.0.0/8", ""},      {"192.0.2.1", ""},
                    {"192.0.2.1", ""},    {"198.51.100.0/24", ""}, {"198.51.101.0/24", ""},
                    {"2001:db8::/32", ""}};
  std::string r = Render(in);
  EXPECT_EQ(setText(r, "deny4"),
            "\tset deny4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = {\n\t\t\t"
            "10.0.0.0/8, 192.0.2.1, 198.51.100.0/24, 198.51.101.0/24\n\t\t}\n");
  EXPECT_THAT(setText(r, "deny6"), HasSubstr("\t\t\t2001:db8::/32\n"));
  // Eight elements a line.
  in.Config.deny.clear();
  for (int i = 1; i <= 9; ++i) in.Config.deny.push_back({fmt::format("192.0.2.{}", i), ""});
  EXPECT_THAT(setText(Render(in), "deny4"),
              HasSubstr("\t\t\t192.0.2.1, 192.0.2.2, 192.0.2.3, 192.0.2.4, 192.0.2.5, 192.0.2.6, "
                        "192.0.2.7, 192.0.2.8,\n\t\t\t192.0.2.9\n\t\t}\n"));
}

TEST(Render, TimedSets) {
  RenderInput in = defaults();
  auto at = [&](std::chrono::milliseconds d) { return in.Now + d; };
  in.TempEntries = {
      {"192.0.2.1", "deny", at(400ms), "", ""},    // under a second: left out
      {"192.0.2.2", "deny", at(59900ms), "", ""},  // 59s
      {"192.0.2.3", "deny", at(60s), "", ""},      // the later of two
      {"192.0.2.3", "deny", at(120s), "", ""},
      {"192.0.2.4", "block", at(90s), "", ""},  // anything but allow denies
      {"192.0.2.5", "allow", at(30s), "", ""},
      {"2001:db8::1", "deny", at(45s), "", ""},
  };
  std::string r = Render(in);
  EXPECT_THAT(setText(r, "tdeny4"),
              HasSubstr("\t\tflags interval,timeout\n\t\telements = { 192.0.2.2 timeout 59s, "
                        "192.0.2.3 timeout 120s, 192.0.2.4 timeout 90s }\n"));
  EXPECT_THAT(setText(r, "tallow4"), HasSubstr("elements = { 192.0.2.5 timeout 30s }"));
  EXPECT_THAT(setText(r, "tdeny6"), HasSubstr("elements = { 2001:db8::1 timeout 45s }"));
  EXPECT_THAT(setText(r, "tallow6"), Not(HasSubstr("elements")));
}

// Overlapping timed entries: each address gets the longest life its own entries give it, never
// the life of an entry that does not cover it.
TEST(Render, OverlappingTimedEntriesSplit) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a long address inside a short network",
       {{"203.0.113.0/24", 60s}, {"203.0.113.9", 24h}},
       "203.0.113.0/29 timeout 60s, 203.0.113.8 timeout 60s, 203.0.113.9 timeout 86400s, "
       "203.0.113.10/31 timeout 60s, 203.0.113.12/30 timeout 60s, 203.0.113.16/28 timeout 60s, "
       "203.0.113.32/27 timeout 60s, 203.0.113.64/26 timeout 60s, 203.0.113.128/25 timeout 60s"},
      {"a short address inside a long network",
       {{"203.0.113.9", 60s}, {"203.0.113.0/24", 24h}},
       "203.0.113.0/24 timeout 86400s"},
      {"the same life",
       {{"203.0.113.0/24", 60s}, {"203.0.113.9", 60s}},
       "203.0.113.0/24 timeout 60s"},
      {"an expired address splits nothing",
       {{"203.0.113.0/24", 60s}, {"203.0.113.9", 500ms}},
       "203.0.113.0/24 timeout 60s"},
      {"nested networks and neighbours",
       {{"10.0.0.0/16", 60s},
        {"10.0.128.0/17", 120s},
        {"10.0.255.0/24", 30s},
        {"10.1.0.0/16", 60s}},
       "10.0.0.0/17 timeout 60s, 10.0.128.0/17 timeout 120s, 10.1.0.0/16 timeout 60s"},
      {"neighbours of the same life stay apart",
       {{"10.0.0.0/24", 60s}, {"10.0.1.0/24", 60s}},
       "10.0.0.0/24 timeout 60s, 10.0.1.0/24 timeout 60s"},
      {"IPv6",
       {{"2001:db8::/126", 60s}, {"2001:db8::2", 3600s}},
       "2001:db8::/127 timeout 60s, 2001:db8::2 timeout 3600s, 2001:db8::3 timeout 60s"},
      {"the top of the IPv4 space",
       {{"255.255.255.0/24", 60s}, {"255.255.255.255", 120s}},
       "255.255.255.0/25 timeout 60s, 255.255.255.128/26 timeout 60s, 255.255.255.192/27 timeout "
       "60s, 255.255.255.224/28 timeout 60s, 255.255.255.240/29 timeout 60s, 255.255.255.248/30 "
       "timeout 60s, 255.255.255.252/31 timeout 60s, 255.255.255.254 timeout 60s, "
       "255.255.255.255 timeout 120s"},
      {"the top of the IPv6 space",
       {{"ffff::/16", 60s}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 120s}},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe timeout 60s, "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff timeout 120s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderInput in = defaults();
    for (const auto& [ip, left] : c.entries) in.TempEntries.push_back({ip, "deny", in.Now + left});
    const std::string set =
        setText(Render(in), ParsePrefix(c.entries[0].first)->v4 ? "tdeny4" : "tdeny6");
    if (c.name.ends_with("IPv6 space")) {
      EXPECT_THAT(set, HasSubstr("elements = { ffff::/17 timeout 60s, "));
      EXPECT_THAT(set, HasSubstr(c.want + " }"));
      continue;
    }
    EXPECT_THAT(set, HasSubstr(fmt::format("elements = {{ {} }}", c.want)));
  }
}

TEST(Render, RulesBySettings) {
  RenderInput in = defaults();
  std::string plain = Render(in);
  EXPECT_THAT(plain, Not(HasSubstr("log prefix")));
  EXPECT_THAT(
      plain, HasSubstr("\t\ticmp type echo-request limit rate 5/second burst 10 packets accept\n"));
  EXPECT_THAT(plain, HasSubstr("\t\tip saddr @deny4 counter name fw_deny drop\n"));
  EXPECT_THAT(plain, HasSubstr("policy accept;\n\t\toif \"lo\" accept\n\t\tip daddr @denyout4 "
                               "counter reject\n\t\tip6 daddr @denyout6 counter reject\n\t}\n}\n"));
  in.Config.log_dropped = true;
  in.Config.smtp_block = true;
  in.Config.country_allow = {"DE"};
  in.Config.country_allow_ports = {"22", "2083:2087"};
  in.SMTPUIDs = {0, 105, 8};
  std::string r = Render(in);
  EXPECT_THAT(r,
              HasSubstr("\t\tip saddr @tdeny4 limit rate 30/minute log prefix \"QUILLMAR-FW "
                        "TEMP: \" level info\n\t\tip saddr @tdeny4 counter name fw_temp drop\n"));
  EXPECT_THAT(r, HasSubstr("meta skuid != { 0, 105, 8 } counter reject with tcp reset\n"));
  // No allowed-country prefixes: no country rule.
  EXPECT_THAT(r, Not(HasSubstr("@ccallow4")));
  in.CountryAllowNets = {P("192.0.2.0/24")};
  EXPECT_THAT(Render(in), HasSubstr("\t\ttcp dport { 22, 2083-2087 } ip saddr != @ccallow4 counter "
                                    "name fw_country drop\n"));
}

// The rendered text loads into nftables as it is, and loading it again replaces the table.
TEST(Render, LoadsIntoNftables) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  RenderInput in = defaults();
  in.Config.syn_flood = true;
  in.Config.log_dropped = true;
  in.Config.smtp_block = true;
  in.Config.restrict_outbound = true;
  in.Config.conn_limits = {{80, 50}};
  in.Config.country_allow = {"DE"};
  in.Config.country_allow_ports = {"22"};
  in.Config.deny = {{"10.0.0.0/8", ""}, {"2001:db8::/32", ""}};
  in.Config.allow = {{"192.0.2.10", ""}};
  in.Config.deny_out = {{"198.51.100.0/24", ""}};
  in.BlockNets = {P("203.0.113.0/24"), P("2001:db8:1::/48")};
  in.CountryAllowNets = {P("100.64.0.0/10"), P("2a00::/16")};
  in.RemoteDBNets = {P("192.0.2.50")};
  in.SMTPUIDs = {0, 100};
  in.TempEntries = {{"203.0.113.0/24", "deny", in.Now + 60s, "", ""},
                    {"203.0.113.9", "deny", in.Now + 24h, "", ""},
                    {"2001:db8:2::1", "allow", in.Now + 120s, "", ""}};
  quillmar::testing::TempDir dir;
  std::string path = dir.write("quillmar.nft", Render(in));
  quillmar::testing::InNetNamespace([&] {
    // A first table in place: the ruleset replaces it whole.
    auto first =
        testing::Nft({"-f", "-"}, "table inet quillmar {\n set old4 {\n type ipv4_addr\n }\n}\n");
    ASSERT_TRUE(first.ok()) << first.error->message();
    auto load = testing::Nft({"-f", path});
    ASSERT_TRUE(load.ok()) << load.error->message();
    auto list = testing::Nft({"list", "table", "inet", "quillmar"});
    ASSERT_TRUE(list.ok()) << list.error->message();
    const std::string& t = list.value.Stdout;
    EXPECT_THAT(t, Not(HasSubstr("old4")));
    EXPECT_THAT(t, HasSubstr("counter fw_closed"));
    EXPECT_THAT(t, HasSubstr("203.0.113.9 timeout 1d"));
    EXPECT_THAT(t, Not(HasSubstr("203.0.113.0/24 timeout 1d")));
    EXPECT_THAT(t, HasSubstr("elements = { 10.0.0.0/8 }"));
    EXPECT_THAT(t, HasSubstr("tcp dport 3306 ip saddr @mysqlremote4 accept"));
    auto counters = testing::Nft({"-j", "list", "counters"});
    ASSERT_TRUE(counters.ok());
    for (auto name : kCounterNames) EXPECT_THAT(counters.value.Stdout, HasSubstr(name));
  });
}

// Root is always among the users; ports and users come sorted, once each; without a port the
// chain holds no rule.
TEST(RenderLoopback, OnlyRootAndTheGivenUsersReachThePorts) {
  EXPECT_EQ(RenderLoopback({.Ports = {488, 81, 81, 0, 70000}, .Users = {33, 0, 996, -1}}),
            "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
            "table inet quillmar_loopback\ndelete table inet quillmar_loopback\n\n"
            "table inet quillmar_loopback {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toif \"lo\" tcp dport { 81, 488 } meta skuid != { 0, 33, 996 } counter reject "
            "with tcp reset\n"
            "\t}\n}\n");
  EXPECT_THAT(RenderLoopback({}), Not(HasSubstr("dport")));
}

// A held port: on each family whose every address the service does not hold, a connection to any
// other address is reset, whoever makes it (the input hook); none held, every connection.
TEST(RenderLoopback, ConnectionsToAHeldPortElsewhereAreReset) {
  struct Case {
    std::vector<std::string> held;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"},
       {"tcp dport 3306 ip daddr != { 127.0.0.1 } counter reject with tcp reset",
        "tcp dport 3306 ip6 daddr != { ::1 } counter reject with tcp reset"}},
      {{"::1", "192.0.2.7", "127.0.0.1", "2001:db8::5", "10.0.0.1", "::ffff:10.0.0.1", "bogus"},
       {"tcp dport 3306 ip daddr != { 10.0.0.1, 127.0.0.1, 192.0.2.7 } counter reject with tcp "
        "reset",
        "tcp dport 3306 ip6 daddr != { ::1, 2001:db8::5 } counter reject with tcp reset"}},
      {{"0.0.0.0", "::1"}, {"tcp dport 3306 ip6 daddr != { ::1 } counter reject with tcp reset"}},
      {{"0.0.0.0", "::"}, {}},
      {{},
       {"tcp dport 3306 meta nfproto ipv4 counter reject with tcp reset",
        "tcp dport 3306 meta nfproto ipv6 counter reject with tcp reset"}},
  };
  for (const auto& c : cases) {
    const std::string text = RenderLoopback({.Held = {{.Port = 3306, .Addresses = c.held}}});
    std::vector<std::string> rules;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("dport") != std::string::npos) rules.push_back(line.substr(2));
    }
    EXPECT_EQ(rules, c.rules) << ::testing::PrintToString(c.held);
    if (!c.rules.empty()) {
      EXPECT_THAT(text, HasSubstr("\tchain input {\n\t\ttype filter hook input priority filter; "
                                  "policy accept;\n\t\ttcp dport 3306"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("chain input")));
    }
  }
  EXPECT_THAT(RenderLoopback({.Held = {{.Port = 0, .Addresses = {}}}}), Not(HasSubstr("input")));
}

// address:port as a socket address in ss; its length.
socklen_t socketAddress(const std::string& address, int port, sockaddr_storage& ss) {
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
  return sizeof *a;
}

// A listener on a served port, as uid: its greeting once a client connects; -1 on failure.
pid_t greeter(const std::string& address, int port, int uid, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const bool v6 = address.find(':') != std::string::npos;
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  const socklen_t len = socketAddress(address, port, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 8) != 0) ::_exit(3);
  (void)::write(ready, "r", 1);
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) (void)::write(c, "5.5.5-10.11.6-MariaDB greeting", 30);
  }
}

// What a client of address:port hears within two seconds ("" for nothing, a reset or a close).
std::string heard(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  const socklen_t len = socketAddress(address, port, ss);
  // The handshake's answer of an account's listener is reset too: the client's connect waits.
  ::fcntl(s, F_SETFL, O_NONBLOCK);
  std::string got;
  pollfd p{.fd = s, .events = POLLOUT, .revents = 0};
  if ((::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) &&
      ::poll(&p, 1, 2000) == 1) {
    p.events = POLLIN;
    char buf[64];
    if (::poll(&p, 1, 2000) == 1) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(s);
  return got;
}

// An account that took a served port while its service was down never reaches a client (its
// answer to the handshake is reset, so is its greeting); root's and a system user's do.
// Real nft, both loopback families.
TEST(RenderLoopback, AnAccountOnAServedPortIsNeverHeard) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::TempDir dir;
  const std::string path = dir.write("loopback.nft", RenderLoopback({.Served = {3306, 2096}}));
  const int account = quillmar::testing::free_id();
  quillmar::testing::InNetNamespace([&] {
    auto load = testing::Nft({"-f", path});
    ASSERT_TRUE(load.ok()) << load.error->message();
    struct Case {
      std::string address;
      int port, uid;
      bool heard;
    };
    const Case cases[] = {{"127.0.0.1", 3306, account, false},
                          {"::1", 3306, account, false},
                          {"::1", 2096, account, false},
                          {"127.0.0.1", 3306, 0, true},
                          {"::1", 3306, 105, true},
                          {"127.0.0.1", 3307, account, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} port {} uid {}", c.address, c.port, c.uid));
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t pid = greeter(c.address, c.port, c.uid, ready[1]);
      ::close(ready[1]);
      char r = 0;
      ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the listener did not start";
      ::close(ready[0]);
      const std::string got = heard(c.address, c.port);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      EXPECT_EQ(got.starts_with("5.5.5-10.11.6-MariaDB"), c.heard) << got;
    }
  });
}

// A socket of the family of address connected to address:port within timeout, blocking again;
// -1 when it did not connect.
int connectTo(const std::string& address, int port, int timeout_ms) {
  sockaddr_storage ss{};
  const socklen_t len = socketAddress(address, port, ss);
  const int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  pollfd p{.fd = s, .events = POLLOUT, .revents = 0};
  int err = -1;
  socklen_t err_len = sizeof err;
  if ((::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) &&
      ::poll(&p, 1, timeout_ms) == 1 &&
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0) {
    ::fcntl(s, F_SETFL, 0);
    return s;
  }
  ::close(s);
  return -1;
}

// What fd gives until its end or until nothing comes for timeout_ms.
std::string readAll(int fd, int timeout_ms) {
  std::string got;
  char buf[256];
  for (pollfd p{.fd = fd, .events = POLLIN, .revents = 0}; ::poll(&p, 1, timeout_ms) == 1;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Runs body in a child process as uid (and the group of that number); what the child writes to
// the descriptor it is given comes back once it ends.
std::string asUser(int uid, const std::function<void(int out)>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    body(out[1]);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got = readAll(out[0], 60000);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// Makes SYN cookies answer every connection request in this network namespace.
void alwaysSynCookies() {
  const int fd = ::open("/proc/sys/net/ipv4/tcp_syncookies", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "2", 1), 1);
  ::close(fd);
}

// An account's listener on a served port that answers a handshake only by SYN cookie (a backlog
// of none, or cookies for every request) never gets a client's first bytes: a TLS client's hello
// names the host it asked for. Its listener on another port does, which shows the cookies work.
// Real nft, both loopback families.
TEST(RenderLoopback, AnAccountOnAServedPortGetsNoByteBySynCookie) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::TempDir dir;
  const std::string path = dir.write("loopback.nft", RenderLoopback({.Served = {3306, 2096}}));
  const int account = quillmar::testing::free_id();
  quillmar::testing::InNetNamespace([&] {
    auto load = testing::Nft({"-f", path});
    ASSERT_TRUE(load.ok()) << load.error->message();
    ASSERT_NO_FATAL_FAILURE(alwaysSynCookies());
    const std::string hello = "\x16\x03\x01 client hello: server name panel.customer.example";
    struct Case {
      std::string address;
      int port;
      bool gets;
    };
    const Case cases[] = {{"127.0.0.1", 2096, false},
                          {"::1", 2096, false},
                          {"::1", 3306, false},
                          {"127.0.0.1", 2097, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} port {}", c.address, c.port));
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      std::thread client([&] {
        char r = 0;
        if (::read(ready[0], &r, 1) != 1) return;
        const int s = connectTo(c.address, c.port, 2000);
        if (s >= 0) {
          (void)::write(s, hello.data(), hello.size());
          std::this_thread::sleep_for(1500ms);
          ::close(s);
        }
      });
      const std::string got = asUser(account, [&](int out) {
        sockaddr_storage ss{};
        const socklen_t len = socketAddress(c.address, c.port, ss);
        const int s = ::socket(ss.ss_family, SOCK_STREAM, 0);
        if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 0) != 0) {
          (void)::write(ready[1], "!", 1);
          return;
        }
        (void)::write(ready[1], "r", 1);
        pollfd p{.fd = s, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 3000) != 1) return;
        const int conn = ::accept(s, nullptr, nullptr);
        const std::string bytes = readAll(conn, 1000);
        (void)::write(out, bytes.data(), bytes.size());
      });
      client.join();
      ::close(ready[0]);
      ::close(ready[1]);
      EXPECT_EQ(got, c.gets ? hello : "");
    }
  });
}

// One FTP reply's last line, within 30 seconds (Pure-FTPd takes a few to check a password).
std::string ftpReply(int fd) {
  std::string line;
  for (char ch = 0;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30000) != 1 || ::read(fd, &ch, 1) != 1) return line;
    line += ch;
    if (ch != '\n') continue;
    if (line.size() >= 4 && line[3] == ' ') return line;
    line.clear();
  }
}

std::string ftpSay(int fd, std::string_view command) {
  const std::string line = fmt::format("{}\r\n", command);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  return ftpReply(fd);
}

// A local account's process that connects first to the passive port of another account's FTP
// session never gets its download; the session's own account gets it, and so do root's tools.
// The same with SYN cookies answering every connection request. Real Pure-FTPd and nft.
TEST(RenderLoopback, APassiveFTPDownloadGoesToItsOwnAccountOnly) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/pure-ftpd", X_OK) != 0 || ::access("/usr/bin/pure-pw", X_OK) != 0) {
    GTEST_SKIP() << "pure-ftpd is not installed";
  }
  quillmar::testing::TempDir dir;
  const int owner = quillmar::testing::free_id(), other = quillmar::testing::free_id();
  ::chmod(dir.str().c_str(), 0755);
  const std::string home = dir.sub("home");
  dir.write("home/secret.txt", "V-FTP-SECRET");
  ASSERT_EQ(::chown(home.c_str(), owner, owner), 0);
  ASSERT_EQ(::chown((home + "/secret.txt").c_str(), owner, owner), 0);
  execx::OS os;
  auto added =
      os.Run(base::Context::background(),
             {.Name = "/usr/bin/pure-pw",
              .Args = {"useradd", "vftp", "-u", std::to_string(owner), "-g", std::to_string(owner),
                       "-d", home, "-f", dir.sub("passwd"), "-F", dir.sub("pureftpd.pdb"), "-m"},
              .Stdin = "password1\npassword1\n"});
  ASSERT_TRUE(added.ok()) << added.error->message();
  const std::string path = dir.write(
      "loopback.nft", RenderLoopback({.Served = {2083}, .FTPPassive = std::pair(30000, 30100)}));

  quillmar::testing::InNetNamespace([&] {
    auto load = testing::Nft({"-f", path});
    ASSERT_TRUE(load.ok()) << load.error->message();
    auto server = execx::Process::Start(
        {.Path = "/usr/sbin/pure-ftpd",
         .Argv = {"pure-ftpd", "-S", "127.0.0.1,2121", "-l", "puredb:" + dir.sub("pureftpd.pdb"),
                  "-E", "-A", "-H", "-p", "30000:30100", "-u", "1000"},
         .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(server.ok()) << server.error().message();

    // The download of secret.txt by a client of uid, with a thief of uid thief (0: none) connecting
    // to the passive port first; what each got.
    auto download = [&](int uid, int thief) {
      int port_pipe[2], go_pipe[2];
      EXPECT_EQ(::pipe(port_pipe), 0);
      EXPECT_EQ(::pipe(go_pipe), 0);
      std::string stolen;
      std::thread taker([&] {
        int port = 0;
        if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return;
        if (port > 0 && thief != 0) {
          stolen = asUser(thief, [&](int out) {
            const int s = connectTo("127.0.0.1", port, 1000);
            (void)::write(go_pipe[1], "g", 1);
            if (s < 0) return;
            const std::string data = readAll(s, 4000);
            (void)::write(out, data.data(), data.size());
          });
        } else {
          (void)::write(go_pipe[1], "g", 1);
        }
      });
      const std::string got = asUser(uid, [&](int out) {
        int port = 0;
        int c = -1;
        for (int i = 0; i < 100 && c < 0; ++i) {
          c = connectTo("127.0.0.1", 2121, 1000);
          if (c < 0) std::this_thread::sleep_for(50ms);
        }
        std::string pasv;
        if (c >= 0 && ftpReply(c).starts_with("220") && ftpSay(c, "USER vftp").starts_with("331") &&
            ftpSay(c, "PASS password1").starts_with("230") &&
            ftpSay(c, "TYPE I").starts_with("200")) {
          pasv = ftpSay(c, "PASV");
        }
        int h1, h2, h3, h4, p1, p2;
        if (const auto open = pasv.find('(');
            pasv.starts_with("227") && open != std::string::npos &&
            std::sscanf(pasv.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) ==
                6) {
          port = p1 * 256 + p2;
        }
        (void)::write(port_pipe[1], &port, sizeof port);
        char go = 0;
        if (port == 0 || ::read(go_pipe[0], &go, 1) != 1) return;
        const int d = connectTo("127.0.0.1", port, 2000);
        if (d < 0) return;
        (void)ftpSay(c, "RETR secret.txt");
        const std::string data = readAll(d, 3000);
        (void)::write(out, data.data(), data.size());
      });
      taker.join();
      for (int fd : {port_pipe[0], port_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
      return std::pair(got, stolen);
    };

    const auto [owners, stolen] = download(owner, other);
    EXPECT_EQ(owners, "V-FTP-SECRET");
    EXPECT_EQ(stolen, "");
    EXPECT_EQ(download(0, 0).first, "V-FTP-SECRET") << "root's own download";
    EXPECT_EQ(download(other, 0).first, "") << "another account's client with the password";
    ASSERT_NO_FATAL_FAILURE(alwaysSynCookies());
    EXPECT_EQ(download(owner, other).second, "") << "with SYN cookies";
    server->KillGroup();
    (void)server->Wait();
  });
}

TEST(Aggregate, SortsAndDropsCovered) {
  auto out =
      internal::aggregate({P("2001:db8::/32"), P("10.1.0.0/16"), P("10.0.0.0/8"), P("10.0.1.0/24"),
                           P("9.0.0.0/8"), Prefix{}, P("2001:db8:1::/48")});
  std::vector<std::string> got;
  for (auto& p : out) got.push_back(PrefixString(p));
  EXPECT_THAT(got, ::testing::ElementsAre("9.0.0.0/8", "10.0.0.0/8", "2001:db8::/32"));
  EXPECT_EQ(internal::ports({"22", "22-22", "0", "30000:50000", "30000-50000"}),
            "22, 22-22, 30000-50000");
}

}  // namespace
}  // namespace quillmar::firewall
