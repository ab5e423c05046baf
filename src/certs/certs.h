// The node's TLS certificates: the certificate store under /etc/quillmar/ssl that every server
// reads its pair from, certificates issued by Let's Encrypt through certbot (the system's for host
// names, a private one for the panel's IP address), and certificates that users upload.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sys/sys.h"

namespace quillmar::model {
struct Account;
}

namespace quillmar::certs {

// The store's directories.
inline constexpr std::string_view kStoreDir = "/etc/quillmar/ssl";
inline constexpr std::string_view kCustomDir = "/etc/quillmar/ssl-custom";
// The webroot certbot answers HTTP challenges from.
inline constexpr std::string_view kACMEWebroot = "/var/lib/quillmar/acme";
// The private certbot for IP certificates.
inline constexpr std::string_view kIPCertbotVenv = "/opt/quillmar-certbot";
inline constexpr std::string_view kIPCertbot = "/opt/quillmar-certbot/bin/certbot";
inline constexpr std::string_view kIPCertbotPip = "/opt/quillmar-certbot/bin/pip";
inline constexpr std::string_view kIPCertbotRequirements = "/opt/quillmar-certbot/requirements.txt";
inline constexpr std::string_view kIPCertbotMinVersion = "5.4.0";
inline constexpr std::string_view kIPConfigDir = "/etc/quillmar-certbot";
inline constexpr std::string_view kIPWorkDir = "/var/lib/quillmar-certbot";
inline constexpr std::string_view kIPLogsDir = "/var/log/quillmar-certbot";
inline constexpr std::string_view kRenewService =
    "/etc/systemd/system/quillmar-certbot-renew.service";
inline constexpr std::string_view kRenewTimer = "/etc/systemd/system/quillmar-certbot-renew.timer";
// The installed local control tool. certbot runs it as the deploy hook of every certificate the
// agent asks for, so that a renewal made by certbot's own timer reaches the store (ssl.renewed).
inline constexpr std::string_view kCtlTool = "/usr/local/sbin/quillmarctl";

// A name left out of an issue.
struct Skipped {
  std::string name;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Skipped, (), (name, reason))

// The description of an installed certificate.
struct Info {
  std::string subject;
  std::string issuer;
  std::vector<std::string> names;
  base::Time not_before;
  base::Time not_after;
  int chain = 0;
  bool custom = false;
  std::string key_type;
};
BOOST_DESCRIBE_STRUCT(Info, (),
                      (subject, issuer, names, not_before, not_after, chain, custom, key_type))

// What the callers need of a parsed certificate.
struct Leaf {
  // The subject's common name.
  std::string Subject;
  // The issuer's common name.
  std::string IssuerCN;
  // "Org (CN)", or the common name alone when the issuer names no organisation.
  std::string Issuer;
  // DNS names, then IP addresses.
  std::vector<std::string> Names;
  base::Time NotBefore;
  base::Time NotAfter;
  // "ECDSA" or "RSA" (every other key type).
  std::string KeyType;
};

// The kinds of a failed look-up that the preflight tells apart.
inline const base::ErrorKind ErrNoSuchHost{"no such host"};
inline const base::ErrorKind ErrLookupTimeout{"lookup timed out"};

// The DNS look-up of the preflight.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // A host name's addresses, or the look-up's error (ErrNoSuchHost, ErrLookupTimeout, …).
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            const std::string& name) const = 0;
};

// The system resolver (getaddrinfo), each look-up limited to 8 seconds and to the context.
const Resolver& SystemResolver();

// The certificate manager. Cheap to copy; holds no state of its own.
struct Manager {
  const sys::Env* Env = nullptr;
  // The ACME account address given to certbot; empty registers without one.
  std::string Email;
  // The DNS look-up of the preflight.
  const Resolver* DNS = &SystemResolver();

  // Looks the main name and then each further name up (8 seconds each). The main name must
  // resolve; further names that do not are skipped with their reason.
  base::Result<std::pair<std::vector<std::string>, std::vector<Skipped>>> Preflight(
      const base::Context& ctx, const std::string& name,
      const std::vector<std::string>& further) const;
  // Issues (or renews) the certificate of a site host name through the system certbot and copies
  // it into the store. With the control tool installed, certbot keeps "quillmarctl ssl-renewed"
  // as the certificate's deploy hook, so its own renewals reach the store too.
  base::Result<void> IssueOpts(const base::Context& ctx, const std::string& name, bool staging,
                               const std::vector<std::string>& further, bool force) const;
  // Issues the certificate of the panel's public IPv4 address through the private certbot.
  base::Result<void> IssueIP(const base::Context& ctx, const std::string& ip) const;
  // The deploy hook's work: copies certbot's renewed pair into the store unless the name has a
  // custom certificate.
  base::Result<void> Renewed(const std::string& name) const;
  // Copies certbot's current pair of the name into the store.
  base::Result<void> SyncFromLetsEncrypt(const std::string& name) const;
  // Checks an uploaded pair for the name and installs it as the name's custom certificate.
  base::Result<Leaf> Install(const std::string& name, std::string_view cert,
                             std::string_view key) const;
  // Deletes the name's marker, certificate and key.
  base::Result<void> Remove(const std::string& name) const;
  // The end of validity of the installed certificate.
  base::Result<base::Time> Expiry(const std::string& name) const;
  // The installed certificate of the name.
  base::Result<Info> Describe(const std::string& name) const;
  // The name carries a custom certificate.
  bool IsCustom(const std::string& name) const;
  // The installed certificates of those of domains that are primary domains of the account's
  // sites, by domain; a domain without a readable certificate is left out.
  std::map<std::string, Info> DescribeSites(const model::Account& acct,
                                            const std::vector<std::string>& domains) const;

  // Puts a pair into the store: both files are staged beside their targets, then renamed into
  // place, the key first; when the certificate cannot be renamed the old key is put back, so the
  // store never holds a mismatched pair.
  base::Result<void> write(const std::string& name, std::string_view cert,
                           std::string_view key) const;
  // The private certbot, installed from the pinned requirements when it is missing or too old.
  base::Result<std::string> ensureIPCertbot(const base::Context& ctx) const;
  // The renewal units of the private certbot, then daemon-reload and enabling the timer.
  base::Result<void> installRenewTimer(const base::Context& ctx, const std::string& certbot) const;
};

// Checks an uploaded pair for the name at the time now: both texts must be clean PEM (only
// CERTIFICATE blocks in the certificate text, one unencrypted RSA, ECDSA or Ed25519 key), the key
// must belong to the first certificate, which must cover the name and be valid at now.
base::Result<Leaf> Check(std::string_view name, std::string_view cert, std::string_view key,
                         base::Time now);

// The further names of the certificate of the account's site whose primary domain is domain: its
// www name (unless the domain is a www name itself), then its aliases. Fails with "site D not
// found" when the account has no such site.
base::Result<std::vector<std::string>> SiteNames(const model::Account& acct,
                                                 const std::string& domain);

// The store paths of a name: its fullchain.pem and privkey.pem.
std::pair<std::string, std::string> StorePaths(std::string_view name);

// The deploy hook certbot runs (through its shell) after issuing or renewing the certificate of
// name: the control tool's ssl-renewed command.
std::string DeployHook(std::string_view name);

// The arguments of the system certbot for an issue (names already checked); deploy_hook, when not
// empty, is handed to certbot last, which keeps it for the certificate's renewals.
std::vector<std::string> CertbotArgs(const std::string& email, const std::string& name,
                                     bool staging, const std::vector<std::string>& further,
                                     bool force, const std::string& deploy_hook);
// The arguments of the private certbot for an IP certificate.
std::vector<std::string> IPCertbotArgs(const std::string& email, const std::string& ip);

// certbot's output turned into a message a user can act on; err when nothing is recognised.
base::Error Friendly(std::string_view output, base::Error err);

// The first x.y.z of output is at least the first x.y.z of want.
bool VersionAtLeast(std::string_view output, std::string_view want);

// A renewal file with a line "renew_before_expiry = 3 days" added before its first section;
// unchanged when a key line before that section sets it (a comment naming it sets nothing).
std::string WithRenewBefore(std::string_view conf);

// The texts of the renewal service and timer for a certbot program.
std::string RenewServiceUnit(std::string_view certbot);
std::string RenewTimerUnit();

// The pinned, hash-checked requirements the private certbot is installed from.
std::string_view CertbotRequirements();

}  // namespace quillmar::certs
