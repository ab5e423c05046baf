#include "sys/sys.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/userfile.h"

namespace quillmar::sys {

namespace {

using base::Error;
using base::Result;

constexpr mode_t kModePermBits = 07777;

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
  if ((chowned || (cur.st.st_mode & kModePermBits) != (mode & kModePermBits)) &&
      ::fchmod(cur.fd.get(), mode & kModePermBits) != 0) {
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
    backup.mode = cur->st.st_mode & kModePermBits;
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

namespace {

// The ids of the group or user file's entries by name, read again whenever the file is another
// one or changed. A rebuild asks for every account's group and user: the C library's look-up
// reads the file from its start each time, which would make a rebuild grow with the square of the
// accounts.
class IdFile {
 public:
  explicit IdFile(const char* path) : path_(path) {}

  // The id of the file's entry for name; nothing when the file has none or cannot be read.
  std::optional<std::uint32_t> find(const std::string& name) {
    struct stat st {};
    if (::stat(path_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::lock_guard lk(mu_);
    if (!same(st)) {
      ids_.clear();
      stamp_.reset();
      auto text = ReadFile(path_, kCap);
      if (!text) return std::nullopt;
      parse(*text);
      stamp_ = st;
    }
    auto it = ids_.find(name);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kCap = 256 << 20;

  bool same(const struct stat& st) const {
    return stamp_ && stamp_->st_dev == st.st_dev && stamp_->st_ino == st.st_ino &&
           stamp_->st_size == st.st_size && stamp_->st_mtim.tv_sec == st.st_mtim.tv_sec &&
           stamp_->st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           stamp_->st_ctim.tv_sec == st.st_ctim.tv_sec &&
           stamp_->st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  }

  // "name:password:id:…" lines; the first entry of a name counts, as for the C library.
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
      std::uint32_t id = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
      if (ec != std::errc() || end != field.data() + field.size() || field.empty()) continue;
      ids_.try_emplace(std::string(line.substr(0, c1)), id);
    }
  }

  const char* path_;
  std::mutex mu_;
  std::optional<struct stat> stamp_;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// The C library's look-up, with its error.
base::Result<gid_t> lookUpGroup(const std::string& name) {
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

}  // namespace

std::uint64_t OpenFileLimit(std::uint64_t descriptors) {
  std::uint64_t limit = 8192;
  while (limit < descriptors + 1024) limit *= 2;
  return limit;
}

base::Result<gid_t> GroupID(const std::string& name) {
  static IdFile file("/etc/group");
  if (auto gid = file.find(name)) return static_cast<gid_t>(*gid);
  // Not in the file (another source of the name service), or no such group.
  return lookUpGroup(name);
}

std::optional<uid_t> PasswdFileUID(const std::string& name) {
  static IdFile file("/etc/passwd");
  if (auto uid = file.find(name)) return static_cast<uid_t>(*uid);
  return std::nullopt;
}

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

long StatusUID(const std::string& path) {
  auto t = ReadFile(path, kTextFileCap);
  if (!t) return -1;
  for (const auto& line : base::split(*t, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    const auto f = base::fields(line.substr(4));
    if (f.empty()) return -1;
    long v = 0;
    auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
    if (ec != std::errc() || p != f[0].data() + f[0].size()) return -1;
    return v;
  }
  return -1;
}

namespace {
// How long the killing child may take before it is killed itself (an account's process can stop
// it once it runs as the account).
constexpr int kKillerWaitMs = 5000;
}  // namespace

base::Result<void> KillEveryProcessOf(uid_t uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  // Blocked from before the fork, so that no handler of this program ever runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(2);
    }
    // ESRCH: nothing to signal.
    if (::syscall(SYS_kill, -1, SIGKILL) != 0 && errno != ESRCH) ::_exit(3);
    ::_exit(0);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Error::os("fork", "", fork_errno);
  // The child is this process's until it is waited for: its pid names it until then.
  base::unique_fd pidfd(PidfdOpen(pid));
  if (pidfd) {
    struct pollfd p {
      .fd = pidfd.get(), .events = POLLIN, .revents = 0
    };
    int n = 0;
    do {
      n = ::poll(&p, 1, kKillerWaitMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return base::ok();
}

}  // namespace quillmar::sys
