// Drivers by name and the per-site views every flavour renders from.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "validate/validate.h"
#include "webserver/apache.h"
#include "webserver/internal.h"
#include "webserver/litespeed.h"
#include "webserver/nginx.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

using base::Error;
using base::Result;

namespace internal {

std::string configPath(std::string_view path) {
  if (path.find(' ') != std::string_view::npos) return fmt::format("\"{}\"", path);
  return std::string(path);
}

std::vector<model::Account> sortedAccounts(const std::vector<model::Account>& accounts) {
  std::vector<model::Account> out = accounts;
  std::sort(out.begin(), out.end(), [](const model::Account& a, const model::Account& b) {
    return a.username < b.username;
  });
  return out;
}

std::string accessLog(std::string_view domain) {
  return fmt::format("{}/{}.log", kLogDir, domain);
}

Result<SiteCheck> checkSite(const model::Account& account, const model::Site& site) {
  SiteCheck c;
  c.php = site.php_version.empty() ? account.php_version : site.php_version;
  std::string_view docroot = site.docroot;
  if (docroot.empty()) docroot = "public_html";
  QM_CHECK(validate::SiteHost(site.domain));
  QM_CHECK(validate::PHPVersion(c.php));
  c.docroot = QM_TRY(validate::DocRoot(docroot));

  // A handful of names: a linear look for repeats beats a set.
  c.names.reserve(2 + 2 * site.aliases.size());
  auto add = [&c](std::string name) {
    if (std::find(c.names.begin(), c.names.end(), name) == c.names.end()) {
      c.names.push_back(std::move(name));
    }
  };
  c.names.push_back(site.domain);
  if (!site.domain.starts_with("www.") && !validate::IsIP(site.domain)) add("www." + site.domain);
  for (const auto& alias : site.aliases) {
    QM_CHECK(validate::Domain(alias));
    add(alias);
    if (!alias.starts_with("www.")) add("www." + alias);
  }
  return c;
}

Result<void> checkRedirects(const model::Site& site) {
  for (const auto& r : site.redirects) {
    if (auto ok = ValidRedirect(r.path, r.target, r.code, r.www, r.wildcard); !ok) {
      return base::wrap(site.domain, std::move(ok).error());
    }
  }
  return base::ok();
}

}  // namespace internal

Result<std::unique_ptr<Driver>> Get(const sys::Env& env, std::string_view name,
                                    const Sources& sources) {
  if (name == "nginx") return std::unique_ptr<Driver>(std::make_unique<Nginx>(env, sources));
  if (name == "apache") return std::unique_ptr<Driver>(std::make_unique<Apache>(env, sources));
  if (name == "litespeed") {
    return std::unique_ptr<Driver>(std::make_unique<LiteSpeed>(env, sources));
  }
  if (name == "nginx-apache") {
    return std::unique_ptr<Driver>(std::make_unique<NginxApache>(env, sources));
  }
  if (name == "openlitespeed") {
    return std::unique_ptr<Driver>(std::make_unique<OpenLiteSpeed>(env, sources));
  }
  return Error(base::errc::invalid, fmt::format("unknown web server {}", base::quote(name)));
}

std::vector<std::string> Services(const Driver& driver) {
  if (auto* multi = dynamic_cast<const MultiService*>(&driver)) return multi->Services();
  return {driver.Service()};
}

std::pair<std::string, std::string> CertPaths(std::string_view name) {
  return {fmt::format("/etc/quillmar/ssl/{}/fullchain.pem", name),
          fmt::format("/etc/quillmar/ssl/{}/privkey.pem", name)};
}

Result<std::vector<View>> BuildViews(const sys::Env& env, const model::Account& account,
                                     const model::NodeSettings& settings, const Sources& sources) {
  QM_CHECK(validate::Username(account.username));
  std::vector<View> views;
  views.reserve(account.sites.size());
  bool modsec = false, modsec_known = false;
  for (const auto& site : account.sites) {
    internal::SiteCheck checked = QM_TRY(internal::checkSite(account, site));
    const std::string& php = checked.php;

    View v;
    v.User = account.username;
    v.Home = account.home;
    v.Domain = site.domain;
    v.DocRoot = account.home + "/" + checked.docroot;
    v.PHP = php;
    v.Names = std::move(checked.names);

    std::tie(v.Cert, v.Key) = CertPaths(site.domain);
    v.AccessLog = internal::accessLog(site.domain);
    v.ErrorLog = fmt::format("{}/{}.error.log", internal::kLogDir, site.domain);
    v.Socket = sources.Socket(php, account);
    v.LSPHP = sources.LSPHPPath(php, account);
    v.SSL = site.ssl && env.Exists(v.Cert) && env.Exists(v.Key);

    v.Ini = sources.EffectiveIni(account, site, settings);
    v.SiteIni = sources.SiteOverrides(account, site);

    v.ModSecOff = site.modsec_off;
    if (!modsec_known) {
      modsec = env.Exists(std::string(internal::kNginxModSecFile));
      modsec_known = true;
    }
    v.NginxModSec = modsec;
    v.Apps = sources.ProxiesFor(site.domain, account);

    QM_CHECK(internal::checkRedirects(site));
    v.Redirects = site.redirects;
    v.Shield = settings.shield;
    v.AIBots = settings.shield_ai_bots;
    v.Suspended = account.suspended;
    v.ForceHTTPS = site.force_https && v.SSL;
    if (account.suspended) v.DocRoot = std::string(internal::kSuspendedRoot);
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace quillmar::webserver
