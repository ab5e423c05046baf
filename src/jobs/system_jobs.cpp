#include "jobs/catalogue_internal.h"

namespace quillmar::jobs::internal {

void registerSystem(Registry& reg, const Deps& deps) {}

}  // namespace quillmar::jobs::internal
