// Shield jobs: the policy and the daemon's unit, its status, the commands forwarded to it over
// its control socket, and its event log. The daemon runs apart from the agent; these jobs reach it
// through its files, its unit and its socket.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "accounts/accounts.h"
#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "firewall/firewall.h"
#include "shield/client.h"
#include "shield/control.h"
#include "shield/policy.h"
#include "state/store.h"
#include "webserver/webserver.h"

namespace quillmar::catalogue::internal {
namespace {

struct ApplyPayload {
  bool enabled = false;
  shield::Policy policy{};
};
BOOST_DESCRIBE_STRUCT(ApplyPayload, (), (enabled, policy))

struct EventsPayload {
  std::int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(EventsPayload, (), (limit))

struct Applied {
  bool enabled = false;
  std::string mode{};
  std::optional<std::vector<std::string>> site_errors{};
  bool running = false;
};
BOOST_DESCRIBE_STRUCT(Applied, (), (enabled, mode, site_errors, running))
constexpr auto json_options(const Applied*) {
  return std::array{json::Opt{"site_errors", json::omitempty}};
}

const std::set<std::string, std::less<>> kForwarded = {
    "list",      "whitelist.list", "whitelist.add",  "whitelist.remove", "ban",  "tarpit",
    "challenge", "unban",          "site.challenge", "site.clear",       "check"};

// Whether the node firewall holds a timed deny or an automatic block overlapping ip.
bool firewallBlocks(firewall::Manager& fw, std::string_view ip) {
  auto matches = fw.Search(ip);
  if (!matches.ok()) return false;
  return std::any_of(matches->begin(), matches->end(), [](const firewall::Match& m) {
    return m.list == "temp_deny" || m.list == "auto_deny";
  });
}

Output command(const base::Context& ctx, firewall::Manager* fw, const shield::Command& in) {
  if (!kForwarded.contains(in.cmd)) {
    return Output(base::Error(fmt::format("unknown shield command {}", base::quote(in.cmd))));
  }
  shield::Command c = in;
  c.source = "panel";
  bool cleared = false;
  if (c.cmd == "unban" && fw && firewallBlocks(*fw, c.ip)) cleared = fw->Unblock(ctx, c.ip).ok();
  auto cleared_only = [&] {
    std::string ip;
    json::append_string(ip, c.ip, true);
    return Output(json::Raw{"{\"ip\":" + ip + ",\"firewall\":true}"});
  };
  auto reply = shield::Call(shield::kSocketPath, c);
  if (!reply.ok()) {
    if (cleared) return cleared_only();
    return Output(base::Error("quillmar-shield is not running on this node"));
  }
  if (!reply->ok) {
    if (cleared) return cleared_only();
    return Output(base::Error(reply->error));
  }
  if (!cleared) return Output(reply->data);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply->data.text, ec);
  if (ec || !v.is_object()) return Output(reply->data);
  v.as_object()["firewall"] = true;
  return Output(json::Raw{boost::json::serialize(v)});
}

}  // namespace

void registerShield(Registry& reg, const Deps& deps) {
  const shield::Control* ctl = deps.Shield;
  if (!ctl) return;
  accounts::Manager* accts = deps.Accounts;
  firewall::Manager* fw = deps.Firewall;
  const sys::Env& env = deps.Env;
  state::Store& store = deps.Store;
  reg.Register("shield.apply",
               typed<ApplyPayload>([ctl, accts, &env, &store](const base::Context& ctx,
                                                              const ApplyPayload& p) -> Output {
                 auto r = ctl->Apply(ctx, p.enabled, p.policy);
                 if (!r.ok()) return Output(std::move(r).error());
                 Applied a{.enabled = r->enabled, .mode = r->mode};
                 if (r->settings_changed && accts) a.site_errors = errStrings(accts->Rebuild(ctx));
                 // The daemon's site list, whether or not the accounts were rendered again: a
                 // daemon started now finds every site to follow.
                 const model::NodeSettings settings = store.Settings();
                 if (auto drv = webserver::Get(env, settings.web_server); drv.ok()) {
                   (void)webserver::RefreshShieldSites(env, **drv, store.Accounts(), settings);
                 }
                 a.running = ctl->Running(ctx);
                 return out(a);
               }),
               Policy{.group = "shield", .node = NodeLock::Exclusive});
  // The status reads no payload: whatever is sent is ignored.
  reg.Register(
      "shield.status",
      [ctl](const base::Context& ctx, std::string_view) -> Output {
        return Output(json::Raw{ctl->Status(ctx)});
      },
      Policy::LockFree());
  reg.Register("shield.command",
               typed<shield::Command>([fw](const base::Context& ctx, const shield::Command& c) {
                 return command(ctx, fw, c);
               }),
               Policy::LockFree());
  reg.Register("shield.events",
               typed<EventsPayload>([ctl](const base::Context&, const EventsPayload& p) -> Output {
                 auto r = ctl->Events(p.limit);
                 if (!r.ok()) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
