// White space as Go's strings.Fields and strings.TrimSpace see it, on string views: ASCII \t \n
// \v \f \r and blank, U+0085, U+00A0 and the Unicode space separators, as UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::accesslog {

// The length of the white-space character at the start of s, 0 when there is none.
std::size_t SpaceAt(std::string_view s);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The first max words of s (the pieces between runs of white space) into words; returns how many
// there were, at most max.
int Words(std::string_view s, std::string_view* words, int max);

}  // namespace quillmar::accesslog
