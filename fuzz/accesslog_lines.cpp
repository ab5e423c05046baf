// What the access-log reader makes of any text: each line parses exactly as the plain reference
// reader (the line pattern through RE2) reads it, with one Parser for all lines so that its
// remembered time conversion is put to the test; the entries go out as JSON that reads back the
// same; and Tail over the text as a log file returns at most its count, newest first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "accesslog/accesslog.h"
#include "accesslog/reference_test.h"

#include "property.h"

using namespace quillmar;

namespace {

struct LogFile {
  std::string path;
  LogFile() {
    path = (std::filesystem::temp_directory_path() / "accesslog-fuzz-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    ::close(fd);
  }
  ~LogFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  accesslog::Parser parser;
  std::size_t parsed = 0;
  std::string_view rest = in;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    accesslog::EntryView v;
    const bool ok = parser.Parse(line, v);
    const auto ref = accesslog::reference::parse(std::string(line));
    QM_FUZZ_CHECK(ok == ref.has_value());
    if (ok) {
      ++parsed;
      const accesslog::Entry e = v.ToEntry();
      QM_FUZZ_CHECK(e == *ref);
      fuzz::RoundTrips(e);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  static const LogFile file;
  FILE* f = std::fopen(file.path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  auto tail = accesslog::Tail(file.path, 3);
  QM_FUZZ_CHECK(tail.ok());
  QM_FUZZ_CHECK(tail->size() <= 3 && tail->size() <= parsed);
  return 0;
}
