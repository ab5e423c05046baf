#include "webserver/nginx.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <optional>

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
  std::string text = outcome.result.Stderr + outcome.result.Stdout;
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

void commonHead(std::string& b, const View& v) {
  auto out = std::back_inserter(b);
  fmt::format_to(out, "    root {};\n", internal::configPath(v.DocRoot));
  fmt::format_to(out, "    access_log {};\n", v.AccessLog);
  fmt::format_to(out, "    error_log {} warn;\n", v.ErrorLog);
  b += "    client_max_body_size 128m;\n";
  if (v.ModSecOff && v.NginxModSec) b += "    modsecurity off;\n";
  b += "    location ^~ /.well-known/acme-challenge/ {\n";
  fmt::format_to(out, "        root {};\n", internal::kAcmeRoot);
  b += "        default_type text/plain;\n    }\n";
  if (v.Shield && !v.Suspended) internal::nginxShield(b);
}

void body(std::string& b, const View& v) {
  if (v.Suspended) {
    b += "    index index.html;\n    location / {\n        try_files /index.html =503;\n    }\n";
    return;
  }
  internal::nginxRedirects(b, v.Redirects);
  b += "    index index.php index.html index.htm;\n";
  internal::nginxApps(b, v.Apps);
  b += "    location ~ /\\.(?!well-known) {\n        deny all;\n    }\n";
  bool app_at_root = false;
  for (const auto& a : v.Apps) app_at_root = app_at_root || a.URI == "/";
  if (!app_at_root) {
    b += "    location / {\n        try_files $uri $uri/ /index.php?$args;\n    }\n";
  }
  b += "    location ~ \\.(php|phtml)$ {\n"
       "        try_files $uri =404;\n"
       "        fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n";
  fmt::format_to(std::back_inserter(b), "        fastcgi_pass unix:{};\n", v.Socket);
  b += "        fastcgi_index index.php;\n"
       "        include fastcgi_params;\n"
       "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n";
  if (!v.SiteIni.empty()) {
    b += "        fastcgi_param PHP_VALUE \"";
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
  b += "        fastcgi_read_timeout 300;\n    }\n";
}

}  // namespace

std::string RenderNginx(const std::vector<View>& views, bool http2_on) {
  std::string b = "# Managed by Quillmar agent. Do not edit: changes are overwritten.\n";
  b.reserve(views.size() * 4096);
  for (const auto& v : views) {
    std::string names;
    for (const auto& n : v.Names) {
      if (!names.empty()) names += ' ';
      names += n;
    }
    b += "\nserver {\n    listen 80;\n    listen [::]:80;\n";
    fmt::format_to(std::back_inserter(b), "    server_name {};\n", names);
    commonHead(b, v);
    if (v.ForceHTTPS) {
      b += "    location / {\n        return 301 https://$host$request_uri;\n    }\n}\n";
    } else {
      body(b, v);
      b += "}\n";
    }
    if (!v.SSL) continue;
    if (http2_on) {
      b += "\nserver {\n    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n";
    } else {
      b += "\nserver {\n    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n";
    }
    auto out = std::back_inserter(b);
    fmt::format_to(out, "    server_name {};\n", names);
    fmt::format_to(out, "    ssl_certificate {};\n", v.Cert);
    fmt::format_to(out, "    ssl_certificate_key {};\n", v.Key);
    b += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:QUILLMARSSL:20m;\n";
    commonHead(b, v);
    body(b, v);
    b += "}\n";
  }
  return b;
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
  return tx.WriteFile(ConfigFile(account.username),
                      RenderNginx(views, internal::nginxHTTP2On(env())), 0644);
}

Result<void> Nginx::SyncGlobal(sys::Tx& tx, const std::vector<model::Account>&,
                               const model::NodeSettings& settings) {
  return internal::syncNginxShield(tx, env(), settings);
}

Result<void> Nginx::Test(const base::Context& ctx) {
  auto outcome = env().Run.Run(ctx, execx::Cmd{.Name = "nginx", .Args = {"-t"}, .Timeout = 90s});
  if (!outcome.ok()) return std::move(*outcome.error);
  return base::ok();
}

}  // namespace quillmar::webserver
