// The web configuration's look-ups answered from the account alone: a socket per user and version
// under /run/quillmar-test, an lsphp per version, no php.ini values of the node, the site's
// php_ini pairs as its overrides, application routes from a table by domain. A test derives from
// it to answer one look-up otherwise.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "webserver/webserver.h"

namespace quillmar::testing {

class FakeWebSources : public webserver::Sources {
 public:
  explicit FakeWebSources(std::map<std::string, std::vector<webserver::Proxy>> routes = {})
      : routes_(std::move(routes)) {}

  std::string Socket(const std::string& version, const model::Account& a) const override {
    return "/run/quillmar-test/" + a.username + "-php" + version + ".sock";
  }
  std::string LSPHPPath(const std::string& version, const model::Account&) const override {
    return "/usr/local/lsws/lsphp" + version + "/bin/lsphp";
  }
  php::Ini EffectiveIni(const model::Account&, const model::Site&,
                        const model::NodeSettings&) const override {
    return {};
  }
  webserver::IniPairs SiteOverrides(const model::Account&, const model::Site& site) const override {
    return webserver::IniPairs(site.php_ini.begin(), site.php_ini.end());
  }
  std::vector<webserver::Proxy> ProxiesFor(const std::string& domain,
                                           const model::Account& a) const override {
    auto it = routes_.find(domain);
    if (a.suspended || it == routes_.end()) return {};
    return it->second;
  }

 private:
  std::map<std::string, std::vector<webserver::Proxy>> routes_;
};

}  // namespace quillmar::testing
