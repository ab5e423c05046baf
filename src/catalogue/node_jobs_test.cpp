// The node-fact, service, process, file, log, system-report and host-name jobs through the
// registry, with programs answered by the recording runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/system_node_test.h"
#include "catalogue/test_deps.h"
#include "files/files.h"
#include "hostname/hostname.h"
#include "metrics/metrics.h"
#include "procs/procs.h"
#include "services/services.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "validate/validate.h"

namespace quillmar::catalogue {
namespace {

using quillmar::testing::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;

bool is_root() {
  return ::geteuid() == 0;
}

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Two accounts, one suspended.
class NodeJobs : public CatalogueNode {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStore());
    model::Account bob{.username = "bob", .uid = 1001, .home = dir.sub("home/bob")};
    ASSERT_TRUE(store->PutAccount(bob).ok());
    model::Account sue{.username = "sue", .uid = 1002, .home = dir.sub("home/sue")};
    sue.suspended = true;
    ASSERT_TRUE(store->PutAccount(sue).ok());
    registerAll();
  }
};

TEST_F(NodeJobs, MetricsIgnoreThePayload) {
  Output o = exec("node.metrics", "not json");
  ASSERT_TRUE(o.ok()) << err(o);
  auto v = boost::json::parse(o.value.text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "load1", "load5", "load15", "cpu_count",
                                            "cpu_percent", "mem_total", "mem_used", "swap_total",
                                            "swap_used", "disks", "uptime_sec", "kernel",
                                            "http_conns", "collected_at"}));
  EXPECT_EQ(v.at("disks").as_array().size(), 1u);
  EXPECT_GT(v.at("cpu_count").as_int64(), 0);
}

TEST_F(NodeJobs, Services) {
  run.on("systemctl", {"show"},
         {"Id=nginx.service\nLoadState=loaded\nActiveState=active\nSubState=running\n"
          "UnitFileState=enabled\nMainPID=1234\nMemoryCurrent=5242880\n"
          "ActiveEnterTimestamp=Mon 2026-12-14 09:00:00 UTC\n"});
  Output st = exec("service.status", R"({"units":["nginx"]})");
  ASSERT_TRUE(st.ok()) << err(st);
  EXPECT_EQ(st.value.text, R"([{"unit":"nginx","name":"Nginx","active":"active","sub":"running",)"
                           R"("enabled":"enabled","main_pid":1234,"memory_bytes":5242880,)"
                           R"("since":"Mon 2026-12-14 09:00:00 UTC","installed":true}])");
  EXPECT_EQ(run.argv_lines().back(),
            "systemctl show --no-pager --property=Id,LoadState,ActiveState,SubState,"
            "UnitFileState,MainPID,MemoryCurrent,ActiveEnterTimestamp nginx.service");

  struct Case {
    std::string type, payload, err;
  };
  const Case failures[] = {
      {"service.status", R"({"units":["nginx.service"]})",
       "service \"nginx.service\" is not managed by Quillmar"},
      {"service.action", R"({"unit":"cron","action":"restart"})",
       "service \"cron\" is not managed by Quillmar"},
      {"service.action", R"({"unit":"nginx","action":"bounce"})", "invalid action \"bounce\""},
      {"service.action", R"({"unit":"nginx","force":true})",
       "invalid payload: json: unknown field \"force\""},
  };
  for (const auto& c : failures) {
    Output o = exec(c.type, c.payload);
    EXPECT_EQ(err(o), c.err) << c.payload;
  }

  Output reload = exec("service.action", R"({"unit":"nginx","action":"reload"})");
  ASSERT_TRUE(reload.ok()) << err(reload);
  EXPECT_TRUE(reload.value.empty());
  auto lines = run.argv_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "nginx -t");
  EXPECT_EQ(lines.back(), "systemctl reload-or-restart nginx.service");

  run.on("nginx", {"-t"}, {"", "nginx: [emerg] unexpected \"}\"", 1});
  Output failed = exec("service.action", R"({"unit":"nginx","action":"restart"})");
  EXPECT_EQ(err(failed),
            "config test failed, nginx not restarted: nginx: exit status 1: nginx: [emerg] "
            "unexpected \"}\"");
  EXPECT_EQ(run.argv_lines().back(), "nginx -t");
}

// Starts `sleep 30` as uid, or returns -1.
pid_t sleeper(int uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST_F(NodeJobs, Processes) {
  Output list = exec("proc.list", R"({"limit":0})");
  ASSERT_TRUE(list.ok()) << err(list);
  auto procs = boost::json::parse(list.value.text).as_array();
  EXPECT_FALSE(procs.empty());
  EXPECT_LE(procs.size(), 100u);

  struct Case {
    std::string payload, err;
  };
  // A pid that is gone: a child that has been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const Case failures[] = {
      {R"({"pid":1})", "invalid pid"},
      {R"({"pid":0,"signal":"KILL"})", "invalid pid"},
      {R"({"pid":)" + std::to_string(gone) + "}",
       "pid " + std::to_string(gone) + ": no such process"},
  };
  for (const auto& c : failures) EXPECT_EQ(err(exec("proc.kill", c.payload)), c.err) << c.payload;

  if (!is_root()) GTEST_SKIP() << "needs root to start processes as an account";
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(err(exec("proc.kill", R"({"pid":)" + self + "}")),
            "pid " + self + " belongs to a system user; use the service manager instead");

  struct Kill {
    std::string signal;
    int want;
  };
  for (const Kill& k : {Kill{"KILL", SIGKILL}, Kill{"TERM", SIGTERM}, Kill{"", SIGTERM}}) {
    pid_t pid = sleeper(4242);
    ASSERT_GT(pid, 0);
    // Wait until the child runs as the account.
    for (int i = 0; i < 200; ++i) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/status");
      std::string all((std::istreambuf_iterator<char>(st)), {});
      if (all.find("Uid:\t4242") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Output o =
        exec("proc.kill", R"({"pid":)" + std::to_string(pid) + R"(,"signal":")" + k.signal + "\"}");
    EXPECT_TRUE(o.ok()) << err(o);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), k.want) << k.signal;
  }

  // The processes of a user are ended by its uid (procs' own tests end real ones); a name no user
  // bears ends nothing.
  EXPECT_EQ(err(exec("proc.kill_user", R"({"username":"qmnouser7"})")), "unknown user qmnouser7");
  EXPECT_FALSE(exec("proc.kill_user", R"({"username":"Bob!"})").ok());
}

TEST_F(NodeJobs, FilesOpRefusesBeforeStartingAChild) {
  struct Case {
    std::string payload, err;
  };
  const Case cases[] = {
      {R"({"owner":"sue","request":{"op":"write","path":"a","content":"x"}})",
       "account is suspended"},
      {R"({"owner":"amy","request":{"op":"list","path":""}})", "account amy is not on this node"},
      {R"({"owner":"quillmarpma","request":{"op":"list"}})", "quillmarpma is a system account"},
      {R"({"owner":"bob","request":{"op":"list","depth":1}})",
       "invalid payload: json: unknown field \"depth\""},
  };
  for (const auto& c : cases) {
    Output o = exec("files.op", c.payload);
    EXPECT_EQ(err(o), c.err) << c.payload;
    EXPECT_TRUE(o.value.empty()) << c.payload;
  }
}

TEST_F(NodeJobs, LogTail) {
  if (!is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  run.on("journalctl", {}, {"2026-12-14T09:00:00+0000 host nginx[1]: started\n"});
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/log"}}, [&] {
    ::mkdir("/var/log/nginx", 0755);
    std::string big(70000, 'a');
    big += "0123456789";
    write("/var/log/nginx/error.log", big);
    ::mkdir("/var/log/quillmar", 0755);
    ::mkdir("/var/log/quillmar/domlogs", 0755);
    write("/var/log/quillmar/domlogs/example.com.error.log", "oops\n");

    struct Case {
      std::string payload;
      size_t size;  // of content
      std::string path;
    };
    const Case reads[] = {
        {R"({"log":"nginx","bytes":0})", 65536, "/var/log/nginx/error.log"},
        {R"({"log":"nginx","bytes":-5})", 65536, "/var/log/nginx/error.log"},
        {R"({"log":"nginx","bytes":600000})", 65536, "/var/log/nginx/error.log"},
        {R"({"log":"nginx","bytes":524288})", 70010, "/var/log/nginx/error.log"},
        {R"({"log":"messages"})", 0, "/var/log/messages"},
        {R"({"log":"error:example.com"})", 5, "/var/log/quillmar/domlogs/example.com.error.log"},
        {R"({"log":"access:example.com"})", 0, "/var/log/quillmar/domlogs/example.com.log"},
        {R"({"log":"php-fpm:8.3"})", 0, "/var/opt/remi/php83/log/php-fpm/error.log"},
    };
    for (const auto& c : reads) {
      Output o = exec("log.tail", c.payload);
      ASSERT_TRUE(o.ok()) << c.payload << ": " << err(o);
      auto v = boost::json::parse(o.value.text).as_object();
      EXPECT_EQ(v.at("path").as_string(), c.path) << c.payload;
      EXPECT_EQ(v.at("content").as_string().size(), c.size) << c.payload;
    }
    Output ten = exec("log.tail", R"({"log":"nginx","bytes":10})");
    EXPECT_EQ(ten.value.text, R"({"log":"nginx","path":"/var/log/nginx/error.log",)"
                              R"("content":"0123456789"})");

    Output journal = exec("log.tail", R"({"log":"journal:nginx"})");
    EXPECT_EQ(journal.value.text,
              R"({"log":"journal:nginx","content":"2026-12-14T09:00:00+0000 host nginx[1]: )"
              R"(started\n"})");
    EXPECT_EQ(run.argv_lines().back(), "journalctl -u nginx -n 300 --no-pager -o short-iso");

    for (std::string name : {"journal:crond", "php-fpm:8", "access:-bad-", "error:", "secret"}) {
      EXPECT_EQ(err(exec("log.tail", R"({"log":")" + name + "\"}")),
                "unknown log \"" + name + "\"");
    }

    // A read that fails still carries the log and the path.
    ::mkdir("/var/log/secure", 0755);
    Output failed = exec("log.tail", R"({"log":"secure"})");
    EXPECT_EQ(err(failed), "read /var/log/secure: is a directory");
    EXPECT_EQ(failed.value.text, R"({"log":"secure","path":"/var/log/secure","content":""})");
  });
}

TEST_F(NodeJobs, SystemInfo) {
  if (!is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  run.on("uname", {"-r"}, {"6.1.0-test\n"});
  run.on("dnf", {"-q", "check-update"},
         {"\nkernel.x86_64   5.14.0-2   baseos\nopenssl.x86_64 1:3.0.7-6 baseos\n"
          "Obsoleting Packages\n grub2.x86_64 1:2.06 baseos\nnotapackage 1 2\n",
          "", 100});
  run.on("needs-restarting", {"-r"}, {"Reboot is required", "", 1});
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [&] {
    write("/etc/os-release", "PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"AlmaLinux 9.4 Seafoam\"\n");
    Output o = exec("system.info", "ignored");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text,
              R"({"os":"AlmaLinux 9.4 Seafoam","kernel":"6.1.0-test","updates":2,)"
              R"("update_packages":["kernel.x86_64 5.14.0-2","openssl.x86_64 1:3.0.7-6"],)"
              R"("reboot_required":true,"web_server":"nginx"})");
  });

  // Every probe failing: the job still succeeds.
  run.on("uname", {}, {"", "", 2});
  run.on("dnf", {}, {"", "boom", 1});
  run.on("needs-restarting", {}, {"", "", 0});
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [&] {
    Output o = exec("system.info", "");
    EXPECT_EQ(o.value.text,
              R"({"updates":0,"update_packages":[],"reboot_required":false,"web_server":"nginx"})");
  });
}

TEST_F(NodeJobs, Hostname) {
  if (!is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string previous = hostname::Current();
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [&] {
    write("/etc/hosts", "127.0.0.1 localhost\n");
    Output o = exec("node.hostname", R"({"hostname":"  Web1.Example.COM. ","ssl":true})");
    ASSERT_TRUE(o.ok()) << err(o);
    EXPECT_EQ(o.value.text, R"({"hostname":"web1.example.com","previous":")" + previous +
                                R"(","ssl":"skipped"})");
    EXPECT_THAT(run.argv_lines(), Contains("hostnamectl set-hostname web1.example.com"));
    std::ifstream hosts("/etc/hosts");
    std::string text((std::istreambuf_iterator<char>(hosts)), {});
    EXPECT_NE(text.find("web1.example.com"), std::string::npos) << text;

    Output bad = exec("node.hostname", R"({"hostname":"not a name"})");
    EXPECT_EQ(err(bad).rfind("hostname: ", 0), 0u) << err(bad);
  });
}

TEST_F(NodeJobs, FilesOpRoundTripThroughTheChild) {
  if (!is_root()) GTEST_SKIP() << "needs root (runs the child as the account)";
  ::chmod(dir.str().c_str(), 0755);
  const std::string home = dir.sub("home/bob");
  ASSERT_EQ(::mkdir(dir.sub("home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0750), 0);
  ASSERT_EQ(::chown(home.c_str(), 1001, 1001), 0);

  // The child runs as the account's login: the user database knows bob.
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}, .keep = {"/etc"}}, [&] {
    std::ofstream("/etc/passwd", std::ios::app) << "bob:x:1001:1001::" << home << ":/bin/sh\n";
    Output w = exec("files.op", R"({"owner":"bob","request":{"op":"write","path":"a.txt",)"
                                R"("content":"hi\n"}})");
    ASSERT_TRUE(w.ok()) << err(w);
    EXPECT_EQ(w.value.text, "{}");
    struct stat st {};
    ASSERT_EQ(::stat((home + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);

    Output r = exec("files.op", R"({"owner":"bob","request":{"op":"read","path":"a.txt"}})");
    ASSERT_TRUE(r.ok()) << err(r);
    EXPECT_EQ(boost::json::parse(r.value.text).at("content").as_string(), "hi\n");

    // A failed operation fails the job and still hands back the child's answer.
    Output missing = exec("files.op", R"({"owner":"bob","request":{"op":"read","path":"nope"}})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.value.text, R"({"error":")" + err(missing) + R"("})");
  });
}

// The node-settings, rebuild and web-server switch jobs on a node whose accounts never reach the
// web server (none, or ones refused before), so that nothing outside the test's store is touched.
class NodeSettingsJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
    ASSERT_TRUE(store->UpdateSettings([](model::NodeSettings& ns) {
      ns.web_server = "nginx";
      ns.shield_ai_bots = {"GPTBot"};
    }));
    node.emplace(env, *store);
    EXPECT_TRUE(Register(reg, node->deps).ok());
  }
  Output exec(std::string_view type, std::string_view payload) {
    return reg.Execute(base::Context::background(), type, payload);
  }
  static std::string err(const Output& o) { return o.error ? o.error->message() : ""; }

  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::optional<TestDeps> node;
  Registry reg;
};

TEST_F(NodeSettingsJobs, SettingsRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string settings, want;
  } cases[] = {
      {R"({"web_server":"apache"})", "web server changes must use webserver.switch"},
      {R"({"php_versions":["8.2","x"]})", validate::PHPVersion("x").error().message()},
      {R"({"default_php":"8"})", validate::PHPVersion("8").error().message()},
      {R"({"disable_functions":"exec\nsystem"})",
       validate::NoNewlines("disable_functions", "exec\nsystem").error().message()},
      {R"({"php_ini":{"Memory_limit":"1G"}})", "invalid php ini key \"Memory_limit\""},
      {R"({"php_ini":{"memory_limit":"1G\n"}})",
       validate::NoNewlines("php ini value", "1G\n").error().message()},
      {R"({"php_ini":{"open_basedir":"/"}})",
       "php.ini directive \"open_basedir\" is set by the system"},
      {R"({"php_ini":{"x.y":"a\"b"}})",
       "invalid value \"a\\\"b\" for x.y: no double quote, backslash or brace"},
      // A terminal escape would reach the rendered Apache and OpenLiteSpeed files.
      {R"({"php_ini":{"error_prepend_string":"\u001b[31m"}})",
       "invalid value \"\\x1b[31m\" for error_prepend_string: no control characters"},
      {R"({"disable_functions":"exec,\u001b[2J"})",
       "invalid disable_functions: no control characters"},
  };
  const model::NodeSettings before = store->Settings();
  for (const auto& c : cases) {
    auto o = exec("node.settings", R"({"settings":)" + c.settings + "}");
    EXPECT_EQ(err(o), c.want) << c.settings;
    EXPECT_EQ(store->Settings(), before) << c.settings;
  }
}

TEST_F(NodeSettingsJobs, SettingsKeepWhatOtherJobsOwn) {
  auto o = exec("node.settings",
                R"({"settings":{"web_server":"","cage":true,"shield":true,"default_php":"8.2",)"
                R"("php_ini":{"memory_limit":"256M"}}})");
  ASSERT_EQ(err(o), "");
  EXPECT_EQ(o.value.text, R"({"rebuilt_accounts":0,"errors":[]})");
  model::NodeSettings s = store->Settings();
  EXPECT_EQ(s.web_server, "nginx");
  EXPECT_FALSE(s.cage);
  EXPECT_FALSE(s.shield);
  EXPECT_EQ(s.default_php, "8.2");
  EXPECT_EQ(s.shield_ai_bots, std::vector<std::string>{"GPTBot"});  // absent: kept

  ASSERT_EQ(
      err(exec("node.settings", R"({"settings":{"web_server":"nginx","shield_ai_bots":[]}})")), "");
  EXPECT_TRUE(store->Settings().shield_ai_bots.empty());  // given: taken
  EXPECT_EQ(store->Settings().default_php, "");
}

// Jobs that change different fields at the same time (the local API runs them without the
// runner's locks) both keep their change. The large payload keeps node.settings busy for a while;
// the mail job stores its settings at several points of that time.
TEST_F(NodeSettingsJobs, ConcurrentSettingsChangesBothStay) {
  std::string ini;
  for (int i = 0; i < 50000; ++i) ini += fmt::format(R"("k{}":"v",)", i);
  ini.pop_back();
  for (int delay_ms : {0, 10, 20, 40, 60, 80, 120}) {
    SCOPED_TRACE(delay_ms);
    Output mail;
    std::jthread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      mail = exec(
          "mail.configure",
          fmt::format(R"({{"settings":{{"hourly_limit":{},"max_message_mb":50}}}})", delay_ms + 1));
    });
    auto settings = exec("node.settings", fmt::format(R"({{"settings":{{"disable_functions":"f{}",)"
                                                      R"("php_ini":{{{}}}}}}})",
                                                      delay_ms, ini));
    other.join();
    ASSERT_EQ(err(settings), "");
    ASSERT_EQ(err(mail), "");
    const model::NodeSettings s = store->Settings();
    EXPECT_EQ(s.disable_functions, fmt::format("f{}", delay_ms));
    ASSERT_TRUE(s.mail.has_value());
    EXPECT_EQ(s.mail->hourly_limit, delay_ms + 1);
  }
}

TEST_F(NodeSettingsJobs, RebuildAndSwitch) {
  EXPECT_EQ(exec("node.rebuild", "not json").value.text, R"({"rebuilt_accounts":0})");

  // Dry run: the plan, nothing changed.
  auto dry = exec("webserver.switch", R"({"to":"openlitespeed","dry_run":true})");
  ASSERT_EQ(err(dry), "");
  EXPECT_EQ(dry.value.text,
            R"({"from":"nginx","to":"openlitespeed","stop_service":"nginx","start_service":"lsws",)"
            R"("accounts":0,"sites":0,"remove_old_configs":true,"php_mode_change":true,)"
            R"("web_group_change":true,"new_web_group":"nobody"})");
  EXPECT_EQ(store->Settings().web_server, "nginx");
  EXPECT_TRUE(run.calls().empty());

  auto same = exec("webserver.switch", R"({"to":"nginx"})");
  EXPECT_EQ(err(same), "already running nginx");
  EXPECT_NE(same.value.text.find(R"("from":"nginx","to":"nginx")"), std::string::npos);
  EXPECT_EQ(err(exec("webserver.switch", R"({"to":"caddy"})")), "unknown web server \"caddy\"");

  // Accounts refused before the web server: the job fails and names each.
  for (auto user : {"bob", "sue"}) {
    ASSERT_TRUE(store->PutAccount({.username = user, .php_version = "9"}));
  }
  auto failed = exec("node.rebuild", "");
  EXPECT_EQ(err(failed), "2 accounts failed to rebuild");
  const std::string bad = validate::PHPVersion("9").error().message();
  boost::json::object want{{"errors", {"bob: " + bad, "sue: " + bad}}};
  EXPECT_EQ(failed.value.text, boost::json::serialize(want));
  EXPECT_TRUE(run.calls().empty());
}

}  // namespace
}  // namespace quillmar::catalogue

// The test binary is also the file manager's child: files.op starts /proc/self/exe as
// "fileop HOME".
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "fileop") {
    quillmar::files::ChildMain(argv[2], std::cin, std::cout);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
