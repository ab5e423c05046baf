// The database and MariaDB jobs through the registry: against a recording runner for what fails
// before any program runs, against a private MariaDB server otherwise.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "catalogue/db_node_test.h"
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

}  // namespace
}  // namespace quillmar::catalogue
