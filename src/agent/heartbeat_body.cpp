// The heartbeat body's encoders, apart from the loop: the node's records generate a good deal of
// code, which compiles here in parallel with the rest of the agent.
#include <array>

#include <boost/describe/class.hpp>

#include "agent/heartbeat.h"
#include "base/json.h"

namespace quillmar::agent::internal {

BOOST_DESCRIBE_STRUCT(HeartbeatBody, (),
                      (accounts, agent_version, events, metrics, security, services, shield,
                       web_server))
constexpr auto json_options(const HeartbeatBody*) {
  return std::array{json::Opt{"security", json::omitempty}, json::Opt{"shield", json::omitempty}};
}

namespace {
struct Security {
  std::vector<std::string> malware_done;
};
BOOST_DESCRIBE_STRUCT(Security, (), (malware_done))
}  // namespace

json::Raw encodeSecurity(const std::vector<std::string>& malware_done) {
  if (malware_done.empty()) return {};
  return json::Raw{json::encode(Security{malware_done})};
}

json::Raw encodeEvents(const std::vector<services::Event>& events) {
  return json::Raw{events.empty() ? "null" : json::encode(events)};
}

json::Raw encodeMetrics(const metrics::Node& sample) {
  return json::Raw{json::encode(sample)};
}

json::Raw encodeServices(const base::Result<std::vector<services::UnitStatus>>& status) {
  return json::Raw{status ? json::encode(*status) : "null"};
}

json::Raw encodeShield(const shield::Report& report) {
  return json::Raw{json::encode(report)};
}

std::string encodeBody(const HeartbeatBody& body) {
  return json::encode(body);
}

}  // namespace quillmar::agent::internal
