#include "agent/agent.h"

namespace quillmar::agent {

base::Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log) {
  auto agent = std::make_unique<Agent>();
  agent->cfg_ = QM_TRY(config::Load(config_path));
  // The job runner and the controller loops are not part of this build yet.
  return base::Error("job runner not available in this build");
}

base::Result<void> Agent::Run(const base::Context& ctx) {
  return {};
}

}  // namespace quillmar::agent
