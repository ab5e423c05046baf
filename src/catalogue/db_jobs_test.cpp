// The database, MariaDB and FTP jobs through the registry: against a recording runner for what
// fails before any program runs, against a private MariaDB server and real pure-pw otherwise.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "catalogue/db_jobs.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A node with the accounts web1 and web10 and the database and FTP jobs on runner.
class DBJobs {
 public:
  // defaults_file points the MariaDB client at a private server.
  explicit DBJobs(execx::Runner& runner, std::string defaults_file = "") : env_(runner) {
    auto s = state::Store::Open(env_, dir_.sub("state.json"));
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    for (auto [name, uid] : {std::pair{"web1", 2001}, {"web10", 2010}}) {
      model::Account a{.username = name, .uid = uid, .home = std::string("/home/") + name};
      EXPECT_TRUE(store->PutAccount(a).ok());
    }
    // web1 has example.com (also as www.example.org) and mail for lists.example.com; web10 has
    // bob.test.
    auto web1 = *store->Account("web1");
    web1.sites = {{.domain = "example.com", .aliases = {"www.example.org"}}};
    web1.mail = model::Mail{.domains = {{.domain = "lists.example.com"}}};
    EXPECT_TRUE(store->PutAccount(web1).ok());
    auto web10 = *store->Account("web10");
    web10.sites = {{.domain = "bob.test"}};
    EXPECT_TRUE(store->PutAccount(web10).ok());
    node_.emplace(env_, *store);
    node_->accounts.DB.DefaultsFile = std::move(defaults_file);
    internal::registerDatabase(reg_, node_->deps);
  }

  Output exec(std::string_view type, std::string_view payload) {
    return reg_.Execute(base::Context::background(), type, payload);
  }
  // The job's error text, or its JSON answer ("null" for none) when it succeeded.
  std::string run(std::string_view type, std::string_view payload) {
    Output o = exec(type, payload);
    if (o.error) return "error: " + o.error->message();
    return o.value.empty() ? "null" : o.value.text;
  }

  std::unique_ptr<state::Store> store;

 private:
  quillmar::testing::TempDir dir_;
  sys::Env env_;
  std::optional<TestDeps> node_;
  Registry reg_;
};

TEST(DatabaseJobs, RefusedBeforeAnyProgramRuns) {
  quillmar::testing::RecordingRunner runner;
  DBJobs node(runner);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(db.create {"owner":"web1","name":"web10_data"})",
       R"(error: database object "web10_data" must start with "web1_")"},
      {R"(db.create {"owner":"web3","name":"web3_data"})",
       "error: account web3 is not on this node"},
      {R"(db.list {"owner":"quillmarpma"})", "error: quillmarpma is a system account"},
      {R"(db.create {"owner":"web1","name":"web1_x","size":1})",
       R"(error: invalid payload: json: unknown field "size")"},
      {R"(db.user.save {"owner":"web1","user":"web1_app","password":"1234567"})",
       "error: password must be at least 8 characters"},
      {R"(db.grant {"owner":"web1","user":"web1_app","database":"web1_db","privileges":["FILE"]})",
       R"(error: privilege "FILE" not allowed)"},
      {R"(db.remote.set {"owner":"web1","hosts":["localhost"]})",
       "error: localhost is always allowed"},
      {R"(db.remote.set {"owner":"web1","hosts":["192.0.2.0/24"]})",
       R"(error: invalid IP/netmask "192.0.2.0/24" (use 192.0.2.0/255.255.255.0))"},
      {R"(mysql.kill {"id":0})", "error: invalid process id"},
      {R"(mysql.kill_user {"user":"root"})",
       R"(error: invalid user "root": only hosting account users can be bulk-killed)"},
      {R"(ftp.create {"owner":"web1","login":"bob","password":"passwd7"})",
       "error: password must be at least 8 characters, single line"},
      {R"(ftp.create {"owner":"web1","login":"admin@bob.test","password":"password1"})",
       R"(error: ftp login "admin@bob.test": bob.test is not a domain of this account)"},
      {R"(ftp.create {"owner":"web10","login":"admin@example.com","password":"password1"})",
       R"(error: ftp login "admin@example.com": example.com is not a domain of this account)"},
      {R"(ftp.create {"owner":"web1","login":"-d","password":"password1"})",
       R"(error: invalid ftp login "-d")"},
      {R"(ftp.create {"owner":"web1","login":"bob","password":"pass\tword1"})",
       "error: password must not contain tabs or other control characters"},
      {R"(ftp.create {"owner":"web1","login":"bob","password":"password1","dir":"../../etc"})",
       R"(error: invalid ftp directory "../../etc": outside the home)"},
      {R"(ftp.password {"owner":"web3","login":"bob","password":"password1"})",
       "error: account web3 is not on this node"},
  };
  for (const auto& [job, want] : cases) {
    const auto space = job.find(' ');
    EXPECT_EQ(node.run(job.substr(0, space), job.substr(space + 1)), want) << job;
  }
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(node.store->Account("web1")->db_hosts, IsEmpty());
}

TEST(DatabaseJobs, NodeWideJobsIgnoreTheirPayload) {
  quillmar::testing::RecordingRunner runner;
  runner.on("mariadb", {}, {"7\tweb1_app\tlocalhost\tweb1_db\tQuery\t3\t\tSELECT 1\n"});
  DBJobs node(runner);
  EXPECT_EQ(node.run("mysql.processlist", "not json"),
            R"([{"id":7,"user":"web1_app","host":"localhost","db":"web1_db","command":"Query",)"
            R"("time":3,"state":"","info":"SELECT 1"}])");
  runner.on("mariadb", {}, {"", "ERROR 2002 (HY000): Can't connect", 1});
  Output o = node.exec("mysql.optimize", "{not json");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(), "mariadb: exit status 1: ERROR 2002 (HY000): Can't connect");
  EXPECT_EQ(o.value.text, R"({"flushed":[],"optimized":[],"reclaimed_bytes":0,"skipped":0})");
}

TEST(DatabaseJobs, AgainstARealServer) {
  auto* server = quillmar::testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << quillmar::testing::MariaDBServer::SkipReason();
  execx::OS os;
  DBJobs node(os, server->DefaultsFile());

  EXPECT_EQ(node.run("db.create", R"({"owner":"web1","name":"web1_blog"})"), "null");
  EXPECT_EQ(node.run("db.create", R"({"owner":"web10","name":"web10_data"})"), "null");
  EXPECT_EQ(
      node.run("db.user.save", R"({"owner":"web1","user":"web1_app","password":"password-1"})"),
      "null");
  EXPECT_EQ(node.run("db.grant", R"({"owner":"web1","user":"web1_app","database":"web1_blog"})"),
            "null");
  server->MustQuery(
      "CREATE USER 'web1_pma0a1b2c3d'@'localhost' IDENTIFIED BY 'x'; "
      "CREATE USER 'quillmarpma_0123456789ab'@'localhost' IDENTIFIED BY 'x';");
  EXPECT_EQ(node.run("db.list", R"({"owner":"web1"})"),
            R"({"databases":[{"name":"web1_blog","size_bytes":0}],"users":["web1_app"]})");
  EXPECT_EQ(node.run("db.list", R"({"owner":"web10"})"),
            R"({"databases":[{"name":"web10_data","size_bytes":0}],"users":[]})");

  // Remote hosts: the answer names the hosts the firewall cannot open by itself, and every user
  // follows the list, also one saved afterwards.
  EXPECT_EQ(node.run("db.remote.set",
                     R"({"owner":"web1","hosts":["198.51.100.7","db.example.com","10.1.%"]})"),
            R"({"hosts":["198.51.100.7","db.example.com","10.1.%"],)"
            R"("needs_open_port":["db.example.com"]})");
  EXPECT_THAT(node.store->Account("web1")->db_hosts,
              ElementsAre("198.51.100.7", "db.example.com", "10.1.%"));
  auto hosts = [&](const std::string& user) {
    return server->MustQuery("SELECT Host FROM mysql.user WHERE User='" + user +
                             "' ORDER BY Host;");
  };
  EXPECT_EQ(hosts("web1_app"), "10.1.%\n198.51.100.7\ndb.example.com\nlocalhost\n");
  EXPECT_EQ(hosts("web1_pma0a1b2c3d"), "localhost\n");
  EXPECT_EQ(node.run("db.user.save", R"({"owner":"web1","user":"web1_new",)"
                                     R"("password":"password-2","max_connections":3})"),
            "null");
  EXPECT_EQ(hosts("web1_new"), "10.1.%\n198.51.100.7\ndb.example.com\nlocalhost\n");
  EXPECT_EQ(node.run("db.grant", R"({"owner":"web1","user":"web1_new","database":"web1_blog",)"
                                 R"("privileges":["select"]})"),
            "null");
  EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR 'web1_new'@'db.example.com';"),
              HasSubstr("GRANT SELECT ON `web1\\\\_blog`.* TO `web1_new`@`db.example.com`"));
  EXPECT_EQ(node.run("db.revoke", R"({"owner":"web1","user":"web1_new","database":"web1_blog"})"),
            "null");
  EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR 'web1_new'@'db.example.com';"),
              ::testing::Not(HasSubstr("web1\\\\_blog")));
  EXPECT_EQ(node.run("db.remote.set", R"({"owner":"web1","hosts":[]})"),
            R"({"hosts":[],"needs_open_port":[]})");
  EXPECT_EQ(hosts("web1_app"), "localhost\n");
  EXPECT_EQ(hosts("web1_new"), "localhost\n");

  EXPECT_EQ(node.run("mysql.kill_user", R"({"user":"web1"})"), R"({"killed":0})");
  EXPECT_THAT(node.run("mysql.processlist", ""), ::testing::StartsWith("["));
  EXPECT_EQ(node.run("mysql.optimize", ""),
            R"({"flushed":["tables","hosts"],"optimized":[],"reclaimed_bytes":0,"skipped":0})");

  for (const char* job :
       {R"({"owner":"web1","user":"web1_app"})", R"({"owner":"web1","user":"web1_new"})"}) {
    EXPECT_EQ(node.run("db.user.delete", job), "null");
  }
  EXPECT_EQ(node.run("db.delete", R"({"owner":"web1","name":"web1_blog"})"), "null");
  EXPECT_EQ(node.run("db.delete", R"({"owner":"web10","name":"web10_data"})"), "null");
  server->MustQuery(
      "DROP USER 'web1_pma0a1b2c3d'@'localhost'; DROP USER "
      "'quillmarpma_0123456789ab'@'localhost';");
  EXPECT_EQ(node.run("db.list", R"({"owner":"web1"})"), R"({"databases":[],"users":[]})");
}

TEST(FTPJobs, LoginsOfTheStoredAccount) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (private mount namespace)";
  if (::access("/usr/bin/pure-pw", X_OK) != 0) GTEST_SKIP() << "pure-pw is not installed";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [] {
    std::filesystem::remove_all("/etc/pure-ftpd");
    std::filesystem::create_directories("/etc/pure-ftpd");
    std::ofstream("/etc/group", std::ios::app) << "web1:x:3001:\nweb10:x:3010:\n";
    execx::OS os;
    DBJobs node(os);

    std::filesystem::create_directories("/home/web1/etc");
    std::filesystem::create_directories("/home/web10");
    EXPECT_EQ(node.run("ftp.list", R"({"owner":"web1"})"), "[]");
    EXPECT_EQ(node.run("ftp.create", R"({"owner":"web1","login":"bob@example.com",)"
                                     R"("password":"password1","dir":"etc"})"),
              "null");
    EXPECT_EQ(node.run("ftp.list", R"({"owner":"web1"})"),
              R"([{"login":"bob@example.com","dir":"/home/web1/etc"}])");
    // The names of a site's aliases and of mail domains are the account's too.
    EXPECT_EQ(node.run("ftp.create", R"({"owner":"web1","login":"ann@www.example.org",)"
                                     R"("password":"password1"})"),
              "null");
    EXPECT_EQ(node.run("ftp.create", R"({"owner":"web1","login":"ann@lists.example.com",)"
                                     R"("password":"password1"})"),
              "null");
    EXPECT_EQ(node.run("ftp.list", R"({"owner":"web1"})"),
              R"([{"login":"bob@example.com","dir":"/home/web1/etc"},)"
              R"({"login":"ann@www.example.org","dir":"/home/web1"},)"
              R"({"login":"ann@lists.example.com","dir":"/home/web1"}])");
    EXPECT_EQ(node.run("ftp.list", R"({"owner":"web10"})"), "[]");
    EXPECT_EQ(node.run("ftp.password",
                       R"({"owner":"web10","login":"bob@example.com","password":"password2"})"),
              R"(error: ftp login "bob@example.com" not found for this account)");
    EXPECT_EQ(node.run("ftp.password",
                       R"({"owner":"web1","login":"bob@example.com","password":"password2"})"),
              "null");
    EXPECT_EQ(node.run("ftp.delete", R"({"owner":"web1","login":"bob@example.com"})"), "null");
    EXPECT_EQ(node.run("ftp.delete", R"({"owner":"web1","login":"ann@www.example.org"})"), "null");
    EXPECT_EQ(node.run("ftp.delete", R"({"owner":"web1","login":"ann@lists.example.com"})"),
              "null");
    EXPECT_EQ(node.run("ftp.list", R"({"owner":"web1"})"), "[]");
  });
}

}  // namespace
}  // namespace quillmar::catalogue
