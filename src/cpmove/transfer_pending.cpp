// The cutover until it is built: it says so.
#include "cpmove/tasks_impl.h"

namespace quillmar::cpmove {

base::Result<CutoverResult> Manager::Impl::cutover(const base::Context&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const Source&, const std::string&,
                                                   const std::string&,
                                                   const std::vector<std::string>&,
                                                   const std::vector<std::string>&) {
  // None of the parameters is named because none is read: every call returns this error before
  // anything is touched, so a caller has to handle the failed Result and cannot expect a
  // CutoverResult.
  return base::Error("live transfers are not available on this node");
}

}  // namespace quillmar::cpmove
