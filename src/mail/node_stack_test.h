// A node's whole mail stack for the tests that need every peer at once: Postfix, Rspamd and
// Dovecot as Configure and the account sync leave them, each run for real. Built inside the
// caller's private mount namespace (kNodeStackMounts) and network namespace; every message whose
// Subject starts with "sig-" is held in Postfix's queue, where the tests read it.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/fd.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "model/model.h"
#include "testing/fake_mail_host.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail::stackfix {

// The paths the stack needs fresh: the caller's InMountNamespace covers them with tmpfs (and
// keeps /etc).
inline const std::vector<std::string> kNodeStackMounts = {"/etc",
                                                          "/home",
                                                          "/run",
                                                          "/usr/local",
                                                          "/var/lib/rspamd",
                                                          "/var/log/rspamd",
                                                          "/var/spool/postfix"};

// The programs and users the stack runs with; empty when all are there, else what is missing.
inline std::string nodeStackMissing() {
  for (const char* p : {"/usr/bin/rspamd", "/usr/lib/postfix/sbin/master", "/usr/sbin/postfix",
                        "/usr/sbin/dovecot", "/usr/bin/setpriv", "/usr/sbin/ip", "/usr/bin/curl",
                        "/usr/sbin/useradd", "/usr/bin/sievec"})
    if (::access(p, X_OK) != 0) return std::string("missing ") + p;
  if (!std::filesystem::exists("/usr/share/postfix/master.cf.dist")) return "no master.cf.dist";
  if (!::getpwnam("_rspamd") || !::getpwnam("postfix") || !::getpwnam("dovecot"))
    return "no _rspamd, postfix or dovecot user";
  return "";
}

// A daemon of the test: its output goes to log; it is ended with SIGTERM when the object goes.
class StackDaemon {
 public:
  StackDaemon(const std::vector<std::string>& argv, const std::string& log) {
    log_.reset(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    execx::Spawn s{.Path = argv[0], .Argv = argv, .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
    s.Stdout = s.Stderr = log_.get();
    auto p = execx::Process::Start(s);
    EXPECT_TRUE(p.ok()) << argv[0];
    if (p.ok()) proc_.emplace(std::move(p).value());
  }
  ~StackDaemon() {
    if (!proc_) return;
    ::kill(proc_->Pid(), SIGTERM);
    (void)proc_->Wait();
  }
  StackDaemon(const StackDaemon&) = delete;
  StackDaemon& operator=(const StackDaemon&) = delete;
  bool alive() const { return proc_ && ::waitpid(proc_->Pid(), nullptr, WNOHANG) == 0; }

 private:
  base::unique_fd log_;
  std::optional<execx::Process> proc_;
};

struct StackRun {
  int status = -1;
  std::string out;
};

// path run as uid (root when 0; its group the same number, no other groups) with args after
// argv[0] and input on its standard input.
inline StackRun runAs(int uid, const std::string& path, const std::string& argv0,
                      const std::vector<std::string>& args, const std::string& input) {
  execx::Spawn s;
  s.Path = path;
  s.Argv = {argv0};
  s.Argv.insert(s.Argv.end(), args.begin(), args.end());
  s.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  s.UID = uid;
  s.GID = uid;
  execx::Collected c;
  auto ctx = base::Context::background().with_timeout(std::chrono::seconds(60));
  auto r = execx::RunPiped(ctx, s, {.Input = input, .KillGroupOnExit = true}, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return {c.Status.Signal ? -c.Status.Signal : c.Status.Code, c.Stdout + c.Stderr};
}

// A message to rcpt from envelope through SMTP on 127.0.0.1:port, sent by curl as uid.
inline StackRun smtpAs(int uid, const std::string& envelope, const std::string& rcpt,
                       const std::string& message, int port = 25) {
  return runAs(uid, "/usr/bin/curl", "curl",
               {fmt::format("smtp://127.0.0.1:{}/client.test", port), "-sS", "--mail-from",
                envelope, "--mail-rcpt", rcpt, "-T", "-"},
               message);
}

// The text of a queued message whose Subject is tag and that also holds also, once cleanup (and
// the Milter) is done with it; with wait, waiting for it a while. With early, also a message
// that cleanup has not yet seen (a submission waiting in maildrop or incoming).
inline std::string queued(const std::string& tag, bool wait = true, const std::string& also = "",
                          bool early = false) {
  const std::string subject = "Subject: " + tag;
  std::vector<std::string> queues = {"hold", "active", "deferred"};
  if (early) queues.insert(queues.end(), {"incoming", "maildrop"});
  for (int i = 0; i < (wait ? 300 : 1); ++i) {
    for (const auto& queue : queues) {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(
               fmt::format("/var/spool/postfix/{}", queue), ec)) {
        if (!e.is_regular_file()) continue;
        std::string text = quillmar::testing::read_file(e.path());
        if (text.find(subject) != std::string::npos && text.find(also) != std::string::npos)
          return text;
      }
    }
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// Waits (bounded) until a file under a Maildir folder of dir holds needle; its text, or empty.
inline std::string delivered(const std::string& dir, const std::string& needle) {
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      const auto parent = e.path().parent_path().filename();
      if (!e.is_regular_file() || (parent != "new" && parent != "cur")) continue;
      std::string text = quillmar::testing::read_file(e.path());
      if (text.find(needle) != std::string::npos) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// A hosting account with DKIM on each of its local mail domains, one mailbox in each.
inline model::Account stackAccount(const std::string& name, int uid,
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

// The stack, started by the constructor: the accounts' system users and homes, Configure and
// the sync of every account, then Rspamd, Dovecot and Postfix. ok() tells whether all started.
class NodeStack {
 public:
  NodeStack(const quillmar::testing::TempDir& work, const quillmar::testing::TestPki& pki,
            const std::vector<model::Account>& accounts, const std::string& host)
      : work_(work) {
    namespace fs = std::filesystem;
    using quillmar::testing::must_run;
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
    for (const auto& a : accounts) {
      const std::string id = std::to_string(a.uid);
      if (!must_run({"/usr/sbin/groupadd", "-g", id, a.username}) ||
          !must_run({"/usr/sbin/useradd", "-M", "-u", id, "-g", id, "-d", a.home, a.username}))
        return;
      fs::create_directories(a.home);
      if (::chown(a.home.c_str(), a.uid, a.uid) != 0 || ::chmod(a.home.c_str(), 0711) != 0) {
        ADD_FAILURE() << "home of " << a.username;
        return;
      }
    }

    // The stack as Configure and the account sync leave it; only the service calls are scripted.
    run_.run_for_real(
        [](const execx::Cmd& c) { return c.Name != "systemctl" && c.Name != "journalctl"; });
    host_.hostname = host;
    host_.local_ips = {"192.0.2.1"};
    m_.Files.os_root = work.sub("os");
    m_.Files.installed = work.sub("installed");
    m_.Files.kv_conf_dir = work.sub("kv");
    m_.Files.learn_spool = work.sub("spool");
    m_.Files.sso_store = work.sub("sso.json");
    m_.Files.tls = work.sub("tls");
    m_.Files.ssl_store = work.sub("ssl");
    work.write("installed", "x\n");
    work.write("kv/redis.conf", "port 6379\n");
    work.write("os/etc/os-release", "VERSION_ID=\"12\"\n");
    work.write("os/usr/lib/systemd/system/redis.service", "[Service]\n");
    work.write(fmt::format("ssl/{}/fullchain.pem", host),
               quillmar::testing::read_file(pki.server_cert));
    work.write(fmt::format("ssl/{}/privkey.pem", host),
               quillmar::testing::read_file(pki.server_key));
    model::MailSettings s{.hostname = host, .max_message_mb = 25};
    s.spam_score = 6;
    if (auto r = m_.Configure(base::Context::background(), s); !r) {
      ADD_FAILURE() << r.error().message();
      return;
    }
    for (const auto& a : accounts) {
      if (auto r = m_.SyncAccount(base::Context::background(), accounts, a, {}); !r) {
        ADD_FAILURE() << a.username << ": " << r.error().message();
        return;
      }
    }

    // The test's own: log and state places, no DNS, and every "sig-" message held in the queue.
    fs::create_directories(work.sub("data"));
    must_run({"/usr/bin/chown", "postfix", work.sub("data")});
    work.write("postfix.log", "");
    if (!must_run({"/usr/sbin/postconf", "-e", "data_directory=" + work.sub("data"),
                   "maillog_file=" + work.sub("postfix.log"), "maillog_file_prefixes=" + work.str(),
                   "alias_maps=", "alias_database=",
                   "header_checks=regexp:{ {/^Subject: sig-/ HOLD} }"}) ||
        !must_run({"/usr/sbin/postfix", "check"}))
      return;
    for (const auto& [name, text] :
         {std::pair{"fuzzy_check.conf", "enabled = false;\n"},
          {"options.inc",
           "dns {\n  nameserver = [\"127.0.0.1:53\"];\n  timeout = 0.2s;\n  retransmits = 1;\n}\n"},
          {"logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
          {"worker-normal.inc", "count = 1;\n"}})
      std::ofstream(fmt::format("/etc/rspamd/override.d/{}", name)) << text;
    fs::create_directories(work.sub("dovecot-state"));
    std::ofstream("/etc/dovecot/test.conf") << fmt::format(
        "!include /etc/dovecot/dovecot.conf\nlisten = 127.0.0.1\nlog_path = {}\nstate_dir = {}\n",
        work.sub("dovecot.log"), work.sub("dovecot-state"));

    for (const char* dir : {"/var/lib/rspamd", "/var/log/rspamd"})
      must_run({"/usr/bin/chown", "-R", "_rspamd:_rspamd", dir});
    if (::mkdir("/run/rspamd", 0755) != 0) {
      ADD_FAILURE() << "mkdir /run/rspamd";
      return;
    }
    must_run({"/usr/bin/chown", "_rspamd:_rspamd", "/run/rspamd"});
    rspamd_.emplace(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=_rspamd", "--regid=_rspamd",
                                 "--init-groups", "--", "/usr/bin/rspamd", "-c",
                                 "/etc/rspamd/rspamd.conf", "-f"},
        work.sub("rspamd.log"));
    dovecot_.emplace(
        std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", "/etc/dovecot/test.conf"},
        work.sub("dovecot.log"));
    const std::string milter = m_.Files.milter_dir + "/milter.sock";
    for (int i = 0;
         i < 3600 && !(fixture::unixOpen(fixture::kRspamdNormal) && fs::exists(milter)) &&
         rspamd_->alive();
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fixture::unixOpen(fixture::kRspamdNormal) || !fs::exists(milter)) {
      ADD_FAILURE() << quillmar::testing::read_file(work.sub("rspamd.log"));
      return;
    }
    postfix_.emplace(std::vector<std::string>{"/usr/lib/postfix/sbin/master", "-d"},
                     work.sub("master.log"));
    ok_ = true;
  }
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;

  bool ok() const { return ok_; }
  const Manager& manager() const { return m_; }
  // The logs of Postfix, Dovecot and Rspamd, for failure messages.
  std::string logs() const {
    return quillmar::testing::read_file(work_.sub("postfix.log")) +
           quillmar::testing::read_file(work_.sub("dovecot.log")) +
           quillmar::testing::read_file(work_.sub("rspamd.log"));
  }

 private:
  const quillmar::testing::TempDir& work_;
  quillmar::testing::RecordingRunner run_;
  sys::Env env_{run_};
  quillmar::testing::FakeMailHost host_;
  Manager m_{env_, host_};
  bool ok_ = false;
  // Stopped in the reverse order: Postfix, Dovecot, Rspamd.
  std::optional<StackDaemon> rspamd_, dovecot_, postfix_;
};

}  // namespace quillmar::mail::stackfix
