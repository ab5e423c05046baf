/*
 * Tests unpacking and downloading of runtime archives against a real file system. The unpacking
 * tests build a tar.gz from a list of members, extract it into a target directory that must not
 * exist beforehand, and look at the resulting files, modes and links. Hostile archives must fail
 * with a given error and leave nothing outside the target. The download tests use a local HTTPS
 * server to check the size cap, redirects, and that an existing file is left alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "fetch/test_https.h"
#include "runtimes/runtimes.h"
#include "runtimes/test_archive.h"
#include "testing/tempdir.h"

namespace quillmar::runtimes::internal {
namespace {

using ::testing::HasSubstr;
using testing::make_targz;
using testing::Member;

// Three results are told apart: a path to use, an empty string for a member to skip, and "../" for
// a name to refuse. "x/a/.." would end inside the target again but is refused all the same, since
// the presence of ".." decides.
TEST(StripTop, Names) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"node-v22.11.0-linux-x64/bin/node", "bin/node"},
      {"./node-v22.11.0-linux-x64/bin/node", "bin/node"},
      {"README", ""},
      {"./README", ""},
      {"python/", ""},
      {"python//", ""},
      {"python/lib/", "lib"},
      {"python/./lib//x/", "lib/x"},
      {"x/../../etc/passwd", "../"},
      {"x/a/..", "../"},
      {"x/a..b", "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTop(c.name), c.want) << c.name;
}

class ExtractTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir tmp;
  // The target sits two levels below the temporary directory, so a member that climbs out of it
  // still lands inside tmp, where the tests can look for it.
  std::string target = tmp.sub("out/rt");

  // Creates the parent alone. extract makes the last element itself and fails if it is already
  // there.
  void SetUp() override { std::filesystem::create_directory(tmp.sub("out")); }

  // Writes the members to a fresh archive and extracts it into target. A test that calls this
  // twice must remove target in between.
  base::Result<void> run(const std::vector<Member>& members, const Limits& limits = {}) {
    std::string path = tmp.sub("a.tar.gz");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << make_targz(members);
    return extract(path, target, limits);
  }
  // Uses lstat, so a symbolic link reports itself and not the file it points to.
  mode_t mode_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((target + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode;
  }
};

TEST_F(ExtractTest, UnpacksWithoutTopDirectory) {
  auto r = run({
      {"node-v1/", 'd', "", 0755},
      {"README", 'f', "top-level"},
      {"./node-v1/bin/node", 'f', "#!/bin/sh\n", 04777},
      {"node-v1/lib/node_modules/npm/bin/npm-cli.js", 'f', "js", 0644},
      {"node-v1/bin/npm", 'l', "", 0777, "../lib/node_modules/npm/bin/npm-cli.js"},
      {"node-v1/share/secret", 'f', "s", 0200},
      {"node-v1/share/hard", 'h', "", 0644, "node-v1/share/secret"},
      {"node-v1/fifo", 'p'},
      {"node-v1/empty/dir/", 'd', "", 0700},
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(target + "/README"));
  // Modes are taken from the archive but adjusted: 04777 loses setuid and the write bits of group
  // and others and becomes 0755, while 0200 gains owner read and becomes 0600.
  EXPECT_EQ(mode_of("bin/node") & 07777, 0755u);
  EXPECT_EQ(mode_of("share/secret") & 07777, 0600u);
  EXPECT_TRUE(S_ISLNK(mode_of("bin/npm")));
  // Reading through the link shows that its text was kept as written: from bin, "../lib/..." leads
  // to lib below the target.
  EXPECT_EQ(quillmar::testing::read_file(target + "/bin/npm"), "js");
  // The hard link names its target with the top directory, "node-v1/share/secret", so link targets
  // must be shortened in the same way as member names.
  EXPECT_EQ(quillmar::testing::read_file(target + "/share/hard"), "s");
  EXPECT_EQ(mode_of("empty/dir") & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(target + "/fifo"));
  // The trailing slash makes this the target itself, which still has the 0700 given to it by
  // extract.
  EXPECT_EQ(mode_of("") & 07777, 0700u);
}

TEST_F(ExtractTest, Refusals) {
  // "../../.." from bin climbs two levels above the target. A hard link must name a member
  // unpacked before it, so "x/a" fails when "x/b" comes later. The target "x" becomes empty once
  // the top directory is dropped, which is refused too. A repeated name fails on the second file
  // instead of replacing the first.
  struct Case {
    std::vector<Member> members;
    std::string want;
  } cases[] = {
      {{{"x/../../etc/passwd", 'f', "root"}}, "unsafe path \"x/../../etc/passwd\""},
      {{{"x/bin/sh", 'l', "", 0777, "/bin/sh"}}, "unsafe link \"x/bin/sh\" -> \"/bin/sh\""},
      {{{"x/bin/up", 'l', "", 0777, "../../.."}}, "unsafe link \"x/bin/up\" -> \"../../..\""},
      {{{"x/a", 'h', "", 0644, "x/b"}, {"x/b", 'f', "later"}},
       "hard link \"x/a\" to a missing file"},
      {{{"x/a", 'h', "", 0644, "x"}}, "unsafe hard link \"x/a\""},
      {{{"x/a", 'h', "", 0644, "x/../../etc/passwd"}}, "unsafe hard link \"x/a\""},
      {{{"x/a", 'f', "1"}, {"x/a", 'f', "2"}}, "open " + target + "/a: file exists"},
  };
  for (const auto& c : cases) {
    // Even a refused archive leaves the target directory behind, and the next round would fail on
    // mkdir instead of on its own case.
    std::filesystem::remove_all(target);
    auto r = run(c.members);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("etc/passwd")));

  std::filesystem::remove_all(target);
  // An empty directory is enough to stop extract. It does not unpack into something it did not
  // create.
  std::filesystem::create_directory(target);
  auto exists = run({{"x/a", 'f', "1"}});
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().message(), "mkdir " + target + ": file exists");

  std::ofstream(tmp.sub("plain.tar"), std::ios::binary) << "not gzip at all";
  auto plain = extract(tmp.sub("plain.tar"), tmp.sub("p"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
}

// Each link passes the lexical check, but together they lead out of the target; no member may
// land there.
TEST_F(ExtractTest, LinkChainCannotLeadOutside) {
  // Taken as text, "../a/.." from b is the target itself. On disk, "../a" follows the link a to
  // ".", which is the target, and the last ".." then steps out to its parent. The second name also
  // needs a directory made on the way, so creating parents is tested as well as creating files.
  for (const auto& last : {std::string("x/b/c/evil.txt"), std::string("x/b/c/sub/evil.txt")}) {
    std::filesystem::remove_all(target);
    auto r = run({
        {"x/a", 'l', "", 0777, "."},
        {"x/b/", 'd'},
        {"x/b/c", 'l', "", 0777, "../a/.."},
        {last, 'f', "pwned"},
    });
    ASSERT_FALSE(r.ok()) << last;
    // This is the text of EXDEV, the error the kernel gives when a lookup confined beneath a
    // directory would leave it. The refusal thus comes from resolving the path and not from
    // comparing names.
    EXPECT_THAT(r.error().message(), HasSubstr("invalid cross-device link"));
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("out/evil.txt")));
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("out/sub")));
  }
  // A link that stays inside is followed.
  std::filesystem::remove_all(target);
  auto inside =
      run({{"x/lib/", 'd'}, {"x/lib64", 'l', "", 0777, "lib"}, {"x/lib64/libz.so", 'f', "z"}});
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(quillmar::testing::read_file(target + "/lib/libz.so"), "z");
}

TEST_F(ExtractTest, Limits) {
  // For extract this means at most 3 members and 10 bytes. The archive below meets both limits
  // exactly, with README, a and b as members and 5 + 5 bytes.
  Limits small{0, 3, 10};
  std::vector<Member> three{{"README"}, {"x/a", 'f', "12345"}, {"x/b", 'f', "12345"}};
  EXPECT_TRUE(run(three, small).ok());
  std::filesystem::remove_all(target);
  auto four = three;
  // A directory holds no bytes but counts as the fourth member. README counts too, although it is
  // not unpacked, or the total would still be 3.
  four.push_back({"x/c", 'd'});
  auto many = run(four, small);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "too many files in the archive");

  std::filesystem::remove_all(target);
  // 5 + 6 = 11 bytes is one over the limit, though neither file alone reaches it.
  auto big = run({{"x/a", 'f', "12345"}, {"x/b", 'f', "123456"}}, small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "the archive is too large");
}

class DownloadTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir tmp;
  fetch::testing::HttpsServer srv{tmp.str()};
  base::Context ctx = base::Context::background();
};

TEST_F(DownloadTest, CapRedirectsAndExistingFile) {
  srv.file("/a", std::string(1000, 'a'));
  srv.file("/b", std::string(1001, 'b'));
  Limits cap{1000};
  auto ok = download(ctx, srv.transport(), srv.url("/a"), tmp.sub("a"), cap);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The body is one byte over the cap of 1000. The message says 0 MB because the cap is shown in
  // whole MiB.
  auto over = download(ctx, srv.transport(), srv.url("/b"), tmp.sub("b"), Limits{1000});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "download is larger than 0 MB");
  auto over_mb = download(ctx, srv.transport(), srv.url("/b"), tmp.sub("b2"), Limits{1 << 20});
  EXPECT_TRUE(over_mb.ok());

  // An existing file fails before a byte is written to it.
  tmp.write("exists", "keep");
  // No limits are passed, so the defaults apply. The file keeps its old content because the open
  // fails before the first write.
  auto exists = download(ctx, srv.transport(), srv.url("/a"), tmp.sub("exists"));
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().message(), "open " + tmp.sub("exists") + ": file exists");
  EXPECT_EQ(quillmar::testing::read_file(tmp.sub("exists")), "keep");

  auto missing = download(ctx, srv.transport(), srv.url("/none"), tmp.sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "download " + srv.url("/none") + ": HTTP 404");
  // The status is an error, so no file may be left at the path.
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("none")));

  auto http = download(ctx, srv.transport(), "http://127.0.0.1/x", tmp.sub("h"));
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().message(),
            "invalid URL \"http://127.0.0.1/x\": an https:// URL is required");

  // Builds a chain in which /rN takes N + 1 redirects to reach /a. /r4 needs 5 and is the last
  // that works, while /r5 needs 6 and is refused.
  srv.redirect("/r0", srv.url("/a"));
  for (int i = 1; i <= 5; ++i)
    srv.redirect("/r" + std::to_string(i), srv.url("/r" + std::to_string(i - 1)));
  // One redirect is within the count, so this refusal is due to the target being plain http.
  srv.redirect("/plain", "http://127.0.0.1:1/a");
  auto five = download(ctx, srv.transport(), srv.url("/r4"), tmp.sub("r4"));
  EXPECT_TRUE(five.ok());
  auto six = download(ctx, srv.transport(), srv.url("/r5"), tmp.sub("r5"));
  ASSERT_FALSE(six.ok());
  EXPECT_THAT(six.error().message(), HasSubstr("refusing redirect"));
  auto plain = download(ctx, srv.transport(), srv.url("/plain"), tmp.sub("plain"));
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error().message(), HasSubstr("refusing redirect"));
}

}  // namespace
}  // namespace quillmar::runtimes::internal
