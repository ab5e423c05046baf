// Live transfers until they are built: every step says so.
#include "cpmove/tasks_impl.h"

namespace quillmar::cpmove {

base::Result<void> Manager::Impl::copyHomeRemote(const base::Context&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const Source&, bool) {
  return base::Error("live transfers are not available on this node");
}

}  // namespace quillmar::cpmove
