// The whole archive reader on a tree built from the input: Sanitize, then Parse. Entries are
// separated by NUL bytes; each begins with a header line, "path" (a file holding the rest),
// "path/" (a directory) or "path -> target" (a link to target inside a directory beside the
// tree, which holds files of an account and domains of its own).
//
// Properties: whatever the tree holds, nothing behind a link is removed, the manifest keeps its
// rules, and it writes as JSON and reads back. Nothing behind a link is read either: the tree is
// parsed twice, the links leading to two different sets of files (of other lengths, with other
// names), and the two answers must be the same. The answer alone cannot tell: a name of the files
// behind the links may as well be written in the tree itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "cpmove/manifest.h"
#include "sys/beneath.h"
#include "validate/validate.h"

#include "property.h"

using namespace quillmar;
namespace fs = std::filesystem;

namespace {

// The tree, and the files its links lead to: "outside" is itself a link to one of two folders of
// the same names, whose files differ in content and length.
struct Dirs {
  fs::path base;
  fs::path tree;
  fs::path outside;
  std::array<fs::path, 2> shown;
  Dirs() {
    std::string t = (fs::temp_directory_path() / "cpmove-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    base = t;
    tree = base / "tree";
    outside = base / "outside";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      shown[i] = base / ("outside-" + std::to_string(i));
      const std::string domain = i == 0 ? "outside.test" : "elsewhere.example";
      const std::string user = i == 0 ? "zzoutside" : "zzother";
      fs::create_directories(shown[i] / "dir");
      auto put = [&](const char* name, const std::string& text) {
        std::ofstream(shown[i] / name) << text;
      };
      put("cp", "USER=" + user + "\nDNS=" + domain + "\n");
      put("main", "main_domain: " + domain + "\n");
      put("passwd", domain + ":x\n");
      put("zone", "@ A 192.0.2." + std::to_string(i + 1) + "\nwww TXT " + domain + "\n");
      put("text", "* * * * * " + domain + "\nzz" + domain + ":$6$a$b:1:1::/home/bob:/x\n");
      put("dir/file", domain);
      ::mkfifo((shown[i] / "fifo").c_str(), 0600);
    }
    show(0);
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // Points "outside" at shown[i]: a new link renamed over the old one.
  void show(std::size_t i) const {
    const fs::path next = base / "outside.next";
    std::error_code ec;
    fs::remove(next, ec);
    fs::create_directory_symlink(shown[i], next);
    fs::rename(next, outside);
  }
};

const Dirs& dirs() {
  static const Dirs d;
  return d;
}

// What Parse answered, whole: the JSON and the fields the JSON leaves out.
std::string answer(const base::Result<cpmove::Manifest>& m) {
  if (!m.ok()) return "error: " + m.error().message();
  std::string out = json::encode(*m);
  for (const auto& u : m->db_users) out += "\n" + u.name + " " + u.hash + " " + u.plugin;
  for (const auto& f : m->ftp) out += "\n" + f.login + " " + f.hash;
  return out;
}

// A relative path of plain components, or empty.
std::string cleanPath(std::string_view p) {
  if (p.empty() || p.size() > 200 || p.front() == '/') return {};
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return {};
  }
  for (const auto& part : base::split(p, "/")) {
    if (part.empty() || part == "." || part == "..") return {};
  }
  return std::string(p);
}

// Whether every existing directory on the way to rel in the tree is a real one, so that nothing
// the harness makes lands behind a link.
bool plainParents(const fs::path& tree, const std::string& rel) {
  fs::path p = tree;
  const fs::path r(rel);
  for (auto it = r.begin(); it != r.end() && std::next(it) != r.end(); ++it) {
    p /= *it;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!fs::exists(st)) return true;
    if (!fs::is_directory(st)) return false;
  }
  return true;
}

void build(std::string_view in) {
  const Dirs& d = dirs();
  std::error_code ec;
  fs::remove_all(d.tree, ec);
  fs::create_directories(d.tree);
  while (!in.empty()) {
    const std::size_t end = in.find('\0');
    std::string_view entry = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    const std::size_t nl = entry.find('\n');
    std::string_view header = entry.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? "" : entry.substr(nl + 1);
    if (const std::size_t arrow = header.find(" -> "); arrow != std::string_view::npos) {
      const std::string path = cleanPath(header.substr(0, arrow));
      const std::string target = cleanPath(header.substr(arrow + 4));
      if (path.empty() || target.empty() || !plainParents(d.tree, path)) continue;
      fs::create_directories((d.tree / path).parent_path(), ec);
      fs::create_symlink(d.outside / target, d.tree / path, ec);
      continue;
    }
    const bool dir = header.ends_with('/');
    if (dir) header.remove_suffix(1);
    const std::string path = cleanPath(header);
    if (path.empty() || !plainParents(d.tree, path)) continue;
    if (dir) {
      fs::create_directories(d.tree / path, ec);
      continue;
    }
    fs::create_directories((d.tree / path).parent_path(), ec);
    const int fd =
        ::open((d.tree / path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    for (std::string_view left = body; !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  build(std::string_view(reinterpret_cast<const char*>(data), size));
  const Dirs& d = dirs();
  cpmove::Sanitize(d.tree.string());
  d.show(0);
  auto m = cpmove::Parse(d.tree.string());
  d.show(1);
  const auto other = cpmove::Parse(d.tree.string());
  d.show(0);
  // Nothing outside the tree was removed.
  for (const fs::path& s : d.shown) {
    QM_FUZZ_CHECK(fs::exists(s / "dir" / "file") && fs::exists(fs::symlink_status(s / "fifo")));
  }
  // Nothing was read through a link.
  QM_FUZZ_CHECK(answer(m) == answer(other));
  if (!m.ok()) return 0;
  QM_FUZZ_CHECK(validate::Username(m->username).ok());
  QM_FUZZ_CHECK(validate::Domain(m->main_domain).ok());
  QM_FUZZ_CHECK(!m->sites.empty() && m->sites[0].domain == m->main_domain);
  for (const auto& s : m->sites) {
    QM_FUZZ_CHECK(validate::Domain(s.domain).ok());
    QM_FUZZ_CHECK(sys::IsLocal(s.docroot) && s.docroot != "." && validate::DocRoot(s.docroot).ok());
  }
  for (const auto& db : m->databases) QM_FUZZ_CHECK(validate::DBName(m->username, db.name).ok());
  QM_FUZZ_CHECK(m->password_hash.empty() || m->password_hash.starts_with("$6$"));
  QM_FUZZ_CHECK(m->home_bytes >= 0);
  fuzz::RoundTrips(*m);
  return 0;
}
