#include "base/netaddr.h"

#include <algorithm>
#include "base/internal.h"

namespace quillmar::base {

namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four dotted decimal fields, each 0-255 without leading zeros, into out[0..3].
bool parse_v4_fields(std::string_view s, std::uint8_t* out) {
  int val = 0, digits = 0, pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

std::optional<IPAddr> parse_v6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::v6(ip);
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = internal::hex_value(s[off]);
      if (h < 0) break;
      if (off > 3) return std::nullopt;  // more than four digits in a group
      acc = (acc << 4) | static_cast<std::uint32_t>(h);
    }
    if (off == 0) return std::nullopt;

    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 address takes the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parse_v4_fields(s, &ip[static_cast<std::size_t>(i)])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }

    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;

  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j)
      ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return IPAddr::v6(ip);
}

void append_hextet(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// The address with all bits after the first `bits` (of 128) cleared.
std::array<std::uint8_t, 16> masked(const std::array<std::uint8_t, 16>& b, int bits) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    auto mask = static_cast<std::uint8_t>(0xff00u >> keep);
    out[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)] & mask;
  }
  return out;
}

// A network's number and prefix length in the family its printed form and membership test use:
// IPv4 (4 bytes, 0-32) when the masked address is IPv4-mapped, IPv6 (16 bytes, 0-128) otherwise.
struct Family {
  bool v4;
  std::array<std::uint8_t, 16> number;
  int bits;
};

Family family_of(const IPNet& n) {
  int bits128 = n.ip.is4 ? n.bits + 96 : n.bits;
  Family f{false, masked(n.ip.bytes, bits128), bits128};
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), f.number.begin())) {
    f.v4 = true;
    f.bits = bits128 - 96;
  }
  return f;
}

}  // namespace

IPAddr IPAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes.begin());
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  ip.is4 = true;
  return ip;
}

IPAddr IPAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.bytes = bytes;
  return ip;
}

std::optional<std::array<std::uint8_t, 4>> IPAddr::to4() const {
  if (!std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::optional<IPAddr> parse_ip(std::string_view s) {
  // The first '.' or ':' decides the family.
  for (char c : s) {
    if (c == '.') {
      std::array<std::uint8_t, 4> f{};
      if (!parse_v4_fields(s, f.data())) return std::nullopt;
      return IPAddr::v4(f[0], f[1], f[2], f[3]);
    }
    if (c == ':') return parse_v6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::string to_string(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return dotted(*v4);

  auto group = [&](int i) {
    return static_cast<unsigned>(ip.bytes[static_cast<std::size_t>(2 * i)] << 8 |
                                 ip.bytes[static_cast<std::size_t>(2 * i + 1)]);
  };
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  int zero_start = -1, zero_end = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i >= 2 && j - i > zero_end - zero_start) {
      zero_start = i;
      zero_end = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i = zero_end;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    append_hextet(out, group(i));
  }
  return out;
}

bool is_loopback(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback;
}

bool is_unspecified(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return *v4 == std::array<std::uint8_t, 4>{};
  return ip.bytes == std::array<std::uint8_t, 16>{};
}

bool is_multicast(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return ip.bytes[0] == 0xff;
}

bool is_link_local_unicast(const IPAddr& ip) {
  if (auto v4 = ip.to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool is_private(const IPAddr& ip) {
  if (auto v4 = ip.to4()) {
    const auto& b = *v4;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

bool IPNet::contains(const IPAddr& addr) const {
  Family f = family_of(*this);
  if (addr.to4().has_value() != f.v4) return false;
  return masked(addr.bytes, f.v4 ? f.bits + 96 : f.bits) == f.number;
}

Result<CIDR> parse_cidr(std::string_view s) {
  auto fail = [&] { return Error(errc::invalid, "invalid CIDR address: " + std::string(s)); };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = parse_ip(s.substr(0, slash));
  if (!ip) return fail();
  std::string_view mask = s.substr(slash + 1);
  if (mask.empty() || mask.size() > 9) return fail();
  int bits = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->is4 ? 32 : 128)) return fail();
  IPNet net{*ip, bits};
  net.ip.bytes = masked(ip->bytes, ip->is4 ? bits + 96 : bits);
  return CIDR{*ip, net};
}

std::string to_string(const IPNet& net) {
  Family f = family_of(net);
  IPAddr number = IPAddr::v6(f.number);
  return to_string(number) + "/" + std::to_string(f.bits);
}

}  // namespace quillmar::base
