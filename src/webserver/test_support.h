// Test support of this package: look-ups with fixed answers, a test node in private namespaces,
// and certificates for its sites.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "php/php.h"
#include "testing/fake_web_sources.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"
#include "webserver/webserver.h"

namespace quillmar::webserver::testsupport {

inline constexpr const char* kHttpdConf = "/etc/httpd/conf/httpd.conf";
inline constexpr const char* kTestPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Look-ups that answer from the account alone (testing/fake_web_sources.h).
using FakeSources = testing::FakeWebSources;
inline FakeSources fakeSources(std::map<std::string, std::vector<Proxy>> routes = {}) {
  return FakeSources(std::move(routes));
}

// Runs body as on a node: private tmpfs over the web server's, the agent's and the shield's
// directories and the units' (the distribution's /etc/nginx and the units copied in, without the
// default site), and over the
// extra directories, in a private network namespace so that nothing binds the host's ports.
// False (with a test failure) when the namespaces cannot be made.
inline bool onTestNode(const std::function<void()>& body,
                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> tmpfs = {"/run",
                                    "/etc/nginx",
                                    "/etc/quillmar",
                                    "/etc/quillmar-shield",
                                    "/var/log/nginx",
                                    "/var/log/quillmar",
                                    "/var/lib/quillmar",
                                    "/var/www",
                                    "/var/opt",
                                    "/home",
                                    "/run/nginx-test",
                                    "/run/quillmar-test",
                                    "/etc/systemd/system",
                                    "/etc/httpd",
                                    "/usr/share/nginx"};
  tmpfs.insert(tmpfs.end(), extra.begin(), extra.end());
  // /usr/share/nginx keeps the distribution's module lines; its modules/ (where a node's
  // ModSecurity connector line lies) is the test's, with the distribution's modules alone.
  return testing::InMountNamespace(
      {.tmpfs = tmpfs,
       .keep = {"/etc/nginx", "/etc/systemd/system", "/usr/share/nginx/modules-available"},
       .dirs = {"/usr/share/nginx/modules"}},
      [&] {
        if (::unshare(CLONE_NEWNET) != 0) {
          ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
          return;
        }
        std::error_code ec;
        std::filesystem::remove("/etc/nginx/sites-enabled/default", ec);
        std::filesystem::create_directories("/var/log/quillmar/domlogs", ec);
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/nginx/modules", ec)) {
          if (e.path().extension() == ".so") {
            std::filesystem::copy_file(e.path(), "/usr/share/nginx/modules" / e.path().filename(),
                                       ec);
          }
        }
        body();
      });
}

// The shield daemon's stand-in on its socket (internal::kShieldSocket, in a test node): each
// request is answered with its request line. Beside it, a process that took the daemon's old
// loopback port, 127.0.0.1:8090, counts the connections it gets.
class ShieldStandIn {
 public:
  ShieldStandIn() {
    const std::string path = "/run/quillmar-shield-check/check.sock";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0711);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    squatter_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(squatter_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(8090);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(squatter_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(squatter_.get(), 16), 0);
    thread_ = std::jthread([this] { serve(); });
    squat_thread_ = std::jthread([this] {
      for (;;) {
        base::unique_fd conn(::accept4(squatter_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        ++squatted_;
      }
    });
  }
  ~ShieldStandIn() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    ::shutdown(squatter_.get(), SHUT_RDWR);
  }
  ShieldStandIn(const ShieldStandIn&) = delete;
  ShieldStandIn& operator=(const ShieldStandIn&) = delete;

  // The connections the old port got.
  int Squatted() const { return squatted_; }

 private:
  void serve() {
    for (;;) {
      base::unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = "shield got: " + head.substr(0, head.find("\r\n")) + "\n";
      std::string reply =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body);
      (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  base::unique_fd listener_;
  base::unique_fd squatter_;
  std::atomic<int> squatted_{0};
  std::jthread thread_;
  std::jthread squat_thread_;
};

// Installs a certificate and key for the site name (in a test node).
inline void installCert(const std::string& name) {
  static testing::TempDir dir;
  static testing::TestPki pki = testing::make_pki(dir);
  auto [cert, key] = CertPaths(name);
  std::filesystem::create_directories(std::filesystem::path(cert).parent_path());
  std::filesystem::copy_file(pki.server_cert, cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pki.server_key, key,
                             std::filesystem::copy_options::overwrite_existing);
}

// Compares with the golden file testdata/NAME; QUILLMAR_UPDATE_GOLDEN=1 rewrites it instead.
inline void expectGoldenFile(const std::string& name, const std::string& got) {
  std::string path = std::string(QUILLMAR_TEST_SOURCE_DIR) + "/src/webserver/testdata/" + name;
  if (std::getenv("QUILLMAR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, testing::read_file(path)) << "golden " << path;
}

inline bool haveProgram(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Writes a file of the test node (parents made), owned by uid when it is not 0.
inline void writeFile(const std::string& path, const std::string& content, int uid = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (uid != 0) (void)::chown(path.c_str(), uid, uid);
}

// A php-fpm8.2 master of the test's own under /run/quillmar-test serving the account's pool as
// the PHP manager renders it for web_group.
inline base::Result<execx::Process> startPool(const model::Account& acct,
                                              const std::string& web_group,
                                              const model::NodeSettings& settings) {
  writeFile("/run/quillmar-test/pool.conf", php::RenderFPMPool("8.2", web_group, acct, settings));
  writeFile("/run/quillmar-test/fpm.conf",
            "[global]\npid = /run/quillmar-test/fpm.pid\nerror_log = /run/quillmar-test/"
            "fpm.log\ninclude = /run/quillmar-test/pool.conf\n");
  std::filesystem::create_directories(
      std::filesystem::path(php::Socket("8.2", acct)).parent_path());
  std::filesystem::create_directories(
      std::filesystem::path(php::FPMSlowLog("8.2", acct.username)).parent_path());
  return execx::Process::Start(
      {.Path = "/usr/sbin/php-fpm8.2",
       .Argv = {"php-fpm8.2", "--nodaemonize", "-y", "/run/quillmar-test/fpm.conf"},
       .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
}

// nginx of the distribution's configuration, its pid file moved to the test's directory.
inline void moveNginxPid() {
  std::string main_conf = testing::read_file("/etc/nginx/nginx.conf");
  main_conf.replace(main_conf.find("pid /run/nginx.pid;"), 19, "pid /run/nginx-test/nginx.pid;");
  writeFile("/etc/nginx/nginx.conf", main_conf);
}

// One HTTP exchange with curl, headers included, one.test and two.test on loopback (TLS not
// verified); retried until want appears (a reload takes effect when the new workers run) or
// about five seconds passed. extra: more curl arguments.
inline std::string fetch(const std::string& url, const std::string& want,
                         const std::vector<std::string>& extra = {}) {
  using namespace std::chrono_literals;
  execx::OS os;
  std::string out;
  std::vector<std::string> args = {"-sik", "--noproxy", "*", "--max-time", "5"};
  for (auto name : {"one.test:80", "one.test:443", "two.test:80", "two.test:443"}) {
    args.insert(args.end(), {"--resolve", std::string(name) + ":127.0.0.1"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  for (int i = 0; i < 50; ++i) {
    auto o = os.Run(base::Context::background(), {.Name = "curl", .Args = args, .Timeout = 10s});
    out = o.value.Stdout;
    if (out.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

// ---- The serving node: users, servers and their units ----

// The first of the programs (or files) that the machine lacks; "" when it has them all.
inline std::string missingProgram(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (::access(p.c_str(), R_OK) != 0) return p;
  }
  return "";
}

// Brings the test node's loopback interface up.
inline void loopbackUp() {
  execx::OS os;
  ASSERT_TRUE(
      os.Run(base::Context::background(), {.Name = "ip", .Args = {"link", "set", "lo", "up"}})
          .ok());
}

// An account of the test node's user database: its own group of the same id and /home/NAME.
struct TestUser {
  std::string name;
  int uid = 0;
};

// The lines of a passwd or group file but those whose name is one of names.
inline std::string withoutNames(const std::string& text, const std::vector<std::string>& names) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (std::find(names.begin(), names.end(), line.substr(0, line.find(':'))) == names.end()) {
      out += line;
    }
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The user database of the test node: the machine's own plus the accounts and the web groups
// (name and id), which hold www-data, the user the servers' workers run as. A machine's user or
// group of the same name (a node's own nginx group) gives way to the test's.
inline void addUsers(const std::vector<TestUser>& accounts,
                     const std::vector<TestUser>& web_groups) {
  namespace fs = std::filesystem;
  const std::string dir = "/run/quillmar-test/users";
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (const auto& a : accounts) names.push_back(a.name);
  for (const auto& g : web_groups) names.push_back(g.name);
  std::string passwd = withoutNames(testing::read_file("/etc/passwd"), names);
  std::string group = withoutNames(testing::read_file("/etc/group"), names);
  for (const auto& a : accounts) {
    passwd += fmt::format("{0}:x:{1}:{1}::/home/{0}:/usr/sbin/nologin\n", a.name, a.uid);
    group += fmt::format("{}:x:{}:\n", a.name, a.uid);
  }
  for (const auto& g : web_groups) group += fmt::format("{}:x:{}:www-data\n", g.name, g.uid);
  writeFile(dir + "/passwd", passwd);
  writeFile(dir + "/group", group);
  for (auto name : {"passwd", "group"}) {
    std::string from = dir + "/" + name, to = std::string("/etc/") + name;
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
  }
}

// A minimal Apache on the RHEL paths (kHttpdConf) with Debian's modules (some are built in
// there), which the module folder beside the configuration leads to as on the RHEL family; extra:
// more main directives.
inline void writeApacheConf(const std::vector<std::string>& modules,
                            const std::string& extra = "") {
  std::error_code ec;
  std::filesystem::create_directories("/etc/httpd", ec);
  std::filesystem::create_symlink("/usr/lib/apache2/modules", "/etc/httpd/modules", ec);
  std::string conf =
      "ServerRoot /etc/httpd\nServerName localhost\nUser www-data\nGroup www-data\n"
      "DefaultRuntimeDir /run/httpd-test\nPidFile /run/httpd-test/httpd.pid\n"
      "ErrorLog /var/log/httpd-test/error.log\nTypesConfig /etc/mime.types\n" +
      extra;
  for (const auto& mod : modules) {
    conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
  }
  conf += "Listen 80\nIncludeOptional conf.d/*.conf\n";
  writeFile(kHttpdConf, conf);
}

// The test's own nginx and Apache in the foreground.
inline base::Result<execx::Process> startNginx() {
  return execx::Process::Start(
      {.Path = "/usr/sbin/nginx", .Argv = {"nginx", "-g", "daemon off;"}, .Env = {kTestPath}});
}
inline base::Result<execx::Process> startApache() {
  return execx::Process::Start({.Path = "/usr/sbin/apache2",
                                .Argv = {"apache2", "-f", kHttpdConf, "-DFOREGROUND"},
                                .Env = {kTestPath}});
}

// Stops a server of the test with the signal and waits for it.
inline void stopServer(execx::Process& p, int signal) {
  ::kill(p.Pid(), signal);
  (void)p.Wait();
}

// systemctl and "httpd -t" of a test node whose servers the test starts itself: a systemctl call
// on a unit ("systemctl reload nginx") is a SIGHUP to that server once it runs, "httpd -t" is
// apache2's test of kHttpdConf; other programs are left to the runner.
struct SignalledUnits {
  pid_t nginx = 0;
  pid_t httpd = 0;

  std::optional<testing::Reply> answer(const execx::Cmd& c) const {
    if (c.Name == "systemctl" && c.Args.size() == 2) {
      pid_t pid = c.Args[1] == "httpd" ? httpd : nginx;
      if (pid > 0) ::kill(pid, SIGHUP);
      return testing::Reply{};
    }
    if (c.Name != "httpd") return std::nullopt;
    auto o = execx::OS().Run(base::Context::background(),
                             {.Name = "apache2", .Args = {"-t", "-f", kHttpdConf}});
    return testing::Reply{.err = o.value.Stderr, .exit_code = o.ok() ? 0 : 1};
  }
};

// The units of a test node whose web servers switch: systemctl starts, stops, reloads and
// reports the test's own nginx and Apache, "httpd -t" is apache2's test of kHttpdConf.
class SwitchUnits {
 public:
  SwitchUnits() = default;
  SwitchUnits(const SwitchUnits&) = delete;
  SwitchUnits& operator=(const SwitchUnits&) = delete;
  ~SwitchUnits() { stopAll(); }

  std::optional<testing::Reply> answer(const execx::Cmd& c) {
    if (c.Name == "httpd") {
      auto o = execx::OS().Run(base::Context::background(),
                               {.Name = "apache2", .Args = {"-t", "-f", kHttpdConf}});
      return testing::Reply{.err = o.value.Stderr, .exit_code = o.ok() ? 0 : 1};
    }
    if (c.Name != "systemctl" || c.Args.empty()) return std::nullopt;
    const std::string& verb = c.Args[0];
    const std::string& unit = c.Args.back();
    if (verb == "is-active") {
      return running_.contains(unit) ? testing::Reply{.out = "active\n"}
                                     : testing::Reply{.out = "inactive\n", .exit_code = 3};
    }
    if (verb == "reload" && running_.contains(unit)) ::kill(running_.at(unit).Pid(), SIGHUP);
    if (verb == "disable" || verb == "restart") stop(unit);
    if (verb == "enable" || verb == "restart") start(unit);
    return testing::Reply{};
  }

  void start(const std::string& unit) {
    if (running_.contains(unit)) return;
    auto p = unit == "httpd" ? startApache() : startNginx();
    ASSERT_TRUE(p) << p.error().message();
    running_.emplace(unit, std::move(*p));
  }
  void stop(const std::string& unit) {
    auto it = running_.find(unit);
    if (it == running_.end()) return;
    stopServer(it->second, unit == "httpd" ? SIGTERM : SIGQUIT);
    running_.erase(it);
  }
  void stopAll() {
    while (!running_.empty()) stop(running_.begin()->first);
  }

 private:
  std::map<std::string, execx::Process> running_;
};

}  // namespace quillmar::webserver::testsupport
