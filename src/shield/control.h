// The agent's side of the shield: the policy file, the daemon's unit, the node settings the web
// servers read, the daemon's status and its event log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shield/policy.h"

namespace quillmar::sys {
class Env;
}
namespace quillmar::state {
class Store;
}

namespace quillmar::shield {

inline constexpr const char* kUnitPath = "/etc/systemd/system/quillmar-shield.service";
inline constexpr const char* kProgramPath = "/usr/local/sbin/quillmar-shield";

struct ApplyOutcome {
  bool enabled = false;
  std::string mode;
  // The node settings changed: every account's web-server configuration must be rendered again.
  bool settings_changed = false;
};

class Control {
 public:
  Control(const sys::Env& env, state::Store& store, std::string socket_path = kSocketPathAgent,
          std::string events_path = kEventsPathAgent, std::string state_path = kStatePathAgent);

  // Validates and writes the policy (mode "off" when not enabled), starts, reloads or stops the
  // daemon, and stores the node settings that follow from it.
  base::Result<ApplyOutcome> Apply(const base::Context& ctx, bool enabled, Policy policy) const;
  // The unit is active.
  bool Running(const base::Context& ctx) const;
  // {"enabled", "running", "installed", "status", "whitelist"}: what can be read.
  std::string Status(const base::Context& ctx) const;
  // The newest events of the log, newest first (a count outside 1-1000 gives 200).
  base::Result<std::vector<json::Raw>> Events(std::int64_t limit) const;

  static constexpr const char* kSocketPathAgent = "/run/quillmar-shield/shield.sock";
  static constexpr const char* kEventsPathAgent = "/var/log/quillmar-shield/events.log";
  static constexpr const char* kStatePathAgent = "/var/lib/quillmar-shield/state.json";

 private:
  const sys::Env& env_;
  state::Store& store_;
  const std::string socket_, events_, state_;
};

// The newest valid JSON lines of a file (its last 4 MiB), newest first; a missing file gives none.
base::Result<std::vector<json::Raw>> TailEvents(const std::string& path, std::size_t count);

}  // namespace quillmar::shield
