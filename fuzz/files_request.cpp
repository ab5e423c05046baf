// The fileop child's request decoder on outside input: whatever it accepts must encode and read
// back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "files/files.h"
#include "files/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = files::internal::decodeRequest(text);
  if (!req.ok()) return 0;
  std::string first = json::encode(*req);
  auto again = files::internal::decodeRequest(first);
  if (!again.ok() || json::encode(*again) != first) std::abort();
  return 0;
}
