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
  if (!fd) return base::Error::os("open", name, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Error::os("stat", name, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > maxFileSize)
    return base::Error("not a regular file or too large");
  // Read to the end, so that a file that grew since the check is cut at the limit.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (out.size() < static_cast<size_t>(maxFileSize)) {
    ssize_t n =
        ::read(fd.get(), buf, std::min(sizeof buf, static_cast<size_t>(maxFileSize) - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::os("read", name, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace internal

namespace {

struct entry {
  std::string name;
  bool dir = false;
};

// The entries of an open directory in its own order; a listing error ends the list.
std::vector<entry> list(int dirfd) {
  std::vector<entry> out;
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(entry{std::string(name), dir});
  }
  closedir(d);
  return out;
}

}  // namespace

base::Result<std::vector<Dir>> Read(const std::string& home, const std::string& docroot,
                                    const std::string& passwordDir) {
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
  struct item {
    std::string path;
    int depth = 0;
  };
  std::vector<Dir> out;
  std::vector<item> stack{item{"", 0}};
  size_t finished = 0;
  while (!stack.empty()) {
    item it = std::move(stack.back());
    stack.pop_back();
    base::unique_fd dirfd;
    if (it.path.empty()) {
      dirfd.reset(fcntl(rootfd.get(), F_DUPFD_CLOEXEC, 0));
    } else {
      dirfd.reset(
          sys::OpenBeneath(rootfd.get(), it.path, O_RDONLY | O_DIRECTORY, 0, sys::Links::Refuse));
    }
    if (!dirfd) continue;  // replaced by a link or removed since it was listed
    for (auto& e : list(dirfd.get())) {
      if (e.name == ".htaccess") {
        auto text = internal::readAt(dirfd.get(), e.name);
        if (text) out.push_back(Evaluate(it.path, Parse(*text), passwordDir));
        continue;
      }
      if (!e.dir || internal::skipped(e.name) || it.depth >= maxDepth ||
          stack.size() + finished + 1 >= maxDirs)
        continue;
      stack.push_back(item{it.path.empty() ? e.name : it.path + "/" + e.name, it.depth + 1});
    }
    ++finished;
  }
  std::sort(out.begin(), out.end(), [](const Dir& a, const Dir& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace quillmar::htaccess
