#include "base/flags.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr char kRunUsage[] =
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfig file (default \"/etc/quillmar/agent.json\")\n";

TEST(FlagSet, RunUsageAndErrors) {
  std::string config;
  FlagSet fs("run");
  fs.string_flag("config", &config, "/etc/quillmar/agent.json", "config file");
  EXPECT_EQ(config, "/etc/quillmar/agent.json");
  EXPECT_EQ(fs.usage(), kRunUsage);

  std::string out;
  EXPECT_EQ(fs.parse({"-x"}, out), FlagSet::Outcome::error);
  EXPECT_EQ(out, std::string("flag provided but not defined: -x\n") + kRunUsage);
  EXPECT_EQ(fs.parse({"-config"}, out), FlagSet::Outcome::error);
  EXPECT_EQ(out, std::string("flag needs an argument: -config\n") + kRunUsage);
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(fs.parse({help, "-x"}, out), FlagSet::Outcome::help) << help;
    EXPECT_EQ(out, kRunUsage);
  }
  EXPECT_EQ(fs.parse({"-config", "/x", "rest"}, out), FlagSet::Outcome::ok);
  EXPECT_EQ(out, "");
  EXPECT_EQ(config, "/x");
  EXPECT_EQ(fs.args(), Args{"rest"});
}

TEST(FlagSet, PanelProxyUsageIsSortedAndQuoted) {
  std::string listen, backend, ip, allow, role, pma, terminal, webmail;
  FlagSet fs("panel-proxy");
  fs.string_flag("listen", &listen, ":2087", "address to listen on");
  fs.string_flag("backend", &backend, "http://127.0.0.1:8080", "controller address");
  fs.string_flag("ip", &ip, "", "public server IP (certificate name)");
  fs.string_flag("admin-allow", &allow, "",
                 "comma-separated IPs/CIDRs allowed to reach staff pages (empty = all)");
  fs.string_flag("role", &role, "both",
                 "which panel this listener serves: customer, admin, webmail or both");
  fs.string_flag("pma-state", &pma, "/var/lib/quillmar/pma.json",
                 "phpMyAdmin state file; serves this server's phpMyAdmin under /pma/ (empty "
                 "disables)");
  fs.string_flag("terminal", &terminal, "127.0.0.1:2090",
                 "local web terminal address (empty disables /panel/terminal/ws)");
  fs.string_flag("webmail-state", &webmail, "/var/lib/quillmar/webmail.json",
                 "webmail state file; serves Roundcube under /webmail/ (empty disables)");
  EXPECT_EQ(fs.usage(),
            "Usage of panel-proxy:\n"
            "  -admin-allow string\n"
            "    \tcomma-separated IPs/CIDRs allowed to reach staff pages (empty = all)\n"
            "  -backend string\n"
            "    \tcontroller address (default \"http://127.0.0.1:8080\")\n"
            "  -ip string\n"
            "    \tpublic server IP (certificate name)\n"
            "  -listen string\n"
            "    \taddress to listen on (default \":2087\")\n"
            "  -pma-state string\n"
            "    \tphpMyAdmin state file; serves this server's phpMyAdmin under /pma/ (empty "
            "disables) (default \"/var/lib/quillmar/pma.json\")\n"
            "  -role string\n"
            "    \twhich panel this listener serves: customer, admin, webmail or both (default "
            "\"both\")\n"
            "  -terminal string\n"
            "    \tlocal web terminal address (empty disables /panel/terminal/ws) (default "
            "\"127.0.0.1:2090\")\n"
            "  -webmail-state string\n"
            "    \twebmail state file; serves Roundcube under /webmail/ (empty disables) (default "
            "\"/var/lib/quillmar/webmail.json\")\n");
}

TEST(FlagSet, UsageFormsOfEveryType) {
  bool v, dry;
  int64_t n, zero;
  std::chrono::nanoseconds timeout, none;
  std::string s, x;
  FlagSet fs("test");
  fs.bool_flag("v", &v, false, "verbose");
  fs.bool_flag("dry-run", &dry, true, "only show");
  fs.int_flag("n", &n, 4, "number of `workers`");
  fs.int_flag("zero", &zero, 0, "z");
  fs.duration_flag("timeout", &timeout, 90s, "time limit");
  fs.duration_flag("wait", &none, 0s, "w");
  fs.string_flag("s", &s, "a\"b\n", "two\nlines");
  fs.string_flag("x", &x, "", "one `back quote");
  EXPECT_EQ(fs.usage(),
            "Usage of test:\n"
            "  -dry-run\n    \tonly show (default true)\n"
            "  -n workers\n    \tnumber of workers (default 4)\n"
            "  -s string\n    \ttwo\n    \tlines (default \"a\\\"b\\n\")\n"
            "  -timeout duration\n    \ttime limit (default 1m30s)\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \tw\n"
            "  -x string\n    \tone `back quote\n"
            "  -zero int\n    \tz\n");
  EXPECT_EQ(FlagSet("").usage(), "Usage:\n");
}

struct Parsed {
  std::string config;
  bool v = false;
  int64_t n = 0;
  std::chrono::nanoseconds d{};
  Args rest;
};

TEST(FlagSet, ParsesEveryForm) {
  struct Case {
    Args args;
    Parsed want;
  } cases[] = {
      {{}, {"/etc/quillmar/agent.json", false, 7, 5s, {}}},
      {{"-config", "/x"}, {"/x", false, 7, 5s, {}}},
      {{"--config=/x=y"}, {"/x=y", false, 7, 5s, {}}},
      {{"-config="}, {"", false, 7, 5s, {}}},
      {{"-config", "-v"}, {"-v", false, 7, 5s, {}}},  // the next argument is the value
      {{"-v", "extra", "-n", "3"}, {"/etc/quillmar/agent.json", true, 7, 5s, {"extra", "-n", "3"}}},
      {{"-v", "false"}, {"/etc/quillmar/agent.json", true, 7, 5s, {"false"}}},
      {{"-v=false", "--n=0x1F"}, {"/etc/quillmar/agent.json", false, 31, 5s, {}}},
      {{"-v=T", "-n", "-5"}, {"/etc/quillmar/agent.json", true, -5, 5s, {}}},
      {{"-n", "017", "-d", "1m30s"}, {"/etc/quillmar/agent.json", false, 15, 90s, {}}},
      {{"-n=0b101"}, {"/etc/quillmar/agent.json", false, 5, 5s, {}}},
      {{"-n", "1_000"}, {"/etc/quillmar/agent.json", false, 1000, 5s, {}}},
      {{"-n", "-9223372036854775808"}, {"/etc/quillmar/agent.json", false, INT64_MIN, 5s, {}}},
      {{"-", "-v"}, {"/etc/quillmar/agent.json", false, 7, 5s, {"-", "-v"}}},
      {{"--", "-v"}, {"/etc/quillmar/agent.json", false, 7, 5s, {"-v"}}},
      {{"", "-v"}, {"/etc/quillmar/agent.json", false, 7, 5s, {"", "-v"}}},
      {{"rest", "-h"}, {"/etc/quillmar/agent.json", false, 7, 5s, {"rest", "-h"}}},
  };
  for (const auto& c : cases) {
    Parsed got;
    FlagSet fs("run");
    fs.string_flag("config", &got.config, "/etc/quillmar/agent.json", "config file");
    fs.bool_flag("v", &got.v, false, "verbose");
    fs.int_flag("n", &got.n, 7, "count");
    fs.duration_flag("d", &got.d, 5s, "delay");
    std::string out = "stale";
    ASSERT_EQ(fs.parse(c.args, out), FlagSet::Outcome::ok) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(got.config, c.want.config);
    EXPECT_EQ(got.v, c.want.v);
    EXPECT_EQ(got.n, c.want.n);
    EXPECT_EQ(got.d, c.want.d);
    EXPECT_EQ(fs.args(), c.want.rest);
  }
}

TEST(FlagSet, ReportsBadFlagsWithGoMessages) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", "_1"}, R"(invalid value "_1" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-d", "5\t"}, R"(invalid value "5\t" for flag -d: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    bool v;
    int64_t n;
    std::chrono::nanoseconds d;
    FlagSet fs("t");
    fs.bool_flag("v", &v, false, "verbose");
    fs.int_flag("n", &n, 0, "count");
    fs.duration_flag("d", &d, 0s, "delay");
    std::string out;
    EXPECT_EQ(fs.parse(c.args, out), FlagSet::Outcome::error) << c.message;
    EXPECT_EQ(out, c.message + "\n" + fs.usage());
  }
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h;
  FlagSet fs("t");
  fs.bool_flag("h", &h, false, "show `more`");
  std::string out;
  EXPECT_EQ(fs.parse({"-h"}, out), FlagSet::Outcome::ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(fs.parse({"-help"}, out), FlagSet::Outcome::help);
  EXPECT_EQ(out, "Usage of t:\n  -h more\n    \tshow more\n");
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  std::string a;
  EXPECT_DEATH(
      {
        FlagSet fs("t");
        fs.string_flag("a", &a, "", "");
        fs.string_flag("a", &a, "", "");
      },
      "flag \"a\" redefined");
}

}  // namespace
}  // namespace quillmar::base
