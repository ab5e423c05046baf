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
#include "mail/node_stack_test.h"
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

const int kSignA = quillmar::testing::free_id();  // a.test and a2.test
const int kSignB = quillmar::testing::free_id();  // b.test
constexpr const char* kCageClient = "/usr/local/sbin/quillmar-cage";
constexpr const char* kHost = "mail.node.test";

std::string signingLauncher() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

// The domains of the DKIM and ARC signatures of a queued message, out of a.test, a2.test, b.test.
std::vector<std::string> signingDomains(const std::string& queued) {
  std::vector<std::string> out;
  for (const char* domain : {"a.test", "a2.test", "b.test"}) {
    if (queued.find(fmt::format(" d={};", domain)) != std::string::npos) out.push_back(domain);
  }
  return out;
}

TEST(DKIMSigning, AnAccountSignsForItsOwnDomainsOnlyOnEveryWayOut) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (auto missing = stackfix::nodeStackMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string launcher = signingLauncher();
  ASSERT_TRUE(fs::exists(launcher)) << launcher;

  quillmar::testing::TempDir work;
  ::chmod(work.str().c_str(), 0755);
  auto pki = quillmar::testing::make_pki(work);
  quillmar::testing::InMountNamespace({.tmpfs = stackfix::kNodeStackMounts, .keep = {"/etc"}}, [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    // Two hosting accounts.
    const std::vector<model::Account> accounts = {
        stackfix::stackAccount("qsiga", kSignA, {{"a.test", "info"}, {"a2.test", "sales"}}),
        stackfix::stackAccount("qsigb", kSignB, {{"b.test", "ceo"}})};
    stackfix::NodeStack stack(work, pki, accounts, kHost);
    ASSERT_TRUE(stack.ok());
    fs::create_directories("/usr/local/sbin");
    fs::copy_file(launcher, kCageClient);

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
    for (int i = 0; i < 500 && !fs::exists(kSendmailSocket); ++i) std::this_thread::sleep_for(10ms);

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
      stackfix::StackRun r;
      if (c.way == "bridge") {
        r = stackfix::runAs(c.uid, kCageClient, "sendmail", c.args, message);
      } else if (c.way == "sendmail") {
        r = stackfix::runAs(c.uid, "/usr/sbin/sendmail", "sendmail", c.args, message);
      } else {
        std::vector<std::string> args = {"-sS",         "--mail-from", c.envelope, "--mail-rcpt",
                                         "info@a.test", "-T",          "-"};
        if (c.way == "smtp") {
          args.insert(args.begin(), "smtp://127.0.0.1:25/client.test");
        } else {
          args.insert(args.begin(), {"smtp://127.0.0.1:587/client.test", "--ssl-reqd", "-k",
                                     "--user", c.login + ":" + fixture::kPassword});
        }
        r = stackfix::runAs(0, "/usr/bin/curl", "curl", args, message);
      }
      if (c.refused) {
        EXPECT_NE(r.status, 0) << what;
        EXPECT_THAT(r.out, ::testing::HasSubstr("not authorized to use sender")) << what;
        continue;
      }
      ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
      const std::string held = stackfix::queued(tag);
      ASSERT_THAT(held, ::testing::HasSubstr("Hello.")) << what << "\n" << stack.logs();
      EXPECT_EQ(signingDomains(held),
                c.signs.empty() ? std::vector<std::string>{} : std::vector{c.signs})
          << what;
    }
    // A refused sender leaves nothing in the queue.
    EXPECT_TRUE(stackfix::queued("sig-05", false).empty());
    EXPECT_TRUE(stackfix::queued("sig-06", false).empty());

    // A's mailbox filter redirects and answers mail that came from anywhere: a redirected
    // copy leaves with the mailbox as its sender and no signature of A's, also where it
    // claims to be from A's own domain (it is not A's mail); what A sent itself keeps the
    // one signature it left with. The vacation reply is A's own and signed for A.
    const std::string box = "/home/qsiga/mail/a.test/info";
    fs::create_directories(box);
    must_run({"/usr/bin/chown", "-R", fmt::format("{0}:{0}", kSignA), "/home/qsiga/mail"});
    std::ofstream(box + "/.dovecot.sieve")
        << "require [\"vacation\"];\nredirect \"x@ext.test\";\n"
           "vacation :days 1 :subject \"sig-16\" :from \"info@a.test\" \"Away.\";\n";
    ASSERT_EQ(::chown((box + "/.dovecot.sieve").c_str(), kSignA, kSignA), 0);
    struct Redirect {
      std::string tag, login, envelope, from;
      std::vector<std::string> signs;
    };
    for (const auto& c : std::vector<Redirect>{
             {"fwd-15", "", "ceo@b.test", "ceo@b.test", {}},
             {"fwd-17", "", "stranger@ext.test", "ceo@a.test", {}},
             {"fwd-18", "info@a.test", "info@a.test", "info@a.test", {"a.test"}}}) {
      const std::string message =
          fmt::format("From: {}\nTo: info@a.test\nSubject: {}\n\nHello.\n", c.from, c.tag);
      std::vector<std::string> args = {"-sS",         "--mail-from", c.envelope, "--mail-rcpt",
                                       "info@a.test", "-T",          "-"};
      if (c.login.empty()) {
        args.insert(args.begin(), "smtp://127.0.0.1:25/client.test");
      } else {
        args.insert(args.begin(), {"smtp://127.0.0.1:587/client.test", "--ssl-reqd", "-k", "--user",
                                   c.login + ":" + fixture::kPassword});
      }
      const stackfix::StackRun in = stackfix::runAs(0, "/usr/bin/curl", "curl", args, message);
      ASSERT_EQ(in.status, 0) << c.tag << ": " << in.out;
      const std::string redirected =
          stackfix::queued(c.tag, true, fmt::format("from userid {}", kSignA));
      ASSERT_THAT(redirected, ::testing::HasSubstr("X-Sieve-Redirected-From")) << c.tag << "\n"
                                                                               << stack.logs();
      EXPECT_EQ(signingDomains(redirected), c.signs) << c.tag;
      size_t signatures = 0;
      for (size_t at = 0; (at = redirected.find("DKIM-Signature:", at)) != std::string::npos; ++at)
        ++signatures;
      EXPECT_EQ(signatures, c.signs.size()) << c.tag;
    }
    const std::string reply = stackfix::queued("sig-16");
    ASSERT_THAT(reply, ::testing::HasSubstr("Away.")) << stack.logs();
    EXPECT_EQ(signingDomains(reply), std::vector<std::string>{"a.test"});
  });
}

}  // namespace
}  // namespace quillmar::mail
