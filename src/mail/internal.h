// Helpers of the mail package shared between its files and its tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"

namespace boost::json {
class object;
}

namespace quillmar::mail::internal {

// The answer of a mail operation on a node without the mail server.
constexpr std::string_view kNotInstalled = "the mail server is not installed on this node";

// The string member key of a peer's JSON object, empty when it is missing or not a string.
std::string text(const boost::json::object& o, std::string_view key);

// The first line of every rendered mail file; an empty Postfix table is kManagedShort alone.
inline constexpr std::string_view kManaged = "# Managed by Quillmar agent. Do not edit.";
inline constexpr std::string_view kManagedShort = "# Managed by Quillmar agent";
// The local alias that throws mail away.
inline constexpr std::string_view kBlackhole = "quillmar-blackhole@localhost";

// The list without entries equal, ignoring ASCII case, to an earlier one.
std::vector<std::string> dedupe(const std::vector<std::string>& list);
// A Sieve quoted string.
std::string sieveQuote(std::string_view s);
// The text with "*" and "?" escaped for :matches.
std::string sieveMatch(std::string_view s);
// A Sieve multi-line string (text: ... .).
std::string sieveText(std::string_view body);
// One test of a filter rule.
std::string sieveTest(std::string_view part, std::string_view op, std::string_view value);
// A quoted UCL string and list.
std::string ucl(std::string_view s);
std::string uclList(const std::vector<std::string>& list);
// A number in plain decimal notation, the fewest digits that read back the same.
std::string plainNumber(double v);
// A number of a peer's JSON as a whole number: the fraction cut off, held at the ends of int64's
// range beyond them, 0 for NaN.
inline int64_t wholeNumber(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The lower-cased addresses of the mailboxes that may log in (accounts not suspended, mailboxes
// without no_login).
std::set<std::string> mayLogIn(const std::vector<model::Account>& accounts);

// One entry of the sign-on store.
struct SSOEntry {
  std::string password{};
  base::Time expires{};
};
BOOST_DESCRIBE_STRUCT(SSOEntry, (), (password, expires))
// The password file line of one entry: ADDRESS:{SHA256}BASE64.
std::string ssoLine(const std::string& address, const std::string& password);

// Removes name beneath the directory dirfd and, when it is a directory, everything in it; links
// are removed, never followed. Failures are ignored.
void removeTree(int dirfd, const std::string& name);
// The names in the directory (no "." and ".."); empty when it cannot be listed.
std::vector<std::string> listDir(int dirfd);

// The built-in exchanger look-up: a DNS MX query, at most 4 seconds.
base::Result<std::vector<std::string>> dnsMX(const std::string& domain);
// The addresses of a host name through the system resolver.
base::Result<std::vector<std::string>> resolveHost(const std::string& name);
// The addresses of every network interface that carries a mask.
std::vector<std::string> interfaceAddresses();
// The names of the MX records in a DNS answer, trailing dot removed, in answer order.
base::Result<std::vector<std::string>> parseMX(std::string_view answer);

}  // namespace quillmar::mail::internal
