// The whole road on arbitrary bytes: the text is written as a site's .htaccess, read beneath the
// home, parsed, evaluated and translated. Every rewrite line that comes out must be one plain line,
// and at most 20 warnings come from one file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
  {
    std::ofstream out(h + "/site/sub/.htaccess", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto dirs = Read(h, h + "/site", h);
  if (!dirs) std::abort();
  for (auto& d : *dirs)
    if (d.Warnings.size() > 20) std::abort();
  auto ols = TranslateOLS(*dirs, "quillmar_example_com_realm");
  // Lines may grow past the line check's length with long names, but never carry a control
  // character or the opening of a multi-line block into the configuration.
  for (auto& r : ols.Rules) {
    if (r.find("<<<") != std::string::npos) std::abort();
    for (unsigned char c : r)
      if ((c < 32 && c != '\t') || c == 127) std::abort();
  }
  return 0;
}
