// Node and web-server jobs: the node's facts, settings, rebuild and host name, and the web
// server's switch.
#include <boost/describe/class.hpp>

#include <fmt/format.h>

#include <optional>

#include "accounts/accounts.h"
#include "accounts/webswitch.h"
#include "base/time.h"
#include "catalogue/catalogue_internal.h"
#include "mail/mail.h"
#include "metrics/metrics.h"
#include "modsec/modsec.h"
#include "mysql/mysql.h"
#include "state/store.h"
#include "system/system.h"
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

struct NodeSettingsPayload {
  model::NodeSettings settings;
};
BOOST_DESCRIBE_STRUCT(NodeSettingsPayload, (), (settings))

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

// The switch's plan beside the failure of ModSecurity's re-apply for the new server.
struct SwitchWarned {
  json::Raw result;
  std::string modsec_warning;
};
BOOST_DESCRIBE_STRUCT(SwitchWarned, (), (result, modsec_warning))

// The database's and, with mail installed, the mail queue's figures, or the error of each.
struct Insights {
  std::optional<mysql::Stats> mysql;
  std::string mysql_error;
  std::optional<mail::QueueSummary> mail;
  std::string mail_error;
};
BOOST_DESCRIBE_STRUCT(Insights, (), (mysql, mysql_error, mail, mail_error))
constexpr auto json_options(const Insights*) {
  return std::array{json::Opt{"mysql", json::omitempty}, json::Opt{"mysql_error", json::omitempty},
                    json::Opt{"mail", json::omitempty}, json::Opt{"mail_error", json::omitempty}};
}

struct NodeHostname {
  std::string hostname;
  std::string ip;
  bool ssl = false;
  bool staging = false;
};
BOOST_DESCRIBE_STRUCT(NodeHostname, (), (hostname, ip, ssl, staging))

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
  if (const system::Manager* host = deps.System) {
    reg.Register("node.hostname",
                 typed<NodeHostname>([host](const base::Context& ctx, const NodeHostname& p) {
                   auto changed = host->ChangeHostname(ctx, p.hostname, p.ip, p.ssl, p.staging);
                   if (!changed) return Output(std::move(changed).error());
                   return Output(out(*changed));
                 }),
                 Policy::Serial());
  }

  if (const mysql::Manager* db = deps.DB) {
    const mail::Manager* mail = deps.Mail;
    const sys::Env* env = &deps.Env;
    reg.Register(
        "node.insights",
        [db, mail, env](const base::Context& ctx, std::string_view) -> Output {
          Insights in;
          if (auto s = db->Stats(ctx)) {
            in.mysql = std::move(*s);
          } else {
            in.mysql_error = s.error().message();
          }
          if (mail != nullptr && env->Exists(mail->Files.installed)) {
            if (auto q = mail->Summary(ctx)) {
              in.mail = std::move(*q);
            } else {
              in.mail_error = q.error().message();
            }
          }
          return out(in);
        },
        Policy::LockFree());
  }

  accounts::Manager* mgr = deps.Accounts;
  if (mgr == nullptr) return;
  reg.Register(
      "node.settings",
      [mgr, store](const base::Context& ctx, std::string_view payload) -> Output {
        auto p = decode<NodeSettingsPayload>(payload);
        if (!p) return Output(std::move(p).error());
        SettingsProbe probe;
        (void)json::decode(payload.empty() ? std::string_view("{}") : payload, probe);
        auto errs = mgr->ApplySettings(ctx, std::move(p->settings),
                                       probe.settings.shield_ai_bots.has_value());
        if (!errs) return Output(std::move(errs).error());
        return out(SettingsApplied{static_cast<int64_t>(store->AccountCount()), errStrings(*errs)});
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
  modsec::Manager* ms = deps.ModSec;
  reg.Register("webserver.switch",
               typed<SwitchPayload>([web, ms](const base::Context& ctx, const SwitchPayload& p) {
                 webserver::SwitchPlan plan;
                 auto switched = web->SwitchWebServer(ctx, p.to, p.dry_run, plan);
                 if (!switched) return Output(out(plan), std::move(switched).error());
                 // ModSecurity's files follow the new server; the switch stands whatever
                 // their re-apply gives.
                 if (!p.dry_run && ms != nullptr) {
                   if (auto re = ms->Reapply(ctx); re.error) {
                     return Output(out(SwitchWarned{out(plan), re.error->message()}));
                   }
                 }
                 return Output(out(plan));
               }),
               Policy::Serial());
}
}  // namespace quillmar::catalogue::internal
