// The .htaccess parser on arbitrary bytes: it never fails, and whatever nesting the text holds
// the tree is built and freed without deep recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "htaccess/parse.h"

using namespace quillmar::htaccess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nodes = Parse(in);
  for (auto& n : nodes) {
    if (n.Name.empty() || n.Line < 1) std::abort();
  }
  (void)Fields(in);
  return 0;
}
