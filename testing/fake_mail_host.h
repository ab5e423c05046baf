// The machine as the mail stack sees it, from fixed answers; what is left unset is asked of the
// machine itself (mail::SystemHost). A test may derive from it to watch the MX look-ups.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail.h"

namespace quillmar::testing {

class FakeMailHost : public mail::NodeHost {
 public:
  base::Result<std::vector<std::string>> LookupMX(const base::Context& ctx,
                                                  const std::string& domain) const override {
    if (!mx) return mail::SystemHost().LookupMX(ctx, domain);
    auto it = mx->find(domain);
    if (it == mx->end()) return base::Error("lookup " + domain + ": no MX records");
    return it->second;
  }
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    const std::string& name) const override {
    if (!hosts) return mail::SystemHost().LookupHost(ctx, name);
    auto it = hosts->find(name);
    if (it == hosts->end()) return base::Error("lookup " + name + ": no such host");
    return it->second;
  }
  std::vector<std::string> LocalIPs() const override {
    return local_ips ? *local_ips : mail::SystemHost().LocalIPs();
  }
  std::string Hostname() const override {
    return hostname ? *hostname : mail::SystemHost().Hostname();
  }

  // Exchangers by domain, addresses by host name; a name not in a set table is not found.
  std::optional<std::map<std::string, std::vector<std::string>>> mx;
  std::optional<std::map<std::string, std::vector<std::string>>> hosts;
  std::optional<std::vector<std::string>> local_ips;
  std::optional<std::string> hostname;
};

}  // namespace quillmar::testing
