// The outgoing limits on a node of their own, configured by Configure and run by the real Redis
// and Rspamd in private mount and network namespaces: Rspamd loads the limits, keeps their
// counters in Redis and refuses the message over the limit, and no hosting account reaches Redis.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "execx/execx.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "testing/fake_mail_host.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

const int kAccountUid = quillmar::testing::free_id();  // a hosting account's uid

struct Ran {
  int status;
  std::string out;
};

Ran limitsRunReal(std::vector<std::string> argv, std::string input = "") {
  execx::Cmd cmd{.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}};
  cmd.Stdin = std::move(input);
  cmd.Timeout = 60s;
  execx::OS os;
  auto o = os.Run(base::Context::background(), cmd);
  return {o.value.ExitCode, o.value.Stdout + o.value.Stderr};
}

// A daemon of the test: its output goes to log; it is ended with SIGTERM when the object goes.
class LimitsDaemon {
 public:
  LimitsDaemon(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~LimitsDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// What a process of uid meets when it connects to the key-value server: the errno of the
// connection to the unix socket and of the one to 127.0.0.1:6379, 0 for a connection made.
std::pair<int, int> connectAs(int uid, const std::string& socket) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(1);
    int errs[2] = {0, 0};
    int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) errs[0] = errno;
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(6379);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(t, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) errs[1] = errno;
    (void)!::write(out[1], errs, sizeof errs);
    ::_exit(0);
  }
  ::close(out[1]);
  int errs[2] = {-1, -1};
  EXPECT_EQ(::read(out[0], errs, sizeof errs), static_cast<ssize_t>(sizeof errs));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return {errs[0], errs[1]};
}

TEST(OutgoingLimits, RealRspamdRefusesOverTheLimitAndRedisIsRspamdsAlone) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/bin/redis-server", "/usr/bin/redis-cli", "/usr/bin/rspamd",
                        "/usr/bin/rspamc", "/usr/bin/setpriv", "/usr/sbin/ip", "/usr/sbin/usermod"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "missing " << p;
  if (!::getpwnam("_rspamd") || !::getgrnam("redis")) GTEST_SKIP() << "no _rspamd or redis";

  quillmar::testing::TempDir work;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/run", "/var/lib/rspamd", "/var/log/rspamd", "/var/spool/postfix"},
       .keep = {"/etc"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(limitsRunReal({"/usr/sbin/ip", "link", "set", "lo", "up"}).status, 0);

        // The node: the mail stack marked installed, a Redis unit, Rspamd kept on loopback.
        quillmar::testing::RecordingRunner run;
        run.run_for_real([](const execx::Cmd& c) { return c.Name == "usermod"; });
        sys::Env env{run};
        quillmar::testing::FakeMailHost host;
        host.hostname = "mail.node.test";
        host.local_ips = {"192.0.2.1"};
        Manager m{env, host};
        m.Files.os_root = work.sub("os");
        m.Files.learn_spool = work.sub("spool");
        work.write("os/etc/os-release", "VERSION_ID=\"9.4\"\n");
        work.write("os/usr/lib/systemd/system/redis.service", "[Service]\n");
        work.write("installed", "x\n");
        m.Files.installed = work.sub("installed");
        for (const auto& [name, text] :
             {std::pair{"fuzzy_check.conf", "enabled = false;\n"},
              {"options.inc", "dns {\n  nameserver = [\"127.0.0.1:53\"];\n}\n"},
              {"logging.inc", "type = \"console\";\nlevel = \"info\";\n"}}) {
          fs::create_directories("/etc/rspamd/override.d");
          std::ofstream(fmt::format("/etc/rspamd/override.d/{}", name)) << text;
        }

        // One scanning worker, so that the warm-up below proves the one that scans is ready.
        std::ofstream("/etc/rspamd/override.d/worker-normal.inc") << "count = 1;\n";

        // Debian's Redis keeps its configuration as its own (the copy of /etc is root's).
        ASSERT_EQ(limitsRunReal({"/usr/bin/chown", "-R", "redis:redis", "/etc/redis"}).status, 0);
        ASSERT_EQ(::chmod("/etc/redis", 02770), 0);

        model::MailSettings s{.hostname = "mail.node.test", .max_message_mb = 25};
        s.spam_score = 6;
        s.reject_score = 15;
        s.domain_hourly_limit = 2;
        auto configured = m.Configure(base::Context::background(), s);
        ASSERT_TRUE(configured) << configured.error().message();
        EXPECT_THAT(read_file("/etc/redis/redis.conf"),
                    ::testing::EndsWith("\ninclude /etc/redis/quillmar.conf\n"));

        // Redis as its unit starts it: its own user, its run-time directory.
        ASSERT_EQ(::mkdir("/run/redis", 02755), 0);
        ASSERT_EQ(::chown("/run/redis", ::getpwnam("redis")->pw_uid, ::getgrnam("redis")->gr_gid),
                  0);
        LimitsDaemon redis({"/usr/bin/setpriv", "--reuid=redis", "--regid=redis", "--init-groups",
                            "--", "/usr/bin/redis-server", "/etc/redis/redis.conf", "--daemonize",
                            "no", "--logfile", "", "--save", "", "--dir", "/run/redis"},
                           work.sub("redis.log"));
        const std::string socket = "/run/redis/redis.sock";
        for (int i = 0; i < 100 && !fs::exists(socket) && redis.alive(); ++i)
          std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(socket)) << read_file(work.sub("redis.log"));

        // Rspamd as its unit starts it: as _rspamd with that user's groups.
        for (const char* dir : {"/var/lib/rspamd", "/var/log/rspamd"})
          ASSERT_EQ(limitsRunReal({"/usr/bin/chown", "_rspamd:_rspamd", dir}).status, 0);
        ASSERT_EQ(::mkdir("/run/rspamd", 0755), 0);
        ASSERT_EQ(limitsRunReal({"/usr/bin/chown", "_rspamd:_rspamd", "/run/rspamd"}).status, 0);
        LimitsDaemon rspamd(
            {"/usr/bin/setpriv", "--reuid=_rspamd", "--regid=_rspamd", "--init-groups", "--",
             "/usr/bin/rspamd", "-c", "/etc/rspamd/rspamd.conf", "-f"},
            work.sub("rspamd.log"));
        // A cold start compiles its tables: seconds, or minutes on a loaded machine.
        for (int i = 0; i < 3600 && !fixture::unixOpen(fixture::kRspamdNormal) && rspamd.alive();
             ++i)
          std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fixture::unixOpen(fixture::kRspamdNormal)) << read_file(work.sub("rspamd.log"));
        // A worker loads its Redis scripts after it listens; until then the limit is not
        // checked. Another sender domain warms it up until that domain is refused.
        auto refused = [](const Ran& r) {
          return r.out.find("Action: soft reject") != std::string::npos;
        };
        bool warm = false;
        for (int i = 0; i < 600 && !warm; ++i) {
          warm = refused(limitsRunReal(
              {"/usr/bin/rspamc", "-h", fixture::kRspamdNormal, "--user", "info@warm.test",
               "--from", "info@warm.test", "--rcpt", "x@example.org", "--ip", "127.0.0.1"},
              "From: info@warm.test\r\nTo: x@example.org\r\n\r\nhi\r\n"));
          if (!warm) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(warm) << read_file(work.sub("rspamd.log"));

        // Mail of one sender domain, submitted on the node: the third message in the hour is
        // over the limit of 2.
        const std::string message =
            "From: info@alice.test\r\nTo: x@example.org\r\nSubject: hello\r\n"
            "Message-ID: <m@alice.test>\r\n\r\nhello there\r\n";
        auto scan = [&] {
          return limitsRunReal(
              {"/usr/bin/rspamc", "-h", fixture::kRspamdNormal, "--user", "info@alice.test",
               "--from", "info@alice.test", "--rcpt", "x@example.org", "--ip", "127.0.0.1"},
              message);
        };
        for (int i = 0; i < 2; ++i) {
          Ran r = scan();
          EXPECT_EQ(r.status, 0) << r.out;
          EXPECT_THAT(r.out, Not(HasSubstr("Action: soft reject"))) << r.out;
        }
        Ran over = scan();
        EXPECT_THAT(over.out, HasSubstr("Action: soft reject")) << over.out;
        EXPECT_THAT(over.out,
                    HasSubstr("alice.test has reached its limit of 2 emails per hour; try again "
                              "later"))
            << over.out << read_file(work.sub("rspamd.log"));

        // The counter lives in Redis, reached on its socket by Rspamd's user...
        Ran keys = limitsRunReal({"/usr/bin/setpriv", "--reuid=_rspamd", "--regid=_rspamd",
                                  "--init-groups", "--", "/usr/bin/redis-cli", "-s", socket,
                                  "--scan", "--pattern", "quillmar_dom:alice.test:*"});
        EXPECT_EQ(keys.status, 0) << keys.out;
        EXPECT_THAT(keys.out, ::testing::StartsWith("quillmar_dom:alice.test:")) << keys.out;
        // ... and by no hosting account: no socket it may open, no TCP port at all.
        EXPECT_EQ(connectAs(kAccountUid, socket), std::pair(EACCES, ECONNREFUSED));
      });
}

}  // namespace
}  // namespace quillmar::mail
