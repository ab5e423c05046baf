/*
 * Turns the JSON text of a policy into a checked Policy value. LoadPolicy reads the file, passes
 * the text to DecodePolicy and runs Validate on the result; a value taken straight from
 * DecodePolicy still needs Validate before use. Validate changes the policy while checking it: it
 * fills defaults, normalizes domains and upper-cases country codes. ParsePrefix and ValidCountry
 * are its helpers and are public as well, and ParseSpan in ranges.cpp reads single addresses and
 * prefixes through ParsePrefix.
 */
#include "shield/policy.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"
#include "shield/store.h"
#include "sys/files.h"

namespace quillmar::shield {
namespace {

constexpr std::size_t kMaxPolicyFile = std::size_t{16} << 20;

bool validBotName(std::string_view s) {
  if (s.size() < 2 || s.size() > 48) return false;
  // The cast is needed because std::isalnum is undefined for negative values, which bytes above
  // 127 become where char is signed.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<void> Policy::Validate() {
  if (mode.empty()) mode = "observe";
  if (mode != "off" && mode != "observe" && mode != "enforce") {
    return base::Error("mode must be off, observe or enforce");
  }
  const Policy d;
  // Zero or a negative number stands for the default, so writing 0 does not switch a limit off:
  // login_per_min 0 becomes 10. This has to run before the threshold and difficulty checks, which
  // look at the filled values.
  for (auto [v, def] : {std::pair{&dynamic_per_min, d.dynamic_per_min},
                        {&login_per_min, d.login_per_min},
                        {&not_found_per_min, d.not_found_per_min},
                        {&waf_per_10min, d.waf_per_10min},
                        {&challenge_at, d.challenge_at},
                        {&tarpit_at, d.tarpit_at},
                        {&ban_at, d.ban_at},
                        {&score_half_life_sec, d.score_half_life_sec},
                        {&challenge_sec, d.challenge_sec},
                        {&pass_sec, d.pass_sec},
                        {&tarpit_sec, d.tarpit_sec},
                        {&flood_min_per_min, d.flood_min_per_min},
                        {&site_challenge_sec, d.site_challenge_sec},
                        {&difficulty, d.difficulty},
                        {&max_bans_per_min, d.max_bans_per_min}}) {
    if (*v <= 0) *v = def;
  }
  // The negated test also catches NaN, for which every comparison is false. A factor of exactly 1
  // is replaced too.
  if (!(flood_factor > 1)) flood_factor = d.flood_factor;
  if (ban_ladder_sec.empty()) ban_ladder_sec = d.ban_ladder_sec;
  // Equal thresholds fail as well. A threshold left out of the file takes part with its default:
  // ban_at 50 on its own is refused, since tarpit_at is still 60.
  if (!(challenge_at < tarpit_at && tarpit_at < ban_at)) {
    return base::Error("thresholds must rise: challenge < tarpit < ban");
  }
  if (difficulty < 8 || difficulty > 24) return base::Error("difficulty must be 8–24 bits");
  for (std::int64_t step : ban_ladder_sec) {
    if (step < 60 || step > 7776000) {
      return base::Error("ban durations must be 1 minute to 90 days");
    }
  }
  for (const std::string& p : protected_ips) {
    if (auto r = ParsePrefix(p); !r) {
      return base::Error(fmt::format("protected IP {}: {}", base::quote(p), r.error().message()));
    }
  }
  for (std::string& w : challenge_whitelist) w = QM_TRY(NormalizeDomain(w));
  if (ipdb.action.empty()) ipdb.action = "block";
  if (ipdb.action != "block" && ipdb.action != "challenge") {
    return base::Error("ipdb action must be block or challenge");
  }
  for (CountryRule& c : countries) {
    if (!ValidCountry(c.code)) {
      return base::Error(fmt::format("country {}: give a two-letter code", base::quote(c.code)));
    }
    // Keeps the spelling from the file for the error text, as the code itself is upper-cased in
    // place before the action is checked.
    const std::string written = c.code;
    for (char& ch : c.code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.action != "block" && c.action != "challenge") {
      return base::Error(fmt::format("country {}: action must be block or challenge", written));
    }
  }
  if (ai_bots.size() > 200) return base::Error("too many AI bot names");
  for (const std::string& b : ai_bots) {
    if (!validBotName(b)) {
      return base::Error(
          fmt::format("AI bot {}: use letters, digits, dot, dash and underscore", base::quote(b)));
    }
  }
  if (brand_name.size() > 60) brand_name.resize(60);
  return base::ok();
}

base::Result<Policy> DecodePolicy(std::string_view text) {
  Policy p;
  QM_CHECK(json::decode(text, p));
  return p;
}

base::Partial<Policy> LoadPolicy(const std::string& path) {
  auto text = sys::ReadFile(path, kMaxPolicyFile);
  if (!text) {
    if (base::is(text.error(), base::errc::not_found)) return Policy{};
    return {Policy{}, std::move(text).error()};
  }
  auto p = DecodePolicy(*text);
  if (!p) return {Policy{}, base::Error(fmt::format("{}: {}", path, p.error().message()))};
  // Validate must finish before the policy is moved out below, because it edits *p. When a check
  // fails, the policy is still returned beside the error.
  auto r = p->Validate();
  return {std::move(*p), std::move(r)};
}

base::Result<base::IPNet> ParsePrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto c = QM_TRY(base::parse_cidr(text));
    return c.net;
  }
  std::string_view addr = text;
  if (const auto pct = addr.find('%'); pct != std::string_view::npos && addr.find(':') < pct) {
    addr = addr.substr(0, pct);  // the zone of a link-local address
  }
  auto ip = base::parse_ip(addr);
  if (!ip) return base::Error(fmt::format("ParseAddr({}): unable to parse IP", base::quote(text)));
  if (ip->to4()) {
    auto v4 = *ip->to4();
    return base::IPNet{base::IPAddr::v4(v4[0], v4[1], v4[2], v4[3]), 32};
  }
  return base::IPNet{*ip, 128};
}

// Tests the form only, not whether the code is assigned to a country: "zz" passes.
bool ValidCountry(std::string_view text) {
  if (text.size() != 2) return false;
  for (char c : text) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u < 'A' || u > 'Z') return false;
  }
  return true;
}

}  // namespace quillmar::shield
