// The access-log line read the plainest way: the line pattern through RE2 (bytes, not UTF-8, as
// the pattern means them), the request split with base::fields, the time through std::chrono.
// The tests and the fuzz harness hold the fast parser to it.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "accesslog/accesslog.h"
#include "base/strings.h"

namespace quillmar::accesslog::reference {

// Patterns over bytes: a byte that is not valid UTF-8 is one character, as in Go's regexp.
inline RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

inline std::string convertTime(const std::string& text) {
  std::string d, mon, y, h, mi, s, sign, oh, om;
  static const RE2 re(
      R"((\d{2})/([A-Za-z]{3})/(\d{4}):(\d{1,2}):(\d{2}):(\d{2})(?:[.,]\d+)? +([+-])(\d{2})(\d{2}))",
      bytes());
  if (!RE2::FullMatch(text, re, &d, &mon, &y, &h, &mi, &s, &sign, &oh, &om)) {
    return text;
  }
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = base::to_lower_ascii(mon);
  unsigned m = 0;
  for (unsigned k = 0; k < 12; ++k) {
    if (lower == kMonths[k]) m = k + 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{std::stoi(y)}, month{m}, day{unsigned(std::stoi(d))}};
  if (m == 0 || !ymd.ok() || std::stoi(h) > 23 || std::stoi(mi) > 59 || std::stoi(s) > 59 ||
      std::stoi(oh) > 24 || std::stoi(om) > 60) {
    return text;
  }
  const seconds offset = hours{std::stoi(oh)} + minutes{std::stoi(om)};
  const sys_seconds utc = sys_days{ymd} + hours{std::stoi(h)} + minutes{std::stoi(mi)} +
                          seconds{std::stoi(s)} - (sign == "-" ? -offset : offset);
  const auto days = floor<std::chrono::days>(utc);
  const year_month_day out{days};
  const hh_mm_ss<seconds> tod{utc - days};
  const int yy = int(out.year());
  const std::string ys = yy < 0 ? fmt::format("-{:04}", -yy) : fmt::format("{:04}", yy);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", ys, unsigned(out.month()),
                     unsigned(out.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

inline std::optional<Entry> parse(std::string line) {
  if (line.size() > 2 && line.front() == '"' && line.back() == '"' && line[1] != '"') {
    line = line.substr(1, line.size() - 2);
  }
  std::string ip, user, when, request, status, size, referer, agent;
  static const RE2 re(
      R"re(^(\S+) \S+ (\S+) \[([^\]]+)\] "([^"]*)" (\d{3}|-) (\d+|-)(?: "([^"]*)" "([^"]*)")?)re",
      bytes());
  // Failing that, a user name with blanks: the shortest that lets the line read on.
  static const RE2 blank_user(
      R"re(^(\S+) \S+ ([^"\s][^"]*?) \[([^\]]+)\] "([^"]*)" (\d{3}|-) (\d+|-)(?: "([^"]*)" "([^"]*)")?)re",
      bytes());
  if (!RE2::PartialMatch(line, re, &ip, &user, &when, &request, &status, &size, &referer, &agent) &&
      !RE2::PartialMatch(line, blank_user, &ip, &user, &when, &request, &status, &size, &referer,
                         &agent)) {
    return std::nullopt;
  }
  Entry e;
  e.ip = ip;
  e.user = user == "-" ? "" : user;
  e.time = convertTime(when);
  const auto words = base::fields(request);
  if (words.empty()) e.url = request;
  if (words.size() > 0) e.method = words[0];
  if (words.size() > 1) e.url = words[1];
  if (words.size() > 2) e.protocol = words[2];
  e.status = status == "-" ? 0 : std::stoi(status);
  if (size != "-") {
    try {
      e.size = std::stoll(size);
    } catch (const std::out_of_range&) {
      e.size = std::numeric_limits<std::int64_t>::max();
    }
  }
  e.referer = referer == "-" ? "" : referer;
  e.user_agent = agent;
  return e;
}

}  // namespace quillmar::accesslog::reference
