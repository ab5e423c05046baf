// The certificate jobs through the registry, with the store and the node's configuration on
// private tmpfs mounts and every outside program scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "catalogue/catalogue.h"
#include "catalogue/test_deps.h"
#include "certs/certs.h"
#include "certs/test_support.h"
#include "state/store.h"
#include "sys/sys.h"
#include "system/system.h"
#include "testing/fake_resolver.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::catalogue {
namespace {

namespace fs = std::filesystem;
using certs::testsupport::CertSpec;
using certs::testsupport::KeyPEM;
using certs::testsupport::MakeCert;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TEST(SSLJobs, ThroughTheRegistry) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc", "/home", "/var/lib/quillmar", "/var/log/quillmar", "/run/quillmar",
                 "/var/www", "/opt", "/var/opt"},
       .keep = {"/etc"}},
      [] {
        quillmar::testing::RecordingRunner run;
        const int alice_uid = quillmar::testing::free_id();
        const int bob_uid = quillmar::testing::free_id();
        const int web_gid = quillmar::testing::free_id();
        const std::string alice_line =
            fmt::format("alice:x:{0}:{0}::/home/alice:/bin/sh\n", alice_uid);
        run.on("getent", {"passwd", "alice"}, {.out = alice_line});
        std::ofstream("/etc/passwd", std::ios::app) << alice_line;
        std::ofstream("/etc/group", std::ios::app)
            << fmt::format("alice:x:{}:\nnginx:x:{}:\n", alice_uid, web_gid);
        sys::Env env(run);
        quillmar::testing::TempDir dir;
        auto store = state::Store::Open(env, dir.sub("state.json"));
        ASSERT_TRUE(store.ok());
        state::Store& st = **store;
        fs::create_directories("/home/alice");
        ASSERT_EQ(::chown("/home/alice", alice_uid, alice_uid), 0);
        model::Account alice{
            .username = "alice", .uid = alice_uid, .home = "/home/alice", .php_version = "8.2"};
        alice.sites = {{.domain = "a.test", .aliases = {"shop.test", "gone.test"}},
                       {.domain = "www.b.test", .ssl = true, .force_https = true}};
        ASSERT_TRUE(st.PutAccount(alice).ok());
        ASSERT_TRUE(st.PutAccount({.username = "bob",
                                   .uid = bob_uid,
                                   .home = "/home/bob",
                                   .php_version = "8.2",
                                   .sites = {{.domain = "c.test"}}})
                        .ok());
        TestDeps node(env, st);
        quillmar::testing::FakeResolver dns;
        for (std::string n : {"gone.test", "www.b.test"}) {
          dns.answers.emplace(n,
                              base::Error(certs::ErrNoSuchHost, "lookup " + n + ": no such host"));
        }
        dns.otherwise = std::vector<std::string>{"192.0.2.1"};
        certs::Manager ssl{.Env = &env, .Email = "", .DNS = &dns};
        accounts::SiteCerts sites(node.accounts, st, ssl);
        Deps deps = node.deps;
        deps.SSL = &ssl;
        deps.SiteCerts = &sites;
        system::Manager host(env, st, &ssl);
        deps.System = &host;
        Registry reg;
        EXPECT_TRUE(Register(reg, deps).ok());
        for (auto t : {"ssl.issue", "ssl.install", "ssl.remove", "ssl.renewed"}) {
          EXPECT_EQ(reg.PolicyOf(t), Policy{}) << t;
        }
        EXPECT_EQ(reg.PolicyOf("ssl.info"), Policy::LockFree());
        auto exec = [&](std::string_view type, const std::string& payload) {
          Output o = reg.Execute(base::Context::background(), type, payload);
          return o.error ? "error: " + o.error->message() : o.value.text;
        };
        auto site = [&](const std::string& owner, size_t i) {
          return st.Account(owner)->sites.at(i);
        };

        // Refusals before anything changes.
        struct Case {
          std::string type, payload, want;
        };
        auto other = MakeCert({.cn = "x.test", .san = "DNS:x.test"});
        const std::vector<Case> refused = {
            {"ssl.issue", R"({"owner":"alice","domain":"shop.test"})",
             "error: site shop.test not found"},
            {"ssl.issue", R"({"owner":"alice","domain":"www.b.test"})",
             "error: www.b.test has no DNS A/AAAA record yet (the name does not exist). Point the "
             "domain to this server, wait for DNS to update, then try again"},
            {"ssl.install", R"({"owner":"alice","domain":"c.test","cert":"","key":""})",
             "error: site c.test not found"},
            {"ssl.install",
             R"({"owner":"alice","domain":"a.test","cert":)" + jsonText(other.pem) + R"(,"key":)" +
                 jsonText(KeyPEM(other.key)) + "}",
             "error: certificate does not cover a.test"},
            {"ssl.remove", R"({"owner":"alice","domain":"c.test"})",
             "error: site c.test not found in account alice"},
            {"ssl.issue", R"({"owner":"carol","domain":"a.test","bogus":1})",
             "error: invalid payload: json: unknown field \"bogus\""},
        };
        for (const auto& c : refused) EXPECT_EQ(exec(c.type, c.payload), c.want) << c.payload;
        EXPECT_TRUE(run.calls().empty());
        EXPECT_FALSE(fs::exists("/etc/quillmar/ssl/a.test"));

        // An upload for the site: stored, marked custom, the site switched to TLS.
        auto ca = MakeCert({.cn = "Test CA", .org = "Test Org", .ca = true});
        auto leaf = MakeCert({.cn = "a.test", .san = "DNS:a.test", .issuer = &ca});
        std::string got = exec("ssl.install", R"({"owner":"alice","domain":"a.test","cert":)" +
                                                  jsonText(leaf.pem + ca.pem) + R"(,"key":)" +
                                                  jsonText(KeyPEM(leaf.key)) + "}");
        EXPECT_THAT(got, StartsWith(R"({"expires_at":")"));
        EXPECT_THAT(got, HasSubstr(R"(","issuer":"Test CA","custom":true})"));
        EXPECT_TRUE(site("alice", 0).ssl);

        got = exec("ssl.info", R"({"owner":"alice","domains":["a.test","c.test","www.b.test"]})");
        EXPECT_THAT(
            got,
            StartsWith(
                R"x({"certs":{"a.test":{"subject":"a.test","issuer":"Test Org (Test CA)","names":["a.test"],"not_before":")x"));
        EXPECT_THAT(got, HasSubstr(R"("chain":2,"custom":true,"key_type":"ECDSA"}}})"));

        // A renewal leaves the custom pair alone and still reloads the web server.
        run.clear_calls();
        EXPECT_EQ(exec("ssl.renewed", R"({"domain":"a.test"})"), "");
        EXPECT_THAT(run.argv_lines(), ::testing::Contains(HasSubstr("nginx")));

        // Issuing: the alias without DNS is skipped, the www name dropped, the custom mark goes.
        auto issued = MakeCert({.cn = "a.test", .san = "DNS:a.test,DNS:shop.test"});
        std::ofstream(dir.sub("dummy"));
        fs::create_directories("/etc/letsencrypt/live/a.test");
        std::ofstream("/etc/letsencrypt/live/a.test/fullchain.pem") << issued.pem;
        std::ofstream("/etc/letsencrypt/live/a.test/privkey.pem") << KeyPEM(issued.key);
        run.clear_calls();
        got = exec("ssl.issue", R"({"owner":"alice","domain":"a.test","skip_www":true})");
        EXPECT_THAT(got, StartsWith(R"({"expires_at":")"));
        EXPECT_THAT(
            got,
            HasSubstr(
                R"x("names":["a.test","shop.test"],"skipped":[{"name":"gone.test","reason":"no DNS record (the name does not exist)"}]})x"));
        ASSERT_FALSE(run.calls().empty());
        EXPECT_EQ(run.calls()[0].Name, "certbot");
        EXPECT_FALSE(ssl.IsCustom("a.test"));

        // Removal switches TLS and force-HTTPS off and deletes the pair.
        EXPECT_EQ(exec("ssl.remove", R"({"owner":"alice","domain":"a.test"})"), "");
        EXPECT_FALSE(site("alice", 0).ssl);
        EXPECT_FALSE(fs::exists("/etc/quillmar/ssl/a.test/fullchain.pem"));
        EXPECT_EQ(exec("ssl.remove", R"({"owner":"alice","domain":"www.b.test"})"), "");
        EXPECT_FALSE(site("alice", 1).ssl);
        EXPECT_FALSE(site("alice", 1).force_https);
      });
}

TEST(SSLJobs, HostnameCertificateStep) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc"}}, [] {
    quillmar::testing::RecordingRunner run;
    sys::Env env(run);
    quillmar::testing::TempDir dir;
    auto store = state::Store::Open(env, dir.sub("state.json"));
    ASSERT_TRUE(store.ok());
    certs::Manager ssl{.Env = &env};
    TestDeps node(env, **store);
    Deps deps = node.deps;
    deps.SSL = &ssl;
    system::Manager host(env, **store, &ssl);
    deps.System = &host;
    Registry reg;
    EXPECT_TRUE(Register(reg, deps).ok());
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n";
    auto c = MakeCert({.cn = "web1.example.com", .san = "DNS:web1.example.com"});
    fs::create_directories("/etc/letsencrypt/live/web1.example.com");
    std::ofstream("/etc/letsencrypt/live/web1.example.com/fullchain.pem") << c.pem;
    std::ofstream("/etc/letsencrypt/live/web1.example.com/privkey.pem") << KeyPEM(c.key);

    Output o = reg.Execute(base::Context::background(), "node.hostname",
                           R"({"hostname":"web1.example.com","ssl":true,"staging":true})");
    ASSERT_TRUE(o.ok()) << o.error->message();
    EXPECT_THAT(o.value.text, HasSubstr(R"(","ssl":"issued","ssl_expires":")"));
    EXPECT_THAT(run.argv_lines(), ::testing::Contains(HasSubstr("--staging -d web1.example.com")));
    EXPECT_EQ(quillmar::testing::read_file("/etc/quillmar/ssl/web1.example.com/fullchain.pem"),
              c.pem);

    run.on("certbot", {}, {"", "Another instance of Certbot is already running.", 1});
    o = reg.Execute(base::Context::background(), "node.hostname",
                    R"({"hostname":"web1.example.com","ssl":true})");
    ASSERT_TRUE(o.ok()) << o.error->message();
    EXPECT_THAT(o.value.text,
                HasSubstr(R"(","ssl":"failed","ssl_error":"another certificate request is running )"
                          R"(on this server. Please try again in a minute"})"));
  });
}

}  // namespace
}  // namespace quillmar::catalogue
