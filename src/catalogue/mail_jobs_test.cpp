// The mail jobs through the registry, with every program scripted (openssl checks DKIM keys).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "catalogue/catalogue.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

TEST(MailJobs, AnswersAndRefusals) {
  if (std::filesystem::exists("/etc/quillmar/mail/installed"))
    GTEST_SKIP() << "this machine has a mail stack installed";
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  auto store = state::Store::Open(env, dir.sub("state.json"));
  ASSERT_TRUE(store.ok());
  model::Account alice{.username = "alice", .uid = 1001, .home = "/home/alice"};
  alice.sites = {{.domain = "example.com", .aliases = {"example.org"}}};
  ASSERT_TRUE((*store)->PutAccount(alice).ok());
  mail::Manager mail(env);
  Deps deps(env, **store);
  deps.Mail = &mail;
  Registry reg;
  EXPECT_TRUE(Register(reg, deps).ok());
  run.on(
      "postqueue", {"-j"},
      {R"({"queue_name":"hold","queue_id":"AAA111","arrival_time":5,"message_size":9,"sender":"a@b"})"
       "\n",
       "", 0});
  run.on("postsuper", {"-d", "ZZZ999"}, {"", "postsuper: fatal: no such id", 1});

  struct Case {
    const char *type, *payload, *value, *error;
  };
  const Case cases[] = {
      {"mail.queue", "",
       R"({"messages":[{"id":"AAA111","queue":"hold","arrival":5,"size":9,"sender":"a@b","recipients":null}]})",
       ""},
      {"mail.queue.action", R"({"action":"delete","id":"AAA111"})", R"({"done":true})", ""},
      // A failed action answers no result beside its error.
      {"mail.queue.action", R"({"action":"delete","id":"ZZZ999"})", "",
       "postsuper: exit status 1: postsuper: fatal: no such id"},
      {"mail.queue.action", R"({"action":"delete","id":"all"})", "", "invalid queue id"},
      {"mail.track", R"({"owner":"alice","limit":5})", R"({"deliveries":[]})", ""},
      {"mail.track", R"({"owner":"bob"})", "", "account bob is not on this node"},
      {"mail.usage", R"({"owner":"alice"})", R"({"mailboxes":[]})", ""},
      {"mail.usage", R"({"owner":"bob"})", "", "account bob is not on this node"},
      {"mail.dkim", R"({"owner":"alice","domain":"badexample.com"})", "",
       "badexample.com is not a domain of alice"},
      {"mail.dkim", R"({"owner":"alice","domain":"x.example.org"})", "",
       "x.example.org is not a domain of alice"},
      {"rspamd.lists", R"({"allow":["1.2.3.4"]})", "",
       "the mail server is not installed on this node"},
      {"rspamd.learn", R"({"kind":"spam","message":"***"})", "", "invalid message encoding"},
      {"rspamd.learn", R"({"kind":"spam","message":""})", "",
       "the message must be between 1 byte and 20 MB"},
      {"rspamd.history", "", "", "the mail server is not installed on this node"},
      {"rspamd.ui", R"({"token":"0123456789012345678901234567890"})", "", "invalid token"},
      {"rspamd.ui", R"({"token":"01234567890123456789012345678901"})", "",
       "the mail server is not installed on this node"},
      {"rspamd.stats", R"({"period":"week"})", "", "the mail server is not installed on this node"},
  };
  for (const auto& c : cases) {
    Output o = reg.Execute(base::Context::background(), c.type, c.payload);
    EXPECT_EQ(o.value.text, c.value) << c.type << " " << c.payload;
    EXPECT_EQ(o.error ? o.error->message() : "", c.error) << c.type << " " << c.payload;
  }

  // Defaults before any settings are stored; the relay password is never answered.
  auto status = [&] {
    return reg.Execute(base::Context::background(), "mail.status", "").value.text;
  };
  EXPECT_THAT(status(),
              ::testing::HasSubstr(
                  R"("settings":{"hostname":"","hourly_limit":300,"max_message_mb":50,)"
                  R"("spam_score":6,"reject_score":15,"greylisting":false},"domains":0})"));
  EXPECT_THAT(status(),
              ::testing::StartsWith(
                  R"({"installed":false,"services":{"dovecot":"","postfix":"","redis":"")"));
  Output o = reg.Execute(base::Context::background(), "mail.configure",
                         R"({"settings":{"max_message_mb":0}})");
  EXPECT_EQ(o.error->message(), "invalid limits: max_message_mb must be 1 to 500, not 0");
  o = reg.Execute(
      base::Context::background(), "mail.configure",
      R"({"settings":{"max_message_mb":20,"smarthost":"r.test","smarthost_pass":"pw"}})");
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.value.text, R"({"installed":false})");
  EXPECT_THAT(status(), ::testing::HasSubstr(R"("settings":{"hostname":"","smarthost":"r.test",)"
                                             R"("hourly_limit":0,"max_message_mb":20,)"));
  EXPECT_THAT(status(), ::testing::Not(::testing::HasSubstr("pw")));
}

TEST(MailJobs, InstallSyncsEveryMailAccount) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/lib/quillmar", "/var/lib/rspamd", "/var/spool"},
       .keep = {"/etc"}},
      [&] {
        // The copy of /etc starts without the mail files a node run on this machine left.
        for (const char* left :
             {"/etc/postfix/quillmar", "/etc/dovecot/quillmar", "/etc/quillmar"}) {
          std::error_code ec;
          std::filesystem::remove_all(left, ec);
        }
        quillmar::testing::TempDir dir;
        quillmar::testing::RecordingRunner run;
        sys::Env env{run};
        auto store = state::Store::Open(env, dir.sub("state.json"));
        ASSERT_TRUE(store.ok());
        // Five mail accounts; the third has no group, so its mail cannot be synchronised.
        for (int i = 1; i <= 5; ++i) {
          const std::string name = "web" + std::to_string(i);
          model::Account a{.username = name, .uid = 3000 + i, .home = "/home/" + name};
          a.sites = {{.domain = name + ".test"}};
          a.mail = model::Mail{};
          a.mail->domains = {{.domain = name + ".test",
                              .routing = "local",
                              .mailboxes = {mail::fixture::box("info")}}};
          ASSERT_TRUE((*store)->PutAccount(a).ok());
          std::filesystem::create_directories(a.home);
          if (i != 3)
            quillmar::testing::must_run(
                {"/usr/sbin/groupadd", "-g", std::to_string(quillmar::testing::free_id()), name});
        }
        mail::Manager mail(env);
        Deps deps(env, **store);
        deps.Mail = &mail;
        Registry reg;
        EXPECT_TRUE(Register(reg, deps).ok());
        run.on("bash", {}, {"[10:00:00] ==> Setting up EPEL\n", "", 0});

        Output o = reg.Execute(base::Context::background(), "mail.install",
                               R"({"settings":{"hostname":"mail.web1.test","hourly_limit":100,)"
                               R"("max_message_mb":10,"spam_score":6,"reject_score":15}})");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->message(), "web3: group web3: unknown group");
        // Like every answer, the output escapes "<", ">" and "&".
        EXPECT_EQ(o.value.text, R"({"output":"[10:00:00] ==\u003e Setting up EPEL\n"})");
        EXPECT_TRUE(std::filesystem::exists("/etc/quillmar/mail/installed"));
        struct stat st {};
        ASSERT_EQ(::stat("/var/lib/quillmar/install-mail.sh", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700);
        // The first two were synchronised before the third failed, the others not.
        std::vector<std::string> users_files;
        for (const auto& l : run.argv_lines())
          if (l.starts_with("chgrp dovecot /etc/dovecot/quillmar/users/")) users_files.push_back(l);
        EXPECT_THAT(users_files,
                    ::testing::ElementsAre("chgrp dovecot /etc/dovecot/quillmar/users/web1.test",
                                           "chgrp dovecot /etc/dovecot/quillmar/users/web2.test"));
        // The settings stay stored.
        EXPECT_THAT(reg.Execute(base::Context::background(), "mail.status", "").value.text,
                    ::testing::HasSubstr(R"("settings":{"hostname":"mail.web1.test",)"));

        // Once every account can be synchronised the answer carries the output and the status.
        quillmar::testing::must_run(
            {"/usr/sbin/groupadd", "-g", std::to_string(quillmar::testing::free_id()), "web3"});
        run.clear_calls();
        o = reg.Execute(base::Context::background(), "mail.install",
                        R"({"settings":{"hourly_limit":100,"max_message_mb":10}})");
        EXPECT_FALSE(o.error) << o.error->message();
        EXPECT_THAT(o.value.text,
                    ::testing::StartsWith(R"({"output":"[10:00:00] ==\u003e Setting up EPEL\n",)"
                                          R"("status":{"installed":true,"services":{)"));
        // The node's tables are compiled before the accounts and once after them, not once
        // per account. The configuration also compiles the table of local senders that main.cf
        // names while it has no compiled form, which a recorded postmap never makes.
        std::map<std::string, int> postmaps;
        for (const auto& l : run.argv_lines())
          if (l.starts_with("postmap ")) ++postmaps[l];
        ASSERT_FALSE(postmaps.empty());
        for (const auto& [line, n] : postmaps)
          EXPECT_EQ(n, line.ends_with("/login_senders") ? 3 : 2) << line;

        // A failing installer answers its output and writes no marker.
        std::filesystem::remove("/etc/quillmar/mail/installed");
        run.on("bash", {}, {"out\n", "must run as root\n", 1});
        o = reg.Execute(base::Context::background(), "mail.install",
                        R"({"settings":{"hourly_limit":1,"max_message_mb":1}})");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->message(), "mail install failed: bash: exit status 1: must run as root");
        EXPECT_EQ(o.value.text, R"({"output":"out\nmust run as root\n"})");
        EXPECT_FALSE(std::filesystem::exists("/etc/quillmar/mail/installed"));

        // Settings not sent take their built-in values: {} installs with the defaults, and a
        // key that is sent keeps its value.
        for (const char* payload : {"{}", R"({"settings":{"hostname":"mail.web1.test"}})"}) {
          o = reg.Execute(base::Context::background(), "mail.install", payload);
          ASSERT_TRUE(o.error) << payload;
          EXPECT_EQ(o.error->message(),
                    "mail install failed: bash: exit status 1: must run as root")
              << payload;
          EXPECT_THAT(reg.Execute(base::Context::background(), "mail.status", "").value.text,
                      ::testing::HasSubstr(R"("hourly_limit":300,"max_message_mb":50,)"
                                           R"("spam_score":6,"reject_score":15,)"))
              << payload;
        }
        EXPECT_THAT(reg.Execute(base::Context::background(), "mail.status", "").value.text,
                    ::testing::HasSubstr(R"("settings":{"hostname":"mail.web1.test",)"));
      });
}

TEST(MailJobs, DKIMMakesAKeyAndItsRecord) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/lib/rspamd"}}, [&] {
    quillmar::testing::TempDir dir;
    quillmar::testing::RecordingRunner run;
    sys::Env env{run};
    auto store = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(store.ok());
    model::Account alice{.username = "alice", .uid = 1001, .home = "/home/alice"};
    alice.sites = {{.domain = "example.com", .aliases = {"example.org"}}};
    ASSERT_TRUE((*store)->PutAccount(alice).ok());
    mail::Manager mail(env);
    Deps deps(env, **store);
    deps.Mail = &mail;
    Registry reg;
    EXPECT_TRUE(Register(reg, deps).ok());

    for (const char* domain : {"mail.example.com", "example.org"}) {
      SCOPED_TRACE(domain);
      const std::string payload = std::string(R"({"owner":"alice","domain":")") + domain + R"("})";
      Output o = reg.Execute(base::Context::background(), "mail.dkim", payload);
      ASSERT_FALSE(o.error) << o.error->message();
      auto answer = boost::json::parse(o.value.text).as_object();
      EXPECT_EQ(answer.at("name").as_string(), std::string("default._domainkey.") + domain);
      EXPECT_EQ(answer.at("selector").as_string(), "default");
      // The record publishes the public half of the key file, a 2048-bit RSA key.
      const std::string key = std::string("/var/lib/rspamd/dkim/") + domain + ".default.key";
      struct stat st {};
      ASSERT_EQ(::stat(key.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      execx::OS os;
      auto pub =
          os.Run(base::Context::background(),
                 {.Name = "openssl", .Args = {"pkey", "-in", key, "-pubout", "-outform", "DER"}});
      ASSERT_TRUE(pub.ok()) << pub.value.Stderr;
      const std::string value(answer.at("value").as_string());
      EXPECT_EQ(value, "v=DKIM1; k=rsa; p=" + base::base64_encode(pub.value.Stdout));
      EXPECT_THAT(value, ::testing::StartsWith(
                             "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"));
      // Asking again answers the same key.
      EXPECT_EQ(reg.Execute(base::Context::background(), "mail.dkim", payload).value.text,
                o.value.text);
    }
  });
}

}  // namespace
}  // namespace quillmar::catalogue
