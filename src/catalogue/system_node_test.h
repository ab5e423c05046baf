// For the node, PHP and system jobs' tests: a node with every job registered, its programs answered
// by a recording runner.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "metrics/metrics.h"
#include "procs/procs.h"
#include "services/services.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {

namespace fs = std::filesystem;

inline void put(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The Remi paths the PHP jobs read and write, private to the test.
inline void inRemiNamespace(const std::function<void()>& body) {
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc/opt", "/etc/systemd/system", "/opt", "/usr/local"}}, body);
}

// A test node on a recording runner: its store, every manager of TestDeps plus services,
// processes and metrics, and the whole catalogue registered once the test has stored its accounts
// and settings (registerAll).
class CatalogueNode : public ::testing::Test {
 protected:
  void openStore() {
    auto s = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(s.ok());
    store = std::move(*s);
  }
  void registerAll() {
    node.emplace(env, *store);
    Deps& deps = node->deps;
    deps.Services = &svc;
    deps.Procs = &pm;
    deps.Metrics = &collector;
    deps.Version = "1.0.6";
    EXPECT_TRUE(Register(reg, deps).ok());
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
  services::Manager svc{env};
  procs::Manager pm{env};
  metrics::Collector collector{env, {"/"}};
  Registry reg;
};

// Two accounts on offered PHP versions; each job starts with an empty call record.
class SystemJobs : public CatalogueNode {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStore());
    model::Account bob{.username = "bob", .uid = 1001, .home = "/home/bob", .php_version = "8.3"};
    bob.sites = {{.domain = "bob.example", .php_version = "8.2"}};
    model::Account amy{.username = "amy", .uid = 1002, .home = "/home/amy", .php_version = "8.2"};
    ASSERT_TRUE(store->PutAccount(bob).ok());
    ASSERT_TRUE(store->PutAccount(amy).ok());
    setWebServer("nginx");
    ASSERT_TRUE(store
                    ->UpdateSettings([](model::NodeSettings& s) {
                      s.php_versions = {"7.4", "8.2", "8.3"};
                      s.default_php = "8.3";
                      s.disable_functions = "exec";
                      s.php_ini = {{"opcache.enable", "1"}};
                    })
                    .ok());
    registerAll();
  }
  void setWebServer(std::string name) {
    ASSERT_TRUE(store->UpdateSettings([&](model::NodeSettings& s) { s.web_server = name; }).ok());
  }
  std::vector<std::string> versions() { return store->Settings().php_versions; }
  Output exec(std::string_view type, std::string_view payload) {
    run.clear_calls();
    return CatalogueNode::exec(type, payload);
  }
};

}  // namespace quillmar::catalogue
