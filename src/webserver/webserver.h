// The web-server side of hosting: one driver per web-server flavour behind one interface, the
// per-site render records they all render from, and the transactional apply that writes an
// account's files, lets the server test them, reloads it or puts every touched file back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "apps/apps.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "php/ini.h"
#include "sys/sys.h"

namespace quillmar::webserver {

// One web route of an application: requests for URI and below go to the unix socket.
using Proxy = apps::Proxy;
// php.ini values as key and value pairs.
using IniPairs = std::vector<php::IniPair>;

// What the web configuration takes from the PHP and application managers.
class Sources {
 public:
  virtual ~Sources() = default;
  // The PHP-FPM socket of the account for a PHP version ("8.3").
  virtual std::string Socket(const std::string& version, const model::Account& account) const = 0;
  // The lsphp program of the account for a PHP version.
  virtual std::string LSPHPPath(const std::string& version,
                                const model::Account& account) const = 0;
  // The effective php.ini values of a site: the account with the site's accepted overrides.
  virtual php::Ini EffectiveIni(const model::Account& account, const model::Site& site,
                                const model::NodeSettings& settings) const = 0;
  // The site's own accepted php.ini overrides, sorted by key.
  virtual IniPairs SiteOverrides(const model::Account& account, const model::Site& site) const = 0;
  // The application routes of a domain of the account, longest URI first.
  virtual std::vector<Proxy> ProxiesFor(const std::string& domain,
                                        const model::Account& account) const = 0;
};

// The look-ups of the PHP and application managers.
const Sources& DefaultSources();

// A directory of a site that asks for a user name and password.
struct ProtectedDir {
  // The URI of the directory with a trailing slash; "/" guards the whole site.
  std::string URI{};
  // Its password file, HOME/.htpasswds/DIR/passwd.
  std::string PasswdFile{};
};

// The render record of one site, from which every flavour renders its text.
struct View {
  std::string User{};
  std::string Home{};
  std::string Domain{};
  // Absolute; the common suspended-page directory for a suspended account.
  std::string DocRoot{};
  std::string PHP{};
  std::string Socket{};
  std::string LSPHP{};
  // Server names, the primary name first.
  std::vector<std::string> Names{};
  // The site asks for TLS and its certificate and key both exist.
  bool SSL = false;
  bool ForceHTTPS = false;
  bool Suspended = false;
  std::string Cert{};
  std::string Key{};
  std::string AccessLog{};
  std::string ErrorLog{};
  php::Ini Ini{};
  IniPairs SiteIni{};
  bool ModSecOff = false;
  // nginx's ModSecurity connector is installed.
  bool NginxModSec = false;
  std::vector<model::Redirect> Redirects{};
  std::vector<Proxy> Apps{};
  bool Shield = false;
  std::vector<std::string> AIBots{};
  // The shield's relay key (shield/relay_key.h), filled by a flavour whose site files hold the
  // shield's rules and no account can read them (BuildViews leaves it empty).
  std::string ShieldKey{};
  // Filled by every flavour as it renders the account (BuildViews leaves it empty): the site's
  // protected directories, a whole-site guard first, then by URI.
  std::vector<ProtectedDir> Protected{};
};

// The constant facts of a web-server flavour.
struct Traits {
  // Flavours of one family read the same configuration files.
  std::string family{};
  // The name stored in the node setting web_server, also used in messages.
  std::string name{};
  // The systemd unit that runs the server.
  std::string service{};
  // PHP runs in PHP-FPM pools.
  bool uses_fpm = false;
  // The group the server runs as; PHP-FPM sockets are made reachable for it.
  std::string web_group{};
};

// The interface every web-server flavour implements. A driver is cheap: ask Get for a new one,
// with the node's current web_server, each time one is needed.
class Driver {
 public:
  Driver(const sys::Env& env, const Sources& sources, Traits traits)
      : env_(&env), sources_(&sources), traits_(std::move(traits)) {}
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Makes the running server read the configuration on disk.
  virtual base::Result<void> Reload(const base::Context& ctx) = 0;
  // Removes the account's configuration files inside the transaction.
  virtual base::Result<void> RemoveAccount(sys::Tx& tx, const model::Account& account) = 0;
  // Writes the account's configuration files inside the transaction.
  virtual base::Result<void> SyncAccount(sys::Tx& tx, const model::Account& account,
                                         const model::NodeSettings& settings) = 0;
  // Writes or removes the flavour's node-wide files inside the transaction.
  virtual base::Result<void> SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                        const model::NodeSettings& settings) = 0;
  // Checks the configuration on disk with the server's own test.
  virtual base::Result<void> Test(const base::Context& ctx) = 0;

  const Traits& traits() const { return traits_; }
  std::string Family() const { return traits_.family; }
  std::string Name() const { return traits_.name; }
  std::string Service() const { return traits_.service; }
  bool UsesFPM() const { return traits_.uses_fpm; }
  std::string WebGroup() const { return traits_.web_group; }

  const sys::Env& env() const { return *env_; }
  const Sources& sources() const { return *sources_; }

 private:
  const sys::Env* env_;
  const Sources* sources_;
  Traits traits_;
};

// Offered by a flavour that runs more than one unit.
class MultiService {
 public:
  virtual ~MultiService() = default;
  virtual std::vector<std::string> Services() const = 0;
};

// Offered by a flavour whose node-wide files need their own removal.
class GlobalCleaner {
 public:
  virtual ~GlobalCleaner() = default;
  virtual base::Result<void> CleanGlobal(sys::Tx& tx) = 0;
};

// The driver of a flavour, by its exact name: "nginx", "apache", "litespeed", "nginx-apache" or
// "openlitespeed". Any other name fails with `unknown web server "NAME"`. The driver keeps a
// reference to sources.
base::Result<std::unique_ptr<Driver>> Get(const sys::Env& env, std::string_view name,
                                          const Sources& sources = DefaultSources());

// The units the flavour runs: its own list when it has one, else its one Service.
std::vector<std::string> Services(const Driver& driver);

// The certificate and key paths of a site name.
std::pair<std::string, std::string> CertPaths(std::string_view name);

// The views of an account's sites, in site order. Reads the file system only to see whether files
// exist. The first invalid user name, host, PHP version, document root, alias or redirect ends the
// call with its error (a redirect's prefixed with the domain and ": ").
base::Result<std::vector<View>> BuildViews(const sys::Env& env, const model::Account& account,
                                           const model::NodeSettings& settings,
                                           const Sources& sources);

// Checks one redirect rule; the values a Redirect may hold.
base::Result<void> ValidRedirect(std::string_view path, std::string_view target, int64_t code,
                                 std::string_view www, bool wildcard);

// Writes one account's files (or removes them, with remove set) and the flavour's node-wide files
// in one transaction. When something changed, the sites' log directory is made when missing and
// the server tests the result: a failure puts every touched file back and reads "NAME config test
// failed, changes rolled back: ..."; a pass reloads the server. accounts is the full list as it
// is after the change. The shield's site list is not touched: the accounts side refreshes it
// (UpdateShieldSites) once the change is stored.
base::Result<void> Apply(const base::Context& ctx, Driver& driver, const sys::Env& env,
                         const std::vector<model::Account>& accounts, bool remove,
                         const model::Account& account, const model::NodeSettings& settings);

// Writes several accounts' files in one transaction with one test (after making the log
// directory, as Apply does) and one reload; no node-wide files and no shield list.
base::Result<void> ApplyMany(const base::Context& ctx, Driver& driver, const sys::Env& env,
                             const std::vector<model::Account>& accounts,
                             const model::NodeSettings& settings);

// What a switch from the running web server to another would change.
struct SwitchPlan {
  std::string from{};
  std::string to{};
  // The main unit of each server.
  std::string stop_service{};
  std::string start_service{};
  int64_t accounts = 0;
  // The sites of all accounts together, suspended ones included.
  int64_t sites = 0;
  // The families differ: the old server's files are removed.
  bool remove_old_configs = false;
  // PHP-FPM pools against lsphp.
  bool php_mode_change = false;
  bool web_group_change = false;
  std::string new_web_group{};
};
BOOST_DESCRIBE_STRUCT(SwitchPlan, (),
                      (from, to, stop_service, start_service, accounts, sites, remove_old_configs,
                       php_mode_change, web_group_change, new_web_group))

// The plan of a switch from running to next; checks nothing and changes nothing.
SwitchPlan Plan(const Driver& running, const Driver& next,
                const std::vector<model::Account>& accounts);

// Moves the node from running to next: renders every account and next's node-wide files in one
// transaction (removing running's files when the families differ), tests them, stops the units
// next does not use, waits for ports 80 and 443, starts next's units and waits until they are
// active. A failure before the units are touched leaves every file as it was; a unit that fails
// to stop or to start brings running's files and units back. A switch to the running server
// fails with "already running NAME". clock paces the waits.
base::Result<void> Switch(const base::Context& ctx, const sys::Env& env, Driver& running,
                          Driver& next, const std::vector<model::Account>& accounts,
                          const model::NodeSettings& settings,
                          const base::Clock& clock = base::real_clock());

// Waits until systemd reports the unit active: "systemctl is-active UNIT" once a second until it
// prints "active". After the time limit: "UNIT did not become active"; when ctx ends first, its
// error.
base::Result<void> WaitActive(const base::Context& ctx, const sys::Env& env, std::string_view unit,
                              std::chrono::nanoseconds limit,
                              const base::Clock& clock = base::real_clock());

// The shield's site list, /etc/quillmar-shield/sites.json, from the sites of every account that
// is not suspended.
base::Result<void> RefreshShieldSites(const sys::Env& env, const Driver& driver,
                                      const std::vector<model::Account>& accounts,
                                      const model::NodeSettings& settings);

// RefreshShieldSites leaving out the account named skip (when not empty), as after a change of an
// account's sites: a failure is only logged on standard error, "quillmar-shield sites: ...".
void UpdateShieldSites(const sys::Env& env, const Driver& driver,
                       const std::vector<model::Account>& accounts, std::string_view skip = {});

// Writes a failure of the shield's site list to standard error as UpdateShieldSites does.
void LogShieldSitesError(const base::Error& err);

// The shield's site list kept between changes of single accounts: an account's entries are
// checked and encoded when it changes, and the file is written (the bytes RefreshShieldSites
// writes) only when its text changed or the file is no longer the one last written or compared.
// Errors are RefreshShieldSites's: the first failing account's, by user name, and nothing is
// written while one fails. Not for use from two threads at once.
class ShieldSiteList {
 public:
  ShieldSiteList();
  ~ShieldSiteList();
  ShieldSiteList(const ShieldSiteList&) = delete;
  ShieldSiteList& operator=(const ShieldSiteList&) = delete;

  // Whether Reset has been called.
  bool Loaded() const;
  // Takes the entries of every account again, then writes the list.
  base::Result<void> Reset(const sys::Env& env, const Driver& driver,
                           const std::vector<model::Account>& accounts);
  // Takes the account's entries again (a suspended account has none), then writes the list.
  base::Result<void> Put(const sys::Env& env, const Driver& driver, const model::Account& account);
  // Leaves the account out, then writes the list.
  base::Result<void> Drop(const sys::Env& env, const Driver& driver, std::string_view username);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The content of /etc/nginx/conf.d/00-quillmar-shield.conf for the node's AI-bot names and the
// shield's relay key (shield/relay_key.h).
std::string NginxShieldHTTP(const std::vector<std::string>& bots, std::string_view relay_key);

// The content of /etc/httpd/conf.d/00-quillmar.conf under Apache alone: the rules the agent's
// virtual hosts take in ahead of their own (the shield's maps and rules while it is on, their
// requests to the daemon carrying the relay key, then the ACME path mapped to its folder), and
// that folder's access, granted once.
std::string ApacheServer(const model::NodeSettings& settings, std::string_view relay_key);

// The text of an account's nginx file. http2_on: the nginx in use knows "http2 on;" (1.25.1 and
// later); older ones take "http2" on the listen line.
std::string RenderNginx(const std::vector<View>& views, bool http2_on);

}  // namespace quillmar::webserver
