/*
 * Pins the JSON text of the configuration records byte for byte and checks three helpers of
 * Account. Each record has a full and an empty text, and the larger texts are joined from the
 * smaller ones, so a changed key in a small record shows up in every record that holds it. A
 * template hides the record type behind closures, which lets one loop decode, encode and compare
 * them all. The second test reuses those closures for input whose written form differs from what
 * was read. The last three tests build accounts in memory and use no JSON.
 */
#include "model/model.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quillmar::model {
namespace {

// Full and empty forms of every record, in the key order and with the omissions the records
// define. The full forms set every member.
const std::string kLimitsFull =
    R"({"disk_mb":1024,"inodes":100000,"cpu_percent":150,"memory_mb":2048,"tasks":200,)"
    R"("io_mbps":50,"php_workers":8,"entry_procs":20})";
// Every limit is written even at zero. The empty account text embeds this string, so a limit that
// became optional would change both.
const std::string kLimitsEmpty =
    R"({"disk_mb":0,"inodes":0,"cpu_percent":0,"memory_mb":0,"tasks":0,"io_mbps":0,)"
    R"("php_workers":0,"entry_procs":0})";
const std::string kRedirectFull =
    R"({"path":"/old","target":"https://bob.example/new?a=1\u0026b=2","code":301,"www":"both",)"
    R"("wildcard":true})";
const std::string kRedirectEmpty = R"({"path":"","target":"","code":0,"www":"","wildcard":false})";
// Strings in this file are initialized in the order they are defined, so each part has to stand
// above the text that joins it in, as kRedirectFull does here.
const std::string kSiteFull =
    R"({"domain":"bob.example","aliases":["shop.example","b.example"],"docroot":"sites/bob",)"
    R"("php_version":"8.3","ssl":true,"force_https":true,"modsec_off":true,"redirects":[)" +
    kRedirectFull + R"(],"php_ini":{"display_errors":"Off","max_execution_time":"60"}})";
// ssl and force_https are written when false, while modsec_off, the two lists and the php_ini map
// disappear when empty.
const std::string kSiteEmpty =
    R"({"domain":"","docroot":"","php_version":"","ssl":false,"force_https":false})";
const std::string kAppFull =
    R"({"id":3,"lang":"python","version":"3.12","root":"apps/api","domain":"bob.example",)"
    R"("uri":"/api","startup":"app.py","entry":"app","server":"gunicorn","mode":"production",)"
    R"("workers":4,"env":{"A":"1","B":"two"},"stopped":true})";
const std::string kAppEmpty =
    R"({"id":0,"lang":"","version":"","root":"","domain":"","uri":"","startup":"","mode":""})";
const std::string kRuleFull = R"({"part":"subject","op":"contains","value":"SPAM"})";
const std::string kRuleEmpty = R"({"part":"","op":"","value":""})";
const std::string kActFull = R"({"action":"folder","value":"Junk"})";
const std::string kActEmpty = R"({"action":""})";
// The second action has no value, which checks that the key is also left out for an element inside
// a list.
const std::string kFilterFull = R"({"name":"junk","any":true,"rules":[)" + kRuleFull +
                                R"(],"actions":[)" + kActFull + R"(,{"action":"stop"}]})";
// The two lists stay as null, unlike the any flag, which is dropped when false.
const std::string kFilterEmpty = R"({"name":"","rules":null,"actions":null})";
const std::string kVacationFull =
    R"({"from":"Bob","subject":"Away","body":"Back on Monday.\n\u003cb\u003eBob\u003c/b\u003e",)"
    R"("html":true,"interval_hours":8760,"start":"2024-01-01","stop":"2024-01-31"})";
const std::string kVacationEmpty = R"({"subject":"","body":"","interval_hours":0})";
// Holds no character that JSON escapes, so it can be spliced between quotes as it is. The mailbox
// and account texts share it.
const std::string kHash =
    "$6$saltsalt$"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./"
    "abcdefghijklmnopqrstuv";
const std::string kMailboxFull = R"({"user":"info","password_hash":")" + kHash +
                                 R"(","quota_mb":500,"no_login":true,"no_incoming":true,)"
                                 R"("no_outgoing":true,"filters":[)" +
                                 kFilterFull + R"(],"vacation":)" + kVacationFull + "}";
const std::string kMailboxEmpty = R"({"user":"","password_hash":"","quota_mb":0})";
const std::string kForwarderFull = R"({"source":"sales","dest":["a@x.example","b@y.example"]})";
const std::string kForwarderEmpty = R"({"source":"","dest":null})";
// A full and an empty mailbox stand side by side, so values of the first may not leak into the
// second while the list is decoded.
const std::string kDomainFull =
    R"({"domain":"bob.example","routing":"local","default":":blackhole:",)"
    R"("forward_to":"other.example","dkim":true,"mailboxes":[)" +
    kMailboxFull + "," + kMailboxEmpty + R"(],"forwarders":[)" + kForwarderFull + "]}";
const std::string kDomainEmpty = R"({"domain":"","routing":"","dkim":false})";
// The scores 5.5 and 15 check that a fraction survives and that a whole number comes back without
// a decimal point.
const std::string kSpamFull =
    R"({"enabled":true,"score":5.5,"move_to_junk":true,"auto_delete":true,"delete_score":15,)"
    R"("whitelist":["@good.example"],"blacklist":["*@bad.example","x@y.example"]})";
const std::string kSpamEmpty =
    R"({"enabled":false,"score":0,"move_to_junk":false,"auto_delete":false,"delete_score":0})";
const std::string kMailFull = R"({"domains":[)" + kDomainFull + R"(],"filters":[)" + kFilterFull +
                              R"(],"spam":)" + kSpamFull + "}";
// spam is a nested record that is written out even when empty; filters is left out and domains
// becomes null.
const std::string kMailEmpty = R"({"domains":null,"spam":)" + kSpamEmpty + "}";
const std::string kAccountFull =
    R"({"username":"bob","uid":1001,"home":"/home/bob","php_version":"8.2","package":"gold",)"
    R"("limits":)" +
    kLimitsFull + R"(,"sites":[)" + kSiteFull + "," + kSiteEmpty +
    R"(],"suspended":true,"password_hash":")" + kHash +
    R"(","cage_exempt":true,"shell":true,"php_ini":{"memory_limit":"256M","upload_max_filesize":"64M"},)"
    R"("php_exec":true,"db_hosts":["10.0.0.5","%.example.com"],"caged":true,"apps":[)" +
    kAppFull + R"(],"mail":)" + kMailFull + "}";
// limits appears in full with zeros, but an absent mail record gets no key. The closing brace has
// to stay the last character, because a case below cuts it off to append a mail key.
const std::string kAccountEmpty = R"({"username":"","uid":0,"home":"","php_version":"",)"
                                  R"("package":"","limits":)" +
                                  kLimitsEmpty + R"(,"sites":null,"suspended":false})";
const std::string kMailSettingsFull =
    R"({"hostname":"mail.example","smarthost":"relay.example:587","smarthost_user":"u",)"
    R"("smarthost_pass":"p","hourly_limit":100,"max_message_mb":500,"spam_score":6,)"
    R"("reject_score":15.5,"greylisting":true,"domain_hourly_limit":1000,"block_nobody":true,)"
    R"("spammer_action":"hold","spammer_threshold":5})";
const std::string kMailSettingsEmpty =
    R"({"hostname":"","hourly_limit":0,"max_message_mb":0,"spam_score":0,"reject_score":0,)"
    R"("greylisting":false})";
const std::string kSettingsFull =
    R"({"web_server":"nginx-apache","default_php":"8.3","php_versions":["8.1","8.3"],)"
    R"("disable_functions":"exec,system","php_ini":{"upload_max_filesize":"64M"},)"
    R"("suspended_page_path":"/var/www/suspended.html","cage":true,"shield":true,)"
    R"("shield_ai_bots":["GPTBot","CCBot"],"mail":)" +
    kMailSettingsFull + "}";
// Unlike the limits of an account, the nested mail settings are left out when absent.
const std::string kSettingsEmpty =
    R"({"web_server":"","default_php":"","php_versions":null,"disable_functions":"",)"
    R"("suspended_page_path":""})";

// Holds records of different types in one table: the type is known only inside the two functions,
// and callers see just strings and a flag.
struct Golden {
  std::string name;
  std::string text;
  // Decodes text into a new record and encodes it again; also returns whether the decoded record
  // equals a default-constructed one.
  std::function<std::string(const std::string&, bool*)> round_trip;
  // The encoding of a default-constructed record.
  std::function<std::string()> empty;
};

// T needs a default constructor, operator== and JSON support in both directions. The closures
// capture nothing, so they stay valid after the Golden they came from is gone.
template <class T>
Golden golden(std::string name, std::string text) {
  return Golden{std::move(name), std::move(text),
                [](const std::string& in, bool* is_empty) {
                  T v{};
                  auto r = json::decode(in, v);
                  // A failed decode is reported but does not stop the closure, so the text
                  // comparison in the caller runs as well. The error is read only on failure.
                  EXPECT_TRUE(r.ok()) << r.error().message();
                  *is_empty = v == T{};
                  return json::encode(v);
                },
                [] { return json::encode(T{}); }};
}

TEST(Records, RoundTripGoldenJSON) {
  const std::vector<std::pair<Golden, std::string>> cases = {
      {golden<Limits>("Limits", kLimitsFull), kLimitsEmpty},
      {golden<Redirect>("Redirect", kRedirectFull), kRedirectEmpty},
      {golden<Site>("Site", kSiteFull), kSiteEmpty},
      {golden<App>("App", kAppFull), kAppEmpty},
      {golden<MailFilterRule>("MailFilterRule", kRuleFull), kRuleEmpty},
      {golden<MailFilterAct>("MailFilterAct", kActFull), kActEmpty},
      {golden<MailFilter>("MailFilter", kFilterFull), kFilterEmpty},
      {golden<Autoresponder>("Autoresponder", kVacationFull), kVacationEmpty},
      {golden<Mailbox>("Mailbox", kMailboxFull), kMailboxEmpty},
      {golden<MailForwarder>("MailForwarder", kForwarderFull), kForwarderEmpty},
      {golden<MailDomain>("MailDomain", kDomainFull), kDomainEmpty},
      {golden<SpamSettings>("SpamSettings", kSpamFull), kSpamEmpty},
      {golden<Mail>("Mail", kMailFull), kMailEmpty},
      {golden<Account>("Account", kAccountFull), kAccountEmpty},
      {golden<MailSettings>("MailSettings", kMailSettingsFull), kMailSettingsEmpty},
      {golden<NodeSettings>("NodeSettings", kSettingsFull), kSettingsEmpty},
  };
  for (const auto& [g, empty_text] : cases) {
    // The same checks run for each record, so a failure needs the record's name to be traceable.
    SCOPED_TRACE(g.name);
    // Starts as the opposite of what the first check expects, so that check cannot pass unless
    // round_trip has set the flag.
    bool is_empty = true;
    // Comparing whole strings also fixes key order, spacing and escapes, which a comparison of
    // decoded values would miss.
    EXPECT_EQ(g.round_trip(g.text, &is_empty), g.text);
    EXPECT_FALSE(is_empty);
    EXPECT_EQ(g.empty(), empty_text);
    // Decoding the empty text has to give back a default record, so null lists and missing keys
    // may leave no trace in the value.
    EXPECT_EQ(g.round_trip(empty_text, &is_empty), empty_text);
    EXPECT_TRUE(is_empty);
  }
}

// Each case: input, written form.
TEST(Records, EmptyAndNullForms) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&, bool*)> round_trip;
    std::string in, out;
  };
  // Name and text are left blank because only the closure is kept; each case brings its own input.
  auto site = golden<Site>("", "").round_trip;
  auto account = golden<Account>("", "").round_trip;
  auto mailbox = golden<Mailbox>("", "").round_trip;
  auto forwarder = golden<MailForwarder>("", "").round_trip;
  auto settings = golden<NodeSettings>("", "").round_trip;
  auto app = golden<App>("", "").round_trip;
  // What follows the domain key in a site with nothing else set. Optional keys come after it, so
  // the php_ini case appends its map here.
  const std::string site_tail = R"("docroot":"","php_version":"","ssl":false,"force_https":false)";
  // In the sorting case Z is byte 0x5A, z is 0x7A and é begins with 0xC3 in UTF-8, hence the order
  // Z, z, é. The é is read from an escape but written as itself.
  const std::vector<Case> cases = {
      // Lists and maps omitted when empty are left out whether they came as [] / {} or null.
      {"site empty lists", site,
       R"({"domain":"a.example","aliases":[],"redirects":null,"php_ini":{}})",
       R"({"domain":"a.example",)" + site_tail + "}"},
      {"modsec_off false left out", site, R"({"domain":"a.example","modsec_off":false})",
       R"({"domain":"a.example",)" + site_tail + "}"},
      {"app env empty", app, R"({"env":{},"workers":0,"stopped":false})", kAppEmpty},
      // Lists that are always written: absent, null and [] are all written as null.
      {"forwarder dest []", forwarder, R"({"source":"s","dest":[]})",
       R"({"source":"s","dest":null})"},
      {"settings php_versions []", settings, R"({"php_versions":[]})", kSettingsEmpty},
      {"account sites []", account, R"({"sites":[]})", kAccountEmpty},
      // An optional record that is present is written even when all its members are empty.
      {"mailbox with empty vacation", mailbox, R"({"vacation":{}})",
       R"({"user":"","password_hash":"","quota_mb":0,"vacation":)" + kVacationEmpty + "}"},
      {"mailbox with null vacation", mailbox, R"({"vacation":null,"filters":[]})", kMailboxEmpty},
      {"account with empty mail", account, R"({"mail":{}})",
       kAccountEmpty.substr(0, kAccountEmpty.size() - 1) + R"(,"mail":)" + kMailEmpty + "}"},
      // Map keys in ascending byte order; unknown keys are skipped.
      {"php_ini sorted by bytes", site,
       R"({"domain":"a.example","php_ini":{"\u00e9":"3","z":"2","Z":"1"},"extra":[1,2]})",
       R"({"domain":"a.example",)" + site_tail + R"(,"php_ini":{"Z":"1","z":"2","é":"3"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // round_trip writes through this pointer, so it needs a real target. The result is not
    // checked, as some cases decode to an empty record and others do not.
    bool unused;
    EXPECT_EQ(c.round_trip(c.in, &unused), c.out);
  }
}

TEST(Account, PHPVersionsInUse) {
  Account a;
  EXPECT_TRUE(a.PHPVersionsInUse().empty());
  // Sites without a version add nothing, not even an empty string, when the account has none
  // either.
  a.sites = {Site{.domain = "a"}, Site{.domain = "b"}};
  EXPECT_TRUE(a.PHPVersionsInUse().empty());

  a.php_version = "8.2";
  // The account's 8.2 comes first, then 8.3 from the first site; the blank site and the repeated
  // 8.2 are skipped, 8.1 is added, and the last 8.3 is a repeat. The order is that of first use,
  // not sorted.
  a.sites = {Site{.php_version = "8.3"}, Site{}, Site{.php_version = "8.2"},
             Site{.php_version = "8.1"}, Site{.php_version = "8.3"}};
  EXPECT_EQ(a.PHPVersionsInUse(), (std::vector<std::string>{"8.2", "8.3", "8.1"}));

  // Without the account's version, 8.2 moves to second place, because now the third site is the
  // first to name it.
  a.php_version.clear();
  EXPECT_EQ(a.PHPVersionsInUse(), (std::vector<std::string>{"8.3", "8.2", "8.1"}));
}

TEST(Account, SiteForFillsDefaultsOnACopy) {
  Account a{.php_version = "8.2"};
  a.sites = {Site{.domain = "a.example"},
             Site{.domain = "b.example", .docroot = "web", .php_version = "8.1"}};

  Site s = a.SiteFor(a.sites[0]);
  EXPECT_EQ(s.domain, "a.example");
  EXPECT_EQ(s.docroot, "public_html");
  EXPECT_EQ(s.php_version, "8.2");
  // The stored site has to stay blank, so that its version keeps following the account's instead
  // of being frozen at today's value.
  EXPECT_EQ(a.sites[0].docroot, "");
  EXPECT_EQ(a.sites[0].php_version, "");

  // Values the site sets itself win over both the default docroot and the account's version.
  s = a.SiteFor(a.sites[1]);
  EXPECT_EQ(s.docroot, "web");
  EXPECT_EQ(s.php_version, "8.1");
}

TEST(Account, WantsCage) {
  // The four checks cover both values of the argument with and without the exemption: the argument
  // decides, unless cage_exempt is set, which gives false either way.
  EXPECT_TRUE(Account{}.WantsCage(true));
  EXPECT_FALSE(Account{}.WantsCage(false));
  EXPECT_FALSE(Account{.cage_exempt = true}.WantsCage(true));
  EXPECT_FALSE(Account{.cage_exempt = true}.WantsCage(false));
}

}  // namespace
}  // namespace quillmar::model
