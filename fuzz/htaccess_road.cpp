// The whole road on arbitrary bytes: the text is written as a site's .htaccess, read beneath the
// home, parsed, evaluated and translated. Nothing that comes out may break the configuration's
// lines or open a multi-line value of its own, and at most 20 warnings come from one file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "htaccess/htaccess.h"
#include "htaccess/read.h"

using namespace quillmar::htaccess;

namespace {

// A home made once per process and removed at its end.
struct Home {
  std::string dir;
  Home() {
    dir = (std::filesystem::temp_directory_path() / "htaccess-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::filesystem::create_directories(dir + "/site/sub");
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::string& home() {
  static const Home h;
  return h.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& h = home();
  // The same text in the document root (error pages, the whole site's rules) and below it
  // (directory prefixes, what only the top file may do).
  for (const char* at : {"/site/.htaccess", "/site/sub/.htaccess"}) {
    std::ofstream out(h + at, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Password files are named by text only: a fixed place lets the input name one.
  auto dirs = Read(h, h + "/site", "/home/u");
  if (!dirs) std::abort();
  for (auto& d : *dirs)
    if (d.Warnings.size() > 20) std::abort();
  auto ols = TranslateOLS(*dirs, "quillmar_example_com_realm");
  // Lines may grow past the line check's length with long names, but never carry a control
  // character or the opening of a multi-line block into the configuration: every rule is one
  // plain line, and the blocks break lines only where the translation does, opening multi-line
  // values only with its own markers.
  auto plain = [](std::string_view line) {
    for (unsigned char c : line)
      if ((c < 32 && c != '\t') || c == 127) std::abort();
  };
  for (auto& r : ols.Rules) {
    if (r.find("<<<") != std::string::npos) std::abort();
    plain(r);
  }
  for (auto* pieces : {&ols.Realms, &ols.Contexts, &ols.ErrorPages}) {
    for (auto& piece : *pieces) {
      if (piece.empty() || piece.back() != '\n') std::abort();
      std::string_view rest(piece);
      while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(line.size() + 1);
        plain(line);
        const size_t open = line.find("<<<");
        if (open != std::string_view::npos && line != "    rules <<<END_rules" &&
            line != "  extraHeaders <<<END_extraHeaders")
          std::abort();
      }
    }
  }
  return 0;
}
