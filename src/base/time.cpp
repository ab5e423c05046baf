#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/encoding.h"
#include "base/internal.h"

namespace quillmar::base {

namespace {

constexpr std::int64_t kNano = 1'000'000'000;
constexpr std::int64_t kDay = 86400;

// Floor division and the matching remainder in [0, d).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t d) {
  std::int64_t q = a / d;
  return (a % d != 0 && (a < 0) != (d < 0)) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t d) {
  return a - floor_div(a, d) * d;
}

// Days from 1970-01-01 to the civil date, and back (proleptic Gregorian calendar).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The civil fields of a count of seconds since 1970-01-01T00:00:00 (in whatever zone).
Civil civil_from_unix(std::int64_t secs) {
  std::int64_t days = floor_div(secs, kDay);
  std::int64_t rem = floor_mod(secs, kDay);
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool is_leap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// The offset of the local zone from UTC at the instant, in seconds.
std::int64_t local_offset(std::int64_t unix_secs) {
  time_t tt = static_cast<time_t>(unix_secs);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

void append_digits(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Date, time, fraction (digits as given; trailing zeros trimmed when trim) and zone.
std::string format(Time t, bool utc, int frac_digits, bool trim) {
  std::int64_t secs = t.unix_seconds();
  std::int64_t offset = utc ? 0 : local_offset(secs);
  Civil c = civil_from_unix(secs + offset);
  std::string out;
  out.reserve(40);
  append_digits(out, c.year, 4);
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, c.hour, 2);
  out += ':';
  append_digits(out, c.minute, 2);
  out += ':';
  append_digits(out, c.second, 2);
  char frac[9];
  std::int64_t ns = t.nanosecond();
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int n = frac_digits;
  if (trim) {
    while (n > 0 && frac[n - 1] == '0') --n;
  }
  if (n > 0) {
    out += '.';
    out.append(frac, static_cast<size_t>(n));
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    std::int64_t minutes = offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    append_digits(out, minutes / 60, 2);
    out += ':';
    append_digits(out, minutes % 60, 2);
  }
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

Error parse_error(std::string_view value, std::string_view value_elem,
                  std::string_view layout_elem) {
  return Error("parsing time " + internal::time_quote(value) + " as " +
               internal::time_quote(kLayout) + ": cannot parse " +
               internal::time_quote(value_elem) + " as " + internal::time_quote(layout_elem));
}

Error range_error(std::string_view value, std::string_view what) {
  return Error("parsing time " + internal::time_quote(value) + ": " + std::string(what) +
               " out of range");
}

bool digit_at(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's getnum: one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!digit_at(s, 0)) return false;
  if (!digit_at(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

Time::Time(SysTime t) {
  std::int64_t ns = t.time_since_epoch().count();
  sec_ = floor_div(ns, kNano) + kUnixToAbsolute;
  nsec_ = static_cast<std::int32_t>(floor_mod(ns, kNano));
}

Time Time::from_unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  sec += floor_div(nsec, kNano);
  t.sec_ = sec + kUnixToAbsolute;
  t.nsec_ = static_cast<std::int32_t>(floor_mod(nsec, kNano));
  return t;
}

Time Time::now() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time::SysTime Time::sys() const {
  using Lim = std::numeric_limits<std::int64_t>;
  std::int64_t s = unix_seconds();
  if (s >= Lim::max() / kNano) return SysTime(Duration(Lim::max()));
  if (s < Lim::min() / kNano + 1) return SysTime(Duration(Lim::min()));
  return SysTime(Duration(s * kNano + nsec_));
}

Time Time::truncate(Duration d) const {
  std::int64_t n = d.count();
  if (n <= 0) return *this;
  Time t = *this;
  if (n < kNano && kNano % n == 0) {
    t.nsec_ = static_cast<std::int32_t>(nsec_ - nsec_ % n);
    return t;
  }
  if (n % kNano == 0) {
    std::int64_t step = n / kNano;
    t.sec_ = sec_ - floor_mod(sec_, step);
    t.nsec_ = 0;
    return t;
  }
  // An odd duration: work in 128-bit nanoseconds since the zero time.
  __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  __int128 r = total % n;
  if (r < 0) r += n;
  total -= r;
  t.sec_ = static_cast<std::int64_t>(total / kNano);
  t.nsec_ = static_cast<std::int32_t>(total % kNano);
  return t;
}

Time Time::operator+(Duration d) const {
  std::int64_t n = d.count();
  Time t = *this;
  t.sec_ += n / kNano;
  std::int64_t ns = nsec_ + n % kNano;
  t.sec_ += floor_div(ns, kNano);
  t.nsec_ = static_cast<std::int32_t>(floor_mod(ns, kNano));
  return t;
}

Duration operator-(const Time& a, const Time& b) {
  using Lim = std::numeric_limits<std::int64_t>;
  __int128 d = (static_cast<__int128>(a.sec_) - b.sec_) * kNano + (a.nsec_ - b.nsec_);
  if (d > Lim::max()) return Duration(Lim::max());
  if (d < Lim::min()) return Duration(Lim::min());
  return Duration(static_cast<std::int64_t>(d));
}

std::string format_rfc3339_nano(Time t, bool utc) {
  return format(t, utc, 9, true);
}

std::string format_rfc3339_millis_local(Time t) {
  return format(t, false, 3, false);
}

// Go's time.Parse with the RFC 3339 layout, element by element, so that errors name the element
// that failed.
Result<ZonedTime> parse_rfc3339_zoned(std::string_view value) {
  std::string_view v = value;
  auto skip = [&](char c) { return !v.empty() && v[0] == c ? (v.remove_prefix(1), true) : false; };

  // 2006
  if (v.size() < 4 || !digit_at(v, 0)) return parse_error(value, v, "2006");
  std::int64_t year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!digit_at(v, i)) return parse_error(value, v, "2006");
    year = year * 10 + (v[i] - '0');
  }
  v.remove_prefix(4);
  // -01
  if (!skip('-')) return parse_error(value, v, "-");
  std::string_view hold = v;
  int month = 0;
  if (!getnum(v, true, month)) return parse_error(value, hold, "01");
  if (month < 1 || month > 12) return range_error(value, "month");
  // -02
  if (!skip('-')) return parse_error(value, v, "-");
  hold = v;
  int day = 0;
  if (!getnum(v, true, day)) return parse_error(value, hold, "02");
  // T15
  if (!skip('T')) return parse_error(value, v, "T");
  hold = v;
  int hour = 0;
  if (!getnum(v, false, hour)) return parse_error(value, hold, "15");
  if (hour > 23) return range_error(value, "hour");
  // :04
  if (!skip(':')) return parse_error(value, v, ":");
  hold = v;
  int minute = 0;
  if (!getnum(v, true, minute)) return parse_error(value, hold, "04");
  if (minute > 59) return range_error(value, "minute");
  // :05 and an optional fraction
  if (!skip(':')) return parse_error(value, v, ":");
  hold = v;
  int second = 0;
  if (!getnum(v, true, second)) return parse_error(value, hold, "05");
  if (second > 59) return range_error(value, "second");
  std::int64_t nsec = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && digit_at(v, 1)) {
    size_t n = 2;
    while (digit_at(v, n)) ++n;
    size_t used = n > 10 ? 10 : n;
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (v[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    v.remove_prefix(n);
  }
  // Z07:00
  std::int64_t offset = 0;
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return parse_error(value, hold, "Z07:00");
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    if (!getnum(hh, true, oh) || !getnum(mm, true, om)) return parse_error(value, hold, "Z07:00");
    if (oh > 24) return range_error(value, "time zone offset hour");
    if (om > 60) return range_error(value, "time zone offset minute");
    offset = (oh * 60 + om) * 60;
    if (v[0] == '-') {
      offset = -offset;
    } else if (v[0] != '+') {
      return parse_error(value, hold, "Z07:00");
    }
    v.remove_prefix(6);
  }
  if (!v.empty()) {
    return Error("parsing time " + internal::time_quote(value) +
                 ": extra text: " + internal::time_quote(v));
  }
  if (day < 1 || static_cast<unsigned>(day) > days_in(static_cast<unsigned>(month), year)) {
    return range_error(value, "day");
  }
  std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDay +
      hour * 3600 + minute * 60 + second - offset;
  return ZonedTime{.at = Time::from_unix(secs, nsec), .offset = std::chrono::seconds(offset)};
}

Result<Time> parse_rfc3339(std::string_view value) {
  auto zoned = parse_rfc3339_zoned(value);
  if (!zoned) return std::move(zoned).error();
  return zoned->at;
}

// Shared with duration.cpp through base/internal.h.
std::string internal::time_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      append_hex(out, std::string_view(&ch, 1));
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace quillmar::base
