// Local delivery on a node of its own: Postfix as Configure sets up main.cf, with the system's
// aliases, in private mount and network namespaces. Mail to a hosting account's own name at the
// node's host name goes to Postfix's local delivery, which reads the account's ~/.forward: there
// the account may forward to addresses, never run a program or write a file by mail (that would
// run its code outside its cage and limits, also while it is suspended). The system's aliases
// keep their file destinations.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "execx/execx.h"
#include "execx/spawn.h"
#include "mail/stack.h"
#include "model/model.h"
#include "osinfo/osinfo.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::testing::must_run;
using quillmar::testing::read_file;

const int kForwardUID = quillmar::testing::free_id();
constexpr const char* kForwardHost = "mail.fwd.test";

// The lines of the Postfix log about deliveries to rcpt that carry a status, waiting a while for
// one.
std::string forwardStatus(const std::string& log, const std::string& rcpt) {
  const std::string to = fmt::format("to=<{}>", rcpt);
  for (int i = 0; i < 600; ++i) {
    std::string found;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      if (line.find(to) != std::string::npos && line.find("status=") != std::string::npos)
        found += line + "\n";
    }
    if (!found.empty()) return found;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST(LocalDelivery, AccountsForwardRunsNoCommandAndWritesNoFile) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p :
       {"/usr/lib/postfix/sbin/master", "/usr/lib/postfix/sbin/local", "/usr/sbin/postalias",
        "/usr/sbin/postmap", "/usr/bin/curl", "/usr/sbin/ip", "/usr/sbin/useradd"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << "missing " << p;
  if (!fs::exists("/usr/share/postfix/master.cf.dist")) GTEST_SKIP() << "no master.cf.dist";

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  auto pki = quillmar::testing::make_pki(work);
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/spool/postfix", "/var/mail"}, .keep = {"/etc"}},
      [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        if (!must_run({"/usr/sbin/ip", "link", "set", "lo", "up"})) return;
        ASSERT_EQ(::chmod("/var/mail", 01777), 0);

        // The account, with a forward file per address extension (qfwd+pipe reads .forward+pipe).
        const std::string ids = std::to_string(kForwardUID);
        const std::string home = "/home/qfwd";
        if (!must_run({"/usr/sbin/groupadd", "-g", ids, "qfwd"}) ||
            !must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d", home, "-s",
                       "/bin/bash", "qfwd"}))
          return;
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), kForwardUID, kForwardUID), 0);
        ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
        const auto own = [&](const std::string& name, const std::string& text) {
          const std::string path = home + "/" + name;
          std::ofstream(path) << text;
          ASSERT_EQ(::chown(path.c_str(), kForwardUID, kForwardUID), 0);
          ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        };
        own(".forward+pipe", "\"|/usr/bin/touch /home/qfwd/ran-pipe\"\n");
        own(".forward+file", "/home/qfwd/got-file\n");
        own(".forward+include", ":include:/home/qfwd/list\n");
        own("list", "\"|/usr/bin/touch /home/qfwd/ran-include\"\n");
        own(".forward+plain", "\\qfwd\n");

        // main.cf as Configure sets it, the system's aliases as the installation leaves them;
        // the test's own: no Milter (no Rspamd here), its log and state places.
        std::ofstream("/etc/postfix/main.cf") << "compatibility_level = 3.6\n";
        fs::copy_file("/usr/share/postfix/master.cf.dist", "/etc/postfix/master.cf",
                      fs::copy_options::overwrite_existing);
        const auto [type, suffix] = osinfo::PostfixMap();
        const std::string tables = "/etc/postfix/quillmar";
        fs::create_directories(tables);
        for (const char* map : {"domains", "mailboxes", "aliases", "senders", "rcpt_access",
                                "sasl_access", "login_senders"}) {
          std::ofstream(tables + "/" + map);
          if (!must_run({"/usr/sbin/postmap", fmt::format("{}:{}/{}", type, tables, map)})) return;
        }
        std::ofstream("/etc/aliases") << "postmaster: root\nquillmar-blackhole: /dev/null\n";
        if (!must_run({"/usr/sbin/postalias", fmt::format("{}:/etc/aliases", type)})) return;
        const model::MailSettings settings{
            .max_message_mb = 25, .spam_score = 6, .reject_score = 15};
        std::vector<std::string> main = {"/usr/sbin/postconf", "-e"};
        for (auto& e : MainEntries(kForwardHost, pki.server_cert, pki.server_key, settings, type,
                                   "ipv4", tables))
          main.push_back(std::move(e));
        fs::create_directories(work.sub("data"));
        must_run({"/usr/bin/chown", "postfix", work.sub("data")});
        work.write("postfix.log", "");
        for (const std::string& e : std::vector<std::string>{
                 "alias_maps=" + type + ":/etc/aliases", "alias_database=" + type + ":/etc/aliases",
                 "smtpd_milters=", "non_smtpd_milters=", "data_directory=" + work.sub("data"),
                 "maillog_file=" + work.sub("postfix.log"), "maillog_file_prefixes=" + work.str()})
          main.push_back(e);
        if (!must_run(main) || !must_run({"/usr/sbin/postfix", "check"})) return;

        std::optional<execx::Process> master;
        {
          auto p = execx::Process::Start({.Path = "/usr/lib/postfix/sbin/master",
                                          .Argv = {"master", "-d"},
                                          .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}});
          ASSERT_TRUE(p.ok()) << p.error().message();
          master.emplace(std::move(p).value());
        }
        struct Stop {
          std::optional<execx::Process>& p;
          ~Stop() {
            ::kill(p->Pid(), SIGTERM);
            (void)p->Wait();
          }
        } stop{master};

        // One message from outside to every case.
        const std::vector<std::string> rcpts = {"qfwd+pipe", "qfwd+file", "qfwd+include",
                                                "qfwd+plain", "quillmar-blackhole"};
        std::vector<std::string> args = {"curl",
                                         "smtp://127.0.0.1:25/client.test",
                                         "-sS",
                                         "--retry",
                                         "20",
                                         "--retry-connrefused",
                                         "--retry-delay",
                                         "1",
                                         "--mail-from",
                                         "x@ext.test"};
        for (const auto& r : rcpts) {
          args.push_back("--mail-rcpt");
          args.push_back(fmt::format("{}@{}", r, kForwardHost));
        }
        args.insert(args.end(), {"-T", "-"});
        execx::Collected sent;
        auto ctx = base::Context::background().with_timeout(60s);
        auto r = execx::RunPiped(
            ctx,
            {.Path = "/usr/bin/curl", .Argv = args, .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
            {.Input = "From: x@ext.test\nSubject: fwd-case\n\nHello.\n"}, sent);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(sent.Status.Code, 0) << sent.Stdout << sent.Stderr;

        const std::string log = work.sub("postfix.log");
        std::string status[5];
        for (size_t i = 0; i < rcpts.size(); ++i)
          status[i] = forwardStatus(log, fmt::format("{}@{}", rcpts[i], kForwardHost));
        // The account's program never ran and its file was never written: those deliveries
        // bounce, the mail goes to no one.
        EXPECT_FALSE(fs::exists(home + "/ran-pipe")) << status[0];
        EXPECT_THAT(status[0], ::testing::HasSubstr("status=bounced")) << read_file(log);
        EXPECT_FALSE(fs::exists(home + "/got-file")) << status[1];
        EXPECT_THAT(status[1], ::testing::HasSubstr("status=bounced")) << read_file(log);
        EXPECT_FALSE(fs::exists(home + "/ran-include")) << status[2];
        EXPECT_THAT(status[2], ::testing::HasSubstr("status=bounced")) << read_file(log);
        // Forwarding by address still works, and so does the system's alias to a file.
        EXPECT_THAT(status[3], ::testing::HasSubstr("status=sent")) << read_file(log);
        EXPECT_THAT(read_file("/var/mail/qfwd"), ::testing::HasSubstr("Subject: fwd-case"));
        EXPECT_THAT(status[4], ::testing::HasSubstr("status=sent")) << read_file(log);
      });
}

}  // namespace
}  // namespace quillmar::mail
