#include "pkgacct/pkgacct.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "execx/execx.h"
#include "mysql/mysql.h"
#include "sys/sys.h"
#include "testing/mariadb_server.h"
#include "testing/tempdir.h"

namespace quillmar::pkgacct {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;

// What MariaDB 10.11 prints for SHOW CREATE USER and SHOW GRANTS, as the users dump writes it.
constexpr std::string_view kDump =
    "-- Quillmar database users for shopu\n"
    "CREATE OR REPLACE USER `shopu_a`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470c0c06dee42fd1618bb99005adca2ec9d1e19';\n"
    "GRANT USAGE ON *.* TO `shopu_a`@`localhost` IDENTIFIED BY PASSWORD "
    "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
    "GRANT ALL PRIVILEGES ON `shopu\\_db`.* TO `shopu_a`@`localhost`;\r\n"
    "GRANT SELECT, INSERT ON `shop`.* TO `shopu_a`@`localhost` WITH GRANT OPTION;\n"
    "CREATE OR REPLACE USER `shopu_ed`@`localhost` IDENTIFIED VIA ed25519 USING "
    "'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY';\n"
    "GRANT USAGE ON *.* TO `shopu_ed`@`localhost`;\n"
    "GRANT SELECT ON `shopu\\_db`.* TO `shopu_ed`@`localhost`;\n"
    "GRANT ALL PRIVILEGES ON `shopu\\_x`.* TO `shopu_b`@`localhost`;\n"
    "CREATE USER `other`@`%` IDENTIFIED BY PASSWORD '*0000000000000000000000000000000000000000';\n"
    "GRANT SELECT ON `shopu\\_db`.`t1` TO `shopu_c`@`localhost`;\n"
    "FLUSH PRIVILEGES;\n";

TEST(ParseUsers, ReadsMariaDBOutput) {
  auto users = ParseUsers(kDump);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0], (DBUser{.Name = "shopu_a",
                              .Hash = "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19",
                              .Plugin = "mysql_native_password",
                              .Grants = {{"shopu_db", {}}, {"shop", {"SELECT", "INSERT"}}}}));
  EXPECT_EQ(
      users[1],
      (DBUser{.Name = "shopu_ed", .Plugin = "ed25519", .Grants = {{"shopu_db", {"SELECT"}}}}));
  // Created by a grant line alone; the table grant and the other host leave no trace.
  EXPECT_EQ(users[2], (DBUser{.Name = "shopu_b", .Grants = {{"shopu_x", {}}}}));
}

TEST(ParseUsers, ForeignAndHugeTextsGiveNothing) {
  EXPECT_TRUE(ParseUsers("").empty());
  EXPECT_TRUE(ParseUsers("hello\n;;\nGRANT\nCREATE USER").empty());
  std::string big((4u << 20) + 1, 'x');
  EXPECT_TRUE(ParseUsers(big).empty());
}

// A fixture account of a usual shape: an addon, the primary with a
// parked alias, and a subdomain, with mail, FTP, cron, DNS, a certificate and a DKIM key.
model::Account fixtureAccount() {
  model::Account a;
  a.username = "shopu";
  a.uid = 4321;
  a.home = "/home/shopu";
  a.php_version = "8.3";
  a.password_hash = "$6$salt$hash";
  a.sites = {
      {.domain = "my-shop.net", .aliases = {"www.my-shop.net"}, .docroot = "shop"},
      {.domain = "p.example", .aliases = {"www.p.example", "Q.example"}, .docroot = "public_html"},
      {.domain = "blog.p.example", .docroot = "blog", .php_version = "8.2"},
  };
  model::Mail mail;
  model::MailDomain md;
  md.domain = "P.example";
  md.dkim = true;
  md.mailboxes = {{.user = "info", .password_hash = "$6$m$h", .quota_mb = 10},
                  {.user = "sales", .password_hash = "$6$n$i", .vacation = model::Autoresponder{}}};
  md.forwarders = {{.source = "team", .dest = {"a@x.example", "b@x.example"}}};
  mail.domains = {md, model::MailDomain{.domain = "q.example", .default_ = ":blackhole:"}};
  a.mail = mail;
  return a;
}

class FixedCerts final : public CertSource, public DKIMSource {
 public:
  std::optional<CertFiles> Cert(std::string_view domain) const override {
    if (domain != "p.example") return std::nullopt;
    return CertFiles{.chain = "CHAIN\n", .key = "KEY"};
  }
  std::optional<std::string> DKIMKey(std::string_view) const override {
    // A PKCS #8 Ed25519 key.
    return std::string(
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEIAnrLHZ7V8kVqOCcWnJzdxh8XnTwbX8d9F9dcBdmVFTH\n"
        "-----END PRIVATE KEY-----\n");
  }
};

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in.Account = fixtureAccount();
    in.ManifestJSON = R"({"primary_domain":"P.EXAMPLE","ip":"10.0.0.1"})";
    in.Manifest.primary_domain = "P.EXAMPLE";
    in.Manifest.ip = "10.0.0.1";
    in.Manifest.cron = {{.schedule = "*/5 * * * *", .command = "php cron.php\necho hi"}};
    in.Manifest.cron_email = "me@p.example";
    in.Manifest.dns = {
        {.zone = "P.example.",
         .records =
             {{.name = "p.example", .type = "A", .ttl = 0, .content = "10.0.0.1"},
              {.name = "p.example.", .type = "SOA", .ttl = 3600, .content = "ns1 x 1 2 3 4 5"},
              {.name = "p.example", .type = "soa", .ttl = 60, .content = "a\nb"}}},
        {.zone = "../evil", .records = {}},
        {.zone = "bad zone", .records = {}}};
    in.Hostname = "node1.example";
    in.Databases = {"shopu_db"};
    in.UsersSQL = std::string(kDump);
    in.DBUsers = ParseUsers(kDump);
    in.FTPPasswd =
        "shopu:$6$x:4321:4321::/home/shopu/./::::::::::::\n"
        "up@p.example:$6$up:4321:4321::/home/shopu/./public_html/::::::::::::\n"
        "root@p.example:$6$r:4321:4321::/home/shopu/./::::::::::::\n"
        "far:$6$far:1:1::/home/shopux/./::::::::::::\n"
        "short:line\n";
    in.Certs = &certs;
    in.DKIM = &certs;
    in.Time = base::Time::from_unix(1700000000);
  }

  std::string file(std::string_view rel) const {
    return read_file(dir.sub("cpmove-shopu/" + std::string(rel)));
  }

  testing::TempDir dir;
  FixedCerts certs;
  PackInput in;
};

TEST_F(WriteTest, RendersTheLayout) {
  ASSERT_TRUE(Write(dir.sub("cpmove-shopu"), dir.sub("extra"), in).ok());

  EXPECT_EQ(file("version"), "pkgacct version: 10\narchive version: 4\n");
  EXPECT_EQ(file("shadow"), "$6$salt$hash\n");
  EXPECT_THAT(file("cp/shopu"),
              HasSubstr("DEMO=0\nDNS=p.example\nDNS1=q.example\nDNS2=my-shop.net\nFEATURELIST="));
  EXPECT_THAT(file("cp/shopu"), HasSubstr("\nIP=10.0.0.1\n"));
  EXPECT_THAT(file("cp/shopu"), HasSubstr("\nMTIME=1700000000\nOWNER=root\nPLAN=default\n"));
  EXPECT_EQ(file("userdata/main"),
            "---\naddon_domains:\n  my-shop.net: myshop.p.example\n"
            "cp_php_magic_include_path.conf: 0\nmain_domain: p.example\n"
            "parked_domains:\n  - q.example\nsub_domains:\n  - myshop.p.example\n"
            "  - blog.p.example\n");
  EXPECT_EQ(
      file("userdata/p.example"),
      "---\ncustomlog:\n  - format: combined\n    target: /etc/apache2/logs/domlogs/p.example\n"
      "documentroot: /home/shopu/public_html\ngroup: shopu\nhascgi: 1\nhomedir: /home/shopu\n"
      "ip: 10.0.0.1\nowner: root\nphpopenbasedirprotect: 1\nphpversion: ea-php83\n"
      "port: 80\nserveradmin: webmaster@p.example\n"
      "serveralias: www.p.example mail.p.example Q.example\nservername: p.example\n"
      "usecanonicalname: 'Off'\nuser: shopu\n");
  EXPECT_THAT(file("userdata/myshop.p.example"),
              HasSubstr("serveralias: www.myshop.p.example my-shop.net www.my-shop.net\n"));
  EXPECT_THAT(file("userdata/blog.p.example"), HasSubstr("phpversion: ea-php82\n"));
  EXPECT_EQ(file("sds"), "myshop_p.example\nblog_p.example\n");
  EXPECT_EQ(file("sds2"), "myshop_p.example=shop\nblog_p.example=blog\n");
  EXPECT_EQ(file("pds"), "q.example\n");
  EXPECT_EQ(file("addons"), "my-shop.net=myshop_p.example\n");

  EXPECT_EQ(file("mysql/shopu_db.create"),
            "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shopu_db` /*!40100 DEFAULT CHARACTER SET "
            "utf8mb4 */;\n");
  EXPECT_EQ(file("mysql.sql"),
            "GRANT USAGE ON *.* TO 'shopu_a'@'localhost' IDENTIFIED BY PASSWORD "
            "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
            "GRANT SELECT, INSERT ON `shop`.* TO 'shopu_a'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `shopu\\_db`.* TO 'shopu_a'@'localhost';\n"
            "GRANT USAGE ON *.* TO 'shopu_ed'@'localhost';\n"
            "GRANT SELECT ON `shopu\\_db`.* TO 'shopu_ed'@'localhost';\n"
            "GRANT USAGE ON *.* TO 'shopu_b'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `shopu\\_x`.* TO 'shopu_b'@'localhost';\n");
  EXPECT_EQ(file("mysql.sql-auth.json"),
            R"({"shopu_a":{"localhost":{"auth_plugin":"mysql_native_password","pass_hash":")" +
                base::hex_encode("*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19") + "\"}}}\n");

  EXPECT_EQ(read_file(dir.sub("extra/etc/p.example/passwd")),
            "info:x:4321:4321::/home/shopu/mail/p.example/info:/home/shopu\n"
            "sales:x:4321:4321::/home/shopu/mail/p.example/sales:/home/shopu\n");
  EXPECT_EQ(read_file(dir.sub("extra/etc/p.example/quota")), "info:10485760\n");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("extra/etc/q.example")));
  EXPECT_EQ(file("va/p.example"),
            "team@p.example: a@x.example,b@x.example\n*: :fail: No Such User Here\n");
  EXPECT_EQ(file("va/q.example"), "*: :blackhole:\n");
  EXPECT_EQ(file("vf/q.example"), "");

  EXPECT_EQ(file("proftpdpasswd"),
            "shopu:$6$salt$hash:4321:4321::/home/shopu:/bin/ftpsh\n"
            "up@p.example:$6$up:4321:4321:shopu:/home/shopu/public_html:/bin/ftpsh\n"
            "root@p.example:$6$r:4321:4321:shopu:/home/shopu:/bin/ftpsh\n");
  EXPECT_EQ(file("cron/shopu"),
            "MAILTO=\"me@p.example\"\nSHELL=\"/bin/bash\"\n*/5 * * * * php cron.php echo hi\n");
  EXPECT_EQ(file("dnszones/p.example.db"),
            "; cPanel first:11.0 (update_time):1700000000 Cpanel::ZoneFile::VERSION:1.3 "
            "hostname:node1.example\n; Zone file for p.example (Quillmar)\n$TTL 14400\n"
            "p.example.\t3600\tIN\tSOA\tns1 x 1 2 3 4 5\n"
            "p.example.\t14400\tIN\tA\t10.0.0.1\n"
            "p.example.\t60\tIN\tSOA\ta b\n");
  // Zone names that would leave dnszones/ or hold a blank produce no file.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("evil.db")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.sub("cpmove-shopu/dnszones")),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(file("apache_tls/p.example"), "KEY\nCHAIN\n");
  EXPECT_EQ(
      file("domainkeys/public/p.example"),
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAFw1Q5vvm2dto7wqJL3W0j47Ulrct1j6XaLGFMDNRWHQ=\n"
      "-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("cpmove-shopu/domainkeys/private/q.example")));

  EXPECT_EQ(file("quillmar/README.txt"),
            "Quillmar account backup in cPanel format, made 2023-11-14T22:13:20Z on "
            "node1.example.\nRestore on cPanel & WHM with: /scripts/restorepkg "
            "cpmove-shopu.tar.gz\n\nNot carried over to cPanel:\n"
            "- the password of database user shopu_ed (it does not use mysql_native_password): "
            "set it again on cPanel\n"
            "- the password of database user shopu_b (it does not use mysql_native_password): "
            "set it again on cPanel\n"
            "- email filters and autoresponders of p.example (Quillmar uses Sieve): set them up "
            "again in cPanel\n");

  for (const char* d : {"vad", "mm", "psql", "suspended", "counters", "apache_tls"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.sub(std::string("cpmove-shopu/") + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("cpmove-shopu/cp/shopu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What Write stores is read back whole by the layout's own readers.
TEST_F(WriteTest, RoundTrips) {
  ASSERT_TRUE(Write(dir.sub("cpmove-shopu"), "", in).ok());
  model::Account back;
  ASSERT_TRUE(json::decode_strict(file("quillmar/account.json"), back).ok());
  EXPECT_EQ(back, in.Account);
  EXPECT_EQ(file("quillmar/manifest.json"), in.ManifestJSON);
  EXPECT_EQ(ParseUsers(file("quillmar/users.sql")), in.DBUsers);
  // mysql.sql carries the same users, hashes and grants (only the plugin names of users without
  // a native hash are not in it).
  auto from_grants = ParseUsers(file("mysql.sql"));
  ASSERT_EQ(from_grants.size(), in.DBUsers.size());
  for (std::size_t i = 0; i < from_grants.size(); ++i) {
    EXPECT_EQ(from_grants[i].Name, in.DBUsers[i].Name);
    EXPECT_EQ(from_grants[i].Hash, in.DBUsers[i].Hash);
    EXPECT_EQ(from_grants[i].Grants, in.DBUsers[i].Grants);
  }
  // Without a home-extra directory no mail password files are written.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("etc")));
}

TEST_F(WriteTest, EdgeCases) {
  // No primary domain anywhere: nothing is written.
  PackInput none;
  none.Account.username = "lonely";
  auto r = Write(dir.sub("cpmove-lonely"), "", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "account lonely has no primary domain");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("cpmove-lonely")));

  // Without a manifest the first site's domain is primary; two addons with the same first label
  // and one whose label has no letters get numbered and fallback names; no mail, no cron.
  PackInput bare;
  bare.Account.username = "u";
  bare.Account.home = "/home/u";
  bare.Account.sites = {{.domain = "p.example"},
                        {.domain = "shop.one", .aliases = {"alias.one"}},
                        {.domain = "shop.two"},
                        {.domain = "shop1.p.example"},
                        {.domain = "--.three"}};
  ASSERT_TRUE(Write(dir.sub("b"), "", bare).ok());
  EXPECT_EQ(read_file(dir.sub("b/addons")),
            "--.three=addon_p.example\nshop.one=shop_p.example\nshop.two=shop2_p.example\n");
  EXPECT_EQ(read_file(dir.sub("b/mysql.sql")), "");
  EXPECT_EQ(read_file(dir.sub("b/mysql.sql-auth.json")), "{}\n");
  EXPECT_EQ(read_file(dir.sub("b/pds")), "");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("b/cron/u")));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("b/quillmar/users.sql")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("b/va")));
  EXPECT_THAT(read_file(dir.sub("b/quillmar/README.txt")),
              HasSubstr("- aliases of the addon domain shop.one (alias.one): cPanel parks domains "
                        "on the main domain only\n"));
  EXPECT_THAT(read_file(dir.sub("b/userdata/p.example")), HasSubstr("\nip: ''\n"));
}

// The users dump of a real MariaDB server, with a native-password user and an ed25519 user, is
// read back and rendered; the database dump comes from mariadb-dump.
TEST(RealMariaDB, DumpParsesAndRenders) {
  auto* db = testing::MariaDBServer::Shared();
  if (db == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  db->MustQuery(
      "INSTALL SONAME 'auth_ed25519';"
      "CREATE DATABASE shopu_db; CREATE TABLE shopu_db.t (id INT PRIMARY KEY, v TEXT);"
      "INSERT INTO shopu_db.t VALUES (1, 'a\\nb');"
      "CREATE USER 'shopu_a'@'localhost' IDENTIFIED BY 'pw-of-a-1';"
      "GRANT ALL PRIVILEGES ON `shopu\\_db`.* TO 'shopu_a'@'localhost';"
      "CREATE USER 'shopu_ed'@'localhost' IDENTIFIED VIA ed25519 USING PASSWORD('pw-of-ed-1');"
      "GRANT SELECT, INSERT ON `shopu\\_db`.* TO 'shopu_ed'@'localhost';");
  execx::OS os;
  sys::Env env(os);
  mysql::Manager m(env);
  m.DefaultsFile = db->DefaultsFile();
  auto dump = m.DumpGrants(base::Context::background(), "shopu");
  ASSERT_TRUE(dump.ok()) << dump.error().message();
  auto users = ParseUsers(*dump);
  ASSERT_EQ(users.size(), 2u) << *dump;
  EXPECT_EQ(users[0].Name, "shopu_a");
  EXPECT_EQ(users[0].Plugin, "mysql_native_password");
  EXPECT_EQ(users[0].Hash.size(), 41u);
  EXPECT_EQ(users[0].Grants, (std::map<std::string, std::vector<std::string>>{{"shopu_db", {}}}));
  EXPECT_EQ(users[1].Name, "shopu_ed");
  EXPECT_EQ(users[1].Hash, "");
  EXPECT_EQ(users[1].Plugin, "ed25519");
  EXPECT_EQ(users[1].Grants,
            (std::map<std::string, std::vector<std::string>>{{"shopu_db", {"SELECT", "INSERT"}}}));

  testing::TempDir dir;
  const std::string stage = dir.sub("cpmove-shopu");
  auto sql = os.Run(base::Context::background(), {.Name = "mariadb-dump",
                                                  .Args = {"--defaults-file=" + db->DefaultsFile(),
                                                           "--single-transaction", "shopu_db"}});
  ASSERT_TRUE(sql.ok());
  dir.write("cpmove-shopu/mysql/shopu_db.sql", sql.value.Stdout);
  PackInput in;
  in.Account = fixtureAccount();
  in.Databases = {"shopu_db"};
  in.UsersSQL = *dump;
  in.DBUsers = users;
  ASSERT_TRUE(Write(stage, "", in).ok());
  EXPECT_EQ(ParseUsers(read_file(stage + "/quillmar/users.sql")), users);
  EXPECT_THAT(read_file(stage + "/mysql.sql"),
              HasSubstr("GRANT SELECT, INSERT ON `shopu\\_db`.* TO 'shopu_ed'@'localhost';\n"));
  EXPECT_THAT(read_file(stage + "/mysql/shopu_db.sql"), HasSubstr("INSERT INTO `t` VALUES"));
  EXPECT_THAT(read_file(stage + "/quillmar/README.txt"), HasSubstr("database user shopu_ed"));
}

}  // namespace
}  // namespace quillmar::pkgacct
