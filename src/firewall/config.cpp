/*
 * Turns address and port text into checked values and makes a whole Config ready to apply.
 * ParsePrefix yields a Prefix, held as two 64-bit halves with an IPv4 address in the low 32 bits
 * of lo, and PrefixString writes it back in one canonical form. Config::Validate builds on both:
 * it fills in defaults, checks ranges and rewrites the address lists in place, and only then
 * compares the deny list with the addresses that must stay reachable. It stops at the first error,
 * so a refused Config may already be partly rewritten.
 */
#include "firewall/config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <set>

#include "base/strings.h"

namespace quillmar::firewall {
namespace {

using base::Error;

constexpr std::uint64_t kV4MappedHi = 0;
// The low half of ::ffff:0:0. Only its upper 32 bits, 0x0000ffff, mark a mapped address; the lower
// 32 carry the IPv4 address itself.
constexpr std::uint64_t kV4MappedLo = 0x0000ffff00000000ull;

// The mask of the first n of 64 bits.
std::uint64_t high(int n) {
  // Both ends are handled apart because shifting a 64-bit value by 64 is undefined, and because
  // mask128 passes negative counts. In between, high(16) gives 0xffff000000000000.
  if (n <= 0) return 0;
  if (n >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - n);
}

// The network number of (hi, lo) under a 128-bit length.
void mask128(std::uint64_t& hi, std::uint64_t& lo, int bits) {
  hi &= high(bits);
  // For a length of 48, high(-16) is 0 and clears lo entirely; for 80, hi stays whole and lo keeps
  // its first 16 bits.
  lo &= high(bits - 64);
}

// A dotted IPv4 address without leading zeros.
bool parseV4(std::string_view s, std::uint32_t& out) {
  std::uint32_t val = 0, acc = 0;
  int digits = 0, parts = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // Refuses an empty part, as in "1..2" or a trailing dot, and a fifth part before it could
      // shift the first one out of acc.
      if (digits == 0 || parts == 4) return false;
      acc = (acc << 8) | val;
      ++parts;
      val = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return false;
    // A second digit after a zero is a leading zero: "0" passes, "01" does not.
    if (digits == 1 && val == 0) return false;
    val = val * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so val never grows far enough to overflow, however long the input.
    if (val > 255) return false;
    ++digits;
  }
  if (parts != 4) return false;
  out = acc;
  return true;
}

// An address (IPv4 or IPv6, no zone) into p as a full-length prefix; mapped tells an
// IPv4-mapped IPv6 address (which p then holds as IPv4).
bool parseAddr(std::string_view s, Prefix& p, bool& mapped) {
  mapped = false;
  // Without a colon the text can only be IPv4, and the strict parser above decides alone.
  if (s.find(':') == std::string_view::npos) {
    std::uint32_t v = 0;
    if (!parseV4(s, v)) return false;
    p = Prefix{0, v, 32, true};
    return true;
  }
  auto ip = base::parse_ip(s);
  if (!ip) return false;
  std::uint64_t hi = 0, lo = 0;
  // The bytes are in network order, so the first one ends up at the top of hi and prefix lengths
  // count from there.
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | ip->bytes[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | ip->bytes[static_cast<std::size_t>(i)];
  if (hi == kV4MappedHi && (lo >> 32) == (kV4MappedLo >> 32)) {
    mapped = true;
    p = Prefix{0, lo & 0xffffffffull, 32, true};
    return true;
  }
  p = Prefix{hi, lo, 128, false};
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Error invalidPrefix(std::string_view text) {
  return Error(fmt::format("invalid IP or CIDR {}", base::quote(text)));
}
Error tooWide(std::string_view text) {
  return Error(fmt::format("{} is too wide", base::quote(text)));
}

const RE2& countryRE() {
  // Built on the first call and shared from then on; the initialisation of a local static is
  // thread-safe.
  static const RE2 re("^[A-Z]{2}$");
  return re;
}
const RE2& listNameRE() {
  static const RE2 re("^[A-Za-z0-9_-]{1,32}$");
  return re;
}
const RE2& smtpUserRE() {
  static const RE2 re("^[a-z_][a-z0-9_-]{0,31}$");
  return re;
}

// A decimal number with an optional sign, as strconv.Atoi reads it.
std::optional<std::int64_t> atoi(std::string_view s) {
  auto v = base::parse_int(s);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

Prefix Prefix::masked() const {
  Prefix p = *this;
  if (!valid()) return p;
  if (v4) {
    // A length of 8 gives the mask 0xff000000. The final AND drops the bits that the 64-bit shift
    // pushed above the IPv4 range.
    p.lo &= bits == 0 ? 0 : (0xffffffffull << (32 - bits)) & 0xffffffffull;
  } else {
    mask128(p.hi, p.lo, bits);
  }
  return p;
}

bool Prefix::contains(const Prefix& o) const {
  if (v4 != o.v4) return false;
  if (v4) {
    std::uint64_t m = bits == 0 ? 0 : (0xffffffffull << (32 - bits)) & 0xffffffffull;
    // Compares only the first bits of this prefix and ignores the length of o, so the answer means
    // containment only when o is at least as long. overlaps keeps to that.
    return (o.lo & m) == (lo & m);
  }
  std::uint64_t h = o.hi, l = o.lo, h2 = hi, l2 = lo;
  mask128(h, l, bits);
  mask128(h2, l2, bits);
  return h == h2 && l == l2;
}

bool Prefix::overlaps(const Prefix& o) const {
  if (v4 != o.v4) return false;
  // Two prefixes either nest or lie apart, so it is enough to ask whether the shorter one contains
  // the other.
  return bits <= o.bits ? contains(o) : o.contains(*this);
}

bool Prefix::loopbackOrUnspecified() const {
  Prefix m = masked();
  if (v4) return (m.lo >> 24) == 127 || m.lo == 0;
  return m.hi == 0 && (m.lo == 0 || m.lo == 1);
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  // Declared outside the branch because s may become a view into it and is used until the function
  // returns.
  std::string trimmed_storage;
  std::string_view s = text.substr(b, e - b);
  auto wide = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  if (s.size() != text.size() || (!text.empty() && (wide(text.front()) || wide(text.back())))) {
    // Unicode white space too, as the rest of the agent trims it.
    trimmed_storage = base::trim_space(text);
    s = trimmed_storage;
  }
  Prefix p;
  bool mapped = false;
  auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    std::string_view addr = s;
    if (auto pct = s.find('%'); pct != std::string_view::npos) {
      // A zone is dropped, but only an IPv6 address may have one, and it may not be empty.
      if (s.find(':') == std::string_view::npos || pct + 1 == s.size()) return invalidPrefix(s);
      addr = s.substr(0, pct);
    }
    if (!parseAddr(addr, p, mapped)) return invalidPrefix(s);
    return p;
  }
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  // A zone is refused together with a length, and the length has one to three digits without a
  // leading zero, so "/0" gets past this test but "/08" does not.
  if (addr.find('%') != std::string_view::npos || len.empty() || len.size() > 3 ||
      (len.size() > 1 && len[0] == '0')) {
    return invalidPrefix(s);
  }
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc{} || end != len.data() + len.size()) return invalidPrefix(s);
  if (!parseAddr(addr, p, mapped)) return invalidPrefix(s);
  if (mapped) {
    // An IPv4-mapped range names IPv6 space around the IPv4 addresses; taken as an IPv4 range
    // with the same length it would mean something else than written.
    return bits > 128 ? invalidPrefix(s) : tooWide(s);
  }
  if (bits > (p.v4 ? 32 : 128)) return invalidPrefix(s);
  p.bits = bits;
  // The widest ranges accepted are /8 for IPv4 and /16 for IPv6, so one entry cannot cover a whole
  // address family.
  if (bits < (p.v4 ? 8 : 16)) return tooWide(s);
  return p.masked();
}

void AppendPrefix(std::string& out, const Prefix& p) {
  char buf[64];
  char* w = buf;
  if (p.v4) {
    for (int i = 3; i >= 0; --i) {
      auto octet = static_cast<unsigned>((p.lo >> (8 * i)) & 0xff);
      w = std::to_chars(w, buf + sizeof buf, octet).ptr;
      if (i > 0) *w++ = '.';
    }
  } else {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
      bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p.hi >> (56 - 8 * i));
      bytes[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(p.lo >> (56 - 8 * i));
    }
    // An IPv6 address goes straight to out, leaving buf for the length alone; the append at the
    // end then adds it in the right order. For IPv4, buf holds both.
    out += base::to_string(base::IPAddr::v6(bytes));
  }
  // A single address is written without a length, which ParsePrefix reads back as full length.
  if (!p.single()) {
    *w++ = '/';
    w = std::to_chars(w, buf + sizeof buf, p.bits).ptr;
  }
  out.append(buf, w);
}

std::string PrefixString(const Prefix& p) {
  std::string out;
  AppendPrefix(out, p);
  return out;
}

namespace internal {

base::Result<std::string> portSpec(std::string_view text) {
  std::string s = base::trim_space(text);
  auto sep = s.find(':');
  // A colon is looked for first, then a hyphen; both spellings of a range come out with a hyphen,
  // "30000:50000" as "30000-50000".
  if (sep == std::string::npos) sep = s.find('-');
  std::string_view first = s, second;
  if (sep != std::string::npos) {
    first = std::string_view(s).substr(0, sep);
    second = std::string_view(s).substr(sep + 1);
  }
  auto a = atoi(first);
  if (!a || *a < 1 || *a > 65535) return Error(fmt::format("invalid port {}", base::quote(text)));
  if (sep == std::string::npos) return std::to_string(*a);
  auto z = atoi(second);
  // Equal ends are allowed, so "80:80" gives "80-80", while a range running backwards is refused.
  if (!z || *z < *a || *z > 65535) {
    return Error(fmt::format("invalid port range {}", base::quote(text)));
  }
  return fmt::format("{}-{}", *a, *z);
}

std::string cleanComment(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Control characters, quotes and backslashes become spaces, so a comment stays on one line and
    // cannot end a quoted string. The cast matters where char is signed: bytes from 0x80 up would
    // be negative and be blanked too.
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\') c = ' ';
  }
  if (s.size() > 200) s.resize(200);
  // Trimmed last, since both the replacements and the cut can leave spaces at the ends.
  return base::trim_space(s);
}

}  // namespace internal

Config DefaultConfig() {
  Config c;
  c.tcp_in = {"20",  "21",  "22",  "25",  "53",  "80",   "110",  "143",
              "443", "465", "587", "993", "995", "2083", "2087", "30000:50000"};
  c.udp_in = {"53"};
  c.tcp_out = {"20", "21", "22", "25", "53", "80", "110", "113", "443", "465", "587", "993", "995"};
  c.udp_out = {"20", "21", "53", "113", "123"};
  c.icmp_in = true;
  c.icmp_rate = 5;
  c.syn_rate = 100;
  c.syn_burst = 150;
  c.blocklists = {Blocklist{"spamhaus_drop", std::string(kSpamhausDropURL), true, 0}};
  c.lfd = LFD{true, 5, 10, 0, 3600, 3600, 4};
  return c;
}

base::Result<void> Config::Validate() {
  // The port lists keep their written form.
  for (auto* list : {&tcp_in, &udp_in, &tcp_out, &udp_out, &country_allow_ports}) {
    if (list->size() > 200) return Error("too many ports");
    // Called only for its verdict; the converted text is thrown away.
    for (const auto& p : *list) QM_CHECK(internal::portSpec(p));
  }
  if (testing_minutes > 120 || testing_minutes < 0) return Error("testing minutes must be 1-120");
  // Zero is let through by the range check and stands for the default of 5.
  if (testing_minutes == 0) testing_minutes = 5;
  if (icmp_rate < 1) icmp_rate = 5;
  if (syn_rate < 1) syn_rate = 100;
  // A burst below the rate is raised to one and a half times the rate: a rate of 100 with a burst
  // of 50 gives 150. This needs syn_rate settled first.
  if (syn_burst < syn_rate) syn_burst = syn_rate + syn_rate / 2;
  for (const auto& cl : conn_limits) {
    if (cl.port < 1 || cl.port > 65535 || cl.limit < 1 || cl.limit > 100000) {
      return Error(fmt::format("invalid connection limit {}:{}", cl.port, cl.limit));
    }
  }
  for (const auto& u : smtp_allow_users) {
    if (!RE2::FullMatch(u, smtpUserRE()))
      return Error(fmt::format("invalid user {}", base::quote(u)));
  }
  for (auto* list : {&country_deny, &country_allow}) {
    for (const auto& c : *list) {
      if (!RE2::FullMatch(c, countryRE())) {
        return Error(fmt::format("invalid country code {}", base::quote(c)));
      }
    }
  }
  if (!country_allow.empty() && country_allow_ports.empty()) {
    return Error("choose the ports the allowed countries apply to");
  }
  std::set<std::string, std::less<>> names;
  for (auto& bl : blocklists) {
    // The insert doubles as the duplicate test, since it reports false for a name already seen.
    // Names differing only in case count as different.
    if (!RE2::FullMatch(bl.name, listNameRE()) || !names.insert(bl.name).second) {
      return Error(fmt::format("invalid or duplicate blocklist name {}", base::quote(bl.name)));
    }
    if (!bl.url.starts_with("https://") || bl.url.find_first_of(" \n\r\"") != std::string::npos) {
      return Error(fmt::format("blocklist {}: an https:// URL is required", bl.name));
    }
    // The default is filled in before the upper limit is checked, so an unset value becomes 20000
    // and passes.
    if (bl.max_entries < 1) bl.max_entries = 20000;
    if (bl.max_entries > 200000) {
      return Error(fmt::format("blocklist {}: at most 200000 entries", bl.name));
    }
  }
  for (auto* list : {&allow, &deny, &ignore, &deny_out}) {
    if (list->size() > 20000) return Error("too many list entries");
    for (auto& e : *list) {
      // From here on each entry is canonical text that has parsed once, which is what allows the
      // unchecked dereferences of ParsePrefix further down.
      e.ip = PrefixString(QM_TRY(ParsePrefix(e.ip)));
      e.comment = internal::cleanComment(e.comment);
    }
  }
  for (auto& p : protected_ips) p = PrefixString(QM_TRY(ParsePrefix(p)));
  // A deny must not cover what is always let in: it would read as a block that never takes hold.
  static constexpr Prefix kLoopback[] = {
      {0, 0x7f000000, 8, true}, {0, 0, 32, true}, {0, 1, 128, false}, {0, 0, 128, false}};
  std::vector<Prefix> kept;
  for (const auto* list : {&allow, &ignore}) {
    for (const auto& e : *list) kept.push_back(*ParsePrefix(e.ip));
  }
  for (const auto& p : protected_ips) kept.push_back(*ParsePrefix(p));
  for (const auto& e : deny) {
    Prefix d = *ParsePrefix(e.ip);
    bool hit = false;
    for (const auto& k : kept) hit = hit || d.overlaps(k);
    for (const auto& k : kLoopback) hit = hit || d.overlaps(k);
    if (hit) return Error(fmt::format("{} is on the allow list or protected", e.ip));
  }
  // Zero passes for all three thresholds; only negative or too large values are errors.
  if (lfd.ssh < 0 || lfd.ssh > 1000 || lfd.ftp < 0 || lfd.ftp > 1000 || lfd.perm_after < 0 ||
      lfd.perm_after > 100) {
    return Error("invalid login failure thresholds");
  }
  // Values below 1, negative ones included, fall back to 3600 rather than fail; the upper limits
  // after this do fail, for block_seconds beyond 30 days.
  if (lfd.interval < 1) lfd.interval = 3600;
  if (lfd.block_seconds < 1) lfd.block_seconds = 3600;
  if (lfd.interval > 86400 || lfd.block_seconds > 2592000) {
    return Error("login failure interval or block time too long");
  }
  return base::ok();
}

}  // namespace quillmar::firewall
