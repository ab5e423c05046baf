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

#include <functional>

namespace quillmar::testing {

// Runs body as described above. A failure to set up the namespace is reported as a test failure
// and the body does not run; the result then is false.
bool InNetNamespace(const std::function<void()>& body);

}  // namespace quillmar::testing
