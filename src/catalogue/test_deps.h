// For the catalogue's tests: the dependencies of a test node, with an accounts manager, its
// peers, the node-wide work beside it and the other managers on the test's own environment and
// store, as the agent builds them.
#pragma once

#include <string>
#include <utility>

#include "accounts/accounts.h"
#include "accounts/cagehost.h"
#include "accounts/homes.h"
#include "accounts/htaccess_watch.h"
#include "accounts/sitecerts.h"
#include "accounts/test_support.h"
#include "accounts/webswitch.h"
#include "apps/apps.h"
#include "catalogue/catalogue.h"
#include "config/config.h"
#include "runtimes/runtimes.h"
#include "state/store.h"
#include "sys/sys.h"
#include "system/system.h"
#include "wp/wp.h"

namespace quillmar::catalogue {

class TestDeps {
 public:
  // home_base is the configured base of account homes.
  TestDeps(const sys::Env& env, state::Store& store, std::string home_base = "/home")
      : peers(env),
        accounts(env, withHomeBase(std::move(home_base)), store, peers.peers()),
        cage(env, store, accounts),
        htaccess(accounts, env, store),
        webswitch(accounts, env, store, peers.php, peers.apps),
        homes(env, &peers.db),
        runtime_usage(store),
        runtimes(env, runtime_usage),
        system(env, store),
        wp(env),
        deps(env, store) {
    deps.Accounts = &accounts;
    deps.Cage = &cage;
    deps.Htaccess = &htaccess;
    deps.WebSwitch = &webswitch;
    deps.Homes = &homes;
    deps.DB = &peers.db;
    deps.FTP = &peers.ftp;
    deps.PHP = &peers.php;
    deps.Apps = &peers.apps;
    deps.Mail = &peers.mail;
    deps.Runtimes = &runtimes;
    deps.System = &system;
    deps.WP = &wp;
  }
  TestDeps(const TestDeps&) = delete;
  TestDeps& operator=(const TestDeps&) = delete;

  accounts::TestPeers peers;
  accounts::Manager accounts;
  accounts::CageHost cage;
  accounts::HtaccessWatcher htaccess;
  accounts::WebSwitch webswitch;
  accounts::Homes homes;
  apps::StoredRuntimeUsage runtime_usage;
  runtimes::Manager runtimes;
  system::Manager system;
  wp::Manager wp;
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
