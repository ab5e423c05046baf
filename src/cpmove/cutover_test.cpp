// The cutover of a live transfer and its release: the commands sent to the source, in order and
// byte for byte; the scripts run by a real shell against stand-in cPanel tools, with Apache's own
// check of the includes they write; the check file fetched by real curl from a real nginx.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "cpmove/tasks_impl.h"
#include "execx/execx.h"
#include "execx/spawn.h"
#include "model/model.h"
#include "state/store.h"
#include "sys/sys.h"
#include "testing/fake_clock.h"
#include "testing/ids.h"
#include "testing/mount_ns.h"
#include "testing/must_run.h"
#include "testing/net_ns.h"
#include "testing/recording_runner.h"
#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::cpmove {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Names the task in three places: the file tasks/<id>.json the release test writes, the key in the
// manager's task map, and the argument of cutover and Release. The source id below names the
// directory that holds source.json, and it comes back in the error of a source that is not
// connected.
constexpr char kCutoverTask[] = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";
constexpr char kCutoverSource[] = "9d8c7b6a-5f4e-4d3c-8b2a-0f1e2d3c4b5a";

// Expected byte for byte for the node address 2001:db8::5. An IPv6 address needs brackets inside a
// URL, while /etc/manualmx takes the same address bare, so the two forms appear side by side in
// these tests.
const std::string kCutoverStdInclude =
    "# quillmar-transfer: this account moved to Quillmar; traffic is proxied until DNS points to "
    "the new server.\n"
    "<IfModule mod_proxy_http.c>\n"
    "    ProxyRequests Off\n"
    "    ProxyPreserveHost On\n"
    "    ProxyPass / http://[2001:db8::5]/ timeout=300 retry=0\n"
    "    ProxyPassReverse / http://[2001:db8::5]/\n"
    "</IfModule>\n";
// The HTTPS variant switches off each check of this node's certificate, because the old server
// forwards by address. That choice is why each successful cutover carries the proxy warning in
// kCutoverRiskJSON. The text is compared both with proxyConf's return value and with the file
// EnableProxy writes.
const std::string kCutoverSslInclude =
    "# quillmar-transfer: this account moved to Quillmar; traffic is proxied until DNS points to "
    "the new server.\n"
    "<IfModule mod_proxy_http.c>\n"
    "    SSLProxyEngine On\n"
    "    SSLProxyVerify none\n"
    "    SSLProxyCheckPeerCN off\n"
    "    SSLProxyCheckPeerName off\n"
    "    SSLProxyCheckPeerExpire off\n"
    "    ProxyRequests Off\n"
    "    ProxyPreserveHost On\n"
    "    ProxyPass / https://[2001:db8::5]/ timeout=300 retry=0\n"
    "    ProxyPassReverse / https://[2001:db8::5]/\n"
    "</IfModule>\n";

// The user is quoted but the star is not, so the shell expands it over every site of the account.
// Files go first, then the directories they leave empty, and only then is Apache's configuration
// rebuilt without them. The find may fail on a directory that does not exist, and the test fails
// where there is no /etc/manualmx; the "|| true" and the closing "true" keep both from making the
// release fail.
const std::string kCutoverDisableScript =
    "rm -f /etc/apache2/conf.d/userdata/std/2_4/'bob'/*/quillmar-transfer.conf "
    "/etc/apache2/conf.d/userdata/ssl/2_4/'bob'/*/quillmar-transfer.conf\n"
    "find /etc/apache2/conf.d/userdata/std/2_4/'bob' /etc/apache2/conf.d/userdata/ssl/2_4/'bob' "
    "-type d -empty -delete 2>/dev/null || true\n"
    "/usr/local/cpanel/scripts/rebuildhttpdconf >/dev/null\n"
    "/usr/local/cpanel/scripts/restartsrv_httpd --graceful >/dev/null 2>&1 || true\n"
    "test -f /etc/manualmx && sed -i '/^shop\\.example:/d' /etc/manualmx\n"
    "true\n";

// The command lines sent to the source over ssh, in order.
std::vector<std::string> cutoverSent(const testing::RecordingRunner& run) {
  std::vector<std::string> out;
  for (const auto& c : run.calls()) {
    // The remote command is the last argument of ssh, after the options and the destination. The
    // file name is compared, so a full path to ssh counts as well as the bare word.
    if (fs::path(c.Name).filename() == "ssh" && !c.Args.empty()) out.push_back(c.Args.back());
  }
  return out;
}

// What a command sent to the source does, for the order of a cutover.
std::string cutoverStep(const std::string& command) {
  // The enable script is the one that opens with "set -e", and the disable script the one that
  // opens with "rm -f", so a change to either first line must be made here too.
  if (command.starts_with("set -e\n")) return "enable";
  if (command.starts_with("rm -f ")) return "disable";
  if (command.find("/dev/tcp/") != std::string::npos) return "probe";
  if (command.find(" unsuspendacct ") != std::string::npos) return "unsuspend";
  // The blank in front matters: "unsuspendacct" contains "suspendacct", but preceded by an "n", so
  // an unsuspend command cannot be taken for a suspension whatever the order of these tests.
  if (command.find(" suspendacct ") != std::string::npos) return "suspend";
  // An unknown command is returned whole, so a failed comparison of steps shows the text that was
  // sent.
  return command;
}

// The registered source of the tests, reached through env.
Source cutoverSource(const sys::Env* env) {
  Source s;
  s.id = kCutoverSource;
  s.host = "192.0.2.1";
  s.port = 22;
  // Kept as a pointer: the Env must outlive the Source. The release test passes null because there
  // the Source is only encoded to JSON, never used to run a command.
  s.env = env;
  s.dir = std::string("/var/lib/quillmar/transfer/") + kCutoverSource;
  return s;
}

Options cutoverOptions(const testing::TempDir& dir, const sys::Env& env) {
  Options o;
  // Two managers given the same TempDir share the task files, which is how the release test checks
  // what survives a restart.
  o.tasks_dir = dir.sub("tasks");
  o.env = &env;
  return o;
}

// A transfer task of the source user bob.
Task cutoverTask(const std::string& owner) {
  // Describes a transfer whose cutover is done, with proxied already true. The user and the mail
  // domain are the ones in kCutoverDisableScript, so releasing this task must send exactly that
  // script. Tests that need an earlier stage change the fields afterwards.
  Task t;
  t.id = kCutoverTask;
  t.file = "bob@source";
  t.state = "restored";
  t.owner = owner;
  t.source_id = kCutoverSource;
  t.source_user = "bob";
  t.mail_domains = {"shop.example"};
  t.proxied = true;
  return t;
}

void writeCutoverFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  sys::WriteOptions o;
  o.mode = mode;
  // A fatal assertion in a helper returns from the helper only. The test is marked failed but its
  // caller runs on, so later failures may be consequences of this one.
  ASSERT_TRUE(sys::WriteAtomic(path, content, o).ok()) << path;
}

std::vector<std::string> cutoverListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty list instead of an
  // exception. The order of a directory listing is unspecified, hence the sort before names are
  // compared.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Cutover, IncludeTextForIPv4) {
  // An IPv4 address stands in the URLs without brackets; the IPv6 case after it must get them.
  EXPECT_EQ(internal::proxyConf("192.0.2.10", false),
            "# quillmar-transfer: this account moved to Quillmar; traffic is proxied until DNS "
            "points to the new server.\n"
            "<IfModule mod_proxy_http.c>\n"
            "    ProxyRequests Off\n"
            "    ProxyPreserveHost On\n"
            "    ProxyPass / http://192.0.2.10/ timeout=300 retry=0\n"
            "    ProxyPassReverse / http://192.0.2.10/\n"
            "</IfModule>\n");
  EXPECT_EQ(internal::proxyConf("2001:db8::5", true), kCutoverSslInclude);
}

// Each step on the source: the exact command line, or the refusal before anything is sent.
TEST(Cutover, CommandsForTheSource) {
  testing::RecordingRunner run;
  sys::Env env(run);
  const Source src = cutoverSource(&env);
  const auto ctx = base::Context::background();
  struct Case {
    std::string name;
    // The closures hold src and ctx by reference and run only in the loop below, while both are
    // still in scope.
    std::function<base::Result<void>()> call;
    std::string sent;  // empty: nothing sent
    std::string error;
  };
  const Case cases[] = {
      {"proxy for mail only; unchecked names skipped",
       [&] {
         // Names that fail the check are dropped without an error: the wildcard and the upper-case
         // name here, and of the mail names the one with a semicolon and the bare address. No web
         // name is left, so no include is written, yet Apache is still rebuilt and restarted. For
         // mail, grep judges uapi by its answer, not by its exit status, and the old route is
         // deleted before the new one is appended, so a repeated run leaves one line per domain.
         return src.EnableProxy(ctx, "bob", "2001:db8::5", {"*.bad", "Shop.example"},
                                {"shop.example", "x.example;reboot", "192.0.2.9"});
       },
       "set -e\n"
       "/usr/local/cpanel/scripts/rebuildhttpdconf >/dev/null\n"
       "/usr/local/cpanel/scripts/restartsrv_httpd --graceful >/dev/null 2>&1 || "
       "/usr/local/cpanel/scripts/restartsrv_httpd >/dev/null\n"
       "/usr/local/cpanel/bin/uapi --user='bob' --output=json Email set_always_accept "
       "domain='shop.example' mxcheck=remote | grep -q '\"remote\":1' || { echo 'could not set "
       "shop.example to a remote mail exchanger' >&2; exit 1; }\n"
       "touch /etc/manualmx; sed -i '/^shop\\.example:/d' /etc/manualmx; echo 'shop.example: "
       "2001:db8::5' >> /etc/manualmx\n",
       ""},
      {"routes off",
       [&] {
         // "-x" is dropped, so the script equals the one for shop.example alone. A bad domain is
         // skipped, whereas a bad user name, as in the cases further down, refuses the whole call:
         // without a user there is nothing left to do.
         return src.DisableProxy(ctx, "bob", {"shop.example", "-x"});
       },
       kCutoverDisableScript, ""},
      {"suspend", [&] { return src.Suspend(ctx, "bob", true); },
       "/usr/local/cpanel/bin/whmapi1 --output=json suspendacct user='bob' reason='Moved to "
       "Quillmar' disallowun=1",
       ""},
      {"unsuspend", [&] { return src.Suspend(ctx, "bob", false); },
       "/usr/local/cpanel/bin/whmapi1 --output=json unsuspendacct user='bob'", ""},
      {"node address not an IP",
       [&] { return src.EnableProxy(ctx, "bob", "node.example", {"shop.example"}, {}); }, "",
       "node IP \"node.example\" is not an IP address"},
      {"user with a quote", [&] { return src.EnableProxy(ctx, "b'ob", "192.0.2.5", {}, {}); }, "",
       "invalid cPanel username \"b'ob\""},
      {"user with a path", [&] { return src.DisableProxy(ctx, "../etc", {}); }, "",
       "invalid cPanel username \"../etc\""},
      {"user with a blank", [&] { return src.Suspend(ctx, "bob x", true); }, "",
       "invalid cPanel username \"bob x\""},
  };
  for (const auto& c : cases) {
    // The runner is shared by all cases, so its record is emptied first; otherwise a refused call
    // would seem to have sent the command of the case before it.
    run.clear_calls();
    auto r = c.call();
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.name;
    if (c.sent.empty()) {
      EXPECT_THAT(cutoverSent(run), ::testing::IsEmpty()) << c.name;
    } else {
      // One element: each call sends its whole work as a single ssh command.
      EXPECT_THAT(cutoverSent(run), ElementsAre(c.sent)) << c.name;
    }
  }
}

// How the source's answer to a suspension is read.
TEST(Cutover, SuspensionAnswers) {
  struct Case {
    testing::Reply reply;
    std::string error;
  };
  // With a clean exit, only a JSON answer with result 0 is an error, and its reason becomes the
  // message; output that is not JSON passes as success. When ssh itself fails, the message is its
  // stderr behind the name of the command's first word: /usr/local/cpanel/bin/whmapi1 gives
  // "whmapi1: ". In the same way the disable script, starting with rm, gives "rm: ", and the
  // enable script, starting with set, gives "set: ".
  const Case cases[] = {
      {{.out = R"({"metadata":{"result":1,"reason":"OK"}})"}, ""},
      {{.out = R"({"metadata":{"result":0,"reason":"bob is a reseller"}})"}, "bob is a reseller"},
      {{.out = "<html>not json</html>"}, ""},
      {{.err = "ssh: connect to host 192.0.2.1 port 22: Connection refused", .exit_code = 255},
       "whmapi1: ssh: connect to host 192.0.2.1 port 22: Connection refused"},
  };
  for (const auto& c : cases) {
    // A new runner for each case, so that only this case's reply can answer.
    testing::RecordingRunner run;
    run.on("ssh", {}, c.reply);
    sys::Env env(run);
    const Source src = cutoverSource(&env);
    auto r = src.Suspend(base::Context::background(), "bob", true);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.reply.out;
  }
}

// ---- The cutover with a scripted source ---------------------------------------------------

struct CutoverScene {
  // The defaults describe a cutover in which everything works, so a scene names only what differs
  // from that and what it expects.
  std::string name{};
  std::string node_ip = "192.0.2.50";
  std::string main = "shop.example";
  std::vector<std::string> mail = {"shop.example", "mail.example"};
  // Makes the enable script fail with exit status 1, as it does when a mail domain's exchanger
  // stays local.
  bool mx_refused = false;
  // What the port 25 probe prints on the source. "open" leaves the result without a mail warning;
  // "closed" adds one but does not stop the cutover.
  std::string port25 = "open\n";
  std::string suspend_answer = R"({"metadata":{"result":1,"reason":"OK"}})";
  // What the source serves for the check file: "forward" (this node's file), "own" (a page of
  // its own), "suspension page" (forwards until the account is suspended), "down" (no answer).
  std::string serves = "forward";
  // Puts a link to /home/elsewhere where the check file's folder belongs. The cutover must refuse
  // it rather than follow it out of the account's document root.
  bool well_known_link = false;

  // When empty, the cutover must succeed and result is compared. When set, the message must start
  // with it and result is not looked at.
  std::string error{};
  std::string result{};  // JSON of the result
  // The words of cutoverStep for the commands sent, complete and in this order.
  std::vector<std::string> steps{};
  std::vector<std::string> log{};  // lines the task log must hold, in order
};

// A fragment without braces, so the scenes can join it with other fields. The result is compared
// as encoded text, which makes the order of the fields part of the expectation.
const std::string kCutoverRiskJSON =
    R"("proxy_warning":"Until DNS points at this server, HTTPS visitors of the old server are )"
    R"(forwarded here without checking this server's certificate, so their traffic could be read )"
    R"(or changed on the network between the two servers: switch DNS and release the proxy soon.")";

TEST(Cutover, ScriptedSource) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  const std::string stale_mail = R"("mail_warning":"The old server cannot reach this server on )"
                                 R"(port 25 (blocked by a firewall or the network): email it )"
                                 R"(receives waits in its queue and is delivered once port 25 is )"
                                 R"(open (exim retries for days). Web traffic is not affected.")";
  // Used twice: as suspend_error in the result and, behind "Warning: ", in the task log.
  const std::string page =
      "the suspension page replaced the proxy on this cPanel server, so the account was "
      "unsuspended; lock it manually after the DNS switch";
  // Ends the message when the check gave up, telling the user that the source was put back as it
  // was.
  const std::string kept = "; the proxy was removed and the source account left active";
  // The path of a cutover: enable the routes, fetch a check file through the source, probe port 25
  // if there are mail domains, suspend the account, fetch again, and unsuspend if the second check
  // fails. A failure up to the first check ends in "disable", even when the node address was
  // refused and no enable script was sent. Trouble after that check only adds a warning: with port
  // 25 closed and the suspension refused, the call still succeeds with proxied true.
  const CutoverScene scenes[] = {
      {.name = "forwarded and suspended",
       .result = R"({"proxied":true,)" + kCutoverRiskJSON + R"(,"source_suspended":true})",
       .steps = {"enable", "probe", "suspend"},
       .log = {"Proxying web and mail traffic on the source to this server",
               "Mail for shop.example, mail.example received by the old server is relayed here",
               "Verified: requests to the old server for shop.example are served by this server",
               "Suspending the account on the source", "Suspended bob on the source"}},
      {.name = "port 25 closed, suspension refused",
       .port25 = "closed\n",
       .suspend_answer = R"({"metadata":{"result":0,"reason":"bob owns other accounts"}})",
       .result = R"({"proxied":true,)" + kCutoverRiskJSON + "," + stale_mail +
                 R"(,"suspend_error":"bob owns other accounts"})",
       .steps = {"enable", "probe", "suspend"},
       .log = {"Warning: The old server cannot reach this server on port 25 (blocked by a "
               "firewall or the network): email it receives waits in its queue and is delivered "
               "once port 25 is open (exim retries for days). Web traffic is not affected.",
               "Warning: could not suspend bob on the source: bob owns other accounts"}},
      {.name = "suspension page replaces the proxy, no mail",
       .mail = {},
       .serves = "suspension page",
       .result = R"({"proxied":true,)" + kCutoverRiskJSON + R"(,"suspend_error":")" + page + "\"}",
       .steps = {"enable", "suspend", "unsuspend"},
       .log = {"Warning: " + page}},
      {.name = "source serves its own page",
       .serves = "own",
       .error = "a request for shop.example through the source did not reach this server (the "
                "source answered with its own content, not this server's)" +
                kept,
       .steps = {"enable", "disable"}},
      {.name = "source does not answer",
       .serves = "down",
       .error = "a request for shop.example through the source did not reach this server (curl: "
                "exit status 7: Failed to connect)" +
                kept,
       .steps = {"enable", "disable"}},
      {.name = "mail exchanger not switched",
       .mx_refused = true,
       .error = "setting up the proxy on the source: set: could not set shop.example to a remote "
                "mail exchanger",
       .steps = {"enable", "disable"}},
      {.name = "node address not an IP",
       .node_ip = "node.example",
       .error = "setting up the proxy on the source: node IP \"node.example\" is not an IP address",
       .steps = {"disable"}},
      {.name = "main domain that would change the request",
       .main = "evil.example/@shop.example",
       .error = "a request for evil.example/@shop.example through the source did not reach this "
                "server (invalid domain \"evil.example/@shop.example\": bad label",
       .steps = {"enable", "disable"}},
      {.name = ".well-known is a link",
       .well_known_link = true,
       .error = "a request for shop.example through the source did not reach this server (open "
                "/home/bob/public_html/.well-known/",
       .steps = {"enable", "disable"}},
  };

  // The account's home and the product's state directory are empty tmpfs mounts here, so the fixed
  // paths under /home can be created and deleted without touching those of the machine. Mounting
  // and the chown below are why the test needs root.
  testing::InMountNamespace({.tmpfs = {"/home", "/var/lib/quillmar"}}, [&] {
    for (const auto& s : scenes) {
      SCOPED_TRACE(s.name);
      // All scenes run in the same mounts, so the account left by the previous scene goes first,
      // with any folder or link in its document root.
      fs::remove_all("/home/bob");
      fs::create_directories("/home/bob/public_html");
      // The test runs as root, so a folder the cutover forgot to hand over would belong to uid 0.
      // An id other than root's makes the ownership check at the end of the scene meaningful.
      const int bob_uid = testing::free_id();
      ASSERT_EQ(::chown("/home/bob/public_html", bob_uid, bob_uid), 0);
      fs::create_directories("/home/elsewhere");
      if (s.well_known_link)
        fs::create_directory_symlink("/home/elsewhere", "/home/bob/public_html/.well-known");

      testing::TempDir dir;
      testing::RecordingRunner run;
      sys::Env env(run);
      auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
      ASSERT_TRUE(store->PutAccount({.username = "bob", .uid = bob_uid, .home = "/home/bob"}).ok());
      // The pauses between attempts are taken from this clock, so the scene can measure them at
      // its end.
      testing::StepClock clock;
      Options opts;
      opts.tasks_dir = dir.sub("tasks");
      opts.env = &env;
      opts.clock = &clock;
      Manager::Impl impl(*store, nullptr, opts);
      {
        // The task goes straight into the map under its mutex. The block ends before cutover runs,
        // since cutover updates the same task.
        std::lock_guard lock(impl.mu);
        impl.loaded = true;
        Task t = cutoverTask("bob");
        t.state = "restoring";
        // Starts as false so that a true flag at the end can only come from the cutover.
        t.proxied = false;
        t.mail_domains = s.mail;
        impl.tasks[kCutoverTask] = t;
      }

      // Shared by the two handlers below: the ssh handler sets it on suspend and clears it on
      // unsuspend, and the curl handler reads it. That is how the suspension page appears at the
      // second check while the first one still passes.
      bool suspended = false;
      run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
        // An empty optional means this handler has no answer and the call goes on to the next one.
        if (c.Name != "ssh") return std::nullopt;
        const std::string step = cutoverStep(c.Args.back());
        if (step == "enable" && s.mx_refused) {
          return testing::Reply{.err = "could not set shop.example to a remote mail exchanger\n",
                                .exit_code = 1};
        }
        if (step == "probe") return testing::Reply{.out = s.port25};
        if (step == "suspend") {
          suspended = true;
          return testing::Reply{.out = s.suspend_answer};
        }
        if (step == "unsuspend") suspended = false;
        // An empty reply is a command that succeeded silently, which is enough for enable, disable
        // and unsuspend.
        return testing::Reply{};
      });
      run.on_call([&](const execx::Cmd& c) -> std::optional<testing::Reply> {
        if (c.Name != "curl") return std::nullopt;
        if (s.serves == "down") return testing::Reply{.err = "Failed to connect", .exit_code = 7};
        if (s.serves == "own" || (s.serves == "suspension page" && suspended)) {
          return testing::Reply{.out = "<html>cPanel page</html>"};
        }
        const std::string url = c.Args.back();
        return testing::Reply{.out = testing::read_file(
                                  "/home/bob/public_html" +
                                  url.substr(url.find('/', std::string_view("https://").size())))};
      });

      const Source src = cutoverSource(&env);
      const auto start = clock.now();
      // The main domain is a separate argument from the site names. It is the one the check asks
      // for, which is why the scene with a slash in it gets as far as "enable" and then fails.
      auto r = impl.cutover(base::Context::background(), kCutoverTask, "bob", s.node_ip, src,
                            "/home/bob/public_html", s.main, {"shop.example", "www.shop.example"},
                            s.mail);
      if (s.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        // The whole encoding is compared, so a warning that does not belong to the scene fails it
        // as well.
        EXPECT_EQ(json::encode(*r), s.result);
      } else {
        ASSERT_FALSE(r.ok());
        // Only the start is compared, because some messages go on with the name of the check file
        // or the reason the system gave.
        EXPECT_THAT(r.error().message(), ::testing::StartsWith(s.error));
      }
      std::vector<std::string> steps;
      for (const auto& cmd : cutoverSent(run)) steps.push_back(cutoverStep(cmd));
      // Requests go only for the site's own name.
      for (const auto& c : run.calls()) {
        if (c.Name == "curl") {
          // The pattern must match the whole URL. Built from the main domain
          // "evil.example/@shop.example", a URL would have evil.example as its host and the rest
          // as its path, and curl would ask the wrong server.
          EXPECT_THAT(c.Args.back(), ::testing::MatchesRegex("https?://shop\\.example/.*"));
        }
      }
      EXPECT_THAT(steps, ElementsAreArray(s.steps));

      // The check file is gone whatever happened, and nothing was written through the link.
      EXPECT_TRUE(fs::is_empty("/home/elsewhere"));
      // True for the scenes that got as far as writing the check file. For example, "own" has an
      // error but a different serves, so the folder must exist; a refused mail exchanger has an
      // error with serves still "forward", so the cutover stopped before the folder could be made.
      if (const bool file_made = s.error.empty() || s.serves != "forward"; file_made) {
        struct stat st {};
        // With lstat a link would be reported as a link instead of as the folder it points to.
        ASSERT_EQ(::lstat("/home/bob/public_html/.well-known", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // The folder made for the check is the account's, as its document root is.
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(bob_uid));
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(bob_uid));
        EXPECT_THAT(cutoverListDir("/home/bob/public_html/.well-known"), ::testing::IsEmpty());
      }
      // Five attempts three seconds apart before a check gives up.
      if (s.serves == "own" || s.serves == "down") {
        // Five times three seconds gives the 15 seconds, measured on the step clock.
        EXPECT_GE(clock.now() - start, 15s);
      }

      std::lock_guard lock(impl.mu);
      const Task& t = impl.tasks[kCutoverTask];
      // The flag follows the outcome: after a rollback the task must not claim that the source
      // still forwards.
      EXPECT_EQ(t.proxied, s.error.empty());
      std::vector<std::string> log;
      // A log line is a time, two blanks and the text; this keeps the text.
      for (const auto& line : t.log) log.push_back(line.substr(line.find("  ") + 2));
      auto at = log.begin();
      for (const auto& want : s.log) {
        // Each search starts at the previous match, so the wanted lines must come in order, while
        // other lines may stand between them.
        at = std::find(at, log.end(), want);
        EXPECT_NE(at, log.end()) << want;
      }
      // A warning only where something went wrong.
      const auto warned = [](const std::string& l) { return l.starts_with("Warning: "); };
      // The search above lets extra lines pass, so an unexpected warning is caught by comparing
      // the counts.
      EXPECT_EQ(std::count_if(log.begin(), log.end(), warned),
                std::count_if(s.log.begin(), s.log.end(), warned))
          << s.name;
    }
  });
}

TEST(Release, TakesTheRoutesOffTheSource) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  testing::InMountNamespace({.tmpfs = {"/var/lib/quillmar"}}, [&] {
    testing::TempDir dir;
    testing::RecordingRunner run;
    sys::Env env(run);
    auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
    const std::string archive_task = "0b5e6c1a-3f2d-4c4e-9a1b-2c3d4e5f6a7b";
    // Written before the manager is created, so the manager meets the task as one left by an
    // earlier run.
    writeCutoverFile(dir.sub("tasks/") + kCutoverTask + ".json", json::encode(cutoverTask("")),
                     0600);
    Task archive = cutoverTask("");
    archive.id = archive_task;
    archive.file = "cpmove-bob.tar.gz";
    // Without a source id there is no server to release. Release must answer for this task just as
    // for an id that does not exist, although its proxied flag is set.
    archive.source_id.clear();
    writeCutoverFile(dir.sub("tasks/") + archive_task + ".json", json::encode(archive), 0600);
    const std::string source_json =
        std::string("/var/lib/quillmar/transfer/") + kCutoverSource + "/source.json";
    writeCutoverFile(source_json, json::encode(cutoverSource(nullptr)), 0600);
    auto m = std::make_unique<Manager>(*store, nullptr, cutoverOptions(dir, env));
    auto proxied = [&] { return m->Status({kCutoverTask}, false, "")[0].proxied; };

    // The source cannot be reached: the error as it is, and the flag stays.
    run.on("ssh", {},
           {.err = "ssh: connect to host 192.0.2.1 port 22: Connection refused", .exit_code = 255});
    // Release must not clear the flag when the script could not run, because the routes are still
    // on the source and the user has to be able to try again.
    auto r = m->Release(kCutoverTask);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "rm: ssh: connect to host 192.0.2.1 port 22: Connection refused");
    EXPECT_TRUE(proxied());

    // This later reply for ssh takes the place of the refused connection above.
    run.on("ssh", {}, {});
    run.clear_calls();
    // The second release finds the flag already cleared and still sends the script. Repeating it
    // does no harm, as rm -f, find and sed all accept that there is nothing left to remove.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(m->Release(kCutoverTask).ok()) << i;
    EXPECT_THAT(cutoverSent(run), ElementsAre(kCutoverDisableScript, kCutoverDisableScript));
    EXPECT_FALSE(proxied());
    // As the task file keeps it.
    m = std::make_unique<Manager>(*store, nullptr, cutoverOptions(dir, env));
    // This manager is new and knows only the files, so the cleared flag and the log line must have
    // been saved by the release.
    const auto status = m->Status({kCutoverTask}, false, "")[0];
    EXPECT_FALSE(status.proxied);
    EXPECT_THAT(status.log.back(),
                HasSubstr("  Removed the proxy and mail routes from the source"));

    // Emptied once for all the refusals that follow: the last check of the test then shows that
    // none of them sent a command.
    run.clear_calls();
    for (const std::string& id :
         {archive_task, std::string("b1c2d3e4-0000-4000-8000-000000000000")}) {
      r = m->Release(id);
      EXPECT_EQ(r.ok() ? "" : r.error().message(), "unknown transfer " + id);
    }
    // The file is removed while the manager is running, so the error also shows that the source is
    // looked up when Release is called, not when the manager starts.
    fs::remove(source_json);
    r = m->Release(kCutoverTask);
    EXPECT_EQ(r.ok() ? "" : r.error().message(),
              fmt::format("source server {} is not connected on this node", kCutoverSource));
    EXPECT_THAT(cutoverSent(run), ::testing::IsEmpty());
  });
}

// ---- The scripts on a real shell, Apache's check, curl against real servers ----------------

// A runner that plays the source on this machine: what would go over ssh runs in bash; curl runs
// for real.
void cutoverSourceHere(testing::RecordingRunner& run) {
  // Only the last argument survives, as with a remote shell. It has to be bash and not just sh,
  // because the port probe opens /dev/tcp, which is a feature of bash.
  run.rewrite([](execx::Cmd c) {
    if (c.Name == "ssh") {
      c.Name = "/bin/bash";
      c.Args = {"-c", c.Args.back()};
    }
    return c;
  });
  // Looks at the command after the rewrite, hence /bin/bash here and not ssh.
  run.run_for_real([](const execx::Cmd& c) { return c.Name == "/bin/bash" || c.Name == "curl"; });
}

// cPanel's tools as the cutover uses them, logging their calls to log. The mail exchanger of
// nomx.example cannot be switched; restartsrv_httpd runs restart.
void cutoverCpanelTools(const std::string& log, const std::string& restart = "") {
  const std::string head = "#!/bin/bash\necho \"$(basename \"$0\") $*\" >> " + log + "\n";
  writeCutoverFile("/usr/local/cpanel/scripts/rebuildhttpdconf", head, 0755);
  writeCutoverFile("/usr/local/cpanel/scripts/restartsrv_httpd", head + restart, 0755);
  // The enable script looks for "remote":1 in the answer. The reply for nomx.example lacks it, so
  // grep fails and the script stops there.
  writeCutoverFile(
      "/usr/local/cpanel/bin/uapi",
      head +
          "case \"$*\" in *domain=nomx.example*) echo '{\"result\":{\"status\":0}}' ;;\n"
          "*) echo '{\"result\":{\"data\":{\"local\":0,\"remote\":1},\"status\":1}}' "
          ";; esac\n",
      0755);
  writeCutoverFile("/usr/local/cpanel/bin/whmapi1",
                   head + "echo '{\"metadata\":{\"result\":1,\"reason\":\"OK\"}}'\n", 0755);
}

// An empty /etc hides what programs need to run, so these stay visible: the loader's cache, the
// users and groups for names such as nobody, and the OpenSSL directory.
const std::vector<std::string> kCutoverKeep = {"/etc/ld.so.cache", "/etc/passwd", "/etc/group",
                                               "/etc/ssl"};

TEST(Cutover, ScriptsOnARealShell) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  if (::access("/usr/sbin/apache2", X_OK) != 0) GTEST_SKIP() << "apache2 is not installed";
  testing::TempDir dir;
  testing::InMountNamespace({.tmpfs = {"/etc", "/usr/local"}, .keep = kCutoverKeep}, [&] {
    const std::string log = dir.sub("calls");
    cutoverCpanelTools(log);
    // The first line belongs to another domain and must survive both enabling and release. The
    // second is an old route that enabling must replace, not add to.
    writeCutoverFile("/etc/manualmx", "other.example: 198.51.100.7\nshop.example: 203.0.113.1\n");
    testing::RecordingRunner run;
    cutoverSourceHere(run);
    sys::Env env(run);
    const Source src = cutoverSource(&env);
    const auto ctx = base::Context::background();
    // Created only if the shell runs a part of one of the names below, which carry a closing
    // quote, a command substitution and backticks.
    const std::string pwned = dir.sub("pwned");

    auto r = src.EnableProxy(ctx, "bob", "2001:db8::5",
                             {"shop.example", "www.shop.example",
                              "x.example';touch " + pwned + ";'", "$(touch " + pwned + ")"},
                             {"shop.example", "m.example`touch " + pwned + "`"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string userdata = "/etc/apache2/conf.d/userdata/";
    for (const std::string host : {"shop.example", "www.shop.example"}) {
      EXPECT_EQ(testing::read_file(userdata + "std/2_4/bob/" + host + "/quillmar-transfer.conf"),
                kCutoverStdInclude);
      EXPECT_EQ(testing::read_file(userdata + "ssl/2_4/bob/" + host + "/quillmar-transfer.conf"),
                kCutoverSslInclude);
    }
    // Just the two valid names have a directory, so the others were dropped before the script was
    // built.
    EXPECT_THAT(cutoverListDir(userdata + "std/2_4/bob"),
                ElementsAre("shop.example", "www.shop.example"));
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_EQ(testing::read_file("/etc/manualmx"),
              "other.example: 198.51.100.7\nshop.example: 2001:db8::5\n");
    // Shows the order on the source: the includes are taken in and Apache restarted before the
    // mail exchanger is switched. The graceful restart succeeded, so there is no second, full one,
    // and uapi is called for the one valid mail domain.
    EXPECT_EQ(testing::read_file(log),
              "rebuildhttpdconf \nrestartsrv_httpd --graceful\nuapi --user=bob --output=json "
              "Email set_always_accept domain=shop.example mxcheck=remote\n");

    // Apache takes both includes with their modules loaded.
    std::string conf = fmt::format(
        "ServerRoot {0}\nServerName localhost\nDefaultRuntimeDir {0}\nPidFile {0}/httpd.pid\n"
        "ErrorLog {0}/error.log\nListen 127.0.0.1:80\n",
        dir.str());
    // The includes wrap their lines in IfModule for mod_proxy_http. Without that module Apache
    // would skip them and report correct syntax having checked nothing; the SSLProxy lines need
    // the ssl module in the same way.
    for (auto mod : {"mpm_event", "authz_core", "proxy", "proxy_http", "ssl"}) {
      conf += fmt::format("LoadModule {0}_module /usr/lib/apache2/modules/mod_{0}.so\n", mod);
    }
    for (auto kind : {"std", "ssl"}) {
      conf += fmt::format(
          "<VirtualHost 127.0.0.1:80>\nServerName shop.example\n"
          "Include {}{}/2_4/bob/shop.example/*.conf\n</VirtualHost>\n",
          userdata, kind);
    }
    writeCutoverFile(dir.sub("httpd.conf"), conf);
    // Run through the real runner, not the recording one, which executes only bash and curl. With
    // -t Apache just parses the configuration, and it prints its verdict on stderr.
    auto t = execx::OS().Run(
        ctx, {.Name = "/usr/sbin/apache2", .Args = {"-t", "-f", dir.sub("httpd.conf")}});
    EXPECT_TRUE(t.ok()) << t.value.Stderr;
    EXPECT_THAT(t.value.Stderr, HasSubstr("Syntax OK"));

    // The release leaves no include, no empty directory and no route of the domain.
    ASSERT_TRUE(src.DisableProxy(ctx, "bob", {"shop.example"}).ok());
    EXPECT_FALSE(fs::exists(userdata + "std/2_4/bob"));
    EXPECT_FALSE(fs::exists(userdata + "ssl/2_4/bob"));
    EXPECT_EQ(testing::read_file("/etc/manualmx"), "other.example: 198.51.100.7\n");

    // A mail domain whose exchanger stays local stops the script with its own line.
    r = src.EnableProxy(ctx, "bob", "192.0.2.5", {}, {"nomx.example", "shop.example"});
    EXPECT_EQ(r.ok() ? "" : r.error().message(),
              "set: could not set nomx.example to a remote mail exchanger");
    EXPECT_EQ(testing::read_file("/etc/manualmx"), "other.example: 198.51.100.7\n");
  });
}

// Stops a server that put itself in the background, by the pid in its pid file.
void cutoverStopDaemon(const std::string& pid_file) {
  const pid_t pid = std::atoi(testing::read_file(pid_file).c_str());
  // An empty or unreadable number gives 0 from atoi. It must not reach kill, where 0 means the
  // caller's own process group and a negative number means other groups.
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  // Signal 0 only asks whether the process exists. The wait ends when it is gone, or after 200
  // pauses of 10 ms, about two seconds.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

// Apache puts itself in the background, so no process handle stands for it. The destructor stops
// it on every way out of the scope, including the early return of a failed assertion.
struct CutoverDaemonStop {
  std::string pid_file;
  ~CutoverDaemonStop() { cutoverStopDaemon(pid_file); }
};

// This node's nginx serves the account's site; the source's Apache forwards to it with the
// includes the cutover writes. Everything in private namespaces, on loopback addresses.
TEST(Cutover, ThroughRealServers) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root";
  for (const char* p : {"/usr/sbin/apache2", "/usr/sbin/nginx", "/usr/bin/curl"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  testing::TempDir dir;
  const testing::TestPki pki = testing::make_pki(dir);
  // A network namespace has its own loopback, so ports 80 and 443 are free and no request can
  // leave the machine.
  testing::InNetNamespace([&] {
    testing::InMountNamespace(
        {.tmpfs = {"/etc", "/usr/local", "/home", "/var/lib/quillmar"}, .keep = kCutoverKeep}, [&] {
          writeCutoverFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.9 source.test\n");
          writeCutoverFile("/etc/nsswitch.conf", "hosts: files dns\n");
          // Names missing from the hosts file go to a name server on an address where nothing
          // answers. One attempt of one second keeps the failing lookup of nosuch.test short.
          writeCutoverFile("/etc/resolv.conf",
                           "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
          writeCutoverFile("/home/bob/public_html/hello.txt", "hello from the node\n");

          // This node: the site by name over HTTPS and HTTP, another page for other names; only
          // HTTP on 127.0.0.2.
          writeCutoverFile(dir.sub("nginx.conf"),
                           fmt::format(R"(
user nobody nogroup;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{}}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:80 default_server; listen 127.0.0.1:443 ssl default_server;
    listen [::1]:443 ssl default_server; listen 127.0.0.2:80 default_server;
    ssl_certificate {1}; ssl_certificate_key {2};
    return 200 "another site\n";
  }}
  server {{
    listen 127.0.0.1:80; listen 127.0.0.1:443 ssl; listen [::1]:443 ssl; listen 127.0.0.2:80;
    server_name shop.example;
    ssl_certificate {1}; ssl_certificate_key {2};
    root /home/bob/public_html;
    location = /scheme {{ return 200 "$scheme\n"; }}
  }}
}}
)",
                                       dir.str(), pki.server_cert, pki.server_key));
          // "daemon off" keeps nginx in the foreground as the child this handle was started for,
          // and -e sends even its earliest errors to the test's directory.
          auto nginx = execx::Process::Start(
              {.Path = "/usr/sbin/nginx",
               .Argv = {"nginx", "-p", dir.str() + "/", "-c", dir.sub("nginx.conf"), "-e",
                        dir.sub("nginx-error.log"), "-g", "daemon off;"}});
          ASSERT_TRUE(nginx.ok()) << nginx.error().message();
          testing::RecordingRunner run;
          cutoverSourceHere(run);
          sys::Env env(run);
          const auto ctx = base::Context::background();
          // nginx needs a moment to open its ports. Up to 200 tries, 10 ms apart, wait for the
          // first answer; if none comes, the fetches below report the failure.
          for (int i = 0; i < 200; ++i) {
            if (internal::fetchVia(run, ctx, "127.0.0.1", "shop.example", "/scheme").ok()) break;
            std::this_thread::sleep_for(10ms);
          }

          // HTTPS first, HTTP when nothing answers there; the name picks the site; an HTTP error
          // is an answer.
          struct Fetch {
            std::string address, host, path, want;
          };
          const Fetch fetches[] = {
              {"127.0.0.1", "shop.example", "/scheme", "https\n"},
              {"::1", "shop.example", "/hello.txt", "hello from the node\n"},
              {"127.0.0.2", "shop.example", "/scheme", "http\n"},
              {"127.0.0.1", "other.example", "/scheme", "another site\n"},
              {"127.0.0.1", "shop.example", "/missing", "<title>404 Not Found</title>"},
              {"127.0.0.3", "shop.example", "/scheme", "error: curl: exit status 7: "},
          };
          for (const auto& f : fetches) {
            auto body = internal::fetchVia(run, ctx, f.address, f.host, f.path);
            EXPECT_THAT(body.ok() ? *body : "error: " + body.error().message(), HasSubstr(f.want))
                << f.address << " " << f.host << f.path;
          }
          // An address is returned as it is, a name is looked up, and a name that cannot be
          // resolved gives an empty string.
          for (auto [host, want] : {std::pair{"192.0.2.4", "192.0.2.4"},
                                    {"2001:db8::1", "2001:db8::1"},
                                    {"source.test", "127.0.0.9"},
                                    {"nosuch.test", ""}}) {
            EXPECT_EQ(internal::resolveIP(host), want) << host;
          }

          // The source's Apache on 127.0.0.9, started by cPanel's restart once the includes are
          // there, with a page of its own for the site.
          writeCutoverFile(dir.sub("source/index.html"), "the old server\n");
          std::string conf = fmt::format(
              "ServerRoot {0}\nServerName source.test\nUser nobody\nGroup nogroup\n"
              "DefaultRuntimeDir {0}\nPidFile {0}/httpd.pid\nErrorLog {0}/httpd-error.log\n"
              "Listen 127.0.0.9:80\nListen 127.0.0.9:443\n",
              dir.str());
          for (auto mod :
               {"mpm_event", "authz_core", "dir", "proxy", "proxy_http", "ssl", "socache_shmcb"}) {
            conf += fmt::format("LoadModule {0}_module /usr/lib/apache2/modules/mod_{0}.so\n", mod);
          }
          // One virtual host per kind, as cPanel has them: std on port 80 and ssl on 443, each
          // reading only its own include directory.
          for (auto [kind, port] : {std::pair{"std", 80}, {"ssl", 443}}) {
            conf += fmt::format(
                "<VirtualHost 127.0.0.9:{}>\nServerName shop.example\nDocumentRoot {}\n"
                "<Directory {}>\nRequire all granted\n</Directory>\n",
                port, dir.sub("source"), dir.sub("source"));
            if (port == 443) {
              conf += fmt::format("SSLEngine on\nSSLCertificateFile {}\nSSLCertificateKeyFile {}\n",
                                  pki.server_cert, pki.server_key);
            }
            conf += fmt::format(
                "IncludeOptional /etc/apache2/conf.d/userdata/{}/2_4/bob/shop.example/*.conf\n"
                "</VirtualHost>\n",
                kind);
          }
          writeCutoverFile(dir.sub("httpd.conf"), conf);
          // The first restart finds no pid file and starts Apache, which then reads the includes
          // just written. The loop returns as soon as port 443 accepts a connection, or after
          // about two seconds, so the cutover's check does not race with the start.
          cutoverCpanelTools(
              dir.sub("calls"),
              fmt::format("test -s {0}/httpd.pid || /usr/sbin/apache2 -f {0}/httpd.conf "
                          "-k start\nfor i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.9/443) "
                          "2>/dev/null && exit 0; sleep 0.01; done\n",
                          dir.str()));

          // Declared before the cutover that starts Apache, so a cutover that fails halfway also
          // leaves no server behind.
          const CutoverDaemonStop stop_source{dir.sub("httpd.pid")};

          auto store = std::move(state::Store::Open(env, dir.sub("state.json")).value());
          model::Account bob;
          bob.username = "bob";
          bob.uid = testing::free_id();
          bob.home = "/home/bob";
          ASSERT_TRUE(store->PutAccount(bob).ok());
          testing::StepClock clock;
          Options opts = cutoverOptions(dir, env);
          opts.clock = &clock;
          Manager::Impl impl(*store, nullptr, opts);
          {
            std::lock_guard lock(impl.mu);
            impl.loaded = true;
            impl.tasks[kCutoverTask] = cutoverTask("bob");
          }
          Source src = cutoverSource(&env);
          src.host = "source.test";
          auto r = impl.cutover(ctx, kCutoverTask, "bob", "127.0.0.1", src, "/home/bob/public_html",
                                "shop.example", {"shop.example"}, {"shop.example"});
          ASSERT_TRUE(r.ok()) << r.error().message()
                              << testing::read_file(dir.sub("httpd-error.log"));
          EXPECT_TRUE(r->proxied);
          EXPECT_TRUE(r->source_suspended);
          EXPECT_FALSE(r->mail_warning.empty()) << "nothing listens on port 25 here";
          EXPECT_THAT(cutoverListDir("/home/bob/public_html/.well-known"), ::testing::IsEmpty());

          // Both schemes of the old server reach this node, each over its own scheme.
          auto via_https = internal::fetchVia(run, ctx, "127.0.0.9", "shop.example", "/scheme");
          EXPECT_EQ(via_https.ok() ? *via_https : via_https.error().message(), "https\n");
          // fetchVia tries HTTPS first and would never get to HTTP here, because this source
          // answers on 443. Hence curl is run directly, with --resolve tying the name and port 80
          // to the old server's address.
          auto via_http =
              execx::OS().Run(ctx, {.Name = "curl",
                                    .Args = {"-s", "--resolve", "shop.example:80:127.0.0.9",
                                             "http://shop.example/scheme"}});
          EXPECT_EQ(via_http.value.Stdout, "http\n");
        });
  });
}

}  // namespace
}  // namespace quillmar::cpmove
