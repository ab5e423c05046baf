// The upstream runtime feeds and archive member names, all outside input. The first byte picks
// the reader; besides not crashing, a member path must never leave the target directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "runtimes/runtimes.h"

using namespace quillmar::runtimes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)internal::parseNodeIndex("https://nodejs.example/dist", in);
      break;
    case 1:
      (void)internal::parseRubyListing(in);
      break;
    case 2:
      (void)internal::parsePythonSums("https://py.example/x", in);
      break;
    case 3:
      (void)internal::digestFromAttestation("ruby-3.3.7.x86_64_linux.tar.gz", in);
      break;
    case 4:
      (void)internal::digestFromSums("node.tar.gz", "https://x/SHASUMS256.txt", in);
      break;
    default: {
      const std::string rel = internal::stripTop(in);
      if (rel == "../") break;
      const std::string joined = quillmar::base::paths::clean("/target/" + rel);
      if (joined != "/target" && joined.rfind("/target/", 0) != 0) std::abort();
    }
  }
  return 0;
}
