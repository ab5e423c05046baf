// The web terminal: an interactive login shell inside a caged account's cage, in the browser.
//
// The controller registers the SHA-256 of a one-time secret with Issue (job terminal.ticket); the
// browser opens a WebSocket at /panel/terminal/ws?t=<secret> through the panel front, which
// forwards it here (kSocketPath). The server redeems the ticket once, opens a pseudo-terminal,
// starts the cage launcher's login-shell entry as the account on it and relays bytes until the
// browser closes, the shell exits, 30 minutes pass without input or 8 hours in all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpserver/handler.h"
#include "httpserver/server.h"

namespace quillmar::terminal {

// Where the agent's terminal server listens and the panel front reaches it: a unix socket in a
// directory only root may enter, so that no account can take the address or connect to it.
inline constexpr std::string_view kSocketPath = "/run/quillmar/terminal/terminal.sock";

// The identity a terminal runs as.
struct Account {
  int64_t UID = 0;
  int64_t GID = 0;
};

// Who may open a terminal, and how its shell starts.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Whether the account may open a terminal, and as which user and group.
  virtual base::Result<Account> Lookup(const std::string& name) const = 0;
  // Starts the shell on the terminal slave (without waiting for it); returns its process id. The
  // shell leads a session of its own.
  virtual base::Result<pid_t> Spawn(const Account& acct, int slave) const = 0;
};

// The agent's shell host: caged accounts with shell access, read from the cage configuration,
// and the cage launcher's login-shell entry started as the account.
class CagedShells final : public ShellHost {
 public:
  std::string Shell = "/usr/local/sbin/quillmar-cage-shell";
  std::string ConfigPath = "/etc/quillmar/cage.json";

  // "terminal needs a caged account", "shell access is disabled for <name>", or the cage
  // configuration reader's error.
  base::Result<Account> Lookup(const std::string& name) const override;
  // Shell as argv ["-quillmar-cage-shell"], environment TERM=xterm-256color and LANG=C.UTF-8,
  // in "/", standard streams on the slave as controlling terminal, in a new session, with the
  // account's uid and gid and the supplementary groups [gid].
  base::Result<pid_t> Spawn(const Account& acct, int slave) const override;
};

// A pseudo-terminal pair; the slave belongs to uid and gid (mode 0620) when we are root.
struct PTY {
  int master = -1;
  int slave = -1;
};
base::Result<PTY> OpenPTY(int64_t uid, int64_t gid);
base::Result<void> SetSize(int master, int cols, int rows);

class Server {
 public:
  // log may be null (no session lines).
  explicit Server(const ShellHost& host, const base::Logger* log = nullptr,
                  const base::Clock& clock = base::real_clock());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::chrono::nanoseconds TicketTTL = std::chrono::seconds(60);
  std::chrono::nanoseconds Idle = std::chrono::minutes(30);
  std::chrono::nanoseconds MaxLife = std::chrono::hours(8);
  // How long a shell has after SIGHUP before it is killed.
  std::chrono::nanoseconds KillWait = std::chrono::seconds(3);
  int PerUser = 3;
  int Total = 64;

  // Registers a pending ticket: the account name, the SHA-256 of the browser's secret in
  // lower-case hex. Errors: the user-name validator's, "invalid ticket", the host's Lookup error,
  // "too many pending terminal sessions".
  base::Result<void> Issue(std::string_view name, std::string_view hash);

  // Listens on addr: a unix socket (an absolute path, kSocketPath; port 0 is returned) in a
  // directory made or kept root's own, mode 0700, and taking connections from root only; or TCP
  // "host:port" (returns the port). Connections are capped in all and per client, and those that
  // have sent no request yet make room for new ones.
  base::Result<int> Listen(std::string_view addr);
  // Serves until ctx ends (after Listen); the end by ctx is success.
  base::Result<void> Serve(const base::Context& ctx);
  // Listen, then Serve.
  base::Result<void> Serve(const base::Context& ctx, std::string_view addr);

  // Answers one request (a session runs inside it until it ends).
  httpserver::Response ServeHTTP(const base::Context& ctx, const httpserver::Request& req);

  // Sessions open now (for tests and the agent's status).
  int Open() const;

  // Ends the account's open sessions (as the browser closing would, with the reason given to the
  // browser) and drops its pending tickets; for a suspended or removed account.
  void EndSessions(std::string_view name, std::string_view reason);
  // Ends the open sessions and drops the pending tickets of every account that the host no longer
  // lets open a terminal (shell access taken away, no longer caged, gone from the cage), each with
  // the host's refusal as the reason; for an account changed or all accounts synced again.
  void EndRevoked();

 private:
  struct Ticket {
    std::string user;
    Account acct;
    base::Clock::Steady::time_point expires;
  };
  base::Result<std::pair<std::string, Account>> take(std::string_view secret);
  void release(const std::string& name);
  void session(httpserver::RawConn& conn, const std::string& name, const Account& acct);

  const ShellHost& host_;
  const base::Logger* log_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket> tickets_;
  std::map<std::string, int> active_;
  // Open sessions by account: each one's finishing step, called with a reason.
  struct Live {
    std::string user;
    std::function<void(std::string_view)> end;
  };
  std::map<uint64_t, Live> live_;
  uint64_t next_live_ = 0;
  int total_ = 0;
  std::unique_ptr<httpserver::Server> http_;
};

}  // namespace quillmar::terminal
