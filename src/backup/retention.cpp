// Whether a run's retention has anything to forget, told without starting restic.
//
// A forget costs a start of restic (the key's derivation from the password, the repository's
// lock) even when it removes nothing, as on every run until a schedule's oldest point comes due.
// For a local destination the agent can see which snapshots the repository holds (the names in
// its snapshots folder) and keeps, per repository, the tags of each: those of the snapshots it
// made itself, and restic's own list when the folder holds one it does not know. A forget groups
// the account's snapshots by their tags and keeps at least the newest "last" of each group: when
// no group holds more, it removes nothing, and is left out.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include "backup/backup.h"
#include "backup/internal.h"
#include "base/json.h"
#include "base/strings.h"
#include "sys/files.h"

namespace quillmar::backup::internal {

namespace {

using namespace std::chrono_literals;

// What the agent knows of one repository's snapshots: the tags of each, by full id.
struct SnapshotLedger {
  std::string repository{};
  std::map<std::string, std::vector<std::string>> snapshots{};
};
BOOST_DESCRIBE_STRUCT(SnapshotLedger, (), (repository, snapshots))

// One entry of restic's "snapshots --json", as far as the ledger needs it.
struct ListedSnapshot {
  std::string id{};
  std::vector<std::string> tags{};
};
BOOST_DESCRIBE_STRUCT(ListedSnapshot, (), (id, tags))

// A repository with more snapshots than this is left to restic: the ledger would cost more to
// read and write on every run than it saves.
constexpr std::size_t kLedgerMax = 20'000;
constexpr std::size_t kLedgerFileCap = 16 << 20;

bool fullID(std::string_view id) {
  return id.size() == 64 && validSnapshotID(id);
}

// The full ids in the repository's snapshots folder; nothing when it cannot be read or holds
// anything else.
std::optional<std::set<std::string>> listSnapshots(const std::string& repo) {
  const std::string dir = repo + "/snapshots";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<std::string> out;
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!fullID(name) || out.size() >= kLedgerMax) {
      ok = false;
      break;
    }
    out.emplace(name);
  }
  ::closedir(d);
  if (!ok) return std::nullopt;
  return out;
}

std::string ledgerPath(std::string_view dir, std::string_view repo) {
  // FNV-1a names the file; the file names its repository, so two that meet in a name never mix.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : repo) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{}/{:016x}.json", dir, h);
}

// The keep rule by count: forgetArgs's "--keep-last" value, 0 when there is none.
std::int64_t keepLast(const Retention& r) {
  const auto args = forgetArgs("", r, "");
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--keep-last") return std::stoll(args[i + 1]);
  }
  return 0;
}

bool hasAll(const std::vector<std::string>& tags, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& t) {
    return std::find(tags.begin(), tags.end(), t) != tags.end();
  });
}

}  // namespace

std::vector<std::string> snapshotTags(std::string_view user, std::string_view tag) {
  std::vector<std::string> out = {"type:incremental", "format:cpanel",
                                  fmt::format("account:{}", user)};
  if (!tag.empty()) out.push_back(fmt::format("job:{}", tag));
  return out;
}

std::vector<bool> forgetNeeded(const base::Context& ctx, const Manager& m, const Dest& d,
                               const ResticBase& b, std::span<const std::string> users,
                               const Retention& r, std::string_view tag,
                               std::span<const MadeSnapshot> made, std::string_view ledger_dir) {
  std::vector<bool> need(users.size(), true);
  const std::int64_t keep = keepLast(r);
  if (d.type != "local" || keep <= 0 || users.empty()) return need;
  auto listed = listSnapshots(b.repo);
  if (!listed) return need;

  const std::string path = ledgerPath(ledger_dir, b.repo);
  SnapshotLedger ledger;
  if (auto text = sys::ReadFile(path, kLedgerFileCap);
      !text || !json::decode(*text, ledger) || ledger.repository != b.repo) {
    ledger = {.repository = b.repo};
  }
  // What the repository no longer holds is forgotten here too.
  std::erase_if(ledger.snapshots, [&](const auto& e) { return !listed->contains(e.first); });
  std::vector<std::string> unknown;
  for (const auto& id : *listed) {
    if (!ledger.snapshots.contains(id)) unknown.push_back(id);
  }
  // The snapshots just made, by restic's short id: each is the one unknown id that begins so.
  for (const auto& s : made) {
    if (s.short_id.size() < 8 || !validSnapshotID(s.short_id)) continue;
    auto it = std::partition(unknown.begin(), unknown.end(),
                             [&](const std::string& id) { return !id.starts_with(s.short_id); });
    if (unknown.end() - it == 1) {
      ledger.snapshots[*it] = s.tags;
      unknown.erase(it);
    }
  }
  if (!unknown.empty()) {
    // Snapshots made elsewhere (or before the ledger was kept): restic's list says their tags.
    auto out = run(ctx, m, b.Cmd({"snapshots", "--json", "--no-lock"}, 10min));
    if (!out.ok()) return need;
    std::string_view text = out.value;
    // A line of restic's own may come before the list.
    if (!text.starts_with('[')) {
      const auto at = text.find("\n[");
      if (at == std::string_view::npos) return need;
      text.remove_prefix(at + 1);
    }
    std::vector<ListedSnapshot> all;
    if (!json::decode_first(text, all)) return need;
    for (auto& s : all) {
      if (fullID(s.id)) ledger.snapshots[s.id] = std::move(s.tags);
    }
    // One that restic did not list (gone again meanwhile) leaves the question open.
    for (const auto& id : unknown) {
      if (!ledger.snapshots.contains(id)) return need;
    }
  }
  // Kept for the next run; one that cannot be written only costs that run a listing.
  if (sys::MkdirAll(std::string(ledger_dir), 0700)) {
    (void)sys::WriteAtomic(path, json::encode(ledger), {.mode = 0600});
  }

  for (std::size_t i = 0; i < users.size(); ++i) {
    // The forget's filter: the account's snapshots, of this job when it has a tag.
    std::vector<std::string> filter = {fmt::format("account:{}", users[i])};
    if (!tag.empty()) filter.push_back(fmt::format("job:{}", tag));
    std::map<std::vector<std::string>, std::int64_t> groups;
    for (const auto& [id, tags] : ledger.snapshots) {
      if (!hasAll(tags, filter)) continue;
      std::vector<std::string> key = tags;
      std::sort(key.begin(), key.end());
      key.erase(std::unique(key.begin(), key.end()), key.end());
      ++groups[key];
    }
    need[i] =
        std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.second > keep; });
  }
  return need;
}

}  // namespace quillmar::backup::internal
