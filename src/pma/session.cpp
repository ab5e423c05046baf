// One-time sign-on: phpMyAdmin sessions with temporary database users, webmail tokens, and the
// sweep that ends both.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "mail/mail.h"
#include "mysql/mysql.h"
#include "pma/internal.h"
#include "pma/pma.h"
#include "state/store.h"
#include "validate/validate.h"

namespace quillmar::pma {

using namespace internal;
using namespace std::chrono_literals;

namespace {

struct PMAToken {
  std::string db;
  std::int64_t expires = 0;
  std::string password;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(PMAToken, (), (db, expires, password, user))

struct MailToken {
  std::int64_t expires = 0;
  std::string password;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(MailToken, (), (expires, password, user))

constexpr auto kUserLife = 2h;
constexpr auto kTokenLife = 60s;
constexpr auto kTokenFileLife = 120s;

// Gives the folder rel beneath dir, made when missing, to uid:gid with mode 0700, and returns it.
base::Result<sys::Beneath> tokenDir(const sys::Beneath& dir, const std::string& rel, uid_t uid,
                                    gid_t gid) {
  QM_CHECK(dir.MkdirAll(rel, 0700));
  QM_CHECK(dir.Chown(rel, uid, gid));
  QM_CHECK(dir.Chmod(rel, 0700));
  return dir.Dir(rel);
}

}  // namespace

void Manager::ensureFiles(const Home& h, const State& st) const {
  auto pub = h.dir.Dir("public_html");
  if (!pub) return;
  if (auto cfg = readFile(*pub, "config.inc.php");
      cfg && cfg->find("quillmar-config v3") == std::string::npos && !st.panel_url.empty()) {
    static const RE2 re(R"(hex2bin\('([0-9a-f]{16,128})'\))");
    std::string secret;
    if (RE2::PartialMatch(*cfg, re, &secret)) {
      (void)writeFile(*pub, "config.inc.php", pmaConfig(secret, st.panel_url, h.acct.home), 0640,
                      h.uid, h.gid);
    }
  }
  const gid_t web = webGroup(h.dir, h.uid, h.gid);
  for (const auto& [name, text] :
       {std::pair{"quillmar-sso.php", kSSOPage}, std::pair{"quillmar-logout.php", kLogoutPage}}) {
    auto page = readFile(*pub, name);
    // An unreadable sign-on page is left alone; a missing logout page is written.
    if (!page && name == std::string_view("quillmar-sso.php")) continue;
    if (!page || *page != text) {
      (void)writeFile(*pub, name, text, 0640, h.uid, web);
      continue;
    }
    (void)pagePerms(*pub, name, h.uid, web);
  }
}

base::Result<SessionResult> Manager::Session(const base::Context& ctx, const std::string& owner,
                                             bool global, const std::string& db) {
  std::lock_guard lock(mu_);
  State st = QM_TRY(load());
  const base::Error not_installed("phpMyAdmin is not installed on this server");
  auto h = home();
  if (st.host.empty() || !h || !exists(h->dir, "public_html/quillmar-sso.php")) {
    return not_installed;
  }
  ensureFiles(*h, st);

  std::string name;
  std::vector<std::string> databases;
  if (global) {
    name = std::string(kUser) + "_" + QM_TRY(randHex(6));
  } else {
    QM_CHECK(validate::Username(owner));
    auto acct = store_.Account(owner);
    if (!acct) return base::Error(fmt::format("account {} is not on this node", owner));
    if (acct->suspended) return base::Error("the account is suspended");
    for (const auto& d : QM_TRY(db_.List(ctx, owner))) databases.push_back(d.name);
    name = owner + "_pma" + QM_TRY(randHex(4));
    if (!db.empty()) QM_CHECK(validate::DBName(owner, db));
  }
  const std::string password = QM_TRY(randToken(32));

  // The user is recorded before it exists, so that no failure leaves a user the sweep misses.
  const base::Time now = base::Time::now();
  st.users.push_back({name, global ? "" : owner, now + kUserLife});
  QM_CHECK(save(st));
  if (auto made = db_.CreateTempUser(ctx, name, password, databases, global); !made) {
    auto dropped = db_.DropTempUser(ctx, name);
    if (dropped) {
      st.users.pop_back();
    } else {
      st.users.back().expires = now - 1s;
    }
    (void)save(st);
    return std::move(made).error();
  }

  const std::string token = QM_TRY(randToken(32));
  const std::string file = QM_TRY(TokenFileName(token));
  const base::Time expires = now + kTokenLife;
  sys::Beneath dir = QM_TRY(tokenDir(h->dir, "sso", h->uid, h->gid));
  PMAToken content{db, expires.unix_seconds(), password, name};
  QM_CHECK(writeFile(dir, file, json::encode(content), 0600, h->uid, h->gid));
  return SessionResult{BaseURL(st.host) + "/quillmar-sso.php", token, expires, name};
}

base::Result<int> Manager::Sweep(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  State st = QM_TRY(load());
  const base::Time now = base::Time::now();
  int dropped = 0;
  std::vector<TempUser> keep;
  for (const TempUser& u : st.users) {
    if (u.expires < now && db_.DropTempUser(ctx, u.name)) {
      ++dropped;
      continue;
    }
    keep.push_back(u);
  }
  if (dropped > 0) {
    st.users = std::move(keep);
    if (auto r = save(st); !r) return std::move(r).error();
  }
  if (auto h = home()) {
    if (auto d = h->dir.Dir("roundcube-sso")) removeOlder(*d, kTokenFileLife);
    mail_.PruneSSO(ctx, store_.Accounts());
    if (auto d = h->dir.Dir("sso")) removeOlder(*d, kTokenFileLife);
  } else {
    mail_.PruneSSO(ctx, store_.Accounts());
  }
  return dropped;
}

base::Result<void> Manager::endWhere(
    const base::Context& ctx, const std::function<bool(const TempUser&)>& pick,
    const std::function<base::Error(const TempUser&, base::Error)>& err) {
  State st = QM_TRY(load());
  std::vector<base::Error> errs;
  std::vector<TempUser> keep;
  const base::Time now = base::Time::now();
  for (TempUser u : st.users) {
    if (!pick(u)) {
      keep.push_back(std::move(u));
      continue;
    }
    if (auto r = db_.DropTempUser(ctx, u.name); !r) {
      errs.push_back(err(u, std::move(r).error()));
      u.expires = now - 1s;
      keep.push_back(std::move(u));
    }
  }
  st.users = std::move(keep);
  if (auto r = save(st); !r) {
    errs.push_back(base::wrap("persist phpMyAdmin session cleanup state", std::move(r).error()));
  }
  if (errs.empty()) return base::ok();
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.message());
  return base::Error(base::join(texts, "\n"));
}

base::Result<void> Manager::EndUsers(const base::Context& ctx, const std::string& owner,
                                     const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  return endWhere(
      ctx,
      [&](const TempUser& u) {
        return u.owner == owner && std::find(names.begin(), names.end(), u.name) != names.end();
      },
      [](const TempUser& u, base::Error e) {
        return base::wrap(fmt::format("revoke temporary database user {}", u.name), std::move(e));
      });
}

base::Result<void> Manager::EndOwner(const base::Context& ctx, const std::string& owner) {
  std::lock_guard lock(mu_);
  return endWhere(
      ctx, [&](const TempUser& u) { return !owner.empty() && u.owner == owner; },
      [&](const TempUser& u, base::Error e) {
        return base::wrap(
            fmt::format("revoke temporary database user {} for owner {}", u.name, owner),
            std::move(e));
      });
}

base::Result<WebmailSessionResult> Manager::WebmailSession(const base::Context& ctx,
                                                           const std::string& owner,
                                                           const std::string& address) {
  QM_CHECK(validate::Username(owner));
  if (!webmailInstalled(nullptr)) return base::Error("webmail is not installed on this server");
  auto acct = store_.Account(owner);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", owner));
  const std::string addr = base::to_lower_ascii(base::trim_space(address));
  const std::string password = QM_TRY(mail_.WebmailPassword(ctx, store_.Accounts(), *acct, addr));
  const std::string token = QM_TRY(randToken(32));
  const std::string file = QM_TRY(TokenFileName(token));
  MailToken content{(base::Time::now() + kTokenLife).unix_seconds(), password, addr};
  Home h = QM_TRY(home());
  sys::Beneath dir = QM_TRY(tokenDir(h.dir, "roundcube-sso", h.uid, h.gid));
  QM_CHECK(writeFile(dir, file, json::encode(content), 0600, h.uid, h.gid));
  return WebmailSessionResult{token, "/webmail/", 60, addr};
}

}  // namespace quillmar::pma
