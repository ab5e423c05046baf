// Test support: archives written through the archive package's Writer (tar, tar.gz, zip), in
// memory or to a file. Header-only: a test that includes it links quillmar_archive.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "base/fd.h"

namespace quillmar::testing {

struct ArchiveMember {
  std::string name;
  char type = 'f';     // f regular, d directory, l symbolic link, h hard link, p named pipe
  std::string data{};  // a file's contents; a link's target when `link` is empty
  mode_t mode = 0644;
  std::string link{};  // a link's target
};

// The archive's bytes; format is "tar", "tgz" or "zip". Members the format cannot hold (pipes
// and hard links in a zip) are left out.
inline std::string make_archive(std::string_view format,
                                const std::vector<ArchiveMember>& members) {
  using quillmar::archive::Type;
  base::unique_fd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) throw std::runtime_error("memfd_create failed");
  auto w = quillmar::archive::Writer::Open(fd.get(), format == "zip"   ? archive::Format::Zip
                                                     : format == "tgz" ? archive::Format::TarGz
                                                                       : archive::Format::Tar);
  if (!w) throw std::runtime_error(w.error().message());
  for (const auto& m : members) {
    archive::Entry e{m.name, Type::File, m.mode};
    switch (m.type) {
      case 'd':
        e.type = Type::Dir;
        break;
      case 'l':
      case 'h':
        e.type = m.type == 'l' ? Type::Symlink : Type::Hardlink;
        e.link = m.link.empty() ? m.data : m.link;
        break;
      case 'p':
        e.type = Type::Fifo;
        break;
      default:
        e.size = static_cast<std::int64_t>(m.data.size());
    }
    if (w->Add(e) && m.type == 'f' && !m.data.empty() && !w->Write(m.data)) {
      throw std::runtime_error("writing member " + m.name);
    }
  }
  if (!w->Close()) throw std::runtime_error("closing the archive");
  std::string out;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0) throw std::runtime_error("reading the archive back");
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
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
