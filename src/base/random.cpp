#include "base/random.h"

#include <openssl/rand.h>

#include <climits>

namespace quillmar::base {

Result<void> random_bytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int: long requests go in pieces.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error("crypto/rand: cannot read random bytes");
    }
    out = out.subspan(n);
  }
  return ok();
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  QM_CHECK(random_bytes(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size())));
  return out;
}

}  // namespace quillmar::base
