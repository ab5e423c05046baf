#include "testing/mariadb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "execx/execx.h"

namespace quillmar::testing {

namespace fs = std::filesystem;

namespace {

std::string& skipReason() {
  static std::string reason;
  return reason;
}

std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

MariaDBServer* MariaDBServer::Shared() {
  static std::unique_ptr<MariaDBServer> server = StartWith("");
  return server.get();
}

std::unique_ptr<MariaDBServer> MariaDBServer::StartWith(std::string_view server_options) {
  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  s->options_ = std::string(server_options);
  if (::geteuid() != 0) {
    skipReason() = "the private MariaDB server needs root";
    return std::unique_ptr<MariaDBServer>();
  }
  for (const char* prog : {"mariadbd", "mariadb-install-db", "mariadb"}) {
    if (findProgram(prog).empty()) {
      skipReason() = std::string(prog) + " is not installed";
      return std::unique_ptr<MariaDBServer>();
    }
  }
  if (auto r = s->start(); !r) {
    skipReason() = "private MariaDB server: " + r.error().message();
    s->stop();
    return std::unique_ptr<MariaDBServer>();
  }
  return s;
}

std::string MariaDBServer::SkipReason() {
  return skipReason();
}

base::Result<void> MariaDBServer::start() {
  struct passwd* pw = ::getpwnam("mysql");
  if (pw == nullptr) return base::Error("no mysql user");
  char tmpl[] = "/tmp/quillmar-mariadb.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Error::os("mkdtemp", tmpl, errno);
  dir_ = tmpl;
  if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod(dir_.c_str(), 0755) != 0) {
    return base::Error::os("chown", dir_, errno);
  }
  // Its temporary tables go to a folder of its own: the machine's /tmp is shared with every other
  // test, and a temporary table's file taken away there fails the query that made it.
  const std::string tmpdir = dir_ + "/tmp";
  if (::mkdir(tmpdir.c_str(), 0700) != 0 || ::chown(tmpdir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return base::Error::os("mkdir", tmpdir, errno);
  }
  socket_ = dir_ + "/mysqld.sock";
  defaults_file_ = dir_ + "/client.cnf";
  {
    int fd = ::open(defaults_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::os("open", defaults_file_, errno);
    std::string cnf = "[client]\nsocket=" + socket_ + "\nuser=root\n";
    bool ok = ::write(fd, cnf.data(), cnf.size()) == static_cast<ssize_t>(cnf.size());
    ::close(fd);
    if (!ok) return base::Error("write " + defaults_file_);
  }

  execx::OS os;
  execx::Cmd install{.Name = findProgram("mariadb-install-db"),
                     .Args = {"--no-defaults", "--datadir=" + dir_ + "/data", "--user=mysql",
                              "--auth-root-authentication-method=socket", "--skip-test-db"},
                     .Timeout = std::chrono::seconds(120)};
  if (auto o = os.Run(base::Context::background(), install); !o.ok()) return *o.error;

  // The server reads no options file of the machine's: none at all, or the caller's alone.
  std::string defaults = "--no-defaults";
  if (!options_.empty()) {
    const std::string file = dir_ + "/server.cnf";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::os("open", file, errno);
    bool ok =
        ::write(fd, options_.data(), options_.size()) == static_cast<ssize_t>(options_.size());
    ::close(fd);
    if (!ok) return base::Error("write " + file);
    defaults = "--defaults-file=" + file;
  }
  const std::string mariadbd = findProgram("mariadbd");
  std::vector<std::string> args = {
      mariadbd,
      defaults,
      "--datadir=" + dir_ + "/data",
      "--socket=" + socket_,
      "--pid-file=" + dir_ + "/mysqld.pid",
      "--log-error=" + dir_ + "/error.log",
      "--tmpdir=" + tmpdir,
      "--skip-networking",
      "--user=mysql",
      "--innodb-buffer-pool-size=16M",
      "--query-cache-type=0",
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::os("fork", "", errno);
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Error("mariadbd exited at start; see " + dir_ + "/error.log");
    }
    if (fs::exists(socket_) && Query("SELECT 1;").ok()) return base::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error("mariadbd did not answer within 15 s");
}

void MariaDBServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

MariaDBServer::~MariaDBServer() {
  stop();
}

base::Result<std::string> MariaDBServer::Query(std::string_view sql) const {
  execx::OS os;
  execx::Cmd cmd{.Name = "mariadb",
                 .Args = {"--defaults-file=" + defaults_file_, "--batch", "--skip-column-names"},
                 .Stdin = std::string(sql),
                 .Timeout = std::chrono::seconds(60)};
  auto o = os.Run(base::Context::background(), cmd);
  if (!o.ok()) return *o.error;
  return o.value.Stdout;
}

std::string MariaDBServer::MustQuery(std::string_view sql) const {
  auto r = Query(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
  return r.ok() ? *r : std::string();
}

}  // namespace quillmar::testing
