// The directories of an account's home, made and checked through handles, component by
// component, never following a link and never taking over a directory that belongs to someone
// else.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/handles.h"
#include "accounts/internal.h"
#include "base/paths.h"
#include "base/strings.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::accounts {

namespace {

using internal::chmodOf;
using internal::chownOf;
using internal::statOf;

// A directory that already existed must belong to uid.
base::Result<void> setOwnedDir(int fd, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st = QM_TRY(statOf(fd));
  if (!S_ISDIR(st.st_mode)) return base::Error("path is not a directory");
  if (st.st_uid != uid) {
    return base::Error(fmt::format("directory is owned by UID {}, expected {}", st.st_uid, uid));
  }
  QM_CHECK(chownOf(fd, uid, gid));
  return chmodOf(fd, mode);
}

// A directory this run has just made may still belong to root.
base::Result<void> setOwnedDirCreated(int fd, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st = QM_TRY(statOf(fd));
  if (!S_ISDIR(st.st_mode)) return base::Error("path is not a directory");
  if (st.st_uid != 0 && st.st_uid != uid) {
    return base::Error(fmt::format("new directory is owned by unexpected UID {}", st.st_uid));
  }
  QM_CHECK(chownOf(fd, uid, gid));
  return chmodOf(fd, mode);
}

// Makes or checks the directory rel beneath dir: uid:gid and mode for it, uid:parent_gid and 0711
// for the directories on the way.
base::Result<void> ensureDirAt(const sys::Beneath& dir, const std::string& rel, uid_t uid,
                               gid_t gid, gid_t parent_gid, mode_t mode) {
  if (rel.empty() || rel == ".") return setOwnedDir(dir.Fd(), uid, gid, mode);
  if (rel[0] == '/' || base::paths::clean(rel) != rel || rel == ".." || rel.starts_with("../")) {
    return base::Error(fmt::format("invalid relative directory {}", base::quote(rel)));
  }
  const std::vector<std::string> parts = base::split(rel, "/");
  sys::Beneath cur = QM_TRY(internal::dupDir(dir));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part.empty() || part == "." || part == "..") {
      return base::Error(fmt::format("invalid path component in {}", base::quote(rel)));
    }
    bool created = false;
    auto next = internal::openDir(cur, part);
    if (!next && next.error().errnum() == ENOENT) {
      int e = internal::makeDir(cur, part, last ? mode : 0711);
      if (e == 0) {
        created = true;
      } else if (e != EEXIST) {
        return base::Error::from_errno(e);
      }
      next = internal::openDir(cur, part);
    }
    if (!next) {
      return base::wrap(fmt::format("open {} without following symlinks", base::quote(part)),
                        std::move(next).error());
    }
    if (!last) {
      auto secured = created ? setOwnedDirCreated(next->Fd(), uid, parent_gid, 0711)
                             : setOwnedDir(next->Fd(), uid, parent_gid, 0711);
      if (!secured) {
        return base::wrap(fmt::format("secure parent component {}", base::quote(part)),
                          std::move(secured).error());
      }
    }
    cur = std::move(*next);
    if (last && created) return setOwnedDirCreated(cur.Fd(), uid, gid, mode);
  }
  return setOwnedDir(cur.Fd(), uid, gid, mode);
}

base::Result<gid_t> groupOf(const std::string& name, std::string_view what) {
  auto gid = sys::GroupID(name);
  if (!gid) return base::wrap(fmt::format("lookup {} {}", what, name), std::move(gid).error());
  return *gid;
}

base::Result<void> ensureDirsNoSymlinks(const std::string& web_group, const model::Account& acct) {
  auto home = internal::openDirNoSymlinks(acct.home);
  if (!home) {
    return base::wrap("open account home without following symlinks", std::move(home).error());
  }
  struct stat st = QM_TRY(statOf(home->Fd()));
  if (static_cast<std::int64_t>(st.st_uid) != acct.uid) {
    return base::Error(fmt::format("account home {} is owned by UID {}, expected {}", acct.home,
                                   st.st_uid, acct.uid));
  }
  const gid_t account_gid = QM_TRY(groupOf(acct.username, "account group"));
  const gid_t web_gid = QM_TRY(groupOf(web_group, "web-server group"));
  const auto uid = static_cast<uid_t>(acct.uid);

  struct Fixed {
    const char* name;
    mode_t mode;
  };
  for (const Fixed& f :
       {Fixed{".", 0711}, Fixed{"tmp", 0700}, Fixed{"logs", 0700}, Fixed{".quillmar", 0700}}) {
    if (auto r = ensureDirAt(*home, f.name, uid, account_gid, account_gid, f.mode); !r) {
      const std::string shown =
          f.name == std::string_view(".") ? acct.home : base::paths::join({acct.home, f.name});
      return base::wrap(fmt::format("ensure {}", shown), std::move(r).error());
    }
  }

  // A directory that is one site's document root and lies on the way to another's (public_html
  // and public_html/inner) stays a document root, which its web group may pass through too. Making
  // a directory sets the ones on its way, so the deepest roots are made first, and a root on the
  // way to another is left alone there.
  std::set<std::string> roots;
  std::vector<std::string> order;
  for (const auto& site : acct.sites) {
    std::string root =
        QM_TRY(validate::RelPath(site.docroot.empty() ? "public_html" : site.docroot));
    if (roots.insert(root).second) order.push_back(std::move(root));
  }
  auto depth = [](const std::string& rel) {
    return rel == "." ? 0 : 1 + std::count(rel.begin(), rel.end(), '/');
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& root : order) {
    if (root == ".") {
      if (auto r = ensureDirAt(*home, ".", uid, web_gid, account_gid, 0750); !r) {
        return base::wrap(fmt::format("ensure document root {}", acct.home), std::move(r).error());
      }
      continue;
    }
    const std::vector<std::string> parts = base::split(root, "/");
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
      if (roots.contains(prefix)) continue;
      if (auto r = ensureDirAt(*home, prefix, uid, account_gid, account_gid, 0711); !r) {
        return base::wrap(
            fmt::format("ensure document-root parent {}", base::paths::join({acct.home, prefix})),
            std::move(r).error());
      }
    }
    if (auto r = ensureDirAt(*home, root, uid, web_gid, account_gid, 0750); !r) {
      return base::wrap(
          fmt::format("ensure document root {}", base::paths::join({acct.home, root})),
          std::move(r).error());
    }
  }
  return base::ok();
}

}  // namespace

base::Result<void> Manager::ensureDirs(const base::Context&, const std::string& web_group,
                                       const model::Account& acct) const {
  return ensureDirsNoSymlinks(web_group, acct);
}

base::Result<void> Manager::homeDirs(const base::Context& ctx, const std::string& web_group,
                                     const model::Account& acct) const {
  QM_CHECK(ensureDirs(ctx, web_group, acct));
  if (auto gid = sys::GroupID(web_group); gid) {
    (void)FixPasswdGroup(acct.home, acct.uid, static_cast<std::int64_t>(*gid));
  }
  return base::ok();
}

base::Result<void> Manager::ApplyHomeDirs(const base::Context& ctx, std::string_view username) {
  std::lock_guard lk(sync_mu_);
  auto acct = store_.Account(username);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", username));
  return homeDirs(ctx, QM_TRY(webGroup()), *acct);
}

base::Result<void> internal::ensureDirs(const std::string& web_group, const model::Account& acct) {
  return ensureDirsNoSymlinks(web_group, acct);
}

}  // namespace quillmar::accounts
