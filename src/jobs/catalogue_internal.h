// What the catalogue's domain files share: the registrar and the domain register functions,
// called by Register in the catalogue's order.
#pragma once

#include <string>

#include "jobs/catalogue.h"
#include "jobs/registry.h"

namespace quillmar::jobs::internal {

// Registers a type, marking it serial when it is one of the node-serial types.
class Registrar {
 public:
  explicit Registrar(Registry& reg) : reg_(reg) {}
  void operator()(std::string type, Handler h) const;

 private:
  Registry& reg_;
};

// The self-update job.
void registerRelease(Registry& reg, const Deps& deps);
// Node and web-server jobs.
void registerNode(Registry& reg, const Deps& deps);
// File, cron, service and process jobs.
void registerFiles(Registry& reg, const Deps& deps);
// PHP, system, log and host-name jobs.
void registerSystem(Registry& reg, const Deps& deps);
// Application and runtime jobs.
void registerApps(Registry& reg, const Deps& deps);

}  // namespace quillmar::jobs::internal
