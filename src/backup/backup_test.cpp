#include "backup/backup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal.h"
#include "base/strings.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"

namespace quillmar::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

Dest sftp() {
  return Dest{.type = "sftp", .repo_pass = "pw", .host = "127.0.0.1", .user = "bk",
              .path = "/srv/r", .password = "secret pass"};
}

std::string errorOf(const base::Result<void>& r) { return r.ok() ? "" : r.error().message(); }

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
      {"host key with trailing space", with([&](Dest& d) { d.host_key = std::string(kEd25519) + " "; }),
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
  Dest d{.type = "s3", .repo_pass = "pw", .bucket = "bkt", .prefix = "/nodes/a/",
         .endpoint = "https://s3.example/", .access_key = "AK", .secret_key = "SK"};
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
}

TEST(Run, EngineMessagesAndPriority) {
  testing::RecordingRunner rec;
  rec.on("restic", {"long"}, {"", std::string(800, 'e'), 1});
  rec.on("restic", {"quiet"}, {"  out text \n", "", 1});
  sys::Env env(rec);
  Manager m(env, nullptr);
  auto ctx = base::Context::background();
  auto long_err = internal::run(ctx, m, {.Name = "restic", .Args = {"long"}});
  ASSERT_FALSE(long_err.ok());
  EXPECT_EQ(long_err.error->message(), std::string(500, 'e') + "…");
  auto quiet = internal::run(ctx, m, {.Name = "restic", .Args = {"quiet"}, .Timeout = 5min});
  EXPECT_EQ(quiet.error->message(), "out text");
  ASSERT_EQ(rec.calls().size(), 2u);
  EXPECT_EQ(rec.calls()[0].Timeout, 30min);
  EXPECT_EQ(rec.calls()[1].Timeout, 5min);

  auto low = internal::lowered(m.Lowered(true), {.Name = "restic", .Args = {"backup"}});
  EXPECT_EQ(low.Name, "nice");
  EXPECT_EQ(base::join(low.Args, " "), "-n 19 /usr/bin/ionice -c 3 restic backup");
}

TEST(RcloneConfig, Local) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/backup"}}, [&] {
    testing::RecordingRunner rec;
    sys::Env env(rec);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    auto c = internal::rcloneConfig(ctx, m, Dest{.type = "local", .path = "/backup/node"}, "alice");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->remote, "quillmar:/backup/node/fulls/alice");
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

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& e : env_add) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

bool waitPort(int port) {
  for (int i = 0; i < 100; ++i) {
    std::string cmd = fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port);
    pid_t p = spawn({"bash", "-c", cmd});
    int st = 0;
    ::waitpid(p, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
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
    ssh_port = freePort();
    dir->write("sshd_config",
               fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\n"
                           "AuthorizedKeysFile {}\nPermitRootLogin prohibit-password\n"
                           "StrictModes no\nUsePAM no\nSubsystem sftp internal-sftp\n",
                           ssh_port, dir->sub("hostkey"), dir->sub("sshd.pid"),
                           dir->sub("authorized_keys")));
    sshd = spawn({"/usr/sbin/sshd", "-D", "-E", dir->sub("sshd.log"), "-f", dir->sub("sshd_config")});
    ssh_ok = waitPort(ssh_port);
  }
  void TearDown() override {
    if (sshd > 0) {
      ::kill(sshd, SIGTERM);
      ::waitpid(sshd, nullptr, 0);
    }
    dir.reset();
  }

  std::unique_ptr<testing::TempDir> dir;
  std::string host_key, client_key;
  int ssh_port = 0;
  pid_t sshd = -1;
  bool ssh_ok = false;
};
Peers* peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

TEST(CheckReal, LocalCreatesThenOpens) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/backup"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    Dest d{.type = "local", .repo_pass = " spaced pass ", .path = "/backup/node"};
    auto first = m.Check(ctx, d);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->initialized);
    EXPECT_TRUE(first->reachable);
    auto again = m.Check(ctx, d);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(again->initialized);
    // The password is passed intact: a trimmed one does not open the repository.
    d.repo_pass = "spaced pass";
    auto wrong = m.Check(ctx, d);
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().message(), HasSubstr("repository unreachable: "));
  });
}

TEST(CheckReal, SftpPinnedAndFirstUse) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(peers->ssh_ok) << "sshd did not start";
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env, nullptr);
    auto ctx = base::Context::background();
    Dest d{.type = "sftp", .repo_pass = "pw", .host = "127.0.0.1", .port = peers->ssh_port,
           .user = "root", .path = peers->dir->sub("repo"), .ssh_key = peers->client_key,
           .host_key = peers->host_key};
    auto first = m.Check(ctx, d);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->initialized);
    EXPECT_TRUE(first->warnings.empty());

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
  });
}

}  // namespace
}  // namespace quillmar::backup
