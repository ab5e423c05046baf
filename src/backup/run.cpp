// Restore points, retention and the backup run of one account.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/describe/class.hpp>

#include "backup/backup.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "base/duration.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "sys/walk.h"
#include "validate/validate.h"

namespace quillmar::backup {

namespace internal {

BOOST_DESCRIBE_STRUCT(SnapshotSummary, (), (total_bytes_processed))
BOOST_DESCRIBE_STRUCT(Snapshot, (), (short_id, time, tags, hostname, paths, summary))
BOOST_DESCRIBE_STRUCT(RemoteFile, (), (Name, Path, Size, ModTime))

}  // namespace internal

using base::Error;
using namespace std::chrono_literals;

namespace internal {

namespace {

const RE2& archivePattern() {
  static const RE2 re(R"(^[a-z0-9][a-z0-9._-]{1,80}\.tar\.gz$)");
  return re;
}

const RE2& tagPattern() {
  static const RE2 re("^[a-z0-9-]{1,32}$");
  return re;
}

// restic's and rclone's answers are read loosely: whatever does not decode counts as nothing.
// restic may print a line of its own before the JSON ("reading repository password from
// stdin"): the list starts at the first line that opens one. The list is read one element at a
// time as the output arrives, so that neither the output nor the list is ever held whole; fn sees
// each element as it is read, and Finish says whether the whole list was read.
template <class T, class F>
class ListReader final : public execx::OutputSink {
 public:
  explicit ListReader(F& fn) : fn_(fn) {}

  void Write(std::string_view chunk) override {
    if (state_ == State::Done || state_ == State::Failed) return;
    // A chunk is read where it lies; only the start of an element it cuts off is kept.
    if (buf_.empty()) {
      data_ = chunk;
    } else {
      buf_.append(chunk);
      data_ = buf_;
    }
    scan();
    if (state_ == State::Done || state_ == State::Failed) {
      data_ = {};
      buf_ = std::string();
      return;
    }
    const std::size_t keep_from = std::min(state_ == State::Element ? mark_ : pos_, data_.size());
    if (data_.data() == buf_.data()) {
      buf_.erase(0, keep_from);
    } else {
      buf_.assign(data_.substr(keep_from));
    }
    data_ = {};
    pos_ -= keep_from;
    mark_ -= std::min(mark_, keep_from);
  }

  bool Finish() { return state_ == State::Done; }

 private:
  enum class State { Preamble, First, Next, Comma, Element, Done, Failed };

  static bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  void scan() {
    while (pos_ < data_.size()) {
      switch (state_) {
        case State::Preamble: {
          const std::size_t nl = data_.find('\n', pos_);
          const std::size_t first = data_.find_first_not_of(" \t\r", pos_);
          if (first != std::string_view::npos && first < nl && data_[first] == '[') {
            pos_ = first + 1;
            state_ = State::First;
            break;
          }
          if (nl == std::string_view::npos) return;  // the line is not complete yet
          pos_ = nl + 1;
          break;
        }
        case State::First:
        case State::Next:
        case State::Comma: {
          const char c = data_[pos_];
          if (blank(c)) {
            ++pos_;
          } else if (c == ']' && state_ != State::Next) {
            state_ = State::Done;
            return;
          } else if (c == ',' && state_ == State::Comma) {
            ++pos_;
            state_ = State::Next;
          } else if (c == '{' && state_ != State::Comma) {
            mark_ = pos_;
            depth_ = 0;
            in_string_ = escaped_ = false;
            state_ = State::Element;
          } else {
            state_ = State::Failed;
            return;
          }
          break;
        }
        case State::Element:
          if (!element()) return;
          break;
        case State::Done:
        case State::Failed:
          return;
      }
    }
  }

  // Scans the element that starts at mark_; false when the buffer ends before it does (or it
  // fails to decode).
  bool element() {
    for (; pos_ < data_.size(); ++pos_) {
      const char c = data_[pos_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        ++pos_;
        T v{};
        if (!json::decode(data_.substr(mark_, pos_ - mark_), v)) {
          state_ = State::Failed;
          return false;
        }
        fn_(std::move(v));
        state_ = State::Comma;
        return true;
      }
    }
    return false;
  }

  F& fn_;
  // What is being read: the chunk itself, or buf_ when it holds the start of an element.
  std::string_view data_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t mark_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  State state_ = State::Preamble;
};

template <class T, class F>
bool eachInList(std::string_view text, F&& fn) {
  ListReader<T, std::remove_reference_t<F>> reader(fn);
  reader.Write(text);
  return reader.Finish();
}

template <class T>
std::vector<T> decodeList(std::string_view text) {
  std::vector<T> out;
  if (!eachInList<T>(text, [&](T&& v) { out.push_back(std::move(v)); })) return {};
  return out;
}

constexpr std::array<std::string_view, 3> kDefaultExcludes = {"backups", ".cache", ".trash"};

}  // namespace

bool validSnapshotID(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validArchiveName(std::string_view name) {
  return RE2::FullMatch(name, archivePattern());
}

std::string utcSeconds(base::Time t) {
  return base::format_rfc3339_nano(base::Time::from_unix(t.unix_seconds()));
}

std::vector<Snapshot> decodeSnapshots(std::string_view json) {
  return decodeList<Snapshot>(json);
}

std::vector<RemoteFile> decodeListing(std::string_view json) {
  return decodeList<RemoteFile>(json);
}

RestorePoint point(Snapshot s) {
  RestorePoint p{.id = std::move(s.short_id), .kind = "incremental", .time = utcSeconds(s.time)};
  for (auto& t : s.tags) {
    if (t.starts_with("job:")) {
      p.job = std::move(t).substr(4);
    } else if (t.starts_with("account:")) {
      p.user = std::move(t).substr(8);
    }
  }
  if (s.summary) p.bytes = s.summary->total_bytes_processed;
  return p;
}

std::vector<RestorePoint> fullsFromListing(std::string_view json, bool atomic) {
  std::vector<RestorePoint> out;
  for (const auto& e : wholeFulls(decodeListing(json), atomic)) {
    auto slash = e.Path.find('/');
    if (slash == std::string::npos) continue;
    std::string folder = e.Path.substr(0, slash), file = e.Path.substr(slash + 1);
    if (file.find('/') != std::string::npos || !validate::Username(folder).ok() ||
        !validArchiveName(file)) {
      continue;
    }
    out.push_back({.id = file,
                   .kind = "full",
                   .time = utcSeconds(e.ModTime),
                   .bytes = e.Size,
                   .user = folder});
  }
  return out;
}

// ---- retention ----

std::vector<std::string> forgetArgs(std::string_view user, const Retention& r,
                                    std::string_view tag) {
  std::string filter = fmt::format("account:{}", user);
  if (!tag.empty()) filter += fmt::format(",job:{}", tag);
  std::vector<std::string> args = {"forget", "--tag", filter, "--group-by", "tags"};
  // A value of 0 or below is left out: one odd value in a schedule never stops a backup.
  const auto pos = [](std::int64_t v) { return std::max<std::int64_t>(v, 0); };
  const std::int64_t last = pos(r.last), hourly = pos(r.hourly), daily = pos(r.daily),
                     weekly = pos(r.weekly), monthly = pos(r.monthly);
  const bool none = last + hourly + daily + weekly + monthly == 0;
  const std::pair<const char*, std::int64_t> rules[] = {{"--keep-last", none ? 7 : last},
                                                        {"--keep-hourly", hourly},
                                                        {"--keep-daily", daily},
                                                        {"--keep-weekly", weekly},
                                                        {"--keep-monthly", monthly}};
  for (const auto& [flag, v] : rules) {
    if (v > 0) args.insert(args.end(), {flag, std::to_string(v)});
  }
  return args;
}

namespace {

struct ForgetGroup {
  std::vector<Snapshot> remove{};
};
BOOST_DESCRIBE_STRUCT(ForgetGroup, (), (remove))

bool lockedMatch(std::string_view id, const std::vector<std::string>& locked) {
  return std::any_of(locked.begin(), locked.end(), [&](const std::string& l) {
    return !l.empty() && (l.starts_with(id) || id.starts_with(l));
  });
}

}  // namespace

std::vector<std::string> removable(std::string_view dry_run,
                                   const std::vector<std::string>& locked) {
  std::vector<std::string> out;
  for (const auto& g : decodeList<ForgetGroup>(dry_run)) {
    for (const auto& s : g.remove) {
      if (!validSnapshotID(s.short_id) || lockedMatch(s.short_id, locked)) continue;
      out.push_back(s.short_id);
    }
  }
  return out;
}

std::string partName(std::string_view archive) {
  return fmt::format(".{}.part", archive);
}

bool isPartName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".part")) return false;
  name.remove_prefix(1);
  name.remove_suffix(5);
  return validArchiveName(name);
}

std::int64_t fullsToKeep(const Retention& r) {
  // Each value counts from 0: a negative one takes nothing away from the others.
  std::int64_t sum = 0;
  for (std::int64_t v : {r.last, r.hourly, r.daily, r.weekly, r.monthly}) {
    sum += std::clamp<std::int64_t>(v, 0, 1'000'000);
  }
  return sum == 0 ? 4 : sum;
}

std::vector<std::string> fullsToDelete(std::vector<RemoteFile> entries, std::int64_t keep,
                                       const std::vector<std::string>& locked) {
  std::erase_if(entries, [&](const RemoteFile& e) {
    return !validArchiveName(e.Name) ||
           std::find(locked.begin(), locked.end(), e.Name) != locked.end();
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RemoteFile& a, const RemoteFile& b) { return a.ModTime > b.ModTime; });
  std::vector<std::string> out;
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
       i < entries.size(); ++i) {
    out.push_back(entries[i].Name);
  }
  return out;
}

base::Result<void> forget(const Manager& m, const base::Context& ctx, std::string_view user,
                          const ResticBase& b, const Retention& r, const RunOpts& opts) {
  auto args = forgetArgs(user, r, opts.Tag);
  if (opts.Locked.empty()) {
    args.push_back("--prune");
    auto f = run(ctx, m, b.Cmd(args, 2h));
    if (!f.ok()) return std::move(*f.error);
    return base::ok();
  }
  args.insert(args.end(), {"--dry-run", "--json"});
  auto dry = run(ctx, m, b.Cmd(args, 10min));
  if (!dry.ok()) return std::move(*dry.error);
  auto ids = removable(dry.value, opts.Locked);
  if (ids.empty()) return base::ok();
  ids.insert(ids.begin(), "forget");
  if (auto f = run(ctx, m, b.Cmd(ids, 1h)); !f.ok()) return std::move(*f.error);
  if (auto p = run(ctx, m, b.Cmd({"prune"}, 2h)); !p.ok()) return std::move(*p.error);
  return base::ok();
}

base::Result<void> forgetAccounts(const Manager& m, const base::Context& ctx,
                                  std::span<const std::string> users, const ResticBase& b,
                                  const Retention& r, std::string_view tag,
                                  std::span<const std::vector<std::string>> locked) {
  if (users.empty()) return base::ok();
  auto args = forgetArgs(users.front(), r, tag);
  // After "forget --tag <first>": restic takes the snapshots that carry any of the tag lists.
  std::vector<std::string> more;
  for (const auto& u : users.subspan(1)) {
    more.push_back("--tag");
    more.push_back(forgetArgs(u, r, tag)[2]);
  }
  args.insert(args.begin() + 3, std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  const bool any_locked =
      std::any_of(locked.begin(), locked.end(), [](const auto& l) { return !l.empty(); });
  if (!any_locked) {
    args.push_back("--prune");
    auto f = run(ctx, m, b.Cmd(std::move(args), 2h));
    if (!f.ok()) return std::move(*f.error);
    return base::ok();
  }
  args.insert(args.end(), {"--dry-run", "--json"});
  auto dry = run(ctx, m, b.Cmd(std::move(args), 10min));
  if (!dry.ok()) return std::move(*dry.error);
  // Each snapshot is held to its own account's locked points.
  std::map<std::string, const std::vector<std::string>*, std::less<>> by_user;
  for (std::size_t i = 0; i < users.size() && i < locked.size(); ++i) {
    by_user[users[i]] = &locked[i];
  }
  static const std::vector<std::string> kNone;
  std::vector<std::string> ids = {"forget"};
  for (const auto& g : decodeList<ForgetGroup>(dry.value)) {
    for (const auto& snap : g.remove) {
      const std::vector<std::string>* own = &kNone;
      for (const auto& t : snap.tags) {
        if (!t.starts_with("account:")) continue;
        if (auto it = by_user.find(std::string_view(t).substr(8)); it != by_user.end()) {
          own = it->second;
        }
      }
      if (!validSnapshotID(snap.short_id) || lockedMatch(snap.short_id, *own)) continue;
      ids.push_back(snap.short_id);
    }
  }
  if (ids.size() == 1) return base::ok();
  if (auto f = run(ctx, m, b.Cmd(std::move(ids), 1h)); !f.ok()) return std::move(*f.error);
  if (auto p = run(ctx, m, b.Cmd({"prune"}, 2h)); !p.ok()) return std::move(*p.error);
  return base::ok();
}

// ---- the run ----

base::Result<std::string> strictRel(std::string_view path) {
  for (const auto& part : base::split(path, "/")) {
    if (part == "..")
      return Error(fmt::format("invalid path {}: parent traversal", base::quote(path)));
  }
  return validate::RelPath(path);
}

base::Result<std::string> cleanExclude(std::string_view path) {
  auto refuse = [&] { return Error(fmt::format("invalid exclude path {}", base::quote(path))); };
  if (path.empty() || path.size() >= 256 ||
      path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return refuse();
  }
  std::string_view p = path;
  while (p.ends_with('/')) p.remove_suffix(1);
  auto rel = strictRel(p);
  if (!rel || *rel == "." || rel->empty()) return refuse();
  return std::move(*rel);
}

base::Result<void> validate(const RunOpts& o) {
  if (!o.Tag.empty() && !RE2::FullMatch(o.Tag, tagPattern())) {
    return Error("invalid backup job tag");
  }
  for (const auto& l : o.Locked) {
    if (!validSnapshotID(l) && !validArchiveName(l)) {
      return Error(fmt::format("invalid locked restore point {}", base::quote(l)));
    }
  }
  if (o.Excludes.size() > 100) return Error(fmt::format("too many exclude paths (max {})", 100));
  for (const auto& e : o.Excludes) QM_CHECK(cleanExclude(e));
  for (const auto& s : o.Skip) {
    if (s != "home" && s != "databases" && s != "email") {
      return Error(fmt::format("unknown backup part {}", base::quote(s)));
    }
  }
  return base::ok();
}

namespace {

// The names directly inside dir, sorted; none when it cannot be read. A link is not followed.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool skips(const RunOpts& o, std::string_view part) {
  return std::find(o.Skip.begin(), o.Skip.end(), part) != o.Skip.end();
}

}  // namespace

std::string globLiteral(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '!') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string rsyncLiteral(std::string_view name) {
  // rsync reads a backslash as an escape only in a pattern that holds a wildcard.
  if (name.find_first_of("*?[") == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> homeExcludes(const RunOpts& o, const std::string& home) {
  std::vector<std::string> out(kDefaultExcludes.begin(), kDefaultExcludes.end());
  for (const auto& e : o.Excludes) {
    if (auto c = cleanExclude(e)) out.push_back(std::move(*c));
  }
  if (skips(o, "home")) {
    const bool keep_mail = !skips(o, "email");
    std::vector<std::string> names = entryNames(home);
    for (auto& n : names) {
      if (keep_mail && (n == "mail" || n == "etc")) continue;
      out.push_back(std::move(n));
    }
  } else if (skips(o, "email")) {
    out.push_back("mail");
  }
  return out;
}

base::Result<std::vector<std::string>> tooDeep(const base::Context& ctx, const std::string& dir,
                                               const std::vector<std::string>& skip) {
  base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::os("open", dir, errno);
  const std::set<std::string, std::less<>> skipped(skip.begin(), skip.end());
  std::set<std::string> found;
  QM_CHECK(sys::Walk(fd.get(), {.max_depth = sys::kWalkDepth, .sorted = false},
                     [&](const sys::WalkItem& it) -> base::Result<sys::WalkStep> {
                       if (it.event == sys::WalkEvent::TooDeep) {
                         found.insert(it.rel);
                       } else if (it.event == sys::WalkEvent::Entry && it.type == DT_DIR) {
                         if (ctx.done()) return *ctx.err();
                         if (skipped.contains(it.rel)) return sys::WalkStep::Next;
                         if (dir.size() + 1 + it.rel.size() + 1 + NAME_MAX >= PATH_MAX) {
                           found.insert(it.rel);
                           return sys::WalkStep::Next;
                         }
                         return sys::WalkStep::Enter;
                       }
                       return sys::WalkStep::Next;
                     }));
  while (found.size() > kMaxTooDeep) {
    std::set<std::string> up;
    for (const auto& rel : found) {
      const auto slash = rel.rfind('/');
      up.insert(slash == std::string::npos ? rel : rel.substr(0, slash));
    }
    if (up == found) break;
    // A folder named drops the ones inside it.
    found.clear();
    for (const auto& rel : up) {
      auto holder = std::find_if(found.begin(), found.end(), [&](const std::string& f) {
        return rel.starts_with(f) && rel.size() > f.size() && rel[f.size()] == '/';
      });
      if (holder == found.end()) found.insert(rel);
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

std::string fullArchiveName(base::Time t, std::string_view user, bool local) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm tm{};
  if (local) {
    ::localtime_r(&secs, &tm);
  } else {
    ::gmtime_r(&secs, &tm);
  }
  return fmt::format("backup-{}.{}.{}_{:02}-{:02}-{:02}_{}.tar.gz", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, user);
}

namespace {

struct SummaryLine {
  std::string message_type{};
  std::string snapshot_id{};
  std::int64_t total_bytes_processed = 0;
  std::int64_t data_added = 0;
};
BOOST_DESCRIBE_STRUCT(SummaryLine, (),
                      (message_type, snapshot_id, total_bytes_processed, data_added))

}  // namespace

BackupResult snapshotResult(std::string_view output, std::string_view kind, std::int64_t dbs) {
  BackupResult res{.databases = dbs, .type = std::string(kind)};
  for (const auto& line : base::split(output, "\n")) {
    if (line.find("\"summary\"") == std::string::npos) continue;
    SummaryLine s;
    if (!json::decode(base::trim_space(line), s) || s.message_type != "summary" ||
        !validSnapshotID(s.snapshot_id)) {
      continue;
    }
    res.snapshot = s.snapshot_id.substr(0, 8);
    res.bytes = s.total_bytes_processed;
    res.added = s.data_added;
  }
  return res;
}

}  // namespace internal

using namespace internal;

namespace {

bool noRepository(std::string_view msg);

// The listings of restore points read both halves of a destination. One that holds nothing yet
// lists none; one that cannot be read fails the listing, whichever half it is: an answer without
// the other half's points would read as all there is.
Error unlistable(const Dest& dest, std::string_view half, const Error& err) {
  return Error(
      fmt::format("destination {} cannot be listed: {}: {}", destName(dest), half, err.message()));
}

// Hands each snapshot of restic's "snapshots" (with filter) to keep as the list streams in. False
// when there is no repository yet, or the list does not read (keep's snapshots then count for
// nothing); an error naming the destination when it cannot be read.
template <class F>
base::Result<bool> eachSnapshot(const base::Context& ctx, const Manager& m, const Dest& dest,
                                const ResticBase& b, std::vector<std::string> filter,
                                std::chrono::nanoseconds limit, F& keep) {
  filter.insert(filter.begin(), "snapshots");
  filter.push_back("--json");
  ListReader<Snapshot, F> reader(keep);
  auto listed = stream(ctx, m, b.Cmd(std::move(filter), limit), reader);
  if (!listed) {
    if (!noRepository(listed.error().message())) {
      return unlistable(dest, "snapshots", listed.error());
    }
    // A repository whose config is away for a moment is no empty destination: its points would
    // vanish from the list.
    if (auto taken = noRepositoryAfterAll(ctx, m, dest, b, listed.error())) {
      return unlistable(dest, "snapshots", *taken);
    }
    return false;
  }
  return reader.Finish();
}

std::string areaRemote(std::string remote) {
  while (remote.ends_with('/')) remote.pop_back();
  return remote;
}

// rclone's listing (args, then the folder) of the account's folder of full archives, or of the
// folder of all accounts when account is empty: "[]" when the folder is not made yet; an error
// naming the destination when it cannot be read.
base::Result<std::string> fullsListing(const base::Context& ctx, const Manager& m, const Dest& dest,
                                       std::string_view account, std::vector<std::string> args,
                                       std::chrono::nanoseconds limit) {
  auto rc = rcloneConfig(ctx, m, dest, account);
  if (!rc) return unlistable(dest, "full archives", rc.error());
  args.push_back(account.empty() ? areaRemote(rc->remote) : rc->remote);
  auto listed = run(ctx, m, rcloneCmd(rc->path, std::move(args), limit));
  if (listed.ok()) return std::move(listed.value);
  if (listed.error->message().find("directory not found") != std::string::npos) return "[]";
  return unlistable(dest, "full archives", *listed.error);
}

}  // namespace

base::Result<std::vector<RestorePoint>> Manager::List(const base::Context& ctx,
                                                      std::string_view user,
                                                      const Dest& dest) const {
  QM_CHECK(validate::Username(user));
  auto b = QM_TRY(resticBase(dest));
  std::vector<RestorePoint> out;
  auto keep = [&](Snapshot&& s) { out.push_back(point(std::move(s))); };
  if (!QM_TRY(eachSnapshot(ctx, *this, dest, b, {"--tag", fmt::format("account:{}", user)}, 3min,
                           keep))) {
    out.clear();
  }
  // The account's whole full archives.
  const std::string listing = QM_TRY(fullsListing(ctx, *this, dest, user, {"lsjson"}, 2min));
  for (const auto& e : wholeFulls(decodeListing(listing), atomicFulls(dest))) {
    if (!e.Name.ends_with(".tar.gz")) continue;
    out.push_back({.id = e.Name,
                   .kind = "full",
                   .time = utcSeconds(e.ModTime),
                   .bytes = e.Size,
                   .user = std::string(user)});
  }
  return out;
}

namespace {

// Orders points by time, newest first. A point is large and the list can hold hundreds of
// thousands: the order is found on small keys (the first 24 bytes of the time, big-endian), and
// then each point is moved once, in place.
void newestFirst(std::vector<RestorePoint>& points) {
  struct Key {
    std::uint64_t part[3];
    std::uint32_t at;
  };
  constexpr std::size_t kKeyBytes = sizeof(Key::part);
  std::vector<Key> keys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::string& t = points[i].time;
    Key& k = keys[i];
    for (std::size_t w = 0; w < 3; ++w) {
      std::uint64_t x = 0;
      for (std::size_t b = 0; b < 8; ++b) {
        const std::size_t at = w * 8 + b;
        x = (x << 8) | (at < t.size() ? static_cast<unsigned char>(t[at]) : 0);
      }
      k.part[w] = x;
    }
    k.at = static_cast<std::uint32_t>(i);
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    for (std::size_t w = 0; w < 3; ++w) {
      if (a.part[w] != b.part[w]) return a.part[w] > b.part[w];
    }
    // Equal keys: one time is the other padded with zero bytes, or both run past the key.
    const std::string& ta = points[a.at].time;
    const std::string& tb = points[b.at].time;
    if (ta.size() <= kKeyBytes && tb.size() <= kKeyBytes) return ta.size() > tb.size();
    return ta > tb;
  });
  // Position i takes the point now at keys[i].at; each cycle of that permutation is walked once.
  constexpr std::uint32_t kPlaced = UINT32_MAX;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].at == kPlaced) continue;
    if (keys[i].at == i) {
      keys[i].at = kPlaced;
      continue;
    }
    RestorePoint held = std::move(points[i]);
    std::size_t j = i;
    for (;;) {
      const std::size_t from = keys[j].at;
      keys[j].at = kPlaced;
      if (from == i) {
        points[j] = std::move(held);
        break;
      }
      points[j] = std::move(points[from]);
      j = from;
    }
  }
}

// restic could not open the repository because nothing is there yet. restic asks "Is there a
// repository …?" after any failure to read the config file, a refused key or an unreachable
// server included: only a cause that says the file, object or bucket is missing counts.
bool noRepository(std::string_view msg) {
  if (msg.find("Is there a repository at the following location?") == std::string_view::npos) {
    return false;
  }
  constexpr std::string_view kMissing[] = {"no such file or directory",
                                           "file does not exist",
                                           "The specified key does not exist",
                                           "The specified bucket does not exist",
                                           "NoSuchKey",
                                           "NoSuchBucket"};
  return std::any_of(std::begin(kMissing), std::end(kMissing), [&](std::string_view cause) {
    return msg.find(cause) != std::string_view::npos;
  });
}

}  // namespace

base::Result<std::vector<RestorePoint>> Manager::Index(const base::Context& ctx,
                                                       const Dest& dest) const {
  auto b = QM_TRY(resticBase(dest));
  std::vector<RestorePoint> out;
  auto keep = [&](Snapshot&& s) {
    auto p = point(std::move(s));
    if (validate::Username(p.user).ok()) out.push_back(std::move(p));
  };
  if (!QM_TRY(eachSnapshot(ctx, *this, dest, b, {}, 10min, keep))) out.clear();
  const std::string listing = QM_TRY(fullsListing(
      ctx, *this, dest, "", {"lsjson", "-R", "--files-only", "--max-depth", "2"}, 30min));
  auto more = fullsFromListing(listing, atomicFulls(dest));
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  newestFirst(out);
  return out;
}

base::Result<std::vector<std::string>> Manager::Accounts(const base::Context& ctx,
                                                         const Dest& dest) const {
  auto b = QM_TRY(resticBase(dest));
  std::set<std::string> names;
  auto keep = [&](Snapshot&& s) {
    for (auto& t : s.tags) {
      if (t.starts_with("account:")) names.insert(std::move(t).substr(8));
    }
  };
  if (!QM_TRY(eachSnapshot(ctx, *this, dest, b, {}, 3min, keep))) names.clear();
  const std::string listing =
      QM_TRY(fullsListing(ctx, *this, dest, "", {"lsjson", "--dirs-only"}, 2min));
  for (const auto& e : decodeListing(listing)) {
    if (!e.Name.empty()) names.insert(e.Name);
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (validate::Username(n).ok()) out.push_back(n);
  }
  return out;
}

namespace {

// A private directory for packing one full archive, removed with its content on every way out.
class PackDir {
 public:
  // Called with the account's stage lock held: no other full backup of the account runs, and
  // what an earlier one left (a crash, a kill) is removed first.
  static base::Result<PackDir> Make(std::string_view user) {
    QM_CHECK(sys::MkdirAll(std::string(kBackupTmpDir), 0700, 0700));
    // "USER.full-": a user name holds no ".", so no other job's folder (restore-USER-…,
    // pack-USER-…, USER-od-…) of any account starts with it.
    const std::string stale = fmt::format("{}.full-", user);
    for (const auto& name : entryNames(std::string(kBackupTmpDir))) {
      if (name.starts_with(stale)) (void)removeTree(fmt::format("{}/{}", kBackupTmpDir, name));
    }
    for (int attempt = 0;; ++attempt) {
      auto rnd = QM_TRY(base::random_bytes(6));
      std::string dir = fmt::format("{}/{}.full-{}", kBackupTmpDir, user, base::hex_encode(rnd));
      auto made = sys::Mkdir(dir, 0700);
      if (made) return PackDir(std::move(dir));
      if (!base::is(made.error(), base::errc::exists) || attempt >= 10) {
        return std::move(made).error();
      }
    }
  }
  PackDir(PackDir&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  PackDir& operator=(PackDir&&) = delete;
  ~PackDir() {
    if (!dir_.empty()) (void)removeTree(dir_);
  }
  const std::string& Dir() const { return dir_; }

 private:
  explicit PackDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The longest an archive's upload may take.
constexpr std::chrono::hours kUploadLimit{6};

struct RcloneStats {
  std::int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RcloneStats, (), (bytes))
struct RcloneLogLine {
  std::string level{};
  std::string msg{};
  std::optional<RcloneStats> stats{};
};
BOOST_DESCRIBE_STRUCT(RcloneLogLine, (), (level, msg, stats))

// Watches an upload through the log rclone writes as JSON lines to its standard output: the bytes
// its periodic stats count, and the last error it logged. A thread of its own cancels run once
// the bytes have not grown for the stall limit, whether rclone still writes or not (a destination
// that stops answering leaves rclone waiting on idle connections and pausing between retries).
class UploadWatch final : public execx::OutputSink {
 public:
  using Clock = std::chrono::steady_clock;

  UploadWatch(base::Context run, std::chrono::nanoseconds stall)
      : run_(std::move(run)), stall_(stall), moved_(Clock::now()) {
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }

  void Write(std::string_view chunk) override {
    heard_ = heard_ || !chunk.empty();
    buf_.append(chunk);
    std::size_t from = 0;
    for (std::size_t nl; (nl = buf_.find('\n', from)) != std::string::npos; from = nl + 1) {
      line(std::string_view(buf_).substr(from, nl - from));
    }
    buf_.erase(0, from);
    // No line of rclone's is this long: what is held is noise, and is dropped.
    if (buf_.size() > (1 << 20)) buf_.clear();
  }

  // Whether rclone wrote anything: once it has, its standard error holds no more than a note
  // that the log cannot be appended to (a pipe has no end to seek to).
  bool Heard() const { return heard_; }
  bool Stalled() const {
    std::lock_guard lk(mu_);
    return stalled_;
  }
  // rclone's own account of the failure: its last error, else the lines it wrote outside the
  // JSON log (a fatal message), at most 500 bytes.
  std::string Reason() const {
    std::string text = base::trim_space(last_error_);
    if (text.empty()) text = base::trim_space(plain_);
    return base::cut_bytes(text, 500);
  }

 private:
  void line(std::string_view l) {
    // rclone logging to standard output says at every start that it cannot seek there: never
    // the reason it failed.
    if (l.find("Failed to seek log file to end") != std::string_view::npos) return;
    RcloneLogLine entry;
    if (!l.starts_with('{') || !json::decode(l, entry)) {
      // A line outside the JSON log: the last few are kept.
      plain_.append(l).push_back('\n');
      if (plain_.size() > 4096) plain_.erase(0, plain_.size() - 4096);
      return;
    }
    if (entry.level == "error" || entry.level == "critical") last_error_ = std::move(entry.msg);
    if (entry.stats && entry.stats->bytes > bytes_) {
      bytes_ = entry.stats->bytes;
      std::lock_guard lk(mu_);
      moved_ = Clock::now();
    }
  }

  void watch(const std::stop_token& stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      const Clock::time_point until = moved_ + stall_;
      if (Clock::now() >= until) {
        stalled_ = true;
        lk.unlock();
        run_.cancel();
        return;
      }
      cv_.wait_until(lk, stop, until, [] { return false; });
    }
  }

  base::Context run_;
  const std::chrono::nanoseconds stall_;
  std::string buf_;
  std::string plain_;
  std::string last_error_;
  std::int64_t bytes_ = -1;
  bool heard_ = false;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point moved_;
  bool stalled_ = false;
  // Last: stopped and joined before the members it reads go.
  std::jthread thread_;
};

// Copies the archive to target with rclone, given up when it stalls. The error names what
// happened: rclone's own last error, and why the agent stopped it when it did.
base::Result<void> uploadTo(const Manager& m, const base::Context& ctx, const std::string& config,
                            const std::string& archive, const std::string& target) {
  const std::chrono::nanoseconds stall = m.UploadStall();
  // Stats often enough that progress is seen well within the stall limit.
  const auto every = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall / 10), 500ms, 30s);
  std::vector<std::string> args = {"copyto", archive, target, "--s3-no-check-bucket"};
  args.insert(args.end(), {"--use-json-log", "--log-file", "/dev/stdout", "--stats",
                           fmt::format("{}ms", every.count()), "--stats-log-level", "NOTICE"});
  // One try: a second round would only upload the whole archive anew (S3 tries each part's
  // request again itself), and multiply the time a destination that stopped answering holds the
  // run. The next scheduled run tries again.
  args.insert(args.end(), {"--retries", "1"});
  execx::Cmd cmd = rcloneCmd(config, std::move(args), kUploadLimit);
  const base::Context run_ctx = ctx.with_cancel();
  const auto started = std::chrono::steady_clock::now();
  execx::Outcome r;
  std::string reason;
  bool stalled = false;
  {
    UploadWatch watch(run_ctx, stall);
    r = m.Env().Run.Stream(run_ctx, lowered(m, std::move(cmd)), watch);
    stalled = watch.Stalled();
    reason = watch.Heard() ? watch.Reason() : engineMessage(r.value);
  }
  // rclone's success stands even when the watch gave up on it in the same moment.
  if (r.ok()) return base::ok();
  std::string why;
  if (stalled) {
    why = fmt::format("no progress for {}", base::format_duration(stall));
  } else if (auto e = ctx.err()) {
    why = e->message();
  } else if (std::chrono::steady_clock::now() - started >= kUploadLimit) {
    why = fmt::format("not done within {}", base::format_duration(kUploadLimit));
  } else if (const Error* cause = r.error ? r.error->cause() : nullptr;
             r.value.ExitCode == -1 && cause != nullptr &&
             cause->message().starts_with("signal: ")) {
    // A signal from elsewhere (an operator, the OOM killer).
    why = fmt::format("ended by {} before its time limit", cause->message());
  }
  if (why.empty() && reason.empty() && r.error) why = r.error->message();
  if (why.empty()) return Error(std::move(reason));
  if (reason.empty()) return Error(std::move(why));
  return Error(fmt::format("{}; rclone: {}", why, reason));
}

// A full archive reaches the destination whole or not at all. S3 makes an object only once its
// upload is complete (one request, or a multipart upload that rclone completes last and aborts
// on failure): there the archive is written under its name. Over SFTP and to a local folder
// rclone writes into the named file as the bytes come, and a cut-off upload would leave a piece
// under the archive's name, to be listed and counted by retention as a restore point: there the
// archive is written under its part name and renamed once rclone has checked its size. A failed
// upload's part is removed, or, when the destination cannot be reached by then, after the next
// upload of the account.
//
// An S3 upload that rclone could not abort (the destination stopped answering) or that was
// killed leaves its parts stored, and billed, at the destination: they are aborted after a
// failed upload, and, after the next upload of the account that succeeds (the destination
// answers then), whatever an upload of it began longer ago than any upload may take. Once in
// place, an archive is sealed (see fulls.cpp); retention then reads through any archive it
// cannot tell whole.
base::Result<BackupResult> uploadFull(const Manager& m, const base::Context& ctx,
                                      const RunRequest& req, const std::string& archive,
                                      BackupResult res) {
  auto rc = QM_TRY(rcloneConfig(ctx, m, req.dest, req.User));
  const std::string name = archive.substr(archive.rfind('/') + 1);
  const std::string stored = rc.remote + "/" + name;
  const bool atomic = atomicFulls(req.dest);
  const std::string target = atomic ? stored : rc.remote + "/" + partName(name);
  auto rclone = [&](std::vector<std::string> args, std::chrono::nanoseconds limit) {
    return run(ctx, m, rcloneCmd(rc.path, std::move(args), limit));
  };
  auto fail = [&](Error err) -> Error {
    // A destination that answers aborts the parts or removes the part file in a moment; one that
    // does not is left to a later upload of the account. An upload that was stopped (the
    // account's removal, the job's end) is tidied all the same, within those limits: a removed
    // account has no later upload.
    const base::Context tidy = ctx.err() ? base::Context::background() : ctx;
    if (atomic) {
      abortUploads(m, tidy, rc.path, stored, 0s, 30s);
    } else {
      (void)run(tidy, m, rcloneCmd(rc.path, {"deletefile", target}, 30s));
    }
    return base::wrap("upload", std::move(err));
  };
  struct stat st {};
  const bool sized = ::stat(archive.c_str(), &st) == 0;
  if (auto up = uploadTo(m, ctx, rc.path, archive, target); !up) {
    return fail(serverNamed(req.dest, std::move(up).error()));
  }
  if (!atomic) {
    if (auto moved = rclone({"moveto", target, stored}, 10min); !moved.ok()) {
      return fail(std::move(*moved.error));
    }
    // Left unsealed when this fails: retention reads it through.
    if (sized) (void)rclone({"touch", rc.remote + "/" + sealName(name, st.st_size)}, 2min);
  } else {
    abortUploads(m, ctx, rc.path, rc.remote + "/backup-",
                 std::chrono::duration_cast<std::chrono::seconds>(kUploadLimit), 1min);
  }
  if (sized) res.bytes = st.st_size;
  pruneFulls(m, ctx, rc.path, rc.remote, req.Retention, req.Opts.Locked, atomic,
             archive.substr(0, archive.rfind('/')), name);
  return res;
}

}  // namespace

namespace internal {
namespace {

// One account's backup; an incremental one applies its retention only when retain is set.
base::Result<BackupResult> backupAccount(const Manager& m, const base::Context& ctx,
                                         std::string_view kind, const RunRequest& req,
                                         bool retain) {
  QM_CHECK(validate::Username(req.User));
  if (!req.Home.starts_with("/home/")) {
    return Error(fmt::format("invalid home {}", base::quote(req.Home)));
  }
  QM_CHECK(validate(req.Opts));
  if (req.Packager == nullptr) return Error("no account packager");

  // A snapshot reads the home through a plain bind mount: overlayfs in every lookup and stat of
  // a large home costs the snapshot more than its own reading of the tree. A cPanel archive
  // keeps the overlay's layout.
  auto staged = QM_TRY(stageCPanelWith(m, ctx, skips(req.Opts, "databases"), req.User, req.Home,
                                       *req.Packager, req.Manifest,
                                       kind == "full" ? HomeView::Overlay : HomeView::Bind));
  auto excludes = homeExcludes(req.Opts, req.Home);
  // Folders nested deeper than the tools can follow are left out, so that the rest of the home
  // is backed up: tar crawls through such a nest and restic fails the whole account on it.
  std::optional<std::string> deep_warning;
  if (const auto deep = QM_TRY(tooDeep(ctx, staged.Stage() + "/homedir", excludes));
      !deep.empty()) {
    deep_warning = fmt::format(
        "{} folder(s) of the home nested too deep to back up (over {} levels or {} bytes of "
        "path) were left out",
        deep.size(), sys::kWalkDepth, PATH_MAX);
    excludes.insert(excludes.end(), deep.begin(), deep.end());
  }
  const auto dbs = static_cast<std::int64_t>(staged.databases.size());
  // The point records what it leaves out of the home, so that a restore never deletes it.
  QM_CHECK(sys::WriteAtomic(staged.Stage() + "/" + std::string(kLeftOutFile),
                            json::encode(excludes), {.mode = 0600}));

  if (kind == "full") {
    auto dir = QM_TRY(PackDir::Make(req.User));
    const std::string name = fullArchiveName(base::Time::now(), req.User);
    const std::string archive = dir.Dir() + "/" + name;
    QM_CHECK(cpanelTarExcluding(m, ctx, staged.Stage(), archive, excludes));
    BackupResult res{.archive = name,
                     .databases = dbs,
                     .format = "cpanel",
                     .type = "full",
                     .warning = deep_warning};
    return uploadFull(m, ctx, req, archive, std::move(res));
  }

  auto b = QM_TRY(resticBase(req.dest));
  std::vector<std::string> args = {"backup",
                                   staged.Stage(),
                                   "--json",
                                   "--tag",
                                   "type:incremental",
                                   "--tag",
                                   "format:cpanel",
                                   "--ignore-inode",
                                   "--ignore-ctime",
                                   "--exclude-caches",
                                   "--exclude",
                                   "**/.cache",
                                   "--exclude",
                                   "**/wp-content/cache",
                                   "--tag",
                                   "account:" + req.User};
  if (!req.Opts.Tag.empty()) args.insert(args.end(), {"--tag", "job:" + req.Opts.Tag});
  // The excludes are names, never patterns: a folder called "my [draft]" or "*" means itself.
  for (const auto& e : excludes) {
    args.insert(args.end(), {"--exclude", staged.Stage() + "/homedir/" + globLiteral(e)});
  }
  // The backup opens the repository itself: checking it first would cost a start-up of restic
  // and a derivation of the repository key on every run. Only when it is not there yet is it
  // made, and the backup run again: a destination that does not answer is no missing one.
  auto backed = run(ctx, m, b.Cmd(args, 6h));
  if (!backed.ok() && noRepository(backed.error->message())) {
    QM_CHECK(ensureRepo(ctx, m, req.dest, b));
    backed = run(ctx, m, b.Cmd(std::move(args), 6h));
  }
  if (!backed.ok()) {
    const std::string& msg = backed.error->message();
    if (msg.find("incomplete") == std::string::npos &&
        msg.find("could not be read") == std::string::npos) {
      return base::wrap("backup", std::move(*backed.error));
    }
  }
  BackupResult res = snapshotResult(backed.value, "incremental", dbs);
  // A failed run counts only when restic still saved a snapshot and said which.
  if (!backed.ok() && !res.snapshot) return base::wrap("backup", std::move(*backed.error));
  res.format = "cpanel";
  res.warning = deep_warning;
  if (!retain) return res;
  if (res.snapshot) {
    const MadeSnapshot made{*res.snapshot, snapshotTags(req.User, req.Opts.Tag)};
    if (!forgetNeeded(ctx, m, req.dest, b, std::span(&req.User, 1), req.Retention, req.Opts.Tag,
                      std::span(&made, 1))
             .front()) {
      return res;
    }
  }
  if (auto f = forget(m, ctx, req.User, b, req.Retention, req.Opts); !f) {
    const std::string retention = "retention: " + f.error().message();
    res.warning = deep_warning ? *deep_warning + "; " + retention : retention;
  }
  return res;
}

// One account's part of a run, as the account's work when the request says where that is: the
// account's removal or suspension stops this part (the run goes on with the others), and one in
// progress refuses it. The part's error then begins with the end's reason.
base::Result<BackupResult> backupPart(const Manager& m, const base::Context& ctx,
                                      std::string_view kind, const RunRequest& req, bool retain) {
  if (req.Work == nullptr) return backupAccount(m, ctx, kind, req, retain);
  auto entry = req.Work->Enter(ctx, req.User, "backup.run");
  if (!entry) return std::move(entry).error();
  auto res = backupAccount(m, entry->ctx(), kind, req, retain);
  if (!res) {
    if (auto why = entry->stopped()) return base::wrap(why->message(), std::move(res).error());
  }
  return res;
}

// How many accounts one shared forget names (each "--tag account:<user>,job:<tag>" pair).
constexpr std::size_t kForgetBatch = 500;

}  // namespace
}  // namespace internal

base::Result<BackupResult> Manager::Backup(const base::Context& ctx, std::string_view kind,
                                           const RunRequest& req) const {
  return backupAccount(*this, ctx, kind, req, true);
}

std::vector<base::Result<BackupResult>> Manager::BackupAll(const base::Context& ctx,
                                                           std::string_view kind,
                                                           std::span<const RunRequest> reqs) const {
  std::vector<base::Result<BackupResult>> out;
  out.reserve(reqs.size());
  // The accounts whose retention waits for the shared forget, and the request they share it with.
  std::vector<std::size_t> shared;
  const RunRequest* first = nullptr;
  // A destination whose server did not answer one account's backup is not asked again in this
  // run: each account would wait the whole silence for it.
  const RunRequest* unanswered = nullptr;
  std::string unanswered_why;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const RunRequest& req = reqs[i];
    const bool wait = kind != "full" && (first == nullptr || (req.dest == first->dest &&
                                                              req.Retention == first->Retention &&
                                                              req.Opts.Tag == first->Opts.Tag));
    if (unanswered != nullptr && req.dest == unanswered->dest) {
      out.push_back(Error(fmt::format("not tried: the destination did not answer for {}: {}",
                                      unanswered->User, unanswered_why)));
    } else {
      out.push_back(backupPart(*this, ctx, kind, req, !wait));
      if (!out.back() && unanswered == nullptr && serverSilent(out.back().error().message())) {
        unanswered = &req;
        unanswered_why = out.back().error().message();
      }
    }
    if (!out.back() && log_ != nullptr) {
      log_->warn("account backup failed",
                 {{"account", req.User}, {"type", kind}, base::err(out.back().error())});
    }
    if (wait && out.back().ok()) {
      if (first == nullptr) first = &req;
      shared.push_back(i);
    }
  }
  if (shared.empty()) return out;
  auto warn = [&](std::span<const std::size_t> idx, const Error& err) {
    for (std::size_t i : idx) out[i]->warning = "retention: " + err.message();
  };
  auto b = resticBase(first->dest);
  if (!b) {
    warn(shared, b.error());
    return out;
  }
  // Accounts whose every group keeps all its snapshots have nothing to forget.
  std::vector<std::string> shared_users;
  std::vector<MadeSnapshot> made;
  for (std::size_t i : shared) {
    shared_users.push_back(reqs[i].User);
    if (out[i]->snapshot) {
      made.push_back({*out[i]->snapshot, snapshotTags(reqs[i].User, reqs[i].Opts.Tag)});
    }
  }
  const std::vector<bool> need = forgetNeeded(ctx, *this, first->dest, *b, shared_users,
                                              first->Retention, first->Opts.Tag, made);
  // The accounts without locked points share a forget that prunes at once; those with them
  // share one that leaves their points out.
  std::vector<std::size_t> plain, held;
  for (std::size_t k = 0; k < shared.size(); ++k) {
    const std::size_t i = shared[k];
    if (need[k]) (reqs[i].Opts.Locked.empty() ? plain : held).push_back(i);
  }
  for (const auto* part : {&plain, &held}) {
    for (std::size_t at = 0; at < part->size(); at += kForgetBatch) {
      const auto idx = std::span<const std::size_t>(*part).subspan(
          at, std::min(kForgetBatch, part->size() - at));
      std::vector<std::string> users;
      std::vector<std::vector<std::string>> locked;
      for (std::size_t i : idx) {
        users.push_back(reqs[i].User);
        locked.push_back(reqs[i].Opts.Locked);
      }
      if (auto f = forgetAccounts(*this, ctx, users, *b, first->Retention, first->Opts.Tag, locked);
          !f) {
        warn(idx, f.error());
      }
    }
  }
  return out;
}

base::Result<int> ClearWorkDirs() {
  const std::string dir(kBackupTmpDir);
  int removed = 0;
  for (const auto& name : internal::entryNames(dir)) {
    // A user name holds no "-" or ".": only a job's folder is named so (restore-USER-…,
    // pack-USER-…, export-USER-…, USER-od-…, USER.full-…).
    const bool job = name.starts_with("restore-") || name.starts_with("pack-") ||
                     name.starts_with("export-") || name.find("-od-") != std::string::npos ||
                     name.find(".full-") != std::string::npos;
    if (!job) continue;
    QM_CHECK(internal::removeTree(fmt::format("{}/{}", dir, name)));
    ++removed;
  }
  return removed;
}

}  // namespace quillmar::backup
