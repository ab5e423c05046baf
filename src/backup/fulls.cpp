// The area of full archives at a destination: rclone's calls, seals, and retention over archives.
//
// A full archive is a restore point only when it is whole. This agent uploads an archive under a
// hidden part name and renames it once rclone has checked its size (S3 makes an object only once
// its upload completes), then seals it: an empty file beside it whose name holds the archive's
// size. Agents before that wrote the archive under its final name as the bytes came, and an
// upload cut off there left a piece that looks like any other archive. An archive without a seal
// is therefore no restore point until it has been read through to its end: the backup run of the
// account does that once, before retention counts it, and seals it or marks it as cut off.
// Retention counts whole archives only. A cut-off one stays while it is newer than the archives
// retention keeps (what it holds may still be of use to someone who reads it by hand) and goes
// with the others once it falls out of their window.
#include "backup/fulls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/strings.h"

extern char** environ;

namespace quillmar::backup::internal {

using base::Error;
using namespace std::chrono_literals;

execx::Cmd rcloneCmd(const std::string& config, std::vector<std::string> args,
                     std::chrono::nanoseconds timeout) {
  execx::Cmd c{.Name = "rclone", .Args = {"--config", config}, .Timeout = timeout};
  c.Args.insert(c.Args.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  c.Args.insert(c.Args.end(), kRcloneLimits.begin(), kRcloneLimits.end());
  c.Env = rcloneEnv();
  return c;
}

std::vector<std::string> rcloneEnv() {
  std::vector<std::string> out = engineEnv();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !entry.starts_with("AWS_")) continue;
    out.push_back(std::string(entry.substr(0, eq + 1)));
  }
  return out;
}

bool atomicFulls(const Dest& d) {
  return d.type == "s3";
}

std::string sealName(std::string_view archive, std::int64_t size) {
  return fmt::format(".{}.{}.ok", archive, size);
}

std::string brokenName(std::string_view archive, std::int64_t size) {
  return fmt::format(".{}.{}.bad", archive, size);
}

namespace {

// The folder part of a listed path, with its "/" ("" for an entry of the listed folder).
std::string_view folderOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// A mark's archive and size, from its name.
struct Mark {
  std::string archive;
  std::int64_t size = 0;
  bool broken = false;
};

std::optional<Mark> parseMark(std::string_view name) {
  Mark m;
  if (name.ends_with(".ok")) {
    name.remove_suffix(3);
  } else if (name.ends_with(".bad")) {
    name.remove_suffix(4);
    m.broken = true;
  } else {
    return std::nullopt;
  }
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : digits) m.size = m.size * 10 + (c - '0');
  m.archive = std::string(name.substr(0, dot));
  if (!validArchiveName(m.archive)) return std::nullopt;
  return m;
}

std::string entryPath(const RemoteFile& e) {
  return e.Path.empty() ? e.Name : e.Path;
}

}  // namespace

std::vector<RemoteFile> wholeFulls(std::vector<RemoteFile> entries, bool atomic) {
  if (atomic) return entries;
  std::set<std::string, std::less<>> paths;
  for (const auto& e : entries) paths.insert(entryPath(e));
  std::erase_if(entries, [&](const RemoteFile& e) {
    if (!e.Name.ends_with(".tar.gz")) return false;
    const std::string path = entryPath(e);
    return !paths.contains(fmt::format("{}{}", folderOf(path), sealName(e.Name, e.Size)));
  });
  return entries;
}

base::Result<void> readThrough(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  auto reader = QM_TRY(archive::Reader::Open(fd.get(), archive::Format::TarGz));
  // Each header is read after the data before it has been read through, so every byte of the
  // stream is decompressed; the gzip trailer ends it.
  for (;;) {
    if (!QM_TRY(reader.Next())) return base::ok();
  }
}

bool readsThrough(const std::string& path) {
  return readThrough(path).ok();
}

base::Result<void> fetchWhole(const Manager& m, const base::Context& ctx, const Dest& dest,
                              const std::string& config, const std::string& remote,
                              std::string_view id, const std::string& path) {
  auto got = run(ctx, m, rcloneCmd(config, {"copyto", fmt::format("{}/{}", remote, id), path}, 3h));
  if (!got.ok()) {
    // copyto takes an object it could not look at for a folder and says the archive is not
    // there: a server that did not answer is asked again, and its silence is the reason.
    if (got.error->message().find("Source doesn't exist") != std::string::npos) {
      auto looked = run(
          ctx, m, rcloneCmd(config, {"lsjson", "--stat", fmt::format("{}/{}", remote, id)}, 2min));
      if (!looked.ok()) return base::wrap("download", serverNamed(dest, std::move(*looked.error)));
    }
    return base::wrap("download", serverNamed(dest, std::move(*got.error)));
  }
  if (atomicFulls(dest)) return base::ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::os("stat", path, errno);
  // Sealed at its size: whole. Otherwise (an earlier agent's archive, or the listing failed) the
  // copy is read through.
  auto listed = run(ctx, m, rcloneCmd(config, {"lsjson", "--files-only", remote}, 2min));
  if (listed.ok()) {
    const std::string seal = sealName(id, st.st_size);
    for (const auto& e : decodeListing(listed.value)) {
      if (e.Name == seal) return base::ok();
    }
  }
  if (auto whole = readThrough(path); !whole) {
    return Error(fmt::format("archive {} is incomplete (its upload never finished): {}", id,
                             whole.error().message()));
  }
  return base::ok();
}

void abortUploads(const Manager& m, const base::Context& ctx, const std::string& config,
                  const std::string& remote, std::chrono::seconds max_age,
                  std::chrono::nanoseconds limit) {
  (void)run(
      ctx, m,
      rcloneCmd(config,
                {"backend", "cleanup", remote, "-o", fmt::format("max-age={}s", max_age.count())},
                limit));
}

namespace {

// Downloads the archive into work and reads it through: true when whole, false when cut off,
// nothing when it could not be fetched (the destination is not reachable, say).
std::optional<bool> checkArchive(const Manager& m, const base::Context& ctx,
                                 const std::string& config, const std::string& remote,
                                 const std::string& work) {
  if (work.empty()) return std::nullopt;
  auto rnd = base::random_bytes(6);
  if (!rnd) return std::nullopt;
  const std::string tmp = fmt::format("{}/check-{}.tar.gz", work, base::hex_encode(*rnd));
  TempFiles files;
  files.Add(tmp);
  if (!run(ctx, m, rcloneCmd(config, {"copyto", remote, tmp}, 3h)).ok()) return std::nullopt;
  return readsThrough(tmp);
}

}  // namespace

void pruneFulls(const Manager& m, const base::Context& ctx, const std::string& config,
                const std::string& remote, const Retention& r,
                const std::vector<std::string>& locked, bool atomic, const std::string& work,
                std::string_view made) {
  auto listed = run(ctx, m, rcloneCmd(config, {"lsjson", remote}, 2min));
  if (!listed.ok()) return;
  auto entries = decodeListing(listed.value);
  auto remove = [&](const std::string& name) {
    (void)run(ctx, m, rcloneCmd(config, {"deletefile", remote + "/" + name}, 1min));
  };
  auto touch = [&](const std::string& name) {
    (void)run(ctx, m, rcloneCmd(config, {"touch", remote + "/" + name}, 1min));
  };

  // The archives, and the marks beside them.
  std::map<std::string, const RemoteFile*, std::less<>> archives;
  for (const auto& e : entries) {
    if (validArchiveName(e.Name)) archives[e.Name] = &e;
  }
  std::set<std::string, std::less<>> sealed, broken;
  for (const auto& e : entries) {
    // What an upload that failed or was cut off left behind (the destination may have been gone
    // when it ended). The account's stage lock keeps every other upload of it from running now.
    if (isPartName(e.Name)) {
      remove(e.Name);
      continue;
    }
    auto mark = parseMark(e.Name);
    if (!mark) continue;
    auto it = archives.find(mark->archive);
    if (it == archives.end() || it->second->Size != mark->size) {
      remove(e.Name);  // its archive is gone or is another file now
    } else {
      (mark->broken ? broken : sealed).insert(mark->archive);
    }
  }

  // Newest first, the archives retention keeps are the first keep whole ones; an archive not
  // known whole yet is read through when it falls among them. Locked archives are never removed
  // and count for nothing; one not known whole is read through all the same, so that the listing
  // shows it. The archive the run has just made comes first and stays, whatever its time says
  // beside the others: archives dated ahead (made while the clock ran ahead) would otherwise
  // count as newer, and each run would delete its own archive and answer with its name.
  std::vector<const RemoteFile*> order;
  for (const auto& [name, e] : archives) order.push_back(e);
  std::stable_sort(order.begin(), order.end(), [&](const RemoteFile* a, const RemoteFile* b) {
    if ((a->Name == made) != (b->Name == made)) return a->Name == made;
    return a->ModTime > b->ModTime;
  });
  const std::int64_t keep = fullsToKeep(r);
  std::int64_t whole = 0;
  for (const RemoteFile* e : order) {
    const bool is_locked = std::find(locked.begin(), locked.end(), e->Name) != locked.end();
    if (!is_locked && whole >= keep && e->Name != made) {
      remove(e->Name);
      if (sealed.contains(e->Name)) remove(sealName(e->Name, e->Size));
      if (broken.contains(e->Name)) remove(brokenName(e->Name, e->Size));
      continue;
    }
    bool ok = atomic || sealed.contains(e->Name);
    if (!ok && !broken.contains(e->Name)) {
      const auto checked = checkArchive(m, ctx, config, remote + "/" + e->Name, work);
      if (checked) {
        touch(*checked ? sealName(e->Name, e->Size) : brokenName(e->Name, e->Size));
        ok = *checked;
      }
    }
    if (ok && !is_locked) ++whole;
  }
}

}  // namespace quillmar::backup::internal
