/*
 * Exercises the conversion task manager end to end: archives are built on the fly, handed to a
 * real manager in a temporary directory, and the outcome is read back through its status calls,
 * its task files and the unpacked tree. Since starting a task returns before the work is done, the
 * tests poll the status until it has left the running states, and only then check state, log and
 * manifest. A second manager on the same task directory plays the restarted agent. Parts that need
 * mounts, a MariaDB server or a source server with SSH run in mount namespaces or against shared
 * test servers, and the fixtures skip when such a server is not available.
 */
#include "cpmove/tasks.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "model/model.h"
#include "mysql/import.h"
#include "mysql/mysql.h"
#include "pkgacct/pkgacct.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/archive_builder.h"
#include "testing/fake_source_server.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::cpmove {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveMember;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both ids are UUIDs in lower case, the form the manager takes as a task id. The same UUID in
// capitals serves further down as an id that must be refused.
constexpr const char* kID = "0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b";
constexpr const char* kID2 = "1c6f7d2b-4a3e-4d5f-8b2c-3d4e5f6a7b8c";

TEST(Helpers, SizesAndLines) {
  // The unit is picked before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // 1023.999 is printed as 1024.0. INT64_MAX is likewise a hair under 8 EiB and rounds up to 8.0.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},        {512, "512 B"},          {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {3LL << 30, "3.0 GiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(internal::Human(n), want) << n;

  // Trailing blank lines are trimmed before the last line is taken, so the answer is "b" and not
  // an empty string. Output made of white space alone leaves nothing, and then the error's own
  // text is used.
  EXPECT_EQ(internal::LastLine(" a\nb\n\n", base::Error("x")), "b");
  EXPECT_EQ(internal::LastLine(" \n", base::Error("exit status 1")), "exit status 1");
  // Seven lines with a limit of five give six entries: the five lines and a note counting the
  // other 7 - 5 = 2. With no more lines than the limit there is no note.
  EXPECT_THAT(internal::FirstLines("1\n2\n3\n4\n5\n6\n7", 5),
              ElementsAre("1", "2", "3", "4", "5", "… and 2 more"));
  EXPECT_THAT(internal::FirstLines("1\n2", 5), ElementsAre("1", "2"));
}

// An account of the layout writer's, the way a backup packs it.
std::string writeLayoutArchive(testing::TempDir& dir, const std::string& into) {
  // The layout comes from the project's own account packer, the dump and the page are added to the
  // finished layout, and the tar program packs the result. The analysis is thus tested against an
  // archive that its own test helper did not write member by member.
  pkgacct::PackInput in;
  in.Account.username = "shopu";
  in.Account.uid = 4321;
  in.Account.home = "/home/shopu";
  in.Account.sites = {{.domain = "p.example", .docroot = "public_html"}};
  in.Manifest.primary_domain = "p.example";
  in.Databases = {"shopu_db"};
  // The hash and the grant here are what the analysis must find again as the credentials of
  // shopu_a. In the grant the underscore is escaped because a bare one is a wildcard in a database
  // pattern; the doubled backslash is C++ spelling for a single one.
  in.UsersSQL =
      "CREATE OR REPLACE USER `shopu_a`@`localhost` IDENTIFIED BY PASSWORD "
      "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
      "GRANT ALL PRIVILEGES ON `shopu\\_db`.* TO `shopu_a`@`localhost`;\n";
  in.DBUsers = pkgacct::ParseUsers(in.UsersSQL);
  in.FTPPasswd = "up@p.example:$6$up:4321:4321::/home/shopu/./public_html/::::::::::::\n";
  // The directory name becomes the archive's single top directory, since tar is started one level
  // above it. The analysis later has to look one level below the unpacking directory to find cp/.
  const std::string stage = dir.sub("src/cpmove-shopu");
  EXPECT_TRUE(pkgacct::Write(stage, stage + "/homedir", in).ok());
  dir.write("src/cpmove-shopu/mysql/shopu_db.sql", "CREATE TABLE t (id INT);\n");
  dir.write("src/cpmove-shopu/homedir/public_html/index.php", "<?php echo 1;\n");
  execx::OS os;
  auto r = os.Run(base::Context::background(),
                  {.Name = "tar", .Args = {"-C", dir.sub("src"), "-czf", into, "cpmove-shopu"}});
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
  return into;
}

// Runs a manager without a database on a temporary home, so it covers analysis and task keeping
// but no database stage. Each test gets its own directory, store and manager.
class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.sub("home"));
    // The manager keeps a reference to the store, not a copy, so the store has to be open before
    // the manager is built.
    store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    manager = std::make_unique<Manager>(*store, nullptr, options());
  }
  // The staging directory lies inside the home, as it does with the default options. Tests that
  // need another setting, such as a logger, start from these options and build a new manager.
  Options options() {
    Options o;
    o.tasks_dir = dir.sub("tasks");
    o.home = dir.sub("home");
    o.staging = dir.sub("home/.quillmar-cpmove");
    return o;
  }
  // The task once it has stopped running.
  TaskStatus waitFor(const std::string& id) {
    // Asks with the manifest flag set, so the status returned carries the manifest. 600 looks 50
    // ms apart allow about 30 seconds; after that the test is marked failed and an empty status
    // comes back, whose empty state also fails the caller's check. The state "restoring" counts as
    // ended here, because these tests start analyses only.
    for (int i = 0; i < 600; ++i) {
      auto s = manager->Status({id}, true, "");
      if (s.size() == 1 && s[0].state != "queued" && s[0].state != "analyzing") return s[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << id << " still running";
    return {};
  }
  void putArchive(const std::string& name, const std::vector<ArchiveMember>& members) {
    testing::write_archive(dir.sub("home/" + name), "tgz", members);
  }

  // The order of the members matters at the end of a test: they are destroyed from the last to the
  // first, so the manager waits for its background tasks while the store and the directory those
  // tasks use still exist.
  testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> manager;
};

TEST_F(TasksTest, AnalysesAnUploadedArchive) {
  // The process log: one record per task line, each with one message.
  std::vector<std::string> logged;
  // The callback appends from whatever thread logs, without a lock, so the vector must not be read
  // before the manager has been destroyed at the end of the test.
  base::Logger logger([&](std::string_view line) { logged.emplace_back(line); });
  Options o = options();
  o.log = &logger;
  manager = std::make_unique<Manager>(*store, nullptr, o);
  writeLayoutArchive(dir, dir.sub("home/cpmove-shopu.tar.gz"));
  auto started = manager->Analyze(kID, "cpmove-shopu.tar.gz");
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The answer describes the task as it was recorded, not its outcome. Problems in the content of
  // the archive show up later, in the task's state.
  EXPECT_EQ(started->state, "queued");
  TaskStatus t = waitFor(kID);
  ASSERT_EQ(t.state, "analyzed") << t.error;
  EXPECT_EQ(t.step, "Ready to restore");
  EXPECT_EQ(t.percent, 100);
  ASSERT_TRUE(t.manifest.has_value());
  EXPECT_EQ(t.manifest->username, "shopu");
  EXPECT_THAT(t.log, Contains(HasSubstr("  Unpacking cpmove-shopu.tar.gz (")));
  EXPECT_THAT(t.log, Contains(HasSubstr(
                         "  Found account shopu (p.example): 1 site(s), 1 database(s), 0 "
                         "mailbox(es), 1 FTP account(s), 0 cron job(s), 0 DNS zone(s), 0 SSL "
                         "certificate(s), home ")));
  // A second call for a task that is already analysed only reports its state. Had it started the
  // work again, the answer would have been "queued".
  EXPECT_EQ(manager->Analyze(kID, "cpmove-shopu.tar.gz")->state, "analyzed");

  // The credentials travel beside the manifest, not in it.
  const std::string staged = dir.sub("home/.quillmar-cpmove/" + std::string(kID));
  const std::string text = testing::read_file(staged + "/manifest.json");
  // In the staged file the credentials are two maps keyed by login name: a database user maps to
  // its hash and the authentication plugin, an FTP login to its hash alone.
  EXPECT_THAT(text,
              HasSubstr(R"("db_hashes":{"shopu_a":["*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19",)"
                        R"("mysql_native_password"]},"ftp_hashes":{"up@p.example":"$6$up"}})"));
  // Reading the manifest through the manager joins the two maps to the users and logins again, so
  // that a restore finds each hash in the record it belongs to.
  auto m = manager->ReadManifest(kID);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->db_users.at(0).hash, "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19");
  EXPECT_EQ(m->ftp.at(0).hash, "$6$up");
  // The status goes to the controller, so it must not carry the credentials, even though it holds
  // the manifest. The text searched for is the beginning of the database user's hash.
  EXPECT_THAT(json::encode(t), Not(HasSubstr("2470C0")));
  EXPECT_EQ(testing::read_file(staged + "/x/cpmove-shopu/homedir/public_html/index.php"),
            "<?php echo 1;\n");

  // The task file: whole, private, and no temporary file beside it.
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("tasks/" + std::string(kID) + ".json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits besides the nine permission bits, so the comparison
  // proves that the owner may read and write and that no other bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir.sub("tasks/" + std::string(kID) + ".json.tmp")));
  // Decoding the file into a Task shows fields the status leaves out, such as root. It names the
  // directory that holds cp/, here one level below x, and a restore started later depends on it.
  Task saved;
  ASSERT_TRUE(
      json::decode(testing::read_file(dir.sub("tasks/" + std::string(kID) + ".json")), saved).ok());
  EXPECT_EQ(saved.state, "analyzed");
  EXPECT_EQ(saved.root, staged + "/x/cpmove-shopu");

  auto list = manager->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->archives.size(), 1u);
  EXPECT_EQ(list->archives[0].file, "cpmove-shopu.tar.gz");
  EXPECT_GT(list->free_bytes, 0);
  ASSERT_EQ(list->tasks.size(), 1u);
  // The list shows its tasks without their manifests; a caller who wants one asks for it through
  // Status.
  EXPECT_FALSE(list->tasks[0].manifest.has_value());

  EXPECT_EQ(manager->Cleanup("nope").error().message(), "invalid task id");
  ASSERT_TRUE(manager->Cleanup(kID).ok());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(dir.sub("tasks/" + std::string(kID) + ".json")));
  EXPECT_THAT(manager->Status({}, false, ""), IsEmpty());
  // Forgetting an id that no task has is a success, so a caller may repeat a cleanup. The call
  // before the successful one shows that a malformed id is an error instead.
  EXPECT_TRUE(manager->Cleanup(kID2).ok());
  // Destroying the manager waits for its background tasks, so nothing appends to the logged lines
  // while they are read below. It also has to happen inside the test body: the manager belongs to
  // the fixture and would outlive the local logger it points to.
  manager.reset();
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged[0], HasSubstr(fmt::format(
                             R"("msg":"cpmove","id":"{}","line":"Unpacking cpmove-shopu)", kID)));
  // The first and the last place of the key are the same when a record holds it once. A task line
  // logged as a second message in the same record would make them differ.
  for (const auto& line : logged) {
    EXPECT_EQ(line.find("\"msg\":"), line.rfind("\"msg\":")) << line;
  }
}

TEST_F(TasksTest, RefusedBeforeATaskExists) {
  putArchive("cpmove-a.tar.gz", {{"cp/", 'd'}});
  fs::create_directory(dir.sub("home/cpmove-dir.tar.gz"));
  // The link leads to a valid archive in the same directory and is still refused, so the check
  // must look at the link itself and not at what it points to.
  fs::create_symlink(dir.sub("home/cpmove-a.tar.gz"), dir.sub("home/cpmove-link.tar.gz"));
  // These refusals are answers of the call itself, given before a task is recorded, which the
  // empty status below confirms. The first id is a well-formed UUID in capitals. The name cases
  // cover a path instead of a bare name, a wrong suffix and a missing file; the last two have a
  // proper name but are no regular file.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"0B5E6C1A-3F2D-4C4E-9A1B-2C3D4E5F6A7B", "cpmove-a.tar.gz"}, "invalid task id"},
      {{kID, "x/cpmove-a.tar.gz"}, "\"x/cpmove-a.tar.gz\" is not a cpmove*.tar.gz file name"},
      {{kID, "cpmove-a.tgz"}, "\"cpmove-a.tgz\" is not a cpmove*.tar.gz file name"},
      {{kID, "cpmove-b.tar.gz"}, "cpmove-b.tar.gz not found in " + dir.sub("home")},
      {{kID, "cpmove-link.tar.gz"}, "cpmove-link.tar.gz is not a regular file"},
      {{kID, "cpmove-dir.tar.gz"}, "cpmove-dir.tar.gz is not a regular file"},
  };
  for (const auto& [args, want] : cases) {
    auto r = manager->Analyze(args.first, args.second);
    ASSERT_FALSE(r.ok()) << args.second;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_THAT(manager->Status({}, false, ""), IsEmpty());
  auto list = manager->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->archives.size(), 1u);  // neither the link nor the directory
}

TEST_F(TasksTest, HostileArchivesEndWithTheirMessage) {
  const std::string outside = dir.sub("outside");
  // One member is enough to pass as an account: its place under cp/ marks the directory as the
  // root, and its two lines name the user and the main domain. The last case below is analysed on
  // this basis.
  const std::vector<ArchiveMember> account = {
      {"cpmove-bob/cp/bob", 'f', "USER=bob\nDNS=b.example\n"}};
  auto with = [&](std::vector<ArchiveMember> more) {
    more.insert(more.begin(), account.begin(), account.end());
    return more;
  };
  std::vector<ArchiveMember> many;
  // The loop includes its end value, so it makes 200,001 entries, one more than the limit. They
  // are directories, which have no content and keep the archive small.
  for (int i = 0; i <= 200000; ++i) many.push_back({fmt::format("d{}/", i), 'd'});
  std::string broken = testing::make_archive(
      "tgz", with({{"cpmove-bob/homedir/big", 'f', std::string(1 << 20, 'x')}}));
  // Cutting the compressed bytes in half keeps the gzip header but ends the stream early. The
  // error must therefore speak of a damaged archive and not of one that is not gzip, which the
  // first case covers.
  broken.resize(broken.size() / 2);

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: analysed
  } cases[] = {
      {"plain tar", testing::make_archive("tar", account),
       "the archive is not gzip: gzip: invalid header"},
      {"broken gzip", broken, "the archive is damaged: "},
      {"no cp/",
       testing::make_archive("tgz", {{"x/userdata/main", 'f', "main_domain: b.example\n"}}),
       "this is not a cPanel account archive (no cp/ directory found)"},
      {"200,001 entries", testing::make_archive("tgz", many),
       "the archive contains 200001 entries (limit 200000)"},
      {"traversal, links and pipes",
       testing::make_archive("tgz", with({{"../../outside/evil", 'f', "x"},
                                          {"/outside/abs", 'f', "x"},
                                          {"cpmove-bob/homedir/up", 'l', "../../../../outside"},
                                          {"cpmove-bob/homedir/abs", 'l', "/etc"},
                                          {"cpmove-bob/homedir/www", 'l', "public_html"},
                                          {"cpmove-bob/homedir/up/evil", 'f', "x"},
                                          {"cpmove-bob/homedir/fifo", 'p'}})),
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The id takes the counter before it grows and the file name takes it afterwards: the first
    // case has an id ending in 00 and the file cpmove-case1. The checks after the loop rely on
    // this: 03 is the archive with too many entries and 04 the one with links and pipes. Two
    // digits keep the last group of the UUID at twelve characters.
    const std::string id = fmt::format("0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a{:02}", n++);
    const std::string file = fmt::format("cpmove-case{}.tar.gz", n);
    dir.write("home/" + file, c.bytes);
    // Starting succeeds even for the archives that end in an error, because the call checks the
    // name and the kind of file, while the content is read in the background.
    ASSERT_TRUE(manager->Analyze(id, file).ok()) << c.name;
    TaskStatus t = waitFor(id);
    if (c.error.empty()) {
      EXPECT_EQ(t.state, "analyzed") << c.name << ": " << t.error;
    } else {
      EXPECT_EQ(t.state, "failed") << c.name;
      // Only the beginning is compared, because a message may go on with details from the
      // decompressor. The log line must carry the same text after its ERROR mark.
      EXPECT_THAT(t.error, ::testing::StartsWith(c.error)) << c.name;
      EXPECT_THAT(t.log, Contains(HasSubstr("  ERROR: " + c.error))) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(outside));
  const std::string home =
      dir.sub("home/.quillmar-cpmove/0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a04/x/cpmove-bob/homedir");
  // Links are kept as names, as tar keeps them; nothing is written through one.
  EXPECT_EQ(fs::read_symlink(home + "/up"), "../../../../outside");
  EXPECT_EQ(fs::read_symlink(home + "/abs"), "/etc");
  // Looks at the entry itself without following links, so this proves that no entry of that name
  // was made at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/fifo")));
  EXPECT_EQ(fs::read_symlink(home + "/www"), "public_html");
  auto hostile = manager->Status({"0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a04"}, true, "");
  ASSERT_EQ(hostile.size(), 1u);
  // The member up/evil has the kept link "up" on its path, so writing it would mean going through
  // the link. It is passed over and named in the log, and so is the pipe, while the analysis still
  // succeeds.
  EXPECT_THAT(hostile[0].log, Contains(HasSubstr("tar: cpmove-bob/homedir/up/evil: ")));
  EXPECT_THAT(hostile[0].log, Contains(HasSubstr("tar: cpmove-bob/homedir/fifo: ")));
  // The 200,001-entry archive was refused before anything was unpacked.
  EXPECT_TRUE(
      fs::is_empty(dir.sub("home/.quillmar-cpmove/0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a03/x")));
}

// An account's archive unpacks as tar unpacks it: a private folder stays private, a member
// stored twice keeps the later copy and the unpacking goes on to the databases, links are kept,
// and a member that cannot be made is named in the log and counted in the manifest's warnings.
TEST_F(TasksTest, UnpacksAsTarDoesAndNamesWhatItLost) {
  // The order of the members is the test. "blocked" comes first as a directory and then as a file,
  // which cannot take the directory's place and is the one loss. after.html and the dump follow
  // it, so finding them shows that the unpacking went on. index.html comes twice, and the second
  // content must win.
  putArchive("cpmove-permu.tar.gz",
             {{"cpmove-permu/cp/permu", 'f', "USER=permu\nDNS=p.example\n"},
              {"cpmove-permu/homedir/", 'd', "", 0711},
              {"cpmove-permu/homedir/private/", 'd', "", 0700},
              {"cpmove-permu/homedir/private/secret.txt", 'f', "s", 0644},
              {"cpmove-permu/homedir/.ssh/", 'd', "", 0700},
              {"cpmove-permu/homedir/public_html/index.html", 'f', "first"},
              {"cpmove-permu/homedir/public_html/index.html", 'f', "second"},
              {"cpmove-permu/homedir/public_html/media", 'l', "/home/esc/media"},
              {"cpmove-permu/homedir/public_html/rel", 'l', "index.html"},
              {"cpmove-permu/homedir/public_html/blocked/", 'd'},
              {"cpmove-permu/homedir/public_html/blocked", 'f', "x"},
              {"cpmove-permu/homedir/public_html/after.html", 'f', "after"},
              {"cpmove-permu/mysql/permu_db.sql", 'f', "CREATE TABLE t (id INT);\n"}});
  ASSERT_TRUE(manager->Analyze(kID, "cpmove-permu.tar.gz").ok());
  TaskStatus t = waitFor(kID);
  ASSERT_EQ(t.state, "analyzed") << t.error;
  const std::string root = dir.sub("home/.quillmar-cpmove/" + std::string(kID) + "/x/cpmove-permu");
  struct stat st {};
  // The modes are compared exactly, so a private folder that was opened up would fail as well as
  // one made narrower than the archive says.
  for (const auto& [rel, mode] : {std::pair<const char*, mode_t>{"homedir", 0711},
                                  {"homedir/private", 0700},
                                  {"homedir/.ssh", 0700},
                                  {"homedir/private/secret.txt", 0644}}) {
    ASSERT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
  EXPECT_EQ(testing::read_file(root + "/homedir/public_html/index.html"), "second");
  EXPECT_EQ(testing::read_file(root + "/homedir/public_html/after.html"), "after");
  EXPECT_EQ(fs::read_symlink(root + "/homedir/public_html/media"), "/home/esc/media");
  EXPECT_EQ(fs::read_symlink(root + "/homedir/public_html/rel"), "index.html");
  ASSERT_TRUE(t.manifest.has_value());
  // The dump is the last member, behind the one that was lost, and the database takes its name
  // from the dump's file name without the suffix.
  ASSERT_EQ(t.manifest->databases.size(), 1u);
  EXPECT_EQ(t.manifest->databases[0].name, "permu_db");
  EXPECT_THAT(t.log, Contains(HasSubstr("tar: cpmove-permu/homedir/public_html/blocked: ")));
  // The count is exactly one: neither the member stored twice nor the link to a path outside the
  // archive counts as lost.
  EXPECT_THAT(t.manifest->warnings,
              Contains("1 member(s) of the archive could not be unpacked and are missing (see "
                       "the log)"));
}

// A file with two names, which tar stores once and then as a link to the first name it met,
// lands under both with its data, whichever name tar met first.
TEST_F(TasksTest, HardLinkedFileLandsUnderBothNames) {
  dir.write("src/cpmove-hlu/cp/hlu", "USER=hlu\nDNS=h.example\n");
  const std::string first = dir.write("src/cpmove-hlu/homedir/hm/b.txt", "two");
  fs::create_directories(dir.sub("src/cpmove-hlu/homedir/hl"));
  // Gives the same file a second name in another directory. Which of the two tar meets first
  // depends on the order in which the directory is read, so the test must hold for both.
  ASSERT_EQ(::link(first.c_str(), dir.sub("src/cpmove-hlu/homedir/hl/b.txt").c_str()), 0);
  const std::string file = dir.sub("home/cpmove-hlu.tar.gz");
  auto packed =
      os.Run(base::Context::background(),
             {.Name = "tar", .Args = {"-C", dir.sub("src"), "-czvvf", file, "cpmove-hlu"}});
  ASSERT_TRUE(packed.ok());
  // Makes sure that the archive really contains a link entry, otherwise the test would prove
  // nothing. The pattern stops after "homedir/h" because the name linked to may be in hm or in hl.
  // The listing is on standard output because the archive itself goes to a file.
  EXPECT_THAT(packed.value.Stdout, HasSubstr("/b.txt link to cpmove-hlu/homedir/h"));
  ASSERT_TRUE(manager->Analyze(kID, "cpmove-hlu.tar.gz").ok());
  TaskStatus t = waitFor(kID);
  ASSERT_EQ(t.state, "analyzed") << t.error;
  const std::string home =
      dir.sub("home/.quillmar-cpmove/" + std::string(kID) + "/x/cpmove-hlu/homedir");
  EXPECT_EQ(testing::read_file(home + "/hm/b.txt"), "two");
  EXPECT_EQ(testing::read_file(home + "/hl/b.txt"), "two");
  ASSERT_TRUE(t.manifest.has_value());
  EXPECT_THAT(t.manifest->warnings, Not(Contains(HasSubstr("could not be unpacked"))));
}

TEST_F(TasksTest, ARestartFailsWhatWasRunning) {
  // Writes task files as an earlier agent would have left them, so a state such as "restoring" can
  // be set up without running a restore.
  auto task = [](std::string id, std::string state) {
    Task t;
    t.id = std::move(id);
    t.file = "cpmove-a.tar.gz";
    t.state = std::move(state);
    return json::encode(t);
  };
  dir.write(std::string("tasks/") + kID + ".json", task(kID, "restoring"));
  dir.write(std::string("tasks/") + kID2 + ".json", task(kID2, "analyzed"));
  // Neither of these two files may become a task: the id in the first is in capitals, and the
  // second is not complete JSON. Four files lead to two tasks, and a bad file does not keep the
  // others from being loaded.
  dir.write("tasks/upper.json", task("0B5E6C1A-3F2D-4C4E-9A1B-2C3D4E5F6A7B", "queued"));
  dir.write("tasks/junk.json", "{");
  manager = std::make_unique<Manager>(*store, nullptr, options());
  auto all = manager->Status({}, false, "");
  ASSERT_EQ(all.size(), 2u);
  // Neither task file sets a start time, so sorting by start time does not tell the two apart. The
  // test picks each one by its id instead of its place.
  const TaskStatus& restoring = all[0].id == kID ? all[0] : all[1];
  const TaskStatus& analyzed = all[0].id == kID ? all[1] : all[0];
  EXPECT_EQ(restoring.state, "failed");
  EXPECT_EQ(restoring.error, "Interrupted: the agent restarted while this conversion was running.");
  ASSERT_EQ(restoring.log.size(), 1u);
  EXPECT_THAT(restoring.log[0],
              ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]  Interrupted: .*"));
  // Failing the task on load also stamps it, although the file had no time of its last change.
  EXPECT_FALSE(restoring.updated_at.is_zero());
  EXPECT_EQ(analyzed.state, "analyzed");
  // The three keys stand next to each other in the order the status describes them. An empty log
  // and a missing result are written as null, while an empty error stays an empty string.
  EXPECT_EQ(
      json::encode(analyzed).find(R"("log":null,"error":"","result":null)") != std::string::npos,
      true);
  // An id without a task yields an empty list, not an error, so a caller has to check the size
  // before taking the first entry.
  EXPECT_THAT(manager->Status({"none"}, false, ""), IsEmpty());
  EXPECT_EQ(manager->Cleanup(kID2).ok(), true);
  // A running task is never cleaned up.
  EXPECT_THAT(testing::read_file(dir.sub(std::string("tasks/") + kID + ".json")),
              HasSubstr(R"("state":"failed")"));
}

// The agent stopping in the middle of an analysis, with a second one queued behind it: the
// manager goes at once, and the next load fails both as interrupted.
TEST_F(TasksTest, ShutdownStopsAnalysesForTheNextLoad) {
  // 100,000 empty files make the unpacking long enough to be interrupted while keeping the archive
  // small. The last one, f99999, serves below as proof that the unpacking did not run to its end.
  std::vector<ArchiveMember> members = {{"cpmove-slow/cp/slow", 'f', "USER=slow\n"}};
  for (int i = 0; i < 100000; ++i) {
    members.push_back({fmt::format("cpmove-slow/homedir/f{}", i), 'f', ""});
  }
  putArchive("cpmove-slow.tar.gz", members);
  // With a single slot the second analysis has to wait while the first one runs. The limit is set
  // before either is started, so both cannot get a slot.
  manager->SetConcurrency(1);
  ASSERT_TRUE(manager->Analyze(kID, "cpmove-slow.tar.gz").ok());
  fs::copy_file(dir.sub("home/cpmove-slow.tar.gz"), dir.sub("home/cpmove-slow2.tar.gz"));
  ASSERT_TRUE(manager->Analyze(kID2, "cpmove-slow2.tar.gz").ok());
  // One of them well into its unpacking, the other waiting for the slot.
  auto unpacked = [&](const char* id, int n) {
    return fs::exists(
        fmt::format("{}/{}/x/cpmove-slow/homedir/f{}", dir.sub("home/.quillmar-cpmove"), id, n));
  };
  // The slot goes to whichever background task asks first, so member f10 of either archive ends
  // the wait. It lasts 4 seconds at most, 400 looks 10 ms apart.
  for (int i = 0; i < 400 && !unpacked(kID, 10) && !unpacked(kID2, 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  // The destructor waits for the background tasks, so the time measured here is how long the
  // running unpacking takes to notice that the manager's context has ended, and the queued one to
  // give up its wait.
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::set<std::string> states;
  for (const char* id : {kID, kID2}) {
    EXPECT_FALSE(unpacked(id, 99999));
    Task t;
    ASSERT_TRUE(json::decode(testing::read_file(dir.sub(std::string("tasks/") + id + ".json")), t));
    states.insert(t.state);
  }
  // The files must still say what was going on, one task running and one waiting. Comparing sets
  // leaves open which of the two had the slot. These states are what lets the next load recognise
  // interrupted work.
  EXPECT_EQ(states, (std::set<std::string>{"analyzing", "queued"}));

  manager = std::make_unique<Manager>(*store, nullptr, options());
  for (const TaskStatus& t : manager->Status({}, false, "")) {
    EXPECT_EQ(t.state, "failed") << t.id;
    EXPECT_EQ(t.error, "Interrupted: the agent restarted while this conversion was running.");
  }
  EXPECT_EQ(manager->Status({}, false, "").size(), 2u);
}

// The free-space check against a small file system: 2.5 times the archive passes, a page less
// fails before anything is unpacked.
TEST(FreeSpace, TwoAndAHalfTimesTheArchive) {
  // Mounting a file system takes root. The mounts happen in a mount namespace of their own, so
  // they do not show up in the rest of the system.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/mnt"}}, [] {
    testing::TempDir dir;
    execx::OS os;
    sys::Env env(os);
    auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    // The second size is 34 pages of 4,096 bytes: without the 10 of the archive, 24 are left,
    // 98,304 bytes or 96.0 KiB, against the 102,400 or 100.0 KiB needed. The file holds nothing
    // but the letter x, so the complaint about gzip in the first case is the sign that the space
    // check was passed.
    const std::pair<const char*, std::string> cases[] = {
        // 35 pages: the 10 of the archive leave 102,400 bytes, exactly 2.5 times 40,960.
        {"size=143360", "the archive is not gzip: "},
        {"size=139264",
         "not enough free space in /mnt/small: 96.0 KiB free, about 100.0 KiB needed to unpack "
         "cpmove-a.tar.gz"},
    };
    int n = 0;
    for (const auto& [size, want] : cases) {
      fs::create_directories("/mnt/small");
      ASSERT_EQ(::mount("tmpfs", "/mnt/small", "tmpfs", 0, size), 0) << size;
      // The stream is a temporary object, so it is flushed and closed at the end of this
      // statement, before the analysis takes the size of the file.
      std::ofstream("/mnt/small/cpmove-a.tar.gz") << std::string(40960, 'x');
      Options o;
      o.tasks_dir = dir.sub("tasks");
      o.home = "/mnt/small";
      // Staging lies outside the small file system, yet the figures are those of /mnt/small: the
      // space is measured where the uploaded archives wait.
      o.staging = dir.sub("staging");
      {
        // The manager lives in a block of its own, so that it has ended its background work before
        // the file system is taken away. A file still open on it would make the unmounting below
        // fail as busy.
        Manager m(*store, nullptr, o);
        const std::string id = fmt::format("3c6f7d2b-4a3e-4d5f-8b2c-3d4e5f6a7b{:02}", n++);
        ASSERT_TRUE(m.Analyze(id, "cpmove-a.tar.gz").ok());
        TaskStatus t;
        for (int i = 0; i < 600; ++i) {
          t = m.Status({id}, false, "")[0];
          if (t.state == "failed" || t.state == "analyzed") break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(t.state, "failed") << size;
        EXPECT_THAT(t.error, ::testing::StartsWith(want)) << size;
      }
      ASSERT_EQ(::umount("/mnt/small"), 0);
    }
  });
}

// Customer archives: listing, the checks on the file, the caps and the renaming to the owner.
TEST(Customer, ListsAnalysesAndRenamesForTheOwner) {
  // Root is needed for the mounts and for giving files to another user. The tests can then use the
  // default paths, because /home and /var/lib/quillmar are empty memory file systems inside the
  // namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/home", "/var/lib/quillmar"}}, [] {
    const int uid = testing::free_id();
    testing::TempDir dir;
    execx::OS os;
    sys::Env env(os);
    auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    model::Account bob{.username = "bob", .uid = uid, .home = "/home/bob"};
    // The small disk allowance is there for the archive that unpacks to 4 MiB of zeros: with it
    // the analysis ends at a cap of 2.0 MiB, as the message expected below says.
    bob.limits.disk_mb = 1;
    ASSERT_TRUE(store->PutAccount(bob).ok());
    fs::create_directories("/home/bob/backups");
    // This archive has cp/ at its top, without an enclosing directory, so the unpacking directory
    // itself is the root. Its names carry the prefix of another user, olduser, which has to become
    // bob. The grant on other_db has a foreign prefix and must not be carried over.
    const std::vector<ArchiveMember> olduser = {
        {"cp/olduser", 'f', "USER=olduser\nDNS=old.example\n"},
        {"mysql/olduser_wp.sql", 'f', "CREATE TABLE t (id INT);\n"},
        {"mysql.sql", 'f',
         "GRANT ALL PRIVILEGES ON `olduser\\_wp`.* TO 'olduser_wpu'@'localhost';\n"
         "GRANT SELECT ON `other\\_db`.* TO 'olduser_wpu'@'localhost';\n"},
        {"homedir/public_html/index.html", 'f', "hi"},
    };
    // Sets owner and modification time by hand, because the listing depends on both. The time is
    // set last: the stream is closed by then, and a later write would have replaced it.
    auto put = [&](const std::string& rel, const std::string& bytes, int owner, int64_t mtime) {
      const std::string p = "/home/bob/" + rel;
      std::ofstream(p, std::ios::binary) << bytes;
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
      const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    };
    put("backup-1.2.2024_10-00-00_bob.tar.gz", testing::make_archive("tgz", olduser), uid,
        1700000000);
    put("backups/backup.tar.gz", testing::make_archive("tgz", olduser), uid, 1600000000);
    put("cpmove-bob.tar.gz", "x", uid, 1700000000);
    put("backup-root.tar.gz", "x", 0, 1700000000);
    put("backup-bomb.tar.gz",
        testing::make_archive("tgz", {{"cp/bob", 'f', "USER=bob\nDNS=b.example\n"},
                                      {"homedir/zeros", 'f', std::string(4 << 20, '\0')}}),
        uid, 1500000000);
    fs::create_symlink("/home/bob/backups/backup.tar.gz", "/home/bob/backup-link.tar.gz");

    // Left from before: an unpacked copy a day old (swept when the tasks are loaded) and a fresh
    // one of another account.
    const std::string old_id = "3d7e8f9a-1b2c-4d3e-8f4a-5b6c7d8e9f01";
    const std::string carol_id = "3d7e8f9a-1b2c-4d3e-8f4a-5b6c7d8e9f02";
    // The tasks and their staging directories are written before the manager exists, so the sweep
    // meets them when it loads the tasks. They differ in the owner and, after the next step, in
    // the age of the directory.
    for (const auto& [id, owner] : {std::pair{old_id, "bob"}, std::pair{carol_id, "carol"}}) {
      Task left;
      left.id = id;
      left.file = "backup.tar.gz";
      left.state = "analyzed";
      left.owner = owner;
      left.customer = true;
      dir.write("tasks/" + id + ".json", json::encode(left));
      fs::create_directories("/home/.quillmar-cpmove/" + id + "/x");
    }
    const struct timespec day_old[2] = {{::time(nullptr) - 86400 - 60, 0},
                                        {::time(nullptr) - 86400 - 60, 0}};
    // A day and one minute, just past the limit. The age is set after the folder x was made
    // inside, because making it changes the time of the directory around it.
    ASSERT_EQ(::utimensat(AT_FDCWD, ("/home/.quillmar-cpmove/" + old_id).c_str(), day_old, 0), 0);

    Options o;
    o.tasks_dir = dir.sub("tasks");
    Manager m(*store, nullptr, o);
    auto list = m.UserArchives("bob");
    ASSERT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> files;
    for (const auto& a : list->archives) files.push_back(a.file);
    // Newest first, by the times set above: 1,700,000,000, then 1,600,000,000, then 1,500,000,000.
    // Three entries are missing on purpose: cpmove-bob.tar.gz has the wrong kind of name,
    // backup-root.tar.gz belongs to root, and backup-link.tar.gz is a link.
    EXPECT_THAT(files, ElementsAre("backup-1.2.2024_10-00-00_bob.tar.gz", "backups/backup.tar.gz",
                                   "backup-bomb.tar.gz"));
    EXPECT_EQ(m.UserArchives("nosuch").error().message(), "account nosuch is not on this node");
    auto swept = m.Status({old_id}, false, "");
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].state, "failed");
    EXPECT_EQ(swept[0].error,
              "the unpacked backup was removed after a day without a restore; analyse it again");
    EXPECT_FALSE(fs::exists("/home/.quillmar-cpmove/" + old_id));
    EXPECT_EQ(m.Status({carol_id}, false, "")[0].state, "analyzed");

    // A wrong suffix, a space in the name and a folder other than ~/backups are refused at once,
    // with the name quoted in the message.
    for (const char* bad : {"backup.tar.gz.part", "backup x.tar.gz", "backups/old/backup.tar.gz"}) {
      EXPECT_EQ(m.AnalyzeUser(kID, "bob", bad).error().message(),
                fmt::format("\"{}\" is not a backup*.tar.gz file name", bad));
    }
    ASSERT_EQ(m.AnalyzeUser(kID, "bob", "backup-1.2.2024_10-00-00_bob.tar.gz")->state, "queued");
    auto second = m.AnalyzeUser(kID2, "bob", "backups/backup.tar.gz");
    // Both outcomes are right, depending on how far the first analysis has come. While it runs,
    // the second call is refused; once it has ended, the second call is taken and replaces it.
    if (!second.ok()) {
      EXPECT_EQ(second.error().message(), "a restore is already running for this account");
    }
    auto wait = [&](const std::string& id) {
      for (int i = 0; i < 600; ++i) {
        auto s = m.Status({id}, true, "bob");
        if (s.size() == 1 && s[0].state != "queued" && s[0].state != "analyzing") return s[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return TaskStatus{};
    };
    TaskStatus first = wait(kID);
    // If the second call was refused, the first analysis is allowed to finish, its copy is seen to
    // exist, and the second is started again. The first task's status is then read anew, so that
    // the checks below hold on both ways through the test.
    if (!second.ok()) {
      ASSERT_EQ(first.state, "analyzed") << first.error;
      ASSERT_TRUE(fs::exists("/home/.quillmar-cpmove/" + std::string(kID)));
      ASSERT_EQ(m.AnalyzeUser(kID2, "bob", "backups/backup.tar.gz")->state, "queued");
      first = m.Status({kID}, false, "")[0];
    }
    // The account keeps one unpacked backup: the new analysis replaced the first one's.
    EXPECT_EQ(first.state, "failed");
    EXPECT_EQ(first.error, "replaced by a newer analysis of this account's backup");
    EXPECT_FALSE(fs::exists("/home/.quillmar-cpmove/" + std::string(kID)));
    // The replacement is limited to the owner's own copies: the one of carol, which also waits for
    // a restore, stays.
    EXPECT_TRUE(fs::exists("/home/.quillmar-cpmove/" + carol_id));
    TaskStatus t = wait(kID2);
    ASSERT_EQ(t.state, "analyzed") << t.error;
    EXPECT_TRUE(t.customer);
    ASSERT_TRUE(t.manifest.has_value());
    const Manifest& man = *t.manifest;
    EXPECT_EQ(man.username, "bob");
    // 25 is the length of the dump in bytes, counting its final line break. The database already
    // has the name it will get in the account.
    EXPECT_THAT(man.databases, ElementsAre(Database{"bob_wp", 25}));
    // Maps the new name to the one in the archive, where the dump is still stored as
    // olduser_wp.sql. Without it the link between the renamed database and its dump would be lost.
    EXPECT_EQ(man.db_source, (std::map<std::string, std::string>{{"bob_wp", "olduser_wp"}}));
    ASSERT_EQ(man.db_users.size(), 1u);
    EXPECT_EQ(man.db_users[0].name, "bob_wpu");
    // An empty list of privileges stands for all of them, which is how the grant of ALL PRIVILEGES
    // on olduser_wp is recorded. The grant on other_db is gone.
    EXPECT_EQ(man.db_users[0].grants,
              (std::map<std::string, std::vector<std::string>>{{"bob_wp", {}}}));
    EXPECT_THAT(man.warnings,
                Contains("Databases and their users were renamed from olduser_* to bob_*: update "
                         "the database name and user in your site's configuration (for example "
                         "wp-config.php)."));

    // A file of root's, a link, and an archive that unpacks past the account's allowance.
    const std::pair<std::string, std::string> refused[] = {
        {"backup-root.tar.gz", "backup-root.tar.gz must be a regular file owned by bob"},
        {"backup-link.tar.gz", "cannot open backup-link.tar.gz: "},
        {"backup-bomb.tar.gz",
         "the archive unpacks to more than 2.0 MiB (not enough space or over the limit)"},
    };
    int n = 0;
    for (const auto& [file, want] : refused) {
      const std::string id = fmt::format("2c6f7d2b-4a3e-4d5f-8b2c-3d4e5f6a7b{:02}", n++);
      // The call itself succeeds for these files, since their names are fine. Owner, kind and
      // unpacked size are looked at in the background task, so the refusals arrive as failed
      // tasks.
      ASSERT_TRUE(m.AnalyzeUser(id, "bob", file).ok()) << file;
      TaskStatus f = wait(id);
      EXPECT_EQ(f.state, "failed") << file;
      EXPECT_THAT(f.error, ::testing::StartsWith(want)) << file;
      // The cap is noticed in the middle of unpacking, so there is something to remove: a failed
      // analysis must not leave its partial copy in staging.
      if (file == "backup-bomb.tar.gz") {
        EXPECT_FALSE(fs::exists("/home/.quillmar-cpmove/" + id));
      }
    }
  });
}

// The database stage against a real server: dumps through the one-database login, users with
// their hashes or new passwords, grants within the node's privilege rule.
class RealMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared between the tests, so each one uses database names of its own. Skipping
    // here in the set-up also keeps the test body from running.
    server = testing::MariaDBServer::Shared();
    if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
    db.DefaultsFile = server->DefaultsFile();
    store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    ASSERT_TRUE(store->PutAccount(account).ok());
    Options o;
    o.tasks_dir = dir.sub("tasks");
    o.staging = dir.sub("staging");
    // The dumps are loaded by a separate client program, which does not read the manager's
    // defaults file. It has to be pointed at the test server's socket, or it would use its
    // built-in one.
    o.db_socket = server->Socket();
    manager = std::make_unique<Manager>(*store, &db, o);
  }

  testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  mysql::Manager db{env};
  testing::MariaDBServer* server = nullptr;
  // The client that loads a dump runs as the account, so the account gets a user id that is free
  // on this machine.
  model::Account account{.username = "shopu", .uid = testing::free_id(), .home = "/home/shopu"};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> manager;
};

TEST_F(RealMariaDB, RestoresDatabasesUsersAndGrants) {
  // The first row is inserted before the trigger exists and keeps its text, in which a DEFINER
  // clause is plain data and must survive. The second row comes after the trigger, which changes
  // its value to "trig". The clauses of the view and the trigger, one bare and one inside
  // versioned comments, have to be taken out.
  dir.write("root/mysql/shopu_db.sql",
            "/*M!999999\\- enable the sandbox mode */ \n"
            "CREATE TABLE t (id INT, v TEXT);\n"
            "INSERT INTO t VALUES (1,'DEFINER=`shopu_old`@`localhost` stays');\n"
            "CREATE DEFINER=`shopu_old`@`localhost` SQL SECURITY INVOKER VIEW v AS SELECT id "
            "FROM t;\n"
            "DELIMITER ;;\n"
            "/*!50003 CREATE*/ /*!50017 DEFINER=`shopu_old`@`localhost`*/ /*!50003 TRIGGER tr "
            "BEFORE INSERT ON t FOR EACH ROW SET NEW.v = 'trig' */;;\n"
            "DELIMITER ;\n"
            "INSERT INTO t VALUES (2,'x');\n");
  // Definitions that name another definer, the server's root among them.
  dir.write("root/mysql/shopu_two.sql",
            "CREATE TABLE u (id INT, w INT);\n"
            "DELIMITER ;;\n"
            "CREATE DEFINER=`root`@`localhost` FUNCTION `twice`(x INT) RETURNS int(11) "
            "DETERMINISTIC RETURN x * 2 ;;\n"
            "CREATE DEFINER=`shopu_old`@`%` PROCEDURE `bump`() MODIFIES SQL DATA UPDATE u SET "
            "w = w + 1 ;;\n"
            "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tu BEFORE "
            "INSERT ON u FOR EACH ROW SET NEW.w = twice(NEW.id) */;;\n"
            "DELIMITER ;\n");
  // A database no user of the archive has a grant on (the site used the account's own login).
  dir.write("root/mysql/shopu_solo.sql",
            "CREATE TABLE s (id INT, v INT);\n"
            "/*!50003 CREATE*/ /*!50017 DEFINER=`shopu`@`localhost`*/ /*!50003 TRIGGER ts "
            "BEFORE INSERT ON s FOR EACH ROW SET NEW.v = NEW.id + 1 */;\n"
            "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
            "/*!50013 DEFINER=`shopu`@`localhost` SQL SECURITY DEFINER */\n"
            "/*!50001 VIEW `sv` AS select `id`, `v` from `s` */;\n");
  fs::create_symlink(dir.sub("root/mysql/shopu_db.sql"), dir.sub("root/mysql/shopu_link.sql"));
  Manifest m;
  // Three of these five can be loaded. other_db is not among the account's names, and shopu_link
  // has a dump that is a symbolic link; each of the two becomes a warning and does not stop the
  // others.
  m.databases = {
      {"shopu_db", 10}, {"shopu_two", 10}, {"other_db", 1}, {"shopu_link", 1}, {"shopu_solo", 1}};
  // The grants decide who owns the definitions. On shopu_db no user has every privilege, so
  // shopu_a is taken for its SELECT. On shopu_two shopu_a has only FILE, which the node does not
  // grant, so it falls to shopu_c with its empty list, meaning all. Nobody has a grant on
  // shopu_solo, which leaves the account's restore login.
  m.db_users = {
      {.name = "shopu_a",
       .grants = {{"shopu_db", {"SELECT", "FILE"}}, {"shopu_two", {"FILE"}}},
       .hash = "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19",
       .plugin = "mysql_native_password"},
      {.name = "shopu_c",
       .grants = {{"shopu_two", {}}},
       .hash = "$A$005$abc",
       .plugin = "caching_sha2_password"},
      // An archive without its logins' authentication file names no hash and no kind.
      {.name = "shopu_d"},
  };
  auto r = manager->RestoreDatabases(base::Context::background(), kID, "shopu", m, dir.sub("root"),
                                     false);
  EXPECT_EQ(r.databases, 3);
  EXPECT_EQ(r.db_users, 3);
  EXPECT_THAT(
      r.definers,
      ElementsAre(std::pair<const std::string, std::string>{"shopu_db", "shopu_a"},
                  std::pair<const std::string, std::string>{"shopu_solo", "quillmar-rs-shopu"},
                  std::pair<const std::string, std::string>{"shopu_two", "shopu_c"}));
  // These two are made as well, and count among the three users, but without their old passwords:
  // the server does not take the hash of the one, and the archive has none for the other.
  EXPECT_THAT(r.db_users_reset, ElementsAre("shopu_c", "shopu_d"));
  ASSERT_EQ(r.warnings.size(), 4u) << ::testing::PrintToString(r.warnings);
  EXPECT_THAT(r.warnings[0], ::testing::StartsWith("Database other_db: "));
  // The dump is opened without following a link in the last place of its path, and the system's
  // own error for that is passed on in the warning.
  EXPECT_EQ(r.warnings[1], "Database shopu_link: open " + dir.sub("root/mysql/shopu_link.sql") +
                               ": too many levels of symbolic links");
  EXPECT_EQ(r.warnings[2],
            "Database user shopu_c: its password could not be carried over "
            "(caching_sha2_password); set a new one in the panel.");
  EXPECT_EQ(r.warnings[3],
            "Database user shopu_d: its password could not be carried over (the archive holds no "
            "password hash); set a new one in the panel.");

  EXPECT_EQ(server->MustQuery("SELECT id, v FROM shopu_db.t ORDER BY id;"),
            "1\tDEFINER=`shopu_old`@`localhost` stays\n2\ttrig\n");
  EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM shopu_db.v;"), "2\n");
  // FILE was asked for together with SELECT and has been dropped, leaving SELECT alone. The query
  // output doubles the backslash of the escaped database name, and C++ doubles it once more, hence
  // the four.
  EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR 'shopu_a'@'localhost';"),
              HasSubstr("GRANT SELECT ON `shopu\\\\_db`.* TO `shopu_a`@`localhost`"));
  // The only privilege the archive gave shopu_a here was FILE. With that taken out nothing remains
  // to grant, so the database must not appear in the grants of the user.
  EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR 'shopu_a'@'localhost';"),
              Not(HasSubstr("shopu\\\\_two")));
  EXPECT_THAT(server->MustQuery("SHOW GRANTS FOR 'shopu_c'@'localhost';"),
              HasSubstr("GRANT ALL PRIVILEGES ON `shopu\\\\_two`.* TO `shopu_c`@`localhost`"));
  // The import logins are gone.
  EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'shopu\\_pma%';"),
            "0\n");
  // The definitions belong to the database's own user and still work.
  EXPECT_EQ(server->MustQuery("SELECT TRIGGER_SCHEMA, DEFINER FROM information_schema.TRIGGERS "
                              "WHERE TRIGGER_SCHEMA LIKE 'shopu%' UNION ALL SELECT ROUTINE_SCHEMA, "
                              "DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA LIKE "
                              "'shopu%' UNION ALL SELECT TABLE_SCHEMA, DEFINER FROM "
                              "information_schema.VIEWS WHERE TABLE_SCHEMA LIKE 'shopu%' ORDER BY "
                              "1, 2;"),
            "shopu_db\tshopu_a@localhost\nshopu_db\tshopu_a@localhost\n"
            "shopu_solo\tquillmar-rs-shopu@localhost\nshopu_solo\tquillmar-rs-shopu@localhost\n"
            "shopu_two\tshopu_c@localhost\nshopu_two\tshopu_c@localhost\n"
            "shopu_two\tshopu_c@localhost\n");
  // Runs the three definitions in a chain: the trigger sets w to twice(21) = 42, and the procedure
  // then adds one, giving 43. They would fail if their definer were missing on the server or
  // lacked its privileges.
  EXPECT_EQ(server->MustQuery("INSERT INTO shopu_two.u (id) VALUES (21); CALL shopu_two.bump(); "
                              "SELECT id, w FROM shopu_two.u;"),
            "21\t43\n");
  // Without a user of its own, the database's definitions belong to the account's restore login,
  // which stays (locked), and work.
  EXPECT_EQ(server->MustQuery("SELECT DEFINER FROM information_schema.TRIGGERS WHERE "
                              "TRIGGER_SCHEMA = 'shopu_solo' UNION ALL SELECT DEFINER FROM "
                              "information_schema.VIEWS WHERE TABLE_SCHEMA = 'shopu_solo';"),
            "quillmar-rs-shopu@localhost\nquillmar-rs-shopu@localhost\n");
  // The trigger computes 4 + 1 = 5, and the row is read back through the view, so both work
  // although their definer is a locked login.
  EXPECT_EQ(server->MustQuery("INSERT INTO shopu_solo.s (id) VALUES (4); SELECT * FROM "
                              "shopu_solo.sv;"),
            "4\t5\n");
}

// Client commands in a dump run nothing and read nothing.
TEST_F(RealMariaDB, ClientCommandsInDumpsDoNothing) {
  dir.write("secret", "SECRET-LINE-42\n");
  const std::string flag = dir.sub("pwned");
  // The commands that would run a program all try to make the same flag file, and those that would
  // read a file aim at one with a recognisable line. The position in the list is the number in the
  // database name, so the LOAD DATA case is shopu_x5.
  const std::string cases[] = {
      "\\! touch " + flag + "\n",
      "CREATE TABLE t (id INT);\nsystem touch " + flag + "\n",
      "\\. " + dir.sub("secret") + "\n",
      "source " + dir.sub("secret") + "\n",
      "DELIMITER ;;\n\\! touch " + flag + ";;\n",
      "CREATE TABLE s (v TEXT);\nLOAD DATA LOCAL INFILE '" + dir.sub("secret") +
          "' INTO TABLE s;\n",
      // A change of how the session reads strings that the import cannot follow ends it before
      // the definer behind it is read.
      "SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\nSELECT 'a\\'; CREATE "
      "DEFINER=root@localhost VIEW w AS SELECT 1; SELECT '';\n",
      "SET @q = 'CREATE DEFINER=root@localhost VIEW w AS SELECT 1';\nPREPARE q FROM @q;\n"
      "EXECUTE q;\n",
  };
  int n = 0;
  std::string said;  // what each import answered, for a failure below
  for (const auto& dump : cases) {
    const std::string database = fmt::format("shopu_x{}", n++);
    dir.write("dump.sql", dump);
    auto r =
        manager->ImportDump(base::Context::background(), account, database, dir.sub("dump.sql"));
    EXPECT_FALSE(r.ok()) << dump;
    if (!r.ok()) {
      // If the client had read the file as a script, the server's syntax error would have quoted
      // its line. The message is searched for it because that is where the content would come out.
      EXPECT_THAT(r.error().message(), Not(HasSubstr("SECRET"))) << dump;
      said += fmt::format("{}: {}\n", database, r.error().message());
    }
    EXPECT_FALSE(fs::exists(flag)) << dump;
  }
  // The table stands ahead of the refused LOAD DATA in the dump, so it exists and can be counted.
  // No rows means that the local file was not sent to the server.
  EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM shopu_x5.s;"), "0\n") << said;
  // The last two dumps try to create a view with root as its definer, one hidden behind a change
  // of the string rules and one in a prepared statement. No view at all may have come into being
  // in these databases.
  EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA "
                              "LIKE 'shopu\\_x%';"),
            "0\n");
}

// An import ended by its time, or refused, while the server still runs a statement of it leaves no
// session of the restore login behind, also when the dump let go of whatever its session held: the
// statement ends with it, and the next imports of the account are not refused for the login's
// connections.
TEST_F(RealMariaDB, AnImportEndedByItsTimeLeavesNoSessionOnTheServer) {
  const std::string dumps[] = {
      "SELECT SLEEP(20);\n",
      "DO RELEASE_ALL_LOCKS();\nSELECT SLEEP(20);\n",
      "DO RELEASE_ALL_LOCKS();\nSELECT SLEEP(20);\n",
      "DO RELEASE_ALL_LOCKS();\nSELECT SLEEP(20);\n\\e\n",
  };
  int n = 0;
  for (const auto& dump : dumps) {
    dir.write("dump.sql", dump);
    // The import gets one second and the statement wants twenty, so the time runs out while the
    // server is busy with it.
    auto r = manager->ImportDump(base::Context::background().with_timeout(std::chrono::seconds(1)),
                                 account, fmt::format("shopu_y{}", n++), dir.sub("dump.sql"));
    EXPECT_FALSE(r.ok()) << dump;
  }
  // Ended while it was still finding its session: the dump never reaches the server.
  for (const auto limit : {std::chrono::milliseconds(1), std::chrono::milliseconds(20),
                           std::chrono::milliseconds(60)}) {
    // The limits of 1, 20 and 60 ms are meant to end the import at different points before the
    // dump is sent. Each run uses a fresh database name, since the counter goes on from the first
    // loop.
    dir.write("dump.sql", "SELECT SLEEP(20);\n");
    auto r = manager->ImportDump(base::Context::background().with_timeout(limit), account,
                                 fmt::format("shopu_y{}", n++), dir.sub("dump.sql"));
    EXPECT_FALSE(r.ok());
  }
  dir.write("dump.sql", "CREATE TABLE k (id INT);\nINSERT INTO k VALUES (7);\n");
  auto r =
      manager->ImportDump(base::Context::background(), account, "shopu_y9", dir.sub("dump.sql"));
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server->MustQuery("SELECT id FROM shopu_y9.k;"), "7\n");
  // Counting the sessions of the restore login shows directly that none of the seven aborted
  // imports is still connected, besides the successful import just before.
  EXPECT_EQ(server->MustQuery("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
                              "'quillmar-rs-shopu';"),
            "0\n");
}

// ----- live transfers -----

constexpr const char* kSrcID = "5a1c2e3f-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kSrcID6 = "6b2d3f4a-5c6e-4f7a-9b8c-0d1e2f3a4b5c";

TEST(TransferNames, PathsUsersAndQuoting) {
  // A path must be absolute, without a parent step and without characters such as a space or a
  // semicolon. Its length may be 251 characters, and a slash at the end is not counted: a slash
  // and 250 letters pass with or without a closing one, while 251 letters are one too many.
  const std::pair<std::string, bool> paths[] = {
      {"/", true},
      {"/home/bob", true},
      {"/home/bob/", true},
      {"home/bob", false},
      {"/home/../etc", false},
      {"/home/bob/..", false},
      {"/home/b b", false},
      {"/home/bob;id", false},
      {"/" + std::string(250, 'a'), true},
      {"/" + std::string(251, 'a'), false},
      {"/" + std::string(250, 'a') + "/", true},
      {"", false},
  };
  for (const auto& [p, ok] : paths) EXPECT_EQ(internal::SafeRemotePath(p), ok) << p;
  // A lower-case letter followed by lower-case letters or digits, 16 characters at most: the
  // longest name here has 1 + 15, and one with 17 is refused in the next list.
  for (const std::string& u :
       std::vector<std::string>{"bob", "b0b", std::string("a") + std::string(15, 'b')}) {
    EXPECT_TRUE(internal::SourceUserOK(u).ok()) << u;
  }
  for (const std::string& u :
       std::vector<std::string>{"", "Bob", "1bob", "bo-b", "bob;id", std::string(17, 'b')}) {
    auto r = internal::SourceUserOK(u);
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.error().message(), "invalid cPanel username " + base::quote(u));
  }
  // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
  // escaped quote is added and the word is opened again.
  EXPECT_EQ(internal::ShellQuote("it's"), R"('it'\''s')");
  // Reduces a remote command to the name of its program without the directory, the form in which
  // error messages elsewhere in these tests begin, such as "whmapi1: ". An empty command falls
  // back to ssh.
  EXPECT_EQ(internal::FirstWord("  /usr/local/cpanel/bin/whmapi1 --output=json"), "whmapi1");
  EXPECT_EQ(internal::FirstWord("rm -rf /x"), "rm");
  EXPECT_EQ(internal::FirstWord(""), "ssh");
}

// rsync as the remote copy sees it: vanished files are no failure, other errors name the cause.
TEST(TransferRsync, ExitCodesAndTheCommandLine) {
  testing::RecordingRunner run;
  sys::Env env{run};
  Source src{.id = kSrcID, .host = "fd77::2", .port = 2222, .env = &env, .dir = "/t/s"};
  // The recorded answer has the exit status 24, which rsync uses when source files disappeared
  // during the copy. On a home in use that is normal, so it counts as success.
  run.on("rsync", {}, {"", "file has vanished: \"/home/bob/x\"\n", 24});
  EXPECT_TRUE(src.Rsync(base::Context::background(), "/home/bob/", "/home/b/", {"-t"}).ok());
  // Status 23 means that some files were not transferred. Of the two lines, the message must be
  // the one with the cause, not the general summary rsync ends with.
  run.on("rsync", {},
         {"", "rsync: some error\nrsync error: some files could not be transferred\n", 23});
  auto r = src.Rsync(base::Context::background(), "/home/bob/", "/home/b/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rsync: some error");
  auto bad = src.Rsync(base::Context::background(), "/home/b b", "/x", {});
  EXPECT_EQ(bad.error().message(), "unsafe remote path \"/home/b b\"");
  const auto calls = run.calls();
  // Three copies were asked for but two were run: the path with a space was refused before any
  // program was started.
  ASSERT_EQ(calls.size(), 2u);
  const auto& args = calls[0].Args;
  // The ssh command is a single argument that rsync splits itself, which is why its words are
  // quoted. It accepts the pinned host key and no other. The IPv6 address stands in brackets,
  // because otherwise its colons could not be told from the one before the path.
  EXPECT_THAT(args, ElementsAre("-e",
                                ::testing::StartsWith("ssh '-i' '/t/s/id_ed25519' '-p' "
                                                      "'2222' '-o' "
                                                      "'UserKnownHostsFile=/t/s/known_hosts' "
                                                      "'-o' 'StrictHostKeyChecking=yes'"),
                                "-t", "root@[fd77::2]:/home/bob/", "/home/b/"));
}

// Connects a manager to a fake source server that the tests share. The server is reset before each
// test, while the store and the transfer directory are new each time, so no registration is
// carried over.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = testing::FakeSourceServer::Shared();
    if (source == nullptr) GTEST_SKIP() << testing::FakeSourceServer::SkipReason();
    source->Reset();
    store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    manager = std::make_unique<Manager>(*store, nullptr, options());
  }
  Options options() {
    Options o;
    o.tasks_dir = dir.sub("tasks");
    o.home = dir.sub("home");
    o.staging = dir.sub("staging");
    o.transfer_dir = dir.sub("transfer");
    o.env = &env;
    return o;
  }
  // Registers the source with its right root password. Tests about wrong passwords or malformed
  // input call the manager directly.
  base::Result<Connected> connect(const std::string& id, const std::string& host, int64_t port,
                                  const std::string& fingerprint) {
    return manager->Connect(base::Context::background(), id, host, port, source->RootPassword(),
                            fingerprint);
  }
  std::string authorizedKeys() {
    return testing::read_file(source->Local("/root/.ssh/authorized_keys"));
  }
  TaskStatus waitFor(const std::string& id) {
    // 1200 looks 25 ms apart allow about 30 seconds. As in the other fixture, the status is asked
    // for with its manifest, and a timeout marks the test as failed.
    for (int i = 0; i < 1200; ++i) {
      auto s = manager->Status({id}, true, "");
      if (s.size() == 1 && s[0].state != "queued" && s[0].state != "analyzing") return s[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "task " << id << " still running";
    return {};
  }

  testing::FakeSourceServer* source = nullptr;
  testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> manager;
};

TEST_F(TransferTest, RefusedBeforeAnythingIsSent) {
  // A host that begins with a dash would be read by ssh as an option. Port 0 is missing here
  // because it is allowed and means the default. The password has to be one line: a line break, a
  // carriage return or a zero byte in it is refused, and the explicit length keeps the zero byte
  // in the test string.
  struct Case {
    std::string id, host;
    int64_t port;
    std::string password, want;
  } cases[] = {
      {"5A1C2E3F-4B5D-4E6F-8A7B-9C0D1E2F3A4B", "10.77.0.2", 22, "pw", "invalid source id"},
      {kSrcID, "-oProxyCommand=touch /tmp/x", 22, "pw",
       "invalid host \"-oProxyCommand=touch /tmp/x\""},
      {kSrcID, "a b", 22, "pw", "invalid host \"a b\""},
      {kSrcID, "", 22, "pw", "invalid host \"\""},
      {kSrcID, "10.77.0.2", 65536, "pw", "invalid port"},
      {kSrcID, "10.77.0.2", -1, "pw", "invalid port"},
      {kSrcID, "10.77.0.2", 22, "", "enter the root password"},
      {kSrcID, "10.77.0.2", 22, "pw\n", "enter the root password"},
      {kSrcID, "10.77.0.2", 22, "p\rw", "enter the root password"},
      {kSrcID, "10.77.0.2", 22, std::string("p\0w", 3), "enter the root password"},
  };
  for (const auto& c : cases) {
    auto r = manager->Connect(base::Context::background(), c.id, c.host, c.port, c.password,
                              source->Ed25519Fingerprint());
    ASSERT_FALSE(r.ok()) << c.host;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Not even the directory for source servers exists, so the input was checked before anything was
  // stored.
  EXPECT_FALSE(fs::exists(dir.sub("transfer")));
  // The id becomes part of a directory path that is removed, so its form is checked first.
  // Disconnecting a well-formed id that was not registered succeeds, as the next call shows.
  EXPECT_EQ(manager->Disconnect(base::Context::background(), "../x").error().message(),
            "invalid source id");
  EXPECT_TRUE(manager->Disconnect(base::Context::background(), kSrcID).ok());
  EXPECT_EQ(manager->SourceAccounts(base::Context::background(), kSrcID).error().message(),
            fmt::format("source server {} is not connected on this node", kSrcID));
}

// The first registration: the host key is pinned before the password goes anywhere (checked
// against the fingerprint when one is given, trusted on first use otherwise), the key is
// installed once, the accounts come sorted; forgetting takes the key off the source.
TEST_F(TransferTest, ConnectPinsTheHostKeyInstallsOnceAndLists) {
  // The accounts come unsorted, with zed first, and the suspended mark comes in the forms a source
  // may use: the numbers 1 and 0, the same as text, "true" as text, real booleans, null and not at
  // all sorted by type. The number 1, "1", "true" and true must read as suspended, the others as
  // not.
  source->SetListaccts(R"({"data":{"acct":[
    {"user":"zed","domain":"z.example","plan":"gold","email":"z@z.example","ip":"10.77.0.2",
     "owner":"root","diskused":"12M","suspended":1},
    {"user":"amy","domain":"a.example","suspended":"0"},
    {"user":"bob","suspended":"true"},{"user":"cat","suspended":false},
    {"user":"dan","suspended":"1"},{"user":"eve","suspended":null},{"user":"fay","suspended":true},
    {"user":"gus","suspended":0}]},"metadata":{"result":1,"reason":"OK"}})");
  source->InNode([&] {
    // A wrong key: nothing is installed, nothing is pinned.
    auto wrong = connect(kSrcID, "10.77.0.2", 0, "SHA256:AAAA");
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(
        wrong.error().message(),
        HasSubstr("connect: the server's SSH host key is not the expected one (it offers "));
    EXPECT_FALSE(fs::exists(source->Local("/root/.ssh/authorized_keys")));
    EXPECT_FALSE(fs::exists(dir.sub("transfer/" + std::string(kSrcID) + "/known_hosts")));

    // With a fingerprint that matches, and with none (the key seen first is trusted and named).
    auto confirmed = connect(kSrcID6, "10.77.0.2", 0, source->Ed25519Fingerprint());
    ASSERT_TRUE(confirmed.ok()) << confirmed.error().message();
    EXPECT_EQ(confirmed->source.fingerprint, source->Ed25519Fingerprint());
    // The first registration is taken back before the second begins. The count of key lines
    // further down expects a single one, and a key left over from here would make it two.
    ASSERT_TRUE(manager->Disconnect(base::Context::background(), kSrcID6).ok());
    auto c = connect(kSrcID, " 10.77.0.2 ", 0, "");
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::string pinned =
        testing::read_file(dir.sub("transfer/" + std::string(kSrcID) + "/known_hosts"));
    // The file starts with the plain address, without the spaces given around it, and holds one
    // key only. Port 0 has become 22, as the encoded source below confirms.
    EXPECT_TRUE(pinned.starts_with("10.77.0.2 ssh-ed25519 ")) << pinned;
    EXPECT_EQ(std::count(pinned.begin(), pinned.end(), '\n'), 1) << pinned;
    EXPECT_EQ(
        json::encode(c->source),
        fmt::format(R"j({{"id":"{}","host":"10.77.0.2","port":22,"hostname":"source.example",)j"
                    R"j("cpanel_version":"110.0 (build 15)","fingerprint":"{}"}})j",
                    kSrcID, source->Ed25519Fingerprint()));
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& a : c->accounts) got.emplace_back(a.user, a.suspended);
    EXPECT_THAT(
        got, ElementsAre(std::pair{"amy", false}, std::pair{"bob", true}, std::pair{"cat", false},
                         std::pair{"dan", true}, std::pair{"eve", false}, std::pair{"fay", true},
                         std::pair{"gus", false}, std::pair{"zed", true}));
    EXPECT_EQ(json::encode(c->accounts.back()),
              R"({"user":"zed","domain":"z.example","plan":"gold","email":"z@z.example",)"
              R"("ip":"10.77.0.2","owner":"root","diskused":"12M","suspended":true})");

    const std::string sdir = dir.sub("transfer/" + std::string(kSrcID));
    struct stat st {};
    ASSERT_EQ(::stat(sdir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((sdir + "/source.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(sdir + "/askpass"));
    // Reads each file left in the source's directory, because the password may serve the first
    // login but must not stay on disk in any of them.
    for (const auto& e : fs::directory_iterator(sdir)) {
      EXPECT_THAT(testing::read_file(e.path()), Not(HasSubstr(source->RootPassword()))) << e.path();
    }

    // Again: the same key, one line on the source; the pinned key needs no confirmation.
    ASSERT_TRUE(connect(kSrcID, "10.77.0.2", 22, "").ok());
    const std::string keys = authorizedKeys();
    // Connecting again must recognise the key it installed before. A second line would remain on
    // the source after the registration is forgotten.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 1) << keys;
    // The comment at the end of the key line contains the source id. It is what tells this line
    // from other keys in the file when the registration is taken back.
    EXPECT_THAT(keys, HasSubstr(" quillmar-transfer-" + std::string(kSrcID) + "\n"));
    auto listed = manager->SourceAccounts(base::Context::background(), kSrcID);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(listed->size(), 8u);

    ASSERT_TRUE(manager->Disconnect(base::Context::background(), kSrcID).ok());
    EXPECT_THAT(authorizedKeys(), Not(HasSubstr("quillmar-transfer")));
    EXPECT_FALSE(fs::exists(sdir));
  });
}

TEST_F(TransferTest, ConnectFailuresNameTheirCause) {
  source->InNode([&] {
    const std::string fp = source->Ed25519Fingerprint();
    auto denied = manager->Connect(base::Context::background(), kSrcID, "10.77.0.2", 22,
                                   source->RootPassword() + "x", fp);
    EXPECT_EQ(denied.error().message(),
              "connect: the root password was rejected (or root password login is disabled in "
              "sshd)");
    EXPECT_THAT(connect(kSrcID6, "10.77.0.2", 2223, fp).error().message(),
                ::testing::StartsWith("connect: cannot reach SSH on 10.77.0.2:2223 ("));

    // A listing that fails leaves the source registered; broken or huge listings are refused.
    source->SetListaccts(R"({"data":{},"metadata":{"result":0,"reason":"Access denied"}})");
    // The command itself ran, but the metadata in its answer has result 0, and then the reason
    // given there becomes the error. The source stays registered, which the listings below depend
    // on.
    EXPECT_EQ(connect(kSrcID, "10.77.0.2", 22, fp).error().message(), "listaccts: Access denied");
    // The first two answers are valid JSON of the wrong shape: a number for a user name, and an
    // object where the list should be. The empty entry stands for the third case, a tool that
    // prints 9,000,000 bytes, more than the 8,388,608 that are read.
    const std::pair<std::string, std::string> listings[] = {
        {R"({"data":{"acct":[{"user":5}]},"metadata":{"result":1}})",
         "listaccts: unreadable answer"},
        {R"({"data":{"acct":{}},"metadata":{"result":1}})", "listaccts: unreadable answer"},
        {"", "whmapi1: output exceeds 8388608 bytes"},
    };
    for (const auto& [listing, want] : listings) {
      source->SetListaccts(listing);
      if (listing.empty()) {
        source->WriteTool("bin/whmapi1", "#!/bin/sh\nhead -c 9000000 /dev/zero | tr '\\0' y\n");
      }
      EXPECT_EQ(manager->SourceAccounts(base::Context::background(), kSrcID).error().message(),
                want);
    }
    source->RestoreTools();
    auto listed = manager->SourceAccounts(base::Context::background(), kSrcID);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_THAT(*listed, IsEmpty());
    source->WriteTool("cpanel", "");
    EXPECT_EQ(connect(kSrcID, "10.77.0.2", 22, "").error().message(),
              "10.77.0.2 is not a cPanel & WHM server");

    // The source's host key is not the pinned one any more.
    const std::string foreign = dir.sub("foreign");
    // Makes an unrelated key pair, whose public half is then written as the pinned key of the
    // source. To the node this looks the same as a source whose host key has changed.
    ASSERT_TRUE(
        os.Run(base::Context::background(),
               {.Name = "ssh-keygen", .Args = {"-q", "-t", "ed25519", "-N", "", "-f", foreign}})
            .ok());
    dir.write("transfer/" + std::string(kSrcID) + "/known_hosts",
              "10.77.0.2 " + testing::read_file(foreign + ".pub"));
    // No fingerprint is given, as for a first connection, but an existing pin rules out accepting
    // whatever key is offered. The call fails and names the change.
    EXPECT_EQ(connect(kSrcID, "10.77.0.2", 22, "").error().message(),
              "connect: the server's SSH host key changed since it was first connected");
    EXPECT_EQ(manager->SourceAccounts(base::Context::background(), kSrcID).error().message(),
              "whmapi1: Host key verification failed.");

    // Forgetting an unreachable source still forgets it, and says what to remove by hand.
    auto forgot = manager->Disconnect(base::Context::background(), kSrcID);
    // The key cannot be removed because the connection fails on the same host key. The local
    // record goes all the same, so the error is a notice with the line to delete by hand and not a
    // sign that the source is still registered.
    EXPECT_EQ(
        forgot.error().message(),
        fmt::format("forgot the server, but could not remove the key from it (remove the line "
                    "ending in quillmar-transfer-{} from /root/.ssh/authorized_keys): "
                    "sed: Host key verification failed.",
                    kSrcID));
    EXPECT_FALSE(fs::exists(dir.sub("transfer/" + std::string(kSrcID))));
  });
}

// The layout writer's account as the source's pkgacct packages it (without its home).
std::string sourcePackage(testing::TempDir& dir, const std::string& user) {
  // The packer gets no directory for the home, so the package holds the account's data alone, as
  // in a live transfer, where the home is copied separately. The result is the bytes of the
  // archive, ready to be served by the fake source.
  pkgacct::PackInput in;
  in.Account.username = user;
  in.Account.uid = 4321;
  in.Account.home = "/home/" + user;
  in.Account.sites = {{.domain = "p.example", .docroot = "public_html"}};
  in.Manifest.primary_domain = "p.example";
  const std::string stage = dir.sub("pkg-" + user + "/cpmove-" + user);
  EXPECT_TRUE(pkgacct::Write(stage, "", in).ok());
  execx::OS os;
  const std::string out = dir.sub("pkg-" + user + ".tar.gz");
  auto r = os.Run(
      base::Context::background(),
      {.Name = "tar", .Args = {"-C", dir.sub("pkg-" + user), "-czf", out, "cpmove-" + user}});
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
  return testing::read_file(out);
}

// A round over IPv6 on port 2222: packaged, downloaded, ~/etc added without the source's links,
// and read; then the home copied into an account of this node, first plainly, then as a resync.
TEST_F(TransferTest, ARoundAnalysesAndTheHomeFollows) {
  source->AddUser("shopu");
  source->SetPackage("shopu", sourcePackage(dir, "shopu"));
  const std::string home = source->Local("/home/shopu");
  testing::TempDir files;
  files.write("x", "");
  // Writes into the home of the account on the source, making the folders on the way, and sets the
  // mode after the content.
  auto put = [&](const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(home + "/" + rel).parent_path());
    std::ofstream(home + "/" + rel) << content;
    fs::permissions(home + "/" + rel, static_cast<fs::perms>(mode));
  };
  put("etc/p.example/passwd", "info:x:5001:5001::/home/shopu/mail/p.example/info:/home/shopu\n");
  put("secret/q.example/passwd", "boss:x:5001:5001::/home/shopu/mail/q.example/boss:/x\n");
  // The link leads to a mail folder with a mailbox of its own, boss. If the round followed it, the
  // log would count two mailboxes, whereas the test expects one.
  fs::create_directory_symlink(home + "/secret/q.example", home + "/etc/q.example");
  fs::create_directory_symlink("/root", home + "/etc/rootdir");
  put("public_html/index.php", "<?php echo 1;\n");
  // The set-id bit is there to be lost: the copy in the account must arrive with mode 0755. The
  // two files after this one lie in places a home copy leaves out.
  put("public_html/setid", "x", 04755);
  put(".cpanel/x", "x");
  put("tmp/session", "x");
  put("gone.txt", "x");
  // pkgacct waits for the test, so that the round is seen running.
  source->WriteTool("scripts/pkgacct",
                    "#!/bin/sh\nwhile [ ! -e /root/go ]; do sleep 0.02; done\n"
                    "cp /usr/local/cpanel/state/packages/$2.tar.gz $3/cpmove-$2.tar.gz\n");

  source->InNode([&] {
    ASSERT_TRUE(connect(kSrcID6, " fd77::2 ", 2222, source->ECDSAFingerprint()).ok());
    EXPECT_EQ(manager->AnalyzeRemote(kID, kSrcID6, "shopu")->state, "queued");
    // Waits up to 4 seconds for the round to leave the queue. Taking the first status is possible
    // without a check because the task was recorded by the call above.
    for (int i = 0; i < 400 && manager->Status({kID}, false, "")[0].state != "analyzing"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(manager->AnalyzeRemote(kID, kSrcID6, "shopu")->state, "analyzing");
    // Another task for the same source account is refused while a round runs, whereas repeating
    // the call with the same task id just reports the state.
    EXPECT_EQ(manager->AnalyzeRemote(kID2, kSrcID6, "shopu").error().message(),
              "shopu is already being transferred");
    EXPECT_EQ(manager->AnalyzeRemote(kID2, kSrcID6, "Shopu").error().message(),
              "invalid cPanel username \"Shopu\"");
    EXPECT_EQ(manager->AnalyzeRemote(kID2, kSrcID, "shopu").error().message(),
              fmt::format("source server {} is not connected on this node", kSrcID));
    // Creating the file releases the packaging script, which has been waiting for it. The checks
    // above depend on the round being unable to finish before this point.
    std::ofstream(source->Local("/root/go")) << "";

    TaskStatus t = waitFor(kID);
    ASSERT_EQ(t.state, "analyzed") << t.error;
    EXPECT_EQ(t.file, "shopu@source");
    EXPECT_EQ(t.round, 1);
    EXPECT_THAT(t.log, Contains(HasSubstr("  Connecting to fd77::2 and reading account shopu")));
    EXPECT_THAT(t.log, Contains(HasSubstr("  Found account shopu (p.example): 1 site(s), 0 "
                                          "database(s), 1 mailbox(es), 0 FTP account(s)")));
    ASSERT_TRUE(t.manifest.has_value());
    // The package holds no home, so this size can only have been learned from the source itself.
    EXPECT_GT(t.manifest->home_bytes, 0);
    Task saved;
    ASSERT_TRUE(
        json::decode(testing::read_file(dir.sub("tasks/" + std::string(kID) + ".json")), saved));
    // The home path, the web names and the mail domains are kept in the task file and not in the
    // status. The later steps of the transfer need them, also after a restart.
    EXPECT_EQ(saved.source_home, "/home/shopu");
    EXPECT_THAT(saved.vhosts, Contains("p.example"));
    EXPECT_THAT(saved.mail_domains, ElementsAre("p.example"));
    // Links of the source's ~/etc stayed there; nothing of the round is left on the source.
    EXPECT_TRUE(fs::exists(saved.root + "/homedir/etc/p.example/passwd"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved.root + "/homedir/etc/q.example")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved.root + "/homedir/etc/rootdir")));
    // The downloaded package is gone once it is unpacked, and so are the working directory and the
    // log on the source, which carry the task id in their names.
    EXPECT_FALSE(fs::exists(dir.sub("staging/" + std::string(kID) + "/pkg.tar.gz")));
    EXPECT_FALSE(fs::exists(source->Local("/root/quillmar-transfer-" + std::string(kID))));
    EXPECT_FALSE(fs::exists(source->Local("/root/quillmar-transfer-" + std::string(kID) + ".log")));
    EXPECT_EQ(manager->AnalyzeRemote(kID, kSrcID6, "shopu")->state, "analyzed");
    // A task id stays tied to the source account it was first used for, so a further round cannot
    // mix the data of two accounts in one staging directory.
    EXPECT_EQ(manager->AnalyzeRemote(kID, kSrcID6, "other").error().message(),
              fmt::format("task {} belongs to another source account", kID));

    // The home, into an account of this node.
    const int uid = testing::free_id();
    // The new user has to be known by name, so it is added to the passwd and group files. Covering
    // /etc with a memory file system that keeps copies of the needed files confines the change to
    // this block.
    testing::InMountNamespace(
        {.tmpfs = {"/etc"}, .keep = {"/etc/passwd", "/etc/group", "/etc/ld.so.cache"}}, [&] {
          std::ofstream(std::string("/etc/passwd"), std::ios::app)
              << fmt::format("shopb:x:{0}:{0}::/home/shopb:/bin/sh\n", uid);
          std::ofstream(std::string("/etc/group"), std::ios::app)
              << fmt::format("shopb:x:{}:\n", uid);
          const std::string local = dir.sub("homes/shopb");
          fs::create_directories(local + "/.ssh");
          std::ofstream(local + "/.ssh/authorized_keys") << "key\n";
          std::ofstream(local + "/mine.txt") << "made here\n";
          // The home copy is an inner step without a public call, so the test builds the manager's
          // inside directly. It finds the source through the record that the registration left in
          // the transfer directory.
          Manager::Impl impl(*store, nullptr, options());
          auto src = impl.loadSource(kSrcID6);
          ASSERT_TRUE(src.ok()) << src.error().message();
          const base::Context& ctx = base::Context::background();
          EXPECT_EQ(
              impl.copyHomeRemote(ctx, "/home/b b", local, "shopb", *src, false).error().message(),
              "unsafe source home \"/home/b b\"");
          EXPECT_EQ(impl.copyHomeRemote(ctx, "/home/../etc", local, "shopb", *src, false)
                        .error()
                        .message(),
                    "unsafe source home \"/home/../etc\"");
          // The source is given with a closing slash here and without one in the resync below, and
          // the local home the other way round. Both must copy the content of the home, not make a
          // folder shopu inside it.
          auto first = impl.copyHomeRemote(ctx, "/home/shopu/", local, "shopb", *src, false);
          ASSERT_TRUE(first.ok()) << first.error().message();
          EXPECT_EQ(testing::read_file(local + "/public_html/index.php"), "<?php echo 1;\n");
          struct stat st {};
          ASSERT_EQ(::lstat((local + "/public_html/setid").c_str(), &st), 0);
          // The mode has lost its set-id bit, and the file belongs to the account of this node,
          // not to the owner it had on the source.
          EXPECT_EQ(st.st_mode & 07777, 0755u);
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
          ASSERT_EQ(::lstat((local + "/public_html").c_str(), &st), 0);
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
          for (const char* excluded : {".cpanel", "tmp/session", "etc"}) {
            EXPECT_FALSE(fs::exists(local + "/" + excluded)) << excluded;
          }
          EXPECT_TRUE(fs::exists(local + "/gone.txt"));
          // A file that exists only here survives the plain copy. The resync below removes it,
          // because then the source decides what the home contains.
          EXPECT_TRUE(fs::exists(local + "/mine.txt"));

          fs::remove(home + "/gone.txt");
          auto again = impl.copyHomeRemote(ctx, "/home/shopu", local + "/", "shopb", *src, true);
          ASSERT_TRUE(again.ok()) << again.error().message();
          EXPECT_FALSE(fs::exists(local + "/gone.txt"));
          EXPECT_FALSE(fs::exists(local + "/mine.txt"));
          // The login keys of the account stay even in a resync, although deleting is on and this
          // file did not come from the source.
          EXPECT_EQ(testing::read_file(local + "/.ssh/authorized_keys"), "key\n");
        });
  });
}

// A source home without ~/etc: the round goes on, and its note names why the mail logins are
// missing.
TEST_F(TransferTest, ARoundWithoutEtcNamesWhy) {
  source->AddUser("plainu");
  source->SetPackage("plainu", sourcePackage(dir, "plainu"));
  // Takes away the folder that the round reads in addition to the package, while the package
  // itself remains complete.
  fs::remove_all(source->Local("/home/plainu/etc"));
  source->InNode([&] {
    ASSERT_TRUE(connect(kSrcID, "10.77.0.2", 22, source->Ed25519Fingerprint()).ok());
    ASSERT_TRUE(manager->AnalyzeRemote(kID, kSrcID, "plainu").ok());
    TaskStatus t = waitFor(kID);
    ASSERT_EQ(t.state, "analyzed") << t.error;
    // Each log line starts with its time, so only the end is compared. The missing folder costs a
    // note and not the round, whose state is still "analyzed".
    EXPECT_THAT(t.log, Contains(::testing::EndsWith(
                           "  Note: could not read ~/etc on the source (rsync: [sender] change_dir "
                           "\"/home/plainu/etc\" failed: No such file or directory (2)); email "
                           "accounts may be missing")))
        << ::testing::PrintToString(t.log);
  });
}

// What the source says is checked before it is used; each bad answer ends the round.
TEST_F(TransferTest, HostileSourcesFailTheRound) {
  const std::string package = sourcePackage(dir, "shopu");
  // Each case prepares the source in its own way and names the whole error expected. The home with
  // a parent step gives the same answer as an unknown account, so such a path is not used at all.
  // In the last case the package is valid but was made for shopu, which the account file inside
  // gives away.
  struct Case {
    std::string name, user;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"unknown user", "ghost", [] {}, "account ghost was not found on 10.77.0.2"},
      {"home with ..", "dots", [&] { source->AddUser("dots", "/home/../root"); },
       "account dots was not found on 10.77.0.2"},
      {"pkgacct fails", "nopkg", [&] { source->AddUser("nopkg"); },
       "pkgacct failed on the source: rm: exit status 1 pkgacct started for nopkg\nUnable to find "
       "the user nopkg"},
      {"no archive", "tgz",
       [&] {
         source->AddUser("tgz");
         source->WriteTool("scripts/pkgacct", "#!/bin/sh\necho x > $3/cpmove-$2.tgz\n");
       },
       "pkgacct did not produce an archive (cpmove-tgz.tgz)"},
      {"someone else's package", "other",
       [&] {
         source->AddUser("other");
         source->SetPackage("other", package);
       },
       "package is for shopu, expected other"},
  };
  source->InNode([&] {
    ASSERT_TRUE(connect(kSrcID, "10.77.0.2", 22, source->Ed25519Fingerprint()).ok());
    int n = 0;
    for (const auto& c : cases) {
      // Brings back the original tools before each case, since one of them replaces the packaging
      // script and would otherwise affect the next.
      source->RestoreTools();
      c.setup();
      const std::string id = fmt::format("0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6b{:02}", n++);
      ASSERT_TRUE(manager->AnalyzeRemote(id, kSrcID, c.user).ok()) << c.name;
      TaskStatus t = waitFor(id);
      EXPECT_EQ(t.state, "failed") << c.name;
      if (!c.want.empty()) {
        // The full text is compared, not just its beginning, because the messages repeat output of
        // the source and the test fixes how much of it is passed on.
        EXPECT_EQ(t.error, c.want) << c.name;
        EXPECT_THAT(t.log, Contains(HasSubstr("  ERROR: " + c.want))) << c.name;
      }
    }
  });
}
}  // namespace
}  // namespace quillmar::cpmove
