// Cage jobs: the host set-up, the node-wide switch, the status report and the probe of one
// account's cage. The accounts manager does the work; the reports go back unchanged.
#include <map>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "accounts/accounts.h"
#include "accounts/cagehost.h"
#include "catalogue/catalogue_internal.h"

namespace quillmar::catalogue::internal {

namespace {

struct CageTestPayload {
  std::string username;
};
BOOST_DESCRIBE_STRUCT(CageTestPayload, (), (username))

// The switch's report, with its error beside it when it has one.
Output switchCage(accounts::CageHost* mgr, const base::Context& ctx, bool enable) {
  auto [rep, err] = mgr->SetCage(ctx, enable);
  if (err) return Output(out(rep), std::move(*err));
  return out(rep);
}

}  // namespace

void registerCage(Registry& reg, const Deps& deps) {
  if (deps.Cage == nullptr) return;
  accounts::CageHost* mgr = deps.Cage;
  // The set-up, the switch and the status take no payload: whatever is sent is ignored.
  reg.Register(
      "cage.setup",
      [mgr](const base::Context& ctx, std::string_view) -> Output {
        return out(mgr->CageSetup(ctx));
      },
      Policy::Serial());
  reg.Register(
      "cage.enable",
      [mgr](const base::Context& ctx, std::string_view) { return switchCage(mgr, ctx, true); },
      Policy::Serial());
  reg.Register(
      "cage.disable",
      [mgr](const base::Context& ctx, std::string_view) { return switchCage(mgr, ctx, false); },
      Policy::Serial());
  reg.Register(
      "cage.status",
      [mgr](const base::Context& ctx, std::string_view) -> Output {
        return out(mgr->CageStatus(ctx));
      },
      Policy::LockFree());
  reg.Register(
      "cage.test",
      typed<CageTestPayload>([mgr](const base::Context& ctx, const CageTestPayload& p) -> Output {
        auto probe = mgr->CageTest(ctx, p.username);
        if (!probe) return Output(std::move(probe).error());
        std::map<std::string, boost::json::value> answer;
        for (const auto& [k, v] : probe->answers) answer[k] = v;
        answer["pass"] = probe->pass;
        return out(answer);
      }),
      Policy{});
}
}  // namespace quillmar::catalogue::internal
