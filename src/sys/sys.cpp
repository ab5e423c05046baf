#include "sys/sys.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"

namespace quillmar::sys {

namespace {

using base::Error;
using base::Result;

constexpr mode_t kPermBits = 07777;

struct Owner {
  uid_t uid;
  gid_t gid;
};

// A file as it is now: the open descriptor it was read from, its status and its content.
struct Current {
  base::unique_fd fd;
  struct stat st {};
  std::string content;
};

// Reads the file at path, following symbolic links. Nothing when the path does not exist
// (ENOENT, or ENOTDIR for a file on the way); an error when it exists but cannot be read,
// including when it is not a regular file.
Result<std::optional<Current>> readCurrent(const std::string& path) {
  Current cur;
  cur.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!cur.fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Current>();
    return Error::os("open", path, errno);
  }
  if (::fstat(cur.fd.get(), &cur.st) != 0) return Error::os("stat", path, errno);
  if (!S_ISREG(cur.st.st_mode)) {
    return Error::os("read", path, S_ISDIR(cur.st.st_mode) ? EISDIR : EINVAL);
  }
  cur.content = QM_TRY(base::read_all(cur.fd.get(), path));
  return std::optional<Current>(std::move(cur));
}

// Writes content to a new temporary file beside path and renames it onto path. The new file
// carries exactly mode and, when owner is given, that owner. The temporary name is gone on
// every way out.
Result<void> replaceFile(const std::string& path, const Env::Writer& write, mode_t mode,
                         std::optional<Owner> owner, std::string_view tmp_name = kTempPrefix) {
  WriteOptions opts;
  opts.mode = mode;
  if (owner) opts.owner = std::pair{owner->uid, owner->gid};
  opts.tmp_prefix = std::string(tmp_name);
  return WriteAtomic(path, write, opts);
}

Env::Writer contentWriter(std::string_view content) {
  return [content](int fd, const std::string& tmp) { return base::write_all(fd, content, tmp); };
}

// Gives the file behind cur's descriptor the owner and mode it should have.
Result<void> restoreMetadata(const std::string& path, const Current& cur, mode_t mode,
                             Owner owner) {
  bool chowned = false;
  if (cur.st.st_uid != owner.uid || cur.st.st_gid != owner.gid) {
    if (::fchown(cur.fd.get(), owner.uid, owner.gid) != 0) return Error::os("chown", path, errno);
    chowned = true;
  }
  if ((chowned || (cur.st.st_mode & kPermBits) != (mode & kPermBits)) &&
      ::fchmod(cur.fd.get(), mode & kPermBits) != 0) {
    return Error::os("chmod", path, errno);
  }
  return base::ok();
}

}  // namespace

Result<bool> Env::WriteFile(const std::string& path, std::string_view content, mode_t mode) const {
  auto cur = readCurrent(path);
  if (cur.ok() && cur->has_value() && (*cur)->content == content) return false;
  QM_CHECK(replaceFile(path, contentWriter(content), mode, std::nullopt));
  return true;
}

Result<void> Env::ReplaceFile(const std::string& path, std::string_view content,
                              mode_t mode) const {
  return replaceFile(path, contentWriter(content), mode, std::nullopt);
}

Result<void> Env::ReplaceFileWith(const std::string& path, mode_t mode, std::string_view tmp_name,
                                  const Writer& write) const {
  return replaceFile(path, write, mode, std::nullopt, tmp_name);
}

Result<bool> Env::Remove(const std::string& path) const {
  if (::unlink(path.c_str()) == 0) return true;
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return true;
  // rmdir of a non-directory says ENOTDIR, so any other rmdir error is the real one.
  if (errno != ENOTDIR) err = errno;
  if (err == ENOENT) return false;
  return Error::os("remove", path, err);
}

bool Env::Exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Tx Env::Begin() const {
  return Tx(*this);
}

Result<void> Tx::remember(const std::string& path) {
  if (backups_.contains(path)) return base::ok();
  // A file that exists but cannot be read fails the operation: a rollback must never delete
  // what it could not save.
  std::optional<Current> cur = QM_TRY(readCurrent(path));
  Backup backup;
  if (cur) {
    backup.content = std::move(cur->content);
    backup.mode = cur->st.st_mode & kPermBits;
    backup.uid = cur->st.st_uid;
    backup.gid = cur->st.st_gid;
  }
  backups_.emplace(path, std::move(backup));
  order_.push_back(path);
  return base::ok();
}

Result<void> Tx::WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  QM_CHECK(remember(path));
  if (QM_TRY(env_->WriteFile(path, content, mode))) Changed = true;
  return base::ok();
}

Result<void> Tx::Remove(const std::string& path) {
  QM_CHECK(remember(path));
  if (QM_TRY(env_->Remove(path))) Changed = true;
  return base::ok();
}

Result<void> Tx::Rollback() {
  auto restore = [&](const std::string& path, const Backup& backup) -> Result<void> {
    if (!backup.content) {
      auto removed = env_->Remove(path);
      if (!removed.ok()) return std::move(removed).error();
      return base::ok();
    }
    Owner owner{backup.uid, backup.gid};
    auto cur = readCurrent(path);
    if (cur.ok() && cur->has_value() && (*cur)->content == *backup.content) {
      return restoreMetadata(path, **cur, backup.mode, owner);
    }
    return replaceFile(path, contentWriter(*backup.content), backup.mode, owner);
  };

  std::optional<Error> first;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto r = restore(*it, backups_.at(*it));
    if (!r.ok() && !first) first = std::move(r).error();
  }
  if (first) return std::move(*first);
  return base::ok();
}

base::Result<gid_t> GroupID(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Error::os("group", name, rc);
    if (found == nullptr) {
      return base::Error(base::errc::not_found, "group " + name + ": unknown group");
    }
    return found->gr_gid;
  }
}

}  // namespace quillmar::sys
