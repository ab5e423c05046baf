// The user file's look-up shared by every caller that asks for many users in a row.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quillmar::sys {

// The uid of the entry for name in /etc/passwd, read once and again only when it changes; nothing
// when the file has no such entry (the C library's look-up then asks the other name services).
std::optional<uid_t> PasswdFileUID(const std::string& name);

}  // namespace quillmar::sys
