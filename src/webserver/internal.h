// Pieces shared by the flavours of this package: the renderers of redirects, shield rules and
// application routes, and small path and text helpers.
#pragma once

#include <chrono>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "sys/sys.h"
#include "webserver/webserver.h"

namespace quillmar::webserver::internal {

// The first line of every configuration file the agent writes.
constexpr std::string_view kMarker =
    "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";
constexpr std::string_view kLswsCtrl = "/usr/local/lsws/bin/lswsctrl";

// Fixed places.
// The limit of a web server's configuration test: a node of thousands of sites takes over a
// minute (nginx at 10,000 accounts of three sites each: 65-90 s), so the job's own time limit is
// what ends a test that hangs.
inline constexpr std::chrono::minutes kConfigTestLimit{15};
inline constexpr std::string_view kSuspendedRoot = "/var/www/quillmar-suspended";
inline constexpr std::string_view kAcmeRoot = "/var/lib/quillmar/acme";
// Every site's access and error logs.
inline constexpr std::string_view kLogDir = "/var/log/quillmar/domlogs";
inline constexpr std::string_view kNginxModSecFile =
    "/usr/share/nginx/modules/mod-quillmar-modsecurity.conf";
inline constexpr std::string_view kShieldMapsDir = "/etc/quillmar-shield/maps";
inline constexpr std::string_view kShieldSitesFile = "/etc/quillmar-shield/sites.json";
// The shield daemon's check listener: a unix socket in a directory only root may write, so that
// no account can take its address while the daemon restarts.
inline constexpr std::string_view kShieldSocket = "/run/quillmar-shield-check/check.sock";
// The daemon through Apache's mod_proxy: the socket, then the URL the request goes to over it.
// The variable by which an agent's Apache virtual host names its site to the shield's node-wide
// rules.
inline constexpr std::string_view kShieldSiteEnv = "QUILLMAR_SITE";
inline constexpr std::string_view kShieldApacheProxy =
    "unix:/run/quillmar-shield-check/check.sock|http://localhost";
inline constexpr std::string_view kShieldPath = "/.well-known/quillmar-shield/";
// Where the one-check form of the nginx shield sends a listed AI crawler: a hidden path, which the
// server's hidden-file location answers with 403.
inline constexpr std::string_view kShieldRefusedPath = "/.quillmar-shield-refused";
inline constexpr std::string_view kShieldWWW = "/usr/share/quillmar-shield/www";
// The shield's node-wide nginx file, root's alone (it holds the relay key).
inline constexpr std::string_view kNginxShieldConf = "/etc/nginx/conf.d/00-quillmar-shield.conf";
// Where the shield's Apache rules were kept before they joined kApacheHTTPConf.
inline constexpr std::string_view kApacheShieldConf = "/etc/httpd/conf.d/00-quillmar-shield.conf";
inline constexpr std::string_view kApacheHTTPConf = "/etc/httpd/conf.d/00-quillmar.conf";
inline constexpr std::string_view kNginxHTTPConf = "/etc/nginx/conf.d/00-quillmar.conf";
// The sites' log format, written by both nginx drivers (a format defined twice is an error).
inline constexpr std::string_view kNginxLogConf = "/etc/nginx/conf.d/00-quillmar-log.conf";
inline constexpr std::string_view kNginxLogFormat = "quillmar";

// The text of kNginxLogConf.
std::string nginxLogFormat();

// The path in double quotes when it holds a space, else unchanged.
std::string configPath(std::string_view path);
// Copies of the accounts sorted by user name (byte order).
std::vector<model::Account> sortedAccounts(const std::vector<model::Account>& accounts);

// A site's access log.
std::string accessLog(std::string_view domain);
// Makes the sites' log directory (kLogDir) root's and web_group's, 0750.
base::Result<void> ensureLogDir(const std::string& web_group);
// What BuildViews checks of a site before its redirects, in the same order with the same
// errors, and what it takes from the checks.
struct SiteCheck {
  // The site's PHP version, else the account's.
  std::string php{};
  // The document root relative to the home.
  std::string docroot{};
  // The server names: the domain first, its www form (not for an IP address or a www name),
  // then each alias and its www form, every name once.
  std::vector<std::string> names{};
};
base::Result<SiteCheck> checkSite(const model::Account& account, const model::Site& site);
// The first invalid redirect of the site, prefixed with its domain and ": ".
base::Result<void> checkRedirects(const model::Site& site);

// RefreshShieldSites leaving out the account named skip (when given) as if it were not listed.
base::Result<void> refreshShieldSites(const sys::Env& env, const Driver& driver,
                                      const std::vector<model::Account>& accounts,
                                      const std::string* skip);

// Redirect rules.
std::vector<model::Redirect> sortedRedirects(const std::vector<model::Redirect>& rules);
std::pair<std::string, std::string> redirectPattern(const model::Redirect& rule);
// Escapes backslashes and then double quotes, for a double-quoted configuration argument.
std::string cfgQuote(std::string_view text);
void apacheRedirects(std::string& b, std::string_view prefix,
                     const std::vector<model::Redirect>& rules);
void nginxRedirects(std::string& b, const std::vector<model::Redirect>& rules);

// Shield and AI-bot rules.
// The rules that send a client under check to the check page: through the daemon at
// proxy_prefix (the relay key first in each query), or, with no prefix, to the local page.
std::string shieldRewriteRules(std::string_view proxy_prefix, std::string_view relay_key);
std::string aiBotRules(const std::vector<std::string>& bots);
std::string nginxAIMaps(const std::vector<std::string>& bots);
void apacheShield(std::string& b, const std::vector<std::string>& bots);
// The three RewriteMap lines of the shield's maps.
std::string apacheShieldMaps();
// The lines of an nginx location that serves no file from the document root, which let nginx log
// each of its requests (pad: the indentation).
void nginxNoFiles(std::string& b, std::string_view pad);
// The shield's lines of an nginx server block: the daemon's location and the two checks.
void nginxShield(std::string& b);
// The same with both checks in one, for a server whose hidden-file location (a regular
// expression, so no prefix location may take kShieldRefusedPath first) answers 403.
void nginxShieldOneCheck(std::string& b);
void olsShieldMaps(std::string& b);
std::string indent(std::string_view text, std::string_view prefix);
// The shield's relay key (shield/relay_key.h) for the files the transaction writes: the one kept,
// or a new one whose file the transaction writes (0600), so that a rollback takes it away with
// the files that carry it. made, when given, tells whether it is new.
base::Result<std::string> relayKey(sys::Tx& tx, bool* made = nullptr);
// Writes the shield's missing placeholder map files.
base::Result<void> ensureShieldMaps(sys::Tx& tx, const sys::Env& env);
// The node-wide nginx part of the shield (nothing while the shield is off).
base::Result<void> syncNginxShield(sys::Tx& tx, const sys::Env& env,
                                   const model::NodeSettings& settings);

// Application routes.
void nginxApps(std::string& b, const std::vector<Proxy>& routes);
void apacheApps(std::string& b, const std::vector<Proxy>& routes, bool ssl);
void olsApps(std::string& b, const std::vector<Proxy>& routes);

// Protected directories.
// The realm a protected directory names when it asks for its password.
inline constexpr std::string_view kProtectRealm = "Protected";
// Whether a path can stand in a double-quoted argument of nginx and Apache: no double quote,
// backslash, "$" (a variable where files are named) or control character.
bool quotable(std::string_view s);
// Fills each site's protected directories (View::Protected) from the account's password tree,
// read beneath the home without following a link. No home or no tree: nothing is protected. A
// directory whose URI or password file is not quotable is left out.
void addProtected(std::vector<View>& views);
// Whether the protected directory p is one of the site's own directories below its root that
// the server serves from the document root: not the whole-site guard "/", not the ACME or
// shield path, not under an application's route (which answers for everything below it).
bool guardsOwnFiles(const View& v, const ProtectedDir& p);

// A backslash before every regular-expression metacharacter.
std::string quoteMeta(std::string_view text);

// Whether the nginx of this node knows "http2 on;". Asks `nginx -v` once per process; an answer
// that cannot be read counts as an older nginx and is asked again next time.
bool nginxHTTP2On(const sys::Env& env);
// Forgets the answer (tests).
void forgetNginxVersion();
// Whether an "nginx -v" answer names 1.25.1 or later.
bool versionHasHTTP2On(std::string_view nginx_v_output);

}  // namespace quillmar::webserver::internal
