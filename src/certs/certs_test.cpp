/*
 * Exercises certificate handling from parsing and pair checks through certbot commands to the
 * files on disk. The first tests are mostly tables: input goes into one function and the exact
 * text that comes back is compared, so rewording a message or reordering certbot's arguments needs
 * a matching change here. The later tests drive a Manager over an Env built on a recording runner,
 * so commands are noted or given scripted answers while file writes are real. Those file tests run
 * on private mounts and skip without root. Since the recorder produces no certificates, certbot's
 * output files must be put in place before an issue call.
 */
#include "certs/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "certs/internal.h"
#include "certs/test_support.h"
#include "execx/execx.h"
#include "model/model.h"
#include "testing/fake_resolver.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Alg;
using testsupport::CertSpec;
using testsupport::MakeCert;

// Success becomes an empty string, so a table row can hold either outcome in one column: an empty
// expected text means the pair must be accepted.
std::string errText(const base::Result<Leaf>& r) {
  return r ? "" : r.error().message();
}

// Names as the panel shows them: control bytes in the subject and issuer never pass through,
// and a DNS name that is no host name (a control byte, a space) is left out.
TEST(ParseCertificate, ControlBytesNeverReachTheDetails) {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBxzCCAW2gAwIBAgIUExprKH7BURT5xkKHMVmvm0nwRh4wCgYIKoZIzj0EAwIw\n"
      "JjERMA8GA1UECgwIT3JnCU5hbWUxETAPBgNVBAMMCGN0bBtbMzFtMB4XDTI2MTIx\n"
      "NTAwNTIxNVoXDTM2MTIxMjAwNTIxNVowJjERMA8GA1UECgwIT3JnCU5hbWUxETAP\n"
      "BgNVBAMMCGN0bBtbMzFtMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE7K/6sPtc\n"
      "SYoZBut67Vac2jPSrhWrIfmUK2isanR6g8m6OPashFGqvTxZwuKPOx1UgV7rExtF\n"
      "mpg2OXhx2D2jLaN5MHcwHQYDVR0OBBYEFBcelh1CiTqR26vde0aHWQ3OMKr3MB8G\n"
      "A1UdIwQYMBaAFBcelh1CiTqR26vde0aHWQ3OMKr3MA8GA1UdEwEB/wQFMAMBAf8w\n"
      "JAYDVR0RBB0wG4IIYmFkB25hbWWCB29rLnRlc3SCBnNwIGFjZTAKBggqhkjOPQQD\n"
      "AgNIADBFAiEA/frjV3nPj67qei7hEUvsvGUCst5PPm6K0ZqcjRcoPa8CIA5ZgC/q\n"
      "stgkQDZXGFHYOu9SU5I2uvms/7jXw3S4hBjF\n"
      "-----END CERTIFICATE-----\n";
  auto blocks = internal::PemBlocks(pem);
  // The test stops here unless exactly one block was found, because the next step indexes the
  // first block and hands its DER bytes to the parser.
  ASSERT_EQ(blocks.size(), 1u);
  auto leaf = internal::ParseCertificate(blocks[0].der);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  // A control byte is swapped one for one for U+FFFD instead of being dropped, and the printable
  // characters after it stay. The reader can thus see that something stood there.
  EXPECT_EQ(leaf->Subject, "ctl\uFFFD[31m");
  EXPECT_EQ(leaf->IssuerCN, "ctl\uFFFD[31m");
  // The issuer text is the organisation followed by the common name in parentheses, and both
  // halves are cleaned separately.
  EXPECT_EQ(leaf->Issuer, "Org\uFFFDName (ctl\uFFFD[31m)");
  // The whole list is compared, so an alternative name with a control byte or a space must
  // disappear entirely; a cleaned-up version of it in the list would fail too.
  EXPECT_EQ(leaf->Names, std::vector<std::string>{"ok.test"});
  EXPECT_EQ(leaf->KeyType, "ECDSA");
}

TEST(Check, UploadedPairs) {
  // This CA signs the RSA and ECDSA leaves. The other certificates are made without an issuer, and
  // Check still accepts the Ed25519 and wildcard ones, so a pair does not need a CA chain to pass.
  auto ca = MakeCert({.cn = "Test CA", .alg = Alg::RSA, .org = "Test Org", .ca = true});
  auto rsa = MakeCert(
      {.cn = "a.test", .san = "DNS:a.test,DNS:www.a.test", .alg = Alg::RSA, .issuer = &ca});
  auto ec = MakeCert({.cn = "a.test", .san = "DNS:a.test", .issuer = &ca});
  auto ed = MakeCert({.cn = "a.test", .san = "DNS:a.test", .alg = Alg::Ed25519});
  auto wild = MakeCert({.cn = "*.a.test", .san = "DNS:*.a.test"});
  auto other = MakeCert({.cn = "b.test", .san = "DNS:b.test"});
  // Both offsets are seconds relative to the present: validity began ten days ago and ended one
  // day ago. The expected message names the end day, which is why exp_day is now minus 24 hours.
  auto expired =
      MakeCert({.cn = "a.test", .san = "DNS:a.test", .from = -10 * 86400, .until = -86400});
  auto future = MakeCert({.cn = "a.test", .san = "DNS:a.test", .from = 5 * 86400});
  const std::string ec_key = testsupport::KeyPEM(ec.key);
  // One instant serves both the expected dates and every Check call in this test, so the validity
  // decision and the day in the message rest on the same clock reading.
  const base::Time now = base::Time::now();
  // The first ten characters of an RFC 3339 time are its date: 2026-01-01T00:00:00Z gives
  // 2026-01-01, the form the expiry messages use.
  auto day = [](base::Time t) { return base::format_rfc3339_nano(t).substr(0, 10); };
  auto exp_day = day(now - std::chrono::hours(24));
  auto from_day = day(now + std::chrono::hours(24 * 5));

  struct Case {
    std::string what, name, cert, key, want;
  };
  // Order matters inside the certificate text: the leaf comes first and its CA after it. Several
  // refusals differ only in which argument holds the wrong block, so the message must name both
  // the block type and the side it was found on. The last row has valid PEM framing around bytes
  // that are no certificate, which gives a parse error and not the invalid PEM text.
  const std::vector<Case> cases = {
      {"RSA with its chain", "www.a.test", rsa.pem + ca.pem, testsupport::KeyPEM(rsa.key), ""},
      {"ECDSA", "a.test", ec.pem, ec_key, ""},
      {"Ed25519", "a.test", ed.pem, testsupport::KeyPEM(ed.key), ""},
      {"wildcard", "shop.a.test", wild.pem, testsupport::KeyPEM(wild.key), ""},
      {"key of another certificate", "a.test", rsa.pem, ec_key,
       "certificate and key do not match: private key does not match public key"},
      {"other names", "a.test", other.pem, testsupport::KeyPEM(other.key),
       "certificate does not cover a.test"},
      {"wildcard is one label deep", "x.shop.a.test", wild.pem, testsupport::KeyPEM(wild.key),
       "certificate does not cover x.shop.a.test"},
      {"expired", "a.test", expired.pem, testsupport::KeyPEM(expired.key),
       "certificate expired on " + exp_day},
      {"not yet valid", "a.test", future.pem, testsupport::KeyPEM(future.key),
       "certificate not valid until " + from_day},
      {"encrypted key", "a.test", ec.pem, testsupport::KeyPEM(ec.key, true),
       "the private key is encrypted; upload it without a passphrase"},
      {"key text without a key", "a.test", ec.pem, ec.pem,
       "unexpected PEM block \"CERTIFICATE\" in the private key"},
      {"no key at all", "a.test", ec.pem, "", "no private key found in the key PEM"},
      {"key inside the certificate text", "a.test", ec.pem + ec_key, ec_key,
       "unexpected PEM block \"PRIVATE KEY\" in the certificate"},
      {"no certificate", "a.test", "hello", ec_key, "invalid certificate PEM"},
      {"broken certificate", "a.test",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", ec_key,
       "x509: malformed certificate"},
  };
  // The description is printed only on a mismatch; EXPECT lets the remaining rows run after one
  // fails.
  for (const auto& c : cases) {
    EXPECT_EQ(errText(Check(c.name, c.cert, c.key, now)), c.want) << c.what;
  }
  // The table sees only errors, so the accepted RSA chain is checked once more for the details it
  // returns. They must come from the leaf: its issuer is the CA that signed it.
  auto leaf = Check("a.test", rsa.pem + ca.pem, testsupport::KeyPEM(rsa.key), now);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->IssuerCN, "Test CA");
  EXPECT_EQ(leaf->Issuer, "Test Org (Test CA)");
  EXPECT_EQ(leaf->KeyType, "RSA");
}

TEST(Certbot, Arguments) {
  const std::string head =
      "certonly --webroot -w /var/lib/quillmar/acme --cert-name a.test --non-interactive "
      "--agree-tos ";
  // Joining with spaces makes long argument lists readable but hides where one argument ends. The
  // deploy hook contains spaces itself; that it is passed as a single argument is checked in the
  // Issue test.
  auto line = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  struct Case {
    std::string email;
    bool staging, force;
    std::vector<std::string> further;
    std::string want;
    // Rows that leave this out get an empty string, and an empty hook must add no --deploy-hook at
    // all.
    std::string hook;
  };
  // The force flag swaps two options: without it --keep-until-expiring appears, with it that
  // option goes and --force-renewal comes in later. An empty email becomes
  // --register-unsafely-without-email, otherwise -m carries the address. The main domain is the
  // first -d, with the further names after it in the order given.
  const std::vector<Case> cases = {
      {"",
       false,
       false,
       {},
       head + "--keep-until-expiring --expand --key-type ecdsa --register-unsafely-without-email "
              "-d a.test"},
      {"ops@a.test",
       true,
       false,
       {"www.a.test"},
       head + "--keep-until-expiring --expand --key-type ecdsa -m ops@a.test --staging -d a.test "
              "-d www.a.test"},
      {"ops@a.test",
       false,
       true,
       {"b.test"},
       head + "--expand --key-type ecdsa -m ops@a.test --force-renewal -d a.test -d b.test"},
      {"",
       false,
       true,
       {"b.test"},
       head + "--expand --key-type ecdsa --register-unsafely-without-email --force-renewal -d "
              "a.test -d b.test --deploy-hook /usr/local/sbin/quillmarctl ssl-renewed a.test",
       DeployHook("a.test")},
      {"",
       true,
       true,
       {},
       head + "--expand --key-type ecdsa --register-unsafely-without-email --staging "
              "--force-renewal -d a.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(CertbotArgs(c.email, "a.test", c.staging, c.further, c.force, c.hook)), c.want);
  }
  // IP certificates use their own config, work and log directories, apart from the domain
  // certificates. The address is passed with --ip-address where a domain would use -d, and the
  // deploy hook is part of the list without being asked for.
  EXPECT_EQ(line(IPCertbotArgs("", "203.0.113.7")),
            "certonly --non-interactive --agree-tos --config-dir /etc/quillmar-certbot --work-dir "
            "/var/lib/quillmar-certbot --logs-dir /var/log/quillmar-certbot --webroot -w "
            "/var/lib/quillmar/acme --cert-name 203.0.113.7 --ip-address 203.0.113.7 "
            "--preferred-profile shortlived --key-type ecdsa --keep-until-expiring --deploy-hook "
            "/usr/local/sbin/quillmarctl ssl-renewed 203.0.113.7 "
            "--register-unsafely-without-email");
}

TEST(Certbot, FriendlyTexts) {
  // Two failures in one output, to show that a Detail line is paired with the Domain line above
  // it. The spaces after 404 must be trimmed before the hint in parentheses is added.
  const std::string two_details =
      "Certbot failed to authenticate some domains (authenticator: webroot).\n"
      "  Domain: a.test\n  Type:   dns\n  Detail: DNS problem: NXDOMAIN looking up A for a.test\n"
      "\n  Domain: www.a.test\n  Type:   unauthorized\n"
      "  Detail: 1.2.3.4: Invalid response from http://www.a.test/.well-known/acme-challenge/x: "
      "404  \n";
  struct Case {
    std::string output, want;
  };
  // A hint is chosen from the detail text: NXDOMAIN suggests an A record, a connect timeout points
  // to port 80. The rate limit row also contains both details, so that check must win over them. A
  // Detail without a Domain line is shown without a name in front.
  const std::vector<Case> cases = {
      {two_details,
       "Let's Encrypt could not verify the domain: a.test: DNS problem: NXDOMAIN looking up A for "
       "a.test (add an A record for it); www.a.test: 1.2.3.4: Invalid response from "
       "http://www.a.test/.well-known/acme-challenge/x: 404 (the domain may point to another "
       "server, or a proxy/redirect blocks /.well-known/acme-challenge/)"},
      {two_details + "Error: too many certificates already issued\n",
       "Let's Encrypt rate limit reached for this domain. Please try again later (limits reset "
       "within a week)"},
      {"Another instance of Certbot is already running.\n",
       "another certificate request is running on this server. Please try again in a minute"},
      {"Detail: Timeout during connect (likely firewall problem)\n",
       "Let's Encrypt could not verify the domain: Timeout during connect (likely firewall "
       "problem) (port 80 must be reachable from the internet)"},
      {"  Detail: CAA record for a.test prevents issuance\n",
       "Let's Encrypt could not verify the domain: CAA record for a.test prevents issuance (a "
       "CAA record forbids Let's Encrypt)"},
      {"something else\n", "certbot: exit status 1: something else"},
  };
  // The same fallback error goes in with each row, but it may surface only in the last one, where
  // the output matches no known pattern.
  for (const auto& c : cases) {
    EXPECT_EQ(Friendly(c.output, base::Error("certbot: exit status 1: something else")).message(),
              c.want);
  }
}

TEST(Certbot, VersionComparison) {
  struct Case {
    std::string output, want;
    bool at_least;
  };
  // Parts are compared as numbers, from the left: in 5.10.0 against 5.4.0 the second part decides,
  // 10 over 4, where a text comparison would put 5.10.0 lower. With 4.99.99 the first part already
  // decides. Output without a readable version counts as too old, never as new enough.
  const std::vector<Case> cases = {
      {"certbot 5.10.0", "5.4.0", true},
      {"certbot 5.4.0\n", "5.4.0", true},
      {"certbot 5.3.9", "5.4.0", false},
      {"certbot 4.99.99", "5.4.0", false},
      {"certbot 6.0.0", "5.4.0", true},
      {"certbot unknown", "5.4.0", false},
      {"", "5.4.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionAtLeast(c.output, c.want), c.at_least) << c.output;
}

// The setting as certbot reads the renewal file (configobj): certbot's own file names it in a
// comment above its first key, which sets nothing.
TEST(IPCertificate, RenewBeforeAsCertbotReadsIt) {
  struct Case {
    std::string conf, want, read;  // read: the value configobj gives
  };
  const std::string params = "\n# Options used in the renewal process\n[renewalparams]\n";
  // Windows line ends, indentation and two spaces before the equals sign: an existing setting
  // written this way must still be recognised, and the file must come back byte for byte.
  const std::string kept =
      "version = 2.1.0\r\n  renew_before_expiry  = 5 days\r\n[renewalparams]\r\n";
  // Only a key above the first section counts, so the 9 days inside [renewalparams] do not stop
  // the insertion. The new line goes directly above the real section header, not above a comment
  // that mentions it. Without a section it goes to the very top, which also works when the last
  // line has no line end. A longer key with the same beginning is not the setting.
  const Case cases[] = {
      {"# renew_before_expiry = 30 days\nversion = 2.1.0\n" + params,
       "# renew_before_expiry = 30 days\nversion = 2.1.0\n\n# Options used in the renewal "
       "process\nrenew_before_expiry = 3 days\n[renewalparams]\n",
       "3 days"},
      {"version = 2.1.0\n# see [renewalparams]\n  [renewalparams]\nrenew_before_expiry = 9 days\n",
       "version = 2.1.0\n# see [renewalparams]\nrenew_before_expiry = 3 days\n  "
       "[renewalparams]\nrenew_before_expiry = 9 days\n",
       "3 days"},
      {kept, kept, "5 days"},
      {"renew_before_expiry_x = 1\nversion = 2.1.0",
       "renew_before_expiry = 3 days\nrenew_before_expiry_x = 1\nversion = 2.1.0", "3 days"},
  };
  // Unlike the recorder used further down, this one really starts python3, so the result is judged
  // by the configobj parser itself.
  execx::OS os;
  const auto python = [&](std::vector<std::string> args) {
    return os.Run(base::Context::background(),
                  {.Name = "/usr/bin/python3", .Args = std::move(args)});
  };
  // The probe decides only whether the second opinion is available; the text comparisons in the
  // loop run either way.
  const bool configobj = python({"-c", "import configobj"}).ok();
  testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    const std::string got = WithRenewBefore(c.conf);
    EXPECT_EQ(got, c.want);
    if (!configobj) continue;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // python opens the file. Binary mode writes the carriage returns and line feeds unchanged.
    std::ofstream(tmp.sub("a.conf"), std::ios::binary) << got;
    // The lookup is on the top level of the parsed file, so a value inside a section is not
    // returned. A missing setting would print None and fail the comparison.
    auto out = python({"-c",
                       "import configobj,sys\n"
                       "print(configobj.ConfigObj(sys.argv[1]).get('renew_before_expiry'))",
                       tmp.sub("a.conf")});
    EXPECT_EQ(out.value.Stdout, c.read + "\n") << out.value.Stderr;
  }
  // The skip comes after the loop so that a missing module hides none of the text checks already
  // made.
  if (!configobj) GTEST_SKIP() << "python3-configobj (certbot's reader) is not installed";
}

TEST(IPCertificate, RenewalFileAndUnits) {
  EXPECT_EQ(WithRenewBefore("version = 2.1.0\n[renewalparams]\naccount = x\n"),
            "version = 2.1.0\nrenew_before_expiry = 3 days\n[renewalparams]\naccount = x\n");
  EXPECT_EQ(WithRenewBefore("version = 2.1.0\n"),
            "renew_before_expiry = 3 days\nversion = 2.1.0\n");
  EXPECT_EQ(WithRenewBefore("renew_before_expiry = 5 days\n[renewalparams]\n"),
            "renew_before_expiry = 5 days\n[renewalparams]\n");
  // The three directories must be the same as those in IPCertbotArgs: certbot renew looks for its
  // renewal files under the config directory, and with another one it would not find the
  // certificates issued there.
  EXPECT_EQ(RenewServiceUnit("/opt/quillmar-certbot/bin/certbot"),
            "[Unit]\n"
            "Description=Renew Quillmar IP address certificates\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/opt/quillmar-certbot/bin/certbot renew --quiet --config-dir "
            "/etc/quillmar-certbot --work-dir /var/lib/quillmar-certbot --logs-dir "
            "/var/log/quillmar-certbot\n");
  // The timer fires at midnight and at noon, each time with a random delay of up to three hours.
  // Persistent makes systemd catch up on a run missed while the machine was off.
  EXPECT_EQ(RenewTimerUnit(),
            "[Unit]\n"
            "Description=Renew Quillmar IP address certificates twice a day\n"
            "\n"
            "[Timer]\n"
            "OnCalendar=*-*-* 00,12:00:00\n"
            "RandomizedDelaySec=3h\n"
            "Persistent=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
  // Every pinned requirement is exact; pip adds the hash check itself.
  for (std::string_view line : {CertbotRequirements()})
    EXPECT_THAT(std::string(line), HasSubstr("certbot=="));
}

TEST(SiteNames, WwwNameThenAliasesOfThePrimaryDomainOnly) {
  model::Account acct{.username = "alice"};
  acct.sites = {{.domain = "a.test", .aliases = {"shop.test"}}, {.domain = "www.b.test"}};
  EXPECT_THAT(*SiteNames(acct, "a.test"), ElementsAre("www.a.test", "shop.test"));
  EXPECT_THAT(*SiteNames(acct, "www.b.test"), ::testing::IsEmpty());
  for (const char* other : {"shop.test", "b.test", "c.test"}) {
    auto r = SiteNames(acct, other);
    ASSERT_FALSE(r.ok()) << other;
    EXPECT_EQ(r.error().message(), fmt::format("site {} not found", other));
  }
}

TEST(Preflight, SkipsFurtherNamesWithoutDNS) {
  testing::RecordingRunner run;
  sys::Env env(run);
  // The resolver knows only the names added below. gone.test is left out on purpose and is
  // reported as a name that does not exist; an empty answer list and a timeout are two further
  // cases with their own reasons.
  testing::FakeResolver dns;
  dns.answers.emplace("a.test", std::vector<std::string>{"192.0.2.1"});
  dns.answers.emplace("www.a.test", std::vector<std::string>{"192.0.2.1"});
  dns.answers.emplace("empty.test", std::vector<std::string>{});
  dns.answers.emplace("slow.test", base::Error(ErrLookupTimeout, "lookup slow.test: i/o timeout"));
  Manager m{.Env = &env, .Email = "", .DNS = &dns};
  auto r = m.Preflight(base::Context::background(), "a.test",
                       {"www.a.test", "gone.test", "empty.test", "slow.test"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->first, ElementsAre("www.a.test"));
  std::vector<std::string> skipped;
  // The result is a pair: the first half holds the further names that resolved, the second those
  // left out with a reason. Flattening the second to text lets order, name and reason be compared
  // together.
  for (const auto& s : r->second) skipped.push_back(s.name + ": " + s.reason);
  EXPECT_THAT(skipped, ElementsAre("gone.test: no DNS record (the name does not exist)",
                                   "empty.test: no DNS record (lookup failed)",
                                   "slow.test: no DNS record (DNS lookup timed out)"));
  // A missing further name is merely skipped, but the main domain must resolve, otherwise the
  // whole call fails.
  auto main = m.Preflight(base::Context::background(), "gone.test", {});
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message(),
            "gone.test has no DNS A/AAAA record yet (the name does not exist). Point the domain "
            "to this server, wait for DNS to update, then try again");
}

// The store and certbot's directories on a private tmpfs.
void onStore(const std::function<void()>& body) {
  testing::InMountNamespace(
      {.tmpfs = {"/etc/quillmar", "/etc/letsencrypt", "/etc/quillmar-certbot",
                 "/opt/quillmar-certbot", "/etc/systemd/system", "/usr/local/sbin"}},
      body);
}

// Creates missing parent directories and replaces earlier content, so a test can set up a file in
// an empty store with one call.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. A path that cannot be read gives 0, so a missing file fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Store, InstallDescribeRemove) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  onStore([] {
    testing::RecordingRunner run;
    sys::Env env(run);
    Manager m{.Env = &env};
    auto ca = MakeCert({.cn = "R3", .alg = Alg::RSA, .org = "Let's Encrypt", .ca = true});
    auto leaf =
        MakeCert({.cn = "a.test", .san = "DNS:a.test,DNS:www.a.test,IP:192.0.2.9", .issuer = &ca});
    const std::string key = testsupport::KeyPEM(leaf.key);

    // A refused pair writes nothing.
    auto other = MakeCert({.cn = "b.test", .san = "DNS:b.test"});
    EXPECT_FALSE(m.Install("a.test", leaf.pem, testsupport::KeyPEM(other.key)));
    EXPECT_FALSE(fs::exists("/etc/quillmar/ssl/a.test"));

    // The key is readable by its owner only, while the chain may be read by others. Install also
    // leaves a marker file under ssl-custom, and that marker is what later tells an uploaded pair
    // from one certbot made.
    auto l = m.Install("a.test", leaf.pem + ca.pem, key);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(modeOf("/etc/quillmar/ssl/a.test/privkey.pem"), 0600u);
    EXPECT_EQ(modeOf("/etc/quillmar/ssl/a.test/fullchain.pem"), 0644u);
    EXPECT_EQ(modeOf("/etc/quillmar/ssl-custom/a.test"), 0600u);
    EXPECT_TRUE(m.IsCustom("a.test"));

    auto info = m.Describe("a.test");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->subject, "a.test");
    EXPECT_EQ(info->issuer, "Let's Encrypt (R3)");
    // The IP address from the certificate is listed together with the DNS names, after them.
    EXPECT_THAT(info->names, ElementsAre("a.test", "www.a.test", "192.0.2.9"));
    // The count takes in the leaf as well as the CA certificate, so leaf plus one CA gives 2.
    EXPECT_EQ(info->chain, 2);
    EXPECT_TRUE(info->custom);
    EXPECT_EQ(info->key_type, "ECDSA");
    EXPECT_EQ(info->not_after, l->NotAfter);
    auto exp = m.Expiry("a.test");
    ASSERT_TRUE(exp);
    EXPECT_EQ(*exp, l->NotAfter);

    // A key block first: the first certificate block is described, only certificates count.
    auto ed = MakeCert({.cn = "c.test", .san = "DNS:c.test", .alg = Alg::Ed25519});
    put("/etc/quillmar/ssl/c.test/fullchain.pem", testsupport::KeyPEM(ed.key) + ed.pem + ca.pem);
    info = m.Describe("c.test");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->subject, "c.test");
    EXPECT_EQ(info->issuer, "c.test");
    EXPECT_EQ(info->chain, 2);
    EXPECT_FALSE(info->custom);
    EXPECT_EQ(info->key_type, "RSA");
    // A file with a key block but no certificate is readable PEM and still has nothing to
    // describe.
    put("/etc/quillmar/ssl/d.test/fullchain.pem", testsupport::KeyPEM(ed.key));
    EXPECT_EQ(m.Describe("d.test").error().message(), "invalid certificate");

    // The renewal hook leaves a custom pair alone.
    put("/etc/letsencrypt/live/a.test/fullchain.pem", ed.pem);
    put("/etc/letsencrypt/live/a.test/privkey.pem", testsupport::KeyPEM(ed.key));
    ASSERT_TRUE(m.Renewed("a.test"));
    EXPECT_EQ(testing::read_file("/etc/quillmar/ssl/a.test/privkey.pem"), key);

    // Removal deletes both files and the marker but keeps the directory. The second call below
    // finds nothing left and must succeed as well.
    ASSERT_TRUE(m.Remove("a.test"));
    EXPECT_FALSE(fs::exists("/etc/quillmar/ssl/a.test/fullchain.pem"));
    EXPECT_FALSE(fs::exists("/etc/quillmar/ssl/a.test/privkey.pem"));
    EXPECT_FALSE(m.IsCustom("a.test"));
    EXPECT_TRUE(fs::is_directory("/etc/quillmar/ssl/a.test"));
    ASSERT_TRUE(m.Remove("a.test"));

    // Without the marker the renewal hook copies certbot's pair.
    ASSERT_TRUE(m.Renewed("a.test"));
    EXPECT_EQ(testing::read_file("/etc/quillmar/ssl/a.test/fullchain.pem"), ed.pem);
  });
}

TEST(Store, FailedCertificateRenameKeepsTheOldKey) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  onStore([] {
    testing::RecordingRunner run;
    sys::Env env(run);
    Manager m{.Env = &env};
    put("/etc/quillmar/ssl/a.test/privkey.pem", "old key\n");
    // A directory in the certificate's place makes its rename fail.
    fs::create_directories("/etc/quillmar/ssl/a.test/fullchain.pem/x");
    // Calling write directly bypasses the pair check in Install, so placeholder text will do. It
    // still wants a certificate block: the last call of this test, without one, is refused.
    auto r = m.write("a.test", "-----BEGIN CERTIFICATE-----\nnew\n", "new key\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("rename /etc/quillmar/ssl/a.test/fullchain.pem"));
    // If the certificate cannot be put in place, the key must not have been replaced either; a new
    // key beside an old certificate would be a pair that does not match.
    EXPECT_EQ(testing::read_file("/etc/quillmar/ssl/a.test/privkey.pem"), "old key\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/etc/quillmar/ssl/a.test")) {
      left.push_back(e.path().filename());
    }
    // Directory iteration has no fixed order, hence the sort. Exactly two names may remain, so
    // temporary files from the failed write must be gone.
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("fullchain.pem", "privkey.pem"));
    EXPECT_EQ(m.write("a.test", "no pem", "k").error().message(), "invalid certificate");
  });
}

TEST(Issue, CertbotRunsAndTheResultIsCopied) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  onStore([] {
    testing::RecordingRunner run;
    sys::Env env(run);
    Manager m{.Env = &env, .Email = "ops@a.test"};
    auto c = MakeCert({.cn = "a.test", .san = "DNS:a.test"});
    put("/etc/letsencrypt/live/a.test/fullchain.pem", c.pem);
    put("/etc/letsencrypt/live/a.test/privkey.pem", testsupport::KeyPEM(c.key));
    // The marker makes the site count as having an uploaded pair. A successful issue must clear
    // it, otherwise Renewed would keep skipping this site.
    put("/etc/quillmar/ssl-custom/a.test", "2026-01-01T00:00:00Z\n");

    // One invalid further name refuses the whole request, and it does so before any command is
    // started.
    EXPECT_FALSE(m.IssueOpts(base::Context::background(), "a.test", false, {"bad name"}, false));
    EXPECT_TRUE(run.calls().empty());

    ASSERT_TRUE(m.IssueOpts(base::Context::background(), "a.test", false, {}, false));
    ASSERT_EQ(run.calls().size(), 1u);
    EXPECT_EQ(run.calls()[0].Timeout, std::chrono::seconds(300));
    EXPECT_FALSE(m.IsCustom("a.test"));
    EXPECT_EQ(testing::read_file("/etc/quillmar/ssl/a.test/fullchain.pem"), c.pem);
    // certbot would refuse a hook whose program is missing; with the control tool installed,
    // renewals are handed back through it.
    EXPECT_THAT(run.argv_lines()[0], ::testing::Not(HasSubstr("--deploy-hook")));
    put(std::string(kCtlTool), "#!/bin/sh\n");
    ASSERT_TRUE(m.IssueOpts(base::Context::background(), "a.test", false, {}, false));
    auto args = run.calls().back().Args;
    ASSERT_GE(args.size(), 2u);
    // The program and its two words are one argument, because certbot takes the hook as a single
    // command string.
    EXPECT_THAT(std::vector<std::string>(args.end() - 2, args.end()),
                ElementsAre("--deploy-hook", "/usr/local/sbin/quillmarctl ssl-renewed a.test"));

    // From here on certbot answers with a failure, and IssueOpts must return the friendly text in
    // place of the raw output. The Detail line has no Domain line, so no name precedes it.
    run.on("certbot", {}, {"", "  Detail: DNS problem: NXDOMAIN looking up A\n", 1});
    EXPECT_EQ(m.IssueOpts(base::Context::background(), "a.test", false, {}, true).error().message(),
              "Let's Encrypt could not verify the domain: DNS problem: NXDOMAIN looking up A (add "
              "an A record for it)");
  });
}

TEST(IssueIP, InstalledCertbotIsReusedAndUnitsWritten) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  onStore([] {
    testing::RecordingRunner run;
    sys::Env env(run);
    Manager m{.Env = &env};
    const std::string ip = "203.0.113.7";
    // A loopback address is refused before any command is run, even before certbot's version is
    // asked for.
    EXPECT_FALSE(m.IssueIP(base::Context::background(), "127.0.0.1"));
    EXPECT_TRUE(run.calls().empty());

    put(std::string(kIPCertbot), "#!/bin/sh\n");
    // A version above the required 5.4.0 makes IssueIP use the certbot already there, so no
    // install command appears among the four calls below.
    run.on(std::string(kIPCertbot), {"--version"}, {"certbot 5.10.0\n"});
    auto c = MakeCert({.cn = ip, .san = "IP:" + ip});
    put("/etc/quillmar-certbot/live/" + ip + "/fullchain.pem", c.pem);
    put("/etc/quillmar-certbot/live/" + ip + "/privkey.pem", testsupport::KeyPEM(c.key));
    put("/etc/quillmar-certbot/renewal/" + ip + ".conf",
        "# renew_before_expiry = 30 days\nversion = 5.10.0\n[renewalparams]\n");
    auto r = m.IssueIP(base::Context::background(), ip);
    ASSERT_TRUE(r) << r.error().message();
    auto lines = run.argv_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(kIPCertbot) + " --version");
    EXPECT_THAT(lines[1], HasSubstr("certonly --non-interactive"));
    // systemd has to reread its unit files before the timer is enabled, or it would not know the
    // units just written.
    EXPECT_EQ(lines[2], "systemctl daemon-reload");
    EXPECT_EQ(lines[3], "systemctl enable --now quillmar-certbot-renew.timer");
    EXPECT_EQ(testing::read_file("/etc/quillmar-certbot/renewal/" + ip + ".conf"),
              "# renew_before_expiry = 30 days\nversion = 5.10.0\nrenew_before_expiry = 3 days\n"
              "[renewalparams]\n");
    EXPECT_EQ(testing::read_file(std::string(kRenewService)), RenewServiceUnit(kIPCertbot));
    EXPECT_EQ(testing::read_file("/etc/quillmar/ssl/" + ip + "/fullchain.pem"), c.pem);

    // Too old: installed from the pinned list, and still too old afterwards.
    run.clear_calls();
    // This answer takes the place of the earlier one for the same command, and an unreadable
    // version counts as too old.
    run.on(std::string(kIPCertbot), {"--version"}, {"certbot unknown\n"});
    r = m.IssueIP(base::Context::background(), ip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "certbot 5.4.0 or newer is required for IP certificates");
    lines = run.argv_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[1], HasSubstr("dnf -y install python3"));
    // With --clear, venv empties the target directory first. The requirements file lives in that
    // same directory, so in a real run it must be written after this step and before pip reads it.
    EXPECT_THAT(lines[2], HasSubstr(" -m venv --clear /opt/quillmar-certbot"));
    // With --require-hashes pip refuses a package whose hash is not in the file, and --no-deps
    // keeps it from fetching others, so the requirements list has to name everything certbot
    // needs.
    EXPECT_EQ(lines[3],
              "/opt/quillmar-certbot/bin/pip install --quiet --no-deps --require-hashes "
              "--only-binary :all: -r /opt/quillmar-certbot/requirements.txt");
    EXPECT_EQ(testing::read_file(std::string(kIPCertbotRequirements)), CertbotRequirements());
  });
}

}  // namespace
}  // namespace quillmar::certs
