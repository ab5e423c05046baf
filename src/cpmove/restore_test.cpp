// Restores into accounts on a private node: an account made by the accounts manager (real
// useradd, nginx -t, pure-pw), a private MariaDB server, archives made by the layout writer and
// by hand, and the copy into the home as the account (rsync, runuser).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "base/json.h"
#include "base/strings.h"
#include "certs/certs.h"
#include "cpmove/tasks.h"
#include "execx/execx.h"
#include "ftp/ftp.h"
#include "jobs/account_work.h"
#include "mail/mail.h"
#include "model/model.h"
#include "mysql/mysql.h"
#include "pkgacct/pkgacct.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/archive_builder.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "validate/validate.h"
#include "webserver/nginx.h"

namespace quillmar::cpmove {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fixed id lets the tests build the staging path /home/.quillmar-cpmove/<id>/x themselves.
// Reusing it between tests is possible because each node has its own temporary tasks folder and a
// fresh /home.
constexpr const char* kRestoreID = "5d7e8f90-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
// The client command in the dump olduser_bang.sql would create this file. /var/tmp is a tmpfs on
// the node, so a file left by another run cannot disturb the check for its absence.
constexpr const char* kFlagFile = "/var/tmp/restore-pwned";

// Programs that really run on the test node; the rest (systemctl, quota tools, chown of the mail
// filter's keys, …) answer from the recording runner.
const std::set<std::string, std::less<>> kRestoreReal = {
    "useradd", "usermod", "userdel", "chpasswd", "getent", "nginx",
    "rm",      "rsync",   "runuser", "pure-pw",  "mariadb"};

// A node with the managers a restore hands its work to, on a private server, /etc and /home.
struct RestoreNode {
  // Not owned here: the shared server outlives the node, so databases and users made by one test
  // are still there for the next one unless they are dropped. forgetBob exists for that reason.
  testing::MariaDBServer* server = nullptr;
  // Declared first among the owning members and so destroyed last. The store, the cage
  // configuration and the task folder lie inside it.
  testing::TempDir dir;
  // Must come before env, which is constructed from it. Members are initialised in the order of
  // their declaration.
  testing::RecordingRunner run;
  sys::Env env{run};
  // The managers below are pointers because they need settings, paths and references that exist
  // only once setUp runs.
  std::unique_ptr<state::Store> store;
  // The accounts' running work, as the agent tracks it for every road of jobs.
  jobs::AccountWork work;
  std::unique_ptr<accounts::TestPeers> peers;
  std::unique_ptr<accounts::Manager> accounts;
  // Built by a lambda that is called at once, since Env has to point at this node's own env. That
  // address, like the others handed out in setUp, holds only as long as the node is neither copied
  // nor moved.
  certs::Manager certs = [this] {
    certs::Manager c;
    c.Env = &env;
    return c;
  }();
  // Declared last, so it is destroyed first, while the store, the peers, the accounts manager and
  // the work tracker it was given pointers or references to are still alive.
  std::unique_ptr<Manager> cpmove;

  // The order matters: the store needs env, the accounts manager needs the store and the peers,
  // and the restore manager needs them all. The ASSERT in here leaves only this function, so the
  // caller has to look for a fatal failure itself.
  void setUp() {
    run.run_for_real([](const execx::Cmd& c) { return kRestoreReal.contains(c.Name); });
    // Goes through the operating system directly, since groupadd is not among the programs the
    // recording runner lets through. The result is dropped because the command also fails when the
    // group exists already, which is fine here.
    execx::OS os;
    (void)os.Run(base::Context::background(), {.Name = "groupadd", .Args = {"nginx"}});
    // Users made here get ids no process of another test runs as.
    std::string defs;
    // Old UID_MIN and GID_MIN lines are dropped, so that the values appended below are the only
    // active ones. A line such as "SYS_UID_MIN 100" does not start with either name and is kept.
    for (const auto& line : base::split(testing::read_file("/etc/login.defs"), "\n")) {
      if (!line.starts_with("UID_MIN") && !line.starts_with("GID_MIN")) defs += line + "\n";
    }
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the first useradd reads it.
    std::ofstream("/etc/login.defs", std::ios::trunc) << defs << "UID_MIN 47000\nGID_MIN 47000\n";
    std::error_code ec;
    // The error code keeps a missing file from throwing; whether there was a default site to
    // remove makes no difference.
    fs::remove("/etc/nginx/sites-enabled/default", ec);
    fs::create_directories("/var/log/quillmar/domlogs", ec);
    ::chmod("/home", 0711);
    store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    // Set before an account is made, so that the first sync already works with nginx as the web
    // server of this node.
    ASSERT_TRUE(
        store->UpdateSettings([](model::NodeSettings& ns) { ns.web_server = "nginx"; }).ok());
    peers = std::make_unique<accounts::TestPeers>(env);
    // Points the database peer at the shared test server. The restore manager gets this same
    // object by pointer further down.
    peers->db.DefaultsFile = server->DefaultsFile();
    config::Config cfg;
    cfg.home_base = "/home";
    // The waits are zero so that syncs do not slow the tests down. The work tracker is the one the
    // restore manager gets too, which is how ending an account can find a restore that is still
    // running for it.
    accounts = std::make_unique<accounts::Manager>(
        env, cfg, *store, peers->peers(),
        accounts::Options{.socket_wait = std::chrono::milliseconds(0),
                          .settle_pause = std::chrono::milliseconds(0),
                          .cage_config = dir.sub("cage.json"),
                          .work = &work});
    // The home and staging folders keep their defaults here, so archives are looked up in /home
    // and staged below /home/.quillmar-cpmove. RefusalsAndFailures sets both to temporary folders
    // instead.
    Options o;
    o.tasks_dir = dir.sub("tasks");
    o.db_socket = server->Socket();
    o.env = &env;
    o.ftp = &peers->ftp;
    o.accounts = accounts.get();
    o.mail = &peers->mail;
    o.certs = &certs;
    o.work = &work;
    // Comes after the options are filled, and before the subscription below, which ties the
    // restore manager to the account events and so needs both managers to exist.
    cpmove = std::make_unique<Manager>(*store, &peers->db, o);
    accounts->Subscribe(cpmove->AccountSubscriber());
  }

  // Runs a full sync and returns the account as the sync left it, with its uid. A failed sync is
  // recorded without stopping the test and gives back the input, so callers check that the uid is
  // at least 1000 before they chown anything.
  model::Account makeAccount(const std::string& user, std::vector<model::Site> sites) {
    model::Account a{.username = user, .php_version = "8.2", .sites = std::move(sites)};
    auto made = accounts->Sync(base::Context::background(), a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.value_or(a);
  }

  // The task once it has left the given running states.
  TaskStatus waitFor(const std::string& id, std::set<std::string> running) {
    // Waits for up to 1200 rounds of 50 ms, about a minute, plus the time the status calls take.
    for (int i = 0; i < 1200; ++i) {
      auto s = cpmove->Status({id}, false, "");
      // The caller names the states to wait past, "queued" and "analyzing" for an analysis or
      // "restoring" for a restore. Whatever comes next is returned, a failure as well, so the
      // caller has to check the state.
      if (s.size() == 1 && !running.contains(s[0].state)) return s[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On a timeout the empty status returned below also fails the caller's comparison of the
    // state, so the test does not go on as if the task had ended.
    ADD_FAILURE() << "task " << id << " still running";
    return {};
  }

  // Changes the staged manifest of an analysed task.
  void editManifest(const std::string& id, const std::function<void(Manifest&)>& edit) {
    // To be called between the end of the analysis and the restore: before that there is no
    // manifest to read, and a finished restore has removed the staging folder. A failed assertion
    // leaves this helper only, not the test that called it.
    auto m = cpmove->ReadManifest(id);
    ASSERT_TRUE(m.ok()) << m.error().message();
    edit(*m);
    ASSERT_TRUE(cpmove->SaveManifest(id, *m).ok());
  }
};

// The skips come before the namespace is entered, so a machine without root or MariaDB reports a
// skip. A fresh node is then made for each call, and the body runs with it inside the namespace.
void onRestoreNode(const std::function<void(RestoreNode&)>& body) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  // The paths that accounts and restores write to are covered by tmpfs mounts, so nothing reaches
  // the machine's own. /etc is also kept, because setUp and the real programs need its contents,
  // such as login.defs and the nginx configuration.
  testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/opt", "/var/log/nginx", "/var/log/quillmar",
                 "/var/lib/quillmar", "/var/lib/rspamd", "/var/spool/cron", "/usr/local/sbin",
                 "/var/tmp"},
       .keep = {"/etc"}},
      [&] {
        // A network namespace of its own keeps nginx and the other programs off the machine's
        // network. The database server stays reachable because a Unix socket is found by its path,
        // which does not depend on the network namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        // The kept /etc may bring along drop-ins for systemd units from the machine. Those
        // starting with "quillmar-" are removed from the ".d" folders, so that each node begins
        // without them.
        for (const auto& unit : fs::directory_iterator("/etc/systemd/system")) {
          if (unit.path().extension() != ".d") continue;
          for (const auto& f : fs::directory_iterator(unit.path())) {
            if (f.path().filename().string().starts_with("quillmar-")) fs::remove(f);
          }
        }
        // Lives inside this callback, so its managers are gone before the namespace with their
        // files is left.
        RestoreNode n;
        n.server = server;
        n.setUp();
        // An ASSERT that failed in setUp returned from setUp alone. Without this check the body
        // would run on a node whose managers may still be null.
        if (!::testing::Test::HasFatalFailure()) body(n);
      });
}

// Runs a program for real, past the recording runner. A failure is recorded but not fatal, and the
// caller then gets whatever output there was.
std::string runOut(const std::string& name, std::vector<std::string> args) {
  execx::OS os;
  auto r = os.Run(base::Context::background(), {.Name = name, .Args = std::move(args)});
  EXPECT_TRUE(r.ok()) << name << ": " << (r.error ? r.error->message() : "");
  return r.value.Stdout;
}

// A self-signed leaf certificate for the domain: its PEM and its key's.
std::pair<std::string, std::string> restoreCert(testing::TempDir& dir, const std::string& domain) {
  // Being self-signed, the certificate has its own common name as issuer, which is why the
  // restore's result is expected to say "issuer":"p.example". CA:FALSE has to be asked for, since
  // openssl commonly marks a self-signed certificate as a CA. A second call with the same folder
  // overwrites both files, so their contents are returned.
  runOut("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", dir.sub("leaf.key"), "-out", dir.sub("leaf.pem"), "-days",
                     "30", "-subj", "/CN=" + domain, "-addext", "subjectAltName=DNS:" + domain,
                     "-addext", "basicConstraints=CA:FALSE"});
  return {testing::read_file(dir.sub("leaf.pem")), testing::read_file(dir.sub("leaf.key"))};
}

// Both tests that use this store one key under the account's own domain and under a foreign one.
// The key material is thus equal, and the domain name alone decides which is taken over.
std::string dkimKey(testing::TempDir& dir) {
  runOut("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                     dir.sub("dkim.key")});
  return testing::read_file(dir.sub("dkim.key"));
}

// Every entry below root that does not belong to uid or carries a set-id bit.
std::vector<std::string> foreignOrSetID(const std::string& root, int64_t uid) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat judges a link itself and not its target. The mask 06000 covers set-user-id and
    // set-group-id, so a file with mode 06755 is listed and one with 0755 is not. An entry that
    // cannot be read is listed too, so an error does not pass for a good result. The root itself
    // is not examined.
    if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != uid || (st.st_mode & 06000) != 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// An uploaded archive of the layout writer's, analysed and then restored into its account.
TEST(Restore, UploadedArchiveIntoItsAccount) {
  onRestoreNode([](RestoreNode& n) {
    const model::Account acct =
        n.makeAccount("rshop", {{.domain = "p.example", .aliases = {"q.example"}}});
    ASSERT_GE(acct.uid, 1000);
    // This file is not in the archive, so it is still there afterwards only if the copy adds to
    // the home without deleting what the archive lacks.
    std::ofstream("/home/rshop/keep.txt") << "mine";
    ASSERT_EQ(::chown("/home/rshop/keep.txt", acct.uid, acct.uid), 0);

    pkgacct::PackInput in;
    in.Account.username = "rshop";
    // Differs from the uid the node gave the account, and the FTP lines below carry the same
    // foreign number. Ownership after the restore therefore has to come from the account and not
    // from the archive.
    in.Account.uid = 4321;
    in.Account.home = "/home/rshop";
    in.Account.sites = {{.domain = "p.example", .docroot = "public_html"}};
    in.Manifest.primary_domain = "p.example";
    in.Databases = {"rshop_db"};
    // FILE is a global privilege that cannot be granted on one database, and the grants read back
    // later are without it. The password hash has to arrive unchanged. In SQL the name reads
    // rshop\_db: the escape keeps the underscore from standing for just one arbitrary character.
    in.UsersSQL =
        "CREATE OR REPLACE USER `rshop_a`@`localhost` IDENTIFIED BY PASSWORD "
        "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
        "GRANT SELECT, INSERT, FILE ON `rshop\\_db`.* TO `rshop_a`@`localhost`;\n";
    // Parsed from the same SQL, so the list of users and the statements cannot disagree.
    in.DBUsers = pkgacct::ParseUsers(in.UsersSQL);
    // Three logins for three outcomes: one with a hash that is carried over, one on the alias
    // without a hash that comes in but needs a new password, and one on a foreign domain that is
    // left out.
    in.FTPPasswd =
        "up@p.example:$6$upsalt$hash:4321:4321::/home/rshop/./public_html/::::::::::::\n"
        "web@q.example::4321:4321::/home/rshop/./::::::::::::\n"
        "spy@other.example:$6$s$h:4321:4321::/home/rshop/./::::::::::::\n";
    const std::string src = n.dir.sub("src/cpmove-rshop");
    ASSERT_TRUE(pkgacct::Write(src, src + "/homedir", in).ok());
    // The dump is put in by hand beside what the writer laid out. The single row with 7 is what
    // the query after the restore looks for.
    n.dir.write("src/cpmove-rshop/mysql/rshop_db.sql",
                "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (7);\n");
    // Pages, a private file and a program that should arrive are mixed with paths that should be
    // left out. Each file holds its own path as its text, so index.html contains
    // "public_html/index.html".
    for (const char* f : {"public_html/index.html", ".cpanel/state", "etc/passwd", "tmp/junk",
                          ".bash_history", "public_html/tool", "private/secret.txt"}) {
      n.dir.write(std::string("src/cpmove-rshop/homedir/") + f, f);
    }
    // Modes as the archive holds them: a private folder, and a home and document root that
    // another system kept closed.
    for (const char* d : {"homedir", "homedir/private", "homedir/public_html"}) {
      ASSERT_EQ(::chmod((src + "/" + d).c_str(), 0700), 0) << d;
    }
    // Files and folders keep the archive's times; a page changed here since, with its size and
    // time put back, is written over all the same.
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    // Done after the files were written, because creating an entry in a folder sets that folder's
    // modification time anew.
    for (const char* p : {"homedir/public_html/index.html", "homedir/private"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + p).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    // Both texts are 22 characters long and differ in the last one. With equal size and time,
    // rsync's default quick check would take the page for unchanged and skip it, so the copy has
    // to look further than that.
    std::ofstream("/home/rshop/public_html/index.html") << "public_html/index.htmX";
    ASSERT_EQ(::chown("/home/rshop/public_html/index.html", acct.uid, acct.uid), 0);
    // Has to follow the write, which set the time to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, "/home/rshop/public_html/index.html", old, 0), 0);
    // The home and document root as the account's sync made them.
    struct stat home_before {
    }, html_before{};
    // Taken before the restore as the reference for the end. The archive holds both folders with
    // mode 0700, so a copy that took over their modes would show up as a difference.
    ASSERT_EQ(::stat("/home/rshop", &home_before), 0);
    ASSERT_EQ(::stat("/home/rshop/public_html", &html_before), 0);
    // Placed directly in /home, since the analysis below is given a bare file name.
    runOut("tar", {"-C", n.dir.sub("src"), "-czf", "/home/cpmove-rshop.tar.gz", "cpmove-rshop"});

    ASSERT_TRUE(n.cpmove->Analyze(kRestoreID, "cpmove-rshop.tar.gz").ok());
    ASSERT_EQ(n.waitFor(kRestoreID, {"queued", "analyzing"}).state, "analyzed");
    // What the analysis staged, as a hostile archive may leave it: a set-id program, and keys
    // and certificates for domains of other accounts next to the account's own.
    const std::string staged = fmt::format("/home/.quillmar-cpmove/{}/x/cpmove-rshop", kRestoreID);
    // Both set-id bits on top of 0755. The check after the restore expects exactly 0755, so these
    // bits have to go while the ordinary permissions stay.
    ASSERT_EQ(::chmod((staged + "/homedir/public_html/tool").c_str(), 06755), 0);
    const std::string key = dkimKey(n.dir);
    const auto [cert, cert_key] = restoreCert(n.dir, "p.example");
    // A file in apache_tls holds the certificate followed by its key. Both kinds of file are added
    // by hand after the analysis, so the manifest has to be told of them as well.
    for (const char* d : {"p.example", "other.example"}) {
      fs::create_directories(staged + "/domainkeys/private");
      std::ofstream(staged + "/domainkeys/private/" + d) << key;
      fs::create_directories(staged + "/apache_tls");
      std::ofstream(staged + "/apache_tls/" + d) << cert << cert_key;
    }
    n.editManifest(kRestoreID, [](Manifest& m) {
      m.dkim = {"p.example", "other.example"};
      m.ssl = {Cert{"p.example", "", {}, false}, Cert{"other.example", "", {}, false}};
    });
    // Read now because a finished restore removes the staging folder and the manifest with it. The
    // number is needed for the expected result further down.
    const int64_t home_bytes = n.cpmove->ReadManifest(kRestoreID)->home_bytes;

    RestoreOpts opts;
    opts.owner = "rshop";
    opts.delete_archive = true;
    // value_or turns an error into an empty state, so a refusal shows as a failed comparison and
    // not as an exception.
    ASSERT_EQ(n.cpmove->Restore(kRestoreID, opts).value_or(TaskState{}).state, "restoring");
    // A second request while the restore is running is no error: it is answered with the state of
    // the running one.
    EXPECT_EQ(n.cpmove->Restore(kRestoreID, opts).value_or(TaskState{}).state, "restoring");
    TaskStatus t = n.waitFor(kRestoreID, {"restoring"});
    ASSERT_EQ(t.state, "restored") << t.error;
    EXPECT_EQ(t.step, "Done");
    EXPECT_EQ(t.percent, 100);
    // Once the task is restored it cannot be started again, since a restore begins from an
    // analysed task.
    EXPECT_EQ(n.cpmove->Restore(kRestoreID, opts).error().message(),
              "conversion is restored, not ready to restore");

    // The home: the archive's files as the account's own, no set-id bit, the excluded paths left
    // out and the home's own files kept.
    EXPECT_EQ(testing::read_file("/home/rshop/public_html/index.html"), "public_html/index.html");
    EXPECT_EQ(testing::read_file("/home/rshop/keep.txt"), "mine");
    // The folder is checked along with the page because writing into it changes its time. Its old
    // time survives only if it is set after the contents are in place.
    for (const char* p : {"public_html/index.html", "private"}) {
      struct stat times {};
      ASSERT_EQ(::stat((std::string("/home/rshop/") + p).c_str(), &times), 0);
      EXPECT_EQ(times.st_mtim.tv_sec, 1'600'000'000) << p;
    }
    // symlink_status does not follow links, so even a dangling link under one of these names would
    // count as present and fail the check.
    for (const char* gone : {".cpanel", "etc/passwd", "tmp/junk", ".bash_history"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(std::string("/home/rshop/") + gone))) << gone;
    }
    EXPECT_THAT(foreignOrSetID("/home/rshop/public_html", acct.uid), IsEmpty());
    struct stat st {};
    ASSERT_EQ(::stat("/home/rshop/public_html/tool", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The private folder stays private; the home and its document root keep what the sync gave.
    ASSERT_EQ(::stat("/home/rshop/private", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat("/home/rshop", &st), 0);
    // Mode 0700 from the archive would shut the web server's user out of the home, so the mode
    // given by the sync has to win over the archived one.
    EXPECT_EQ(st.st_mode & 07777, home_before.st_mode & 07777);
    ASSERT_EQ(::stat("/home/rshop/public_html", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, html_before.st_mode & 07777);
    EXPECT_EQ(st.st_gid, html_before.st_gid);

    // Databases, users and their grants.
    EXPECT_EQ(n.server->MustQuery("SELECT id FROM rshop_db.t;"), "7\n");
    // The FILE privilege is gone and the rest of the grant is kept. The query output doubles the
    // backslash of the escaped underscore, and the C++ literal doubles it again, which makes four.
    EXPECT_EQ(n.server->MustQuery("SHOW GRANTS FOR 'rshop_a'@'localhost';"),
              "GRANT USAGE ON *.* TO `rshop_a`@`localhost` IDENTIFIED BY PASSWORD "
              "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19'\n"
              "GRANT SELECT, INSERT ON `rshop\\\\_db`.* TO `rshop_a`@`localhost`\n");

    // FTP logins of the account's own domains; the hash carried over where there was one.
    auto logins = n.peers->ftp.List(base::Context::background(), "/home/rshop");
    ASSERT_TRUE(logins.ok()) << logins.error().message();
    std::vector<std::string> names;
    for (const auto& l : *logins) names.push_back(l.login);
    // Also fixes the order of the list. The foreign login is absent and the one on the alias is
    // present.
    EXPECT_THAT(names, ElementsAre("up@p.example", "web@q.example"));
    // The colon after the hash makes sure that the whole hash field was taken over and not just
    // its beginning.
    EXPECT_THAT(testing::read_file("/etc/pure-ftpd/pureftpd.passwd"),
                HasSubstr("up@p.example:$6$upsalt$hash:"));

    // The DKIM key and certificate of the account's domain only.
    EXPECT_TRUE(fs::exists("/var/lib/rspamd/dkim/p.example.default.key"));
    EXPECT_FALSE(fs::exists("/var/lib/rspamd/dkim/other.example.default.key"));
    auto installed = n.certs.Describe("p.example");
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_FALSE(n.certs.Describe("other.example").ok());
    // The test did not set this flag when it made the account, so it has to come from the restore
    // having installed a certificate for the site.
    EXPECT_TRUE(n.store->Account("rshop")->sites.at(0).ssl);

    // Encoded the same way as in the result. If the expiry cannot be read, the epoch stands in for
    // it and the comparison below fails.
    const std::string expires =
        json::encode(n.certs.Expiry("p.example").value_or(base::Time::from_unix(0)));
    // The whole text is compared, so an added, missing or reordered field fails the test. "ftp" is
    // 2 because the login waiting for a new password counts as taken over and is also named in
    // "ftp_reset" and in the warnings.
    EXPECT_EQ(t.result.text,
              fmt::format(R"({{"archive_deleted":true,"databases":1,"db_users":1,)"
                          R"("definers":{{"rshop_db":"rshop_a"}},"dkim":1,)"
                          R"("ftp":2,"ftp_reset":["web@q.example"],"home_bytes":{},"ssl":[{{)"
                          R"("domain":"p.example","expires_at":{},"issuer":"p.example"}}],)"
                          R"("warnings":["FTP account(s) web@q.example need a new password."]}})",
                          home_bytes, expires));
    EXPECT_THAT(t.log, Contains(HasSubstr("  Warning: FTP account(s) web@q.example need a new "
                                          "password.")));
    EXPECT_THAT(t.log, Contains(HasSubstr("  Deleted cpmove-rshop.tar.gz")));
    // What belongs to other accounts' domains is named where it was left out.
    EXPECT_THAT(t.log, Contains(::testing::EndsWith("  Left out FTP account spy@other.example: "
                                                    "other.example is not a domain of this "
                                                    "account")));
    EXPECT_THAT(t.log, Contains(::testing::EndsWith("  Left out the DKIM key for other.example: "
                                                    "not a domain of this account")));
    // The closing line comes after the steps checked above, the deletion of the archive among
    // them.
    EXPECT_THAT(t.log.back(), HasSubstr("  Copy finished"));
    EXPECT_FALSE(fs::exists("/home/cpmove-rshop.tar.gz"));
    // Neither the manifest nor the unpacked files stay behind once the restore has succeeded.
    EXPECT_FALSE(fs::exists(fmt::format("/home/.quillmar-cpmove/{}", kRestoreID)));
  });
}

// A customer's own backup restored into the account that owns it, with the account's rights:
// client commands in its dumps run nothing, and only the chosen logins and the account's own
// domains are taken over.
TEST(Restore, CustomerBackupAsTheAccount) {
  // Unlike the test before, the archive lies in the account's own home, goes through AnalyzeUser
  // and comes from an account of another name. Databases and users beginning with olduser_
  // therefore have to arrive with bob_ in front.
  onRestoreNode([](RestoreNode& n) {
    const model::Account bob =
        n.makeAccount("bob", {{.domain = "bob.example", .aliases = {"www.bob.example"}}});
    ASSERT_GE(bob.uid, 1000);
    // The dump olduser_dot.sql asks the client to read this file as SQL. If it did, the text could
    // turn up in an error message, so the result is searched for it later.
    std::ofstream("/var/tmp/restore-secret") << "SECRET-LINE-42\n";
    const std::string file = "backup-1.1.2025_00-00-00_olduser.tar.gz";
    {
      // The block closes the stream, so the archive is written out in full before it is handed to
      // the account and analysed.
      std::ofstream out("/home/bob/" + file, std::ios::binary);
      // The trigger and the view name a definer, olduser@localhost, that does not become a user
      // here. The first row is inserted before the trigger exists and keeps v = 1. The grant in
      // mysql.sql comes without a password, which leads to the warning expected at the end.
      out << testing::make_archive(
          "tgz", {{"cp/olduser", 'f', "USER=olduser\nDNS=old.example\n"},
                  {"mysql/olduser_wp.sql", 'f',
                   "CREATE TABLE t (id INT, v INT);\nINSERT INTO t VALUES (1, 1);\n"
                   "/*!50003 CREATE*/ /*!50017 DEFINER=`olduser`@`localhost`*/ /*!50003 TRIGGER tr "
                   "BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.id * 10 */;\n"
                   "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
                   "/*!50013 DEFINER=`olduser`@`localhost` SQL SECURITY DEFINER */\n"
                   "/*!50001 VIEW `tv` AS select `id`, `v` from `t` */;\n"},
                  {"mysql/olduser_bang.sql", 'f', std::string("\\! touch ") + kFlagFile + "\n"},
                  {"mysql/olduser_dot.sql", 'f', "\\. /var/tmp/restore-secret\n"},
                  {"mysql.sql", 'f',
                   "GRANT ALL PRIVILEGES ON `olduser\\_wp`.* TO 'olduser_wpu'@'localhost';\n"},
                  {"homedir/public_html/index.html", 'f', "hi bob"},
                  {"homedir/mail/cur/1", 'f', "mail"},
                  {"homedir/.cpanel/state", 'f', "x"}});
    }
    // The test writes as root, so the file has to be given to the account whose backup it is meant
    // to be.
    ASSERT_EQ(::chown(("/home/bob/" + file).c_str(), bob.uid, bob.uid), 0);

    ASSERT_TRUE(n.cpmove->AnalyzeUser(kRestoreID, "bob", file).ok());
    ASSERT_EQ(n.waitFor(kRestoreID, {"queued", "analyzing"}).state, "analyzed");
    // No cpmove folder below x this time: the archive's entries have no common top folder, so they
    // lie directly in it.
    const std::string staged = fmt::format("/home/.quillmar-cpmove/{}/x", kRestoreID);
    // Put into the staged home after the analysis. The link is expected to be copied as a link,
    // without the file it names being read.
    fs::create_symlink("/var/tmp/restore-secret", staged + "/homedir/public_html/out");
    const std::string key = dkimKey(n.dir);
    fs::create_directories(staged + "/domainkeys/private");
    for (const char* d : {"bob.example", "evil.example"}) {
      std::ofstream(staged + "/domainkeys/private/" + d) << key;
    }
    // One login that is chosen and on the account's domain, one chosen but on a foreign domain,
    // and one on the right domain that is not chosen. Only the first may come in.
    n.editManifest(kRestoreID, [](Manifest& m) {
      m.ftp = {{"sel@bob.example", "public_html", "$6$sel$hash"},
               {"other@evil.example", ".", "$6$o$h"},
               {"unsel@bob.example", ".", ""}};
      m.dkim = {"bob.example", "evil.example"};
    });
    const int64_t home_bytes = n.cpmove->ReadManifest(kRestoreID)->home_bytes;

    RestoreOpts opts;
    // An owner other than the one the backup was analysed for is refused at once. The refusal
    // leaves the task analysed, so the same options can be used again below with bob as the owner.
    opts.owner = "shopu";
    opts.ftp = {"sel@bob.example", "other@evil.example"};
    EXPECT_EQ(n.cpmove->Restore(kRestoreID, opts).error().message(),
              "this backup belongs to another account");
    opts.owner = "bob";
    ASSERT_EQ(n.cpmove->Restore(kRestoreID, opts).value_or(TaskState{}).state, "restoring");
    TaskStatus t = n.waitFor(kRestoreID, {"restoring"});
    ASSERT_EQ(t.state, "restored") << t.error;

    EXPECT_EQ(testing::read_file("/home/bob/public_html/index.html"), "hi bob");
    EXPECT_EQ(testing::read_file("/home/bob/mail/cur/1"), "mail");
    EXPECT_FALSE(fs::exists("/home/bob/.cpanel"));
    // The link leading out of the home is the account's own link, nothing more.
    EXPECT_EQ(fs::read_symlink("/home/bob/public_html/out"), "/var/tmp/restore-secret");
    // The link to the file outside is part of this check. It is judged by its own owner, so it
    // must have been created as bob.
    EXPECT_THAT(foreignOrSetID("/home/bob/public_html", bob.uid), IsEmpty());
    EXPECT_THAT(foreignOrSetID("/home/bob/mail", bob.uid), IsEmpty());

    EXPECT_EQ(n.server->MustQuery("SELECT id FROM bob_wp.t;"), "1\n");
    // The trigger and the view belong to the backup's own database user, and work.
    EXPECT_EQ(n.server->MustQuery("INSERT INTO bob_wp.t (id) VALUES (2); SELECT * FROM bob_wp.tv "
                                  "ORDER BY id;"),
              "1\t1\n2\t20\n");
    // One line comes from the trigger and one from the view. A definer that does not exist on the
    // server would make both unusable, so they have to be assigned to bob_wpu.
    EXPECT_EQ(n.server->MustQuery("SELECT DEFINER FROM information_schema.TRIGGERS WHERE "
                                  "TRIGGER_SCHEMA = 'bob_wp' UNION ALL SELECT DEFINER FROM "
                                  "information_schema.VIEWS WHERE TABLE_SCHEMA = 'bob_wp';"),
              "bob_wpu@localhost\nbob_wpu@localhost\n");
    EXPECT_THAT(n.server->MustQuery("SHOW GRANTS FOR 'bob_wpu'@'localhost';"),
                HasSubstr("GRANT ALL PRIVILEGES ON `bob\\\\_wp`.* TO `bob_wpu`@`localhost`"));
    // No database user whose name begins with bob_pma is left over. The backslash makes LIKE take
    // the underscore literally.
    EXPECT_EQ(n.server->MustQuery("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'bob\\_pma%';"),
              "0\n");
    EXPECT_FALSE(fs::exists(kFlagFile));
    EXPECT_THAT(t.result.text, Not(HasSubstr("SECRET")));

    auto logins = n.peers->ftp.List(base::Context::background(), "/home/bob");
    ASSERT_TRUE(logins.ok()) << logins.error().message();
    // Of the three logins in the manifest one remains: the foreign domain and the missing choice
    // each ruled out one.
    ASSERT_EQ(logins->size(), 1u);
    EXPECT_EQ(logins->at(0).login, "sel@bob.example");
    EXPECT_THAT(testing::read_file("/etc/pure-ftpd/pureftpd.passwd"),
                HasSubstr("sel@bob.example:$6$sel$hash:"));
    EXPECT_TRUE(fs::exists("/var/lib/rspamd/dkim/bob.example.default.key"));
    EXPECT_FALSE(fs::exists("/var/lib/rspamd/dkim/evil.example.default.key"));

    // The first two warnings go on with text that this test does not pin down, so the result is
    // parsed and these are checked by their beginning. The remaining fields are then compared
    // exactly.
    auto result = boost::json::parse(t.result.text).as_object();
    std::vector<std::string> warnings;
    for (const auto& w : result["warnings"].as_array()) warnings.emplace_back(w.as_string());
    ASSERT_EQ(warnings.size(), 3u) << t.result.text;
    EXPECT_THAT(warnings[0], ::testing::StartsWith("Database bob_bang: "));
    EXPECT_THAT(warnings[1], ::testing::StartsWith("Database bob_dot: "));
    EXPECT_EQ(warnings[2],
              "Database user bob_wpu: set a new password in MariaDB Databases (the old one could "
              "not be carried over).");
    result.erase("warnings");
    // Three dumps were in the archive but "databases" is 1, since the two with client commands
    // ended in warnings and are not counted. "ssl" is null because there was no certificate to
    // install.
    EXPECT_EQ(json::encode(boost::json::value(result)),
              fmt::format(R"({{"databases":1,"db_users":1,"definers":{{"bob_wp":"bob_wpu"}},)"
                          R"("dkim":1,"ftp":1,"home_bytes":{},)"
                          R"("ssl":null}})",
                          home_bytes));
    // The good database was the third of three, so the two that failed before it did not stop the
    // restore.
    EXPECT_THAT(t.log, Contains(HasSubstr("  Restoring database bob_wp (3/3, ")));
    EXPECT_THAT(t.log, Contains(HasSubstr("  Warning: Database bob_bang: ")));
    EXPECT_THAT(t.log, Contains(::testing::EndsWith("  Left out FTP account other@evil.example: "
                                                    "evil.example is not a domain of this "
                                                    "account")));
    EXPECT_THAT(t.log, Contains(::testing::EndsWith("  Left out the DKIM key for evil.example: "
                                                    "not a domain of this account")));
    // A login that was not chosen is passed over without a word, unlike the chosen one that was
    // left out for its domain.
    EXPECT_THAT(t.log, Not(Contains(HasSubstr("unsel@bob.example"))));
    EXPECT_FALSE(fs::exists(fmt::format("/home/.quillmar-cpmove/{}", kRestoreID)));
  });
}

// A customer archive whose document root is a link: the link is left out with a warning, so that
// the site's folder stays a folder and the account's syncs go on working.
TEST(Restore, CustomerArchiveWithALinkForItsDocumentRoot) {
  onRestoreNode([](RestoreNode& n) {
    const model::Account acct = n.makeAccount("linku", {{.domain = "linku.example"}});
    ASSERT_GE(acct.uid, 1000);
    const std::string file = "backup-1.1.2025_00-00-00_linku.tar.gz";
    {
      std::ofstream out("/home/linku/" + file, std::ios::binary);
      // The link is relative and stays inside the home: public_html leads to the folder site next
      // to it. What makes it unwanted is its place, where the account's sync expects a real
      // folder.
      out << testing::make_archive("tgz", {{"cp/linku", 'f', "USER=linku\nDNS=linku.example\n"},
                                           {"homedir/site/index.html", 'f', "the site"},
                                           {"homedir/public_html", 'l', "site"}});
    }
    ASSERT_EQ(::chown(("/home/linku/" + file).c_str(), acct.uid, acct.uid), 0);
    ASSERT_TRUE(n.cpmove->AnalyzeUser(kRestoreID, "linku", file).ok());
    ASSERT_EQ(n.waitFor(kRestoreID, {"queued", "analyzing"}).state, "analyzed");
    RestoreOpts opts;
    opts.owner = "linku";
    ASSERT_EQ(n.cpmove->Restore(kRestoreID, opts).value_or(TaskState{}).state, "restoring");
    TaskStatus t = n.waitFor(kRestoreID, {"restoring"});
    ASSERT_EQ(t.state, "restored") << t.error;
    // Leaving out the link is a warning in the result and not a failure, so the rest of the home
    // is still copied.
    EXPECT_THAT(t.result.text, HasSubstr("Left out public_html of the archive: it is a link where "
                                         "the site's folder belongs"));
    // symlink_status looks at the entry itself. With plain status, a link to the folder site would
    // pass as a directory too.
    EXPECT_EQ(fs::symlink_status("/home/linku/public_html").type(), fs::file_type::directory);
    EXPECT_EQ(testing::read_file("/home/linku/site/index.html"), "the site");
    // Syncs the account as the store holds it after the restore. This is the step that a link in
    // place of the document root could have upset.
    auto again = n.accounts->Sync(base::Context::background(), *n.store->Account("linku"));
    EXPECT_TRUE(again.ok()) << again.error().message();
  });
}

// What a restore refuses before it starts, and what fails the task before anything is copied.
// Drops what an earlier test left of bob's databases, users and restore login on the shared
// server.
void forgetBob(const testing::MariaDBServer& server) {
  // The server writes the statements itself: for a database bob_wp the line is DROP DATABASE
  // `bob_wp`;. The login quillmar-rs-bob is named separately because it does not match the bob_
  // pattern.
  const std::string drops = server.MustQuery(
      "SELECT CONCAT('DROP DATABASE `', SCHEMA_NAME, '`;') FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME LIKE 'bob\\_%' UNION ALL SELECT CONCAT('DROP USER `', User, '`@`', "
      "Host, '`;') FROM mysql.user WHERE User LIKE 'bob\\_%' OR User = 'quillmar-rs-bob';");
  // With nothing left over the first query returns no lines, and there is then nothing to run.
  if (!drops.empty()) server.MustQuery(drops);
}

// A customer's own restore (two databases whose dumps each take seconds, a database user with
// grants on both, a home, a site) that is still importing its first database when its account is
// deleted or suspended. The end stops the restore and waits for it: a deleted account has nothing
// back (home, login, site, record, databases, database users, the restore login), a suspended one
// stays suspended; an analysed backup of a deleted account is not restored into a later account
// of its name.
TEST(Restore, AnAccountsEndStopsItsRestore) {
  // The name is also the word expected in the task's error, as in "account bob is being deleted:
  // ". Changing it changes what is checked.
  struct Case {
    std::string name;
    bool suspend = false;
  };
  for (const Case& c : {Case{"deleted"}, Case{"suspended", true}}) {
    SCOPED_TRACE(c.name);
    onRestoreNode([&](RestoreNode& n) {
      // The node is new for each case but the server is not: CustomerBackupAsTheAccount leaves
      // bob_wp and its user behind, and they would spoil the counts of zero below.
      forgetBob(*n.server);
      const model::Account bob = n.makeAccount("bob", {{.domain = "bob.example"}});
      ASSERT_GE(bob.uid, 1000);
      const std::string file = "backup-1.1.2025_00-00-00_olduser.tar.gz";
      // The table and its row come before the pause, so there is something to clean up by the time
      // the import is stopped. The six seconds keep the first import running while the account is
      // ended.
      const std::string slow =
          "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\nDO SLEEP(6);\n";
      {
        std::ofstream out("/home/bob/" + file, std::ios::binary);
        out << testing::make_archive(
            "tgz", {{"cp/olduser", 'f', "USER=olduser\nDNS=old.example\n"},
                    {"mysql/olduser_a.sql", 'f', slow},
                    {"mysql/olduser_b.sql", 'f', slow},
                    {"mysql.sql", 'f',
                     "GRANT ALL PRIVILEGES ON `olduser\\_a`.* TO 'olduser_u'@'localhost';\n"
                     "GRANT ALL PRIVILEGES ON `olduser\\_b`.* TO 'olduser_u'@'localhost';\n"},
                    {"homedir/public_html/index.html", 'f', "old"}});
      }
      ASSERT_EQ(::chown(("/home/bob/" + file).c_str(), bob.uid, bob.uid), 0);
      ASSERT_TRUE(n.cpmove->AnalyzeUser(kRestoreID, "bob", file).ok());
      ASSERT_EQ(n.waitFor(kRestoreID, {"queued", "analyzing"}).state, "analyzed");
      RestoreOpts opts;
      opts.owner = "bob";
      ASSERT_TRUE(n.cpmove->Restore(kRestoreID, opts).ok());
      // Well inside the first import.
      for (int i = 0; i < 600; ++i) {
        // Looks every 20 ms for up to about 12 seconds. Should the step not be seen, the loop ends
        // quietly, and the check of the running work below is what shows it.
        auto t = n.cpmove->Status({kRestoreID}, false, "");
        if (!t.empty() && t[0].step.starts_with("Restoring database bob_a (1/2")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Gives the import time to get past creating the table and into its pause. Of the six
      // seconds more than four should remain, enough for the end of the account to arrive in the
      // middle.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(n.work.Running("bob"), std::vector<std::string>{"cpmove.restore"});
      const auto ctx = base::Context::background();
      if (c.suspend) {
        // Blocks until the restore has stopped, so the running work can be checked right after it
        // without waiting.
        auto r = n.accounts->SetSuspended(ctx, "bob", true);
        ASSERT_TRUE(r.ok()) << r.error().message();
      } else {
        auto r = n.accounts->Delete(ctx, "bob");
        ASSERT_TRUE(r.ok()) << r.error().message();
      }
      // The end waited for the restore: it is over when the end answers.
      EXPECT_THAT(n.work.Running("bob"), IsEmpty());
      TaskStatus t = n.waitFor(kRestoreID, {"restoring"});
      EXPECT_EQ(t.state, "failed");
      EXPECT_THAT(t.error, ::testing::StartsWith("account bob is being " + c.name + ": "));
      // The second database was still to come when the account ended. A restore that merely
      // finished its current step and went on would have logged it.
      EXPECT_THAT(t.log, Not(Contains(HasSubstr("Restoring database bob_b"))));
      // Time for anything the restore might still do.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Counts the restore's own login together with the account's database users, since a stopped
      // restore has to remove that login too.
      const std::string users = n.server->MustQuery(
          "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'bob\\_%' OR User = "
          "'quillmar-rs-bob';");
      const std::string dbs = n.server->MustQuery(
          "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'bob\\_%';");
      const std::string passwd = testing::read_file("/etc/passwd");
      if (c.suspend) {
        auto stored = n.store->Account("bob");
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(stored->suspended);
        // The newline in front ties the match to the start of a line, so another name that ends in
        // bob does not count. The exclamation mark at the start of the password field is how a
        // locked password is stored.
        EXPECT_THAT(testing::read_file("/etc/shadow"), HasSubstr("\nbob:!"));
        // The suspended site has to answer 503. A restore that finished its work after the
        // suspension could have put the ordinary configuration back.
        EXPECT_THAT(testing::read_file(webserver::Nginx::ConfigFile("bob")),
                    HasSubstr("try_files /index.html =503;"));
        // The database user the first import made (it owns the dump's definitions) is locked
        // with the account's other logins.
        EXPECT_THAT(n.server->MustQuery("SHOW CREATE USER 'bob_u'@'localhost';"),
                    HasSubstr("ACCOUNT LOCK"));
        // The shared server keeps nothing of the account for the next test.
        EXPECT_TRUE(n.accounts->Delete(ctx, "bob").ok());
        // Leaves the callback for this case alone. The checks below are for the deleted account.
        return;
      }
      EXPECT_FALSE(n.store->Account("bob").has_value());
      EXPECT_FALSE(fs::exists("/home/bob"));
      EXPECT_THAT(passwd, Not(HasSubstr("\nbob:")));
      EXPECT_FALSE(fs::exists(webserver::Nginx::ConfigFile("bob")));
      EXPECT_EQ(dbs, "0\n");
      EXPECT_EQ(users, "0\n");
      EXPECT_FALSE(fs::exists(fmt::format("/home/.quillmar-cpmove/{}", kRestoreID)));

      // A backup analysed for the deleted account waits for no later account of its name.
      constexpr const char* kOther = "5d7e8f90-1a2b-4c3d-8e4f-5a6b7c8d9e1f";
      // A second account named bob, made after the first was deleted. Its backup is analysed but
      // not restored, which leaves a waiting task behind when this account is deleted as well.
      const model::Account again = n.makeAccount("bob", {{.domain = "bob.example"}});
      ASSERT_GE(again.uid, 1000);
      {
        std::ofstream out("/home/bob/" + file, std::ios::binary);
        out << testing::make_archive("tgz", {{"cp/olduser", 'f', "USER=olduser\nDNS=old.example\n"},
                                             {"homedir/public_html/index.html", 'f', "old"}});
      }
      ASSERT_EQ(::chown(("/home/bob/" + file).c_str(), again.uid, again.uid), 0);
      ASSERT_TRUE(n.cpmove->AnalyzeUser(kOther, "bob", file).ok());
      const TaskStatus analysed = n.waitFor(kOther, {"queued", "analyzing"});
      ASSERT_EQ(analysed.state, "analyzed") << analysed.error;
      ASSERT_TRUE(n.accounts->Delete(ctx, "bob").ok());
      // Asked once, without polling: by the time Delete returns, the waiting task must already
      // have failed and its staged data must be gone.
      auto gone = n.cpmove->Status({kOther}, false, "");
      ASSERT_EQ(gone.size(), 1u);
      EXPECT_EQ(gone[0].state, "failed");
      EXPECT_EQ(gone[0].error, "account bob was deleted");
      EXPECT_FALSE(fs::exists(fmt::format("/home/.quillmar-cpmove/{}", kOther)));
      // A third account of the same name, so the refusal below is due to the failed task and not
      // to a missing owner.
      n.makeAccount("bob", {{.domain = "bob.example"}});
      EXPECT_EQ(n.cpmove->Restore(kOther, opts).error().message(),
                "conversion is failed, not ready to restore");
    });
  }
}

TEST(Restore, RefusalsAndFailures) {
  // Needs neither the node nor the database server: accounts are written straight into the store,
  // and each row ends before files are copied.
  testing::TempDir dir;
  execx::OS os;
  sys::Env env(os);
  auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
  // Two accounts that do not count as provisioned, one for its uid of 500 and one for a home
  // outside /home, and one that passes and gets as far as the check of the archive's home.
  for (const auto& [user, uid, home] : std::vector<std::tuple<std::string, int64_t, std::string>>{
           {"low", 500, "/home/low"},
           {"outside", testing::free_id(), "/srv/outside"},
           {"okay", testing::free_id(), "/home/okay"}}) {
    ASSERT_TRUE(store->PutAccount({.username = user, .uid = uid, .home = home}).ok());
  }
  // A row fills either refused, when Restore itself returns the error, or failed, when it accepts
  // the task and the task then fails in the background.
  struct Row {
    std::string user{};  // of the staged manifest; empty: no manifest
    std::string owner{};
    std::string state = "analyzed";
    bool customer = false;
    std::string source_id{};
    std::string refused{};  // Restore's error; empty: the task fails instead
    std::string failed{};
  };
  const std::string staging = dir.sub("staging");
  // The position of a row is the number at the end of its task id. The row without a manifest is
  // number 10 and its expected message contains that id, so inserting or moving rows before it
  // breaks the text.
  const std::vector<Row> rows = {
      {.user = "shopu", .owner = "nope", .refused = "invalid task id"},
      {.user = "shopu", .owner = "Bob", .refused = validate::Username("Bob").error().message()},
      {.user = "shopu",
       .owner = "bob",
       .state = "failed",
       .refused = "conversion is failed, not ready to restore"},
      {.user = "shopu",
       .owner = "carol",
       .customer = true,
       .refused = "this backup belongs to another account"},
      {.user = "shopu", .owner = "carol", .failed = "archive is for shopu, not carol"},
      {.user = "low", .owner = "low", .failed = "account low is not provisioned on this node"},
      {.user = "outside",
       .owner = "outside",
       .failed = "account outside is not provisioned on this node"},
      {.user = "ghost",
       .owner = "ghost",
       .failed = "account ghost is not provisioned on this node"},
      // Made while the restore waits for it: found, and the restore goes on to the home.
      {.user = "late",
       .owner = "late",
       .failed = "package home directory is not a real directory; refusing to copy it"},
      {.user = "okay",
       .owner = "okay",
       .failed = "package home directory is not a real directory; refusing to copy it"},
      {.owner = "okay",
       .failed = "staged data is gone (open " + staging +
                 "/5d7e8f90-1a2b-4c3d-8e4f-5a6b7c8d9e10/manifest.json: no such "
                 "file or directory); analyze the archive again"},
      {.user = "okay",
       .owner = "okay",
       .source_id = "0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b",
       .failed =
           "source server 0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b is not connected on this node"},
  };
  Options o;
  o.tasks_dir = dir.sub("tasks");
  o.home = dir.sub("home");
  o.staging = staging;
  o.transfer_dir = dir.sub("transfer");
  // How often a restore looks again for an account that is missing. At 5 ms the account "late",
  // which is added after 50 ms, is picked up quickly.
  o.account_poll = std::chrono::milliseconds(5);
  auto task_id = [](std::size_t i) {
    // Two digits keep the id at its full length: row 3 ends in 9e03 and row 10 in 9e10.
    return fmt::format("5d7e8f90-1a2b-4c3d-8e4f-5a6b7c8d9e{:02}", i);
  };
  auto owner = [](const std::string& name) {
    RestoreOpts opts;
    opts.owner = name;
    return opts;
  };
  // The staged home links point at this folder, which must exist and stay empty. The last check of
  // the test relies on that.
  fs::create_directories(dir.sub("home"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The task records are written to disk as if their analysis had finished, before the manager
    // is constructed, so the rows start from a chosen state without real archives.
    Task t;
    t.id = task_id(i);
    t.file = "cpmove-x.tar.gz";
    t.state = rows[i].state;
    t.root = dir.sub(fmt::format("root{}", i));
    t.customer = rows[i].customer;
    t.source_id = rows[i].source_id;
    // Customer tasks belong to bob, so the row that asks for carol meets the check of the owner.
    if (rows[i].customer) t.owner = "bob";
    dir.write(fmt::format("tasks/{}.json", t.id), json::encode(t));
    fs::create_directories(staging + "/" + t.id);
    fs::create_directories(t.root);
    // The archive's home is a link that leads elsewhere.
    fs::create_directory_symlink(dir.sub("home"), t.root + "/homedir");
  }
  // No database manager is given, as no row is expected to get as far as the databases.
  Manager m(*store, nullptr, o);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Leaves the row without a user with an empty staging folder, which is what leads to its
    // "staged data is gone" message.
    if (rows[i].user.empty()) continue;
    Manifest man;
    man.username = rows[i].user;
    ASSERT_TRUE(m.SaveManifest(task_id(i), man).ok());
  }
  // A well-formed id without a record is unknown, whereas the malformed id of row 0 is invalid.
  EXPECT_EQ(m.Restore(task_id(99), owner("okay")).error().message(),
            "unknown conversion " + task_id(99));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The owner "nope" is a marker for a bad task id. The call then uses the valid owner okay, so
    // that the id is the one thing left to refuse.
    const std::string id = row.owner == "nope" ? "nope" : task_id(i);
    auto r = m.Restore(id, owner(row.owner == "nope" ? "okay" : row.owner));
    // The restore has been started already and is looking for the account. Adding it now shows
    // that the wait ends in success: the row goes on to the same failure as okay and not to "not
    // provisioned".
    if (row.owner == "late") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(
          store->PutAccount({.username = "late", .uid = testing::free_id(), .home = "/home/late"})
              .ok());
    }
    if (!row.refused.empty()) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().message(), row.refused) << i;
      continue;
    }
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    TaskStatus t;
    // Up to 400 rounds of 10 ms, about 4 seconds. The row for ghost has to give up waiting for its
    // account within that time.
    for (int k = 0; k < 400; ++k) {
      t = m.Status({id}, false, "")[0];
      if (t.state != "restoring") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(t.state, "failed") << i;
    EXPECT_EQ(t.error, row.failed) << i;
    // The reason is expected in the log as well as in the task's error, with the same words.
    EXPECT_THAT(t.log, Contains(HasSubstr("  ERROR: " + row.failed))) << i;
  }
  // Refused tasks are as they were.
  for (std::size_t i : {1, 2, 3}) {
    // Row 0 is not among them, because its refused call used the id "nope" and did not name the
    // row's own task.
    EXPECT_EQ(m.Status({task_id(i)}, false, "")[0].state, rows[i].state);
  }
  // Nothing was written through the links that stood in for the archives' homes.
  EXPECT_TRUE(fs::is_empty(dir.sub("home")));
}

}  // namespace
}  // namespace quillmar::cpmove
