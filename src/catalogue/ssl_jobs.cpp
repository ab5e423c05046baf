// Certificate jobs: issuing, installing, describing and removing the certificates of an account's
// sites, and taking a certificate renewed by certbot into service.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accounts/sitecerts.h"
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

}  // namespace

void registerCerts(Registry& reg, const Deps& deps) {
  if (deps.SSL == nullptr || deps.Accounts == nullptr) return;
  const certs::Manager* ssl = deps.SSL;
  const state::Store* store = &deps.Store;

  if (const accounts::SiteCerts* sites = deps.SiteCerts) {
    reg.Register(
        "ssl.issue", typed<SSLIssue>([sites, store](const base::Context& ctx, const SSLIssue& p) {
          return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
            auto issued = sites->Issue(ctx, acct, p.domain, p.staging, p.skip_www, p.force);
            if (!issued) return Output(std::move(issued).error());
            return out(IssueAnswer{issued->expires_at, std::move(issued->names),
                                   std::move(issued->skipped)});
          });
        }),
        Policy{});

    reg.Register("ssl.install",
                 typed<SSLInstall>([sites, store](const base::Context& ctx, const SSLInstall& p) {
                   return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
                     auto leaf = sites->Install(ctx, acct, p.domain, p.cert, p.key);
                     if (!leaf) return Output(std::move(leaf).error());
                     return out(InstallAnswer{leaf->NotAfter, leaf->IssuerCN, true});
                   });
                 }),
                 Policy{});
  }

  reg.Register("ssl.info",
               typed<SSLInfo>([ssl, store](const base::Context&, const SSLInfo& p) -> Output {
                 return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
                   return out(InfoAnswer{ssl->DescribeSites(acct, p.domains)});
                 });
               }),
               Policy::LockFree());

  if (const accounts::SiteCerts* sites = deps.SiteCerts) {
    reg.Register("ssl.remove",
                 typed<SSLRemove>([sites, store](const base::Context& ctx, const SSLRemove& p) {
                   return forOwner(*store, p.owner, [&](const model::Account& acct) -> Output {
                     if (auto r = sites->Remove(ctx, acct, p.domain); !r) {
                       return Output(std::move(r).error());
                     }
                     return Output();
                   });
                 }),
                 Policy{});
  }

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
