// The language table the application files share (internal to the package).
#pragma once

#include <string_view>
#include <vector>

namespace quillmar::apps::internal {

struct Language {
  std::string_view lang;
  std::string_view display;
  std::vector<std::string_view> suffixes;  // of the startup file, in the order messages list them
  std::string_view interpreter;            // inside the runtime directory
};

// The entry of lang, or nullptr.
const Language* FindLanguage(std::string_view lang);

}  // namespace quillmar::apps::internal
