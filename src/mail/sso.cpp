// Webmail sign-on passwords: random passwords of 12 hours per mailbox, kept in a root-only store
// and published to Dovecot as a second password database.
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "sys/files.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace internal {

// Gathers the lowercased addresses that save() keeps; an entry outside this set is erased. Callers
// therefore pass the accounts of the whole node: with only one account's list, the sign-on
// passwords of all others would be dropped.
std::set<std::string> mayLogIn(const std::vector<model::Account>& accounts) {
  std::set<std::string> out;
  for (const auto& a : accounts) {
    if (!a.mail || a.suspended) continue;
    for (const auto& d : a.mail->domains) {
      for (const auto& mb : d.mailboxes) {
        if (!mb.no_login) out.insert(base::to_lower_ascii(mb.user + "@" + d.domain));
      }
    }
  }
  return out;
}

// The line holds only a digest, the plain password stays in the store. It carries no expiry
// either, so a password works in Dovecot until save() writes the file without it.
std::string ssoLine(const std::string& address, const std::string& password) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  return address + ":{SHA256}" +
         base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace internal

namespace {

using namespace internal;
using Entries = std::map<std::string, SSOEntry>;

// Serialises every load, change and save of the two sign-on files in the process.
std::mutex sso_mu;

// A password issued at 0:00 expires at 12:00. Asked for again at 10:30 it has 90 minutes left, so
// it is kept and now lasts until 22:30; at 11:30 only 30 minutes are left and a new one replaces
// it.
constexpr auto kLife = 12h;
constexpr auto kReuse = 1h;

// A store that cannot be read or decoded counts as empty, and a half-decoded map is discarded.
// Users then get new passwords at their next sign-on.
Entries load(const std::string& path) {
  Entries out;
  auto text = sys::ReadFile(path, sys::kTextFileCap);
  if (!text || !json::decode(*text, out).ok()) return {};
  return out;
}

}  // namespace

void Manager::chgrpDovecot(const base::Context& ctx, const std::string& path) const {
  (void)run(ctx, 10s, "chgrp", {"dovecot", path});
}

namespace {

// The caller holds sso_mu. Erases stale entries from the caller's map too, then writes the store
// before Dovecot's file: if the first write fails, Dovecot's file stays as it was.
Result<void> save(const sys::Env& env, const Paths& files, Entries& entries,
                  const std::set<std::string>& allowed, bool& file_changed) {
  const base::Time now = base::Time::now();
  std::vector<std::string> lines;
  for (auto it = entries.begin(); it != entries.end();) {
    // An entry that expires exactly now is already stale.
    if (!(it->second.expires > now) || !allowed.contains(it->first)) {
      it = entries.erase(it);
      continue;
    }
    lines.push_back(ssoLine(it->first, it->second.password) + "\n");
    ++it;
  }
  // Whole lines sort differently from the map's keys, as ':' comes after '.'; the same entries
  // give the same text either way round.
  std::sort(lines.begin(), lines.end());
  (void)QM_TRY(env.WriteFile(files.sso_store, json::encode(entries), 0600));
  std::string text;
  for (const auto& l : lines) text += l;
  file_changed = QM_TRY(env.WriteFile(files.dovecot + "/sso", text, 0640));
  return base::ok();
}

}  // namespace

Result<std::string> Manager::WebmailPassword(const base::Context& ctx,
                                             const std::vector<model::Account>& accounts,
                                             const model::Account& account,
                                             std::string_view address) const {
  if (!Installed()) return Error("the mail server is not installed on this server");
  const std::string addr = base::to_lower_ascii(base::trim_space(address));
  const auto at = addr.find('@');
  // Refuses "info", "@a.test" and "info@".
  if (at == std::string::npos || at == 0 || at + 1 == addr.size()) {
    return Error("invalid email address");
  }
  const std::string local = addr.substr(0, at);
  const std::string domain = addr.substr(at + 1);
  if (account.suspended) return Error("the account is suspended");
  bool found = false;
  if (account.mail) {
    for (const auto& d : account.mail->domains) {
      if (d.domain != domain) continue;
      for (const auto& mb : d.mailboxes) {
        if (mb.user != local) continue;
        if (mb.no_login) return Error(fmt::format("logins are suspended for {}", addr));
        found = true;
      }
    }
  }
  if (!found) return Error(fmt::format("{} is not an email account of {}", addr, account.username));

  // Held from load to save, otherwise two requests at once could each write back a map without the
  // other's password.
  std::lock_guard lock(sso_mu);
  Entries entries = load(Files.sso_store);
  const base::Time now = base::Time::now();
  std::string password;
  if (auto it = entries.find(addr); it != entries.end() && it->second.expires - now >= kReuse) {
    password = it->second.password;
  } else {
    const std::string raw = QM_TRY(base::random_bytes(32));
    password = base::base64url_encode(raw);
  }
  // Renews the expiry of a reused password as well.
  entries[addr] = SSOEntry{password, now + kLife};
  bool changed = false;
  // The account must be among accounts, or save() erases the entry just made. If saving fails, no
  // password is handed out.
  QM_CHECK(save(*env_, Files, entries, mayLogIn(accounts), changed));
  if (changed) chgrpDovecot(ctx, Files.dovecot + "/sso");
  return password;
}

void Manager::PruneSSO(const base::Context& ctx,
                       const std::vector<model::Account>& accounts) const {
  if (Installed()) pruneSSO(ctx, accounts);
}

void Manager::pruneSSO(const base::Context& ctx,
                       const std::vector<model::Account>& accounts) const {
  std::lock_guard lock(sso_mu);
  Entries entries = load(Files.sso_store);
  // With a file missing, save() still runs and creates it empty.
  if (entries.empty() && env_->Exists(Files.dovecot + "/sso") && env_->Exists(Files.sso_store)) {
    return;
  }
  bool changed = false;
  // A failed save is not reported; stale entries then wait for the next save.
  if (save(*env_, Files, entries, mayLogIn(accounts), changed).ok() && changed) {
    chgrpDovecot(ctx, Files.dovecot + "/sso");
  }
}

}  // namespace quillmar::mail
