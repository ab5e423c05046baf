// The mail jobs through the registry, with every program scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/catalogue.h"
#include "state/store.h"
#include "sys/sys.h"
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
  Deps deps;
  deps.Store = store->get();
  deps.Env = &env;
  Registry reg;
  Register(reg, deps);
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
    EXPECT_EQ(o.err ? o.err->message() : "", c.error) << c.type << " " << c.payload;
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
  EXPECT_EQ(o.err->message(), "invalid limits");
  o = reg.Execute(
      base::Context::background(), "mail.configure",
      R"({"settings":{"max_message_mb":20,"smarthost":"r.test","smarthost_pass":"pw"}})");
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.value.text, R"({"installed":false})");
  EXPECT_THAT(status(), ::testing::HasSubstr(R"("settings":{"hostname":"","smarthost":"r.test",)"
                                             R"("hourly_limit":0,"max_message_mb":20,)"));
  EXPECT_THAT(status(), ::testing::Not(::testing::HasSubstr("pw")));
}

}  // namespace
}  // namespace quillmar::catalogue
