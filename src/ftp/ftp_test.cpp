#include "ftp/ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/spawn.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::ftp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Logins = std::vector<Login>;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

TEST(Listing, ByHome) {
  const std::string listing =
      "a\t/home/web1/./\t\n"
      "b\t/home/web1/site/./\tgecos\n"
      "c\t/home/web10/./\t\n"
      "d\t/home/web1/my site/./\t\n"
      "e\t/home/web1site/./\n"
      "nodir\n"
      "\n"
      "f\t/home/web1\n";
  const Logins want = {{"a", "/home/web1"},
                       {"b", "/home/web1/site"},
                       {"d", "/home/web1/my site"},
                       {"f", "/home/web1"}};
  EXPECT_EQ(internal::parseList(listing, "/home/web1"), want);
  EXPECT_EQ(internal::parseList(listing, "/home/web1/"), want);
  EXPECT_EQ(internal::parseList(listing, "/home/web10"), (Logins{{"c", "/home/web10"}}));
}

TEST(Create, BadInputRunsNothing) {
  testing::RecordingRunner run;
  sys::Env env{run};
  Manager ftp{env};
  struct Case {
    std::string what;
    std::string owner, login, password, dir;
    std::int64_t uid;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"owner", "root", "bob", "password1", "", 2001, "username \"root\" is reserved"},
      {"login", "web1", "bob smith", "password1", "", 2001, "invalid ftp login \"bob smith\""},
      {"login domain", "web1", "bob@Example.com", "password1", "", 2001,
       "invalid domain \"Example.com\": must be lowercase"},
      {"7 bytes", "web1", "bob", "passwd7", "", 2001,
       "password must be at least 8 characters, single line"},
      {"line feed", "web1", "bob", "password\n1", "", 2001,
       "password must be at least 8 characters, single line"},
      {"NUL in dir", "web1", "bob", "password1", std::string("a\0b", 3), 2001,
       "invalid path: NUL byte"},
      {"newline in dir", "web1", "bob", "password1", "a\nbob2:x:0:0::/:", 2001,
       "invalid ftp directory \"a\\nbob2:x:0:0::/:\""},
      {"colon in dir", "web1", "bob", "password1", "a:b", 2001, "invalid ftp directory \"a:b\""},
      {"system uid", "web1", "bob", "password1", "", 999, "refusing ftp login for system uid 999"},
  };
  for (const auto& c : cases) {
    auto r = ftp.Create(bg(), c.owner, c.uid, "/home/web1", 0, c.login, c.password, c.dir);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.what;
  }
  auto r = ftp.SetPassword(bg(), "/home/web1", "bob", "short");
  EXPECT_EQ(r.error().message(), "password must be at least 8 characters, single line");
  for (const char* hash : {"$1$abc$def", "$6$ab c", "$6$a:b"}) {
    r = ftp.SetHash(bg(), "/home/web1", "bob", hash);
    EXPECT_EQ(r.error().message(), "unsupported password hash") << hash;
  }
  EXPECT_THAT(run.calls(), IsEmpty());
}

// The machine of a test with real pure-pw: private /etc and /home, Pure-FTPd without any login yet,
// and the account groups web1 (3001) and web10 (3010), whose numbers differ from the uids.
void withNode(const std::function<void()>& body) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root (private mount namespace)";
  if (::access("/usr/bin/pure-pw", X_OK) != 0) GTEST_SKIP() << "pure-pw is not installed";
  testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [&] {
    fs::remove_all("/etc/pure-ftpd");
    fs::create_directories("/etc/pure-ftpd");
    std::ofstream(std::string("/etc/group"), std::ios::app) << "web1:x:3001:\nweb10:x:3010:\n";
    body();
  });
}

std::string passwdLine(std::string_view login) {
  for (const auto& line : base::split(testing::read_file(std::string(kPasswdFile)), "\n")) {
    if (line.starts_with(std::string(login) + ":")) return line;
  }
  return "";
}

// The fields of a login's line: login, hash, uid, gid, gecos, dir, …, quota (bytes) at 13.
std::vector<std::string> passwdFields(std::string_view login) {
  return base::split(passwdLine(login), ":");
}

TEST(PurePw, LoginsOfAnAccount) {
  withNode([] {
    testing::RecordingRunner run;  // runs every command for real and keeps its argv
    run.run_for_real([](const execx::Cmd&) { return true; });
    sys::Env env{run};
    Manager ftp{env};

    auto none = ftp.List(bg(), "/home/web1");
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_EQ(ftp.Delete(bg(), "/home/web1", "bob").error().message(),
              "ftp login \"bob\" not found for this account");

    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", 0, "bob", "pass word'\\1", "my site");
    ASSERT_TRUE(r.ok()) << r.error().message();
    r = ftp.Create(bg(), "web1", 2001, "/home/web1/", 500, "carol@example.com", "password2",
                   "../../etc");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(ftp.Create(bg(), "web10", 2010, "/home/web10", 0, "dave", "password3", "").ok());

    EXPECT_EQ(*ftp.List(bg(), "/home/web1"),
              (Logins{{"bob", "/home/web1/my site"}, {"carol@example.com", "/home/web1/etc"}}));
    EXPECT_EQ(*ftp.List(bg(), "/home/web10"), (Logins{{"dave", "/home/web10"}}));
    auto bob = passwdFields("bob");
    ASSERT_GE(bob.size(), 13u) << passwdLine("bob");
    EXPECT_EQ(bob[2], "2001");
    EXPECT_EQ(bob[3], "3001") << "the group is the account's group, not its uid";
    EXPECT_EQ(bob[12], "") << "quota 0 sets none";
    EXPECT_EQ(passwdFields("carol@example.com")[12], std::to_string(500 << 20));

    // Another account cannot take the login; its own account changes it in place.
    EXPECT_EQ(
        ftp.Create(bg(), "web10", 2010, "/home/web10", 0, "bob", "password9", "").error().message(),
        "ftp login \"bob\" already belongs to another account");
    const std::string old_hash = bob[1];
    r = ftp.Create(bg(), "web1", 2001, "/home/web1", 100, "bob", "password4", "other");
    ASSERT_TRUE(r.ok()) << r.error().message();
    bob = passwdFields("bob");
    EXPECT_NE(bob[1], old_hash);
    EXPECT_EQ(bob[5], "/home/web1/other/./");
    EXPECT_EQ(bob[12], std::to_string(100 << 20));
    r = ftp.Create(bg(), "web1", 2001, "/home/web1", 0, "bob", "password4", "other");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(passwdFields("bob")[12], "") << "the quota is taken away again";

    EXPECT_EQ(ftp.SetPassword(bg(), "/home/web10", "bob", "password5").error().message(),
              "ftp login \"bob\" not found for this account");
    ASSERT_TRUE(ftp.SetPassword(bg(), "/home/web1", "bob", "password5").ok());
    EXPECT_NE(passwdFields("bob")[1], bob[1]);

    const std::string hash = "$6$salt$Ab0/9.xyz";
    ASSERT_TRUE(ftp.SetHash(bg(), "/home/web1", "bob", hash).ok());
    EXPECT_EQ(passwdFields("bob")[1], hash);
    EXPECT_EQ(passwdFields("bob")[5], "/home/web1/other/./");
    struct stat st {};
    ASSERT_EQ(::stat(std::string(kPasswdFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(ftp.Delete(bg(), "/home/web1", "dave").error().message(),
              "ftp login \"dave\" not found for this account");
    ASSERT_TRUE(ftp.Delete(bg(), "/home/web1", "bob").ok());
    ASSERT_TRUE(ftp.RemoveAll(bg(), "/home/web1").ok());
    EXPECT_THAT(*ftp.List(bg(), "/home/web1"), IsEmpty());
    EXPECT_EQ(*ftp.List(bg(), "/home/web10"), (Logins{{"dave", "/home/web10"}}));

    for (const auto& cmd : run.calls()) {
      for (const char* secret : {"word'", "password"}) {
        EXPECT_THAT(cmd.String(), ::testing::Not(HasSubstr(secret)));
      }
      EXPECT_THAT(cmd.Env, IsEmpty());
    }
  });
}

TEST(Create, AFailedChangeKeepsTheLogin) {
  testing::RecordingRunner run;
  run.on("pure-pw", {"list"}, {"bob\t/home/web1/./\t\n"});
  run.on("pure-pw", {"usermod"}, {"", "Error.", 1});
  sys::Env env{run};
  Manager ftp{env};
  // The group look-up needs the account's group: a private /etc has it.
  withNode([&] {
    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", 0, "bob", "password1", "");
    EXPECT_EQ(r.error().message(), "pure-pw: exit status 1: Error.");
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("pure-pw show bob", "pure-pw list",
                            "pure-pw usermod bob -u 2001 -g 3001 -d /home/web1 -N  -m"));
  });
}

// Pure-FTPd itself lets the login in, locked into its directory: a private network namespace with
// only loopback, a private /etc and /home.
TEST(PureFTPd, LoginListsItsDirectory) {
  if (::access("/usr/sbin/pure-ftpd", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "pure-ftpd or curl is not installed";
  }
  withNode([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << base::errno_text(errno);
    execx::OS os;
    auto up = os.Run(bg(), {.Name = "ip", .Args = {"link", "set", "lo", "up"}});
    ASSERT_TRUE(up.ok()) << up.error->message();

    sys::Env env{os};
    Manager ftp{env};
    ASSERT_TRUE(
        ftp.Create(bg(), "web1", 2001, "/home/web1", 0, "web1ftp", "secretpass1", "my site").ok());
    fs::create_directories("/home/web1/my site");
    std::ofstream("/home/web1/my site/index.html") << "hello\n";
    std::ofstream("/home/web1/outside.txt") << "not visible\n";
    for (const char* p : {"/home/web1", "/home/web1/my site", "/home/web1/my site/index.html",
                          "/home/web1/outside.txt"}) {
      ASSERT_EQ(::chown(p, 2001, 3001), 0) << p;
    }

    auto server = execx::Process::Start(
        {.Path = "/usr/sbin/pure-ftpd",
         .Argv = {"pure-ftpd", "-S", "127.0.0.1,2121", "-l", "puredb:/etc/pure-ftpd/pureftpd.pdb",
                  "-E", "-A", "-H", "-p", "30000:30009", "-u", "1000"},
         .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(server.ok()) << server.error().message();

    testing::TempDir tmp;
    const std::string netrc =
        tmp.write("netrc", "machine 127.0.0.1 login web1ftp password secretpass1\n");
    ::chmod(netrc.c_str(), 0600);
    execx::Outcome listing;
    for (int i = 0; i < 100; ++i) {
      listing = os.Run(bg(), {.Name = "curl",
                              .Args = {"-sS", "--netrc-file", netrc, "ftp://127.0.0.1:2121/"},
                              .Timeout = std::chrono::seconds(20)});
      if (listing.ok() || listing.result.ExitCode != 7) break;  // 7: not listening yet
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server->KillGroup();
    (void)server->Wait();
    ASSERT_TRUE(listing.ok()) << listing.error->message();
    EXPECT_THAT(listing.result.Stdout, HasSubstr("index.html"));
    EXPECT_THAT(listing.result.Stdout, ::testing::Not(HasSubstr("outside.txt")));
  });
}

}  // namespace
}  // namespace quillmar::ftp
