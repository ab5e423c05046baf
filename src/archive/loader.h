// libarchive, loaded when an archive is first read or written.
//
// The agent is not linked against libarchive: an idle agent should not carry the library and
// the ones it pulls in (libxml2, ICU, lzma, …). Every call into libarchive in this package goes
// through the table that Lib() resolves from the shared library on first use. The headers still
// give the types and constants.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace quillmar::archive::internal {

// The exact library name of Debian's libarchive13 package.
inline constexpr const char* kSoname = "libarchive.so.13";

// Every libarchive function the package calls.
#define QM_LIBARCHIVE_FUNCTIONS(X)             \
  X(archive_error_string)                      \
  X(archive_read_new)                          \
  X(archive_read_free)                         \
  X(archive_read_support_format_zip_seekable)  \
  X(archive_read_support_format_tar)           \
  X(archive_read_support_filter_gzip)          \
  X(archive_read_open_fd)                      \
  X(archive_read_next_header)                  \
  X(archive_read_data)                         \
  X(archive_write_new)                         \
  X(archive_write_free)                        \
  X(archive_write_set_format_zip)              \
  X(archive_write_zip_set_compression_deflate) \
  X(archive_write_set_format_pax_restricted)   \
  X(archive_write_add_filter_gzip)             \
  X(archive_write_set_filter_option)           \
  X(archive_write_set_bytes_in_last_block)     \
  X(archive_write_open_fd)                     \
  X(archive_write_header)                      \
  X(archive_write_data)                        \
  X(archive_write_close)                       \
  X(archive_entry_new)                         \
  X(archive_entry_free)                        \
  X(archive_entry_clone)                       \
  X(archive_entry_pathname)                    \
  X(archive_entry_filetype)                    \
  X(archive_entry_perm)                        \
  X(archive_entry_size)                        \
  X(archive_entry_mtime)                       \
  X(archive_entry_mtime_nsec)                  \
  X(archive_entry_mtime_is_set)                \
  X(archive_entry_symlink)                     \
  X(archive_entry_hardlink)                    \
  X(archive_entry_set_pathname)                \
  X(archive_entry_set_filetype)                \
  X(archive_entry_set_perm)                    \
  X(archive_entry_set_size)                    \
  X(archive_entry_set_symlink)                 \
  X(archive_entry_set_hardlink)

// The functions, named as in libarchive: api.archive_read_new().
struct Api {
#define QM_LIBARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
  QM_LIBARCHIVE_FUNCTIONS(QM_LIBARCHIVE_FIELD)
#undef QM_LIBARCHIVE_FIELD
};

// libarchive, loaded by the first call; every call returns the same table, or the same error
// "libarchive is not available: <reason>" when it could not be loaded.
base::Result<const Api*> Lib();

// Loads the library named soname and resolves the table from it, each call anew (Lib() does this
// once with kSoname). The library stays loaded for the life of the process.
base::Result<Api> Load(const char* soname);

}  // namespace quillmar::archive::internal
