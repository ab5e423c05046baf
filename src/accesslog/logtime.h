// The times written in web-server and ModSecurity logs, read the way Go's time.Parse reads them,
// and the RFC 3339 texts made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::accesslog {

// An instant read from a log, with the zone offset it was written in.
struct LogTime {
  std::int64_t utc = 0;     // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;    // [0, 999999999]
  std::int32_t offset = 0;  // seconds east of UTC
};

// "10/Oct/2024:13:55:36 +0200": day (two digits), month name (any case), year (four digits),
// hour (one or two digits), minute, second, an optional fraction after "." or "," (digits beyond
// nine dropped), one or more blanks and a numeric offset; nothing may follow. The day must exist
// in its month.
std::optional<LogTime> ParseCommonTime(std::string_view s);

// "Sat Jul 27 05:46:16 2024" (the day without padding, blanks between fields may repeat, an
// optional fraction after the seconds), taken as UTC.
std::optional<LogTime> ParseCtime(std::string_view s);

// The instant in UTC with whole seconds, "2024-10-10T11:55:36Z", written into out (at least 32
// bytes); returns the length.
std::size_t FormatUTCSeconds(std::int64_t utc, char* out);

// RFC 3339 with the fraction's significant digits and the zone offset the time was written in
// ("Z" for zero), "2024-07-27T05:46:16.123456+02:00". An offset that RFC 3339 cannot write (a day
// or more) is written as the same instant in UTC.
std::string FormatRFC3339Nano(const LogTime& t);

namespace internal {

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace internal

}  // namespace quillmar::accesslog
