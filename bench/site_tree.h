// A home of real site files for the benches that read whole homes: eight copies of WordPress,
// phpMyAdmin and Roundcube as Debian ships them (links followed, so every copy holds the files
// themselves), and forty 2 MB uploads of incompressible bytes, as photos are: about 49,000 files
// and 1 GB, 20 KB a file on average as on real sites. Made once below QUILLMAR_BENCH_SITES
// (default /var/tmp/quillmar-bench-sites) and kept for later runs; a tree whose making was cut
// off is made again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace bench_sites {

struct SiteTree {
  std::string path;  // empty when none of the site packages is installed
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

namespace detail {

namespace fs = std::filesystem;

// Copies the regular files below from into to, links followed; what cannot be read is left out.
inline void copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from,
                                      fs::directory_options::follow_directory_symlink |
                                          fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 32) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) break;
    std::error_code e2;
    if (fs::is_directory(it->path(), e2)) {
      fs::create_directories(to / rel, e2);
    } else if (fs::is_regular_file(it->path(), e2)) {
      fs::create_directories((to / rel).parent_path(), e2);
      fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing, e2);
    }
  }
}

inline void count(SiteTree& t) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(t.path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++t.files;
      t.bytes += static_cast<std::int64_t>(it->file_size(ec));
    }
  }
}

}  // namespace detail

inline SiteTree realSiteHome() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("QUILLMAR_BENCH_SITES");
  SiteTree t{.path = env != nullptr && *env ? env : "/var/tmp/quillmar-bench-sites"};
  // The mark that the tree is whole lies beside it, not in the home.
  const std::string done = t.path + ".complete";
  std::error_code ec;
  if (!fs::exists(done, ec)) {
    fs::remove_all(t.path, ec);
    fs::create_directories(t.path, ec);
    bool any = false;
    for (int copy = 0; copy < 8; ++copy) {
      for (const char* app : {"wordpress", "phpmyadmin", "roundcube"}) {
        const fs::path src = fmt::format("/usr/share/{}", app);
        if (!fs::is_directory(src, ec)) continue;
        any = true;
        detail::copyTree(src, fmt::format("{}/public_html/site{}/{}", t.path, copy, app));
      }
    }
    if (!any) return {};
    std::string photo(2 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 40; ++i) {
      for (std::size_t j = 0; j + 8 <= photo.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(photo.data() + j, &x, 8);
      }
      const std::string dir =
          fmt::format("{}/public_html/site{}/wordpress/wp-content/uploads/2026/12", t.path, i % 8);
      fs::create_directories(dir, ec);
      std::ofstream(fmt::format("{}/photo-{}.jpg", dir, i), std::ios::binary) << photo;
    }
    std::ofstream(done) << "";
  }
  detail::count(t);
  return t;
}

}  // namespace bench_sites
