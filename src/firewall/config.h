// The node firewall's settings: the record the controller sends, its defaults and its checks, and
// the address, port and comment parsers the whole firewall uses.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"

namespace quillmar::firewall {

// An IPv4 or IPv6 network in canonical form: IPv4-mapped addresses unmapped, no zone, the bits
// beyond the length cleared. An IPv4 address sits in the low 32 bits of lo.
struct Prefix {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  int bits = -1;  // -1: no valid prefix
  bool v4 = false;

  bool valid() const { return bits >= 0 && bits <= (v4 ? 32 : 128); }
  bool single() const { return bits == (v4 ? 32 : 128); }
  // The same network with the bits beyond the length cleared.
  Prefix masked() const;
  // True when the two networks share at least one address.
  bool overlaps(const Prefix& o) const;
  // True when o's first address lies in this network.
  bool contains(const Prefix& o) const;
  // Loopback (127/8, ::1) or unspecified (0.0.0.0, ::) network address.
  bool loopbackOrUnspecified() const;

  friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

// Parses an address or address/length: the error texts are "invalid IP or CIDR %q" and
// "%q is too wide" (IPv4 shorter than /8, IPv6 shorter than /16, an IPv4-mapped range).
base::Result<Prefix> ParsePrefix(std::string_view text);
// A one-address prefix as the bare address, any other as address/length.
std::string PrefixString(const Prefix& p);
// Appends PrefixString(p) to out.
void AppendPrefix(std::string& out, const Prefix& p);

struct ConnLimit {
  std::int64_t port = 0;
  std::int64_t limit = 0;
  bool operator==(const ConnLimit&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConnLimit, (), (port, limit))

struct Entry {
  std::string ip{};
  std::string comment{};
  bool operator==(const Entry&) const = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (ip, comment))
constexpr auto json_options(const Entry*) {
  return std::array{json::Opt{"comment", json::omitempty}};
}

struct Blocklist {
  std::string name{};
  std::string url{};
  bool enabled = false;
  std::int64_t max_entries = 0;
  bool operator==(const Blocklist&) const = default;
};
BOOST_DESCRIBE_STRUCT(Blocklist, (), (name, url, enabled, max_entries))
constexpr auto json_options(const Blocklist*) {
  return std::array{json::Opt{"max_entries", json::omitempty}};
}

struct LFD {
  bool enabled = false;
  std::int64_t ssh = 0;
  std::int64_t ftp = 0;
  std::int64_t mail = 0;
  std::int64_t interval = 0;
  std::int64_t block_seconds = 0;
  std::int64_t perm_after = 0;
  bool operator==(const LFD&) const = default;
};
BOOST_DESCRIBE_STRUCT(LFD, (), (enabled, ssh, ftp, mail, interval, block_seconds, perm_after))
constexpr auto json_options(const LFD*) {
  return std::array{json::Opt{"mail", json::omitempty}};
}

// The settings record. Every member starts empty: a stored record is read without defaults
// (DefaultConfig gives those of a node that never stored one).
struct Config {
  bool enabled = false;
  bool testing = false;
  std::int64_t testing_minutes = 0;
  std::vector<std::string> tcp_in{};
  std::vector<std::string> udp_in{};
  std::vector<std::string> tcp_out{};
  std::vector<std::string> udp_out{};
  bool restrict_outbound = false;
  bool icmp_in = false;
  std::int64_t icmp_rate = 0;
  bool syn_flood = false;
  std::int64_t syn_rate = 0;
  std::int64_t syn_burst = 0;
  std::vector<ConnLimit> conn_limits{};
  bool smtp_block = false;
  std::vector<std::string> smtp_allow_users{};
  bool log_dropped = false;
  std::vector<std::string> country_deny{};
  std::vector<std::string> country_allow{};
  std::vector<std::string> country_allow_ports{};
  std::vector<Blocklist> blocklists{};
  std::vector<Entry> allow{};
  std::vector<Entry> deny{};
  std::vector<Entry> ignore{};
  std::vector<Entry> deny_out{};
  std::vector<std::string> protected_ips{};
  LFD lfd{};

  bool operator==(const Config&) const = default;

  // Checks every bound, fills the defaults of unset numbers and puts addresses and comments into
  // canonical form; the first failure is returned and the record may then be half done.
  base::Result<void> Validate();
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (enabled, testing, testing_minutes, tcp_in, udp_in, tcp_out, udp_out,
                       restrict_outbound, icmp_in, icmp_rate, syn_flood, syn_rate, syn_burst,
                       conn_limits, smtp_block, smtp_allow_users, log_dropped, country_deny,
                       country_allow, country_allow_ports, blocklists, allow, deny, ignore,
                       deny_out, protected_ips, lfd))
constexpr auto json_options(const Config*) {
  return std::array{
      json::Opt{"testing_minutes", json::omitempty},
      json::Opt{"icmp_rate", json::omitempty},
      json::Opt{"syn_rate", json::omitempty},
      json::Opt{"syn_burst", json::omitempty},
      json::Opt{"conn_limits", json::omitempty},
      json::Opt{"smtp_allow_users", json::omitempty},
      json::Opt{"country_deny", json::omitempty},
      json::Opt{"country_allow", json::omitempty},
      json::Opt{"country_allow_ports", json::omitempty},
      json::Opt{"blocklists", json::omitempty},
      json::Opt{"allow", json::omitempty},
      json::Opt{"deny", json::omitempty},
      json::Opt{"ignore", json::omitempty},
      json::Opt{"deny_out", json::omitempty},
      json::Opt{"protected_ips", json::omitempty},
  };
}

// The address of the DROP list the default settings download.
inline constexpr std::string_view kSpamhausDropURL = "https://www.spamhaus.org/drop/drop.txt";

// The settings of a node that never stored any.
Config DefaultConfig();

namespace internal {
// The canonical port entry ("22", "30000-50000") or "invalid port %q" /
// "invalid port range %q".
base::Result<std::string> portSpec(std::string_view text);
// Control characters, double quotes and backslashes become spaces; cut to 200 bytes; trimmed.
std::string cleanComment(std::string_view text);
}  // namespace internal

}  // namespace quillmar::firewall
