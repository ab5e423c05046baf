/*
 * Checks the ModSecurity settings code from text to running server: validation of settings and
 * rules, rendering of configuration files, the apply with its rollback, and the installer script.
 * Pure functions are driven by tables in which an empty error string means accepted. The rule
 * checks are also compared with what nginx and Apache do with the same text, by watching whether a
 * chosen log file appears. The apply tests run inside a mount namespace with tmpfs over the node's
 * folders, where a node built from a recording runner, a state store and a manager writes the real
 * paths. That namespace has to be entered before the node is built, because opening the store
 * already uses /var/lib/quillmar. Tests that need root, a module or a rule set skip themselves
 * when it is absent.
 */
#include "modsec/modsec.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "execx/execx.h"
#include "fetch/test_https.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/archive_builder.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "webserver/nginx.h"
#include "webserver/webserver.h"

namespace quillmar::modsec {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and a table row can say
// "accepted" with an empty expected error.
std::string errOf(const base::Result<void>& r) {
  return r ? std::string() : r.error().message();
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, so it
// is flushed and closed at the semicolon, before the chmod. The chmod gives the exact mode
// whatever the umask is, which the tests on restored modes rely on.
void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A vendor that passes validation when its id does, so a case that changes one field fails on that
// field alone. It is enabled, has an https URL and carries no pin.
Vendor vendor(std::string id, std::string url = "https://rules.example/crs.tar.gz") {
  return {.id = std::move(id), .name = "CRS", .url = std::move(url), .enabled = true};
}

// Runs Validate over configs that differ from the default in one respect, mostly in pairs on
// either side of a limit, such as 1024 and 1025 MB. The full message is compared, so the wording
// and the quoted input are part of what is fixed here.
TEST(Validate, RefusesBadSettingsWithTheirMessages) {
  // 262144 is 256 * 1024, the largest custom rules text accepted. It consists of comment signs, so
  // its content gives no reason for refusal and the size alone decides: this text passes, and the
  // same text with one more byte fails.
  const std::string big(262144, '#');
  struct Case {
    std::string name;
    Config c;
    std::string err;
  };
  // Refused names are quoted back as the text spells them, so "  includeoptional" is reported in
  // lower case. A name cut by a backslash and newline is reported joined: "SecAudit\" followed by
  // "Log" gives "SecAuditLog". SecRuleEngine and the body settings are accepted, which is why the
  // mid-line case uses SecRuleEngine for the accepted text and SecAuditLogParts for the refused
  // one.
  std::vector<Case> cases = {
      {"empty engine is On", {}, ""},
      {"lower-case engine", {.engine = "on"}, "engine must be On or DetectionOnly"},
      {"limit 1024", {.request_body_limit_mb = 1024}, ""},
      {"limit 1025", {.request_body_limit_mb = 1025}, "request body limit must be 0-1024 MB"},
      {"limit -1", {.request_body_limit_mb = -1}, "request body limit must be 0-1024 MB"},
      {"vendor id with a dash first", {.vendors = {vendor("-crs")}}, "invalid vendor id \"-crs\""},
      {"vendor id of 33",
       {.vendors = {vendor(std::string(33, 'a'))}},
       "invalid vendor id \"" + std::string(33, 'a') + "\""},
      {"duplicate vendor", {.vendors = {vendor("crs"), vendor("crs")}}, "duplicate vendor \"crs\""},
      {"vendor over http",
       {.vendors = {vendor("crs", "http://rules.example/a.tgz")}},
       "invalid URL \"http://rules.example/a.tgz\": an https:// URL is required"},
      {"bad pin",
       {.vendors = {{.id = "crs", .url = "https://r.example/a", .sha256 = "abc"}}},
       "invalid sha256 for vendor \"crs\""},
      {"disabled config with ..",
       {.vendors =
            {{.id = "crs", .url = "https://r.example/a", .disabled_configs = {"../x.conf"}}}},
       "invalid config name \"../x.conf\""},
      {"custom rules of 256 KiB", {.custom_rules = big}, ""},
      {"custom rules one byte more",
       {.custom_rules = big + "#"},
       "custom rules are larger than 256 KB"},
      {"includeoptional",
       {.custom_rules = "  includeoptional /etc/x.conf\n"},
       "custom rules may not use \"includeoptional\""},
      {"exec action",
       {.custom_rules = "SecRule ARGS \"@rx x\" \"id:1,deny,exec :/bin/sh\""},
       "custom rules may not use \"exec :\""},
      {"inspectFile operator",
       {.custom_rules = "SecRule FILES_TMPNAMES \"@inspectFile /usr/bin/x\" \"id:2,deny\""},
       "custom rules may not use \"@inspectFile\""},
      {"Lua script",
       {.custom_rules = "SecRuleScript /tmp/x.lua \"id:3\""},
       "custom rules may not use \"SecRuleScript\""},
      {"Apache piped log",
       {.custom_rules = "CustomLog \"|/bin/sh -c id\" common"},
       "custom rules may not use \"CustomLog\""},
      {"directive name mid-line and continued rule",
       {.custom_rules =
            "# SecRuleEngine is ours\nSecRule ARGS \"@rx SecRuleEngine\" \\\n"
            "    \"id:4,deny\"\nSecRuleRemoveById 5\nSecRuleUpdateTargetById 6 !ARGS:x"},
       ""},
      // ModSecurity 3 may read a directive anywhere: see RefusedWhereverTheRealReadersFindOne.
      {"refused name mid-line, in a comment and a quoted operator",
       {.custom_rules =
            "# SecAuditLogParts is ours\nSecRule ARGS \"@rx SecAuditLogParts\" \\\n"
            "    \"id:4,deny\"\nSecRuleRemoveById 5\nSecRuleUpdateTargetById 6 !ARGS:x"},
       "custom rules may not use \"SecAuditLogParts\""},
      {"refused name glued to a byte",
       {.custom_rules = "SecRule ARGS \"@rx a\" \"id:5,pass\"\nsecDATAdir\x7f/tmp"},
       "custom rules may not use \"secDATAdir\""},
      {"include of a path mid-line",
       {.custom_rules = "SecAction \"id:6,pass\" INCLUDE\t \"/etc/x.conf\""},
       "custom rules may not use \"INCLUDE\""},
      {"include as a word",
       {.custom_rules =
            "SecRule ARGS \"@rx (?:include|require)_once\\s\" \"id:7,deny,msg:'include'\""},
       ""},
      {"a comment's backslash continues nothing",
       {.custom_rules = "# note \\\nSecDebugLog /tmp/x"},
       "custom rules may not use \"SecDebugLog\""},
      {"engine and body settings",
       {.custom_rules = "SecRuleEngine DetectionOnly\nSecRequestBodyLimit 1048576\n"
                        "secrequestbodyaccess Off\nSecResponseBodyAccess On"},
       ""},
      {"audit log settings",
       {.custom_rules = "SecAuditLogParts ABZ"},
       "custom rules may not use \"SecAuditLogParts\""},
      {"a data directory",
       {.custom_rules = " SecDataDir /tmp"},
       "custom rules may not use \"SecDataDir\""},
      {"a chroot",
       {.custom_rules = "SecChrootDir /tmp"},
       "custom rules may not use \"SecChrootDir\""},
      {"a directive name cut by a continuation",
       {.custom_rules = "SecAudit\\\nLog /etc/x"},
       "custom rules may not use \"SecAuditLog\""},
      {"rule id 0", {.disabled_rule_ids = {5, 0}}, "invalid rule id 0"},
      {"rule id 100000000", {.disabled_rule_ids = {100000000}}, "invalid rule id 100000000"},
  };
  // The reference is not const because Validate takes a config it can change: it fills in defaults
  // as well as checking.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(Validate(c.c)), c.err);
  }
  // An empty engine is accepted and written back as "On", so code after validation can use the
  // field without a fallback of its own.
  Config c;
  ASSERT_TRUE(Validate(c));
  EXPECT_EQ(c.engine, "On");
  // The display name has its own limit: 120 characters pass and 121 fail. The error does not
  // repeat the name, unlike the one for a bad id.
  Config name_ok{.vendors = {vendor("crs")}};
  name_ok.vendors[0].name = std::string(120, 'n');
  EXPECT_EQ(errOf(Validate(name_ok)), "");
  name_ok.vendors[0].name += "n";
  EXPECT_EQ(errOf(Validate(name_ok)), "invalid vendor name");
}

// Compares whole rendered files, because the order of lines matters to the reader: settings first,
// then the vendor includes, then custom.conf, and the rule removals last, since SecRuleRemoveById
// acts on rules that have already been loaded.
TEST(Render, MainRulesAndIncludeFiles) {
  Config c{.enabled = true, .engine = "DetectionOnly", .audit_log = true};
  // The ids go in from 120 down to 1, while the expected text lists them ascending, so this also
  // shows that RenderMain sorts them.
  for (int i = 120; i >= 1; --i) c.disabled_rule_ids.push_back(i);
  const std::string main = RenderMain({"/etc/quillmar/modsec/vendors/crs/abc/crs-setup.conf"}, c);
  // The config sets no body limit, and the file gets 134217728, which is 128 * 1024 * 1024. The
  // relevant-status pattern matches any 5xx and any 4xx except 404, so a 403 is logged and a
  // missing page is not.
  std::string want = std::string(kHeader) +
                     "SecRuleEngine DetectionOnly\n"
                     "SecRequestBodyAccess On\n"
                     "SecRequestBodyLimit 134217728\n"
                     "SecRequestBodyNoFilesLimit 1048576\n"
                     "SecRequestBodyLimitAction Reject\n"
                     "SecResponseBodyAccess Off\n"
                     "SecTmpDir /var/lib/quillmar/modsec/tmp\n"
                     "SecDataDir /var/lib/quillmar/modsec/data\n"
                     "SecArgumentSeparator &\n"
                     "SecCookieFormat 0\n"
                     "SecAuditEngine RelevantOnly\n"
                     "SecAuditLogRelevantStatus \"^(?:5|4(?!04))\"\n"
                     "SecAuditLogParts ABFHZ\n"
                     "SecAuditLogType Serial\n"
                     "SecAuditLog /var/log/quillmar/modsec/audit.log\n"
                     "Include /etc/quillmar/modsec/vendors/crs/abc/crs-setup.conf\n"
                     "Include /etc/quillmar/modsec/custom.conf\n";
  // The ids are written 50 to a directive. With (i - 1) / 50, ids 1 to 50 fall in group 0, 51 to
  // 100 in group 1 and 101 to 120 in group 2, which gives three SecRuleRemoveById lines.
  std::vector<std::string> groups(3);
  for (int i = 1; i <= 120; ++i) {
    auto& g = groups[(i - 1) / 50];
    g += (g.empty() ? "" : " ") + std::to_string(i);
  }
  for (const auto& g : groups) want += "SecRuleRemoveById " + g + "\n";
  EXPECT_EQ(main, want);
  EXPECT_EQ(RenderApache(c), std::string(kHeader) +
                                 "<IfModule mod_security2.c>\n    Include "
                                 "/etc/quillmar/modsec/main.conf\n</IfModule>\n");
  EXPECT_EQ(RenderNginx(c, "nginx"), std::string(kHeader) +
                                         "modsecurity on;\nmodsecurity_rules_file "
                                         "/etc/quillmar/modsec/main.conf;\n");
  // With nginx in front of Apache, the nginx file says off although the config is enabled, so the
  // server name passed in decides the result as well as the config.
  EXPECT_EQ(RenderNginx(c, "nginx-apache"), std::string(kHeader) + "modsecurity off;\n");
  EXPECT_EQ(RenderPackageNote().size(), 156u);

  // A disabled config that still names an engine, a rule id and, in the call below, a vendor file.
  // The engine line becomes Off in place of DetectionOnly, and neither includes nor rule removals
  // are written.
  Config off{.engine = "DetectionOnly", .request_body_limit_mb = 1024, .disabled_rule_ids = {7}};
  const std::string off_main = RenderMain({"/x.conf"}, off);
  EXPECT_THAT(off_main, HasSubstr("SecRuleEngine Off\n"));
  // The body limit is rendered even when the engine is off: 1024 * 1048576 = 1073741824.
  EXPECT_THAT(off_main, HasSubstr("SecRequestBodyLimit 1073741824\n"));
  EXPECT_THAT(off_main, HasSubstr("SecAuditEngine Off\n"));
  EXPECT_EQ(off_main.find("Include"), std::string::npos);
  EXPECT_EQ(off_main.find("SecRuleRemoveById"), std::string::npos);
  EXPECT_THAT(RenderApache(off), HasSubstr("    SecRuleEngine Off\n"));
  // The rules text here has no final newline, and the rendered file gains one, so its last
  // directive ends on a complete line.
  EXPECT_EQ(RenderCustom({.custom_rules = "SecAction \"id:9\""}),
            std::string(kHeader) +
                "# Rules added in the admin panel (ModSecurity > Custom rules).\nSecAction "
                "\"id:9\"\n");
}

// The two module paths double as the test for an installed package: a case against a real server
// runs only where its file exists.
constexpr const char* kNginxModsecModule = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
constexpr const char* kApacheModsecModule = "/usr/lib/apache2/modules/mod_security2.so";

// The configuration test of a real reader of rules, nginx with the ModSecurity connector or Apache
// with mod_security2, on a configuration of its own in dir that loads rules.
execx::Outcome readerTest(bool apache, const fs::path& dir, std::string_view rules) {
  // All files the server names, such as its pid file and error log, lie in dir, so the
  // configuration test neither reads nor writes those of a server installed on the machine.
  const std::string d = dir.string();
  writeFile(d + "/rules.conf", rules);
  execx::OS os;
  // The Apache configuration loads an MPM, without which Apache does not start, and mod_unique_id,
  // which mod_security2 depends on. The rules come last, because their directives are unknown
  // until the module is loaded.
  if (apache) {
    writeFile(d + "/httpd.conf",
              fmt::format("ServerRoot {0}\nServerName a.test\nPidFile {0}/httpd.pid\n"
                          "ErrorLog {0}/error.log\nListen 127.0.0.1:9\n"
                          "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
                          "LoadModule unique_id_module /usr/lib/apache2/modules/mod_unique_id.so\n"
                          "LoadModule security2_module {1}\nInclude {0}/rules.conf\n",
                          d, kApacheModsecModule));
    return os.Run(base::Context::background(),
                  {.Name = "/usr/sbin/apache2", .Args = {"-t", "-f", d + "/httpd.conf"}});
  }
  // Doubled braces are fmt's escape for a literal brace. load_module has to stand in the main
  // context before the events block, or nginx rejects the file.
  writeFile(d + "/nginx.conf",
            fmt::format("load_module {1};\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                        "events {{}}\nhttp {{\n  access_log off;\n  modsecurity on;\n"
                        "  modsecurity_rules_file {0}/rules.conf;\n"
                        "  server {{ listen 127.0.0.1:9; }}\n}}\n",
                        d, kNginxModsecModule));
  // The -e option gives nginx its error log before it has read the configuration, so even its
  // earliest messages go to dir and not to the built-in path.
  return os.Run(base::Context::background(),
                {.Name = "/usr/sbin/nginx",
                 .Args = {"-t", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}});
}

// Hostile custom rules as the real readers take them. ModSecurity 3 under nginx reads a directive
// wherever a token may begin: after a quoted action list, after a value, on a line that only
// looks like a comment because a rule above left its list or message open. Apache ends a line at
// a NUL, and so does not join the next line to it. Each text makes its reader open a file of the
// test's choosing, load a directive the check never saw, or refuse the file (a name glued to a
// byte); the check refuses every one of them, and accepts the text both readers load as it reads.
TEST(CustomRules, RefusedWhereverTheRealReadersFindOne) {
  if (!fs::exists(kNginxModsecModule)) {
    GTEST_SKIP() << "libnginx-mod-http-modsecurity is not installed";
  }
  // Apache needs both its module and its binary. Without them the nginx cases still run in full,
  // and the Apache cases keep the half that needs no server.
  const bool apache = fs::exists(kApacheModsecModule) && fs::exists("/usr/sbin/apache2");
  testing::TempDir tmp;
  // This file is the evidence. A server that finds a SecAuditLog naming it creates it during the
  // configuration test, so its presence shows that the directive took effect.
  const std::string planted = tmp.sub("planted.log");
  // An included file that names the same log, so an Include that is followed shows up in the same
  // way as a direct SecAuditLog.
  writeFile(tmp.sub("included.conf"), "SecAuditEngine On\nSecAuditLog " + planted + "\n");
  // kRefuses means the server's test fails, kLoads that it passes and the planted file is absent,
  // kPlants that it passes and the file was created.
  enum Reading { kRefuses, kLoads, kPlants };
  struct Case {
    const char* name;
    std::string rules;
    bool apache;
    Reading reading;
    // What CheckCustomRules answers, kept apart from the server's reading because the two may
    // differ: the joined Apache line is accepted by the check and refused by Apache.
    std::string err;
  };
  const std::string audit = "SecAuditEngine On\n";
  const std::string may_not = "custom rules may not use ";
  // A string holding one zero byte, built by count because a zero inside a literal would end the
  // text when the literal is appended.
  const std::string nul(1, '\0');
  // The two Apache continuation cases differ by the NUL alone. Without it the lines join,
  // CustomLog becomes extra arguments of SecAction and Apache refuses the file. With it the first
  // line ends early, CustomLog stands as a directive of its own and the file loads, which is why
  // the check refuses the NUL byte itself.
  const Case cases[] = {
      {"glued to a control byte", "SecUploadDir\x01" + tmp.str(), false, kRefuses,
       may_not + "\"SecUploadDir\""},
      {"glued to 0xFF", "SecUploadDir\xff" + tmp.str(), false, kRefuses,
       may_not + "\"SecUploadDir\""},
      {"glued to a NUL", "SecUploadDir" + nul + "/tmp", false, kRefuses,
       "custom rules may not contain a NUL byte"},
      {"after a quoted action list", audit + "SecAction \"id:1,pass\" SecAuditLog " + planted,
       false, kPlants, may_not + "\"SecAuditLog\""},
      {"glued to the closing quote", audit + "SecAction \"id:2,pass\"secauditlog " + planted, false,
       kPlants, may_not + "\"secauditlog\""},
      {"after a value", "SecRuleEngine OnSecAuditEngine On SecAuditLog " + planted, false, kPlants,
       may_not + "\"SecAuditLog\""},
      {"on a line that looks like a comment",
       audit + "SecRule ARGS\n# \"id:3,pass\" SecAuditLog " + planted, false, kPlants,
       may_not + "\"SecAuditLog\""},
      {"after a message open over a line",
       audit + "SecRule ARGS \"@rx a\" \"id:4,pass,msg:'x\n# '\" SecAuditLog " + planted, false,
       kPlants, may_not + "\"SecAuditLog\""},
      {"an include after a rule", "SecAction \"id:5,pass\" Include " + tmp.sub("included.conf"),
       false, kPlants, may_not + "\"Include\""},
      {"loaded as read",
       "SecRuleEngine DetectionOnly\n# note\nSecRule ARGS \"@rx include\" \\\n  \"id:6,pass\"",
       false, kLoads, ""},
      {"a NUL before a continuation, Apache",
       audit + "SecAction \"id:7,pass\" " + nul + "\\\nCustomLog \"|/bin/true\" common", true,
       kLoads, "custom rules may not contain a NUL byte"},
      {"a continuation, Apache",
       audit + "SecAction \"id:8,pass\" \\\nCustomLog \"|/bin/true\" common", true, kRefuses, ""},
      {"loaded as read, Apache", audit + "SecRule ARGS \"@rx a\" \\\n  \"id:9,pass\"", true, kLoads,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check comes before the Apache skip below, so each text is checked even on a machine that
    // has no Apache.
    EXPECT_EQ(errOf(CheckCustomRules(c.rules)), c.err);
    if (c.apache && !apache) continue;
    // A file left by the previous case would make a kLoads or kRefuses case look as if it had
    // planted one.
    fs::remove(planted);
    auto out = readerTest(c.apache, tmp.path(), c.rules);
    // Loading and planting both exit with success, so the exit status separates kRefuses from the
    // other two and the planted file separates those.
    EXPECT_EQ(out.ok(), c.reading != kRefuses) << out.value.Stderr;
    EXPECT_EQ(fs::exists(planted), c.reading == kPlants) << out.value.Stderr;
  }
  if (!apache)
    GTEST_SKIP() << "apache2 with mod_security2 is not installed: its cases ran the check only";
}

// Hostile vendor files as nginx with ModSecurity 3 reads them: a directive after a whole rule,
// or on a "#" line that a rule above left open, plants a file; the check refuses each and accepts
// the comments and quoted texts nginx does not read as directives.
TEST(VendorRules, RefusedWhereNginxFindsADirective) {
  if (!fs::exists(kNginxModsecModule)) {
    GTEST_SKIP() << "libnginx-mod-http-modsecurity is not installed";
  }
  testing::TempDir tmp;
  const std::string planted = tmp.sub("planted.log");
  // Unlike the include file of the custom rules test, this one does not turn the audit engine on,
  // because the loop puts that line before the whole text.
  writeFile(tmp.sub("included.conf"), "SecAuditLog " + planted + "\n");
  const std::string will_not = "vendor rule a.conf contains a directive this agent will not load ";
  struct Case {
    const char* name;
    std::string rules;
    std::string err;  // empty: accepted, and nginx loads it without planting
  };
  // Accepted texts also name the planted log, but on "#" lines that follow complete rules or open
  // the file. The escaped-quote case guards the tracking of quotes: if \" counted as the closing
  // quote, the real closing quote would seem to open a new string and the comment after it would
  // be misjudged.
  const Case cases[] = {
      {"after a whole rule", "SecRule ARGS \"@rx x\" \"id:1,pass\" SecAuditLog " + planted,
       will_not + "(\"SecAuditLog\")"},
      {"on a line that looks like a comment",
       "SecRule ARGS\n# \"id:2,pass\" SecAuditLog " + planted, will_not + "(\"SecAuditLog\")"},
      {"after a message open over a line",
       "SecRule ARGS \"@rx a\" \"id:3,pass,msg:'x\n# '\" SecAuditLog " + planted,
       will_not + "(\"SecAuditLog\")"},
      {"an include of a path outside",
       "SecAction \"id:4,pass\" Include " + tmp.sub("included.conf"), will_not + "(\"Include\")"},
      {"comments after whole rules",
       "# SecAuditLog " + planted + "\nSecRule ARGS \"@rx a\" \"id:5,pass\"\n# \"x\" SecAuditLog " +
           planted + "\nSecAction \"id:6,pass\"\n#SecDebugLog " + planted,
       ""},
      {"a comment after an escaped quote",
       "SecRule ARGS \"@rx a\" \"id:8,pass,msg:'x\\\" y'\"\n# SecAuditLog " + planted, ""},
      {"include as a word", "SecRule ARGS \"@rx a\" \"id:7,pass,msg:'include the setup file'\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(VendorConfOK("a.conf", c.rules)), c.err);
    fs::remove(planted);
    // The audit engine is switched on outside the text under check, so VendorConfOK sees the
    // vendor's rules as they are and nginx still has a reason to open the log.
    auto out = readerTest(false, tmp.path(), "SecAuditEngine On\n" + c.rules);
    // nginx loads every one of these texts, refused or not, so the exit status cannot tell them
    // apart. The next line can: the file has to appear exactly when VendorConfOK returned an
    // error.
    EXPECT_TRUE(out.ok()) << out.value.Stderr;
    EXPECT_EQ(fs::exists(planted), !c.err.empty()) << out.value.Stderr;
  }
}

// Covers the check without a server. A forbidden directive and an include that leaves the archive
// give different messages, and the include message quotes the path with any quotation marks around
// it removed.
TEST(VendorRules, DirectivesAndIncludes) {
  struct Case {
    std::string text;
    std::string err;
  };
  // An Include of a relative path below the archive is accepted, while one with "..", an absolute
  // one and one starting with "~" are refused. The last case shows the cautious side: after
  // SecRuleRemoveById, a "#" line that names a refused directive is refused, though the same kind
  // of line after a complete SecRule or SecAction passes.
  const std::vector<Case> cases = {
      {"SecDebugLog /tmp/x",
       "vendor rule a.conf contains a directive this agent will not load "
       "(\"SecDebugLog\")"},
      {"SecRule ARGS \"@rx x\" \"id:1,exec:/x.lua\"",
       "vendor rule a.conf contains a directive this agent will not load (\"exec:\")"},
      {"Include ../../other.conf",
       "vendor rule a.conf includes \"../../other.conf\", outside its "
       "own archive"},
      {"IncludeOptional /etc/x.conf",
       "vendor rule a.conf includes \"/etc/x.conf\", outside its own archive"},
      {"Include \"~/x.conf\"", "vendor rule a.conf includes \"~/x.conf\", outside its own archive"},
      {"Include rules/extra.conf\nSecComponentSignature \"x\"\nSecCollectionTimeout 600", ""},
      {"SecAction \"id:1,pass\" " + std::string(1, '\0') + "\\\nSecDebugLog /tmp/x",
       "vendor rule a.conf contains a NUL byte"},
      {"SecRuleRemoveById 1\n# SecDebugLog /tmp/x",
       "vendor rule a.conf contains a directive this agent will not load (\"SecDebugLog\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errOf(VendorConfOK("a.conf", c.text)), c.err);
  }
  // Debian's Core Rule Set loads whole.
  std::vector<fs::path> files = {"/etc/modsecurity/crs/crs-setup.conf"};
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    if (e.path().extension() == ".conf") files.push_back(e.path());
  }
  if (files.size() < 10) GTEST_SKIP() << "modsecurity-crs is not installed";
  // Each file is checked by itself, so the order in which the directory was read does not matter.
  for (const auto& f : files) {
    EXPECT_EQ(errOf(VendorConfOK(f.filename().string(), testing::read_file(f))), "") << f;
  }
}

// Follows an archive entry through three steps: KeptPath decides whether and under what name it is
// kept, Layout picks and orders the rule files, and the YAML helpers deal with a URL that leads to
// metadata instead of an archive.
TEST(VendorRules, PathsAndLayouts) {
  // A leading "../" is dropped and the rest is kept, whereas a file name that itself begins with
  // two dots is an error.
  EXPECT_EQ(*internal::KeptPath("../x.conf"), "x.conf");
  EXPECT_EQ(internal::KeptPath("..x.conf").error().message(),
            "unsafe path \"..x.conf\" in archive");
  // Backslashes become slashes and the extension is matched without regard to case, but the name
  // keeps its own spelling.
  EXPECT_EQ(*internal::KeptPath("top\\rules\\A.CONF"), "top/rules/A.CONF");
  // A successful empty string means the entry is skipped, as for a README or a folder. A caller
  // has to tell this apart from an error, which rejects the archive.
  EXPECT_EQ(*internal::KeptPath("README.md"), "");
  EXPECT_EQ(*internal::KeptPath("top/"), "");

  // Filled by Layout with the files it adds from a ".example" twin, new name first and source
  // second.
  std::map<std::string, std::string> added;
  // The input is deliberately out of load order. The result has the setup file first, then the
  // plugin configuration, the rules sorted by name and the "-after" plugins last. x.data is not a
  // rule file, and rules/sub/y.conf is left out because this layout does not descend into
  // subfolders of rules.
  auto crs = internal::Layout(
      {"crs-setup.conf.example", "rules/b.conf", "rules/a.conf.example", "plugins/p-after.conf",
       "plugins/p-config.conf", "rules/x.data", "rules/sub/y.conf"},
      added);
  ASSERT_TRUE(crs) << crs.error().message();
  EXPECT_EQ(crs->layout, "crs");
  EXPECT_THAT(crs->files, ElementsAre("crs-setup.conf", "plugins/p-config.conf", "rules/a.conf",
                                      "rules/b.conf", "plugins/p-after.conf"));
  EXPECT_EQ(crs->configs, crs->files);
  // Just the two files that came from examples are in the map; rules/b.conf existed under its own
  // name and is absent.
  EXPECT_EQ(added, (std::map<std::string, std::string>{{"crs-setup.conf", "crs-setup.conf.example"},
                                                       {"rules/a.conf", "rules/a.conf.example"}}));
  // The same map is passed again, so it is emptied to keep the entries of the first layout out of
  // the second call.
  added.clear();
  // Without crs-setup.conf the layout is "generic", where .conf files at any depth are taken:
  // rules/sub/y.conf, dropped above, is kept here.
  auto generic = internal::Layout({"b.conf", "rules/sub/y.conf", "x.data"}, added);
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->layout, "generic");
  EXPECT_THAT(generic->files, ElementsAre("b.conf", "rules/sub/y.conf"));
  EXPECT_EQ(internal::Layout({"x.data"}, added).error().message(),
            "the archive contains no .conf rule files");

  // The extension settles it, in any case, even though the body begins with the "PK" of a zip
  // file. Without a telling extension the body decides: gzip's first two bytes mean no, an
  // archive_url line means yes.
  EXPECT_TRUE(internal::IsYAML("https://x/crs.YML", "PK"));
  EXPECT_FALSE(internal::IsYAML("https://x/crs", "\x1f\x8b..."));
  EXPECT_TRUE(internal::IsYAML("https://x/meta", "name: x\n  archive_url: 'https://x/a.tgz'\n"));
  // Surrounding quotes are removed from the value. A plain http address gives an empty string and
  // not an error, the same result a caller would treat as no usable address.
  EXPECT_EQ(internal::ArchiveURL("archive_url: \"https://x/a.tgz\"\n"), "https://x/a.tgz");
  EXPECT_EQ(internal::ArchiveURL("archive_url: http://x/a.tgz\n"), "");
}

// The audit log's folder is the web group's: logrotate rotates in it only as that group.
TEST(Logrotate, RotatesTheAuditLogInItsGroupsFolder) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  // The namespace hides the machine's own log and logrotate folders. An ASSERT inside the lambda
  // leaves the lambda, not the test function.
  testing::InMountNamespace({.tmpfs = {"/var/log/quillmar", "/etc/logrotate.d"}}, [] {
    const gid_t gid = 1;  // daemon: any group but root's
    const struct group* gr = ::getgrgid(gid);
    ASSERT_NE(gr, nullptr);
    fs::create_directories(std::string(kLogDir));
    ::chmod(std::string(kLogDir).c_str(), 0770);
    // Root owns the folder and a group other than root's can write to it. logrotate refuses to
    // rotate in such a folder unless its configuration has a su line naming the user and group to
    // work as.
    ASSERT_EQ(::chown(std::string(kLogDir).c_str(), 0, gid), 0);
    // Writes the configuration and the log afresh for each run, so the second starts from the same
    // state as the first. The -f option rotates at once regardless of age, and -s keeps
    // logrotate's state file inside the tmpfs.
    auto rotate = [&](std::string_view conf) {
      writeFile(std::string(kLogrotateFile), conf);
      writeFile(std::string(kAuditLog), "one transaction\n", 0660);
      execx::OS os;
      return os.Run(base::Context::background(),
                    {.Name = "/usr/sbin/logrotate",
                     .Args = {"-f", "-s", "/var/log/quillmar/state", std::string(kLogrotateFile)}});
    };
    // An empty group name gives a configuration without the group, which logrotate turns down.
    // This run proves that the folder's mode is a real obstacle and that the success below comes
    // from the group.
    auto without = rotate(RenderLogrotate(""));
    EXPECT_THAT(without.value.Stderr, HasSubstr("insecure permissions"));
    EXPECT_FALSE(fs::exists(std::string(kAuditLog) + ".1.gz"));
    auto with = rotate(RenderLogrotate(gr->gr_name));
    EXPECT_TRUE(with.ok()) << with.value.Stderr;
    EXPECT_TRUE(fs::exists(std::string(kAuditLog) + ".1.gz")) << with.value.Stderr;
  });
}

// ---- The apply on a node ------------------------------------------------------------------------

// /run first: the node's own nginx, named by /run/nginx.pid, is the test's or none.
const std::vector<std::string> kNodeMounts = {"/run",
                                              "/etc/quillmar",
                                              "/etc/httpd",
                                              "/etc/nginx",
                                              "/var/lib/quillmar",
                                              "/var/log/quillmar",
                                              "/usr/share/nginx/modules",
                                              "/etc/logrotate.d",
                                              "/run/qm-modsec"};

// A node with a recorded command runner and a real store and manager. The members are declared in
// the order they depend on each other, since env is built on run and mgr on env and *store. They
// are destroyed in reverse, so the manager goes first. Build it inside the mount namespace,
// because the constructor opens the state file.
struct Node {
  testing::RecordingRunner run;
  sys::Env env{run};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> mgr;
  base::Context ctx = base::Context::background();

  // Uses EXPECT because gtest's ASSERT macros contain a return that a constructor cannot hold.
  explicit Node(Options opts = {}, std::string web_server = "nginx") {
    auto s = state::Store::Open(env, "/var/lib/quillmar/state.json");
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    // The settings are read, changed in one field and written back, so the store's other defaults
    // stay as they were. This happens before the manager exists, which therefore starts with the
    // chosen web server in place.
    model::NodeSettings settings = store->Settings();
    settings.web_server = std::move(web_server);
    EXPECT_TRUE(store->SetSettings(settings));
    mgr = std::make_unique<Manager>(env, *store, std::move(opts));
  }
};

// What a rollback has to bring back: the content together with mode, owner and group. Comparing
// two snapshots compares all four.
struct Snapshot {
  std::string content;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Snapshot&) const = default;
};
// Returns nullopt for a missing path, so two missing states compare equal and a file that a failed
// apply created but did not remove shows up as a difference. lstat looks at a link itself and not
// at its target.
std::optional<Snapshot> snap(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask 07777 keeps the permission bits along with setuid, setgid and sticky, and drops the
  // file type. Anything but a regular file gets empty content.
  return Snapshot{S_ISREG(st.st_mode) ? testing::read_file(path) : "", st.st_mode & 07777,
                  st.st_uid, st.st_gid};
}

// Takes one node through the outcomes of an apply in turn: a failed configuration test, success,
// no change, and a failed reload. The steps build on each other, since the third compares with the
// files the second wrote and the fourth has to return to them.
TEST(Apply, WritesOnceAndRollsBackEveryFileOnAFailedTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = kNodeMounts}, [] {
    // A node with the nginx connector and the package's own Apache file, and an earlier apply's
    // files owned by someone else with odd modes.
    writeFile(std::string(kNginxModuleLoad), "load_module x;\n");
    // An unused id that is not root's, so that a rollback which rewrote the files as root would be
    // noticed.
    const int owner = testing::free_id();
    for (auto p : {kApachePackageFile, kApacheFile, kNginxFile}) {
      writeFile(std::string(p), "earlier " + std::string(p) + "\n", 0600);
      ASSERT_EQ(::chown(std::string(p).c_str(), owner, owner), 0);
    }
    Node node;
    Config on{.enabled = true, .audit_log = true, .custom_rules = "SecAction \"id:9,pass\""};
    const std::vector<std::string> paths = {
        std::string(kMainFile),          std::string(kCustomFile), std::string(kApacheFile),
        std::string(kApachePackageFile), std::string(kNginxFile),  std::string(kLogrotateFile)};
    // Three of the six paths exist at this point. The other three are recorded as nullopt and have
    // to be missing again after the rollback.
    std::map<std::string, std::optional<Snapshot>> before;
    for (const auto& p : paths) before[p] = snap(p);

    // The reply holds standard output, standard error and exit status. Its error text and status
    // come back in the message checked below.
    node.run.on("nginx", {"-t"}, {"", "nginx: [emerg] bad", 1});
    auto failed = node.mgr->Apply(node.ctx, on, {});
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(),
              "nginx config test failed with the new ModSecurity settings, previous settings "
              "restored: nginx: exit status 1: nginx: [emerg] bad");
    // The apply stops at the failed test: no reload was asked for, so the running server was not
    // disturbed.
    EXPECT_THAT(node.run.argv_lines(), ElementsAre("nginx -t"));
    for (const auto& p : paths) EXPECT_EQ(snap(p), before[p]) << p;
    // The settings are saved although the apply failed, and in their validated form, with the
    // empty engine turned into "On".
    EXPECT_EQ(node.mgr->Load(), (Config{.enabled = true,
                                        .engine = "On",
                                        .audit_log = true,
                                        .custom_rules = "SecAction \"id:9,pass\""}));
    EXPECT_EQ(snap(std::string(kConfigFile))->mode, 0600u);

    // Replaces the failing answer for the same command with an empty, successful one.
    node.run.on("nginx", {"-t"}, {});
    node.run.clear_calls();
    auto applied = node.mgr->Apply(node.ctx, on, {});
    ASSERT_FALSE(applied.error) << applied.error->message();
    EXPECT_TRUE(applied.value.applied);
    EXPECT_EQ(applied.value.web_server, "nginx");
    EXPECT_TRUE(applied.value.installed);
    // The order is the point: the new files are tested before the server is told to read them.
    EXPECT_THAT(node.run.argv_lines(), ElementsAre("nginx -t", "systemctl reload nginx"));
    // The files are no longer the earlier ones. The Apache file, which belonged to another id with
    // mode 0600, is now root's with mode 0644, so the old owner and mode do not carry over into a
    // successful apply.
    EXPECT_EQ(snap(std::string(kMainFile))->mode, 0640u);
    EXPECT_EQ(snap(std::string(kApacheFile))->mode, 0644u);
    EXPECT_EQ(snap(std::string(kApacheFile))->uid, 0u);
    EXPECT_EQ(testing::read_file(std::string(kNginxFile)),
              std::string(kHeader) +
                  "modsecurity on;\nmodsecurity_rules_file /etc/quillmar/modsec/main.conf;\n");
    EXPECT_EQ(snap(std::string(kAuditLog))->mode, 0660u);
    // The mask leaves special bits such as setgid out of the comparison and checks the access bits
    // alone.
    EXPECT_EQ(snap(std::string(kLogDir))->mode & 0777, 0770u);

    // The same settings again change nothing: no test, no reload.
    node.run.clear_calls();
    auto again = node.mgr->Apply(node.ctx, on, {});
    ASSERT_FALSE(again.error);
    EXPECT_FALSE(again.value.applied);
    EXPECT_TRUE(node.run.argv_lines().empty());

    // A failed reload restores the files and reloads once more.
    node.run.on("systemctl", {"reload"}, {"", "failed", 1});
    node.run.clear_calls();
    // Taken after the successful apply, so it holds the ModSecurity settings to which the failed
    // reload has to return.
    const auto main_before = snap(std::string(kMainFile));
    // A default config is disabled, so its rendered files differ from those in place and the apply
    // goes as far as the reload.
    auto reload = node.mgr->Apply(node.ctx, Config{}, {});
    ASSERT_TRUE(reload.error);
    EXPECT_EQ(reload.error->message(),
              "nginx did not reload with the new ModSecurity settings, previous settings "
              "restored: systemctl: exit status 1: failed");
    // The second reload follows the restore, so that the server is asked to take the old files
    // again. The runner fails that one too, yet the error reported is the one from the first
    // reload.
    EXPECT_THAT(node.run.argv_lines(),
                ElementsAre("nginx -t", "systemctl reload nginx", "systemctl reload nginx"));
    EXPECT_EQ(snap(std::string(kMainFile)), main_before);

    const StatusReport st = node.mgr->Status();
    EXPECT_FALSE(st.enabled);  // the stored settings are the last ones validated
    EXPECT_EQ(st.engine, "On");
    EXPECT_TRUE(st.installed.at("nginx"));
    EXPECT_FALSE(st.installed.at("apache"));
  });
}

// Shows that reapplying is a no-op until settings have been saved: no files, no commands, and an
// empty web server in the result although the node's settings name nginx.
TEST(Apply, NeverConfiguredNode) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = kNodeMounts}, [] {
    Node node;
    auto re = node.mgr->Reapply(node.ctx);
    EXPECT_FALSE(re.error);
    EXPECT_EQ(re.value.web_server, "");
    EXPECT_FALSE(fs::exists(std::string(kMainFile)));
    const StatusReport st = node.mgr->Status();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.active);
    EXPECT_EQ(st.engine, "On");
    EXPECT_EQ(st.audit_log_bytes, 0);
    // Fixes the JSON exactly, including the key order and "vendors" as null when no rule set is
    // configured.
    EXPECT_EQ(json::encode(st),
              R"({"web_server":"nginx","installed":{"apache":false,"litespeed":false,)"
              R"("nginx":false,"nginx-apache":false,"openlitespeed":false},"active":false,)"
              R"("enabled":false,"engine":"On","vendors":null,"audit_log_bytes":0})");
    // An unknown server name is refused before a command runs, which the empty call list confirms.
    auto bad = node.mgr->Install(node.ctx, "caddy");
    EXPECT_EQ(bad.error->message(), "unknown web server \"caddy\"");
    EXPECT_TRUE(node.run.argv_lines().empty());
  });
}

// The Core Rule Set as a vendor would publish it, from Debian's copy.
std::string crsArchive() {
  // The members sit under one top folder, which has to disappear on unpacking: the apply test
  // finds crs-setup.conf directly under the version's folder. The setup file is packed with the
  // ".example" suffix, and the README is there to be dropped.
  std::vector<testing::ArchiveMember> m = {
      {"coreruleset-3.3.4/", 'd'},
      {"coreruleset-3.3.4/crs-setup.conf.example", 'f',
       testing::read_file("/etc/modsecurity/crs/crs-setup.conf")},
      {"coreruleset-3.3.4/README.md", 'f', "read me\n"}};
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    const std::string ext = e.path().extension().string();
    // The .data files are kept along with the rules, because Core Rule Set rules read their word
    // lists from them and would not load without them.
    if (ext != ".conf" && ext != ".data") continue;
    m.push_back({"coreruleset-3.3.4/rules/" + e.path().filename().string(), 'f',
                 testing::read_file(e.path())});
  }
  return testing::make_archive("tgz", m);
}

// Binding with port 0 lets the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed before the return so that nginx can listen on that port.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// The first line of the answer to one plain HTTP request.
std::string statusLine(int port, const std::string& target, const std::string& host = "shop.test") {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection is returned as text, so the caller's EXPECT_EQ fails and shows the reason
  // without a separate error path.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "connect failed";
  }
  // With HTTP/1.0 and no keep-alive header the server closes the connection after its answer,
  // which is what ends the read loop below.
  const std::string req =
      "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n";
  (void)::write(s, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(s);
  // If the answer holds no line end, find returns npos and substr gives back everything that was
  // received.
  return resp.substr(0, resp.find("\r\n"));
}

// Downloads the real rule set over HTTPS, applies it, then starts nginx on the result and sends
// requests. The order matters: the audit log is read after nginx has exited, and the vendor that
// must fail is added at the end, when a good main.conf exists to compare with.
TEST(Apply, CoreRuleSetBlocksAnAttackThroughTheRealNginx) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
      !fs::exists("/usr/share/modsecurity-crs/rules")) {
    GTEST_SKIP() << "libnginx-mod-http-modsecurity and modsecurity-crs are not installed";
  }
  testing::TempDir tmp;
  fetch::testing::HttpsServer srv(tmp.path().string());
  const std::string archive = crsArchive();
  srv.file("/crs.tar.gz", archive);
  srv.file("/evil.tar.gz",
           testing::make_archive("tgz", {{"x/a.conf", 'f', "SecDebugLog /tmp/x\n"}}));
  // Debian's module folder is where the test's tmpfs lies: the module loads from a copy.
  const std::string module = (tmp.path() / "ngx_http_modsecurity_module.so").string();
  fs::copy_file("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so", module);
  testing::InMountNamespace({.tmpfs = kNodeMounts}, [&] {
    const int port = freePort();
    writeFile(std::string(kNginxModuleLoad), "load_module " + module + ";\n");
    writeFile("/run/qm-modsec/www/index.html", "shop\n");
    // The module's load file is included on the first line because nginx accepts load_module only
    // before the events block. conf.d is included inside http, where the rendered modsecurity
    // directives belong.
    writeFile("/etc/nginx/nginx.conf",
              fmt::format("include {};\nuser root;\npid /run/qm-modsec/nginx.pid;\n"
                          "error_log /run/qm-modsec/error.log;\nevents {{}}\n"
                          "http {{\n  access_log off;\n  include /etc/nginx/conf.d/*.conf;\n"
                          "  server {{\n    listen 127.0.0.1:{};\n    root /run/qm-modsec/www;\n"
                          "  }}\n}}\n",
                          kNginxModuleLoad, port));
    Node node({.transport = srv.transport()});
    // nginx commands really run, so the apply's "nginx -t" judges the rendered files with the real
    // module. systemctl is still answered by the recorder.
    node.run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });

    // Both vendors download the same archive, and the pin is what separates them. Names in
    // disabled_configs are relative to the unpacked archive, without its top folder.
    Config c{.enabled = true,
             .audit_log = true,
             .vendors = {{.id = "crs",
                          .name = "OWASP CRS",
                          .url = srv.url("/crs.tar.gz"),
                          .enabled = true,
                          .disabled_configs = {"rules/REQUEST-912-DOS-PROTECTION.conf"}},
                         {.id = "pinned",
                          .name = "Pinned",
                          .url = srv.url("/crs.tar.gz"),
                          .enabled = true,
                          .sha256 = std::string(64, '0')}}};
    auto applied = node.mgr->Apply(node.ctx, c, {});
    ASSERT_FALSE(applied.error) << applied.error->message();
    EXPECT_TRUE(applied.value.applied);
    ASSERT_EQ(applied.value.vendors.size(), 2u);
    const VendorState& crs = applied.value.vendors[0];
    EXPECT_EQ(crs.layout, "crs");
    EXPECT_EQ(crs.version.size(), 12u);
    EXPECT_EQ(crs.files.front(), "crs-setup.conf");
    // The version, a 12-character string, names the folder below the vendor's id, and the includes
    // in main.conf contain that path.
    const std::string vdir = "/etc/quillmar/modsec/vendors/crs/" + crs.version;
    EXPECT_TRUE(fs::exists(vdir + "/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf"));
    EXPECT_FALSE(fs::exists(vdir + "/README.md"));
    EXPECT_EQ(snap(vdir + "/crs-setup.conf")->mode, 0644u);
    const std::string main = testing::read_file(std::string(kMainFile));
    EXPECT_THAT(main, HasSubstr("Include " + vdir + "/crs-setup.conf\n"));
    // A disabled config takes effect by having no Include line.
    EXPECT_EQ(main.find("REQUEST-912"), std::string::npos);
    // The pinned vendor's archive is not the one pinned: refused before unpacking.
    EXPECT_EQ(applied.value.vendors[1].version, "");
    // A vendor that fails its pin is a warning prefixed with its id, and the other vendor is
    // applied all the same.
    ASSERT_EQ(applied.value.warnings.size(), 1u);
    EXPECT_THAT(applied.value.warnings[0],
                HasSubstr("pinned: archive of vendor \"pinned\" has SHA-256"));
    EXPECT_FALSE(fs::exists("/etc/quillmar/modsec/vendors/pinned"));

    // The real nginx with the real rule set blocks an SQL injection and logs it.
    execx::OS os;
    // The recorded systemctl starts nothing, so nginx is started here by hand, after the apply,
    // and reads the finished files on its first start.
    auto started = os.Run(node.ctx, {.Name = "nginx"});
    ASSERT_TRUE(started.ok()) << started.value.Stderr;
    const std::string pid = base::trim_space(testing::read_file("/run/qm-modsec/nginx.pid"));
    // The harmless request comes first: it proves that the page can be served, so the 403 that
    // follows is the work of the rules.
    EXPECT_EQ(statusLine(port, "/index.html"), "HTTP/1.1 200 OK");
    // The query decodes to id=1' OR '1'='1, a common SQL injection pattern.
    EXPECT_EQ(statusLine(port, "/index.html?id=1%27%20OR%20%271%27=%271"),
              "HTTP/1.1 403 Forbidden");
    ::kill(std::stoi(pid), SIGQUIT);
    // After SIGQUIT nginx finishes its work and removes its pid file on exit. The loop waits for
    // that for at most 100 * 20 ms, or two seconds, so that the audit log is complete when it is
    // read.
    for (int i = 0; i < 100 && fs::exists("/run/qm-modsec/nginx.pid"); ++i) ::usleep(20000);
    auto hits = audit::ReadHits(std::string(kAuditLog), {"shop.test"}, 10);
    ASSERT_TRUE(hits) << hits.error().message();
    // Two requests were sent and one entry is expected. Auditing is RelevantOnly, and the status
    // pattern takes the 403 but not the 200.
    ASSERT_EQ(hits->size(), 1u) << testing::read_file(std::string(kAuditLog));
    EXPECT_EQ((*hits)[0].client_ip, "127.0.0.1");
    EXPECT_EQ((*hits)[0].status, "403");
    EXPECT_TRUE((*hits)[0].blocked);
    EXPECT_FALSE((*hits)[0].rules.empty());

    // A rule set with a refused directive fails the apply; only config.json and its unpacked
    // folder stay.
    const auto main_before = snap(std::string(kMainFile));
    c.vendors.push_back({.id = "evil", .url = srv.url("/evil.tar.gz"), .enabled = true});
    auto evil = node.mgr->Apply(node.ctx, c, {});
    ASSERT_TRUE(evil.error);
    // A forbidden directive is an error that stops the whole apply, unlike a failed download or a
    // wrong pin, which are warnings. Here main.conf stays as it was, and no vendor.json is written
    // for the refused set.
    EXPECT_EQ(evil.error->message(),
              "vendor rule a.conf contains a directive this agent will not load (\"SecDebugLog\")");
    EXPECT_EQ(snap(std::string(kMainFile)), main_before);
    EXPECT_FALSE(fs::exists("/etc/quillmar/modsec/vendors/evil/vendor.json"));
  });
}

// A site whose switch turns ModSecurity off, written before the connector was installed, gets its
// switch when ModSecurity is applied after the installation; and the apply answers once nginx
// serves the new rules.
TEST(Apply, SiteSwitchOffRenderedBeforeTheConnectorAndReloadTaken) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
      !fs::exists("/usr/share/modsecurity-crs/rules")) {
    GTEST_SKIP() << "libnginx-mod-http-modsecurity and modsecurity-crs are not installed";
  }
  testing::TempDir tmp;
  const std::string module = (tmp.path() / "ngx_http_modsecurity_module.so").string();
  fs::copy_file("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so", module);
  // /etc comes first because a mount covers what lies below it: placed after /etc/nginx and the
  // others, it would hide them. Its present content is kept, since the programs started here need
  // files from it.
  std::vector<std::string> mounts = {"/etc"};
  mounts.insert(mounts.end(), kNodeMounts.begin(), kNodeMounts.end());
  mounts.push_back("/home");
  const int web_gid = testing::free_id();
  // A network namespace of its own lets nginx listen on port 80 whatever the machine itself is
  // running there.
  testing::InNetNamespace([&] {
    testing::InMountNamespace({.tmpfs = mounts, .keep = {"/etc"}}, [&] {
      // The web group the nginx sites are written for.
      if (::getgrnam("nginx") == nullptr) {
        std::ofstream(std::string("/etc/group"), std::ios::app) << "nginx:x:" << web_gid << ":\n";
      }
      writeFile("/run/qm-modsec/www/index.html", "shop\n");
      writeFile(
          "/etc/nginx/nginx.conf",
          "include /usr/share/nginx/modules/*.conf;\nuser root;\n"
          "pid /run/nginx.pid;\nerror_log /run/qm-modsec/error.log;\n"
          "events {}\nhttp {\n  access_log off;\n  include /etc/nginx/conf.d/*.conf;\n"
          "  server {\n    listen 80 default_server;\n    root /run/qm-modsec/www;\n  }\n}\n");
      // The rule set's server in the test's own network.
      fetch::testing::HttpsServer srv(tmp.path().string());
      srv.file("/crs.tar.gz", crsArchive());
      Node node({.transport = srv.transport()});
      node.run.run_for_real([](const execx::Cmd& c) { return c.Name == "nginx"; });
      // Stands in for systemd: a reload becomes SIGHUP to the real nginx, and other commands
      // return nullopt and are left to the runner. The signal returns before nginx has taken the
      // new configuration, so the requests sent straight after the apply show that the apply
      // itself waited.
      node.run.on_call([](const execx::Cmd& c) -> std::optional<testing::Reply> {
        if (c.Name != "systemctl" || c.Args.empty() || c.Args[0] != "reload") return std::nullopt;
        const std::string pid = base::trim_space(testing::read_file("/run/nginx.pid"));
        ::kill(std::stoi(pid), SIGHUP);
        return testing::Reply{};
      });
      model::Account tess{
          .username = "tess", .uid = 4242, .home = "/home/tess", .php_version = "8.2"};
      // The site's own switch turns ModSecurity off. The account is stored below because the later
      // apply is not handed it and has to find it in the store.
      tess.sites = {{.domain = "off.test", .modsec_off = true}};
      writeFile("/home/tess/public_html/index.html", "tess\n");
      ASSERT_TRUE(node.store->PutAccount(tess));
      const model::NodeSettings settings = node.store->Settings();

      // The site is written while the connector is not installed, and nginx serves it.
      auto driver = webserver::Get(node.env, "nginx");
      ASSERT_TRUE(driver) << driver.error().message();
      sys::Tx before = node.env.Begin();
      ASSERT_TRUE((*driver)->SyncGlobal(before, {tess}, settings));
      auto synced = (*driver)->SyncAccount(before, tess, settings);
      ASSERT_TRUE(synced) << synced.error().message();
      const std::string vhost = webserver::Nginx::ConfigFile("tess");
      // Without the connector nginx does not know the modsecurity directive and would reject the
      // whole configuration, so the site is written without its switch.
      EXPECT_EQ(testing::read_file(vhost).find("modsecurity off;"), std::string::npos);

      // The connector is installed and nginx runs with it; ModSecurity with the Core Rule Set is
      // applied.
      writeFile(std::string(kNginxModuleLoad), "load_module " + module + ";\n");
      execx::OS os;
      auto started = os.Run(node.ctx, {.Name = "nginx"});
      ASSERT_TRUE(started.ok()) << started.value.Stderr;
      const std::string attack = "/index.html?id=1%27%20OR%20%271%27=%271";
      // The connector is loaded but no rules are applied yet, so the attack gets through. This is
      // the baseline for the 403 after the apply.
      EXPECT_EQ(statusLine(80, attack, "shop.test"), "HTTP/1.1 200 OK");
      Config c{.enabled = true,
               .vendors = {{.id = "crs", .url = srv.url("/crs.tar.gz"), .enabled = true}}};
      auto applied = node.mgr->Apply(node.ctx, c, {});
      ASSERT_FALSE(applied.error) << applied.error->message()
                                  << testing::read_file("/run/qm-modsec/error.log");
      EXPECT_TRUE(applied.value.applied);
      EXPECT_THAT(applied.value.warnings, ::testing::IsEmpty());
      // The apply has rewritten the site's file as well as the ModSecurity files; nothing in
      // between synchronised the account again.
      EXPECT_THAT(testing::read_file(vhost), HasSubstr("modsecurity off;"));
      // At once: the site with its switch off lets the request through, the others block it.
      EXPECT_EQ(statusLine(80, attack, "off.test"), "HTTP/1.1 200 OK");
      EXPECT_EQ(statusLine(80, attack, "shop.test"), "HTTP/1.1 403 Forbidden");
      const std::string pid = base::trim_space(testing::read_file("/run/nginx.pid"));
      ::kill(std::stoi(pid), SIGQUIT);
      // Waits up to two seconds for nginx to exit, so that it does not outlive the folders and
      // network it runs in.
      for (int i = 0; i < 100 && fs::exists("/run/nginx.pid"); ++i) ::usleep(20000);
    });
  });
}

// A rule set that cannot be fetched or unpacked is a warning: the apply goes on without it, or
// with its earlier version when its URL did not change.
TEST(Apply, VendorFailuresAreWarnings) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::TempDir tmp;
  fetch::testing::HttpsServer srv(tmp.path().string());
  std::vector<testing::ArchiveMember> many;
  // 5001 tiny rule files are enough to pass the limit on the number of files, while the archive
  // stays small.
  for (int i = 0; i < 5001; ++i) many.push_back({fmt::format("r{}.conf", i), 'f', "\n"});
  srv.file("/many.tgz", testing::make_archive("tgz", many));
  // Each archive or document from here on fails at a different step: the unsafe name during
  // unpacking, the metadata because its address is plain http, and the text because it is neither
  // an archive nor YAML. The zip is the one that works.
  srv.file("/unsafe.tgz", testing::make_archive("tgz", {{"..x.conf", 'f', "\n"}}));
  srv.file("/meta.yml", "name: x\narchive_url: http://plain.example/a.tgz\n");
  srv.file("/flat.zip", testing::make_archive("zip", {{"a.conf", 'f', "SecAction \"id:5\"\n"},
                                                      {"sub/b.conf", 'f', "\n"}}));
  srv.file("/text", "hello");
  testing::InMountNamespace({.tmpfs = kNodeMounts}, [&] {
    Node node({.transport = srv.transport()});
    // The warnings come in the order of this list. The last vendor is not enabled and shares its
    // URL with "flat", so a download made for it would show in the hit count below.
    Config c{.enabled = true,
             .vendors = {{.id = "many", .url = srv.url("/many.tgz"), .enabled = true},
                         {.id = "unsafe", .url = srv.url("/unsafe.tgz"), .enabled = true},
                         {.id = "meta", .url = srv.url("/meta.yml"), .enabled = true},
                         {.id = "text", .url = srv.url("/text"), .enabled = true},
                         {.id = "gone", .url = srv.url("/gone.tgz"), .enabled = true},
                         {.id = "flat", .url = srv.url("/flat.zip"), .enabled = true},
                         {.id = "off", .url = srv.url("/flat.zip")}}};
    auto applied = node.mgr->Apply(node.ctx, c, {});
    ASSERT_FALSE(applied.error) << applied.error->message();
    EXPECT_THAT(
        applied.value.warnings,
        ElementsAre(
            "many: archive has too many files", "unsafe: unsafe path \"..x.conf\" in archive",
            "meta: vendor metadata has no https archive_url",
            "text: the vendor URL must point at a .tar.gz or .zip archive (or a vendor YAML "
            "with archive_url)",
            "gone: download " + srv.url("/gone.tgz") + ": HTTP 404"));
    // Six of the seven vendors are reported: those that failed are included with their error, and
    // the disabled one is left out.
    ASSERT_EQ(applied.value.vendors.size(), 6u);
    // Index 4 is "gone". A vendor that could not be fetched keeps its id and URL, has the zero
    // time and gives its lists as [] and not null.
    EXPECT_EQ(json::encode(applied.value.vendors[4]),
              R"({"id":"gone","url":")" + srv.url("/gone.tgz") +
                  R"(","version":"","fetched_at":"0001-01-01T00:00:00Z","layout":"","files":[],)"
                  R"("configs":[],"error":"download )" +
                  srv.url("/gone.tgz") + R"(: HTTP 404"})");
    // A copy, to compare with the state after the refresh.
    const VendorState flat = applied.value.vendors[5];
    EXPECT_EQ(flat.layout, "generic");
    EXPECT_THAT(flat.files, ElementsAre("a.conf", "sub/b.conf"));

    // A refresh of an unchanged archive rewrites its state, so the server is tested again.
    node.run.clear_calls();
    // The braces copy both elements before the old list is replaced, so reading from c.vendors
    // while assigning to it works.
    c.vendors = {c.vendors[5], c.vendors[6]};
    // The last argument names the vendors to download again even though nothing about them
    // changed. The other applies pass an empty list.
    auto refreshed = node.mgr->Apply(node.ctx, c, {"flat"});
    ASSERT_FALSE(refreshed.error);
    EXPECT_TRUE(refreshed.value.applied);
    // Equal bytes give the same version and thus the same folder, while the fetch time moves on.
    // The hit count of 2 is one download for the first apply and one for the refresh.
    EXPECT_EQ(refreshed.value.vendors.at(0).version, flat.version);
    EXPECT_NE(refreshed.value.vendors.at(0).fetched_at, flat.fetched_at);
    EXPECT_EQ(srv.hits("/flat.zip"), 2);
    // Rule sets no longer configured are pruned; the disabled one is in the status only.
    EXPECT_FALSE(fs::exists("/etc/quillmar/modsec/vendors/many"));
    const StatusReport st = node.mgr->Status();
    ASSERT_EQ(st.vendors.size(), 2u);
    EXPECT_EQ(st.vendors[1].id, "off");
    EXPECT_EQ(st.vendors[1].version, "");

    // A changed URL that fails keeps none of the old files in main.conf; the old folder stays.
    c.vendors[0].url = srv.url("/gone.tgz");
    auto moved = node.mgr->Apply(node.ctx, c, {});
    ASSERT_FALSE(moved.error);
    // With a changed URL the earlier files are not used as a fallback, because they came from
    // somewhere else. The failure is still a warning, so the apply succeeds without the rule set.
    EXPECT_EQ(moved.value.vendors.at(0).version, "");
    EXPECT_EQ(testing::read_file(std::string(kMainFile)).find("vendors/flat"), std::string::npos);
    EXPECT_TRUE(fs::exists("/etc/quillmar/modsec/vendors/flat/" + flat.version + "/a.conf"));
  });
}

// Apache with Debian's mod_security2 loads the rules through its include file.
TEST(Apply, CoreRuleSetPassesTheRealApacheTest) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (!fs::exists("/usr/lib/apache2/modules/mod_security2.so") ||
      !fs::exists("/usr/share/modsecurity-crs/rules")) {
    GTEST_SKIP() << "libapache2-mod-security2 and modsecurity-crs are not installed";
  }
  testing::TempDir tmp;
  fetch::testing::HttpsServer srv(tmp.path().string());
  srv.file("/crs.tar.gz", crsArchive());
  testing::InMountNamespace({.tmpfs = kNodeMounts}, [&] {
    std::string conf =
        "ServerRoot /etc/httpd\nServerName localhost\nDefaultRuntimeDir /run/qm-modsec\n"
        "PidFile /run/qm-modsec/httpd.pid\nErrorLog /run/qm-modsec/httpd-error.log\n"
        "Listen 127.0.0.1:8\n";
    // One word serves both the module symbol and the file name: "security2" gives security2_module
    // and mod_security2.so.
    for (auto mod : {"mpm_event", "authz_core", "unique_id", "security2"}) {
      conf += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", mod, mod);
    }
    // The include has to follow the LoadModule lines. Apache evaluates IfModule as it reads, so an
    // earlier include would find mod_security2 missing and silently pass over the rules.
    conf += "IncludeOptional conf.d/*.conf\n";
    writeFile("/etc/httpd/conf/httpd.conf", conf);
    Node node({.transport = srv.transport()}, "apache");
    // The agent runs "httpd", which Debian calls apache2. The rewrite changes the name and points
    // the test at this configuration, and the predicate below matches the rewritten name, as does
    // the recorded call list.
    node.run.rewrite([](execx::Cmd cmd) {
      if (cmd.Name == "httpd") {
        cmd.Name = "apache2";
        cmd.Args = {"-t", "-f", "/etc/httpd/conf/httpd.conf"};
      }
      return cmd;
    });
    node.run.run_for_real([](const execx::Cmd& c) { return c.Name == "apache2"; });
    Config c{
        .enabled = true,
        .audit_log = true,
        .vendors = {{.id = "crs", .url = srv.url("/crs.tar.gz"), .enabled = true}},
        .custom_rules = "SecRule ARGS:probe \"@streq x\" \\\n    \"id:1000001,deny,status:403\""};
    auto applied = node.mgr->Apply(node.ctx, c, {});
    ASSERT_FALSE(applied.error) << applied.error->message();
    EXPECT_TRUE(applied.value.applied);
    EXPECT_THAT(node.run.argv_lines(),
                ElementsAre("apache2 -t -f /etc/httpd/conf/httpd.conf", "systemctl reload httpd"));
    // A rule Apache refuses brings every file back.
    const auto main_before = snap(std::string(kMainFile));
    // The unknown action gets past the agent's own check of custom rules, so it is Apache's
    // configuration test that refuses it and triggers the rollback.
    c.custom_rules = "SecRule ARGS \"@rx x\" \"id:1000001,nosuchaction\"";
    node.run.clear_calls();
    auto refused = node.mgr->Apply(node.ctx, c, {});
    ASSERT_TRUE(refused.error);
    // A fixed beginning is compared, because what follows the exit status is Apache's own wording.
    EXPECT_THAT(refused.error->message(),
                HasSubstr("apache config test failed with the new ModSecurity settings, previous "
                          "settings restored: apache2: exit status 1: "));
    EXPECT_EQ(snap(std::string(kMainFile)), main_before);
    // custom.conf is restored along with main.conf: the rule from the first apply is back in it.
    EXPECT_THAT(testing::read_file(std::string(kCustomFile)), HasSubstr("ARGS:probe"));
  });
}

// ---- The installer script under bash, with stand-ins for dnf, curl, git, make and nginx --------

namespace installer {

std::string sha256(std::string_view data) {
  unsigned char d[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::hex_encode(std::span<const unsigned char>(d, sizeof d));
}

// Shell bodies for the commands the script calls. dnf fails just for libmodsecurity, and only
// while a no-epel file exists. curl copies the file named by the last part of its URL and exits
// with 22, curl's own status for an HTTP error under -f, when there is none. git makes an empty
// clone and answers rev-parse from a file, make produces a dummy module, and nginx prints its
// version on standard error as the real one does.
const std::map<std::string, std::string> kStubs = {
    {"dnf", "if [[ \" $* \" == *\" libmodsecurity \"* && -e \"$STUB/no-epel\" ]]; then exit 1; fi"},
    {"curl",
     "out=; while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
     "[ -e \"$STUB/files/${1##*/}\" ] || exit 22\ncp \"$STUB/files/${1##*/}\" \"$out\""},
    {"git",
     "case \"$1\" in clone) mkdir -p \"${@: -1}\";; -C) [ \"$3\" = rev-parse ] && cat "
     "\"$STUB/commit\";; esac; exit 0"},
    {"make",
     "[ \"${1:-}\" = modules ] && mkdir -p objs && echo module > "
     "objs/ngx_http_modsecurity_module.so; exit 0"},
    {"nginx", "[ \"$1\" = -v ] && echo 'nginx version: nginx/1.26.2' >&2; exit 0"},
    {"systemctl", "exit 0"},
    {"ldconfig", "exit 0"},
};

struct Ran {
  int exit_code;
  std::string out, err;
  std::vector<std::string> calls;
};

}  // namespace installer

TEST(Installer, PinsEveryDownloadAndInstallsForEachServer) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  using namespace installer;
  testing::TempDir tmp;
  const std::string stub = tmp.path().string();
  for (const auto& [name, body] : kStubs) {
    writeFile(stub + "/bin/" + name,
              "#!/bin/bash\necho \"" + name + " $*\" >>\"$STUB/log\"\n" + body + "\n", 0755);
  }
  // A source archive with nothing but a configure script that logs its arguments, which is how the
  // test sees the build options.
  const std::string nginx_src = testing::make_archive(
      "tgz", {{"nginx-1.26.2/configure", 'f',
               "#!/bin/bash\necho \"configure $*\" >>\"$STUB/log\"\n", 0755}});
  const std::string conn = testing::make_archive(
      "tgz", {{"ModSecurity-nginx-v1.0.4/config", 'f', "ngx_addon_name=x\n"}});
  writeFile(stub + "/files/nginx-1.26.2.tar.gz", nginx_src);
  writeFile(stub + "/files/ModSecurity-nginx-v1.0.4.tar.gz", conn);
  // The commit git reports here differs from the pinned one on purpose. It plays no part while
  // libmodsecurity comes from EPEL and makes the run that builds from source stop at the
  // comparison.
  const std::string commit(40, 'c');
  writeFile(stub + "/commit", commit + "\n");
  const Pins good{.sha256 = {{"nginx-1.26.2.tar.gz", sha256(nginx_src)},
                             {"ModSecurity-nginx-v1.0.4.tar.gz", sha256(conn)}},
                  .libmodsecurity_commit = std::string(40, 'a')};

  testing::InMountNamespace(
      // /usr/share/nginx as well: the script's module line lands there whether modules/ is
      // Debian's link or a directory.
      {.tmpfs = {"/usr/local", "/usr/lib64", "/usr/lib/nginx/modules", "/usr/share/nginx",
                 "/etc/nginx", "/etc/dnf", "/etc/ld.so.conf.d"},
       .keep = {"/usr/lib64/ld-linux-x86-64.so.2"}},
      [&] {
        auto run = [&](const Pins& pins, std::vector<std::string> args) {
          fs::remove(stub + "/log");
          writeFile(stub + "/script", InstallScript(pins), 0755);
          args.insert(args.begin(), stub + "/script");
          execx::OS os;
          auto r = os.Run(base::Context::background(),
                          {.Name = "/bin/bash",
                           .Args = args,
                           .Env = {"PATH=" + stub + "/bin:/usr/bin:/bin", "STUB=" + stub}});
          installer::Ran out{r.value.ExitCode, r.value.Stdout, r.value.Stderr, {}};
          if (fs::exists(stub + "/log"))
            out.calls = base::split(base::trim_space(testing::read_file(stub + "/log")), "\n");
          return out;
        };
        writeFile("/etc/nginx/nginx.conf", "events {}\n");

        auto ok = run(good, {"nginx"});
        ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
        EXPECT_THAT(ok.out, HasSubstr("[modsec] libmodsecurity from EPEL\n"));
        EXPECT_THAT(ok.out, HasSubstr("[modsec] nginx connector installed for nginx 1.26.2\n"));
        EXPECT_THAT(ok.calls,
                    ::testing::Contains(HasSubstr(
                        "configure --with-compat --add-dynamic-module="
                        "/usr/local/src/quillmar-nginx-modsec/ModSecurity-nginx-v1.0.4")));
        EXPECT_EQ(testing::read_file(std::string(kNginxModuleLoad)),
                  "load_module \"/usr/lib64/nginx/modules/ngx_http_modsecurity_module.so\";\n");
        EXPECT_EQ(
            fs::status("/usr/lib64/nginx/modules/ngx_http_modsecurity_module.so").permissions(),
            fs::perms(0755));
        // The include goes above the existing text, since load_module is valid only before the
        // events block.
        EXPECT_EQ(testing::read_file("/etc/nginx/nginx.conf"),
                  "include /usr/share/nginx/modules/*.conf;\nevents {}\n");
        // A dnf hook that runs the rebuild whenever an nginx package is installed or updated,
        // because a dynamic module has to match the nginx build that loads it.
        EXPECT_EQ(testing::read_file(
                      "/etc/dnf/plugins/post-transaction-actions.d/quillmar-nginx-modsec.action"),
                  "nginx:in:/usr/local/sbin/quillmar-modsec-install nginx-rebuild\n");
        // A second build leaves nginx.conf's include alone.
        ASSERT_EQ(run(good, {"nginx-rebuild"}).exit_code, 0);
        EXPECT_EQ(testing::read_file("/etc/nginx/nginx.conf"),
                  "include /usr/share/nginx/modules/*.conf;\nevents {}\n");

        // An archive that is not the pinned one, or one without a pin, is never built.
        Pins tampered = good;
        tampered.sha256["nginx-1.26.2.tar.gz"] = std::string(64, '0');
        auto bad = run(tampered, {"nginx"});
        EXPECT_NE(bad.exit_code, 0);
        EXPECT_THAT(bad.err, HasSubstr("nginx-1.26.2.tar.gz has SHA-256 " + sha256(nginx_src) +
                                       ", expected " + std::string(64, '0')));
        // The absence of make shows that the script stopped at the checksum and built nothing from
        // the archive.
        EXPECT_THAT(bad.calls, ::testing::Not(::testing::Contains(::testing::StartsWith("make"))));
        Pins unpinned = good;
        // A missing pin is treated as a failure and not as permission to skip the check.
        unpinned.sha256.erase("nginx-1.26.2.tar.gz");
        auto none = run(unpinned, {"nginx"});
        EXPECT_NE(none.exit_code, 0);
        EXPECT_THAT(none.err, HasSubstr("no SHA-256 for nginx-1.26.2.tar.gz"));
        EXPECT_THAT(none.calls, ::testing::Not(::testing::Contains(::testing::StartsWith("make"))));

        // libmodsecurity from source: the tag must be the pinned commit.
        writeFile(stub + "/no-epel", "");
        auto wrong = run(good, {"nginx"});
        EXPECT_EQ(wrong.exit_code, 1);
        EXPECT_THAT(wrong.out, HasSubstr("libmodsecurity v3.0.14 is commit " + commit +
                                         ", expected " + std::string(40, 'a') + "\n"));
        // The comparison comes before the submodules are fetched, so nothing further is downloaded
        // for the wrong commit.
        EXPECT_THAT(wrong.calls, ::testing::Not(::testing::Contains(HasSubstr("submodule"))));
        // Later runs have to find libmodsecurity through dnf again.
        fs::remove(stub + "/no-epel");

        struct Case {
          std::vector<std::string> args;
          int exit_code;
          std::string out;
          std::vector<std::string> calls;
        };
        // Exact call lists: Apache needs a single package, and the two refusals end before a
        // command is run. Their messages are expected on standard output.
        for (const Case& c : std::vector<Case>{
                 {{"apache"},
                  0,
                  "[modsec] mod_security2 installed\n",
                  {"dnf -y install mod_security"}},
                 {{"openlitespeed"}, 1, "OpenLiteSpeed is not installed\n", {}},
                 {{"caddy"}, 1, "unknown web server caddy\n", {}},
             }) {
          SCOPED_TRACE(c.args[0]);
          auto r = run(good, c.args);
          EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
          EXPECT_EQ(r.out, c.out);
          EXPECT_EQ(r.calls, c.calls);
        }
        // Without the module's load file the connector counts as not installed. The rebuild then
        // does nothing and succeeds, so the dnf hook does not fail on such a node.
        fs::remove(std::string(kNginxModuleLoad));
        auto rebuild = run(good, {"nginx-rebuild"});
        EXPECT_EQ(rebuild.exit_code, 0);
        EXPECT_TRUE(rebuild.calls.empty());
        // Called without a server name, the script fails and says on standard error what is
        // missing.
        auto missing = run(good, {});
        EXPECT_NE(missing.exit_code, 0);
        EXPECT_THAT(missing.err, HasSubstr("web server"));
      });
}

}  // namespace
}  // namespace quillmar::modsec
