// System jobs: package updates, a delayed reboot, logs, the system report and the web server's
// modules. The system manager does the work.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "system/system.h"

namespace quillmar::catalogue::internal {

namespace {

struct LogTailPayload {
  std::string log;
  std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(LogTailPayload, (), (log, bytes))

struct SystemUpdate {
  bool security_only = false;
};
BOOST_DESCRIBE_STRUCT(SystemUpdate, (), (security_only))

struct RebootPayload {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(RebootPayload, (), (mode))

}  // namespace

void registerSystem(Registry& reg, const Deps& deps) {
  if (deps.System == nullptr) return;
  const system::Manager* host = deps.System;
  // Package operations share one lock group, so that two of them never overlap.
  Policy update{.group = "packages", .node = NodeLock::Exclusive};
  update.time_limit = std::chrono::minutes(90);

  reg.Register("system.update",
               typed<SystemUpdate>([host](const base::Context& ctx, const SystemUpdate& p) {
                 auto [res, r] = host->Update(ctx, p.security_only);
                 if (r) return Output(out(res), std::move(*r));
                 return Output(out(res));
               }),
               update);
  reg.Register("system.reboot",
               typed<RebootPayload>([host](const base::Context& ctx, const RebootPayload& p) {
                 auto r = host->ScheduleReboot(ctx, p.mode);
                 if (!r) return Output(std::move(r).error());
                 return Output(out(*r));
               }));
  reg.Register(
      "webserver.modules",
      [host](const base::Context& ctx, std::string_view) -> Output {
        auto r = host->WebServerModules(ctx);
        if (!r) return Output(std::move(r).error());
        return out(*r);
      },
      Policy::LockFree());
  reg.Register("log.tail",
               typed<LogTailPayload>([host](const base::Context& ctx, const LogTailPayload& p) {
                 auto [res, r] = host->Tail(ctx, p.log, p.bytes);
                 if (!res) return Output(std::move(*r));
                 if (r) return Output(out(*res), std::move(*r));
                 return Output(out(*res));
               }),
               Policy::LockFree());
  reg.Register(
      "system.info",
      [host](const base::Context& ctx, std::string_view) -> Output {
        return out(host->Report(ctx));
      },
      Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
