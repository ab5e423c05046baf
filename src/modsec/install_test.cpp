// The installer's downloads with the real curl against a local HTTPS server standing in for the
// nginx project and the connector's releases: the carried pins, the digest a release publishes
// beside its archive, and the digests named for the node.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "modsec/modsec.h"
#include "testing/archive_builder.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::modsec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the rendered installer as root inside a mount namespace and checks which digest it accepts
// for each nginx version. Stub commands come first in PATH and log their calls, and the curl stub
// rewrites the upstream addresses to a local HTTPS server before starting the real curl. The
// expected digests are computed here from the archives being served. The order of the runs
// matters: the server's hit counts add up, and the node's digest file, once written, stays for the
// later runs.
std::string sha256Of(std::string_view data) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::hex_encode(std::span<const unsigned char>(d, sizeof d));
}

// The mode is set with chmod after the write, so the umask does not alter it. A failed ASSERT
// leaves this function only; the calling test goes on.
void put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode changes or a script is run.
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// at() throws when the pin is gone, so a removed entry fails the test too.
TEST(InstallerDownloads, CarriedPinsAreDebiansOrigTarballs) {
  // nginx 1.22.1's upstream archive, the same bytes as Debian's nginx_1.22.1.orig.tar.gz.
  EXPECT_EQ(DefaultPins().sha256.at("nginx-1.22.1.tar.gz"),
            "9ebb333a9e82b952acd3e2b4aeb1d4ff6406f72491bab6cd9fe69f0dea737f31");
}

TEST(InstallerDownloads, PublishedDigestsOverHTTPSOrNamedOnes) {
  // Mounting needs root, and the script reads the node's digest file only when uid 0 owns it.
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
  quillmar::testing::TempDir tmp;
  const std::string stub = tmp.path().string();
  // Declared after tmp, so the server is destroyed before the directory it was given.
  fetch::testing::HttpsServer srv(tmp.str());
  // Releases of nginx: 1.26.2 publishes a true digest (upper case, sha256sum's binary marker),
  // 1.26.3 a false one, 1.26.4 none.
  std::map<std::string, std::string> sources;
  for (const char* v : {"1.26.2", "1.26.3", "1.26.4"}) {
    // The script enters nginx-$ver after unpacking and runs ./configure there, so the top
    // directory must carry the version and the entry must be executable.
    const std::string top = std::string("nginx-") + v;
    sources[v] = quillmar::testing::make_archive(
        "tgz",
        {{top + "/configure", 'f', "#!/bin/bash\necho \"configure $*\" >>\"$STUB/log\"\n", 0755}});
    srv.file("/download/" + top + ".tar.gz", sources[v]);
  }
  std::string upper = sha256Of(sources["1.26.2"]);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The script takes the first field of the first line, so the "*" and the name drop away, and it
  // lowers the digest before comparing.
  srv.file("/download/nginx-1.26.2.tar.gz.sha256", upper + " *nginx-1.26.2.tar.gz\n");
  // 64 hexadecimal digits pass the format check, so this version fails at the comparison and not
  // as unpublished.
  srv.file("/download/nginx-1.26.3.tar.gz.sha256",
           std::string(64, 'e') + "  nginx-1.26.3.tar.gz\n");
  const std::string conn = quillmar::testing::make_archive(
      "tgz", {{"ModSecurity-nginx-v1.0.4/config", 'f', "ngx_addon_name=x\n"}});
  srv.file("/gh/v1.0.4/ModSecurity-nginx-v1.0.4.tar.gz", conn);
  // A bare digest without a file name is enough for the same reason.
  srv.file("/gh/v1.0.4/ModSecurity-nginx-v1.0.4.tar.gz.sha256", sha256Of(conn) + "\n");

  // Stand-ins for the distribution's tools; curl is the real one, pointed at the local server.
  const std::map<std::string, std::string> stubs = {
      {"dnf", "exit 0"},
      {"nginx",
       "[ \"$1\" = -v ] && echo \"nginx version: nginx/$(cat \"$STUB/version\")\" >&2; "
       "exit 0"},
      {"make",
       "[ \"${1:-}\" = modules ] && mkdir -p objs && echo module > "
       "objs/ngx_http_modsecurity_module.so; exit 0"},
      {"systemctl", "exit 0"},
      {"ldconfig", "exit 0"},
      {"curl",
       "args=()\nfor a in \"$@\"; do\n"
       "  a=\"${a/https:\\/\\/nginx.org\\/download/$BASE/download}\"\n"
       "  a=\"${a/https:\\/\\/github.com\\/owasp-modsecurity\\/ModSecurity-nginx\\/releases\\/"
       "download/$BASE/gh}\"\n"
       "  args+=(\"$a\")\ndone\nexec /usr/bin/curl --cacert \"$CA\" \"${args[@]}\""},
  };
  // Each stub logs its call before acting. As dnf succeeds every time, the script takes
  // libmodsecurity from packages and never reaches the source build, which would need a commit.
  for (const auto& [name, body] : stubs) {
    put(stub + "/bin/" + name,
        "#!/bin/bash\necho \"" + name + " $*\" >>\"$STUB/log\"\n" + body + "\n", 0755);
  }

  // The tmpfs mounts keep the script's writes off the node. Covering /usr/lib64 would also hide
  // the dynamic loader, hence the kept file.
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/usr/local", "/usr/lib64", "/etc/nginx", "/etc/dnf", "/etc/ld.so.conf.d",
                 "/etc/quillmar", "/usr/share/nginx"},
       .keep = {"/usr/lib64/ld-linux-x86-64.so.2"}},
      [&] {
        put("/etc/nginx/nginx.conf", "events {}\n");
        // With empty pins, each digest has to come from the server or the node's file.
        put(stub + "/script", InstallScript(Pins{}), 0755);
        struct Ran {
          int exit_code;
          std::string out, err, log;
        };
        auto run = [&](const std::string& version) {
          // Removing the log limits it to this run; files under /etc stay from one run to the
          // next.
          fs::remove(stub + "/log");
          put(stub + "/version", version);
          execx::OS os;
          auto r = os.Run(base::Context::background(),
                          {.Name = "/bin/bash",
                           .Args = {stub + "/script", "nginx"},
                           .Env = {"PATH=" + stub + "/bin:/usr/bin:/bin", "STUB=" + stub,
                                   "BASE=" + srv.url(""), "CA=" + srv.ca_file()}});
          std::string log =
              fs::exists(stub + "/log") ? quillmar::testing::read_file(stub + "/log") : "";
          return Ran{r.value.ExitCode, r.value.Stdout, r.value.Stderr, log};
        };

        auto good = run("1.26.2");
        EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
        EXPECT_THAT(good.out, HasSubstr("nginx connector installed for nginx 1.26.2"));
        EXPECT_EQ(srv.hits("/download/nginx-1.26.2.tar.gz.sha256"), 1);
        EXPECT_EQ(srv.hits("/gh/v1.0.4/ModSecurity-nginx-v1.0.4.tar.gz.sha256"), 1);

        auto lying = run("1.26.3");
        EXPECT_NE(lying.exit_code, 0);
        EXPECT_THAT(lying.err,
                    HasSubstr("nginx-1.26.3.tar.gz has SHA-256 " + sha256Of(sources["1.26.3"]) +
                              ", expected " + std::string(64, 'e')));
        // The mismatch must end the script before anything from the archive is built.
        EXPECT_THAT(lying.log, ::testing::Not(HasSubstr("make modules")));

        auto unpublished = run("1.26.4");
        EXPECT_NE(unpublished.exit_code, 0);
        EXPECT_THAT(unpublished.err,
                    HasSubstr("no SHA-256 for nginx-1.26.4.tar.gz: none is carried and "
                              "https://nginx.org/download/nginx-1.26.4.tar.gz.sha256 is not "
                              "published; add the line \"<sha256>  nginx-1.26.4.tar.gz\" to "
                              "/etc/quillmar/modsec-sha256 (root's file)"));
        // No digest means the archive itself is not even requested. This has to be checked before
        // the later runs, which do download it.
        EXPECT_EQ(srv.hits("/download/nginx-1.26.4.tar.gz"), 0);

        // Named for the node: taken where nothing is carried; a wrong one is refused.
        put("/etc/quillmar/modsec-sha256", std::string(64, 'a') + "  nginx-1.26.4.tar.gz\n");
        auto wrong = run("1.26.4");
        EXPECT_NE(wrong.exit_code, 0);
        EXPECT_THAT(wrong.err, HasSubstr("expected " + std::string(64, 'a')));
        // The "# for the node" line reads as sum "#" and file "for", matches neither pattern and
        // is skipped.
        put("/etc/quillmar/modsec-sha256",
            "# for the node\n" + sha256Of(sources["1.26.4"]) + "  nginx-1.26.4.tar.gz\n");
        auto named = run("1.26.4");
        EXPECT_EQ(named.exit_code, 0) << named.out << named.err;
        EXPECT_THAT(named.out, HasSubstr("nginx connector installed for nginx 1.26.4"));
      });
}

}  // namespace
}  // namespace quillmar::modsec
