// Unpacking a full restore point (a gzipped tar that came back from a destination) into a
// private staging directory, as root. The archive is untrusted: names are cleaned and confined,
// links may only point inside, parents are never links, only files, hard links, symbolic links
// and folders are made, and members and bytes are capped. The package's own header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/beneath.h"

namespace quillmar::backup::internal {

// The folder part of a cleaned relative path ("." for a bare name), and its last component.
inline std::string relDir(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}
inline std::string relLeaf(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Members whose cleaned name this refuses are skipped without a word.
using ArchiveFilter = std::function<bool(std::string_view clean_name)>;

// What an extraction was told and tells back about members it does not make as they are.
struct ExtractNotes {
  // Symbolic links whose cleaned name this accepts are made as stored wherever they point (an
  // account's own links in its home: in the staging folder they are only names, nothing follows
  // them). Any other link that is absolute or leads out of the root is passed over.
  ArchiveFilter keep_links{};
  // One line for each member passed over: links that lead out, devices, pipes and sockets.
  std::vector<std::string> skipped{};
  // The cleaned names of those members.
  std::vector<std::string> skipped_names{};
};

inline constexpr std::int64_t kArchiveMaxEntries = 2'000'000;
inline constexpr std::int64_t kArchiveFallbackBytes = 100LL << 30;

// Unpacks archive into dest, a real folder. max_entries ≤ 0 means 2,000,000; the byte budget is
// max_bytes, lowered to nine tenths of the free space of dest's file system (100 GiB when neither
// gives one). Files, links and folders keep their modification times (folders' set last); owners
// and groups in the archive are not applied. A hard link that the filter takes to a file it leaves
// out brings that file's data back under the link's name (the archive is read a second time for
// it). Without notes a link that leads out, a device, a pipe or a socket ends the extraction; with
// them such a member is passed over (or kept, as notes say) and named there. Whatever was made
// before a failure stays: the caller removes the staging folder.
base::Result<void> extractTarGz(const std::string& archive, const std::string& dest,
                                std::int64_t max_entries, std::int64_t max_bytes,
                                const ArchiveFilter& filter = {}, ExtractNotes* notes = nullptr);

// A member name cleaned to a path below the root ("." for the root itself).
base::Result<std::string> safeArchiveRelativePath(std::string_view name);

// A symbolic link named name (cleaned, relative) with this target stays below the root, by text.
base::Result<void> validateArchiveSymlinkTarget(std::string_view name, std::string_view target);

// Makes the folders above name (0700), each a real folder and never a link, and returns the
// handle of the last one.
base::Result<sys::Beneath> ensureArchiveParent(const sys::Beneath& root, std::string_view name);

}  // namespace quillmar::backup::internal
