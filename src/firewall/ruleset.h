// The node's nftables ruleset: one table "inet quillmar" rendered whole from the settings and the
// firewall's live state, and the records of that state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json.h"
#include "base/time.h"
#include "firewall/config.h"

namespace quillmar::firewall {

// The table every ruleset operation addresses.
inline constexpr std::string_view kTable = "quillmar";

// A timed allow or deny.
struct TempEntry {
  std::string ip{};      // canonical text
  std::string action{};  // "allow" or "deny"
  base::Time expires{};
  std::string comment{};
  std::string source{};
  bool operator==(const TempEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(TempEntry, (), (ip, action, expires, comment, source))
constexpr auto json_options(const TempEntry*) {
  return std::array{json::Opt{"comment", json::omitempty}, json::Opt{"source", json::omitempty}};
}

// A permanent deny made by the login-failure watcher.
struct AutoEntry {
  std::string ip{};
  std::string comment{};
  base::Time at{};
  bool operator==(const AutoEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(AutoEntry, (), (ip, comment, at))
constexpr auto json_options(const AutoEntry*) {
  return std::array{json::Opt{"comment", json::omitempty}};
}

// What the renderer works from.
struct RenderInput {
  firewall::Config Config{};
  // The SSH daemon's ports, opened whatever the settings say (values of 0 or less add nothing).
  std::vector<int> SSHListenPorts{};
  std::vector<Entry> AutoDeny{};
  std::vector<TempEntry> TempEntries{};
  std::vector<Prefix> BlockNets{};
  std::vector<Prefix> CountryDenyNets{};
  std::vector<Prefix> CountryAllowNets{};
  std::vector<std::int64_t> SMTPUIDs{};
  std::vector<Prefix> RemoteDBNets{};
  base::Time Now{};
};

// The named counters of the table, which the shield daemon reads by name.
inline constexpr std::array<std::string_view, 6> kCounterNames = {
    "fw_deny", "fw_temp", "fw_list", "fw_country", "fw_flood", "fw_closed"};

// The complete ruleset text. It declares and deletes the table first, so loading it replaces the
// table in one transaction. Entries that do not parse are left out; it never fails.
std::string Render(const RenderInput& in);

// The table of the node's own loopback rules. It is loaded whether the firewall is enabled or not
// and lives beside the firewall's table, which never touches it.
inline constexpr std::string_view kLoopbackTable = "quillmar_loopback";

// A TCP port of a node's service that the service holds on some of the node's addresses only.
struct HeldPort {
  int Port = 0;
  // The addresses the service holds the port on; "0.0.0.0" and "::" stand for every address of
  // their family. None: the service takes no connection on the port.
  std::vector<std::string> Addresses{};
};

// What the loopback table is rendered from.
struct LoopbackInput {
  // Loopback TCP ports of the node's back ends, which only root and Users reach.
  std::vector<int> Ports{};
  // The users whose sockets may connect to them besides root: the front's workers.
  std::vector<std::int64_t> Users{};
  // The node's services' ports whose clients connect to the node's own addresses.
  std::vector<HeldPort> Held{};
  // The node's service ports from 1024 up that only its own services (root and system users)
  // serve: MariaDB's and the panel fronts'.
  std::vector<int> Served{};
  // The ports Pure-FTPd opens for passive data connections, first and last; none (or an invalid
  // range): no rule.
  std::optional<std::pair<int, int>> FTPPassive{};
};

// The loopback table whole, replacing the loaded one in one transaction as Render does: a
// connection to one of the Ports over loopback from a socket of any other user is reset, and so
// is one to a Held port on a local address its service does not hold, whoever makes it (a local
// process or a client outside), so that an account that binds such an address never gets the
// service's clients. Whatever a socket of uid 1000 and up (but 65534) sends from a
// Served port is answered with a reset, the answer to a client's handshake included: a client of
// an account's listener there (taken while the service was down) never hears from it, and says
// nothing (the database's greeting comes first; a TLS client's hello names the host it wants). A
// Served port answers no handshake with a SYN cookie, which no socket owns: the account's listener
// would have its cookie's client send its first bytes (a TLS client its hello); the node's own
// services there drop a connection request they would have answered with a cookie (a client tries
// again a second later).
//
// An FTPPassive port over loopback (every local address) opens a connection from an account's
// socket only to a listener of the same uid, or of root or a system user: Pure-FTPd's session runs
// as its login's account and opens its data listener as that uid, and every local client has the
// same address, which is all Pure-FTPd compares. So an account's client gets its own logins' data
// connections and no other account's; root's and the system users' clients (the node's own tools)
// get any. Each connection request's owner is kept for 30 seconds by its connection's id in a set
// of the table; no room left, no connection opens.
std::string RenderLoopback(const LoopbackInput& in);

namespace internal {
// The valid prefixes masked, sorted (IPv4 first, by address, shorter first) and without those
// that lie inside another.
std::vector<Prefix> aggregate(std::vector<Prefix> prefixes);
// The elements of a timed set made of entries (those of the family v4 or not) as "%s timeout %ds"
// joined by ", ": each address with the longest remaining life that its entries give it, entries
// with less than a second left left out.
std::string timedElements(const std::vector<const TempEntry*>& entries, bool v4, base::Time now);
// The valid port entries in canonical form, without repeats, joined by ", ".
std::string ports(const std::vector<std::string>& specs);
}  // namespace internal

}  // namespace quillmar::firewall
