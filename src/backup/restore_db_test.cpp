/*
 * Drives the database half of a restore: dumps are written or made, handed to restoreDBs, and the
 * outcome is read back with SQL queries. The first two tests share one real MariaDB server and
 * skip when it is unavailable, so they first drop what an earlier run may have left. Both run the
 * restore inside a mount namespace with its own tmpfs over /var/lib/quillmar, so that files
 * written there stay out of the host. The last test uses no server and covers the early returns,
 * the pruning of safety copies and the filtering of privileges.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal.h"
#include "backup/restore.h"
#include "execx/execx.h"
#include "mysql/mysql.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::backup::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The trigger comes after the rows, as in a real dump, so importing 1 and 2 into t does not fire
// it and log holds just the 0. The DEFINER names root, which must not survive the import.
constexpr std::string_view kTableDump =
    "/*M!999999\\- enable the sandbox mode */\n"
    "DROP TABLE IF EXISTS `t`;\n"
    "CREATE TABLE `t` (`x` int);\n"
    "DROP TABLE IF EXISTS `log`;\n"
    "CREATE TABLE `log` (`x` int);\n"
    "INSERT INTO `t` VALUES (1),(2);\n"
    "INSERT INTO `log` VALUES (0);\n"
    "DELIMITER ;;\n"
    "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `tg` AFTER INSERT "
    "ON `t` FOR EACH ROW INSERT INTO `log` VALUES (NEW.x) */;;\n"
    "DELIMITER ;\n";

// Each user exercises a different rule: alice_wp keeps its grant, alice_ro asks for privileges
// that grantable drops, alice_pma0123abcd has the account's prefix but is not brought back, bob_u
// belongs to another prefix, and alice_ed uses another authentication plugin. In SQL the name
// reads alice\_wp, where the backslash keeps the underscore from being a wildcard.
constexpr std::string_view kUsersDump =
    "CREATE OR REPLACE USER `alice_wp`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
    "GRANT ALL PRIVILEGES ON `alice\\_wp`.* TO `alice_wp`@`localhost`;\n"
    "CREATE OR REPLACE USER `alice_ro`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
    "GRANT FILE, PROCESS ON `alice\\_wp`.* TO `alice_ro`@`localhost`;\n"
    "CREATE OR REPLACE USER `alice_pma0123abcd`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
    "CREATE OR REPLACE USER `bob_u`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
    "CREATE OR REPLACE USER `alice_ed`@`localhost` IDENTIFIED VIA ed25519 USING 'abc';\n";

// Dumps of a restore point imported into a real server as the account's data: only its own
// databases, DEFINER clauses gone, the users of the dump with their grants on its own databases,
// and the client's own commands refused.
TEST(RestoreDBs, ImportsTheAccountsDumps) {
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  // The server outlives a single test, and the user list checked below is exact, so a leftover
  // user would fail it. alice_zz must be absent too, for the later call that names it.
  server->MustQuery(
      "DROP DATABASE IF EXISTS alice_wp; DROP DATABASE IF EXISTS alice_zz; "
      "DROP USER IF EXISTS alice_wp@localhost, alice_ro@localhost, bob_u@localhost, "
      "alice_ed@localhost, `alice_pma0123abcd`@localhost");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    testing::TempDir dir;
    ::chmod(dir.str().c_str(), 0755);
    const auto uid = static_cast<uid_t>(testing::free_id());
    execx::OS os;
    sys::Env env(os);
    mysql::Manager db(env);
    // The restore must reach the same server that MustQuery talks to, or the queries below would
    // not see its work.
    db.DefaultsFile = server->DefaultsFile();
    Manager m(env, &db);
    const auto ctx = base::Context::background();

    // Of the entries written here one counts as a database: bob_other lacks the account's prefix,
    // notes.txt is no dump, alice_y.sql is a symlink and users.sql holds users. Hence the count of
    // 1 below.
    dir.write("mysql/alice_wp.sql", kTableDump);
    dir.write("mysql/bob_other.sql", "CREATE TABLE nope (x int);\n");
    dir.write("mysql/notes.txt", "x");
    fs::create_symlink(dir.sub("mysql/alice_wp.sql"), dir.sub("mysql/alice_y.sql"));
    dir.write("mysql/users.sql", kUsersDump);

    auto n = restoreDBs(ctx, m, "alice", uid, dir.sub("mysql"), "", {}, false);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1);
    // Fires the restored trigger once, so log goes from 0 to 0,7. A 1 or 2 in it would mean that
    // the trigger ran during the import.
    server->MustQuery("INSERT INTO alice_wp.t VALUES (7)");
    EXPECT_EQ(server->MustQuery("SELECT GROUP_CONCAT(x ORDER BY x) FROM alice_wp.log"), "0,7\n")
        << "the trigger works with the restore login locked again";
    // A trigger runs with its definer's rights, so the definer has to be an account that still
    // exists after the import.
    EXPECT_THAT(server->MustQuery("SELECT DEFINER FROM information_schema.TRIGGERS WHERE "
                                  "TRIGGER_SCHEMA='alice_wp'"),
                HasSubstr("quillmar-rs-alice@localhost"));
    EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                "SCHEMA_NAME IN ('bob_other','alice_y')"),
              "0\n");
    EXPECT_EQ(server->MustQuery("SELECT GROUP_CONCAT(User ORDER BY User) FROM mysql.user WHERE "
                                "User LIKE 'alice%' OR User LIKE 'bob%'"),
              "alice_ro,alice_wp\n");
    EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR alice_ro@localhost"),
                ::testing::Not(HasSubstr("alice\\_wp")));
    EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR alice_wp@localhost"),
                HasSubstr("ALL PRIVILEGES ON `alice\\\\_wp`.*"));
    // A locked account cannot log in, yet it still serves as the definer of stored code.
    EXPECT_THAT(server->MustQuery("SHOW CREATE USER `quillmar-rs-alice`@localhost"),
                HasSubstr("ACCOUNT LOCK"));

    // A named database that is missing, after the ones found; users are not applied then.
    server->MustQuery("DROP USER alice_ro@localhost");
    // alice_ro was dropped just before, so its absence afterwards shows that the failed call never
    // reached the users step.
    auto named = restoreDBs(ctx, m, "alice", uid, dir.sub("mysql"), dir.sub("mysql/users.sql"),
                            {"alice_wp", "alice_zz"}, true);
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().message(), "database alice_zz is not in this restore point");
    EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM mysql.user WHERE User='alice_ro'"), "0\n");
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator("/var/lib/quillmar/backup-safety/alice")) {
      copies.push_back(e.path().filename());
    }
    // The first call passed false as its last argument and left no copy. The second passed true
    // and copied alice_wp before replacing it; alice_zz had nothing to copy.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0], ::testing::MatchesRegex("alice_wp-[0-9]{8}-[0-9]{6}\\.sql"));

    // The client's own commands run nothing and read nothing.
    const std::string marker = dir.sub("ran");
    // The commands come in both their backslash and word forms, and LOAD DATA LOCAL is a statement
    // that makes the client read a file. The marker exists only if a touch ran.
    struct Case {
      std::string dump;
    } attacks[] = {
        {fmt::format("CREATE TABLE a (x int);\n\\! touch {}\n", marker)},
        {fmt::format("system touch {}\n", marker)},
        {"\\. /etc/shadow\n"},
        {"source /etc/shadow\n"},
        {"CREATE TABLE IF NOT EXISTS t (x text);\n"
         "LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t;\n"},
    };
    for (const auto& a : attacks) {
      dir.write("evil/alice_ev.sql", a.dump);
      auto r = restoreDBs(ctx, m, "alice", uid, dir.sub("evil"), "", {}, false);
      // The whole restore has to report failure; skipping the line and carrying on would not do.
      EXPECT_FALSE(r.ok()) << a.dump;
      EXPECT_FALSE(fs::exists(marker)) << a.dump;
    }
    // The CREATE before the refused LOAD DATA has already run, so t exists and must be empty. This
    // query depends on that case staying in the list.
    EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM alice_ev.t"), "0\n");
  });
}

// A database's dump holds its stored procedures, functions and events besides its tables and
// triggers: restored, they are all there again (as the restore login's).
TEST(RestoreDBs, StoredCodeComesBackWithTheDatabase) {
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  // The event is disabled so that the scheduler cannot delete rows during the test, but it still
  // belongs in the dump.
  server->MustQuery(
      "DROP DATABASE IF EXISTS alice_rt; CREATE DATABASE alice_rt; "
      "CREATE TABLE alice_rt.t (x int); INSERT INTO alice_rt.t VALUES (1); "
      "CREATE PROCEDURE alice_rt.p() SELECT COUNT(*) FROM alice_rt.t; "
      "CREATE FUNCTION alice_rt.f() RETURNS int DETERMINISTIC RETURN 7; "
      "CREATE EVENT alice_rt.e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM alice_rt.t;");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    testing::TempDir dir;
    ::chmod(dir.str().c_str(), 0755);
    execx::OS os;
    sys::Env env(os);
    mysql::Manager db(env);
    db.DefaultsFile = server->DefaultsFile();
    Manager m(env, &db);
    const auto ctx = base::Context::background();
    fs::create_directories(dir.sub("mysql"));
    auto dumped = dumpDB(m, ctx, "alice_rt", dir.sub("mysql/alice_rt.sql"));
    ASSERT_TRUE(dumped.ok()) << dumped.error().message();
    // With the database gone, whatever the queries find afterwards must have come from the dump.
    server->MustQuery("DROP DATABASE alice_rt");
    const auto uid = static_cast<uid_t>(testing::free_id());
    auto n = restoreDBs(ctx, m, "alice", uid, dir.sub("mysql"), "", {}, false);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(server->MustQuery("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM "
                                "information_schema.ROUTINES WHERE ROUTINE_SCHEMA='alice_rt' "
                                "ORDER BY 1"),
              "FUNCTION\tf\nPROCEDURE\tp\n");
    EXPECT_EQ(server->MustQuery("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                                "EVENT_SCHEMA='alice_rt'"),
              "e\n");
    // Listing f shows that it exists; calling it also shows that it can run under its new definer.
    EXPECT_EQ(server->MustQuery("SELECT alice_rt.f()"), "7\n");
  });
  // A failed ASSERT inside the lambda returns from the lambda alone, so this cleanup still runs.
  server->MustQuery("DROP DATABASE IF EXISTS alice_rt");
}

TEST(RestoreDBs, NoDumpsAndSafetyPruning) {
  testing::TempDir dir;
  execx::OS os;
  sys::Env env(os);
  // No database manager is needed, since the calls below return before they would use one.
  Manager m(env, nullptr);
  const auto ctx = base::Context::background();
  // A missing dump folder is fine when no database is named, and an error when one is.
  EXPECT_EQ(restoreDBs(ctx, m, "alice", 4999, dir.sub("none"), "", {}, false).value(), 0);
  EXPECT_EQ(
      restoreDBs(ctx, m, "alice", 4999, dir.sub("none"), "", {"alice_wp"}, false).error().message(),
      "this restore point holds no database dumps");
  // One byte over the limit: 4 << 20 is 4194304, and the file has 4194305.
  dir.write("u/users.sql", std::string((4 << 20) + 1, ' '));
  EXPECT_EQ(restoreUsers(ctx, m, "alice", dir.sub("u/users.sql")).error().message(),
            "users dump is too large");

  for (const char* f : {"alice_wp-20260101-000000.sql", "alice_wp-20260102-000000.sql",
                        "alice_wp-20260103-000000.sql", "alice_wp-20260104-000000.sql",
                        "alice_wpx-20260101-000000.sql"}) {
    dir.write(std::string("safety/") + f, "x");
  }
  // The three newest copies stay, so 20260101 goes. alice_wpx shares the prefix but is another
  // database, and its older copy must remain.
  pruneSafety(dir.sub("safety"), "alice_wp");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.sub("safety")))
    left.push_back(e.path().filename());
  // Directory iteration has no set order, while ElementsAre compares in order.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("alice_wp-20260102-000000.sql", "alice_wp-20260103-000000.sql",
                                "alice_wp-20260104-000000.sql", "alice_wpx-20260101-000000.sql"));
  // Names are trimmed and upper-cased, and the order is kept. FILE and PROCESS are dropped
  // whatever their case.
  EXPECT_THAT(grantable({" select", "FILE", "Process", "insert "}),
              ElementsAre("SELECT", "INSERT"));
}

}  // namespace
}  // namespace quillmar::backup::internal
