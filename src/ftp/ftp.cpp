/*
 * Manages the FTP logins of hosting accounts through pure-pw, and for hashes and locks by
 * rewriting the password file and rebuilding its database with mkdb. No owner is stored: List
 * filters pure-pw's listing by the account's home, and a login is looked up there before it is
 * changed. Create checks its input before the first command, then either changes an existing login
 * in place or adds a new one. A lock is a "!" before the stored hash, so SetPassword has to put it
 * back after pure-pw has written a new hash.
 */
#include "ftp/ftp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "model/model.h"
#include "state/store.h"
#include "sys/beneath.h"
#include "sys/files.h"
#include "validate/validate.h"

namespace quillmar::ftp {

using base::Error;
using base::Result;

namespace {

Result<void> checkPassword(std::string_view password) {
  // The length 3 keeps the NUL in the searched set, where a plain literal would end before it.
  // Size counts bytes: "passwd7" has 7 and fails, "password1" has 9 and passes.
  if (password.size() < 8 ||
      password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error("password must be at least 8 characters, single line");
  }
  // Pure-FTPd refuses every password holding a control character when the login signs in, so
  // such a password would make a login nobody can use. Blanks and bytes above 0x7f are taken.
  if (std::any_of(password.begin(), password.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Error("password must not contain tabs or other control characters");
  }
  return base::ok();
}

// pure-pw asks for a new password and then for its repetition, so "password1" becomes
// "password1\npassword1\n". A line break inside the password would end the first answer early;
// callers run checkPassword first.
std::string twice(std::string_view password) {
  return fmt::format("{0}\n{0}\n", password);
}

// The same text serves a login that does not exist and one that lies in another account's home, so
// the caller does not learn which it was.
std::string notFound(std::string_view login) {
  return fmt::format("ftp login {} not found for this account", base::quote(login));
}

// The directory goes into a line of the password file, whose fields ":" separates: no ":", no
// control character.
Result<void> checkDir(std::string_view rel) {
  // The unsigned parameter matters: with a signed char, the bytes of UTF-8 letters would be
  // negative and count as below 0x20.
  bool bad = std::any_of(rel.begin(), rel.end(),
                         [](unsigned char c) { return c == ':' || c < 0x20 || c == 0x7f; });
  if (bad) return Error(fmt::format("invalid ftp directory {}", base::quote(rel)));
  return base::ok();
}

// A login "name@domain" belongs with the account that has the domain, so that no account takes
// the addresses of another's domains.
Result<void> checkDomain(std::string_view login, const std::vector<std::string>& domains) {
  const std::size_t at = login.find('@');
  // A plain name belongs to no domain and passes here; checkOthers is what compares it with the
  // names of other accounts.
  if (at == std::string_view::npos) return base::ok();
  const std::string_view domain = login.substr(at + 1);
  if (std::find(domains.begin(), domains.end(), domain) != domains.end()) return base::ok();
  return Error(
      fmt::format("ftp login {}: {} is not a domain of this account", base::quote(login), domain));
}

// The login's directory relative to the home, checked by its text: "." for the home itself. A
// leading "/" counts from the home; ".." that climbs out of it is refused.
Result<std::string> relDir(std::string_view dir) {
  const std::string rel = QM_TRY(validate::RelPath(dir));
  QM_CHECK(checkDir(rel));
  // The climbing test reads dir as it was given, less its leading slashes, and not rel. "/.."
  // becomes ".." and is refused, "a/../b" stays inside, and "/" leaves nothing and stands for the
  // home.
  std::string_view from_home = dir;
  while (from_home.starts_with('/')) from_home.remove_prefix(1);
  if (!from_home.empty() && !sys::IsLocal(from_home)) {
    return Error(fmt::format("invalid ftp directory {}: outside the home", base::quote(dir)));
  }
  return rel;
}

// Pure-FTPd locks the login into its directory as root, following links: the directory must be
// one beneath the home that is reached without any link.
Result<std::string> resolveDir(std::string_view home, std::string_view dir,
                               const std::string& rel) {
  auto root = sys::Beneath::Open(std::string(home));
  if (!root) return std::move(root).error();
  // Opening the directory also proves that it exists and is no plain file. A link is refused even
  // when it points to a place inside the home.
  if (auto d = root->Dir(rel); !d) {
    return base::wrap(fmt::format("invalid ftp directory {}", base::quote(dir)),
                      std::move(d).error());
  }
  // Cleaning the home drops a trailing slash, so "/home/web1/" with "." gives "/home/web1".
  return rel == "." ? base::paths::clean(home) : base::paths::join({home, rel});
}

}  // namespace

std::vector<Login> internal::parseList(std::string_view listing, std::string_view home) {
  std::vector<Login> out;
  // pure-pw separates the fields by tabs; a directory may hold blanks.
  for (const auto& line : base::split(listing, "\n")) {
    auto f = base::split(line, "\t");
    // Empty lines and lines without a directory field are passed over, not reported.
    if (f.size() < 2 || f[0].empty() || f[1].empty()) continue;
    std::string dir = f[1];
    // The marker may stand in the middle: "/home/web1/./sub" becomes "/home/web1/sub".
    if (auto at = dir.find("/./"); at != std::string::npos) dir.replace(at, 3, "/");
    // pure-pw keeps a directory as it was given, ".." included: /home/web1/../web2 is web2's. The
    // paths are compared by their text, cleaned, never through links.
    if (!dir.starts_with('/') || !base::paths::is_beneath(dir, home)) continue;
    // What is left of "/home/web1/./" by now is "/home/web1/", and the last slash goes here.
    if (dir.ends_with('/')) dir.pop_back();
    out.push_back({f[0], std::move(dir)});
  }
  return out;
}

// Passwords belong in stdin_text, not in args, because other processes can read a command's
// arguments. A failed run gives the runner's error, and its output is dropped.
Result<std::string> Manager::purePw(const base::Context& ctx, std::string stdin_text,
                                    std::vector<std::string> args) const {
  execx::Cmd cmd{.Name = "pure-pw", .Args = std::move(args), .Stdin = std::move(stdin_text)};
  auto o = Env.Run.Run(ctx, cmd);
  if (!o.ok()) return std::move(*o.error);
  return std::move(o.value.Stdout);
}

Result<std::vector<Login>> Manager::List(const base::Context& ctx, std::string_view home) const {
  auto out = purePw(ctx, "", {"list"});
  if (!out) {
    // Before the first login there is no password file to open. That case is told apart by
    // pure-pw's message and means an empty list; other failures go on to the caller.
    if (out.error().message().find("Unable to open") != std::string::npos) {
      return std::vector<Login>{};
    }
    return std::move(out).error();
  }
  return internal::parseList(*out, home);
}

// A listing that fails counts as not owned, so a login whose owner cannot be determined is left
// alone.
bool Manager::owns(const base::Context& ctx, std::string_view home, std::string_view login) const {
  auto logins = List(ctx, home);
  return logins.ok() && std::any_of(logins->begin(), logins->end(),
                                    [&](const Login& l) { return l.login == login; });
}

// A domain used both by a site and for mail appears twice. That does no harm, as the list is only
// searched.
std::vector<std::string> LoginDomains(const model::Account& acct) {
  std::vector<std::string> out;
  for (const auto& site : acct.sites) {
    out.push_back(site.domain);
    out.insert(out.end(), site.aliases.begin(), site.aliases.end());
  }
  if (acct.mail) {
    for (const auto& d : acct.mail->domains) out.push_back(d.domain);
  }
  return out;
}

Result<void> Manager::checkOthers(std::string_view owner, std::string_view login) const {
  if (accounts_ == nullptr) return base::ok();
  const std::size_t at = login.find('@');
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : login.substr(at + 1);
  for (const model::Account& other : accounts_->Accounts()) {
    if (other.username == owner) continue;
    // Pure-FTPd compares login names exactly; an account's own name is its main login's.
    if (other.username == login) {
      return Error(fmt::format("ftp login {} is the name of another account", base::quote(login)));
    }
    // Plain names are done once the account names are compared; the domain loop is for
    // "name@domain".
    if (domain.empty()) continue;
    for (const std::string& d : LoginDomains(other)) {
      // Both sides are lowered, so a domain stored with capitals still counts as the other
      // account's.
      if (base::to_lower_ascii(d) == base::to_lower_ascii(domain)) {
        return Error(fmt::format("ftp login {}: {} is a domain of another account",
                                 base::quote(login), domain));
      }
    }
  }
  return base::ok();
}

Result<void> Manager::Create(const base::Context& ctx, const model::Account& acct,
                             std::int64_t quota_mb, std::string_view login,
                             std::string_view password, std::string_view dir) const {
  return Create(ctx, acct.username, acct.uid, acct.home, LoginDomains(acct), quota_mb, login,
                password, dir);
}

Result<void> Manager::Create(const base::Context& ctx, std::string_view owner, std::int64_t uid,
                             std::string_view home, const std::vector<std::string>& domains,
                             std::int64_t quota_mb, std::string_view login,
                             std::string_view password, std::string_view dir) const {
  QM_CHECK(validate::Username(owner));
  QM_CHECK(validate::FTPLogin(login));
  // Runs before checkDomain so that a login in another account's domain gets the more precise
  // message, not just "not a domain of this account".
  QM_CHECK(checkOthers(owner, login));
  QM_CHECK(checkDomain(login, domains));
  QM_CHECK(checkPassword(password));
  const std::string rel = QM_TRY(relDir(dir));
  if (uid < 1000) return Error(fmt::format("refusing ftp login for system uid {}", uid));
  // pure-pw keeps the quota in bytes in 64 bits: a larger one wraps round to another number.
  if (quota_mb > kMaxQuotaMB) {
    return Error(fmt::format("ftp quota of {} MB is more than Pure-FTPd can hold ({} MB)", quota_mb,
                             kMaxQuotaMB));
  }
  // 0 asks for no quota; a negative size asks for nothing that can be kept, and is no "none".
  if (quota_mb < 0) {
    return Error(fmt::format("ftp quota of {} MB is negative (0 means no quota)", quota_mb));
  }
  // The group is looked up by the account's name, since its number need not equal the uid.
  const gid_t gid = QM_TRY(sys::GroupID(std::string(owner)));
  const std::string path = QM_TRY(resolveDir(home, dir, rel));
  const std::string l(login), u = std::to_string(uid), g = std::to_string(gid);

  // show finds a login of any account; whose it is comes from the listing in owns.
  if (purePw(ctx, "", {"show", l}).ok()) {
    if (!owns(ctx, home, login)) {
      return Error(
          fmt::format("ftp login {} already belongs to another account", base::quote(login)));
    }
    // Changed in place, so that a failure never loses the login.
    QM_CHECK(purePw(ctx, "",
                    {"usermod", l, "-u", u, "-g", g, "-d", path, "-N",
                     quota_mb > 0 ? std::to_string(quota_mb) : "", "-m"}));
    // usermod does not touch the password, so it takes a second command, which runs after the
    // directory and quota have been changed.
    QM_CHECK(purePw(ctx, twice(password), {"passwd", l, "-m"}));
    return base::ok();
  }
  std::vector<std::string> args = {"useradd", l, "-u", u, "-g", g, "-d", path, "-m"};
  // A new login has no quota to clear, so -N is left out for 0. The usermod above passes it with
  // an empty value, which removes an earlier quota.
  if (quota_mb > 0) {
    args.push_back("-N");
    args.push_back(std::to_string(quota_mb));
  }
  QM_CHECK(purePw(ctx, twice(password), std::move(args)));
  return base::ok();
}

Result<void> Manager::SetPassword(const base::Context& ctx, std::string_view home,
                                  std::string_view login, std::string_view password) const {
  QM_CHECK(validate::FTPLogin(login));
  QM_CHECK(checkPassword(password));
  if (!owns(ctx, home, login)) return Error(notFound(login));
  // A login locked with its suspended account stays locked under its new password.
  const bool locked =
      QM_TRY(lockedLogins(std::set<std::string, std::less<>>{std::string(login)})).contains(login);
  // passwd writes a fresh hash without the "!", which is why the lock is read before this call and
  // set again after it.
  QM_CHECK(purePw(ctx, twice(password), {"passwd", std::string(login), "-m"}));
  if (locked) QM_CHECK(setLock(ctx, {std::string(login)}, true));
  return base::ok();
}

Result<void> Manager::Delete(const base::Context& ctx, std::string_view home,
                             std::string_view login) const {
  QM_CHECK(validate::FTPLogin(login));
  // List is used here instead of owns so that a failed listing is reported as such and not as a
  // missing login.
  auto logins = QM_TRY(List(ctx, home));
  if (std::none_of(logins.begin(), logins.end(),
                   [&](const Login& l) { return l.login == login; })) {
    return Error(notFound(login));
  }
  QM_CHECK(purePw(ctx, "", {"userdel", std::string(login), "-m"}));
  return base::ok();
}

Result<void> Manager::RemoveAll(const base::Context& ctx, std::string_view home) const {
  for (const auto& l : QM_TRY(List(ctx, home))) {
    QM_CHECK(purePw(ctx, "", {"userdel", l.login, "-m"}));
  }
  return base::ok();
}

Result<void> Manager::SetHash(const base::Context& ctx, std::string_view home,
                              std::string_view login, std::string_view hash) const {
  QM_CHECK(validate::FTPLogin(login));
  // The hash becomes one field of a line: a ":" in it would shift the fields behind it, and a line
  // break would start a new entry.
  if (!hash.starts_with("$6$") ||
      hash.find_first_of(std::string_view(":\r\n ")) != std::string_view::npos) {
    return Error("unsupported password hash");
  }
  if (!owns(ctx, home, login)) return Error(notFound(login));
  const std::string path(kPasswdFile);
  const std::string text = QM_TRY(sys::ReadFile(path, sys::kTextFileCap));
  auto lines = base::split(text, "\n");
  bool found = false;
  for (auto& line : lines) {
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos || std::string_view(line).substr(0, first) != login) continue;
    // Just the text between the first two colons is replaced: "bob:old:2001:..." becomes
    // "bob:<hash>:2001:...", with the uid, directory and quota as they were.
    line = fmt::format("{}:{}:{}", login, hash, std::string_view(line).substr(second + 1));
    found = true;
  }
  if (!found) {
    return Error(fmt::format("ftp login {} not found in {}", base::quote(login), path));
  }
  QM_CHECK(Env.WriteFile(path, base::join(lines, "\n"), 0600));
  // The server looks logins up in the database, so the edited file has no effect until mkdb has
  // rebuilt it.
  QM_CHECK(purePw(ctx, "", {"mkdb"}));
  return base::ok();
}

Result<std::optional<Login>> Manager::Find(std::string_view login) const {
  auto text = sys::ReadFile(std::string(kPasswdFile), sys::kTextFileCap);
  if (!text) {
    if (text.error().errnum() == ENOENT) return std::optional<Login>();
    return std::move(text).error();
  }
  // login:hash:uid:gid:gecos:dir/./:...
  for (const auto& line : base::split(*text, "\n")) {
    // The name must end at the colon, so "bo" does not find "bob:...". The size test comes before
    // the index, which would otherwise run past a line equal to the name.
    if (!line.starts_with(login) || line.size() == login.size() || line[login.size()] != ':') {
      continue;
    }
    auto f = base::split(line, ":");
    if (f.size() < 6) continue;
    std::string dir = std::move(f[5]);
    if (auto at = dir.find("/./"); at != std::string::npos) dir.replace(at, 3, "/");
    // A directory of "/" alone keeps its slash and does not become empty.
    if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    return std::optional<Login>(Login{std::string(login), std::move(dir)});
  }
  return std::optional<Login>();
}

// A locked login's hash field starts with "!", which no crypt hash does: no password matches it,
// and taking the "!" away gives the login its password back.
Result<std::set<std::string, std::less<>>> Manager::lockedLogins(
    const std::set<std::string, std::less<>>& logins) const {
  std::set<std::string, std::less<>> locked;
  const std::string text = QM_TRY(sys::ReadFile(std::string(kPasswdFile), sys::kTextFileCap));
  for (const auto& line : base::split(text, "\n")) {
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, first);
    if (logins.contains(name) && std::string_view(line).substr(first + 1).starts_with('!')) {
      locked.emplace(name);
    }
  }
  return locked;
}

Result<void> Manager::setLock(const base::Context& ctx,
                              const std::set<std::string, std::less<>>& logins, bool lock) const {
  // Returns before the file is read, so an account without logins can be locked on a node that has
  // no password file yet.
  if (logins.empty()) return base::ok();
  const std::string path(kPasswdFile);
  const std::string text = QM_TRY(sys::ReadFile(path, sys::kTextFileCap));
  auto lines = base::split(text, "\n");
  bool changed = false;
  for (auto& line : lines) {
    auto first = line.find(':');
    if (first == std::string::npos || !logins.contains(std::string_view(line).substr(0, first))) {
      continue;
    }
    // The size test covers a line that ends right after its first colon.
    const bool is_locked = line.size() > first + 1 && line[first + 1] == '!';
    // At most one "!" is added, so a single unlock undoes any number of locks: "bob:$6$x:" becomes
    // "bob:!$6$x:" and stays so.
    if (lock && !is_locked) {
      line.insert(first + 1, "!");
      changed = true;
    } else if (!lock && is_locked) {
      line.erase(first + 1, 1);
      changed = true;
    }
  }
  // When nothing changed, neither the file is written nor the database rebuilt.
  if (!changed) return base::ok();
  QM_CHECK(Env.WriteFile(path, base::join(lines, "\n"), 0600));
  QM_CHECK(purePw(ctx, "", {"mkdb"}));
  return base::ok();
}

Result<void> Manager::SetLocked(const base::Context& ctx, std::string_view home,
                                bool locked) const {
  std::set<std::string, std::less<>> logins;
  for (auto& l : QM_TRY(List(ctx, home))) logins.insert(std::move(l.login));
  return setLock(ctx, logins, locked);
}

}  // namespace quillmar::ftp
