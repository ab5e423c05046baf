#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "php/php.h"
#include "testing/recording_runner.h"
#include "validate/validate.h"
#include "webserver/test_support.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {
namespace {

using model::Account;
using model::Site;

Account viewAccount(std::vector<Site> sites) {
  return Account{
      .username = "alice", .home = "/home/alice", .php_version = "8.2", .sites = std::move(sites)};
}

TEST(BuildViews, ServerNames) {
  testing::RecordingRunner run;
  sys::Env env(run);
  struct Case {
    Site site;
    std::string names;
  } cases[] = {
      {{.domain = "a.com"}, "a.com www.a.com"},
      {{.domain = "www.a.com"}, "www.a.com"},
      {{.domain = "203.0.113.7"}, "203.0.113.7"},
      {{.domain = "a.com", .aliases = {"www.a.com", "b.org", "www.c.net"}},
       "a.com www.a.com b.org www.b.org www.c.net"},
      {{.domain = "a.com", .aliases = {"b.org", "a.com"}}, "a.com www.a.com b.org www.b.org"},
  };
  for (const auto& c : cases) {
    auto views = BuildViews(env, viewAccount({c.site}), {}, testsupport::fakeSources());
    ASSERT_TRUE(views) << views.error().message();
    ASSERT_EQ(views->size(), 1u);
    EXPECT_EQ(base::join((*views)[0].Names, " "), c.names) << c.site.domain;
  }
}

TEST(BuildViews, FieldsAndDefaults) {
  testing::RecordingRunner run;
  sys::Env env(run);
  Account a = viewAccount({{.domain = "a.com", .php_ini = {{"b", "2"}, {"a", "1"}}},
                           {.domain = "b.com", .docroot = "sites/my b", .php_version = "8.3"}});
  auto views = BuildViews(env, a, {.shield = true, .shield_ai_bots = {"GPTBot"}},
                          testsupport::fakeSources({{"a.com", {{"/app", "/s.sock"}}}}));
  ASSERT_TRUE(views) << views.error().message();
  ASSERT_EQ(views->size(), 2u);
  const View& v = (*views)[0];
  EXPECT_EQ(v.DocRoot, "/home/alice/public_html");
  EXPECT_EQ(v.PHP, "8.2");
  EXPECT_EQ(v.Socket, "/run/quillmar-test/alice-php8.2.sock");
  EXPECT_EQ(v.AccessLog, "/var/log/quillmar/domlogs/a.com.log");
  EXPECT_EQ(v.ErrorLog, "/var/log/quillmar/domlogs/a.com.error.log");
  EXPECT_EQ(v.SiteIni, (IniPairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(v.Apps, (std::vector<Proxy>{{"/app", "/s.sock"}}));
  EXPECT_TRUE(v.Shield);
  EXPECT_EQ(v.AIBots, std::vector<std::string>{"GPTBot"});
  EXPECT_EQ((*views)[1].DocRoot, "/home/alice/sites/my b");
  EXPECT_EQ((*views)[1].PHP, "8.3");
  EXPECT_TRUE((*views)[1].Apps.empty());

  a.suspended = true;
  auto suspended = BuildViews(env, a, {}, testsupport::fakeSources());
  ASSERT_TRUE(suspended);
  EXPECT_EQ((*suspended)[0].DocRoot, "/var/www/quillmar-suspended");
  EXPECT_EQ((*suspended)[0].AccessLog, v.AccessLog);
  EXPECT_EQ((*suspended)[0].Names, v.Names);
  EXPECT_TRUE((*suspended)[0].Suspended);
}

TEST(BuildViews, FirstInvalidValueEndsTheCall) {
  testing::RecordingRunner run;
  sys::Env env(run);
  model::Redirect bad{.path = "/x", .target = "https://t.com", .code = 307};
  auto message = [](base::Result<void> r) { return r.error().message(); };
  struct Case {
    Account account;
    std::string want;
  } cases[] = {
      {{.username = "Bob", .php_version = "8.2", .sites = {{.domain = "a.com"}}},
       message(validate::Username("Bob"))},
      {viewAccount({{.domain = "a.com", .aliases = {"203.0.113.7"}}}),
       message(validate::Domain("203.0.113.7"))},
      {viewAccount({{.domain = "a.com", .php_version = "eight"}}),
       message(validate::PHPVersion("eight"))},
      {viewAccount({{.domain = "a.com", .docroot = "a;b"}}),
       validate::DocRoot("a;b").error().message()},
      {viewAccount({{.domain = "a.com"}, {.domain = "b.com", .redirects = {bad}}}),
       "b.com: redirect code must be 301 or 302"},
  };
  for (const auto& c : cases) {
    auto views = BuildViews(env, c.account, {}, testsupport::fakeSources());
    ASSERT_FALSE(views) << c.want;
    EXPECT_EQ(views.error().message(), c.want);
  }
  auto none = BuildViews(env, viewAccount({}), {}, testsupport::fakeSources());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// TLS needs both files on disk, and force-HTTPS needs TLS.
TEST(BuildViews, CertificatePresence) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  testsupport::onTestNode([] {
    testing::RecordingRunner run;
    sys::Env env(run);
    testsupport::installCert("full.com");
    testsupport::installCert("nokey.com");
    std::filesystem::remove(CertPaths("nokey.com").second);
    Account a = viewAccount({{.domain = "full.com", .ssl = true, .force_https = true},
                             {.domain = "nokey.com", .ssl = true, .force_https = true},
                             {.domain = "none.com", .ssl = true, .force_https = true},
                             {.domain = "full.com", .ssl = false, .force_https = true}});
    auto views = BuildViews(env, a, {}, testsupport::fakeSources());
    ASSERT_TRUE(views) << views.error().message();
    std::vector<std::pair<bool, bool>> got;
    for (const auto& v : *views) got.emplace_back(v.SSL, v.ForceHTTPS);
    EXPECT_EQ(got, (std::vector<std::pair<bool, bool>>{
                       {true, true}, {false, false}, {false, false}, {false, false}}));
  });
}

// The agent's look-ups are the PHP manager's.
TEST(DefaultSources, BindThePHPManager) {
  Account a = viewAccount({{.domain = "a.com"}});
  EXPECT_EQ(DefaultSources().Socket("8.2", a), php::Socket("8.2", a));
  a.caged = true;
  EXPECT_EQ(DefaultSources().Socket("8.2", a), php::Socket("8.2", a));
  EXPECT_EQ(DefaultSources().LSPHPPath("8.2", a), php::LSPHPPath("8.2", a));
}

}  // namespace
}  // namespace quillmar::webserver
