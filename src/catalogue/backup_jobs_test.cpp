// The backup jobs through the registry: a real run over the node's accounts to a local
// destination with restic, rclone and tar, the listings of its restore points, and refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "backup/backup.h"
#include "catalogue/catalogue_internal.h"
#include "catalogue/test_deps.h"
#include "execx/spawn.h"
#include "state/store.h"
#include "testing/ids.h"
#include "testing/mariadb_server.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kDest = R"({"type":"local","repo_pass":"pw","path":"/var/backups/n"})";

TEST(BackupJobs, RunListIndexAccounts) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  // The account-requested backup dumps the account's databases: a private server, and the
  // machine's own socket hidden so that nothing reaches a server the host may run.
  auto* server = quillmar::testing::MariaDBServer::Shared();
  if (server == nullptr) GTEST_SKIP() << quillmar::testing::MariaDBServer::SkipReason();
  // A restore gives the account's folders the groups its sync gives them.
  const int web = quillmar::testing::free_id();
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/var/lib/quillmar", "/home", "/var/backups", "/run/mysqld"},
       .groups = {{"alice", 4999}, {"nginx", web}}},
      [&] {
        quillmar::testing::TempDir tmp;
        execx::OS os;
        sys::Env env(os);
        auto store = state::Store::Open(env, tmp.sub("state.json"));
        ASSERT_TRUE(store.ok()) << store.error().message();
        ASSERT_TRUE((*store)->UpdateSettings([](auto& s) { s.web_server = "nginx"; }).ok());
        for (const char* name : {"alice", "bob", "quillmarpma"}) {
          model::Account a{.username = name, .uid = 4999, .home = std::string("/home/") + name};
          a.sites = {{.domain = std::string(name) + ".example"}};
          ASSERT_TRUE((*store)->PutAccount(a).ok());
          std::filesystem::create_directories(std::string("/home/") + name + "/public_html");
          std::ofstream(std::string("/home/") + name + "/public_html/index.html") << name;
        }
        TestDeps td(env, **store);
        td.peers.db.DefaultsFile = server->DefaultsFile();
        backup::Manager bk(env, &td.peers.db);
        td.deps.Backup = &bk;
        Registry reg;
        internal::registerBackup(reg, td.deps);
        auto exec = [&](std::string_view type, const std::string& payload) {
          return reg.Execute(base::Context::background(), type, payload);
        };

        Output run = exec("backup.run", fmt::format(R"({{"dest":{},"type":"full",
            "accounts":["alice","quillmarpma","ghost"],"tag":"nightly","skip":["databases","email"],
            "retention":{{"last":2}},"manifests":{{"alice":{{"primary_domain":"shop.example"}}}},
            "locked":{{"alice":["abcd"]}},"low":true}})",
                                                    kDest));
        ASSERT_TRUE(run.ok()) << run.error->message();
        auto answer = boost::json::parse(run.value.text).as_object();
        EXPECT_EQ(answer["backed_up"], 1);
        EXPECT_EQ(answer["failed"], 0);
        auto& results = answer["results"].as_array();
        ASSERT_EQ(results.size(), 1u);
        auto& rec = results[0].as_object();
        std::vector<std::string> keys;
        for (const auto& kv : rec) keys.emplace_back(kv.key());
        EXPECT_THAT(keys, ElementsAre("account", "archive", "bytes", "databases", "format",
                                      "points", "type"));
        const std::string archive(rec["archive"].as_string());
        EXPECT_EQ(rec["points"].as_array().size(), 1u);
        EXPECT_EQ(rec["points"].as_array()[0].as_object()["id"].as_string(), archive);
        // The packager wrote the account in the layout with the controller's manifest.
        auto members = os.Run(base::Context::background(),
                              {.Name = "tar",
                               .Args = {"xzOf", "/var/backups/n/fulls/alice/" + archive,
                                        "cpmove-alice/quillmar/manifest.json"}});
        ASSERT_TRUE(members.ok());
        EXPECT_EQ(members.value.Stdout, R"({"primary_domain":"shop.example"})");

        Output manifest =
            exec("backup.manifest",
                 fmt::format(R"({{"dest":{},"owner":"alice","kind":"full","id":"{}"}})", kDest,
                             archive));
        ASSERT_TRUE(manifest.ok()) << manifest.error->message();
        EXPECT_EQ(manifest.value.text, R"({"manifest":{"primary_domain":"shop.example"}})");

        // The archive restored into the live home as the account: what the point lacks goes,
        // except the mail the run skipped.
        for (const char* f : {"public_html/stale.html", "mail/cur/1"}) {
          std::filesystem::create_directories(
              std::filesystem::path("/home/alice/" + std::string(f)).parent_path());
          std::ofstream("/home/alice/" + std::string(f)) << "live";
        }
        std::ofstream("/home/alice/public_html/index.html") << "changed";
        for (const auto& e : std::filesystem::recursive_directory_iterator("/home/alice")) {
          ::lchown(e.path().c_str(), 4999, 4999);
        }
        ::lchown("/home/alice", 4999, 4999);
        Output restored = exec("backup.restore", fmt::format(R"({{"dest":{},"owner":"alice",
            "kind":"full","id":"{}","files":true,"exact":true}})",
                                                             kDest, archive));
        ASSERT_TRUE(restored.ok()) << restored.error->message();
        EXPECT_EQ(restored.value.text, R"({"files":1})");
        EXPECT_EQ(testing::read_file("/home/alice/public_html/index.html"), "alice");
        EXPECT_FALSE(std::filesystem::exists("/home/alice/public_html/stale.html"));
        EXPECT_EQ(testing::read_file("/home/alice/mail/cur/1"), "live");

        Output list = exec("backup.list", fmt::format(R"({{"dest":{},"owner":"alice"}})", kDest));
        ASSERT_TRUE(list.ok());
        EXPECT_THAT(list.value.text, HasSubstr(archive));
        Output index = exec("backup.index", fmt::format(R"({{"dest":{}}})", kDest));
        ASSERT_TRUE(index.ok()) << index.error->message();
        EXPECT_THAT(index.value.text, HasSubstr("\"user\":\"alice\""));
        Output accounts = exec("backup.accounts", fmt::format(R"({{"dest":{}}})", kDest));
        ASSERT_TRUE(accounts.ok());
        EXPECT_EQ(accounts.value.text, R"({"accounts":["alice"]})");

        // A backup the account asks for lands in its own ~/backups; the three newest stay, and
        // links and other files are never touched.
        std::filesystem::create_directories("/home/alice/backups");
        for (int i = 0; i < 4; ++i) {
          const std::string old =
              fmt::format("/home/alice/backups/backup-1.{}.2020_00-00-00_alice.tar.gz", i + 1);
          std::ofstream(old) << "x";
          const struct timespec t[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 0}};
          ::utimensat(AT_FDCWD, old.c_str(), t, 0);
        }
        std::ofstream("/home/alice/backups/notes.txt") << "mine";
        std::ofstream("/home/alice/backups/mine.tar.gz") << "the account's own";
        std::filesystem::create_symlink("/etc/passwd", "/home/alice/backups/link.tar.gz");
        Output od =
            exec("backup.ondemand", R"({"owner":"alice","manifest":{"primary_domain":"a"}})");
        ASSERT_TRUE(od.ok()) << od.error->message();
        auto made = boost::json::parse(od.value.text).as_object();
        const std::string file(made["file"].as_string());
        EXPECT_EQ(made["path"].as_string(), "backups/" + file);
        struct stat st {};
        ASSERT_EQ(::stat(("/home/alice/backups/" + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4999u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(made["size"].as_int64(), st.st_size);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator("/home/alice/backups")) {
          left.push_back(e.path().filename());
        }
        std::sort(left.begin(), left.end());
        EXPECT_THAT(left, ElementsAre("backup-1.3.2020_00-00-00_alice.tar.gz",
                                      "backup-1.4.2020_00-00-00_alice.tar.gz", file, "link.tar.gz",
                                      "mine.tar.gz", "notes.txt"));
        Output chunk = exec("backup.download",
                            fmt::format(R"({{"owner":"alice","file":"{}","length":2}})", file));
        ASSERT_TRUE(chunk.ok()) << chunk.error->message();
        EXPECT_THAT(chunk.value.text, HasSubstr(R"("content":"H4s=","eof":false)"));  // gzip magic

        // bob's ~/backups is a link: nothing is written through it, nothing read.
        std::filesystem::create_directories("/home/bob/elsewhere");
        std::filesystem::create_directory_symlink("/home/bob/elsewhere", "/home/bob/backups");
        std::ofstream("/home/bob/elsewhere/backup-1.3.2020_00-00-00_bob.tar.gz") << "x";

        struct Case {
          std::string type, payload, want;
        };
        const std::vector<Case> cases = {
            {"backup.run", fmt::format(R"({{"dest":{},"type":"full","excludes":["../x"]}})", kDest),
             "all 2 account backups failed"},
            {"backup.run", R"({"dest":{"type":"ftp"},"skip":["databases"]})",
             "all 2 account backups failed"},
            {"backup.run", R"({"dest":{},"keep":1})",
             "invalid payload: json: unknown field \"keep\""},
            {"backup.list", fmt::format(R"({{"dest":{},"owner":"../x"}})", kDest),
             "invalid username \"../x\": 2-16 chars, lowercase letters and digits, must start with "
             "a letter"},
            {"backup.browse",
             fmt::format(R"({{"dest":{},"owner":"alice","id":"{}","path":""}})", kDest, archive),
             "folders can only be browsed in incremental restore points"},
            {"backup.manifest",
             fmt::format(R"({{"dest":{},"owner":"alice","kind":"full","id":"../x.tar.gz"}})",
                         kDest),
             "invalid archive id"},
            {"backup.restore", R"({"owner":"ghost","files":true})",
             "account ghost is not on this node"},
            {"backup.restore", R"({"owner":"alice","id":"1a2b"})", "nothing selected to restore"},
            {"backup.ondemand", R"({"owner":"bob"})",
             "open backups directory safely: not a directory"},
            {"backup.ondemand", R"({"owner":"ghost"})", "account ghost is not on this node"},
            {"backup.download", R"({"owner":"bob","file":"backup-1.3.2020_00-00-00_bob.tar.gz"})",
             "archive not found"},
            {"backup.download", R"({"owner":"alice","file":"mine.tar.gz","offset":-1})",
             "invalid archive offset"},
            {"backup.download", R"({"owner":"alice","file":"../x.tar.gz"})",
             "invalid archive name"},
            {"backup.index", R"({"dest":{"type":"local","path":"/etc"}})",
             "local destination path must be under one of /backup, /backups, /srv, /mnt, /media, "
             "/data, /var/backups"},
        };
        for (const Case& c : cases) {
          Output o = exec(c.type, c.payload);
          ASSERT_FALSE(o.ok()) << c.payload;
          EXPECT_EQ(o.error->message(), c.want) << c.payload;
        }
        // Every account failed: the records still come with the job's error, each with its
        // account's reason.
        Output failed = exec("backup.run", R"({"dest":{"type":"local","repo_pass":"pw",
            "path":"/home/nope"},"accounts":["alice"]})");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error->message(), "all 1 account backups failed");
        EXPECT_EQ(failed.value.text,
                  R"({"backed_up":0,"failed":1,"results":[{"account":"alice","error":)"
                  R"("local destination path must be under one of /backup, /backups, /srv, )"
                  R"(/mnt, /media, /data, /var/backups"}]})");

        Output none =
            exec("backup.accounts", R"({"dest":{"type":"local","path":"/var/backups/e"}})");
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(none.value.text, R"({"accounts":null})");
      });
}

// A restore ends with the account's folders as its sync leaves them: the sites it brought back
// (removed document roots, one inside another and one at the top of the home) are served by an
// nginx whose workers are neither root nor the account, and a document root the restore names
// comes back in the web server's group, closed to other accounts.
TEST(BackupJobs, RestoredSitesAreServedAndClosedToOthers) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  const int uid = quillmar::testing::free_id();
  const int web = quillmar::testing::free_id();
  const int other = quillmar::testing::free_id();
  quillmar::testing::InNetNamespace([&] {
    quillmar::testing::InMountNamespace(
        {.tmpfs = {"/var/lib/quillmar", "/home", "/var/backups"},
         .groups = {{"ph", uid}, {"nginx", web}}},
        [&] {
          quillmar::testing::TempDir tmp;
          execx::OS os;
          sys::Env env(os);
          auto ctx = base::Context::background();
          auto store = state::Store::Open(env, tmp.sub("state.json"));
          ASSERT_TRUE(store.ok()) << store.error().message();
          ASSERT_TRUE((*store)->UpdateSettings([](auto& s) { s.web_server = "nginx"; }).ok());
          const std::string home = "/home/ph";
          model::Account a{.username = "ph", .uid = uid, .home = home};
          a.sites = {{.domain = "ph.test"},
                     {.domain = "inner.ph.test", .docroot = "public_html/inner"},
                     {.domain = "shop.test", .docroot = "shop"}};
          ASSERT_TRUE((*store)->PutAccount(a).ok());
          for (const auto& [rel, text] : {std::pair{"public_html/index.html", "main"},
                                          {"public_html/wp-config.php", "password=AAAA"},
                                          {"public_html/inner/index.html", "inner"},
                                          {"shop/index.html", "shop"}}) {
            std::filesystem::create_directories(
                std::filesystem::path(home + "/" + rel).parent_path());
            std::ofstream(home + "/" + rel) << text;
          }
          ::chmod((home + "/public_html/wp-config.php").c_str(), 0644);
          for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
            ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
          }
          // As the account's sync leaves them.
          ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
          ASSERT_EQ(::chmod(home.c_str(), 0711), 0);
          for (const char* root : {"/public_html", "/public_html/inner", "/shop"}) {
            ASSERT_EQ(::chown((home + root).c_str(), uid, web), 0);
            ASSERT_EQ(::chmod((home + root).c_str(), 0750), 0);
          }
          TestDeps td(env, **store);
          backup::Manager bk(env, &td.peers.db);
          td.deps.Backup = &bk;
          Registry reg;
          internal::registerBackup(reg, td.deps);
          auto exec = [&](std::string_view type, const std::string& payload) {
            return reg.Execute(ctx, type, payload);
          };

          std::ofstream(tmp.sub("nginx.conf")) << fmt::format(R"(
user nobody nginx;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{ listen 127.0.0.1:8080; server_name ph.test; root {1}/public_html; }}
  server {{ listen 127.0.0.1:8080; server_name inner.ph.test; root {1}/public_html/inner; }}
  server {{ listen 127.0.0.1:8080; server_name shop.test; root {1}/shop; }}
}}
)",
                                                              tmp.str(), home);
          auto nginx = execx::Process::Start(
              {.Path = "/usr/sbin/nginx",
               .Argv = {"nginx", "-p", tmp.str() + "/", "-c", tmp.sub("nginx.conf"), "-e",
                        tmp.sub("error.log"), "-g", "daemon off;"}});
          ASSERT_TRUE(nginx.ok()) << nginx.error().message();
          auto fetch = [&](const std::string& host) {
            auto r = os.Run(ctx, {.Name = "curl",
                                  .Args = {"-s", "-w", " %{http_code}", "-H", "Host: " + host,
                                           "http://127.0.0.1:8080/"}});
            return r.value.Stdout;
          };
          auto served = [&] {
            return fetch("ph.test") + "|" + fetch("inner.ph.test") + "|" + fetch("shop.test");
          };
          const std::string all_up = "main 200|inner 200|shop 200";
          for (int i = 0; i < 200 && served() != all_up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ASSERT_EQ(served(), all_up);

          std::vector<std::pair<std::string, std::string>> points;
          for (const char* type : {"incremental", "full"}) {
            Output run = exec("backup.run", fmt::format(R"({{"dest":{},"type":"{}",
                "accounts":["ph"],"skip":["databases","email"]}})",
                                                        kDest, type));
            ASSERT_TRUE(run.ok()) << run.error->message();
            auto rec = boost::json::parse(run.value.text).at("results").at(0).as_object();
            const char* key = std::string_view(type) == "full" ? "archive" : "snapshot";
            ASSERT_TRUE(rec.contains(key)) << run.value.text;
            points.emplace_back(type, rec.at(key).as_string());
          }
          auto restore = [&](const std::string& kind, const std::string& id,
                             const std::string& more) {
            return exec("backup.restore",
                        fmt::format(R"({{"dest":{},"owner":"ph","kind":"{}","id":"{}",)"
                                    R"("files":true{}}})",
                                    kDest, kind, id, more));
          };
          auto attrs = [&](const std::string& rel) {
            struct stat st {};
            if (::stat((home + "/" + rel).c_str(), &st) != 0) return std::string("missing");
            return fmt::format("{:o} {}", st.st_mode & 07777,
                               st.st_gid == static_cast<gid_t>(web) ? "web" : "not web");
          };
          for (const auto& [kind, id] : points) {
            for (const std::string more : {"", R"(,"exact":true)"}) {
              SCOPED_TRACE(kind + more);
              std::filesystem::remove_all(home + "/public_html/inner");
              std::filesystem::remove_all(home + "/shop");
              Output whole = restore(kind, id, more);
              ASSERT_TRUE(whole.ok()) << whole.error->message();
              EXPECT_EQ(whole.value.text, R"({"files":1})");
              EXPECT_EQ(served(), all_up);
              EXPECT_EQ(attrs("public_html/inner"), "750 web");
              EXPECT_EQ(attrs("shop"), "750 web");
            }
            SCOPED_TRACE(kind);
            // The document root named by the restore, removed and there.
            for (bool removed : {true, false}) {
              if (removed) std::filesystem::remove_all(home + "/public_html");
              Output path = restore(kind, id, R"(,"paths":["public_html"])");
              ASSERT_TRUE(path.ok()) << path.error->message();
              EXPECT_EQ(served(), all_up);
              EXPECT_EQ(attrs("public_html"), "750 web");
              auto peek = os.Run(ctx, {.Name = "cat",
                                       .Args = {home + "/public_html/wp-config.php"},
                                       .UID = other,
                                       .GID = other});
              EXPECT_FALSE(peek.ok()) << "another account reads " << peek.value.Stdout;
            }
          }
        });
  });
}

}  // namespace
}  // namespace quillmar::catalogue
