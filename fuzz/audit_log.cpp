// What the audit-log reader makes of any text: the same hits whether the text comes whole or in
// pieces cut anywhere (the first two bytes pick the cuts), at most 20 rules per hit with distinct,
// non-empty ids, texts cut to 300 bytes and "…", a status of three digits, a lower-case host; the
// hits go out as JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"

#include "property.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto hits = audit::Parse(text);

  std::vector<audit::Hit> pieces;
  audit::Parser parser;
  auto keep = [&](audit::Hit&& h, base::Time) { pieces.push_back(std::move(h)); };
  const std::size_t a = text.empty() ? 0 : data[0] % (text.size() + 1);
  const std::size_t b = a + (text.size() - a == 0 ? 0 : data[1] % (text.size() - a + 1));
  parser.Feed(text.substr(0, a), keep);
  parser.Feed(text.substr(a, b - a), keep);
  parser.Feed(text.substr(b), keep);
  parser.Finish(keep);
  QM_FUZZ_CHECK(pieces == hits);

  for (const auto& h : hits) {
    QM_FUZZ_CHECK(h.rules.size() <= 20);
    for (std::size_t i = 0; i < h.rules.size(); ++i) {
      QM_FUZZ_CHECK(!h.rules[i].id.empty());
      QM_FUZZ_CHECK(h.rules[i].msg.size() <= 300 + 3);
      for (std::size_t k = 0; k < i; ++k) QM_FUZZ_CHECK(h.rules[k].id != h.rules[i].id);
    }
    QM_FUZZ_CHECK(h.uri.size() <= 300 + 3);
    QM_FUZZ_CHECK(h.status.empty() ||
                  (h.status.size() == 3 && h.status[0] >= '0' && h.status[0] <= '9'));
    for (char c : h.host) QM_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    fuzz::RoundTrips(h);
  }
  return 0;
}
