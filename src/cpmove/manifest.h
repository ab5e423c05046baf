// What an unpacked cPanel account archive holds, read into one Manifest: the account, its sites,
// databases and database users, mail, FTP logins, cron jobs, DNS zones, certificates and DKIM
// keys, and the sentences that tell the user what could not be carried over.
//
// The archive is outside data. Every file is opened beneath the unpacked root's directory handle
// without following any link, only regular files are read, and every read has a size cap; an item
// the reader cannot take becomes a warning or is left out, and only an archive without cp/, an
// unusable user name or no valid main domain fails as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "pkgacct/zone.h"

namespace quillmar::sys {
class Beneath;
}  // namespace quillmar::sys

namespace quillmar::cpmove {

// DNS zones as the layout writer takes them; the zone reader fills the same records.
using Record = pkgacct::Record;
using Zone = pkgacct::Zone;

struct Site {
  std::string domain;
  std::string type;  // "primary", "addon" or "subdomain"
  std::string docroot;
  std::vector<std::string> aliases;
  std::string php_version;
  friend bool operator==(const Site&, const Site&) = default;
};
BOOST_DESCRIBE_STRUCT(Site, (), (domain, type, docroot, aliases, php_version))
constexpr auto json_options(const Site*) {
  return std::array{json::Opt{"aliases", json::omitempty},
                    json::Opt{"php_version", json::omitempty}};
}

struct Database {
  std::string name;
  int64_t bytes = 0;
  friend bool operator==(const Database&, const Database&) = default;
};
BOOST_DESCRIBE_STRUCT(Database, (), (name, bytes))

struct DBUser {
  std::string name;
  // Database to privilege words; an empty list means all privileges.
  std::map<std::string, std::vector<std::string>> grants;
  // Not in the JSON: the hash as MariaDB stores it and the authentication plugin.
  std::string hash;
  std::string plugin;
  friend bool operator==(const DBUser&, const DBUser&) = default;
};
BOOST_DESCRIBE_STRUCT(DBUser, (), (name, grants))
constexpr auto json_options(const DBUser*) {
  return std::array{json::Opt{"grants", json::omitempty}};
}

struct Mailbox {
  std::string user;
  std::string password_hash;  // "$6$…" or empty
  int64_t quota_mb = 0;
  int64_t bytes = 0;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (), (user, password_hash, quota_mb, bytes))

struct Forwarder {
  std::string source;
  std::vector<std::string> dest;
  friend bool operator==(const Forwarder&, const Forwarder&) = default;
};
BOOST_DESCRIBE_STRUCT(Forwarder, (), (source, dest))

struct MailDomain {
  std::string domain;
  std::string default_;  // ":blackhole:", an address, or empty
  std::vector<Mailbox> mailboxes;
  std::vector<Forwarder> forwarders;
  friend bool operator==(const MailDomain&, const MailDomain&) = default;
};
BOOST_DESCRIBE_STRUCT(MailDomain, (), (domain, default_, mailboxes, forwarders))
constexpr auto json_options(const MailDomain*) {
  return std::array{json::Opt{"default_", json::omitempty}, json::Opt{"mailboxes", json::omitempty},
                    json::Opt{"forwarders", json::omitempty}};
}

struct FTPLogin {
  std::string login;
  std::string dir;   // relative to the home, "." for the home itself
  std::string hash;  // not in the JSON: "$6$…" or empty
  friend bool operator==(const FTPLogin&, const FTPLogin&) = default;
};
BOOST_DESCRIBE_STRUCT(FTPLogin, (), (login, dir))

struct CronEntry {
  std::string schedule;
  std::string command;
  friend bool operator==(const CronEntry&, const CronEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(CronEntry, (), (schedule, command))

struct Cert {
  std::string domain;
  std::string issuer;
  base::Time expires_at;
  bool expired = false;
  friend bool operator==(const Cert&, const Cert&) = default;
};
BOOST_DESCRIBE_STRUCT(Cert, (), (domain, issuer, expires_at, expired))
constexpr auto json_options(const Cert*) {
  return std::array{json::Opt{"expired", json::omitempty}};
}

struct Manifest {
  std::string username;
  std::string main_domain;
  std::string contact_email;
  std::string plan;
  std::vector<std::string> old_ips;
  std::string password_hash;
  std::string php_version;
  std::string source_host;
  int64_t home_bytes = 0;
  std::vector<Site> sites;
  std::vector<Database> databases;
  std::vector<DBUser> db_users;
  std::vector<MailDomain> mail;
  std::vector<FTPLogin> ftp;
  std::vector<CronEntry> cron;
  std::string cron_email;
  std::vector<Zone> dns;
  std::vector<Cert> ssl;
  std::vector<std::string> dkim;
  std::vector<std::string> warnings;
  std::vector<std::string> vhosts;
  std::map<std::string, std::string> db_source;

  // Formats one sentence and appends it to the warnings.
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (username, main_domain, contact_email, plan, old_ips, password_hash,
                       php_version, source_host, home_bytes, sites, databases, db_users, mail, ftp,
                       cron, cron_email, dns, ssl, dkim, warnings, vhosts, db_source))
constexpr auto json_options(const Manifest*) {
  constexpr unsigned o = json::omitempty;
  return std::array{
      json::Opt{"contact_email", o}, json::Opt{"plan", o},        json::Opt{"old_ips", o},
      json::Opt{"password_hash", o}, json::Opt{"php_version", o}, json::Opt{"source_host", o},
      json::Opt{"databases", o},     json::Opt{"db_users", o},    json::Opt{"mail", o},
      json::Opt{"ftp", o},           json::Opt{"cron", o},        json::Opt{"cron_email", o},
      json::Opt{"dns", o},           json::Opt{"ssl", o},         json::Opt{"dkim", o},
      json::Opt{"warnings", o},      json::Opt{"vhosts", o},      json::Opt{"db_source", o}};
}

// The records of one zone file in file order; zone names the file's zone. Never fails: what it
// cannot read is left out.
std::vector<Record> ParseZone(std::string_view text, std::string_view zone);

// Reads the unpacked archive at root into a manifest. Fails only with "not a cPanel account
// archive (no cp/ directory)", the user-name error or the main-domain error.
base::Result<Manifest> Parse(const std::string& root);

// Removes what is neither a directory nor a regular file from the unpacked tree, except inside
// the home (homedir/), whose content is left untouched apart from homedir/etc/.
void Sanitize(const std::string& root);

// A certificate of the archive's apache_tls/ with its key.
struct CertFiles {
  std::string chain;  // the leaf's PEM, then the other certificates of the file in order
  std::string key;    // the private key's PEM
  std::string issuer;
  base::Time expires_at;
  bool covers = false;  // the leaf's names cover the domain it was looked up for
};
// The certificate and key of apache_tls/<domain> under the unpacked root; nullopt when the file
// holds no usable leaf certificate and key.
std::optional<CertFiles> ReadCert(const sys::Beneath& root, std::string_view domain);

// At most 1 MiB of the regular file rel beneath root (longer content is cut), opened without
// following any link.
base::Result<std::string> ReadRegular(const sys::Beneath& root, const std::string& rel);

}  // namespace quillmar::cpmove
