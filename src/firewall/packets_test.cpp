// Real packets through the rendered ruleset: a peer namespace joined by a veth pair sends TCP
// connection requests to this namespace's listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "firewall/firewall.h"
#include "firewall/ruleset.h"
#include "firewall/testing_manager.h"
#include "firewall/testing_nft.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::must_run;

constexpr const char* kPeer = "/run/netns/fwpeer";

// Whether a TCP connection from src (an address of the peer namespace) to 10.9.0.1:port opens
// within a second.
bool connects(const char* src, int port) {
  bool ok = false;
  std::thread t([&] {
    int ns = ::open(kPeer, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << kPeer;
      return;
    }
    ::close(ns);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &from.sin_addr);
    ::inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{s, POLLOUT, 0};
      int err = -1;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 1000) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
        ok = err == 0;
      }
    }
    ::close(s);
  });
  t.join();
  return ok;
}

int listenOn(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s, 16), 0);
  return s;
}

// The peer namespace joined to this one by a veth pair: 10.9.0.1 here, the given addresses there.
void peer(std::initializer_list<const char*> addrs) {
  const std::string ip = "/usr/sbin/ip";
  ASSERT_TRUE(must_run({ip, "netns", "add", "fwpeer"}));
  ASSERT_TRUE(must_run(
      {ip, "link", "add", "fwa", "type", "veth", "peer", "name", "fwb", "netns", "fwpeer"}));
  ASSERT_TRUE(must_run({ip, "addr", "add", "10.9.0.1/24", "dev", "fwa"}));
  ASSERT_TRUE(must_run({ip, "link", "set", "fwa", "up"}));
  for (auto a : addrs) {
    ASSERT_TRUE(must_run({ip, "-n", "fwpeer", "addr", "add", a, "dev", "fwb"}));
  }
  ASSERT_TRUE(must_run({ip, "-n", "fwpeer", "link", "set", "fwb", "up"}));
  ASSERT_TRUE(quillmar::testing::WaitLinkReady({ip}, "fwa"));
  ASSERT_TRUE(quillmar::testing::WaitLinkReady({ip, "-n", "fwpeer"}, "fwb"));
}

TEST(Packets, DeniedDroppedOpenPortPassesTimedDenyExpires) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InNetNamespace([] {
    quillmar::testing::InMountNamespace({.tmpfs = {"/run/netns"}}, [] {
      ASSERT_NO_FATAL_FAILURE(peer({"10.9.0.2/24", "10.9.0.3/24", "10.9.0.4/24"}));
      int s80 = listenOn(80), s81 = listenOn(81);
      // Without a ruleset everything passes.
      ASSERT_TRUE(connects("10.9.0.3", 81));

      RenderInput in;
      in.Config = DefaultConfig();
      ASSERT_TRUE(in.Config.Validate().ok());
      in.Config.tcp_in = {"80"};
      in.Config.deny = {{"10.9.0.3", ""}};
      in.Now = base::Time::now();
      in.TempEntries = {{"10.9.0.4", "deny", in.Now + 5s, "", ""}};
      quillmar::testing::TempDir dir;
      auto load = testing::Nft({"-f", dir.write("r.nft", Render(in))});
      ASSERT_TRUE(load.ok()) << load.error->message();
      auto loaded = std::chrono::steady_clock::now();

      // The timed deny first: each refused connection waits out its own timeout.
      EXPECT_FALSE(connects("10.9.0.4", 80));  // timed deny
      EXPECT_TRUE(connects("10.9.0.2", 80));   // open port
      EXPECT_FALSE(connects("10.9.0.2", 81));  // closed port
      EXPECT_FALSE(connects("10.9.0.3", 80));  // denied address
      std::this_thread::sleep_until(loaded + 5500ms);
      EXPECT_TRUE(connects("10.9.0.4", 80));  // expired
      auto counters = testing::Nft({"list", "counter", "inet", "quillmar", "fw_deny"});
      ASSERT_TRUE(counters.ok());
      EXPECT_THAT(counters.value.Stdout, ::testing::Not(::testing::HasSubstr("packets 0 ")));
      ::close(s80);
      ::close(s81);
    });
  });
}

// Overlapping timed entries of different lengths: every address leaves when its own entry ends,
// neither kept for the longer entry's life nor cut short. Once through the live change of the
// loaded table, once through the whole ruleset.
TEST(Packets, OverlappingTimedEntriesExpireEachOnItsOwn) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InNetNamespace([] {
    quillmar::testing::InMountNamespace(
        {.tmpfs = {"/run/netns", "/etc/quillmar", "/var/lib/quillmar", "/etc/systemd/system"}}, [] {
          // .3 is deny-listed inside a short allow; .5 has a long allow of its own; .20 lies in a
          // short deny and .21 has a long deny of its own.
          ASSERT_NO_FATAL_FAILURE(
              peer({"10.9.0.3/24", "10.9.0.5/24", "10.9.0.20/24", "10.9.0.21/24"}));
          int s80 = listenOn(80), s81 = listenOn(81);
          quillmar::testing::RecordingRunner run;
          run.run_for_real([](const execx::Cmd& c) { return c.Name.ends_with("nft"); });
          run.on("systemctl", {"is-active"}, {"", "", 3});
          sys::Env env{run};
          Manager m(env, base::Logger([](std::string_view) {}), Options{.watchers = nullptr});
          Config c = DefaultConfig();
          c.enabled = true;
          c.blocklists.clear();
          c.tcp_in = {"80"};
          c.deny = {{"10.9.0.3", ""}};
          ASSERT_TRUE(m.Apply(base::Context::background(), c).ok());

          for (bool whole : {false, true}) {
            SCOPED_TRACE(whole ? "whole ruleset" : "live change");
            const auto bg = base::Context::background();
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(ManagerTest::temp(m, bg, "10.9.0.0/28", "allow", 3s).ok());
            ASSERT_TRUE(ManagerTest::temp(m, bg, "10.9.0.5", "allow", 1h).ok());
            ASSERT_TRUE(ManagerTest::temp(m, bg, "10.9.0.16/28", "deny", 3s).ok());
            ASSERT_TRUE(ManagerTest::temp(m, bg, "10.9.0.21", "deny", 1h).ok());
            if (whole) {
              ASSERT_TRUE(m.Reload(bg).ok());
            }
            auto listed = testing::Nft({"list", "set", "inet", "quillmar", "tallow4"});
            EXPECT_THAT(listed.value.Stdout,
                        ::testing::Not(::testing::HasSubstr("/28 timeout 1h")));
            EXPECT_TRUE(connects("10.9.0.3", 81));    // allowed for now
            EXPECT_FALSE(connects("10.9.0.20", 80));  // denied for now
            std::this_thread::sleep_until(start + 3500ms);
            EXPECT_FALSE(connects("10.9.0.3", 81));   // its allow ended: deny-listed again
            EXPECT_TRUE(connects("10.9.0.5", 81));    // still allowed
            EXPECT_TRUE(connects("10.9.0.20", 80));   // its deny ended
            EXPECT_FALSE(connects("10.9.0.21", 80));  // still denied
            ASSERT_TRUE(m.Flush(bg).ok());
          }
          ::close(s80);
          ::close(s81);
        });
  });
}

}  // namespace
}  // namespace quillmar::firewall
