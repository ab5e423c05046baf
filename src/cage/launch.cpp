// The root-only launchers: run (a caged PHP-FPM pool or one command in a cage) and app (an
// application from its launch spec, caged or not).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "cage/enter.h"
#include "cage/entries.h"
#include "cage/launcher.h"
#include "cageconf/paths.h"
#include "sys/files.h"

namespace quillmar::cage::internal {

namespace {

constexpr off_t kLogLimit = 50 << 20;

// The launch spec as the launcher reads it; unknown keys are ignored.
struct AppSpec {
  std::string user;
  long long uid = 0;
  std::string home;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string log;
  bool apps = false;
  long long umask = 0;
  std::vector<std::string> need;
  // "on", "off", or empty for the cage configuration's word.
  std::string cage;
};
BOOST_DESCRIBE_STRUCT(AppSpec, (), (user, uid, home, argv, env, cwd, log, apps, umask, need, cage))

// ^[a-z][a-z0-9]{0,31}$
bool validAppUser(std::string_view u) {
  if (u.empty() || u.size() > 32 || u[0] < 'a' || u[0] > 'z') return false;
  return std::all_of(u.begin(), u.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// ^(app-[0-9]{1,10}|exec-[0-9a-f]{12})$
bool validAppID(std::string_view id) {
  auto all = [](std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  if (id.starts_with("app-")) {
    std::string_view n = id.substr(4);
    return !n.empty() && n.size() <= 10 && all(n, [](char c) { return c >= '0' && c <= '9'; });
  }
  if (id.starts_with("exec-")) {
    std::string_view h = id.substr(5);
    return h.size() == 12 &&
           all(h, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

[[noreturn]] void appExit(int status, std::string_view line) {
  (void)base::write_all(STDERR_FILENO, line);
  ::_exit(status);
}

// Links the socket that an account's program (an application, a caged PHP-FPM master) binds as
// sock in the account's folder own into root's folder web of the names the web server connects to,
// each time the program binds it anew, for as long as the program (the parent) runs. Only a
// socket that the account owns is linked: the link is made first, under a name of root's folder,
// and checked there, where the account cannot change it. A link, or another user's socket, put in
// the socket's place is never followed, so the web server, which may reach every account's
// socket, never serves another account's program under this one's name. Runs as root, outside any
// cage; ends quietly when either folder is missing or not as expected.
[[noreturn]] void publishSocket(const std::string& own_dir, const std::string& web_dir,
                                const std::string& sock, uid_t uid, pid_t app) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != app) ::_exit(0);
  const std::string tmp = "." + sock + ".new";
  auto open_dir = [](const std::string& path) {
    return base::unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  base::unique_fd own = open_dir(own_dir);
  base::unique_fd web = open_dir(web_dir);
  struct stat ws;
  if (!own || !web || ::fstat(web.get(), &ws) != 0 || ws.st_uid != 0 || (ws.st_mode & 022) != 0) {
    ::_exit(0);
  }
  base::unique_fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), fmt::format("/proc/self/fd/{}", own.get()).c_str(),
                                    IN_CREATE | IN_MOVED_TO) < 0) {
    ::_exit(0);
  }
  ino_t published = 0;
  for (;;) {
    struct stat st;
    if (::fstatat(own.get(), sock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == uid && st.st_ino != published) {
      (void)::unlinkat(web.get(), tmp.c_str(), 0);
      if (::linkat(own.get(), sock.c_str(), web.get(), tmp.c_str(), 0) == 0) {
        struct stat ls;
        if (::fstatat(web.get(), tmp.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(ls.st_mode) && ls.st_uid == uid &&
            ::renameat(web.get(), tmp.c_str(), web.get(), sock.c_str()) == 0) {
          published = ls.st_ino;
        } else {
          (void)::unlinkat(web.get(), tmp.c_str(), 0);
        }
      }
    }
    // A new name in the folder, or once a second to see whether the application still runs.
    pollfd p{.fd = watch.get(), .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, 1000);
    char buf[4096];
    while (::read(watch.get(), buf, sizeof buf) > 0) {
    }
    if (::getppid() != app) ::_exit(0);
  }
}

}  // namespace

// Makes home/log the process's standard output and error, and /dev/null its standard input. Runs
// after the change of identity: the log is made and opened with the account's rights only.
base::Result<void> openLog(const std::string& home, const std::string& log) {
  if (log.find("..") != std::string::npos || log.starts_with('/')) {
    return base::Error("invalid log path");
  }
  const std::string path = home + "/" + log;
  QM_CHECK(sys::MkdirAll(path.substr(0, path.rfind('/')), 0700, 0700));
  // O_NONBLOCK: a FIFO put in the log's place must not hold the start up; the type check below
  // refuses it.
  base::unique_fd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return base::Error::os("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error("the log is not a regular file");
  }
  (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
  if (st.st_size > kLogLimit && ::ftruncate(fd.get(), 0) != 0) {
    return base::Error::os("truncate", path, errno);
  }
  if (::dup2(fd.get(), STDOUT_FILENO) < 0) return base::Error::os("dup2", path, errno);
  if (::dup2(fd.get(), STDERR_FILENO) < 0) return base::Error::os("dup2", path, errno);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    (void)::dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) ::close(null);
  }
  return base::ok();
}

void run(const Invocation& inv) {
  if (::getuid() != 0) die("run is for root only");
  const auto& a = inv.args;
  if (a.size() < 3) die("usage: quillmar-cage run USER [--fpm XY] -- CMD [ARGS]");
  const std::string& name = a[0];
  std::string fpm_version;
  std::vector<std::string> command;
  if (a[1] == "--fpm") {
    fpm_version = a[2];
    if (!validPHPVersion(fpm_version)) die("invalid PHP version {}", base::quote(fpm_version));
  } else if (a[1] != "--") {
    die("missing -- before the command");
  } else {
    command.assign(a.begin() + 2, a.end());
  }
  auto users = LoadConfig(std::string(kConfigPath));
  if (!users.ok()) die(users.error().message());
  auto it = users->find(name);
  if (it == users->end()) die("{} is not caged", name);
  const User& user = it->second;
  const bool fpm = !fpm_version.empty();
  // The master's socket reaches the web server through root's folder (publishSocket).
  if (fpm) {
    const pid_t master = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) die("fork: {}", base::errno_text(errno));
    if (child == 0) {
      publishSocket(fmt::format("{}/{}", cageconf::kFPMSocketsDir, name),
                    fmt::format("{}/{}", cageconf::kFPMWebSocketsDir, name),
                    fmt::format("php{}.sock", fpm_version), static_cast<uid_t>(user.uid), master);
    }
  }
  if (auto r = Enter(name, user, fpm, false, OSHost()); !r.ok()) die(r.error().message());
  if (::chdir(user.home.c_str()) != 0) die(base::Error::os("chdir", user.home, errno).message());
  std::vector<std::string> env = shellEnv(name, user, inv.env);
  if (fpm) {
    std::string program = fmt::format("/opt/remi/php{}/root/usr/sbin/php-fpm", fpm_version);
    int err = execProgram(program,
                          {"php-fpm", "--nodaemonize", "--fpm-config",
                           fmt::format("/etc/quillmar-fpm/php{}.conf", fpm_version)},
                          env);
    die("exec: {}", base::errno_text(err));
  }
  std::string program = command[0].starts_with('/') ? command[0] : "/usr/bin/" + command[0];
  int err = execProgram(program, command, env);
  die("exec {}: {}", program, base::errno_text(err));
}

void app(const Invocation& inv) {
  if (::getuid() != 0) die("app is for root only");
  const auto& a = inv.args;
  if (a.size() != 2 || !validAppUser(a[0]) || !validAppID(a[1])) {
    die("usage: quillmar-cage app USER app-ID|exec-HEX");
  }
  const std::string& name = a[0];
  const std::string path = fmt::format("{}/{}/{}.json", kAppsDir, name, a[1]);

  // The spec is read only when it is a root-owned regular file that nobody else may change.
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) die(base::Error::os("open", path, errno).message());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
      !S_ISREG(st.st_mode)) {
    die("{} must be owned by root and not writable by others", path);
  }
  auto text = base::read_all(fd.get(), path);
  if (!text.ok()) die("{}: {}", path, text.error().message());
  fd.reset();
  AppSpec spec;
  if (auto r = json::decode_first(*text, spec); !r.ok()) die("{}: {}", path, r.error().message());
  if (spec.user != name || spec.argv.empty() || !spec.argv[0].starts_with('/')) {
    die("invalid launch spec {}", path);
  }

  auto users = LoadConfig(std::string(kConfigPath));
  if (!users.ok()) die(users.error().message());
  User user;
  bool caged = false;
  // The launch file's word on the cage wins over cage.json's, which the agent rewrites at another
  // moment than the launch file: an application is never started in the state it is leaving.
  if (auto it = users->find(name); it != users->end() && spec.cage != "off") {
    user = it->second;
    caged = true;
  } else if (spec.cage == "on") {
    die("{} is not caged", name);
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      die("unknown user {}", name);
    }
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.home = pw.pw_dir;
  }
  if (user.uid < 1000 || user.uid != spec.uid || user.home != spec.home) {
    die("launch spec does not match account {}", name);
  }
  // A server's socket reaches the web server through root's folder (publishSocket).
  if (spec.apps && a[1].starts_with("app-")) {
    const pid_t app_pid = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) die("fork: {}", base::errno_text(errno));
    if (child == 0) {
      publishSocket(fmt::format("{}/{}", cageconf::kAppSocketsDir, name),
                    fmt::format("{}/{}", cageconf::kAppWebSocketsDir, name), a[1] + ".sock",
                    static_cast<uid_t>(user.uid), app_pid);
    }
  }
  if (caged) {
    if (auto r = Enter(name, user, false, spec.apps, OSHost()); !r.ok()) die(r.error().message());
  } else if (auto r = DropPrivileges(user.uid, user.gid); !r.ok()) {
    die(r.error().message());
  }

  ::umask(static_cast<mode_t>(spec.umask & 077));
  if (!spec.log.empty()) {
    if (auto r = openLog(user.home, spec.log); !r.ok()) die("log: {}", r.error().message());
  }
  for (const std::string& need : spec.need) {
    struct stat ns;
    if (::stat(need.c_str(), &ns) != 0) {
      appExit(78, fmt::format("[{}] quillmar: cannot start: {} is missing (the application is "
                              "being set up, or the runtime was removed)\n",
                              nowRFC3339(), need));
    }
  }
  if (::chdir(spec.cwd.c_str()) != 0) {
    appExit(78, fmt::format("quillmar: application root: chdir {}: {}\n", spec.cwd,
                            base::errno_text(errno)));
  }
  if (!spec.log.empty()) {
    std::string_view prog = spec.argv[0];
    prog.remove_prefix(prog.rfind('/') + 1);
    (void)base::write_all(STDERR_FILENO,
                          fmt::format("[{}] quillmar: starting {}\n", nowRFC3339(), prog));
  }
  int err = execProgram(spec.argv[0], spec.argv, spec.env);
  appExit(126, fmt::format("quillmar: exec {}: {}\n", spec.argv[0], base::errno_text(err)));
}

}  // namespace quillmar::cage::internal
