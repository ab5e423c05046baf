// The heartbeat: every period the node's state goes to the controller, and the shield's block
// lists come back when the controller holds another version than the shield daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "controller/client.h"
#include "metrics/metrics.h"
#include "services/services.h"
#include "shield/client.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::malware {
class Manager;
}

namespace quillmar::agent {

struct HeartbeatOptions {
  std::chrono::nanoseconds every = std::chrono::seconds(30);
  // The shield daemon's control socket and the block lists file it reads.
  std::string shield_socket = std::string(shield::kSocketPath);
  std::string shield_lists = std::string(shield::kListsPath);
  // The malware scans whose ends are announced; none without it.
  malware::Manager* malware = nullptr;
};

class Heartbeat {
 public:
  Heartbeat(controller::Client& client, const services::Manager& services,
            metrics::Collector& metrics, const state::Store& store, const sys::Env& env,
            const base::Logger& log, const base::Clock& clock, HeartbeatOptions opts);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Sends a heartbeat every period until ctx ends; a heartbeat that outlasts the period is
  // followed by the next at once, and missed ticks are dropped.
  void Run(const base::Context& ctx);

  // Queues what the service monitor did for the next heartbeat; only the newest 200 are kept.
  void QueueEvents(std::vector<services::Event> events);

 private:
  void beat(const base::Context& ctx);
  std::optional<shield::Report> shieldReport();
  void shieldSent(const std::optional<shield::Report>& report);
  void fetchShieldLists(const base::Context& ctx, const std::string& announced);

  controller::Client& client_;
  const services::Manager& services_;
  metrics::Collector& metrics_;
  const state::Store& store_;
  const sys::Env& env_;
  base::Logger log_;
  const base::Clock& clock_;
  const HeartbeatOptions opts_;

  // Service events waiting for the next heartbeat, oldest first.
  std::mutex ev_mu_;
  std::deque<services::Event> events_;

  // Shield report cursors (the newest minute and event already delivered) and the time of the
  // last block lists download attempt.
  std::mutex sh_mu_;
  std::int64_t sh_minute_ = 0;
  std::int64_t sh_event_ = 0;
  std::optional<base::Clock::Steady::time_point> lists_try_;
};

namespace internal {

// The heartbeat body; members in the order the controller's decoder was written against. The
// encoded members come from heartbeat_body.cpp, which keeps the encoders of the node's records
// out of the loop's translation unit.
struct HeartbeatBody {
  std::int64_t accounts = 0;
  std::string agent_version;
  json::Raw events;  // null when there are none
  json::Raw metrics;
  json::Raw security;  // {"malware_done": [...]}; left out when no scan ended
  json::Raw services;  // null when the status could not be read
  json::Raw shield;    // left out when the shield daemon did not answer
  std::string web_server;
};

json::Raw encodeEvents(const std::vector<services::Event>& events);
json::Raw encodeMetrics(const metrics::Node& sample);
json::Raw encodeServices(const base::Result<std::vector<services::UnitStatus>>& status);
json::Raw encodeShield(const shield::Report& report);
json::Raw encodeSecurity(const std::vector<std::string>& malware_done);
std::string encodeBody(const HeartbeatBody& body);

}  // namespace internal

}  // namespace quillmar::agent
