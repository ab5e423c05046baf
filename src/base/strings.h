// Text helpers that behave like Go's strings, strconv and unicode/utf8 packages, byte for byte.
//
// Strings are byte strings holding UTF-8 as far as they are valid; nothing here throws on invalid
// UTF-8. Where a function decodes, an invalid or truncated sequence counts as one byte that decodes
// to U+FFFD, as in Go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::base {

inline constexpr char32_t kRuneError = U'\uFFFD';

// One decoded UTF-8 sequence at the start of a string (Go's utf8.DecodeRuneInString).
struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t width;   // bytes consumed: 1 for an invalid sequence, 0 for an empty string
};
DecodedRune decode_rune(std::string_view s);

// True when s is entirely valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// s with each run of invalid UTF-8 bytes replaced by one copy of replacement (Go's
// strings.ToValidUTF8).
std::string to_valid_utf8(std::string_view s, std::string_view replacement);

// s in double quotes with Go escapes (strconv.Quote, the form of %q): printable runes stay as they
// are, \a \b \f \n \r \t \v \\ \" are escaped, other runes become \xNN, \uNNNN or \UNNNNNNNN and
// each invalid byte \xNN. Printable means what Go's unicode.IsPrint means (letters, marks,
// numbers, punctuation, symbols and the ASCII space) as of Unicode 14.0.
std::string quote(std::string_view s);

// s itself when it has at most max bytes, otherwise its first max bytes followed by "…". The cut
// is a plain byte cut and may split a UTF-8 sequence.
std::string cut_bytes(std::string_view s, size_t max);

// s without leading and trailing white space (Go's strings.TrimSpace: ASCII \t \n \v \f \r and
// space, U+0085, U+00A0 and the Unicode space separators).
std::string trim_space(std::string_view s);

// The pieces of s between the separators (strings.Split): an empty s gives one empty piece; an
// empty sep splits s into its UTF-8 sequences.
std::vector<std::string> split(std::string_view s, std::string_view sep);

// The elements joined with sep between them (strings.Join).
std::string join(std::span<const std::string> elems, std::string_view sep);

// s with A-Z turned into a-z; other bytes unchanged.
std::string to_lower_ascii(std::string_view s);

// The words of s: the pieces between runs of white space, as trim_space defines it
// (strings.Fields). Only white space gives an empty list.
std::vector<std::string> fields(std::string_view s);

// A decimal integer with an optional sign, as Go's strconv.Atoi and ParseInt(s, 10, 64) read it.
// Failure reads "strconv.<fn>: parsing \"s\": invalid syntax" (or "value out of range"), fn
// being the Go function the caller stands for; its kind is errc::invalid.
Result<int64_t> parse_int(std::string_view s, std::string_view fn = "Atoi");

}  // namespace quillmar::base
