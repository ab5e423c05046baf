// The account mail sync: the per-account files (HOME/mail, users files, Sieve scripts, DKIM keys)
// and the rebuild of everything that depends on all accounts.
//
// Places an account controls (its home, its Sieve directory) are only worked on through directory
// handles that never follow a link; owners are changed on open descriptors of regular files with a
// single link, so a planted link or hard link never hands the account a file it should not own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/fd.h"
#include "base/strings.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "osinfo/osinfo.h"
#include "sys/beneath.h"
#include "sys/files.h"
#include "sys/walk.h"
#include "validate/validate.h"

namespace quillmar::mail {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace internal {

// Opens "." anew, so the listing has a read position of its own and closing it leaves dirfd open.
// The names are collected before anything is returned, so callers may delete entries while they
// loop over them. A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> listDir(int dirfd) {
  std::vector<std::string> out;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  // fdopendir takes fd over only on success, when closedir closes it; after a failure it is still
  // ours to close.
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Best effort, with every result dropped. O_NOFOLLOW and O_DIRECTORY make the open fail for a file
// or a link, so that name is unlinked itself and a link's target stays untouched.
void removeTree(int dirfd, const std::string& name) {
  base::unique_fd fd(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    (void)::unlinkat(dirfd, name.c_str(), 0);
    return;
  }
  // Without recursion and with a few descriptors, however deep the folders go.
  (void)sys::Walk(fd.get(), {.max_depth = sys::kWalkAnyDepth, .sorted = false},
                  [](const sys::WalkItem& it) -> Result<sys::WalkStep> {
                    switch (it.event) {
                      case sys::WalkEvent::Entry:
                        // Entering a directory brings its contents first and its Leave event
                        // afterwards, by which time rmdir finds it empty.
                        if (it.type == DT_DIR) return sys::WalkStep::Enter;
                        (void)::unlinkat(it.dir, it.name.c_str(), 0);
                        break;
                      case sys::WalkEvent::Leave:
                        (void)::unlinkat(it.dir, it.name.c_str(), AT_REMOVEDIR);
                        break;
                      case sys::WalkEvent::Failed:
                        (void)::unlinkat(it.dir, it.name.c_str(), 0);
                        break;
                      case sys::WalkEvent::TooDeep:
                        break;
                    }
                    return sys::WalkStep::Next;
                  });
  fd.reset();
  (void)::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace internal

namespace {

using namespace internal;

// Gives the regular file name beneath dirfd to uid:gid, unless it is a link, not a regular file
// or has more than one name. A missing file is no error.
Result<void> own(int dirfd, const std::string& shown, const std::string& name, uid_t uid,
                 gid_t gid) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put under this name, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  base::unique_fd fd(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::ok();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os("stat", shown, errno);
  // Type and link count are read from the open descriptor that fchown then changes, so replacing
  // the name in between cannot redirect the change.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return base::ok();
  if (st.st_uid == uid && st.st_gid == gid) return base::ok();
  if (::fchown(fd.get(), uid, gid) != 0) return Error::os("chown", shown, errno);
  return base::ok();
}

// Whether the regular file name beneath dirfd, read without following a link, holds exactly
// content. A file of another size is not read at all (the account may have filled it).
bool samePlain(int dirfd, const std::string& name, std::string_view content) {
  base::unique_fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // The size comparison comes before the read, so memory use is bound to the expected script, not
  // to what lies in the directory.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return false;
  }
  auto r = base::read_all(fd.get());
  return r.ok() && *r == content;
}

}  // namespace

// One marker file gates the mail work: without it SyncAccount, Rebuild and RemoveAccount succeed
// without doing anything.
bool Manager::Installed() const {
  return env_->Exists(Files.installed);
}

execx::Outcome Manager::run(const base::Context& ctx, std::chrono::seconds limit, std::string name,
                            std::vector<std::string> args) const {
  execx::Cmd cmd;
  cmd.Name = std::move(name);
  cmd.Args = std::move(args);
  cmd.Timeout = limit;
  return env_->Run.Run(ctx, cmd);
}

// The selector is fixed as "default": example.com gives example.com.default.key, which fits the
// $domain.$selector.key pattern of kDkimKeyPath.
std::string Manager::keyPath(const std::string& domain) const {
  return Files.dkim + "/" + domain + ".default.key";
}

// Validates the account before touching a file, then writes its own files and finally the tables
// shared by all accounts. An account without mail domains still reaches Rebuild, since the shared
// tables must drop what it had before. The first failure ends the sync ahead of the rebuild.
Result<void> Manager::SyncAccount(const base::Context& ctx,
                                  const std::vector<model::Account>& accounts,
                                  const model::Account& account,
                                  const model::NodeSettings& settings) const {
  if (!Installed()) return base::ok();
  QM_CHECK(Validate(account));
  if (account.mail && !account.mail->domains.empty()) {
    const gid_t gid = QM_TRY(sys::GroupID(account.username));
    QM_CHECK(makeMailDir(account, gid));
    for (const auto& d : account.mail->domains) {
      QM_CHECK(writeUsers(ctx, account, d, gid));
      QM_CHECK(writeSieve(ctx, account, d, gid));
      QM_CHECK(syncDKIM(ctx, d.domain, d.dkim));
    }
  }
  // With the rebuild deferred, the shared maps stay as they were until the caller runs Rebuild,
  // which lets several accounts share one run.
  if (DeferRebuild) return base::ok();
  return Rebuild(ctx, accounts, settings);
}

Result<void> Manager::makeMailDir(const model::Account& account, gid_t gid) const {
  const auto uid = static_cast<uid_t>(account.uid);
  sys::Beneath home = QM_TRY(sys::Beneath::Open(account.home));
  sys::Beneath dir = QM_TRY(home.MkdirAll("mail", 0700));
  // The empty path with AT_EMPTY_PATH changes the opened directory itself, also through an O_PATH
  // descriptor, so the name is not looked up a second time.
  if (::fchownat(dir.Fd(), "", uid, gid, AT_EMPTY_PATH) != 0) {
    return Error::os("chown", dir.Path(), errno);
  }
  if (int e = sys::ChmodFd(dir.Fd(), 0700); e != 0) return Error::os("chmod", dir.Path(), e);
  return base::ok();
}

Result<void> Manager::writeUsers(const base::Context& ctx, const model::Account& account,
                                 const model::MailDomain& domain, gid_t gid) const {
  const std::string path = Files.dovecot + "/users/" + domain.domain;
  // Mode 0640 shuts out other users; Dovecot reads the file through its group, which the chgrp
  // sets after a changed write.
  const bool changed = QM_TRY(env_->WriteFile(path, UsersFile(account, domain, gid), 0640));
  if (changed) {
    auto o = run(ctx, 10s, "chgrp", {"dovecot", path});
    if (!o.ok()) return std::move(*o.error);
  }
  return base::ok();
}

// Works in a fixed order: root takes the directory, scripts are written and compiled, leftovers
// go, the files get their owner, and the directory is handed back last. Handing it back earlier
// would let the account swap names while own is still working on them.
Result<void> Manager::writeSieve(const base::Context& ctx, const model::Account& account,
                                 const model::MailDomain& domain, gid_t gid) const {
  const auto uid = static_cast<uid_t>(account.uid);
  const std::string root_path = Files.dovecot + "/sieve";
  // Mode 0711 lets each account pass through to its own domain directory without listing the
  // others.
  QM_CHECK(sys::MkdirAll(root_path, 0711));
  sys::Beneath root = QM_TRY(sys::Beneath::Open(root_path));
  (void)QM_TRY(root.MkdirAll(domain.domain, 0700));
  base::unique_fd dir =
      QM_TRY(root.Open(domain.domain, O_RDONLY | O_DIRECTORY, sys::FileType::Directory));
  const std::string dir_path = root.Show(domain.domain);
  // The directory belongs to the account (Dovecot, running as the account, writes compiled
  // scripts there). While root writes and compiles in it, it is root's alone, so that no entry
  // can be swapped for a link under the compiler's feet.
  if (::fchown(dir.get(), 0, 0) != 0) return Error::os("chown", dir_path, errno);
  if (int e = sys::ChmodFd(dir.get(), 0700); e != 0) return Error::os("chmod", dir_path, e);

  std::set<std::string> wanted;
  // A lambda, so that an early error return leaves only the compile step and the ownership repair
  // below still runs.
  auto compile = [&]() -> Result<void> {
    for (const auto& mb : domain.mailboxes) {
      const std::string name = mb.user + ".sieve";
      const std::string path = dir_path + "/" + name;
      // Both names are noted before the script is checked or compiled: mailbox info keeps
      // info.sieve and info.svbin. After a failure the set holds just the mailboxes reached so
      // far.
      wanted.insert(name);
      wanted.insert(mb.user + ".svbin");
      const std::string script = SieveScript(account, domain, mb);
      // An unchanged script needs neither a write nor a sievec run.
      if (samePlain(dir.get(), name, script)) continue;
      QM_CHECK(env_->ReplaceFile(path, script, 0600));
      auto o = run(ctx, 30s, "sievec", {path});
      if (!o.ok()) {
        return Error(fmt::format("sieve for {}@{}: {}", mb.user, domain.domain,
                                 base::trim_space(o.value.Stderr + o.value.Stdout)),
                     std::move(*o.error));
      }
    }
    // Reached only when no mailbox failed, so an incomplete wanted set never causes a deletion.
    // Removes the files of deleted mailboxes and whatever else was put here.
    for (const auto& e : listDir(dir.get())) {
      if (!wanted.contains(e)) removeTree(dir.get(), e);
    }
    return base::ok();
  };
  Result<void> compiled = compile();
  // The account gets its directory and the files meant for it back, also after a failure.
  Result<void> owned = base::ok();
  for (const auto& name : wanted) {
    if (owned) owned = own(dir.get(), dir_path + "/" + name, name, uid, gid);
  }
  // fchown stands left of the &&, so it runs even when an earlier step failed; the first ownership
  // error is the one kept.
  if (::fchown(dir.get(), uid, gid) != 0 && owned) owned = Error::os("chown", dir_path, errno);
  // A compile error takes precedence over an ownership error.
  QM_CHECK(compiled);
  return owned;
}

// Looks up the "auto" domains in advance, each once, and returns a predicate that answers from the
// stored results without any DNS work.
RoutingPredicate Manager::routing(const base::Context& ctx,
                                  const std::vector<model::Account>& accounts) const {
  std::vector<std::string> autos;
  {
    std::set<std::string> seen;
    for (const auto& a : accounts) {
      if (!a.mail) continue;
      for (const auto& d : a.mail->domains) {
        if (d.routing == "auto" && seen.insert(d.domain).second) autos.push_back(d.domain);
      }
    }
  }
  // Shared ownership keeps the results alive in the returned predicate, and its copies, after this
  // function ends.
  auto decided = std::make_shared<std::map<std::string, bool>>();
  if (!autos.empty()) {
    std::set<std::string> local;
    for (auto& ip : localIPs()) local.insert(std::move(ip));
    // One char per domain rather than vector<bool>, whose packed bits would make threads writing
    // neighbouring entries race. The initial 1 means local, which stays when the MX lookup fails
    // or finds nothing.
    std::vector<char> answers(autos.size(), 1);
    std::atomic<size_t> next{0};
    auto work = [&] {
      // fetch_add hands each index to exactly one worker, so no two write the same answer and a
      // slow domain holds up only its own worker.
      for (size_t i; (i = next.fetch_add(1)) < autos.size();) {
        // Leaves the remaining answers at their default; Rebuild checks ctx right after routing,
        // so these never reach the maps.
        if (ctx.done()) return;
        const std::string& domain = autos[i];
        auto mx_ctx = ctx.with_timeout(4s);
        auto hosts = host_->LookupMX(mx_ctx, domain);
        if (!hosts || hosts->empty()) continue;  // delivered here
        bool here = false;
        for (const auto& h : *hosts) {
          auto addrs = host_->LookupHost(ctx, h);
          if (!addrs) continue;
          // One local address on any MX host is enough. When MX hosts exist but none resolves to a
          // local address, the domain counts as remote.
          here = std::any_of(addrs->begin(), addrs->end(),
                             [&](const std::string& a) { return local.contains(a); });
          if (here) break;
        }
        answers[i] = here;
      }
    };
    // Between one worker and one per domain: 3 domains with LookupWorkers 8 give 3, and a setting
    // of 0 or below gives 1.
    const size_t workers = std::min(autos.size(), static_cast<size_t>(std::max(1, LookupWorkers)));
    {
      std::vector<std::jthread> pool;
      // Starts at 1 because the calling thread is a worker too. The jthreads join when the block
      // ends, so the answers are complete before they are copied.
      for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
      work();
    }
    for (size_t i = 0; i < autos.size(); ++i) (*decided)[autos[i]] = answers[i] != 0;
  }
  return [decided](const model::MailDomain& d) {
    if (d.routing == "local") return true;
    if (d.routing == "remote") return false;
    // Any routing value other than "local" and "remote" ends here, and a domain without a stored
    // answer is delivered locally.
    auto it = decided->find(d.domain);
    return it == decided->end() || it->second;
  };
}

std::vector<std::string> Manager::localIPs() const {
  return host_->LocalIPs();
}

std::string Manager::signersFile() const {
  // Keeps the directory part with its slash: "a/b.conf" has the slash at 1 and yields "a/".
  // Without a slash the prefix is empty.
  const auto slash = Files.rspamd_settings.rfind('/');
  return Files.rspamd_settings.substr(0, slash == std::string::npos ? 0 : slash + 1) +
         "quillmar_signers.map";
}

Result<void> Manager::Rebuild(const base::Context& ctx, const std::vector<model::Account>& accounts,
                              const model::NodeSettings& settings) const {
  if (!Installed()) return base::ok();
  RoutingPredicate is_local = routing(ctx, accounts);
  // A cancelled lookup leaves default answers, so the rebuild stops here before writing maps from
  // them.
  QM_CHECK(ctx.check());
  Maps maps = BuildMaps(accounts, is_local);
  const auto [type, suffix] = osinfo::PostfixMap(Files.os_root);
  std::pair<const char*, std::vector<std::string>*> tables[] = {
      {"domains", &maps.domains},
      {"mailboxes", &maps.mailboxes},
      {"aliases", &maps.aliases},
      {"senders", &maps.senders},
      {"rcpt_access", &maps.rcpt_access},
      {"sasl_access", &maps.sasl_access},
      {"login_senders", &maps.login_senders},
  };
  for (auto& [name, lines] : tables) {
    const std::string path = Files.postfix + "/" + name;
    const bool changed = QM_TRY(env_->WriteFile(path, JoinMap(std::move(*lines)), 0644));
    // A missing compiled table also calls for postmap, even if the text is unchanged, for instance
    // when another map type brings another suffix.
    if (changed || !env_->Exists(path + suffix)) {
      auto o = run(ctx, 30s, "postmap", {type + ":" + path});
      if (!o.ok()) return std::move(*o.error);
    }
  }

  model::MailSettings node;
  if (settings.mail) {
    node = *settings.mail;
  } else {
    node.spam_score = 6;
    node.reject_score = 15;
  }
  bool changed =
      QM_TRY(env_->WriteFile(Files.rspamd_settings, RspamdSettings(accounts, node), 0644));
  // Rspamd would read a changed map by itself, but only minutes later.
  changed = QM_TRY(env_->WriteFile(signersFile(), SignersMap(accounts), 0644)) || changed;
  // One reload serves both files, and its failure does not fail the rebuild.
  if (changed) (void)run(ctx, 30s, "systemctl", {"reload-or-restart", "rspamd"});

  pruneSSO(ctx, accounts);

  const auto names = Domains(accounts);
  const std::set<std::string> keep(names.begin(), names.end());
  for (const char* sub : {"/users", "/sieve"}) {
    base::unique_fd dir(
        ::open((Files.dovecot + sub).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    for (const auto& e : listDir(dir.get())) {
      // Only names that are valid domains and belong to no account go; other entries stay.
      // removeTree handles both the plain files under users and the directories under sieve.
      if (!keep.contains(e) && validate::Domain(e).ok()) removeTree(dir.get(), e);
    }
  }
  return base::ok();
}

// Expects remaining without the removed account: Rebuild then finds its domains in no account and
// deletes their users files and Sieve directories. DKIM is switched off per domain first, and a
// failure there does not stop the rebuild.
Result<void> Manager::RemoveAccount(const base::Context& ctx,
                                    const std::vector<model::Account>& remaining,
                                    const model::Account& removed,
                                    const model::NodeSettings& settings) const {
  if (!Installed()) return base::ok();
  if (removed.mail) {
    for (const auto& d : removed.mail->domains) (void)syncDKIM(ctx, d.domain, false);
  }
  return Rebuild(ctx, remaining, settings);
}

}  // namespace quillmar::mail
