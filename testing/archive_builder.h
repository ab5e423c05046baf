// Test support: archives written with libarchive (tar, tar.gz, zip), in memory or to a file.
// Header-only: a test that includes it links libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {

struct ArchiveMember {
  std::string name;
  char type = 'f';     // f regular, d directory, l symbolic link, h hard link, p named pipe
  std::string data{};  // a file's contents; a link's target when `link` is empty
  mode_t mode = 0644;
  std::string link{};  // a link's target
};

// The archive's bytes; format is "tar", "tgz" or "zip".
inline std::string make_archive(std::string_view format,
                                const std::vector<ArchiveMember>& members) {
  std::string out;
  ::archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == "tgz") archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](::archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    const std::string& target = m.link.empty() ? m.data : m.link;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, target.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, target.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (m.type == 'f' && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Writes make_archive's bytes to path.
inline void write_archive(const std::string& path, std::string_view format,
                          const std::vector<ArchiveMember>& members) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << make_archive(format, members);
  if (!out.flush()) throw std::runtime_error("write " + path);
}

}  // namespace quillmar::testing
