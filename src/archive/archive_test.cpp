/*
 * Tests unpacking and writing end to end: archives are built in a temporary folder, unpacked
 * beneath dest, and judged by what then stands on disk and by the error text. Most tests set up
 * Options with options and pass them to run, which returns an empty string on success. dest keeps
 * its content between runs of one test, so a test empties it where it needs a clean start and
 * leaves it where existing files are the point. The loader is tested apart, with libraries that
 * cannot serve.
 */
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "archive/loader.h"
#include "base/fd.h"
#include "base/strings.h"
#include "testing/archive_builder.h"
#include "testing/tempdir.h"

namespace quillmar::archive {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;

using Member = quillmar::testing::ArchiveMember;

// An archive in format written with libarchive to path.
void write_archive(const std::string& path, Format format, const std::vector<Member>& members) {
  quillmar::testing::write_archive(path,
                                   format == Format::Zip     ? "zip"
                                   : format == Format::TarGz ? "tgz"
                                                             : "tar",
                                   members);
}

// Member names kept as they are, refused when they climb.
base::Result<std::string> keep(std::string_view name) {
  // An error from place is fatal to Extract, so a climbing name ends the run whatever the link
  // setting.
  if (!sys::IsLocal(name)) return base::Error(fmt::format("bad name {}", base::quote(name)));
  return std::string(name);
}

// libarchive missing, or a library in its place that lacks its functions: an error value that
// says which, never a crash.
TEST(Loader, RefusesMissingLibraryOrFunction) {
  struct Case {
    const char* soname;
    std::string want;  // the end of the message
  } cases[] = {
      {"libquillmar-absent.so.13",
       "libquillmar-absent.so.13: cannot open shared object file: No such file or directory"},
      {"libz.so.1", "libz.so.1: undefined symbol: archive_error_string"},
  };
  // The first name cannot be opened at all. The second is zlib, which loads but has none of
  // libarchive's functions, so the message names a symbol; which one depends on the order in which
  // Load looks them up.
  for (const auto& c : cases) {
    auto api = internal::Load(c.soname);
    ASSERT_FALSE(api.ok()) << c.soname;
    EXPECT_THAT(api.error().message(), ::testing::StartsWith("libarchive is not available: "));
    EXPECT_THAT(api.error().message(), ::testing::EndsWith(c.want));
  }
}

// Holds a temporary folder with dest inside it as the root for unpacking. Whatever escaped dest by
// one level would land beside it in tmp, where tests can look for it.
class ExtractTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir tmp;
  // Built from tmp, which must therefore be declared first.
  std::string dest = tmp.sub("dest");

  void SetUp() override { fs::create_directory(dest); }

  // Sets limits roomy enough not to interfere: 1 MiB and 100 files. Both are 0 by default in
  // Options, which would refuse the first file.
  Options options(Links links = Links::Skip, Modes modes = Modes::Fixed) {
    Options o;
    o.place = keep;
    o.links = links;
    o.modes = modes;
    o.max_bytes = 1 << 20;
    o.max_count = 100;
    return o;
  }
  // Writes, opens and unpacks one archive and gives back the error text, or "" when all went well.
  // Failures to open or to read a header start with "read: ", others do not. dest is not emptied
  // here.
  std::string run(Format format, const std::vector<Member>& members, const Options& o) {
    const std::string path = tmp.sub("a.archive");
    // The same path serves every run, so the archive of the run before goes first.
    fs::remove(path);
    write_archive(path, format, members);
    base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto reader = Reader::Open(fd.get(), format, "read: ");
    if (!reader) return reader.error().message();
    auto root = sys::Beneath::Open(dest, sys::Links::Beneath);
    auto r = reader->Extract(*root, o);
    return r ? "" : r.error().message();
  }
  // lstat reports a link itself and not its target, and the 07777 mask lets set-id bits show if
  // any were kept.
  mode_t mode_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((dest + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
};

TEST_F(ExtractTest, LinksSkippedOrMadeBeneathTheRoot) {
  // "zipdir/" is stored as a regular file and must still become a folder. The absolute link comes
  // last so that the runs below can drop it with end() - 1.
  const std::vector<Member> members = {
      {"d/f", 'f', "data"}, {"d/sym", 'l', "f"}, {"d/hard", 'h', "d/f"},        {"d/fifo", 'p'},
      {"d/sub/", 'd'},      {"zipdir/", 'f'},    {"d/abs", 'l', "/etc/passwd"},
  };
  for (Format format : {Format::Zip, Format::Tar, Format::TarGz}) {
    fs::remove_all(dest);
    fs::create_directory(dest);
    std::vector<Member> safe(members.begin(), members.end() - 1);
    ASSERT_EQ(run(format, safe, options()), "");
    EXPECT_EQ(read_file(dest + "/d/f"), "data");
    // symlink_status looks at the link itself; plain exists would follow it and miss one that
    // dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/d/sym")));
    EXPECT_TRUE(fs::is_directory(dest + "/d/sub"));
    EXPECT_TRUE(fs::is_directory(dest + "/zipdir"));
    if (format != Format::Zip) {  // zip has neither hard links nor pipes
      EXPECT_FALSE(fs::exists(dest + "/d/hard"));
      EXPECT_FALSE(fs::exists(dest + "/d/fifo"));
    }
  }

  fs::remove_all(dest);
  fs::create_directory(dest);
  // The pipe is passed over without an error although no listener is set. The hard link works
  // because "d/f" stands before it in the archive.
  ASSERT_EQ(run(Format::Tar, {members.begin(), members.end() - 1}, options(Links::Create)), "");
  EXPECT_EQ(fs::read_symlink(dest + "/d/sym"), "f");
  EXPECT_EQ(read_file(dest + "/d/hard"), "data");
  EXPECT_FALSE(fs::exists(dest + "/d/fifo"));

  // Each case stops at its first refusal. "later" fails only because it comes after the link to
  // it, and the pipe "../x" fails although pipes are passed over, because its name is placed
  // first.
  struct Case {
    std::vector<Member> members;
    std::string want;
  } cases[] = {
      {{{"d/abs", 'l', "/etc/passwd"}}, "unsafe link \"d/abs\" -> \"/etc/passwd\""},
      {{{"d/up", 'l', "../.."}}, "unsafe link \"d/up\" -> \"../..\""},
      {{{"h", 'h', "../x"}}, "unsafe hard link \"h\""},
      {{{"h", 'h', "later"}, {"later", 'f', "x"}}, "hard link \"h\" to a missing file"},
      {{{"../x", 'p'}}, "bad name \"../x\""},
      // Links that each stay inside can still lead out together: the walk refuses that.
      {{{"a", 'l', "."}, {"b/", 'd'}, {"b/c", 'l', "../a/.."}, {"b/c/evil", 'f', "x"}},
       "mkdir " + dest + "/b/c: invalid cross-device link"},
  };
  // In the last case the text check lets "b/c" through: from dest/b, "../a/.." cleans to dest. On
  // disk "a" leads to dest, and ".." from there leads out of it, so only the walk that makes the
  // folder for "b/c/evil" can refuse it.
  for (const auto& c : cases) {
    fs::remove_all(dest);
    fs::create_directory(dest);
    EXPECT_EQ(run(Format::Tar, c.members, options(Links::Create)), c.want);
  }
  // Both names would have landed beside dest.
  EXPECT_FALSE(fs::exists(tmp.sub("evil")));
  EXPECT_FALSE(fs::exists(tmp.sub("x")));

  // Inside: the links that would lead out are passed over and the members after them still land.
  fs::remove_all(dest);
  fs::create_directory(dest);
  // The three refused links come first, so the later members prove that the extraction went on,
  // here without a listener. "d/in" is made before its target "f" exists, which is fine for a
  // symbolic link.
  ASSERT_EQ(run(Format::Tar,
                {{"d/abs", 'l', "/etc/passwd"},
                 {"d/up", 'l', "../.."},
                 {"h", 'h', "../x"},
                 {"d/in", 'l', "f"},
                 {"d/f", 'f', "data"}},
                options(Links::Inside)),
            "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/d/abs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/d/up")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/h")));
  EXPECT_EQ(fs::read_symlink(dest + "/d/in"), "f");
  EXPECT_EQ(read_file(dest + "/d/f"), "data");
}

TEST_F(ExtractTest, BudgetsAndCounts) {
  Options o = options();
  o.max_bytes = 10;
  o.too_large = "too large";
  o.max_count = 2;
  o.too_many = "too many";
  // 6 and 4 bytes fill the budget of 10 exactly, and the two files meet the limit of 2 because the
  // folder is not counted.
  const std::vector<Member> ten = {{"a", 'f', "123456"}, {"d/", 'd'}, {"b", 'f', "1234"}};
  EXPECT_EQ(run(Format::Zip, ten, o), "");
  auto eleven = ten;
  // "b" now has 5 bytes with 4 left. dest still holds the files of the run before, which
  // Modes::Fixed rewrites.
  eleven[2].data += "5";
  EXPECT_EQ(run(Format::Zip, eleven, o), "too large");
  EXPECT_EQ(read_file(dest + "/b"), "12345");  // one byte past the budget, then refused

  // Folders do not count as files; as members everything does.
  auto three_files = ten;
  // The new file is empty, so it is the count that fails and not the budget: "c" is the third
  // file.
  three_files.push_back({"c", 'f'});
  EXPECT_EQ(run(Format::Tar, three_files, o), "too many");
  o.count = Count::Members;
  // The archive has four members with its folder, so 3 refuses it and 4 lets it through.
  o.max_count = 3;
  EXPECT_EQ(run(Format::Tar, three_files, o), "too many");
  o.max_count = 4;
  EXPECT_EQ(run(Format::Tar, three_files, o), "");

  // A zip's central directory declares its count: too many is refused before anything is made,
  // where a tar has made the members up to the limit.
  o.max_count = 3;
  for (Format f : {Format::Zip, Format::Tar}) {
    fs::remove_all(dest);
    fs::create_directory(dest);
    EXPECT_EQ(run(f, three_files, o), "too many");
    // One check for both formats: dest must be empty after the zip and must not be after the tar.
    EXPECT_EQ(fs::is_empty(dest), f == Format::Zip);
  }
}

TEST_F(ExtractTest, ModesAndExistingFiles) {
  // So strict a mask makes the two ways differ: FromArchive must ignore it and Fixed must obey it.
  const mode_t old_mask = ::umask(077);
  // The mask belongs to the whole process and would otherwise leak into other tests.
  auto restore = base::defer([&] { ::umask(old_mask); });
  const std::vector<Member> members = {
      {"x/run", 'f', "#!", 04777}, {"x/secret", 'f', "s", 0200}, {"y/", 'd', "", 0700}};
  // 04777 loses its set-id bit and the write bits of others, 0200 gains owner read and becomes
  // 0600, and the folder stored as 0700 still comes out as 0755.
  EXPECT_EQ(run(Format::TarGz, members, options(Links::Create, Modes::FromArchive)), "");
  EXPECT_EQ(mode_of("x"), 0755u);
  EXPECT_EQ(mode_of("x/run"), 0755u);
  EXPECT_EQ(mode_of("x/secret"), 0600u);
  EXPECT_EQ(mode_of("y"), 0755u);
  // The folder "x" may already exist; the file in it may not.
  EXPECT_EQ(run(Format::TarGz, members, options(Links::Create, Modes::FromArchive)),
            "open " + dest + "/x/run: file exists");

  fs::remove_all(dest);
  fs::create_directory(dest);
  EXPECT_EQ(run(Format::Tar, {{"n/new", 'f', "1"}}, options()), "");
  // With the mask at 077, 0755 becomes 0700 for the folder, and 0644 becomes 0600 for the file.
  EXPECT_EQ(mode_of("n"), 0700u);
  EXPECT_EQ(mode_of("n/new"), 0600u);
  // 0640 is neither the stored mode nor the masked one, so finding it afterwards shows that the
  // file was emptied and rewritten, not replaced.
  ASSERT_EQ(::chmod((dest + "/n/new").c_str(), 0640), 0);
  EXPECT_EQ(run(Format::Tar, {{"n/new", 'f', "2"}}, options()), "");
  EXPECT_EQ(read_file(dest + "/n/new"), "2");
  EXPECT_EQ(mode_of("n/new"), 0640u);
}

// As tar unpacks an account's archive: folders keep their modes (a private folder stays private),
// a later member of a name replaces the earlier one, links are kept wherever they point, and a
// member that cannot be made is named and passed over while the rest still lands.
TEST_F(ExtractTest, AsTarKeepsModesLinksAndGoesOn) {
  const mode_t old_mask = ::umask(077);
  auto restore = base::defer([&] { ::umask(old_mask); });
  // "index.html" and "rel" appear twice to test replacement. "home/blocked" is a folder when a
  // file of that name arrives, and "home/pub/media" is a link when a file is to go below it.
  // "home/after.html" comes last to show that neither ends the run.
  const std::vector<Member> members = {
      {"home/", 'd', "", 0711},
      {"home/private/", 'd', "", 0700},
      {"home/private/secret.txt", 'f', "s", 0644},
      {"home/shared/", 'd', "", 02777},
      {"home/pub/index.html", 'f', "one"},
      {"home/pub/index.html", 'f', "two"},
      {"home/pub/media", 'l', "/home/esc/media"},
      {"home/pub/up", 'l', "../../.."},
      {"home/pub/rel", 'l', "index.html"},
      {"home/pub/rel", 'l', "index.html"},
      {"home/pub/fifo", 'p'},
      {"home/blocked/", 'd'},
      {"home/blocked", 'f', "x"},
      {"home/pub/media/x.jpg", 'f', "x"},
      {"home/after.html", 'f', "after"},
  };
  Options o = options(Links::Keep, Modes::AsTar);
  std::vector<std::string> passed;
  // Notes only whether a reason came along, so the exact wording of system errors does not matter
  // here.
  o.passed = [&](std::string_view name, const base::Error& why) {
    passed.push_back(std::string(name) + (why.message().empty() ? "" : " (why)"));
  };
  ASSERT_EQ(run(Format::TarGz, members, o), "");
  // In archive order. The links that point out of dest are missing from the list because Keep
  // makes them as they are.
  EXPECT_THAT(passed, ::testing::ElementsAre("home/pub/fifo (why)", "home/blocked (why)",
                                             "home/pub/media/x.jpg (why)"));
  EXPECT_EQ(mode_of("home"), 0711u);
  EXPECT_EQ(mode_of("home/private"), 0700u);
  // 0644 comes through whole despite the mask of 077, since files are given exact modes.
  EXPECT_EQ(mode_of("home/private/secret.txt"), 0644u);
  EXPECT_EQ(mode_of("home/shared"), 0755u) << "no set-id bits, no writes by others";
  EXPECT_EQ(mode_of("home/pub"), 0755u) << "a folder made on the way";
  EXPECT_EQ(read_file(dest + "/home/pub/index.html"), "two");
  // Reads the stored text of each link, so the targets need not exist.
  EXPECT_EQ(fs::read_symlink(dest + "/home/pub/media"), "/home/esc/media");
  EXPECT_EQ(fs::read_symlink(dest + "/home/pub/up"), "../../..");
  EXPECT_EQ(fs::read_symlink(dest + "/home/pub/rel"), "index.html");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest + "/home/blocked")));
  EXPECT_EQ(read_file(dest + "/home/after.html"), "after");

  // Without a listener the first member that cannot be made still ends the extraction; links
  // that lead out are passed over under Inside, and named.
  fs::remove_all(dest);
  fs::create_directory(dest);
  o.passed = nullptr;
  // Clearing the way spares folders, so the file "b" cannot be created over the folder "b".
  // Without a listener that error is returned, and "after" is never reached.
  EXPECT_THAT(run(Format::TarGz, {{"b/", 'd'}, {"b", 'f', "x"}, {"after", 'f', "x"}}, o),
              ::testing::HasSubstr("b"));
  EXPECT_FALSE(fs::exists(dest + "/after"));
  fs::remove_all(dest);
  fs::create_directory(dest);
  // options builds a fresh value, so the listener has to be set again.
  o = options(Links::Inside, Modes::AsTar);
  passed.clear();
  o.passed = [&](std::string_view name, const base::Error& why) {
    passed.push_back(std::string(name) + ": " + why.message());
  };
  ASSERT_EQ(run(Format::Tar, {{"d/abs", 'l', "/etc/passwd"}, {"d/f", 'f', "data"}}, o), "");
  // A link passed over is reported with the same text that ends the run under Links::Create.
  EXPECT_THAT(passed, ::testing::ElementsAre("d/abs: unsafe link \"d/abs\" -> \"/etc/passwd\""));
  EXPECT_EQ(read_file(dest + "/d/f"), "data");
}

TEST_F(ExtractTest, EscapesAndReadErrors) {
  // This link is on disk before anything is unpacked, so no check of the archive's own links could
  // catch it.
  fs::create_symlink(tmp.sub("outside"), dest + "/out");
  fs::create_directory(tmp.sub("outside"));
  Options o = options();
  // The system's error names the part of the path where the walk stopped, dest/out. The caller's
  // function below gets the whole folder that was wanted, dest/out/x.
  EXPECT_EQ(run(Format::Zip, {{"out/x/y", 'f', "x"}}, o),
            "mkdir " + dest + "/out: invalid cross-device link");
  o.escaped = [](const std::string& dir) { return base::Error("escapes: " + dir); };
  EXPECT_EQ(run(Format::Zip, {{"out/x/y", 'f', "x"}}, o), "escapes: " + dest + "/out/x");
  EXPECT_TRUE(fs::is_empty(tmp.sub("outside")));

  // A run of "z" is neither a gzip header nor a tar header, so both attempts must fail in Open.
  std::ofstream(tmp.sub("junk")) << std::string(1024, 'z');
  base::unique_fd junk(::open(tmp.sub("junk").c_str(), O_RDONLY | O_CLOEXEC));
  auto gz = Reader::Open(junk.get(), Format::TarGz);
  ASSERT_FALSE(gz.ok());
  EXPECT_EQ(gz.error().message(), "gzip: invalid header");
  // The same descriptor can be used again: the gzip check reads with pread and fails before
  // libarchive has read anything, so the offset is still 0.
  auto tar = Reader::Open(junk.get(), Format::Tar, "tar: ");
  ASSERT_FALSE(tar.ok());
  // Only the prefix is compared, since the rest is libarchive's own wording.
  EXPECT_THAT(tar.error().message(), ::testing::StartsWith("tar: "));
}

// A member the format cannot hold is refused on its own; the archive goes on and stays whole.
TEST_F(ExtractTest, WriterRefusesAMemberAndGoesOn) {
  const std::string path = tmp.sub("w.zip");
  base::unique_fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  auto w = Writer::Open(out.get(), Format::Zip);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // The refusal concerns this member only, so the same writer must take the next one.
  EXPECT_FALSE(w->Add({"pipe", Type::Fifo, 0644}).ok());
  // The declared size of 2 matches the two bytes written next.
  ASSERT_TRUE(w->Add({"f", Type::File, 0644, 2}).ok());
  ASSERT_TRUE(w->Write("ok").ok());
  // The central directory is written here, and without it the zip could not be read back below
  // while out is still open.
  ASSERT_TRUE(w->Close().ok());

  base::unique_fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = Reader::Open(in.get(), Format::Zip);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto root = sys::Beneath::Open(dest, sys::Links::Beneath);
  // Unpacking the result shows that the refused member did not damage the archive around it.
  ASSERT_TRUE(reader->Extract(*root, options()).ok());
  EXPECT_EQ(read_file(dest + "/f"), "ok");
  EXPECT_FALSE(fs::exists(dest + "/pipe"));
}

}  // namespace
}  // namespace quillmar::archive
