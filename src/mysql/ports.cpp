#include "mysql/ports.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "sys/files.h"
#include "sys/ports.h"

namespace quillmar::mysql {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kService = "mariadb.service";
// One move of the server's ports at a time: the agent's start and its monitor's retry of a failed
// move may meet a job's restart of the server.
std::mutex moving;

constexpr std::string_view kTCPUnitName = "mariadb.socket";
constexpr std::string_view kUnixUnitName = "mariadb-unix.socket";
constexpr const char* kUnitDirs[] = {"/etc/systemd/system", "/usr/lib/systemd/system",
                                     "/lib/systemd/system"};
// The folders of option files the server's configuration includes: Debian's, the RHEL family's.
constexpr std::string_view kServerOptionDirs[] = {"/etc/mysql/mariadb.conf.d", "/etc/my.cnf.d"};

// The server options that decide its listeners; the last of each name counts.
struct ListenOptions {
  std::string port, bind, socket;
  bool skip_networking = false;
};

// A boolean option's value as the server reads it: none, 1, ON or TRUE is set.
bool truthy(std::string_view v) {
  const std::string l = base::to_lower_ascii(v);
  return l.empty() || l == "1" || l == "on" || l == "true";
}

ListenOptions readOptions(std::string_view options) {
  ListenOptions o;
  for (const auto& raw : base::split(options, "\n")) {
    std::string line = base::trim_space(raw);
    if (!line.starts_with("--")) continue;
    line.erase(0, 2);
    if (line.starts_with("loose-") || line.starts_with("loose_")) line.erase(0, 6);
    const auto eq = line.find('=');
    std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    for (char& c : name) c = c == '_' ? '-' : c;
    if (name == "port") {
      o.port = value;
    } else if (name == "bind-address") {
      o.bind = value;
    } else if (name == "socket") {
      o.socket = value;
    } else if (name == "skip-networking") {
      o.skip_networking = truthy(value);
    } else if (name == "networking") {
      o.skip_networking = !truthy(value);
    }
  }
  return o;
}

// Where the server's TCP port is held: by its units, both loopback families always, then the
// addresses bind-address names; by the server itself (units false: none yet, or a move that
// failed), those it names alone, "localhost" standing for both loopback families. A wildcard of
// both families (a bare port in the unit, taken by one socket for IPv6 and IPv4) covers every
// other address; 0.0.0.0 covers the IPv4 ones.
Result<ServerTCPPort> serverPort(const ListenOptions& o, bool units = true) {
  ServerTCPPort p;
  if (!o.port.empty()) {
    auto n = base::parse_int(o.port);
    if (!n.ok() || n.value() < 0 || n.value() > 65535) {
      return Error(fmt::format("port {}: not a port number", o.port));
    }
    if (n.value() > 0) p.port = static_cast<int>(n.value());
  }
  if (o.skip_networking) return p;
  bool every = base::trim_space(o.bind).empty(), every4 = false;
  std::vector<std::string> v4, v6;
  if (units) v4 = {"127.0.0.1"}, v6 = {"::1"};
  auto add = [](std::vector<std::string>& list, std::string a) {
    for (const auto& have : list) {
      if (have == a) return;
    }
    list.push_back(std::move(a));
  };
  for (const auto& part : base::split(o.bind, ",")) {
    std::string a = base::trim_space(part);
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    if (a.empty()) continue;
    if (a == "*" || a == "::") {
      every = true;
    } else if (a == "0.0.0.0") {
      every4 = true;
    } else if (base::to_lower_ascii(a) == "localhost") {
      add(v4, "127.0.0.1");
      add(v6, "::1");
    } else if (auto ip = base::parse_ip(a)) {
      const std::string text = base::to_string(*ip);
      if (ip->to4()) {
        add(v4, text);
      } else {
        add(v6, text);
      }
    } else {
      return Error(fmt::format(
          "bind-address {}: the socket units listen on addresses, give the server one", a));
    }
  }
  if (every) {
    p.addresses = {"0.0.0.0", "::"};
    return p;
  }
  if (every4) v4 = {"0.0.0.0"};
  p.addresses = std::move(v4);
  p.addresses.insert(p.addresses.end(), v6.begin(), v6.end());
  return p;
}

// The ListenStream values of the server's TCP port.
std::vector<std::string> tcpListens(const ServerTCPPort& p) {
  std::vector<std::string> out;
  for (const auto& a : p.addresses) {
    if (a == "::") return {std::to_string(p.port)};
    out.push_back(a.find(':') == std::string::npos ? fmt::format("{}:{}", a, p.port)
                                                   : fmt::format("[{}]:{}", a, p.port));
  }
  return out;
}

// Whether the node runs MariaDB under systemd.
bool hasService(const sys::Env& env) {
  for (const char* dir : kUnitDirs) {
    if (env.Exists(fmt::format("{}/{}", dir, kService))) return true;
  }
  return false;
}

Result<void> systemctl(const base::Context& ctx, const sys::Env& env,
                       std::vector<std::string> args) {
  auto r =
      env.Run.Run(ctx, execx::Cmd{.Name = "systemctl", .Args = std::move(args), .Timeout = 120s});
  if (!r.ok()) return std::move(*r.error);
  return base::ok();
}

// The highest TCP port of a socket unit's ListenStream lines, or 0.
int highestPort(std::string_view unit) {
  int high = 0;
  for (const auto& line : base::split(unit, "\n")) {
    if (!line.starts_with("ListenStream=")) continue;
    const std::string_view v = std::string_view(line).substr(
        line.rfind(':') == std::string::npos ? std::string_view("ListenStream=").size()
                                             : line.rfind(':') + 1);
    if (auto port = base::parse_int(v); port.ok() && *port > high && *port < 65536) {
      high = static_cast<int>(*port);
    }
  }
  return high;
}

// The server's options file of the node's own: the folder of option files the server's
// configuration includes (Debian's, the RHEL family's), or "" where the node has neither.
std::string serverOptionsPath(const sys::Env& env) {
  for (const std::string_view dir : kServerOptionDirs) {
    if (env.Exists(std::string(dir))) return fmt::format("{}/{}", dir, kServerOptionsName);
  }
  return "";
}

// The TCP port's unit is down (stopped by hand, or failed to start) while an account holds the
// port: the server cannot start again until that socket goes, and would meanwhile leave the port
// to the account. Its sockets end, also those only bound (a socket bound without SO_REUSEADDR is
// enough), and the unit takes the port again. Nothing where no account holds it. Whether the unit
// was started.
Result<bool> recoverPort(const base::Context& ctx, const sys::Env& env,
                         std::string_view server_options, std::vector<std::string>* ended) {
  auto active = env.Run.Run(ctx, execx::Cmd{.Name = "systemctl",
                                            .Args = {"is-active", std::string(kTCPUnitName)},
                                            .Timeout = 30s});
  if (base::trim_space(active.value.Stdout) == "active") return false;
  const ServerTCPPort port = QM_TRY(ServerTCPListen(server_options));
  const sys::PortHandoverGuard guard(ctx, env, port.port);
  auto gone = sys::EndAccountListeners(ctx, env, port.port, port.addresses, true);
  if (!gone) return base::wrap("the database port", std::move(gone).error());
  if (gone->empty()) return false;
  if (ended) ended->insert(ended->end(), gone->begin(), gone->end());
  auto held = sys::HoldPortFromAccounts(ctx, env, port.port, port.addresses, [&] {
    return systemctl(ctx, env, {"start", std::string(kTCPUnitName)});
  });
  if (!held) return base::wrap("the database port", std::move(held).error());
  for (auto& h : *held) {
    if (ended && std::find(ended->begin(), ended->end(), h) == ended->end()) {
      ended->push_back(std::move(h));
    }
  }
  return true;
}

// Writes the units; with a change, the server restarts on them (started again only when it ran,
// unless start is set). Whether they changed. A failure on the way puts the old units back and
// the server as it was, so that the next call tries again. The accounts' listeners the move ended
// are added to ended. With recover, units already in place get their TCP port back from an
// account (recoverPort).
Result<bool> holdPorts(const base::Context& ctx, const sys::Env& env, bool start,
                       std::vector<std::string>* ended, bool recover) {
  const std::scoped_lock lock(moving);
  auto defaults = env.Run.Run(
      ctx, execx::Cmd{.Name = "my_print_defaults", .Args = {"--mysqld"}, .Timeout = 30s});
  if (!defaults.ok()) return base::wrap("my_print_defaults --mysqld", std::move(*defaults.error));
  const ServerSocketUnits units = QM_TRY(RenderServerSocketUnits(defaults.value.Stdout));
  const auto differs = [](std::string_view path, std::string_view text) {
    auto cur = sys::ReadFile(std::string(path), sys::kTextFileCap);
    return !cur.ok() || *cur != text;
  };
  // The socket units in the order they start, and whether each changed.
  std::vector<std::pair<std::string_view, bool>> sockets;
  if (!units.tcp.empty()) sockets.emplace_back(kTCPUnitName, differs(kTCPSocketUnit, units.tcp));
  sockets.emplace_back(kUnixUnitName, differs(kUnixSocketUnit, units.unix_socket));
  const std::string options_path = serverOptionsPath(env);
  const bool options_changed = !options_path.empty() && differs(options_path, kServerOptions);
  bool changed = differs(kServerSocketsDropIn, units.drop_in) || options_changed;
  for (const auto& s : sockets) changed = changed || s.second;
  if (!changed) {
    if (!recover || units.tcp.empty()) return false;
    return recoverPort(ctx, env, defaults.value.Stdout, ended);
  }

  sys::Tx tx = env.Begin();
  auto written = [&]() -> Result<void> {
    if (!units.tcp.empty()) QM_CHECK(tx.WriteFile(std::string(kTCPSocketUnit), units.tcp, 0644));
    QM_CHECK(tx.WriteFile(std::string(kUnixSocketUnit), units.unix_socket, 0644));
    if (options_changed) QM_CHECK(tx.WriteFile(options_path, std::string(kServerOptions), 0644));
    return tx.WriteFile(std::string(kServerSocketsDropIn), units.drop_in, 0644);
  }();
  if (!written) {
    (void)tx.Rollback();
    return std::move(written).error();
  }
  QM_CHECK(systemctl(ctx, env, {"daemon-reload"}));
  auto active = env.Run.Run(
      ctx, execx::Cmd{
               .Name = "systemctl", .Args = {"is-active", std::string(kService)}, .Timeout = 30s});
  const bool ran = base::trim_space(active.value.Stdout) == "active";
  // Until the server runs on the units, where the TCP port changes hands (a unit kept as it is
  // holds it throughout), only root binds the port: an account can neither take an address the
  // server let go of nor one the unit is about to take. It stays up over a failed move's undoing
  // until the server is about to bind its port itself (as its own user, it may not while the port
  // is privileged).
  const bool tcp_moves = !units.tcp.empty() && sockets.front().second;
  std::optional<sys::PortHandoverGuard> guard;
  guard.emplace(ctx, env, tcp_moves ? highestPort(units.tcp) : 0);
  // The server lets go of what it bound itself (or of the sockets it was given) before the units
  // take their addresses; a port the unit keeps is never let go of.
  // Whether the server was stopped for the move: until then it runs on what it had, and a failure
  // leaves it so (a socket unit stopped in the undoing would stop it too: the new drop-in has it
  // require the units, and only the server's own start could take its port back then).
  bool stopped = false;
  auto moved = [&]() -> Result<void> {
    std::optional<ServerTCPPort> port;
    if (tcp_moves) {
      // An account that holds an address the unit is to take (the loopback family the server
      // leaves free, or the port while the server is down) would make the unit fail, and the
      // server bind its port itself again: its sockets end first (a server left as it was where
      // they cannot), again right before the unit starts, and it cannot make new ones while the
      // guard is up.
      port = QM_TRY(ServerTCPListen(defaults.value.Stdout));
      auto gone = sys::EndAccountListeners(ctx, env, port->port, port->addresses);
      if (!gone) return base::wrap("the database port", std::move(gone).error());
      if (ended) ended->insert(ended->end(), gone->begin(), gone->end());
    }
    stopped = true;
    QM_CHECK(systemctl(ctx, env, {"stop", std::string(kService)}));
    for (const auto& [name, unit_changed] : sockets) {
      QM_CHECK(systemctl(ctx, env, {"enable", std::string(name)}));
      const std::string verb = unit_changed ? "restart" : "start";
      if (port && name == kTCPUnitName) {
        auto held = sys::HoldPortFromAccounts(ctx, env, port->port, port->addresses, [&] {
          return systemctl(ctx, env, {verb, std::string(name)});
        });
        if (!held) return std::move(held).error();
        for (auto& h : *held) {
          if (ended && std::find(ended->begin(), ended->end(), h) == ended->end()) {
            ended->push_back(std::move(h));
          }
        }
      } else {
        QM_CHECK(systemctl(ctx, env, {verb, std::string(name)}));
      }
    }
    if (ran || start) QM_CHECK(systemctl(ctx, env, {"start", std::string(kService)}));
    return base::ok();
  }();
  if (!moved) {
    if (stopped) {
      for (const auto& [name, unit_changed] : sockets) {
        if (unit_changed) (void)systemctl(ctx, env, {"stop", std::string(name)});
      }
    }
    (void)tx.Rollback();
    (void)systemctl(ctx, env, {"daemon-reload"});
    guard.reset();
    if (ran && stopped) (void)systemctl(ctx, env, {"start", std::string(kService)});
    return std::move(moved).error();
  }
  return true;
}

}  // namespace

Result<ServerSocketUnits> RenderServerSocketUnits(std::string_view server_options) {
  const ListenOptions o = readOptions(server_options);
  if (o.socket.empty() || !o.socket.starts_with('/')) {
    return Error(
        o.socket.empty()
            ? "the MariaDB server's configuration names no socket (my_print_defaults "
              "--mysqld); set socket in its [mysqld] section"
            : fmt::format("the MariaDB server's socket {} is not an absolute path", o.socket));
  }
  ServerSocketUnits u;
  std::string sockets(kUnixUnitName);
  if (!o.skip_networking) {
    const std::vector<std::string> listens = tcpListens(QM_TRY(serverPort(o)));
    std::string lines;
    for (const auto& l : listens) lines += "ListenStream=" + l + "\n";
    u.tcp = fmt::format(
        "# Managed by Quillmar: the MariaDB server's TCP port, on both loopback families and on\n"
        "# the addresses of its bind-address, held while the server restarts, so that no local\n"
        "# account can take it. Written from the server's options.\n"
        "[Unit]\n"
        "Description=MariaDB database server TCP port\n"
        "\n"
        "[Socket]\n"
        "{}"
        "BindIPv6Only=both\n"
        "Service={}\n"
        "\n"
        "[Install]\n"
        "WantedBy=sockets.target\n",
        lines, kService);
    sockets = fmt::format("{} {}", kTCPUnitName, kUnixUnitName);
  }
  u.unix_socket = fmt::format(
      "# Managed by Quillmar: the MariaDB server's unix socket (its socket option), held while\n"
      "# the server restarts. Written from the server's options.\n"
      "[Unit]\n"
      "Description=MariaDB database server unix socket\n"
      "\n"
      "[Socket]\n"
      "ListenStream={}\n"
      "SocketUser=mysql\n"
      "SocketGroup=mysql\n"
      "SocketMode=0777\n"
      "Service={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      o.socket, kService);
  u.drop_in = fmt::format(
      "# Managed by Quillmar: the server is given its listening sockets by its socket units at\n"
      "# every start, and never starts without them.\n"
      "[Unit]\n"
      "Requires={0}\n"
      "After={0}\n"
      "\n"
      "[Service]\n"
      "Sockets={0}\n",
      sockets);
  return u;
}

Result<ServerTCPPort> ServerTCPListen(std::string_view server_options) {
  return serverPort(readOptions(server_options));
}

Result<ServerTCPPort> NodeServerTCPListen(const base::Context& ctx, const sys::Env& env) {
  auto defaults = env.Run.Run(
      ctx, execx::Cmd{.Name = "my_print_defaults", .Args = {"--mysqld"}, .Timeout = 30s});
  if (!defaults.ok()) return base::wrap("my_print_defaults --mysqld", std::move(*defaults.error));
  const ListenOptions o = readOptions(defaults.value.Stdout);
  bool units = false;
  if (hasService(env)) {
    auto active = env.Run.Run(ctx, execx::Cmd{.Name = "systemctl",
                                              .Args = {"is-active", std::string(kTCPUnitName)},
                                              .Timeout = 30s});
    units = base::trim_space(active.value.Stdout) == "active";
  }
  return serverPort(o, units);
}

Result<bool> HoldServerPorts(const base::Context& ctx, const sys::Env& env,
                             std::vector<std::string>* ended) {
  if (!hasService(env)) return false;
  return holdPorts(ctx, env, false, ended, true);
}

Result<void> RestartServer(const base::Context& ctx, const sys::Env& env) {
  if (hasService(env) && QM_TRY(holdPorts(ctx, env, true, nullptr, false))) return base::ok();
  return systemctl(ctx, env, {"restart", "mariadb"});
}

}  // namespace quillmar::mysql
