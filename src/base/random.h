// Random bytes from the system's secure source (OpenSSL's generator).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace quillmar::base {

// Fills out with secure random bytes. When the source fails the answer is the error
// "crypto/rand: cannot read random bytes", never weaker bytes.
Result<void> random_bytes(std::span<unsigned char> out);
// n secure random bytes.
Result<std::string> random_bytes(std::size_t n);

}  // namespace quillmar::base
