/*
 * Brings a chosen restore point into a private staging folder, then either copies it into the
 * account's home and databases or packs its files into an archive in the exports folder.
 * Manager::Restore and Manager::Pack both run Validate first, because it settles the kind and
 * cleans the paths from which later steps build names. Both then call fetch, which filters a full
 * archive while extracting it, or has restic restore a snapshot and deletes the mail login files
 * afterwards. The Fetched it returns tells the later steps where everything landed and what was
 * passed over. A deferred call removes the staging folder on every return.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/describe/class.hpp>

#include "backup/backup.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "sys/walk.h"
#include "validate/validate.h"

namespace quillmar::backup {

using base::Error;
using namespace std::chrono_literals;

// Changes the options as well as checking them: an empty kind becomes "incremental", and each path
// is replaced by what strictRel makes of it. Callers must therefore go on with the same object
// afterwards. The user is expected to be a checked name already, as both callers in this file see
// to.
base::Result<void> RestoreOpts::Validate(std::string_view user) {
  if (kind == "full") {
    if (!internal::validArchiveName(id)) return Error("invalid archive id");
  } else if (kind.empty() || kind == "incremental") {
    kind = "incremental";
    if (!internal::validSnapshotID(id)) return Error("invalid snapshot id");
  } else {
    return Error(fmt::format("unknown restore point kind {}", base::quote(kind)));
  }
  if (!files && !db) return Error("nothing selected to restore");
  // The limit holds for each list on its own, not for paths and databases together.
  if (paths.size() > kRestoreMaxItems || databases.size() > kRestoreMaxItems) {
    return Error(fmt::format("too many items selected (max {})", kRestoreMaxItems));
  }
  for (auto& p : paths) p = QM_TRY(internal::strictRel(p));
  for (const auto& d : databases) {
    if (!internal::ownDB(user, d)) {
      return Error(fmt::format("database {} does not belong to {}", base::quote(d), user));
    }
  }
  return base::ok();
}

namespace internal {

namespace {

struct RestoreSize {
  std::int64_t total_size = 0;
};
// Describes the member to Boost.Describe, so that its name is known at compile time; the name has
// to stay the key that restic writes in its JSON.
BOOST_DESCRIBE_STRUCT(RestoreSize, (), (total_size))

std::string cpStage(std::string_view user) {
  return stageDirs(user).stage;
}

// Folders of a staged copy are checked before root's tar reads them: a link restored in the
// middle of a chosen path would otherwise put files of the node into the download.
base::Result<void> checkPackPath(const std::string& home, const std::string& rel) {
  // One answer for a home that does not open, a folder that is absent and a link on the way.
  auto missing = [&] {
    return Error(fmt::format("path {} is not in this restore point", base::quote(rel)));
  };
  auto root = openDirNoSymlinks(home);
  if (!root) return missing();
  // Only the folders before the last component are opened: for "a/b/c.txt" that is "a/b". The last
  // one may be a file or a link, which tar stores as a link without following it. A name with no
  // slash needs no more than the home itself.
  const auto slash = rel.rfind('/');
  if (rel == "." || slash == std::string::npos) return base::ok();
  if (!openRestoreDirectoryExisting(root->get(), rel.substr(0, slash))) return missing();
  return base::ok();
}

}  // namespace

// Judges by the name alone and never asks the server whether the database exists. 64 characters is
// MySQL's limit for a database name. The plain character set keeps slashes, dashes and quotes out
// of names that become parts of file names, and pruneSafety relies on there being no dash.
bool ownDB(std::string_view user, std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain && validate::DBName(user, name).ok();
}

base::Result<std::string> newWorkDir(std::string_view name) {
  QM_CHECK(sys::MkdirAll(std::string(kBackupTmpDir), 0700));
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, so tmpl holds the
  // final path afterwards. It makes no parent folders, hence MkdirAll first.
  std::string tmpl = fmt::format("{}/{}XXXXXX", kBackupTmpDir, name);
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::os("mkdtemp", tmpl, errno);
  return tmpl;
}

// For prefix "restore" and user "bob" the folder is named "restore-bob-" and six random
// characters.
base::Result<std::string> newStaging(std::string_view user, std::string_view prefix) {
  return newWorkDir(fmt::format("{}-{}-", prefix, user));
}

// No value means that the size is unknown, which fitsRestore lets pass; a size of 0 is a real
// answer.
std::optional<std::int64_t> restoreSize(std::string_view stats) {
  RestoreSize size;
  if (!json::decode(base::trim_space(stats), size) || size.total_size < 0) return std::nullopt;
  return size.total_size;
}

// Refuses only when a shortage is certain or the server is silent. A failed stats call, an
// unreadable answer or a failed statvfs all count as fitting, and the restore itself then shows
// whether it works.
base::Result<void> fitsRestore(const base::Context& ctx, const Manager& m, std::string_view id,
                               const ResticBase& b, const std::string& staging) {
  auto stats =
      run(ctx, m,
          b.Cmd({"stats", "--quiet", "--json", "--mode", "restore-size", std::string(id)}, 10min));
  // The size is only a check ahead; a server that does not answer would not answer the restore
  // either.
  if (!stats.ok()) {
    if (serverSilent(stats.error->message())) return std::move(*stats.error);
    return base::ok();
  }
  const auto total = restoreSize(stats.value);
  if (!total) return base::ok();
  struct statvfs st {};
  if (::statvfs(staging.c_str(), &st) != 0) return base::ok();
  // f_bavail leaves out the blocks that the file system reserves for root, so the check is
  // stricter than what root could really fill.
  const auto free_bytes = static_cast<std::int64_t>(st.f_bavail * st.f_frsize);
  if (free_bytes <= 0) return base::ok();
  // A tenth of the free space stays in reserve: with 1000 MB free, 900 MB passes and 901 MB is
  // refused. The product is taken in 128 bits because nine times the free bytes could overflow 64.
  if (*total > static_cast<std::int64_t>(static_cast<__int128>(free_bytes) * 9 / 10)) {
    return Error(fmt::format("restore point needs {} MB but only {} MB is free on the node",
                             *total / 1048576, free_bytes / 1048576));
  }
  return base::ok();
}

std::vector<std::string> leftOut(const Fetched& f) {
  std::vector<std::string> out;
  if (f.left_out.empty()) return out;
  auto text = sys::ReadFile(f.left_out, 1 << 20);
  // Returns a fresh empty list instead of out, which a decode that failed halfway may have partly
  // filled.
  if (!text || !json::decode(*text, out)) return {};
  return out;
}

// Works from directory handles at each level, so a link in the restored copy cannot lead the
// deletion elsewhere. Whatever cannot be opened is passed over without an error.
std::vector<std::string> dropMailLogins(const std::string& home) {
  std::vector<std::string> dropped;
  auto root = openDirNoSymlinks(home);
  if (!root) return dropped;
  base::unique_fd etc(
      ::openat(root->get(), "etc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!etc) return dropped;
  // closedir closes the descriptor that the stream was given, so the stream gets a duplicate; etc
  // itself is still needed for the openat calls below.
  DIR* d = ::fdopendir(::fcntl(etc.get(), F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return dropped;
  std::vector<std::string> domains;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") domains.push_back(name);
  }
  ::closedir(d);
  for (const char* file : kMailLoginFiles) {
    for (const auto& dom : domains) {
      base::unique_fd dir(
          ::openat(etc.get(), dom.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Plain files and links directly in etc fail to open as a directory and are skipped here.
      if (!dir) continue;
      struct stat st {};
      // The conditions run in this order, and a name is reported only once its file is really
      // gone. fetch hands the list on as mail_logins, from which refuseMailLogins draws its
      // conclusion.
      if (::fstatat(dir.get(), file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          ::unlinkat(dir.get(), file, 0) == 0) {
        dropped.push_back(fmt::format("etc/{}/{}", dom, file));
      }
    }
  }
  return dropped;
}

namespace {

// True when the staged copy of rel holds nothing but folders (or is gone).
bool holdsOnlyFolders(const std::string& home, const std::string& rel) {
  auto root = openDirNoSymlinks(home);
  if (!root) return true;
  struct stat st {};
  // A path that is gone counts as holding nothing. Any other error answers false, so that a path
  // is never refused on a guess.
  if (::fstatat(root->get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  auto top = openRestoreDirectoryExisting(root->get(), rel);
  if (!top) return false;
  bool only = true;
  auto walked = sys::Walk(top->get(), {.max_depth = sys::kWalkDepth, .sorted = false},
                          [&](const sys::WalkItem& it) -> base::Result<sys::WalkStep> {
                            // Folders are entered and leaving one is ignored; the first thing of
                            // another kind settles the answer and stops the walk. A walk that
                            // fails also ends in false.
                            if (it.event == sys::WalkEvent::Entry && it.type == DT_DIR) {
                              return sys::WalkStep::Enter;
                            }
                            if (it.event == sys::WalkEvent::Leave) return sys::WalkStep::Next;
                            only = false;
                            return sys::WalkStep::Stop;
                          });
  return walked.ok() && only;
}

}  // namespace

base::Result<void> refuseMailLogins(const Fetched& f, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p == ".") continue;
    // With p "etc" and the login "etc/site.test/passwd", the character after the prefix is the
    // slash, so the path covers a login. With p "et" it is "c" and does not. The index is in
    // range, because a login that starts with p without being equal to it is longer.
    const bool names_logins =
        std::any_of(f.mail_logins.begin(), f.mail_logins.end(), [&](const std::string& login) {
          return login == p || (login.starts_with(p) && login[p.size()] == '/');
        });
    // Both halves are needed: an empty folder without logins is a fair choice, and a folder that
    // still holds other files has something to restore.
    if (names_logins && holdsOnlyFolders(f.home, p)) {
      return Error(fmt::format(
          "path {} holds only mail login files (passwd, shadow, quota), which are not restored "
          "into a home: mailboxes and their passwords come back with the account's mail settings",
          base::quote(p)));
    }
  }
  return base::ok();
}

// Builds the list of wanted prefixes once and returns a filter that is asked about each member
// name. Two layouts are covered at the same time, since the archive's own is not known yet: for
// user "bob" and path "docs/a" the list gets "cpmove-bob/homedir/docs/a" and "bob/docs/a".
ArchiveFilter fullInclude(std::string_view user, const RestoreOpts& opts,
                          std::shared_ptr<std::vector<std::string>> logins_left_out) {
  std::vector<std::string> include;
  for (const std::string& root : {fmt::format("cpmove-{}/homedir", user), std::string(user)}) {
    if (!opts.files) break;
    if (opts.paths.empty()) {
      include.push_back(root);
    } else {
      for (const auto& p : opts.paths) include.push_back(base::paths::clean(root + "/" + p));
    }
  }
  if (opts.files) include.push_back(fmt::format("cpmove-{}/{}", user, kLeftOutFile));
  if (opts.db) {
    include.push_back(fmt::format("cpmove-{}/mysql", user));
    include.push_back(fmt::format("cpmove-{}/quillmar", user));
    include.push_back("mysql");
  }
  // QuoteMeta makes the user name match literally, and [^/]+ allows exactly one folder between etc
  // and the file. The pattern is held by a shared pointer because an RE2 cannot be copied, while
  // the filter around it may be.
  auto logins = std::make_shared<RE2>(
      fmt::format("^cpmove-{}/homedir/etc/[^/]+/(passwd|shadow|quota)$", RE2::QuoteMeta(user)));
  const std::size_t home_prefix = fmt::format("cpmove-{}/homedir/", user).size();
  return [include = std::move(include), logins, logins_left_out,
          home_prefix](std::string_view name) {
    // A prefix matches the member itself or what lies below it: "mysql" takes "mysql/x.sql" but
    // not "mysql2/x.sql".
    const bool included = std::any_of(include.begin(), include.end(), [&](const std::string& inc) {
      return name == inc ||
             (name.starts_with(inc) && name.size() > inc.size() && name[inc.size()] == '/');
    });
    if (!RE2::FullMatch(name, *logins)) return included;
    // Logins are turned away in any case, but noted only when the choice would have taken them; a
    // restore of databases alone therefore notes none.
    if (included && logins_left_out) {
      logins_left_out->emplace_back(name.substr(home_prefix));
    }
    return false;
  };
}

namespace {

base::Result<Fetched> fetchFull(const base::Context& ctx, const Manager& m, std::string_view user,
                                const Dest& dest, const RestoreOpts& opts,
                                const std::string& staging) {
  auto rc = QM_TRY(rcloneConfig(ctx, m, dest, user));
  const std::string archive = staging + "/a.tar.gz";
  TempFiles files;
  files.Add(archive);
  QM_CHECK(fetchWhole(m, ctx, dest, rc.path, rc.remote, opts.id, archive));
  // The account's own links in its home come back as they were, wherever they point: in the
  // staging folder they are only names, and the copy into the home makes them as the account.
  auto logins = std::make_shared<std::vector<std::string>>();
  ExtractNotes notes;
  const std::string home_cp = fmt::format("cpmove-{}/homedir/", user);
  const std::string home_plain = fmt::format("{}/", user);
  // The lambda holds home_cp and home_plain by reference, so both must outlive the extraction.
  notes.keep_links = [&](std::string_view name) {
    return name.starts_with(home_cp) || name.starts_with(home_plain);
  };
  if (auto x = extractTarGz(archive, staging, 0, 0, fullInclude(user, opts, logins), &notes); !x) {
    return base::wrap("extract", std::move(x).error());
  }
  const std::string cp = fmt::format("{}/cpmove-{}", staging, user);
  // Assumes the plain layout first and switches to the cpmove one when the extraction made that
  // folder. In the plain layout users_dump stays empty, and restoreDBs then looks for users.sql
  // among the dumps.
  Fetched got{fmt::format("{}/{}", staging, user), staging + "/mysql", "", ""};
  if (dirExists(cp)) {
    got = Fetched{cp + "/homedir", cp + "/mysql", cp + "/quillmar/users.sql",
                  fmt::format("{}/{}", cp, kLeftOutFile)};
  }
  got.skipped = std::move(notes.skipped);
  // The filter fills this list through its own shared pointer during the extraction, so it may be
  // emptied only now.
  got.mail_logins = std::move(*logins);
  // Turns archive names into names relative to the home: with the home at staging +
  // "/cpmove-bob/homedir" the prefix is "cpmove-bob/homedir/", and the skipped member
  // "cpmove-bob/homedir/docs/f" becomes "docs/f".
  const std::string home_root = got.home.substr(staging.size() + 1) + "/";
  for (const auto& name : notes.skipped_names) {
    if (name.starts_with(home_root)) got.passed_over.push_back(name.substr(home_root.size()));
  }
  return got;
}

}  // namespace

base::Result<Fetched> fetch(const base::Context& ctx, const Manager& m, std::string_view user,
                            const Dest& dest, const RestoreOpts& opts, const std::string& staging) {
  if (opts.kind == "full") return fetchFull(ctx, m, user, dest, opts, staging);
  auto b = QM_TRY(resticBase(dest));
  // Ownership is settled before anything is restored, because the id comes from the caller and
  // Validate looked only at its form.
  auto snap = snapshotFor(ctx, m, b, user, opts.id);
  if (!snap) {
    if (snap.error().message() == errNotOwned().message()) {
      return Error(fmt::format("restore point {} does not belong to this account", opts.id));
    }
    return base::wrap("verify restore point", std::move(snap).error());
  }
  QM_CHECK(fitsRestore(ctx, m, opts.id, b, staging));
  const std::string cp = cpStage(user);
  // A snapshot that lists the account's stage folder among its paths has the cPanel layout. This
  // one flag decides where the dumps are and whether a users dump and a left-out record are asked
  // for.
  const bool cpanel = std::find(snap->paths.begin(), snap->paths.end(), cp) != snap->paths.end();
  const std::string home = homeIn(user, *snap);
  std::vector<std::string> args = {"restore", opts.id, "--target", staging};
  if (opts.files) {
    if (opts.paths.empty()) {
      args.insert(args.end(), {"--include", home});
    } else {
      for (const auto& p : opts.paths) {
        args.insert(args.end(), {"--include", base::paths::clean(home + "/" + p)});
      }
    }
  }
  const std::string dumps =
      cpanel ? cp + "/mysql" : fmt::format("{}/{}/mysql", kBackupTmpDir, user);
  if (opts.files && cpanel) {
    args.insert(args.end(), {"--include", fmt::format("{}/{}", cp, kLeftOutFile)});
  }
  if (opts.db) {
    args.insert(args.end(), {"--include", dumps});
    if (cpanel) args.insert(args.end(), {"--include", cp + "/quillmar"});
  }
  auto restored = run(ctx, m, b.Cmd(std::move(args), 3h));
  if (!restored.ok()) return base::wrap("restore", std::move(*restored.error));
  // restic rebuilds the full original path below --target, so "/home/bob" lands in staging +
  // "/home/bob". The parts are joined without a slash because each one starts with its own.
  Fetched got{staging + home, staging + dumps, cpanel ? staging + cp + "/quillmar/users.sql" : "",
              cpanel ? fmt::format("{}{}/{}", staging, cp, kLeftOutFile) : ""};
  // The includes name whole folders, so the login files did come along here and have to be deleted
  // before anyone reads the copy.
  if (cpanel) got.mail_logins = dropMailLogins(staging + cp + "/homedir");
  return got;
}

}  // namespace internal

using namespace internal;

// Files go first and databases second. A failure with the files leaves the databases untouched,
// while a failure with the databases does not take back the files.
base::Result<RestoreResult> Manager::Restore(const base::Context& ctx, const Dest& dest,
                                             std::string_view user, const std::string& home,
                                             uid_t uid, RestoreOpts opts) const {
  QM_CHECK(validate::Username(user));
  QM_CHECK(opts.Validate(user));
  const std::string staging = QM_TRY(newStaging(user, "restore"));
  // Set up before fetch, so that a partly filled staging folder goes away too.
  auto cleanup = base::defer([&] { (void)removeTree(staging); });
  const Fetched got = QM_TRY(fetch(ctx, *this, user, dest, opts, staging));
  RestoreResult res{.warnings = got.skipped};
  if (opts.files) {
    QM_CHECK(refuseMailLogins(got, opts.paths));
    // Names that the backup left out or the fetch passed over are missing from the copy without
    // having been deleted by the account; an exact restore must not remove them from the home.
    std::vector<std::string> keep = leftOut(got);
    keep.insert(keep.end(), got.passed_over.begin(), got.passed_over.end());
    if (auto r = restoreFiles(ctx, *this, got.home, user, home, uid, opts.paths, opts.exact, keep);
        !r) {
      return base::wrap("restore files", std::move(r).error());
    }
    // A whole home counts as one item.
    res.files = opts.paths.empty() ? 1 : static_cast<int>(opts.paths.size());
  }
  if (opts.db) {
    // The users dump is handed over only when no database was chosen by name, so restoring single
    // databases leaves the account's database users as they are.
    auto n = restoreDBs(ctx, *this, user, uid, got.dumps,
                        opts.databases.empty() ? got.users_dump : std::string(), opts.databases,
                        opts.safety);
    if (!n) return base::wrap("restore databases", std::move(n).error());
    res.databases = *n;
  }
  return res;
}

base::Result<PackResult> Manager::Pack(const base::Context& ctx, std::string_view user,
                                       const Dest& dest, std::string_view kind, std::string_view id,
                                       const std::vector<std::string>& paths) const {
  QM_CHECK(validate::Username(user));
  RestoreOpts opts{.kind = std::string(kind), .id = std::string(id), .files = true, .paths = paths};
  QM_CHECK(opts.Validate(user));
  // "." stands for the whole home, giving tar something to pack and the result a count of 1.
  if (opts.paths.empty()) opts.paths = {"."};
  // Read before the fetch, which can take hours, so that pruneExports below gets the job's start
  // and not the moment of its call.
  const std::int64_t started = exportClock();
  // The exports folder is the job's from its start: one removed meanwhile (its account deleted)
  // gets nothing, nor does one made since under the name.
  const ExportDir held = QM_TRY(exportDir(user));
  const std::string staging = QM_TRY(newStaging(user, "pack"));
  auto cleanup = base::defer([&] { (void)removeTree(staging); });
  const Fetched got = QM_TRY(fetch(ctx, *this, user, dest, opts, staging));

  // Borrowed from held, which keeps it open; the exports folder is worked on through this handle,
  // and held.path serves for messages.
  const int dir = held.fd.get();
  pruneExports(dir, 2, started);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const std::string stem =
      fmt::format("{}-files-{:04}{:02}{:02}-{:02}{:02}{:02}", user, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Packs of the same second take "-2", "-3", … after the time. A name is this pack's once its
  // part file is made here (and no finished archive has it): only the holder of a part file
  // renames it to its name.
  std::string name;
  std::optional<HeldPart> part;
  // Tries "x.tar.gz", then "x-2.tar.gz" and so on, and gives up after the hundredth name.
  for (int n = 1;; ++n) {
    name = n == 1 ? stem + ".tar.gz" : fmt::format("{}-{}.tar.gz", stem, n);
    std::string part_name = fmt::format(".{}.part", name);
    base::unique_fd made(::openat(dir, part_name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      if (errno == EEXIST && n < 100) continue;
      // Creating a file reports ENOENT when the folder behind the handle has been removed;
      // stillOurs is asked first so that this case gets its own error.
      if (errno == ENOENT) QM_CHECK(stillOurs(held, user, "pack"));
      return Error::os("create", held.path + "/" + part_name, errno);
    }
    HeldPart claimed(dir, std::move(part_name));
    struct stat taken {};
    // Looked up only after the part file is held. The other way round, another pack could rename
    // its part file to this name between the look and the claim.
    if (::fstatat(dir, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      part.emplace(std::move(claimed));
      break;
    }
    if (n >= 100) return Error(fmt::format("no free archive name for {}", stem));
  }
  // tar writes into the job's own folder, beside the files it packs.
  const std::string built = staging + "/pack.tar.gz";
  std::vector<std::string> args = {"czf", built, "-C", got.home};
  for (const auto& p : opts.paths) {
    QM_CHECK(checkPackPath(got.home, p));
    // The leading "./" keeps a name that begins with a dash from being read as an option by tar.
    args.push_back("./" + p);
  }
  auto packed =
      Env().Run.Run(ctx, lowered(*this, {.Name = "tar", .Args = std::move(args), .Timeout = 8h}));
  if (!packed.ok()) {
    const Error& err = *packed.error;
    // Prefers the inner error where there is one; tar's own output is added because it names the
    // file that caused the trouble.
    const Error* exit = err.cause() != nullptr ? err.cause() : &err;
    return Error(fmt::format("archive: {}: {}", exit->message(),
                             base::trim_space(packed.value.Stdout + packed.value.Stderr)));
  }
  QM_CHECK(adopt(held, built, *part, user, "pack"));
  QM_CHECK(stillOurs(held, user, "pack"));
  const std::string final_path = held.path + "/" + name;
  // A rename inside one folder is atomic, so the final name never shows a half-written archive.
  if (::renameat(dir, part->Name().c_str(), dir, name.c_str()) != 0) {
    if (errno == ENOENT) QM_CHECK(stillOurs(held, user, "pack"));
    return Error::os("rename", held.path + "/" + part->Name(), errno);
  }
  // The part name is gone after the rename, so the holder has to let go of it.
  part->Release();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("stat", final_path, errno);
  }
  return PackResult{.file = name, .size = st.st_size, .paths = static_cast<int>(opts.paths.size())};
}

}  // namespace quillmar::backup
