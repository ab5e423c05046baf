// Certificate jobs: issuing, installing, describing and removing the certificates of an account's
// sites, and taking a certificate renewed by certbot into service.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/accounts.h"
#include "catalogue/catalogue_internal.h"
#include "certs/certs.h"
#include "state/store.h"
#include "system/system.h"

namespace quillmar::catalogue::internal {

namespace {

struct SSLIssue {
  std::string owner;
  std::string domain;
  bool staging = false;
  bool skip_www = false;
  bool force = false;
};
BOOST_DESCRIBE_STRUCT(SSLIssue, (), (owner, domain, staging, skip_www, force))

struct SSLInstall {
  std::string owner;
  std::string domain;
  std::string cert;
  std::string key;
};
BOOST_DESCRIBE_STRUCT(SSLInstall, (), (owner, domain, cert, key))

struct SSLInfo {
  std::string owner;
  std::vector<std::string> domains;
};
BOOST_DESCRIBE_STRUCT(SSLInfo, (), (owner, domains))

struct SSLRemove {
  std::string owner;
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(SSLRemove, (), (owner, domain))

struct SSLRenewed {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(SSLRenewed, (), (domain))

struct IssueAnswer {
  // Left out when the installed certificate could not be read.
  std::optional<base::Time> expires_at;
  std::vector<std::string> names;
  std::vector<certs::Skipped> skipped;
};
BOOST_DESCRIBE_STRUCT(IssueAnswer, (), (expires_at, names, skipped))
constexpr auto json_options(const IssueAnswer*) {
  return std::array{json::Opt{"expires_at", json::omitempty}};
}

struct InstallAnswer {
  base::Time expires_at;
  std::string issuer;
  bool custom = true;
};
BOOST_DESCRIBE_STRUCT(InstallAnswer, (), (expires_at, issuer, custom))

struct InfoAnswer {
  std::map<std::string, certs::Info> certs;
};
BOOST_DESCRIBE_STRUCT(InfoAnswer, (), (certs))

// Switches the site's TLS flag in the stored account and syncs it; switching off also turns off
// force-HTTPS.
base::Result<void> setSiteSSL(const base::Context& ctx, accounts::Manager& mgr,
                              const state::Store& store, const std::string& owner,
                              const std::string& domain, bool on) {
  auto acct = lookupAccount(store, owner);
  if (!acct) return std::move(acct).error();
  bool found = false;
  for (auto& site : acct->sites) {
    if (site.domain != domain) continue;
    found = true;
    site.ssl = on;
    if (!on) site.force_https = false;
  }
  if (!found) return base::Error(fmt::format("site {} not found in account {}", domain, owner));
  auto synced = mgr.Sync(ctx, std::move(*acct));
  if (!synced) return std::move(synced).error();
  return base::ok();
}

}  // namespace

void registerCerts(Registry& reg, const Deps& deps) {
  if (deps.SSL == nullptr || deps.Accounts == nullptr) return;
  const certs::Manager* ssl = deps.SSL;
  accounts::Manager* mgr = deps.Accounts;
  const state::Store* store = &deps.Store;

  reg.Register(
      "ssl.issue",
      typed<SSLIssue>([ssl, mgr, store](const base::Context& ctx, const SSLIssue& p) -> Output {
        auto acct = lookupAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        auto names = certs::SiteNames(*acct, p.domain);
        if (!names) return Output(std::move(names).error());
        if (p.skip_www && !names->empty() && names->front() == "www." + p.domain) {
          names->erase(names->begin());
        }
        auto pre = ssl->Preflight(ctx, p.domain, *names);
        if (!pre) return Output(std::move(pre).error());
        auto& [resolved, skipped] = *pre;
        if (auto r = ssl->IssueOpts(ctx, p.domain, p.staging, resolved, p.force); !r) {
          return Output(std::move(r).error());
        }
        if (auto r = setSiteSSL(ctx, *mgr, *store, p.owner, p.domain, true); !r) {
          return Output(std::move(r).error());
        }
        IssueAnswer res;
        if (auto exp = ssl->Expiry(p.domain)) res.expires_at = *exp;
        res.names.push_back(p.domain);
        res.names.insert(res.names.end(), resolved.begin(), resolved.end());
        res.skipped = std::move(skipped);
        return out(res);
      }),
      Policy{});

  reg.Register(
      "ssl.install",
      typed<SSLInstall>([ssl, mgr, store](const base::Context& ctx, const SSLInstall& p) -> Output {
        auto acct = lookupAccount(*store, p.owner);
        if (!acct) return Output(std::move(acct).error());
        if (auto n = certs::SiteNames(*acct, p.domain); !n) {
          return Output(std::move(n).error());
        }
        auto leaf = ssl->Install(p.domain, p.cert, p.key);
        if (!leaf) return Output(std::move(leaf).error());
        if (auto r = setSiteSSL(ctx, *mgr, *store, p.owner, p.domain, true); !r) {
          return Output(std::move(r).error());
        }
        return out(InstallAnswer{leaf->NotAfter, leaf->IssuerCN, true});
      }),
      Policy{});

  reg.Register("ssl.info",
               typed<SSLInfo>([ssl, store](const base::Context&, const SSLInfo& p) -> Output {
                 return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
                   return out(InfoAnswer{ssl->DescribeSites(acct, p.domains)});
                 });
               }),
               Policy::LockFree());

  reg.Register(
      "ssl.remove",
      typed<SSLRemove>([ssl, mgr, store](const base::Context& ctx, const SSLRemove& p) -> Output {
        if (auto r = setSiteSSL(ctx, *mgr, *store, p.owner, p.domain, false); !r) {
          return Output(std::move(r).error());
        }
        if (auto r = ssl->Remove(p.domain); !r) return Output(std::move(r).error());
        return Output();
      }),
      Policy{});

  // The system manager puts a renewed certificate in force on every server that reads it.
  if (const system::Manager* host = deps.System) {
    reg.Register("ssl.renewed",
                 typed<SSLRenewed>([host](const base::Context& ctx, const SSLRenewed& p) {
                   if (auto r = host->CertRenewed(ctx, p.domain); !r) {
                     return Output(std::move(r).error());
                   }
                   return Output();
                 }),
                 Policy{});
  }
}
}  // namespace quillmar::catalogue::internal
