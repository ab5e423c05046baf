/*
 * Runs the backup export and restore-request helpers, mostly on real files, and compares what they
 * return or leave on disk. Small archives are built in a temporary directory, passed through the
 * rewriting, detection, chunk-reading and pruning functions, and checked by reading the result
 * back. Account removal works on fixed paths below /var/lib/quillmar, so that test runs in a mount
 * namespace of its own. Restore options and the member filter are checked against tables of
 * expected answers. Steps within a test often build on files left by earlier ones, so their order
 * matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "backup/backup.h"
#include "backup/internal.h"
#include "backup/restore.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "testing/archive_builder.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::backup::internal {
namespace {

namespace fs = std::filesystem;
using ArcMember = quillmar::testing::ArchiveMember;
using ::testing::ElementsAre;

// Member names and hard-link targets of a gzipped tar, in order.
std::vector<std::string> exportMembers(const std::string& path) {
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = archive::Reader::Open(fd.get(), archive::Format::TarGz);
  std::vector<std::string> out;
  // Failures come back as a one-element list, so a failed comparison prints the reason in place of
  // the names.
  if (!r) return {"open: " + r.error().message()};
  for (;;) {
    auto m = r->Next();
    // The names gathered so far are dropped on an error: a damaged archive must not pass for a
    // shorter one.
    if (!m) return {"read: " + m.error().message()};
    if (!m->has_value()) return out;
    // Type '1' is tar's hard link. Symbolic links are listed by name alone, so their targets are
    // not compared.
    out.push_back((**m).type == '1' ? (**m).name + " => " + (**m).link : (**m).name);
  }
}

// Five members go in and four come out: the one outside the stage is dropped. The first name
// starts with a slash and the others do not, yet one prefix without a slash matches them all. The
// hard link's stored target must lose the prefix too, or it would name a member that the new
// archive does not hold.
TEST(Export, RewriteTarReRootsTheStage) {
  quillmar::testing::TempDir dir;
  const std::string in = dir.sub("in.tar");
  quillmar::testing::write_archive(
      in, "tar",
      {{"/var/lib/quillmar/pkgacct/alice/cpmove-alice/", 'd'},
       {"var/lib/quillmar/pkgacct/alice/cpmove-alice/homedir/f", 'f', "data", 0640},
       {"var/lib/quillmar/pkgacct/alice/cpmove-alice/homedir/h", 'h', "", 0640,
        "/var/lib/quillmar/pkgacct/alice/cpmove-alice/homedir/f"},
       {"var/lib/quillmar/pkgacct/alice/cpmove-alice/homedir/l", 'l', "/etc/passwd"},
       {"var/lib/quillmar/other", 'f', "x"}});
  base::unique_fd from(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string out = dir.sub("out.tar.gz");
  base::unique_fd to(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto n = rewriteTar(from.get(), to.get(), "var/lib/quillmar/pkgacct/alice/", "");
  ASSERT_TRUE(n.ok()) << n.error->message();
  EXPECT_EQ(n.value, 4);
  EXPECT_THAT(exportMembers(out), ElementsAre("cpmove-alice/", "cpmove-alice/homedir/f",
                                              "cpmove-alice/homedir/h => cpmove-alice/homedir/f",
                                              "cpmove-alice/homedir/l"));
  // Ties the two functions together: the rewritten archive starts with cpmove-alice/, which is
  // what hasCpmove looks for.
  EXPECT_EQ(hasCpmove(out, "alice").value(), true);

  // Nothing below the stage: no member written.
  base::unique_fd again(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  // The input was opened again because a new descriptor starts at offset 0, wherever the first
  // rewrite left the other one.
  base::unique_fd empty(::open(dir.sub("e.tar.gz").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(rewriteTar(again.get(), empty.get(), "var/lib/quillmar/pkgacct/bob/", "").value, 0);
}

// The fourth case holds cpmove-alice/ as its second member and still expects "no", so the answer
// rests on the first one. A leading "./" is ignored, the folder must be at the top, and its name
// must match whole, as cpmove-alicex shows. An archive without members is an error, not a "no".
TEST(Export, HasCpmoveLooksAtTheFirstMember) {
  quillmar::testing::TempDir dir;
  struct Case {
    std::vector<ArcMember> members;
    std::string want;  // "yes", "no" or the error
  } cases[] = {
      {{{"cpmove-alice/", 'd'}, {"alice/x", 'f', "1"}}, "yes"},
      {{{"./cpmove-alice/homedir/x", 'f', "1"}}, "yes"},
      {{{"alice/cpmove-alice/x", 'f', "1"}}, "no"},
      {{{"manifest.json", 'f', "{}"}, {"cpmove-alice/", 'd'}}, "no"},
      {{{"cpmove-alicex/", 'd'}}, "no"},
      {{}, "unreadable archive"},
  };
  for (const auto& c : cases) {
    quillmar::testing::write_archive(dir.sub("a.tar.gz"), "tgz", c.members);
    auto r = hasCpmove(dir.sub("a.tar.gz"), "alice");
    // Folds the three outcomes (true, false, error) into one string, so a single column of the
    // table covers them.
    EXPECT_EQ(r ? (*r ? "yes" : "no") : r.error().message(), c.want);
  }
  EXPECT_EQ(hasCpmove(dir.write("plain", "not gzip"), "alice").error().message(),
            "not a gzip archive");
}

TEST(Export, ChunksAndPruning) {
  quillmar::testing::TempDir dir;
  base::unique_fd fd(::open(dir.write("f", "0123456789abcdefghij").c_str(), O_RDONLY | O_CLOEXEC));
  struct Case {
    // A length of 0, a negative one and one above kChunkMax all read this 20-byte file to its end.
    // Offset 20, equal to the size, is valid and gives empty content with eof set; 21 is refused.
    std::int64_t offset, length;
    std::string want;  // content, or the error
    // Not compared in the rows that expect an error.
    bool eof = false;
  } cases[] = {
      {0, 10, "0123456789", false},
      {15, 0, "fghij", true},
      {0, -1, "0123456789abcdefghij", true},
      {0, kChunkMax + 1, "0123456789abcdefghij", true},
      {20, 0, "", true},
      {21, 0, "archive offset exceeds file size"},
      {-1, 0, "archive offset exceeds file size"},
  };
  for (const auto& c : cases) {
    auto r = readChunk(fd.get(), c.offset, c.length);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.want) << c.offset;
      continue;
    }
    // The size is that of the whole file, not of the chunk: it stays 20 even when 10 bytes are
    // read.
    EXPECT_EQ(r->size, 20);
    EXPECT_EQ(r->content, base::base64_encode(c.want)) << c.offset;
    EXPECT_EQ(r->eof, c.eof) << c.offset;
  }

  // Exports of 30, 5, 3 and 1 hours ago: the day-old one goes, then all but the two newest.
  const std::string exports = dir.sub("exports");
  fs::create_directory(exports);
  // Sets access and modification time back by the given minutes. The change time cannot be set
  // this way and stays at the moment of the call, which the part-file checks below depend on.
  auto made = [&](const std::string& name, std::int64_t minutes_ago) {
    const std::string p = dir.write("exports/" + name, "x");
    const struct timespec t[2] = {{std::time(nullptr) - minutes_ago * 60, 0},
                                  {std::time(nullptr) - minutes_ago * 60, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  for (int hours : {30, 5, 3, 1}) made(fmt::format("{}h.tar.gz", hours), hours * 60);
  // A folder among the exports, to show that pruning leaves it alone.
  fs::create_directory(exports + "/sub");
  pruneExports(exports, 2, exportClock());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(exports)) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("1h.tar.gz", "3h.tar.gz", "sub"));

  // A job that began two hours ago while others ran: their part files stay, whatever time a
  // download gave them (made while this program runs, they are running jobs'), and so does every
  // archive finished since it began, however many.
  made("a.tar.gz", 10);
  made("b.tar.gz", 10);
  made("c.tar.gz.part", 5 * 60);
  made(".d.tar.gz.part", 4 * 60);
  made(".e.tar.gz.part", 30 * 60);
  auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(exports)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The clock counts nanoseconds, so this start lies two hours back. 1h, a and b are newer and all
  // stay, though they are three and the limit is two; 3h is older and goes.
  pruneExports(exports, 2, exportClock() - 2 * 3600 * 1'000'000'000LL);
  EXPECT_THAT(listed(), ElementsAre(".d.tar.gz.part", ".e.tar.gz.part", "1h.tar.gz", "a.tar.gz",
                                    "b.tar.gz", "c.tar.gz.part", "sub"));

  // Part files untouched since the program (re)started are left by jobs it never finished, however
  // young: they go. One written since stays.
  const std::int64_t restart = exportClock();
  // Without the pause, f's change time could fall on the same tick as the restart, or before it,
  // and the file would look like a leftover.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(20));  // file times step by the kernel's tick
  made("f.tar.gz.1.part", 0);          // its change time is now, after the restart
  // With the start at the present moment the limit of two holds again: a and b, 10 minutes old,
  // push out 1h. The part file f is newer than both but takes neither place.
  pruneExports(exports, 2, exportClock(), restart);
  EXPECT_THAT(listed(), ElementsAre("a.tar.gz", "b.tar.gz", "f.tar.gz.1.part", "sub"));
}

// An account that is removed takes its exports (finished, packed, part files) and the safety
// copies of its databases with it; another account's, even of a name that begins the same, stay,
// and so does what a link in its folders points to.
TEST(Export, RemovedAccountsFilesGo) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (a private /var/lib/quillmar)";
  // The tmpfs hides the host's real /var/lib/quillmar, so the fixed paths below can be filled and
  // removed freely.
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    quillmar::testing::TempDir outside;
    const std::string kept = outside.write("kept.sql", "x");
    const std::vector<std::string> own = {
        "exports/bob/backup-12.17.2026_10-12-14_bob.tar.gz",
        "exports/bob/bob-files-20261217-101741.tar.gz",
        "exports/bob/backup-12.17.2026_10-12-14_bob.tar.gz.1.part",
        "backup-safety/bob/bob_db-20261217-101741.sql",
    };
    // Both bobx and bob2 begin with "bob", so a removal that matched by prefix would take them as
    // well.
    const std::vector<std::string> others = {
        "exports/bobx/backup-12.17.2026_10-12-14_bobx.tar.gz",
        "exports/bob2/bob2-files-20261217-101741.tar.gz",
        "backup-safety/bobx/bobx_db-20261217-101741.sql",
    };
    for (const auto& f : own)
      fs::create_directories(fs::path("/var/lib/quillmar/" + f).parent_path());
    for (const auto& f : others) {
      fs::create_directories(fs::path("/var/lib/quillmar/" + f).parent_path());
    }
    for (const auto& f : own) std::ofstream("/var/lib/quillmar/" + f) << "x";
    for (const auto& f : others) std::ofstream("/var/lib/quillmar/" + f) << "x";
    // One link points to the file itself and the next to the folder holding it. Following either
    // during removal could delete kept.sql.
    fs::create_symlink(kept, "/var/lib/quillmar/backup-safety/bob/link.sql");
    fs::create_directory_symlink(outside.str(), "/var/lib/quillmar/exports/bob/dir");

    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    // Reading the export before the removal shows that its name is accepted, so the later "export
    // not found" comes from the file being gone.
    ASSERT_TRUE(m.ReadExport("bob", "bob-files-20261217-101741.tar.gz", 0, 1).ok());
    // A name that climbs out of the exports folder must be refused.
    auto bad = m.RemoveAccountFiles("../bob");
    ASSERT_FALSE(bad.ok());
    ASSERT_TRUE(m.RemoveAccountFiles("bob").ok());
    for (const char* gone :
         {"/var/lib/quillmar/exports/bob", "/var/lib/quillmar/backup-safety/bob"}) {
      // symlink_status does not follow links, so even a dangling link left at this path would
      // count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    for (const auto& f : others) EXPECT_TRUE(fs::exists("/var/lib/quillmar/" + f)) << f;
    EXPECT_TRUE(fs::exists(kept));
    auto read = m.ReadExport("bob", "bob-files-20261217-101741.tar.gz", 0, 1);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "export not found");
    // An account that left nothing behind.
    EXPECT_TRUE(m.RemoveAccountFiles("carol").ok());
  });
}

// Validate both checks the options and rewrites them in place. The limits are tested at their
// edges: 200 paths pass and 201 fail. A database needs more than the account's prefix: alice_w-p
// is refused with the same message as bob_wp.
TEST(RestoreRequest, OptionsAreCheckedAndMadeCanonical) {
  struct Case {
    RestoreOpts opts;
    std::string want;  // "" when valid
  } cases[] = {
      {{.id = "1a2b", .files = true}, ""},
      {{.kind = "incremental", .id = "ABCD", .files = true}, "invalid snapshot id"},
      {{.id = std::string(65, 'a'), .files = true}, "invalid snapshot id"},
      {{.kind = "full", .id = "x.tar.gz", .files = true}, "invalid archive id"},
      {{.kind = "fulls", .id = "1a2b", .files = true}, R"(unknown restore point kind "fulls")"},
      {{.id = "1a2b"}, "nothing selected to restore"},
      {{.id = "1a2b", .files = true, .paths = {"a/../b"}},
       R"(invalid path "a/../b": parent traversal)"},
      {{.id = "1a2b", .db = true, .databases = {"bob_wp"}},
       R"(database "bob_wp" does not belong to alice)"},
      {{.id = "1a2b", .db = true, .databases = {"alice_w-p"}},
       R"(database "alice_w-p" does not belong to alice)"},
      {{.id = "1a2b", .files = true, .paths = std::vector<std::string>(200, "x")}, ""},
      {{.id = "1a2b", .files = true, .paths = std::vector<std::string>(201, "x")},
       "too many items selected (max 200)"},
  };
  // Not const, because Validate changes the options it is called on.
  for (auto& c : cases) {
    auto r = c.opts.Validate("alice");
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.opts.id;
  }
  // Leading, doubled and trailing slashes are removed, and an empty path becomes ".", the whole
  // home. The kind was left out and is filled in as "incremental".
  RestoreOpts opts{.id = "1a2b", .files = true, .paths = {"/etc", "", "a//b/"}};
  ASSERT_TRUE(opts.Validate("alice").ok());
  EXPECT_EQ(opts.kind, "incremental");
  EXPECT_THAT(opts.paths, ElementsAre("etc", ".", "a/b"));
}

TEST(RestoreRequest, FullArchiveFilterAndMailLogins) {
  const auto files = fullInclude("alice", {.files = true, .paths = {"www", "."}});
  const auto dbs = fullInclude("alice", {.db = true});
  struct Case {
    std::string name;
    bool files, dbs;
  } cases[] = {
      {"cpmove-alice/homedir/www", true, false},
      {"cpmove-alice/homedir/www/index.php", true, false},
      {"cpmove-alice/homedir/wwwx", true, false},  // "." takes the whole home
      {"alice/www/a", true, false},
      {"cpmove-alice/homedir/etc/example.com/shadow", false, false},
      {"cpmove-alice/homedir/etc/example.com/shadow.bak", true, false},
      {"cpmove-alice", false, false},
      {"cpmove-alice/mysql/alice_wp.sql", false, true},
      {"cpmove-alice/quillmar/users.sql", false, true},
      {"mysql/alice_wp.sql", false, true},
      {"mysqlx", false, false},
  };
  // Each name goes through both filters, so a member that slips into the wrong selection is caught
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(files(c.name), c.files) << c.name;
    EXPECT_EQ(dbs(c.name), c.dbs) << c.name;
  }

  quillmar::testing::TempDir dir;
  for (const char* f :
       {"etc/a.com/passwd", "etc/a.com/shadow", "etc/a.com/quota", "etc/a.com/keep"}) {
    dir.write(std::string("home/") + f, "x");
  }
  dir.write("host/etc/b.com/shadow", "host file");
  // b.com in the home is a link to a folder outside it, so walking through it would delete the
  // host's shadow file.
  fs::create_directory_symlink(dir.sub("host/etc/b.com"), dir.sub("home/etc/b.com"));
  dropMailLogins(dir.sub("home"));
  EXPECT_FALSE(fs::exists(dir.sub("home/etc/a.com/shadow")));
  EXPECT_FALSE(fs::exists(dir.sub("home/etc/a.com/passwd")));
  // Login files are removed by name; an unrelated file in the same domain folder must survive.
  EXPECT_TRUE(fs::exists(dir.sub("home/etc/a.com/keep")));
  EXPECT_TRUE(fs::exists(dir.sub("host/etc/b.com/shadow"))) << "a link is never followed";
}

}  // namespace
}  // namespace quillmar::backup::internal
