/*
 * Gives the catalogue its registerApps step, which adds no job types.
 */
#include "jobs/catalogue_internal.h"

namespace quillmar::jobs::internal {

void registerApps(Registry& reg, const Deps& deps) {}

}  // namespace quillmar::jobs::internal
