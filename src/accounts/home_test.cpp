// Work inside real homes of test users, as root in a private mount namespace: directories,
// protected-directory password files, last logins and crontabs. Every case plants what an
// account's owner could plant (links, files owned by others, FIFOs) and checks that nothing
// outside the home moves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "accounts/accounts.h"
#include "accounts/test_support.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;

const uid_t kHomeAlice = quillmar::testing::free_id();
const uid_t kHomeBob = quillmar::testing::free_id();

std::string homeErrText(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}

void sh(std::string name, std::vector<std::string> args, std::string input = {}) {
  execx::OS os;
  auto out = os.Run(base::Context::background(),
                    {.Name = std::move(name), .Args = std::move(args), .Stdin = std::move(input)});
  ASSERT_TRUE(out.ok()) << out.error->message();
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Owner& w) {
  return o << w.uid << ":" << w.gid << " " << std::oct << w.mode << std::dec;
}
Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

void mkdirOwned(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The node of these tests: the account alice (uid kHomeAlice) whose group does not have the number
// kHomeAlice, the web group nginx, and a manager on the real programs.
struct HomeNode {
  gid_t alice_gid = 0;
  gid_t web_gid = 0;
  quillmar::testing::TempDir dir;
  execx::OS os;
  sys::Env env{os};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TestManager> mgr;
  model::Account alice;

  void setUp() {
    const std::string alice_id = std::to_string(kHomeAlice), bob_id = std::to_string(kHomeBob);
    sh("groupadd", {"-g", alice_id, "taken"});
    sh("useradd", {"-M", "-U", "-u", alice_id, "-d", "/home/alice", "-s", "/bin/sh", "alice"});
    sh("useradd", {"-M", "-U", "-u", bob_id, "-d", "/home/bob", "-s", "/bin/sh", "bob"});
    // A machine set up as a node already has the web group: the test makes its own.
    (void)os.Run(base::Context::background(), {.Name = "groupdel", .Args = {"nginx"}});
    sh("groupadd", {"nginx"});
    if (::testing::Test::HasFatalFailure()) return;
    auto alice_group = sys::GroupID("alice");
    auto web_group = sys::GroupID("nginx");
    ASSERT_TRUE(alice_group.ok()) << alice_group.error().message();
    ASSERT_TRUE(web_group.ok()) << web_group.error().message();
    alice_gid = *alice_group;
    web_gid = *web_group;
    ASSERT_NE(alice_gid, kHomeAlice);
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    config::Config cfg;
    cfg.home_base = "/home";
    mgr = std::make_unique<TestManager>(env, cfg, *store);
    alice.username = "alice";
    alice.uid = kHomeAlice;
    alice.home = "/home/alice";
    alice.sites = {{.domain = "example.com"}};
    freshHome();
  }
  void freshHome() {
    fs::remove_all("/home/alice");
    mkdirOwned("/home/alice", kHomeAlice, alice_gid, 0755);
  }
};

void onNode(const std::function<void(HomeNode&)>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/spool/cron", "/srv"}, .keep = {"/etc", "/var/spool/cron"}},
      [&] {
        HomeNode n;
        n.setUp();
        if (!::testing::Test::HasFatalFailure()) body(n);
      });
}

TEST(Home, DirectoriesMadeAndKept) {
  onNode([](HomeNode& n) {
    n.alice.sites.push_back({.domain = "b.example.com", .docroot = "sites/b"});
    n.alice.sites.push_back({.domain = "c.example.com", .docroot = "../c"});
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_EQ(homeErrText(n.mgr->ensureDirs(base::Context::background(), "nginx", n.alice)), "");
      const Owner own{kHomeAlice, n.alice_gid, 0711}, priv{kHomeAlice, n.alice_gid, 0700};
      const Owner root{kHomeAlice, n.web_gid, 0750};
      EXPECT_EQ(ownerOf("/home/alice"), own);
      EXPECT_EQ(ownerOf("/home/alice/tmp"), priv);
      EXPECT_EQ(ownerOf("/home/alice/logs"), priv);
      EXPECT_EQ(ownerOf("/home/alice/.quillmar"), priv);
      EXPECT_EQ(ownerOf("/home/alice/public_html"), root);
      EXPECT_EQ(ownerOf("/home/alice/sites"), own);
      EXPECT_EQ(ownerOf("/home/alice/sites/b"), root);
      // the parent step is dropped: the root stays in the home
      EXPECT_EQ(ownerOf("/home/alice/c"), root);
    }
    // A document root "." gives the home itself to the web group.
    n.alice.sites = {{.domain = "example.com", .docroot = "."}};
    ASSERT_EQ(homeErrText(n.mgr->ensureDirs(base::Context::background(), "nginx", n.alice)), "");
    EXPECT_EQ(ownerOf("/home/alice"), (Owner{kHomeAlice, n.web_gid, 0750}));
  });
}

TEST(Home, DirectoriesRefused) {
  onNode([](HomeNode& n) {
    struct Case {
      const char* name;
      std::function<void(model::Account&)> plant;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"public_html links out",
         [](auto&) {
           mkdirOwned("/srv/target", 0, 0, 0755);
           fs::create_directory_symlink("/srv/target", "/home/alice/public_html");
         },
         "ensure document root /home/alice/public_html: open \"public_html\" without following "
         "symlinks: not a directory"},
        {"logs is a file", [](auto&) { std::ofstream("/home/alice/logs") << "x"; },
         "ensure /home/alice/logs: open \"logs\" without following symlinks: not a directory"},
        {"root owns a parent",
         [](auto& a) {
           a.sites[0].docroot = "x/y/z";
           mkdirOwned("/home/alice/x", 0, 0, 0755);
         },
         fmt::format(
             "ensure document-root parent /home/alice/x: directory is owned by UID 0, expected {}",
             kHomeAlice)},
        {"home owned by another",
         [](auto&) { ASSERT_EQ(::chown("/home/alice", kHomeBob, kHomeBob), 0); },
         fmt::format("account home /home/alice is owned by UID {}, expected {}", kHomeBob,
                     kHomeAlice)},
        {"link above the home",
         [](auto& a) {
           fs::create_directory_symlink("/home", "/srv/homes");
           a.home = "/srv/homes/alice";
         },
         "open account home without following symlinks: not a directory"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      n.freshHome();
      fs::remove_all("/srv/target");
      fs::remove("/srv/homes");
      model::Account a = n.alice;
      c.plant(a);
      EXPECT_EQ(homeErrText(n.mgr->ensureDirs(base::Context::background(), "nginx", a)), c.want);
      // A link's target keeps its owner and mode.
      if (fs::exists("/srv/target")) {
        EXPECT_EQ(ownerOf("/srv/target"), (Owner{0, 0, 0755}));
      }
    }
  });
}

TEST(Home, PasswdFiles) {
  onNode([](HomeNode& n) {
    const std::string sha = "bob:{SHA}" + std::string(27, 'A') + "=\n";
    ASSERT_EQ(
        homeErrText(WritePasswdFile("/home/alice", kHomeAlice, n.web_gid, "members/area", sha)),
        "");
    const std::string file = "/home/alice/.htpasswds/members/area/passwd";
    EXPECT_EQ(read_file(file), sha);
    EXPECT_EQ(ownerOf(file), (Owner{kHomeAlice, n.web_gid, 0640}));
    for (const char* d : {".htpasswds", ".htpasswds/members", ".htpasswds/members/area"}) {
      EXPECT_EQ(ownerOf(fmt::format("/home/alice/{}", d)), (Owner{kHomeAlice, n.web_gid, 0750}))
          << d;
    }
    // A temporary file left by an earlier failure is replaced; a second write replaces the file.
    std::ofstream("/home/alice/.htpasswds/members/area/passwd.tmp") << "old";
    ASSERT_EQ(
        homeErrText(WritePasswdFile("/home/alice", kHomeAlice, n.web_gid, "members/area", "")), "");
    EXPECT_EQ(read_file(file), "");
    EXPECT_FALSE(fs::exists(file + ".tmp"));

    ASSERT_EQ(homeErrText(RemovePasswdFile("/home/alice", kHomeAlice, "members/area")), "");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory("/home/alice/.htpasswds/members/area"));
    EXPECT_EQ(homeErrText(RemovePasswdFile("/home/alice", kHomeAlice, "never/protected")), "");

    const std::string refused = "refusing to use a path not owned by the account";
    struct Case {
      const char* name;
      std::function<void()> plant;
      std::string home, want;
    };
    const std::vector<Case> cases = {
        {"root owns .htpasswds", [] { mkdirOwned("/home/alice/.htpasswds", 0, 0, 0755); },
         "/home/alice", refused},
        {"root owns a step", [] { mkdirOwned("/home/alice/.htpasswds/area", 0, 0, 0755); },
         "/home/alice", refused},
        {"home owned by another", [] { ASSERT_EQ(::chown("/home/alice", kHomeBob, kHomeBob), 0); },
         "/home/alice", refused},
        {"home is a link", [] { fs::create_directory_symlink("/home/alice", "/home/lnk"); },
         "/home/lnk", "open home: not a directory"},
        {".htpasswds is a link",
         [] {
           mkdirOwned("/srv/target", 0, 0, 0755);
           fs::create_directory_symlink("/srv/target", "/home/alice/.htpasswds");
         },
         "/home/alice", "not a directory"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      n.freshHome();
      mkdirOwned("/home/alice/.htpasswds", kHomeAlice, n.alice_gid, 0750);
      fs::remove("/home/lnk");
      fs::remove("/home/alice/.htpasswds");
      fs::remove_all("/srv/target");
      c.plant();
      EXPECT_EQ(homeErrText(WritePasswdFile(c.home, kHomeAlice, n.web_gid, "area", "")), c.want);
      if (fs::exists("/srv/target")) {
        EXPECT_TRUE(fs::is_empty("/srv/target"));
        EXPECT_EQ(ownerOf("/srv/target"), (Owner{0, 0, 0755}));
      }
    }
  });
}

TEST(Home, PasswdTreeRegrouped) {
  onNode([](HomeNode& n) {
    EXPECT_EQ(homeErrText(FixPasswdGroup("/home/alice", kHomeAlice, n.web_gid)), "");
    std::string dir;
    for (int i = 1; i <= 40; ++i) dir += fmt::format("{}d{}", i == 1 ? "" : "/", i);
    ASSERT_EQ(homeErrText(WritePasswdFile("/home/alice", kHomeAlice, n.alice_gid, dir, "")), "");
    std::ofstream("/home/alice/.htpasswds/own") << "x";
    ASSERT_EQ(::chown("/home/alice/.htpasswds/own", kHomeAlice, n.alice_gid), 0);
    std::ofstream("/home/alice/.htpasswds/foreign") << "x";
    ASSERT_EQ(::chown("/home/alice/.htpasswds/foreign", kHomeBob, n.alice_gid), 0);
    fs::create_symlink("own", "/home/alice/.htpasswds/link");
    ASSERT_EQ(::lchown("/home/alice/.htpasswds/link", kHomeAlice, n.alice_gid), 0);

    ASSERT_EQ(homeErrText(FixPasswdGroup("/home/alice", kHomeAlice, n.web_gid)), "");
    std::string path = "/home/alice/.htpasswds";
    EXPECT_EQ(ownerOf(path).gid, n.web_gid);
    for (int depth = 1; depth <= 40; ++depth) {
      path += fmt::format("/d{}", depth);
      EXPECT_EQ(ownerOf(path).gid, depth <= 33 ? n.web_gid : n.alice_gid) << depth;
    }
    EXPECT_EQ(ownerOf(path + "/passwd").gid, n.alice_gid);
    EXPECT_EQ(ownerOf("/home/alice/.htpasswds/own").gid, n.web_gid);
    EXPECT_EQ(ownerOf("/home/alice/.htpasswds/foreign").gid, n.alice_gid);
    EXPECT_EQ(ownerOf("/home/alice/.htpasswds/link").gid, n.alice_gid);
  });
}

TEST(Home, LastLogin) {
  onNode([](HomeNode& n) {
    const std::string file = "/home/alice/.lastlogin";
    const base::Time at = base::parse_rfc3339("2025-03-01T13:05:09Z").value();
    auto write = [&](std::string_view ip, std::chrono::seconds off = std::chrono::seconds(3600)) {
      return homeErrText(WriteLastLogin("/home/alice", kHomeAlice, -1, ip, at, off));
    };

    // An existing file of mode 0644 with blank and padded lines.
    std::ofstream(file) << "\n  10.0.0.1 # 2025-01-01 00:00:00 +0000  \n\n\t\n";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(write("2001:DB8::1"), "");
    ASSERT_EQ(write("192.0.2.7", -std::chrono::seconds(3 * 3600 + 1800)), "");
    EXPECT_EQ(read_file(file),
              "10.0.0.1 # 2025-01-01 00:00:00 +0000\n"
              "2001:DB8::1 # 2025-03-01 14:05:09 +0100\n"
              "192.0.2.7 # 2025-03-01 09:35:09 -0330\n");
    EXPECT_EQ(ownerOf(file), (Owner{kHomeAlice, n.alice_gid, 0600}));

    // The 101st record drops the oldest.
    for (int i = 0; i < 98; ++i) ASSERT_EQ(write(fmt::format("10.1.0.{}", i)), "");
    const std::string text = read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
    EXPECT_TRUE(text.starts_with("2001:DB8::1 # ")) << text.substr(0, 40);

    const std::string passwd = read_file("/etc/passwd");
    const std::string plain = ".lastlogin is not a plain file; remove it";
    struct Case {
      const char* name;
      std::function<void()> plant;
      std::string ip, want;
    };
    const std::vector<Case> cases = {
        {"link to /etc/passwd", [&] { fs::create_symlink("/etc/passwd", file); }, "10.0.0.2",
         "open .lastlogin: too many levels of symbolic links"},
        {"hard link", [&] { fs::create_hard_link("/home/alice/tmp-file", file); }, "10.0.0.2",
         plain},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "10.0.0.2", plain},
        {"directory", [&] { fs::create_directory(file); }, "10.0.0.2",
         "open .lastlogin: is a directory"},
        {"bad address", [] {}, "300.1.1.1", "invalid IP \"300.1.1.1\""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      n.freshHome();
      std::ofstream("/home/alice/tmp-file") << "keep";
      c.plant();
      EXPECT_EQ(write(c.ip), c.want);
    }
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file("/home/alice/tmp-file"), "keep");
    EXPECT_FALSE(fs::exists(file));

    fs::create_directory_symlink("/home/alice", "/home/lnk");
    EXPECT_EQ(homeErrText(WriteLastLogin("/home/lnk", kHomeAlice, -1, "10.0.0.3", at)),
              "open home: not a directory");
    EXPECT_FALSE(fs::exists(file));
  });
}

TEST(Home, CrontabShellLine) {
  onNode([](HomeNode& n) {
    auto crontab = [](const std::string& user) {
      execx::OS os;
      auto out =
          os.Run(base::Context::background(), {.Name = "crontab", .Args = {"-l", "-u", user}});
      return out.ok() ? out.value.Stdout : std::string("<none>");
    };
    auto shell = [&](const std::string& user, bool caged) {
      return homeErrText(n.mgr->cronShell(base::Context::background(), user, caged));
    };
    struct Case {
      std::string before;
      bool caged;
      std::string after;
    };
    const std::vector<Case> cases = {
        {"MAILTO=x\nSHELL=/bin/sh\n* * * * * job\n", true,
         "SHELL=/usr/local/sbin/quillmar-cage-shell\nMAILTO=x\n* * * * * job\n"},
        {"MAILTO=x\nSHELL=/bin/sh\n* * * * * job\n", false, "MAILTO=x\n* * * * * job\n"},
        {"SHELL=/usr/local/sbin/quillmar-cage-shell\n  SHELL=/bin/sh\n", false,
         "  SHELL=/bin/sh\n"},
        {"SHELL=/usr/local/sbin/quillmar-cage-shell\n", false, "\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.before);
      sh("crontab", {"-u", "alice", "-"}, c.before);
      ASSERT_EQ(crontab("alice"), c.before);
      EXPECT_EQ(shell("alice", c.caged), "");
      EXPECT_EQ(crontab("alice"), c.after);
    }
    // An account without a crontab gets none.
    EXPECT_EQ(shell("bob", true), "");
    EXPECT_EQ(crontab("bob"), "<none>");
  });
}

}  // namespace
}  // namespace quillmar::accounts
