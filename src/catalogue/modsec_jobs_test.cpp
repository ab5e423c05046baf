// The ModSecurity jobs, the node's insights, a site's visitors and ModSecurity's re-apply after a
// web-server switch, through the registry on a node whose files are private and whose programs
// are scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "firewall/firewall.h"
#include "modsec/modsec.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "validate/validate.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What a node's switch and ModSecurity write lies in tmpfs: the system trees and Debian's nginx
// module folder (where /usr/share/nginx/modules points).
const quillmar::testing::PrivateMounts kMounts = {
    .tmpfs = {"/etc", "/var", "/opt", "/usr/local", "/home", "/run", "/usr/lib/nginx/modules"},
    .keep = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"}};

struct ModSecNode {
  ModSecNode() {
    auto s = state::Store::Open(env, "/var/lib/quillmar/state.json");
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    EXPECT_TRUE(store->UpdateSettings([](model::NodeSettings& ns) { ns.web_server = "nginx"; }));
    deps.emplace(env, *store);
    modsec.emplace(env, *store);
    Deps d = deps->deps;
    d.ModSec = &*modsec;
    d.Firewall = &fw;
    EXPECT_TRUE(Register(reg, d).ok());
  }
  // The job's value, then " / " and its error when it has one.
  std::string exec(std::string_view type, std::string_view payload = "") {
    Output o = reg.Execute(base::Context::background(), type, payload);
    return o.value.text + (o.error ? " / " + o.error->message() : "");
  }

  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> deps;
  std::optional<modsec::Manager> modsec;
  firewall::Manager fw{env, base::Logger([](std::string_view) {}),
                       firewall::Options{.watchers = nullptr}};
  Registry reg;
};

#define NEEDS_ROOT() \
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root"

TEST(ModSecJobs, ApplyStatusInstallAndHits) {
  NEEDS_ROOT();
  quillmar::testing::InMountNamespace(kMounts, [] {
    ModSecNode node;
    EXPECT_EQ(node.exec("modsec.apply", R"({"config":{"x":1}})"),
              " / invalid payload: json: unknown field \"x\"");
    EXPECT_EQ(node.exec("modsec.apply", R"({"config":{"engine":"on"}})"),
              R"({"applied":false,"web_server":"","installed":false,"vendors":null} / )"
              "engine must be On or DetectionOnly");
    EXPECT_TRUE(node.run.calls().empty());
    EXPECT_EQ(node.exec("modsec.apply", R"({"config":{"enabled":true},"refresh":["crs"]})"),
              R"({"applied":true,"web_server":"nginx","installed":false,"vendors":null})");
    EXPECT_THAT(node.run.argv_lines(), ElementsAre("nginx -t", "systemctl reload nginx"));
    EXPECT_EQ(node.exec("modsec.status", "not json"),
              R"({"web_server":"nginx","installed":{"apache":false,"litespeed":false,)"
              R"("nginx":false,"nginx-apache":false,"openlitespeed":false},"active":false,)"
              R"("enabled":true,"engine":"On","vendors":null,"audit_log_bytes":0})");
    // The security check reads the same status.
    EXPECT_THAT(node.exec("security.check"),
                HasSubstr(R"({"id":"modsec","title":"ModSecurity","status":"bad",)"
                          R"("detail":"Enabled, but not installed for nginx."},{"id":"cage",)"));
    EXPECT_EQ(node.exec("modsec.install", R"({"web_server":"caddy"})"),
              " / unknown web server \"caddy\"");

    // The installer's output tail comes back beside its failure.
    node.run.on("/usr/local/sbin/quillmar-modsec-install", {},
                {"[modsec] start\nOpenLiteSpeed is not installed\n", "", 1});
    EXPECT_EQ(node.exec("modsec.install", R"({"web_server":"openlitespeed"})"),
              R"({"output":"[modsec] start\nOpenLiteSpeed is not installed\n"} / )"
              "/usr/local/sbin/quillmar-modsec-install: exit status 1: [modsec] start\n"
              "OpenLiteSpeed is not installed");
    // An installation for the node's own server re-applies the stored settings.
    node.run.on("/usr/local/sbin/quillmar-modsec-install", {}, {"[modsec] done\n"});
    writeFile(std::string(modsec::kNginxModuleLoad), "load_module x;\n");
    node.run.clear_calls();
    EXPECT_EQ(node.exec("modsec.install", ""),
              R"({"output":"[modsec] done\n","web_server":"nginx","installed":true,)"
              R"("apply":{"applied":true,"web_server":"nginx","installed":true,"vendors":null}})");
    EXPECT_THAT(node.run.argv_lines(), ElementsAre("/usr/local/sbin/quillmar-modsec-install nginx",
                                                   "nginx -t", "systemctl reload nginx"));
    EXPECT_EQ(fs::status(std::string(modsec::kInstallScript)).permissions(), fs::perms(0755));

    // Hits: every domain is checked before the log is read; the limit falls back to 200.
    EXPECT_EQ(node.exec("modsec.hits", R"({"domains":["a.test","bad host"]})"),
              " / " + validate::SiteHost("bad host").error().message());
    std::string log;
    for (int i = 0; i < 3; ++i) {
      log += fmt::format(
          "---t{0}---A--\n[15/Dec/2026:08:31:2{0} +0000] 1.{0} 127.0.0.1 4 127.0.0.1 80\n"
          "---t{0}---B--\nGET /?q={0} HTTP/1.1\nHost: {1}\n\n---t{0}---F--\nHTTP/1.1 403\n\n"
          "---t{0}---H--\n[id \"94{0}\"] [msg \"m\"]\n\n---t{0}---Z--\n\n",
          i, i == 1 ? "b.test" : "a.test");
    }
    writeFile(std::string(modsec::kAuditLog), log);
    const std::string hits = node.exec("modsec.hits", R"({"domains":["a.test"],"limit":0})");
    EXPECT_THAT(hits, HasSubstr(R"("uri":"/?q=2")"));
    EXPECT_THAT(hits, HasSubstr(R"("uri":"/?q=0")"));
    EXPECT_LT(hits.find("/?q=2"), hits.find("/?q=0"));
    EXPECT_EQ(hits.find("b.test"), std::string::npos);
    EXPECT_EQ(node.exec("modsec.hits", R"({"domains":["c.test"],"limit":1})"), R"({"hits":null})");
  });
}

TEST(LogJobs, SiteVisitorsAndInsights) {
  NEEDS_ROOT();
  quillmar::testing::InMountNamespace(kMounts, [] {
    ModSecNode node;
    ASSERT_TRUE(node.store->PutAccount(
        {.username = "bob", .sites = {{.domain = "bob.test", .aliases = {"www.bob.test"}}}}));
    EXPECT_EQ(node.exec("site.visitors", R"({"owner":"carol","domain":"bob.test"})"),
              " / account carol is not on this node");
    EXPECT_EQ(node.exec("site.visitors", R"({"owner":"bob","domain":"www.bob.test"})"),
              " / domain www.bob.test does not belong to this account");
    EXPECT_EQ(node.exec("site.visitors", R"({"owner":"bob","domain":"bob.test"})"),
              R"({"domain":"bob.test","entries":null,"count":0})");
    writeFile("/var/log/quillmar/domlogs/bob.test.log",
              "203.0.113.5 - - [15/Dec/2026:08:00:00 +0000] \"GET /a HTTP/1.1\" 200 12 \"-\" "
              "\"curl\"\n"
              "203.0.113.6 - - [15/Dec/2026:08:00:01 +0000] \"GET /b HTTP/1.1\" 404 0\n");
    EXPECT_EQ(node.exec("site.visitors", R"({"owner":"bob","domain":"bob.test","limit":9000})"),
              R"({"domain":"bob.test","entries":[)"
              R"({"ip":"203.0.113.6","time":"2026-12-15T08:00:01Z","method":"GET","url":"/b",)"
              R"("protocol":"HTTP/1.1","status":404,"size":0},)"
              R"({"ip":"203.0.113.5","time":"2026-12-15T08:00:00Z","method":"GET","url":"/a",)"
              R"("protocol":"HTTP/1.1","status":200,"size":12,"user_agent":"curl"}],"count":2})");

    node.run.on("mariadb", {}, {"", "ERROR 2002 (HY000): no server", 1});
    EXPECT_EQ(node.exec("node.insights", "not json"),
              R"({"mysql_error":"mariadb: exit status 1: ERROR 2002 (HY000): no server"})");
    writeFile("/etc/quillmar/mail/installed", "");
    node.run.on("postqueue", {"-j"}, {"", "postqueue: fatal: no queue", 1});
    EXPECT_THAT(
        node.exec("node.insights"),
        HasSubstr(R"("mail_error":"postqueue: exit status 1: postqueue: fatal: no queue")"));
  });
}

// A busy site's log holds far more visitors than an answer may carry: the answer lists the
// newest ones, as many as the limit asks for (1000 for a limit outside 1 to 5000), and counts
// what it lists.
TEST(LogJobs, SiteVisitorsStayWithinTheLimit) {
  NEEDS_ROOT();
  quillmar::testing::InMountNamespace(kMounts, [] {
    ModSecNode node;
    ASSERT_TRUE(node.store->PutAccount({.username = "bob", .sites = {{.domain = "bob.test"}}}));
    constexpr int kVisitors = 7000;
    std::string log;
    for (int i = 0; i < kVisitors; ++i) {
      log += fmt::format(
          "10.{}.{}.{} - - [15/Dec/2026:08:00:00 +0000] \"GET /p{} HTTP/1.1\" 200 1 \"-\" "
          "\"agent\"\n",
          i / 65536, i / 256 % 256, i % 256, i);
    }
    writeFile("/var/log/quillmar/domlogs/bob.test.log", log);
    struct Case {
      std::string limit;  // the payload's "limit" member, if any
      int listed;
    };
    for (const Case& c : {Case{"", 1000}, Case{R"(,"limit":0)", 1000}, Case{R"(,"limit":1)", 1},
                          Case{R"(,"limit":10)", 10}, Case{R"(,"limit":5000)", 5000},
                          Case{R"(,"limit":5001)", 1000}, Case{R"(,"limit":-3)", 1000}}) {
      const std::string answer =
          node.exec("site.visitors", R"({"owner":"bob","domain":"bob.test")" + c.limit + "}");
      const auto v = boost::json::parse(answer);
      const auto& entries = v.at("entries").as_array();
      ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.listed)) << c.limit;
      EXPECT_EQ(v.at("count").as_int64(), c.listed) << c.limit;
      // Newest first: the log's last lines.
      EXPECT_EQ(entries.front().at("url").as_string(), fmt::format("/p{}", kVisitors - 1));
      EXPECT_EQ(entries.back().at("url").as_string(), fmt::format("/p{}", kVisitors - c.listed));
    }
  });
}

// After a switch the stored ModSecurity settings are rendered for the new server; a failed
// re-apply leaves the switch standing and says why.
TEST(ModSecJobs, SwitchReappliesForTheNewServer) {
  NEEDS_ROOT();
  quillmar::testing::InMountNamespace(kMounts, [] {
    ModSecNode node;
    writeFile(std::string(modsec::kConfigFile), R"({"enabled":true})");
    node.run.on("systemctl", {"is-active"}, {"active\n"});
    // The new server refuses the ModSecurity files.
    node.run.on_call([](const execx::Cmd& c) -> std::optional<quillmar::testing::Reply> {
      if (c.Name == "httpd" && fs::exists(std::string(modsec::kApacheFile))) {
        return quillmar::testing::Reply{"", "Invalid command 'SecRuleEngine'", 1};
      }
      return std::nullopt;
    });
    const std::string switched = node.exec("webserver.switch", R"({"to":"apache"})");
    EXPECT_THAT(switched, HasSubstr(R"({"result":{"from":"nginx","to":"apache",)"));
    EXPECT_THAT(switched,
                HasSubstr(R"("modsec_warning":"apache config test failed with the new ModSecurity )"
                          R"(settings, previous settings restored: httpd: exit status 1: Invalid )"
                          R"(command 'SecRuleEngine'"})"));
    EXPECT_EQ(node.store->Settings().web_server, "apache");
    EXPECT_FALSE(fs::exists(std::string(modsec::kApacheFile)));

    // Back to nginx: the files are written for it and the switch answers its plan alone.
    node.run.clear_calls();
    const std::string back = node.exec("webserver.switch", R"({"to":"nginx"})");
    EXPECT_THAT(back, ::testing::StartsWith(R"({"from":"apache","to":"nginx",)"));
    EXPECT_EQ(back.find("modsec_warning"), std::string::npos) << back;
    EXPECT_THAT(quillmar::testing::read_file(std::string(modsec::kMainFile)),
                HasSubstr("SecRuleEngine On\n"));
    const auto calls = node.run.argv_lines();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "systemctl reload nginx");

    // A dry run never re-applies.
    node.run.clear_calls();
    fs::remove(std::string(modsec::kMainFile));
    EXPECT_THAT(node.exec("webserver.switch", R"({"to":"apache","dry_run":true})"),
                ::testing::StartsWith(R"({"from":"nginx","to":"apache",)"));
    EXPECT_FALSE(fs::exists(std::string(modsec::kMainFile)));
  });
}

}  // namespace
}  // namespace quillmar::catalogue
