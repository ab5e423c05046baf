// The running agent: built from its configuration file, run until the context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace quillmar::agent {

// The agent's version, as `version` prints it and the controller sees it.
inline constexpr std::string_view kVersion = "1.0.6";

class Agent {
 public:
  base::Result<void> Run(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Agent>> New(const std::string& config_path,
                                                  const base::Logger& log);
  config::Config cfg_;
};

// Builds the agent from the configuration file.
base::Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log);

}  // namespace quillmar::agent
