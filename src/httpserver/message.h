// Internal to the package: the text of HTTP messages (header values, targets, dates, addresses).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quillmar::httpserver::internal {

// Compares ASCII without regard to case.
bool iequals(std::string_view a, std::string_view b);

// True when the comma-separated header value holds this token.
bool hasToken(std::string_view value, std::string_view token);

// True for an HTTP token (a header name, say).
bool isToken(std::string_view s);

// Splits a request target (origin form, absolute form or "*") into its percent-decoded path and
// its raw query. False for anything else or a broken escape.
bool splitTarget(std::string_view target, std::string& path, std::string& query);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

// "ip:port" of the peer of a TCP socket, with IPv4-mapped addresses in IPv4 form; empty when it
// cannot be had.
std::string peerAddress(int fd);

}  // namespace quillmar::httpserver::internal
