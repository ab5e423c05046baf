// Password files of protected directories: HOME/.htpasswds/DIR/passwd, in a tree that belongs to
// the account and that the web server's group may read. Every step works on directory handles
// opened without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "accounts/accounts.h"
#include "accounts/handles.h"
#include "base/fd.h"
#include "base/strings.h"
#include "state/store.h"
#include "sys/beneath.h"
#include "sys/sys.h"
#include "validate/validate.h"
#include "webserver/nginx.h"

namespace quillmar::accounts {

namespace {

// ValidPasswdFile holds content to this size before splitting or matching it: 1048576 bytes pass,
// one more is refused.
constexpr std::size_t kMaxPasswdFile = 1 << 20;
// Bounds the recursion of fixTree, which keeps one directory handle open per level. The top is
// depth 0; a directory at depth 33 still gets the group, but its entries are not read.
constexpr int kMaxFixDepth = 32;
constexpr const char* kTreeDir = ".htpasswds";
constexpr const char* kPasswd = "passwd";
// Written next to passwd, so the final rename stays in one directory and replaces the old file in
// a single step.
constexpr const char* kPasswdTmp = "passwd.tmp";

// One user: an optional "#" (switched off), the name, and one hash in a form of Apache's password
// files (apr1, SHA-crypt, bcrypt, {SHA}). No control character anywhere, switched off or not.
const RE2& lineRE() {
  // Built once, at the first call. The "#" must touch the name: "#bob:" and a hash passes, "#
  // bob:" does not. Nothing may follow the hash, so a third field is refused too.
  static const RE2 re(
      R"(^(#?[A-Za-z0-9._@-]{1,64}:(\$apr1\$[./0-9A-Za-z]{1,8}\$[./0-9A-Za-z]{22}|\$[56]\$[^:\s\x00-\x1f\x7f]{1,120}|\$2[aby]\$[^:\s\x00-\x1f\x7f]{56,60}|\{SHA\}[A-Za-z0-9+/=]{28}))$)");
  return re;
}

// Asks the open handle rather than a path, so the answer holds for the very directory the caller
// goes on to use.
base::Result<void> owned(int fd, std::int64_t uid, bool accept_root) {
  struct stat st = QM_TRY(internal::statOf(fd));
  if (static_cast<std::int64_t>(st.st_uid) == uid || (accept_root && st.st_uid == 0)) {
    return base::ok();
  }
  return base::Error(base::errc::permission, "refusing to use a path not owned by the account");
}

base::Result<sys::Beneath> openHome(const std::string& home, std::int64_t uid) {
  base::unique_fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::wrap("open home", base::Error::from_errno(errno));
  sys::Beneath dir(std::move(fd), home);
  QM_CHECK(owned(dir.Fd(), uid, false));
  return dir;
}

// ".htpasswds" and the parts of dir, which must be a plain relative path.
base::Result<std::vector<std::string>> parts(std::string_view dir) {
  auto bad = [&] { return base::Error(fmt::format("invalid directory {}", base::quote(dir))); };
  // The raw parts are checked before RelPath sees them, so "a/../b" and "a//b" are refused
  // whatever it would make of them. A NUL would cut a name short in the system calls.
  for (const auto& p : base::split(dir, "/")) {
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos ||
        p.find('\n') != std::string::npos) {
      return bad();
    }
  }
  auto rel = validate::RelPath(dir);
  // A "." would put passwd straight into .htpasswds, for no directory at all.
  if (!rel || *rel == ".") return bad();
  std::vector<std::string> steps{kTreeDir};
  for (auto& p : base::split(*rel, "/")) steps.push_back(std::move(p));
  return steps;
}

// Makes (0750) or opens each step below the home, each owned by uid with group gid; a directory
// that root owns is taken only when this walk made it.
base::Result<sys::Beneath> walk(sys::Beneath cur, const std::vector<std::string>& steps,
                                std::int64_t uid, std::int64_t gid) {
  for (const auto& step : steps) {
    // EEXIST is no failure here: whatever already has the name is opened and judged by its handle
    // below.
    const int e = internal::makeDir(cur, step, 0750);
    if (e != 0 && e != EEXIST) return base::Error::from_errno(e);
    cur = QM_TRY(internal::openDir(cur, step));
    QM_CHECK(owned(cur.Fd(), uid, e == 0));
    // Runs for directories that existed before as well, so a changed web group is put right at the
    // next write. A failed chown ends the walk, a failed chmod does not.
    QM_CHECK(internal::chownOf(cur.Fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
    (void)internal::chmodOf(cur.Fd(), 0750);
  }
  return cur;
}

// Gives the account's own entries of the directory the group gid, down to kMaxFixDepth.
base::Result<void> fixTree(const sys::Beneath& dir, std::int64_t uid, std::int64_t gid, int depth) {
  // Checked anew at each level. A subdirectory of another owner returns an error that the
  // recursive call drops, so its subtree is skipped and its siblings are still handled; the caller
  // of the outermost call sees only failures at the top.
  QM_CHECK(owned(dir.Fd(), uid, false));
  (void)internal::chownOf(dir.Fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  if (depth > kMaxFixDepth) return base::ok();

  // A second handle on the same directory: closedir closes the one it was given, while dir is
  // still needed to open the entries.
  base::unique_fd list_fd(
      sys::OpenBeneath(dir.Fd(), ".", O_RDONLY | O_DIRECTORY, 0, sys::Links::Refuse));
  if (!list_fd) return base::Error::from_errno(errno);
  DIR* d = ::fdopendir(list_fd.get());
  if (d == nullptr) return base::Error::from_errno(errno);
  // The stream owns the descriptor from here on; keeping it in list_fd as well would close it
  // twice.
  list_fd.release();
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);

  for (const auto& name : names) {
    if (auto sub = internal::openDir(dir, name)) {
      (void)fixTree(*sub, uid, gid, depth + 1);
      continue;
    }
    base::unique_fd fd(
        sys::OpenBeneath(dir.Fd(), name, O_RDONLY | O_NOFOLLOW, 0, sys::Links::Refuse));
    if (!fd) continue;
    struct stat st {};
    // A file of another owner keeps its owner and group, since the chown would otherwise hand it
    // to uid.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::int64_t>(st.st_uid) == uid) {
      (void)internal::chownOf(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
  }
  return base::ok();
}

}  // namespace

base::Result<void> ValidPasswdFile(std::string_view content) {
  if (content.size() > kMaxPasswdFile) return base::Error("password file too large");
  while (content.ends_with('\n')) content.remove_suffix(1);
  std::size_t number = 0;
  for (const auto& line : base::split(content, "\n")) {
    ++number;
    if (line.empty()) continue;
    if (!RE2::FullMatch(line, lineRE())) {
      return base::Error(fmt::format("invalid password file line {}", number));
    }
  }
  return base::ok();
}

base::Result<void> WritePasswdFile(const std::string& home, std::int64_t uid, std::int64_t gid,
                                   std::string_view dir, std::string_view content) {
  // Content, directory and uid are all checked before the walk, so refused input leaves no new
  // directory behind.
  QM_CHECK(ValidPasswdFile(content));
  const auto steps = QM_TRY(parts(dir));
  if (uid < 1000) return base::Error(fmt::format("refusing system uid {}", uid));
  sys::Beneath last = QM_TRY(walk(QM_TRY(openHome(home, uid)), steps, uid, gid));

  (void)::unlinkat(last.Fd(), kPasswdTmp, 0);
  // O_EXCL fails on an existing name, hence the unlink of a leftover just before. The file written
  // is therefore one that this call made.
  base::unique_fd fd(sys::OpenBeneath(last.Fd(), kPasswdTmp,
                                      O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW, 0640,
                                      sys::Links::Refuse));
  if (!fd) return base::Error::from_errno(errno);
  // Group and mode are set while the file still has its temporary name, so passwd never appears
  // without them.
  QM_CHECK(internal::chownOf(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
  (void)internal::chmodOf(fd.get(), 0640);
  QM_CHECK(base::write_all(fd.get(), content, kPasswdTmp));
  // Some file systems report a failed write only at close, so it is checked before the old passwd
  // is replaced. release() keeps fd from closing the descriptor again.
  if (::close(fd.release()) != 0) return base::Error::os("close", kPasswdTmp, errno);
  // A reader gets either the whole old file or the whole new one.
  if (::renameat(last.Fd(), kPasswdTmp, last.Fd(), kPasswd) != 0) {
    return base::Error::from_errno(errno);
  }
  return base::ok();
}

base::Result<void> RemovePasswdFile(const std::string& home, std::int64_t uid,
                                    std::string_view dir) {
  const auto steps = QM_TRY(parts(dir));
  sys::Beneath cur = QM_TRY(openHome(home, uid));
  for (const auto& step : steps) {
    auto next = internal::openDir(cur, step);
    // A missing step means there is no password file to remove, which counts as done.
    if (!next && next.error().errnum() == ENOENT) return base::ok();
    if (!next) return std::move(next).error();
    // Root is not accepted as owner, as this loop makes no directories itself.
    QM_CHECK(owned(next->Fd(), uid, false));
    cur = std::move(*next);
  }
  // Only the file goes, the directories stay. Removing it a second time succeeds.
  if (::unlinkat(cur.Fd(), kPasswd, 0) != 0 && errno != ENOENT) {
    return base::Error::from_errno(errno);
  }
  return base::ok();
}

base::Result<void> FixPasswdGroup(const std::string& home, std::int64_t uid, std::int64_t gid) {
  sys::Beneath h = QM_TRY(openHome(home, uid));
  auto tree = internal::openDir(h, kTreeDir);
  // An account that never had a protected directory has nothing to fix.
  if (!tree && tree.error().errnum() == ENOENT) return base::ok();
  if (!tree) return std::move(tree).error();
  return fixTree(*tree, uid, gid, 0);
}

base::Result<void> Manager::ProtectDir(const base::Context& ctx, const model::Account& acct,
                                       std::string_view dir, std::string_view content,
                                       bool remove) {
  if (remove) {
    QM_CHECK(RemovePasswdFile(acct.home, acct.uid, dir));
  } else {
    const std::string group = QM_TRY(webGroup());
    const gid_t gid = QM_TRY(sys::GroupID(group));
    // Asked before the write, so a refused directory gets no password file.
    QM_CHECK(webserver::NginxProtectable(acct.home, dir));
    QM_CHECK(WritePasswdFile(acct.home, acct.uid, gid, dir, content));
  }

  // Taken after the file work, then held while the driver and the stored state are read and
  // applied, so that they belong together.
  std::lock_guard lk(sync_mu_);
  // The server of now: a switch may have finished while the file was written.
  auto drv = QM_TRY(driver());
  // The stored account is rendered, not acct, which may be older. If it is gone by now, there is
  // nothing to apply.
  auto stored = store_.Account(acct.username);
  if (!stored) return base::ok();
  return webserver::Apply(ctx, *drv, env_, store_.Accounts(), false, *stored, store_.Settings());
}

}  // namespace quillmar::accounts
