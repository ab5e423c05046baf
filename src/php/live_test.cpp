// A real PHP-FPM master started from a pool the manager wrote serves a script as the account,
// with the account's php.ini values.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "execx/execx.h"
#include "php/php.h"
#include "php/testing_ns.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillmar::php {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LiveMaster, ServesAScriptAsTheAccount) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!testns::have("/usr/sbin/php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (!testns::have("/usr/bin/cgi-fcgi")) GTEST_SKIP() << "cgi-fcgi (libfcgi-bin) is not installed";
  testns::InPHPNamespace([] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env);
    model::Account a = testns::Alice();
    a.limits.memory_mb = 96;
    a.php_ini = {{"memory_limit", "512M"}, {"date.timezone", "UTC"}};
    model::NodeSettings s;
    s.php_ini = {{"precision", "10"}};
    auto changed = m.SyncFPM("www-data", true, SyncMode::WriteAndRemove, a, s);
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    ASSERT_EQ(*changed, VersionSet{"8.2"});

    const std::string sock = Socket("8.2", a);
    fs::create_directories(fs::path(sock).parent_path());
    std::ofstream("/run/fpm-live.conf") << "[global]\npid = /run/fpm-live.pid\n"
                                           "error_log = /run/fpm-live.log\n"
                                           "include = "
                                        << FPMPoolDir("8.2") << "/*.conf\n";
    const std::string script = "/home/alice/public_html/i.php";
    std::ofstream(script) << "<?php echo posix_getuid(), '|', ini_get('memory_limit'), '|',"
                             " ini_get('open_basedir'), '|', ini_get('disable_functions'), '|',"
                             " date_default_timezone_get(), '|', ini_get('precision');\n";

    const char* argv[] = {"php-fpm8.2", "--nodaemonize", "-y", "/run/fpm-live.conf", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/sbin/php-fpm8.2", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);

    auto o = os.Run(base::Context::background(),
                    {.Name = "cgi-fcgi",
                     .Args = {"-bind", "-connect", sock},
                     .Timeout = 30s,
                     .Env = {"SCRIPT_FILENAME=" + script, "SCRIPT_NAME=/i.php",
                             "REQUEST_METHOD=GET", "QUERY_STRING="}});
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    ASSERT_TRUE(o.ok()) << o.error->message() << "\n" << testing::read_file("/run/fpm-live.log");
    const std::string& out = o.value.Stdout;
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::to_string(testns::kUID) +
                        "|96M|/home/alice:/tmp:/usr/share/pear|exec,passthru,shell_exec,system,"
                        "proc_open,popen,pcntl_exec,show_source,dl|UTC|10")
        << out;
    EXPECT_EQ(out.find("X-Powered-By"), std::string::npos) << out;
  });
}

// The root master opens each pool's slow log at start and on every slow request. An account
// that links ~/logs/php-slow.log to a root-only path (here /etc/ld.so.preload, which every later
// program on the machine would read) must not get that path created or written by root. The same
// holds for the pool's PHP error log, which stays in ~/logs: only the account's workers open it.
TEST(LiveMaster, SlowLogIsNeverOpenedThroughTheAccountsLink) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!testns::have("/usr/sbin/php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (!testns::have("/usr/bin/cgi-fcgi")) GTEST_SKIP() << "cgi-fcgi (libfcgi-bin) is not installed";
  testns::InPHPNamespace([] {
    execx::OS os;
    sys::Env env(os);
    Manager m(env);
    const model::Account a = testns::Alice();
    const std::string target = "/etc/ld.so.preload";
    ASSERT_EQ(::symlink(target.c_str(), "/home/alice/logs/php-slow.log"), 0);
    ASSERT_EQ(::lchown("/home/alice/logs/php-slow.log", testns::kUID, testns::kUID), 0);
    const std::string error_target = "/etc/php-error-target";
    ASSERT_EQ(::symlink(error_target.c_str(), "/home/alice/logs/php-error.log"), 0);
    ASSERT_EQ(::lchown("/home/alice/logs/php-error.log", testns::kUID, testns::kUID), 0);
    auto changed = m.SyncFPM("www-data", true, SyncMode::WriteAndRemove, a, {});
    ASSERT_TRUE(changed.ok()) << changed.error().message();

    // The pool as rendered, with a slow-log timeout short enough for a test.
    std::string pool = testing::read_file(FPMPoolPath("8.2", "alice"));
    const std::string ten = "request_slowlog_timeout = 10s\n";
    ASSERT_NE(pool.find(ten), std::string::npos) << pool;
    pool.replace(pool.find(ten), ten.size(), "request_slowlog_timeout = 1s\n");
    const std::string sock = Socket("8.2", a);
    fs::create_directories(fs::path(sock).parent_path());
    std::ofstream("/run/fpm-slow.conf") << "[global]\npid = /run/fpm-slow.pid\n"
                                           "error_log = /run/fpm-slow.log\n"
                                        << pool;
    const std::string script = "/home/alice/public_html/slow.php";
    std::ofstream(script) << "<?php error_log('marker'); usleep(2500000); echo 'slept';\n";

    const char* argv[] = {"php-fpm8.2", "--nodaemonize", "-y", "/run/fpm-slow.conf", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/usr/sbin/php-fpm8.2", nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
    auto o = os.Run(base::Context::background(),
                    {.Name = "cgi-fcgi",
                     .Args = {"-bind", "-connect", sock},
                     .Timeout = 30s,
                     .Env = {"SCRIPT_FILENAME=" + script, "SCRIPT_NAME=/slow.php",
                             "REQUEST_METHOD=GET", "QUERY_STRING="}});
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string master_log = testing::read_file("/run/fpm-slow.log");
    ASSERT_TRUE(o.ok()) << o.error->message() << "\n" << master_log;
    EXPECT_NE(o.value.Stdout.find("slept"), std::string::npos) << o.value.Stdout;

    EXPECT_FALSE(fs::exists(fs::symlink_status(target)))
        << "root wrote the account's link target:\n"
        << testing::read_file(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(error_target))) << testing::read_file(error_target);
    // The slow request is still logged, in a directory only root can enter.
    const std::string slow = FPMSlowLog("8.2", "alice");
    EXPECT_NE(testing::read_file(slow).find(script), std::string::npos) << master_log;
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(slow).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  });
}

}  // namespace
}  // namespace quillmar::php
