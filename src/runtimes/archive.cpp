// Downloading a runtime archive and unpacking it beneath a fresh directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "runtimes/runtimes.h"

namespace quillmar::runtimes::internal {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

int openat2_beneath(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

template <class F>
int retry_eintr(F f) {
  for (;;) {
    int rc = f();
    if (rc == 0 || errno != EINTR) return rc;
  }
}

// Splits a cleaned relative path into its directory part ("" at the top) and its last element.
std::pair<std::string, std::string> split_last(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

class Unpacker {
 public:
  Unpacker(std::string dir, int root) : dir_(std::move(dir)), root_(root) {}

  std::string full(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }

  // Opens the directory rel beneath the root, making missing directories (0755) on the way.
  // Links met on the way are followed only while they stay beneath the root.
  base::Result<base::unique_fd> dir(const std::string& rel, bool create) const {
    if (rel.empty()) return base::unique_fd(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    base::unique_fd fd(openat2_beneath(root_, rel, O_RDONLY | O_DIRECTORY));
    if (fd) return fd;
    if (errno != ENOENT || !create) return base::Error::os("open", full(rel), errno);

    auto parts = base::split(rel, "/");
    base::unique_fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    std::string prefix;
    for (const auto& part : parts) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      base::unique_fd next(openat2_beneath(root_, prefix, O_RDONLY | O_DIRECTORY));
      if (!next && errno == ENOENT) {
        if (retry_eintr([&] { return ::mkdirat(cur.get(), part.c_str(), 0755); }) != 0 &&
            errno != EEXIST) {
          return base::Error::os("mkdir", full(prefix), errno);
        }
        next.reset(openat2_beneath(root_, prefix, O_RDONLY | O_DIRECTORY));
      }
      if (!next) return base::Error::os("open", full(prefix), errno);
      cur = std::move(next);
    }
    return cur;
  }

 private:
  std::string dir_;
  int root_;
};

base::Result<void> copy_member(archive* ar, int fd, const std::string& path, int64_t size) {
  char buf[65536];
  int64_t left = size;
  while (left > 0) {
    la_ssize_t n =
        archive_read_data(ar, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0) return base::Error(archive_error_string(ar));
    if (n == 0) return base::Error("unexpected EOF");
    QM_CHECK(base::write_all(fd, std::string_view(buf, static_cast<size_t>(n)), path));
    left -= n;
  }
  return base::ok();
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> out;
  for (const auto& part : base::split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = base::join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string stripTop(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = name.substr(slash + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return "";
  for (const auto& part : base::split(rest, "/")) {
    if (part == "..") return "../";
  }
  return cleanPath(rest);
}

base::Result<std::string> download(const base::Context& ctx, const fetch::Transport& transport,
                                   std::string_view url, const std::string& path,
                                   const Limits& limits) {
  QM_CHECK(fetch::CheckURL(url));
  fetch::Client client(fetch::ClientOptions{transport, std::chrono::nanoseconds::zero(), 5, true});
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  base::unique_fd fd;
  std::optional<base::Error> failure;
  int64_t total = 0;
  bool too_large = false;

  auto create = [&]() -> bool {
    if (fd) return true;
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) failure = base::Error::os("open", path, errno);
    return static_cast<bool>(fd);
  };
  auto resp = client.Do(ctx, url, [&](std::string_view chunk) {
    if (!create()) return false;
    if (total + static_cast<int64_t>(chunk.size()) > limits.max_download) {
      too_large = true;
      return false;
    }
    total += static_cast<int64_t>(chunk.size());
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    if (auto w = base::write_all(fd.get(), chunk, path); !w) {
      failure = std::move(w).error();
      return false;
    }
    return true;
  });
  if (!resp) return std::move(resp).error();
  if (resp->status != 200)
    return base::Error(fmt::format("download {}: HTTP {}", url, resp->status));
  if (!failure) create();
  if (failure) return *failure;
  if (too_large) {
    return base::Error(fmt::format("download is larger than {} MB", limits.max_download >> 20));
  }
  if (::close(fd.release()) != 0) return base::Error::os("close", path, errno);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest, &n);
  return hex(digest, n);
}

base::Result<void> extract(const std::string& archive_path, const std::string& dir,
                           const Limits& limits) {
  base::unique_fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Error::os("open", archive_path, errno);
  unsigned char magic[2] = {0, 0};
  if (::pread(in.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return base::Error("gzip: invalid header");
  }
  std::unique_ptr<archive, int (*)(archive*)> ar(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(ar.get());
  archive_read_support_format_tar(ar.get());
  if (archive_read_open_fd(ar.get(), in.get(), 65536) != ARCHIVE_OK) {
    return base::Error(archive_error_string(ar.get()));
  }

  if (::mkdir(dir.c_str(), 0700) != 0) return base::Error::os("mkdir", dir, errno);
  base::unique_fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::Error::os("open", dir, errno);
  Unpacker up(dir, root.get());

  int64_t members = 0;
  int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Error(archive_error_string(ar.get()));

    if (++members > limits.max_members) return base::Error("too many files in the archive");
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const std::string rel = stripTop(name);
    if (rel.empty()) continue;
    const std::string dest = cleanPath(dir + "/" + rel);
    if (dest != dir && !dest.starts_with(dir + "/")) {
      return base::Error(fmt::format("unsafe path {}", base::quote(name)));
    }
    const std::string dest_rel = dest == dir ? "" : dest.substr(dir.size() + 1);
    auto [parent_rel, leaf] = split_last(dest_rel);
    const mode_t perm = archive_entry_perm(entry) & 0755;
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);

    if (hardlink != nullptr) {
      base::unique_fd parent = QM_TRY(up.dir(parent_rel, true));
      const std::string old_rel = stripTop(hardlink);
      const std::string old_path = cleanPath(dir + "/" + old_rel);
      if (old_rel.empty() || !old_path.starts_with(dir + "/")) {
        return base::Error(fmt::format("unsafe hard link {}", base::quote(name)));
      }
      auto [old_parent_rel, old_leaf] = split_last(old_path.substr(dir.size() + 1));
      auto old_parent = up.dir(old_parent_rel, false);
      struct stat st {};
      if (!old_parent ||
          ::fstatat(old_parent->get(), old_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        return base::Error(fmt::format("hard link {} to a missing file", base::quote(name)));
      }
      if (retry_eintr([&] {
            return ::linkat(old_parent->get(), old_leaf.c_str(), parent.get(), leaf.c_str(), 0);
          }) != 0) {
        return base::Error(fmt::format("link {} {}: {}", old_path, dest, base::errno_text(errno)));
      }
      continue;
    }

    switch (type) {
      case AE_IFREG: {
        int64_t size = archive_entry_size(entry);
        total += size;
        if (total > limits.max_file_bytes) return base::Error("the archive is too large");
        base::unique_fd parent = QM_TRY(up.dir(parent_rel, true));
        base::unique_fd out(openat2_beneath(parent.get(), leaf,
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm | 0400));
        if (!out) return base::Error::os("open", dest, errno);
        // The bits are exact, whatever the umask.
        if (::fchmod(out.get(), perm | 0400) != 0) return base::Error::os("chmod", dest, errno);
        QM_CHECK(copy_member(ar.get(), out.get(), dest, size));
        if (::close(out.release()) != 0) return base::Error::os("close", dest, errno);
        break;
      }
      case AE_IFLNK: {
        const char* raw_target = archive_entry_symlink(entry);
        const std::string target = raw_target != nullptr ? raw_target : "";
        const std::string parent_path = parent_rel.empty() ? dir : dir + "/" + parent_rel;
        const std::string resolved = cleanPath(parent_path + "/" + target);
        if (target.starts_with('/') || (resolved != dir && !resolved.starts_with(dir + "/"))) {
          return base::Error(
              fmt::format("unsafe link {} -> {}", base::quote(name), base::quote(target)));
        }
        base::unique_fd parent = QM_TRY(up.dir(parent_rel, true));
        if (retry_eintr([&] { return ::symlinkat(target.c_str(), parent.get(), leaf.c_str()); }) !=
            0) {
          return base::Error(
              fmt::format("symlink {} {}: {}", target, dest, base::errno_text(errno)));
        }
        break;
      }
      case AE_IFDIR: {
        base::unique_fd d = QM_TRY(up.dir(dest_rel, true));
        (void)::fchmod(d.get(), 0755);
        break;
      }
      default:
        break;  // devices, pipes and the like are not unpacked
    }
  }
  return base::ok();
}

}  // namespace quillmar::runtimes::internal
