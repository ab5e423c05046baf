// Remi pools and caged masters: the rendered files, the files on disk and the systemctl commands
// as accounts gain and lose versions, and the real PHP-FPM and systemd checks of what is rendered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "execx/execx.h"
#include "php/internal.h"
#include "php/php.h"
#include "php/testing_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::php {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::RecordingRunner;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testns::Alice;
using testns::InPHPNamespace;

// Runs account records through the pool and unit code at three levels: rendered text against
// stored files, syncs on disk with a recording runner in place of systemctl, and real php-fpm and
// systemd-analyze checks. The sync tests change one account step by step and hand what SyncFPM or
// SyncCaged returns to apply or ApplyUnits, then compare the command lines. Steps build on the
// files that earlier steps left, so their order matters. Whatever writes system paths needs root
// and is skipped without it; rendering, names and the limit arithmetic run for any user.
const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

// The environment variable wins over the compiled-in directory, so a built test can be pointed at
// another source tree. Set but empty it still counts as set, and the path becomes relative to the
// working directory.
fs::path testdata() {
  const char* s = std::getenv("QUILLMAR_SOURCE_DIR");
  return fs::path(s != nullptr ? s : QUILLMAR_TEST_SOURCE_DIR) / "src/php/testdata";
}

// An account with a bit of everything: a site on another version, owner values (one capped, one
// refused), a node value outside the owner table and one holding a quote.
model::Account goldenAccount() {
  // The uid is fixed here because the rendered unit depends on it: a different number would no
  // longer match the stored file.
  model::Account a = Alice();
  a.uid = 1001;
  a.php_version = "8.3";
  a.limits.php_workers = 4;
  a.limits.memory_mb = 256;
  // With memory_mb at 256, the 512M asked for is the capped value, and open_basedir is the refused
  // one.
  a.php_ini = {{"memory_limit", "512M"}, {"display_errors", "On"}, {"open_basedir", "/"}};
  // The account itself is on 8.3 and this site on 8.2, so a sync of this record has to produce two
  // pools or two units.
  a.sites = {{.domain = "example.com", .php_version = "8.2"}};
  return a;
}

model::NodeSettings goldenSettings() {
  model::NodeSettings s;
  s.php_versions = {"8.2", "8.3"};
  s.php_ini = {{"opcache.enable", "1"}, {"error_prepend_string", "a\"b"}};
  // The uneven blanks around "mail" are deliberate input: the stored files fix how the list comes
  // out.
  s.disable_functions = "exec, mail ,system";
  return s;
}

// The comparison is byte for byte, so a change in rendering, even of a blank, needs new stored
// files. Between them the three entries cover both versions of the account: 8.3 for the Remi pool,
// 8.2 for the caged pair.
TEST(Render, GoldenFiles) {
  model::Account caged = goldenAccount();
  caged.caged = true;
  caged.php_exec = true;
  const std::pair<std::string, std::string> files[] = {
      {"remi-pool.conf", RenderFPMPool("8.3", "nginx", goldenAccount(), goldenSettings())},
      {"caged-fpm.conf", RenderCagedFPM("8.2", caged, goldenSettings())},
      {"caged-unit.service", RenderUnit("8.2", "nginx", caged)},
  };
  for (const auto& [name, got] : files) {
    const fs::path want = testdata() / name;
    // Any value of the variable, even an empty one, rewrites the stored files and skips the
    // comparison, so such a run proves nothing; a second run without it does the checking.
    if (std::getenv("QUILLMAR_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(want) << got;
      continue;
    }
    EXPECT_EQ(got, read_file(want)) << name;
  }
}

// Zero and negative worker counts both fall back to 10, while 3 is kept. The newline at the end of
// each expected line matters: without it "= 3" would also be found in "= 30".
TEST(Render, WorkersDefaultToTen) {
  for (auto [workers, line] : {std::pair{0, "pm.max_children = 10\n"},
                               {-2, "pm.max_children = 10\n"},
                               {3, "pm.max_children = 3\n"}}) {
    model::Account a = Alice();
    a.limits.php_workers = workers;
    EXPECT_NE(RenderFPMPool("8.2", "nginx", a, {}).find(line), std::string::npos) << workers;
  }
}

// The dotted version loses its dot in paths, units and program names: "8.3" becomes php83.
TEST(Names, PathsUnitsAndLookups) {
  model::Account a = Alice();
  EXPECT_EQ(FPMPoolDir("8.3"), "/etc/opt/remi/php83/php-fpm.d");
  EXPECT_EQ(FPMPoolPath("8.3", "alice"), "/etc/opt/remi/php83/php-fpm.d/alice.conf");
  EXPECT_EQ(FPMService("7.4"), "php74-php-fpm");
  EXPECT_EQ(FPMSlowLog("8.3", "alice"), "/var/log/quillmar/php-slow/alice-php83.log");
  EXPECT_EQ(Socket("8.3", a), "/var/opt/remi/php83/run/php-fpm/alice.sock");
  EXPECT_EQ(LSPHPPath("8.3", a), "/usr/local/lsws/lsphp83/bin/lsphp");
  // Only the flag changes, yet the same two look-ups must now answer with the caged names.
  a.caged = true;
  EXPECT_EQ(Socket("8.3", a), "/run/quillmar-fpm-web/alice/php83.sock");
  EXPECT_EQ(LSPHPPath("8.3", a), "/usr/local/sbin/quillmar-lsphp83");
  EXPECT_EQ(CagedUnit("8.3", "alice"), "quillmar-fpm-alice-php83.service");
  EXPECT_EQ(internal::cagedConf("8.3", "alice"), "/etc/quillmar/fpm/alice/php83.conf");

  using P = std::pair<std::string, std::string>;
  // A unit name splits into the user and the two version characters without a dot; the prefix and
  // the ".service" ending may both be absent.
  EXPECT_EQ(internal::splitUnit("quillmar-fpm-alice-php83.service"), P("alice", "83"));
  EXPECT_EQ(internal::splitUnit("alice-php83"), P("alice", "83"));
  // An empty pair means the name was refused. The four refusals are a user part that itself ends
  // in "-php", a version of one digit, an empty user and a capital letter in the user.
  EXPECT_EQ(internal::splitUnit("quillmar-fpm-a-php-php83.service"), P());
  EXPECT_EQ(internal::splitUnit("quillmar-fpm-alice-php8.service"), P());
  EXPECT_EQ(internal::splitUnit("quillmar-fpm--php83.service"), P());
  EXPECT_EQ(internal::splitUnit("quillmar-fpm-Alice-php83.service"), P());
}

// The pools of one account through a series of changes, each with the pool files it leaves and
// the commands apply runs.
TEST(RemiPools, FilesAndServicesAsTheAccountChanges) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  InPHPNamespace([] {
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    model::NodeSettings s;
    s.php_versions = {"8.2", "8.3"};
    model::Account a = Alice();

    // One change and its expected outcome. The change edits the shared account before the sync, so
    // edits add up from step to step; changed is what SyncFPM must return, and commands is the
    // exact, ordered list that apply must run for it.
    struct Step {
      std::string name;
      std::function<void()> change;
      SyncMode mode;
      bool restart;
      VersionSet changed;
      std::vector<std::string> commands;
    };
    const std::string bob_pool = FPMPoolPath("8.3", "bob");
    const Step steps[] = {
        {"first sync",
         [] {},
         SyncMode::WriteAndRemove,
         false,
         {"8.2"},
         // A version's first pools bring its open-file limit: the service starts again.
         {"systemctl daemon-reload", "systemctl enable php82-php-fpm",
          "systemctl restart php82-php-fpm"}},
        {"unchanged", [] {}, SyncMode::WriteAndRemove, false, {}, {}},
        {"a site on a version the node does not offer",
         [&] { a.sites = {{.domain = "a.example", .php_version = "7.4"}}; },
         SyncMode::WriteAndRemove,
         false,
         {"7.4"},
         {"systemctl daemon-reload", "systemctl enable php74-php-fpm",
          "systemctl restart php74-php-fpm"}},
        {"the account moves to 8.3, only writing",
         [&] {
           // Moving to 8.3 and dropping the 7.4 site makes two pools unwanted at once. WriteOnly
           // leaves both on disk beside the new one, and the RemoveOnly step after it must report
           // them as 7.4 and 8.2.
           a.php_version = "8.3";
           a.sites.clear();
         },
         SyncMode::WriteOnly,
         false,
         {"8.3"},
         {"systemctl daemon-reload", "systemctl enable php83-php-fpm",
          "systemctl restart php83-php-fpm"}},
        // The 7.4 pool, no longer wanted and of a version the settings do not list, goes too.
        {"then removing",
         [] {},
         SyncMode::RemoveOnly,
         false,
         {"7.4", "8.2"},
         {"systemctl disable --now php74-php-fpm", "systemctl reset-failed php74-php-fpm",
          "systemctl disable --now php82-php-fpm", "systemctl reset-failed php82-php-fpm"}},
        {"ini change with restart",
         [&] {
           // The number of pools stays at one, so the open-file limit stays too and no
           // daemon-reload is expected. It is the restart flag that turns the usual reload into a
           // restart.
           a.php_ini = {{"display_errors", "On"}};
         },
         SyncMode::WriteAndRemove,
         true,
         {"8.3"},
         {"systemctl enable php83-php-fpm", "systemctl restart php83-php-fpm"}},
        {"suspended while another account keeps 8.3 busy",
         [&] {
           // Suspension leaves the account without wanted pools, so its 8.3 file goes. Bob's file
           // keeps the version in use, and apply must reload the service instead of disabling it.
           a.suspended = true;
           // A failing ASSERT here leaves only this lambda; the loop would go on and the step's
           // own checks would then run.
           ASSERT_TRUE(env.WriteFile(bob_pool, "[bob]\n", 0644).ok());
         },
         SyncMode::WriteAndRemove,
         false,
         {"8.3"},
         {"systemctl enable php83-php-fpm", "systemctl reload-or-restart php83-php-fpm"}},
    };
    // A slow-log directory someone loosened is root's alone again after a sync.
    fs::create_directories("/var/log/quillmar/php-slow");
    // Mode and owner are both wrong on purpose; the lstat after the loop checks that the syncs put
    // both right.
    fs::permissions("/var/log/quillmar/php-slow", fs::perms(0777));
    ASSERT_EQ(::chown("/var/log/quillmar/php-slow", testns::kUID, testns::kUID), 0);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      // Forgets the commands of the step before, so that the comparison below sees this step
      // alone.
      run.clear_calls();
      auto changed = m.SyncFPM("nginx", true, step.mode, a, s);
      ASSERT_TRUE(changed.ok()) << changed.error().message();
      EXPECT_EQ(*changed, step.changed);
      // The unchanged step passes an empty set here, and apply must then run no command at all.
      ASSERT_TRUE(m.apply(bg(), *changed, step.restart).ok());
      EXPECT_EQ(run.argv_lines(), step.commands);
    }
    EXPECT_FALSE(fs::exists(FPMPoolPath("8.3", "alice")));
    EXPECT_TRUE(fs::exists(bob_pool));
    struct stat st {};
    // lstat describes the entry itself, so a link put in the directory's place would not pass for
    // it. The 07777 mask also lets a stray set-id or sticky bit fail the comparison.
    ASSERT_EQ(::lstat("/var/log/quillmar/php-slow", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(fs::status(bob_pool).permissions(), fs::perms(0644));

    // Unwanted (the flavour without PHP-FPM) removes; a bad version ends the sync.
    a.suspended = false;
    // Lifting the suspension writes the 8.3 pool again, which gives the unwanted sync below
    // something to remove.
    ASSERT_TRUE(m.SyncFPM("nginx", true, SyncMode::WriteAndRemove, a, s).ok());
    EXPECT_EQ(*m.SyncFPM("nginx", false, SyncMode::WriteAndRemove, a, s), VersionSet{"8.3"});
    // "83" is the form used in paths, not in settings, and has to be refused as it stands.
    s.php_versions.push_back("83");
    auto bad = m.SyncFPM("nginx", true, SyncMode::WriteAndRemove, a, s);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid php version \"83\": give major.minor from 5.0 to 9.9, such as \"8.3\"");

    // RemoveAll skips what is not a version, and takes the slow logs with the pools.
    ASSERT_TRUE(env.WriteFile(FPMPoolPath("8.2", "alice"), "x", 0644).ok());
    ASSERT_TRUE(env.WriteFile(FPMSlowLog("8.2", "alice"), "slow", 0600).ok());
    ASSERT_TRUE(env.WriteFile(FPMSlowLog("8.2", "bob"), "slow", 0600).ok());
    // The 8.3 pool counted here was written by the failed sync above before it stopped at "83":
    // the unwanted sync had already removed the earlier one. Only 8.2 was put on disk by hand.
    EXPECT_EQ(*m.RemoveAll("alice", {"8.2", "x", "8.3"}), (VersionSet{"8.2", "8.3"}));
    EXPECT_FALSE(fs::exists(FPMSlowLog("8.2", "alice")));
    EXPECT_TRUE(fs::exists(FPMSlowLog("8.2", "bob")));

    // Settings that list no version (a new node): the suspended account's pool is found on disk
    // and removed all the same.
    ASSERT_TRUE(env.WriteFile(FPMPoolPath("8.2", "alice"), "x", 0644).ok());
    a.suspended = true;
    EXPECT_EQ(*m.SyncFPM("nginx", true, SyncMode::WriteAndRemove, a, model::NodeSettings{}),
              VersionSet{"8.2"});
    EXPECT_FALSE(fs::exists(FPMPoolPath("8.2", "alice")));
    EXPECT_TRUE(fs::exists(bob_pool));
    a.suspended = false;

    // Failures are gathered; every version is handled.
    run.clear_calls();
    // The two replies make both branches of apply fail: disable for 8.2, which has no pools left,
    // and enable for 8.3, where bob's pool remains.
    run.on("systemctl", {"disable"}, Reply{"", "Unit php82-php-fpm.service not loaded.", 5});
    run.on("systemctl", {"enable"}, Reply{"", "boom", 1});
    auto r = m.apply(bg(), {"8.2", "8.3"}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "php-fpm reload: systemctl: exit status 5: Unit php82-php-fpm.service not loaded.; "
              "systemctl: exit status 1: boom");
    // Two commands for each version: disable and reset-failed, then enable and reload-or-restart.
    // A failed first command must not hold back the second.
    EXPECT_EQ(run.argv_lines().size(), 4u);
  });
}

// A version keeps its service while its pool directory holds a "*.conf" entry; nothing else
// counts as a pool.
TEST(RemiPools, ApplyKeepsAVersionOnlyForPoolFiles) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  InPHPNamespace([] {
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    const std::string dir = FPMPoolDir("8.2");
    // The names put in the pool directory, and whether apply must take the version as having
    // pools.
    struct Case {
      std::vector<std::string> entries;
      bool pools;
    };
    // The second case gathers near misses: hidden names, a bare "conf", and names with more after
    // ".conf". A dot inside the name, as in "a.b.conf", does no harm.
    const Case cases[] = {
        {{}, false},
        {{".conf", ".alice.conf", "www.conf.rpmsave", "conf", "alice.confx"}, false},
        {{"www.conf.rpmsave", "alice.conf"}, true},
        {{"a.b.conf"}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.entries));
      // The directory is made anew for each case, so a pool file of an earlier case cannot keep
      // the version alive.
      fs::remove_all(dir);
      fs::create_directories(dir);
      for (const auto& e : c.entries) std::ofstream(dir + "/" + e) << "[x]\n";
      run.clear_calls();
      ASSERT_TRUE(m.apply(bg(), {"8.2"}, false).ok());
      const auto lines = run.argv_lines();
      const std::string want =
          c.pools ? "systemctl enable php82-php-fpm" : "systemctl disable --now php82-php-fpm";
      // Looks for the one telling command anywhere in the list, because the first case with pools
      // also sets the open-file limit and so runs more commands than the next one.
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
    }
  });
}

// The open-file limit a version's service gets follows its pools, and a new limit restarts it
// once; the same limit again is only a reload.
TEST(RemiPools, OpenFileLimitFollowsThePools) {
  // 1792 pools are the most that 8192 files serve; one more doubles the limit to 16384. 10000
  // pools need three doublings, 65536.
  const std::pair<std::size_t, std::uint64_t> limits[] = {
      {0, 8192}, {1, 8192}, {1792, 8192}, {1793, 16384}, {10000, 65536}};
  for (auto [pools, limit] : limits) EXPECT_EQ(FPMOpenFileLimit(pools), limit) << pools;

  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  InPHPNamespace([] {
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    const std::string dir = FPMPoolDir("8.2");
    fs::create_directories(dir);
    // Writes pool files numbered from up to, but not including, to, so calls with adjoining ranges
    // never write the same name twice.
    auto pools = [&](int from, int to) {
      for (int i = from; i < to; ++i) std::ofstream(fmt::format("{}/u{}.conf", dir, i)) << "[x]\n";
    };
    // more is the number of pools added, not the total; limit is the value the drop-in must hold
    // afterwards.
    struct Step {
      int more;
      std::string limit;
      std::vector<std::string> commands;
    };
    // The totals are 1, 1792 and 1793, the two sides of the first doubling. A changed drop-in
    // needs a daemon-reload before systemd knows it and a restart before the running service gets
    // the new limit; an unchanged one needs neither.
    const Step steps[] = {
        {1,
         "8192",
         {"systemctl daemon-reload", "systemctl enable php82-php-fpm",
          "systemctl restart php82-php-fpm"}},
        {1791,
         "8192",
         {"systemctl enable php82-php-fpm", "systemctl reload-or-restart php82-php-fpm"}},
        {1,
         "16384",
         {"systemctl daemon-reload", "systemctl enable php82-php-fpm",
          "systemctl restart php82-php-fpm"}},
    };
    int have = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(have + step.more);
      pools(have, have + step.more);
      have += step.more;
      run.clear_calls();
      ASSERT_TRUE(m.apply(bg(), {"8.2"}, false).ok());
      EXPECT_EQ(run.argv_lines(), step.commands);
      auto text = sys::ReadFile(FPMLimitsDropIn("8.2"), 4096);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, "[Service]\nLimitNOFILE=" + step.limit + "\n");
    }
  });
}

// Follows one caged account from its first unit to the unit's deletion. SyncCaged writes files and
// returns the pending work, and ApplyUnits runs it, so both are called for each step and only the
// resulting commands are compared.
TEST(CagedMasters, UnitsAsTheAccountChanges) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  InPHPNamespace([] {
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    model::NodeSettings s;
    s.php_versions = {"8.2"};
    model::Account a = Alice();
    a.caged = true;
    const std::string unit = "quillmar-fpm-alice-php82.service";

    struct Step {
      std::string name;
      std::function<void()> change;
      std::vector<std::string> commands;
    };
    // The kind of change decides the commands: a new unit file is restarted after a daemon-reload,
    // a new configuration alone is reloaded, and unchanged files only make sure the unit runs. On
    // removal the daemon-reload comes last, once the unit has been stopped and its file is gone.
    const Step steps[] = {
        {"first sync",
         [] {},
         {"systemctl daemon-reload", "systemctl enable " + unit, "systemctl restart " + unit}},
        {"unchanged: made sure to run", [] {}, {"systemctl enable --now " + unit}},
        {"only ini values: reloaded",
         [&] {
           // This value goes into the master's configuration and not into the unit file, which is
           // why no daemon-reload is expected.
           a.php_ini = {{"max_input_vars", "2000"}};
         },
         {"systemctl enable " + unit, "systemctl reload-or-restart " + unit}},
        {"uid changes the unit: restarted",
         [&] { a.uid = testns::kUID + 1; },
         {"systemctl daemon-reload", "systemctl enable " + unit, "systemctl restart " + unit}},
        {"cage cleared: stopped and deleted",
         [&] { a.caged = false; },
         {"systemctl disable --now " + unit, "systemctl reset-failed " + unit,
          "systemctl daemon-reload"}},
        {"nothing left to stop", [] {}, {}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      run.clear_calls();
      auto units = m.SyncCaged("nginx", true, SyncMode::WriteAndRemove, a, s);
      ASSERT_TRUE(units.ok()) << units.error().message();
      ASSERT_TRUE(m.ApplyUnits(bg(), *units).ok());
      EXPECT_EQ(run.argv_lines(), step.commands);
    }
    EXPECT_FALSE(fs::exists("/etc/systemd/system/" + unit));
    EXPECT_FALSE(fs::exists("/etc/quillmar/fpm/alice/php82.conf"));

    // Suspension and a flavour without PHP-FPM stop the units too.
    a.caged = true;
    // Writes the unit file again. The work returned by this and the next calls is not applied, so
    // the file is still there for each check that expects it in StopUnits.
    ASSERT_TRUE(m.SyncCaged("nginx", true, SyncMode::WriteAndRemove, a, s).ok());
    EXPECT_EQ(fs::status("/etc/systemd/system/" + unit).permissions(), fs::perms(0644));
    a.suspended = true;
    // WriteOnly must not name the unit, though the suspended account no longer wants it; the same
    // sync in WriteAndRemove does.
    EXPECT_THAT(m.SyncCaged("nginx", true, SyncMode::WriteOnly, a, s)->StopUnits, IsEmpty());
    EXPECT_THAT(m.SyncCaged("nginx", true, SyncMode::WriteAndRemove, a, s)->StopUnits,
                ElementsAre(unit));
    a.suspended = false;
    EXPECT_THAT(m.SyncCaged("nginx", false, SyncMode::WriteAndRemove, a, s)->StopUnits,
                ElementsAre(unit));

    // Stray unit files: a version part of three characters is not the account's; two characters
    // that are no version fail the sync and are skipped by the removal.
    ASSERT_TRUE(
        env.WriteFile("/etc/systemd/system/quillmar-fpm-alice-php835.service", "x", 0644).ok());
    // The answer is in the dotted form: "82" from the file name becomes "8.2", and the three
    // characters of php835 are passed over.
    EXPECT_THAT(internal::globUnits("alice"), ElementsAre("8.2"));
    ASSERT_TRUE(
        env.WriteFile("/etc/systemd/system/quillmar-fpm-alice-phpab.service", "x", 0644).ok());
    auto bad = m.SyncCaged("nginx", true, SyncMode::WriteAndRemove, a, s);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "invalid php version \"a.b\": give major.minor from 5.0 to 9.9, such as \"8.3\"");
    // Listed versions and those on disk are joined: 7.4 has no unit file and is still named, 8.2
    // comes from the disk alone, and "zz" is dropped without an error.
    Units removal = m.RemoveCaged("alice", {"7.4", "zz"});
    EXPECT_THAT(removal.StopUnits, ElementsAre("quillmar-fpm-alice-php74.service", unit));
    ASSERT_TRUE(m.ApplyUnits(bg(), removal).ok());
    EXPECT_FALSE(fs::exists("/etc/systemd/system/" + unit));
    EXPECT_TRUE(fs::exists("/etc/systemd/system/quillmar-fpm-alice-phpab.service"));
    EXPECT_TRUE(fs::exists("/etc/systemd/system/quillmar-fpm-alice-php835.service"));

    // Failed commands are gathered into one message; every step still runs.
    ASSERT_TRUE(env.WriteFile("/etc/systemd/system/" + unit, "x", 0644).ok());
    // Neither record sets DaemonReload. The daemon-reload expected below follows from the stopped
    // unit, whose file is deleted.
    Units merged;
    merged.StopUnits = {unit};
    Units more;
    more.StartUnits = {"quillmar-fpm-bob-php83.service"};
    merged.Merge(more);
    run.clear_calls();
    // Only disable and daemon-reload are made to fail, so the message must hold just these two, in
    // the order they ran, while reset-failed and the final start still take place.
    run.on("systemctl", {"disable"}, Reply{"", "nope", 1});
    run.on("systemctl", {"daemon-reload"}, Reply{"", "no bus", 1});
    auto r = m.ApplyUnits(bg(), merged);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "caged php-fpm: systemctl: exit status 1: nope; systemctl: exit status 1: no bus");
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("systemctl disable --now " + unit, "systemctl reset-failed " + unit,
                            "systemctl daemon-reload",
                            "systemctl enable --now quillmar-fpm-bob-php83.service"));
  });
}

// What is rendered passes PHP-FPM's own configuration test and systemd's unit check.
TEST(RealChecks, PoolsAndUnitsPassPhpFpmAndSystemd) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!testns::have("/usr/sbin/php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (!testns::have("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  InPHPNamespace([] {
    // Runs real programs instead of recording them. Nothing here calls apply or ApplyUnits, so no
    // service is touched.
    execx::OS os;
    sys::Env env(os);
    Manager m(env);
    model::NodeSettings s = goldenSettings();
    model::Account plain = goldenAccount();
    plain.uid = testns::kUID;
    // The operators in this value and the slashes in the time zone have to get through PHP-FPM's
    // own parser, which the text comparisons above cannot show.
    plain.php_ini["error_reporting"] = "E_ALL & ~E_DEPRECATED";
    plain.php_ini["date.timezone"] = "America/Argentina/Buenos_Aires";
    // Copied after the uid and the ini values are set, so both flavours are checked with the same
    // input.
    model::Account caged = plain;
    caged.caged = true;
    caged.php_exec = true;

    // With -t php-fpm only reads and checks the file named by -y. The error is dereferenced in the
    // streamed message, which gtest evaluates only when the check fails.
    auto test = [&](const std::string& conf, int uid) {
      auto o = os.Run(bg(), {.Name = "php-fpm8.2", .Args = {"-t", "-y", conf}, .UID = uid});
      EXPECT_TRUE(o.ok()) << conf << ": " << o.error->message() << "\n" << read_file(conf);
    };
    // Remi pools, wrapped in a minimal [global] section.
    ASSERT_TRUE(m.SyncFPM("www-data", true, SyncMode::WriteAndRemove, plain, s).ok());
    // The 8.2 program checks the pools of both versions, so an installed 8.3 is not needed.
    for (const char* v : {"8.2", "8.3"}) {
      const std::string wrapped = std::string("/run/pool-") + v + ".conf";
      // The temporary stream closes at the end of the statement, so the wrapped file is complete
      // before php-fpm opens it.
      std::ofstream(wrapped) << "[global]\nerror_log = /run/fpm-test.log\n"
                             << read_file(FPMPoolPath(v, "alice"));
      test(wrapped, 0);
    }
    // The caged master's configuration as the cage shows it, tested as the account.
    auto units = m.SyncCaged("www-data", true, SyncMode::WriteAndRemove, caged, s);
    ASSERT_TRUE(units.ok()) << units.error().message();
    ::mkdir("/run/php-fpm", 0755);
    (void)::chown("/run/php-fpm", testns::kUID, testns::kUID);
    for (const char* nn : {"82", "83"}) {
      // No wrapper is needed here: the caged file is a whole configuration, tested under the
      // account's uid instead of root's.
      test(std::string("/etc/quillmar/fpm/alice/php") + nn + ".conf", testns::kUID);
    }

    // The units, with a stand-in for the cage launcher.
    std::ofstream("/usr/local/sbin/quillmar-cage") << "#!/bin/sh\n";
    fs::permissions("/usr/local/sbin/quillmar-cage", fs::perms(0755));
    for (const auto& unit : units->RestartUnits) {
      auto o = os.Run(
          bg(), {.Name = "systemd-analyze", .Args = {"verify", "/etc/systemd/system/" + unit}});
      EXPECT_TRUE(o.ok()) << unit << ": " << o.error->message();
    }
    // Guards the loop above, which would pass without checking anything if the set were empty. Two
    // units are due: 8.3 for the account and 8.2 for its site.
    EXPECT_EQ(units->RestartUnits.size(), 2u);
  });
}

}  // namespace
}  // namespace quillmar::php
