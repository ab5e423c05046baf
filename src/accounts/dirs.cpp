// The directories of an account's home, made and checked through handles, component by
// component, never following a link and never taking over a directory that belongs to someone
// else.
#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/handles.h"
#include "accounts/internal.h"
#include "base/paths.h"
#include "base/strings.h"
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
  auto gid = internal::groupID(name);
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

  for (const auto& site : acct.sites) {
    const std::string root =
        QM_TRY(validate::RelPath(site.docroot.empty() ? "public_html" : site.docroot));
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

// The group file's entries by name, read again whenever the file is another one or changed.
// A rebuild asks for every account's group: the C library's look-up reads the file from its start
// each time, which makes a rebuild grow with the square of the accounts.
class GroupFile {
 public:
  // The gid of the group file's entry for name; nothing when the file has none or cannot be read.
  std::optional<gid_t> find(const std::string& name) {
    struct stat st {};
    if (::stat(kPath, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::lock_guard lk(mu_);
    if (!same(st)) {
      gids_.clear();
      stamp_.reset();
      auto text = sys::ReadFile(kPath, kCap);
      if (!text) return std::nullopt;
      parse(*text);
      stamp_ = st;
    }
    auto it = gids_.find(name);
    if (it == gids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr const char* kPath = "/etc/group";
  static constexpr std::size_t kCap = 256 << 20;

  bool same(const struct stat& st) const {
    return stamp_ && stamp_->st_dev == st.st_dev && stamp_->st_ino == st.st_ino &&
           stamp_->st_size == st.st_size && stamp_->st_mtim.tv_sec == st.st_mtim.tv_sec &&
           stamp_->st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           stamp_->st_ctim.tv_sec == st.st_ctim.tv_sec &&
           stamp_->st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  }

  // "name:password:gid:members" lines; the first entry of a name counts, as for the C library.
  // Lines of the compat syntax ("+", "-") and malformed ones are left to the C library.
  void parse(std::string_view text) {
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.empty() || line[0] == '+' || line[0] == '-' || line[0] == '#') continue;
      const std::size_t c1 = line.find(':');
      const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
      if (c1 == 0 || c2 == std::string_view::npos) continue;
      std::string_view field = line.substr(c2 + 1);
      field = field.substr(0, field.find(':'));
      gid_t gid = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), gid);
      if (ec != std::errc() || end != field.data() + field.size() || field.empty()) continue;
      gids_.try_emplace(std::string(line.substr(0, c1)), gid);
    }
  }

  std::mutex mu_;
  std::optional<struct stat> stamp_;
  std::unordered_map<std::string, gid_t> gids_;
};

}  // namespace

base::Result<gid_t> internal::groupID(const std::string& name) {
  static GroupFile file;
  if (auto gid = file.find(name)) return *gid;
  // Not in the file (another source of the name service), or no such group: the C library's
  // look-up, with its error.
  return sys::GroupID(name);
}

base::Result<void> Manager::ensureDirs(const base::Context&, const std::string& web_group,
                                       const model::Account& acct) const {
  return ensureDirsNoSymlinks(web_group, acct);
}

base::Result<void> internal::ensureDirs(const std::string& web_group, const model::Account& acct) {
  return ensureDirsNoSymlinks(web_group, acct);
}

}  // namespace quillmar::accounts
