/*
 * Tests the checks that stand between a download URL and an accepted release archive: the URL must
 * lie below the download base, the signature must match the release key, and an expected SHA-256,
 * when given, must agree. Version comparison is covered as well. The pure functions run over
 * tables of cases. The download tests go through a local HTTPS server that offers an archive and
 * its ".sig" file side by side, with a key made for the test passed in through Options. Many error
 * texts are compared in full, so rewording a message breaks these tests.
 */
#include "release/release.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/strings.h"
#include "fetch/test_https.h"
#include "release/test_key.h"
#include "testing/tempdir.h"

namespace quillmar::release {
namespace {

using ::testing::HasSubstr;

TEST(Allowed, BaseMatchesByOriginAndPathBoundary) {
  const std::string base = "https://dl.example/rel/";
  // A plain prefix comparison would get several rows wrong. "/rel/../etc/x.tar.gz" does begin with
  // the base yet leaves it, and "%2e%2e" is the same ".." once decoded. "DL.example" differs from
  // the base in letter case alone, which a host name ignores, so it has to pass.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://dl.example/rel/quillmar-agent-1.0.0-linux-amd64.tar.gz", true},
      {"https://DL.example/rel/a/b.tar.gz", true},
      {"https://dl.example.evil/rel/x.tar.gz", false},
      {"https://dl.example:8443/rel/x.tar.gz", false},
      {"https://other.example/rel/x.tar.gz", false},
      {"https://dl.example/relx/x.tar.gz", false},
      {"https://dl.example/rel/../etc/x.tar.gz", false},
      {"https://dl.example/rel/a/%2e%2e/x.tar.gz", false},
      {"http://dl.example/rel/x.tar.gz", false},
      {"https://user@dl.example/rel/x.tar.gz", false},
      {"::not a url", false},
  };
  for (const auto& c : cases) {
    auto r = Allowed(c.url, base);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      // The message repeats the base that was in force, so a caller can see which location the URL
      // was held against.
      EXPECT_EQ(r.error().message(), "release: " + base::quote(c.url) +
                                         " is not a Quillmar download URL (" + base + ")");
    }
  }
  // A base without a final slash still ends at a path element.
  EXPECT_TRUE(Allowed("https://dl.example/rel/x", "https://dl.example/rel").ok());
  // "/release/x" begins with the characters "/rel", but the next one is "e" and not a slash, so it
  // is a sibling path and not one below the base.
  EXPECT_FALSE(Allowed("https://dl.example/release/x", "https://dl.example/rel").ok());

  // An empty base selects DefaultBase(), and the error then names that default instead of an empty
  // pair of parentheses.
  auto def = Allowed("https://elsewhere.example/x", "");
  ASSERT_FALSE(def.ok());
  EXPECT_THAT(def.error().message(), HasSubstr("(" + std::string(DefaultBase()) + ")"));
  EXPECT_TRUE(
      Allowed(std::string(DefaultBase()) + "quillmar-agent-1.0.0-linux-amd64.tar.gz", "").ok());
}

TEST(Verify, SignatureForms) {
  TestKey key;
  const std::string data = "release archive bytes";
  const std::string sig = key.sign(data);
  ASSERT_EQ(sig.size(), 64u);
  // 64 bytes are 21 groups of three plus one byte, so the base64 text is 88 characters long and
  // ends in two "=" signs.
  const std::string b64 = TestKey::base64(sig);

  // A signature is accepted as the raw 64 bytes or as base64 text, and white space around the
  // text, including a CRLF line end, does not matter.
  EXPECT_TRUE(Verify(data, sig, key.public_b64()).ok());
  EXPECT_TRUE(Verify(data, b64 + "\n", key.public_b64()).ok());
  EXPECT_TRUE(Verify(data, "  " + b64 + "\r\n", key.public_b64()).ok());

  const std::string mismatch = "release: signature does not match the Quillmar release key";
  // Two kinds of failure are kept apart. Text that decodes but does not verify is a mismatch, even
  // when it holds 63 bytes instead of 64. Text that does not decode is malformed, such as the 88
  // characters with the final "=" cut off.
  struct Case {
    std::string data, sig, want;
  } cases[] = {
      {data, TestKey::base64(sig.substr(0, 63)) + "\n", mismatch},
      {data + "x", sig, mismatch},
      {data, TestKey::base64(TestKey().sign(data)), mismatch},
      {data, "not base64!", "release: malformed signature"},
      {data, b64.substr(0, b64.size() - 1), "release: malformed signature"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.data, c.sig, key.public_b64());
    ASSERT_FALSE(r.ok()) << c.sig;
    EXPECT_EQ(r.error().message(), c.want) << c.sig;
  }
  // The built-in key does not know the test key's signatures.
  EXPECT_EQ(Verify(data, sig).error().message(), mismatch);
}

// A public key that cannot be used ends the process instead of returning an error, because it is a
// fault in the program's own constant and not in the input. GoogleTest runs suites whose names end
// in DeathTest before the others.
TEST(VerifyDeathTest, BadKeyStopsTheProgram) {
  EXPECT_DEATH((void)Verify("x", std::string(64, 'a'), "c2hvcnQ="),
               "release: bad embedded public key");
}

TEST(Compare, Versions) {
  // Parts compare as numbers, so 1.0.10 is above 1.0.9. Missing parts count as zero, a suffix such
  // as "-rc1" or "+build" is ignored, and a part without a leading number counts as zero. A
  // lower-case "v" is dropped but "V1" is not, which makes "V1.0" read as 0.0 and sort below 1.0.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.6", "v1.0.6", 0},      {"1.0", "1.0.0", 0},   {"1.0.10", "1.0.9", 1},
      {"1.1.0-rc1", "1.1.0", 0},   {"2", "1.9.9", 1},     {"1.0.6", "1.0.10", -1},
      {" 1.2 ", "1.2.0+build", 0}, {"1.x.3", "1.0.3", 0}, {"V1.0", "1.0", -1},
      {"1.0 beta", "1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row checks both directions and the equal
    // rows must give 0 twice.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(Newer("1.0.10", "1.0.6"));
  EXPECT_FALSE(Newer("1.0.6", "1.0.6"));
}

class DownloadTest : public ::testing::Test {
 protected:
  // The order of these members matters, as they are built from top to bottom: the server needs the
  // directory, opts needs the key and the server, and base needs the server's URL. Destruction
  // runs the other way, so the server goes before its directory.
  quillmar::testing::TempDir dir;
  fetch::testing::HttpsServer srv{dir.str()};
  TestKey key;
  Options opts{key.public_b64(), srv.transport()};
  base::Context ctx = base::Context::background();
  std::string base = srv.url("/rel/");
  std::string data = std::string(100000, 'q') + "archive";
  std::string dest = dir.sub("a.tar.gz");

  // The signature is passed in and not computed here, so that a test can pair a body with a
  // signature made for other bytes.
  void publish(const std::string& name, const std::string& body, const std::string& sig) {
    srv.file("/rel/" + name, body);
    srv.file("/rel/" + name + ".sig", sig);
  }
};

TEST_F(DownloadTest, GoodArchive) {
  publish("a.tar.gz", data, TestKey::base64(key.sign(data)) + "\n");
  std::string sha = sha256_hex(data);
  // The three rounds write to the same dest, so a download must also be able to replace a file
  // already there. The empty string stands for no expected digest, and then the signature alone
  // decides.
  for (std::string want : {sha, base::to_lower_ascii(sha), std::string()}) {
    // The expected digest is turned to upper case, so the comparison with the computed one must
    // ignore case.
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = Download(ctx, base + "a.tar.gz", want, dest, base, opts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(quillmar::testing::read_file(dest), data);
    struct stat st {};
    EXPECT_NE(::stat((dest + ".sig").c_str(), &st), 0) << "signature file left behind";
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in view along with the permissions,
    // so an unexpected special bit fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(DownloadTest, Refusals) {
  const std::string url = base + "a.tar.gz";
  publish("a.tar.gz", data, key.sign(data));
  // The signature belongs to data without the "!", so the body is served whole and fails only at
  // verification.
  publish("tampered.tar.gz", data + "!", key.sign(data));
  srv.file("/rel/nosig.tar.gz", data);

  // The signature of this archive is good, so the refusal comes from the expected digest alone.
  // The message gives the digest that was computed.
  auto mismatch = Download(ctx, url, std::string(64, 'a'), dest, base, opts);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "release: SHA-256 mismatch for " + url + " (got " + sha256_hex(data) + ")");

  auto tampered = Download(ctx, base + "tampered.tar.gz", "", dest, base, opts);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(),
            "release: signature does not match the Quillmar release key");

  // The archive itself is served here. It is the request for the ".sig" beside it that fails, and
  // the URL in the message shows which of the two was missing.
  auto nosig = Download(ctx, base + "nosig.tar.gz", "", dest, base, opts);
  ASSERT_FALSE(nosig.ok());
  EXPECT_EQ(nosig.error().message(), "release: GET " + base + "nosig.tar.gz.sig: 404 Not Found");

  auto missing = Download(ctx, base + "missing.tar.gz", "", dest, base, opts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "release: GET " + base + "missing.tar.gz: 404 Not Found");

  auto outside = Download(ctx, srv.url("/other/a.tar.gz"), "", dest, base, opts);
  ASSERT_FALSE(outside.ok());
  EXPECT_THAT(outside.error().message(), HasSubstr("is not a Quillmar download URL"));

  // URL, signature and digest argument are in order, which leaves the missing parent directory as
  // the one cause of failure. Download does not create it.
  auto unwritable = Download(ctx, url, "", dir.sub("no/such/dir/a"), base, opts);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message(),
            "open " + dir.sub("no/such/dir/a") + ": no such file or directory");
}

}  // namespace
}  // namespace quillmar::release
