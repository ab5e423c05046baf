// Test support: the system account's sync without the accounts manager. Sync makes the home
// (0711) and its public_html (0750) and tmp (0700) owned by the given id when they are missing,
// gives public_html to web_gid when one is set, stores the record with that home and uid, and
// remembers every record it was given.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pma/pma.h"
#include "state/store.h"

namespace quillmar::testing {

class FakeSystemAccount final : public pma::SystemAccount {
 public:
  FakeSystemAccount(state::Store& store, int uid, std::string home_base = "/home")
      : store_(store), uid_(uid), home_base_(std::move(home_base)) {}

  base::Result<model::Account> Sync(const base::Context&, model::Account acct) override {
    synced.push_back(acct);
    acct.uid = uid_;
    acct.home = home_base_ + "/" + acct.username;
    for (auto [dir, mode] : {std::pair{acct.home, 0711},
                             {acct.home + "/public_html", 0750},
                             {acct.home + "/tmp", 0700}}) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0) continue;
      if (::mkdir(dir.c_str(), mode) != 0 || ::chmod(dir.c_str(), mode) != 0 ||
          ::chown(dir.c_str(), uid_, uid_) != 0) {
        return base::Error::os("mkdir", dir, errno);
      }
    }
    // As the accounts manager does: the site folder belongs to the web server's group.
    if (web_gid >= 0) {
      const std::string pub = acct.home + "/public_html";
      if (::chown(pub.c_str(), uid_, web_gid) != 0 || ::chmod(pub.c_str(), 0750) != 0) {
        return base::Error::os("chown", pub, errno);
      }
    }
    QM_CHECK(store_.PutAccount(acct));
    return acct;
  }

  std::vector<model::Account> synced;
  // The web server's group; below zero the site folder keeps the account's group.
  int web_gid = -1;

 private:
  state::Store& store_;
  int uid_;
  std::string home_base_;
};

}  // namespace quillmar::testing
