#include "agent/agent.h"

#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>

#include "accounts/account_uids.h"
#include "accounts/accounts.h"
#include "accounts/cagehost.h"
#include "accounts/homes.h"
#include "accounts/htaccess_watch.h"
#include "accounts/shield_sites.h"
#include "accounts/sitecerts.h"
#include "accounts/webswitch.h"
#include "apps/apps.h"
#include "backup/backup.h"
#include "base/json.h"
#include "base/paths.h"
#include "catalogue/catalogue.h"
#include "certs/certs.h"
#include "cpmove/tasks.h"
#include "firewall/firewall.h"
#include "localapi/localapi.h"
#include "malware/malware.h"
#include "modsec/modsec.h"
#include "pma/pma.h"
#include "runtimes/runtimes.h"
#include "shield/control.h"
#include "system/system.h"
#include "terminal/terminal.h"
#include "wp/wp.h"

namespace quillmar::agent {

namespace {

// The homes of the accounts in the state store, for the malware scans.
class StoredHomes final : public malware::Homes {
 public:
  explicit StoredHomes(const state::Store& store) : store_(store) {}
  std::optional<std::string> HomeOf(std::string_view account) const override {
    auto acct = store_.Account(account);
    if (!acct) return std::nullopt;
    return acct->home;
  }

 private:
  const state::Store& store_;
};

// The web terminal hears of account changes: the shells of an account that is suspended, removed
// or no longer allowed a terminal (shell access taken away, the cage switched off or the account
// exempted from it) end at once.
class TerminalSessions final : public accounts::Subscriber {
 public:
  explicit TerminalSessions(terminal::Server& t) : t_(t) {}
  void OnSynced(const base::Context&, const model::Account& acct) override {
    if (acct.suspended) {
      t_.EndSessions(acct.username, "the account is suspended");
      return;
    }
    t_.EndRevoked();
  }
  void OnDeleted(const base::Context&, std::string_view username) override {
    t_.EndSessions(username, "the account was removed");
  }
  void OnRebuilt(const base::Context&) override { t_.EndRevoked(); }

 private:
  terminal::Server& t_;
};

// An account removed from the node takes its exports and the safety copies of its databases
// with it, and a new account starts without any: a later account of the same name must not be
// handed an earlier one's (an export asked for the name after, or while, its account was removed
// is made all the same).
class BackupFiles final : public accounts::Subscriber {
 public:
  BackupFiles(const backup::Manager& b, const base::Logger& log) : b_(b), log_(log) {}
  void OnCreated(const base::Context&, const model::Account& acct) override {
    if (auto r = b_.RemoveAccountFiles(acct.username); !r) {
      log_.error("new account: exports and database safety copies of its name stay",
                 {{"account", acct.username}, base::err(r.error())});
    }
  }
  void OnDeleted(const base::Context&, std::string_view username) override {
    if (auto r = b_.RemoveAccountFiles(username); !r) {
      log_.error("account removal: its exports and database safety copies stay",
                 {{"account", username}, base::err(r.error())});
    }
  }

 private:
  const backup::Manager& b_;
  const base::Logger& log_;
};

}  // namespace

Agent::Agent(const base::Logger& log, Options opts) : opts_(std::move(opts)), log_(log) {}

Agent::~Agent() {
  if (life_) life_->cancel();
}

base::Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log,
                                         Options opts) {
  std::unique_ptr<Agent> a(new Agent(log, std::move(opts)));
  const base::Clock& clock = *a->opts_.clock;
  a->Cfg = QM_TRY(config::Load(config_path));
  a->CfgPath = config_path;
  a->env_ = std::make_unique<sys::Env>(a->os_);
  const sys::Env& env = *a->env_;
  a->store_ = QM_TRY(state::Store::Open(env, a->Cfg.state_path));
  state::Store& store = *a->store_;

  a->work_ = std::make_unique<jobs::AccountWork>();
  // Every manager of the node, each built once; the catalogue and the loops get references.
  a->metrics_ =
      std::make_unique<metrics::Collector>(env, std::vector<std::string>{"/", a->Cfg.home_base});
  a->services_ = std::make_unique<services::Manager>(env);
  a->procs_ = std::make_unique<procs::Manager>(env);
  a->db_ = std::make_unique<mysql::Manager>(env);
  a->ftp_ = std::make_unique<ftp::Manager>(env, &store);
  a->php_ = std::make_unique<php::Manager>(env);
  a->apps_ = std::make_unique<apps::Manager>(env);
  a->mail_ = std::make_unique<mail::Manager>(env);
  a->accounts_ = std::make_unique<accounts::Manager>(
      env, a->Cfg, store, accounts::Peers{*a->db_, *a->ftp_, *a->php_, *a->apps_, *a->mail_},
      accounts::Options{.work = a->work_.get()});
  a->shield_sites_ = std::make_unique<accounts::ShieldSites>(env, store);
  a->accounts_->Subscribe(*a->shield_sites_);
  // The panel front judges a local backend's owner by this list, kept beside the state file (at
  // its usual place, where the front looks for it).
  a->account_uids_ = std::make_unique<accounts::AccountUIDs>(
      env, store, &a->log_, base::paths::join({a->Cfg.state_path, "../account-uids"}));
  a->accounts_->Subscribe(*a->account_uids_);
  a->account_uids_->Refresh();
  a->cage_ = std::make_unique<accounts::CageHost>(env, store, *a->accounts_);
  // The addresses MariaDB's units hold may change with the set-up's restart; the loopback rules
  // that guard the others follow at once, not at the agent's next start.
  a->cage_->OnDatabasePortsMoved([agent = a.get()](const base::Context& ctx) {
    return (agent->opts_.neighbours ? *agent->opts_.neighbours : *agent->neighbours_)
        .LoadLoopbackRules(ctx);
  });
  a->htaccess_ = std::make_unique<accounts::HtaccessWatcher>(*a->accounts_, env, store);
  a->webswitch_ =
      std::make_unique<accounts::WebSwitch>(*a->accounts_, env, store, *a->php_, *a->apps_);
  a->homes_ = std::make_unique<accounts::Homes>(env, a->db_.get());
  a->certs_ = std::make_unique<certs::Manager>(certs::Manager{.Env = &env});
  a->runtime_usage_ = std::make_unique<apps::StoredRuntimeUsage>(store);
  a->runtimes_ = std::make_unique<runtimes::Manager>(env, *a->runtime_usage_);
  a->site_certs_ = std::make_unique<accounts::SiteCerts>(*a->accounts_, store, *a->certs_);
  a->system_ = std::make_unique<system::Manager>(env, store, a->certs_.get());
  a->firewall_ = std::make_unique<firewall::Manager>(env, log, firewall::Options{.store = &store});
  a->shield_ = std::make_unique<shield::Control>(env, store);
  a->accounts_->Subscribe(a->firewall_->DBHostsSubscriber());
  a->wp_ = std::make_unique<wp::Manager>(env);
  a->backup_ = std::make_unique<backup::Manager>(env, a->db_.get(), &a->log_);
  a->backup_files_ = std::make_unique<BackupFiles>(*a->backup_, a->log_);
  a->accounts_->Subscribe(*a->backup_files_);
  a->modsec_ = std::make_unique<modsec::Manager>(env, store);
  a->malware_homes_ = std::make_unique<StoredHomes>(store);
  a->malware_ = std::make_unique<malware::Manager>(
      env, &a->log_, *a->malware_homes_,
      a->opts_.malware_dir.empty() ? std::string(malware::kStateDir) : a->opts_.malware_dir);
  cpmove::Options migration;
  migration.log = &a->log_;
  migration.env = &env;
  migration.ftp = a->ftp_.get();
  migration.accounts = a->accounts_.get();
  migration.mail = a->mail_.get();
  migration.certs = a->certs_.get();
  migration.work = a->work_.get();
  a->cpmove_ = std::make_unique<cpmove::Manager>(store, a->db_.get(), std::move(migration));
  a->accounts_->Subscribe(a->cpmove_->AccountSubscriber());
  a->shells_ = std::make_unique<terminal::CagedShells>();
  a->terminal_ = std::make_unique<terminal::Server>(*a->shells_, &a->log_);
  a->terminal_sessions_ = std::make_unique<TerminalSessions>(*a->terminal_);
  a->accounts_->Subscribe(*a->terminal_sessions_);
  a->pma_sync_ = std::make_unique<pma::AccountsSync>(*a->accounts_);
  a->pma_ = std::make_unique<pma::Manager>(env, store, *a->pma_sync_, *a->db_, *a->mail_);

  catalogue::Deps deps(env, store);
  deps.Services = a->services_.get();
  deps.Procs = a->procs_.get();
  deps.Metrics = a->metrics_.get();
  deps.Accounts = a->accounts_.get();
  deps.Cage = a->cage_.get();
  deps.Htaccess = a->htaccess_.get();
  deps.WebSwitch = a->webswitch_.get();
  deps.Homes = a->homes_.get();
  deps.DB = a->db_.get();
  deps.FTP = a->ftp_.get();
  deps.PHP = a->php_.get();
  deps.Apps = a->apps_.get();
  deps.Mail = a->mail_.get();
  deps.SSL = a->certs_.get();
  deps.SiteCerts = a->site_certs_.get();
  deps.Runtimes = a->runtimes_.get();
  deps.System = a->system_.get();
  deps.Firewall = a->firewall_.get();
  deps.WP = a->wp_.get();
  deps.Backup = a->backup_.get();
  deps.ModSec = a->modsec_.get();
  deps.Malware = a->malware_.get();
  deps.Terminal = a->terminal_.get();
  deps.Cpmove = a->cpmove_.get();
  deps.Shield = a->shield_.get();
  deps.PMA = a->pma_.get();
  deps.Version = std::string(kVersion);
  deps.ReleaseBase = a->Cfg.release_base;

  a->registry_ = std::make_unique<jobs::Registry>();
  // Both roads of jobs (the runner's and the local API's) run an account's jobs as its work.
  a->registry_->Track(*a->work_);
  if (auto r = catalogue::Register(*a->registry_, deps); !r) {
    return base::wrap("job catalogue", std::move(r).error());
  }

  a->client_ = std::make_unique<controller::Client>(QM_TRY(
      controller::Client::New(a->Cfg.controllers, a->Cfg.node_token, std::string(kVersion),
                              a->Cfg.ca_file, a->Cfg.client_cert, a->Cfg.client_key, clock)));
  a->runner_ = std::make_unique<jobs::Runner>(*a->registry_, *a->store_, log, clock);

  a->enroller_ =
      std::make_unique<Enroller>(*a->client_, a->Cfg, config_path, log, clock, a->opts_.os_release);
  a->heartbeat_ = std::make_unique<Heartbeat>(
      *a->client_, *a->services_, *a->metrics_, *a->store_, *a->env_, log, clock,
      HeartbeatOptions{a->opts_.heartbeat_every, a->opts_.shield_socket, a->opts_.shield_lists,
                       a->malware_.get()});
  a->poller_ = std::make_unique<Poller>(*a->client_, *a->runner_, *a->registry_, log, clock);
  a->neighbours_ = std::make_unique<NodeNeighbours>(*a->env_);
  Neighbours& neighbours = a->opts_.neighbours ? *a->opts_.neighbours : *a->neighbours_;
  a->mail_duties_ = std::make_unique<NodeMailDuties>(*a->mail_, *a->store_);
  a->spam_ = std::make_unique<SpamLoop>(
      a->opts_.mail_duties ? *a->opts_.mail_duties : *a->mail_duties_, log, base::real_clock());
  a->monitor_ = std::make_unique<MonitorLoop>(
      *a->services_, *a->php_, neighbours, log, *a->opts_.monitor_clock,
      [hb = a->heartbeat_.get()](std::vector<services::Event> events) {
        hb->QueueEvents(std::move(events));
      });
  return a;
}

base::Result<void> Agent::Run(const base::Context& parent) {
  life_ = parent.with_cancel();
  const base::Context& ctx = *life_;
  // Scans the previous process left unfinished are closed before anything else runs.
  malware_->Recover();
  boost::json::array urls;
  for (const auto& u : Cfg.controllers) urls.emplace_back(u);
  log_.info("quillmar-agent starting",
            {{"version", kVersion},
             base::Attr::raw("controllers", json::encode(boost::json::value(urls)))});

  // MariaDB's ports held by its socket units before any job can reach the server: the one
  // restart that moves it onto them is over when the first job comes. An account's listener that
  // the move ended is said at error level, as is a move that failed, which also reaches the
  // controller as the server's failed restart.
  auto held = MoveDatabasePorts(ctx, opts_.neighbours ? *opts_.neighbours : *neighbours_, log_);
  if (!held) {
    monitor_->RetryDatabasePorts();
    QueueEvents(
        {services::Event{.unit = "mariadb",
                         .action = "restarted",
                         .error = held.error().message(),
                         .at = base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                             opts_.clock->wall()))}});
  }
  background_.spawn([this, ctx] {
    if (auto r = localapi::Serve(ctx, Cfg.local_socket, *registry_, log_); !r) {
      log_.error("local socket", {base::err(r.error())});
    }
  });
  background_.spawn([this, ctx] {
    if (!Harden(ctx, *php_, *store_, opts_.neighbours ? *opts_.neighbours : *neighbours_, log_,
                opts_.home)) {
      monitor_->RetryFrontPorts();
    }
    if (auto r = pma_->EnsureWebmailSkin(ctx); !r)
      log_.warn("webmail skin", {base::err(r.error())});
    if (auto r = mail_->ConfigureOldNode(ctx, *store_); !r) {
      log_.warn("mail configuration", {base::err(r.error())});
    } else if (*r) {
      log_.info(
          "harden: the mail services' local listeners are where no account can take them and "
          "DKIM and ARC sign for the sending account's own domains only");
    }
  });
  // phpMyAdmin's temporary database users and stale sign-on tokens, every fifth minute.
  background_.spawn([this, ctx] {
    while (ctx.sleep_for(std::chrono::minutes(5))) {
      auto r = pma_->Sweep(ctx);
      if (!r) {
        log_.warn("phpmyadmin sweep", {base::err(r.error())});
      } else if (*r > 0) {
        log_.info("phpmyadmin sweep", {{"dropped_users", static_cast<std::int64_t>(*r)}});
      }
    }
  });
  // On OpenLiteSpeed nodes, edited .htaccess files reach the sites' configuration.
  background_.spawn([this, ctx] { htaccess_->WatchHtaccess(ctx, &log_); });
  // The mail bridges, and spam learning once a minute.
  background_.spawn([this, ctx] { spam_->Run(ctx); });
  // The firewall: its table restored at start, list refreshes and login-failure blocking.
  background_.spawn([this, ctx] { firewall_->Run(ctx); });
  // The web terminal: an address it cannot listen on, or a server that stops, is tried again
  // until the agent stops; the node never goes on without its terminal.
  background_.spawn([this, ctx] {
    const std::string addr =
        opts_.terminal_listen.empty() ? std::string(terminal::kSocketPath) : opts_.terminal_listen;
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    while (!ctx.done()) {
      std::optional<base::Error> failed;
      if (auto port = terminal_->Listen(addr); !port) {
        failed = std::move(port).error();
      } else {
        wait = std::chrono::seconds(1);
        auto served = terminal_->Serve(ctx);
        if (served || ctx.done()) continue;
        failed = std::move(served).error();
      }
      log_.error("terminal", {{"addr", addr}, base::err(*failed)});
      if (!ctx.sleep_for(wait)) break;
      wait = std::min<std::chrono::nanoseconds>(wait * 2, std::chrono::seconds(30));
    }
  });

  if (Cfg.node_token == config::kStandaloneToken) {
    log_.info("standalone mode: controller disabled, use quillmarctl");
    monitor_->Run(ctx);
    return {};
  }
  if (Cfg.node_token.empty()) QM_CHECK(enroller_->Enroll(ctx));

  // The first heartbeat's CPU share covers the time since this sample.
  (void)metrics_->Collect();
  {
    std::jthread hb([this, ctx] { heartbeat_->Run(ctx); });
    std::jthread mon([this, ctx] { monitor_->Run(ctx); });
    drained_ = poller_->Run(ctx, Cfg.concurrency);
  }
  log_.info("quillmar-agent stopped");
  return {};
}

}  // namespace quillmar::agent
