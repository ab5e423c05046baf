/*
 * Exercises the runtime manager both as pure functions and end to end. The first tests feed tables
 * of input to the series check, the version comparison and the output parsers. The fixture then
 * points a Manager at a local HTTPS server and a temporary root, so a test publishes feeds,
 * archives and checksum lists before it calls Catalog, checksum or Install. Commands go through a
 * recording runner, which runs setpriv for real and answers the package tools from a script. The
 * install tests look at what remains on disk afterwards: the live directory, its marker and any
 * staging leftovers.
 */
#include "runtimes/runtimes.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/strings.h"
#include "fetch/test_https.h"
#include "runtimes/test_archive.h"
#include "testing/fake_runtime_usage.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::runtimes {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_targz;
using testing::Member;
namespace fs = std::filesystem;

// Returns lower-case hex, two digits for each digest byte, so the 32 bytes of SHA-256 give 64
// characters. That is the form the manager reports, whatever case a feed uses.
std::string sha256_hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, hence the
// extra byte in the buffer. For 4 input bytes the buffer is 4 * ((4 + 2) / 3) + 1 = 9 long; the
// call returns 8, and the resize drops the NUL.
std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Pins the accepted form of a series for each language. Python 3.8 passes here although the
// catalogue does not offer it: this check judges the form alone, and Install reports a missing
// series later.
TEST(ValidSeries, Table) {
  struct Case {
    const char* lang;
    const char* series;
    const char* want;  // empty: valid
  } cases[] = {
      {"nodejs", "22", ""},
      {"nodejs", "100", "invalid nodejs version \"100\""},
      {"nodejs", "08", "invalid nodejs version \"08\""},
      {"python", "3.8", ""},
      {"python", "3.13", ""},
      {"python", "3", "invalid python version \"3\""},
      {"ruby", "3.4", ""},
      {"ruby", "3.10", "invalid ruby version \"3.10\""},
      {"php", "8.2", "unknown language \"php\""},
  };
  for (const auto& c : cases) {
    auto r = ValidSeries(c.lang, c.series);
    EXPECT_EQ(r.ok() ? std::string() : r.error().message(), c.want) << c.lang << " " << c.series;
  }
}

// A missing part counts as 0, so "18" equals "18.0". A part is read as a signed integer up to the
// first character that does not fit: "2rc" gives 2, "+3" gives 3, "x" gives 0 and "-2" sorts below
// 0.
TEST(CmpVersion, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"3.10", "3.9", 1},  {"18", "18.0", 0},   {"1.2.10", "1.2.9", 1}, {"1.2", "1.2.1", -1},
      {"1.-2", "1.0", -1}, {"1.2rc", "1.2", 0}, {"x", "0", 0},          {"+3.1", "3.1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::cmpVersion(c.a, c.b), c.want) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign, since an ordering that disagrees with itself
    // would break any sort built on it.
    EXPECT_EQ(internal::cmpVersion(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
}

TEST(Helpers, LddProvidesAndRunErrors) {
  // Only the "=> not found" lines count. The vdso line has no arrow and the libc line has a path
  // after it, so neither is reported.
  EXPECT_THAT(internal::parseLddMissing("\tlinux-vdso.so.1 (0x00007ffd)\n"
                                        "\tlibatomic.so.1 => not found\n"
                                        "\tlibc.so.6 => /lib64/libc.so.6 (0x1)\n"
                                        "\tlibfoo.so.2 => not found\n"),
              ElementsAre("libatomic.so.1", "libfoo.so.2"));
  // The package name is what remains of "libatomic-11.4.1-3.el9.x86_64" once version, release and
  // architecture are cut from the end. The metadata line before it must not be taken for a
  // package.
  EXPECT_EQ(internal::parseProvides("Last metadata expiration check\n"
                                    "libatomic-11.4.1-3.el9.x86_64 : The GNU Atomic library\n"
                                    "Repo        : baseos\n"),
            "libatomic");
  // A line with nothing before the colon yields no name, and the "Repo" line is not mistaken for
  // one.
  EXPECT_EQ(internal::parseProvides(" : x\nRepo : baseos\n"), "");

  // The loader's message is recognised inside the longer setpriv error, and the library name taken
  // from it goes into the advice. Any other failure, as in the second case below, is passed on as
  // it stands.
  auto lib = internal::runtimeRunError(
      "nodejs", "22.11.0",
      base::Error("setpriv: exit status 127: /x/bin/node: error while loading shared libraries: "
                  "libatomic.so.1: cannot open shared object file"));
  EXPECT_EQ(lib.message(),
            "nodejs 22.11.0 does not run on this server: missing system library libatomic.so.1. "
            "Install the package that provides it: dnf -q provides '*/libatomic.so.1' then dnf "
            "install -y <package>");
  auto other = internal::runtimeRunError("ruby", "3.4.1", base::Error("setpriv: exit status 1"));
  EXPECT_EQ(other.message(), "ruby 3.4.1 does not run on this server: setpriv: exit status 1");

  // Twelve hex digits form the suffix of a staging directory such as .new-22-0123456789ab. Two
  // calls must differ so that staging directories do not share a name.
  auto hex = internal::randHex();
  EXPECT_EQ(hex.size(), 12u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex, internal::randHex());
}

// A shell script plays the interpreter. The check in Install really executes it, so archives must
// carry it with mode 0755.
const std::string kNodeOK = "#!/bin/sh\necho v22.11.0\n";

// Member order matters here. The server is built from the temporary directory, the environment
// from the runner, and the manager keeps a reference to the environment and a pointer to the
// usage. Each must therefore be declared before what depends on it, which also makes it outlive
// its user at destruction.
class RuntimesTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir tmp;
  fetch::testing::HttpsServer srv{tmp.str()};
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  quillmar::testing::FakeRuntimeUsage usage;
  Manager m{env, usage};
  base::Context ctx = base::Context::background();
  std::string node_url;

  void SetUp() override {
    // The sandboxed checks run for real; the package tools answer from a script.
    run.run_for_real([](const execx::Cmd& cmd) { return cmd.Name == "setpriv"; });
    // The interpreter check runs as an unprivileged user, who must reach the runtime directory.
    fs::permissions(tmp.path(), fs::perms(0755));
    m.Root = tmp.sub("runtimes");
    // The three feeds in declaration order: the Node.js base folder, to which index.json is
    // appended, then the complete Python and Ruby URLs.
    m.Feed = {srv.url("/node"), srv.url("/py/latest-release.json"), srv.url("/rb/releases")};
    m.Transport = srv.transport();
    node_url = srv.url("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz");
    // Each entry probes one rule. 22.9.0 stands before 22.11.0, so neither feed order nor text
    // order picks the right one; 21.7.3 has no linux-x64 build; 100.0.0 has a series of three
    // digits; 16.20.2 is older than the offered series; "bogus" is no version.
    srv.file("/node/index.json", R"([
      {"version":"v24.1.0","date":"2025-05-08","files":["linux-x64","win-x64-msi"],"lts":false},
      {"version":"v22.9.0","date":"2024-09-17","files":["linux-x64"],"lts":false},
      {"version":"v22.11.0","date":"2024-10-29","files":["linux-x64"],"lts":"Jod","npm":"10.9.0"},
      {"version":"v100.0.0","date":"2030-01-01","files":["linux-x64"],"lts":false},
      {"version":"v21.7.3","date":"2024-04-10","files":["osx-x64-tar"],"lts":false},
      {"version":"v20.18.0","date":"2024-10-03","files":["linux-x64"],"lts":"Iron"},
      {"version":"v18.20.4","date":"2024-07-08","files":["linux-x64"],"lts":"Hydrogen"},
      {"version":"v16.20.2","date":"2023-08-08","files":["linux-x64"],"lts":"Gallium"},
      {"version":"bogus","files":["linux-x64"]}
    ])");
    srv.file("/py/latest-release.json",
             R"({"tag":"20241016","asset_url_prefix":")" + srv.url("/py/20241016") + R"("})");
    // An empty list is a valid feed with no releases; the Ruby tests replace it with their own.
    srv.file("/rb/releases", "[]");
  }

  // Serves the nodejs 22.11.0 archive; the checksum list gives digest (the archive's by default).
  void publish_node(const std::string& archive, std::string digest = "") {
    // An empty digest means the list matches the archive, so the install gets past the checksum. A
    // test that wants a mismatch passes the digest of other content.
    if (digest.empty()) digest = sha256_hex(archive);
    srv.file("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz", archive);
    // The first entry names another platform's archive with a different digest, so a lookup that
    // took the first line instead of matching the file name would fail the install.
    srv.file("/node/v22.11.0/SHASUMS256.txt", std::string(64, 'a') +
                                                  "  node-v22.11.0-darwin-arm64.tar.gz\n" + digest +
                                                  "  node-v22.11.0-linux-x64.tar.gz\n");
  }
  // npm is a relative symbolic link that climbs out of bin but stays inside the archive's top
  // directory, so extraction has to accept it. The top directory itself is stripped: node ends up
  // at bin/node.
  std::string node_archive(const std::string& node_script = kNodeOK) {
    return make_targz({{"node-v22.11.0-linux-x64/", 'd', "", 0755},
                       {"node-v22.11.0-linux-x64/bin/node", 'f', node_script, 0755},
                       {"node-v22.11.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", 'f', "//"},
                       {"node-v22.11.0-linux-x64/bin/npm", 'l', "", 0777,
                        "../lib/node_modules/npm/bin/npm-cli.js"}});
  }
  std::string live(const std::string& rel) { return m.Root + "/" + rel; }
  // Directory order is unspecified, hence the sort. Names starting with a dot are included, which
  // is how the tests notice a staging directory left behind.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RuntimesTest, NodeCatalog) {
  // The result holds one release per series, newest first. An "lts" of false in the feed becomes
  // an empty string, so the 24 entry ends in a bare slash.
  auto cat = m.Catalog(ctx, "nodejs");
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  std::vector<std::string> got;
  for (const auto& r : *cat) got.push_back(r.series + "=" + r.version + "/" + r.lts);
  EXPECT_THAT(
      got, ElementsAre("24=24.1.0/", "22=22.11.0/Jod", "20=20.18.0/Iron", "18=18.20.4/Hydrogen"));
  const Release& r22 = (*cat)[1];
  EXPECT_EQ(r22.url, node_url);
  EXPECT_EQ(r22.sums_url, srv.url("/node/v22.11.0/SHASUMS256.txt"));
  // The JSON form leaves out sha256 because it is empty at this point, and sums_url because it is
  // not among the described fields.
  EXPECT_EQ(
      json::encode(r22),
      R"({"lang":"nodejs","series":"22","version":"22.11.0","lts":"Jod","date":"2024-10-29","url":")" +
          node_url + R"("})");

  auto unknown = m.Catalog(ctx, "php");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown language \"php\"");

  // The catalogue is read anew on every call, so replacing the served file is enough to change the
  // next answer.
  srv.file("/node/index.json", R"({"not":"a list"})");
  auto bad = m.Catalog(ctx, "nodejs");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("nodejs releases: json: cannot unmarshal"));
  m.Feed.node_dist = srv.url("/gone");
  auto gone = m.Catalog(ctx, "nodejs");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            "nodejs releases: download " + srv.url("/gone/index.json") + ": HTTP 404");
}

TEST_F(RuntimesTest, PythonCatalogAndChecksum) {
  // The upper-case digest checks normalisation: 64 times B in the list must come back as 64 times
  // b.
  const std::string d1 = std::string(64, 'B'), d2 = std::string(64, 'c');
  // Four kinds of line are mixed: usable install_only archives, a debug build in another format,
  // series 3.8 below the lowest offered one, and a line whose digest is not 64 digits. The 3.13,
  // 3.12 and 3.9 entries remain.
  srv.file("/py/20241016/SHA256SUMS",
           d1 + "  cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz\n" + d2 +
               "  cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-debug-full.tar.zst\n" + d2 +
               "  cpython-3.8.20+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz\n" + d2 +
               "  cpython-3.13.0+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz\n" + d2 +
               "  cpython-3.9.20+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz\n" +
               "short  cpython-3.11.10+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz\n");
  auto cat = m.Catalog(ctx, "python");
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  std::vector<std::string> series;
  for (const auto& r : *cat) series.push_back(r.series);
  EXPECT_THAT(series, ElementsAre("3.13", "3.12", "3.9"));
  const Release& r312 = (*cat)[1];
  EXPECT_EQ(r312.version, "3.12.7");
  EXPECT_EQ(r312.date, "20241016");
  EXPECT_EQ(r312.sha256, std::string(64, 'b'));
  // The plus sign in the file name is escaped as %2B in the URL, while the version keeps just the
  // part before it and the date comes from the tag.
  EXPECT_EQ(r312.url, srv.url("/py/20241016/cpython-3.12.7%2B20241016-x86_64-unknown-linux-gnu-"
                              "install_only.tar.gz"));

  // The checksum list turns %2B back into the plus sign.
  Release via_sums = r312;
  // Clearing sha256 forces the lookup through sums_url; with a digest already present there would
  // be nothing to look up.
  via_sums.sha256.clear();
  via_sums.sums_url = srv.url("/py/20241016/SHA256SUMS");
  auto sum = m.checksum(ctx, via_sums);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(*sum, std::string(64, 'b'));
  via_sums.url = srv.url("/py/20241016/cpython-3.10.0%2B1-x.tar.gz");
  EXPECT_EQ(m.checksum(ctx, via_sums).error().message(),
            "cpython-3.10.0+1-x.tar.gz is not listed in " + via_sums.sums_url);

  // Well-formed JSON can still be refused: the tag here is a word where the usable file above has
  // 20241016.
  srv.file("/py/latest-release.json", R"({"tag":"latest","asset_url_prefix":"https://x"})");
  EXPECT_EQ(m.Catalog(ctx, "python").error().message(),
            "python releases: unexpected latest-release.json");
}

TEST_F(RuntimesTest, RubyCatalogAndChecksum) {
  const std::string hex34 = std::string(64, 'D');
  const std::string att_statement =
      R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"other.tar.gz","digest":{"sha256":")" +
      std::string(64, '1') +
      R"("}},{"name":"ruby-3.3.7.x86_64_linux.tar.gz","digest":{"sha256":")" +
      std::string(64, 'E') + R"("}}]})";
  // The first line is not JSON and has to be skipped. The second wraps the statement as base64 in
  // an envelope, and the wanted subject comes after another one, so the lookup must match by name.
  srv.file("/rb/att.intoto.jsonl",
           "not json\n{\"dsseEnvelope\":{\"payload\":\"" + b64(att_statement) + "\"}}\n");
  // The newer release lists 3.4.1 with its own digest, 3.3.7 with none, 3.0.7 from a series too
  // old, and 3.1.6 under a plain http URL. The draft's 3.5.0 must not appear. The older release
  // repeats 3.4.1 and has no attestation file for its 3.2.6.
  srv.file("/rb/releases", R"([
    {"draft":false,"prerelease":false,"published_at":"2025-01-15T10:00:00Z","assets":[
      {"name":"ruby-3.4.1.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/341") + R"(","digest":"sha256:)" + hex34 + R"("},
      {"name":"ruby-3.3.7.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/dl/ruby-3.3.7.x86_64_linux.tar.gz") +
                               R"(","digest":null},
      {"name":"ruby-3.0.7.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/307") + R"("},
      {"name":"ruby-3.1.6.x86_64_linux.tar.gz","browser_download_url":"http://insecure/316"},
      {"name":"first.intoto.jsonl","browser_download_url":")" +
                               srv.url("/rb/none.jsonl") + R"("},
      {"name":"att.intoto.jsonl","browser_download_url":")" +
                               srv.url("/rb/att.intoto.jsonl") + R"("}]},
    {"draft":true,"prerelease":false,"published_at":"2025-02-01","assets":[
      {"name":"ruby-3.5.0.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/350") + R"("}]},
    {"draft":false,"prerelease":false,"published_at":"2024-12","assets":[
      {"name":"ruby-3.4.1.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/old341") + R"("},
      {"name":"ruby-3.2.6.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/326") + R"("}]}
  ])");
  auto cat = m.Catalog(ctx, "ruby");
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  std::vector<std::string> got;
  // The date is the first ten characters of published_at, or the whole text when it is shorter, as
  // with "2024-12".
  for (const auto& r : *cat) got.push_back(r.series + "=" + r.version + "@" + r.date);
  EXPECT_THAT(got,
              ElementsAre("3.4=3.4.1@2025-01-15", "3.3=3.3.7@2025-01-15", "3.2=3.2.6@2024-12"));
  // Both releases carry 3.4.1; on equal versions the one that comes first in the feed is kept.
  EXPECT_EQ((*cat)[0].url, srv.url("/rb/341"));
  // The "sha256:" prefix is removed and the digits are lowered.
  EXPECT_EQ(*m.checksum(ctx, (*cat)[0]), base::to_lower_ascii(hex34));
  // The URL of the first attestation asset is not served, so this digest can only come from the
  // second.
  auto att = m.checksum(ctx, (*cat)[1]);
  ASSERT_TRUE(att.ok()) << att.error().message();
  EXPECT_EQ(*att, std::string(64, 'e'));
  EXPECT_EQ(m.checksum(ctx, (*cat)[2]).error().message(),
            "the publisher provides no checksum for this release");
  Release missing = (*cat)[1];
  // The file to look up is taken from the last part of the URL, so changing the URL alone makes
  // the lookup miss.
  missing.url = srv.url("/rb/ruby-9.9.9.x86_64_linux.tar.gz");
  EXPECT_EQ(m.checksum(ctx, missing).error().message(),
            "ruby-9.9.9.x86_64_linux.tar.gz is not listed in the release attestation");
}

TEST_F(RuntimesTest, InstallNodeEndToEnd) {
  // Exit status 1 from rpm -q means the package is absent, which is what leads to the dnf call
  // checked below.
  run.on("rpm", {"-q", "libatomic"}, {"", "package libatomic is not installed", 1});
  const std::string archive = node_archive();
  publish_node(archive);
  auto rec = m.Install(ctx, "nodejs", "22");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->version, "22.11.0");
  EXPECT_EQ(rec->sha256, sha256_hex(archive));
  EXPECT_EQ(rec->url, node_url);

  EXPECT_THAT(entries(m.Root + "/nodejs"), ElementsAre("22"));
  // Reading through the npm link proves that both the link and its target survived extraction and
  // the move to the live name.
  EXPECT_EQ(quillmar::testing::read_file(live("nodejs/22/bin/npm")), "//");
  const std::string marker = quillmar::testing::read_file(live("nodejs/22/.quillmar-runtime.json"));
  EXPECT_EQ(marker, json::encode(*rec, {true, "  "}));
  EXPECT_THAT(marker, HasSubstr("{\n  \"lang\": \"nodejs\",\n  \"series\": \"22\",\n"));
  EXPECT_NE(marker.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(live("nodejs/22").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The order carries meaning: packages come first, then ldd looks for missing libraries, then the
  // interpreter runs. The last two work on the .new-22 staging path, which shows that the check
  // happens before the swap.
  auto lines = run.argv_lines();
  ASSERT_EQ(lines.size(), 5u) << base::join(lines, "\n");
  EXPECT_EQ(lines[0], "rpm --version");
  EXPECT_EQ(lines[1], "rpm -q libatomic");
  EXPECT_EQ(lines[2], "dnf install -y --quiet libatomic");
  EXPECT_THAT(lines[3],
              ::testing::MatchesRegex("setpriv --no-new-privs -- env -i /usr/bin/ldd .*/nodejs/"
                                      "\\.new-22-[0-9a-f]{12}/bin/node"));
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("setpriv --no-new-privs -- env -i .*/nodejs/"
                                                "\\.new-22-[0-9a-f]{12}/bin/node --version"));
  // Both programs that touch downloaded files run under the unprivileged user, not under the
  // agent's own.
  EXPECT_EQ(run.calls()[4].UID, 65534);
  EXPECT_EQ(run.calls()[3].UID, 65534);

  // Installing again downloads and swaps again and renews the marker.
  const int hits = srv.hits("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz");
  auto again = m.Install(ctx, "nodejs", "22");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(srv.hits("/node/v22.11.0/node-v22.11.0-linux-x64.tar.gz"), hits + 1);
  EXPECT_GT(again->installed_at, rec->installed_at);
  EXPECT_THAT(entries(m.Root + "/nodejs"), ElementsAre("22"));
}

// The interpreter check runs as an unprivileged user, who must traverse every directory on the
// way to the interpreter whatever umask the agent runs with.
TEST_F(RuntimesTest, InstallUnderStrictUmask) {
  // The umask belongs to the whole process, so it is put back through defer even when an assertion
  // returns early. With 077 a directory created as 0755 would end up as 0700, closed to the
  // sandbox user.
  const mode_t old_mask = ::umask(077);
  auto restore = base::defer([&] { ::umask(old_mask); });
  publish_node(node_archive());
  auto rec = m.Install(ctx, "nodejs", "22");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  // The empty entry is the root directory itself: each level down to the interpreter needs the
  // search bit.
  for (const std::string rel : {"", "nodejs", "nodejs/22", "nodejs/22/bin", "nodejs/22/lib",
                                "nodejs/22/lib/node_modules/npm/bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat(live(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
  }
  // Under this umask a plain file creation would give 0600.
  EXPECT_EQ(fs::status(live("nodejs/22/.quillmar-runtime.json")).permissions(), fs::perms(0644));
}

// An application started while a runtime is upgraded must always find one: the live directory
// is exchanged with the new one, never moved away first.
TEST_F(RuntimesTest, ReinstallNeverLeavesTheLiveDirectoryMissing) {
  publish_node(node_archive());
  ASSERT_TRUE(m.Install(ctx, "nodejs", "22").ok());
  const std::string node = live("nodejs/22/bin/node");
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0}, misses{0};
  // A plain set without a lock: the reader thread alone touches it until the join, after which the
  // main thread may read it.
  std::set<ino_t> seen;
  std::jthread reader([&] {
    while (!stop) {
      struct stat st {};
      if (::stat(node.c_str(), &st) != 0) {
        ++misses;
      } else {
        struct stat dir {};
        // The inode number tells which directory currently holds the live name; an exchange puts a
        // different one there.
        if (::stat(live("nodejs/22").c_str(), &dir) == 0) seen.insert(dir.st_ino);
      }
      ++looks;
    }
  });
  for (int i = 0; i < 8; ++i) {
    auto r = m.Install(ctx, "nodejs", "22");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // The reader loop ends on this flag alone, so it has to be set before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0) << "of " << looks.load();
  // The reader ran across the swaps.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_THAT(entries(m.Root + "/nodejs"), ElementsAre("22"));
}

TEST_F(RuntimesTest, FailedInstallLeavesLiveRuntime) {
  publish_node(node_archive());
  ASSERT_TRUE(m.Install(ctx, "nodejs", "22").ok());
  const std::string marker = quillmar::testing::read_file(live("nodejs/22/.quillmar-runtime.json"));

  // The cases stop Install at successive stages: checksum, layout, extraction and interpreter
  // check. An empty digest lets an archive pass the checksum so that a later stage is reached.
  struct Case {
    std::string name;
    std::string archive;
    std::string digest;
    std::string want;
  } cases[] = {
      {"digest mismatch", node_archive("#!/bin/sh\necho v22.11.0 tampered\n"),
       sha256_hex(node_archive()), "checksum mismatch for " + node_url + ": got "},
      {"no interpreter", make_targz({{"node-v22.11.0-linux-x64/lib/x", 'f', "x"}}), "",
       "the archive has no node"},
      {"climbing member", make_targz({{"x/../../etc/passwd", 'f', "root::0:0::/:/bin/sh\n"}}), "",
       "extract: unsafe path \"x/../../etc/passwd\""},
      {"missing library",
       node_archive("#!/bin/sh\necho '/x/bin/node: error while loading shared libraries: "
                    "libatomic.so.1: cannot open shared object file: No such file or directory' "
                    ">&2\nexit 127\n"),
       "", "nodejs 22.11.0 does not run on this server: missing system library libatomic.so.1."},
  };
  for (const auto& c : cases) {
    publish_node(c.archive, c.digest);
    auto r = m.Install(ctx, "nodejs", "22");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.name;
    // After each failure the marker, the interpreter and the directory listing must be as the
    // first install left them, with the staging directory gone.
    EXPECT_EQ(quillmar::testing::read_file(live("nodejs/22/.quillmar-runtime.json")), marker)
        << c.name;
    EXPECT_EQ(quillmar::testing::read_file(live("nodejs/22/bin/node")), kNodeOK) << c.name;
    EXPECT_THAT(entries(m.Root + "/nodejs"), ElementsAre("22")) << c.name;
  }
  // Without its top directory the member is ../../etc/passwd. Seen from ROOT/nodejs/.new-22-...,
  // that would be ROOT/etc/passwd, the place looked at here.
  EXPECT_FALSE(fs::exists(m.Root + "/etc/passwd"));
}

TEST_F(RuntimesTest, InstallPythonAndRuby) {
  const std::string py_script = "#!/bin/sh\necho Python 3.12.7\n";
  // This archive has python3 but no plain python, so Install has to add the link; the other one
  // brings its own file, which must not be overwritten.
  const std::string py_plain = make_targz({{"python/bin/python3", 'f', py_script, 0755}});
  const std::string py_own = make_targz(
      {{"python/bin/python3", 'f', py_script, 0755}, {"python/bin/python", 'f', "own", 0755}});
  const std::string file = "cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz";
  for (const std::string& archive : {py_plain, py_own}) {
    srv.file("/py/20241016/SHA256SUMS", sha256_hex(archive) + "  " + file + "\n");
    srv.file("/py/20241016/" + file, archive);
    auto rec = m.Install(ctx, "python", "3.12");
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->version, "3.12.7");
  }
  // The archive that brought its own bin/python keeps it.
  EXPECT_EQ(quillmar::testing::read_file(live("python/3.12/bin/python")), "own");
  // Starting from nothing ensures that the link found below was made by this install.
  fs::remove_all(live("python/3.12"));
  srv.file("/py/20241016/SHA256SUMS", sha256_hex(py_plain) + "  " + file + "\n");
  srv.file("/py/20241016/" + file, py_plain);
  ASSERT_TRUE(m.Install(ctx, "python", "3.12").ok());
  // The link is relative, so it stays valid when the staging directory takes the live name.
  EXPECT_EQ(fs::read_symlink(live("python/3.12/bin/python")), "python3");

  run.clear_calls();
  // The form 3.8 is valid, so the refusal comes from the catalogue, before any command is run.
  auto old = m.Install(ctx, "python", "3.8");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "python 3.8 is not available upstream");
  EXPECT_TRUE(run.argv_lines().empty());  // no packages needed, nothing run

  const std::string rb =
      make_targz({{"ruby-3.3.7/bin/ruby", 'f', "#!/bin/sh\necho ruby 3.3.7\n", 0755}});
  const std::string statement =
      R"({"subject":[{"name":"ruby-3.3.7.x86_64_linux.tar.gz","digest":{"sha256":")" +
      sha256_hex(rb) + R"("}}]})";
  srv.file("/rb/att.jsonl", "{\"dsseEnvelope\":{\"payload\":\"" + b64(statement) + "\"}}\n");
  srv.file("/rb/ruby-3.3.7.x86_64_linux.tar.gz", rb);
  // The entry has no draft or prerelease field and is still used, so a missing flag counts as
  // false. The attestation is recognised by its asset name, since its URL ends differently.
  srv.file("/rb/releases", R"([{"published_at":"2025-01-15T10:00:00Z","assets":[
      {"name":"ruby-3.3.7.x86_64_linux.tar.gz","browser_download_url":")" +
                               srv.url("/rb/ruby-3.3.7.x86_64_linux.tar.gz") + R"("},
      {"name":"att.intoto.jsonl","browser_download_url":")" +
                               srv.url("/rb/att.jsonl") + R"("}]}])");
  auto ruby = m.Install(ctx, "ruby", "3.3");
  ASSERT_TRUE(ruby.ok()) << ruby.error().message();
  EXPECT_TRUE(fs::exists(live("ruby/3.3/bin/ruby")));
}

TEST_F(RuntimesTest, UninstallAndList) {
  // The accounts are given out of order, and the message names them sorted.
  usage.users[{"nodejs", "20"}] = {"bob", "alice"};
  auto used = m.Uninstall("nodejs", "20");
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().message(), "nodejs 20 is used by applications of: alice, bob");
  EXPECT_TRUE(m.Uninstall("nodejs", "18").ok());  // not installed
  // The series is checked before anything is removed, so arbitrary text never becomes part of a
  // path to delete.
  EXPECT_EQ(m.Uninstall("nodejs", "abc").error().message(), "invalid nodejs version \"abc\"");

  Installed n18{"nodejs", "18", "18.20.4", base::Time::from_unix(1700000000), "ab", "https://x"};
  auto put = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(live(rel)).parent_path());
    std::ofstream(live(rel)) << content;
  };
  // One real marker, then the awkward cases: a directory without a marker, a staging directory, a
  // file where a series directory belongs, a name that is no series, a marker that contradicts its
  // location, and one that does not parse.
  put("nodejs/18/.quillmar-runtime.json", json::encode(n18, {true, "  "}));
  put("nodejs/22/bin/node", "");
  put("nodejs/.new-22-0123456789ab/bin/node", "");
  put("nodejs/20", "a file, not a directory");
  put("nodejs/notaseries/x", "");
  put("python/3.12/.quillmar-runtime.json", R"({"lang":"ruby","series":"9","version":"3.12.7"})");
  put("ruby/3.4/.quillmar-runtime.json", "{broken");

  auto all = m.List("");
  std::vector<std::string> got;
  for (const auto& r : all) got.push_back(r.lang + " " + r.series + " " + r.version);
  // Language and series come from the path, so the Python marker claiming ruby 9 adds only its
  // version. Where no marker can be read, the series also serves as the version, as in "nodejs 22
  // 22".
  EXPECT_THAT(
      got, ElementsAre("nodejs 22 22", "nodejs 18 18.20.4", "python 3.12 3.12.7", "ruby 3.4 3.4"));
  // With no marker the install time is the zero time, which is still written out, while the empty
  // digest and URL are omitted.
  EXPECT_EQ(
      json::encode(all[0]),
      R"({"lang":"nodejs","series":"22","version":"22","installed_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(all[1].installed_at, n18.installed_at);
  EXPECT_EQ(m.List("python").size(), 1u);

  // Removal works without a marker and takes only the named series; its neighbours, including a
  // staging directory for the same series, stay.
  ASSERT_TRUE(m.Uninstall("nodejs", "22").ok());
  EXPECT_THAT(entries(m.Root + "/nodejs"),
              ElementsAre(".new-22-0123456789ab", "18", "20", "notaseries"));
}

}  // namespace
}  // namespace quillmar::runtimes
