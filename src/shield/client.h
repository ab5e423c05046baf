// The shield daemon's records that the agent exchanges with it, and the control socket client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "shield/store.h"

namespace quillmar::shield {

// The daemon's control socket.
inline constexpr const char* kSocketPath = "/run/quillmar-shield/shield.sock";
// The block lists file the daemon reads.
inline constexpr const char* kListsPath = "/etc/quillmar-shield/lists.json";

// One request line on the control socket.
struct Command {
  std::string cmd{};
  std::string ip{};
  std::string domain{};
  std::int64_t ttl = 0;  // seconds
  std::string reason{};
  std::string comment{};
  std::string source{};
  std::int64_t after_minute = 0;
  std::int64_t after_event = 0;
};
BOOST_DESCRIBE_STRUCT(Command, (),
                      (cmd, ip, domain, ttl, reason, comment, source, after_minute, after_event))
constexpr auto json_options(const Command*) {
  return std::array{
      json::Opt{"ip", json::omitempty},           json::Opt{"domain", json::omitempty},
      json::Opt{"ttl", json::omitempty},          json::Opt{"reason", json::omitempty},
      json::Opt{"comment", json::omitempty},      json::Opt{"source", json::omitempty},
      json::Opt{"after_minute", json::omitempty}, json::Opt{"after_event", json::omitempty}};
}

// The answer line.
struct Reply {
  bool ok = false;
  std::string error{};
  json::Raw data{};
};
BOOST_DESCRIBE_STRUCT(Reply, (), (ok, error, data))
constexpr auto json_options(const Reply*) {
  return std::array{json::Opt{"error", json::omitempty}, json::Opt{"data", json::omitempty}};
}

// One minute of traffic and action counts.
struct Minute {
  std::int64_t minute = 0;  // Unix seconds, a multiple of 60
  std::int64_t requests = 0;
  std::int64_t blocked = 0;
  std::int64_t shown = 0;
  std::int64_t solved = 0;
  std::int64_t waf = 0;
  std::int64_t challenges = 0;
  std::int64_t tarpits = 0;
  std::int64_t bans = 0;
  std::int64_t site_checks = 0;
  std::int64_t observed = 0;
  std::int64_t ban_drops = 0;
  std::int64_t ipdb_drops = 0;
  std::int64_t geo_drops = 0;
  std::int64_t fw_drops = 0;
  std::int64_t fw_closed = 0;
  std::int64_t ai = 0;
  std::map<std::string, std::int64_t> ai_bots{};
  std::int64_t would_ipdb = 0;
  std::int64_t would_geo = 0;
  std::int64_t would_ai = 0;
  std::map<std::string, std::int64_t> rules{};
  std::map<std::string, std::vector<std::int64_t>> sites{};    // [requests, blocked]
  std::map<std::string, std::vector<std::int64_t>> traffic{};  // [bytes, 5xx, clients]
  std::map<std::string, std::map<std::string, std::int64_t>> waf_sites{};
};
BOOST_DESCRIBE_STRUCT(Minute, (),
                      (minute, requests, blocked, shown, solved, waf, challenges, tarpits, bans,
                       site_checks, observed, ban_drops, ipdb_drops, geo_drops, fw_drops, fw_closed,
                       ai, ai_bots, would_ipdb, would_geo, would_ai, rules, sites, traffic,
                       waf_sites))
constexpr auto json_options(const Minute*) {
  return std::array{json::Opt{"ai_bots", json::omitempty}, json::Opt{"rules", json::omitempty},
                    json::Opt{"sites", json::omitempty}, json::Opt{"traffic", json::omitempty},
                    json::Opt{"waf_sites", json::omitempty}};
}

// One numbered action of the daemon.
struct Event {
  base::Time time{};
  std::string action{};
  std::string ip{};
  std::string vhost{};
  std::int64_t score = 0;
  std::optional<base::Time> until{};
  std::string reason{};
  std::string source{};
  std::string mode{};
  std::int64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(Event, (), (time, action, ip, vhost, score, until, reason, source, mode, seq))
constexpr auto json_options(const Event*) {
  return std::array{json::Opt{"ip", json::omitempty},     json::Opt{"vhost", json::omitempty},
                    json::Opt{"score", json::omitempty},  json::Opt{"until", json::omitempty},
                    json::Opt{"reason", json::omitempty}, json::Opt{"mode", json::omitempty}};
}

struct SiteCheck {
  std::string vhost{};
  base::Time until{};
};
BOOST_DESCRIBE_STRUCT(SiteCheck, (), (vhost, until))

// The answer to "report".
struct Report {
  std::string mode{};
  std::string web_server{};
  std::int64_t policy_version = 0;
  std::map<std::string, std::int64_t> by_state{};
  std::vector<SiteCheck> site_checks{};
  std::int64_t whitelist = 0;
  std::string lists_version{};
  std::int64_t ipdb_size = 0;
  std::int64_t countries = 0;
  bool challenge_off = false;
  std::int64_t ai_bots = 0;
  std::vector<Minute> minutes{};
  std::vector<Event> events{};
};
BOOST_DESCRIBE_STRUCT(Report, (),
                      (mode, web_server, policy_version, by_state, site_checks, whitelist,
                       lists_version, ipdb_size, countries, challenge_off, ai_bots, minutes,
                       events))

// The answer to "status".
struct Status {
  std::string mode{};
  std::string web_server{};
  std::int64_t sites = 0;
  std::int64_t uptime_sec = 0;
  std::map<std::string, std::int64_t> by_state{};
  std::int64_t site_challenges = 0;
  std::int64_t whitelist = 0;
  std::map<std::string, std::int64_t> counters{};
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (mode, web_server, sites, uptime_sec, by_state, site_challenges, whitelist,
                       counters))

// The answer to "check": what the state and the lists say of one address.
struct Check {
  std::string ip{};
  bool protected_ = false;
  std::optional<IPEntry> state{};
  bool ipdb = false;
  std::string ipdb_action{};
  std::string country{};
  std::string country_action{};
  std::string mode{};
};
BOOST_DESCRIBE_STRUCT(Check, (),
                      (ip, protected_, state, ipdb, ipdb_action, country, country_action, mode))
constexpr auto json_options(const Check*) {
  return std::array{json::Opt{"state", json::omitempty}, json::Opt{"ipdb_action", json::omitempty},
                    json::Opt{"country", json::omitempty},
                    json::Opt{"country_action", json::omitempty}};
}

// The block lists document: the reputation list and the address lists per country code.
struct Lists {
  std::string version{};
  std::vector<std::string> ipdb{};
  std::map<std::string, std::vector<std::string>> countries{};
  std::string built{};
};
BOOST_DESCRIBE_STRUCT(Lists, (), (version, ipdb, countries, built))
constexpr auto json_options(const Lists*) {
  return std::array{json::Opt{"built", json::omitempty}};
}

// Sends one command to the daemon at socket_path and reads its answer. The connection must be
// made within 3 seconds and the whole exchange end within 35. A reply with ok false is no error of
// the call itself; connection, write and read errors are returned unchanged, and an answer that is
// not a reply fails with "bad reply from quillmar-shield".
base::Result<Reply> Call(const std::string& socket_path, const Command& cmd);

}  // namespace quillmar::shield
