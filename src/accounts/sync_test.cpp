// The account sync and removal on a private node: real useradd, usermod, chpasswd, userdel,
// getent and nginx -t in a private mount namespace; systemctl and quota tools through the
// recording runner, whose record gives the order of the steps. The processes of a test account's
// uid are ended for real.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "accounts/account_uids.h"
#include "accounts/accounts.h"
#include "accounts/shield_sites.h"
#include "accounts/test_support.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/deep_nest.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/process_chain.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A SHA-512 crypt hash.
const std::string kHash =
    "$6$Qm7salt1$dTgJ7uqZ637U3KX8UGtMuAEcXivUbw2xKLoN1hIQPnwj/"
    "AnUs4Jrj90ZfDtHEkLinwMcPilhZnBNUe452XefT/";
const std::string kConf = "/etc/nginx/conf.d/quillmar_alice.conf";

std::string syncErrText(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}
template <class T>
std::string syncErrText(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

// A subscriber that writes down what it heard, one line per event, into log (its own by
// default), each line led by its name.
struct Recorder final : Subscriber {
  explicit Recorder(std::string name = "", std::vector<std::string>* shared = nullptr)
      : name(std::move(name)), log(shared != nullptr ? shared : &events) {}
  std::string name;
  std::vector<std::string> events;
  std::vector<std::string>* log;
  int db_hosts = 0;
  void OnCreated(const base::Context&, const model::Account& a) override {
    log->push_back(name + "created " + a.username);
  }
  void OnSynced(const base::Context&, const model::Account& a) override {
    log->push_back(name + "synced " + a.username);
  }
  void OnDeleted(const base::Context&, std::string_view user) override {
    log->push_back(name + "deleted " + std::string(user));
  }
  void OnDBHosts(const base::Context&, const model::Account& a) override {
    ++db_hosts;
    log->push_back(
        fmt::format("{}db_hosts {} [{}]", name, a.username, base::join(a.db_hosts, ",")));
  }
  void OnRebuilt(const base::Context&) override { log->push_back(name + "rebuilt"); }
};

// Programs that really run inside the namespace; the rest answer from the recording runner.
const std::set<std::string, std::less<>> kSyncReal = {"useradd", "usermod", "userdel", "chpasswd",
                                                      "getent",  "nginx",   "rm"};

struct SyncNode {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestManager> mgr;
  config::Config cfg;
  std::set<std::string, std::less<>> real;  // more programs that run for real
  bool fail_test = false;                   // nginx -t fails
  int passing_tests = -1;  // when not negative: nginx -t passes this many more times, then fails
  std::chrono::milliseconds settle_pause{0};  // of the managers openStore makes

  void setUp(config::Config c) {
    run.run_for_real([this](const execx::Cmd& cmd) {
      if (cmd.Name == "nginx" && cmd.Args == std::vector<std::string>{"-t"}) {
        if (fail_test || passing_tests == 0) return false;
        if (passing_tests > 0) --passing_tests;
      }
      return kSyncReal.contains(cmd.Name) || real.contains(cmd.Name);
    });
    run.on("nginx", {"-t"}, {"", "nginx: [emerg] planted failure", 1});
    execx::OS os;
    (void)os.Run(base::Context::background(), {.Name = "groupadd", .Args = {"nginx"}});
    std::error_code ec;
    fs::remove("/etc/nginx/sites-enabled/default", ec);
    fs::create_directories("/var/log/quillmar/domlogs", ec);
    cfg = std::move(c);
    if (cfg.home_base.empty()) cfg.home_base = "/home";
    openStore();
    ASSERT_TRUE(
        store->UpdateSettings([](model::NodeSettings& ns) { ns.web_server = "nginx"; }).ok());
  }
  // Opens the store, again after the first time, and a manager on it.
  void openStore() {
    mgr.reset();
    store.reset();
    auto s = state::Store::Open(env, stateDir() + "/state.json");
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    mgr = std::make_unique<TestManager>(env, cfg, *store,
                                        Options{.socket_wait = std::chrono::milliseconds(0),
                                                .settle_pause = settle_pause,
                                                .cage_config = dir.sub("cage.json")});
  }
  std::string stateDir() const { return dir.sub("state"); }
  // The store's next change fails: it is opened again, so that no journal is open yet, and its
  // directory is made read-only. thawStore undoes it.
  void freezeStore() {
    openStore();
    const std::string d = stateDir();
    ASSERT_EQ(::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, d.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  void thawStore() { ASSERT_EQ(::umount2(stateDir().c_str(), MNT_DETACH), 0); }

  // The commands run since the last call, without the user look-ups.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& l : run.argv_lines()) {
      if (!l.starts_with("getent ")) out.push_back(l);
    }
    run.clear_calls();
    return out;
  }
  bool userExists(const std::string& name) {
    execx::OS os;
    return os.Run(base::Context::background(), {.Name = "getent", .Args = {"passwd", name}}).ok();
  }
};

void onSyncNode(const std::function<void(SyncNode&)>& body, config::Config cfg = {}) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) {
    GTEST_SKIP() << "needs nginx and useradd";
  }
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/opt", "/var/log/nginx", "/var/log/quillmar",
                 "/var/lib/quillmar", "/var/spool/cron", "/var/spool/quillmar-learn",
                 "/usr/local/sbin"},
       .keep = {"/etc"}},
      [&] {
        // The node's System V IPC objects are the namespace's own too: a removal or a uid choice
        // sees only the test's.
        if (::unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) {
          ADD_FAILURE() << "unshare(CLONE_NEWNET | CLONE_NEWIPC)";
          return;
        }
        // The folders every user may write to, and the mail spool, are the namespace's own: a
        // new account's uid is chosen by what lies there. (The staged copy of /etc lies in the
        // machine's /tmp until the namespace is set up, so these are mounted here.)
        for (const auto& [dir, mode] :
             std::vector<std::pair<std::string, std::string>>{{"/tmp", "1777"},
                                                              {"/var/tmp", "1777"},
                                                              {"/dev/shm", "1777"},
                                                              {"/var/mail", "2775"},
                                                              {"/var/lib/php/sessions", "1733"}}) {
          if (::access(dir.c_str(), F_OK) != 0) continue;
          if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("mode=" + mode).c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs on " << dir;
            return;
          }
        }
        // Users made here get ids no process of another test binary runs as: userdel refuses a
        // user while any process of its uid runs, and other tests run programs as uids near 1000.
        {
          std::string defs;
          for (const auto& line : base::split(read_file("/etc/login.defs"), "\n")) {
            if (!line.starts_with("UID_MIN") && !line.starts_with("GID_MIN")) defs += line + "\n";
          }
          defs += "UID_MIN 46000\nGID_MIN 46000\n";
          std::ofstream("/etc/login.defs", std::ios::trunc) << defs;
        }
        // The copy of /etc holds the pools of the machine's own accounts where the node has been
        // run: the test's node has none of them.
        {
          std::error_code ec;
          for (const auto& v : std::filesystem::directory_iterator("/etc/opt/remi", ec)) {
            std::filesystem::remove_all(v.path() / "php-fpm.d", ec);
          }
        }
        // A standalone agent on this machine leaves its unit drop-ins in the /etc copied here;
        // this node starts without them.
        for (const auto& unit : std::filesystem::directory_iterator("/etc/systemd/system")) {
          if (unit.path().extension() != ".d") continue;
          for (const auto& f : std::filesystem::directory_iterator(unit.path())) {
            if (f.path().filename().string().starts_with("quillmar-")) std::filesystem::remove(f);
          }
        }
        SyncNode n;
        n.setUp(cfg);
        if (!::testing::Test::HasFatalFailure()) body(n);
      });
}

model::Account alice(std::vector<std::string> domains = {"example.com"}) {
  model::Account a;
  a.username = "alice";
  a.php_version = "8.2";
  a.password_hash = kHash;
  for (auto& d : domains) a.sites.push_back(model::Site{.domain = std::move(d)});
  return a;
}

const base::Context& syncBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

TEST(Sync, NewAccountStepOrder) {
  onSyncNode([](SyncNode& n) {
    auto got = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(got), "");
    const auto uid = got->uid;
    EXPECT_GE(uid, 1000);
    EXPECT_EQ(got->home, "/home/alice");
    EXPECT_THAT(
        n.steps(),
        ElementsAre(
            fmt::format("useradd -m -d /home/alice -s /sbin/nologin -U -K UMASK=0077 -u {} alice",
                        uid),
            "chpasswd -e",
            fmt::format("systemctl set-property user-{}.slice CPUQuota= "
                        "MemoryMax=infinity TasksMax=infinity",
                        uid),
            // The version's first pool brings its open-file limit: a start, not a reload.
            "systemctl daemon-reload", "systemctl enable php82-php-fpm",
            "systemctl restart php82-php-fpm", "nginx -v", "nginx -t", "systemctl reload nginx"));
    // The hash reaches chpasswd on standard input, never in an argument.
    for (const auto& c : n.run.calls()) {
      if (c.Name == "chpasswd") {
        EXPECT_EQ(c.Stdin, "alice:" + kHash + "\n");
      }
    }
    EXPECT_THAT(read_file("/etc/shadow"), HasSubstr("alice:" + kHash + ":"));
    EXPECT_TRUE(fs::exists(kConf));
    EXPECT_TRUE(fs::exists("/etc/opt/remi/php82/php-fpm.d/alice.conf"));
    ASSERT_TRUE(n.store->Account("alice"));
    EXPECT_EQ(n.store->Account("alice")->uid, uid);

    // The same record again: no password, no test and no reload.
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    for (const auto& s : n.steps()) {
      EXPECT_FALSE(s.starts_with("chpasswd") || s.starts_with("nginx") ||
                   s.starts_with("systemctl reload nginx"))
          << s;
    }
  });
}

TEST(Sync, RecordUIDAndForeignUser) {
  // A uid below 1000 in the record is no wish: the node picks one (the first of its range here).
  const int uid = quillmar::testing::free_id();
  for (const std::int64_t asked : {std::int64_t{999}, std::int64_t{uid}}) {
    SCOPED_TRACE(asked);
    onSyncNode([&](SyncNode& n) {
      auto a = alice();
      a.uid = asked;
      auto got = n.mgr->Sync(syncBg(), a);
      ASSERT_EQ(syncErrText(got), "");
      const std::int64_t want = asked >= 1000 ? asked : 46000;
      EXPECT_EQ(
          n.steps()[0],
          fmt::format("useradd -m -d /home/alice -s /sbin/nologin -U -K UMASK=0077 -u {} alice",
                      want));
      EXPECT_EQ(got->uid, want);
    });
  }
  // A uid outside the accounts' range is refused before anything is made: the node's guards know
  // accounts by that range.
  for (const std::int64_t asked :
       {std::int64_t{65534}, std::int64_t{2147483648}, std::int64_t{3000000000}}) {
    SCOPED_TRACE(asked);
    onSyncNode([&](SyncNode& n) {
      auto a = alice();
      a.uid = asked;
      EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), a)),
                fmt::format("uid {} is outside the accounts' range (1000 to 2147483647, not 65534)",
                            asked));
      EXPECT_THAT(n.steps(), ElementsAre());
      EXPECT_FALSE(n.store->Account("alice"));
    });
  }
  onSyncNode([](SyncNode& n) {
    execx::OS os;
    ASSERT_TRUE(os.Run(syncBg(), {.Name = "useradd", .Args = {"-M", "bob"}}).ok());
    auto b = alice();
    b.username = "bob";
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), b)),
              "system user bob exists but is not managed by Quillmar");
    EXPECT_THAT(n.steps(), ElementsAre());
    EXPECT_FALSE(n.store->Account("bob"));
  });
}

// An account gives an FTP login a name no account bears yet; a new account of that name is then
// refused, and nothing of it is made, until the login is gone. The account's own login of its
// name (one left in its home) does not stand in its way.
TEST(Sync, NewAccountWhoseNameAnotherAccountsFTPLoginHolds) {
  if (::access("/usr/bin/pure-pw", X_OK) != 0) GTEST_SKIP() << "pure-pw is not installed";
  onSyncNode([](SyncNode& n) {
    std::filesystem::remove_all("/etc/pure-ftpd");
    std::filesystem::create_directories("/etc/pure-ftpd");
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    const model::Account stored_alice = *n.store->Account("alice");
    execx::OS os;
    sys::Env env{os};
    ftp::Manager ftp{env, n.store.get()};
    auto made = ftp.Create(syncBg(), stored_alice, 0, "bob", "password1", "");
    ASSERT_TRUE(made) << made.error().message();
    (void)n.steps();

    auto b = alice({"bob.example"});
    b.username = "bob";
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), b)),
              "user name bob is taken by the ftp login \"bob\" of /home/alice");
    EXPECT_THAT(n.steps(), ElementsAre());
    EXPECT_FALSE(n.userExists("bob"));
    EXPECT_FALSE(fs::exists("/home/bob"));
    EXPECT_FALSE(n.store->Account("bob"));
    EXPECT_EQ(*ftp.List(syncBg(), "/home/alice"),
              (std::vector<ftp::Login>{{"bob", "/home/alice"}}));
    // alice's own syncs go on.
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");

    ASSERT_TRUE(ftp.Delete(syncBg(), "/home/alice", "bob"));
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), b)), "");
    const model::Account stored_bob = *n.store->Account("bob");
    made = ftp.Create(syncBg(), stored_bob, 0, "bob", "password1", "");
    ASSERT_TRUE(made) << made.error().message();
    // A login left in the home of a removed account of the name does not stop it coming back.
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "bob")), "");
    auto left = ftp.Find("bob");
    ASSERT_TRUE(left && *left);
    EXPECT_EQ((*left)->dir, "/home/bob");
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), b)), "");
  });
}

TEST(Sync, FailedWebTestUndoesNewAccount) {
  onSyncNode([](SyncNode& n) {
    n.fail_test = true;
    auto got = n.mgr->Sync(syncBg(), alice());
    EXPECT_THAT(syncErrText(got), HasSubstr("nginx config test failed, changes rolled back"));
    EXPECT_FALSE(n.userExists("alice"));
    EXPECT_FALSE(fs::exists("/home/alice"));
    EXPECT_FALSE(fs::exists(kConf));
    EXPECT_FALSE(fs::exists("/etc/opt/remi/php82/php-fpm.d/alice.conf"));
    EXPECT_FALSE(n.store->Account("alice"));
    auto steps = n.steps();
    EXPECT_THAT(steps, ::testing::Contains("userdel -r alice"));
  });
}

// The stored accounts a sync checks names against are the store's: a record put there by
// someone else counts, and the record of a sync that failed before it was stored does not.
TEST(Sync, OwnershipFollowsTheStore) {
  onSyncNode([](SyncNode& n) {
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))), "");
    model::Account bob = alice({"two.example"});
    bob.username = "bob";
    ASSERT_TRUE(n.store->PutAccount(bob));
    model::Account carol = alice({"www.two.example"});
    carol.username = "carol";
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), carol)),
              "domain www.two.example conflicts with domain ownership by bob on this node");

    // alice takes three.example, but the web server refuses her files: the name stays free.
    n.fail_test = true;
    EXPECT_THAT(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example", "three.example"}))),
                HasSubstr("config test failed"));
    n.fail_test = false;
    carol.sites = {model::Site{.domain = "three.example"}};
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), carol)), "");
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example", "three.example"}))),
              "domain three.example conflicts with domain ownership by carol on this node");
    // alice's stored record is the one before the refused change.
    EXPECT_EQ(n.store->Account("alice")->sites.size(), 1u);
  });
}

TEST(Sync, SitesShrink) {
  onSyncNode([](SyncNode& n) {
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example", "two.example"}))), "");
    const std::string before = read_file(kConf);
    ASSERT_THAT(before, HasSubstr("two.example"));

    // A failed test puts the removed site back with everything else; the stored record stays.
    n.fail_test = true;
    EXPECT_THAT(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))),
                HasSubstr("config test failed"));
    EXPECT_EQ(read_file(kConf), before);
    EXPECT_EQ(n.store->Account("alice")->sites.size(), 2u);
    EXPECT_TRUE(n.userExists("alice"));

    n.fail_test = false;
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))), "");
    EXPECT_THAT(read_file(kConf), HasSubstr("one.example"));
    EXPECT_THAT(read_file(kConf), ::testing::Not(HasSubstr("two.example")));
    EXPECT_EQ(n.store->Account("alice")->sites.size(), 1u);
  });
}

// A store write that fails once the web server took the record: the web configuration is put
// back as the store held it.
TEST(Sync, FailedStoreWritePutsTheWebBack) {
  const auto journal = [](SyncNode& n) {
    return "open " + n.stateDir() + "/state.json.journal: read-only file system";
  };
  struct Case {
    std::string name;
    int passing_tests;  // of nginx -t, after the store froze
    bool rollback_fails;
  };
  for (const auto& c :
       std::vector<Case>{{"rollback passes", -1, false}, {"rollback's test fails", 1, true}}) {
    SCOPED_TRACE(c.name);
    // An existing account gaining a site.
    onSyncNode([&](SyncNode& n) {
      ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))), "");
      const std::string before = read_file(kConf);
      n.freezeStore();
      n.passing_tests = c.passing_tests;
      const std::string err =
          syncErrText(n.mgr->Sync(syncBg(), alice({"one.example", "two.example"})));
      if (c.rollback_fails) {
        EXPECT_THAT(err, ::testing::StartsWith("store account: " + journal(n) +
                                               "; vhost rollback failed: "));
        EXPECT_THAT(err, HasSubstr("nginx config test failed, changes rolled back"));
      } else {
        EXPECT_EQ(err, journal(n));
        EXPECT_EQ(read_file(kConf), before);
      }
      EXPECT_TRUE(n.userExists("alice"));
      n.thawStore();
    });
  }
  // A new account: its web configuration goes; the account itself stays, as the store holds its
  // record in memory.
  onSyncNode([&](SyncNode& n) {
    n.freezeStore();
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), journal(n));
    EXPECT_FALSE(fs::exists(kConf));
    EXPECT_TRUE(n.userExists("alice"));
    EXPECT_THAT(n.steps(), ::testing::Not(::testing::Contains("userdel -r alice")));
    n.thawStore();
  });
}

// The pause before the old PHP pools go ends with the job.
TEST(Sync, SettlePauseEndsWithTheContext) {
  onSyncNode([](SyncNode& n) {
    ASSERT_TRUE(
        n.store->UpdateSettings([](model::NodeSettings& s) {
                 s.php_versions = {"8.2", "8.3"};
               })
            .ok());
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    n.settle_pause = std::chrono::hours(1);
    n.openStore();
    auto a = alice();
    a.php_version = "8.3";  // the pool of 8.2 goes
    // Long enough for the steps before the pause on a slow machine.
    const auto ctx = syncBg().with_timeout(std::chrono::seconds(3));
    auto got = n.mgr->Sync(ctx, a);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), base::errc::deadline)) << got.error().message();
    EXPECT_EQ(n.store->Account("alice")->php_version, "8.3");  // stored before the pause
  });
}

TEST(Sync, SuspendAndResume) {
  onSyncNode([](SyncNode& n) {
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    (void)n.steps();
    auto a = alice();
    a.suspended = true;
    struct Step {
      bool suspended;
      std::vector<std::string> want;  // the suspension commands, in order
    };
    const std::vector<Step> plan = {
        {true, {"usermod -L -e 1 alice"}},
        {true, {}},
        {false, {"usermod -e  alice", "chpasswd -e"}},
        {false, {}},
    };
    for (const auto& s : plan) {
      SCOPED_TRACE(s.suspended);
      a.suspended = s.suspended;
      ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), a)), "");
      std::vector<std::string> got;
      for (const auto& l : n.steps()) {
        if (l.starts_with("usermod") || l.starts_with("pkill") || l.starts_with("chpasswd")) {
          got.push_back(l);
        }
      }
      EXPECT_THAT(got, ElementsAreArray(s.want));
    }
  });
}

TEST(Sync, CageExemptOnCagedNode) {
  onSyncNode([](SyncNode& n) {
    ASSERT_TRUE(n.store->UpdateSettings([](model::NodeSettings& s) { s.cage = true; }).ok());
    auto a = alice();
    a.cage_exempt = true;
    a.caged = true;  // what the caller sends is replaced
    // An entry left from when the account was caged goes at the end of the run.
    auto entry = a;
    entry.home = "/home/alice";
    entry.uid = 4321;
    ASSERT_EQ(syncErrText(n.mgr->cageEntry(true, entry)), "");
    ASSERT_THAT(read_file(n.mgr->cageConfigPath), HasSubstr("alice"));
    auto got = n.mgr->Sync(syncBg(), a);
    ASSERT_EQ(syncErrText(got), "");
    EXPECT_FALSE(got->caged);
    EXPECT_FALSE(n.store->Account("alice")->caged);
    EXPECT_THAT(read_file(n.mgr->cageConfigPath), ::testing::Not(HasSubstr("alice")));
  });
}

TEST(Delete, StepOrderAndRefusals) {
  onSyncNode([](SyncNode& n) {
    EXPECT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")),
              "account alice is not managed on this node");
    EXPECT_THAT(syncErrText(n.mgr->Delete(syncBg(), "root")), ::testing::Not(""));
    EXPECT_THAT(n.steps(), ElementsAre());

    auto a = alice({"one.example", "two.example"});
    a.sites[0].aliases = {"alias.example"};
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), a)), "");
    (void)n.steps();
    Recorder heard;
    n.mgr->Subscribe(heard);
    const int& hook = heard.db_hosts;
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    const std::string db = "mariadb --batch --skip-column-names --connect-timeout=10";
    EXPECT_THAT(
        n.steps(),
        ElementsAre(
            "nginx -t", "systemctl reload nginx", "systemctl disable --now php82-php-fpm",
            "systemctl reset-failed php82-php-fpm",
            "systemctl reset-failed quillmar-fpm-alice-php82.service", "systemctl daemon-reload",
            "rm -rf -- /etc/quillmar/apps/alice /run/quillmar-apps/alice",
            "rm -rf -- /etc/quillmar/fpm/alice", "pure-pw list", db, db, db, db, db,
            "crontab -r -u alice", "userdel -r alice", "rm -rf -- /etc/quillmar/ssl/one.example",
            "rm -f -- /etc/quillmar/ssl-custom/one.example",
            "rm -rf -- /etc/quillmar/ssl/two.example",
            "rm -f -- /etc/quillmar/ssl-custom/two.example",
            "rm -rf -- /etc/quillmar/php-ini/alice"));
    EXPECT_FALSE(n.userExists("alice"));
    EXPECT_FALSE(fs::exists("/home/alice"));
    EXPECT_FALSE(fs::exists(kConf));
    EXPECT_FALSE(fs::exists("/etc/opt/remi/php82/php-fpm.d/alice.conf"));
    EXPECT_FALSE(n.store->Account("alice"));
    EXPECT_EQ(hook, 0);  // no remote database hosts
  });
}

// A home holding a nest of folders deeper than any recursive removal goes with its account; a
// removal that stopped once the system user was gone (the record still stored) is finished by the
// next one instead of failing on the missing user.
TEST(Delete, DeepHomeAndHalfDoneRemoval) {
  onSyncNode([](SyncNode& n) {
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    quillmar::testing::make_nest("/home/alice/public_html", quillmar::testing::kDeepNest, "leaf",
                                 "x");
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    EXPECT_FALSE(n.userExists("alice"));
    EXPECT_FALSE(fs::exists("/home/alice"));
    EXPECT_FALSE(n.store->Account("alice"));

    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    execx::OS os;
    ASSERT_TRUE(os.Run(syncBg(), {.Name = "userdel", .Args = {"alice"}}).ok());
    ASSERT_TRUE(fs::exists("/home/alice/public_html"));
    (void)n.steps();
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    EXPECT_THAT(n.steps(), ::testing::Not(::testing::Contains(HasSubstr("userdel"))));
    EXPECT_FALSE(fs::exists("/home/alice"));
    EXPECT_FALSE(n.store->Account("alice"));
  });
}

// A new account without a uid of its own never gets one that a stored account still holds (its
// system user gone) or that owns a home left in /home; one that asks for a stored account's uid is
// refused.
TEST(Sync, NewUIDNeverOneStillHeld) {
  onSyncNode([](SyncNode& n) {
    auto a = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(a), "");
    execx::OS os;
    ASSERT_TRUE(os.Run(syncBg(), {.Name = "userdel", .Args = {"alice"}}).ok());
    const auto stray = static_cast<uid_t>(a->uid + 1);
    ASSERT_EQ(::mkdir("/home/stray", 0700), 0);
    ASSERT_EQ(::chown("/home/stray", stray, stray), 0);

    auto b = alice({"bob.example"});
    b.username = "bob";
    auto got = n.mgr->Sync(syncBg(), b);
    ASSERT_EQ(syncErrText(got), "");
    EXPECT_NE(got->uid, a->uid);
    EXPECT_NE(got->uid, a->uid + 1);
    EXPECT_GE(got->uid, 46000);
    // Nor when the record asks for it.
    auto c = alice({"carol.example"});
    c.username = "carol";
    c.uid = a->uid;
    EXPECT_EQ(syncErrText(n.mgr->Sync(syncBg(), c)),
              fmt::format("uid {} belongs to account alice", a->uid));
    EXPECT_FALSE(n.userExists("carol"));
  });
}

// Runs body in a child process as uid (with a group of the same number); true when it returned
// true. The body makes files as the user would, with plain system calls.
bool asUser(int uid, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::umask(0);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool putFile(const char* path, mode_t mode = 0644, std::string_view data = "data\n") {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

constexpr std::string_view kSecret = "SECRET\n";
constexpr int kSecretValue = 7;  // a semaphore's

// The argument semctl takes, which callers define.
union SemArg {
  int val;
  struct semid_ds* buf;
};

// Makes a System V IPC object of kind ('m' shared memory, 'q' message queue, 's' semaphore set)
// with mode 0600 holding kSecret (a semaphore: kSecretValue) and hands it to owner when owner is
// not negative: its creator stays the caller.
bool makeIPC(char kind, int owner = -1) {
  const auto hand = [owner](struct ipc_perm& perm, const std::function<int(int)>& ctl) {
    if (ctl(IPC_STAT) != 0) return false;
    if (owner < 0) return true;
    perm.uid = static_cast<uid_t>(owner);
    return ctl(IPC_SET) == 0;
  };
  if (kind == 'm') {
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    void* p = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    std::memcpy(p, kSecret.data(), kSecret.size());
    struct shmid_ds ds {};
    return ::shmdt(p) == 0 && hand(ds.shm_perm, [&](int cmd) { return ::shmctl(id, cmd, &ds); });
  }
  if (kind == 'q') {
    struct {
      long mtype = 1;
      char text[16] = {};
    } msg;
    std::memcpy(msg.text, kSecret.data(), kSecret.size());
    const int id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    struct msqid_ds ds {};
    return id >= 0 && ::msgsnd(id, &msg, kSecret.size(), 0) == 0 &&
           hand(ds.msg_perm, [&](int cmd) { return ::msgctl(id, cmd, &ds); });
  }
  const int id = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  struct semid_ds ds {};
  return id >= 0 && ::semctl(id, 0, SETVAL, SemArg{.val = kSecretValue}) == 0 &&
         hand(ds.sem_perm, [&](int cmd) { return ::semctl(id, 0, cmd, SemArg{.buf = &ds}); });
}

// The ids of the System V IPC objects of kind ("shm", "msg", "sem") of this IPC namespace.
std::vector<int> ipcIDs(const std::string& kind) {
  std::vector<int> out;
  const auto lines = base::split(read_file("/proc/sysvipc/" + kind), "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (const auto f = base::fields(lines[i]); f.size() > 1) out.push_back(std::stoi(f[1]));
  }
  return out;
}

// Every path below dir (links not followed) owned by uid.
std::set<std::string> ownedBy(const std::string& dir, int uid) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && static_cast<int>(st.st_uid) == uid) {
      out.insert(it->path().string());
    }
  }
  return out;
}

// A file of an account in a folder of another user, deep down; files of it in the node's drop
// folders (made by makeDropFolders): a PHP session in Remi's session folder and in one that only a
// PHP ini file names, a message waiting to be learned as spam; its POSIX message queue; and what
// each kind of its System V IPC objects holds. Each true when the caller reads kSecret there (a
// message queue: may receive its message).
constexpr const char* kLeftFile = "/tmp/vshared/deep/deeper/e600";
constexpr std::array<const char*, 3> kDropFiles = {
    "/var/opt/remi/php82/lib/php/session/sess_qold",
    "/var/opt/qm-sessions/a/sess_qold",
    "/var/spool/quillmar-learn/spam.1700000000.123.abcd.eml",
};
constexpr const char* kLeftQueue = "/qold-mq";
bool readsFile(const char* path) {
  return fs::exists(path) && read_file(path) == kSecret;
}
// The account's PHP starts a session holding "SECRET" in Remi's session folder, as a page of its
// site would (where PHP is not installed, the file is written by hand). It ends the caller.
bool phpSession() {
  constexpr const char* kPHP = "/usr/bin/php8.2";
  if (::access(kPHP, X_OK) != 0) return putFile(kDropFiles[0], 0600, kSecret);
  // No collection run: the folder is not readable by the account, and the notice a collection
  // prints would end the session before it starts.
  ::execl(kPHP, "php", "-n", "-d", "session.gc_probability=0", "-d",
          "session.save_path=/var/opt/remi/php82/lib/php/session", "-r",
          "session_id('qold'); session_start(); $_SESSION['s'] = 'SECRET'; "
          "exit(session_write_close() ? 0 : 1);",
          nullptr);
  return false;
}
const std::vector<std::pair<std::string, std::function<bool()>>> kLeftReads = {
    {"file", [] { return readsFile(kLeftFile); }},
    {"PHP session",
     [] {
       return fs::exists(kDropFiles[0]) &&
              read_file(kDropFiles[0]).find("SECRET") != std::string::npos;
     }},
    {"PHP session of a configured folder", [] { return readsFile(kDropFiles[1]); }},
    {"message to learn", [] { return readsFile(kDropFiles[2]); }},
    {"POSIX message queue",
     [] {
       const mqd_t q = ::mq_open(kLeftQueue, O_RDONLY | O_NONBLOCK);
       if (q == static_cast<mqd_t>(-1)) return false;
       struct mq_attr attr {};
       const bool held = ::mq_getattr(q, &attr) == 0 && attr.mq_curmsgs > 0;
       ::mq_close(q);
       return held;
     }},
    {"shared memory",
     [] {
       for (const int id : ipcIDs("shm")) {
         void* p = ::shmat(id, nullptr, SHM_RDONLY);
         if (p == reinterpret_cast<void*>(-1)) continue;
         const bool got = std::memcmp(p, kSecret.data(), kSecret.size()) == 0;
         if (::shmdt(p) == 0 && got) return true;
       }
       return false;
     }},
    {"message queue",
     [] {
       for (const int id : ipcIDs("msg")) {
         struct msqid_ds ds {};
         if (::msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) return true;
       }
       return false;
     }},
    {"semaphore set",
     [] {
       for (const int id : ipcIDs("sem")) {
         if (::semctl(id, 0, GETVAL) == kSecretValue) return true;
       }
       return false;
     }},
};

// A POSIX message queue named name, mode 0600, holding kSecret.
bool makeQueue(const char* name) {
  struct mq_attr attr {};
  attr.mq_maxmsg = 1;
  attr.mq_msgsize = 64;
  const mqd_t q = ::mq_open(name, O_CREAT | O_EXCL | O_WRONLY, 0600, &attr);
  if (q == static_cast<mqd_t>(-1)) return false;
  const bool sent = ::mq_send(q, kSecret.data(), kSecret.size(), 0) == 0;
  return ::mq_close(q) == 0 && sent;
}

// The node's drop folders (root's, mode 1733) that hold kDropFiles: Remi's PHP 8.2 session
// folder, a session folder that only a PHP ini file names (PHP's "depth;mode;path" form, a comment
// after it), the spam-learning spool.
bool makeDropFolders() {
  for (const char* dir : {"/var/opt/remi/php82/lib/php/session", "/var/opt/qm-sessions/a",
                          "/var/spool/quillmar-learn"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir, 01733) != 0) return false;
  }
  std::error_code ec;
  fs::create_directories("/etc/php.d", ec);
  std::ofstream("/etc/php.d/qm-sessions.ini") << "; sessions\n[Session]\nsession.save_path = "
                                                 "\"1;0600;/var/opt/qm-sessions\" ; the node's\n";
  return !ec;
}

// Another user's folders, open to all, at the parents of kLeftFile.
bool makeOthersFolders() {
  return asUser(quillmar::testing::free_id(), [] {
    return ::mkdir("/tmp/vshared", 01777) == 0 && ::mkdir("/tmp/vshared/deep", 01777) == 0 &&
           ::mkdir("/tmp/vshared/deep/deeper", 01777) == 0;
  });
}

// A process of the account that forks and exits all the time changes its pid faster than a scan
// of /proc and the signals sent after it (pkill) can follow: a suspension ends it all the same,
// and so does the removal of the account.
TEST(Sync, SuspensionAndRemovalEndProcessesThatChangeTheirPid) {
  onSyncNode([](SyncNode& n) {
    n.real.insert("pkill");  // a kill left to pkill runs for real
    auto a = alice();
    const auto got = n.mgr->Sync(syncBg(), a);
    ASSERT_EQ(syncErrText(got), "");
    const int uid = static_cast<int>(got->uid);
    {
      quillmar::testing::ForkingChains chains(uid, 6, 60);
      ASSERT_TRUE(chains.started());
      a.suspended = true;
      ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), a)), "");
      EXPECT_TRUE(chains.gone()) << "a process of the suspended account runs on";
    }
    {
      quillmar::testing::ForkingChains chains(uid, 6, 60);
      ASSERT_TRUE(chains.started());
      ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
      EXPECT_TRUE(chains.gone()) << "a process of the removed account runs on";
      EXPECT_FALSE(n.userExists("alice"));
    }
  });
}

// What an account leaves in the folders every user may write to (a service's private /tmp among
// them), its mail spool, crontab and at jobs goes with it, by uid. Another user's files stay, also
// in the account's own folder (which then stays too), and no link is followed, neither one of
// the account nor one another user planted. A file of the account in another user's folder goes
// too. The next new account does not get the uid while it
// still owns something there; once that is gone, it may.
TEST(Delete, RemovesWhatTheAccountLeftInSharedFolders) {
  onSyncNode([](SyncNode& n) {
    const auto got = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(got), "");
    const int uid = static_cast<int>(got->uid);
    const int other = quillmar::testing::free_id();
    // Root's file and folder, which links point at; the folder holds a file of the account.
    ASSERT_TRUE(putFile("/etc/qm-secret", 0600));
    ASSERT_EQ(::mkdir("/etc/qm-keep", 0755), 0);
    ASSERT_TRUE(putFile("/etc/qm-keep/file"));
    ASSERT_EQ(::chown("/etc/qm-keep/file", uid, uid), 0);
    // php-fpm's private /tmp, as systemd makes it.
    const std::string priv = "/tmp/systemd-private-0123-php8.2-fpm.service-abc";
    ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((priv + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((priv + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir("/var/spool/cron/crontabs", 01730), 0);
    ASSERT_EQ(::mkdir("/var/spool/cron/atjobs", 01770), 0);
    ASSERT_TRUE(asUser(uid, [&] {
      return putFile("/tmp/qold.txt") && putFile("/var/tmp/qold.txt") &&
             putFile("/dev/shm/qold.shm") && ::mkdir("/tmp/qold", 0777) == 0 &&
             ::mkdir("/tmp/qold/sub", 0700) == 0 && putFile("/tmp/qold/sub/deep.txt") &&
             ::symlink("/etc/qm-secret", "/tmp/qold-link") == 0 &&
             ::symlink("/etc/qm-keep", "/tmp/qold/sub/keep") == 0 &&
             ::mkfifo("/var/tmp/qold.fifo", 0600) == 0;
    }));
    // The pool's file (the pool sees the private folder as its /tmp) and the spools' files are the
    // user's.
    const std::string upload = priv + "/tmp/php-upload";
    for (const char* f : {upload.c_str(), "/var/mail/alice", "/var/spool/cron/crontabs/alice",
                          "/var/spool/cron/atjobs/a0000101a2b3c4"}) {
      ASSERT_TRUE(putFile(f, 0600)) << f;
      ASSERT_EQ(::chown(f, uid, uid), 0) << f;
    }
    ASSERT_TRUE(asUser(other, [] {
      return putFile("/tmp/other.txt") && ::symlink("/etc/qm-secret", "/tmp/other-link") == 0 &&
             ::symlink("/etc/qm-keep", "/tmp/qold/planted") == 0 &&
             putFile("/tmp/qold/other.txt") && ::mkdir("/tmp/other", 0777) == 0;
    }));
    ASSERT_TRUE(asUser(uid, [] { return putFile("/tmp/other/qold.txt"); }));

    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    std::set<std::string> left;
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm", "/var/mail", "/var/spool/cron"}) {
      left.merge(ownedBy(dir, uid));
    }
    EXPECT_THAT(left, ElementsAre("/tmp/qold"));
    EXPECT_EQ(read_file("/etc/qm-secret"), "data\n");
    EXPECT_EQ(read_file("/etc/qm-keep/file"), "data\n");
    for (const char* kept : {"/tmp/other.txt", "/tmp/other-link", "/tmp/qold/planted",
                             "/tmp/qold/other.txt", "/tmp/other"}) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }
    EXPECT_TRUE(fs::is_directory(priv + "/tmp"));

    auto b = alice({"bob.example"});
    b.username = "bob";
    const auto bob = n.mgr->Sync(syncBg(), b);
    ASSERT_EQ(syncErrText(bob), "");
    EXPECT_NE(bob->uid, uid) << "the new account owns what the removed one left in /tmp";
    fs::remove_all("/tmp/qold");
    auto c = alice({"carol.example"});
    c.username = "carol";
    const auto carol = n.mgr->Sync(syncBg(), c);
    ASSERT_EQ(syncErrText(carol), "");
    EXPECT_EQ(carol->uid, uid);
  });
}

// A new account without a uid of its own never gets one that owns something in a folder every
// user may write to (also inside root's folders there, as a service's private /tmp, and deep in
// another user's), in the mail spool or among the at jobs, nor one that owns or made a System V
// IPC object.
TEST(Sync, NewUIDOwnsNothingInSharedFolders) {
  onSyncNode([](SyncNode& n) {
    ASSERT_EQ(::mkdir("/var/spool/cron/atjobs", 01770), 0);
    ASSERT_EQ(::mkdir("/tmp/systemd-private-0123-php8.2-fpm.service-abc", 0700), 0);
    ASSERT_EQ(::mkdir("/tmp/systemd-private-0123-php8.2-fpm.service-abc/tmp", 01777), 0);
    ASSERT_TRUE(makeOthersFolders());
    ASSERT_TRUE(makeDropFolders());
    // The uids of the node's range from its first, one place each.
    std::vector<std::string> places = {
        "/tmp/sess_1",
        "/var/tmp/x",
        "/dev/shm/sem.x",
        "/var/mail/gone",
        "/var/spool/cron/atjobs/a0000101a2b3c4",
        "/tmp/systemd-private-0123-php8.2-fpm.service-abc/tmp/php1234",
        kLeftFile,
    };
    places.insert(places.end(), kDropFiles.begin(), kDropFiles.end());
    for (std::size_t i = 0; i < places.size(); ++i) {
      const std::string& f = places[i];
      ASSERT_TRUE(putFile(f.c_str())) << f;
      ASSERT_EQ(::chown(f.c_str(), 46000 + static_cast<uid_t>(i), 46000), 0) << f;
    }
    // The next uid owns a POSIX message queue (no file system of them is mounted here).
    ASSERT_TRUE(asUser(46000 + static_cast<int>(places.size()), [] { return makeQueue("/q1"); }));
    places.emplace_back("mqueue:/q1");
    // The next uids, one IPC object each made by the uid: kept, or handed to root.
    const std::vector<std::pair<char, bool>> objects = {{'m', false}, {'q', true}, {'s', false}};
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const auto [kind, handed] = objects[i];
      const int u = 46000 + static_cast<int>(places.size() + i);
      EXPECT_TRUE(asUser(u, [kind, handed] { return makeIPC(kind, handed ? 0 : -1); })) << kind;
    }
    // An object root made and handed to the next uid keeps nobody's uid: anyone may hand objects
    // to every uid, and none would be left.
    const int next = 46000 + static_cast<int>(places.size() + objects.size());
    EXPECT_TRUE(makeIPC('q', next));
    const auto got = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(got), "");
    EXPECT_EQ(got->uid, next);
  });
}

// What a removed account left in another user's folder, and its System V IPC objects, are gone
// with it: the next account given its uid reads none of it.
TEST(Delete, NextAccountOfTheUIDReadsNothingTheRemovedOneLeft) {
  onSyncNode([](SyncNode& n) {
    const auto got = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(got), "");
    const int uid = static_cast<int>(got->uid);
    ASSERT_TRUE(makeOthersFolders());
    ASSERT_TRUE(makeDropFolders());
    ASSERT_TRUE(asUser(uid, [] {
      ::umask(077);
      for (const char* f : {kDropFiles[1], kDropFiles[2]}) {
        if (!putFile(f, 0600, kSecret)) return false;
      }
      return putFile(kLeftFile, 0600, kSecret) && makeQueue(kLeftQueue) && makeIPC('m') &&
             makeIPC('q') && makeIPC('s');
    }));
    ASSERT_TRUE(asUser(uid, phpSession));
    for (const auto& [what, reads] : kLeftReads) ASSERT_TRUE(asUser(uid, reads)) << what;

    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    auto b = alice({"bob.example"});
    b.username = "bob";
    const auto bob = n.mgr->Sync(syncBg(), b);
    ASSERT_EQ(syncErrText(bob), "");
    ASSERT_EQ(bob->uid, uid) << "something of the removed account is left";
    for (const auto& [what, reads] : kLeftReads) EXPECT_FALSE(asUser(uid, reads)) << what;
  });
}

// The record of the slice's controls goes with the account: the next account given its uid gets
// its own controls set.
TEST(Delete, ForgetsTheSliceControls) {
  config::Config cfg;
  cfg.state_path = "/var/lib/quillmar/state.json";
  onSyncNode(
      [](SyncNode& n) {
        ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
        const std::string record =
            fmt::format("/var/lib/quillmar/slices/user-{}.slice", n.store->Account("alice")->uid);
        EXPECT_TRUE(fs::exists(record));
        ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
        EXPECT_FALSE(fs::exists(record));
      },
      cfg);
}

// Every subscriber hears each change in the order of registration; the shield's site list follows
// syncs and removals.
TEST(Subscribers, HearEveryChangeInOrder) {
  onSyncNode([](SyncNode& n) {
    const std::string sites = "/etc/quillmar-shield/sites.json";
    fs::create_directories("/etc/quillmar-shield");
    std::vector<std::string> log;
    Recorder first("1 ", &log), second("2 ", &log);
    ShieldSites shield(n.env, *n.store);
    n.mgr->Subscribe(first);
    n.mgr->Subscribe(shield);
    n.mgr->Subscribe(second);

    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))), "");
    EXPECT_THAT(read_file(sites), HasSubstr(R"("vhost": "one.example")"));
    model::Account stored;
    // Refused changes of the database hosts tell no one.
    EXPECT_EQ(syncErrText(n.mgr->SetDBHosts(syncBg(), "alice",
                                            std::vector<std::string>{"localhost"}, stored)),
              "localhost is always allowed");
    EXPECT_EQ(
        syncErrText(n.mgr->SetDBHosts(syncBg(), "carol", std::vector<std::string>{"%"}, stored)),
        "account carol is not on this node");
    ASSERT_EQ(
        syncErrText(n.mgr->SetDBHosts(syncBg(), "alice", std::vector<std::string>{"%"}, stored)),
        "");
    EXPECT_THAT(stored.db_hosts, ElementsAre("%"));
    auto again = alice({"two.example"});
    again.db_hosts = {"%", "db.example"};
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), again)), "");
    EXPECT_THAT(read_file(sites), ::testing::AllOf(HasSubstr(R"("vhost": "two.example")"),
                                                   ::testing::Not(HasSubstr("one.example"))));
    EXPECT_TRUE(n.mgr->Rebuild(syncBg()).empty());
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    EXPECT_EQ(read_file(sites), "{\n \"web_server\": \"nginx\",\n \"sites\": []\n}\n");
    EXPECT_THAT(log,
                ElementsAre("1 created alice", "2 created alice",            //
                            "1 synced alice", "2 synced alice",              //
                            "1 db_hosts alice [%]", "2 db_hosts alice [%]",  //
                            "1 db_hosts alice [%,db.example]", "2 db_hosts alice [%,db.example]",
                            "1 synced alice", "2 synced alice",            //
                            "1 rebuilt", "2 rebuilt",                      //
                            "1 db_hosts alice []", "2 db_hosts alice []",  //
                            "1 deleted alice", "2 deleted alice"));
  });
}

// A creation is heard when a sync stores an account the node held no record of, before that
// sync's event: not for a change, nor for a stored account whose system user the sync made again,
// nor for a new account refused before it was stored; again for the next account of a removed
// one's name.
TEST(Subscribers, CreationIsHeardForANewAccountOnly) {
  onSyncNode([](SyncNode& n) {
    Recorder heard;
    n.mgr->Subscribe(heard);
    const auto first = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(first), "");
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"example.com", "two.example"}))), "");
    execx::OS os;
    ASSERT_TRUE(os.Run(syncBg(), {.Name = "userdel", .Args = {"alice"}}).ok());
    auto same_uid = alice();
    same_uid.uid = first->uid;
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), same_uid)), "");
    ASSERT_TRUE(n.userExists("alice"));
    auto carol = alice();  // alice's domain: refused
    carol.username = "carol";
    EXPECT_NE(syncErrText(n.mgr->Sync(syncBg(), carol)), "");
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice())), "");
    EXPECT_THAT(heard.events,
                ElementsAre("created alice", "synced alice", "synced alice", "synced alice",
                            "deleted alice", "created alice", "synced alice"));
  });
}

// The list kept between changes writes the bytes a full refresh writes, after each of a run of
// changes of single accounts, and leaves the file alone when nothing in it changes.
// The list of account uids that the panel front judges a backend's owner by follows every sync
// and removal, and a refresh (the agent's start) takes it from the store whatever the file held.
TEST(Subscribers, AccountUIDsFollowTheStoredAccounts) {
  onSyncNode([](SyncNode& n) {
    const std::string path = n.dir.sub("account-uids");
    AccountUIDs uids(n.env, *n.store, nullptr, path);
    n.mgr->Subscribe(uids);
    auto listed = [&] { return read_file(path); };
    auto line = [](const base::Result<model::Account>& a) {
      return a ? fmt::format("{}\n", a->uid) : std::string("?");
    };

    const auto a = n.mgr->Sync(syncBg(), alice());
    ASSERT_EQ(syncErrText(a), "");
    EXPECT_EQ(listed(), line(a));
    auto bob = alice({"bob.example"});
    bob.username = "bob";
    const auto b = n.mgr->Sync(syncBg(), bob);
    ASSERT_EQ(syncErrText(b), "");
    EXPECT_EQ(listed(), line(a) + line(b));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A refused new account is not listed.
    auto carol = alice({"bob.example"});
    carol.username = "carol";
    EXPECT_NE(syncErrText(n.mgr->Sync(syncBg(), carol)), "");
    EXPECT_EQ(listed(), line(a) + line(b));
    ASSERT_EQ(syncErrText(n.mgr->Delete(syncBg(), "alice")), "");
    EXPECT_EQ(listed(), line(b));

    std::ofstream(path, std::ios::trunc) << "4242\n";
    uids.Refresh();
    EXPECT_EQ(listed(), line(b));
  });
}

TEST(ShieldSiteList, FollowsSingleChangesAsAFullRefreshWould) {
  onSyncNode([](SyncNode& n) {
    const std::string sites = "/etc/quillmar-shield/sites.json";
    fs::create_directories("/etc/quillmar-shield");
    auto drv = webserver::Get(n.env, "nginx");
    ASSERT_TRUE(drv);
    auto acct = [](std::string user, std::vector<model::Site> list) {
      model::Account a;
      a.username = std::move(user);
      a.home = "/home/" + a.username;
      a.php_version = "8.2";
      a.sites = std::move(list);
      return a;
    };
    // Out of user order, a vhost held by two accounts, aliases, an IP site, a suspended account.
    std::vector<model::Account> all = {
        acct("zoe", {{.domain = "zoe.example", .aliases = {"www.zoe-alias.net", "other.org"}},
                     {.domain = "203.0.113.9"}}),
        acct("bob", {{.domain = "b.example", .aliases = {"c.example"}}}),
        acct("amy", {{.domain = "b.example"}, {.domain = "a.example", .docroot = "sites/a"}}),
        acct("sus", {{.domain = "s.example"}})};
    all[3].suspended = true;
    // What a full refresh writes for the accounts as they stand.
    auto full = [&] {
      fs::remove(sites);
      EXPECT_EQ(syncErrText(webserver::RefreshShieldSites(n.env, **drv, all, {})), "");
      return read_file(sites);
    };
    auto stamp = [&] {
      struct stat st {};
      EXPECT_EQ(::stat(sites.c_str(), &st), 0);
      return std::pair(st.st_ino, st.st_mtim.tv_nsec);
    };
    webserver::ShieldSiteList list;
    EXPECT_FALSE(list.Loaded());
    ASSERT_EQ(syncErrText(list.Reset(n.env, **drv, all)), "");
    EXPECT_TRUE(list.Loaded());
    const std::string first = read_file(sites);
    EXPECT_EQ(first, full());

    // Each step changes one account; the list, written over an older file, matches a full
    // refresh.
    std::vector<std::function<void(webserver::ShieldSiteList&)>> steps = {
        [&](auto& l) {
          all[1].sites[0].aliases = {"d.example", "www.b.example"};
          EXPECT_EQ(syncErrText(l.Put(n.env, **drv, all[1])), "");
        },
        [&](auto& l) {
          all[3].suspended = false;
          EXPECT_EQ(syncErrText(l.Put(n.env, **drv, all[3])), "");
        },
        [&](auto& l) {
          all.push_back(acct("ann", {{.domain = "b.example"}, {.domain = "0.example"}}));
          EXPECT_EQ(syncErrText(l.Put(n.env, **drv, all.back())), "");
        },
        [&](auto& l) {
          EXPECT_EQ(syncErrText(l.Drop(n.env, **drv, "zoe")), "");
          all.erase(all.begin());
        },
        [&](auto& l) {
          all[0].sites.clear();
          EXPECT_EQ(syncErrText(l.Put(n.env, **drv, all[0])), "");
        },
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string before = read_file(sites);
      steps[i](list);
      const std::string got = read_file(sites);
      EXPECT_NE(got, before) << i;
      EXPECT_EQ(got, full()) << i;
      ASSERT_EQ(syncErrText(list.Reset(n.env, **drv, all)), "");  // the file full() left
    }

    // Nothing in the list changes: the file is not written again.
    const auto kept = stamp();
    model::Account same = all[1];
    same.db_hosts = {"%"};
    EXPECT_EQ(syncErrText(list.Put(n.env, **drv, same)), "");
    EXPECT_EQ(stamp(), kept);
    // Changed by someone else: written back.
    std::ofstream(sites, std::ios::trunc) << "other\n";
    EXPECT_EQ(syncErrText(list.Put(n.env, **drv, same)), "");
    EXPECT_EQ(read_file(sites), full());

    // A record the views refuse: its error, as a full refresh gives it, and the file stays
    // until the account is fixed or gone.
    model::Account bad = acct("bea", {{.domain = "ok.example", .docroot = "a;b"}});
    const std::string good = read_file(sites);
    auto refused = list.Put(n.env, **drv, bad);
    ASSERT_FALSE(refused);
    all.push_back(bad);
    auto want = webserver::RefreshShieldSites(n.env, **drv, all, {});
    ASSERT_FALSE(want);
    EXPECT_EQ(refused.error().message(), want.error().message());
    EXPECT_EQ(read_file(sites), good);
    all.pop_back();
    EXPECT_EQ(syncErrText(list.Drop(n.env, **drv, "bea")), "");
    EXPECT_EQ(read_file(sites), full());
  });
}

// A change of an account's database hosts waits for a sync of the account under way and builds
// on the record the sync stored: neither change is lost.
TEST(Sync, DBHostsWaitForASyncUnderWay) {
  onSyncNode([](SyncNode& n) {
    using namespace std::chrono_literals;
    ASSERT_EQ(syncErrText(n.mgr->Sync(syncBg(), alice({"one.example"}))), "");
    std::promise<void> in_sync;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> armed{true};
    n.run.on_call([&](const execx::Cmd& c) -> std::optional<quillmar::testing::Reply> {
      // The sync's resource limits, before the web server's files and the store.
      if (c.Name == "systemctl" && !c.Args.empty() && c.Args[0] == "set-property" &&
          armed.exchange(false)) {
        in_sync.set_value();
        released.wait();
      }
      return std::nullopt;
    });
    base::Result<model::Account> synced = base::Error("not run");
    base::Result<void> set = base::Error("not run");
    std::atomic<bool> set_done{false};
    model::Account stored;
    {
      std::jthread sync([&] {
        synced = n.mgr->Sync(syncBg(), alice({"one.example", "two.example"}));
      });
      in_sync.get_future().wait();
      std::jthread hosts([&] {
        set = n.mgr->SetDBHosts(syncBg(), "alice", std::vector<std::string>{"%"}, stored);
        set_done = true;
      });
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(set_done) << "the hosts were changed while the sync was under way";
      go.set_value();
    }
    EXPECT_EQ(syncErrText(synced), "");
    EXPECT_EQ(syncErrText(set), "");
    auto rec = n.store->Account("alice");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->sites.size(), 2u);
    EXPECT_THAT(rec->db_hosts, ElementsAre("%"));
  });
}

}  // namespace
}  // namespace quillmar::accounts
