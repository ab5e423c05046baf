// Node and web-server jobs: the node's facts, settings, rebuild and host name, and the web
// server's switch.
#include <boost/describe/class.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>

#include "accounts/accounts.h"
#include "accounts/webswitch.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/catalogue_internal.h"
#include "certs/certs.h"
#include "hostname/hostname.h"
#include "metrics/metrics.h"
#include "php/ini.h"
#include "state/store.h"
#include "validate/validate.h"
#include "webserver/webserver.h"

namespace quillmar::catalogue::internal {

namespace {

struct Pong {
  base::Time pong;
};
BOOST_DESCRIBE_STRUCT(Pong, (), (pong))

struct WebServerCurrent {
  std::string web_server;
  std::vector<std::string> supported;
};
BOOST_DESCRIBE_STRUCT(WebServerCurrent, (), (web_server, supported))

struct SettingsPayload {
  model::NodeSettings settings;
};
BOOST_DESCRIBE_STRUCT(SettingsPayload, (), (settings))

// Whether the payload names the AI-bot list at all: an absent list keeps the stored one, which
// belongs to the shield's own job.
struct AIBotsGiven {
  std::optional<std::vector<std::string>> shield_ai_bots;
};
BOOST_DESCRIBE_STRUCT(AIBotsGiven, (), (shield_ai_bots))
struct SettingsProbe {
  AIBotsGiven settings;
};
BOOST_DESCRIBE_STRUCT(SettingsProbe, (), (settings))

struct SettingsApplied {
  int64_t rebuilt_accounts = 0;
  std::vector<std::string> errors;
};
BOOST_DESCRIBE_STRUCT(SettingsApplied, (), (rebuilt_accounts, errors))

struct Rebuilt {
  int64_t rebuilt_accounts = 0;
};
BOOST_DESCRIBE_STRUCT(Rebuilt, (), (rebuilt_accounts))

struct RebuildFailed {
  std::vector<std::string> errors;
};
BOOST_DESCRIBE_STRUCT(RebuildFailed, (), (errors))

struct SwitchPayload {
  std::string to;
  bool dry_run = false;
};
BOOST_DESCRIBE_STRUCT(SwitchPayload, (), (to, dry_run))

struct NodeHostname {
  std::string hostname;
  std::string ip;
  bool ssl = false;
  bool staging = false;
};
BOOST_DESCRIBE_STRUCT(NodeHostname, (), (hostname, ip, ssl, staging))

struct HostnameResult {
  std::string hostname;
  std::string previous;
  std::string ssl;
  std::string ssl_error;
  std::string ssl_expires;
};
BOOST_DESCRIBE_STRUCT(HostnameResult, (), (hostname, previous, ssl, ssl_error, ssl_expires))
constexpr auto json_options(const HostnameResult*) {
  return std::array{json::Opt{"ssl_error", json::omitempty},
                    json::Opt{"ssl_expires", json::omitempty}};
}

constexpr std::string_view kUseSwitch = "web server changes must use webserver.switch";

// The fields a node.settings payload may set.
base::Result<void> validSettings(const model::NodeSettings& s) {
  for (const auto& v : s.php_versions) QM_CHECK(validate::PHPVersion(v));
  if (!s.default_php.empty()) QM_CHECK(validate::PHPVersion(s.default_php));
  QM_CHECK(validate::NoNewlines("disable_functions", s.disable_functions));
  QM_CHECK(php::ValidDisableFunctions(s.disable_functions));
  static const RE2 key_re("^[a-z0-9_.]{1,64}$");
  for (const auto& [key, value] : s.php_ini) {
    if (!RE2::FullMatch(key, key_re)) {
      return base::Error(fmt::format("invalid php ini key {}", base::quote(key)));
    }
    QM_CHECK(validate::NoNewlines("php ini value", value));
    QM_CHECK(php::ValidNodeIni(key, value));
  }
  return base::ok();
}

// Stores the payload's settings. The fields other jobs own (web server, cage, shield, mail and,
// when the payload leaves it out, the AI-bot list) are kept from the stored record, inside the
// store's lock, so that a concurrent change of one of them is not lost.
base::Result<void> storeSettings(state::Store& store, model::NodeSettings next, bool bots_given) {
  if (!next.web_server.empty() && next.web_server != store.Settings().web_server) {
    return base::Error(std::string(kUseSwitch));
  }
  QM_CHECK(validSettings(next));
  bool switched = false;
  QM_CHECK(store.UpdateSettings([&](model::NodeSettings& s) {
    if (!next.web_server.empty() && next.web_server != s.web_server) {
      switched = true;
      return;
    }
    next.web_server = s.web_server;
    next.cage = s.cage;
    next.shield = s.shield;
    next.mail = s.mail;
    if (!bots_given) next.shield_ai_bots = s.shield_ai_bots;
    s = std::move(next);
  }));
  if (switched) return base::Error(std::string(kUseSwitch));
  return base::ok();
}

}  // namespace

void registerNode(Registry& reg, const Deps& deps) {
  reg.Register(
      "node.ping",
      [](const base::Context&, std::string_view) -> Output { return out(Pong{base::Time::now()}); },
      Policy::LockFree());
  metrics::Collector* collector = deps.Metrics;
  reg.Register(
      "node.metrics",
      [collector](const base::Context&, std::string_view) -> Output {
        return out(collector->Collect());
      },
      Policy::LockFree());
  state::Store* store = &deps.Store;
  reg.Register(
      "webserver.current",
      [store](const base::Context&, std::string_view) -> Output {
        return out(
            WebServerCurrent{store->Settings().web_server,
                             {"nginx", "apache", "litespeed", "openlitespeed", "nginx-apache"}});
      },
      Policy::LockFree());
  const sys::Env* env = &deps.Env;
  reg.Register("node.hostname",
               typed<NodeHostname>([env, ssl = deps.SSL](const base::Context& ctx,
                                                         const NodeHostname& p) -> Output {
                 auto changed = hostname::Change(ctx, *env, p.hostname, p.ip);
                 if (!changed) return Output(std::move(changed).error());
                 // The certificate of the new name; its failure is reported in the answer, not as
                 // the job's.
                 HostnameResult res{changed->name, changed->previous, "skipped", {}, {}};
                 if (p.ssl && ssl != nullptr) {
                   if (auto r = ssl->IssueOpts(ctx, changed->name, p.staging, {}, false); !r) {
                     res.ssl = "failed";
                     res.ssl_error = r.error().message();
                   } else {
                     res.ssl = "issued";
                     if (auto exp = ssl->Expiry(changed->name)) {
                       res.ssl_expires = base::format_rfc3339_nano(*exp);
                     }
                   }
                 }
                 return out(res);
               }),
               Policy::Serial());

  accounts::Manager* mgr = deps.Accounts;
  if (mgr == nullptr) return;
  reg.Register(
      "node.settings",
      [mgr, store](const base::Context& ctx, std::string_view payload) -> Output {
        auto p = decode<SettingsPayload>(payload);
        if (!p) return Output(std::move(p).error());
        SettingsProbe probe;
        (void)json::decode(payload.empty() ? std::string_view("{}") : payload, probe);
        if (auto r = storeSettings(*store, std::move(p->settings),
                                   probe.settings.shield_ai_bots.has_value());
            !r) {
          return Output(std::move(r).error());
        }
        auto errs = mgr->Rebuild(ctx);
        return out(SettingsApplied{static_cast<int64_t>(store->AccountCount()), errStrings(errs)});
      },
      Policy::Serial());
  reg.Register(
      "node.rebuild",
      [mgr, store](const base::Context& ctx, std::string_view) -> Output {
        auto errs = mgr->Rebuild(ctx);
        if (!errs.empty()) {
          return Output(out(RebuildFailed{errStrings(errs)}),
                        base::Error(fmt::format("{} accounts failed to rebuild", errs.size())));
        }
        return out(Rebuilt{static_cast<int64_t>(store->AccountCount())});
      },
      Policy::Serial());
  accounts::WebSwitch* web = deps.WebSwitch;
  reg.Register("webserver.switch",
               typed<SwitchPayload>([web](const base::Context& ctx, const SwitchPayload& p) {
                 webserver::SwitchPlan plan;
                 auto switched = web->SwitchWebServer(ctx, p.to, p.dry_run, plan);
                 if (!switched) return Output(out(plan), std::move(switched).error());
                 return Output(out(plan));
               }),
               Policy::Serial());
}
}  // namespace quillmar::catalogue::internal
