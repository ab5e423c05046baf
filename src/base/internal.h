// Small helpers that several of base's sources share; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::base::internal {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, -1 for any other byte.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's time.quote: double quotes, with \" and \\, and every byte outside printable ASCII as \xNN.
std::string time_quote(std::string_view s);

}  // namespace quillmar::base::internal
