// Outside input of the certificate manager: uploaded certificate and key PEM texts (split at the
// first NUL byte) and certbot's output read for its problem lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certs/certs.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view cert = in.substr(0, cut);
  const std::string_view key = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  (void)certs::Check("a.test", cert, key, base::Time::now());
  (void)certs::Friendly(in, base::Error("certbot: exit status 1"));
  (void)certs::VersionAtLeast(in, "5.4.0");
  (void)certs::WithRenewBefore(in);
  return 0;
}
