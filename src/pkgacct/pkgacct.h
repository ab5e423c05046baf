// The cPanel account layout ("cpmove"): the one account format of backups, exports and
// migrations.
//
// Write renders one hosting account into a stage directory cpmove-<user> the way cPanel & WHM's
// account packager lays an account out, so that the tree can be stored as a backup, handed to a
// customer, or restored by cPanel's restorepkg once packed as cpmove-<user>.tar.gz. The tree:
//
//   version, homedir_paths, meta/hostname, meta/homedir_paths, shadow   fixed facts
//   cp/<user>                       the account's settings (KEY=value lines)
//   userdata/main, userdata/<vhost> the domains and one YAML file per web vhost
//   sds, sds2, pds, addons          subdomains, their document roots, parked and addon domains
//   mysql/<db>.create, mysql.sql, mysql.sql-auth.json   databases, grants, password hashes
//   va/<maildomain>, vf/<maildomain>                     forwarders and catch-all, filters
//   proftpdpasswd, cron/<user>, dnszones/<zone>.db       FTP logins, cron jobs, DNS zones
//   apache_tls/<domain>, domainkeys/{private,public}/<maildomain>   certificates, DKIM keys
//   quillmar/manifest.json, account.json, users.sql, README.txt     this system's own extras
//
// and, in a separate home-extra directory laid over the home, etc/<maildomain>/{passwd,shadow,
// quota} for mail domains with mailboxes. The staging of a backup adds homedir/ (the home) and
// mysql/<db>.sql (the dumps) around what Write produces. Every directory written has mode 0700,
// every file mode 0600.
//
// The database users travel as the users dump quillmar/users.sql (CREATE OR REPLACE USER and
// GRANT statements); ParseUsers reads such a dump, and also the grant lines of mysql.sql, back
// into DBUser records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"
#include "pkgacct/zone.h"

namespace quillmar::pkgacct {

// One MariaDB user of an account at 'localhost', as a users dump describes it.
struct DBUser {
  // The user name, as written between the quotes.
  std::string Name;
  // The native password hash, "*" and 40 upper-case hexadecimal digits; empty when the dump holds
  // none (a user of another authentication plugin).
  std::string Hash;
  // The authentication plugin, lower case: "mysql_native_password" whenever Hash is set and no
  // plugin was named; empty otherwise.
  std::string Plugin;
  // Database name (unescaped) to privilege names (upper case); an empty list is ALL PRIVILEGES.
  std::map<std::string, std::vector<std::string>> Grants;

  bool operator==(const DBUser&) const = default;
};

// The users of a users dump, in the order their names first appear (in a CREATE USER line or a
// GRANT line). Only users at 'localhost' and grants on whole databases are read; every other
// line is passed over, so a foreign or empty text gives an empty list. Never fails.
std::vector<DBUser> ParseUsers(std::string_view dump);

// A site of the controller's account manifest and how cPanel should see it: "primary",
// "subdomain", or anything else for an addon domain.
struct ManifestSite {
  std::string domain{};
  std::string type{};

  bool operator==(const ManifestSite&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManifestSite, (), (domain, type))

struct ManifestFTP {
  std::string login{};

  bool operator==(const ManifestFTP&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManifestFTP, (), (login))

struct ManifestCron {
  std::string schedule{};
  std::string command{};

  bool operator==(const ManifestCron&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManifestCron, (), (schedule, command))

// The controller's account manifest: what the node does not keep itself.
struct Manifest {
  std::string username{};
  std::string primary_domain{};
  std::string contact_email{};
  std::string package{};
  std::string ip{};
  std::vector<ManifestSite> sites{};
  std::vector<ManifestFTP> ftp{};
  std::vector<ManifestCron> cron{};
  std::string cron_email{};
  std::vector<Zone> dns{};

  bool operator==(const Manifest&) const = default;
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (username, primary_domain, contact_email, package, ip, sites, ftp, cron,
                       cron_email, dns))

// A site's certificate as the node stores it, both PEM.
struct CertFiles {
  std::string chain;  // the full chain
  std::string key;    // the private key
};

// Where Write finds a site's certificate; none: the site has no certificate here.
class CertSource {
 public:
  virtual ~CertSource() = default;
  virtual std::optional<CertFiles> Cert(std::string_view domain) const = 0;
};

// Where Write finds a mail domain's DKIM private key (PEM); none: the domain has no key here.
class DKIMSource {
 public:
  virtual ~DKIMSource() = default;
  virtual std::optional<std::string> DKIMKey(std::string_view domain) const = 0;
};

// Everything Write needs about one account.
struct PackInput {
  // The account record; written whole as quillmar/account.json.
  model::Account Account;
  // The controller's manifest, and its bytes as received (may be empty).
  pkgacct::Manifest Manifest;
  std::string ManifestJSON;
  // The node's host name (may be empty).
  std::string Hostname;
  // The account's databases whose dumps are in the stage.
  std::vector<std::string> Databases;
  // The account's database users, parsed from UsersSQL.
  std::vector<DBUser> DBUsers;
  std::string UsersSQL;
  // The node's Pure-FTPd password file (may be empty).
  std::string FTPPasswd;
  // Without a source no certificates, or no DKIM keys, are written.
  const CertSource* Certs = nullptr;
  const DKIMSource* DKIM = nullptr;
  // The time of the backup; the zero time means now.
  base::Time Time;
};

// Writes the account into stage (the directory cpmove-<user>) and its mail password files into
// home_extra (left out when home_extra is empty). Fails with "account U has no primary domain"
// before writing anything when neither the manifest nor the account's first site gives one.
// Otherwise every file is attempted and the first failure is returned; the stage may then hold
// part of the layout.
base::Result<void> Write(const std::string& stage, const std::string& home_extra,
                         const PackInput& in);

}  // namespace quillmar::pkgacct
