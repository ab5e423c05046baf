// The one reader of the sites' access logs (common and combined log format, one file per site at
// /var/log/quillmar/domlogs/<domain>.log): one line into an Entry, the newest entries of a log,
// and the addresses that authenticated users came from. The shield daemon and the malware trace
// read lines through the same Parser, so every reader sees the format alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quillmar::accesslog {

// One parsed line.
struct Entry {
  std::string ip;          // client address as logged
  std::string user;        // authenticated user; empty for "-"
  std::string time;        // RFC 3339 in UTC, whole seconds; the logged text when unreadable
  std::string method;      // first word of the request line
  std::string url;         // second word
  std::string protocol;    // third word
  int status = 0;          // 0 for "-"
  std::int64_t size = 0;   // bytes sent; 0 for "-"
  std::string referer;     // empty for "-" or when absent
  std::string user_agent;  // as logged ("-" stays "-")
  friend bool operator==(const Entry&, const Entry&) = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (),
                      (ip, user, time, method, url, protocol, status, size, referer, user_agent))
constexpr auto json_options(const Entry*) {
  return std::array{json::Opt{"user", json::omitempty}, json::Opt{"protocol", json::omitempty},
                    json::Opt{"referer", json::omitempty},
                    json::Opt{"user_agent", json::omitempty}};
}

// An Entry whose texts point into the parsed line, or into the Parser for a converted time.
struct EntryView {
  std::string_view ip, user, time, method, url, protocol;
  int status = 0;
  std::int64_t size = 0;
  std::string_view referer, user_agent;

  Entry ToEntry() const;
  // Fills e, reusing the room its texts already have.
  void AssignTo(Entry& e) const;
};

// Parses lines one by one without allocating. The time conversion is remembered from one line to
// the next, so a log with many lines per second converts each second once. One Parser per thread.
class Parser {
 public:
  // false (and out untouched) when the line is not a common or combined log line. A user name
  // may hold blanks, as web servers write it from what the client sent. The views stay valid
  // while line lives and until the next call.
  bool Parse(std::string_view line, EntryView& out);

 private:
  bool parseFrom(std::string_view line, std::size_t i, std::string_view ip, std::string_view user,
                 EntryView& out);

  static constexpr std::size_t kKeyCap = 64;
  char key_[kKeyCap];
  std::size_t key_len_ = 0;
  bool key_ok_ = false;  // whether key_ holds a text that was read
  char time_[32];
  std::size_t time_len_ = 0;
};

// One line; nullopt when it does not match.
std::optional<Entry> Parse(std::string_view line);

// The newest parsed entries of the log at path, newest first: at most count (outside 1 to 5000:
// 1000), from its last 8 MiB. A missing log gives an empty list.
base::Result<std::vector<Entry>> Tail(const std::string& path, int count);

// Login name -> the client addresses that used it.
using LoginTable = std::map<std::string, std::set<std::string>>;

// Adds to table, for every line of the log's last 8 MiB with an authenticated user, a status
// other than 401 and a time not before since, whose URL path equals or lies under one of
// prefixes, the line's client address under its user. A missing log adds nothing.
base::Result<void> LoginIPs(const std::string& path, const std::vector<std::string>& prefixes,
                            base::Time since, LoginTable& table);

}  // namespace quillmar::accesslog
