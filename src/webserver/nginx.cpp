#include "webserver/nginx.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
#include "webserver/internal.h"

namespace quillmar::webserver {

using base::Result;
using namespace std::chrono_literals;

namespace internal {

namespace {

std::mutex version_mu;
std::optional<bool> version_http2_on;

}  // namespace

bool versionHasHTTP2On(std::string_view out) {
  static const re2::RE2 re(R"(nginx/(\d+)\.(\d+)\.(\d+))");
  int major = 0, minor = 0, patch = 0;
  if (!re2::RE2::PartialMatch(out, re, &major, &minor, &patch)) return false;
  return std::tuple(major, minor, patch) >= std::tuple(1, 25, 1);
}

bool nginxHTTP2On(const sys::Env& env) {
  std::lock_guard lk(version_mu);
  if (version_http2_on) return *version_http2_on;
  auto ctx = base::Context::background().with_timeout(10s);
  auto outcome = env.Run.Run(ctx, execx::Cmd{.Name = "nginx", .Args = {"-v"}, .Timeout = 10s});
  // nginx prints its version on standard error.
  std::string text = outcome.value.Stderr + outcome.value.Stdout;
  if (!outcome.ok() || text.find("nginx/") == std::string::npos) return false;
  version_http2_on = versionHasHTTP2On(text);
  return *version_http2_on;
}

void forgetNginxVersion() {
  std::lock_guard lk(version_mu);
  version_http2_on.reset();
}

}  // namespace internal

namespace {

// 1 for a plain-HTTP request that a site forcing HTTPS redirects: every path but the ACME
// challenge's, and with the shield also but the shield's (node-wide maps, NginxHTTP).
constexpr std::string_view kToHTTPSVar = "quillmar_to_https";
constexpr std::string_view kToHTTPSShieldVar = "quillmar_to_https_shield";
void authLines(std::string& b, std::string_view pad, const ProtectedDir& p) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "{}auth_basic \"{}\";\n", pad, internal::kProtectRealm);
  fmt::format_to(out, "{}auth_basic_user_file \"{}\";\n", pad, p.PasswdFile);
}

bool guardsSite(const View& v) {
  return !v.Suspended && !v.Protected.empty() && v.Protected.front().URI == "/";
}

// An application serving the whole site: its prefix location takes every path.
bool appAtRoot(const View& v) {
  return std::any_of(v.Apps.begin(), v.Apps.end(), [](const Proxy& a) { return a.URI == "/"; });
}

// The site's access log as the server block names it. A path holding a variable is opened by
// the worker when a request is logged, not when the configuration is read, so neither the
// configuration test nor any nginx process holds a descriptor per site. $server_name is the
// block's first name, the site's domain (nginx lower-cases it; domains are lower case).
std::string accessLogPath(const View& v) {
  if (!v.Names.empty() && v.Names.front() == v.Domain &&
      v.AccessLog == internal::accessLog(v.Domain)) {
    return fmt::format("{}/$server_name.log", internal::kLogDir);
  }
  return v.AccessLog;
}

void commonHead(std::string& b, const View& v) {
  auto out = std::back_inserter(b);
  if (!v.Suspended && appAtRoot(v)) {
    // The application takes every path: the block itself serves no file, and what it answers
    // (redirects, the shield's refusals) is logged like an application's answers.
    internal::nginxNoFiles(b, "    ");
  } else {
    fmt::format_to(out, "    root {};\n", internal::configPath(v.DocRoot));
    // A link inside the home is followed only to what the link's owner owns: an account cannot
    // publish another account's files, nor replace its document root with a link to them.
    if (!v.Suspended) {
      fmt::format_to(out, "    disable_symlinks if_not_owner {};\n",
                     internal::configPath("from=" + v.Home));
    }
  }
  fmt::format_to(out, "    access_log {} {};\n", accessLogPath(v), internal::kNginxLogFormat);
  b += "    client_max_body_size 128m;\n";
  if (v.ModSecOff && v.NginxModSec) b += "    modsecurity off;\n";
  if (guardsSite(v)) authLines(b, "    ", v.Protected.front());
  b += "    location ^~ /.well-known/acme-challenge/ {\n";
  fmt::format_to(out, "        root {};\n", internal::kAcmeRoot);
  // The challenges are root's files outside every home: no owner to check, and a missing one
  // is logged (nginxNoFiles).
  if (!v.Suspended) b += "        disable_symlinks off;\n";
  if (guardsSite(v)) b += "        auth_basic off;\n";
  b += "        default_type text/plain;\n    }\n";
  if (v.Shield && !v.Suspended) {
    // The one-check form refuses crawlers through the hidden-file location (body), which an
    // application serving the whole site would come before.
    if (appAtRoot(v)) {
      internal::nginxShield(b);
    } else {
      internal::nginxShieldOneCheck(b);
    }
  }
}

// The account's PHP-FPM socket, set once per server block. A fastcgi_pass naming the socket
// itself declares an upstream of its own, and nginx compares every such upstream with all
// earlier ones when it reads the configuration: time that grows with the square of the
// accounts. Through a variable the address is taken when a request is passed.
constexpr std::string_view kFPMVar = "quillmar_fpm";
constexpr std::string_view kFastCGIParams =
    "include fastcgi_params;\n"
    "fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n";

// PHP runs as the account, which reads through a link only what it could read anyway: the
// location follows links, so that nginx logs each of its requests (nginxNoFiles).
void phpLocation(std::string& b, std::string_view pad, const View& v) {
  auto out = std::back_inserter(b);
  fmt::format_to(out,
                 "{0}location ~ \\.(php|phtml)$ {{\n"
                 "{0}    disable_symlinks off;\n"
                 "{0}    try_files $uri =404;\n"
                 "{0}    fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
                 "{0}    fastcgi_pass ${1};\n"
                 "{0}    fastcgi_index index.php;\n",
                 pad, kFPMVar);
  // The parameters every site passes are set once for the whole http block (NginxHTTP): a
  // location that sets none inherits them, compiled once, instead of reading and compiling the
  // list again in every server. A site with PHP settings of its own names them all again, as a
  // location's parameters replace the inherited ones.
  if (!v.SiteIni.empty()) {
    for (auto line : base::split(base::trim_space(kFastCGIParams), "\n")) {
      fmt::format_to(out, "{}    {}\n", pad, line);
    }
    fmt::format_to(out, "{}    fastcgi_param PHP_VALUE \"", pad);
    bool first = true;
    for (const auto& [key, value] : v.SiteIni) {
      if (!first) b += "\\n";
      first = false;
      b += key;
      b += '=';
      b += value;
    }
    b += "\";\n";
  }
  fmt::format_to(out, "{0}    fastcgi_read_timeout 300;\n{0}}}\n", pad);
}

constexpr std::string_view kHiddenFiles = "location ~ /\\.(?!well-known) {\n";

// A protected directory: a prefix location that regular expressions do not override, so it
// carries its own hidden-file and PHP locations.
void protectedLocation(std::string& b, const View& v, const ProtectedDir& p) {
  fmt::format_to(std::back_inserter(b), "    location ^~ \"{}\" {{\n", p.URI);
  authLines(b, "        ", p);
  b += "        ";
  b += kHiddenFiles;
  internal::nginxNoFiles(b, "            ");
  b += "            deny all;\n        }\n";
  b += "        try_files $uri $uri/ /index.php?$args;\n";
  phpLocation(b, "        ", v);
  b += "    }\n";
}

// A hidden path, which the server's hidden-file location answers with 403.
constexpr std::string_view kForbiddenPath = "/.quillmar-forbidden";

// What nginx answers itself where the account's files are served (a redirect of the server
// block, a Basic-auth challenge, a directory without an index) is logged only from a location
// that serves no file (nginxNoFiles). A refusal is handed to the hidden-file location, which
// refuses it again; the others to a named location that gives the same status, headers and page.
// Only the answers a site can give get one, as each location costs nginx a whole set of location
// configurations per server. A named location runs none of the block's rewrites again; the
// hidden path is no redirect's (a redirect of every path leaves no file to refuse).
void answerLocations(std::string& b, const View& v) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "    error_page 403 {};\n", kForbiddenPath);
  const bool permanent = v.ForceHTTPS || std::any_of(v.Redirects.begin(), v.Redirects.end(),
                                                     [](const auto& r) { return r.code != 302; });
  const bool temporary = std::any_of(v.Redirects.begin(), v.Redirects.end(),
                                     [](const auto& r) { return r.code == 302; });
  struct Answer {
    bool given;
    int code;
    std::string_view args;
  };
  const Answer answers[] = {{permanent, 301, " $sent_http_location"},
                            {temporary, 302, " $sent_http_location"},
                            {!v.Protected.empty(), 401, ""}};
  for (const auto& a : answers) {
    if (!a.given) continue;
    fmt::format_to(out, "    error_page {0} @quillmar_{0};\n    location @quillmar_{0} {{\n",
                   a.code);
    internal::nginxNoFiles(b, "        ");
    fmt::format_to(out, "        return {}{};\n    }}\n", a.code, a.args);
  }
}

void body(std::string& b, const View& v) {
  if (v.Suspended) {
    b += "    index index.html;\n    location / {\n        try_files /index.html =503;\n    }\n";
    return;
  }
  fmt::format_to(std::back_inserter(b), "    set ${} unix:{};\n", kFPMVar, v.Socket);
  internal::nginxRedirects(b, v.Redirects);
  b += "    index index.php index.html index.htm;\n";
  internal::nginxApps(b, v.Apps);
  // Refused in the rewrite phase, which writes no error-log line: the shield's one-check form
  // sends listed crawlers here too.
  b += "    ";
  b += kHiddenFiles;
  internal::nginxNoFiles(b, "        ");
  b += "        return 403;\n    }\n";
  // What no location takes is served by the server block itself: a "location /" would cost
  // nginx a whole set of location configurations per server. try_files is not inherited, so the
  // other locations keep their own handling.
  if (!appAtRoot(v)) {
    b += "    try_files $uri $uri/ /index.php?$args;\n";
    answerLocations(b, v);
  }
  for (const auto& p : v.Protected) {
    if (internal::guardsOwnFiles(v, p)) protectedLocation(b, v, p);
  }
  phpLocation(b, "    ", v);
}

// nginx's workers open the access logs themselves (their paths hold a variable), as the web
// server's user, in a directory only root may write: each site's log is made here beforehand,
// in the web server's group, writable by it and by nobody else, 0660. Nothing else of a file
// already there changes; a link is not followed.
Result<void> prepareAccessLogs(const std::vector<View>& views, const std::string& web_group) {
  std::optional<gid_t> gid;
  for (const auto& v : views) {
    if (accessLogPath(v) == v.AccessLog) continue;  // named outright: nginx opens it itself
    if (!gid) {
      gid = QM_TRY(sys::GroupID(web_group));
      QM_CHECK(internal::ensureLogDir(web_group));
    }
    base::unique_fd fd(::open(v.AccessLog.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              0660));
    if (!fd) return base::Error::os("open", v.AccessLog, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", v.AccessLog, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Error(fmt::format("access log {} is not a regular file", v.AccessLog));
    }
    if (st.st_gid != *gid && ::fchown(fd.get(), static_cast<uid_t>(-1), *gid) != 0) {
      return base::Error::os("chown", v.AccessLog, errno);
    }
    if ((st.st_mode & 0777) != 0660 && ::fchmod(fd.get(), 0660) != 0) {
      return base::Error::os("chmod", v.AccessLog, errno);
    }
  }
  return base::ok();
}

}  // namespace

std::string RenderNginx(const std::vector<View>& views, bool http2_on) {
  std::string b = "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";
  b.reserve(views.size() * 4096);
  auto out = std::back_inserter(b);
  for (const auto& v : views) {
    // One block serves a site on both ports: TLS adds the port-443 listeners and the
    // certificate; every other line is the same for both schemes.
    b += "\nserver {\n    listen 80;\n    listen [::]:80;\n";
    if (v.SSL) {
      if (http2_on) {
        b += "    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n";
      } else {
        b += "    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n";
      }
    }
    b += "    server_name ";
    for (std::size_t i = 0; i < v.Names.size(); ++i) {
      if (i > 0) b += ' ';
      b += v.Names[i];
    }
    b += ";\n";
    if (v.SSL) {
      fmt::format_to(out, "    ssl_certificate {};\n", v.Cert);
      fmt::format_to(out, "    ssl_certificate_key {};\n", v.Key);
      b += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:QUILLMARSSL:20m;\n";
    }
    commonHead(b, v);
    if (v.ForceHTTPS) {
      // Plain HTTP is sent to HTTPS, but for the ACME challenge and (under the shield) the
      // shield's own path, which both answer on port 80 as well. The shield's checks above run
      // first, as they did on port 80.
      fmt::format_to(out,
                     "    if (${}) {{\n        return 301 https://$host$request_uri;\n    }}\n",
                     v.Shield && !v.Suspended ? kToHTTPSShieldVar : kToHTTPSVar);
    }
    body(b, v);
    b += "}\n";
  }
  return b;
}

namespace internal {

// The combined format, but for the user name: nginx takes it from any Authorization header and
// writes it with its blanks, which would make the line's fields ambiguous. A name with a blank is
// written as "-", like no name; nginx escapes quotes, backslashes and bytes outside printable
// ASCII itself.
std::string nginxLogFormat() {
  return fmt::format(
      "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
      "map $remote_user $quillmar_log_user {{ default -; \"~^\\S+$\" $remote_user; }}\n"
      "log_format {} '$remote_addr - $quillmar_log_user [$time_local] \"$request\" $status "
      "$body_bytes_sent \"$http_referer\" \"$http_user_agent\"';\n",
      kNginxLogFormat);
}

}  // namespace internal

std::string NginxHTTP() {
  return fmt::format(
      "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n"
      "open_log_file_cache max=128 inactive=20s valid=1m min_uses=2;\n"
      "{}"
      "map \"$scheme:$uri\" ${} {{ default 0; \"~^http:/\\.well-known/acme-challenge/\" 0; "
      "\"~^http:\" 1; }}\n"
      "map \"$scheme:$uri\" ${} {{ default 0; "
      "\"~^http:/\\.well-known/(acme-challenge|quillmar-shield)/\" 0; \"~^http:\" 1; }}\n",
      kFastCGIParams, kToHTTPSVar, kToHTTPSShieldVar);
}

Result<void> NginxProtectable(std::string_view home, std::string_view dir) {
  if (internal::quotable(home) && internal::quotable(dir)) return base::ok();
  return base::Error(fmt::format("directory {} cannot be protected on nginx", base::quote(dir)));
}

std::string Nginx::ConfigFile(const std::string& username) {
  return fmt::format("/etc/nginx/conf.d/quillmar_{}.conf", username);
}

Result<void> Nginx::Reload(const base::Context& ctx) {
  auto outcome = env().Run.Run(
      ctx, execx::Cmd{.Name = "systemctl", .Args = {"reload", "nginx"}, .Timeout = 90s});
  if (!outcome.ok()) return std::move(*outcome.error);
  return base::ok();
}

Result<void> Nginx::RemoveAccount(sys::Tx& tx, const model::Account& account) {
  return tx.Remove(ConfigFile(account.username));
}

Result<void> Nginx::SyncAccount(sys::Tx& tx, const model::Account& account,
                                const model::NodeSettings& settings) {
  auto views = QM_TRY(BuildViews(env(), account, settings, sources()));
  internal::addProtected(views);
  QM_CHECK(tx.WriteFile(ConfigFile(account.username),
                        RenderNginx(views, internal::nginxHTTP2On(env())), 0644));
  return prepareAccessLogs(views, WebGroup());
}

Result<void> Nginx::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>&,
                               const model::NodeSettings& settings) {
  QM_CHECK(tx.WriteFile(std::string(internal::kNginxLogConf), internal::nginxLogFormat(), 0644));
  QM_CHECK(tx.WriteFile(std::string(internal::kNginxHTTPConf), NginxHTTP(), 0644));
  return internal::syncNginxShield(tx, env(), settings);
}

Result<void> Nginx::Test(const base::Context& ctx) {
  auto outcome = env().Run.Run(
      ctx, execx::Cmd{.Name = "nginx", .Args = {"-t"}, .Timeout = internal::kConfigTestLimit});
  if (!outcome.ok()) return std::move(*outcome.error);
  return base::ok();
}

std::string_view NginxReloadDropIn() {
  return "/etc/systemd/system/nginx.service.d/quillmar-reload.conf";
}

Result<bool> NginxSignalReload(const base::Context& ctx, const sys::Env& env) {
  constexpr std::string_view kText =
      "# Managed by Quillmar agent. The agent tests the configuration before every reload; the\n"
      "# reload only signals the master, which reads the configuration itself.\n"
      "[Service]\n"
      "ExecReload=\n"
      "ExecReload=/bin/kill -s HUP $MAINPID\n";
  bool unit = false;
  for (auto dir : {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"}) {
    if (env.Exists(fmt::format("{}/nginx.service", dir))) unit = true;
  }
  if (!unit) return false;
  const std::string path(NginxReloadDropIn());
  if (!QM_TRY(env.WriteFile(path, kText, 0644))) return false;
  auto reloaded = env.Run.Run(ctx, execx::Cmd{.Name = "systemctl", .Args = {"daemon-reload"}});
  if (!reloaded.ok()) return std::move(*reloaded.error);
  return true;
}

}  // namespace quillmar::webserver
