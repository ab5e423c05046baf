// How the disk space below one folder of an account's home is spread over its subfolders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillmar::diskusage {

// One subfolder.
struct Entry {
  std::string name{};
  std::int64_t bytes = 0;  // its whole tree on the same device
  bool has_dirs = false;   // it holds at least one folder on the same device
  std::string owner{};     // the owner's user name when it is not the account
};
BOOST_DESCRIBE_STRUCT(Entry, (), (name, bytes, has_dirs, owner))
constexpr auto json_options(const Entry*) {
  return std::array{json::Opt{"owner", json::omitempty}};
}

// Sizes are allocated bytes (512-byte blocks); a file with several hard links counts once.
struct Usage {
  std::string path{};  // the requested path without surrounding "/"; "" for the home
  std::int64_t bytes = 0;
  std::int64_t files_bytes = 0;   // non-folders directly in the folder
  std::int64_t hidden_bytes = 0;  // subfolders whose names begin with "."
  std::vector<Entry> entries{};   // at most 2000, by name
  bool truncated = false;         // more subfolders than listed
  std::int64_t scan_ms = 0;
  // Folders deeper than a scan looks (kMaxDepth below the folder), left out of the sizes: with
  // any, the sizes are a lower bound.
  std::int64_t too_deep = 0;
};
BOOST_DESCRIBE_STRUCT(Usage, (),
                      (path, bytes, files_bytes, hidden_bytes, entries, truncated, scan_ms,
                       too_deep))
constexpr auto json_options(const Usage*) {
  return std::array{json::Opt{"truncated", json::omitempty},
                    json::Opt{"too_deep", json::omitempty}};
}

// The most subfolders listed in a result.
inline constexpr size_t kMaxEntries = 2000;
// The deepest level below the scanned folder that is counted (its entries are at level 1).
inline constexpr size_t kMaxDepth = 1024;

// Scans folder (an absolute path inside home). requested is the path as the caller asked for it
// (for the answer and the messages), uid the account's. Symbolic links are never followed and
// nothing on another device is counted. The end of ctx stops the scan with its error.
base::Result<Usage> Scan(const base::Context& ctx, const std::string& home,
                         const std::string& folder, const std::string& requested, uid_t uid);

}  // namespace quillmar::diskusage
