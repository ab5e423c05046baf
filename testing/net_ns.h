// Runs a test body in a private network namespace, so that nftables rulesets and addresses the
// body sets up never touch the machine's own network.
//
//   testing::InNetNamespace([&] {
//     ... nft -f ruleset; nft list table inet quillmar ...
//   });
//
// The body runs on a thread of its own that leaves the process's network namespace; programs it
// starts inherit the namespace, and so do mount namespaces it makes (InMountNamespace inside the
// body gives both). The loopback interface is up. The namespace goes away when the body returns.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillmar::testing {

// Runs body as described above. A failure to set up the namespace is reported as a test failure
// and the body does not run; the result then is false.
bool InNetNamespace(const std::function<void()>& body);

// Waits until the link dev carries packets: operationally up (for a veth pair, once both ends are
// up and the kernel has attached the queues, which it does a moment later, up to a second or more
// on a loaded machine; what is sent before is dropped) and with no address still tentative
// (link-local ones aside). ip runs ip(8) in the link's namespace, e.g. {"/usr/sbin/ip"} or
// {"/usr/sbin/ip", "-n", "peer"}. When the link is not ready within timeout, the current test
// fails fatally with the link's last state and the result is false.
bool WaitLinkReady(const std::vector<std::string>& ip, const std::string& dev,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace quillmar::testing
