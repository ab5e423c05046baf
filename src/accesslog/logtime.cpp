#include "accesslog/logtime.h"

#include <cstring>

namespace quillmar::accesslog {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int daysIn(int month, int year) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kLen[month - 1];
}

// A cursor over the text, with the pieces Go's parser is built from.
struct Cursor {
  std::string_view s;

  bool lit(char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // A blank of the layout: one or more blanks of the text (none at the end of the text).
  bool blanks() {
    if (!s.empty() && s[0] != ' ') return false;
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return true;
  }
  // One or two digits; exactly two when fixed.
  bool num(int& v, bool fixed) {
    if (s.empty() || !internal::isDigit(s[0])) return false;
    if (s.size() < 2 || !internal::isDigit(s[1])) {
      if (fixed) return false;
      v = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    v = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  }
  bool name(const std::string_view* table, int n, int& index) {
    if (s.size() < 3) return false;
    for (int i = 0; i < n; ++i) {
      bool same = true;
      for (int k = 0; k < 3 && same; ++k) {
        char a = s[k], b = table[i][k];
        if (a != b) {
          a |= 0x20;
          b |= 0x20;
          same = a == b && a >= 'a' && a <= 'z';
        }
      }
      if (same) {
        index = i;
        s.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  bool year(int& y) {
    if (s.size() < 4) return false;
    for (int k = 0; k < 4; ++k) {
      if (!internal::isDigit(s[k])) return false;
    }
    y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    s.remove_prefix(4);
    return true;
  }
  // Seconds with an optional fraction after "." or ",".
  bool seconds(int& sec, std::int32_t& nsec) {
    if (!num(sec, true) || sec > 59) return false;
    nsec = 0;
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && internal::isDigit(s[1])) {
      std::size_t n = 1;
      while (n < s.size() && internal::isDigit(s[n])) ++n;
      std::int32_t v = 0;
      std::size_t digits = 0;
      for (std::size_t k = 1; k < n && digits < 9; ++k, ++digits) v = v * 10 + (s[k] - '0');
      for (; digits < 9; ++digits) v *= 10;
      nsec = v;
      s.remove_prefix(n);
    }
    return true;
  }
  bool clock(int& hour, int& min, int& sec, std::int32_t& nsec) {
    return num(hour, false) && hour <= 23 && lit(':') && num(min, true) && min <= 59 && lit(':') &&
           seconds(sec, nsec);
  }
};

std::optional<LogTime> make(int year, int month, int day, int hour, int min, int sec,
                            std::int32_t nsec, std::int32_t offset) {
  if (day < 1 || day > daysIn(month, year)) return std::nullopt;
  const std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  return LogTime{local - offset, nsec, offset};
}

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "YYYY-MM-DDTHH:MM:SS" of the seconds given as local civil seconds.
char* putDateTime(char* p, std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::int64_t y = c.y;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y >= 10000) {
    char digits[24];
    int n = 0;
    for (; y > 0; y /= 10) digits[n++] = static_cast<char>('0' + y % 10);
    while (n > 0) *p++ = digits[--n];
  } else {
    p = put2(p, static_cast<unsigned>(y / 100));
    p = put2(p, static_cast<unsigned>(y % 100));
  }
  *p++ = '-';
  p = put2(p, c.m);
  *p++ = '-';
  p = put2(p, c.d);
  *p++ = 'T';
  p = put2(p, static_cast<unsigned>(rem / 3600));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(rem / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(rem % 60));
  return p;
}

}  // namespace

std::optional<LogTime> ParseCommonTime(std::string_view s) {
  Cursor c{s};
  int day = 0, month = 0, year = 0, hour = 0, min = 0, sec = 0;
  std::int32_t nsec = 0;
  if (!c.num(day, true) || day > 31 || !c.lit('/') || !c.name(kMonths, 12, month) || !c.lit('/') ||
      !c.year(year) || !c.lit(':') || !c.clock(hour, min, sec, nsec) || !c.blanks()) {
    return std::nullopt;
  }
  if (c.s.size() < 5 || (c.s[0] != '+' && c.s[0] != '-')) return std::nullopt;
  for (int k = 1; k < 5; ++k) {
    if (!internal::isDigit(c.s[k])) return std::nullopt;
  }
  const int oh = (c.s[1] - '0') * 10 + (c.s[2] - '0');
  const int om = (c.s[3] - '0') * 10 + (c.s[4] - '0');
  if (oh > 24 || om > 60 || c.s.size() != 5) return std::nullopt;
  const std::int32_t offset = (c.s[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return make(year, month + 1, day, hour, min, sec, nsec, offset);
}

std::optional<LogTime> ParseCtime(std::string_view s) {
  Cursor c{s};
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, min = 0, sec = 0;
  std::int32_t nsec = 0;
  if (!c.name(kDays, 7, weekday) || !c.blanks() || !c.name(kMonths, 12, month) || !c.blanks() ||
      !c.num(day, false) || day > 31 || !c.blanks() || !c.clock(hour, min, sec, nsec) ||
      !c.blanks() || !c.year(year) || !c.s.empty()) {
    return std::nullopt;
  }
  return make(year, month + 1, day, hour, min, sec, nsec, 0);
}

std::size_t FormatUTCSeconds(std::int64_t utc, char* out) {
  char* p = putDateTime(out, utc);
  *p++ = 'Z';
  return static_cast<std::size_t>(p - out);
}

std::string FormatRFC3339Nano(const LogTime& t) {
  std::int32_t offset = t.offset;
  if (offset <= -86400 || offset >= 86400) offset = 0;
  char buf[64];
  char* p = putDateTime(buf, t.utc + offset);
  if (t.nsec != 0) {
    char frac[9];
    std::int32_t v = t.nsec;
    for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, frac, n);
    p += n;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const std::int32_t a = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    p = put2(p, static_cast<unsigned>(a / 3600));
    *p++ = ':';
    p = put2(p, static_cast<unsigned>(a / 60 % 60));
  }
  return std::string(buf, p);
}

}  // namespace quillmar::accesslog
