// The PHP, package, reboot and web-server module jobs through the registry: payload refusals,
// the programs they run (answered by the recording runner) and what they change in the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/time.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "metrics/metrics.h"
#include "procs/procs.h"
#include "services/services.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void put(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The Remi paths the PHP jobs read and write, private to the test.
void inRemiNamespace(const std::function<void()>& body) {
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc/opt", "/etc/systemd/system", "/opt", "/usr/local"}}, body);
}

class SystemJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    model::Account bob{.username = "bob", .uid = 1001, .home = "/home/bob", .php_version = "8.3"};
    bob.sites = {{.domain = "bob.example", .php_version = "8.2"}};
    model::Account amy{.username = "amy", .uid = 1002, .home = "/home/amy", .php_version = "8.2"};
    ASSERT_TRUE(store->PutAccount(bob).ok());
    ASSERT_TRUE(store->PutAccount(amy).ok());
    setWebServer("nginx");
    ASSERT_TRUE(store
                    ->UpdateSettings([](model::NodeSettings& s) {
                      s.php_versions = {"7.4", "8.2", "8.3"};
                      s.default_php = "8.3";
                      s.disable_functions = "exec";
                      s.php_ini = {{"opcache.enable", "1"}};
                    })
                    .ok());
    node.emplace(env, *store);
    Deps& deps = node->deps;
    deps.Services = &svc;
    deps.Procs = &pm;
    deps.Metrics = &collector;
    deps.Version = "1.0.6";
    Register(reg, deps);
  }
  void setWebServer(std::string name) {
    ASSERT_TRUE(store->UpdateSettings([&](model::NodeSettings& s) { s.web_server = name; }).ok());
  }
  std::vector<std::string> versions() { return store->Settings().php_versions; }
  Output exec(std::string_view type, std::string_view payload) {
    run.clear_calls();
    return reg.Execute(base::Context::background(), type, payload);
  }
  static std::string err(const Output& o) { return o.error ? o.error->message() : ""; }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> node;
  services::Manager svc{env};
  procs::Manager pm{env};
  metrics::Collector collector{env, {"/"}};
  Registry reg;
};

TEST_F(SystemJobs, PHPVersions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  inRemiNamespace([&] {
    put("/opt/remi/php83/root/usr/bin/php");
    put("/usr/local/lsws/lsphp74/bin/lsphp");
    Output o = exec("php.versions", "whatever");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text,
              R"({"versions":[)"
              R"({"version":"7.4","default":false,"accounts":0,"installed":true},)"
              R"({"version":"8.2","default":false,"accounts":2,"installed":false},)"
              R"({"version":"8.3","default":true,"accounts":1,"installed":true}],)"
              R"("default":"8.3","disable_functions":"exec","php_ini":{"opcache.enable":"1"}})");
    EXPECT_THAT(run.argv_lines(), IsEmpty());
  });
}

TEST_F(SystemJobs, PHPInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  inRemiNamespace([&] {
    EXPECT_EQ(err(exec("php.install", R"({"version":"8"})")), "invalid php version \"8\"");
    EXPECT_EQ(err(exec("php.install", R"({"version":"8.1","x":1})")),
              "invalid payload: json: unknown field \"x\"");
    EXPECT_THAT(run.argv_lines(), IsEmpty());

    const std::string remi81 =
        "dnf -y install php81-php-cli php81-php-mysqlnd php81-php-gd php81-php-mbstring "
        "php81-php-xml php81-php-intl php81-php-opcache php81-php-bcmath php81-php-soap "
        "php81-php-process php81-php-sodium php81-php-fpm php81-php-pecl-zip";
    run.on("dnf", {"-y", "install"}, Reply{"", "No match for argument: php81-php-cli", 1});
    Output failed = exec("php.install", R"({"version":"8.1"})");
    EXPECT_EQ(err(failed), "dnf: exit status 1: No match for argument: php81-php-cli");
    EXPECT_THAT(versions(), ElementsAre("7.4", "8.2", "8.3"));

    run.on("dnf", {"-y", "install"}, Reply{});
    put("/etc/opt/remi/php81/php-fpm.d/www.conf", "[www]\n");
    Output o = exec("php.install", R"({"version":"8.1"})");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text, R"({"installed":"8.1"})");
    EXPECT_THAT(run.argv_lines(), ElementsAre(remi81));
    EXPECT_THAT(versions(), ElementsAre("7.4", "8.1", "8.2", "8.3"));
    EXPECT_FALSE(fs::exists("/etc/opt/remi/php81/php-fpm.d/www.conf"));
    EXPECT_TRUE(fs::exists("/etc/opt/remi/php81/php-fpm.d/www.conf.disabled"));

    // Again on a LiteSpeed node: the lsphp builds too, and no second entry. The Remi check now
    // finds the pool-less 8.1 and clears its failed state.
    setWebServer("litespeed");
    o = exec("php.install", R"({"version":"8.1"})");
    ASSERT_TRUE(o.ok()) << err(o);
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
  const Case refused[] = {
      {"8.3", "PHP 8.3 is the node default; choose another default first"},
      {"8.2", "PHP 8.2 is used by 2 account(s), e.g. amy"},
      {"83", "invalid php version \"83\""},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(err(exec("php.uninstall", R"({"version":")" + c.version + "\"}")), c.err);
    EXPECT_THAT(run.argv_lines(), IsEmpty()) << c.version;
  }

  run.on("dnf", {"-y", "remove"}, Reply{"", "locked", 1});
  Output failed = exec("php.uninstall", R"({"version":"7.4"})");
  EXPECT_EQ(err(failed), "dnf: exit status 1: locked");
  EXPECT_THAT(versions(), ElementsAre("7.4", "8.2", "8.3"));

  run.on("dnf", {"-y", "remove"}, Reply{});
  run.on("systemctl", {"disable"}, Reply{"", "not loaded", 5});
  Output o = exec("php.uninstall", R"({"version":"7.4"})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text, R"({"removed":"7.4"})");
  EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl disable --now php74-php-fpm",
                                            "dnf -y remove php74-php-* php74-runtime"));
  EXPECT_THAT(versions(), ElementsAre("8.2", "8.3"));
}

TEST_F(SystemJobs, PHPExtensions) {
  run.on("rpm", {"-qa"}, Reply{"php83-php-pecl-redis6\nphp83-php-gd\nlsphp83-pecl-redis\n"});
  Output o = exec("php.extensions", R"({"version":"8.3"})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_THAT(run.argv_lines(), ElementsAre("rpm -qa --qf %{NAME}\n php83-php-* lsphp83-*"));
  auto v = boost::json::parse(o.value.text).as_object();
  EXPECT_EQ(v.at("version").as_string(), "8.3");
  const auto& exts = v.at("extensions").as_array();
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
  run.on("rpm", {"-qa"}, Reply{"", "rpmdb: open failed", 1});
  EXPECT_EQ(err(exec("php.extensions", R"({"version":"8.3"})")),
            "rpm: exit status 1: rpmdb: open failed");
  EXPECT_EQ(err(exec("php.extensions", R"({"version":"x"})")), "invalid php version \"x\"");
}

TEST_F(SystemJobs, PHPExtension) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct Case {
    std::string payload, err;
  };
  const Case refused[] = {
      {R"({"version":"8","name":"redis","action":"install"})", "invalid php version \"8\""},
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
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("dnf -y install php83-php-pecl-redis6",
                            "systemctl enable php83-php-fpm", "systemctl restart php83-php-fpm"));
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
  run.on("dnf", {}, Reply{"", "boom", 1});
  EXPECT_EQ(err(exec("php.extension", R"({"version":"8.3","name":"gd","action":"install"})")),
            "dnf: exit status 1: boom");
}

TEST_F(SystemJobs, SystemUpdate) {
  const std::string long_output = std::string(5000, 'a') + std::string(4000, 'b');
  run.on("dnf", {}, Reply{long_output});
  Output o = exec("system.update", R"({"security_only":true})");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text, R"({"output":")" + std::string(4000, 'b') + "\"}");
  EXPECT_THAT(run.argv_lines(), ElementsAre("dnf -y upgrade --refresh --security"));

  run.on("dnf", {}, Reply{"Error: Failed to download metadata\n", "no network", 1});
  o = exec("system.update", "");
  EXPECT_EQ(err(o), "dnf: exit status 1: no network");
  EXPECT_EQ(o.value.text, R"({"output":"Error: Failed to download metadata\n"})");
  EXPECT_THAT(run.argv_lines(), ElementsAre("dnf -y upgrade --refresh"));
}

TEST_F(SystemJobs, SystemReboot) {
  for (std::string mode : {"", "Graceful", "now"}) {
    EXPECT_EQ(err(exec("system.reboot", R"({"mode":")" + mode + "\"}")),
              "mode must be graceful or forceful");
    EXPECT_THAT(run.argv_lines(), IsEmpty());
  }

  run.on("systemctl", {"is-active"}, Reply{"active\n"});
  EXPECT_EQ(err(exec("system.reboot", R"({"mode":"graceful"})")), "a reboot is already scheduled");
  EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl is-active quillmar-reboot.timer"));

  run.on("systemctl", {"is-active"}, Reply{"inactive\n", "", 3});
  for (std::string mode : {"graceful", "forceful"}) {
    const auto before = base::Time::now();
    Output o = exec("system.reboot", R"({"mode":")" + mode + "\"}");
    ASSERT_TRUE(o.ok()) << err(o);
    auto v = boost::json::parse(o.value.text).as_object();
    EXPECT_EQ(v.at("mode").as_string(), mode);
    auto at = base::parse_rfc3339(v.at("reboot_at").as_string().c_str());
    ASSERT_TRUE(at.ok()) << o.value.text;
    EXPECT_FALSE(*at - before < std::chrono::seconds(5)) << o.value.text;
    std::vector<std::string> want = {
        "systemctl is-active quillmar-reboot.timer",
        "systemctl reset-failed quillmar-reboot.service quillmar-reboot.timer",
        "systemd-run --on-active=5 --unit quillmar-reboot --description Quillmar: " + mode +
            " server reboot /usr/bin/systemctl reboot" + (mode == "forceful" ? " --force" : ""),
        "sync"};
    EXPECT_EQ(run.argv_lines(), want);
    EXPECT_EQ(run.calls()[2].Args[4], "Quillmar: " + mode + " server reboot");
  }
  run.on("systemd-run", {}, Reply{"", "Failed to connect to bus", 1});
  EXPECT_EQ(err(exec("system.reboot", R"({"mode":"forceful"})")),
            "systemd-run: exit status 1: Failed to connect to bus");
}

TEST_F(SystemJobs, WebserverModules) {
  run.on("nginx", {"-V"},
         Reply{"",
               "nginx version: nginx/1.22.1\nbuilt with OpenSSL 3.0.11\n"
               "configure arguments: --prefix=/usr --with-http_ssl_module "
               "--with-stream=dynamic --with-http_v2_module --without-mail_pop3_module\n"});
  Output o = exec("webserver.modules", "");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text, R"({"web_server":"nginx","modules":["http_ssl_module","http_v2_module"],)"
                          R"("version":"nginx version: nginx/1.22.1"})");

  setWebServer("nginx-apache");
  run.on("httpd", {"-M"},
         Reply{"Loaded Modules:\n core_module (static)\n rewrite_module (shared)\n"
               " broken line here_module x\n"});
  o = exec("webserver.modules", "");
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o.value.text,
            R"({"web_server":"nginx-apache","modules":["core_module","rewrite_module"]})");
  run.on("httpd", {"-M"}, Reply{"", "AH00526: Syntax error", 1});
  EXPECT_EQ(err(exec("webserver.modules", "")), "httpd: exit status 1: AH00526: Syntax error");

  setWebServer("openlitespeed");
  o = exec("webserver.modules", "");
  EXPECT_EQ(o.value.text, R"({"web_server":"openlitespeed","modules":[]})");
  EXPECT_THAT(run.argv_lines(), IsEmpty());
}

}  // namespace
}  // namespace quillmar::catalogue
