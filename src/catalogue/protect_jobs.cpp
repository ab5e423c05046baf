// Directory-protection jobs: the password file of a protected directory of an account.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <algorithm>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "accesslog/accesslog.h"
#include "accounts/accounts.h"
#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "state/store.h"

namespace quillmar::catalogue::internal {

namespace {

struct DirPrivacyPasswd {
  std::string owner;
  std::string dir;
  // The whole password file; it holds hashes, so it is neither logged nor answered.
  std::string content;
  bool remove = false;
};
BOOST_DESCRIBE_STRUCT(DirPrivacyPasswd, (), (owner, dir, content, remove))

struct PasswdPath {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PasswdPath, (), (path))

struct LeechPath {
  std::string domain;
  std::string prefix;
};
BOOST_DESCRIBE_STRUCT(LeechPath, (), (domain, prefix))

struct LeechRule {
  std::int64_t id = 0;
  std::int64_t minutes = 0;
  std::vector<LeechPath> paths;
};
BOOST_DESCRIBE_STRUCT(LeechRule, (), (id, minutes, paths))

struct LeechScan {
  std::string owner;
  std::vector<LeechRule> rules;
};
BOOST_DESCRIBE_STRUCT(LeechScan, (), (owner, rules))

struct LeechCounts {
  std::map<std::string, std::map<std::string, std::int64_t>> rules;
};
BOOST_DESCRIBE_STRUCT(LeechCounts, (), (rules))

// Per rule, how many client addresses used each login of the protected paths within its window.
base::Result<LeechCounts> leechScan(const model::Account& acct, const LeechScan& p) {
  std::set<std::string> domains;
  for (const auto& site : acct.sites) domains.insert(site.domain);
  LeechCounts res;
  for (const LeechRule& rule : p.rules) {
    if (rule.minutes < 5 || rule.minutes > 10080) return base::Error("invalid window");
    std::vector<std::pair<std::string, std::vector<std::string>>> by_domain;
    for (const LeechPath& path : rule.paths) {
      if (!domains.contains(path.domain)) {
        return base::Error(fmt::format("domain {} does not belong to this account", path.domain));
      }
      if (!path.prefix.starts_with('/') ||
          path.prefix.find_first_of(" \n\r\t") != std::string::npos) {
        return base::Error(fmt::format("invalid path {}", base::quote(path.prefix)));
      }
      auto it = std::find_if(by_domain.begin(), by_domain.end(),
                             [&](const auto& d) { return d.first == path.domain; });
      if (it == by_domain.end()) {
        by_domain.push_back({path.domain, {path.prefix}});
      } else {
        it->second.push_back(path.prefix);
      }
    }
    const base::Time since = base::Time::now() - std::chrono::minutes(rule.minutes);
    accesslog::LoginTable table;
    for (const auto& [domain, prefixes] : by_domain) {
      QM_CHECK(accesslog::LoginIPs("/var/log/quillmar/domlogs/" + domain + ".log", prefixes, since,
                                   table));
    }
    auto& counts = res.rules[std::to_string(rule.id)];
    counts.clear();
    for (const auto& [login, ips] : table) counts[login] = static_cast<std::int64_t>(ips.size());
  }
  return res;
}

// The account a protection job acts for: it must be stored and have its system user.
base::Result<model::Account> protectOwner(const state::Store& store, const std::string& owner) {
  auto acct = QM_TRY(lookupAccount(store, owner));
  if (acct.uid < 1000) return base::Error(fmt::format("account {} has no user id yet", owner));
  return acct;
}

}  // namespace

void registerProtect(Registry& reg, const Deps& deps) {
  if (deps.Accounts == nullptr) return;
  accounts::Manager* mgr = deps.Accounts;
  const state::Store* store = &deps.Store;
  reg.Register("dirprivacy.passwd",
               typed<DirPrivacyPasswd>([mgr, store](const base::Context& ctx,
                                                    const DirPrivacyPasswd& p) -> Output {
                 auto acct = protectOwner(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 auto r = mgr->ProtectDir(ctx, *acct, p.dir, p.content, p.remove);
                 if (!r) return Output(std::move(r).error());
                 if (p.remove) return Output();
                 return out(PasswdPath{fmt::format("{}/.htpasswds/{}/passwd", acct->home, p.dir)});
               }),
               Policy{});
  reg.Register("leech.scan",
               typed<LeechScan>([store](const base::Context&, const LeechScan& p) -> Output {
                 auto acct = protectOwner(*store, p.owner);
                 if (!acct) return Output(std::move(acct).error());
                 auto r = leechScan(*acct, p);
                 if (!r) return Output(std::move(r).error());
                 return out(*r);
               }),
               Policy{});
}
}  // namespace quillmar::catalogue::internal
