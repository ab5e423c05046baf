#include "testing/net_ns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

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

}  // namespace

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
