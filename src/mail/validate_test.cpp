#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "mail/mail.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

const std::string kShapedHash = "$6$saltsalt$" + std::string(86, 'a');

model::Mailbox box(std::string user) {
  return {.user = std::move(user), .password_hash = kShapedHash};
}

model::MailFilter filter(std::string part, std::string op, std::string value,
                         std::string action = "stop", std::string action_value = "") {
  return {.name = "f",
          .rules = {{std::move(part), std::move(op), std::move(value)}},
          .actions = {{std::move(action), std::move(action_value)}}};
}

// An account whose only site is example.com, with one valid mail domain of it.
model::Account account() {
  model::Account a;
  a.username = "alice";
  a.sites = {{.domain = "example.com"}};
  a.mail = model::Mail{};
  a.mail->domains = {{.domain = "example.com", .routing = "local", .mailboxes = {box("info")}}};
  return a;
}

struct Case {
  const char* name;
  std::function<void(model::Account&)> change;
  std::string want;  // empty: valid
};

TEST(Validate, Rules) {
  auto dom = [](model::Account& a) -> model::MailDomain& { return a.mail->domains[0]; };
  auto mb = [&](model::Account& a) -> model::Mailbox& { return dom(a).mailboxes[0]; };
  auto vac = [&](model::Account& a) -> model::Autoresponder& {
    mb(a).vacation = model::Autoresponder{.subject = "away"};
    return *mb(a).vacation;
  };
  const Case cases[] = {
      {"valid", [](model::Account&) {}, ""},
      {"no mail",
       [](model::Account& a) {
         a.mail.reset();
         a.sites.clear();
       },
       ""},
      {"sub-domain", [&](model::Account& a) { dom(a).domain = "mail.example.com"; }, ""},
      {"ends without dot", [&](model::Account& a) { dom(a).domain = "xexample.com"; },
       "xexample.com is not a domain of this account"},
      {"site in upper case", [](model::Account& a) { a.sites[0].domain = "EXAMPLE.com"; },
       "example.com is not a domain of this account"},
      {"alias counts",
       [&](model::Account& a) {
         a.sites[0].aliases = {"example.org"};
         dom(a).domain = "example.org";
       },
       ""},
      {"domain check", [&](model::Account& a) { dom(a).domain = "Example.com"; },
       R"(invalid domain "Example.com": must be lowercase)"},
      {"duplicate domain", [&](model::Account& a) { a.mail->domains.push_back(dom(a)); },
       "duplicate mail domain example.com"},
      {"routing Local", [&](model::Account& a) { dom(a).routing = "Local"; },
       "example.com: routing must be local, remote or auto"},
      {"routing empty", [&](model::Account& a) { dom(a).routing = ""; },
       "example.com: routing must be local, remote or auto"},
      {"routing auto", [&](model::Account& a) { dom(a).routing = "auto"; }, ""},
      {"default blackhole", [&](model::Account& a) { dom(a).default_ = ":blackhole:"; }, ""},
      {"default fail", [&](model::Account& a) { dom(a).default_ = ":fail:"; },
       R"(example.com default address: invalid email address ":fail:")"},
      {"forward to itself", [&](model::Account& a) { dom(a).forward_to = "example.com"; },
       R"(example.com: invalid domain forwarder target "example.com")"},
      {"forward to other", [&](model::Account& a) { dom(a).forward_to = "example.net"; }, ""},
      {"local part upper", [&](model::Account& a) { mb(a).user = "Info"; },
       R"(invalid email user "Info")"},
      {"local part two dots", [&](model::Account& a) { mb(a).user = "a..b"; },
       R"(invalid email user "a..b")"},
      {"duplicate mailbox", [&](model::Account& a) { dom(a).mailboxes.push_back(box("info")); },
       "duplicate mailbox info@example.com"},
      {"bad hash", [&](model::Account& a) { mb(a).password_hash = "$1$x$y"; },
       "info@example.com: password_hash must be a SHA-512 crypt hash"},
      {"quota max", [&](model::Account& a) { mb(a).quota_mb = 10000000; }, ""},
      {"quota over", [&](model::Account& a) { mb(a).quota_mb = 10000001; },
       "info@example.com: invalid quota"},
      {"quota negative", [&](model::Account& a) { mb(a).quota_mb = -1; },
       "info@example.com: invalid quota"},
      {"mailbox filter", [&](model::Account& a) { mb(a).filters = {filter("date", "is", "x")}; },
       R"(info@example.com: filter "f": invalid rule)"},
      {"interval max", [&](model::Account& a) { vac(a).interval_hours = 8760; }, ""},
      {"interval over", [&](model::Account& a) { vac(a).interval_hours = 8761; },
       "invalid autoresponder interval"},
      {"interval negative", [&](model::Account& a) { vac(a).interval_hours = -1; },
       "invalid autoresponder interval"},
      {"month 13 is a shape", [&](model::Account& a) { vac(a).start = "2025-13-01"; }, ""},
      {"one-digit month", [&](model::Account& a) { vac(a).stop = "2025-1-01"; },
       R"(invalid autoresponder date "2025-1-01")"},
      {"long body with lines",
       [&](model::Account& a) { vac(a).body = std::string(19999, 'x') + "\n"; }, ""},
      {"body too long", [&](model::Account& a) { vac(a).body = std::string(20001, 'x'); },
       "autoresponder body is too long"},
      {"subject line feed", [&](model::Account& a) { vac(a).subject = "a\nb"; },
       "autoresponder subject must be one line"},
      {"subject NUL", [&](model::Account& a) { vac(a).subject = std::string("a\0b", 3); },
       "invalid autoresponder subject"},
      {"from too long", [&](model::Account& a) { vac(a).from = std::string(101, 'x'); },
       "autoresponder from is too long"},
      // Sieve refuses a script whose sender name escapes its closing quote, or whose text holds
      // a carriage return that does not end a line.
      {"from ending in a backslash", [&](model::Account& a) { vac(a).from = "Bob\\"; },
       R"(invalid autoresponder from "Bob\\": must not end in a backslash)"},
      {"from ending in an escaped quote", [&](model::Account& a) { vac(a).from = "Bob\\\""; },
       R"(invalid autoresponder from "Bob\\\"": must not end in a backslash)"},
      {"from with an inner backslash", [&](model::Account& a) { vac(a).from = "A\\B \"Co\""; }, ""},
      {"body with a bare carriage return", [&](model::Account& a) { vac(a).body = "a\rb"; },
       "autoresponder body must not contain a bare carriage return"},
      {"body ending in a carriage return", [&](model::Account& a) { vac(a).body = "a\r"; },
       "autoresponder body must not contain a bare carriage return"},
      {"body with CRLF line ends", [&](model::Account& a) { vac(a).body = "a\r\nb\r\n"; }, ""},
      {"mailbox and forwarder share a name",
       [&](model::Account& a) {
         dom(a).forwarders = {{"info", {"x@example.net"}}};
       },
       ""},
      {"duplicate forwarder",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {"x@example.net"}}, {"sales", {":fail:"}}};
       },
       "duplicate forwarder sales@example.com"},
      {"forwarder without destination",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {}}};
       },
       "forwarder sales@example.com needs 1-50 destinations"},
      {"forwarder 51 destinations",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", std::vector<std::string>(51, "x@example.net")}};
       },
       "forwarder sales@example.com needs 1-50 destinations"},
      {"fail alone",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {":fail:"}}};
       },
       ""},
      {"fail combined",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {":fail:", "x@example.net"}}};
       },
       "forwarder sales@example.com: :fail: cannot be combined with addresses"},
      {"bad destination",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {"x@@example.net"}}};
       },
       R"(forwarder sales@example.com: invalid email address "x@@example.net")"},
      {"destination domain upper case passes",
       [&](model::Account& a) {
         dom(a).forwarders = {{"sales", {"X@EXAMPLE.NET"}}};
       },
       ""},
      {"21 rules",
       [](model::Account& a) {
         auto f = filter("from", "is", "x");
         f.rules.resize(21, f.rules[0]);
         a.mail->filters = {f};
       },
       R"(global filters: filter "f" needs 1-20 rules and 1-10 actions)"},
      {"no action",
       [](model::Account& a) {
         auto f = filter("from", "is", "x");
         f.actions.clear();
         a.mail->filters = {f};
       },
       R"(global filters: filter "f" needs 1-20 rules and 1-10 actions)"},
      {"101 filters",
       [](model::Account& a) { a.mail->filters.assign(101, filter("from", "is", "x")); },
       "global filters: too many filters"},
      {"name two lines",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x")};
         a.mail->filters[0].name = "a\nb";
       },
       "global filters: filter name must be one line"},
      {"lone parenthesis matches",
       [](model::Account& a) { a.mail->filters = {filter("subject", "matches", "(")}; },
       R"(global filters: filter "f": invalid regular expression)"},
      {"lone parenthesis contains",
       [](model::Account& a) { a.mail->filters = {filter("subject", "contains", "(")}; }, ""},
      // Sieve's :regex is POSIX extended: what RE2 alone accepts would break the script.
      {"RE2-only syntax",
       [](model::Account& a) { a.mail->filters = {filter("subject", "matches", "(?i)abc")}; },
       R"(global filters: filter "f": invalid regular expression)"},
      {"POSIX extended",
       [](model::Account& a) {
         a.mail->filters = {filter("subject", "matches", "^(re|fwd): [a-z]+$")};
       },
       ""},
      {"spam rule value checked",
       [](model::Account& a) { a.mail->filters = {filter("spam", "is", "a\rb")}; },
       "global filters: filter value must be one line"},
      {"bad action",
       [](model::Account& a) { a.mail->filters = {filter("from", "is", "x", "move")}; },
       R"(global filters: filter "f": invalid action)"},
      {"folder two levels",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x", "folder", "Archive/2024")};
       },
       ""},
      {"folder with a dot first",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x", "folder", ".hidden")};
       },
       R"(global filters: filter "f": invalid folder name)"},
      {"folder level with a dot first",
       [](model::Account& a) { a.mail->filters = {filter("from", "is", "x", "folder", "a/.b")}; },
       R"(global filters: filter "f": invalid folder name)"},
      {"folder five levels",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x", "folder", "a/b/c/d/e")};
       },
       R"(global filters: filter "f": invalid folder name)"},
      {"folder letters of any script",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x", "folder", "Größe 2")};
       },
       ""},
      {"redirect bad",
       [](model::Account& a) { a.mail->filters = {filter("from", "is", "x", "redirect", "x")}; },
       R"(global filters: filter "f": invalid email address "x")"},
      {"fail message too long",
       [](model::Account& a) {
         a.mail->filters = {filter("from", "is", "x", "fail", std::string(301, 'x'))};
       },
       "global filters: failure message is too long"},
      {"spam scores at the top",
       [](model::Account& a) {
         a.mail->spam.score = 100;
         a.mail->spam.delete_score = 1000;
       },
       ""},
      {"spam score over", [](model::Account& a) { a.mail->spam.score = 100.5; },
       "invalid spam scores"},
      {"delete score negative", [](model::Account& a) { a.mail->spam.delete_score = -0.1; },
       "invalid spam scores"},
      {"1001 list entries",
       [](model::Account& a) {
         a.mail->spam.whitelist.assign(600, "@example.net");
         a.mail->spam.blacklist.assign(401, "@example.net");
       },
       "too many whitelist/blacklist entries"},
      {"sender patterns",
       [](model::Account& a) {
         a.mail->spam.whitelist = {"*@example.net", "@example.net", "*x@example.net"};
       },
       ""},
      {"star alone", [](model::Account& a) { a.mail->spam.blacklist = {"*"}; },
       R"(invalid email address "")"},
      {"whole domain upper case", [](model::Account& a) { a.mail->spam.blacklist = {"@EX.com"}; },
       R"(invalid domain "EX.com": must be lowercase)"},
  };
  for (const auto& c : cases) {
    model::Account a = account();
    c.change(a);
    auto r = Validate(a);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(Validate, Addresses) {
  EXPECT_TRUE(ValidAddress("Info@EXAMPLE.com").ok());
  EXPECT_EQ(ValidAddress("a..b@example.com").error().message(),
            R"(invalid email address "a..b@example.com")");
  EXPECT_EQ(ValidAddress("a@example").error().message(),
            R"(invalid domain "example": needs at least two labels)");
  EXPECT_TRUE(ValidLocal("a.b+c_d-e").ok());
  for (const char* bad : {"", ".a", "a.", "_a", "Info"}) {
    EXPECT_FALSE(ValidLocal(bad).ok()) << bad;
  }
  EXPECT_FALSE(ValidLocal(std::string(65, 'a')).ok());
}

// An autoresponder Sieve would refuse fails the mail sync before any file is written or sievec
// runs; an acceptable one goes through to the real compiler.
TEST(Validate, VacationRefusedBeforeSievec) {
  namespace fs = std::filesystem;
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/sievec", X_OK) != 0) GTEST_SKIP() << "sievec is not installed";
  const int kUID = quillmar::testing::free_id();
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [&] {
    if (!quillmar::testing::must_run({"/usr/sbin/groupadd", "-g", std::to_string(kUID), "alice"})) {
      return;
    }
    fs::create_directories("/etc/dovecot");
    std::ofstream("/etc/dovecot/dovecot.conf")
        << "plugin {\n  sieve_extensions = +vacation-seconds\n}\n";
    fs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", kUID, kUID), 0);

    quillmar::testing::TempDir tmp;
    quillmar::testing::RecordingRunner run;
    run.run_for_real([](const execx::Cmd& c) { return c.Name == "sievec"; });
    sys::Env env{run};
    Manager m{env};
    m.Files.installed = tmp.sub("installed");
    m.Files.postfix = tmp.sub("postfix");
    m.Files.dovecot = tmp.sub("dovecot");
    m.Files.dkim = tmp.sub("dkim");
    m.DeferRebuild = true;
    tmp.write("installed", "2026-01-01T00:00:00Z\n");

    struct Case {
      const char* name;
      model::Autoresponder vacation;
      std::string want;
    };
    const Case cases[] = {
        {"bare carriage return",
         {.subject = "away", .body = "back\ron Monday"},
         "autoresponder body must not contain a bare carriage return"},
        {"from ending in a backslash",
         {.from = "Bob\\", .subject = "away", .body = "back"},
         R"(invalid autoresponder from "Bob\\": must not end in a backslash)"},
        {"from ending in an escaped quote",
         {.from = "Bob\\\"", .subject = "away", .body = "back"},
         R"(invalid autoresponder from "Bob\\\"": must not end in a backslash)"},
    };
    model::Account a;
    a.username = "alice";
    a.uid = kUID;
    a.home = "/home/alice";
    a.sites = {{.domain = "example.com"}};
    a.mail = model::Mail{};
    a.mail->domains = {{.domain = "example.com", .routing = "local", .mailboxes = {box("info")}}};
    model::Mailbox& info = a.mail->domains[0].mailboxes[0];
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      info.vacation = c.vacation;
      auto r = m.SyncAccount(base::Context::background(), {a}, a, {});
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want);
      EXPECT_THAT(run.argv_lines(), ::testing::IsEmpty());
      EXPECT_FALSE(fs::exists(tmp.sub("dovecot"))) << "a file was written";
    }

    info.vacation = model::Autoresponder{
        .from = "A\\B \"Co\"", .subject = "away", .body = "back\r\non Monday\r\n"};
    auto r = m.SyncAccount(base::Context::background(), {a}, a, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(fs::exists(tmp.sub("dovecot/sieve/example.com/info.svbin")));
  });
}

}  // namespace
}  // namespace quillmar::mail
