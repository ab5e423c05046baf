// No hosting account can take a port of the node's services: neither while a service runs (on
// the loopback family it leaves free) nor while it restarts. Ports below 1024 only root binds;
// every port from 1024 up must be held by a socket unit on both loopback families, so that the
// service gets it back at every start and nobody else can bind it in between.
//
// Everything runs in private mount and network namespaces on the real peers (MariaDB, nginx,
// Pure-FTPd, Postfix, Dovecot, Rspamd, Redis, PHP-FPM, Apache, the panel fronts), started through
// the platform layer of scripts/platform as the run command sets a node up, with a standalone
// agent; the account is a process of a test uid that tries to bind the ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "execx/execx.h"
#include "testing/agent_child.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/port_hold.h"
#include "testing/tempdir.h"

namespace quillmar::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::read_file;

// Set by CTest; a run by hand falls back to the build tree's usual place.
std::string fromEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Outcome {
  std::string out, err;
  int status;
};

Outcome run(std::vector<std::string> argv, std::vector<std::string> env = {},
            std::string input = "") {
  execx::Cmd cmd{.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}};
  cmd.Env = std::move(env);
  cmd.Stdin = std::move(input);
  cmd.Timeout = 120s;
  execx::OS os;
  auto o = os.Run(base::Context::background(), cmd);
  return {o.value.Stdout, o.value.Stderr, o.value.ExitCode};
}

std::string show(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

void writeFile(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path) << text;
}

// Runs fn when the scope ends, however it ends (a failed ASSERT returns early).
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

// ---- What an account can bind -----------------------------------------------------------------

// The four ways to take a port on loopback: each family's loopback address and its wildcard.
struct Family {
  int af;
  const char* addr;
};
constexpr Family kBinds[] = {
    {AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}, {AF_INET, "0.0.0.0"}, {AF_INET6, "::"}};

std::string bindName(const Family& f, int port) {
  return f.af == AF_INET6 ? fmt::format("[{}]:{}", f.addr, port)
                          : fmt::format("{}:{}", f.addr, port);
}

// A listening socket on addr:port, or -1 (errno set). IPv6 sockets take IPv6 alone.
int listenOn(const Family& f, int port) {
  const int s = ::socket(f.af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (f.af == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, f.addr, &in->sin_addr);
    len = sizeof *in;
  } else {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, f.addr, &in6->sin6_addr);
    len = sizeof *in6;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 64) != 0) {
    const int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return s;
}

// Turns the calling (forked) process into the account: the test uid, no groups.
void becomeAccount(int uid) {
  if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    ::_exit(120);
}

// An account (uid) that keeps trying to bind every way to each port until Finish, keeps
// whatever it gets, and answers every connection it accepts with a greeting of its own. Heap
// use in the child is avoided: everything it touches is made before the fork.
class Squatter {
 public:
  // ways: the addresses tried on each port; by default both loopback families and wildcards.
  Squatter(int uid, std::vector<int> ports,
           std::vector<Family> ways = {std::begin(kBinds), std::end(kBinds)})
      : ports_(std::move(ports)), ways_(std::move(ways)) {
    held_.assign(ports_.size() * ways_.size(), 0);
    int ctl[2], out[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ctl[1]);
      ::close(out[0]);
      squat(uid, ctl[0], out[1]);
    }
    ::close(ctl[0]);
    ::close(out[1]);
    ctl_ = ctl[1];
    out_ = out[0];
  }
  ~Squatter() {
    if (pid_ > 0) (void)Finish();
  }

  // Ends the account's process; the addresses it held ("127.0.0.1:3306", ...) and the number of
  // connections it accepted.
  std::pair<std::vector<std::string>, int> Finish() {
    std::vector<std::string> held;
    int connections = 0;
    if (pid_ <= 0) return {{"the account's process did not start"}, 0};
    ::close(ctl_);
    std::vector<int> got(held_.size() + 1, 0);
    auto* p = reinterpret_cast<char*>(got.data());
    std::size_t want = got.size() * sizeof(int);
    while (want > 0) {
      const ssize_t n = ::read(out_, p, want);
      if (n <= 0) break;
      p += n;
      want -= static_cast<std::size_t>(n);
    }
    ::close(out_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (want > 0) return {{fmt::format("the account's process ended with status {}", st)}, 0};
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (got[i] != 0) {
        held.push_back(bindName(ways_[i % ways_.size()], ports_[i / ways_.size()]));
      }
    }
    connections = got.back();
    return {held, connections};
  }

 private:
  [[noreturn]] void squat(int uid, int ctl, int out) {
    becomeAccount(uid);
    std::vector<int>& fds = held_;  // the listening socket per port and way, 0 while none
    int connections = 0;
    const char greeting[] =
        "\x0a"
        "account-fake-server\0";
    // Every way to every port is tried at least once, however soon Finish comes.
    for (bool last = false; !last;) {
      pollfd p{.fd = ctl, .events = POLLIN, .revents = 0};
      last = ::poll(&p, 1, 0) != 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] == 0) {
          const int s = listenOn(ways_[i % ways_.size()], ports_[i / ways_.size()]);
          if (s >= 0) fds[i] = s;
        } else {
          const int c = ::accept4(fds[i], nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++connections;
            (void)!::write(c, greeting, sizeof greeting);
            ::close(c);
          }
        }
      }
      const timespec nap{0, 200'000};
      ::nanosleep(&nap, nullptr);
    }
    for (int& fd : fds) fd = fd != 0 ? 1 : 0;
    (void)!::write(out, fds.data(), fds.size() * sizeof(int));
    (void)!::write(out, &connections, sizeof connections);
    ::_exit(0);
  }

  std::vector<int> ports_;
  std::vector<Family> ways_;
  std::vector<int> held_;
  pid_t pid_ = -1;
  int ctl_ = -1, out_ = -1;
};

// The ways to take port that the account has at this moment, each tried on its own and let go
// of at once.
std::vector<std::string> bindableByAccount(int uid, int port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    becomeAccount(uid);
    int mask = 0;
    for (std::size_t i = 0; i < std::size(kBinds); ++i) {
      const int s = listenOn(kBinds[i], port);
      if (s >= 0) {
        mask |= 1 << i;
        ::close(s);
      }
    }
    (void)!::write(out[1], &mask, sizeof mask);
    ::_exit(0);
  }
  ::close(out[1]);
  int mask = 0;
  const bool read = ::read(out[0], &mask, sizeof mask) == sizeof mask;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  if (!read) return {"the account's process failed"};
  std::vector<std::string> bound;
  for (std::size_t i = 0; i < std::size(kBinds); ++i) {
    if (mask & (1 << i)) bound.push_back(bindName(kBinds[i], port));
  }
  return bound;
}

// ---- The listeners of the namespace -----------------------------------------------------------

struct Listener {
  std::string addr;  // "127.0.0.1:3306", "[::]:2083"
  int port = 0;
  unsigned long inode = 0;
};

// Every TCP socket in the listening state, from the kernel's tables of this thread's network
// namespace (/proc/net follows the process's first thread, not the caller).
std::vector<Listener> tcpListeners() {
  std::vector<Listener> out;
  for (const bool v6 : {false, true}) {
    std::istringstream table(
        read_file(v6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;
      const auto colon = local.find(':');
      const std::string hex = local.substr(0, colon);
      Listener l;
      l.port = std::stoi(local.substr(colon + 1), nullptr, 16);
      l.inode = std::stoul(inode);
      char text[INET6_ADDRSTRLEN] = {};
      if (!v6) {
        in_addr a{static_cast<in_addr_t>(std::stoul(hex, nullptr, 16))};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        l.addr = fmt::format("{}:{}", text, l.port);
      } else {
        in6_addr a{};
        for (int w = 0; w < 4; ++w) {
          const uint32_t word =
              static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
          std::memcpy(&a.s6_addr[w * 4], &word, 4);
        }
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
        l.addr = fmt::format("[{}]:{}", text, l.port);
      }
      out.push_back(l);
    }
  }
  return out;
}

// The processes that hold the socket, with their command names.
std::map<int, std::string> socketOwners(unsigned long inode) {
  std::map<int, std::string> owners;
  const std::string want = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string pid = p.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec).string() == want) {
        std::string comm = read_file(p.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        owners[std::stoi(pid)] = comm;
        break;
      }
    }
  }
  return owners;
}

// The platform layer's record of a unit: its key=value lines.
std::map<std::string, std::string> unitRecord(const std::string& unit) {
  std::map<std::string, std::string> rec;
  std::istringstream in(read_file("/run/quillmar-platform/units/" + unit));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) rec[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return rec;
}

std::vector<std::string> unitRecords() {
  std::vector<std::string> units;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/quillmar-platform/units", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with('.')) units.push_back(name);
  }
  return units;
}

// The processes holding the sockets of the active socket units (their holders), by unit.
std::map<int, std::string> socketHolders() {
  std::map<int, std::string> holders;
  for (const auto& unit : unitRecords()) {
    if (!unit.ends_with(".socket")) continue;
    auto rec = unitRecord(unit);
    if (rec["active"] == "yes" && !rec["pid"].empty()) holders[std::stoi(rec["pid"])] = unit;
  }
  return holders;
}

// What the server at where ("127.0.0.1:3306", "[::1]:3306" or a unix socket's path) sends
// first (MariaDB's greeting names it), or what the connection gave instead.
std::string firstBytes(const std::string& where) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (where.starts_with('/')) {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, where.c_str(), sizeof un->sun_path - 1);
    len = sizeof *un;
  } else if (where.starts_with('[')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
    ::inet_pton(AF_INET6, where.substr(1, where.find(']') - 1).c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
    ::inet_pton(AF_INET, where.substr(0, where.rfind(':')).c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  const int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    got = fmt::format("connect {}: {}", where, std::strerror(errno));
  } else {
    char buf[256];
    const ssize_t n = ::read(s, buf, sizeof buf);
    got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "nothing from " + where;
  }
  ::close(s);
  return got;
}

bool fromMariaDB(const std::string& greeting) {
  return greeting.find("-MariaDB") != std::string::npos;
}

// Whether a connection to where ("192.0.2.10:3306", "[2001:db8::10]:3306") is taken: "" when it
// is, what connect said otherwise. Nothing is read or sent.
std::string connectTo(const std::string& where) {
  const bool v6 = where.starts_with('[');
  sockaddr_storage ss{};
  socklen_t len = 0;
  const int port = std::stoi(where.substr(where.rfind(':') + 1));
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, where.substr(1, where.find(']') - 1).c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, where.substr(0, where.rfind(':')).c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  const int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    got = fmt::format("connect {}: {}", where, std::strerror(errno));
  }
  ::close(s);
  return got;
}

// The node's public addresses (onNode gives them to it) and the ways an account binds them.
constexpr const char* kPublic4 = "192.0.2.10";
constexpr const char* kPublic4b = "192.0.2.11";
constexpr const char* kPublic6 = "2001:db8::10";
const std::vector<Family> kPublicBinds = {
    {AF_INET, kPublic4}, {AF_INET, kPublic4b}, {AF_INET6, kPublic6}};

// ---- A standalone node ------------------------------------------------------------------------

using Agent = quillmar::testing::AgentChild;

struct Node {
  std::string platform, path, sock, log, ctl_bin, agent_bin, build;

  Outcome ctl(const std::string& job, std::string_view payload) const {
    return run({ctl_bin, "exec", job, std::string(payload)}, {"QUILLMAR_SOCKET=" + sock});
  }
  Outcome systemctl(std::vector<std::string> args) const {
    args.insert(args.begin(), platform + "/bin/systemctl");
    return run(std::move(args), {"PATH=" + path});
  }
  std::string agentLog() const { return "agent log:\n" + read_file(log); }
};

struct NodeSpec {
  // The mail stack marked installed (Debian's packages stand in for the agent's installer).
  bool mail = false;
  // MariaDB's bind-address, in a configuration file read after the package's; Debian's
  // (127.0.0.1) when empty.
  std::string db_bind{};
  // Services the layer starts before the agent, as the run command does.
  std::vector<std::string> services{};
  // Runs once they run, before the agent starts.
  std::function<void(Node&)> before_agent{};
};

constexpr const char* kPeers[] = {
    "/usr/sbin/nginx",       "/usr/sbin/php-fpm8.2",
    "/usr/sbin/mariadbd",    "/usr/bin/mariadb-install-db",
    "/usr/bin/mariadb",      "/usr/sbin/pure-ftpd",
    "/usr/sbin/useradd",     "/usr/bin/setpriv",
    "/usr/bin/ss",           "/usr/sbin/ip",
    "/usr/bin/perl",         "/usr/lib/postfix/sbin/master",
    "/usr/sbin/dovecot",     "/usr/bin/rspamd",
    "/usr/bin/redis-server", "/usr/sbin/apache2",
    "/usr/bin/cmake",        "/usr/bin/python3",
};

std::string skipReason() {
  if (!quillmar::testing::is_root()) return "needs root (namespaces, services, a test uid)";
  for (const char* peer : kPeers) {
    if (::access(peer, X_OK) != 0) return std::string("peer program missing: ") + peer;
  }
  return "";
}

// Gives the namespace a Postfix of a fresh node's: the package's scripts and lists, the map types
// installed, the distribution's master.cf, no main.cf, and a fresh queue.
void freshPostfix(const std::string& stage) {
  std::error_code ec;
  fs::create_directories(stage, ec);
  for (const char* name : {"post-install", "postfix-script", "postfix-files", "postfix-files.d"}) {
    fs::copy(fs::path("/etc/postfix") / name, fs::path(stage) / name, fs::copy_options::recursive,
             ec);
    ASSERT_FALSE(ec) << "/etc/postfix/" << name << ": " << ec.message();
  }
  for (const char* dir : {"/etc/postfix", "/var/spool/postfix"}) {
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0)
        << dir << ": " << std::strerror(errno);
  }
  fs::copy(stage, "/etc/postfix", fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* dir :
       {"/etc/postfix/dynamicmaps.cf.d", "/etc/postfix/sasl", "/etc/postfix/quillmar"}) {
    fs::create_directory(dir, ec);
  }
  fs::copy_file("/usr/share/postfix/master.cf.dist", "/etc/postfix/master.cf", ec);
  ASSERT_FALSE(ec) << "master.cf: " << ec.message();
  std::string maps;
  std::istringstream rows(read_file("/usr/share/postfix/dynamicmaps.cf"));
  for (std::string row; std::getline(rows, row);) {
    const std::string type = row.substr(0, row.find_first_of(" \t"));
    if (row.starts_with("#") || fs::exists("/usr/lib/postfix/postfix-" + type + ".so")) {
      maps += row + "\n";
    }
  }
  writeFile("/etc/postfix/dynamicmaps.cf", maps);
  writeFile("/etc/postfix/main.cf", "compatibility_level = 3.6\n");
  auto made = run({"/usr/sbin/postfix", "post-install", "create-missing"});
  ASSERT_EQ(made.status, 0) << show(made);
  ASSERT_TRUE(fs::remove("/etc/postfix/main.cf", ec)) << ec.message();
}

// Runs body against a standalone agent on a node the platform layer set up, as the run command
// sets one up, in private mount and network namespaces: /etc, /var, /opt and /usr/local are
// overlays whose changes vanish with the test, /home and /run are empty. Whatever the layer
// started is stopped afterwards.
void onNode(const NodeSpec& spec, const std::function<void(Node&)>& body) {
  Node node;
  node.build = fromEnv("QUILLMAR_BUILD_DIR", ".");
  const std::string source = fromEnv("QUILLMAR_SOURCE_DIR", fs::current_path().string());
  node.agent_bin = node.build + "/cmd/quillmar-agent/quillmar-agent";
  node.ctl_bin = node.build + "/cmd/quillmarctl/quillmarctl";
  node.platform = source + "/scripts/platform";
  ASSERT_TRUE(fs::exists(node.platform + "/bin/systemctl")) << "QUILLMAR_SOURCE_DIR: " << source;
  ASSERT_TRUE(fs::exists(node.agent_bin)) << node.agent_bin;

  quillmar::testing::TempDir work;
  quillmar::testing::InMountNamespace({.tmpfs = {"/home", "/run"}}, [&] {
    for (const char* tree : {"/etc", "/var", "/opt", "/usr/local"}) {
      const std::string up = work.sub(std::string("up") + tree);
      const std::string wk = work.sub(std::string("work") + tree);
      std::error_code ec;
      fs::create_directories(up, ec);
      fs::create_directories(wk, ec);
      const std::string opts =
          "lowerdir=" + std::string(tree) + ",upperdir=" + up + ",workdir=" + wk;
      ASSERT_EQ(::mount("overlay", tree, "overlay", 0, opts.c_str()), 0)
          << tree << ": " << std::strerror(errno);
    }
    quillmar::testing::ForgetNodeState();
    if (spec.mail) {
      ASSERT_NO_FATAL_FAILURE(freshPostfix(work.sub("postfix")));
    }
    for (const char* dir :
         {"/var/lib/mysql", "/etc/opt/remi", "/var/opt/remi", "/etc/httpd", "/etc/nginx/conf.d",
          "/etc/quillmar", "/var/lib/quillmar", "/etc/dovecot/quillmar"}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0)
          << dir << ": " << std::strerror(errno);
    }
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "lo", "up"}).status, 0);
    // The node's public addresses, on an interface of their own as on a server.
    for (const std::vector<std::string>& ip :
         {std::vector<std::string>{"link", "add", "qmpub0", "type", "veth", "peer", "name",
                                   "qmpub1"},
          {"addr", "add", std::string(kPublic4) + "/24", "dev", "qmpub0"},
          {"addr", "add", std::string(kPublic4b) + "/24", "dev", "qmpub0"},
          {"-6", "addr", "add", std::string(kPublic6) + "/64", "dev", "qmpub0", "nodad"},
          {"link", "set", "qmpub0", "up"},
          {"link", "set", "qmpub1", "up"}}) {
      std::vector<std::string> argv = {"/usr/sbin/ip"};
      argv.insert(argv.end(), ip.begin(), ip.end());
      auto o = run(argv);
      ASSERT_EQ(o.status, 0) << show(o);
    }

    node.path = node.platform + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    Finally stop_all{[&] {
      std::vector<std::string> args = {"stop"};
      for (const auto& unit : unitRecords()) args.push_back(unit);
      if (args.size() > 1) (void)node.systemctl(std::move(args));
    }};

    auto installed = run({"/bin/bash", node.platform + "/install.sh"}, {"PATH=" + node.path});
    ASSERT_EQ(installed.status, 0) << show(installed);
    ASSERT_EQ(run({"/usr/bin/chown", "mysql:mysql", "/var/lib/mysql"}).status, 0);
    if (!spec.db_bind.empty()) {
      writeFile("/etc/mysql/mariadb.conf.d/99-quillmar-test.cnf",
                "[mysqld]\nbind-address = " + spec.db_bind + "\n");
    }
    auto db_init = run({"/usr/bin/mariadb-install-db", "--user=mysql", "--datadir=/var/lib/mysql",
                        "--auth-root-authentication-method=socket", "--skip-test-db"});
    ASSERT_EQ(db_init.status, 0) << show(db_init);
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), spec.services.begin(), spec.services.end());
    auto started = node.systemctl(std::move(args));
    ASSERT_EQ(started.status, 0) << show(started);

    ASSERT_EQ(::mkdir("/run/qm", 0700), 0);
    node.sock = "/run/qm/agent.sock";
    writeFile("/run/qm/agent.json",
              R"({"controllers":["https://controller.invalid"],)"
              R"("node_token":"standalone","local_socket":")" +
                  node.sock + R"(","state_path":"/run/qm/state.json","quota_tool":"none"})");
    ASSERT_EQ(::chmod("/run/qm/agent.json", 0600), 0);
    writeFile("/run/qm/state.json", R"({"settings":{"web_server":"nginx","default_php":"8.2",)"
                                    R"("php_versions":["8.2"]},"accounts":{},"done_jobs":{}})");
    if (spec.mail) {
      ASSERT_EQ(::mkdir("/etc/quillmar/mail", 0700), 0);
      writeFile("/etc/quillmar/mail/installed", "2026-01-01T00:00:00Z\n");
      ::mkdir("/etc/rspamd/override.d", 0755);
      writeFile("/etc/rspamd/override.d/fuzzy_check.conf", "enabled = false;\n");
      writeFile("/etc/rspamd/override.d/options.inc", "dns { nameserver = [\"127.0.0.1:53\"]; }\n");
    }

    if (spec.before_agent) {
      spec.before_agent(node);
      if (::testing::Test::HasFatalFailure()) return;
    }
    node.log = work.sub("agent.log");
    Agent agent(node.agent_bin, "/run/qm/agent.json", node.log, node.path);
    for (int i = 0; i < 1200 && !fs::exists(node.sock) && agent.alive(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(node.sock)) << node.agentLog();
    body(node);
  });
}

// The panel fronts' services as the node's installer provides them.
void writeFrontServices(const Node& node) {
  for (const auto& [role, port] : {std::pair{"customer", 2083}, std::pair{"admin", 2087}}) {
    writeFile(fmt::format("/etc/systemd/system/quillmar-proxy-{}.service", role),
              fmt::format("[Unit]\nDescription=Quillmar {0} panel (HTTPS)\n[Service]\n"
                          "ExecStart={1} panel-proxy --listen :{2} --role {0} --ip 127.0.0.1\n"
                          "Restart=always\n[Install]\nWantedBy=multi-user.target\n",
                          role, node.agent_bin, port));
  }
}

// Whether the front on port answers over TLS (its self-signed certificate), within ten seconds;
// curl's outcome otherwise.
std::string frontServes(int port) {
  Outcome o;
  for (int i = 0; i < 100; ++i) {
    o = run({"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
             fmt::format("https://127.0.0.1:{}/", port)});
    if (o.status == 0) return "";
    std::this_thread::sleep_for(100ms);
  }
  return show(o);
}

// ---- The tests --------------------------------------------------------------------------------

// The platform layer's socket units hold their sockets from start to stop and hand them to the
// service at every start, as systemd does: the port is never free while the service restarts.
TEST(PortTakeover, PlatformSocketUnitsHoldTheirPortsAndPassThemAtEveryStart) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (namespaces, a test uid)";
  const std::string platform =
      fromEnv("QUILLMAR_SOURCE_DIR", fs::current_path().string()) + "/scripts/platform";
  ASSERT_TRUE(fs::exists(platform + "/bin/systemctl")) << platform;
  const int uid = quillmar::testing::free_id();
  quillmar::testing::InNetNamespace([&] {
    quillmar::testing::InMountNamespace({.tmpfs = {"/etc/systemd/system", "/run"}}, [&] {
      auto systemctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), platform + "/bin/systemctl");
        return run(std::move(args));
      };
      Finally stop_all{[&] {
        (void)systemctl({"stop", "t-echo", "t-echo.socket", "t-busy.socket"});
      }};
      // The service answers every connection with its pid; it notes what it was given.
      writeFile("/etc/systemd/system/t-echo.socket",
                "[Socket]\nListenStream=127.0.0.1:4711\nListenStream=[::1]:4711\n"
                "ListenStream=/run/t-echo/echo.sock\nSocketUser=nobody\nSocketMode=0600\n"
                "FileDescriptorName=echo\n");
      writeFile(
          "/etc/systemd/system/t-echo.service",
          "[Unit]\nRequires=t-echo.socket\nAfter=t-echo.socket\n"
          "[Service]\nRestart=always\nRestartSec=1\n"
          "ExecStart=/usr/bin/perl -e '"
          "open my $f, \">>\", \"/run/t-echo.env\"; "
          "print $f \"$ENV{LISTEN_FDS} $ENV{LISTEN_PID} $$ $ENV{LISTEN_FDNAMES}\\n\"; close $f; "
          "my @s = map { open my $h, \"+<&=\", $_ or die; $h } 3 .. 2 + $ENV{LISTEN_FDS}; "
          "while (1) { my $r = \"\"; vec($r, fileno $_, 1) = 1 for @s; select($r, undef, undef, "
          "undef); "
          "for my $h (@s) { next unless vec($r, fileno $h, 1); accept(my $c, $h) or next; "
          "print $c \"$$\\n\"; close $c } }'\n");
      writeFile("/etc/systemd/system/t-busy.socket", "[Socket]\nListenStream=127.0.0.1:4711\n");
      auto pid = [&] {
        auto o = systemctl({"show", "t-echo", "-p", "MainPID", "--value"});
        return o.out.substr(0, o.out.find('\n'));
      };
      auto ask = firstBytes;

      auto started = systemctl({"start", "t-echo"});
      ASSERT_EQ(started.status, 0) << show(started);
      EXPECT_EQ(systemctl({"is-active", "t-echo.socket", "t-echo"}).out, "active\nactive\n");
      const std::string first = pid();
      EXPECT_EQ(read_file("/run/t-echo.env"), fmt::format("3 {0} {0} echo:echo:echo\n", first));
      for (const std::string where : {"127.0.0.1:4711", "[::1]:4711", "/run/t-echo/echo.sock"}) {
        EXPECT_EQ(ask(where), first + "\n") << where;
      }
      struct stat st {};
      ASSERT_EQ(::stat("/run/t-echo/echo.sock", &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      // Stopped, the service's port stays taken; a client waits in the queue for the next start.
      ASSERT_EQ(systemctl({"stop", "t-echo"}).status, 0);
      EXPECT_THAT(bindableByAccount(uid, 4711), ::testing::IsEmpty());
      std::string waited;
      std::jthread client([&] { waited = ask("127.0.0.1:4711"); });
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(systemctl({"start", "t-echo"}).status, 0);
      client.join();
      const std::string second = pid();
      EXPECT_NE(second, first);
      EXPECT_EQ(waited, second + "\n");

      // A service that dies is started again with the same sockets.
      ASSERT_EQ(::kill(std::stoi(second), SIGKILL), 0);
      std::string third;
      for (int i = 0; i < 100; ++i) {
        third = pid();
        if (third != second && third != "0") break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_NE(third, second);
      EXPECT_EQ(ask("[::1]:4711"), third + "\n");

      // A restart of the socket unit by hand restarts the service that requires it, on the new
      // socket; stopping the socket unit stops the service too.
      ASSERT_EQ(systemctl({"restart", "t-echo.socket"}).status, 0);
      EXPECT_EQ(systemctl({"is-active", "t-echo.socket", "t-echo"}).out, "active\nactive\n");
      const std::string fourth = pid();
      EXPECT_NE(fourth, third);
      EXPECT_EQ(ask("127.0.0.1:4711"), fourth + "\n");
      ASSERT_EQ(systemctl({"stop", "t-echo.socket"}).status, 0);
      EXPECT_EQ(systemctl({"is-active", "t-echo"}).out, "inactive\n");
      ASSERT_EQ(systemctl({"start", "t-echo"}).status, 0);
      EXPECT_EQ(systemctl({"is-active", "t-echo.socket", "t-echo"}).out, "active\nactive\n");

      // A unit whose address someone else holds holds nothing and fails.
      auto busy = systemctl({"start", "t-busy.socket"});
      EXPECT_EQ(busy.status, 1);
      EXPECT_EQ(busy.err,
                "Job for t-busy.socket failed because the service did not take the steps required "
                "by its unit configuration.\nSee \"/run/quillmar-platform/log/t-busy.socket.log\" "
                "for details.\n");
      EXPECT_THAT(
          read_file("/run/quillmar-platform/log/t-busy.socket.log"),
          ::testing::HasSubstr("Failed to listen on 127.0.0.1:4711: Address already in use"));
      EXPECT_EQ(systemctl({"is-active", "t-busy.socket"}).out, "failed\n");

      // Once the service and its socket unit stop, the port is free again.
      ASSERT_EQ(systemctl({"stop", "t-echo", "t-echo.socket"}).status, 0);
      EXPECT_EQ(systemctl({"is-active", "t-echo.socket"}).out, "inactive\n");
      EXPECT_THAT(
          bindableByAccount(uid, 4711),
          ::testing::ElementsAre("127.0.0.1:4711", "[::1]:4711", "0.0.0.0:4711", "[::]:4711"));
    });
  });
}

// The database's port (items of the attack: an account on 127.0.0.1:3306 while MariaDB restarts,
// and on [::1]:3306 while it runs): on a node the agent started on, neither is ever the
// account's, and a client that reaches "localhost" over TCP, either family, talks to MariaDB.
TEST(PortTakeover, AnAccountNeverHoldsTheDatabasePort) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  onNode({.services = {"mariadb"}}, [&](Node& node) {
    auto clients = [&](const std::string& when) {
      EXPECT_PRED1(fromMariaDB, firstBytes("127.0.0.1:3306")) << when;
      EXPECT_PRED1(fromMariaDB, firstBytes("[::1]:3306")) << when;
      // The client resolves localhost itself (::1 first) and is refused by the server, not by
      // something else that answers.
      auto client = run({"/usr/bin/mariadb", "--no-defaults", "--protocol=TCP", "-h", "localhost",
                         "-u", "nobody", "-e", "SELECT 1"});
      EXPECT_THAT(client.err, ::testing::HasSubstr("Access denied for user 'nobody'@'localhost'"))
          << when << "\n"
          << show(client);
      // As Python's (and Node's) clients reach "localhost": the first address that answers.
      auto python = run({"/usr/bin/python3", "-c",
                         "import socket\n"
                         "s = socket.create_connection(('localhost', 3306), timeout=30)\n"
                         "print(s.recv(256))\n"});
      EXPECT_THAT(python.out, ::testing::HasSubstr("-MariaDB")) << when << "\n" << show(python);
    };

    // While it runs.
    {
      Squatter account(uid, {3306});
      std::this_thread::sleep_for(200ms);
      clients("while MariaDB runs");
      auto [held, connections] = account.Finish();
      EXPECT_THAT(held, ::testing::IsEmpty());
      EXPECT_EQ(connections, 0);
    }

    // While it restarts, and while it is stopped: a client that comes meanwhile waits for it.
    {
      Squatter account(uid, {3306});
      auto restarted = node.systemctl({"restart", "mariadb"});
      EXPECT_EQ(restarted.status, 0) << show(restarted);
      auto stopped = node.systemctl({"stop", "mariadb"});
      EXPECT_EQ(stopped.status, 0) << show(stopped);
      std::string waited;
      std::jthread client([&] { waited = firstBytes("127.0.0.1:3306"); });
      std::this_thread::sleep_for(500ms);
      auto started = node.systemctl({"start", "mariadb"});
      EXPECT_EQ(started.status, 0) << show(started);
      client.join();
      EXPECT_PRED1(fromMariaDB, waited);
      clients("after the restart");
      auto [held, connections] = account.Finish();
      EXPECT_THAT(held, ::testing::IsEmpty());
      EXPECT_EQ(connections, 0);
    }
    EXPECT_EQ(node.systemctl({"is-active", "mariadb"}).out, "active\n") << node.agentLog();
  });
}

// A process of the account (uid) that listens on addr:port (an IPv6 socket takes IPv6 alone where
// v6only is set, and both families otherwise) and waits to be ended; its pid, or -1 when the bind
// failed. Hidden: the listening socket is sent into a unix socket pair the process keeps and its
// own descriptor closed, so that no process shows as its holder.
pid_t holdPort(int uid, const char* addr, int port, bool v6only, bool hidden = false) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const bool v6 = std::strchr(addr, ':') != nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    becomeAccount(uid);
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int one = 1, only = v6only ? 1 : 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, addr, &in->sin_addr);
      len = sizeof *in;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 64) != 0) ::_exit(1);
    if (hidden) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
      if (!quillmar::testing::SendFd(pair[0], s)) ::_exit(1);
      ::close(s);
    }
    (void)!::write(ready[1], "1", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool listening = pid > 0 && ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!listening && pid > 0) ::waitpid(pid, nullptr, 0);
  return listening ? pid : -1;
}

// An account that holds an address of the database's port before the agent's first start moves
// MariaDB onto its socket units (the loopback family MariaDB leaves free while it runs, or the
// port itself while MariaDB is down), while another of its processes keeps trying to bind the port
// on IPv4: the move ends the account's listener and completes; the account holds the port on no
// address afterwards, MariaDB answers on both families, and the agent says what it ended.
TEST(PortTakeover, TheDatabasesMoveEndsAnAccountsListenerOnItsPort) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  const int other = quillmar::testing::free_id();
  const int third = quillmar::testing::free_id();
  using quillmar::testing::PortHold;
  struct Case {
    const char* addr;
    bool v6only, db_runs, hidden = false;
    // Another shape of the account's hold than a listener of its own.
    std::optional<PortHold> shape{};
  };
  const Case cases[] = {
      {"::1", true, true},
      {"::", true, true},
      {"::ffff:0.0.0.0", false, false},
      {"0.0.0.0", false, false},
      // The listener held in flight in a unix socket: no process shows as its holder.
      {"::1", true, true, true},
      // A listener handed to another account's process; a connection whose local end is the
      // port; a socket only bound there; a closed connection's TIME-WAIT entry (no process).
      {"::1", true, true, false, PortHold::Handed},
      {"::1", true, true, false, PortHold::Connected},
      {"::1", true, true, false, PortHold::BoundOnly},
      {"::1", true, true, false, PortHold::TimeWait},
      // A listener in flight in a second account's queue, which nothing can end: the move fails,
      // and the family the server does not bind itself is closed to every client instead.
      {"::1", true, true, false, PortHold::InFlight},
  };
  for (const Case& c : cases) {
    const std::string name =
        fmt::format("{}{}", c.addr,
                    c.shape ? fmt::format(" shape {}", static_cast<int>(*c.shape))
                            : std::string(c.hidden ? " hidden" : ""));
    pid_t holder = -1;
    quillmar::testing::HeldPort shaped;
    std::optional<Squatter> racer;
    NodeSpec spec{.services = {"mariadb"}};
    spec.before_agent = [&](Node& node) {
      if (!c.db_runs) {
        ASSERT_EQ(node.systemctl({"stop", "mariadb"}).status, 0);
      }
      if (c.shape) {
        shaped = quillmar::testing::HoldPort(*c.shape, uid, other, c.addr, 3306, c.v6only);
        ASSERT_TRUE(shaped.ok()) << name;
      } else {
        holder = holdPort(uid, c.addr, 3306, c.v6only, c.hidden);
        ASSERT_GT(holder, 0) << name;
      }
      // Every process of the account goes with a listener no process shows: another account races.
      racer.emplace(c.shape    ? third
                    : c.hidden ? other
                               : uid,
                    std::vector<int>{3306},
                    std::vector<Family>{{AF_INET, "127.0.0.1"}, {AF_INET, "0.0.0.0"}});
    };
    onNode(
        spec, [&](Node& node) {
          if (c.shape == PortHold::InFlight) {
            EXPECT_THAT(read_file(node.log),
                        ::testing::HasSubstr("MariaDB's ports are not held by its socket units"))
                << node.agentLog();
            EXPECT_PRED1(fromMariaDB, firstBytes("127.0.0.1:3306")) << name;
            std::string refused;
            for (int i = 0; i < 100 && refused.empty(); ++i) {
              refused = connectTo("[::1]:3306");
              if (refused.empty()) std::this_thread::sleep_for(100ms);
            }
            EXPECT_NE(refused, "")
                << name << "\n"
                << run({"/usr/sbin/nft", "list", "table", "inet", "quillmar_loopback"}).out;
            auto [held, connections] = racer->Finish();
            EXPECT_THAT(held, ::testing::IsEmpty()) << name;
            EXPECT_EQ(connections, 0) << name;
            EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"), "1024\n");
            return;
          }
          if (c.shape) {
            EXPECT_TRUE(shaped.Ended()) << name << "\n" << node.agentLog();
          } else {
            int st = 0;
            pid_t ended = 0;
            for (int i = 0; i < 50 && ended == 0; ++i) {
              ended = ::waitpid(holder, &st, WNOHANG);
              if (ended == 0) std::this_thread::sleep_for(100ms);
            }
            EXPECT_EQ(ended, holder) << name << "\n" << node.agentLog();
            if (ended == holder) {
              EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << name << " status " << st;
              holder = -1;
            }
          }
          if (!c.db_runs) {
            auto started = node.systemctl({"start", "mariadb"});
            EXPECT_EQ(started.status, 0) << name << "\n" << show(started);
          }
          EXPECT_PRED1(fromMariaDB, firstBytes("127.0.0.1:3306")) << name;
          EXPECT_PRED1(fromMariaDB, firstBytes("[::1]:3306")) << name;
          auto [held, connections] = racer->Finish();
          // A racer with a socket its bind left on the port is an account in the way too: the
          // deeper clearing may end it.
          std::erase(held, "the account's process ended with status 9");
          EXPECT_THAT(held, ::testing::IsEmpty()) << name;
          EXPECT_EQ(connections, 0) << name;
          EXPECT_THAT(bindableByAccount(uid, 3306), ::testing::IsEmpty()) << name;
          EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"), "1024\n");
          if (c.shape == PortHold::TimeWait) return;
          EXPECT_THAT(read_file(node.log),
                      ::testing::HasSubstr("an account listened on the database's port; its "
                                           "processes were ended"))
              << name << "\n"
              << node.agentLog();
          EXPECT_THAT(read_file(node.log), ::testing::HasSubstr(fmt::format(":3306 uid {}\"", uid)))
              << name;
        });
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

// The rules of the node's loopback table, once the agent's start-up hardening has loaded them with
// want among them (or what is there after ten seconds).
std::string loopbackRules(const std::string& want) {
  std::string rules;
  for (int i = 0; i < 100; ++i) {
    rules = run({"/usr/sbin/nft", "list", "table", "inet", "quillmar_loopback"}).out;
    if (rules.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return rules;
}

// The database's port on the node's own addresses. Debian's MariaDB listens on loopback alone, so
// an account can bind the node's public addresses on 3306 while it runs; a client that connects
// to the node's address or host name (a site's DB_HOST) must not reach it, on either family, and
// MariaDB's own clients are served as before.
TEST(PortTakeover, AClientOfTheNodesAddressNeverReachesAnAccountOnTheDatabasePort) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  onNode({.services = {"mariadb"}}, [&](Node& node) {
    const std::string rules = loopbackRules("tcp dport 3306 ip6");
    Squatter account(uid, {3306}, kPublicBinds);
    std::this_thread::sleep_for(300ms);
    for (const std::string where : {"192.0.2.10:3306", "192.0.2.11:3306", "[2001:db8::10]:3306"}) {
      EXPECT_EQ(connectTo(where), fmt::format("connect {}: Connection refused", where)) << rules;
    }
    auto client = run({"/usr/bin/mariadb", "--no-defaults", "--connect-timeout=10", "-h", kPublic4,
                       "-u", "qdbv_wp", "-psecret", "-e", "SELECT 1"});
    EXPECT_THAT(client.err, ::testing::HasSubstr("Can't connect to server on '192.0.2.10'"))
        << show(client);
    EXPECT_PRED1(fromMariaDB, firstBytes("127.0.0.1:3306"));
    EXPECT_PRED1(fromMariaDB, firstBytes("[::1]:3306"));
    std::this_thread::sleep_for(300ms);
    auto [held, connections] = account.Finish();
    EXPECT_EQ(connections, 0) << ::testing::PrintToString(held) << "\n" << rules;
  });
}

// Where the node opened MariaDB to other hosts (its bind-address on a public address, or on every
// IPv4 address), remote clients reach it there; an address it does not hold stays closed.
TEST(PortTakeover, RemoteDatabaseClientsStillReachTheServer) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  struct Case {
    std::string bind;
    std::vector<std::string> served, refused;
  };
  const Case cases[] = {
      {"192.0.2.10", {"192.0.2.10:3306"}, {"192.0.2.11:3306", "[2001:db8::10]:3306"}},
      {"0.0.0.0", {"192.0.2.10:3306", "192.0.2.11:3306"}, {"[2001:db8::10]:3306"}},
  };
  for (const auto& c : cases) {
    onNode({.db_bind = c.bind, .services = {"mariadb"}}, [&](Node& node) {
      const std::string rules = loopbackRules("tcp dport 3306 ip6");
      Squatter account(uid, {3306}, kPublicBinds);
      std::this_thread::sleep_for(300ms);
      // MariaDB answers: its greeting, or its refusal of a host without users.
      for (const auto& where : c.served) {
        const std::string got = firstBytes(where);
        EXPECT_TRUE(fromMariaDB(got) ||
                    got.ends_with("is not allowed to connect to this MariaDB server"))
            << c.bind << " " << where << ": " << got << "\n"
            << rules;
      }
      for (const auto& where : c.refused) {
        EXPECT_EQ(connectTo(where), fmt::format("connect {}: Connection refused", where))
            << c.bind << "\n"
            << rules;
      }
      std::this_thread::sleep_for(300ms);
      auto [held, connections] = account.Finish();
      EXPECT_EQ(connections, 0) << c.bind << " " << ::testing::PrintToString(held);
    });
  }
}

// Every TCP listener of the node's services, from port 1024 up, is held by a socket unit and on
// both loopback families, so that no account can take it, neither while its service runs nor
// while it restarts. The services are those of the run command (nginx, MariaDB, Pure-FTPd, cron),
// the mail stack, an account's PHP, Apache behind nginx and the panel fronts whose socket units
// `cmake --install` puts in place; whatever else the tree starts later is judged the same way.
TEST(PortTakeover, NoListenerOfTheNodeIsOpenToAnAccount) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  const int account_uid = quillmar::testing::free_id();
  onNode({.mail = true, .services = {"nginx", "mariadb", "pure-ftpd", "crond"}}, [&](Node& node) {
    auto mail =
        node.ctl("mail.configure", R"({"settings":{"hostname":"mail.node.test",)"
                                   R"("max_message_mb":25,"spam_score":6,"reject_score":15}})");
    ASSERT_EQ(mail.status, 0) << show(mail) << node.agentLog();
    auto synced =
        node.ctl("account.sync",
                 fmt::format(R"({{"account":{{"username":"porta","uid":{},"home":"/home/porta",)"
                             R"("php_version":"8.2","sites":[{{"domain":"porta.test"}}]}}}})",
                             account_uid));
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    auto switched = node.ctl("webserver.switch", R"({"to":"apache"})");
    ASSERT_EQ(switched.status, 0) << show(switched) << node.agentLog();

    // The panel fronts: their socket units as `cmake --install` puts them, their services as the
    // node's installer provides them.
    auto units =
        run({"/usr/bin/cmake", "--install", node.build, "--component", "panel-front-units"});
    ASSERT_EQ(units.status, 0) << show(units);
    writeFrontServices(node);
    auto fronts = node.systemctl({"start", "quillmar-proxy-customer", "quillmar-proxy-admin"});
    ASSERT_EQ(fronts.status, 0) << show(fronts);
    // Each front serves (its self-signed certificate) once it runs.
    for (const int port : {2083, 2087}) EXPECT_EQ(frontServes(port), "") << port;

    // Every listener from 1024 up: held by a socket unit's holder, on both families.
    const std::map<int, std::string> holders = socketHolders();
    std::set<int> ports;
    std::map<int, std::string> served_by;  // port -> unit of the process that serves it
    std::vector<std::string> open;
    std::string all;  // every listener, for the messages
    for (const Listener& l : tcpListeners()) {
      all += " " + l.addr;
      if (l.port < 1024) continue;
      ports.insert(l.port);
      std::string processes, held_by;
      for (const auto& [pid, comm] : socketOwners(l.inode)) {
        if (auto h = holders.find(pid); h != holders.end()) {
          held_by = h->second;
          continue;
        }
        processes += fmt::format(" {}({})", comm, pid);
        for (const auto& unit : unitRecords()) {
          if (unit.ends_with(".service") && unitRecord(unit)["pid"] == std::to_string(pid))
            served_by[l.port] = unit;
        }
      }
      if (held_by.empty()) {
        open.push_back(
            fmt::format("{} is bound by{} itself: free while it restarts", l.addr, processes));
      }
    }
    for (const int port : ports) {
      for (const auto& taken : bindableByAccount(uid, port)) {
        open.push_back(fmt::format("an account binds {}", taken));
      }
    }
    EXPECT_THAT(open, ::testing::IsEmpty()) << "listeners:" << all;
    // Nor does a client of the node's own addresses reach an account that binds one of them on
    // such a port (a service that listens on loopback alone leaves them free).
    {
      const std::string rules = loopbackRules("tcp dport 3306 ip6");
      Squatter account(uid, {ports.begin(), ports.end()}, kPublicBinds);
      std::this_thread::sleep_for(300ms);
      for (const int port : ports) {
        for (const auto& way : kPublicBinds) (void)connectTo(bindName(way, port));
      }
      std::this_thread::sleep_for(300ms);
      auto [held, connections] = account.Finish();
      EXPECT_EQ(connections, 0) << "the account held " << ::testing::PrintToString(held) << "\n"
                                << rules;
    }
    // What the node listens on from 1024 up today; a new port is judged as these are.
    EXPECT_THAT(ports, ::testing::IsSupersetOf({2083, 2087, 3306}));

    // Each service that serves such a port restarts while the account tries every port.
    Squatter account(uid, {ports.begin(), ports.end()});
    std::set<std::string> restarted;
    for (const auto& [port, unit] : served_by) {
      if (!restarted.insert(unit).second) continue;
      auto r = node.systemctl({"restart", unit});
      EXPECT_EQ(r.status, 0) << unit << "\n" << show(r);
    }
    EXPECT_THAT(restarted,
                ::testing::IsSupersetOf({"mariadb.service", "quillmar-proxy-customer.service",
                                         "quillmar-proxy-admin.service"}));
    auto [held, connections] = account.Finish();
    EXPECT_THAT(held, ::testing::IsEmpty());
    EXPECT_EQ(connections, 0);
    EXPECT_PRED1(fromMariaDB, firstBytes("[::1]:3306"));
  });
}

// The fronts' first move onto their socket units: fronts that ran before `cmake --install` put
// the units in place still hold the ports they bound themselves. The agent moves them onto the
// units at start, and an account that keeps trying to bind the ports meanwhile gets neither.
TEST(PortTakeover, TheFrontsMoveOntoTheirSocketUnitsWhileAnAccountWaits) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const int uid = quillmar::testing::free_id();
  std::optional<Squatter> account;
  NodeSpec spec{.services = {"mariadb"}};
  spec.before_agent = [&](Node& node) {
    writeFrontServices(node);
    auto fronts = node.systemctl({"start", "quillmar-proxy-customer", "quillmar-proxy-admin"});
    ASSERT_EQ(fronts.status, 0) << show(fronts);
    for (const int port : {2083, 2087}) ASSERT_EQ(frontServes(port), "") << port;
    auto units =
        run({"/usr/bin/cmake", "--install", node.build, "--component", "panel-front-units"});
    ASSERT_EQ(units.status, 0) << show(units);
    account.emplace(uid, std::vector<int>{2083, 2087});
  };
  onNode(spec, [&](Node& node) {
    const std::vector<std::string> sockets = {"quillmar-proxy-customer.socket",
                                              "quillmar-proxy-admin.socket"};
    std::string states;
    for (int i = 0; i < 300; ++i) {
      std::vector<std::string> args = {"is-active"};
      args.insert(args.end(), sockets.begin(), sockets.end());
      states = node.systemctl(args).out;
      if (states == "active\nactive\n") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(states, "active\nactive\n") << node.agentLog();
    for (const int port : {2083, 2087}) EXPECT_EQ(frontServes(port), "") << port;
    auto [held, connections] = account->Finish();
    EXPECT_THAT(held, ::testing::IsEmpty());
    EXPECT_EQ(connections, 0);
    // Each front serves the socket its unit holds; the setting is as it was.
    const std::map<int, std::string> holders = socketHolders();
    for (const Listener& l : tcpListeners()) {
      if (l.port != 2083 && l.port != 2087) continue;
      bool by_unit = false;
      for (const auto& [pid, comm] : socketOwners(l.inode)) by_unit = by_unit || holders.count(pid);
      EXPECT_TRUE(by_unit) << l.addr;
    }
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"), "1024\n");
    EXPECT_THAT(read_file(node.log),
                ::testing::HasSubstr("harden: the panel front's port is held by its socket unit"));
  });
}

}  // namespace
}  // namespace quillmar::agent
