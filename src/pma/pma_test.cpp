// The phpMyAdmin and webmail manager against real peers: release-shaped archives packed from
// Debian's phpmyadmin and roundcube-core and served over loopback HTTPS, PHP (php -l, php-fpm,
// runuser), a private MariaDB; all inside a private mount namespace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fd.h"
#include "base/json.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "mail/mail.h"
#include "mysql/mysql.h"
#include "osinfo/osinfo.h"
#include "panelproxy/proxy.h"
#include "pma/internal.h"
#include "pma/pma.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/archive_builder.h"
#include "testing/fake_system_account.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/net_ns.h"
#include "testing/port_hold.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

extern char** environ;

namespace quillmar::pma {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

const int kUID = testing::free_id();
const std::string kHome = "/home/quillmarpma";
const std::string kPMAPath = "/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.tar.gz";
const std::string kRCPath =
    "/roundcube/roundcubemail/releases/download/1.7.4/roundcubemail-1.7.4-complete.tar.gz";

bool have(const char* p) {
  return ::access(p, X_OK) == 0 || ::access(p, R_OK) == 0;
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A copy of the tree src at dst with every link replaced by what it points to; dangling links
// are left out.
void copyResolved(const fs::path& src, const fs::path& dst) {
  fs::create_directories(dst);
  for (const auto& e : fs::directory_iterator(src)) {
    const fs::path to = dst / e.path().filename();
    std::error_code ec;
    if (!fs::exists(e.path(), ec)) continue;
    if (fs::is_directory(e.path())) {
      copyResolved(e.path(), to);
    } else {
      fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    }
  }
}

// The two release archives, packed once per test binary from the Debian packages' trees in the
// layout of the projects' own releases, and the loopback server that hands them out.
struct Releases {
  testing::TempDir dir;
  std::unique_ptr<fetch::testing::HttpsServer> srv;
  std::string pma_sum, rc_sum, tiny_sum;

  static Releases* Get() {
    static Releases* r = [] {
      if (!have("/usr/share/phpmyadmin/index.php") || !have("/usr/share/roundcube/index.php")) {
        return static_cast<Releases*>(nullptr);
      }
      auto* r = new Releases;
      r->pack();
      // The server lives as long as the binary; its folder goes when the binary ends.
      static const std::string folder = r->dir.path().string();
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      });
      return r;
    }();
    return r;
  }

  void pack() {
    const std::string pma = dir.sub("p/phpMyAdmin-5.2.3-all-languages");
    fs::create_directories(dir.sub("p"));
    copyResolved("/usr/share/phpmyadmin", pma);
    fs::remove_all(pma + "/locale");
    fs::remove_all(pma + "/doc");
    // A release reads its configuration from its own tree.
    const std::string vc = pma + "/libraries/vendor_config.php";
    std::string text = read_file(vc);
    text = replaced(text, "'/etc/phpmyadmin/config.inc.php'", "ROOT_PATH . 'config.inc.php'");
    text = replaced(text, "'/var/lib/phpmyadmin/tmp/'", "ROOT_PATH . 'tmp/'");
    std::ofstream(vc) << text;
    fs::create_directories(pma + "/setup");
    std::ofstream(pma + "/setup/index.php") << "<?php\n";
    fs::create_directories(pma + "/examples");
    std::ofstream(pma + "/config.sample.inc.php") << "<?php\n";
    testing::must_run({"/bin/tar", "-C", dir.sub("p"), "-czf", dir.sub("pma.tar.gz"),
                       "phpMyAdmin-5.2.3-all-languages"});

    const std::string rc = dir.sub("r/roundcubemail-1.7.4");
    fs::create_directories(dir.sub("r"));
    copyResolved("/usr/share/roundcube", rc);
    fs::create_directories(rc + "/config");
    for (const char* f : {"defaults.inc.php", "mimetypes.php"}) {
      testing::must_run({"/bin/cp", "-L", std::string("/etc/roundcube/") + f, rc + "/config/"});
    }
    // A release finds its own tree wherever it lies.
    for (const auto& e : fs::directory_iterator(rc + "/bin")) {
      std::string t = read_file(e.path());
      std::ofstream(e.path()) << replaced(
          t, "define('INSTALL_PATH', '/var/lib/roundcube/');",
          "define('INSTALL_PATH', realpath(__DIR__ . '/..') . '/');");
    }
    const std::string iniset = rc + "/program/include/iniset.php";
    const std::string iniset_text =
        replaced(read_file(iniset), "'/var/lib/roundcube/'", "realpath(__DIR__ . '/../../') . '/'");
    std::ofstream(iniset) << iniset_text;
    fs::create_directories(rc + "/public_html");
    fs::create_directories(rc + "/logs");
    fs::create_directories(rc + "/temp");
    std::ofstream(rc + "/public_html/index.php")
        << replaced(read_file(rc + "/index.php"), "require_once 'program/include/iniset.php';",
                    "require_once __DIR__ . '/../program/include/iniset.php';");
    std::ofstream(rc + "/public_html/static.php")
        << "<?php\ndefine('INSTALL_PATH', realpath(__DIR__ . '/..') . '/');\n"
           "require INSTALL_PATH . 'program/include/iniset.php';\n";
    std::ofstream(rc + "/public_html/installer.php") << "<?php\n";
    testing::must_run(
        {"/bin/tar", "-C", dir.sub("r"), "-czf", dir.sub("rc.tar.gz"), "roundcubemail-1.7.4"});

    const std::string pma_bytes = read_file(dir.sub("pma.tar.gz"));
    const std::string rc_bytes = read_file(dir.sub("rc.tar.gz"));
    pma_sum = internal::sha256Hex(pma_bytes);
    rc_sum = internal::sha256Hex(rc_bytes);
    // A release of three files, for the tests of refusals and links.
    const std::string top = "phpMyAdmin-5.2.3-all-languages/";
    const std::string tiny =
        testing::make_archive("tgz", {{top, 'd'},
                                      {top + "index.php", 'f', "<?php\n"},
                                      {top + "setup", 'd'},
                                      {top + "setup/index.php", 'f', "<?php\n"},
                                      {top + "js/a.js", 'f', "1;"}});
    tiny_sum = internal::sha256Hex(tiny);
    srv = std::make_unique<fetch::testing::HttpsServer>(dir.str());
    srv->file("/tiny" + kPMAPath, tiny);
    srv->file(kPMAPath, pma_bytes);
    srv->file(kRCPath, rc_bytes);
  }

  Options options() const {
    Options o;
    o.PMAReleases = o.WebmailReleases = srv->url("");
    o.Transport = srv->transport();
    o.PMADigests = {{"5.2.3", base::to_lower_ascii(pma_sum)}};
    // Upper case matches too.
    std::string upper = rc_sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o.WebmailDigests = {{"1.7.4", upper}};
    return o;
  }

  Options tiny() const {
    Options o = options();
    o.PMAReleases = srv->url("/tiny");
    o.PMADigests = {{"5.2.3", tiny_sum}};
    o.PHPCandidates = {"/usr/bin/php8.2"};
    return o;
  }
};

// A node inside a private mount namespace: the system account's user in /etc/passwd, an empty
// /home, the agent's state, and the manager over the real runner.
struct Node {
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<testing::FakeSystemAccount> accounts;
  mysql::Manager db{env};
  mail::Manager mail{env};
  std::unique_ptr<Manager> m;

  explicit Node(Options opts) {
    store = std::move(*state::Store::Open(env, "/var/lib/quillmar/state.json"));
    accounts = std::make_unique<testing::FakeSystemAccount>(*store, kUID);
    if (auto* srv = testing::MariaDBServer::Shared()) db.DefaultsFile = srv->DefaultsFile();
    m = std::make_unique<Manager>(env, *store, *accounts, db, mail, std::move(opts));
  }
};

// The same node with its service manager scripted: systemctl and sysctl answer from the
// recording runner, every other program runs for real.
struct ScriptedNode {
  testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<testing::FakeSystemAccount> accounts;
  mysql::Manager db{env};
  mail::Manager mail{env};
  std::unique_ptr<Manager> m;

  explicit ScriptedNode(Options opts) {
    run.run_for_real(
        [](const execx::Cmd& c) { return c.Name != "systemctl" && c.Name != "sysctl"; });
    store = std::move(*state::Store::Open(env, "/var/lib/quillmar/state.json"));
    accounts = std::make_unique<testing::FakeSystemAccount>(*store, kUID);
    if (auto* srv = testing::MariaDBServer::Shared()) db.DefaultsFile = srv->DefaultsFile();
    m = std::make_unique<Manager>(env, *store, *accounts, db, mail, std::move(opts));
  }
};

void InNode(const std::function<void()>& body) {
  testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/lib/quillmar", "/run"},
       .keep = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/php",
                "/etc/alternatives", "/etc/pam.d", "/etc/security", "/etc/login.defs"}},
      [&] {
        const std::string id = std::to_string(kUID);
        std::ofstream("/etc/passwd", std::ios::app)
            << "quillmarpma:x:" << id << ":" << id << "::" << kHome << ":/sbin/nologin\n";
        std::ofstream("/etc/group", std::ios::app) << "quillmarpma:x:" << id << ":\n";
        fs::create_directories("/etc/systemd/system");
        ::mkdir("/run/php", 0755);
        body();
      });
}

// The shared database server is started before any test body has entered a private mount
// namespace: started from there, its set-up could not look up localhost.
class StartDatabaseFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    if (testing::is_root()) (void)testing::MariaDBServer::Shared();
  }
};
[[maybe_unused]] ::testing::Environment* const kStartDatabaseFirst =
    ::testing::AddGlobalTestEnvironment(new StartDatabaseFirst);

bool skipUnlessReady() {
  return testing::is_root() && Releases::Get() != nullptr;
}
#define QM_NEEDS_RELEASES()                                                \
  if (!skipUnlessReady())                                                  \
  GTEST_SKIP() << "needs root and Debian's phpmyadmin and roundcube-core " \
                  "(scripts/install-deps.sh)"

struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Every entry below dir that is not owned by uid.
std::vector<std::string> notOwned(const std::string& dir, uid_t uid) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    if (lstatOf(it->path()).st_uid != uid) out.push_back(it->path());
  }
  return out;
}

base::Context& bg() {
  static base::Context ctx = base::Context::background();
  return ctx;
}

TEST(Install, PhpMyAdminFromItsReleaseArchive) {
  QM_NEEDS_RELEASES();
  InNode([] {
    Node n(Releases::Get()->options());
    auto r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(
        json::encode(*r),
        R"({"host":"pma.example.com","version":"5.2.3","url":"http://pma.example.com","ssl_note":""})");

    // The system account as synced, before and after the tree.
    ASSERT_EQ(n.accounts->synced.size(), 2u);
    const model::Account& rec = n.accounts->synced[0];
    EXPECT_EQ(rec.package, "system");
    EXPECT_EQ(rec.limits.php_workers, 10);
    EXPECT_EQ(rec.limits.entry_procs, 20);
    ASSERT_EQ(rec.sites.size(), 1u);
    EXPECT_EQ(rec.sites[0].domain, "pma.example.com");
    EXPECT_TRUE(rec.sites[0].modsec_off);
    EXPECT_FALSE(rec.sites[0].ssl);

    const std::string pub = kHome + "/public_html";
    EXPECT_TRUE(fs::exists(pub + "/index.php"));
    for (const char* gone : {"/setup", "/examples", "/config.sample.inc.php"}) {
      EXPECT_FALSE(fs::exists(pub + gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(kHome + "/.install"));
    EXPECT_EQ(notOwned(pub, kUID), std::vector<std::string>{});
    for (const char* f : {"/config.inc.php", "/quillmar-sso.php", "/quillmar-logout.php"}) {
      EXPECT_EQ(lstatOf(pub + f).st_mode & 07777, 0640u) << f;
    }
    const std::string cfg = read_file(pub + "/config.inc.php");
    EXPECT_NE(cfg.find("quillmar-config v3"), std::string::npos);
    EXPECT_NE(cfg.find("'SignonURL'] = 'https://panel.example.com/';"), std::string::npos);
    EXPECT_NE(cfg.find("'SignonSession'] = 'QuillmarSSO';"), std::string::npos);
    EXPECT_NE(cfg.find("'TempDir'] = '/home/quillmarpma/tmp';"), std::string::npos);
    struct stat sso = lstatOf(kHome + "/sso");
    EXPECT_EQ(sso.st_mode & 07777, 0700u);
    EXPECT_EQ(sso.st_uid, static_cast<uid_t>(kUID));
    EXPECT_EQ(lstatOf("/var/lib/quillmar/pma.json").st_mode & 07777, 0600u);
    State st;
    ASSERT_TRUE(json::decode(read_file("/var/lib/quillmar/pma.json"), st).ok());
    EXPECT_EQ(st.host, "pma.example.com");
    EXPECT_EQ(st.panel_url, "https://panel.example.com/");
    EXPECT_EQ(st.version, "5.2.3");
    auto status = n.m->GetStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(
        json::encode(*status),
        R"({"installed":true,"host":"pma.example.com","version":"5.2.3","url":"http://pma.example.com","active_sessions":0})");

    // A reinstall replaces the tree and keeps the webmail entry point; with a certificate in the
    // store the site and the address turn to HTTPS.
    fs::create_directories(pub + "/webmail");
    std::ofstream(pub + "/webmail/index.php") << "<?php // entry\n";
    std::ofstream(pub + "/stale.txt") << "old";
    fs::create_directories("/etc/quillmar/ssl/pma.example.com");
    std::ofstream("/etc/quillmar/ssl/pma.example.com/fullchain.pem") << "x";
    std::ofstream("/etc/quillmar/ssl/pma.example.com/privkey.pem") << "x";
    r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "5.2.3", true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->url, "https://pma.example.com");
    EXPECT_EQ(r->ssl_note, "");
    EXPECT_TRUE(n.accounts->synced.back().sites[0].ssl);
    EXPECT_EQ(read_file(pub + "/webmail/index.php"), "<?php // entry\n");
    EXPECT_FALSE(fs::exists(pub + "/stale.txt"));
    EXPECT_NE(read_file(pub + "/config.inc.php"), cfg) << "a new secret";
  });
}

TEST(Install, RefusedInputChangesNothing) {
  QM_NEEDS_RELEASES();
  struct Case {
    std::string host, panel, version;
    std::string digest;  // replaces the fixture's; "" keeps it
    std::string want;
    ReleaseSource named{};
  };
  const std::string other(64, 'a');
  const std::string tiny_sum = Releases::Get()->tiny_sum;
  const std::vector<Case> cases = {
      {"pma.example.com", "ftp://panel.example.com/", "", "", "invalid panel URL"},
      {"pma.example.com", "", "", "", "invalid panel URL"},
      {"pma.example.com", "https://panel.example.com/x'y", "", "", "invalid panel URL"},
      {"pma.example.com", "https://p/", "5.2", "", "invalid phpMyAdmin version \"5.2\""},
      {"pma.example.com", "https://p/", "5.2.3.1", "", "invalid phpMyAdmin version \"5.2.3.1\""},
      {"pma.example.com", "https://p/", "5.2.x", "", "invalid phpMyAdmin version \"5.2.x\""},
      // Neither built in nor named: the digest published beside the archive, here missing.
      {"pma.example.com", "https://p/", "", "none",
       "download checksum: download " + Releases::Get()->srv->url("/tiny" + kPMAPath) +
           ".sha256: HTTP 404"},
      {"pma.example.com", "https://p/", "", other,
       "checksum mismatch for phpMyAdmin 5.2.3 (got " + tiny_sum + ")"},
      // A named digest counts only where none is built in.
      {"pma.example.com",
       "https://p/",
       "",
       "none",
       "checksum mismatch for phpMyAdmin 5.2.3 (got " + tiny_sum + ")",
       {.sha256 = other}},
      {"pma.example.com",
       "https://p/",
       "",
       other,
       "checksum mismatch for phpMyAdmin 5.2.3 (got " + tiny_sum + ")",
       {.sha256 = tiny_sum}},
      {"pma.example.com", "https://p/", "", "none", "invalid sha256 \"abc\"", {.sha256 = "abc"}},
      {"pma.example.com",
       "https://p/",
       "",
       "none",
       "invalid sha256 \"" + std::string(63, 'a') + "g\"",
       {.sha256 = std::string(63, 'a') + "g"}},
      {"pma.example.com",
       "https://p/",
       "",
       "none",
       "invalid release URL \"http://127.0.0.1/a\"",
       {.url = "http://127.0.0.1/a", .sha256 = tiny_sum}},
  };
  for (const Case& c : cases) {
    InNode([&] {
      Options o = Releases::Get()->tiny();
      if (c.digest == "none")
        o.PMADigests = {{"5.2.3", ""}};
      else if (!c.digest.empty())
        o.PMADigests = {{"5.2.3", c.digest}};
      Node n(o);
      auto r = n.m->Install(bg(), c.host, c.panel, c.version, false, c.named);
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(fs::exists("/var/lib/quillmar/pma.json")) << c.want;
      EXPECT_FALSE(fs::exists(kHome + "/public_html/index.php")) << c.want;
    });
  }
  // Where no digest is built in or named, the release's own ".sha256" beside the archive (over
  // HTTPS) decides, for any version of the accepted form.
  auto* srv = Releases::Get()->srv.get();
  auto release = [&](const std::string& version) {
    const std::string top = "phpMyAdmin-" + version + "-all-languages/";
    return testing::make_archive(
        "tgz", {{top, 'd'}, {top + "index.php", 'f', "<?php\n"}, {top + "js/a.js", 'f', "1;"}});
  };
  auto path = [](const std::string& version) {
    return fmt::format("/phpMyAdmin/{0}/phpMyAdmin-{0}-all-languages.tar.gz", version);
  };
  const std::string r10 = release("5.2.10");
  std::string sum10 = internal::sha256Hex(r10);
  for (char& c : sum10) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  srv->file("/published" + path("5.2.10"), r10);
  srv->file("/published" + path("5.2.10") + ".sha256",
            sum10 + "  phpMyAdmin-5.2.10-all-languages.tar.gz\n");
  const std::string r11 = release("5.2.11");
  srv->file("/published" + path("5.2.11"), r11);
  srv->file("/published" + path("5.2.11") + ".sha256", other + "  x.tar.gz\n");
  const std::string r12 = release("5.2.12");
  srv->file("/published" + path("5.2.12"), r12);
  srv->file("/published" + path("5.2.12") + ".sha256", "<html>not found</html>\n");
  InNode([&] {
    Options o = Releases::Get()->tiny();
    o.PMAReleases = srv->url("/published");
    o.PMADigests = BuiltinPMADigests();
    Node n(o);
    for (auto [version, want] : std::vector<std::pair<std::string, std::string>>{
             {"5.2.11",
              "checksum mismatch for phpMyAdmin 5.2.11 (got " + internal::sha256Hex(r11) + ")"},
             {"5.2.12", "unexpected checksum file"},
         }) {
      auto r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", version, false);
      ASSERT_FALSE(r.ok()) << version;
      EXPECT_EQ(r.error().message(), want);
      EXPECT_FALSE(fs::exists(kHome + "/public_html/index.php")) << version;
    }
    auto r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "5.2.10", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->version, "5.2.10");
    EXPECT_TRUE(fs::exists(kHome + "/public_html/index.php"));
    EXPECT_EQ(srv->hits("/published" + path("5.2.10") + ".sha256"), 1);
  });

  // Where no digest is built in, the archive at the named address with the named digest installs.
  InNode([&] {
    Options o = Releases::Get()->tiny();
    o.PMAReleases = "https://releases.invalid";
    o.PMADigests = {{"5.2.3", ""}};
    Node n(o);
    std::string upper = tiny_sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false,
                          {Releases::Get()->srv->url("/tiny" + kPMAPath), upper});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(fs::exists(kHome + "/public_html/index.php"));
  });
}

// Links the system account plants in its home, where the installation works as root: none of
// them lets root write, remove or give away anything outside the home.
TEST(Install, PlantedLinksReachNothingOutside) {
  QM_NEEDS_RELEASES();
  for (const char* planted : {".install", ".install/src", "public_html.old", "public_html", "sso",
                              "public_html/webmail"}) {
    InNode([&] {
      Node n(Releases::Get()->tiny());
      fs::create_directories("/etc/victim");
      std::ofstream("/etc/victim/index.php") << "keep";
      ASSERT_TRUE(n.accounts->Sync(bg(), {.username = "quillmarpma"}).ok());
      const std::string at = kHome + "/" + planted;
      fs::create_directories(fs::path(at).parent_path());
      fs::remove_all(at);
      ASSERT_EQ(::symlink("/etc/victim", at.c_str()), 0);
      auto r = n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false);
      (void)r;  // failing is allowed; reaching outside is not
      EXPECT_EQ(read_file("/etc/victim/index.php"), "keep") << planted;
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator("/etc/victim")) entries.push_back(e.path());
      EXPECT_EQ(entries, std::vector<std::string>{"/etc/victim/index.php"}) << planted;
      EXPECT_EQ(notOwned("/etc/victim", 0), std::vector<std::string>{}) << planted;
      EXPECT_EQ(lstatOf("/etc/victim").st_uid, 0u) << planted;
    });
  }
}

}  // namespace
}  // namespace quillmar::pma

namespace quillmar::pma {
namespace {

std::string runPHP(const std::vector<std::string>& args) {
  execx::OS os;
  auto r = os.Run(bg(), {.Name = "/usr/bin/php8.2", .Args = args, .Timeout = 60s});
  return r.value.Stdout + r.value.Stderr;
}

TEST(Pages, EveryCarriedPHPFileParses) {
  if (!have("/usr/bin/php8.2")) GTEST_SKIP() << "php8.2-cli is not installed";
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.inc.php", internal::pmaConfig(std::string(32, 'a'), "https://p.example/", kHome)},
      {"quillmar-sso.php", std::string(internal::kSSOPage)},
      {"quillmar-logout.php", std::string(internal::kLogoutPage)},
      {"roundcube.inc.php", internal::webmailConfig(std::string(24, 'k'), kHome)},
      {"quillmar_sso.php", std::string(internal::kSSOPlugin)},
  };
  for (const auto& [name, text] : files) {
    const std::string out = runPHP({"-l", dir.write(name, text)});
    EXPECT_NE(out.find("No syntax errors detected"), std::string::npos) << name << ": " << out;
  }
}

// A php-fpm master whose pool runs the phpMyAdmin site's pages as the system account.
struct FPM {
  pid_t pid = -1;
  const std::string sock = "/run/pma-fpm.sock";

  // With a listen group, the web server's workers reach the pool through that group.
  explicit FPM(const std::string& listen_group = "") {
    std::ofstream("/run/pma-fpm.conf")
        << "[global]\npid = /run/pma-fpm.pid\nerror_log = /run/pma-fpm.log\n"
           "[pma]\nuser = quillmarpma\ngroup = quillmarpma\nlisten = "
        << sock
        << (listen_group.empty() ? ""
                                 : "\nlisten.owner = quillmarpma\nlisten.group = " + listen_group +
                                       "\nlisten.mode = 0660")
        << "\npm = static\npm.max_children = 2\n"
           "php_admin_value[session.save_path] = /home/quillmarpma/tmp\n";
    const char* argv[] = {"php-fpm8.2", "--nodaemonize", "-y", "/run/pma-fpm.conf", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/usr/sbin/php-fpm8.2", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  }
  ~FPM() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // The page's raw answer (CGI headers and body).
  std::string Call(const std::string& method, const std::string& page, const std::string& body,
                   std::vector<std::string> env = {}) {
    execx::OS os;
    env.insert(env.end(), {"SCRIPT_FILENAME=" + kHome + "/public_html/" + page,
                           "SCRIPT_NAME=/" + page, "REQUEST_METHOD=" + method,
                           "QUERY_STRING=", "CONTENT_TYPE=application/x-www-form-urlencoded",
                           "CONTENT_LENGTH=" + std::to_string(body.size())});
    auto o = os.Run(bg(), {.Name = "cgi-fcgi",
                           .Args = {"-bind", "-connect", sock},
                           .Stdin = body,
                           .Timeout = 30s,
                           .Env = env});
    return o.value.Stdout;
  }
};

// Writes a sign-on token file as the session does and returns the token.
std::string plantToken(const std::string& dir, const std::string& json) {
  const std::string token = *internal::randToken(32);
  auto home = sys::Beneath::Open(kHome);
  EXPECT_TRUE(home.ok());
  auto d = home->Dir(dir);
  EXPECT_TRUE(d.ok()) << dir;
  EXPECT_TRUE(internal::writeFile(*d, *TokenFileName(token), json, 0600, kUID, kUID).ok());
  return token;
}

TEST(Pages, SignOnAndSignOutUnderPhpFpm) {
  QM_NEEDS_RELEASES();
  if (!have("/usr/sbin/php-fpm8.2") || !have("/usr/bin/cgi-fcgi")) {
    GTEST_SKIP() << "php-fpm8.2 and cgi-fcgi (libfcgi-bin) are needed";
  }
  InNode([] {
    Node n(Releases::Get()->tiny());
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    FPM fpm;
    const auto now = std::time(nullptr);
    auto tokenWith = [&](std::int64_t expires) {
      return plantToken(
          "sso",
          fmt::format(
              R"({{"db":"alice_shop &1","expires":{},"password":"pw","user":"alice_pma0a1b2c3d"}})",
              expires));
    };
    const std::string proxied_env = "HTTP_X_QUILLMAR_PMA_BASE=https://203.0.113.7:2087/pma/";
    const std::string good = tokenWith(now + 60);
    const std::string expired = tokenWith(now - 1);
    struct Case {
      std::string method, body;
      std::vector<std::string> env;
      std::vector<std::string> want;  // texts the answer holds
    };
    const std::vector<Case> cases = {
        {"GET",
         "",
         {},
         {"Status: 405",
          "phpMyAdmin is opened from the control panel.\nOpen phpMyAdmin again from your control "
          "panel.\n"}},
        {"POST", "", {}, {"Status: 400", "Invalid sign-in link."}},
        {"POST", "token=" + std::string(42, 'a'), {}, {"Status: 400"}},
        {"POST", "token=" + std::string(44, 'a'), {}, {"Status: 400"}},
        {"POST",
         "token=" + std::string(43, 'a'),
         {},
         {"Status: 403", "already used or has expired."}},
        {"POST", "token=" + expired, {}, {"Status: 403"}},
        {"POST",
         "token=" + good,
         {"REMOTE_ADDR=127.0.0.1", proxied_env},
         {"Status: 303", "Location: index.php?route=/database/structure&db=alice_shop%20%261",
          "Set-Cookie: QuillmarSSO=", "path=/pma/; secure; HttpOnly; SameSite=Lax"}},
        {"POST", "token=" + good, {}, {"Status: 403"}},
    };
    for (const Case& c : cases) {
      const std::string out = fpm.Call(c.method, "quillmar-sso.php", c.body, c.env);
      for (const std::string& w : c.want) {
        EXPECT_NE(out.find(w), std::string::npos)
            << c.method << " " << c.body << "\nwant " << w << "\n"
            << out << read_file("/run/pma-fpm.log");
      }
    }
    // Used and expired tokens are gone.
    EXPECT_TRUE(fs::is_empty(kHome + "/sso"));

    // A header from anywhere but 127.0.0.1 is not trusted.
    const std::string direct = fpm.Call("POST", "quillmar-sso.php", "token=" + tokenWith(now + 60),
                                        {"REMOTE_ADDR=198.51.100.2", proxied_env});
    EXPECT_NE(direct.find("path=/; HttpOnly"), std::string::npos) << direct;

    const std::string out_direct = fpm.Call("GET", "quillmar-logout.php", "");
    EXPECT_NE(out_direct.find("You can close this tab."), std::string::npos) << out_direct;
    EXPECT_EQ(out_direct.find("Back to the control panel"), std::string::npos);
    const std::string out_proxied =
        fpm.Call("GET", "quillmar-logout.php", "", {"REMOTE_ADDR=127.0.0.1", proxied_env});
    EXPECT_NE(out_proxied.find("Back to the control panel"), std::string::npos) << out_proxied;
    for (const char* name : {"QuillmarSSO=deleted", "phpMyAdmin=deleted",
                             "phpMyAdmin_https=deleted", "__Secure-phpMyAdmin_https=deleted"}) {
      EXPECT_NE(out_proxied.find(std::string("Set-Cookie: ") + name), std::string::npos) << name;
    }
  });
}

TEST(Webmail, InstallsFromItsReleaseArchive) {
  QM_NEEDS_RELEASES();
  if (!have("/usr/bin/php8.2") || !have("/usr/sbin/runuser")) GTEST_SKIP() << "php8.2, runuser";
  InNode([] {
    Options o = Releases::Get()->tiny();
    o.PHPCandidates = {"/usr/bin/php8.2"};
    Node n(o);
    auto r = n.m->InstallWebmail(bg(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "install phpMyAdmin first: webmail is served from the same system site");
    EXPECT_EQ(n.m->InstallWebmail(bg(), "1.6.0").error().message(),
              "Roundcube 1.6.0 is not a supported version");
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    // The account's PHP version comes from the node's settings.
    auto acct = *n.store->Account("quillmarpma");
    acct.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(acct).ok());

    r = n.m->InstallWebmail(bg(), "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->version, "1.7.4");
    EXPECT_EQ(r->note,
              "Webmail is available at /webmail/ on the customer panel. (No customer panel "
              "listener was found, so port 2096 was not set up.)");
    const std::string rc = kHome + "/roundcube";
    EXPECT_EQ(notOwned(rc, kUID), std::vector<std::string>{});
    EXPECT_EQ(lstatOf(rc).st_mode & 07777, 0750u);
    for (const char* gone : {"/installer", "/public_html/installer.php", "/logs", "/temp"}) {
      EXPECT_FALSE(fs::exists(rc + gone)) << gone;
    }
    const std::string cfg = read_file(rc + "/config/config.inc.php");
    EXPECT_NE(cfg.find("$config['db_dsnw'] = "
                       "'sqlite:////home/quillmarpma/roundcube-data/roundcube.db?mode=0600';"),
              std::string::npos);
    // Filters go to Dovecot's port that only root binds; a configuration written before it
    // moved there follows at start-up.
    const std::string sieve = "$config['managesieve_host'] = 'tls://127.0.0.1:220';";
    EXPECT_NE(cfg.find(sieve), std::string::npos);
    std::string before = cfg;
    before.replace(before.find(sieve), sieve.size(),
                   "$config['managesieve_host'] = 'tls://127.0.0.1:4190';");
    std::ofstream(rc + "/config/config.inc.php", std::ios::trunc) << before;
    ASSERT_TRUE(n.m->EnsureWebmailSkin(bg()).ok());
    EXPECT_EQ(read_file(rc + "/config/config.inc.php"), cfg);
    const std::string layout = read_file(rc + "/skins/outlook365/templates/includes/layout.html");
    EXPECT_NE(layout.find("<!-- Quillmar: outlook365 styles -->"), std::string::npos);
    EXPECT_TRUE(fs::exists(rc + "/plugins/quillmar_sso/quillmar_sso.php"));
    const std::string web = kHome + "/public_html/webmail";
    EXPECT_EQ(lstatOf(web).st_mode & 07777, 0755u);
    EXPECT_EQ(lstatOf(web + "/index.php").st_mode & 07777, 0644u);
    EXPECT_NE(read_file(web + "/index.php")
                  .find("require_once '/home/quillmarpma/roundcube/program/include/iniset.php';"),
              std::string::npos);
    EXPECT_NE(read_file(web + "/static.php")
                  .find("define('INSTALL_PATH', '/home/quillmarpma/roundcube/');"),
              std::string::npos);
    const std::string db = kHome + "/roundcube-data/roundcube.db";
    EXPECT_EQ(lstatOf(db).st_mode & 07777, 0600u);
    EXPECT_EQ(lstatOf(db).st_uid, static_cast<uid_t>(kUID));
    EXPECT_NE(runPHP({"-r", "echo count((new PDO('sqlite:" + db +
                                "'))->query(\"SELECT name FROM sqlite_master WHERE "
                                "name='users'\")->fetchAll());"}),
              "0");
    auto status = n.m->GetWebmailStatus();
    EXPECT_EQ(
        json::encode(status),
        R"({"installed":true,"version":"1.7.4","host":"pma.example.com","port":"2096","versions":["1.7.4"],"pma_installed":true})");

    // A reinstall keeps the session key, upgrades the database and writes the listener unit from
    // the customer's.
    static const RE2 key_re(R"(des_key'\] = '([A-Za-z0-9_-]{24})')");
    std::string key;
    ASSERT_TRUE(RE2::PartialMatch(cfg, key_re, &key));
    std::ofstream("/etc/systemd/system/quillmar-proxy-customer.service")
        << "[Unit]\nDescription=Quillmar customer panel\n[Service]\nExecStart=/usr/local/sbin/"
           "quillmar-agent panel-proxy --listen :2087 --role customer --admin-allow 10.0.0.0/8 "
           "--backend http://127.0.0.1:8080\n";
    r = n.m->InstallWebmail(bg(), "1.7.4");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->note, "");
    EXPECT_NE(read_file(rc + "/config/config.inc.php").find(key), std::string::npos);
    EXPECT_EQ(read_file("/etc/systemd/system/quillmar-proxy-webmail.service"),
              "[Unit]\nDescription=Quillmar webmail (HTTPS)\n[Service]\nExecStart=/usr/local/sbin/"
              "quillmar-agent panel-proxy --listen :2096 --role webmail "
              "--backend http://127.0.0.1:8080\n");
    EXPECT_EQ(read_file("/etc/systemd/system/quillmar-proxy-webmail.socket"),
              "[Unit]\nDescription=Quillmar webmail (HTTPS) port\n\n[Socket]\nListenStream=2096\n"
              "BindIPv6Only=both\n\n"
              "[Install]\nWantedBy=sockets.target\n");
  });
}

// The webmail front's first move onto its socket unit: between the front's stop and the unit's
// start only root may bind its port, and the setting is put back before the front starts again.
// The webmail front moves onto its socket unit while only root binds the port.
TEST(Webmail, TheFrontMovesOntoItsSocketUnitWhileOnlyRootBindsThePort) {
  QM_NEEDS_RELEASES();
  if (!have("/usr/bin/php8.2") || !have("/usr/sbin/runuser")) GTEST_SKIP() << "php8.2, runuser";
  InNode([] {
    ScriptedNode n(Releases::Get()->tiny());
    n.run.on("sysctl", {"-n"}, {.out = "1024\n"});
    n.run.on("systemctl", {"is-active"}, {.out = "inactive\n", .exit_code = 3});
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    auto acct = *n.store->Account("quillmarpma");
    acct.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(acct).ok());
    std::ofstream("/etc/systemd/system/quillmar-proxy-customer.service")
        << "[Unit]\nDescription=Quillmar customer panel\n[Service]\nExecStart=/usr/local/sbin/"
           "quillmar-agent panel-proxy --listen :2083 --role customer\n";
    n.run.clear_calls();
    auto r = n.m->InstallWebmail(bg(), "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->note, "");
    std::vector<std::string> manager;
    for (const auto& line : n.run.argv_lines()) {
      if (line.starts_with("systemctl ") || line.starts_with("sysctl ")) manager.push_back(line);
    }
    EXPECT_THAT(manager,
                ::testing::ElementsAre(
                    "systemctl daemon-reload", "systemctl is-active quillmar-proxy-webmail.socket",
                    "sysctl -n net.ipv4.ip_unprivileged_port_start",
                    "sysctl -w net.ipv4.ip_unprivileged_port_start=2097",
                    "systemctl stop quillmar-proxy-webmail",
                    "systemctl enable --now quillmar-proxy-webmail.socket",
                    "sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
                    "systemctl enable quillmar-proxy-webmail",
                    "systemctl restart quillmar-proxy-webmail", "systemctl is-active firewalld"));
  });
}

// An account that took the webmail port while no front held it (here in a network namespace of
// the test's, the kernel and ss real, the service manager scripted with a socket unit that really
// binds the port) is ended under the guard before the socket unit starts, whose start it would
// make fail, however it holds the port; the job's note says so. A socket unit that already holds
// the port is left as it is.
TEST(Webmail, AnAccountOnThePortIsEndedBeforeTheSocketUnitStarts) {
  using testing::PortHold;
  const int uid = quillmar::testing::free_id();
  const int other = quillmar::testing::free_id();
  struct Case {
    PortHold how;
    const char* addr;
    bool ended;  // the note names what was ended
  };
  const Case cases[] = {
      {PortHold::Listen, "::", true},
      // The listener's holder is another account's process.
      {PortHold::Handed, "::", true},
      // Nothing ss lists as a listener, or nothing at all.
      {PortHold::Connected, "::1", true},
      {PortHold::BoundOnly, "0.0.0.0", true},
      {PortHold::TimeWait, "::1", false},
      // A connection whose process ended with unread data: no process, FIN-WAIT-1 for minutes.
      {PortHold::Orphan, "::1", true},
  };
  for (const auto& c : cases) {
    const auto name = static_cast<int>(c.how);
    testing::InNetNamespace([&] {
      testing::RecordingRunner run;
      run.run_for_real(
          [](const execx::Cmd& cmd) { return cmd.Name != "systemctl" && cmd.Name != "sysctl"; });
      sys::Env env(run);
      run.on("sysctl", {"-n"}, {.out = "1024\n"});
      run.on("systemctl", {"is-active"}, {.out = "inactive\n", .exit_code = 3});
      // The socket unit: [::]:2096 for both families, as root, with SO_REUSEADDR.
      base::unique_fd unit;
      run.on_call([&](const execx::Cmd& cmd) -> std::optional<testing::Reply> {
        if (cmd.Name != "systemctl" || cmd.Args.empty() || cmd.Args[0] != "enable") {
          return std::nullopt;
        }
        base::unique_fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1, off = 0;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(2096);
        a.sin6_addr = in6addr_any;
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(s.get(), 8) != 0) {
          return testing::Reply{.err = "Job for quillmar-proxy-webmail.socket failed.\n",
                                .exit_code = 1};
        }
        unit = std::move(s);
        return testing::Reply{};
      });
      auto held = testing::HoldPort(c.how, uid, other, c.addr, 2096, false);
      ASSERT_TRUE(held.ok()) << name;
      const std::string note = internal::holdWebmailPort(bg(), env, false);
      EXPECT_TRUE(held.Ended()) << name << ": " << note;
      EXPECT_TRUE(unit) << name << ": " << note;
      if (c.ended) {
        EXPECT_THAT(note, ::testing::StartsWith("An account's listener on port 2096 was ended: "))
            << name;
      } else {
        EXPECT_EQ(note, "") << name;
      }
      if (c.how == PortHold::Listen) {
        EXPECT_EQ(note,
                  fmt::format("An account's listener on port 2096 was ended: *:2096 uid {}", uid));
        EXPECT_THAT(run.argv_lines(),
                    ::testing::ElementsAre("systemctl daemon-reload",
                                           "systemctl is-active quillmar-proxy-webmail.socket",
                                           "sysctl -n net.ipv4.ip_unprivileged_port_start",
                                           "sysctl -w net.ipv4.ip_unprivileged_port_start=2097",
                                           "ss -Htanpe sport = :2096",  // ended
                                           "ss -Htanpe sport = :2096",  // none left
                                           "systemctl enable --now quillmar-proxy-webmail.socket",
                                           "sysctl -w net.ipv4.ip_unprivileged_port_start=1024"));

        // Held already: nothing to do.
        run.clear_calls();
        run.on("systemctl", {"is-active", "quillmar-proxy-webmail.socket"}, {.out = "active\n"});
        EXPECT_EQ(internal::holdWebmailPort(bg(), env, false), "");
        EXPECT_THAT(run.argv_lines(),
                    ::testing::ElementsAre("systemctl daemon-reload",
                                           "systemctl is-active quillmar-proxy-webmail.socket"));
      }
    });
  }
}

// Roundcube publishes its archives' digests only in the release notes: where none is built in,
// the job names it, and without one the refusal says how, before anything is downloaded or
// changed.
TEST(Webmail, WithoutABuiltInDigestTheJobNamesIt) {
  QM_NEEDS_RELEASES();
  if (!have("/usr/bin/php8.2") || !have("/usr/sbin/runuser")) GTEST_SKIP() << "php8.2, runuser";
  auto* rel = Releases::Get();
  InNode([&] {
    Options o = rel->tiny();
    o.WebmailDigests = BuiltinWebmailDigests();
    Node n(o);
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    auto acct = *n.store->Account("quillmarpma");
    acct.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(acct).ok());

    const int fetched = rel->srv->hits(kRCPath);
    for (const std::string version : {"", "1.7.4"}) {
      auto r = n.m->InstallWebmail(bg(), version);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "no release digest is built in for Roundcube 1.7.4: name the SHA-256 of the "
                "Roundcube 1.7.4 release archive (as the project publishes it with the release) in "
                "the job's \"sha256\"");
    }
    EXPECT_EQ(rel->srv->hits(kRCPath), fetched);
    EXPECT_EQ(rel->srv->hits(kRCPath + ".sha256"), 0);
    EXPECT_FALSE(fs::exists(kHome + "/.rcinstall"));

    auto r = n.m->InstallWebmail(bg(), "1.7.4", {.sha256 = std::string(64, 'a')});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "checksum mismatch for Roundcube 1.7.4 (got " + rel->rc_sum + ")");
    EXPECT_FALSE(fs::exists(kHome + "/public_html/webmail"));

    r = n.m->InstallWebmail(bg(), "1.7.4", {.sha256 = rel->rc_sum});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(fs::exists(kHome + "/public_html/webmail/index.php"));
    EXPECT_EQ(n.m->GetWebmailStatus().version, "1.7.4");
  });
}

// Links the system account plants where the webmail installation, the skin refresh and the
// webmail sign-on work as root: none of them lets root write, remove, re-mode or give away
// anything outside the home.
TEST(Webmail, PlantedLinksReachNothingOutside) {
  QM_NEEDS_RELEASES();
  if (!have("/usr/bin/php8.2") || !have("/usr/sbin/runuser")) GTEST_SKIP() << "php8.2, runuser";
  InNode([] {
    Node n(Releases::Get()->tiny());
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    auto system_acct = *n.store->Account("quillmarpma");
    system_acct.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(system_acct).ok());
    ASSERT_TRUE(n.m->InstallWebmail(bg(), "").ok());
    model::Account alice{.username = "alice", .uid = 4999, .home = "/home/alice"};
    alice.mail = model::Mail{};
    alice.mail->domains = {{.domain = "example.com", .mailboxes = {{.user = "info"}}}};
    ASSERT_TRUE(n.store->PutAccount(alice).ok());
    fs::create_directories("/etc/quillmar/mail");
    std::ofstream("/etc/quillmar/mail/installed") << "x\n";
    fs::create_directories("/etc/dovecot/quillmar");

    // A folder and a file root owns; the file reads like a configuration the skin refresh edits.
    const std::string victim = "/etc/victim";
    const std::string victim_file = victim + "/config.inc.php";
    const std::string keep = "<?php $config['skin'] = 'elastic';\n";
    fs::create_directories(victim);
    std::ofstream(victim_file) << keep;
    ASSERT_EQ(::chmod(victim_file.c_str(), 0644), 0);
    // Links in the live tree matter to the skin refresh only: an installation replaces that tree.
    struct Case {
      std::string planted;
      bool install;
    };
    const std::vector<Case> cases = {
        {".rcinstall", true},
        {"roundcube.old", true},
        {"roundcube", true},
        {"roundcube-data", true},
        {"roundcube-data/roundcube.db", true},
        {"roundcube-sso", true},
        {"public_html/webmail", true},
        {"public_html/.webmail.old", true},
        {"roundcube/config/config.inc.php", false},
        {"roundcube/skins/outlook365", false},
    };
    for (const auto& [planted, install] : cases) {
      const std::string at = kHome + "/" + planted;
      const bool file = at.ends_with(".php") || at.ends_with(".db");
      fs::create_directories(fs::path(at).parent_path());
      fs::remove_all(at);
      ASSERT_EQ(::symlink((file ? victim_file : victim).c_str(), at.c_str()), 0) << planted;
      // Failing is allowed; reaching outside is not.
      (void)n.m->EnsureWebmailSkin(bg());
      (void)n.m->WebmailSession(bg(), "alice", "info@example.com");
      if (install) (void)n.m->InstallWebmail(bg(), "");
      EXPECT_EQ(read_file(victim_file), keep) << planted;
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(victim)) entries.push_back(e.path());
      EXPECT_EQ(entries, std::vector<std::string>{victim_file}) << planted;
      for (const std::string& p : {victim, victim_file}) {
        EXPECT_EQ(lstatOf(p).st_uid, 0u) << planted << " " << p;
        EXPECT_EQ(lstatOf(p).st_mode & 07777, p == victim ? 0755u : 0644u) << planted << " " << p;
      }
      if (fs::is_symlink(at)) fs::remove(at);
    }
  });
}

}  // namespace
}  // namespace quillmar::pma

namespace quillmar::pma {
namespace {

State loadState() {
  State st;
  EXPECT_TRUE(json::decode(read_file("/var/lib/quillmar/pma.json"), st).ok());
  return st;
}

TEST(Session, TemporaryUsersAreRecordedGrantedAndSwept) {
  QM_NEEDS_RELEASES();
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  server->MustQuery("CREATE DATABASE IF NOT EXISTS alice_shop");
  InNode([&] {
    Node n(Releases::Get()->tiny());
    EXPECT_EQ(n.m->Session(bg(), "", true, "").error().message(),
              "phpMyAdmin is not installed on this server");
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    model::Account alice{.username = "alice", .uid = 4999, .home = "/home/alice"};
    ASSERT_TRUE(n.store->PutAccount(alice).ok());

    for (auto [owner, db, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"carol", "", "account carol is not on this node"},
             {"alice", "bob_shop", "database object \"bob_shop\" must start with \"alice_\""},
         }) {
      auto r = n.m->Session(bg(), owner, false, db);
      ASSERT_FALSE(r.ok()) << want;
      EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_FALSE(n.m->Session(bg(), "Alice!", false, "").ok());

    const base::Time before = base::Time::now();
    auto s = n.m->Session(bg(), "alice", false, "alice_shop");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->url, "http://pma.example.com/quillmar-sso.php");
    EXPECT_TRUE(RE2::FullMatch(s->db_user, "alice_pma[0-9a-f]{8}")) << s->db_user;
    EXPECT_TRUE(RE2::FullMatch(s->token, "[A-Za-z0-9_-]{43}")) << s->token;
    EXPECT_GE(s->expires_at, before + 59s);
    const std::string file = kHome + "/sso/" + *TokenFileName(s->token);
    struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUID));
    static const RE2 content(
        R"re(\{"db":"alice_shop","expires":([0-9]+),"password":"([A-Za-z0-9_-]{43})","user":"([a-z0-9_]+)"\})re");
    std::int64_t expires = 0;
    std::string password, user;
    ASSERT_TRUE(RE2::FullMatch(read_file(file), content, &expires, &password, &user))
        << read_file(file);
    EXPECT_EQ(user, s->db_user);
    EXPECT_EQ(expires, s->expires_at.unix_seconds());
    const std::string grants = server->MustQuery("SHOW GRANTS FOR '" + user + "'@'localhost'");
    EXPECT_NE(grants.find(R"(GRANT ALL PRIVILEGES ON `alice\\_shop`.*)"), std::string::npos)
        << grants;

    auto g = n.m->Session(bg(), "", true, "");
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_TRUE(RE2::FullMatch(g->db_user, "quillmarpma_[0-9a-f]{12}")) << g->db_user;
    EXPECT_NE(server->MustQuery("SHOW GRANTS FOR '" + g->db_user + "'@'localhost'")
                  .find("GRANT ALL PRIVILEGES ON *.*"),
              std::string::npos);

    State state = loadState();
    ASSERT_EQ(state.users.size(), 2u);
    EXPECT_EQ(state.users[0].owner, "alice");
    EXPECT_EQ(state.users[1].owner, "");
    EXPECT_GE(state.users[0].expires, before + 2h - 1s);
    EXPECT_EQ(n.m->GetStatus()->active_sessions, 2);

    // The sweep drops what has expired, and token files older than two minutes.
    state.users[0].expires = base::Time::now() - 1s;
    json::EncodeOptions o;
    o.indent = "  ";
    ASSERT_TRUE(n.env.WriteFile("/var/lib/quillmar/pma.json", json::encode(state, o), 0600).ok());
    const std::string young = kHome + "/sso/" + *TokenFileName(g->token);
    struct timespec old_times[2] = {{std::time(nullptr) - 180, 0}, {std::time(nullptr) - 180, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    auto swept = n.m->Sweep(bg());
    ASSERT_TRUE(swept.ok()) << swept.error().message();
    EXPECT_EQ(*swept, 1);
    EXPECT_FALSE(server->Query("SHOW GRANTS FOR '" + user + "'@'localhost'").ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(young));
    ASSERT_EQ(loadState().users.size(), 1u);

    // Ended early: by owner, by name. A listed name ends only a user of the owner named beside
    // it: another account's user and a global one stay for an owner's list.
    auto s2 = n.m->Session(bg(), "alice", false, "");
    ASSERT_TRUE(s2.ok());
    model::Account bob{.username = "bob", .uid = 4998, .home = "/home/bob"};
    ASSERT_TRUE(n.store->PutAccount(bob).ok());
    auto b = n.m->Session(bg(), "bob", false, "");
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_TRUE(n.m->EndUsers(bg(), "alice", {b->db_user, g->db_user}).ok());
    EXPECT_TRUE(server->Query("SHOW GRANTS FOR '" + b->db_user + "'@'localhost'").ok());
    EXPECT_TRUE(server->Query("SHOW GRANTS FOR '" + g->db_user + "'@'localhost'").ok());
    ASSERT_EQ(loadState().users.size(), 3u);
    ASSERT_TRUE(n.m->EndUsers(bg(), "bob", {b->db_user}).ok());
    EXPECT_FALSE(server->Query("SHOW GRANTS FOR '" + b->db_user + "'@'localhost'").ok());
    ASSERT_TRUE(n.m->EndOwner(bg(), "alice").ok());
    EXPECT_FALSE(server->Query("SHOW GRANTS FOR '" + s2->db_user + "'@'localhost'").ok());
    ASSERT_TRUE(n.m->EndUsers(bg(), "", {g->db_user, "nobody_pma00000000"}).ok());
    EXPECT_FALSE(server->Query("SHOW GRANTS FOR '" + g->db_user + "'@'localhost'").ok());

    // A suspended account opens no session.
    alice.suspended = true;
    ASSERT_TRUE(n.store->PutAccount(alice).ok());
    auto susp = n.m->Session(bg(), "alice", false, "");
    ASSERT_FALSE(susp.ok());
    EXPECT_EQ(susp.error().message(), "the account is suspended");
    EXPECT_NE(read_file("/var/lib/quillmar/pma.json").find("\"users\": null"), std::string::npos);
  });
}

// A user whose creation fails is on record before it could exist, so no failure leaves a user
// that no sweep knows of.
TEST(Session, UserIsOnRecordBeforeItIsMade) {
  QM_NEEDS_RELEASES();
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  InNode([&] {
    Node n(Releases::Get()->tiny());
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    testing::TempDir dir;
    mysql::Manager down(n.env);
    down.DefaultsFile = dir.write("my.cnf", "[client]\nsocket=/nonexistent/mysqld.sock\n");
    Manager broken(n.env, *n.store, *n.accounts, down, n.mail, Releases::Get()->tiny());
    auto r = broken.Session(bg(), "", true, "");
    ASSERT_FALSE(r.ok());
    State st = loadState();
    ASSERT_EQ(st.users.size(), 1u);
    EXPECT_LT(st.users[0].expires, base::Time::now());
    EXPECT_TRUE(fs::is_empty(kHome + "/sso")) << "no token for a user that failed";
    // The next sweep with the server back settles the record.
    EXPECT_EQ(*n.m->Sweep(bg()), 1);
    EXPECT_EQ(loadState().users.size(), 0u);
  });
}

// Token folders the system account swapped for links: issuing a token writes nothing through
// them, and the sweep removes nothing through them, however old the files behind them are.
TEST(Session, PlantedTokenFoldersReachNothingOutside) {
  QM_NEEDS_RELEASES();
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  InNode([&] {
    Node n(Releases::Get()->tiny());
    ASSERT_TRUE(
        n.m->Install(bg(), "pma.example.com", "https://panel.example.com/", "", false).ok());
    const std::string victim = "/etc/victim";
    const std::string old_file = victim + "/old.json";
    fs::create_directories(victim);
    std::ofstream(old_file) << "keep";
    struct timespec old_times[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), old_times, 0), 0);
    for (const char* planted : {"sso", "roundcube-sso"}) {
      fs::remove_all(kHome + "/" + planted);
      ASSERT_EQ(::symlink(victim.c_str(), (kHome + "/" + planted).c_str()), 0);
    }
    // Failing is allowed; reaching outside is not.
    (void)n.m->Session(bg(), "", true, "");
    (void)n.m->Sweep(bg());
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(victim)) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<std::string>{old_file});
    EXPECT_EQ(read_file(old_file), "keep");
    EXPECT_EQ(lstatOf(victim).st_uid, 0u);
    EXPECT_EQ(lstatOf(victim).st_mode & 07777, 0755u);
  });
}

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// nginx serving the system account's site for its host over TLS on port, PHP through the pool.
// With a web group, nginx works as the node's does: its workers run as www-data in that group
// and follow no link to what the link's owner does not own, as the node's site blocks say.
struct SiteNginx {
  pid_t pid = -1;
  int port = freeLoopbackPort();

  SiteNginx(const std::string& host, const std::string& fastcgi_params, const std::string& fpm,
            const std::string& web_group = "") {
    const std::string d = "/run/pma-nginx";
    fs::create_directories(d);
    std::ofstream(d + "/fastcgi_params") << fastcgi_params;
    const std::string workers =
        web_group.empty()
            ? "master_process off;"
            : "master_process on;\nworker_processes 1;\nuser www-data " + web_group + ";";
    const std::string links =
        web_group.empty() ? "" : "disable_symlinks if_not_owner from=" + kHome + ";";
    std::ofstream(d + "/nginx.conf") << fmt::format(
        R"(daemon off;
{5}
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  fastcgi_temp_path {0}/fastcgi;
  proxy_temp_path {0}/proxy;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    server_name {2};
    ssl_certificate /etc/quillmar/ssl/{2}/fullchain.pem;
    ssl_certificate_key /etc/quillmar/ssl/{2}/privkey.pem;
    root {3}/public_html;
    {6}
    index index.php;
    location ~ \.php$ {{
      try_files $uri =404;
      include {0}/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_param HTTPS on;
      fastcgi_pass unix:{4};
    }}
  }}
}}
)",
        d, port, host, kHome, fpm, workers, links);
    const std::string conf = d + "/nginx.conf";
    const std::string err = d + "/error.log";
    const char* argv[] = {"nginx", "-p", d.c_str(), "-e", err.c_str(), "-c", conf.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/usr/sbin/nginx", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(10ms);
  }
  ~SiteNginx() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// The panel front on a free loopback port, forwarding the phpMyAdmin and webmail routes to the
// node's site on site_port; stopped when it goes.
struct PanelFront {
  base::Context ctx = base::Context::background().with_cancel();
  std::string url;  // https://127.0.0.1:PORT
  std::promise<int> bound;
  std::jthread thread;

  explicit PanelFront(int site_port) {
    panelproxy::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Backend = "http://127.0.0.1:1/";
    cfg.IP = "127.0.0.1";
    cfg.FallbackDir = "/run/front-cert";
    cfg.Role = "both";
    cfg.PMAState = "/var/lib/quillmar/pma.json";
    cfg.WebmailState = "/var/lib/quillmar/webmail.json";
    cfg.PMAAddr = fmt::format("127.0.0.1:{}", site_port);
    auto got = bound.get_future();
    thread = std::jthread([this, cfg] {
      base::Logger log([](std::string_view) {});
      auto ran = panelproxy::Run(ctx, log, cfg, [this](int p) { bound.set_value(p); });
      EXPECT_TRUE(ran.ok()) << ran.error().message();
    });
    if (got.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the panel front did not bind";
      return;
    }
    url = fmt::format("https://127.0.0.1:{}", got.get());
  }
  ~PanelFront() { ctx.cancel(); }
};

// curl keeping its cookies in one jar; answers headers and body.
struct CookieCurl {
  std::string jar;

  std::string operator()(const std::vector<std::string>& args) const {
    execx::OS os;
    std::vector<std::string> all = {"-sk", "-b", jar, "-c", jar, "-D", "-", "--max-time", "60"};
    all.insert(all.end(), args.begin(), args.end());
    return os.Run(bg(), {.Name = "/usr/bin/curl", .Args = all, .Timeout = 90s}).value.Stdout;
  }
};

// The account's sign-on link used through the panel front by a client that keeps cookies: the
// front passes it to the node's nginx over TLS, phpMyAdmin signs in as the temporary user and
// shows the account's database; the link serves once.
TEST(EndToEnd, SignOnThroughThePanelFront) {
  QM_NEEDS_RELEASES();
  auto* server = testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << testing::MariaDBServer::SkipReason();
  if (!have("/usr/sbin/php-fpm8.2") || !have("/usr/sbin/nginx") || !have("/usr/bin/curl")) {
    GTEST_SKIP() << "php-fpm8.2, nginx and curl are needed";
  }
  server->MustQuery("CREATE DATABASE IF NOT EXISTS alice_shop");
  server->MustQuery("CREATE TABLE IF NOT EXISTS alice_shop.orders_e2e (id INT)");
  const std::string fastcgi_params = read_file("/etc/nginx/fastcgi_params");
  const std::string socket = server->Socket();
  InNode([&] {
    testing::TempDir dir;
    const std::string host = "pma.example.com";
    // The node's web group: nginx's workers are in it, the account's site folder belongs to it.
    const int web_gid = testing::free_id();
    std::ofstream("/etc/group", std::ios::app) << "qmweb:x:" << web_gid << ":\n";
    Node n(Releases::Get()->options());
    n.accounts->web_gid = web_gid;
    auto installed = n.m->Install(bg(), host, "https://panel.example.com/", "", false);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    // The sign-on pages are for the web server's group to open and for nobody else.
    for (const char* page : {"quillmar-sso.php", "quillmar-logout.php"}) {
      struct stat st = lstatOf(kHome + "/public_html/" + page);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << page;
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUID)) << page;
      EXPECT_EQ(st.st_gid, static_cast<gid_t>(web_gid)) << page;
    }
    model::Account alice{.username = "alice", .uid = 4999, .home = "/home/alice"};
    ASSERT_TRUE(n.store->PutAccount(alice).ok());
    // PHP reaches the database on its default socket.
    fs::create_directories("/run/mysqld");
    fs::create_symlink(socket, "/run/mysqld/mysqld.sock");
    // The site's certificate in the store turns the front to TLS with the site's name.
    auto pki = testing::make_pki(dir, "site-");
    fs::create_directories("/etc/quillmar/ssl/" + host);
    fs::copy_file(pki.server_cert, "/etc/quillmar/ssl/" + host + "/fullchain.pem");
    fs::copy_file(pki.server_key, "/etc/quillmar/ssl/" + host + "/privkey.pem");
    FPM fpm("qmweb");
    SiteNginx nginx(host, fastcgi_params, fpm.sock, "qmweb");
    ASSERT_TRUE(listening(nginx.port)) << read_file("/run/pma-nginx/error.log");

    PanelFront front(nginx.port);
    const std::string base_url = front.url + "/pma/";

    auto s = n.m->Session(bg(), "alice", false, "alice_shop");
    ASSERT_TRUE(s.ok()) << s.error().message();
    CookieCurl curl(dir.sub("cookies"));
    const std::string& jar = curl.jar;
    const std::string first =
        curl({"-L", "--data-urlencode", "token=" + s->token, base_url + "quillmar-sso.php"});
    EXPECT_NE(first.find("HTTP/1.1 303"), std::string::npos) << first;
    EXPECT_NE(first.find("QuillmarSSO_p0="), std::string::npos) << first;
    EXPECT_NE(first.find("orders_e2e"), std::string::npos)
        << first.substr(0, 4000) << read_file("/run/pma-fpm.log");
    EXPECT_EQ(first.find("Cannot log in"), std::string::npos);
    // The browser holds only the front's tagged cookies.
    const std::string cookies = read_file(jar);
    EXPECT_NE(cookies.find("phpMyAdmin_https_p0"), std::string::npos) << cookies;
    EXPECT_EQ(cookies.find("\tphpMyAdmin_https\t"), std::string::npos) << cookies;

    const std::string again =
        curl({"--data-urlencode", "token=" + s->token, base_url + "quillmar-sso.php"});
    EXPECT_NE(again.find("HTTP/1.1 403"), std::string::npos) << again;

    // Signing out through phpMyAdmin's own log-out ends the session.
    const std::string out = curl({"-X", "POST", base_url + "index.php?route=/logout"});
    EXPECT_NE(out.find("You are signed out of phpMyAdmin."), std::string::npos) << out;
    const std::string after =
        curl({base_url + "index.php?route=/database/structure&db=alice_shop"});
    EXPECT_EQ(after.find("orders_e2e"), std::string::npos) << after.substr(0, 2000);
  });
}

// Postfix set up the way the mail package sets up the node's: its main.cf entries and master.cf
// services over the package's own files (package_files, a copy of its configuration directory),
// with queue, data and log below dir. The tables come from the mail manager's rebuild.
struct NodePostfix {
  pid_t pid = -1;
  const std::string dir = "/run/rc-postfix";
  const std::string spool = dir + "/spool";

  NodePostfix(const std::string& package_files, const std::string& cert, const std::string& key,
              const std::string& map_type) {
    fs::copy(package_files, "/etc/postfix",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove("/etc/postfix/main.cf");
    std::ofstream("/etc/postfix/main.cf");
    fs::copy_file("/usr/share/postfix/master.cf.dist", "/etc/postfix/master.cf",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(spool);
    fs::create_directories(dir + "/data");
    testing::must_run({"/usr/bin/chown", "postfix", dir + "/data"});
    const model::MailSettings settings{.max_message_mb = 25, .spam_score = 6, .reject_score = 15};
    std::vector<std::string> main = {"/usr/sbin/postconf", "-e"};
    for (auto& e : mail::MainEntries("mail.example.com", cert, key, settings, map_type, "ipv4")) {
      main.push_back(std::move(e));
    }
    // Where this test keeps what the node keeps under /var.
    for (const std::string& e :
         {"queue_directory=" + spool, "data_directory=" + dir + "/data",
          "maillog_file=" + dir + "/maillog", "maillog_file_prefixes=" + dir}) {
      main.push_back(e);
    }
    if (!testing::must_run(main)) return;
    for (auto& run : mail::MasterRuns()) {
      run.insert(run.begin(), "/usr/sbin/postconf");
      if (!testing::must_run(run)) return;
    }
    // Makes the queue's directories.
    if (!testing::must_run({"/usr/sbin/postfix", "check"}))
      ADD_FAILURE() << read_file(dir + "/maillog");
  }
  void start() {
    const char* argv[] = {"master", "-d", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/usr/lib/postfix/sbin/master", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !listening(25); ++i) std::this_thread::sleep_for(10ms);
  }
  ~NodePostfix() {
    if (pid < 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Dovecot serving IMAP over TLS on 127.0.0.1:993 (where the webmail configuration looks), with
// the mail package's webmail sign-on passwords as its password database and every mailbox's
// Maildir beneath the account's mail folder; Postfix hands it mail over LMTP in its queue's
// private directory.
struct SignOnDovecot {
  pid_t pid = -1;
  const std::string dir = "/run/rc-dovecot";

  SignOnDovecot(const std::string& cert, const std::string& key, const std::string& sso, int uid,
                const std::string& home, const std::string& postfix_spool) {
    fs::create_directories(dir + "/state");
    std::ofstream(dir + "/dovecot.conf") << fmt::format(
        R"(protocols = imap lmtp
listen = 127.0.0.1
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
ssl = required
ssl_cert = <{1}
ssl_key = <{2}
auth_mechanisms = plain login
auth_username_format = %Lu
mail_location = maildir:~
passdb {{
  driver = passwd-file
  args = scheme=SHA256 username_format=%Lu {3}
}}
userdb {{
  driver = static
  args = uid={4} gid={4} home={5}/mail/%Ld/%Ln allow_all_users=yes
}}
service lmtp {{
  unix_listener {6}/private/dovecot-lmtp {{
    mode = 0600
    user = postfix
    group = postfix
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = 993
    ssl = yes
  }}
}}
)",
        dir, cert, key, sso, uid, home, postfix_spool);
    const std::string conf = dir + "/dovecot.conf";
    const char* argv[] = {"dovecot", "-F", "-c", conf.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/usr/sbin/dovecot", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !listening(993); ++i) std::this_thread::sleep_for(10ms);
  }
  ~SignOnDovecot() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// The value of "key":"…" in a Roundcube page's environment.
std::string rcEnv(const std::string& page, const std::string& key) {
  std::string value;
  RE2::PartialMatch(page, "\"" + key + "\":\"([^\"]*)\"", &value);
  return value;
}

// The control panel's webmail link through the panel front: the token posted to /webmail/ signs
// the mailbox into Roundcube, which reads its inbox from Dovecot with the webmail sign-on
// password; the token serves once, and Roundcube's log-out signs out.
TEST(EndToEnd, WebmailSignOnThroughThePanelFront) {
  QM_NEEDS_RELEASES();
  for (const char* p : {"/usr/sbin/php-fpm8.2", "/usr/sbin/nginx", "/usr/bin/curl",
                        "/usr/sbin/dovecot", "/usr/sbin/runuser", "/usr/bin/php8.2",
                        "/usr/lib/postfix/sbin/master", "/usr/lib/dovecot/lmtp"}) {
    if (!have(p)) GTEST_SKIP() << p << " is needed";
  }
  const std::string fastcgi_params = read_file("/etc/nginx/fastcgi_params");
  // The Postfix package's configuration directory, which the node's private /etc hides.
  testing::TempDir postfix_files;
  fs::copy("/etc/postfix", postfix_files.str(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing);
  InNode([&] {
    testing::TempDir dir;
    const std::string host = "pma.example.com";
    Options o = Releases::Get()->options();
    o.PHPCandidates = {"/usr/bin/php8.2"};
    Node n(o);
    ASSERT_TRUE(n.m->Install(bg(), host, "https://panel.example.com/", "", false).ok());
    auto system_acct = *n.store->Account("quillmarpma");
    system_acct.php_version = "8.2";
    ASSERT_TRUE(n.store->PutAccount(system_acct).ok());
    auto installed = n.m->InstallWebmail(bg(), "");
    ASSERT_TRUE(installed.ok()) << installed.error().message();

    // The account's mailbox.
    const int uid = testing::free_id();
    model::Account alice{.username = "alice", .uid = uid, .home = "/home/alice"};
    alice.mail = model::Mail{};
    alice.mail->domains = {
        {.domain = "example.com", .routing = "local", .mailboxes = {{.user = "info"}}}};
    ASSERT_TRUE(n.store->PutAccount(alice).ok());
    const std::string maildir = "/home/alice/mail/example.com/info";
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(maildir + sub);
    testing::must_run({"/bin/chown", "-R", fmt::format("{0}:{0}", uid), "/home/alice"});
    fs::create_directories("/etc/quillmar/mail");
    std::ofstream("/etc/quillmar/mail/installed") << "x\n";
    for (const char* d :
         {"/etc/dovecot/quillmar", "/etc/postfix/quillmar", "/etc/rspamd/local.d"}) {
      fs::create_directories(d);
    }

    // From here on the node's daemons listen in a network of their own (IMAP on port 993).
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(testing::must_run({"/usr/sbin/ip", "link", "set", "lo", "up"}));
    auto pki = testing::make_pki(dir, "site-");
    fs::create_directories("/etc/quillmar/ssl/" + host);
    fs::copy_file(pki.server_cert, "/etc/quillmar/ssl/" + host + "/fullchain.pem");
    fs::copy_file(pki.server_key, "/etc/quillmar/ssl/" + host + "/privkey.pem");
    NodePostfix postfix(postfix_files.str(), pki.server_cert, pki.server_key,
                        osinfo::PostfixMap(n.mail.Files.os_root).first);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The node's mail tables, from the account.
    auto rebuilt = n.mail.Rebuild(bg(), {alice}, {});
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
    SignOnDovecot dovecot(pki.server_cert, pki.server_key, "/etc/dovecot/quillmar/sso", uid,
                          "/home/alice", postfix.spool);
    ASSERT_TRUE(listening(993)) << read_file(dovecot.dir + "/dovecot.log");
    postfix.start();
    ASSERT_TRUE(listening(25)) << read_file(postfix.dir + "/maillog");

    // One message into the inbox: handed to Postfix over SMTP, delivered through Dovecot.
    auto sent = n.os.Run(
        bg(),
        {.Name = "/usr/bin/curl",
         .Args = {"-sS", "--noproxy", "*", "--max-time", "20", "smtp://127.0.0.1:25", "--mail-from",
                  "bob@example.net", "--mail-rcpt", "info@example.com", "-T", "-"},
         .Stdin = "From: bob@example.net\r\nTo: info@example.com\r\n"
                  "Subject: Parcel for the shop\r\n\r\nIt is on its way.\r\n",
         .Timeout = 30s});
    ASSERT_TRUE(sent.ok()) << sent.value.Stderr << read_file(postfix.dir + "/maillog");
    bool delivered = false;
    for (int i = 0; i < 1000 && !delivered; ++i) {
      std::error_code ec;
      delivered = fs::directory_iterator(maildir + "/new", ec) != fs::directory_iterator();
      if (!delivered) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(delivered) << read_file(postfix.dir + "/maillog")
                           << read_file(dovecot.dir + "/dovecot.log");
    FPM fpm;
    SiteNginx nginx(host, fastcgi_params, fpm.sock);
    ASSERT_TRUE(listening(nginx.port)) << read_file("/run/pma-nginx/error.log");
    PanelFront front(nginx.port);
    const std::string webmail = front.url + "/webmail/";

    auto s = n.m->WebmailSession(bg(), "alice", " INFO@Example.com ");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->address, "info@example.com");
    CookieCurl curl(dir.sub("cookies"));
    const std::string page = curl({"-L", "--data-urlencode", "_quillmar_sso=" + s->token, webmail});
    const std::string logs =
        read_file(dovecot.dir + "/dovecot.log") + read_file("/run/pma-fpm.log");
    EXPECT_EQ(rcEnv(page, "task"), "mail") << page.substr(0, 3000) << logs;
    EXPECT_NE(page.find("info@example.com"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(kHome + "/roundcube-sso")) << "the token file is used up";
    // Roundcube's cookies reach the browser under /webmail/ only.
    const std::string cookies = read_file(curl.jar);
    EXPECT_NE(cookies.find("/webmail/\tTRUE\t0\troundcube_sessid"), std::string::npos) << cookies;

    // The inbox, as the page asks for it.
    const std::string request_token = rcEnv(page, "request_token");
    ASSERT_FALSE(request_token.empty()) << page.substr(0, 3000);
    const std::string list = curl({"-H", "X-Roundcube-Request: " + request_token,
                                   webmail + "?_task=mail&_action=list&_mbox=INBOX&_remote=1"});
    EXPECT_NE(list.find("Parcel for the shop"), std::string::npos) << list.substr(0, 3000) << logs;

    // The link serves once: a second use finds Roundcube's own login form.
    CookieCurl other(dir.sub("other-cookies"));
    const std::string again =
        other({"-L", "--data-urlencode", "_quillmar_sso=" + s->token, webmail});
    EXPECT_EQ(rcEnv(again, "task"), "login") << again.substr(0, 3000);

    // Roundcube's log-out ends the session.
    const std::string out = curl({"-L", webmail + "?_task=logout&_token=" + request_token});
    EXPECT_EQ(rcEnv(out, "task"), "login") << out.substr(0, 3000);
    const std::string after = curl({webmail + "?_task=mail"});
    EXPECT_EQ(rcEnv(after, "task"), "login") << after.substr(0, 3000);
    EXPECT_EQ(after.find("Parcel for the shop"), std::string::npos);
  });
}

}  // namespace
}  // namespace quillmar::pma
