// A listening port that changes hands between a service that bound it itself and the socket unit
// that is to hold it from then on is free for a moment: between the service's stop and the
// unit's start. PortHandoverGuard closes that moment to local accounts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "sys/sys.h"

namespace quillmar::sys {

// While it lives, ports up to port are privileged (net.ipv4.ip_unprivileged_port_start above
// it, for both families of the network namespace), so that only root binds them; the previous
// setting is put back when it goes. Without a setting to put back, with a port of 0 or less, where
// the setting already covers the port, or where the kernel refuses the value (it may not reach
// into the local port range), it does nothing and the hand-over goes on unguarded.
//
// Keep it for the hand-over alone: a service that binds such a port as its own user fails while
// it lives.
class PortHandoverGuard {
 public:
  PortHandoverGuard(const base::Context& ctx, const Env& env, int port);
  ~PortHandoverGuard();
  PortHandoverGuard(const PortHandoverGuard&) = delete;
  PortHandoverGuard& operator=(const PortHandoverGuard&) = delete;

 private:
  bool set(const base::Context& ctx, int value);

  const Env& env_;
  std::optional<int> previous_;
};

// Ends the sockets that local accounts (uids from 1000 up, not 65534) hold on TCP port where a
// socket on one of addresses would take it ("0.0.0.0" and "::" standing for every address of their
// family, and "::" for both where the socket unit binds both families): listeners, connections
// and, with deep, sockets only bound (which ss does not list: every socket of every account
// process is looked at). Each account process that holds such a socket gets SIGKILL, whoever made
// it, and every process of its owners where none shows or it outlives them, until none is left.
// The sockets found, as "[::1]:3306 uid 1001" (none: empty). Fails where ss cannot list them or
// one is still there after ten rounds. Call it with the port privileged (PortHandoverGuard), or the
// account binds it again.
base::Result<std::vector<std::string>> EndAccountListeners(
    const base::Context& ctx, const Env& env, int port, const std::vector<std::string>& addresses,
    bool deep = false);

// Runs start (the start of what is to hold port from now on: a socket unit) once the port is clear
// of accounts' sockets (EndAccountListeners). Where it still fails and something of an account's
// was in the way — a socket ended only now (one that was in flight, one only bound), a closed
// connection's TIME-WAIT entry the kernel keeps for a minute — the port is cleared again, deeper,
// and start tried again each second until patience runs out; otherwise, and then, start's error.
// The sockets ended, as EndAccountListeners gives them. Call it with the port privileged
// (PortHandoverGuard): no account can make a new socket on it meanwhile.
base::Result<std::vector<std::string>> HoldPortFromAccounts(
    const base::Context& ctx, const Env& env, int port, const std::vector<std::string>& addresses,
    const std::function<base::Result<void>()>& start,
    std::chrono::seconds patience = std::chrono::seconds(75));

}  // namespace quillmar::sys
