// The look-ups the views take from the PHP and application managers.
#include "php/php.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {

namespace {

// Holds no state: each override forwards its arguments to a free function of php or apps, so one
// const instance can serve every caller.
class ManagerSources final : public Sources {
 public:
  std::string Socket(const std::string& version, const model::Account& account) const override {
    return php::Socket(version, account);
  }
  std::string LSPHPPath(const std::string& version, const model::Account& account) const override {
    return php::LSPHPPath(version, account);
  }
  php::Ini EffectiveIni(const model::Account& account, const model::Site& site,
                        const model::NodeSettings& settings) const override {
    // The account goes through SiteAccount first, so the settings are worked out for this site;
    // the other look-ups pass the account as it came.
    return php::EffectiveIni(php::SiteAccount(account, site), settings);
  }
  IniPairs SiteOverrides(const model::Account& account, const model::Site& site) const override {
    return php::SiteOverrides(account, site);
  }
  std::vector<Proxy> ProxiesFor(const std::string& domain,
                                const model::Account& account) const override {
    return apps::ProxiesFor(domain, account);
  }
};

}  // namespace

const Sources& DefaultSources() {
  // Built on the first call, which C++ makes safe between threads, and shared by all later ones;
  // callers borrow the reference and must not delete it.
  static const ManagerSources sources;
  return sources;
}

}  // namespace quillmar::webserver
