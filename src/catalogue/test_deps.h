// For the catalogue's tests: the dependencies of a test node, with its managers on the test's own
// environment and store, as the agent builds them.
#pragma once

#include <string>
#include <utility>

#include "accounts/accounts.h"
#include "apps/apps.h"
#include "catalogue/catalogue.h"
#include "config/config.h"
#include "runtimes/runtimes.h"
#include "state/store.h"
#include "sys/sys.h"
#include "system/system.h"

namespace quillmar::catalogue {

// Points deps at the accounts manager and at the peer managers it holds.
inline void useAccounts(Deps& deps, accounts::Manager& mgr) {
  deps.Accounts = &mgr;
  deps.DB = &mgr.DB;
  deps.FTP = &mgr.FTP;
  deps.PHP = &mgr.PHP;
  deps.Apps = &mgr.Apps;
  deps.Mail = &mgr.Mail;
}

class TestDeps {
 public:
  // home_base is the configured base of account homes.
  TestDeps(const sys::Env& env, state::Store& store, std::string home_base = "/home")
      : accounts(env, withHomeBase(std::move(home_base)), store),
        runtimes(env),
        system(env, store),
        deps(env, store) {
    useAccounts(deps, accounts);
    runtimes.InUse = [&store](std::string_view lang, std::string_view series) {
      return apps::RuntimeUsers(store.Accounts(), lang, series);
    };
    deps.Runtimes = &runtimes;
    deps.System = &system;
  }
  TestDeps(const TestDeps&) = delete;
  TestDeps& operator=(const TestDeps&) = delete;

  accounts::Manager accounts;
  runtimes::Manager runtimes;
  system::Manager system;
  // Env, Store and the managers above filled in; a test adds the rest.
  Deps deps;

 private:
  static config::Config withHomeBase(std::string home_base) {
    config::Config cfg;
    cfg.home_base = std::move(home_base);
    return cfg;
  }
};

}  // namespace quillmar::catalogue
