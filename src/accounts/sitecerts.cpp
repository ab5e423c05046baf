/*
 * Orders certificate work around the site's TLS flag, so that a sync turning the flag on finds the
 * certificate already in place. Issue and Install therefore get the certificate first and switch
 * the flag last, while Remove goes the other way. All three change the flag through
 * Manager::SyncStored, which takes the change lock itself, so a caller must not hold it. The
 * account passed in only supplies names; the record changed is the stored one.
 */
#include "accounts/sitecerts.h"

#include <utility>

#include <fmt/format.h>

namespace quillmar::accounts {

SiteCerts::SiteCerts(Manager& accounts, const state::Store& store, const certs::Manager& certs)
    : accounts_(accounts), store_(store), certs_(certs) {}

base::Result<IssuedCert> SiteCerts::Issue(const base::Context& ctx, const model::Account& acct,
                                          const std::string& domain, bool staging, bool skip_www,
                                          bool force) const {
  auto names = certs::SiteNames(acct, domain);
  if (!names) return std::move(names).error();
  if (skip_www && !names->empty() && names->front() == "www." + domain) {
    names->erase(names->begin());
  }
  auto pre = certs_.Preflight(ctx, domain, *names);
  if (!pre) return std::move(pre).error();
  auto& [resolved, skipped] = *pre;
  if (auto r = certs_.IssueOpts(ctx, domain, staging, resolved, force); !r) {
    return std::move(r).error();
  }
  // A failure here is returned, but the certificate already issued is not taken back.
  if (auto r = setSiteSSL(ctx, acct.username, domain, true); !r) return std::move(r).error();
  IssuedCert res;
  if (auto exp = certs_.Expiry(domain)) res.expires_at = *exp;
  res.names.push_back(domain);
  res.names.insert(res.names.end(), resolved.begin(), resolved.end());
  res.skipped = std::move(skipped);
  return res;
}

base::Result<certs::Leaf> SiteCerts::Install(const base::Context& ctx, const model::Account& acct,
                                             const std::string& domain, std::string_view cert,
                                             std::string_view key) const {
  // Called only for its error, which stops the install before anything is written.
  if (auto n = certs::SiteNames(acct, domain); !n) return std::move(n).error();
  auto leaf = certs_.Install(domain, cert, key);
  if (!leaf) return std::move(leaf).error();
  if (auto r = setSiteSSL(ctx, acct.username, domain, true); !r) return std::move(r).error();
  return leaf;
}

base::Result<void> SiteCerts::Remove(const base::Context& ctx, const model::Account& acct,
                                     const std::string& domain) const {
  // If this sync fails, the certificate stays, since the site may still be served with it.
  if (auto r = setSiteSSL(ctx, acct.username, domain, false); !r) return r;
  return certs_.Remove(domain);
}

// The uid 0 passed below makes SyncStored skip its uid comparison, so the account is matched by
// name alone.
base::Result<void> SiteCerts::setSiteSSL(const base::Context& ctx, std::string_view owner,
                                         const std::string& domain, bool on) const {
  // The record is changed as it is stored when the sync takes the change lock.
  auto synced =
      accounts_.SyncStored(ctx, owner, 0, [&](model::Account& acct) -> base::Result<void> {
        bool found = false;
        for (auto& site : acct.sites) {
          if (site.domain != domain) continue;
          found = true;
          site.ssl = on;
          // Turning the flag on again later does not restore force_https.
          if (!on) site.force_https = false;
        }
        // This error makes SyncStored return before it syncs, so nothing is applied.
        if (!found)
          return base::Error(fmt::format("site {} not found in account {}", domain, owner));
        return base::ok();
      });
  if (!synced) return std::move(synced).error();
  return base::ok();
}

}  // namespace quillmar::accounts
