// Live transfers until they are built: every step says so.
#include "cpmove/tasks_impl.h"

namespace quillmar::cpmove {

base::Result<Source> Manager::Impl::loadSource(const std::string&) const {
  return base::Error("live transfers are not available on this node");
}

base::Result<void> Manager::Impl::copyHomeRemote(const base::Context&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const Source&, bool) {
  return base::Error("live transfers are not available on this node");
}

base::Result<CutoverResult> Manager::Impl::cutover(const base::Context&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const Source&, const std::string&,
                                                   const std::string&,
                                                   const std::vector<std::string>&,
                                                   const std::vector<std::string>&) {
  return base::Error("live transfers are not available on this node");
}

}  // namespace quillmar::cpmove
