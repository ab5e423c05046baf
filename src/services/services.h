// The systemd services the control panel may look at and control, and the monitor that restarts
// watched services that went down.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/sys.h"

namespace quillmar::services {

// The state of one service.
struct UnitStatus {
  std::string unit{};  // without ".service"
  std::string name{};  // display name
  std::string active{};
  std::string sub{};
  std::string enabled{};
  int main_pid = 0;
  std::int64_t memory_bytes = 0;
  std::string since{};  // ActiveEnterTimestamp as systemctl prints it
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(UnitStatus, (),
                      (unit, name, active, sub, enabled, main_pid, memory_bytes, since, installed))

// One thing the monitor did.
struct Event {
  std::string unit{};
  std::string action{};  // "restarted" or "gave_up"
  std::string error{};   // the restart's failure
  base::Time at{};
};
BOOST_DESCRIBE_STRUCT(Event, (), (unit, action, error, at))
constexpr auto json_options(const Event*) {
  return std::array{json::Opt{"error", json::omitempty}};
}

// Whether the unit (without ".service") is one the panel manages.
bool Allowed(std::string_view unit);
// The unit's display name ("Nginx", "PHP-FPM 8.3"), or the unit name itself.
std::string DisplayName(std::string_view unit);

// The states printed by `systemctl show` for several units, in the order printed.
std::vector<UnitStatus> parseShow(std::string_view out);

class Manager {
 public:
  explicit Manager(const sys::Env& env) : Env(env) {}

  // The states of the units; no units: every managed unit found on the node.
  base::Result<std::vector<UnitStatus>> Status(const base::Context& ctx,
                                               const std::vector<std::string>& units) const;
  // start, stop, restart, reload, enable or disable; the unit's configuration test runs first
  // for start, restart and reload.
  base::Result<void> Action(const base::Context& ctx, std::string_view unit,
                            std::string_view action) const;
  // The table's units and the installed PHP-FPM units.
  std::vector<std::string> discover(const base::Context& ctx) const;

  const sys::Env& Env;
};

// Restarts watched units that are down: three tries within an hour, then a "gave_up" event.
// Check is called from one task only.
class Monitor {
 public:
  explicit Monitor(const Manager& m, const base::Clock& clock = base::real_clock())
      : M(m), clock_(clock) {}

  std::vector<Event> Check(const base::Context& ctx);

  const Manager& M;
  // The units to watch; set before each check.
  std::vector<std::string> Watch{};

 private:
  const base::Clock& clock_;
  int max_retries_ = 3;
  std::map<std::string, std::vector<base::Time>> attempts_{};
};

}  // namespace quillmar::services
