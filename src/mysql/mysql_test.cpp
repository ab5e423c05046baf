#include "mysql/mysql.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/strings.h"
#include "execx/spawn.h"
#include "mysql/import.h"
#include "mysql/internal.h"
#include "state/store.h"
#include "testing/mariadb_server.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "validate/validate.h"

namespace quillmar::mysql {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// --- Checks and parsers ------------------------------------------------------------------------

TEST(RemoteHosts, Validation) {
  struct Case {
    std::string host;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"%", ""},
      {"192.168.%", ""},
      {"db.example.com", ""},
      {"192.0.2.0/255.0.255.0", ""},
      {"-x", "invalid host \"-x\""},
      {std::string(256, 'a'), "invalid host \"" + std::string(256, 'a') + "\""},
      {"a b", "invalid host \"a b\""},
      {"LOCALHOST", "LOCALHOST is always allowed"},
      {"::1", "::1 is always allowed"},
      {"192.0.2.0/24", "invalid IP/netmask \"192.0.2.0/24\" (use 192.0.2.0/255.255.255.0)"},
      {"192.0.2.0/ffff::0",
       "invalid IP/netmask \"192.0.2.0/ffff::0\" (use 192.0.2.0/255.255.255.0)"},
  };
  for (const auto& c : cases) {
    auto r = ValidRemoteHost(c.host);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.host;
  }
}

TEST(RemoteHosts, Prefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7", "198.51.100.7/32"},
      {"::ffff:198.51.100.7", "198.51.100.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"192.0.2.77/255.255.255.0", "192.0.2.0/24"},
      {"192.0.2.77/0.0.0.0", "0.0.0.0/0"},
      {"192.0.2.0/255.0.255.0", ""},
      {"10.%", "10.0.0.0/8"},
      {"192.168.%", "192.168.0.0/16"},
      {"10.1.2.%", "10.1.2.0/24"},
      {"10.01.%", ""},
      {"1.2.3.4.%", ""},
      {"256.%", ""},
      {"%.%", ""},
      {".%", ""},
      {"%", ""},
      {"db.example.com", ""},
  };
  for (const auto& [host, want] : cases) {
    auto p = RemotePrefix(host);
    EXPECT_EQ(p ? base::to_string(*p) : "", want) << host;
  }
}

TEST(DBHosts, ListChecks) {
  Strings hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("10.0.0." + std::to_string(i));
  EXPECT_TRUE(ValidDBHosts(hundred).ok());
  hundred.push_back("10.0.1.1");
  EXPECT_EQ(ValidDBHosts(hundred).error().message(), "at most 100 remote database hosts");
  EXPECT_EQ(ValidDBHosts(Strings{"db.example.com", "DB.example.com"}).error().message(),
            "host DB.example.com is listed twice");
  EXPECT_EQ(ValidDBHosts(Strings{"localhost"}).error().message(), "localhost is always allowed");
}

TEST(SpecialUsers, NameForms) {
  struct Case {
    std::string name;
    bool temp_of_web1;
    bool admin;
  };
  const std::vector<Case> cases = {
      {"web1_pma0a1b2c3d", true, false},         {"web1_pma0A1B2C3D", false, false},
      {"web1_pma0a1b2c3", false, false},         {"web1_x_pma0a1b2c3d", false, false},
      {"web1_pmaxx_pma0a1b2c3d", false, false},  {"web10_pma0a1b2c3d", false, false},
      {"quillmarpma_0123456789ab", false, true}, {"quillmarpma_0123456789AB", false, false},
      {"quillmarpma_0123456789a", false, false}, {"web1_0123456789ab", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTempUser("web1", c.name), c.temp_of_web1) << c.name;
    EXPECT_EQ(IsAdminTempUser(c.name), c.admin) << c.name;
  }
  EXPECT_TRUE(AllowedPrivilege(" create temporary tables "));
  for (const char* p : {"ALL PRIVILEGES", "USAGE", "GRANT OPTION", "FILE", "SUPER"}) {
    EXPECT_FALSE(AllowedPrivilege(p)) << p;
  }
}

// Names in grants and LIKE prefixes stand for themselves: every wildcard and the escape
// character itself are escaped, in the server's reading of backquoted names and string literals.
TEST(Quoting, GrantNamesAndLikePrefixesHoldNoWildcards) {
  using namespace internal;
  EXPECT_EQ(grantDB("web1_db"), R"(`web1\_db`)");
  EXPECT_EQ(grantDB("a%b"), R"(`a\%b`)");
  EXPECT_EQ(grantDB(R"(a\_x)"), R"(`a\\\_x`)");
  EXPECT_EQ(grantDB("a`b"), R"(`a``b`)");
  EXPECT_EQ(ownerLike("web1"), R"('web1\\_%')");
  EXPECT_EQ(ownerLike("a%"), R"('a\\%\\_%')");
  EXPECT_EQ(ownerLike(R"(a\)"), R"('a\\\\\\_%')");
}

// The DEFINER filter: the clauses of definitions go wherever and however they are written, data
// and the rest of each statement stay byte for byte, in pieces of any size.
TEST(DefinerFilter, OpeningsLoseTheirClausesAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE DEFINER=`old`@`localhost` PROCEDURE p() SELECT 1;\n",
       "CREATE PROCEDURE p() SELECT 1;\n"},
      // mariadb-dump's views and triggers; SQL SECURITY DEFINER and names in the body stay.
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
       "/*!50013 DEFINER=`old`@`localhost` SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `v` AS select `t`.`definer` = 'x' AS `definer` from `t` */;\n",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
       "/*!50013 SQL SECURITY DEFINER */\n"
       "/*!50001 VIEW `v` AS select `t`.`definer` = 'x' AS `definer` from `t` */;\n"},
      {"/*!50003 CREATE*/ /*!50017 DEFINER='u'@'%'*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR "
       "EACH ROW SET NEW.definer = 'a' */;;\n",
       "/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET "
       "NEW.definer = 'a' */;;\n"},
      {" alter definer = u@localhost EVENT e ON SCHEDULE EVERY 1 DAY DO SET @definer = 1;",
       " alter EVENT e ON SCHEDULE EVERY 1 DAY DO SET @definer = 1;"},
      {"CREATE DEFINER = CURRENT_USER() VIEW v AS SELECT 1", "CREATE VIEW v AS SELECT 1"},
      // One clause inside another: every clause goes, also the one that removing the inner one
      // would make.
      {"CREATE DEFINER DEFINER=`a`@`b` = `root`@`localhost` VIEW v AS SELECT 1;",
       "CREATE VIEW v AS SELECT 1;"},
      {"CREATE DEFINER=`a`@`b` DEFINER=root@'%' VIEW v AS SELECT 1;", "CREATE VIEW v AS SELECT 1;"},
      // Glued to another word, DEFINER is no clause: the server refuses the statement as it is.
      {"CREATE DEFIDEFINER=`a`@`b`NER=`root`@`localhost` VIEW v AS SELECT 1;",
       "CREATE DEFIDEFINER=`a`@`b`NER=`root`@`localhost` VIEW v AS SELECT 1;"},
      // Across lines and comments, and behind a comment the server may skip.
      {"CREATE /*\n*/ DEFINER\n=\n`root`@`localhost` VIEW w AS SELECT 1;",
       "CREATE /*\n*/ \n \n VIEW w AS SELECT 1;"},
      {"CREATE /*M!999999 VIEW */ DEFINER /*M!999999 x */ = root@localhost VIEW v AS SELECT 1;",
       "CREATE /*M!999999 VIEW */ /*M!999999 x */ VIEW v AS SELECT 1;"},
      // Data, comments and other statements pass unchanged.
      {"INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b` VIEW', 'it''s', \"q\\\"DEFINER=a@b\");\n",
       "INSERT INTO t VALUES ('CREATE DEFINER=`a`@`b` VIEW', 'it''s', \"q\\\"DEFINER=a@b\");\n"},
      {"-- CREATE DEFINER=`a`@`b` VIEW\n# CREATE DEFINER=a@b VIEW\nUPDATE t SET definer = 'x';\n",
       "-- CREATE DEFINER=`a`@`b` VIEW\n# CREATE DEFINER=a@b VIEW\nUPDATE t SET definer = 'x';\n"},
      {"CREATE TABLE t (definer INT, `create` INT) COMMENT='DEFINER=a@b';\n",
       "CREATE TABLE t (definer INT, `create` INT) COMMENT='DEFINER=a@b';\n"},
      // The client's delimiter: a quote as delimiter does not hide the next statements.
      {"DELIMITER a'\nSELECT 1a'CREATE DEFINER=root@localhost VIEW v AS SELECT 1a'\n",
       "DELIMITER a'\nSELECT 1a'CREATE VIEW v AS SELECT 1a'\n"},
      // Inside a statement the word does nothing (here a quote hides the next line from the
      // client).
      {"SELECT 1; delimiter '\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1'\n",
       "SELECT 1; delimiter '\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1'\n"},
      // Lines the client leaves out are not code; a line that begins with "use" is (the client
      // runs no command of that name in binary mode).
      {"--'\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1;\n",
       "--'\nCREATE VIEW v AS SELECT 1;\n"},
      {"use ` x\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1;\n",
       "use ` x\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1;\n"},
      {"use `x`;\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1;\n",
       "use `x`;\nCREATE VIEW v AS SELECT 1;\n"},
      // "--" and a control byte: a comment for the server, which the client sends on.
      {"CREATE --\x01 x\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "CREATE --\x01 x\n VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER--\x1b\n=evil@localhost VIEW v AS SELECT 1;\n",
       "CREATE --\x1b\n VIEW v AS SELECT 1;\n"},
      {"CREATE--\x1f\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "CREATE--\x1f\n VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER=--\x7f\n`evil`@`localhost` VIEW v AS SELECT 1;\n",
       "CREATE --\x7f\n VIEW v AS SELECT 1;\n"},
      {"/*M!100100 CREATE --\x1b\n ALGORITHM=UNDEFINED */ /*M!100100 DEFINER--\x01\n=`evil`@`l` "
       "*/ /*!50001 VIEW v AS SELECT 1 */;\n",
       "/*M!100100 CREATE --\x1b\n ALGORITHM=UNDEFINED */ /*M!100100 --\x01\n */ /*!50001 VIEW v "
       "AS SELECT 1 */;\n"},
      // "--" that begins a statement is the client's comment whatever follows; elsewhere at the
      // start of a line it is code.
      {"SELECT 1; --\x01`\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "SELECT 1; --\x01`\nCREATE VIEW v AS SELECT 1;\n"},
      {"SELECT 1\n--'\n, 2;\n", "SELECT 1\n--'\n, 2;\n"},
      // A line inside a block comment is not left out: its "*/" ends the comment.
      {"SELECT 1 /* x\n-- */;\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "SELECT 1 /* x\n-- */;\nCREATE VIEW v AS SELECT 1;\n"},
      {"SELECT 1 /* x\n# */;\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "SELECT 1 /* x\n# */;\nCREATE VIEW v AS SELECT 1;\n"},
      // The delimiter command: its argument after any white space, up to a space; the rest of its
      // line is not code. The client reads the first 255 bytes of the line.
      {"DeLiMiTeR\v$$\tx y\nSELECT 1 $$\tx CREATE DEFINER=l@h VIEW v AS SELECT 1$$\tx\n",
       "DeLiMiTeR\v$$\tx y\nSELECT 1 $$\tx CREATE VIEW v AS SELECT 1$$\tx\n"},
      {"delimiterx $$ CREATE DEFINER=l@h VIEW v AS SELECT 1\n",
       "delimiterx $$ CREATE DEFINER=l@h VIEW v AS SELECT 1\n"},
      {"delimiter" + std::string(250, ' ') +
           "$$\nSELECT '$$';\nCREATE DEFINER=l@h VIEW v AS "
           "SELECT 1;\n",
       "delimiter $$\nSELECT '$$';\nCREATE VIEW v AS SELECT 1;\n"},
      // A "/*" inside a block comment keeps its "*": "/*/" ends nothing.
      {"/*/*/`*/CREATE DEFINER=a@b VIEW v AS SELECT 1;\n", "/*/*/`*/CREATE VIEW v AS SELECT 1;\n"},
      // A "/*!" inside a block comment: the comment's first "*/" ends only that mark.
      {"SELECT 1 /* a /*!50000 b */ ' */;\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "SELECT 1 /* a /*!50000 b */ ' */;\nCREATE VIEW v AS SELECT 1;\n"},
      // A versioned comment closed right before a name: the clause as a server that runs it reads
      // it; the same in a definition of each kind.
      {"CREATE DEFINER/*M!100100 = */evil VIEW v AS SELECT 1;\n",
       "CREATE /*M!100100 */ VIEW v AS SELECT 1;\n"},
      {"CREATE /*M!100100 DEFINER=*/evil VIEW v AS SELECT 1;\n",
       "CREATE /*M!100100 */ VIEW v AS SELECT 1;\n"},
      {"CREATE OR REPLACE /*!100100 DEFINER=*/evil VIEW v AS SELECT 1;\n",
       "CREATE OR REPLACE /*!100100 */ VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER=/*!100100 evil@*/localhost VIEW v AS SELECT 1;\n",
       "CREATE /*!100100 */ VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER/*M!100100 =*/evil TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = "
       "1;\n",
       "CREATE /*M!100100 */ TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1;\n"},
      {"DELIMITER ;;\nCREATE /*M!100100 DEFINER=*/evil PROCEDURE p() BEGIN SELECT 1; END;;\n"
       "DELIMITER ;\n",
       "DELIMITER ;;\nCREATE /*M!100100 */ PROCEDURE p() BEGIN SELECT 1; END;;\nDELIMITER ;\n"},
      // The client drops a byte-order mark at the start of its input.
      {"\xEF\xBB\xBF"
       "CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "\xEF\xBB\xBF"
       "CREATE VIEW v AS SELECT 1;\n"},
      {"SELECT 1;\n\xEF\xBB\xBF"
       "CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "SELECT 1;\n\xEF\xBB\xBF"
       "CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n"},
      // mariadb-dump's sandbox line, also where it is not the first.
      {"SELECT 1;\n/*M!999999\\- enable the sandbox mode */\nSELECT 2;\n",
       "SELECT 1;\n/*M!999999\\- enable the sandbox mode */\nSELECT 2;\n"},
  };
  // Each word of a clause leaves a blank: compared with runs of blanks as one.
  auto squeeze = [](std::string s) {
    s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
            s.end());
    return s;
  };
  for (const auto& [in, want] : cases) {
    std::size_t removed = 0;
    auto out = internal::WithoutDefiners(in, &removed);
    ASSERT_TRUE(out.ok()) << in;
    EXPECT_EQ(squeeze(*out), want) << in;
    EXPECT_EQ(removed == 0, in == want) << in;
    if (removed == 0) {
      EXPECT_EQ(*out, in);
    }
    // A second pass finds nothing more.
    EXPECT_EQ(internal::WithoutDefiners(*out, &removed).value_or(""), *out) << in;
    EXPECT_EQ(removed, 0u) << in;
    // Pieces of one byte give the same.
    DefinerFilter f;
    std::string pieces;
    for (char c : in) ASSERT_TRUE(f.Feed(std::string_view(&c, 1), pieces).ok());
    ASSERT_TRUE(f.Finish(pieces).ok());
    EXPECT_EQ(pieces, *out) << in;
  }

  // Long data passes in pieces; an opening is held up to 1 MiB.
  const std::string data = "INSERT INTO t VALUES ('" + std::string(3 << 20, 'x') + "', 0x" +
                           std::string(3 << 20, 'A') + ");\n";
  DefinerFilter f;
  std::string out;
  ASSERT_TRUE(f.Feed(data, out).ok());
  EXPECT_GT(out.size(), data.size() - 64);
  ASSERT_TRUE(f.Finish(out).ok());
  EXPECT_EQ(out, data);
  auto held = internal::WithoutDefiners("CREATE /*" + std::string(2 << 20, ' ') + "*/ VIEW v");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(),
            "the dump holds a definition whose opening is longer than 1048576 bytes");
  // A name whose removal would change how the client reads its lines is refused.
  for (const char* odd : {"CREATE DEFINER='a\nuse `'@'%' VIEW v AS SELECT 1;",
                          "CREATE DEFINER='a;b'@'%' VIEW v AS SELECT 1;",
                          "/*M!999999 CREATE--DEFINER=a@b VIEW v AS SELECT 1 */"}) {
    auto refused = internal::WithoutDefiners(odd);
    ASSERT_FALSE(refused.ok()) << odd;
    EXPECT_EQ(refused.error().message(), "the dump names a definer the import cannot take out");
  }
  // Text that the client and the server would read differently: a quote in the server's comment
  // left open past its line, a client command that joins the words around it, a string inside a
  // comment the server may skip that holds the comment's end, a delimiter command that a byte of
  // another alphabet may spell.
  for (const char* odd :
       {"SELECT 1 --\x01 '\n; CREATE DEFINER=evil@localhost VIEW v AS SELECT 1; SELECT 'x';\n",
        "CREATE--\\-x\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "CREATE DEFI\\-NER=evil@localhost VIEW v AS SELECT 1;\n",
        "CREATE--\\\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "D\xc9LIMITER '\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1'\n",
        "SELECT 1; delim\xeeter $$ ;\nCREATE DEFINER=evil@localhost VIEW v AS SELECT 1$$\n",
        "CREATE----\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "/*!;*/*`*/CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "/*M!*/*`*/CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "CREATE--/* x */ y\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n",
        "SELECT 1 /*!99999 ' */ ; CREATE DEFINER=evil@localhost VIEW v AS SELECT 1; SELECT "
        "'1';\n"}) {
    auto refused = internal::WithoutDefiners(odd);
    ASSERT_FALSE(refused.ok()) << odd;
    EXPECT_EQ(refused.error().message(),
              "the dump holds text that the client and the server would read differently");
  }
  // The client's commands, wherever the client reads one, but for the delimiter command on a line
  // of its own and "\-".
  const std::pair<std::string, std::string> commands[] = {
      {"CREATE DEFI\\#NER=evil@localhost VIEW v AS SELECT 1;\n", "\\# (rehash)"},
      {"CREATE DEFINER=evil@local\\u x;host VIEW v AS SELECT 1;\n", "\\u (use)"},
      {"CREATE--\\W x\nDEFINER=evil@localhost VIEW v AS SELECT 1;\n", "\\W (warnings)"},
      {"SELECT 1 \\C '\nCREATE DEFINER=root@localhost VIEW v AS SELECT 1;\n", "\\C (charset)"},
      {"\\d\v0 CREATE DEFINER=l@h VIEW v AS SELECT 1\n", "\\d (delimiter)"},
      {"SELECT 1 /*M!100000 \\C x */ 'a;CREATE DEFINER=evil@localhost VIEW v AS SELECT 1;\n",
       "\\C (charset)"},
      {"SELECT 1 --\x01 x \\g\n", "\\g (go)"},
      {"SELECT 1 \\z\n", "\\z"},
      {std::string("SELECT 1 \\\0 x\n", 14), "a backslash and the byte 0x00"},
      {"SELECT 1 \\\r\n", "a backslash and the byte 0x0d"},
      {"SELECT 1;\n\tQuit\t\r\n", "quit"},
      {"SELECT 1; status;\n", "status"},
      {"SELECT 1; /* x */ help contents;\n", "help"},
  };
  for (const auto& [odd, command] : commands) {
    auto refused = internal::WithoutDefiners(odd);
    ASSERT_FALSE(refused.ok()) << odd;
    EXPECT_THAT(refused.error().message(),
                ::testing::AnyOf("the dump holds the client command " + command,
                                 "the dump holds a client command: " + command))
        << odd;
  }
  // A delimiter command that a statement ends is refused (the client would read its argument
  // from the statement as it holds it).
  for (const char* odd : {"SELECT 1; delimiter $$ ;\nCREATE DEFINER=root@localhost PROCEDURE p() "
                          "BEGIN SELECT 1; END$$\n",
                          "/* c */ delimiterx $$ ;\n"}) {
    auto refused = internal::WithoutDefiners(odd);
    ASSERT_FALSE(refused.ok()) << odd;
    EXPECT_EQ(refused.error().message(),
              "the dump holds a delimiter command that is not on a line of its own");
  }
}

// The sql_mode a dump sets decides how the client reads the quotes and backslashes that follow:
// the filter reads them alike, and after each statement that may change it (or the character
// set) the server is asked to confirm the filter's reading before the client reads on.
TEST(DefinerFilter, ReadsStringsAsTheSessionsSqlModeSays) {
  auto check = [](bool ansi_quotes, bool no_backslash_escapes, std::string_view stmt) {
    return fmt::format(
        "SET @@session.sql_mode = CASE WHEN FIND_IN_SET('ANSI_QUOTES', @@session.sql_mode) {} 0 "
        "OR FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@session.sql_mode) {} 0 OR "
        "FIND_IN_SET('MSSQL', @@session.sql_mode) > 0 OR @@session.character_set_client NOT IN "
        "('utf8mb3', 'utf8mb4') THEN 'the dump "
        "changes how strings are read in a way the import cannot follow: {}' ELSE "
        "@@session.sql_mode END;",
        ansi_quotes ? "=" : ">", no_backslash_escapes ? "=" : ">", stmt);
  };
  auto filtered = [](const std::string& in) {
    auto out = internal::WithoutDefiners(in);
    // Pieces of one byte give the same.
    DefinerFilter f;
    std::string pieces;
    bool ok = true;
    for (char c : in) ok = ok && f.Feed(std::string_view(&c, 1), pieces).ok();
    ok = ok && f.Finish(pieces).ok();
    EXPECT_EQ(ok, out.ok()) << in;
    if (out.ok()) {
      EXPECT_EQ(pieces, *out) << in;
    }
    return out;
  };

  // The server's answer is asked for right after the statement, before anything the client reads
  // in the new way.
  auto out = filtered(
      "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'x\\';\nCREATE DEFINER=root@localhost VIEW "
      "v AS SELECT 1;\n");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "SET sql_mode='NO_BACKSLASH_ESCAPES';" +
                      check(false, true, "SET sql_mode=?NO_BACKSLASH_ESCAPES?") +
                      "\nSELECT 'x\\';\nCREATE      VIEW v AS SELECT 1;\n");

  // Each way of setting the modes that makes double quotes name quotes or backslashes plain: the
  // definer after a string that ends at its backslash is taken out.
  const std::string hidden =
      "\nSELECT \"x\\\"; SELECT 'y\\'; CREATE DEFINER=root@localhost "
      "VIEW v AS SELECT 1; SELECT '\"';\n";
  for (const std::string set : {
           "SET sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';",
           "SET @@sql_mode = 'no_backslash_escapes,ansi';",
           "SET SESSION sql_mode := 'ORACLE,NO_BACKSLASH_ESCAPES';",
           "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='MSSQL,NO_BACKSLASH_ESCAPES' */;",
           "SET LOCAL `sql_mode`=\"DB2,NO_BACKSLASH_ESCAPES\";",
           "SET @@local.sql_mode='POSTGRESQL,NO_BACKSLASH_ESCAPES';",
           "SET @@SESSION.sql_mode='MAXDB,NO_BACKSLASH_ESCAPES ', @a = 1;",
           "SET sql_mode='ANSI';\nSET @x=1, sql_mode=CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');\n"
           "SET sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';",
       }) {
    std::size_t removed = 0;
    auto r = internal::WithoutDefiners(set + hidden, &removed);
    ASSERT_TRUE(r.ok()) << set << ": " << r.error().message();
    EXPECT_EQ(removed, 1u) << set;
    EXPECT_THAT(*r, HasSubstr("THEN 'the dump changes")) << set;
  }
  // mariadb-dump's save and restore of the mode, DEFAULT, and a change of the global mode only:
  // the string runs on to the last quote, as in the default modes.
  for (const std::string set : {
           "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
           "/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\n"
           "/*!50003 SET sql_mode = 'REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI,"
           "NO_BACKSLASH_ESCAPES' */ ;\nSELECT \"x\\\" 'y\\';\n"
           "/*!50003 SET sql_mode = @saved_sql_mode */ ;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;",
           "SET sql_mode='ANSI,NO_BACKSLASH_ESCAPES';\nSET sql_mode=DEFAULT;",
           "SET GLOBAL sql_mode='ANSI,NO_BACKSLASH_ESCAPES';",
           "SET @@global.sql_mode='ANSI,NO_BACKSLASH_ESCAPES';",
       }) {
    std::size_t removed = 0;
    auto r = internal::WithoutDefiners(set + hidden, &removed);
    ASSERT_TRUE(r.ok()) << set << ": " << r.error().message();
    EXPECT_EQ(removed, 0u) << set;
  }

  // What the filter cannot follow leaves its reading as it was; the server's check names the
  // statement (its quotes, backslashes and commas as "?").
  out = filtered("SET @m = 'ANSI';\nSET sql_mode = @m;\nSELECT \"x\\\";\n");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "SET @m = 'ANSI';" + check(false, false, "SET @m = ?ANSI?") +
                      "\nSET sql_mode = @m;" + check(false, false, "SET sql_mode = @m") +
                      "\nSELECT \"x\\\";\n");

  // Which statements are checked: those the server runs now that may set a variable, also the
  // character set, or run a prepared statement or a block; not the bodies of definitions.
  const std::pair<std::string, bool> statements[] = {
      {"SET NAMES gbk;", true},
      {"/*!40101 SET character_set_client = utf8mb4 */;", true},
      {"EXECUTE s;", true},
      {"execute IMMEDIATE 'SELECT 1';", true},
      {"DELIMITER $$\nBEGIN NOT ATOMIC SET character_set_client = gbk; END$$", true},
      {"DELIMITER $$\nl1: BEGIN NOT ATOMIC EXECUTE IMMEDIATE @q; END$$", true},
      {"DELIMITER $$\nBEGIN character_set_client := 'gbk'; END$$", true},
      {"DELIMITER $$\nCREATE PROCEDURE p() SELECT 1; SET NAMES gbk$$", true},
      {"/*!99999 CREATE */ SET NAMES gbk;", true},
      {"UPDATE t SET a = 1;", false},
      {"INSERT INTO t SET a = 1;", false},
      {"SELECT 'SET', `EXECUTE`, @a = 1; -- SET NAMES gbk\n", false},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1;", false},
      {"ALTER EVENT e DO SET @a := 1;", false},
      {"DELIMITER $$\nCREATE PROCEDURE p() BEGIN DECLARE x INT; SELECT 1 INTO x; END$$", false},
      {"CREATE TABLE t (a TEXT CHARACTER SET latin1);", false},
  };
  for (const auto& [stmt, checked] : statements) {
    out = filtered(stmt);
    ASSERT_TRUE(out.ok()) << stmt << ": " << out.error().message();
    EXPECT_EQ(out->find("@@session.character_set_client") != std::string::npos, checked) << stmt;
  }

  // The client commands that a changed reading would hide are refused by name.
  for (const auto& [dump, command] : std::vector<std::pair<std::string, std::string>>{
           {"SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'x\\'; \\e\n", "\\e (edit)"},
           {"SET sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';\nSELECT \"x\\\"; \\! id\n",
            "\\! (system)"},
           {"SET sql_mode='ANSI';\nSELECT \"x\\\";\nedit\n", "edit"},
       }) {
    auto refused = internal::WithoutDefiners(dump);
    ASSERT_FALSE(refused.ok()) << dump;
    EXPECT_EQ(refused.error().message(), "the dump holds the client command " + command);
  }
  // A check the client would split at the dump's delimiter is not sent.
  auto split = internal::WithoutDefiners("DELIMITER @@\nSET NAMES utf8mb4@@\n");
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().message(),
            "the dump's delimiter \"@@\" leaves no room for the check of how strings are read");
}

TEST(ClientOutput, Parsers) {
  using namespace internal;
  EXPECT_EQ(unescapeBatch(R"(a\tb\nc\\d\0e\)"), "a\tb\nc\\d\\0e\\");

  auto procs = parseProcessList(
      "12\tweb1_app\tlocalhost\tweb1_blog\tQuery\t7\tSending data\tSELECT 1\\tFROM\tx\n"
      "short\tline\n\n"
      "x\troot\tlocalhost\t\tSleep\t-3\t\t\n");
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].id, 12);
  EXPECT_EQ(procs[0].info, "SELECT 1\tFROM\tx");
  EXPECT_EQ(procs[1].id, 0);
  EXPECT_EQ(procs[1].time, -3);
  EXPECT_EQ(json::encode(procs[1]),
            R"({"id":0,"user":"root","host":"localhost","db":"","command":"Sleep","time":-3,)"
            R"("state":"","info":""})");

  auto s = parseStats(
      "Uptime\t 42 \nTHREADS_CONNECTED\t3\nversion\t10.11.6-MariaDB\nno tab here\n"
      "size\tx\ndbs\t2\ndbs\t5\nother\t9\n");
  EXPECT_EQ(s.uptime, 42);
  EXPECT_EQ(s.connections, 3);
  EXPECT_EQ(s.version, "10.11.6-MariaDB");
  EXPECT_EQ(s.size_bytes, 0);
  EXPECT_EQ(s.databases, 5);

  EXPECT_EQ(withoutEchoedStatements("--------------\nCREATE USER 'a'@'localhost' IDENTIFIED BY "
                                    "'secret'\n--------------\n\nERROR 1396 (HY000) at line 2: "
                                    "Operation CREATE USER failed"),
            "ERROR 1396 (HY000) at line 2: Operation CREATE USER failed");
}

TEST(ClientOutput, CopyStatementMovesOnlyTheGrantee) {
  struct Case {
    std::string stmt, want;  // want "" for a statement that is refused
  };
  const std::string routine = "`web1_db`.`p1@'localhost' identified by 'x'`";
  const Case cases[] = {
      {"GRANT USAGE ON *.* TO `web1_a`@`localhost` IDENTIFIED BY PASSWORD '*AB'",
       "GRANT USAGE ON *.* TO `web1_a`@'192.0.2.%' IDENTIFIED BY PASSWORD '*AB'"},
      {"GRANT EXECUTE ON PROCEDURE " + routine + " TO 'web1_a'@'localhost' WITH GRANT OPTION",
       "GRANT EXECUTE ON PROCEDURE " + routine + " TO 'web1_a'@'192.0.2.%' WITH GRANT OPTION"},
      {"GRANT ALTER ROUTINE ON PROCEDURE `web1_db`.`x`` TO ``web1_a``@``localhost` TO "
       "`web1_a`@`localhost`",
       "GRANT ALTER ROUTINE ON PROCEDURE `web1_db`.`x`` TO ``web1_a``@``localhost` TO "
       "`web1_a`@'192.0.2.%'"},
      {"GRANT PROXY ON 'it\\'s '' to'@'localhost' TO `web1_a`@`localhost`",
       "GRANT PROXY ON 'it\\'s '' to'@'localhost' TO `web1_a`@'192.0.2.%'"},
      {"CREATE USER `web1_a`@`localhost` IDENTIFIED BY PASSWORD '*AB' WITH MAX_USER_CONNECTIONS 2",
       "CREATE OR REPLACE USER `web1_a`@'192.0.2.%' IDENTIFIED BY PASSWORD '*AB' WITH "
       "MAX_USER_CONNECTIONS 2"},
      {"SET DEFAULT ROLE `r` FOR `web1_a`@`localhost`",
       "SET DEFAULT ROLE `r` FOR `web1_a`@'192.0.2.%'"},
      // Not the user at localhost, a grantee that cannot be found, an open quote.
      {"GRANT USAGE ON *.* TO `web1_b`@`localhost`", ""},
      {"GRANT USAGE ON *.* TO `web1_a`@`%`", ""},
      {"GRANT USAGE ON *.* TO `web1_a`", ""},
      {"GRANT PROXY ON `web1_a`@`localhost` TO `web1_a`@`localhost` TO x", ""},
      {"GRANT USAGE ON " + routine + " TO `web1_a`@`localhost", ""},
      {"REVOKE ALL ON *.* FROM `web1_a`@`localhost`", ""},
  };
  for (const auto& c : cases) {
    auto r = internal::copyStatement(c.stmt, "web1_a", "192.0.2.%");
    EXPECT_EQ(r.ok() ? *r : r.error().message(),
              c.want.empty() ? "cannot copy the grants of web1_a: unexpected statement" : c.want)
        << c.stmt;
  }
}

// --- Commands, through a recording runner --------------------------------------------------------

struct Recorded {
  testing::RecordingRunner run;
  sys::Env env{run};
  Manager db{env};
};

TEST(Client, EveryTextGoesOnStdinAfterTheSessionMode) {
  Recorded r;
  ASSERT_TRUE(r.db.CreateUser(bg(), "web1", "web1_app", "it's a \\ secret", 5).ok());
  const auto calls = r.run.calls();
  ASSERT_EQ(calls.size(), 1u);
  const execx::Cmd& cmd = calls[0];
  EXPECT_EQ(cmd.String(), "mariadb --batch --skip-column-names --connect-timeout=10");
  EXPECT_EQ(cmd.Timeout, std::chrono::seconds(300));
  EXPECT_THAT(cmd.Env, IsEmpty());
  EXPECT_EQ(cmd.Stdin,
            std::string(internal::kSessionMode) +
                "ALTER USER IF EXISTS 'web1_app'@'localhost' IDENTIFIED BY 'it\\'s a \\\\ "
                "secret' WITH MAX_USER_CONNECTIONS 5;\nCREATE USER IF NOT EXISTS "
                "'web1_app'@'localhost' IDENTIFIED BY 'it\\'s a \\\\ secret' WITH "
                "MAX_USER_CONNECTIONS 5;\n");

  r.db.Client = "/usr/local/bin/mariadb";
  r.db.DefaultsFile = "/etc/quillmar/db.cnf";
  ASSERT_TRUE(r.db.CreateDB(bg(), "web1", "web1_blog").ok());
  EXPECT_EQ(r.run.calls()[1].String(),
            "/usr/local/bin/mariadb --defaults-file=/etc/quillmar/db.cnf --batch "
            "--skip-column-names --connect-timeout=10");
}

TEST(Client, FailedStatementsAreNotEchoedIntoErrors) {
  Recorded r;
  r.run.on("mariadb", {},
           {"",
            "--------------\nCREATE USER 'web1_app'@'localhost' IDENTIFIED BY 'hunter2hunter2'\n"
            "--------------\n\nERROR 1396 (HY000) at line 2: Operation CREATE USER failed",
            1});
  auto res = r.db.CreateUser(bg(), "web1", "web1_app", "hunter2hunter2", 0);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "mariadb: exit status 1: ERROR 1396 (HY000) at line 2: Operation CREATE USER failed");
  EXPECT_TRUE(base::is(res.error(), execx::ErrExit));
}

TEST(Client, BadInputRunsNothing) {
  Recorded r;
  const Strings file{"select", "FILE"};
  const Strings other_owner{"web2_blog"};
  struct Case {
    std::string what;
    base::Result<void> res;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"db prefix", r.db.CreateDB(bg(), "web1", "web10_data"),
       "database object \"web10_data\" must start with \"web1_\""},
      {"short password", r.db.CreateUser(bg(), "web1", "web1_app", "1234567", 0),
       "password must be at least 8 characters"},
      {"nul password", r.db.CreateUser(bg(), "web1", "web1_app", std::string("12345678\0", 9), 0),
       "password must be at least 8 characters"},
      {"connections above", r.db.CreateUser(bg(), "web1", "web1_app", "12345678", 2147483648),
       "max_connections must be between 0 and 2147483647"},
      {"negative connections", r.db.CreateUser(bg(), "web1", "web1_app", "12345678", -1),
       "max_connections must be between 0 and 2147483647"},
      {"privilege", r.db.Grant(bg(), "web1", "web1_app", "web1_blog", file),
       "privilege \"FILE\" not allowed"},
      {"weak temp", r.db.CreateTempUser(bg(), "web1_pma0a1b2c3d", std::string(23, 'x'), {}, false),
       "weak temporary password"},
      {"backslash temp",
       r.db.CreateTempUser(bg(), "web1_pma0a1b2c3d", std::string(30, 'x') + "\\", {}, false),
       "weak temporary password"},
      {"other owner's db",
       r.db.CreateTempUser(bg(), "web1_pma0a1b2c3d", std::string(30, 'x'), other_owner, false),
       "database object \"web2_blog\" must start with \"web1_\""},
      {"all for an owner",
       r.db.CreateTempUser(bg(), "web1_pma0a1b2c3d", std::string(30, 'x'), {}, true),
       "temporary user \"web1_pma0a1b2c3d\" may not have all databases"},
      {"weak restore", r.db.OpenRestoreUser(bg(), "web1", "web1_blog", std::string(23, 'x')),
       "weak restore password"},
      {"hash", r.db.CreateUserWithHash(bg(), "web1", "web1_app", "*abc"),
       "unsupported password hash"},
      {"kill id", r.db.Kill(bg(), 0), "invalid process id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.ok() ? "" : c.res.error().message(), c.err) << c.what;
  }
  for (const char* user : {"root", "mysql", "Web1"}) {
    auto k = r.db.KillUser(bg(), user);
    EXPECT_EQ(
        k.ok() ? "" : k.error().message(),
        fmt::format("invalid user \"{}\": only hosting account users can be bulk-killed", user));
  }
  EXPECT_THAT(r.run.calls(), IsEmpty());
}

TEST(Optimize, LimitsTheTablesAndSkipsFailures) {
  Recorded r;
  std::string candidates;
  for (int i = 0; i < 30; ++i) {
    candidates += fmt::format("web1_db\tt{}\t{}\n", i, 100000000 - i);
  }
  r.run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
    if (c.Stdin.find("information_schema.TABLES") != std::string::npos) {
      return testing::Reply{candidates};
    }
    if (c.Stdin.find("@@query_cache_type") != std::string::npos) {
      return testing::Reply{"ON\t1048576\n"};
    }
    if (c.Stdin.find("OPTIMIZE TABLE `web1_db`.`t3`;") != std::string::npos) {
      return testing::Reply{"", "ERROR", 1};
    }
    return std::nullopt;
  });
  auto [res, err] = r.db.Optimize(bg());
  ASSERT_FALSE(err) << err->message();
  EXPECT_THAT(res.flushed, ElementsAre("tables", "hosts", "query cache"));
  ASSERT_EQ(res.optimized.size(), 25u);
  EXPECT_EQ(res.optimized[3], "web1_db.t4");
  EXPECT_EQ(res.optimized.back(), "web1_db.t25");
  EXPECT_EQ(res.skipped, 4);
  std::int64_t want = 0;
  for (int i = 0; i <= 25; ++i) want += i == 3 ? 0 : 100000000 - i;
  EXPECT_EQ(res.reclaimed_bytes, want);

  r.run.on("mariadb", {}, {"", "ERROR 2002 (HY000): Can't connect", 1});
  auto failed = r.db.Optimize(bg());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(json::encode(failed.value),
            R"({"flushed":[],"optimized":[],"reclaimed_bytes":0,"skipped":0})");
}

// --- Against a private MariaDB server ------------------------------------------------------------

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::MariaDBServer::Shared();
    if (server_ == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
    db_.DefaultsFile = server_->DefaultsFile();
  }

  Strings grantsOf(const std::string& user_at_host) {
    return internal::nonEmptyLines(server_->MustQuery("SHOW GRANTS FOR " + user_at_host + ";"));
  }
  Strings users(const std::string& like) {
    return internal::nonEmptyLines(
        server_->MustQuery("SELECT CONCAT(User,'@',Host) FROM mysql.user WHERE User LIKE '" + like +
                           "' ORDER BY User, Host;"));
  }
  // Runs SQL as a database user through an options file holding its password.
  base::Result<std::string> as(const std::string& user, const std::string& password,
                               const std::string& sql) {
    std::string cnf = tmp_.write(user + ".cnf", "");
    {
      std::ofstream f(cnf);
      f << "[client]\nsocket=" << server_->Socket() << "\nuser=" << user
        << "\npassword=" << password << "\n";
    }
    ::chmod(cnf.c_str(), 0600);
    execx::OS os;
    execx::Cmd cmd{.Name = "mariadb",
                   .Args = {"--defaults-file=" + cnf, "--batch", "--skip-column-names"},
                   .Stdin = sql};
    auto o = os.Run(bg(), cmd);
    if (!o.ok()) return *o.error;
    return o.value.Stdout;
  }

  testing::MariaDBServer* server_ = nullptr;
  testing::TempDir tmp_;
  execx::OS os_;
  sys::Env env_{os_};
  Manager db_{env_};
};

TEST_F(Server, DatabasesAreListedByOwner) {
  for (const char* name : {"web1_blog", "web1_shop"}) {
    ASSERT_TRUE(db_.CreateDB(bg(), "web1", name).ok());
  }
  ASSERT_TRUE(db_.CreateDB(bg(), "web10", "web10_data").ok());
  ASSERT_TRUE(db_.CreateDB(bg(), "web1", "web1_blog").ok()) << "an existing database is no error";
  server_->MustQuery("CREATE TABLE web1_shop.t (id INT PRIMARY KEY) ENGINE=InnoDB;");

  auto dbs = db_.List(bg(), "web1");
  ASSERT_TRUE(dbs.ok()) << dbs.error().message();
  ASSERT_EQ(dbs->size(), 2u);
  EXPECT_EQ((*dbs)[0].name, "web1_blog");
  EXPECT_EQ((*dbs)[0].size_bytes, 0);
  EXPECT_EQ((*dbs)[1].name, "web1_shop");
  EXPECT_GT((*dbs)[1].size_bytes, 0);
  auto none = db_.List(bg(), "web2");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());

  auto stats = db_.Stats(bg());
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_THAT(stats->version, HasSubstr("MariaDB"));
  EXPECT_GE(stats->databases, 3);
  EXPECT_GT(stats->uptime, -1);
  EXPECT_GT(stats->max_connections, 0);
  EXPECT_EQ(stats->pool_size, 16 << 20);
  EXPECT_GE(stats->connections, 1);
  EXPECT_GT(stats->size_bytes, 0);

  auto [opt, err] = db_.Optimize(bg());
  EXPECT_FALSE(err);
  EXPECT_THAT(opt.flushed, ElementsAre("tables", "hosts")) << "the query cache is off";
  EXPECT_THAT(opt.optimized, IsEmpty());

  for (const char* name : {"web1_blog", "web1_shop"}) {
    ASSERT_TRUE(db_.DropDB(bg(), "web1", name).ok());
  }
  ASSERT_TRUE(db_.DropDB(bg(), "web10", "web10_data").ok());
  ASSERT_TRUE(db_.DropDB(bg(), "web10", "web10_data").ok()) << "a missing database is no error";
}

TEST_F(Server, PasswordsSurviveNoBackslashEscapes) {
  server_->MustQuery("SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES';");
  const std::string password = R"(it's a \' \\ "pass")";
  auto r = db_.CreateUser(bg(), "web3", "web3_app", password, 0);
  server_->MustQuery("SET GLOBAL sql_mode=DEFAULT;");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The server stored the hash of exactly these bytes (a hex literal has no escapes to read).
  std::string hex;
  for (unsigned char c : password) hex += fmt::format("{:02X}", c);
  const std::string want = server_->MustQuery("SELECT PASSWORD(X'" + hex + "');");
  ASSERT_THAT(want, StartsWith("*"));
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web3_app'@'localhost';"),
              HasSubstr(base::trim_space(want)));
  ASSERT_TRUE(db_.DropUser(bg(), "web3", "web3_app").ok());
}

TEST_F(Server, GrantsReplaceAndStayOnTheirDatabase) {
  ASSERT_TRUE(db_.CreateDB(bg(), "web4", "web4_blog").ok());
  server_->MustQuery("CREATE DATABASE web4xblog;");
  ASSERT_TRUE(db_.CreateUser(bg(), "web4", "web4_app", "password-1", 3).ok());

  // The first grant meets "There is no such grant" at its REVOKE and grants alone.
  ASSERT_TRUE(db_.Grant(bg(), "web4", "web4_app", "web4_blog", {}).ok());
  EXPECT_THAT(grantsOf("'web4_app'@'localhost'"),
              ::testing::Contains("GRANT ALL PRIVILEGES ON `web4\\\\_blog`.* TO "
                                  "`web4_app`@`localhost`"));
  EXPECT_TRUE(as("web4_app", "password-1", "USE web4_blog;").ok());
  auto other = as("web4_app", "password-1", "USE web4xblog;");
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().message(), HasSubstr("Access denied"));

  const Strings privs{" select", "Insert "};
  ASSERT_TRUE(db_.Grant(bg(), "web4", "web4_app", "web4_blog", privs).ok());
  EXPECT_THAT(grantsOf("'web4_app'@'localhost'"),
              ::testing::Contains("GRANT SELECT, INSERT ON `web4\\\\_blog`.* TO "
                                  "`web4_app`@`localhost`"));

  // A new password and limit leave the grants.
  ASSERT_TRUE(db_.CreateUser(bg(), "web4", "web4_app", "password-2", 7).ok());
  EXPECT_TRUE(as("web4_app", "password-2", "SELECT 1;").ok());
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web4_app'@'localhost';"),
              HasSubstr("MAX_USER_CONNECTIONS 7"));
  EXPECT_EQ(grantsOf("'web4_app'@'localhost'").size(), 2u);

  ASSERT_TRUE(db_.Revoke(bg(), "web4", "web4_app", "web4_blog").ok());
  auto again = db_.Revoke(bg(), "web4", "web4_app", "web4_blog");
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(),
              StartsWith("mariadb: exit status 1: ERROR 1141 (42000) at line 1: There is no such "
                         "grant"));

  server_->MustQuery("DROP DATABASE web4xblog;");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web4").ok());
  EXPECT_THAT(users("web4\\_%"), IsEmpty());
  EXPECT_THAT(*db_.List(bg(), "web4"), IsEmpty());
}

TEST_F(Server, RemoteCopiesFollowTheMaster) {
  ASSERT_TRUE(db_.CreateDB(bg(), "web5", "web5_blog").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web5", "web5_app", "password-1", 4).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web5", "web5_app", "web5_blog", Strings{"SELECT"}).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web5", "web5_pma0a1b2c3d", "password-1", 0).ok());

  const Strings hosts{"192.0.2.%", "db.example.com"};
  ASSERT_TRUE(db_.SyncRemote(bg(), "web5", "", hosts).ok());
  EXPECT_THAT(users("web5\\_%"), ElementsAre("web5_app@192.0.2.%", "web5_app@db.example.com",
                                             "web5_app@localhost", "web5_pma0a1b2c3d@localhost"));
  EXPECT_THAT(grantsOf("'web5_app'@'192.0.2.%'"),
              ::testing::Contains("GRANT SELECT ON `web5\\\\_blog`.* TO `web5_app`@`192.0.2.%`"));
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web5_app'@'db.example.com';"),
              HasSubstr("MAX_USER_CONNECTIONS 4"));

  // The master changes; a sync of that user alone carries the change over.
  ASSERT_TRUE(db_.Grant(bg(), "web5", "web5_app", "web5_blog", Strings{"SELECT", "UPDATE"}).ok());
  ASSERT_TRUE(db_.SyncRemote(bg(), "web5", "web5_app", Strings{"192.0.2.%"}).ok());
  EXPECT_THAT(users("web5_app"), ElementsAre("web5_app@192.0.2.%", "web5_app@localhost"));
  EXPECT_THAT(
      grantsOf("'web5_app'@'192.0.2.%'"),
      ::testing::Contains("GRANT SELECT, UPDATE ON `web5\\\\_blog`.* TO `web5_app`@`192.0.2.%`"));
  ASSERT_TRUE(db_.SyncRemote(bg(), "web5", "web5_other", Strings{"198.51.100.1"}).ok());
  EXPECT_THAT(users("web5_app"), ElementsAre("web5_app@192.0.2.%", "web5_app@localhost"));

  ASSERT_TRUE(db_.SyncRemote(bg(), "web5", "", {}).ok());
  EXPECT_THAT(users("web5\\_%"), ElementsAre("web5_app@localhost", "web5_pma0a1b2c3d@localhost"));

  ASSERT_TRUE(db_.SyncRemote(bg(), "web5", "", Strings{"198.51.100.1", "198.51.100.2"}).ok());
  ASSERT_TRUE(db_.DropUser(bg(), "web5", "web5_app").ok());
  EXPECT_THAT(users("web5_app"), IsEmpty());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web5").ok());
}

// A suspended account's database users cannot sign in, at any host, and get their access back
// unchanged when the suspension ends; other accounts' users are untouched.
TEST_F(Server, SuspensionLocksEveryUserOfTheAccount) {
  ASSERT_TRUE(db_.CreateDB(bg(), "web8", "web8_blog").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web8", "web8_app", "password-8", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web8", "web8_app", "web8_blog", {}).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web80", "web80_app", "password-80", 0).ok());
  ASSERT_TRUE(db_.SyncRemote(bg(), "web8", "", Strings{"192.0.2.8"}).ok());
  ASSERT_TRUE(as("web8_app", "password-8", "SELECT 1;").ok());

  ASSERT_TRUE(db_.SetLocked(bg(), "web8", true).ok());
  ASSERT_TRUE(db_.SetLocked(bg(), "web8", true).ok()) << "locking twice is no error";
  auto refused = as("web8_app", "password-8", "SELECT 1;");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("locked"));
  for (const char* user : {"'web8_app'@'localhost'", "'web8_app'@'192.0.2.8'"}) {
    EXPECT_THAT(server_->MustQuery(std::string("SHOW CREATE USER ") + user + ";"),
                HasSubstr("ACCOUNT LOCK"))
        << user;
  }
  EXPECT_TRUE(as("web80_app", "password-80", "SELECT 1;").ok()) << "another account's user";

  ASSERT_TRUE(db_.SetLocked(bg(), "web8", false).ok());
  auto back = as("web8_app", "password-8", "SELECT DATABASE() FROM DUAL;");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web8_app'@'192.0.2.8';"),
              ::testing::Not(HasSubstr("ACCOUNT LOCK")));
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web8").ok());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web80").ok());
}

// Routine names of the account's own choosing hold what a grant's grantee looks like; the copies
// get the same grants all the same, and a move that fails half-way leaves every copy as it was.
TEST_F(Server, RemoteCopiesOfHostileGrantsAndAHalfDoneMove) {
  const std::string u = "web13_app";
  ASSERT_TRUE(db_.CreateDB(bg(), "web13", "web13_db").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web13", u, "password-1", 3).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web13", u, "web13_db", Strings{"SELECT", "EXECUTE"}).ok());
  // A name over lines, one of which the client would take for a command of its own if it lost
  // track of the quotes.
  const std::string shell = tmp_.sub("shell");
  for (const std::string& name : Strings{
           "p1@'localhost' identified by 'x'", "p2`@`localhost` TO `x",
           "p3'; DROP USER 'web13_app'@'localhost", "p4\\", "p5;\n\\! touch " + shell + "\nx"}) {
    const std::string routine = "`web13_db`." + validate::SQLIdent(name);
    server_->MustQuery(
        fmt::format("CREATE PROCEDURE {0}() SELECT 1;\n"
                    "GRANT EXECUTE, ALTER ROUTINE ON PROCEDURE {0} TO {1};",
                    routine, internal::localUser(u)));
  }
  auto copyOf = [&](const std::string& host) {
    Strings want;
    for (auto line : grantsOf(internal::localUser(u))) {
      const std::string from = " TO `web13_app`@`localhost`";
      auto at = line.find(from);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) line.replace(at, from.size(), " TO `web13_app`@`" + host + "`");
      want.push_back(line);
    }
    std::sort(want.begin(), want.end());
    return want;
  };
  auto grantsAt = [&](const std::string& host) {
    Strings got = grantsOf(internal::userAtHost(u, host));
    std::sort(got.begin(), got.end());
    return got;
  };

  for (const Strings& hosts : {Strings{"192.0.2.7"}, Strings{"198.51.100.9"}}) {
    auto r = db_.SyncRemote(bg(), "web13", "", hosts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(users("web13\\_%"), ElementsAre(u + "@" + hosts[0], u + "@localhost"));
    EXPECT_EQ(grantsAt(hosts[0]), copyOf(hosts[0]));
    EXPECT_EQ(grantsAt(hosts[0]).size(), 7u);
    EXPECT_FALSE(std::filesystem::exists(shell));
  }

  // A grant that cannot be given again (its routine is gone) stops the next move half-way.
  server_->MustQuery(
      "INSERT INTO mysql.procs_priv (Host, Db, User, Routine_name, Routine_type, Grantor, "
      "Proc_priv) VALUES ('localhost', 'web13_db', 'web13_app', 'ghost', 'PROCEDURE', "
      "'root@localhost', 'Execute');\nFLUSH PRIVILEGES;");
  auto state = [&] {
    std::string all;
    for (const auto& entry : users("web13\\_%")) {
      const std::string host = entry.substr(entry.find('@') + 1);
      all += server_->MustQuery("SHOW CREATE USER " + internal::userAtHost(u, host) + ";");
      for (const auto& g : grantsAt(host)) all += g + "\n";
    }
    return all;
  };
  const std::string before = state();
  for (const Strings& hosts : {Strings{"203.0.113.5"}, Strings{"198.51.100.9", "203.0.113.5"}}) {
    auto r = db_.SyncRemote(bg(), "web13", "", hosts);
    ASSERT_FALSE(r.ok()) << hosts.size();
    EXPECT_THAT(r.error().message(), StartsWith("remote access for web13_app: mariadb: "));
    EXPECT_THAT(r.error().message(), HasSubstr("ghost"));
    EXPECT_EQ(state(), before) << hosts.size();
    EXPECT_THAT(users("web13\\_%"), ElementsAre(u + "@198.51.100.9", u + "@localhost"));
  }

  server_->MustQuery("DELETE FROM mysql.procs_priv WHERE Routine_name='ghost';\nFLUSH PRIVILEGES;");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web13").ok());
  EXPECT_THAT(users("web13\\_%"), IsEmpty());
}

TEST_F(Server, RemoteHostsOfAnAccount) {
  testing::TempDir dir;
  auto store = state::Store::Open(env_, dir.sub("state.json"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  model::Account acct;
  acct.username = "web6";
  acct.uid = 1006;
  acct.home = "/home/web6";
  ASSERT_TRUE((*store)->PutAccount(acct).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web6", "web6_app", "password-1", 0).ok());

  model::Account stored;
  auto r = SetDBHosts(bg(), db_, **store, "web7", Strings{"%"}, stored);
  EXPECT_EQ(r.error().message(), "account web7 is not on this node");
  EXPECT_EQ(stored.username, "");
  r = SetDBHosts(bg(), db_, **store, "web6", Strings{"localhost"}, stored);
  EXPECT_EQ(r.error().message(), "localhost is always allowed");

  ASSERT_TRUE(SetDBHosts(bg(), db_, **store, "web6", Strings{"%"}, stored).ok());
  EXPECT_THAT(stored.db_hosts, ElementsAre("%"));
  EXPECT_THAT((*store)->Account("web6")->db_hosts, ElementsAre("%"));
  EXPECT_THAT(users("web6_app"), ElementsAre("web6_app@%", "web6_app@localhost"));
  EXPECT_THAT(AllDBHosts(**store), ElementsAre("%"));

  ASSERT_TRUE(db_.CreateUser(bg(), "web6", "web6_new", "password-1", 0).ok());
  ASSERT_TRUE(SyncDBUser(bg(), db_, **store, "web6", "web6_new").ok());
  EXPECT_THAT(users("web6_new"), ElementsAre("web6_new@%", "web6_new@localhost"));
  ASSERT_TRUE(SyncDBUser(bg(), db_, **store, "web8", "web8_x").ok());

  ASSERT_TRUE(SetDBHosts(bg(), db_, **store, "web6", {}, stored).ok());
  EXPECT_THAT(stored.db_hosts, IsEmpty());
  EXPECT_THAT(users("web6\\_%"), ElementsAre("web6_app@localhost", "web6_new@localhost"));
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web6").ok());
}

TEST_F(Server, SpecialUsers) {
  const std::string strong(32, 'k');
  ASSERT_TRUE(db_.CreateDB(bg(), "web9", "web9_blog").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web9", "web9_app", "password-1", 2).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web9", "web9_app", "web9_blog", Strings{"SELECT"}).ok());
  ASSERT_TRUE(
      db_.CreateTempUser(bg(), "web9_pma0a1b2c3d", strong, Strings{"web9_blog"}, false).ok());
  EXPECT_FALSE(db_.CreateTempUser(bg(), "web9_pma0a1b2c3d", strong, {}, false).ok())
      << "an existing temporary user fails";
  ASSERT_TRUE(db_.CreateTempUser(bg(), "quillmarpma_0123456789ab", strong, {}, true).ok());
  EXPECT_THAT(grantsOf("'quillmarpma_0123456789ab'@'localhost'"),
              ::testing::Contains(StartsWith("GRANT ALL PRIVILEGES ON *.* TO "
                                             "`quillmarpma_0123456789ab`@`localhost`")));
  EXPECT_THAT(*db_.ListUsers(bg(), "quillmarpma"), IsEmpty());
  EXPECT_THAT(*db_.ListUsers(bg(), "web9"), ElementsAre("web9_app", "web9_pma0a1b2c3d"));

  auto dump = db_.DumpGrants(bg(), "web9");
  ASSERT_TRUE(dump.ok()) << dump.error().message();
  EXPECT_THAT(*dump, StartsWith("-- Quillmar database users for web9\nCREATE OR REPLACE USER "
                                "`web9_app`@`localhost` IDENTIFIED BY PASSWORD '*"));
  EXPECT_THAT(*dump, HasSubstr("\nGRANT SELECT ON `web9\\_blog`.* TO `web9_app`@`localhost`;\n"));
  EXPECT_THAT(*dump, ::testing::EndsWith(";\nFLUSH PRIVILEGES;\n"));
  EXPECT_THAT(*dump, ::testing::Not(HasSubstr("pma")));
  // The dump restores what it dumped.
  ASSERT_TRUE(db_.DropUser(bg(), "web9", "web9_app").ok());
  server_->MustQuery(*dump);
  EXPECT_TRUE(as("web9_app", "password-1", "USE web9_blog;").ok());

  ASSERT_TRUE(db_.OpenRestoreUser(bg(), "web9", "web9_blog", strong).ok());
  EXPECT_TRUE(as("quillmar-rs-web9", strong, "USE web9_blog;").ok());
  ASSERT_TRUE(db_.CloseRestoreUser(bg(), "web9", strong + "x").ok());
  EXPECT_FALSE(as("quillmar-rs-web9", strong + "x", "SELECT 1;").ok()) << "locked";

  const std::string hash = "*E75BBD0E499D3DF4AB7980E22FAE8966033A2838";
  ASSERT_TRUE(db_.CreateUserWithHash(bg(), "web9", "web9_hashed", hash).ok());
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web9_hashed'@'localhost';"), HasSubstr(hash));

  ASSERT_TRUE(db_.DropTempUser(bg(), "web9_pma0a1b2c3d").ok());
  ASSERT_TRUE(db_.DropTempUser(bg(), "web9_pma0a1b2c3d").ok()) << "a missing user is no error";
  ASSERT_TRUE(db_.DropTempUser(bg(), "quillmarpma_0123456789ab").ok());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web9").ok());
  EXPECT_THAT(users("%web9%"), IsEmpty());
}

// Definitions of a dump, their clauses written in every way the filter must see through, belong
// to the login that loads them; their triggers, views and routines work for the account.
TEST_F(Server, DumpDefinitionsBelongToTheImportLogin) {
  const std::string pw(32, 'r');
  ASSERT_TRUE(db_.CreateDB(bg(), "web12", "web12_d").ok());
  auto import = [&](const std::string& dump) {
    tmp_.write("dump.sql", dump);
    base::unique_fd fd(::open(tmp_.sub("dump.sql").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web12", "web12_d", pw).ok());
    return ImportDump(bg(), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web12",
                       .password = pw,
                       .database = "web12_d"});
  };
  auto r = import(
      "/*M!999999\\- enable the sandbox mode */\n"
      "CREATE TABLE t (id INT, v INT);\n"
      "CREATE /*\n*/ DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW v1 AS SELECT 1 AS a;\n"
      "CREATE DEFINER DEFINER=`web12_x`@`localhost` = root@localhost VIEW v2 AS SELECT 2 AS a;\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE "
      "INSERT ON t FOR EACH ROW SET NEW.v = NEW.id * 2 */;\n"
      "DELIMITER ;;\n"
      "CREATE DEFINER='root'@'%' PROCEDURE p() BEGIN INSERT INTO t (id) VALUES (5); END;;\n"
      "DELIMITER ;\n"
      "CREATE\nDEFINER\n=\nroot@localhost\nVIEW v3 AS SELECT id, v FROM t;\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_->MustQuery(
                "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'web12_d' "
                "UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA "
                "= 'web12_d' UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE "
                "ROUTINE_SCHEMA = 'web12_d';"),
            "quillmar-rs-web12@localhost\nquillmar-rs-web12@localhost\n"
            "quillmar-rs-web12@localhost\nquillmar-rs-web12@localhost\n"
            "quillmar-rs-web12@localhost\n");
  EXPECT_EQ(server_->MustQuery("INSERT INTO web12_d.t (id) VALUES (3); CALL web12_d.p(); "
                               "SELECT * FROM web12_d.v3 ORDER BY id;"),
            "3\t6\n5\t10\n");

  // Where the server reads strings otherwise than the client and the filter (the mode changed
  // midway through the statements the client sends at once), the server's own check still
  // refuses a definer the login may not name.
  r = import(
      "DELIMITER $$\nSET sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
      "SELECT 'a\\'; CREATE DEFINER=root@localhost VIEW v9 AS SELECT 9; SELECT '$$\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Access denied"));
  EXPECT_EQ(server_->MustQuery("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA "
                               "= 'web12_d' AND DEFINER LIKE 'root%';"),
            "0\n");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web12").ok());
}

// Each way of hiding a clause from a reader that takes comments otherwise than the client and the
// server: the import as the restore runs it leaves no definer but its own login.
TEST_F(Server, HiddenDefinersAreTakenOutOrRefused) {
  const std::string pw(32, 'h');
  const std::string dump_path = tmp_.sub("hidden.sql");
  auto import = [&](const std::string& dump) {
    server_->MustQuery("DROP DATABASE IF EXISTS web13_d; CREATE DATABASE web13_d;");
    tmp_.write("hidden.sql", dump);
    base::unique_fd fd(::open(dump_path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web13", "web13_d", pw).ok());
    return ImportDump(bg(), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web13",
                       .password = pw,
                       .database = "web13_d"});
  };
  auto definers = [&] {
    return server_->MustQuery(
        "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'web13_d' UNION ALL "
        "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'web13_d' UNION "
        "ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'web13_d';");
  };
  const std::string view = "VIEW v AS SELECT 1 AS a;\n";
  const std::string dump_view =
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
      "/*!50013 DEFINER=`evil`@`localhost` SQL SECURITY DEFINER */\n"
      "/*!50001 VIEW `v` AS SELECT 1 AS a */;\n";
  const std::string taken_out[] = {
      "CREATE --\x01 x\nDEFINER=evil@localhost " + view,
      "CREATE --\x1b\nDEFINER=evil@localhost " + view,
      "CREATE DEFINER--\x1f\n=evil@localhost " + view,
      "CREATE DEFINER--\x7f\n=evil@localhost " + view,
      "CREATE--\x01\nDEFINER=evil@localhost " + view,
      "CREATE DEFINER=--\x01\n`evil`@`localhost` " + view,
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 --\x01\nDEFINER=`evil`@`localhost` SQL "
      "SECURITY DEFINER */\n/*!50001 VIEW `v` AS SELECT 1 AS a */;\n",
      "/*M!100101 CREATE --\x01\n DEFINER=evil@localhost VIEW v AS SELECT 1 AS a */;\n",
      "/*M!100100 CREATE --\x1b\n ALGORITHM=UNDEFINED */ /*M!100100 DEFINER--\x01\n"
      "=`evil`@`localhost` */ /*!50001 VIEW v AS SELECT 1 AS a */;\n",
      "DELIMITER ;;\nCREATE --\x01\nDEFINER=`evil`@`localhost` PROCEDURE p() BEGIN SELECT 1; "
      "END;;\nDELIMITER ;\n",
      "SELECT 1; --\x01`\nCREATE DEFINER=evil@localhost " + view,
      "SELECT 1 /* x\n-- */;\n" + dump_view,
      "SELECT 1 /* x\n# */;\n" + dump_view,
      "SELECT 1 /* a /*!50000 b */ ' */;\nCREATE DEFINER=evil@localhost " + view,
      // What was taken out before stays so.
      "-- c\n# c\n" + dump_view,
      "/*!50003 CREATE*/ /*!50017 DEFINER='evil'@'localhost'*/ /*!50003 VIEW v AS SELECT 1 AS a "
      "*/;\n",
      "/*M!100101 CREATE DEFINER=`evil`@`localhost` VIEW v AS SELECT ';' AS a */;\n",
      "CREATE DEFINER=evil/**/@/**/localhost " + view,
      "CREATE DEFINER/*M!100100 = */evil " + view,
      "CREATE /*M!100100 DEFINER=*/evil " + view,
      "CREATE OR REPLACE /*!100100 DEFINER=*/evil " + view,
      "CREATE TABLE t (a INT);\nCREATE DEFINER/*M!100100 =*/evil TRIGGER tr BEFORE INSERT ON t "
      "FOR EACH ROW SET NEW.a = 1;\n",
      "DELIMITER ;;\nCREATE /*M!100100 DEFINER=*/evil PROCEDURE p() BEGIN SELECT 1; END;;\n"
      "DELIMITER ;\n",
      "\xEF\xBB\xBF"
      "CREATE DEFINER=evil@localhost " +
          view,
      // The delimiter command as the client reads it: an argument up to a space, from the first
      // 255 bytes of the line.
      "DeLiMiTeR\v$$\tx y\nCREATE DEFINER=evil@localhost PROCEDURE p() BEGIN SELECT 1; "
      "END$$\tx\n",
      "delimiter" + std::string(250, ' ') + "$$\nSELECT '$$';\nCREATE DEFINER=evil@localhost " +
          view,
  };
  for (const auto& dump : taken_out) {
    auto r = import(dump);
    EXPECT_TRUE(r.ok()) << dump << ": " << r.error().message();
    EXPECT_EQ(definers(), "quillmar-rs-web13@localhost\n") << dump;
  }
  // Where the two would read otherwise, or the client would run a command, nothing is run.
  const std::string unreadable =
      "the dump holds text that the client and the server would read differently";
  for (const auto& [dump, err] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT 1 --\x01 '\n; CREATE DEFINER=evil@localhost VIEW v AS SELECT 1; SELECT 'x';\n",
            unreadable},
           {"SELECT 1 /*!99999 ' */ ; CREATE DEFINER=evil@localhost VIEW v AS SELECT 1; SELECT "
            "'1';\n",
            unreadable},
           {"CREATE DEFI\\#NER=evil@localhost " + view,
            "the dump holds the client command \\# (rehash)"},
           {"SELECT 1 /*M!100000 \\C utf8 x */ 'a ; */; CREATE DEFINER=evil@localhost " + view,
            "the dump holds the client command \\C (charset)"},
           {"/* c */ delimiter $$ ;\nCREATE DEFINER=evil@localhost PROCEDURE p() BEGIN SELECT 1; "
            "END$$\n",
            "the dump holds a delimiter command that is not on a line of its own"}}) {
    auto r = import(dump);
    ASSERT_FALSE(r.ok()) << dump;
    EXPECT_EQ(r.error().message(), err);
    EXPECT_EQ(definers(), "") << dump;
  }
  // Refused past the first megabyte, in the middle of a statement the client already holds in
  // part: the client is ended, not left to run what it holds.
  auto r = import("CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1) --\x01 '" +
                  std::string(3 << 19, 'x') + "\n, (2);\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the dump holds text that the client and the server would read differently");
  EXPECT_EQ(server_->MustQuery("SELECT COUNT(*) FROM web13_d.t;"), "0\n");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web13").ok());
}

// A dump's client commands: the client runs none but its delimiter command. Each is refused by
// name wherever the client would read one, also after a string read under NO_BACKSLASH_ESCAPES.
// The editor never starts, so the keys that follow never reach it.
TEST_F(Server, ClientCommandsOfADumpAreRefused) {
  const std::string pw(32, 'e');
  const std::string mark = tmp_.sub("MARK");
  ASSERT_TRUE(db_.CreateDB(bg(), "web15", "web15_d").ok());
  auto import = [&](const std::string& dump) {
    tmp_.write("cmd.sql", dump);
    base::unique_fd fd(::open(tmp_.sub("cmd.sql").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web15", "web15_d", pw).ok());
    return ImportDump(bg().with_timeout(std::chrono::seconds(60)), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web15",
                       .password = pw,
                       .database = "web15_d"});
  };
  // Past the client's read buffer, keys for vi.
  const std::string keys = std::string(30000, '\n') + ":!id > " + mark + "\n:qa!\n";
  const std::string table = "CREATE TABLE IF NOT EXISTS t1 (a int);\n";
  const std::pair<std::string, std::string> cases[] = {
      {table + "\\e\n" + keys, "the dump holds the client command \\e (edit)"},
      {table + "edit\n" + keys, "the dump holds the client command edit"},
      {table + "SELECT 1 \\e\n" + keys, "the dump holds the client command \\e (edit)"},
      {table + "/*!50001 \\e */\n" + keys, "the dump holds the client command \\e (edit)"},
      {table + "SELECT 1; edit;\n" + keys, "the dump holds the client command edit"},
      {table + "SELECT 1;\n  EGO  \n" + keys, "the dump holds the client command ego"},
      {table + "\\P /bin/sh\nSELECT 1;\n", "the dump holds the client command \\P (pager)"},
      {table + "connect web15_d localhost\nSELECT 1;\n",
       "the dump holds the client command connect"},
      {table + "SELECT 1 \\r web15_d localhost\n;\n",
       "the dump holds the client command \\r (connect)"},
      {"SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT 'a\\';\n\\e\n" + keys,
       "the dump holds the client command \\e (edit)"},
  };
  for (const auto& [dump, err] : cases) {
    auto r = import(dump);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), err) << dump.substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(mark)) << dump.substr(0, 80);
    std::filesystem::remove(mark);
  }
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web15").ok());
}

// A dump as mariadb-dump writes it (the sandbox line, versioned comments, views, triggers,
// routines and events in DELIMITER ;; blocks) loads whole.
TEST_F(Server, MariadbDumpOutputImports) {
  server_->MustQuery(
      "CREATE DATABASE web16_src; USE web16_src;\n"
      "CREATE TABLE t (id INT PRIMARY KEY, v INT, s TEXT);\n"
      "INSERT INTO t VALUES (1, 2, 'it''s \\\\ a ; \\\\e test'), (2, NULL, '\\\\\\n');\n"
      "CREATE VIEW v AS SELECT id, v FROM t;\n"
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = NEW.id * 2;\n"
      "CREATE PROCEDURE p() INSERT INTO t (id) VALUES (5);\n"
      "CREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC RETURN x + 1;\n"
      "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t WHERE id > 100;\n");
  execx::OS os;
  auto dumped = os.Run(bg(), {.Name = "mariadb-dump",
                              .Args = {"--defaults-file=" + server_->DefaultsFile(), "--routines",
                                       "--events", "--triggers", "--", "web16_src"}});
  ASSERT_TRUE(dumped.ok()) << dumped.error->message();
  const std::string& dump = dumped.value.Stdout;
  ASSERT_THAT(dump, HasSubstr("DELIMITER ;;"));
  ASSERT_TRUE(db_.CreateDB(bg(), "web16", "web16_d").ok());
  const std::string pw(32, 'm');
  ASSERT_TRUE(db_.OpenRestoreUser(bg(), "web16", "web16_d", pw).ok());
  tmp_.write("full.sql", dump);
  base::unique_fd fd(::open(tmp_.sub("full.sql").c_str(), O_RDONLY | O_CLOEXEC));
  auto r = ImportDump(bg(), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web16",
                       .password = pw,
                       .database = "web16_d"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_->MustQuery("SELECT s FROM web16_src.t ORDER BY id;"),
            server_->MustQuery("SELECT s FROM web16_d.t ORDER BY id;"));
  EXPECT_EQ(server_->MustQuery("INSERT INTO web16_d.t (id) VALUES (3); CALL web16_d.p(); "
                               "SELECT id, v, web16_d.f(id) FROM web16_d.v ORDER BY id;"),
            "1\t2\t2\n2\tNULL\t3\n3\t6\t4\n5\t10\t6\n");
  EXPECT_EQ(server_->MustQuery("SELECT DISTINCT DEFINER FROM information_schema.VIEWS WHERE "
                               "TABLE_SCHEMA = 'web16_d' UNION SELECT DEFINER FROM "
                               "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'web16_d' "
                               "UNION SELECT DEFINER FROM information_schema.TRIGGERS WHERE "
                               "TRIGGER_SCHEMA = 'web16_d' UNION SELECT DEFINER FROM "
                               "information_schema.EVENTS WHERE EVENT_SCHEMA = 'web16_d';"),
            "quillmar-rs-web16@localhost\n");
  server_->MustQuery("DROP DATABASE web16_src;");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web16").ok());
}

// Routines, triggers and views made under other sql_modes, as mariadb-dump writes them (each
// behind the SET sql_mode of its own modes), load whole; a dump that changes how strings are read
// is read as the client reads it, and where the import cannot follow the change, the server's
// check ends it before the client reads on: no client command runs, no definer but the import's
// login is made.
TEST_F(Server, DumpsThatChangeHowStringsAreRead) {
  server_->MustQuery(
      "CREATE DATABASE web17_src; USE web17_src;\n"
      "CREATE TABLE t (id INT, v TEXT);\n"
      "SET sql_mode = 'ANSI';\n"
      "CREATE VIEW \"va\" AS SELECT \"id\" || 'x' AS \"w\" FROM \"t\";\n"
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 'a' || \"NEW\".\"id\";\n"
      "CREATE PROCEDURE \"pa\"() SELECT \"id\" FROM t;\n"
      "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
      "CREATE FUNCTION fn() RETURNS TEXT RETURN 'x\\';\n"
      "SET sql_mode = 'ORACLE';\n"
      "DELIMITER $$\n"
      "CREATE FUNCTION fo RETURN VARCHAR AS BEGIN RETURN 'o' || \"LOWER\"('K'); END$$\n"
      "DELIMITER ;\n"
      "SET sql_mode = DEFAULT;\n"
      "CREATE PROCEDURE pd() SELECT 'y\\'z';\n");
  execx::OS os;
  auto dumped = os.Run(bg(), {.Name = "mariadb-dump",
                              .Args = {"--defaults-file=" + server_->DefaultsFile(), "--routines",
                                       "--triggers", "--", "web17_src"}});
  ASSERT_TRUE(dumped.ok()) << dumped.error->message();
  ASSERT_THAT(dumped.value.Stdout, HasSubstr("SET sql_mode              = 'NO_BACKSLASH_ESCAPES'"));
  ASSERT_TRUE(db_.CreateDB(bg(), "web17", "web17_d").ok());
  const std::string pw(32, 's');
  const std::string mark = tmp_.sub("MARK");
  auto import = [&](const std::string& dump) {
    tmp_.write("modes.sql", dump);
    base::unique_fd fd(::open(tmp_.sub("modes.sql").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web17", "web17_d", pw).ok());
    return ImportDump(bg().with_timeout(std::chrono::seconds(60)), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web17",
                       .password = pw,
                       .database = "web17_d"});
  };
  auto r = import(dumped.value.Stdout);
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_->MustQuery("INSERT INTO web17_d.t VALUES (4, NULL); SELECT web17_d.fn(), "
                               "web17_d.fo(), v FROM web17_d.t; SELECT * FROM web17_d.va; CALL "
                               "web17_d.pa(); CALL web17_d.pd();"),
            "x\\\\\tok\ta4\n4x\n4\ny'z\n");
  EXPECT_EQ(server_->MustQuery(
                "SELECT DISTINCT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                "'web17_d' UNION SELECT DEFINER FROM information_schema.ROUTINES WHERE "
                "ROUTINE_SCHEMA = 'web17_d' UNION SELECT DEFINER FROM "
                "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'web17_d';"),
            "quillmar-rs-web17@localhost\n");
  server_->MustQuery("DROP DATABASE web17_src;");

  // A string that ends at its backslash, and then a definer: taken out.
  r = import(
      "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'x\\';\n"
      "CREATE DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW v15 AS SELECT 1;\n"
      "/* ' */\nSELECT 2;\n");
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_->MustQuery("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                               "'web17_d' AND TABLE_NAME = 'v15';"),
            "quillmar-rs-web17@localhost\n");

  // Past the client's read buffer, keys for vi.
  const std::string keys = std::string(30000, '\n') + ":!id > " + mark + "\n:qa!\n";
  const std::string hidden = "SELECT 'x\\'; \\e\n" + keys;
  const std::string cannot =
      "the dump changes how strings are read in a way the import cannot "
      "follow: ";
  const std::pair<std::string, std::string> cases[] = {
      {"SET sql_mode='NO_BACKSLASH_ESCAPES';\n" + hidden,
       "the dump holds the client command \\e (edit)"},
      {"SET sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES';\nSELECT \"x\\\"; \\! id > " + mark + "\n",
       "the dump holds the client command \\! (system)"},
      {"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n" + hidden,
       "the dump holds the client command \\e (edit)"},
      {"SET @@session.sql_mode = 'ORACLE';\nSELECT \"x\\\"; \\e\n" + keys,
       "the dump holds the client command \\e (edit)"},
      // Changes the filter cannot follow end at the server's check.
      {"SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\n" + hidden,
       cannot + "SET sql_mode = @m"},
      {"SET sql_mode = CONCAT('NO_BACKSLASH', '_ESCAPES');\n" + hidden,
       cannot + "SET sql_mode = CONCAT(?NO_BACKSLASH?? ?_ESCAPES?)"},
      {"PREPARE s FROM 'SET sql_mode = ''NO_BACKSLASH_ESCAPES''';\nEXECUTE s;\n" + hidden,
       cannot + "EXECUTE s"},
      // A character set whose characters may end in a backslash.
      {"SET NAMES gbk;\nSELECT '\xbf\\'; \\e\n" + keys + "';\n", cannot + "SET NAMES gbk"},
      {"DELIMITER $$\nBEGIN NOT ATOMIC SET character_set_client = gbk; END$$\nDELIMITER ;\n"
       "SELECT '\xbf\\'; \\e\n" +
           keys + "';\n",
       cannot + "BEGIN NOT ATOMIC SET character_set_client = gbk; END"},
      {"SET sql_mode = 'ORACLE';\nDELIMITER $$\nBEGIN character_set_client := 'gbk'; END$$\n"
       "DELIMITER ;\nSELECT '\xbf\\'; \\e\n" +
           keys + "';\n",
       cannot + "BEGIN character_set_client := ?gbk?; END"},
  };
  for (const auto& [dump, err] : cases) {
    r = import(dump);
    EXPECT_THAT(r.ok() ? "" : r.error().message(), HasSubstr(err)) << dump.substr(0, 100);
    EXPECT_FALSE(std::filesystem::exists(mark)) << dump.substr(0, 100);
  }

  // A server whose own sql_mode reads strings otherwise: nothing of the dump is read.
  const std::string global = server_->MustQuery("SELECT @@GLOBAL.sql_mode;");
  server_->MustQuery("SET GLOBAL sql_mode = 'ANSI';");
  r = import("CREATE TABLE t2 (a INT);\n" + hidden);
  server_->MustQuery("SET GLOBAL sql_mode = '" + global.substr(0, global.find('\n')) + "';");
  EXPECT_THAT(r.ok() ? "" : r.error().message(),
              HasSubstr("the server reads strings in a way the import cannot follow (its sql_mode "
                        "or the character set of the client)"));
  EXPECT_EQ(server_->MustQuery("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                               "TABLE_SCHEMA = 'web17_d' AND TABLE_NAME = 't2';"),
            "0\n");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web17").ok());
}

// The client's limits come before any statement: a limit the server cannot store, or one that
// locks the user out, creates nothing and leaves an existing user as it was.
TEST_F(Server, ConnectionLimitsOutsideTheServersRangeChangeNothing) {
  ASSERT_TRUE(db_.CreateUser(bg(), "web17", "web17_old", "password-1", 3).ok());
  for (std::int64_t bad : {std::int64_t{4611686018427387904}, std::int64_t{2147483648},
                           std::int64_t{-5}, std::int64_t{-1}}) {
    auto r = db_.CreateUser(bg(), "web17", "web17_new", "password-2", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "max_connections must be between 0 and 2147483647");
    r = db_.CreateUser(bg(), "web17", "web17_old", "password-2", bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_THAT(users("web17\\_%"), ElementsAre("web17_old@localhost"));
  EXPECT_TRUE(as("web17_old", "password-1", "SELECT 1;").ok());
  EXPECT_THAT(server_->MustQuery("SHOW CREATE USER 'web17_old'@'localhost';"),
              HasSubstr("MAX_USER_CONNECTIONS 3"));
  // The largest limit the server stores, on a new user and on an existing one.
  ASSERT_TRUE(db_.CreateUser(bg(), "web17", "web17_new", "password-2", 2147483647).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web17", "web17_old", "password-2", 2147483647).ok());
  for (const char* u : {"web17_new", "web17_old"}) {
    EXPECT_TRUE(as(u, "password-2", "SELECT 1;").ok()) << u;
    EXPECT_THAT(server_->MustQuery(fmt::format("SHOW CREATE USER '{}'@'localhost';", u)),
                HasSubstr("MAX_USER_CONNECTIONS 2147483647"));
  }
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web17").ok());
}

// Whatever the client starts ends with the import: when it ends, when the dump is refused and
// when the import is cancelled, also what left the client's process group and session.
TEST(Import, NothingTheClientStartedOutlivesIt) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root (the client's own PID namespace)";
  testing::TempDir tmp;
  const std::string tag = fmt::format("{}.{}", 4000 + ::getpid() % 1000, ::time(nullptr) % 100000);
  // Stands in for a client that got a program started: one in its group, one in a session of its
  // own; then it reads the dump, or waits.
  auto client = [&](const std::string& name, const std::string& then) {
    const std::string path = tmp.write(
        name, fmt::format("#!/bin/sh\n/bin/sleep {0}1 </dev/null >/dev/null 2>&1 &\n"
                          "/usr/bin/setsid /bin/sleep {0}2 </dev/null >/dev/null 2>&1 &\n{1}\n",
                          tag, then));
    ::chmod(path.c_str(), 0755);
    return path;
  };
  auto left = [&] {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      base::unique_fd fd(::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
      std::string cmd(256, '\0');
      const ssize_t n = fd ? ::read(fd.get(), cmd.data(), cmd.size()) : -1;
      cmd.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (cmd.starts_with("/bin/sleep") && cmd.find(tag) != std::string::npos) {
        pids.push_back(std::stoi(e.path().filename().string()));
      }
    }
    return pids;
  };
  struct Case {
    std::string what, client, dump;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {"ends", client("reads", "exec /bin/cat >/dev/null"), "SELECT 1;\n",
       std::chrono::seconds(30)},
      {"refused", client("refused", "exec /bin/sleep 600"), "SELECT 1;\n\\e\n",
       std::chrono::seconds(30)},
      {"cancelled", client("waits", "exec /bin/sleep 600"), "SELECT 1;\n", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    tmp.write("dump.sql", c.dump);
    base::unique_fd fd(::open(tmp.sub("dump.sql").c_str(), O_RDONLY | O_CLOEXEC));
    (void)ImportDump(bg().with_timeout(c.limit), fd.get(), {.client = c.client, .database = "x"});
    std::vector<pid_t> pids = left();
    for (int i = 0; i < 40 && !pids.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pids = left();
    }
    EXPECT_THAT(pids, IsEmpty()) << c.what;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
}

TEST_F(Server, KillUserKillsTheAccountsConnectionsOnly) {
  const std::string strong(32, 'k');
  ASSERT_TRUE(db_.CreateUser(bg(), "web11", "web11_app", "password-1", 0).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web110", "web110_app", "password-1", 0).ok());
  ASSERT_TRUE(db_.CreateTempUser(bg(), "quillmarpma_00000000000a", strong, {}, true).ok());
  // Sleeping sessions of three users, each on a client of its own.
  std::vector<execx::Process> clients;
  for (auto [user, pw] : {std::pair<std::string, std::string>{"web11_app", "password-1"},
                          {"web110_app", "password-1"},
                          {"quillmarpma_00000000000a", strong}}) {
    std::string cnf = tmp_.sub(user + ".cnf");
    {
      std::ofstream f(cnf);
      f << "[client]\nsocket=" << server_->Socket() << "\nuser=" << user << "\npassword=" << pw
        << "\n";
    }
    ::chmod(cnf.c_str(), 0600);
    auto p = execx::Process::Start(
        {.Path = "/usr/bin/mariadb",
         .Argv = {"mariadb", "--defaults-file=" + cnf, "-e", "SELECT SLEEP(60)"},
         .Env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(p.ok()) << p.error().message();
    clients.push_back(std::move(*p));
  }
  auto sessions = [&] {
    Strings out;
    auto procs = db_.ProcessList(bg());
    EXPECT_TRUE(procs.ok()) << procs.error().message();
    for (const auto& p : procs.value_or(std::vector<Process>{})) {
      if (p.info == "SELECT SLEEP(60)") out.push_back(p.user);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int i = 0; i < 200 && sessions().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(sessions(), ElementsAre("quillmarpma_00000000000a", "web110_app", "web11_app"));

  auto killed = db_.KillUser(bg(), "web11");
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  EXPECT_EQ(*killed, 1);
  EXPECT_EQ(*db_.KillUser(bg(), "quillmarpma"), 0);
  EXPECT_THAT(sessions(), ElementsAre("quillmarpma_00000000000a", "web110_app"));
  EXPECT_EQ(*db_.KillUser(bg(), "web12"), 0);

  ASSERT_TRUE(db_.DropTempUser(bg(), "quillmarpma_00000000000a").ok());
  auto procs = db_.ProcessList(bg());
  ASSERT_TRUE(procs.ok()) << procs.error().message();
  for (const auto& p : *procs) {
    if (p.user == "web110_app") {
      ASSERT_TRUE(db_.Kill(bg(), p.id).ok());
    }
  }
  for (auto& c : clients) (void)c.Wait();
  EXPECT_THAT(sessions(), IsEmpty());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web11").ok());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web110").ok());
}

// A client of a database user that stays signed in: it runs what is written to it, one statement
// after another, and what it printed is read once it ended.
class Session {
 public:
  Session(const std::string& socket, const std::string& dir, const std::string& user,
          const std::string& password) {
    const std::string cnf = dir + "/" + user + "-session.cnf";
    {
      std::ofstream f(cnf);
      f << "[client]\nsocket=" << socket << "\nuser=" << user << "\npassword=" << password << "\n";
    }
    ::chmod(cnf.c_str(), 0600);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    in_.reset(p[1]);
    base::unique_fd read_end(p[0]);
    out_.reset(::memfd_create("session.out", MFD_CLOEXEC));
    auto proc = execx::Process::Start({.Path = "/usr/bin/mariadb",
                                       .Argv = {"mariadb", "--defaults-file=" + cnf, "--batch",
                                                "--skip-column-names", "--skip-reconnect"},
                                       .Env = {"PATH=/usr/bin:/bin"},
                                       .Stdin = read_end.get(),
                                       .Stdout = out_.get(),
                                       .Stderr = out_.get()});
    if (proc) proc_.emplace(std::move(*proc));
  }
  // Sends SQL to the client.
  void Send(std::string_view sql) { (void)base::write_all(in_.get(), sql, "session"); }
  // Ends its input; what it printed, errors included.
  std::string Finish() {
    in_.reset();
    if (proc_) (void)proc_->Wait();
    proc_.reset();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(out_.get(), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  ~Session() {
    if (proc_) proc_->KillGroup();
  }

 private:
  base::unique_fd in_, out_;
  std::optional<execx::Process> proc_;
};

// The users of the server's connections that run nothing (signed in and waiting), sorted.
Strings idleUsers(const Manager& db) {
  Strings out;
  for (const auto& p : db.ProcessList(bg()).value_or(std::vector<Process>{})) {
    if (p.command == "Sleep") out.push_back(p.user);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An account's end ends its database sessions: those of its users and of its restore login, which
// would otherwise read (and write) what the next account of the name makes, under the grants of
// the users it makes under the same names.
TEST_F(Server, AnAccountsEndEndsItsSessions) {
  const std::string old_restore(32, 'o'), new_restore(32, 'n');
  ASSERT_TRUE(db_.CreateDB(bg(), "web20", "web20_db").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web20", "web20_app", "old-password", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web20", "web20_app", "web20_db", {}).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web20", "web20_gone", "old-password", 0).ok());
  ASSERT_TRUE(db_.OpenRestoreUser(bg(), "web20", "web20_db", old_restore).ok());
  Session app(server_->Socket(), tmp_.str(), "web20_app", "old-password");
  Session restore(server_->Socket(), tmp_.str(), "quillmar-rs-web20", old_restore);
  Session gone(server_->Socket(), tmp_.str(), "web20_gone", "old-password");
  for (Session* s : {&app, &restore, &gone}) s->Send("SELECT 'signed in';\n");
  for (int i = 0; i < 200 && idleUsers(db_).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(idleUsers(db_), ElementsAre("quillmar-rs-web20", "web20_app", "web20_gone"));

  // A user dropped alone takes its sessions with it.
  ASSERT_TRUE(db_.DropUser(bg(), "web20", "web20_gone").ok());
  EXPECT_THAT(idleUsers(db_), ElementsAre("quillmar-rs-web20", "web20_app"));

  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web20").ok());
  EXPECT_THAT(idleUsers(db_), IsEmpty());

  // The next account of the name: its own user and database, a row, and a restore that opens
  // the restore login on the database.
  ASSERT_TRUE(db_.CreateDB(bg(), "web20", "web20_db").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web20", "web20_app", "new-password", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web20", "web20_app", "web20_db", {}).ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web20", "web20_gone", "new-password", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web20", "web20_gone", "web20_db", {}).ok());
  server_->MustQuery(
      "CREATE TABLE web20_db.t (v VARCHAR(20)); INSERT INTO web20_db.t VALUES ('new-secret');");
  ASSERT_TRUE(db_.OpenRestoreUser(bg(), "web20", "web20_db", new_restore).ok());
  for (Session* s : {&app, &restore, &gone}) {
    s->Send("SELECT v FROM web20_db.t;\nINSERT INTO web20_db.t VALUES ('old-tenant');\n");
    EXPECT_THAT(s->Finish(), Not(HasSubstr("new-secret")));
  }
  EXPECT_EQ(server_->MustQuery("SELECT v FROM web20_db.t;"), "new-secret\n");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web20").ok());
}

// The restore login's password is the dump's to set (SET PASSWORD needs no privilege), but nobody
// signs in with it while the import runs, and the login is gone once it ended; one that defines
// what the import made stays, locked, so that it keeps working.
TEST_F(Server, ADumpCannotOpenTheRestoreLogin) {
  const std::string pw(32, 'p');
  ASSERT_TRUE(db_.CreateDB(bg(), "web21", "web21_db").ok());
  auto import = [&](const std::string& dump) {
    tmp_.write("dump21.sql", dump);
    base::unique_fd fd(::open(tmp_.sub("dump21.sql").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(db_.OpenRestoreUser(bg(), "web21", "web21_db", pw).ok());
    auto r = ImportDump(bg(), fd.get(),
                        {.socket = server_->Socket(),
                         .login = "quillmar-rs-web21",
                         .password = pw,
                         .database = "web21_db",
                         .server = &db_});
    EXPECT_TRUE(db_.CloseRestoreUser(bg(), "web21", std::string(32, 'c')).ok());
    return r;
  };
  const std::string chosen = "chosen-by-the-dump-0123456789";
  for (const std::string& set :
       {"SET PASSWORD = PASSWORD('" + chosen + "')",
        "SET PASSWORD FOR CURRENT_USER() = PASSWORD('" + chosen + "')",
        "SET PASSWORD FOR 'quillmar-rs-web21'@'localhost' = PASSWORD('" + chosen + "')"}) {
    std::atomic<bool> done = false;
    base::Result<void> r = base::ok();
    std::jthread run([&] {
      r = import(set + ";\nDO SLEEP(3);\n");
      done = true;
    });
    bool signed_in = false;
    while (!done) {
      if (as("quillmar-rs-web21", chosen, "SELECT CURRENT_USER();").ok()) signed_in = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.join();
    EXPECT_TRUE(r.ok()) << set << ": " << r.error().message();
    EXPECT_FALSE(signed_in) << set;
    EXPECT_THAT(users("quillmar-rs-web21"), IsEmpty()) << set;
  }

  // A view made by the import runs as the restore login: the login stays, locked.
  ASSERT_TRUE(import("CREATE TABLE t (i INT); INSERT INTO t VALUES (7);\n"
                     "CREATE VIEW v AS SELECT i FROM t;\n")
                  .ok());
  EXPECT_THAT(users("quillmar-rs-web21"), ElementsAre("quillmar-rs-web21@localhost"));
  EXPECT_EQ(server_->MustQuery("SELECT i FROM web21_db.v;"), "7\n");
  EXPECT_FALSE(as("quillmar-rs-web21", std::string(32, 'c'), "SELECT 1;").ok()) << "locked";
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web21").ok());
  EXPECT_THAT(users("quillmar-rs-web21"), IsEmpty());
}

// A dump that leaves an XA transaction prepared: the import rolls it back and fails naming it, and
// the database goes at once. One the account's own user leaves prepared holds the database's
// drop a few seconds, and the failure names it.
TEST_F(Server, PreparedXATransactionsOfADump) {
  const std::string pw(32, 'x');
  ASSERT_TRUE(db_.CreateDB(bg(), "web22", "web22_db").ok());
  tmp_.write("dump22.sql",
             "CREATE TABLE t (i INT PRIMARY KEY) ENGINE=InnoDB;\nINSERT INTO t VALUES (1);\n"
             "XA START 'qmxa22';\nINSERT INTO t VALUES (2);\nXA END 'qmxa22';\n"
             "XA PREPARE 'qmxa22';\n");
  base::unique_fd fd(::open(tmp_.sub("dump22.sql").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(db_.OpenRestoreUser(bg(), "web22", "web22_db", pw).ok());
  auto r = ImportDump(bg(), fd.get(),
                      {.socket = server_->Socket(),
                       .login = "quillmar-rs-web22",
                       .password = pw,
                       .database = "web22_db",
                       .server = &db_});
  ASSERT_TRUE(db_.CloseRestoreUser(bg(), "web22", std::string(32, 'c')).ok());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the dump left a prepared XA transaction ('qmxa22'); it was rolled back");
  EXPECT_THAT(*db_.PreparedXA(bg()), Not(Contains("'qmxa22'")));
  EXPECT_EQ(server_->MustQuery("SELECT i FROM web22_db.t;"), "1\n");
  ASSERT_TRUE(db_.DropDB(bg(), "web22", "web22_db").ok());

  ASSERT_TRUE(db_.CreateDB(bg(), "web22", "web22_db").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web22", "web22_app", "password-1", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web22", "web22_app", "web22_db", {}).ok());
  ASSERT_TRUE(as("web22_app", "password-1",
                 "CREATE TABLE web22_db.t (i INT PRIMARY KEY) ENGINE=InnoDB;\n"
                 "XA START 'qmown22';\nINSERT INTO web22_db.t VALUES (3);\nXA END 'qmown22';\n"
                 "XA PREPARE 'qmown22';\n")
                  .ok());
  auto dropped = db_.DropDB(bg(), "web22", "web22_db");
  ASSERT_FALSE(dropped.ok());
  EXPECT_THAT(dropped.error().message(),
              AllOf(StartsWith("drop database web22_db: a prepared XA transaction may hold its "
                               "tables (the server holds "),
                    HasSubstr("'qmown22'"), HasSubstr("Lock wait timeout exceeded")));
  server_->MustQuery("XA ROLLBACK 'qmown22';");
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web22").ok());
}

// A trigger the server stores under another name than its name file's (CREATE TRIGGER/*!*/tr1 is
// stored as TRIGGERtr1) keeps no database of the account's.
TEST_F(Server, ATriggerStoredUnderAnotherNameKeepsNoDatabase) {
  ASSERT_TRUE(db_.CreateDB(bg(), "web23", "web23_db").ok());
  ASSERT_TRUE(db_.CreateUser(bg(), "web23", "web23_app", "password-1", 0).ok());
  ASSERT_TRUE(db_.Grant(bg(), "web23", "web23_app", "web23_db", {}).ok());
  ASSERT_TRUE(as("web23_app", "password-1",
                 "USE web23_db;\nCREATE TABLE t (i INT);\n"
                 "CREATE TRIGGER/*!*/tr1 BEFORE INSERT ON t FOR EACH ROW SET NEW.i = 1;\n")
                  .ok());
  ASSERT_TRUE(db_.DropAllForOwner(bg(), "web23").ok());
  EXPECT_THAT(*db_.List(bg(), "web23"), IsEmpty());
  EXPECT_THAT(users("web23%"), IsEmpty());
}

}  // namespace
}  // namespace quillmar::mysql
