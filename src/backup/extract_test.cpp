/*
 * Drives extractTarGz with small archives built on the spot and checks both the message it returns
 * and what it leaves on disk. Two tables of cases cover refusals and hard links across a filter;
 * single tests cover modes, limits, notes, and a bad destination or stream. Cases are written as
 * member lists that write_archive turns into a gzipped tar, which is then unpacked into a folder
 * named out in a temporary directory. Each extraction gets a temporary directory of its own,
 * except for the last test, whose two calls both fail. Expected messages are mostly compared as
 * prefixes.
 */
#include "backup/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/archive_builder.h"
#include "testing/tempdir.h"

namespace quillmar::backup::internal {
namespace {

using ArcM = quillmar::testing::ArchiveMember;

// Filled by position, so the order of the fields matters to each table. The zero defaults leave
// both limits to extractTarGz: 2,000,000 entries, and nine tenths of the free space for bytes. In
// a member, a symbolic link carries its target in the third place, where a file has its data,
// while a hard link leaves that empty and names its target in the fifth, after the mode.
struct ExtractCase {
  const char* what;
  std::vector<ArcM> members;
  std::string want_error;  // "" for success
  std::int64_t max_entries = 0;
  std::int64_t max_bytes = 0;
};

// Packs the members, unpacks them into a new out folder and gives back the error message, ""
// meaning success. The archive and folder names are fixed, so call it once per TempDir: a second
// call would unpack over the files of the first.
std::string extractOne(const quillmar::testing::TempDir& dir, const ExtractCase& c,
                       const ArchiveFilter& filter = {}) {
  const std::string arc = dir.sub("a.tar.gz");
  quillmar::testing::write_archive(arc, "tgz", c.members);
  std::filesystem::create_directory(dir.sub("out"));
  auto r = extractTarGz(arc, dir.sub("out"), c.max_entries, c.max_bytes, filter);
  return r ? "" : r.error().message();
}

// Uses lstat so that a link is reported as a link and not as what it points to. A missing path
// gives 0, which is neither a folder nor equal to the permissions the tests expect.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every refusal of an untrusted archive, with its message, before or without anything outside
// the destination being touched.
TEST(ExtractTarGz, RefusesHostileMembers) {
  // Messages that end in a colon and a space stop where the system's own error text would follow.
  // The two limit cases go over by exactly one: three members against a limit of 2, and 900,001
  // bytes against 900,000.
  const std::vector<ExtractCase> cases = {
      {"climbing name", {{"a/../b", 'f', "x"}}, R"(archive path traversal rejected for "a/../b")"},
      {"absolute name",
       {{"/etc/x", 'f', "x"}},
       R"(invalid absolute or empty archive path "/etc/x")"},
      {"link out of the root",
       {{"a/", 'd'}, {"a/l", 'l', "../../x"}},
       R"(unsafe symlink "a/l": link target escapes extraction root)"},
      {"absolute link", {{"l", 'l', "/x"}}, R"(unsafe symlink "l": empty or absolute link target)"},
      {"file twice", {{"f", 'f', "1"}, {"f", 'f', "2"}}, R"(create archive file "f": )"},
      {"link over a name", {{"f", 'f', "1"}, {"f", 'l', "g"}}, R"(create archive symlink "f": )"},
      {"hard link before its target",
       {{"h", 'h', "", 0644, "f"}, {"f", 'f', "1"}},
       R"(hardlink "h" must target a previously extracted regular file inside the archive)"},
      {"hard link to a link",
       {{"s", 'l', "x"}, {"h", 'h', "", 0644, "s"}},
       R"(hardlink "h" must target a previously extracted regular file inside the archive)"},
      {"hard link to a folder",
       {{"d/", 'd'}, {"h", 'h', "", 0644, "d"}},
       R"(hardlink "h" must target a previously extracted regular file inside the archive)"},
      {"member below a linked parent",
       {{"x/", 'd'}, {"d", 'l', "x"}, {"d/f", 'f', "1"}},
       R"(prepare parent for archive entry "d/f": parent component "d" is not a real directory)"},
      {"link swapped in for a folder in use",
       {{"x/", 'd'}, {"d/f", 'f', "1"}, {"d", 'l', "x"}, {"d/g", 'f', "2"}},
       R"(create archive symlink "d": )"},
      {"pipe", {{"p", 'p'}}, R"(unsupported archive entry type 54 for "p")"},
      {"file as the root", {{".", 'f', "x"}}, R"(archive entry "." resolves to extraction root)"},
      {"too many members",
       {{"a", 'f', "1"}, {"b", 'f', "2"}, {"c", 'f', "3"}},
       "archive has more than 2 entries",
       2},
      {"too many bytes",
       {{"big", 'f', std::string(900'001, 'x')}},
       "archive does not fit in the free disk space",
       0,
       900'000},
  };
  // A fresh directory for each case, because whatever was unpacked before a refusal stays on disk
  // and would collide with the next case's names.
  for (const auto& c : cases) {
    quillmar::testing::TempDir dir;
    const std::string got = extractOne(dir, c);
    EXPECT_THAT(got, ::testing::StartsWith(c.want_error)) << c.what;
    // Guards the table itself: an empty want_error is a prefix of any message, so a case that left
    // it out would otherwise pass even when the archive was accepted.
    EXPECT_FALSE(got.empty()) << c.what;
  }
}

// One archive that must succeed as a whole, mixing names with a leading "./", a member for the
// root itself, folders made only as parents, and a hard link to an earlier file.
TEST(ExtractTarGz, WritesFilesLinksAndModes) {
  quillmar::testing::TempDir dir;
  const ExtractCase c{"",
                      {
                          {"./a/b/", 'd'},
                          {"a/l", 'l', "../x"},
                          {"m0/", 'd', "", 0000},
                          {"m755/", 'd', "", 0755},
                          {"p/q/f", 'f', "data", 0644},
                          {"suid", 'f', "s", 04755},
                          {"p/q/g", 'f', "back in p/q"},
                          {"h", 'h', "", 0644, "p/q/f"},
                          {"./", 'd'},
                      },
                      ""};
  ASSERT_EQ(extractOne(dir, c), "");
  const std::string out = dir.sub("out");
  EXPECT_TRUE(S_ISDIR(modeOf(out + "/a/b")));
  // From folder a, "../x" names x directly in the root, so it is allowed although no x exists.
  // Reading the link's text works on a dangling link.
  EXPECT_EQ(std::filesystem::read_symlink(out + "/a/l"), "../x");
  // The owner keeps full access to a folder whatever the archive says: 0000 becomes 0700, while
  // 0755 already has those bits and stays as it is.
  EXPECT_EQ(modeOf(out + "/m0") & 07777, 0700u);
  EXPECT_EQ(modeOf(out + "/m755") & 07777, 0755u);
  EXPECT_EQ(modeOf(out + "/p") & 07777, 0700u);  // made only as a parent
  // The set-user-ID bit is dropped and the rest kept: 04755 becomes 0755.
  EXPECT_EQ(modeOf(out + "/suid") & 07777, 0755u);
  EXPECT_EQ(quillmar::testing::read_file(out + "/h"), "data");
  // This member returns to p/q after suid was written in the root, so it fails if the extraction
  // loses track of which parent folder is in use.
  EXPECT_EQ(quillmar::testing::read_file(out + "/p/q/g"), "back in p/q");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((out + "/h").c_str(), &a), 0);
  ASSERT_EQ(::stat((out + "/p/q/f").c_str(), &b), 0);
  // Equal inode numbers show that h is a second name for the same file; a copy would have the
  // right data too but an inode of its own.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// Skipped members count towards neither limit, and a hard link to a skipped file is skipped too.
TEST(ExtractTarGz, FilterSkipsBeforeLimits) {
  quillmar::testing::TempDir dir;
  // With limits of one entry and 100 bytes, the three members and the 5,000 bytes of skip/big
  // would both be too much. Only keep counts, as one entry of one byte.
  const ExtractCase c{"",
                      {{"skip/big", 'f', std::string(5000, 'x')},
                       {"keep", 'f', "1"},
                       {"h", 'h', "", 0644, "skip/big"}},
                      "",
                      1,
                      100};
  // The filter also refuses h by its own name, so its target is not needed.
  const auto keep_only = [](std::string_view n) { return n == "keep"; };
  EXPECT_EQ(extractOne(dir, c, keep_only), "");
  EXPECT_TRUE(std::filesystem::exists(dir.sub("out/keep")));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("out/skip")));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("out/h")));
}

// A hard link the filter takes to a file it leaves out brings the file's data back under the
// link's name (tar stores a file with two names once, under the first name it met); links to
// nothing the archive holds as a file before them fail, naming the link; nothing is ever linked to
// a file this extraction did not write.
TEST(ExtractTarGz, HardLinkToAFileTheFilterLeavesOut) {
  // The slash in the prefix keeps the match to whole path components: "keep/a" is taken and
  // "keeper" would not be.
  const auto keep_only = [](std::string_view n) { return n == "keep" || n.starts_with("keep/"); };
  struct Case {
    const char* what;
    std::vector<ArcM> members;
    std::string want_error;
    // Paths below the destination and the contents they must have afterwards; left empty for the
    // cases that fail.
    std::map<std::string, std::string> want_files{};
    // Data brought back for a link is charged to the budget even though its own member was
    // filtered out: 900 bytes against 800 must fail.
    std::int64_t max_bytes = 0;
  } cases[] = {
      {"one name",
       {{"other/", 'd'}, {"other/f", 'f', "data", 0640}, {"keep/h", 'h', "", 0644, "other/f"}},
       "",
       {{"keep/h", "data"}}},
      {"two names, and one of the file's own",
       {{"other/f", 'f', "data"},
        {"keep/f", 'f', "own"},
        {"keep/a", 'h', "", 0644, "other/f"},
        {"keep/sub/b", 'h', "", 0644, "other/f"},
        {"keep/c", 'h', "", 0644, "keep/f"}},
       "",
       {{"keep/a", "data"}, {"keep/sub/b", "data"}, {"keep/c", "own"}}},
      {"the last file of the name before the link",
       {{"other/f", 'f', "first"},
        {"other/f", 'f', "second"},
        {"keep/h", 'h', "", 0644, "other/f"},
        {"other/f", 'f', "after the link"}},
       "",
       {{"keep/h", "second"}}},
      {"target after the link",
       {{"keep/h", 'h', "", 0644, "other/f"}, {"other/f", 'f', "data"}},
       R"(hardlink "keep/h" must target a previously extracted regular file inside the archive)"},
      {"target a folder",
       {{"other/", 'd'}, {"keep/h", 'h', "", 0644, "other"}},
       R"(hardlink "keep/h" must target a previously extracted regular file inside the archive)"},
      {"target a link",
       {{"other", 'l', "keep"}, {"keep/h", 'h', "", 0644, "other"}},
       R"(hardlink "keep/h" must target a previously extracted regular file inside the archive)"},
      {"target planted in the destination, not in the archive",
       {{"keep/h", 'h', "", 0644, "planted"}},
       R"(hardlink "keep/h" must target a previously extracted regular file inside the archive)"},
      {"target named as the root", {{"keep/h", 'h', "", 0644, "./"}}, R"(hardlink "keep/h" must)"},
      {"data over the byte limit",
       {{"other/f", 'f', std::string(900, 'x')}, {"keep/h", 'h', "", 0644, "other/f"}},
       "archive does not fit in the free disk space",
       {},
       800},
  };
  for (const auto& c : cases) {
    quillmar::testing::TempDir dir;
    const std::string out = dir.sub("out");
    std::filesystem::create_directory(out);
    // Present before the extraction starts and named by one case as a link target. It shows that a
    // file merely lying in the destination does not count as one from the archive.
    const std::string planted = dir.write("out/planted", "secret");
    const std::string arc = dir.sub("a.tar.gz");
    quillmar::testing::write_archive(arc, "tgz", c.members);
    auto r = extractTarGz(arc, out, 0, c.max_bytes, keep_only);
    EXPECT_EQ(r ? "" : r.error().message().substr(0, c.want_error.size()), c.want_error) << c.what;
    for (const auto& [rel, data] : c.want_files) {
      EXPECT_EQ(quillmar::testing::read_file(out + "/" + rel), data) << c.what << ": " << rel;
    }
    // The data of other/f may appear only under the link's name, never under the name the filter
    // refused.
    EXPECT_FALSE(std::filesystem::exists(out + "/other")) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    // A link count of 1 means no second name was made for the planted file.
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
  }
  // Both names of one file are one file again, with the member's mode.
  quillmar::testing::TempDir dir;
  // Picks the two-name case by its place in the table, as the check below picks the first for its
  // mode; a case added above them would change what is tested here.
  ASSERT_EQ(extractOne(dir, {"", cases[1].members, ""}, keep_only), "");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(dir.sub("out/keep/a").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.sub("out/keep/sub/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Exactly the two names keep/a and keep/sub/b; keep/c belongs to keep/f, which is another file.
  EXPECT_EQ(a.st_nlink, 2u);
  quillmar::testing::TempDir one;
  ASSERT_EQ(extractOne(one, {"", cases[0].members, ""}, keep_only), "");
  // The mode comes from the member that held the data, other/f with 0640, and not from the 0644
  // stored with the link.
  EXPECT_EQ(modeOf(one.sub("out/keep/h")) & 07777, 0640u);
}

// With notes, a pipe, a device or a socket in the archive is passed over and named, and links
// that lead out are kept where notes say (the account's own links in its home) and passed over
// elsewhere: the rest of the archive still lands.
TEST(ExtractTarGz, NotesPassOverSpecialsAndKeepHomeLinks) {
  quillmar::testing::TempDir dir;
  const std::string arc = dir.sub("a.tar.gz");
  // The link up lies two folders deep and climbs three, so it leaves the root by one level. The
  // regular file comes last to show that extraction carries on after the members passed over.
  quillmar::testing::write_archive(arc, "tgz",
                                   {{"cp/homedir/docs/fifo", 'p'},
                                    {"cp/homedir/www", 'l', "/home/alice/public_html"},
                                    {"cp/homedir/up", 'l', "../../../etc"},
                                    {"cp/homedir/rel", 'l', "docs/a.txt"},
                                    {"cp/mysql/x.sql", 'l', "/etc/shadow"},
                                    {"cp/homedir/empty", 'l', ""},
                                    {"cp/homedir/docs/a.txt", 'f', "a"}});
  std::filesystem::create_directory(dir.sub("out"));
  ExtractNotes notes;
  // Applies to symbolic links only: the fifo has the same prefix and is still passed over. So is
  // the link with an empty target, which this also accepts by name.
  notes.keep_links = [](std::string_view n) { return n.starts_with("cp/homedir/"); };
  auto r = extractTarGz(arc, dir.sub("out"), 0, 0, {}, &notes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string home = dir.sub("out/cp/homedir");
  EXPECT_EQ(std::filesystem::read_symlink(home + "/www"), "/home/alice/public_html");
  EXPECT_EQ(std::filesystem::read_symlink(home + "/up"), "../../../etc");
  EXPECT_EQ(std::filesystem::read_symlink(home + "/rel"), "docs/a.txt");
  EXPECT_EQ(quillmar::testing::read_file(home + "/docs/a.txt"), "a");
  // symlink_status looks at the name itself. A plain exists would follow a link and report a
  // dangling one as absent, hiding that it had been made.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/docs/fifo")));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dir.sub("out/cp/mysql/x.sql"))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/empty")));
  // ElementsAre fixes the number of lines and their order, which is the order of the members in
  // the archive. The kept links www and up must leave no line.
  EXPECT_THAT(
      notes.skipped,
      ::testing::ElementsAre(
          R"(skipped "cp/homedir/docs/fifo": a named pipe is not restored)",
          R"(skipped link "cp/mysql/x.sql" -> "/etc/shadow": empty or absolute link target)",
          R"(skipped link "cp/homedir/empty" -> "": empty or absolute link target)"));
}

TEST(ExtractTarGz, RefusesBadDestinationOrStream) {
  quillmar::testing::TempDir dir;
  std::filesystem::create_directory(dir.sub("real"));
  std::filesystem::create_directory_symlink(dir.sub("real"), dir.sub("link"));
  const std::string arc = dir.write("plain.tar.gz", "not gzip at all");
  // The archive is not gzip either, so getting the destination's message shows that the
  // destination is checked before the stream is opened. A link is refused even though it leads to
  // a real folder.
  auto through_link = extractTarGz(arc, dir.sub("link"), 0, 0);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().message(), "extraction destination is not a real directory");
  auto not_gzip = extractTarGz(arc, dir.sub("real"), 0, 0);
  ASSERT_FALSE(not_gzip.ok());
  EXPECT_THAT(not_gzip.error().message(), ::testing::StartsWith("open gzip stream: "));
}

}  // namespace
}  // namespace quillmar::backup::internal
