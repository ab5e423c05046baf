// The self-update job with its settings open to adjustment. The catalogue registers it with the
// production settings; tests point it at a loopback server, a test release key and temporary
// directories.
#pragma once

#include <functional>

#include "catalogue/catalogue.h"
#include "jobs/registry.h"
#include "release/apply.h"

namespace quillmar::catalogue::internal {

// Adjusts the settings of release.apply after they were filled from the deps.
using ApplyTuning = std::function<void(release::ApplyDeps&)>;
// registerRelease with the settings adjusted by tune (may be empty).
void registerRelease(Registry& reg, const Deps& deps, const ApplyTuning& tune);

}  // namespace quillmar::catalogue::internal
