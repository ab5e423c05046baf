// Hosting accounts on a standalone agent driven through quillmarctl, with every peer real:
// useradd, nginx, Apache, PHP-FPM, MariaDB, pure-ftpd, started through the platform layer of
// scripts/platform (this machine's PID 1 is not systemd): one account from its sync to its
// removal, a web-server switch to Apache and back, caged PHP, an OpenLiteSpeed node on the
// layer's stand-in, a WordPress site through the wp.* jobs, an account moved from a stand-in
// cPanel source through the transfer and restore jobs. Everything runs in private mount and
// network namespaces: /etc, /var, /opt and /usr/local are overlays whose changes vanish with the
// test, /home and /run are empty. The layer's systemctl stand-in is also checked on its own, on
// units of the test's making.
#include <fcntl.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accesslog/accesslog.h"
#include "base/fd.h"
#include "base/json.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "pkgacct/pkgacct.h"
#include "testing/agent_child.h"
#include "testing/archive_builder.h"
#include "testing/fake_source_server.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillmar::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  cmd.Timeout = 60s;
  execx::OS os;
  auto o = os.Run(base::Context::background(), cmd);
  return {o.value.Stdout, o.value.Stderr, o.value.ExitCode};
}

std::string show(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

using Agent = quillmar::testing::AgentChild;

// Runs fn when the scope ends, however it ends (a failed ASSERT returns early).
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// True while pid runs (a zombie has ended).
bool running(const std::string& pid) {
  const std::string stat = quillmar::testing::read_file("/proc/" + pid + "/stat");
  const auto paren = stat.rfind(") ");
  return paren != std::string::npos && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

constexpr const char* kPeers[] = {
    "/usr/sbin/nginx",
    "/usr/sbin/php-fpm8.2",
    "/usr/sbin/mariadbd",
    "/usr/bin/mariadb-install-db",
    "/usr/bin/mariadb",
    "/usr/sbin/pure-ftpd",
    "/usr/bin/pure-pw",
    "/usr/sbin/useradd",
    "/usr/bin/curl",
    "/usr/bin/setpriv",
    "/usr/bin/ss",
    "/usr/sbin/ip",
    "/usr/lib/postfix/sbin/master",
    "/usr/sbin/dovecot",
    "/usr/lib/dovecot/lmtp",
    "/usr/bin/rspamd",
    "/usr/bin/redis-server",
};

// The account: two sites (the second with a docroot of its own), its PHP version, a password
// and a mailbox of its first domain. Its uid is one no other test's processes run as:
// account.delete kills every process of that uid on the machine, and userdel refuses a uid that
// another test is using.
const std::string kAccount =
    R"({"account":{"username":"alice","uid":)" + std::to_string(quillmar::testing::free_id()) + R"(,
  "home":"/home/alice","php_version":"8.2",
  "password_hash":"$6$q22asalt$5smisVt1lwUv5y/4a8DqJO6FaEQim09cPeZDlhb.XOGS5hXzijOA/2UU4kqIOJp25agghSzW/ELfSnewrVeDx/",
  "sites":[{"domain":"alice.test","aliases":["www.alice.test"]},
           {"domain":"shop.test","docroot":"shop"}],
  "mail":{"domains":[{"domain":"alice.test","routing":"local","mailboxes":[{"user":"info",
    "password_hash":"$6$q22asalt$5smisVt1lwUv5y/4a8DqJO6FaEQim09cPeZDlhb.XOGS5hXzijOA/2UU4kqIOJp25agghSzW/ELfSnewrVeDx/"}]}]}}})";

// The password hash of every mailbox of the tests.
constexpr const char* kMailboxHash =
    "$6$q22asalt$5smisVt1lwUv5y/4a8DqJO6FaEQim09cPeZDlhb.XOGS5hXzijOA/2UU4kqIOJp25agghSzW/"
    "ELfSnewrVeDx/";

// What a standalone node of the test is made of.
struct NodeSpec {
  // The node's web server, as its state says when the agent starts.
  std::string web_server = "nginx";
  // A MariaDB data directory, made before the services start.
  bool mariadb = false;
  // The mail stack marked installed (Debian's packages stand in for the agent's installer).
  bool mail = false;
  // The cage launcher installed set-user-id root, as `cmake --install` leaves it.
  bool cage = false;
  // Services started through the layer before the agent.
  std::vector<std::string> services{};
  // Extra environment of the layer's install.sh (its opt-ins).
  std::vector<std::string> layer_env{};
  // When set, the node joins the stand-in source server's node network (10.77.0.1) instead of
  // a network of its own.
  const quillmar::testing::FakeSourceServer* source = nullptr;
};

// A standalone agent on a machine set up by the platform layer, seen from the test's body.
struct Node {
  std::string platform, path, sock, log, ctl_bin;

  Outcome ctl(const std::string& job, std::string_view payload) const {
    return run({ctl_bin, "exec", job, std::string(payload)}, {"QUILLMAR_SOCKET=" + sock});
  }
  Outcome systemctl(std::vector<std::string> args) const {
    args.insert(args.begin(), platform + "/bin/systemctl");
    return run(std::move(args), {"PATH=" + path});
  }
  std::string agentLog() const { return "agent log:\n" + quillmar::testing::read_file(log); }
};

// Why the node cannot be set up here, or "" when it can.
std::string skipReason(const std::vector<std::string>& peers) {
  if (!quillmar::testing::is_root()) return "needs root (users, namespaces, services)";
  for (const auto& peer : peers) {
    if (::access(peer.c_str(), X_OK) != 0) return "peer program missing: " + peer;
  }
  return "";
}

// Gives the namespace a Postfix of a fresh node's, whatever mail configuration the machine has
// (a fresh machine has no main.cf at all; a used one may have anything): /etc/postfix holds the
// package's scripts and file lists (staged through stage), the map types that are installed and
// the distribution's master.cf, and no main.cf, so that the layer writes the node's first one. The
// queue is a fresh one too, made by post-install against a main.cf of the test's own: the
// machine's may hold its mail and the sockets of a Postfix that runs there.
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
  // The package's empty folders, and the agent's own as its mail installer leaves it.
  for (const char* dir :
       {"/etc/postfix/dynamicmaps.cf.d", "/etc/postfix/sasl", "/etc/postfix/quillmar"}) {
    fs::create_directory(dir, ec);
  }
  fs::copy_file("/usr/share/postfix/master.cf.dist", "/etc/postfix/master.cf", ec);
  ASSERT_FALSE(ec) << "master.cf: " << ec.message();
  // As the package's installation makes it: the rows of the map types whose modules are there.
  std::string maps;
  std::istringstream rows(quillmar::testing::read_file("/usr/share/postfix/dynamicmaps.cf"));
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

// Runs body against a standalone agent set up through scripts/platform, in private mount and
// network namespaces: /etc, /var, /opt and /usr/local are overlays whose changes vanish with the
// test, /home and /run are empty. Whatever the layer started is stopped afterwards.
void onStandaloneNode(const NodeSpec& spec, const std::function<void(Node&)>& body) {
  const std::string build = fromEnv("QUILLMAR_BUILD_DIR", ".");
  const std::string source = fromEnv("QUILLMAR_SOURCE_DIR", fs::current_path().string());
  const std::string agent_bin = build + "/cmd/quillmar-agent/quillmar-agent";
  const std::string cage_bin = build + "/cmd/quillmar-cage/quillmar-cage";
  Node node;
  node.ctl_bin = build + "/cmd/quillmarctl/quillmarctl";
  node.platform = source + "/scripts/platform";
  ASSERT_TRUE(fs::exists(node.platform + "/bin/systemctl")) << "QUILLMAR_SOURCE_DIR: " << source;
  if (spec.cage) {
    ASSERT_TRUE(fs::exists(cage_bin)) << cage_bin;
  }

  quillmar::testing::TempDir work;
  quillmar::testing::InMountNamespace({.tmpfs = {"/home", "/run"}}, [&] {
    // Overlays catch every write of the agent and its peers below these trees.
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
    // The machine may be a node itself (a standalone run leaves one): its accounts, sites, units,
    // cage entries and installed programs are left out of the overlays, and the agent's
    // per-account files and the layer's trees start empty, so none of theirs reaches this node.
    quillmar::testing::ForgetNodeState();
    ASSERT_NO_FATAL_FAILURE(freshPostfix(work.sub("postfix")));
    for (const char* dir :
         {"/var/lib/mysql", "/etc/opt/remi", "/var/opt/remi", "/etc/httpd", "/etc/nginx/conf.d",
          "/etc/quillmar", "/var/lib/quillmar", "/usr/local/lsws", "/etc/dovecot/quillmar"}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0)
          << dir << ": " << std::strerror(errno);
    }
    if (spec.source != nullptr) {
      ASSERT_TRUE(spec.source->EnterNode()) << std::strerror(errno);
    } else {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    }
    ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "lo", "up"}).status, 0);

    node.path = node.platform + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Whatever the layer started goes down with the test, supervisors included.
    Finally stop_all{[&] {
      std::vector<std::string> args = {"stop"};
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/run/quillmar-platform/units", ec)) {
        const std::string unit = e.path().filename().string();
        if (unit.front() != '.') args.push_back(unit);
      }
      if (args.size() > 1) (void)node.systemctl(std::move(args));
    }};

    std::vector<std::string> layer_env = spec.layer_env;
    layer_env.push_back("PATH=" + node.path);
    auto installed = run({"/bin/bash", node.platform + "/install.sh"}, layer_env);
    ASSERT_EQ(installed.status, 0) << show(installed);
    if (spec.mariadb) {
      ASSERT_EQ(run({"/usr/bin/chown", "mysql:mysql", "/var/lib/mysql"}).status, 0);
      auto db_init = run({"/usr/bin/mariadb-install-db", "--user=mysql", "--datadir=/var/lib/mysql",
                          "--auth-root-authentication-method=socket", "--skip-test-db"});
      ASSERT_EQ(db_init.status, 0) << show(db_init);
    }
    if (!spec.services.empty()) {
      std::vector<std::string> args = {"start"};
      args.insert(args.end(), spec.services.begin(), spec.services.end());
      auto started = node.systemctl(std::move(args));
      ASSERT_EQ(started.status, 0) << show(started);
    }
    if (spec.cage) {
      std::error_code ec;
      fs::create_directories("/usr/local/sbin", ec);
      fs::copy_file(cage_bin, "/usr/local/sbin/quillmar-cage", fs::copy_options::overwrite_existing,
                    ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(::chown("/usr/local/sbin/quillmar-cage", 0, 0), 0);
      ASSERT_EQ(::chmod("/usr/local/sbin/quillmar-cage", 04755), 0);
    }

    ASSERT_EQ(::mkdir("/run/qm", 0700), 0);
    node.sock = "/run/qm/agent.sock";
    writeFile("/run/qm/agent.json",
              R"({"controllers":["https://controller.invalid"],)"
              R"("node_token":"standalone","local_socket":")" +
                  node.sock + R"(","state_path":"/run/qm/state.json","quota_tool":"none"})");
    ASSERT_EQ(::chmod("/run/qm/agent.json", 0600), 0);
    writeFile("/run/qm/state.json", R"({"settings":{"web_server":")" + spec.web_server +
                                        R"(","default_php":"8.2",)"
                                        R"("php_versions":["8.2"]},"accounts":{},"done_jobs":{}})");

    if (spec.mail) {
      // The mail stack comes from Debian's packages here, not from the agent's installer: mark
      // it installed. Rspamd never looks further than loopback.
      ASSERT_TRUE(::mkdir("/etc/quillmar", 0755) == 0 || errno == EEXIST);
      ASSERT_EQ(::mkdir("/etc/quillmar/mail", 0700), 0);
      writeFile("/etc/quillmar/mail/installed", "2026-01-01T00:00:00Z\n");
      ::mkdir("/etc/rspamd/override.d", 0755);
      writeFile("/etc/rspamd/override.d/fuzzy_check.conf", "enabled = false;\n");
      writeFile("/etc/rspamd/override.d/options.inc", "dns { nameserver = [\"127.0.0.1:53\"]; }\n");
    }

    node.log = work.sub("agent.log");
    Agent agent(agent_bin, "/run/qm/agent.json", node.log, node.path);
    // The agent serves once MariaDB runs on its socket units: a restart that takes its time on a
    // busy machine.
    for (int i = 0; i < 1200 && !fs::exists(node.sock) && agent.alive(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(node.sock)) << quillmar::testing::read_file(node.log);
    body(node);
  });
}

TEST(AccountEndToEnd, SyncServesEveryPeerAndDeleteLeavesNothing) {
  if (auto why = skipReason({std::begin(kPeers), std::end(kPeers)}); !why.empty())
    GTEST_SKIP() << why;
  NodeSpec spec{.mariadb = true, .mail = true, .services = {"mariadb", "pure-ftpd", "nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    auto ctl = [&](const std::string& job, std::string_view payload) {
      return node.ctl(job, payload);
    };
    auto agentLog = [&] { return node.agentLog(); };

    // The node's mail settings start Postfix, Dovecot, Rspamd and Redis.
    auto mail = ctl("mail.configure", R"({"settings":{"hostname":"mail.node.test",)"
                                      R"("max_message_mb":25,"spam_score":6,"reject_score":15}})");
    ASSERT_EQ(mail.status, 0) << show(mail) << agentLog();

    // Sync, then the account's database, its user and an FTP login.
    auto synced = ctl("account.sync", kAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << agentLog();
    for (const auto& [job, payload] : std::vector<std::pair<std::string, std::string>>{
             {"db.create", R"({"owner":"alice","name":"alice_shop"})"},
             {"db.user.save", R"({"owner":"alice","user":"alice_shop","password":"Db-pass-4242"})"},
             {"db.grant", R"({"owner":"alice","user":"alice_shop","database":"alice_shop"})"},
             {"ftp.create", R"({"owner":"alice","login":"alice_ftp","password":"Ftp-pass-4242",)"
                            R"("dir":"public_html"})"},
         }) {
      auto o = ctl(job, payload);
      EXPECT_EQ(o.status, 0) << job << "\n" << show(o) << agentLog();
    }

    auto uid = run({"/usr/bin/id", "-u", "alice"});
    ASSERT_EQ(uid.status, 0) << show(uid);
    const std::string alice_uid = uid.out.substr(0, uid.out.find('\n'));
    EXPECT_GE(std::stoi(alice_uid), 1000);

    // Each site's PHP runs as the account, served through nginx on loopback.
    const std::string page =
        "<?php echo 'euid=', posix_geteuid(), ' site=', $_SERVER['HTTP_HOST'];";
    for (const std::string docroot : {"/home/alice/public_html", "/home/alice/shop"}) {
      ASSERT_TRUE(fs::is_directory(docroot)) << docroot;
      auto wrote = run({"/usr/bin/setpriv", "--reuid=alice", "--regid=alice", "--init-groups",
                        "/usr/bin/tee", docroot + "/whoami.php"},
                       {}, page);
      ASSERT_EQ(wrote.status, 0) << show(wrote);
    }
    for (const std::string host : {"alice.test", "www.alice.test", "shop.test"}) {
      Outcome got;
      // The pool's socket may come up a moment after the sync answers.
      for (int i = 0; i < 50; ++i) {
        got = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-H", "Host: " + host,
                   "http://127.0.0.1/whoami.php"});
        if (got.status == 0 && got.out.starts_with("euid=")) break;
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(got.out, "euid=" + alice_uid + " site=" + host) << show(got) << agentLog();
    }

    // The database and its user: log in with the password (given in the client's environment),
    // land in the account's database.
    auto login = run({"/usr/bin/mariadb", "-u", "alice_shop", "-N", "-B", "-e",
                      "SELECT CURRENT_USER(), DATABASE()", "alice_shop"},
                     {"MYSQL_PWD=Db-pass-4242"});
    EXPECT_EQ(login.status, 0) << show(login);
    EXPECT_EQ(login.out, "alice_shop@localhost\talice_shop\n") << show(login);

    // The FTP login: a listing of its directory, the PHP page in it.
    auto ftp = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-K", "-", "ftp://127.0.0.1/"}, {},
                   "user = \"alice_ftp:Ftp-pass-4242\"\n");
    EXPECT_EQ(ftp.status, 0) << show(ftp);
    EXPECT_NE(ftp.out.find("whoami.php"), std::string::npos) << show(ftp);

    // A mail through Postfix on loopback lands in the mailbox's Maildir.
    auto sent = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "smtp://127.0.0.1:25", "--mail-from",
                     "bob@example.org", "--mail-rcpt", "info@alice.test", "-T", "-"},
                    {},
                    "From: bob@example.org\r\nTo: info@alice.test\r\nSubject: e2e\r\n\r\n"
                    "end-to-end marker\r\n");
    EXPECT_EQ(sent.status, 0) << show(sent);
    const fs::path maildir = "/home/alice/mail/alice.test/info/new";
    std::string delivered;
    for (int i = 0; i < 100 && delivered.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(maildir, ec)) {
        delivered = quillmar::testing::read_file(e.path());
      }
      if (delivered.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(delivered.find("end-to-end marker"), std::string::npos)
        << maildir << ": " << delivered;

    // What the backups kept of the account (an export, a pack of files, the safety copy of a
    // database before a restore), and of another account whose name begins the same.
    const std::vector<std::string> backup_files = {
        "/var/lib/quillmar/exports/alice/backup-12.17.2026_10-12-14_alice.tar.gz",
        "/var/lib/quillmar/exports/alice/alice-files-20261217-101741.tar.gz",
        "/var/lib/quillmar/backup-safety/alice/alice_shop-20261217-101741.sql",
        "/var/lib/quillmar/exports/alicex/alicex-files-20261217-101741.tar.gz",
        "/var/lib/quillmar/backup-safety/alicex/alicex_db-20261217-101741.sql"};
    for (const auto& f : backup_files) {
      fs::create_directories(fs::path(f).parent_path());
      std::ofstream(f) << "kept by a backup job";
    }
    const std::string read_pack =
        R"({"owner":"alice","file":"alice-files-20261217-101741.tar.gz","offset":0,"length":64})";
    auto pack = ctl("backup.export.read", read_pack);
    ASSERT_EQ(pack.status, 0) << show(pack) << agentLog();

    // Removal: no user, home, pool, site, database, database user, FTP login, mail domain, export
    // or safety copy is left.
    auto deleted = ctl("account.delete", R"({"username":"alice"})");
    ASSERT_EQ(deleted.status, 0) << show(deleted) << agentLog();
    for (const char* gone :
         {"/var/lib/quillmar/exports/alice", "/var/lib/quillmar/backup-safety/alice"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    for (const auto& f : std::vector<std::string>(backup_files.begin() + 3, backup_files.end())) {
      EXPECT_TRUE(fs::exists(f)) << f;
    }
    auto pack_gone = ctl("backup.export.read", read_pack);
    EXPECT_NE(pack_gone.status, 0) << show(pack_gone);
    EXPECT_THAT(show(pack_gone), ::testing::HasSubstr("export not found"));
    EXPECT_EQ(run({"/usr/bin/getent", "passwd", "alice"}).status, 2);
    EXPECT_EQ(run({"/usr/bin/getent", "group", "alice"}).status, 2);
    for (const char* gone :
         {"/home/alice", "/etc/opt/remi/php82/php-fpm.d/alice.conf",
          "/var/opt/remi/php82/run/php-fpm/alice.sock", "/etc/nginx/conf.d/quillmar_alice.conf",
          "/etc/quillmar/fpm/alice", "/etc/quillmar/php-ini/alice", "/var/lib/mysql/alice_shop",
          "/etc/dovecot/quillmar/users/alice.test", "/etc/dovecot/quillmar/sieve/alice.test"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    auto page_gone = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-H", "Host: alice.test",
                          "http://127.0.0.1/whoami.php"});
    EXPECT_EQ(page_gone.out.find("euid="), std::string::npos) << show(page_gone);
    auto db_left = run({"/usr/bin/mariadb", "-N", "-B", "-e",
                        "SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'alice%' UNION ALL "
                        "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name "
                        "LIKE 'alice%'"});
    EXPECT_EQ(db_left.out, "0\n0\n") << show(db_left);
    EXPECT_EQ(quillmar::testing::read_file("/etc/pure-ftpd/pureftpd.passwd").find("alice"),
              std::string::npos);
    // Postfix's tables, as text and as Postfix looks them up (a compiled table keeps stale bytes).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/etc/postfix/quillmar", ec)) {
      if (e.path().extension() == ".lmdb") {
        const std::string table =
            "lmdb:" + e.path().parent_path().string() + "/" + e.path().stem().string();
        for (const char* key : {"alice.test", "info@alice.test"}) {
          EXPECT_EQ(run({"/usr/sbin/postmap", "-q", key, table}).status, 1) << table << " " << key;
        }
      } else {
        EXPECT_EQ(quillmar::testing::read_file(e.path()).find("alice.test"), std::string::npos)
            << e.path();
      }
    }
    auto ftp_gone = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-K", "-", "ftp://127.0.0.1/"},
                        {}, "user = \"alice_ftp:Ftp-pass-4242\"\n");
    EXPECT_NE(ftp_gone.status, 0) << show(ftp_gone);
    auto listed = ctl("account.get", R"({"username":"alice"})");
    EXPECT_NE(listed.status, 0) << show(listed);
  });
}

// Writes a file as the account, as its own FTP or SFTP upload would.
Outcome writeAsAccount(const std::string& user, const std::string& file, const std::string& text) {
  return run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
              "/usr/bin/tee", file},
             {}, text);
}

struct Page {
  std::string server, body;
  Outcome raw;
};

// A page from the web server on loopback; asked again for a while when its body does not start
// with want (a pool's socket may come up a moment after the job answers).
Page fetch(const std::string& host, const std::string& path, std::string_view want) {
  Page p;
  for (int i = 0; i < 50; ++i) {
    p.raw = run({"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "-H", "Host: " + host,
                 "http://127.0.0.1" + path});
    const auto split = p.raw.out.find("\r\n\r\n");
    p.body = split == std::string::npos ? "" : p.raw.out.substr(split + 4);
    const std::string head = p.raw.out.substr(0, split);
    const auto at = head.find("\r\nServer: ");
    p.server =
        at == std::string::npos ? "" : head.substr(at + 10, head.find("\r\n", at + 2) - at - 10);
    if (p.raw.status == 0 && p.body.starts_with(want)) break;
    std::this_thread::sleep_for(100ms);
  }
  return p;
}

// The account of the tests below: one site and its PHP version, a uid no other test runs as.
const int kCarolUID = quillmar::testing::free_id();
const std::string kWebAccount =
    R"({"account":{"username":"carol","uid":)" + std::to_string(kCarolUID) + R"(,
  "home":"/home/carol","php_version":"8.2","sites":[{"domain":"carol.test"}]}})";
constexpr std::string_view kWhoami =
    "<?php echo 'euid=', posix_geteuid(), ' caged=', posix_getpwnam('www-data') === false ? "
    "'yes' : 'no', ' ini=', php_ini_loaded_file();";
const std::string kWhoamiUncaged =
    fmt::format("euid={} caged=no ini=/etc/opt/remi/php82/php.ini", kCarolUID);

// The group of a path, by name.
std::string groupOf(const std::string& path) {
  auto o = run({"/usr/bin/stat", "-c", "%G", path});
  return o.out.substr(0, o.out.find('\n'));
}

// nginx to Apache and back, each a real switch of the running services: the account's PHP
// answers as the account all along, through the server the switch started.
TEST(AccountEndToEnd, WebServerSwitchToApacheAndBackKeepsPHPServing) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/apache2", "/usr/sbin/php-fpm8.2",
                             "/usr/sbin/useradd", "/usr/bin/curl", "/usr/bin/setpriv",
                             "/usr/bin/ss", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  onStandaloneNode({.services = {"nginx"}}, [&](Node& node) {
    auto synced = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    auto wrote =
        writeAsAccount("carol", "/home/carol/public_html/whoami.php", std::string(kWhoami));
    ASSERT_EQ(wrote.status, 0) << show(wrote);
    Page page = fetch("carol.test", "/whoami.php", "euid=");
    EXPECT_EQ(page.body, kWhoamiUncaged) << show(page.raw) << node.agentLog();
    EXPECT_TRUE(page.server.starts_with("nginx/")) << page.server;

    struct Step {
      const char* to;
      const char* server;   // the Server header's start
      const char* active;   // the unit that serves
      const char* stopped;  // the unit the switch stopped
      const char* group;    // the document root's group
    };
    for (const Step& s : {Step{"apache", "Apache/", "httpd", "nginx", "apache"},
                          Step{"nginx", "nginx/", "nginx", "httpd", "nginx"}}) {
      auto switched = node.ctl("webserver.switch", std::string(R"({"to":")") + s.to + "\"}");
      ASSERT_EQ(switched.status, 0) << s.to << "\n" << show(switched) << node.agentLog();
      const std::string log = "/var/log/quillmar/domlogs/carol.test.log";
      const std::uintmax_t logged = fs::exists(log) ? fs::file_size(log) : 0;
      page = fetch("carol.test", "/whoami.php", "euid=");
      EXPECT_EQ(page.body, kWhoamiUncaged) << s.to << "\n" << show(page.raw) << node.agentLog();
      // The request lands in the site's log as a line the access-log reader takes (the sites'
      // traffic, the malware trace and the shield read it), from either server.
      std::string added;
      for (int i = 0; i < 50 && !added.ends_with("\n"); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        added = quillmar::testing::read_file(log).substr(logged);
      }
      ASSERT_FALSE(added.empty()) << s.to << ": nothing logged";
      std::istringstream lines(added);
      std::vector<std::string> requests;
      for (std::string line; std::getline(lines, line);) {
        auto entry = accesslog::Parse(line);
        ASSERT_TRUE(entry.has_value()) << s.to << ": " << line;
        requests.push_back(
            fmt::format("{} {} {} {}", entry->ip, entry->method, entry->url, entry->status));
      }
      EXPECT_THAT(requests, ::testing::Contains("127.0.0.1 GET /whoami.php 200")) << s.to;
      EXPECT_TRUE(page.server.starts_with(s.server)) << s.to << ": " << page.server;
      auto units = node.systemctl({"is-active", s.active, s.stopped});
      EXPECT_EQ(units.out, "active\ninactive\n") << s.to;
      EXPECT_EQ(groupOf("/home/carol/public_html"), s.group) << s.to;
    }
  });
}

// The status code and the Server header of one request on loopback, as "CODE SERVER"; asked
// again for a while until the code is want (a reload takes effect once the new workers serve).
std::string answerOf(const std::string& host, const std::string& target, std::string_view want) {
  Outcome o;
  for (int i = 0; i < 50; ++i) {
    o = run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %header{server}",
             "--noproxy", "*", "-H", "Host: " + host, "http://127.0.0.1" + target});
    if (o.out.starts_with(want)) break;
    std::this_thread::sleep_for(100ms);
  }
  return o.out;
}

// The Core Rule Set as a vendor publishes it, made from Debian's copy.
std::string crsArchive() {
  std::vector<quillmar::testing::ArchiveMember> m = {
      {"coreruleset-3.3.4/crs-setup.conf.example", 'f',
       quillmar::testing::read_file("/etc/modsecurity/crs/crs-setup.conf")}};
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".conf" && ext != ".data") continue;
    m.push_back({"coreruleset-3.3.4/rules/" + e.path().filename().string(), 'f',
                 quillmar::testing::read_file(e.path())});
  }
  return quillmar::testing::make_archive("tgz", m);
}

// ModSecurity with the Core Rule Set applied on an nginx node, then installed for Apache through
// the layer's dnf, and the node switched to Apache and back twice: after every switch the new
// server refuses an attack and serves the page, and ModSecurity was applied again for it (its
// rules are the new web group's, the package's own settings give way to the agent's note).
// Debian's nginx module stands in for the connector that the installer would build.
TEST(AccountEndToEnd, ModSecurityFollowsEverySwitchBetweenNginxAndApache) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/apache2", "/usr/sbin/php-fpm8.2",
                             "/usr/sbin/useradd", "/usr/bin/curl", "/usr/bin/setpriv",
                             "/usr/bin/ss", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (const char* file :
       {"/usr/lib/apache2/modules/mod_security2.so",
        "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so", "/usr/share/modsecurity-crs/rules",
        "/etc/modsecurity/crs/crs-setup.conf"}) {
    if (::access(file, R_OK) != 0) GTEST_SKIP() << "ModSecurity package file missing: " << file;
  }
  using ::testing::StartsWith;
  quillmar::testing::TempDir tmp;
  onStandaloneNode({.services = {"nginx"}}, [&](Node& node) {
    // The rule set's server, trusted by the node as a public one would be.
    fetch::testing::HttpsServer srv(tmp.str());
    srv.file("/crs.tar.gz", crsArchive());
    std::ofstream(std::string("/etc/ssl/certs/ca-certificates.crt"), std::ios::app)
        << quillmar::testing::read_file(srv.ca_file());

    // The connector as the installer leaves it: its load line in /usr/share/nginx/modules (here
    // Debian's module folder, made private), read from nginx.conf; Debian's own load line goes.
    const std::string mods = "/usr/lib/nginx/modules";
    const std::string saved = tmp.sub("nginx-modules");
    fs::copy(mods, saved);
    ASSERT_EQ(::mount("tmpfs", mods.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    fs::copy(saved, mods);
    writeFile("/usr/share/nginx/modules/mod-quillmar-modsecurity.conf",
              "load_module \"" + mods + "/ngx_http_modsecurity_module.so\";\n");
    fs::remove("/etc/nginx/modules-enabled/50-mod-http-modsecurity.conf");
    writeFile("/etc/nginx/nginx.conf", "include /usr/share/nginx/modules/*.conf;\n" +
                                           quillmar::testing::read_file("/etc/nginx/nginx.conf"));
    auto restarted = node.systemctl({"restart", "nginx"});
    ASSERT_EQ(restarted.status, 0) << show(restarted);

    auto synced = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    auto wrote = writeAsAccount("carol", "/home/carol/public_html/index.html", "carol\n");
    ASSERT_EQ(wrote.status, 0) << show(wrote);

    auto applied = node.ctl("modsec.apply",
                            R"({"config":{"enabled":true,"audit_log":true,"vendors":[{"id":"crs",)"
                            R"("name":"OWASP CRS","url":")" +
                                srv.url("/crs.tar.gz") + R"(","enabled":true}]}})");
    ASSERT_EQ(applied.status, 0) << show(applied) << node.agentLog();
    EXPECT_NE(applied.out.find(R"("applied": true)"), std::string::npos) << show(applied);
    const std::string attack = "/index.html?id=1%27%20OR%20%271%27=%271";
    EXPECT_EQ(answerOf("carol.test", attack, "403"), "403 nginx/1.22.1");

    // Installed for a server the node does not run: nothing is applied yet, and the package's
    // own settings stay until the node runs Apache.
    auto installed = node.ctl("modsec.install", R"({"web_server":"apache"})");
    ASSERT_EQ(installed.status, 0) << show(installed) << node.agentLog();
    EXPECT_NE(installed.out.find("[modsec] mod_security2 installed"), std::string::npos)
        << show(installed);
    EXPECT_NE(installed.out.find(R"("installed": true)"), std::string::npos) << show(installed);
    EXPECT_EQ(installed.out.find(R"("apply")"), std::string::npos) << show(installed);
    const std::string package_file = "/etc/httpd/conf.d/mod_security.conf";
    EXPECT_NE(quillmar::testing::read_file(package_file).find("SecRuleEngine On"),
              std::string::npos);

    for (const char* to : {"apache", "nginx", "apache", "nginx"}) {
      SCOPED_TRACE(to);
      auto switched = node.ctl("webserver.switch", std::string(R"({"to":")") + to + "\"}");
      ASSERT_EQ(switched.status, 0) << show(switched) << node.agentLog()
                                    << quillmar::testing::read_file("/var/log/httpd/error_log");
      EXPECT_EQ(switched.out.find("modsec_warning"), std::string::npos) << show(switched);
      const std::string server = std::string(to) == "apache" ? "Apache/" : "nginx/";
      EXPECT_THAT(answerOf("carol.test", "/index.html", "200"), StartsWith("200 " + server))
          << quillmar::testing::read_file("/var/log/httpd/error_log");
      EXPECT_THAT(answerOf("carol.test", attack, "403"), StartsWith("403 " + server))
          << quillmar::testing::read_file("/var/log/httpd/error_log");
      EXPECT_EQ(groupOf("/etc/quillmar/modsec/main.conf"), to);
      EXPECT_EQ(quillmar::testing::read_file(package_file).find("SecRuleEngine"),
                std::string::npos);
    }

    // The layer's dnf knows no other package.
    auto other = run({node.platform + "/bin/dnf", "-y", "install", "gcc"}, {"PATH=" + node.path});
    EXPECT_EQ(other.status, 1) << show(other);
    EXPECT_EQ(other.err, "No match for argument: gcc\nError: Unable to find a match: gcc\n");
  });
}

// A caged account's PHP, served through nginx by its caged master, reads the php.ini of the
// Remi layout; so does the PHP command line inside the cage.
TEST(AccountEndToEnd, CagedPHPReadsItsIni) {
  if (auto why =
          skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/useradd",
                      "/usr/sbin/sshd", "/usr/bin/curl", "/usr/bin/setpriv", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  onStandaloneNode({.cage = true, .services = {"nginx"}}, [&](Node& node) {
    auto synced = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    auto wrote =
        writeAsAccount("carol", "/home/carol/public_html/whoami.php", std::string(kWhoami));
    ASSERT_EQ(wrote.status, 0) << show(wrote);
    Page page = fetch("carol.test", "/whoami.php", "euid=");
    EXPECT_EQ(page.body, kWhoamiUncaged) << show(page.raw) << node.agentLog();

    auto caged = node.ctl("cage.enable", "{}");
    ASSERT_EQ(caged.status, 0) << show(caged) << node.agentLog();
    page = fetch("carol.test", "/whoami.php", fmt::format("euid={} caged=yes", kCarolUID));
    EXPECT_EQ(page.body,
              fmt::format("euid={} caged=yes ini=/etc/opt/remi/php82/php.ini", kCarolUID))
        << show(page.raw) << node.agentLog();
    auto cli = run({"/usr/local/sbin/quillmar-cage", "run", "carol", "--",
                    "/opt/remi/php82/root/usr/bin/php", "-r", "echo php_ini_loaded_file();"},
                   {"PATH=" + node.path});
    EXPECT_EQ(cli.out, "/etc/opt/remi/php82/php.ini") << show(cli);

    // The developer tools answer for the caged account: a key made in its cage, a repository
    // started and deployed there.
    auto key = node.ctl("ssh.keys",
                        R"({"owner":"carol","action":"generate","name":"k","type":"ed25519"})");
    EXPECT_EQ(key.status, 0) << show(key) << node.agentLog();
    auto keys = node.ctl("ssh.keys", R"({"owner":"carol","action":"list"})");
    EXPECT_NE(keys.out.find(R"("type": "ssh-ed25519")"), std::string::npos) << show(keys);
    auto repo = node.ctl("git.repo", R"({"owner":"carol","action":"create","path":"site"})");
    EXPECT_NE(repo.out.find(R"("state": "ok")"), std::string::npos) << show(repo);
    wrote = writeAsAccount("carol", "/home/carol/site/.cpanel.yml",
                           "deployment:\n  tasks:\n    - echo deployed by $(id -u)\n");
    ASSERT_EQ(wrote.status, 0) << show(wrote);
    // A deployment runs the repository's tasks as a shell would: only for an account with shell
    // access, as the terminal.
    auto refused = node.ctl("git.repo", R"({"owner":"carol","action":"deploy","path":"site"})");
    EXPECT_NE(refused.err.find("shell access is disabled for carol"), std::string::npos)
        << show(refused);
    std::string with_shell = kWebAccount;
    with_shell.replace(with_shell.find(R"("php_version")"), 0, R"("shell":true,)");
    synced = node.ctl("account.sync", with_shell);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    auto deployed = node.ctl("git.repo", R"({"owner":"carol","action":"deploy","path":"site"})");
    EXPECT_NE(deployed.out.find(fmt::format("deployed by {}", kCarolUID)), std::string::npos)
        << show(deployed) << node.agentLog();
  });
}

// A browser's side of one terminal session on the agent's terminal socket: the WebSocket
// handshake as the panel front forwards it, typed lines, and the server's frames until its close.
class TerminalBrowser {
 public:
  // Opens the session of the ticket whose secret is given; "" or why it was not opened.
  std::string Open(const std::string& sock, const std::string& secret) {
    fd_ = base::unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    sock.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return "connect: " + std::string(std::strerror(errno));
    }
    const std::string req = "GET /panel/terminal/ws?t=" + secret +
                            " HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd_.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      return "write: " + std::string(std::strerror(errno));
    }
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return "no answer to the handshake: " + buf_;
    }
    const auto end = buf_.find("\r\n\r\n") + 4;
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head.starts_with("HTTP/1.1 101") ? "" : head;
  }
  // Types text into the terminal (one masked binary frame).
  void Type(std::string_view text) {
    std::string f = {static_cast<char>(0x82), static_cast<char>(0x80 | text.size())};
    const char key[4] = {0x1, 0x2, 0x3, 0x4};
    f.append(key, 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ key[i % 4]));
    (void)::write(fd_.get(), f.data(), f.size());
  }
  // Reads the terminal's output until it holds want; false when the session ended first.
  bool Until(std::string_view want) {
    while (output_.find(want) == std::string::npos) {
      if (!frame()) return false;
    }
    return true;
  }
  // Reads until the server closes: "close CODE REASON", or what ended the reading.
  std::string Closed() {
    while (frame()) {
    }
    return close_.empty() ? "no close frame; output: " + output_ : close_;
  }

 private:
  // More bytes within 30 seconds; false at the end of the connection or the time.
  bool fill() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One server frame: output kept, a close noted (then false).
  bool frame() {
    while (buf_.size() < 2) {
      if (!fill()) return false;
    }
    size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f;
    size_t at = 2;
    if (len >= 126) {
      const size_t width = len == 126 ? 2 : 8;
      while (buf_.size() < 2 + width) {
        if (!fill()) return false;
      }
      len = 0;
      for (size_t i = 0; i < width; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      at += width;
    }
    while (buf_.size() < at + len) {
      if (!fill()) return false;
    }
    const int opcode = buf_[0] & 0x0f;
    const std::string payload = buf_.substr(at, len);
    buf_.erase(0, at + len);
    if (opcode == 0x8) {
      const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1])
                                           : 0;
      close_ = fmt::format("close {} {}", code, payload.size() > 2 ? payload.substr(2) : "");
      return false;
    }
    output_ += payload;
    return true;
  }

  base::unique_fd fd_;
  std::string buf_, output_, close_;
};

// The web account carol with shell access on a caged node.
void carolWithShell(Node& node) {
  std::string with_shell = kWebAccount;
  with_shell.replace(with_shell.find(R"("php_version")"), 0, R"("shell":true,)");
  auto synced = node.ctl("account.sync", with_shell);
  ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
  auto caged = node.ctl("cage.enable", "{}");
  ASSERT_EQ(caged.status, 0) << show(caged) << node.agentLog();
}

// A terminal of carol opened as the panel does it: a ticket through its job, then the socket.
void openTerminal(Node& node, const std::string& secret, TerminalBrowser& browser) {
  const std::string hash = run({"/usr/bin/sha256sum"}, {}, secret).out.substr(0, 64);
  auto ticket = node.ctl("terminal.ticket", R"({"owner":"carol","hash":")" + hash + R"("})");
  ASSERT_EQ(ticket.status, 0) << show(ticket) << node.agentLog();
  ASSERT_EQ(browser.Open("/run/quillmar/terminal/terminal.sock", secret), "") << node.agentLog();
  browser.Type("echo ready-$((6*7))\n");
  ASSERT_TRUE(browser.Until("ready-42")) << browser.Closed() << node.agentLog();
}

// A caged account's open terminal ends with the reason when the account is suspended through its
// job, and again when it is removed: its shell gone with the session.
TEST(AccountEndToEnd, SuspensionAndRemovalEndTheAccountsTerminal) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/mariadbd",
                             "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/sbin/useradd",
                             "/usr/sbin/sshd", "/usr/bin/sha256sum", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The suspension locks the account's database users: MariaDB runs.
  NodeSpec spec{.mariadb = true, .cage = true, .services = {"mariadb", "nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    ASSERT_NO_FATAL_FAILURE(carolWithShell(node));

    TerminalBrowser first;
    ASSERT_NO_FATAL_FAILURE(openTerminal(node, "first-secret-of-carol", first));
    auto suspended = node.ctl("account.suspend", R"({"username":"carol"})");
    EXPECT_EQ(first.Closed(), "close 1000 the account is suspended") << node.agentLog();
    ASSERT_EQ(suspended.status, 0) << show(suspended) << node.agentLog();

    auto resumed = node.ctl("account.unsuspend", R"({"username":"carol"})");
    ASSERT_EQ(resumed.status, 0) << show(resumed) << node.agentLog();
    TerminalBrowser second;
    ASSERT_NO_FATAL_FAILURE(openTerminal(node, "second-secret-of-carol", second));
    auto removed = node.ctl("account.delete", R"({"username":"carol"})");
    EXPECT_EQ(removed.status, 0) << show(removed) << node.agentLog();
    EXPECT_EQ(second.Closed(), "close 1000 the account was removed") << node.agentLog();
  });
}

// A caged account's open terminal ends, with the reason a new terminal would be refused with, as
// soon as the account loses the right that let it open one: a sync that takes its shell access
// away, and the cage switched off for the node.
TEST(AccountEndToEnd, LosingShellAccessEndsTheAccountsTerminal) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/useradd",
                             "/usr/sbin/sshd", "/usr/bin/sha256sum", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeSpec spec{.cage = true, .services = {"nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    ASSERT_NO_FATAL_FAILURE(carolWithShell(node));

    TerminalBrowser first;
    ASSERT_NO_FATAL_FAILURE(openTerminal(node, "first-secret-of-carol", first));
    auto no_shell = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(no_shell.status, 0) << show(no_shell) << node.agentLog();
    EXPECT_EQ(first.Closed(), "close 1000 shell access is disabled for carol") << node.agentLog();

    ASSERT_NO_FATAL_FAILURE(carolWithShell(node));
    TerminalBrowser second;
    ASSERT_NO_FATAL_FAILURE(openTerminal(node, "second-secret-of-carol", second));
    auto uncaged = node.ctl("cage.disable", "{}");
    ASSERT_EQ(uncaged.status, 0) << show(uncaged) << node.agentLog();
    EXPECT_EQ(second.Closed(), "close 1000 terminal needs a caged account") << node.agentLog();
  });
}

// A new account starts with nothing of what an earlier account of its name left among the
// backups' files: an export the controller asked for the name after that account was removed (a
// customer's last backup), a database safety copy. A sync that changes the account keeps its own.
TEST(AccountEndToEnd, NewAccountOfAnOldNameStartsWithoutItsBackupFiles) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/mariadbd",
                             "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/sbin/useradd",
                             "/usr/bin/restic", "/usr/bin/rclone", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The removal drops the account's databases: MariaDB runs.
  NodeSpec spec{.mariadb = true, .services = {"mariadb", "nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    auto job = [&](const std::string& type, const std::string& payload) {
      Outcome o = node.ctl(type, payload);
      EXPECT_EQ(o.status, 0) << type << "\n" << show(o) << node.agentLog();
      return o;
    };
    const std::string dest =
        R"("dest":{"type":"local","repo_pass":"pw","path":"/var/backups/node"})";
    ASSERT_EQ(job("account.sync", kWebAccount).status, 0);
    const std::string ran =
        job("backup.run", "{" + dest + R"(,"type":"full","skip":["databases"]})").out;
    constexpr std::string_view kKey = R"("archive": ")";
    const auto at = ran.find(kKey);
    ASSERT_NE(at, std::string::npos) << ran;
    const std::string archive =
        ran.substr(at + kKey.size(), ran.find('"', at + kKey.size()) - at - kKey.size());
    ASSERT_EQ(job("account.delete", R"({"username":"carol"})").status, 0);

    const std::string exported =
        "{" + dest + R"(,"owner":"carol","kind":"full","id":")" + archive + R"("})";
    const std::string read =
        R"({"owner":"carol","file":")" + archive + R"(","offset":0,"length":16})";
    const std::string safety = "/var/lib/quillmar/backup-safety/carol/carol_db-20261217-101741.sql";
    auto leave = [&] {
      ASSERT_EQ(job("backup.export", exported).status, 0);
      ASSERT_EQ(job("backup.export.read", read).status, 0);
      fs::create_directories(fs::path(safety).parent_path());
      writeFile(safety, "a safety copy of a database");
    };
    ASSERT_NO_FATAL_FAILURE(leave());

    ASSERT_EQ(job("account.sync", kWebAccount).status, 0);
    for (const char* gone :
         {"/var/lib/quillmar/exports/carol", "/var/lib/quillmar/backup-safety/carol"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    auto old = node.ctl("backup.export.read", read);
    EXPECT_NE(old.status, 0) << show(old);
    EXPECT_THAT(show(old), ::testing::HasSubstr("export not found"));

    ASSERT_NO_FATAL_FAILURE(leave());
    ASSERT_EQ(job("account.sync", kWebAccount).status, 0);
    EXPECT_EQ(job("backup.export.read", read).status, 0);
    EXPECT_TRUE(fs::exists(safety));
  });
}

// OpenLiteSpeed is not packaged here: with the layer's stand-in (an explicit opt-in) an
// OpenLiteSpeed node syncs an account, its files checked by the stand-in's lswsctrl.
TEST(AccountEndToEnd, OpenLiteSpeedNodeSyncsThroughTheStandIn) {
  if (auto why = skipReason({"/usr/sbin/useradd", "/usr/bin/php8.2", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeSpec spec{.web_server = "openlitespeed",
                .layer_env = {"QUILLMAR_PLATFORM_LITESPEED=stand-in"}};
  onStandaloneNode(spec, [&](Node& node) {
    auto synced = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    const std::string vhconf = "/usr/local/lsws/conf/vhosts/quillmar_carol_test/vhconf.conf";
    EXPECT_NE(quillmar::testing::read_file(vhconf).find("docRoot /home/carol/public_html\n"),
              std::string::npos);
    EXPECT_NE(quillmar::testing::read_file("/usr/local/lsws/conf/quillmar/vhosts.conf")
                  .find("  configFile " + vhconf + "\n"),
              std::string::npos);
    EXPECT_EQ(node.systemctl({"is-active", "lsws"}).out, "active\n");
    EXPECT_EQ(groupOf("/home/carol/public_html"), "nobody");
  });
}

// A suspended account's FTP login and database user are refused; resumed, they work again.
TEST(AccountEndToEnd, SuspensionLocksFTPAndDatabase) {
  if (auto why =
          skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/mariadbd",
                      "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/sbin/pure-ftpd",
                      "/usr/bin/pure-pw", "/usr/sbin/useradd", "/usr/bin/curl", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeSpec spec{.mariadb = true, .services = {"mariadb", "pure-ftpd", "nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    auto synced = node.ctl("account.sync", kWebAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    for (const auto& [job, payload] : std::vector<std::pair<std::string, std::string>>{
             {"db.create", R"({"owner":"carol","name":"carol_shop"})"},
             {"db.user.save", R"({"owner":"carol","user":"carol_shop","password":"Db-pass-4343"})"},
             {"db.grant", R"({"owner":"carol","user":"carol_shop","database":"carol_shop"})"},
             {"ftp.create", R"({"owner":"carol","login":"carol_ftp","password":"Ftp-pass-4343",)"
                            R"("dir":"public_html"})"},
         }) {
      auto o = node.ctl(job, payload);
      ASSERT_EQ(o.status, 0) << job << "\n" << show(o) << node.agentLog();
    }
    auto ftp = [] {
      return run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-K", "-", "ftp://127.0.0.1/"}, {},
                 "user = \"carol_ftp:Ftp-pass-4343\"\n");
    };
    auto db = [] {
      return run({"/usr/bin/mariadb", "-u", "carol_shop", "-N", "-B", "-e", "SELECT DATABASE()",
                  "carol_shop"},
                 {"MYSQL_PWD=Db-pass-4343"});
    };
    struct Step {
      const char* job;  // "" for the state before any
      bool open;
    };
    for (const Step& s :
         {Step{"", true}, Step{"account.suspend", false}, Step{"account.unsuspend", true}}) {
      if (*s.job) {
        auto o = node.ctl(s.job, R"({"username":"carol"})");
        ASSERT_EQ(o.status, 0) << s.job << "\n" << show(o) << node.agentLog();
      }
      const std::string when = *s.job ? s.job : "before";
      auto f = ftp();
      auto d = db();
      EXPECT_EQ(f.status == 0, s.open) << when << ": FTP\n" << show(f);
      EXPECT_EQ(d.status == 0, s.open) << when << ": database\n" << show(d);
      if (s.open) {
        EXPECT_EQ(d.out, "carol_shop\n") << when;
      }
    }
  });
}

// The text of a JSON string member as quillmarctl prints it ("key": "value"), or "".
std::string member(const std::string& out, const std::string& key) {
  const std::string open = "\"" + key + "\": \"";
  const auto at = out.find(open);
  if (at == std::string::npos) return "";
  const auto from = at + open.size();
  return out.substr(from, out.find('"', from) - from);
}

// The account of the WordPress test: a live site and a staging site with a docroot of its own.
const int kDanaUID = quillmar::testing::free_id();
const std::string kWPAccount =
    R"({"account":{"username":"dana","uid":)" + std::to_string(kDanaUID) + R"(,
  "home":"/home/dana","php_version":"8.2",
  "sites":[{"domain":"dana.test"},{"domain":"staging.dana.test","docroot":"staging"}]}})";

// Debian's wordpress package laid out as an account's site by wp.install and run by the account's
// own PHP-FPM pool behind nginx on a real MariaDB. wp-cli is not packaged: the stand-in in
// testdata/ answers its commands on that real WordPress. Every wp.* job answers through
// quillmarctl; the site is detected, hardened (and then refuses what the measures block), signed
// into once with a token, cloned to a staging site that serves with its own database, and a
// change made there pushed back live.
TEST(AccountEndToEnd, WordPressSiteThroughTheWPJobs) {
  if (auto why =
          skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/mariadbd",
                      "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/bin/mariadb-dump",
                      "/usr/sbin/useradd", "/usr/bin/curl", "/usr/bin/rsync", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (const char* file :
       {"/usr/share/wordpress/wp-login.php", "/etc/php/8.2/mods-available/mysqli.ini"}) {
    if (::access(file, R_OK) != 0) GTEST_SKIP() << "package file missing: " << file;
  }
  const std::string shipped =
      quillmar::testing::read_file("/usr/share/wordpress/wp-includes/version.php");
  const auto v_at = shipped.find("$wp_version = '") + 15;
  const std::string version = shipped.substr(v_at, shipped.find('\'', v_at) - v_at);
  const std::string stand_in = fromEnv("QUILLMAR_SOURCE_DIR", fs::current_path().string()) +
                               "/src/agent/testdata/wp-cli.php";
  ASSERT_TRUE(fs::exists(stand_in)) << stand_in;

  NodeSpec spec{.mariadb = true, .services = {"mariadb", "nginx"}};
  onStandaloneNode(spec, [&](Node& node) {
    std::error_code ec;
    fs::create_directories("/usr/local/bin", ec);
    fs::copy_file(stand_in, "/usr/local/bin/wp", fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod("/usr/local/bin/wp", 0755), 0);

    // Answers the job or fails the test with everything needed to see why.
    auto job = [&](const std::string& type, const std::string& payload) {
      Outcome o = node.ctl(type, payload);
      EXPECT_EQ(o.status, 0) << type << " " << payload << "\n" << show(o) << node.agentLog();
      return o.out;
    };
    auto synced = node.ctl("account.sync", kWPAccount);
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    for (const char* db : {"dana_wp", "dana_stg"}) {
      const std::string name = db;
      job("db.create", R"({"owner":"dana","name":")" + name + R"("})");
      job("db.user.save", R"({"owner":"dana","user":")" + name + R"(","password":"Db-pass-4242"})");
      job("db.grant", R"({"owner":"dana","user":")" + name + R"(","database":")" + name + R"("})");
    }

    // Installed as the account; neither password reaches the answer or the agent's log.
    const std::string installed =
        job("wp.install", R"({"owner":"dana","url":"http://dana.test","title":"Dana Blog",)"
                          R"("admin_user":"dana","admin_pass":"Wp-admin-4242","admin_email":)"
                          R"("dana@dana.test","db_name":"dana_wp","db_user":"dana_wp",)"
                          R"("db_pass":"Db-pass-4242"})");
    EXPECT_NE(installed.find("WordPress installed successfully."), std::string::npos) << installed;
    for (const std::string& text : {installed, quillmar::testing::read_file(node.log)}) {
      EXPECT_EQ(text.find("-4242"), std::string::npos) << text;
    }
    const std::string generator = "<meta name=\"generator\" content=\"WordPress " + version;
    Page home = fetch("dana.test", "/", "<!DOCTYPE html>");
    EXPECT_NE(home.body.find("<title>Dana Blog</title>"), std::string::npos)
        << show(home.raw) << node.agentLog();
    EXPECT_NE(home.body.find(generator), std::string::npos);

    // One install as quillmarctl prints it.
    auto install = [&](std::string_view dir, std::string_view db) {
      return fmt::format(
          "    {{\n      \"db_name\": \"{0}\",\n      \"path\": \"/home/dana/{1}\",\n"
          "      \"prefix\": \"wp_\",\n      \"rel\": \"{1}\",\n      \"version\": \"{2}\"\n    }}",
          db, dir, version);
    };
    const std::string live = install("public_html", "dana_wp");
    EXPECT_EQ(job("wp.detect", R"({"owner":"dana"})"),
              "{\n  \"installs\": [\n" + live + "\n  ]\n}\n");

    // Items, automatic updates, updates and the scheme, then the inventory that shows them.
    job("wp.item", R"({"owner":"dana","kind":"plugin","action":"activate","slug":"akismet"})");
    job("wp.autoupdate", R"({"owner":"dana","core":"minor","plugins":true})");
    job("wp.update", R"({"owner":"dana","what":"all"})");
    EXPECT_EQ(member(job("wp.scheme", R"({"owner":"dana","https":false})"), "url"),
              "http://dana.test");
    const std::string inv = job("wp.inventory", R"({"owner":"dana"})");
    for (const std::string& want : std::vector<std::string>{
             R"("url": "http://dana.test")", R"("title": "Dana Blog")", "\"version\": \"" + version,
             R"("name": "akismet",)", R"("status": "active",)", R"("auto_update": "on")",
             R"("name": "twentytwentythree",)", R"("updates": 0)"}) {
      EXPECT_NE(inv.find(want), std::string::npos) << want << "\n" << inv;
    }

    // Hardening: XML-RPC refuses a login it took before, the version is no longer announced.
    auto xmlrpc = [] {
      return run({"/usr/bin/curl", "-sS", "--noproxy", "*", "-H", "Host: dana.test", "-H",
                  "Content-Type: text/xml", "--data-binary", "@-", "http://127.0.0.1/xmlrpc.php"},
                 {},
                 "<?xml version=\"1.0\"?><methodCall><methodName>wp.getUsersBlogs</methodName>"
                 "<params><param><value>dana</value></param><param><value>Wp-admin-4242</value>"
                 "</param></params></methodCall>")
          .out;
    };
    EXPECT_NE(xmlrpc().find("<name>isAdmin</name>"), std::string::npos);
    const std::string hardened =
        job("wp.harden", R"({"owner":"dana","disable_file_edit":true,"disable_xmlrpc":true,)"
                         R"("hide_version":true})");
    EXPECT_EQ(hardened,
              "{\n  \"applied\": [\n    \"Disabled theme/plugin file editor\",\n    \"Disabled "
              "XML-RPC\",\n    \"Hid WordPress version\"\n  ]\n}\n");
    EXPECT_NE(quillmar::testing::read_file("/home/dana/public_html/wp-config.php")
                  .find("define( 'DISALLOW_FILE_EDIT', true );"),
              std::string::npos);
    EXPECT_NE(xmlrpc().find("<int>405</int>"), std::string::npos);
    // Old enough for PHP's script cache to keep this wp-config.php: the sign-on secret stored
    // next must still be seen by the first link.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    home = fetch("dana.test", "/", "<!DOCTYPE html>");
    EXPECT_NE(home.body.find("<title>Dana Blog</title>"), std::string::npos) << show(home.raw);
    EXPECT_EQ(home.body.find(generator), std::string::npos);

    // Sign-on: the link signs in once (the dashboard opens with its cookies); used again it
    // leaves the visitor at the login form.
    const std::string link = member(job("wp.login", R"({"owner":"dana"})"), "url");
    ASSERT_TRUE(link.starts_with("http://dana.test/wp-login.php?quillmar_sso=")) << link;
    auto visit = [](const std::string& url, const std::vector<std::string>& extra) {
      std::vector<std::string> argv = {
          "/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--resolve", "dana.test:80:127.0.0.1"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.push_back(url);
      return run(argv).out;
    };
    const std::string first = visit(link, {"-c", "/run/qm/jar"});
    EXPECT_TRUE(first.starts_with("HTTP/1.1 302")) << first;
    EXPECT_NE(first.find("\r\nLocation: http://dana.test/wp-admin/\r\n"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Set-Cookie: wordpress_logged_in_"), std::string::npos) << first;
    const std::string dashboard = visit("http://dana.test/wp-admin/", {"-b", "/run/qm/jar"});
    EXPECT_TRUE(dashboard.starts_with("HTTP/1.1 200")) << dashboard.substr(0, 400);
    EXPECT_NE(dashboard.find("<title>Dashboard"), std::string::npos);
    const std::string again = visit(link, {});
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again.substr(0, 400);
    EXPECT_EQ(again.find("wordpress_logged_in_"), std::string::npos);
    EXPECT_NE(again.find("id=\"loginform\""), std::string::npos);

    // The staging clone: its own database, its own address, served beside the live site, which
    // keeps its own. The dump does not stay behind.
    const std::string cloned =
        job("wp.clone", R"({"owner":"dana","src":"/home/dana/public_html",)"
                        R"("dest":"/home/dana/staging","src_url":"http://dana.test",)"
                        R"("dest_url":"http://staging.dana.test","db_name":"dana_stg",)"
                        R"("db_user":"dana_stg","db_pass":"Db-pass-4242"})");
    EXPECT_EQ(member(cloned, "log"),
              "Copied files\\nImported database\\nRewrote URLs http://dana.test → "
              "http://staging.dana.test\\n");
    Page staging = fetch("staging.dana.test", "/", "<!DOCTYPE html>");
    EXPECT_NE(staging.body.find("<title>Dana Blog</title>"), std::string::npos)
        << show(staging.raw) << node.agentLog();
    EXPECT_NE(staging.body.find("http://staging.dana.test/"), std::string::npos);
    EXPECT_EQ(staging.body.find("http://dana.test/"), std::string::npos);
    home = fetch("dana.test", "/", "<!DOCTYPE html>");
    EXPECT_NE(home.body.find("http://dana.test/"), std::string::npos);
    EXPECT_EQ(home.body.find("staging.dana.test"), std::string::npos);

    // A change made on staging pushed back to the live site: the live database is backed up
    // first, the live configuration kept, the addresses rewritten back.
    auto renamed = run({"/usr/bin/mariadb", "-e",
                        "UPDATE dana_stg.wp_options SET option_value = 'Dana Blog Next' WHERE "
                        "option_name = 'blogname'"});
    ASSERT_EQ(renamed.status, 0) << show(renamed);
    const std::string pushed =
        job("wp.clone", R"({"owner":"dana","src":"/home/dana/staging",)"
                        R"("dest":"/home/dana/public_html","src_url":"http://staging.dana.test",)"
                        R"("dest_url":"http://dana.test","backup_dest":true,)"
                        R"("keep_dest_config":true})");
    EXPECT_TRUE(member(pushed, "log")
                    .starts_with("Backed up destination database to tmp/quillmar-prepush-"))
        << pushed;
    home = fetch("dana.test", "/", "<!DOCTYPE html>");
    EXPECT_NE(home.body.find("<title>Dana Blog Next</title>"), std::string::npos)
        << show(home.raw) << node.agentLog();
    EXPECT_NE(home.body.find("http://dana.test/"), std::string::npos);
    EXPECT_EQ(home.body.find("staging.dana.test"), std::string::npos);
    EXPECT_NE(quillmar::testing::read_file("/home/dana/public_html/wp-config.php")
                  .find("define( 'DB_NAME', 'dana_wp' );"),
              std::string::npos);
    // The backup stays, the dumps of the copies do not.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/home/dana/tmp", ec)) {
      const std::string name = e.path().filename().string();
      left.push_back(name.substr(0, name.find_first_of("0123456789")));
      if (name.starts_with("quillmar-prepush-")) {
        EXPECT_NE(quillmar::testing::read_file(e.path()).find("'blogname','Dana Blog'"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{"quillmar-prepush-"});
    EXPECT_EQ(
        job("wp.detect", R"({"owner":"dana"})"),
        "{\n  \"installs\": [\n" + live + ",\n" + install("staging", "dana_stg") + "\n  ]\n}\n");

    // Input that would reach outside the account's sites is refused before anything runs.
    struct Refusal {
      std::string type, payload, err;
    };
    for (const Refusal& r : {
             Refusal{"wp.item",
                     R"({"owner":"dana","kind":"plugin","action":"install","slug":"../x"})",
                     "invalid slug \"../x\""},
             Refusal{"wp.inventory", R"({"owner":"dana","path":"/home/dana/../carol"})",
                     "path \"/home/dana/../carol\" is outside the account home"},
             Refusal{"wp.clone",
                     R"({"owner":"dana","src":"/home/dana/public_html","dest":)"
                     R"("/home/dana/public_html/stg","src_url":"http://dana.test",)"
                     R"("dest_url":"http://dana.test","db_name":"dana_stg"})",
                     "source and destination must not lie inside each other"},
         }) {
      Outcome o = node.ctl(r.type, r.payload);
      EXPECT_EQ(o.status, 1) << r.type;
      EXPECT_NE(o.err.find(r.err), std::string::npos) << r.type << "\n" << show(o);
    }
  });
}

// ---- One account moved from a cPanel source to this node ---------------------------------------

// The layout writer's certificate of the moved site.
struct MoveCert : pkgacct::CertSource {
  std::string domain;
  pkgacct::CertFiles files;
  std::optional<pkgacct::CertFiles> Cert(std::string_view d) const override {
    if (d != domain) return std::nullopt;
    return files;
  }
};

// The package the source's pkgacct hands out for the account (its home stays on the source);
// the mail password files land in the source's home, where a round fetches ~/etc from.
std::string movePackage(quillmar::testing::TempDir& dir, const std::string& source_home) {
  auto made = run({"/usr/bin/openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:P-256",
                   "-nodes",
                   "-keyout",
                   dir.sub("leaf.key"),
                   "-out",
                   dir.sub("leaf.pem"),
                   "-days",
                   "30",
                   "-subj",
                   "/CN=move.test",
                   "-addext",
                   "subjectAltName=DNS:move.test,DNS:www.move.test",
                   "-addext",
                   "basicConstraints=CA:FALSE"});
  EXPECT_EQ(made.status, 0) << show(made);
  MoveCert cert;
  cert.domain = "move.test";
  cert.files = {quillmar::testing::read_file(dir.sub("leaf.pem")),
                quillmar::testing::read_file(dir.sub("leaf.key"))};

  pkgacct::PackInput in;
  in.Account.username = "mover";
  in.Account.uid = 5001;
  in.Account.home = "/home/mover";
  in.Account.sites = {
      {.domain = "move.test", .aliases = {"www.move.test"}, .docroot = "public_html"}};
  model::Mailbox box;
  box.user = "info";
  box.password_hash = kMailboxHash;
  in.Account.mail = model::Mail{};
  in.Account.mail->domains = {{.domain = "move.test", .routing = "local", .mailboxes = {box}}};
  in.Manifest.primary_domain = "move.test";
  in.Databases = {"mover_db"};
  // The database user's native hash is that of Db-pass-4242.
  in.UsersSQL =
      "CREATE OR REPLACE USER `mover_app`@`localhost` IDENTIFIED BY PASSWORD "
      "'*B3F3ED8D8BFFF20A2DEF160D17930E6AFBA01B2B';\n"
      "GRANT SELECT ON `mover\\_db`.* TO `mover_app`@`localhost`;\n";
  in.DBUsers = pkgacct::ParseUsers(in.UsersSQL);
  in.Certs = &cert;
  const std::string stage = dir.sub("pkg/cpmove-mover");
  auto written = pkgacct::Write(stage, source_home, in);
  EXPECT_TRUE(written.ok()) << written.error().message();
  writeFile(
      stage + "/mysql/mover_db.sql",
      "CREATE TABLE notes (note TEXT);\nINSERT INTO notes VALUES ('kept from the source');\n");
  auto packed =
      run({"/usr/bin/tar", "-C", dir.sub("pkg"), "-czf", dir.sub("pkg.tar.gz"), "cpmove-mover"});
  EXPECT_EQ(packed.status, 0) << show(packed);
  return quillmar::testing::read_file(dir.sub("pkg.tar.gz"));
}

// The account as the controller syncs it before the restore: the site, its alias and the mailbox.
std::string moveAccount() {
  return R"({"account":{"username":"mover","uid":)" + std::to_string(quillmar::testing::free_id()) +
         R"(,"home":"/home/mover","php_version":"8.2",
  "sites":[{"domain":"move.test","aliases":["www.move.test"]}],
  "mail":{"domains":[{"domain":"move.test","routing":"local","mailboxes":[{"user":"info",
    "password_hash":")" +
         std::string(kMailboxHash) + R"("}]}]}}})";
}

// An account of a cPanel source (the stand-in: a real sshd over a veth pair, its real Apache,
// cPanel's tools as scripts) moved to this node through the transfer and restore jobs: the site,
// its database and its mail work here, the source forwards its visitors here and is suspended,
// and the release takes the routes off the source again.
TEST(AccountEndToEnd, MovesAnAccountFromACpanelSource) {
  if (auto why = skipReason({"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/sbin/mariadbd",
                             "/usr/bin/mariadb-install-db", "/usr/bin/mariadb", "/usr/sbin/useradd",
                             "/usr/bin/curl", "/usr/sbin/apache2", "/usr/bin/rsync", "/usr/bin/ssh",
                             "/usr/bin/openssl", "/usr/sbin/postmap", "/usr/sbin/ip"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto* source = quillmar::testing::FakeSourceServer::Shared();
  if (source == nullptr) GTEST_SKIP() << quillmar::testing::FakeSourceServer::SkipReason();
  source->Reset();

  // The account on the source: its site (served there by Apache, which runs no PHP), a page that
  // reads its database, a message in its mailbox, its package.
  source->AddUser("mover");
  const std::string home = source->Local("/home/mover");
  fs::create_directories(home + "/public_html");
  fs::create_directories(home + "/mail/move.test/info/cur");
  writeFile(home + "/public_html/index.html", "<h1>the moved shop</h1>\n");
  constexpr std::string_view kDBPage =
      "<?php $db = new mysqli('localhost', 'mover_app', 'Db-pass-4242', 'mover_db');\n"
      "echo $db->query('SELECT note FROM notes')->fetch_row()[0], \"\\n\";\n";
  writeFile(home + "/public_html/db.php", kDBPage);
  writeFile(home + "/public_html/tool", "#!/bin/sh\n");
  fs::permissions(home + "/public_html/tool", static_cast<fs::perms>(04755));
  writeFile(home + "/mail/move.test/info/cur/1700000000.M1P1.source.example:2,S",
            "From: bob@example.org\r\nTo: info@move.test\r\nSubject: before the move\r\n\r\n"
            "a message kept from the source\r\n");
  source->ServeSite("mover", "move.test", {"www.move.test"});
  quillmar::testing::TempDir dir;
  source->SetPackage("mover", movePackage(dir, home));
  source->SetListaccts(R"({"data":{"acct":[{"user":"mover","domain":"move.test",)"
                       R"("suspended":0}]},"metadata":{"result":1,"reason":"OK"}})");

  constexpr std::string_view kSrc = "5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
  constexpr std::string_view kTask = "0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b";
  NodeSpec spec{.mariadb = true, .mail = true, .services = {"mariadb", "nginx"}, .source = source};
  onStandaloneNode(spec, [&](Node& node) {
    auto job = [&](const std::string& type, const std::string& payload) {
      Outcome o = node.ctl(type, payload);
      EXPECT_EQ(o.status, 0) << type << "\n" << show(o) << node.agentLog();
      return o.out;
    };
    // The task once it has left the given running state.
    auto waitFor = [&](std::string_view running) {
      std::string st;
      for (int i = 0; i < 600; ++i) {
        st = job("cpmove.status", fmt::format(R"({{"ids":["{}"]}})", kTask));
        if (st.find(fmt::format(R"("state": "{}")", running)) == std::string::npos &&
            st.find(R"("state": "queued")") == std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      return st;
    };
    // A page asked of a server by address, under the site's name.
    auto page = [](const std::string& scheme, const std::string& address, const std::string& path,
                   const std::string& host = "move.test") {
      const std::string port = scheme == "https" ? "443" : "80";
      return run({"/usr/bin/curl", "-sSk", "--noproxy", "*", "--resolve",
                  host + ":" + port + ":" + address, scheme + "://" + host + path})
          .out;
    };

    // The node's mail stack runs, so that mail can be handed to it once the account is here.
    job("mail.configure", R"({"settings":{"hostname":"mail.node.test","max_message_mb":25,)"
                          R"("spam_score":6,"reject_score":15}})");

    // The source registered with its confirmed host key; its accounts.
    const std::string connected =
        job("transfer.connect",
            fmt::format(
                R"({{"id":"{}","host":"10.77.0.2","port":22,"password":{},"fingerprint":"{}"}})",
                kSrc, json::encode(source->RootPassword()), source->Ed25519Fingerprint()));
    EXPECT_NE(connected.find(R"("hostname": "source.example")"), std::string::npos) << connected;
    EXPECT_NE(
        job("transfer.accounts", fmt::format(R"({{"id":"{}"}})", kSrc)).find(R"("user": "mover")"),
        std::string::npos);

    // A round: packaged on the source, analysed here.
    EXPECT_NE(job("transfer.package",
                  fmt::format(R"({{"id":"{}","source":"{}","user":"mover"}})", kTask, kSrc))
                  .find(R"("state": "queued")"),
              std::string::npos);
    std::string st = waitFor("analyzing");
    ASSERT_NE(st.find(R"("state": "analyzed")"), std::string::npos) << st << node.agentLog();

    // The account made here, then the last round: home, database, certificate, cutover.
    auto synced = node.ctl("account.sync", moveAccount());
    ASSERT_EQ(synced.status, 0) << show(synced) << node.agentLog();
    EXPECT_NE(
        job("cpmove.restore", fmt::format(R"({{"id":"{}","owner":"mover","final":true,)"
                                          R"("node_ip":"{}"}})",
                                          kTask, quillmar::testing::FakeSourceServer::kNodeIPv4))
            .find(R"("state": "restoring")"),
        std::string::npos);
    st = waitFor("restoring");
    ASSERT_NE(st.find(R"("state": "restored")"), std::string::npos) << st << node.agentLog();
    for (const char* want :
         {R"("databases": 1,)", R"("db_users": 1,)", R"("source_suspended": true)",
          R"("domain": "move.test",)",
          "Verified: requests to the old server for move.test are served by this server",
          "Suspended mover on the source",
          "Final sync finished: the account is live on this server"}) {
      EXPECT_NE(st.find(want), std::string::npos) << want << "\n" << st;
    }
    EXPECT_EQ(st.find("cutover_error"), std::string::npos) << st;
    EXPECT_EQ(st.find("suspend_error"), std::string::npos) << st;
    // The source reached this node's mail server on port 25.
    EXPECT_EQ(st.find("mail_warning"), std::string::npos) << st;

    // This node serves the site, over HTTPS with the certificate that came along, and its PHP
    // reads the moved database with the moved user's password.
    const std::string node_ip = quillmar::testing::FakeSourceServer::kNodeIPv4;
    EXPECT_EQ(page("https", node_ip, "/"), "<h1>the moved shop</h1>\n");
    EXPECT_EQ(page("http", node_ip, "/db.php"), "kept from the source\n") << node.agentLog();
    auto served_cert =
        run({"/usr/bin/curl", "-sSk", "--noproxy", "*", "-o", "/dev/null", "-w", "%{certs}",
             "--resolve", "move.test:443:" + node_ip, "https://move.test/"});
    EXPECT_NE(served_cert.out.find("Subject:CN = move.test"), std::string::npos)
        << show(served_cert);

    // The mailbox: the message arrived as the account's file, and the mail server knows the
    // address.
    auto uid = run({"/usr/bin/id", "-u", "mover"});
    const std::string msg =
        "/home/mover/mail/move.test/info/cur/1700000000.M1P1.source.example:2,S";
    EXPECT_NE(quillmar::testing::read_file(msg).find("a message kept from the source"),
              std::string::npos);
    // Everything copied from the source belongs to the account, with no set-id bit.
    for (const char* tree : {"/home/mover/public_html", "/home/mover/mail"}) {
      for (const auto& e : fs::recursive_directory_iterator(tree)) {
        struct stat sb {};
        ASSERT_EQ(::lstat(e.path().c_str(), &sb), 0) << e.path();
        EXPECT_EQ(std::to_string(sb.st_uid) + "\n", uid.out) << e.path();
        EXPECT_EQ(sb.st_mode & 06000, 0u) << e.path();
      }
    }
    EXPECT_NE(quillmar::testing::read_file("/etc/dovecot/quillmar/users/move.test")
                  .find("\ninfo@move.test:"),
              std::string::npos);
    auto looked_up =
        run({"/usr/sbin/postmap", "-q", "info@move.test", "lmdb:/etc/postfix/quillmar/mailboxes"});
    EXPECT_EQ(looked_up.status, 0) << show(looked_up);
    // New mail for the moved address is delivered here, beside what came from the source.
    auto sent = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "smtp://127.0.0.1:25", "--mail-from",
                     "bob@example.org", "--mail-rcpt", "info@move.test", "-T", "-"},
                    {},
                    "From: bob@example.org\r\nTo: info@move.test\r\nSubject: moved\r\n\r\n"
                    "delivered after the move\r\n");
    EXPECT_EQ(sent.status, 0) << show(sent);
    std::string delivered;
    for (int i = 0; i < 100 && delivered.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/home/mover/mail/move.test/info/new", ec)) {
        delivered = quillmar::testing::read_file(e.path());
      }
      if (delivered.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(delivered.find("delivered after the move"), std::string::npos) << delivered;

    // The source: the includes forward both schemes here, its visitors reach this node (its own
    // Apache would hand out the PHP page's text), mail is routed here, the account is suspended.
    const std::string userdata = "/etc/apache2/conf.d/userdata/";
    for (const auto& [kind, target] :
         {std::pair{"std", "http://10.77.0.1/"}, std::pair{"ssl", "https://10.77.0.1/"}}) {
      EXPECT_NE(quillmar::testing::read_file(
                    source->Local(userdata + kind + "/2_4/mover/move.test/quillmar-transfer.conf"))
                    .find(std::string("ProxyPass / ") + target),
                std::string::npos)
          << kind;
    }
    EXPECT_EQ(page("https", quillmar::testing::FakeSourceServer::kIPv4, "/db.php"),
              "kept from the source\n");
    EXPECT_EQ(page("http", quillmar::testing::FakeSourceServer::kIPv4, "/db.php"),
              "kept from the source\n");
    EXPECT_EQ(page("https", quillmar::testing::FakeSourceServer::kIPv4, "/db.php", "www.move.test"),
              "kept from the source\n");
    EXPECT_EQ(quillmar::testing::read_file(source->Local("/etc/manualmx")),
              "move.test: 10.77.0.1\n");
    EXPECT_EQ(quillmar::testing::read_file(source->Local("/usr/local/cpanel/state/suspensions")),
              "suspendacct mover\n");

    // The release: no include and no mail route left; the source serves its own files again.
    EXPECT_EQ(job("transfer.release", fmt::format(R"({{"id":"{}"}})", kTask)), "");
    for (const char* kind : {"std", "ssl"}) {
      EXPECT_FALSE(fs::is_regular_file(
          source->Local(userdata + kind + "/2_4/mover/move.test/quillmar-transfer.conf")))
          << kind;
    }
    EXPECT_EQ(quillmar::testing::read_file(source->Local("/etc/manualmx")), "");
    EXPECT_EQ(page("http", quillmar::testing::FakeSourceServer::kIPv4, "/db.php"), kDBPage);
    EXPECT_EQ(page("https", quillmar::testing::FakeSourceServer::kIPv4, "/db.php"), kDBPage);
    EXPECT_NE(job("cpmove.status", fmt::format(R"({{"ids":["{}"]}})", kTask))
                  .find("Removed the proxy and mail routes from the source"),
              std::string::npos);

    // Forgetting the source takes this node's key off it.
    EXPECT_EQ(job("transfer.disconnect", fmt::format(R"({{"id":"{}"}})", kSrc)), "");
    EXPECT_EQ(quillmar::testing::read_file(source->Local("/root/.ssh/authorized_keys"))
                  .find("quillmar-transfer"),
              std::string::npos);
  });
}

// The platform directory of the source tree; empty (and a failure) when it is not found.
std::string platformDir() {
  const std::string dir =
      fromEnv("QUILLMAR_SOURCE_DIR", fs::current_path().string()) + "/scripts/platform";
  return fs::exists(dir + "/bin/systemctl") ? dir : "";
}

// Units of every start type, each leaving a trace the test can see.
constexpr std::pair<const char*, const char*> kUnits[] = {
    {"t-simple@.service",
     "[Service]\nUser=nobody\nEnvironment=\"GREETING=hi there\"\n"
     "ExecStartPre=+/bin/sh -c 'echo \"$GREETING\" %i > /run/t-pre'\n"
     "ExecStart=/bin/sleep 300\n"},
    {"t-oneshot.service",
     "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/touch /run/t-oneshot\n"
     "[Install]\nWantedBy=multi-user.target\n"},
    {"t-fail.service", "[Service]\nType=oneshot\nExecStart=/bin/false\n"},
    {"t-forking.service",
     "[Service]\nType=forking\nPIDFile=/run/t-forking.pid\n"
     "ExecStart=/bin/sh -c 'sleep 300 & echo $! > /run/t-forking.pid'\n"},
    {"t-hup.service",
     "[Service]\nExecStart=/bin/sh -c 'trap \"echo hup >> /run/t-hup\" HUP; "
     "while :; do sleep 0.1; done'\nRestart=on-failure\nRestartSec=1\n"},
};

TEST(PlatformSystemctl, StartsStopsAndReportsUnitsAsSystemdDoes) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (namespaces, units)";
  const std::string platform = platformDir();
  ASSERT_FALSE(platform.empty()) << "scripts/platform not found; set QUILLMAR_SOURCE_DIR";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc/systemd/system", "/run"}}, [&] {
    for (const auto& [name, text] : kUnits) {
      writeFile("/etc/systemd/system/" + std::string(name), text);
    }
    auto systemctl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), platform + "/bin/systemctl");
      return run(std::move(args));
    };
    auto prop = [&](const std::string& unit, const std::string& name) {
      auto o = systemctl({"show", unit, "-p", name, "--value"});
      return o.out.substr(0, o.out.find('\n'));
    };
    Finally stop_all{[&] {
      (void)systemctl({"stop", "t-simple@one", "t-oneshot", "t-fail", "t-forking", "t-hup"});
    }};

    struct Step {
      std::vector<std::string> args;
      int status;
      std::string out, err;
    };
    const Step steps[] = {
        {{"start", "t-simple@one"}, 0, "", ""},
        {{"start", "t-oneshot", "t-forking", "t-hup"}, 0, "", ""},
        {{"is-active", "t-simple@one", "t-oneshot", "t-forking", "t-hup"},
         0,
         "active\nactive\nactive\nactive\n",
         ""},
        {{"start", "t-fail"},
         1,
         "",
         "Job for t-fail.service failed because the control process exited with error code.\n"
         "See \"/run/quillmar-platform/log/t-fail.service.log\" for details.\n"},
        {{"is-active", "t-fail"}, 3, "failed\n", ""},
        {{"reset-failed", "t-fail"}, 0, "", ""},
        {{"is-active", "t-fail", "nope"}, 3, "inactive\ninactive\n", ""},
        {{"start", "nope"}, 5, "", "Failed to start nope.service: Unit nope.service not found.\n"},
        {{"enable", "t-oneshot"}, 0, "", ""},
        {{"is-enabled", "t-oneshot"}, 0, "enabled\n", ""},
        {{"disable", "t-oneshot"}, 0, "", ""},
        {{"is-enabled", "t-oneshot", "t-fail"}, 0, "disabled\nstatic\n", ""},
        {{"show", "nope", "-p", "LoadState,ActiveState,MainPID"},
         0,
         "LoadState=not-found\nActiveState=inactive\nMainPID=0\n",
         ""},
        {{"list-unit-files", "--no-legend", "t-f*"},
         0,
         "t-fail.service    static          enabled\nt-forking.service static          enabled\n",
         ""},
    };
    for (const auto& s : steps) {
      auto o = systemctl(s.args);
      EXPECT_EQ(o.status, s.status) << s.args[0] << " " << s.args[1] << "\n" << show(o);
      EXPECT_EQ(o.out, s.out) << s.args[0] << " " << s.args[1];
      EXPECT_EQ(o.err, s.err) << s.args[0] << " " << s.args[1];
    }

    // The template's instance, the environment and the user reached the processes.
    EXPECT_EQ(quillmar::testing::read_file("/run/t-pre"), "hi there one\n");
    const std::string simple_pid = prop("t-simple@one.service", "MainPID");
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + simple_pid).c_str(), &st), 0) << simple_pid;
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(fs::exists("/run/t-oneshot"));
    const std::string forked = quillmar::testing::read_file("/run/t-forking.pid");
    EXPECT_EQ(prop("t-forking.service", "MainPID") + "\n", forked);

    // Reload without ExecReload is SIGHUP; a killed service with Restart=on-failure comes back.
    EXPECT_EQ(systemctl({"reload", "t-hup"}).status, 0);
    const std::string hup_pid = prop("t-hup.service", "MainPID");
    for (int i = 0; i < 100 && quillmar::testing::read_file("/run/t-hup").empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(quillmar::testing::read_file("/run/t-hup"), "hup\n");
    ASSERT_EQ(::kill(std::stoi(hup_pid), SIGKILL), 0);
    for (int i = 0; i < 200 && (prop("t-hup.service", "NRestarts") != "1" ||
                                prop("t-hup.service", "ActiveState") != "active");
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(prop("t-hup.service", "NRestarts"), "1");
    EXPECT_EQ(prop("t-hup.service", "ExecMainStatus"), "9");
    EXPECT_NE(prop("t-hup.service", "MainPID"), hup_pid);
    EXPECT_EQ(prop("t-hup.service", "ActiveState"), "active");

    // Stopping ends the processes, and the units read inactive again.
    auto stopped = systemctl({"stop", "t-simple@one", "t-forking", "t-hup", "t-oneshot"});
    EXPECT_EQ(stopped.status, 0) << show(stopped);
    for (const std::string& pid : {simple_pid, forked.substr(0, forked.find('\n'))}) {
      EXPECT_FALSE(running(pid)) << pid;
    }
    auto inactive = systemctl({"is-active", "t-simple@one", "t-forking", "t-hup", "t-oneshot"});
    EXPECT_EQ(inactive.status, 3);
    EXPECT_EQ(inactive.out, "inactive\ninactive\ninactive\ninactive\n");
  });
}

}  // namespace
}  // namespace quillmar::agent
