// Byte encodings as Go's encoding/hex and encoding/base64 write and read them, with their error
// texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::base {

// Lower-case hex of the bytes (hex.EncodeToString).
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const unsigned char> bytes);
// The same, appended to out.
void append_hex(std::string& out, std::string_view bytes);

// The bytes of a hex text, either case (hex.DecodeString). Fails with
// "encoding/hex: invalid byte: U+0067 'g'" for the first byte that is no hex digit and with
// "encoding/hex: odd length hex string" when a digit is left over.
Result<std::string> hex_decode(std::string_view text);

// Standard Base64 with = padding (base64.StdEncoding).
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const unsigned char> bytes);

// The bytes of a standard Base64 text (StdEncoding.DecodeString): \r and \n are skipped wherever
// they stand; any other byte outside the alphabet, missing or misplaced padding and anything after
// the padding fail with "illegal base64 data at input byte N" (N counting from 0).
Result<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet (- and _ for + and /) without padding (base64.RawURLEncoding).
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const unsigned char> bytes);

// The bytes of a RawURLEncoding text; = is refused like any byte outside the alphabet.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace quillmar::base
