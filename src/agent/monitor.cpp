#include "agent/monitor.h"

#include <sys/stat.h>

#include <chrono>

namespace quillmar::agent {

namespace {

constexpr std::chrono::seconds kMonitorEvery{60};
// A failed move of a port onto its socket unit is tried again this often (in ticks): each try may
// restart the server once. The database's ports, once held, are watched as often.
constexpr std::uint64_t kPortRetryTicks = 5;
// The agent never restarts itself: systemd does that.
constexpr std::string_view kOwnUnit = "quillmar-agent";

}  // namespace

MonitorLoop::MonitorLoop(const services::Manager& services, const php::Manager& php,
                         Neighbours& neighbours, const base::Logger& log, const base::Clock& clock,
                         Queue queue)
    : services_(services),
      php_(php),
      neighbours_(neighbours),
      log_(log),
      clock_(clock),
      queue_(std::move(queue)),
      monitor_(services, clock) {}

void MonitorLoop::Run(const base::Context& ctx) {
  auto next = clock_.now() + kMonitorEvery;
  while (!ctx.done()) {
    auto now = clock_.now();
    if (now < next && !clock_.sleep(ctx, next - now)) return;
    Tick(ctx);
    // A tick that outlasts the period is followed by the next at once; missed ticks are dropped.
    now = clock_.now();
    next += kMonitorEvery;
    if (next <= now) next += ((now - next) / kMonitorEvery + 1) * kMonitorEvery;
  }
}

void MonitorLoop::Tick(const base::Context& ctx) {
  if (ticks_ % 10 == 0 && php_.DisableRemiWants(ctx)) {
    log_.info("php-fpm: disabled Remi web server drop-ins");
  }
  if (++ticks_ % 5 == 0) {
    auto dropped = neighbours_.SweepPMA(ctx);
    if (!dropped) {
      log_.warn("phpmyadmin sweep", {base::err(dropped.error())});
    } else if (*dropped > 0) {
      log_.info("phpmyadmin sweep", {{"dropped_users", *dropped}});
    }
  }
  if (ticks_ % kPortRetryTicks == 0) retryPortMoves(ctx);
  auto states = services_.Status(ctx, {});
  if (!states) return;
  std::vector<std::string> watch;
  for (const auto& s : *states) {
    if (s.installed && s.enabled == "enabled" && s.unit != kOwnUnit) watch.push_back(s.unit);
  }
  monitor_.Watch = std::move(watch);
  std::vector<services::Event> events = monitor_.Check(ctx);
  for (const auto& e : events) {
    log_.warn("service monitor", {{"unit", e.unit}, {"action", e.action}, {"err", e.error}});
  }
  if (!events.empty()) queue_(std::move(events));
}

namespace {

// Moves the panel fronts still on ports they bound themselves onto their socket units, logging
// the outcome; whether it held.
bool moveFrontPorts(const base::Context& ctx, Neighbours& neighbours, const base::Logger& log) {
  auto moved = neighbours.HoldFrontPorts(ctx);
  if (!moved) {
    log.warn("panel front ports", {base::err(moved.error())});
    return false;
  }
  for (const auto& front : *moved) {
    log.info("harden: the panel front's port is held by its socket unit, also while it restarts",
             {{"unit", front}});
  }
  return true;
}

}  // namespace

base::Result<bool> MoveDatabasePorts(const base::Context& ctx, Neighbours& neighbours,
                                     const base::Logger& log) {
  std::vector<std::string> ended;
  auto held = neighbours.HoldDatabasePorts(ctx, ended);
  for (const auto& listener : ended) {
    log.error(
        "database ports: an account listened on the database's port; its processes were "
        "ended",
        {{"listener", listener}});
  }
  if (!held) {
    log.error("database ports: MariaDB's ports are not held by its socket units",
              {base::err(held.error())});
  } else if (*held) {
    log.info("harden: MariaDB's ports are held by its socket units, also while it restarts");
  }
  return held;
}

void MonitorLoop::retryPortMoves(const base::Context& ctx) {
  if (retry_database_ports_) {
    if (MoveDatabasePorts(ctx, neighbours_, log_)) {
      retry_database_ports_ = false;
      // The loopback table was made for the port where the server bound it itself (the
      // addresses of its bind-address alone, a loopback family left out): it follows the units'
      // addresses.
      if (auto r = neighbours_.LoadLoopbackRules(ctx); !r) {
        log_.warn("loopback rules", {base::err(r.error())});
      }
    }
  } else {
    // Held once, the ports are watched: an account that binds the database's port while the
    // administrator has the server stopped would keep it from starting again for as long as its
    // socket lives. The watch ends such a socket and starts the units again.
    auto held = MoveDatabasePorts(ctx, neighbours_, log_);
    if (!held) {
      retry_database_ports_ = true;
    } else if (*held) {
      if (auto r = neighbours_.LoadLoopbackRules(ctx); !r) {
        log_.warn("loopback rules", {base::err(r.error())});
      }
    }
  }
  if (retry_front_ports_ && moveFrontPorts(ctx, neighbours_, log_)) retry_front_ports_ = false;
}

bool Harden(const base::Context& ctx, const php::Manager& php, const state::Store& store,
            Neighbours& neighbours, const base::Logger& log, const std::string& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0711) {
    if (::chmod(home.c_str(), 0711) != 0) {
      log.warn("harden /home", {base::err(base::Error::os("chmod", home, errno))});
    } else {
      log.info("harden: /home is now 0711");
    }
  }
  if (auto r = neighbours.LoadLoopbackRules(ctx); !r) {
    log.warn("loopback rules", {base::err(r.error())});
  }
  const bool fronts_held = moveFrontPorts(ctx, neighbours, log);
  if (php.DisableRemiWants(ctx)) {
    log.info("harden: Remi PHP-FPM drop-ins no longer start every PHP version with the web server");
  }
  if (auto r = neighbours.SignalNginxReload(ctx); !r) {
    log.warn("nginx reload drop-in", {base::err(r.error())});
  } else if (*r) {
    log.info("harden: the nginx unit's reload signals the master, the configuration is read once");
  }
  if (auto r = neighbours.EnsureWebmailSkin(ctx); !r) {
    log.warn("webmail skin", {base::err(r.error())});
  }
  const model::NodeSettings settings = store.Settings();
  if (settings.web_server == "litespeed") {
    auto changed = neighbours.HardenLiteSpeed(ctx, store.Accounts(), settings);
    if (!changed) {
      log.warn("harden litespeed", {base::err(changed.error())});
    } else if (*changed) {
      log.info("harden: LiteSpeed PHP now runs caged with disable_functions");
    }
  }
  return fronts_held;
}

}  // namespace quillmar::agent
