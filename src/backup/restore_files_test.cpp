#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal.h"
#include "backup/restore.h"
#include "execx/execx.h"
#include "sys/sys.h"
#include "testing/deep_nest.h"
#include "testing/ids.h"
#include "testing/tempdir.h"

namespace quillmar::backup::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A restored copy of a home (root's, as the fetch leaves it) and the live home of the account.
struct RestoreTree {
  RestoreTree() : uid(static_cast<uid_t>(quillmar::testing::free_id())) {
    fs::create_directories(src);
    fs::create_directories(home);
    ::chmod(dir.str().c_str(), 0755);
    ::chown(home.c_str(), uid, uid);
  }
  // A file in the live home, owned by the account.
  void own(const std::string& rel, std::string_view content) {
    const std::string p = home + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    dir.write("home/" + rel, content);
    for (fs::path q = p; q != home; q = q.parent_path()) ::lchown(q.c_str(), uid, uid);
  }
  std::string put(const std::string& rel, std::string_view content, mode_t mode = 0644) {
    const std::string p = dir.write("src/" + rel, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  base::Result<void> restore(const std::vector<std::string>& paths, bool exact = false,
                             const std::vector<std::string>& keep = {}) {
    return restoreFiles(base::Context::background(), m, src, "alice", home, uid, paths, exact,
                        keep);
  }
  std::string errorOf(const std::vector<std::string>& paths) {
    auto r = restore(paths);
    return r ? "" : r.error().message();
  }

  quillmar::testing::TempDir dir;
  const std::string src = dir.sub("src");
  const std::string home = dir.sub("home");
  uid_t uid;
  execx::OS os;
  sys::Env env{os};
  Manager m{env, nullptr};
};

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(RestoreFiles, RefusesBeforeWriting) {
  RestoreTree t;
  t.put("f", "x");
  t.put("a/f", "x");
  fs::create_directories(t.home + "/rootdir");  // owned by root, inside the account's home
  fs::create_directories(t.dir.sub("elsewhere"));
  ::symlink(t.dir.sub("elsewhere").c_str(), (t.home + "/a").c_str());
  ::lchown((t.home + "/a").c_str(), t.uid, t.uid);

  for (const std::string& bad : std::vector<std::string>{"relative/home", t.home + "/", ""}) {
    auto r = restoreFiles(base::Context::background(), t.m, t.src, "alice", bad, t.uid, {}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid account home");
  }
  auto other = restoreFiles(base::Context::background(), t.m, t.src, "alice", t.home, t.uid + 1,
                            {"f"}, false);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            fmt::format("destination home is owned by UID {}, expected {}", t.uid, t.uid + 1));
  t.put("rootdir/f", "x");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a/f", R"(open destination parent for "a/f": openat a: not a directory)"},
      {"rootdir/f",
       fmt::format(R"(open destination parent for "rootdir/f": directory component "rootdir" is )"
                   "owned by UID 0, expected {}",
                   t.uid)},
      {"nope", R"(open restore source "nope": openat nope: no such file or directory)"},
      {"../x", R"(open restore source "../x": openat x: no such file)"},  // confined, not climbing
  };
  for (const auto& c : cases) EXPECT_THAT(t.errorOf({c.path}), HasSubstr(c.want)) << c.path;
  EXPECT_TRUE(fs::is_empty(t.dir.sub("elsewhere")));
  EXPECT_FALSE(fs::exists(t.home + "/rootdir/f"));
}

TEST(RestoreFiles, FileLinkAndMissingParents) {
  RestoreTree t;
  const std::string f = t.put("www/deep/index.php", "new", 04755);
  const struct timespec times[2] = {{1'000'000, 0}, {1'500'000'000, 0}};
  ::utimensat(AT_FDCWD, f.c_str(), times, 0);
  ::symlink("index.php", (t.src + "/www/deep/link").c_str());
  t.own("www/deep/index.php", "old");
  t.own("dir/x", "");
  t.put("dir", "a file where a folder stands");

  ASSERT_EQ(t.errorOf({"www/deep/index.php", "www/deep/link"}), "");
  const std::string restored = t.home + "/www/deep/index.php";
  EXPECT_EQ(quillmar::testing::read_file(restored), "new");
  const struct stat st = statOf(restored);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, t.uid);
  EXPECT_EQ(st.st_gid, t.uid);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(fs::read_symlink(t.home + "/www/deep/link"), "index.php");
  EXPECT_EQ(statOf(t.home + "/www/deep/link").st_uid, t.uid);

  // Over a folder the rename fails, and no temporary file stays.
  EXPECT_THAT(t.errorOf({"dir"}), StartsWith(R"(install restored file "dir": )"));
  for (const auto& e : fs::directory_iterator(t.home)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".quillmar-restore")));
  }

  // Missing folders on the way are made 0755 for the account.
  RestoreTree fresh;
  fresh.put("a/b/c", "1");
  ASSERT_EQ(fresh.errorOf({"a/b/c"}), "");
  for (const char* d : {"/a", "/a/b"}) {
    const struct stat ds = statOf(fresh.home + d);
    EXPECT_EQ(ds.st_mode & 07777, 0755u) << d;
    EXPECT_EQ(ds.st_uid, fresh.uid) << d;
  }
}

// A chosen link comes back as it is stored, wherever it points, made by the account: over a file
// or a link of its name, never through a link on the way or into a folder of its name, and
// without touching what it points to.
TEST(RestoreFiles, LinksComeBackWhereverTheyPoint) {
  RestoreTree t;
  fs::create_directories(t.dir.sub("elsewhere"));
  const std::string target_file = t.dir.write("elsewhere/f", "untouched");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"www", "/home/alice/public_html"},
      {"abs", target_file},
      {"docs/out", "../../x"},
      {"-dash", "-n"},
      {"over-file", "docs"},
      {"over-link", "new"},
  };
  for (const auto& [rel, target] : links) {
    fs::create_directories(fs::path(t.src + "/" + rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (t.src + "/" + rel).c_str()), 0) << rel;
  }
  t.own("over-file", "a file");
  ASSERT_EQ(::symlink("old", (t.home + "/over-link").c_str()), 0);
  ::lchown((t.home + "/over-link").c_str(), t.uid, t.uid);
  std::vector<std::string> paths;
  for (const auto& [rel, target] : links) paths.push_back(rel);
  ASSERT_EQ(t.errorOf(paths), "");
  for (const auto& [rel, target] : links) {
    EXPECT_EQ(fs::read_symlink(t.home + "/" + rel), target) << rel;
    const struct stat st = statOf(t.home + "/" + rel);
    EXPECT_EQ(st.st_uid, t.uid) << rel;
    EXPECT_EQ(st.st_gid, t.uid) << rel;
  }
  EXPECT_EQ(quillmar::testing::read_file(target_file), "untouched");
  EXPECT_EQ(statOf(target_file).st_uid, 0u);

  // A folder of the link's name stays, and the restore names the link; a link on the way to it
  // is not followed.
  ::symlink("/etc", (t.src + "/dir").c_str());
  t.own("dir/x", "mine");
  EXPECT_THAT(t.errorOf({"dir"}), StartsWith(R"(create restored symlink "dir": )"));
  EXPECT_EQ(quillmar::testing::read_file(t.home + "/dir/x"), "mine");
  fs::create_directories(t.src + "/via");
  ::symlink("x", (t.src + "/via/l").c_str());
  ::symlink(t.dir.sub("elsewhere").c_str(), (t.home + "/via").c_str());
  ::lchown((t.home + "/via").c_str(), t.uid, t.uid);
  EXPECT_THAT(t.errorOf({"via/l"}), HasSubstr(R"(open destination parent for symlink "via/l")"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.dir.sub("elsewhere/l"))));
  for (const auto& e : fs::directory_iterator(t.home)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".quillmar-restore")));
  }
}

// The whole home with the exact flag: what the point lacks goes, except the left-alone folders
// and the folders the backup itself left out; a chosen folder is merged. rsync runs as the
// account: no set-id bit, no FIFO, everything the account's.
TEST(RestoreFiles, WholeHomeExactAndFolders) {
  RestoreTree t;
  t.put("public_html/index.html", "restored");
  t.put("public_html/tool", "#!", 06755);
  ::mkfifo((t.src + "/public_html/pipe").c_str(), 0644);
  for (const char* kept : {"backups/b.tar.gz", ".cache/c", ".trash/t", "mail/cur/1"}) {
    t.own(kept, "live");
  }
  t.own("public_html/stale.html", "gone after the exact restore");
  t.own("public_html/merged.html", "stays on a folder restore");

  ASSERT_EQ(t.errorOf({"public_html"}), "");
  EXPECT_TRUE(fs::exists(t.home + "/public_html/merged.html"));

  auto exact = t.restore({}, true, {"mail"});
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(quillmar::testing::read_file(t.home + "/public_html/index.html"), "restored");
  EXPECT_FALSE(fs::exists(t.home + "/public_html/stale.html"));
  EXPECT_FALSE(fs::exists(t.home + "/public_html/merged.html"));
  EXPECT_FALSE(fs::exists(t.home + "/public_html/pipe"));
  for (const char* kept : {"backups/b.tar.gz", ".cache/c", ".trash/t", "mail/cur/1"}) {
    EXPECT_EQ(quillmar::testing::read_file(t.home + "/" + kept), "live") << kept;
  }
  const struct stat tool = statOf(t.home + "/public_html/tool");
  EXPECT_EQ(tool.st_mode & 07000, 0u);
  EXPECT_EQ(tool.st_uid, t.uid);
  EXPECT_EQ(statOf(t.home + "/public_html").st_uid, t.uid);
}

// The owner of the file leaf at the bottom of the chain of "d" folders below dir; -1 when it
// cannot be reached.
long long nestLeafOwner(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (;;) {
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) break;
    ::close(fd);
    fd = sub;
  }
  struct stat st {};
  const bool found = ::fstatat(fd, "leaf", &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  return found ? static_cast<long long>(st.st_uid) : -1;
}

// A staged or restored tree holding an account's nest of folders far deeper than a recursive
// walk's stack: removing the stage and handing the restored files to the account reach the
// bottom (in a child process, so that a crash shows as a failure).
TEST(DeepNest, StageRemovalAndRestoreOwnershipReachTheBottom) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::NestDir tmp;
  const std::string tree = tmp.sub("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  testing::make_nest(tree, testing::kDeepNest, "leaf", "x");
  EXPECT_EXIT(
      {
        auto r = chownTree(tree, 54321);
        if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::_Exit(r && nestLeafOwner(tree) == 54321 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        auto r = removeTree(tree);
        if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::_Exit(r && !fs::exists(tree) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  testing::remove_nest(tree);
}

}  // namespace
}  // namespace quillmar::backup::internal
