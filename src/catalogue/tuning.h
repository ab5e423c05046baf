// The self-update and runtime job groups with their managers' settings open to adjustment. The
// catalogue registers them with the production settings; tests point them at a loopback server,
// a test release key and temporary directories.
#pragma once

#include <functional>

#include "catalogue/catalogue.h"
#include "jobs/registry.h"
#include "release/apply.h"
#include "runtimes/runtimes.h"

namespace quillmar::catalogue::internal {

// Adjusts the settings of release.apply after they were filled from the deps.
using ApplyTuning = std::function<void(release::ApplyDeps&)>;
// registerRelease with the settings adjusted by tune (may be empty).
void registerRelease(Registry& reg, const Deps& deps, const ApplyTuning& tune);

// Adjusts the runtimes manager of the runtime jobs after it was built.
using RuntimesTuning = std::function<void(runtimes::Manager&)>;
// registerApps with the runtimes manager adjusted by tune (may be empty).
void registerApps(Registry& reg, const Deps& deps, const RuntimesTuning& tune);

}  // namespace quillmar::catalogue::internal
