#include "base/duration.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/internal.h"

namespace quillmar::base {

namespace {

// Writes the fraction v / 10^prec (".25") in front of *w, without trailing zeros and without the
// point when the fraction is zero; returns v / 10^prec.
uint64_t format_frac(char*& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void format_int(char*& w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + internal::time_quote(orig));
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

uint64_t unit_nanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "µs" || u == "μs") return 1000;  // U+00B5 micro sign, U+03BC mu
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return uint64_t{60} * 1000'000'000;
  if (u == "h") return uint64_t{3600} * 1000'000'000;
  return 0;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = -u;

  if (u < 1000'000'000) {
    // Below one second: the largest unit of ms, µs and ns that fits, as in "1.2ms".
    int prec;
    *--w = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      w -= 2;
      w[0] = '\xc2';  // "µ", U+00B5
      w[1] = '\xb5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = format_frac(w, u, prec);
    format_int(w, u);
  } else {
    *--w = 's';
    u = format_frac(w, u, 9);
    // u is now whole seconds.
    format_int(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      format_int(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        format_int(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    // Each element: [0-9]*(\.[0-9]*)?[^0-9.]+
    if (!(s[0] == '.' || internal::is_digit(s[0]))) return invalid(orig);

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && internal::is_digit(s[i]); ++i) {
      if (v > kMaxMagnitude / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction f / scale; digits beyond what 63 bits hold only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && internal::is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);  // no digits, as in ".s"

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !internal::is_digit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + internal::time_quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unit_nanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + internal::time_quote(unit_text) + " in duration " +
                   internal::time_quote(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of one hour is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return invalid(orig);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-total));
  if (total > kMaxMagnitude - 1) return invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quillmar::base
