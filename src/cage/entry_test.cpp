// The built launcher, run for real as root and as test accounts, inside a private mount namespace
// over copies of /etc and fresh /home, /run, /var/lib, /usr/local and /opt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/json.h"
#include "cage/enter.h"
#include "execx/spawn.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"

namespace quillmar::cage {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;

const int kEntryAlice = quillmar::testing::free_id();  // caged, shell access
const int kBob = quillmar::testing::free_id();         // caged, SFTP only
const int kCarol = quillmar::testing::free_id();       // not caged
constexpr const char* kLauncher = "/usr/local/sbin/quillmar-cage";

std::string builtLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

void writeFile(const std::string& path, std::string_view content, mode_t mode, uid_t uid = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

void ownedDir(const std::string& path, uid_t uid, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the installed launcher under the name argv0 as uid (its own group), with exactly env.
// extra: descriptors the caller holds open as 3, 4, ….
Outcome launch(const std::string& argv0, std::vector<std::string> args, int uid = 0,
               std::vector<std::string> env = {}, std::string_view input = {},
               std::vector<int> extra = {}) {
  execx::Spawn s;
  s.ExtraFiles = std::move(extra);
  s.Path = kLauncher;
  s.Argv = {argv0};
  s.Argv.insert(s.Argv.end(), args.begin(), args.end());
  s.Env = std::move(env);
  s.UID = uid;
  execx::Collected c;
  auto ctx = base::Context::background().with_timeout(std::chrono::seconds(60));
  auto r = execx::RunPiped(ctx, s, {.Input = input, .KillGroupOnExit = true}, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return {c.Stdout, c.Stderr, c.Status.Signal ? -c.Status.Signal : c.Status.Code};
}

// The machine of a cage test: the launcher installed set-user-id root with its links, three
// accounts, and a cage.json for alice and bob.
void withNode(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string built = builtLauncher();
  ASSERT_TRUE(fs::exists(built)) << built;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local", "/opt"}, .keep = {"/etc"}},
      [&] {
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, kLauncher);
        ASSERT_EQ(::chmod(kLauncher, 04755), 0);
        for (const char* link : {"quillmar-cage-shell", "quillmar-lsphp83", "quillmar-lsphp100"}) {
          fs::create_symlink("quillmar-cage", fmt::format("/usr/local/sbin/{}", link));
        }
        for (auto [name, id] :
             {std::pair{"alice", kEntryAlice}, {"bob", kBob}, {"carol", kCarol}}) {
          std::string ids = std::to_string(id);
          if (!must_run({"/usr/sbin/groupadd", "-g", ids, name}) ||
              !must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d",
                         fmt::format("/home/{}", name), "-s", "/bin/bash", name})) {
            return;
          }
          ownedDir(fmt::format("/home/{}", name), id, 0711);
          ownedDir(fmt::format("/home/{}/tmp", name), id, 01777);
        }
        writeFile("/etc/quillmar/cage.json",
                  fmt::format(R"({{
  "users": {{
    "alice": {{"uid": {0}, "gid": {0}, "home": "/home/alice", "shell": true}},
    "bob": {{"uid": {1}, "gid": {1}, "home": "/home/bob", "shell": false}}
  }}
}}
)",
                              kEntryAlice, kBob),
                  0600);
        if (::testing::Test::HasFatalFailure()) return;
        body();
      });
}

TEST(Entry, RunInsideTheCage) {
  withNode([] {
    Outcome id = launch("quillmar-cage", {"run", "alice", "--", "id", "-u"});
    EXPECT_EQ(id.out, fmt::format("{}\n", kEntryAlice)) << id.err;
    EXPECT_EQ(id.status, 0);

    const char* script = R"SH(
      echo "home: $(ls /home | tr '\n' ' ')"
      echo "pwd: $(pwd)"
      for p in /etc/shadow /etc/gshadow /etc/quillmar /root /var/lib/quillmar; do
        test -e $p && echo "present: $p"
      done
      cat /etc/passwd
      touch /usr/x 2>&1 | sed 's/.*: //'
      touch /etc/x 2>&1 | sed 's/.*: //'
      echo "procs: $(stat -c %u /proc/[0-9]* 2>/dev/null | sort -u | tr '\n' ' ')"
      echo ok > /home/alice/f && echo ok > /tmp/f && echo ok > /dev/shm/f && echo writable
      echo "groups: $(id -G) nnp: $(grep NoNewPrivs /proc/self/status | tr -d '\t')"
    )SH";
    Outcome r = launch("quillmar-cage", {"run", "alice", "--", "/bin/sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "home: alice \npwd: /home/alice\n"
              "root:x:0:0:root:/root:/sbin/nologin\n"
              "nobody:x:65534:65534:Kernel Overflow User:/:/sbin/nologin\n" +
                  fmt::format("alice:x:{0}:{0}::/home/alice:/bin/bash\n"
                              "Read-only file system\nRead-only file system\n"
                              "procs: {0} \nwritable\ngroups: {0} nnp: NoNewPrivs:1\n",
                              kEntryAlice));
    EXPECT_EQ(read_file("/home/alice/tmp/f"), "ok\n");
  });
}

TEST(Entry, CallerEnvironmentIsFiltered) {
  withNode([] {
    const std::vector<std::string> env = {"LC_ALL=C",
                                          "SSH_CLIENT=1.2.3.4 5 22",
                                          "LD_PRELOAD=/home/alice/x.so",
                                          "PATH=/home/alice/bin",
                                          "TERM=xterm",
                                          "HOME=/root",
                                          "BASH_ENV=/home/alice/x"};
    const std::string want =
        "HOME=/home/alice\nUSER=alice\nLOGNAME=alice\nSHELL=/bin/bash\n"
        "PATH=/usr/local/bin:/usr/bin:/bin\nTMPDIR=/tmp\nLC_ALL=C\nSSH_CLIENT=1.2.3.4 5 22\n"
        "TERM=xterm\n";
    Outcome root = launch("quillmar-cage", {"run", "alice", "--", "env"}, 0, env);
    EXPECT_EQ(root.out, want) << root.err;
    // bash adds PWD, SHLVL and _ and orders the rest its own way.
    Outcome shell = launch("quillmar-cage-shell", {"-c", "/usr/bin/env"}, kEntryAlice, env);
    auto sorted = [](std::string text) {
      std::vector<std::string> lines;
      for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
        lines.push_back(text.substr(0, nl));
      }
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    EXPECT_EQ(sorted(shell.out), sorted(want + "PWD=/home/alice\nSHLVL=0\n_=/usr/bin/env\n"))
        << shell.err;
  });
}

TEST(Entry, Refusals) {
  withNode([] {
    struct Case {
      std::string argv0;
      std::vector<std::string> args;
      int uid;
      std::string err;
    };
    const std::string usage = "usage: quillmar-cage run USER [--fpm XY] -- CMD [ARGS]";
    const Case cases[] = {
        {"quillmar-cage", {}, 0, usage},
        {"quillmar-cage", {"RUN", "alice", "--", "id"}, 0, usage},
        {"sendmailx", {}, 0, usage},
        {"quillmar-cage", {"run", "alice", "--"}, 0, usage},
        {"quillmar-cage", {"run", "alice", "ls", "-la"}, 0, "missing -- before the command"},
        {"quillmar-cage", {"run", "alice", "--fpm", "8.3"}, 0, "invalid PHP version \"8.3\""},
        {"quillmar-cage", {"run", "carol", "--", "id"}, 0, "carol is not caged"},
        {"quillmar-cage", {"run", "alice", "--", "id"}, kEntryAlice, "run is for root only"},
        {"quillmar-cage", {"app", "alice", "app-1"}, kEntryAlice, "app is for root only"},
        {"quillmar-cage",
         {"run", "alice", "--", "no-such-program"},
         0,
         "exec /usr/bin/no-such-program: no such file or directory"},
        {"-quillmar-cage-shell", {}, 999, "not available for system users"},
        {"-quillmar-cage-shell", {}, 0, "not available for system users"},
        {"quillmar-cage-shell", {}, 4242, "unknown uid 4242"},
        {"-quillmar-cage-shell", {}, kCarol, "shell access is not available for this account"},
        {"quillmar-cage-shell", {"-c"}, kEntryAlice, "unsupported arguments"},
        {"quillmar-cage-shell", {"-l"}, kEntryAlice, "unsupported arguments"},
        {"quillmar-lsphp100", {}, kEntryAlice, "invalid PHP version \"100\""},
        {"quillmar-lsphp", {}, kEntryAlice, "invalid PHP version \"\""},
        {"quillmar-lsphp83", {}, 999, "not available for system users"},
    };
    for (const auto& c : cases) {
      Outcome r = launch(c.argv0, c.args, c.uid);
      EXPECT_EQ(r.err, "quillmar-cage: " + c.err + "\n") << c.argv0 << " " << c.args.size();
      EXPECT_EQ(r.status, 126) << c.argv0;
      EXPECT_EQ(r.out, "");
    }

    // The account's directories are bound only when they are its own and not links.
    fs::rename("/home/alice/tmp", "/home/alice/tmp.real");
    fs::create_symlink("/etc", "/home/alice/tmp");
    Outcome link = launch("quillmar-cage", {"run", "alice", "--", "id"});
    EXPECT_EQ(link.err, "quillmar-cage: cage alice: /tmp: open /home/alice/tmp: not a directory\n");
    EXPECT_EQ(link.status, 126);
    fs::remove("/home/alice/tmp");
    Outcome missing = launch("quillmar-cage", {"run", "alice", "--", "id"});
    EXPECT_EQ(missing.err,
              "quillmar-cage: cage alice: /tmp: open /home/alice/tmp: no such file or directory\n");
    fs::rename("/home/alice/tmp.real", "/home/alice/tmp");
    ASSERT_EQ(::chown("/home/alice", 0, 0), 0);
    Outcome owner = launch("-quillmar-cage-shell", {}, kEntryAlice);
    EXPECT_EQ(owner.err,
              fmt::format(
                  "quillmar-cage: cage alice: /home/alice: /home/alice is owned by uid 0, not {}\n",
                  kEntryAlice));
    ASSERT_EQ(::chown("/home/alice", kEntryAlice, kEntryAlice), 0);

    // An entry that names another uid than the caller's.
    writeFile("/etc/quillmar/cage.json",
              R"({"users": {"alice": {"uid": 1005, "gid": 1005, "home": "/home/alice"}}})", 0600);
    Outcome other = launch("-quillmar-cage-shell", {}, kEntryAlice);
    EXPECT_EQ(other.err, fmt::format("quillmar-cage: cage entry for alice does not match uid {}\n",
                                     kEntryAlice));
  });
}

TEST(Entry, DropPrivilegesToRootIsRefused) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  // In a child: the attempt changes the ids of the process that makes it.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = DropPrivileges(0, 0);
    ::_exit(!r.ok() && r.error().message() == "privileges were not dropped" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Entry, LoginShellAndSFTP) {
  withNode([] {
    Outcome login = launch("-quillmar-cage-shell", {}, kEntryAlice, {"TERM=dumb"},
                           "echo \"$0 $(pwd) $(id -u)\"\n");
    EXPECT_EQ(login.out, fmt::format("-bash /home/alice {}\n", kEntryAlice)) << login.err;
    EXPECT_EQ(login.status, 0);
    Outcome plain = launch("/usr/local/sbin/quillmar-cage-shell", {}, kEntryAlice, {}, "echo $0\n");
    EXPECT_EQ(plain.out, "bash\n") << plain.err;

    const std::string sftp_only =
        "quillmar-cage: this hosting plan allows SFTP only (no SSH shell)\n";
    const std::vector<std::string> ssh = {"SSH_CONNECTION=1.2.3.4 5 6.7.8.9 22"};
    struct Case {
      std::vector<std::string> args;
      std::vector<std::string> env;
      std::string out, err;
      int status;
    };
    const Case cases[] = {
        {{}, ssh, "", sftp_only, 126},
        {{}, {}, "", sftp_only, 126},
        {{"-c", "echo hi"}, ssh, "", sftp_only, 126},
        {{"-c", "sftp-server"}, ssh, "", sftp_only, 126},
        {{"-c", "echo cron $(id -u)"}, {}, fmt::format("cron {}\n", kBob), "", 0},
    };
    for (const auto& c : cases) {
      Outcome r = launch("quillmar-cage-shell", c.args, kBob, c.env);
      EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[1]);
      EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "" : c.args[1]);
      EXPECT_EQ(r.status, c.status);
    }

    // Debian's sftp-server answers SSH_FXP_INIT with SSH_FXP_VERSION inside the cage, whichever
    // server name the client asked for.
    const std::string init("\0\0\0\5\1\0\0\0\3", 9);
    for (const char* command : {"/usr/lib/openssh/sftp-server -l INFO", "internal-sftp",
                                "/usr/libexec/openssh/sftp-server"}) {
      // The server ends at the end of its input: keep it open until the answer is there.
      int in[2], out[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      base::unique_fd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
      execx::Spawn s;
      s.Path = kLauncher;
      s.Argv = {"quillmar-cage-shell", "-c", command};
      s.Env = ssh;
      s.UID = kBob;
      s.Stdin = in_r.get();
      s.Stdout = out_w.get();
      auto p = execx::Process::Start(s);
      ASSERT_TRUE(p.ok()) << p.error().message();
      in_r.reset();
      out_w.reset();
      ASSERT_TRUE(base::write_all(in_w.get(), init).ok());
      char answer[5] = {};
      size_t got = 0;
      for (ssize_t n; got < sizeof answer &&
                      (n = ::read(out_r.get(), answer + got, sizeof answer - got)) > 0;) {
        got += static_cast<size_t>(n);
      }
      in_w.reset();
      auto status = p->Wait();
      ASSERT_EQ(got, sizeof answer) << command;
      EXPECT_EQ(answer[4], '\2') << command;  // SSH_FXP_VERSION
      EXPECT_TRUE(status.ok() && status->ok()) << command;
    }
  });
}

TEST(Entry, LiteSpeedPHP) {
  withNode([] {
    writeFile("/usr/local/lsws/lsphp83/bin/lsphp",
              "#!/bin/sh\necho \"$0 $* uid=$(id -u) groups=$(id -G) pwd=$(pwd)\"\n"
              "test -e /etc/quillmar && echo host\ntr '\\0' '\\n' < /proc/$$/environ\n",
              0755);
    fs::create_directories("/etc/quillmar/php-ini/alice");
    const std::vector<std::string> env = {"PHP_INI_SCAN_DIR=/old", "LSAPI_CHILDREN=5"};
    Outcome caged = launch("quillmar-lsphp83", {"-b", "x"}, kEntryAlice, env);
    EXPECT_EQ(caged.status, 0) << caged.err;
    EXPECT_EQ(caged.out,
              fmt::format("/usr/local/lsws/lsphp83/bin/lsphp -b x uid={0} groups={0} pwd=/\n"
                          "LSAPI_CHILDREN=5\nPHP_INI_SCAN_DIR=/usr/local/lsws/lsphp83/etc/php.d:"
                          "/etc/quillmar-php.d\n",
                          kEntryAlice));
    // Without an ini directory the environment passes unchanged.
    Outcome bob = launch("quillmar-lsphp83", {}, kBob, env);
    EXPECT_EQ(bob.out, fmt::format("/usr/local/lsws/lsphp83/bin/lsphp  uid={0} groups={0} pwd=/\n"
                                   "PHP_INI_SCAN_DIR=/old\nLSAPI_CHILDREN=5\n",
                                   kBob))
        << bob.err;
    // An uncaged account runs on the host, as itself only.
    Outcome carol = launch("quillmar-lsphp83", {}, kCarol, env);
    EXPECT_EQ(carol.out.substr(0, carol.out.find('\n') + 1),
              fmt::format("/usr/local/lsws/lsphp83/bin/lsphp  uid={0} groups={0} pwd=", kCarol) +
                  fs::current_path().string() + "\n")
        << carol.err;
    EXPECT_NE(carol.out.find("\nhost\n"), std::string::npos);
  });
}

TEST(Entry, RunPHPFPM) {
  withNode([] {
    writeFile("/opt/remi/php83/root/usr/sbin/php-fpm",
              "#!/bin/sh\necho \"$0 $*\"; id -u; cat /etc/quillmar-fpm/php83.conf; ls -ld "
              "/run/php-fpm | cut -d' ' -f3\n",
              0755);
    writeFile("/etc/quillmar/fpm/alice/php83.conf", "[alice]\n", 0644);
    ownedDir("/run/quillmar-fpm/alice", kEntryAlice, 0750);
    Outcome r = launch("quillmar-cage", {"run", "alice", "--fpm", "83", "--", "ignored"});
    EXPECT_EQ(r.out, "/opt/remi/php83/root/usr/sbin/php-fpm --nodaemonize --fpm-config " +
                         fmt::format("/etc/quillmar-fpm/php83.conf\n{}\n[alice]\n"
                                     "alice\n",
                                     kEntryAlice))
        << r.err;
    EXPECT_EQ(r.status, 0);
  });
}

// Writes the launch spec of alice's app-1 with the given members after "user".
std::string spec(const std::string& user, int uid, const std::string& rest) {
  return fmt::format(R"({{"user": "{}", "uid": {}, "home": "/home/{}", {}}})", user, uid, user,
                     rest);
}

// A caller's open descriptors stay with the launcher: one on the host's root, as 7, would lead
// out of the cage.
TEST(Entry, InheritedDescriptorsDoNotReachThePrograms) {
  withNode([] {
    base::unique_fd null(::open("/dev/null", O_RDONLY));
    base::unique_fd root(::open("/", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(null && root);
    const std::vector<int> extra = {null.get(), null.get(), null.get(), null.get(), root.get()};
    // Run with $$ as the program itself: its own descriptors, and what the one on / shows.
    const std::string probe =
        "for f in 3 4 5 6 7 8; do test -e /proc/$$/fd/$f && "
        "echo \"fd $f: $(ls /proc/$$/fd/$f/ | tr '\\n' ' ')\"; done; echo checked";
    writeFile("/usr/local/lsws/lsphp83/bin/lsphp", "#!/bin/sh\n" + probe + "\n", 0755);
    writeFile(
        "/etc/quillmar/apps/alice/app-1.json",
        spec("alice", kEntryAlice,
             fmt::format(R"("argv": ["/bin/sh", "-c", {}], "cwd": "/")", json::encode(probe))),
        0600);
    writeFile(
        "/etc/quillmar/apps/carol/app-1.json",
        spec("carol", kCarol,
             fmt::format(R"("argv": ["/bin/sh", "-c", {}], "cwd": "/")", json::encode(probe))),
        0600);
    struct Case {
      std::string argv0;
      std::vector<std::string> args;
      int uid;
    };
    const Case cases[] = {
        {"quillmar-cage", {"run", "alice", "--", "/bin/sh", "-c", probe}, 0},
        {"quillmar-cage-shell", {"-c", probe}, kEntryAlice},
        {"quillmar-lsphp83", {}, kEntryAlice},
        {"quillmar-cage", {"app", "alice", "app-1"}, 0},
        {"quillmar-cage", {"app", "carol", "app-1"}, 0},
    };
    for (const auto& c : cases) {
      Outcome r = launch(c.argv0, c.args, c.uid, {}, {}, extra);
      EXPECT_EQ(r.out, "checked\n") << c.argv0 << " " << c.args.size() << " " << r.err;
      EXPECT_EQ(r.status, 0) << c.argv0;
    }
  });
}

// The options of each mount point, from this thread's /proc/thread-self/mountinfo (or a cage's
// text of its own).
std::map<std::string, std::set<std::string>> mountOptions(std::string text = {}) {
  if (text.empty()) text = read_file("/proc/thread-self/mountinfo");
  std::map<std::string, std::set<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, options;
    f >> id >> parent >> dev >> root >> point >> options;
    std::set<std::string> set;
    std::istringstream o(options);
    for (std::string one; std::getline(o, one, ',');) set.insert(one);
    out[point] = set;
  }
  return out;
}

// A file system mounted beneath a bound tree (a separate /usr/local) is as read-only, set-id free
// and device free in the cage as the tree.
TEST(Entry, MountsBeneathABoundTreeAreRestrictedToo) {
  withNode([] {
    // /usr/local is a file system of its own here, writable, set-id and devices allowed.
    ASSERT_EQ(::mknod("/usr/local/zero", S_IFCHR | 0666, ::makedev(1, 5)), 0);
    Outcome r = launch("quillmar-cage", {"run", "alice", "--", "/bin/sh", "-c",
                                         "touch /usr/local/x 2>&1 | sed 's/.*: //'; "
                                         "head -c1 /usr/local/zero 2>&1 | sed 's/.*: //'; "
                                         "cat /proc/self/mountinfo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Read-only file system\nPermission denied\n")) << r.out;
    auto options = mountOptions(r.out.substr(r.out.find("denied\n") + 7));
    ASSERT_TRUE(options.count("/usr/local")) << r.out;
    for (const char* want : {"ro", "nosuid", "nodev"}) {
      EXPECT_TRUE(options["/usr/local"].count(want)) << want;
    }
    EXPECT_FALSE(fs::exists("/usr/local/x"));
  });
}

// Binds restrict every mount of the tree, by mount_setattr(2) and by the walk over mountinfo that
// stands in for it on older kernels; each mount keeps the flags of its own (noexec here).
TEST(Entry, BindsRestrictEveryMountBeneath) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::TempDir dir;
  quillmar::testing::InMountNamespace({}, [&] {
    const std::string src = dir.sub("src");
    fs::create_directories(src + "/sub");
    ASSERT_EQ(::mount("tmpfs", (src + "/sub").c_str(), "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories(src + "/sub/deep");
    ASSERT_EQ(::mount("tmpfs", (src + "/sub/deep").c_str(), "tmpfs", MS_NOEXEC, "mode=0755"), 0);
    struct Case {
      std::string name;
      std::function<base::Result<void>(const std::string& dst)> bind;
      bool read_only;
    };
    const Case cases[] = {
        {"ro",
         [&](const std::string&) {
           return apply(dir.str(), 0, {OpKind::OpBindRO, src, "/ro"});
         },
         true},
        {"rw",
         [&](const std::string&) {
           return apply(dir.str(), 0, {OpKind::OpBindRW, src, "/rw"});
         },
         false},
        {"walk",
         [&](const std::string& dst) -> base::Result<void> {
           if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
             return base::Error::from_errno(errno);
           }
           return remountTree(dst, MS_RDONLY | MS_NOSUID | MS_NODEV);
         },
         true},
    };
    for (const auto& c : cases) {
      const std::string dst = dir.sub(c.name);
      fs::create_directories(dst);
      auto r = c.bind(dst);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      auto options = mountOptions();
      for (const std::string& point : {dst, dst + "/sub", dst + "/sub/deep"}) {
        ASSERT_TRUE(options.count(point)) << point;
        EXPECT_EQ(options[point].count("ro"), c.read_only ? 1u : 0u) << point;
        EXPECT_TRUE(options[point].count("nosuid") && options[point].count("nodev")) << point;
      }
      EXPECT_TRUE(options[dst + "/sub/deep"].count("noexec")) << c.name;
      EXPECT_FALSE(options[dst + "/sub"].count("noexec")) << c.name;
      base::unique_fd f(::open((dst + "/sub/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      EXPECT_EQ(f ? 0 : errno, c.read_only ? EROFS : 0) << c.name;
    }
    // The source tree itself stays as it was.
    EXPECT_FALSE(mountOptions()[src + "/sub"].count("ro"));
    auto missing = remountTree(dir.sub("none"), MS_RDONLY);
    EXPECT_EQ(missing.ok() ? "" : missing.error().message(),
              "remount " + dir.sub("none") + ": not a mount point");
  });
}

TEST(Entry, App) {
  withNode([] {
    const std::string dir = "/etc/quillmar/apps/alice";
    const std::string path = dir + "/app-1.json";
    // A 60 MiB log is emptied before the start line is written.
    writeFile("/home/alice/logs/app.log", "", 0600, kEntryAlice);
    ASSERT_EQ(::truncate("/home/alice/logs/app.log", 60 << 20), 0);
    writeFile(
        path,
        spec("alice", kEntryAlice,
             R"("argv": ["/bin/sh", "-c", "echo out; echo err >&2; umask; pwd; id -u; env; cat"],
                      "env": ["A=1"], "cwd": "/home/alice/logs", "log": "logs/app.log",
                      "umask": 18, "need": ["/home/alice/logs"], "apps": false, "extra": 1)"),
        0600);
    Outcome r = launch("quillmar-cage", {"app", "alice", "app-1"}, 0, {"CALLER=1"}, "in");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string log = read_file("/home/alice/logs/app.log");
    EXPECT_TRUE(
        RE2::FullMatch(log, R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] quillmar: )"
                            R"(starting sh\nout\nerr\n0022\n/home/alice/logs\n)" +
                                std::to_string(kEntryAlice) +
                                R"(\n)"
                                R"(A=1\nPWD=/home/alice/logs\n)"))
        << log;

    // An uncaged account: identity only, 0777 applies 077, a missing need ends with 78.
    writeFile("/etc/quillmar/apps/carol/exec-0123456789ab.json",
              spec("carol", kCarol,
                   R"("argv": ["/bin/sh", "-c", "umask; id -u; id -G"], "cwd": "/home/carol",
                      "umask": 511)"),
              0600);
    Outcome carol = launch("quillmar-cage", {"app", "carol", "exec-0123456789ab"});
    EXPECT_EQ(carol.out, fmt::format("0077\n{0}\n{0}\n", kCarol)) << carol.err;
    writeFile("/etc/quillmar/apps/carol/app-2.json",
              spec("carol", kCarol,
                   R"("argv": ["/bin/true"], "cwd": "/home/carol", "need": ["/opt/rt/bin/node"])"),
              0600);
    Outcome need = launch("quillmar-cage", {"app", "carol", "app-2"});
    EXPECT_EQ(need.status, 78);
    EXPECT_TRUE(RE2::FullMatch(need.err,
                               R"(\[[-0-9T:+Z]+\] quillmar: cannot start: /opt/rt/bin/node is )"
                               R"(missing \(the application is being set up, or the runtime was )"
                               R"(removed\)\n)"))
        << need.err;
    writeFile("/etc/quillmar/apps/carol/app-3.json",
              spec("carol", kCarol, R"("argv": ["/bin/true"], "cwd": "/opt/nonexistent")"), 0600);
    Outcome cwd = launch("quillmar-cage", {"app", "carol", "app-3"});
    EXPECT_EQ(cwd.err,
              "quillmar: application root: chdir /opt/nonexistent: no such file or directory\n");
    EXPECT_EQ(cwd.status, 78);
    writeFile("/etc/quillmar/apps/carol/app-4.json",
              spec("carol", kCarol, R"("argv": ["/opt/nonexistent"], "cwd": "/")"), 0600);
    Outcome exec = launch("quillmar-cage", {"app", "carol", "app-4"});
    EXPECT_EQ(exec.err, "quillmar: exec /opt/nonexistent: no such file or directory\n");
    EXPECT_EQ(exec.status, 126);

    // Refusals, all with status 126 and the launcher's prefix.
    const std::string usage = "usage: quillmar-cage app USER app-ID|exec-HEX";
    const std::string not_root = path + " must be owned by root and not writable by others";
    struct Case {
      std::string id;
      std::function<void()> setup;
      std::string err;
    };
    auto specFile = [&](std::string content, mode_t mode, uid_t uid) {
      return [=] {
        fs::remove(path);
        writeFile(path, content, mode, uid);
      };
    };
    const std::string good = spec("alice", kEntryAlice, R"("argv": ["/bin/true"], "cwd": "/")");
    const Case cases[] = {
        {"exec-ABCDEF123456", [] {}, usage},
        {"app-12345678901", [] {}, usage},
        {"app-1 ", [] {}, usage},
        {"app-1", specFile(good, 0620, 0), not_root},
        {"app-1", specFile(good, 0602, 0), not_root},
        {"app-1", specFile(good, 0600, kEntryAlice), not_root},
        {"app-1",
         [&] {
           fs::remove(path);
           writeFile(dir + "/real.json", good, 0600);
           fs::create_symlink("real.json", path);
         },
         "open " + path + ": too many levels of symbolic links"},
        {"app-1", specFile("{\"user\": ", 0600, 0), path + ": unexpected EOF"},
        {"app-1", specFile(spec("bob", kBob, R"("argv": ["/bin/true"])"), 0600, 0),
         "invalid launch spec " + path},
        {"app-1", specFile(spec("alice", kEntryAlice, R"("argv": ["true"])"), 0600, 0),
         "invalid launch spec " + path},
        {"app-1", specFile(spec("alice", kEntryAlice, R"("argv": [])"), 0600, 0),
         "invalid launch spec " + path},
        {"app-1", specFile(spec("alice", kBob, R"("argv": ["/bin/true"])"), 0600, 0),
         "launch spec does not match account alice"},
        {"app-1",
         specFile(fmt::format(R"({{"user": "alice", "uid": {}, "home": "/home/alice2", )"
                              R"("argv": ["/bin/true"]}})",
                              kEntryAlice),
                  0600, 0),
         "launch spec does not match account alice"},
        {"app-1",
         specFile(spec("alice", kEntryAlice, R"("argv": ["/bin/true"], "log": "../x")"), 0600, 0),
         "log: invalid log path"},
        {"app-1",
         specFile(spec("alice", kEntryAlice, R"("argv": ["/bin/true"], "log": "/var/log/x")"), 0600,
                  0),
         "log: invalid log path"},
    };
    for (const auto& c : cases) {
      c.setup();
      Outcome r = launch("quillmar-cage", {"app", "alice", c.id});
      EXPECT_EQ(r.err, "quillmar-cage: " + c.err + "\n") << c.id;
      EXPECT_EQ(r.status, 126) << c.id;
    }

    // A log that is a link is not opened.
    fs::create_symlink("/etc/passwd", "/home/alice/link.log");
    specFile(spec("alice", kEntryAlice, R"("argv": ["/bin/true"], "log": "link.log", "cwd": "/")"),
             0600, 0)();
    Outcome link = launch("quillmar-cage", {"app", "alice", "app-1"});
    EXPECT_EQ(link.err,
              "quillmar-cage: log: open /home/alice/link.log: too many levels of symbolic links\n");
  });
}

// A sendmail bridge on the socket the client dials: records the request, answers with reply.
class Bridge {
 public:
  explicit Bridge(std::string reply) : reply_(std::move(reply)) {
    fs::create_directories("/run/quillmar-sendmail");
    ::unlink(internal_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, internal_path());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::chmod(internal_path(), 0666), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::jthread([this] {
      // A client that never dials (one ended at launch's time limit) must not hold the test.
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 90'000) != 1) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer_uid_ = cred.uid;
      char buf[1 << 16];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got_.append(buf, n);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~Bridge() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
    ::unlink(internal_path());
  }
  // The request as received; only after the client is done.
  std::string request() {
    thread_.join();
    return got_;
  }
  // The client's uid as the kernel reports it; only after request().
  int peer_uid() const { return peer_uid_; }

 private:
  static const char* internal_path() { return "/run/quillmar-sendmail/sendmail.sock"; }
  std::string reply_;
  std::string got_;
  int fd_ = -1;
  int peer_uid_ = -1;
  std::jthread thread_;
};

TEST(Entry, Sendmail) {
  withNode([] {
    Outcome none = launch("sendmail", {"-t"}, kCarol);
    EXPECT_EQ(none.err, "sendmail: mail service is not available, try again later\n");
    EXPECT_EQ(none.status, 75);

    const std::string max(30 << 20, 'm');
    {
      Bridge bridge("{\"ok\": true}\n");
      Outcome r = launch("sendmail.postfix", {"-t", "-f", "a\"b"}, kCarol, {}, max);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      std::string got = bridge.request();
      const std::string line = "{\"args\":[\"-t\",\"-f\",\"a\\\"b\"]}\n";
      ASSERT_EQ(got.size(), line.size() + max.size());
      // Started set-user-id on the host, the client became the account before it dialled.
      EXPECT_EQ(bridge.peer_uid(), kCarol);
      EXPECT_EQ(got.substr(0, line.size()), line);
    }
    {
      Bridge bridge("{\"ok\": true}\n");
      Outcome r = launch("sendmail", {}, kCarol, {}, max + "x");
      EXPECT_EQ(r.err, "sendmail: message is larger than 30 MB\n");
      EXPECT_EQ(r.status, 73);
      EXPECT_EQ(bridge.request().substr(0, 12), "{\"args\":[]}\n");
    }
    struct Case {
      std::string reply;
      std::string err;
      int status;
    };
    const Case cases[] = {
        {"{\"ok\": false, \"code\": 0, \"error\": \"queue full\"}\n", "queue full", 75},
        {"{\"ok\": false, \"code\": 69, \"error\": \"sending limit reached\"}\n{",
         "sending limit reached", 69},
        {"", "mail service did not answer", 75},
        {"not json\n", "mail service did not answer", 75},
    };
    for (const auto& c : cases) {
      Bridge bridge(c.reply);
      Outcome r = launch("sendmail", {"-t"}, kCarol, {}, "Subject: x\n\nhi\n");
      EXPECT_EQ(r.err, "sendmail: " + c.err + "\n") << c.reply;
      EXPECT_EQ(r.status, c.status) << c.reply;
    }
    // Inside a cage the host's sendmail program is the launcher. An overlay gives this machine,
    // whatever MTA it has, the usual chain /usr/sbin/sendmail -> sendmail.postfix.
    fs::create_directories("/var/lib/overlay/upper");
    fs::create_directories("/var/lib/overlay/work");
    ASSERT_EQ(::mount("overlay", "/usr/sbin", "overlay", 0,
                      "lowerdir=/usr/sbin,upperdir=/var/lib/overlay/upper,"
                      "workdir=/var/lib/overlay/work"),
              0);
    writeFile("/usr/sbin/sendmail.postfix", "#!/bin/sh\necho host sendmail\n", 0755);
    fs::remove("/usr/sbin/sendmail");
    fs::create_symlink("sendmail.postfix", "/usr/sbin/sendmail");
    {
      Bridge bridge("{\"ok\": true}\n");
      Outcome caged = launch("quillmar-cage", {"run", "alice", "--", "/usr/sbin/sendmail", "-t"}, 0,
                             {}, "Subject: x\n\nhi\n");
      EXPECT_EQ(caged.out + caged.err, "");
      EXPECT_EQ(caged.status, 0);
      EXPECT_EQ(bridge.request(), "{\"args\":[\"-t\"]}\nSubject: x\n\nhi\n");
      EXPECT_EQ(bridge.peer_uid(), kEntryAlice);
    }
    ::umount2("/usr/sbin", MNT_DETACH);

    std::vector<std::string> many(201, "x@example.com");
    Outcome r = launch("sendmail", many, kCarol);
    EXPECT_EQ(r.err, "sendmail: too many arguments\n");
    EXPECT_EQ(r.status, 64);
  });
}

}  // namespace
}  // namespace quillmar::cage
