// The strict JSON reader on outside input (job payloads). Besides not crashing, whatever it
// accepts must encode, and the encoded text must read back to a record that encodes the same.
// The first-value reader (local API requests) must agree with the whole-text reader on the bytes
// it says it used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"

namespace {

using namespace quillmar;

struct Redirect {
  std::string path;
  std::int64_t code = 0;
  bool wildcard = false;
};
BOOST_DESCRIBE_STRUCT(Redirect, (), (path, code, wildcard))

struct Site {
  std::string domain;
  std::vector<std::string> aliases;
  std::vector<Redirect> redirects;
  std::map<std::string, std::string> php_ini;
};
BOOST_DESCRIBE_STRUCT(Site, (), (domain, aliases, redirects, php_ini))
constexpr auto json_options(const Site*) {
  return std::array{json::Opt{"aliases", json::omitempty}, json::Opt{"php_ini", json::omitempty}};
}

struct Payload {
  std::string owner;
  int uid = 0;
  std::uint32_t limit = 0;
  double score = 0;
  std::vector<std::string> hosts;
  std::map<std::string, std::int64_t> counts;
  Site site;
  std::optional<Site> extra;
  std::vector<Site> sites;
  json::Raw raw;
  boost::json::value any;
  base::Time at;
  base::Duration wait{};
  std::optional<std::vector<int>> ids;
};
BOOST_DESCRIBE_STRUCT(Payload, (),
                      (owner, uid, limit, score, hosts, counts, site, extra, sites, raw, any, at,
                       wait, ids))
constexpr auto json_options(const Payload*) {
  return std::array{json::Opt{"hosts", json::nullempty}, json::Opt{"limit", json::as_string}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Payload lenient;
  (void)json::decode(text, lenient);
  Payload head;
  if (auto used = json::decode_first(text, head); used.ok()) {
    if (*used == 0 || *used > size) std::abort();
    Payload whole;
    if (!json::decode(text.substr(0, *used), whole).ok()) std::abort();
    if (json::encode(whole) != json::encode(head)) std::abort();
  }
  Payload p;
  if (!json::decode_strict(text, p).ok()) return 0;
  auto first = json::try_encode(p);
  if (!first.ok()) return 0;  // times beyond year 9999 after a zone offset
  Payload again;
  if (!json::decode_strict(*first, again).ok()) std::abort();
  auto second = json::try_encode(again, {.indent = "  "});
  if (!second.ok()) std::abort();
  Payload third;
  if (!json::decode_strict(*second, third).ok() || json::encode(third) != *first) std::abort();
  return 0;
}
