#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/strings.h"
#include "mail/fixture_test.h"
#include "mail/mail.h"
#include "mail/stack.h"
#include "state/store.h"
#include "testing/fake_mail_host.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::mail {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::Reply;
using quillmar::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

model::MailSettings good() {
  return {.hostname = "mail.example.com", .hourly_limit = 200, .max_message_mb = 25};
}

bool onPath(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (::access(fmt::format("{}/{}", dir, name).c_str(), X_OK) == 0) return true;
  return false;
}

// A program's combined output and exit code.
std::pair<int, std::string> runReal(const std::vector<std::string>& argv) {
  execx::OS os;
  execx::Cmd cmd{.Name = argv[0], .Args = {argv.begin() + 1, argv.end()}};
  auto out = os.Run(bg(), cmd);
  return {out.value.ExitCode, out.value.Stdout + out.value.Stderr};
}

TEST(ValidSettings, RefusesEachRule) {
  struct Case {
    void (*change)(model::MailSettings&);
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {[](auto& s) { s.hostname = "bad host"; }, "mail hostname: "},
      {[](auto& s) { s.smarthost = "relay.example.net:2525"; }, ""},
      {[](auto& s) { s.smarthost = "relay example"; },
       "invalid smarthost \"relay example\" (use host or host:port)"},
      {[](auto& s) { s.smarthost_user = "a:b"; },
       "smarthost username/password may not contain spaces or ':'"},
      {[](auto& s) { s.smarthost_user = "a b"; },
       "smarthost username/password may not contain spaces or ':'"},
      {[](auto& s) { s.smarthost_pass = std::string(201, 'p'); },
       "smarthost username/password may not contain spaces or ':'"},
      {[](auto& s) { s.smarthost_pass = std::string(200, 'p'); }, ""},
      {[](auto& s) { s.max_message_mb = 500; }, ""},
      {[](auto& s) { s.max_message_mb = 0; },
       "invalid limits: max_message_mb must be 1 to 500, not 0"},
      {[](auto& s) { s.max_message_mb = 501; },
       "invalid limits: max_message_mb must be 1 to 500, not 501"},
      {[](auto& s) { s.hourly_limit = 100001; },
       "invalid limits: hourly_limit must be 0 to 100000, not 100001"},
      {[](auto& s) { s.hourly_limit = -1; },
       "invalid limits: hourly_limit must be 0 to 100000, not -1"},
      {[](auto& s) { s.reject_score = 1000.5; }, "invalid spam scores"},
      {[](auto& s) { s.domain_hourly_limit = -1; }, "invalid domain hourly limit"},
      {[](auto& s) { s.spammer_action = "Hold"; }, "invalid spammer action \"Hold\""},
      {[](auto& s) { s.spammer_action = "reject"; }, ""},
      {[](auto& s) { s.spammer_threshold = 10001; }, "invalid spammer threshold"},
  };
  for (const auto& c : cases) {
    auto s = good();
    c.change(s);
    auto r = ValidSettings(s);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(OutboundRules, Constants) {
  auto s = good();
  EXPECT_THAT(OutboundRules(s), HasSubstr("local DOMAIN_LIMIT = 0 -"));
  EXPECT_THAT(OutboundRules(s), HasSubstr("local SPAM_THRESHOLD = 5 -"));
  EXPECT_THAT(OutboundRules(s), HasSubstr("local SPAM_SCORE = 6 -"));
  EXPECT_THAT(OutboundRules(s), HasSubstr("local SPAM_ACTION = \"\" -"));
  s.spam_score = 7.5;
  s.spammer_threshold = 3;
  s.spammer_action = "hold";
  s.domain_hourly_limit = 100;
  const auto lua = OutboundRules(s);
  EXPECT_THAT(lua, HasSubstr("local SPAM_SCORE = 7.5 -"));
  EXPECT_THAT(lua, HasSubstr("local SPAM_THRESHOLD = 3 -"));
  EXPECT_THAT(lua, HasSubstr("local SPAM_ACTION = \"hold\" -"));
  EXPECT_THAT(lua, HasSubstr("local DOMAIN_LIMIT = 100 -"));
  EXPECT_EQ(SubmitUsers(true), "!nobody, !apache, !nginx, !lsadm, static:anyone");
  EXPECT_EQ(SubmitUsers(false), "static:anyone");
}

TEST(RspamdFiles, Numbers) {
  auto s = good();
  s.hourly_limit = 0;
  auto f = RspamdFiles(s);
  EXPECT_EQ(f["actions.conf"],
            "reject = null;\nadd_header = 0;\ngreylist = null;\nquarantine {\n  flags = "
            "[\"no_threshold\"];\n}\n");
  EXPECT_EQ(f["ratelimit.conf"], "rates {\n}\n");
  EXPECT_EQ(f["greylist.conf"], "enabled = false;\n");
  s.reject_score = 12.5;
  s.spam_score = 6;
  s.greylisting = true;
  s.hourly_limit = 200;
  f = RspamdFiles(s);
  EXPECT_THAT(f["actions.conf"],
              ::testing::StartsWith("reject = 12.5;\nadd_header = 6;\ngreylist = 4;\n"));
  EXPECT_THAT(f["ratelimit.conf"], HasSubstr("      burst = 200;\n      rate = \"200 / 1h\";\n"));
  const auto mm = MultimapConf();
  EXPECT_THAT(mm, ::testing::StartsWith(
                      "QUILLMAR_ALLOW_IP {\n  type = \"ip\";\n  map = "
                      "\"/etc/rspamd/local.d/quillmar_allow_ip.map\";\n  score = -20.0;\n  "
                      "description = \"Quillmar server allow list\";\n}\nQUILLMAR_ALLOW_FROM {\n"));
}

TEST(RspamdFiles, PassConfigtest) {
  if (!onPath("rspamadm")) GTEST_SKIP() << "rspamd is not installed: rspamadm configtest skipped";
  // Rspamd's own tree with the rendered files in its local.d.
  TempDir tmp;
  fs::copy("/etc/rspamd", tmp.sub("rspamd"), fs::copy_options::recursive);
  auto s = good();
  s.greylisting = true;
  for (const auto& [name, content] : RspamdFiles(s, tmp.sub("rspamd/local.d")))
    tmp.write("rspamd/local.d/" + name, content);
  for (const auto& [_, name] : ListFiles()) tmp.write("rspamd/local.d/" + name, "");
  tmp.write("rspamd/lua.local.d/quillmar.lua", OutboundRules(s));
  tmp.write("rspamd/override.d/fuzzy_check.conf", "enabled = false;\n");
  tmp.write("rspamd/override.d/options.inc", "dns {\n  nameserver = [\"127.0.0.1:53\"];\n}\n");
  auto [code, out] = runReal({"rspamadm", "--var=CONFDIR=" + tmp.sub("rspamd"),
                              "--var=LOCAL_CONFDIR=" + tmp.sub("rspamd"), "configtest", "-c",
                              tmp.sub("rspamd/rspamd.conf")});
  EXPECT_EQ(code, 0) << out;
}

TEST(DovecotConf, PassesDoveconf) {
  if (!onPath("doveconf")) GTEST_SKIP() << "doveconf is not installed";
  TempDir tmp;
  auto pki = quillmar::testing::make_pki(tmp);
  const auto conf = DovecotConf("mail.example.com", pki.server_cert, pki.server_key);
  EXPECT_THAT(conf, HasSubstr("ssl_cert = <" + pki.server_cert + "\n"));
  tmp.write("dovecot.conf", conf);
  auto [code, out] = runReal({"doveconf", "-n", "-c", tmp.sub("dovecot.conf")});
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("Warning")));
  EXPECT_THAT(out, HasSubstr("postmaster_address = postmaster@mail.example.com"));
  EXPECT_THAT(out, HasSubstr("imapsieve_mailbox2_from = Junk"));
  EXPECT_THAT(out, HasSubstr("sieve_redirect_envelope_from = recipient\n"));
  EXPECT_THAT(out, HasSubstr("sieve_vacation_send_from_recipient = yes\n"));
}

// postconf on a temp configuration directory takes every entry as written.
TEST(MainEntries, PassPostconf) {
  if (!onPath("postconf") || !fs::exists("/usr/share/postfix/master.cf.dist"))
    GTEST_SKIP() << "postfix is not installed";
  TempDir tmp;
  tmp.write("main.cf", "compatibility_level = 3.6\n");
  fs::copy_file("/usr/share/postfix/master.cf.dist", tmp.sub("master.cf"));
  auto s = good();
  s.smarthost = "relay.example.net";
  s.smarthost_user = "me";
  s.smarthost_pass = "secret";
  s.block_nobody = true;
  std::vector<std::string> argv = {"postconf", "-c", tmp.str(), "-e"};
  for (auto& e : MainEntries("mail.example.com", "/c.pem", "/k.pem", s, "hash", "ipv4"))
    argv.push_back(e);
  auto [code, out] = runReal(argv);
  ASSERT_EQ(code, 0) << out;
  for (auto r : MasterRuns()) {
    r.insert(r.begin(), {"postconf", "-c", tmp.str()});
    auto [c, o] = runReal(r);
    ASSERT_EQ(c, 0) << o;
  }
  auto [c2, main] = runReal({"postconf", "-c", tmp.str(), "-n"});
  ASSERT_EQ(c2, 0) << main;
  EXPECT_THAT(main, Not(HasSubstr("warning")));
  EXPECT_THAT(main, HasSubstr("relayhost = [relay.example.net]:587\n"));
  EXPECT_THAT(main, HasSubstr("smtp_tls_security_level = encrypt\n"));
  EXPECT_THAT(main, HasSubstr("message_size_limit = 26214400\n"));
  EXPECT_THAT(main, HasSubstr("virtual_mailbox_domains = hash:/etc/postfix/quillmar/domains\n"));
  EXPECT_THAT(
      main, HasSubstr("authorized_submit_users = !nobody, !apache, !nginx, !lsadm, static:anyone"));
  auto [c3, master] = runReal({"postconf", "-c", tmp.str(), "-P"});
  ASSERT_EQ(c3, 0) << master;
  EXPECT_THAT(master, HasSubstr("smtps/inet/smtpd_tls_wrappermode = yes"));
  EXPECT_THAT(master, HasSubstr("submission/inet/smtpd_sender_restrictions = "
                                "$quillmar_submission_sender_restrictions"));
  EXPECT_THAT(master, HasSubstr("cleanup/unix/milter_macro_daemon_name = quillmar-sendmail\n"));
  EXPECT_THAT(main, HasSubstr("local_login_sender_maps = hash:/etc/postfix/quillmar/login_senders, "
                              "static:*\n"));
  EXPECT_EQ(RelayDestination("relay.example.net:2525"), "[relay.example.net]:2525");
}

// A node under a temp root with every program scripted.
struct Node {
  TempDir tmp;
  quillmar::testing::RecordingRunner run;
  sys::Env env{run};
  quillmar::testing::FakeMailHost host;
  Manager m{env, host};

  Node() {
    m.Files.installed = tmp.sub("quillmar/installed");
    m.Files.postfix = tmp.sub("postfix");
    m.Files.dovecot = tmp.sub("dovecot");
    m.Files.dovecot_conf = tmp.sub("dovecot/dovecot.conf");
    m.Files.rspamd_settings = tmp.sub("rspamd/local.d/settings.conf");
    m.Files.rspamd_local = tmp.sub("rspamd/local.d");
    m.Files.rspamd_lua = tmp.sub("rspamd/lua.local.d/quillmar.lua");
    m.Files.tls = tmp.sub("tls");
    m.Files.ssl_store = tmp.sub("ssl");
    m.Files.learn_scripts = tmp.sub("dovecot/quillmar-learn");
    m.Files.learn_spool = tmp.sub("spool");
    m.Files.os_root = tmp.sub("os");
    m.Files.kv_conf_dir = tmp.sub("kv");
    m.Files.milter_dir = tmp.sub("milter");
    host.local_ips = {"192.0.2.1", "fd00::1", "fe80::1"};
    host.hostname = "node.example.com";
    tmp.write("os/etc/os-release", "VERSION_ID=\"12\"\n");
    tmp.write("kv/valkey.conf", "bind 127.0.0.1\nport 6379");
    tmp.write("quillmar/installed", "x\n");
  }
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

TEST(Configure, WritesFilesAndRunsPrograms) {
  Node n;
  n.tmp.write("rspamd/local.d/settings.conf", "kept\n");
  auto s = good();
  s.hostname = "";
  s.smarthost = "relay.example.net";
  s.smarthost_user = "me";
  s.smarthost_pass = "pa ss";  // never valid, checked below
  EXPECT_FALSE(n.m.Configure(bg(), s));
  EXPECT_TRUE(n.run.argv_lines().empty());

  s.smarthost_pass = "secret";
  ASSERT_TRUE(n.m.Configure(bg(), s));
  EXPECT_EQ(read_file(n.tmp.sub("postfix/relay_passwd")), "[relay.example.net]:587 me:secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(n.tmp.sub("postfix/relay_passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(read_file(n.tmp.sub("rspamd/local.d/settings.conf")), "kept\n");
  EXPECT_EQ(read_file(n.tmp.sub("rspamd/local.d/quillmar_block_ip.map")), "");
  EXPECT_EQ(statOf(n.tmp.sub("spool")).st_mode & 07777, 01733);
  EXPECT_EQ(statOf(n.tmp.sub("dovecot/quillmar-learn/quillmar-learn")).st_mode & 07777, 0755);
  EXPECT_THAT(read_file(n.tmp.sub("rspamd/local.d/worker-controller.inc")),
              ::testing::StartsWith("# Managed by Quillmar agent. Do not edit.\nbind_socket"));
  EXPECT_THAT(read_file(n.tmp.sub("dovecot/dovecot.conf")),
              HasSubstr("postmaster_address = postmaster@node.example.com\n"));
  // The key-value server: no TCP port, its socket for its own group, which Rspamd joins; Rspamd
  // finds it there, and loads the outgoing rules however its release reads Lua.
  EXPECT_EQ(read_file(n.tmp.sub("kv/valkey.conf")),
            "bind 127.0.0.1\nport 6379\ninclude " + n.tmp.sub("kv/quillmar.conf") + "\n");
  EXPECT_THAT(read_file(n.tmp.sub("kv/quillmar.conf")),
              ::testing::EndsWith("\nport 0\nunixsocket /run/valkey/valkey.sock\n"
                                  "unixsocketperm 660\n"));
  EXPECT_EQ(statOf(n.tmp.sub("kv/quillmar.conf")).st_mode & 07777, 0644);
  EXPECT_EQ(read_file(n.tmp.sub("rspamd/local.d/redis.conf")),
            "# Managed by Quillmar agent. Do not edit.\nservers = \"/run/valkey/valkey.sock\";\n");
  EXPECT_EQ(read_file(n.tmp.sub("rspamd/local.d/rspamd.lua")),
            "-- Managed by Quillmar agent. Do not edit.\n"
            "-- The outgoing mail rules, for Rspamd releases that read no lua.local.d.\n"
            "dofile(\"" +
                n.tmp.sub("rspamd/lua.local.d/quillmar.lua") + "\")\n");

  const auto l = n.lines();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0],
            "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=node.example.com "
            "-keyout R/tls/key.pem -out R/tls/cert.pem");
  EXPECT_EQ(l[2], "postmap lmdb:R/postfix/relay_passwd");  // release 12
  // The table of local senders exists before main.cf names it.
  EXPECT_EQ(l[3], "postmap lmdb:R/postfix/login_senders");
  EXPECT_EQ(read_file(n.tmp.sub("postfix/login_senders")), "# Managed by Quillmar agent\n");
  EXPECT_THAT(l[4], HasSubstr(" inet_protocols=ipv4 "));
  EXPECT_THAT(l[4], HasSubstr(" myhostname=node.example.com "));
  EXPECT_THAT(l[4], HasSubstr(" local_login_sender_maps=lmdb:R/postfix/login_senders, static:* "));
  for (const auto& line : l) EXPECT_THAT(line, Not(HasSubstr("secret")));
  EXPECT_THAT(l, Contains("postconf -P smtps/inet/smtpd_tls_wrappermode=yes"));
  EXPECT_THAT(l, Contains(::testing::StartsWith("usermod -a -G valkey ")));
  EXPECT_THAT(std::vector(l.end() - 8, l.end()),
              ElementsAre("systemctl enable valkey", "systemctl restart valkey",
                          "systemctl enable rspamd", "systemctl restart rspamd",
                          "systemctl enable dovecot", "systemctl restart dovecot",
                          "systemctl enable postfix", "systemctl restart postfix"));

  // Clearing the relay user (and then the relay) drops the password map and its compiled forms.
  for (const char* f : {"postfix/relay_passwd.db", "postfix/relay_passwd.lmdb"})
    n.tmp.write(f, "x");
  s.smarthost_user = "";
  s.smarthost_pass = "";
  ASSERT_TRUE(n.m.Configure(bg(), s));
  for (const char* f : {"relay_passwd", "relay_passwd.db", "relay_passwd.lmdb"})
    EXPECT_FALSE(fs::exists(n.tmp.sub(std::string("postfix/") + f))) << f;
  // The include is added once.
  EXPECT_EQ(read_file(n.tmp.sub("kv/valkey.conf")),
            "bind 127.0.0.1\nport 6379\ninclude " + n.tmp.sub("kv/quillmar.conf") + "\n");
}

// A node configured by an older agent (the milter, Rspamd's scanning worker or Dovecot's filter
// service on a loopback TCP port above 1023; DKIM and ARC signing for any From domain; Dovecot's
// default listeners; signing of redirected mail) is configured again once and its tables
// rebuilt; any other node is left alone.
TEST(Configure, MoveListenersOfANodeOfBefore) {
  struct Case {
    std::string file, old_text;
  };
  const std::string old_signing =
      "use_domain = \"header\";\nsign_authenticated = true;\nsign_local = true;\n"
      "use_esld = false;\nselector = \"default\";\n"
      "path = \"/var/lib/rspamd/dkim/$domain.$selector.key\";\n";
  for (const auto& [file, old_text] : std::vector<Case>{
           {"rspamd/local.d/worker-proxy.inc",
            "milter = yes;\nbind_socket = \"127.0.0.1:11332\";\n"},
           {"rspamd/local.d/worker-normal.inc", "bind_socket = \"127.0.0.1:11333\";\n"},
           {"dovecot/dovecot.conf",
            "service managesieve-login {\n  inet_listener sieve {\n    address = 127.0.0.1\n"
            "    port = 4190\n  }\n}\n"},
           {"rspamd/local.d/dkim_signing.conf",
            "enabled = true;\nallow_username_mismatch = true;\nallow_hdrfrom_mismatch = true;\n" +
                old_signing},
           {"rspamd/local.d/arc.conf", "enabled = true;\n" + old_signing},
           // Dovecot's own LMTP socket left to its default (open to every local user).
           {"dovecot/dovecot.conf",
            "service lmtp {\n  unix_listener /var/spool/postfix/private/dovecot-lmtp {\n"
            "    mode = 0600\n    user = postfix\n    group = postfix\n  }\n}\n"},
           // The signing rule that signed what a mailbox's filter redirected.
           {"rspamd/lua.local.d/quillmar.lua",
            "rawset(_G, 'quillmar_signing', function(task)\n  local from = "
            "task:get_from('mime')\n"}}) {
    Node n;
    auto store = state::Store::Open(n.env, n.tmp.sub("state/state.json"));
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& a : fixture::accounts(n.tmp.sub("home"))) ASSERT_TRUE((*store)->PutAccount(a));
    EXPECT_FALSE(*n.m.ConfigureOldNode(bg(), **store)) << file;
    n.tmp.write(file, old_text);
    // Without stored settings nothing is known to configure the node with.
    EXPECT_FALSE(*n.m.ConfigureOldNode(bg(), **store)) << file;
    EXPECT_TRUE(n.run.argv_lines().empty());
    ASSERT_TRUE((*store)->UpdateSettings([](model::NodeSettings& s) { s.mail = good(); }));
    auto moved = n.m.ConfigureOldNode(bg(), **store);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(*moved) << file;
    EXPECT_THAT(n.lines(), Contains(HasSubstr(" smtpd_milters=unix:rspamd/milter.sock ")));
    EXPECT_THAT(n.lines(), Contains("systemctl restart rspamd"));
    for (const char* f : {"dkim_signing.conf", "arc.conf"}) {
      EXPECT_THAT(read_file(n.tmp.sub(std::string("rspamd/local.d/") + f)),
                  HasSubstr("return quillmar_signing(task)"))
          << file;
    }
    // The tables the signing rule and Postfix's local senders read.
    EXPECT_THAT(read_file(n.tmp.sub("rspamd/local.d/quillmar_signers.map")),
                HasSubstr("@example.com alice\n"))
        << file;
    EXPECT_THAT(read_file(n.tmp.sub("postfix/login_senders")),
                HasSubstr("alice alice <> @example.com"))
        << file;
    EXPECT_THAT(read_file(n.tmp.sub("postfix/mailboxes")), HasSubstr("info@example.com ")) << file;
    n.run.clear_calls();
    EXPECT_FALSE(*n.m.ConfigureOldNode(bg(), **store)) << file;
    EXPECT_TRUE(n.run.argv_lines().empty()) << file;
  }
}

TEST(Configure, CertificateChoiceAndRestartFailure) {
  Node n;
  n.tmp.write("ssl/_default/fullchain.pem", "c");
  n.tmp.write("ssl/_default/privkey.pem", "k");
  n.host.local_ips = {"2001:db8::5"};
  n.run.on("systemctl", {"restart", "postfix"}, {"", "boom\n", 1});
  n.run.on("journalctl", {}, {"line1\nline2\n", "", 0});
  auto r = n.m.Configure(bg(), good());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "postfix did not start: systemctl: exit status 1: boom\nline1\nline2\n");
  const auto l = n.lines();
  EXPECT_THAT(l, Not(Contains(HasSubstr("openssl"))));
  EXPECT_EQ(l[0], "chgrp dovecot R/dovecot/sso");
  EXPECT_EQ(l[1], "postmap lmdb:R/postfix/login_senders");
  EXPECT_THAT(l[2], HasSubstr(" smtpd_tls_cert_file=R/ssl/_default/fullchain.pem "));
  EXPECT_THAT(l[2], HasSubstr(" inet_protocols=all "));
  EXPECT_EQ(l.back(), "journalctl -u postfix -n 15 --no-pager");

  n.tmp.write("quillmar/x", "");
  fs::remove(n.tmp.sub("quillmar/installed"));
  EXPECT_EQ(n.m.Configure(bg(), good()).error().message(),
            "the mail server is not installed on this node");
}

// Rspamd's own tree with everything the agent writes into it: the files of Configure, the
// per-account settings and the lists, and the outgoing rules loaded the way the node loads them.
TEST(Configure, RspamdTreePassesConfigtest) {
  if (!onPath("rspamadm")) GTEST_SKIP() << "rspamd is not installed: rspamadm configtest skipped";
  Node n;
  const std::string conf = n.tmp.sub("etc-rspamd");
  fs::copy("/etc/rspamd", conf, fs::copy_options::recursive);
  n.m.Files.rspamd_local = conf + "/local.d";
  n.m.Files.rspamd_settings = conf + "/local.d/settings.conf";
  n.m.Files.rspamd_lua = conf + "/lua.local.d/quillmar.lua";
  auto s = good();
  s.greylisting = true;
  s.reject_score = 12.5;
  s.domain_hourly_limit = 500;
  s.spammer_action = "hold";
  s.spammer_threshold = 30;
  ASSERT_TRUE(n.m.Configure(bg(), s));
  ASSERT_TRUE(n.m.SetLists({"*@friends.test", "@b.test", "192.168.1.0/24", "2001:db8::1"},
                           {"spam@junk.test", "10.0.0.0/8"}));
  n.tmp.write("etc-rspamd/local.d/settings.conf", RspamdSettings(fixture::accounts(), s));
  n.tmp.write("etc-rspamd/override.d/fuzzy_check.conf", "enabled = false;\n");
  n.tmp.write("etc-rspamd/override.d/options.inc",
              "dns {\n  nameserver = [\"127.0.0.1:53\"];\n}\n");
  auto [code, out] =
      runReal({"rspamadm", "--var=CONFDIR=" + conf, "--var=LOCAL_CONFDIR=" + conf,
               "--var=DBDIR=" + n.tmp.sub("db"), "configtest", "-c", conf + "/rspamd.conf"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("syntax OK"));
  EXPECT_THAT(out, Not(HasSubstr("error"))) << out;
}

TEST(SetLists, ChecksBothListsThenWrites) {
  Node n;
  const std::vector<std::string> allow = {" *@Friends.TEST ", "@b.test", "192.168.1.77/24",
                                          "2001:DB8::1", "Boss@Example.com"};
  ASSERT_TRUE(n.m.SetLists(allow, {"10.1.2.3/8"}));
  auto file = [&](const char* name) {
    return read_file(n.tmp.sub(std::string("rspamd/local.d/quillmar_") + name + ".map"));
  };
  EXPECT_EQ(file("allow_domain"), "b.test\nfriends.test\n");
  EXPECT_EQ(file("allow_ip"), "192.168.1.0/24\n2001:db8::1\n");
  EXPECT_EQ(file("allow_from"), "boss@example.com\n");
  EXPECT_EQ(file("block_ip"), "10.0.0.0/8\n");
  EXPECT_EQ(file("block_from"), "");

  // A bad block list changes neither list.
  auto r = n.m.SetLists({"1.2.3.4"}, {"example.com"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"example.com\" is not an address, @domain or IP");
  EXPECT_EQ(file("allow_ip"), "192.168.1.0/24\n2001:db8::1\n");

  EXPECT_EQ(n.m.SetLists({"@bad_domain"}, {}).error().message(), "invalid domain \"@bad_domain\"");
  std::vector<std::string> many(20000, "1.2.3.4");
  EXPECT_TRUE(n.m.SetLists(many, {}));
  many.push_back("1.2.3.4");
  EXPECT_EQ(n.m.SetLists(many, {}).error().message(), "too many entries");
}

}  // namespace
}  // namespace quillmar::mail
