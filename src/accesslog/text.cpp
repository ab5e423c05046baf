#include "accesslog/text.h"

namespace quillmar::accesslog {
namespace {

struct AsciiSpace {
  bool table[256] = {};
  constexpr AsciiSpace() {
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[c] = true;
  }
};
constexpr AsciiSpace kAsciiSpace;

inline std::size_t spaceAt(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return kAsciiSpace.table[c] ? 1 : 0;
  if (c == 0xC2) return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  switch (c) {
    case 0xE1:
      return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80) {
        const unsigned char t = p[2];
        return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Whether s ends with a white-space character; its length in w.
bool spaceAtEnd(std::string_view s, std::size_t& w) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t len = 1; len <= 3 && len <= n; ++len) {
    if (spaceAt(p + n - len, len) == len) {
      w = len;
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t SpaceAt(std::string_view s) {
  return s.empty() ? 0 : spaceAt(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t w = SpaceAt(s)) s.remove_prefix(w);
  std::size_t w = 0;
  while (spaceAtEnd(s, w)) s.remove_suffix(w);
  return s;
}

int Words(std::string_view s, std::string_view* words, int max) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  int found = 0;
  std::size_t i = 0;
  while (i < n && found < max) {
    while (i < n) {
      const std::size_t w = spaceAt(p + i, n - i);
      if (w == 0) break;
      i += w;
    }
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80) {
        if (kAsciiSpace.table[c]) break;
        ++i;
      } else if (spaceAt(p + i, n - i) != 0) {
        break;
      } else {
        ++i;
      }
    }
    words[found++] = s.substr(start, i - start);
  }
  return found;
}

}  // namespace quillmar::accesslog
