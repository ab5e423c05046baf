// Checks of an account record before anything on the node changes, and the ownership of the names
// it asks for.
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "apps/apps.h"
#include "base/strings.h"
#include "mail/mail.h"
#include "mysql/mysql.h"
#include "php/ini.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::accounts {

namespace {

// Every refusal worded in these checks carries errc::invalid; errors of the called validators pass
// through, at most wrapped with the site's name.
base::Error fail(std::string text) {
  return base::Error(base::errc::invalid, std::move(text));
}

}  // namespace

std::vector<std::string> requestedDomains(const model::Account& acct) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string name) {
    if (name.empty() || seen.contains(name)) return;
    seen.insert(name);
    out.push_back(std::move(name));
  };
  for (const auto& s : acct.sites) {
    add(s.domain);
    add("www." + s.domain);
    for (const auto& a : s.aliases) add(a);
  }
  if (acct.mail) {
    for (const auto& d : acct.mail->domains) add(d.domain);
  }
  return out;
}

// Builds two tables so that Owner needs lookups instead of a walk over all names. Stored
// shop.example.com goes into exact_ as it is, and into above_ as example.com and com, the parents
// it lies under. The account named by skip is left out, so a record does not conflict with its own
// stored names.
DomainIndex::DomainIndex(const std::vector<model::Account>& accounts, std::string_view skip) {
  owners_.reserve(accounts.size());
  exact_.reserve(accounts.size() * 4);
  above_.reserve(accounts.size() * 8);
  // Which name of an account matched does not matter, only whose it is: the names go in without
  // the ordered, repeat-free list of requestedDomains.
  auto add = [this](std::string_view name, std::size_t owner) {
    if (name.empty()) return;
    note(exact_, name, owner);
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      note(above_, name.substr(dot + 1), owner);
    }
  };
  std::string www;
  for (const auto& acct : accounts) {
    if (acct.username == skip) continue;
    // The owner is a position in owners_, not in accounts: a skipped account leaves no gap.
    const std::size_t owner = owners_.size();
    owners_.push_back(acct.username);
    for (const auto& s : acct.sites) {
      add(s.domain, owner);
      www.assign("www.").append(s.domain);
      add(www, owner);
      for (const auto& a : s.aliases) add(a, owner);
    }
    if (acct.mail) {
      for (const auto& d : acct.mail->domains) add(d.domain, owner);
    }
  }
}

void DomainIndex::note(Table& t, std::string_view name, std::size_t owner) {
  // The accounts come in user-name order: the first owner of a name is the one reported.
  if (t.find(name) == t.end()) t.emplace(std::string(name), owner);
}

// A missing name gives the largest size_t, so it loses every std::min in Owner and fails the range
// check there.
std::size_t DomainIndex::find(const Table& t, std::string_view name) {
  auto it = t.find(name);
  return it == t.end() ? static_cast<std::size_t>(-1) : it->second;
}

// The smallest index wins, so of several conflicting accounts the earliest is named; an empty
// string means no owner. With shop.example.com stored, example.com is found through above_, and
// a.shop.example.com through its parent in exact_.
std::string DomainIndex::Owner(std::string_view domain) const {
  // A stored name equal to the domain or lying under it; then one the domain lies under.
  std::size_t best = std::min(find(exact_, domain), find(above_, domain));
  for (std::size_t dot = domain.find('.'); dot != std::string_view::npos;
       dot = domain.find('.', dot + 1)) {
    best = std::min(best, find(exact_, domain.substr(dot + 1)));
  }
  return best < owners_.size() ? owners_[best] : std::string();
}

// Builds a whole index for a single lookup; for many lookups over the same accounts, keep one
// DomainIndex and call Owner on it.
std::string Manager::domainOwner(std::string_view domain, std::string_view username) const {
  return DomainIndex(store_.Accounts(), username).Owner(domain);
}

base::Result<void> Manager::validateDomainOwnership(const model::Account& acct) const {
  return validateDomainOwnership(acct, store_.Accounts());
}

base::Result<void> Manager::validateDomainOwnership(
    const model::Account& acct, const std::vector<model::Account>& stored) const {
  // One record has a few names: a walk over every other name on the node costs less than an
  // index of them all.
  const std::vector<std::string> names = requestedDomains(acct);
  constexpr auto kNone = static_cast<std::size_t>(-1);
  // Holds positions in stored. Accounts are walked in ascending order and a slot is written once,
  // so each keeps its earliest conflict.
  std::vector<std::size_t> owner(names.size(), kNone);  // the first conflicting account
  // Both run once for every pair of names: the single bytes that tell most names apart go first.
  auto under = [](std::string_view name, std::string_view parent) {
    // The size test must come first, or the unsigned subtraction would wrap. For a.example.com
    // under example.com the byte at 13 - 11 - 1 = 1 is the dot; badexample.com has a letter there
    // and is not under it.
    return name.size() > parent.size() && name[name.size() - parent.size() - 1] == '.' &&
           name.ends_with(parent);
  };
  auto same = [](std::string_view a, std::string_view b) {
    // front() needs non-empty strings: requestedDomains drops empty names and check returns early
    // on them.
    return a.size() == b.size() && a.front() == b.front() && a == b;
  };
  std::string www;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const model::Account& other = stored[i];
    if (other.username == acct.username) continue;
    auto check = [&](std::string_view theirs) {
      if (theirs.empty()) return;
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (owner[k] == kNone &&
            (same(names[k], theirs) || under(names[k], theirs) || under(theirs, names[k]))) {
          owner[k] = i;
        }
      }
    };
    for (const auto& s : other.sites) {
      check(s.domain);
      www.assign("www.").append(s.domain);
      check(www);
      for (const auto& a : s.aliases) check(a);
    }
    if (other.mail) {
      for (const auto& d : other.mail->domains) check(d.domain);
    }
  }
  // Reporting waits until all accounts are walked, so the name reported is the first conflicting
  // one in the order of requestedDomains, whichever account came first.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (owner[k] != kNone) {
      return fail(fmt::format("domain {} conflicts with domain ownership by {} on this node",
                              names[k], stored[owner[k]].username));
    }
  }
  return base::ok();
}

base::Result<void> Manager::validateNodeNames(const model::Account& acct,
                                              const model::NodeSettings& settings) const {
  // The phpMyAdmin site is served on one of the node's own names.
  if (acct.username == kPMAUser) return base::ok();
  // Brings a configured host name to the form it is compared in: " Mail.Node.Test. " becomes
  // mail.node.test. The account's names are compared as they stand.
  auto normal = [](std::string name) {
    name = base::to_lower_ascii(base::trim_space(name));
    while (name.ends_with('.')) name.pop_back();
    return name;
  };
  const std::string host = normal(mail_.Host().Hostname());
  const std::string mail_host = settings.mail ? normal(settings.mail->hostname) : std::string();
  for (const std::string& name : requestedDomains(acct)) {
    if (!host.empty() && name == host) {
      return fail(fmt::format("domain {} is the host name of this node", base::quote(name)));
    }
    if (!mail_host.empty() && name == mail_host) {
      return fail(fmt::format("domain {} is the mail host name of this node", base::quote(name)));
    }
    const std::string_view first = std::string_view(name).substr(0, name.find('.'));
    // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is its last label
    // as well as its first.
    const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
    if (first == "localhost" || last == "localhost" || last == "localdomain") {
      return fail(fmt::format("domain {} is a local name of this node", base::quote(name)));
    }
  }
  return base::ok();
}

// Stops at the first failed check. Conflicts with other accounts and with the node's own names are
// not looked at here; validateDomainOwnership and validateNodeNames do that.
base::Result<void> Manager::validateAccount(model::Account& acct) const {
  QM_CHECK(validate::Username(acct.username));
  // Whatever home the record carried is replaced, and stays replaced when a later check fails. The
  // user name is checked first because it becomes a path component.
  acct.home = cfg_.home_base + "/" + acct.username;
  QM_CHECK(validate::PHPVersion(acct.php_version));
  for (const auto& [key, value] : acct.php_ini) QM_CHECK(php::ValidUserIni(key, value));
  if (acct.sites.empty()) return fail("account needs at least one site");
  QM_CHECK(mysql::ValidDBHosts(acct.db_hosts));

  std::set<std::string, std::less<>> seen;
  for (const auto& s : acct.sites) {
    if (acct.username == kPMAUser) {
      QM_CHECK(validate::SiteHost(s.domain));
    } else {
      QM_CHECK(validate::Domain(s.domain));
    }
    if (!seen.insert(s.domain).second) return fail(fmt::format("duplicate site {}", s.domain));
    for (const auto& a : s.aliases) {
      if (auto r = validate::Domain(a); !r) {
        return base::wrap(fmt::format("site {} alias", s.domain), std::move(r).error());
      }
      if (!seen.insert(a).second) {
        return fail(fmt::format("duplicate site domain or alias {}", a));
      }
    }
    if (!s.php_version.empty()) QM_CHECK(validate::PHPVersion(s.php_version));
    // An empty docroot is checked as public_html; the record itself keeps the empty value.
    QM_CHECK(validate::SiteDocRoot(s.docroot.empty() ? "public_html" : s.docroot));
    for (const auto& [key, value] : s.php_ini) {
      if (auto r = php::ValidUserIni(key, value); !r) {
        return base::wrap(fmt::format("site {}", s.domain), std::move(r).error());
      }
    }
  }
  QM_CHECK(apps::Validate(acct));
  QM_CHECK(mail::Validate(acct));

  // A whole SHA-512 crypt hash: salt and digest, with the rounds crypt(3) may name.
  static const re2::RE2 hash_re(
      R"(\$6\$(rounds=[1-9][0-9]{3,8}\$)?[A-Za-z0-9./]{1,16}\$[A-Za-z0-9./]{86})");
  // An empty hash is accepted. FullMatch covers the whole string, so a trailing newline or colon
  // is refused. The digest has 86 characters because 512 bits at 6 per character need 85.3; rounds
  // take 4 to 9 digits, 1000 to 999999999.
  if (!acct.password_hash.empty() && !re2::RE2::FullMatch(acct.password_hash, hash_re)) {
    return fail("password_hash must be a SHA-512 crypt hash");
  }
  return base::ok();
}

}  // namespace quillmar::accounts
