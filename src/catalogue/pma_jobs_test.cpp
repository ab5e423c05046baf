// The phpMyAdmin, webmail and leech jobs through the registry: their own checks and answers.
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "execx/execx.h"
#include "pma/pma.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/mount_ns.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

// Registers the whole catalogue over a real store and pma::Manager, then runs a table of jobs and
// compares each reply as one string. The exec lambda folds errors and answers into that string, so
// refusals and successes share the same check. phpMyAdmin and webmail are not installed here, so
// the table covers the checks made before any work and the answers given without an installation.
// The single account, alice, supplies the owner and the domains for the leech cases.
TEST(PMAJobs, ChecksAndAnswers) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  // The tmpfs mounts keep the state file and logs written here off the real system.
  quillmar::testing::InMountNamespace({.tmpfs = {"/var/log", "/var/lib/quillmar"}}, [] {
    execx::OS os;
    sys::Env env{os};
    auto store = state::Store::Open(env, "/var/lib/quillmar/state.json");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(
        (*store)
            ->PutAccount({.username = "alice",
                          .uid = 4000,
                          .home = "/home/alice",
                          .sites = {{.domain = "example.com", .aliases = {"alias.example"}}}})
            .ok());
    TestDeps node(env, **store);
    // The handlers keep a raw pointer to the manager, so it and the sync it uses are declared
    // before the registry and outlive it.
    pma::AccountsSync sync(node.accounts);
    pma::Manager m(env, **store, sync, node.peers.db, node.peers.mail);
    // This has to be set before Register, because registerPMA adds nothing when the pointer is
    // null.
    node.deps.PMA = &m;
    Registry reg;
    ASSERT_TRUE(Register(reg, node.deps).ok());
    auto exec = [&](std::string_view type, std::string_view payload) {
      Output o = reg.Execute(base::Context::background(), type, payload);
      // A success without a value comes back as an empty string, as the pma.end case with a listed
      // user expects.
      return o.error ? "error: " + o.error->message() : o.value.text;
    };
    // Getting this error means that the request passed its own checks and failed only for want of
    // an installation.
    const std::string not_installed = "error: phpMyAdmin is not installed on this server";
    struct Case {
      std::string type, payload, want;
    };
    // Limits are tested from both sides: a leech window of 4 or 10081 minutes is refused, while 5
    // and 10080 (one week) are accepted. A rule's domain must be a site's main domain, so
    // alias.example is refused although it is an alias of alice's own site, and a path prefix must
    // start with a slash. The webmail.install cases with a bad version or digest show that these
    // are checked before the need for phpMyAdmin.
    const std::vector<Case> cases = {
        {"pma.session", R"({"owner":"alice","global":true})", "error: pass either owner or global"},
        {"pma.session", "", "error: pass either owner or global"},
        {"pma.session", R"({"global":true,"db":"a/b"})", "error: invalid database name"},
        {"pma.session", R"({"global":true,"db":"a\nb"})", "error: invalid database name"},
        {"pma.session", R"({"global":true,"db":"a`b"})", "error: invalid database name"},
        {"pma.session", R"({"global":true,"x":1})",
         R"(error: invalid payload: json: unknown field "x")"},
        {"pma.session", R"({"global":true})", not_installed},
        {"pma.session", R"({"owner":"alice","db":"bob_x"})", not_installed},
        {"pma.end", R"({"owner":"Bad!"})",
         "error: invalid username \"Bad!\": 2-16 chars, lowercase letters and digits, must start "
         "with a letter"},
        {"pma.end", R"({"owner":"Bad!","users":["alice_pma00000000"]})",
         "error: invalid username \"Bad!\": 2-16 chars, lowercase letters and digits, must start "
         "with a letter"},
        {"pma.end", R"({"owner":"alice","users":["alice_pma00000000"]})", ""},
        {"pma.status", "not even JSON",
         R"({"installed":false,"host":"","version":"","url":"","active_sessions":0})"},
        {"webmail.status", "",
         R"({"installed":false,"version":"","host":"","port":"","versions":["1.7.4"],"pma_installed":false})"},
        {"webmail.install", R"({"version":"1.6.0"})",
         "error: Roundcube 1.6.0 is not a supported version"},
        {"webmail.install", "",
         "error: install phpMyAdmin first: webmail is served from the same system site"},
        {"webmail.session", R"({"owner":"alice","address":"a@example.com"})",
         "error: webmail is not installed on this server"},
        {"pma.install", R"({"host":"PMA.example.com","panel_url":"ftp://x/"})",
         "error: invalid panel URL"},
        {"pma.install", R"({"host":"pma.example.com","panel_url":"https://p/","url":"http://x/a"})",
         R"(error: invalid release URL "http://x/a")"},
        {"webmail.install", R"({"sha256":"abc"})", R"(error: invalid sha256 "abc")"},
        {"leech.scan", R"({"owner":"alice","rules":[{"id":1,"minutes":4}]})",
         "error: invalid window"},
        {"leech.scan", R"({"owner":"alice","rules":[{"id":1,"minutes":10081}]})",
         "error: invalid window"},
        {"leech.scan",
         R"({"owner":"alice","rules":[{"id":1,"minutes":5,"paths":[{"domain":"example.com","prefix":"/members"}]},{"id":2,"minutes":10080}]})",
         R"({"rules":{"1":{},"2":{}}})"},
        {"leech.scan",
         R"({"owner":"alice","rules":[{"id":1,"minutes":5,"paths":[{"domain":"alias.example","prefix":"/m"}]}]})",
         "error: domain alias.example does not belong to this account"},
        {"leech.scan",
         R"({"owner":"alice","rules":[{"id":1,"minutes":5,"paths":[{"domain":"example.com","prefix":"admin"}]}]})",
         R"(error: invalid path "admin")"},
        {"leech.scan", R"({"owner":"alice"})", R"({"rules":{}})"},
        {"leech.scan", R"({"owner":"carol"})", "error: account carol is not on this node"},
    };
    // The cases share one manager and store, so a new case must not leave anything installed that
    // the later ones expect to be absent.
    for (const Case& c : cases) {
      EXPECT_EQ(exec(c.type, c.payload), c.want) << c.type << " " << c.payload;
    }
  });
}

}  // namespace
}  // namespace quillmar::catalogue
