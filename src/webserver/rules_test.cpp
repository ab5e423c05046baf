// The text renderers that need no file system: redirects, shield and AI-bot rules, application
// routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "webserver/internal.h"
#include "webserver/webserver.h"

namespace quillmar::webserver {
namespace {

using model::Redirect;

// Turns a result into text so that a table can hold both outcomes: an empty string means the rule
// was accepted.
std::string errorOf(const base::Result<void>& r) {
  return r ? "" : r.error().message();
}

TEST(ValidRedirect, Checks) {
  const std::string ok_target = "https://example.com/x";
  struct Case {
    std::string path, target;
    int64_t code;
    std::string www, want;
  } cases[] = {
      {"/", ok_target, 301, "", ""},
      {"/a/..b", ok_target, 302, "both", ""},
      {"/.", ok_target, 301, "none", ""},
      {"/" + std::string(499, 'a'), "https://e.com/" + std::string(1986, 'b'), 301, "only", ""},
      {"/" + std::string(500, 'a'), ok_target, 301, "", "redirect path or target too long"},
      {"/a", "https://e.com/" + std::string(1987, 'b'), 301, "",
       "redirect path or target too long"},
      {"a", ok_target, 301, "", R"(invalid redirect path "a")"},
      {"/a//b", ok_target, 301, "", R"(invalid redirect path "/a//b")"},
      {"/a/../b", ok_target, 301, "", R"(invalid redirect path "/a/../b")"},
      {"/a/..", ok_target, 301, "", R"(invalid redirect path "/a/..")"},
      {"/a b", ok_target, 301, "", R"(invalid redirect path "/a b")"},
      {"/a", "ftp://e.com/", 301, "", R"(invalid redirect target "ftp://e.com/")"},
      {"/a", "https://e.com/a b", 301, "", R"(invalid redirect target "https://e.com/a b")"},
      {"/a", "https://e.com/%20", 301, "", R"(invalid redirect target "https://e.com/%20")"},
      {"/a", "https://e.com/$x", 301, "", R"(invalid redirect target "https://e.com/$x")"},
      {"/a", "https:///x", 301, "", R"(invalid redirect target "https:///x")"},
      {"/a", ok_target, 307, "", "redirect code must be 301 or 302"},
      {"/a", "gopher:x", 307, "", R"(invalid redirect target "gopher:x")"},
      {"/a", ok_target, 301, "BOTH", R"(invalid www mode "BOTH")"},
      {"/a", ok_target, 301, "None", R"(invalid www mode "None")"},
  };
  // Comparing the whole message, not just success, also shows which check refused the rule.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(ValidRedirect(c.path, c.target, c.code, c.www, false)), c.want)
        << c.path << " " << c.target;
  }
}

TEST(Redirects, PatternsAndSubstitutions) {
  // Rows with surplus slashes pin the trimming: "///" acts as "/", and "/shop//" as "/shop". An
  // exact rule keeps its target's final slash, while a wildcard one swaps it for "/$1".
  struct Case {
    std::string path, target;
    bool wildcard;
    std::string pattern, sub;
  } cases[] = {
      {"/", "https://t.com/", false, "^/$", "https://t.com/"},
      {"///", "https://t.com", false, "^/$", "https://t.com"},
      {"/", "https://t.com//", true, "^/(.*)$", "https://t.com/$1"},
      {"/shop", "https://t.com/s/", false, "^/shop/?$", "https://t.com/s/"},
      {"/shop//", "https://t.com/s", false, "^/shop/?$", "https://t.com/s"},
      {"/shop", "https://t.com/s/", true, "^/shop(?:/(.*))?$", "https://t.com/s/$1"},
      {"/a.b+c", "https://t.com", false, "^/a\\.b\\+c/?$", "https://t.com"},
  };
  for (const auto& c : cases) {
    auto [pattern, sub] = internal::redirectPattern(
        Redirect{.path = c.path, .target = c.target, .code = 301, .wildcard = c.wildcard});
    EXPECT_EQ(pattern, c.pattern) << c.path;
    EXPECT_EQ(sub, c.sub) << c.path;
  }
  // Five characters become seven, as the quote and the backslash each gain a backslash.
  EXPECT_EQ(internal::cfgQuote("a\"b\\c"), "a\\\"b\\\\c");
}

TEST(Redirects, LongestPathFirstStable) {
  // /a and /b have the same length, so their order in the result shows whether the sort is stable.
  std::vector<Redirect> rules = {{.path = "/a", .target = "https://t/1", .code = 301},
                                 {.path = "/b", .target = "https://t/2", .code = 301},
                                 {.path = "/a/b/c", .target = "https://t/3", .code = 301}};
  auto sorted = internal::sortedRedirects(rules);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].path, "/a/b/c");
  EXPECT_EQ(sorted[1].path, "/a");
  EXPECT_EQ(sorted[2].path, "/b");
  EXPECT_EQ(rules[0].path, "/a");  // the input keeps its order
}

// The same rule in both dialects: single backslashes in Apache, doubled inside nginx's quotes.
TEST(Redirects, Dialects) {
  // Each expected text is complete, so the order of conditions and rule, the indentation and the
  // flags all count. Between them the rows cover an exact rule, a wildcard without www and the
  // root path with www only.
  struct Case {
    Redirect rule;
    std::string apache, nginx;
  } cases[] = {
      {{.path = "/a.b", .target = "https://t.com/x", .code = 301},
       "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
       "RewriteRule ^/a\\.b/?$ \"https://t.com/x\" [R=301,L]\n",
       "    rewrite \"^(?!/\\\\.well-known/acme-challenge/)/a\\\\.b/?$\" \"https://t.com/x\" "
       "permanent;\n"},
      {{.path = "/s", .target = "https://t.com/", .code = 302, .www = "none", .wildcard = true},
       "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
       "RewriteCond %{HTTP_HOST} !^www\\. [NC]\n"
       "RewriteRule ^/s(?:/(.*))?$ \"https://t.com/$1\" [R=302,L]\n",
       "    if ($host !~* \"^www\\\\.\") {\n"
       "        rewrite \"^(?!/\\\\.well-known/acme-challenge/)/s(?:/(.*))?$\" "
       "\"https://t.com/$1\" "
       "redirect;\n"
       "    }\n"},
      {{.path = "/", .target = "https://t.com", .code = 301, .www = "only"},
       "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
       "RewriteCond %{HTTP_HOST} ^www\\. [NC]\n"
       "RewriteRule ^/$ \"https://t.com\" [R=301,L]\n",
       "    if ($host ~* \"^www\\\\.\") {\n"
       "        rewrite \"^(?!/\\\\.well-known/acme-challenge/)/$\" \"https://t.com\" permanent;\n"
       "    }\n"},
  };
  for (const auto& c : cases) {
    // The renderers append to the string they are given, so each row starts with empty ones.
    std::string apache, nginx;
    internal::apacheRedirects(apache, "", {c.rule});
    internal::nginxRedirects(nginx, {c.rule});
    EXPECT_EQ(apache, c.apache) << c.rule.path;
    EXPECT_EQ(nginx, c.nginx) << c.rule.path;
  }
  // A prefix must do no more than indent the lines: the prefixed output has to equal the
  // unprefixed text put through indent().
  std::string prefixed;
  internal::apacheRedirects(prefixed, "    ", {cases[0].rule});
  EXPECT_EQ(prefixed, internal::indent(cases[0].apache, "    "));
}

TEST(Shield, BotNames) {
  // The longest name still accepted, 48 characters; the table below also tries one of 49.
  const std::string max48 = "A" + std::string(47, 'b');
  // Names that do not qualify are dropped silently and the rest kept. Dropped here are one-letter
  // names, one starting with a dash, one with a space and the 49-character one. The dot in GPT.Bot
  // is escaped because the names end up in a regex.
  struct Case {
    std::vector<std::string> bots;
    std::string alternatives;  // empty: no rule
  } cases[] = {
      {{}, ""},
      {{"G", "-bot", "two words", "A" + std::string(48, 'b')}, ""},
      {{"GPT.Bot", "x", max48, "Claude_Web-1"}, "GPT\\.Bot|" + max48 + "|Claude_Web-1"},
  };
  for (const auto& c : cases) {
    std::string apache = internal::aiBotRules(c.bots);
    std::string maps = internal::nginxAIMaps(c.bots);
    // The second map joins the bot flag and the path into one key. A bot asking for /page gives
    // "1:/page" and is matched; "1:/robots.txt" is let off by the lookahead, and "0:/page" fails
    // at the first character.
    std::string last =
        "map \"$quillmar_ai_ua:$uri\" $quillmar_ai { default 0; \"~^1:(?!/robots\\.txt$)\" 1; }\n";
    // Without usable names Apache gets no rule at all, but nginx still gets both maps, so
    // $quillmar_ai stays defined and is 0.
    if (c.alternatives.empty()) {
      EXPECT_EQ(apache, "");
      EXPECT_EQ(maps, "map $http_user_agent $quillmar_ai_ua { default 0; }\n" + last);
    } else {
      EXPECT_EQ(apache,
                "RewriteCond %{REQUEST_URI} !^/robots\\.txt$\n"
                "RewriteCond %{HTTP_USER_AGENT} (" +
                    c.alternatives +
                    ") [NC]\n"
                    "RewriteRule ^ - [F,L]\n");
      EXPECT_EQ(maps, "map $http_user_agent $quillmar_ai_ua { default 0; \"~*(" + c.alternatives +
                          ")\" 1; }\n" + last);
    }
  }
}

TEST(Shield, RewriteRulesBothForms) {
  const std::string key(64, '7');
  // The first argument picks the form: with a base URL the rules proxy to the shield and carry the
  // key, and with an empty one they stay on local paths and need no key.
  std::string proxied = internal::shieldRewriteRules("http://127.0.0.1:8090", key);
  std::string local = internal::shieldRewriteRules("", "");
  // Both forms must have the same number of lines, so a rule added to just one of them shows up
  // here.
  EXPECT_EQ(base::split(proxied, "\n").size(), 25u);  // 24 lines and the empty rest
  EXPECT_EQ(base::split(local, "\n").size(), 25u);
  // The shield's own path has to be the first rule: its L flag ends the pass, so these requests
  // never reach the challenge rule at the end. $1 carries the rest of the path, and the client
  // address and host go along in the query.
  EXPECT_TRUE(
      proxied.starts_with("RewriteRule ^/\\.well-known/quillmar-shield/(.*)$ "
                          "http://127.0.0.1:8090/.well-known/quillmar-shield/$1?key=" +
                          key + "&ip=%{REMOTE_ADDR}&host=%{HTTP_HOST} [P,L]\n"));
  EXPECT_TRUE(local.starts_with("RewriteRule ^/\\.well-known/quillmar-shield/ - [L]\n"));
  // Looks up a wildcard for a deep host name. Four labels are skipped and the rest captured
  // without the port: a.b.c.d.example.com:80 gives example.com, so the map is asked for
  // *.example.com. A name not in the map yields the default 0 and fails the =1 test.
  EXPECT_NE(proxied.find("RewriteCond %{HTTP_HOST} ^[^.:]+\\.[^.:]+\\.[^.:]+\\.[^.:]+\\.([^:]+)\n"
                         "RewriteCond ${quillmarwl:*.%1|0} =1\n"),
            std::string::npos);
  // The last rule sends whatever got this far to the challenge, unless the address map says p for
  // the client. An address missing from the map yields "-", which is not p, and so is challenged.
  EXPECT_TRUE(
      proxied.ends_with("RewriteCond ${quillmarip:%{REMOTE_ADDR}|-} !=p\n"
                        "RewriteRule ^ http://127.0.0.1:8090/.well-known/quillmar-shield/challenge"
                        "?key=" +
                        key + "&ip=%{REMOTE_ADDR} [P,L]\n"));
  // PT hands the rewritten path back to URL mapping, which the Alias needs in order to apply;
  // without it Apache would take the result for a file path.
  EXPECT_TRUE(local.ends_with("RewriteRule ^ /.well-known/quillmar-shield/challenge [PT,L]\n"));

  // Apache's virtual host takes in the server-level rules; LiteSpeed's carries its own.
  std::string block;
  internal::apacheShield(block, {"GPTBot"});
  EXPECT_TRUE(
      block.starts_with("    # quillmar-shield\n    RewriteEngine On\n"
                        "    <IfModule !LiteSpeed>\n        RewriteOptions InheritBefore\n"
                        "    </IfModule>\n    <IfModule LiteSpeed>\n"
                        "        RewriteCond %{REQUEST_URI} !^/robots\\.txt$\n"));
  // The map and Alias lines must follow each other directly, at the deeper indentation of the
  // enclosing block.
  EXPECT_NE(
      block.find("        RewriteMap quillmarsite \"txt:/etc/quillmar-shield/maps/site.map\"\n"
                 "        Alias /.well-known/quillmar-shield/"),
      std::string::npos);
  // The local form's challenge rule closes the block, so nothing may be written after it but the
  // closing tag.
  EXPECT_TRUE(block.ends_with("challenge [PT,L]\n    </IfModule>\n"));
  // The node-wide file: the shield's rules while it is on, then the ACME path; it never turns
  // the rewrite engine on, so only a virtual host that takes its rules in gets them.
  const std::string acme =
      "    RewriteRule ^/\\.well-known/acme-challenge/(.*)$ "
      "/var/lib/quillmar/acme/.well-known/acme-challenge/$1 [L]\n</IfModule>\n";
  // Here the shield is on, with one bot name and the key that its proxied URLs must carry.
  std::string server = ApacheServer({.shield = true, .shield_ai_bots = {"GPTBot"}}, key);
  EXPECT_TRUE(server.starts_with(
      "# Managed by Quillmar agent: node-wide rules, taken in by the agent's virtual hosts.\n"
      "<Directory /var/lib/quillmar/acme/.well-known/acme-challenge/>\n"
      "    Require all granted\n</Directory>\n<IfModule !LiteSpeed>\n"
      "    RewriteMap quillmarip \"txt:/etc/quillmar-shield/maps/ip.map\"\n"));
  // The bot rule comes before the shield's own. The condition picks the site name: with
  // QUILLMAR_SITE set, "a.com|b.com" gives a.com; with it unset, "|b.com" gives b.com, as the
  // optional pipe is skipped. That name reaches the shield as host=%1.
  EXPECT_NE(
      server.find("    RewriteCond %{HTTP_USER_AGENT} (GPTBot) [NC]\n    RewriteRule ^ - [F,L]\n"
                  "    RewriteCond \"%{ENV:QUILLMAR_SITE}|%{SERVER_NAME}\" ^\\|?([^|:]+)\n"
                  "    RewriteRule ^/\\.well-known/quillmar-shield/(.*)$ "
                  "unix:/run/quillmar-shield-check/check.sock|http://localhost"
                  "/.well-known/quillmar-shield/$1?key=" +
                  key + "&ip=%{REMOTE_ADDR}&host=%1 [P,L,NS]\n"),
      std::string::npos);
  // The challenge rule has to be directly followed by the ACME rule, which closes the file in both
  // states.
  EXPECT_TRUE(server.ends_with("?key=" + key + "&ip=%{REMOTE_ADDR} [P,L,NS]\n" + acme)) << server;
  // With the shield off the bot list has no effect: the ACME rule follows the opening tag
  // directly, and an empty key will do.
  std::string off = ApacheServer({.shield = false, .shield_ai_bots = {"GPTBot"}}, "");
  EXPECT_TRUE(off.ends_with("</Directory>\n<IfModule !LiteSpeed>\n" + acme)) << off;
  for (const auto& text : {server, off}) {
    EXPECT_EQ(text.find("RewriteEngine"), std::string::npos);
  }
  // Blank lines inside the text get the prefix too, while surplus newlines at the end shrink to a
  // single one.
  EXPECT_EQ(internal::indent("a\n\nb\n\n", "> "), "> a\n> \n> b\n");
}

TEST(Proxies, ThreeDialects) {
  // The dot in /shop.v2 shows where a dialect treats the prefix as a regex and must escape it. The
  // "/" route comes last, since Apache takes the first match.
  std::vector<Proxy> routes = {{"/shop.v2", "/home/u/apps/1.sock"}, {"/", "/home/u/apps/2.sock"}};
  std::string nginx;
  internal::nginxApps(nginx, routes);
  // The locations serve no file: nginx logs their requests whatever the document root holds.
  const std::string no_files =
      "        root /var/log/quillmar/domlogs;\n        disable_symlinks off;\n";
  // nginx compares this prefix literally, so the dot stays as it is, unlike in the two regex
  // dialects below.
  EXPECT_NE(nginx.find("    location = /shop.v2 {\n" + no_files +
                       "        proxy_pass http://unix:/home/u/apps/1.sock;\n"),
            std::string::npos);
  EXPECT_NE(nginx.find("    location ^~ /shop.v2/ {\n"), std::string::npos);
  EXPECT_NE(nginx.find("    location ^~ / {\n" + no_files +
                       "        proxy_pass http://unix:/home/u/apps/2.sock;"),
            std::string::npos);
  // The root route must not get the exact location that other prefixes have; its single ^~ block
  // covers every path.
  EXPECT_EQ(nginx.find("location = / "), std::string::npos);

  std::string apache;
  internal::apacheApps(apache, routes, true);
  // Comparing the whole text also fixes the order: the ACME exclusion first, then the routes as
  // given.
  EXPECT_EQ(apache,
            "    ProxyPreserveHost On\n"
            "    ProxyPass /.well-known/acme-challenge/ !\n"
            "    <IfModule mod_headers.c>\n"
            "        RequestHeader set X-Forwarded-Proto \"https\"\n"
            "    </IfModule>\n"
            "    ProxyPassMatch \"^/shop\\.v2(/.*)?$\" \"unix:/home/u/apps/1.sock|"
            "http://localhost/shop.v2$1\" timeout=300\n"
            "    ProxyPass \"/\" \"unix:/home/u/apps/2.sock|http://localhost/\" timeout=300\n");

  std::string ols;
  internal::olsApps(ols, routes);
  // The numbers in the names follow the route order, and each context must name the processor
  // written just before it. The doubled slash after "uds:" is the scheme's slash plus the path's
  // own.
  EXPECT_EQ(ols,
            "extprocessor quillmarapp1 {\n  type proxy\n  address uds://home/u/apps/1.sock\n"
            "  maxConns 100\n  initTimeout 60\n  retryTimeout 0\n  respBuffer 0\n}\n"
            "context exp:^/shop\\.v2(/|$) {\n  type proxy\n  handler quillmarapp1\n"
            "  addDefaultCharset off\n}\n"
            "extprocessor quillmarapp2 {\n  type proxy\n  address uds://home/u/apps/2.sock\n"
            "  maxConns 100\n  initTimeout 60\n  retryTimeout 0\n  respBuffer 0\n}\n"
            "context / {\n  type proxy\n  handler quillmarapp2\n  addDefaultCharset off\n}\n");
  // One string goes through all three renderers, so a single stray line from any of them, such as
  // Apache's preamble, would fail the test.
  std::string none;
  internal::nginxApps(none, {});
  internal::apacheApps(none, {}, false);
  internal::olsApps(none, {});
  EXPECT_EQ(none, "");
}

TEST(Nginx, VersionDecidesHTTP2Form) {
  // The form changes at 1.25.1, and the rows stand on both sides of it. 1.27.4 and 2.0.0 would
  // fail a check that compared only the patch number or only the minor one. Output without a
  // version counts as the older form.
  struct Case {
    const char* out;
    bool http2_on;
  } cases[] = {
      {"nginx version: nginx/1.22.1\n", false}, {"nginx version: nginx/1.25.0", false},
      {"nginx version: nginx/1.25.1", true},    {"nginx version: nginx/1.27.4 (Ubuntu)", true},
      {"nginx version: nginx/2.0.0", true},     {"command not found", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::versionHasHTTP2On(c.out), c.http2_on) << c.out;
}

TEST(Get, Flavours) {
  execx::OS run;
  sys::Env env(run);
  auto nginx = Get(env, "nginx");
  ASSERT_TRUE(nginx) << nginx.error().message();
  // The first star opens the result and the second follows the pointer it holds, so d is valid
  // only as long as nginx is in scope.
  auto& d = **nginx;
  EXPECT_EQ(std::vector<std::string>({d.Name(), d.Family(), d.Service(), d.WebGroup()}),
            std::vector<std::string>({"nginx", "nginx", "nginx", "nginx"}));
  EXPECT_TRUE(d.UsesFPM());
  EXPECT_EQ(Services(d), std::vector<std::string>{"nginx"});
  // Names are matched with their case: "Apache" is unknown, and the error quotes it as it was
  // given.
  auto bad = Get(env, "Apache");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown web server \"Apache\"");
  // The certificate chain comes first and the key second. Both are plain strings, so the compiler
  // would not notice a swap; this comparison does.
  EXPECT_EQ(CertPaths("a.com"), std::make_pair(std::string("/etc/quillmar/ssl/a.com/fullchain.pem"),
                                               std::string("/etc/quillmar/ssl/a.com/privkey.pem")));
}

}  // namespace
}  // namespace quillmar::webserver
