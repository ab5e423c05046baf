#include "webserver/litespeed.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cageconf/paths.h"
#include "php/ini.h"
#include "shield/relay_key.h"
#include "sys/files.h"
#include "validate/validate.h"
#include "webserver/internal.h"

namespace quillmar::webserver {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCage = cageconf::kLauncher;
constexpr std::string_view kWrapperPrefix = "/usr/local/sbin/quillmar-lsphp";
constexpr std::string_view kHttpdConfig = "/usr/local/lsws/conf/httpd_config.xml";
constexpr std::string_view kHttpdConfigBackup =
    "/usr/local/lsws/conf/httpd_config.xml.quillmar-bak";
constexpr std::string_view kInclude = "/usr/local/lsws/conf/quillmar/vhosts.conf";
constexpr std::string_view kDefaultCertDir = "/etc/quillmar/ssl/_default";
constexpr std::string_view kShieldProcessor = "quillmarshield";

// The paths that match a shell pattern, sorted; none when nothing matches.
std::vector<std::string> globPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The two version digits of each installed lsphp program, in text order.
std::vector<std::string> installedVersions() {
  static const re2::RE2 version_re("^/usr/local/lsws/lsphp([5-9][0-9])/bin/lsphp$");
  std::vector<std::string> out;
  for (const auto& path : globPaths("/usr/local/lsws/lsphp[5-9][0-9]/bin/lsphp")) {
    std::string digits;
    if (re2::RE2::FullMatch(path, version_re, &digits)) out.push_back(digits);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string lsphpProgram(std::string_view digits) {
  return fmt::format("/usr/local/lsws/lsphp{}/bin/lsphp", digits);
}

// Control characters made visible as "?" for a comment line.
std::string commentSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

std::string lsphpElement(std::string_view digits) {
  return fmt::format(
      "    <extProcessor>\n"
      "      <type>lsapi</type>\n"
      "      <name>lsphp{0}</name>\n"
      "      <address>uds://tmp/lshttpd/lsphp{0}.sock</address>\n"
      "      <maxConns>200</maxConns>\n"
      "      <env>PHP_LSAPI_CHILDREN=200</env>\n"
      "      <env>LSAPI_AVOID_FORK=1</env>\n"
      "      <initTimeout>60</initTimeout>\n"
      "      <retryTimeout>0</retryTimeout>\n"
      "      <persistConn>1</persistConn>\n"
      "      <respBuffer>0</respBuffer>\n"
      "      <autoStart>3</autoStart>\n"
      "      <path>{1}{0}</path>\n"
      "      <backlog>100</backlog>\n"
      "      <instances>1</instances>\n"
      "      <priority>0</priority>\n"
      "    </extProcessor>\n",
      digits, kWrapperPrefix);
}

// The shield daemon's socket as LiteSpeed names a unix socket: "uds:/" and the absolute path.
std::string shieldAddress() {
  return fmt::format("uds:/{}", internal::kShieldSocket);
}

std::string shieldElement() {
  return fmt::format(
      "    <extProcessor>\n"
      "      <type>proxy</type>\n"
      "      <name>{}</name>\n"
      "      <address>{}</address>\n"
      "      <maxConns>200</maxConns>\n"
      "      <initTimeout>5</initTimeout>\n"
      "      <retryTimeout>0</retryTimeout>\n"
      "      <respBuffer>0</respBuffer>\n"
      "    </extProcessor>\n",
      kShieldProcessor, shieldAddress());
}

std::string realmBase(const View& v) {
  return OpenLiteSpeed::VhostName(v.Domain) + "_realm";
}

// Whether the directory path (relative to the document root) lies at or below under.
bool atOrBelow(std::string_view path, std::string_view under) {
  return under.empty() || path == under ||
         (path.starts_with(under) && path.size() > under.size() && path[under.size()] == '/');
}

// The site's protected directories (View::Protected) as .htaccess records that ask for their
// password files, merged into dirs. Each record at or below a protected directory, the account's
// own ones included, asks for the password file of the deepest such directory and keeps the user
// names its .htaccess lists: a context that a .htaccess file makes below a protected directory
// does not leave it open, and no .htaccess names another file in its place.
void guardDirs(std::vector<htaccess::Dir>& dirs, const View& v) {
  std::vector<std::pair<std::string, const ProtectedDir*>> guards;
  for (const auto& p : v.Protected) {
    if (p.URI != "/" && !internal::guardsOwnFiles(v, p)) continue;
    std::string path = p.URI == "/" ? "" : p.URI.substr(1, p.URI.size() - 2);
    if (std::none_of(dirs.begin(), dirs.end(),
                     [&](const htaccess::Dir& d) { return d.Path == path; })) {
      dirs.push_back(htaccess::Dir{.Path = path});
    }
    guards.emplace_back(std::move(path), &p);
  }
  for (auto& d : dirs) {
    const ProtectedDir* guard = nullptr;
    std::size_t depth = 0;
    for (const auto& [path, p] : guards) {
      if (!atOrBelow(d.Path, path) || (guard != nullptr && path.size() < depth)) continue;
      guard = p;
      depth = path.size();
    }
    if (guard == nullptr) continue;
    std::vector<std::string> users = d.Auth ? d.Auth->Users : std::vector<std::string>{};
    d.Auth = htaccess::Auth{.Name = std::string(internal::kProtectRealm),
                            .UserFile = guard->PasswdFile,
                            .Users = std::move(users)};
  }
}

std::optional<htaccess::OLS> translation(const model::Account& account, const View& v) {
  if (v.Suspended) return std::nullopt;
  auto dirs = htaccess::Read(account.home, v.DocRoot, account.home);
  if (!dirs) return std::nullopt;
  guardDirs(*dirs, v);
  return htaccess::TranslateOLS(*dirs, realmBase(v));
}

std::string joinNames(const std::vector<std::string>& names, size_t from) {
  std::string out;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// --- lsphp pieces ---

Result<void> EnsureLSPHP(const base::Context& ctx, const sys::Env& env,
                         const std::optional<std::set<std::string>>& need) {
  if (env.Exists(std::string(kCage))) {
    for (const auto& digits : installedVersions()) {
      std::string wrapper = fmt::format("{}{}", kWrapperPrefix, digits);
      if (env.Exists(wrapper)) continue;
      auto outcome = env.Run.Run(
          ctx,
          execx::Cmd{.Name = "ln", .Args = {"-sfn", "quillmar-cage", wrapper}, .Timeout = 90s});
      if (!outcome.ok()) {
        Error err = std::move(*outcome.error);
        std::string text = fmt::format("create {}: {}", wrapper, err.message());
        return Error(std::move(text), std::move(err));
      }
    }
  }
  if (!need) return base::ok();
  std::vector<std::string> missing;
  for (const auto& path : *need) {
    std::string program = path;
    if (path.starts_with(kWrapperPrefix))
      program = lsphpProgram(path.substr(kWrapperPrefix.size()));
    if (env.Exists(program)) continue;
    std::string_view label = program;
    if (label.ends_with("/bin/lsphp")) label.remove_suffix(std::string_view("/bin/lsphp").size());
    if (label.starts_with("/usr/local/lsws/")) label.remove_prefix(16);
    if (label.starts_with("lsphp")) label.remove_prefix(5);
    missing.push_back(fmt::format("lsphp{}", label));
  }
  if (missing.empty()) return base::ok();
  std::sort(missing.begin(), missing.end());
  std::string list;
  for (const auto& m : missing) {
    if (!list.empty()) list += ", ";
    list += m;
  }
  return Error(
      fmt::format("sites need {}, which is not installed; install it first (Admin > "
                  "Nodes > Web server > Install, tick that PHP version)",
                  list));
}

Result<bool> LSWSExtApps(const sys::Env& env) {
  const std::string config(kHttpdConfig);
  if (!env.Exists(std::string(kCage)) || !env.Exists(config)) return false;
  auto read = sys::ReadFile(config, sys::kTextFileCap);
  if (!read) return std::move(read).error();
  const std::string& text = *read;
  static const re2::RE2 element_re(R"((?s)[ \t]*<extProcessor>.*?</extProcessor>[ \t]*\n?)");
  static const re2::RE2 name_re(R"(<name>\s*([^<]*?)\s*</name>)");
  static const re2::RE2 lsphp_re("^lsphp[5-9][0-9]$");
  static const re2::RE2 path_re(R"(<path>\s*[^<]*?\s*</path>)");

  const auto versions = installedVersions();
  std::set<std::string> present;
  bool shield_seen = false;
  std::string next;
  next.reserve(text.size() + 4096);
  size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() &&
         element_re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    next.append(text, pos, start - pos);
    pos = start + match.size();
    std::string element(match.data(), match.size());
    std::string name;
    if (!re2::RE2::PartialMatch(element, name_re, &name)) {
      next += element;
      continue;
    }
    if (name == kShieldProcessor) shield_seen = true;
    if (re2::RE2::FullMatch(name, lsphp_re)) {
      std::string digits = name.substr(5);
      present.insert(digits);
      if (env.Exists(lsphpProgram(digits))) {
        re2::RE2::GlobalReplace(&element, path_re,
                                fmt::format("<path>{}{}</path>", kWrapperPrefix, digits));
      }
    }
    next += element;
  }
  if (pos < text.size()) next.append(text, pos, std::string::npos);

  std::string addition;
  for (const auto& digits : versions) {
    if (!present.contains(digits)) addition += lsphpElement(digits);
  }
  if (!shield_seen) addition += shieldElement();
  if (!addition.empty()) {
    if (auto at = next.rfind("</extProcessorList>"); at != std::string::npos) {
      next.insert(at, addition + "  ");
    } else if (auto end = next.rfind("</httpServerConfig>"); end != std::string::npos) {
      next.insert(end, "  <extProcessorList>\n" + addition + "  </extProcessorList>\n");
    } else {
      return Error(fmt::format("{}: no <extProcessorList> or </httpServerConfig>", config));
    }
  }
  if (next == text) return false;
  if (!env.Exists(std::string(kHttpdConfigBackup))) {
    (void)env.WriteFile(std::string(kHttpdConfigBackup), text, 0600);
  }
  QM_CHECK(env.ReplaceFile(config, next, 0640));
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  auto gid = sys::GroupID("nobody");
  if (::getpwnam_r("lsadm", &pw, buf, sizeof buf, &found) == 0 && found != nullptr && gid) {
    (void)!::chown(config.c_str(), pw.pw_uid, *gid);
  }
  return true;
}

Result<void> LSPHPIni(sys::Tx& tx, const sys::Env&, const std::string& disable_functions) {
  std::string content = fmt::format(
      "; Managed by Quillmar agent (Admin > MultiPHP INI). Do not edit.\n"
      "disable_functions = \"{}\"\n"
      "expose_php = Off\n",
      disable_functions);
  for (const auto& dir : globPaths("/usr/local/lsws/lsphp[5-9][0-9]/etc/php.d")) {
    QM_CHECK(tx.WriteFile(dir + "/99-quillmar.ini", content, 0644));
  }
  return base::ok();
}

Result<void> LSPHPAccountIni(sys::Tx& tx, const model::Account& account,
                             const model::NodeSettings& settings) {
  std::string content =
      fmt::format("; Managed by Quillmar agent. Do not edit.\ndisable_functions = \"{}\"\n",
                  php::DisableFunctions(account, settings));
  return tx.WriteFile(fmt::format("/etc/quillmar/php-ini/{}/90-account.ini", account.username),
                      content, 0644);
}

Result<bool> HardenLiteSpeed(const base::Context& ctx, const sys::Env& env,
                             const std::vector<model::Account>& accounts,
                             const model::NodeSettings& settings) {
  bool xml_changed = QM_TRY(LSWSExtApps(env));
  sys::Tx tx = env.Begin();
  auto written = LSPHPIni(tx, env, php::DisableFunctions(model::Account{}, settings));
  for (size_t i = 0; written && i < accounts.size(); ++i) {
    written = LSPHPAccountIni(tx, accounts[i], settings);
  }
  if (!written) {
    (void)tx.Rollback();
    return std::move(written).error();
  }
  const bool changed = xml_changed || tx.Changed;
  if (changed && env.Exists(std::string(internal::kLswsCtrl))) {
    auto outcome = env.Run.Run(
        ctx,
        execx::Cmd{.Name = std::string(internal::kLswsCtrl), .Args = {"restart"}, .Timeout = 90s});
    if (!outcome.ok()) return std::move(*outcome.error);
  }
  return changed;
}

// --- OpenLiteSpeed ---

std::string OpenLiteSpeed::VhostName(const std::string& domain) {
  std::string name = "quillmar_" + domain;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string OpenLiteSpeed::VhconfFile(const std::string& domain) {
  return fmt::format("/usr/local/lsws/conf/vhosts/{}/vhconf.conf", VhostName(domain));
}

std::string RenderOLSVhconf(const model::Limits& limits,
                            const std::optional<htaccess::OLS>& translated, const View& v) {
  std::string b(internal::kMarker);
  auto out = std::back_inserter(b);
  // Without a translation OpenLiteSpeed reads the .htaccess files itself; the protected
  // directories still get their realms and contexts here.
  std::optional<htaccess::OLS> guarded;
  if (!translated && !v.Suspended && !v.Protected.empty()) {
    std::vector<htaccess::Dir> dirs;
    guardDirs(dirs, v);
    guarded = htaccess::TranslateOLS(dirs, realmBase(v));
  }
  const std::optional<htaccess::OLS>& tr = translated ? translated : guarded;
  if (tr) {
    for (const auto& w : tr->Warnings) fmt::format_to(out, "# .htaccess: {}\n", commentSafe(w));
  }
  fmt::format_to(out, "docRoot {}\nvhDomain {}\n", internal::configPath(v.DocRoot), v.Domain);
  if (v.Names.size() > 1) fmt::format_to(out, "vhAliases {}\n", joinNames(v.Names, 1));
  b += "enableGzip 1\n"
       "index {\n  useServer 0\n  indexFiles index.php, index.html, index.htm\n}\n";
  fmt::format_to(out, "errorlog {} {{\n  useServer 0\n  logLevel ERROR\n}}\n", v.ErrorLog);
  fmt::format_to(out, "accesslog {} {{\n  useServer 0\n", v.AccessLog);
  b += "  logFormat %h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"\n}\n";
  fmt::format_to(out,
                 "context /.well-known/acme-challenge/ {{\n  location {}/.well-known/"
                 "acme-challenge/\n  allowBrowse 1\n}}\n",
                 internal::kAcmeRoot);
  if (v.Suspended) {
    b += "rewrite {\n  enable 1\n  rules <<<END_rules\n"
         "RewriteCond %{REQUEST_URI} !^/\\.well-known/\n"
         "RewriteRule !^/index\\.html$ /index.html [L]\n"
         "END_rules\n}\n";
  } else {
    std::string digits = v.PHP;
    std::erase(digits, '.');
    const int64_t procs = limits.entry_procs > 0 ? limits.entry_procs : 10;
    const int64_t mem = limits.memory_mb > 0 ? limits.memory_mb : 2048;
    fmt::format_to(out,
                   "extprocessor lsphp {{\n  type lsapi\n  address uds://tmp/lshttpd/{}_{}.sock\n"
                   "  maxConns {}\n  env LSAPI_CHILDREN={}\n  initTimeout 60\n  retryTimeout 0\n"
                   "  persistConn 1\n  respBuffer 0\n  autoStart 2\n  path {}\n  backlog 100\n"
                   "  instances 1\n  extUser {}\n  extGroup {}\n  memSoftLimit {}M\n"
                   "  memHardLimit {}M\n  procSoftLimit 400\n  procHardLimit 500\n}}\n",
                   OpenLiteSpeed::VhostName(v.Domain), digits, procs, procs, v.LSPHP, v.User,
                   v.User, mem, mem);
    b += "scripthandler {\n  add lsapi:lsphp php\n}\n";
    if (v.ModSecOff) b += "module mod_security {\n  modsecurity off\n  ls_enabled 0\n}\n";
    b += "phpIniOverride  {\n";
    for (const auto& [key, value] : v.Ini.Admin) {
      fmt::format_to(out, "php_admin_value {} \"{}\"\n", key, value);
    }
    b += "php_admin_flag log_errors On\n";
    for (const auto& [key, value] : v.Ini.User) {
      fmt::format_to(out, "php_value {} \"{}\"\n", key, value);
    }
    b += "}\n";
    internal::olsApps(b, v.Apps);
    b += translated ? "rewrite {\n  enable 1\n  autoLoadHtaccess 0\n"
                    : "rewrite {\n  enable 1\n  autoLoadHtaccess 1\n";
    if (v.Shield) internal::olsShieldMaps(b);
    if (v.Shield || v.ForceHTTPS || !v.Redirects.empty() || (tr && !tr->Rules.empty())) {
      b += "  rules <<<END_rules\n";
      if (v.Shield) {
        b += internal::aiBotRules(v.AIBots);
        b += internal::shieldRewriteRules(fmt::format("http://{}", kShieldProcessor), v.ShieldKey);
      }
      if (v.ForceHTTPS) {
        b += "RewriteCond %{HTTPS} !on\n"
             "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
             "RewriteRule (.*) https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n";
      }
      internal::apacheRedirects(b, "", v.Redirects);
      if (tr) {
        for (const auto& rule : tr->Rules) fmt::format_to(out, "{}\n", rule);
      }
      b += "END_rules\n";
    }
    b += "}\n";
    if (tr) {
      if (tr->ContextAC) b += "general {\n  enableContextAC 1\n}\n";
      for (const auto& t : tr->ErrorPages) b += t;
      for (const auto& t : tr->Realms) b += t;
      for (const auto& t : tr->Contexts) b += t;
    }
  }
  if (v.SSL) {
    fmt::format_to(out, "vhssl {{\n  keyFile {}\n  certFile {}\n  certChain 1\n}}\n", v.Key,
                   v.Cert);
  }
  return b;
}

std::string RenderOLSInclude(const std::vector<View>& views) {
  std::string b(internal::kMarker);
  b.reserve(views.size() * 512);
  auto out = std::back_inserter(b);
  for (const auto& v : views) {
    fmt::format_to(out,
                   "\nvirtualhost {} {{\n  vhRoot {}\n  configFile {}\n  allowSymbolLink 1\n"
                   "  enableScript 1\n  restrained 1\n  setUIDMode 2\n  user {}\n  group {}\n}}\n",
                   OpenLiteSpeed::VhostName(v.Domain), v.Home, OpenLiteSpeed::VhconfFile(v.Domain),
                   v.User, v.User);
  }
  b += "\nlistener QuillmarHTTP {\n  address *:80\n  secure 0\n";
  for (const auto& v : views) {
    fmt::format_to(out, "  map {} {}\n", OpenLiteSpeed::VhostName(v.Domain), joinNames(v.Names, 0));
  }
  b += "}\n\nlistener QuillmarHTTPS {\n  address *:443\n  secure 1\n";
  fmt::format_to(out, "  keyFile {0}/privkey.pem\n  certFile {0}/fullchain.pem\n", kDefaultCertDir);
  for (const auto& v : views) {
    if (!v.SSL) continue;
    fmt::format_to(out, "  map {} {}\n", OpenLiteSpeed::VhostName(v.Domain), joinNames(v.Names, 0));
  }
  b += "}\n";
  return b;
}

Result<void> OpenLiteSpeed::Reload(const base::Context& ctx) {
  auto outcome = env().Run.Run(
      ctx,
      execx::Cmd{.Name = std::string(internal::kLswsCtrl), .Args = {"restart"}, .Timeout = 90s});
  if (!outcome.ok()) return std::move(*outcome.error);
  return WaitActive(ctx, env(), "lsws", 20s);
}

Result<void> OpenLiteSpeed::RemoveAccount(sys::Tx& tx, const model::Account& account) {
  QM_CHECK(tx.Remove(fmt::format("/etc/quillmar/php-ini/{}/90-account.ini", account.username)));
  for (const auto& site : account.sites) {
    if (!validate::SiteHost(site.domain)) continue;
    std::string file = VhconfFile(site.domain);
    QM_CHECK(tx.Remove(file));
    std::string stem = file.substr(0, file.size() - std::string_view(".conf").size());
    for (auto suffix : {".conf0", ".conf.txt", ".conf.bak"}) {
      std::string leftover = stem + suffix;
      if (env().Exists(leftover)) QM_CHECK(tx.Remove(leftover));
    }
  }
  return base::ok();
}

Result<void> OpenLiteSpeed::SyncAccount(sys::Tx& tx, const model::Account& account,
                                        const model::NodeSettings& settings) {
  auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
  internal::addProtected(views);
  // The key the node-wide sync made; before there is one, the rules carry none.
  std::string key;
  if (settings.shield) key = QM_TRY(shield::ReadRelayKey());
  for (auto& v : views) {
    // The site's file is root's (0640): no account reads the key there.
    v.ShieldKey = key;
    QM_CHECK(tx.WriteFile(VhconfFile(v.Domain),
                          RenderOLSVhconf(account.limits, translation(account, v), v), 0640));
  }
  return LSPHPAccountIni(tx, account, settings);
}

Result<void> OpenLiteSpeed::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>& accounts,
                                       const model::NodeSettings& settings) {
  std::vector<View> all;
  for (const auto& account : internal::sortedAccounts(accounts)) {
    auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
    for (auto& v : views) all.push_back(std::move(v));
  }
  std::set<std::string> need;
  for (const auto& v : all) {
    if (!v.Suspended && !v.LSPHP.empty()) need.insert(v.LSPHP);
  }
  need_ = std::move(need);
  QM_CHECK(LSPHPIni(tx, env(), php::DisableFunctions(model::Account{}, settings)));
  if (settings.shield) {
    QM_CHECK(internal::ensureShieldMaps(tx, env()));
    // Each site's file carries the relay key: a new one goes into every site's file at once.
    bool made = false;
    (void)QM_TRY(internal::relayKey(tx, &made));
    if (made) {
      for (const auto& account : accounts) QM_CHECK(SyncAccount(tx, account, settings));
    }
  }
  std::string text = RenderOLSInclude(all);
  fmt::format_to(std::back_inserter(text),
                 "\nextprocessor {} {{\n  type proxy\n  address {}\n  maxConns 200\n"
                 "  initTimeout 5\n  retryTimeout 0\n  respBuffer 0\n}}\n",
                 kShieldProcessor, shieldAddress());
  return tx.WriteFile(std::string(kInclude), text, 0640);
}

Result<void> OpenLiteSpeed::Test(const base::Context& ctx) {
  return EnsureLSPHP(ctx, env(), need_);
}

}  // namespace quillmar::webserver
