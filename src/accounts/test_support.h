// For the tests of this package and of its callers: the peer managers of a test node, the
// accounts manager with the steps of a sync callable one by one, and a fake rebuild.
#pragma once

#include <utility>
#include <vector>

#include "accounts/accounts.h"

namespace quillmar::accounts {

// The peer managers of a test node, each on the test's environment.
struct TestPeers {
  explicit TestPeers(const sys::Env& env) : db(env), ftp(env), php(env), apps(env), mail(env) {}
  TestPeers(const TestPeers&) = delete;
  TestPeers& operator=(const TestPeers&) = delete;

  Peers peers() { return {db, ftp, php, apps, mail}; }

  mysql::Manager db;
  ftp::Manager ftp;
  php::Manager php;
  apps::Manager apps;
  mail::Manager mail;
};

// An accounts manager on peers of its own, with its steps open to the package's tests.
class TestManager final : public TestPeers, public Manager {
 public:
  TestManager(const sys::Env& env, config::Config cfg, state::Store& store, Options opts = {})
      : TestPeers(env), Manager(env, std::move(cfg), store, peers(), std::move(opts)) {}

  using Manager::applyCageLogin;
  using Manager::applyLimits;
  using Manager::applyQuota;
  using Manager::cageEntry;
  using Manager::cageHelperCheck;
  using Manager::cronShell;
  using Manager::domainOwner;
  using Manager::ensureDirs;
  using Manager::validateAccount;
  using Manager::validateDomainOwnership;
  using Manager::validateNodeNames;

  mail::Manager& Mail = TestPeers::mail;
  const std::string& cageConfigPath = Manager::cage_config_path_;
  const std::string& cageHelperPath = Manager::cage_helper_path_;
};

// A rebuild that counts its runs and answers errors.
class FakeRebuild final : public Rebuilder {
 public:
  std::vector<base::Error> Rebuild(const base::Context&) override {
    ++runs;
    return errors;
  }

  int runs = 0;
  std::vector<base::Error> errors;
};

}  // namespace quillmar::accounts
