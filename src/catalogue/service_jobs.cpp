// Service jobs: the state of managed services and actions on them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "catalogue/catalogue_internal.h"
#include "services/services.h"

namespace quillmar::catalogue::internal {

namespace {

struct ServiceStatus {
  std::vector<std::string> units;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (), (units))

struct ServiceAction {
  std::string unit;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ServiceAction, (), (unit, action))

}  // namespace

void registerServices(Registry& reg, const Deps& deps) {
  if (deps.Services == nullptr) return;
  const services::Manager* svc = deps.Services;
  reg.Register(
      "service.status",
      typed<ServiceStatus>([svc](const base::Context& ctx, const ServiceStatus& p) -> Output {
        auto st = svc->Status(ctx, p.units);
        if (!st) return Output(std::move(st).error());
        return out(*st);
      }),
      Policy::LockFree());
  reg.Register(
      "service.action",
      typed<ServiceAction>([svc](const base::Context& ctx, const ServiceAction& p) -> Output {
        return none(svc->Action(ctx, p.unit, p.action));
      }),
      Policy{});
}

}  // namespace quillmar::catalogue::internal
