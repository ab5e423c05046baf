// A repository's .cpanel.yml: any bytes as the file.
//
// Properties: never a crash; a reader that succeeds gives 1 to 200 tasks, each a single line
// without a line end; reading the same text twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gitrepo/gitrepo.h"
#include "property.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tasks = gitrepo::Tasks(text);
  auto again = gitrepo::Tasks(text);
  QM_FUZZ_CHECK(tasks.ok() == again.ok());
  if (!tasks.ok()) return 0;
  QM_FUZZ_CHECK(!tasks->empty() && tasks->size() <= 200);
  QM_FUZZ_CHECK(*tasks == *again);
  for (const auto& t : *tasks) QM_FUZZ_CHECK(t.find('\n') == std::string::npos);
  return 0;
}
