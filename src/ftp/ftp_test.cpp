/*
 * Tests the FTP logins at three depths. Parsing and refused input run against a recording runner
 * or none, so they need neither root nor pure-pw. The PurePw tests run the real program inside
 * withNode, which hides /etc and /home behind private ones, and read the password file back to see
 * what was kept. The last test starts a real server on a private loopback and signs in with curl.
 * Since withNode may skip without running its body, the checks that depend on the node stand
 * inside the body.
 */
#include "ftp/ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "execx/spawn.h"
#include "model/model.h"
#include "state/store.h"
#include "testing/ids.h"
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

// The domains of the account web1.
const std::vector<std::string> kDomains = {"example.com", "www.example.org"};
// The groups of the accounts web1 and web10.
const int kWeb1GID = testing::free_id();
const int kWeb10GID = testing::free_id();

TEST(Listing, ByHome) {
  // The rows cover a gecos field, a blank in the path, homes that share a prefix, a line without a
  // directory, an empty line, "..", doubled slashes and a relative path.
  const std::string listing =
      "a\t/home/web1/./\t\n"
      "b\t/home/web1/site/./\tgecos\n"
      "c\t/home/web10/./\t\n"
      "d\t/home/web1/my site/./\t\n"
      "e\t/home/web1site/./\n"
      "nodir\n"
      "\n"
      "f\t/home/web1\n"
      "g\t/home/web1/../web10/./\t\n"
      "h\t/home/web10/../web1/./sub/\t\n"
      "i\t//home//web1/.\t\n"
      "j\thome/web1/./\t\n";
  // "e" is missing because /home/web1site merely begins like the home, "g" because its cleaned
  // path is /home/web10, and "j" because it is not absolute. "h" and "i" are matched by their
  // cleaned paths but returned nearly as written, less the marker and a last slash.
  const Logins want = {
      {"a", "/home/web1"}, {"b", "/home/web1/site"},         {"d", "/home/web1/my site"},
      {"f", "/home/web1"}, {"h", "/home/web10/../web1/sub"}, {"i", "//home//web1/."}};
  EXPECT_EQ(internal::parseList(listing, "/home/web1"), want);
  // A trailing slash on the home must not change which logins match.
  EXPECT_EQ(internal::parseList(listing, "/home/web1/"), want);
  EXPECT_EQ(internal::parseList(listing, "/home/web10"),
            (Logins{{"c", "/home/web10"}, {"g", "/home/web1/../web10"}}));
}

// Each case breaks one rule and expects that rule's message. The runner must stay unused, which
// pins the input checks of Create, SetPassword and SetHash before their first pure-pw call.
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
  // The NUL case needs a string with an explicit length, or it would end after "a". The directory
  // with a line feed is shaped like a password file entry: written out raw, it would add a login
  // "bob2" with uid 0.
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
      {"parent from /", "web1", "bob", "password1", "/..", 2001,
       "invalid ftp directory \"/..\": outside the home"},
      {"parent below", "web1", "bob", "password1", "a/../../b", 2001,
       "invalid ftp directory \"a/../../b\": outside the home"},
      {"system uid", "web1", "bob", "password1", "", 999, "refusing ftp login for system uid 999"},
  };
  for (const auto& c : cases) {
    auto r =
        ftp.Create(bg(), c.owner, c.uid, "/home/web1", kDomains, 0, c.login, c.password, c.dir);
    // error() is read only on failure, so a wrongly accepted case shows up as an empty text
    // against the expected message.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.what;
  }
  auto r = ftp.SetPassword(bg(), "/home/web1", "bob", "short");
  EXPECT_EQ(r.error().message(), "password must be at least 8 characters, single line");
  r = ftp.SetPassword(bg(), "/home/web1", "bob", "pass\tword1");
  EXPECT_EQ(r.error().message(), "password must not contain tabs or other control characters");
  // A name starting with "-" would reach pure-pw as an option, so it is refused here too and not
  // just in Create.
  r = ftp.SetPassword(bg(), "/home/web1", "-d", "password1");
  EXPECT_EQ(r.error().message(), "invalid ftp login \"-d\"");
  // The first hash has another prefix than "$6$", the second holds a blank and the third a colon.
  for (const char* hash : {"$1$abc$def", "$6$ab c", "$6$a:b"}) {
    r = ftp.SetHash(bg(), "/home/web1", "bob", hash);
    EXPECT_EQ(r.error().message(), "unsupported password hash") << hash;
  }
  EXPECT_THAT(run.calls(), IsEmpty());
}

// Logins are first come, first served across the node: one account never takes another's user
// name (its main login) nor a login in another's domains, whichever way the login comes (the
// job, an archive's restore: both make it through Create).
TEST(Create, AnotherAccountsNameOrDomainIsRefused) {
  testing::TempDir dir;
  testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The uid, home and domains that Create works with come from this record, by way of the overload
  // that takes an account.
  model::Account web1{.username = "web1", .uid = 2001, .home = "/home/web1"};
  web1.sites = {{.domain = "example.com"}};
  model::Account bobv{.username = "bobv", .uid = 2002, .home = "/home/bobv"};
  // One domain for each place LoginDomains reads: the site, its alias and the mail domains. Every
  // one of them has to be closed to web1.
  bobv.sites = {{.domain = "bobv.test", .aliases = {"www.bobv.test"}}};
  bobv.mail = model::Mail{.domains = {{.domain = "mail.bobv.test"}}};
  ASSERT_TRUE((*store)->PutAccount(web1).ok());
  ASSERT_TRUE((*store)->PutAccount(bobv).ok());
  // With the store, the Manager compares logins with the other accounts; without it, as in the
  // other tests, that check is skipped.
  Manager ftp{env, store->get()};
  struct Case {
    std::string login, err;
  };
  // "bobv" has no "@" and would pass the domain check, so the account name comparison has to catch
  // it. The other three would fail the domain check as well; their message shows that the check
  // against other accounts comes first.
  for (const Case& c : {
           Case{"bobv", "ftp login \"bobv\" is the name of another account"},
           Case{"x@bobv.test",
                "ftp login \"x@bobv.test\": bobv.test is a domain of another account"},
           Case{"x@www.bobv.test",
                "ftp login \"x@www.bobv.test\": www.bobv.test is a domain of another account"},
           Case{"x@mail.bobv.test",
                "ftp login \"x@mail.bobv.test\": mail.bobv.test is a domain of another account"},
       }) {
    auto r = ftp.Create(bg(), web1, 0, c.login, "password1", "");
    ASSERT_FALSE(r.ok()) << c.login;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The refusals come before any pure-pw command.
  EXPECT_THAT(run.calls(), IsEmpty());
  // The account's own name and domains stay its own to use (the directory check then runs).
  for (const char* own : {"web1", "x@example.com", "bobv2"}) {
    auto r = ftp.Create(bg(), web1, 0, own, "password1", "");
    // Create may still fail later here, for instance when the machine has no group web1, so the
    // test asks just that the error does not blame another account.
    EXPECT_TRUE(r.ok() || r.error().message().find("another account") == std::string::npos)
        << own << ": " << r.error().message();
  }
}

TEST(Create, LoginDomainsAreTheSitesAliasesAndMailDomains) {
  model::Account acct{.username = "web1", .uid = 2001, .home = "/home/web1"};
  // An account without sites and without mail gives an empty list and no error.
  EXPECT_THAT(LoginDomains(acct), IsEmpty());
  acct.sites = {{.domain = "a.test", .aliases = {"b.test", "c.test"}}, {.domain = "d.test"}};
  acct.mail = model::Mail{.domains = {{.domain = "mail.test"}, {.domain = "a.test"}}};
  // Each site's domain is followed by its aliases, and mail comes last. "a.test" is both a site
  // and a mail domain and stays in the list twice.
  EXPECT_THAT(LoginDomains(acct),
              ElementsAre("a.test", "b.test", "c.test", "d.test", "mail.test", "a.test"));
}

// The machine of a test with real pure-pw: private /etc and /home, Pure-FTPd without any login yet,
// the account groups web1 (kWeb1GID) and web10 (kWeb10GID), whose numbers differ from the uids,
// and their homes.
void withNode(const std::function<void()>& body) {
  // A skip returns from this helper alone: the body does not run, but the calling test would go on
  // after withNode.
  if (!testing::is_root()) GTEST_SKIP() << "needs root (private mount namespace)";
  if (::access("/usr/bin/pure-pw", X_OK) != 0) GTEST_SKIP() << "pure-pw is not installed";
  testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [&] {
    // A Pure-FTPd setup already present in /etc is dropped, so that the body starts without a
    // password file.
    fs::remove_all("/etc/pure-ftpd");
    fs::create_directories("/etc/pure-ftpd");
    // Create looks up the group by the account's name, so both accounts need an entry here before
    // a login can be made for them.
    std::ofstream(std::string("/etc/group"), std::ios::app)
        << fmt::format("web1:x:{}:\nweb10:x:{}:\n", kWeb1GID, kWeb10GID);
    fs::create_directories("/home/web1");
    fs::create_directories("/home/web10");
    body();
  });
}

std::string passwdLine(std::string_view login) {
  for (const auto& line : base::split(testing::read_file(std::string(kPasswdFile)), "\n")) {
    // The colon ends the name, so "bob" does not pick up the line of a longer name.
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
    // The commands take effect and are recorded as well, which the check for secrets at the end
    // relies on.
    run.run_for_real([](const execx::Cmd&) { return true; });
    sys::Env env{run};
    Manager ftp{env};

    // There is no password file yet, and List must turn pure-pw's failure to open it into an empty
    // list.
    auto none = ftp.List(bg(), "/home/web1");
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_EQ(ftp.Delete(bg(), "/home/web1", "bob").error().message(),
              "ftp login \"bob\" not found for this account");
    auto found = ftp.Find("bob");
    // Two levels are tested: the look-up itself succeeds, while the optional inside it is empty.
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);

    for (const char* d : {"/home/web1/my site", "/home/web1/etc", "/home/web1/other"}) {
      fs::create_directories(d);
    }
    // The blank, quote and backslash in the password and the blank in the directory would show any
    // step that passes them through a shell or splits them.
    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "bob", "pass word'\\1",
                        "my site");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The home ends in a slash, and "/etc/" counts from the home, so the login gets /home/web1/etc
    // and not the machine's /etc.
    r = ftp.Create(bg(), "web1", 2001, "/home/web1/", kDomains, 500, "carol@example.com",
                   "password2", "/etc/");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(
        ftp.Create(bg(), "web10", 2010, "/home/web10", {}, 0, "dave", "password3", "").ok());

    // "dave" must be missing although /home/web10 begins with the text /home/web1.
    EXPECT_EQ(*ftp.List(bg(), "/home/web1"),
              (Logins{{"bob", "/home/web1/my site"}, {"carol@example.com", "/home/web1/etc"}}));
    EXPECT_EQ(*ftp.List(bg(), "/home/web10"), (Logins{{"dave", "/home/web10"}}));
    // Any account's login is found by its exact name.
    EXPECT_EQ(*ftp.Find("bob"), (Login{"bob", "/home/web1/my site"}));
    EXPECT_EQ(*ftp.Find("dave"), (Login{"dave", "/home/web10"}));
    // "bo" is the start of a name and "carol" lacks its domain, so neither is a login.
    EXPECT_FALSE(*ftp.Find("bo"));
    EXPECT_FALSE(*ftp.Find("carol"));
    auto bob = passwdFields("bob");
    ASSERT_GE(bob.size(), 13u) << passwdLine("bob");
    EXPECT_EQ(bob[2], "2001");
    EXPECT_EQ(bob[3], std::to_string(kWeb1GID)) << "the group is the account's group, not its uid";
    // Index 12 is the thirteenth field, counted from zero.
    EXPECT_EQ(bob[12], "") << "quota 0 sets none";
    // The file holds bytes: 500 MB are 500 * 1048576 = 524288000.
    EXPECT_EQ(passwdFields("carol@example.com")[12], std::to_string(500 << 20));

    // Another account cannot take the login; its own account changes it in place.
    EXPECT_EQ(ftp.Create(bg(), "web10", 2010, "/home/web10", {}, 0, "bob", "password9", "")
                  .error()
                  .message(),
              "ftp login \"bob\" already belongs to another account");
    // Kept so that the in-place change can be seen to set the password too, and not just the
    // directory and quota.
    const std::string old_hash = bob[1];
    r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 100, "bob", "password4", "other");
    ASSERT_TRUE(r.ok()) << r.error().message();
    bob = passwdFields("bob");
    EXPECT_NE(bob[1], old_hash);
    // Read from the file itself, where the directory still carries the "/./" marker that List and
    // Find take out.
    EXPECT_EQ(bob[5], "/home/web1/other/./");
    EXPECT_EQ(bob[12], std::to_string(100 << 20));
    // The earlier quota of 100 MB is the point here: leaving -N out of usermod would keep it, so
    // its empty value has to clear it.
    r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "bob", "password4", "other");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(passwdFields("bob")[12], "") << "the quota is taken away again";

    // web10 names an existing login, but not one in its own home, and gets the same answer as for
    // a missing one.
    EXPECT_EQ(ftp.SetPassword(bg(), "/home/web10", "bob", "password5").error().message(),
              "ftp login \"bob\" not found for this account");
    ASSERT_TRUE(ftp.SetPassword(bg(), "/home/web1", "bob", "password5").ok());
    // "bob" still holds the fields read before this password was set, so the comparison is between
    // the old hash and the new.
    EXPECT_NE(passwdFields("bob")[1], bob[1]);

    // SetHash looks at the prefix and at forbidden characters, not at whether a password belongs
    // to the hash, so a short made-up one will do.
    const std::string hash = "$6$salt$Ab0/9.xyz";
    ASSERT_TRUE(ftp.SetHash(bg(), "/home/web1", "bob", hash).ok());
    EXPECT_EQ(passwdFields("bob")[1], hash);
    // The field behind the hash's neighbours is checked as well, to show that the rest of the line
    // was carried over.
    EXPECT_EQ(passwdFields("bob")[5], "/home/web1/other/./");
    struct stat st {};
    ASSERT_EQ(::stat(std::string(kPasswdFile).c_str(), &st), 0);
    // The file holds password hashes, so after SetHash has rewritten it nobody but its owner may
    // read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(ftp.Delete(bg(), "/home/web1", "dave").error().message(),
              "ftp login \"dave\" not found for this account");
    ASSERT_TRUE(ftp.Delete(bg(), "/home/web1", "bob").ok());
    ASSERT_TRUE(ftp.RemoveAll(bg(), "/home/web1").ok());
    EXPECT_THAT(*ftp.List(bg(), "/home/web1"), IsEmpty());
    // RemoveAll goes by the home, so the login of web10 has to survive it.
    EXPECT_EQ(*ftp.List(bg(), "/home/web10"), (Logins{{"dave", "/home/web10"}}));

    for (const auto& cmd : run.calls()) {
      // Two fragments are needed: bob's first password has a blank inside and does not contain
      // "password", so "word'" stands for it.
      for (const char* secret : {"word'", "password"}) {
        EXPECT_THAT(cmd.String(), ::testing::Not(HasSubstr(secret)));
      }
      EXPECT_THAT(cmd.Env, IsEmpty());
    }
  });
}

// Logins that pure-pw would make but that belong to another account's domain, read as options,
// or that Pure-FTPd never lets in (it refuses every password with a control character).
TEST(PurePw, NamesAndPasswordsRefused) {
  withNode([] {
    execx::OS os;
    sys::Env env{os};
    Manager ftp{env};
    const std::string control = "password must not contain tabs or other control characters";
    struct Case {
      std::string login, password, err;
    };
    // The first three names would be read as options by pure-pw. "x.example.com" lies below a
    // domain of the account but is not in its list, and only whole domains match.
    const std::vector<Case> cases = {
        {"-d", "password1", "invalid ftp login \"-d\""},
        {"--help", "password1", "invalid ftp login \"--help\""},
        {"-u0", "password1", "invalid ftp login \"-u0\""},
        {"admin@bob.test", "password1",
         "ftp login \"admin@bob.test\": bob.test is not a domain of this account"},
        {"admin@x.example.com", "password1",
         "ftp login \"admin@x.example.com\": x.example.com is not a domain of this account"},
        {"tab", "pass\tword1", control},
        {"control", "password1\x01", control},
        {"escape", "\x1b[0mpassword", control},
        {"delete", "password\x7f", control},
    };
    for (const auto& c : cases) {
      auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, c.login, c.password, "");
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.login;
    }
    // The refusals must also leave nothing behind in the real password file.
    EXPECT_THAT(*ftp.List(bg(), "/home/web1"), IsEmpty());
    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "bob", "password1", "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Changing a password follows the same rule as making a login. The login exists by now, so the
    // error can only be about the password.
    r = ftp.SetPassword(bg(), "/home/web1", "bob", "pass\tword2");
    EXPECT_EQ(r.ok() ? "" : r.error().message(), control);
  });
}

// Quotas that pure-pw would keep as a different number (it counts bytes in 64 bits and wraps
// around) are refused before it runs, for a new login and for one that is changed; the largest it
// keeps whole is kept whole.
TEST(PurePw, QuotasPurePwCannotHoldAreRefused) {
  withNode([] {
    execx::OS os;
    sys::Env env{os};
    Manager ftp{env};
    // Written out again instead of using kMaxQuotaMB, so that a change of that constant makes the
    // test fail.
    constexpr std::int64_t kMost = 17592186044415;  // (2^64 - 1) >> 20
    ASSERT_TRUE(
        ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 500, "bob", "password1", "").ok());
    // Multiplied by 2^20 and cut to 64 bits, the first two give 0 bytes. The third is 2^53 + 1 and
    // would end up as a quota of 1 MB.
    for (std::int64_t quota : {kMost + 1, std::int64_t{1} << 62, std::int64_t{9007199254740993},
                               std::numeric_limits<std::int64_t>::max()}) {
      // "bob" exists and would go through usermod, "carol" does not and would go through useradd;
      // the limit has to hold on both ways.
      for (const char* login : {"bob", "carol"}) {
        auto r =
            ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, quota, login, "password2", "");
        ASSERT_FALSE(r.ok()) << quota;
        EXPECT_EQ(r.error().message(),
                  fmt::format("ftp quota of {} MB is more than Pure-FTPd can hold ({} MB)", quota,
                              kMost));
      }
    }
    // A negative size is refused too, rather than taken for none.
    for (std::int64_t quota : {std::int64_t{-1}, std::int64_t{-9007199254740993},
                               std::numeric_limits<std::int64_t>::min()}) {
      auto r =
          ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, quota, "bob", "password2", "");
      ASSERT_FALSE(r.ok()) << quota;
      EXPECT_EQ(r.error().message(),
                fmt::format("ftp quota of {} MB is negative (0 means no quota)", quota));
    }
    // None of the refused calls made "carol" or touched bob's first quota.
    EXPECT_EQ(*ftp.List(bg(), "/home/web1"), (Logins{{"bob", "/home/web1"}}));
    EXPECT_EQ(passwdFields("bob")[12], std::to_string(500 << 20));
    ASSERT_TRUE(
        ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, kMost, "carol", "password1", "")
            .ok());
    // 17592186044415 * 1048576 is 2^64 - 1048576, the largest whole number of megabytes below 2^64
    // bytes.
    EXPECT_EQ(passwdFields("carol")[12], "18446744073708503040");
  });
}

// pure-pw keeps a directory with ".." as it was given (and lists /home/web1/../web10/./): the
// login is the account's whose home the directory is, read by its text.
TEST(PurePw, DirectoryWithDotsIsItsOwnersLogin) {
  withNode([] {
    execx::OS os;
    sys::Env env{os};
    Manager ftp{env};
    // pure-pw is run directly, because Create refuses a directory that climbs out of the home and
    // could not make such a login.
    auto made =
        os.Run(bg(), {.Name = "pure-pw",
                      .Args = {"useradd", "bob", "-u", "2010", "-g", std::to_string(kWeb10GID),
                               "-d", "/home/web1/../web10", "-m"},
                      .Stdin = "password1\npassword1\n"});
    ASSERT_TRUE(made.ok()) << made.value.Stderr;
    auto web1 = ftp.List(bg(), "/home/web1");
    ASSERT_TRUE(web1.ok()) << web1.error().message();
    // The text begins with /home/web1/, yet the cleaned path is /home/web10. A plain prefix test
    // would hand this login to the wrong account.
    EXPECT_EQ(*web1, Logins{});
    auto web10 = ftp.List(bg(), "/home/web10");
    ASSERT_TRUE(web10.ok()) << web10.error().message();
    EXPECT_EQ(*web10, (Logins{{"bob", "/home/web1/../web10"}}));
  });
}

// The directory Pure-FTPd locks a login into, as pure-pw shows it, without the "/./" marker.
std::string shownDir(std::string_view login) {
  execx::OS os;
  auto o = os.Run(bg(), {.Name = "pure-pw", .Args = {"show", std::string(login)}});
  // An empty string means that there is no such login, which the caller uses to see whether one
  // was made.
  if (!o.ok()) return "";
  for (const auto& line : base::split(o.value.Stdout, "\n")) {
    if (!line.starts_with("Directory")) continue;
    std::string dir = line.substr(line.find(": ") + 2);
    // Taking out two characters after the first slash turns "/home/web1/./" into "/home/web1/", so
    // the trailing slash stays, unlike in List.
    if (auto at = dir.find("/./"); at != std::string::npos) dir.erase(at + 1, 2);
    return dir;
  }
  return "";
}

// A login's directory is taken beneath the home without following links: a link the account
// made to / (or to anywhere) never becomes a login's root.
TEST(PurePw, DirectoryStaysBeneathTheHome) {
  withNode([] {
    execx::OS os;
    sys::Env env{os};
    Manager ftp{env};
    fs::create_directories("/home/web1/public_html");
    // Three kinds of links: one to the root, one that stays inside the home, and one to a
    // directory outside it. All must be refused, the harmless "pub" included.
    fs::create_directory_symlink("/", "/home/web1/public_html/esc");
    fs::create_directory_symlink("public_html", "/home/web1/pub");
    fs::create_directory_symlink("/etc", "/home/web1/public_html/etc");
    std::ofstream("/home/web1/file.txt") << "x\n";
    // The system's text for meeting a link where none may be followed; no real loop is involved.
    const std::string loop = ": too many levels of symbolic links";
    struct Case {
      std::string dir, err;
    };
    // The link is refused as the last part of a path, in the middle ("esc/etc") and before a
    // trailing slash. The two paths with ".." fail by their text and so carry no "open" message.
    const std::vector<Case> cases = {
        {"public_html/esc",
         "invalid ftp directory \"public_html/esc\": open /home/web1/public_html/esc" + loop},
        {"public_html/esc/etc",
         "invalid ftp directory \"public_html/esc/etc\": open "
         "/home/web1/public_html/esc/etc" +
             loop},
        {"public_html/etc/",
         "invalid ftp directory \"public_html/etc/\": open /home/web1/public_html/etc" + loop},
        {"pub", "invalid ftp directory \"pub\": open /home/web1/pub" + loop},
        {"file.txt",
         "invalid ftp directory \"file.txt\": open /home/web1/file.txt: not a directory"},
        {"missing",
         "invalid ftp directory \"missing\": open /home/web1/missing: no such file or directory"},
        {"../../etc", "invalid ftp directory \"../../etc\": outside the home"},
        {"public_html/../../web10",
         "invalid ftp directory \"public_html/../../web10\": outside "
         "the home"},
    };
    for (const auto& c : cases) {
      auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "esc", "password1", c.dir);
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.dir;
      // Whatever was made, its root resolves inside the home.
      if (const std::string dir = shownDir("esc"); !dir.empty()) {
        // The links are resolved here on purpose, to see where the server would end up. The prefix
        // ends in a slash so that /home/web10 does not pass for the home.
        const std::string real = fs::weakly_canonical(dir).string();
        EXPECT_TRUE(real == "/home/web1" || real.starts_with("/home/web1/"))
            << c.dir << " made a login locked into " << dir << " = " << real;
        // The login is removed again so that the next case starts without it.
        ASSERT_TRUE(ftp.Delete(bg(), "/home/web1", "esc").ok());
      }
    }

    // A real directory is kept as it was always written.
    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "site", "password1",
                        "/public_html/");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(passwdFields("site")[5], "/home/web1/public_html/./");
    // The slashes around the directory in the request make no difference to what is stored.
    EXPECT_EQ(shownDir("site"), "/home/web1/public_html/");
  });
}

TEST(Create, AFailedChangeKeepsTheLogin) {
  testing::RecordingRunner run;
  // The canned listing puts bob in web1's home, so Create takes the login as its own and changes
  // it instead of adding it.
  run.on("pure-pw", {"list"}, {"bob\t/home/web1/./\t\n"});
  run.on("pure-pw", {"usermod"}, {"", "Error.", 1});
  sys::Env env{run};
  Manager ftp{env};
  // The group look-up needs the account's group: a private /etc has it.
  withNode([&] {
    auto r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "bob", "password1", "");
    // The error of the failed usermod reaches the caller unchanged.
    EXPECT_EQ(r.error().message(), "pure-pw: exit status 1: Error.");
    // The list ends at usermod: no password is set afterwards, and no userdel or useradd shows
    // that the login was dropped and made anew. The two blanks after -N surround the empty quota.
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("pure-pw show bob", "pure-pw list",
                            fmt::format("pure-pw usermod bob -u 2001 -g {} -d /home/web1 -N  -m",
                                        kWeb1GID)));
  });
}

// Pure-FTPd itself lets the login in, locked into its directory: a private network namespace with
// only loopback, a private /etc and /home. A link the account made to / never becomes a root.
TEST(PureFTPd, LoginListsItsDirectory) {
  if (::access("/usr/sbin/pure-ftpd", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "pure-ftpd or curl is not installed";
  }
  withNode([] {
    // In a network namespace of its own the server's fixed ports cannot clash with anything on the
    // machine. Its loopback starts down, hence the ip command that follows.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << base::errno_text(errno);
    execx::OS os;
    auto up = os.Run(bg(), {.Name = "ip", .Args = {"link", "set", "lo", "up"}});
    ASSERT_TRUE(up.ok()) << up.error->message();

    fs::create_directories("/home/web1/my site");
    std::ofstream("/home/web1/my site/index.html") << "hello\n";
    // Lies in the home but above the login's directory; if it shows up in the listing, the login
    // was not locked in.
    std::ofstream("/home/web1/outside.txt") << "not visible\n";
    for (const char* p : {"/home/web1", "/home/web1/my site", "/home/web1/my site/index.html",
                          "/home/web1/outside.txt"}) {
      // The login runs with the account's uid and group, so the files are handed to the same pair.
      ASSERT_EQ(::chown(p, 2001, kWeb1GID), 0) << p;
    }
    fs::create_directory_symlink("/", "/home/web1/esc");

    sys::Env env{os};
    // Quotes and backslash test the escaping for curl below, and the bytes above 0x7f show that
    // such passwords really sign in.
    Manager ftp{env};
    // Every byte the server takes in a password, blanks at both ends too.
    const std::string password = " pass word'\"\\ \xc3\xa9\xff~ ";
    auto r =
        ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "web1ftp", password, "my site");
    ASSERT_TRUE(r.ok()) << r.error().message();
    r = ftp.Create(bg(), "web1", 2001, "/home/web1", kDomains, 0, "escaper", "password1", "esc");
    EXPECT_EQ(r.ok() ? "" : r.error().message(),
              "invalid ftp directory \"esc\": open /home/web1/esc: too many levels of symbolic "
              "links");

    // The server reads the .pdb file that pure-pw builds, and takes neither anonymous users nor
    // uids below 1000, the same bound that Create sets. The fixed passive ports serve the data
    // connections of the listings.
    auto server = execx::Process::Start(
        {.Path = "/usr/sbin/pure-ftpd",
         .Argv = {"pure-ftpd", "-S", "127.0.0.1,2121", "-l", "puredb:/etc/pure-ftpd/pureftpd.pdb",
                  "-E", "-A", "-H", "-p", "30000:30009", "-u", "1000"},
         .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(server.ok()) << server.error().message();

    // The listing of a login's root through curl, the credentials in a config file of its own.
    testing::TempDir tmp;
    auto list = [&](std::string_view login, std::string_view pass) {
      std::string quoted;
      for (char c : pass) {
        // Inside a quoted value curl reads a backslash as an escape, so quotes and backslashes of
        // the password each get one in front.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      const std::string config =
          tmp.write("curl.conf", fmt::format("user = \"{}:{}\"\n", login, quoted));
      ::chmod(config.c_str(), 0600);
      execx::Outcome listing;
      // The server may not be listening yet. The loop repeats only while curl cannot connect, with
      // up to 100 pauses of 50 ms, about five seconds; a refused login ends it at once.
      for (int i = 0; i < 100; ++i) {
        listing = os.Run(bg(), {.Name = "curl",
                                .Args = {"-sS", "-K", config, "ftp://127.0.0.1:2121/"},
                                .Timeout = std::chrono::seconds(20)});
        if (listing.ok() || listing.value.ExitCode != 7) break;  // 7: not listening yet
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return listing;
    };
    const execx::Outcome listing = list("web1ftp", password);
    // This login was never made, so the attempt has to fail.
    const execx::Outcome escaped = list("escaper", "password1");
    // The account's suspension locks its logins, a new password included, until it is lifted.
    ASSERT_TRUE(ftp.SetLocked(bg(), "/home/web1", true));
    // Locking again must not add a second "!", or the single unlock below would leave the login
    // locked.
    ASSERT_TRUE(ftp.SetLocked(bg(), "/home/web1", true));
    const execx::Outcome locked = list("web1ftp", password);
    // pure-pw writes a new hash without the mark here, and SetPassword has to lock the login
    // again.
    ASSERT_TRUE(ftp.SetPassword(bg(), "/home/web1", "web1ftp", "Another-pass-42"));
    const execx::Outcome locked_new = list("web1ftp", "Another-pass-42");
    ASSERT_TRUE(ftp.SetLocked(bg(), "/home/web1", false));
    // Signing in with the new password shows that it was really stored while the login was locked.
    const execx::Outcome unlocked = list("web1ftp", "Another-pass-42");
    // The listings are judged after the server has been stopped, so a failed check on one of them
    // does not leave it running.
    server->KillGroup();
    (void)server->Wait();
    ASSERT_TRUE(listing.ok()) << listing.error->message();
    EXPECT_THAT(listing.value.Stdout, HasSubstr("index.html"));
    // Together with the check before it, this shows that the root of the session is "my site" and
    // not the home.
    EXPECT_THAT(listing.value.Stdout, ::testing::Not(HasSubstr("outside.txt")));
    EXPECT_FALSE(escaped.ok()) << "the login lists the host's root:\n" << escaped.value.Stdout;
    EXPECT_THAT(escaped.value.Stdout, ::testing::Not(HasSubstr("etc")));
    EXPECT_FALSE(locked.ok()) << locked.value.Stdout;
    EXPECT_FALSE(locked_new.ok()) << locked_new.value.Stdout;
    ASSERT_TRUE(unlocked.ok()) << unlocked.error->message();
    EXPECT_THAT(unlocked.value.Stdout, HasSubstr("index.html"));
  });
}

}  // namespace
}  // namespace quillmar::ftp
