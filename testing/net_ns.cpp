#include "testing/net_ns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "execx/spawn.h"

namespace quillmar::testing {
namespace {

std::string setupNetNs() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("get flags of lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

// What `ip … args` prints, or "" when it fails.
std::string ipOutput(std::vector<std::string> argv, const std::vector<std::string>& args) {
  argv.insert(argv.end(), args.begin(), args.end());
  execx::Spawn s;
  s.Path = argv.at(0);
  s.Argv = argv;
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  execx::Collected c;
  if (!execx::RunPiped(base::Context::background(), s, {}, c).ok() || !c.Status.ok()) return "";
  return c.Stdout;
}

// Why dev is not ready yet, or "" when it is.
std::string linkNotReady(const std::vector<std::string>& ip, const std::string& dev) {
  const std::string link = ipOutput(ip, {"-o", "link", "show", "dev", dev});
  if (link.find(" state UP ") == std::string::npos) return link.empty() ? "no such link" : link;
  std::istringstream tentative(ipOutput(ip, {"-o", "addr", "show", "dev", dev, "tentative"}));
  for (std::string line; std::getline(tentative, line);) {
    if (line.find(" scope link ") == std::string::npos) return line;
  }
  return "";
}

}  // namespace

bool WaitLinkReady(const std::vector<std::string>& ip, const std::string& dev,
                   std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string why = linkNotReady(ip, dev);
    if (why.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) {
      [&] { FAIL() << "link " << dev << " is not ready: " << why; }();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool InNetNamespace(const std::function<void()>& body) {
  std::string error;
  bool ran = false;
  std::thread t([&] {
    error = setupNetNs();
    if (!error.empty()) return;
    ran = true;
    body();
  });
  t.join();
  if (!error.empty()) ADD_FAILURE() << "network namespace: " << error;
  return ran;
}

}  // namespace quillmar::testing
