/*
 * Reads the state of a fixed set of systemd services through systemctl, acts on them, and restarts
 * watched ones that are down. Allowed is the gate: Status and Action refuse a unit that is neither
 * in the table nor a versioned PHP-FPM name before systemctl is asked about it. Status hands the
 * printed properties to parseShow; Check builds on Status and restarts through Action, so its
 * restarts pass the same configuration test. Unit names travel without ".service", which is put
 * back just for the systemctl arguments. Between calls, the monitor's attempts_ holds the restart
 * history.
 */
#include "services/services.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "validate/validate.h"

namespace quillmar::services {
namespace {

struct Managed {
  const char* unit;
  const char* name;
  std::vector<std::string> test;  // program and arguments; empty: none
};

const std::vector<Managed>& managedUnits() {
  static const std::vector<Managed> units = {
      {"nginx", "Nginx", {"nginx", "-t"}},
      {"httpd", "Apache", {"httpd", "-t"}},
      {"lsws", "LiteSpeed", {}},
      {"mariadb", "MariaDB", {}},
      {"pure-ftpd", "Pure-FTPd", {}},
      {"sshd", "SSH", {"sshd", "-t"}},
      {"crond", "Cron", {}},
      {"redis", "Redis", {}},
      {"valkey", "Valkey", {}},
      {"exim", "Exim", {"exim", "-bV"}},
      {"postfix", "Postfix", {"postfix", "check"}},
      {"dovecot", "Dovecot", {"doveconf", "-n"}},
      {"pdns", "PowerDNS", {}},
      {"proxysql", "ProxySQL", {}},
      {"quillmar-agent", "Quillmar agent", {}},
  };
  return units;
}

const Managed* find(std::string_view unit) {
  for (const auto& m : managedUnits()) {
    if (unit == m.unit) return &m;
  }
  return nullptr;
}

// ^php[5-9][0-9]-php-fpm$: the PHP-FPM services of the versioned PHP packages.
bool phpFPMUnit(std::string_view unit) {
  // The length comes first so that indexes 3 and 4 exist; 13 is five characters such as "php83"
  // plus the eight of "-php-fpm".
  return unit.size() == 13 && unit.starts_with("php") && unit[3] >= '5' && unit[3] <= '9' &&
         unit[4] >= '0' && unit[4] <= '9' && unit.substr(5) == "-php-fpm";
}

base::Error notManaged(std::string_view unit) {
  return base::Error(base::errc::rejected,
                     fmt::format("service {} is not managed by Quillmar", base::quote(unit)));
}

std::string withoutService(std::string_view s) {
  if (s.ends_with(".service")) s.remove_suffix(8);
  return std::string(s);
}

template <class T>
T parseOrZero(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text that is not wholly a number in T's range gives zero: "[not set]" fails at once, "12x"
  // stops before the end, and 18446744073709551615 overflows int64.
  if (ec != std::errc() || p != s.data() + s.size()) return T{};
  return v;
}

}  // namespace

bool Allowed(std::string_view unit) {
  if (!validate::Service(unit).ok()) return false;
  return find(unit) != nullptr || phpFPMUnit(unit);
}

std::string DisplayName(std::string_view unit) {
  if (const Managed* m = find(unit)) return m->name;
  if (phpFPMUnit(unit)) return fmt::format("PHP-FPM {}.{}", unit[3], unit[4]);
  return std::string(unit);
}

std::vector<UnitStatus> parseShow(std::string_view out) {
  std::vector<UnitStatus> result;
  std::string text = base::trim_space(out);
  for (const auto& block : base::split(text, "\n\n")) {
    std::map<std::string_view, std::string_view> props;
    std::string_view rest = block;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Splits at the first '=', so a value may itself contain more of them.
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto get = [&](std::string_view k) {
      auto it = props.find(k);
      return it == props.end() ? std::string_view() : it->second;
    };
    std::string unit = withoutService(get("Id"));
    if (unit.empty()) continue;
    UnitStatus s;
    // Must come before the next line, which moves the string out of unit.
    s.name = DisplayName(unit);
    s.unit = std::move(unit);
    s.active = get("ActiveState");
    s.sub = get("SubState");
    s.enabled = get("UnitFileState");
    s.main_pid = parseOrZero<int>(get("MainPID"));
    s.memory_bytes = parseOrZero<std::int64_t>(get("MemoryCurrent"));
    s.since = get("ActiveEnterTimestamp");
    s.installed = get("LoadState") == "loaded";
    result.push_back(std::move(s));
  }
  return result;
}

std::vector<std::string> Manager::discover(const base::Context& ctx) const {
  std::vector<std::string> units;
  for (const auto& m : managedUnits()) units.emplace_back(m.unit);
  auto out = Env.Run.Run(
      ctx, {.Name = "systemctl",
            .Args = {"list-unit-files", "--no-legend", "--type=service", "php*-php-fpm.service"}});
  // A failed listing is not an error here: the caller still gets the table's units.
  if (!out.ok()) return units;
  for (const auto& line : base::split(out.value.Stdout, "\n")) {
    auto f = base::fields(line);
    if (f.empty()) continue;
    std::string name = withoutService(f[0]);
    // The glob also matches names such as php8-php-fpm, which Allowed refuses; letting one through
    // would make Status reject the whole request.
    if (phpFPMUnit(name)) units.push_back(std::move(name));
  }
  return units;
}

base::Result<std::vector<UnitStatus>> Manager::Status(
    const base::Context& ctx, const std::vector<std::string>& units_in) const {
  std::vector<std::string> units = units_in.empty() ? discover(ctx) : units_in;
  for (const auto& u : units) {
    // One refused name fails the whole call, before systemctl show runs.
    if (!Allowed(u)) return notManaged(u);
  }
  execx::Cmd cmd{.Name = "systemctl",
                 .Args = {"show", "--no-pager",
                          "--property=Id,LoadState,ActiveState,SubState,UnitFileState,MainPID,"
                          "MemoryCurrent,ActiveEnterTimestamp"}};
  for (const auto& u : units) cmd.Args.push_back(u + ".service");
  cmd.Timeout = std::chrono::seconds(20);
  auto out = Env.Run.Run(ctx, cmd);
  if (!out.ok()) return std::move(*out.error);
  return parseShow(out.value.Stdout);
}

base::Result<void> Manager::Action(const base::Context& ctx, std::string_view unit,
                                   std::string_view action) const {
  if (!Allowed(unit)) return notManaged(unit);
  static constexpr std::string_view valid[] = {"start",  "stop",   "restart",
                                               "reload", "enable", "disable"};
  if (std::find(std::begin(valid), std::end(valid), action) == std::end(valid)) {
    return base::Error(base::errc::invalid, fmt::format("invalid action {}", base::quote(action)));
  }
  if (action == "restart" || action == "reload" || action == "start") {
    const Managed* m = find(unit);
    // PHP-FPM units are allowed without a table entry, so m can be null; they and units with an
    // empty test go straight to systemctl.
    if (m && !m->test.empty()) {
      execx::Cmd test{.Name = m->test[0], .Args = {m->test.begin() + 1, m->test.end()}};
      auto out = Env.Run.Run(ctx, test);
      if (!out.ok()) {
        // Built before the error is moved into the returned one; the added "ed" turns restart into
        // "restarted".
        std::string msg =
            fmt::format("config test failed, {} not {}ed: {}", unit, action, out.error->message());
        return base::Error(std::move(msg), std::move(*out.error));
      }
    }
  }
  // reload-or-restart restarts a unit that has no reload of its own, where a plain reload would
  // fail.
  std::string verb = action == "reload" ? "reload-or-restart" : std::string(action);
  auto out =
      Env.Run.Run(ctx, {.Name = "systemctl", .Args = {verb, std::string(unit) + ".service"}});
  if (!out.ok()) return std::move(*out.error);
  return base::ok();
}

std::vector<Event> Monitor::Check(const base::Context& ctx) {
  std::vector<Event> events;
  // Status reads an empty list as every managed unit, so without this return an empty Watch could
  // restart services that were not put on watch.
  if (Watch.empty()) return events;
  auto states = M.Status(ctx, Watch);
  if (!states.ok()) return events;
  const base::Time now =
      base::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.wall()));
  for (const auto& s : *states) {
    if (!s.installed || s.enabled != "enabled") continue;
    if (s.active == "active" || s.active == "activating" || s.active == "reloading") continue;
    auto& tries = attempts_[s.unit];
    // Drops entries an hour old or more, so a try at minute 0 no longer counts at minute 60.
    std::erase_if(tries, [&](const base::Time& t) { return !(now - t < std::chrono::hours(1)); });
    const int n = static_cast<int>(tries.size());
    if (n < max_retries_) {
      // Recorded whatever the outcome, so a restart stopped by the configuration test uses up a
      // try too.
      tries.push_back(now);
      auto r = M.Action(ctx, s.unit, "restart");
      events.push_back({.unit = s.unit,
                        .action = "restarted",
                        .error = r.ok() ? "" : r.error().message(),
                        .at = now});
    } else if (n == max_retries_) {
      events.push_back({.unit = s.unit, .action = "gave_up", .at = now});
      // The gave_up entry counts as well: it lifts the count from 3 to 4, which matches neither
      // branch, so the unit stays quiet until an entry expires.
      tries.push_back(now);
    }
  }
  return events;
}

}  // namespace quillmar::services
