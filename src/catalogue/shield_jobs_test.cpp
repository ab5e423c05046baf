// The shield jobs through the registry: the policy file, the unit's commands (recorded), the node
// settings, the daemon's socket (a stand-in that answers once) and its event log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "shield/client.h"
#include "shield/control.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using ::testing::ElementsAre;

struct Node {
  explicit Node(bool active = false) {
    run.on("systemctl", {"is-active"},
           active ? testing::Reply{"active\n"} : testing::Reply{"inactive\n", "", 3});
    auto st = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    node = std::make_unique<TestDeps>(env, *store);
    ctl = std::make_unique<shield::Control>(env, *store);
    Deps deps = node->deps;
    deps.Shield = ctl.get();
    EXPECT_TRUE(Register(reg, deps).ok());
  }
  std::string exec(std::string_view type, std::string_view payload = "") {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.value.text + (o.error ? " / " + o.error->message() : "");
  }
  std::vector<std::string> unitCalls() {
    std::vector<std::string> out;
    for (const auto& l : run.argv_lines()) {
      if ((l.starts_with("systemctl") && !l.starts_with("systemctl is-active")) ||
          l.starts_with("nft")) {
        out.push_back(l);
      }
    }
    return out;
  }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestDeps> node;
  std::unique_ptr<shield::Control> ctl;
  Registry reg;
};

// A daemon that answers one request with `answer`; what it was sent comes back from got().
class OneShot {
 public:
  explicit OneShot(std::string answer) {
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
  ~OneShot() { ::unlink(shield::kSocketPath); }
  std::string got() {
    th_.join();
    return got_;
  }

 private:
  base::unique_fd lfd_;
  std::string got_;
  std::jthread th_;
};

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

void inPrivatePaths(const std::function<void()>& body) {
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc/quillmar-shield", "/etc/systemd/system", "/run/quillmar-shield",
                 "/var/log/quillmar-shield", "/var/lib/quillmar-shield", "/usr/local/sbin"}},
      body);
}

#define NEEDS_ROOT() \
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root"

TEST(ShieldJobs, ApplyWritesThePolicyAndKeepsUnitAndSettingsInStep) {
  NEEDS_ROOT();
  inPrivatePaths([] {
    Node n;
    EXPECT_EQ(n.reg.PolicyOf("shield.apply"),
              (Policy{.group = "shield", .node = NodeLock::Exclusive}));
    EXPECT_EQ(n.reg.PolicyOf("shield.status"), Policy::LockFree());
    // Off: mode "off" on disk, the unit stopped, the table deleted, no rebuild.
    EXPECT_EQ(n.exec("shield.apply", R"({"enabled":false,"policy":{"mode":"enforce"}})"),
              R"({"enabled":false,"mode":"off","running":false})");
    EXPECT_NE(quillmar::testing::read_file(shield::kPolicyPath).find("{\n \"mode\": \"off\",\n"),
              std::string::npos);
    EXPECT_THAT(n.unitCalls(), ElementsAre("systemctl disable --now quillmar-shield",
                                           "nft delete table inet quillmar_shield"));
    // On without the unit: refused after the policy is written; the settings stay.
    EXPECT_EQ(n.exec("shield.apply", R"({"enabled":true,"policy":{"mode":"observe"}})"),
              " / quillmar-shield is not installed on this node; update the agent first");
    EXPECT_NE(quillmar::testing::read_file(shield::kPolicyPath).find("\"observe\""),
              std::string::npos);
    EXPECT_FALSE(n.store->Settings().shield);
    // On with the unit: started, the settings stored, every account rebuilt.
    put(shield::kUnitPath, "[Service]\n");
    EXPECT_EQ(n.exec("shield.apply",
                     R"({"enabled":true,"policy":{"mode":"enforce","ai_bots":["GPTBot"]}})"),
              R"({"enabled":true,"mode":"enforce","site_errors":[],"running":false})");
    EXPECT_TRUE(n.store->Settings().shield);
    EXPECT_EQ(n.store->Settings().shield_ai_bots, std::vector<std::string>{"GPTBot"});
    EXPECT_EQ(
        n.exec("shield.apply", R"({"enabled":true,"policy":{"mode":"enforce","difficulty":7}})"),
        " / difficulty must be 8–24 bits");
  });
}

TEST(ShieldJobs, ApplyWritesTheSiteListWhenTheSettingsStayTheSame) {
  NEEDS_ROOT();
  inPrivatePaths([] {
    Node n;
    ASSERT_TRUE(n.store->UpdateSettings([](model::NodeSettings& s) { s.web_server = "nginx"; }));
    const std::string sites = "/etc/quillmar-shield/sites.json";
    // Off on a node where it is off already: the settings do not change, nothing is rebuilt, and
    // the daemon's site list is written all the same.
    EXPECT_EQ(n.exec("shield.apply", R"({"enabled":false,"policy":{}})"),
              R"({"enabled":false,"mode":"off","running":false})");
    EXPECT_EQ(quillmar::testing::read_file(sites),
              "{\n \"web_server\": \"nginx\",\n \"sites\": []\n}\n");
    std::filesystem::remove(sites);
    (void)n.exec("shield.apply", R"({"enabled":false,"policy":{}})");
    EXPECT_TRUE(std::filesystem::exists(sites));
  });
}

TEST(ShieldJobs, ARunningDaemonReloadsOrIsRestarted) {
  NEEDS_ROOT();
  inPrivatePaths([] {
    Node n(true);
    put(shield::kUnitPath, "[Service]\n");
    {
      OneShot daemon(R"({"ok":true,"data":{"mode":"observe"}})"
                     "\n");
      (void)n.exec("shield.apply", R"({"enabled":true,"policy":{}})");
      EXPECT_EQ(daemon.got(), R"({"cmd":"policy.reload"})");
    }
    EXPECT_THAT(n.unitCalls(), ::testing::IsEmpty());
    {
      OneShot daemon(R"({"ok":false,"error":"mode must be off, observe or enforce"})"
                     "\n");
      (void)n.exec("shield.apply", R"({"enabled":true,"policy":{}})");
      (void)daemon.got();
    }
    EXPECT_THAT(n.unitCalls(), ElementsAre("systemctl restart quillmar-shield"));
  });
}

TEST(ShieldJobs, CommandsStatusAndEvents) {
  NEEDS_ROOT();
  inPrivatePaths([] {
    Node n;
    EXPECT_EQ(n.exec("shield.command", R"({"cmd":"status"})"),
              R"( / unknown shield command "status")");
    EXPECT_EQ(n.exec("shield.command", R"({"cmd":"ban","ip":"203.0.113.7"})"),
              " / quillmar-shield is not running on this node");
    {
      OneShot daemon(R"({"ok":true,"data":{"ip":"203.0.113.7","state":"ban"}})"
                     "\n");
      EXPECT_EQ(n.exec("shield.command", R"({"cmd":"ban","ip":"203.0.113.7","source":"cli"})"),
                R"({"ip":"203.0.113.7","state":"ban"})");
      EXPECT_EQ(daemon.got(), R"({"cmd":"ban","ip":"203.0.113.7","source":"panel"})");
    }
    {
      OneShot daemon(R"({"ok":false,"error":"203.0.113.8 has no active state"})"
                     "\n");
      EXPECT_EQ(n.exec("shield.command", R"({"cmd":"unban","ip":"203.0.113.8"})"),
                " / 203.0.113.8 has no active state");
      (void)daemon.got();
    }
    // Not running: the whitelist comes from the state file.
    put(shield::kStatePath,
        R"({"ips":[],"sites":[],"whitelist":[{"domain":"a.example","source":"cli","added":"2026-01-01T00:00:00Z"}]})");
    EXPECT_EQ(
        n.exec("shield.status"),
        R"({"enabled":false,"running":false,"installed":false,"whitelist":[{"domain":"a.example","source":"cli","added":"2026-01-01T00:00:00Z"}]})");
    // Installed means both the program and its unit: apply refuses without the unit.
    put(shield::kProgramPath, "");
    EXPECT_NE(n.exec("shield.status").find(R"("installed":false)"), std::string::npos);
    put(shield::kUnitPath, "[Service]\n");
    EXPECT_NE(n.exec("shield.status").find(R"("installed":true)"), std::string::npos);
    EXPECT_EQ(n.exec("shield.events", R"({"limit":0})"), "[]");
    put(shield::Control::kEventsPathAgent, "{\"seq\":1}\nnot json\n{\"seq\":2}\n{\"seq\":3}\n");
    EXPECT_EQ(n.exec("shield.events", R"({"limit":2})"), R"([{"seq":3},{"seq":2}])");
    EXPECT_EQ(n.exec("shield.events", R"({"limit":5000})"), R"([{"seq":3},{"seq":2},{"seq":1}])");
  });
}

}  // namespace
}  // namespace quillmar::catalogue
