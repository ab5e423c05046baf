#include "htaccess/tracker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "htaccess/read.h"

namespace quillmar::htaccess {

namespace {

std::optional<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct TrackedEntry {
  std::string name;
  unsigned char type;
};

// Entries sorted by name, or nothing when the directory cannot be listed.
std::optional<std::vector<TrackedEntry>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<TrackedEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (auto st = lstatPath(path + "/" + e->d_name)) {
        type = S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_LNK;
      }
    }
    out.push_back(TrackedEntry{std::string(name), type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const TrackedEntry& a, const TrackedEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Tracker::FileState Tracker::stateOf(const struct stat& st) {
  return FileState{mtimeOf(st), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_ino), st.st_mode & S_IFMT};
}

// An entry named .htaccess of any type is tracked: the reader closes the directory of one that is
// not a regular file, so its coming and going changes the translation too.
bool Tracker::Tree::recordFile(const std::string& path) {
  auto st = lstatPath(path);
  if (!st) return false;
  files[path] = stateOf(*st);
  return true;
}

// The tree below path is walked with a stack of its own, so deep trees cost no recursion.
bool Tracker::Tree::add(const std::string& top, int top_depth) {
  bool found = false;
  std::vector<std::pair<std::string, int>> todo{{top, top_depth}};
  while (!todo.empty()) {
    auto [path, depth] = std::move(todo.back());
    todo.pop_back();
    auto st = lstatPath(path);
    if (!st || !S_ISDIR(st->st_mode) || dirs.size() >= kMaxDirs) continue;
    DirState& state = dirs[path];
    state = DirState{mtimeOf(*st), static_cast<std::uint64_t>(st->st_ino), {}, depth};
    auto entries = listDir(path);
    if (!entries) continue;
    std::vector<std::string> subs;
    for (auto& e : *entries) {
      if (e.name == ".htaccess") {
        found = recordFile(path + "/.htaccess") || found;
      } else if (e.type == DT_DIR) {
        subs.push_back(path + "/" + e.name);
      }
    }
    for (auto& s : subs) state.subs.insert(s);
    // Pushed in reverse so that subdirectories are visited in name order.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) todo.emplace_back(*it, depth + 1);
  }
  return found;
}

bool Tracker::Tree::relist(const std::string& path, DirState& state, std::int64_t mtime) {
  state.mtime = mtime;
  auto entries = listDir(path);
  if (!entries) return false;
  bool changed = false;
  std::set<std::string> fresh;
  std::vector<std::string> added;
  for (auto& e : *entries) {
    std::string p = path + "/" + e.name;
    if (e.name == ".htaccess") {
      if (!files.contains(p) && recordFile(p)) changed = true;
    } else if (e.type == DT_DIR) {
      fresh.insert(p);
      if (!state.subs.contains(p)) added.push_back(p);
    }
  }
  int depth = state.depth;
  std::vector<std::string> gone;
  for (auto& s : state.subs)
    if (!fresh.contains(s)) gone.push_back(s);
  state.subs = std::move(fresh);  // state may move once dirs grows below
  for (auto& p : added) changed = add(p, depth + 1) || changed;
  for (auto& p : gone) changed = drop(p) || changed;
  return changed;
}

bool Tracker::Tree::drop(const std::string& top) {
  bool had = false;
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string path = std::move(todo.back());
    todo.pop_back();
    auto it = dirs.find(path);
    if (it == dirs.end()) continue;
    for (auto& s : it->second.subs) todo.push_back(s);
    dirs.erase(it);
    had = files.erase(path + "/.htaccess") > 0 || had;
  }
  return had;
}

bool Tracker::Changed(const std::string& root) {
  auto rit = roots_.find(root);
  if (rit == roots_.end()) {
    roots_[root].add(root, 0);
    return true;
  }
  Tree& t = rit->second;
  if (!t.dirs.contains(root)) return t.add(root, 0);

  bool changed = false;
  for (auto it = t.files.begin(); it != t.files.end();) {
    auto st = lstatPath(it->first);
    if (!st) {
      it = t.files.erase(it);
      changed = true;
      continue;
    }
    FileState now = stateOf(*st);
    if (now.mtime != it->second.mtime || now.size != it->second.size || now.ino != it->second.ino ||
        now.type != it->second.type) {
      it->second = now;
      changed = true;
    }
    ++it;
  }

  std::vector<std::string> stale;
  for (auto& [path, state] : t.dirs) {
    auto st = lstatPath(path);
    if (!st || !S_ISDIR(st->st_mode) || static_cast<std::uint64_t>(st->st_ino) != state.ino ||
        mtimeOf(*st) != state.mtime)
      stale.push_back(path);
  }
  std::sort(stale.begin(), stale.end());
  for (auto& path : stale) {
    auto it = t.dirs.find(path);
    if (it == t.dirs.end()) continue;
    auto st = lstatPath(path);
    if (st && S_ISDIR(st->st_mode) && static_cast<std::uint64_t>(st->st_ino) == it->second.ino) {
      // relist may add directories and rehash the map: work on a copy and store it back.
      DirState state = it->second;
      changed = t.relist(path, state, mtimeOf(*st)) || changed;
      if (auto again = t.dirs.find(path); again != t.dirs.end()) again->second = std::move(state);
    } else {
      int depth = it->second.depth;
      changed = t.drop(path) || changed;
      if (st && S_ISDIR(st->st_mode)) changed = t.add(path, depth) || changed;
    }
  }
  return changed;
}

void Tracker::Forget(const std::unordered_set<std::string>& keep) {
  std::erase_if(roots_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

}  // namespace quillmar::htaccess
