#pragma once

#include <string_view>

namespace quillmar::agent {

// The agent's version, as `version` prints it and the controller sees it.
inline constexpr std::string_view kVersion = "1.0.6";

}  // namespace quillmar::agent
