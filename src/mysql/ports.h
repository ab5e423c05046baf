// The MariaDB server's listening sockets, held by systemd socket units: its TCP port on both
// loopback families (and on the addresses its bind-address names) and its unix socket stay open
// while the server stops and starts again, and the server gets them at every start (socket
// activation). No local account can bind the port in between, nor on the loopback family the
// server itself would leave free ([::1] when it binds 127.0.0.1), and answer its clients.
//
// Two units, so that a new unix socket path (the cage set-up moves it) never lets go of the TCP
// port: mariadb.socket (the TCP port; it takes the place of the package's unit of that name) and
// mariadb-unix.socket, and a drop-in that has mariadb.service require both and take their
// sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sys/sys.h"

namespace quillmar::mysql {

inline constexpr std::string_view kTCPSocketUnit = "/etc/systemd/system/mariadb.socket";
inline constexpr std::string_view kUnixSocketUnit = "/etc/systemd/system/mariadb-unix.socket";
inline constexpr std::string_view kServerSocketsDropIn =
    "/etc/systemd/system/mariadb.service.d/quillmar-sockets.conf";

// The node's own options of the server, in the folder of option files its configuration includes
// (/etc/mysql/mariadb.conf.d on Debian, /etc/my.cnf.d on the RHEL family), read last.
inline constexpr std::string_view kServerOptionsName = "zz-quillmar-server.cnf";
// Symbolic links off: the server ignores DATA DIRECTORY and INDEX DIRECTORY (warning 1618), and
// no table file of an account's lands outside the data directory (in /dev/shm, /tmp, a home).
inline constexpr std::string_view kServerOptions =
    "# Managed by Quillmar: no table file outside the data directory. With symbolic links off\n"
    "# the server ignores DATA DIRECTORY and INDEX DIRECTORY.\n"
    "[mysqld]\n"
    "symbolic-links=0\n";

// The three files' texts.
struct ServerSocketUnits {
  // Empty when the server takes no TCP connections (skip-networking).
  std::string tcp{};
  std::string unix_socket{};
  std::string drop_in{};
};

// The units for a server with these options, as `my_print_defaults --mysqld` prints them (one
// "--name=value" a line; the last of a name counts): port (3306 when unset or 0), bind-address
// (a comma-separated list of addresses; unset, "*" or "::" is every address of both families),
// skip-networking and socket (required). Fails for a host name other than localhost in
// bind-address and for a socket that is missing or not an absolute path.
base::Result<ServerSocketUnits> RenderServerSocketUnits(std::string_view server_options);

// Where the server takes TCP connections: its port (3306 when unset or 0) and the addresses its
// socket unit holds the port on, "0.0.0.0" and "::" standing for every address of their family.
// No addresses with skip-networking: the port is still the one the server's clients know.
struct ServerTCPPort {
  int port = 3306;
  std::vector<std::string> addresses{};
};

// Where a server with these options (read as RenderServerSocketUnits reads them) takes TCP
// connections. Fails where RenderServerSocketUnits fails for its TCP port.
base::Result<ServerTCPPort> ServerTCPListen(std::string_view server_options);
// Where the node's server takes TCP connections now, from my_print_defaults --mysqld: where its
// socket unit holds the port while the unit is active; otherwise (no units yet, or a move onto them
// that failed) where the server binds it itself, the addresses bind-address names alone.
base::Result<ServerTCPPort> NodeServerTCPListen(const base::Context& ctx, const sys::Env& env);

// Makes the server's sockets held by its units: writes them from the server's options (and the
// node's own options, kServerOptions, where the node has a folder of option files), and when they
// changed reloads systemd, stops the server, (re)starts the changed socket units and starts the
// server again if it ran. Whether anything changed; false without a change where the node has no
// mariadb.service. An agent does this at start, before any job can reach the server. With nothing
// to change, a TCP port unit that is down while an account holds its port (the administrator
// stopped the server and its units, and an account bound the port: the server cannot start again)
// gets its port back, the account's sockets ended, and is started again; true then. While the TCP
// port changes hands only root binds it, and an account's listener on an address the unit is to
// take is ended first (sys::EndAccountListeners); those ended are added to ended where given.
base::Result<bool> HoldServerPorts(const base::Context& ctx, const sys::Env& env,
                                   std::vector<std::string>* ended = nullptr);

// Restarts the server after a change of its options, with its socket units brought in line with
// them first (a new socket path): the TCP port stays held throughout. A node without
// mariadb.service gets a plain "systemctl restart mariadb".
base::Result<void> RestartServer(const base::Context& ctx, const sys::Env& env);

}  // namespace quillmar::mysql
