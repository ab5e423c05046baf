// Runs a test body in a private mount namespace with fresh tmpfs file systems over fixed paths
// (/etc, /home, /etc/nginx, /var/lib/quillmar, …), so that code that writes to its real paths can
// be tested without touching the machine. The node's log folders (/var/log/quillmar and
// /var/log/quillmar-shield) are private in every such namespace, listed or not. What the namespace
// copies from a machine's /etc starts as a fresh node's: the sites, units, settings, accounts and
// cage entries an agent made on the machine are left out (see ForgetNodeState).
//
//   TEST(Hosts, Rewrite) {
//     if (!testing::is_root()) GTEST_SKIP() << "needs root";
//     testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc/passwd"}}, [&] {
//       ... the code under test writes /etc/hosts ...
//     });
//   }
//
// The body runs on a thread of its own that leaves the process's mount namespace; the rest of
// the process, and programs started by other threads, keep seeing the real files. Programs that
// the body starts inherit its namespace. Everything mounted disappears when the body returns.
// GoogleTest assertions work in the body as anywhere else.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillmar::testing {

// A group of the body's /etc/group.
struct PrivateGroup {
  std::string name;
  int gid = 0;
  std::vector<std::string> members{};
};

struct PrivateMounts {
  // Directories covered by an empty tmpfs (mode 0755), made when missing (in the namespace only:
  // the machine's file system is left as it is), in this order.
  std::vector<std::string> tmpfs{};
  // Files and directory trees copied from the real system into the tmpfs mounts (owner, mode and
  // content kept; symbolic links copied as links), e.g. /etc/passwd for user look-ups.
  std::vector<std::string> keep{};
  // Directories made (mode 0755) once the mounts are in place, e.g. /run/sshd, the privilege
  // separation directory sshd needs, in a private /run.
  std::vector<std::string> dirs{};
  // Groups the body's /etc/group holds besides the machine's; a machine's group of the same name
  // is left out. The file is bound over /etc/group (or written, when /etc is a tmpfs).
  std::vector<PrivateGroup> groups{};
};

// Leaves the state an agent left on this machine (its sites, units, settings, accounts, the
// cage's group and shell entry, its installed programs) out of the calling thread's /etc and
// /usr/local/sbin, as a kept /etc has it above. Only for a namespace whose /etc and /usr/local
// are private copies, e.g. overlays the test mounted over the machine's.
void ForgetNodeState();

// Runs body as described above. A failure to set up the namespace is reported as a test failure
// and the body does not run; the result then is false.
bool InMountNamespace(const PrivateMounts& mounts, const std::function<void()>& body);

}  // namespace quillmar::testing
