// End to end: a synced account receives mail through a real Postfix and Dovecot on loopback, in
// a private network and mount namespace, and logs in over IMAP with its synced password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/fd.h"
#include "execx/spawn.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "osinfo/osinfo.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;

const int kUID = quillmar::testing::free_id();
const int kGID = quillmar::testing::free_id();

void deliveryWriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

// A daemon of the test, stopped by its pid when the object goes away.
struct Daemon {
  std::optional<execx::Process> proc;
  explicit Daemon(const std::vector<std::string>& argv) {
    execx::Spawn s;
    s.Path = argv[0];
    s.Argv = argv;
    s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto p = execx::Process::Start(s);
    EXPECT_TRUE(p.ok()) << argv[0];
    if (p.ok()) proc.emplace(std::move(p).value());
  }
  ~Daemon() {
    if (!proc) return;
    ::kill(proc->Pid(), SIGTERM);
    (void)proc->Wait();
  }
};

// A line-based client of one TCP port on 127.0.0.1.
class Client {
 public:
  explicit Client(int port) {
    // The servers are started just before: try for a while.
    for (int i = 0; i < 200 && !fd_; ++i) {
      base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        fd_ = std::move(fd);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    timeval tv{20, 0};
    if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return bool(fd_); }

  void send(const std::string& text) { (void)base::write_all(fd_.get(), text); }
  // One line without its CRLF; empty at the end of the stream.
  std::string line() {
    std::string out;
    char c;
    while (::read(fd_.get(), &c, 1) == 1) {
      if (c == '\n') break;
      if (c != '\r') out += c;
    }
    return out;
  }
  // The last line of an SMTP reply (multi-line replies continue with "-").
  std::string reply() {
    std::string l;
    do l = line();
    while (l.size() > 3 && l[3] == '-');
    return l;
  }
  // IMAP: the tagged answer to tag.
  std::string tagged(const std::string& tag) {
    for (std::string l = line(); !l.empty(); l = line()) {
      if (l.starts_with(tag + " ")) return l;
    }
    return "";
  }

 private:
  base::unique_fd fd_;
};

std::string smtp(const std::string& rcpt, const std::string& subject) {
  Client c(25);
  if (!c.connected()) return "no connection";
  std::string out = c.reply();
  c.send("EHLO client.e2e.test\r\n");
  out += " | " + c.reply();
  c.send("MAIL FROM:<sender@e2e.test>\r\n");
  out += " | " + c.reply();
  c.send("RCPT TO:<" + rcpt + ">\r\n");
  out += " | " + c.reply();
  c.send("DATA\r\n");
  out += " | " + c.reply();
  c.send(fmt::format("From: sender@e2e.test\r\nTo: {}\r\nSubject: {}\r\n\r\nbody of {}\r\n.\r\n",
                     rcpt, subject, subject));
  out += " | " + c.reply();
  c.send("QUIT\r\n");
  return out;
}

// Waits (bounded) until a Maildir folder holds a new message whose text contains needle.
bool delivered(const std::string& maildir_new, const std::string& needle) {
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(maildir_new, ec)) {
      if (read_file(e.path()).find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string imapLogin(const std::string& user, const std::string& password) {
  Client c(143);
  if (!c.connected()) return "no connection";
  (void)c.line();
  c.send(fmt::format("a LOGIN \"{}\" \"{}\"\r\n", user, password));
  std::string answer = c.tagged("a");
  c.send("b LOGOUT\r\n");
  return answer;
}

TEST(Delivery, SyncedAccountReceivesAndLogsIn) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p :
       {"/usr/lib/postfix/sbin/master", "/usr/sbin/dovecot", "/usr/bin/sievec",
        "/usr/lib/dovecot/lmtp", "/usr/lib/dovecot/modules/lib90_sieve_plugin.so"}) {
    if (::access(p, F_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  quillmar::testing::TempDir tmp;
  ::chmod(tmp.str().c_str(), 0755);
  const std::string T = tmp.str();
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home", "/run"}, .keep = {"/etc"}}, [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    if (!must_run({"/usr/sbin/ip", "link", "set", "lo", "up"}) ||
        !must_run({"/usr/sbin/groupadd", "-g", std::to_string(kGID), "alice"}) ||
        !must_run({"/usr/sbin/useradd", "-M", "-u", std::to_string(kUID), "-g",
                   std::to_string(kGID), "-d", "/home/alice", "-s", "/bin/false", "alice"})) {
      return;
    }
    fs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", kUID, kGID), 0);
    ASSERT_EQ(::chmod("/home/alice", 0711), 0);

    // The account: one local domain with two mailboxes, a forwarder to both and a filter.
    model::Account alice;
    alice.username = "alice";
    alice.uid = kUID;
    alice.home = "/home/alice";
    alice.sites = {{.domain = "example.com"}};
    alice.mail = model::Mail{};
    model::Mailbox info = fixture::box("info");
    info.filters = {{.name = "lists",
                     .rules = {{"subject", "begins", "[list]"}},
                     .actions = {{"folder", "Lists"}, {"stop", ""}}}};
    alice.mail->domains = {{.domain = "example.com",
                            .routing = "local",
                            .mailboxes = {info, fixture::box("sales")},
                            .forwarders = {{"team", {"info@example.com", "sales@example.com"}}}}};
    const std::vector<model::Account> accounts = {alice};

    const std::string R = T + "/files";
    const std::string spool = T + "/spool";
    const auto [type, suffix] = osinfo::PostfixMap();
    for (const char* d : {"/data", "/spool", "/dovecot-state"}) fs::create_directories(T + d);
    must_run({"/usr/bin/chown", "postfix", T + "/data"});
    deliveryWriteFile("/etc/postfix/main.cf", fmt::format(R"(compatibility_level = 3.6
queue_directory = {0}
data_directory = {1}/data
myhostname = mx.e2e.test
mydomain = e2e.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
smtputf8_enable = no
maillog_file = {1}/maillog
maillog_file_prefixes = {1}
virtual_mailbox_domains = {2}:{3}/postfix/domains
virtual_mailbox_maps = {2}:{3}/postfix/mailboxes
virtual_alias_maps = {2}:{3}/postfix/aliases
virtual_transport = lmtp:unix:private/dovecot-lmtp
smtpd_recipient_restrictions = check_recipient_access {2}:{3}/postfix/rcpt_access, permit_mynetworks, reject_unauth_destination
)",
                                                          spool, T, type, R));
    deliveryWriteFile("/etc/postfix/master.cf", R"(127.0.0.1:25 inet n - n - - smtpd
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
lmtp unix - - n - - lmtp
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
)");
    const std::string dovecot_conf = fmt::format(R"(protocols = imap lmtp
listen = 127.0.0.1
base_dir = {0}/dovecot-run
state_dir = {0}/dovecot-state
log_path = {0}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_username_format = %Lu
first_valid_uid = 1000
mail_location = maildir:~
lda_mailbox_autocreate = yes
lda_mailbox_autosubscribe = yes
passdb {{
  driver = passwd-file
  args = scheme=SHA512-CRYPT username_format=%Lu {1}/dovecot/users/%Ld
}}
passdb {{
  driver = passwd-file
  args = scheme=SHA256 username_format=%Lu {1}/dovecot/sso
}}
userdb {{
  driver = passwd-file
  args = username_format=%Lu {1}/dovecot/users/%Ld
}}
service lmtp {{
  unix_listener {2}/private/dovecot-lmtp {{
    mode = 0600
    user = postfix
    group = postfix
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 143
  }}
}}
protocol lmtp {{
  mail_plugins = $mail_plugins sieve
  postmaster_address = postmaster@e2e.test
}}
plugin {{
  sieve = file:~/sieve;active=~/.dovecot.sieve
  sieve_before = {1}/dovecot/sieve/%Ld/%Ln.sieve
  sieve_extensions = +vacation-seconds
}}
)",
                                                 T, R, spool);
    // Also the configuration sievec reads when the sync compiles the scripts.
    deliveryWriteFile("/etc/dovecot/dovecot.conf", dovecot_conf);

    // Sync the account with every outside program real but the Rspamd reload.
    quillmar::testing::RecordingRunner run;
    run.run_for_real([](const execx::Cmd& c) { return c.Name != "systemctl"; });
    sys::Env env(run);
    Manager m(env);
    m.Files = {.installed = R + "/installed",
               .postfix = R + "/postfix",
               .dovecot = R + "/dovecot",
               .rspamd_settings = R + "/settings.conf",
               .dkim = R + "/dkim",
               .sso_store = R + "/sso.json"};
    deliveryWriteFile(m.Files.installed, "x\n");
    // The Dovecot directory as the installation makes it: closed to the accounts.
    fs::create_directories(R + "/dovecot");
    must_run({"/usr/bin/chgrp", "dovecot", R + "/dovecot"});
    ASSERT_EQ(::chmod((R + "/dovecot").c_str(), 0750), 0);
    auto synced = m.SyncAccount(base::Context::background(), accounts, alice, {});
    ASSERT_TRUE(synced.ok()) << synced.error().message();
    auto webmail =
        m.WebmailPassword(base::Context::background(), accounts, alice, "info@example.com");
    ASSERT_TRUE(webmail.ok()) << webmail.error().message();

    // doveconf reads the configuration that names the synced users files.
    must_run({"/usr/bin/doveconf", "-n", "-c", "/etc/dovecot/dovecot.conf"});
    must_run({"/usr/sbin/postfix", "check"});
    Daemon postfix({"/usr/lib/postfix/sbin/master", "-d"});
    Daemon dovecot({"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/dovecot.conf"});
    // Postfix defers what it cannot hand over at once: the messages go in once Dovecot listens.
    const std::string lmtp = spool + "/private/dovecot-lmtp";
    for (int i = 0; i < 200 && !fs::exists(lmtp); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(lmtp)) << lmtp;

    const std::string ok = "250 2.0.0 Ok: queued";
    for (auto [rcpt, subject] : {std::pair{"info@example.com", "plain"},
                                 {"team@example.com", "forwarded"},
                                 {"info@example.com", "[list] news"}}) {
      std::string t = smtp(rcpt, subject);
      EXPECT_NE(t.find(ok), std::string::npos) << t;
    }
    const std::string box = "/home/alice/mail/example.com/";
    EXPECT_TRUE(delivered(box + "info/new", "Subject: plain"));
    EXPECT_TRUE(delivered(box + "info/new", "Subject: forwarded"));
    EXPECT_TRUE(delivered(box + "sales/new", "Subject: forwarded"));
    EXPECT_TRUE(delivered(box + "info/.Lists/new", "Subject: [list] news"));
    EXPECT_EQ(::access((box + "info/new").c_str(), F_OK), 0);

    EXPECT_EQ(imapLogin("info@example.com", fixture::kPassword).substr(0, 4), "a OK");
    EXPECT_EQ(imapLogin("INFO@example.com", *webmail).substr(0, 4), "a OK");
    EXPECT_EQ(imapLogin("info@example.com", "wrong").substr(0, 6), "a NO [");

    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "maillog:\n%s\ndovecot.log:\n%s\n", read_file(T + "/maillog").c_str(),
                   read_file(T + "/dovecot.log").c_str());
    }
  });
}

}  // namespace
}  // namespace quillmar::mail
