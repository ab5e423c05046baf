// Archive extraction on outside input: the first byte picks zip, tar or gzip-compressed tar, the
// rest is the archive. Members are unpacked into a fresh temporary folder with small budgets;
// nothing may land outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar::files;
  namespace fs = std::filesystem;
  if (size < 1) return 0;
  static const char* kinds[] = {"a.zip", "a.tar", "a.tgz"};
  std::string tmpl = (fs::temp_directory_path() / "quillmar-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path root = tmpl;
  fs::create_directory(root / "home");
  const std::string archive = (root / "home" / kinds[data[0] % 3]).string();
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  auto home = internal::Home::open((root / "home").string());
  if (!home.ok()) std::abort();
  (void)internal::extract(*home, archive, (root / "home" / "out").string(), 1 << 20, 64);
  // Only the archive and the destination may exist, in the home and beside it.
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() != "home") std::abort();
  }
  for (const auto& e : fs::directory_iterator(root / "home")) {
    if (e.path() != archive && e.path().filename() != "out") std::abort();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
