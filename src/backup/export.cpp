#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "archive/archive.h"
#include "backup/backup.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::backup {

using base::Error;
using namespace std::chrono_literals;

namespace internal {

namespace {

std::string_view dropSlash(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// Hands a program's output to a socket that the archive reader reads on the other side; once
// that side is gone the program is stopped.
class SocketSink final : public execx::OutputSink {
 public:
  SocketSink(int fd, base::Context run) : fd_(fd), run_(std::move(run)) {}
  void Write(std::string_view chunk) override {
    while (!broken_ && !chunk.empty()) {
      const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        run_.cancel();
        return;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  base::Context run_;
  bool broken_ = false;
};

std::string orNil(const std::optional<Error>& e) {
  return e ? e->message() : "<nil>";
}

}  // namespace

namespace {

// A name of the stage's home-extra copy (quillmar/homedir-extra of a bind-mounted home) moved to
// where the overlay would have shown it, below homedir; nullopt for the copy's own folder.
std::optional<std::string> homeExtraMoved(std::string name, std::string_view top) {
  if (top.empty()) return name;
  const std::string extra = fmt::format("{}/quillmar/homedir-extra", top);
  if (!name.starts_with(extra)) return name;
  const std::string_view rest = std::string_view(name).substr(extra.size());
  if (rest.empty() || rest == "/") return std::nullopt;
  if (rest.front() != '/') return name;
  return fmt::format("{}/homedir{}", top, rest);
}

}  // namespace

base::Partial<std::int64_t> rewriteTar(int in, int out, std::string_view strip,
                                       std::string_view add, std::string_view stage_top) {
  base::Partial<std::int64_t> res;
  res.value = 0;
  auto fail = [&](Error e) {
    res.error = std::move(e);
    return res;
  };
  auto writer = archive::Writer::Open(out, archive::Format::TarGz, 1);
  if (!writer) return fail(writer.error());
  auto reader = archive::Reader::Open(in, archive::Format::Tar);
  if (!reader) return fail(reader.error());
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto m = reader->Next();
    if (!m) return fail(m.error());
    if (!m->has_value()) break;
    const std::string_view name = dropSlash((*m)->name);
    if (!name.starts_with(strip)) continue;
    // A home-extra file comes after the home's own one of the same path in restic's order:
    // unpacked, it takes that one's place, as the overlay showed it.
    auto moved = homeExtraMoved(std::string(name.substr(strip.size())), stage_top);
    if (!moved) continue;
    const std::string renamed = fmt::format("{}{}", add, *moved);
    std::optional<std::string> link;
    if ((*m)->type == '1') {
      const std::string_view target = dropSlash((*m)->link);
      if (target.starts_with(strip)) {
        if (auto to = homeExtraMoved(std::string(target.substr(strip.size())), stage_top)) {
          link = fmt::format("{}{}", add, *to);
        }
      }
    }
    if (auto added = writer->AddCopy(*reader, renamed, link); !added) return fail(added.error());
    if ((*m)->type == '0') {
      if (auto copied = writer->CopyData(*reader, buf); !copied) return fail(copied.error());
    }
    ++res.value;
  }
  if (auto closed = writer->Close(); !closed) return fail(closed.error());
  return res;
}

base::Result<bool> hasCpmove(const std::string& path, std::string_view user) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::os("open", path, errno);
  auto reader = archive::Reader::Open(fd.get(), archive::Format::TarGz);
  if (!reader) return Error("not a gzip archive");
  auto first = reader->Next();
  if (!first || !first->has_value()) return Error("unreadable archive");
  std::string_view name = (**first).name;
  if (name.starts_with("./")) name.remove_prefix(2);
  const std::string top = fmt::format("cpmove-{}", user);
  return name == top || name.starts_with(top + "/");
}

std::int64_t exportClock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

namespace {

// When this program started: a part file untouched since then is no running job's.
const std::int64_t kProgramStart = exportClock();

}  // namespace

std::int64_t programStart() {
  return kProgramStart;
}

void pruneExports(const std::string& dir, std::size_t keep, std::int64_t started,
                  std::int64_t since) {
  base::unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd) pruneExports(dfd.get(), keep, started, since);
}

void pruneExports(int dir, std::size_t keep, std::int64_t started, std::int64_t since) {
  DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return;
  std::vector<std::pair<std::int64_t, std::string>> files;
  const std::int64_t day_ago = static_cast<std::int64_t>(std::time(nullptr)) - 24 * 3600;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (name.ends_with(".part")) {
      // A running job writes its part file, or made it, after the program started (the change
      // time, which no copy of a modification time moves back); one of an earlier run of the
      // program was left by a job it never finished.
      if (st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec < since) {
        (void)::unlinkat(dir, name.c_str(), 0);
      }
      continue;
    }
    if (st.st_mtim.tv_sec < day_ago) {
      (void)::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    files.emplace_back(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), std::greater<>());
  for (std::size_t i = keep; i < files.size(); ++i) {
    if (files[i].first >= started) continue;
    (void)::unlinkat(dir, files[i].second.c_str(), 0);
  }
}

base::Result<Chunk> readChunk(int fd, std::int64_t offset, std::int64_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error("archive is not a regular file");
  if (offset < 0 || offset > st.st_size) return Error("archive offset exceeds file size");
  if (length <= 0 || length > kChunkMax) length = kChunkMax;
  std::string data(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n =
        ::pread(fd, data.data() + got, data.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("read", "", errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return Chunk{.size = st.st_size,
               .content = base::base64_encode(data),
               .eof = offset + static_cast<std::int64_t>(got) >= st.st_size};
}

base::Result<ExportDir> exportDir(std::string_view user) {
  ExportDir held{fmt::format("{}/{}", kExportDir, user), {}};
  QM_CHECK(sys::MkdirAll(held.path, 0700));
  held.fd.reset(::open(held.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.fd) return Error::os("open", held.path, errno);
  struct stat st {};
  if (::fstat(held.fd.get(), &st) != 0) return Error::os("stat", held.path, errno);
  if (st.st_uid != 0) return Error(fmt::format("{} is not root's", held.path));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(held.fd.get(), 0700) != 0) {
    return Error::os("chmod", held.path, errno);
  }
  return held;
}

base::Result<void> stillOurs(const ExportDir& dir, std::string_view user, std::string_view what) {
  // Asked right after a call that failed: its errno stays for the caller.
  const int saved = errno;
  auto keep_errno = base::defer([saved] { errno = saved; });
  // The held folder keeps its inode: no other folder made since under the name has it.
  struct stat held {
  }, named{};
  if (::fstat(dir.fd.get(), &held) == 0 && held.st_nlink > 0 &&
      ::lstat(dir.path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    return base::ok();
  }
  return Error(fmt::format(
      "the exports of {} were removed while the {} ran (the account was deleted): nothing is kept",
      user, what));
}

base::Result<void> adopt(const ExportDir& dir, const std::string& work, const HeldPart& part,
                         std::string_view user, std::string_view what) {
  const std::string shown = dir.path + "/" + part.Name();
  // The work folder is root's alone: what a program made there is named safely by its path.
  if (::chmod(work.c_str(), 0600) != 0) return Error::os("chmod", work, errno);
  if (::renameat(AT_FDCWD, work.c_str(), dir.fd.get(), part.Name().c_str()) == 0) {
    return base::ok();
  }
  if (errno == ENOENT) QM_CHECK(stillOurs(dir, user, what));
  if (errno != EXDEV) return Error::os("rename", work, errno);
  base::unique_fd in(::open(work.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return Error::os("open", work, errno);
  base::unique_fd out(
      ::openat(dir.fd.get(), part.Name().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return Error::os("open", shown, errno);
  for (;;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os("write", shown, errno);
    }
    if (n == 0) break;
  }
  if (::close(out.release()) != 0) return Error::os("close", shown, errno);
  return base::ok();
}

namespace {

// A part file of this job's own for the archive name in the held folder ("<name>.<n>.part", made
// here): two exports of one point end side by side, never in one file; the last rename wins with
// the same content.
base::Result<std::pair<HeldPart, base::unique_fd>> claimPart(const ExportDir& held,
                                                             std::string_view name,
                                                             std::string_view user) {
  for (int n = 1; n <= 100; ++n) {
    std::string part = fmt::format("{}.{}.part", name, n);
    base::unique_fd fd(::openat(held.fd.get(), part.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{HeldPart(held.fd.get(), std::move(part)), std::move(fd)};
    if (errno == ENOENT) QM_CHECK(stillOurs(held, user, "export"));
    if (errno != EEXIST) return Error::os("create", held.path + "/" + part, errno);
  }
  return Error(fmt::format("no free part file for {}", name));
}

// The file b of dir, open, when it holds the bytes of the file a there; an empty descriptor when
// it holds others.
base::Result<base::unique_fd> sameContent(int dir, const std::string& a, const std::string& b) {
  base::unique_fd fa(::openat(dir, a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fa) return Error::os("open", a, errno);
  base::unique_fd fb(::openat(dir, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fb) return Error::os("open", b, errno);
  struct stat sa {
  }, sb{};
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    return base::unique_fd();
  }
  if (sa.st_size != sb.st_size) return base::unique_fd();
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na < 0) return Error::os("read", a, errno);
    if (na == 0) break;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb.get(), bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb < 0) return Error::os("read", b, errno);
      if (nb == 0) return base::unique_fd();
      got += static_cast<std::size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), got) != 0) return base::unique_fd();
  }
  return fb;
}

// Moves the finished part file to its name: name when that is free or holds the same bytes
// (another export of the same point, answered alike), else the name of a later second, so that
// no export replaces another's result of other content. The answered file is dated now, whatever
// time the copy brought along and however long ago an identical one was made: the folder's
// pruning reads its age from it.
base::Result<ExportResult> finish(const ExportDir& held, HeldPart& part, std::string name,
                                  std::string_view user) {
  QM_CHECK(stillOurs(held, user, "export"));
  const int dir = held.fd.get();
  const std::string& from = part.Name();
  if (::utimensat(dir, from.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::os("chtimes", held.path + "/" + from, errno);
  }
  const base::Time now = base::Time::now();
  for (int n = 1; n <= 100; ++n) {
    const std::string shown = held.path + "/" + name;
    if (::renameat2(dir, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      part.Release();
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::os("stat", shown, errno);
      }
      return ExportResult{.file = name, .size = st.st_size};
    }
    if (errno == ENOENT) QM_CHECK(stillOurs(held, user, "export"));
    if (errno != EEXIST) return Error::os("rename", held.path + "/" + from, errno);
    auto same = sameContent(dir, from, name);
    if (!same) {
      if (!base::is(same.error(), base::errc::not_found)) return std::move(same).error();
      continue;  // gone meanwhile: the name is free again
    }
    if (!*same) {
      name = fullArchiveName(now + base::Duration(std::chrono::seconds(n)), user);
      continue;
    }
    // The earlier file answers once dated now and still under the name (a pruning may have
    // taken it meanwhile: then the name is tried again).
    if (::futimens(same->get(), nullptr) != 0) return Error::os("chtimes", shown, errno);
    struct stat kept {
    }, named{};
    if (::fstat(same->get(), &kept) != 0) return Error::os("fstat", shown, errno);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::os("stat", shown, errno);
    }
    if (kept.st_dev != named.st_dev || kept.st_ino != named.st_ino) continue;
    return ExportResult{.file = name, .size = kept.st_size};
  }
  return Error(fmt::format("no free export name for {}", name));
}

base::Result<ExportResult> exportFull(const base::Context& ctx, const Manager& m,
                                      std::string_view user, const Dest& dest, std::string_view id,
                                      const ExportDir& held) {
  if (!validArchiveName(id)) return Error("invalid archive id");
  auto rc = QM_TRY(rcloneConfig(ctx, m, dest, user));
  // rclone copies into the job's own folder: one that finds its target's folder gone makes it
  // anew with its own modes, and tries a whole copy again after a failure.
  const std::string work = QM_TRY(newStaging(user, "export"));
  auto cleanup = base::defer([&] { (void)removeTree(work); });
  const std::string got = work + "/" + std::string(id);
  QM_CHECK(fetchWhole(m, ctx, dest, rc.path, rc.remote, id, got));
  if (!QM_TRY(hasCpmove(got, user))) {
    return Error(
        "this full backup was made before backups used the cPanel layout; restore it on Quillmar "
        "instead");
  }
  const std::string name =
      id.starts_with("backup-") ? std::string(id) : fullArchiveName(base::Time::now(), user);
  auto [part, claimed] = QM_TRY(claimPart(held, name, user));
  claimed.reset();
  QM_CHECK(adopt(held, got, part, user, "export"));
  return finish(held, part, name, user);
}

}  // namespace

}  // namespace internal

using namespace internal;

base::Result<ExportResult> Manager::Export(const base::Context& ctx, std::string_view user,
                                           const Dest& dest, std::string_view kind,
                                           std::string_view id) const {
  QM_CHECK(validate::Username(user));
  const ExportDir held = QM_TRY(exportDir(user));
  pruneExports(held.fd.get(), 2, exportClock());
  if (kind == "full") return exportFull(ctx, *this, user, dest, id, held);
  if (!validSnapshotID(id)) return Error("invalid snapshot id");
  auto b = QM_TRY(resticBase(dest));
  const Snapshot snap = QM_TRY(snapshotFor(ctx, *this, b, user, id));
  const std::string stage = stageDirs(user).stage;
  if (std::find(snap.paths.begin(), snap.paths.end(), stage) == snap.paths.end()) {
    return Error(
        "this restore point was made before backups used the cPanel layout; restore it on "
        "Quillmar instead");
  }
  const std::string name = fullArchiveName(snap.time, user);
  auto [part, out] = QM_TRY(claimPart(held, name, user));

  // restic's tar stream goes through a socket to the re-rooting on this thread.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error::os("socketpair", "", errno);
  }
  base::unique_fd rd(pair[0]), wr(pair[1]);
  const base::Context run_ctx = ctx.with_cancel();
  execx::Outcome dumped;
  constexpr auto kDumpLimit = 8h;
  const execx::Cmd dump =
      b.Cmd({"dump", "--quiet", std::string(id), stage, "--archive", "tar"}, kDumpLimit);
  const auto dump_started = std::chrono::steady_clock::now();
  std::thread dumper([&] {
    SocketSink sink(wr.get(), run_ctx);
    dumped = Env().Run.Stream(run_ctx, dump, sink);
    wr.reset();
  });
  const std::string strip = fmt::format("{}/", std::string_view(stageDirs(user).base).substr(1));
  auto rewritten = rewriteTar(rd.get(), out.get(), strip, "", fmt::format("cpmove-{}", user));
  rd.reset();  // a reader that stopped early stops restic through its sink
  dumper.join();
  std::optional<Error> close_err;
  if (::close(out.release()) != 0)
    close_err = Error::os("close", held.path + "/" + part.Name(), errno);
  if (!dumped.ok() && !run_ctx.err()) {
    // restic failed by itself, or was ended from elsewhere: that is the reason, not the archive it
    // cut short (the reader stopping first ends the run's context).
    return Error("export: " + engineFailure(ctx, dump, dumped, kDumpLimit,
                                            std::chrono::steady_clock::now() - dump_started));
  }
  if (!rewritten.ok() || !dumped.ok() || close_err) {
    const Error* exit =
        dumped.error && dumped.error->cause() != nullptr ? dumped.error->cause() : nullptr;
    std::optional<Error> wait_err;
    if (dumped.error) wait_err = exit != nullptr ? *exit : *dumped.error;
    return Error(fmt::format("export: {} {} {} {}", orNil(rewritten.error), orNil(wait_err),
                             orNil(close_err), base::trim_space(dumped.value.Stderr)));
  }
  if (rewritten.value == 0) return Error("the snapshot holds no cPanel tree");
  return finish(held, part, name, user);
}

base::Result<Chunk> Manager::ReadExport(std::string_view user, std::string_view file,
                                        std::int64_t offset, std::int64_t length) const {
  QM_CHECK(validate::Username(user));
  if (!validArchiveName(file)) return Error("invalid archive name");
  const std::string path = fmt::format("{}/{}/{}", kExportDir, user, file);
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error("export not found");
  return readChunk(fd.get(), offset, length);
}

base::Result<void> Manager::RemoveAccountFiles(std::string_view user) const {
  QM_CHECK(validate::Username(user));
  // Each account's files lie in a folder of its own name: no other account's are touched.
  std::optional<Error> first;
  for (std::string_view root : {kExportDir, kSafetyDir}) {
    if (auto r = removeTree(fmt::format("{}/{}", root, user)); !r && !first) {
      first = std::move(r).error();
    }
  }
  if (first) return std::move(*first);
  return base::ok();
}

}  // namespace quillmar::backup
