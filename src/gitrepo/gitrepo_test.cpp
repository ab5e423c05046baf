// Git repositories: the checks and readers on their own, then the manager for real: git as a caged
// test account against a git daemon on the loopback address, and deployments inside the cage with
// the built launcher.
#include "gitrepo/gitrepo.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "execx/spawn.h"
#include "testing/ids.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "userexec/test_node.h"

namespace quillmar::gitrepo {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using userexec::testing::AccountOf;
using userexec::testing::TestAccount;
using userexec::testing::WithNode;

const int kAlice = quillmar::testing::free_id();  // caged
const int kBob = quillmar::testing::free_id();    // not caged
const TestAccount kAliceAcct{"alice", kAlice, true};
const TestAccount kBobAcct{"bob", kBob, false};
const auto kCtx = base::Context::background();

TEST(Checks, RelPath) {
  EXPECT_EQ(*RelPath("  /site/ "), "site");
  for (std::string ok : std::vector<std::string>{"tmp/x", "x/tmp", "my site", "a/b.c/@d+e"}) {
    auto r = RelPath(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, ok);
  }
  for (std::string bad : std::vector<std::string>{".", "..", "a/../b", "./a", "a//b", "", "-x",
                                                  "a\tb", "a;b", std::string(256, 'a')}) {
    auto r = RelPath(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("invalid repository path \""));
  }
  for (std::string reserved : std::vector<std::string>{".git", "x/.ssh/y", "tmp", "a/.git"}) {
    auto r = RelPath(reserved);
    ASSERT_FALSE(r.ok()) << reserved;
    EXPECT_EQ(r.error().message(), fmt::format("\"{}\" cannot be used for a repository", reserved));
  }
}

TEST(Checks, CloneURLAndBranch) {
  for (std::string ok : std::vector<std::string>{
           "https://git.example.com/u/r.git", "ssh://git@host:2222/u/r.git",
           "git://127.0.0.1:9418/r.git", "git@host.example:u/r.git", "https://user:pw@host/r"}) {
    EXPECT_TRUE(ValidCloneURL(ok).ok()) << ok;
  }
  for (std::string bad :
       std::vector<std::string>{"/srv/repo.git", "file:///srv/repo.git", "ext::sh -c touch% /tmp/x",
                                "ftp://host/r", "-uhttps://host/r", "--upload-pack=touch /tmp/x",
                                "https://host/r;x y", "https://" + std::string(993, 'a')}) {
    auto r = ValidCloneURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              "enter a clone URL such as https://git.example.com/user/repo.git or "
              "git@git.example.com:user/repo.git");
  }
  for (std::string ok : std::vector<std::string>{"feature/x", "release-1.2", "main"})
    EXPECT_TRUE(ValidBranch(ok).ok());
  for (std::string bad : std::vector<std::string>{"-x", "--orphan", "a..b", "x.lock", "x/", "",
                                                  "a b", "a:b", std::string(201, 'a')}) {
    auto r = ValidBranch(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("invalid branch name \"{}\"", bad));
  }
}

TEST(Deployment, Tasks) {
  struct Case {
    std::string text;
    std::vector<std::string> tasks;
    std::string err;
  };
  std::string many = "deployment:\n  tasks:\n";
  for (int i = 0; i < 200; ++i) many += fmt::format("    - echo {}\n", i);
  const std::vector<Case> cases = {
      {"---\n# c\ndeployment:\r\n  tasks:\r\n    - export D=/home/a/public_html/\r\n"
       "    - \"/bin/cp index.html $D\"\n    - 'x'\n    - \"a'\n      continued: deeper\n"
       "    - last  \nother:\n  tasks:\n    - never\n",
       {"export D=/home/a/public_html/", "/bin/cp index.html $D", "x", "\"a'", "last"},
       ""},
      {"deployment:\n  tasks: [echo a, echo b]\n", {}, ".cpanel.yml has no deployment.tasks"},
      {"deployment:\n  tasks:\n    - a\n      - b\n",
       {},
       ".cpanel.yml: unexpected indentation in deployment.tasks"},
      {"deployment:\n  tasks:\n    - a\n  other: x\n    - b\n", {"a"}, ""},
      {"deployment:\n\ttasks:\n    - a\n", {}, ".cpanel.yml has no deployment.tasks"},
      {"deployment:\n  tasks:\n  # note\n  - \"\"\n  - '\"'\n  - '\n", {"", "\"", "'"}, ""},
      {"", {}, ".cpanel.yml has no deployment.tasks"},
      {many, {}, ""},
      {many + "    - echo 200\n", {}, ".cpanel.yml has too many tasks"},
  };
  for (const auto& c : cases) {
    auto r = Tasks(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    } else if (c.text == many) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), 200u);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << r.error().message();
      EXPECT_EQ(*r, c.tasks);
    }
  }
}

TEST(Status, ParseProbeOutput) {
  const std::string out =
      "noise\x1e"
      "web\nok\nmain\nhttps://bob:secret@host/r.git\n"
      "abc\tBob B\tbob@x\t1700000000\tfix:\tthe thing\n 3\nmain dev \nyes\n"
      "\x1e"
      "bare\nok\n(detached)\ngit@host:u/r.git\nabc\tA\tB\n0\n\nno\n"
      "\x1e"
      "gone\nmissing\n\x1e"
      "sub\nnot_repo\n";
  auto infos = internal::parseStatus(out);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(json::encode(infos[0]),
            R"({"path":"web","state":"ok","branch":"main","branches":["main","dev"],)"
            R"("remote":"https://***@host/r.git","commit":"abc","author":"Bob B",)"
            R"("email":"bob@x","date":1700000000,"message":"fix:\tthe thing","changes":3,)"
            R"("deployable":true})");
  EXPECT_EQ(json::encode(infos[1]),
            R"x({"path":"bare","state":"ok","branch":"(detached)","remote":"git@host:u/r.git",)x"
            R"x("changes":0,"deployable":false})x");
  EXPECT_EQ(json::encode(infos[2]),
            R"({"path":"gone","state":"missing","changes":0,"deployable":false})");
  EXPECT_EQ(infos[3].State, "not_repo");
  // A user part that is no valid UTF-8 hides its password all the same.
  auto latin1 = internal::parseStatus(
      "\x1eweb\nok\nmain\nhttps://b\xe9\xe9:s3cret@host/r.git\nabc\tB\tb@x\t1\tm\n0\nmain\nno\n");
  ASSERT_EQ(latin1.size(), 1u);
  EXPECT_EQ(latin1[0].Remote, "https://***@host/r.git");
  EXPECT_EQ(internal::lastLine("  a\nb  \n\n", base::Error("x")), "b");
  EXPECT_EQ(internal::lastLine(" \n", base::Error("exit status 1")), "exit status 1");
}

// Nothing runs for an empty list, a bad path, or the deployment of an account outside the cage.
TEST(Manager, RefusalsRunNothing) {
  quillmar::testing::RecordingRunner run;
  const Manager bob(AccountOf(kBobAcct), run);
  auto none = bob.Status(kCtx, {});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_FALSE(bob.Status(kCtx, {"ok", "../x"}).ok());
  EXPECT_EQ(bob.Create(kCtx, "r", "file:///srv/r.git", "").error().message(),
            "enter a clone URL such as https://git.example.com/user/repo.git or "
            "git@git.example.com:user/repo.git");
  EXPECT_EQ(bob.Create(kCtx, "r", "git://h/r.git", "--orphan").error().message(),
            "invalid branch name \"--orphan\"");
  EXPECT_EQ(bob.Checkout(kCtx, "r", "a..b").error().message(), "invalid branch name \"a..b\"");
  auto refused = bob.Deploy(kCtx, "r", "not yaml");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(),
            "deployment runs commands and is available only for accounts in the cage");
  EXPECT_THAT(run.argv_lines(), IsEmpty());
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// git as root on the source side, with a fixed identity.
bool gitRoot(std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "/usr/bin/git",           "-c", "user.name=Source", "-c", "user.email=src@example.com", "-c",
      "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return must_run(argv);
}

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

uid_t ownerOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

// A source repository with a main and a feature branch, served by git daemon on the loopback
// address; the body gets its URL.
void withServedRepo(const std::function<void(const std::string& url)>& body) {
  WithNode({kAliceAcct, kBobAcct}, [&] {
    const std::string work = "/var/lib/gitsrc/work";
    fs::create_directories(work);
    writeFile(work + "/index.html", "v1\n");
    writeFile(work + "/.cpanel.yml",
              "---\ndeployment:\n  tasks:\n    - export DEPLOYPATH=$HOME/public_html/\n"
              "    - /bin/mkdir -p $DEPLOYPATH\n    - /bin/cp index.html $DEPLOYPATH\n"
              "    - id -u > $HOME/deployed-by\n");
    if (!gitRoot({"init", "-q", work}) || !gitRoot({"-C", work, "add", "-A"}) ||
        !gitRoot({"-C", work, "commit", "-q", "-m", "first"}) ||
        !gitRoot({"-C", work, "branch", "feature"}) ||
        !gitRoot({"clone", "-q", "--bare", work, "/var/lib/gitsrc/site.git"})) {
      return;
    }
    const int port = freePort();
    execx::Spawn d;
    d.Path = "/usr/bin/git";
    d.Argv = {"/usr/bin/git",
              "daemon",
              "--reuseaddr",
              "--export-all",
              "--base-path=/var/lib/gitsrc",
              "--listen=127.0.0.1",
              fmt::format("--port={}", port),
              "/var/lib/gitsrc"};
    d.Env = {"PATH=/usr/bin:/bin"};
    auto daemon = execx::Process::Start(d);
    ASSERT_TRUE(daemon.ok()) << daemon.error().message();
    const std::string url = fmt::format("git://127.0.0.1:{}/site.git", port);
    for (int i = 0; i < 100; ++i) {
      execx::Spawn probe;
      probe.Path = "/usr/bin/git";
      probe.Argv = {"/usr/bin/git", "ls-remote", url};
      execx::Collected c;
      if (execx::RunPiped(kCtx, probe, {}, c).ok() && c.Status.ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    body(url);
    daemon->KillGroup();
    (void)daemon->Wait();
  });
}

TEST(Manager, CloneStatusPullCheckoutAndDeployInTheCage) {
  withServedRepo([](const std::string& url) {
    execx::OS os;
    const Manager m(AccountOf(kAliceAcct), os);
    ASSERT_TRUE(m.Create(kCtx, "/site/", url, "").ok());
    EXPECT_EQ(ownerOf("/home/alice/site/index.html"), static_cast<uid_t>(kAlice));
    auto failed = m.Create(kCtx, "other", "git://127.0.0.1:1/none.git", "");
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("clone failed: "));
    ASSERT_TRUE(m.Create(kCtx, "empty", "", "ignored").ok());
    EXPECT_THAT(read_file("/home/alice/empty/.git/config"),
                HasSubstr("denyCurrentBranch = updateInstead"));
    EXPECT_THAT(read_file("/home/alice/site/.git/config"),
                HasSubstr("denyCurrentBranch = updateInstead"));
    fs::create_directories("/home/alice/site/sub");

    auto infos = m.Status(kCtx, {"site", "empty", "gone", "site/sub"});
    ASSERT_TRUE(infos.ok()) << infos.error().message();
    ASSERT_EQ(infos->size(), 4u);
    const Info& site = (*infos)[0];
    EXPECT_EQ(site.State, "ok");
    EXPECT_EQ(site.Branch, "main");
    EXPECT_THAT(site.Branches, ElementsAre("main"));
    EXPECT_EQ(site.Remote, url);
    EXPECT_EQ(site.Author, "Source");
    EXPECT_EQ(site.Message, "first");
    EXPECT_EQ(site.Commit.size(), 40u);
    EXPECT_TRUE(site.Deployable);
    EXPECT_EQ(json::encode((*infos)[1]),
              R"({"path":"empty","state":"ok","branch":"main","changes":0,"deployable":false})");
    EXPECT_EQ((*infos)[2].State, "missing");
    EXPECT_EQ((*infos)[3].State, "not_repo");

    // A new commit upstream arrives with a pull; then the other branch is checked out.
    writeFile("/var/lib/gitsrc/work/index.html", "v2\n");
    ASSERT_TRUE(gitRoot({"-C", "/var/lib/gitsrc/work", "commit", "-q", "-am", "second"}));
    ASSERT_TRUE(
        gitRoot({"-C", "/var/lib/gitsrc/work", "push", "-q", "/var/lib/gitsrc/site.git", "main"}));
    auto [pulled, pull_err] = m.Pull(kCtx, "site");
    ASSERT_FALSE(pull_err) << pull_err->message();
    EXPECT_THAT(pulled, HasSubstr("index.html"));
    EXPECT_EQ(read_file("/home/alice/site/index.html"), "v2\n");
    ASSERT_TRUE(m.Checkout(kCtx, "site", "feature").ok());
    EXPECT_EQ(read_file("/home/alice/site/index.html"), "v1\n");
    EXPECT_THAT(m.Checkout(kCtx, "site", "nope").error().message(), HasSubstr("nope"));

    // The deployment runs as the account inside its cage.
    auto [out, err] = m.Deploy(kCtx, "site", read_file("/home/alice/site/.cpanel.yml"));
    ASSERT_FALSE(err) << err->message() << "\n" << out;
    EXPECT_EQ(read_file("/home/alice/public_html/index.html"), "v1\n");
    EXPECT_EQ(ownerOf("/home/alice/public_html/index.html"), static_cast<uid_t>(kAlice));
    EXPECT_EQ(read_file("/home/alice/deployed-by"), fmt::format("{}\n", kAlice));

    // The third task fails: no later task runs, and the error ends with the last line, which
    // is standard error's.
    auto [failed_out, failed_err] = m.Deploy(
        kCtx, "site",
        "deployment:\n  tasks:\n    - echo one\n    - echo two >&2\n    - ls /nonexistent\n"
        "    - touch $HOME/never\n");
    ASSERT_TRUE(failed_err);
    EXPECT_THAT(failed_out, ::testing::StartsWith("one\n\ntwo\nls: cannot access"));
    EXPECT_EQ(failed_err->message(),
              "deployment failed: ls: cannot access '/nonexistent': No such file or directory");
    EXPECT_FALSE(fs::exists("/home/alice/never"));
    // A long output keeps its last 20000 bytes.
    auto [long_out, long_err] =
        m.Deploy(kCtx, "site",
                 "deployment:\n  tasks:\n    - head -c 30000 /dev/zero | tr '\\0' x; echo END\n");
    ASSERT_FALSE(long_err);
    EXPECT_EQ(long_out, "\u2026" + std::string(19997, 'x') + "END");
  });
}

// Hooks of a repository never run, and the local transports stay closed even where a cloned
// repository names them.
TEST(Manager, NoHooksAndNoLocalTransports) {
  withServedRepo([](const std::string& url) {
    execx::OS os;
    const Manager m(AccountOf(kAliceAcct), os);
    ASSERT_TRUE(m.Create(kCtx, "site", url, "").ok());
    writeFile("/home/alice/site/.git/hooks/post-checkout", "#!/bin/sh\ntouch $HOME/hooked\n");
    ASSERT_EQ(::chmod("/home/alice/site/.git/hooks/post-checkout", 0755), 0);
    ASSERT_TRUE(m.Checkout(kCtx, "site", "feature").ok());
    EXPECT_FALSE(fs::exists("/home/alice/hooked"));
    // The account points its origin at a local path: the pull refuses the transport.
    ASSERT_TRUE(must_run({"/usr/bin/git", "config", "--file", "/home/alice/site/.git/config",
                          "remote.origin.url", "/var/lib/gitsrc/site.git"}));
    auto [out, err] = m.Pull(kCtx, "site");
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), HasSubstr("transport 'file' not allowed"));
  });
}

}  // namespace
}  // namespace quillmar::gitrepo
