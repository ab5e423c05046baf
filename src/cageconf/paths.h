// The fixed places of the cage: its set-user-id launcher and its configuration. Every package
// that names them takes them from here.
#pragma once

#include <string_view>

namespace quillmar::cageconf {

// The cage launcher: starts shells, PHP masters and applications inside an account's cage.
inline constexpr std::string_view kLauncher = "/usr/local/sbin/quillmar-cage";
// The caged accounts of the node, written by the accounts manager, read by the launcher.
inline constexpr std::string_view kConfigPath = "/etc/quillmar/cage.json";

}  // namespace quillmar::cageconf
