// The accounts manager's checks and commands that need no home: validation and domain ownership,
// quota and slice limits, cage entries, login shells and password-file content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "accounts/accounts.h"
#include "accounts/htaccess_watch.h"
#include "accounts/test_support.h"
#include "base/strings.h"
#include "cageconf/cageconf.h"
#include "execx/execx.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_mail_host.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::accounts {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Reply = quillmar::testing::Reply;

model::Account account(std::string name, std::vector<std::string> domains) {
  model::Account a;
  a.username = std::move(name);
  a.uid = 1001;
  a.php_version = "8.3";
  for (auto& d : domains) a.sites.push_back(model::Site{.domain = std::move(d)});
  return a;
}

// A manager over a fresh store in a temp dir, running programs through a recording runner.
struct Fixture {
  quillmar::testing::TempDir dir;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  config::Config cfg;
  std::unique_ptr<TestManager> mgr;

  explicit Fixture(config::Config c = {}) : cfg(std::move(c)) {
    if (cfg.home_base.empty()) cfg.home_base = "/home";
    auto s = state::Store::Open(env, dir.sub("state.json"));
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    useHelper(std::string(kCageHelper));
  }
  // A new manager on the store, with the cage launcher at helper.
  void useHelper(std::string helper) {
    mgr.reset();
    mgr = std::make_unique<TestManager>(
        env, cfg, *store,
        Options{.cage_config = dir.sub("cage.json"), .cage_helper = std::move(helper)});
  }
  void put(model::Account a) { ASSERT_TRUE(store->PutAccount(std::move(a)).ok()); }
};

std::string errText(const base::Result<void>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(Validate, AccountRecord) {
  std::vector<std::string> hosts100;
  for (int i = 0; i < 100; ++i) hosts100.push_back(fmt::format("db{}.example.net", i));
  struct Case {
    const char* name;
    std::function<void(model::Account&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      {"no sites", [](auto& a) { a.sites.clear(); }, "account needs at least one site"},
      {"empty php", [](auto& a) { a.php_version.clear(); }, "x"},
      {"alias equal to its domain", [](auto& a) { a.sites[0].aliases = {"example.com"}; },
       "duplicate site domain or alias example.com"},
      {"alias repeated",
       [](auto& a) {
         a.sites[0].aliases = {"a.example.com", "a.example.com"};
       },
       "duplicate site domain or alias a.example.com"},
      {"site equal to an earlier alias",
       [](auto& a) {
         a.sites[0].aliases = {"shop.example.com"};
         a.sites.push_back({.domain = "shop.example.com"});
       },
       "duplicate site shop.example.com"},
      {"bad alias", [](auto& a) { a.sites[0].aliases = {"Bad.example.com"}; },
       "site example.com alias: invalid domain \"Bad.example.com\": must be lowercase"},
      {"ip as site", [](auto& a) { a.sites[0].domain = "203.0.113.9"; },
       "invalid domain \"203.0.113.9\": IP address not allowed"},
      {"parent step in docroot", [](auto& a) { a.sites[0].docroot = "../x"; }, ""},
      {"dollar in docroot", [](auto& a) { a.sites[0].docroot = "a$b"; },
       "invalid document root \"a$b\": contains a control or configuration character"},
      {"bare sha-512 prefix", [](auto& a) { a.password_hash = "$6$"; },
       "password_hash must be a SHA-512 crypt hash"},
      {"md5 crypt", [](auto& a) { a.password_hash = "$1$salt$hash"; },
       "password_hash must be a SHA-512 crypt hash"},
      {"blank in hash", [](auto& a) { a.password_hash = "$6$salt$ha sh"; },
       "password_hash must be a SHA-512 crypt hash"},
      {"100 database hosts", [&](auto& a) { a.db_hosts = hosts100; }, ""},
      {"101 database hosts",
       [&](auto& a) {
         a.db_hosts = hosts100;
         a.db_hosts.push_back("one.more.net");
       },
       "at most 100 remote database hosts"},
      {"host repeated in another case",
       [](auto& a) {
         a.db_hosts = {"db.example.net", "DB.Example.net"};
       },
       "host DB.Example.net is listed twice"},
      {"local database host", [](auto& a) { a.db_hosts = {"localhost"}; },
       "localhost is always allowed"},
      {"application on a foreign domain",
       [](auto& a) {
         a.apps.resize(1);
         a.apps[0].id = 1;
         a.apps[0].lang = "nodejs";
         a.apps[0].version = "22";
         a.apps[0].root = "app";
         a.apps[0].uri = "/";
         a.apps[0].startup = "app.js";
         a.apps[0].mode = "production";
         a.apps[0].domain = "other.example.net";
       },
       "app 1: other.example.net is not a domain of this account"},
      {"mail domain of another account",
       [](auto& a) {
         a.mail.emplace();
         a.mail->domains.push_back({.domain = "other.example.net"});
       },
       "other.example.net is not a domain of this account"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Account a = account("alice", {"example.com"});
    a.home = "/elsewhere";
    c.change(a);
    auto r = f.mgr->validateAccount(a);
    if (c.want == "x") {
      EXPECT_FALSE(r.ok());
    } else {
      EXPECT_EQ(errText(r), c.want);
    }
    EXPECT_EQ(a.home, "/home/alice");
    if (std::string_view(c.name) == "parent step in docroot") {
      EXPECT_EQ(a.sites[0].docroot, "../x");
    }
  }

  // The phpMyAdmin system account may serve a public IPv4 address.
  model::Account pma = account(std::string(kPMAUser), {"203.0.113.9"});
  EXPECT_EQ(errText(f.mgr->validateAccount(pma)), "");
}

// Values the node would have dropped or choked on later are refused with the record: document
// roots that serve the home or what the system keeps in it, php.ini values the policy does not
// accept, password hashes that are not whole SHA-512 crypt hashes.
TEST(Validate, AccountValuesRefusedEarly) {
  const std::string digest(86, 'x');
  struct Case {
    const char* name;
    std::function<void(model::Account&)> change;
    std::string want;
  };
  auto docroot = [](std::string d) { return [d](model::Account& a) { a.sites[0].docroot = d; }; };
  const std::vector<Case> cases = {
      {"sub-directory docroot", docroot("public_html/sub"), ""},
      {"home as docroot", docroot("."),
       "invalid document root \".\": the home itself cannot be served"},
      {"slash as docroot", docroot("/"),
       "invalid document root \"/\": the home itself cannot be served"},
      {"mail as docroot", docroot("mail"),
       "invalid document root \"mail\": the home's mail directory cannot be served"},
      {"climb into mail", docroot("public_html/../mail/example.com"),
       "invalid document root \"public_html/../mail/example.com\": the home's mail directory "
       "cannot be served"},
      {"logs as docroot", docroot("logs"),
       "invalid document root \"logs\": the home's logs directory cannot be served"},
      {"tmp as docroot", docroot("tmp/x"),
       "invalid document root \"tmp/x\": the home's tmp directory cannot be served"},
      {"etc as docroot", docroot("etc"),
       "invalid document root \"etc\": the home's etc directory cannot be served"},
      {"password files as docroot", docroot(".htpasswds"),
       "invalid document root \".htpasswds\": the home's .htpasswds directory cannot be served"},
      {"second site's docroot",
       [](auto& a) { a.sites.push_back({.domain = "shop.example.com", .docroot = "./"}); },
       "invalid document root \"./\": the home itself cannot be served"},
      {"accepted php.ini values",
       [](auto& a) {
         a.php_ini = {{"memory_limit", "512M"}, {"display_errors", "On"}};
         a.sites[0].php_ini = {{"date.timezone", "Europe/Berlin"}};
       },
       ""},
      {"php.ini value above its bound",
       [](auto& a) {
         a.php_ini = {{"memory_limit", "8G"}};
       },
       "invalid value \"8G\" for memory_limit"},
      {"php.ini directive of the system",
       [](auto& a) {
         a.php_ini = {{"open_basedir", "/"}};
       },
       "php.ini directive \"open_basedir\" cannot be changed by the account"},
      {"site php.ini value",
       [](auto& a) {
         a.sites[0].php_ini = {{"display_errors", "on"}};
       },
       "site example.com: invalid value \"on\" for display_errors"},
      {"site php.ini directive",
       [](auto& a) {
         a.sites[0].php_ini = {{"auto_prepend_file", "/tmp/x.php"}};
       },
       "site example.com: php.ini directive \"auto_prepend_file\" cannot be changed by the "
       "account"},
      {"whole hash", [&](auto& a) { a.password_hash = "$6$Qm7salt1$" + digest; }, ""},
      {"hash with rounds", [&](auto& a) { a.password_hash = "$6$rounds=5000$salt$" + digest; }, ""},
      {"hash without digest", [](auto& a) { a.password_hash = "$6$salt$"; },
       "password_hash must be a SHA-512 crypt hash"},
      {"hash without salt", [&](auto& a) { a.password_hash = "$6$$" + digest; },
       "password_hash must be a SHA-512 crypt hash"},
      {"short digest", [&](auto& a) { a.password_hash = "$6$salt$" + digest.substr(1); },
       "password_hash must be a SHA-512 crypt hash"},
      {"long salt", [&](auto& a) { a.password_hash = "$6$" + std::string(17, 's') + "$" + digest; },
       "password_hash must be a SHA-512 crypt hash"},
      {"rounds without salt", [&](auto& a) { a.password_hash = "$6$rounds=5000$" + digest; },
       "password_hash must be a SHA-512 crypt hash"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Account a = account("alice", {"example.com"});
    c.change(a);
    EXPECT_EQ(errText(f.mgr->validateAccount(a)), c.want);
  }
}

// An account may not take a name of the node itself: the sync refuses it before any command
// runs. The phpMyAdmin system account is served on one of them.
TEST(Validate, NodeNamesRefused) {
  quillmar::testing::FakeMailHost host;
  host.hostname = "Node.Host.Example\n";
  Fixture f;
  f.mgr->Mail = mail::Manager(f.env, host);
  ASSERT_TRUE(f.store
                  ->UpdateSettings([](model::NodeSettings& s) {
                    s.web_server = "nginx";
                    s.mail = model::MailSettings{.hostname = "mx.host.example"};
                  })
                  .ok());
  struct Case {
    const char* name;
    std::function<void(model::Account&)> change;
    std::string want;
  };
  auto site = [](std::string d) { return [d](model::Account& a) { a.sites[0].domain = d; }; };
  const std::vector<Case> cases = {
      {"the node's parent domain", site("host.example"), ""},
      {"a name beside the node's", site("shop.host.example"), ""},
      {"localhost inside a label", site("mylocalhost.net"), ""},
      {"localdomain as a first label", site("localdomain.net"), ""},
      {"host name", site("node.host.example"),
       "domain \"node.host.example\" is the host name of this node"},
      {"the host name followed by more", site("node.host.example.net"), ""},
      {"mail host name", site("mx.host.example"),
       "domain \"mx.host.example\" is the mail host name of this node"},
      {"host name as an alias", [](auto& a) { a.sites[0].aliases = {"node.host.example"}; },
       "domain \"node.host.example\" is the host name of this node"},
      {"mail host name as a mail domain",
       [](auto& a) {
         a.sites[0].domain = "host.example";
         a.mail.emplace();
         a.mail->domains.push_back({.domain = "mx.host.example", .routing = "local"});
       },
       "domain \"mx.host.example\" is the mail host name of this node"},
      {"localhost.localdomain", site("localhost.localdomain"),
       "domain \"localhost.localdomain\" is a local name of this node"},
      {"localhost under a domain", site("localhost.example.com"),
       "domain \"localhost.example.com\" is a local name of this node"},
      {"under localhost", site("shop.localhost"),
       "domain \"shop.localhost\" is a local name of this node"},
      {"under localdomain", site("node.localdomain"),
       "domain \"node.localdomain\" is a local name of this node"},
  };
  const model::NodeSettings settings = f.store->Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Account a = account("alice", {"example.com"});
    c.change(a);
    EXPECT_EQ(errText(f.mgr->validateNodeNames(a, settings)), c.want);
    if (c.want.empty()) continue;
    f.run.clear_calls();
    auto synced = f.mgr->Sync(base::Context::background(), a);
    EXPECT_EQ(synced.ok() ? "" : synced.error().message(), c.want);
    EXPECT_THAT(f.run.argv_lines(), ::testing::IsEmpty());
    EXPECT_FALSE(f.store->Account("alice").has_value());
  }
  model::Account pma = account(std::string(kPMAUser), {"node.host.example"});
  EXPECT_EQ(errText(f.mgr->validateNodeNames(pma, settings)), "");
}

TEST(Validate, DomainOwnership) {
  Fixture f;
  model::Account alice = account("alice", {"example.com"});
  alice.mail = model::Mail{.domains = {{.domain = "post.net"}}};
  f.put(alice);
  f.put(account("carol", {"shop.other.org"}));
  f.put(account("dave", {"shop.other.org"}));

  struct Case {
    std::string site;
    std::function<void(model::Account&)> change;
    std::string name, owner;  // the name refused and its owner; none when empty
  };
  const auto none = [](model::Account&) {};
  const std::vector<Case> cases = {
      {"sub.example.com", none, "sub.example.com", "alice"},
      {"www.example.com", none, "www.example.com", "alice"},
      {"a.b.example.com", none, "a.b.example.com", "alice"},
      {"notexample.com", none, "", ""},
      {"example.co", none, "", ""},
      // a name of carol's lies under it; carol comes before dave
      {"other.org", none, "other.org", "carol"},
      {"www.shop.other.org", none, "www.shop.other.org", "carol"},
      // mail domains count both ways
      {"post.net", none, "post.net", "alice"},
      {"bob.net", [](auto& a) { a.mail = model::Mail{.domains = {{.domain = "example.com"}}}; },
       "example.com", "alice"},
      {"bob.net", [](auto& a) { a.sites[0].aliases = {"mx.post.net"}; }, "mx.post.net", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    model::Account bob = account("bob", {c.site});
    c.change(bob);
    EXPECT_EQ(errText(f.mgr->validateDomainOwnership(bob)),
              c.name.empty() ? ""
                             : fmt::format("domain {} conflicts with domain ownership by {} on "
                                           "this node",
                                           c.name, c.owner));
  }
  // An account asking again for its own names passes.
  EXPECT_EQ(errText(f.mgr->validateDomainOwnership(alice)), "");
  EXPECT_EQ(f.mgr->domainOwner("www.example.com", "bob"), "alice");
}

// The index answers exactly what a walk over every account and name gives.
TEST(Validate, DomainIndexAgreesWithAWalk) {
  const std::vector<std::string> names = {"a.com",   "b.a.com", "c.b.a.com", "x.org",
                                          "y.x.org", "ba.com",  "com.net",   "a.com.net"};
  std::vector<model::Account> accounts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    accounts.push_back(account(fmt::format("u{}", i), {names[i], names[(i + 3) % names.size()]}));
  }
  auto walk = [&](std::string_view d, std::string_view skip) -> std::string {
    for (const auto& a : accounts) {
      if (a.username == skip) continue;
      for (const auto& n : requestedDomains(a)) {
        if (d == n || d.ends_with("." + n) || std::string_view(n).ends_with("." + std::string(d))) {
          return a.username;
        }
      }
    }
    return "";
  };
  std::vector<std::string> probes = names;
  for (const char* p : {"com", "net", "www.a.com", "zz.b.a.com", "www.com.net", "q.org", "org"}) {
    probes.emplace_back(p);
  }
  for (const char* skip : {"", "u0", "u3"}) {
    DomainIndex idx(accounts, skip);
    for (const auto& p : probes) EXPECT_EQ(idx.Owner(p), walk(p, skip)) << p << " skip " << skip;
  }
}

config::Config quotaConfig(std::string tool, std::string io_device) {
  config::Config c;
  c.home_base = "/home";
  c.quota_tool = std::move(tool);
  c.quota_mount = "/home";
  c.io_device = std::move(io_device);
  return c;
}

TEST(Limits, QuotaAndSliceArgv) {
  struct Case {
    const char* name;
    std::string tool, io_device;
    model::Limits limits;
    std::vector<std::string> want;
  };
  const model::Limits zero{};
  const model::Limits some{.disk_mb = 2048,
                           .inodes = 50000,
                           .cpu_percent = 150,
                           .memory_mb = 512,
                           .tasks = 64,
                           .io_mbps = 50};
  const std::string slice = "systemctl set-property user-1001.slice ";
  const std::vector<Case> cases = {
      {"all zero, xfs",
       "xfs",
       "",
       zero,
       {"xfs_quota -x -c limit -u bsoft=0m bhard=0m isoft=0 ihard=0 alice /home",
        slice + "CPUQuota= MemoryMax=infinity TasksMax=infinity"}},
      {"setquota, no device",
       "setquota",
       "",
       some,
       {"setquota -u alice 2097152 2097152 50000 50000 /home",
        slice + "CPUQuota=150% MemoryMax=512M TasksMax=64"}},
      {"no quota tool, device",
       "none",
       "/dev/vdb",
       some,
       {slice + "CPUQuota=150% MemoryMax=512M TasksMax=64 IOReadBandwidthMax=/dev/vdb 50M "
                "IOWriteBandwidthMax=/dev/vdb 50M"}},
      // A device without a rate lifts the limit an earlier run set.
      {"lifted I/O limit",
       "",
       "/dev/vdb",
       zero,
       {slice + "CPUQuota= MemoryMax=infinity TasksMax=infinity IOReadBandwidthMax= "
                "IOWriteBandwidthMax="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(quotaConfig(c.tool, c.io_device));
    model::Account a = account("alice", {"example.com"});
    a.limits = c.limits;
    ASSERT_TRUE(f.mgr->applyQuota(base::Context::background(), a).ok());
    ASSERT_TRUE(f.mgr->applyLimits(base::Context::background(), a).ok());
    EXPECT_EQ(f.run.argv_lines(), c.want);
    // Each I/O property is one argument: the device and the rate go together.
    const auto calls = f.run.calls();
    ASSERT_FALSE(calls.empty());
    const auto& last = calls.back().Args;
    EXPECT_EQ(last.size(), c.io_device.empty() ? 5u : 7u);
  }
  // The runner's error comes back as it is.
  Fixture f(quotaConfig("xfs", ""));
  f.run.on("xfs_quota", {}, {.err = "no quota", .exit_code = 1});
  EXPECT_EQ(errText(f.mgr->applyQuota(base::Context::background(), account("alice", {}))),
            "xfs_quota: exit status 1: no quota");
}

// The slice's properties are persistent: with a state file, a sync sets them only when they differ
// from those last set on that slice, and a failed set leaves nothing recorded.
TEST(Limits, SliceSetWhenChanged) {
  Fixture f;
  f.cfg.state_path = f.dir.sub("state.json");
  f.useHelper(std::string(kCageHelper));
  bool fail = false;
  f.run.on_call([&](const execx::Cmd&) -> std::optional<quillmar::testing::Reply> {
    if (fail) return quillmar::testing::Reply{.err = "refused", .exit_code = 1};
    return std::nullopt;
  });
  struct Step {
    std::int64_t uid;
    std::int64_t tasks;
    bool fails;
    bool sets;
  };
  const std::vector<Step> steps = {
      {1001, 0, false, true},   {1001, 0, false, false},  {1001, 64, false, true},
      {1001, 64, false, false}, {1002, 64, false, true},  {1001, 128, true, true},
      {1001, 64, false, true},  {1001, 64, false, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    model::Account a = account("alice", {"example.com"});
    a.uid = s.uid;
    a.limits.tasks = s.tasks;
    fail = s.fails;
    f.run.clear_calls();
    auto r = f.mgr->applyLimits(base::Context::background(), a);
    EXPECT_EQ(r.ok(), !s.fails);
    EXPECT_EQ(f.run.calls().size(), s.sets ? 1u : 0u);
  }
  // The record lies beside the state file.
  EXPECT_TRUE(std::filesystem::exists(f.dir.sub("slices/user-1002.slice")));
}

TEST(Cage, EntryInCageFile) {
  Fixture f;
  const std::string path = f.mgr->cageConfigPath;
  model::Account alice = account("alice", {"example.com"});
  alice.home = "/home/alice";
  alice.shell = true;

  // Removing what is not there writes nothing, also no file.
  ASSERT_TRUE(f.mgr->cageEntry(false, alice).ok());
  EXPECT_FALSE(fs::exists(path));

  // getent fails: the gid is the uid.
  f.run.on("getent", {"passwd", "alice"}, {.exit_code = 2});
  ASSERT_TRUE(f.mgr->cageEntry(true, alice).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(quillmar::testing::read_file(path),
            "{\n  \"users\": {\n    \"alice\": {\n      \"uid\": 1001,\n      \"gid\": 1001,\n"
            "      \"home\": \"/home/alice\",\n      \"shell\": true\n    }\n  }\n}\n");

  // A system group id is not taken; a group id from 1000 up is.
  model::Account bob = account("bob", {"b.example.com"});
  bob.uid = 1002;
  bob.home = "/home/bob";
  f.run.on("getent", {"passwd", "bob"}, {.out = "bob:x:1002:100::/home/bob:/bin/sh\n"});
  ASSERT_TRUE(f.mgr->cageEntry(true, bob).ok());
  f.run.on("getent", {"passwd", "alice"}, {.out = "alice:x:1001:2001::/home/alice:/bin/sh\n"});
  ASSERT_TRUE(f.mgr->cageEntry(true, alice).ok());

  // The launcher reads what the agent wrote, and accepts every entry.
  auto users = cageconf::LoadConfig(path);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at("alice").gid, 2001);
  EXPECT_EQ(users->at("bob").gid, 1002);
  EXPECT_FALSE(users->at("bob").shell);
  for (const auto& [name, u] : *users) EXPECT_TRUE(u.Validate(name).ok()) << name;

  // The same entry again leaves the file alone.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(f.mgr->cageEntry(true, alice).ok());
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);

  // A system uid is refused and nothing is written.
  const std::string before = quillmar::testing::read_file(path);
  model::Account sys_user = account("sysu", {"s.example.com"});
  sys_user.uid = 999;
  sys_user.home = "/home/sysu";
  EXPECT_EQ(errText(f.mgr->cageEntry(true, sys_user)), "refusing to cage system uid/gid 999/999");
  EXPECT_EQ(quillmar::testing::read_file(path), before);

  ASSERT_TRUE(f.mgr->cageEntry(false, bob).ok());
  users = cageconf::LoadConfig(path);
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->size(), 1u);

  // A file that does not parse is never rewritten.
  f.dir.write("cage.json", "{not json");
  EXPECT_THAT(errText(f.mgr->cageEntry(false, alice)), ::testing::StartsWith("cage config: "));
  EXPECT_EQ(quillmar::testing::read_file(path), "{not json");
}

TEST(Cage, HelperCheck) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root to own files";
  Fixture f;
  f.useHelper(f.dir.sub("quillmar-cage"));
  EXPECT_EQ(
      errText(f.mgr->cageHelperCheck()),
      fmt::format("cage helper {} is missing: run the cage setup first", f.mgr->cageHelperPath));
  f.dir.write("quillmar-cage", "x");
  const std::string bad = fmt::format(
      "cage helper {} must be owned by root with the setuid bit (4755)", f.mgr->cageHelperPath);
  struct Case {
    uid_t uid;
    mode_t mode;
    bool ok;
  };
  for (const Case& c : {Case{0, 0755, false}, Case{1001, 04755, false}, Case{0, 04711, true}}) {
    ASSERT_EQ(::chown(f.mgr->cageHelperPath.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(f.mgr->cageHelperPath.c_str(), c.mode), 0);
    EXPECT_EQ(errText(f.mgr->cageHelperCheck()), c.ok ? "" : bad) << std::oct << c.mode;
  }
}

TEST(Cage, LoginShellAndGroup) {
  Fixture f;
  model::Account a = account("alice", {"example.com"});
  a.caged = true;
  ASSERT_TRUE(f.mgr->applyCageLogin(base::Context::background(), a).ok());
  a.caged = false;
  // Never a member: gpasswd fails, the change still succeeds.
  f.run.on("gpasswd", {}, {.err = "user is not a member", .exit_code = 3});
  ASSERT_TRUE(f.mgr->applyCageLogin(base::Context::background(), a).ok());
  EXPECT_THAT(f.run.argv_lines(),
              ElementsAre("usermod -s /usr/local/sbin/quillmar-cage-shell -a -G quillmarcage alice",
                          "crontab -l -u alice", "usermod -s /sbin/nologin alice",
                          "gpasswd -d alice quillmarcage", "crontab -l -u alice"));

  // A failed usermod leaves the crontab alone.
  f.run.clear_calls();
  f.run.on("usermod", {}, {.exit_code = 6});
  EXPECT_EQ(errText(f.mgr->applyCageLogin(base::Context::background(), a)),
            "usermod: exit status 6: ");
  EXPECT_THAT(f.run.argv_lines(), ElementsAre("usermod -s /sbin/nologin alice"));
}

TEST(PasswdFile, Content) {
  const std::string sha = "bob:{SHA}" + std::string(27, 'A') + "=";
  const std::string apr = "ann:$apr1$salt$" + std::string(22, 'x');
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {sha + "\n#off:$6$abc\n\n" + apr + "\n\n\n", ""},
      {"", ""},
      {"bcrypt:$2y$" + std::string(56, 'a'), ""},
      {"bcrypt:$2y$" + std::string(55, 'a'), "invalid password file line 1"},
      {sha + "\nbob:secret\n", "invalid password file line 2"},
      {sha + "\r\n", "invalid password file line 1"},
      {sha + ":extra", "invalid password file line 1"},
      {"\n\n" + apr + "x", "invalid password file line 3"},
      {std::string(1048576, '\n'), ""},
      {std::string(1048577, '\n'), "password file too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(ValidPasswdFile(c.content)), c.want) << c.content.substr(0, 80);
  }
}

// A control byte in a hash is refused on every line, a switched-off one included: the web server
// would read the file up to a NUL, and a tab or vertical tab splits the line for some readers.
TEST(PasswdFile, ControlBytesRefused) {
  using namespace std::string_literals;
  const std::string sha6 = "$6$salt$"s + std::string(86, 'x');
  const std::string bcrypt = "$2y$10$"s + std::string(53, 'a');
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bob:" + sha6 + "\n#off:" + sha6 + "\nann:" + bcrypt, ""},
      {"bob:" + sha6 + "\n#off:$6$ab\0cd"s, "invalid password file line 2"},
      {"bob:$6$ab\0cd"s, "invalid password file line 1"},
      {"#off:$5$ab\x01"
       "cd"s,
       "invalid password file line 1"},
      {"#off:$6$ab\vcd"s, "invalid password file line 1"},
      {"#off:$6$abcd\x7f"s, "invalid password file line 1"},
      {"ann:" + bcrypt.substr(0, 20) + "\0"s + bcrypt.substr(21), "invalid password file line 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errText(ValidPasswdFile(c.content)), c.want) << base::quote(c.content);
  }
}

TEST(PasswdFile, DirectoryAndUidRefusedBeforeAnyWork) {
  for (const char* dir : {"", "/private", "a//b", "a/./b", "../x", "a/", ".", "a\nb"}) {
    EXPECT_EQ(errText(WritePasswdFile("/nonexistent", 1001, 1001, dir, "")),
              fmt::format("invalid directory {}", base::quote(dir)));
    EXPECT_EQ(errText(RemovePasswdFile("/nonexistent", 1001, dir)),
              fmt::format("invalid directory {}", base::quote(dir)));
  }
  EXPECT_EQ(errText(WritePasswdFile("/nonexistent", 999, 999, "members", "")),
            "refusing system uid 999");
}

TEST(Manager, WebGroupAndWakeup) {
  for (auto [server, group] :
       std::vector<std::pair<const char*, const char*>>{{"nginx", "nginx"},
                                                        {"apache", "apache"},
                                                        {"nginx-apache", "apache"},
                                                        {"litespeed", "nobody"},
                                                        {"openlitespeed", "nobody"}}) {
    EXPECT_EQ(WebGroup(server).value_or(""), group);
  }
  EXPECT_EQ(WebGroup("caddy").error().message(), "unknown web server \"caddy\"");

  Fixture f;
  HtaccessWatcher watcher(*f.mgr, f.env, *f.store);
  auto ctx = base::Context::background();
  EXPECT_FALSE(watcher.pokeChan().Wait(ctx, std::chrono::milliseconds(1)));
  watcher.PokeHtaccess();
  watcher.PokeHtaccess();  // dropped: one is pending
  EXPECT_TRUE(watcher.pokeChan().Wait(ctx, std::chrono::seconds(5)));
  EXPECT_FALSE(watcher.pokeChan().Wait(ctx, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace quillmar::accounts
