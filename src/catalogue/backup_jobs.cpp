// Backup jobs: the destination test. The backup manager does the work; its answer goes back
// unchanged.
#include <chrono>

#include <boost/describe/class.hpp>

#include "backup/backup.h"
#include "catalogue/catalogue_internal.h"

namespace quillmar::catalogue::internal {

namespace {

struct DestPayload {
  backup::Dest dest;
};
BOOST_DESCRIBE_STRUCT(DestPayload, (), (dest))

}  // namespace

void registerBackup(Registry& reg, const Deps& deps) {
  if (deps.Backup == nullptr) return;
  const backup::Manager* bk = deps.Backup;
  reg.Register("backup.check",
               typed<DestPayload>([bk](const base::Context& ctx, const DestPayload& p) -> Output {
                 auto r = bk->Check(ctx, p.dest);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{.node = NodeLock::None, .time_limit = std::chrono::hours(8)});
}

}  // namespace quillmar::catalogue::internal
