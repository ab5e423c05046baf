// ModSecurity jobs: the settings' apply, the status, the engine's installation and the newest
// audit-log hits. The ModSecurity manager does the work; its answers go back unchanged.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/serialize.hpp>

#include "audit/audit.h"
#include "catalogue/catalogue_internal.h"
#include "modsec/modsec.h"
#include "validate/validate.h"

namespace quillmar::catalogue::internal {

namespace {

struct ModSecApplyPayload {
  modsec::Config config;
  std::vector<std::string> refresh;
};
BOOST_DESCRIBE_STRUCT(ModSecApplyPayload, (), (config, refresh))

struct ModSecInstallPayload {
  std::string web_server;
};
BOOST_DESCRIBE_STRUCT(ModSecInstallPayload, (), (web_server))

struct HitsPayload {
  std::vector<std::string> domains;
  std::int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(HitsPayload, (), (domains, limit))

struct ModSecHits {
  std::vector<audit::Hit> hits;
};
BOOST_DESCRIBE_STRUCT(ModSecHits, (), (hits))
constexpr auto json_options(const ModSecHits*) {
  return std::array{json::Opt{"hits", json::nullempty}};
}

}  // namespace

void registerModSec(Registry& reg, const Deps& deps) {
  modsec::Manager* ms = deps.ModSec;
  if (ms == nullptr) return;
  reg.Register(
      "modsec.apply",
      typed<ModSecApplyPayload>([ms](const base::Context& ctx, const ModSecApplyPayload& p) {
        const std::set<std::string> refresh(p.refresh.begin(), p.refresh.end());
        auto r = ms->Apply(ctx, p.config, refresh);
        return Output(out(r.value), std::move(r.error));
      }),
      Policy{.group = "modsec", .node = NodeLock::Exclusive});
  reg.Register(
      "modsec.status",
      [ms](const base::Context&, std::string_view) -> Output { return out(ms->Status()); },
      Policy::LockFree());
  reg.Register("modsec.install",
               typed<ModSecInstallPayload>(
                   [ms](const base::Context& ctx, const ModSecInstallPayload& p) -> Output {
                     auto r = ms->Install(ctx, p.web_server);
                     if (r.value.empty() && r.error) return Output(std::move(*r.error));
                     return Output(json::Raw{boost::json::serialize(r.value)}, std::move(r.error));
                   }),
               Policy{.group = "packages",
                      .node = NodeLock::Exclusive,
                      .time_limit = std::chrono::minutes(50)});
  reg.Register(
      "modsec.hits", typed<HitsPayload>([](const base::Context&, const HitsPayload& p) -> Output {
        for (const std::string& d : p.domains) {
          if (auto v = validate::SiteHost(d); !v) return Output(std::move(v).error());
        }
        const int limit = p.limit >= 1 && p.limit <= 1000 ? static_cast<int>(p.limit) : 200;
        auto hits = audit::ReadHits(std::string(modsec::kAuditLog), p.domains, limit);
        if (!hits) return Output(out(ModSecHits{}), std::move(hits).error());
        return out(ModSecHits{std::move(*hits)});
      }),
      Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
