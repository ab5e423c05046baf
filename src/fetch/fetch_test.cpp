#include "fetch/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "fetch/test_https.h"
#include "testing/tempdir.h"

namespace quillmar::fetch {
namespace {

using ::testing::HasSubstr;

TEST(CheckURL, RefusesAllButPlainHttps) {
  const std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  for (const std::string& url :
       {std::string("http://example.com/x"), std::string("https://user@example.com/x"),
        std::string("https://u:p@example.com/x"), std::string("https:///x"),
        std::string("https://exa mple.com/"), long_url}) {
    auto r = CheckURL(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(),
              "invalid URL " + base::quote(url) + ": an https:// URL is required");
  }
  EXPECT_TRUE(CheckURL("https://example.com/" + std::string(2048 - 20, 'a')).ok());
  EXPECT_TRUE(CheckURL("HTTPS://example.com:8443/a?b=c").ok());
}

class GetTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir dir;
  testing::HttpsServer srv{dir.str()};
  Client client{ClientOptions{srv.transport(), std::chrono::minutes(3), 10, false}};
  base::Context ctx = base::Context::background();
};

TEST_F(GetTest, CapIsExact) {
  srv.file("/exact", std::string(1048576, 'x'));
  srv.file("/over", std::string(1048577, 'x'));
  auto ok = client.Get(ctx, srv.url("/exact"), 1048576);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 1048576u);
  auto over = client.Get(ctx, srv.url("/over"), 1048576);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "download " + srv.url("/over") + ": larger than 1 MB");
}

TEST_F(GetTest, StatusAndTransportFailures) {
  auto missing = client.Get(ctx, srv.url("/missing"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "download " + srv.url("/missing") + ": HTTP 404");

  auto bad = client.Get(ctx, "http://127.0.0.1/x", 100);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("an https:// URL is required"));

  // The system trust store does not know the test CA.
  srv.file("/a", "a");
  auto untrusted = Client(ClientOptions{}).Get(ctx, srv.url("/a"), 100);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().message(),
              HasSubstr("download " + srv.url("/a") + ": Get \"" + srv.url("/a") + "\": "));

  auto canceled = base::Context::background().with_cancel();
  canceled.cancel();
  auto c = client.Get(canceled, srv.url("/a"), 100);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::is(c.error(), base::errc::canceled));
}

TEST_F(GetTest, Redirects) {
  srv.file("/end", "done");
  srv.redirect("/r0", srv.url("/end"));
  for (int i = 1; i <= 6; ++i)
    srv.redirect("/r" + std::to_string(i), srv.url("/r" + std::to_string(i - 1)));
  srv.redirect("/to-http", "http://127.0.0.1:1/end");

  Client strict(ClientOptions{srv.transport(), {}, 5, true});
  std::string body;
  auto sink = [&](std::string_view c) {
    body.append(c);
    return true;
  };
  // r4 makes five redirects, r5 six.
  auto five = strict.Do(ctx, srv.url("/r4"), sink);
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(body, "done");
  auto six = strict.Do(ctx, srv.url("/r5"), sink);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().message(), "Get \"" + srv.url("/end") + "\": refusing redirect");

  auto http = strict.Do(ctx, srv.url("/to-http"), sink);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().message(), "Get \"http://127.0.0.1:1/end\": refusing redirect");

  // The shared kind of client follows a redirect whatever its scheme; here the plain port is
  // closed.
  auto lax = client.Get(ctx, srv.url("/to-http"), 100);
  ASSERT_FALSE(lax.ok());
  EXPECT_THAT(lax.error().message(), ::testing::Not(HasSubstr("refusing redirect")));

  auto got = client.Get(ctx, srv.url("/r6"), 100);  // seven redirects
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "done");

  auto resp = client.Do(ctx, srv.url("/nothing"), sink);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_line, "404 Not Found");
}

}  // namespace
}  // namespace quillmar::fetch
