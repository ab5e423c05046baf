// The FTP jobs through the registry: against a recording runner for what fails before any
// program runs, against real pure-pw otherwise.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue/db_node_test.h"
#include "execx/execx.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"

namespace quillmar::catalogue {
namespace {

using ::testing::IsEmpty;

TEST(FTPJobs, RefusedBeforeAnyProgramRuns) {
  quillmar::testing::RecordingRunner runner;
  DBJobs node(runner);
  const std::vector<std::pair<std::string, std::string>> cases = {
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
