// An account's end against the account's long jobs, on the road every job takes (the registry's
// Execute, which the runner and the local API both call): each long job of the account runs on a
// private node (real useradd, nginx -t, rsync, rclone, tar, a private MariaDB server) while the
// account is deleted or suspended through its job. The end stops the job and waits for it;
// nothing of a deleted account comes back, and a suspension stays.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "backup/backup.h"
#include "backup/job.h"
#include "base/strings.h"
#include "catalogue/catalogue_internal.h"
#include "cpmove/tasks.h"
#include "execx/execx.h"
#include "jobs/account_work.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/archive_builder.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "webserver/nginx.h"

namespace quillmar::catalogue {
// A namespace of its own: the package's tests are compiled together.
namespace account_end {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kDest = R"({"type":"local","repo_pass":"pw","path":"/var/backups/n"})";
constexpr const char* kTask = "6e7f8a90-1b2c-4d3e-8f4a-5b6c7d8e9f00";

// Programs that really run; the rest (systemctl, quota tools, …) answer from the recording
// runner.
const std::set<std::string, std::less<>> kReal = {
    "useradd", "usermod", "userdel", "chpasswd",          "getent", "nginx", "rm",
    "rsync",   "runuser", "pure-pw", "mariadb",           "tar",    "gzip",  "rclone",
    "nice",    "cp",      "ln",      "my_print_defaults", "restic"};

// A dump that takes a while to load.
const std::string kSlowDump = "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\nDO SLEEP(6);\n";

struct Node {
  quillmar::testing::MariaDBServer* server = nullptr;
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  jobs::AccountWork work;
  std::unique_ptr<accounts::TestPeers> peers;
  std::unique_ptr<accounts::Manager> accounts;
  std::unique_ptr<backup::Manager> backups;
  std::unique_ptr<cpmove::Manager> cpmove;
  Registry reg;

  void setUp() {
    run.run_for_real([](const execx::Cmd& c) { return kReal.contains(c.Name); });
    execx::OS os;
    (void)os.Run(base::Context::background(), {.Name = "groupadd", .Args = {"nginx"}});
    std::string defs;
    for (const auto& line : base::split(quillmar::testing::read_file("/etc/login.defs"), "\n")) {
      if (!line.starts_with("UID_MIN") && !line.starts_with("GID_MIN")) defs += line + "\n";
    }
    std::ofstream("/etc/login.defs", std::ios::trunc) << defs << "UID_MIN 47000\nGID_MIN 47000\n";
    std::error_code ec;
    fs::remove("/etc/nginx/sites-enabled/default", ec);
    fs::create_directories("/var/log/quillmar/domlogs", ec);
    fs::create_directories("/var/backups/n", ec);
    ::chmod("/home", 0711);
    store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    ASSERT_TRUE(
        store->UpdateSettings([](model::NodeSettings& ns) { ns.web_server = "nginx"; }).ok());
    peers = std::make_unique<accounts::TestPeers>(env);
    peers->db.DefaultsFile = server->DefaultsFile();
    config::Config cfg;
    cfg.home_base = "/home";
    accounts =
        std::make_unique<accounts::Manager>(env, cfg, *store, peers->peers(),
                                            accounts::Options{.socket_wait = 0ms,
                                                              .settle_pause = 0ms,
                                                              .cage_config = dir.sub("cage.json"),
                                                              .work = &work,
                                                              .end_wait = 60s});
    backups = std::make_unique<backup::Manager>(env, &peers->db);
    cpmove::Options o;
    o.tasks_dir = dir.sub("tasks");
    o.db_socket = server->Socket();
    o.env = &env;
    o.ftp = &peers->ftp;
    o.accounts = accounts.get();
    o.mail = &peers->mail;
    o.work = &work;
    cpmove = std::make_unique<cpmove::Manager>(*store, &peers->db, o);
    accounts->Subscribe(cpmove->AccountSubscriber());
    Deps deps(env, *store);
    deps.Accounts = accounts.get();
    deps.DB = &peers->db;
    deps.Backup = backups.get();
    deps.Cpmove = cpmove.get();
    internal::registerAccounts(reg, deps);
    internal::registerBackup(reg, deps);
    internal::registerCpmove(reg, deps);
    reg.Track(work);
  }

  Output exec(std::string_view type, const std::string& payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }

  model::Account makeBob() {
    model::Account a{.username = "bob", .php_version = "8.2", .sites = {{.domain = "bob.example"}}};
    auto made = accounts->Sync(base::Context::background(), a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.value_or(a);
  }

  // The task once it left the given states.
  cpmove::TaskStatus waitTask(std::set<std::string> running) {
    for (int i = 0; i < 1200; ++i) {
      auto s = cpmove->Status({kTask}, false, "");
      if (s.size() == 1 && !running.contains(s[0].state)) return s[0];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task still running";
    return {};
  }
};

// Drops what an earlier test left of bob's databases, users and restore login on the shared
// server.
void forgetBob(const quillmar::testing::MariaDBServer& server) {
  const std::string drops = server.MustQuery(
      "SELECT CONCAT('DROP DATABASE `', SCHEMA_NAME, '`;') FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME LIKE 'bob\\_%' UNION ALL SELECT CONCAT('DROP USER `', User, '`@`', "
      "Host, '`;') FROM mysql.user WHERE User LIKE 'bob\\_%' OR User = 'quillmar-rs-bob';");
  if (!drops.empty()) server.MustQuery(drops);
}

void onNode(const std::function<void(Node&)>& body) {
  auto* server = quillmar::testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << quillmar::testing::MariaDBServer::SkipReason();
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/opt", "/var/log/nginx", "/var/log/quillmar",
                 "/var/lib/quillmar", "/var/lib/rspamd", "/var/spool/cron", "/usr/local/sbin",
                 "/var/tmp", "/var/backups"},
       .keep = {"/etc"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        for (const auto& unit : fs::directory_iterator("/etc/systemd/system")) {
          if (unit.path().extension() != ".d") continue;
          for (const auto& f : fs::directory_iterator(unit.path())) {
            if (f.path().filename().string().starts_with("quillmar-")) fs::remove(f);
          }
        }
        forgetBob(*server);
        Node n;
        n.server = server;
        n.setUp();
        if (!::testing::Test::HasFatalFailure()) body(n);
      });
}

// One long job of the account: start puts it on its way (in a thread of the test, or as a
// background task), until it is well inside its long step; finish waits for its end and gives
// its error text ("" when it succeeded).
struct Row {
  std::string name;
  std::function<void(Node&, const model::Account&)> prepare;
  // Starts the job; true once it is inside its long step.
  std::function<void(Node&)> start;
  std::function<std::string(Node&)> finish;
  // Whether the job is inside its long step; null: a dump's DO SLEEP is being loaded.
  std::function<bool(Node&)> busy = nullptr;
};

// Whether a command with this name whose arguments hold arg has been started.
bool started(Node& n, std::string_view name, std::string_view arg) {
  for (const auto& c : n.run.calls()) {
    if (c.Name != name) continue;
    for (const auto& a : c.Args) {
      if (a.find(arg) != std::string::npos) return true;
    }
  }
  return false;
}

// Slows the named program down to about 64 KiB/s (rclone's copies, rsync, tar's archiving): a
// megabyte keeps it busy for several seconds, and it stops when it is killed.
void throttle(Node& n, std::string program) {
  n.run.rewrite([program](execx::Cmd c) {
    if (c.Name != program) return c;
    if (c.Name == "rclone" && c.Args.size() > 2 && c.Args[2] == "copyto") {
      c.Args.insert(c.Args.end(), {"--bwlimit", "64k"});
    }
    if (c.Name == "rsync") c.Args.insert(c.Args.begin(), "--bwlimit=64");
    if (c.Name == "tar" && c.Args.size() > 2 && c.Args[0] == "czf") {
      c.Args.insert(c.Args.begin() + 2, {"--checkpoint=6", "--checkpoint-action=sleep=1"});
    }
    return c;
  });
}

// n bytes that do not compress.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// A megabyte that does not compress, in bob's site.
void bigFile(const model::Account& bob) {
  const std::string path = "/home/bob/public_html/big.bin";
  std::ofstream(path, std::ios::binary) << noise(1 << 20);
  ASSERT_EQ(::chown(path.c_str(), bob.uid, bob.uid), 0);
}

// A full archive of bob at the destination, with a megabyte that does not compress.
void bigArchive() {
  fs::create_directories("/var/backups/n/fulls/bob");
  std::ofstream out("/var/backups/n/fulls/bob/bob-1.tar.gz", std::ios::binary);
  out << quillmar::testing::make_archive(
      "tgz", {{"cpmove-bob/cp/bob", 'f', "USER=bob\nDNS=bob.example\n"},
              {"cpmove-bob/homedir/public_html/index.html", 'f', "old"},
              {"cpmove-bob/homedir/public_html/big.bin", 'f', noise(1 << 20)}});
}

// The files of bob's folder at the destination.
std::vector<std::string> storedOfBob() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator("/var/backups/n/fulls/bob", ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  return out;
}

// A job run in a thread of its own through the registry.
struct Threaded {
  std::optional<std::thread> thread;
  Output out;
};

std::vector<Row> rows(Threaded& job) {
  auto run_job = [&job](std::string type, std::string payload) {
    return [&job, type, payload](Node& n) {
      job.thread.emplace([&job, &n, type, payload] { job.out = n.exec(type, payload); });
    };
  };
  auto job_error = [&job](Node&) -> std::string {
    job.thread->join();
    return job.out.error ? job.out.error->message() : "";
  };
  auto task_error = [](Node& n) -> std::string {
    auto t = n.waitTask({"queued", "restoring"});
    EXPECT_EQ(t.state, "failed");
    return t.error;
  };
  return {
      {"the customer's own restore",
       [](Node& n, const model::Account& bob) {
         const std::string file = "backup-1.1.2025_00-00-00_olduser.tar.gz";
         {
           std::ofstream out("/home/bob/" + file, std::ios::binary);
           out << quillmar::testing::make_archive(
               "tgz", {{"cp/olduser", 'f', "USER=olduser\nDNS=old.example\n"},
                       {"mysql/olduser_a.sql", 'f', kSlowDump},
                       {"mysql/olduser_b.sql", 'f', kSlowDump},
                       {"mysql.sql", 'f',
                        "GRANT ALL PRIVILEGES ON `olduser\\_a`.* TO 'olduser_u'@'localhost';\n"},
                       {"homedir/public_html/index.html", 'f', "old"}});
         }
         ASSERT_EQ(::chown(("/home/bob/" + file).c_str(), bob.uid, bob.uid), 0);
         Output a = n.exec("cpmove.user_analyze",
                           fmt::format(R"({{"id":"{}","owner":"bob","file":"{}"}})", kTask, file));
         ASSERT_TRUE(a.ok()) << a.error->message();
         ASSERT_EQ(n.waitTask({"queued", "analyzing"}).state, "analyzed");
       },
       [](Node& n) {
         ASSERT_TRUE(
             n.exec("cpmove.restore", fmt::format(R"({{"id":"{}","owner":"bob"}})", kTask)).ok());
       },
       task_error},
      {"an uploaded archive's restore",
       [](Node& n, const model::Account&) {
         {
           std::ofstream out("/home/cpmove-bob.tar.gz", std::ios::binary);
           out << quillmar::testing::make_archive(
               "tgz", {{"cpmove-bob/cp/bob", 'f', "USER=bob\nDNS=bob.example\n"},
                       {"cpmove-bob/mysql/bob_a.sql", 'f', kSlowDump},
                       {"cpmove-bob/mysql/bob_b.sql", 'f', kSlowDump},
                       {"cpmove-bob/homedir/public_html/index.html", 'f', "old"}});
         }
         Output a = n.exec("cpmove.analyze",
                           fmt::format(R"({{"id":"{}","file":"cpmove-bob.tar.gz"}})", kTask));
         ASSERT_TRUE(a.ok()) << a.error->message();
         ASSERT_EQ(n.waitTask({"queued", "analyzing"}).state, "analyzed");
       },
       [](Node& n) {
         ASSERT_TRUE(
             n.exec("cpmove.restore", fmt::format(R"({{"id":"{}","owner":"bob"}})", kTask)).ok());
       },
       task_error},
      {"a backup's database restore",
       [](Node&, const model::Account&) {
         fs::create_directories("/var/backups/n/fulls/bob");
         std::ofstream out("/var/backups/n/fulls/bob/bob-1.tar.gz", std::ios::binary);
         out << quillmar::testing::make_archive("tgz",
                                                {{"cpmove-bob/cp/bob", 'f', "USER=bob\n"},
                                                 {"cpmove-bob/mysql/bob_a.sql", 'f', kSlowDump},
                                                 {"cpmove-bob/mysql/bob_b.sql", 'f', kSlowDump}});
       },
       run_job(
           "backup.restore",
           fmt::format(R"({{"dest":{},"owner":"bob","kind":"full","id":"bob-1.tar.gz","db":true}})",
                       kDest)),
       job_error},
      {"an export",
       [](Node& n, const model::Account&) {
         bigArchive();
         throttle(n, "rclone");
       },
       run_job(
           "backup.export",
           fmt::format(R"({{"dest":{},"owner":"bob","kind":"full","id":"bob-1.tar.gz"}})", kDest)),
       job_error, [](Node& n) { return started(n, "rclone", "copyto"); }},
      {"a pack of chosen files",
       [](Node& n, const model::Account&) {
         bigArchive();
         throttle(n, "rclone");
       },
       run_job("backup.pack",
               fmt::format(R"({{"dest":{},"owner":"bob","kind":"full","id":"bob-1.tar.gz",)"
                           R"("paths":["public_html/big.bin"]}})",
                           kDest)),
       job_error, [](Node& n) { return started(n, "rclone", "copyto"); }},
      {"a backup's home restore, during the copy into the home",
       [](Node& n, const model::Account&) {
         bigArchive();
         throttle(n, "rsync");
       },
       run_job("backup.restore",
               fmt::format(R"({{"dest":{},"owner":"bob","kind":"full","id":"bob-1.tar.gz",)"
                           R"("files":true}})",
                           kDest)),
       job_error, [](Node& n) { return started(n, "rsync", "--bwlimit"); }},
      {"an on-demand backup",
       [](Node& n, const model::Account& bob) {
         bigFile(bob);
         throttle(n, "tar");
       },
       run_job("backup.ondemand", R"({"owner":"bob"})"), job_error,
       [](Node& n) { return started(n, "tar", "--checkpoint"); }},
      // A run over the node's accounts: bob's part stops, the run goes on with carol's, and
      // nothing of bob's part is left at the destination.
      {"bob's part of a backup run",
       [](Node& n, const model::Account& bob) {
         bigFile(bob);
         auto carol = n.accounts->Sync(
             base::Context::background(),
             {.username = "carol", .php_version = "8.2", .sites = {{.domain = "carol.example"}}});
         ASSERT_TRUE(carol.ok()) << carol.error().message();
         throttle(n, "rclone");
       },
       run_job("backup.run", fmt::format(R"({{"dest":{},"type":"full"}})", kDest)),
       [&job](Node&) -> std::string {
         job.thread->join();
         EXPECT_FALSE(job.out.error.has_value()) << job.out.error->message();
         backup::RunAnswer answer;
         EXPECT_TRUE(json::decode(job.out.value.text, answer).ok()) << job.out.value.text;
         EXPECT_EQ(answer.backed_up, 1);
         EXPECT_EQ(answer.failed, 1);
         std::string bob_error = "(bob not tried)";
         for (const auto& rec : answer.results) {
           if (rec.account == "bob") bob_error = rec.error.value_or("");
           if (rec.account == "carol") {
             EXPECT_FALSE(rec.error.has_value()) << *rec.error;
             EXPECT_TRUE(rec.archive.has_value());
           }
         }
         EXPECT_THAT(storedOfBob(), IsEmpty());
         return bob_error;
       },
       [](Node& n) { return started(n, "rclone", "copyto"); }},
  };
}

TEST(AccountEnd, EndsTheAccountsLongJobs) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const std::string end : {"deleted", "suspended"}) {
    Threaded job;
    for (const Row& row : rows(job)) {
      SCOPED_TRACE(row.name + ", " + end);
      onNode([&](Node& n) {
        const model::Account bob = n.makeBob();
        ASSERT_GE(bob.uid, 1000);
        row.prepare(n, bob);
        if (::testing::Test::HasFatalFailure()) return;
        row.start(n);
        // Well inside the long step: the first dump's load, unless the row says otherwise.
        for (int i = 0; i < 400; ++i) {
          if (row.busy) {
            if (row.busy(n)) break;
          } else if (n.server->MustQuery("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                         "WHERE INFO LIKE 'DO SLEEP%';") != "0\n") {
            break;
          }
          std::this_thread::sleep_for(25ms);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_THAT(n.work.Running("bob"), Not(IsEmpty()));
        Output ended = n.exec(end == "deleted" ? "account.delete" : "account.suspend",
                              R"({"username":"bob"})");
        ASSERT_TRUE(ended.ok()) << ended.error->message();
        // The end waited for the job.
        EXPECT_THAT(n.work.Running("bob"), IsEmpty());
        EXPECT_THAT(row.finish(n), ::testing::StartsWith("account bob is being " + end));
        // Whatever the job might still do has had its time.
        std::this_thread::sleep_for(1s);
        if (end == "suspended") {
          auto stored = n.store->Account("bob");
          ASSERT_TRUE(stored.has_value());
          EXPECT_TRUE(stored->suspended);
          EXPECT_THAT(quillmar::testing::read_file("/etc/shadow"), HasSubstr("\nbob:!"));
          EXPECT_THAT(quillmar::testing::read_file(webserver::Nginx::ConfigFile("bob")),
                      HasSubstr("try_files /index.html =503;"));
          // The shared server keeps nothing of this row for the next.
          EXPECT_TRUE(n.exec("account.delete", R"({"username":"bob"})").ok());
          return;
        }
        EXPECT_FALSE(n.store->Account("bob").has_value());
        EXPECT_FALSE(fs::exists("/home/bob"));
        EXPECT_THAT(quillmar::testing::read_file("/etc/passwd"), Not(HasSubstr("\nbob:")));
        EXPECT_FALSE(fs::exists(webserver::Nginx::ConfigFile("bob")));
        EXPECT_EQ(n.server->MustQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                      "SCHEMA_NAME LIKE 'bob\\_%';"),
                  "0\n");
        EXPECT_EQ(n.server->MustQuery("SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'bob\\_%' "
                                      "OR User = 'quillmar-rs-bob';"),
                  "0\n");
      });
      if (job.thread && job.thread->joinable()) job.thread->join();
      job.thread.reset();
      job.out = Output();
    }
  }
}

}  // namespace account_end
}  // namespace quillmar::catalogue
