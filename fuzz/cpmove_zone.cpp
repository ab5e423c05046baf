// The zone-file reader on arbitrary bytes: it never fails, and every record it gives is one the
// hosting side can take: an absolute lower-case owner, a managed type and data in normal form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "cpmove/manifest.h"

#include "property.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The zone name comes from a file name that passed the domain check.
  cpmove::Zone z{"example.com", cpmove::ParseZone(in, "example.com")};
  for (const auto& r : z.records) {
    QM_FUZZ_CHECK(r.name.ends_with('.') && r.name == base::to_lower_ascii(r.name));
    QM_FUZZ_CHECK(r.type == "A" || r.type == "AAAA" || r.type == "CNAME" || r.type == "MX" ||
                  r.type == "TXT" || r.type == "SRV" || r.type == "CAA" || r.type == "NS");
    QM_FUZZ_CHECK(r.content.find_first_of("\r\n") == std::string::npos);
    if (r.type == "TXT") QM_FUZZ_CHECK(r.content.starts_with('"') && r.content.ends_with('"'));
    if (r.type == "CNAME" || r.type == "NS") QM_FUZZ_CHECK(r.content.ends_with('.'));
    QM_FUZZ_CHECK(!r.name.starts_with("_acme-challenge.") && r.name != "cpanel.example.com.");
  }
  fuzz::RoundTrips(z);
  return 0;
}
