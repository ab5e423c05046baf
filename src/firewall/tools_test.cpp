/*
 * Tests the security tools at two levels. Scripted answers from a RecordingRunner or a
 * FakeResolver pin down the parsing, the filtering and the exact wording, while a node built from
 * private network and mount namespaces lets the real ss, sshd -T and system resolver run against
 * sockets, settings and a DNS server that the test sets up. The namespace has to be ready before
 * any socket is opened or tool run, which is why those tests do their work inside a callback. They
 * need root and skip without it.
 */
#include "firewall/tools.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

TEST(ListeningPorts, ReadsSsOutput) {
  quillmar::testing::RecordingRunner run;
  // Six of these lines become ports. "short line" has too few fields, the nocolon line has enough
  // but no colon in its fifth, and the last one is blank.
  run.on("ss", {"-Htulpn"},
         {.out = "udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:* users:((\"systemd-resolve\",pid=501,"
                 "fd=13))\n"
                 "tcp LISTEN 0 511 [::]:443 [::]:* users:((\"nginx\",pid=900,fd=7),(\"nginx\","
                 "pid=901,fd=7))\n"
                 "tcp LISTEN 0 511 *:80 *:*\n"
                 "tcp LISTEN 0 80 0.0.0.0:3306 0.0.0.0:* users:((\"mariadbd\",pid=77,fd=20))\n"
                 "tcp LISTEN 0 128 [fe80::1%eth0]:8080 [::]:*\n"
                 // As ss writes a link-local listener.
                 "tcp LISTEN 0 128 [fe80::2]%va:8081 [::]:* users:((\"python3\",pid=9,fd=3))\n"
                 "short line\n"
                 "tcp LISTEN 0 1 nocolon x\n"
                 "\n"});
  auto ports = ListeningPorts(bg(), run);
  ASSERT_TRUE(ports.ok()) << ports.error().message();
  // Within tcp the ports sort as text: 3306, 443, 80, 8080, 8081. The udp line is first in the
  // input and last here. For nginx only the first of the two owners is kept.
  const std::vector<Port> want = {
      {"tcp", "0.0.0.0", "3306", "mariadbd (77)", true},
      {"tcp", "::", "443", "nginx (900)", true},
      {"tcp", "*", "80", "", true},
      {"tcp", "fe80::1", "8080", "", true},
      {"tcp", "fe80::2", "8081", "python3 (9)", true},
      {"udp", "127.0.0.53", "53", "systemd-resolve (501)", false},
  };
  EXPECT_EQ(*ports, want);
  EXPECT_THAT(run.argv_lines(), ElementsAre("ss -Htulpn"));
  // The field is called public_ because public is a C++ keyword; the JSON key comes out without
  // the underscore.
  EXPECT_EQ(json::encode(want[5]), R"j({"proto":"udp","address":"127.0.0.53","port":"53",)j"
                                   R"j("process":"systemd-resolve (501)","public":false})j");

  // An entry with no arguments also answers the -Htulpn call and takes over from the earlier one.
  // The tool's error text must reach the caller.
  run.on("ss", {}, {.err = "ss: bad", .exit_code = 1});
  EXPECT_EQ(ListeningPorts(bg(), run).error().message(), "ss: exit status 1: ss: bad");
}

// A listening socket of the test's own, bound on every address.
base::unique_fd toolsListenOn(int family, int port) {
  // The caller has to keep the returned descriptor, since the socket closes with it and ss would
  // no longer list it.
  base::unique_fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  // IPV6_V6ONLY limits this socket to IPv6. Without it, :: would claim IPv4 as well, and the bind
  // would clash with the test's IPv4 socket on the same port.
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // EXPECT and not ASSERT, because a fatal assertion can only return from a void function and this
  // one returns the descriptor.
  EXPECT_EQ(rc, 0) << "bind " << port;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// Builds the "name (pid)" text that parsePorts makes for this process. The name comes from the
// kernel's comm, as in ss, which cuts long program names short, so the path of the test binary
// would not do.
std::string selfProcess() {
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;
  return fmt::format("{} ({})", comm, ::getpid());
}

// On a node of the test's own: a private network namespace with only its sockets, a private
// /etc/ssh that the real sshd -T reads, and a private /tmp mounted noexec. The tools the machine
// lacks (getenforce, dnf, needs-restarting) answer through the recording runner.
void onNode(const std::function<void()>& body) {
  // GTEST_SKIP returns from this function only, not from the calling test. Tests therefore put all
  // their work into body, so that nothing is left to run after a skip.
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
    GTEST_SKIP() << "openssh-server is not installed";
  }
  // /run is private, with the privilege separation directory "sshd -T" needs.
  const quillmar::testing::PrivateMounts mounts{.tmpfs = {"/etc/ssh", "/tmp", "/run"},
                                                .dirs = {"/run/sshd"}};
  quillmar::testing::InMountNamespace(mounts, [&] {
    // A new network namespace holds no sockets and only a loopback interface that is down. The ss
    // run inside it therefore sees just what the test opens, and ports such as 3306 are free
    // whatever the machine runs.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // A tmpfs already lies on /tmp, so the remount only changes its flags. The noexec then shows
    // up in the mount table that Audit reads.
    ASSERT_EQ(::mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NOEXEC | MS_NOSUID, nullptr), 0);
    execx::OS os;
    ASSERT_TRUE(os.Run(bg(), {.Name = "ip", .Args = {"link", "set", "lo", "up"}}).ok());
    // /etc/ssh starts out empty here, and sshd -T fails without a host key it can load. The key
    // must exist before sshd runs.
    auto key = os.Run(bg(), {.Name = "ssh-keygen",
                             .Args = {"-q", "-t", "ed25519", "-N", "", "-f", "/etc/ssh/host_key"}});
    ASSERT_TRUE(key.ok()) << key.error->message();
    // The values steer Audit into both branches: root login "yes" warns, while password logins
    // "no" and port 2222 are ok. The stream is a temporary, so the file is written and closed
    // before body starts.
    std::ofstream("/etc/ssh/sshd_config") << "HostKey /etc/ssh/host_key\n"
                                             "Port 2222\n"
                                             "PermitRootLogin yes\n"
                                             "PasswordAuthentication no\n";
    body();
  });
}

TEST(ListeningPorts, RealSsSeesTheNodesSockets) {
  onNode([] {
    // v4 and v6 are not used again, but they keep the sockets open while ss runs.
    auto v4 = toolsListenOn(AF_INET, 3306);
    auto v6 = toolsListenOn(AF_INET6, 3306);
    execx::OS os;
    auto ports = ListeningPorts(bg(), os);
    ASSERT_TRUE(ports.ok()) << ports.error().message();
    const std::string self = selfProcess();
    // Both entries have the same protocol and port, so their order is whatever ss printed. The
    // matcher also rejects extra entries, which shows that none of the machine's own sockets leak
    // in.
    EXPECT_THAT(*ports, UnorderedElementsAreArray(std::vector<Port>{
                            {"tcp", "0.0.0.0", "3306", self, true},
                            {"tcp", "::", "3306", self, true},
                        }));
  });
}

// Reduces the checks to their ids, for tests that care which checks are present and not how they
// are worded.
std::vector<std::string> ids(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.id);
  return out;
}

// The real ss and sshd -T on the test's node; MariaDB-like sockets on every address of both
// families; /tmp noexec. needs-restarting is not installed: no reboot check, not a warning.
TEST(Audit, OnANodeWithoutTheRebootTool) {
  onNode([] {
    auto v4 = toolsListenOn(AF_INET, 3306);
    auto v6 = toolsListenOn(AF_INET6, 3306);
    // Listens publicly on 6380, one above the 6379 that Audit looks for, so it must not turn up in
    // the "exposed" detail.
    auto redis = toolsListenOn(AF_INET, 6380);
    quillmar::testing::RecordingRunner run;
    // Only ss and sshd reach the machine. The other tools get the scripted start errors below,
    // whatever is installed.
    run.run_for_real([](const execx::Cmd& c) { return c.Name == "ss" || c.Name == "sshd"; });
    for (const char* tool : {"getenforce", "dnf", "needs-restarting"}) {
      // A start error means that the program never ran, unlike a non-zero exit. It is not
      // execx::ErrExit, so Audit must add no reboot warning for it.
      run.on(tool, {}, {.start_error = execx::NotFoundError(tool)});
    }
    const AuditFacts facts{
        .enabled = true, .lfd_enabled = true, .lfd_ssh = 5, .lfd_ftp = 10, .active = true};
    // Mount namespaces belong to threads on Linux. The thread-self path shows the table of the
    // calling thread, even when that is not the main thread of the process.
    auto checks = Audit(bg(), run, facts, "/proc/thread-self/mounts");
    // There is no selinux, updates or reboot entry, since their tools could not start. 3306/tcp
    // appears twice because the IPv4 and the IPv6 socket are separate ports in the list.
    const std::vector<Check> want = {
        {"firewall", "Quillmar firewall", "ok", "Enabled and running."},
        {"lfd", "Login failure blocking", "ok", "SSH blocked after 5 failures, FTP after 10."},
        {"ssh_root", "SSH root login", "warn",
         "Root can log in with a password. Use keys (PermitRootLogin prohibit-password)."},
        {"ssh_password", "SSH password logins", "ok", "Key-only logins."},
        {"ssh_port", "SSH port", "ok", "SSH listens on port 2222."},
        {"exposed", "Internal services", "warn",
         "Listening on public addresses: 3306/tcp, 3306/tcp. Bind them to 127.0.0.1 or keep the "
         "ports closed in the firewall."},
        {"tmp", "/tmp", "ok", "Mounted noexec."},
    };
    EXPECT_EQ(checks, want);
    // Pins the order of the commands as well, and shows that a tool that cannot start does not
    // stop the checks after it.
    EXPECT_THAT(run.argv_lines(), ElementsAre("sshd -T", "getenforce",
                                              "dnf -q updateinfo list --security --available",
                                              "needs-restarting -r", "ss -Htulpn"));
    const auto calls = run.calls();
    // Counted from zero in the list above, calls[2] is dnf with its shorter limit and calls[3] is
    // needs-restarting.
    EXPECT_EQ(calls[2].Timeout, 90s);
    EXPECT_EQ(calls[3].Timeout, 2min);

    // The real runner gives the same answer where the tool is missing on this machine.
    if (::access("/usr/bin/needs-restarting", X_OK) != 0 &&
        ::access("/usr/sbin/needs-restarting", X_OK) != 0) {
      execx::OS os;
      // Only the absence of "reboot" is tested, because this runner really calls getenforce and
      // dnf, and their checks depend on the machine.
      EXPECT_THAT(ids(Audit(bg(), os, facts, "/proc/thread-self/mounts")),
                  ::testing::Not(::testing::Contains("reboot")));
    }
  });
}

TEST(Audit, EveryCheckFromScriptedTools) {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  // The noSpace line has no value and must be dropped without losing the line after it.
  run.on("sshd", {"-T"},
         {.out = "port 22\npermitrootlogin without-password\nnoSpace\n"
                 "passwordauthentication yes\n"});
  run.on("getenforce", {}, {.out = "Permissive\n"});
  // Two of the four lines are blank, one of them made of spaces, so the expected count is 2.
  run.on("dnf", {}, {.out = "ALSA-2026:1 Important/Sec. openssl-3\n\n  \nALSA-2026:2 x\n"});
  // Here the tool did start and exited with status 1, which is what asks for the reboot warning.
  run.on("needs-restarting", {"-r"}, {.out = "Reboot is required", .exit_code = 1});
  // 6379 is one of the ports Audit looks for, but on loopback it is not public, so the "exposed"
  // check stays ok.
  run.on("ss", {}, {.out = "tcp LISTEN 0 1 127.0.0.1:6379 0.0.0.0:*\n"});
  // Neither line may count: the noexec belongs to /run, and the line that names /tmp has only two
  // fields. The /tmp check therefore warns.
  const std::string mounts = dir.write("mounts", "tmpfs /run tmpfs rw,noexec 0 0\nshort /tmp\n");

  // Firewall off while firewalld runs; login-failure blocking is off with it.
  auto checks = Audit(
      bg(), run, {.enabled = false, .lfd_enabled = true, .lfd_ssh = 5, .firewalld_active = true},
      mounts);
  // Each source answers here, so all ten checks appear, in the order in which Audit adds them.
  const std::vector<Check> want = {
      {"firewall", "Quillmar firewall", "warn", "Disabled; firewalld is running instead."},
      {"lfd", "Login failure blocking", "warn",
       "Brute-force logins are not blocked automatically."},
      {"ssh_root", "SSH root login", "ok", "PermitRootLogin without-password."},
      {"ssh_password", "SSH password logins", "warn",
       "Password logins are allowed; key-only logins stop brute force entirely."},
      {"ssh_port", "SSH port", "warn",
       "SSH listens on the default port 22, which attracts most automated attacks."},
      {"selinux", "SELinux", "warn", "SELinux is Permissive."},
      {"updates", "Security updates", "bad",
       "2 security updates are waiting (Nodes > System > Update)."},
      {"reboot", "Reboot", "warn",
       "A reboot is needed to load an updated kernel or core libraries."},
      {"exposed", "Internal services", "ok", "MySQL/Redis/Memcached are not listening publicly."},
      {"tmp", "/tmp", "warn", "/tmp allows running programs; mount it with noexec,nosuid."},
  };
  EXPECT_EQ(checks, want);
  // The keys follow the order of the members in BOOST_DESCRIBE_STRUCT, so reordering that list
  // changes the JSON text.
  EXPECT_EQ(json::encode(want[0]), R"({"id":"firewall","title":"Quillmar firewall",)"
                                   R"("status":"warn","detail":"Disabled; firewalld is running )"
                                   R"(instead."})");

  // Tools that fail leave their checks out; a reboot tool killed by its time limit still ran.
  run.on("sshd", {}, {.err = "no hostkeys", .exit_code = 1});
  run.on("getenforce", {}, {.exit_code = 1});
  // dnf succeeds with nothing but a blank line: zero updates, reported as ok and not left out.
  run.on("dnf", {}, {.out = "\n"});
  run.on("needs-restarting", {}, {.exit_code = 0});
  run.on("ss", {}, {.exit_code = 1});
  // The empty facts have neither an active table nor firewalld, which gives the "bad" text. The
  // mount file does not exist, so there is no tmp check.
  checks = Audit(bg(), run, {}, dir.sub("no-such-file"));
  // firewall and lfd depend on the facts alone and need no tool. updates is here because dnf was
  // the one command with a check to report that succeeded.
  EXPECT_EQ(ids(checks), (std::vector<std::string>{"firewall", "lfd", "updates"}));
  EXPECT_EQ(checks[0].detail, "No firewall is running.");
  EXPECT_EQ(checks[2].detail, "No pending security updates.");
}

// A resolver with scripted answers per query name; every other name does not exist.
class FakeResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    const std::string& name) override {
    {
      // CheckRBL calls this from many tasks, so asked needs the lock. The block ends before the
      // sleep; holding the lock through it would make the look-ups wait for one another and break
      // the time check of the test.
      std::lock_guard lk(mu_);
      asked.insert(name);
      // The deadline is the one CheckRBL sets for each look-up. Time has passed since then, so
      // what remains can only be eight seconds or less.
      EXPECT_TRUE(ctx.deadline().has_value());
      if (auto left = ctx.remaining()) {
        EXPECT_LE(*left, 8s);
      }
    }
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    std::lock_guard lk(mu_);
    if (auto it = answers.find(name); it != answers.end()) return it->second;
    return base::Error(base::errc::not_found, "lookup " + name + ": no such host");
  }

  // The test fills answers and delay before the call and reads asked after it. delay is read
  // without the lock, so it must not change while look-ups run. An answer can be an error as well
  // as a list.
  std::map<std::string, base::Result<std::vector<std::string>>> answers;
  std::set<std::string> asked;
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mu_;
};

TEST(CheckRBL, AsksEveryZoneForPublicIPv4Only) {
  FakeResolver dns;
  // The four entries cover a listing, a refused query, a failed look-up and a name without
  // addresses; the other names are not found. Of the two addresses here, only the first may become
  // the answer.
  dns.answers.emplace("7.100.51.198.zen.spamhaus.org",
                      std::vector<std::string>{"127.0.0.2", "127.0.0.4"});
  dns.answers.emplace("7.100.51.198.bl.spamcop.net", std::vector<std::string>{"127.255.255.254"});
  dns.answers.emplace("7.100.51.198.b.barracudacentral.org", base::deadline_error());
  dns.answers.emplace("7.100.51.198.dnsbl.sorbs.net", std::vector<std::string>{});
  // Makes one-by-one look-ups visible: 16 of them at 300 ms would take 4.8 s, above the 3 s
  // allowed below.
  dns.delay = 300ms;

  const auto start = std::chrono::steady_clock::now();
  auto results = CheckRBL(bg(), dns,
                          {"198.51.100.7", "10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1",
                           "2001:db8::1", "::ffff:203.0.113.8", "bogus", "203.0.113.5"});
  // All look-ups run at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  std::set<std::string> want_asked;
  for (const auto& zone : kRBLZones) {
    want_asked.insert("7.100.51.198." + zone);
    want_asked.insert("5.113.0.203." + zone);
  }
  // Comparing the whole set also proves that no query went out for a skipped address.
  EXPECT_EQ(dns.asked, want_asked);

  // Two addresses in eight zones. The assertion is fatal because front() below must not be called
  // on an empty list.
  ASSERT_EQ(results.size(), 16u);
  std::map<std::string, RBLResult> by;
  for (const auto& r : results) by[r.ip + " " + r.rbl] = r;
  EXPECT_EQ(json::encode(by["198.51.100.7 zen.spamhaus.org"]),
            R"({"ip":"198.51.100.7","rbl":"zen.spamhaus.org","listed":true,"answer":"127.0.0.2"})");
  EXPECT_EQ(json::encode(by["198.51.100.7 bl.spamcop.net"]),
            R"({"ip":"198.51.100.7","rbl":"bl.spamcop.net","listed":false,)"
            R"j("error":"query refused by the list (use a local resolver)"})j");
  EXPECT_EQ(by["198.51.100.7 b.barracudacentral.org"].error, "lookup failed");
  // An empty list is neither a listing nor an error, and json_options leaves the empty answer and
  // error out of the JSON.
  EXPECT_EQ(json::encode(by["198.51.100.7 dnsbl.sorbs.net"]),
            R"({"ip":"198.51.100.7","rbl":"dnsbl.sorbs.net","listed":false})");
  EXPECT_EQ(json::encode(by["203.0.113.5 psbl.surriel.com"]),
            R"({"ip":"203.0.113.5","rbl":"psbl.surriel.com","listed":false})");
  // Sorted by address text followed by zone.
  for (size_t i = 1; i < results.size(); ++i) {
    // Strictly less, so a repeated pair of address and zone would fail too.
    EXPECT_LT(results[i - 1].ip + results[i - 1].rbl, results[i].ip + results[i].rbl);
  }
  EXPECT_EQ(results.front().ip, "198.51.100.7");

  EXPECT_THAT(CheckRBL(bg(), dns, {"10.0.0.1", "::1"}), IsEmpty());
  // The 16 results above rest on this number, so a zone added to or taken from kRBLZones means
  // changing both.
  EXPECT_EQ(kRBLZones.size(), 8u);
}

// A DNS server on loopback in a private network namespace, with a private /etc/resolv.conf that
// names it: names under "listed." have two addresses, under "empty." none, under "silent." no
// answer comes; every other name does not exist.
class LoopbackDNS {
 public:
  LoopbackDNS() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // A nameserver line in resolv.conf gives an address without a port, so the server has to sit
    // on the standard one. Binding it takes root, and the private namespace keeps it free.
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Started after the bind, so serve finds the socket ready, and queries sent before its first
    // poll wait in the socket's buffer.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

 private:
  void serve(const std::stop_token& stop) {
    std::array<unsigned char, 512> q{};
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      // The 50 ms limit brings the loop back to the stop request. A plain blocking recvfrom would
      // leave the thread waiting, and the destructor's join would not return.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header takes 12 bytes, so anything shorter holds no question.
      if (n < 12) continue;
      // The question's name, label by label.
      std::string name;
      size_t i = 12;
      // Each label is a length byte followed by that many characters, and a zero byte ends the
      // name. The labels empty, rbl and test become "empty.rbl.test.", with a dot after the last
      // one too.
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]).push_back('.');
        i += q[i] + 1;
      }
      const size_t qend = i + 5;  // the final zero, type and class
      // Sends nothing back, so the resolver runs into its time limit.
      if (name.starts_with("silent.")) continue;
      // The reply begins as a copy of the query's header and question. That keeps the query's ID,
      // by which the resolver matches a reply to its question, and cuts off whatever followed the
      // question.
      std::string r(reinterpret_cast<const char*>(q.data()), qend);
      const bool listed = name.starts_with("listed.");
      const bool exists = listed || name.starts_with("empty.");
      r[2] = static_cast<char>(0x81);                  // a response, recursion desired
      r[3] = static_cast<char>(exists ? 0x80 : 0x83);  // recursion available, NXDOMAIN
      r[6] = 0;
      // Has to agree with the number of records appended below: two for a listed name, none
      // otherwise.
      r[7] = listed ? 2 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (listed) {
        for (unsigned char last : {2, 3}) {
          const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, last};
          r.append(reinterpret_cast<const char*>(rr), sizeof rr);
        }
      }
      ::sendto(fd_.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Declared before thread_ and so destroyed after it: the jthread first asks serve to stop and
  // joins it, and only then does the socket close.
  base::unique_fd fd_;
  std::jthread thread_;
};

TEST(SystemResolver, TellsMissingNamesFromFailures) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    execx::OS os;
    ASSERT_TRUE(os.Run(bg(), {.Name = "ip", .Args = {"link", "set", "lo", "up"}}).ok());
    // Has to be written before the first look-up, because LookupHost sets up its resolver state,
    // and with it the name server, on each call. The private /etc keeps the machine's own file
    // untouched.
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    // Created after the loopback interface is up, and kept alive until the last look-up below is
    // done.
    LoopbackDNS server;
    SystemResolver dns;
    const base::Context ctx = bg().with_timeout(8s);

    auto listed = dns.LookupHost(ctx, "listed.7.100.51.198.rbl.test");
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_THAT(*listed, ElementsAre("127.0.0.2", "127.0.0.3"));
    // The name exists but has no address, which must come back as a success with an empty list and
    // not as not_found.
    auto empty = dns.LookupHost(ctx, "empty.rbl.test");
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_THAT(*empty, IsEmpty());
    // Starts with none of the server's special prefixes, so the reply says that the name does not
    // exist.
    auto missing = dns.LookupHost(ctx, "7.100.51.198.rbl.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(base::is(missing.error(), base::errc::not_found)) << missing.error().message();

    // No answer: a failure that is not "not found", by the deadline.
    const auto start = std::chrono::steady_clock::now();
    // Slightly less than one second remains by the time it is read, which truncates to 0 and is
    // raised to 1. With a single try of one server the failure comes soon, and the 4 s bound
    // leaves room for a slow machine.
    auto silent = dns.LookupHost(bg().with_timeout(1s), "silent.rbl.test");
    ASSERT_FALSE(silent.ok());
    // If a timeout came back as not_found, CheckRBL would report the address as not listed,
    // although no list had answered.
    EXPECT_FALSE(base::is(silent.error(), base::errc::not_found));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  });
}

}  // namespace
}  // namespace quillmar::firewall
