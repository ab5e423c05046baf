// Two duties that keep the node in shape without the controller: the service monitor loop, which
// every minute restarts managed services that should run and do not (and on some ticks runs the
// Remi drop-in check and the phpMyAdmin sweep), and the hardening pass run once at every start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "firewall/firewall.h"
#include "model/model.h"
#include "mysql/ports.h"
#include "panelproxy/units.h"
#include "php/php.h"
#include "services/services.h"
#include "state/store.h"
#include "sys/sys.h"
#include "webserver/litespeed.h"
#include "webserver/nginx.h"

namespace quillmar::agent {

// What the monitor and the hardening pass ask of the panel front and of the LiteSpeed share of the
// web servers. Until those land on this agent, the defaults answer that there is nothing to do.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Drops phpMyAdmin's temporary database users whose sessions ended; the number dropped.
  virtual base::Result<int> SweepPMA(const base::Context& ctx) { return 0; }
  // Installs the webmail skin when it is missing.
  virtual base::Result<void> EnsureWebmailSkin(const base::Context& ctx) { return base::ok(); }
  // Loads the node's loopback table, by which only nginx's workers and root reach the web
  // server behind nginx.
  virtual base::Result<void> LoadLoopbackRules(const base::Context& ctx) { return base::ok(); }
  // Makes LiteSpeed Enterprise run every account's PHP caged with its disable_functions; whether
  // anything changed.
  virtual base::Result<bool> HardenLiteSpeed(const base::Context& ctx,
                                             const std::vector<model::Account>& accounts,
                                             const model::NodeSettings& settings) {
    return false;
  }
  // Makes the nginx unit's reload a signal to the master; whether anything changed.
  virtual base::Result<bool> SignalNginxReload(const base::Context& ctx) { return false; }
  // Makes MariaDB's ports held by its socket units (the server restarts once onto them);
  // whether anything changed. The accounts' listeners ended on the way are added to ended.
  virtual base::Result<bool> HoldDatabasePorts(const base::Context& ctx,
                                               std::vector<std::string>& ended) {
    return false;
  }
  // Moves the panel fronts that run on ports they bound themselves onto their installed socket
  // units; the fronts moved.
  virtual base::Result<std::vector<std::string>> HoldFrontPorts(const base::Context& ctx) {
    return std::vector<std::string>{};
  }
};

// The neighbours' duties this agent carries itself: LiteSpeed Enterprise's PHP hardening and the
// nginx unit's reload.
class NodeNeighbours : public Neighbours {
 public:
  explicit NodeNeighbours(const sys::Env& env) : env_(&env) {}
  base::Result<void> LoadLoopbackRules(const base::Context& ctx) override {
    return firewall::LoadLoopback(ctx, *env_);
  }
  base::Result<bool> HardenLiteSpeed(const base::Context& ctx,
                                     const std::vector<model::Account>& accounts,
                                     const model::NodeSettings& settings) override {
    return webserver::HardenLiteSpeed(ctx, *env_, accounts, settings);
  }
  base::Result<bool> SignalNginxReload(const base::Context& ctx) override {
    return webserver::NginxSignalReload(ctx, *env_);
  }
  base::Result<bool> HoldDatabasePorts(const base::Context& ctx,
                                       std::vector<std::string>& ended) override {
    return mysql::HoldServerPorts(ctx, *env_, &ended);
  }
  base::Result<std::vector<std::string>> HoldFrontPorts(const base::Context& ctx) override {
    return panelproxy::HoldFrontPorts(ctx, *env_);
  }

 private:
  const sys::Env* env_;
};

class MonitorLoop {
 public:
  // Events go to queue (the heartbeat's queue of service events).
  using Queue = std::function<void(std::vector<services::Event>)>;

  MonitorLoop(const services::Manager& services, const php::Manager& php, Neighbours& neighbours,
              const base::Logger& log, const base::Clock& clock, Queue queue);
  MonitorLoop(const MonitorLoop&) = delete;
  MonitorLoop& operator=(const MonitorLoop&) = delete;

  // Ticks every minute until ctx ends; nothing runs at the start. Called from one task only.
  void Run(const base::Context& ctx);
  // One tick.
  void Tick(const base::Context& ctx);

  // A port's move onto its socket unit failed (MariaDB's at the start, or a panel front's in the
  // hardening pass): the loop tries it again every few ticks until it holds. Until then MariaDB or
  // the front binds its port itself, and a restart of it by hand frees the port for a moment.
  void RetryDatabasePorts() { retry_database_ports_ = true; }
  void RetryFrontPorts() { retry_front_ports_ = true; }

 private:
  void retryPortMoves(const base::Context& ctx);

  const services::Manager& services_;
  const php::Manager& php_;
  Neighbours& neighbours_;
  base::Logger log_;
  const base::Clock& clock_;
  Queue queue_;
  services::Monitor monitor_;
  // Ticks handled since the loop started.
  std::uint64_t ticks_ = 0;
  std::atomic<bool> retry_database_ports_{false};
  std::atomic<bool> retry_front_ports_{false};
};

// Moves MariaDB's ports onto its socket units (Neighbours::HoldDatabasePorts), logging at error
// level each account's listener the move ended and a move that failed; the move's outcome.
base::Result<bool> MoveDatabasePorts(const base::Context& ctx, Neighbours& neighbours,
                                     const base::Logger& log);

// The hardening pass: home (always /home on a node) at mode 0711, the loopback table loaded, the
// panel fronts on their socket units, the Remi drop-ins neutralised, the webmail skin installed,
// and LiteSpeed hardened on a LiteSpeed node. Each step's failure is logged and the pass goes on.
// False when the panel fronts' move onto their socket units failed (to be tried again).
bool Harden(const base::Context& ctx, const php::Manager& php, const state::Store& store,
            Neighbours& neighbours, const base::Logger& log, const std::string& home = "/home");

}  // namespace quillmar::agent
