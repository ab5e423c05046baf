// The trash index as an account may have left it: whatever reads must write back in a form that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar::files::internal;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = parseTrashIndex(text);
  auto again = parseTrashIndex(formatTrashIndex(records));
  if (again.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (again[i].name != records[i].name || again[i].original != records[i].original) std::abort();
  }
  return 0;
}
