// The panel front's rules for phpMyAdmin's and Roundcube's cookies, log-out and hosts.
#include <gtest/gtest.h>

#include "pma/routes.h"
#include "testing/tempdir.h"

namespace quillmar::pma {
namespace {

TEST(Routes, CookiesBetweenBrowserAndSites) {
  EXPECT_EQ(ForwardCookies({"phpMyAdmin_p2087=a; phpMyAdmin_p2083=b; pma_lang=en",
                            "laravel_session=x; phpMyAdmin=untagged; QuillmarSSO_p2087=s"},
                           "_p2087"),
            "phpMyAdmin=a; pma_lang=en; QuillmarSSO=s");
  EXPECT_EQ(ForwardCookies({"phpMyAdmin_p2083=b"}, "_p2087"), "");
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"phpMyAdmin_https=v; path=/; domain=x.example; HttpOnly",
            "phpMyAdmin_https_p2087=v; HttpOnly; Path=/pma/; Secure"},
           {"pma_lang=en; Path=/index.php; Secure", "pma_lang=en; Secure; Path=/pma/index.php"},
           {"__Secure-phpMyAdmin_https=v; Path=/pma/x; Secure",
            "__Secure-phpMyAdmin_https_p2087=v; Secure; Path=/pma/x"},
           // Not absolute: not "/pmafoo", a path outside the folder.
           {"pma_lang=en; Path=foo", "pma_lang=en; Path=/pma/; Secure"},
       }) {
    EXPECT_EQ(RewriteSetCookie(c.in, "_p2087"), c.want) << c.in;
  }
  EXPECT_EQ(WebmailCookies({"roundcube_sessid=1; laravel_session=2; phpMyAdmin=3; "
                            "roundcube_sessauth=4"}),
            "roundcube_sessid=1; roundcube_sessauth=4");
  for (const Case& c : std::vector<Case>{
           {"roundcube_sessid=1; path=/; secure; HttpOnly",
            "roundcube_sessid=1; secure; HttpOnly; Path=/webmail/"},
           {"x=1; Path=/webmail/plugins/", "x=1; Path=/webmail/plugins/; Secure"},
           {"x=1; Path=/elsewhere", "x=1; Path=/webmail/; Secure"},
           {"x=1; Path=/webmail/a; Path=/", "x=1; Path=/webmail/; Secure"},
       }) {
    EXPECT_EQ(WebmailSetCookie(c.in), c.want) << c.in;
  }
}

TEST(Routes, LogOutRequests) {
  struct Case {
    std::string path, query;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/pma/logout.php", "", true},
                                         {"/pma/index.php", "route=/logout", true},
                                         {"/pma/", "route=%2Flogout&x=1", true},
                                         {"/pma/index.php", "route=/server", false},
                                         {"/pma/other.php", "route=/logout", false}}) {
    EXPECT_EQ(IsPMALogout(c.path, c.query), c.want) << c.path << "?" << c.query;
  }
}

TEST(Routes, StateFilesNameTheHostAndWebmail) {
  testing::TempDir dir;
  struct Case {
    std::string pma, webmail;
    std::string host;
    bool webmail_on;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"host":"pma.example.com","users":null})", R"({"version":"1.7.4"})",
            "pma.example.com", true},
           {R"({"host":"a b"})", R"({"installed":true,"version":""})", "", false},
           {"not json", "", "", false},
       }) {
    HostResolver hosts(dir.write("pma.json", c.pma), dir.sub("ssl"));
    WebmailResolver webmail(dir.write("webmail.json", c.webmail));
    EXPECT_EQ(hosts.Get().name, c.host) << c.pma;
    EXPECT_FALSE(hosts.Get().https);
    EXPECT_EQ(webmail.Installed(), c.webmail_on) << c.webmail;
  }
}

}  // namespace
}  // namespace quillmar::pma
