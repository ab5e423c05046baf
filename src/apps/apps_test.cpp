// The application checks, launch specs and units, and the manager's systemctl conversation,
// with systemctl answered by the recording runner and the fixed paths in a private mount
// namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "apps/apps.h"
#include "execx/execx.h"
#include "testing/fake_app_logs.h"
#include "testing/mount_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"

namespace quillmar::apps {
namespace {

namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A complete Node.js application that passes ValidApp as it stands, so a test changes just the
// field it is about. The root and startup file match the file withNode creates under /home/bob,
// and the default id 7 appears in the expected unit and log names, so a change here reaches
// several tests and the golden files.
model::App nodeApp(std::int64_t id = 7) {
  return model::App{.id = id,
                    .lang = "nodejs",
                    .version = "20",
                    .root = "apps/shop",
                    .domain = "example.com",
                    .uri = "/shop",
                    .startup = "server.js",
                    .mode = "production"};
}

// The Python counterpart, the one fixture that fills entry, server and workers. The startup file
// lies in a subfolder, web/app.py, and the root and version give the package environment the
// action test expects, /home/bob/virtualenv/api/3.11.
model::App pythonApp(std::int64_t id = 8) {
  return model::App{.id = id,
                    .lang = "python",
                    .version = "3.11",
                    .root = "api",
                    .domain = "example.com",
                    .uri = "/api",
                    .startup = "web/app.py",
                    .entry = "application",
                    .server = "gunicorn",
                    .mode = "development",
                    .workers = 4};
}

// The Ruby counterpart lives on the account's second site and at the root path, so it shares no
// route with the other two applications.
model::App rubyApp(std::int64_t id = 9) {
  return model::App{.id = id,
                    .lang = "ruby",
                    .version = "3.1",
                    .root = "rack",
                    .domain = "shop.example.org",
                    .uri = "/",
                    .startup = "config.ru",
                    .mode = "production"};
}

// The owner of the fixtures' domains. The first site has an alias, which lets the tests show that
// an application must name the site's main domain and that an alias is not accepted in its place.
model::Account account(std::vector<model::App> apps = {}) {
  return model::Account{.username = "bob",
                        .uid = 1001,
                        .home = "/home/bob",
                        .sites = {{.domain = "example.com", .aliases = {"www.example.com"}},
                                  {.domain = "shop.example.org"}},
                        .apps = std::move(apps)};
}

// Folds success and failure into one string: an empty string stands for success, so a single
// comparison checks both whether a call failed and with which message.
std::string errorOf(const base::Result<void>& r) {
  return r ? "" : r.error().message();
}

// Each case starts from the valid Node.js application and changes one thing, so the expected
// message can come from that change alone. An empty expected string means the application is
// accepted.
TEST(Validate, OneApplication) {
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because the case with the 201-character
    // root captures a local variable.
    std::function<void(model::App&)> change;
    std::string want;
  };
  const std::string root201(201, 'a');
  const std::vector<Case> cases = {
      {"node", [](model::App&) {}, ""},
      {"id 2^30", [](model::App& a) { a.id = 1073741824; }, ""},
      {"id 0", [](model::App& a) { a.id = 0; }, "invalid id"},
      {"id 2^30+1", [](model::App& a) { a.id = 1073741825; }, "invalid id"},
      {"lang", [](model::App& a) { a.lang = "php"; }, "unknown language \"php\""},
      {"version", [](model::App& a) { a.version = "v20"; }, "invalid nodejs version \"v20\""},
      {"root app", [](model::App& a) { a.root = "app"; }, ""},
      {"root logs", [](model::App& a) { a.root = "logs"; }, "invalid application root \"logs\""},
      {"root tmp/x", [](model::App& a) { a.root = "tmp/x"; }, "invalid application root \"tmp/x\""},
      {"root ..", [](model::App& a) { a.root = "../x"; }, "invalid application root \"../x\""},
      {"root /abs", [](model::App& a) { a.root = "/abs"; }, "invalid application root \"/abs\""},
      {"root a//b", [](model::App& a) { a.root = "a//b"; }, "invalid application root \"a//b\""},
      {"root 201", [&](model::App& a) { a.root = root201; },
       "invalid application root \"" + root201 + "\""},
      {"uri /", [](model::App& a) { a.uri = "/"; }, ""},
      {"uri empty", [](model::App& a) { a.uri = ""; }, "invalid application URL path \"\""},
      {"uri /api/", [](model::App& a) { a.uri = "/api/"; },
       "invalid application URL path \"/api/\""},
      {"uri well-known", [](model::App& a) { a.uri = "/.well-known/x"; },
       "invalid application URL path \"/.well-known/x\""},
      {"uri quoted", [](model::App& a) { a.uri = "/a\tb"; },
       "invalid application URL path \"/a\\tb\""},
      {"domain", [](model::App& a) { a.domain = "-bad-"; },
       "invalid domain \"-bad-\": needs at least two labels"},
      {"startup dot", [](model::App& a) { a.startup = ".env.js"; },
       "invalid startup file \".env.js\""},
      {"startup mjs", [](model::App& a) { a.startup = "src/main.mjs"; }, ""},
      {"startup ts", [](model::App& a) { a.startup = "main.ts"; },
       "the startup file must end in .js or .mjs or .cjs"},
      {"workers 16", [](model::App& a) { a.workers = 16; }, ""},
      {"workers 17", [](model::App& a) { a.workers = 17; }, "workers must be 1-16"},
      {"workers -1", [](model::App& a) { a.workers = -1; }, "workers must be 1-16"},
      {"mode", [](model::App& a) { a.mode = ""; }, "mode must be production or development"},
      {"env PATH",
       [](model::App& a) {
         // The value is acceptable, so the refusal rests on the name. The message is shared by
         // reserved names and malformed ones, as the next case with a leading digit shows.
         a.env = {{"PATH", "/x"}};
       },
       "invalid or reserved environment variable \"PATH\""},
      {"env digit",
       [](model::App& a) {
         a.env = {{"1A", "x"}};
       },
       "invalid or reserved environment variable \"1A\""},
      {"env LANG RAILS_ENV",
       [](model::App& a) {
         // Two names that look like settings of the system or of another language, yet are
         // accepted for a Node.js application. NODE_ENV, in contrast, is refused in the
         // synchronisation test further down.
         a.env = {{"LANG", "x"}, {"RAILS_ENV", "y"}};
       },
       ""},
      {"env 4096",
       [](model::App& a) {
         // The longest accepted value, 4096 bytes; the next case adds one byte and is refused. The
         // refusal names the variable but does not repeat its value.
         a.env = {{"KEY", std::string(4096, 'v')}};
       },
       ""},
      {"env 4097",
       [](model::App& a) {
         a.env = {{"KEY", std::string(4097, 'v')}};
       },
       "invalid value for KEY"},
      {"env line feed",
       [](model::App& a) {
         a.env = {{"KEY", "a\nb"}};
       },
       "invalid value for KEY"},
      {"env NUL",
       [](model::App& a) {
         // The explicit length 3 is needed: built from the literal alone, the string would end at
         // the NUL and become a plain "a", which has nothing to refuse.
         a.env = {{"KEY", std::string("a\0b", 3)}};
       },
       "invalid value for KEY"},
      {"env 65",
       [](model::App& a) {
         // Gives the names V0 to V64, which makes 65 different variables, one above the limit.
         // Each is valid by itself, so only the count can be the reason.
         for (int i = 0; i < 65; ++i) a.env[fmt::format("V{}", i)] = "x";
       },
       "at most 64 environment variables"},
      // Python's own fields; Node.js and Ruby never look at them.
      {"python", [](model::App& a) { a = pythonApp(); }, ""},
      {"python .js",
       [](model::App& a) {
         // The whole application is replaced first and its field changed afterwards; the other way
         // round the change would be overwritten.
         a = pythonApp();
         a.startup = "app.js";
       },
       "the startup file must end in .py"},
      {"python no entry",
       [](model::App& a) {
         // An empty entry point is an error for Python only: the Node.js fixture leaves the field
         // unset and is accepted.
         a = pythonApp();
         a.entry = "";
       },
       "invalid entry point \"\""},
      {"python module",
       [](model::App& a) {
         // The file ends in .py and so gets past the extension check, but the server would have to
         // import it as a module, and a hyphen cannot stand in a Python module name.
         a = pythonApp();
         a.startup = "my-app.py";
       },
       "the startup file \"my-app.py\" is not an importable module name"},
      {"python server",
       [](model::App& a) {
         a = pythonApp();
         a.server = "waitress";
       },
       "server must be gunicorn or uvicorn"},
      {"ruby ignores entry",
       [](model::App& a) {
         // Both values would be refused for a Python application. Ruby's check accepts them
         // because it does not read these fields.
         a = rubyApp();
         a.entry = "not an identifier";
         a.server = "x";
       },
       ""},
  };
  // A fresh application for each case keeps one change from leaking into the next, and the case
  // name in the failure output tells which row broke.
  for (const Case& c : cases) {
    model::App app = nodeApp();
    c.change(app);
    EXPECT_EQ(errorOf(ValidApp(app)), c.want) << c.name;
  }
}

// Checks the rules that span the whole list and the order in which they apply, which decides the
// message shown when an application breaks more than one.
TEST(Validate, ApplicationList) {
  std::vector<model::App> fifty;
  // Ids and paths both differ from one application to the next, since a repeated id or route would
  // be refused before the test reaches the limit of 50.
  for (int i = 1; i <= 50; ++i) {
    model::App a = nodeApp(i);
    a.uri = fmt::format("/a{}", i);
    fifty.push_back(a);
  }
  EXPECT_EQ(errorOf(Validate(account(fifty))), "");
  // The 51st application has its own id and the unused path /shop, so the count is the only thing
  // wrong with the list.
  fifty.push_back(nodeApp(51));
  EXPECT_EQ(errorOf(Validate(account(fifty))), "at most 50 applications per account");

  // The alias does belong to one of the account's sites, but only the site's main domain counts
  // for an application.
  model::App alias = nodeApp(3);
  alias.domain = "www.example.com";
  EXPECT_EQ(errorOf(Validate(account({alias}))),
            "app 3: www.example.com is not a domain of this account");

  // These two share the route example.com/shop as well as the id, and the id is what gets
  // reported: duplicate ids are found before duplicate routes.
  EXPECT_EQ(errorOf(Validate(account({nodeApp(4), nodeApp(4)}))), "duplicate app id 4");
  // The second application repeats id 4 and is also invalid by itself. Its own fault is the one
  // reported, so an application is checked before its id is compared with earlier ones.
  model::App bad = nodeApp(4);
  bad.mode = "";
  base::Result<void> first_bad = Validate(account({nodeApp(4), bad}));
  EXPECT_EQ(errorOf(first_bad), "app 4: mode must be production or development");

  // A path that merely begins like another, /api2 next to /api, is no clash. The clash between the
  // first and the last application is still found with another one between them, so comparing
  // neighbours would not be enough.
  model::App a = nodeApp(1), b = nodeApp(2), c = nodeApp(3);
  a.uri = b.uri = "/api";
  c.uri = "/api2";
  EXPECT_EQ(errorOf(Validate(account({a, c}))), "");
  EXPECT_EQ(errorOf(Validate(account({a, c, b}))), "two applications use example.com/api");

  // The cause of "app %d: ..." stays reachable.
  model::App lang = nodeApp(5);
  lang.lang = "perl";
  auto r = Validate(account({lang}));
  ASSERT_FALSE(r);
  // Asserted and not just expected, because the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "unknown language \"perl\"");
}

// The environment variable wins over the directory compiled into the test, so a built test can be
// pointed at a source tree in another place.
fs::path testdata() {
  const char* s = std::getenv("QUILLMAR_SOURCE_DIR");
  return fs::path(s != nullptr ? s : QUILLMAR_TEST_SOURCE_DIR) / "src/apps/testdata";
}

// Compares text with a file of testdata; QUILLMAR_UPDATE_GOLDEN=1 rewrites the file.
void expectGolden(const std::string& name, const std::string& text) {
  const fs::path p = testdata() / name;
  // Only the presence of the variable is tested. After a rewrite the comparison below reads back
  // what was just written, so it passes whatever the text is, and the change shows only as a
  // difference in the testdata files.
  if (std::getenv("QUILLMAR_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_file opens the same file.
    std::ofstream(p, std::ios::trunc) << text;
  }
  EXPECT_EQ(text, read_file(p)) << p;
}

// Pins the full text of the launch files, one per server kind plus a one-off command. A change to
// the members, their order or the indentation shows up here, and a deliberate one needs the golden
// files written again.
TEST(Spec, ServerAndOneOffSpecsAsFiles) {
  model::App node = nodeApp();
  node.env = {{"B", "2"}, {"A", "1"}, {"LANG", "de_DE.UTF-8"}};
  model::App uvicorn = pythonApp();
  uvicorn.server = "uvicorn";
  uvicorn.mode = "production";
  // Zero stands for a worker count that was not set; the next test shows that the Python servers
  // are then started with one worker.
  uvicorn.workers = 0;
  model::App ruby = rubyApp();
  // More than one worker, because the Ruby server's command line carries the --workers option only
  // then.
  ruby.workers = 4;
  const model::Account acct = account();
  expectGolden("node.json", ServerSpec(acct, node).Marshal());
  expectGolden("gunicorn.json", ServerSpec(acct, pythonApp()).Marshal());
  expectGolden("uvicorn.json", ServerSpec(acct, uvicorn).Marshal());
  expectGolden("ruby.json", ServerSpec(acct, ruby).Marshal());
  expectGolden("exec.json", ExecSpec({"/bin/true", "x"}, acct, node).Marshal());
}

TEST(Spec, WorkersAndEnvironment) {
  const model::Account acct = account();
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // Returns the argument that follows an option, or "-" when the option is absent or comes last.
  // No worker count looks like "-", so a missing option can be compared in the same way as a
  // value.
  auto after = [](const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() || it + 1 == v.end() ? std::string("-") : *(it + 1);
  };
  // Covers an unset count, a single worker and several. For 0, 1 and 4 the Python servers get 1, 1
  // and 4, while Ruby gets no option, no option and 4.
  for (std::int64_t w : {0, 1, 4}) {
    const std::string want = w == 4 ? "4" : "1";
    model::App ruby = rubyApp(), py = pythonApp();
    ruby.workers = py.workers = w;
    // Puma takes --workers only for more than one.
    EXPECT_EQ(after(ServerSpec(acct, ruby).argv, "--workers"), w == 4 ? "4" : "-") << w;
    EXPECT_EQ(after(ServerSpec(acct, py).argv, "--workers"), want) << w;
    py.server = "uvicorn";
    EXPECT_EQ(after(ServerSpec(acct, py).argv, "--workers"), want) << w;
  }
  // Seven base entries, then the language's own.
  EXPECT_EQ(internal::baseEnv(acct, nodeApp()).size(), 9u);
  // Python adds two entries of its own to the seven common ones, as Node.js does, and Ruby adds
  // five, which makes 9, 9 and 12.
  EXPECT_EQ(internal::baseEnv(acct, pythonApp()).size(), 9u);
  EXPECT_EQ(internal::baseEnv(acct, rubyApp()).size(), 12u);
  // Python gets no PORT; the others get it right after the base environment.
  EXPECT_FALSE(has(ServerSpec(acct, pythonApp()).env, "PORT=/run/quillmar-apps/bob/app-8.sock"));
  // Index 12 is the first place after Ruby's twelve base entries, 0 to 11, so this number has to
  // move whenever the size checked above does.
  EXPECT_EQ(ServerSpec(acct, rubyApp()).env.at(12), "PORT=/run/quillmar-apps/bob/app-9.sock");
}

// The launcher, copied from the build, makes the unit's ExecStart a program systemd-analyze
// accepts.
std::string builtLauncher() {
  // Without the variable the path is worked out from the running test itself. A test in src/apps
  // of the build tree goes up two directories and down again into cmd/quillmar-cage.
  if (const char* build = std::getenv("QUILLMAR_BUILD_DIR")) {
    return std::string(build) + "/cmd/quillmar-cage/quillmar-cage";
  }
  // canonical follows the link in /proc to the real program; the parent of the unresolved path
  // would be /proc/self.
  return (fs::canonical("/proc/self/exe").parent_path() / "../../cmd/quillmar-cage/quillmar-cage")
      .lexically_normal()
      .string();
}

TEST(Unit, RenderedUnitPassesSystemdAnalyze) {
  model::App node = nodeApp(12);
  const std::string unit = RenderUnit("www-data", account(), node);
  // Compared before the two skips, so the unit's text is checked even where the test lacks root or
  // systemd-analyze is not installed.
  expectGolden("quillmar-app-bob-12.service", unit);
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
  // Empty file systems cover /usr/local and the unit folder inside the namespace, so the launcher
  // can be put at its fixed path without touching the machine's own copy.
  quillmar::testing::InMountNamespace({.tmpfs = {"/usr/local", "/tmp/qm-units"}}, [&] {
    fs::create_directories("/usr/local/sbin");
    fs::copy_file(builtLauncher(), std::string(kLauncher));
    const std::string path = "/tmp/qm-units/" + UnitName("bob", 12);
    std::ofstream(path) << unit;
    // The real command runner, unlike in the other tests, since the verdict has to come from
    // systemd itself.
    execx::OS os;
    auto o = os.Run(base::Context::background(),
                    {.Name = "systemd-analyze", .Args = {"verify", "--man=no", path}});
    EXPECT_TRUE(o.ok()) << o.value.Stdout << o.value.Stderr;
    // Standard error must be empty as well, so that a complaint which leaves the exit status at
    // zero still fails the test.
    EXPECT_EQ(o.value.Stderr, "");
  });
}

// Zero means that the name is no application unit of this user, which works because valid ids
// begin at 1. The refused names include one of the user bobby, whose name begins with bob, and
// ones with a negative id, no id or a further suffix.
TEST(Unit, UnitNames) {
  EXPECT_EQ(internal::unitID("bob", "quillmar-app-bob-12.service"), 12);
  for (const char* name : {"quillmar-app-bob-0.service", "quillmar-app-bob-x.service",
                           "quillmar-app-bob-12.service.bak", "quillmar-app-bobby-1.service",
                           "quillmar-app-bob-.service", "quillmar-app-bob--1.service"}) {
    EXPECT_EQ(internal::unitID("bob", name), 0) << name;
  }
}

// The list mixes two servable paths of equal length, a longer one, a stopped application, an
// invalid one and one on another domain, so that order and filtering are both checked.
TEST(Proxies, RoutesOfADomain) {
  model::App shop = nodeApp(1), api = nodeApp(2), same = nodeApp(3), stopped = nodeApp(4),
             invalid = nodeApp(5), other = rubyApp(6);
  shop.uri = "/shop";
  api.uri = "/shop/api";
  same.uri = "/blog";
  stopped.uri = "/stopped";
  stopped.stopped = true;
  // The trailing slash makes this application invalid. It is left out of the routes without
  // spoiling those of its neighbours.
  invalid.uri = "/bad/";
  model::Account acct = account({shop, api, same, stopped, invalid, other});
  // The path /shop/api has 9 characters and comes ahead of /shop, which it extends. The paths
  // /shop and /blog have 5 each and stay in list order, so the sort must be a stable one.
  EXPECT_THAT(ProxiesFor("example.com", acct),
              ElementsAre(Proxy{"/shop/api", "/run/quillmar-apps-web/bob/app-2.sock"},
                          Proxy{"/shop", "/run/quillmar-apps-web/bob/app-1.sock"},
                          Proxy{"/blog", "/run/quillmar-apps-web/bob/app-3.sock"}));
  EXPECT_THAT(ProxiesFor("shop.example.org", acct),
              ElementsAre(Proxy{"/", "/run/quillmar-apps-web/bob/app-6.sock"}));
  // Routes are found by the site's main name only; asking for an alias gives none.
  EXPECT_THAT(ProxiesFor("www.example.com", acct), IsEmpty());
  acct.suspended = true;
  EXPECT_THAT(ProxiesFor("example.com", acct), IsEmpty());
}

// Checks the exact command behind each package action, and the refusal when the action or its
// argument does not fit the language.
TEST(Actions, CommandsAndChecks) {
  const model::Account acct = account();
  const std::string venv = "/home/bob/virtualenv/api/3.11/bin/python";
  const std::string pip = venv + " -m pip install --disable-pip-version-check --no-input ";
  // The npm script is handed to the runtime's own interpreter by full path, so the result does not
  // depend on which node a search path would find.
  const std::string node =
      "/opt/quillmar/runtimes/nodejs/20/bin/node "
      "/opt/quillmar/runtimes/nodejs/20/lib/node_modules/npm/bin/npm-cli.js ";
  const std::string ruby =
      "/opt/quillmar/runtimes/ruby/3.1/bin/ruby /opt/quillmar/runtimes/ruby/3.1/bin/";
  struct Case {
    model::App app;
    std::string action, arg, want;
  };
  // The argument of a Node.js install is dropped, while Python's names the requirements file and
  // falls back to requirements.txt when empty. For pip a "--" ends the options before the package;
  // the gem command has no such mark, and there a name with a leading dash is refused instead.
  const std::vector<Case> cases = {
      {nodeApp(), "install", "ignored", node + "install --no-audit --no-fund"},
      {nodeApp(), "script", "build:prod", node + "run build:prod"},
      {nodeApp(), "script", "-x", "error: invalid script name"},
      {nodeApp(), "package", "left-pad", "error: unsupported action \"package\""},
      {pythonApp(), "install", "", pip + "-r requirements.txt"},
      {pythonApp(), "install", "deps/prod.txt", pip + "-r deps/prod.txt"},
      {pythonApp(), "install", "prod.cfg", "error: invalid requirements file"},
      {pythonApp(), "package", "requests[socks]>=2.0,<3", pip + "-- requests[socks]>=2.0,<3"},
      {pythonApp(), "package", "requests; rm", "error: invalid package name"},
      {pythonApp(), "package", "a b", "error: invalid package name"},
      {pythonApp(), "script", "x", "error: unsupported action \"script\""},
      {rubyApp(), "install", "", ruby + "bundle install"},
      {rubyApp(), "package", "rails",
       ruby + "gem install --no-document --install-dir /home/bob/rubyvenv/rack/3.1 --bindir "
              "/home/bob/rubyvenv/rack/3.1/bin rails"},
      {rubyApp(), "package", "-rails", "error: invalid gem name"},
  };
  for (const Case& c : cases) {
    auto argv = internal::actionCommand(c.action, c.arg, acct, c.app);
    // Commands and refusals become one string so that a single column can hold either. Joining
    // with spaces hides where one argument ends, which is why the last check looks at the vector
    // itself.
    std::string got =
        argv ? fmt::format("{}", fmt::join(*argv, " ")) : "error: " + argv.error().message();
    EXPECT_EQ(got, c.want) << c.app.lang << ":" << c.action << " " << c.arg;
  }
  // The requirement is one argument, never split.
  auto one = internal::actionCommand("package", "requests[socks]>=2.0,<3", acct, pythonApp());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->back(), "requests[socks]>=2.0,<3");
}

// Feeds systemctl's answers to StatusOf and compares the JSON, so the test also covers which
// members are left out when they are zero, false or empty.
TEST(Status, FromSystemctlShow) {
  using quillmar::testing::Reply;
  const std::string running =
      "ActiveState=active\nSubState=running\nMainPID=4242\n"
      "ActiveEnterTimestamp=Mon 2026-12-14 10:00:00 UTC\nMemoryCurrent=52428800\nNRestarts=2\n"
      "ExecMainStatus=0\n";
  // Memory is reported by systemd as an unsigned 64-bit number: the highest value means unset and
  // is left out, and 2^63, one too many for the signed field, becomes 2^63-1. Exit status 78 is
  // the launcher's kNotReadyStatus and sets not_ready. Lines without "=" are skipped, spaces
  // around a line are trimmed, and an empty state or a failing systemctl gives "inactive".
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{running},
       R"({"id":7,"state":"active","sub":"running","pid":4242,"since":"Mon 2026-12-14 10:00:00 UTC","memory":52428800,"restarts":2})"},
      {{"ActiveState=activating\nSubState=auto-restart\nMainPID=0\nMemoryCurrent=[not set]\n"
        "NRestarts=0\nExecMainStatus=78\n"},
       R"({"id":7,"state":"activating","sub":"auto-restart","not_ready":true,"exit_code":78})"},
      // systemd's unset figure is no memory at all.
      {{"ActiveState=failed\nMemoryCurrent=18446744073709551615\nExecMainStatus=1\n"},
       R"({"id":7,"state":"failed","exit_code":1})"},
      {{"ActiveState=active\nMemoryCurrent=9223372036854775808\n"},
       R"({"id":7,"state":"active","memory":9223372036854775807})"},
      {{"ActiveState=\nno equals sign\n  SubState=dead  \n"},
       R"({"id":7,"state":"inactive","sub":"dead"})"},
      {{"", "Failed to connect to bus", 1}, R"({"id":7,"state":"inactive"})"},
  };
  for (const auto& [reply, want] : cases) {
    RecordingRunner run;
    sys::Env env(run);
    run.on("systemctl", {"show"}, reply);
    auto got = Manager(env).StatusOf(base::Context::background(), account({nodeApp()}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::encode(got[0]), want);
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("systemctl show quillmar-app-bob-7.service -p "
                            "ActiveState,SubState,MainPID,ActiveEnterTimestamp,MemoryCurrent,"
                            "NRestarts,ExecMainStatus"));
  }
  RecordingRunner run;
  sys::Env env(run);
  // An account without applications encodes as an empty list and not as null.
  EXPECT_EQ(json::encode(Manager(env).StatusOf(base::Context::background(), account())), "[]");
}

TEST(Restart, RefusalsAndCommand) {
  using quillmar::testing::Reply;
  RecordingRunner run;
  sys::Env env(run);
  Manager m(env);
  const auto ctx = base::Context::background();
  model::App stopped = nodeApp(2);
  stopped.stopped = true;
  // One application that may be restarted and one that is stopped, so the refusals below differ
  // only in the id asked for or in the state of the account.
  model::Account acct = account({nodeApp(1), stopped});
  EXPECT_EQ(errorOf(m.Restart(ctx, 3, acct)), "application 3 not found");
  EXPECT_EQ(errorOf(m.Restart(ctx, 2, acct)), "the application is stopped");
  // Suspending the account holds its applications too, and the refusal uses the same words as for
  // a stopped one.
  acct.suspended = true;
  EXPECT_EQ(errorOf(m.Restart(ctx, 1, acct)), "the application is stopped");
  // The refusals are decided from the account alone, before systemctl is called.
  EXPECT_THAT(run.argv_lines(), IsEmpty());
  acct.suspended = false;
  EXPECT_EQ(errorOf(m.Restart(ctx, 1, acct)), "");
  // The reply is scripted only now, so the restart above met the runner's default success. The
  // next one fails, and its error carries the program, the exit status and the text from standard
  // error.
  run.on("systemctl", {"restart"}, Reply{"", "Unit not found.", 5});
  EXPECT_EQ(errorOf(m.Restart(ctx, 1, acct)), "systemctl: exit status 5: Unit not found.");
  EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl restart quillmar-app-bob-1.service",
                                            "systemctl restart quillmar-app-bob-1.service"));
}

TEST(Log, ByteCountsAndPath) {
  RecordingRunner run;
  sys::Env env(run);
  quillmar::testing::FakeAppLogs logs;
  logs.content = "tail";
  Manager m(env, logs);
  const std::vector<std::string>& asked = logs.asked;
  const model::Account acct = account({nodeApp(7)});
  // Counts from 1 to 262144 are passed on as they are. Anything outside falls back to 65536, so
  // 262145 gives the default and is not cut down to the upper limit.
  for (std::int64_t n : {0, -1, 1, 262144, 262145}) {
    auto r = m.Log(base::Context::background(), 7, n, acct);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "tail");
  }
  // An id the account does not have is read all the same.
  (void)m.Log(base::Context::background(), 99, 10, acct);
  EXPECT_THAT(asked, ElementsAre("bob logs/app-7.log 65536", "bob logs/app-7.log 65536",
                                 "bob logs/app-7.log 1", "bob logs/app-7.log 262144",
                                 "bob logs/app-7.log 65536", "bob logs/app-99.log 10"));
}

TEST(Helpers, LastLinesAndOutput) {
  // The text is trimmed before its lines are counted; otherwise the blank lines at the end would
  // take up places among the last three.
  EXPECT_EQ(internal::lastLines("\n a\nb\nc\nd \n\n", 3), "b\nc\nd");
  EXPECT_EQ(internal::lastLines("a\nb", 6), "a\nb");
  // Only the two ends of the joined text are trimmed. The line feed that ends stdout stays and is
  // followed by the joining one, which leaves an empty line between the two parts.
  EXPECT_EQ(internal::commandOutput(" out\n", "err \n"), "out\n\nerr");
  EXPECT_EQ(internal::commandOutput("", "err"), "err");
  // Exactly at the limit the output is returned whole. One byte more drops the leading "y", and
  // the ellipsis is added on top of the 65536 bytes that are kept.
  std::string big(65536, 'x');
  EXPECT_EQ(internal::commandOutput(big, ""), big);
  EXPECT_EQ(internal::commandOutput("y" + big, ""), "\u2026" + big);
  EXPECT_THAT(internal::randHex(), ::testing::MatchesRegex("[0-9a-f]{12}"));
}

// The node of a synchronisation test: fresh /etc/quillmar, unit directory, runtimes, homes and
// /run; bob's Node.js 20 runtime is installed and his applications' startup files exist, so that
// set-up has nothing to do unless a test removes one.
void withNode(const std::function<void()>& body) {
  // GTEST_SKIP returns from this helper only. A test that uses it must therefore keep its whole
  // body in the callback, since statements after the call would still run without root.
  if (!quillmar::testing::is_root()) GTEST_SKIP() << "needs root";
  quillmar::testing::InMountNamespace(
      {.tmpfs = {"/etc/quillmar", "/etc/systemd/system", "/opt", "/home", "/run"}}, [&] {
        fs::create_directories("/opt/quillmar/runtimes/nodejs/20/bin");
        // An empty file is enough here, because the commands go to the recording runner and
        // nothing executes the interpreter; a synchronisation needs it to be present.
        std::ofstream("/opt/quillmar/runtimes/nodejs/20/bin/node") << "";
        fs::create_directories("/home/bob/apps/shop");
        std::ofstream("/home/bob/apps/shop/server.js") << "";
        body();
      });
}

// Spelled out and not built with UnitName, so that the tests check the name on disk independently
// of the code that makes it.
std::string unitFile(std::int64_t id) {
  return "/etc/systemd/system/quillmar-app-bob-" + std::to_string(id) + ".service";
}

// Walks one account through a series of synchronisations that build on each other: the files
// written by one step decide whether the next one starts or restarts the application. Steps cannot
// be reordered without changing the expected commands.
TEST(Sync, SystemctlOrder) {
  withNode([] {
    using quillmar::testing::Reply;
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    const auto ctx = base::Context::background();
    model::App one = nodeApp(1), held = nodeApp(2), missing = nodeApp(3);
    one.uri = "/one";
    held.uri = "/two";
    held.stopped = true;
    missing.uri = "/three";
    // The prepared node has only the Node.js 20 runtime, so this application is valid but cannot
    // run. It ends up disabled with a warning, while the list as a whole still succeeds.
    missing.version = "22";
    model::Account acct = account({one, held, missing});

    auto w = m.Sync(ctx, "www-data", acct);
    ASSERT_TRUE(w) << w.error().message();
    const Warnings want = {{3, "Node.js 22 is not installed on this server"}};
    EXPECT_EQ(*w, want);
    // The stored copy must equal the returned one, as it is what a later status report reads.
    EXPECT_EQ(WarningsOf("bob"), want);
    // The reload comes once and before the unit commands, because systemd has to read the new unit
    // files before it can enable or start them. The stopped application and the one without a
    // runtime are both disabled, but only the latter gets a warning.
    EXPECT_THAT(
        run.argv_lines(),
        ElementsAre("systemctl daemon-reload", "systemctl enable quillmar-app-bob-1.service",
                    "systemctl restart quillmar-app-bob-1.service",
                    "systemctl disable --now quillmar-app-bob-2.service",
                    "systemctl disable --now quillmar-app-bob-3.service"));
    // The launch file carries the application's environment values, so its mode is 0600: readable
    // and writable by its owner alone.
    const fs::perms mode = fs::status("/etc/quillmar/apps/bob/app-1.json").permissions();
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file("/etc/quillmar/apps/bob/app-1.json"), ServerSpec(acct, one).Marshal());
    EXPECT_EQ(read_file(unitFile(1)), RenderUnit("www-data", acct, one));

    // Unchanged: no reload, the running application is only started.
    run.clear_calls();
    ASSERT_TRUE(m.Sync(ctx, "www-data", acct));
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("systemctl enable quillmar-app-bob-1.service",
                            "systemctl start quillmar-app-bob-1.service",
                            "systemctl disable --now quillmar-app-bob-2.service",
                            "systemctl disable --now quillmar-app-bob-3.service"));

    // Only an environment variable: the launch file changes, the unit does not.
    run.clear_calls();
    // The launcher reads this file when the application starts, and systemd does not, so a restart
    // is enough and no reload is expected.
    acct.apps[0].env = {{"GREETING", "hello"}};
    ASSERT_TRUE(m.Sync(ctx, "www-data", acct));
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("systemctl enable quillmar-app-bob-1.service",
                            "systemctl restart quillmar-app-bob-1.service",
                            "systemctl disable --now quillmar-app-bob-2.service",
                            "systemctl disable --now quillmar-app-bob-3.service"));

    // The account's cage switched on, then off: the launch file says which, and the running
    // application is started again in the new state.
    for (bool caged : {true, false}) {
      // On comes before off because each pass has to differ from the file written before it. A
      // pass that repeated the current state would leave the file alone and show a start in place
      // of the restart.
      run.clear_calls();
      acct.caged = caged;
      ASSERT_TRUE(m.Sync(ctx, "www-data", acct));
      EXPECT_THAT(run.argv_lines(),
                  ElementsAre("systemctl enable quillmar-app-bob-1.service",
                              "systemctl restart quillmar-app-bob-1.service",
                              "systemctl disable --now quillmar-app-bob-2.service",
                              "systemctl disable --now quillmar-app-bob-3.service"))
          << caged;
      EXPECT_NE(read_file("/etc/quillmar/apps/bob/app-1.json")
                    .find(caged ? "\"cage\": \"on\"" : "\"cage\": \"off\""),
                std::string::npos);
    }

    // Another web group: every unit changes, one reload.
    run.clear_calls();
    // The web group goes into the unit and is no input of the launch file, so this is the reverse
    // of the environment change: the reload is back, and the running application is restarted.
    ASSERT_TRUE(m.Sync(ctx, "nginx", acct));
    EXPECT_THAT(
        run.argv_lines(),
        ElementsAre("systemctl daemon-reload", "systemctl enable quillmar-app-bob-1.service",
                    "systemctl restart quillmar-app-bob-1.service",
                    "systemctl disable --now quillmar-app-bob-2.service",
                    "systemctl disable --now quillmar-app-bob-3.service"));

    // A failing start leaves its last three lines as the warning.
    run.clear_calls();
    // The reply is set for start, not restart, because nothing has changed since the previous
    // step. The failure turns into a warning and the synchronisation itself still succeeds.
    run.on("systemctl", {"start"}, Reply{"", "one\ntwo\nthree\nfour", 1});
    w = m.Sync(ctx, "nginx", acct);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->at(1), "could not start: two\nthree\nfour");

    // Suspended: every unit held, no warnings kept.
    run.clear_calls();
    // Suspension clears the stored warnings too, including the one about the missing runtime and
    // the failed start from the step before.
    acct.suspended = true;
    w = m.Sync(ctx, "nginx", acct);
    ASSERT_TRUE(w);
    EXPECT_THAT(*w, IsEmpty());
    EXPECT_THAT(WarningsOf("bob"), IsEmpty());
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("systemctl disable --now quillmar-app-bob-1.service",
                            "systemctl disable --now quillmar-app-bob-2.service",
                            "systemctl disable --now quillmar-app-bob-3.service"));
    // The unit is disabled but stays on disk; taking unit files away is left to Prune and
    // RemoveAll.
    EXPECT_TRUE(fs::exists(unitFile(1)));
  });
}

TEST(Sync, SetupFailureAndRefusals) {
  withNode([] {
    using quillmar::testing::Reply;
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    const auto ctx = base::Context::background();
    // Without the startup file the set-up step has work to do, which is what sends a command
    // through the launcher.
    fs::remove("/home/bob/apps/shop/server.js");
    run.on(std::string(kLauncher), {"app"}, Reply{"", "sh: cannot create", 1});
    // The restart is scripted to fail as well, so the check below also shows that the set-up
    // failure is the warning that is kept.
    run.on("systemctl", {"restart"}, Reply{"", "restart failed", 1});
    auto w = m.Sync(ctx, "www-data", account({nodeApp(1)}));
    ASSERT_TRUE(w);
    // The warning joins the command's output and its error, each on its own line. The error
    // repeats standard error, which is why the same text appears twice.
    EXPECT_EQ(w->at(1),
              "setup failed: sh: cannot create\n"
              "/usr/local/sbin/quillmar-cage: exit status 1: sh: cannot create");
    std::vector<std::string> lines = run.argv_lines();
    // Asserted before the second entry is read, as a shorter list would make that access invalid.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex("/usr/local/sbin/quillmar-cage app bob exec-[0-9a-f]{12}"));
    // The one-off spec is gone.
    for (const auto& e : fs::directory_iterator("/etc/quillmar/apps/bob")) {
      // The account's regular launch file may remain in this folder. Only one-off files begin with
      // "exec-", and they have to be gone even though their command failed.
      EXPECT_FALSE(e.path().filename().string().starts_with("exec-")) << e.path();
    }

    // Refused lists write nothing and run nothing.
    run.clear_calls();
    model::App reserved = nodeApp(5);
    reserved.env = {{"NODE_ENV", "test"}};
    auto reserved_refused = m.Sync(ctx, "www-data", account({reserved}));
    ASSERT_FALSE(reserved_refused);
    EXPECT_EQ(reserved_refused.error().message(),
              "app 5: invalid or reserved environment variable \"NODE_ENV\"");
    std::vector<model::App> many;
    for (int i = 1; i <= 51; ++i) {
      // Ids run from 101 to 151 and each path is different, so the length of the list is its only
      // fault.
      model::App a = nodeApp(100 + i);
      a.uri = fmt::format("/a{}", i);
      many.push_back(a);
    }
    auto refused = m.Sync(ctx, "www-data", account(many));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "at most 50 applications per account");
    // The whole list is checked before the first step, so even the first application, valid by
    // itself, leaves no unit behind.
    EXPECT_THAT(run.argv_lines(), IsEmpty());
    EXPECT_FALSE(fs::exists(unitFile(5)));
    EXPECT_FALSE(fs::exists(unitFile(101)));
  });
}

TEST(Remove, PruneAndRemoveAll) {
  withNode([] {
    RecordingRunner run;
    sys::Env env(run);
    Manager m(env);
    const auto ctx = base::Context::background();
    // Three real units of bob among names that only resemble them: a backup copy, a name without a
    // number and a unit of another user whose name begins the same way.
    for (const char* name : {"quillmar-app-bob-1.service", "quillmar-app-bob-2.service",
                             "quillmar-app-bob-10.service", "quillmar-app-bob-5.service.bak",
                             "quillmar-app-bob-x.service", "quillmar-app-bobby-3.service"}) {
      std::ofstream("/etc/systemd/system/" + std::string(name)) << "";
    }
    fs::create_directories("/etc/quillmar/apps/bob");
    std::ofstream("/etc/quillmar/apps/bob/app-2.json") << "{}";
    // Ids are sorted as numbers. By file name, 10 would come before 2.
    EXPECT_THAT(m.unitsOnDisk("bob"), ElementsAre(1, 2, 10));

    // Application 1 is still on the list and is left alone. The other two are disabled, then have
    // their failed state cleared, and a single reload follows for both. Unit 10 has no launch
    // file, which is no error.
    ASSERT_TRUE(m.Prune(ctx, account({nodeApp(1)})));
    EXPECT_THAT(run.argv_lines(), ElementsAre("systemctl disable --now quillmar-app-bob-2.service",
                                              "systemctl reset-failed quillmar-app-bob-2.service",
                                              "systemctl disable --now quillmar-app-bob-10.service",
                                              "systemctl reset-failed quillmar-app-bob-10.service",
                                              "systemctl daemon-reload"));
    EXPECT_FALSE(fs::exists(unitFile(2)));
    EXPECT_FALSE(fs::exists("/etc/quillmar/apps/bob/app-2.json"));
    EXPECT_TRUE(fs::exists("/etc/systemd/system/quillmar-app-bob-5.service.bak"));

    run.clear_calls();
    // A second run finds nothing to remove and so skips the reload too.
    ASSERT_TRUE(m.Prune(ctx, account({nodeApp(1)})));
    EXPECT_THAT(run.argv_lines(), IsEmpty());

    // The remaining unit is taken down first, and only then are the folders with its launch file
    // and socket deleted.
    ASSERT_TRUE(m.RemoveAll(ctx, "bob"));
    EXPECT_THAT(
        run.argv_lines(),
        ElementsAre("systemctl disable --now quillmar-app-bob-1.service",
                    "systemctl reset-failed quillmar-app-bob-1.service", "systemctl daemon-reload",
                    "rm -rf -- /etc/quillmar/apps/bob /run/quillmar-apps/bob"));
    run.clear_calls();
    // A user without units needs no systemctl call, but the folders are still removed in case they
    // were left behind.
    ASSERT_TRUE(m.RemoveAll(ctx, "carol"));
    EXPECT_THAT(run.argv_lines(),
                ElementsAre("rm -rf -- /etc/quillmar/apps/carol /run/quillmar-apps/carol"));
    run.clear_calls();
    // The user name becomes part of the paths given to rm -rf, so one that would climb out of the
    // applications' folders has to be refused before a command runs.
    EXPECT_FALSE(m.RemoveAll(ctx, "../etc"));
    EXPECT_THAT(run.argv_lines(), IsEmpty());
  });
}

}  // namespace
}  // namespace quillmar::apps
