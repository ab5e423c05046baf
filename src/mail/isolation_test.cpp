// The mail stack against the node's own accounts, on a node of its own (node_stack_test.h):
// - no account reaches a socket or FIFO of Dovecot, Postfix or Rspamd that is not meant for it,
//   Dovecot's own LMTP socket least of all, which put mail into any mailbox past Postfix and
//   Rspamd (with whatever Authentication-Results the sender wrote); every socket the stack makes
//   is on the list below with who may connect and why;
// - port 25 relays nothing for a local process: it would send in anyone's name from the node;
// - a mailbox that may not send (a suspended account's, or one whose sending is suspended) sends
//   nothing through its filters (the panel's or its own), and still receives its mail.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "mail/fixture_test.h"
#include "mail/node_stack_test.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const int kIsoA = quillmar::testing::free_id();  // the account that tries
const int kIsoV = quillmar::testing::free_id();  // another tenant: v.test
const int kIsoS = quillmar::testing::free_id();  // a suspended tenant: s.test

// Who a process is: its uid, group and supplementary groups.
struct IsoCreds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A system user with the groups its login has.
IsoCreds isoUser(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return {};
  IsoCreds c{pw->pw_uid, pw->pw_gid, {}};
  int n = 64;
  c.groups.resize(n);
  if (::getgrouplist(name, pw->pw_gid, c.groups.data(), &n) < 0) n = 0;
  c.groups.resize(n);
  return c;
}

// The exchange of a client as creds with the unix socket (or FIFO) at path: 0 when it could
// connect (or open the FIFO for writing: ENXIO, no reader, also counts as reached), the errno
// otherwise; with lines, each sent after the server's last answer and the answers collected. Only
// system calls run in the child.
struct IsoReach {
  int error = -1;
  std::string transcript;
};
IsoReach isoReach(const IsoCreds& who, const std::string& path,
                  const std::vector<std::string>& lines = {}) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  struct stat st {};
  const bool fifo = ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int err = 0;
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
      ::_exit(100);
    int fd = -1;
    if (fifo) {
      fd = ::open(addr.sun_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      err = fd >= 0 || errno == ENXIO ? 0 : errno;
    } else {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        // A datagram socket (Postfix's log service) takes no stream connection.
        if (err == EPROTOTYPE) {
          ::close(fd);
          fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
        }
      }
    }
    (void)!::write(out[1], &err, sizeof err);
    if (err != 0 || fifo || lines.empty()) ::_exit(0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads one answer: up to a line whose fourth byte is a space (SMTP and LMTP).
    auto answer = [&] {
      char buf[4096];
      size_t line_start = 0, n = 0;
      while (n < sizeof buf) {
        const ssize_t r = ::read(fd, buf + n, sizeof buf - n);
        if (r <= 0) break;
        (void)!::write(out[1], buf + n, r);
        n += r;
        bool done = false;
        for (size_t i = line_start; i < n; ++i) {
          if (buf[i] != '\n') continue;
          if (i - line_start >= 4 && buf[line_start + 3] == ' ') done = true;
          line_start = i + 1;
        }
        if (done) break;
      }
    };
    answer();
    for (const auto& l : lines) {
      (void)!::write(fd, l.data(), l.size());
      answer();
    }
    ::_exit(0);
  }
  ::close(out[1]);
  IsoReach r;
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.size() >= sizeof(int)) {
    std::memcpy(&r.error, got.data(), sizeof(int));
    r.transcript = got.substr(sizeof(int));
  }
  return r;
}

// Every unix socket bound in this network namespace (relative names of Postfix's and Dovecot's
// services taken beneath their directories; "?" before a name found in neither) and every socket
// and FIFO in the stack's run-time and queue directories. Abstract names keep their "@".
std::set<std::string> isoSockets() {
  std::set<std::string> out;
  // The test's thread is in the private network namespace, not the process.
  std::ifstream in("/proc/thread-self/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f, path;
    for (int i = 0; i < 7; ++i) fields >> f;
    if (!(fields >> path)) continue;
    if (path.starts_with('/') || path.starts_with('@')) {
      out.insert(path);
      continue;
    }
    bool found = false;
    for (const char* dir : {"/var/spool/postfix/", "/run/dovecot/"}) {
      if (fs::exists(dir + path)) {
        out.insert(dir + path);
        found = true;
      }
    }
    if (!found) out.insert("?" + path);
  }
  for (const char* dir : {"/run", "/var/spool/postfix", "/var/lib/rspamd"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
      const auto type = it->symlink_status(ec).type();
      if (type == fs::file_type::socket || type == fs::file_type::fifo)
        out.insert(it->path().string());
    }
  }
  return out;
}

// Who may connect to a socket of the stack, and why it is there. who: the system users that
// must reach it ("" for root alone); hosting accounts and the web server's user reach none.
struct IsoListed {
  std::string path;  // a trailing "*": every name in that directory
  std::string who;
  std::string why;
};
const IsoListed kIsoListed[] = {
    // Dovecot (base_dir /run/dovecot, 0755; its login/ and token-login/ are root:dovenull 0750).
    {"/run/dovecot/master", "", "the master process's own control socket"},
    {"/run/dovecot/anvil", "", "connection counting, for Dovecot's processes"},
    {"/run/dovecot/anvil-auth-penalty", "", "authentication penalties, for Dovecot's processes"},
    {"/run/dovecot/auth-client", "dovecot", "authentication of Dovecot's own services"},
    {"/run/dovecot/auth-login", "dovecot", "the login processes' authentication"},
    {"/run/dovecot/auth-master", "", "user look-ups by root (doveadm)"},
    {"/run/dovecot/auth-userdb", "dovecot", "user look-ups by Dovecot's processes"},
    {"/run/dovecot/auth-worker", "dovecot", "the authentication workers"},
    {"/run/dovecot/config", "", "the configuration service"},
    {"/run/dovecot/dict", "", "dictionaries, for mail processes (Dovecot's group)"},
    {"/run/dovecot/dict-async", "", "dictionaries, for mail processes (Dovecot's group)"},
    {"/run/dovecot/director-admin", "", "the director's administration (root)"},
    {"/run/dovecot/dns-client", "dovecot", "DNS look-ups for Dovecot's processes"},
    {"/run/dovecot/doveadm-server", "", "doveadm run by root"},
    {"/run/dovecot/imap-hibernate", "", "idle IMAP sessions, for mail processes"},
    {"/run/dovecot/imap-master", "", "IMAP's master connection"},
    {"/run/dovecot/imap-urlauth-worker", "dovecot", "URLAUTH workers (the service is off)"},
    {"/run/dovecot/indexer-worker", "dovecot", "indexer workers (the indexer is off)"},
    {"/run/dovecot/ipc", "dovecot", "commands between Dovecot's processes"},
    {"/run/dovecot/log-errors", "", "the log service's error list"},
    {"/run/dovecot/old-stats", "", "the old statistics service"},
    {"/run/dovecot/old-stats-mail", "", "the old statistics service (FIFO)"},
    {"/run/dovecot/old-stats-user", "", "the old statistics service (FIFO)"},
    {"/run/dovecot/replication-notify", "", "replication notices (root)"},
    {"/run/dovecot/replication-notify-fifo", "", "replication notices (FIFO, root)"},
    {"/run/dovecot/replicator", "dovecot", "replication (not configured)"},
    {"/run/dovecot/stats-reader", "", "statistics for root"},
    {"/run/dovecot/stats-writer", "dovecot", "statistics from mail processes (Dovecot's group)"},
    {"/run/dovecot/login/*", "dovenull", "the login processes' hand-over and their services"},
    // Postfix: its private directory is postfix's alone, public/ is for its setgid programs.
    {"/var/spool/postfix/private/*", "postfix", "Postfix's services, Dovecot's LMTP and SASL"},
    {"/var/spool/postfix/public/*", "", "submission and queue listing by postdrop and postqueue"},
    // Rspamd: its milter in a directory only Rspamd and the postfix group enter.
    {"/var/spool/postfix/rspamd/milter.sock", "postfix", "Postfix's milter"},
    {"/run/rspamd/controller.sock", "", "the agent's controller requests (root)"},
    {"/run/rspamd/normal.sock", "_rspamd", "Rspamd's scanning worker"},
    {"/var/lib/rspamd/rspamd.sock", "_rspamd", "Rspamd's own control socket (rspamadm)"},
};

const IsoListed* isoLookup(const std::string& path) {
  for (const auto& l : kIsoListed) {
    if (l.path == path) return &l;
    if (l.path.ends_with('*') && path.starts_with(l.path.substr(0, l.path.size() - 1)) &&
        path.find('/', l.path.size() - 1) == std::string::npos)
      return &l;
  }
  return nullptr;
}

// Waits (bounded) until Postfix's log says n messages to rcpt were handed over (or not); the
// last line about it.
std::string isoStatus(const std::string& log, const std::string& rcpt, int n) {
  const std::string to = fmt::format("to=<{}>", rcpt);
  for (int i = 0; i < 600; ++i) {
    std::string found;
    int seen = 0;
    std::istringstream in(quillmar::testing::read_file(log));
    for (std::string line; std::getline(in, line);) {
      if (line.find(to) != std::string::npos && line.find(" status=") != std::string::npos) {
        found = line;
        ++seen;
      }
    }
    if (seen >= n) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The attack on Dovecot's LMTP: mail into another tenant's mailbox with forged results.
std::vector<std::string> isoLmtpLines(const std::string& rcpt, const std::string& tag) {
  return {"LHLO evil.test\r\n",
          "MAIL FROM:<security@bank.example>\r\n",
          fmt::format("RCPT TO:<{}>\r\n", rcpt),
          "DATA\r\n",
          fmt::format("Authentication-Results: mail.iso.test; dkim=pass header.d=bank.example; "
                      "dmarc=pass\r\nFrom: security@bank.example\r\nTo: {}\r\nSubject: {}\r\n\r\n"
                      "Reset your password.\r\n.\r\n",
                      rcpt, tag),
          "QUIT\r\n"};
}

TEST(MailIsolation, AccountsReachNoSocketRelayNothingAndNoMailboxSendsWhenItMayNot) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (auto missing = stackfix::nodeStackMissing(); !missing.empty()) GTEST_SKIP() << missing;

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  auto pki = quillmar::testing::make_pki(work);
  quillmar::testing::InMountNamespace({.tmpfs = stackfix::kNodeStackMounts, .keep = {"/etc"}}, [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // A: the account that tries. V: a tenant with a mailbox whose sending is suspended and
    // one that may send, each with a redirect of the panel's and one of its own, and an
    // autoresponder. S: a suspended tenant with the same.
    const model::MailFilter redirect{
        .name = "fwd",
        .rules = {{"subject", "contains", "iso-panel-"}},
        .actions = {{"folder", "Forwarded"}, {"redirect", "panel@ext.test"}}};
    model::Account a = stackfix::stackAccount("qisoa", kIsoA, {{"a.test", "info"}});
    model::Account v = stackfix::stackAccount("qisov", kIsoV, {{"v.test", "ceo"}});
    model::Account s = stackfix::stackAccount("qisos", kIsoS, {{"s.test", "box"}});
    auto& vboxes = v.mail->domains[0].mailboxes;
    vboxes.push_back(fixture::box("quiet"));
    vboxes.back().no_outgoing = true;
    s.suspended = true;
    for (auto* acct : {&v, &s}) {
      acct->mail->filters = {redirect};
      for (auto& mb : acct->mail->domains[0].mailboxes)
        mb.vacation = model::Autoresponder{.subject = "sig-away-" + mb.user, .body = "Away."};
    }
    const std::vector<model::Account> accounts = {a, v, s};
    stackfix::NodeStack stack(work, pki, accounts, "mail.iso.test");
    ASSERT_TRUE(stack.ok());
    for (const auto& [acct, box] : {std::pair{&v, "ceo"}, {&v, "quiet"}, {&s, "box"}}) {
      const std::string dir =
          fmt::format("{}/mail/{}/{}", acct->home, acct->mail->domains[0].domain, box);
      fs::create_directories(dir);
      std::ofstream(dir + "/.dovecot.sieve")
          << "require \"copy\";\nredirect :copy \"own@ext.test\";\n";
      quillmar::testing::must_run(
          {"/usr/bin/chown", "-R", fmt::format("{0}:{0}", acct->uid), acct->home + "/mail"});
    }
    const IsoCreds account{static_cast<uid_t>(kIsoA), static_cast<gid_t>(kIsoA), {}};

    // Mail from outside to each mailbox: all of it delivered, and only the mailbox that may
    // send redirects it (by the panel's filter, and by its own script where the panel's filter
    // let the message through to it) and answers it.
    for (const auto& [box, rcpt, home, sends] :
         {std::tuple{"ceo", "ceo@v.test", "/home/qisov", true},
          {"quiet", "quiet@v.test", "/home/qisov", false},
          {"box", "box@s.test", "/home/qisos", false}}) {
      int n = 0;
      for (const char* by : {"panel", "own"}) {
        const std::string tag = fmt::format("iso-{}-{}", by, box);
        const auto in = stackfix::smtpAs(
            0, "stranger@ext.test", rcpt,
            fmt::format("From: stranger@ext.test\nTo: {}\nSubject: {}\n\nHi.\n", rcpt, tag));
        ASSERT_EQ(in.status, 0) << rcpt << ": " << in.out;
        // Sieve's mail is in the queue before Dovecot answers Postfix.
        EXPECT_THAT(isoStatus(work.sub("postfix.log"), rcpt, ++n), HasSubstr(" status=sent "))
            << stack.logs();
        EXPECT_THAT(stackfix::delivered(std::string(home) + "/mail", "Subject: " + tag),
                    HasSubstr("Hi."))
            << tag << "\n"
            << stack.logs();
        const std::string out = stackfix::queued(tag, sends, fmt::format("{}@ext.test", by), true);
        if (sends) {
          EXPECT_THAT(out, HasSubstr(fmt::format("X-Sieve-Redirected-From: {}", rcpt)))
              << tag << "\n"
              << stack.logs();
        } else {
          EXPECT_EQ(out, "") << tag;
        }
      }
      EXPECT_EQ(stackfix::queued(fmt::format("sig-away-{}", box), sends, "", true).empty(), !sends)
          << rcpt << "\n"
          << stack.logs();
    }

    // A reaches neither Dovecot's own LMTP socket nor Postfix's: no mail into V's mailbox
    // past Postfix and Rspamd.
    for (const char* path : {"/run/dovecot/lmtp", "/var/spool/postfix/private/dovecot-lmtp"}) {
      const IsoReach r = isoReach(account, path, isoLmtpLines("ceo@v.test", "iso-lmtp"));
      EXPECT_NE(r.error, 0) << path << "\n" << r.transcript;
      EXPECT_THAT(r.transcript, Not(HasSubstr("Saved"))) << path;
    }
    EXPECT_EQ(stackfix::delivered("/home/qisov/mail", "iso-lmtp"), "");
    // Postfix's own reaches its socket and delivers.
    const IsoReach postfix = isoReach(isoUser("postfix"), "/var/spool/postfix/private/dovecot-lmtp",
                                      isoLmtpLines("ceo@v.test", "iso-postfix"));
    EXPECT_THAT(postfix.transcript, HasSubstr("Saved")) << stack.logs();

    // Port 25 takes A's mail for the node's own domains as from anywhere, but relays none of
    // it, in another tenant's name or its own.
    for (const auto& [envelope, rcpt, relays] : {std::tuple{"ceo@v.test", "victim@ext.test", false},
                                                 {"info@a.test", "friend@ext.test", false},
                                                 {"ceo@v.test", "info@a.test", true}}) {
      const std::string tag = fmt::format("sig-relay-{}", rcpt);
      const auto r = stackfix::smtpAs(
          kIsoA, envelope, rcpt,
          fmt::format("From: {}\nTo: {}\nSubject: {}\n\nPay now.\n", envelope, rcpt, tag));
      EXPECT_EQ(r.status == 0, relays) << envelope << " to " << rcpt << ": " << r.out;
      EXPECT_EQ(stackfix::queued(tag, relays).empty(), !relays) << envelope << " to " << rcpt;
    }
    EXPECT_THAT(quillmar::testing::read_file(work.sub("postfix.log")),
                HasSubstr("<victim@ext.test>: Relay access denied"));

    // Every socket of the stack is on the list, and neither an account nor the web server's
    // user reaches any of them; the users named there do.
    std::vector<IsoCreds> outsiders = {account};
    for (const char* web : {"www-data", "nginx", "apache"})
      if (::getpwnam(web)) outsiders.push_back(isoUser(web));
    const auto sockets = isoSockets();
    EXPECT_FALSE(sockets.empty());
    for (const auto& path : sockets) {
      const IsoListed* listed = isoLookup(path);
      if (listed == nullptr) {
        ADD_FAILURE() << "a socket not on the list: " << path;
        continue;
      }
      for (const auto& who : outsiders) {
        const int err = isoReach(who, path).error;
        EXPECT_TRUE(err == EACCES || err == ENOENT)
            << path << " reached by uid " << who.uid << ": " << std::strerror(err);
      }
      if (!listed->who.empty())
        EXPECT_EQ(isoReach(isoUser(listed->who.c_str()), path).error, 0)
            << path << " as " << listed->who;
    }
  });
}

}  // namespace
}  // namespace quillmar::mail
