// IP addresses and networks as Go's net package handles them.
//
// An IPAddr always holds 16 bytes; an IPv4 address is stored in its IPv4-mapped form
// (::ffff:a.b.c.d), so an address written "::ffff:1.2.3.4" has the same bytes as "1.2.3.4" and
// both count as IPv4 for to4(), the predicates and printing. is4 records whether the text was
// written as a dotted IPv4 address, which is what tells the two spellings apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};
  // True when the address was written (or built) as a dotted IPv4 address.
  bool is4 = false;

  static IPAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr v6(const std::array<std::uint8_t, 16>& bytes);

  // The four IPv4 bytes when the address is IPv4 or IPv4-mapped IPv6, like net.IP.To4.
  std::optional<std::array<std::uint8_t, 4>> to4() const;

  // Compares the bytes and the is4 flag.
  bool operator==(const IPAddr&) const = default;
};

// Parses an IPv4 address ("192.0.2.1", no leading zeros) or an IPv6 address in any of its forms
// ("2001:db8::1", "::", "::ffff:192.0.2.1"), like net.ParseIP. Zones ("fe80::1%eth0") are refused.
std::optional<IPAddr> parse_ip(std::string_view s);

// Dotted form for IPv4 and IPv4-mapped addresses, RFC 5952 form otherwise, like net.IP.String.
std::string to_string(const IPAddr& ip);

bool is_loopback(const IPAddr& ip);            // 127.0.0.0/8, ::1
bool is_unspecified(const IPAddr& ip);         // 0.0.0.0, ::
bool is_multicast(const IPAddr& ip);           // 224.0.0.0/4, ff00::/8
bool is_link_local_unicast(const IPAddr& ip);  // 169.254.0.0/16, fe80::/10
bool is_private(const IPAddr& ip);             // 10/8, 172.16/12, 192.168/16, fc00::/7

// A network: the address (masked to the prefix after parse_cidr) and the prefix length, counted
// in 32 bits when ip.is4 and in 128 bits otherwise.
struct IPNet {
  IPAddr ip;
  int bits = 0;

  // True when ip lies in the network, like net.IPNet.Contains.
  bool contains(const IPAddr& ip) const;

  bool operator==(const IPNet&) const = default;
};

struct CIDR {
  IPAddr ip;  // the address as written
  IPNet net;  // the network it lies in
};

// Parses "address/bits" like net.ParseCIDR; fails with "invalid CIDR address: <s>".
Result<CIDR> parse_cidr(std::string_view s);

// "192.0.2.0/24", "2001:db8::/32", like net.IPNet.String.
std::string to_string(const IPNet& net);

}  // namespace quillmar::base
