#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "execx/spawn.h"
#include "mail/fixture_test.h"
#include "mail/internal.h"
#include "mail/mail.h"
#include "testing/deep_nest.h"
#include "testing/fake_mail_host.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::must_run;
using quillmar::testing::read_file;
using quillmar::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const gid_t kAliceGID = quillmar::testing::free_id();  // not alice's uid 2001

const base::Context& managerBg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

struct stat managerStatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mail files of a node under a temp root, a recording runner that runs postmap and sievec
// for real, and the installed marker.
struct ManagerNode {
  TempDir tmp;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  Manager m;

  // host: the machine as the stack sees it; the machine itself when null.
  explicit ManagerNode(bool installed = true, const char* release = "9.4",
                       const NodeHost* host = nullptr)
      : m(env, host ? *host : SystemHost()) {
    ::chmod(tmp.str().c_str(), 0755);
    m.Files.installed = tmp.sub("quillmar/installed");
    m.Files.postfix = tmp.sub("postfix");
    m.Files.dovecot = tmp.sub("dovecot");
    m.Files.rspamd_settings = tmp.sub("rspamd/settings.conf");
    m.Files.dkim = tmp.sub("dkim");
    m.Files.sso_store = tmp.sub("quillmar/sso.json");
    m.Files.os_root = tmp.sub("os");
    tmp.write("os/etc/os-release", fmt::format("VERSION_ID=\"{}\"\n", release));
    if (installed) tmp.write("quillmar/installed", "2026-01-01T00:00:00Z\n");
    run.run_for_real([](const execx::Cmd& c) { return c.Name == "postmap" || c.Name == "sievec"; });
  }

  // The commands run, with the temp root written as R.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto l : run.argv_lines()) {
      for (size_t at; (at = l.find(tmp.str())) != std::string::npos;)
        l.replace(at, tmp.str().size(), "R");
      out.push_back(l);
    }
    return out;
  }
};

void managerWriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

// Runs body with a private /etc (groups alice and bob whose ids differ from the accounts' uids,
// configurations for postmap and sievec) and a private /home holding alice's home.
void withNode(const std::function<void()>& body) {
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/sbin/postmap", "/usr/bin/sievec"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  quillmar::testing::InMountNamespace({.tmpfs = {"/etc", "/home"}, .keep = {"/etc"}}, [&] {
    if (!must_run({"/usr/sbin/groupadd", "-g", std::to_string(kAliceGID), "alice"}) ||
        !must_run(
            {"/usr/sbin/groupadd", "-g", std::to_string(quillmar::testing::free_id()), "bob"})) {
      return;
    }
    fs::create_directories("/etc/postfix");
    managerWriteFile("/etc/postfix/main.cf", "compatibility_level = 3.6\n");
    managerWriteFile("/etc/dovecot/dovecot.conf",
                     "plugin {\n  sieve_extensions = +vacation-seconds\n}\n");
    fs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", 2001, kAliceGID), 0);
    ASSERT_EQ(::chmod("/home/alice", 0711), 0);
    body();
  });
}

model::Account& alice(std::vector<model::Account>& accounts) {
  return accounts[0];
}

TEST(Sync, NothingWithoutTheStack) {
  ManagerNode node(false);
  auto accounts = fixture::accounts(node.tmp.str());
  alice(accounts).mail->domains[0].routing = "bad";  // invalid, and never looked at
  EXPECT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
  EXPECT_TRUE(node.m.Rebuild(managerBg(), accounts, {}).ok());
  EXPECT_TRUE(node.m.RemoveAccount(managerBg(), accounts, alice(accounts), {}).ok());
  node.m.PruneSSO(managerBg(), accounts);
  EXPECT_THAT(node.run.argv_lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(node.tmp.sub("postfix")));
  EXPECT_FALSE(fs::exists(node.tmp.sub("dovecot")));
  EXPECT_FALSE(fs::exists(node.tmp.sub("quillmar/sso.json")));
}

TEST(Sync, WritesAndFollowsUpOnlyChanges) {
  withNode([] {
    ManagerNode node;
    auto accounts = fixture::accounts();
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());

    EXPECT_THAT(
        node.lines(),
        ElementsAre("chgrp dovecot R/dovecot/users/example.com",
                    "sievec R/dovecot/sieve/example.com/info.sieve",
                    "sievec R/dovecot/sieve/example.com/sales.sieve",
                    "sievec R/dovecot/sieve/example.com/noreply.sieve",
                    "chown -R _rspamd:_rspamd R/dkim", "chgrp dovecot R/dovecot/users/example.org",
                    "sievec R/dovecot/sieve/example.org/shop.sieve",
                    "chgrp dovecot R/dovecot/users/mail.example.com",
                    "sievec R/dovecot/sieve/mail.example.com/a.sieve",
                    "postmap hash:R/postfix/domains", "postmap hash:R/postfix/mailboxes",
                    "postmap hash:R/postfix/aliases", "postmap hash:R/postfix/senders",
                    "postmap hash:R/postfix/rcpt_access", "postmap hash:R/postfix/sasl_access",
                    "postmap hash:R/postfix/login_senders", "systemctl reload-or-restart rspamd",
                    "chgrp dovecot R/dovecot/sso"));

    // HOME/mail and the Sieve files belong to the account's user and group.
    struct stat st = managerStatOf("/home/alice/mail");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_gid, kAliceGID);
    const std::string sieve = node.tmp.sub("dovecot/sieve/example.com");
    for (const char* name : {"", "/info.sieve", "/info.svbin"}) {
      st = managerStatOf(sieve + name);
      EXPECT_EQ(st.st_uid, 2001u) << name;
      EXPECT_EQ(st.st_gid, kAliceGID) << name;
    }
    EXPECT_EQ(managerStatOf(sieve).st_mode & 07777, 0700u);
    EXPECT_EQ(managerStatOf(sieve + "/info.sieve").st_mode & 07777, 0600u);
    const std::string users = node.tmp.sub("dovecot/users/example.com");
    EXPECT_EQ(read_file(users),
              UsersFile(alice(accounts), alice(accounts).mail->domains[0], kAliceGID));
    EXPECT_EQ(managerStatOf(users).st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(node.tmp.sub("postfix/domains")),
              "# Managed by Quillmar agent. Do not edit.\nbob.test OK\ndave.test OK\nexample.com "
              "OK\nmail.example.com OK\n");
    EXPECT_TRUE(fs::exists(node.tmp.sub("postfix/domains.db")));
    EXPECT_EQ(read_file(node.tmp.sub("rspamd/settings.conf")),
              RspamdSettings(accounts, {.spam_score = 6, .reject_score = 15}));
    EXPECT_EQ(read_file(node.tmp.sub("rspamd/quillmar_signers.map")), SignersMap(accounts));

    // The same sync again changes nothing and runs nothing.
    node.run.clear_calls();
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    EXPECT_THAT(node.lines(), IsEmpty());

    // A missing compiled table is made again although its text is unchanged.
    fs::remove(node.tmp.sub("postfix/domains.db"));
    ASSERT_TRUE(node.m.Rebuild(managerBg(), accounts, {}).ok());
    EXPECT_THAT(node.lines(), ElementsAre("postmap hash:R/postfix/domains"));

    // A removed mailbox loses its scripts; a removed domain loses its users file and scripts; a
    // stray file named like a domain goes, one that is no domain name stays.
    node.tmp.write("dovecot/users/stale.test", "x");
    node.tmp.write("dovecot/users/Not-A-Domain", "x");
    auto& dom = alice(accounts).mail->domains;
    dom[0].mailboxes.erase(dom[0].mailboxes.begin() + 1);  // sales
    dom.erase(dom.begin() + 1);                            // example.org
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    EXPECT_FALSE(fs::exists(sieve + "/sales.sieve"));
    EXPECT_FALSE(fs::exists(sieve + "/sales.svbin"));
    EXPECT_TRUE(fs::exists(sieve + "/info.svbin"));
    EXPECT_FALSE(fs::exists(node.tmp.sub("dovecot/users/example.org")));
    EXPECT_FALSE(fs::exists(node.tmp.sub("dovecot/sieve/example.org")));
    EXPECT_FALSE(fs::exists(node.tmp.sub("dovecot/users/stale.test")));
    EXPECT_TRUE(fs::exists(node.tmp.sub("dovecot/users/Not-A-Domain")));

    // Removing the account sets its DKIM key aside and drops its files.
    node.run.clear_calls();
    std::vector<model::Account> rest(accounts.begin() + 1, accounts.end());
    ASSERT_TRUE(node.m.RemoveAccount(managerBg(), rest, alice(accounts), {}).ok());
    EXPECT_FALSE(fs::exists(node.tmp.sub("dkim/example.com.default.key")));
    EXPECT_TRUE(fs::exists(node.tmp.sub("dkim/example.com.default.key.off")));
    EXPECT_FALSE(fs::exists(node.tmp.sub("dovecot/users/example.com")));
    EXPECT_FALSE(fs::exists(sieve));
    EXPECT_TRUE(fs::exists("/home/alice/mail"));
  });
}

TEST(Sync, ErrorsOfTheSync) {
  withNode([] {
    ManagerNode node;
    auto accounts = fixture::accounts();
    // The model is checked first.
    auto bad = alice(accounts);
    bad.mail->domains[0].routing = "Local";
    EXPECT_EQ(node.m.SyncAccount(managerBg(), accounts, bad, {}).error().message(),
              "example.com: routing must be local, remote or auto");
    // A script the compiler refuses names the mailbox.
    node.run.run_for_real(nullptr);
    node.run.on("sievec", {}, {"", "info: line 3: error: bad\n", 1});
    EXPECT_EQ(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).error().message(),
              "sieve for info@example.com: info: line 3: error: bad");
    // An account without a group of its name.
    auto carol = accounts[2];
    carol.mail = accounts[3].mail;
    carol.sites = accounts[3].sites;
    EXPECT_EQ(node.m.SyncAccount(managerBg(), accounts, carol, {}).error().message(),
              "group carol: unknown group");
    // An account without mail domains makes nothing of its own but still rebuilds the node.
    node.run.clear_calls();
    EXPECT_TRUE(node.m.SyncAccount(managerBg(), accounts, accounts[2], {}).ok());
    EXPECT_THAT(node.lines(), ::testing::Contains("postmap hash:R/postfix/domains"));
    EXPECT_FALSE(fs::exists("/home/carol"));
  });
}

// Links an account plants in its home or its Sieve directory are never followed.
TEST(Sync, PlantedLinks) {
  withNode([] {
    ManagerNode node;
    node.run.run_for_real([](const execx::Cmd& c) { return c.Name == "sievec"; });
    auto accounts = fixture::accounts();
    // Victims: a directory and files of root's.
    fs::create_directories("/home/victim/dir");
    const std::string secret = node.tmp.write("secret", "root only\n");
    const std::string shared = node.tmp.write("shared", "root's\n");
    ::chmod(secret.c_str(), 0600);

    fs::create_symlink("/home/victim", "/home/alice/mail");
    EXPECT_EQ(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).error().message(),
              "mkdir /home/alice/mail: not a directory");
    EXPECT_EQ(managerStatOf("/home/victim").st_uid, 0u);
    EXPECT_EQ(managerStatOf("/home/victim").st_mode & 07777, 0755u);
    fs::remove("/home/alice/mail");

    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    const std::string dir = node.tmp.sub("dovecot/sieve/example.com");
    // What the account can do in its Sieve directory: a script replaced by a link, a compiled
    // script by a hard link to root's file, an entry that links to a directory.
    fs::remove(dir + "/info.sieve");
    fs::create_symlink(secret, dir + "/info.sieve");
    fs::remove(dir + "/sales.svbin");
    fs::create_hard_link(shared, dir + "/sales.svbin");
    fs::create_symlink("/home/victim", dir + "/junk");
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());

    EXPECT_EQ(read_file(secret), "root only\n");
    EXPECT_EQ(managerStatOf(secret).st_uid, 0u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/info.sieve")));
    EXPECT_EQ(managerStatOf(dir + "/info.sieve").st_uid, 2001u);
    EXPECT_EQ(managerStatOf(shared).st_uid, 0u);
    EXPECT_EQ(managerStatOf(shared).st_gid, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/junk")));
    EXPECT_TRUE(fs::exists("/home/victim/dir"));
  });
}

TEST(Routing, AutoDomainsAskTheExchangers) {
  const std::map<std::string, std::vector<std::string>> mx = {
      {"here.test", {"mx.here.test", "mx.nowhere.test"}},
      {"away.test", {"mx.away.test"}},
      {"nomx.test", {}},
      {"dead.test", {"mx.nowhere.test"}},
  };
  // The MX look-ups wait (bounded) for a second one to run beside them.
  struct Watched : quillmar::testing::FakeMailHost {
    base::Result<std::vector<std::string>> LookupMX(const base::Context& ctx,
                                                    const std::string& domain) const override {
      EXPECT_TRUE(ctx.deadline().has_value());
      {
        std::unique_lock lk(mu);
        ++asked;
        most = std::max(most, ++in_flight);
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return most >= 2; });
        --in_flight;
      }
      if (domain == "fail.test") return base::Error("lookup fail.test: i/o timeout");
      return table->at(domain);
    }
    const std::map<std::string, std::vector<std::string>>* table = nullptr;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable int in_flight = 0, most = 0, asked = 0;
  } host;
  host.table = &mx;
  host.local_ips = {"127.0.0.1", "192.0.2.1"};
  host.hosts = {{"mx.here.test", {"2001:db8::1", "192.0.2.1"}}, {"mx.away.test", {"198.51.100.7"}}};
  const int& asked = host.asked;
  const int& most = host.most;
  ManagerNode node(true, "9.4", &host);
  node.run.run_for_real(nullptr);
  model::Account acct;
  acct.username = "erin";
  acct.mail = model::Mail{};
  for (const char* d : {"here.test", "away.test", "nomx.test", "fail.test", "dead.test"}) {
    acct.mail->domains.push_back({.domain = d, .routing = "auto"});
  }
  acct.mail->domains.push_back({.domain = "remote.test", .routing = "remote"});
  acct.mail->domains.push_back({.domain = "local.test", .routing = "local"});
  ASSERT_TRUE(node.m.Rebuild(managerBg(), {acct, acct}, {}).ok());
  EXPECT_EQ(read_file(node.tmp.sub("postfix/domains")),
            "# Managed by Quillmar agent. Do not edit.\nfail.test OK\nfail.test OK\nhere.test "
            "OK\nhere.test OK\nlocal.test OK\nlocal.test OK\nnomx.test OK\nnomx.test OK\n");
  EXPECT_EQ(asked, 5);  // once per domain and rebuild
  EXPECT_GE(most, 2);
}

TEST(Routing, Release10CompilesLMDB) {
  ManagerNode node(true, "10.0");
  node.run.run_for_real(nullptr);
  ASSERT_TRUE(node.m.Rebuild(managerBg(), {}, {}).ok());
  EXPECT_THAT(node.lines(), ::testing::Contains("postmap lmdb:R/postfix/sasl_access"));
}

TEST(Routing, ParseMX) {
  // An answer for example.com with two MX records, the second name compressed.
  const unsigned char answer[] = {
      0x12, 0x34, 0x81, 0x80, 0,   1,   0,   2, 0,  0,  0,   0,   7,    'e',  'x', 'a',  'm',
      'p',  'l',  'e',  3,    'c', 'o', 'm', 0, 0,  15, 0,   1,   0xc0, 12,   0,   15,   0,
      1,    0,    0,    1,    0,   0,   8,   0, 10, 3,  'm', 'x', '1',  0xc0, 12,  0xc0, 12,
      0,    15,   0,    1,    0,   0,   1,   0, 0,  7,  0,   20,  3,    'm',  'x', '2',  0};
  auto hosts =
      internal::parseMX(std::string_view(reinterpret_cast<const char*>(answer), sizeof answer));
  ASSERT_TRUE(hosts.ok()) << hosts.error().message();
  EXPECT_THAT(*hosts, ElementsAre("mx1.example.com", "mx2"));
  EXPECT_FALSE(internal::parseMX(std::string_view("\x12\x34\x81", 3)).ok());
}

// ---- DKIM ----

std::string openssl(std::vector<std::string> args, const std::string& stdin_text = "") {
  execx::OS os;
  execx::Cmd cmd;
  cmd.Name = "openssl";
  cmd.Args = std::move(args);
  cmd.Stdin = stdin_text;
  auto o = os.Run(managerBg(), cmd);
  EXPECT_TRUE(o.ok()) << o.value.Stderr;
  return o.value.Stdout;
}

// The record's public key, as openssl derives it from the key file.
std::string opensslRecord(const std::string& key_path) {
  std::string der = openssl({"pkey", "-in", key_path, "-pubout", "-outform", "DER"});
  return "v=DKIM1; k=rsa; p=" + base::base64_encode(der);
}

TEST(DKIM, KeysAndRecords) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  withNode([] {
    ManagerNode node;
    node.run.run_for_real(nullptr);
    auto accounts = fixture::accounts();
    const std::string key = node.tmp.sub("dkim/example.com.default.key");
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    EXPECT_THAT(read_file(key), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(managerStatOf(key).st_mode & 07777, 0640u);
    auto rec = node.m.DKIMRecord(managerBg(), "example.com");
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->name, "default._domainkey.example.com");
    EXPECT_EQ(rec->value, opensslRecord(key));
    EXPECT_EQ(openssl({"rsa", "-in", key, "-noout", "-text"}).find("Private-Key: (2048 bit"), 0u);

    // Off sets the key aside; the record stays the same and the key stays aside; on brings it back.
    alice(accounts).mail->domains[0].dkim = false;
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(node.m.DKIMRecord(managerBg(), "example.com")->value, rec->value);
    EXPECT_FALSE(fs::exists(key));
    alice(accounts).mail->domains[0].dkim = true;
    ASSERT_TRUE(node.m.SyncAccount(managerBg(), accounts, alice(accounts), {}).ok());
    EXPECT_TRUE(fs::exists(key));
    EXPECT_FALSE(fs::exists(key + ".off"));
    EXPECT_EQ(node.m.DKIMRecord(managerBg(), "example.com")->value, rec->value);
  });
}

TEST(DKIM, ImportKey) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  ManagerNode node;
  node.run.run_for_real(nullptr);
  const std::string key = node.tmp.sub("dkim/example.net.default.key");
  const std::string rsa8 =
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  const std::string ec =
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const std::string encrypted =
      openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:x"}, rsa8);
  const std::string cert =
      openssl({"req", "-x509", "-new", "-key", "/dev/stdin", "-subj", "/CN=x", "-days", "1"}, ec);

  node.tmp.write("dkim/example.net.default.key.off", "old\n");
  ASSERT_TRUE(
      node.m.ImportKey(managerBg(), "example.net", "junk before\n" + rsa8 + "after\n").ok());
  EXPECT_EQ(read_file(key), rsa8);
  EXPECT_FALSE(fs::exists(key + ".off"));
  EXPECT_EQ(node.m.DKIMRecord(managerBg(), "example.net")->value, opensslRecord(key));

  ASSERT_TRUE(node.m.ImportKey(managerBg(), "example.net", ec).ok());  // any algorithm imports
  EXPECT_EQ(node.m.DKIMRecord(managerBg(), "example.net").error().message(),
            "unsupported DKIM key");

  struct Case {
    std::string pem;
    const char* want;
  } cases[] = {
      {"not pem", "not a PEM private key"},
      {cert, "not a PEM private key"},
      {encrypted, "unsupported DKIM key"},
  };
  for (const auto& c : cases) {
    auto r = node.m.ImportKey(managerBg(), "example.net", c.pem);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(node.m.ImportKey(managerBg(), "Example.net", rsa8).error().message(),
            R"(invalid domain "Example.net": must be lowercase)");
  EXPECT_FALSE(node.m.DKIMRecord(managerBg(), "Example.net").ok());
  EXPECT_FALSE(fs::exists(node.tmp.sub("dkim/Example.net.default.key")));
}

// ---- Webmail sign-on ----

std::map<std::string, internal::SSOEntry> store(const ManagerNode& node) {
  std::map<std::string, internal::SSOEntry> out;
  EXPECT_TRUE(json::decode(read_file(node.tmp.sub("quillmar/sso.json")), out).ok());
  return out;
}

void setExpiry(const ManagerNode& node, const std::string& address, std::chrono::minutes left) {
  auto s = store(node);
  s[address].expires = base::Time::now() + left;
  node.tmp.write("quillmar/sso.json", json::encode(s));
}

TEST(SSO, Passwords) {
  ManagerNode node;
  node.run.run_for_real(nullptr);
  auto accounts = fixture::accounts();
  const auto& al = alice(accounts);
  auto p1 = node.m.WebmailPassword(managerBg(), accounts, al, "  INFO@Example.COM ");
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(p1->size(), 43u);
  EXPECT_EQ(read_file(node.tmp.sub("dovecot/sso")),
            internal::ssoLine("info@example.com", *p1) + "\n");
  EXPECT_EQ(managerStatOf(node.tmp.sub("dovecot/sso")).st_mode & 07777, 0640u);
  EXPECT_EQ(managerStatOf(node.tmp.sub("quillmar/sso.json")).st_mode & 07777, 0600u);
  EXPECT_THAT(node.lines(), ElementsAre("chgrp dovecot R/dovecot/sso"));

  // Ten hours later the same password comes back, good for 12 hours again.
  setExpiry(node, "info@example.com", std::chrono::minutes(120));
  EXPECT_EQ(*node.m.WebmailPassword(managerBg(), accounts, al, "info@example.com"), *p1);
  EXPECT_GT(store(node)["info@example.com"].expires - base::Time::now(), std::chrono::hours(11));
  // With 59 minutes left a new one is made.
  setExpiry(node, "info@example.com", std::chrono::minutes(59));
  auto p2 = node.m.WebmailPassword(managerBg(), accounts, al, "info@example.com");
  EXPECT_NE(*p2, *p1);
  EXPECT_EQ(read_file(node.tmp.sub("dovecot/sso")),
            internal::ssoLine("info@example.com", *p2) + "\n");

  struct Case {
    const model::Account* account;
    const char* address;
    const char* want;
  } cases[] = {
      {&al, "info", "invalid email address"},
      {&al, "@example.com", "invalid email address"},
      {&accounts[1], "x@bob.test", "the account is suspended"},
      {&al, "a@mail.example.com", "logins are suspended for a@mail.example.com"},
      {&al, "x@bob.test", "x@bob.test is not an email account of alice"},
      {&accounts[2], "info@example.com", "info@example.com is not an email account of carol"},
  };
  for (const auto& c : cases) {
    auto r = node.m.WebmailPassword(managerBg(), accounts, *c.account, c.address);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }

  // A suspended account loses its passwords at the next prune.
  auto suspended = accounts;
  alice(suspended).suspended = true;
  node.m.PruneSSO(managerBg(), suspended);
  EXPECT_THAT(store(node), IsEmpty());
  EXPECT_EQ(read_file(node.tmp.sub("dovecot/sso")), "");

  // With no entries and both files there a prune writes nothing; a missing file is made again.
  node.run.clear_calls();
  node.m.PruneSSO(managerBg(), accounts);
  EXPECT_THAT(node.lines(), IsEmpty());
  fs::remove(node.tmp.sub("dovecot/sso"));
  node.m.PruneSSO(managerBg(), accounts);
  EXPECT_EQ(read_file(node.tmp.sub("quillmar/sso.json")), "{}");
  EXPECT_TRUE(fs::exists(node.tmp.sub("dovecot/sso")));
  EXPECT_THAT(node.lines(), ElementsAre("chgrp dovecot R/dovecot/sso"));

  ManagerNode bare(false);
  EXPECT_EQ(bare.m.WebmailPassword(managerBg(), accounts, al, "info@example.com").error().message(),
            "the mail server is not installed on this server");
}

// A mailbox folder that holds a nest of folders far deeper than a recursive walk's stack goes
// whole when the sync removes it (in a child process, so that a crash shows as a failure).
TEST(Sync, RemovesADeepNest) {
  testing::NestDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("gone").c_str(), 0755), 0);
  testing::make_nest(tmp.sub("gone"), testing::kDeepNest, "leaf", "x");
  EXPECT_EXIT(
      {
        int dir = ::open(tmp.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        internal::removeTree(dir, "gone");
        std::_Exit(fs::exists(tmp.sub("gone")) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  testing::remove_nest(tmp.sub("gone"));
}

}  // namespace
}  // namespace quillmar::mail
