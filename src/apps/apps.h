// Applications of hosting accounts: Node.js, Python and Ruby servers that systemd runs through the
// cage launcher's app entry, each from a root-owned launch spec, reached by the web server over a
// unix socket. This package checks an account's application list, writes the specs and units,
// starts, restarts and stops them, prepares each application (sample startup file, package
// environment, server program), runs one-off package commands as the account, and reports the
// units' states, their logs and the web routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cageconf/paths.h"
#include "model/model.h"
#include "runtimes/runtimes.h"
#include "sys/sys.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::apps {

// Fixed places on the node.
inline constexpr std::string_view kRuntimesDir = "/opt/quillmar/runtimes";
// The account's folder of its applications' sockets, and root's of the names the web server
// connects to (cageconf/paths.h).
inline constexpr std::string_view kSocketsDir = cageconf::kAppSocketsDir;
inline constexpr std::string_view kWebSocketsDir = cageconf::kAppWebSocketsDir;
inline constexpr std::string_view kSpecsDir = "/etc/quillmar/apps";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kLauncher = cageconf::kLauncher;
// The launcher's exit status when a needed file or the working directory is missing.
inline constexpr int kNotReadyStatus = 78;
inline constexpr int kMaxApps = 50;

// Checks an account's whole application list (count, each application, ids, domains, routes).
base::Result<void> Validate(const model::Account& acct);
// Checks one application.
base::Result<void> ValidApp(const model::App& app);

// The display name of a language ("Node.js", "Python", "Ruby"); empty for an unknown one.
std::string_view DisplayName(std::string_view lang);

// Names and paths of an application.
std::string RuntimeDir(const model::App& app);
// The interpreter that must exist in the runtime directory (bin/node, bin/python3, bin/ruby).
std::string Interpreter(const model::App& app);
std::string AppDir(const model::Account& acct, const model::App& app);
// Python and Ruby only; empty for Node.js.
std::string PackageEnv(const model::Account& acct, const model::App& app);
// Where the application binds its socket (its PORT, or its server's bind address).
std::string SocketPath(std::string_view user, std::int64_t id);
// The name the web server connects to: the launcher's link to the socket the application bound.
std::string WebSocketPath(std::string_view user, std::int64_t id);
std::string SpecPath(std::string_view user, std::int64_t id);
std::string UnitName(std::string_view user, std::int64_t id);
std::string LogPath(std::int64_t id);

// The launch spec the cage launcher reads.
struct Spec {
  std::string user{};
  std::int64_t uid = 0;
  std::string home{};
  std::vector<std::string> argv{};
  std::vector<std::string> env{};
  std::string cwd{};
  std::string log{};
  bool apps = false;
  std::int64_t umask = 0;
  std::vector<std::string> need{};
  // "on" or "off": whether the launcher starts the program in the account's cage. The spec changes
  // with the account's cage state, and with it the running application is started again in the
  // new state. Empty (specs of older agents): the cage configuration decides.
  std::string cage{};

  // The file form: indented by two spaces, ending in a line feed.
  std::string Marshal() const;
};
BOOST_DESCRIBE_STRUCT(Spec, (), (user, uid, home, argv, env, cwd, log, apps, umask, need, cage))
constexpr auto json_options(const Spec*) {
  return std::array{json::Opt{"log", json::omitempty}, json::Opt{"apps", json::omitempty},
                    json::Opt{"umask", json::omitempty}, json::Opt{"need", json::omitempty},
                    json::Opt{"cage", json::omitempty}};
}

// The spec of the application's long-running server.
Spec ServerSpec(const model::Account& acct, const model::App& app);
// The spec of a one-off command run as the account in the application directory.
Spec ExecSpec(std::vector<std::string> argv, const model::Account& acct, const model::App& app);
// The application's unit file; web_group owns its socket directory.
std::string RenderUnit(std::string_view web_group, const model::Account& acct,
                       const model::App& app);

// One application's state as systemd reports it.
struct AppStatus {
  std::int64_t id = 0;
  std::string state{};
  std::string sub{};
  std::int64_t pid = 0;
  std::string since{};
  std::int64_t memory = 0;
  std::int64_t restarts = 0;
  bool not_ready = false;
  std::int64_t exit_code = 0;
  std::string warning{};

  bool operator==(const AppStatus&) const = default;
};
BOOST_DESCRIBE_STRUCT(AppStatus, (),
                      (id, state, sub, pid, since, memory, restarts, not_ready, exit_code, warning))
constexpr auto json_options(const AppStatus*) {
  return std::array{
      json::Opt{"sub", json::omitempty},       json::Opt{"pid", json::omitempty},
      json::Opt{"since", json::omitempty},     json::Opt{"memory", json::omitempty},
      json::Opt{"restarts", json::omitempty},  json::Opt{"not_ready", json::omitempty},
      json::Opt{"exit_code", json::omitempty}, json::Opt{"warning", json::omitempty}};
}

// One web route of a site: the URL path and the socket of the application behind it.
struct Proxy {
  std::string URI{};
  std::string Socket{};

  bool operator==(const Proxy&) const = default;
};

// The routes of the account's running, valid applications on domain, longest path first.
std::vector<Proxy> ProxiesFor(std::string_view domain, const model::Account& acct);

// Application id → warning text of the last synchronisation.
using Warnings = std::map<std::int64_t, std::string>;
// A copy of the account's warnings from its last synchronisation (empty when it has none).
Warnings WarningsOf(std::string_view user);

// The accounts, in their given order and each once, with an application on that runtime series.
std::vector<std::string> RuntimeUsers(const std::vector<model::Account>& accounts,
                                      std::string_view lang, std::string_view series);

// Who uses each runtime series: the applications of the stored accounts.
class StoredRuntimeUsage final : public runtimes::Usage {
 public:
  explicit StoredRuntimeUsage(const state::Store& store) : store_(store) {}
  std::vector<std::string> UsersOf(std::string_view lang, std::string_view series) const override;

 private:
  const state::Store& store_;
};

// Reads the end of a log file of an account.
class LogReader {
 public:
  virtual ~LogReader() = default;
  // The last bytes of the file at path (relative to the account's home).
  virtual base::Result<std::string> Tail(const base::Context& ctx, const model::Account& acct,
                                         const std::string& path, std::int64_t bytes) const = 0;
};

// The agent's reader: a file-manager child running as the account; a file not written yet
// reads as "".
const LogReader& FileManagerLogs();

class Manager {
 public:
  explicit Manager(const sys::Env& env, const LogReader& logs = FileManagerLogs())
      : Env(env), logs_(&logs) {}

  // The command runner and file environment.
  const sys::Env& Env;

  // Brings the account's specs and units in line with its list and starts, restarts or stops
  // each application. The warnings are stored for Status as well.
  base::Result<Warnings> Sync(const base::Context& ctx, std::string_view web_group,
                              const model::Account& acct) const;
  // Removes the units on disk of applications the account no longer has.
  base::Result<void> Prune(const base::Context& ctx, const model::Account& acct) const;
  // Removes every application of the user, its specs and its socket directory.
  base::Result<void> RemoveAll(const base::Context& ctx, std::string_view user) const;

  // Writes a missing startup file and installs a missing package environment or server. The
  // first member tells whether a step ran.
  base::Partial<bool> Setup(const base::Context& ctx, const model::Account& acct,
                            const model::App& app) const;
  // Runs one package action (install, script, package) as the account; returns its output.
  base::Partial<std::string> Exec(const base::Context& ctx, std::string_view action,
                                  std::string_view arg, const model::Account& acct,
                                  const model::App& app) const;
  // Exec for the account's own request: refused while the account is suspended ("account is
  // suspended"); a failure's message is followed by the action's output, when there is any, on
  // the next line.
  base::Result<std::string> ExecAction(const base::Context& ctx, std::string_view action,
                                       std::string_view arg, const model::Account& acct,
                                       const model::App& app) const;

  // The state of every application of the account, in list order. Never fails.
  std::vector<AppStatus> StatusOf(const base::Context& ctx, const model::Account& acct) const;
  // Installs a runtime series with rt, then restarts the running applications on it (not those
  // of suspended accounts) so that they move to the new build; a failed restart is not reported.
  base::Result<runtimes::Installed> InstallRuntime(const base::Context& ctx,
                                                   const runtimes::Manager& rt,
                                                   const state::Store& store, std::string_view lang,
                                                   std::string_view series) const;
  base::Result<void> Restart(const base::Context& ctx, std::int64_t id,
                             const model::Account& acct) const;
  // The end of the application's log; a log not written yet gives "".
  base::Result<std::string> Log(const base::Context& ctx, std::int64_t id, std::int64_t bytes,
                                const model::Account& acct) const;

  // Runs argv of spec through the launcher with a one-off spec that exists only meanwhile.
  base::Partial<std::string> exec(const base::Context& ctx, std::chrono::nanoseconds limit,
                                  const Spec& spec) const;
  // The ids of the user's application units in the unit directory, ascending.
  std::vector<std::int64_t> unitsOnDisk(std::string_view user) const;

 private:
  base::Result<void> remove(const base::Context& ctx, std::string_view user,
                            const std::vector<std::int64_t>& ids) const;

  const LogReader* logs_;
};

namespace internal {

std::vector<std::string> baseEnv(const model::Account& acct, const model::App& app);
// NAME=VALUE, by name in byte order.
std::vector<std::string> userEnv(const model::App& app);
// The id of an application unit file name of user; 0 when it is none.
std::int64_t unitID(std::string_view user, std::string_view name);
// The last n lines of the trimmed text.
std::string lastLines(std::string_view text, std::size_t n);
// The sample startup file of the application.
std::string sample(const model::App& app);
// 12 lowercase hexadecimal characters from a secure random source.
std::string randHex();
void setWarnings(std::string_view user, Warnings w);
// The systemctl show output of one unit as its record (id and warning aside).
void parseShow(std::string_view out, AppStatus& st);
// The trimmed output of a one-off command: stdout, a line feed and stderr; of a longer one "…"
// and its last 65536 bytes.
std::string commandOutput(std::string_view out, std::string_view err);
// The argument vector of a package action, or its refusal.
base::Result<std::vector<std::string>> actionCommand(std::string_view action, std::string_view arg,
                                                     const model::Account& acct,
                                                     const model::App& app);

}  // namespace internal
}  // namespace quillmar::apps
