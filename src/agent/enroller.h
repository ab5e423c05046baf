// Enrolment: a node without a node token trades its one-time enrolment token for one, and writes
// it down in its configuration file.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "config/config.h"
#include "controller/client.h"

namespace quillmar::agent {

class Enroller {
 public:
  // cfg is the agent's configuration, updated in place with the new token.
  Enroller(controller::Client& client, config::Config& cfg, std::string cfg_path,
           const base::Logger& log, const base::Clock& clock, std::string os_release);
  Enroller(const Enroller&) = delete;
  Enroller& operator=(const Enroller&) = delete;

  // Enrols, retrying after 5, 10, 20, 40 and then every 80 seconds until the controller answers
  // or ctx ends; a rejected token ends it. When the configuration cannot be saved the node keeps
  // the token in memory and a task keeps trying to save it every 30 seconds while ctx runs.
  base::Result<void> Enroll(const base::Context& ctx);

 private:
  void saveUntilDone(const base::Context& ctx);

  controller::Client& client_;
  config::Config& cfg_;
  const std::string cfg_path_;
  base::Logger log_;
  const base::Clock& clock_;
  const std::string os_release_;
  base::task_group saver_;
};

// PRETTY_NAME of the os-release file at path without its quotes; "linux" when there is none.
std::string osRelease(const std::string& path = "/etc/os-release");

}  // namespace quillmar::agent
