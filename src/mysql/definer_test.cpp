// The DEFINER filter where the client and the server read a dump in ways that are easy to miss:
// where the client takes its commands, versioned comments MariaDB skips or nests, the client's
// character set, names in brackets, and openings that repeat their clauses. Each dump goes through
// the import into the real client and server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "execx/execx.h"
#include "mysql/import.h"
#include "mysql/mysql.h"
#include "testing/mariadb_server.h"
#include "testing/tempdir.h"

namespace quillmar::mysql::definer_test {
namespace {

using base::Result;
using ::testing::HasSubstr;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

constexpr std::string_view kCannotFollow =
    "the dump changes how strings are read in a way the import cannot follow: ";
constexpr std::string_view kView = "VIEW v AS SELECT 1 AS a;\n";

// An opening of n DEFINER clauses.
std::string manyDefiners(std::size_t n) {
  std::string dump = "CREATE ";
  for (std::size_t i = 0; i < n; ++i) dump += "DEFINER=a ";
  return dump + std::string(kView);
}

// The filter alone: 100,000 clauses in one opening (a megabyte) are refused as the opening is
// read, however the dump is cut; the handful a dump may hold are still taken out.
TEST(DefinerFilter, OpeningsRepeatingTheirClausesAreRefused) {
  const std::string refusal =
      "the dump holds a definition whose opening names DEFINER more than 8 times";
  const std::string big = manyDefiners(100000);
  auto whole = internal::WithoutDefiners(big);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message(), refusal);
  DefinerFilter f;
  std::string out;
  Result<void> fed = base::ok();
  for (std::size_t i = 0; i < big.size() && fed.ok(); i += 4096) {
    fed = f.Feed(std::string_view(big).substr(i, 4096), out);
  }
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().message(), refusal);
  EXPECT_EQ(out, "");

  std::size_t removed = 0;
  auto eight = internal::WithoutDefiners(manyDefiners(8), &removed);
  ASSERT_TRUE(eight.ok()) << eight.error().message();
  EXPECT_EQ(removed, 8U);
  EXPECT_THAT(*eight, ::testing::Not(HasSubstr("DEFINER")));
  EXPECT_FALSE(internal::WithoutDefiners(manyDefiners(9)).ok());
}

// MariaDB runs MySQL's versioned comments below 5.7 and its own: a string in one is code, and may
// hold "*/". One it skips ends at the first "*/", inside a string or not.
TEST(DefinerFilter, VersionedCommentsAsMariaDBReadsThem) {
  for (const char* dump : {"SELECT /*!50699 '*/' */ 1;\n", "SELECT /*M!50700 '*/' */ 1;\n",
                           "SELECT /*M!99999 '*/' */ 1;\n"}) {
    auto r = internal::WithoutDefiners(dump);
    EXPECT_TRUE(r.ok()) << dump << ": " << r.error().message();
  }
  for (const char* dump : {"SELECT /*!50700 '*/' */ 1;\n", "SELECT /*!99999 '*/' */ 1;\n"}) {
    auto r = internal::WithoutDefiners(dump);
    EXPECT_EQ(r.ok() ? "" : r.error().message(),
              "the dump holds text that the client and the server would read differently")
        << dump;
  }
}

class DumpImport : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::MariaDBServer::Shared();
    if (server_ == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
    db_.DefaultsFile = server_->DefaultsFile();
  }
  void TearDown() override {
    if (server_ != nullptr) EXPECT_TRUE(db_.DropAllForOwner(bg(), "web92").ok());
  }

  // The dump into a fresh database as a restore loads it.
  Result<void> import(const std::string& dump) {
    server_->MustQuery("DROP DATABASE IF EXISTS web92_d; CREATE DATABASE web92_d;");
    tmp_.write("dump.sql", dump);
    base::unique_fd fd(::open(tmp_.sub("dump.sql").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web92", "web92_d", kPassword).ok());
    return ImportDump(bg().with_timeout(std::chrono::seconds(120)), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web92",
                       .password = std::string(kPassword),
                       .database = "web92_d"});
  }
  std::string definers() {
    return server_->MustQuery(
        "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'web92_d' UNION ALL "
        "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'web92_d';");
  }
  // Each dump loads with the import's login as its only definer (err empty), or is refused with
  // err before anything of it defines an object.
  void expectAll(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [dump, err] : cases) {
      auto r = import(dump);
      if (err.empty()) {
        EXPECT_TRUE(r.ok()) << dump << ": " << r.error().message();
        EXPECT_EQ(definers(), "quillmar-rs-web92@localhost\n") << dump;
      } else {
        EXPECT_THAT(r.ok() ? "" : r.error().message(), HasSubstr(err)) << dump;
        EXPECT_EQ(definers(), "") << dump;
      }
    }
  }

  static constexpr std::string_view kPassword = "definer-test-password-0123456789";
  testing::MariaDBServer* server_ = nullptr;
  testing::TempDir tmp_;
  execx::OS os_;
  sys::Env env_{os_};
  Manager db_{env_};
};

// A line that begins inside a comment is no line of the client's commands, also where the comment
// ends on it: the client reads "delimiter" there as the start of a statement, and runs it as its
// command only where the statement ends. The filter reads it so and refuses it, so that the
// client's "\C gbk" the filter would have read as a string never runs.
TEST_F(DumpImport, ClientCommandsOnlyWhereTheClientTakesThem) {
  auto r = import(
      "CREATE TABLE t (c varchar(20));\n"
      "/*\n"
      "*/delimiter /*x*/''''\n"
      ";\n"
      "SELECT 1 '\\C gbk '\n"
      "INSERT INTO t VALUES (@@character_set_client)'\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the dump holds a delimiter command that is not on a line of its own");
  // The client may be ended before it made the table: none, or an empty one.
  auto rows = server_->Query("SELECT c FROM web92_d.t;");
  EXPECT_EQ(rows.ok() ? *rows : "", "");

  // Where the comment ended on a line before, the line is the client's command.
  expectAll({
      {"/* a\n*/\ndelimiter $$\nCREATE DEFINER=evil@localhost PROCEDURE p() BEGIN SELECT 1; "
       "END$$\n",
       ""},
      {"SELECT '\n';delimiter $$\nCREATE DEFINER=evil@localhost " + std::string(kView),
       "the dump holds a delimiter command that is not on a line of its own"},
  });
}

// 100,000 clauses in one opening: refused as the opening is read, before anything of it runs.
TEST_F(DumpImport, OpeningsRepeatingTheirClausesAreRefused) {
  auto r = import("CREATE TABLE t (a INT);\n" + manyDefiners(100000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the dump holds a definition whose opening names DEFINER more than 8 times");
  EXPECT_EQ(definers(), "");
}

// Definers the server reads where the filter read something else: versioned comments MariaDB
// skips (MySQL's of 5.7 and later) are read both ways; one inside another, a byte above 0x7f
// outside quotes in a character set of one byte, a name in brackets under MSSQL are refused; a
// change of the character set the filter cannot follow ends at the server's check.
TEST_F(DumpImport, DefinersHiddenFromTheFilterAreTakenOutOrRefused) {
  const std::string view(kView);
  const std::string nested = "the dump holds a versioned comment inside another";
  const std::string high =
      "the dump holds a byte above 0x7f outside quotes in a character set other than utf8";
  expectAll({
      {"CREATE /*!50700 x */ DEFINER=evil@localhost " + view, ""},
      {"CREATE /*!79999 ALGORITHM=MERGE x */ DEFINER=evil@localhost " + view, ""},
      {"CREATE /*!99999 x */ DEFINER=evil@localhost " + view, ""},
      {"/*!50001 CREATE */ /*!50717 x */ /*!50013 DEFINER=`evil`@`localhost` */ " + view, ""},
      {"CREATE /*M!50700 DEFINER=evil@localhost */ " + view, ""},
      {"CREATE /*!50001 /*!99999 x */ */ DEFINER=evil@localhost " + view, nested},
      {"CREATE /*!99999 /*!50001 */ x */ DEFINER=evil@localhost " + view, nested},
      {"CREATE /*M!100100 /*!99999 x */ DEFINER=evil@localhost */ " + view, nested},
      // One byte a character: the server reads 0xA0 (latin1) and 0xFF (cp866) as blanks.
      {"SET NAMES latin1;\nCREATE\xA0"
       "DEFINER=evil@localhost " +
           view,
       high},
      {"SET character_set_client = cp866;\nCREATE\xFF"
       "DEFINER=evil@localhost " +
           view,
       high},
      {"SET character_set_client = CONCAT('lat', 'in1');\nCREATE\xA0"
       "DEFINER=evil@localhost " +
           view,
       std::string(kCannotFollow)},
      // Dumps of one byte a character, and back to utf8 as mysqldump writes it.
      {"/*!40101 SET @saved_cs_client = @@character_set_client */;\n"
       "/*!40101 SET character_set_client = latin1 */;\nCREATE TABLE t (a INT);\n"
       "/*!40101 SET character_set_client = @saved_cs_client */;\n"
       "CREATE DEFINER=evil@localhost VIEW v AS SELECT 1 AS caf\xC3\xA9;\n",
       ""},
      {"SET sql_mode = 'MSSQL';\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1 AS \"a\";\n", ""},
      {"SET sql_mode = 'MSSQL';\nSELECT 1 AS [a'];\nCREATE DEFINER=evil@localhost VIEW v AS "
       "SELECT 1 AS ['];\n",
       "the dump holds a name in brackets, which the client reads otherwise than the server "
       "under sql_mode MSSQL"},
  });
  auto r =
      import("SET NAMES latin1;\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 'caf\xE9' AS a;\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_->MustQuery("SELECT CONCAT(DEFINER, ' ', (SELECT a FROM web92_d.v)) FROM "
                               "information_schema.VIEWS WHERE TABLE_SCHEMA = 'web92_d';"),
            "quillmar-rs-web92@localhost café\n");
}

}  // namespace
}  // namespace quillmar::mysql::definer_test
