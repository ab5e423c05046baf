// The heartbeat body's encoders, apart from the loop: the node's records generate a good deal of
// code, which compiles here in parallel with the rest of the agent.
#include <array>

#include <boost/describe/class.hpp>

#include "agent/heartbeat.h"
#include "base/json.h"

namespace quillmar::agent::internal {

BOOST_DESCRIBE_STRUCT(HeartbeatBody, (),
                      (accounts, agent_version, events, metrics, services, shield, web_server))
constexpr auto json_options(const HeartbeatBody*) {
  return std::array{json::Opt{"shield", json::omitempty}};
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
