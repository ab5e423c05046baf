/*
 * Checks the download stack from the URL rules up to whole exchanges. The fixtures start a
 * loopback HTTPS server with its own certificate authority in a temporary directory; a test
 * registers paths on it, sends requests through Client or directly through Perform, and compares
 * the answer, the error text or the requests the server recorded. The loader and URL checks need
 * no server, and the time limit and cancellation run against a bare socket that stays silent.
 * Registered paths last as long as the fixture, so later steps of a test build on earlier ones.
 */
#include "fetch/fetch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "fetch/loader.h"
#include "fetch/test_https.h"
#include "testing/scoped_env.h"
#include "testing/tempdir.h"

namespace quillmar::fetch {
namespace {

using ::testing::HasSubstr;

// libcurl missing, or a library in its place that lacks its functions: an error value that says
// which, never a crash.
TEST(Loader, RefusesMissingLibraryOrFunction) {
  // The second library exists but lacks libcurl's functions, so it opens and then fails at the
  // first name of the table, global_init; that is why this symbol stands in the message.
  struct Case {
    const char* soname;
    std::string want;  // the end of the message
  } cases[] = {
      {"libquillmar-absent.so.4",
       "libquillmar-absent.so.4: cannot open shared object file: No such file or directory"},
      {"libz.so.1", "libz.so.1: undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    // Load is called directly because Lib() keeps the outcome of its first call for the whole
    // process and only knows kSoname.
    auto api = internal::Load(c.soname);
    ASSERT_FALSE(api.ok()) << c.soname;
    EXPECT_THAT(api.error().message(), ::testing::StartsWith("libcurl is not available: "));
    // Only the end is compared: the dynamic loader may print the full path of the library before
    // its name.
    EXPECT_THAT(api.error().message(), ::testing::EndsWith(c.want));
  }
}

TEST(CheckURL, RefusesAllButPlainHttps) {
  const std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  for (const std::string& url :
       {std::string("http://example.com/x"), std::string("https://user@example.com/x"),
        std::string("https://u:p@example.com/x"), std::string("https:///x"),
        std::string("https://exa mple.com/"), long_url}) {
    auto r = CheckURL(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(),
              "invalid URL " + base::quote(url) + ": an https:// URL is required");
  }
  EXPECT_TRUE(CheckURL("https://example.com/" + std::string(2048 - 20, 'a')).ok());
  // The scheme is matched whatever its case, and a port and a query are allowed.
  EXPECT_TRUE(CheckURL("HTTPS://example.com:8443/a?b=c").ok());
}

// The members are built in this order and depend on it: the server writes its CA file into dir,
// and client takes its trust from srv. On the way out the server stops before the directory goes.
class GetTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir dir;
  testing::HttpsServer srv{dir.str()};
  // Three minutes, ten redirects and any scheme on a redirect, as with the shared client, but
  // trusting the test CA.
  Client client{ClientOptions{srv.transport(), std::chrono::minutes(3), 10, false}};
  base::Context ctx = base::Context::background();
};

// A body as long as the cap passes and one byte more is an error: 1048576 bytes against 1048577.
// The message gives the cap as 1 MB.
TEST_F(GetTest, CapIsExact) {
  srv.file("/exact", std::string(1048576, 'x'));
  srv.file("/over", std::string(1048577, 'x'));
  auto ok = client.Get(ctx, srv.url("/exact"), 1048576);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 1048576u);
  auto over = client.Get(ctx, srv.url("/over"), 1048576);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "download " + srv.url("/over") + ": larger than 1 MB");
}

TEST_F(GetTest, StatusAndTransportFailures) {
  auto missing = client.Get(ctx, srv.url("/missing"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "download " + srv.url("/missing") + ": HTTP 404");

  // The error must be the one of the URL check, not a transport failure such as a refused
  // connection.
  auto bad = client.Get(ctx, "http://127.0.0.1/x", 100);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("an https:// URL is required"));

  // The system trust store does not know the test CA.
  srv.file("/a", "a");
  auto untrusted = Client(ClientOptions{}).Get(ctx, srv.url("/a"), 100);
  ASSERT_FALSE(untrusted.ok());
  // Only the start is compared, because the reason after it comes from the TLS library. The URL
  // stands there twice, once from Get and once from the transfer's own prefix.
  EXPECT_THAT(untrusted.error().message(),
              HasSubstr("download " + srv.url("/a") + ": Get \"" + srv.url("/a") + "\": "));

  auto canceled = base::Context::background().with_cancel();
  // Canceled before the call, so no request is sent; the cause must still be found under the texts
  // wrapped round it.
  canceled.cancel();
  auto c = client.Get(canceled, srv.url("/a"), 100);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::is(c.error(), base::errc::canceled));
}

TEST_F(GetTest, Redirects) {
  srv.file("/end", "done");
  // A chain: /r0 leads to /end and each higher number to the one below it, so starting at /rN
  // makes N + 1 redirects.
  srv.redirect("/r0", srv.url("/end"));
  for (int i = 1; i <= 6; ++i)
    srv.redirect("/r" + std::to_string(i), srv.url("/r" + std::to_string(i - 1)));
  srv.redirect("/to-http", "http://127.0.0.1:1/end");

  // No time limit ({} is zero), at most five redirects, and https targets only.
  Client strict(ClientOptions{srv.transport(), {}, 5, true});
  std::string body;
  auto sink = [&](std::string_view c) {
    body.append(c);
    return true;
  };
  // r4 makes five redirects, r5 six.
  auto five = strict.Do(ctx, srv.url("/r4"), sink);
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(body, "done");
  auto six = strict.Do(ctx, srv.url("/r5"), sink);
  ASSERT_FALSE(six.ok());
  // The error names the refused target, not the start: from /r5 the sixth redirect is the one from
  // /r0 to /end.
  EXPECT_EQ(six.error().message(), "Get \"" + srv.url("/end") + "\": refusing redirect");

  // This is the first redirect, well within the limit of five, so only the scheme can be the
  // reason for the refusal.
  auto http = strict.Do(ctx, srv.url("/to-http"), sink);
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().message(), "Get \"http://127.0.0.1:1/end\": refusing redirect");

  // The shared kind of client follows a redirect whatever its scheme; here the plain port is
  // closed.
  auto lax = client.Get(ctx, srv.url("/to-http"), 100);
  ASSERT_FALSE(lax.ok());
  EXPECT_THAT(lax.error().message(), ::testing::Not(HasSubstr("refusing redirect")));

  auto got = client.Get(ctx, srv.url("/r6"), 100);  // seven redirects
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "done");

  // Do leaves the status to its caller: the 404 that Get turns into an error comes back as a plain
  // response.
  auto resp = client.Do(ctx, srv.url("/nothing"), sink);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status_line, "404 Not Found");
}

// Digest in lower-case hex, computed in one go as a reference for the one Perform builds piece by
// piece. Each byte gives two digits, so 10 becomes "0a".
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  quillmar::testing::TempDir dir;
  testing::HttpsServer srv{dir.str()};
  base::Context ctx = base::Context::background();
};

TEST_F(TransferTest, RedirectsRewriteTheRequestAndTheCheckDecides) {
  // What the server must see as the second request: 301, 302 and 303 turn the POST into a GET
  // without a body, 307 and 308 repeat method and body.
  struct Case {
    int status;
    std::string method, body;  // of the request after the redirect
  };
  for (const Case& k : std::vector<Case>{{301, "GET", ""},
                                         {302, "GET", ""},
                                         {303, "GET", ""},
                                         {307, "POST", "payload"},
                                         {308, "POST", "payload"}}) {
    // Registering a path again replaces its answer, so each round gives /form the next status.
    srv.redirect("/form", srv.url("/next"), k.status);
    srv.file("/next", "landed");
    Request req{"POST", srv.url("/form"), {"X-Keep: 1", "X-Secret: s"}, "payload"};
    std::vector<Redirect> seen;
    Options opts;
    opts.check_redirect = [&](const Redirect& r, Request& next) -> base::Result<void> {
      seen.push_back(r);
      // The check may edit the request that is about to be sent: this header must be gone from the
      // second request while X-Keep still goes along.
      std::erase(next.headers, "X-Secret: s");
      return base::ok();
    };
    // The server's record grows over all rounds, so this round's two requests sit at before and
    // before + 1.
    size_t before = srv.requests().size();
    auto resp = Perform(ctx, srv.transport(), req, opts);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body, "landed");
    // Perform moves the caller's request on to the hop that gave the answer.
    EXPECT_EQ(req.url, srv.url("/next"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, k.status);
    EXPECT_EQ(seen[0].from, srv.url("/form"));
    EXPECT_EQ(seen[0].followed, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), before + 2) << k.status;
    EXPECT_EQ(reqs[before].body, "payload");
    EXPECT_EQ(reqs[before].header("X-Secret"), "s");
    EXPECT_EQ(reqs[before + 1].method, k.method) << k.status;
    EXPECT_EQ(reqs[before + 1].body, k.body) << k.status;
    EXPECT_EQ(reqs[before + 1].header("X-Keep"), "1");
    EXPECT_EQ(reqs[before + 1].header("X-Secret"), "") << k.status;
  }

  // A refusal ends the transfer with the check's error; the request stays at the hop that asked.
  Request refused{"GET", srv.url("/form"), {}, ""};
  Options opts;
  opts.check_redirect = [](const Redirect&, Request&) -> base::Result<void> {
    return base::Error("not there");
  };
  auto r = Perform(ctx, srv.transport(), refused, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not there");
  EXPECT_EQ(refused.url, srv.url("/form"));

  // Without a check the redirect is the answer.
  Request plain{"GET", srv.url("/form"), {}, ""};
  auto answer = Perform(ctx, srv.transport(), plain, Options{});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // The last round of the loop left /form answering 308.
  EXPECT_EQ(answer->status, 308);
  EXPECT_EQ(answer->status_line, "308 Permanent Redirect");
}

TEST_F(TransferTest, BodyCapSinkAndDigest) {
  std::string doc(100000, 'q');
  // One odd byte ties the content to its position, so a shifted body would not compare equal.
  doc[77] = 'x';
  srv.file("/doc", doc);
  struct Case {
    size_t max;
    bool sink, capped;
  };
  // A cap equal to the size cuts nothing. With a cap of 99999 the body is the first 99999 bytes,
  // capped is set, and the digest covers just those bytes.
  for (const Case& k : std::vector<Case>{{doc.size(), false, false},
                                         {doc.size() - 1, false, true},
                                         {doc.size(), true, false},
                                         {1000, true, true}}) {
    Request req{"GET", srv.url("/doc"), {}, ""};
    std::string sunk;
    Options opts;
    opts.max_body = k.max;
    opts.sha256 = true;
    if (k.sink) {
      opts.sink = [&](std::string_view chunk) {
        sunk.append(chunk);
        return true;
      };
    }
    auto resp = Perform(ctx, srv.transport(), req, opts);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    std::string want = doc.substr(0, k.max);
    EXPECT_EQ(k.sink ? sunk : resp->body, want) << k.max;
    // The body goes either to the sink or into the response, not to both.
    EXPECT_TRUE(k.sink ? resp->body.empty() : sunk.empty());
    EXPECT_EQ(resp->capped, k.capped) << k.max;
    EXPECT_EQ(resp->sha256, sha256_hex(want)) << k.max;
    EXPECT_FALSE(resp->body_error);
  }

  // A sink that stops ends the transfer without an error; other statuses keep their bodies out
  // when only 200 counts.
  Request req{"GET", srv.url("/doc"), {}, ""};
  int calls = 0;
  Options stop;
  // Accepts the first piece and refuses the second. libcurl by default hands over at most 16 KB at
  // a time, so 100000 bytes come in several pieces, and a count of 2 shows that nothing is
  // delivered after the refusal.
  stop.sink = [&](std::string_view) { return ++calls > 1 ? false : true; };
  auto stopped = Perform(ctx, srv.transport(), req, stop);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(calls, 2);
  Request missing{"GET", srv.url("/missing"), {}, ""};
  Options ok_only;
  ok_only.body_only_if_ok = true;
  auto none = Perform(ctx, srv.transport(), missing, ok_only);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->status_line, "404 Not Found");
  EXPECT_EQ(none->body, "");
  auto told = Perform(ctx, srv.transport(), missing, Options{});
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told->body, "404 page not found\n");
}

using quillmar::testing::ScopedEnv;

TEST_F(TransferTest, NamedRootsAreTheOnlyOnes) {
  quillmar::testing::TempDir other_dir;
  testing::HttpsServer other{other_dir.str()};
  srv.file("/a", "a");
  // The environment names the server's own CA; it must not count where a CA is named.
  ScopedEnv env({{"SSL_CERT_FILE", srv.ca_file()},
                 {"CURL_CA_BUNDLE", srv.ca_file()},
                 {"SSL_CERT_DIR", dir.str()}});
  // LoadRoots fills ca_pem while transport() sets ca_file, so the four cases try both ways of
  // naming a CA, each with the server's own and with a foreign one.
  Transport pem;
  ASSERT_TRUE(LoadRoots(pem, other.ca_file()).ok());
  Transport own_pem;
  ASSERT_TRUE(LoadRoots(own_pem, srv.ca_file()).ok());
  struct Case {
    Transport transport;
    bool ok;
  };
  for (const Case& k : std::vector<Case>{
           {other.transport(), false}, {pem, false}, {srv.transport(), true}, {own_pem, true}}) {
    Request req{"GET", srv.url("/a"), {}, ""};
    auto resp = Perform(ctx, k.transport, req, Options{});
    EXPECT_EQ(resp.ok(), k.ok) << k.transport.ca_file << (resp.ok() ? "" : resp.error().message());
  }
}

TEST_F(TransferTest, ConnectionsAreKeptWhenAsked) {
  srv.file("/a", "a");
  // Sends two requests and tells whether the server saw the same client address for both, which
  // means that one connection carried them. With a null keep each request gets a handle of its own
  // and so a new connection.
  auto peers = [&](Connections* keep) {
    for (int i = 0; i < 2; ++i) {
      Request req{"GET", srv.url("/a"), {}, ""};
      EXPECT_TRUE(Perform(ctx, srv.transport(), req, Options{}, keep).ok());
    }
    auto reqs = srv.requests();
    return reqs[reqs.size() - 1].remote_address == reqs[reqs.size() - 2].remote_address;
  };
  Connections keep;
  EXPECT_TRUE(peers(&keep));
  EXPECT_FALSE(peers(nullptr));
}

TEST(Transfer, TimeLimitAndContextEndASilentExchange) {
  // A listener that never answers: the TLS handshake waits forever.
  base::unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without accepting is enough: the kernel completes connections from the backlog, so
  // the client connects and then waits for a TLS reply.
  ASSERT_EQ(::listen(sock.get(), 8), 0);
  socklen_t len = sizeof addr;
  // The port was bound as 0, which lets the kernel choose a free one; it is read back here for the
  // URL.
  ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  using namespace std::chrono_literals;

  auto start = std::chrono::steady_clock::now();
  Request req{"GET", url, {}, ""};
  Options limited;
  limited.timeout = 300ms;
  auto timed_out = Perform(base::Context::background(), Transport{}, req, limited);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(base::is(timed_out.error(), ErrTimeout)) << timed_out.error().message();
  // The server never answers: without the limit the exchange would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto ctx = base::Context::background().with_cancel();
  start = std::chrono::steady_clock::now();
  // Declared after ctx, which it uses by reference, so it is joined before ctx goes. The delay
  // gives the transfer time to reach its wait, which the cancel then has to end.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto canceled = Perform(ctx, Transport{}, req, Options{});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(base::is(canceled.error(), base::errc::canceled)) << canceled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quillmar::fetch
