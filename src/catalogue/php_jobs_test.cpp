// The PHP jobs through the registry: payload refusals, the programs they run (answered by the
// recording runner) and what they change in the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "catalogue/system_node_test.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the PHP jobs with exec and compares the answer or error text, the command lines the runner
// recorded and the version list kept in the settings. A run.on rule scripts the reply for a
// program by its leading arguments, so a failing dnf or systemctl can be played at will. The
// expected command lists hold the commands of the latest exec, not those of earlier ones. Tests
// that put files under /opt, /etc or /usr/local do so in a private mount namespace. The settings
// start out with 7.4, 8.2 and the default 8.3.
TEST_F(SystemJobs, PHPVersions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  inRemiNamespace([&] {
    // One version gets a Remi binary and another an lsphp binary, and either is enough to count as
    // installed. No file is made for 8.2, which is why it is reported with installed false
    // although two accounts use it.
    put("/opt/remi/php83/root/usr/bin/php");
    put("/usr/local/lsws/lsphp74/bin/lsphp");
    // The payload is not JSON on purpose: this job takes no arguments and must not refuse it.
    Output o = exec("php.versions", "whatever");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text,
              R"({"versions":[)"
              R"({"version":"7.4","default":false,"accounts":0,"installed":true},)"
              R"({"version":"8.2","default":false,"accounts":2,"installed":false},)"
              R"({"version":"8.3","default":true,"accounts":1,"installed":true}],)"
              R"("default":"8.3","disable_functions":"exec","php_ini":{"opcache.enable":"1"}})");
    // Finding the installed versions must not start a program; the files put above decide it.
    EXPECT_THAT(run.argv_lines(), IsEmpty());
  });
}

TEST_F(SystemJobs, PHPInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  inRemiNamespace([&] {
    // Both refusals have to come before dnf runs, which the empty command list below confirms.
    EXPECT_EQ(err(exec("php.install", R"({"version":"8"})")),
              "invalid php version \"8\": give major.minor from 5.0 to 9.9, such as \"8.3\"");
    EXPECT_EQ(err(exec("php.install", R"({"version":"8.1","x":1})")),
              "invalid payload: json: unknown field \"x\"");
    EXPECT_THAT(run.argv_lines(), IsEmpty());

    // The package prefix is the version without its dot, so 8.1 gives php81. The recorded line is
    // compared as a whole, so the order of the packages counts too.
    const std::string remi81 =
        "dnf -y install php81-php-cli php81-php-mysqlnd php81-php-gd php81-php-mbstring "
        "php81-php-xml php81-php-intl php81-php-opcache php81-php-bcmath php81-php-soap "
        "php81-php-process php81-php-sodium php81-php-fpm php81-php-pecl-zip";
    // A failed install must leave the settings as they were: 8.1 is not added, and the error
    // carries what dnf wrote to stderr.
    run.on("dnf", {"-y", "install"}, Reply{"", "No match for argument: php81-php-cli", 1});
    Output failed = exec("php.install", R"({"version":"8.1"})");
    EXPECT_EQ(err(failed), "dnf: exit status 1: No match for argument: php81-php-cli");
    EXPECT_THAT(versions(), ElementsAre("7.4", "8.2", "8.3"));

    // This rule has the same program and arguments as the failing one above and replaces its
    // reply.
    run.on("dnf", {"-y", "install"}, Reply{});
    put("/etc/opt/remi/php81/php-fpm.d/www.conf", "[www]\n");
    Output o = exec("php.install", R"({"version":"8.1"})");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text, R"({"installed":"8.1"})");
    EXPECT_THAT(run.argv_lines(), ElementsAre(remi81));
    // The new version goes to its sorted place between 7.4 and 8.2, not to the end of the list.
    EXPECT_THAT(versions(), ElementsAre("7.4", "8.1", "8.2", "8.3"));
    EXPECT_FALSE(fs::exists("/etc/opt/remi/php81/php-fpm.d/www.conf"));
    EXPECT_TRUE(fs::exists("/etc/opt/remi/php81/php-fpm.d/www.conf.disabled"));

    // Again on a LiteSpeed node: the lsphp builds too, and no second entry. The Remi check now
    // finds the pool-less 8.1 and clears its failed state.
    setWebServer("litespeed");
    o = exec("php.install", R"({"version":"8.1"})");
    ASSERT_TRUE(o.ok()) << err(o);
    // The lsphp packages join the same dnf command instead of starting a second one.
    EXPECT_THAT(run.argv_lines(),
                ElementsAre(remi81 + " lsphp81 lsphp81-common lsphp81-mysqlnd lsphp81-gd "
                                     "lsphp81-mbstring lsphp81-xml lsphp81-intl lsphp81-opcache",
                            "systemctl reset-failed php81-php-fpm"));
    EXPECT_THAT(versions(), ElementsAre("7.4", "8.1", "8.2", "8.3"));
  });
}

TEST_F(SystemJobs, PHPUninstall) {
  struct Case {
    std::string version, err;
  };
  // The earlier listing shows 8.3 as both the default and in use by one account. The message about
  // the default shows that this check comes before the one for accounts.
  const Case refused[] = {
      {"8.3", "PHP 8.3 is the node default; choose another default first"},
      {"8.2", "PHP 8.2 is used by 2 account(s), e.g. amy"},
      {"83", "invalid php version \"83\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(err(exec("php.uninstall", R"({"version":")" + c.version + "\"}")), c.err);
    EXPECT_THAT(run.argv_lines(), IsEmpty()) << c.version;
  }

  // The settings lose a version only after dnf has removed it, so 7.4 stays listed after this
  // failure.
  run.on("dnf", {"-y", "remove"}, Reply{"", "locked", 1});
  Output failed = exec("php.uninstall", R"({"version":"7.4"})");
  EXPECT_EQ(err(failed), "dnf: exit status 1: locked");
  EXPECT_THAT(versions(), ElementsAre("7.4", "8.2", "8.3"));

  run.on("dnf", {"-y", "remove"}, Reply{});
  // A service that cannot be disabled does not stop the uninstall: dnf still runs and the job
  // succeeds.
  run.on("systemctl", {"disable"}, Reply{"", "not loaded", 5});
  Output o = exec("php.uninstall", R"({"version":"7.4"})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text, R"({"removed":"7.4"})");
  // The service is stopped before its packages go. The pattern php74-php-* does not match
  // php74-runtime, so that package is named on its own.
  EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl disable --now php74-php-fpm",
                                            "dnf -y remove php74-php-* php74-runtime"));
  EXPECT_THAT(versions(), ElementsAre("8.2", "8.3"));
}

TEST_F(SystemJobs, PHPExtensions) {
  // Package names are mapped back to extension names: php83-php-pecl-redis6 and lsphp83-pecl-redis
  // both count as redis, while gd is present for PHP-FPM alone.
  run.on("rpm", {"-qa"}, Reply{"php83-php-pecl-redis6\nphp83-php-gd\nlsphp83-pecl-redis\n"});
  Output o = exec("php.extensions", R"({"version":"8.3"})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_THAT(run.argv_lines(), ElementsAre("rpm -qa --qf %{NAME}\n php83-php-* lsphp83-*"));
  auto v = boost::json::parse(o.value.text).as_object();
  EXPECT_EQ(v.at("version").as_string(), "8.3");
  const auto& exts = v.at("extensions").as_array();
  // The answer lists extensions that are not installed as well, such as apcu below with both flags
  // false.
  ASSERT_EQ(exts.size(), 22u);
  std::vector<std::string> names, fpm, litespeed;
  for (const auto& e : exts) {
    const auto& rec = e.as_object();
    names.emplace_back(rec.at("name").as_string());
    if (rec.at("fpm").as_bool()) fpm.push_back(names.back());
    if (rec.at("litespeed").as_bool()) litespeed.push_back(names.back());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(fpm, ElementsAre("gd", "redis"));
  EXPECT_THAT(litespeed, ElementsAre("redis"));
  EXPECT_EQ(boost::json::serialize(exts[0]), R"({"name":"apcu","fpm":false,"litespeed":false})");

  // rpm exits non-zero when a pattern matches nothing: its output still counts.
  run.on("rpm", {"-qa"}, Reply{"php83-php-gd\n", "package lsphp83-* is not installed", 1});
  EXPECT_TRUE(exec("php.extensions", R"({"version":"8.3"})").ok());
  // Empty output together with a non-zero exit is a real failure, unlike the partial match above.
  run.on("rpm", {"-qa"}, Reply{"", "rpmdb: open failed", 1});
  EXPECT_EQ(err(exec("php.extensions", R"({"version":"8.3"})")),
            "rpm: exit status 1: rpmdb: open failed");
  EXPECT_EQ(err(exec("php.extensions", R"({"version":"x"})")),
            "invalid php version \"x\": give major.minor from 5.0 to 9.9, such as \"8.3\"");
}

TEST_F(SystemJobs, PHPExtension) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    std::string payload, err;
  };
  // The second case has a bad name and a bad action; the error shows that the name is checked
  // first. The third shows that the action is case-sensitive.
  const Case refused[] = {
      {R"({"version":"8","name":"redis","action":"install"})",
       "invalid php version \"8\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {R"({"version":"8.3","name":"nope","action":"purge"})", "unknown extension \"nope\""},
      {R"({"version":"8.3","name":"redis","action":"Install"})",
       "action must be install or remove"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(err(exec("php.extension", c.payload)), c.err);
    EXPECT_THAT(run.argv_lines(), IsEmpty()) << c.payload;
  }
  inRemiNamespace([&] {
    // Remi: the version's service is restarted when it has pools, stopped when it has none.
    put("/etc/opt/remi/php83/php-fpm.d/bob.conf");
    Output o = exec("php.extension", R"({"version":"8.3","name":"redis","action":"install"})");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text, R"({"package":"php83-php-pecl-redis6","action":"install"})");
    // bob.conf gives 8.3 a pool, so its service is enabled and restarted after the package is in.
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("dnf -y install php83-php-pecl-redis6", "systemctl daemon-reload",
                            "systemctl enable php83-php-fpm", "systemctl restart php83-php-fpm"));
    // Here a failing disable does fail the job, unlike in php.uninstall. The package is already
    // removed by then, and reset-failed is still tried.
    run.on("systemctl", {"disable"}, Reply{"", "no bus", 1});
    o = exec("php.extension", R"({"version":"8.2","name":"zip","action":"remove"})");
    EXPECT_EQ(err(o), "php-fpm reload: systemctl: exit status 1: no bus");
    EXPECT_THAT(run.argv_lines(), ElementsAre("dnf -y remove php82-php-pecl-zip",
                                              "systemctl disable --now php82-php-fpm",
                                              "systemctl reset-failed php82-php-fpm"));
  });
  // LiteSpeed: the lsphp package, no PHP-FPM service.
  setWebServer("openlitespeed");
  Output o = exec("php.extension", R"({"version":"8.3","name":"imagick","action":"remove"})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text, R"({"package":"lsphp83-pecl-imagick","action":"remove"})");
  EXPECT_THAT(run.argv_lines(), ElementsAre("dnf -y remove lsphp83-pecl-imagick"));
  // The empty argument list makes this reply answer any dnf command.
  run.on("dnf", {}, Reply{"", "boom", 1});
  EXPECT_EQ(err(exec("php.extension", R"({"version":"8.3","name":"gd","action":"install"})")),
            "dnf: exit status 1: boom");
}

}  // namespace
}  // namespace quillmar::catalogue
