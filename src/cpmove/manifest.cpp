// Parse: the account, sites, databases and database users of an unpacked cPanel archive, the
// file access that every reader shares, and Sanitize.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/describe/class.hpp>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cpmove/manifest.h"
#include "cpmove/readers.h"
#include "sys/beneath.h"
#include "validate/validate.h"

namespace quillmar::cpmove {
namespace internal {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A directory stream of an open directory handle; the handle goes with it.
struct Dir {
  DIR* d = nullptr;
  explicit Dir(base::unique_fd fd) {
    d = ::fdopendir(fd.get());
    if (d != nullptr) fd.release();
  }
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return ::dirfd(d); }
};

// The names in an open directory, "." and ".." left out.
std::vector<std::string> names(Dir& dir) {
  std::vector<std::string> out;
  while (dirent* e = ::readdir(dir.d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  return out;
}

// Opens the directory name in the directory dirfd without following a link.
base::unique_fd openSubdir(int dirfd, const std::string& name) {
  return base::unique_fd(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int64_t sizeBelow(int dirfd, int depth) {
  Dir dir(base::unique_fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
  if (dir.d == nullptr) return 0;
  ::rewinddir(dir.d);
  int64_t total = 0;
  for (const std::string& n : names(dir)) {
    struct stat st {};
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      base::unique_fd sub = openSubdir(dir.fd(), n);
      if (sub) total += sizeBelow(sub.get(), depth + 1);
    }
  }
  return total;
}

// Removes what is neither a directory nor a regular file below the open directory at rel.
void sanitizeBelow(int dirfd, const std::string& rel, int depth) {
  Dir dir(base::unique_fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
  if (dir.d == nullptr) return;
  ::rewinddir(dir.d);
  for (const std::string& n : names(dir)) {
    // The home's content is the account's own, except its mail settings under etc/.
    if (rel == "homedir" && n != "etc") continue;
    const std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(dir.fd(), n.c_str(), 0);
      continue;
    }
    if (depth >= kMaxDepth) continue;
    base::unique_fd sub = openSubdir(dir.fd(), n);
    if (sub) sanitizeBelow(sub.get(), path, depth + 1);
  }
}

const RE2& grantRE() {
  static const RE2 re(R"(^GRANT (.+?) ON (\S+)\.\* TO '([^']+)'@'([^']+)')");
  return re;
}

const RE2& phpVersionRE() {
  static const RE2 re(R"(^(?:ea-php|alt-php|php)(\d)(\d)$)");
  return re;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

bool docrootChars(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-';
  });
}

struct AuthEntry {
  std::string pass_hash;
  std::string auth_plugin;
};
BOOST_DESCRIBE_STRUCT(AuthEntry, (), (pass_hash, auth_plugin))

}  // namespace

std::optional<std::string> Tree::Read(const std::string& rel, std::size_t cap) const {
  return ReadFile(root_, rel, cap);
}

bool OneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::vector<Tree::Entry>> Tree::List(const std::string& rel) const {
  auto fd = root_.Open(rel, O_RDONLY | O_DIRECTORY, sys::FileType::Directory);
  if (!fd.ok()) return std::nullopt;
  Dir dir(std::move(fd).value());
  if (dir.d == nullptr) return std::nullopt;
  std::vector<std::string> ns = names(dir);
  std::sort(ns.begin(), ns.end());
  std::vector<Entry> out;
  out.reserve(ns.size());
  for (auto& n : ns) {
    Entry e;
    struct stat st {};
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.dir = S_ISDIR(st.st_mode);
      e.regular = S_ISREG(st.st_mode);
      e.size = e.regular ? st.st_size : 0;
    }
    e.name = std::move(n);
    out.push_back(std::move(e));
  }
  return out;
}

bool Tree::Exists(const std::string& rel) const {
  return root_.Lstat(rel).ok();
}

int64_t Tree::DirSize(const std::string& rel) const {
  auto fd = root_.Open(rel, O_RDONLY | O_DIRECTORY, sys::FileType::Directory);
  if (!fd.ok()) return 0;
  return sizeBelow(fd->get(), 1);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= kLineMax) out.push_back(line);
  }
  return out;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  if (v == "~") return {};
  return std::string(v);
}

std::map<std::string, std::string> ParseKV(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A line longer than the limit ends the reading; what came before it stays.
    if (line.size() > kLineMax) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || isBlank(line[0]) || line[0] == '#' || line == "---") continue;
    const std::size_t at = line.find_first_of("=:");
    if (at == std::string_view::npos || at == 0) continue;
    // A key of white space alone (a form feed, a vertical tab, a no-break space) is no key.
    std::string key = base::trim_space(line.substr(0, at));
    if (key.empty()) continue;
    out[std::move(key)] = Unquote(base::trim_space(line.substr(at + 1)));
  }
  return out;
}

UserdataMain ParseUserdataMain(std::string_view text) {
  UserdataMain out;
  std::string section;
  for (std::string_view line : Lines(text)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line == "---") continue;
    const std::size_t nb = line.find_first_not_of(" \t");
    if (line[nb] == '#') continue;
    if (nb == 0) {
      const std::size_t colon = line.find(':');
      section = base::trim_space(line.substr(0, colon));
      if (section == "main_domain" && colon != std::string_view::npos) {
        out.main_domain = Unquote(base::trim_space(line.substr(colon + 1)));
      }
      continue;
    }
    const std::string t = base::trim_space(line);
    if (t.starts_with("- ")) {
      std::string item = base::to_lower_ascii(Unquote(base::trim_space(t.substr(2))));
      if (section == "sub_domains") {
        out.subdomains.push_back(std::move(item));
      } else if (section == "parked_domains") {
        out.parked.push_back(std::move(item));
      }
      continue;
    }
    if (section != "addon_domains") continue;
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    out.addons[base::to_lower_ascii(Unquote(base::trim_space(t.substr(0, colon))))] =
        base::to_lower_ascii(Unquote(base::trim_space(t.substr(colon + 1))));
  }
  return out;
}

std::vector<std::string> HomeList(std::string_view user, std::string_view homedir_paths) {
  std::vector<std::string> homes{"/home/" + std::string(user)};
  for (std::string_view line : Lines(homedir_paths)) {
    std::string h = base::trim_space(line);
    if (!h.empty() && h != homes[0]) homes.push_back(std::move(h));
  }
  return homes;
}

std::string RelDocroot(std::string_view path, const std::vector<std::string>& homes,
                       std::string_view def) {
  const std::string cleaned = base::paths::clean(base::trim_space(Unquote(base::trim_space(path))));
  for (const std::string& home : homes) {
    std::string_view h = home;
    while (h.ends_with('/')) h.remove_suffix(1);
    const std::string prefix = std::string(h) + "/";
    if (!cleaned.starts_with(prefix)) continue;
    auto rel = validate::RelPath(std::string_view(cleaned).substr(prefix.size()));
    if (rel.ok() && !rel->empty() && *rel != "." && docrootChars(*rel)) return *rel;
  }
  return std::string(def);
}

std::string PHPVersion(std::string_view v) {
  const std::string t = base::trim_space(Unquote(base::trim_space(v)));
  std::string major, minor;
  if (!RE2::FullMatch(t, phpVersionRE(), &major, &minor)) return {};
  return major + "." + minor;
}

void ReadShadow(Manifest& m, std::string_view text) {
  const std::string first = base::trim_space(text.substr(0, text.find('\n')));
  if (SHA512Crypt(first)) {
    m.password_hash = first;
  } else if (!first.empty()) {
    m.warn(
        "The account password uses a hash Quillmar cannot read; set a new password after the "
        "conversion.");
  }
}

void ReadDBUsers(Manifest& m, std::string_view auth_json, std::string_view grants_sql) {
  auto usable = [&](const std::string& name) {
    return name != m.username && validate::DBName(m.username, name).ok();
  };
  std::map<std::string, DBUser> users;

  std::map<std::string, std::map<std::string, AuthEntry>> auth;
  if (!auth_json.empty() && json::decode(auth_json, auth).ok()) {
    for (const auto& [name, hosts] : auth) {
      if (!usable(name)) continue;
      AuthEntry e;
      if (auto it = hosts.find("localhost"); it != hosts.end()) {
        e = it->second;
      } else if (!hosts.empty()) {
        e = hosts.begin()->second;
      }
      DBUser u;
      u.name = name;
      u.plugin = e.auth_plugin;
      if (auto h = base::hex_decode(e.pass_hash); h.ok()) u.hash = *h;
      users.emplace(name, std::move(u));
    }
  }

  std::vector<std::string> dbs;
  for (const auto& d : m.databases) dbs.push_back(d.name);
  for (std::string_view raw : Lines(grants_sql)) {
    const std::string line = base::trim_space(raw);
    std::string privs, db, user, host;
    if (!RE2::PartialMatch(line, grantRE(), &privs, &db, &user, &host)) continue;
    if (host != "localhost" || !usable(user)) continue;
    const std::size_t b = db.find_first_not_of('`');
    db = b == std::string::npos ? std::string() : db.substr(b, db.find_last_not_of('`') - b + 1);
    if (db == "*" || replaceAll(db, "\\%", "").find('%') != std::string::npos) continue;
    std::string name;
    for (std::size_t i = 0; i < db.size(); ++i) {
      if (db[i] == '\\' && i + 1 < db.size() && (db[i + 1] == '_' || db[i + 1] == '%')) {
        name += db[++i];
      } else {
        name += db[i];
      }
    }
    if (std::find(dbs.begin(), dbs.end(), name) == dbs.end()) continue;
    std::string p = base::trim_space(privs);
    for (char& c : p) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    DBUser& u = users[user];
    u.name = user;
    if (p == "USAGE") continue;
    std::vector<std::string> words;
    if (p != "ALL PRIVILEGES" && p != "ALL") {
      for (const auto& w : base::split(p, ",")) {
        std::string t = base::trim_space(w);
        if (!t.empty()) words.push_back(std::move(t));
      }
    }
    u.grants[name] = std::move(words);
  }
  for (auto& [name, u] : users) m.db_users.push_back(std::move(u));
}

namespace {

std::string lowerTrim(std::string_view s) {
  return base::to_lower_ascii(base::trim_space(s));
}

Site readSite(const Tree& tree, const std::string& name, std::string type,
              const std::vector<std::string>& homes, std::string_view def) {
  std::map<std::string, std::string> kv;
  if (OneComponent(name)) {
    if (auto text = tree.Read("userdata/" + name)) kv = ParseKV(*text);
  }
  Site s;
  s.domain = name;
  s.type = std::move(type);
  s.docroot = RelDocroot(kv["documentroot"], homes, def);
  s.php_version = PHPVersion(kv["phpversion"]);
  return s;
}

base::Result<void> parseSites(Manifest& m, const Tree& tree,
                              const std::map<std::string, std::string>& cp,
                              const std::vector<std::string>& homes) {
  UserdataMain ud;
  if (auto text = tree.Read("userdata/main")) ud = ParseUserdataMain(*text);
  std::string main = ud.main_domain;
  if (main.empty()) {
    auto it = cp.find("DNS");
    if (it != cp.end()) main = lowerTrim(it->second);
  }
  main = base::to_lower_ascii(main);
  if (!validate::Domain(main).ok()) {
    return base::Error(fmt::format("archive has no valid main domain ({})", base::quote(main)));
  }
  m.main_domain = main;
  m.vhosts.push_back(main);
  for (const auto& sub : ud.subdomains) {
    if (validate::Domain(sub).ok()) m.vhosts.push_back(sub);
  }

  Site primary = readSite(tree, main, "primary", homes, "public_html");
  for (const auto& p : ud.parked) {
    if (validate::Domain(p).ok() && p != main) {
      primary.aliases.push_back(p);
    } else {
      m.warn("Skipped parked domain {} (not a valid domain).", base::quote(p));
    }
  }
  m.php_version = primary.php_version;
  m.sites.push_back(std::move(primary));

  std::vector<std::string> serving;
  for (const auto& [addon, sub] : ud.addons) {
    serving.push_back(sub);
    if (!validate::Domain(addon).ok()) {
      m.warn("Skipped addon domain {} (not a valid domain).", base::quote(addon));
      continue;
    }
    Site s = readSite(tree, sub, "addon", homes, addon);
    s.domain = addon;
    m.sites.push_back(std::move(s));
  }
  for (const auto& sub : ud.subdomains) {
    if (std::find(serving.begin(), serving.end(), sub) != serving.end()) continue;
    if (!validate::Domain(sub).ok()) {
      m.warn("Skipped subdomain {} (not a valid domain).", base::quote(sub));
      continue;
    }
    m.sites.push_back(
        readSite(tree, sub, "subdomain", homes, "public_html/" + sub.substr(0, sub.find('.'))));
  }
  return base::ok();
}

void parseDatabases(Manifest& m, const Tree& tree) {
  const std::string prefix = m.username + "_";
  if (auto entries = tree.List("mysql")) {
    for (const auto& e : *entries) {
      if (!e.regular || !e.name.ends_with(".sql")) continue;
      const std::string name = e.name.substr(0, e.name.size() - 4);
      if (validate::DBName(m.username, name).ok()) {
        m.databases.push_back(Database{name, e.size});
      } else if (name.starts_with(prefix) || name == "roundcube" || name == "horde") {
        m.warn("Skipped database {} (invalid name).", base::quote(name));
      } else {
        m.warn("Skipped database {}: Quillmar database names must start with {}.",
               base::quote(name), base::quote(prefix));
      }
    }
  }
  ReadDBUsers(m, tree.Read("mysql.sql-auth.json").value_or(""),
              tree.Read("mysql.sql").value_or(""));
}

}  // namespace
}  // namespace internal

base::Result<Manifest> Parse(const std::string& root) {
  using namespace internal;
  const base::Error no_cp("not a cPanel account archive (no cp/ directory)");
  auto dir = sys::Beneath::Open(root, sys::Links::Refuse);
  if (!dir.ok()) return no_cp;
  const Tree tree(std::move(dir).value());
  auto cp_entries = tree.List("cp");
  if (!cp_entries || cp_entries->empty()) return no_cp;

  Manifest m;
  const std::string& cp_name = cp_entries->front().name;
  std::map<std::string, std::string> cp;
  if (auto text = tree.Read("cp/" + cp_name)) cp = ParseKV(*text);
  m.username = base::trim_space(cp["USER"]);
  if (m.username.empty()) m.username = cp_name;
  if (!validate::Username(m.username).ok()) {
    return base::Error(fmt::format(
        "cPanel username {} is not a valid Quillmar username (2-16 lowercase letters/digits, "
        "starting with a letter)",
        base::quote(m.username)));
  }
  m.contact_email = base::trim_space(cp["CONTACTEMAIL"]);
  m.plan = base::trim_space(cp["PLAN"]);
  if (std::string ip = base::trim_space(cp["IP"]); !ip.empty()) m.old_ips.push_back(ip);
  if (auto host = tree.Read("meta/hostname")) m.source_host = base::trim_space(*host);

  const std::vector<std::string> homes =
      HomeList(m.username, tree.Read("homedir_paths").value_or(""));
  if (auto shadow = tree.Read("shadow")) ReadShadow(m, *shadow);
  QM_CHECK(parseSites(m, tree, cp, homes));
  parseDatabases(m, tree);
  ParseMail(m, tree);
  ParseFTP(m, tree, homes);
  ParseCron(m, tree);
  ParseDNS(m, tree);
  ParseSSL(m, tree);
  ParseDKIM(m, tree);
  m.home_bytes = tree.DirSize("homedir");
  return m;
}

void Sanitize(const std::string& root) {
  base::unique_fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) internal::sanitizeBelow(fd.get(), "", 1);
}

}  // namespace quillmar::cpmove
