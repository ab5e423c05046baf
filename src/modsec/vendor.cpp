// Vendor rule sets: the download (pinned by digest where the settings give one), the unpacking
// under caps, the layout that decides which files are included, and the pruning of old versions.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "archive/archive.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "fetch/fetch.h"
#include "modsec/modsec.h"
#include "sys/beneath.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace quillmar::modsec {

namespace fs = std::filesystem;

namespace {

// 50 MiB (50 × 1024 × 1024), applied separately to each download, so vendor metadata and the
// archive it names each get the full allowance.
constexpr std::size_t kMaxDownload = 52428800;
constexpr std::int64_t kMaxFiles = 5000;
// 200 MiB (200 × 1024 × 1024) of extracted data. It is separate from the download cap because a
// small compressed archive can expand far beyond its own size.
constexpr std::int64_t kMaxUnpacked = 209715200;
constexpr auto kSyncLimit = std::chrono::minutes(5);

// Matches at the start of any line, takes only https addresses and ends the capture at whitespace
// or a quote, so quoted and bare YAML values both work. The static local compiles the pattern
// once.
const RE2& archiveURLRE() {
  static const RE2 re(R"((?m)^\s*archive_url\s*:\s*["']?(https://[^\s"']+))");
  return re;
}

std::string vendorDir(std::string_view id) {
  return fmt::format("{}/{}", kVendorsDir, id);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::hex_encode(std::span<const unsigned char>(digest, sizeof digest));
}

// Errors are dropped: a missing path counts as removed, and callers get no sign of a partial
// removal.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The regular files beneath dir, as sorted paths relative to it; links are not followed.
std::vector<std::string> regularFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly and leaves the paths found so far, so a missing directory
  // yields an empty list. The is_symlink test below is needed because is_regular_file looks
  // through a link to its target.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out.push_back(it->path().lexically_relative(dir).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unpacks the archive into dir (made fresh); the kept paths as the archive names them.
base::Result<void> unpack(std::string_view body, const std::string& dir) {
  archive::Format format;
  // The format comes from the leading bytes, not from the URL, so an address without a file
  // extension still works.
  if (body.starts_with("\x1f\x8b")) {
    format = archive::Format::TarGz;
  } else if (body.starts_with("PK")) {
    format = archive::Format::Zip;
  } else {
    return base::Error(
        "the vendor URL must point at a .tar.gz or .zip archive (or a vendor YAML with "
        "archive_url)");
  }
  // The reader takes a descriptor, so the body goes into an anonymous in-memory file. fd is
  // declared before reader and therefore stays open until reader is gone.
  base::unique_fd fd(::memfd_create("quillmar-vendor", MFD_CLOEXEC));
  if (!fd) return base::Error::os("memfd_create", "vendor archive", errno);
  QM_CHECK(base::write_all(fd.get(), body, "vendor archive"));
  // Writing left the offset at the end of the data; without the rewind, reading would start there.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return base::Error::os("seek", "vendor archive", errno);
  }
  auto reader = QM_TRY(archive::Reader::Open(
      fd.get(), format, format == archive::Format::TarGz ? "read archive: " : ""));
  // An earlier run that failed midway may have left files here, and they would otherwise be taken
  // for part of this archive.
  removeAll(dir);
  QM_CHECK(sys::MkdirAll(dir, 0755));
  auto root = QM_TRY(sys::Beneath::Open(dir));
  archive::Options opts;
  opts.place = [](std::string_view name) { return internal::KeptPath(name); };
  opts.links = archive::Links::Skip;
  opts.modes = archive::Modes::Fixed;
  opts.max_bytes = kMaxUnpacked;
  opts.too_large = "archive is too large when extracted";
  opts.max_count = kMaxFiles;
  opts.count = archive::Count::Files;
  opts.too_many = "archive has too many files";
  auto done = reader.Extract(root, opts);
  return done;
}

void chmodTree(const std::string& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms(0755), ec);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Setting permissions through a link would change its target, which may lie outside the tree.
    if (it->is_symlink(e2)) continue;
    fs::permissions(it->path(), fs::perms(it->is_directory(e2) ? 0755 : 0644), e2);
  }
}

}  // namespace

namespace internal {

// The order of the tests matters. A .yaml or .yml URL decides at once, then archive signatures
// rule YAML out, so compressed bytes are not searched for an archive_url line. Anything else is
// YAML only if it holds such a line, which covers URLs with a query after the extension.
bool IsYAML(std::string_view url, std::string_view body) {
  const std::string lower = base::to_lower_ascii(url);
  if (lower.ends_with(".yaml") || lower.ends_with(".yml")) return true;
  if (body.starts_with("\x1f\x8b") || body.starts_with("PK")) return false;
  return !ArchiveURL(body).empty();
}

std::string ArchiveURL(std::string_view body) {
  std::string url;
  if (!RE2::PartialMatch(body, archiveURLRE(), &url)) return {};
  return url;
}

// Has three outcomes: a cleaned relative path to keep, an empty string for a member to leave out,
// or an error for an unsafe name. For example, "crs\rules\a.conf" becomes "/crs/rules/a.conf" for
// cleaning and is returned as "crs/rules/a.conf".
base::Result<std::string> KeptPath(std::string_view name) {
  // Folder members (by name) make no files; their paths come with the files in them.
  if (name.ends_with('/') || name == ".") return std::string();
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  const std::string cleaned = base::paths::clean("/" + n);
  const std::string path = cleaned.substr(1);
  // This check precedes the extension filter, so an unsafe name is an error even when its file
  // type would have been left out.
  if (cleaned == "/" || path.starts_with("..") || path.find("/../") != std::string::npos) {
    return base::Error("unsafe path " + base::quote(name) + " in archive");
  }
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last extension of the last component counts: "crs-setup.conf.example" gives
  // ".example" and is kept, while "README" has no dot and is left out.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos) return std::string();
  const std::string ext = base::to_lower_ascii(last.substr(dot));
  if (ext != ".conf" && ext != ".data" && ext != ".example" && ext != ".txt" && ext != ".map") {
    return std::string();
  }
  return path;
}

// Works on names alone and touches no disk. A crs-setup.conf.example at the top selects the "crs"
// layout, anything else is "generic". added maps each file to create to the example it is copied
// from, and syncVendor must make those copies, since the returned list already names them.
base::Result<VendorState> Layout(const std::vector<std::string>& paths,
                                 std::map<std::string, std::string>& added) {
  std::set<std::string> all(paths.begin(), paths.end());
  VendorState st;
  if (all.contains("crs-setup.conf.example")) {
    st.layout = "crs";
    if (!all.contains("crs-setup.conf")) {
      added["crs-setup.conf"] = "crs-setup.conf.example";
      all.insert("crs-setup.conf");
    }
    // Iterates over a copy because the body inserts into all. "rules/x.conf.example" loses its
    // last 8 characters and yields "rules/x.conf", unless the archive ships that file itself,
    // which then wins.
    for (const std::string& p : std::vector<std::string>(all.begin(), all.end())) {
      if (p.starts_with("rules/") && p.ends_with(".conf.example")) {
        const std::string plain = p.substr(0, p.size() - std::string_view(".example").size());
        if (!all.contains(plain)) {
          added[plain] = p;
          all.insert(plain);
        }
      }
    }
    std::vector<std::string> cfg, before, rules, after;
    for (const std::string& p : all) {  // sorted by byte order already
      if (p.starts_with("plugins/")) {
        if (p.ends_with("-config.conf")) {
          cfg.push_back(p);
        } else if (p.ends_with("-before.conf")) {
          before.push_back(p);
        } else if (p.ends_with("-after.conf")) {
          // Plugin files with none of the three suffixes are not listed for inclusion.
          after.push_back(p);
        }
      } else if (p.starts_with("rules/") && p.ends_with(".conf") &&
                 p.find('/', std::string_view("rules/").size()) == std::string::npos) {
        rules.push_back(p);
      }
    }
    st.files.push_back("crs-setup.conf");
    // The group order is the include order: setup, plugin configuration, plugin "before" files,
    // the rules, then plugin "after" files. Within a group the byte order of the set holds.
    for (auto* g : {&cfg, &before, &rules, &after}) {
      st.files.insert(st.files.end(), g->begin(), g->end());
    }
  } else {
    st.layout = "generic";
    for (const std::string& p : all) {
      if (p.ends_with(".conf")) st.files.push_back(p);
    }
  }
  // Only the generic layout can end up here, as the crs layout lists crs-setup.conf in every case.
  if (st.files.empty()) return base::Error("the archive contains no .conf rule files");
  st.configs = st.files;
  return st;
}

}  // namespace internal

base::Result<VendorState> ReadVendorState(std::string_view id) {
  const std::string text = QM_TRY(sys::ReadFile(vendorDir(id) + "/vendor.json", sys::kTextFileCap));
  VendorState st;
  QM_CHECK(json::decode(text, st));
  // An empty version must not pass: it would turn the version path into the vendor directory
  // itself, and pruneVendors would match no subdirectory and delete them all.
  if (st.version.empty()) return base::Error("no version");
  return st;
}

// Returns the stored state without any download when the URL is unchanged, no refresh is asked for
// and the version directory exists. On failure the error comes with a fallback: the stored state
// if it belongs to the same URL, otherwise an empty one.
base::Partial<VendorState> Manager::syncVendor(const base::Context& parent, sys::Tx& tx,
                                               bool refresh, const Vendor& v) const {
  auto stored = ReadVendorState(v.id);
  const std::string dir = vendorDir(v.id);
  if (stored && stored->url == v.url && !refresh &&
      env_.Exists(fmt::format("{}/{}", dir, stored->version))) {
    return *stored;
  }
  VendorState fallback;
  if (stored && stored->url == v.url) fallback = *stored;
  auto fail = [&](base::Error e) { return base::Partial<VendorState>(fallback, std::move(e)); };

  // One deadline spans both possible downloads, so an archive fetched by way of metadata has only
  // the time the first request left over.
  const base::Context ctx = parent.with_timeout(kSyncLimit);
  const fetch::Client client({.transport = opts_.transport, .timeout = std::chrono::minutes(3)});
  auto body = client.Get(ctx, v.url, kMaxDownload);
  if (!body) return fail(std::move(body).error());
  if (internal::IsYAML(v.url, *body)) {
    const std::string archive_url = internal::ArchiveURL(*body);
    if (archive_url.empty()) return fail(base::Error("vendor metadata has no https archive_url"));
    body = client.Get(ctx, archive_url, kMaxDownload);
    if (!body) return fail(std::move(body).error());
  }
  // body is the archive by now, even when the URL led to metadata, so the pinned digest refers to
  // the archive and not to the YAML. The comparison comes before unpacking, so a mismatch writes
  // nothing to disk.
  const std::string digest = sha256Hex(*body);
  if (!v.sha256.empty() && base::to_lower_ascii(v.sha256) != digest) {
    return fail(
        base::Error(fmt::format("archive of vendor {} has SHA-256 {}, expected {}",
                                base::quote(v.id), digest, base::to_lower_ascii(v.sha256))));
  }
  VendorState st;
  // The first 12 hex digits of the digest name the version, so the same archive lands in the same
  // directory each time.
  const std::string version = digest.substr(0, 12);
  const std::string tmp = fmt::format("{}/{}.tmp", dir, version);
  const std::string final_dir = fmt::format("{}/{}", dir, version);
  if (auto r = unpack(*body, tmp); !r) return fail(std::move(r).error());
  std::vector<std::string> paths = regularFiles(tmp);
  if (paths.empty()) return fail(base::Error("the archive contains no ModSecurity rule files"));
  // One top folder shared by every file is the archive's own wrapping: it goes.
  std::string src = tmp;
  const std::string top = paths.front().substr(0, paths.front().find('/'));
  // With "crs-4/crs-setup.conf.example" and "crs-4/rules/a.conf", top is "crs-4" and gets
  // stripped. A single file at the top level has no slash and makes this false. Only unpacked
  // files count, not members left out by KeptPath.
  const bool wrapped = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    const std::size_t slash = p.find('/');
    return slash != std::string::npos && p.compare(0, slash, top) == 0 && slash == top.size();
  });
  if (wrapped) {
    src = tmp + "/" + top;
    for (std::string& p : paths) p.erase(0, top.size() + 1);
  }
  std::map<std::string, std::string> added;
  auto layout = internal::Layout(paths, added);
  if (!layout) return fail(std::move(layout).error());
  st = std::move(*layout);
  for (const auto& [to, from] : added) {
    // The cap equals the limit for the whole archive, so no file that was unpacked within it is
    // too big to copy.
    auto content = sys::ReadFile(src + "/" + from, static_cast<std::size_t>(kMaxUnpacked));
    if (!content) return fail(std::move(content).error());
    if (auto w = sys::WriteAtomic(src + "/" + to, *content, {.mode = 0644}); !w) {
      return fail(std::move(w).error());
    }
  }
  // A rename cannot replace a directory that has content, so the target goes first. The source
  // lies under the same vendor directory.
  removeAll(final_dir);
  if (auto r = sys::Rename(src, final_dir); !r) return fail(std::move(r).error());
  // When wrapped, only the inner folder was moved and its empty shell remains here; otherwise tmp
  // itself was renamed and there is nothing to remove.
  removeAll(tmp);
  chmodTree(final_dir);

  st.id = v.id;
  st.url = v.url;
  st.version = version;
  st.fetched_at = base::Time::now();
  // Written last, once the version directory is in place, so a failure in any earlier step leaves
  // the previous vendor.json as it was.
  if (auto w = tx.WriteFile(dir + "/vendor.json", json::encode(st, {.indent = "  "}), 0644); !w) {
    return fail(std::move(w).error());
  }
  return st;
}

// Deletes every entry under the vendors directory whose name is not a vendor id in c, so c must
// hold the full vendor list.
void Manager::pruneVendors(const Config& c) const {
  std::set<std::string> ids;
  for (const Vendor& v : c.vendors) ids.insert(v.id);
  std::error_code ec;
  for (fs::directory_iterator it(std::string(kVendorsDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ids.contains(name)) {
      removeAll(it->path().string());
      continue;
    }
    auto st = ReadVendorState(name);
    // Without a readable state the current version is unknown, so all of this vendor's directories
    // stay.
    if (!st) continue;
    std::error_code e2;
    for (fs::directory_iterator sub(it->path(), e2), send; !e2 && sub != send; sub.increment(e2)) {
      std::error_code e3;
      // Only real directories are candidates, which spares vendor.json. Leftover ".tmp"
      // directories from failed syncs differ from the version name and go too.
      if (sub->is_directory(e3) && !sub->is_symlink(e3) &&
          sub->path().filename().string() != st->version) {
        removeAll(sub->path().string());
      }
    }
  }
}

}  // namespace quillmar::modsec
