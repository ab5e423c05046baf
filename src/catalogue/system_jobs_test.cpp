// The package, reboot and web-server module jobs through the registry: payload refusals and the
// programs they run (answered by the recording runner).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/time.h"
#include "catalogue/system_node_test.h"

namespace quillmar::catalogue {
namespace {

using quillmar::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
