// The launcher's choice of entry point and the environment of caged programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cage/launcher.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"

namespace quillmar::cage {
namespace {

TEST(Launcher, ChooseByNameThenFirstArgument) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    Entry entry;
    std::string version;
  };
  const Case cases[] = {
      {"-quillmar-cage-shell", {}, Entry::Shell, ""},
      {"/usr/local/sbin/quillmar-cage-shell", {"-c", "ls -la"}, Entry::Shell, ""},
      {"quillmar-cage-shell", {"run"}, Entry::Shell, ""},
      {"--quillmar-cage-shell", {}, Entry::Usage, ""},
      {"sendmail", {"-t"}, Entry::Sendmail, ""},
      {"/usr/sbin/sendmail.postfix", {"run"}, Entry::Sendmail, ""},
      {"-sendmail", {}, Entry::Sendmail, ""},
      {"sendmailx", {}, Entry::Usage, ""},
      {"sendmailx", {"run"}, Entry::Run, ""},
      {"quillmar-lsphp83", {"-b"}, Entry::LSPHP, "83"},
      {"/usr/local/sbin/quillmar-lsphp", {}, Entry::LSPHP, ""},
      {"quillmar-lsphp100", {"app"}, Entry::LSPHP, "100"},
      {"quillmar-cage", {"run", "alice"}, Entry::Run, ""},
      {"/usr/local/sbin/quillmar-cage", {"app"}, Entry::App, ""},
      {"quillmar-cage", {}, Entry::Usage, ""},
      {"quillmar-cage", {"RUN"}, Entry::Usage, ""},
      {"quillmar-cage", {"shell"}, Entry::Usage, ""},
      {"", {"run"}, Entry::Run, ""},
      {"quillmar-cage/", {"run"}, Entry::Run, ""},
  };
  for (const auto& c : cases) {
    Dispatch d = Choose(c.argv0, c.args);
    EXPECT_EQ(d.entry, c.entry) << c.argv0;
    EXPECT_EQ(d.version, c.version) << c.argv0;
  }
}

TEST(Launcher, ShellEnvKeepsOnlyTheAllowedCallerEntries) {
  const User alice{1001, 1001, "/home/alice", true};
  auto env = shellEnv("alice", alice,
                      {"LC_ALL=C", "SSH_CLIENT=1.2.3.4 5 22", "LD_PRELOAD=/tmp/x.so",
                       "PATH=/tmp/evil", "HOME=/root", "TERM=xterm", "LANGUAGE=de", "LANG=C.UTF-8",
                       "TZ=UTC", "MAILTO=a@b", "http_proxy=x", "TERMINFO=/tmp", "LC_=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                           "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin",
                                           "TMPDIR=/tmp", "LC_ALL=C", "SSH_CLIENT=1.2.3.4 5 22",
                                           "TERM=xterm", "LANG=C.UTF-8", "TZ=UTC", "MAILTO=a@b",
                                           "LC_=1"}));
}

// ---- The app entry of the built launcher, run as root in a private mount namespace ----

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const int kDora = quillmar::testing::free_id();  // caged in cage.json
const int kZed = quillmar::testing::free_id();

std::string launcherPath() {
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

void rootFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// A spec of dora's; argv: the JSON array's elements.
std::string doraSpec(const std::string& cage, const std::string& argv, bool apps = false) {
  return fmt::format(R"({{"user": "dora", "uid": {}, "home": "/home/dora", "argv": [{}], )"
                     R"("cwd": "/home/dora", "apps": {}, "umask": 7{}}})",
                     kDora, argv, apps ? "true" : "false",
                     cage.empty() ? "" : fmt::format(R"(, "cage": "{}")", cage));
}

// The spec's word on the cage wins over cage.json's, in both directions, so that an application
// restarted while its account's cage is switched starts in the new state; a socket that a caged
// application or PHP-FPM master binds in its folder is published in root's folder for the web
// server.
TEST(Launcher, AppFollowsTheSpecsCageAndPublishesItsSocket) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string launcher = launcherPath();
  ASSERT_TRUE(fs::exists(launcher)) << launcher;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local", "/opt"}, .keep = {"/etc"}},
      [&] {
        for (auto [name, id] : {std::pair{"dora", kDora}, {"zed", kZed}}) {
          const std::string ids = std::to_string(id);
          if (!quillmar::testing::must_run({"/usr/sbin/groupadd", "-g", ids, name}) ||
              !quillmar::testing::must_run({"/usr/sbin/useradd", "-M", "-u", ids, "-g", ids, "-d",
                                            fmt::format("/home/{}", name), "-s", "/bin/bash",
                                            name})) {
            return;
          }
          fs::create_directories(fmt::format("/home/{}/tmp", name));
          ASSERT_EQ(::chown(fmt::format("/home/{}", name).c_str(), id, id), 0);
          ASSERT_EQ(::chown(fmt::format("/home/{}/tmp", name).c_str(), id, id), 0);
          ::chmod(fmt::format("/home/{}", name).c_str(), 0711);
        }
        rootFile("/etc/quillmar/cage.json",
                 fmt::format(R"({{"users": {{"dora": {{"uid": {0}, "gid": {0}, )"
                             R"("home": "/home/dora", "shell": true}}}}}})",
                             kDora));
        auto launch = [&](const std::string& id) {
          return execx::OS().Run(base::Context::background(),
                                 {.Name = launcher, .Args = {"app", "dora", id}, .Timeout = 30s});
        };
        // Caged, the account sees its own home alone; uncaged, every home.
        struct Case {
          std::string cage;
          std::string homes;
        };
        for (const Case& c :
             {Case{"", "dora\n"}, Case{"on", "dora\n"}, Case{"off", "dora\nzed\n"}}) {
          rootFile("/etc/quillmar/apps/dora/app-1.json", doraSpec(c.cage, R"("/bin/ls", "/home")"));
          auto o = launch("app-1");
          ASSERT_TRUE(o.ok()) << c.cage << ": " << o.error->message();
          EXPECT_EQ(o.value.Stdout, c.homes) << c.cage;
        }
        // A spec that asks for a cage the account does not have is refused.
        rootFile("/etc/quillmar/cage.json", R"({"users": {}})"
                                            "\n");
        rootFile("/etc/quillmar/apps/dora/app-1.json", doraSpec("on", R"("/bin/ls", "/home")"));
        auto refused = launch("app-1");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.value.Stderr, "quillmar-cage: dora is not caged\n");

        // A caged server binds its socket in its folder, bound into the cage; the launcher links it
        // into root's folder, and leaves a link the account puts in its place alone.
        rootFile("/etc/quillmar/cage.json",
                 fmt::format(R"({{"users": {{"dora": {{"uid": {0}, "gid": {0}, )"
                             R"("home": "/home/dora", "shell": true}}}}}})",
                             kDora));
        const std::string own = "/run/quillmar-apps/dora", web = "/run/quillmar-apps-web/dora";
        fs::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), kDora, kDora), 0);
        ::chmod(own.c_str(), 02750);
        fs::create_directories(web);
        ::chmod(web.c_str(), 0750);
        rootFile("/etc/quillmar/apps/dora/app-2.json",
                 doraSpec("on",
                          R"("/usr/bin/python3", "-c", "import socket, time; )"
                          R"x(s = socket.socket(socket.AF_UNIX); )x"
                          R"x(s.bind('/run/quillmar-apps/dora/app-2.sock'); s.listen(); )x"
                          R"x(time.sleep(30)")x",
                          true));
        auto server = execx::Process::Start(
            {.Path = launcher, .Argv = {"quillmar-cage", "app", "dora", "app-2"}, .Env = {}});
        ASSERT_TRUE(server) << server.error().message();
        struct stat st {};
        for (int i = 0; i < 100 && ::lstat((web + "/app-2.sock").c_str(), &st) != 0; ++i) {
          std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(kDora));
        const ino_t first = st.st_ino;
        fs::remove(own + "/app-2.sock");
        fs::create_symlink("/run/quillmar-shield-check/check.sock", own + "/app-2.sock");
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::lstat((web + "/app-2.sock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_ino, first);
        ::kill(server->Pid(), SIGKILL);
        (void)server->Wait();

        // A caged PHP-FPM master (a stand-in in the PHP packages' place) binds the cage's
        // /run/php-fpm/php83.sock: the web server's name for it is the launcher's link.
        fs::create_directories("/opt/remi/php83/root/usr/sbin");
        {
          std::ofstream("/opt/remi/php83/root/usr/sbin/php-fpm")
              << "#!/usr/bin/python3\nimport socket, time\ns = socket.socket(socket.AF_UNIX)\n"
                 "s.bind('/run/php-fpm/php83.sock')\ns.listen()\ntime.sleep(30)\n";
        }
        ASSERT_EQ(::chmod("/opt/remi/php83/root/usr/sbin/php-fpm", 0755), 0);
        rootFile("/etc/quillmar/fpm/dora/php83.conf", "[dora]\n");
        ::chmod("/etc/quillmar/fpm/dora/php83.conf", 0644);
        const std::string fpm_own = "/run/quillmar-fpm/dora",
                          fpm_web = "/run/quillmar-fpm-web/dora";
        fs::create_directories(fpm_own);
        ASSERT_EQ(::chown(fpm_own.c_str(), kDora, kDora), 0);
        ::chmod(fpm_own.c_str(), 0750);
        fs::create_directories(fpm_web);
        ::chmod(fpm_web.c_str(), 0750);
        auto master = execx::Process::Start(
            {.Path = launcher, .Argv = {"quillmar-cage", "run", "dora", "--fpm", "83"}, .Env = {}});
        ASSERT_TRUE(master) << master.error().message();
        st = {};
        for (int i = 0; i < 100 && ::lstat((fpm_web + "/php83.sock").c_str(), &st) != 0; ++i) {
          std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(kDora));
        ::kill(master->Pid(), SIGKILL);
        (void)master->Wait();
      });
}

}  // namespace
}  // namespace quillmar::cage
