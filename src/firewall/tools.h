// Read-only security tools of the node: its listening sockets, DNS blocklist look-ups of its
// addresses, and the node's security self-check. None of them changes anything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "execx/execx.h"

namespace quillmar::firewall {

// One listening TCP or UDP socket.
struct Port {
  std::string proto;     // tcp or udp, as ss prints it
  std::string address;   // without brackets and interface suffix, or "*"
  std::string port;      // as printed
  std::string process;   // "name (pid)" of the first owning process; empty when ss names none
  bool public_ = false;  // reachable from outside the node

  bool operator==(const Port&) const = default;
};
BOOST_DESCRIBE_STRUCT(Port, (), (proto, address, port, process, public_))

// The answer of one DNS blocklist for one address.
struct RBLResult {
  std::string ip;   // as it was passed in
  std::string rbl;  // the blocklist zone
  bool listed = false;
  std::string answer;  // the first address the list answered with
  std::string error;

  bool operator==(const RBLResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(RBLResult, (), (ip, rbl, listed, answer, error))
constexpr auto json_options(const RBLResult*) {
  return std::array{json::Opt{"answer", json::omitempty}, json::Opt{"error", json::omitempty}};
}

// One item of the security self-check.
struct Check {
  std::string id;
  std::string title;
  std::string status;  // "ok", "warn" or "bad"
  std::string detail;  // one sentence for the operator

  bool operator==(const Check&) const = default;
};
BOOST_DESCRIBE_STRUCT(Check, (), (id, title, status, detail))

// The DNS blocklists CheckRBL asks, in the order they are reported.
inline const std::vector<std::string> kRBLZones = {
    "zen.spamhaus.org", "bl.spamcop.net",   "b.barracudacentral.org", "dnsbl.sorbs.net",
    "psbl.surriel.com", "bl.mailspike.net", "dnsbl-1.uceprotect.net", "dnsbl.dronebl.org",
};

// Address look-ups for CheckRBL.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 addresses of the fully qualified name, as text, in the answer's order; an error of
  // kind base::errc::not_found when the name does not exist, an empty list when it has no
  // address. Gives up when ctx ends.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            const std::string& name) = 0;
};

// The system's resolver: the first name server of /etc/resolv.conf, one try that lasts until the
// context's deadline (at most 8 seconds).
class SystemResolver final : public Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    const std::string& name) override;
};

// The node's listening TCP and UDP sockets (ss -Htulpn), sorted by protocol and then by port as
// text, or the error of running ss.
base::Result<std::vector<Port>> ListeningPorts(const base::Context& ctx, execx::Runner& run);

// Looks every public IPv4 address of ips up in every zone of kRBLZones at once (8 seconds each)
// and gives the results sorted by address text and zone. Other texts are skipped. Never fails.
std::vector<RBLResult> CheckRBL(const base::Context& ctx, Resolver& resolver,
                                const std::vector<std::string>& ips);
// The same through the system's resolver.
std::vector<RBLResult> CheckRBL(const base::Context& ctx, const std::vector<std::string>& ips);

// What the security self-check needs to know of the firewall: its saved settings and its status.
struct AuditFacts {
  bool enabled = false;           // `enabled` of the settings
  bool lfd_enabled = false;       // `enabled` of their `lfd`
  std::int64_t lfd_ssh = 0;       // `ssh` of their `lfd`
  std::int64_t lfd_ftp = 0;       // `ftp` of their `lfd`
  bool active = false;            // the node's table is loaded
  bool firewalld_active = false;  // firewalld runs
};

// The node's security self-check, in a fixed order. A check whose source cannot be run or read is
// left out. `mounts` is the mount table that the /tmp check reads.
std::vector<Check> Audit(const base::Context& ctx, execx::Runner& run, const AuditFacts& facts,
                         const std::string& mounts = "/proc/mounts");

namespace internal {
// The sockets of ss -Htulpn output, sorted.
std::vector<Port> parsePorts(std::string_view ss_output);
// The settings of sshd -T output: key to value, a later line replacing an earlier one.
std::map<std::string, std::string> parseSshdSettings(std::string_view output);
// The PTR-style query name of an IPv4 address in a zone: d.c.b.a.zone.
std::string rblQueryName(std::string_view ipv4, std::string_view zone);
}  // namespace internal

}  // namespace quillmar::firewall
