// An account's archive unpacked as the migration unpacks it (as tar does: folders keep their modes,
// links are kept as names, a later member replaces an earlier one, a member that cannot be made is
// passed over): the first byte picks tar or gzip-compressed tar, the rest is the archive. Nothing
// may land outside the fresh folder it is unpacked into (each member's name, resolved through the
// links the unpacking made, names nothing outside it that changed during the run), and every
// folder stays the owner's to enter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  const auto format =
      data[0] % 2 == 0 ? quillmar::archive::Format::Tar : quillmar::archive::Format::TarGz;
  // The members' names, from headers alone.
  std::vector<std::string> names;
  {
    base::unique_fd list_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto lister = quillmar::archive::Reader::Open(list_fd.get(), format);
    for (int i = 0; lister.ok() && i < 1024; ++i) {
      auto m = lister->Next();
      if (!m.ok() || !m->has_value()) break;
      names.push_back((*m)->name);
    }
  }
  // The file system's clock, which lags the fine one by up to a tick.
  struct timespec start {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = quillmar::archive::Reader::Open(fd.get(), format);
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
  // Wherever a member's name leads now, through the links that were made: inside the destination,
  // or to nothing made or changed during the run.
  const fs::path inside = fs::canonical(root / "x");
  for (std::string n : names) {
    while (!n.empty() && n.front() == '/') n.erase(0, 1);
    // The member itself is made at its last part, in the folder its other parts lead to.
    while (!n.empty() && n.back() == '/') n.pop_back();
    const fs::path name(n);
    const fs::path last = name.filename();
    if (last.empty() || last == "." || last == "..") continue;
    const fs::path p = fs::weakly_canonical(inside / name.parent_path(), ec) / last;
    if (ec) continue;  // a loop of links, a name too long: nothing was made through it
    const auto [a, b] = std::mismatch(inside.begin(), inside.end(), p.begin(), p.end());
    if (a == inside.end()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_ctim.tv_sec > start.tv_sec ||
        (st.st_ctim.tv_sec == start.tv_sec && st.st_ctim.tv_nsec >= start.tv_nsec)) {
      std::abort();
    }
  }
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
