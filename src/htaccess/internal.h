// Helpers of the htaccess package shared between its files and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::htaccess::internal {

// True when text may be written into a virtual-host file as it is.
bool safeLine(std::string_view text);
// "A<seconds>" or "M<seconds>" for an expiry time such as "access plus 1 month".
std::optional<std::string> expiresValue(std::string_view text);
// A network in normalised form ("10.1" gives "10.1.0.0/16"), or nothing.
std::optional<std::string> cidr(std::string_view text);
// The regular-expression body of a file wildcard ("*.php" gives "[^/]*\.php").
std::string wildcard(std::string_view pattern);
// text with the characters \ . + * ? ( ) | [ ] { } ^ $ escaped by a backslash.
std::string escapeRegex(std::string_view text);
// Whether an IfModule argument (without "!") names a module treated as present.
bool moduleLoaded(std::string_view name);
// Whether pattern compiles as an RE2 regular expression.
bool compiles(std::string_view pattern);

// Whether a directory path may be written into the virtual-host configuration.
bool usablePath(std::string_view path);
// One expression matching the client addresses of all the networks, or nothing.
std::optional<std::string> ipRegex(const std::vector<std::string>& nets);

}  // namespace quillmar::htaccess::internal
