// Test support: the unix sockets of a test node and who reaches them. Lists the listening sockets
// of the test's network namespace, tries each as a given user (a real connect in a child process
// with that user's ids and groups), tells who could put another name in place of a socket path
// (who may write, or owns, a folder on its way), and reads the socket paths a web server's files
// name. A test of another subsystem keeps its own table of the sockets it expects and checks them
// with the same calls.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace quillmar::webserver::testsupport {

// A user as the kernel sees it: ids and supplementary groups from the test node's databases.
struct Identity {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

inline Identity identityOf(const std::string& name) {
  Identity id{.name = name};
  struct passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return id;
  id.uid = pw->pw_uid;
  id.gid = pw->pw_gid;
  int n = 64;
  id.groups.resize(static_cast<size_t>(n));
  if (::getgrouplist(name.c_str(), pw->pw_gid, id.groups.data(), &n) < 0) {
    id.groups.resize(static_cast<size_t>(n));
    ::getgrouplist(name.c_str(), pw->pw_gid, id.groups.data(), &n);
  }
  id.groups.resize(static_cast<size_t>(n));
  return id;
}

// Runs check in a child process with the identity's ids; its answer. Only system calls in the
// child.
template <class F>
bool asIdentity(const Identity& id, F check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0 ||
        ::syscall(SYS_setgid, id.gid) != 0 || ::syscall(SYS_setuid, id.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A listening unix socket of the namespace: its path ("@name" for an abstract one) and type.
struct ListeningSocket {
  std::string path;
  int type = SOCK_STREAM;
};

// The listening sockets with a name of the calling thread's network namespace, each name once.
inline std::vector<ListeningSocket> listeningUnixSockets() {
  std::vector<ListeningSocket> out;
  std::set<std::string> seen;
  std::istringstream in(testing::read_file("/proc/thread-self/net/unix"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    f >> num >> refs >> proto >> flags >> type >> state >> inode >> path;
    // __SO_ACCEPTCON: a listening socket.
    if (path.empty() || (std::stoul(flags, nullptr, 16) & 0x10000) == 0) continue;
    if (!seen.insert(path).second) continue;
    out.push_back({path, static_cast<int>(std::stoul(type, nullptr, 16))});
  }
  return out;
}

// Whether the identity's connect to the socket succeeds.
inline bool canConnect(const ListeningSocket& s, const Identity& id) {
  return asIdentity(id, [&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len = sizeof a;
    if (s.path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, s.path.data(), s.path.size());
    if (s.path.starts_with('@')) {
      a.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.path.size());
    }
    int fd = ::socket(AF_UNIX, s.type, 0);
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  });
}

// Whether the identity could put another entry in the place of path: it owns, or may write, one
// of the folders on its way (the root folder included).
inline bool canReplace(const std::string& path, const Identity& id) {
  std::vector<std::string> dirs;
  for (auto p = std::filesystem::path(path).parent_path(); !p.empty();
       p = p == p.root_path() ? std::filesystem::path() : p.parent_path()) {
    dirs.push_back(p.string());
  }
  for (const auto& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && st.st_uid == id.uid && id.uid != 0) return true;
    if (asIdentity(id, [&] { return ::access(d.c_str(), W_OK | X_OK) == 0; })) return true;
  }
  return false;
}

// The unix socket paths that a web server's configuration files name ("unix:/PATH" of nginx's
// proxy_pass and fastcgi_pass, Apache's handlers and ProxyPass), each once.
inline std::set<std::string> configuredSockets(const std::vector<std::string>& dirs) {
  static const re2::RE2 unix_re(R"(unix:(/[^\s:|;"']+))");
  std::set<std::string> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".conf") continue;
      const std::string text = testing::read_file(e.path().string());
      re2::StringPiece in(text);
      std::string path;
      while (re2::RE2::FindAndConsume(&in, unix_re, &path)) out.insert(path);
    }
  }
  return out;
}

}  // namespace quillmar::webserver::testsupport
