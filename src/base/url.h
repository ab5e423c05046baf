// URL parsing with the rules of Go's net/url.Parse, for the places where the agent checks URLs it
// is given (controller URLs, redirects, release bases) and must accept and refuse exactly the same
// texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

struct URL {
  std::string scheme;     // as written (compare case-insensitively)
  std::string opaque;     // "mailto:x" → "x"
  bool has_user = false;  // user information was present ("user@", "user:pass@", even "@")
  std::string user;       // decoded user name; the password is never kept
  std::string host;       // host with port, brackets of an IPv6 literal kept ("[::1]:8443")
  std::string path;       // decoded
  std::string raw_query;
  std::string fragment;

  // Host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port after the host, empty when none.
  std::string port() const;
};

// Parses like Go's url.Parse. Errors read like Go's *url.Error: `parse "x": <reason>`.
Result<URL> parse_url(std::string_view raw);

}  // namespace quillmar::base
