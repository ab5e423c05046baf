// The firewall jobs and the security self-check through the registry, on a real firewall manager:
// nft, ss and the rule listing run for real in a private network namespace, the firewall's files
// are private, and systemd, sshd and the RHEL-only tools are scripted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "firewall/firewall.h"
#include "firewall/testing_manager.h"
#include "malware/malware.h"
#include "shield/client.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using quillmar::testing::Reply;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

#define NEEDS_ROOT() \
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root"

struct SecurityNode {
  explicit SecurityNode(bool with_firewall = true, bool with_malware = false) {
    run.run_for_real([](const execx::Cmd& c) { return c.Name.ends_with("nft") || c.Name == "ss"; });
    run.on("systemctl", {"is-active"}, {"", "", 3});
    run.on("systemctl", {"is-enabled"}, {"", "", 1});
    for (const char* sshd : {"sshd", "/usr/sbin/sshd"}) {
      run.on(sshd, {"-T"}, {"port 2222\npermitrootlogin yes\npasswordauthentication no\n"});
    }
    for (const char* tool : {"getenforce", "dnf", "needs-restarting"}) {
      run.on(tool, {}, {.start_error = execx::NotFoundError(tool)});
    }
    auto st = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    node = std::make_unique<TestDeps>(env, *store);
    Deps deps = node->deps;
    if (with_firewall) deps.Firewall = &fw;
    if (with_malware) deps.Malware = &mw;
    EXPECT_TRUE(Register(reg, deps).ok());
  }
  // The job's value, then " / " and its error when it has one.
  std::string exec(std::string_view type, std::string_view payload = "") {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.value.text + (o.error ? " / " + o.error->message() : "");
  }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  firewall::Manager fw{env, base::Logger([](std::string_view) {}),
                       firewall::Options{.watchers = nullptr}};
  std::unique_ptr<state::Store> store;
  struct NoHomes final : malware::Homes {
    std::optional<std::string> HomeOf(std::string_view) const override { return std::nullopt; }
  } no_homes;
  malware::Manager mw{env, nullptr, no_homes};
  std::unique_ptr<TestDeps> node;
  Registry reg;
};

// A shield daemon that answers one command with `answer` on its control socket.
class OneShotShield {
 public:
  explicit OneShotShield(std::string answer) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, shield::kSocketPath);
    lfd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lfd_.get(), 1), 0);
    th_ = std::jthread([this, answer = std::move(answer)] {
      base::unique_fd c(::accept(lfd_.get(), nullptr, nullptr));
      char ch;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') got_.push_back(ch);
      (void)base::write_all(c.get(), answer);
    });
  }
  ~OneShotShield() { ::unlink(shield::kSocketPath); }
  std::string got() {
    th_.join();
    return got_;
  }

 private:
  base::unique_fd lfd_;
  std::string got_;
  std::jthread th_;
};

// The firewall's paths, its network and the shield daemon's socket directory, private.
void inNamespaces(const std::function<void()>& body) {
  firewall::testing::InFirewallNamespaces(
      [&] { quillmar::testing::InMountNamespace({.tmpfs = {"/run/quillmar-shield"}}, body); });
}

TEST(SecurityJobs, RegisteredWithTheFirewallOnly) {
  SecurityNode without(false);
  EXPECT_EQ(without.reg.Find("firewall.status"), nullptr);
  EXPECT_EQ(without.reg.Find("security.check"), nullptr);
  SecurityNode with;
  const Policy serial{.group = "firewall", .node = NodeLock::Exclusive};
  EXPECT_EQ(with.reg.PolicyOf("firewall.apply"), serial);
  EXPECT_EQ(with.reg.PolicyOf("firewall.restart"), serial);
  EXPECT_TRUE(with.reg.Serial("firewall.apply"));
  EXPECT_EQ(with.reg.PolicyOf("firewall.temp"), Policy{});
  EXPECT_EQ(with.reg.PolicyOf("security.check"), Policy::LockFree());
}

// Every refusal is an error alone: no answer beside it, nothing applied.
TEST(SecurityJobs, RefusedPayloads) {
  NEEDS_ROOT();
  inNamespaces([] {
    SecurityNode n;
    struct Case {
      std::string type, payload, error;
    };
    std::string ips17 = R"({"ips":["1.1.1.1")";
    for (int i = 0; i < 16; ++i) ips17 += R"(,"1.1.1.1")";
    ips17 += "]}";
    const std::vector<Case> cases = {
        {"firewall.temp", R"({"ip":"203.0.113.9","action":"deny","seconds":60,"owner":"x"})",
         R"(invalid payload: json: unknown field "owner")"},
        {"firewall.temp", R"({"ip":"nope","action":"deny","seconds":60})",
         R"(invalid IP or CIDR "nope")"},
        {"firewall.temp", R"({"ip":"10.0.0.0/7","action":"deny","seconds":60})",
         R"("10.0.0.0/7" is too wide)"},
        {"firewall.temp", R"({"ip":"203.0.113.9","action":"block","seconds":60})",
         "action must be allow or deny"},
        {"firewall.temp", R"({"ip":"203.0.113.9","action":"deny","seconds":59})",
         "duration must be between 1 minute and 90 days"},
        {"firewall.temp", R"({"ip":"127.0.0.1","action":"deny","seconds":60})",
         "127.0.0.1 is on the allow list or protected"},
        {"firewall.temp", R"({"ip":"203.0.113.9","action":"deny","seconds":"60"})",
         "invalid payload: "},
        {"firewall.unblock", "", R"(invalid IP or CIDR "")"},
        {"firewall.search", R"({"ip":"300.1.1.1"})", R"(invalid IP or CIDR "300.1.1.1")"},
        {"firewall.rbl", "", "give 1-16 IP addresses"},
        {"firewall.rbl", ips17, "give 1-16 IP addresses"},
        {"firewall.apply", R"({"config":{"enabled":true,"bogus":1}})",
         R"(invalid payload: json: unknown field "bogus")"},
        {"firewall.apply", R"({"config":{"enabled":true,"testing_minutes":121}})",
         "testing minutes must be 1-120"},
        {"firewall.rules", "", "the Quillmar firewall table is not loaded"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type + " " + c.payload);
      Output o = n.reg.Execute(base::Context::background(), c.type, c.payload);
      ASSERT_TRUE(o.error.has_value());
      EXPECT_THAT(o.error->message(), StartsWith(c.error));
      EXPECT_EQ(o.value.text, "");
    }
    EXPECT_FALSE(n.env.Exists(std::string(firewall::kConfigPath)));
    EXPECT_THAT(n.run.argv_lines(), Not(Contains(HasSubstr("-f /etc/quillmar"))));
  });
}

// Apply in testing mode, a timed deny, the listing, search, unblock with and without the shield
// daemon, flush, ports, restart and disable, each answer as the controller reads it.
TEST(SecurityJobs, FirewallRoundTrip) {
  NEEDS_ROOT();
  inNamespaces([] {
    SecurityNode n;
    const std::string applied =
        n.exec("firewall.apply", R"({"config":{"enabled":true,"testing":true,"tcp_in":["80"]}})");
    EXPECT_THAT(applied, AllOf(StartsWith(R"({"enabled":true,"testing":true,"lists":[],)"
                                          R"("ssh_port":2222,"testing_until":")"),
                               Not(HasSubstr(" / "))));
    EXPECT_THAT(n.run.argv_lines(),
                Contains("systemd-run --unit=quillmar-fw-testing --on-active=5min /usr/sbin/nft "
                         "delete table inet quillmar"));
    EXPECT_THAT(n.exec("firewall.status"),
                StartsWith(R"({"enabled":true,"active":true,"testing":false,)"
                           R"("firewalld_active":false,"ssh_port":2222,"temp":[],"auto":[],)"));

    // The source is "panel" only when the payload says so.
    EXPECT_EQ(n.exec("firewall.temp",
                     R"({"ip":"203.0.113.9","action":"deny","seconds":600,"source":"panel"})"),
              R"({"ok":true})");
    EXPECT_EQ(n.exec("firewall.temp",
                     R"({"ip":"198.51.100.7","action":"deny","seconds":600,"source":"cron"})"),
              R"({"ok":true})");
    auto& rt = firewall::ManagerTest::runtime(n.fw);
    ASSERT_EQ(rt.temp.size(), 2u);
    EXPECT_EQ(rt.temp[0].source, "panel");
    EXPECT_EQ(rt.temp[1].source, "admin");

    EXPECT_THAT(n.exec("firewall.rules"),
                AllOf(StartsWith(R"({"rules":"table inet quillmar {)"), Not(HasSubstr(" / "))));
    EXPECT_THAT(n.exec("firewall.search", R"({"ip":"203.0.113.0/24"})"),
                StartsWith(R"({"matches":[{"list":"temp_deny","entry":"203.0.113.9",)"
                           R"("expires":")"));
    EXPECT_EQ(n.exec("firewall.search", R"({"ip":"192.0.2.1"})"), R"({"matches":[]})");

    // No shield daemon: the firewall's answer alone.
    EXPECT_EQ(n.exec("firewall.unblock", R"({"ip":"203.0.113.9"})"),
              R"({"removed":1,"in_deny_list":false})");
    {
      OneShotShield shield(R"({"ok":true})"
                           "\n");
      EXPECT_EQ(n.exec("firewall.unblock", R"({"ip":"198.51.100.7"})"),
                R"({"removed":2,"in_deny_list":false,"shield":true})");
      EXPECT_EQ(shield.got(), R"({"cmd":"unban","ip":"198.51.100.7","source":"panel"})");
    }
    {
      OneShotShield shield(R"({"ok":false,"error":"not banned"})"
                           "\n");
      EXPECT_EQ(n.exec("firewall.unblock", R"({"ip":"198.51.100.8"})"),
                R"({"removed":0,"in_deny_list":false})");
    }

    EXPECT_EQ(n.exec("firewall.temp", R"({"ip":"192.0.2.9","action":"deny","seconds":600})"),
              R"({"ok":true})");
    EXPECT_EQ(n.exec("firewall.flush", R"({"ignored":true})"), R"({"flushed":1})");

    // A socket listening on loopback inside the namespace.
    base::unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(8081)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock.get(), 1), 0);
    EXPECT_THAT(n.exec("firewall.ports"),
                AllOf(StartsWith(R"({"ports":[{"proto":"tcp","address":"127.0.0.1","port":"8081",)"
                                 R"("process":")"),
                      HasSubstr(R"(","public":false}]})")));

    EXPECT_THAT(n.exec("firewall.restart"), StartsWith(R"({"enabled":true,"testing":true,)"));
    EXPECT_EQ(n.exec("firewall.apply", R"({"config":{"enabled":false}})"),
              R"({"enabled":false,"firewalld_restored":false})");
    EXPECT_EQ(n.exec("firewall.rules"), " / the Quillmar firewall table is not loaded");
    EXPECT_EQ(n.exec("firewall.restart"), R"({"enabled":false,"firewalld_restored":false})");
  });
}

// Addresses that are not public IPv4 are not looked up: no name server is asked here.
TEST(SecurityJobs, RBLAnswersTheZones) {
  SecurityNode n;
  std::string ips = R"({"ips":["10.0.0.1")";
  for (int i = 2; i <= 16; ++i) ips += fmt::format(R"(,"192.168.0.{}")", i);
  ips += "]}";
  std::string zones;
  for (const auto& z : firewall::kRBLZones) zones += (zones.empty() ? "\"" : ",\"") + z + "\"";
  EXPECT_EQ(n.exec("firewall.rbl", ips), R"({"results":[],"lists":[)" + zones + "]}");
}

// The firewall's own checks, then account isolation and PHP functions from the node settings.
TEST(SecurityJobs, SecurityCheck) {
  NEEDS_ROOT();
  inNamespaces([] {
    SecurityNode n;
    ASSERT_TRUE(n.store
                    ->UpdateSettings([](model::NodeSettings& s) {
                      s.cage = true;
                      s.disable_functions = " \t";
                    })
                    .ok());
    auto ids = [](const std::string& out) {
      std::vector<std::string> got;
      for (std::size_t at = 0; (at = out.find(R"({"id":")", at)) != std::string::npos;) {
        at += 7;
        got.push_back(out.substr(at, out.find('"', at) - at));
      }
      return got;
    };
    const std::string out = n.exec("security.check", R"({"ignored":1})");
    // Without getenforce, dnf and needs-restarting there is no SELinux, updates or reboot check.
    EXPECT_THAT(ids(out), ElementsAre("firewall", "lfd", "ssh_root", "ssh_password", "ssh_port",
                                      "exposed", "tmp", "cage", "php_functions"));
    EXPECT_THAT(out, StartsWith(R"({"checks":[{"id":"firewall","title":"Quillmar firewall",)"
                                R"("status":"bad","detail":"No firewall is running."},)"));
    EXPECT_THAT(out, HasSubstr(R"("detail":"SSH listens on port 2222."})"));
    EXPECT_THAT(out, HasSubstr(R"({"id":"cage","title":"Account isolation","status":"ok",)"
                               R"("detail":"Accounts run caged."},)"
                               R"({"id":"php_functions","title":"PHP disable_functions",)"
                               R"("status":"warn","detail":"The default list is used; review )"
                               R"(it in MultiPHP INI."}]})"));

    ASSERT_TRUE(n.store
                    ->UpdateSettings([](model::NodeSettings& s) {
                      s.cage = false;
                      s.disable_functions = "exec";
                    })
                    .ok());
    ASSERT_THAT(n.exec("firewall.apply", R"({"config":{"enabled":true,"tcp_in":["80"]}})"),
                Not(HasSubstr(" / ")));
    const std::string after = n.exec("security.check");
    EXPECT_THAT(after, StartsWith(R"({"checks":[{"id":"firewall","title":"Quillmar firewall",)"
                                  R"("status":"ok","detail":"Enabled and running."},)"));
    EXPECT_THAT(after, HasSubstr(R"({"id":"cage","title":"Account isolation","status":"warn",)"
                                 R"("detail":"Accounts are not caged; a hacked site can see other )"
                                 R"(accounts' world-readable files."},)"
                                 R"({"id":"php_functions","title":"PHP disable_functions",)"
                                 R"("status":"ok","detail":"Set for every account."}]})"));
  });
}

// clamd answering PONG on its socket, as often as it is asked, until the end of the test.
class PongClamd {
 public:
  explicit PongClamd(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    th_ = std::jthread([this] {
      for (;;) {
        base::unique_fd c(::accept(fd_.get(), nullptr, nullptr));
        if (!c) return;
        char buf[16];
        (void)!::read(c.get(), buf, sizeof buf);
        (void)!::write(c.get(), "PONG\0", 5);
      }
    });
  }
  ~PongClamd() { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::unique_fd fd_;
  std::jthread th_;
};

// With the malware manager the self-check tells whether clamd runs and how old its signatures
// are; 72 hours is still fine.
TEST(SecurityJobs, SecurityCheckTellsClamAV) {
  NEEDS_ROOT();
  firewall::testing::InFirewallNamespaces([] {
    quillmar::testing::InMountNamespace({.tmpfs = {"/run/quillmar-shield", "/run/clamd.scan"}}, [] {
      auto ago = [](int minutes) {
        std::time_t t = std::time(nullptr) - minutes * 60;
        char out[64];
        std::strftime(out, sizeof out, "%a %b %e %H:%M:%S %Y", std::gmtime(&t));
        return std::string("ClamAV 1.4.6/27490/") + out;
      };
      auto entry = [](const std::string& status, const std::string& detail) {
        return R"({"id":"clamav","title":"ClamAV","status":")" + status + R"(","detail":")" +
               detail + R"("})";
      };
      SecurityNode n(true, true);
      n.run.on("clamscan", {"--version"}, {ago(10)});
      EXPECT_THAT(
          n.exec("security.check"),
          HasSubstr(entry("warn", "ClamAV is not running; scans use Quillmar signatures only.")));
      PongClamd clamd(std::string(malware::kClamdSocket));
      n.run.on("clamscan", {"--version"}, {ago(72 * 60 + 30)});
      EXPECT_THAT(n.exec("security.check"), HasSubstr(entry("ok", "Running, signatures 27490.")));
      n.run.on("clamscan", {"--version"}, {ago(73 * 60 + 30)});
      EXPECT_THAT(n.exec("security.check"),
                  HasSubstr(entry("warn", "Signatures are 73 hours old; check clamav-freshclam.")));
    });
  });
}

}  // namespace
}  // namespace quillmar::catalogue
