// Transfer rounds: one account of a registered source packaged there without its home,
// downloaded into the task's staging directory, completed with the home's ~/etc and read like an
// uploaded archive; and the copy of the home itself, straight from the source.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "cpmove/tasks_impl.h"
#include "sys/files.h"

namespace quillmar::cpmove {

using base::Error;
using base::Result;

namespace {

// "queued" counts as running too, because a background job is already due to pick the task up.
// AnalyzeRemote applies this both to the task itself and to other tasks on the same account.
bool transferRunning(std::string_view state) {
  return state == "queued" || state == "analyzing" || state == "restoring";
}

// Kept in a home by a resync even when the source no longer has them.
constexpr const char* kResyncProtectedPaths[] = {
    "/.quillmar",  "/.quillmar*",         "/logs",   "/tmp", "/backups", "/.ssh", "/.lastlogin",
    "/.htpasswds", "/.lsphp_restart.txt", "/.cagefs"};

// Removes every trailing slash, so "/home/bob//" gives "/home/bob" and "/" gives an empty string.
// Callers append their own slash afterwards, which turns the empty string back into "/".
std::string transferTrimSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Records the task as queued and returns at once; the work happens in runAnalyzeRemote in the
// background. A repeated call is harmless: a running task, or one already analyzed for this same
// account, just reports its state.
Result<TaskState> Manager::AnalyzeRemote(const std::string& id, const std::string& source,
                                         const std::string& user) {
  if (!ValidTaskID(id)) return Error("invalid task id");
  // The user name is later joined unquoted into remote shell commands, so this check has to come
  // before it is stored in the task.
  QM_CHECK(internal::SourceUserOK(user));
  // Only existence matters here, so that the caller hears of a bad source immediately; the worker
  // loads the source again by its id.
  QM_CHECK(impl_->loadSource(source));
  {
    std::lock_guard lock(impl_->mu);
    impl_->loadLocked();
    auto it = impl_->tasks.find(id);
    if (it != impl_->tasks.end()) {
      const Task& t = it->second;
      if (transferRunning(t.state)) return TaskState{t.state};
      if (t.state == "analyzed" && t.source_id == source && t.source_user == user) {
        return TaskState{t.state};
      }
      // A task stays bound to its first source account. One with an empty source_id is not bound
      // yet and takes the account given here.
      if (!t.source_id.empty() && (t.source_id != source || t.source_user != user)) {
        return Error(fmt::format("task {} belongs to another source account", id));
      }
    }
    // Two tasks must not package the same account at once. The lock is held from this scan until
    // the task is saved as queued, so two simultaneous calls cannot both pass.
    for (const auto& [other, t] : impl_->tasks) {
      if (other != id && t.source_id == source && t.source_user == user &&
          transferRunning(t.state)) {
        return Error(fmt::format("{} is already being transferred", user));
      }
    }
    if (it == impl_->tasks.end()) {
      it = impl_->tasks.emplace(id, Task{.id = id, .started_at = base::Time::now()}).first;
    }
    Task& t = it->second;
    t.file = user + "@source";
    t.source_id = source;
    t.source_user = user;
    t.state = "queued";
    t.error.clear();
    t.result = {};
    t.percent = 0;
    t.step = "Waiting for another transfer to finish";
    t.round += 1;
    impl_->saveLocked(t);
  }
  // Started after the lock is released, since runAnalyzeRemote takes mu itself. It gets only the
  // id and reads the source, user and round back from the task.
  impl_->background(id, [this, id](const base::Context&) { impl_->runAnalyzeRemote(id); });
  return TaskState{"queued"};
}

void Manager::Impl::runAnalyzeRemote(const std::string& id) {
  update(id, [](Task& t) { t.state = "analyzing"; });
  std::string source_id, user;
  int64_t round = 0;
  {
    // The values are copied out because the remote steps below can last hours and must not hold
    // the lock or keep references into the map.
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    source_id = it->second.source_id;
    user = it->second.source_user;
    round = it->second.round;
  }
  auto loaded = loadSource(source_id);
  if (!loaded) return fail(id, loaded.error());
  const Source& src = *loaded;
  // The round's remote commands end only with their own limits, or when the agent stops.
  const base::Context& ctx = life;
  if (round >= 2) logf(id, fmt::format("---- sync round {} ----", round));

  step(id, fmt::format("Connecting to {} and reading account {}", src.host, user), 2);
  // Prints the home path, a blank line and the size in bytes; splitting on whitespace drops the
  // blank, giving for example "/home/bob" and "1048576". For an unknown user the last pipeline can
  // still exit with 0, so that case shows up as empty words, not as a failed command.
  auto found = src.Run(ctx, std::chrono::seconds(60),
                       "getent passwd " + user + " | cut -d: -f6; echo; du -sb \"$(getent passwd " +
                           user + " | cut -d: -f6)\" 2>/dev/null | cut -f1");
  if (!found.ok()) return fail(id, *found.error);
  const auto words = base::fields(found.value);
  if (words.empty() || !internal::SafeRemotePath(words[0])) {
    return fail(id, Error(fmt::format("account {} was not found on {}", user, src.host)));
  }
  const std::string remote_home = words[0];
  // Stays 0 when du gave no number; a missing size does not stop the transfer.
  int64_t home_bytes = 0;
  if (words.size() >= 2) home_bytes = base::parse_int(words[1]).value_or(0);

  step(id, "Packaging the account on the source (pkgacct: settings, DNS, SSL, database dumps)", 5);
  const std::string w = "/root/quillmar-transfer-" + id;
  // Leftovers of an earlier round are removed first. pkgacct writes to a log beside the directory,
  // so stdout carries only the ls listing that is searched below, and the saved rc keeps the
  // result of pkgacct from being replaced by that of ls.
  auto packed = src.Run(ctx, std::chrono::hours(6),
                        "rm -rf " + w + " && mkdir -m 700 " + w +
                            " && /usr/local/cpanel/scripts/pkgacct --skiphomedir " + user + " " +
                            w + " >" + w + ".log 2>&1; rc=$?; ls " + w + "; exit $rc");
  if (!packed.ok()) {
    auto tail = src.Run(ctx, std::chrono::seconds(60), "tail -3 " + w + ".log");
    return fail(id, Error(fmt::format("pkgacct failed on the source: {} {}",
                                      packed.error->message(), base::trim_space(tail.value))));
  }
  std::string package;
  for (const auto& name : base::fields(packed.value)) {
    if (name.ends_with(".tar.gz")) package = name;
  }
  // The name comes from the remote listing and becomes part of an rsync path, so it is checked
  // like the home path.
  if (package.empty() || !internal::SafeRemotePath(w + "/" + package)) {
    return fail(id, Error(fmt::format("pkgacct did not produce an archive ({})",
                                      base::trim_space(packed.value))));
  }
  // The package and its log go from the source on every way out, before the task shows the end.
  struct RemoveRemote {
    const Source& src;
    const base::Context& ctx;
    std::string w;
    bool done = false;
    // The flag makes this run once: after an explicit call the destructor does nothing.
    void now() {
      if (done) return;
      done = true;
      (void)src.Run(ctx, std::chrono::seconds(60), "rm -rf " + w + " " + w + ".log");
    }
    ~RemoveRemote() { now(); }
  } remove_remote{src, ctx, w};
  auto failed = [&](const Error& err) {
    remove_remote.now();
    fail(id, err);
  };

  if (auto r = makeStaging(id); !r) return failed(r.error());
  const std::string staging = stagingOf(id);
  const std::string pkg = staging + "/pkg.tar.gz";
  step(id, "Downloading the package", 25);
  if (auto r = src.Rsync(ctx, w + "/" + package, pkg, {"-t", "--partial"}); !r) {
    return failed(r.error());
  }
  struct stat st {};
  // lstat does not follow links, so anything but a regular file is refused here.
  if (::lstat(pkg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failed(Error::os("stat", pkg, errno == 0 ? EINVAL : errno));
  }
  step(id, fmt::format("Unpacking ({})", internal::Human(st.st_size)), 40);
  const std::string x = staging + "/x";
  if (auto r = extract(id, pkg, st.st_size, x); !r) return failed(r.error());
  (void)::unlink(pkg.c_str());
  auto root = internal::FindRoot(x);
  if (!root) return failed(root.error());
  Sanitize(*root);

  // The package was made with --skiphomedir, so etc is created here as the target for the next
  // rsync. The result of creating it is ignored because the lstat below decides whether homedir is
  // a real directory.
  const std::string homedir = *root + "/homedir";
  (void)sys::MkdirAll(homedir + "/etc", 0700);
  if (::lstat(homedir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failed(Error("package has no usable home directory"));
  }
  // ~/etc comes without the source's links (rsync passes them over without -l), and the tree is
  // cleaned again afterwards, so that nothing in it leads the readers out of the staging area.
  if (auto r =
          src.Rsync(ctx, transferTrimSlashes(remote_home) + "/etc/", homedir + "/etc/", {"-rt"});
      !r) {
    logf(id, fmt::format("Note: could not read ~/etc on the source ({}); email accounts may be "
                         "missing",
                         r.error().message()));
  }
  Sanitize(*root);
  update(id, [&](Task& t) {
    t.root = *root;
    t.source_home = remote_home;
  });

  step(id, "Reading the account (domains, databases, email, DNS, SSL)", 90);
  auto m = Parse(*root);
  if (!m) return failed(m.error());
  // Stops a package of another account from being saved under this task.
  if (m->username != user) {
    return failed(Error(fmt::format("package is for {}, expected {}", m->username, user)));
  }
  // The package holds no home, so the size comes from the du run on the source.
  m->home_bytes = home_bytes;
  // Saved before the state becomes "analyzed", so whoever sees that state can already load the
  // manifest.
  if (auto r = saveManifest(id, *m); !r) return failed(r.error());
  logf(id, fmt::format("Found account {} ({}): {} site(s), {} database(s), {} mailbox(es), {} FTP "
                       "account(s), {} cron job(s), {} DNS zone(s), {} SSL certificate(s), home {}",
                       m->username, m->main_domain, m->sites.size(), m->databases.size(),
                       mailboxes(*m), m->ftp.size(), m->cron.size(), m->dns.size(), m->ssl.size(),
                       internal::Human(m->home_bytes)));
  // Later rounds read the same account again and would mostly repeat these notes.
  if (round <= 1) {
    for (const auto& warning : m->warnings) logf(id, "Note: " + warning);
  }
  // Called explicitly because the destructor would run only after the update below had published
  // the end.
  remove_remote.now();
  std::vector<std::string> mail_domains;
  for (const auto& d : m->mail) mail_domains.push_back(d.domain);
  update(id, [&](Task& t) {
    t.state = "analyzed";
    t.step = "Ready to restore";
    t.percent = 100;
    t.vhosts = m->vhosts;
    t.mail_domains = mail_domains;
  });
}

// Without resync, files that exist only in the local home stay; with it they are deleted, except
// for excluded and protected paths.
Result<void> Manager::Impl::copyHomeRemote(const base::Context& ctx, const std::string& remote_home,
                                           const std::string& home, const std::string& owner,
                                           const Source& src, bool resync) {
  if (!internal::SafeRemotePath(remote_home)) {
    return Error(fmt::format("unsafe source home {}", base::quote(remote_home)));
  }
  // Everything lands owned by the account, and no set-id bit comes along.
  std::vector<std::string> args = {"-rlptog",       "--chown=" + owner + ":" + owner,
                                   "--chmod=ug-s",  "--no-devices",
                                   "--no-specials", "--partial",
                                   "--timeout=600"};
  // Excluded paths are not copied, and rsync also spares them from --delete unless
  // --delete-excluded is given.
  for (std::string_view p : kHomeExcludes) {
    args.push_back("--exclude");
    args.push_back(std::string(p));
  }
  if (resync) {
    args.push_back("--delete");
    args.push_back("--delete-after");
    for (const char* p : kResyncProtectedPaths) {
      args.push_back("--filter");
      // "P" is rsync's protect rule: it only prevents deletion, so a protected file that still
      // exists on the source is copied over as usual. The leading slash ties the pattern to the
      // top of the home, so "P /logs" does not cover "/site/logs".
      args.push_back(std::string("P ") + p);
    }
  }
  // The slash on the source makes rsync copy the contents of the home; without it "/home/bob"
  // would arrive as a "bob" directory inside the target.
  return src.Rsync(ctx, transferTrimSlashes(remote_home) + "/", transferTrimSlashes(home) + "/",
                   args);
}

}  // namespace quillmar::cpmove
