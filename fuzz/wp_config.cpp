// WordPress's wp-config.php and version.php as an account can write them: any bytes as the file.
//
// Properties: never a crash; a database name or table prefix read holds no quote character and
// stands in the text; the version read holds no single quote.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wp/wp.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::wp::Install in;
  quillmar::wp::ParseConfig(text, in);
  for (const std::string* v : {&in.db_name, &in.prefix}) {
    require(v->find_first_of("'\"") == std::string::npos);
    require(text.find(*v) != std::string_view::npos);
  }
  std::string version = quillmar::wp::ParseVersion(text);
  require(version.find('\'') == std::string::npos);
  require(text.find(version) != std::string_view::npos);
  return 0;
}
