#include "validate/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::validate {
namespace {

// The error text, or "" on success.
template <class T>
std::string err(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

struct Case {
  std::string in;
  std::string want;  // error text, "" for success
};

std::string rep(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(Validate, Username) {
  const std::string pattern =
      ": 2-16 chars, lowercase letters and digits, must start with a letter";
  const Case cases[] = {
      {"ab", ""},
      {"a1b2", ""},
      {rep('a', 16), ""},
      {"a", "invalid username \"a\"" + pattern},
      {rep('a', 17), "invalid username \"" + rep('a', 17) + "\"" + pattern},
      {"Root", "invalid username \"Root\"" + pattern},
      {"1ab", "invalid username \"1ab\"" + pattern},
      {"ab-c", "invalid username \"ab-c\"" + pattern},
      {"ab\n", "invalid username \"ab\\n\"" + pattern},
      {"", "invalid username \"\"" + pattern},
      {"root", "username \"root\" is reserved"},
      {"quillmar", "username \"quillmar\" is reserved"},
      {"pdns", "username \"pdns\" is reserved"},
      {"systemd", "username \"systemd\" is reserved"},
      {"systemdx", "username \"systemdx\" is reserved"},
      {"systemx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(Username(c.in)), c.want) << c.in;
}

TEST(Validate, Domain) {
  const std::string max =
      rep('a', 63) + "." + rep('b', 63) + "." + rep('c', 63) + "." + rep('d', 61);
  const Case cases[] = {
      {"a.bc", ""},
      {"x.y", ""},
      {"www.example.com", ""},
      {"xn--bcher-kva.de", ""},
      {"a-b.c-d.ef", ""},
      {rep('a', 63) + ".bc", ""},
      {max, ""},
      {max + "d", "invalid domain \"" + max + "d\": length"},
      {"ab", "invalid domain \"ab\": length"},
      {"A.bc", "invalid domain \"A.bc\": must be lowercase"},
      {"\xc3\x84.bc", "invalid domain \"\xc3\x84.bc\": must be lowercase"},  // Ä
      {"\xff.bc", "invalid domain \"\\xff.bc\": must be lowercase"},
      {"1.2.3.4", "invalid domain \"1.2.3.4\": IP address not allowed"},
      {"::1", "invalid domain \"::1\": IP address not allowed"},
      {"abc", "invalid domain \"abc\": needs at least two labels"},
      {"-a.bc", "invalid domain \"-a.bc\": bad label \"-a\""},
      {"a.b-", "invalid domain \"a.b-\": bad label \"b-\""},
      {"a..bc", "invalid domain \"a..bc\": bad label \"\""},
      {".a.bc", "invalid domain \".a.bc\": bad label \"\""},
      {"a.bc.", "invalid domain \"a.bc.\": bad label \"\""},
      {"a_b.cd", "invalid domain \"a_b.cd\": bad label \"a_b\""},
      {"\xc3\xa4.bc", "invalid domain \"\xc3\xa4.bc\": bad label \"\xc3\xa4\""},  // ä
      {rep('a', 64) + ".bc",
       "invalid domain \"" + rep('a', 64) + ".bc\": bad label \"" + rep('a', 64) + "\""},
      {"a.123", "invalid domain \"a.123\": bad TLD"},
      {"1.2.3.04", "invalid domain \"1.2.3.04\": bad TLD"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(Domain(c.in)), c.want) << c.in;
}

TEST(Validate, PHPVersion) {
  const Case cases[] = {
      {"8.3", ""},
      {"5.6", ""},
      {"9.0", ""},
      {"4.4", "invalid php version \"4.4\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"10.1", "invalid php version \"10.1\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"8.3.1", "invalid php version \"8.3.1\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"83", "invalid php version \"83\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"8x3", "invalid php version \"8x3\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
      {"8.3\n",
       "invalid php version \"8.3\\n\": give major.minor from 5.0 to 9.9, such as \"8.3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(PHPVersion(c.in)), c.want) << c.in;
}

TEST(Validate, DBName) {
  const std::string owner16 = rep('o', 16);
  struct DBCase {
    std::string owner, name, want;
  };
  const std::string long_bob = "bob_" + rep('x', 61);       // 65 bytes, suffix over 48
  const std::string long16 = owner16 + "_" + rep('x', 48);  // 65 bytes, valid suffix
  const std::string max16 = owner16 + "_" + rep('x', 47);   // 64 bytes
  const DBCase cases[] = {
      {"bob", "bob_wp", ""},
      {"bob", "bob_wp_2", ""},
      {"bob", "bob_" + rep('x', 48), ""},
      {"bob", "bobwp", "database object \"bobwp\" must start with \"bob_\""},
      {"bob", "alice_wp", "database object \"alice_wp\" must start with \"bob_\""},
      {"bob", "bob_", "invalid database object name \"bob_\""},
      {"bob", "bob_WP", "invalid database object name \"bob_WP\""},
      {"bob", "bob_w-p", "invalid database object name \"bob_w-p\""},
      {"bob", long_bob, "invalid database object name \"" + long_bob + "\""},
      {owner16, max16, ""},
      {owner16, long16, "database object name \"" + long16 + "\" too long (max 64)"},
      {"Bob", "Bob_wp",
       "invalid username \"Bob\": 2-16 chars, lowercase letters and digits, must start with a "
       "letter"},
      {"root", "root_wp", "username \"root\" is reserved"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(DBName(c.owner, c.name)), c.want) << c.name;
}

TEST(Validate, Service) {
  const Case cases[] = {
      {"nginx", ""},
      {"php8.2-fpm.service", ""},
      {"quillmar-backup@daily.timer", ""},
      {"a_b", ""},
      {rep('a', 64), ""},
      {rep('a', 65), "invalid service name \"" + rep('a', 65) + "\""},
      {"", "invalid service name \"\""},
      {".x", "invalid service name \".x\""},
      {"-x", "invalid service name \"-x\""},
      {"@x", "invalid service name \"@x\""},
      {"Nginx", "invalid service name \"Nginx\""},
      {"a b", "invalid service name \"a b\""},
      {"a/b", "invalid service name \"a/b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(Service(c.in)), c.want) << c.in;
}

TEST(Validate, FTPLogin) {
  const Case cases[] = {
      {"user", ""},
      {"user@a.bc", ""},
      {"first.last+x%y_z-1@a.bc", ""},
      {"User", ""},
      {rep('u', 64), ""},
      {rep('u', 65), "invalid ftp login \"" + rep('u', 65) + "\""},
      {"user@", "invalid domain \"\": length"},
      {"user@A.bc", "invalid domain \"A.bc\": must be lowercase"},
      {"user@x@y.z", "invalid domain \"x@y.z\": bad label \"x@y\""},
      {"@a.bc", "invalid ftp login \"@a.bc\""},
      {"", "invalid ftp login \"\""},
      {"us er@a.bc", "invalid ftp login \"us er@a.bc\""},
      {"-d", "invalid ftp login \"-d\""},
      {"--help", "invalid ftp login \"--help\""},
      {"-u0", "invalid ftp login \"-u0\""},
      {"-x@a.bc", "invalid ftp login \"-x@a.bc\""},
      {"a-@a.bc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(FTPLogin(c.in)), c.want) << c.in;
}

TEST(Validate, RelPath) {
  struct PathCase {
    std::string in, out, want;
  };
  const PathCase cases[] = {
      {"", ".", ""},
      {"/", ".", ""},
      {".", ".", ""},
      {"a//b/./c/", "a/b/c", ""},
      {"../../x", "x", ""},
      {"../etc", "etc", ""},
      {"/a/../b", "b", ""},
      {"a/b/../../..", ".", ""},
      {"./public_html", "public_html", ""},
      {"a/.../b", "a/.../b", ""},
      {"..a/b..", "..a/b..", ""},
      {std::string("a\0b", 3), "", "invalid path: NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = RelPath(c.in);
    EXPECT_EQ(err(r), c.want) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Validate, DocRoot) {
  struct PathCase {
    std::string in, out, want;
  };
  auto bad = [](const std::string& q) {
    return "invalid document root " + q + ": contains a control or configuration character";
  };
  const PathCase cases[] = {
      {"public_html", "public_html", ""},
      {"../public_html", "public_html", ""},
      {"sites/a.bc/web root", "sites/a.bc/web root", ""},
      {"", ".", ""},
      {"site{1}", "", bad("\"site{1}\"")},
      {"a#b", "", bad("\"a#b\"")},
      {"../x;y", "", bad("\"../x;y\"")},
      {"a$b", "", bad("\"a$b\"")},
      {"a\\b", "", bad("\"a\\\\b\"")},
      {"a\"b", "", bad("\"a\\\"b\"")},
      {"a\tb", "", bad("\"a\\tb\"")},
      {"a\x7f", "", bad("\"a\\x7f\"")},
      {std::string("a\0", 2), "", "invalid path: NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = DocRoot(c.in);
    EXPECT_EQ(err(r), c.want) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// A site may not serve the home itself nor anything the system keeps in it: the mailboxes, the
// logs, PHP's sessions and uploads, the mail password files, the protected directories'
// password files and the system's own state.
TEST(Validate, SiteDocRoot) {
  struct PathCase {
    std::string in, out, want;
  };
  auto home = [](const std::string& q) {
    return "invalid document root " + q + ": the home itself cannot be served";
  };
  auto kept = [](const std::string& q, const std::string& dir) {
    return "invalid document root " + q + ": the home's " + dir + " directory cannot be served";
  };
  const PathCase cases[] = {
      {"public_html", "public_html", ""},
      {"public_html/sub", "public_html/sub", ""},
      {"sites/mail", "sites/mail", ""},
      {"public_html/.well-known", "public_html/.well-known", ""},
      {"mailbox", "mailbox", ""},
      {".", "", home("\".\"")},
      {"/", "", home("\"/\"")},
      {"", "", home("\"\"")},
      {"public_html/..", "", home("\"public_html/..\"")},
      {"mail", "", kept("\"mail\"", "mail")},
      {"mail/example.com/info", "", kept("\"mail/example.com/info\"", "mail")},
      {"public_html/../mail", "", kept("\"public_html/../mail\"", "mail")},
      {"/logs", "", kept("\"/logs\"", "logs")},
      {"tmp", "", kept("\"tmp\"", "tmp")},
      {"etc/", "", kept("\"etc/\"", "etc")},
      {".htpasswds", "", kept("\".htpasswds\"", ".htpasswds")},
      {".htpasswds/members", "", kept("\".htpasswds/members\"", ".htpasswds")},
      {".quillmar", "", kept("\".quillmar\"", ".quillmar")},
      {".ssh", "", kept("\".ssh\"", ".ssh")},
      // DocRoot's own refusals come first.
      {"mail;x", "",
       "invalid document root \"mail;x\": contains a control or configuration character"},
  };
  for (const auto& c : cases) {
    auto r = SiteDocRoot(c.in);
    EXPECT_EQ(err(r), c.want) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Validate, NoNewlines) {
  const Case cases[] = {
      {"plain value", ""},
      {"a\nb", "invalid comment: contains newline or NUL"},
      {"a\r", "invalid comment: contains newline or NUL"},
      {std::string("\0", 1), "invalid comment: contains newline or NUL"},
      {"tab\tok", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(NoNewlines("comment", c.in)), c.want) << c.in;
}

TEST(Validate, TextBuilders) {
  EXPECT_EQ(SQLString("it's\\"), "'it\\'s\\\\'");
  EXPECT_EQ(SQLString(std::string("a\0b\nc\rd\x1a"
                                  "e",
                                  9)),
            "'a\\0b\\nc\\rd\\Ze'");
  EXPECT_EQ(SQLString("\\'"), "'\\\\\\''");  // one pass: the added backslash is not doubled
  EXPECT_EQ(SQLString(""), "''");
  EXPECT_EQ(SQLString("\"%_\xc3\xa4"), "'\"%_\xc3\xa4'");
  EXPECT_EQ(SQLIdent("db"), "`db`");
  EXPECT_EQ(SQLIdent("a`b``"), "`a``b`````");
  EXPECT_EQ(PHPShort("8.3"), "83");
  EXPECT_EQ(PHPShort("7.4.33"), "7433");
  EXPECT_EQ(PHPShort(""), "");
}

TEST(Validate, PublicIPv4) {
  auto unusable = [](const std::string& ip) { return "IPv4 address \"" + ip + "\" is not usable"; };
  auto bad = [](const std::string& ip) { return "invalid IPv4 address \"" + ip + "\""; };
  const Case cases[] = {
      {"192.168.1.10", ""},
      {"10.0.0.1", ""},
      {"8.8.8.8", ""},
      {"223.255.255.254", ""},
      {"169.253.1.1", ""},
      {"127.0.0.1", unusable("127.0.0.1")},
      {"127.5.5.5", unusable("127.5.5.5")},
      {"0.0.0.0", unusable("0.0.0.0")},
      {"224.0.0.1", unusable("224.0.0.1")},
      {"239.255.255.255", unusable("239.255.255.255")},
      {"169.254.1.1", unusable("169.254.1.1")},
      {"255.255.255.255", unusable("255.255.255.255")},
      {"1.2.3.04", bad("1.2.3.04")},
      {"::ffff:1.2.3.4", bad("::ffff:1.2.3.4")},
      {"::1", bad("::1")},
      {"1.2.3", bad("1.2.3")},
      {"1.2.3.4 ", bad("1.2.3.4 ")},
      {"", bad("")},
      {"a.bc", bad("a.bc")},
  };
  for (const auto& c : cases) EXPECT_EQ(err(PublicIPv4(c.in)), c.want) << c.in;
}

TEST(Validate, SiteHost) {
  const Case cases[] = {
      {"192.168.1.10", ""},
      {"a.bc", ""},
      {"127.0.0.1", "IPv4 address \"127.0.0.1\" is not usable"},
      {"::1", "invalid IPv4 address \"::1\""},
      {"2001:db8::1", "invalid IPv4 address \"2001:db8::1\""},
      {"::ffff:1.2.3.4", "invalid IPv4 address \"::ffff:1.2.3.4\""},
      {"A.bc", "invalid domain \"A.bc\": must be lowercase"},
      {"1.2.3.04", "invalid domain \"1.2.3.04\": bad TLD"},
      {"localhost", "invalid domain \"localhost\": needs at least two labels"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(SiteHost(c.in)), c.want) << c.in;
}

TEST(Validate, IsIP) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1.2.3.4", true},
      {"::1", true},
      {"::ffff:1.2.3.4", true},
      {"fe80::1%eth0", false},
      {"1.2.3.04", false},
      {"a.bc", false},
      {"", false},
      {"1.2.3.4/24", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsIP(text), want) << text;
}

}  // namespace
}  // namespace quillmar::validate
