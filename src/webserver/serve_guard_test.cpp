// What one account may reach of another through the real nginx, and directories that ask for a
// password: two accounts' homes on a test node in private namespaces, the account's sites
// rendered by the nginx driver in front of its PHP-FPM pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "execx/spawn.h"
#include "php/php.h"
#include "testing/ids.h"
#include "testing/recording_runner.h"
#include "webserver/internal.h"
#include "webserver/nginx.h"
#include "webserver/test_support.h"

namespace quillmar::webserver {
namespace {

namespace fs = std::filesystem;
using testsupport::fetch;
using testsupport::writeFile;

const int kAmy = testing::free_id();
const int kBen = testing::free_id();
const int kGuardWebGID = testing::free_id();

// A directory owned by uid with the group gid and mode.
void makeDir(const std::string& path, int uid, int gid, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A symbolic link made by the account uid.
void makeLink(const std::string& target, const std::string& path, int uid) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

TEST(ServeGuard, OtherAccountsLinksAndProtectedDirectories) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for private namespaces";
  if (auto p = testsupport::missingProgram(
          {"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/bin/curl", "/usr/sbin/ip"});
      !p.empty()) {
    GTEST_SKIP() << p << " is not installed";
  }
  testsupport::onTestNode([] {
    [&] {
      testsupport::loopbackUp();
      testsupport::addUsers({{"amy", kAmy}, {"ben", kBen}}, {{"nginx", kGuardWebGID}});
      if (::testing::Test::HasFatalFailure()) return;

      // ben's site holds his database password; amy's public_html links to it, and her second
      // site's document root is a link to his whole document root.
      makeDir("/home/ben", kBen, kBen, 0711);
      makeDir("/home/ben/public_html", kBen, kGuardWebGID, 0750);
      writeFile("/home/ben/public_html/wp-config.php", "define('DB_PASSWORD', 'ben-secret');\n",
                kBen);
      writeFile("/home/ben/public_html/readme.txt", "ben readme\n", kBen);

      makeDir("/home/amy", kAmy, kAmy, 0711);
      for (auto d : {"logs", "tmp"}) makeDir(std::string("/home/amy/") + d, kAmy, kAmy, 0700);
      makeDir("/home/amy/public_html", kAmy, kGuardWebGID, 0750);
      writeFile("/home/amy/public_html/index.html", "amy home\n", kAmy);
      writeFile("/home/amy/notes.txt", "amy notes\n", kAmy);
      makeLink("/home/amy/notes.txt", "/home/amy/public_html/mine.txt", kAmy);
      makeLink("/home/ben/public_html/wp-config.php", "/home/amy/public_html/steal.txt", kAmy);
      makeLink("/home/ben/public_html", "/home/amy/linked", kAmy);

      // Protected: public_html/members (with PHP inside it) and the whole of private, in which
      // the third site's document root lies.
      writeFile("/home/amy/public_html/members/index.html", "members only\n", kAmy);
      writeFile("/home/amy/public_html/members/page.php", "<?php echo 'php in members', \"\\n\";\n",
                kAmy);
      writeFile("/home/amy/public_html/members/.hidden", "hidden\n", kAmy);
      writeFile("/home/amy/private/site/index.html", "private site\n", kAmy);
      const std::string passwd = "amy:{SHA}t6h1/B6iKLkGEEG3zsS9PFKrPOM=\n";  // letmein
      for (auto d : {".htpasswds", ".htpasswds/public_html", ".htpasswds/public_html/members",
                     ".htpasswds/private"}) {
        makeDir(std::string("/home/amy/") + d, kAmy, kGuardWebGID, 0750);
      }
      for (auto f : {"/home/amy/.htpasswds/public_html/members/passwd",
                     "/home/amy/.htpasswds/private/passwd"}) {
        writeFile(f, passwd, kAmy);
        ASSERT_EQ(::chown(f, kAmy, kGuardWebGID), 0);
        ASSERT_EQ(::chmod(f, 0640), 0);
      }
      writeFile(std::string(internal::kAcmeRoot) + "/.well-known/acme-challenge/tok", "token\n");

      model::Account amy{.username = "amy", .uid = kAmy, .home = "/home/amy", .php_version = "8.2"};
      amy.sites = {{.domain = "one.test"},
                   {.domain = "two.test", .docroot = "linked"},
                   {.domain = "three.test", .docroot = "private/site"}};
      model::NodeSettings settings{.shield = false};

      execx::OS os;
      sys::Env os_env(os);
      Nginx probe(os_env, DefaultSources());
      auto fpm = testsupport::startPool(amy, probe.WebGroup(), settings);
      ASSERT_TRUE(fpm) << fpm.error().message();
      testsupport::moveNginxPid();

      testing::RecordingRunner run;
      run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
      testsupport::SignalledUnits units;
      run.on_call([&](const execx::Cmd& c) { return units.answer(c); });
      sys::Env env(run);
      Nginx nginx(env, DefaultSources());
      auto ctx = base::Context::background();
      internal::forgetNginxVersion();
      auto applied = Apply(ctx, nginx, env, {amy}, false, amy, settings);
      ASSERT_TRUE(applied) << applied.error().message();
      auto server = testsupport::startNginx();
      ASSERT_TRUE(server) << server.error().message();
      units.nginx = server->Pid();
      const std::vector<std::string> three = {"--resolve", "three.test:80:127.0.0.1"};
      const std::vector<std::string> login = {"-u", "amy:letmein"};
      auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
      };

      EXPECT_NE(fetch("http://one.test/", "amy home").find("\r\n\r\namy home\n"),
                std::string::npos);
      // The account's own link is followed.
      EXPECT_NE(fetch("http://one.test/mine.txt", "amy notes").find("\r\n\r\namy notes\n"),
                std::string::npos);
      // Links to another account's files are not, neither inside the document root nor as the
      // document root itself.
      for (const std::string url : {"http://one.test/steal.txt", "http://two.test/readme.txt"}) {
        std::string got = fetch(url, "HTTP/1.1 40");
        EXPECT_EQ(got.find("ben-secret"), std::string::npos) << url << "\n" << got;
        EXPECT_EQ(got.find("ben readme"), std::string::npos) << url << "\n" << got;
        EXPECT_TRUE(statusLine(got) == "HTTP/1.1 403 Forbidden" ||
                    statusLine(got) == "HTTP/1.1 404 Not Found")
            << url << "\n"
            << got;
      }

      // A protected directory: 401 without the password or with a wrong one, its pages and its
      // PHP with it; hidden files stay hidden; the rest of the site stays open.
      for (const std::string url :
           {"http://one.test/members/", "http://one.test/members/index.html",
            "http://one.test/members/page.php", "http://one.test//members/page.php"}) {
        EXPECT_EQ(statusLine(fetch(url, "HTTP/1.1 401")), "HTTP/1.1 401 Unauthorized") << url;
        EXPECT_EQ(statusLine(fetch(url, "HTTP/1.1 401", {"-u", "amy:wrong"})),
                  "HTTP/1.1 401 Unauthorized")
            << url;
      }
      EXPECT_NE(fetch("http://one.test/members/", "members only", login).find("\r\n\r\nmembers "),
                std::string::npos);
      std::string php = fetch("http://one.test/members/page.php", "php in members", login);
      EXPECT_NE(php.find("\r\n\r\nphp in members\n"), std::string::npos)
          << php << testing::read_file("/run/quillmar-test/fpm.log");
      EXPECT_EQ(statusLine(fetch("http://one.test/members/.hidden", "HTTP/1.1 403", login)),
                "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(fetch("http://one.test/members", "HTTP/1.1 30").find("members only"),
                std::string::npos);

      // A password file above a document root guards the whole site, but not the ACME answers.
      EXPECT_EQ(statusLine(fetch("http://three.test/", "HTTP/1.1 401", three)),
                "HTTP/1.1 401 Unauthorized");
      EXPECT_NE(
          fetch("http://three.test/", "private site", with(three, login)).find("private site"),
          std::string::npos);
      EXPECT_NE(fetch("http://three.test/.well-known/acme-challenge/tok", "token", three)
                    .find("\r\n\r\ntoken\n"),
                std::string::npos);

      // Without its password file, and rendered again, the directory is open.
      fs::remove("/home/amy/.htpasswds/public_html/members/passwd");
      ASSERT_TRUE(Apply(ctx, nginx, env, {amy}, false, amy, settings));
      EXPECT_NE(fetch("http://one.test/members/", "members only").find("\r\n\r\nmembers only\n"),
                std::string::npos);

      testsupport::stopServer(*server, SIGQUIT);
      testsupport::stopServer(*fpm, SIGQUIT);
    }();
  });
}

}  // namespace
}  // namespace quillmar::webserver
