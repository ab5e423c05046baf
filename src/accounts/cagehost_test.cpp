// The cage host set-up, the node-wide switch, the status report and the probe, on a private node:
// the built launcher installed set-user-id root, real ln, getent, groupadd, install, sshd -T/-t
// and chmod in a private mount namespace; systemctl and LiteSpeed's tools through the recording
// runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/cagehost.h"
#include "accounts/test_support.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const int kAlice =
    quillmar::testing::free_id();  // caged; no other test's processes run as this uid
const int kBob = quillmar::testing::free_id();
constexpr const char* kLauncher = "/usr/local/sbin/quillmar-cage";
constexpr const char* kSshd = "/etc/ssh/sshd_config";
constexpr const char* kBlock =
    "# BEGIN Quillmar cage (managed)\n"
    "Match Group quillmarcage\n"
    "    DisableForwarding yes\n"
    "    PermitTunnel no\n"
    "# END Quillmar cage\n";

std::string builtLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> stepLines(const CageReport& rep) {
  std::vector<std::string> out;
  for (const auto& s : rep.steps)
    out.push_back(fmt::format("{} | {} | {}", s.name, s.status, s.detail));
  return out;
}

// A node whose programs run for real except systemctl and LiteSpeed's, which answer from the
// recording runner.
struct Node {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestManager> accounts;
  FakeRebuild rebuild;
  std::string helper{kCageHelper};
  std::unique_ptr<CageHost> mgr;

  Node() {
    run.run_for_real([](const execx::Cmd& c) {
      return c.Name != "systemctl" && !c.Name.starts_with("/usr/local/lsws/");
    });
    auto st = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(st.ok());
    store = std::move(*st);
    config::Config cfg;
    cfg.home_base = "/home";
    accounts = std::make_unique<TestManager>(env, cfg, *store);
    rebuild.errors = {base::Error("bob: useradd failed")};
    useHelper(helper);
  }
  // A new cage host with its launcher at path.
  void useHelper(std::string path) {
    helper = std::move(path);
    mgr = std::make_unique<CageHost>(env, *store, rebuild, helper);
  }
  // Lines of the commands the recording runner answered (not the real ones).
  std::vector<std::string> scripted() const {
    std::vector<std::string> out;
    for (const auto& l : run.argv_lines()) {
      if (l.starts_with("systemctl ") || l.starts_with("/usr/local/lsws/")) out.push_back(l);
    }
    return out;
  }
};

// Takes out of the copy of /etc what a cage set-up on the machine itself left there, and gives
// it sshd's packaged configuration with a host key of its own: the test starts on a fresh node.
void freshNode() {
  for (const char* p : {"/etc/tmpfiles.d/quillmar-cage.conf", "/etc/my.cnf.d", "/etc/quillmar",
                        "/etc/ssh/sshd_config.d"}) {
    fs::remove_all(p);
  }
  fs::create_directories("/etc/ssh/sshd_config.d");
  std::string packaged = read_file("/usr/share/openssh/sshd_config");
  writeFile(kSshd, packaged.empty() ? "Include /etc/ssh/sshd_config.d/*.conf\n" : packaged);
  for (const auto& e : fs::directory_iterator("/etc/ssh")) {
    if (e.path().filename().string().starts_with("ssh_host_")) fs::remove(e.path());
  }
  must_run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
            "/etc/ssh/ssh_host_ed25519_key"});
  if (sys::GroupID("quillmarcage").ok()) must_run({"/usr/sbin/groupdel", "quillmarcage"});
}

// The body runs in a private mount namespace over a copy of /etc and fresh /home, /run,
// /var/lib and /usr/local, with the built launcher installed set-user-id root.
void onHost(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string built = builtLauncher();
  if (!fs::exists(built)) GTEST_SKIP() << "the launcher is not built: " << built;
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs openssh-server";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local"}, .keep = {"/etc"}}, [&] {
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, kLauncher);
        ASSERT_EQ(::chmod(kLauncher, 04755), 0);
        fs::create_directories("/run/sshd");
        freshNode();
        body();
      });
}

TEST(CageHost, SetupReportsEveryStepAndASecondRunChangesNothing) {
  onHost([] {
    // Two LiteSpeed PHP builds; only two-digit versions get a wrapper.
    for (const char* v : {"lsphp83", "lsphp8", "lsphp100"}) {
      writeFile(fmt::format("/usr/local/lsws/{}/bin/lsphp", v), "", 0755);
    }
    const std::string lsws_conf = "/usr/local/lsws/conf/httpd_config.conf";
    const std::string lsws_old =
        "extprocessor lsphp83 {\n  path /usr/local/lsws/lsphp83/bin/lsphp\n}\n";
    writeFile(lsws_conf, lsws_old, 0640);
    fs::create_directories("/etc/my.cnf.d");
    // MariaDB under systemd: its restart goes through its socket units.
    writeFile("/etc/systemd/system/mariadb.service", "[Service]\nExecStart=/usr/sbin/mariadbd\n");
    // No final newline before the block is added, and an /etc/shells whose last line lacks one.
    const std::string sshd_old = read_file(kSshd) + "\n\n\n";
    writeFile(kSshd, sshd_old);
    writeFile("/etc/shells", "/bin/sh\n/bin/bash");
    ASSERT_EQ(::chmod("/home", 0755), 0);

    Node n;
    ASSERT_TRUE(n.store->UpdateSettings([](auto& s) { s.web_server = "litespeed"; }).ok());
    // The loopback rules follow the units' addresses after the restart that rewrote them.
    int moved = 0;
    n.mgr->OnDatabasePortsMoved([&](const base::Context&) -> base::Result<void> {
      EXPECT_EQ(n.scripted().back(), "systemctl start mariadb.service");
      ++moved;
      return base::ok();
    });
    CageReport rep = n.mgr->CageSetup(base::Context::background());
    EXPECT_EQ(moved, 1);
    EXPECT_THAT(
        stepLines(rep),
        ElementsAre("Cage helper | ok | /usr/local/sbin/quillmar-cage",
                    "Entry points | ok | /usr/local/sbin/quillmar-cage-shell, "
                    "/usr/local/sbin/quillmar-lsphp83",
                    "Login shell | changed | added to /etc/shells",
                    "Group | changed | created quillmarcage",
                    "Directories | ok | /var/lib/quillmar/cage-root, /etc/quillmar/fpm, "
                    "/run/quillmar-fpm",
                    "MariaDB socket | changed | /run/mysqld/mysql.sock",
                    "SSH | changed | Match Group quillmarcage: no forwarding",
                    "Home directory list | changed | /home is 0711: accounts cannot list other "
                    "accounts",
                    "LiteSpeed | changed | external apps use /usr/local/sbin/quillmar-lsphpXY"));
    EXPECT_TRUE(rep.ready);
    EXPECT_FALSE(rep.enabled);
    EXPECT_THAT(
        n.scripted(),
        ElementsAre("systemctl daemon-reload", "systemctl is-active mariadb.service",
                    "systemctl stop mariadb.service", "systemctl enable mariadb.socket",
                    "systemctl restart mariadb.socket", "systemctl enable mariadb-unix.socket",
                    "systemctl restart mariadb-unix.socket", "systemctl start mariadb.service",
                    "systemctl reload sshd", "/usr/local/lsws/bin/lswsctrl restart"));

    for (const char* link : {"quillmar-cage-shell", "quillmar-lsphp83"}) {
      EXPECT_EQ(fs::read_symlink(fmt::format("/usr/local/sbin/{}", link)), "quillmar-cage");
    }
    EXPECT_FALSE(fs::exists("/usr/local/sbin/quillmar-lsphp10"));
    EXPECT_EQ(read_file("/etc/shells"),
              "/bin/sh\n/bin/bash\n/usr/local/sbin/quillmar-cage-shell\n");
    EXPECT_EQ(read_file("/etc/tmpfiles.d/quillmar-cage.conf"),
              "# Managed by Quillmar\n"
              "d /run/quillmar-fpm 0755 root root -\n"
              "d /run/mysqld 0755 mysql mysql -\n");
    EXPECT_TRUE(fs::is_directory("/var/lib/quillmar/cage-root"));
    EXPECT_TRUE(sys::GroupID("quillmarcage").ok());
    EXPECT_EQ(read_file("/etc/my.cnf.d/zz-quillmar-socket.cnf"),
              "# Managed by Quillmar: socket in its own directory so caged accounts can reach it\n"
              "[mysqld]\nsocket=/run/mysqld/mysql.sock\n"
              "[client]\nsocket=/run/mysqld/mysql.sock\n"
              "[client-mariadb]\nsocket=/run/mysqld/mysql.sock\n");
    std::string kept = sshd_old;
    while (kept.ends_with('\n')) kept.pop_back();
    EXPECT_EQ(read_file(kSshd), kept + "\n\n" + kBlock);
    EXPECT_EQ(modeOf(kSshd), 0600);
    EXPECT_EQ(read_file(lsws_conf),
              "extprocessor lsphp83 {\n  path /usr/local/sbin/quillmar-lsphp83\n}\n");
    EXPECT_EQ(read_file(lsws_conf + ".quillmar-bak"), lsws_old);
    EXPECT_EQ(modeOf(lsws_conf + ".quillmar-bak"), 0600);
    EXPECT_EQ(modeOf("/home"), 0711);

    // A second run finds everything in place and touches no file's content.
    std::map<std::string, std::string> before;
    for (const std::string& p :
         std::vector<std::string>{"/etc/shells", "/etc/tmpfiles.d/quillmar-cage.conf",
                                  "/etc/my.cnf.d/zz-quillmar-socket.cnf", kSshd, lsws_conf}) {
      before[p] = read_file(p);
    }
    n.run.clear_calls();
    rep = n.mgr->CageSetup(base::Context::background());
    EXPECT_TRUE(rep.ready);
    for (const auto& s : rep.steps) EXPECT_EQ(s.status, "ok") << s.name << ": " << s.detail;
    EXPECT_EQ(rep.steps.size(), 8u);
    EXPECT_EQ(rep.steps.back().detail, "nothing to change");
    EXPECT_THAT(n.scripted(), ElementsAre());
    EXPECT_EQ(moved, 1);
    for (const auto& [p, text] : before) EXPECT_EQ(read_file(p), text) << p;

    // The status sees the set-up; the caged accounts are counted.
    ASSERT_TRUE(n.store->PutAccount({.username = "alice", .uid = kAlice, .caged = true}).ok());
    ASSERT_TRUE(n.store->PutAccount({.username = "bob", .uid = kBob}).ok());
    CageReport status = n.mgr->CageStatus(base::Context::background());
    EXPECT_THAT(stepLines(status), ElementsAre("Cage helper | ok | /usr/local/sbin/quillmar-cage",
                                               "MariaDB socket | ok | /run/mysqld/mysql.sock",
                                               "SSH | ok | sshd configured"));
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.caged_accounts, 1);
  });
}

TEST(CageHost, SshStepRefusesInternalSftpAndRevertsAFailingTest) {
  onHost([] {
    struct Case {
      std::string config, detail;
    };
    const std::vector<Case> cases = {
        // sshd's own sftp server would run outside the cage: nothing is written.
        {"Port 22\nSubsystem  sftp\tinternal-sftp\n",
         "sshd uses 'Subsystem sftp internal-sftp', which would bypass the cage. Use "
         "/usr/libexec/openssh/sftp-server."},
        // sshd -t refuses the configuration with the block: the old bytes come back.
        {"Port 22\nNoSuchOption yes", "sshd -t failed, change reverted: sshd: exit status 255: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.detail);
      writeFile(kSshd, c.config);
      Node n;
      CageReport rep = n.mgr->CageSetup(base::Context::background());
      ASSERT_FALSE(rep.steps.empty());
      EXPECT_EQ(rep.steps.back().name, "SSH");
      EXPECT_EQ(rep.steps.back().status, "error");
      EXPECT_THAT(rep.steps.back().detail, StartsWith(c.detail));
      EXPECT_FALSE(rep.ready);
      EXPECT_EQ(read_file(kSshd), c.config);
      EXPECT_THAT(n.scripted(), ElementsAre());
    }
  });
}

TEST(CageHost, SwitchRefusedAfterAFailedSetupThenOnAndOff) {
  Node n;
  n.useHelper(n.dir.sub("quillmar-cage"));  // missing
  ASSERT_TRUE(n.store->PutAccount({.username = "alice", .uid = kAlice, .caged = true}).ok());
  auto [rep, err] = n.mgr->SetCage(base::Context::background(), true);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "cage setup failed; nothing was changed for accounts");
  EXPECT_THAT(stepLines(rep),
              ElementsAre(fmt::format("Cage helper | error | cage helper {} is missing: run the "
                                      "cage setup first. Update the agent with install.sh.",
                                      n.helper)));
  EXPECT_FALSE(n.store->Settings().cage);
  EXPECT_EQ(n.rebuild.runs, 0);
  EXPECT_THAT(n.run.argv_lines(), ElementsAre());

  // Off needs no set-up: the setting is stored, every account rebuilt and the failures listed.
  ASSERT_TRUE(n.store->UpdateSettings([](auto& s) { s.cage = true; }).ok());
  auto off = n.mgr->SetCage(base::Context::background(), false);
  EXPECT_FALSE(off.error.has_value());
  EXPECT_FALSE(n.store->Settings().cage);
  EXPECT_EQ(n.rebuild.runs, 1);
  EXPECT_EQ(json::encode(off.value),
            R"({"enabled":false,"ready":false,"steps":null,"caged_accounts":1,)"
            R"("errors":["bob: useradd failed"]})");
}

TEST(CageHost, EnableAfterSetupStoresTheSettingAndRebuilds) {
  onHost([] {
    Node n;
    ASSERT_TRUE(n.store->PutAccount({.username = "alice", .uid = kAlice, .caged = true}).ok());
    auto [rep, err] = n.mgr->SetCage(base::Context::background(), true);
    EXPECT_FALSE(err.has_value()) << err->message();
    EXPECT_TRUE(rep.enabled);
    EXPECT_TRUE(rep.ready);
    EXPECT_FALSE(rep.steps.empty());
    EXPECT_TRUE(n.store->Settings().cage);
    EXPECT_EQ(n.rebuild.runs, 1);
    EXPECT_EQ(rep.caged_accounts, 1);
    EXPECT_THAT(rep.errors, ElementsAre("bob: useradd failed"));
  });
}

// The shared database server is started before a test enters its private mount namespace.
class StartDatabaseFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    if (quillmar::testing::is_root()) (void)quillmar::testing::MariaDBServer::Shared();
  }
};
[[maybe_unused]] ::testing::Environment* const kStartDatabaseFirst =
    ::testing::AddGlobalTestEnvironment(new StartDatabaseFirst);

// A node laid out as Debian's MariaDB is (its configuration in /etc/mysql, no /etc/my.cnf.d, the
// server's socket /run/mysqld/mysqld.sock): the set-up finds the socket in the server's own
// configuration, the cage reaches it, and caged PHP connects to the server with its built-in
// socket path.
TEST(CageHost, ProbeInsideARealCage) {
  auto* db = quillmar::testing::MariaDBServer::Shared();
  if (db == nullptr) GTEST_SKIP() << quillmar::testing::MariaDBServer::SkipReason();
  if (!fs::exists("/usr/bin/my_print_defaults") || !fs::exists("/usr/bin/php")) {
    GTEST_SKIP() << "needs mariadb-server and php-cli";
  }
  const std::string db_dir = fs::path(db->Socket()).parent_path();
  onHost([&] {
    fs::create_directories("/run/mysqld");
    ASSERT_TRUE(must_run({"/usr/bin/mount", "--bind", db_dir, "/run/mysqld"}));
    ASSERT_TRUE(fs::exists("/run/mysqld/mysqld.sock"));
    fs::remove_all("/etc/my.cnf.d");
    fs::remove("/etc/my.cnf");
    fs::remove("/etc/mysql/my.cnf");  // a link into /etc/alternatives on Debian
    writeFile("/etc/mysql/my.cnf",
              "[mysqld]\nsocket = /var/run/mysqld/other.sock\n"
              "[server]\nsocket = /run/mysqld/mysqld.sock\n");
    const std::string ids = std::to_string(kAlice);
    if (!must_run({"/usr/sbin/groupadd", "-g", ids, "alice"}) ||
        !must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d", "/home/alice", "-s",
                   "/bin/bash", "alice"})) {
      return;
    }
    for (auto [dir, mode] : {std::pair{"/home/alice", 0711}, {"/home/alice/tmp", 01777}}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir, kAlice, kAlice), 0);
      ASSERT_EQ(::chmod(dir, mode), 0);
    }
    fs::create_directories("/home/bob");
    Node n;
    CageReport rep = n.mgr->CageSetup(base::Context::background());
    ASSERT_TRUE(rep.ready) << ::testing::PrintToString(stepLines(rep));
    EXPECT_THAT(stepLines(rep),
                ::testing::Contains("MariaDB socket | ok | /run/mysqld/mysqld.sock"));
    EXPECT_EQ(fs::read_symlink("/var/lib/mysql/mysql.sock"), "/run/mysqld/mysqld.sock");
    EXPECT_THAT(stepLines(n.mgr->CageStatus(base::Context::background())),
                ::testing::Contains("MariaDB socket | ok | /run/mysqld/mysqld.sock"));
    model::Account alice{.username = "alice", .uid = kAlice, .home = "/home/alice", .caged = true};
    ASSERT_TRUE(n.store->PutAccount(alice).ok());
    ASSERT_TRUE(n.store->PutAccount({.username = "bob", .uid = kBob}).ok());
    ASSERT_TRUE(n.accounts->cageEntry(true, alice).ok());

    auto probe = n.mgr->CageTest(base::Context::background(), "alice");
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    const auto& a = probe->answers;
    EXPECT_EQ(a.at("uid"), ids);
    EXPECT_EQ(a.at("homes"), "alice");
    EXPECT_EQ(a.at("shadow"), "hidden");
    EXPECT_EQ(a.at("rootfs"), "read-only");
    EXPECT_EQ(a.at("tmp"), "writable");
    EXPECT_EQ(a.at("system"), "hidden");
    EXPECT_THAT(a.at("users"), HasSubstr("alice"));
    EXPECT_EQ(a.at("mysql"), "reachable");
    EXPECT_TRUE(probe->pass);

    // PHP in the cage reaches the server by its built-in socket path, and through the cage's
    // client configuration: the server answers (it refuses the unknown user).
    for (const char* sock : {"", "/var/lib/mysql/mysql.sock"}) {
      execx::OS os;
      auto php = os.Run(
          base::Context::background(),
          {.Name = kLauncher,
           .Args = {"run", "alice", "--", "/usr/bin/php", "-n", "-d", "extension=mysqlnd", "-d",
                    "extension=mysqli", "-r",
                    fmt::format(
                        "mysqli_report(MYSQLI_REPORT_OFF); $c = @mysqli_connect('localhost', "
                        "'nobody_here', 'x', '', 0, '{}'); echo mysqli_connect_error();",
                        sock)},
           .Timeout = std::chrono::seconds(30)});
      EXPECT_THAT(php.value.Stdout, HasSubstr("Access denied for user 'nobody_here'"))
          << sock << ": " << php.value.Stdout << php.value.Stderr;
    }

    for (auto [name, want] :
         {std::pair{"carol", "account carol is not on this node"}, {"bob", "bob is not caged"}}) {
      n.run.clear_calls();
      auto r = n.mgr->CageTest(base::Context::background(), name);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), want);
      EXPECT_THAT(n.run.argv_lines(), ElementsAre());
    }
  });
}

TEST(CageHost, ProbeAnswersDecideThePass) {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->PutAccount({.username = "alice", .uid = kAlice, .caged = true}).ok());
  FakeRebuild rebuild;
  CageHost mgr(env, **store, rebuild);
  const std::string good = fmt::format(
      "uid={}\nhomes=alice \nusers=root alice \nshadow=hidden\nprocesses=3\n"
      "rootfs=read-only\ntmp=writable\nmysql=reachable\nsystem=hidden\n",
      kAlice);
  struct Case {
    std::string out;
    bool pass;
  };
  const std::vector<Case> cases = {
      {good, true},
      {good + "mysql=not reachable\n", false},  // the node runs MariaDB: the cage must reach it
      {good + "system=visible\n", false},       // a later answer wins: /root shows
      {good + "homes=alice bob \n", false},     // another home is listed
      {good + fmt::format("uid = {}\nnoise\n", kAlice), true},  // a key with a blank is another key
      {good + "uid=0\n", false},
      {"homes=alice\nshadow=hidden\nrootfs=read-only\nsystem=hidden\n", false},  // no uid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    run.on("/usr/local/sbin/quillmar-cage", {"run", "alice", "--", "/bin/bash", "-c"},
           Reply{c.out});
    auto probe = mgr.CageTest(base::Context::background(), "alice");
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->pass, c.pass);
  }
  EXPECT_EQ(run.calls().back().Timeout, std::chrono::seconds(30));

  // Without MariaDB on the node there is nothing to reach.
  run.on("getent", {"passwd", "mysql"}, Reply{"", "", 2});
  run.on("/usr/local/sbin/quillmar-cage", {"run", "alice", "--", "/bin/bash", "-c"},
         Reply{good + "mysql=not reachable\n"});
  auto without = mgr.CageTest(base::Context::background(), "alice");
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->pass);

  run.on("/usr/local/sbin/quillmar-cage", {"run"}, Reply{"", "cage: refused", 1});
  auto r = mgr.CageTest(base::Context::background(), "alice");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "/usr/local/sbin/quillmar-cage: exit status 1: cage: refused");
}

}  // namespace
}  // namespace quillmar::accounts
