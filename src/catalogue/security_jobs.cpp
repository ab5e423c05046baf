// Security jobs: the node firewall (settings, timed entries, blocks, the rule listing, listening
// ports and DNS blocklist look-ups) and the node's security self-check. The firewall manager does
// the work; its answers go back unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "firewall/firewall.h"
#include "firewall/tools.h"
#include "malware/malware.h"
#include "modsec/modsec.h"
#include "shield/client.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct FirewallApplyPayload {
  firewall::Config config;
};
BOOST_DESCRIBE_STRUCT(FirewallApplyPayload, (), (config))

struct TempPayload {
  std::string ip;
  std::string action;
  std::int64_t seconds = 0;
  std::string comment;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(TempPayload, (), (ip, action, seconds, comment, source))

struct IPPayload {
  std::string ip;
};
BOOST_DESCRIBE_STRUCT(IPPayload, (), (ip))

struct RBLPayload {
  std::vector<std::string> ips;
};
BOOST_DESCRIBE_STRUCT(RBLPayload, (), (ips))

struct OK {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(OK, (), (ok))

// The firewall's unblock, and whether the shield daemon lifted its ban as well.
struct Unblocked {
  std::int64_t removed = 0;
  bool in_deny_list = false;
  bool shield = false;
};
BOOST_DESCRIBE_STRUCT(Unblocked, (), (removed, in_deny_list, shield))
constexpr auto json_options(const Unblocked*) {
  return std::array{json::Opt{"shield", json::omitempty}};
}

struct Rules {
  std::string rules;
};
BOOST_DESCRIBE_STRUCT(Rules, (), (rules))

struct Matches {
  std::vector<firewall::Match> matches;
};
BOOST_DESCRIBE_STRUCT(Matches, (), (matches))

struct Ports {
  std::vector<firewall::Port> ports;
};
BOOST_DESCRIBE_STRUCT(Ports, (), (ports))

struct RBLAnswer {
  std::vector<firewall::RBLResult> results;
  std::vector<std::string> lists;
};
BOOST_DESCRIBE_STRUCT(RBLAnswer, (), (results, lists))

struct Checks {
  std::vector<firewall::Check> checks;
};
BOOST_DESCRIBE_STRUCT(Checks, (), (checks))

Output applyAnswer(base::Result<firewall::ApplyAnswer> r) {
  if (!r) return Output(std::move(r).error());
  return Output(json::Raw{firewall::EncodeAnswer(*r)});
}

// The firewall's self-check, ModSecurity and ClamAV where the node has them, then the node settings'
// account isolation and PHP functions.
std::vector<firewall::Check> securityCheck(const base::Context& ctx, firewall::Manager& fw,
                                           const modsec::Manager* ms, const state::Store& store,
                                           malware::Manager* mw) {
  std::vector<firewall::Check> checks = fw.Audit(ctx);
  if (ms != nullptr) {
    const modsec::StatusReport st = ms->Status();
    if (st.active) {
      checks.push_back({"modsec", "ModSecurity", "ok",
                        "Active on " + st.web_server + " (engine " + st.engine + ")."});
    } else if (st.enabled) {
      checks.push_back({"modsec", "ModSecurity", "bad",
                        "Enabled, but not installed for " + st.web_server + "."});
    } else {
      checks.push_back({"modsec", "ModSecurity", "warn", "Web application firewall is off."});
    }
  }
  if (mw != nullptr) {
    const malware::ClamAVInfo clam = mw->ClamAVStatus(ctx);
    if (clam.running != true) {
      checks.push_back({"clamav", "ClamAV", "warn",
                        "ClamAV is not running; scans use Quillmar signatures only."});
    } else if (clam.db_age_hours && *clam.db_age_hours > 72) {
      checks.push_back({"clamav", "ClamAV", "warn",
                        fmt::format("Signatures are {} hours old; check clamav-freshclam.",
                                    *clam.db_age_hours)});
    } else {
      checks.push_back({"clamav", "ClamAV", "ok",
                        fmt::format("Running, signatures {}.", clam.db_version.value_or("<nil>"))});
    }
  }
  const model::NodeSettings s = store.Settings();
  if (s.cage) {
    checks.push_back({"cage", "Account isolation", "ok", "Accounts run caged."});
  } else {
    checks.push_back(
        {"cage", "Account isolation", "warn",
         "Accounts are not caged; a hacked site can see other accounts' world-readable files."});
  }
  if (!base::trim_space(s.disable_functions).empty()) {
    checks.push_back({"php_functions", "PHP disable_functions", "ok", "Set for every account."});
  } else {
    checks.push_back({"php_functions", "PHP disable_functions", "warn",
                      "The default list is used; review it in MultiPHP INI."});
  }
  return checks;
}

}  // namespace

void registerSecurity(Registry& reg, const Deps& deps) {
  registerMalware(reg, deps);
  if (deps.Firewall == nullptr) return;
  firewall::Manager* fw = deps.Firewall;
  const state::Store* store = &deps.Store;
  malware::Manager* mw = deps.Malware;
  const Policy firewall_serial{.group = "firewall", .node = NodeLock::Exclusive};

  reg.Register(
      "firewall.apply",
      typed<FirewallApplyPayload>([fw](const base::Context& ctx, const FirewallApplyPayload& p) {
        return applyAnswer(fw->Apply(ctx, p.config));
      }),
      firewall_serial);
  // Status, restart, flush, rules, ports and the self-check take no payload: whatever is sent is
  // ignored.
  reg.Register(
      "firewall.status",
      [fw](const base::Context& ctx, std::string_view) -> Output { return out(fw->Status(ctx)); },
      Policy::LockFree());
  reg.Register(
      "firewall.restart",
      [fw](const base::Context& ctx, std::string_view) { return applyAnswer(fw->Restart(ctx)); },
      firewall_serial);
  // A refused entry fails the job without a success answer beside the error.
  reg.Register("firewall.temp",
               typed<TempPayload>([fw](const base::Context& ctx, const TempPayload& p) -> Output {
                 const std::string_view source = p.source == "panel" ? "panel" : "admin";
                 if (auto r = fw->Temp(ctx, p.ip, p.action, p.seconds, p.comment, source); !r) {
                   return Output(std::move(r).error());
                 }
                 return out(OK{});
               }),
               Policy{});
  reg.Register("firewall.unblock",
               typed<IPPayload>([fw](const base::Context& ctx, const IPPayload& p) -> Output {
                 auto r = fw->Unblock(ctx, p.ip);
                 if (!r) return Output(std::move(r).error());
                 Unblocked answer{.removed = r->removed, .in_deny_list = r->in_deny_list};
                 // The shield daemon lifts its own ban too when it runs; its absence or refusal
                 // changes nothing.
                 auto reply = shield::Call(shield::kSocketPath,
                                           {.cmd = "unban", .ip = p.ip, .source = "panel"});
                 if (reply.ok() && reply->ok) {
                   answer.shield = true;
                   ++answer.removed;
                 }
                 return out(answer);
               }),
               Policy{});
  reg.Register(
      "firewall.flush",
      [fw](const base::Context& ctx, std::string_view) -> Output {
        auto r = fw->Flush(ctx);
        if (!r) return Output(std::move(r).error());
        return out(*r);
      },
      Policy{});
  reg.Register(
      "firewall.rules",
      [fw](const base::Context& ctx, std::string_view) -> Output {
        auto r = fw->Rules(ctx);
        if (!r) return Output(std::move(r).error());
        return out(Rules{std::move(*r)});
      },
      Policy::LockFree());
  reg.Register("firewall.search",
               typed<IPPayload>([fw](const base::Context&, const IPPayload& p) -> Output {
                 auto r = fw->Search(p.ip);
                 if (!r) return Output(std::move(r).error());
                 return out(Matches{std::move(*r)});
               }),
               Policy::LockFree());
  reg.Register(
      "firewall.ports",
      [fw](const base::Context& ctx, std::string_view) -> Output {
        auto r = fw->ListeningPorts(ctx);
        if (!r) return Output(std::move(r).error());
        return out(Ports{std::move(*r)});
      },
      Policy{});
  reg.Register("firewall.rbl",
               typed<RBLPayload>([](const base::Context& ctx, const RBLPayload& p) -> Output {
                 if (p.ips.empty() || p.ips.size() > 16) {
                   return Output(base::Error("give 1-16 IP addresses"));
                 }
                 return out(RBLAnswer{firewall::CheckRBL(ctx, p.ips), firewall::kRBLZones});
               }),
               Policy{});
  reg.Register(
      "security.check",
      [fw, ms = deps.ModSec, store, mw](const base::Context& ctx, std::string_view) -> Output {
        return out(Checks{securityCheck(ctx, *fw, ms, *store, mw)});
      },
      Policy::LockFree());
}

}  // namespace quillmar::catalogue::internal
