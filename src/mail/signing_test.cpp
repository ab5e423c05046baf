// DKIM signatures on a node of their own: Postfix, Rspamd and Dovecot's authentication as
// Configure and the account sync leave them, in private mount and network namespaces, with two
// accounts that have DKIM keys. Each way mail leaves an account (the sendmail bridge of caged
// accounts, the host's sendmail, SMTP on loopback without a login, authenticated submission) signs
// for the account's own mail domains only, never for the other account's.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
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
#include "execx/execx.h"
#include "execx/spawn.h"
#include "mail/bridge.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "testing/fake_account_domains.h"
#include "testing/fake_mail_host.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::must_run;
using quillmar::testing::read_file;

const int kSignA = quillmar::testing::free_id();  // a.test and a2.test
const int kSignB = quillmar::testing::free_id();  // b.test
constexpr const char* kCageClient = "/usr/local/sbin/quillmar-cage";
constexpr const char* kHost = "mail.node.test";

// A daemon of the test: its output goes to log; it is ended with SIGTERM when the object goes.
class SigningDaemon {
 public:
  SigningDaemon(const std::vector<std::string>& argv, const std::string& log) {
    log_.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    execx::Spawn s{.Path = argv[0], .Argv = argv, .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
    s.Stdout = s.Stderr = log_.get();
    auto p = execx::Process::Start(s);
    EXPECT_TRUE(p.ok()) << argv[0];
    if (p.ok()) proc_.emplace(std::move(p).value());
  }
  ~SigningDaemon() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGTERM);
    (void)proc_->Wait();
  }
  bool alive() const { return proc_ && ::waitpid(proc_->Pid(), nullptr, WNOHANG) == 0; }

 private:
  base::unique_fd log_;
  std::optional<execx::Process> proc_;
};

std::string signingLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

struct SigningRun {
  int status = -1;
  std::string out;
};

// path run as uid (root when 0) with args after argv[0] and input on its standard input.
SigningRun signingRunAs(int uid, const std::string& path, const std::string& argv0,
                        const std::vector<std::string>& args, const std::string& input) {
  execx::Spawn s;
  s.Path = path;
  s.Argv = {argv0};
  s.Argv.insert(s.Argv.end(), args.begin(), args.end());
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  s.UID = uid;
  s.GID = uid;
  execx::Collected c;
  auto ctx = base::Context::background().with_timeout(60s);
  auto r = execx::RunPiped(ctx, s, {.Input = input, .KillGroupOnExit = true}, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return {c.Status.Signal ? -c.Status.Signal : c.Status.Code, c.Stdout + c.Stderr};
}

// The queue file of a message whose Subject is tag and that holds also, once cleanup (and the
// Milter) is done with it, waiting for it a while.
std::string signingQueued(const std::string& tag, bool wait = true, const std::string& also = "") {
  const std::string subject = "Subject: " + tag;
  for (int i = 0; i < (wait ? 300 : 1); ++i) {
    for (const char* queue : {"hold", "active", "deferred"}) {
      std::error_code ec;
      for (const auto& e :
           fs::recursive_directory_iterator(fmt::format("/var/spool/postfix/{}", queue), ec)) {
        if (!e.is_regular_file()) continue;
        std::string text = read_file(e.path());
        if (text.find(subject) != std::string::npos && text.find(also) != std::string::npos)
          return text;
      }
    }
    if (wait) std::this_thread::sleep_for(50ms);
  }
  return "";
}

// The domains of the DKIM and ARC signatures of a queued message, out of a.test, a2.test, b.test.
std::vector<std::string> signingDomains(const std::string& queued) {
  std::vector<std::string> out;
  for (const char* domain : {"a.test", "a2.test", "b.test"}) {
    if (queued.find(fmt::format(" d={};", domain)) != std::string::npos) out.push_back(domain);
  }
  return out;
}

model::Account signingAccount(const std::string& name, int uid,
                              std::vector<std::pair<std::string, std::string>> boxes) {
  model::Account a;
  a.username = name;
  a.uid = uid;
  a.home = "/home/" + name;
  a.mail = model::Mail{};
  for (const auto& [domain, box] : boxes) {
    a.sites.push_back({.domain = domain});
    a.mail->domains.push_back(
        {.domain = domain, .routing = "local", .dkim = true, .mailboxes = {fixture::box(box)}});
  }
  return a;
}

TEST(DKIMSigning, AnAccountSignsForItsOwnDomainsOnlyOnEveryWayOut) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/bin/rspamd", "/usr/lib/postfix/sbin/master", "/usr/sbin/postfix",
                        "/usr/sbin/dovecot", "/usr/bin/setpriv", "/usr/sbin/ip", "/usr/bin/curl",
                        "/usr/sbin/useradd", "/usr/bin/sievec"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "missing " << p;
  if (!::getpwnam("_rspamd") || !::getpwnam("postfix") || !::getpwnam("dovecot"))
    GTEST_SKIP() << "no _rspamd, postfix or dovecot user";
  const std::string launcher = signingLauncher();
  ASSERT_TRUE(fs::exists(launcher)) << launcher;

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  auto pki = quillmar::testing::make_pki(work);
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/usr/local", "/var/lib/rspamd", "/var/log/rspamd",
                 "/var/spool/postfix"},
       .keep = {"/etc"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        if (!must_run({"/usr/sbin/ip", "link", "set", "lo", "up"})) return;
        // Nothing of the machine's own mail configuration.
        for (const char* dir :
             {"/etc/rspamd/local.d", "/etc/rspamd/override.d", "/etc/rspamd/lua.local.d",
              "/etc/postfix/quillmar", "/etc/dovecot/quillmar"}) {
          fs::remove_all(dir);
          fs::create_directories(dir);
        }
        std::ofstream("/etc/postfix/main.cf") << "compatibility_level = 3.6\n";
        fs::copy_file("/usr/share/postfix/master.cf.dist", "/etc/postfix/master.cf",
                      fs::copy_options::overwrite_existing);
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(launcher, kCageClient);

        // Two hosting accounts.
        for (auto [name, id] : {std::pair{"qsiga", kSignA}, {"qsigb", kSignB}}) {
          const std::string ids = std::to_string(id);
          const std::string home = fmt::format("/home/{}", name);
          if (!must_run({"/usr/sbin/groupadd", "-g", ids, name}) ||
              !must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d", home, name}))
            return;
          fs::create_directories(home);
          ASSERT_EQ(::chown(home.c_str(), id, id), 0);
          ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
        }
        const std::vector<model::Account> accounts = {
            signingAccount("qsiga", kSignA, {{"a.test", "info"}, {"a2.test", "sales"}}),
            signingAccount("qsigb", kSignB, {{"b.test", "ceo"}})};

        // The stack as Configure and the account sync leave it; only the service calls are
        // scripted.
        quillmar::testing::RecordingRunner run;
        run.run_for_real(
            [](const execx::Cmd& c) { return c.Name != "systemctl" && c.Name != "journalctl"; });
        sys::Env env{run};
        quillmar::testing::FakeMailHost host;
        host.hostname = kHost;
        host.local_ips = {"192.0.2.1"};
        Manager m{env, host};
        m.Files.os_root = work.sub("os");
        m.Files.installed = work.sub("installed");
        m.Files.kv_conf_dir = work.sub("kv");
        m.Files.learn_spool = work.sub("spool");
        m.Files.sso_store = work.sub("sso.json");
        m.Files.tls = work.sub("tls");
        m.Files.ssl_store = work.sub("ssl");
        work.write("installed", "x\n");
        work.write("kv/redis.conf", "port 6379\n");
        work.write("os/etc/os-release", "VERSION_ID=\"12\"\n");
        work.write("os/usr/lib/systemd/system/redis.service", "[Service]\n");
        work.write(fmt::format("ssl/{}/fullchain.pem", kHost), read_file(pki.server_cert));
        work.write(fmt::format("ssl/{}/privkey.pem", kHost), read_file(pki.server_key));
        model::MailSettings s{.hostname = kHost, .max_message_mb = 25};
        s.spam_score = 6;
        auto configured = m.Configure(base::Context::background(), s);
        ASSERT_TRUE(configured) << configured.error().message();
        for (const auto& a : accounts) {
          auto synced = m.SyncAccount(base::Context::background(), accounts, a, {});
          ASSERT_TRUE(synced) << a.username << ": " << synced.error().message();
        }

        // The test's own: log and state places, no DNS, and every message of the test held in
        // the queue, where it is read.
        fs::create_directories(work.sub("data"));
        must_run({"/usr/bin/chown", "postfix", work.sub("data")});
        work.write("postfix.log", "");
        if (!must_run({"/usr/sbin/postconf", "-e", "data_directory=" + work.sub("data"),
                       "maillog_file=" + work.sub("postfix.log"),
                       "maillog_file_prefixes=" + work.str(), "alias_maps=", "alias_database=",
                       "header_checks=regexp:{ {/^Subject: sig-/ HOLD} }"}) ||
            !must_run({"/usr/sbin/postfix", "check"}))
          return;
        for (const auto& [name, text] :
             {std::pair{"fuzzy_check.conf", "enabled = false;\n"},
              {"options.inc",
               "dns {\n  nameserver = [\"127.0.0.1:53\"];\n  timeout = 0.2s;\n"
               "  retransmits = 1;\n}\n"},
              {"logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
              {"worker-normal.inc", "count = 1;\n"}})
          std::ofstream(fmt::format("/etc/rspamd/override.d/{}", name)) << text;
        fs::create_directories(work.sub("dovecot-state"));
        std::ofstream("/etc/dovecot/test.conf") << fmt::format(
            "!include /etc/dovecot/dovecot.conf\nlisten = 127.0.0.1\nlog_path = {}\n"
            "state_dir = {}\n",
            work.sub("dovecot.log"), work.sub("dovecot-state"));

        for (const char* dir : {"/var/lib/rspamd", "/var/log/rspamd"})
          must_run({"/usr/bin/chown", "-R", "_rspamd:_rspamd", dir});
        ASSERT_EQ(::mkdir("/run/rspamd", 0755), 0);
        must_run({"/usr/bin/chown", "_rspamd:_rspamd", "/run/rspamd"});
        SigningDaemon rspamd(
            {"/usr/bin/setpriv", "--reuid=_rspamd", "--regid=_rspamd", "--init-groups", "--",
             "/usr/bin/rspamd", "-c", "/etc/rspamd/rspamd.conf", "-f"},
            work.sub("rspamd.log"));
        SigningDaemon dovecot({"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/test.conf"},
                              work.sub("dovecot.log"));
        const std::string milter = m.Files.milter_dir + "/milter.sock";
        for (int i = 0;
             i < 3600 && !(fixture::unixOpen(fixture::kRspamdNormal) && fs::exists(milter)) &&
             rspamd.alive();
             ++i)
          std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fixture::unixOpen(fixture::kRspamdNormal) && fs::exists(milter))
            << read_file(work.sub("rspamd.log"));
        SigningDaemon postfix({"/usr/lib/postfix/sbin/master", "-d"}, work.sub("master.log"));

        // The sendmail bridge of caged accounts, serving until the end.
        quillmar::testing::FakeAccountDomains domains;
        domains.domains[kSignA] = {"a.test", "a2.test"};
        domains.domains[kSignB] = {"b.test"};
        SendmailBridge bridge;
        bridge.Domains = &domains;
        auto ctx = base::Context::background().with_cancel();
        std::jthread serving([&] { (void)bridge.Serve(ctx); });
        struct Stop {
          decltype(ctx)& c;
          ~Stop() { c.cancel(); }
        } stop{ctx};  // before serving is joined, however the body ends
        for (int i = 0; i < 500 && !fs::exists(kSendmailSocket); ++i)
          std::this_thread::sleep_for(10ms);

        struct Case {
          std::string way;  // bridge, sendmail (as the account), smtp (port 25), submission
          int uid;          // bridge and sendmail
          std::vector<std::string> args;
          std::string login;     // submission
          std::string envelope;  // smtp and submission
          std::string from;      // the From header
          std::string signs;     // the one domain signed for; empty: none
          bool refused = false;
        };
        const Case cases[] = {
            // The attack: account A's mail in B's name leaves unsigned.
            {"bridge", kSignA, {"-f", "info@a.test", "-t"}, "", "", "ceo@b.test", ""},
            {"bridge", kSignA, {"-f", "ceo@b.test", "-t"}, "", "", "ceo@b.test", ""},
            {"sendmail", kSignA, {"-f", "info@a.test", "-t"}, "", "", "ceo@b.test", ""},
            {"sendmail", kSignA, {"-f", "<>", "-t"}, "", "", "ceo@b.test", ""},
            {"sendmail", kSignA, {"-f", "ceo@b.test", "-t"}, "", "", "ceo@b.test", "", true},
            {"sendmail", kSignA, {"-f", "qsigb", "-t"}, "", "", "ceo@b.test", "", true},
            {"smtp", 0, {}, "", "ceo@b.test", "ceo@b.test", ""},
            {"submission", 0, {}, "info@a.test", "info@a.test", "ceo@b.test", ""},
            // A's own domains, each of them, with or without a sender of A's.
            {"bridge", kSignA, {"-t"}, "", "", "web@a.test", "a.test"},
            {"bridge", kSignA, {"-f", "info@a.test", "-t"}, "", "", "sales@a2.test", "a2.test"},
            {"sendmail", kSignA, {"-t"}, "", "", "web@a2.test", "a2.test"},
            {"submission", 0, {}, "info@a.test", "info@a.test", "sales@a2.test", "a2.test"},
            // B's own mail keeps B's signature.
            {"bridge", kSignB, {"-t"}, "", "", "ceo@b.test", "b.test"},
            {"submission", 0, {}, "ceo@b.test", "ceo@b.test", "ceo@b.test", "b.test"},
        };
        int n = 0;
        for (const auto& c : cases) {
          const std::string tag = fmt::format("sig-{:02}", ++n);
          const std::string what = fmt::format("{} {}: {} From {}", tag, c.way,
                                               c.login.empty() ? c.envelope : c.login, c.from);
          const std::string message =
              fmt::format("From: {}\nTo: info@a.test\nSubject: {}\n\nHello.\n", c.from, tag);
          SigningRun r;
          if (c.way == "bridge") {
            r = signingRunAs(c.uid, kCageClient, "sendmail", c.args, message);
          } else if (c.way == "sendmail") {
            r = signingRunAs(c.uid, "/usr/sbin/sendmail", "sendmail", c.args, message);
          } else {
            std::vector<std::string> args = {
                "-sS", "--mail-from", c.envelope, "--mail-rcpt", "info@a.test", "-T", "-"};
            if (c.way == "smtp") {
              args.insert(args.begin(), "smtp://127.0.0.1:25/client.test");
            } else {
              args.insert(args.begin(), {"smtp://127.0.0.1:587/client.test", "--ssl-reqd", "-k",
                                         "--user", c.login + ":" + fixture::kPassword});
            }
            r = signingRunAs(0, "/usr/bin/curl", "curl", args, message);
          }
          if (c.refused) {
            EXPECT_NE(r.status, 0) << what;
            EXPECT_THAT(r.out, ::testing::HasSubstr("not authorized to use sender")) << what;
            continue;
          }
          ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
          const std::string held = signingQueued(tag);
          ASSERT_THAT(held, ::testing::HasSubstr("Hello.")) << what << "\n"
                                                            << read_file(work.sub("postfix.log"));
          EXPECT_EQ(signingDomains(held),
                    c.signs.empty() ? std::vector<std::string>{} : std::vector{c.signs})
              << what;
        }
        // A refused sender leaves nothing in the queue.
        EXPECT_TRUE(signingQueued("sig-05", false).empty());
        EXPECT_TRUE(signingQueued("sig-06", false).empty());

        // A's mailbox filter redirects and answers mail in B's name that came from anywhere:
        // the redirected copy leaves with the mailbox as its sender and unsigned, the vacation
        // reply is A's own and signed for A.
        const std::string box = "/home/qsiga/mail/a.test/info";
        fs::create_directories(box);
        must_run({"/usr/bin/chown", "-R", fmt::format("{0}:{0}", kSignA), "/home/qsiga/mail"});
        std::ofstream(box + "/.dovecot.sieve")
            << "require [\"vacation\"];\nredirect \"x@ext.test\";\n"
               "vacation :days 1 :subject \"sig-16\" :from \"info@a.test\" \"Away.\";\n";
        ASSERT_EQ(::chown((box + "/.dovecot.sieve").c_str(), kSignA, kSignA), 0);
        const SigningRun in =
            signingRunAs(0, "/usr/bin/curl", "curl",
                         {"smtp://127.0.0.1:25/client.test", "-sS", "--mail-from", "ceo@b.test",
                          "--mail-rcpt", "info@a.test", "-T", "-"},
                         "From: ceo@b.test\nTo: info@a.test\nSubject: fwd-15\n\nHello.\n");
        ASSERT_EQ(in.status, 0) << in.out;
        const std::string redirected =
            signingQueued("fwd-15", true, fmt::format("from userid {}", kSignA));
        ASSERT_THAT(redirected, ::testing::HasSubstr("Hello."))
            << read_file(work.sub("postfix.log")) << read_file(work.sub("dovecot.log"));
        EXPECT_THAT(signingDomains(redirected), ::testing::IsEmpty());
        const std::string reply = signingQueued("sig-16");
        ASSERT_THAT(reply, ::testing::HasSubstr("Away."))
            << read_file(work.sub("postfix.log")) << read_file(work.sub("dovecot.log"));
        EXPECT_EQ(signingDomains(reply), std::vector<std::string>{"a.test"});
      });
}

}  // namespace
}  // namespace quillmar::mail
