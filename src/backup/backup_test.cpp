#include "backup/backup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "backup/fulls.h"
#include "backup/internal.h"
#include "backup/relay.h"
#include "base/fd.h"
#include "base/strings.h"
#include "pkgacct/pkgacct.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::backup {
namespace {

// restic starts ssh through the running program's SFTP relay (a subcommand of the agent): this
// test program serves it the same way, before any test starts.
[[maybe_unused]] const bool kServesRelay = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args = base::split(all, std::string_view("\0", 1));
  if (!args.empty() && args.back().empty()) args.pop_back();
  if (args.size() < 2 || args[1] != kSftpRelayCommand) return false;
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  std::_Exit(SftpRelayMain(static_cast<int>(argv.size() - 1), argv.data()));
}();

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

Dest sftp() {
  return Dest{.type = "sftp",
              .repo_pass = "pw",
              .host = "127.0.0.1",
              .user = "bk",
              .path = "/srv/r",
              .password = "secret pass"};
}

std::string errorOf(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(Check, RefusesBadDestinations) {
  struct Case {
    std::string name;
    Dest d;
    std::string err;
  };
  auto with = [](auto f) {
    Dest d = sftp();
    f(d);
    return d;
  };
  const std::string roots =
      "local destination path must be under one of /backup, /backups, /srv, /mnt, /media, "
      "/data, /var/backups";
  std::vector<Case> cases = {
      {"secret with newline", with([](Dest& d) { d.secret_key = "a\nb"; }),
       "invalid destination: field contains a newline"},
      {"password with CR", with([](Dest& d) { d.password = "a\rb"; }),
       "invalid destination: field contains a newline"},
      {"multi-line key", with([](Dest& d) { d.ssh_key = "-----BEGIN\nx\n-----END\n"; }), ""},
      {"host with semicolon", with([](Dest& d) { d.host = "a;b"; }),
       "invalid destination host \"a;b\""},
      {"host as an ssh option", with([](Dest& d) { d.host = "-oProxyCommand=touch${IFS}/x"; }),
       "invalid destination host \"-oProxyCommand=touch${IFS}/x\""},
      {"user as an ssh option", with([](Dest& d) { d.user = "-oProxyCommand=id"; }),
       "invalid destination user \"-oProxyCommand=id\""},
      {"user with at sign", with([](Dest& d) { d.user = "a@b"; }),
       "invalid destination user \"a@b\""},
      {"host key with comment", with([&](Dest& d) { d.host_key = std::string(kEd25519) + " c"; }),
       "invalid destination host key"},
      {"host key with trailing space",
       with([&](Dest& d) { d.host_key = std::string(kEd25519) + " "; }),
       "invalid destination host key"},
      {"host key with newline",
       with([&](Dest& d) { d.host_key = std::string(kEd25519) + "\nssh-rsa AAAA"; }),
       "invalid destination host key"},
      {"ecdsa384 key", with([](Dest& d) { d.host_key = "ecdsa-sha2-nistp384 AAAAE2Vj=="; }), ""},
      {"port 0", with([](Dest& d) { d.port = 0; }), ""},
      {"port 65536", with([](Dest& d) { d.port = 65536; }), "invalid destination port 65536"},
      {"local clean", Dest{.type = "local", .path = "/var/backups/node1"}, ""},
      {"local root itself", Dest{.type = "local", .path = "/backups"}, ""},
      {"local trailing slash", Dest{.type = "local", .path = "/backups/"},
       "local destination path must be a clean absolute path"},
      {"local relative", Dest{.type = "local", .path = "srv/x"},
       "local destination path must be a clean absolute path"},
      {"local dotdot", Dest{.type = "local", .path = "/srv/../etc"},
       "local destination path must be a clean absolute path"},
      {"local outside", Dest{.type = "local", .path = "/home/x"}, roots},
      {"local lookalike", Dest{.type = "local", .path = "/srvx"}, roots},
      {"unknown type passes here", Dest{.type = "ftp"}, ""},
      {"sftp login's home", with([](Dest& d) { d.path = "~"; }), ""},
      {"sftp folder in the login's home", with([](Dest& d) { d.path = "~/bk"; }), ""},
      {"sftp another user's home", with([](Dest& d) { d.path = "~bk/x"; }),
       "invalid destination path \"~bk/x\": only ~ and ~/ (the login's home) are understood"},
      {"sftp another user's home itself", with([](Dest& d) { d.path = "~root"; }),
       "invalid destination path \"~root\": only ~ and ~/ (the login's home) are understood"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(internal::check(c.d)), c.err) << c.name;
  }
  auto r = internal::resticBase(Dest{.type = "ftp"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown destination type \"ftp\"");
}

// The SSH command restic starts: the destination after "--", secrets only in 0600 files, the
// host key pinned when one is given.
TEST(ResticBase, SftpCommandKeepsSecretsOffTheCommandLine) {
  Dest d = sftp();
  d.port = 2222;
  d.host_key = std::string(kEd25519);
  std::string kh_path, pass_path;
  {
    auto b = internal::resticBase(d, "/nonexistent/kh");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->repo, "sftp:bk@127.0.0.1:/srv/r/");
    ASSERT_EQ(b->args.size(), 2u);
    const std::string& cmd = b->args[1];
    EXPECT_THAT(cmd, HasSubstr("-o StrictHostKeyChecking=yes -o UserKnownHostsFile=/"));
    EXPECT_THAT(cmd, HasSubstr(" -s -- bk@127.0.0.1 sftp"));
    EXPECT_FALSE(b->trust_on_first_use);
    auto c = b->Cmd({"snapshots"});
    for (const auto& a : c.Args) EXPECT_THAT(a, Not(HasSubstr("secret pass")));
    for (const auto& e : c.Env) EXPECT_THAT(e, Not(HasSubstr("secret pass")));
    for (const auto& e : c.Env) EXPECT_NE(e, "RESTIC_PASSWORD=pw");
    EXPECT_EQ(c.Stdin, "pw\n");
    ASSERT_EQ(b->files.Paths().size(), 2u);
    kh_path = b->files.Paths()[0];
    pass_path = b->files.Paths()[1];
    EXPECT_EQ(read_file(kh_path), "[127.0.0.1]:2222 " + std::string(kEd25519) + "\n");
    EXPECT_EQ(read_file(pass_path), "secret pass\n");
    struct stat st {};
    ASSERT_EQ(::stat(pass_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Removed when the base goes away.
  EXPECT_FALSE(std::filesystem::exists(kh_path));
  EXPECT_FALSE(std::filesystem::exists(pass_path));

  // Neither key nor password: refused, and no file is left behind.
  d.password.clear();
  testing::TempDir tmp;
  testing::ScopedEnv env({{"TMPDIR", tmp.str()}});
  auto r = internal::resticBase(d, "/nonexistent/kh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sftp destination needs an SSH key or password");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ResticBase, S3KeysGoInACredentialsFile) {
  Dest d{.type = "s3",
         .repo_pass = "pw",
         .bucket = "bkt",
         .prefix = "/nodes/a/",
         .endpoint = "https://s3.example/",
         .access_key = "AK",
         .secret_key = "SK"};
  auto b = internal::resticBase(d);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->repo, "s3:https://s3.example/bkt/nodes/a");
  for (const auto& e : b->env) EXPECT_THAT(e, Not(HasSubstr("SK")));
  ASSERT_EQ(b->files.Paths().size(), 1u);
  EXPECT_EQ(read_file(b->files.Paths()[0]),
            "[default]\naws_access_key_id = AK\naws_secret_access_key = SK\n");
  d.endpoint.clear();
  auto amazon = internal::resticBase(d);
  ASSERT_TRUE(amazon.ok());
  EXPECT_EQ(amazon->repo, "s3:https://s3.us-east-1.amazonaws.com/bkt/nodes/a");
  // Every restic call for S3 is given up once the server has been silent for a minute and a half;
  // over SFTP once its relay is gone and restic has been idle as long as the relay's limit; a
  // local disk has none.
  EXPECT_EQ(amazon->Cmd({"snapshots"}).Silence, 90s);
  Dest ssh = sftp();
  ssh.host_key = std::string(kEd25519);
  auto relayed = internal::resticBase(ssh, "/nonexistent/kh");
  ASSERT_TRUE(relayed.ok()) << relayed.error().message();
  EXPECT_EQ(relayed->Cmd({"snapshots"}).Silence, 90s);
  auto local = internal::resticBase({.type = "local", .repo_pass = "pw", .path = "/backup/x"});
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->Cmd({"snapshots"}).Silence, 0s);
}

// The running agent keeps a job's secret files in a folder of its own that each start empties: an
// agent killed in the middle of a job leaves none behind for good. A folder holding folders, or a
// link under its name, is no reason to give it up (the secrets then went to /tmp for the agent's
// whole life): the link goes unfollowed and the folder is made anew.
TEST(ResticBase, SecretsGoInTheAgentsFolderEmptiedAtStart) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/run"}}, [&] {
    namespace fs = std::filesystem;
    const std::string dir(kSecretDir);
    const std::string stale = dir + "/quillmar-bk-key-0123456789abcdef";
    for (const std::string left : {"files", "folders", "a link"}) {
      SCOPED_TRACE(left);
      fs::remove_all(dir);
      fs::remove_all("/run/elsewhere");
      fs::create_directories("/run/elsewhere/kept");
      if (left == "a link") {
        fs::create_directory_symlink("/run/elsewhere", dir);
      } else {
        fs::create_directories(dir);
        std::ofstream(stale) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        if (left == "folders") {
          fs::create_directories(dir + "/sub/deeper");
          std::ofstream(dir + "/sub/deeper/f2") << "secret";
          fs::create_directory_symlink("/run/elsewhere", dir + "/sub/out");
        }
      }
      ASSERT_TRUE(UseSecretDir().ok()) << UseSecretDir().error().message();
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
      EXPECT_TRUE(fs::is_empty(dir));
      EXPECT_TRUE(fs::exists("/run/elsewhere/kept")) << "followed a link";
      internal::secretDir().clear();
    }
    ASSERT_TRUE(UseSecretDir().ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto b = internal::resticBase(
        {.type = "s3", .repo_pass = "pw", .bucket = "b", .access_key = "k", .secret_key = "s"});
    internal::secretDir().clear();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_THAT(b->env, ::testing::Contains(::testing::StartsWith(
                            "AWS_SHARED_CREDENTIALS_FILE=" + dir + "/quillmar-bk-s3-")));
  });
}

// The work folders of an agent killed in the middle of its jobs (an account's files being restored
// or packed) go when the next one starts; what is not a job's folder stays.
TEST(ResticBase, WorkFoldersOfAKilledAgentGoAtStart) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    const std::string dir(kBackupTmpDir);
    for (const char* name : {"restore-ann-Qvp3zH", "pack-ann-x1Y2z3", "export-ann-Rt5uV7",
                             "ann-od-aB3dE9", "ann.full-0a1b2c3d4e5f", "ann/mysql", "notes"}) {
      std::filesystem::create_directories(fmt::format("{}/{}", dir, name));
      std::ofstream(fmt::format("{}/{}/wp-config.php", dir, name)) << "secret";
    }
    auto cleared = ClearWorkDirs();
    ASSERT_TRUE(cleared.ok()) << cleared.error().message();
    EXPECT_EQ(*cleared, 5);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      left.push_back(e.path().filename());
    }
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("ann", "notes"));
  });
}

TEST(Run, EngineMessagesAndPriority) {
  testing::RecordingRunner rec;
  rec.on("restic", {"long"}, {"", std::string(800, 'e'), 1});
  rec.on("restic", {"quiet"}, {"  out text \n", "", 1});
  // Retries' lines, then why it gave up.
  const std::string retries(600, 'r');
  rec.on(
      "restic", {"retried"},
      {"", retries + "\nerror while unlocking: ssh command exitedFatal: unable to save snapshot\n",
       1});
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  auto long_err = internal::run(ctx, m, {.Name = "restic", .Args = {"long"}});
  ASSERT_FALSE(long_err.ok());
  EXPECT_EQ(long_err.error->message(), std::string(500, 'e') + "…");
  auto quiet = internal::run(ctx, m, {.Name = "restic", .Args = {"quiet"}, .Timeout = 5min});
  EXPECT_EQ(quiet.error->message(), "out text");
  auto retried = internal::run(ctx, m, {.Name = "restic", .Args = {"retried"}});
  EXPECT_THAT(retried.error->message(),
              ::testing::StartsWith("Fatal: unable to save snapshot\nrrr"));
  EXPECT_EQ(rec.calls().size(), 3u);
  EXPECT_EQ(rec.calls()[0].Timeout, 30min);
  EXPECT_EQ(rec.calls()[1].Timeout, 5min);
  // The engines end with the agent: a killed agent's restic would go on alone, holding the
  // repository's lock.
  EXPECT_TRUE(rec.calls()[0].EndWithAgent);

  auto low = internal::lowered(m.Lowered(true), {.Name = "restic", .Args = {"backup"}});
  EXPECT_EQ(low.Name, "nice");
  EXPECT_EQ(base::join(low.Args, " "), "-n 19 /usr/bin/ionice -c 3 restic backup");
  EXPECT_TRUE(low.EndWithAgent);
}

// A tool that said nothing is said to have had no answer only when its time limit ended it; one
// ended by a signal from elsewhere (an operator, the OOM killer) is said to be so.
TEST(Run, NoAnswerOnlyWhenTheLimitEndedIt) {
  execx::OS os;
  sys::Env env(os);
  Manager m(env, nullptr);
  // The sleep this process started, once it runs.
  auto child = [] {
    for (int tries = 0; tries < 200; ++tries) {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(e.path().string() + "/stat");
        if (stat.find(" (sleep) ") == std::string::npos) continue;
        const auto fields = base::split(stat.substr(stat.rfind(')') + 2), " ");
        if (fields.size() > 1 && fields[1] == std::to_string(::getpid())) {
          return static_cast<pid_t>(std::stoi(pid));
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return pid_t{-1};
  };
  struct Case {
    const char* name;
    std::chrono::seconds limit;
    int signal;           // sent from outside once the tool runs; 0 for none
    const char* printed;  // what the tool wrote before (its progress), as shell commands
    std::string says;
    // The destination as restic's command names it (the S3 repository in its environment, the
    // SFTP relay's server in an argument).
    std::vector<std::string> env{};
    std::string arg{};
  } cases[] = {
      {"its limit", 1s, 0, "", "no answer within 1 s"},
      {"its limit, an S3 repository",
       1s,
       0,
       "",
       "no answer within 1 s from the S3 server https://127.0.0.1:9000 (bkt/node)",
       {"RESTIC_REPOSITORY=s3:https://127.0.0.1:9000/bkt/node"}},
      {"its limit, an SFTP repository",
       1s,
       0,
       "",
       "no answer within 1 s from the SFTP server root@127.0.0.1:2222",
       {},
       "sftp.command=/usr/local/sbin/quillmar-agent sftp-relay --silence 90 --server "
       "root@127.0.0.1:2222 -- ssh"},
      {"terminated", 1min, SIGTERM, "", "ended by signal: terminated before its time limit"},
      {"killed", 1min, SIGKILL, "", "ended by signal: killed before its time limit"},
      {"killed after its progress", 1min, SIGKILL,
       "echo 'restoring <Snapshot 24088f4a> to /x' >&2;",
       "ended by signal: killed before its time limit: restoring <Snapshot 24088f4a> to /x"},
      // rclone's notice at every start when it logs to standard output.
      {"terminated after rclone's start", 1min, SIGTERM,
       "echo 'time=\"2026-12-17T13:01:02Z\" level=error msg=\"Failed to seek log file to end: "
       "seek /dev/stdout: illegal seek\"';",
       "ended by signal: terminated before its time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread sender([&] {
      if (c.signal == 0) return;
      if (pid_t pid = child(); pid > 0) ::kill(pid, c.signal);
    });
    execx::Cmd cmd{.Name = "sh",
                   .Args = {"-c", fmt::format("{} exec sleep 20", c.printed)},
                   .Timeout = c.limit};
    if (!c.arg.empty()) cmd.Args.push_back(c.arg);
    cmd.Env = c.env;
    auto r = internal::run(base::Context::background(), m, cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.says);
  }
}

// An SFTP destination's path names one folder for restic's repository and rclone's archives:
// absolute from "/", the server's root when empty, else below the login's home, "~" included.
TEST(RcloneConfig, SftpPathNamesOneFolderForBothTools) {
  testing::RecordingRunner rec;
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  struct Case {
    std::string path, repo, remote;
  } cases[] = {
      {"/srv/r/", "sftp:bk@127.0.0.1:/srv/r/", "quillmar:/srv/r/fulls/alice"},
      {"", "sftp:bk@127.0.0.1:/", "quillmar:/fulls/alice"},
      {"/", "sftp:bk@127.0.0.1:/", "quillmar:/fulls/alice"},
      {"bk/", "sftp:bk@127.0.0.1:bk/", "quillmar:bk/fulls/alice"},
      {"~", "sftp:bk@127.0.0.1:./", "quillmar:fulls/alice"},
      {"~/", "sftp:bk@127.0.0.1:./", "quillmar:fulls/alice"},
      {"~/a/b/", "sftp:bk@127.0.0.1:a/b/", "quillmar:a/b/fulls/alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Dest d = sftp();
    d.path = c.path;
    d.password.clear();
    d.ssh_key = "key";
    d.host_key = std::string(kEd25519);
    auto b = internal::resticBase(d, "/nonexistent/kh");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->repo, c.repo);
    auto rc = internal::rcloneConfig(ctx, m, d, "alice", "/nonexistent/kh");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    EXPECT_EQ(rc->remote, c.remote);
  }
}

TEST(RcloneConfig, Local) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/var/backups"}}, [&] {
    testing::RecordingRunner rec;
    sys::Env env(rec);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    auto c =
        internal::rcloneConfig(ctx, m, Dest{.type = "local", .path = "/var/backups/node"}, "alice");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->remote, "quillmar:/var/backups/node/fulls/alice");
    EXPECT_EQ(read_file(c->path), "[quillmar]\ntype = local\n");
  });
}

TEST(EnsureLocalRepo, WalksPlainDirectoriesOnly) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/srv"}}, [&] {
    ASSERT_EQ(::symlink("/tmp", "/srv/b"), 0);
    EXPECT_EQ(errorOf(internal::ensureLocalRepo("/srv/b/c")),
              "local destination component /srv/b is not a plain directory");
    ASSERT_EQ(::mkdir("/srv/o", 0755), 0);
    const int id = testing::free_id();
    ASSERT_EQ(::chown("/srv/o", id, id), 0);
    EXPECT_EQ(errorOf(internal::ensureLocalRepo("/srv/o/c")),
              "local destination component /srv/o is owned by another user");
    ASSERT_EQ(errorOf(internal::ensureLocalRepo("/srv/n/c")), "");
    for (const char* p : {"/srv/n", "/srv/n/c"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p, &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
  });
}

// ---- real peers: restic and rclone against a local directory, sshd and s3rver ----

// Starts argv with no input; its output goes to the file out (none: nowhere).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {},
            const std::string& out = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& e : env_add) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    int sink = out.empty() ? devnull : ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(devnull, 0);
    ::dup2(sink, 1);
    ::dup2(sink, 2);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// Waits until something listens on the loopback port, for up to a minute (a peer starts slowly on
// a busy machine), or until the process server has ended.
bool waitPort(int port, pid_t server) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    siginfo_t info{};
    if (::waitid(P_PID, server, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == server) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int freePort() {
  static int next = 42000 + (::getpid() % 1000) * 7;
  return next++;
}

// One sshd on loopback (root by key, into a private directory) for the whole binary.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!testing::is_root()) return;
    dir = std::make_unique<testing::TempDir>();
    auto run = [](std::vector<std::string> a) {
      pid_t p = spawn(a);
      int st = 0;
      ::waitpid(p, &st, 0);
      return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir->sub("hostkey")});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir->sub("client")});
    host_key = base::trim_space(read_file(dir->sub("hostkey.pub")));
    host_key = host_key.substr(0, host_key.rfind(' '));
    client_key = read_file(dir->sub("client"));
    dir->write("authorized_keys", read_file(dir->sub("client.pub")));
    ::chmod(dir->sub("authorized_keys").c_str(), 0600);
    // Two sshds (root by key; root by password) in a mount namespace of their own: SFTP
    // sessions are chrooted into a tmpfs there, /etc/shadow is a file of this test and /run is
    // private, with the privilege separation directory a node's sshd package makes.
    // A port found free may be taken by another test's server before sshd binds it: sshd then
    // ends, and the port answers for someone else. Such a start is made again on other ports.
    auto alive = [](pid_t p) { return p > 0 && ::waitpid(p, nullptr, WNOHANG) == 0; };
    // sshd writes its pid file once it listens: the port is its own when the file names it.
    auto bound = [&](pid_t p, const std::string& pid_file) {
      for (int i = 0; i < 100 && alive(p); ++i) {
        std::error_code ec;
        if (std::filesystem::exists(pid_file, ec) &&
            base::trim_space(read_file(pid_file)) == std::to_string(p)) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
      ssh_port = freePort();
      pass_port = freePort();
      execx::OS os;
      auto hash = os.Run(
          base::Context::background(),
          {.Name = "openssl", .Args = {"passwd", "-6", "-stdin"}, .Stdin = std::string(kSshPass)});
      dir->write("shadow", "root:" + base::trim_space(hash.value.Stdout) + ":19000:0:99999:7:::\n");
      const std::string common = fmt::format(
          "ListenAddress 127.0.0.1\nHostKey {}\nUsePAM no\nStrictModes no\n"
          "ChrootDirectory {}\nSubsystem sftp internal-sftp\n",
          dir->sub("hostkey"), kChroot);
      dir->write("sshd_config",
                 fmt::format("Port {}\nPidFile {}\nAuthorizedKeysFile {}\n"
                             "PermitRootLogin prohibit-password\nPasswordAuthentication no\n{}",
                             ssh_port, dir->sub("sshd.pid"), dir->sub("authorized_keys"), common));
      dir->write("sshd_pass_config",
                 fmt::format("Port {}\nPidFile {}\nPermitRootLogin yes\n"
                             "PasswordAuthentication yes\nPubkeyAuthentication no\n{}",
                             pass_port, dir->sub("sshd_pass.pid"), common));
      testing::InMountNamespace({.tmpfs = {"/mnt", "/run"}, .dirs = {"/run/sshd"}}, [&] {
        ASSERT_EQ(::mount(dir->sub("shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mkdir(kChroot, 0755), 0);
        ASSERT_EQ(::mkdir((std::string(kChroot) + "/root").c_str(), 0700), 0);
        sshd = spawn(
            {"/usr/sbin/sshd", "-D", "-E", dir->sub("sshd.log"), "-f", dir->sub("sshd_config")});
        sshd_pass = spawn({"/usr/sbin/sshd", "-D", "-E", dir->sub("sshd_pass.log"), "-f",
                           dir->sub("sshd_pass_config")});
      });
      ssh_ok = waitPort(ssh_port, sshd);
      pass_ok = waitPort(pass_port, sshd_pass);
      if (bound(sshd, dir->sub("sshd.pid")) && bound(sshd_pass, dir->sub("sshd_pass.pid"))) break;
      for (pid_t p : {sshd, sshd_pass}) {
        if (alive(p)) {
          ::kill(p, SIGTERM);
          ::waitpid(p, nullptr, 0);
        }
      }
      ssh_ok = pass_ok = false;
    }

    // s3rver over TLS (over plain HTTP the S3 clients sign streamed chunks that s3rver stores
    // as they come).
    pki = testing::make_pki(*dir, "s3");
    ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
    ::unsetenv("AWS_CA_BUNDLE");
    s3_port = freePort();
    ::mkdir(dir->sub("s3").c_str(), 0700);
    s3rver = spawn({"node", "/usr/local/lib/node_modules/s3rver/bin/s3rver.js", "-d",
                    dir->sub("s3"), "-a", "127.0.0.1", "-p", std::to_string(s3_port), "--key",
                    pki.server_key, "--cert", pki.server_cert, "--silent"},
                   {}, dir->sub("s3rver.log"));
    s3_ok = waitPort(s3_port, s3rver);
  }
  void TearDown() override {
    for (pid_t p : {sshd, sshd_pass, s3rver}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    dir.reset();
  }

  static constexpr std::string_view kSshPass = "pass word 'x";
  // Where the SFTP sessions see "/": a tmpfs of the servers' own mount namespace.
  static constexpr const char* kChroot = "/mnt/sftp";
  int pass_port = 0, s3_port = 0;
  pid_t sshd_pass = -1, s3rver = -1;
  bool pass_ok = false, s3_ok = false;

  std::unique_ptr<testing::TempDir> dir;
  // The CA the S3 clients trust (SSL_CERT_FILE), and s3rver's certificate.
  testing::TestPki pki;
  std::string host_key, client_key;
  int ssh_port = 0;
  pid_t sshd = -1;
  bool ssh_ok = false;
};
Peers* peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

// Every regular file below root with its content, by relative path.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    auto rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_regular_file()) {
      out[rel] = read_file(e.path());
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    }
  }
  return out;
}

// The stage as a tar.gz, written through the archive module.
void pack(const std::string& root, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto w = archive::Writer::Open(fd, archive::Format::TarGz);
  ASSERT_TRUE(w.ok());
  for (const auto& [rel, content] : tree(root)) {
    if (rel.ends_with('/')) {
      ASSERT_TRUE(w->Add({rel, archive::Type::Dir, 0700}).ok());
    } else {
      ASSERT_TRUE(
          w->Add({rel, archive::Type::File, 0600, static_cast<std::int64_t>(content.size())}).ok());
      ASSERT_TRUE(w->Write(content).ok());
    }
  }
  ASSERT_TRUE(w->Close().ok());
  ::close(fd);
}

// An account written in the cPanel layout, with a home of awkward names, reaches the
// destination as a restic snapshot and as an rclone-uploaded archive, and reads back whole.
void roundTrip(const Manager& m, const Dest& d) {
  SCOPED_TRACE(d.type);
  testing::TempDir work;
  const std::string stage = work.sub("cpmove-shopu");
  pkgacct::PackInput in;
  in.Account.username = "shopu";
  in.Account.uid = 4321;
  in.Account.home = "/home/shopu";
  in.Account.sites = {{.domain = "p.example", .aliases = {"www.p.example", "q.example"}}};
  in.Hostname = "node1";
  ASSERT_TRUE(pkgacct::Write(stage, "", in).ok());
  work.write("cpmove-shopu/homedir/public_html/index.php", "<?php echo 1;");
  work.write("cpmove-shopu/homedir/odd\nname [*]?", "glob and newline");
  work.write("cpmove-shopu/homedir/big.bin", std::string(3 << 20, 'z'));
  const auto want = tree(stage);
  pack(stage, work.sub("cpmove-shopu.tar.gz"));
  const std::string archive_bytes = read_file(work.sub("cpmove-shopu.tar.gz"));
  auto ctx = base::Context::background();

  auto b = internal::resticBase(d);
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto backed =
      internal::run(ctx, m, b->Cmd({"backup", "--host", "node1", "--tag", "shopu", stage}));
  ASSERT_TRUE(backed.ok()) << backed.error->message();
  const std::string target = work.sub("restore");
  auto restored =
      internal::run(ctx, m, b->Cmd({"restore", "latest", "--tag", "shopu", "--target", target}));
  ASSERT_TRUE(restored.ok()) << restored.error->message();
  EXPECT_EQ(tree(target + stage), want);

  auto rc = internal::rcloneConfig(ctx, m, d, "shopu");
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  const std::string remote = rc->remote + "/cpmove-shopu.tar.gz";
  auto up = internal::run(
      ctx, m,
      {.Name = "rclone",
       .Args = {"--config", rc->path, "copyto", work.sub("cpmove-shopu.tar.gz"), remote}});
  ASSERT_TRUE(up.ok()) << up.error->message();
  auto down =
      internal::run(ctx, m,
                    {.Name = "rclone",
                     .Args = {"--config", rc->path, "copyto", remote, work.sub("back.tar.gz")}});
  ASSERT_TRUE(down.ok()) << down.error->message();
  EXPECT_EQ(read_file(work.sub("back.tar.gz")), archive_bytes);
}

Dest s3Dest() {
  return Dest{.type = "s3",
              .repo_pass = "pw",
              .bucket = "bkt",
              .prefix = "/nodes/a/",
              .endpoint = fmt::format("https://127.0.0.1:{}/", peers->s3_port),
              .access_key = "S3RVER",
              .secret_key = "S3RVER"};
}

TEST(CheckReal, LocalCreatesThenOpens) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/var/backups"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    Dest d{.type = "local", .repo_pass = " spaced pass ", .path = "/var/backups/node"};
    auto first = m.Check(ctx, d);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->initialized);
    EXPECT_TRUE(first->reachable);
    auto again = m.Check(ctx, d);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(again->initialized);
    roundTrip(m, d);
    // The password is passed intact: a trimmed one does not open the repository.
    d.repo_pass = "spaced pass";
    auto wrong = m.Check(ctx, d);
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().message(), HasSubstr("repository unreachable: "));
  });
}

TEST(CheckReal, SftpPinnedAndFirstUse) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(peers->ssh_ok) << "sshd did not start: " << read_file(peers->dir->sub("sshd.log"));
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    Dest d{.type = "sftp",
           .repo_pass = "pw",
           .host = "127.0.0.1",
           .port = peers->ssh_port,
           .user = "root",
           .path = "/repo-key",
           .ssh_key = peers->client_key,
           .host_key = peers->host_key};
    auto first = m.Check(ctx, d);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->initialized);
    EXPECT_TRUE(first->warnings.empty());
    roundTrip(m, d);

    // The key as pasted without its last line feed: restic's ssh reads it all the same.
    Dest unterminated = d;
    while (!unterminated.ssh_key.empty() && unterminated.ssh_key.back() == '\n') {
      unterminated.ssh_key.pop_back();
    }
    auto pasted = m.Check(ctx, unterminated);
    EXPECT_TRUE(pasted.ok()) << pasted.error().message();

    // Another key than the server's: refused before any credential is used.
    Dest wrong = d;
    wrong.host_key = std::string(kEd25519);
    auto refused = m.Check(ctx, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), HasSubstr("repository unreachable"));

    // Without a host key: trusted on first use, kept, and said so.
    d.host_key.clear();
    auto tofu = m.Check(ctx, d);
    ASSERT_TRUE(tofu.ok()) << tofu.error().message();
    EXPECT_FALSE(tofu->initialized);
    ASSERT_EQ(tofu->warnings.size(), 1u);
    EXPECT_THAT(tofu->warnings[0], HasSubstr("no host key was given"));
    EXPECT_FALSE(read_file(std::string(kKnownHostsFile)).empty());

    // rclone never learns a key itself: the key is read for it when the lasting file has none,
    // and the server is then held to it.
    ASSERT_EQ(::truncate(std::string(kKnownHostsFile).c_str(), 0), 0);
    auto rc = internal::rcloneConfig(ctx, m, d, "shopu");
    ASSERT_TRUE(rc.ok()) << rc.error().message();
    EXPECT_THAT(read_file(std::string(kKnownHostsFile)),
                HasSubstr(fmt::format("[127.0.0.1]:{} {}", peers->ssh_port, peers->host_key)));
    auto listed = internal::run(
        ctx, m, {.Name = "rclone", .Args = {"--config", rc->path, "lsf", rc->remote}});
    EXPECT_TRUE(listed.ok()) << listed.error->message();
    // A key on record that the server does not have: refused.
    {
      std::string other = fmt::format("[127.0.0.1]:{} {}\n", peers->ssh_port, kEd25519);
      int fd = ::open(std::string(kKnownHostsFile).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
      ::close(fd);
    }
    auto pinned = m.Check(ctx, d);
    ASSERT_FALSE(pinned.ok());
  });
}

TEST(CheckReal, SftpPasswordThroughSshpass) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(peers->pass_ok) << "sshd did not start: "
                              << read_file(peers->dir->sub("sshd_pass.log"));
  execx::OS os;
  sys::Env env(os);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  Dest d{.type = "ssh",
         .repo_pass = "pw",
         .host = "127.0.0.1",
         .port = peers->pass_port,
         .user = "root",
         .path = "/repo-pass",
         .password = std::string(Peers::kSshPass),
         .host_key = peers->host_key};
  auto first = m.Check(ctx, d);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->initialized);
  roundTrip(m, d);
  d.password = "wrong password";
  EXPECT_FALSE(m.Check(ctx, d).ok());
}

TEST(CheckReal, S3) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(peers->s3_ok) << "s3rver did not start: " << read_file(peers->dir->sub("s3rver.log"));
  execx::OS os;
  sys::Env env(os);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  Dest d = s3Dest();
  d.prefix = "/check/";
  auto first = m.Check(ctx, d);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->initialized);
  auto again = m.Check(ctx, d);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->initialized);
  roundTrip(m, d);
  // The keys are read from the credentials file: a wrong one is refused by the server.
  d.access_key = "WRONG";
  auto wrong = m.Check(ctx, d);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("Access Key Id"));
  // A refused key is no empty destination: the index says why it cannot list.
  auto refused = m.Index(ctx, d);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith(fmt::format(
                  "destination s3 {} bkt//check/ cannot be listed: snapshots: ", d.endpoint)));
  EXPECT_THAT(refused.error().message(), HasSubstr("Access Key Id"));
  // Where no repository is made yet, the index is empty.
  d.access_key = "S3RVER";
  d.prefix = "/none-yet/";
  auto none = m.Index(ctx, d);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// ---- destinations that go away in the middle of an upload ----

// The real runner, with what `throttle` holds added to rclone's uploads (a rate at which a test
// acts in the middle of one).
class ThrottledRunner final : public execx::Runner {
 public:
  execx::Outcome Run(const base::Context& ctx, const execx::Cmd& cmd) override {
    note(cmd);
    return os_.Run(ctx, with(cmd));
  }
  execx::Outcome Stream(const base::Context& ctx, const execx::Cmd& cmd,
                        execx::OutputSink& out) override {
    note(cmd);
    return os_.Stream(ctx, with(cmd), out);
  }
  std::vector<std::string> throttle;
  // Added to every rclone command.
  std::vector<std::string> every;
  // Added to every restic command.
  std::vector<std::string> restic;
  // The rclone commands run, as "arg1 arg2 …" lines (the configuration's path left out).
  std::vector<std::string> rclone;
  // Whether restic was asked to make a repository.
  bool restic_init = false;

 private:
  void note(const execx::Cmd& cmd) {
    if (cmd.Name == "restic" &&
        std::find(cmd.Args.begin(), cmd.Args.end(), "init") != cmd.Args.end()) {
      restic_init = true;
    }
    if (cmd.Name != "rclone" || cmd.Args.size() < 2) return;
    std::vector<std::string> rest(cmd.Args.begin() + 2, cmd.Args.end());
    rclone.push_back(base::join(rest, " "));
  }
  execx::Cmd with(execx::Cmd cmd) const {
    if (cmd.Name == "rclone" &&
        std::any_of(cmd.Args.begin(), cmd.Args.end(),
                    [](const std::string& a) { return a == "copy" || a == "copyto"; })) {
      cmd.Args.insert(cmd.Args.end(), throttle.begin(), throttle.end());
    }
    if (cmd.Name == "rclone") cmd.Args.insert(cmd.Args.end(), every.begin(), every.end());
    if (cmd.Name == "restic") cmd.Args.insert(cmd.Args.end(), restic.begin(), restic.end());
    return cmd;
  }
  execx::OS os_;
};

class FixedPackager final : public AccountPackager {
 public:
  base::Result<void> Pack(const base::Context&, const std::string& stage, const std::string&,
                          const std::vector<std::string>&, const std::string&,
                          std::string_view manifest) const override {
    std::filesystem::create_directories(stage + "/quillmar");
    std::ofstream(stage + "/quillmar/manifest.json") << manifest;
    return base::ok();
  }
};

// Sends sig to pid and every process below it (sshd's sessions are sessions of their own).
void signalTree(pid_t root, int sig) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // "pid (comm) state ppid …": comm may hold anything but ends at the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = base::split(std::string_view(stat).substr(close + 2), " ");
    if (fields.size() > 1) children[std::stoi(fields[1])].push_back(std::stoi(name));
  }
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    ::kill(p, sig);
    for (pid_t c : children[p]) todo.push_back(c);
  }
}

// Kills pid and every process below it.
void killTree(pid_t root) {
  signalTree(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

// Bytes of the regular files below dir.
std::uintmax_t bytesBelow(const std::string& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// Runs fn on another thread once files below dir hold more than bytes (or after a minute).
std::jthread when(std::string dir, std::uintmax_t bytes, std::function<void()> fn) {
  return std::jthread([dir = std::move(dir), bytes, fn = std::move(fn)] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (bytesBelow(dir) <= bytes && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    fn();
  });
}

// An sshd of its own (the peers' keys) whose SFTP sessions are chrooted into `store`, a folder of
// the test that outlives the server: started again, it serves the same files.
struct StoreSshd {
  // hung: the session is served (keep-alives answered) by an SFTP server that never replies.
  // silent_after: each session's SFTP server (OpenSSH's own, not chrooted, started in the store's
  // root/) goes silent in the middle of its first file data past that many bytes, its session
  // kept.
  explicit StoreSshd(const std::string& store_dir, bool hung = false, std::int64_t silent_after = 0,
                     bool drip = false)
      : store(store_dir) {
    ::mkdir(store.c_str(), 0755);
    ::mkdir((store + "/root").c_str(), 0700);
    port = freePort();
    // Whole packets pass until the count is reached; then half of the next data packet, a second
    // later one byte more, and nothing after: the client can act on no byte of the last. With
    // drip, the rest of that packet follows one byte a second.
    peers->dir->write("silent_after.py",
                      "import os, struct, sys, time\n"
                      "def take(n):\n"
                      "    b = b''\n"
                      "    while len(b) < n:\n"
                      "        c = os.read(0, n - len(b))\n"
                      "        if not c:\n"
                      "            sys.exit(0)\n"
                      "        b += c\n"
                      "    return b\n"
                      "left = int(sys.argv[1])\n"
                      "while True:\n"
                      "    head = take(4)\n"
                      "    body = take(struct.unpack('>I', head)[0])\n"
                      "    p = head + body\n"
                      "    if left <= 0 and body[0] == 103 and len(p) > 64:\n"
                      "        half = len(p) // 2\n"
                      "        os.write(1, p[:half])\n"
                      "        time.sleep(1)\n"
                      "        os.write(1, p[half:half + 1])\n"
                      "        for i in range(half + 1, len(p) if len(sys.argv) > 2 else 0):\n"
                      "            time.sleep(1)\n"
                      "            os.write(1, p[i:i + 1])\n"
                      "        time.sleep(300)\n"
                      "    os.write(1, p)\n"
                      "    left -= len(p)\n");
    config = peers->dir->sub(fmt::format("store_sshd_{}", port));
    peers->dir->write(
        fmt::format("store_sshd_{}", port),
        fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nUsePAM no\n"
            "StrictModes no\nPidFile none\nAuthorizedKeysFile {}\n"
            "PermitRootLogin prohibit-password\nPasswordAuthentication no\n{}",
            port, peers->dir->sub("hostkey"), peers->dir->sub("authorized_keys"),
            // The sleep outlives the session it served: its argument names the server, so that
            // Stop finds it.
            hung ? fmt::format("Subsystem sftp /bin/sleep {}\n", hungSleep())
            : silent_after > 0
                ? fmt::format("Subsystem sftp /usr/lib/openssh/sftp-server -d "
                              "/mnt/sftp/root | python3 -I -S {} {}{}\n",
                              peers->dir->sub("silent_after.py"), silent_after, drip ? " drip" : "")
                : std::string("ChrootDirectory /mnt/sftp\nSubsystem sftp internal-sftp\n")));
  }
  ~StoreSshd() { Stop(); }
  bool Start() {
    testing::InMountNamespace({.tmpfs = {"/mnt", "/run"}, .dirs = {"/run/sshd", "/mnt/sftp"}}, [&] {
      ASSERT_EQ(::mount(store.c_str(), "/mnt/sftp", nullptr, MS_BIND, nullptr), 0);
      pid = spawn({"/usr/sbin/sshd", "-D", "-E", config + ".log", "-f", config});
    });
    // A server that found its port taken has ended: the port answers for someone else.
    return waitPort(port, pid) && ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // The server and every session it serves, at once, and the hung server's sleeps that sessions
  // which ended left behind.
  void Stop() {
    if (pid > 0) killTree(pid);
    pid = -1;
    const std::string sleep = std::string("/bin/sleep\0", 11) + hungSleep() + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(e.path() / "cmdline") == sleep) ::kill(std::stoi(name), SIGKILL);
    }
  }
  // The hung server's subsystem: a sleep of about a day whose fraction is the server's port.
  std::string hungSleep() const { return fmt::format("100000.{}", port); }
  Dest dest() const {
    return Dest{.type = "sftp",
                .repo_pass = "pw",
                .host = "127.0.0.1",
                .port = port,
                .user = "root",
                .path = "bk",
                .ssh_key = peers->client_key,
                .host_key = peers->host_key};
  }
  std::string store;
  std::string config;
  int port = 0;
  pid_t pid = -1;
};

// An s3rver of its own over TLS on a folder of the test, with the bucket bkt.
struct OwnS3rver {
  explicit OwnS3rver(const std::string& data_dir) : data(data_dir) {
    ::mkdir(data.c_str(), 0700);
    ::mkdir((data + "/bkt").c_str(), 0700);
    port = freePort();
  }
  ~OwnS3rver() { Stop(); }
  bool Start() {
    pid = spawn({"node", "/usr/local/lib/node_modules/s3rver/bin/s3rver.js", "-d", data, "-a",
                 "127.0.0.1", "-p", std::to_string(port), "--key", peers->pki.server_key, "--cert",
                 peers->pki.server_cert, "--silent"},
                {}, data + ".log");
    return waitPort(port, pid) && ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  Dest dest() const {
    return Dest{.type = "s3",
                .repo_pass = "pw",
                .bucket = "bkt",
                .endpoint = fmt::format("https://127.0.0.1:{}", port),
                .access_key = "S3RVER",
                .secret_key = "S3RVER"};
  }
  std::string data;
  int port = 0;
  pid_t pid = -1;
};

// An account whose archive is a few MiB that gzip cannot shrink.
RunRequest accountOf(const Dest& d, const AccountPackager& pk, int mib) {
  std::string noise(static_cast<std::size_t>(mib) << 20, '\0');
  std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
  std::filesystem::create_directories("/home/alice/public_html");
  std::ofstream("/home/alice/public_html/noise.bin", std::ios::binary) << noise;
  return RunRequest{.dest = d,
                    .User = "alice",
                    .Home = "/home/alice",
                    .Packager = &pk,
                    .Retention = {.last = 2},
                    .Manifest = R"({"username":"alice"})",
                    .Opts = {.Skip = {"databases"}}};
}

std::vector<std::string> fullIDs(const base::Result<std::vector<RestorePoint>>& points) {
  std::vector<std::string> ids;
  if (!points.ok()) return {"error: " + points.error().message()};
  for (const auto& p : *points) {
    if (p.kind == "full") ids.push_back(p.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// sshd killed while an archive goes up: the run fails, the piece that reached the server is no
// restore point, and the next run's retention keeps the good archives and removes the piece.
TEST(BackupReal, SftpOutageLeavesNoPoint) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  const std::string folder = work.sub("store/root/bk/fulls/alice");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    RunRequest req = accountOf(sshd.dest(), pk, 2);
    auto first = m.Backup(ctx, "full", req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    const std::vector<std::string> good = {*first->archive};
    std::this_thread::sleep_for(1100ms);  // archive names count whole seconds

    // Slow enough to be cut in the middle; rclone tries once.
    runner.throttle = {"--bwlimit", "512K", "--retries", "1"};
    {
      auto killer = when(folder, bytesBelow(folder) + (512 << 10), [&] { sshd.Stop(); });
      auto cut = m.Backup(ctx, "full", req);
      ASSERT_FALSE(cut.ok());
      EXPECT_THAT(cut.error().message(), ::testing::StartsWith("upload: "));
    }
    runner.throttle.clear();
    ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), good);
    EXPECT_EQ(fullIDs(m.Index(ctx, req.dest)), good);

    // Two to keep: the good archive stays beside the new one, the cut one's piece goes.
    std::this_thread::sleep_for(1100ms);
    auto next = m.Backup(ctx, "full", req);
    ASSERT_TRUE(next.ok()) << next.error().message();
    const std::vector<std::string> kept = {good[0], *next->archive};
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), kept);
    // Each archive beside its seal, which holds its size.
    std::vector<std::string> files, want;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      files.push_back(name);
      if (name.starts_with('.')) continue;
      want.push_back(name);
      want.push_back(internal::sealName(name, static_cast<std::int64_t>(e.file_size())));
      execx::OS os;
      EXPECT_TRUE(os.Run(ctx, {.Name = "gzip", .Args = {"-t", e.path()}}).ok()) << e.path();
    }
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), kept);
  });
}

// An incremental run to an S3 server that is gone: restic asks whether there is a repository at
// all, and the run fails naming the server without making one over the repository it holds.
TEST(BackupReal, DeadS3IncrementalNeverMakesARepository) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 1);
    auto ctx = base::Context::background().with_timeout(8min);
    auto first = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    runner.restic_init = false;
    s3.Stop();
    const auto start = std::chrono::steady_clock::now();
    auto dead = m.Backup(ctx, "incremental", req);
    ASSERT_FALSE(dead.ok());
    EXPECT_THAT(dead.error().message(), HasSubstr("connection refused"));
    EXPECT_FALSE(runner.restic_init) << dead.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
    ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
    auto again = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(runner.restic_init);
  });
}

// s3rver gone in the middle of a multipart upload: the run fails within a minute and says why,
// and the bucket holds no piece of the archive. A server that stops answering (stopped, its
// connections open) is given up once nothing has moved for the stall limit.
TEST(BackupReal, DeadS3FailsFastWithItsReason) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    // Parts of 5 MiB (the least S3 takes) from the first byte on.
    runner.throttle = {"--bwlimit", "2M", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M"};
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 10);
    // Without the mend a dead destination held the upload for a quarter of an hour and more.
    auto ctx = base::Context::background().with_timeout(4min);
    {
      const auto start = std::chrono::steady_clock::now();
      auto killer = when(s3.data, 6 << 20, [&] { s3.Stop(); });
      auto dead = m.Backup(ctx, "full", req);
      ASSERT_FALSE(dead.ok());
      EXPECT_THAT(dead.error().message(), ::testing::StartsWith("upload: "));
      EXPECT_THAT(dead.error().message(), HasSubstr("connection refused"));
      EXPECT_THAT(dead.error().message(), HasSubstr(fmt::format("127.0.0.1:{}", s3.port)));
      EXPECT_THAT(dead.error().message(), Not(HasSubstr("S3RVER")));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
    }
    ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
    EXPECT_TRUE(fullIDs(m.List(ctx, "alice", req.dest)).empty());

    {
      const auto start = std::chrono::steady_clock::now();
      auto stopper = when(s3.data, 6 << 20, [&] { ::kill(s3.pid, SIGSTOP); });
      auto hung = m.WithUploadStall(3s).Backup(ctx, "full", req);
      ASSERT_FALSE(hung.ok());
      EXPECT_THAT(hung.error().message(), ::testing::StartsWith("upload: no progress for 3s"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
    }
  });
}

// Archives an earlier agent wrote under their final names, without seals, the newest of them cut
// off by an outage: none is a restore point until it has been read through. The next run reads
// through those that retention would keep, seals the whole ones and marks the cut one, which then
// counts for nothing: with two to keep, the new archive and the newest whole old one stay and are
// listed; the cut one stays, unlisted, while newer than what is kept; the oldest goes. The run
// after reads nothing back, and the cut one goes once it falls out of the window.
TEST(BackupReal, CutArchiveUnderItsFinalNameIsNoPoint) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  const std::string folder = work.sub("store/root/bk/fulls/alice");
  std::filesystem::create_directories(folder);
  std::string noise(1 << 20, '\0');
  std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
  work.write("old/cpmove-alice/homedir/noise.bin", noise);
  work.write("old/cpmove-alice/quillmar/manifest.json", "{}");
  pack(work.sub("old"), work.sub("old.tar.gz"));
  const std::string whole = read_file(work.sub("old.tar.gz"));
  const std::string oldest = "backup-1.1.2026_00-00-00_alice.tar.gz",
                    older = "backup-1.2.2026_00-00-00_alice.tar.gz",
                    cut = "backup-1.3.2026_00-00-00_alice.tar.gz";
  int day = 1;
  for (const auto& [name, bytes] :
       {std::pair{oldest, whole}, {older, whole}, {cut, whole.substr(0, whole.size() / 2)}}) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    const struct timespec t[2] = {{1767225600 + 86400 * day, 0}, {1767225600 + 86400 * day, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    ++day;
  }
  const auto cut_size = static_cast<std::int64_t>(whole.size() / 2);
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    RunRequest req = accountOf(sshd.dest(), pk, 1);
    EXPECT_TRUE(fullIDs(m.List(ctx, "alice", req.dest)).empty());
    EXPECT_TRUE(fullIDs(m.Index(ctx, req.dest)).empty());

    auto first = m.Backup(ctx, "full", req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    std::vector<std::string> kept = {older, *first->archive};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), kept);
    EXPECT_EQ(fullIDs(m.Index(ctx, req.dest)), kept);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + oldest));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + cut));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + internal::brokenName(cut, cut_size)));
    EXPECT_TRUE(std::filesystem::exists(
        folder + "/" + internal::sealName(older, static_cast<std::int64_t>(whole.size()))));

    runner.rclone.clear();
    std::this_thread::sleep_for(1100ms);  // archive names count whole seconds
    auto second = m.Backup(ctx, "full", req);
    ASSERT_TRUE(second.ok()) << second.error().message();
    for (const auto& line : runner.rclone) {
      EXPECT_FALSE(line.starts_with("copyto quillmar:")) << "read back again: " << line;
    }
    kept = {*first->archive, *second->archive};
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), kept);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.path().filename().string().starts_with('.')) files.push_back(e.path().filename());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, kept);
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + internal::brokenName(cut, cut_size)));
  });
}

// An SFTP destination with an absolute path keeps the snapshots and the full archives in that one
// folder of the server; the login's home holds nothing.
TEST(BackupReal, SftpAbsolutePathHoldsBothKinds) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    Dest d = sshd.dest();
    d.path = "/abs/bk/";
    RunRequest req = accountOf(d, pk, 1);
    auto snap = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_TRUE(std::filesystem::exists(work.sub("store/abs/bk/config")));
    EXPECT_TRUE(std::filesystem::exists(work.sub("store/abs/bk/fulls/alice/" + *full->archive)));
    EXPECT_FALSE(std::filesystem::exists(work.sub("store/root/abs")));
    auto points = m.List(ctx, "alice", d);
    ASSERT_TRUE(points.ok());
    EXPECT_EQ(points->size(), 2u);
  });
}

// A destination that holds nothing yet lists no points; one that cannot be read, wholly or in
// one half, fails the listing and names the destination, never answers as if it were empty.
TEST(BackupReal, ListFailsWhereTheDestinationCannotBeRead) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  // The stopped server is given up after 3 s of silence rather than the agent's limit.
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_SFTP_SILENCE", "3"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    RunRequest req = accountOf(sshd.dest(), pk, 1);
    auto none = m.List(ctx, "alice", req.dest);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_TRUE(none->empty());
    auto no_index = m.Index(ctx, req.dest);
    ASSERT_TRUE(no_index.ok()) << no_index.error().message();
    EXPECT_TRUE(no_index->empty());
    auto no_accounts = m.Accounts(ctx, req.dest);
    ASSERT_TRUE(no_accounts.ok()) << no_accounts.error().message();
    EXPECT_TRUE(no_accounts->empty());
    ASSERT_TRUE(m.Backup(ctx, "incremental", req).ok());
    ASSERT_TRUE(m.Backup(ctx, "full", req).ok());
    auto both = m.List(ctx, "alice", req.dest);
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(both->size(), 2u);

    Dest wrong_pass = req.dest;
    wrong_pass.repo_pass = "not the password";
    Dest closed = req.dest;
    closed.port = freePort();  // nothing listens there
    struct Case {
      const char* name;
      Dest dest;
      bool stopped;  // the server's process stopped, its port still taking connections
    } cases[] = {
        {"snapshots unreadable", wrong_pass, false},
        {"nothing listens", closed, false},
        {"server stopped", req.dest, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.stopped) ::kill(sshd.pid, SIGSTOP);
      auto listed = m.List(ctx.with_timeout(20s), "alice", c.dest);
      auto index = m.Index(ctx.with_timeout(20s), c.dest);
      auto accounts = m.Accounts(ctx.with_timeout(20s), c.dest);
      if (c.stopped) ::kill(sshd.pid, SIGCONT);
      const std::string named =
          fmt::format("destination sftp root@127.0.0.1:{} bk cannot be listed: ", c.dest.port);
      ASSERT_FALSE(listed.ok()) << listed->size() << " points";
      EXPECT_THAT(listed.error().message(), ::testing::StartsWith(named));
      ASSERT_FALSE(index.ok()) << index->size() << " points";
      EXPECT_THAT(index.error().message(), ::testing::StartsWith(named));
      ASSERT_FALSE(accounts.ok()) << accounts->size() << " accounts";
      EXPECT_THAT(accounts.error().message(), ::testing::StartsWith(named));
    }
    // Back to normal, the same points.
    auto again = m.List(ctx, "alice", req.dest);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->size(), 2u);
  });
}

// s3rver stopped in the middle of a multipart upload (its connections open, nothing answered),
// with the stall limit as it is: rclone's own connection and I/O timeouts end the upload (within
// minutes at the agent's 15 s and 2 min; the test sets 3 s and 5 s), and the reason says which
// one it met. The agent then has rclone abort the upload's parts (s3rver cannot list unfinished
// uploads, so what is checked is what rclone is asked).
TEST(BackupReal, HungS3EndsOnRclonesTimeouts) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    runner.throttle = {"--bwlimit", "2M", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M"};
    // Later flags win: the agent's timeouts, shortened.
    runner.every = {"--contimeout", "3s", "--timeout", "5s"};
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 10);
    // Without the timeouts rclone waited on the stopped server until the stall limit, 10 minutes.
    auto ctx = base::Context::background().with_timeout(8min);
    const auto start = std::chrono::steady_clock::now();
    auto stopper = when(s3.data, 6 << 20, [&] { ::kill(s3.pid, SIGSTOP); });
    auto hung = m.Backup(ctx, "full", req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hung.ok());
    EXPECT_THAT(hung.error().message(), ::testing::StartsWith("upload: "));
    EXPECT_THAT(hung.error().message(), HasSubstr("timeout"));
    EXPECT_THAT(hung.error().message(), Not(HasSubstr("no progress")));
    // A part in flight waits out the I/O timeout, its tries and rclone's abort each meet the
    // connection timeout, then the agent's abort: well under the stall limit.
    EXPECT_LT(took, 2min);
    EXPECT_THAT(runner.rclone,
                ::testing::Contains(::testing::MatchesRegex(
                    "backend cleanup quillmar:bkt/fulls/alice/backup-[0-9._-]+_alice\\.tar\\.gz "
                    "-o max-age=0s .*")));
  });
}

// A full archive on an S3 server that stopped answering (its port still taking connections) is
// not said to be gone: the export fails on the server's silence.
TEST(BackupReal, HungS3ExportSaysTheServerDidNotAnswer) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 1);
    auto ctx = base::Context::background().with_timeout(5min);
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    runner.every = {"--contimeout", "2s", "--timeout", "2s"};
    ::kill(s3.pid, SIGSTOP);
    auto exported = m.Export(ctx, "alice", s3.dest(), "full", *full->archive);
    ::kill(s3.pid, SIGCONT);
    ASSERT_FALSE(exported.ok());
    EXPECT_THAT(exported.error().message(), ::testing::StartsWith("download: "));
    EXPECT_THAT(exported.error().message(), Not(HasSubstr("doesn't exist")));
    EXPECT_THAT(exported.error().message(), HasSubstr("timeout"));
    // Answering again, the same archive exports.
    runner.every.clear();
    auto again = m.Export(ctx, "alice", s3.dest(), "full", *full->archive);
    EXPECT_TRUE(again.ok()) << again.error().message();
  });
}

// An AWS_CA_BUNDLE in the agent's environment (set machine-wide for other tools) is none of
// rclone's business: uploads, listings and downloads to a destination whose certificate comes
// from a private CA (trusted through SSL_CERT_FILE) work as without it. After the upload rclone
// is asked to abort what uploads of the account began longer ago than any upload may take.
TEST(BackupReal, S3IgnoresTheAgentsCaBundle) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::ScopedEnv bundle({{"AWS_CA_BUNDLE", peers->pki.ca}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 1);
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_THAT(runner.rclone,
                ::testing::Contains(::testing::StartsWith(
                    "backend cleanup quillmar:bkt/fulls/alice/backup- -o max-age=21600s")));
    EXPECT_EQ(fullIDs(m.List(ctx, "alice", req.dest)), std::vector<std::string>{*full->archive});
    auto manifest = m.Manifest(ctx, "alice", req.dest, "full", *full->archive);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message();
    EXPECT_EQ(*manifest, R"({"username":"alice"})");
  });
}

// Sends sig, a second after it starts, to the first process of tool whose arguments hold word;
// true once sent.
bool signalWhenRunning(const std::string& tool, const std::string& word, int sig,
                       const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_file(e.path() / "cmdline");
      if (!cmdline.starts_with(tool + '\0') ||
          cmdline.find('\0' + word + '\0') == std::string::npos) {
        continue;
      }
      std::this_thread::sleep_for(1s);
      return ::kill(std::stoi(name), sig) == 0;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// rclone or restic ended by a signal from elsewhere in the middle of a full run's upload or a
// snapshot's export: the job says so, and rclone's start-up notice about its log is never the
// reason.
TEST(BackupReal, ToolEndedBySignalSaysSo) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    // Sixteen seconds of upload or download at the throttled rates: the signal lands in the middle.
    RunRequest req = accountOf(sshd.dest(), pk, 16);
    auto snap = m.Backup(base::Context::background().with_timeout(3min), "incremental", req);
    ASSERT_TRUE(snap.ok() && snap->snapshot) << (snap.ok() ? "no point" : snap.error().message());
    runner.throttle = {"--bwlimit", "1M"};
    runner.restic = {"--limit-download", "1024"};
    for (int sig : {SIGTERM, SIGKILL}) {
      const std::string says = fmt::format("ended by signal: {} before its time limit",
                                           sig == SIGTERM ? "terminated" : "killed");
      struct Road {
        const char* name;
        std::string tool, word;
        std::function<base::Result<void>()> run;
      } roads[] = {
          {"full run", "rclone", "copyto",
           [&]() -> base::Result<void> {
             QM_CHECK(m.Backup(base::Context::background().with_timeout(3min), "full", req));
             return base::ok();
           }},
          {"snapshot export", "restic", "dump",
           [&]() -> base::Result<void> {
             QM_CHECK(m.Export(base::Context::background().with_timeout(3min), "alice", req.dest,
                               "incremental", *snap->snapshot));
             return base::ok();
           }},
      };
      for (auto& road : roads) {
        SCOPED_TRACE(fmt::format("{}, {}", road.name, strsignal(sig)));
        bool sent = false;
        std::jthread killer([&](std::stop_token stop) {
          sent = signalWhenRunning(road.tool, road.word, sig, stop);
        });
        auto r = road.run();
        killer.request_stop();
        killer.join();
        ASSERT_TRUE(sent);
        ASSERT_FALSE(r.ok()) << "done before the signal";
        EXPECT_THAT(r.error().message(), HasSubstr(says));
        EXPECT_THAT(r.error().message(), Not(HasSubstr("Failed to seek")));
        EXPECT_THAT(r.error().message(), Not(HasSubstr("<nil>")));
      }
    }
  });
}

// An SFTP server that stops answering in the middle of an upload (its processes stopped, their
// connections open): the upload is tried once, and the job fails once nothing has moved for the
// stall limit, or once rclone's own I/O timeout is met (shortened here), waiting no longer on the
// server than its part file's removal may take.
TEST(BackupReal, HungSftpUploadIsTriedOnce) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  const std::string folder = work.sub("store/root/bk/fulls/alice");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(sshd.dest(), pk, 6);
    std::filesystem::create_directories(folder);
    struct Case {
      const char* name;
      std::chrono::seconds stall;
      std::vector<std::string> throttle;
      std::string says;
      std::chrono::seconds gives_up;
    } cases[] = {
        {"stalled", 5s, {"--bwlimit", "1M"}, "upload: no progress for 5s", 5s},
        {"rclone's timeout",
         2min,
         {"--bwlimit", "1M", "--timeout", "4s"},
         "Attempt 1/1 failed",
         4s},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      runner.throttle = c.throttle;
      runner.rclone.clear();
      auto ctx = base::Context::background().with_timeout(8min);
      std::atomic<std::int64_t> stopped_at{0};
      auto stopper = when(folder, bytesBelow(folder) + (1 << 20), [&] {
        signalTree(sshd.pid, SIGSTOP);
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      });
      auto hung = m.WithUploadStall(c.stall).Backup(ctx, "full", req);
      const auto ended = std::chrono::steady_clock::now();
      stopper.join();
      signalTree(sshd.pid, SIGCONT);
      ASSERT_FALSE(hung.ok());
      EXPECT_THAT(hung.error().message(), ::testing::StartsWith("upload: "));
      EXPECT_THAT(hung.error().message(), HasSubstr(c.says));
      const auto took = ended - std::chrono::steady_clock::time_point(
                                    std::chrono::steady_clock::duration(stopped_at.load()));
      // Given up, and the half minute the part file's removal may wait on the server.
      EXPECT_LT(took, c.gives_up + 30s + 10s)
          << std::chrono::duration_cast<std::chrono::seconds>(took).count()
          << " s after the server stopped; rclone ran:\n"
          << base::join(runner.rclone, "\n");
      std::this_thread::sleep_for(1100ms);  // archive names count whole seconds
    }
  });
}

// An SFTP server that takes the session, answers SSH's keep-alives and never replies to SFTP: every
// road gives it up once it has been silent for the relay's limit (restic) or rclone's idle timeout,
// with its silence as the reason and the server named, rather than holding a run for its hours.
TEST(BackupReal, HungSftpServerFailsEveryRoadNamingIt) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"), true);
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_SFTP_SILENCE", "3"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    runner.throttle = {"--timeout", "4s"};  // rclone's idle timeout, 2 minutes in the agent
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    const Dest d = sshd.dest();
    RunRequest req = accountOf(d, pk, 1);
    const std::string server =
        fmt::format("the SFTP server root@127.0.0.1:{} did not answer", sshd.port);
    const std::string restic_says = server + " for 3 s";
    const std::string id = "0123abcd";
    const std::string archive = "backup-12.17.2026_09-56-59_alice.tar.gz";
    RestoreOpts files{.kind = "incremental", .id = id, .files = true};
    RestoreOpts full_files{.kind = "full", .id = archive, .files = true};
    struct Road {
      const char* name;
      std::function<std::string(const base::Context&)> run;
      std::string says;
    };
    auto err = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
    const Road roads[] = {
        {"check", [&](const auto& ctx) { return err(m.Check(ctx, d)); },
         "repository unreachable: " + restic_says},
        {"incremental run", [&](const auto& ctx) { return err(m.Backup(ctx, "incremental", req)); },
         restic_says},
        {"list", [&](const auto& ctx) { return err(m.List(ctx, "alice", d)); },
         fmt::format("destination sftp root@127.0.0.1:{} bk cannot be listed: snapshots: {}",
                     sshd.port, restic_says)},
        {"browse", [&](const auto& ctx) { return err(m.Browse(ctx, "alice", d, id, ".")); },
         restic_says},
        {"export",
         [&](const auto& ctx) { return err(m.Export(ctx, "alice", d, "incremental", id)); },
         restic_says},
        {"restore",
         [&](const auto& ctx) { return err(m.Restore(ctx, d, "alice", "/home/alice", 0, files)); },
         restic_says},
        {"manifest",
         [&](const auto& ctx) { return err(m.Manifest(ctx, "alice", d, "incremental", id)); },
         restic_says},
        {"full export",
         [&](const auto& ctx) { return err(m.Export(ctx, "alice", d, "full", archive)); },
         "download: " + server + ": "},
        {"full manifest",
         [&](const auto& ctx) { return err(m.Manifest(ctx, "alice", d, "full", archive)); },
         server + ": "},
        {"full restore",
         [&](const auto& ctx) {
           return err(m.Restore(ctx, d, "alice", "/home/alice", 0, full_files));
         },
         server + ": "},
        {"full run", [&](const auto& ctx) { return err(m.Backup(ctx, "full", req)); },
         "upload: " + server + ": "},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      const auto start = std::chrono::steady_clock::now();
      const std::string said = road.run(base::Context::background().with_timeout(3min));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_THAT(said, HasSubstr(road.says));
      EXPECT_LT(took, 45s);
      // restic asks whether there is a repository after any failure to read one: a server that
      // does not answer is not taken for an empty destination.
      EXPECT_FALSE(runner.restic_init);
    }
  });
}

// The pids of the ssh processes that talk to port on this machine.
std::vector<pid_t> sshTo(int port) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> args =
        base::split(read_file(e.path() / "cmdline"), std::string_view("\0", 1));
    if (args.empty() || std::filesystem::path(args[0]).filename() != "ssh") continue;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-p" && args[i + 1] == std::to_string(port)) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// restic killed at a step's limit (its process group, the relay in it): ssh, in a group of its
// own, goes with the relay rather than keeping a session to the server for good.
TEST(BackupReal, SshEndsWithTheRelay) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"), true);
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  // The relay would give the server up only long after the step's limit.
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_SFTP_SILENCE", "600"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto listed = m.List(base::Context::background().with_timeout(3s), "alice", sshd.dest());
    ASSERT_FALSE(listed.ok());
    std::vector<pid_t> left = sshTo(sshd.port);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      left = sshTo(sshd.port);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    for (pid_t p : left) ::kill(p, SIGKILL);
  });
}

// A server that goes silent in the middle of a download, its SSH layer still answering the
// keep-alives and restic with all its reads sent: the relay counts the answers the server owes
// and gives it up once it has been silent for the limit, naming it.
TEST(BackupReal, SftpServerSilentMidDownloadIsGivenUp) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd good(work.sub("store"));
  ASSERT_TRUE(good.Start()) << read_file(good.config + ".log");
  // The same store behind a server that goes silent 2 MiB into each session, and behind one that
  // from there drips a byte a second.
  StoreSshd silent(work.sub("store"), false, 2 << 20);
  ASSERT_TRUE(silent.Start()) << read_file(silent.config + ".log");
  StoreSshd drip(work.sub("store"), false, 2 << 20, true);
  ASSERT_TRUE(drip.Start()) << read_file(drip.config + ".log");
  // Long enough for the server's session to start on a busy machine.
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_SFTP_SILENCE", "10"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(good.dest(), pk, 8);
    auto made = m.Backup(base::Context::background().with_timeout(3min), "incremental", req);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_TRUE(made->snapshot);
    const RestoreOpts files{.kind = "incremental", .id = *made->snapshot, .files = true};
    for (const StoreSshd* server : {&silent, &drip}) {
      SCOPED_TRACE(server == &drip ? "drips" : "silent");
      std::filesystem::remove_all("/home/alice/public_html");
      const auto start = std::chrono::steady_clock::now();
      auto restored = m.Restore(base::Context::background().with_timeout(180s), server->dest(),
                                "alice", "/home/alice", 0, files);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(restored.ok());
      EXPECT_THAT(restored.error().message(),
                  HasSubstr(fmt::format("the SFTP server root@127.0.0.1:{} did not answer for 10 s",
                                        server->port)));
      // restic tries a lost read again for about a minute, over a session of its own each time.
      EXPECT_LT(took, 120s);
      EXPECT_THAT(sshTo(server->port), ::testing::IsEmpty());
    }
  });
}

// New bytes in alice's home that gzip cannot shrink, for an incremental run to upload.
void freshNoise(int mib) {
  std::string noise(static_cast<std::size_t>(mib) << 20, '\0');
  std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
  static int n = 0;
  std::ofstream(fmt::format("/home/alice/public_html/noise{}.bin", ++n), std::ios::binary) << noise;
}

// The relay killed in the middle of an upload (SIGKILL, the OOM killer: no word on the server):
// restic, with many packs on their way, only tries its lost session again, for a quarter of an
// hour. The run is given up once restic has been idle for the relay's limit with no command of its
// own left, naming the session.
TEST(BackupReal, RelayKilledMidUploadIsGivenUp) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_SFTP_SILENCE", "5"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(sshd.dest(), pk, 1);
    ASSERT_TRUE(m.Backup(base::Context::background().with_timeout(3min), "incremental", req).ok());
    freshNoise(100);
    runner.restic = {"--limit-upload", "3072"};
    const std::string server = fmt::format("root@127.0.0.1:{}", sshd.port);
    std::atomic<bool> killed{false};
    std::jthread killer([&](std::stop_token stop) {
      std::this_thread::sleep_for(8s);
      while (!stop.stop_requested() && !killed) {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
          const std::string name = e.path().filename();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string cmdline = read_file(e.path() / "cmdline");
          if (cmdline.find(std::string(kSftpRelayCommand) + '\0') == std::string::npos ||
              cmdline.find(server) == std::string::npos) {
            continue;
          }
          killed = ::kill(std::stoi(name), SIGKILL) == 0;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto run = m.Backup(base::Context::background().with_timeout(150s), "incremental", req);
    const auto took = std::chrono::steady_clock::now() - start;
    killer.request_stop();
    killer.join();
    ASSERT_TRUE(killed) << "no relay seen";
    ASSERT_FALSE(run.ok());
    // restic sometimes sees its command end and gives up by itself.
    EXPECT_THAT(run.error().message(),
                ::testing::AnyOf(
                    HasSubstr(fmt::format("the session to the SFTP server {} was lost", server)),
                    HasSubstr("Fatal: unable to save snapshot: ssh command exited")));
    EXPECT_LT(took, 60s);
  });
}

// An S3 server that stops answering in the middle of a snapshot restore or of an incremental run
// (stopped: its connections open, nothing said; or gone: every connection refused, which restic
// would try again for a quarter of an hour) is given up once it has been silent for the limit,
// named, with restic's last word; one that pauses for less than the limit, again and again, is
// slow, not silent, and the step goes through.
TEST(BackupReal, S3SilentMidStepIsGivenUp) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 16);
    auto made = m.Backup(base::Context::background().with_timeout(3min), "incremental", req);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_TRUE(made->snapshot);
    enum class Road { Restore, Run };
    enum class Server { Stopped, Gone, Pausing };
    struct Case {
      const char* name;
      Road road;
      Server server;
      int silence;       // the limit, in seconds
      std::string says;  // besides the server named; empty: the step goes through
    } cases[] = {
        {"restore, server stopped", Road::Restore, Server::Stopped, 5, "restore: "},
        {"restore, server pausing", Road::Restore, Server::Pausing, 5, ""},
        {"run, server stopped", Road::Run, Server::Stopped, 5, "backup: "},
        // Long enough for the S3 client's own quiet tries to end and restic to say why.
        {"run, server gone", Road::Run, Server::Gone, 20, "connection refused"},
        {"run, server pausing", Road::Run, Server::Pausing, 5, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::ScopedEnv silence(
          {std::pair<std::string, std::string>{"QUILLMAR_S3_SILENCE", std::to_string(c.silence)}});
      const std::string server = fmt::format(
          "the S3 server https://127.0.0.1:{} (bkt) did not answer for {} s", s3.port, c.silence);
      runner.restic_init = false;
      if (c.road == Road::Run) freshNoise(16);
      // A restore slow enough to be paused many times, and stopped in its middle.
      runner.restic.clear();
      if (c.road == Road::Restore) runner.restic = {"--limit-download", "4096"};
      // Where the step's bytes land: the restore's staging, or the bucket.
      const std::string landing = c.road == Road::Restore ? std::string(kBackupTmpDir) : s3.data;
      std::filesystem::create_directories(landing);
      std::atomic<bool> done{false};
      std::atomic<std::int64_t> acted_at{0};
      auto actor = when(landing, bytesBelow(landing) + (2 << 20), [&] {
        acted_at = std::chrono::steady_clock::now().time_since_epoch().count();
        switch (c.server) {
          case Server::Stopped:
            ::kill(s3.pid, SIGSTOP);
            break;
          case Server::Gone:
            s3.Stop();
            break;
          case Server::Pausing:
            // Silent for 3 s of every 4: never for the limit.
            while (!done) {
              ::kill(s3.pid, SIGSTOP);
              std::this_thread::sleep_for(3s);
              ::kill(s3.pid, SIGCONT);
              std::this_thread::sleep_for(1s);
            }
            break;
        }
      });
      const auto ctx = base::Context::background().with_timeout(4min);
      std::string said;
      if (c.road == Road::Restore) {
        std::filesystem::remove_all("/home/alice/public_html");
        const RestoreOpts files{.kind = "incremental", .id = *made->snapshot, .files = true};
        auto r = m.Restore(ctx, s3.dest(), "alice", "/home/alice", 0, files);
        said = r.ok() ? "ok" : r.error().message();
      } else {
        auto r = m.Backup(ctx, "incremental", req);
        said = r.ok() ? "ok" : r.error().message();
      }
      const auto ended = std::chrono::steady_clock::now();
      done = true;
      actor.join();
      ::kill(s3.pid, SIGCONT);
      if (c.server == Server::Gone) {
        ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
      }
      if (c.says.empty()) {
        EXPECT_EQ(said, "ok");
        continue;
      }
      EXPECT_THAT(said, HasSubstr(c.says));
      EXPECT_THAT(said, HasSubstr(server));
      EXPECT_THAT(said, Not(HasSubstr("S3RVER")));
      const auto took = ended - std::chrono::steady_clock::time_point(
                                    std::chrono::steady_clock::duration(acted_at.load()));
      // The limit, a tenth of it for the watch's looks, and restic's start and the spacing of its
      // tries on a busy machine: far inside restic's own quarter of an hour.
      EXPECT_LT(took, std::chrono::seconds(c.silence) + 45s)
          << std::chrono::duration_cast<std::chrono::seconds>(took).count()
          << " s after the server went silent";
      EXPECT_FALSE(runner.restic_init);
    }
  });
}

// Every restic road to an S3 server that has stopped answering (its port still taking
// connections) fails once the server has been silent for the limit, naming it, and none takes the
// silence for a missing repository.
TEST(BackupReal, StoppedS3FailsEveryResticRoadNamingIt) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::ScopedEnv silence({std::pair<std::string, std::string>{"QUILLMAR_S3_SILENCE", "3"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    const Dest d = s3.dest();
    RunRequest req = accountOf(d, pk, 1);
    auto made = m.Backup(base::Context::background().with_timeout(3min), "incremental", req);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const std::string id = *made->snapshot;
    runner.restic_init = false;
    const std::string server =
        fmt::format("the S3 server https://127.0.0.1:{} (bkt) did not answer for 3 s", s3.port);
    struct Road {
      const char* name;
      std::function<std::string(const base::Context&)> run;
      std::string says;
    };
    auto err = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
    const Road roads[] = {
        {"check", [&](const auto& ctx) { return err(m.Check(ctx, d)); },
         "repository unreachable: " + server},
        {"list", [&](const auto& ctx) { return err(m.List(ctx, "alice", d)); },
         fmt::format("destination s3 https://127.0.0.1:{} bkt cannot be listed: snapshots: {}",
                     s3.port, server)},
        {"browse", [&](const auto& ctx) { return err(m.Browse(ctx, "alice", d, id, ".")); },
         server},
        {"export",
         [&](const auto& ctx) { return err(m.Export(ctx, "alice", d, "incremental", id)); },
         server},
        {"manifest",
         [&](const auto& ctx) { return err(m.Manifest(ctx, "alice", d, "incremental", id)); },
         server},
    };
    ::kill(s3.pid, SIGSTOP);
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      const auto start = std::chrono::steady_clock::now();
      const std::string said = road.run(base::Context::background().with_timeout(3min));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_THAT(said, HasSubstr(road.says));
      EXPECT_LT(took, 30s);
      EXPECT_FALSE(runner.restic_init);
    }
    ::kill(s3.pid, SIGCONT);
  });
}

// A repository whose config is away for a moment (moved on the server, half restored) is never
// made anew: a new config and key over its packs would leave them unreadable for good. The run and
// the check fail naming the destination; with the config back the next run works.
TEST(BackupReal, RepositoryWithoutItsConfigIsNotMadeAnew) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home", "/var/backups"}}, [&] {
    ThrottledRunner runner;
    sys::Env env(runner);
    Manager m(env, nullptr);
    FixedPackager pk;
    auto ctx = base::Context::background().with_timeout(5min);
    struct Case {
      Dest dest;
      // The folder the repository's config is kept in (s3rver: the object's files).
      std::string folder;
    };
    const Case cases[] = {
        {Dest{.type = "local", .repo_pass = "pw", .path = "/var/backups/node"},
         "/var/backups/node/restic"},
        {sshd.dest(), sshd.store + "/root/bk"},
        {s3.dest(), s3.data + "/bkt"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.dest.type);
      RunRequest req = accountOf(c.dest, pk, 1);
      auto first = m.Backup(ctx, "incremental", req);
      ASSERT_TRUE(first.ok()) << first.error().message();
      const std::string away = c.folder + ".away";
      std::filesystem::create_directories(away);
      auto move = [](const std::string& from, const std::string& to) {
        for (const auto& e : std::filesystem::directory_iterator(from)) {
          if (e.path().filename().string().starts_with("config")) {
            std::filesystem::rename(e.path(), to + "/" + e.path().filename().string());
          }
        }
      };
      move(c.folder, away);
      runner.restic_init = false;
      const std::string says = fmt::format(
          "the repository at {} has no config (damaged or being moved) and is not "
          "made anew",
          internal::destName(c.dest));
      auto run = m.Backup(ctx, "incremental", req);
      ASSERT_FALSE(run.ok());
      EXPECT_THAT(run.error().message(), HasSubstr(says));
      auto check = m.Check(ctx, c.dest);
      ASSERT_FALSE(check.ok());
      EXPECT_THAT(check.error().message(), HasSubstr(says));
      // Nor is it listed as a destination without points.
      auto index = m.Index(ctx, c.dest);
      ASSERT_FALSE(index.ok());
      EXPECT_THAT(index.error().message(),
                  HasSubstr(fmt::format("cannot be listed: snapshots: the repository at {} has no "
                                        "config (damaged or being moved)",
                                        internal::destName(c.dest))));
      EXPECT_FALSE(runner.restic_init);
      move(away, c.folder);
      auto again = m.Backup(ctx, "incremental", req);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_FALSE(runner.restic_init);
    }
  });
}

// "~" and "~/x" as an SFTP destination's path name the login's home and x in it: the snapshots
// and the full archives land in that one folder, and no folder called "~" is made; a file there is
// not taken for an empty destination.
TEST(BackupReal, SftpTildePathIsTheLoginsHome) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    FixedPackager pk;
    for (const auto& [path, folder] :
         {std::pair<std::string, std::string>{"~/tilde/bk/", "store/root/tilde/bk"},
          {"~", "store/root"}}) {
      SCOPED_TRACE(path);
      Dest d = sshd.dest();
      d.path = path;
      RunRequest req = accountOf(d, pk, 1);
      auto snap = m.Backup(ctx, "incremental", req);
      ASSERT_TRUE(snap.ok()) << snap.error().message();
      auto full = m.Backup(ctx, "full", req);
      ASSERT_TRUE(full.ok()) << full.error().message();
      EXPECT_TRUE(std::filesystem::exists(work.sub(folder + "/config")));
      EXPECT_TRUE(std::filesystem::exists(work.sub(folder + "/fulls/alice/" + *full->archive)));
      auto points = m.List(ctx, "alice", d);
      ASSERT_TRUE(points.ok()) << points.error().message();
      EXPECT_EQ(points->size(), 2u);
    }
    for (const char* stray : {"store/root/~", "store/~", "store/fulls"}) {
      EXPECT_FALSE(std::filesystem::exists(work.sub(stray))) << stray;
    }
    // A file at the path holds no repository, and is no empty destination either.
    std::ofstream(work.sub("store/root/afile")) << "x";
    Dest d = sshd.dest();
    d.path = "~/afile";
    auto points = m.List(ctx, "alice", d);
    ASSERT_FALSE(points.ok()) << "listed as a destination without points";
    EXPECT_THAT(points.error().message(),
                HasSubstr(fmt::format("snapshots: the location of {} is a file, not a folder",
                                      internal::destName(d))));
  });
}

// An SFTP server that takes connections but answers nothing (its process stopped) fails the
// listings within a minute, naming the destination, rather than holding each for restic's limit.
TEST(BackupReal, StoppedSftpFailsListingsWithinAMinute) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  StoreSshd sshd(work.sub("store"));
  ASSERT_TRUE(sshd.Start()) << read_file(sshd.config + ".log");
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    const Dest d = sshd.dest();
    const std::string named =
        fmt::format("destination sftp root@127.0.0.1:{} bk cannot be listed: ", sshd.port);
    ::kill(sshd.pid, SIGSTOP);
    const std::function<base::Result<std::size_t>(const base::Context&)> listings[] = {
        [&](const base::Context& ctx) -> base::Result<std::size_t> {
          return QM_TRY(m.List(ctx, "alice", d)).size();
        },
        [&](const base::Context& ctx) -> base::Result<std::size_t> {
          return QM_TRY(m.Index(ctx, d)).size();
        },
        [&](const base::Context& ctx) -> base::Result<std::size_t> {
          return QM_TRY(m.Accounts(ctx, d)).size();
        },
    };
    for (const auto& [i, listing] :
         {std::pair{0, listings[0]}, {1, listings[1]}, {2, listings[2]}}) {
      SCOPED_TRACE(i);
      const auto start = std::chrono::steady_clock::now();
      auto listed = listing(base::Context::background().with_timeout(75s));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(listed.ok()) << *listed;
      EXPECT_THAT(listed.error().message(), ::testing::StartsWith(named));
      EXPECT_LT(took, 60s);
    }
    ::kill(sshd.pid, SIGCONT);
  });
}

// restic's and rclone's own variables in the agent's environment (a repository file, a
// configuration file, an endpoint, a key, a timeout of the operator's shell) change nothing: the
// destination as the job gives it is backed up to and listed.
TEST(BackupReal, ToolsIgnoreTheirVariablesInTheAgentsEnvironment) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir work;
  OwnS3rver s3(work.sub("s3"));
  ASSERT_TRUE(s3.Start()) << read_file(s3.data + ".log");
  testing::ScopedEnv vars({{"RESTIC_REPOSITORY_FILE", "/nonexistent"},
                           {"RESTIC_PACK_SIZE", "1000"},
                           {"RCLONE_CONFIG", "/nonexistent"},
                           {"RCLONE_S3_ENDPOINT", "http://127.0.0.1:9"},
                           {"RCLONE_CONFIG_QUILLMAR_SECRET_ACCESS_KEY", "wrong"},
                           {"RCLONE_CONTIMEOUT", "not a duration"}});
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar", "/home"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background().with_timeout(5min);
    FixedPackager pk;
    RunRequest req = accountOf(s3.dest(), pk, 1);
    auto checked = m.Check(ctx, req.dest);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    auto snap = m.Backup(ctx, "incremental", req);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    auto full = m.Backup(ctx, "full", req);
    ASSERT_TRUE(full.ok()) << full.error().message();
    auto points = m.List(ctx, "alice", req.dest);
    ASSERT_TRUE(points.ok()) << points.error().message();
    EXPECT_EQ(points->size(), 2u);
    auto index = m.Index(ctx, req.dest);
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(index->size(), 2u);
    auto accounts = m.Accounts(ctx, req.dest);
    ASSERT_TRUE(accounts.ok()) << accounts.error().message();
    EXPECT_EQ(*accounts, std::vector<std::string>{"alice"});
  });
}

}  // namespace
}  // namespace quillmar::backup
