// Staging, restore points, retention and the backup run.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"
#include "execx/spawn.h"
#include "mysql/mysql.h"
#include "sys/sys.h"
#include "sys/walk.h"
#include "testing/deep_nest.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string runErrorOf(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}

void put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

base::Time at(const char* rfc3339) {
  return *base::parse_rfc3339(rfc3339);
}

TEST(RunOpts, Validation) {
  const std::string long_path(256, 'a');
  struct Case {
    RunOpts o;
    std::string err;
  };
  std::vector<Case> cases = {
      {{.Tag = "nightly-2"}, ""},
      {{.Tag = "Nightly"}, "invalid backup job tag"},
      {{.Tag = std::string(33, 'a')}, "invalid backup job tag"},
      {{.Locked = {"abcd", std::string(64, 'f'), "backup-1.1.2026_00-00-00_a.tar.gz"}}, ""},
      {{.Locked = {"abc"}}, "invalid locked restore point \"abc\""},
      {{.Locked = {"ABCD"}}, "invalid locked restore point \"ABCD\""},
      {{.Locked = {std::string(65, 'a')}},
       "invalid locked restore point \"" + std::string(65, 'a') + "\""},
      {{.Excludes = std::vector<std::string>(101, "x")}, "too many exclude paths (max 100)"},
      {{.Excludes = {"."}}, "invalid exclude path \".\""},
      {{.Excludes = {"/"}}, "invalid exclude path \"/\""},
      {{.Excludes = {"a/../b"}}, "invalid exclude path \"a/../b\""},
      {{.Excludes = {"../etc"}}, "invalid exclude path \"../etc\""},
      {{.Excludes = {long_path}}, "invalid exclude path \"" + long_path + "\""},
      {{.Excludes = {"a\nb"}}, "invalid exclude path \"a\\nb\""},
      {{.Excludes = {""}}, "invalid exclude path \"\""},
      {{.Excludes = {std::string(255, 'a'), "public_html/tmp/"}}, ""},
      {{.Skip = {"home", "databases", "email"}}, ""},
      {{.Skip = {"mail"}}, "unknown backup part \"mail\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runErrorOf(internal::validate(c.o)), c.err) << c.err;
  }
  EXPECT_EQ(*internal::cleanExclude("public_html/tmp/"), "public_html/tmp");
  EXPECT_EQ(internal::strictRel("..").error().message(), "invalid path \"..\": parent traversal");
}

TEST(RunOpts, HomeExcludesBySkip) {
  testing::TempDir home;
  for (const char* d : {"public_html", "mail", "etc", "tmp"}) fs::create_directory(home.sub(d));
  const std::vector<std::string> def = {"backups", ".cache", ".trash"};
  auto with = [&](std::vector<std::string> more) {
    auto v = def;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    std::vector<std::string> skip;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{}, with({"x/y"})},
      {{"home"}, with({"x/y", "public_html", "tmp"})},
      {{"home", "email"}, with({"x/y", "etc", "mail", "public_html", "tmp"})},
      {{"email"}, with({"x/y", "mail"})},
      {{"databases"}, with({"x/y"})},
  };
  for (const auto& c : cases) {
    RunOpts o{.Excludes = {"x/y/", "../bad"}, .Skip = c.skip};
    EXPECT_EQ(internal::homeExcludes(o, home.str()), c.want) << base::join(c.skip, ",");
  }
}

TEST(Retention, ForgetArgsAndKeepCounts) {
  struct Case {
    Retention r;
    std::string args;
    std::int64_t fulls;
  };
  const std::string head = "forget --tag account:alice --group-by tags";
  std::vector<Case> cases = {
      {{}, head + " --keep-last 7", 4},
      {{.daily = 7}, head + " --keep-daily 7", 7},
      {{.last = 3, .daily = 7, .weekly = 4},
       head + " --keep-last 3 --keep-daily 7 --keep-weekly 4",
       14},
      {{.last = 1, .hourly = 2, .daily = 3, .weekly = 4, .monthly = 5},
       head + " --keep-last 1 --keep-hourly 2 --keep-daily 3 --keep-weekly 4 --keep-monthly 5",
       15},
      // Negative values keep nothing and take nothing from the others.
      {{.last = 10, .hourly = -8}, head + " --keep-last 10", 10},
      {{.last = -3}, head + " --keep-last 7", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::join(internal::forgetArgs("alice", c.r, ""), " "), c.args);
    EXPECT_EQ(internal::fullsToKeep(c.r), c.fulls) << c.args;
  }
  EXPECT_EQ(internal::forgetArgs("alice", {}, "nightly")[2], "account:alice,job:nightly");
}

TEST(Retention, FullsToDeleteOverAFixedClock) {
  // Seven archives a day apart, the newest first in time; a foreign file and one that only
  // looks like an archive.
  std::vector<internal::RemoteFile> files;
  std::vector<std::string> names;
  for (int day = 1; day <= 7; ++day) {
    std::string n = fmt::format("backup-3.{}.2026_02-00-00_alice.tar.gz", day);
    names.push_back(n);
    files.push_back({.Name = n, .ModTime = at(fmt::format("2026-03-0{}T02:00:00Z", day).c_str())});
  }
  files.push_back({.Name = "notes.txt", .ModTime = at("2026-01-01T00:00:00Z")});
  files.push_back({.Name = "Backup.tar.gz", .ModTime = at("2026-01-01T00:00:00Z")});
  struct Case {
    std::string name;
    std::int64_t keep;
    std::vector<std::string> locked;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"keep 4", 4, {}, {names[2], names[1], names[0]}},
      {"keep 7", 7, {}, {}},
      {"keep 0", 0, {}, {names[6], names[5], names[4], names[3], names[2], names[1], names[0]}},
      {"locked do not count", 4, {names[6], names[0]}, {names[1]}},
      {"locked by exact name only", 5, {"backup-3.1.2026"}, {names[1], names[0]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::fullsToDelete(files, c.keep, c.locked), c.want) << c.name;
  }
  // Six archives, two of them locked, keep 4: nothing goes.
  std::vector<internal::RemoteFile> six(files.begin(), files.begin() + 6);
  EXPECT_TRUE(internal::fullsToDelete(six, 4, {names[0], names[1]}).empty());
}

TEST(Retention, RemovableSkipsLockedAndMalformedIDs) {
  const std::string full(64, 'a');
  const std::string dry = R"([{"remove":[{"short_id":"aaaaaaaa"},{"short_id":"ABCDEF12"},)"
                          R"({"short_id":"bbbbbbbb"}]},{"remove":[{"short_id":"cccccccc"},)"
                          R"({"short_id":"../x"}]}])";
  EXPECT_THAT(internal::removable(dry, {full}), ElementsAre("bbbbbbbb", "cccccccc"));
  EXPECT_THAT(internal::removable(dry, {"cccc"}), ElementsAre("aaaaaaaa", "bbbbbbbb"));
  for (const char* bad : {"", "{", "null", "[{\"remove\":7}]", "\xff\xfe"}) {
    EXPECT_TRUE(internal::removable(bad, {"x"}).empty()) << bad;
  }
}

// forget and pruneFulls as restic and rclone are asked.
TEST(Retention, ForgetAndPruneCalls) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  internal::ResticBase b;
  b.args = {"-r", "x"};
  rec.on("restic",
         {"-r", "x", "forget", "--tag", "account:alice,job:n", "--group-by", "tags", "--keep-last",
          "2", "--dry-run"},
         {R"([{"remove":[{"short_id":"aaaaaaaa"},{"short_id":"bbbbbbbb"}]}])"});
  // Without locked points: one forget with --prune.
  ASSERT_EQ(runErrorOf(internal::forget(m, ctx, "alice", b, {.last = 2}, {.Tag = "n"})), "");
  // With locked points: dry run, forget of the rest, prune.
  ASSERT_EQ(runErrorOf(internal::forget(m, ctx, "alice", b, {.last = 2},
                                        {.Tag = "n", .Locked = {"bbbbbbbb"}})),
            "");
  // Only locked ones to remove: nothing more runs.
  ASSERT_EQ(runErrorOf(internal::forget(m, ctx, "alice", b, {.last = 2},
                                        {.Tag = "n", .Locked = {"aaaa", "bbbb"}})),
            "");
  const std::string f =
      "restic -r x forget --tag account:alice,job:n --group-by tags --keep-last 2";
  EXPECT_THAT(rec.argv_lines(),
              ElementsAre(f + " --prune", f + " --dry-run --json", "restic -r x forget aaaaaaaa",
                          "restic -r x prune", f + " --dry-run --json"));

  rec.clear_calls();
  rec.on("rclone", {"--config", "c", "lsjson"},
         {R"([{"Name":"backup-1.1.2026_00-00-00_alice.tar.gz","ModTime":"2026-01-01T00:00:00Z"},
              {"Name":"backup-1.2.2026_00-00-00_alice.tar.gz","ModTime":"2026-01-02T00:00:00Z"},
              {"Name":"backup-1.3.2026_00-00-00_alice.tar.gz","ModTime":"2026-01-03T00:00:00Z"},
              {"Name":"keep.txt","ModTime":"2000-01-01T00:00:00Z"}])"});
  internal::pruneFulls(m, ctx, "c", "q:/fulls/alice", {.last = 1}, {}, true, "");
  const std::string limits = " --contimeout 15s --timeout 2m --low-level-retries 1";
  EXPECT_THAT(rec.argv_lines(), ElementsAre("rclone --config c lsjson q:/fulls/alice" + limits,
                                            "rclone --config c deletefile "
                                            "q:/fulls/alice/backup-1.2.2026_00-00-00_alice.tar.gz" +
                                                limits,
                                            "rclone --config c deletefile "
                                            "q:/fulls/alice/backup-1.1.2026_00-00-00_alice.tar.gz" +
                                                limits));
}

TEST(Points, ReadersOfToolOutput) {
  auto snaps = internal::decodeSnapshots(
      R"([{"short_id":"1a2b3c4d","time":"2026-03-05T15:07:09.123+01:00","tags":["job:a","account:alice","job:b"],
           "paths":["/x"],"summary":{"total_bytes_processed":42},"extra":1},
          {"short_id":"5e6f7a8b","time":"2026-03-04T00:00:00Z"}])");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(internal::point(snaps[0]), (RestorePoint{.id = "1a2b3c4d",
                                                     .kind = "incremental",
                                                     .time = "2026-03-05T14:07:09Z",
                                                     .bytes = 42,
                                                     .job = "b",
                                                     .user = "alice"}));
  EXPECT_EQ(json::encode(internal::point(snaps[1])),
            R"({"id":"5e6f7a8b","kind":"incremental","time":"2026-03-04T00:00:00Z"})");
  // restic's own line before the list.
  EXPECT_EQ(internal::decodeSnapshots(
                "reading repository password from stdin\n[{\"short_id\":\"abcd\"}]\n")
                .size(),
            1u);
  for (const char* bad : {"", "[", "{}", "[1]", "null x", R"([{"time":"yesterday"}])", "x\n"}) {
    EXPECT_TRUE(internal::decodeSnapshots(bad).empty()) << bad;
  }

  auto fulls = internal::fullsFromListing(
      R"([{"Path":"alice/backup-3.5.2026_14-07-09_alice.tar.gz","Size":10,"ModTime":"2026-03-05T14:07:10.5Z"},
          {"Path":"alice/x.tar.gz"},{"Path":"alice/sub/backup-1.tar.gz"},{"Path":"Alice/backup-1.tar.gz"},
          {"Path":"backup-1.tar.gz"},{"Path":"alice/Backup.tar.gz"}])");
  ASSERT_EQ(fulls.size(), 1u);
  EXPECT_EQ(
      json::encode(fulls[0]),
      R"({"id":"backup-3.5.2026_14-07-09_alice.tar.gz","kind":"full","time":"2026-03-05T14:07:10Z","bytes":10,"user":"alice"})");
  EXPECT_TRUE(internal::fullsFromListing("garbage").empty());

  EXPECT_EQ(internal::fullArchiveName(at("2026-03-05T14:07:09Z"), "alice"),
            "backup-3.5.2026_14-07-09_alice.tar.gz");
  EXPECT_EQ(internal::fullArchiveName(at("2026-12-25T03:04:05+01:00"), "bob"),
            "backup-12.25.2026_02-04-05_bob.tar.gz");
}

// Where a file grows as it is written (SFTP, a local folder), a listed archive is a restore point
// only beside its seal, of its size; a cut-off mark, a seal of another size or none leaves it out.
// At S3 every archive is one.
TEST(Points, ArchivesCountBesideTheirSeal) {
  const std::string a = "backup-1.1.2026_00-00-00_alice.tar.gz",
                    b = "backup-1.2.2026_00-00-00_alice.tar.gz",
                    c = "backup-1.3.2026_00-00-00_alice.tar.gz",
                    d = "backup-1.4.2026_00-00-00_alice.tar.gz",
                    e = "backup-1.5.2026_00-00-00_bob.tar.gz";
  std::string listing = "[";
  auto add = [&](const std::string& path, int size) {
    if (listing.size() > 1) listing += ",";
    listing +=
        fmt::format(R"({{"Path":"{}","Name":"{}","Size":{},"ModTime":"2026-01-01T00:00:00Z"}})",
                    path, path.substr(path.find('/') + 1), size);
  };
  add("alice/" + a, 10);
  add("alice/" + internal::sealName(a, 10), 0);
  add("alice/" + b, 10);
  add("alice/" + internal::sealName(b, 9), 0);
  add("alice/" + c, 10);
  add("alice/" + internal::brokenName(c, 10), 0);
  add("alice/" + d, 10);
  add("bob/" + e, 7);
  add("bob/" + internal::sealName(e, 7), 0);
  add("bob/" + internal::sealName(a, 10), 0);  // another folder's seal
  listing += "]";
  auto ids = [](const std::vector<RestorePoint>& points) {
    std::vector<std::string> out;
    for (const auto& p : points) out.push_back(p.user + "/" + p.id);
    return out;
  };
  EXPECT_THAT(ids(internal::fullsFromListing(listing, false)),
              ElementsAre("alice/" + a, "bob/" + e));
  EXPECT_THAT(ids(internal::fullsFromListing(listing, true)),
              ElementsAre("alice/" + a, "alice/" + b, "alice/" + c, "alice/" + d, "bob/" + e));
}

// An archive reads through only when whole: cut anywhere, within its last bytes too, it does not.
TEST(Points, OnlyAWholeArchiveReadsThrough) {
  testing::TempDir dir;
  std::string noise(300 << 10, '\0');
  std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
  dir.write("t/cpmove-alice/homedir/noise.bin", noise);
  dir.write("t/cpmove-alice/quillmar/manifest.json", "{}");
  execx::OS os;
  auto packed =
      os.Run(base::Context::background(),
             {.Name = "tar", .Args = {"czf", dir.sub("a.tar.gz"), "-C", dir.sub("t"), "."}});
  ASSERT_TRUE(packed.ok());
  const std::string whole = read_file(dir.sub("a.tar.gz"));
  EXPECT_TRUE(internal::readsThrough(dir.sub("a.tar.gz")));
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{600}, whole.size() / 2,
                          whole.size() - 8, whole.size() - 1}) {
    dir.write("cut.tar.gz", whole.substr(0, cut));
    EXPECT_FALSE(internal::readsThrough(dir.sub("cut.tar.gz"))) << cut << " of " << whole.size();
  }
  EXPECT_FALSE(internal::readsThrough(dir.sub("none.tar.gz")));
}

TEST(Points, SnapshotResultTakesTheLastSummary) {
  const std::string out =
      "{\"message_type\":\"status\",\"percent_done\":0.5}\n"
      "{\"message_type\":\"summary\",\"snapshot_id\":\"0123456789abcdef\",\"total_bytes_"
      "processed\":1,\"data_added\":2}\n"
      "not json \"summary\"\n"
      "{\"message_type\":\"summary\",\"snapshot_id\":\"XYZ\",\"total_bytes_processed\":9}\n"
      "{\"message_type\":\"summary\",\"snapshot_id\":\"fedcba98765\",\"total_bytes_processed\":3,"
      "\"data_added\":4}\n";
  EXPECT_EQ(
      json::encode(internal::snapshotResult(out, "incremental", 2)),
      R"({"added":4,"bytes":3,"databases":2,"format":"","snapshot":"fedcba98","type":"incremental"})");
  EXPECT_EQ(json::encode(internal::snapshotResult("", "incremental", 0)),
            R"({"databases":0,"format":"","type":"incremental"})");
}

Dest s3() {
  return Dest{.type = "s3",
              .repo_pass = "pw",
              .bucket = "b",
              .endpoint = "https://127.0.0.1:1",
              .access_key = "a",
              .secret_key = "s"};
}

// Listings against tools that answer nonsense or fail: empty answers, never a crash; only
// Index reports a restic failure that is not a missing repository.
// Index puts every point newest first, whatever order restic and rclone list them in.
TEST(Points, IndexNewestFirst) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  const std::pair<const char*, const char*> snaps[] = {
      {"0000000a", "2026-03-05T10:00:00Z"}, {"0000000b", "2026-03-07T00:00:00+02:00"},
      {"0000000c", "2025-12-31T23:59:59Z"}, {"0000000d", "2026-03-06T21:00:00Z"},
      {"0000000e", "2026-03-05T10:00:01Z"}, {"0000000f", "2026-03-05T09:59:59Z"}};
  std::string listed = "[";
  for (const auto& [id, time] : snaps) {
    listed += fmt::format(R"({}{{"short_id":"{}","time":"{}","tags":["account:alice"]}})",
                          listed.size() > 1 ? "," : "", id, time);
  }
  rec.on("restic", {}, {listed + "]"});
  rec.on(
      "rclone", {},
      {R"([{"Path":"alice/backup-3.6.2026_12-00-00_alice.tar.gz","ModTime":"2026-03-06T12:00:00Z"}])"});
  auto idx = m.Index(base::Context::background(), s3());
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  std::vector<std::string> ids;
  for (const auto& p : *idx) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre("0000000b", "0000000d", "backup-3.6.2026_12-00-00_alice.tar.gz",
                               "0000000e", "0000000a", "0000000f", "0000000c"));
}

TEST(Points, ListingsDegrade) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  rec.on("restic", {}, {"[{\"short_id\":"});
  rec.on("rclone", {}, {"", "connection refused", 1});
  // The archives cannot be listed: no answer that reads as "no full archives".
  auto list = m.List(ctx, "alice", s3());
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), HasSubstr("full archives: connection refused"));
  auto accounts = m.Accounts(ctx, s3());
  ASSERT_FALSE(accounts.ok());
  EXPECT_THAT(accounts.error().message(), HasSubstr("full archives: connection refused"));
  EXPECT_EQ(m.List(ctx, "Alice", s3()).error().message(),
            m.List(ctx, "Alice", Dest{}).error().message());

  rec.on("restic", {"snapshots"},
         {"",
          "Fatal: unable to open config file: Stat: The specified key does not exist.\nIs there a "
          "repository at the following location?",
          1});
  rec.on("rclone", {"--config"},
         {R"([{"Path":"bob/backup-1.1.2026_00-00-00_bob.tar.gz","ModTime":"2026-01-01T00:00:00Z"},
              {"Path":"alice/backup-1.2.2026_00-00-00_alice.tar.gz","ModTime":"2026-01-02T00:00:00Z"}])"});
  auto idx = m.Index(ctx, s3());
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].user, "alice");
  rec.on("restic", {"snapshots"}, {"", "Fatal: repository is already locked", 1});
  EXPECT_THAT(
      m.Index(ctx, s3()).error().message(),
      ::testing::EndsWith("cannot be listed: snapshots: Fatal: repository is already locked"));
  // Ended by a signal without a word: the reason says so rather than nothing. (At once, so not
  // by its time limit: Run.NoAnswerOnlyWhenTheLimitEndedIt holds the "no answer" reading.)
  rec.on("restic", {"snapshots"}, {.exit_code = -1});
  EXPECT_THAT(m.List(ctx, "alice", s3()).error().message(),
              ::testing::EndsWith(
                  "cannot be listed: snapshots: ended by signal: killed before its time limit"));
  EXPECT_EQ(m.Accounts(ctx, Dest{.type = "ftp"}).error().message(),
            "unknown destination type \"ftp\"");
}

// restic's "ls --json" lines as they stream in: only nodes directly in the listed folder count,
// folders come first, and the listing stops past the cap.
TEST(Browse, LsReaderKeepsTheFoldersChildren) {
  auto node = [](std::string_view path, std::string_view type, std::string_view extra = "") {
    const auto slash = path.rfind('/');
    return fmt::format(R"({{"struct_type":"node","name":"{}","type":"{}","path":"{}"{}}})",
                       path.substr(slash + 1), type, path, extra) +
           "\n";
  };
  const std::string dir = "/home/alice/www";
  auto read = [&](const std::vector<std::string>& chunks) {
    const base::Context run = base::Context::background().with_cancel();
    internal::LsReader r(dir, run);
    for (const auto& c : chunks) r.Write(c);
    auto res = r.Finish();
    return std::pair{std::move(res), run.done()};
  };

  const std::string lines =
      R"({"struct_type":"snapshot","time":"2026-01-01T00:00:00Z"})"
      "\n" +
      node(dir, "dir") +
      node(dir + "/alpha", "file", R"(,"size":12,"mtime":"2026-03-05T15:07:09.5+01:00")") +
      node(dir + "/Zeta", "dir", R"(,"mtime":"0001-01-01T00:00:00Z")") + node(dir + "/b", "dir") +
      node(dir + "/a", "dir") + node(dir + "/a/deep", "file") + node("/home/alice/wwwx", "file") +
      "not json\n";
  // The same bytes in one piece and cut into 7-byte chunks (lines split across reads).
  std::vector<std::string> small;
  for (std::size_t i = 0; i < lines.size(); i += 7) small.push_back(lines.substr(i, 7));
  for (const auto& chunks : {std::vector<std::string>{lines}, small}) {
    auto [res, stopped] = read(chunks);
    EXPECT_EQ(
        json::encode(res.entries),
        R"([{"name":"Zeta","type":"dir"},{"name":"a","type":"dir"},{"name":"b","type":"dir"},)"
        R"({"name":"alpha","type":"file","size":12,"mtime":"2026-03-05T14:07:09Z"}])");
    EXPECT_FALSE(res.truncated);
    EXPECT_FALSE(stopped);
  }
  auto [empty, empty_stopped] = read({node(dir, "dir")});
  EXPECT_EQ(json::encode(empty), R"({"path":"","entries":[],"truncated":false})");

  for (std::size_t count : {kBrowseMax, kBrowseMax + 1}) {
    std::string many;
    for (std::size_t i = 0; i < count; ++i) many += node(fmt::format("{}/f{:05}", dir, i), "file");
    auto [res, stopped] = read({many});
    EXPECT_EQ(res.entries.size(), kBrowseMax);
    EXPECT_EQ(res.truncated, count > kBrowseMax);
    EXPECT_EQ(stopped, count > kBrowseMax) << "restic is stopped once the cap is passed";
  }
  // A line over 1 MiB ends the reading with what was held.
  auto [longer, long_stopped] = read(
      {node(dir + "/kept", "file"), std::string((1 << 20) + 1, 'x'), node(dir + "/late", "file")});
  ASSERT_EQ(longer.entries.size(), 1u);
  EXPECT_FALSE(longer.truncated);
  EXPECT_TRUE(long_stopped);
}

TEST(Browse, ChecksAndTheFolderListed) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  struct Case {
    std::string user, id, path, want;
  } refused[] = {
      {"alice", "backup-3.5.2026_14-07-09_alice.tar.gz", "",
       "folders can only be browsed in incremental restore points"},
      {"alice", "1a2b3c4d", "www/../../etc", R"(invalid path "www/../../etc": parent traversal)"},
  };
  for (const auto& c : refused) {
    auto r = m.Browse(ctx, c.user, s3(), c.id, c.path);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (const auto& [kind, id, want] :
       std::vector<std::array<std::string, 3>>{{"full", "../x.tar.gz", "invalid archive id"},
                                               {"incremental", "1A2B3C4D", "invalid snapshot id"},
                                               {"", "abc", "invalid snapshot id"},
                                               {"", std::string(65, 'a'), "invalid snapshot id"}}) {
    EXPECT_EQ(m.Manifest(ctx, "alice", s3(), kind, id).error().message(), want) << id;
  }
  EXPECT_TRUE(rec.calls().empty());

  // One restic run: "ls" names the snapshot first. restic lists another account's snapshot when
  // asked by id, and names none for an id it does not know; a node before the snapshot line
  // proves nothing.
  const std::string stage = internal::stageDirs("alice").stage;
  auto head = [](std::string_view tags, std::string_view paths) {
    return fmt::format(
               R"({{"struct_type":"snapshot","short_id":"1a2b3c4d","tags":[{}],"paths":[{}]}})",
               tags, paths) +
           "\n";
  };
  auto node = [](const std::string& path) {
    return fmt::format(R"({{"struct_type":"node","type":"file","name":"{}","path":"{}"}})",
                       path.substr(path.rfind('/') + 1), path) +
           "\n";
  };
  for (const std::string& listed : std::vector<std::string>{
           "", "reading repository password from stdin\n",
           head(R"("account:bob")", R"("/home/bob")") + node("/home/bob/x"),
           head("", R"("/home/alice")") + node("/home/alice/x"),
           node("/home/alice/x") + head(R"("account:alice")", R"("/home/alice")")}) {
    rec.on("restic", {}, {listed});
    EXPECT_EQ(m.Browse(ctx, "alice", s3(), "1a2b3c4d", "").error().message(),
              "restore point 1a2b3c4d does not belong to this account")
        << listed;
  }

  // The folder listed: the stage's homedir for the cPanel layout, else the home itself; restic is
  // asked for both and only the snapshot's own counts.
  const std::string in_stage = stage + "/homedir/www", in_home = "/home/alice/www";
  for (const auto& [paths, want] : std::vector<std::pair<std::string, std::string>>{
           {"\"" + stage + "\"", in_stage}, {R"("/home/alice")", in_home}}) {
    rec.on("restic", {},
           {"reading repository password from stdin\n" + head(R"("job:n","account:alice")", paths) +
            node(in_stage + "/s") + node(in_home + "/h")});
    for (std::size_t piece : {0, 3}) {
      rec.clear_calls();
      rec.stream_pieces(piece);
      auto r = m.Browse(ctx, "alice", s3(), "1a2b3c4d", "./www/");
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->entries.size(), 1u);
      EXPECT_EQ(r->entries[0].name, want == in_stage ? "s" : "h");
      ASSERT_EQ(rec.calls().size(), 1u) << "one restic run per browse";
      EXPECT_THAT(rec.calls()[0].Args,
                  ::testing::IsSupersetOf({std::string("ls"), in_stage, in_home}));
    }
    rec.stream_pieces(0);
  }

  // A failure before the snapshot line is restic's own message; after it, the listing's.
  rec.on("restic", {}, {"", "Fatal: repository is already locked", 1});
  EXPECT_EQ(m.Browse(ctx, "alice", s3(), "1a2b3c4d", "www").error().message(),
            "Fatal: repository is already locked");
  rec.on("restic", {}, {head(R"("account:alice")", R"("/home/alice")"), "Fatal: tree broken", 1});
  EXPECT_EQ(m.Browse(ctx, "alice", s3(), "1a2b3c4d", "www").error().message(),
            "list folder: exit status 1: Fatal: tree broken");
}

// The snapshot list is read as restic's output arrives: wherever the pieces are cut (inside a
// string, an escape, between elements, in restic's own line before the list), Index and Accounts
// answer as they do with the output in one piece, and a list that breaks off or goes wrong still
// reads as none.
TEST(Points, SnapshotListReadAsItStreams) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  rec.on("rclone", {}, {"[]"});
  const std::string good =
      "reading repository password from stdin\n [ {\"short_id\":\"1a2b3c4d\",\"time\":"
      "\"2026-03-05T15:07:09+01:00\",\"tags\":[\"account:alice\",\"job:n\\\"]}\"],"
      "\"paths\":[\"/x]{\"]},\n{\"short_id\":\"5e6f7a8b\",\"time\":\"2026-03-06T00:00:00Z\","
      "\"tags\":[\"account:bob\"],\"summary\":{\"total_bytes_processed\":7}} ]\ntrailing";
  struct Case {
    std::string out;
    std::string index;
    std::string accounts;
  };
  const Case cases[] = {
      {good,
       R"([{"id":"5e6f7a8b","kind":"incremental","time":"2026-03-06T00:00:00Z","bytes":7,"user":"bob"},)"
       R"({"id":"1a2b3c4d","kind":"incremental","time":"2026-03-05T14:07:09Z","job":"n\"]}","user":"alice"}])",
       R"(["alice","bob"])"},
      {"[]", "[]", "[]"},
      {good.substr(0, good.size() - 15), "[]", "[]"},
      {"[{\"short_id\":\"1a2b3c4d\"}{\"short_id\":\"5e6f7a8b\"}]", "[]", "[]"},
      {"[{\"short_id\":\"1a2b3c4d\",\"tags\":[\"account:alice\"]},]", "[]", "[]"},
      {"[{\"short_id\":\"1a2b3c4d\",\"tags\":[\"account:alice\"}]]", "[]", "[]"},
      {"{\"short_id\":\"1a2b3c4d\"}\n", "[]", "[]"},
  };
  for (const auto& c : cases) {
    rec.on("restic", {"snapshots"}, {c.out});
    for (std::size_t piece : {0, 1, 2, 3, 5, 64}) {
      rec.stream_pieces(piece);
      auto idx = m.Index(ctx, s3());
      ASSERT_TRUE(idx.ok()) << idx.error().message();
      EXPECT_EQ(json::encode(*idx), c.index) << c.out << " in pieces of " << piece;
      EXPECT_EQ(json::encode(*m.Accounts(ctx, s3())), c.accounts) << c.out << " / " << piece;
    }
  }
}

// Requests refused before anything is staged.
TEST(Backup, RefusedBeforeStaging) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  struct Case {
    RunRequest req;
    std::string err;
  };
  std::vector<Case> cases = {
      {{.User = "alice", .Home = "/srv/www/alice"}, "invalid home \"/srv/www/alice\""},
      {{.User = "Alice", .Home = "/home/alice"}, ""},
      {{.User = "alice", .Home = "/home/alice", .Opts = {.Tag = "A"}}, "invalid backup job tag"},
  };
  for (const auto& c : cases) {
    auto r = m.Backup(ctx, "full", c.req);
    ASSERT_FALSE(r.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_TRUE(rec.calls().empty());
}

// ---- real mounts, restic, rclone and tar ----

class StubPackager final : public AccountPackager {
 public:
  base::Result<void> Pack(const base::Context&, const std::string& stage,
                          const std::string& home_extra, const std::vector<std::string>& databases,
                          const std::string& users_sql, std::string_view manifest) const override {
    ++calls;
    seen_dbs = databases;
    seen_sql = users_sql;
    if (fail) return base::Error("account alice has no primary domain");
    put(stage + "/quillmar/manifest.json", manifest);
    put(home_extra + "/etc/example.com/passwd", "box:x\n");
    return base::ok();
  }
  mutable int calls = 0;
  mutable std::vector<std::string> seen_dbs;
  mutable std::string seen_sql;
  bool fail = false;
};

const testing::PrivateMounts kNode = {.tmpfs = {"/var/lib/quillmar", "/home", "/var/backups"}};

// A home bind-mounted from the file system that holds the stage: the stage is cleared by
// unmounting, never by deleting into the read-only home; a mount below a tree stops its
// removal without anything below the mount being touched.
TEST(Stage, MountsOnTheSameFileSystem) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    // The comma keeps overlayfs out (it would read it as an option): the home is bind-mounted.
    const std::string home = "/var/lib/quillmar/h/a,b";
    put(home + "/public_html/index.html", "hi");
    const auto dirs = internal::stageDirs("alice");
    ASSERT_EQ(dirs.stage, "/var/lib/quillmar/pkgacct/alice/cpmove-alice");
    ASSERT_EQ(runErrorOf(sys::MkdirAll(dirs.home_extra + "/etc", 0700)), "");
    put(dirs.home_extra + "/etc/x", "extra");
    auto mode = internal::mountHome(m, ctx, home, dirs.home_extra, dirs.stage);
    ASSERT_TRUE(mode.ok()) << mode.error().message();
    EXPECT_EQ(*mode, "bind");
    EXPECT_TRUE(internal::isMount(dirs.stage + "/homedir"));
    EXPECT_FALSE(internal::isMount(dirs.stage));
    EXPECT_EQ(read_file(dirs.stage + "/quillmar/homedir-extra/etc/x"), "extra");
    EXPECT_NE(::mkdir((dirs.stage + "/homedir/new").c_str(), 0700), 0) << "read-only view";
    // Stacked twice, as a crashed earlier run may leave it.
    ASSERT_EQ(::mount(home.c_str(), (dirs.stage + "/homedir").c_str(), nullptr, MS_BIND, nullptr),
              0);

    EXPECT_EQ(runErrorOf(internal::clearStage(dirs.base, dirs.stage)), "");
    EXPECT_FALSE(fs::exists(dirs.base));
    EXPECT_EQ(read_file(home + "/public_html/index.html"), "hi");

    // A mount inside a tree that is being removed: left alone, the removal fails.
    const std::string tree = "/var/lib/quillmar/t";
    ASSERT_EQ(runErrorOf(sys::MkdirAll(tree + "/m", 0700)), "");
    put(tree + "/f", "x");
    ASSERT_EQ(::mount(home.c_str(), (tree + "/m").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(runErrorOf(internal::removeTree(tree)),
              "unlinkat /var/lib/quillmar/t/m: device or resource busy");
    EXPECT_EQ(read_file(home + "/public_html/index.html"), "hi");
    EXPECT_FALSE(fs::exists(tree + "/f"));
    ASSERT_EQ(::umount2((tree + "/m").c_str(), 0), 0);
    EXPECT_EQ(runErrorOf(internal::removeTree(tree)), "");
  });
}

TEST(Stage, LockMakesTheSecondJobWait) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    auto first = internal::lockStage("/var/lib/quillmar/pkgacct/alice");
    ASSERT_TRUE(first.ok());
    std::atomic<bool> got{false};
    std::thread second([&] {
      auto l = internal::lockStage("/var/lib/quillmar/pkgacct/alice");
      got = l.ok();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(got);
    ASSERT_EQ(runErrorOf(first->Unlock()), "");
    second.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(fs::exists("/var/lib/quillmar/pkgacct/alice.lock"));
  });
}

// Databases dumped by mariadb-dump from a real server, in the listing's order; a failing dump of
// the second of three names it, and leaves neither stage nor lock behind.
TEST(Stage, DumpsTheAccountsDatabases) {
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  server->MustQuery(
      "CREATE DATABASE alice_a; CREATE TABLE alice_a.t (v TEXT); INSERT INTO alice_a.t VALUES "
      "('row one'); CREATE DATABASE alice_b; CREATE DATABASE alice_c; CREATE DATABASE bob_x;");
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    mysql::Manager db(env);
    db.DefaultsFile = server->DefaultsFile();
    Manager m(env, &db);
    auto ctx = base::Context::background();
    put("/home/alice/x", "x");
    StubPackager pk;
    auto staged = internal::stageCPanelWith(m, ctx, false, "alice", "/home/alice", pk, "{}");
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_THAT(staged->databases, ElementsAre("alice_a", "alice_b", "alice_c"));
    EXPECT_EQ(pk.seen_dbs, staged->databases);
    EXPECT_THAT(pk.seen_sql, ::testing::StartsWith("-- Quillmar database users for alice\n"));
    const std::string stage = staged->Stage();
    EXPECT_THAT(read_file(stage + "/mysql/alice_a.sql"), HasSubstr("INSERT INTO `t` VALUES"));
    EXPECT_FALSE(fs::exists(stage + "/mysql/bob_x.sql"));
    { auto done = std::move(*staged); }
    EXPECT_FALSE(fs::exists(stage));

    server->MustQuery(
        "CREATE TABLE alice_b.gone (v INT); CREATE VIEW alice_b.v AS SELECT v FROM alice_b.gone; "
        "DROP TABLE alice_b.gone;");
    auto failed = internal::stageCPanelWith(m, ctx, false, "alice", "/home/alice", pk, "");
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("dump alice_b: exit status 2: "));
    EXPECT_FALSE(fs::exists("/var/lib/quillmar/pkgacct/alice"));
    EXPECT_TRUE(internal::lockStage("/var/lib/quillmar/pkgacct/alice").ok()) << "lock released";
  });
}

// Every file left on the node below the staging and packing places.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const char* d : {"/var/lib/quillmar/pkgacct", "/var/lib/quillmar/backup-tmp"}) {
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::recursive_directory_iterator(d)) out.push_back(e.path().string());
  }
  return out;
}

// What restic's backup answers makes of the run: a snapshot saved despite unreadable files is a
// backup, a failure without a snapshot is not, and retention failing is only a warning.
TEST(Backup, ResticOutcomes) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    put("/home/alice/x", "x");
    const std::string summary =
        "{\"message_type\":\"summary\",\"snapshot_id\":\"0123456789abcdef\","
        "\"total_bytes_processed\":5,\"data_added\":3}\n";
    struct Case {
      std::string name;
      testing::Reply backup;
      testing::Reply forget;
      std::string err, snapshot, warning;
    };
    std::vector<Case> cases = {
        {"unreadable files", {summary, "error: could not be read", 3}, {}, "", "01234567", ""},
        {"incomplete without snapshot",
         {"", "Fatal: incomplete snapshot", 3},
         {},
         "backup: Fatal: incomplete snapshot",
         "",
         ""},
        {"repository locked",
         {"", "Fatal: unable to create lock: repository is already locked", 1},
         {},
         "backup: Fatal: unable to create lock: repository is already locked",
         "",
         ""},
        {"retention fails",
         {summary},
         {"", "Fatal: wrong password", 1},
         "",
         "01234567",
         "retention: Fatal: wrong password"},
    };
    // One weekly backup of alice through the scripted runner.
    auto weekly = [](testing::RecordingRunner& rec) {
      sys::Env env(rec);
      Manager m(env, nullptr);
      StubPackager pk;
      return m.Backup(base::Context::background(), "weekly",
                      {.dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/n"},
                       .User = "alice",
                       .Home = "/home/alice",
                       .Packager = &pk,
                       .Opts = {.Skip = {"databases"}}});
    };
    for (const auto& c : cases) {
      testing::RecordingRunner rec;
      rec.on("restic", {"backup"}, c.backup);
      rec.on("restic", {"forget"}, c.forget);
      auto r = weekly(rec);
      if (!c.err.empty()) {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.err) << c.name;
      } else {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->snapshot.value_or(""), c.snapshot) << c.name;
        EXPECT_EQ(r->warning.value_or(""), c.warning) << c.name;
        EXPECT_EQ(r->added, 3) << c.name;
      }
      EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock")) << c.name;
    }

    // restic starts once for the backup and once for the retention; a repository that is not
    // there yet is made when the backup says so, and the backup runs again.
    for (const bool missing : {false, true}) {
      testing::RecordingRunner rec;
      int backups = 0;
      rec.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
        if (c.Name != "restic") return std::nullopt;
        if (c.Args.front() == "backup" && missing && backups++ == 0) {
          return testing::Reply{
              "",
              "Fatal: unable to open config file: stat /var/backups/n/restic/config"
              ": no such file or directory\nIs there a repository at the "
              "following location?\n/var/backups/n/restic",
              1};
        }
        if (c.Args.front() == "cat") return testing::Reply{"", "no config", 1};
        return testing::Reply{c.Args.front() == "backup" ? summary : ""};
      });
      auto r = weekly(rec);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->snapshot, "01234567");
      std::vector<std::string> subs;
      for (const auto& c : rec.calls()) {
        if (c.Name == "restic") subs.push_back(c.Args.front());
      }
      if (missing) {
        EXPECT_THAT(subs, ElementsAre("backup", "cat", "init", "backup", "forget"));
      } else {
        EXPECT_THAT(subs, ElementsAre("backup", "forget"));
      }
    }
  });
}

// A retention value of 0 or below is left out: the backup runs and the other rules apply.
TEST(Backup, NegativeRetentionIsLeftOut) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    put("/home/alice/x", "x");
    testing::RecordingRunner rec;
    rec.on("restic", {"backup"},
           {"{\"message_type\":\"summary\",\"snapshot_id\":\"0123456789abcdef\"}\n"});
    rec.on("restic", {"forget"}, {""});
    sys::Env env(rec);
    Manager m(env, nullptr);
    StubPackager pk;
    auto r = m.Backup(base::Context::background(), "incremental",
                      {.dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/n"},
                       .User = "alice",
                       .Home = "/home/alice",
                       .Packager = &pk,
                       .Retention = {.last = -1, .daily = 3},
                       .Opts = {.Skip = {"databases"}}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->snapshot, "01234567");
    std::vector<std::string> forgets;
    for (const auto& c : rec.calls()) {
      if (c.Name == "restic" && c.Args.front() == "forget")
        forgets.push_back(base::join(c.Args, " "));
    }
    EXPECT_THAT(forgets, ElementsAre("forget --tag account:alice --group-by tags --keep-daily 3 "
                                     "--prune"));
  });
}

// A run over several accounts: one forget after the last backup names every account without
// locked points whose backup worked; the accounts with locked points share a dry run after it,
// and a failed shared forget warns each account it named.
TEST(Backup, RunSharesOneRetention) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    const std::string summary =
        "{\"message_type\":\"summary\",\"snapshot_id\":\"0123456789abcdef\"}\n";
    StubPackager pk;
    std::vector<RunRequest> reqs;
    for (const char* user : {"alice", "bob", "dave", "carol"}) {
      put(fmt::format("/home/{}/x", user), "x");
      reqs.push_back({.dest = {.type = "local", .repo_pass = "pw", .path = "/var/backups/n"},
                      .User = user,
                      .Home = fmt::format("/home/{}", user),
                      .Packager = &pk,
                      .Retention = {.last = 2},
                      .Opts = {.Tag = "n", .Skip = {"databases"}}});
    }
    reqs[1].Opts.Locked = {"aaaaaaaa"};
    for (const bool forget_fails : {false, true}) {
      testing::RecordingRunner rec;
      std::vector<std::string> restic;
      rec.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
        if (c.Name != "restic") return std::nullopt;
        auto it = std::find(c.Args.begin(), c.Args.end(), "--tag");
        std::string line = c.Args.front();
        for (; it != c.Args.end(); it = std::find(it + 1, c.Args.end(), "--tag")) {
          if (it + 1 != c.Args.end() && it[1].starts_with("account:")) line += " " + it[1];
        }
        if (c.Args.back() == "--prune") line += " --prune";
        restic.push_back(line);
        if (c.Args.front() == "backup") {
          if (line.find("account:dave") != std::string::npos) {
            return testing::Reply{"", "Fatal: unable to create lock", 1};
          }
          return testing::Reply{summary};
        }
        if (forget_fails) return testing::Reply{"", "Fatal: wrong password", 1};
        return testing::Reply{"[]"};
      });
      sys::Env env(rec);
      std::string logged;
      base::Logger log([&](std::string_view line) { logged += line; });
      Manager m(env, nullptr, &log);
      auto res = m.BackupAll(base::Context::background(), "incremental", reqs);
      // The failed account is named in the agent's log with its reason.
      EXPECT_THAT(logged, HasSubstr(R"("level":"WARN","msg":"account backup failed",)"
                                    R"("account":"dave","type":"incremental",)"
                                    R"("err":"backup: Fatal: unable to create lock"})"));
      ASSERT_EQ(res.size(), reqs.size());
      EXPECT_THAT(restic, ElementsAre("backup account:alice", "backup account:bob",
                                      "backup account:dave", "backup account:carol",
                                      "forget account:alice,job:n account:carol,job:n --prune",
                                      "forget account:bob,job:n"));
      const std::string warning = forget_fails ? "retention: Fatal: wrong password" : "";
      for (std::size_t i : {0, 3}) {
        ASSERT_TRUE(res[i].ok()) << reqs[i].User;
        EXPECT_EQ(res[i]->snapshot, "01234567");
        EXPECT_EQ(res[i]->warning.value_or(""), warning) << reqs[i].User;
      }
      EXPECT_EQ(res[1]->warning.value_or(""), warning);
      EXPECT_EQ(res[2].error().message(), "backup: Fatal: unable to create lock");
    }
  });
}

// A destination whose server did not answer one account's backup is not asked again for the
// others of the run (each would wait the whole silence); another destination still is.
TEST(Backup, AnUnansweringDestinationIsAskedOncePerRun) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    StubPackager pk;
    const Dest silent{.type = "local", .repo_pass = "pw", .path = "/var/backups/silent"};
    const Dest other{.type = "local", .repo_pass = "pw", .path = "/var/backups/other"};
    std::vector<RunRequest> reqs;
    for (const auto& [user, dest] : std::vector<std::pair<std::string, Dest>>{
             {"alice", silent}, {"bob", silent}, {"carol", other}, {"dave", silent}}) {
      put(fmt::format("/home/{}/x", user), "x");
      reqs.push_back({.dest = dest,
                      .User = user,
                      .Home = fmt::format("/home/{}", user),
                      .Packager = &pk,
                      .Opts = {.Skip = {"databases"}}});
    }
    testing::RecordingRunner rec;
    std::vector<std::string> asked;
    rec.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
      if (c.Name != "restic" || c.Args.front() != "backup") return std::nullopt;
      const bool to_silent =
          std::find(c.Env.begin(), c.Env.end(), "RESTIC_REPOSITORY=/var/backups/silent/restic") !=
          c.Env.end();
      asked.push_back(to_silent ? "silent" : "other");
      if (to_silent) {
        return testing::Reply{"", "the SFTP server u@h:22 did not answer for 90 s\n", 1};
      }
      return testing::Reply{
          "{\"message_type\":\"summary\",\"snapshot_id\":\"0123456789abcdef\"}\n"};
    });
    sys::Env env(rec);
    Manager m(env, nullptr);
    auto res = m.BackupAll(base::Context::background(), "incremental", reqs);
    ASSERT_EQ(res.size(), 4u);
    EXPECT_THAT(asked, ElementsAre("silent", "other"));
    EXPECT_EQ(res[0].error().message(), "backup: the SFTP server u@h:22 did not answer for 90 s");
    for (std::size_t i : {1, 3}) {
      EXPECT_EQ(res[i].error().message(),
                "not tried: the destination did not answer for alice: backup: the SFTP server "
                "u@h:22 did not answer for 90 s");
    }
    EXPECT_TRUE(res[2].ok()) << res[2].error().message();
  });
}

// One account backed up for real: a snapshot with its tags and the home below
// cpmove-alice/homedir, retention, a full archive, and nothing left on the node.
TEST(BackupReal, IncrementalAndFullToALocalDestination) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    put("/home/alice/public_html/index.html", "<h1>hi</h1>");
    put("/home/alice/.cache/junk", "x");
    put("/home/alice/tmp/skip.log", "x");
    ASSERT_EQ(::symlink("/etc", "/home/alice/etc-link"), 0);
    put("/home/alice/mail/cur/1", "mail");
    // A mount left by a crashed run is cleared first.
    const auto dirs = internal::stageDirs("alice");
    ASSERT_EQ(runErrorOf(sys::MkdirAll(dirs.stage + "/homedir", 0700)), "");
    ASSERT_EQ(::mount("/home/alice", (dirs.stage + "/homedir").c_str(), nullptr, MS_BIND, nullptr),
              0);

    StubPackager pk;
    Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    RunRequest req{.dest = d,
                   .User = "alice",
                   .Home = "/home/alice",
                   .Packager = &pk,
                   .Retention = {.last = 1},
                   .Manifest = R"({"username":"alice"})",
                   .Opts = {.Tag = "nightly", .Excludes = {"tmp/"}, .Skip = {"databases"}}};
    for (int run = 0; run < 2; ++run) {
      auto r = m.Backup(ctx, "incremental", req);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->type, "incremental");
      EXPECT_EQ(r->format, "cpanel");
      EXPECT_EQ(r->databases, 0);
      ASSERT_TRUE(r->snapshot.has_value());
      EXPECT_EQ(r->snapshot->size(), 8u);
      EXPECT_FALSE(r->warning.has_value());
      EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock"));
    }
    EXPECT_EQ(pk.calls, 2);
    EXPECT_TRUE(pk.seen_dbs.empty());

    auto b = internal::resticBase(d);
    ASSERT_TRUE(b.ok());
    auto snaps = internal::run(ctx, m, b->Cmd({"snapshots", "--json"}));
    ASSERT_TRUE(snaps.ok());
    auto list = internal::decodeSnapshots(snaps.value);
    ASSERT_EQ(list.size(), 1u) << "retention keeps the last one";
    EXPECT_THAT(list[0].tags, ::testing::UnorderedElementsAre("account:alice", "format:cpanel",
                                                              "job:nightly", "type:incremental"));
    EXPECT_THAT(list[0].paths, ElementsAre(dirs.stage));
    auto ls = internal::run(ctx, m, b->Cmd({"ls", "latest"}));
    ASSERT_TRUE(ls.ok());
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/homedir/public_html/index.html\n"));
    // The snapshot reads the home through a bind mount: the home-extra files lie beside it.
    EXPECT_THAT(ls.value,
                HasSubstr(dirs.stage + "/quillmar/homedir-extra/etc/example.com/passwd\n"));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr("/homedir/etc/")));
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/quillmar/manifest.json\n"));
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/homedir/mail/cur/1\n"));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr(".cache")));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr("skip.log")));

    // The full archive.
    req.Opts.Skip = {"databases", "email"};
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    ASSERT_TRUE(full->archive.has_value());
    EXPECT_TRUE(internal::validArchiveName(*full->archive));
    EXPECT_THAT(
        *full->archive,
        ::testing::MatchesRegex(R"(backup-[0-9]+\.[0-9]+\.20[0-9][0-9]_[0-9-]{8}_alice\.tar\.gz)"));
    const std::string stored = "/var/backups/node/fulls/alice/" + *full->archive;
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(full->bytes, static_cast<std::int64_t>(fs::file_size(stored)));
    auto members = os.Run(ctx, {.Name = "tar", .Args = {"tzf", stored}});
    ASSERT_TRUE(members.ok());
    EXPECT_THAT(members.value.Stdout, HasSubstr("cpmove-alice/homedir/public_html/index.html\n"));
    EXPECT_THAT(members.value.Stdout, HasSubstr("cpmove-alice/quillmar/manifest.json\n"));
    EXPECT_THAT(members.value.Stdout, ::testing::Not(HasSubstr("homedir/mail/")));
    EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock"));

    auto points = m.List(ctx, "alice", d);
    ASSERT_TRUE(points.ok());
    ASSERT_EQ(points->size(), 2u);
    EXPECT_EQ((*points)[0].job, "nightly");
    EXPECT_EQ((*points)[1].id, *full->archive);
    EXPECT_THAT(*m.Accounts(ctx, d), ElementsAre("alice"));
    EXPECT_EQ(m.Index(ctx, d)->size(), 2u);

    // Browsing the snapshot, and its manifest and the archive's.
    const std::string snap = (*points)[0].id;
    auto top = m.Browse(ctx, "alice", d, snap, ".");
    ASSERT_TRUE(top.ok()) << top.error().message();
    EXPECT_EQ(top->path, ".");
    ASSERT_FALSE(top->entries.empty());
    EXPECT_EQ(top->entries.front().type, "dir");
    auto html = m.Browse(ctx, "alice", d, snap, "public_html/");
    ASSERT_TRUE(html.ok()) << html.error().message();
    EXPECT_EQ(html->path, "public_html");
    ASSERT_EQ(html->entries.size(), 1u);
    EXPECT_EQ(html->entries[0].name, "index.html");
    EXPECT_EQ(html->entries[0].size, 11);
    EXPECT_THAT(html->entries[0].mtime, ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
    EXPECT_EQ(m.Browse(ctx, "bob", d, snap, "").error().message(),
              fmt::format("restore point {} does not belong to this account", snap));
    // Exports of both kinds as cPanel files, read back in chunks; another account's refused.
    // Three exports of one point at once each answer a whole archive.
    for (const auto& [kind, id] : {std::pair{"incremental", snap}, {"full", *full->archive}}) {
      std::vector<std::future<base::Result<ExportResult>>> runs;
      for (int i = 0; i < 3; ++i) {
        runs.push_back(std::async(std::launch::async, [&, kind = kind, id = id] {
          return m.Export(ctx, "alice", d, kind, id);
        }));
      }
      std::optional<base::Result<ExportResult>> last;
      for (auto& r : runs) {
        last.emplace(r.get());
        ASSERT_TRUE(last->ok()) << kind << ": " << last->error().message();
      }
      auto& ex = *last;
      if (std::string_view(kind) == "full") {
        EXPECT_EQ(ex->file, *full->archive);
      }
      const std::string path = "/var/lib/quillmar/exports/alice/" + ex->file;
      EXPECT_EQ(ex->size, static_cast<std::int64_t>(fs::file_size(path)));
      auto listed = os.Run(ctx, {.Name = "tar", .Args = {"tzf", path}});
      ASSERT_TRUE(listed.ok());
      EXPECT_THAT(listed.value.Stdout, ::testing::StartsWith("cpmove-alice/"));
      EXPECT_THAT(listed.value.Stdout, HasSubstr("cpmove-alice/homedir/public_html/index.html\n"));
      // Both kinds give a cPanel importer the mail logins where the layout has them.
      EXPECT_THAT(listed.value.Stdout, HasSubstr("cpmove-alice/homedir/etc/example.com/passwd\n"));
      EXPECT_THAT(listed.value.Stdout, ::testing::Not(HasSubstr("homedir-extra")));
      auto chunk = m.ReadExport("alice", ex->file, 0, 10);
      ASSERT_TRUE(chunk.ok()) << chunk.error().message();
      EXPECT_EQ(chunk->content.size(), 16u);
      EXPECT_FALSE(chunk->eof);
    }
    // Chosen files packed for download, from both kinds.
    for (const auto& [kind, id] : {std::pair{"incremental", snap}, {"full", *full->archive}}) {
      auto packed = m.Pack(ctx, "alice", d, kind, id, {"public_html/index.html"});
      ASSERT_TRUE(packed.ok()) << kind << ": " << packed.error().message();
      EXPECT_EQ(packed->paths, 1);
      EXPECT_THAT(packed->file,
                  ::testing::MatchesRegex("alice-files-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.tar\\.gz"));
      auto listed = os.Run(
          ctx, {.Name = "tar", .Args = {"tzf", "/var/lib/quillmar/exports/alice/" + packed->file}});
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed.value.Stdout, "./public_html/index.html\n");
    }
    // A link in the middle of a chosen path never takes root's tar out of the copy.
    for (const char* path : {"nope/x", "etc-link/passwd"}) {
      EXPECT_EQ(m.Pack(ctx, "alice", d, "incremental", snap, {path}).error().message(),
                fmt::format("path \"{}\" is not in this restore point", path));
    }
    EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock"));

    EXPECT_EQ(m.Export(ctx, "bob", d, "incremental", snap).error().message(),
              "snapshot does not belong to this account");
    ASSERT_EQ(::symlink("/etc/passwd", "/var/lib/quillmar/exports/alice/xy.tar.gz"), 0);
    EXPECT_EQ(m.ReadExport("alice", "xy.tar.gz", 0, 0).error().message(), "export not found");

    for (const auto& [kind, id] : {std::pair{"incremental", snap}, {"full", *full->archive}}) {
      auto manifest = m.Manifest(ctx, "alice", d, kind, id);
      ASSERT_TRUE(manifest.ok()) << kind << ": " << manifest.error().message();
      EXPECT_EQ(*manifest, R"({"username":"alice"})");
    }

    // A failing packager and an unknown destination: refused, nothing left.
    pk.fail = true;
    EXPECT_EQ(m.Backup(ctx, "full", req).error().message(),
              "write the cPanel layout: account alice has no primary domain");
    pk.fail = false;
    req.dest.type = "ftp";
    EXPECT_EQ(m.Backup(ctx, "full", req).error().message(), "unknown destination type \"ftp\"");
    EXPECT_EQ(m.Backup(ctx, "", req).error().message(), "unknown destination type \"ftp\"");
    EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock"));
    EXPECT_EQ(read_file("/home/alice/public_html/index.html"), "<h1>hi</h1>");
  });
}

// The real runner, looking at the stage while restic reads it: from the job's own thread, and
// from a thread that stayed where the job started.
class StageWatcher final : public execx::Runner {
 public:
  explicit StageWatcher(std::string home) : home_(std::move(home)) {
    outside_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (cv_.wait(lock, stop, [&] { return asked_; }) && !stop.stop_requested()) {
        asked_ = false;
        outside_mount = internal::isMount(home_);
        outside_sees = fs::exists(home_ + "/public_html/index.html");
        answered_ = true;
        cv_.notify_all();
      }
    });
  }
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    if (cmd.Name == "restic" && !cmd.Args.empty() && cmd.Args.front() == "backup") {
      job_mount = internal::isMount(home_);
      job_write_refused = ::mkdir((home_ + "/new").c_str(), 0700) != 0 && errno == EROFS;
      std::unique_lock lock(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return answered_; });
      answered_ = false;
    }
    return os_.Run(ctx, cmd);
  }
  bool job_mount = false, job_write_refused = false, outside_mount = true, outside_sees = true;

 private:
  std::string home_;
  execx::OS os_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool asked_ = false, answered_ = false;
  std::jthread outside_;
};

// A snapshot reads the home through a read-only bind mount that only the job's own thread (and
// the programs it starts) sees: the node's mount table never holds it, the thread returns to the
// namespace and folder it had, and the snapshot holds the home as the account sees it (what is
// mounted below it included), links as links, the home-extra files beside the home.
TEST(BackupReal, SnapshotReadsTheHomeInTheJobsOwnNamespace) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    put("/home/alice/public_html/index.html", "<h1>hi</h1>");
    ASSERT_EQ(::symlink("/etc", "/home/alice/etc-link"), 0);
    ASSERT_EQ(runErrorOf(sys::MkdirAll("/home/alice/sub", 0755)), "");
    ASSERT_EQ(::mount("tmpfs", "/home/alice/sub", "tmpfs", 0, "mode=0755"), 0);
    put("/home/alice/sub/mounted.txt", "m");
    const auto dirs = internal::stageDirs("alice");
    StageWatcher os(dirs.stage + "/homedir");
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    StubPackager pk;
    Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/ns"};
    RunRequest req{.dest = d,
                   .User = "alice",
                   .Home = "/home/alice",
                   .Packager = &pk,
                   .Opts = {.Skip = {"databases"}}};
    struct stat ns_before {
    }, ns_after{};
    ASSERT_EQ(::stat("/proc/thread-self/ns/mnt", &ns_before), 0);
    ASSERT_EQ(::chdir("/home"), 0);
    auto r = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(os.job_mount);
    EXPECT_TRUE(os.job_write_refused) << "read-only view";
    EXPECT_FALSE(os.outside_mount) << "the job's mount reached the node";
    EXPECT_FALSE(os.outside_sees);
    ASSERT_EQ(::stat("/proc/thread-self/ns/mnt", &ns_after), 0);
    EXPECT_EQ(ns_after.st_ino, ns_before.st_ino) << "the thread is back where it was";
    EXPECT_EQ(fs::current_path(), "/home");
    EXPECT_THAT(leftovers(), ElementsAre("/var/lib/quillmar/pkgacct/alice.lock"));
    EXPECT_FALSE(fs::exists("/home/alice/new"));

    auto b = internal::resticBase(d);
    ASSERT_TRUE(b.ok());
    auto ls = internal::run(ctx, m, b->Cmd({"ls", "latest"}));
    ASSERT_TRUE(ls.ok());
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/homedir/public_html/index.html\n"));
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/homedir/sub/mounted.txt\n"));
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/homedir/etc-link\n"));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr("etc-link/")));
    EXPECT_THAT(ls.value,
                HasSubstr(dirs.stage + "/quillmar/homedir-extra/etc/example.com/passwd\n"));
    EXPECT_THAT(ls.value, HasSubstr(dirs.stage + "/quillmar/manifest.json\n"));
    ASSERT_EQ(::umount2("/home/alice/sub", 0), 0);
  });
}

// Retention of a run: one forget naming every account of the run keeps, of each account, exactly
// what that account's own forget kept (its locked points included), and touches neither another
// job's snapshots nor an account outside the run.
// Archives dated ahead (made while the clock ran ahead) are no reason to delete the archive a run
// has just made: it stays, the answer names it, and retention counts it first.
TEST(BackupReal, ArchivesDatedAheadLeaveTheRunsOwnArchive) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    put("/home/alice/public_html/index.html", "<h1>hi</h1>");
    StubPackager pk;
    Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    RunRequest req{.dest = d,
                   .User = "alice",
                   .Home = "/home/alice",
                   .Packager = &pk,
                   .Retention = {.last = 2},
                   .Manifest = R"({"username":"alice"})",
                   .Opts = {.Tag = "nightly", .Skip = {"databases", "email"}}};
    auto first = m.Backup(ctx, "full", req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    const std::string folder = "/var/backups/node/fulls/alice/";
    // Two whole archives dated a day ahead.
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24);
    const std::vector<std::string> future = {"backup-1.1.2099_00-00-00_alice.tar.gz",
                                             "backup-1.2.2099_00-00-00_alice.tar.gz"};
    for (std::size_t i = 0; i < future.size(); ++i) {
      fs::rename(folder + *first->archive, folder + future[i]);
      fs::last_write_time(folder + future[i], ahead + std::chrono::minutes(i));
      if (i + 1 < future.size()) {
        first = m.Backup(ctx, "full", req);
        ASSERT_TRUE(first.ok()) << first.error().message();
      }
    }
    for (const std::int64_t last : {2, 1}) {
      SCOPED_TRACE(last);
      req.Retention = {.last = last};
      auto run = m.Backup(ctx, "full", req);
      ASSERT_TRUE(run.ok()) << run.error().message();
      ASSERT_TRUE(run->archive.has_value());
      EXPECT_TRUE(fs::exists(folder + *run->archive)) << "the answer names a deleted archive";
      auto points = m.List(ctx, "alice", d);
      ASSERT_TRUE(points.ok());
      std::vector<std::string> ids;
      for (const auto& p : *points) ids.push_back(p.id);
      EXPECT_THAT(ids, ::testing::Contains(*run->archive));
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(last));
      // Another second for the next archive's name.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
  });
}

TEST(BackupReal, SharedRetentionKeepsWhatEachAccountKept) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    put("/home/data/f", "x");
    const Dest each{.type = "local", .repo_pass = "pw", .path = "/var/backups/each"};
    auto b = internal::resticBase(each);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(internal::ensureRepo(ctx, m, each, *b).ok());
    struct Snap {
      const char* user;
      const char* job;
      const char* time;
    };
    const Snap snaps[] = {
        {"ann", "n", "2026-03-01 01:00:00"},     {"ann", "n", "2026-03-02 01:00:00"},
        {"ann", "n", "2026-03-03 01:00:00"},     {"ann", "n", "2026-03-03 02:00:00"},
        {"ann", "other", "2026-03-01 01:00:00"}, {"ben", "n", "2026-03-01 01:00:00"},
        {"ben", "n", "2026-03-02 01:00:00"},     {"ben", "n", "2026-03-04 01:00:00"},
        {"cy", "n", "2026-03-01 01:00:00"},      {"dee", "n", "2026-03-01 01:00:00"},
        {"dee", "n", "2026-03-02 01:00:00"}};
    for (const auto& s : snaps) {
      auto made =
          internal::run(ctx, m,
                        b->Cmd({"backup", "/home/data", "--tag", "type:incremental", "--tag",
                                "format:cpanel", "--tag", fmt::format("account:{}", s.user),
                                "--tag", fmt::format("job:{}", s.job), "--time", s.time}));
      ASSERT_TRUE(made.ok()) << made.error->message();
    }
    ASSERT_EQ(::system("cp -a /var/backups/each /var/backups/shared"), 0);
    ASSERT_EQ(::system("cp -a /var/backups/each /var/backups/each-before"), 0);
    Dest shared = each;
    shared.path = "/var/backups/shared";
    auto sb = internal::resticBase(shared);
    ASSERT_TRUE(sb.ok());
    const Retention keep{.last = 1, .daily = 2};
    const std::vector<std::string> run_users = {"ann", "ben", "cy"};
    // ann's and ben's oldest points of the job are locked, ben's by a prefix of its id.
    std::vector<std::vector<std::string>> locked(run_users.size());
    auto listed = internal::run(ctx, m, b->Cmd({"snapshots", "--json"}));
    ASSERT_TRUE(listed.ok());
    for (auto& s : internal::decodeSnapshots(listed.value)) {
      auto p = internal::point(std::move(s));
      if (p.job != "n" || p.time != "2026-03-01T01:00:00Z") continue;
      if (p.user == "ann") locked[0] = {p.id};
      if (p.user == "ben") locked[1] = {p.id.substr(0, 6)};
    }
    ASSERT_FALSE(locked[0].empty());
    ASSERT_FALSE(locked[1].empty());
    // Each way as a run does it: without and with the locked points.
    ASSERT_EQ(::system("cp -a /var/backups/each /var/backups/held"), 0);
    Dest held = each;
    held.path = "/var/backups/held";
    auto hb = internal::resticBase(held);
    ASSERT_TRUE(hb.ok());
    for (std::size_t i = 0; i < run_users.size(); ++i) {
      const auto& u = run_users[i];
      ASSERT_EQ(runErrorOf(internal::forget(m, ctx, u, *b, keep, {.Tag = "n"})), "") << u;
      ASSERT_EQ(
          runErrorOf(internal::forget(m, ctx, u, *hb, keep, {.Tag = "n", .Locked = locked[i]})), "")
          << u;
    }
    ASSERT_EQ(runErrorOf(internal::forgetAccounts(m, ctx, run_users, *sb, keep, "n")), "");
    ASSERT_EQ(::system("cp -a /var/backups/each-before /var/backups/held-shared"), 0);
    Dest held_shared = each;
    held_shared.path = "/var/backups/held-shared";
    auto hsb = internal::resticBase(held_shared);
    ASSERT_TRUE(hsb.ok());
    ASSERT_EQ(runErrorOf(internal::forgetAccounts(m, ctx, run_users, *hsb, keep, "n", locked)), "");
    auto kept = [&](const internal::ResticBase& rb) {
      std::vector<std::string> out;
      auto listed = internal::run(ctx, m, rb.Cmd({"snapshots", "--json"}));
      EXPECT_TRUE(listed.ok());
      for (auto& s : internal::decodeSnapshots(listed.value)) {
        auto p = internal::point(std::move(s));
        out.push_back(fmt::format("{} {} {} {}", p.user, p.job, p.time, p.id));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto by_each = kept(*b);
    EXPECT_EQ(kept(*sb), by_each);
    std::vector<std::string> times;
    for (const auto& k : by_each) times.push_back(k.substr(0, k.rfind(' ')));
    EXPECT_THAT(times, ElementsAre("ann n 2026-03-02T01:00:00Z", "ann n 2026-03-03T02:00:00Z",
                                   "ann other 2026-03-01T01:00:00Z", "ben n 2026-03-02T01:00:00Z",
                                   "ben n 2026-03-04T01:00:00Z", "cy n 2026-03-01T01:00:00Z",
                                   "dee n 2026-03-01T01:00:00Z", "dee n 2026-03-02T01:00:00Z"));
    const auto held_each = kept(*hb);
    EXPECT_EQ(kept(*hsb), held_each);
    times.clear();
    for (const auto& k : held_each) times.push_back(k.substr(0, k.rfind(' ')));
    EXPECT_THAT(times, ElementsAre("ann n 2026-03-01T01:00:00Z", "ann n 2026-03-02T01:00:00Z",
                                   "ann n 2026-03-03T02:00:00Z", "ann other 2026-03-01T01:00:00Z",
                                   "ben n 2026-03-01T01:00:00Z", "ben n 2026-03-02T01:00:00Z",
                                   "ben n 2026-03-04T01:00:00Z", "cy n 2026-03-01T01:00:00Z",
                                   "dee n 2026-03-01T01:00:00Z", "dee n 2026-03-02T01:00:00Z"));
  });
}

// A lived-in home restored from a snapshot and from a full archive with the exact flag: what the
// backup left out stays (its excludes, taken as names), a pipe is passed over and named, a link
// that points anywhere comes back as a link, private folders stay private, and a chosen path the
// point lacks is named as such. A full backup first clears what a crashed one left.
TEST(RestoreReal, ExactRestoreLosesNothingOnBothRoads) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    constexpr uid_t kUID = 4999;
    const std::string home = "/home/alice";
    put(home + "/public_html/index.html", "page");
    put(home + "/keepme/k.txt", "kept");
    put(home + "/my [draft]/d.txt", "draft");
    put(home + "/docs/a.txt", "a");
    put(home + "/private/secret.txt", "s");
    put(home + "/.ssh/authorized_keys", "ssh-ed25519 AAAA");
    put(home + "/mail/cur/1", "mail");
    // Caches that a snapshot leaves out by pattern.
    put(home + "/public_html/wp-content/cache/page.html", "cached");
    put(home + "/docs/.cache/c", "cached");
    ASSERT_EQ(::mkfifo((home + "/docs/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/home/alice/public_html", (home + "/www").c_str()), 0);
    ::chmod((home + "/private").c_str(), 0700);
    ::chmod((home + "/.ssh").c_str(), 0700);
    ::chmod(home.c_str(), 0711);
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kUID, kUID), 0);
    }
    ASSERT_EQ(::lchown(home.c_str(), kUID, kUID), 0);
    put("/var/lib/quillmar/backup-tmp/alice.full-0badc0de/alice.tar.gz", "left by a crash");

    StubPackager pk;
    const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    RunRequest req{.dest = d,
                   .User = "alice",
                   .Home = home,
                   .Packager = &pk,
                   .Opts = {.Excludes = {"keepme", "my [draft]"}, .Skip = {"databases"}}};
    auto snap = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_FALSE(fs::exists("/var/lib/quillmar/backup-tmp/alice.full-0badc0de"));
    auto b = internal::resticBase(d);
    ASSERT_TRUE(b.ok());
    auto ls = internal::run(ctx, m, b->Cmd({"ls", *snap->snapshot}));
    ASSERT_TRUE(ls.ok());
    EXPECT_THAT(ls.value, HasSubstr("/homedir/docs/a.txt\n"));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr("draft")));
    EXPECT_THAT(ls.value, ::testing::Not(HasSubstr("keepme")));
    auto members = os.Run(
        ctx, {.Name = "tar", .Args = {"tzvf", "/var/backups/node/fulls/alice/" + *full->archive}});
    ASSERT_TRUE(members.ok());
    EXPECT_THAT(members.value.Stdout, HasSubstr("homedir/docs/fifo"));
    EXPECT_THAT(members.value.Stdout, ::testing::Not(HasSubstr("draft")));

    for (const auto& [kind, id] :
         {std::pair<std::string, std::string>{"incremental", *snap->snapshot},
          {"full", *full->archive}}) {
      SCOPED_TRACE(kind);
      put(home + "/public_html/index.html", "changed");
      put(home + "/public_html/stale.html", "stale");
      ASSERT_EQ(::lchown((home + "/public_html/stale.html").c_str(), kUID, kUID), 0);
      auto whole = m.Restore(ctx, d, "alice", home, kUID,
                             {.kind = kind, .id = id, .files = true, .exact = true});
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      EXPECT_EQ(read_file(home + "/public_html/index.html"), "page");
      EXPECT_FALSE(fs::exists(home + "/public_html/stale.html"));
      EXPECT_EQ(read_file(home + "/keepme/k.txt"), "kept");
      EXPECT_EQ(read_file(home + "/my [draft]/d.txt"), "draft");
      EXPECT_EQ(read_file(home + "/mail/cur/1"), "mail");
      EXPECT_EQ(read_file(home + "/public_html/wp-content/cache/page.html"), "cached");
      EXPECT_EQ(read_file(home + "/docs/.cache/c"), "cached");
      EXPECT_EQ(fs::status(home + "/docs/fifo").type(), fs::file_type::fifo);
      EXPECT_EQ(fs::read_symlink(home + "/www"), "/home/alice/public_html");
      struct stat st {};
      ASSERT_EQ(::lstat((home + "/www").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUID);
      for (const char* dir : {"/private", "/.ssh"}) {
        ASSERT_EQ(::lstat((home + dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
      }
      EXPECT_EQ(read_file(home + "/docs/a.txt"), "a");
      if (kind == "full") {
        EXPECT_THAT(whole->warnings,
                    ElementsAre(R"(skipped "cpmove-alice/homedir/docs/fifo": a named pipe is )"
                                R"(not restored)"));
      }
      // One folder, and that folder packed for download.
      auto docs = m.Restore(ctx, d, "alice", home, kUID,
                            {.kind = kind, .id = id, .files = true, .paths = {"docs"}});
      ASSERT_TRUE(docs.ok()) << docs.error().message();
      auto packed = m.Pack(ctx, "alice", d, kind, id, {"docs"});
      ASSERT_TRUE(packed.ok()) << packed.error().message();

      auto missing = m.Restore(ctx, d, "alice", home, kUID,
                               {.kind = kind, .id = id, .files = true, .paths = {"nope.txt"}});
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().message(),
                "restore files: open restore source \"nope.txt\": no such file or directory");
    }
  });
}

// An archive whose upload never finished (an earlier agent uploaded under the final name and was
// cut off; no seal) is refused by restore, packing and export before anything is touched, with a
// reason that says so. A whole archive of that agent, unsealed as well, is read through and
// restores.
TEST(RestoreReal, CutArchiveIsRefusedAsIncomplete) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    constexpr uid_t kUID = 4999;
    const std::string home = "/home/alice";
    put(home + "/public_html/index.html", "page");
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kUID, kUID), 0);
    }
    ASSERT_EQ(::lchown(home.c_str(), kUID, kUID), 0);
    StubPackager pk;
    const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    RunRequest req{
        .dest = d, .User = "alice", .Home = home, .Packager = &pk, .Opts = {.Skip = {"databases"}}};
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    const std::string folder = "/var/backups/node/fulls/alice/";
    const std::string whole = read_file(folder + *full->archive);
    const std::string old_whole = "backup-1.2.2026_00-00-00_alice.tar.gz";
    const std::string cut = "backup-1.3.2026_00-00-00_alice.tar.gz";
    put(folder + old_whole, whole);
    put(folder + cut, whole.substr(0, whole.size() / 2));
    put(home + "/public_html/index.html", "changed");

    const std::string incomplete =
        fmt::format("archive {} is incomplete (its upload never finished)", cut);
    auto restored =
        m.Restore(ctx, d, "alice", home, kUID, {.kind = "full", .id = cut, .files = true});
    ASSERT_FALSE(restored.ok());
    EXPECT_THAT(restored.error().message(), HasSubstr(incomplete));
    auto packed = m.Pack(ctx, "alice", d, "full", cut, {"public_html"});
    ASSERT_FALSE(packed.ok());
    EXPECT_THAT(packed.error().message(), HasSubstr(incomplete));
    auto exported = m.Export(ctx, "alice", d, "full", cut);
    ASSERT_FALSE(exported.ok());
    EXPECT_THAT(exported.error().message(), HasSubstr(incomplete));
    EXPECT_EQ(read_file(home + "/public_html/index.html"), "changed");

    auto old =
        m.Restore(ctx, d, "alice", home, kUID, {.kind = "full", .id = old_whole, .files = true});
    ASSERT_TRUE(old.ok()) << old.error().message();
    EXPECT_EQ(read_file(home + "/public_html/index.html"), "page");
  });
}

// Backups that skip the home keep its mail: a home entry named "*" is a name, not a pattern that
// would leave everything out.
// A nest of folders far deeper than the tools can follow is left out of both kinds of backup with
// a warning, and the rest of the home is backed up: without the limit, tar crawls through the
// nest for hours and restic fails the account on a path too long to open.
TEST(BackupReal, DeepNestLeftOutOnBothRoads) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    const auto ctx = base::Context::background().with_timeout(3min);
    put("/home/alice/public_html/index.html", "<h1>hi</h1>");
    testing::make_nest("/home/alice", testing::kDeepNest, "leaf", "deep");
    StubPackager pk;
    const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    const RunRequest req{.dest = d,
                         .User = "alice",
                         .Home = "/home/alice",
                         .Packager = &pk,
                         .Opts = {.Skip = {"databases"}}};
    const std::string warning =
        "1 folder(s) of the home nested too deep to back up (over 1024 levels or 4096 bytes of "
        "path) were left out";
    auto snap = m.Backup(ctx, "incremental", req);
    EXPECT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    EXPECT_TRUE(full.ok()) << full.error().message();
    ASSERT_TRUE(snap.ok() && full.ok());
    EXPECT_EQ(snap->warning.value_or(""), warning);
    EXPECT_EQ(full->warning.value_or(""), warning);
    auto b = internal::resticBase(d);
    ASSERT_TRUE(b.ok());
    auto ls = internal::run(ctx, m, b->Cmd({"ls", *snap->snapshot}));
    ASSERT_TRUE(ls.ok());
    auto members = os.Run(
        ctx, {.Name = "tar", .Args = {"tzf", "/var/backups/node/fulls/alice/" + *full->archive}});
    ASSERT_TRUE(members.ok());
    std::string kept = "homedir";
    for (std::size_t level = 1; level < sys::kWalkDepth; ++level) kept += "/d";
    for (const std::string& listing : {ls.value, members.value.Stdout}) {
      EXPECT_THAT(listing, HasSubstr("homedir/public_html/index.html\n"));
      // tar lists a folder with a slash at the end, restic without.
      EXPECT_THAT(listing, HasSubstr(kept));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr(kept + "/d/")));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr(kept + "/d\n")));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("leaf")));
    }
  });
}

// The folders named as too deep are few, whatever the shape of the tree: many below one folder
// are named by that folder; folders the backup skips anyway are not looked into; long names meet
// the path limit long before the depth limit.
TEST(Backup, TooDeepNamesAFewFolders) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    // levels folders called name, each inside the one before, below dir.
    const auto nest = [](const std::string& dir, const std::string& name, int levels) {
      ASSERT_EQ(runErrorOf(sys::MkdirAll(dir, 0700)), "");
      base::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int i = 0; i < levels && fd; ++i) {
        ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0700), 0) << i;
        fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
      ASSERT_TRUE(fd);
    };
    const auto ctx = base::Context::background();
    const std::string fan = "/var/lib/quillmar/fan";
    nest(fan, "d", static_cast<int>(sys::kWalkDepth) - 1);
    std::string chain = "d";
    for (std::size_t level = 2; level < sys::kWalkDepth; ++level) chain += "/d";
    const auto spread = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(runErrorOf(sys::MkdirAll(fmt::format("{}/{}/f{}/x", fan, chain, i), 0700)), "");
      }
    };
    spread(3);
    auto found = internal::tooDeep(ctx, fan, {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_THAT(*found, ElementsAre(chain + "/f0", chain + "/f1", chain + "/f2"));
    spread(internal::kMaxTooDeep + 1);
    found = internal::tooDeep(ctx, fan, {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_THAT(*found, ElementsAre(chain));
    found = internal::tooDeep(ctx, fan, {"d"});
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_THAT(*found, ElementsAre());

    const std::string wide = "/var/lib/quillmar/wide";
    const std::string name(200, 'n');
    nest(wide, name, 30);
    found = internal::tooDeep(ctx, wide, {});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    // The first folder whose entries might not fit in a path.
    const std::size_t room = wide.size() + 1 + found->front().size() + 1 + NAME_MAX;
    EXPECT_GE(room, std::size_t{PATH_MAX});
    EXPECT_LT(room, std::size_t{PATH_MAX} + name.size() + 1);
  });
}

TEST(BackupReal, HomeEntriesAreNamesNotPatterns) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    put("/home/alice/*", "star");
    put("/home/alice/[a]", "bracket");
    put("/home/alice/a", "plain a");
    put("/home/alice/mail/cur/1", "mail");
    StubPackager pk;
    const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
    RunRequest req{.dest = d,
                   .User = "alice",
                   .Home = "/home/alice",
                   .Packager = &pk,
                   .Opts = {.Skip = {"home", "databases"}}};
    auto snap = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto b = internal::resticBase(d);
    ASSERT_TRUE(b.ok());
    auto ls = internal::run(ctx, m, b->Cmd({"ls", *snap->snapshot}));
    ASSERT_TRUE(ls.ok());
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    auto members = os.Run(
        ctx, {.Name = "tar", .Args = {"tzf", "/var/backups/node/fulls/alice/" + *full->archive}});
    ASSERT_TRUE(members.ok());
    for (const std::string& listing : {ls.value, members.value.Stdout}) {
      EXPECT_THAT(listing, HasSubstr("homedir/mail/cur/1\n"));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("homedir/*")));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("homedir/[a]")));
      EXPECT_THAT(listing, ::testing::Not(HasSubstr("homedir/a\n")));
    }
  });
}

// The site of an account answers right after a whole-home restore from either kind of point: the
// home keeps the mode and each document root the web server's group that the account's sync gave
// them. nginx serves the home as a worker outside the account (nobody, in the document root's
// group), as it does on a node.
TEST(RestoreReal, SiteStaysUpAfterAWholeHomeRestore) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  testing::InNetNamespace([&] {
    testing::InMountNamespace(kNode, [&] {
      execx::OS os;
      sys::Env env(os);
      Manager m(env, nullptr);
      auto ctx = base::Context::background();
      constexpr uid_t kUID = 4998;
      constexpr gid_t kWebGID = 65534;  // the group nginx's workers run in here
      const std::string home = "/home/rstest";
      put(home + "/public_html/index.html", "page");
      put(home + "/tmp/x", "x");
      for (const auto& e : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kUID, kUID), 0);
      }
      ASSERT_EQ(::chown(home.c_str(), kUID, kUID), 0);
      ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
      ASSERT_EQ(::chown((home + "/public_html").c_str(), kUID, kWebGID), 0);
      ASSERT_EQ(::chmod((home + "/public_html").c_str(), 0750), 0);

      testing::TempDir dir;
      std::ofstream(dir.sub("nginx.conf")) << fmt::format(R"(
user nobody nogroup;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{ listen 127.0.0.1:8080; root /home/rstest/public_html; }}
}}
)",
                                                          dir.str());
      auto nginx = execx::Process::Start(
          {.Path = "/usr/sbin/nginx",
           .Argv = {"nginx", "-p", dir.str() + "/", "-c", dir.sub("nginx.conf"), "-e",
                    dir.sub("error.log"), "-g", "daemon off;"}});
      ASSERT_TRUE(nginx.ok()) << nginx.error().message();
      auto fetch = [&] {
        auto r = os.Run(
            ctx, {.Name = "curl", .Args = {"-s", "-w", " %{http_code}", "http://127.0.0.1:8080/"}});
        return r.value.Stdout;
      };
      for (int i = 0; i < 200 && fetch() != "page 200"; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(fetch(), "page 200");

      StubPackager pk;
      const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
      RunRequest req{.dest = d,
                     .User = "rstest",
                     .Home = home,
                     .Packager = &pk,
                     .Opts = {.Skip = {"databases"}}};
      auto snap = m.Backup(ctx, "incremental", req);
      ASSERT_TRUE(snap.ok()) << snap.error().message();
      auto full = m.Backup(ctx, "full", req);
      ASSERT_TRUE(full.ok()) << full.error().message();
      for (const auto& [kind, id] :
           {std::pair<std::string, std::string>{"incremental", *snap->snapshot},
            {"full", *full->archive}}) {
        SCOPED_TRACE(kind);
        put(home + "/public_html/index.html", "changed");
        auto r = m.Restore(ctx, d, "rstest", home, kUID, {.kind = kind, .id = id, .files = true});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(fetch(), "page 200");
        struct stat st {};
        ASSERT_EQ(::stat(home.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
        ASSERT_EQ(::stat((home + "/public_html").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, kWebGID);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(::stat((home + "/tmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, kUID);
      }
    });
  });
}

// A home as an account's sync leaves it (0711, each document root 0750 in the web server's
// group, one of them at the top of the home), with a site configuration that holds a password, a
// private folder, a file with an old time and the mail login files the layout adds, backed up
// once of each kind.
struct SiteHome {
  explicit SiteHome(const Manager& m) : m(m) {
    put(home + "/public_html/wp-config.php", "password=AAAA");
    put(home + "/public_html/inner/index.html", "inner");
    put(home + "/shop/index.html", "shop");
    put(home + "/private/sub/secret.txt", "secret");
    put(home + "/docs/a.txt", "old text");
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    ::chmod(home.c_str(), 0711);
    for (const char* root : {"/public_html", "/public_html/inner", "/shop"}) {
      EXPECT_EQ(::chown((home + root).c_str(), uid, web), 0);
      ::chmod((home + root).c_str(), 0750);
    }
    ::chmod((home + "/public_html/wp-config.php").c_str(), 0640);
    ::chmod((home + "/private").c_str(), 0700);
    ::chmod((home + "/private/sub").c_str(), 0750);
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (home + "/docs/a.txt").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(::utimensat(AT_FDCWD, (home + "/docs").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    RunRequest req{
        .dest = d, .User = "ph", .Home = home, .Packager = &pk, .Opts = {.Skip = {"databases"}}};
    auto snap = m.Backup(ctx, "incremental", req);
    EXPECT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    EXPECT_TRUE(full.ok()) << full.error().message();
    if (snap.ok() && full.ok()) {
      points = {{"incremental", *snap->snapshot}, {"full", *full->archive}};
    }
  }
  base::Result<RestoreResult> restore(const std::string& kind, const std::string& id,
                                      std::vector<std::string> paths, bool exact = false) {
    return m.Restore(ctx, d, "ph", home, uid,
                     {.kind = kind, .id = id, .files = true, .paths = paths, .exact = exact});
  }
  // Mode, owner and group of a path, as "750 uid:gid" with the account and the web group named.
  std::string attrs(const std::string& rel) const {
    struct stat st {};
    if (::lstat((home + "/" + rel).c_str(), &st) != 0) return "missing";
    auto name = [&](unsigned id) {
      return id == uid ? std::string("ph") : id == web ? std::string("web") : std::to_string(id);
    };
    return fmt::format("{:o} {}:{}", st.st_mode & 07777, name(st.st_uid), name(st.st_gid));
  }

  const Manager& m;
  base::Context ctx = base::Context::background();
  const uid_t uid = static_cast<uid_t>(testing::free_id());
  const gid_t web = static_cast<gid_t>(testing::free_id());
  const std::string home = "/home/ph";
  const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
  StubPackager pk;
  std::vector<std::pair<std::string, std::string>> points;
};

// Runs body on a node with a SiteHome backed up.
void onSiteHome(const std::function<void(SiteHome&)>& body) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    SiteHome h(m);
    ASSERT_EQ(h.points.size(), 2u);
    body(h);
  });
}

// A path restore of a removed folder brings it back with the mode the backup holds, never wider:
// a document root with the site's password, a private folder, a folder below it, and a document
// root at the top of the home. A folder that is there keeps the web server's group.
TEST(RestoreReal, PathRestoreKeepsTheFoldersModes) {
  onSiteHome([](SiteHome& h) {
    for (const auto& [kind, id] : h.points) {
      SCOPED_TRACE(kind);
      struct Case {
        std::string removed, path;
        std::vector<std::pair<std::string, std::string>> want;
      } cases[] = {
          {"public_html",
           "public_html",
           {{"public_html", "750 ph:ph"}, {"public_html/wp-config.php", "640 ph:ph"}}},
          {"private", "private", {{"private", "700 ph:ph"}, {"private/sub", "750 ph:ph"}}},
          {"private", "private/sub", {{"private", "700 ph:ph"}, {"private/sub", "750 ph:ph"}}},
          {"private/sub", "private/sub", {{"private", "700 ph:ph"}, {"private/sub", "750 ph:ph"}}},
          {"shop", "shop", {{"shop", "750 ph:ph"}}},
          {"private", "private/sub/secret.txt", {{"private", "700 ph:ph"}}},
      };
      for (const auto& c : cases) {
        fs::remove_all(h.home + "/" + c.removed);
        auto r = h.restore(kind, id, {c.path});
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
        for (const auto& [rel, want] : c.want) EXPECT_EQ(h.attrs(rel), want) << c.path;
      }
      EXPECT_EQ(read_file(h.home + "/private/sub/secret.txt"), "secret");
      // A document root that is there keeps its group through a restore of it.
      for (const char* root : {"/public_html", "/public_html/inner"}) {
        ASSERT_EQ(::chown((h.home + root).c_str(), h.uid, h.web), 0);
      }
      ASSERT_TRUE(h.restore(kind, id, {"public_html"}).ok());
      EXPECT_EQ(h.attrs("public_html"), "750 ph:web");
      EXPECT_EQ(h.attrs("public_html/inner"), "750 ph:web");
    }
  });
}

// A restore writes what the point holds: a file changed since the backup with its size and time
// put back is restored all the same, and every road keeps the times of files and folders.
TEST(RestoreReal, RestoreWritesThePointsContentAndTimes) {
  onSiteHome([](SiteHome& h) {
    const std::string config = h.home + "/public_html/wp-config.php";
    auto mtime = [&](const std::string& rel) {
      struct stat st {};
      ::lstat((h.home + "/" + rel).c_str(), &st);
      return st.st_mtim.tv_sec;
    };
    for (const auto& [kind, id] : h.points) {
      for (bool exact : {false, true}) {
        SCOPED_TRACE(kind + (exact ? " exact" : ""));
        struct stat before {};
        ASSERT_EQ(::stat(config.c_str(), &before), 0);
        put(config, "password=BBBB");
        const struct timespec same[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), same, 0), 0);
        auto r = h.restore(kind, id, {}, exact);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(read_file(config), "password=AAAA");
        EXPECT_EQ(mtime("docs/a.txt"), 1'600'000'000);
        EXPECT_EQ(mtime("docs"), 1'600'000'000);
      }
    }
  });
}

// The mail login files travel with the account's mail settings, never into the home: a path that
// brings back only them is refused and named, not counted as restored.
TEST(RestoreReal, MailLoginFilesAreRefusedByName) {
  onSiteHome([](SiteHome& h) {
    // The full archive lays the layout's files over the home.
    const std::string full = h.points[1].second;
    for (const char* path : {"etc/example.com", "etc", "etc/example.com/passwd"}) {
      auto r = h.restore("full", full, {path});
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_EQ(r.error().message(),
                fmt::format("path \"{}\" holds only mail login files (passwd, shadow, quota), "
                            "which are not restored into a home: mailboxes and their passwords "
                            "come back with the account's mail settings",
                            path));
    }
    EXPECT_FALSE(fs::exists(h.home + "/etc"));
    // The account's own files beside them come back.
    put(h.home + "/etc/example.com/notes.txt", "mine");
    ASSERT_EQ(::lchown((h.home + "/etc").c_str(), h.uid, h.uid), 0);
    ASSERT_EQ(::lchown((h.home + "/etc/example.com").c_str(), h.uid, h.uid), 0);
    ASSERT_EQ(::lchown((h.home + "/etc/example.com/notes.txt").c_str(), h.uid, h.uid), 0);
    RunRequest req{.dest = h.d,
                   .User = "ph",
                   .Home = h.home,
                   .Packager = &h.pk,
                   .Opts = {.Skip = {"databases"}}};
    auto again = h.m.Backup(h.ctx, "full", req);
    ASSERT_TRUE(again.ok()) << again.error().message();
    fs::remove_all(h.home + "/etc");
    auto r = h.restore("full", *again->archive, {"etc/example.com"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(h.home + "/etc/example.com/notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(h.home + "/etc/example.com/passwd"));
  });
}

// A home with one file under two names (hard links in two folders, which tar stores once and
// then as a link to the first name), a link to the document root by its absolute path, a link
// that climbs out of its folder and a page cache, backed up once of each kind.
struct LinkedHome {
  explicit LinkedHome(const Manager& m) : m(m) {
    put(home + "/hm/b.txt", "two");
    fs::create_directories(home + "/hl");
    EXPECT_EQ(::link((home + "/hm/b.txt").c_str(), (home + "/hl/b.txt").c_str()), 0);
    put(home + "/public_html/index.html", "page");
    put(home + "/public_html/wp-content/cache/old.html", "cached");
    put(home + "/docs/.cache/old", "cached");
    EXPECT_EQ(::symlink("/home/lk/public_html", (home + "/www").c_str()), 0);
    EXPECT_EQ(::symlink("../../../etc", (home + "/docs/up").c_str()), 0);
    own(home);
    RunRequest req{
        .dest = d, .User = "lk", .Home = home, .Packager = &pk, .Opts = {.Skip = {"databases"}}};
    auto snap = m.Backup(ctx, "incremental", req);
    EXPECT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    EXPECT_TRUE(full.ok()) << full.error().message();
    if (snap.ok() && full.ok()) {
      points = {{"incremental", *snap->snapshot}, {"full", *full->archive}};
    }
  }
  // Everything at and below path becomes the account's.
  void own(const std::string& path) const {
    EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0);
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    }
  }
  base::Result<RestoreResult> restore(const std::string& kind, const std::string& id,
                                      std::vector<std::string> paths, bool exact = false) {
    return m.Restore(ctx, d, "lk", home, uid,
                     {.kind = kind, .id = id, .files = true, .paths = paths, .exact = exact});
  }
  // The bytes of member in the download Pack makes of paths.
  std::string packed(const std::string& kind, const std::string& id,
                     const std::vector<std::string>& paths, const std::string& member) {
    auto p = m.Pack(ctx, "lk", d, kind, id, paths);
    if (!p.ok()) return "pack: " + p.error().message();
    execx::OS os;
    auto out = os.Run(
        ctx, {.Name = "tar", .Args = {"xzOf", "/var/lib/quillmar/exports/lk/" + p->file, member}});
    return out.ok() ? out.value.Stdout : "tar: " + out.value.Stderr;
  }
  uid_t ownerOf(const std::string& rel) const {
    struct stat st {};
    return ::lstat((home + "/" + rel).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  const Manager& m;
  base::Context ctx = base::Context::background();
  const uid_t uid = static_cast<uid_t>(testing::free_id());
  const std::string home = "/home/lk";
  const Dest d{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"};
  StubPackager pk;
  std::vector<std::pair<std::string, std::string>> points;
};

void onLinkedHome(const std::function<void(LinkedHome&)>& body) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(kNode, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    LinkedHome h(m);
    ASSERT_EQ(h.points.size(), 2u);
    body(h);
  });
}

// A file with two names comes back under whichever name is chosen, from both kinds of point and
// in a download, whether the archive holds that name as the file or as a link to the other one.
TEST(RestoreReal, HardLinkedFileComesBackUnderEitherName) {
  onLinkedHome([](LinkedHome& h) {
    execx::OS os;
    auto members = os.Run(
        h.ctx,
        {.Name = "tar", .Args = {"tzvf", "/var/backups/node/fulls/lk/" + h.points[1].second}});
    ASSERT_TRUE(members.ok());
    EXPECT_THAT(members.value.Stdout, ::testing::ContainsRegex("h[ml]/b.txt link to "));
    for (const auto& [kind, id] : h.points) {
      for (const std::string dir : {"hm", "hl"}) {
        SCOPED_TRACE(kind + " " + dir);
        fs::remove_all(h.home + "/" + dir);
        auto r = h.restore(kind, id, {dir});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(read_file(h.home + "/" + dir + "/b.txt"), "two");
        EXPECT_EQ(h.ownerOf(dir + "/b.txt"), h.uid);
        fs::remove(h.home + "/" + dir + "/b.txt");
        ASSERT_TRUE(h.restore(kind, id, {dir + "/b.txt"}).ok());
        EXPECT_EQ(read_file(h.home + "/" + dir + "/b.txt"), "two");
        EXPECT_EQ(h.packed(kind, id, {dir}, "./" + dir + "/b.txt"), "two");
      }
      fs::remove_all(h.home + "/hm");
      fs::remove_all(h.home + "/hl");
      ASSERT_TRUE(h.restore(kind, id, {"hm", "hl"}).ok());
      EXPECT_EQ(read_file(h.home + "/hm/b.txt"), "two");
      EXPECT_EQ(read_file(h.home + "/hl/b.txt"), "two");
    }
  });
}

// A path restore of a link brings it back as it was, wherever it points (the whole-home restore
// does the same), as the account's own.
TEST(RestoreReal, PathRestoreBringsBackALinkWhereverItPoints) {
  onLinkedHome([](LinkedHome& h) {
    for (const auto& [kind, id] : h.points) {
      SCOPED_TRACE(kind);
      for (const auto& [rel, target] :
           {std::pair<std::string, std::string>{"www", "/home/lk/public_html"},
            {"docs/up", "../../../etc"}}) {
        fs::remove(h.home + "/" + rel);
        auto r = h.restore(kind, id, {rel});
        ASSERT_TRUE(r.ok()) << rel << ": " << r.error().message();
        EXPECT_EQ(fs::read_symlink(h.home + "/" + rel), target);
        EXPECT_EQ(h.ownerOf(rel), h.uid) << rel;
      }
    }
  });
}

// An exact whole-home restore leaves the page caches alone on both roads: files made in them since
// the point stay, whether the point holds the cache folder (a full archive) or not (a snapshot).
TEST(RestoreReal, ExactRestoreKeepsNewCacheFilesOnBothRoads) {
  onLinkedHome([](LinkedHome& h) {
    for (const auto& [kind, id] : h.points) {
      SCOPED_TRACE(kind);
      put(h.home + "/public_html/wp-content/cache/new.html", "new");
      put(h.home + "/docs/.cache/new", "new");
      put(h.home + "/public_html/stale.html", "stale");
      h.own(h.home);
      auto r = h.restore(kind, id, {}, true);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(read_file(h.home + "/public_html/wp-content/cache/new.html"), "new");
      EXPECT_EQ(read_file(h.home + "/docs/.cache/new"), "new");
      EXPECT_EQ(read_file(h.home + "/public_html/wp-content/cache/old.html"), "cached");
      EXPECT_FALSE(fs::exists(h.home + "/public_html/stale.html"));
    }
  });
}

// A link whose restore is refused by what stands at its name (a folder with files in it) is
// named in the error by the account's path.
TEST(RestoreReal, RefusedLinkRestoreNamesTheAccountsPath) {
  onLinkedHome([](LinkedHome& h) {
    fs::remove(h.home + "/www");
    put(h.home + "/www/keep.txt", "mine");
    h.own(h.home + "/www");
    for (const auto& [kind, id] : h.points) {
      SCOPED_TRACE(kind);
      auto r = h.restore(kind, id, {"www"});
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr("/home/lk/www"));
      EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("/proc/self/fd")));
      EXPECT_EQ(read_file(h.home + "/www/keep.txt"), "mine");
    }
  });
}

// Packs made in the same second get names of their own: two at once each leave their archive.
TEST(RestoreReal, PacksOfOneSecondGetNamesOfTheirOwn) {
  onLinkedHome([](LinkedHome& h) {
    const auto& [kind, id] = h.points[1];
    const std::size_t stem = std::string_view("lk-files-20260101-000000").size();
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::optional<base::Result<PackResult>> a, b;
      {
        std::jthread ta([&] { a = h.m.Pack(h.ctx, "lk", h.d, kind, id, {"hm"}); });
        std::jthread tb([&] { b = h.m.Pack(h.ctx, "lk", h.d, kind, id, {"public_html"}); });
      }
      ASSERT_TRUE(a->ok()) << a->error().message();
      ASSERT_TRUE(b->ok()) << b->error().message();
      if ((*a)->file.substr(0, stem) != (*b)->file.substr(0, stem)) continue;
      EXPECT_NE((*a)->file, (*b)->file);
      execx::OS os;
      for (const auto& [p, member] :
           {std::pair{&*a, "./hm/b.txt"}, {&*b, "./public_html/index.html"}}) {
        auto out = os.Run(
            h.ctx, {.Name = "tar", .Args = {"tzf", "/var/lib/quillmar/exports/lk/" + (*p)->file}});
        ASSERT_TRUE(out.ok());
        EXPECT_THAT(out.value.Stdout, HasSubstr(std::string(member) + "\n")) << (*p)->file;
      }
      return;
    }
    FAIL() << "no two packs ended in the same second";
  });
}

// Six packs of one account at once, each of other paths: each answers a name of its own whose
// archive is there once all have answered and holds that pack's paths, and no other.
TEST(RestoreReal, ConcurrentPacksKeepTheirOwnArchives) {
  onLinkedHome([](LinkedHome& h) {
    const auto& [kind, id] = h.points[0];
    const std::vector<std::string> paths = {"hm",   "hl",       "public_html",
                                            "docs", "hm/b.txt", "public_html/index.html"};
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::optional<base::Result<PackResult>>> res(paths.size());
      {
        std::vector<std::jthread> packs;
        for (std::size_t i = 0; i < paths.size(); ++i) {
          packs.emplace_back([&, i] { res[i] = h.m.Pack(h.ctx, "lk", h.d, kind, id, {paths[i]}); });
        }
      }
      std::set<std::string> names;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(res[i]->ok()) << paths[i] << ": " << res[i]->error().message();
        const std::string& file = (*res[i])->file;
        EXPECT_TRUE(names.insert(file).second) << "answered twice: " << file;
        execx::OS os;
        auto out =
            os.Run(h.ctx, {.Name = "tar", .Args = {"tzf", "/var/lib/quillmar/exports/lk/" + file}});
        ASSERT_TRUE(out.ok()) << paths[i] << ": " << file << ": " << out.value.Stderr;
        const auto members = base::split(base::trim_space(out.value.Stdout), "\n");
        EXPECT_THAT(members,
                    ::testing::Contains(::testing::AnyOf("./" + paths[i], "./" + paths[i] + "/")))
            << paths[i];
        for (const auto& mbr : members) {
          EXPECT_TRUE(mbr == "./" + paths[i] || mbr.starts_with("./" + paths[i] + "/"))
              << file << " of " << paths[i] << " holds " << mbr;
        }
      }
    }
  });
}

// An export is as old as its making, not as the archive it copies: a week-old archive's export
// outlives the next packs of the account (their pruning keeps the two newest), and is read whole.
// An export never replaces another's result of other content under the name it would take.
TEST(RestoreReal, ExportsAreTheirOwnAndAsOldAsTheirMaking) {
  onLinkedHome([](LinkedHome& h) {
    const std::string fulls = "/var/backups/node/fulls/lk/";
    const std::string exports = "/var/lib/quillmar/exports/lk/";
    const std::string& archive = h.points[1].second;
    const struct timespec week_ago[2] = {{std::time(nullptr) - 7 * 24 * 3600, 0},
                                         {std::time(nullptr) - 7 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fulls + archive).c_str(), week_ago, 0), 0);
    for (const char* path : {"hm", "docs"}) {
      ASSERT_TRUE(h.m.Pack(h.ctx, "lk", h.d, "full", archive, {path}).ok());
      std::this_thread::sleep_for(1100ms);  // pack names count whole seconds
    }
    auto exported = h.m.Export(h.ctx, "lk", h.d, "full", archive);
    ASSERT_TRUE(exported.ok()) << exported.error().message();
    auto packed = h.m.Pack(h.ctx, "lk", h.d, "full", archive, {"public_html"});
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    auto chunk = h.m.ReadExport("lk", exported->file, 0, 0);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    EXPECT_EQ(chunk->size, exported->size);

    // Exported again: the same name, the same bytes.
    auto again = h.m.Export(h.ctx, "lk", h.d, "full", archive);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->file, exported->file);
    EXPECT_EQ(read_file(exports + again->file), read_file(fulls + archive));

    // An archive the destination lists under a name of no archive of this system is exported
    // under the time it is made: where other exports' results (of other content, finished later
    // than this export began) hold that second's names, it takes a free one and replaces none.
    const std::string other = "another export's archive";
    std::vector<std::string> taken;
    const base::Time now = base::Time::now();
    const struct timespec later[2] = {{std::time(nullptr) + 3600, 0},
                                      {std::time(nullptr) + 3600, 0}};
    for (int s = 0; s < 30; ++s) {
      taken.push_back(
          internal::fullArchiveName(now + base::Duration(std::chrono::seconds(s)), "lk"));
      put(exports + taken.back(), other);
      ASSERT_EQ(::utimensat(AT_FDCWD, (exports + taken.back()).c_str(), later, 0), 0);
    }
    ASSERT_EQ(::link((fulls + archive).c_str(), (fulls + "old-a.tar.gz").c_str()), 0);
    auto a = h.m.Export(h.ctx, "lk", h.d, "full", "old-a.tar.gz");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(read_file(exports + a->file), read_file(fulls + archive));
    for (const auto& name : taken) EXPECT_EQ(read_file(exports + name), other) << name;
  });
}

// A point exported again gives the same bytes under the same name, whatever second each export
// is made in, and no second copy; the earlier file it answers with is dated now, so that the packs
// made after it (their pruning keeps the two newest) leave it.
TEST(RestoreReal, ExportingAPointAgainAnswersTheSameFileDatedNow) {
  onLinkedHome([](LinkedHome& h) {
    const std::string exports = "/var/lib/quillmar/exports/lk/";
    for (const auto& [kind, id] : h.points) {
      SCOPED_TRACE(kind);
      fs::remove_all(exports);
      auto first = h.m.Export(h.ctx, "lk", h.d, kind, id);
      ASSERT_TRUE(first.ok()) << first.error().message();
      const std::string bytes = read_file(exports + first->file);
      EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "a time in the gzip header";
      // As an export of an hour ago left it, with a pack made since.
      const struct timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                           {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (exports + first->file).c_str(), hour_ago, 0), 0);
      ASSERT_TRUE(h.m.Pack(h.ctx, "lk", h.d, kind, id, {"hm"}).ok());
      std::this_thread::sleep_for(1100ms);  // the next export starts in another second
      const std::time_t before = std::time(nullptr);
      auto again = h.m.Export(h.ctx, "lk", h.d, kind, id);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(again->file, first->file);
      EXPECT_TRUE(read_file(exports + again->file) == bytes) << "other bytes";
      struct stat st {};
      ASSERT_EQ(::stat((exports + again->file).c_str(), &st), 0);
      EXPECT_GE(st.st_mtime, before);

      for (const char* path : {"docs", "public_html"}) {
        ASSERT_TRUE(h.m.Pack(h.ctx, "lk", h.d, kind, id, {path}).ok());
      }
      EXPECT_TRUE(h.m.ReadExport("lk", again->file, 0, 1).ok()) << "pruned after it answered";
      std::vector<std::string> exported;
      for (const auto& e : fs::directory_iterator(exports)) {
        if (e.path().filename().string().starts_with("backup-")) {
          exported.push_back(e.path().filename());
        }
      }
      EXPECT_THAT(exported, ElementsAre(first->file));
    }
  });
}

// The real runner, with something done as each program starts.
class BeforeEachRun final : public execx::Runner {
 public:
  explicit BeforeEachRun(std::function<void(const execx::Cmd&)> before)
      : before_(std::move(before)) {}
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    before_(cmd);
    return os_.Run(ctx, cmd);
  }
  execx::Outcome Stream(const base::Context& ctx, const execx::Cmd& cmd,
                        execx::OutputSink& sink) override {
    before_(cmd);
    return os_.Stream(ctx, cmd, sink);
  }

 private:
  std::function<void(const execx::Cmd&)> before_;
  execx::OS os_;
};

// The account deleted while its export or pack runs, and a new account of the name exporting
// meanwhile: the job keeps nothing, neither in the removed folder nor in the new account's, on
// both roads, and no program it runs is handed a path in the exports (rclone, finding its
// target's folder gone, made it anew open to every login and copied the archive there again).
TEST(RestoreReal, AJobWhoseAccountWentWhileItRanKeepsNothing) {
  onLinkedHome([](LinkedHome& h) {
    const std::string exports = "/var/lib/quillmar/exports/lk";
    bool armed = false;
    std::vector<std::string> into_exports;
    BeforeEachRun deleting([&](const execx::Cmd& cmd) {
      for (const auto& arg : cmd.Args) {
        if (arg.find("/var/lib/quillmar/exports") != std::string::npos) {
          into_exports.push_back(cmd.Name + " " + arg);
        }
      }
      const auto has = [&](const char* word) {
        return std::find(cmd.Args.begin(), cmd.Args.end(), word) != cmd.Args.end();
      };
      if (!armed || !(has("copyto") || has("dump") || has("restore"))) return;
      armed = false;
      fs::remove_all(exports);
      fs::create_directories(exports);
      fs::permissions(exports, fs::perms(0700));
      put(exports + "/backup-1.1.2026_00-00-00_lk.tar.gz", "the new account's");
    });
    sys::Env env(deleting);
    Manager m(env, nullptr);
    for (const auto& [kind, id] : h.points) {
      for (const std::string what : {"export", "pack"}) {
        SCOPED_TRACE(kind + " " + what);
        fs::remove_all(exports);
        armed = true;
        base::Result<void> r = base::ok();
        if (what == "export") {
          if (auto e = m.Export(h.ctx, "lk", h.d, kind, id); !e) r = std::move(e).error();
        } else if (auto e = m.Pack(h.ctx, "lk", h.d, kind, id, {"hm"}); !e) {
          r = std::move(e).error();
        }
        ASSERT_FALSE(r.ok()) << "kept";
        EXPECT_EQ(r.error().message(),
                  fmt::format("the exports of lk were removed while the {} ran (the account was "
                              "deleted): nothing is kept",
                              what));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(exports)) left.push_back(e.path().filename());
        EXPECT_THAT(left, ElementsAre("backup-1.1.2026_00-00-00_lk.tar.gz"));
        EXPECT_EQ(read_file(exports + "/backup-1.1.2026_00-00-00_lk.tar.gz"), "the new account's");
      }
    }
    EXPECT_THAT(into_exports, IsEmpty());
    // Undisturbed, the folder is the job's own and the answer is there, root's alone.
    auto r = h.m.Export(h.ctx, "lk", h.d, "full", h.points[1].second);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fs::status(exports).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(exports + "/" + r->file).permissions(), fs::perms(0600));
  });
}

}  // namespace
}  // namespace quillmar::backup
