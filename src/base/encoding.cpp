#include "base/encoding.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include "base/internal.h"

namespace quillmar::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// hex.InvalidByteError: the byte as a rune in %#U form, "U+0067 'g'"; the character is left out
// where Go deems it unprintable (controls, DEL, the C1 range, NBSP and the soft hyphen).
Error invalid_hex_byte(unsigned char c) {
  std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    msg += " '";
    if (c < 0x80) {
      msg += static_cast<char>(c);
    } else {
      msg += static_cast<char>(0xc0 | (c >> 6));
      msg += static_cast<char>(0x80 | (c & 0x3f));
    }
    msg += '\'';
  }
  return Error(std::move(msg));
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap decode_map(const char (&alphabet)[65]) {
  DecodeMap m{};
  m.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr DecodeMap kStdMap = decode_map(kStdAlphabet);
constexpr DecodeMap kUrlMap = decode_map(kUrlAlphabet);

std::string encode64(const unsigned char* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) {
      out += alphabet[v >> 6 & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

Error corrupt(std::size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at));
}

// Go's decoder, one quantum of four characters at a time, with its error offsets.
Result<std::string> decode64(std::string_view src, const DecodeMap& map, bool pad) {
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  const std::size_t n = src.size();
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  std::size_t si = 0;
  while (si < n) {
    std::uint8_t d[4] = {};
    int len = 4;  // characters in this quantum
    std::optional<std::size_t> trailing;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;  // only newlines were left
        if (j == 1 || pad) return corrupt(si - static_cast<std::size_t>(j));
        len = j;
        break;
      }
      auto in = static_cast<unsigned char>(src[si++]);
      if (map[in] != kInvalid) {
        d[j] = map[in];
        continue;
      }
      if (newline(static_cast<char>(in))) {
        --j;
        continue;
      }
      if (!pad || in != '=' || j < 2) return corrupt(si - 1);
      if (j == 2) {  // a second '=' must follow
        while (si < n && newline(src[si])) ++si;
        if (si == n) return corrupt(n);
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < n && newline(src[si])) ++si;
      if (si < n) trailing = si;
      len = j;
      break;
    }
    std::uint32_t v =
        std::uint32_t{d[0]} << 18 | std::uint32_t{d[1]} << 12 | std::uint32_t{d[2]} << 6 | d[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
    if (trailing) return corrupt(*trailing);
  }
  return out;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void append_hex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    auto hi = static_cast<unsigned char>(text[i]);
    auto lo = static_cast<unsigned char>(text[i + 1]);
    int a = internal::hex_value(hi), b = internal::hex_value(lo);
    if (a < 0) return invalid_hex_byte(hi);
    if (b < 0) return invalid_hex_byte(lo);
    out += static_cast<char>(a << 4 | b);
  }
  if (i < text.size()) {
    // A bad digit is the earlier fault than the odd length.
    auto last = static_cast<unsigned char>(text[i]);
    if (internal::hex_value(last) < 0) return invalid_hex_byte(last);
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes_of(bytes), bytes.size(), kStdAlphabet, true);
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  return encode64(bytes.data(), bytes.size(), kStdAlphabet, true);
}

Result<std::string> base64_decode(std::string_view text) {
  return decode64(text, kStdMap, true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes_of(bytes), bytes.size(), kUrlAlphabet, false);
}

std::string base64url_encode(std::span<const unsigned char> bytes) {
  return encode64(bytes.data(), bytes.size(), kUrlAlphabet, false);
}

Result<std::string> base64url_decode(std::string_view text) {
  return decode64(text, kUrlMap, false);
}

}  // namespace quillmar::base
