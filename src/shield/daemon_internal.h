// What the daemon's files share: the web server's group and the sockets' directories.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmar::shield::internal {

// Whether the front web server is nginx (alone or in front of Apache).
bool isNginx(std::string_view web);
// The group whose users run the front web server's workers.
std::optional<gid_t> webGroup(std::string_view web);
// Makes dir (and what is missing above it) and leaves it the daemon's own with exactly mode,
// whatever was there before: the directory decides who may reach the socket inside.
base::Result<void> ownSocketDir(const std::string& dir, mode_t mode);

}  // namespace quillmar::shield::internal
