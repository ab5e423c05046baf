// The account side of the node's mail: checks of an account's mail model, the Postfix tables,
// Dovecot users files, Sieve scripts and Rspamd settings rendered from all accounts, the DKIM keys
// of the mail domains, the webmail sign-on passwords, and the sync that writes all of it.
//
// Rendering is pure; the Manager writes the files and runs the follow-up programs (postmap,
// sievec, chgrp, the Rspamd reload) only for files that changed. Nothing is rolled back: the next
// sync writes everything again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "execx/execx.h"
#include "mail/install.h"
#include "mail/stack.h"
#include "model/model.h"
#include "sys/sys.h"

namespace quillmar::state {
class Store;
}

namespace quillmar::mail {

// ---- Validation of an account's mail model ----------------------------------------------------

// A local part: 1-64 bytes, lower-case letters, digits, "_", "+", "-" and single inner dots.
base::Result<void> ValidLocal(std::string_view local);
// One address whose domain, lower-cased, passes the shared domain check.
base::Result<void> ValidAddress(std::string_view address);
// The whole mail model of the account; the first rule that fails gives the error. An account
// without mail is valid.
base::Result<void> Validate(const model::Account& account);

// ---- Rendering ---------------------------------------------------------------------------------

// The lines (KEY VALUE) of the seven Postfix tables, in the order they are written.
struct Maps {
  std::vector<std::string> domains;
  std::vector<std::string> mailboxes;
  std::vector<std::string> aliases;
  std::vector<std::string> senders;
  std::vector<std::string> rcpt_access;
  std::vector<std::string> sasl_access;
  // local_login_sender_maps: every account's login to the envelope senders its sendmail may use
  // (the bare login, the empty sender, its own mail domains).
  std::vector<std::string> login_senders;
};

// Whether a mail domain's mail is delivered on this node.
using RoutingPredicate = std::function<bool(const model::MailDomain&)>;

// The tables of all accounts; accounts without mail have only their login_senders line. A mail
// domain that more than one account holds is no account's sender domain.
Maps BuildMaps(const std::vector<model::Account>& accounts, const RoutingPredicate& is_local);
// Rspamd's signers map (kSignersMap of stack.h): "@DOMAIN USER" for the mail domains that one
// account alone holds and "USER USER" for the login of every account with mail domains.
std::string SignersMap(const std::vector<model::Account>& accounts);
// The text of one table file: a header line and the lines sorted by bytes.
std::string JoinMap(std::vector<std::string> lines);
// Dovecot's passwd-file of one mail domain of the account; gid is the account group's id.
std::string UsersFile(const model::Account& account, const model::MailDomain& domain, gid_t gid);
// The Sieve script run before the user's own for one mailbox.
std::string SieveScript(const model::Account& account, const model::MailDomain& domain,
                        const model::Mailbox& mailbox);
// Rspamd's settings.conf: per-account sender lists and thresholds for the accounts' domains.
std::string RspamdSettings(const std::vector<model::Account>& accounts,
                           const model::MailSettings& node);
// The names of all mail domains of all accounts, sorted by bytes (repeats kept).
std::vector<std::string> Domains(const std::vector<model::Account>& accounts);

// ---- The manager -------------------------------------------------------------------------------

// Where the mail files live; the defaults are the node's real paths.
struct Paths {
  // Marker of an installed mail stack.
  std::string installed = "/etc/quillmar/mail/installed";
  // The installer script, written afresh on every installation.
  std::string install_script = "/var/lib/quillmar/install-mail.sh";
  // The Postfix tables and their compiled forms.
  std::string postfix = "/etc/postfix/quillmar";
  // Dovecot's files: users/DOMAIN, sieve/DOMAIN/USER.sieve, sso.
  std::string dovecot = "/etc/dovecot/quillmar";
  // Beside it: quillmar_signers.map (SignersMap), read by the signing rule in rspamd_lua.
  std::string rspamd_settings = "/etc/rspamd/local.d/settings.conf";
  // DKIM keys, DOMAIN.default.key.
  std::string dkim = "/var/lib/rspamd/dkim";
  // The webmail sign-on store.
  std::string sso_store = "/etc/quillmar/mail/sso.json";
  // A directory that stands for "/" when the release is read from os-release (tests).
  std::string os_root{};
  // The stack's own configuration.
  std::string dovecot_conf = "/etc/dovecot/dovecot.conf";
  std::string rspamd_local = "/etc/rspamd/local.d";
  std::string rspamd_lua = "/etc/rspamd/lua.local.d/quillmar.lua";
  // The key-value server's configuration directory: its own file UNIT.conf, which the agent
  // makes include quillmar.conf. Empty: /etc/ and the unit's name (redis or valkey).
  std::string kv_conf_dir{};
  // The self-signed pair and the certificate store.
  std::string tls = "/etc/quillmar/mail/tls";
  std::string ssl_store = "/etc/quillmar/ssl";
  // Postfix's log, and the Rspamd controller's socket.
  std::string maillog = "/var/log/maillog";
  std::string controller = "/run/rspamd/controller.sock";
  // The directory of Rspamd's milter socket (kMilterDir of stack.h; tests move it).
  std::string milter_dir = "/var/spool/postfix/rspamd";
  // Messages waiting to be learned, and the scripts that put them there.
  std::string learn_spool = "/var/spool/quillmar-learn";
  std::string learn_scripts = "/etc/dovecot/quillmar-learn";
  // One-time sign-on tokens of the spam filter's web interface (their digests).
  std::string rspamd_sso = "/etc/quillmar/panel/rspamd-sso";
};

// The TXT record that publishes a domain's DKIM key.
struct DKIMTxt {
  std::string name;
  std::string value;
};

// What the mail stack asks of the machine: DNS, and its own addresses and name.
class NodeHost {
 public:
  virtual ~NodeHost() = default;
  // A domain's mail exchangers, names without the trailing dot.
  virtual base::Result<std::vector<std::string>> LookupMX(const base::Context& ctx,
                                                          const std::string& domain) const = 0;
  // The addresses of an exchanger's name.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            const std::string& name) const = 0;
  // This node's addresses.
  virtual std::vector<std::string> LocalIPs() const = 0;
  // The system's host name.
  virtual std::string Hostname() const = 0;
};

// The machine itself: a DNS MX query, the system resolver, the addresses of all network
// interfaces, gethostname.
const NodeHost& SystemHost();

// The agent's entry to the node's mail stack. It holds no mutable state and no lock: callers
// order the calls (account syncs run under the account manager's lock). Copied freely.
class Manager {
 public:
  explicit Manager(const sys::Env& env, const NodeHost& host = SystemHost())
      : env_(&env), host_(&host) {}

  // The machine's DNS, addresses and name as the stack sees them.
  const NodeHost& Host() const { return *host_; }
  // Exchanger look-ups of one rebuild that run at the same time.
  int LookupWorkers = 16;
  // Set by a caller that syncs many accounts in a row: SyncAccount then writes only the account's
  // own files, and the caller runs Rebuild once after the last account.
  bool DeferRebuild = false;
  Paths Files;

  // True when the mail stack is installed (its marker exists).
  bool Installed() const;

  // Brings the node's mail in line after the account was created or changed: checks its model,
  // makes HOME/mail, writes its users files, Sieve scripts and DKIM keys, then rebuilds the tables
  // of all accounts (which include the account in its new form) unless DeferRebuild is set. No
  // effect without the stack.
  base::Result<void> SyncAccount(const base::Context& ctx,
                                 const std::vector<model::Account>& accounts,
                                 const model::Account& account,
                                 const model::NodeSettings& settings) const;
  // Renders and applies what depends on all accounts together: the Postfix tables, Rspamd's
  // settings, the sign-on store; removes the users files and Sieve directories of vanished domains.
  base::Result<void> Rebuild(const base::Context& ctx, const std::vector<model::Account>& accounts,
                             const model::NodeSettings& settings) const;
  // After an account was deleted: sets its DKIM keys aside and rebuilds over the others.
  base::Result<void> RemoveAccount(const base::Context& ctx,
                                   const std::vector<model::Account>& remaining,
                                   const model::Account& removed,
                                   const model::NodeSettings& settings) const;

  // The DKIM record of the domain's key, made when the domain has none.
  base::Result<DKIMTxt> DKIMRecord(const base::Context& ctx, const std::string& domain) const;
  // Stores a given private key (PEM) as the domain's active key.
  base::Result<void> ImportKey(const base::Context& ctx, const std::string& domain,
                               std::string_view pem) const;

  // A webmail password for one mailbox of the signing account, good for 12 hours.
  base::Result<std::string> WebmailPassword(const base::Context& ctx,
                                            const std::vector<model::Account>& accounts,
                                            const model::Account& account,
                                            std::string_view address) const;
  // Drops the sign-on passwords of mailboxes that are gone or may not log in; no effect without
  // the stack.
  void PruneSSO(const base::Context& ctx, const std::vector<model::Account>& accounts) const;

  // ---- The stack (stack.h has the texts) ----

  // The package signing keys the installer accepts.
  InstallKeys Keys;

  // Runs the installer script (40 minutes), writes the marker and configures the stack with the
  // settings; the output (cut to its last 6000 bytes) comes back beside any error, "mail install
  // failed: %w" when the script fails.
  base::Partial<std::string> Install(const base::Context& ctx,
                                     const model::MailSettings& settings) const;

  // The node's whole installation: checks the settings and stores them, runs Install, then
  // brings the mail of every stored account in line (each account's own files, the node's tables
  // once before and once after them). Fails without running anything when the settings are
  // refused or cannot be stored (no run comes back); every later failure comes back beside the
  // run with the installer's output, an account's as "USER: cause".
  base::Partial<std::optional<InstallRun>> InstallNode(const base::Context& ctx,
                                                       state::Store& store,
                                                       const model::MailSettings& settings) const;
  // Checks the settings and stores them; with the stack installed, configures it and rebuilds
  // the tables. The stack's status, or {"installed":false} without the stack.
  base::Result<boost::json::object> ConfigureNode(const base::Context& ctx, state::Store& store,
                                                  const model::MailSettings& settings) const;
  // Status with the stored settings (the defaults on a node that never had any; the smarthost
  // password left out) and the number of mail domains of the stored accounts.
  boost::json::object NodeStatus(const base::Context& ctx, const state::Store& store) const;

  // The stack's state for the panel: installed, services, hostname, queue, ports. Never fails;
  // a probe that fails leaves its key out (hostname, queue) or shows false or empty.
  boost::json::object Status(const base::Context& ctx) const;

  // Writes the Dovecot, Rspamd and Postfix configuration from the node's settings, then enables
  // and restarts the key-value server, Rspamd, Dovecot and Postfix.
  base::Result<void> Configure(const base::Context& ctx, const model::MailSettings& s) const;
  // A node configured by an older agent is configured again from its stored settings
  // (Configure, which restarts the services) and its tables rebuilt from the stored accounts
  // (Rebuild); true when that was needed. Older means: Rspamd's milter and scanning worker or
  // Dovecot's filter service on loopback TCP ports that any account may take, or DKIM and ARC
  // signing for any From domain of local and authenticated mail. Nothing happens without the
  // stack or without stored settings.
  base::Result<bool> ConfigureOldNode(const base::Context& ctx, const state::Store& store) const;
  // Replaces the server-wide allow and block lists; both are checked before anything is written.
  base::Result<void> SetLists(const std::vector<std::string>& allow,
                              const std::vector<std::string>& block) const;
  // Creates the list files that are missing, empty.
  base::Result<void> ensureListFiles() const;

  // Deliveries of the domains from the last 200,000 lines of the mail log.
  base::Result<std::vector<Delivery>> Track(const base::Context& ctx,
                                            const std::vector<std::string>& domains, int limit,
                                            std::string_view search) const;
  // The quota use of every mailbox of the account, largest first.
  std::vector<MailboxUsage> Usage(const base::Context& ctx, const model::Account& account) const;
  base::Result<std::vector<QueueItem>> Queue(const base::Context& ctx, int limit) const;
  base::Result<QueueSummary> Summary(const base::Context& ctx) const;
  base::Result<void> QueueAction(const base::Context& ctx, std::string_view action,
                                 std::string_view id) const;

  // One request to the Rspamd controller on its unix socket; the body of a status below 300.
  base::Result<std::string> Controller(const base::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body) const;
  // The controller's statistics (stat, period, graph when it answers, queued_learning).
  base::Result<boost::json::object> SpamStats(const base::Context& ctx,
                                              std::string_view period) const;
  base::Result<std::vector<HistoryRow>> SpamHistory(const base::Context& ctx,
                                                    std::string_view query, std::string_view action,
                                                    int limit) const;
  // Hands the spooled messages that mail users moved into or out of Junk to the filter's
  // training, at most 500 a run; returns how many. Fails only when the filter is unreachable.
  base::Result<int> ProcessLearnSpool(const base::Context& ctx) const;
  // Writes the Sieve scripts and the pipe program of spam learning, and prepares the spool.
  base::Result<void> writeLearnScripts() const;

  // Files a sign-on token of the spam filter's web interface, good for 60 seconds, and drops
  // the tokens older than 10 minutes.
  base::Result<void> UISession(std::string_view token) const;

  // Trains the filter with one message as "spam" or "ham".
  base::Result<void> Learn(const base::Context& ctx, std::string_view kind,
                           std::string_view message) const;

  // ---- What the jobs of one account or of the panel ask for (account_ops.cpp) ----

  // The DKIM record of domain, which must be a site's domain of acct, a name below one, or one
  // of a site's aliases ("DOMAIN is not a domain of OWNER").
  base::Result<DKIMTxt> AccountDKIMRecord(const base::Context& ctx, const model::Account& acct,
                                          const std::string& domain) const;
  // Deliveries of the account's mail domains (Track); none without the stack.
  base::Result<std::vector<Delivery>> AccountDeliveries(const base::Context& ctx,
                                                        const model::Account& acct, int limit,
                                                        std::string_view search) const;
  // The quota use of the account's mailboxes (Usage); none without the stack.
  std::vector<MailboxUsage> AccountMailboxes(const base::Context& ctx,
                                             const model::Account& acct) const;
  // SetLists, refused without the stack.
  base::Result<void> SaveSpamLists(const std::vector<std::string>& allow,
                                   const std::vector<std::string>& block) const;
  // UISession for a token of 32 to 128 characters ("invalid token"), refused without the stack.
  base::Result<void> OpenSpamUI(std::string_view token) const;

 private:
  base::Result<void> writeDovecot(std::string_view host, const std::string& cert,
                                  const std::string& key) const;
  base::Result<void> writeRspamd(const model::MailSettings& s, std::string_view host) const;
  // The signers map: quillmar_signers.map beside Rspamd's settings.
  std::string signersFile() const;
  base::Result<void> writeKeyValueServer(const base::Context& ctx) const;
  base::Result<void> milterDir() const;
  base::Result<std::pair<std::string, std::string>> certPair(const base::Context& ctx,
                                                             const std::string& host) const;
  base::Result<void> postfix(const base::Context& ctx, const std::string& host,
                             const std::string& cert, const std::string& key,
                             const model::MailSettings& s) const;
  std::string inetProtocols() const;

  execx::Outcome run(const base::Context& ctx, std::chrono::seconds limit, std::string name,
                     std::vector<std::string> args) const;
  std::vector<std::string> localIPs() const;
  RoutingPredicate routing(const base::Context& ctx,
                           const std::vector<model::Account>& accounts) const;
  base::Result<void> makeMailDir(const model::Account& account, gid_t gid) const;
  base::Result<void> writeUsers(const base::Context& ctx, const model::Account& account,
                                const model::MailDomain& domain, gid_t gid) const;
  base::Result<void> writeSieve(const base::Context& ctx, const model::Account& account,
                                const model::MailDomain& domain, gid_t gid) const;
  base::Result<void> syncDKIM(const base::Context& ctx, const std::string& domain,
                              bool enabled) const;
  base::Result<std::string> ensureKey(const base::Context& ctx, const std::string& domain) const;
  void pruneSSO(const base::Context& ctx, const std::vector<model::Account>& accounts) const;
  void chgrpDovecot(const base::Context& ctx, const std::string& path) const;
  std::string keyPath(const std::string& domain) const;

  const sys::Env* env_;
  const NodeHost* host_;
};

}  // namespace quillmar::mail
