#include "webserver/apache.h"

#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "php/ini.h"
#include "shield/relay_key.h"
#include "sys/files.h"
#include "webserver/internal.h"
#include "webserver/litespeed.h"

namespace quillmar::webserver {

using base::Result;
using namespace std::chrono_literals;

namespace {

// Apache behind nginx listens on loopback ports below 1024: only root binds them, so no account
// can take the back end's address while httpd restarts and receive the visitors nginx passes on.
// 81 and 488 are also the two web ports that the RPM hosts' SELinux policy grants httpd besides
// 80 and 443; nothing else on the node uses them. The port numbers are kBackendPlainPort and
// kBackendSSLPort, which the node's loopback table keeps for nginx's workers and root.
constexpr std::string_view kBackendPlain = "127.0.0.1:81";
constexpr std::string_view kBackendSSL = "127.0.0.1:488";
constexpr bool portIs(std::string_view addr, int port) {
  int n = 0;
  for (char c : addr.substr(addr.rfind(':') + 1)) n = n * 10 + (c - '0');
  return n == port;
}
static_assert(portIs(kBackendPlain, kBackendPlainPort) && portIs(kBackendSSL, kBackendSSLPort));
constexpr std::string_view kHttpdConf = "/etc/httpd/conf/httpd.conf";
constexpr std::string_view kSSLConf = "/etc/httpd/conf.d/ssl.conf";
// httpd's open-file limit, a systemd drop-in.
constexpr std::string_view kHttpdLimits =
    "/etc/systemd/system/httpd.service.d/quillmar-limits.conf";
constexpr std::string_view kApacheProxyConf = "/etc/httpd/conf.d/00-quillmar-proxy.conf";
constexpr std::string_view kNginxProxyConf = "/etc/nginx/conf.d/00-quillmar-proxy.conf";
constexpr std::string_view kListenMarker = "# Quillmar: Nginx proxy mode";
constexpr std::string_view kShieldHtaccess = "/usr/share/quillmar-shield/www/.htaccess";

// The back end believes X-Real-IP from nginx's source address alone (kFrontSource), and answers
// nothing else: Apache's own workers reach its ports too (an account's .htaccess [P] or proxy
// handler, picked after the access checks have run, so no <Proxy> section's Require sees it), and
// would skip nginx's rules and the shield. The refusal is a rewrite of the server's, which every
// back-end virtual host takes in ahead of its own (each turns the engine on) while the request's
// URL is translated, before any .htaccess file is read.
constexpr std::string_view kApacheProxyText =
    "# Managed by Quillmar agent: Apache behind Nginx.\n"
    "Listen 127.0.0.1:81\n"
    "Listen 127.0.0.1:488 https\n"
    "<IfModule remoteip_module>\n"
    "    RemoteIPHeader X-Real-IP\n"
    "    RemoteIPInternalProxy 127.0.0.2\n"
    "</IfModule>\n"
    "RewriteEngine On\n"
    "RewriteOptions InheritDownBefore\n"
    "RewriteCond %{CONN_REMOTE_ADDR} !=127.0.0.2\n"
    "RewriteRule ^ - [F]\n";
static_assert(kApacheProxyText.find("RemoteIPInternalProxy 127.0.0.2\n") !=
                  std::string_view::npos &&
              kApacheProxyText.find("!=127.0.0.2\n") != std::string_view::npos &&
              kFrontSource == "127.0.0.2");

// How long a client may take over its request, for Apache alone and behind nginx. Each request
// holds a worker of httpd (a process under prefork) while it is read: a client that sends its
// headers or its body more slowly than 500 bytes a second loses its connection after 10 seconds
// (headers at most 20), so slow clients cannot hold the workers and keep every site from being
// answered. mod_reqtimeout is loaded where the distribution's module list does not load it (the
// module folder beside the configuration, as the RPM layout has it).
constexpr std::string_view kApacheLimitsConf = "/etc/httpd/conf.d/00-quillmar-limits.conf";
constexpr std::string_view kApacheLimitsText =
    "# Managed by Quillmar agent: how long a client may take to send its request.\n"
    "<IfModule !reqtimeout_module>\n"
    "    LoadModule reqtimeout_module modules/mod_reqtimeout.so\n"
    "</IfModule>\n"
    "RequestReadTimeout header=10-20,MinRate=500 body=10,MinRate=500\n";

// Modules whose handlers show the server's state or configuration, or run an account's file as the
// web server's own user. An account's .htaccess names any handler of a loaded module: a content
// type becomes the handler of a file that has none (ForceType, AddType, a rewrite's [T=]), and a
// rewrite's [H=] sets one outright after every handler the configuration sets, so no directive
// list keeps them away. Their LoadModule lines are taken out wherever the distribution's files
// have them (the RPM family's stock list loads mod_status, mod_info and mod_lua).
struct RefusedModule {
  std::string_view name;
  // What an account would reach.
  std::string_view why;
};
constexpr RefusedModule kRefusedModules[] = {
    {"status_module", "server-status: every site's requests in flight"},
    {"info_module", "server-info: the whole configuration, the shield's relay key included"},
    {"lua_module", "lua-script: the account's file run as the web server's user"},
    {"php_module", "application/x-httpd-php: the account's file run as the web server's user"},
    {"php5_module", "application/x-httpd-php: the account's file run as the web server's user"},
    {"php7_module", "application/x-httpd-php: the account's file run as the web server's user"},
    {"ldap_module", "ldap-status: the server's LDAP connections and caches"},
    {"authnz_ldap_module", "cannot load without ldap_module"},
    {"proxy_balancer_module", "balancer-manager: the server's balancers, and changes to them"},
    {"md_module", "md-status: the certificates the server manages"},
    {"heartmonitor_module", "heartbeat: load reports of back ends, taken from anyone"},
};
constexpr std::string_view kRefusedMarker = "# Quillmar: refused, ";
// Where the distribution's files load modules.
constexpr std::string_view kModuleDirs[] = {"/etc/httpd/conf.modules.d", "/etc/httpd/conf.d"};

constexpr std::string_view kNginxProxyText =
    "# Managed by Quillmar agent: Nginx in front of Apache.\n"
    "upstream quillmar_apache {\n"
    "    server 127.0.0.1:81;\n"
    "    keepalive 64;\n"
    "}\n"
    "proxy_ssl_session_reuse on;\n";

// LiteSpeed's proxy of the check, with the relay key. Its server reads it as the group its
// workers run as (the shield's web group for LiteSpeed); no account may.
std::string shieldHtaccessText(std::string_view relay_key) {
  return fmt::format(
      "# Managed by Quillmar agent: quillmar-shield challenge proxy for LiteSpeed.\n"
      "RewriteEngine On\n"
      "RewriteRule ^(.*)$ "
      "http://quillmarshield/.well-known/quillmar-shield/$1?{}={}&ip=%{{REMOTE_ADDR}}&host=%{{HTTP_"
      "HOST}} [P,L]\n",
      shield::kRelayKeyParam, relay_key);
}
constexpr const char* kLiteSpeedGroup = "nobody";

Result<void> run(const sys::Env& env, const base::Context& ctx, std::string name,
                 std::vector<std::string> args,
                 std::chrono::nanoseconds limit = std::chrono::seconds(90)) {
  auto outcome = env.Run.Run(
      ctx, execx::Cmd{.Name = std::move(name), .Args = std::move(args), .Timeout = limit});
  if (!outcome.ok()) return std::move(*outcome.error);
  return base::ok();
}

std::string joined(const std::vector<std::string>& names, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) out += sep;
    out += names[i];
  }
  return out;
}

// Who reads an account's Apache file: Apache httpd alone, LiteSpeed Enterprise (which reads
// Apache's files), or the Apache behind nginx.
enum class ApacheForm { Alone, LiteSpeed, Backend };

// What an account's .htaccess may change under Apache: access control, indexes, and the directives
// that rewrite, redirect, label, compress or add headers, each named, since any override class
// would also admit every directive of the "all classes" kind (mod_lua's hooks among them). Left
// out: handlers and actions, the FastCGI environment, and every Options value but Indexes and
// MultiViews, so links keep their owner check and no CGI or server-side include runs. The first
// AllowOverride line only sets those Options values; the second takes the classes away again.
// LiteSpeed, which runs lsphp as the account itself and is not known to read AllowOverrideList,
// keeps AllowOverride All.
constexpr std::string_view kApacheOverrides =
    "AllowOverride Options=Indexes,MultiViews\n"
    "AllowOverride None\n"
    "AllowOverrideList <Else <ElseIf <Files <FilesMatch <If <IfDefine <IfModule <IfVersion <Limit "
    "<LimitExcept <RequireAll <RequireAny <RequireNone AddCharset AddDefaultCharset AddEncoding "
    "AddLanguage AddOutputFilter AddOutputFilterByType AddType Allow AuthBasicProvider "
    "AuthGroupFile AuthName AuthType AuthUserFile BrowserMatch BrowserMatchNoCase DefaultLanguage "
    "Deny DirectoryIndex ErrorDocument ExpiresActive ExpiresByType ExpiresDefault FileETag "
    "ForceType Header IndexIgnore IndexOptions LimitRequestBody Options Order Redirect "
    "RedirectMatch RedirectPermanent RedirectTemp RemoveType RequestHeader Require RewriteBase "
    "RewriteCond RewriteEngine RewriteOptions RewriteRule Satisfy ServerSignature SetEnv SetEnvIf "
    "SetEnvIfNoCase SetOutputFilter UnsetEnv\n";

// A rewrite in .htaccess can still hand a request to any FastCGI socket ([H=proxy:...], [P], a
// MIME type used as handler). Whatever this site sends to FastCGI carries no PHP settings, and a
// request bound for a socket other than the site's own names no script, so another account's pool
// answers "File not found" instead of running it.
void fcgiGuard(std::string& b, std::string_view indent, std::string_view socket) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "{}<IfModule proxy_fcgi_module>\n", indent);
  fmt::format_to(out, "{}    ProxyFCGISetEnvIf \"true\" !PHP_ADMIN_VALUE\n", indent);
  fmt::format_to(out, "{}    ProxyFCGISetEnvIf \"true\" !PHP_VALUE\n", indent);
  for (auto name : {"SCRIPT_FILENAME", "PATH_TRANSLATED"}) {
    fmt::format_to(out, "{}    ProxyFCGISetEnvIf \"note('uds_path') != '{}'\" !{}\n", indent,
                   socket, name);
  }
  fmt::format_to(out, "{}</IfModule>\n", indent);
}

// The document root's directory block and PHP through the account's PHP-FPM socket.
void apacheServing(std::string& b, std::string_view root, std::string_view socket) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "    <Directory {}>\n", root);
  b += "        Options -Indexes +SymLinksIfOwnerMatch\n";
  b += internal::indent(kApacheOverrides, "        ");
  b += "        Require all granted\n"
       "        DirectoryIndex index.php index.html index.htm\n"
       "    </Directory>\n"
       "    <FilesMatch \"\\.(php|phtml)$\">\n";
  fmt::format_to(out, "        SetHandler \"proxy:unix:{}|fcgi://localhost\"\n", socket);
  b += "    </FilesMatch>\n";
  fcgiGuard(b, "    ", socket);
}

// The site's protected directories (View::Protected), each a location of the virtual host that
// asks for the password of its file. Apache merges a location after the directory's .htaccess
// files, and of all <If> sections takes a location's last: inside one, "AuthMerging And" adds the
// password to whatever the account's .htaccess files ask for, so neither a "Require all granted",
// a "Satisfy Any" nor an <If> of theirs opens the directory, while their own refusals still hold.
// LiteSpeed, whose reading of <If> and AuthMerging is not known, gets the plain location.
void apacheProtection(std::string& b, ApacheForm form, const View& v) {
  auto out = std::back_inserter(b);
  const bool plain = form == ApacheForm::LiteSpeed;
  const std::string_view pad = plain ? "        " : "            ";
  for (const auto& p : v.Protected) {
    // A regular expression, as a plain location would read "*", "?" and "[" in a directory's
    // name as wildcards. The whole site is guarded but for the ACME answers, which come from the
    // agent's own folder.
    if (p.URI == "/") {
      b += "    <LocationMatch \"^/(?!\\.well-known/acme-challenge/)\">\n";
    } else if (internal::guardsOwnFiles(v, p)) {
      fmt::format_to(out, "    <LocationMatch \"^{}\">\n", internal::quoteMeta(p.URI));
    } else {
      continue;
    }
    if (!plain) b += "        <If \"true\">\n            AuthMerging And\n";
    fmt::format_to(out, "{}AuthType Basic\n{}AuthName \"{}\"\n", pad, pad, internal::kProtectRealm);
    if (!plain) fmt::format_to(out, "{}AuthBasicProvider file\n", pad);
    fmt::format_to(out, "{}AuthUserFile \"{}\"\n{}Require valid-user\n", pad, p.PasswdFile, pad);
    fmt::format_to(out, "{0}<IfModule access_compat_module>\n{0}    Satisfy All\n{0}</IfModule>\n",
                   pad);
    if (!plain) b += "        </If>\n";
    b += "    </LocationMatch>\n";
  }
}

// httpd builds what every line of a virtual host names once per virtual host, so on a node of
// thousands of sites each line counts in `apache2 -t` and in memory. Apache alone therefore gets
// no LiteSpeed blocks, takes the ACME path and the shield's rules in from the node-wide file
// (ApacheServer) through the rewrite engine, and a port-80 host that only sends visitors to HTTPS
// carries nothing that no request could reach.
void apacheVhost(std::string& b, bool ssl, ApacheForm form, const View& v) {
  auto out = std::back_inserter(b);
  const bool backend = form == ApacheForm::Backend;
  const bool alone = form == ApacheForm::Alone;
  const std::string primary = v.Names.empty() ? v.Domain : v.Names.front();
  b += '\n';
  if (backend) {
    fmt::format_to(out, "<VirtualHost {}>\n", ssl ? kBackendSSL : kBackendPlain);
    fmt::format_to(out, "    ServerName {}:{}\n", primary, ssl ? 443 : 80);
  } else {
    fmt::format_to(out, "<VirtualHost *:{}>\n", ssl ? 443 : 80);
    fmt::format_to(out, "    ServerName {}\n", primary);
  }
  if (v.Names.size() > 1) fmt::format_to(out, "    ServerAlias {}\n", joined(v.Names, 1, " "));
  const std::string root = internal::configPath(v.DocRoot);
  fmt::format_to(out, "    DocumentRoot {}\n", root);
  if (backend) {
    // The engine takes in the server's refusal of requests that did not come through nginx.
    b += "    CustomLog /dev/null combined\n    RewriteEngine On\n";
  } else {
    fmt::format_to(out, "    CustomLog {} combined\n", v.AccessLog);
  }
  fmt::format_to(out, "    ErrorLog {}\n", v.ErrorLog);
  if (ssl) {
    b += "    SSLEngine on\n";
    fmt::format_to(out, "    SSLCertificateFile {}\n", v.Cert);
    fmt::format_to(out, "    SSLCertificateKeyFile {}\n", v.Key);
    b += backend ? "    Protocols http/1.1\n" : "    Protocols h2 http/1.1\n";
  }
  if (alone && !v.Suspended) {
    b += "    RewriteEngine On\n    RewriteOptions InheritBefore\n";
    // The shield's node-wide rules look up this host's site by its own name: a visitor's Host
    // need not be spelled as the site's (case, a trailing dot, none, or a name no host has, which
    // the first host on the address takes). Set as the request is read, before those rules run.
    if (v.Shield) {
      fmt::format_to(out,
                     "    <IfModule setenvif_module>\n"
                     "        SetEnvIf Request_URI ^ {}={}\n"
                     "    </IfModule>\n",
                     internal::kShieldSiteEnv, primary);
    }
  } else {
    fmt::format_to(out, "    Alias /.well-known/acme-challenge/ {}/.well-known/acme-challenge/\n",
                   internal::kAcmeRoot);
    if (!alone) {
      fmt::format_to(out, "    <Directory {}/.well-known/acme-challenge/>\n", internal::kAcmeRoot);
      b += "        Require all granted\n    </Directory>\n";
    }
  }
  if (form == ApacheForm::LiteSpeed && v.Shield && !v.Suspended) {
    internal::apacheShield(b, v.AIBots);
  }
  if (v.Suspended) {
    fmt::format_to(out, "    <Directory {}>\n", root);
    b += "        AllowOverride None\n"
         "        Require all granted\n"
         "    </Directory>\n";
    if (!backend) b += "    RewriteEngine On\n";
    b += "    RewriteCond %{REQUEST_URI} !^/\\.well-known/\n"
         "    RewriteRule !^/index\\.html$ /index.html [L]\n"
         "</VirtualHost>\n";
    return;
  }
  const bool only_https = !backend && !ssl && v.ForceHTTPS;
  if (!backend) {
    // Alone, the engine is on already and the ACME path has ended at the node-wide rule.
    if (only_https && alone) {
      b += "    RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n";
    } else if (only_https) {
      b += "    RewriteEngine On\n"
           "    RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
           "    RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n";
    }
    if (!v.Redirects.empty() && !(alone && only_https)) {
      if (!alone) b += "    RewriteEngine On\n";
      internal::apacheRedirects(b, "    ", v.Redirects);
    }
    if (!(alone && only_https)) internal::apacheApps(b, v.Apps, ssl);
  }
  if (v.ModSecOff) {
    b += "    <IfModule mod_security2.c>\n        SecRuleEngine Off\n    </IfModule>\n";
  }
  if (alone) {
    if (!only_https) {
      apacheServing(b, root, v.Socket);
      apacheProtection(b, form, v);
    }
    b += "</VirtualHost>\n";
    return;
  }
  fmt::format_to(out, "    <Directory {}>\n", root);
  b += "        Options -Indexes +SymLinksIfOwnerMatch\n"
       "        <IfModule !LiteSpeed>\n";
  b += internal::indent(kApacheOverrides, "            ");
  b += "        </IfModule>\n"
       "        <IfModule LiteSpeed>\n"
       "            AllowOverride All\n"
       "        </IfModule>\n"
       "        Require all granted\n"
       "        DirectoryIndex index.php index.html index.htm\n"
       "    </Directory>\n"
       "    <IfModule !LiteSpeed>\n"
       "        <FilesMatch \"\\.(php|phtml)$\">\n";
  fmt::format_to(out, "            SetHandler \"proxy:unix:{}|fcgi://localhost\"\n", v.Socket);
  b += "        </FilesMatch>\n";
  fcgiGuard(b, "        ", v.Socket);
  b += "    </IfModule>\n    <IfModule LiteSpeed>\n";
  fmt::format_to(out, "        SuexecUserGroup {} {}\n", v.User, v.User);
  std::string digits = v.PHP;
  std::erase(digits, '.');
  fmt::format_to(out, "        AddHandler application/x-httpd-lsphp{} .php .phtml\n", digits);
  for (const auto& [key, value] : v.Ini.Admin) {
    fmt::format_to(out, "        php_admin_value {} \"{}\"\n", key, value);
  }
  b += "        php_admin_flag log_errors on\n";
  for (const auto& [key, value] : v.Ini.User) {
    fmt::format_to(out, "        php_value {} \"{}\"\n", key, value);
  }
  b += "    </IfModule>\n";
  apacheProtection(b, form, v);
  b += "</VirtualHost>\n";
}

const char* const kProxyHeaders[] = {
    "        proxy_set_header Host $host;\n",
    "        proxy_set_header X-Real-IP $remote_addr;\n",
    "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n",
    "        proxy_set_header X-Forwarded-Proto $scheme;\n",
    "        proxy_set_header X-Forwarded-Host $host;\n",
    "        proxy_http_version 1.1;\n",
    "        proxy_set_header Connection \"\";\n",
    "        proxy_read_timeout 300;\n",
    "        proxy_send_timeout 300;\n",
    "        proxy_redirect off;\n",
    "        proxy_hide_header Upgrade;\n",
};

void nginxProxyHead(std::string& b, const View& v) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "    access_log {} {};\n", v.AccessLog, internal::kNginxLogFormat);
  b += "    client_max_body_size 1024m;\n    location ^~ /.well-known/acme-challenge/ {\n";
  fmt::format_to(out, "        root {};\n", internal::kAcmeRoot);
  b += "        default_type text/plain;\n    }\n";
  if (v.Shield && !v.Suspended) internal::nginxShield(b);
}

void nginxFrontBody(std::string& b, bool ssl, const View& v) {
  if (!v.Suspended) {
    internal::nginxRedirects(b, v.Redirects);
    internal::nginxApps(b, v.Apps);
    for (const auto& a : v.Apps) {
      if (a.URI == "/") return;
    }
  }
  b += "    location / {\n";
  if (ssl) {
    b += "        proxy_pass https://127.0.0.1:488;\n"
         "        proxy_ssl_server_name on;\n"
         "        proxy_ssl_name $host;\n";
  } else {
    b += "        proxy_pass http://quillmar_apache;\n";
  }
  // From the one address whose X-Real-IP the back end believes (kFrontSource).
  fmt::format_to(std::back_inserter(b), "        proxy_bind {};\n", kFrontSource);
  for (const char* line : kProxyHeaders) {
    if (ssl && std::string_view(line).find("Connection") != std::string_view::npos) continue;
    b += line;
  }
  b += "    }\n";
}

// The Listen lines of one file in the wanted form.
std::string switchListen(std::string_view text, bool proxy_mode) {
  static const re2::RE2 line_re(
      R"((?m)^[ \t]*#?[ \t]*Listen[ \t]+(80|443[ \t]+https)[ \t]*(# Quillmar: Nginx proxy mode)?[ \t]*$)");
  static const re2::RE2 blanks("[ \t]+");
  std::string out;
  out.reserve(text.size() + 64);
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() &&
         line_re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    std::string_view whole(groups[0].data(), groups[0].size());
    size_t start = static_cast<size_t>(whole.data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::string trimmed = base::trim_space(whole);
    if (trimmed.starts_with("#") && whole.find(kListenMarker) == std::string_view::npos) {
      out.append(whole);
    } else {
      std::string port(groups[1].data(), groups[1].size());
      re2::RE2::GlobalReplace(&port, blanks, " ");
      out += proxy_mode ? fmt::format("#Listen {} {}", port, kListenMarker)
                        : fmt::format("Listen {}", port);
    }
    // The pattern always matches at least "Listen", so this moves forward.
    pos = start + whole.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The text with every LoadModule line of a refused module commented out, marked with why.
std::string refuseModules(std::string_view text) {
  static const re2::RE2 line_re(R"((?m)^[ \t]*(?i:LoadModule)[ \t]+([A-Za-z0-9_]+)[ \t].*$)");
  std::string out;
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() &&
         line_re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    std::string_view whole(groups[0].data(), groups[0].size());
    const std::string_view name(groups[1].data(), groups[1].size());
    const size_t start = static_cast<size_t>(whole.data() - text.data());
    out.append(text.substr(pos, start - pos));
    const RefusedModule* refused = nullptr;
    for (const auto& m : kRefusedModules) {
      if (m.name == name) refused = &m;
    }
    if (refused == nullptr) {
      out.append(whole);
    } else {
      fmt::format_to(std::back_inserter(out), "#{} {}{}", base::trim_space(whole), kRefusedMarker,
                     refused->why);
    }
    // The pattern always matches at least "LoadModule", so this moves forward.
    pos = start + whole.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// What a client reaches of httpd, whatever the distribution loads: the refused modules taken out
// of httpd.conf and the module and configuration folders, and the request read limits.
Result<void> guardApache(sys::Tx& tx) {
  std::vector<std::string> files = {std::string(kHttpdConf)};
  for (auto dir : kModuleDirs) {
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".conf" && e.is_regular_file(ec) && !e.is_symlink(ec)) {
        found.push_back(e.path().string());
      }
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  for (const auto& path : files) {
    auto text = sys::ReadFile(path, sys::kTextFileCap);
    if (!text) continue;
    std::string next = refuseModules(*text);
    if (next != *text) QM_CHECK(tx.WriteFile(path, next, 0644));
  }
  if (auto now = sys::ReadFile(std::string(kApacheLimitsConf), sys::kTextFileCap);
      now.ok() && *now == kApacheLimitsText) {
    return base::ok();
  }
  return tx.WriteFile(std::string(kApacheLimitsConf), kApacheLimitsText, 0644);
}

}  // namespace

namespace {

std::string renderApacheFile(const std::vector<View>& views, ApacheForm form) {
  std::string b(internal::kMarker);
  b.reserve(views.size() * 3072);
  for (const auto& v : views) {
    apacheVhost(b, false, form, v);
    if (v.SSL) apacheVhost(b, true, form, v);
  }
  return b;
}

}  // namespace

std::string RenderApache(const std::vector<View>& views) {
  return renderApacheFile(views, ApacheForm::Alone);
}

std::string RenderLiteSpeedApache(const std::vector<View>& views) {
  return renderApacheFile(views, ApacheForm::LiteSpeed);
}

std::string RenderApacheBackend(const std::vector<View>& views) {
  std::string b(internal::kMarker);
  b += "# Apache behind Nginx (nginx-apache).\n";
  b.reserve(views.size() * 3072);
  for (const auto& v : views) {
    apacheVhost(b, false, ApacheForm::Backend, v);
    if (v.SSL) apacheVhost(b, true, ApacheForm::Backend, v);
  }
  return b;
}

std::string RenderNginxProxy(const std::vector<View>& views, bool http2_on) {
  std::string b(internal::kMarker);
  b += "# Nginx in front of Apache (nginx-apache).\n";
  b.reserve(views.size() * 3072);
  for (const auto& v : views) {
    const std::string names = joined(v.Names, 0, " ");
    auto out = std::back_inserter(b);
    b += "\nserver {\n    listen 80;\n    listen [::]:80;\n";
    fmt::format_to(out, "    server_name {};\n", names);
    nginxProxyHead(b, v);
    if (v.ForceHTTPS) {
      b += "    location / {\n        return 301 https://$host$request_uri;\n    }\n}\n";
    } else {
      nginxFrontBody(b, false, v);
      b += "}\n";
    }
    if (!v.SSL) continue;
    if (http2_on) {
      b += "\nserver {\n    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n";
    } else {
      b += "\nserver {\n    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n";
    }
    fmt::format_to(out, "    server_name {};\n", names);
    fmt::format_to(out, "    ssl_certificate {};\n", v.Cert);
    fmt::format_to(out, "    ssl_certificate_key {};\n", v.Key);
    b += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:QUILLMARSSL:20m;\n";
    nginxProxyHead(b, v);
    nginxFrontBody(b, true, v);
    b += "}\n";
  }
  return b;
}

Result<void> ApacheListen(sys::Tx& tx, const sys::Env&, bool proxy_mode) {
  for (auto path : {kHttpdConf, kSSLConf}) {
    auto text = sys::ReadFile(std::string(path), sys::kTextFileCap);
    if (!text) continue;
    std::string next = switchListen(*text, proxy_mode);
    if (next != *text) QM_CHECK(tx.WriteFile(std::string(path), next, 0644));
  }
  if (proxy_mode) return tx.WriteFile(std::string(kApacheProxyConf), kApacheProxyText, 0644);
  return tx.Remove(std::string(kApacheProxyConf));
}

// httpd opens every virtual host's access and error log in its parent, and its children inherit
// them: its open-file limit follows the node's sites (a site is up to two virtual hosts, ports 80
// and 443). True when the limit changed: systemd applies it only when the service starts again,
// a graceful reload keeps the old one. Leaving the family (no accounts) keeps what is there.
Result<bool> syncHttpdLimit(sys::Tx& tx, const std::vector<model::Account>& accounts) {
  if (accounts.empty()) return false;
  std::uint64_t sites = 0;
  for (const auto& a : accounts) sites += 1 + a.sites.size();
  const std::string text =
      fmt::format("[Service]\nLimitNOFILE={}\n", sys::OpenFileLimit(4 * sites));
  const std::string path(kHttpdLimits);
  if (auto now = sys::ReadFile(path, sys::kTextFileCap); now.ok() && *now == text) return false;
  QM_CHECK(tx.WriteFile(path, text, 0644));
  return true;
}

// Reloads httpd, or starts it again when its open-file limit changed since it started.
Result<void> reloadHttpd(const sys::Env& env, const base::Context& ctx, bool& new_limit) {
  if (!new_limit) return run(env, ctx, "systemctl", {"reload", "httpd"});
  QM_CHECK(run(env, ctx, "systemctl", {"daemon-reload"}));
  QM_CHECK(run(env, ctx, "systemctl", {"restart", "httpd"}));
  new_limit = false;
  return base::ok();
}

// --- Apache ---

std::string Apache::ConfigFile(const std::string& username) {
  return fmt::format("/etc/httpd/conf.d/quillmar_{}.conf", username);
}

Result<void> Apache::Reload(const base::Context& ctx) {
  return reloadHttpd(env(), ctx, new_limit_);
}

Result<void> Apache::RemoveAccount(sys::Tx& tx, const model::Account& account) {
  return tx.Remove(ConfigFile(account.username));
}

Result<void> Apache::SyncAccount(sys::Tx& tx, const model::Account& account,
                                 const model::NodeSettings& settings) {
  auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
  internal::addProtected(views);
  return tx.WriteFile(ConfigFile(account.username), RenderApache(views), 0644);
}

Result<void> Apache::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                const model::NodeSettings& settings) {
  if (QM_TRY(syncHttpdLimit(tx, accounts))) new_limit_ = true;
  if (settings.shield) QM_CHECK(internal::ensureShieldMaps(tx, env()));
  QM_CHECK(tx.Remove(std::string(internal::kApacheShieldConf)));
  std::string key;
  if (settings.shield) key = QM_TRY(internal::relayKey(tx));
  // httpd's master reads it as root; no account may read the relay key.
  QM_CHECK(tx.WriteFile(std::string(internal::kApacheHTTPConf), ApacheServer(settings, key), 0600));
  QM_CHECK(guardApache(tx));
  return ApacheListen(tx, env(), false);
}

Result<void> Apache::Test(const base::Context& ctx) {
  return run(env(), ctx, "httpd", {"-t"}, internal::kConfigTestLimit);
}

// --- LiteSpeed Enterprise ---

Result<void> LiteSpeed::Reload(const base::Context& ctx) {
  QM_CHECK(run(env(), ctx, std::string(internal::kLswsCtrl), {"restart"}));
  return WaitActive(ctx, env(), "lsws", 20s);
}

Result<void> LiteSpeed::RemoveAccount(sys::Tx& tx, const model::Account& account) {
  QM_CHECK(tx.Remove(ConfigFile(account.username)));
  return tx.Remove(fmt::format("/etc/quillmar/php-ini/{}/90-account.ini", account.username));
}

Result<void> LiteSpeed::SyncAccount(sys::Tx& tx, const model::Account& account,
                                    const model::NodeSettings& settings) {
  auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
  internal::addProtected(views);
  QM_CHECK(tx.WriteFile(ConfigFile(account.username), RenderLiteSpeedApache(views), 0644));
  return LSPHPAccountIni(tx, account, settings);
}

Result<void> LiteSpeed::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>&,
                                   const model::NodeSettings& settings) {
  QM_CHECK(ApacheListen(tx, env(), false));
  // LiteSpeed's virtual hosts carry the ACME path and the shield's rules themselves.
  QM_CHECK(tx.Remove(std::string(internal::kApacheShieldConf)));
  QM_CHECK(tx.Remove(std::string(internal::kApacheHTTPConf)));
  if (settings.shield) {
    QM_CHECK(internal::ensureShieldMaps(tx, env()));
    const std::string key = QM_TRY(internal::relayKey(tx));
    const std::string path(kShieldHtaccess);
    auto gid = sys::GroupID(kLiteSpeedGroup);
    QM_CHECK(tx.WriteFile(path, shieldHtaccessText(key), gid ? 0640 : 0600));
    if (gid && ::lchown(path.c_str(), 0, *gid) != 0) return base::Error::os("chown", path, errno);
  }
  return LSPHPIni(tx, env(), php::DisableFunctions(model::Account{}, settings));
}

Result<void> LiteSpeed::Test(const base::Context& ctx) {
  QM_CHECK(EnsureLSPHP(ctx, env(), std::nullopt));
  (void)QM_TRY(LSWSExtApps(env()));
  if (!env().Exists("/usr/sbin/httpd")) return base::ok();
  return run(env(), ctx, "httpd", {"-t"}, internal::kConfigTestLimit);
}

// --- nginx in front of Apache ---

Result<void> NginxApache::Reload(const base::Context& ctx) {
  QM_CHECK(reloadHttpd(env(), ctx, new_limit_));
  return run(env(), ctx, "systemctl", {"reload", "nginx"});
}

Result<void> NginxApache::RemoveAccount(sys::Tx& tx, const model::Account& account) {
  QM_CHECK(tx.Remove(Apache::ConfigFile(account.username)));
  return tx.Remove(fmt::format("/etc/nginx/conf.d/quillmar_{}.conf", account.username));
}

Result<void> NginxApache::SyncAccount(sys::Tx& tx, const model::Account& account,
                                      const model::NodeSettings& settings) {
  auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
  internal::addProtected(views);
  QM_CHECK(tx.WriteFile(Apache::ConfigFile(account.username), RenderApacheBackend(views), 0644));
  return tx.WriteFile(fmt::format("/etc/nginx/conf.d/quillmar_{}.conf", account.username),
                      RenderNginxProxy(views, internal::nginxHTTP2On(env())), 0644);
}

Result<void> NginxApache::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                     const model::NodeSettings& settings) {
  if (QM_TRY(syncHttpdLimit(tx, accounts))) new_limit_ = true;
  // Sites rendered while the back end listened on 8181 and 8444 follow it to its ports, or
  // Apache would answer them from whichever site listens there first. While the back end still
  // believes X-Real-IP from 127.0.0.1, every site's front is rendered again to connect from
  // kFrontSource, or the visitors' addresses would be lost once it believes that address only.
  auto global = sys::ReadFile(std::string(kApacheProxyConf), sys::kTextFileCap);
  const bool old_trust = global.ok() && *global != kApacheProxyText;
  for (const auto& account : accounts) {
    auto text = sys::ReadFile(Apache::ConfigFile(account.username), sys::kTextFileCap);
    if (old_trust || (text && (text->find("<VirtualHost 127.0.0.1:8181>") != std::string::npos ||
                               text->find("<VirtualHost 127.0.0.1:8444>") != std::string::npos)))
      QM_CHECK(SyncAccount(tx, account, settings));
  }
  QM_CHECK(guardApache(tx));
  QM_CHECK(ApacheListen(tx, env(), true));
  // In front, nginx runs the shield; the Apache behind it has none, and its virtual hosts carry
  // the ACME path themselves.
  QM_CHECK(tx.Remove(std::string(internal::kApacheShieldConf)));
  QM_CHECK(tx.Remove(std::string(internal::kApacheHTTPConf)));
  QM_CHECK(internal::syncNginxShield(tx, env(), settings));
  QM_CHECK(tx.WriteFile(std::string(internal::kNginxLogConf), internal::nginxLogFormat(), 0644));
  return tx.WriteFile(std::string(kNginxProxyConf), kNginxProxyText, 0644);
}

Result<void> NginxApache::Test(const base::Context& ctx) {
  QM_CHECK(run(env(), ctx, "httpd", {"-t"}, internal::kConfigTestLimit));
  return run(env(), ctx, "nginx", {"-t"});
}

Result<void> NginxApache::CleanGlobal(sys::Tx& tx) {
  QM_CHECK(tx.Remove(std::string(kNginxProxyConf)));
  QM_CHECK(tx.Remove(std::string(internal::kNginxShieldConf)));
  return ApacheListen(tx, env(), false);
}

}  // namespace quillmar::webserver
