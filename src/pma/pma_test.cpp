// The phpMyAdmin and webmail manager against real peers: release-shaped archives packed from
// Debian's phpmyadmin and roundcube-core and served over loopback HTTPS, PHP (php -l, php-fpm,
// runuser), a private MariaDB; all inside a private mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "mail/mail.h"
#include "mysql/mysql.h"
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
#include "testing/tempdir.h"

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
  };
  const std::string other(64, 'a');
  const std::vector<Case> cases = {
      {"pma.example.com", "ftp://panel.example.com/", "", "", "invalid panel URL"},
      {"pma.example.com", "", "", "", "invalid panel URL"},
      {"pma.example.com", "https://panel.example.com/x'y", "", "", "invalid panel URL"},
      {"pma.example.com", "https://p/", "5.2", "", "invalid phpMyAdmin version \"5.2\""},
      {"pma.example.com", "https://p/", "5.2.3.1", "", "invalid phpMyAdmin version \"5.2.3.1\""},
      {"pma.example.com", "https://p/", "5.2.x", "", "invalid phpMyAdmin version \"5.2.x\""},
      {"pma.example.com", "https://p/", "5.2.10", "",
       "phpMyAdmin 5.2.10 is not a supported version"},
      {"pma.example.com", "https://p/", "", "none",
       "no release digest is built in for phpMyAdmin 5.2.3"},
      {"pma.example.com", "https://p/", "", other,
       "checksum mismatch for phpMyAdmin 5.2.3 (got " + Releases::Get()->tiny_sum + ")"},
  };
  for (const Case& c : cases) {
    InNode([&] {
      Options o = Releases::Get()->tiny();
      if (c.digest == "none")
        o.PMADigests = {{"5.2.3", ""}};
      else if (!c.digest.empty())
        o.PMADigests = {{"5.2.3", c.digest}};
      Node n(o);
      auto r = n.m->Install(bg(), c.host, c.panel, c.version, false);
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(fs::exists("/var/lib/quillmar/pma.json")) << c.want;
      EXPECT_FALSE(fs::exists(kHome + "/public_html/index.php")) << c.want;
    });
  }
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
