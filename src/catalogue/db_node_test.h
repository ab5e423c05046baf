// For the database and FTP jobs' tests: a node with two accounts and those jobs registered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/catalogue_internal.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {

// A node with the accounts web1 and web10 and the database and FTP jobs on runner.
class DBJobs {
  // First, so that it goes last: nothing below writes into it once it is removed.
  quillmar::testing::TempDir dir_;

 public:
  // defaults_file points the MariaDB client at a private server.
  explicit DBJobs(execx::Runner& runner, std::string defaults_file = "") : env_(runner) {
    auto s = state::Store::Open(env_, dir_.sub("state.json"));
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    for (auto [name, uid] : {std::pair{"web1", 2001}, {"web10", 2010}}) {
      model::Account a{.username = name, .uid = uid, .home = std::string("/home/") + name};
      EXPECT_TRUE(store->PutAccount(a).ok());
    }
    // web1 has example.com (also as www.example.org) and mail for lists.example.com; web10 has
    // bob.test.
    auto web1 = *store->Account("web1");
    web1.sites = {{.domain = "example.com", .aliases = {"www.example.org"}}};
    web1.mail = model::Mail{.domains = {{.domain = "lists.example.com"}}};
    EXPECT_TRUE(store->PutAccount(web1).ok());
    auto web10 = *store->Account("web10");
    web10.sites = {{.domain = "bob.test"}};
    EXPECT_TRUE(store->PutAccount(web10).ok());
    node_.emplace(env_, *store);
    node_->peers.db.DefaultsFile = std::move(defaults_file);
    internal::registerDatabase(reg_, node_->deps);
    internal::registerFTP(reg_, node_->deps);
  }

  Output exec(std::string_view type, std::string_view payload) {
    return reg_.Execute(base::Context::background(), type, payload);
  }
  // The job's error text, or its JSON answer ("null" for none) when it succeeded.
  std::string run(std::string_view type, std::string_view payload) {
    Output o = exec(type, payload);
    if (o.error) return "error: " + o.error->message();
    return o.value.empty() ? "null" : o.value.text;
  }

  std::unique_ptr<state::Store> store;

 private:
  sys::Env env_;
  std::optional<TestDeps> node_;
  Registry reg_;
};

}  // namespace quillmar::catalogue
