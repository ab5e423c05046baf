/*
 * Checks atomic writes, file transactions, work beneath a directory handle, directory making,
 * capped reads, group look-ups, tree walks and the ending of port listeners, working on real files
 * and processes. One fixture supplies a temporary directory and an Env whose runner refuses
 * commands; the other builds a root directory with links that stay inside it or lead out. Errors
 * are mostly compared as whole texts, so the step that failed and the path it names are part of
 * what callers may rely on. Cases that need another owner, a namespace or a rewritten /etc run as
 * root only. The listener tests take the output of ss from a recording runner instead of the
 * system.
 */
#include "sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sys/beneath.h"
#include "sys/ports.h"
#include "sys/userfile.h"
#include "sys/walk.h"
#include "testing/deep_nest.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::sys {
namespace {

namespace fs = std::filesystem;
using testing::is_root;
using testing::read_file;
using testing::TempDir;

// Env needs a runner even where only its file operations are used. A command started by mistake
// gets an Outcome holding an error, so nothing runs on the test machine.
class NoRunner : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context&, const execx::Cmd&) override {
    execx::Outcome out;
    out.error = base::Error("no programs here");
    return out;
  }
};

// Uses lstat, so a symbolic link is described itself and not its target. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value; on failure the caller gets a
// zeroed struct.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type: a
// regular file's 0100640 becomes 0640.
mode_t mode_of(const std::string& path) {
  return stat_of(path).st_mode & 07777;
}

// Names of temporary files left anywhere below dir.
std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    // Matches only the generated temporary names. A test that picks its own temporary name, such
    // as agent.json.tmp, has to check that path itself.
    if (e.path().filename().string().starts_with(".quillmar-")) out.push_back(e.path());
  }
  return out;
}

// Sets the umask for the lifetime of the object.
class Umask {
 public:
  // umask(2) returns the mask it replaces, which is the only way the call offers to learn it; the
  // destructor puts that value back. The mask belongs to the whole process, so files made by other
  // threads meanwhile would be affected too.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class SysTest : public ::testing::Test {
 protected:
  // Declared before env, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  NoRunner runner;
  Env env{runner};
  TempDir dir;
};

// Equal content must lead to no write at all, which the unchanged inode shows: a replacement would
// bring a new one.
TEST_F(SysTest, WriteFileLeavesEqualContentAlone) {
  std::string path = dir.write("a.conf", "same\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ino_t inode = stat_of(path).st_ino;

  // Asks for 0600 while the file has 0640. The comparison is about content only, so a caller
  // cannot use WriteFile to correct the mode of a file that is already up to date.
  auto r = env.WriteFile(path, "same\n", 0600);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(stat_of(path).st_ino, inode);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_F(SysTest, WriteFileReplacesWithExactModeAndMakesParents) {
  Umask mask(022);
  std::string path = dir.write("a.conf", "old\n");
  ino_t inode = stat_of(path).st_ino;
  // Under the umask 022 a plain create with 0664 would give 0644, so the expected 0664 shows that
  // the mode is set apart from creation.
  auto r = env.WriteFile(path, "new\n", 0664);  // not reduced by the umask
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(mode_of(path), 0664u);
  EXPECT_NE(stat_of(path).st_ino, inode);

  std::string deep = dir.sub("x/y/z.conf");
  // Two missing levels, x and x/y, are made on the way. The empty content matters as well: a
  // missing file must not count as equal to an empty one, so this write has to return true.
  r = env.WriteFile(deep, "", 0600);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_EQ(fs::file_size(deep), 0u);
  EXPECT_EQ(mode_of(deep), 0600u);
  EXPECT_EQ(mode_of(dir.sub("x")), 0755u);
  EXPECT_EQ(mode_of(dir.sub("x/y")), 0755u);
  EXPECT_TRUE(leftovers(dir).empty());

  // The empty file now exists, and it equals empty content.
  r = env.WriteFile(deep, "", 0600);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// The link and the file of another owner are both replaced by a new file, so neither the link's
// target nor the old owner has a say in the result.
TEST_F(SysTest, WriteFileReplacesLinkAndForeignOwner) {
  std::string target = dir.write("target.conf", "target\n");
  std::string link = dir.sub("link.conf");
  fs::create_symlink(target, link);
  auto r = env.WriteFile(link, "mine\n", 0644);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(read_file(link), "mine\n");
  EXPECT_EQ(read_file(target), "target\n");

  // Giving a file to uid 1234 takes root; the link part above has already run by the time the test
  // is skipped.
  if (!is_root()) GTEST_SKIP() << "the owner part needs root";
  std::string path = dir.write("owned.conf", "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  r = env.WriteFile(path, "new\n", 0600);
  ASSERT_TRUE(r.ok()) << r.error().message();
  struct stat st = stat_of(path);
  // The new file belongs to the process, here root, and not to the 1234 that owned the old one.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Covers a failure at the last step, the rename, when the temporary file already exists, and one
// at the first step, the making of directories, when it does not yet.
TEST_F(SysTest, FailedWriteLeavesNoTemporaryFile) {
  // A non-empty directory at the path: the rename is refused.
  std::string path = dir.sub("d");
  dir.write("d/keep", "k");
  auto r = env.WriteFile(path, "x", 0644);
  ASSERT_FALSE(r.ok());
  // Only the destination is named, not the temporary file, whose random name would mean nothing to
  // the reader. Rename on two paths given by the caller names both.
  EXPECT_EQ(r.error().message(), "rename " + path + ": is a directory");
  EXPECT_TRUE(base::is_errno(r.error(), EISDIR));
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(read_file(dir.sub("d/keep")), "k");

  // A regular file where a directory should be.
  std::string file = dir.write("f", "f");
  r = env.WriteFile(file + "/sub/x.conf", "x", 0644);
  ASSERT_FALSE(r.ok());
  // The error names the path element that is in the way, not the directory that was wanted below
  // it.
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
}

TEST_F(SysTest, RemoveAndExists) {
  std::string file = dir.write("f", "f");
  std::string empty = dir.sub("empty");
  fs::create_directory(empty);
  std::string full = dir.sub("full");
  dir.write("full/x", "x");
  std::string dangling = dir.sub("dangling");
  fs::create_symlink(dir.sub("nowhere"), dangling);

  EXPECT_TRUE(env.Exists(file));
  EXPECT_TRUE(env.Exists(empty));
  EXPECT_FALSE(env.Exists(dangling));
  EXPECT_FALSE(env.Exists(dir.sub("missing")));
  // Looking below a regular file fails with ENOTDIR rather than ENOENT; both count as not
  // existing.
  EXPECT_FALSE(env.Exists(file + "/below"));

  struct Case {
    std::string path;
    bool removed;
    std::string err;
  };
  // The order matters: the first row removes the file, so the second meets the same path missing
  // and gets false without an error. The dangling link is removed although Exists called it
  // missing, because removal acts on the link itself.
  const Case cases[] = {
      {file, true, ""},
      {file, false, ""},
      {dir.sub("missing"), false, ""},
      {empty, true, ""},
      {dangling, true, ""},
      {full, false, "remove " + full + ": directory not empty"},
  };
  for (const auto& c : cases) {
    auto r = env.Remove(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.removed) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
  EXPECT_TRUE(fs::exists(full + "/x"));
}

// Walks one transaction through its cases: a file written twice, one removed, one created, and one
// whose content ends up as it began but with another mode.
TEST_F(SysTest, RollbackRestoresContentModeAndOwner) {
  // Only root can give a file away. Other users run the test with their own ids, where the chown
  // changes nothing and content and mode are still checked.
  const uid_t uid = is_root() ? 1234 : ::geteuid();
  const gid_t gid = is_root() ? 2345 : ::getegid();
  auto prepare = [&](const char* name, const char* content, mode_t mode) {
    std::string path = dir.write(name, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    return path;
  };
  std::string a = prepare("a.conf", "a0\n", 0640);
  std::string b = prepare("b.conf", "b0\n", 0600);
  std::string d = prepare("d.conf", "d0\n", 0604);
  // Neither the file nor its directory exists yet, so the backup is "no file" and the rollback has
  // to remove what the transaction made.
  std::string c = dir.sub("new/c.conf");

  Tx tx = env.Begin();
  EXPECT_FALSE(tx.Changed);
  ASSERT_TRUE(tx.WriteFile(a, "a1\n", 0644).ok());
  // The second write must not replace the backup: if it did, the rollback would bring back "a1"
  // instead of "a0".
  ASSERT_TRUE(tx.WriteFile(a, "a2\n", 0644).ok());
  ASSERT_TRUE(tx.Remove(b).ok());
  ASSERT_TRUE(tx.WriteFile(c, "c1\n", 0644).ok());
  // Back to the old content, with another mode and owner.
  ASSERT_TRUE(tx.WriteFile(d, "d1\n", 0600).ok());
  // The content is "d0" again, but the mode is 0600 instead of 0604 and under root the owner has
  // changed. A rollback that compared content alone would find nothing to do and leave both wrong.
  ASSERT_TRUE(tx.WriteFile(d, "d0\n", 0600).ok());
  EXPECT_TRUE(tx.Changed);
  EXPECT_EQ(read_file(a), "a2\n");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(mode_of(d), 0600u);

  // The second round shows that Rollback keeps its backups and can be repeated: restoring restored
  // files and removing the already missing c.conf both succeed.
  for (int round = 0; round < 2; ++round) {
    auto r = tx.Rollback();
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (auto [path, content, mode] : {std::tuple{a, "a0\n", 0640u}, std::tuple{b, "b0\n", 0600u},
                                       std::tuple{d, "d0\n", 0604u}}) {
      EXPECT_EQ(read_file(path), content) << path;
      struct stat st = stat_of(path);
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
      EXPECT_EQ(st.st_uid, uid) << path;
      EXPECT_EQ(st.st_gid, gid) << path;
    }
    EXPECT_FALSE(fs::exists(c));
    // Changed records that the disk was touched at some time, so undoing the changes does not
    // clear it.
    EXPECT_TRUE(tx.Changed);
  }
  EXPECT_TRUE(leftovers(dir).empty());
}

// Changed has to follow what Env reports and not the mere call: a removal of a missing path and a
// write of equal content both leave it false, so a caller can tell that nothing needs reloading.
TEST_F(SysTest, RemovingMissingPathChangesNothing) {
  Tx tx = env.Begin();
  ASSERT_TRUE(tx.Remove(dir.sub("missing")).ok());
  EXPECT_FALSE(tx.Changed);
  std::string same = dir.write("same.conf", "s");
  ASSERT_TRUE(tx.WriteFile(same, "s", 0644).ok());
  EXPECT_FALSE(tx.Changed);
  EXPECT_TRUE(tx.Rollback().ok());
  EXPECT_EQ(read_file(same), "s");
}

// Files are touched in the order g, x, h, y, so the rollback takes y, h, x, g. The two that fail
// are mixed with two that can be restored, to show that neither failure stops the rest.
TEST_F(SysTest, RollbackGoesOnAfterAFailure) {
  std::string x = dir.write("x/f.conf", "x0");
  std::string y = dir.write("y/f.conf", "y0");
  std::string g = dir.write("g.conf", "g0");
  std::string h = dir.sub("h.conf");

  Tx tx = env.Begin();
  ASSERT_TRUE(tx.WriteFile(g, "g1", 0644).ok());
  ASSERT_TRUE(tx.WriteFile(x, "x1", 0644).ok());
  ASSERT_TRUE(tx.WriteFile(h, "h1", 0644).ok());
  ASSERT_TRUE(tx.WriteFile(y, "y1", 0644).ok());
  // Make x/ and y/ regular files, so neither f.conf can be written back.
  for (const char* sub : {"x", "y"}) {
    // With the directory replaced by a file, putting f.conf back fails when its parent directory
    // is to be made.
    fs::remove_all(dir.sub(sub));
    dir.write(sub, "now a file");
  }

  auto r = tx.Rollback();
  ASSERT_FALSE(r.ok());
  // Both y and x fail; the returned error is y's, the one met first.
  EXPECT_EQ(r.error().message(), "mkdir " + dir.sub("y") + ": not a directory");  // newest first
  // g was touched first and is restored last, after both failures, so its old content proves the
  // loop ran to its end.
  EXPECT_EQ(read_file(g), "g0");
  EXPECT_FALSE(fs::exists(h));
}

// A path whose old state cannot be saved must not be changed, since the rollback could not bring
// it back.
TEST_F(SysTest, TxRefusesPathsItCannotRead) {
  std::string sub = dir.sub("sub");
  fs::create_directory(sub);
  Tx tx = env.Begin();
  auto r = tx.WriteFile(sub, "x", 0644);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + sub + ": is a directory");
  // Env's own Remove would take away this empty directory. The transaction refuses it, because a
  // backup holds a file's content and a directory has none to read.
  r = tx.Remove(sub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + sub + ": is a directory");
  EXPECT_FALSE(tx.Changed);
  EXPECT_TRUE(fs::is_directory(sub));
  // The refused path must stay out of the rollback. Were the failed read taken for a missing file,
  // the rollback would remove the directory here.
  EXPECT_TRUE(tx.Rollback().ok());
  EXPECT_TRUE(fs::is_directory(sub));

  if (is_root()) return;  // root reads anything
  std::string locked = dir.write("locked.conf", "secret");
  // Mode 0 denies even the owner, so the open fails and the removal must not happen, although
  // unlinking needs only write permission on the directory.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  r = tx.Remove(locked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + locked + ": permission denied");
  EXPECT_TRUE(fs::exists(locked));
}

// --- work beneath a directory handle ------------------------------------------------------------

TEST(IsLocal, Names) {
  // A path may go up as long as it never rises above its start: a/../b goes down one, back to the
  // start, then into b. A name such as a..b is ordinary, as only a whole element of two dots goes
  // up.
  for (const char* yes : {"a", "a/b", "a/../b", "./a", ".", "a..b", "a/b/.."}) {
    EXPECT_TRUE(IsLocal(yes)) << yes;
  }
  // In a/../../b the depth runs 1, 0, -1, so it leaves the start even though it ends in a name.
  // The empty path and absolute paths are refused as well.
  for (const char* no : {"", "/a", "..", "../a", "a/../../b", "a/../.."}) {
    EXPECT_FALSE(IsLocal(no)) << no;
  }
}

// The root directory holds three links: inlink stays inside, while out and up lead to the outside
// directory by an absolute and a relative target. Tests end by checking that outside is still
// empty.
class BeneathTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so dir has to be declared first.
  std::string root_path = dir.sub("root");
  std::string outside = dir.sub("outside");

  void SetUp() override {
    fs::create_directories(root_path + "/in");
    fs::create_directories(outside);
    fs::create_symlink("in", root_path + "/inlink");
    fs::create_symlink(outside, root_path + "/out");
    fs::create_symlink("../outside", root_path + "/up");
  }
  // Opens a new handle for each call, so one test can try the same path under different link
  // rules. A failed open ends in value() on an error.
  Beneath root(Links links) { return std::move(Beneath::Open(root_path, links)).value(); }
  // An empty string stands for success, so one column of a case table can hold both outcomes.
  // Result<void> picks this overload, other results the template.
  static std::string err(const base::Result<void>& r) { return r ? "" : r.error().message(); }
  template <class T>
  static std::string err(const base::Result<T>& r) {
    return r ? "" : r.error().message();
  }
};

TEST_F(BeneathTest, MkdirAllModesAndLinks) {
  Umask mask(077);
  // The umask 077 would cut 0755 down to 0700, so the modes below show that each directory made on
  // the way gets exactly the requested mode.
  auto made = root(Links::Refuse).MkdirAll("a/b/c", 0755);
  ASSERT_TRUE(made.ok()) << err(made);
  EXPECT_EQ(made->Path(), root_path + "/a/b/c");
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(root_path + "/" + d), 0755u) << d;
  // Perm::Umask asks for the usual behaviour instead: 0755 less 077 gives 0700.
  ASSERT_TRUE(root(Links::Refuse).MkdirAll("u/v", 0755, Perm::Umask).ok());
  EXPECT_EQ(mode_of(root_path + "/u/v"), 0700u);
  // An existing directory keeps its mode; "." and "" are the root.
  ASSERT_EQ(::chmod((root_path + "/a").c_str(), 0711), 0);
  ASSERT_TRUE(root(Links::Refuse).MkdirAll("a", 0755).ok());
  EXPECT_EQ(mode_of(root_path + "/a"), 0711u);
  EXPECT_EQ(root(Links::Refuse).MkdirAll("", 0755)->Path(), root_path);

  // Refuse stops at any link on the way, while Beneath follows inlink because its target stays
  // inside. A path that would leave the root fails with the text of EXDEV, whether it leaves by an
  // absolute link, a relative link or a leading "..".
  struct Case {
    Links links;
    std::string rel;
    std::string want;  // error text, empty for success
  } cases[] = {
      {Links::Refuse, "inlink/x", "mkdir " + root_path + "/inlink: not a directory"},
      {Links::Beneath, "inlink/x", ""},
      {Links::Beneath, "out/x", "mkdir " + root_path + "/out: invalid cross-device link"},
      {Links::Beneath, "up/x", "mkdir " + root_path + "/up: invalid cross-device link"},
      {Links::Beneath, "../outside/x",
       "mkdir " + dir.sub("outside/x") + ": invalid cross-device link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(root(c.links).MkdirAll(c.rel, 0755)), c.want) << c.rel;
  }
  // Made by the inlink/x case: the directory appears at the link's target.
  EXPECT_TRUE(fs::is_directory(root_path + "/in/x"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(BeneathTest, CreateOpenAndTypes) {
  Umask mask(077);
  Beneath r = root(Links::Beneath);
  {
    // Existing::Fail demands a new file, so the same call after this block has to report that the
    // file exists. Leaving the block closes the descriptor.
    auto fd = r.Create("in/f", 0644, Beneath::Existing::Fail);
    ASSERT_TRUE(fd.ok()) << err(fd);
    ASSERT_TRUE(base::write_all(fd->get(), "hello").ok());
  }
  EXPECT_EQ(mode_of(root_path + "/in/f"), 0644u);
  EXPECT_EQ(err(r.Create("in/f", 0644, Beneath::Existing::Fail)),
            "open " + root_path + "/in/f: file exists");
  // Truncating keeps the file's own mode.
  ASSERT_EQ(::chmod((root_path + "/in/f").c_str(), 0600), 0);
  // Goes through inlink to the same in/f, which shows that Links::Beneath follows a link in the
  // middle of the path. The 0644 counts only for a file that is created.
  ASSERT_TRUE(r.Create("inlink/f", 0644, Beneath::Existing::Truncate).ok());
  EXPECT_EQ(fs::file_size(root_path + "/in/f"), 0u);
  EXPECT_EQ(mode_of(root_path + "/in/f"), 0600u);

  fs::create_symlink("f", root_path + "/in/flink");
  ASSERT_EQ(::mkfifo((root_path + "/in/fifo").c_str(), 0666), 0);
  // The calls run while the array is built, in this order. A link as the last element is refused
  // even under Links::Beneath, for opening and for creating. The fifo has no writer, so a plain
  // blocking open would hang; asking for a regular file must give an error instead.
  struct Case {
    std::string what;
    base::Result<base::unique_fd> got;
    std::string want;
  } cases[] = {
      {"last link", r.Open("in/flink", O_RDONLY),
       "open " + root_path + "/in/flink: too many levels of symbolic links"},
      {"link create", r.Create("in/flink", 0644, Beneath::Existing::Truncate),
       "open " + root_path + "/in/flink: too many levels of symbolic links"},
      {"fifo type", r.Open("in/fifo", O_RDONLY, FileType::Regular),
       "open " + root_path + "/in/fifo: not a regular file"},
      {"dir type", r.Open("in/f", O_RDONLY, FileType::Directory),
       "open " + root_path + "/in/f: not a directory"},
      {"outside", r.Open("out/x", O_RDONLY),
       "open " + root_path + "/out/x: invalid cross-device link"},
      {"climbs", r.Open("../outside", O_RDONLY),
       "open " + dir.sub("outside") + ": invalid cross-device link"},
      {"refused link", root(Links::Refuse).Open("inlink/f", O_RDONLY),
       "open " + root_path + "/inlink/f: too many levels of symbolic links"},
      {"fine", r.Open("inlink/f", O_RDONLY, FileType::Regular), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.got), c.want) << c.what;
}

TEST_F(BeneathTest, NamesAndOwners) {
  Beneath r = root(Links::Refuse);
  dir.write("root/in/f", "x");
  ASSERT_TRUE(r.Mkdir("in/d", 0750).ok());
  EXPECT_EQ(mode_of(root_path + "/in/d"), 0750u);
  // The target is kept as text and read from the link's own directory, so in/d/l leads to in/f.
  ASSERT_TRUE(r.Symlink("../f", "in/d/l").ok());
  // A hard link shares the inode of in/f. That is why the chmod of in/moved, its name after the
  // rename, shows up on in/f below.
  ASSERT_TRUE(r.Link("in/f", "in/d/hard").ok());
  EXPECT_EQ(read_file(root_path + "/in/d/hard"), "x");
  ASSERT_TRUE(r.Rename("in/d/hard", r, "in/moved").ok());
  ASSERT_TRUE(r.Chmod("in/moved", 0604).ok());
  EXPECT_EQ(mode_of(root_path + "/in/f"), 0604u);
  if (is_root()) {
    ASSERT_TRUE(r.Chown("in/d/l", 4321, 4322).ok());
    EXPECT_EQ(stat_of(root_path + "/in/d/l").st_uid, 4321u);
    EXPECT_EQ(stat_of(root_path + "/in/f").st_uid, 0u);  // the link itself, not its target
  }
  EXPECT_TRUE(S_ISLNK(r.Lstat("in/d/l")->st_mode));
  // The link goes first: in/d can be removed only when empty, and the hard link has already been
  // moved out of it.
  ASSERT_TRUE(r.Remove("in/d/l").ok());
  ASSERT_TRUE(r.Remove("in/d").ok());
  EXPECT_FALSE(fs::exists(root_path + "/in/d"));

  const std::string p = root_path + "/";
  // Each row is one failing call, and its text names the operation and the path below the root.
  // Operations on two names give both. A path that climbs is shown with its ".." resolved.
  struct Case {
    std::string what;
    base::Result<void> got;
    std::string want;
  } cases[] = {
      {"mkdir exists", r.Mkdir("in", 0755), "mkdir " + p + "in: file exists"},
      {"remove full", r.Remove("."), "remove " + root_path + ": invalid argument"},
      {"remove missing", r.Remove("in/none"), "remove " + p + "in/none: no such file or directory"},
      {"rename", r.Rename("in/none", r, "in/x"),
       "rename " + p + "in/none " + p + "in/x: no such file or directory"},
      {"chmod link", r.Chmod("inlink", 0777),
       "chmod " + p + "inlink: too many levels of symbolic links"},
      {"symlink exists", r.Symlink("x", "in/f"), "symlink x " + p + "in/f: file exists"},
      {"link missing", r.Link("in/none", "in/y"),
       "link " + p + "in/none " + p + "in/y: no such file or directory"},
      {"chown through link", r.Chown("inlink/f", 1, 1),
       "lchown " + p + "inlink/f: too many levels of symbolic links"},
      {"lstat climbs",
       r.Lstat("../x").ok() ? base::ok() : base::Result<void>(r.Lstat("../x").error()),
       "lstat " + dir.sub("x") + ": invalid cross-device link"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.got), c.want) << c.what;
  EXPECT_TRUE(fs::is_empty(outside));
}

// The error text of r, or "ok".
template <class T>
std::string text_of(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST_F(SysTest, MkdirAllGivesExactModesAndLeavesExistingDirectories) {
  Umask mask(077);
  ASSERT_EQ(::mkdir(dir.sub("old").c_str(), 0700), 0);
  // The last directory gets 02750 and the missing ones before it 0711. The umask 077 would strip
  // both, so these modes cannot come from a plain mkdir.
  auto r = MkdirAll(dir.sub("old/a/b/c"), 02750, 0711);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(mode_of(dir.sub("old")), 0700u);  // existing: left alone
  EXPECT_EQ(mode_of(dir.sub("old/a")), 0711u);
  EXPECT_EQ(mode_of(dir.sub("old/a/b")), 0711u);
  EXPECT_EQ(mode_of(dir.sub("old/a/b/c")), 02750u);
  // The directory exists, so the call succeeds and the requested 0700 is ignored.
  ASSERT_TRUE(MkdirAll(dir.sub("old/a/b/c"), 0700).ok());
  EXPECT_EQ(mode_of(dir.sub("old/a/b/c")), 02750u);
  // The trailing slash must not count as one more, empty element, and the sticky bit has to
  // survive.
  ASSERT_TRUE(MkdirAll(dir.sub("t/"), 01777).ok());
  EXPECT_EQ(mode_of(dir.sub("t")), 01777u);

  // A link to a directory is a directory; a file in the way is not.
  ASSERT_EQ(::symlink(dir.sub("old").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_EQ(text_of(MkdirAll(dir.sub("link/x"), 0755)), "ok");
  EXPECT_TRUE(fs::is_directory(dir.sub("old/x")));
  std::string file = dir.write("f", "");
  EXPECT_EQ(text_of(MkdirAll(file + "/x/y", 0755)), "mkdir " + file + ": not a directory");
  // A regular file at the very end is an error too; "already exists" is success only for a
  // directory.
  EXPECT_EQ(text_of(MkdirAll(file, 0755)), "mkdir " + file + ": not a directory");

  // Mkdir makes exactly one directory, and never one that is there.
  ASSERT_TRUE(Mkdir(dir.sub("one"), 0770).ok());
  EXPECT_EQ(mode_of(dir.sub("one")), 0770u);
  auto again = Mkdir(dir.sub("one"), 0770);
  EXPECT_EQ(text_of(again), "mkdir " + dir.sub("one") + ": file exists");
  EXPECT_TRUE(base::is(again.error(), base::errc::exists));
  EXPECT_EQ(text_of(Mkdir(dir.sub("none/x"), 0700)),
            "mkdir " + dir.sub("none/x") + ": no such file or directory");
}

TEST_F(SysTest, ReadFileReadsUpToItsCap) {
  std::string path = dir.write("f", "0123456789");
  // The cap is inclusive: ten bytes fit a cap of 10, and a cap of 9 gives an error rather than the
  // first nine bytes.
  EXPECT_EQ(*ReadFile(path, 10), "0123456789");
  EXPECT_EQ(*ReadFile(dir.write("empty", ""), 0), "");
  EXPECT_EQ(text_of(ReadFile(path, 9)), "read " + path + ": file too large");
  auto missing = ReadFile(dir.sub("none"), 10);
  EXPECT_EQ(text_of(missing), "open " + dir.sub("none") + ": no such file or directory");
  EXPECT_TRUE(base::is(missing.error(), base::errc::not_found));
  // A directory can be opened for reading, so the failure comes from the read step and the text
  // says so.
  EXPECT_EQ(text_of(ReadFile(dir.str(), 10)), "read " + dir.str() + ": is a directory");

  // Files whose size the kernel does not know: read to the end, or to the cap.
  auto status = ReadFile("/proc/self/status", kTextFileCap);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  // The size reported for a /proc file is 0, so a check of the size up front would let it through;
  // the cap has to hold for the bytes actually read.
  EXPECT_EQ(text_of(ReadFile("/proc/self/status", 100)), "read /proc/self/status: file too large");
}

TEST_F(SysTest, ReadTailReadsTheLastBytes) {
  std::string path = dir.write("log", "0123456789");
  // Asking for 4 of the 10 bytes gives "6789". Asking for more than the file holds gives the whole
  // file and no error, and 0 gives an empty string.
  for (auto [n, want] : {std::pair<std::size_t, std::string>{0, ""},
                         {4, "6789"},
                         {10, "0123456789"},
                         {100, "0123456789"}}) {
    auto r = ReadTail(path, n);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want) << n;
  }
  auto missing = ReadTail(dir.sub("none"), 10);
  EXPECT_EQ(text_of(missing), "open " + dir.sub("none") + ": no such file or directory");
  EXPECT_TRUE(base::is(missing.error(), base::errc::not_found));
  EXPECT_EQ(text_of(ReadTail(dir.str(), 10)), "read " + dir.str() + ": is a directory");
}

TEST_F(SysTest, RenameReadsLikeGo) {
  std::string from = dir.write("a", "x");
  ASSERT_TRUE(Rename(from, dir.sub("b")).ok());
  EXPECT_EQ(read_file(dir.sub("b")), "x");
  auto r = Rename(from, dir.sub("c"));
  // Both paths are named, as either of them can be the cause of the failure.
  EXPECT_EQ(text_of(r), "rename " + from + " " + dir.sub("c") + ": no such file or directory");
  EXPECT_TRUE(base::is(r.error(), base::errc::not_found));
}

// What WriteAtomic flushed, in order: the file behind each descriptor.
struct Flushes {
  // Static, because record is handed over as a plain function and gets only the descriptor. A test
  // has to clear it before use.
  static inline std::vector<std::string> seen;
  // When not zero, record fails with this errno without flushing. It outlives the test that sets
  // it, so it has to be put back to 0.
  static inline int fail_errno = 0;
  static int record(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    // The name is taken through /proc before the flush and gives the file's path at that moment.
    // readlink adds no terminating zero, so the length comes from n.
    seen.emplace_back(buf, n > 0 ? size_t(n) : 0);
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    return ::fsync(fd);
  }
};

TEST_F(SysTest, WriteAtomicWithAFixedTemporaryName) {
  // /proc shows paths with their links resolved, so the recorded names match only if the directory
  // is written in that form too.
  const std::string real = fs::canonical(dir.path()).string();
  const std::string path = real + "/agent.json";
  WriteOptions opts{
      .mode = 0600, .tmp_path = path + ".tmp", .make_dirs = false, .fsync = Flushes::record};
  Flushes::seen.clear();
  ASSERT_TRUE(WriteAtomic(path, "new", opts).ok());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // The content is flushed first, still under its temporary name and so before the rename; the
  // directory follows. The other order could leave the new name pointing at content that never
  // reached the disk.
  EXPECT_EQ(Flushes::seen, (std::vector<std::string>{path + ".tmp", real}));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A failed flush keeps the old file and removes the temporary one.
  Flushes::fail_errno = EIO;
  // The first flush, that of the temporary file, fails, so the write ends before the rename and
  // the old content stays.
  auto r = WriteAtomic(path, "newer", opts);
  Flushes::fail_errno = 0;
  EXPECT_EQ(text_of(r), "sync " + path + ".tmp: input/output error");
  EXPECT_EQ(read_file(path), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Without make_dirs a missing directory fails.
  const std::string deep = real + "/missing/agent.json";
  // The temporary file lies in the same missing directory, and opening it is the first step to
  // fail, so the error names it and not the final path.
  opts.tmp_path = deep + ".tmp";
  EXPECT_EQ(text_of(WriteAtomic(deep, "x", opts)),
            "open " + deep + ".tmp: no such file or directory");
}

TEST_F(SysTest, StagedFilesAreRemovedUnlessCommitted) {
  std::string path = dir.write("key.pem", "old");
  // The inner lambda holds only a view of the text, which is enough here because the callers pass
  // string literals.
  auto content = [](std::string_view text) {
    return [text](int fd, const std::string& tmp) { return base::write_all(fd, text, tmp); };
  };
  {
    // Stage writes the whole file but leaves the final path alone; the object is dropped at the
    // end of this block without Commit, which has to remove the temporary file.
    auto staged = Stage(path, content("dropped"), {.mode = 0600});
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(read_file(staged->Path()), "dropped");
    EXPECT_EQ(mode_of(staged->Path()), 0600u);
  }
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(read_file(path), "old");

  auto staged = Stage(path, content("kept"), {.mode = 0640});
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  // Commit moves the staged file into place. The object is still alive afterwards, and the path
  // must hold the new content with the staged mode.
  ASSERT_TRUE(staged->Commit().ok());
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_TRUE(leftovers(dir).empty());

  // A writer's error ends the write and leaves nothing behind.
  auto failed = Stage(
      path,
      [](int, const std::string&) -> base::Result<void> { return base::Error("writer failed"); },
      {});
  EXPECT_EQ(text_of(failed), "writer failed");
  EXPECT_TRUE(leftovers(dir).empty());
}

}  // namespace
}  // namespace quillmar::sys

// Root's group has the number 0, so a caller must tell success from failure by the result and not
// by the value. A missing group is also checked by kind, which callers can test without reading
// the text.
TEST(GroupID, LooksUpTheGroupDatabase) {
  auto root = quillmar::sys::GroupID("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, 0u);
  auto missing = quillmar::sys::GroupID("no-such-group-qm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "group no-such-group-qm: unknown group");
  EXPECT_TRUE(quillmar::base::is(missing.error(), quillmar::base::errc::not_found));
}

// The group and user files are read once and again when they change: groupadd, useradd and
// their kin write a new file and rename it over the old one.
TEST(GroupID, FollowsChangesOfTheGroupFile) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  using Lookup = std::optional<std::uint32_t> (*)(const std::string&);
  // One table runs the same steps on both files, as their lines start alike with name, x and id.
  // The lambdas capture nothing and so convert to the plain function type Lookup.
  const struct {
    std::string path;
    std::string tail;  // what follows a line's id
    Lookup id;
  } cases[] = {
      {"/etc/group", "",
       [](const std::string& name) -> std::optional<std::uint32_t> {
         auto gid = quillmar::sys::GroupID(name);
         if (!gid) return std::nullopt;
         return *gid;
       }},
      {"/etc/passwd", "0::/:/bin/sh",
       [](const std::string& name) -> std::optional<std::uint32_t> {
         return quillmar::sys::PasswdFileUID(name);
       }},
  };
  // The files are rewritten in a tmpfs over /etc within a mount namespace, so the machine's own
  // accounts are not touched.
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto write = [&](std::initializer_list<std::pair<const char*, int>> entries) {
        std::string text;
        // Gives "qmweb:x:4242:" for the group file and "qmweb:x:4242:0::/:/bin/sh" for the user
        // file.
        for (auto [name, id] : entries) text += fmt::format("{}:x:{}:{}\n", name, id, c.tail);
        // The stream is a temporary, closed at the end of this statement, so the text is complete
        // in the file before the rename.
        std::ofstream(c.path + ".new") << text;
        std::filesystem::rename(c.path + ".new", c.path);
      };
      write({{"root", 0}, {"qmweb", 4242}});
      EXPECT_EQ(c.id("qmweb"), 4242u);
      // Looks the name up while it is missing, so that a remembered miss would be noticed after
      // the next write.
      EXPECT_EQ(c.id("qmnew"), std::nullopt);
      // One id changes and one name is new: a look-up still working from the first reading would
      // give 4242 and nothing.
      write({{"root", 0}, {"qmweb", 4343}, {"qmnew", 4444}});
      EXPECT_EQ(c.id("qmweb"), 4343u);
      EXPECT_EQ(c.id("qmnew"), 4444u);
    }
  });
}

namespace quillmar::sys {
namespace {

// Descriptors this process holds.
int openFds() {
  // The listing itself holds a descriptor, which is counted too. Comparisons between two calls are
  // right all the same, as both include it.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What a walk over the same nest must report under one depth limit.
struct WalkCase {
  std::size_t max_depth;
  std::size_t deepest;  // the deepest entry met
  int too_deep;         // folders reported too deep
  bool leaf;            // the file at the bottom was met
};

// A nest far deeper than a recursive walk could go: the walk keeps a few descriptors, reaches
// the bottom when asked to (and leaves every folder on the way back up), or stops at its limit
// and says which folder it did not enter.
TEST(Walk, DeepNestInBoundedDescriptors) {
  testing::NestDir tmp;
  testing::make_nest(tmp.str(), testing::kDeepNest, "leaf", "x");
  const WalkCase cases[] = {
      {kWalkAnyDepth, static_cast<std::size_t>(testing::kDeepNest) + 1, 0, true},
      {kWalkDepth, kWalkDepth, 1, false},
  };
  for (const auto& c : cases) {
    // An O_PATH descriptor only names the directory and cannot list it, so the walk has to open
    // the directory for reading itself.
    base::unique_fd root(::open(tmp.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int before = openFds();
    int most = 0;
    std::size_t deepest = 0;
    int too_deep = 0;
    std::size_t left = 0;
    bool leaf = false;
    std::string too_deep_rel;
    auto r = Walk(root.get(), {.max_depth = c.max_depth, .prefix = "top"},
                  [&](const WalkItem& it) -> base::Result<WalkStep> {
                    // Counting descriptors means reading /proc, so it is done only at each
                    // thousandth level.
                    if (it.depth % 1000 == 0) most = std::max(most, openFds());
                    deepest = std::max(deepest, it.depth);
                    if (it.event == WalkEvent::TooDeep) {
                      ++too_deep;
                      too_deep_rel = it.rel;
                    }
                    if (it.event == WalkEvent::Leave) ++left;
                    if (it.event == WalkEvent::Entry && it.name == "leaf") {
                      // The path is "top/" (4), then "d/" for each folder (2 each), then "leaf"
                      // (4), which shows that rel is complete even at the bottom.
                      leaf = it.type == DT_REG && it.rel.size() == 4 + 2 * testing::kDeepNest + 4;
                    }
                    // Enter is returned for a folder that is too deep as well, and the walk must
                    // still not go into it.
                    return WalkStep::Enter;
                  });
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Without a limit the deepest entry is the file, one level below the last folder. With the
    // limit it is the folder at that depth, which is reported and not entered.
    EXPECT_EQ(deepest, c.deepest);
    EXPECT_EQ(too_deep, c.too_deep);
    EXPECT_EQ(leaf, c.leaf);
    EXPECT_LE(most - before, 20) << "descriptors held at once";
    EXPECT_EQ(openFds(), before);
    if (c.too_deep > 0) {
      // "top" is 3 characters and each level adds "/d", so the length shows that the reported
      // folder lies exactly at the limit.
      EXPECT_EQ(too_deep_rel.size(), 3 + 2 * c.max_depth);
      EXPECT_TRUE(too_deep_rel.starts_with("top/d/d/"));
    } else {
      // One Leave for each folder of the nest, so a caller may do its work on the way up, such as
      // removing emptied folders.
      EXPECT_EQ(left, static_cast<std::size_t>(testing::kDeepNest));
    }
  }
}

// A folder moved out from under the walk while its parent's descriptor was closed: going back up
// by ".." does not lead to where the walk came from, and the walk says so instead of going on.
TEST(Walk, FolderMovedAwayEndsTheWalk) {
  testing::NestDir tmp;
  fs::create_directories(tmp.sub("tree"));
  fs::create_directories(tmp.sub("elsewhere"));
  // Forty levels are more than the walk keeps open at once, so on its way up it has to reopen
  // parents.
  testing::make_nest(tmp.sub("tree"), 40);
  base::unique_fd root(::open(tmp.sub("tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string deep = "d";
  for (int i = 1; i < 30; ++i) deep += "/d";
  bool moved = false;
  auto r = Walk(
      root.get(), {.max_depth = kWalkAnyDepth}, [&](const WalkItem& it) -> base::Result<WalkStep> {
        // Waits until the walk is at the bottom, with level 2 far above it. The flag makes the
        // move happen once and tells afterwards whether the rename worked.
        if (!moved && it.depth == 40) {
          // d/d (level 2) goes elsewhere: the levels from 30 up to it are reopened through "..".
          moved = ::rename(tmp.sub("tree/d/d").c_str(), tmp.sub("elsewhere/d").c_str()) == 0;
        }
        return WalkStep::Enter;
      });
  ASSERT_TRUE(moved);
  ASSERT_FALSE(r.ok());
  // After the move, ".." of level 2 leads to elsewhere and not to tree/d. Going on from there
  // would walk folders outside the tree that was asked for.
  EXPECT_NE(r.error().message().find("was moved while it was walked"), std::string::npos)
      << r.error().message();
}

// The listeners of the port that the move ends: accounts' (not root's, not a system user's, not
// nobody's) where a socket on one of the addresses would take the port; pid 0 is never signalled,
// so they stay, and after its rounds the call fails naming them.
TEST(EndAccountListeners, EndsTheAccountsListenersWhereTheUnitListens) {
  testing::RecordingRunner run;
  Env env(run);
  const auto ctx = base::Context::background();
  // Uids of their own: where no process shows, every process of the uid is ended.
  std::vector<std::string> u;
  for (int i = 0; i < 7; ++i) u.push_back(std::to_string(testing::free_id()));
  // Builds one row as ss prints it. An empty uid or v6only leaves that field out; a row without a
  // uid stands for root's socket.
  auto line = [](std::string addr, std::string uid, std::string v6only) {
    return fmt::format("LISTEN 0 128 {} *:* users:((\"x\",pid=0,fd=3)){} ino:1 sk:1{} <->\n", addr,
                       uid.empty() ? "" : " uid:" + uid, v6only.empty() ? "" : " v6only:" + v6only);
  };
  // The first three rows belong to root, a system user and nobody, and must never be named. The
  // other seven belong to the accounts u[0] to u[6], each with a different kind of address.
  run.on("ss", {"-Htanpe", "sport", "=", ":3306"},
         {.out = line("127.0.0.1:3306", "", "") + line("[::1]:3306", "101", "1") +
                 line("[::]:3306", "65534", "1") + line("[::1]:3306", u[0], "1") +
                 line("192.0.2.10:3306", u[1], "") + line("*:3306", u[2], "0") +
                 line("[::ffff:0.0.0.0]:3306", u[3], "0") + line("[2001:db8::10]:3306", u[4], "1") +
                 line("[::]:3306", u[5], "1") + line("127.0.0.1%lo:3306", u[6], "")});
  struct Case {
    std::vector<std::string> addresses;
    std::string named;
  };
  const Case cases[] = {
      {{"127.0.0.1", "::1"},
       "[::1]:3306 uid {0}, *:3306 uid {2}, [::ffff:0.0.0.0]:3306 uid {3}, [::]:3306 uid {5}, "
       "127.0.0.1%lo:3306 uid {6}"},
      {{"192.0.2.10"}, "192.0.2.10:3306 uid {1}, *:3306 uid {2}, [::ffff:0.0.0.0]:3306 uid {3}"},
      {{"0.0.0.0", "::"},
       "[::1]:3306 uid {0}, 192.0.2.10:3306 uid {1}, *:3306 uid {2}, [::ffff:0.0.0.0]:3306 uid "
       "{3}, [2001:db8::10]:3306 uid {4}, [::]:3306 uid {5}, 127.0.0.1%lo:3306 uid {6}"},
  };
  for (const auto& c : cases) {
    auto r = EndAccountListeners(ctx, env, 3306, c.addresses);
    ASSERT_FALSE(r.ok()) << c.named;
    EXPECT_EQ(
        r.error().message(),
        fmt::format("port 3306: an account's listener is still there after its processes "
                    "were ended ({})",
                    fmt::format(fmt::runtime(c.named), u[0], u[1], u[2], u[3], u[4], u[5], u[6])));
  }
  // None of an account: nothing to end.
  run.on("ss", {}, {.out = line("127.0.0.1:3306", "", "") + line("[::]:3306", "65534", "1")});
  auto none = EndAccountListeners(ctx, env, 3306, {"127.0.0.1", "::1"});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// A socket only bound on the port (no listener, no connection: ss lists none) is found by the deep
// look and its holder ended, when it is of this network namespace; one an account holds in a
// namespace of its own holds none of this namespace's ports and is left alone.
TEST(EndAccountListeners, DeepLookEndsOnlyThisNamespacesSockets) {
  // Root is needed to take another uid and to make a network namespace.
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::RecordingRunner run;
  Env env(run);
  // ss reports nothing, so whatever is found comes from the deep look.
  run.on("ss", {}, {.out = ""});
  for (const bool own_namespace : {true, false}) {
    SCOPED_TRACE(own_namespace ? "a namespace of its own" : "this namespace");
    const int uid = testing::free_id();
    // The child sends the port it got through this pipe, which also tells the parent that the
    // socket is bound.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Has to come before the uid change, as a new network namespace needs a privilege the
      // account lacks. The child leaves by _exit, so the test program's own exit work does not run
      // twice.
      if (own_namespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(2);
      // The group goes first: once the uid is given up, the process may no longer change its
      // group.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t len = sizeof a;
      // The port in the zeroed address is 0, so the kernel picks a free one and getsockname tells
      // which. There is no listen, which keeps the socket out of the list of listeners.
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::_exit(4);
      }
      const int port = ntohs(a.sin_port);
      (void)::write(ready[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    int port = 0;
    // The parent has closed its writing end, so a child that exited early makes this read return 0
    // and the check fail instead of waiting for ever.
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    // The last argument asks for the deep look.
    auto r = EndAccountListeners(base::Context::background(), env, port, {"127.0.0.1"}, true);
    int status = 0;
    // Does not wait: the child must already be dead when the call returns. It is this process's
    // child and stays to be reaped until here, so its pid cannot have been reused.
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // The same port number in another network namespace is a different port, so that holder must
    // survive.
    EXPECT_EQ(ended, !own_namespace);
    if (own_namespace) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->empty());
    }
  }
}

}  // namespace
}  // namespace quillmar::sys
