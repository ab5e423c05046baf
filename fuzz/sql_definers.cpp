// The DEFINER filter of dump imports. Properties: what comes out holds no DEFINER clause the
// filter can find (a second pass takes nothing out and changes nothing), a dump it takes nothing
// out of passes byte for byte, and the output does not depend on how the dump is cut into pieces.
// The first byte of the input chooses the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mysql/import.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view dump(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t removed = 0;
  auto whole = mysql::internal::WithoutDefiners(dump, &removed);
  if (!whole) return 0;  // an opening longer than the filter holds fails the import
  if (removed == 0) QM_FUZZ_CHECK(*whole == dump);

  std::size_t again_removed = 0;
  auto again = mysql::internal::WithoutDefiners(*whole, &again_removed);
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(again_removed == 0);
  QM_FUZZ_CHECK(*again == *whole);

  mysql::DefinerFilter f;
  std::string pieces;
  for (std::size_t i = 0; i < dump.size(); i += piece) {
    QM_FUZZ_CHECK(f.Feed(dump.substr(i, piece), pieces).ok());
  }
  QM_FUZZ_CHECK(f.Finish(pieces).ok());
  QM_FUZZ_CHECK(pieces == *whole);
  return 0;
}
