// The mail stack's services that other local programs connect to, run for real in private mount
// and network namespaces as the agent configures them: a hosting account that takes a service's
// former loopback address while the service restarts gets nothing. Postfix hands every message to
// Rspamd's milter where only Rspamd and Postfix reach; Dovecot's filter service for the webmail
// is on a port only root binds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fd.h"
#include "execx/spawn.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "testing/fake_mail_host.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/squatter.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using ::testing::HasSubstr;

const int kMilterAccountUid = quillmar::testing::free_id();

// A daemon of the test, its output in log, stopped by its pid when the object goes.
class MilterDaemon {
 public:
  MilterDaemon(const std::vector<std::string>& argv, const std::string& log) {
    log_.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    execx::Spawn s{.Path = argv[0], .Argv = argv, .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
    s.Stdout = s.Stderr = log_.get();
    auto p = execx::Process::Start(s);
    EXPECT_TRUE(p.ok()) << argv[0];
    if (p.ok()) proc_.emplace(std::move(p).value());
  }
  ~MilterDaemon() { stop(); }
  bool alive() const { return proc_ && ::waitpid(proc_->Pid(), nullptr, WNOHANG) == 0; }
  void stop() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGTERM);
    (void)proc_->Wait();
    proc_.reset();
  }

 private:
  base::unique_fd log_;
  std::optional<execx::Process> proc_;
};

// The SMTP exchange of one message to 127.0.0.1:port; the queue id of the answer to DATA.
std::string milterSend(int port, const std::string& body) {
  base::unique_fd fd;
  for (int i = 0; i < 200 && !fd; ++i) {
    base::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd = std::move(s);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!fd) return "no connection";
  timeval tv{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto reply = [&] {
    std::string l, last;
    char c;
    do {
      l.clear();
      while (::read(fd.get(), &c, 1) == 1 && c != '\n')
        if (c != '\r') l += c;
      last = l;
    } while (l.size() > 3 && l[3] == '-');
    return last;
  };
  std::string out = reply();
  for (const char* cmd : {"EHLO client.e2e.test\r\n", "MAIL FROM:<boss@e2e.test>\r\n",
                          "RCPT TO:<victim@victim.test>\r\n", "DATA\r\n"}) {
    (void)base::write_all(fd.get(), cmd);
    out = reply();
  }
  (void)base::write_all(fd.get(),
                        "From: boss@e2e.test\r\nTo: victim@victim.test\r\n"
                        "Subject: reset\r\nMessage-ID: <" +
                            std::to_string(port) + "@e2e.test>\r\n\r\n" + body + "\r\n.\r\n");
  out = reply();
  (void)base::write_all(fd.get(), "QUIT\r\n");
  const std::string queued = "250 2.0.0 Ok: queued as ";
  return out.starts_with(queued) ? out.substr(queued.size()) : "refused: " + out;
}

TEST(Milter, AnAccountOnTheFormerAddressGetsNoMailWhileRspamdRestarts) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/bin/rspamd", "/usr/lib/postfix/sbin/master", "/usr/sbin/postfix",
                        "/usr/bin/setpriv", "/usr/sbin/ip"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "missing " << p;
  if (!::getpwnam("_rspamd") || !::getpwnam("postfix")) GTEST_SKIP() << "no _rspamd or postfix";

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/run", "/var/lib/rspamd", "/var/log/rspamd", "/var/spool/postfix"},
       .keep = {"/etc"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        if (!must_run({"/usr/sbin/ip", "link", "set", "lo", "up"})) return;

        // The stack as Configure leaves it; only the service calls are scripted.
        quillmar::testing::RecordingRunner run;
        run.run_for_real([](const execx::Cmd& c) { return c.Name == "usermod"; });
        sys::Env env{run};
        quillmar::testing::FakeMailHost host;
        host.hostname = "mail.node.test";
        host.local_ips = {"192.0.2.1"};
        Manager m{env, host};
        m.Files.os_root = work.sub("os");
        m.Files.learn_spool = work.sub("spool");
        m.Files.postfix = work.sub("postfix-maps");
        m.Files.kv_conf_dir = work.sub("kv");
        m.Files.installed = work.sub("installed");
        work.write("kv/redis.conf", "port 6379\n");
        work.write("os/etc/os-release", "VERSION_ID=\"9.4\"\n");
        work.write("os/usr/lib/systemd/system/redis.service", "[Service]\n");
        work.write("installed", "x\n");
        fs::create_directories("/etc/rspamd/override.d");
        for (const auto& [name, text] :
             {std::pair{"fuzzy_check.conf", "enabled = false;\n"},
              {"options.inc",
               "dns {\n  nameserver = [\"127.0.0.1:53\"];\n  timeout = 0.2s;\n"
               "  retransmits = 1;\n}\n"},
              {"logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
              {"worker-normal.inc", "count = 1;\n"},
              // Headers also for mail from loopback, the test's client.
              {"milter_headers.conf", "skip_local = false;\n"}})
          std::ofstream(fmt::format("/etc/rspamd/override.d/{}", name)) << text;
        model::MailSettings s{.hostname = "mail.node.test", .max_message_mb = 25};
        s.spam_score = 6;
        auto configured = m.Configure(base::Context::background(), s);
        ASSERT_TRUE(configured) << configured.error().message();

        // Postfix with the milter entries Configure set, a chrooted smtpd on port 25 and one
        // that is not on 2525; the message is held in the queue, where the test reads it.
        std::string milters;
        for (const auto& c : run.calls()) {
          if (c.Name != "postconf" || c.Args.empty() || c.Args[0] != "-e") continue;
          for (const auto& e : c.Args)
            if (e.starts_with("milter_") || e.find("_milters=") != e.npos) milters += e + "\n";
        }
        ASSERT_THAT(milters, HasSubstr("smtpd_milters="));
        fs::create_directories(work.sub("data"));
        must_run({"/usr/bin/chown", "postfix", work.sub("data")});
        work.write("postfix.log", "");
        std::ofstream("/etc/postfix/main.cf") << fmt::format(
            "compatibility_level = 3.6\ndata_directory = {0}/data\nmyhostname = mx.e2e.test\n"
            "mydestination =\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
            "mynetworks = 127.0.0.0/8\nalias_maps =\nalias_database =\nsmtputf8_enable = no\n"
            "maillog_file = {0}/postfix.log\nmaillog_file_prefixes = {0}\n"
            "smtpd_recipient_restrictions = check_recipient_access "
            "inline:{{victim@victim.test=HOLD}}, permit_mynetworks, reject\n{1}",
            work.str(), milters);
        std::ofstream("/etc/postfix/master.cf") << R"(127.0.0.1:25 inet n - y - - smtpd
127.0.0.1:2525 inet n - n - - smtpd
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
proxymap unix - - n - - proxymap
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
smtp unix - - n - - smtp
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
)";
        if (!must_run({"/usr/sbin/postfix", "check"})) return;

        // Rspamd as its unit starts it, once to have run, and again after a stop.
        for (const char* dir : {"/var/lib/rspamd", "/var/log/rspamd"})
          must_run({"/usr/bin/chown", "_rspamd:_rspamd", dir});
        ASSERT_EQ(::mkdir("/run/rspamd", 0755), 0);
        must_run({"/usr/bin/chown", "_rspamd:_rspamd", "/run/rspamd"});
        const std::vector<std::string> rspamd_argv = {"/usr/bin/setpriv",
                                                      "--reuid=_rspamd",
                                                      "--regid=_rspamd",
                                                      "--init-groups",
                                                      "--",
                                                      "/usr/bin/rspamd",
                                                      "-c",
                                                      "/etc/rspamd/rspamd.conf",
                                                      "-f"};
        const std::string socket = m.Files.milter_dir + "/milter.sock";
        // Ready: the scanning worker answers, and the milter's socket is there (a few seconds
        // later at most).
        auto started = [&](MilterDaemon& d) {
          for (int i = 0; i < 3600 && !fixture::unixOpen(fixture::kRspamdNormal) && d.alive(); ++i)
            std::this_thread::sleep_for(50ms);
          for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
          return fixture::unixOpen(fixture::kRspamdNormal);
        };
        {
          MilterDaemon first(rspamd_argv, work.sub("rspamd.log"));
          ASSERT_TRUE(started(first)) << read_file(work.sub("rspamd.log"));
        }

        // Rspamd is down: the account takes its former TCP ports and tries the milter's socket.
        quillmar::testing::Squatter account(kMilterAccountUid, {11332, 11333}, {socket});
        MilterDaemon rspamd(rspamd_argv, work.sub("rspamd.log"));
        // (Where the milter is on that address, Rspamd cannot start; the mail goes on.)
        EXPECT_TRUE(started(rspamd)) << read_file(work.sub("rspamd.log"));
        MilterDaemon postfix({"/usr/lib/postfix/sbin/master", "-d"}, work.sub("master.log"));

        const std::string body = "Reset code 918273 for the victim.";
        for (int port : {25, 2525}) {
          const std::string id = milterSend(port, body);
          ASSERT_THAT(id, ::testing::Not(HasSubstr(" "))) << port << ": " << id;
          std::string queued;
          for (int i = 0; i < 100 && queued.empty(); ++i) {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator("/var/spool/postfix/hold", ec))
              if (e.path().filename() == id) queued = read_file(e.path());
            if (queued.empty()) std::this_thread::sleep_for(50ms);
          }
          EXPECT_THAT(queued, HasSubstr(body)) << port;
          // Rspamd's milter saw the message: its headers are in the queued copy.
          EXPECT_THAT(queued, HasSubstr("X-Spam-Status: No, score="))
              << port << "\n"
              << read_file(work.sub("postfix.log")) << read_file(work.sub("rspamd.log"));
          EXPECT_THAT(read_file(work.sub("rspamd.log")),
                      HasSubstr(fmt::format("id: <{}@e2e.test>, qid: <{}>", port, id)));
        }

        const auto r = account.Finish();
        EXPECT_EQ(r.connections, 0) << r.bytes;
        // The new address is not the account's to take, nor to reach.
        EXPECT_EQ(r.unix_bind, std::vector{EACCES});
        EXPECT_EQ(r.unix_connect, std::vector{EACCES});
        struct stat st {};
        ASSERT_EQ(::stat(m.Files.milter_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kMilterDirMode);
        EXPECT_EQ(st.st_uid, ::getpwnam("_rspamd")->pw_uid);
        EXPECT_EQ(st.st_gid, ::getgrnam("postfix")->gr_gid);
      });
}

TEST(ManageSieve, AnAccountOnTheFormerPortGetsNoLoginWhileDovecotRestarts) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/sbin/dovecot", "/usr/lib/dovecot/managesieve-login",
                        "/usr/lib/dovecot/modules/lib90_sieve_plugin.so", "/usr/sbin/ip"})
    if (::access(p, X_OK) != 0 && ::access(p, R_OK) != 0) GTEST_SKIP() << "missing " << p;

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  auto pki = quillmar::testing::make_pki(work);
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc/dovecot", "/run", "/var/spool/postfix"},
       .dirs = {"/var/spool/postfix/private"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        if (!must_run({"/usr/sbin/ip", "link", "set", "lo", "up"})) return;
        // dovecot.conf as the agent writes it, its run-time and log places moved to the test's.
        work.write("dovecot.log", "");
        std::ofstream("/etc/dovecot/quillmar.conf")
            << DovecotConf("mail.node.test", pki.server_cert, pki.server_key);
        std::ofstream("/etc/dovecot/dovecot.conf") << fmt::format(
            "!include /etc/dovecot/quillmar.conf\nlisten = 127.0.0.1\nlog_path = {}\n"
            "base_dir = /run/dovecot-test\n",
            work.sub("dovecot.log"));

        // Dovecot is down: the account takes the filter service's old port and tries the new.
        quillmar::testing::Squatter account(kMilterAccountUid, {4190, 220}, {});
        EXPECT_EQ(account.Binds().tcp_bind, (std::vector{0, EACCES}));
        MilterDaemon dovecot({"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/dovecot.conf"},
                             work.sub("dovecot.log"));
        // The webmail's first exchange: Dovecot's greeting on its port.
        std::string greeting;
        for (int i = 0; i < 100 && greeting.find("\r\nOK") == std::string::npos; ++i) {
          base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(220);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          timeval tv{5, 0};
          ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[4096];
          for (ssize_t n; greeting.find("\r\nOK") == std::string::npos &&
                          (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
            greeting.append(buf, static_cast<size_t>(n));
        }
        EXPECT_THAT(greeting, HasSubstr("\r\nOK \"Mail server ready.\"\r\n"))
            << read_file(work.sub("dovecot.log"));
        const auto r = account.Finish();
        EXPECT_EQ(r.connections, 0) << r.bytes;
      });
}

}  // namespace
}  // namespace quillmar::mail
