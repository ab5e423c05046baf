// Test helpers of the php package: a private mount namespace with empty /etc, /run, /home,
// /var/opt, /var/log and /usr/local/sbin (the user database and PHP's own configuration kept), and
// an account "alice" (uid kUID, free on this machine) known to the user database there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "model/model.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::php::testns {

inline const int kUID = testing::free_id();

inline bool have(const char* program) {
  return ::access(program, X_OK) == 0;
}

// Runs body in the namespace; false (and a skip) when the test cannot run here.
inline bool InPHPNamespace(const std::function<void()>& body) {
  return testing::InMountNamespace(
      {.tmpfs = {"/etc", "/run", "/home", "/var/opt", "/var/log", "/usr/local/sbin"},
       .keep = {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/php"}},
      [&] {
        const std::string id = std::to_string(kUID);
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << "alice:x:" << id << ":" << id << "::/home/alice:/bin/sh\n";
        std::ofstream(std::string("/etc/group"), std::ios::app) << "alice:x:" << id << ":\n";
        ::mkdir("/home/alice", 0711);
        for (const char* d : {"/home/alice/logs", "/home/alice/tmp", "/home/alice/public_html"}) {
          ::mkdir(d, 0755);
          (void)::chown(d, kUID, kUID);
        }
        (void)::chown("/home/alice", kUID, kUID);
        body();
      });
}

inline model::Account Alice() {
  model::Account a;
  a.username = "alice";
  a.uid = kUID;
  a.home = "/home/alice";
  a.php_version = "8.2";
  return a;
}

}  // namespace quillmar::php::testns
