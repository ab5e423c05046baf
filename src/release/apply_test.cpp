/*
 * Drives Apply against a local HTTPS server, a temporary directory and a fixed clock, so that
 * URLs, paths and the unit name can be compared exactly. A test publishes a signed archive, builds
 * a payload for it, calls Apply, and then looks at the result, the files left behind and the
 * recorded command lines. tar and the unpacked program really run, which exercises the unpacking
 * and the version check, while systemd-run is only recorded or given a scripted answer. The
 * installer therefore never starts.
 */
#include "release/apply.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "fetch/test_https.h"
#include "release/test_key.h"
#include "runtimes/test_archive.h"
#include "testing/fake_clock.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::release {
namespace {

using runtimes::testing::make_targz;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Member order matters, as members are initialised from top to bottom: srv and deps use tmp, env
// uses run, and deps takes a reference to env and the address of clock. Moving deps further up
// would read members that are not built yet.
class ApplyTest : public ::testing::Test {
 protected:
  // tar and the unpacked program run for real; everything else is scripted and recorded.
  ApplyTest() {
    // Matching on the updates directory lets the freshly unpacked program run whatever its
    // version, while installed programs under /usr/local/sbin stay scripted.
    run.run_for_real([dir = tmp.sub("updates")](const execx::Cmd& c) {
      return c.Name == "tar" || c.Name.starts_with(dir);
    });
  }
  quillmar::testing::TempDir tmp;
  fetch::testing::HttpsServer srv{tmp.str()};
  TestKey key;
  // tar and the unpacked program run for real.
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  // The wall clock that names the update's unit.
  quillmar::testing::FakeClock clock{std::chrono::system_clock::from_time_t(1765700000)};
  ApplyDeps deps{env,
                 "1.0.6",
                 srv.url("/rel/"),
                 Options{key.public_b64(), srv.transport()},
                 tmp.sub("updates"),
                 tmp.sub("log"),
                 &clock};
  base::Context ctx = base::Context::background();

  // Publishes a signed agent archive whose program reports `reports`; returns its SHA-256.
  std::string publish(const std::string& version, const std::string& reports) {
    const std::string dir = "quillmar-agent-" + version;
    // The program's reported version is separate from the directory's, so a test can build a
    // package whose content contradicts its name. The entry in other-dir shows whether tar keeps
    // to the requested directory.
    const std::string archive =
        make_targz({{dir + "/", 'd', "", 0755},
                    {dir + "/quillmar-agent", 'f', "#!/bin/sh\necho " + reports + "\n", 0755},
                    {dir + "/update.sh", 'f', "#!/bin/bash\necho installing\n", 0755},
                    {"other-dir/file", 'f', "not unpacked"}});
    const std::string name = "/rel/quillmar-agent-" + version + "-linux-amd64.tar.gz";
    srv.file(name, archive);
    // The signature is served as Base64 with a line break, so Verify has to trim and decode it
    // rather than take it as 64 raw bytes.
    srv.file(name + ".sig", TestKey::base64(key.sign(archive)) + "\n");
    return sha256_hex(archive);
  }
  ApplyPayload payload(const std::string& version, const std::string& sha) {
    return {"agent", version, srv.url("/rel/quillmar-agent-" + version + "-linux-amd64.tar.gz"),
            sha};
  }
};

TEST_F(ApplyTest, StartsTheUpdate) {
  std::string sha = publish("1.0.10", "1.0.10");
  // An upper-case digest must pass both validSha256 and the comparison in Download, which lowers
  // the expected value first.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = Apply(ctx, deps, payload("1.0.10", sha));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string work = tmp.sub("updates");
  EXPECT_EQ(
      r->json(),
      R"({"started":true,"from":"1.0.6","to":"1.0.10","unit":"quillmar-update-agent-1765700000","log":")" +
          tmp.sub("log") + R"(/quillmar-update-agent.log"})");

  // The archive is still there because the wrapper that deletes it has not run, whereas Download
  // has already removed the .sig file.
  EXPECT_TRUE(fs::exists(work + "/quillmar-agent-1.0.10/update.sh"));
  EXPECT_FALSE(fs::exists(work + "/other-dir"));
  EXPECT_TRUE(fs::exists(work + "/quillmar-agent-1.0.10-linux-amd64.tar.gz"));
  EXPECT_FALSE(fs::exists(work + "/quillmar-agent-1.0.10-linux-amd64.tar.gz.sig"));
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string wrapper = work + "/run-agent.sh";
  EXPECT_EQ(quillmar::testing::read_file(wrapper),
            "#!/bin/bash\ncd \"" + work + "/quillmar-agent-1.0.10\" || exit 1\n./update.sh > \"" +
                tmp.sub("log") + "/quillmar-update-agent.log\" 2>&1\nrc=$?\nrm -f \"" + work +
                "/quillmar-agent-1.0.10-linux-amd64.tar.gz\"\nexit $rc\n");
  ASSERT_EQ(::stat(wrapper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The order is part of the check: unpack, ask the new program for its version, and only then
  // schedule. The installed agent is not asked, since its version comes from deps.agent_version.
  EXPECT_THAT(run.argv_lines(),
              ElementsAre("tar -xzf " + work + "/quillmar-agent-1.0.10-linux-amd64.tar.gz -C " +
                              work + " --no-same-owner quillmar-agent-1.0.10",
                          work + "/quillmar-agent-1.0.10/quillmar-agent version",
                          "systemd-run --unit quillmar-update-agent-1765700000 --collect "
                          "--description Quillmar: update quillmar-agent to 1.0.10 --on-active=3 "
                          "/bin/bash " +
                              wrapper));
}

TEST_F(ApplyTest, NothingToDo) {
  deps.agent_version = "1.0.10";
  // Nothing is published here, so the digest only needs the right form; Apply must return before
  // it would download.
  auto r = Apply(ctx, deps, payload("1.0.10", std::string(64, 'a')));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->json(), R"({"started":false,"current":"1.0.10","message":"already at 1.0.10"})");
  EXPECT_TRUE(run.argv_lines().empty());
  EXPECT_FALSE(fs::exists(tmp.sub("updates")));
}

TEST_F(ApplyTest, Refusals) {
  // The archive is named 1.0.10 but its program prints 1.0.9, so even the case with a correct URL
  // and digest fails, at the version check.
  const std::string sha = publish("1.0.10", "1.0.9");
  const std::string good_url = srv.url("/rel/quillmar-agent-1.0.10-linux-amd64.tar.gz");
  run.on("/usr/local/sbin/quillmar-lve", {"version"}, {"", "not found", 127});
  // The cases follow the order of the checks in Apply, and each payload passes the checks before
  // the one it is meant to fail. The lve case can carry an agent URL because the installed version
  // is asked for before the URL is looked at.
  struct Case {
    ApplyPayload p;
    std::string want;
  } cases[] = {
      {{"web", "1.0.10", good_url, sha}, "unknown component \"web\""},
      {{"agent", "1.0", good_url, sha}, "invalid version \"1.0\""},
      {{"agent", "v1.0.10", good_url, sha}, "invalid version \"v1.0.10\""},
      {{"agent", "12345.0.1", good_url, sha}, "invalid version \"12345.0.1\""},
      {{"agent", "1.0.10", good_url, sha.substr(1)},
       "a SHA-256 from the signed manifest is required"},
      {{"lve", "1.0.10", good_url, sha}, "quillmar-lve is not installed on this node"},
      {{"agent", "1.0.10", srv.url("/rel/quillmar-agent-1.0.9-linux-amd64.tar.gz"), sha},
       "the download URL does not name quillmar-agent-1.0.10-linux-amd64.tar.gz"},
      // The name in a query or fragment is not the file fetched.
      {{"agent", "1.0.10", srv.url("/rel/x?y=/quillmar-agent-1.0.10-linux-amd64.tar.gz"), sha},
       "the download URL does not name quillmar-agent-1.0.10-linux-amd64.tar.gz"},
      {{"agent", "1.0.10", srv.url("/rel/x#/quillmar-agent-1.0.10-linux-amd64.tar.gz"), sha},
       "the download URL does not name quillmar-agent-1.0.10-linux-amd64.tar.gz"},
      {{"agent", "1.0.10", srv.url("/elsewhere/quillmar-agent-1.0.10-linux-amd64.tar.gz"), sha},
       "release: \"" + srv.url("/elsewhere/quillmar-agent-1.0.10-linux-amd64.tar.gz") +
           "\" is not a Quillmar download URL (" + srv.url("/rel/") + ")"},
      {{"agent", "1.0.10", good_url, std::string(64, 'f')},
       "release: SHA-256 mismatch for " + good_url + " (got " + sha + ")"},
      {{"agent", "1.0.10", good_url, sha}, "the package does not contain quillmar-agent 1.0.10"},
  };
  // The last case must stay last: its download succeeds and leaves the archive that the check
  // after this loop expects, whereas the digest mismatch before it deletes the file.
  for (const auto& c : cases) {
    auto r = Apply(ctx, deps, c.p);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (const auto& line : run.argv_lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("systemd-run")));
  // A failed download leaves no archive behind.
  EXPECT_TRUE(fs::exists(tmp.sub("updates/quillmar-agent-1.0.10-linux-amd64.tar.gz")));
  // The same URL with a wrong digest overwrites the archive and then has it removed by Apply.
  auto bad = Apply(ctx, deps, payload("1.0.10", std::string(64, 'f')));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(fs::exists(tmp.sub("updates/quillmar-agent-1.0.10-linux-amd64.tar.gz")));

  // A tampered archive fails the signature.
  srv.file("/rel/quillmar-agent-1.0.11-linux-amd64.tar.gz", "tampered");
  // This signature is served as raw bytes, covering the other form Verify accepts. The digest
  // passed below matches the tampered body, so the signature is the one check left to refuse it.
  srv.file("/rel/quillmar-agent-1.0.11-linux-amd64.tar.gz.sig", key.sign("original"));
  auto tampered = Apply(ctx, deps, payload("1.0.11", sha256_hex("tampered")));
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(),
            "release: signature does not match the Quillmar release key");

  // A failing systemd-run is the runner's error.
  const std::string sha12 = publish("1.0.12", "1.0.12");
  // The package for 1.0.12 is sound, so Apply gets as far as systemd-run. Its error comes back
  // without an added prefix, unlike a tar failure, which is wrapped with "unpack".
  run.on("systemd-run", {}, {"", "Failed to start transient timer unit", 1});
  auto unit = Apply(ctx, deps, payload("1.0.12", sha12));
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error().message(),
            "systemd-run: exit status 1: Failed to start transient timer unit");
}

}  // namespace
}  // namespace quillmar::release
