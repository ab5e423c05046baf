// Work beneath the system account's home, small tools and the sign-on request decoder.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "pma/internal.h"
#include "pma/pma.h"
#include "sys/files.h"

namespace quillmar::pma {

namespace internal {

namespace {

// The names in the open directory fd ("." and ".." left out).
base::Result<std::vector<std::string>> names(int fd, const std::string& show) {
  // The handle may be O_PATH: the listing needs a descriptor of its own that can be read.
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The errno of openat goes straight into the error, named by show, since the descriptor alone
  // would tell the reader nothing.
  if (dup < 0) return base::Error::os("open", show, errno);
  DIR* d = ::fdopendir(dup);
  // On success the stream owns dup and closedir closes it. Only on failure is dup still ours to
  // close, and errno is saved first because close may overwrite it.
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return base::Error::os("open", show, e);
  }
  // The names are gathered in full before returning, so that callers can delete or change entries
  // without disturbing a running readdir.
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Works depth first, because a directory can only be removed once it is empty. A rel that does not
// exist is a success. The first other error stops the walk and leaves the remaining entries in
// place.
base::Result<void> removeTree(const sys::Beneath& dir, const std::string& rel) {
  auto st = dir.Lstat(rel);
  if (!st) return base::is(st.error(), base::errc::not_found) ? base::ok() : st.error();
  if (S_ISDIR(st->st_mode)) {
    sys::Beneath sub = QM_TRY(dir.Dir(rel));
    for (const std::string& n : QM_TRY(names(sub.Fd(), sub.Path()))) {
      QM_CHECK(removeTree(sub, n));
    }
  }
  auto r = dir.Remove(rel);
  // The entry may have gone since the Lstat above, which is as good as removing it.
  if (!r && !base::is(r.error(), base::errc::not_found)) return r;
  return base::ok();
}

// Goes through a directory's entries before changing the directory itself. Unlike removeTree it
// treats a missing entry as an error, and entries changed before a failure keep their new owner.
base::Result<void> chownTree(const sys::Beneath& dir, const std::string& rel, uid_t uid,
                             gid_t gid) {
  struct stat st = QM_TRY(dir.Lstat(rel));
  if (S_ISDIR(st.st_mode)) {
    sys::Beneath sub = QM_TRY(dir.Dir(rel));
    for (const std::string& n : QM_TRY(names(sub.Fd(), sub.Path()))) {
      QM_CHECK(chownTree(sub, n, uid, gid));
    }
  }
  return dir.Chown(rel, uid, gid);
}

// Fills a temporary file beside the target and renames it into place, so that a reader of rel
// finds the old content or the whole new one. Owner and mode are set before the rename, so the new
// file does not appear under rel with the wrong ones.
base::Result<void> writeFile(const sys::Beneath& dir, const std::string& rel,
                             std::string_view content, mode_t mode, uid_t uid, gid_t gid) {
  const std::string parent = sys::DirOf(rel);
  const std::string tmp = std::string(sys::kTempPrefix) + QM_TRY(randHex(8));
  // The temporary file shares the target's directory: rel "a/b" gives "a/" plus the temporary
  // name, and a rel whose parent is "." gives the bare name.
  const std::string tmp_rel = parent == "." ? tmp : parent + "/" + tmp;
  // Mode 0600 keeps the content private until the final owner and mode are set, and Existing::Fail
  // refuses a name that is already taken.
  base::unique_fd fd = QM_TRY(dir.Create(tmp_rel, 0600, sys::Beneath::Existing::Fail));
  // The result of the clean-up is dropped so that the caller gets the error that caused it.
  auto fail = [&](base::Error e) -> base::Result<void> {
    (void)dir.Remove(tmp_rel);
    return e;
  };
  if (auto w = base::write_all(fd.get(), content, dir.Show(tmp_rel)); !w) {
    return fail(std::move(w).error());
  }
  // A uid of -1 leaves the owner alone, and gid is then ignored too. This comes before fchmod
  // because a change of owner can clear the set-id bits.
  if (uid != static_cast<uid_t>(-1) && ::fchown(fd.get(), uid, gid) != 0) {
    return fail(base::Error::os("chown", dir.Show(tmp_rel), errno));
  }
  if (::fchmod(fd.get(), mode) != 0)
    return fail(base::Error::os("chmod", dir.Show(tmp_rel), errno));
  // The data must be on disk before the rename, or a crash could leave rel naming an incomplete
  // file.
  if (::fsync(fd.get()) != 0) return fail(base::Error::os("sync", dir.Show(tmp_rel), errno));
  fd.reset();
  if (auto r = dir.Rename(tmp_rel, dir, rel); !r) return fail(std::move(r).error());
  return base::ok();
}

// Checks and changes go through one descriptor, so they concern the same file even if rel is
// replaced meanwhile.
base::Result<void> pagePerms(const sys::Beneath& dir, const std::string& rel, uid_t uid,
                             gid_t gid) {
  base::unique_fd fd = QM_TRY(dir.Open(rel, O_RDONLY, sys::FileType::Regular));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::os("stat", dir.Show(rel), errno);
  // A second name elsewhere could be a file of root's that the account linked in.
  if (st.st_nlink != 1) {
    return base::Error(fmt::format("refusing {}: it has other names", dir.Show(rel)));
  }
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd.get(), uid, gid) != 0) {
    return base::Error::os("chown", dir.Show(rel), errno);
  }
  // The mask takes in the set-id and sticky bits, so 04640 is reset to 0640 just as 0644 is.
  if ((st.st_mode & 07777) != 0640 && ::fchmod(fd.get(), 0640) != 0) {
    return base::Error::os("chmod", dir.Show(rel), errno);
  }
  return base::ok();
}

base::Result<std::string> readFile(const sys::Beneath& dir, const std::string& rel) {
  base::unique_fd fd = QM_TRY(dir.Open(rel, O_RDONLY, sys::FileType::Regular));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::os("read", dir.Show(rel), errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size is checked after each block: exactly 8 MiB passes, and at most 64 KiB more is held
    // before the read fails.
    if (out.size() > (8u << 20))
      return base::Error(fmt::format("read {}: file too large", dir.Show(rel)));
  }
  return out;
}

// Any Lstat error gives false, so false does not prove that the entry is missing.
bool exists(const sys::Beneath& dir, const std::string& rel) {
  return dir.Lstat(rel).ok();
}

// Best effort: failures are passed over. Only direct entries are judged, each by its own mtime.
// With an age of 3600 s at time 10000 the cutoff is 6400: an mtime of 6399 goes, 6400 stays.
void removeOlder(const sys::Beneath& dir, std::chrono::seconds age) {
  auto list = names(dir.Fd(), dir.Path());
  if (!list) return;
  const std::time_t cutoff = std::time(nullptr) - age.count();
  for (const std::string& n : *list) {
    auto st = dir.Lstat(n);
    if (!st || st->st_mtime >= cutoff) continue;
    if (S_ISDIR(st->st_mode)) {
      (void)removeTree(dir, n);
    } else {
      (void)dir.Remove(n);
    }
  }
}

// The buffer fits the largest digest; len gives the 32 bytes used here, which become 64 hex
// digits.
std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return base::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// n counts random bytes, so the text has 2n digits.
base::Result<std::string> randHex(size_t n) {
  return base::hex_encode(QM_TRY(base::random_bytes(n)));
}

base::Result<std::string> randToken(size_t n) {
  return base::base64url_encode(QM_TRY(base::random_bytes(n)));
}

// Wants exactly three parts of one to three characters. A leading sign counts towards the three:
// "8.10.2" and "+12.0.1" pass, "1000.1.1" and "+.1.1" do not.
bool regexpVersion(std::string_view version) {
  auto parts = base::split(version, ".");
  if (parts.size() != 3) return false;
  for (std::string_view p : parts) {
    if (p.empty() || p.size() > 3) return false;
    if (p[0] == '+' || p[0] == '-') p.remove_prefix(1);
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

// Trimming first drops leading blank lines, so the result is not empty unless the whole text is
// blank. The limit of 200 counts bytes.
std::string firstLine(std::string_view text) {
  std::string t = base::trim_space(text);
  if (size_t nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
  if (t.size() > 200) t.resize(200);
  return t;
}

}  // namespace internal

base::Result<SessionRequest> ParseSessionRequest(std::string_view payload) {
  SessionRequest req;
  // An empty payload is read as an empty object, so the checks below see the fields' defaults.
  if (payload.empty()) payload = "{}";
  if (auto r = json::decode_strict(payload, req); !r) {
    return base::wrap("invalid payload", std::move(r).error());
  }
  // The two sides are equal when both owner and global are given or neither is, so exactly one of
  // them passes.
  if (req.global == !req.owner.empty()) return base::Error("pass either owner or global");
  // The length 7 is given because the set contains a NUL, at which a plain C string would end.
  if (req.global && req.db.find_first_of(std::string_view("\r\n\0`'\\/", 7)) != std::string::npos) {
    return base::Error("invalid database name");
  }
  return req;
}

base::Result<std::string> TokenFileName(std::string_view token) {
  // 32 bytes make 43 characters of unpadded base64url: 256 bits at six bits each, rounded up.
  bool ok = token.size() == 43;
  for (char c : token) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  }
  if (!ok) return base::Error("invalid token");
  // The file is named by the token's hash, so a directory listing does not reveal the token.
  return internal::sha256Hex(token) + ".json";
}

}  // namespace quillmar::pma
