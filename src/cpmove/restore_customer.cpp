// Restoring a customer's own backup into the account that owns it, with the account's own rights:
// the files are written by a copy running as the account, each dump is loaded through a login
// that reaches only its database, and only names of the account's own domains are taken over.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "certs/certs.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "ftp/ftp.h"
#include "mail/mail.h"
#include "mysql/mysql.h"
#include "sys/beneath.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

// The result record of a customer restore (keys in byte order).
struct CustomerResult {
  int64_t databases = 0;
  int64_t db_users = 0;
  std::map<std::string, std::string> definers;
  int64_t dkim = 0;
  int64_t ftp = 0;
  std::optional<int64_t> home_bytes;
  std::vector<SSLInstalled> ssl;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(CustomerResult, (),
                      (databases, db_users, definers, dkim, ftp, home_bytes, ssl, warnings))
constexpr auto json_options(const CustomerResult*) {
  return std::array{json::Opt{"definers", json::omitempty},
                    json::Opt{"home_bytes", json::omitempty}, json::Opt{"ssl", json::nullempty},
                    json::Opt{"warnings", json::omitempty}};
}

// A copy into a home runs as long as it needs; the manager's end still stops it.
constexpr auto kCopyLimit = std::chrono::hours(24 * 365);

Result<std::string> customerPassword() {
  return base::hex_encode(QM_TRY(base::random_bytes(18)));
}

}  // namespace

Result<void> Manager::Impl::copyAsUser(const base::Context& ctx, const std::string& source,
                                       const std::string& home, const std::string& user) const {
  if (opts.env == nullptr) return Error("no program runner on this node");
  // rsync reads the staged files here and hands them to its receiving side, which runuser starts
  // as the account (the "remote shell" is runuser, the "host" the env program that starts the
  // receiver): the receiver creates every file, so each one belongs to the account, and it can
  // only reach what the account itself may write, links in the home included. runuser runs the
  // receiver without a shell, which a home path (/home/<user>) never needs: it holds nothing that
  // rsync would quote for one.
  // Files are compared by content, not by size and time: a file of the home that differs from
  // the archive's is written over even when both tell the same size and time.
  execx::Cmd cmd{.Name = "rsync", .Timeout = kCopyLimit};
  cmd.Args = {"-rlpt", "--checksum", "--no-devices", "--no-specials", "--chmod=ug-s"};
  for (std::string_view e : kHomeExcludes) {
    cmd.Args.push_back("--exclude");
    cmd.Args.emplace_back(e);
  }
  cmd.Args.insert(cmd.Args.end(),
                  {"-e", "runuser -u " + user + " --", source + "/", "env:" + home + "/"});
  execx::Outcome r = opts.env->Run.Run(ctx, cmd);
  if (r.ok()) return base::ok();
  const std::string output = r.value.Stdout + r.value.Stderr;
  if (output.find("Disk quota exceeded") != std::string::npos) {
    return Error("your disk quota is full");
  }
  const Error& err = *r.error;
  const Error& exit = err.cause() != nullptr ? *err.cause() : err;
  return Error(fmt::format("{}: {}", exit.message(), internal::LastLine(output, exit)));
}

std::vector<std::string> Manager::Impl::leaveOutDocrootLinks(const std::string& homedir,
                                                             const model::Account& acct) {
  std::vector<std::string> warnings;
  auto root = sys::Beneath::Open(homedir);
  if (!root) return warnings;
  for (const model::Site& site : acct.sites) {
    auto rel = validate::RelPath(site.docroot.empty() ? "public_html" : site.docroot);
    if (!rel || *rel == ".") continue;
    std::string prefix;
    for (const auto& part : base::split(*rel, "/")) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      auto st = root->Lstat(prefix);
      if (!st) break;
      if (S_ISDIR(st->st_mode)) continue;
      if (root->Remove(prefix)) {
        warnings.push_back(
            fmt::format("Left out {} of the archive: it is {} where the site's folder belongs",
                        prefix, S_ISLNK(st->st_mode) ? "a link" : "no folder"));
      }
      break;
    }
  }
  return warnings;
}

Result<std::string> Manager::Impl::importAsUser(const Manager& self, const base::Context& ctx,
                                                const model::Account& owner,
                                                const std::string& database,
                                                const std::string& dump,
                                                const std::string& definer) const {
  return self.ImportDump(ctx, owner, database, dump, definer);
}

Result<json::Raw> Manager::Impl::restoreCustomer(Manager& self, const base::Context& ctx,
                                                 const std::string& id, const Manifest& m,
                                                 const std::string& root,
                                                 const std::vector<std::string>& ftp) {
  std::string owner;
  {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(id); it != tasks.end()) owner = it->second.owner;
  }
  model::Account acct = QM_TRY(account(owner));
  QM_CHECK(ctx.check());
  CustomerResult out;
  auto warning = [&](const std::string& text) { warn(id, out.warnings, text); };

  // Files and mail.
  struct stat st {};
  const std::string homedir = root + "/homedir";
  if (::lstat(homedir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    step(
        id,
        fmt::format("Restoring files and email into your home ({})", internal::Human(m.home_bytes)),
        5);
    for (const auto& w : leaveOutDocrootLinks(homedir, acct)) warning(w);
    if (auto r = copyAsUser(ctx, homedir, acct.home, acct.username); !r) {
      return base::wrap("restoring files", std::move(r).error());
    }
    out.home_bytes = m.home_bytes;
  }

  // Databases, under the names the analysis gave them for this account.
  const std::size_t n = m.databases.size();
  for (std::size_t i = 0; i < n; ++i) {
    // An end of the account stops the restore between its items, not only inside them.
    QM_CHECK(ctx.check());
    const Database& d = m.databases[i];
    step(id,
         fmt::format("Restoring database {} ({}/{}, {})", d.name, i + 1, n,
                     internal::Human(d.bytes)),
         static_cast<int64_t>(40 + i * 30 / std::max<std::size_t>(n, 1)));
    auto old = m.db_source.find(d.name);
    const std::string& source = old != m.db_source.end() ? old->second : d.name;
    // The definitions belong to the backup's database user of that database, or to the
    // account's restore login; never to a login that is gone after the restore.
    auto r = importAsUser(self, ctx, acct, d.name, root + "/mysql/" + source + ".sql",
                          internal::DefinerOf(m, d.name));
    if (!r) {
      warning(fmt::format("Database {}: {}", d.name, r.error().message()));
      continue;
    }
    out.definers[d.name] = std::move(*r);
    ++out.databases;
  }

  // Database users with their old passwords where the server takes them, and their grants.
  for (const DBUser& u : m.db_users) {
    QM_CHECK(ctx.check());
    if (db == nullptr) {
      warning(fmt::format("Database user {}: no database server on this node", u.name));
      continue;
    }
    if (!db->CreateUserWithHash(ctx, acct.username, u.name, u.hash)) {
      auto password = customerPassword();
      Result<void> made = password ? db->CreateUser(ctx, acct.username, u.name, *password, 0)
                                   : Result<void>(password.error());
      if (!made) {
        warning(fmt::format("Database user {}: {}", u.name, made.error().message()));
        continue;
      }
      warning(
          fmt::format("Database user {}: set a new password in MariaDB Databases (the old one "
                      "could not be carried over).",
                      u.name));
    }
    for (const auto& [database, privileges] : u.grants) {
      std::vector<std::string> kept;
      std::copy_if(privileges.begin(), privileges.end(), std::back_inserter(kept),
                   [](const std::string& p) { return mysql::AllowedPrivilege(p); });
      if (!privileges.empty() && kept.empty()) continue;
      if (auto r = db->Grant(ctx, acct.username, u.name, database, kept); !r) {
        warning(fmt::format("Grant {} on {}: {}", u.name, database, r.error().message()));
      }
    }
    ++out.db_users;
  }

  std::set<std::string, std::less<>> domains;
  for (const model::Site& s : acct.sites) {
    domains.insert(s.domain);
    domains.insert(s.aliases.begin(), s.aliases.end());
  }

  // The FTP logins the owner chose, in the account's own domains.
  for (const FTPLogin& f : m.ftp) {
    QM_CHECK(ctx.check());
    if (std::find(ftp.begin(), ftp.end(), f.login) == ftp.end()) continue;
    if (auto at = f.login.find('@');
        at != std::string::npos && !domains.contains(f.login.substr(at + 1))) {
      logf(id, fmt::format("Left out FTP account {}: {} is not a domain of this account", f.login,
                           f.login.substr(at + 1)));
      continue;
    }
    auto password = customerPassword();
    Result<void> created = opts.ftp == nullptr ? Result<void>(Error("no FTP server on this node"))
                           : !password         ? Result<void>(password.error())
                                       : opts.ftp->Create(ctx, acct, 0, f.login, *password, f.dir);
    if (!created) {
      warning(fmt::format("FTP account {}: {}", f.login, created.error().message()));
      continue;
    }
    ++out.ftp;
    if (f.hash.empty() || !opts.ftp->SetHash(ctx, acct.home, f.login, f.hash)) {
      warning(
          fmt::format("FTP account {}: set a new password in FTP Accounts (the old one could "
                      "not be carried over).",
                      f.login));
    }
  }

  QM_CHECK(ctx.check());
  auto tree = sys::Beneath::Open(root);

  out.dkim = importDKIM(ctx, id, m, domains, tree, out.warnings);
  step(id, "Installing SSL certificates", 88);
  out.ssl = installCerts(id, m, acct, tree, out.warnings);

  step(id, "Applying web server and mail configuration", 94);
  if (auto r = syncRestored(ctx, acct, out.ssl); !r) {
    return base::wrap("applying the configuration", std::move(r).error());
  }

  std::error_code ec;
  std::filesystem::remove_all(stagingOf(id), ec);
  return json::Raw{QM_TRY(json::try_encode(out))};
}

}  // namespace quillmar::cpmove
