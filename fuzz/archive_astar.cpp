// An account's archive unpacked as the migration unpacks it (as tar does: folders keep their modes,
// links are kept as names, a later member replaces an earlier one, a member that cannot be made is
// passed over): the first byte picks tar or gzip-compressed tar, the rest is the archive. Nothing
// may land outside the fresh folder it is unpacked into, and every folder stays the owner's to
// enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/archive.h"
#include "base/fd.h"
#include "sys/beneath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar;
  namespace fs = std::filesystem;
  if (size < 1) return 0;
  std::string tmpl = (fs::temp_directory_path() / "quillmar-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path root = tmpl;
  fs::create_directory(root / "x");
  const std::string path = (root / "a").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = quillmar::archive::Reader::Open(fd.get(), data[0] % 2 == 0
                                                              ? quillmar::archive::Format::Tar
                                                              : quillmar::archive::Format::TarGz);
  if (reader.ok()) {
    auto dest = sys::Beneath::Open((root / "x").string());
    if (!dest.ok()) std::abort();
    quillmar::archive::Options o;
    o.place = [](std::string_view name) -> base::Result<std::string> {
      std::string n(name);
      while (!n.empty() && n.front() == '/') n.erase(0, 1);
      if (!sys::IsLocal(n)) return std::string();
      return n;
    };
    o.links = quillmar::archive::Links::Keep;
    o.modes = quillmar::archive::Modes::AsTar;
    o.max_bytes = 1 << 20;
    o.max_count = 256;
    o.count = quillmar::archive::Count::Members;
    std::size_t passed = 0;
    o.passed = [&](std::string_view, const base::Error&) { ++passed; };
    (void)reader->Extract(*dest, o);
  }
  // Only the archive and the destination, and below it only what the owner may enter.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() != "x" && e.path().filename() != "a") std::abort();
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "x", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && (st.st_mode & 0700) != 0700) std::abort();
    if ((st.st_mode & 06000) != 0 && !S_ISLNK(st.st_mode)) std::abort();
  }
  fs::remove_all(root, ec);
  return 0;
}
