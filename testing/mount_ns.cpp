#include "testing/mount_ns.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Copies the kept paths to a staging directory before the mounts hide them.
std::string stage(const std::vector<std::string>& keep, std::string& error) {
  if (keep.empty()) return "";
  char tmpl[] = "/tmp/quillmar-mountns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return "";
  }
  std::error_code ec;
  for (const auto& p : keep) {
    fs::path to = fs::path(tmpl) / fs::path(p).relative_path();
    // A file that goes while the tree is copied (a lock file of a tool another test process
    // runs) fails the copy: it is made again from the start.
    for (int attempt = 0; attempt < 5; ++attempt) {
      fs::remove_all(to, ec);
      fs::create_directories(to.parent_path(), ec);
      ec.clear();
      fs::copy(p, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    if (ec) {
      error = "copy " + p + ": " + ec.message();
      return tmpl;
    }
  }
  return tmpl;
}

// Puts the staged copies back at their real paths, keeping owners and modes.
bool restore(const std::string& staged, const std::vector<std::string>& keep, std::string& error) {
  std::error_code ec;
  for (const auto& p : keep) {
    fs::path from = fs::path(staged) / fs::path(p).relative_path();
    fs::create_directories(fs::path(p).parent_path(), ec);
    fs::copy(from, p, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      error = "restore " + p + ": " + ec.message();
      return false;
    }
    for (auto it = fs::recursive_directory_iterator(from, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      fs::path dst = fs::path(p) / fs::relative(it->path(), from);
      (void)::lchown(dst.c_str(), st.st_uid, st.st_gid);
    }
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) {
      (void)::lchown(p.c_str(), st.st_uid, st.st_gid);
      if (!S_ISLNK(st.st_mode)) (void)::chmod(p.c_str(), st.st_mode & 07777);
    }
  }
  return true;
}

// Whether p lies in one of the namespace's own tmpfs mounts.
bool privatePath(const PrivateMounts& m, const fs::path& p) {
  const std::string s = p.lexically_normal().string();
  return std::any_of(m.tmpfs.begin(), m.tmpfs.end(), [&](const std::string& t) {
    const std::string dir = fs::path(t).lexically_normal().string();
    return s == dir || (s.starts_with(dir) && s[dir.size()] == '/');
  });
}

// Whether a kept tree brought p along (p itself or a folder above it was kept).
bool keptAlong(const PrivateMounts& m, const fs::path& p) {
  const std::string s = p.lexically_normal().string();
  return std::any_of(m.keep.begin(), m.keep.end(), [&](const std::string& k) {
    const std::string dir = fs::path(k).lexically_normal().string();
    return s == dir || (s.starts_with(dir) && s[dir.size()] == '/');
  });
}

// The node's own users and groups in an account file's text: its hosting accounts (ids from 1000
// below nobody's) and what it named after itself (the phpMyAdmin account, the cage's group).
void nodeNames(const std::string& text, std::vector<std::string>& names) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    const auto third = second == std::string::npos ? second : line.find(':', second + 1);
    if (third == std::string::npos) continue;
    const std::string name = line.substr(0, first);
    const long id = std::strtol(line.substr(second + 1, third - second - 1).c_str(), nullptr, 10);
    if (name.starts_with("quillmar") || (id >= 1000 && id < 65534)) names.push_back(name);
  }
}

// An account file's text without the entries of the given names, nor them in the member lists
// (the fields at lists: group's fourth, gshadow's third and fourth) of the entries that stay.
std::string withoutNames(const std::string& text, const std::vector<std::string>& names,
                         const std::vector<std::size_t>& lists) {
  auto gone = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (!fields.empty() && gone(fields[0])) continue;
    for (std::size_t f : lists) {
      if (f >= fields.size()) continue;
      std::string members;
      std::istringstream list(fields[f]);
      for (std::string who; std::getline(list, who, ',');) {
        if (!gone(who)) members += (members.empty() ? "" : ",") + who;
      }
      fields[f] = members;
    }
    if (!lists.empty()) {
      const bool trailing = line.ends_with(':');
      line.clear();
      for (std::size_t f = 0; f < fields.size(); ++f) line += (f > 0 ? ":" : "") + fields[f];
      if (trailing) line += ":";
    }
    kept += line + "\n";
  }
  return kept;
}

std::string readAll(const fs::path& p) {
  return read_file(p);
}

void rewrite(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Leaves the node's own state out of the copies of the machine's files that ours allows to be
// changed: what a fresh node has is what the test starts from, whatever the agent did on this
// machine. Gone are its sites, units (with their drop-ins and links), settings, accounts, the
// cage's group, shell entry and sshd block, and the programs installed in /usr/local/sbin.
void forgetNode(const std::function<bool(const fs::path&)>& ours) {
  std::error_code ec;
  auto named = [](const fs::path& p) {
    const std::string name = p.filename().string();
    // MariaDB's socket units are the agent's too.
    return name.starts_with("quillmar") || name.starts_with("00-quillmar") ||
           name == "mariadb.socket" || name == "mariadb-unix.socket";
  };
  std::vector<fs::path> gone;
  for (const char* dir :
       {"/etc", "/etc/nginx/conf.d", "/etc/httpd/conf.d", "/etc/tmpfiles.d", "/usr/local/sbin"}) {
    if (!ours(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (named(e.path())) gone.push_back(e.path());
    }
  }
  // Units, and their drop-ins and links in the folders of other units and targets.
  if (ours("/etc/systemd/system")) {
    for (auto it = fs::recursive_directory_iterator("/etc/systemd/system", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (named(it->path())) gone.push_back(it->path());
    }
  }
  for (const auto& p : gone) {
    fs::remove_all(p, ec);
    // A drop-in folder of the node's alone goes with it.
    if (p.parent_path().parent_path() == "/etc/systemd/system") fs::remove(p.parent_path(), ec);
  }
  std::vector<std::string> names;
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    if (ours(file)) nodeNames(readAll(file), names);
  }
  const std::pair<const char*, std::vector<std::size_t>> accounts[] = {
      {"/etc/passwd", {}}, {"/etc/shadow", {}}, {"/etc/group", {3}}, {"/etc/gshadow", {2, 3}}};
  for (const auto& [file, lists] : accounts) {
    if (!ours(file) || !fs::exists(file)) continue;
    const std::string text = readAll(file), kept = withoutNames(text, names, lists);
    if (kept != text) rewrite(file, kept);
  }
  // The cage's login shell in /etc/shells, its block in sshd's configuration.
  for (const char* file : {"/etc/shells", "/etc/ssh/sshd_config"}) {
    if (!ours(file) || !fs::exists(file)) continue;
    const std::string text = readAll(file);
    std::istringstream in(text);
    std::string kept;
    bool block = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# BEGIN Quillmar")) block = true;
      if (!block && line.find("/quillmar") == std::string::npos) kept += line + "\n";
      if (line.starts_with("# END Quillmar")) block = false;
    }
    if (kept != text) rewrite(file, kept);
  }
}

// A kept /etc is the machine's, which may be a node the agent has run on: the node's state is
// left out of what the namespace kept, in its own tmpfs mounts.
void dropNodeState(const PrivateMounts& m) {
  forgetNode([&](const fs::path& p) { return privatePath(m, p) && keptAlong(m, p); });
}

// The machine's /etc/group (as the namespace sees it) with the given groups instead of any of the
// same name, bound over /etc/group from a file in scratch.
std::string addGroups(const std::vector<PrivateGroup>& groups, const std::string& scratch) {
  std::ifstream in("/etc/group");
  std::string text, line;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(':'));
    bool replaced = false;
    for (const auto& g : groups) replaced = replaced || g.name == name;
    if (!replaced) text += line + "\n";
  }
  for (const auto& g : groups) {
    text += g.name + ":x:" + std::to_string(g.gid) + ":";
    for (std::size_t i = 0; i < g.members.size(); ++i) {
      text += (i > 0 ? "," : "") + g.members[i];
    }
    text += "\n";
  }
  const std::string file = scratch + "/group";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return "write " + file;
  }
  ::chmod(file.c_str(), 0644);
  if (::mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind /etc/group: ") + std::strerror(errno);
  }
  return "";
}

// The devices of the tmpfs mounts this namespace made: a folder on one of them is seen by nothing
// outside the namespace.
using PrivateDevices = std::set<dev_t>;

std::string mountTmpfs(const std::string& at, PrivateDevices& private_devs) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return "mount tmpfs on " + at + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(at.c_str(), &st) == 0) private_devs.insert(st.st_dev);
  return "";
}

// Covers the machine's folder dir with a tmpfs that holds the same entries (folders and files bound
// from the machine's, symbolic links copied), so that new entries of dir itself exist in this
// namespace only while everything it held stays as it was.
std::string shadow(const fs::path& dir, PrivateDevices& private_devs) {
  char tmpl[] = "/tmp/quillmar-shadow-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  const fs::path top = tmpl;
  auto fail = [&](std::string what) {
    (void)::umount2(tmpl, MNT_DETACH);
    (void)::rmdir(tmpl);
    return what;
  };
  if (::mount("tmpfs", tmpl, "tmpfs", 0, "mode=0755") != 0) {
    return fail("mount tmpfs on " + top.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return fail("stat " + dir.string() + ": " + std::strerror(errno));
  (void)::chmod(tmpl, st.st_mode & 07777);
  (void)::chown(tmpl, st.st_uid, st.st_gid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path from = entry.path(), to = top / from.filename();
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail("stat " + from.string() + ": " + ec.message());
    if (fs::is_symlink(status)) {
      fs::copy_symlink(from, to, ec);
      if (ec) return fail("copy " + from.string() + ": " + ec.message());
      continue;
    }
    if (fs::is_directory(status)) {
      fs::create_directory(to, ec);
    } else {
      std::ofstream{to};
    }
    if (ec || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return fail("bind " + from.string() + ": " + (ec ? ec.message() : std::strerror(errno)));
    }
  }
  if (ec) return fail("list " + dir.string() + ": " + ec.message());
  if (::mount(tmpl, dir.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
    return fail("move tmpfs to " + dir.string() + ": " + std::strerror(errno));
  }
  (void)::rmdir(tmpl);
  if (::stat(dir.c_str(), &st) == 0) private_devs.insert(st.st_dev);
  return "";
}

// Makes the folder p (and its missing parents) in this namespace only. A folder made on the
// machine's own file system would be shared with every other test process, and taking it away
// again would take their mounts on it with it; so the nearest folder that exists is shadowed
// first, unless it is private already. The machine's /run and /tmp hold test folders made there
// for good instead: both are emptied at boot, and shadowing them would hide from the rest of the
// process what the body puts there. So does /, which cannot be shadowed.
std::string makeDir(const fs::path& p, PrivateDevices& private_devs) {
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(p, ec);
  if (ec) return "resolve " + p.string() + ": " + ec.message();
  fs::path at = want;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && at.has_relative_path()) at = at.parent_path();
  if (at != want && !private_devs.contains(st.st_dev)) {
    const std::string& path = want.native();
    const bool volatile_dir = at == "/" || path.starts_with("/run/") || path.starts_with("/tmp/");
    if (!volatile_dir) {
      if (auto error = shadow(at, private_devs); !error.empty()) return error;
    }
  }
  fs::create_directories(want, ec);
  if (ec) return "mkdir " + p.string() + ": " + ec.message();
  return "";
}

std::string setup(const PrivateMounts& m, const std::string& staged, const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + std::strerror(errno);
  }
  PrivateDevices private_devs;
  for (const auto& p : m.tmpfs) {
    if (auto error = makeDir(p, private_devs); !error.empty()) return error;
    if (auto error = mountTmpfs(p, private_devs); !error.empty()) return error;
  }
  std::string error;
  if (!staged.empty() && !restore(staged, m.keep, error)) return error;
  if (!staged.empty()) dropNodeState(m);
  for (const auto& d : m.dirs) {
    if (auto error = makeDir(d, private_devs); !error.empty()) return error;
    ::chmod(d.c_str(), 0755);
  }
  if (!m.groups.empty()) return addGroups(m.groups, scratch);
  return "";
}

// The node's own log folders are private in every namespace the caller did not cover them in:
// code under test that prepares the sites' logs (owner, group, mode) must never reach the
// machine's.
PrivateMounts withPrivateLogs(PrivateMounts m) {
  std::vector<std::string> add;
  for (std::string_view log : {"/var/log/quillmar", "/var/log/quillmar-shield"}) {
    const bool covered = std::any_of(m.tmpfs.begin(), m.tmpfs.end(), [&](const std::string& p) {
      const std::string dir = fs::path(p).lexically_normal().string();
      return log == dir || (log.starts_with(dir) && log[dir.size()] == '/') || dir == "/";
    });
    if (!covered) add.emplace_back(log);
  }
  // Before the caller's own, so that a folder it names below them is mounted on top.
  m.tmpfs.insert(m.tmpfs.begin(), add.begin(), add.end());
  return m;
}

}  // namespace

void ForgetNodeState() {
  forgetNode([](const fs::path&) { return true; });
}

bool InMountNamespace(const PrivateMounts& given, const std::function<void()>& body) {
  const PrivateMounts mounts = withPrivateLogs(given);
  std::string error;
  std::string staged = stage(mounts.keep, error);
  std::string scratch;
  if (error.empty() && !mounts.groups.empty()) {
    char tmpl[] = "/tmp/quillmar-mountns-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = std::string("mkdtemp: ") + std::strerror(errno);
    } else {
      scratch = tmpl;
    }
  }
  bool ran = false;
  if (error.empty()) {
    // A thread of its own: unshare gives it a private copy of the file-system attributes and of
    // the mount table, both gone when it ends.
    std::jthread th([&] {
      error = setup(mounts, staged, scratch);
      if (!error.empty()) return;
      ran = true;
      body();
    });
  }
  for (const auto& dir : {staged, scratch}) {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  if (!error.empty()) ADD_FAILURE() << "private mount namespace: " << error;
  return ran && error.empty();
}

}  // namespace quillmar::testing
