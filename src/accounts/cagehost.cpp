// The node's side of the cage: the one-time host set-up (entry points, login shell, group,
// directories, the MariaDB socket, sshd and LiteSpeed), the node-wide switch, the status report
// and the probe run inside one account's cage.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "accounts/cagehost.h"
#include "accounts/internal.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/strings.h"
#include "mysql/ports.h"
#include "state/store.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "webserver/litespeed.h"

namespace quillmar::accounts {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kShells = "/etc/shells";
constexpr std::string_view kTmpfilesConf = "/etc/tmpfiles.d/quillmar-cage.conf";
constexpr std::string_view kCageRoot = "/var/lib/quillmar/cage-root";
constexpr std::string_view kFPMConf = "/etc/quillmar/fpm";
constexpr std::string_view kFPMRun = "/run/quillmar-fpm";
constexpr std::string_view kMySQLRun = "/run/mysqld";
constexpr std::string_view kMyCnfDir = "/etc/my.cnf.d";
constexpr std::string_view kSocketInclude = "/etc/my.cnf.d/zz-quillmar-socket.cnf";
constexpr std::string_view kMySQLSocket = "/run/mysqld/mysql.sock";
constexpr std::string_view kMySQLSocketLink = "/var/lib/mysql/mysql.sock";
constexpr std::string_view kMySQLDataDir = "/var/lib/mysql";
constexpr std::string_view kSshdConfig = "/etc/ssh/sshd_config";
constexpr std::string_view kSshMarker = "# BEGIN Quillmar cage (managed)";
constexpr std::string_view kLswsConfigs[] = {"/usr/local/lsws/conf/httpd_config.xml",
                                             "/usr/local/lsws/conf/httpd_config.conf"};
constexpr std::string_view kLswsCtrl = "/usr/local/lsws/bin/lswsctrl";
constexpr std::string_view kLsphpWrapper = "/usr/local/sbin/quillmar-lsphp";
constexpr std::string_view kHome = "/home";

const std::string kSocketIncludeText = fmt::format(
    "# Managed by Quillmar: socket in its own directory so caged accounts can reach it\n"
    "[mysqld]\n"
    "socket={0}/mysql.sock\n"
    "[client]\n"
    "socket={0}/mysql.sock\n"
    "[client-mariadb]\n"
    "socket={0}/mysql.sock\n",
    kMySQLRun);

const std::string kSshBlock = fmt::format(
    "{}\n"
    "Match Group {}\n"
    "    DisableForwarding yes\n"
    "    PermitTunnel no\n"
    "# END Quillmar cage\n",
    kSshMarker, kCageGroup);

// Runs inside the cage as the account; one key=value line per probe.
constexpr std::string_view kProbe = R"SH(echo "uid=$(id -u)"
echo "homes=$(ls -A /home | tr '\n' ' ')"
echo "users=$(cut -d: -f1 /etc/passwd | tr '\n' ' ')"
if [ -e /etc/shadow ]; then echo shadow=visible; else echo shadow=hidden; fi
echo "processes=$(ls /proc | grep -c '^[0-9]')"
if touch /etc/.quillmar-test 2>/dev/null; then rm -f /etc/.quillmar-test; echo rootfs=writable; else echo rootfs=read-only; fi
if touch /tmp/.quillmar-test 2>/dev/null; then rm -f /tmp/.quillmar-test; echo tmp=writable; else echo "tmp=not writable"; fi
if [ -S /var/lib/mysql/mysql.sock ]; then echo mysql=reachable; else echo "mysql=not reachable"; fi
if [ -e /root ] || [ -e /etc/quillmar ]; then echo system=visible; else echo system=hidden; fi
)SH";

// The paths matching a host pattern, in lexical order; a bad pattern or an unreadable directory
// gives none.
std::vector<std::string> globP(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// The socket the MariaDB server listens on, as its own configuration names it: the last
// --socket of my_print_defaults' server options. Empty when it names none.
std::string configuredSocket(std::string_view defaults) {
  std::string socket;
  for (const auto& line : base::split(defaults, "\n")) {
    const std::string l = base::trim_space(line);
    if (l.starts_with("--socket=")) socket = l.substr(9);
  }
  return socket;
}

// Where a cage reaches the server's socket: its own directory below /run that the cages bind
// in (/var/run is /run).
bool cageReachable(std::string_view socket) {
  std::string clean = base::paths::clean(socket);
  if (clean.starts_with("/var/run/")) clean = clean.substr(4);
  return socket.starts_with('/') && clean.starts_with(std::string(kMySQLRun) + "/") &&
         clean.find('/', kMySQLRun.size() + 1) == std::string::npos &&
         clean.size() > kMySQLRun.size() + 1;
}

// The target of the link at path; empty when it is none.
std::string linkTarget(std::string_view path) {
  char buf[4096];
  const ssize_t n = ::readlink(std::string(path).c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : "";
}

// Collects the steps of a report; the first error ends the set-up.
struct Steps {
  CageReport& rep;

  void add(std::string_view name, std::string_view status, std::string detail) {
    rep.steps.push_back({std::string(name), std::string(status), std::move(detail)});
  }
  // Adds the error step and gives false, for "if (!ok) return steps.fail(...)".
  bool fail(std::string_view name, std::string detail) {
    add(name, "error", std::move(detail));
    return false;
  }
};

}  // namespace

bool CageReport::failed() const {
  for (const auto& s : steps) {
    if (s.status == "error") return true;
  }
  return false;
}

CageHost::CageHost(const sys::Env& env, state::Store& store, Rebuilder& rebuild, std::string helper)
    : env_(env), store_(store), rebuild_(rebuild), cage_helper_path_(std::move(helper)) {}

base::Result<void> CageHost::cageHelperCheck() const {
  return internal::checkCageHelper(cage_helper_path_);
}

CageReport CageHost::CageSetup(const base::Context& ctx) const {
  CageReport rep;
  rep.enabled = store_.Settings().cage;
  Steps steps{rep};
  auto run = [&](std::string name, std::vector<std::string> args,
                 std::chrono::nanoseconds timeout = 0ns) {
    return env_.Run.Run(ctx,
                        {.Name = std::move(name), .Args = std::move(args), .Timeout = timeout});
  };
  // Each step gives false when it failed and the set-up ends there.
  auto work = [&]() -> bool {
    if (auto r = cageHelperCheck(); !r) {
      return steps.fail("Cage helper", r.error().message() + ". Update the agent with install.sh.");
    }
    steps.add("Cage helper", "ok", cage_helper_path_);

    // Entry points: the login shell, and one lsphp wrapper per installed LiteSpeed PHP.
    std::vector<std::string> links{std::string(kCageShell)};
    static const re2::RE2 version_re("^[5-9][0-9]$");
    for (const auto& path : globP("/usr/local/lsws/lsphp*/bin/lsphp")) {
      const auto parts = base::split(path, "/");
      if (parts.size() < 5 || !parts[4].starts_with("lsphp")) continue;
      const std::string digits = parts[4].substr(5);
      if (re2::RE2::FullMatch(digits, version_re))
        links.push_back(fmt::format("{}{}", kLsphpWrapper, digits));
    }
    for (const auto& link : links) {
      auto r = run("ln", {"-sfn", "quillmar-cage", link});
      if (!r.ok()) return steps.fail("Entry points", r.error->message());
    }
    steps.add("Entry points", "ok", base::join(links, ", "));

    // Login shell. An /etc/shells that exists but cannot be read is never replaced.
    {
      std::string text;
      if (env_.Exists(std::string(kShells))) {
        auto read = sys::ReadFile(std::string(kShells), sys::kTextFileCap);
        if (!read) return steps.fail("Login shell", read.error().message());
        text = std::move(*read);
      }
      bool listed = false;
      for (const auto& line : base::split(text, "\n")) listed = listed || line == kCageShell;
      if (listed) {
        steps.add("Login shell", "ok", std::string(kCageShell));
      } else {
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        text += fmt::format("{}\n", kCageShell);
        if (auto w = env_.WriteFile(std::string(kShells), text, 0644); !w) {
          return steps.fail("Login shell", w.error().message());
        }
        steps.add("Login shell", "changed", "added to /etc/shells");
      }
    }

    if (run("getent", {"group", std::string(kCageGroup)}, 30s).ok()) {
      steps.add("Group", "ok", std::string(kCageGroup));
    } else {
      auto r = run("groupadd", {"-r", std::string(kCageGroup)});
      if (!r.ok()) return steps.fail("Group", r.error->message());
      steps.add("Group", "changed", fmt::format("created {}", kCageGroup));
    }

    const bool mysql_user = run("getent", {"passwd", "mysql"}, 30s).ok();

    // Runtime and configuration directories.
    std::string tmpfiles = fmt::format("# Managed by Quillmar\nd {} 0755 root root -\n", kFPMRun);
    if (mysql_user) tmpfiles += fmt::format("d {} 0755 mysql mysql -\n", kMySQLRun);
    if (auto w = env_.WriteFile(std::string(kTmpfilesConf), tmpfiles, 0644); !w) {
      return steps.fail("Directories", w.error().message());
    }
    (void)run("systemd-tmpfiles", {"--create", std::string(kTmpfilesConf)});
    for (auto dir : {kCageRoot, kFPMConf}) {
      auto r = run("install", {"-d", "-m", "0755", std::string(dir)});
      if (!r.ok()) return steps.fail("Directories", r.error->message());
    }
    steps.add("Directories", "ok", fmt::format("{}, {}, {}", kCageRoot, kFPMConf, kFPMRun));

    // The MariaDB socket in a directory of its own, which the cages bind in.
    if (!mysql_user) {
      steps.add("MariaDB socket", "skipped", "MariaDB is not installed");
    } else if (!env_.Exists(std::string(kMyCnfDir))) {
      // A server configured in /etc/mysql (Debian's layout) keeps its socket where its own
      // configuration puts it; the link the cages use leads there.
      auto defaults = run("my_print_defaults", {"--mysqld"}, 30s);
      const std::string socket = defaults.ok() ? configuredSocket(defaults.value.Stdout) : "";
      if (!defaults.ok()) {
        steps.add("MariaDB socket", "skipped", "MariaDB is not installed");
      } else if (socket.empty()) {
        return steps.fail("MariaDB socket",
                          "the MariaDB server's configuration names no socket (my_print_defaults "
                          "--mysqld); set socket in its [mysqld] section");
      } else if (!cageReachable(socket)) {
        return steps.fail(
            "MariaDB socket",
            fmt::format("the MariaDB server's socket {} is outside {}, which the cages bind in; "
                        "set socket={}/mysqld.sock in its [mysqld] section",
                        socket, kMySQLRun, kMySQLRun));
      } else {
        if (!env_.Exists(std::string(kMySQLDataDir))) {
          (void)run("install", {"-d", "-m", "0755", std::string(kMySQLDataDir)});
        }
        auto r = run("ln", {"-sfn", socket, std::string(kMySQLSocketLink)});
        if (!r.ok()) return steps.fail("MariaDB socket", r.error->message());
        steps.add("MariaDB socket", "ok", socket);
      }
    } else {
      auto w = env_.WriteFile(std::string(kSocketInclude), kSocketIncludeText, 0644);
      if (!w) return steps.fail("MariaDB socket", w.error().message());
      if (*w) {
        // On its socket units, brought to the new socket first: its TCP port stays held.
        auto r = mysql::RestartServer(ctx, env_);
        if (!r) return steps.fail("MariaDB socket", "restart mariadb: " + r.error().message());
        if (db_ports_moved_) {
          if (auto moved = db_ports_moved_(ctx); !moved) {
            return steps.fail(
                "MariaDB socket",
                "restarted; loopback rules for its new addresses: " + moved.error().message());
          }
        }
      }
      (void)run("ln", {"-sfn", std::string(kMySQLSocket), std::string(kMySQLSocketLink)});
      steps.add("MariaDB socket", *w ? "changed" : "ok", std::string(kMySQLSocket));
    }

    // sshd: no forwarding for the cage group. An sftp subsystem inside sshd would bypass the
    // cage, so the set-up refuses to go on with one.
    const std::string sshd_config(kSshdConfig);
    if (!env_.Exists(sshd_config)) {
      steps.add("SSH", "skipped", "sshd not installed");
    } else {
      static const re2::RE2 internal_sftp(R"((?mi)^subsystem\s+sftp\s+internal-sftp)");
      auto effective = run("sshd", {"-T", "-f", sshd_config});
      if (re2::RE2::PartialMatch(effective.value.Stdout, internal_sftp)) {
        return steps.fail("SSH",
                          "sshd uses 'Subsystem sftp internal-sftp', which would bypass the cage. "
                          "Use /usr/libexec/openssh/sftp-server.");
      }
      auto old = sys::ReadFile(sshd_config, sys::kTextFileCap);
      if (!old) return steps.fail("SSH", old.error().message());
      if (old->find(kSshMarker) != std::string::npos) {
        steps.add("SSH", "ok", "sshd configured");
      } else {
        std::string_view kept = *old;
        while (kept.ends_with('\n')) kept.remove_suffix(1);
        std::string next = fmt::format("{}\n\n{}", kept, kSshBlock);
        if (auto w = env_.WriteFile(sshd_config, next, 0600); !w) {
          return steps.fail("SSH", w.error().message());
        }
        auto test = run("sshd", {"-t", "-f", sshd_config});
        if (!test.ok()) {
          (void)env_.WriteFile(sshd_config, *old, 0600);
          return steps.fail("SSH", "sshd -t failed, change reverted: " + test.error->message());
        }
        (void)run("systemctl", {"reload", "sshd"});
        steps.add("SSH", "changed", fmt::format("Match Group {}: no forwarding", kCageGroup));
      }
    }

    // LiteSpeed's PHP through the cage wrappers.
    bool lsws_changed = false;
    static const re2::RE2 lsphp_re(R"(/usr/local/lsws/lsphp([5-9][0-9])/bin/lsphp)");
    for (auto conf : kLswsConfigs) {
      const std::string path(conf);
      auto text = sys::ReadFile(path, sys::kTextFileCap);
      if (!text || !re2::RE2::PartialMatch(*text, lsphp_re)) continue;
      const std::string backup = path + ".quillmar-bak";
      if (!env_.Exists(backup)) (void)env_.WriteFile(backup, *text, 0600);
      std::string next = *text;
      re2::RE2::GlobalReplace(&next, lsphp_re, std::string(kLsphpWrapper) + "\\1");
      if (auto w = env_.WriteFile(path, next, 0640); !w) {
        return steps.fail("LiteSpeed", w.error().message());
      }
      (void)run("chown", {"lsadm:nobody", path});
      lsws_changed = true;
    }
    auto ext = webserver::LSWSExtApps(env_);
    if (!ext) return steps.fail("LiteSpeed", ext.error().message());
    lsws_changed = lsws_changed || *ext;

    // Accounts must not list each other's homes.
    struct stat st {};
    const std::string home(kHome);
    if (::stat(home.c_str(), &st) == 0 && (st.st_mode & 07777) != 0711 &&
        ::chmod(home.c_str(), 0711) == 0) {
      steps.add("Home directory list", "changed",
                "/home is 0711: accounts cannot list other accounts");
    }

    if (lsws_changed) {
      if (store_.Settings().web_server == "litespeed") {
        (void)run(std::string(kLswsCtrl), {"restart"});
      }
      steps.add("LiteSpeed", "changed", fmt::format("external apps use {}XY", kLsphpWrapper));
    } else {
      steps.add("LiteSpeed", "ok", "nothing to change");
    }
    return true;
  };
  (void)work();
  rep.ready = !rep.failed();
  return rep;
}

base::Partial<CageReport> CageHost::SetCage(const base::Context& ctx, bool enable) {
  CageReport rep;
  if (enable) {
    rep = CageSetup(ctx);
    if (!rep.ready) {
      return {std::move(rep), base::Error("cage setup failed; nothing was changed for accounts")};
    }
  }
  if (auto r = store_.UpdateSettings([&](model::NodeSettings& s) { s.cage = enable; }); !r) {
    return {std::move(rep), std::move(r).error()};
  }
  rep.enabled = enable;
  const auto failures = rebuild_.Rebuild(ctx);
  for (const auto& e : failures) rep.errors.push_back(e.message());
  for (const auto& a : store_.Accounts()) rep.caged_accounts += a.caged ? 1 : 0;
  return rep;
}

CageReport CageHost::CageStatus(const base::Context&) const {
  CageReport rep;
  rep.enabled = store_.Settings().cage;
  Steps steps{rep};
  if (auto r = cageHelperCheck(); !r) {
    steps.add("Cage helper", "error", r.error().message());
  } else {
    steps.add("Cage helper", "ok", cage_helper_path_);
  }
  if (auto inc = sys::ReadFile(std::string(kSocketInclude), sys::kTextFileCap);
      inc && *inc == kSocketIncludeText) {
    steps.add("MariaDB socket", "ok", std::string(kMySQLSocket));
  } else if (const std::string target = linkTarget(kMySQLSocketLink);
             !env_.Exists(std::string(kMyCnfDir)) && cageReachable(target)) {
    steps.add("MariaDB socket", "ok", target);
  } else {
    steps.add("MariaDB socket", "skipped", "not moved yet (setup does it)");
  }
  if (auto conf = sys::ReadFile(std::string(kSshdConfig), sys::kTextFileCap);
      conf && conf->find(kSshMarker) != std::string::npos) {
    steps.add("SSH", "ok", "sshd configured");
  } else {
    steps.add("SSH", "skipped", "not configured yet");
  }
  for (const auto& a : store_.Accounts()) rep.caged_accounts += a.caged ? 1 : 0;
  rep.ready = !rep.failed();
  return rep;
}

base::Result<CageProbe> CageHost::CageTest(const base::Context& ctx,
                                           const std::string& username) const {
  auto acct = store_.Account(username);
  if (!acct) return base::Error(fmt::format("account {} is not on this node", username));
  if (!acct->caged) return base::Error(fmt::format("{} is not caged", username));
  auto r =
      env_.Run.Run(ctx, {.Name = cage_helper_path_,
                         .Args = {"run", username, "--", "/bin/bash", "-c", std::string(kProbe)},
                         .Timeout = 30s});
  if (!r.ok()) return std::move(*r.error);
  CageProbe probe;
  for (const auto& line : base::split(base::trim_space(r.value.Stdout), "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    probe.answers[line.substr(0, eq)] = base::trim_space(std::string_view(line).substr(eq + 1));
  }
  auto is = [&](const char* key, std::string_view want) {
    auto it = probe.answers.find(key);
    return it != probe.answers.end() && it->second == want;
  };
  probe.pass = is("homes", username) && is("shadow", "hidden") && is("rootfs", "read-only") &&
               is("system", "hidden") && is("uid", std::to_string(acct->uid));
  // Where the node runs MariaDB, a cage that cannot reach it fails the test.
  if (probe.pass &&
      env_.Run.Run(ctx, {.Name = "getent", .Args = {"passwd", "mysql"}, .Timeout = 30s}).ok()) {
    probe.pass = is("mysql", "reachable");
  }
  return probe;
}

}  // namespace quillmar::accounts
