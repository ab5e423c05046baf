// The file manager run for real: each operation goes through Run, which starts this test binary as
// the fileop child under a made-up account uid and gid, on a temporary home owned by that uid.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/strings.h"
#include "files/files.h"
#include "files/internal.h"
#include "testing/archive_builder.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillmar::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kUID = 61234;
constexpr int kGID = 61235;
const Login kWho{.UID = kUID, .GID = kGID};

// Under ThreadSanitizer every start of the child (this binary, instrumented too) costs a few
// hundred milliseconds: the swap race runs fewer rounds there and the liveness bound is wider.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

std::string slurp(const std::string& p) {
  return quillmar::testing::read_file(p);
}

// A home owned by the test account inside a temporary folder that it may traverse.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root (runs children as a test uid)";
    ::chmod(tmp_.str().c_str(), 0755);
    home_ = tmp_.sub("home");
    fs::create_directory(home_);
    own(home_);
  }

  void own(const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUID, kGID), 0) << p; }

  // Writes a file in the home as the account would own it.
  std::string put(const std::string& rel, std::string_view content) {
    std::string p = home_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    for (fs::path q = p; q.string().size() > home_.size(); q = q.parent_path()) own(q.string());
    return p;
  }
  std::string link(const std::string& rel, const std::string& target) {
    std::string p = home_ + "/" + rel;
    fs::create_symlink(target, p);
    own(p);
    return p;
  }

  struct Answer {
    Response resp;
    std::string err;  // empty on success
  };
  Answer run(const Request& req, const base::Context& ctx = base::Context::background()) {
    auto [resp, r] = files::Run(ctx, kWho, home_, req);
    return {std::move(resp), !r ? "" : r->message()};
  }
  Answer op(std::string o, std::string path, std::string to = "") {
    Request r;
    r.Op = std::move(o);
    r.Path = std::move(path);
    r.To = std::move(to);
    return run(r);
  }
  std::string ok(const Answer& a) {
    EXPECT_EQ(a.err, "");
    return a.resp.Content;
  }

  quillmar::testing::TempDir tmp_;
  std::string home_;
};

// --- the protocol -------------------------------------------------------------------------------

TEST_F(FilesTest, RunRefusesSystemUidAndAnswersEmptyObject) {
  auto [resp, r] = files::Run(base::Context::background(), {.UID = 999, .GID = 999}, home_,
                              Request{"mkdir", "x"});
  EXPECT_EQ(r->message(), "refusing file operation as system uid 999");
  EXPECT_FALSE(fs::exists(home_ + "/x"));

  auto a = op("mkdir", "x/y");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(json::encode(a.resp), "{}");
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUID));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kGID));
}

TEST_F(FilesTest, ChildAsRootAndBadRequests) {
  std::istringstream in(R"({"op":"list","path":""})");
  std::ostringstream out;
  ChildMain(home_, in, out);
  EXPECT_EQ(out.str(), "{\"error\":\"fileop must not run as root\"}\n");

  using internal::decodeRequest;
  EXPECT_EQ(decodeRequest("").error().message(), "EOF");
  EXPECT_EQ(decodeRequest("{\"op\":").error().message(), "unexpected EOF");
  EXPECT_THAT(decodeRequest("{x}").error().message(), StartsWith("invalid character"));
  auto r = decodeRequest(R"({"op":"chmod","unknown":[1,{"a":2}],"PATH":"p","mode":"7"} trailing)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Op, "chmod");
  EXPECT_EQ(r->Path, "p");
  EXPECT_THAT(decodeRequest(R"({"bytes":"1"})").error().message(), HasSubstr("cannot unmarshal"));
}

// The answer of an operation travels as its own text; a child that dies gives "fileop: ...".
TEST_F(FilesTest, ErrorsAndKilledChild) {
  EXPECT_EQ(op("frobnicate", "").err, "unknown op \"frobnicate\"");
  Request big{"write", "f", "", std::string(kEditorLimit + 1, 'a')};
  EXPECT_EQ(run(big).err, "content too large");

  // A home named "sleeper" makes this test binary's child sleep instead of answering.
  std::string sleeper = tmp_.sub("sleeper");
  fs::create_directory(sleeper);
  own(sleeper);
  auto start = std::chrono::steady_clock::now();
  auto ctx = base::Context::background().with_timeout(std::chrono::milliseconds(300));
  auto [resp, r] = files::Run(ctx, kWho, sleeper, Request{"list", ""});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_THAT(r->message(), StartsWith("fileop: signal: killed"));
}

// A home named "envprobe" makes the child report what it sees of its process.
// Processes whose command line is exactly args.
std::vector<pid_t> processes_with(const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> argv;
    for (std::string a; std::getline(f, a, '\0');) argv.push_back(a);
    if (argv == args) out.push_back(std::stoi(name));
  }
  return out;
}

// The child runs as the account, so the account can make it do anything the child's own code does
// not prevent. Homes named "flood", "escaper" and "ptracer" make this binary's child attack as the
// account would: an answer of 64 MiB; a descendant in a session of its own that holds the answer
// pipe open; an attach (ptrace) to the child from another process of the account.
TEST_F(FilesTest, ChildOfTheAccountCannotFloodHoldOrBeAttached) {
  auto probe = [&](const std::string& name) {
    std::string dir = tmp_.sub(name);
    fs::create_directory(dir);
    own(dir);
    auto ctx = base::Context::background().with_timeout(std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    auto [resp, r] = files::Run(ctx, kWho, dir, Request{"list", ""});
    const auto took = std::chrono::steady_clock::now() - start;
    // Well below the context's 20 s: nothing held the job open (loaded CI machines are slow).
    EXPECT_LT(took, std::chrono::seconds(15)) << name;
    return std::make_pair(resp, !r ? std::string() : r->message());
  };
  EXPECT_THAT(probe("flood").second,
              StartsWith(fmt::format("fileop: output exceeds {} bytes", kAnswerLimit)));

  EXPECT_EQ(probe("escaper").second, "fileop: exit status 3: ");
  auto left = processes_with({"sleep", "52.75"});
  EXPECT_THAT(left, ::testing::IsEmpty());
  for (pid_t p : left) ::kill(p, SIGKILL);

  auto [resp, err] = probe("ptracer");
  EXPECT_EQ(err, "");
  EXPECT_EQ(resp.Content, "attach: Operation not permitted");
}

TEST_F(FilesTest, ChildEnvironment) {
  std::string probe = tmp_.sub("envprobe");
  fs::create_directory(probe);
  own(probe);
  auto [resp, err] = files::Run(base::Context::background(), kWho, probe, Request{"list", ""});
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(resp.Content,
            fmt::format("env=PATH=/usr/bin:/bin|HOME={0}|LANG=C.UTF-8|\n"
                        "cwd={0}\nids={1} {1} {2} {2}\ngroups=0\ncaps=0000000000000000",
                        probe, kUID, kGID));
}

TEST_F(FilesTest, RequestLimit) {
  // {"op":"mkdir","path":"d","to":"aaa…"}: To is not used by mkdir.
  Request r{"mkdir", "d"};
  std::string bare = json::encode(r);  // {"op":"mkdir","path":"d"}
  std::size_t overhead = bare.size() + std::string(R"(,"to":"")").size();
  r.To.assign(static_cast<std::size_t>(kRequestLimit) - overhead, 'a');
  ASSERT_EQ(json::encode(r).size(), static_cast<std::size_t>(kRequestLimit));
  EXPECT_EQ(run(r).err, "");
  EXPECT_TRUE(fs::is_directory(home_ + "/d"));
  r.Path = "e";
  r.To += 'a';
  EXPECT_EQ(run(r).err, "bad request: unexpected EOF");
  EXPECT_FALSE(fs::exists(home_ + "/e"));
}

// --- paths
// ------------------------------------------------------------------------------------------

TEST_F(FilesTest, ResolveConfinesToHome) {
  fs::create_directories(home_ + "/in/sub");
  link("toetc", "/etc");
  link("toin", home_ + "/in");
  link("dangling", "/nonexistent/x");
  struct Case {
    std::string path;
    std::string want;  // relative to the home, or an error text
    bool error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", false},
           {".", "", false},
           {"/", "", false},
           {"a/..", "", false},
           {"../../etc", "etc", false},
           {"toin/sub/new/deeper", "toin/sub/new/deeper", false},
           {"dangling", "dangling", false},
           {"toetc", "path \"toetc\" escapes the home directory", true},
           {"toetc/passwd", "path \"toetc/passwd\" escapes the home directory", true},
           {std::string("x\0y", 3), "invalid path: NUL byte", true},
       }) {
    auto r = Resolve(home_, c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want.empty() ? home_ : home_ + "/" + c.want);
    }
  }
  // A home reached through a link resolves to the real home.
  fs::create_symlink(home_, tmp_.sub("homelink"));
  EXPECT_EQ(*Resolve(tmp_.sub("homelink"), "x"), home_ + "/x");
}

TEST_F(FilesTest, LinkToEtcRefusedByEveryOperation) {
  link("etc", "/etc");
  std::string before = slurp("/etc/hostname");
  for (const std::string o : {"list", "read", "read_b64", "tail", "write", "write_b64", "mkdir",
                              "chmod", "delete", "rename", "copy", "chunk", "commit_upload",
                              "extract", "compress", "trash", "restore", "empty_trash"}) {
    for (const std::string p : {"etc", "etc/hostname"}) {
      Request r{o, p, "x", "eA==", "777", {"a"}};
      EXPECT_EQ(run(r).err, fmt::format("path {} escapes the home directory", base::quote(p)))
          << o << " " << p;
    }
  }
  // As the second path too.
  put("f.txt", "x");
  for (const std::string o : {"rename", "copy", "commit_upload", "extract"}) {
    EXPECT_EQ(op(o, "f.txt", "etc/new").err, "path \"etc/new\" escapes the home directory") << o;
  }
  EXPECT_TRUE(fs::is_symlink(home_ + "/etc"));
  EXPECT_EQ(slurp("/etc/hostname"), before);
  // A link inside the home is fine.
  put("in/a.txt", "hello");
  link("inlink", home_ + "/in");
  EXPECT_EQ(ok(op("read", "inlink/a.txt")), "hello");
}

// --- operations
// ------------------------------------------------------------------------------------

TEST_F(FilesTest, ListSortsAndDescribes) {
  put("b.txt", "12345");
  put("A.txt", "");
  put("zdir/inner1", "");
  put("zdir/inner2", "");
  put(".hidden", "");
  fs::create_directory(home_ + "/Adir");
  own(home_ + "/Adir");
  link("lnk", "/etc");
  ::chmod((home_ + "/b.txt").c_str(), 04755);
  auto a = op("list", "");
  ASSERT_EQ(a.err, "");
  std::vector<std::string> names;
  for (const auto& e : a.resp.Entries) names.push_back(e.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("Adir", "zdir", ".hidden", "A.txt", "b.txt", "lnk"));
  const Entry& b = a.resp.Entries[4];
  EXPECT_EQ(b.Type, "file");
  EXPECT_EQ(b.Size, 5);
  EXPECT_EQ(b.Mode, "0755");
  EXPECT_EQ(b.Inodes, 1u);
  EXPECT_EQ(a.resp.Entries[1].Inodes, 2u);
  EXPECT_EQ(a.resp.Entries[0].Inodes, 0u);
  EXPECT_EQ(a.resp.Entries[5].Type, "link");
  EXPECT_EQ(a.resp.Entries[5].Size, 4);
  // An empty folder: no entries key at all.
  auto empty = op("list", "Adir");
  EXPECT_EQ(json::encode(empty.resp), "{}");
  EXPECT_THAT(op("list", "b.txt").err, HasSubstr("not a directory"));
}

// A folder of too many entries, or of names long enough to make a huge answer, is refused in the
// child. Small limits stand in for 100000 entries and 16 MiB; the bound fits in what the agent
// reads of an answer.
TEST_F(FilesTest, ListIsBounded) {
  static_assert(kListBytes + 65536 < kAnswerLimit);
  for (int i = 0; i < 5; ++i) put(fmt::format("{:x>200}", i), "");
  auto home = internal::Home::open(home_);
  ASSERT_TRUE(home);
  struct Case {
    std::int64_t entries, bytes;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {5, kListBytes, ""},
           {4, kListBytes, "folder has too many entries to list (max 4); use SFTP"},
           {5, 1000, "folder listing too large (max 1000 bytes); use SFTP"},
       }) {
    Response resp;
    auto r = internal::listFolder(*home, home->real(), resp, c.entries, c.bytes);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
    EXPECT_EQ(resp.Entries.size(), r ? 5u : 0u);
  }
}

TEST_F(FilesTest, ReadWriteAndLimits) {
  put("exact", std::string(kEditorLimit, 'x'));
  put("over", std::string(kEditorLimit + 1, 'x'));
  EXPECT_EQ(ok(op("read", "exact")).size(), static_cast<std::size_t>(kEditorLimit));
  EXPECT_EQ(op("read", "over").err, "file too large for the editor (max 5 MB); use SFTP");
  put("bin", std::string("a\xff\xfe", 3));
  EXPECT_EQ(ok(op("read", "bin")), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ok(op("read_b64", "bin")), "Yf/+");
  put("big", std::string(kTransferLimit + 1, 'x'));
  EXPECT_EQ(op("read_b64", "big").err, "file too large to download here (max 10 MB); use SFTP");
  put("in/t.txt", "inside");
  link("l", home_ + "/in/t.txt");
  EXPECT_THAT(op("read", "l").err, HasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(op("read", "in").err, "not a regular file");

  EXPECT_EQ(run({"write", "w.txt", "", "hello <&>"}).err, "");
  EXPECT_EQ(slurp(home_ + "/w.txt"), "hello <&>");
  struct stat st;
  ::stat((home_ + "/w.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod((home_ + "/w.txt").c_str(), 0600);
  EXPECT_EQ(run({"write", "w.txt", "", "again"}).err, "");
  ::stat((home_ + "/w.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"write", "in", "", "x"}).err, "not a regular file");
  EXPECT_EQ(run({"write", "l", "", "x"}).err, "not a regular file");
  EXPECT_THAT(run({"write", "nodir/f", "", "x"}).err, HasSubstr("no such file or directory"));
  EXPECT_EQ(run({"write_b64", "b.bin", "", "Yf/+"}).err, "");
  EXPECT_EQ(slurp(home_ + "/b.bin"), std::string("a\xff\xfe", 3));
  EXPECT_EQ(run({"write_b64", "b.bin", "", "Yf/"}).err, "invalid upload encoding");
  EXPECT_EQ(
      run({"write_b64", "b.bin", "", internal::encodeBase64(std::string(kTransferLimit + 1, 'a'))})
          .err,
      "upload too large (max 10 MB); use SFTP");
}

TEST_F(FilesTest, Tail) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  put("log", data);
  for (auto [bytes, want] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {0, 65536}, {-5, 65536}, {262145, 65536}, {262144, 262144}, {10, 10}}) {
    Request r{"tail", "log"};
    r.Bytes = bytes;
    EXPECT_EQ(ok(run(r)), data.substr(data.size() - want)) << bytes;
  }
  put("short", "abc");
  EXPECT_EQ(ok(op("tail", "short")), "abc");
  EXPECT_EQ(ok(op("tail", "missing")), "");
  link("lnk", home_ + "/short");
  EXPECT_EQ(ok(op("tail", "lnk")), "abc");
}

TEST_F(FilesTest, FifoNeverBlocks) {
  ASSERT_EQ(::mkfifo((home_ + "/p").c_str(), 0666), 0);
  own(home_ + "/p");
  ASSERT_EQ(::mkfifo((home_ + "/p.zip").c_str(), 0666), 0);
  own(home_ + "/p.zip");
  put("dir/x", "1");
  ASSERT_EQ(::mkfifo((home_ + "/dir/q").c_str(), 0666), 0);
  own(home_ + "/dir/q");
  auto start = std::chrono::steady_clock::now();
  for (const std::string o : {"read", "read_b64", "tail", "write", "write_b64", "chunk"}) {
    EXPECT_EQ(run({o, "p", "", "eA=="}).err, "not a regular file") << o;
  }
  EXPECT_EQ(op("extract", "p.zip", "out").err, "not a regular file");
  EXPECT_EQ(op("copy", "dir", "dir2").err, "");
  EXPECT_TRUE(fs::exists(home_ + "/dir2/x"));
  EXPECT_FALSE(fs::exists(home_ + "/dir2/q"));
  Request c{"compress", "c.zip"};
  c.Paths = {"dir", "p"};
  EXPECT_EQ(run(c).err, "");
  EXPECT_EQ(op("list", "").err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(FilesTest, MkdirChmodDelete) {
  EXPECT_EQ(op("mkdir", "a/b").err, "");
  EXPECT_EQ(op("mkdir", "a/b").err, "");
  put("f", "x");
  EXPECT_THAT(op("mkdir", "f/g").err, HasSubstr("not a directory"));

  Request m{"chmod", "f"};
  m.Mode = "755";
  EXPECT_EQ(run(m).err, "");
  EXPECT_EQ(fs::status(home_ + "/f").permissions(), fs::perms(0755));
  for (std::string bad : {"4755", "abc", "", "1000"}) {
    m.Mode = bad;
    EXPECT_EQ(run(m).err, "invalid mode " + base::quote(bad));
  }
  m.Mode = " 600x";
  EXPECT_EQ(run(m).err, "");
  EXPECT_EQ(fs::status(home_ + "/f").permissions(), fs::perms(0600));
  link("fl", home_ + "/f");
  m.Path = "fl";
  m.Mode = "640";
  EXPECT_EQ(run(m).err, "");
  EXPECT_EQ(fs::status(home_ + "/f").permissions(), fs::perms(0640));

  for (std::string p : {"", ".", "/", "a/.."}) {
    EXPECT_EQ(op("delete", p).err, "cannot delete the home directory");
    EXPECT_EQ(op("rename", p, "x").err, "cannot rename the home directory");
    EXPECT_EQ(op("copy", p, "x").err, "cannot copy the home directory");
  }
  link("dangling", tmp_.sub("nothing-here"));  // outside the home, and missing
  EXPECT_EQ(run({"write", "dangling", "", "x"}).err, "not a regular file");
  EXPECT_EQ(op("delete", "dangling").err, "");
  EXPECT_FALSE(fs::is_symlink(home_ + "/dangling"));
  EXPECT_EQ(op("delete", "a").err, "");
  EXPECT_FALSE(fs::exists(home_ + "/a"));
  EXPECT_EQ(op("delete", "missing/x").err, "");
}

TEST_F(FilesTest, RenameAndCopy) {
  put("d/f.txt", "hi");
  put("d/sub/g", "g");
  link("d/l", "/etc/passwd");
  ::chmod((home_ + "/d/f.txt").c_str(), 04750);
  put("other", "o");
  EXPECT_EQ(op("rename", "d", "d").err, "");
  EXPECT_EQ(op("rename", "d", "d/sub/x").err, "cannot move a folder into itself");
  EXPECT_EQ(op("rename", "d", "other").err, "other already exists");
  EXPECT_EQ(op("copy", "d", "d").err, "source and destination are the same");
  EXPECT_EQ(op("copy", "d", "d/x").err, "cannot copy a folder into itself");
  EXPECT_EQ(op("copy", "d", "other").err, "other already exists in the destination");

  EXPECT_EQ(op("copy", "d", "new/parent/c").err, "");
  EXPECT_EQ(slurp(home_ + "/new/parent/c/f.txt"), "hi");
  EXPECT_EQ(slurp(home_ + "/new/parent/c/sub/g"), "g");
  EXPECT_EQ(fs::read_symlink(home_ + "/new/parent/c/l"), "/etc/passwd");
  EXPECT_EQ(fs::status(home_ + "/new/parent/c/f.txt").permissions(), fs::perms(0750));

  EXPECT_EQ(op("rename", "d", "e").err, "");
  EXPECT_TRUE(fs::exists(home_ + "/e/sub/g"));
  EXPECT_FALSE(fs::exists(home_ + "/d"));
}

// A copy into its own folder by another spelling, a link of the account's to the source, on a
// small file system of its own: refused before anything is written, however the link is spelled.
// A copy whose new folder lies in its source (as a move racing the copy puts it there) stops at
// that folder instead of copying itself until the disk is full.
TEST_F(FilesTest, CopyNeverCopiesItself) {
  quillmar::testing::InMountNamespace({}, [&] {
    const std::string lim = home_ + "/lim";
    fs::create_directory(lim);
    ASSERT_EQ(::mount("tmpfs", lim.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755"), 0);
    own(lim);
    put("lim/a/f", std::string(256 * 1024, 'x'));
    link("lim/b", "a");
    link("lim/c", fs::canonical(lim).string() + "/a");
    put("lim/d/keep", "k");
    for (const char* to : {"lim/b/x", "lim/c/x", "lim/b/new/deeper/x"}) {
      EXPECT_EQ(op("copy", "lim/a", to).err, "cannot copy a folder into itself") << to;
    }
    EXPECT_FALSE(fs::exists(lim + "/a/x"));
    EXPECT_FALSE(fs::exists(lim + "/a/new"));
    // Another folder copied through the same link still works.
    EXPECT_EQ(op("copy", "lim/d", "lim/b/d").err, "");
    EXPECT_EQ(slurp(lim + "/a/d/keep"), "k");

    base::unique_fd root(::open(lim.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    base::unique_fd a(::open((lim + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root && a);
    auto r = internal::copyTreeAt(root.get(), "a", lim + "/a", a.get(), "x", lim + "/a/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot copy a folder into itself");
    EXPECT_FALSE(fs::exists(lim + "/a/x/x"));
  });
}

TEST_F(FilesTest, ChunkedUpload) {
  auto chunk = [&](std::int64_t offset, std::string data) {
    Request r{"chunk", "up/.part"};
    r.Content = internal::encodeBase64(data);
    r.Offset = offset;
    return run(r);
  };
  EXPECT_EQ(chunk(0, "hello ").resp.Size, 6);
  EXPECT_EQ(chunk(200, "x").err, "upload out of order: have 6 bytes, chunk starts at 200");
  auto a = chunk(6, "world");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.resp.Size, 11);
  EXPECT_EQ(chunk(5, "!").resp.Size, 6);  // resent from an earlier offset
  EXPECT_EQ(slurp(home_ + "/up/.part"), "hello!");
  EXPECT_EQ(fs::status(home_ + "/up/.part").permissions(), fs::perms(0600));
  EXPECT_EQ(chunk(-1, "x").err, "invalid offset");
  Request bad{"chunk", "up/.part", "", "!!"};
  EXPECT_EQ(run(bad).err, "invalid upload encoding");

  Request commit{"commit_upload", "up/.part", "final.txt"};
  commit.Bytes = 7;
  EXPECT_EQ(run(commit).err, "upload incomplete: 6 of 7 bytes");
  put("final.txt", "old");
  commit.Bytes = 6;
  commit.NoClobber = true;
  EXPECT_EQ(run(commit).err, "file exists");
  commit.NoClobber = false;
  auto done = run(commit);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.resp.Size, 6);
  EXPECT_EQ(slurp(home_ + "/final.txt"), "hello!");
  EXPECT_EQ(fs::status(home_ + "/final.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(run(commit).err, "upload not found");
  fs::create_directory(home_ + "/adir");
  EXPECT_EQ(chunk(0, "z").err, "");
  commit.To = "adir";
  commit.Bytes = 0;
  EXPECT_EQ(run(commit).err, "a folder with this name exists");
}

// --- archives
// --------------------------------------------------------------------------------------

using Member = quillmar::testing::ArchiveMember;

// The little-endian number in the given count of bytes at offset at of data.
std::uint64_t le_read(const std::string& data, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// Writes an archive with libarchive: format "zip", "tar" or "tgz".
void make_archive(const std::string& path, const std::string& format,
                  const std::vector<Member>& members) {
  quillmar::testing::write_archive(path, format, members);
}

TEST_F(FilesTest, ExtractZipAndTar) {
  for (const std::string fmt_name : {"zip", "tgz", "tar"}) {
    std::string name = fmt_name == "tgz" ? "Archive.TGZ" : "a." + fmt_name;
    make_archive(home_ + "/" + name, fmt_name,
                 {{"top/", 'd'},
                  {"top/deep/nested/f.txt", 'f', "nested"},
                  {"./x/../b.txt", 'f', "b"},
                  {"evil-link", 'l', "/etc/passwd"},
                  {"after.txt", 'f', "after"}});
    if (fmt_name != "zip") {
      // Zip has no hard links; tar members of that type are skipped.
      fs::remove(home_ + "/" + name);
      make_archive(home_ + "/" + name, fmt_name,
                   {{"top/deep/nested/f.txt", 'f', "nested"},
                    {"./x/../b.txt", 'f', "b"},
                    {"evil-link", 'l', "/etc/passwd"},
                    {"hard", 'h', "top/deep/nested/f.txt"},
                    {"after.txt", 'f', "after"}});
    }
    own(home_ + "/" + name);
    std::string out = "out-" + fmt_name;
    ASSERT_EQ(op("extract", name, out).err, "") << fmt_name;
    EXPECT_EQ(slurp(home_ + "/" + out + "/top/deep/nested/f.txt"), "nested");
    EXPECT_EQ(slurp(home_ + "/" + out + "/b.txt"), "b");
    EXPECT_EQ(slurp(home_ + "/" + out + "/after.txt"), "after");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/" + out + "/evil-link")));
    EXPECT_FALSE(fs::exists(home_ + "/" + out + "/hard"));
    EXPECT_EQ(fs::status(home_ + "/" + out + "/b.txt").permissions(), fs::perms(0644));
  }
  // Existing files are replaced and keep their modes.
  put("out-zip/b.txt", "old contents");
  ::chmod((home_ + "/out-zip/b.txt").c_str(), 0600);
  ASSERT_EQ(op("extract", "a.zip", "out-zip").err, "");
  EXPECT_EQ(slurp(home_ + "/out-zip/b.txt"), "b");
  EXPECT_EQ(fs::status(home_ + "/out-zip/b.txt").permissions(), fs::perms(0600));

  put("x.tar.bz2", "");
  EXPECT_EQ(op("extract", "x.tar.bz2", "made").err, "unsupported archive type");
  EXPECT_TRUE(fs::is_directory(home_ + "/made"));
  put("bad.tar", std::string(1024, 'z'));
  EXPECT_THAT(op("extract", "bad.tar", "o").err, StartsWith("tar: "));
  put("bad.tgz", std::string(1024, 'z'));
  EXPECT_EQ(op("extract", "bad.tgz", "o").err, "gzip: invalid header");
}

TEST_F(FilesTest, ExtractRefusesUnsafeMembers) {
  struct Case {
    std::string member;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"../evil.php", "unsafe archive path \"../evil.php\""},
           {"/etc/passwd", "unsafe archive path \"/etc/passwd\""},
           {"./", "unsafe archive path \"./\""},
           {"a/../../evil", "unsafe archive path \"a/../../evil\""},
       }) {
    make_archive(home_ + "/u.zip", "zip", {{"ok.txt", 'f', "fine"}, {c.member, 'f', "bad"}});
    own(home_ + "/u.zip");
    EXPECT_EQ(op("extract", "u.zip", "dest").err, c.want);
    EXPECT_EQ(slurp(home_ + "/dest/ok.txt"), "fine");
    fs::remove(home_ + "/u.zip");
  }
  EXPECT_FALSE(fs::exists(tmp_.sub("evil.php")));
  EXPECT_FALSE(fs::exists(tmp_.sub("evil")));

  // A link in the destination that leads out of it, and a member landing on a link.
  std::string outside = tmp_.sub("outside");
  fs::create_directory(outside);
  fs::permissions(outside, fs::perms(0777));
  fs::create_directories(home_ + "/dest2");
  own(home_ + "/dest2");
  link("dest2/out", outside);
  link("dest2/target", outside + "/t");
  make_archive(home_ + "/o.zip", "zip", {{"out/x", 'f', "x"}});
  own(home_ + "/o.zip");
  EXPECT_EQ(op("extract", "o.zip", "dest2").err,
            fmt::format("path {} escapes the destination through a symlink",
                        base::quote(home_ + "/dest2/out")));
  make_archive(home_ + "/t.zip", "zip", {{"target", 'f', "x"}});
  own(home_ + "/t.zip");
  EXPECT_THAT(op("extract", "t.zip", "dest2").err, HasSubstr("too many levels of symbolic links"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// Every member counts toward the limit, folders and passed-over links too; a zip whose central
// directory declares too many is refused before anything is made, a tar when the member beyond
// the limit is reached. A limit of 2 stands in for 200000 (the message names the real one).
TEST_F(FilesTest, ExtractMemberLimit) {
  EXPECT_EQ(kMaxExtractFiles, 200000);
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::vector<std::string> made;
  };
  const std::vector<Member> dirs = {{"a/", 'd'}, {"b/", 'd'}, {"c/", 'd'}};
  const std::vector<Member> files = {{"a", 'f', "1"}, {"b", 'f', "2"}, {"c", 'f', "3"}};
  for (const Case& c : std::vector<Case>{
           {"dirs.zip", dirs, {}},
           {"files.zip", files, {}},
           {"dirs.tgz", dirs, {"a", "b"}},
           {"files.tar", files, {"a", "b"}},
           {"link.tar", {{"a", 'f', "1"}, {"l", 'l', "a"}, {"c/", 'd'}}, {"a"}},
       }) {
    SCOPED_TRACE(c.name);
    make_archive(home_ + "/" + c.name, c.name.substr(c.name.rfind('.') + 1), c.members);
    auto home = internal::Home::open(home_);
    ASSERT_TRUE(home);
    const std::string dest = home_ + "/x-" + c.name;
    auto r = internal::extract(*home, home_ + "/" + c.name, dest, kMaxExtractBytes, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "archive has too many files (max 200000)");
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(dest)) made.push_back(e.path().filename());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, c.made);
    EXPECT_TRUE(internal::extract(*home, home_ + "/" + c.name, dest + "-3", kMaxExtractBytes, 3));
  }

  // At the real limit, through the child: a small zip whose (zip64) central directory declares
  // 200001 members is refused before its one real member is made.
  make_archive(home_ + "/claims.zip", "zip", {{"real.txt", 'f', "x"}});
  std::string zip = slurp(home_ + "/claims.zip");
  ASSERT_EQ(zip.compare(zip.size() - 22, 4, "PK\5\6"), 0);
  std::string eocd = zip.substr(zip.size() - 22);
  zip.resize(zip.size() - 22);
  auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const std::uint64_t cd_size = le_read(eocd, 12, 4), cd_offset = le_read(eocd, 16, 4);
  const std::uint64_t record_at = zip.size();
  zip += "PK\6\6" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
         le(kMaxExtractFiles + 1, 8) + le(kMaxExtractFiles + 1, 8) + le(cd_size, 8) +
         le(cd_offset, 8);
  zip += "PK\6\7" + le(0, 4) + le(record_at, 8) + le(1, 4);
  zip += eocd.substr(0, 8) + le(0xffff, 2) + le(0xffff, 2) + eocd.substr(12);
  put("claims.zip", zip);
  EXPECT_EQ(op("extract", "claims.zip", "claims").err, "archive has too many files (max 200000)");
  EXPECT_TRUE(fs::is_empty(home_ + "/claims"));
}

// The byte budget, with a small budget in place of 4 GiB (the message names the real one).
TEST_F(FilesTest, ExtractByteBudget) {
  make_archive(home_ + "/b.zip", "zip",
               {{"a", 'f', std::string(600, 'a')}, {"b", 'f', std::string(400, 'b')}});
  auto home = internal::Home::open(home_);
  ASSERT_TRUE(home);
  EXPECT_TRUE(internal::extract(*home, home_ + "/b.zip", home_ + "/exact", 1000));
  auto r = internal::extract(*home, home_ + "/b.zip", home_ + "/over", 999);
  EXPECT_EQ(r.error().message(), "archive is too large to extract (max 4294967296 bytes)");
  EXPECT_EQ(fs::file_size(home_ + "/over/b"), 400u);  // budget + 1 written, then refused
  EXPECT_EQ(kMaxExtractBytes, 4294967296);
}

std::string run_tool(std::vector<std::string> argv) {
  std::string cmd;
  for (auto& a : argv) cmd += "'" + a + "' ";
  FILE* p = ::popen((cmd + "2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(FilesTest, Compress) {
  put("site/index.php", "<?php echo 1;");
  put("site/css/a.css", "body{}");
  link("site/lnk", "/etc/passwd");
  put("one.txt", "1");
  Request c{"compress", "site/out.zip"};
  c.Paths = {"site", "one.txt"};
  ASSERT_EQ(run(c).err, "");
  std::string listing = run_tool({"unzip", "-l", home_ + "/site/out.zip"});
  EXPECT_THAT(listing, HasSubstr("site/index.php"));
  EXPECT_THAT(listing, HasSubstr("site/css/a.css"));
  EXPECT_THAT(listing, HasSubstr("site/css/"));
  EXPECT_THAT(listing, HasSubstr("one.txt"));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("lnk")));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("   site/out.zip")));
  EXPECT_THAT(run_tool({"unzip", "-p", home_ + "/site/out.zip", "site/index.php"}),
              "<?php echo 1;");

  EXPECT_THAT(run(c).err, HasSubstr("file exists"));
  c.Path = "x.tar.gz";
  EXPECT_EQ(run(c).err, "only .zip archives can be created");
  c.Path = "e.zip";
  c.Paths.clear();
  EXPECT_EQ(run(c).err, "nothing to compress");
  c.Paths = {"."};
  c.Path = "site/home.zip";
  ASSERT_EQ(run(c).err, "");
  EXPECT_THAT(run_tool({"unzip", "-l", home_ + "/site/home.zip"}), HasSubstr("home/one.txt"));

  // The archive unpacks again; tar output is checked with tar -t.
  ASSERT_EQ(op("extract", "site/out.zip", "again").err, "");
  EXPECT_EQ(slurp(home_ + "/again/site/css/a.css"), "body{}");
  make_archive(home_ + "/t.tgz", "tgz", {{"x/y", 'f', "z"}});
  EXPECT_EQ(run_tool({"tar", "-tzf", home_ + "/t.tgz"}), "x/y\n");
}

// --- trash
// -----------------------------------------------------------------------------------------

TEST_F(FilesTest, TrashAndRestore) {
  put("docs/report.pdf", "one");
  ASSERT_EQ(op("trash", "docs/report.pdf").err, "");
  put("docs/report.pdf", "two");
  ASSERT_EQ(op("trash", "docs/report.pdf").err, "");
  EXPECT_EQ(slurp(home_ + "/.trash/report.pdf"), "one");
  EXPECT_EQ(slurp(home_ + "/.trash/report.pdf.1"), "two");
  EXPECT_EQ(fs::status(home_ + "/.trash").permissions(), fs::perms(0700));
  EXPECT_EQ(
      slurp(home_ + "/.trash/.trash_restore"),
      fmt::format("report.pdf={0}/docs/report.pdf\nreport.pdf.1={0}/docs/report.pdf\n", home_));

  auto r = op("restore", ".trash/report.pdf.1");
  EXPECT_EQ(ok(r), "docs/report.pdf");
  EXPECT_EQ(slurp(home_ + "/docs/report.pdf"), "two");
  EXPECT_EQ(op("restore", ".trash/report.pdf").err,
            "docs/report.pdf already exists; rename or move it first");
  EXPECT_EQ(op("restore", ".trash/gone").err, "gone is not in the trash");
  EXPECT_EQ(op("restore", "docs/report.pdf").err, "only items in the trash can be restored");
  EXPECT_EQ(op("restore", ".trash/.trash_restore").err, "only items in the trash can be restored");
  EXPECT_EQ(op("trash", ".trash/.trash_restore").err, "this file keeps track of the trash");
  EXPECT_EQ(op("trash", "").err, "cannot delete the home directory");

  // Parents deleted meanwhile are made again.
  ASSERT_EQ(op("delete", "docs").err, "");
  EXPECT_EQ(ok(op("restore", ".trash/report.pdf")), "docs/report.pdf");
  EXPECT_EQ(fs::status(home_ + "/docs").permissions(), fs::perms(0755));

  // A file named like the index gets another trash name; items inside the trash go for good.
  put("sub/.trash_restore", "x");
  ASSERT_EQ(op("trash", "sub/.trash_restore").err, "");
  EXPECT_TRUE(fs::exists(home_ + "/.trash/.trash_restore.1"));
  put("junk/a", "a");
  ASSERT_EQ(op("trash", "junk").err, "");
  ASSERT_EQ(op("trash", ".trash/junk").err, "");
  EXPECT_FALSE(fs::exists(home_ + "/.trash/junk"));
  EXPECT_THAT(slurp(home_ + "/.trash/.trash_restore"), ::testing::Not(HasSubstr("junk")));
  put("nested/f", "f");
  ASSERT_EQ(op("trash", "nested").err, "");
  EXPECT_EQ(op("restore", ".trash/nested/f").err, "only items in the trash can be restored");

  // Trashing the trash empties it; empty_trash works without a trash.
  ASSERT_EQ(op("trash", ".trash").err, "");
  EXPECT_TRUE(fs::is_empty(home_ + "/.trash"));
  fs::remove(home_ + "/.trash");
  EXPECT_EQ(op("empty_trash", "").err, "");
  link(".trash", tmp_.str());
  put("y", "y");
  EXPECT_EQ(op("trash", "y").err, "~/.trash is not a folder");
}

// The trash index is the account's file and may claim any size: one of 1 GiB on 4 kB of disk
// (sparse) is refused with the same words by every operation that reads it, before it moves
// anything; emptying the trash starts it anew.
TEST_F(FilesTest, TrashIndexIsReadWithABound) {
  put("keep", "k");
  put(".trash/item", "i");
  const std::string index = put(".trash/.trash_restore", "");
  ASSERT_EQ(::truncate(index.c_str(), std::int64_t{1} << 30), 0);
  const std::string want = fmt::format(
      "the trash index {}/.trash/.trash_restore is larger than 16 MiB; empty the trash to start "
      "it anew",
      fs::canonical(home_).string());
  for (const auto& [o, path] : std::vector<std::pair<std::string, std::string>>{
           {"trash", "keep"}, {"trash", ".trash/item"}, {"restore", ".trash/item"}}) {
    EXPECT_EQ(op(o, path).err, want) << o << " " << path;
  }
  EXPECT_EQ(slurp(home_ + "/keep"), "k");
  EXPECT_EQ(slurp(home_ + "/.trash/item"), "i");

  // Just within the bound: read as usual.
  ASSERT_EQ(::truncate(index.c_str(), std::int64_t{16} << 20), 0);
  EXPECT_EQ(op("trash", ".trash/item").err, "");
  EXPECT_FALSE(fs::exists(home_ + "/.trash/item"));

  ASSERT_EQ(::truncate(index.c_str(), std::int64_t{1} << 30), 0);
  ASSERT_EQ(op("empty_trash", "").err, "");
  ASSERT_EQ(op("trash", "keep").err, "");
  EXPECT_EQ(slurp(home_ + "/.trash/.trash_restore"),
            fmt::format("keep={}/keep\n", fs::canonical(home_).string()));
}

TEST_F(FilesTest, TrashNamesWithEqualsAndLineFeeds) {
  const std::vector<std::string> names = {"a=b.txt", "line\nfeed", "=start", "back\\slash", "cr\r"};
  for (const auto& n : names) {
    put("dir\nx/" + n, n);
    ASSERT_EQ(op("trash", "dir\nx/" + n).err, "") << n;
  }
  std::string index = slurp(home_ + "/.trash/.trash_restore");
  // One line per record: no name or path injects lines of its own.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), static_cast<long>(names.size()));
  for (const auto& n : names) {
    EXPECT_EQ(ok(op("restore", ".trash/" + n)), "dir\nx/" + n) << n;
    EXPECT_EQ(slurp(home_ + "/dir\nx/" + n), n);
  }
  // Plain records keep the plain form, and a plain index reads as before.
  std::vector<internal::TrashRecord> recs = {
      {"plain", "/h/plain"}, {"a=b", "/h/a=b"}, {"x", "/h/we\nird/x"}};
  std::string text = internal::formatTrashIndex(recs);
  EXPECT_EQ(text, "plain=/h/plain\n/a\\=b=/h/a\\=b\n/x=/h/we\\nird/x\n");
  auto back = internal::parseTrashIndex(text + "noeq\n=empty\nplain=/h/second\n");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].original, "/h/second");
  EXPECT_EQ(back[1].name, "a=b");
  EXPECT_EQ(back[2].original, "/h/we\nird/x");
}

// A tree far deeper than the descriptors the child may hold (its limit lowered to 64 here):
// copy, compress and delete walk it without running out of them or of stack.
TEST_F(FilesTest, DeepTrees) {
  constexpr int kDepth = 1500;
  {
    base::unique_fd cur(::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string name = "deep";
    for (int i = 0; i <= kDepth; ++i) {
      ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0) << i;
      ASSERT_EQ(::fchownat(cur.get(), name.c_str(), kUID, kGID, AT_SYMLINK_NOFOLLOW), 0);
      cur.reset(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur);
      name = "d";
    }
    base::unique_fd f(::openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f.get(), "bottom", 6), 6);
    ASSERT_EQ(::fchown(f.get(), kUID, kGID), 0);
  }
  // The bottom file of a tree, read through descriptors (its path is too long for one call).
  auto bottom = [&](const std::string& top) {
    base::unique_fd cur(::open((home_ + "/" + top).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth && cur; ++i) {
      cur.reset(::openat(cur.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!cur) return std::string("<missing>");
    base::unique_fd f(::openat(cur.get(), "f", O_RDONLY | O_CLOEXEC));
    char buf[16];
    ssize_t n = f ? ::read(f.get(), buf, sizeof buf) : -1;
    return n < 0 ? std::string("<missing>") : std::string(buf, static_cast<std::size_t>(n));
  };

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = {64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto restore = base::defer([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });
  EXPECT_EQ(op("copy", "deep", "deep2").err, "");
  Request c{"compress", "deep.zip"};
  c.Paths = {"deep"};
  EXPECT_EQ(run(c).err, "");
  EXPECT_EQ(op("delete", "deep").err, "");
  EXPECT_FALSE(fs::exists(home_ + "/deep"));
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(bottom("deep2"), "bottom");
  // Every folder and the file are in the archive, the file under its whole path.
  base::unique_fd zip(::open((home_ + "/deep.zip").c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = quillmar::archive::Reader::Open(zip.get(), quillmar::archive::Format::Zip);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  int members = 0;
  std::string last;
  quillmar::archive::Options list;  // every member's name is seen, nothing is made
  list.place = [&](std::string_view name) -> base::Result<std::string> {
    ++members;
    last = name;
    return std::string();
  };
  auto root = sys::Beneath::Open(home_, sys::Links::Beneath);
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(reader->Extract(*root, list).ok());
  EXPECT_EQ(members, kDepth + 2);
  std::string want = "deep";
  for (int i = 0; i < kDepth; ++i) want += "/d";
  EXPECT_EQ(last, want + "/f");
}

// A forged index line that climbs ("HOME/../other/x") restores to the cleaned place inside the
// home, and the answer names that place.
TEST_F(FilesTest, RestoreAnswersThePlaceUsed) {
  put(".trash/x", "item");
  put(".trash/.trash_restore", fmt::format("x={}/../other/x\n", fs::canonical(home_).string()));
  EXPECT_EQ(ok(op("restore", ".trash/x")), "other/x");
  EXPECT_EQ(slurp(home_ + "/other/x"), "item");
}

// --- the race
// -------------------------------------------------------------------------------------

// A loop swaps the folder "d" for a symbolic link to a directory outside the home while
// operations run on it: nothing outside is ever read, written or deleted.
TEST_F(FilesTest, SwapRace) {
  const std::string secret = "TOP-SECRET-OUTSIDE";
  std::string outside = tmp_.sub("outside");
  fs::create_directory(outside);
  fs::permissions(outside, fs::perms(0777));
  for (std::string n : {"f", "g", "victim"}) {
    std::ofstream(outside + "/" + n) << secret;
    fs::permissions(outside + "/" + n, fs::perms(0666));
  }
  fs::create_directory(outside + "/sub");
  fs::permissions(outside + "/sub", fs::perms(0777));
  std::ofstream(outside + "/sub/inner") << secret;
  fs::permissions(outside + "/sub/inner", fs::perms(0666));
  auto snapshot = [&] {
    std::vector<std::string> s;
    for (auto& e : fs::recursive_directory_iterator(outside)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      s.push_back(fmt::format("{} {:o} {} {}", e.path().string(), st.st_mode, st.st_size,
                              e.is_regular_file() ? slurp(e.path()) : ""));
    }
    std::sort(s.begin(), s.end());
    return s;
  };
  auto before = snapshot();

  put("d/f", "inside");
  put("d/g", "inside");
  put("d/victim", "inside");
  put("d/sub/inner", "inside");
  link("dlink", outside);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string d = home_ + "/d", real = home_ + "/dreal", l = home_ + "/dlink";
    while (!stop) {
      ::rename(d.c_str(), real.c_str());
      ::rename(l.c_str(), d.c_str());
      std::this_thread::yield();
      ::rename(d.c_str(), l.c_str());
      ::rename(real.c_str(), d.c_str());
    }
  });
  std::vector<Request> reqs = {
      {"read", "d/f"},
      {"read_b64", "d/g"},
      {"tail", "d/f"},
      {"list", "d"},
      {"list", "d/sub"},
      {"write", "d/f", "", "w"},
      {"write", "d/new", "", "w"},
      {"mkdir", "d/sub/newdir"},
      {"delete", "d/victim"},
      {"delete", "d/sub"},
      {"trash", "d/g"},
      {"copy", "d/f", "copied"},
      {"copy", "d", "copydir"},
      {"rename", "d/f", "moved"},
      {"chmod", "d/f", "", "", "777"},
      {"chunk", "d/part", "", "eA=="},
      {"extract", "a.zip", "d/ex"},
  };
  make_archive(home_ + "/a.zip", "zip", {{"z/x", 'f', "x"}});
  own(home_ + "/a.zip");
  for (int round = 0; round < (kThreadSanitizer ? 2 : 8); ++round) {
    for (const auto& r : reqs) {
      auto a = run(r);
      EXPECT_THAT(a.resp.Content, ::testing::Not(HasSubstr(secret))) << r.Op << " " << r.Path;
      EXPECT_THAT(internal::decodeBase64(a.resp.Content).value_or(""),
                  ::testing::Not(HasSubstr(secret)));
      // Put back what the operations took away, so that they have work again.
      if (!fs::exists(home_ + "/copied")) continue;
      fs::remove_all(home_ + "/copied");
      fs::remove_all(home_ + "/copydir");
      fs::remove_all(home_ + "/moved");
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(snapshot(), before);
  for (std::string n : {"copied", "copydir", "moved", ".trash"}) {
    std::string p = home_ + "/" + n;
    if (fs::is_regular_file(fs::symlink_status(p))) {
      EXPECT_NE(slurp(p), secret) << p;
    }
    if (!fs::is_directory(fs::symlink_status(p))) continue;
    for (auto& e : fs::recursive_directory_iterator(p)) {
      if (e.is_regular_file()) {
        EXPECT_NE(slurp(e.path()), secret) << e.path();
      }
    }
  }
}

}  // namespace
}  // namespace quillmar::files

// The test binary is also the fileop child: Run starts /proc/self/exe with "fileop HOME". Two
// homes are probes: "envprobe" reports the child's environment, "sleeper" never answers.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fileop") {
    std::string home = argv[2];
    if (home.ends_with("/sleeper")) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return 0;
    }
    if (home.ends_with("/flood")) {
      std::cout << "{\"content\":\"" << std::string(64 << 20, 'a') << "\"}\n";
      return 0;
    }
    if (home.ends_with("/escaper")) {
      if (::fork() == 0) {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "52.75", nullptr);
        ::_exit(127);
      }
      return 3;
    }
    if (home.ends_with("/ptracer")) {
      std::ostringstream answer;
      quillmar::files::ChildMain(home, std::cin, answer);
      const pid_t target = ::getpid();
      const pid_t tracer = ::fork();
      if (tracer == 0) ::_exit(::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 0 : errno);
      int status = 0;
      ::waitpid(tracer, &status, 0);
      const int e = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      quillmar::files::Response resp;
      resp.Content = e == 0 ? "attached" : std::string("attach: ") + std::strerror(e);
      std::cout << quillmar::json::encode(resp) << "\n";
      return 0;
    }
    if (home.ends_with("/envprobe")) {
      std::string env = "env=";
      for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "|";
      char cwd[4096];
      uid_t r, e, s;
      gid_t gr, ge, gs;
      ::getresuid(&r, &e, &s);
      ::getresgid(&gr, &ge, &gs);
      std::string caps;
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("CapEff:")) caps = quillmar::base::trim_space(line.substr(7));
      }
      quillmar::files::Response resp;
      resp.Content =
          fmt::format("{}\ncwd={}\nids={} {} {} {}\ngroups={}\ncaps={}", env,
                      ::getcwd(cwd, sizeof cwd), r, e, gr, ge, ::getgroups(0, nullptr), caps);
      std::cout << quillmar::json::encode(resp) << "\n";
      return 0;
    }
    quillmar::files::ChildMain(home, std::cin, std::cout);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
