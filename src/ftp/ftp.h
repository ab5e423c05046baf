// The FTP logins of the hosting accounts: Pure-FTPd virtual users, made and changed with pure-pw.
//
// A login runs with its account's uid and group and is locked into a directory inside the
// account's home; which account a login belongs to follows from that directory alone. Passwords
// reach pure-pw on its standard input only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "sys/sys.h"

namespace quillmar::model {
struct Account;
}
namespace quillmar::state {
class Store;
}

namespace quillmar::ftp {

// Pure-FTPd's password file; pure-pw keeps it and the database built from it at their default
// places.
inline constexpr std::string_view kPasswdFile = "/etc/pure-ftpd/pureftpd.passwd";
// The largest quota in megabytes Pure-FTPd holds: (2^64 - 1) bytes, in MiB.
inline constexpr std::int64_t kMaxQuotaMB = 17592186044415;

// One login: its name and its directory, absolute, without Pure-FTPd's "/./" marker and without a
// trailing "/".
struct Login {
  std::string login{};
  std::string dir{};

  bool operator==(const Login&) const = default;
};
BOOST_DESCRIBE_STRUCT(Login, (), (login, dir))

// The domains an account's "name@domain" logins may name: its sites' domains and aliases, then
// its mail domains.
std::vector<std::string> LoginDomains(const model::Account& acct);

class Manager {
 public:
  // With the node's accounts, a login is refused that bears another account's user name or one
  // of its domains.
  explicit Manager(const sys::Env& env, const state::Store* accounts = nullptr)
      : Env(env), accounts_(accounts) {}

  const sys::Env& Env;

  // Makes the login for the account, locked into dir: a directory beneath the home, reached
  // without following any link. A login "name@domain" must name one of the account's domains. The
  // quota is in megabytes (0 or less: none; at most kMaxQuotaMB). A login the account already has
  // is changed in place: directory, quota and password.
  base::Result<void> Create(const base::Context& ctx, std::string_view owner, std::int64_t uid,
                            std::string_view home, const std::vector<std::string>& domains,
                            std::int64_t quota_mb, std::string_view login,
                            std::string_view password, std::string_view dir) const;
  // The same for a stored account: its user name, uid and home, and its LoginDomains.
  base::Result<void> Create(const base::Context& ctx, const model::Account& acct,
                            std::int64_t quota_mb, std::string_view login,
                            std::string_view password, std::string_view dir) const;
  base::Result<void> SetPassword(const base::Context& ctx, std::string_view home,
                                 std::string_view login, std::string_view password) const;
  base::Result<void> Delete(const base::Context& ctx, std::string_view home,
                            std::string_view login) const;
  // The account's logins, in pure-pw's order; none when Pure-FTPd has no password file yet.
  base::Result<std::vector<Login>> List(const base::Context& ctx, std::string_view home) const;
  // Deletes every login of the account; stops at the first failure.
  base::Result<void> RemoveAll(const base::Context& ctx, std::string_view home) const;
  // Locks (or unlocks) every login of the home, as the account's suspension does: a locked login
  // keeps its password but cannot sign in. Locking a locked login changes nothing.
  base::Result<void> SetLocked(const base::Context& ctx, std::string_view home, bool locked) const;
  // The login of that name as Pure-FTPd's password file holds it, whichever account it belongs
  // to; none when there is no such login (or no password file yet).
  base::Result<std::optional<Login>> Find(std::string_view login) const;
  // Puts a SHA-512 crypt hash in place of the login's password (logins carried over from
  // elsewhere).
  base::Result<void> SetHash(const base::Context& ctx, std::string_view home,
                             std::string_view login, std::string_view hash) const;

 private:
  base::Result<std::set<std::string, std::less<>>> lockedLogins(
      const std::set<std::string, std::less<>>& logins) const;
  base::Result<void> setLock(const base::Context& ctx,
                             const std::set<std::string, std::less<>>& logins, bool lock) const;
  base::Result<std::string> purePw(const base::Context& ctx, std::string stdin_text,
                                   std::vector<std::string> args) const;
  bool owns(const base::Context& ctx, std::string_view home, std::string_view login) const;
  base::Result<void> checkOthers(std::string_view owner, std::string_view login) const;

  const state::Store* accounts_;
};

namespace internal {
// The logins of pure-pw's listing whose directory is the home or lies below it.
std::vector<Login> parseList(std::string_view listing, std::string_view home);
}  // namespace internal

}  // namespace quillmar::ftp
