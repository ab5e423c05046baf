#include "backup/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quillmar::backup::internal {

using base::Error;
using base::Result;

namespace {

bool leavesRoot(std::string_view cleaned) {
  return cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with('/');
}

// Nine tenths of what unprivileged users may still write on dest's file system; 0 when unknown.
std::int64_t archiveFreeBudget(const std::string& dest) {
  struct statvfs st {};
  if (::statvfs(dest.c_str(), &st) != 0) return 0;
  const auto free_bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  const auto nine_tenths = free_bytes * 9 / 10;
  return nine_tenths > static_cast<unsigned __int128>(INT64_MAX)
             ? INT64_MAX
             : static_cast<std::int64_t>(nine_tenths);
}

template <typename F>
int retryEintr(F f) {
  int rc;
  do {
    rc = f();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Error memberError(std::string_view what, std::string_view name, const Error& cause) {
  return Error(fmt::format("{} {}: {}", what, base::quote(name), cause.message()), cause);
}

// What a member the restore does not make is, for its note.
std::string_view kindOf(char type) {
  switch (type) {
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a named pipe";
    case '?':
      return "a socket";
    default:
      return "a special file";
  }
}

// Writes the data of the regular-file member m, which r has just read, to a new file leaf below
// parent (shown in errors), with the member's permission bits and time. A failure removes the
// file.
Result<void> writeMemberFile(archive::Reader& r, const archive::Member& m,
                             const sys::Beneath& parent, const std::string& leaf,
                             const std::string& shown, std::vector<char>& buf) {
  base::unique_fd out(::openat(parent.Fd(), leaf.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return memberError("create archive file", m.name, Error::os("open", shown, errno));
  auto fail = [&](std::string_view what, const Error& cause) {
    (void)::unlinkat(parent.Fd(), leaf.c_str(), 0);
    return memberError(what, m.name, cause);
  };
  auto copied = r.CopyData(out.get(), shown, buf);
  if (!copied) return fail("write archive file", copied.error());
  if (*copied != m.size) {
    return fail("write archive file", Error(fmt::format("copied {} of {} bytes", *copied, m.size)));
  }
  if (::fchmod(out.get(), static_cast<mode_t>(m.perm & 0777)) != 0) {
    return fail("write archive file", Error::os("chmod", shown, errno));
  }
  if (m.mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, *m.mtime};
    if (::futimens(out.get(), times) != 0) {
      return fail("write archive file", Error::os("utimes", shown, errno));
    }
  }
  if (::close(out.release()) != 0) {
    return fail("close archive file", Error::os("close", shown, errno));
  }
  return base::ok();
}

Error missingTarget(std::string_view name) {
  return Error(
      fmt::format("hardlink {} must target a previously extracted regular file inside the archive",
                  base::quote(name)));
}

// Hard links whose names the filter takes but whose target it leaves out (tar stores a file with
// two names once, under the first name it met; the other name is a link to that one), by target.
struct OrphanLink {
  std::string rel;   // cleaned
  std::string name;  // as stored
};
struct OrphanTarget {
  std::int64_t before = 0;  // the position of the first link to it among all members
  std::vector<OrphanLink> links;
  bool written = false;
};
using Orphans = std::map<std::string, OrphanTarget>;

// The second read of the archive, for links whose target was left out: the target's data is
// written under the first link's name, as a new file, and the other names are linked to that
// file. A target is the last regular-file member of its name before the first link to it;
// without one the link fails as any link to nothing extracted does. Nothing links to a file this
// pass did not make.
Result<void> fillOrphans(int in, const sys::Beneath& root, Orphans& orphans, std::int64_t& bytes,
                         std::int64_t max_bytes, std::vector<char>& buf) {
  if (::lseek(in, 0, SEEK_SET) != 0) return Error::os("seek", "archive", errno);
  auto reader = archive::Reader::Open(in, archive::Format::TarGz);
  if (!reader) return Error("open gzip stream: " + reader.error().message(), reader.error());
  std::int64_t last = 0;
  for (const auto& [target, t] : orphans) last = std::max(last, t.before);
  for (std::int64_t index = 0; index < last; ++index) {
    auto next = reader->Next();
    if (!next) return Error("read tar entry: " + next.error().message(), next.error());
    if (!next->has_value()) break;
    const archive::Member& m = **next;
    const std::string rel = QM_TRY(safeArchiveRelativePath(m.name));
    auto it = orphans.find(rel);
    if (it == orphans.end() || index >= it->second.before) continue;
    OrphanTarget& t = it->second;
    const OrphanLink& first = t.links.front();
    auto parent = ensureArchiveParent(root, first.rel);
    if (!parent) return memberError("prepare parent for archive entry", first.name, parent.error());
    const std::string leaf = relLeaf(first.rel);
    // A later member of the target's name is what the link names.
    if (t.written && ::unlinkat(parent->Fd(), leaf.c_str(), 0) != 0) {
      return memberError("create archive hardlink", first.name,
                         Error::os("unlink", root.Show(first.rel), errno));
    }
    t.written = false;
    if (m.type != '0') continue;
    if (m.size < 0) {
      return Error(fmt::format("archive entry {} has an invalid size", base::quote(m.name)));
    }
    if (m.size > max_bytes - bytes) return Error("archive does not fit in the free disk space");
    bytes += m.size;
    QM_CHECK(writeMemberFile(*reader, m, *parent, leaf, root.Show(first.rel), buf));
    t.written = true;
  }
  for (const auto& [target, t] : orphans) {
    if (!t.written) return missingTarget(t.links.front().name);
    for (std::size_t i = 1; i < t.links.size(); ++i) {
      if (auto parent = ensureArchiveParent(root, t.links[i].rel); !parent) {
        return memberError("prepare parent for archive entry", t.links[i].name, parent.error());
      }
      if (auto linked = root.Link(t.links.front().rel, t.links[i].rel); !linked) {
        return memberError("create archive hardlink", t.links[i].name, linked.error());
      }
    }
  }
  return base::ok();
}

}  // namespace

Result<std::string> safeArchiveRelativePath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.starts_with('/')) {
    return Error(fmt::format("invalid absolute or empty archive path {}", base::quote(name)));
  }
  for (std::string_view part : base::split(name, "/")) {
    if (part == "..") {
      return Error(fmt::format("archive path traversal rejected for {}", base::quote(name)));
    }
  }
  std::string cleaned = base::paths::clean(name);
  if (leavesRoot(cleaned)) {
    return Error(fmt::format("archive path traversal rejected for {}", base::quote(name)));
  }
  return cleaned;
}

Result<void> validateArchiveSymlinkTarget(std::string_view name, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos || target.starts_with('/')) {
    return Error("empty or absolute link target");
  }
  const std::string resolved = base::paths::clean(relDir(name) + "/" + std::string(target));
  if (leavesRoot(resolved)) return Error("link target escapes extraction root");
  return base::ok();
}

Result<sys::Beneath> ensureArchiveParent(const sys::Beneath& root, std::string_view name) {
  const std::string dir = relDir(name);
  sys::Beneath cur = QM_TRY(root.Dir("."));
  if (dir == ".") return cur;
  for (std::string_view part : base::split(dir, "/")) {
    if (part.empty() || part == "." || part == "..") return Error("invalid parent component");
    const std::string comp(part);
    const std::string shown = cur.Show(comp);
    if (retryEintr([&] { return ::mkdirat(cur.Fd(), comp.c_str(), 0700); }) != 0 &&
        errno != EEXIST) {
      return Error::os("mkdir", shown, errno);
    }
    // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY then refuses: what is held
    // is the folder that was examined, even if the name is swapped in between.
    base::unique_fd fd(
        ::openat(cur.Fd(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error(fmt::format("parent component {} is not a real directory", base::quote(comp)));
    }
    cur = sys::Beneath(std::move(fd), shown);
  }
  return cur;
}

Result<void> extractTarGz(const std::string& archive, const std::string& dest,
                          std::int64_t max_entries, std::int64_t max_bytes,
                          const ArchiveFilter& filter, ExtractNotes* notes) {
  if (max_entries <= 0) max_entries = kArchiveMaxEntries;
  if (const std::int64_t budget = archiveFreeBudget(dest);
      budget > 0 && (max_bytes <= 0 || max_bytes > budget)) {
    max_bytes = budget;
  }
  if (max_bytes <= 0) max_bytes = kArchiveFallbackBytes;

  const std::string root_path = base::paths::clean(dest);
  struct stat dst {};
  if (::lstat(root_path.c_str(), &dst) != 0) return Error::os("lstat", root_path, errno);
  if (!S_ISDIR(dst.st_mode)) return Error("extraction destination is not a real directory");
  base::unique_fd root_fd(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return Error("extraction destination is not a real directory");
    }
    return Error::os("open", root_path, errno);
  }
  const sys::Beneath root(std::move(root_fd), root_path);

  base::unique_fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::os("open", archive, errno);
  auto reader = archive::Reader::Open(in.get(), archive::Format::TarGz);
  if (!reader) return Error("open gzip stream: " + reader.error().message(), reader.error());

  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  std::unordered_set<std::string> files;
  std::map<std::string, mode_t> dir_modes;
  std::map<std::string, struct timespec> dir_times;
  std::vector<char> buf;
  Orphans orphans;

  std::string held_dir;
  std::optional<sys::Beneath> held_parent;
  for (std::int64_t index = 0;; ++index) {
    auto next = reader->Next();
    if (!next) return Error("read tar entry: " + next.error().message(), next.error());
    if (!next->has_value()) break;
    const archive::Member& m = **next;
    const std::string rel = QM_TRY(safeArchiveRelativePath(m.name));
    if (filter && rel != "." && !filter(rel)) continue;
    if (++entries > max_entries) {
      return Error(fmt::format("archive has more than {} entries", max_entries));
    }
    if (m.type == '0') {
      if (m.size < 0) {
        return Error(fmt::format("archive entry {} has an invalid size", base::quote(m.name)));
      }
      if (m.size > max_bytes - bytes) return Error("archive does not fit in the free disk space");
      bytes += m.size;
    }
    if (rel == ".") {
      if (m.type == '5') continue;
      return Error(
          fmt::format("archive entry {} resolves to extraction root", base::quote(m.name)));
    }
    if (!sys::IsLocal(rel)) {
      return Error(
          fmt::format("archive entry {} escapes extraction directory", base::quote(m.name)));
    }
    // Members come folder by folder: the handle of the last parent is kept while the next
    // member's folder is the same one. Nothing removes or replaces a folder made here.
    if (const std::string dir = relDir(rel); !held_parent || dir != held_dir) {
      auto made = ensureArchiveParent(root, rel);
      if (!made) return memberError("prepare parent for archive entry", m.name, made.error());
      held_parent.emplace(std::move(*made));
      held_dir = dir;
    }
    const sys::Beneath* parent = &*held_parent;
    const std::string leaf = relLeaf(rel);
    const std::string shown = root.Show(rel);

    switch (m.type) {
      case '0':
        QM_CHECK(writeMemberFile(*reader, m, *parent, leaf, shown, buf));
        files.insert(rel);
        break;
      case '1': {
        auto target = safeArchiveRelativePath(m.link);
        // The file comes back under this name from the target's data, read again once this
        // pass is over.
        if (target && *target != "." && filter && !filter(*target)) {
          OrphanTarget& t = orphans[*target];
          if (t.links.empty()) t.before = index;
          t.links.push_back({rel, m.name});
          break;
        }
        if (!target || *target == "." || !files.contains(*target)) return missingTarget(m.name);
        auto st = root.Lstat(*target);
        if (!st || !S_ISREG(st->st_mode)) {
          return Error(fmt::format("hardlink {} target is not a previously extracted regular file",
                                   base::quote(m.name)));
        }
        if (auto linked = root.Link(*target, rel); !linked) {
          return memberError("create archive hardlink", m.name, linked.error());
        }
        break;
      }
      case '2': {
        if (auto ok = validateArchiveSymlinkTarget(rel, m.link); !ok) {
          // An empty or NUL-holding target is never made.
          const bool named = !m.link.empty() && m.link.find('\0') == std::string::npos;
          if (notes == nullptr) return memberError("unsafe symlink", m.name, ok.error());
          if (!named || !notes->keep_links || !notes->keep_links(rel)) {
            notes->skipped.push_back(fmt::format("skipped link {} -> {}: {}", base::quote(m.name),
                                                 base::quote(m.link), ok.error().message()));
            notes->skipped_names.push_back(rel);
            break;
          }
        }
        if (retryEintr([&] { return ::symlinkat(m.link.c_str(), parent->Fd(), leaf.c_str()); }) !=
            0) {
          return memberError("create archive symlink", m.name,
                             Error::os("symlink " + m.link, shown, errno));
        }
        if (m.mtime) (void)parent->SetMtime(leaf, *m.mtime);
        break;
      }
      case '5': {
        if (retryEintr([&] { return ::mkdirat(parent->Fd(), leaf.c_str(), 0700); }) != 0 &&
            errno != EEXIST) {
          return memberError("create archive directory", m.name, Error::os("mkdir", shown, errno));
        }
        struct stat st {};
        if (::fstatat(parent->Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Error::os("lstat", shown, errno);
        }
        if (!S_ISDIR(st.st_mode)) {
          return Error(fmt::format("archive directory {} conflicts with a non-directory",
                                   base::quote(m.name)));
        }
        dir_modes[rel] = static_cast<mode_t>((m.perm & 0777) | 0700);
        if (m.mtime) dir_times[rel] = *m.mtime;
        break;
      }
      default:
        if (notes == nullptr) {
          return Error(fmt::format("unsupported archive entry type {} for {}",
                                   static_cast<int>(static_cast<unsigned char>(m.type)),
                                   base::quote(m.name)));
        }
        notes->skipped.push_back(
            fmt::format("skipped {}: {} is not restored", base::quote(m.name), kindOf(m.type)));
        notes->skipped_names.push_back(rel);
        break;
    }
  }
  if (!orphans.empty()) QM_CHECK(fillOrphans(in.get(), root, orphans, bytes, max_bytes, buf));
  for (const auto& [rel, mode] : dir_modes) {
    if (auto set = root.Chmod(rel, mode); !set) {
      return Error("set archive directory permissions: " + set.error().message(), set.error());
    }
  }
  // Folders take their times last, once nothing more is written into them.
  for (const auto& [rel, mtime] : dir_times) (void)root.SetMtime(rel, mtime);
  return base::ok();
}

}  // namespace quillmar::backup::internal
