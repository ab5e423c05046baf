// Reading the .htaccess files beneath a site's document root. The tree belongs to the account
// owner and the reader runs as root: every open is resolved beneath a handle without following
// links, files are opened non-blocking and must be regular, and depth, directory count and file
// size are capped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/paths.h"
#include "htaccess/read.h"
#include "sys/beneath.h"

namespace quillmar::htaccess {

namespace internal {

bool skipped(std::string_view name) {
  return name == "node_modules" || name == ".git" || name == ".svn" || name == ".hg";
}

base::Result<std::string> readAt(int dir, const std::string& name) {
  base::unique_fd fd(sys::OpenBeneath(dir, name, O_RDONLY, 0, sys::Links::Refuse));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return base::Error("a symbolic link");
    return base::Error::os("open", name, err);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Error::os("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  if (st.st_size > kMaxFileSize) return base::Error("larger than 256 KiB");
  // Read to the end, so that a file that grew since the check is cut at the limit.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (out.size() < static_cast<size_t>(kMaxFileSize)) {
    ssize_t n =
        ::read(fd.get(), buf, std::min(sizeof buf, static_cast<size_t>(kMaxFileSize) - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::os("read", name, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace internal

namespace {

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of an open directory in its own order, or nothing when it cannot be listed to its
// end.
std::optional<std::vector<DirEntry>> list(int dirfd) {
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), dir});
  }
  int err = errno;
  closedir(d);
  if (err != 0) return std::nullopt;
  return out;
}

std::string fileName(std::string_view path) {
  return path.empty() ? "/.htaccess" : fmt::format("/{}/.htaccess", path);
}

std::string dirName(std::string_view path) {
  return path.empty() ? "/" : fmt::format("/{}/", path);
}

// The record of a directory whose rules are not known: closed to every request, with the reason.
Dir closed(const std::string& path, std::string warning) {
  Dir d;
  d.Path = path;
  d.Access = Decision{{}, false};
  d.Warnings.push_back(std::move(warning));
  return d;
}

Dir notRead(const std::string& path, std::string_view why) {
  return closed(path, fmt::format("{}: not read ({}); access is denied", fileName(path), why));
}

Dir notSearched(const std::string& path, std::string_view why) {
  return closed(path, fmt::format("{}: not searched for .htaccess files ({}); access is denied",
                                  dirName(path), why));
}

}  // namespace

base::Result<std::vector<Dir>> Read(const std::string& home, const std::string& docroot,
                                    const std::string& password_dir) {
  return internal::readLimited(home, docroot, password_dir, kMaxDirs);
}

base::Result<std::vector<Dir>> internal::readLimited(const std::string& home,
                                                     const std::string& docroot,
                                                     const std::string& password_dir,
                                                     size_t dir_limit) {
  std::string chome = base::paths::clean(home);
  std::string croot = base::paths::clean(docroot);
  auto rel = base::paths::relative(chome, croot);
  if (!rel || *rel == ".." || rel->starts_with("../"))
    return base::Error(fmt::format("document root {} is outside {}", docroot, home));

  base::unique_fd homefd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homefd) return base::Error::os("open", home, errno);
  base::unique_fd rootfd;
  if (*rel == ".") {
    rootfd.reset(fcntl(homefd.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    rootfd.reset(
        sys::OpenBeneath(homefd.get(), *rel, O_RDONLY | O_DIRECTORY, 0, sys::Links::Refuse));
  }
  if (!rootfd) {
    int err = errno;
    if (err == ENOENT) return std::vector<Dir>{};
    return base::Error(fmt::format("open {}: {}", docroot, base::errno_text(err)),
                       base::Error::from_errno(err));
  }
  homefd.reset();

  // Directories waiting to be read keep only their path: each is opened beneath the document
  // root's handle when its turn comes, so the walk holds two handles whatever the tree's width.
  //
  // A .htaccess file that is not honoured (too large, not a regular file, unreadable, in a
  // directory passed over by name, too deep, or beyond the directory limit) closes its directory
  // to everyone: leaving it open would serve what the file may protect. Directories passed over
  // are still listed, after the rest of the site and within the same directory limit, to find
  // such files; one that cannot be looked into is closed as well. A passed-over directory that
  // holds no .htaccess stays as it is.
  struct Item {
    std::string path;
    int depth = 0;
    std::string passed;  // why its .htaccess files are not read; empty when they are
  };
  std::vector<Dir> out;
  std::vector<Item> stack{Item{"", 0, {}}};
  std::vector<Item> passed;
  size_t finished = 0;
  const std::string too_deep =
      fmt::format("more than {} directories below the document root", kMaxDepth);
  const std::string too_many = fmt::format("more than {} directories", dir_limit);
  while (!stack.empty() || !passed.empty()) {
    const bool reading = !stack.empty();
    auto& from = reading ? stack : passed;
    Item it = std::move(from.back());
    from.pop_back();
    if (!reading && finished >= dir_limit) {
      out.push_back(notSearched(it.path, too_many));
      continue;
    }
    base::unique_fd dirfd;
    if (it.path.empty()) {
      dirfd.reset(fcntl(rootfd.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      dirfd.reset(
          sys::OpenBeneath(rootfd.get(), it.path, O_RDONLY | O_DIRECTORY, 0, sys::Links::Refuse));
    }
    if (!dirfd) {
      // Removed or replaced by a file since it was listed: no directory is served there.
      // Replaced by a link, or any other failure: what it holds is not known.
      int err = errno;
      if (err != ENOENT && err != ENOTDIR)
        out.push_back(notSearched(it.path, base::errno_text(err)));
      continue;
    }
    ++finished;
    auto entries = list(dirfd.get());
    if (!entries) {
      out.push_back(notSearched(it.path, "cannot be listed"));
      continue;
    }
    for (auto& e : *entries) {
      if (e.name == ".htaccess") {
        if (!it.passed.empty()) {
          out.push_back(notRead(it.path, it.passed));
          continue;
        }
        auto text = internal::readAt(dirfd.get(), e.name);
        if (text) {
          std::vector<int> unnamed;
          auto nodes = Parse(*text, &unnamed);
          out.push_back(Evaluate(it.path, nodes, password_dir, unnamed));
        } else if (!base::is_errno(text.error(), ENOENT)) {
          out.push_back(notRead(it.path, text.error().message()));
        }
        continue;
      }
      if (!e.dir) continue;
      Item next{it.path.empty() ? e.name : it.path + "/" + e.name, it.depth + 1, it.passed};
      if (next.passed.empty()) {
        if (internal::skipped(e.name)) {
          next.passed = "inside " + e.name;
        } else if (it.depth >= kMaxDepth) {
          next.passed = too_deep;
        } else if (stack.size() + finished >= dir_limit) {
          next.passed = too_many;
        }
      }
      (next.passed.empty() ? stack : passed).push_back(std::move(next));
    }
  }
  std::sort(out.begin(), out.end(), [](const Dir& a, const Dir& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace quillmar::htaccess
