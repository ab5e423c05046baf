/*
 * Turns address list text into prefixes and works out which lists a configuration calls for. The
 * path starts at sources, which maps enabled blocklists and country codes to ListSource records,
 * each with its URL, entry cap, maximum age and family. ListSource::parse then passes its cap and
 * a family filter to parseList. Nothing is kept between calls, so a fresh download and its stored
 * copy parse alike.
 */
#include <fmt/format.h>

#include "firewall/lists.h"

namespace quillmar::firewall::internal {
namespace {

constexpr std::size_t kMaxLine = 1048576;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

}  // namespace

std::vector<Prefix> parseList(std::string_view content, std::int64_t cap,
                              const std::function<bool(const Prefix&)>& keep) {
  std::vector<Prefix> out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    // The length includes comment text, because this check comes before the cut at ; or #.
    if (end - pos >= kMaxLine) break;
    std::string_view line = content.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (auto cut = line.find_first_of(";#"); cut != std::string_view::npos)
      line = line.substr(0, cut);
    std::size_t b = 0;
    while (b < line.size() && space(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !space(line[e])) ++e;
    if (e == b) continue;
    auto p = ParsePrefix(line.substr(b, e - b));
    if (!p) continue;
    if (keep && !keep(*p)) continue;
    out.push_back(*p);
    // Only kept prefixes count towards the cap, so entries of the other family don't use it up.
    // Zero or less means no limit.
    if (cap > 0 && static_cast<std::int64_t>(out.size()) >= cap) break;
  }
  return out;
}

std::vector<Prefix> ListSource::parse(std::string_view content) const {
  if (family == 4) return parseList(content, max, [](const Prefix& p) { return p.v4; });
  if (family == 6) return parseList(content, max, [](const Prefix& p) { return !p.v4; });
  return parseList(content, max);
}

Sources sources(const Config& cfg, std::string_view country_base) {
  using namespace std::chrono_literals;
  Sources s;
  for (const auto& bl : cfg.blocklists) {
    if (bl.enabled) s.block.push_back({"bl_" + bl.name, bl.url, bl.max_entries, 12h, 0});
  }
  auto country = [&](const std::vector<std::string>& codes, std::vector<ListSource>& to) {
    for (const auto& code : codes) {
      std::string lower = code;
      // Only the URL is lowercased: DE gives the key cc4_DE but de-aggregated.zone.
      // countryAllowlistError looks keys up by the code as configured.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      to.push_back(
          {"cc4_" + code,
           fmt::format("{}/ipblocks/data/aggregated/{}-aggregated.zone", country_base, lower),
           200000, 7 * 24h, 4});
      to.push_back(
          {"cc6_" + code,
           fmt::format("{}/ipv6/ipaddresses/aggregated/{}-aggregated.zone", country_base, lower),
           200000, 7 * 24h, 6});
    }
  };
  country(cfg.country_deny, s.deny);
  country(cfg.country_allow, s.allow);
  return s;
}

}  // namespace quillmar::firewall::internal
