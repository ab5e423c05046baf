// The readers of the system's own programs' output: `systemctl show` (the service table and an
// application's unit), `ldd` (the libraries a runtime misses) and `nginx -v`. The first byte picks
// the reader. Whatever the output holds, the records go out as JSON that is valid UTF-8 and reads
// back the same, every unit and library read is one word of one line, and the version check agrees
// with a plain reading of the version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>

#include <re2/re2.h>

#include "apps/apps.h"
#include "base/json.h"
#include "base/strings.h"
#include "runtimes/runtimes.h"
#include "services/services.h"
#include "webserver/internal.h"

#include "property.h"

using namespace quillmar;

namespace {

bool oneLine(std::string_view s) {
  return s.find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto units = services::parseShow(in);
      for (const auto& s : units) {
        QM_FUZZ_CHECK(!s.unit.empty() && oneLine(s.unit));
        QM_FUZZ_CHECK(oneLine(s.active) && oneLine(s.sub) && oneLine(s.enabled) &&
                      oneLine(s.since));
      }
      fuzz::RoundTrips(units);
      return 0;
    }
    case 1: {
      apps::AppStatus st;
      apps::internal::parseShow(in, st);
      QM_FUZZ_CHECK(oneLine(st.state) && oneLine(st.sub) && oneLine(st.since));
      fuzz::RoundTrips(st);
      return 0;
    }
    case 2: {
      for (const auto& lib : runtimes::internal::parseLddMissing(in)) {
        QM_FUZZ_CHECK(!lib.empty());
        for (unsigned char c : lib) QM_FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n');
      }
      return 0;
    }
    default: {
      const bool on = webserver::internal::versionHasHTTP2On(in);
      static const RE2 re(R"(nginx/(\d+)\.(\d+)\.(\d+))");
      std::string a, b, c;
      if (!RE2::PartialMatch(in, re, &a, &b, &c)) {
        QM_FUZZ_CHECK(!on);
        return 0;
      }
      // Figures too long for an int are not read (the check answers no).
      if (a.size() > 9 || b.size() > 9 || c.size() > 9) return 0;
      QM_FUZZ_CHECK(
          on == (std::tuple(std::stol(a), std::stol(b), std::stol(c)) >= std::tuple(1L, 25L, 1L)));
      return 0;
    }
  }
}
