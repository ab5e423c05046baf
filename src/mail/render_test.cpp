#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "execx/execx.h"
#include "mail/fixture_test.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

using fixture::kHash;
using quillmar::testing::TempDir;

// Runs a real program; the outcome's error is empty on success.
execx::Outcome renderRunReal(std::string name, std::vector<std::string> args) {
  execx::OS os;
  execx::Cmd cmd;
  cmd.Name = std::move(name);
  cmd.Args = std::move(args);
  cmd.Timeout = std::chrono::seconds(30);
  return os.Run(base::Context::background(), cmd);
}

bool have(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool localOrAuto(const model::MailDomain& d) {
  return d.routing != "remote";
}

const std::string kHeader = "# Managed by Quillmar agent. Do not edit.\n";

TEST(Maps, Golden) {
  Maps m = BuildMaps(fixture::accounts(), localOrAuto);
  const std::string all =
      "a@mail.example.com,info@example.com,noreply@example.com,sales@example.com,"
      "shop@example.org";
  const std::map<std::string, std::string> want = {
      {"domains", kHeader + "bob.test OK\ndave.test OK\nexample.com OK\nmail.example.com OK\n"},
      {"mailboxes", kHeader + "a@mail.example.com OK\ninfo@example.com OK\nsales@example.com OK\n"
                              "x@bob.test OK\n"},
      {"aliases", kHeader + "@bob.test quillmar-blackhole@localhost\n"
                            "@example.com catch@example.net\n"
                            "@mail.example.com @example.net\n"
                            "a@mail.example.com a@mail.example.com\n"
                            "info@example.com info@example.com\n"
                            "sales@example.com Boss@example.net,a@example.net,sales@example.com\n"
                            "trash@example.com quillmar-blackhole@localhost\n"
                            "x@bob.test x@bob.test\n"},
      {"senders", kHeader + "@bob.test x@bob.test\n@example.com " + all + "\n@example.org " + all +
                      "\n@mail.example.com " + all + "\n"},
      {"rcpt_access", kHeader +
                          "gone@example.com REJECT No such user here\n"
                          "noreply@example.com REJECT This email account does not accept mail\n"},
      {"sasl_access", kHeader +
                          "noreply@example.com REJECT Sending mail is suspended for this email "
                          "account\n"
                          "x@bob.test REJECT Sending mail is suspended for this email account\n"},
      // Every account, with mail or not: its login, the empty sender, its own mail domains.
      {"login_senders", kHeader +
                            "alice alice <> @example.com @example.org @mail.example.com\n"
                            "bob bob <> @bob.test\ncarol carol <>\ndave dave <> @dave.test\n"},
  };
  const std::map<std::string, std::string> got = {
      {"domains", JoinMap(m.domains)},
      {"mailboxes", JoinMap(m.mailboxes)},
      {"aliases", JoinMap(m.aliases)},
      {"senders", JoinMap(m.senders)},
      {"rcpt_access", JoinMap(m.rcpt_access)},
      {"sasl_access", JoinMap(m.sasl_access)},
      {"login_senders", JoinMap(m.login_senders)},
  };
  for (const auto& [name, text] : want) EXPECT_EQ(got.at(name), text) << name;

  // A remote domain keeps its senders and sasl_access lines only.
  Maps none = BuildMaps(fixture::accounts(), [](const model::MailDomain&) { return false; });
  EXPECT_TRUE(none.domains.empty() && none.mailboxes.empty() && none.aliases.empty() &&
              none.rcpt_access.empty());
  EXPECT_EQ(none.senders.size(), 4u);
  EXPECT_EQ(none.sasl_access.size(), 2u);

  const std::string empty = JoinMap({});
  EXPECT_EQ(empty, "# Managed by Quillmar agent\n");
  EXPECT_EQ(empty.size(), 28u);

  // Every table compiles with postmap as hash and as lmdb, and answers its keys.
  if (!have("postmap")) GTEST_SKIP() << "postmap is not installed";
  TempDir tmp;
  tmp.write("main.cf", "compatibility_level = 3.6\n");
  std::map<std::string, std::string> files = got;
  files["empty"] = empty;
  for (const auto& [name, text] : files) {
    const std::string path = tmp.write(name, text);
    for (const char* type : {"hash", "lmdb"}) {
      auto o = renderRunReal("postmap", {"-c", tmp.str(), std::string(type) + ":" + path});
      EXPECT_TRUE(o.ok()) << type << " " << name << ": " << o.value.Stderr;
    }
  }
  for (const char* type : {"hash", "lmdb"}) {
    auto q = renderRunReal("postmap", {"-c", tmp.str(), "-q", "sales@example.com",
                                       std::string(type) + ":" + tmp.sub("aliases")});
    EXPECT_EQ(q.value.Stdout, "Boss@example.net,a@example.net,sales@example.com\n") << type;
  }
}

// Who signs for which domain, and what a mail domain that two accounts hold leaves: neither
// account may send from it, nor does it sign for either.
TEST(Maps, SignersAndASharedDomain) {
  auto accounts = fixture::accounts();
  EXPECT_EQ(SignersMap(accounts), kHeader +
                                      "@bob.test bob\n@dave.test dave\n@example.com alice\n"
                                      "@example.org alice\n@mail.example.com alice\n"
                                      "alice alice\nbob bob\ndave dave\n");
  model::Account eve;
  eve.username = "eve";
  eve.mail = model::Mail{};
  eve.mail->domains = {{.domain = "Dave.test", .routing = "local"},
                       {.domain = "Eve.test", .routing = "local"}};
  accounts.push_back(eve);
  EXPECT_EQ(SignersMap(accounts), kHeader +
                                      "@bob.test bob\n@eve.test eve\n@example.com alice\n"
                                      "@example.org alice\n@mail.example.com alice\n"
                                      "alice alice\nbob bob\ndave dave\neve eve\n");
  const Maps m = BuildMaps(accounts, localOrAuto);
  EXPECT_THAT(m.login_senders, ::testing::IsSupersetOf({"dave dave <>", "eve eve <> @eve.test"}));
  accounts.back().mail->domains.erase(accounts.back().mail->domains.begin());
  EXPECT_THAT(BuildMaps(accounts, localOrAuto).login_senders,
              ::testing::IsSupersetOf({"dave dave <> @dave.test", "eve eve <> @eve.test"}));
}

TEST(Maps, Dedupe) {
  EXPECT_THAT(internal::dedupe({"B@x.org", "A@x.org", "b@X.ORG", "a@x.org", "c@x.org"}),
              ::testing::ElementsAre("B@x.org", "A@x.org", "c@x.org"));
}

TEST(UsersFile, Golden) {
  auto accounts = fixture::accounts();
  const auto& alice = accounts[0];
  EXPECT_EQ(UsersFile(alice, alice.mail->domains[0], 3001),
            kHeader + "info@example.com:{SHA512-CRYPT}" + kHash +
                ":2001:3001::/home/alice/mail/example.com/info::userdb_quota_rule=*:storage=500M\n"
                "sales@example.com:{SHA512-CRYPT}" +
                kHash +
                ":2001:3001::/home/alice/mail/example.com/sales::\n"
                "noreply@example.com:{SHA512-CRYPT}" +
                kHash +
                ":2001:3001::/home/alice/mail/example.com/noreply::userdb_sieve= "
                "userdb_sendmail_path=/bin/false\n");
  EXPECT_EQ(UsersFile(alice, alice.mail->domains[2], 3001),
            kHeader + "a@mail.example.com:{SHA512-CRYPT}" + kHash +
                ":2001:3001::/home/alice/mail/mail.example.com/a::userdb_quota_rule=*:storage=20M "
                "nologin=y reason=Login_suspended\n");
  const auto& bob = accounts[1];
  EXPECT_EQ(UsersFile(bob, bob.mail->domains[0], 2002),
            kHeader + "x@bob.test:{SHA512-CRYPT}" + kHash +
                ":2002:2002::/home/bob/mail/bob.test/x::nologin=y reason=Login_suspended "
                "userdb_sieve= userdb_sendmail_path=/bin/false\n");
}

const std::string kRequire =
    "require [\"fileinto\", \"reject\", \"vacation\", \"vacation-seconds\", \"regex\", \"body\", "
    "\"date\", \"relational\", \"copy\", \"mailbox\"];\n";

// The full script: account-wide and mailbox filters, an autoresponder and the spam box.
model::Account sieveAccount() {
  model::Account a = fixture::accounts()[0];
  a.mail->filters = {{.name = "news\nletters",
                      .any = true,
                      .rules = {{"subject", "begins", "a*b"}, {"to", "not_contains", "x\"y\\z"}},
                      .actions = {{"folder", "News/2024"}, {"stop", ""}}}};
  a.mail->spam.enabled = true;
  a.mail->spam.move_to_junk = true;
  auto& info = a.mail->domains[0].mailboxes[0];
  info.filters = {
      {.name = "junk",
       .rules = {{"spam", "is", "ignored"}, {"body", "matches", "^win.*$"}},
       .actions = {{"fail", "No \"thanks\""}}},
      {.name = "r",
       .rules = {{"any-header", "ends", "?x"},
                 {"from", "is", "a@b.c"},
                 {"reply-to", "contains", "q"}},
       .actions = {{"redirect", "boss@example.net"}, {"discard", ""}}},
  };
  info.vacation = model::Autoresponder{.from = "Ali \"The\" Ce",
                                       .subject = "Away",
                                       .body = ".\r\n.dot\nend",
                                       .interval_hours = 24,
                                       .start = "2025-01-01",
                                       .stop = "2025-02-01"};
  return a;
}

TEST(Sieve, Golden) {
  model::Account full = sieveAccount();
  const auto& dom = full.mail->domains[0];
  const std::string want_full = kHeader + kRequire + R"(# --- global filters
# filter: news letters
if anyof(header :matches ["subject"] "a\\*b*", not header :contains ["to", "cc"] "x\"y\\z") {
    fileinto :create "News/2024";
    stop;
}
# --- email filters
# filter: junk
if allof(header :contains "X-Spam" "Yes", body :text :regex "^win.*$") {
    reject "No \"thanks\"";
    stop;
}
# filter: r
if allof(header :matches ["from", "to", "cc", "subject", "reply-to", "sender", "list-id", "x-mailer", "return-path"] "*\\?x", header :is ["from"] "a@b.c", header :contains ["reply-to"] "q") {
    redirect "boss@example.net";
    discard;
    stop;
}
# --- autoresponder
if allof(not header :contains "X-Spam" "Yes", currentdate :zone "+0000" :value "ge" "date" "2025-01-01", currentdate :zone "+0000" :value "le" "date" "2025-02-01") {
    vacation :seconds 86400 :subject "Away" :from "\"Ali The Ce\" <info@example.com>" :addresses ["info@example.com"] text:
..
..dot
end
.
;
}
# --- spam box
if header :contains "X-Spam" "Yes" {
    fileinto :create "Junk";
    stop;
}
)";
  EXPECT_EQ(SieveScript(full, dom, dom.mailboxes[0]), want_full);

  // A mailbox that may not send (the account suspended, or the mailbox's sending): no redirect,
  // no autoresponder, and a rejection (a message to the sender) becomes a discard.
  const std::string want_silent = kHeader + kRequire + R"(# --- global filters
# filter: news letters
if anyof(header :matches ["subject"] "a\\*b*", not header :contains ["to", "cc"] "x\"y\\z") {
    fileinto :create "News/2024";
    stop;
}
# --- email filters
# filter: junk
if allof(header :contains "X-Spam" "Yes", body :text :regex "^win.*$") {
    discard;
    stop;
}
# filter: r
if allof(header :matches ["from", "to", "cc", "subject", "reply-to", "sender", "list-id", "x-mailer", "return-path"] "*\\?x", header :is ["from"] "a@b.c", header :contains ["reply-to"] "q") {
    discard;
    stop;
}
# --- spam box
if header :contains "X-Spam" "Yes" {
    fileinto :create "Junk";
    stop;
}
)";
  model::Account suspended = full;
  suspended.suspended = true;
  EXPECT_EQ(SieveScript(suspended, dom, dom.mailboxes[0]), want_silent);
  model::Mailbox no_outgoing = dom.mailboxes[0];
  no_outgoing.no_outgoing = true;
  EXPECT_EQ(SieveScript(full, dom, no_outgoing), want_silent);

  model::Account plain = fixture::accounts()[0];
  const auto& pdom = plain.mail->domains[0];
  EXPECT_EQ(SieveScript(plain, pdom, pdom.mailboxes[1]), kHeader + kRequire);

  model::Mailbox html = pdom.mailboxes[1];
  html.vacation = model::Autoresponder{.subject = "S", .body = "<p>x</p>", .html = true};
  EXPECT_EQ(SieveScript(plain, pdom, html),
            kHeader + kRequire +
                "# --- autoresponder\nif allof(not header :contains \"X-Spam\" \"Yes\") {\n"
                "    vacation :seconds 28800 :subject \"S\" :from \"sales@example.com\" :addresses "
                "[\"sales@example.com\"] :mime text:\nContent-Type: text/html; charset=utf-8\n\n"
                "<p>x</p>\n.\n;\n}\n");
}

TEST(Sieve, Tests) {
  struct Case {
    const char* part;
    const char* op;
    const char* value;
    const char* want;
  } cases[] = {
      {"subject", "begins", "a*b", R"(header :matches ["subject"] "a\\*b*")"},
      {"from", "ends", "x?", R"(header :matches ["from"] "*x\\?")"},
      {"to", "not_contains", "q", R"(not header :contains ["to", "cc"] "q")"},
      {"spam", "is", "whatever", R"(header :contains "X-Spam" "Yes")"},
      {"spam", "not_contains", "", R"(not header :contains "X-Spam" "Yes")"},
      {"body", "matches", "a|b", R"(body :text :regex "a|b")"},
      {"body", "not_contains", "x", R"(not body :text :contains "x")"},
      {"reply-to", "is", R"(a"b\c)", R"(header :is ["reply-to"] "a\"b\\c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::sieveTest(c.part, c.op, c.value), c.want) << c.part << " " << c.op;
  }
}

// Every script compiles with sievec, and a "matches" value that validation accepts stays
// compilable.
TEST(Sieve, CompilesWithSievec) {
  if (!have("sievec")) GTEST_SKIP() << "sievec is not installed";
  TempDir tmp;
  const std::string conf =
      tmp.write("dovecot.conf", "plugin {\n  sieve_extensions = +vacation-seconds\n}\n");
  model::Account full = sieveAccount();
  std::vector<std::string> scripts;
  for (const auto& d : full.mail->domains) {
    for (const auto& mb : d.mailboxes) scripts.push_back(SieveScript(full, d, mb));
  }
  for (const char* re : {"^(re|fwd): [a-z]+$", "a\\.b", "[[:digit:]]{3}", "\\d"}) {
    model::Account a = fixture::accounts()[0];
    a.mail->filters = {
        {.name = "re", .rules = {{"subject", "matches", re}}, .actions = {{"stop", ""}}}};
    ASSERT_TRUE(Validate(a).ok()) << re;
    scripts.push_back(SieveScript(a, a.mail->domains[0], a.mail->domains[0].mailboxes[0]));
  }
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string path = tmp.write("s" + std::to_string(i) + ".sieve", scripts[i]);
    auto o = renderRunReal("sievec", {"-c", conf, path});
    EXPECT_TRUE(o.ok()) << scripts[i] << o.value.Stderr << o.value.Stdout;
  }
}

TEST(Rspamd, Golden) {
  model::MailSettings node{.spam_score = 6, .reject_score = 15};
  EXPECT_EQ(RspamdSettings(fixture::accounts(), node), kHeader + R"(quillmar_alice {
  priority = low;
  rcpt = ["@example.com", "@example.org", "@mail.example.com"];
  apply {
    actions { "add header" = null; reject = 15; }
  }
}
quillmar_bob_black {
  priority = high;
  rcpt = ["@bob.test"];
  from = ["spam@spam.test", "@junk.test"];
  apply {
    actions { reject = -1000; }
  }
}
quillmar_bob_white {
  priority = medium;
  rcpt = ["@bob.test"];
  from = ["@friends.test"];
  apply {
    actions { reject = null; "add header" = null; greylist = null; "rewrite subject" = null; }
  }
}
quillmar_bob {
  priority = low;
  rcpt = ["@bob.test"];
  apply {
    actions { "add header" = 4.5; reject = 20; }
  }
}
quillmar_dave {
  priority = low;
  rcpt = ["@dave.test"];
  apply {
    actions { "add header" = null; reject = 15; }
  }
}
)");
  EXPECT_EQ(RspamdSettings({fixture::accounts()[2]}, node), kHeader);
}

TEST(Rspamd, Thresholds) {
  struct Case {
    model::SpamSettings spam;
    double node_reject;
    const char* want;
  } cases[] = {
      {{.enabled = true}, 15, R"("add header" = 6; reject = 15;)"},
      {{.enabled = true, .score = 4.5}, 15, R"("add header" = 4.5; reject = 15;)"},
      {{.auto_delete = true, .delete_score = 20}, 15, R"("add header" = null; reject = 20;)"},
      {{.auto_delete = true}, 15, R"("add header" = null; reject = 15;)"},
      {{}, 0, R"("add header" = null; reject = null;)"},
  };
  for (const auto& c : cases) {
    model::Account a = fixture::accounts()[3];
    a.username = "d-a.v";
    a.mail->spam = c.spam;
    std::string out = RspamdSettings({a}, {.spam_score = 6, .reject_score = c.node_reject});
    EXPECT_THAT(out, ::testing::HasSubstr(c.want));
    EXPECT_THAT(out, ::testing::HasSubstr("\nquillmar_d_a_v {\n"));
  }
  EXPECT_EQ(internal::plainNumber(6), "6");
  EXPECT_EQ(internal::plainNumber(12.5), "12.5");
  EXPECT_EQ(internal::plainNumber(0.1), "0.1");
  EXPECT_EQ(internal::plainNumber(1e-7), "0.0000001");
  EXPECT_EQ(internal::ucl("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
}

TEST(Domains, SortedWithRepeats) {
  auto accounts = fixture::accounts();
  accounts.push_back(accounts[3]);
  EXPECT_THAT(Domains(accounts),
              ::testing::ElementsAre("bob.test", "dave.test", "dave.test", "example.com",
                                     "example.org", "mail.example.com"));
}

}  // namespace
}  // namespace quillmar::mail
