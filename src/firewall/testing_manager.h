// Test support: reaches the manager's internal steps, and runs a test body where the firewall's
// fixed paths are private (mount namespace) and nftables is the test's own (network namespace).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "execx/execx.h"
#include "firewall/firewall.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"

namespace quillmar::firewall {

class ManagerTest {
 public:
  static auto lists(Manager& m, const base::Context& ctx, bool refresh, const Config& cfg) {
    std::lock_guard lock(m.mu_);
    return m.lists(ctx, refresh, cfg);
  }
  static Runtime& runtime(Manager& m) { return m.runtime(); }
  static std::shared_ptr<LoginWatcher> watcher(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.lfd_;
  }
  static void event(Manager& m, std::string ip, std::string action) {
    std::lock_guard lock(m.mu_);
    m.event(std::move(ip), "admin", std::move(action), "");
  }
  // A timed entry of any length (Temp takes a minute at least), with the saved settings.
  static base::Result<void> temp(Manager& m, const base::Context& ctx, std::string_view ip,
                                 std::string_view action, std::chrono::seconds d) {
    std::lock_guard lock(m.mu_);
    return m.tempLocked(ctx, *ParsePrefix(ip), action, m.LoadConfig(), d, "", "test");
  }
  static void prune(Manager& m, base::Time t) {
    std::lock_guard lock(m.mu_);
    m.pruneLocked(t);
  }
};

namespace testing {

// The firewall's directories, the system logs and /run as empty private file systems, /etc/ssh
// as a fresh node has it (a host key and a configuration of defaults: port 22, whatever the
// machine's own says), /run/sshd for "sshd -T", and a network namespace of the body's own.
inline void InFirewallNamespaces(const std::function<void()>& body) {
  quillmar::testing::InNetNamespace([&] {
    quillmar::testing::InMountNamespace(
        {.tmpfs = {"/etc/quillmar", "/var/lib/quillmar", "/etc/systemd/system", "/etc/ssh",
                   "/var/log", "/run"},
         .dirs = {"/run/sshd"}},
        [&] {
          execx::OS os;
          auto key = os.Run(
              base::Context::background(),
              {.Name = "ssh-keygen",
               .Args = {"-q", "-t", "ed25519", "-N", "", "-f", "/etc/ssh/ssh_host_ed25519_key"}});
          ASSERT_TRUE(key.ok()) << "ssh-keygen: " << key.error->message();
          std::ofstream("/etc/ssh/sshd_config") << "Include /etc/ssh/sshd_config.d/*.conf\n";
          body();
        });
  });
}

}  // namespace testing
}  // namespace quillmar::firewall
