#include "wp/wp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/json.h"
#include "files/files.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::wp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingRunner;
using testing::Reply;

const int kAlice = testing::free_id();
const base::Context kCtx = base::Context::background();

Account alice(bool caged = false) {
  return Account{.User = "alice",
                 .Home = "/home/alice",
                 .UID = kAlice,
                 .GID = kAlice,
                 .PHP = "8.2",
                 .Caged = caged};
}

// The wp-cli arguments of a call (what follows --no-color), or the whole argv for other programs.
std::string wpArgs(const execx::Cmd& c) {
  std::vector<std::string> all = c.Args;
  all.insert(all.begin(), c.Name);
  auto at = std::find(all.begin(), all.end(), "--no-color");
  std::string out;
  for (auto it = at == all.end() ? all.begin() : at + 1; it != all.end(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

std::vector<std::string> wpLines(const RecordingRunner& run) {
  std::vector<std::string> out;
  for (const auto& c : run.calls()) out.push_back(wpArgs(c));
  return out;
}

// Answers wp-cli calls whose arguments after --no-color begin with prefix.
void onWP(RecordingRunner& run, std::vector<std::string> prefix, Reply reply) {
  run.on_call([prefix = std::move(prefix), reply](const execx::Cmd& c) -> std::optional<Reply> {
    auto at = std::find(c.Args.begin(), c.Args.end(), "--no-color");
    if (at == c.Args.end()) return std::nullopt;
    std::vector<std::string> rest(at + 1, c.Args.end());
    if (rest.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), rest.begin())) {
      return std::nullopt;
    }
    return reply;
  });
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A private /home with alice's home owned by her, for the file-manager child.
template <class F>
void inHomes(F body) {
  testing::InMountNamespace({.tmpfs = {"/home"}}, [&] {
    fs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", kAlice, kAlice), 0);
    body();
  });
}

class WP : public ::testing::Test {
 protected:
  RecordingRunner run;
  sys::Env env{run};
  Manager m{env};
};

// ---- Runner ----------------------------------------------------------------------------------

TEST_F(WP, WPCLIRunsAsTheAccountOrInItsCage) {
  ASSERT_TRUE(m.Item(kCtx, "", "plugin", "activate", alice(), "akismet").ok());
  ASSERT_TRUE(m.Item(kCtx, "/home/alice/blog", "theme", "delete", alice(true), "tt1").ok());
  auto calls = run.calls();
  ASSERT_EQ(calls.size(), 2u);

  // Not caged: the PHP of the account's version, started as its uid and gid, with an explicit
  // environment that execx builds from scratch for a run with a uid.
  const execx::Cmd& plain = calls[0];
  EXPECT_EQ(plain.Name, "/opt/remi/php82/root/usr/bin/php");
  EXPECT_THAT(plain.Args, ElementsAre("-d", "memory_limit=512M", "-d", "max_execution_time=0",
                                      "/usr/local/bin/wp", "--path=/home/alice/public_html",
                                      "--no-color", "plugin", "activate", "akismet"));
  EXPECT_EQ(plain.UID, kAlice);
  EXPECT_EQ(plain.GID, kAlice);
  EXPECT_THAT(plain.Env, ElementsAre("HOME=/home/alice", "USER=alice", "TMPDIR=/home/alice/tmp",
                                     "WP_CLI_CACHE_DIR=/home/alice/.wp-cli/cache",
                                     "PATH=/usr/local/bin:/usr/bin:/bin"));
  EXPECT_EQ(plain.Stdin, "");
  EXPECT_EQ(plain.Timeout, std::chrono::seconds(600));

  // Caged: the launcher, started as root, drops to the account inside the cage.
  const execx::Cmd& caged = calls[1];
  EXPECT_EQ(caged.Name, "/usr/local/sbin/quillmar-cage");
  EXPECT_THAT(caged.Args,
              ElementsAre("run", "alice", "--", "/opt/remi/php82/root/usr/bin/php", "-d",
                          "memory_limit=512M", "-d", "max_execution_time=0", "/usr/local/bin/wp",
                          "--path=/home/alice/blog", "--no-color", "theme", "delete", "tt1"));
  EXPECT_EQ(caged.UID, 0);
  EXPECT_THAT(caged.Env, IsEmpty());
}

TEST_F(WP, PHPVersionsPathsAndErrorTexts) {
  struct Case {
    std::string php, want;
  };
  for (const Case& c : {Case{"7.4", "/opt/remi/php74/root/usr/bin/php"},
                        Case{"8.10", "/opt/remi/php83/root/usr/bin/php"},
                        Case{"", "/opt/remi/php83/root/usr/bin/php"},
                        Case{"8.3; rm", "/opt/remi/php83/root/usr/bin/php"}}) {
    Account a = alice();
    a.PHP = c.php;
    run.clear_calls();
    (void)m.Item(kCtx, "", "plugin", "update", a, "x");
    ASSERT_EQ(run.calls().size(), 1u);
    EXPECT_EQ(run.calls()[0].Name, c.want) << c.php;
  }

  struct PathCase {
    std::string path, err;
  };
  for (const PathCase& c : {
           PathCase{"/home/alice2/site", "path \"/home/alice2/site\" is outside the account home"},
           PathCase{"/home/alice/../bob",
                    "path \"/home/alice/../bob\" is outside the account home"},
           PathCase{"public_html",
                    "path \"public_html\" is outside the account home: give the site directory's "
                    "absolute path, such as \"/home/alice/public_html\""},
           PathCase{"../bob",
                    "path \"../bob\" is outside the account home: give the site "
                    "directory's absolute path"},
           PathCase{"/home/alice/a/../b", ""},
           PathCase{"/home/alice", ""},
       }) {
    auto r = m.Item(kCtx, c.path, "plugin", "activate", alice(), "x");
    EXPECT_EQ(r.ok() ? "" : r.error->message(), c.err) << c.path;
  }

  // Slugs and kinds with shell or path characters never reach a program.
  run.clear_calls();
  for (const std::string& slug :
       std::vector<std::string>{"../x", "a b", "a;rm", "-rf", "A", std::string(64, 'a'), ""}) {
    auto r = m.Item(kCtx, "", "plugin", "install", alice(), slug);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "invalid slug " + base::quote(slug));
  }
  EXPECT_EQ(m.Item(kCtx, "", "widget", "install", alice(), "x").error->message(),
            "kind must be plugin or theme");
  EXPECT_EQ(m.Item(kCtx, "", "plugin", "purge", alice(), "x").error->message(),
            "unknown action \"purge\"");
  EXPECT_THAT(run.calls(), IsEmpty());

  // wp-cli's errors are shortened to what follows "Error:", at most 400 bytes.
  struct ErrCase {
    std::string err, want;
  };
  for (const ErrCase& c : {
           ErrCase{"PHP Warning: x in y\nError: Plugin not found.\n", "Plugin not found."},
           ErrCase{std::string(400, 'e'), std::string(400, 'e')},
           ErrCase{std::string(401, 'e'), std::string(400, 'e') + "…"},
           ErrCase{"", "/opt/remi/php83/root/usr/bin/php: exit status 1: "},
           // PHP without the program says so on standard output.
           ErrCase{"Could not open input file: /usr/local/bin/wp\n",
                   "wp-cli is not installed on this node: put the wp-cli.phar release at "
                   "/usr/local/bin/wp (mode 0755)"},
       }) {
    RecordingRunner r;
    const bool missing = c.err.starts_with("Could not open");
    r.on("/opt/remi/php83/root/usr/bin/php", {},
         missing ? Reply{c.err, "", 1} : Reply{"", c.err, 1});
    sys::Env e(r);
    auto got = Manager(e).Item(kCtx, "", "plugin", "update",
                               Account{.User = "alice", .Home = "/home/alice", .UID = kAlice}, "x");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->message(), c.want);
  }
}

// ---- Detection -------------------------------------------------------------------------------

TEST(Detect, FindsSitesBeneathTheHomeAndFollowsNoLink) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/home"}}, [&] {
    const fs::path h = "/home/alice";
    auto site = [&](const fs::path& dir, std::string_view version = "6.1.1") {
      write(dir / "wp-includes/version.php",
            fmt::format("<?php\n$wp_db_version = 53496;\n$wp_version = '{}';\n", version));
    };
    site(h / "public_html");
    write(h / "public_html/wp-config.php",
          "<?php\ndefine( 'DB_NAME', \"alice_wp\" );\n$table_prefix = 'wp_';\n");
    site(h / "public_html/blog", "6.5");
    write(h / "public_html/wp-config.php.bak", "x");
    // Not entered: dependency, hidden and cache trees.
    site(h / "public_html/node_modules/x");
    site(h / "public_html/.staging");
    site(h / "public_html/cache");
    // A configuration that links to another account's is not read; neither is a FIFO (which
    // would hang the walk) nor a huge file.
    site(h / "linked");
    write("/home/bob/public_html/wp-config.php", "<?php define('DB_NAME','bob_secret');");
    fs::create_symlink("/home/bob/public_html/wp-config.php", h / "linked/wp-config.php");
    site(h / "fifo");
    ASSERT_EQ(::mkfifo((h / "fifo/wp-config.php").c_str(), 0644), 0);
    site(h / "huge");
    {
      std::ofstream f(h / "huge/wp-config.php");
      f << "<?php define('DB_NAME','huge');";
    }
    fs::resize_file(h / "huge/wp-config.php", 100u << 20);
    // A version file that is a link, and a directory that is a link, are passed over.
    fs::create_directories(h / "vlink/wp-includes");
    fs::create_symlink("/home/bob/version.php", h / "vlink/wp-includes/version.php");
    write("/home/bob/version.php", "<?php $wp_version = '9.9';");
    fs::create_directory_symlink("/home/bob", h / "bobdir");
    // No version line: listed with an empty version; wp-config.php one level up is read.
    write(h / "sub/site/wp-includes/version.php", "<?php\n");
    write(h / "sub/wp-config.php", "<?php define(\"DB_NAME\", 'sub_db'); $table_prefix=\"s_\";");

    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    auto got = m.Detect(alice());
    ASSERT_TRUE(got);
    std::vector<std::string> lines;
    for (const auto& in : *got) lines.push_back(json::encode(in));
    EXPECT_THAT(
        lines,
        ElementsAre(
            R"({"path":"/home/alice/fifo","rel":"fifo","version":"6.1.1"})",
            R"({"path":"/home/alice/huge","rel":"huge","version":"6.1.1"})",
            R"({"path":"/home/alice/linked","rel":"linked","version":"6.1.1"})",
            R"({"path":"/home/alice/public_html","rel":"public_html","version":"6.1.1","db_name":"alice_wp","prefix":"wp_"})",
            R"({"path":"/home/alice/public_html/blog","rel":"public_html/blog","version":"6.5","db_name":"alice_wp","prefix":"wp_"})",
            R"({"path":"/home/alice/sub/site","rel":"sub/site","version":"","db_name":"sub_db","prefix":"s_"})"));
  });
}

TEST(Detect, StopsAtTwoHundredAndEntersADirectoryNamedLikeTheHome) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/home"}}, [&] {
    for (int i = 0; i < 250; ++i) {
      write(fmt::format("/home/many/s{:03}/wp-includes/version.php", i),
            "<?php $wp_version = '6.1';");
    }
    write("/home/cache/cache/wp-includes/version.php", "<?php $wp_version = '6.1';");
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    auto got = m.Detect(Account{.User = "many", .Home = "/home/many", .UID = kAlice});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 200u);
    auto one = m.Detect(Account{.User = "cache", .Home = "/home/cache", .UID = kAlice});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].rel, "cache");
    auto none = m.Detect(Account{.User = "nobody", .Home = "/home/none", .UID = kAlice});
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  });
}

TEST(ParseConfig, ReadsTheFirstMatchOfEachPattern) {
  struct Case {
    std::string text, db, prefix;
  };
  for (const Case& c : {
           Case{"define('DB_NAME', 'a'); define('DB_NAME', 'b'); $table_prefix = 'x_';", "a", "x_"},
           Case{"define(  \"DB_NAME\"  ,\t'mixed' ); $table_prefix=\"\";", "mixed", ""},
           Case{"define('DB_NAME', 'a\"b');", "a", ""},
           Case{"DB_NAME = 'x'", "", ""},
       }) {
    Install in;
    ParseConfig(c.text, in);
    EXPECT_EQ(in.db_name, c.db) << c.text;
    EXPECT_EQ(in.prefix, c.prefix) << c.text;
  }
  EXPECT_EQ(ParseVersion("$wp_version = '6.1.1';"), "6.1.1");
  EXPECT_EQ(ParseVersion("$wp_version = '';"), "");
}

// ---- Inventory -------------------------------------------------------------------------------

TEST_F(WP, InventoryCountsUpdatesAndIgnoresNotices) {
  onWP(run, {"core", "version"}, Reply{"6.1.1\n"});
  onWP(run, {"core", "check-update"}, Reply{R"([{"version":"6.5.2"},{"version":"6.4"}])"});
  onWP(
      run, {"plugin", "list"},
      Reply{
          "PHP Deprecated: x\n"
          R"([{"name":"akismet","title":"Akismet","status":"active","version":5.2,"update":true,"update_version":null,"auto_update":"off"},)"
          R"({"name":"mu","title":"M","status":"must-use","version":"1","update":"none","update_version":"","auto_update":"off"},)"
          R"({"name":"hello","title":["a",1],"status":"inactive","version":"1.7","update":false,"update_version":"","auto_update":"on"}])"
          "\nNotice: trailing\n"});
  onWP(run, {"theme", "list"}, Reply{"not json"});
  onWP(run, {"option", "get", "siteurl"}, Reply{"http://example.com\n"});
  onWP(run, {"option", "get", "blogname"}, Reply{"", "Error: no", 1});
  auto inv = m.Inventory(kCtx, "", alice());
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(
      json::encode(*inv),
      R"({"url":"http://example.com","core":{"version":"6.1.1","update_version":"6.5.2","update_available":true},)"
      R"("plugins":[{"name":"akismet","title":"Akismet","status":"active","version":"5.2","update":"available","update_version":"","auto_update":"off"},)"
      R"({"name":"hello","title":"[\"a\",1]","status":"inactive","version":"1.7","update":"none","update_version":"","auto_update":"on"}],)"
      R"("themes":[],"updates":2})");

  // A name that is not a text spoils the whole list; the core check degrades quietly.
  EXPECT_THAT(ParseItems(R"([{"name":1,"status":"active"}])"), IsEmpty());
  RecordingRunner r2;
  sys::Env e2(r2);
  onWP(r2, {"core", "version"},
       Reply{"", "Error: This does not seem to be a WordPress installation.", 1});
  auto bad = Manager(e2).Inventory(kCtx, "", alice());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "This does not seem to be a WordPress installation.");
}

// ---- Update and scheme -----------------------------------------------------------------------

TEST_F(WP, UpdateAllRunsEveryStepAndNamesEveryFailure) {
  onWP(run, {"core", "update"}, Reply{"core out", "Error: core broke", 1});
  onWP(run, {"core", "update-db"}, Reply{"db out"});
  onWP(run, {"theme", "update"}, Reply{"", "Error: theme broke", 1});
  auto r = m.Update(kCtx, "", "all", alice(), {});
  EXPECT_EQ(r.value, "core out\ndb out\n\n\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "core update: core broke; theme update: theme broke");
  EXPECT_THAT(wpLines(run), ElementsAre("core update", "core update-db", "plugin update --all",
                                        "theme update --all"));

  // A failed database update after a good core update is a failure too.
  RecordingRunner r2;
  sys::Env e2(r2);
  onWP(r2, {"core", "update-db"}, Reply{"", "Error: db broke", 1});
  auto core = Manager(e2).Update(kCtx, "", "core", alice(), {});
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error->message(), "core update-db: db broke");

  RecordingRunner r3;
  sys::Env e3(r3);
  Manager m3(e3);
  ASSERT_TRUE(m3.Update(kCtx, "", "plugin", alice(), {"my-plugin", "a b", "../x"}).ok());
  ASSERT_TRUE(m3.Update(kCtx, "", "theme", alice(), {}).ok());
  EXPECT_EQ(m3.Update(kCtx, "", "everything", alice(), {}).error->message(),
            "unknown update target \"everything\"");
  // Names that are all invalid update nothing: never everything in their place.
  for (const char* what : {"plugin", "theme"}) {
    auto only_bad = m3.Update(kCtx, "", what, alice(), {"a b", "../x"});
    ASSERT_FALSE(only_bad.ok()) << what;
    EXPECT_EQ(only_bad.error->message(), "invalid slug \"a b\"");
  }
  EXPECT_THAT(wpLines(r3), ElementsAre("plugin update my-plugin", "theme update --all"));
}

TEST_F(WP, SetSchemeSwitchesOnlyWhatDiffersAndFailsWhenUnreadable) {
  onWP(run, {"option", "get", "home"}, Reply{"https://example.com\n"});
  onWP(run, {"option", "get", "siteurl"}, Reply{"http://example.com\n"});
  auto r = m.SetScheme(kCtx, "", true, alice());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "https://example.com");
  EXPECT_THAT(wpLines(run),
              ElementsAre("option get siteurl", "option get home", "option get siteurl",
                          "option update siteurl https://example.com"));

  RecordingRunner r2;
  sys::Env e2(r2);
  onWP(r2, {"option", "get"}, Reply{"", "Error: Error establishing a database connection.", 1});
  auto bad = Manager(e2).SetScheme(kCtx, "", true, alice());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.value, "");
  EXPECT_EQ(bad.error->message(), "read option siteurl: Error establishing a database connection.");
  for (const auto& c : r2.calls()) EXPECT_THAT(wpArgs(c), ::testing::Not(HasSubstr("update")));
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST_F(WP, InstallHandsSecretsOverOnStandardInputOnly) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  inHomes([&] {
    onWP(run, {"core", "download"}, Reply{"Success: WordPress downloaded."});
    run.on_call([](const execx::Cmd& c) -> std::optional<Reply> {
      if (wpArgs(c).starts_with("core download")) {
        write("/home/alice/public_html/wp-includes/version.php", "<?php $wp_version = '6.1';");
      }
      return std::nullopt;
    });
    // wp-cli echoing the password in an error must not carry it into the answer.
    onWP(run, {"core", "install"}, Reply{"admin_password: adm-Pa55", "Error: bad adm-Pa55", 1});
    InstallOpts o{.URL = "https://example.com",
                  .Title = "Blog; $(x)",
                  .AdminUser = "admin",
                  .AdminPass = "adm-Pa55",
                  .AdminEmail = "a@example.com",
                  .Version = "6.1",
                  .DBName = "alice_wp",
                  .DBUser = "alice_u",
                  .DBPass = "db-Pa55"};
    auto r = m.Install(kCtx, alice(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "run installer (database alice_wp as alice_u): bad ********");
    EXPECT_THAT(r.value, ::testing::Not(HasSubstr("Pa55")));
    for (const char* d : {"public_html", "tmp", ".wp-cli/cache"}) {
      struct stat st {};
      ASSERT_EQ(::stat((std::string("/home/alice/") + d).c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kAlice)) << d;
    }
    auto calls = run.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(wpArgs(calls[0]), "core download --locale=en_US --force --version=6.1");
    EXPECT_EQ(wpArgs(calls[1]),
              "config create --dbname=alice_wp --dbuser=alice_u --dbhost=localhost "
              "--dbprefix=wp_ --skip-check --force --prompt=dbpass");
    EXPECT_EQ(calls[1].Stdin, "db-Pa55\n");
    EXPECT_EQ(wpArgs(calls[2]),
              "core install --url=https://example.com --title=Blog; $(x) --admin_user=admin "
              "--admin_email=a@example.com --skip-email --prompt=admin_password");
    EXPECT_EQ(calls[2].Stdin, "adm-Pa55\n");
    for (const auto& c : calls) {
      EXPECT_THAT(c.String(), ::testing::Not(HasSubstr("Pa55")));
      for (const auto& e : c.Env) EXPECT_THAT(e, ::testing::Not(HasSubstr("Pa55")));
    }
  });

  // Checks before anything runs.
  run.clear_calls();
  struct Case {
    InstallOpts o;
    std::string err;
  };
  for (const Case& c : {
           Case{{.URL = "https://Example.com"}, "invalid site URL"},
           Case{{.URL = "https://example.com:8080"}, "invalid site URL"},
           Case{{.URL = "https://example.com/?q=1"}, "invalid site URL"},
           Case{{.URL = "ftp://example.com"}, "invalid site URL"},
           Case{{.URL = "javascript://example.com"}, "invalid site URL"},
           Case{{.URL = "https://example.com", .DBPrefix = "wp-"}, "invalid table prefix"},
           Case{{.URL = "https://example.com", .DBPrefix = std::string(33, 'a')},
                "invalid table prefix"},
           Case{{.Path = "/home/alice", .URL = "https://example.com"},
                "prepare /home/alice: /home/alice is outside the account home"},
       }) {
    auto r = m.Install(kCtx, alice(), c.o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.err);
  }
  EXPECT_THAT(run.calls(), IsEmpty());
}

// ---- Hardening and automatic updates ---------------------------------------------------------

TEST_F(WP, HardenReportsOnlyWhatWasApplied) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  inHomes([&] {
    const fs::path mu = "/home/alice/public_html/wp-content/mu-plugins";
    write(mu / "orvo-hardening.php", "old");
    for (const auto& e : fs::recursive_directory_iterator("/home/alice")) {
      ASSERT_EQ(::lchown(e.path().c_str(), kAlice, kAlice), 0);
    }
    onWP(run, {"config", "set", "DISALLOW_FILE_MODS"},
         Reply{"", "Error: wp-config.php is not writable.", 1});
    auto r = m.Harden(kCtx, "", alice(),
                      HardenOpts{.DisableFileEdit = true,
                                 .DisableFileMods = true,
                                 .DisableXMLRPC = true,
                                 .HideVersion = true});
    EXPECT_THAT(r.value, ElementsAre("Disabled theme/plugin file editor", "Disabled XML-RPC",
                                     "Hid WordPress version"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "set DISALLOW_FILE_MODS: wp-config.php is not writable.");
    EXPECT_FALSE(fs::exists(mu / "orvo-hardening.php"));
    std::ifstream f(mu / "quillmar-hardening.php");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, HardeningPlugin({.DisableXMLRPC = true, .HideVersion = true}));
    struct stat st {};
    ASSERT_EQ(::stat((mu / "quillmar-hardening.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kAlice));

    // Everything off: constants deleted (a missing one is fine), the plugin removed.
    run.clear_calls();
    onWP(run, {"config", "delete"},
         Reply{
             "",
             "Error: The constant 'DISALLOW_FILE_EDIT' is not defined in the 'wp-config.php' file.",
             1});
    auto off = m.Harden(kCtx, "", alice(), HardenOpts{});
    EXPECT_TRUE(off.ok()) << off.error->message();
    EXPECT_THAT(off.value, IsEmpty());
    EXPECT_EQ(json::encode(off.value), "[]");
    EXPECT_FALSE(fs::exists(mu / "quillmar-hardening.php"));
    EXPECT_THAT(wpLines(run), ElementsAre("config delete DISALLOW_FILE_EDIT --type=constant",
                                          "config delete DISALLOW_FILE_MODS --type=constant"));

    // A plugin that cannot be written is not reported as applied.
    fs::remove_all(mu);
    fs::create_directories(mu.parent_path());
    fs::create_symlink("/etc", mu);
    auto blocked = m.Harden(kCtx, "", alice(), HardenOpts{.DisablePingback = true});
    ASSERT_FALSE(blocked.ok());
    EXPECT_THAT(blocked.value, IsEmpty());
  });
}

TEST_F(WP, HardeningPluginBlocks) {
  const std::string head =
      "<?php\n/* Quillmar security hardening. Managed file — do not edit. */\n"
      "if (!defined('ABSPATH')) { exit; }\n";
  EXPECT_EQ(HardeningPlugin({}), head);
  std::string ping = HardeningPlugin({.DisablePingback = true});
  EXPECT_THAT(ping, HasSubstr("pingback.extensions.getPingbacks"));
  EXPECT_THAT(ping, ::testing::Not(HasSubstr("xmlrpc_enabled")));
  std::string both = HardeningPlugin({.DisableXMLRPC = true, .HideVersion = true});
  EXPECT_LT(both.find("xmlrpc_enabled"), both.find("wp_generator"));
  EXPECT_THAT(HardeningPlugin({.BlockUserEnum = true}),
              HasSubstr(R"('/wp/v2/users/(?P<id>[\\d]+)')"));
}

TEST_F(WP, AutoUpdateReturnsTheFailures) {
  struct Case {
    std::string core, want;
  };
  for (const Case& c : {Case{"", "config set WP_AUTO_UPDATE_CORE minor --type=constant"},
                        Case{"none", "config set WP_AUTO_UPDATE_CORE false --raw --type=constant"},
                        Case{"major", "config set WP_AUTO_UPDATE_CORE true --raw --type=constant"},
                        Case{"weekly", ""}}) {
    run.clear_calls();
    ASSERT_TRUE(m.AutoUpdate(kCtx, "", {.Core = c.core, .Plugins = true}, alice()));
    std::vector<std::string> want = {"plugin auto-updates enable --all",
                                     "theme auto-updates disable --all"};
    if (!c.want.empty()) want.insert(want.begin(), c.want);
    EXPECT_EQ(wpLines(run), want) << c.core;
  }
  onWP(run, {"plugin", "auto-updates"}, Reply{"", "Error: broke", 1});
  auto r = m.AutoUpdate(kCtx, "", {}, alice());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plugin automatic updates: broke");
}

// ---- Sign-on ---------------------------------------------------------------------------------

TEST_F(WP, LoginMakesAShortLivedSignedLink) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  inHomes([&] {
    onWP(run, {"option", "get", "siteurl"}, Reply{"https://example.com//\n"});
    onWP(run, {"user", "list"}, Reply{"7 3\n"});
    onWP(run, {"config", "get"}, Reply{std::string(31, 'a')});
    m.NewSecretSettle = std::chrono::milliseconds(0);
    auto link = m.Login(kCtx, "", "", alice());
    ASSERT_TRUE(link) << link.error().message();
    const std::string prefix = "https://example.com/wp-login.php?quillmar_sso=";
    ASSERT_TRUE(link->starts_with(prefix)) << *link;
    auto token = base::base64url_decode(link->substr(prefix.size()));
    ASSERT_TRUE(token);
    auto parts = base::split(*token, ".");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "7");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::int64_t exp = *base::parse_int(parts[1]);
    EXPECT_GE(exp, now + 89);
    EXPECT_LE(exp, now + 90);

    // The short secret was replaced by a new one, handed over on standard input.
    auto calls = run.calls();
    auto set = std::find_if(calls.begin(), calls.end(),
                            [](const auto& c) { return wpArgs(c).starts_with("config set"); });
    ASSERT_NE(set, calls.end());
    EXPECT_EQ(wpArgs(*set), "config set QUILLMAR_SSO_SECRET --type=constant --prompt=value");
    ASSERT_EQ(set->Stdin.size(), 65u);
    std::string secret = set->Stdin.substr(0, 64);
    EXPECT_TRUE(RE2::FullMatch(secret, "[0-9a-f]{64}"));
    EXPECT_EQ(link->substr(prefix.size()), SSOToken(secret, 7, exp));
    EXPECT_EQ(parts[2].size(), 64u);

    std::ifstream f("/home/alice/public_html/wp-content/mu-plugins/quillmar-sso.php");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, SSOPlugin());

    EXPECT_EQ(m.Login(kCtx, "", "Admin", alice()).error().message(), "invalid admin user");
    RecordingRunner r2;
    sys::Env e2(r2);
    onWP(r2, {"option", "get", "siteurl"}, Reply{"https://example.com"});
    onWP(r2, {"user", "list"}, Reply{"\n"});
    EXPECT_EQ(Manager(e2).Login(kCtx, "", "", alice()).error().message(),
              "no administrator account found");

    // The site URL unread: a node without wp-cli says so, as the other wp-cli steps do.
    for (const auto& [reply, want] : std::vector<std::pair<Reply, std::string>>{
             {Reply{"Could not open input file: /usr/local/bin/wp\n", "", 1},
              "wp-cli is not installed on this node: put the wp-cli.phar release at "
              "/usr/local/bin/wp (mode 0755)"},
             {Reply{"", "Error: This does not seem to be a WordPress installation.", 1},
              "could not read the site URL"},
             {Reply{"\n"}, "could not read the site URL"},
         }) {
      RecordingRunner r4;
      sys::Env e4(r4);
      onWP(r4, {"option", "get", "siteurl"}, reply);
      EXPECT_EQ(Manager(e4).Login(kCtx, "", "", alice()).error().message(), want);
    }

    // A site whose PHP prints a page answers wp-cli with HTML: said as such, not as a number
    // parser's complaint, and no link is made of it.
    const std::string page = "<!DOCTYPE html>\n<html><body>Briefly unavailable</body></html>\n";
    struct Case {
      std::vector<std::string> call;
      std::string admin, want;
    };
    for (const Case& c : {
             Case{{"user", "list"},
                  "",
                  "wp-cli's output was not what was expected for a user id: \"<!DOCTYPE\""},
             Case{{"user", "get"},
                  "admin",
                  "wp-cli's output was not what was expected for a user id: \"<!DOCTYPE html>\""},
             Case{{"option", "get", "siteurl"},
                  "",
                  "wp-cli's output was not what was expected for the site URL: \"<!DOCTYPE "
                  "html>\""},
         }) {
      RecordingRunner r3;
      sys::Env e3(r3);
      onWP(r3, {"option", "get", "siteurl"}, Reply{"https://example.com"});
      onWP(r3, {"user", "list"}, Reply{"7\n"});
      onWP(r3, {"user", "get"}, Reply{"7\n"});
      onWP(r3, c.call, Reply{page});
      auto link = Manager(e3).Login(kCtx, "", c.admin, alice());
      ASSERT_FALSE(link.ok()) << *link;
      EXPECT_EQ(link.error().message(), c.want) << c.call[0];
    }
  });
}

// The sign-on plugin under PHP with a stand-in of the WordPress functions it calls and its
// options table in a real MariaDB: a token signs in once, and a wrong, expired or malformed one
// leaves the request alone.
TEST(SSOPlugin, SignsInOnceWithAGoodToken) {
  if (::access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "needs php-cli";
  auto* db = testing::MariaDBServer::Shared();
  if (db == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  db->MustQuery(
      "CREATE DATABASE wp; CREATE TABLE wp.wp_options (option_id bigint unsigned NOT NULL "
      "AUTO_INCREMENT PRIMARY KEY, option_name varchar(191) NOT NULL DEFAULT '' UNIQUE, "
      "option_value longtext NOT NULL, autoload varchar(20) NOT NULL DEFAULT 'yes')");
  // A used token of another sign-on that has expired is cleared on the way.
  db->MustQuery(
      "INSERT INTO wp.wp_options (option_name, option_value) VALUES "
      "('quillmar_sso_used_old', '1000'), ('siteurl', 'https://example.com')");
  testing::TempDir dir;
  write(dir.path() / "sso.php", SSOPlugin());
  const std::string secret(64, 'c');
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string good = SSOToken(secret, 7, now + 90);
  // One PHP process per request.
  auto request = [&](const std::string& token) {
    std::string php = fmt::format(R"(
define('ABSPATH', '/'); define('QUILLMAR_SSO_SECRET', '{}');
$init = null;
function add_action($h, $f) {{ global $init; $init = $f; }}
function get_user_by($f, $id) {{ return $id === 7 ? (object) ['ID' => 7] : false; }}
function wp_set_auth_cookie($id, $remember) {{ echo "signed-in:$id:" . var_export($remember, true) . "\n"; }}
function wp_set_current_user($id) {{}}
function admin_url() {{ return '/wp-admin/'; }}
function wp_safe_redirect($u) {{ echo "redirect:$u\n"; }}
class DB {{
  public $options = 'wp_options';
  function esc_like($s) {{ return addcslashes($s, '_%\\'); }}
  function prepare($q, ...$a) {{
    $i = 0;
    return preg_replace_callback('/%[sd]/', function ($m) use (&$i, $a) {{
      $v = $a[$i++];
      return $m[0] === '%d' ? (string) (int) $v : "'" . addslashes((string) $v) . "'";
    }}, $q);
  }}
  function query($sql) {{
    $p = proc_open(['mariadb', '--defaults-file={}', '-N', '-B', 'wp', '-e', $sql . '; SELECT ROW_COUNT()'],
                   [1 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    if (proc_close($p) !== 0) {{ echo "sql failed\n"; return false; }}
    return (int) trim($out);
  }}
}}
$wpdb = new DB();
require '{}';
$_GET = ['quillmar_sso' => $argv[1]];
$init();
echo "not signed in\n";
)",
                                  secret, db->DefaultsFile(), (dir.path() / "sso.php").string());
    execx::OS os;
    auto o = os.Run(kCtx, execx::Cmd{.Name = "/usr/bin/php", .Args = {"-r", php, "--", token}});
    EXPECT_TRUE(o.ok()) << o.value.Stderr;
    return o.value.Stdout;
  };
  EXPECT_EQ(request(good), "signed-in:7:false\nredirect:/wp-admin/\n");
  EXPECT_EQ(request(good), "not signed in\n");
  // The used token is recorded by its signature; the expired record of another is gone.
  const std::string sig = base::split(*base::base64url_decode(good), ".")[2];
  std::string names = db->MustQuery("SELECT option_name FROM wp.wp_options");
  EXPECT_THAT(names, HasSubstr("quillmar_sso_used_" + sig));
  EXPECT_THAT(names, ::testing::Not(HasSubstr("quillmar_sso_used_old")));
  for (const std::string& t :
       {SSOToken("x" + secret.substr(1), 7, now + 90), SSOToken(secret, 7, now - 1),
        SSOToken(secret, 8, now + 90), std::string("!!"), base::base64url_encode("7..x"),
        base::base64url_encode("x.1." + std::string(64, 'a'))}) {
    EXPECT_EQ(request(t), "not signed in\n") << t;
  }
}

// ---- Clone and push --------------------------------------------------------------------------

TEST_F(WP, CloneCopiesFilesAndDatabaseAsTheAccount) {
  CloneOpts o{.Src = "/home/alice/public_html",
              .Dest = "/home/alice/staging/",
              .SrcURL = "https://example.com",
              .DestURL = "https://staging.example.com",
              .DBName = "alice_stg",
              .DBUser = "alice_stg",
              .DBPass = "stg-Pa55",
              .DBPrefix = "wp-x",
              .BackupDest = false};
  auto r = m.Clone(kCtx, alice(), o);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.value,
            "Copied files\nImported database\n"
            "Rewrote URLs https://example.com → https://staging.example.com\n");
  auto calls = run.calls();
  std::vector<std::string> lines;
  std::string dump;
  for (const auto& c : calls) {
    lines.push_back(wpArgs(c));
    if (wpArgs(c).starts_with("db export")) dump = c.Args.at(c.Args.size() - 2);
  }
  ASSERT_TRUE(RE2::FullMatch(dump, "/home/alice/tmp/quillmar-clone-[0-9]+\\.sql")) << dump;
  EXPECT_THAT(lines,
              ElementsAre("db export " + dump + " --add-drop-table",
                          "/usr/bin/rsync -a --delete --exclude=.git/ /home/alice/public_html/ "
                          "/home/alice/staging/",
                          "config set DB_NAME alice_stg", "config set DB_USER alice_stg",
                          "config set DB_PASSWORD --prompt=value", "db import " + dump,
                          "search-replace https://example.com https://staging.example.com "
                          "--all-tables --skip-columns=guid --report-changed-only",
                          "cache flush", "rewrite flush", "/usr/bin/rm -f " + dump));
  // rsync runs as the account, never as root.
  EXPECT_EQ(calls[1].UID, kAlice);
  EXPECT_EQ(calls[1].GID, kAlice);
  EXPECT_THAT(calls[1].Env, ElementsAre("HOME=/home/alice", "TMPDIR=/home/alice/tmp",
                                        "PATH=/usr/local/bin:/usr/bin:/bin"));
  EXPECT_EQ(calls[4].Stdin, "stg-Pa55\n");
  EXPECT_EQ(calls[0].Args[5], "--path=/home/alice/public_html");
  EXPECT_EQ(calls[2].Args[5], "--path=/home/alice/staging");
}

// A staging copy under a new table prefix: the imported tables, the roles option and the users'
// prefixed meta keys move to the new prefix (statements checked against a real MariaDB), so the
// copy is a working site rather than an installer.
TEST_F(WP, CloneToANewPrefixRenamesTheTables) {
  onWP(run, {"config", "get", "table_prefix"}, Reply{"wp_\n"});
  onWP(run, {"db", "tables"},
       Reply{"wp_commentmeta,wp_comments,wp_options,wp_usermeta,wp_users,wp_x`y\n"});
  CloneOpts o{.Src = "/home/alice/public_html",
              .Dest = "/home/alice/staging",
              .SrcURL = "https://example.com",
              .DestURL = "https://example.com",
              .DBName = "alice_stg",
              .DBPrefix = "stg_"};
  auto r = m.Clone(kCtx, alice(), o);
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto calls = run.calls();
  std::vector<std::string> lines = wpLines(run);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "config get table_prefix --type=variable");
  EXPECT_EQ(lines[1], "db tables --all-tables-with-prefix --format=csv");
  EXPECT_EQ(calls[0].Args[5], "--path=/home/alice/public_html");
  EXPECT_EQ(calls[1].Args[5], "--path=/home/alice/public_html");
  auto query = std::find_if(calls.begin(), calls.end(),
                            [](const auto& c) { return wpArgs(c) == "db query"; });
  ASSERT_NE(query, calls.end());
  auto import = std::find_if(calls.begin(), calls.end(),
                             [](const auto& c) { return wpArgs(c).starts_with("db import"); });
  EXPECT_LT(import - calls.begin(), query - calls.begin()) << "renamed after the import";
  EXPECT_EQ(query->Args[5], "--path=/home/alice/staging");
  EXPECT_EQ(query->UID, kAlice);
  EXPECT_THAT(lines, ::testing::Contains("config set table_prefix stg_ --type=variable"));

  // The same prefix, or an unreadable one: nothing renamed, or nothing done.
  RecordingRunner same;
  sys::Env e2(same);
  onWP(same, {"config", "get", "table_prefix"}, Reply{"stg_\n"});
  ASSERT_TRUE(Manager(e2).Clone(kCtx, alice(), o).ok());
  EXPECT_THAT(wpLines(same), ::testing::Not(::testing::Contains("db query")));
  RecordingRunner html;
  sys::Env e3(html);
  onWP(html, {"config", "get", "table_prefix"}, Reply{"<!DOCTYPE html>\n"});
  auto refused = Manager(e3).Clone(kCtx, alice(), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->message(),
            "wp-cli's output was not what was expected for the source's table prefix: "
            "\"<!DOCTYPE html>\"");
  EXPECT_EQ(html.calls().size(), 1u);

  auto* db = testing::MariaDBServer::Shared();
  if (db == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  db->MustQuery(
      "DROP DATABASE IF EXISTS alice_stg; CREATE DATABASE alice_stg; USE alice_stg;"
      "CREATE TABLE wp_options (option_id int AUTO_INCREMENT PRIMARY KEY, option_name "
      "varchar(191) UNIQUE, option_value longtext) COLLATE utf8mb4_unicode_ci;"
      "CREATE TABLE wp_usermeta (umeta_id int AUTO_INCREMENT PRIMARY KEY, user_id int, meta_key "
      "varchar(255), meta_value longtext) COLLATE utf8mb4_unicode_ci;"
      "CREATE TABLE wp_users (ID int PRIMARY KEY); CREATE TABLE wp_comments (id int);"
      // A name that is no plain table name is left as it is.
      "CREATE TABLE wp_commentmeta (id int); CREATE TABLE `wp_x``y` (id int);"
      // A table of the new name left by an earlier copy gives way.
      "CREATE TABLE stg_users (old int);"
      "INSERT INTO wp_options (option_name, option_value) VALUES ('wp_user_roles', 'roles'),"
      "('wp_page_for_privacy_policy', '3'), ('siteurl', 'https://example.com');"
      "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) VALUES (1, 'wp_capabilities', "
      "'a'), (1, 'wp_user_level', '10'), (1, 'WP_other', 'b'), (1, 'nickname', 'admin');");
  db->MustQuery("USE alice_stg;\n" + query->Stdin);
  EXPECT_EQ(db->MustQuery("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                          "'alice_stg' ORDER BY table_name"),
            "stg_commentmeta\nstg_comments\nstg_options\nstg_usermeta\nstg_users\nwp_x`y\n");
  EXPECT_EQ(db->MustQuery("SELECT option_name FROM alice_stg.stg_options ORDER BY option_id"),
            "stg_user_roles\nwp_page_for_privacy_policy\nsiteurl\n");
  EXPECT_EQ(db->MustQuery("SELECT meta_key FROM alice_stg.stg_usermeta ORDER BY umeta_id"),
            "stg_capabilities\nstg_user_level\nWP_other\nnickname\n");
  EXPECT_EQ(db->MustQuery("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                          "'alice_stg' AND table_name = 'stg_users' AND column_name = 'ID'"),
            "1\n");
  db->MustQuery("DROP DATABASE alice_stg");
}

TEST_F(WP, CloneRefusesBeforeTouchingTheDestination) {
  const CloneOpts base{.Src = "/home/alice/public_html",
                       .Dest = "/home/alice/staging",
                       .SrcURL = "https://example.com",
                       .DestURL = "https://example.com",
                       .DBName = "alice_stg"};
  struct Case {
    std::string name;
    CloneOpts o;
    std::string err;
  };
  auto with = [&](auto f) {
    CloneOpts o = base;
    f(o);
    return o;
  };
  for (const Case& c : {
           Case{"same", with([](CloneOpts& o) { o.Dest = "/home/alice/public_html/./"; }),
                "source and destination are the same"},
           Case{"dest inside", with([](CloneOpts& o) { o.Dest = "/home/alice/public_html/stg"; }),
                "source and destination must not lie inside each other"},
           Case{"src inside", with([](CloneOpts& o) { o.Src = "/home/alice/staging/live"; }),
                "source and destination must not lie inside each other"},
           Case{"upper-case host", with([](CloneOpts& o) {
                  o.DestURL = "https://Example.com";
                  o.BackupDest = true;
                }),
                "invalid source or destination URL"},
           Case{"outside", with([](CloneOpts& o) { o.Dest = "/home/bob/public_html"; }),
                "path \"/home/bob/public_html\" is outside the account home"},
           Case{"staging without its database", with([](CloneOpts& o) { o.DBName = ""; }),
                "db_name is required unless keep_dest_config is set"},
       }) {
    auto r = m.Clone(kCtx, alice(), c.o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->message(), c.err) << c.name;
  }
  EXPECT_THAT(run.calls(), IsEmpty());

  // A failed backup of the destination stops the push before anything else runs.
  onWP(run, {"db", "export"}, Reply{"", "Error: Access denied", 1});
  auto r = m.Clone(kCtx, alice(), with([](CloneOpts& o) {
                     o.DBName = "";
                     o.KeepConfig = true;
                     o.BackupDest = true;
                   }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "back up destination db: Access denied");
  ASSERT_EQ(run.calls().size(), 1u);
  EXPECT_THAT(wpArgs(run.calls()[0]),
              ::testing::MatchesRegex("db export /home/alice/tmp/quillmar-prepush-[0-9]+\\.sql "
                                      "--add-drop-table"));
}

TEST_F(WP, CloneFailuresAndFallbacks) {
  const CloneOpts base{.Src = "/home/alice/public_html",
                       .Dest = "/home/alice/staging",
                       .SrcURL = "https://example.com",
                       .DestURL = "http://example.com",
                       .DBName = "alice_stg"};
  // Push-to-live needs rsync: no fallback, the destination's files untouched.
  run.on("/usr/bin/rsync", {}, Reply{.start_error = execx::NotFoundError("/usr/bin/rsync")});
  CloneOpts push = base;
  push.KeepConfig = true;
  push.DBName = "";
  auto r = m.Clone(kCtx, alice(), push);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->message(),
              ::testing::StartsWith("copy files (rsync required for push-to-live): "));
  auto lines = wpLines(run);
  EXPECT_THAT(lines[1], HasSubstr("--exclude=wp-config.php"));
  EXPECT_THAT(lines.back(),
              ::testing::StartsWith("/usr/bin/rm -f /home/alice/tmp/quillmar-clone-"));
  EXPECT_EQ(lines.size(), 3u);

  // A staging copy falls back to cp; a failed import still removes the dump.
  run.clear_calls();
  onWP(run, {"db", "import"}, Reply{"", "Error: import broke", 1});
  auto s = m.Clone(kCtx, alice(), base);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->message(), "import db: import broke");
  EXPECT_EQ(s.value, "Copied files\n");
  lines = wpLines(run);
  EXPECT_EQ(lines[2], "/usr/bin/cp -a /home/alice/public_html/. /home/alice/staging/");
  EXPECT_THAT(lines.back(),
              ::testing::StartsWith("/usr/bin/rm -f /home/alice/tmp/quillmar-clone-"));
}

}  // namespace
}  // namespace quillmar::wp

// The test binary is also the file manager's child: the account-side writes start
// /proc/self/exe with "fileop HOME".
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fileop") {
    quillmar::files::ChildMain(argv[2], std::cin, std::cout);
    return 0;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
