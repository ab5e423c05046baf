// For the catalogue's tests: the dependencies of a test node, with an accounts manager on the
// test's own environment and store, as the agent builds them.
#pragma once

#include <string>
#include <utility>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "config/config.h"
#include "state/store.h"
#include "sys/sys.h"

namespace quillmar::catalogue {

class TestDeps {
 public:
  // home_base is the configured base of account homes.
  TestDeps(const sys::Env& env, state::Store& store, std::string home_base = "/home")
      : accounts(env, withHomeBase(std::move(home_base)), store) {
    deps.Store = &store;
    deps.Env = &env;
    deps.Accounts = &accounts;
  }
  TestDeps(const TestDeps&) = delete;
  TestDeps& operator=(const TestDeps&) = delete;

  accounts::Manager accounts;
  // Store, Env and Accounts filled in; a test adds the rest.
  Deps deps;

 private:
  static config::Config withHomeBase(std::string home_base) {
    config::Config cfg;
    cfg.home_base = std::move(home_base);
    return cfg;
  }
};

}  // namespace quillmar::catalogue
