// The look-ups the views take from the PHP and application managers.
#include "php/php.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

const Sources& DefaultSources() {
  static const Sources sources{
      .Socket = [](const std::string& version,
                   const model::Account& account) { return php::Socket(version, account); },
      .LSPHPPath = [](const std::string& version,
                      const model::Account& account) { return php::LSPHPPath(version, account); },
      .EffectiveIni =
          [](const model::Account& account, const model::Site& site,
             const model::NodeSettings& settings) {
            return php::EffectiveIni(php::SiteAccount(account, site), settings);
          },
      .SiteOverrides = [](const model::Account& account,
                          const model::Site& site) { return php::SiteOverrides(account, site); },
      .ProxiesFor = [](const std::string& domain,
                       const model::Account& account) { return apps::ProxiesFor(domain, account); },
  };
  return sources;
}

}  // namespace quillmar::webserver
