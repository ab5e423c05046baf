// The running agent: the composition root. It builds the node's environment, state store,
// managers, job catalogue, runner and controller client from its configuration file, and runs a
// few narrow loops (local API, enrolment, heartbeat, poll loop) until the shutdown context ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enroller.h"
#include "agent/heartbeat.h"
#include "agent/monitor.h"
#include "agent/poller.h"
#include "agent/spam_loop.h"
#include "agent/version.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "config/config.h"
#include "controller/client.h"
#include "execx/execx.h"
#include "jobs/account_work.h"
#include "jobs/registry.h"
#include "jobs/runner.h"
#include "metrics/metrics.h"
#include "procs/procs.h"
#include "services/services.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::shield {
class Control;
}
namespace quillmar::accounts {
class Manager;
class CageHost;
class HtaccessWatcher;
class WebSwitch;
class AccountUIDs;
class ShieldSites;
class Subscriber;
class SiteCerts;
class Homes;
}  // namespace quillmar::accounts
namespace quillmar::mysql {
class Manager;
}
namespace quillmar::ftp {
class Manager;
}
namespace quillmar::apps {
class Manager;
class StoredRuntimeUsage;
}  // namespace quillmar::apps
namespace quillmar::mail {
class Manager;
}
namespace quillmar::pma {
class Manager;
class AccountsSync;
}  // namespace quillmar::pma
namespace quillmar::modsec {
class Manager;
}
namespace quillmar::terminal {
class CagedShells;
class Server;
}  // namespace quillmar::terminal
namespace quillmar::certs {
struct Manager;
}
namespace quillmar::runtimes {
class Manager;
}
namespace quillmar::system {
class Manager;
}
namespace quillmar::backup {
class Manager;
}
namespace quillmar::cpmove {
class Manager;
}
namespace quillmar::malware {
class Homes;
class Manager;
}  // namespace quillmar::malware
namespace quillmar::firewall {
class Manager;
}
namespace quillmar::wp {
class Manager;
}
namespace quillmar::mail {
class Manager;
}

namespace quillmar::agent {

// Waits and paths that tests replace.
struct Options {
  const base::Clock* clock = &base::real_clock();
  std::string os_release = "/etc/os-release";
  // The shield daemon's control socket and the block lists file it reads.
  std::string shield_socket = shield::kSocketPath;
  std::string shield_lists = shield::kListsPath;
  // The heartbeat's period.
  std::chrono::nanoseconds heartbeat_every = std::chrono::seconds(30);
  // The service monitor's clock, and the directory the hardening pass keeps at mode 0711.
  const base::Clock* monitor_clock = &base::real_clock();
  std::string home = "/home";
  // The mail bridges and the spam-learning tick; unset: the node's own (NodeMailDuties).
  const MailDuties* mail_duties = nullptr;
  // What the monitor and the hardening pass ask of the neighbours; unset: the node's own
  // (NodeNeighbours).
  Neighbours* neighbours = nullptr;
  // Where the web terminal listens; empty: its unix socket (terminal::kSocketPath).
  std::string terminal_listen;
  // The malware scans' records and quarantine; empty: the node's (malware::kStateDir).
  std::string malware_dir;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the background tasks, enrols when the node has no token yet, and runs the loops until
  // ctx ends. Running jobs are awaited for at most two minutes (see Drained).
  base::Result<void> Run(const base::Context& ctx);

  // False when Run returned with jobs still running after the shutdown wait: destroying the agent
  // would then wait for them, so the program ends its process instead.
  bool Drained() const { return drained_; }

  config::Config Cfg;
  std::string CfgPath;

  // The job registry, for tests that add job types of their own.
  jobs::Registry& registry() { return *registry_; }

  // Queues what the service monitor did for the next heartbeat.
  void QueueEvents(std::vector<services::Event> events) {
    heartbeat_->QueueEvents(std::move(events));
  }

 private:
  friend base::Result<std::unique_ptr<Agent>> New(const std::string& config_path,
                                                  const base::Logger& log, Options opts);
  Agent(const base::Logger& log, Options opts);

  Options opts_;
  base::Logger log_;
  // The node's environment and managers.
  execx::OS os_;
  std::unique_ptr<sys::Env> env_;
  std::unique_ptr<state::Store> store_;
  // The work running for each account, on every road of jobs; an account's removal and its
  // suspension end it first. Declared before the managers that hold it.
  std::unique_ptr<jobs::AccountWork> work_;
  std::unique_ptr<metrics::Collector> metrics_;
  std::unique_ptr<services::Manager> services_;
  std::unique_ptr<procs::Manager> procs_;
  // The managers of an account's resources, each built once, and the accounts manager over them
  // with the node-wide work beside it.
  std::unique_ptr<mysql::Manager> db_;
  std::unique_ptr<ftp::Manager> ftp_;
  std::unique_ptr<php::Manager> php_;
  std::unique_ptr<apps::Manager> apps_;
  std::unique_ptr<mail::Manager> mail_;
  std::unique_ptr<accounts::Manager> accounts_;
  std::unique_ptr<accounts::ShieldSites> shield_sites_;
  std::unique_ptr<accounts::AccountUIDs> account_uids_;
  std::unique_ptr<accounts::CageHost> cage_;
  std::unique_ptr<accounts::HtaccessWatcher> htaccess_;
  std::unique_ptr<accounts::WebSwitch> webswitch_;
  std::unique_ptr<accounts::Homes> homes_;
  std::unique_ptr<certs::Manager> certs_;
  std::unique_ptr<apps::StoredRuntimeUsage> runtime_usage_;
  std::unique_ptr<accounts::SiteCerts> site_certs_;
  std::unique_ptr<runtimes::Manager> runtimes_;
  std::unique_ptr<system::Manager> system_;
  std::unique_ptr<firewall::Manager> firewall_;
  std::unique_ptr<shield::Control> shield_;
  std::unique_ptr<wp::Manager> wp_;
  std::unique_ptr<backup::Manager> backup_;
  // Removes a removed account's exports and database safety copies.
  std::unique_ptr<accounts::Subscriber> backup_files_;
  std::unique_ptr<modsec::Manager> modsec_;
  // Malware scans and the quarantine, with the account homes they work in.
  std::unique_ptr<malware::Homes> malware_homes_;
  std::unique_ptr<malware::Manager> malware_;
  // The account migration's conversion tasks.
  std::unique_ptr<cpmove::Manager> cpmove_;
  // The web terminal (Options::terminal_listen) and the shells it starts.
  std::unique_ptr<terminal::CagedShells> shells_;
  std::unique_ptr<terminal::Server> terminal_;
  // Ends the terminals of an account that is suspended or removed.
  std::unique_ptr<accounts::Subscriber> terminal_sessions_;
  // phpMyAdmin and webmail in the system account's site.
  std::unique_ptr<pma::AccountsSync> pma_sync_;
  std::unique_ptr<pma::Manager> pma_;
  // The catalogue, the runner and the controller.
  std::unique_ptr<jobs::Registry> registry_;
  std::unique_ptr<jobs::Runner> runner_;
  std::unique_ptr<controller::Client> client_;
  // The loops; each holds references to what it uses, all declared above.
  std::unique_ptr<Enroller> enroller_;
  std::unique_ptr<Heartbeat> heartbeat_;
  std::unique_ptr<Poller> poller_;
  // The neighbours' duties, for the service monitor and the hardening pass.
  std::unique_ptr<Neighbours> neighbours_;
  std::unique_ptr<MonitorLoop> monitor_;
  std::unique_ptr<NodeMailDuties> mail_duties_;
  std::unique_ptr<SpamLoop> spam_;

  bool drained_ = true;
  // The run's own context: ended by the caller's, or by the agent's destruction, which then
  // waits for the tasks below.
  std::optional<base::Context> life_;
  base::task_group background_;
};

// Builds the agent: configuration, environment, state store, the job catalogue, the controller
// client and the runner. Starts nothing and contacts nobody.
base::Result<std::unique_ptr<Agent>> New(const std::string& config_path, const base::Logger& log,
                                         Options opts = {});

}  // namespace quillmar::agent
