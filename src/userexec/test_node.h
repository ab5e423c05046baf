// For the tests of the packages that run programs as an account: a private node with the built
// cage launcher and real accounts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/model.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/tempdir.h"

namespace quillmar::userexec::testing {

struct TestAccount {
  std::string name;
  int uid = 0;
  bool caged = false;
  // The number of the account's own group; 0: the same as uid.
  int gid = 0;
  int Group() const { return gid != 0 ? gid : uid; }
};

inline model::Account AccountOf(const TestAccount& a) {
  return model::Account{
      .username = a.name, .uid = a.uid, .home = "/home/" + a.name, .caged = a.caged};
}

inline std::string BuiltLauncher() {
  namespace fs = std::filesystem;
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

// Runs body in a private mount namespace over a copy of /etc and fresh /home, /run, /var/lib and
// /usr/local: the built launcher installed set-user-id root, each account made (its own group,
// shell /bin/bash, home 0711 with tmp 01777) and the caged ones in /etc/quillmar/cage.json. The
// accounts are made in their order, each group just before its user.
inline void WithNode(const std::vector<TestAccount>& accounts, const std::function<void()>& body) {
  namespace fs = std::filesystem;
  using quillmar::testing::must_run;
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string built = BuiltLauncher();
  if (!fs::exists(built)) GTEST_SKIP() << "the launcher is not built: " << built;
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/run", "/var/lib", "/usr/local"}, .keep = {"/etc"}}, [&] {
        fs::create_directories("/usr/local/sbin");
        fs::copy_file(built, "/usr/local/sbin/quillmar-cage");
        ASSERT_EQ(::chmod("/usr/local/sbin/quillmar-cage", 04755), 0);
        std::string users;
        for (const auto& a : accounts) {
          const std::string id = std::to_string(a.uid);
          const std::string gid = std::to_string(a.Group());
          const std::string home = "/home/" + a.name;
          if (!must_run({"/usr/sbin/groupadd", "-g", gid, a.name}) ||
              !must_run({"/usr/sbin/useradd", "-M", "-u", id, "-g", gid, "-d", home, "-s",
                         "/bin/bash", "-p", "*", a.name})) {
            return;
          }
          for (auto [dir, mode] : {std::pair{home, 0711}, {home + "/tmp", 01777}}) {
            fs::create_directories(dir);
            ASSERT_EQ(::chown(dir.c_str(), a.uid, a.Group()), 0);
            ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
          }
          if (a.caged) {
            if (!users.empty()) users += ",\n";
            users += fmt::format(
                R"(    "{0}": {{"uid": {1}, "gid": {3}, "home": "{2}", "shell": true}})", a.name,
                a.uid, home, a.Group());
          }
        }
        fs::create_directories("/etc/quillmar");
        std::ofstream("/etc/quillmar/cage.json") << "{\n  \"users\": {\n" << users << "\n  }\n}\n";
        ASSERT_EQ(::chmod("/etc/quillmar/cage.json", 0600), 0);
        body();
      });
}

}  // namespace quillmar::userexec::testing
