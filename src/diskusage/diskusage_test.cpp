/*
 * Builds real directory trees in a temporary directory, runs Scan on them and compares the sums
 * with what lstat reports for the same paths, so no expected size is fixed in the code. The
 * fixture supplies a background context and the home that a test fills before it scans. Checks of
 * owners and mounts run only as root. The last two tests differ in shape: one swaps folders from a
 * second thread during scans, the other scans a very deep tree in a child process.
 */
#include "diskusage/diskusage.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "testing/deep_nest.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::diskusage {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUID = 54321;

// Uses the same formula as Scanner::size, so expectations hold whatever the file system's block
// size. lstat makes a symbolic link count its own blocks, not its target's.
std::int64_t alloc(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// The iterator does not yield p itself, hence the separate first call. It does not descend into
// linked directories, and lchown changes a link rather than its target.
void chown_tree(const std::string& p, uid_t uid) {
  ::lchown(p.c_str(), uid, uid);
  for (auto& e : fs::recursive_directory_iterator(p)) ::lchown(e.path().c_str(), uid, uid);
}

class ScanTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Context::background();
  testing::TempDir tmp;
  std::string home = tmp.sub("home");
};

TEST_F(ScanTest, SizesLinksAndOwners) {
  std::string big(100000, 'x');
  tmp.write("home/a/one", big);
  tmp.write("home/a/deeper/two", big);
  tmp.write("home/b/small", "s");
  tmp.write("home/.cache/c", big);
  tmp.write("home/.hidden_file", big);
  tmp.write("home/top.txt", "hello");
  tmp.write("large/huge", std::string(500000, 'y'));
  ASSERT_EQ(::link(tmp.sub("home/a/one").c_str(), tmp.sub("home/b/link").c_str()), 0);
  fs::create_directory_symlink(tmp.sub("large"), tmp.sub("home/biglink"));
  fs::create_directory_symlink("../loop", tmp.sub("home/b/loop"));  // a link loop
  fs::create_directory(tmp.sub("home/rootdir"));
  if (testing::is_root()) {
    // The order matters: the whole tree goes to kUID first and rootdir back to root afterwards,
    // otherwise rootdir would end with the account and its owner would be empty.
    chown_tree(home, kUID);
    ::lchown(tmp.sub("home/rootdir").c_str(), 0, 0);
  }

  auto r = Scan(ctx, home, home, "", kUID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::int64_t a = alloc(home + "/a") + alloc(home + "/a/one") + alloc(home + "/a/deeper") +
                         alloc(home + "/a/deeper/two");
  const std::int64_t b = alloc(home + "/b") + alloc(home + "/b/small") + alloc(home + "/b/loop");
  const std::int64_t hidden = alloc(home + "/.cache") + alloc(home + "/.cache/c");
  // A link to a directory is no directory to lstat, so biglink belongs here with its own blocks.
  // The dot file does too, since hidden_bytes takes only subfolders.
  const std::int64_t files =
      alloc(home + "/.hidden_file") + alloc(home + "/top.txt") + alloc(home + "/biglink");
  const std::int64_t rootdir = alloc(home + "/rootdir");

  ASSERT_EQ(r->entries.size(), 4u);
  EXPECT_EQ(r->entries[0].name, ".cache");
  EXPECT_EQ(r->entries[1].name, "a");
  EXPECT_EQ(r->entries[1].bytes, a);
  EXPECT_TRUE(r->entries[1].has_dirs);
  EXPECT_EQ(r->entries[2].name, "b");
  EXPECT_EQ(r->entries[2].bytes, b);  // the hard link counted in "a" already
  EXPECT_FALSE(r->entries[2].has_dirs);
  EXPECT_EQ(r->entries[3].name, "rootdir");
  EXPECT_EQ(r->files_bytes, files);
  EXPECT_EQ(r->hidden_bytes, hidden);
  EXPECT_EQ(r->bytes, alloc(home) + a + b + hidden + files + rootdir);
  EXPECT_FALSE(r->truncated);
  if (testing::is_root()) {
    EXPECT_EQ(r->entries[1].owner, "");
    EXPECT_EQ(r->entries[3].owner, "root");
  }
  std::string js = json::encode(*r);
  EXPECT_TRUE(js.starts_with("{\"path\":\"\",\"bytes\":")) << js;
  EXPECT_EQ(js.find("truncated"), std::string::npos);
  if (testing::is_root()) {
    EXPECT_NE(js.find(R"({"name":"rootdir","bytes":)" + std::to_string(rootdir) +
                      R"(,"has_dirs":false,"owner":"root"})"),
              std::string::npos)
        << js;
  }
}

TEST_F(ScanTest, PathsAndRefusals) {
  tmp.write("home/public_html/index.html", "x");
  tmp.write("home/file", "x");
  tmp.write("outside/x", "x");
  fs::create_directory_symlink(tmp.sub("outside"), tmp.sub("home/escape"));

  struct Case {
    std::string folder, requested, path_or_error;
    bool ok;
  };
  // Scan resolves links before it compares paths, so /escape is refused for where it points.
  // /missing already fails in that resolving, while /file lies inside the home and is refused only
  // once it is open and its type is known.
  const Case cases[] = {
      {home + "/public_html", "/public_html/", "public_html", true},
      {home, ".", "", true},
      {home, "/", "", true},
      {home + "/escape", "/escape", "path \"/escape\" escapes the account home", false},
      {tmp.str(), "/..", "path \"/..\" escapes the account home", false},
      {home + "/file", "/file", "not a directory", false},
      {home + "/missing", "/missing", "lstat " + home + "/missing: no such file or directory",
       false},
  };
  for (const auto& c : cases) {
    auto r = Scan(ctx, home, c.folder, c.requested, kUID);
    ASSERT_EQ(r.ok(), c.ok) << c.requested;
    EXPECT_EQ(c.ok ? r->path : r.error().message(), c.path_or_error);
  }
  auto empty = Scan(ctx, home, home + "/public_html", "public_html", kUID);
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(json::encode(*empty).find("\"entries\":[]"), std::string::npos);
}

TEST_F(ScanTest, ManyFoldersAreTruncated) {
  // Padding to four digits makes byte order equal numeric order, so the 2000 entries kept are
  // d0000 to d1999.
  for (int i = 0; i < 2500; ++i) fs::create_directories(tmp.sub(fmt::format("home/d{:04}", i)));
  auto r = Scan(ctx, home, home, "", kUID);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2000u);
  EXPECT_EQ(r->entries.front().name, "d0000");
  EXPECT_EQ(r->entries.back().name, "d1999");
  EXPECT_TRUE(r->truncated);
  // The 500 folders beyond the list still count: Scan adds a folder's bytes before it looks at
  // kMaxEntries.
  EXPECT_EQ(r->bytes, alloc(home) + 2500 * alloc(home + "/d0000"));
  EXPECT_NE(json::encode(*r).find("\"truncated\":true"), std::string::npos);
}

TEST_F(ScanTest, Cancellation) {
  for (int i = 0; i < 5000; ++i) tmp.write(fmt::format("home/a/f{}", i), "");
  auto c = ctx.with_cancel();
  c.cancel();
  // The context has ended before the scan starts, so the check ahead of the first name returns its
  // error and the 5000 files are not walked.
  auto r = Scan(c, home, home, "", kUID);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::is(r.error(), base::errc::canceled));
}

TEST_F(ScanTest, OtherFileSystemsLeftOut) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  tmp.write("home/data/x", std::string(100000, 'x'));
  fs::create_directories(tmp.sub("home/mnt"));
  fs::create_directories(tmp.sub("home/data/inner"));
  testing::InMountNamespace({.tmpfs = {tmp.sub("home/mnt"), tmp.sub("home/data/inner")}}, [&] {
    tmp.write("home/mnt/big", std::string(1000000, 'z'));
    tmp.write("home/data/inner/big", std::string(1000000, 'z'));
    auto r = Scan(ctx, home, home, "", kUID);
    ASSERT_TRUE(r.ok());
    // mnt gets no entry at all, as its device differs from the home's. inner is skipped before
    // has_dirs is set, so data reports no folders.
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].name, "data");
    EXPECT_FALSE(r->entries[0].has_dirs);
    EXPECT_EQ(r->entries[0].bytes, alloc(home + "/data") + alloc(home + "/data/x"));
  });
}

// A loop swaps a folder on the way to the scanned one with a symbolic link to a tree outside the
// home while scans run: a scan may fail, but never counts what is outside.
TEST_F(ScanTest, FolderSwappedOnTheWayNeverLeadsOut) {
  tmp.write("home/a/b/inside/f", "x");
  tmp.write("outside/b/SECRET/f", "x");
  fs::create_directory_symlink(tmp.sub("outside"), tmp.sub("home/swap"));
  const std::string a = home + "/a", swap = home + "/swap";
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so a always exists, either as the real folder
  // or as the link. A scan can thus meet the link before, between or after its own steps.
  std::jthread flipper([&] {
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int scans = 0, ok = 0, outside = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       std::chrono::steady_clock::now() < until; ++scans) {
    auto r = Scan(ctx, home, home + "/a/b", "/a/b", kUID);
    if (!r.ok()) continue;
    ++ok;
    for (const auto& e : r->entries) outside += e.name == "SECRET" ? 1 : 0;
  }
  // This flag is what ends the thread: the lambda takes no stop token, so the jthread's destructor
  // would otherwise join forever. The flag and both paths are declared before the thread and so
  // outlive it.
  stop = true;
  EXPECT_EQ(outside, 0) << ok << " of " << scans << " scans succeeded";
}

// An account's nest of folders far deeper than a recursive walk's stack: the scan ends (in a child
// process, so that a crash shows as a failure) and says that deeper folders were left out of the
// sizes, which count every level it looked at.
TEST(DeepNest, ScanEndsWithALowerBound) {
  testing::NestDir tmp;
  const std::string home = tmp.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/deep").c_str(), 0755), 0);
  testing::make_nest(home + "/deep", testing::kDeepNest, "leaf", "x");
  const std::int64_t level = alloc(home + "/deep");
  // The folder deep is level 1 and the walk below it goes kMaxDepth - 1 = 1023 levels further, so
  // 1024 folders of equal size are expected. The nest is a single chain, hence exactly one folder
  // is reported as too deep.
  EXPECT_EXIT(
      {
        auto r = Scan(base::Context::background(), home, home, "", kUID);
        const bool good = r.ok() && r->entries.size() == 1 && r->too_deep == 1 &&
                          r->entries[0].bytes == level * static_cast<std::int64_t>(kMaxDepth);
        if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::_Exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  testing::remove_nest(home + "/deep");
}

}  // namespace
}  // namespace quillmar::diskusage
