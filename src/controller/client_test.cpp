#include "controller/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/fake_controller.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"

namespace quillmar::controller {
namespace {

using quillmar::testing::Answer;
using quillmar::testing::FakeController;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kJobs = "/api/agent/v1/jobs";

base::Context bg() {
  return base::Context::background();
}

Client make(std::vector<std::string> urls, std::string token = "tok", std::string ca = "",
            std::string cert = "", std::string key = "",
            const base::Clock& clock = base::real_clock()) {
  auto c = Client::New(std::move(urls), std::move(token), "1.0.6", ca, cert, key, clock);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(c).value();
}

TEST(Client, NewChecks) {
  quillmar::testing::TempDir dir;
  auto pki = quillmar::testing::make_pki(dir);
  auto other = quillmar::testing::make_pki(dir, "other-");
  std::string empty = dir.write("empty.pem", "not a certificate\n");
  std::string missing = dir.sub("missing.pem");
  struct Case {
    std::vector<std::string> urls;
    std::string ca, cert, key, want;
  };
  const std::string ok = "https://cp.example.com";
  std::vector<Case> cases = {
      {{}, "", "", "", "at least one controller URL is required"},
      {{ok, "http://cp.example.com"},
       "",
       "",
       "",
       "invalid controller URL \"http://cp.example.com\": HTTP is allowed only for an exact "
       "loopback destination"},
      {{ok}, missing, "", "", "open " + missing + ": no such file or directory"},
      {{ok}, empty, "", "", "no certificates in " + empty},
      {{ok}, "", missing, pki.client_key, "open " + missing + ": no such file or directory"},
      {{ok}, "", empty, pki.client_key, "tls: failed to find any PEM data in certificate input"},
      {{ok}, "", pki.client_cert, empty, "tls: failed to find any PEM data in key input"},
      {{ok}, "", pki.client_cert, other.client_key, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.urls, "", "1.0.6", c.ca, c.cert, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(
      Client::New({ok, "http://127.0.0.1:1"}, "", "1.0.6", pki.ca, pki.client_cert, pki.client_key)
          .ok());
}

TEST(Client, FailoverRemembersTheUrlThatAnswered) {
  FakeController a, b;
  b.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  a.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  a.down();
  Client c = make({a.url(), b.url()});
  ASSERT_TRUE(c.Poll(bg(), 1).ok());
  EXPECT_EQ(b.count("GET", kJobs), 1u);
  a.up();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Poll(bg(), 1).ok());
  EXPECT_EQ(a.requests().size(), 0u);
  EXPECT_EQ(b.count("GET", kJobs), 4u);
  // The second now fails over back to the first, which is then remembered.
  b.down();
  ASSERT_TRUE(c.Poll(bg(), 1).ok());
  b.up();
  ASSERT_TRUE(c.Poll(bg(), 1).ok());
  EXPECT_EQ(a.count("GET", kJobs), 2u);
  EXPECT_EQ(b.count("GET", kJobs), 4u);
}

TEST(Client, TrailingSlashDroppedOnce) {
  FakeController fc;
  struct Case {
    std::string suffix, path;
  };
  for (const Case& k : std::vector<Case>{{"", kJobs},
                                         {"/", kJobs},
                                         {"/panel/", std::string("/panel") + kJobs},
                                         {"/panel//", std::string("/panel/") + kJobs}}) {
    fc.clear_requests();
    Client c = make({fc.url() + k.suffix});
    (void)c.Poll(bg(), 2);
    auto reqs = fc.requests();
    ASSERT_EQ(reqs.size(), 1u) << k.suffix;
    EXPECT_EQ(reqs[0].path, k.path);
    EXPECT_EQ(reqs[0].query, "wait=25&max=2");
  }
}

TEST(Client, StatusRules) {
  FakeController a, b;
  b.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  std::string long_body(1000, 'x');
  struct Case {
    Answer first;
    std::string want;
    bool rejected;
  };
  std::string u = a.url() + kJobs + "?wait=25&max=1";
  std::vector<Case> cases = {
      {Answer::json(404, "no such node"), u + ": HTTP 404: no such node", false},
      {Answer::json(400, long_body), u + ": HTTP 400: " + std::string(300, 'x') + "…", false},
      {Answer::json(401, "{}"), "controller rejected the node token", true},
      {Answer::json(403, "{}"), "controller rejected the node token", true},
  };
  for (const auto& k : cases) {
    a.clear_requests();
    b.clear_requests();
    a.push("GET", kJobs, k.first);
    Client c = make({a.url(), b.url()});
    auto r = c.Poll(bg(), 1);
    ASSERT_FALSE(r.ok()) << k.want;
    EXPECT_EQ(r.error().message(), k.want);
    EXPECT_EQ(base::is(r.error(), ErrRejected), k.rejected);
    EXPECT_EQ(b.requests().size(), 0u) << "4xx must not fail over";
  }
}

TEST(Client, ServerErrorsOnEveryUrl) {
  FakeController a, b;
  a.always("POST", "/api/agent/v1/jobs/ack", Answer::json(503, "busy"));
  b.always("POST", "/api/agent/v1/jobs/ack", Answer::json(503, "busy"));
  Client c = make({a.url(), b.url()});
  auto r = c.Ack(bg(), {"j1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "all controllers unreachable: " + b.url() + "/api/agent/v1/jobs/ack: HTTP 503");
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 1u);
}

TEST(Client, HeadersAndEnrollment) {
  FakeController fc;
  fc.push("POST", "/api/agent/v1/enroll",
          Answer::json(200, R"({"node_id":"n1","node_token":"secret"})"));
  fc.push("POST", "/api/agent/v1/enroll", Answer::json(200, "{}"));
  fc.always("GET", kJobs, Answer::json(200, ""));
  Client c = make({fc.url()}, "");
  auto r = c.Enroll(bg(), "once", "web1", "1.0.6", "Debian GNU/Linux 12 (bookworm)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->node_id, "n1");
  EXPECT_EQ(r->node_token, "secret");
  auto none = c.Enroll(bg(), "once", "web1", "1.0.6", "linux");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "enrollment returned no token");

  c.SetToken("secret");
  auto jobs = c.Poll(bg(), 4);
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  EXPECT_TRUE(jobs->empty());

  auto reqs = fc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"enroll_token":"once","hostname":"web1","agent_version":"1.0.6",)"
                          R"x("os":"Debian GNU/Linux 12 (bookworm)"})x");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Accept"), "application/json");
    EXPECT_EQ(q.header("User-Agent"), "quillmar-agent/1.0.6");
  }
  // One kept-alive connection served all three.
  EXPECT_EQ(reqs[1].remote_address, reqs[0].remote_address);
  EXPECT_EQ(reqs[2].remote_address, reqs[0].remote_address);
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer secret");
}

TEST(Client, PollAckReportBodies) {
  FakeController fc;
  fc.push("GET", kJobs,
          Answer::json(200, R"({"jobs":[{"id":"j1","type":"backup.run","payload":{"a": [1, 2]}},)"
                            R"({"id":"j2","type":"noop"}]})"));
  fc.always("POST", "/api/agent/v1/jobs/ack", Answer::json(204, ""));
  fc.always("POST", "/api/agent/v1/jobs/j1/result", Answer::json(200, ""));
  Client c = make({fc.url()});
  auto jobs = c.Poll(bg(), 16);
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].type, "backup.run");
  EXPECT_EQ((*jobs)[0].payload.text, R"({"a": [1, 2]})");
  EXPECT_TRUE((*jobs)[1].payload.empty());

  ASSERT_TRUE(c.Ack(bg(), {}).ok());
  EXPECT_EQ(fc.count("POST", "/api/agent/v1/jobs/ack"), 0u);
  ASSERT_TRUE(c.Ack(bg(), {"j2", "j1"}).ok());
  ASSERT_TRUE(
      c.Report(bg(), "j1", JobResult{"succeeded", json::Raw{R"({"ok":true})"}, "", 1234}).ok());
  ASSERT_TRUE(c.Report(bg(), "j1", JobResult{"failed", json::Raw{}, "boom", 0}).ok());
  auto reqs = fc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, R"({"ids":["j2","j1"]})");
  EXPECT_EQ(reqs[2].body, R"({"status":"succeeded","output":{"ok":true},"duration_ms":1234})");
  EXPECT_EQ(reqs[3].body, R"({"status":"failed","error":"boom","duration_ms":0})");
}

TEST(Client, ReportEscapesTheIdAsOnePathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"j1", "j1"},
      {"v1.2:a@b+c", "v1.2:a@b+c"},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"50% off;", "50%25%20off%3B"},
      {"..", "%2E%2E"},
      {"../../enroll", "..%2F..%2Fenroll"},
      {"\xc3\xbc", "%C3%BC"},
  };
  FakeController fc;
  for (const auto& [id, escaped] : cases) {
    fc.always("POST", "/api/agent/v1/jobs/" + id + "/result", Answer::json(200, ""));
  }
  Client c = make({fc.url()});
  for (const auto& [id, escaped] : cases) {
    SCOPED_TRACE(id);
    fc.clear_requests();
    base::Context ctx = bg().with_timeout(5s);
    EXPECT_TRUE(c.Report(ctx, id, JobResult{"succeeded", json::Raw{}, "", 1}).ok());
    auto reqs = fc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/agent/v1/jobs/" + escaped + "/result");
  }
}

// Answers GET path with a chain of n redirects through /hop/1 … /hop/n, then the jobs.
void redirect_chain(FakeController& fc, const std::string& path, int n) {
  for (int i = 0; i <= n; ++i) {
    std::string from = i == 0 ? path : "/hop/" + std::to_string(i);
    if (i == n) {
      fc.always("GET", from, Answer::json(200, R"({"jobs":[]})"));
    } else {
      fc.always("GET", from, Answer::redirect(302, "/hop/" + std::to_string(i + 1)));
    }
  }
}

TEST(Client, RedirectLimit) {
  FakeController ten, eleven;
  redirect_chain(ten, kJobs, 10);
  redirect_chain(eleven, kJobs, 11);
  EXPECT_TRUE(make({ten.url()}).Poll(bg(), 1).ok());
  EXPECT_EQ(ten.requests().size(), 11u);
  auto r = make({eleven.url()}).Poll(bg(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "all controllers unreachable: Get \"" + eleven.url() +
                                     "/hop/10\": stopped after 10 redirects");
  EXPECT_EQ(eleven.requests().size(), 11u);
}

TEST(Client, RedirectsRefusedByTheUrlRule) {
  FakeController a, b;
  b.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  std::string port = std::to_string(a.port());
  struct Case {
    std::string location, want;
  };
  std::vector<Case> cases = {
      {"http://example.com/x",
       "refusing redirect to http://example.com/x: HTTP is allowed only for an exact loopback "
       "destination"},
      {"http://user:pw@127.0.0.1:" + port + "/x",
       "refusing redirect to http://user:xxxxx@127.0.0.1:" + port +
           "/x: URL userinfo is not allowed"},
      {"ftp://127.0.0.1/x",
       "refusing redirect to ftp://127.0.0.1/x: controller URL must use HTTPS, or HTTP to "
       "loopback"},
  };
  for (const auto& k : cases) {
    a.clear_requests();
    b.clear_requests();
    a.always("GET", kJobs, Answer::redirect(307, k.location));
    auto alone = make({a.url()}).Poll(bg(), 1);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().message(), "all controllers unreachable: Get \"" + a.url() + kJobs +
                                           "?wait=25&max=1\": " + k.want);
    // Refused like a network failure: the next URL is tried.
    EXPECT_TRUE(make({a.url(), b.url()}).Poll(bg(), 1).ok()) << k.location;
    EXPECT_EQ(b.requests().size(), 1u);
  }
}

TEST(Client, RedirectKeepsTokenOnlyOnTheSameHost) {
  FakeController fc;
  std::string port = std::to_string(fc.port());
  struct Case {
    std::string to;
    int status;
    std::string method, auth, body;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, 307, "POST", "Bearer tok", R"({"ids":["a"]})"},
      {"http://localhost:" + port, 308, "POST", "", R"({"ids":["a"]})"},
      {"http://127.0.0.1:" + port, 303, "GET", "Bearer tok", ""},
      {"http://LOCALHOST:" + port, 302, "GET", "", ""},
  };
  for (const auto& k : cases) {
    fc.clear_requests();
    fc.push("POST", "/api/agent/v1/jobs/ack", Answer::redirect(k.status, k.to + "/next"));
    fc.always(k.method, "/next", Answer::json(200, ""));
    auto r = make({fc.url()}).Ack(bg(), {"a"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto reqs = fc.requests();
    ASSERT_EQ(reqs.size(), 2u) << k.to;
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[1].method, k.method);
    EXPECT_EQ(reqs[1].header("Authorization"), k.auth) << k.to;
    EXPECT_EQ(reqs[1].body, k.body);
  }
}

TEST(Client, ReportRetriesWithGrowingWaits) {
  FakeController fc;
  const std::string path = "/api/agent/v1/jobs/j7/result";
  fc.always("POST", path, Answer::json(502, "bad gateway"));
  quillmar::testing::FakeClock clock;
  Client c = make({fc.url()}, "tok", "", "", "", clock);
  auto done = std::async(std::launch::async, [&] {
    return c.Report(bg(), "j7", JobResult{"succeeded", json::Raw{}, "", 5});
  });
  for (size_t k = 1; k <= 10; ++k) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (clock.sleeps().size() < k && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(clock.sleeps().size(), k);
    EXPECT_EQ(fc.count("POST", path), k);
    clock.advance(30s);
  }
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "all controllers unreachable: " + fc.url() + path + ": HTTP 502");
  EXPECT_EQ(fc.count("POST", path), 10u);
  std::vector<std::chrono::nanoseconds> want;
  for (int n = 1; n <= 10; ++n) want.push_back(n * 3s);
  EXPECT_EQ(clock.sleeps(), want);

  // A refused token ends the retries at once.
  fc.always("POST", path, Answer::json(403, "no"));
  fc.clear_requests();
  auto rej = c.Report(bg(), "j7", JobResult{"succeeded", json::Raw{}, "", 5});
  ASSERT_FALSE(rej.ok());
  EXPECT_TRUE(base::is(rej.error(), ErrRejected));
  EXPECT_EQ(fc.count("POST", path), 1u);
  EXPECT_EQ(clock.sleeps().size(), 10u);

  // The context ending during a wait ends the report with the context's error.
  fc.always("POST", path, Answer::json(500, ""));
  auto ctx = bg().with_cancel();
  auto waiting = std::async(std::launch::async, [&] {
    return c.Report(ctx, "j7", JobResult{"succeeded", json::Raw{}, "", 5});
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ctx.cancel();
  auto canceled = waiting.get();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(base::is(canceled.error(), base::errc::canceled));
}

TEST(Client, ContextEndsAnExchangeAtOnce) {
  FakeController a, b;
  Answer slow = Answer::json(200, R"({"jobs":[]})");
  slow.delay = 20s;
  a.always("GET", kJobs, slow);
  Client c = make({a.url(), b.url()});
  auto ctx = bg().with_cancel();
  auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = c.Poll(ctx, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  // Ended by the cancel, not by the answer 20 s later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(b.requests().size(), 0u);
}

TEST(Client, TlsTrustAndClientCertificates) {
  FakeController open({.tls = true});
  FakeController mutual({.tls = true, .require_client_cert = true});
  open.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  mutual.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  quillmar::testing::TempDir dir;
  auto stranger = quillmar::testing::make_pki(dir);
  struct Case {
    const FakeController* server;
    std::string ca, cert, key;
    bool ok;
  };
  const auto& p = open.pki();
  const auto& m = mutual.pki();
  std::vector<Case> cases = {
      {&open, p.ca, "", "", true},
      {&open, "", "", "", false},           // the system roots do not know the test CA
      {&open, stranger.ca, "", "", false},  // only the named CA counts
      {&mutual, m.ca, m.client_cert, m.client_key, true},
      {&mutual, m.ca, "", "", false},
      {&mutual, m.ca, stranger.client_cert, stranger.client_key, false},
  };
  for (const auto& k : cases) {
    Client c = make({k.server->url()}, "tok", k.ca, k.cert, k.key);
    auto r = c.Poll(bg(), 1);
    EXPECT_EQ(r.ok(), k.ok) << k.server->url() << " ca=" << k.ca << " cert=" << k.cert << ": "
                            << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(), StartsWith("all controllers unreachable: Get"));
    }
  }
}

using quillmar::testing::ScopedEnv;

TEST(Client, ProxyFromEnvironmentExceptForLoopback) {
  FakeController proxy, fc;
  fc.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  ScopedEnv env({{"HTTPS_PROXY", proxy.url()},
                 {"https_proxy", proxy.url()},
                 {"http_proxy", proxy.url()},
                 {"HTTP_PROXY", proxy.url()},
                 {"NO_PROXY", ""},
                 {"no_proxy", ""}});
  EXPECT_TRUE(make({fc.url()}).Poll(bg(), 1).ok());
  std::string localhost = "http://localhost:" + std::to_string(fc.port());
  EXPECT_TRUE(make({localhost}).Poll(bg(), 1).ok());
  EXPECT_EQ(proxy.requests().size(), 0u);
  EXPECT_EQ(fc.count("GET", kJobs), 2u);

  auto r = make({"https://cp.example.invalid"}).Poll(bg(), 1);
  ASSERT_FALSE(r.ok());
  // The fake answers the tunnel request with 400: the request went to the proxy.
  EXPECT_THAT(r.error().message(), HasSubstr("CONNECT tunnel failed, response 400"));
}

TEST(Client, BodyCapAndShieldLists) {
  FakeController fc;
  fc.push("GET", "/api/agent/v1/shield/lists", Answer::json(200, R"( {"version":"v9"} )"));
  fc.push("GET", "/api/agent/v1/shield/lists",
          Answer::json(200, "\"" + std::string(kMaxBody + 100, 'a') + "\""));
  fc.push("POST", "/api/agent/v1/heartbeat",
          Answer::json(200, R"({"shield_lists":"v9","firewall_seq":9007199254740993})"));
  Client c = make({fc.url()});
  auto lists = c.ShieldLists(bg());
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  EXPECT_EQ(lists->text, R"({"version":"v9"})");
  auto cut = c.ShieldLists(bg());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected end of JSON input");
  auto hb = c.Heartbeat(bg(), json::Raw{R"({"agent_version":"1.0.6"})"});
  ASSERT_TRUE(hb.ok()) << hb.error().message();
  EXPECT_EQ(hb->shield_lists, "v9");
  EXPECT_EQ(hb->firewall_seq, 9007199254740993);
  EXPECT_EQ(fc.requests().back().body, R"({"agent_version":"1.0.6"})");
}

TEST(Client, ConcurrentExchangesShareTheClient) {
  FakeController fc;
  fc.always("GET", kJobs, Answer::json(200, R"({"jobs":[]})"));
  fc.always("POST", "/api/agent/v1/jobs/ack", Answer::json(200, ""));
  Client c = make({fc.url()});
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool ok = (t % 2) ? c.Ack(bg(), {"x"}).ok() : c.Poll(bg(), 1).ok();
        if (!ok) ++failures;
        if (i == 5) c.SetToken("tok" + std::to_string(t));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fc.requests().size(), 80u);
}

}  // namespace
}  // namespace quillmar::controller
