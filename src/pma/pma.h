// phpMyAdmin and Roundcube webmail as the one site of the system account quillmarpma: their
// installation from release archives checked against built-in digests, their configuration and
// sign-on pages, one-time sign-on sessions with temporary database users, the webmail skin, and
// the panel front's routes to both.
//
// Everything the manager does inside the system account's home, which that account controls
// (the PHP of both applications runs as it), is done from directory handles: files are made with
// O_EXCL|O_NOFOLLOW and given their owner and mode by descriptor before they are renamed into
// place, and no link there is ever followed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fetch/transfer.h"
#include "model/model.h"

namespace quillmar::sys {
class Env;
}
namespace quillmar::state {
class Store;
}
namespace quillmar::mysql {
class Manager;
}
namespace quillmar::mail {
class Manager;
}
namespace quillmar::accounts {
class Manager;
}

namespace quillmar::pma {

// The system account both applications run as.
inline constexpr std::string_view kUser = model::kPMAUser;
// The PHP session and cookie name of the phpMyAdmin sign-on session.
inline constexpr std::string_view kSSOSession = "QuillmarSSO";
inline constexpr std::string_view kDefaultPMAVersion = "5.2.3";
inline constexpr std::string_view kDefaultWebmailVersion = "1.7.4";

// A version and the SHA-256 of its release archive (64 hex digits, any case).
using Digests = std::map<std::string, std::string, std::less<>>;
// The release archives the installers accept, one digest per version.
const Digests& BuiltinPMADigests();
const Digests& BuiltinWebmailDigests();

struct TempUser {
  std::string name;
  std::string owner;
  base::Time expires;
  bool operator==(const TempUser&) const = default;
};
BOOST_DESCRIBE_STRUCT(TempUser, (), (name, owner, expires))

// /var/lib/quillmar/pma.json.
struct State {
  std::string host;
  std::string panel_url;
  std::string version;
  base::Time installed;
  std::vector<TempUser> users;
};
BOOST_DESCRIBE_STRUCT(State, (), (host, panel_url, version, installed, users))
constexpr auto json_options(const State*) {
  return std::array{json::Opt{"users", json::nullempty}};
}

// /var/lib/quillmar/webmail.json.
struct WebmailInfo {
  std::string version;
  base::Time installed;
  std::string port;
};
BOOST_DESCRIBE_STRUCT(WebmailInfo, (), (version, installed, port))
constexpr auto json_options(const WebmailInfo*) {
  return std::array{json::Opt{"port", json::omitempty}};
}

struct InstallResult {
  std::string host;
  std::string version;
  std::string url;
  std::string ssl_note;
};
BOOST_DESCRIBE_STRUCT(InstallResult, (), (host, version, url, ssl_note))

struct Status {
  bool installed = false;
  std::string host;
  std::string version;
  std::string url;
  std::int64_t active_sessions = 0;
};
BOOST_DESCRIBE_STRUCT(Status, (), (installed, host, version, url, active_sessions))

struct SessionResult {
  std::string url;
  std::string token;
  base::Time expires_at;
  std::string db_user;
};
BOOST_DESCRIBE_STRUCT(SessionResult, (), (url, token, expires_at, db_user))

struct WebmailInstallResult {
  std::string version;
  std::string path;
  std::string port;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(WebmailInstallResult, (), (version, path, port, note))

struct WebmailStatus {
  bool installed = false;
  std::string version;
  std::string host;
  std::string port;
  std::vector<std::string> versions;
  bool pma_installed = false;
};
BOOST_DESCRIBE_STRUCT(WebmailStatus, (), (installed, version, host, port, versions, pma_installed))

struct WebmailSessionResult {
  std::string token;
  std::string path;
  std::int64_t expires_in = 0;
  std::string address;
};
BOOST_DESCRIBE_STRUCT(WebmailSessionResult, (), (token, path, expires_in, address))

// Where an installation takes its release archive from when the caller names it: url replaces the
// project's download address; sha256 (64 hex digits, any case) is the digest the archive must have
// when none is built in for the version. A built-in digest always decides.
struct ReleaseSource {
  std::string url;
  std::string sha256;
};

// The payload of a phpMyAdmin sign-on request.
struct SessionRequest {
  std::string owner;
  bool global = false;
  std::string db;
};
BOOST_DESCRIBE_STRUCT(SessionRequest, (), (owner, global, db))

// Decodes a sign-on request strictly and checks its shape: exactly one of owner and global ("pass
// either owner or global"); a global session's database without a line break, NUL, backquote,
// quote, backslash or slash ("invalid database name"). An owner's database is checked against
// the owner by the session itself.
base::Result<SessionRequest> ParseSessionRequest(std::string_view payload);

// The name of a sign-on token's file: the SHA-256 of the token in lower-case hex and ".json".
// The token must be 43 characters of the URL-safe Base64 alphabet ("invalid token").
base::Result<std::string> TokenFileName(std::string_view token);

// Creates or updates the system account (the accounts manager's Sync).
class SystemAccount {
 public:
  virtual ~SystemAccount() = default;
  virtual base::Result<model::Account> Sync(const base::Context& ctx, model::Account acct) = 0;
};

// SystemAccount over the accounts manager.
class AccountsSync final : public SystemAccount {
 public:
  explicit AccountsSync(accounts::Manager& m) : m_(m) {}
  base::Result<model::Account> Sync(const base::Context& ctx, model::Account acct) override;

 private:
  accounts::Manager& m_;
};

// Obtains a certificate for a host in the node's certificate store.
class CertIssuer {
 public:
  virtual ~CertIssuer() = default;
  virtual base::Result<void> Issue(const base::Context& ctx, const std::string& host) = 0;
};

struct Options {
  std::string StateFile = "/var/lib/quillmar/pma.json";
  std::string WebmailFile = "/var/lib/quillmar/webmail.json";
  // The certificate store: DIR/<host>/fullchain.pem and privkey.pem.
  std::string CertDir = "/etc/quillmar/ssl";
  std::string UnitDir = "/etc/systemd/system";
  // Where the release archives are downloaded from: PMAReleases +
  // "/phpMyAdmin/V/phpMyAdmin-V-all-languages.tar.gz", WebmailReleases +
  // "/roundcube/roundcubemail/releases/download/V/roundcubemail-V-complete.tar.gz".
  std::string PMAReleases = "https://files.phpmyadmin.net";
  std::string WebmailReleases = "https://github.com";
  fetch::Transport Transport{};
  Digests PMADigests = BuiltinPMADigests();
  Digests WebmailDigests = BuiltinWebmailDigests();
  // The PHP command lines tried for the webmail database, by version ("8.2" gives 82 for V):
  // each with V replaced.
  std::vector<std::string> PHPCandidates = {"/opt/remi/phpV/root/usr/bin/php",
                                            "/usr/local/lsws/lsphpV/bin/php", "/usr/bin/phpV",
                                            "/usr/local/bin/php", "/usr/bin/php"};
};

class Manager {
 public:
  Manager(const sys::Env& env, state::Store& store, SystemAccount& accounts,
          const mysql::Manager& db, const mail::Manager& mail, Options opts = {});

  // Set once by the catalogue before any job runs; may stay unset.
  void SetIssuer(CertIssuer* issuer) { issuer_ = issuer; }

  base::Result<InstallResult> Install(const base::Context& ctx, const std::string& host,
                                      const std::string& panel_url, std::string version, bool ssl,
                                      const ReleaseSource& source = {});
  base::Result<pma::Status> GetStatus() const;

  base::Result<SessionResult> Session(const base::Context& ctx, const std::string& owner,
                                      bool global, const std::string& db);
  // Drops expired temporary users and stale token files; the number of users dropped.
  base::Result<int> Sweep(const base::Context& ctx);
  // Ends the listed temporary users that belong to owner (an empty owner: the global ones); a
  // listed name of another owner is left alone.
  base::Result<void> EndUsers(const base::Context& ctx, const std::string& owner,
                              const std::vector<std::string>& names);
  base::Result<void> EndOwner(const base::Context& ctx, const std::string& owner);

  base::Result<WebmailInstallResult> InstallWebmail(const base::Context& ctx, std::string version,
                                                    const ReleaseSource& source = {});
  pma::WebmailStatus GetWebmailStatus() const;
  base::Result<WebmailSessionResult> WebmailSession(const base::Context& ctx,
                                                    const std::string& owner,
                                                    const std::string& address);
  // Puts the carried skin into the live Roundcube tree and makes it the default.
  base::Result<void> EnsureWebmailSkin(const base::Context& ctx);

  // "https://HOST" when both certificate files of the host exist, else "http://HOST"; "" for "".
  std::string BaseURL(const std::string& host) const;

 private:
  struct Home;
  base::Result<State> load() const;
  base::Result<void> save(const State& st) const;
  base::Result<Home> home() const;
  model::Account systemRecord(const std::string& host) const;
  void ensureFiles(const Home& h, const State& st) const;
  bool webmailInstalled(WebmailInfo* info) const;
  std::string phpCLI(const base::Context& ctx, const std::string& version) const;
  std::string ensureWebmailListener(const base::Context& ctx) const;
  base::Result<void> endWhere(const base::Context& ctx,
                              const std::function<bool(const TempUser&)>& pick,
                              const std::function<base::Error(const TempUser&, base::Error)>& err);

  const sys::Env& env_;
  state::Store& store_;
  SystemAccount& accounts_;
  const mysql::Manager& db_;
  const mail::Manager& mail_;
  Options opts_;
  CertIssuer* issuer_ = nullptr;
  std::mutex mu_;
};

}  // namespace quillmar::pma
