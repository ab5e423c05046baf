// Restoring an analysed task into its account: the home files, the databases and their users,
// the FTP logins, DKIM keys and certificates, the account's configuration, and for the last round
// of a live transfer the switch of its traffic to this node. Single items that cannot be carried
// over become warnings; only what makes the whole result unusable fails the task.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "accounts/accounts.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "certs/certs.h"
#include "cpmove/tasks_impl.h"
#include "ftp/ftp.h"
#include "mail/mail.h"
#include "state/store.h"
#include "sys/beneath.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

// The result record of an archive or transfer restore; a key is written only once the step that
// sets it ran (the keys in byte order, as the controller has always read them).
struct RestoreResult {
  bool archive_deleted = false;
  std::string cutover_error;
  // Optional counts tell a step that ran and counted 0 from one that did not run: dkim becomes 0
  // for a manifest without keys, while ftp stays unset when the manifest lists no logins.
  std::optional<int64_t> databases;
  std::optional<int64_t> db_users;
  std::vector<std::string> db_users_reset;
  std::map<std::string, std::string> definers;
  std::optional<int64_t> dkim;
  std::optional<int64_t> ftp;
  std::vector<std::string> ftp_reset;
  std::optional<int64_t> home_bytes;
  std::string mail_warning;
  bool proxied = false;
  std::string proxy_warning;
  bool source_suspended = false;
  std::vector<SSLInstalled> ssl;
  std::string suspend_error;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(RestoreResult, (),
                      (archive_deleted, cutover_error, databases, db_users, db_users_reset,
                       definers, dkim, ftp, ftp_reset, home_bytes, mail_warning, proxied,
                       proxy_warning, source_suspended, ssl, suspend_error, warnings))
constexpr auto json_options(const RestoreResult*) {
  constexpr unsigned o = json::omitempty;
  // Each field except ssl is listed here with omitempty, so an empty ssl list is not left out
  // through this table.
  return std::array{json::Opt{"archive_deleted", o},
                    json::Opt{"cutover_error", o},
                    json::Opt{"databases", o},
                    json::Opt{"db_users", o},
                    json::Opt{"db_users_reset", o},
                    json::Opt{"definers", o},
                    json::Opt{"dkim", o},
                    json::Opt{"ftp", o},
                    json::Opt{"ftp_reset", o},
                    json::Opt{"home_bytes", o},
                    json::Opt{"mail_warning", o},
                    json::Opt{"proxied", o},
                    json::Opt{"proxy_warning", o},
                    json::Opt{"source_suspended", o},
                    json::Opt{"suspend_error", o},
                    json::Opt{"warnings", o}};
}

// Names that may be deleted after a restore. The class has no "/", so a matching name joined to
// opts.home stays directly in that directory: "cpmove-bob.tar.gz" matches, "backup.tar.gz" and
// "cpmove/x.tar.gz" do not.
const RE2& restoreAdminArchive() {
  static const RE2 re(R"(^cpmove[A-Za-z0-9._-]*\.tar\.gz$)");
  return re;
}

}  // namespace

// Claims the task under the lock, then leaves the work to a background job that ends in
// runRestore. The caller gets "restoring" at once; later failures show up in the task, not in this
// return value.
Result<TaskState> Manager::Restore(const std::string& id, const RestoreOpts& opts) {
  if (!ValidTaskID(id)) return Error("invalid task id");
  QM_CHECK(validate::Username(opts.owner));
  // The restore is the owner's work from here until its task ends.
  Impl::Entry entry = QM_TRY(impl_->enter(opts.owner, "cpmove.restore"));
  {
    // The state is checked and changed under one lock, so two calls at the same time cannot both
    // start a job for the task. The block ends before the job is handed over.
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    auto it = impl_->tasks.find(id);
    if (it == impl_->tasks.end()) return Error(fmt::format("unknown conversion {}", id));
    Task& t = it->second;
    // A repeated call while the restore runs is answered like the first one and starts no second
    // job.
    if (t.state == "restoring") return TaskState{"restoring"};
    if (t.state != "analyzed") {
      return Error(fmt::format("conversion is {}, not ready to restore", t.state));
    }
    // A customer's backup keeps its owner. Other tasks take the caller's account below, and
    // restore() later compares that name with the one in the archive.
    if (t.customer && t.owner != opts.owner) {
      return Error("this backup belongs to another account");
    }
    t.state = "restoring";
    t.owner = opts.owner;
    t.step = "Waiting for other conversions to finish";
    t.percent = 0;
    impl_->saveLocked(t);
  }
  // The job can outlive this call, so id, opts and entry are captured by value. The manager itself
  // is captured by pointer and has to exist until the job ends.
  impl_->background(
      id,
      [this, id, opts, entry](const base::Context&) { impl_->runRestore(*this, id, opts, entry); },
      entry);
  return TaskState{"restoring"};
}

// Puts one warning in both places where it is seen: the list that goes into the result record and
// the task's log.
void Manager::Impl::warn(const std::string& id, std::vector<std::string>& warnings,
                         const std::string& text) {
  warnings.push_back(text);
  logf(id, "Warning: " + text);
}

// Turns the outcome of restore() into the task's final state: an error goes to failStopped, a
// success sets state, step, percent and result in one update, so that no reader sees "restored"
// without its result.
void Manager::Impl::runRestore(Manager& self, const std::string& id, const RestoreOpts& o,
                               const Entry& entry) {
  auto done = restore(self, ctxOf(entry), id, o);
  if (!done) return failStopped(id, entry, done.error());
  // The last line is in the log before the task reads as restored: whoever sees the state sees it.
  logf(id,
       done->proxied ? "Final sync finished: the account is live on this server" : "Copy finished");
  update(id, [&](Task& t) {
    t.state = "restored";
    t.step = "Done";
    t.percent = 100;
    t.result = done->result;
  });
}

Result<Manager::Impl::Restored> Manager::Impl::restore(Manager& self, const base::Context& ctx,
                                                       const std::string& id,
                                                       const RestoreOpts& o) {
  // The job works on a copy, so mu is not held through long copies. Changes made to the stored
  // task after this point are not seen here.
  Task task;
  {
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return Error(fmt::format("unknown conversion {}", id));
    task = it->second;
  }
  // Set for a live transfer, empty for an archive. It decides below where the home files come
  // from, whether a cutover can follow and whether an archive file may be deleted.
  std::optional<Source> src;
  if (!task.source_id.empty()) src = QM_TRY(loadSource(task.source_id));

  auto manifest = readManifest(id);
  if (!manifest) {
    return Error(fmt::format("staged data is gone ({}); analyze the archive again",
                             manifest.error().message()));
  }
  const Manifest& m = *manifest;
  // Customer backups branch off before the name check below: they go into the task's owner
  // whatever user name the archive carries.
  if (task.customer) {
    return Restored{.result = QM_TRY(restoreCustomer(self, ctx, id, m, task.root, o.ftp))};
  }
  if (m.username != o.owner) {
    return Error(fmt::format("archive is for {}, not {}", m.username, o.owner));
  }

  // The account is made by its own job, which may still be on its way.
  std::optional<model::Account> found;
  // Looks account_polls + 1 times with a wait between looks: with account_polls at 3 there are
  // four looks and three waits. A record with uid 0 counts as not yet made.
  for (int look = 0;; ++look) {
    found = store.Account(o.owner);
    if (found && found->uid != 0) break;
    if (look >= opts.account_polls) break;
    // The wait's predicate is constantly false, so a mere notification on cv does not cut the
    // pause short. The check after it ends the restore when the context has ended.
    std::unique_lock lock(mu);
    (void)ctx.wait_until(lock, cv, std::chrono::steady_clock::now() + opts.account_poll,
                         [] { return false; });
    QM_CHECK(ctx.check());
  }
  // Also refuses a record that was found but still has uid 0 after the last look. Uids below 1000
  // and homes outside /home/ are not taken as targets for the copy.
  if (!found || found->uid < 1000 || !found->home.starts_with("/home/")) {
    return Error(fmt::format("account {} is not provisioned on this node", o.owner));
  }
  model::Account acct = std::move(*found);
  RestoreResult out;
  auto warning = [&](const std::string& text) { warn(id, out.warnings, text); };

  // Home files.
  if (src) {
    step(id,
         fmt::format("{} files from {}:{} ({})", o.resync ? "Syncing changes of" : "Copying",
                     src->host, task.source_home, internal::Human(m.home_bytes)),
         5);
    if (auto r = copyHomeRemote(ctx, task.source_home, acct.home, acct.username, *src, o.resync);
        !r) {
      return base::wrap("copy files", std::move(r).error());
    }
    // The size noted by the analysis, not a measurement of what this copy transferred.
    out.home_bytes = m.home_bytes;
  } else {
    struct stat st {};
    const std::string homedir = task.root + "/homedir";
    // lstat does not follow a link, so a homedir that is a link fails the directory test below and
    // ends the restore instead of having its target copied. A missing homedir is just a warning,
    // and home_bytes stays unset.
    if (::lstat(homedir.c_str(), &st) != 0) {
      warning("The archive has no home directory.");
    } else if (!S_ISDIR(st.st_mode)) {
      return Error("package home directory is not a real directory; refusing to copy it");
    } else {
      step(id, fmt::format("Copying files into {} ({})", acct.home, internal::Human(m.home_bytes)),
           5);
      // Must run before the copy, because it removes entries from the staged tree. For a docroot
      // "public_html/shop" it looks at public_html, then public_html/shop; the first one that is a
      // link or no folder is removed, so it cannot take the place of the site's folder.
      for (const auto& w : leaveOutDocrootLinks(homedir, acct)) warning(w);
      if (auto r = copyAsUser(ctx, homedir, acct.home, acct.username); !r) {
        return base::wrap("copy files", std::move(r).error());
      }
      out.home_bytes = m.home_bytes;
    }
  }

  // Databases, their users and grants.
  QM_CHECK(ctx.check());
  // The stage hands back a plain record rather than a Result, so a database that fails does not
  // stop the restore; its trouble arrives as warnings, which are logged and kept below.
  DBStageResult dbs = self.RestoreDatabases(ctx, id, acct.username, m, task.root, o.resync);
  out.databases = dbs.databases;
  out.db_users = dbs.db_users;
  out.db_users_reset = std::move(dbs.db_users_reset);
  out.definers = std::move(dbs.definers);
  for (const auto& w : dbs.warnings) warning(w);

  // Logins and keys in another account's names are never taken over.
  std::set<std::string, std::less<>> own_domains;
  // Aliases count as own domains too, so a login or DKIM key under an alias is carried over.
  for (const model::Site& s : acct.sites) {
    own_domains.insert(s.domain);
    own_domains.insert(s.aliases.begin(), s.aliases.end());
  }

  // FTP logins.
  QM_CHECK(ctx.check());
  if (!m.ftp.empty()) {
    step(id, "Creating FTP accounts", 80);
    int64_t made = 0;
    for (const FTPLogin& f : m.ftp) {
      if (auto at = f.login.find('@');
          at != std::string::npos && !own_domains.contains(f.login.substr(at + 1))) {
        logf(id, fmt::format("Left out FTP account {}: {} is not a domain of this account", f.login,
                             f.login.substr(at + 1)));
        continue;
      }
      // A login is first made with a random password (18 bytes, 36 hex digits), then given its old
      // hash. If that step fails, the login exists but nobody was told its password.
      auto password = base::random_bytes(18);
      // The order of the cases matters: the null test comes before opts.ftp is used, and the
      // password is read only when it was made. SetHash below relies on this, since a login that
      // was created proves opts.ftp is set.
      Result<void> created =
          opts.ftp == nullptr ? Result<void>(Error("no FTP server on this node"))
          : !password         ? Result<void>(password.error())
                      : opts.ftp->Create(ctx, acct, 0, f.login, base::hex_encode(*password), f.dir);
      if (!created) {
        warning(fmt::format("FTP account {}: {}", f.login, created.error().message()));
        continue;
      }
      if (f.hash.empty() || !opts.ftp->SetHash(ctx, acct.home, f.login, f.hash)) {
        out.ftp_reset.push_back(f.login);
      }
      // Logins that need a new password are counted as well; ftp_reset names them.
      ++made;
    }
    out.ftp = made;
    if (!out.ftp_reset.empty()) {
      warning(
          fmt::format("FTP account(s) {} need a new password.", base::join(out.ftp_reset, ", ")));
    }
  }

  QM_CHECK(ctx.check());
  // A failed open is not fatal here. The Result is passed on as it is: importDKIM turns it into a
  // warning for each key of an own domain, and installCerts then installs nothing.
  auto root = sys::Beneath::Open(task.root);

  out.dkim = importDKIM(ctx, id, m, own_domains, root, out.warnings);

  step(id, "Installing SSL certificates", 88);
  out.ssl = installCerts(id, m, acct, root, out.warnings);

  // The account's web, PHP and mail configuration, with the data now in place.
  step(id, "Applying web server, PHP and mail configuration", 94);
  // Fails the task, unlike the single items above. It also comes before the cutover, so traffic is
  // not moved to an account whose configuration could not be applied.
  if (auto r = syncRestored(ctx, acct, out.ssl); !r) {
    return base::wrap("final account sync", std::move(r).error());
  }

  // The last round of a live transfer moves the traffic here.
  if (src && o.final) {
    std::string docroot = acct.home + "/public_html";
    for (const model::Site& s : acct.sites) {
      if (s.domain != m.main_domain) continue;
      if (auto rel = validate::RelPath(s.docroot.empty() ? "public_html" : s.docroot)) {
        docroot = acct.home + "/" + *rel;
      }
      break;
    }
    auto cut = cutover(ctx, id, task.source_user, o.node_ip, *src, docroot, m.main_domain,
                       task.vhosts, task.mail_domains);
    // A failed cutover leaves the task restored, as files and databases are already in place.
    // proxied stays false, so runRestore logs "Copy finished" rather than that the account is
    // live.
    if (!cut) {
      warning(cut.error().message());
      out.cutover_error = cut.error().message();
    } else {
      out.proxied = cut->proxied;
      out.proxy_warning = cut->proxy_warning;
      out.mail_warning = cut->mail_warning;
      out.suspend_error = cut->suspend_error;
      out.source_suspended = cut->source_suspended;
    }
  }

  std::error_code ec;
  // Reached only when the restore got through; the error returns above leave the staged tree in
  // place. The error code is ignored, so leftovers do not fail a finished restore.
  std::filesystem::remove_all(stagingOf(id), ec);

  if (!src && o.delete_archive && RE2::FullMatch(task.file, restoreAdminArchive())) {
    // A failed unlink is not reported as a warning; archive_deleted simply stays false and is left
    // out of the record.
    if (::unlink((opts.home + "/" + task.file).c_str()) == 0) {
      logf(id, fmt::format("Deleted {}", task.file));
      out.archive_deleted = true;
    }
  }

  const bool proxied = out.proxied;
  return Restored{.result = json::Raw{QM_TRY(json::try_encode(out))}, .proxied = proxied};
}

Result<void> Manager::Impl::syncRestored(const base::Context& ctx, const model::Account& acct,
                                         const std::vector<SSLInstalled>& ssl) {
  if (opts.accounts == nullptr) return Error("no accounts manager on this node");
  // The record as stored now, never the one read when the restore began: the account may have
  // been suspended or changed meanwhile, or removed (then nothing is made again).
  auto synced = opts.accounts->SyncStored(ctx, acct.username, acct.uid,
                                          [&](model::Account& now) -> Result<void> {
                                            // Runs on the stored record, which lacks the ssl flags
                                            // installCerts set on the job's own copy. Flags are
                                            // only switched on: a site that is not in ssl keeps
                                            // the value it has.
                                            for (model::Site& s : now.sites) {
                                              for (const SSLInstalled& c : ssl) {
                                                if (s.domain == c.domain) s.ssl = true;
                                              }
                                            }
                                            return base::ok();
                                          });
  if (!synced) return std::move(synced).error();
  return base::ok();
}

// Shared by both kinds of restore. Returns how many keys were imported; a key that fails adds a
// warning and the loop goes on with the next domain.
int64_t Manager::Impl::importDKIM(const base::Context& ctx, const std::string& id,
                                  const Manifest& m,
                                  const std::set<std::string, std::less<>>& own_domains,
                                  const Result<sys::Beneath>& root,
                                  std::vector<std::string>& warnings) {
  int64_t keys = 0;
  for (const std::string& domain : m.dkim) {
    if (!own_domains.contains(domain)) {
      logf(id, fmt::format("Left out the DKIM key for {}: not a domain of this account", domain));
      continue;
    }
    // Starts as the error for the one case no branch below handles: the key was read but there is
    // no mail server. The other branches overwrite it with their own outcome.
    Result<void> imported = Error("no mail server on this node");
    if (!root) {
      imported = root.error();
    } else if (auto key = ReadRegular(*root, "domainkeys/private/" + domain); !key) {
      imported = key.error();
    } else if (opts.mail != nullptr) {
      imported = opts.mail->ImportKey(ctx, domain, *key);
    }
    if (!imported) {
      warn(id, warnings, fmt::format("DKIM key for {}: {}", domain, imported.error().message()));
      continue;
    }
    ++keys;
  }
  return keys;
}

// Installs the archive's certificates for the account's sites and marks those sites in acct. The
// returned list is what syncRestored later uses to set the same flags in the stored record.
std::vector<SSLInstalled> Manager::Impl::installCerts(const std::string& id, const Manifest& m,
                                                      model::Account& acct,
                                                      const Result<sys::Beneath>& root,
                                                      std::vector<std::string>& warnings) {
  std::vector<SSLInstalled> installed;
  for (const Cert& c : m.ssl) {
    // Expired certificates, unreadable ones, those without a chain and those without a site are
    // passed over silently; a missing store or a refused install gives a warning.
    if (c.expired || !root) continue;
    auto files = ReadCert(*root, c.domain);
    if (!files || files->chain.empty()) continue;
    // Only a site's main domain is compared, so a certificate filed under an alias is not
    // installed.
    auto site = std::find_if(acct.sites.begin(), acct.sites.end(),
                             [&](const model::Site& s) { return s.domain == c.domain; });
    if (site == acct.sites.end()) continue;
    if (opts.certs == nullptr) {
      warn(id, warnings, fmt::format("SSL for {}: no certificate store on this node", c.domain));
      continue;
    }
    auto leaf = opts.certs->Install(c.domain, files->chain, files->key);
    if (!leaf) {
      warn(id, warnings, fmt::format("SSL for {}: {}", c.domain, leaf.error().message()));
      continue;
    }
    for (model::Site& s : acct.sites) {
      if (s.domain == c.domain) s.ssl = true;
    }
    // The expiry comes from the leaf that Install returned, the issuer from the files read out of
    // the archive.
    installed.push_back(SSLInstalled{c.domain, leaf->NotAfter, files->issuer});
  }
  return installed;
}

}  // namespace quillmar::cpmove
