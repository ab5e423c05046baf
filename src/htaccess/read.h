// Limits and helpers of the walk beneath a document root (Read is in htaccess.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "htaccess/htaccess.h"

namespace quillmar::htaccess {

// Limits of a walk, shared by the reader and the tracker.
inline constexpr long kMaxFileSize = 262144;  // bytes of one .htaccess
inline constexpr int kMaxDepth = 14;          // directories below this depth are not entered
inline constexpr size_t kMaxDirs = 40000;     // directories per walk, the root included

namespace internal {
bool skipped(std::string_view name);
// The content of the regular file name in dir, never following a link or waiting on a FIFO.
base::Result<std::string> readAt(int dir, const std::string& name);
// Read with another directory limit.
base::Result<std::vector<Dir>> readLimited(const std::string& home, const std::string& docroot,
                                           const std::string& password_dir, size_t dir_limit);
}  // namespace internal

}  // namespace quillmar::htaccess
