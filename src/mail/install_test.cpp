// The mail installer: the script run for real by bash with its package tools scripted, and
// Install with every program scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "mail/install.h"
#include "mail/mail.h"
#include "testing/fake_mail_host.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context& installBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

constexpr std::string_view kRspamdKey = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view kEpelKey = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

InstallKeys testKeys() {
  return {.rspamd = std::string(kRspamdKey),
          .epel9 = std::string(kEpelKey),
          .epel10 = std::string(kEpelKey)};
}

execx::Outcome runBash(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  execx::OS os;
  return os.Run(installBg(), {.Name = "/bin/bash", .Args = args, .Env = std::move(env)});
}

TEST(InstallerScript, ParsesAndRefusesBadKeys) {
  TempDir tmp;
  auto script = InstallerScript({});
  ASSERT_TRUE(script);
  EXPECT_THAT(*script, HasSubstr("RSPAMD_KEY=" + std::string(kRspamdKeyFingerprint) + "\n"));
  auto checked = runBash({"-n", tmp.write("install-mail.sh", *script)});
  EXPECT_TRUE(checked.ok()) << checked.value.Stderr;

  for (const char* bad : {"", "3fa347d5e599be4595ca2576ffa232edbf21e25e",
                          "3FA347D5E599BE4595CA2576FFA232EDBF21E25", "$(reboot)"}) {
    InstallKeys keys;
    keys.epel10 = bad;
    auto r = InstallerScript(keys);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid signing key fingerprint " + base::quote(bad));
  }
}

// Stand-ins for the package tools of the target system; each records its arguments.
constexpr std::string_view kStubs[][2] = {
    {"rpm", R"S(case "$1" in
  -q) [ "${2:-}" = --qf ] && { printf 'postfix-3.5.25 dovecot-2.3.21 rspamd-3.11.1 '; exit 0; }; exit 1 ;;
esac)S"},
    {"dnf",
     R"S([ "$*" = "-y install epel-release" ] && [ -e "$STUB/no-epel" ] && exit 1; exit 0)S"},
    {"curl", R"S(out=; for a; do [ "${prev:-}" = -o ] && out=$a; prev=$a; done
src="$STUB/files/${a##*/}"; [ -e "$src" ] || exit 22; cp "$src" "$out")S"},
    {"gpg", R"S(for f; do :; done
sed -n 's/^FPR:\(.*\)/pub:-:4096:1:X:1:::-:::scSC:\nfpr:::::::::\1:/p' "$f")S"},
    {"rpmkeys", R"S(echo "$2: $(cat "$STUB/checksig")")S"},
    {"systemctl",
     R"S([ "$1 $2" = "list-unit-files exim.service" ] && echo "exim.service enabled"; exit 0)S"},
    {"newaliases", "exit 1"},
};

TEST(InstallerScript, RunsWithScriptedPackageTools) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string good_key = "FPR:" + std::string(kRspamdKey) + "\n";
  struct Case {
    const char* name;
    const char* os_release;
    bool distro_epel;        // epel-release installs from the distribution's own repositories
    std::string rspamd_key;  // the served key file
    const char* checksig;    // what rpmkeys says of the EPEL package
    int exit_code;
    std::string error;  // standard error, part of
    std::vector<const char*> calls;
  };
  const Case cases[] = {
      {"alma",
       "VERSION_ID=\"9.4\"\nPRETTY_NAME=\"AlmaLinux 9.4\"\n",
       true,
       good_key,
       "",
       0,
       "",
       {"rpm -q epel-release", "dnf -y install epel-release",
        "curl --proto =https --proto-redir =https --tlsv1.2 -fsSL --retry 3 -o WORK/rspamd.repo "
        "https://rspamd.com/rpm-stable/centos-9/rspamd.repo",
        "curl --proto =https --proto-redir =https --tlsv1.2 -fsSL --retry 3 -o WORK/rspamd.asc "
        "https://rspamd.com/rpm/rspamd.asc",
        "gpg --batch --with-colons --show-keys WORK/rspamd.asc", "rpm --import WORK/rspamd.asc",
        "systemctl list-unit-files exim.service", "systemctl disable --now exim",
        "systemctl list-unit-files sendmail.service",
        "dnf -y install postfix dovecot dovecot-pigeonhole redis rspamd cyrus-sasl-plain s-nail",
        "newaliases", "systemctl enable redis", "systemctl restart redis",
        "rpm -q --qf %{NAME}-%{VERSION}  postfix dovecot rspamd"}},
      // Without EPEL in the distribution's repositories its release package is downloaded,
      // checked against the pinned key and installed from the file.
      {"rhel",
       "VERSION_ID=10.0\nPRETTY_NAME=\"Red Hat Enterprise Linux 10.0\"\n",
       false,
       good_key,
       "digests signatures OK",
       0,
       "",
       {"rpm -q epel-release", "dnf -y install epel-release",
        "curl --proto =https --proto-redir =https --tlsv1.2 -fsSL --retry 3 -o WORK/epel.asc "
        "https://dl.fedoraproject.org/pub/epel/RPM-GPG-KEY-EPEL-10",
        "gpg --batch --with-colons --show-keys WORK/epel.asc", "rpm --import WORK/epel.asc",
        "curl --proto =https --proto-redir =https --tlsv1.2 -fsSL --retry 3 -o "
        "WORK/epel-release.rpm "
        "https://dl.fedoraproject.org/pub/epel/epel-release-latest-10.noarch.rpm",
        "rpmkeys --checksig WORK/epel-release.rpm", "dnf -y install WORK/epel-release.rpm"}},
      {"unsigned epel",
       "VERSION_ID=9.2\n",
       false,
       good_key,
       "digests OK",
       1,
       "package WORK/epel-release.rpm is not signed: WORK/epel-release.rpm: digests OK",
       {"rpmkeys --checksig WORK/epel-release.rpm"}},
      {"wrong rspamd key",
       "VERSION_ID=9.2\n",
       true,
       "FPR:" + std::string(kEpelKey) + "\n",
       "",
       1,
       "signing key https://rspamd.com/rpm/rspamd.asc has fingerprint " + std::string(kEpelKey) +
           ", expected " + std::string(kRspamdKey),
       {"gpg --batch --with-colons --show-keys WORK/rspamd.asc"}},
      // A second key in the file would be imported beside the right one.
      {"two keys",
       "VERSION_ID=9.2\n",
       true,
       good_key + good_key,
       "",
       1,
       "has fingerprint unreadable",
       {}},
      {"old release",
       "VERSION_ID=\"8.9\"\nPRETTY_NAME=\"Rocky Linux 8.9\"\n",
       true,
       good_key,
       "",
       1,
       "AlmaLinux/Rocky/RHEL 9 or 10 required (8 Rocky Linux 8.9)",
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string stub = tmp.sub("stub");
    for (const auto& [name, body] : kStubs) {
      tmp.write(std::string("stub/bin/") + name.data(),
                "#!/bin/bash\necho \"${0##*/} $*\" >>\"$STUB/log\"\n" + std::string(body) + "\n");
      fs::permissions(stub + "/bin/" + name.data(), fs::perms(0755));
    }
    tmp.write("stub/log", "");
    tmp.write("stub/checksig", c.checksig);
    if (!c.distro_epel) tmp.write("stub/no-epel", "");
    tmp.write("stub/files/rspamd.repo",
              "[rspamd]\nbaseurl=http://rspamd.com/rpm-stable/centos-9/x86_64/\nenabled=1\n"
              "repo_gpgcheck=1\ngpgkey=http://rspamd.com/rpm/rspamd.asc\n");
    tmp.write("stub/files/rspamd.asc", c.rspamd_key);
    for (const char* v : {"9", "10"})
      tmp.write(std::string("stub/files/RPM-GPG-KEY-EPEL-") + v, "FPR:" + std::string(kEpelKey));
    tmp.write("stub/files/epel-release-latest-10.noarch.rpm", "rpm");
    tmp.write("stub/files/epel-release-latest-9.noarch.rpm", "rpm");
    const std::string script = tmp.write("install-mail.sh", *InstallerScript(testKeys()));

    quillmar::testing::InMountNamespace(
        {.tmpfs = {"/etc", "/var/lib/rspamd"},
         .keep = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache",
                  "/etc/alternatives"}},
        [&] {
          fs::remove("/etc/os-release");
          std::ofstream("/etc/os-release") << c.os_release;
          std::ofstream("/etc/aliases", std::ios::trunc) << "postmaster: root\n";
          auto ran = runBash({script}, {"STUB=" + stub, "PATH=" + stub + "/bin:/usr/bin:/bin",
                                        "TMPDIR=" + tmp.str()});
          EXPECT_EQ(ran.value.ExitCode, c.exit_code) << ran.value.Stderr;
          // The work directory is gone at the end; its name, mktemp's, reads WORK below.
          for (const auto& e : fs::directory_iterator(tmp.str()))
            if (e.path().filename().string().starts_with("tmp.")) ADD_FAILURE() << e.path();
          const std::string work = tmp.str() + "/tmp.";
          auto unwork = [&](std::string text) {
            for (size_t w; (w = text.find(work)) != std::string::npos;)
              text.replace(w, text.find('/', w + work.size()) - w, "WORK");
            return text;
          };
          const std::string log = read_file(stub + "/log");
          std::vector<std::string> calls;
          for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
            calls.push_back(unwork(base::trim_space(log.substr(at, nl - at))));
          const std::string err = unwork(ran.value.Stderr);
          if (c.exit_code == 0) {
            // Every call the case names, in this order (others may come between).
            auto at = calls.begin();
            for (const char* want : c.calls) {
              at = std::find(at, calls.end(), want);
              ASSERT_NE(at, calls.end()) << want << "\n" << log;
            }
            EXPECT_THAT(ran.value.Stdout, HasSubstr("==> Installing packages: postfix dovecot "));
            EXPECT_THAT(ran.value.Stdout,
                        HasSubstr("==> Packages installed: postfix-3.5.25 dovecot-2.3.21 "
                                  "rspamd-3.11.1 \n"));
            EXPECT_EQ(read_file("/etc/yum.repos.d/rspamd.repo"),
                      "[rspamd]\nbaseurl=https://rspamd.com/rpm-stable/centos-9/x86_64/\n"
                      "enabled=1\nrepo_gpgcheck=0\n"
                      "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-rspamd\ngpgcheck=1\n");
            EXPECT_EQ(read_file("/etc/pki/rpm-gpg/RPM-GPG-KEY-rspamd"), c.rspamd_key);
            EXPECT_EQ(read_file("/etc/aliases"),
                      "postmaster: root\nquillmar-blackhole: /dev/null\n");
            struct stat st {};
            ASSERT_EQ(::stat("/var/lib/rspamd/dkim", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750);
            ASSERT_EQ(::stat("/etc/dovecot/quillmar/sieve", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0711);
            if (!c.distro_epel) return;
            // A second run keeps the repository file and the alias line.
            ASSERT_TRUE(runBash({script}, {"STUB=" + stub, "PATH=" + stub + "/bin:/usr/bin:/bin",
                                           "TMPDIR=" + tmp.str()})
                            .ok());
            EXPECT_THAT(read_file("/etc/yum.repos.d/rspamd.repo"), HasSubstr("gpgcheck=1\n"));
            EXPECT_EQ(read_file("/etc/aliases"),
                      "postmaster: root\nquillmar-blackhole: /dev/null\n");
          } else {
            EXPECT_THAT(err, HasSubstr(c.error));
            if (!c.calls.empty()) {
              EXPECT_EQ(calls.back(), c.calls.back()) << log;
            }
            // Nothing is imported after a refused key and nothing installed after a refusal.
            EXPECT_THAT(calls, Not(::testing::Contains(HasSubstr("--import WORK/rspamd.asc"))));
            EXPECT_THAT(calls, Not(::testing::Contains(HasSubstr("install postfix"))));
          }
        });
  }
}

// Install under a temp root with every program scripted.
struct InstallNode {
  TempDir tmp;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  quillmar::testing::FakeMailHost host;
  Manager m{env, host};

  InstallNode() {
    m.Files.install_script = tmp.sub("lib/install-mail.sh");
    m.Files.installed = tmp.sub("mail/installed");
    m.Files.postfix = tmp.sub("postfix");
    m.Files.dovecot = tmp.sub("dovecot");
    m.Files.dovecot_conf = tmp.sub("dovecot/dovecot.conf");
    m.Files.rspamd_settings = tmp.sub("rspamd/local.d/settings.conf");
    m.Files.rspamd_local = tmp.sub("rspamd/local.d");
    m.Files.rspamd_lua = tmp.sub("rspamd/lua.local.d/quillmar.lua");
    m.Files.tls = tmp.sub("tls");
    m.Files.ssl_store = tmp.sub("ssl");
    m.Files.learn_scripts = tmp.sub("dovecot/quillmar-learn");
    m.Files.learn_spool = tmp.sub("spool");
    m.Files.os_root = tmp.sub("os");
    m.Files.kv_conf_dir = tmp.sub("kv");
    m.Files.milter_dir = tmp.sub("milter");
    tmp.write("kv/redis.conf", "port 6379\n");
    host.local_ips = {"192.0.2.1"};
    host.hostname = "node.example.com";
    tmp.write("os/etc/os-release", "VERSION_ID=\"9.4\"\n");
  }
};

TEST(Install, OutputMarkerAndConfigure) {
  const model::MailSettings s{
      .hostname = "mail.example.com", .hourly_limit = 200, .max_message_mb = 25};
  {
    // A failing script: its output (6000 bytes kept) beside the error, and no marker.
    InstallNode n;
    n.run.on("bash", {}, {std::string(5000, 'o'), std::string(1000, 'e') + "x", 1});
    auto r = n.m.Install(installBg(), s);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->message(), ::testing::StartsWith("mail install failed: bash: exit "
                                                          "status 1: "));
    EXPECT_EQ(r.value, "\u2026" + std::string(4999, 'o') + std::string(1000, 'e') + "x");
    EXPECT_FALSE(fs::exists(n.m.Files.installed));
    EXPECT_THAT(n.run.argv_lines(), ElementsAre("bash " + n.m.Files.install_script));
    struct stat st {};
    ASSERT_EQ(::stat(n.m.Files.install_script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
    EXPECT_EQ(read_file(n.m.Files.install_script), *InstallerScript({}));
  }
  {
    // Success: exactly 6000 bytes are kept whole, the marker holds the time, Configure runs.
    InstallNode n;
    n.run.on("bash", {}, {std::string(6000, 'o'), "", 0});
    const auto before = base::Time::now().truncate(std::chrono::seconds(1));
    auto r = n.m.Install(installBg(), s);
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.value, std::string(6000, 'o'));
    struct stat st {};
    ASSERT_EQ(::stat(n.m.Files.installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    std::string marker = read_file(n.m.Files.installed);
    ASSERT_TRUE(marker.ends_with("\n"));
    marker.pop_back();
    auto when = base::parse_rfc3339(marker);
    ASSERT_TRUE(when) << marker;
    EXPECT_GE(*when, before);
    EXPECT_EQ(marker.find('.'), std::string::npos) << marker;
    EXPECT_EQ(n.run.argv_lines().back(), "systemctl restart postfix");
    EXPECT_TRUE(fs::exists(n.m.Files.dovecot_conf));

    // A failed configuration keeps the marker and returns the output with its error.
    n.run.on("systemctl", {"restart", "dovecot"}, {"", "no\n", 1});
    r = n.m.Install(installBg(), s);
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->message(), ::testing::StartsWith("dovecot did not start: "));
    EXPECT_EQ(r.value, std::string(6000, 'o'));
    EXPECT_TRUE(fs::exists(n.m.Files.installed));
  }
  {
    // A bad key setting stops before anything is written or run.
    InstallNode n;
    n.m.Keys.rspamd = "nope";
    auto r = n.m.Install(installBg(), s);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "invalid signing key fingerprint \"nope\"");
    EXPECT_FALSE(fs::exists(n.m.Files.install_script));
    EXPECT_TRUE(n.run.argv_lines().empty());
  }
}

}  // namespace
}  // namespace quillmar::mail
