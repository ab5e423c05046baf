// Sets of IPv4 and IPv6 addresses held as sorted, merged spans: the reputation and country lists
// and the never-block ranges, tested per request and written as nftables interval sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"

namespace quillmar::shield {

using U128 = unsigned __int128;

// Both ends included.
template <class T>
struct Span {
  T lo{}, hi{};
  friend bool operator==(const Span&, const Span&) = default;
};
using Span4 = Span<std::uint32_t>;
using Span6 = Span<U128>;

// An immutable set of addresses; a default value holds none. Copies share the spans.
class Ranges {
 public:
  Ranges() = default;

  // Each text is an address, a CIDR prefix or "a-b" of one family; other texts are skipped.
  static Ranges New(const std::vector<std::string>& entries);

  bool Contains(const base::IPAddr& ip) const;
  // The addresses of this set that other does not hold.
  Ranges Minus(const Ranges& other) const;
  // The spans of this set that other does not hold as spans of its own (compared whole, not
  // address by address): what a set written with this set's spans loses to hold other's.
  Ranges SpansNotIn(const Ranges& other) const;
  // The spans of one family as nft set elements: "a" or "a-b".
  std::vector<std::string> Elements(bool v6) const;
  // The first 16 hexadecimal digits of SHA-256 over the elements of both families.
  std::string Digest() const;
  std::size_t Len() const;

  const std::vector<Span4>& v4() const;
  const std::vector<Span6>& v6() const;

 private:
  struct Data {
    std::vector<Span4> v4;
    std::vector<Span6> v6;
  };
  std::shared_ptr<const Data> d_;
};

// One entry as a span; false for anything else. IPv4 spans come back in v4 (is6 false).
bool ParseSpan(std::string_view text, bool& is6, Span4& s4, Span6& s6);

// Sorts spans and joins those that overlap or touch.
void MergeSpans(std::vector<Span4>& spans);
void MergeSpans(std::vector<Span6>& spans);

// The addresses of a not in b; both sorted and merged.
std::vector<Span4> Subtract(const std::vector<Span4>& a, const std::vector<Span4>& b);
std::vector<Span6> Subtract(const std::vector<Span6>& a, const std::vector<Span6>& b);

// The 128-bit number of an IPv6 address, the 32-bit number of an IPv4 one.
U128 AddrNum6(const base::IPAddr& ip);
std::uint32_t AddrNum4(const base::IPAddr& ip);

}  // namespace quillmar::shield
