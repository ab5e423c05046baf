/*
 * Checks list parsing, the building of sources, and how Manager downloads, stores and reuses list
 * copies. The parsing and source tests call the internal functions on plain values. The Lists
 * tests need root: they run a Manager against a loopback HTTPS server, with a tmpfs over the state
 * directory. They change a copy's file time through age to make it fresh or stale, then use the
 * returned prefixes, the reported times and the server's hit counts to tell a reused copy from a
 * new download.
 */
#include "firewall/lists.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch/test_https.h"
#include "firewall/firewall.h"
#include "firewall/testing_manager.h"
#include "sys/files.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(PrefixString(p));
  return out;
}

TEST(ParseList, Lines) {
  std::string content =
      "; Spamhaus DROP List\n"
      "# comment\n"
      "\n"
      "192.0.2.0/24 ; SBL123\r\n"
      "  198.51.100.7#inline\n"
      "0.0.0.0/0\n"
      "example.com\n"
      "2001:db8::/32 extra fields\n"
      "203.0.113.0/24";
  EXPECT_THAT(texts(internal::parseList(content, 0)),
              ElementsAre("192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "203.0.113.0/24"));
  EXPECT_THAT(texts(internal::parseList(content, 2)), ElementsAre("192.0.2.0/24", "198.51.100.7"));
  internal::ListSource v4{"cc4_DE", "", 0, 0s, 4}, v6{"cc6_DE", "", 0, 0s, 6};
  EXPECT_THAT(texts(v4.parse(content)),
              ElementsAre("192.0.2.0/24", "198.51.100.7", "203.0.113.0/24"));
  EXPECT_THAT(texts(v6.parse(content)), ElementsAre("2001:db8::/32"));
  // Reading ends at a line of 1 MiB or more; what came before stays.
  std::string long_line = "192.0.2.1\n" + std::string(1048576, 'x') + "\n192.0.2.2\n";
  EXPECT_THAT(texts(internal::parseList(long_line, 0)), ElementsAre("192.0.2.1"));
  // One byte below the limit, the long line is merely dropped as no prefix, and parsing goes on to
  // 192.0.2.2.
  std::string just_under = "192.0.2.1\n" + std::string(1048575, 'x') + "\n192.0.2.2\n";
  EXPECT_THAT(texts(internal::parseList(just_under, 0)), ElementsAre("192.0.2.1", "192.0.2.2"));
}

TEST(Sources, Keys) {
  Config c;
  // The disabled "off" entry must produce no source, hence the single block entry below.
  c.blocklists = {{"drop", "https://x/drop.txt", true, 500}, {"off", "https://x/o", false, 0}};
  c.country_deny = {"DE"};
  c.country_allow = {"FR"};
  auto s = internal::sources(c, "https://zones");
  ASSERT_EQ(s.block.size(), 1u);
  EXPECT_EQ(s.block[0].key, "bl_drop");
  EXPECT_EQ(s.block[0].max, 500);
  EXPECT_EQ(s.block[0].maxAge, 12h);
  // One country code gives two sources, IPv4 first, so index 1 is the IPv6 list.
  ASSERT_EQ(s.deny.size(), 2u);
  EXPECT_EQ(s.deny[0].key, "cc4_DE");
  EXPECT_EQ(s.deny[0].url, "https://zones/ipblocks/data/aggregated/de-aggregated.zone");
  EXPECT_EQ(s.deny[1].url, "https://zones/ipv6/ipaddresses/aggregated/de-aggregated.zone");
  EXPECT_EQ(s.allow[1].key, "cc6_FR");
  EXPECT_EQ(s.allow[1].maxAge, 7 * 24h);
}

std::string gzip(std::string_view in) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer has to hold the whole stream, since a single deflate call must reach Z_STREAM_END.
  // It is cut to total_out afterwards.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sets access and modification time to the given age, in whole seconds. loadList judges staleness
// by modification time, so this replaces waiting.
void age(const std::string& path, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::now() - ago;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Downloads from a loopback HTTPS server into the private list directory.
class Lists : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no mount is attempted without root.
  void SetUp() override {
    if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  }
  // Runs the body with its own server and Manager inside the mount namespace. The server is
  // declared first because the Manager's options take its transport and URL.
  void in(const std::function<void(fetch::testing::HttpsServer&, Manager&)>& body) {
    quillmar::testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
      fetch::testing::HttpsServer srv(dir.str());
      Manager m(env, base::Logger(-1),
                Options{.transport = srv.transport(), .country_base = srv.url("")});
      body(srv, m);
    });
  }
  Config blocklist(fetch::testing::HttpsServer& srv) {
    Config c;
    c.blocklists = {{"drop", srv.url("/drop.txt"), true, 20000}};
    return c;
  }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  // Must stay below run, which it is built from: members are initialised in declaration order.
  sys::Env env{run};
  base::Context ctx = base::Context::background();
};

TEST_F(Lists, DownloadsMissingAndStaleCopies) {
  in([&](fetch::testing::HttpsServer& srv, Manager& m) {
    srv.file("/drop.txt", "192.0.2.0/24 ; SBL1\n");
    Config c = blocklist(srv);
    // The false argument is the refresh flag; a missing copy is downloaded even without it.
    auto l = ManagerTest::lists(m, ctx, false, c);
    EXPECT_THAT(texts(l.block), ElementsAre("192.0.2.0/24"));
    ASSERT_EQ(l.info.size(), 1u);
    EXPECT_EQ(l.info[0].key, "bl_drop");
    EXPECT_EQ(l.info[0].entries, 1);
    EXPECT_EQ(l.info[0].error, "");
    std::string path = "/var/lib/quillmar/firewall/lists/bl_drop.txt";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat("/var/lib/quillmar/firewall/lists", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A present copy is not fetched again without a refresh, however old.
    srv.file("/drop.txt", "198.51.100.0/24\n");
    age(path, 24h * 30);
    EXPECT_THAT(texts(ManagerTest::lists(m, ctx, false, c).block), ElementsAre("192.0.2.0/24"));
    EXPECT_EQ(srv.hits("/drop.txt"), 1);
    // With a refresh: 11 hours is fresh, 13 hours is stale.
    age(path, 11h);
    EXPECT_THAT(texts(ManagerTest::lists(m, ctx, true, c).block), ElementsAre("192.0.2.0/24"));
    age(path, 13h);
    auto fresh = ManagerTest::lists(m, ctx, true, c);
    EXPECT_THAT(texts(fresh.block), ElementsAre("198.51.100.0/24"));
    // updated_at comes from the copy's file time, so the rewrite must have replaced the
    // 13-hour-old one.
    EXPECT_LT(base::Time::now() - fresh.info[0].updated_at, 1min);

    // Country lists: fresh for a week; one copy serves both groups.
    srv.file("/ipblocks/data/aggregated/de-aggregated.zone", "100.64.0.0/10\n2a00::/16\n");
    // Each zone file also carries a prefix of the other family. Without the family filter, the
    // groups below would hold four entries instead of two.
    srv.file("/ipv6/ipaddresses/aggregated/de-aggregated.zone", "2a00::/16\n100.64.0.0/10\n");
    Config cc;
    cc.country_deny = {"DE"};
    cc.country_allow = {"DE"};
    auto cl = ManagerTest::lists(m, ctx, false, cc);
    EXPECT_THAT(texts(cl.deny), ElementsAre("100.64.0.0/10", "2a00::/16"));
    EXPECT_THAT(texts(cl.allow), ElementsAre("100.64.0.0/10", "2a00::/16"));
    // Both groups use the key cc4_DE and so the same path: deny downloads the copy and allow then
    // finds it.
    EXPECT_EQ(srv.hits("/ipblocks/data/aggregated/de-aggregated.zone"), 1);
    age("/var/lib/quillmar/firewall/lists/cc4_DE.txt", 6 * 24h);
    (void)ManagerTest::lists(m, ctx, true, cc);
    EXPECT_EQ(srv.hits("/ipblocks/data/aggregated/de-aggregated.zone"), 1);
  });
}

// A download that fails, or brings no address (an error page), keeps the copy there was.
TEST_F(Lists, FailedDownloadsKeepTheOldCopy) {
  in([&](fetch::testing::HttpsServer& srv, Manager& m) {
    Config c = blocklist(srv);
    std::string url = srv.url("/drop.txt");
    // No copy and a failure: nothing, with the reason.
    srv.route("/drop.txt", {500, {}, "oops"});
    auto none = ManagerTest::lists(m, ctx, false, c);
    EXPECT_TRUE(none.block.empty());
    EXPECT_EQ(none.info[0].entries, 0);
    EXPECT_TRUE(none.info[0].updated_at.is_zero());
    // With no copy to read, the download error is reported in preference to the failed read.
    EXPECT_EQ(none.info[0].error, fmt::format("download {}: HTTP 500", url));
    EXPECT_THAT(json::encode(none.info[0]), HasSubstr("\"updated_at\":\"0001-01-01T00:00:00Z\""));

    // The failure above stored nothing, so the next call downloads even without a refresh.
    srv.file("/drop.txt", "192.0.2.0/24\n");
    auto good = ManagerTest::lists(m, ctx, false, c);
    std::string path = "/var/lib/quillmar/firewall/lists/bl_drop.txt";
    age(path, 13h);
    // Taken after ageing and without a refresh, so it is the aged file time. Equality in the loop
    // then proves that failed downloads leave the copy's time alone.
    base::Time before = ManagerTest::lists(m, ctx, false, c).info[0].updated_at;

    // The two 200 answers with small bodies fail because parsing finds no prefix. The last body is
    // one byte over kListCap; its error text shows that size, not content, refused it.
    struct Case {
      httpserver::Response resp;
      std::string err;
    } cases[] = {
        {{200, {{"Content-Type", "text/html"}}, "<html><body>Service unavailable</body></html>"},
         fmt::format("{} contains no usable IP addresses", url)},
        {{200, {}, ""}, fmt::format("{} contains no usable IP addresses", url)},
        {{404, {}, "not found"}, fmt::format("download {}: HTTP 404", url)},
        {{200, {}, std::string(kListCap + 1, '#')},
         fmt::format("download {}: larger than 20 MB", url)},
    };
    // No case rewrites the copy, so it stays 13 hours old and each pass tries a download again.
    for (const auto& tc : cases) {
      srv.route("/drop.txt", tc.resp);
      auto l = ManagerTest::lists(m, ctx, true, c);
      EXPECT_THAT(texts(l.block), ElementsAre("192.0.2.0/24"));
      // An error can come with a usable list: the entries describe the old copy, the error the
      // latest download.
      EXPECT_EQ(l.info[0].entries, 1);
      EXPECT_EQ(l.info[0].updated_at, before);
      EXPECT_EQ(l.info[0].error, tc.err);
    }
  });
}

TEST_F(Lists, GzipEncodedAndCappedEntries) {
  in([&](fetch::testing::HttpsServer& srv, Manager& m) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += fmt::format("10.{}.{}.0/24\n", i / 256, i % 256);
    srv.route("/drop.txt", {200, {{"Content-Encoding", "gzip"}}, gzip(body)});
    Config c = blocklist(srv);
    c.blocklists[0].max_entries = 250;
    auto l = ManagerTest::lists(m, ctx, false, c);
    EXPECT_EQ(l.block.size(), 250u);
    EXPECT_EQ(l.info[0].error, "");
    // The copy holds the list as decoded.
    auto copy = sys::ReadFile("/var/lib/quillmar/firewall/lists/bl_drop.txt", 1 << 20);
    ASSERT_TRUE(copy.ok());
    // The cap applies when parsing, not when storing, so all 300 lines remain in the copy.
    EXPECT_EQ(*copy, body);
  });
}

}  // namespace
}  // namespace quillmar::firewall
