// Protected directories: the account's password tree HOME/.htpasswds, read beneath the home
// without following a link, gives each site the directories that ask for a password. Every
// flavour renders them into its own site configuration, so that a directory stays guarded on
// whichever server the node runs and no .htaccess file of the account can open it again.
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/fd.h"
#include "base/strings.h"
#include "sys/beneath.h"
#include "webserver/internal.h"

namespace quillmar::webserver::internal {

namespace {

constexpr std::string_view kPasswdTree = ".htpasswds";
constexpr std::string_view kPasswdName = "passwd";
// How deep below a document root, and how many entries in all, the password tree is read.
constexpr int kMaxProtectDepth = 32;
constexpr std::size_t kMaxProtectEntries = 10000;

// The names in a directory of the password tree, sorted; an unreadable one has none.
std::vector<std::string> entries(const sys::Beneath& dir) {
  std::vector<std::string> names;
  base::unique_fd fd(
      sys::OpenBeneath(dir.Fd(), ".", O_RDONLY | O_DIRECTORY, 0, sys::Links::Refuse));
  if (!fd) return names;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return names;
  fd.release();
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A regular password file in the directory rel of the tree ("" for the tree itself), reached
// without following a link.
bool hasPasswd(const sys::Beneath& tree, const std::string& rel) {
  std::string file(kPasswdName);
  if (!rel.empty()) file = rel + "/" + file;
  auto st = tree.Lstat(file);
  return st && S_ISREG(st->st_mode);
}

// The directories below dir (at rel below the document root) that hold a password file.
void collectProtected(const sys::Beneath& dir, const std::string& rel, int depth,
                      std::size_t& budget, std::vector<std::string>& out) {
  for (const auto& name : entries(dir)) {
    if (budget == 0) return;
    --budget;
    auto sub = dir.Dir(name);
    if (!sub) continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (hasPasswd(*sub, "")) out.push_back(r);
    if (depth < kMaxProtectDepth) collectProtected(*sub, r, depth + 1, budget, out);
  }
}

// The protected directories of a document root (relative to the home): the deepest password
// file at or above the root guards the whole site; each one below it guards its directory.
std::vector<ProtectedDir> protectedOf(const sys::Beneath& tree, const std::string& home,
                                      const std::string& docroot) {
  std::vector<ProtectedDir> out;
  const std::string base = fmt::format("{}/{}/", home, kPasswdTree);
  std::string at, guard;
  for (const auto& part : base::split(docroot, "/")) {
    at = at.empty() ? part : at + "/" + part;
    if (hasPasswd(tree, at)) guard = at;
  }
  if (!guard.empty()) out.push_back({"/", fmt::format("{}{}/{}", base, guard, kPasswdName)});
  auto root = tree.Dir(docroot);
  if (!root) return out;
  std::vector<std::string> dirs;
  std::size_t budget = kMaxProtectEntries;
  collectProtected(*root, "", 0, budget, dirs);
  for (const auto& d : dirs) {
    out.push_back(
        {fmt::format("/{}/", d), fmt::format("{}{}/{}/{}", base, docroot, d, kPasswdName)});
  }
  std::erase_if(out,
                [](const ProtectedDir& p) { return !quotable(p.URI) || !quotable(p.PasswdFile); });
  return out;
}

}  // namespace

bool quotable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$') return false;
  }
  return true;
}

void addProtected(std::vector<View>& views) {
  if (views.empty()) return;
  const std::string& home = views.front().Home;
  base::unique_fd fd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  auto tree = sys::Beneath(std::move(fd), home).Dir(std::string(kPasswdTree));
  if (!tree) return;
  std::map<std::string, std::vector<ProtectedDir>> by_root;
  for (auto& v : views) {
    if (v.Suspended || !v.DocRoot.starts_with(home + "/")) continue;
    std::string rel = v.DocRoot.substr(home.size() + 1);
    auto it = by_root.find(rel);
    if (it == by_root.end()) it = by_root.emplace(rel, protectedOf(*tree, home, rel)).first;
    v.Protected = it->second;
  }
}

bool guardsOwnFiles(const View& v, const ProtectedDir& p) {
  return p.URI != "/" && !p.URI.starts_with("/.well-known/acme-challenge/") &&
         !p.URI.starts_with(kShieldPath) &&
         std::none_of(v.Apps.begin(), v.Apps.end(), [&](const Proxy& a) {
           return a.URI == "/" || p.URI.starts_with(a.URI + "/");
         });
}

}  // namespace quillmar::webserver::internal
