// The shield's tunables, read from /etc/quillmar-shield/policy.json by the daemon and validated
// by the agent before it writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"

namespace quillmar::shield {

inline constexpr const char* kPolicyPath = "/etc/quillmar-shield/policy.json";

struct IPDBPolicy {
  bool enabled = false;
  std::string action{};  // "block" or "challenge"
  friend bool operator==(const IPDBPolicy&, const IPDBPolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(IPDBPolicy, (), (enabled, action))
constexpr auto json_options(const IPDBPolicy*) {
  return std::array{json::Opt{"action", json::omitempty}};
}

struct CountryRule {
  std::string code{};
  std::string action{};  // "block" or "challenge"
  friend bool operator==(const CountryRule&, const CountryRule&) = default;
};
BOOST_DESCRIBE_STRUCT(CountryRule, (), (code, action))

// The policy; a default-constructed value holds the defaults (not yet validated).
struct Policy {
  std::string mode = "observe";
  std::int64_t version = 0;
  std::int64_t dynamic_per_min = 600;
  std::int64_t login_per_min = 10;
  std::int64_t not_found_per_min = 60;
  std::int64_t waf_per_10min = 5;
  std::int64_t challenge_at = 30;
  std::int64_t tarpit_at = 60;
  std::int64_t ban_at = 100;
  std::int64_t score_half_life_sec = 600;
  // The durations of checks, passes and tarpits, in seconds. nginx takes a change of the maps at
  // its next reload, and reloads are spaced by at least ten seconds (ten times the last reload's
  // time on a large configuration): a check shorter than that spacing may never be served, and
  // any state may begin and end up to the spacing late.
  std::int64_t challenge_sec = 1800;
  std::int64_t pass_sec = 1800;
  std::int64_t tarpit_sec = 900;
  std::vector<std::int64_t> ban_ladder_sec = {3600, 21600, 86400, 604800};
  double flood_factor = 20;
  std::int64_t flood_min_per_min = 3000;
  std::int64_t site_challenge_sec = 900;
  std::int64_t difficulty = 17;
  std::string brand_name{};
  std::vector<std::string> protected_ips{};
  std::vector<std::string> challenge_whitelist{};
  std::int64_t max_bans_per_min = 500;
  bool challenge_off = false;
  IPDBPolicy ipdb{};
  std::vector<CountryRule> countries{};
  std::vector<std::string> ai_bots{};

  // Fills defaults in place and checks the policy; the first failed check is returned and the
  // policy is then only partly filled.
  base::Result<void> Validate();

  friend bool operator==(const Policy&, const Policy&) = default;
};
BOOST_DESCRIBE_STRUCT(Policy, (),
                      (mode, version, dynamic_per_min, login_per_min, not_found_per_min,
                       waf_per_10min, challenge_at, tarpit_at, ban_at, score_half_life_sec,
                       challenge_sec, pass_sec, tarpit_sec, ban_ladder_sec, flood_factor,
                       flood_min_per_min, site_challenge_sec, difficulty, brand_name, protected_ips,
                       challenge_whitelist, max_bans_per_min, challenge_off, ipdb, countries,
                       ai_bots))
constexpr auto json_options(const Policy*) {
  return std::array{json::Opt{"version", json::omitempty},
                    json::Opt{"brand_name", json::omitempty},
                    json::Opt{"protected_ips", json::omitempty},
                    json::Opt{"challenge_whitelist", json::omitempty},
                    json::Opt{"challenge_off", json::omitempty},
                    json::Opt{"countries", json::omitempty},
                    json::Opt{"ai_bots", json::omitempty}};
}

// Reads and validates the policy file. A missing file gives the defaults and no error; a read or
// decoding error gives the defaults and the error ("PATH: reason" for decoding); a validation
// error gives the policy as far as validation got, which is not to be used.
base::Partial<Policy> LoadPolicy(const std::string& path);

// Decodes policy text over the defaults (unknown keys are skipped), without validating.
base::Result<Policy> DecodePolicy(std::string_view text);

// An address or a range: "10.1.2.3/8" gives 10.0.0.0/8; a single address gives the prefix of its
// full length (an IPv4-mapped IPv6 address as IPv4, a zone dropped).
base::Result<base::IPNet> ParsePrefix(std::string_view text);

// Whether text is a two-letter country code in either case.
bool ValidCountry(std::string_view text);

}  // namespace quillmar::shield
