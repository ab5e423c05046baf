// The certificates of an account's sites, with the site's TLS flag kept in line: a certificate
// issued or installed turns the flag on, a removal turns it off, and the account is synced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "certs/certs.h"
#include "model/model.h"
#include "state/store.h"

namespace quillmar::accounts {

// What an issued certificate covers.
struct IssuedCert {
  // Unset when the installed certificate could not be read.
  std::optional<base::Time> expires_at;
  // The site's name first, then the other names the certificate covers.
  std::vector<std::string> names;
  // The names left out because they do not resolve to this node.
  std::vector<certs::Skipped> skipped;
};

class SiteCerts {
 public:
  SiteCerts(Manager& accounts, const state::Store& store, const certs::Manager& certs);
  SiteCerts(const SiteCerts&) = delete;
  SiteCerts& operator=(const SiteCerts&) = delete;

  // Issues a certificate for the site domain of acct (and its other names that resolve here;
  // with skip_www without its www. name), then turns the site's TLS flag on and syncs the account.
  base::Result<IssuedCert> Issue(const base::Context& ctx, const model::Account& acct,
                                 const std::string& domain, bool staging, bool skip_www,
                                 bool force) const;
  // Installs a certificate and key brought by the customer for the site domain of acct, then
  // turns the site's TLS flag on and syncs the account. Returns the installed leaf.
  base::Result<certs::Leaf> Install(const base::Context& ctx, const model::Account& acct,
                                    const std::string& domain, std::string_view cert,
                                    std::string_view key) const;
  // Turns the site's TLS flag (and force-HTTPS) off, syncs the account, then removes the site's
  // certificate.
  base::Result<void> Remove(const base::Context& ctx, const model::Account& acct,
                            const std::string& domain) const;

 private:
  // Switches the site's TLS flag in the stored account and syncs it; switching off also turns
  // off force-HTTPS.
  base::Result<void> setSiteSSL(const base::Context& ctx, std::string_view owner,
                                const std::string& domain, bool on) const;

  Manager& accounts_;
  const state::Store& store_;
  const certs::Manager& certs_;
};

}  // namespace quillmar::accounts
