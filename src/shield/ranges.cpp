/*
 * Parses address texts into numeric spans and does set operations on them, with IPv4 and IPv6 kept
 * in separate lists. Ranges::New sends each entry through ParseSpan and then merges both lists, so
 * every list is sorted, with a gap between neighbouring spans. The binary search in Contains and
 * the linear walks behind Minus and SpansNotIn depend on that order. A set is not changed once
 * built: operations return either a new set or a copy that shares the same data. Elements and
 * Digest write the spans with the same text form.
 */
#include "shield/ranges.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "shield/policy.h"

namespace quillmar::shield {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Sorts by lower end, then compacts in place: v[out] is the span still growing, and everything
// before it is final. 1-5, 6-9 and 20-30 become 1-9 and 20-30.
template <class T>
void mergeImpl(std::vector<Span<T>>& v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end(), [](const Span<T>& a, const Span<T>& b) { return a.lo < b.lo; });
  std::size_t out = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    Span<T>& cur = v[out];
    // The test for the maximum comes first because hi + 1 would wrap to 0 there and the spans
    // would wrongly stay apart. Any later span starts inside one that reaches the maximum, so
    // joining is right.
    const bool joins =
        cur.hi == std::numeric_limits<T>::max() || v[i].lo <= static_cast<T>(cur.hi + 1);
    if (joins) {
      // A later span may lie wholly inside the current one, so the larger end is kept: 1-100
      // followed by 2-5 stays 1-100.
      cur.hi = std::max(cur.hi, v[i].hi);
    } else {
      v[++out] = v[i];
    }
  }
  v.resize(out + 1);
}

// Cuts the spans of b out of each span of a in one pass over both lists, which must be sorted and
// merged. Taking 12-14 and 18-30 from 10-20 first gives 10-11 and moves lo to 15, then gives 15-17
// and stops, as 30 lies past the end.
template <class T>
std::vector<Span<T>> subtractImpl(const std::vector<Span<T>>& a, const std::vector<Span<T>>& b) {
  std::vector<Span<T>> out;
  out.reserve(a.size());
  std::size_t j = 0;
  for (const Span<T>& s : a) {
    while (j < b.size() && b[j].hi < s.lo) ++j;
    T lo = s.lo;
    bool rest = true;
    std::size_t k = j;
    while (k < b.size() && b[k].lo <= s.hi) {
      if (b[k].lo > lo) out.push_back({lo, static_cast<T>(b[k].lo - 1)});
      if (b[k].hi >= s.hi) {
        rest = false;
        break;
      }
      // Cannot overflow: this hi is below s.hi, or the loop would have ended above. For the same
      // reason lo is still within s when the rest is added.
      lo = static_cast<T>(b[k].hi + 1);
      ++k;
    }
    if (rest) out.push_back({lo, s.hi});
    // The span at k is not skipped, since it may reach into the next span of a as well.
    j = k;
  }
  return out;
}

void appendV4(std::string& out, std::uint32_t a) {
  char buf[16];
  int n = 0;
  for (int i = 3; i >= 0; --i) {
    const unsigned o = (a >> (8 * i)) & 0xff;
    if (o >= 100) buf[n++] = static_cast<char>('0' + o / 100);
    if (o >= 10) buf[n++] = static_cast<char>('0' + o / 10 % 10);
    buf[n++] = static_cast<char>('0' + o % 10);
    if (i > 0) buf[n++] = '.';
  }
  out.append(buf, static_cast<std::size_t>(n));
}

base::IPAddr fromNum6(U128 n) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return base::IPAddr::v6(b);
}

// True for plain IPv4 addresses as well as for the mapped IPv6 form, so both are treated as IPv4.
bool isMapped(const base::IPAddr& ip) {
  return ip.to4().has_value();
}

}  // namespace

// The bytes are in network order, so they are swapped on little-endian machines; numeric order
// then equals address order, which sorting and searching need.
U128 AddrNum6(const base::IPAddr& ip) {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, ip.bytes.data(), 8);
  std::memcpy(&lo, ip.bytes.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return U128{hi} << 64 | lo;
}

std::uint32_t AddrNum4(const base::IPAddr& ip) {
  return static_cast<std::uint32_t>(ip.bytes[12]) << 24 |
         static_cast<std::uint32_t>(ip.bytes[13]) << 16 |
         static_cast<std::uint32_t>(ip.bytes[14]) << 8 | ip.bytes[15];
}

bool ParseSpan(std::string_view text, bool& is6, Span4& s4, Span6& s6) {
  text = trim(text);
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto a = base::parse_ip(trim(text.substr(0, dash)));
    auto b = base::parse_ip(trim(text.substr(dash + 1)));
    if (!a || !b || isMapped(*a) != isMapped(*b)) return false;
    is6 = !isMapped(*a);
    if (is6) {
      s6 = {AddrNum6(*a), AddrNum6(*b)};
      return s6.lo <= s6.hi;
    }
    s4 = {AddrNum4(*a), AddrNum4(*b)};
    return s4.lo <= s4.hi;
  }
  auto p = ParsePrefix(text);
  if (!p) return false;
  const base::IPNet& n = *p;
  if (n.ip.is4) {
    // An IPv4 prefix (bits counted in 32).
    const int bits = n.bits;
    const std::uint32_t lo = AddrNum4(n.ip);
    const std::uint32_t host = bits >= 32 ? 0 : (std::uint32_t{0xffffffff} >> bits);
    is6 = false;
    s4 = {lo, lo | host};
    return true;
  }
  const U128 lo = AddrNum6(n.ip);
  const U128 host = n.bits >= 128 ? U128{0} : (~U128{0} >> n.bits);
  if (n.ip.to4()) {
    // An IPv4-mapped prefix written in IPv6 form: its IPv4 part.
    const int bits4 = n.bits - 96;
    const std::uint32_t l4 = AddrNum4(n.ip);
    const std::uint32_t h4 = bits4 >= 32 ? 0 : (std::uint32_t{0xffffffff} >> bits4);
    is6 = false;
    s4 = {l4, l4 | h4};
    return true;
  }
  is6 = true;
  s6 = {lo, lo | host};
  return true;
}

void MergeSpans(std::vector<Span4>& spans) {
  mergeImpl(spans);
}
void MergeSpans(std::vector<Span6>& spans) {
  mergeImpl(spans);
}
std::vector<Span4> Subtract(const std::vector<Span4>& a, const std::vector<Span4>& b) {
  return subtractImpl(a, b);
}
std::vector<Span6> Subtract(const std::vector<Span6>& a, const std::vector<Span6>& b) {
  return subtractImpl(a, b);
}

Ranges Ranges::New(const std::vector<std::string>& entries) {
  auto d = std::make_shared<Data>();
  for (const std::string& e : entries) {
    bool is6 = false;
    Span4 s4;
    Span6 s6;
    if (!ParseSpan(e, is6, s4, s6)) continue;
    if (is6) {
      d->v6.push_back(s6);
    } else {
      d->v4.push_back(s4);
    }
  }
  mergeImpl(d->v4);
  mergeImpl(d->v6);
  Ranges r;
  r.d_ = std::move(d);
  return r;
}

const std::vector<Span4>& Ranges::v4() const {
  // A default-constructed set has no data, so callers get a reference to a shared empty list
  // instead.
  static const std::vector<Span4> kNone;
  return d_ ? d_->v4 : kNone;
}
const std::vector<Span6>& Ranges::v6() const {
  static const std::vector<Span6> kNone;
  return d_ ? d_->v6 : kNone;
}

// Counts spans after merging, not addresses: a whole /8 counts as one.
std::size_t Ranges::Len() const {
  return d_ ? d_->v4.size() + d_->v6.size() : 0;
}

bool Ranges::Contains(const base::IPAddr& ip) const {
  if (!d_) return false;
  // upper_bound finds the first span that starts after a. Since spans do not overlap, only the one
  // before it can hold a: with 10-20 and 30-40, 25 is tested against 20 and fails.
  auto find = [](const auto& spans, auto a) {
    auto it = std::upper_bound(spans.begin(), spans.end(), a,
                               [](auto x, const auto& s) { return x < s.lo; });
    return it != spans.begin() && std::prev(it)->hi >= a;
  };
  // Every request is looked up, mostly in sets that hold none of its family (a node's protected
  // ranges are a few IPv4 networks, if any): the family is told from the bytes, and an empty side
  // answers before the address is converted.
  std::uint64_t head = 0;
  std::memcpy(&head, ip.bytes.data(), 8);
  const bool v4 = head == 0 && ip.bytes[8] == 0 && ip.bytes[9] == 0 && ip.bytes[10] == 0xff &&
                  ip.bytes[11] == 0xff;
  if (v4) return !d_->v4.empty() && find(d_->v4, AddrNum4(ip));
  return !d_->v6.empty() && find(d_->v6, AddrNum6(ip));
}

Ranges Ranges::Minus(const Ranges& other) const {
  // With nothing to take away, the result shares this set's data instead of copying it.
  if (!d_ || !other.d_ || other.Len() == 0) return *this;
  auto d = std::make_shared<Data>();
  d->v4 = subtractImpl(d_->v4, other.d_->v4);
  d->v6 = subtractImpl(d_->v6, other.d_->v6);
  Ranges r;
  r.d_ = std::move(d);
  return r;
}

namespace {

// Lower ends are unique in a merged list, so only the first span of b that starts at or after s
// can equal it. With 10-20 in a and 10-30 in b, 10-20 is kept although b covers all its addresses;
// Subtract would drop it.
template <class T>
std::vector<Span<T>> spansNotInImpl(const std::vector<Span<T>>& a, const std::vector<Span<T>>& b) {
  std::vector<Span<T>> out;
  std::size_t j = 0;
  for (const Span<T>& s : a) {
    while (j < b.size() && b[j].lo < s.lo) ++j;
    if (j < b.size() && b[j] == s) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

Ranges Ranges::SpansNotIn(const Ranges& other) const {
  if (!d_ || !other.d_) return *this;
  auto d = std::make_shared<Data>();
  d->v4 = spansNotInImpl(d_->v4, other.d_->v4);
  d->v6 = spansNotInImpl(d_->v6, other.d_->v6);
  Ranges r;
  r.d_ = std::move(d);
  return r;
}

namespace {

// One span as an nft set element: "a" or "a-b".
void appendElement(std::string& out, const Span4& s) {
  appendV4(out, s.lo);
  if (s.hi != s.lo) {
    out += '-';
    appendV4(out, s.hi);
  }
}
void appendElement(std::string& out, const Span6& s) {
  out += base::to_string(fromNum6(s.lo));
  if (s.hi != s.lo) {
    out += '-';
    out += base::to_string(fromNum6(s.hi));
  }
}

}  // namespace

std::vector<std::string> Ranges::Elements(bool v6) const {
  std::vector<std::string> out;
  if (!d_) return out;
  auto all = [&](const auto& spans) {
    out.reserve(spans.size());
    for (const auto& s : spans) {
      std::string e;
      appendElement(e, s);
      out.push_back(std::move(e));
    }
  };
  if (v6) {
    all(d_->v6);
  } else {
    all(d_->v4);
  }
  return out;
}

// Merging puts the spans in one fixed form, so the order of the entries given to New does not
// affect the digest. A default set and one built from no entries also agree, as v4() and v6() are
// empty for both.
std::string Ranges::Digest() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf;
  buf.reserve(1 << 16);
  auto hash_family = [&](const auto& spans) {
    for (const auto& s : spans) {
      appendElement(buf, s);
      buf += ',';
      // Flushing in pieces keeps memory bounded for long lists and leaves the hash unchanged. The
      // gap between 60000 and the reserved 65536 has ample room for one more element, so the
      // buffer does not grow.
      if (buf.size() > 60000) {
        EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
        buf.clear();
      }
    }
    // Marks the end of a family, so the hashed text shows where IPv4 stops and IPv6 begins even
    // when one is empty.
    buf += '|';
  };
  hash_family(v4());
  hash_family(v6());
  EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  return base::hex_encode(std::span<const unsigned char>(sum, 8));
}

}  // namespace quillmar::shield
