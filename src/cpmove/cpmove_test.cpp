#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/json.h"
#include "cpmove/manifest.h"
#include "cpmove/readers.h"
#include "pkgacct/pkgacct.h"
#include "sys/beneath.h"
#include "testing/tempdir.h"

namespace quillmar::cpmove {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> show(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    out.push_back(fmt::format("{} {} {} {}", r.name, r.type, r.ttl, r.content));
  return out;
}

struct ZoneCase {
  std::string name;
  std::string text;
  std::vector<std::string> want;
};

TEST(ParseZone, Cases) {
  const std::string big(1 << 20, 'x');
  const std::vector<ZoneCase> cases = {
      {"indented owners and TTLs",
       " IN A 1.1.1.1\n$TTL 3600\nwww 300 IN A 2.2.2.2\n\tIN AAAA ::1\n$TTL 1h\nmail A 3.3.3.3\n",
       {"example.com. A 14400 1.1.1.1", "www.example.com. A 300 2.2.2.2",
        "www.example.com. AAAA 3600 ::1", "mail.example.com. A 3600 3.3.3.3"}},
      {"column 0 always names an owner",
       "IN A 1.2.3.4\n3600 A 1.2.3.5\n",
       {"in.example.com. A 14400 1.2.3.4", "3600.example.com. A 14400 1.2.3.5"}},
      {"own records, validation and apex NS dropped",
       "@ SOA ns1. host. 1 2 3 4 5\n1 PTR x.\n@ NS ns1.host.\nsub NS NS1.Host.\n"
       "cpanel A 1.1.1.1\nwhm A 1.1.1.1\nwebdisk A 1.1.1.1\n_acme-challenge TXT x\n"
       "_acme-challenge.www TXT x\n_cpanel-dcv-test-record123 TXT x\ncpanel.www A 1.1.1.1\n"
       "_caldav._tcp SRV 0 0 443 x.\n",
       {"sub.example.com. NS 14400 ns1.host.", "cpanel.www.example.com. A 14400 1.1.1.1"}},
      {"parentheses and comments",
       "@ 3600 IN MX ( 10 ; priority\n   mail ) ; exchanger\nt IN TXT ( \"a\"\n \"b\"",
       {"example.com. MX 3600 10 mail.example.com.", "t.example.com. TXT 14400 \"a\" \"b\""}},
      {"TXT quoting",
       "t1 TXT \"v=spf1 a\" \"more\"\nt2 TXT hello world\nt3 TXT \"a\\;b \\\"q\\\"\"\n",
       {"t1.example.com. TXT 14400 \"v=spf1 a\" \"more\"",
        "t2.example.com. TXT 14400 \"hello\" \"world\"",
        "t3.example.com. TXT 14400 \"a;b \\\"q\\\"\""}},
      {"targets and classes",
       "w CNAME www\nx CNAME Target.Other.\nc CH A 1.1.1.1\nh hs A 1.1.1.2\n"
       "_sip._tcp SRV 10 5 5060 sip\n@ CAA 0 issue letsencrypt.org\nshort MX 10\nnone A\n",
       {"w.example.com. CNAME 14400 www.example.com.", "x.example.com. CNAME 14400 target.other.",
        "c.example.com. A 14400 1.1.1.1", "h.example.com. A 14400 1.1.1.2",
        "_sip._tcp.example.com. SRV 14400 10 5 5060 sip.example.com.",
        "example.com. CAA 14400 0 issue \"letsencrypt.org\""}},
      {"$ORIGIN moves the apex and the skip rules",
       "$ORIGIN sub\n@ A 1.1.1.1\n@ NS ns.host.\ncpanel A 1.1.1.1\nwww A 1.1.1.2\n"
       "$INCLUDE other.db\n$GENERATE 1-9 h$ A 1.1.1.$\n",
       {"sub.example.com. A 14400 1.1.1.1", "www.sub.example.com. A 14400 1.1.1.2"}},
      {"after another $ORIGIN, the zone's own service names and delegation are still dropped",
       "$ORIGIN other.example.net.\ncpanel.example.com. A 1.1.1.1\nwhm.example.com. A 1.1.1.1\n"
       "example.com. NS ns.host.\n_acme-challenge.example.com. TXT x\nwww A 1.1.1.2\n"
       "$ORIGIN example.com.\nwebdisk A 1.1.1.3\nkept A 1.1.1.4\n",
       {"www.other.example.net. A 14400 1.1.1.2", "kept.example.com. A 14400 1.1.1.4"}},
      {"unbalanced parentheses and quotes",
       ")) q TXT \"unterminated\nnext ) A 1.1.1.1\n\"",
       {"q.example.com. TXT 14400 \"unterminated\"", "next.example.com. A 14400 1.1.1.1"}},
      {"line breaks inside quotes",
       "a A \"1.2.3.4\\\nb A 5.6.7.8\"\nt TXT \"x\r\"\nc A 1.1.1.1\n",
       {"c.example.com. A 14400 1.1.1.1"}},
      {"a 1 MB line",
       "big TXT " + big + "\nafter A 1.1.1.1\n",
       {"big.example.com. TXT 14400 \"" + big + "\"", "after.example.com. A 14400 1.1.1.1"}},
      {"the layout writer's form",
       "; Zone file for example.com (Quillmar)\n$TTL 14400\nExample.com. 300 IN A 1.2.3.4\n"
       "www.example.com. 14400 IN CNAME example.com.\n",
       {"example.com. A 300 1.2.3.4", "www.example.com. CNAME 14400 example.com."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(ParseZone(c.text, "Example.com.")), c.want) << c.name;
  }
}

TEST(TextReaders, KeyValueAndUserdata) {
  auto kv = internal::ParseKV(
      "---\n# c\n key=ignored\nUSER = bob\nDNS: 'Example.com'\nPLAN=\"~\"\n=x\nnone\n"
      "IP=1.2.3.4\nIP=5.6.7.8\r\n\r=blank\n \t=x\n\f=x\n\v: y\n\xc2\xa0=z\n" +
      std::string(internal::kLineMax, 'y') + "\nLAST=kept\n");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"USER", "bob"},
                                                    {"DNS", "Example.com"},
                                                    {"PLAN", ""},
                                                    {"IP", "5.6.7.8"},
                                                    {"LAST", "kept"}}));
  // A line longer than the limit ends the reading: what follows it is not read.
  kv = internal::ParseKV("USER=bob\n" + std::string(internal::kLineMax + 1, 'z') +
                         "\nDNS=late.example\n");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"USER", "bob"}}));

  auto ud = internal::ParseUserdataMain(
      "---\nmain_domain: 'example.com'\naddon_domains:\n  Shop.Test: \"shop.example.com\"\n"
      "  nocolon\nparked_domains: []\n  - Example.ORG\n  # note\nsub_domains:\n"
      "  - shop.example.com\n- toplevel\n  - ignored\n");
  EXPECT_EQ(ud.main_domain, "example.com");
  EXPECT_EQ(ud.addons, (std::map<std::string, std::string>{{"shop.test", "shop.example.com"}}));
  EXPECT_THAT(ud.parked, ElementsAre("example.org"));
  EXPECT_THAT(ud.subdomains, ElementsAre("shop.example.com"));
}

TEST(TextReaders, DocrootsAndPHPVersions) {
  const std::vector<std::string> homes = internal::HomeList("bob", "/home/bob\n  \n/home2/bob/\n");
  EXPECT_THAT(homes, ElementsAre("/home/bob", "/home2/bob/"));
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{"/home2/bob/site", "site"},
                                         {"'/home/bob//public_html/./x/'", "public_html/x"},
                                         {"/home/bob", "DEF"},
                                         {"/home/bob/../alice/x", "DEF"},
                                         {"/var/www/x", "DEF"},
                                         {"/home/bob/my site", "DEF"},
                                         {"", "DEF"}}) {
    EXPECT_EQ(internal::RelDocroot(c.path, homes, "DEF"), c.want) << c.path;
  }
  for (const auto& c : std::vector<Case>{{"ea-php81", "8.1"},
                                         {"\"alt-php74\"", "7.4"},
                                         {"php80", "8.0"},
                                         {"inherit", ""},
                                         {"ea-php810", ""}}) {
    EXPECT_EQ(internal::PHPVersion(c.path), c.want) << c.path;
  }
}

TEST(TextReaders, CronLines) {
  struct Case {
    std::string line;
    std::string entry;    // "schedule|command", or empty
    std::string warning;  // or empty
  };
  const std::string long_cmd(1001, 'c');
  const std::vector<Case> cases = {
      {"*/5 * * * * /opt/cpanel/ea-php74/root/usr/bin/php -q /home/bob/c.php",
       "*/5 * * * *|/usr/bin/php74 -q /home/bob/c.php",
       "Cron job PHP path changed for Quillmar: /usr/bin/php74 -q /home/bob/c.php"},
      {"0 1 * * *\t/usr/local/bin/ea-php81 a.php; /opt/alt/php56/usr/bin/php b.php",
       "0 1 * * *|/usr/bin/php81 a.php; /usr/bin/php56 b.php",
       "Cron job PHP path changed for Quillmar: /usr/bin/php81 a.php; /usr/bin/php56 b.php"},
      {"1 2 3 4 5   run  --keep   spacing", "1 2 3 4 5|run  --keep   spacing", ""},
      {"@daily   /home/bob/backup.sh  --full", "0 0 * * *|/home/bob/backup.sh  --full", ""},
      {"@annually x", "0 0 1 1 *|x", ""},
      {"@reboot /home/bob/start.sh", "",
       "Skipped cron job \"@reboot /home/bob/start.sh\" (@reboot is not supported)."},
      {"0 0 * * mon /home/bob/weekly.sh", "",
       "Skipped cron job \"0 0 * * mon /home/bob/weekly.sh\" (unsupported schedule)."},
      {"0 0 * * x" + std::string(100, 'y') + " z", "",
       "Skipped cron job \"0 0 * * x" + std::string(71, 'y') + "…\" (unsupported schedule)."},
      {"0 1 * * *", "", ""},
      {"0 1 * * * " + long_cmd, "", ""},
      {"@hourly", "", ""},
  };
  for (const auto& c : cases) {
    Manifest m;
    internal::ReadCron(m, c.line);
    std::string got;
    if (!m.cron.empty()) got = m.cron[0].schedule + "|" + m.cron[0].command;
    EXPECT_EQ(got, c.entry) << c.line;
    EXPECT_EQ(m.warnings.empty() ? "" : m.warnings[0], c.warning) << c.line;
  }
  Manifest m;
  internal::ReadCron(m, "MAILTO=\"a@b.c\"\nMAILTO='x y'\nSHELL=/bin/sh\nMAILTO = \"\"\n");
  EXPECT_EQ(m.cron_email, "a@b.c");
}

// A test certificate, signed by its own key under the issuer name given.
struct TestCert {
  std::string cert;
  std::string key;
};

TestCert makeCert(const std::vector<std::string>& names, bool ca, const char* not_after,
                  const char* issuer_cn, const char* issuer_o = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20190101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after);
  const std::string cn = names.empty() ? "ca" : names[0];
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  if (issuer_o != nullptr) {
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer_o), -1, -1, 0);
  }
  if (issuer_cn != nullptr) {
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(issuer_cn), -1, -1, 0);
  }
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCert out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), pem([&](BIO* b) {
                 PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
               })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(TextReaders, Certificates) {
  const TestCert ca = makeCert({}, true, "20990101000000Z", "Root");
  const TestCert leaf =
      makeCert({"example.com", "*.example.com"}, false, "20990101000000Z", nullptr, "Org One");
  const std::string junk = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  // The key before the certificates, a broken block and a CA in between: same result.
  for (const std::string& pem : {leaf.key + "text\n" + ca.cert + junk + leaf.cert,
                                 leaf.cert + ca.cert + leaf.key + ca.key}) {
    auto c = internal::CertFromPEM(pem, "www.example.com");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->chain, leaf.cert + ca.cert);
    EXPECT_EQ(c->key, leaf.key);
    EXPECT_EQ(c->issuer, "Org One");
    EXPECT_EQ(base::format_rfc3339_nano(c->expires_at), "2099-01-01T00:00:00Z");
    EXPECT_TRUE(c->covers);
  }
  EXPECT_FALSE(internal::CertFromPEM(leaf.cert + leaf.key, "a.b.example.com")->covers);
  EXPECT_FALSE(internal::CertFromPEM(ca.cert + ca.key, "example.com").has_value());
  EXPECT_FALSE(internal::CertFromPEM(leaf.cert, "example.com").has_value());
  EXPECT_FALSE(
      internal::CertFromPEM(leaf.key + "-----BEGIN X509 CRL-----\nAAAA\n", "x").has_value());
}

// A fixture tree in the cPanel layout, written file by file.
class ArchiveTree {
 public:
  std::string root() const { return dir_.str(); }
  void put(const std::string& rel, std::string_view content) {
    dir_.write(rel, content);
    if (rel.starts_with("homedir/")) home_bytes_ += static_cast<int64_t>(content.size());
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(dir_.sub(rel)).parent_path());
    fs::create_symlink(target, dir_.sub(rel));
  }
  int64_t homeBytes() const { return home_bytes_; }

 private:
  testing::TempDir dir_;
  int64_t home_bytes_ = 0;
};

void writeGoldenArchive(ArchiveTree& a) {
  a.put("cp/bob",
        "USER=bob\nCONTACTEMAIL= bob@example.net\nPLAN=gold\nIP=203.0.113.7\nDNS=Example.COM\n");
  a.put("cp/zzz", "USER=zed\n");
  a.put("meta/hostname", "src.host.example\n");
  a.put("homedir_paths", "/home/bob\n/home2/bob\n");
  a.put("shadow", "$6$salt$hash\n");
  a.put("userdata/main",
        "---\nmain_domain: example.com\naddon_domains:\n  shop.test: shop.example.com\n"
        "  \"Bad_Addon.test\": bad.example.com\nparked_domains:\n  - example.org\n"
        "  - example.com\nsub_domains:\n  - shop.example.com\n  - blog.example.com\n"
        "  - bad.example.com\n  - not_valid\n");
  a.put("userdata/example.com", "documentroot: /home/bob/public_html\nphpversion: ea-php81\n");
  a.put("userdata/shop.example.com", "documentroot: /home2/bob/shop\nphpversion: alt-php74\n");
  a.put("userdata/blog.example.com", "phpversion: inherit\n");
  a.put("mysql/bob_wp.sql", "-- dump\n");
  a.put("mysql/other.sql", "");
  a.put("mysql/roundcube.sql", "");
  a.put("mysql/notes.txt", "");
  a.put("mysql/dir.sql/x", "");
  a.put("mysql.sql-auth.json",
        R"({"bob_u":{"%":{"pass_hash":"00","auth_plugin":"x"},)"
        R"("localhost":{"pass_hash":"2a4142","auth_plugin":"mysql_native_password"}},)"
        R"("bob":{"localhost":{"pass_hash":"2a","auth_plugin":"y"}},)"
        R"("bob_ro":{"10.0.0.1":{"pass_hash":"zz","auth_plugin":"ed25519"}}})");
  a.put("mysql.sql",
        "GRANT USAGE ON *.* TO 'bob_u'@'localhost' IDENTIFIED BY PASSWORD '*AB';\n"
        "GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_u'@'localhost';\n"
        "  GRANT SELECT, insert ,, ON `bob\\_wp`.* TO 'bob_ro'@'localhost';\n"
        "GRANT ALL ON `bob\\_%`.* TO 'bob_w'@'localhost';\n"
        "GRANT ALL ON `bob_wp`.* TO 'bob_remote'@'10.0.0.1';\n"
        "GRANT ALL PRIVILEGES ON `bob_wp`.* TO 'bob_new'@'localhost';\n"
        "GRANT SELECT ON `bob_wp`.* TO 'bob_new'@'localhost';\n"
        "GRANT ALL ON `other`.* TO 'bob_x'@'localhost';\n"
        "GRANT ALL ON `bob_wp`.* TO 'bob'@'localhost';\n");
  a.put("homedir/public_html/index.html", "hello");
  a.put("homedir/etc/ftpquota", "0");
  a.put("homedir/etc/example.com/passwd",
        "info:x:1:1::/home/bob/mail/example.com/info:/bin/bash\nSales:x\nold:x\nnohash:x\n"
        ".bad:x\n\n");
  a.put("homedir/etc/example.com/shadow",
        "info:$6$abc$def:19000::::::\nsales:$6$s$t\nold:$1$md5$x\n");
  a.put("homedir/etc/example.com/quota", "info:1\nsales:0\nold:-5\nnohash:text\n");
  a.put("homedir/mail/example.com/info/cur/1", "0123456789");
  a.put("va/example.com",
        "# comment\n*: :fail: No Such User Here\ninfo: bob@example.net, \"Other@Example.NET\"\n"
        "sales@example.com: |/home/bob/script.php, sales2@example.net\n"
        "support@example.org: x@y.z\nteam: bob\nBad Name: x@y.z\nlist: :fail: gone\n");
  a.put("va/example.org", "*: :blackhole:\ninfo@example.org: A@B.example\n");
  a.put("va/nothing.test", "*: :fail: no\n");
  a.put("proftpdpasswd",
        "bob:$6$x$y:1001:1001::/home/bob:/bin/ftpsh\nbob_logs:x:1:1::/home/bob:/x\n"
        "ftp:x:1:1::/home/bob:/x\nanonymous:x:1:1::/home/bob:/x\n"
        "web@example.com:$6$w$h:1001:1001:bob:/home/bob/public_html:/bin/ftpsh\n"
        "other:$1$old:1001:1001:bob:/home2/bob/sub:/bin/ftpsh\n"
        "top:$6$t$h:1001:1001:bob:/home/bob:/bin/ftpsh\n"
        "out:$6$o$h:1001:1001:bob:/var/www:/bin/ftpsh\n"
        "bad login!:$6$:1:1:x:/home/bob:/x\nshort:line\n");
  a.put("cron/bob",
        "MAILTO=\"bob@example.net\"\n*/5 * * * * /opt/cpanel/ea-php74/root/usr/bin/php -q x.php\n"
        "@reboot /home/bob/start.sh\n");
  a.put("dnszones/example.com.db",
        "$TTL 3600\n@ IN SOA ns1. h. 1 2 3 4 5\n@ IN NS ns1.host.\n@ IN A 203.0.113.7\n"
        "www IN CNAME example.com.\n");
  a.put("dnszones/example.org.db", "@ IN SOA ns1. h. 1 2 3 4 5\n");
  a.put("dnszones/bad_name.db", "@ A 1.1.1.1\n");
  const TestCert ca = makeCert({}, true, "20990101000000Z", "Root");
  const TestCert leaf =
      makeCert({"example.com", "www.example.com"}, false, "20990101000000Z", "Test CA");
  const TestCert www_only = makeCert({"www.shop.test"}, false, "20990101000000Z", "Test CA");
  const TestCert old = makeCert({"blog.example.com"}, false, "20200101000000Z", "Old CA");
  a.put("apache_tls/example.com", leaf.key + leaf.cert + ca.cert);
  a.put("apache_tls/shop.test", www_only.cert + www_only.key);
  a.put("apache_tls/blog.example.com", old.cert + old.key);
  a.put("domainkeys/private/example.com", "key");
  a.put("domainkeys/private/nothing.test", "key");
}

constexpr std::string_view kGolden = R"({
  "username": "bob",
  "main_domain": "example.com",
  "contact_email": "bob@example.net",
  "plan": "gold",
  "old_ips": [
    "203.0.113.7"
  ],
  "password_hash": "$6$salt$hash",
  "php_version": "8.1",
  "source_host": "src.host.example",
  "home_bytes": HOME_BYTES,
  "sites": [
    {
      "domain": "example.com",
      "type": "primary",
      "docroot": "public_html",
      "aliases": [
        "example.org"
      ],
      "php_version": "8.1"
    },
    {
      "domain": "shop.test",
      "type": "addon",
      "docroot": "shop",
      "php_version": "7.4"
    },
    {
      "domain": "blog.example.com",
      "type": "subdomain",
      "docroot": "public_html/blog"
    }
  ],
  "databases": [
    {
      "name": "bob_wp",
      "bytes": 8
    }
  ],
  "db_users": [
    {
      "name": "bob_new",
      "grants": {
        "bob_wp": [
          "SELECT"
        ]
      }
    },
    {
      "name": "bob_ro",
      "grants": {
        "bob_wp": [
          "SELECT",
          "INSERT"
        ]
      }
    },
    {
      "name": "bob_u",
      "grants": {
        "bob_wp": []
      }
    }
  ],
  "mail": [
    {
      "domain": "example.com",
      "mailboxes": [
        {
          "user": "info",
          "password_hash": "$6$abc$def",
          "quota_mb": 1,
          "bytes": 10
        },
        {
          "user": "nohash",
          "password_hash": "",
          "quota_mb": 0,
          "bytes": 0
        },
        {
          "user": "old",
          "password_hash": "",
          "quota_mb": 0,
          "bytes": 0
        },
        {
          "user": "sales",
          "password_hash": "$6$s$t",
          "quota_mb": 0,
          "bytes": 0
        }
      ],
      "forwarders": [
        {
          "source": "info",
          "dest": [
            "bob@example.net",
            "other@example.net"
          ]
        },
        {
          "source": "list",
          "dest": [
            ":fail:"
          ]
        },
        {
          "source": "sales",
          "dest": [
            "sales2@example.net"
          ]
        }
      ]
    },
    {
      "domain": "example.org",
      "default": ":blackhole:",
      "forwarders": [
        {
          "source": "info",
          "dest": [
            "a@b.example"
          ]
        }
      ]
    }
  ],
  "ftp": [
    {
      "login": "web@example.com",
      "dir": "public_html"
    },
    {
      "login": "other",
      "dir": "sub"
    },
    {
      "login": "top",
      "dir": "."
    }
  ],
  "cron": [
    {
      "schedule": "*/5 * * * *",
      "command": "/usr/bin/php74 -q x.php"
    }
  ],
  "cron_email": "bob@example.net",
  "dns": [
    {
      "zone": "example.com",
      "records": [
        {
          "name": "example.com.",
          "type": "A",
          "ttl": 3600,
          "content": "203.0.113.7"
        },
        {
          "name": "www.example.com.",
          "type": "CNAME",
          "ttl": 3600,
          "content": "example.com."
        }
      ]
    }
  ],
  "ssl": [
    {
      "domain": "example.com",
      "issuer": "Test CA",
      "expires_at": "2099-01-01T00:00:00Z"
    },
    {
      "domain": "blog.example.com",
      "issuer": "Old CA",
      "expires_at": "2020-01-01T00:00:00Z",
      "expired": true
    }
  ],
  "dkim": [
    "example.com"
  ],
  "warnings": [
    "Skipped parked domain \"example.com\" (not a valid domain).",
    "Skipped addon domain \"bad_addon.test\" (not a valid domain).",
    "Skipped subdomain \"not_valid\" (not a valid domain).",
    "Skipped database \"other\": Quillmar database names must start with \"bob_\".",
    "Skipped database \"roundcube\" (invalid name).",
    "Mailbox old@example.com uses an older password hash; set a new password.",
    "Mailbox nohash@example.com has no usable password hash; set a new password.",
    "Skipped mailbox .bad@example.com (unsupported name).",
    "Skipped pipe-to-program forwarder sales@example.com.",
    "Skipped forwarder team@example.com to local user \"bob\".",
    "Skipped forwarder bad name@example.com (unsupported name).",
    "FTP account other has no usable password hash; set a new password.",
    "Skipped FTP account out: its directory is outside the home directory.",
    "Skipped FTP account \"bad login!\" (unsupported name).",
    "Cron job PHP path changed for Quillmar: /usr/bin/php74 -q x.php",
    "Skipped cron job \"@reboot /home/bob/start.sh\" (@reboot is not supported)."
  ],
  "vhosts": [
    "example.com",
    "shop.example.com",
    "blog.example.com",
    "bad.example.com"
  ]
})";

std::string pretty(const Manifest& m) {
  return json::encode(m, {.escape_html = true, .indent = "  "});
}

TEST(Parse, GoldenManifest) {
  ArchiveTree a;
  writeGoldenArchive(a);
  Sanitize(a.root());
  auto m = Parse(a.root());
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::string want(kGolden);
  want.replace(want.find("HOME_BYTES"), 10, std::to_string(a.homeBytes()));
  EXPECT_EQ(pretty(*m), want);

  // What stays out of the JSON.
  ASSERT_EQ(m->db_users.size(), 3u);
  EXPECT_EQ(m->db_users[1].plugin, "ed25519");
  EXPECT_EQ(m->db_users[1].hash, "");
  EXPECT_EQ(m->db_users[2].plugin, "mysql_native_password");
  EXPECT_EQ(m->db_users[2].hash, "*AB");
  ASSERT_EQ(m->ftp.size(), 3u);
  EXPECT_EQ(m->ftp[0].hash, "$6$w$h");
  EXPECT_EQ(m->ftp[1].hash, "");
}

TEST(Parse, WholeArchiveFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no cp/",
       {{"userdata/main", "main_domain: example.com\n"}},
       "not a cPanel account archive (no cp/ directory)"},
      {"cp/ holding only a directory",
       {{"cp/.keep/x", ""}, {"userdata/main", "main_domain: example.com\n"}},
       "cPanel username \".keep\" is not a valid Quillmar username (2-16 lowercase "
       "letters/digits, starting with a letter)"},
      {"root",
       {{"cp/root", "USER=root\n"}},
       "cPanel username \"root\" is not a valid Quillmar username (2-16 lowercase "
       "letters/digits, starting with a letter)"},
      {"upper case",
       {{"cp/bob", "USER=Bob\nDNS=example.com\n"}},
       "cPanel username \"Bob\" is not a valid Quillmar username (2-16 lowercase "
       "letters/digits, starting with a letter)"},
      {"no main domain",
       {{"cp/bob", "USER=bob\nDNS=localhost\n"}},
       "archive has no valid main domain (\"localhost\")"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    for (const auto& [rel, content] : c.files) d.write(rel, content);
    auto m = Parse(d.str());
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
  // The file's name stands in for an empty USER; the main domain falls back to DNS.
  testing::TempDir d;
  d.write("cp/alice", "USER=\nDNS= Example.NET \n");
  d.write("cp/bob", "USER=bob\n");
  auto m = Parse(d.str());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->username, "alice");
  EXPECT_EQ(m->main_domain, "example.net");
  EXPECT_THAT(m->sites, ElementsAre(Site{"example.net", "primary", "public_html", {}, ""}));
  EXPECT_EQ(json::encode(*m),
            R"({"username":"alice","main_domain":"example.net","home_bytes":0,)"
            R"("sites":[{"domain":"example.net","type":"primary","docroot":"public_html"}],)"
            R"("vhosts":["example.net"]})");
}

TEST(Parse, LinksAndDevicesAreNeverFollowed) {
  testing::TempDir outside;
  outside.write("big", std::string(4096, 'x'));
  outside.write("main", "main_domain: evil.com\n");
  outside.write("passwd", "root:x\n");
  const TestCert leaf = makeCert({"example.com"}, false, "20990101000000Z", "CA");
  outside.write("cert", leaf.cert + leaf.key);

  ArchiveTree a;
  a.put("cp/bob", "USER=bob\nDNS=example.com\n");
  a.link("userdata/main", outside.sub("main"));
  a.link("apache_tls/example.com", outside.sub("cert"));
  a.link("homedir/mail", outside.str());
  a.link("homedir/public_html/escape", outside.str());
  a.link("cron/bob", outside.sub("passwd"));
  a.put("homedir/etc/example.com/quota", "");
  a.link("homedir/etc/example.com/passwd", outside.sub("passwd"));
  a.put("va/example.com", "info: a@b.example\n");
  a.link("va/example.org", outside.sub("passwd"));
  a.link("domainkeys/private/example.com", outside.sub("cert"));
  ASSERT_EQ(::mkfifo((a.root() + "/shadow").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((a.root() + "/proftpdpasswd").c_str(), 0600), 0);
  fs::create_directories(a.root() + "/mysql");
  const bool device = ::mknod((a.root() + "/mysql/bob_dev.sql").c_str(), S_IFCHR | 0600,
                              makedev(1, 5)) == 0;  // /dev/zero

  // Unsanitized: nothing behind a link or special file is read, and nothing blocks.
  auto m = Parse(a.root());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->main_domain, "example.com");
  EXPECT_THAT(m->ssl, IsEmpty());
  EXPECT_EQ(m->home_bytes, 0);
  EXPECT_THAT(m->databases, IsEmpty());
  EXPECT_THAT(m->cron, IsEmpty());
  EXPECT_THAT(m->ftp, IsEmpty());
  EXPECT_EQ(m->password_hash, "");
  ASSERT_EQ(m->mail.size(), 1u);
  EXPECT_EQ(m->mail[0].domain, "example.com");
  EXPECT_THAT(m->mail[0].mailboxes, IsEmpty());
  EXPECT_THAT(m->dkim, IsEmpty());
  EXPECT_THAT(m->warnings, IsEmpty());

  Sanitize(a.root());
  for (const char* gone : {"userdata/main", "apache_tls/example.com", "cron/bob", "shadow",
                           "proftpdpasswd", "homedir/etc/example.com/passwd", "va/example.org",
                           "domainkeys/private/example.com", "mysql/bob_dev.sql"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(a.root() + "/" + gone))) << gone;
  }
  // The home's own links stay: they are the account's files.
  EXPECT_TRUE(fs::is_symlink(a.root() + "/homedir/mail"));
  EXPECT_TRUE(fs::is_symlink(a.root() + "/homedir/public_html/escape"));
  EXPECT_TRUE(fs::exists(outside.sub("big")));
  if (!device) GTEST_LOG_(INFO) << "no device node made (not root)";

  // A link at cp/bob, once removed, leaves an archive without cp/.
  ArchiveTree b;
  b.link("cp/bob", outside.sub("main"));
  Sanitize(b.root());
  auto n = Parse(b.root());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "not a cPanel account archive (no cp/ directory)");
}

TEST(Parse, HostileValues) {
  ArchiveTree a;
  // A junk line longer than the line limit ends the reading of the account's file.
  a.put("cp/x",
        "USER=bob\nDNS=example.com\n" + std::string(internal::kLineMax + 10, 'j') + "\nUSER=eve\n");
  // The serving subdomain of an addon never becomes a path of its own.
  a.put("userdata/main", "main_domain: example.com\naddon_domains:\n  shop.test: ../cp/x\n");
  a.put("userdata/example.com", "documentroot: /home/bob/www\n");
  a.put("homedir/etc/example.com/passwd", "big:x\ncr:x\n");
  a.put("homedir/etc/example.com/quota", "big:9223372036854775807\ncr:1048577\n");
  a.put("homedir/etc/example.com/shadow", "big:$6$a$b\ncr:$6$a\r$b\n");
  a.put("dnszones/example.com.db", std::string(internal::kFileCap + 1, ';'));
  a.put("proftpdpasswd", "web:$6$a b$c:1:1::/home/bob/www:/x\n");
  a.put("shadow", std::string("$6$a\0b\n", 7));
  auto m = Parse(a.root());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->username, "bob");
  EXPECT_EQ(m->password_hash, "");
  ASSERT_EQ(m->sites.size(), 2u);
  EXPECT_EQ(m->sites[0].docroot, "www");
  EXPECT_EQ(m->sites[1], (Site{"shop.test", "addon", "shop.test", {}, ""}));
  ASSERT_EQ(m->mail.size(), 1u);
  const auto& boxes = m->mail[0].mailboxes;
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].quota_mb, 8796093022208);  // the largest quota, rounded up, not wrapped
  EXPECT_EQ(boxes[0].password_hash, "$6$a$b");
  EXPECT_EQ(boxes[1].quota_mb, 2);
  EXPECT_EQ(boxes[1].password_hash, "");  // a carriage return inside is no crypt text
  EXPECT_THAT(m->dns, IsEmpty());
  ASSERT_EQ(m->ftp.size(), 1u);
  EXPECT_EQ(m->ftp[0].hash, "");
  EXPECT_THAT(m->warnings,
              ElementsAre("The account password uses a hash Quillmar cannot read; set a new "
                          "password after the conversion.",
                          "Mailbox cr@example.com has no usable password hash; set a new password.",
                          "FTP account web has no usable password hash; set a new password."));
}

// An account written by the layout writer reads back with the same data.
class WrittenCerts final : public pkgacct::CertSource, public pkgacct::DKIMSource {
 public:
  WrittenCerts() : leaf_(makeCert({"p.example", "*.p.example"}, false, "20990101000000Z", "CA")) {}
  std::optional<pkgacct::CertFiles> Cert(std::string_view domain) const override {
    if (domain != "p.example") return std::nullopt;
    return pkgacct::CertFiles{.chain = leaf_.cert, .key = leaf_.key};
  }
  std::optional<std::string> DKIMKey(std::string_view domain) const override {
    if (domain != "p.example") return std::nullopt;
    return std::string(
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEIAnrLHZ7V8kVqOCcWnJzdxh8XnTwbX8d9F9dcBdmVFTH\n"
        "-----END PRIVATE KEY-----\n");
  }

 private:
  TestCert leaf_;
};

TEST(Parse, ReadsWhatTheLayoutWriterWrote) {
  pkgacct::PackInput in;
  model::Account& a = in.Account;
  a.username = "shopu";
  a.uid = 4321;
  a.home = "/home/shopu";
  a.php_version = "8.3";
  a.password_hash = "$6$salt$hash";
  a.sites = {
      {.domain = "p.example", .aliases = {"www.p.example", "q.example"}, .docroot = "public_html"},
      {.domain = "my-shop.net", .aliases = {"www.my-shop.net"}, .docroot = "shop"},
      {.domain = "blog.p.example", .docroot = "blog", .php_version = "8.2"},
  };
  model::Mail mail;
  model::MailDomain md;
  md.domain = "p.example";
  md.dkim = true;
  md.mailboxes = {{.user = "info", .password_hash = "$6$m$h", .quota_mb = 10},
                  {.user = "sales", .password_hash = "$6$n$i"}};
  md.forwarders = {{.source = "team", .dest = {"a@x.example", "b@x.example"}}};
  mail.domains = {md, model::MailDomain{.domain = "q.example", .default_ = ":blackhole:"}};
  a.mail = mail;
  in.Manifest.primary_domain = "p.example";
  in.Manifest.contact_email = "me@p.example";
  in.Manifest.ip = "10.0.0.1";
  in.Manifest.cron = {{.schedule = "*/5 * * * *", .command = "php cron.php"}};
  in.Manifest.cron_email = "me@p.example";
  const Zone zone{.zone = "p.example",
                  .records = {{"p.example.", "A", 300, "10.0.0.1"},
                              {"www.p.example.", "CNAME", 14400, "p.example."},
                              {"p.example.", "MX", 3600, "10 mail.p.example."},
                              {"p.example.", "TXT", 14400, "\"v=spf1 a mx ~all\""}}};
  in.Manifest.dns = {zone};
  in.Hostname = "node1.example";
  in.Databases = {"shopu_db"};
  in.UsersSQL =
      "CREATE OR REPLACE USER `shopu_a`@`localhost` IDENTIFIED BY PASSWORD "
      "'*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19';\n"
      "GRANT ALL PRIVILEGES ON `shopu\\_db`.* TO `shopu_a`@`localhost`;\n"
      "CREATE OR REPLACE USER `shopu_r`@`localhost` IDENTIFIED BY PASSWORD "
      "'*0123456789ABCDEF0123456789ABCDEF01234567';\n"
      "GRANT SELECT, INSERT ON `shopu\\_db`.* TO `shopu_r`@`localhost`;\n";
  in.DBUsers = pkgacct::ParseUsers(in.UsersSQL);
  in.FTPPasswd =
      "shopu:$6$x:4321:4321::/home/shopu/./::::::::::::\n"
      "up@p.example:$6$up:4321:4321::/home/shopu/./public_html/::::::::::::\n";
  WrittenCerts certs;
  in.Certs = &certs;
  in.DKIM = &certs;
  in.Time = base::Time::from_unix(1700000000);

  testing::TempDir dir;
  const std::string root = dir.sub("cpmove-shopu");
  ASSERT_TRUE(pkgacct::Write(root, root + "/homedir", in).ok());
  dir.write("cpmove-shopu/mysql/shopu_db.sql", "-- dump\n");
  dir.write("cpmove-shopu/homedir/public_html/index.php", "<?php echo 1;\n");
  Sanitize(root);
  auto m = Parse(root);
  ASSERT_TRUE(m.ok()) << m.error().message();

  EXPECT_EQ(m->username, "shopu");
  EXPECT_EQ(m->main_domain, "p.example");
  EXPECT_EQ(m->password_hash, "$6$salt$hash");
  EXPECT_EQ(m->php_version, "8.3");
  EXPECT_EQ(m->contact_email, "me@p.example");
  EXPECT_THAT(m->old_ips, ElementsAre("10.0.0.1"));
  EXPECT_EQ(m->source_host, "node1.example");
  // "www." names are implicit in cPanel's model; other aliases of the primary are parked domains.
  EXPECT_THAT(m->sites,
              ElementsAre(Site{"p.example", "primary", "public_html", {"q.example"}, "8.3"},
                          Site{"my-shop.net", "addon", "shop", {}, "8.3"},
                          Site{"blog.p.example", "subdomain", "blog", {}, "8.2"}));
  EXPECT_THAT(m->databases, ElementsAre(Database{"shopu_db", 8}));
  ASSERT_EQ(m->db_users.size(), in.DBUsers.size());
  for (std::size_t i = 0; i < in.DBUsers.size(); ++i) {
    EXPECT_EQ(m->db_users[i].name, in.DBUsers[i].Name);
    EXPECT_EQ(m->db_users[i].hash, in.DBUsers[i].Hash);
    EXPECT_EQ(m->db_users[i].plugin, in.DBUsers[i].Plugin);
    EXPECT_EQ(m->db_users[i].grants, in.DBUsers[i].Grants);
  }
  ASSERT_EQ(m->mail.size(), 2u);
  EXPECT_EQ(m->mail[0].domain, "p.example");
  EXPECT_THAT(m->mail[0].mailboxes,
              ElementsAre(Mailbox{"info", "$6$m$h", 10, 0}, Mailbox{"sales", "$6$n$i", 0, 0}));
  EXPECT_THAT(m->mail[0].forwarders,
              ElementsAre(Forwarder{"team", {"a@x.example", "b@x.example"}}));
  EXPECT_EQ(m->mail[1].domain, "q.example");
  EXPECT_EQ(m->mail[1].default_, ":blackhole:");
  ASSERT_EQ(m->ftp.size(), 1u);
  EXPECT_EQ(m->ftp[0], (FTPLogin{"up@p.example", "public_html", "$6$up"}));
  EXPECT_THAT(m->cron, ElementsAre(CronEntry{"*/5 * * * *", "php cron.php"}));
  EXPECT_EQ(m->cron_email, "me@p.example");
  EXPECT_THAT(m->dns, ElementsAre(zone));
  ASSERT_EQ(m->ssl.size(), 1u);
  EXPECT_EQ(m->ssl[0].domain, "p.example");
  EXPECT_EQ(m->ssl[0].issuer, "CA");
  EXPECT_FALSE(m->ssl[0].expired);
  EXPECT_THAT(m->dkim, ElementsAre("p.example"));
  EXPECT_GT(m->home_bytes, 0);
  EXPECT_THAT(m->warnings, IsEmpty());
}

TEST(ReadRegular, CapsAndRefusals) {
  ArchiveTree a;
  a.put("apache_tls/big", std::string((1 << 20) + 5, 'x'));
  a.put("domainkeys/private/example.com", "KEY");
  a.link("domainkeys/private/link.com", a.root() + "/domainkeys/private/example.com");
  fs::create_directories(a.root() + "/dir");
  auto root = sys::Beneath::Open(a.root());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(ReadRegular(*root, "domainkeys/private/example.com").value_or("?"), "KEY");
  EXPECT_EQ(ReadRegular(*root, "apache_tls/big").value_or("").size(), size_t{1} << 20);
  for (const char* bad : {"domainkeys/private/link.com", "dir", "missing", "../etc/passwd"}) {
    EXPECT_FALSE(ReadRegular(*root, bad).ok()) << bad;
  }
  EXPECT_EQ(ReadRegular(*root, "dir").error().message(),
            fmt::format("open {}/dir: not a regular file", a.root()));
  EXPECT_FALSE(ReadCert(*root, "../x").has_value());
}

}  // namespace
}  // namespace quillmar::cpmove
