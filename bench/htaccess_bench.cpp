// .htaccess translation and change tracking:
// - Translate1000: parse, evaluate and translate 1,000 realistic files of one site;
// - Translate256KiB: one file of 256 KiB (the reader's cap) of mixed directives;
// - TrackerChanged: a pass of the tracker over 1,000 roots of 1,000 directories each, made once
//   below $QUILLMAR_BENCH_DIR (default /tmp) and removed at the end
//   ($QUILLMAR_BENCH_HTACCESS_ROOTS changes the number of roots).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "htaccess/htaccess.h"
#include "htaccess/tracker.h"

namespace {

using namespace quillmar::htaccess;
namespace fs = std::filesystem;

const char* const kSamples[] = {
    R"(# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteBase /
RewriteRule ^index\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
# END WordPress
<FilesMatch "\.(env|log|ini)$">
Require all denied
</FilesMatch>
Options -Indexes
)",
    R"(Order Deny,Allow
Deny from all
Allow from 192.0.2.0/24
Allow from 10.1
<Files *.php>
Require ip 198.51.100.0/25
</Files>
)",
    R"(AuthType Basic
AuthName "Members only"
AuthUserFile /home/u/.htpasswd
Require valid-user
DirectoryIndex index.php index.html
)",
    R"(<IfModule mod_expires.c>
ExpiresActive On
ExpiresDefault "access plus 1 month"
ExpiresByType image/png "access plus 1 year"
ExpiresByType text/css "modification plus 2 hours 30 minutes"
</IfModule>
<IfModule mod_headers.c>
Header always set X-Frame-Options SAMEORIGIN
Header set Cache-Control "max-age=600" env=!NOCACHE
</IfModule>
php_value upload_max_filesize 64M
php_flag display_errors off
Redirect 301 /old /new/
RedirectMatch 302 ^/blog/(.*)$ /news/$1
ErrorDocument 404 /404.html
AddType font/woff2 .woff2
)",
};

void Translate1000(benchmark::State& state) {
  std::vector<std::string> texts, paths;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(kSamples[i % 4]);
    paths.push_back(i == 0 ? "" : fmt::format("d{}/s{}", i / 10, i));
  }
  for (auto _ : state) {
    std::vector<Dir> dirs;
    dirs.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
      dirs.push_back(Evaluate(paths[i], Parse(texts[i]), "/home/u"));
    auto ols = TranslateOLS(dirs, "quillmar_example_com_realm");
    benchmark::DoNotOptimize(ols);
  }
}
BENCHMARK(Translate1000)->Unit(benchmark::kMillisecond);

void Translate256KiB(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < 262144 - 2048; ++i) {
    text += kSamples[i % 4];
    text +=
        fmt::format("<IfModule mod_rewrite.c>\nRewriteRule ^p{}$ /q{} [L]\n</IfModule>\n", i, i);
  }
  for (auto _ : state) {
    std::vector<Dir> dirs;
    dirs.push_back(Evaluate("", Parse(text), "/home/u"));
    auto ols = TranslateOLS(dirs, "quillmar_example_com_realm");
    benchmark::DoNotOptimize(ols);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Translate256KiB)->Unit(benchmark::kMillisecond);

struct Roots {
  std::string base;
  std::vector<std::string> roots;
  Roots() {
    const char* dir = std::getenv("QUILLMAR_BENCH_DIR");
    const char* n = std::getenv("QUILLMAR_BENCH_HTACCESS_ROOTS");
    int count = n != nullptr ? std::atoi(n) : 1000;
    base = fmt::format("{}/quillmar-htaccess-bench-{}", dir != nullptr ? dir : "/tmp", ::getpid());
    for (int r = 0; r < count; ++r) {
      std::string root = fmt::format("{}/r{}/public_html", base, r);
      // 1,000 directories: 10 of 10 of 10, with a .htaccess in every tenth leaf.
      for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b) {
          std::string mid = fmt::format("{}/a{}/b{}", root, a, b);
          for (int c = 0; c < 8; ++c) fs::create_directories(fmt::format("{}/c{}", mid, c));
          if (b == 0) std::ofstream(mid + "/.htaccess") << "Deny from all\n";
        }
      std::ofstream(root + "/.htaccess") << kSamples[0];
      roots.push_back(root);
    }
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void TrackerChanged(benchmark::State& state) {
  static Roots tree;
  Tracker t;
  for (auto& r : tree.roots) t.Changed(r);  // the first look lists everything
  for (auto _ : state) {
    bool any = false;
    for (auto& r : tree.roots) any = t.Changed(r) || any;
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(TrackerChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
