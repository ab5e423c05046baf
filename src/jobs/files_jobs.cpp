/*
 * Gives the catalogue its registerFiles step, which adds no job types.
 */
#include "jobs/catalogue_internal.h"

namespace quillmar::jobs::internal {

void registerFiles(Registry& reg, const Deps& deps) {}

}  // namespace quillmar::jobs::internal
