#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "archive/archive.h"
#include "backup/backup.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "sys/sys.h"
#include "validate/validate.h"

namespace quillmar::backup {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace internal {

namespace {

constexpr std::size_t kLsLineMax = 1 << 20;
constexpr std::size_t kLsStderrMax = 4096;
constexpr std::size_t kManifestMax = 16 << 20;

// One line of restic's "ls --json"; other keys are passed over.
struct LsNode {
  std::string struct_type{};
  std::string name{};
  std::string type{};
  std::string path{};
  std::int64_t size = 0;
  std::string mtime{};
};
BOOST_DESCRIBE_STRUCT(LsNode, (), (struct_type, name, type, path, size, mtime))

// The line restic writes about the snapshot before its nodes.
struct LsHead {
  std::string struct_type{};
  std::vector<std::string> tags{};
  std::vector<std::string> paths{};
};
BOOST_DESCRIBE_STRUCT(LsHead, (), (struct_type, tags, paths))

// restic writes Go's zero time for nodes without one: year 1, which the listing leaves empty.
std::string lsTime(std::string_view text) {
  auto t = base::parse_rfc3339(text);
  if (!t || text.starts_with("0001-01-01")) return "";
  return base::format_rfc3339_nano(base::Time::from_unix(t->unix_seconds()));
}

}  // namespace

const Error& errNotOwned() {
  static const Error err("snapshot does not belong to this account");
  return err;
}

Result<Snapshot> snapshotFor(const base::Context& ctx, const Manager& m, const ResticBase& b,
                             std::string_view user, std::string_view id) {
  QM_CHECK(validate::Username(user));
  auto listed =
      run(ctx, m,
          b.Cmd({"snapshots", std::string(id), "--tag", fmt::format("account:{}", user), "--json"},
                2min));
  if (!listed.ok()) return std::move(*listed.error);
  // restic applies no tag filter to snapshots asked for by id: the tag is checked here.
  const std::string tag = fmt::format("account:{}", user);
  for (auto& s : decodeSnapshots(listed.value)) {
    if (std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end()) return std::move(s);
  }
  return errNotOwned();
}

std::string homeIn(std::string_view user, const Snapshot& s) {
  const std::string stage = stageDirs(user).stage;
  if (std::find(s.paths.begin(), s.paths.end(), stage) != s.paths.end()) return stage + "/homedir";
  return fmt::format("/home/{}", user);
}

void LsReader::stop() {
  stopped_ = true;
  run_.cancel();
}

void LsReader::Write(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (buf_.size() + chunk.size() > kLsLineMax) {
        stop();
        return;
      }
      buf_.append(chunk);
      return;
    }
    if (buf_.empty()) {
      line(chunk.substr(0, nl));
    } else {
      buf_.append(chunk.substr(0, nl));
      line(buf_);
      buf_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

// Whether the snapshot restic names is the account's; its home then gives the folder. restic's own
// words before the listing are passed over; a node before the snapshot line proves nothing.
void LsReader::head(std::string_view l) {
  LsHead h;
  if (!json::decode(l, h)) return;
  const std::string tag = fmt::format("account:{}", user_);
  if (h.struct_type != "snapshot" || std::find(h.tags.begin(), h.tags.end(), tag) == h.tags.end()) {
    not_owned_ = true;
    stop();
    return;
  }
  Snapshot s;
  s.paths = std::move(h.paths);
  dir_ = base::paths::clean(homeIn(user_, s) + "/" + rel_);
}

void LsReader::line(std::string_view l) {
  if (l.size() > kLsLineMax) {
    stop();
    return;
  }
  const std::string text = base::trim_space(l);
  if (!SawSnapshot()) {
    head(text);
    return;
  }
  LsNode n;
  if (!json::decode(text, n) || n.struct_type != "node") return;
  const auto slash = n.path.rfind('/');
  if (slash == std::string::npos) return;
  if (base::paths::clean(std::string_view(n.path).substr(0, slash)) != dir_) return;
  // restic names a node by the last element of its path: a node that says otherwise, or whose
  // name is no file's (".", ".."), is not listed.
  const std::string_view last = std::string_view(n.path).substr(slash + 1);
  if (n.name != last || last.empty() || last == "." || last == "..") return;
  if (entries_.size() == kBrowseMax) {
    truncated_ = true;
    stop();
    return;
  }
  entries_.push_back({.name = std::move(n.name),
                      .type = std::move(n.type),
                      // restic's sizes are unsigned: one below zero is no size.
                      .size = std::max<std::int64_t>(n.size, 0),
                      .mtime = lsTime(n.mtime)});
}

BrowseResult LsReader::Finish() {
  if (!stopped_ && !buf_.empty()) line(buf_);
  buf_.clear();
  std::sort(entries_.begin(), entries_.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    const bool ad = a.type == "dir", bd = b.type == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;
  });
  return {.entries = std::move(entries_), .truncated = truncated_};
}

}  // namespace internal

using namespace internal;

base::Result<BrowseResult> Manager::Browse(const base::Context& ctx, std::string_view user,
                                           const Dest& dest, std::string_view id,
                                           std::string_view rel) const {
  QM_CHECK(validate::Username(user));
  if (!validSnapshotID(id)) {
    return Error("folders can only be browsed in incremental restore points");
  }
  const std::string clean = QM_TRY(strictRel(rel));
  auto b = QM_TRY(resticBase(dest));
  // One restic run: the snapshot line that comes first shows whose point it is (restic applies no
  // tag filter to a snapshot asked for by id) and where the home lies in it, so both places the
  // home can have are asked for and the reader keeps the one that applies.
  const std::string in_stage = base::paths::clean(stageDirs(user).stage + "/homedir/" + clean);
  const std::string in_home = base::paths::clean(fmt::format("/home/{}/{}", user, clean));
  const base::Context run_ctx = ctx.with_cancel();
  LsReader reader(user, clean, run_ctx);
  constexpr auto kLsLimit = 5min;
  const auto started = std::chrono::steady_clock::now();
  const execx::Cmd ls = b.Cmd({"ls", "--json", std::string(id), in_stage, in_home}, kLsLimit);
  auto r = Env().Run.Stream(run_ctx, lowered(*this, ls), reader);
  BrowseResult res = reader.Finish();
  const auto not_owned = [&] {
    return Error(fmt::format("restore point {} does not belong to this account", id));
  };
  if (reader.NotOwned()) return not_owned();
  if (!r.ok() && !reader.Stopped()) {
    if (!reader.SawSnapshot() || s3Silence(ls, r)) {
      return Error(engineFailure(ctx, ls, r, kLsLimit, std::chrono::steady_clock::now() - started));
    }
    const Error& err = *r.error;
    const Error* exit = err.cause() != nullptr ? err.cause() : &err;
    return Error(fmt::format("list folder: {}: {}", exit->message(),
                             base::trim_space(base::cut_bytes(r.value.Stderr, kLsStderrMax))));
  }
  // restic names no snapshot for an id it does not know.
  if (!reader.SawSnapshot()) return not_owned();
  res.path = clean;
  return res;
}

base::Result<std::string> Manager::Manifest(const base::Context& ctx, std::string_view user,
                                            const Dest& dest, std::string_view kind,
                                            std::string_view id) const {
  QM_CHECK(validate::Username(user));
  if (kind == "full") {
    auto rc = QM_TRY(rcloneConfig(ctx, *this, dest, user));
    if (!validArchiveName(id)) return Error("invalid archive id");
    const std::string tmp = QM_TRY(writeSecret("quillmar-man-*.tar.gz", ""));
    TempFiles files;
    files.Add(tmp);
    auto got =
        run(ctx, *this, rcloneCmd(rc.path, {"copyto", fmt::format("{}/{}", rc.remote, id), tmp}));
    if (!got.ok()) return serverNamed(dest, std::move(*got.error));
    // The archive came back from the destination: read the member through the archive reader,
    // never unpacked, and at most kManifestMax bytes of it.
    base::unique_fd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::os("open", tmp, errno);
    auto reader = QM_TRY(archive::Reader::Open(fd.get(), archive::Format::TarGz));
    const std::string cpanel = fmt::format("cpmove-{}/quillmar/manifest.json", user);
    std::optional<std::string> native;
    for (;;) {
      auto m = QM_TRY(reader.Next());
      if (!m) break;
      const std::string name = base::paths::clean(m->name);
      if (m->type != '0' || (name != cpanel && name != "manifest.json")) continue;
      if (m->size > static_cast<std::int64_t>(kManifestMax)) {
        return Error(fmt::format("manifest {} is too large", base::quote(m->name)));
      }
      std::string body = QM_TRY(reader.ReadAll(kManifestMax));
      if (name == cpanel) return body;
      native = std::move(body);
    }
    if (native) return *native;
    return Error("tar: manifest.json: Not found in archive");
  }
  if (!validSnapshotID(id)) return Error("invalid snapshot id");
  auto b = QM_TRY(resticBase(dest));
  // --quiet: restic otherwise tells on standard output that it read the password, before the
  // file's bytes.
  auto cp = run(ctx, *this,
                b.Cmd({"dump", "--quiet", std::string(id),
                       fmt::format("{}/quillmar/manifest.json", stageDirs(user).stage)},
                      3min));
  if (cp.ok()) return std::move(cp.value);
  if (serverSilent(cp.error->message())) return std::move(*cp.error);
  auto native = run(ctx, *this,
                    b.Cmd({"dump", "--quiet", std::string(id),
                           fmt::format("{}/{}/manifest.json", kBackupTmpDir, user)},
                          3min));
  if (!native.ok()) return std::move(*native.error);
  return std::move(native.value);
}

}  // namespace quillmar::backup
