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
#include <sstream>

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
