// The Remi drop-ins that start every PHP-FPM version with the web server are neutralised once, and
// pool-less versions have their failed state cleared on every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "php/php.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::php {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::RecordingRunner;
using ::testing::ElementsAre;

// Lays out drop-ins and pool directories on empty tmpfs mounts, calls DisableRemiWants twice and
// compares the recorded commands and the files left. The first pass must write and ask for a
// daemon-reload; the second must take its own output as inactive and only repeat the reset-failed.
// The text here is a copy of the one in the code, so the wording has to change in both places.
const std::string kNeutral =
    "# Disabled by Quillmar: it starts each PHP-FPM version itself once the\n"
    "# version has pools; starting it without pools only leaves a failed unit.\n";
const std::string kWants = "[Unit]\nWants=php83-php-fpm.service\n";

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(DisableRemiWants, NeutralisesOnceAndClearsPoollessVersions) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace(
      {.tmpfs = {"/etc/systemd/system", "/usr/lib/systemd/system", "/etc/opt"}}, [] {
        RecordingRunner run;
        sys::Env env(run);
        Manager m(env);
        const auto ctx = base::Context::background();
        // Nothing of Remi and no web server: nothing to do.
        EXPECT_FALSE(m.DisableRemiWants(ctx));
        EXPECT_TRUE(run.argv_lines().empty());

        put("/etc/systemd/system/nginx.service.d/php83-php-fpm.conf", kWants);
        put("/etc/systemd/system/nginx.service.d/other.conf", kWants);
        // Has the right name but no "Wants=", so it must stay as it is.
        put("/etc/systemd/system/httpd.service.d/php74-php-fpm.conf", "[Unit]\n");
        put("/usr/lib/systemd/system/httpd.service.d/php83-php-fpm.conf", kWants);
        put("/usr/lib/systemd/system/nginx.service.d/php82-php-fpm.conf", kWants);
        // Already stands in for the packaged nginx file of 8.2, so no neutral file may replace it.
        put("/etc/systemd/system/nginx.service.d/php82-php-fpm.conf", "# mine\n");
        // A name ending in ".disabled" is no pool, which leaves 8.3 without any; alice.conf keeps
        // 8.2 out of the reset-failed commands.
        put("/etc/opt/remi/php83/php-fpm.d/www.conf.disabled", "");
        put("/etc/opt/remi/php82/php-fpm.d/alice.conf", "");
        // Matches the search pattern php* but is six characters long, so it must bring no command.
        fs::create_directories("/etc/opt/remi/php8x3/php-fpm.d");

        for (int pass = 1; pass <= 2; ++pass) {
          SCOPED_TRACE(pass);
          run.clear_calls();
          EXPECT_EQ(m.DisableRemiWants(ctx), pass == 1);
          if (pass == 1) {
            EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl daemon-reload",
                                                      "systemctl reset-failed php83-php-fpm"));
          } else {
            EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl reset-failed php83-php-fpm"));
          }
          // These checks run after both passes, so the second one must also leave each file as the
          // first did.
          EXPECT_EQ(read_file("/etc/systemd/system/nginx.service.d/php83-php-fpm.conf"), kNeutral);
          EXPECT_EQ(read_file("/etc/systemd/system/httpd.service.d/php83-php-fpm.conf"), kNeutral);
          EXPECT_EQ(
              fs::status("/etc/systemd/system/httpd.service.d/php83-php-fpm.conf").permissions(),
              fs::perms(0644));
          // Not a PHP-FPM drop-in, inactive, or already overridden: left alone.
          EXPECT_EQ(read_file("/etc/systemd/system/nginx.service.d/other.conf"), kWants);
          EXPECT_EQ(read_file("/etc/systemd/system/httpd.service.d/php74-php-fpm.conf"),
                    "[Unit]\n");
          EXPECT_EQ(read_file("/etc/systemd/system/nginx.service.d/php82-php-fpm.conf"),
                    "# mine\n");
          EXPECT_EQ(read_file("/usr/lib/systemd/system/httpd.service.d/php83-php-fpm.conf"),
                    kWants);
        }
      });
}

}  // namespace
}  // namespace quillmar::php
