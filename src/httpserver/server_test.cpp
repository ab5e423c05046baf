/*
 * Runs real servers inside the test process and checks what comes back over unix sockets, TCP and
 * TLS: bytes, timing, connection reuse and reported errors. A test that serves fills in options
 * and a handler, listens first, starts the server on a thread of its own, talks to it as a client
 * and then stops it, expecting an empty error text. Clients are libcurl for ordinary requests,
 * plain sockets where exact bytes or closing matter, and OpenSSL where records or sessions matter.
 * Handlers run on the server's threads, so what they share with the test body is guarded by a
 * mutex or is atomic. The forwarding tests put a second server, scripted or real, behind the one
 * under test.
 */
#include "httpserver/server.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/tempdir.h"
#include "testing/test_pki.h"

namespace quillmar::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before main and so before a test starts a thread:
// curl_global_init belongs ahead of other use of libcurl. SIGPIPE is ignored because OpenSSL
// writes to its sockets without MSG_NOSIGNAL, and a write to a closed peer would otherwise end the
// whole test process.
const bool kInit = [] {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  return true;
}();

// ---- a server running on its own thread ----

// Failures the server reported through its hook.
struct Reports {
  // Guards items: the hook appends from the server's side while a test may be polling through
  // get().
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  // The returned callable keeps a pointer to this object, so Reports must outlive the server that
  // holds the hook and must not be moved. The views are copied into strings here, as they need not
  // stay valid once the hook returns.
  ErrorHook hook() {
    return [this](std::string_view msg, std::string_view err) {
      std::lock_guard lk(mu);
      items.emplace_back(msg, err);
    };
  }
  // Gives a copy taken under the lock, so a caller can loop over it while the server goes on
  // reporting.
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lk(mu);
    return items;
  }
};

// Owns a server, the context that ends it and the thread it serves on. The order of use is: listen
// on server, start(), then stop() once. Members are destroyed in reverse order, so thread_ is
// joined while the server, its context and the reports still exist; keep thread_ last and reports
// ahead of server.
class Running {
 public:
  Running(Handler h, Options o = {}) : server(std::move(h), std::move(o), reports.hook()) {}
  // Needed when a failed ASSERT leaves a test before stop(): the jthread joins when it is
  // destroyed, and without the cancel that join would wait for a serve() that nobody ends.
  ~Running() { ctx.cancel(); }

  void start() {
    // serve() holds this thread until the context ends or it fails, so its outcome can only be
    // stored for later. The listeners must be in place before this point.
    thread_ = std::jthread([this] {
      auto r = server.serve(ctx);
      std::lock_guard lk(mu_);
      result_ = r.ok() ? "" : r.error().message();
      done_ = true;
    });
  }
  // Ends serving and gives serve()'s error text ("" on success).
  std::string stop() {
    // Call it once, and after start(): a second join on the same thread throws. result_ is read
    // without the mutex because the join already orders the thread's last write before this read.
    ctx.cancel();
    thread_.join();
    return result_;
  }
  bool done() {
    std::lock_guard lk(mu_);
    return done_;
  }

  Reports reports;
  Server server;
  base::Context ctx = base::Context::background().with_cancel();

 private:
  std::mutex mu_;
  std::string result_;
  bool done_ = false;
  std::jthread thread_;
};

// ---- libcurl client ----

struct Call {
  // The host also stands for requests over a unix socket, where it ends up in the Host header but
  // is not looked up.
  std::string url = "http://localhost/";
  std::string unix_socket;
  std::string method;
  // Presence decides, not length: a body that is set makes the request a POST even when it is
  // empty, while no body leaves libcurl's default GET.
  std::optional<std::string> body;
  std::vector<std::string> headers;
  bool head = false;
  // When empty, libcurl's own default trust applies; when set, it is the sole source of trusted
  // certificates for the call.
  std::string ca_file;
  std::vector<std::string> resolve;
  // A client certificate and its key (PEM files).
  std::string cert_file, key_file;
  long tls_version = 0;  // CURLOPT_SSLVERSION
  // Opens a new connection although one could be reused. The handle's cached TLS sessions stay, so
  // the new connection may still resume one.
  bool fresh_connection = false;
};

// What one call brought back. status stays 0 when no answer came, and new_connections is 0 when
// the request went over a connection the client already had, which is how tests prove that a
// connection was kept.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
  long new_connections = 0;

  // The value of the last header with this name.
  std::string header(std::string_view name) const {
    // The search starts after the first CRLF, which skips the status line. Comparing the colon's
    // position with the name's length rules out longer names: "Content" matches the first 7
    // characters of "Content-Type", but the colon is at 12. When interim answers precede the final
    // one, head holds them all and the last match wins.
    std::string found;
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      auto end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos && strncasecmp(line.c_str(), name.data(), name.size()) == 0 &&
          colon == name.size()) {
        // The value is taken from two characters past the colon, so a colon and one space are
        // expected: in "Allow: GET, HEAD" the colon is at 5 and the value starts at 7.
        found = line.substr(colon + 2);
      }
    }
    return found;
  }
};

// Wraps one libcurl handle, for one thread at a time. Connections and TLS sessions live in the
// handle, so calls on the same Client can reuse them, while a new Client starts with none.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }

  Reply perform(const Call& c) {
    Reply r;
    // Drops the options of the previous call, so that its body, method or certificate cannot leak
    // into this one. Open connections and cached TLS sessions survive a reset, which the tests for
    // reuse and resumption depend on.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.url.c_str());
    if (!c.unix_socket.empty())
      curl_easy_setopt(h_, CURLOPT_UNIX_SOCKET_PATH, c.unix_socket.c_str());
    if (c.body) {
      // libcurl keeps this pointer instead of copying the data, so the body has to live until
      // curl_easy_perform returns; c does. The explicit size lets the body hold zero bytes.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(c.body->size()));
    }
    if (!c.method.empty()) curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.head) curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    curl_slist* headers = nullptr;
    // curl_slist_append returns the head of the list, hence the assignment in the loop. With no
    // headers the list stays null, which libcurl takes as no extra headers. It reads both lists
    // during the transfer, so they are freed after it.
    for (const auto& h : c.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_slist* resolve = nullptr;
    for (const auto& e : c.resolve) resolve = curl_slist_append(resolve, e.c_str());
    curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve);
    if (!c.ca_file.empty()) {
      curl_easy_setopt(h_, CURLOPT_CAINFO, c.ca_file.c_str());
      // Without this, certificates from the system's directory could vouch for the server as well,
      // and a test that expects verification to fail would depend on the machine.
      curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    }
    if (!c.cert_file.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT, c.cert_file.c_str());
      curl_easy_setopt(h_, CURLOPT_SSLKEY, c.key_file.c_str());
    }
    if (c.tls_version != 0) curl_easy_setopt(h_, CURLOPT_SSLVERSION, c.tls_version);
    if (c.fresh_connection) curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, 1L);
    // A server that hangs turns into a failed call after 20 s instead of blocking the test run.
    // Tests that measure a limit must stay below this.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    // Uses the same collector as the body, so r.head holds the status line and header lines with
    // their CRLFs, the form Reply::header() searches.
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.head);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return r;
  }

 private:
  // libcurl calls this for each piece and aborts the transfer when the returned count differs from
  // what it passed in, so the full size must be returned.
  static size_t append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
};

Reply fetch(const Call& c) {
  // The temporary Client is destroyed before the reply is returned, so its connection is closed
  // and does not stay behind as an idle one that counts against a limit.
  return Client().perform(c);
}

Call to_url(const std::string& url) {
  Call c;
  c.url = url;
  return c;
}

// A call to path over the unix socket sock.
Call on_unix(const std::string& sock, const std::string& path = "/") {
  Call c;
  c.url = "http://localhost" + path;
  c.unix_socket = sock;
  return c;
}

// ---- raw sockets ----

int connect_unix(const std::string& path) {
  // The caller owns the descriptor. A result of -1 is also used as evidence: after shutdown it
  // shows that nobody listens at the path any more. A path longer than sun_path is cut short by
  // snprintf, not refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take part of the data. It gives up without a word on an error, since
// several tests go on writing after the server has answered and closed; what was received then
// decides the test.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// Reads until the peer closes (true) or the limit passes (false).
bool read_until_close(int fd, std::string& out, std::chrono::milliseconds limit) {
  // The end is fixed once, so a peer that keeps sending cannot stretch the limit. out keeps what
  // arrived even when the result is false, and callers use that to look at a connection that is
  // meant to stay open.
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Nothing came or a signal interrupted the wait; either way the loop works out the remaining
    // time again and ends when it is used up.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error such as a reset counts as closed too, so tests that care how the stream ended also
    // check the bytes in out.
    if (n <= 0) return true;
    out.append(buf, size_t(n));
  }
}

// ---- certificates ----

struct Pem {
  std::string cert, key;
};

// Takes over the BIO and frees it. The text has to be copied first, because data points into the
// BIO's own memory.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, size_t(n));
  BIO_free(b);
  return s;
}

// A self-signed P-256 certificate for one DNS name.
Pem make_cert(const std::string& dns) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 numbers its versions from zero, so 2 means version 3, the one that may carry the
  // extensions added below.
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  // Certificates made here share no serial number within a run, so two made for the same name
  // still differ in issuer and serial.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, and the signature below is made with the certificate's
  // own key. A client can therefore trust it by being given this very certificate as its CA file.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients match the host against the alternative name, here for example "DNS:a.test", rather
  // than the common name. CA:TRUE marks the certificate as one that may act as the issuer, here
  // its own.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + dns},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the name, dates, key and extensions; a change
  // after this line would make the certificate invalid.
  X509_sign(x, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return {bio_text(c), bio_text(k)};
}

// A TLS handshake with OpenSSL limited to [min, max]; true when it succeeded.
bool handshake(int port, int min_version, int max_version, const std::string& sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // At OpenSSL's usual security levels the client itself would not offer TLS 1.0 or 1.1. Lowering
  // the level here makes sure that a refusal comes from the server, which is what the test asks
  // about.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL* ssl = SSL_new(ctx);
  int fd = connect_tcp(port);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  bool ok = SSL_connect(ssl) == 1;
  // Closing is for an established session; calling SSL_shutdown after a failed handshake is an
  // error in itself.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // A failed handshake leaves entries in this thread's OpenSSL error queue, and SSL_get_error in a
  // later test would look at them.
  ERR_clear_error();
  return ok;
}

// Reads one answer (Content-Length framed) over TLS: its body, or "" when the stream ends first.
std::string tls_answer(SSL* ssl) {
  // While the end of the head is unknown, the loop reads on; afterwards it reads until head and
  // body are complete. Bytes beyond that are dropped, so the next answer must not share an
  // SSL_read with this one. As SSL_read hands out data from one record at most, answers sent in
  // records of their own stay apart.
  std::string got;
  char buf[65536];
  size_t head_end = std::string::npos, length = 0;
  while (head_end == std::string::npos || got.size() < head_end + length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, size_t(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != got.npos) {
      head_end += 4;
      auto at = got.find("Content-Length: ");
      // The comparison keeps text inside the body that looks like the header from being taken for
      // it. An answer without a length gives "" too, as its end could not be found.
      if (at == std::string::npos || at > head_end) return "";
      // The header name with its colon and space is 16 characters long, and stoul stops at the CR
      // after the digits.
      length = std::stoul(got.substr(at + 16));
    }
  }
  return got.substr(head_end, length);
}

Response text(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// ---- tests ----

// Everything a handler sees of a request, and what a response can carry, on both transports.
TEST(Server, RoundTripOnUnixSocketAndTcp) {
  testing::TempDir dir;
  Running srv([](const base::Context&, const Request& r) {
    // The handler writes each thing it sees into the body, separated by newlines, so the client
    // can check the handler's view by comparing text. Asking for "x-TOKEN" when the client sends
    // "X-Token" shows that names match in any case, and "absent" gives an empty string.
    std::string seen = r.method + "\n" + r.target + "\n" + r.path + "\n" + r.query + "\n" +
                       std::to_string(r.version) + "\n" + r.header("x-TOKEN") + "|" +
                       r.header("absent") + "\n" + r.body + "\n" + r.remote_address + "\n" +
                       (r.peer ? std::to_string(r.peer->uid) + "," + std::to_string(r.peer->gid) +
                                     "," + std::to_string(r.peer->pid)
                               : "none") +
                       "\n" + (r.tls ? "tls" : "plain");
    // The X-Bad value tries to smuggle in a second header line. The client must see CR and LF as
    // two spaces, "a  Injected: yes", and no header named Injected.
    return Response{422,
                    {{"Content-Type", "application/json"},
                     {"Allow", "GET, HEAD"},
                     {"X-Bad", "a\r\nInjected: yes"}},
                    seen};
  });
  std::string sock = dir.sub("api.sock");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  // Port 0 lets the system pick a free port, which the call returns, so test runs do not collide.
  auto port = srv.server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().message();
  srv.start();

  // The client is in this same process, so the credentials that the server reads from the unix
  // socket must be our own ids.
  std::string cred =
      std::to_string(getuid()) + "," + std::to_string(getgid()) + "," + std::to_string(getpid());
  struct Case {
    std::string name;
    Call call;
    std::string remote_prefix;
    std::string peer;
  } cases[] = {
      {"unix", on_unix(sock, "/v1/a%20b?x=%41&y"), "", cred},
      {"tcp", to_url("http://127.0.0.1:" + std::to_string(*port) + "/v1/a%20b?x=%41&y"),
       "127.0.0.1:", "none"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // Setting a body makes this a POST, which is the method expected at the start of the echoed
    // text.
    c.call.body = "payload bytes";
    c.call.headers = {"X-Token: secret", "Content-Type: application/json"};
    Reply r = client.perform(c.call);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_EQ(r.header("X-Bad"), "a  Injected: yes");
    EXPECT_EQ(r.header("Injected"), "");
    EXPECT_FALSE(r.header("Date").empty());
    // The target arrives as sent, while the path is decoded ("%20" becomes a space) and the query
    // is left encoded ("x=%41&y"). 11 stands for HTTP/1.1. Over TCP the address ends in a port
    // that is not known beforehand, so the text is checked from both ends around it.
    EXPECT_TRUE(
        r.body.starts_with("POST\n/v1/a%20b?x=%41&y\n/v1/a b\nx=%41&y\n11\nsecret|\n"
                           "payload bytes\n" +
                           c.remote_prefix))
        << r.body;
    EXPECT_TRUE(r.body.ends_with("\n" + c.peer + "\nplain")) << r.body;

    // HEAD: the length of the body that GET would get, and no body. The connection is reused.
    Call head = c.call;
    head.body.reset();
    head.head = true;
    Reply h = client.perform(head);
    ASSERT_EQ(h.code, CURLE_OK) << curl_easy_strerror(h.code);
    EXPECT_EQ(h.status, 422);
    EXPECT_EQ(h.body, "");
    // Zero new connections also matters for the length below: the client's port is part of the
    // echoed text and stays the same on a kept connection. The lengths then differ by the 13 bytes
    // of "payload bytes", since "HEAD" and "POST" are equally long.
    EXPECT_EQ(h.new_connections, 0);
    // The same text but for "HEAD" in place of "POST" and no request body.
    EXPECT_EQ(h.header("Content-Length"), std::to_string(r.body.size() - 13));
  }
  EXPECT_EQ(srv.stop(), "");
}

// Requests written by hand: decoding, pipelining and the answers to broken requests.
TEST(Server, RawRequests) {
  testing::TempDir dir;
  Options o;
  // Low enough that a 5000 byte field passes it alone, and that a 2500 byte target with a 2500
  // byte field passes it together though neither does by itself.
  o.max_header_bytes = 4096;
  Running srv(
      [](const base::Context&, const Request& r) { return text(200, r.path + "|" + r.query); }, o);
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  // The server has to end each of these connections itself, because the request asks for it, is
  // HTTP/1.0 or is broken; that lets the test read to the end. In the first case the scheme and
  // host of the target are dropped and "%2F" is decoded to "/". "%zz" and a chunk size of "zz" are
  // not hexadecimal and give 400.
  struct Case {
    std::string send;
    std::vector<std::string> want;  // in this order in what comes back
  } cases[] = {
      {"GET http://example.com/p%2Fq?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "\r\n\r\n/p/q|a=b"}},
      {"GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       {"HTTP/1.1 200 OK", "/one|", "HTTP/1.1 200 OK", "Connection: close", "/two|"}},
      {"GET /x HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK", "/x|"}},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 400 Bad Request", "400 Bad Request"}},
      {"NOT A REQUEST\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      // Request line and fields each under the limit, together over it, all in one write.
      {"GET /" + std::string(2500, 'p') +
           " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2500, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"HTTP/1.1 400 Bad Request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send.substr(0, 60));
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0);
    send_all(fd, c.send);
    std::string got;
    EXPECT_TRUE(read_until_close(fd, got, 5s)) << "connection left open";
    ::close(fd);
    // Each search starts where the previous match ended. That makes the order count, and a text
    // listed twice, such as the status line of two pipelined requests, must be there twice.
    size_t pos = 0;
    for (const auto& w : c.want) {
      auto at = got.find(w, pos);
      ASSERT_NE(at, std::string::npos) << "want " << w << " in " << got;
      pos = at + w.size();
    }
  }
  EXPECT_EQ(srv.stop(), "");
}

// A body over the cap: the caller's answer (with the body cut at the cap), or 413.
TEST(Server, BodyOverTheCap) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool custom;
    // No cap is set in this test, so the default applies, and the numbers pin it: 16 << 20 is
    // 16777216 bytes. A body of exactly that size reaches the handler, while 20 << 20, or 20971520
    // bytes, does not.
    size_t body_size;
    long status;
    std::string body;
  } cases[] = {
      {"custom answer", true, 20 << 20, 400, "{\"ok\":false,\"seen\":16777216}\n"},
      {"default answer", false, 20 << 20, 413, "413 Request Entity Too Large"},
      {"exactly the cap", true, 16 << 20, 200, "16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.custom) {
      // Takes the handler's place for a body over the cap. The request it gets holds the first
      // 16777216 bytes, which the answer reports as "seen".
      o.on_body_too_large = [](const base::Context&, const Request& r) {
        return Response{400,
                        {{"Content-Type", "application/json"}},
                        "{\"ok\":false,\"seen\":" + std::to_string(r.body.size()) + "}\n"};
      };
    }
    Running srv([](const base::Context&,
                   const Request& r) { return text(200, std::to_string(r.body.size())); },
                o);
    std::string sock = dir.sub(c.name + ".sock");
    ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
    srv.start();
    Call call = on_unix(sock, "/v1/exec");
    call.body = std::string(c.body_size, 'x');
    Reply r = fetch(call);
    // The client must get a complete answer and not a broken connection, even when its body was
    // larger than the server accepts.
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(srv.stop(), "");
  }
}

// The header limit covers the whole header block however slowly it trickles in; the idle limit
// covers the wait for the next request.
TEST(Server, TimeLimitsCloseConnections) {
  testing::TempDir dir;
  Options o;
  o.header_timeout = 400ms;
  o.idle_timeout = 1500ms;
  Running srv([](const base::Context&, const Request&) { return text(200, "hi"); }, o);
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  struct Case {
    std::string name;
    std::string first;  // sent at once
    bool trickle;       // then a header byte every 100 ms
    // The bounds tell the two limits apart: 300 to 1200 ms fits the 400 ms header limit but not
    // the 1500 ms idle limit, and 1300 to 3000 ms the other way round. The margins allow for a
    // slow machine.
    std::chrono::milliseconds min, max;
  } cases[] = {
      {"silent", "", false, 300ms, 1200ms},
      {"trickling header", "GET / HTTP/1.1\r\n", true, 300ms, 1200ms},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, 1300ms, 3000ms},
      // The shorter header limit takes over from the idle limit the answer set.
      {"trickling header after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n",
       true, 300ms, 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    send_all(fd, c.first);
    std::string got;
    bool closed = false;
    if (c.trickle) {
      // A byte arrives about every 100 ms, well inside the 400 ms limit. If each byte restarted
      // the timer, the connection would stay open until the 5 s guard and the case would fail.
      while (!closed && Clock::now() - start < 5s) {
        send_all(fd, "X");
        closed = read_until_close(fd, got, 100ms);
      }
    } else {
      closed = read_until_close(fd, got, 5s);
    }
    auto took = Clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    // Matches both cases whose first request is complete. They must have been answered before the
    // limit closed them, which shows the time ran out while waiting for the following request.
    if (c.name.ends_with("after an answer")) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    }
  }
  EXPECT_EQ(srv.stop(), "");
}

// At the connection limit a new connection waits while every open one has a request in
// progress, and takes the place of one that then falls idle.
TEST(Server, ConnectionLimitQueuesBehindBusyAndClosesIdle) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  // Counts the requests that have entered the waiting part of the handler. It is guarded by mu, as
  // is released.
  int inside = 0;
  auto release = [&](const std::string& path) {
    std::lock_guard lk(mu);
    released.insert(path);
    cv.notify_all();
  };
  Options o;
  o.max_connections = 2;
  Running srv(
      [&](const base::Context&, const Request& req) {
        // "/fast" returns at once, so whatever delays it must have happened before the handler was
        // called.
        if (req.path != "/fast") {
          std::unique_lock lk(mu);
          ++inside;
          cv.notify_all();
          // The 10 s bound lets the handler threads end when an assertion fails before release()
          // is called; otherwise stopping the server would wait on them.
          cv.wait_for(lk, 10s, [&] { return released.count(req.path) > 0; });
        }
        return text(200, req.path);
      },
      o);
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  int a = connect_unix(sock), b = connect_unix(sock);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // a stays open after its answer, b asks to be closed.
  send_all(a, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  send_all(b, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    std::unique_lock lk(mu);
    // Both places must be taken by running requests before the third client connects. With one of
    // them still idle, the server could close that one and the third request would be served at
    // once.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inside == 2; }));
  }
  std::atomic<bool> done{false};
  Reply c;
  // fetch blocks until it is answered, so it needs a thread of its own. c is read after the join;
  // while the thread runs, the test looks at the atomic done instead.
  std::jthread third([&] {
    c = fetch(on_unix(sock, "/fast"));
    done = true;
  });
  // Gives the server time to do the wrong thing: if it accepted past the limit, "/fast" would be
  // answered long before this ends.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "served past the limit";
  // a is answered and kept alive: the waiting connection takes its place.
  release("/a");
  third.join();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "/fast");
  release("/b");
  // a is closed to make room and b because it asked for that. Both must have received their
  // complete status line first, so making room did not cost a its answer.
  for (int fd : {a, b}) {
    std::string got;
    EXPECT_TRUE(read_until_close(fd, got, 5s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    ::close(fd);
  }
  EXPECT_EQ(srv.stop(), "");
}

// At the connection limit a connection is closed to make room only when no request is on its
// way: not one whose request has come (read or not), nor one that connected a moment ago and is
// about to write it, as a web server writes to its upstream right after connecting. Connections
// that stay silent still make room once that moment has passed.
TEST(Server, ConnectionLimitClosesNoRequestOnItsWay) {
  testing::TempDir dir;
  Options o;
  o.max_connections = 4;
  // Silent connections are not ended by their time limit within this test.
  o.header_timeout = 20s;
  Running srv(
      [](const base::Context&, const Request& req) {
        // Keeps requests in progress long enough for the 40 connections to pile up against the
        // limit of 4.
        std::this_thread::sleep_for(5ms);
        return text(200, req.path);
      },
      o);
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();

  // Bursts of ten times the limit, each connection asking once (HTTP/1.0, as a web server asks
  // its upstream) right after connecting or a moment later. Every request is answered.
  for (auto delay : {0ms, 20ms}) {
    SCOPED_TRACE(fmt::format("request written {}ms after connecting", delay.count()));
    constexpr int kBurst = 40;
    // The number in the path comes back as the body, so an answer that reached the wrong
    // connection would be noticed.
    auto ask = [](int i) { return fmt::format("GET /{} HTTP/1.0\r\n\r\n", i); };
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
      int fd = connect_unix(sock);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
      // With no delay each request follows its own connect. Otherwise all 40 connections are
      // opened first and written to 20 ms later, so that accepted ones are silent for a moment
      // while others queue behind them.
      if (delay == 0ms) send_all(fd, ask(i));
    }
    if (delay > 0ms) {
      std::this_thread::sleep_for(delay);
      for (int i = 0; i < kBurst; ++i) send_all(fds[i], ask(i));
    }
    int answered = 0;
    std::string unanswered;
    // Reading one after the other is enough, since answers for later connections wait in their
    // socket buffers meanwhile.
    for (int i = 0; i < kBurst; ++i) {
      std::string got;
      EXPECT_TRUE(read_until_close(fds[i], got, 10s)) << i;
      ::close(fds[i]);
      // The blank line in front of the path makes the match exact: the answer for /11 does not end
      // in "\r\n\r\n/1".
      if (got.starts_with("HTTP/1.0 200 OK") && got.ends_with(fmt::format("\r\n\r\n/{}", i))) {
        ++answered;
      } else {
        // Collects what came instead, possibly nothing, so a failure names the connections
        // affected and not just their number.
        unanswered += fmt::format(" /{}: {:?}", i, got);
      }
    }
    EXPECT_EQ(answered, kBurst) << unanswered;
  }

  // Connections that never write: a request behind many of them is answered long before their
  // time limit, as the silent ones make room.
  std::vector<int> silent;
  // Forty connections that send nothing are queued ahead of the request, ten times what the server
  // may hold at once.
  for (int i = 0; i < 40; ++i) {
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  auto t0 = Clock::now();
  Reply r = fetch(on_unix(sock, "/after"));
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/after");
  // Far below the 20 s header limit, so an answer in this time shows that silent connections were
  // closed to make room rather than timed out.
  EXPECT_LT(took, 6s);
  size_t closed = 0;
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // A readable socket on which recv gives 0 bytes has been closed by the server. Connections it
    // still holds, or has not accepted yet, are not readable and are not counted.
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  // At most 4 can still be held by the server, so at least 40 - 4 = 36 must have been closed.
  EXPECT_GE(closed, silent.size() - o.max_connections);
  EXPECT_EQ(srv.stop(), "");
}

// Each handler waits inside until a second one has entered. If requests were handled one at a
// time, the first would wait its full 10 s and answer 500, and the second could not help it.
TEST(Server, SlowRequestsRunConcurrently) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Running srv([&](const base::Context&, const Request&) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    bool both = cv.wait_for(lk, 10s, [&] { return inside >= 2; });
    return text(both ? 200 : 500, "");
  });
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  // The threads are joined at the end of the inner block, so both replies are complete when they
  // are compared.
  Reply a, b;
  {
    std::jthread t1([&] { a = fetch(on_unix(sock)); });
    std::jthread t2([&] { b = fetch(on_unix(sock)); });
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(srv.stop(), "");
}

// A handler's exception closes its own connection without an answer; others are untouched.
TEST(Server, HandlerExceptionClosesOnlyItsConnection) {
  testing::TempDir dir;
  Running srv([](const base::Context&, const Request& r) -> Response {
    // Two ways for a handler to fail: it throws, or it returns a status that is not a valid HTTP
    // code. The server is expected to treat them alike.
    if (r.path == "/boom") throw std::runtime_error("boom");
    if (r.path == "/bad-status") return Response{42, {}, ""};
    return text(200, "fine");
  });
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  // Holds a connection open across the two failures. Its request afterwards must need no new
  // connection, which shows that it was not closed along with the failing ones.
  Client kept;
  EXPECT_EQ(kept.perform(on_unix(sock)).status, 200);
  for (std::string path : {"/boom", "/bad-status"}) {
    Reply r = fetch(on_unix(sock, path));
    // libcurl's code for a connection closed without a single byte of answer.
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << path;
  }
  Reply again = kept.perform(on_unix(sock));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "fine");
  EXPECT_EQ(again.new_connections, 0);
  EXPECT_EQ(srv.stop(), "");
  // Read after stop(). The failing requests were sent one after the other, so the order of the
  // reports is fixed and can be compared by index.
  auto reports = srv.reports.get();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0],
            (std::pair<std::string, std::string>{"http: handler failed on GET /boom", "boom"}));
  EXPECT_EQ(reports[1], (std::pair<std::string, std::string>{
                            "http: handler failed on GET /bad-status", "invalid status code 42"}));
}

// A client that goes away ends its request's context.
TEST(Server, ClientGoneEndsTheRequestContext) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::optional<std::string> ended;
  Running srv([&](const base::Context& ctx, const Request&) {
    {
      std::lock_guard lk(mu);
      entered = true;
    }
    cv.notify_all();
    // True after the full time, false when the context ended first. The 20 s are longer than the
    // test waits, so a result in time means the context was ended.
    bool slept = ctx.sleep_for(20s);
    std::lock_guard lk(mu);
    ended = slept ? "slept" : ctx.err()->message();
    cv.notify_all();
    return text(200, "");
  });
  std::string sock = dir.sub("s");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();
  int fd = connect_unix(sock);
  send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::unique_lock lk(mu);
  // The request has to be inside the handler before the client closes, as otherwise there might be
  // no request whose context could end. The lock is given up while waiting, which lets the handler
  // record its progress.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  ::close(fd);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return ended.has_value(); }));
  // The handler sees the disconnect as an ordinary cancellation.
  EXPECT_EQ(*ended, "context canceled");
  lk.unlock();
  EXPECT_EQ(srv.stop(), "");
}

// Shutdown closes idle connections at once, lets a running request finish within the grace,
// and after the grace ends the contexts of the requests still running.
TEST(Server, ShutdownGrace) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool honours_context;  // the handler waits for its context, else it sleeps 300 ms
    CURLcode code;
    long status;
  } cases[] = {
      {"finishes within the grace", false, CURLE_OK, 200},
      {"outlives the grace", true, CURLE_GOT_NOTHING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    std::string ended;
    Options o;
    // In the first case the 300 ms handler fits well into 3 s. In the second it would sleep 30 s,
    // so the 500 ms grace has to run out.
    o.shutdown_grace = c.honours_context ? 500ms : 3s;
    Running srv(
        [&](const base::Context& ctx, const Request& r) {
          if (r.path == "/quick") return text(200, "");
          {
            std::lock_guard lk(mu);
            entered = true;
          }
          cv.notify_all();
          if (c.honours_context) {
            ctx.sleep_for(30s);
          } else {
            std::this_thread::sleep_for(300ms);
          }
          std::lock_guard lk(mu);
          // Recorded just before returning: a request that finishes within the grace must not have
          // had its context ended.
          ended = ctx.done() ? ctx.err()->message() : "running";
          return text(200, "done");
        },
        o);
    std::string sock = dir.sub(c.name);
    ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
    srv.start();

    // Once "/quick" is answered, this connection waits for a next request and counts as idle when
    // the shutdown begins.
    int idle = connect_unix(sock);
    send_all(idle, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    Reply slow;
    std::jthread client([&] { slow = fetch(on_unix(sock, "/slow")); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
    }
    auto start = Clock::now();
    // Begins the shutdown without joining the thread, so the test can watch what happens
    // meanwhile. stop() below cancels again and then waits for serve() to return.
    srv.ctx.cancel();
    std::string got;
    // 250 ms is less than both the handler's 300 ms and the 500 ms grace, so the idle connection
    // must be closed without waiting for the running request.
    EXPECT_TRUE(read_until_close(idle, got, 250ms)) << "idle connection left open";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    ::close(idle);
    client.join();
    EXPECT_EQ(srv.stop(), "");
    auto took = Clock::now() - start;
    // Also below the 3 s grace of the first case: the server has to stop once the last request is
    // done and not sit out the grace. In the second case it rules out the 30 s sleep.
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(slow.code, c.code) << curl_easy_strerror(slow.code);
    EXPECT_EQ(slow.status, c.status);
    if (c.status == 200) {
      // An answer given during shutdown must tell the client not to send another request on this
      // connection.
      EXPECT_EQ(slow.header("Connection"), "close");
    }
    EXPECT_EQ(ended, c.honours_context ? "context canceled" : "running");
    EXPECT_EQ(connect_unix(sock), -1) << "still accepting";
  }
}

// ---- passing requests on ----

// An upstream on a unix socket that answers each request with the bytes scripted for its path
// ("/echo" switches protocols and then echoes; "/slow" sends its second half once released).
class Scripted {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. One thread accepts, and each accepted connection gets a thread that runs serve().
  explicit Scripted(std::string sock) : path(std::move(sock)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // accept4 would block without noticing a stop request, so the thread waits at most 50 ms
        // at a time and checks the token in between.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu);
        ++accepted;
        conns_.emplace_back([this, c](std::stop_token st) { serve(st, c); });
      }
    });
  }
  ~Scripted() {
    // The accepting thread is joined first, so that conns_ no longer grows. The connection threads
    // are then told to stop together before clear() joins them. Waiting for release and the echo
    // loop do not watch the token, so a test must have ended both by now.
    thread_.request_stop();
    thread_.join();
    for (auto& t : conns_) t.request_stop();
    conns_.clear();
    ::close(fd_);
  }

  std::string path;
  // Keyed by the target without its query. It is filled before the first request, as the
  // connection threads look answers up in it.
  std::map<std::string, std::string> replies;
  std::mutex mu;
  int accepted = 0;
  // Requests in the order they were read, head and body together. Hold mu to read this or
  // accepted.
  std::vector<std::string> seen;
  // Works once: a promise gives out its future a single time, so "/slow" can be requested once per
  // object.
  std::promise<void> release;

 private:
  // Reads into buf until it holds n bytes; false at the end of the stream or on stop.
  static bool fill(std::stop_token& st, int c, std::string& buf, size_t n) {
    // May read more than n bytes; the surplus stays in buf and serves as the start of the next
    // request. The 50 ms waits are there so that a stop request is noticed.
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (st.stop_requested()) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      char b[4096];
      ssize_t got = ::recv(c, b, sizeof b, 0);
      if (got <= 0) return false;
      buf.append(b, size_t(got));
    }
    return true;
  }

  void serve(std::stop_token st, int c) {
    std::string buf;
    while (true) {
      size_t end;
      // Asking for one byte more than is there forces another read each round, after which the end
      // of the head is searched for again.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(st, c, buf, buf.size() + 1)) return (void)::close(c);
      }
      std::string head = buf.substr(0, end + 4);
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      if (!fill(st, c, buf, end + 4 + length)) return (void)::close(c);
      // Exactly one request is cut from the front of buf, and whatever follows is kept for the
      // next round. For a body of "abc", the cut is at the head's end plus 3.
      const std::string req = buf.substr(0, end + 4 + length);
      buf.erase(0, end + 4 + length);
      // Takes the text between the first space and the next space or question mark: "POST
      // /chunked?q=1 HTTP/1.1" gives "/chunked". A path without a scripted answer finds an empty
      // string, and nothing is sent.
      const size_t from = head.find(' ') + 1;
      const std::string target = head.substr(from, head.find_first_of(" ?", from) - from);
      std::string reply;
      {
        std::lock_guard lk(mu);
        seen.push_back(req);
        reply = replies[target];
      }
      if (target == "/slow") {
        // The "|" in the script marks the pause. What precedes it goes out now, and the rest goes
        // out through the ordinary send below once the test has set release.
        send_all(c, reply.substr(0, reply.find('|')));
        release.get_future().wait();
        reply = reply.substr(reply.find('|') + 1);
      }
      send_all(c, reply);
      if (target == "/echo") {
        char b[4096];
        // Echoes what arrives from now on until the peer closes. Bytes that were read together
        // with the request are still in buf and are not sent back.
        for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;) send_all(c, std::string_view(b, n));
      }
      // "/eof" has no length, so closing is what ends its body. "/drop" is complete but closes
      // without announcing it, which leaves the server with a kept connection that is already
      // dead.
      if (reply.find("Connection: close") != std::string::npos || target == "/eof" ||
          target == "/echo" || target == "/drop") {
        return (void)::close(c);
      }
    }
  }

  int fd_;
  std::jthread thread_;
  std::vector<std::jthread> conns_;
};

// Covers the path from the dispatch hook to an upstream and back, first with requests whose bytes
// are compared, then connection reuse, streaming and upgrades. The scripted upstream is declared
// before the server, so it is destroyed after it.
TEST(Server, ForwardRelaysAnswersAsTheyCome) {
  testing::TempDir dir;
  Scripted up(dir.sub("up.sock"));
  // The scripts cover the ways a body can end: by length, by chunks, by closing or by having none.
  // "/len" adds headers that concern one connection alone, among them X-Drop, which its Connection
  // header names. "/early" sends an interim answer first, and "/bad" has a status that is not a
  // number.
  up.replies = {
      {"/len",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\nConnection: keep-alive, "
       "X-Drop\r\nX-Drop: 1\r\nX-Keep: 2\r\nX-Frame-Options: DENY\r\n\r\nhello"},
      {"/chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n"},
      {"/eof", "HTTP/1.1 200 OK\r\n\r\nuntil the end"},
      {"/drop", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndrop"},
      {"/early", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
      {"/bad", "HTTP/1.1 2x0 What\r\n\r\n"},
      {"/slow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nfirst\r\n|6\r\nsecond\r\n0\r\n\r\n"},
      {"/echo", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"},
  };
  auto upstream = Upstream::Make(up.path);
  ASSERT_TRUE(upstream.ok());
  // Nobody listens at this path. Making the upstream succeeds all the same, so the failure has to
  // show when a request is passed on.
  auto dead = Upstream::Make(dir.sub("nobody.sock"));
  ASSERT_TRUE(dead.ok());
  Options o;
  // The hook has three outcomes: an answer given at once, std::monostate to let the normal handler
  // run, or a Forward that describes the request to send upstream.
  o.dispatch = [&](const Request& req) -> Outcome {
    if (req.path == "/answer") return text(200, "at once");
    if (req.path == "/handler") return std::monostate{};
    Forward f;
    f.upstream = req.path == "/dead" ? *dead : *upstream;
    f.method = req.method;
    f.target = req.target;
    // These replace the client's headers; its "Host: x" is not passed on. The name with a line
    // break must be left out altogether, and the line break in the value becomes two spaces.
    f.headers = {{"Host", "up"}, {"X-Bad\r\nName", "x"}, {"X-Value", "a\r\nb"}};
    if (req.path == "/echo") f.headers.emplace_back("Connection", "Upgrade");
    f.body = req.body;
    // first is written directly after the status line, replace swaps the value of a header the
    // upstream sent, and failed is the answer used when the upstream cannot be reached or its
    // answer cannot be read.
    f.first = {{"X-First", "1"}};
    f.replace = {{"X-Frame-Options", "SAMEORIGIN"}};
    f.failed = text(502, "upstream down");
    f.upgrade = req.path == "/echo";
    return f;
  };
  Running srv([](const base::Context&, const Request&) { return text(200, "from the handler"); },
              o);
  const std::string sock = dir.sub("front.sock");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();

  // An answer without a length is passed to an HTTP/1.1 client in chunks: "until the end" is 13
  // bytes, hence the "d". An HTTP/1.0 client gets the plain bytes and a close instead. The HEAD
  // request keeps the length of 5 without a body, and the 103 is swallowed.
  struct Case {
    std::string send;
    std::vector<std::string> want;  // in this order in what comes back
    std::vector<std::string> never;
  } cases[] = {
      {"GET /len HTTP/1.1\r\nHost: x\r\n\r\nHEAD /len HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Length: 5\r\nX-Keep: 2\r\nX-Frame-Options: "
        "SAMEORIGIN\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Connection: close\r\n\r\n"},
       {"Keep-Alive", "X-Drop", "DENY", "hellohello"}},
      {"POST /chunked?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       {"HTTP/1.1 201 Created\r\n", "Transfer-Encoding: chunked\r\n", "\r\n\r\n", "hello", "\r\n",
        " world", "0\r\n\r\n"},
       {}},
      {"GET /eof HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked", "d\r\nuntil the end\r\n0\r\n\r\n"},
       {}},
      {"GET /eof HTTP/1.0\r\n\r\n",
       {"HTTP/1.1 200 OK", "Connection: close\r\n\r\nuntil the end"},
       {"chunked"}},
      {"GET /early HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"103", "Link", "chunked"}},
      {"GET /dead HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 502 Bad Gateway", "upstream down"},
       {}},
      {"GET /bad HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 502 Bad Gateway", "upstream down"},
       {}},
      {"GET /answer HTTP/1.1\r\nHost: x\r\n\r\nGET /handler HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       {"at once", "from the handler"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send.substr(0, 40));
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0);
    send_all(fd, c.send);
    std::string got;
    EXPECT_TRUE(read_until_close(fd, got, 5s)) << "connection left open";
    ::close(fd);
    size_t pos = 0;
    for (const auto& w : c.want) {
      auto at = got.find(w, pos);
      ASSERT_NE(at, std::string::npos) << "want " << w << " in " << got;
      pos = at + w.size();
    }
    // Looks through everything received, unlike the ordered search above: a header that should
    // have been dropped must not turn up in either of two pipelined answers.
    for (const auto& n : c.never) EXPECT_EQ(got.find(n), std::string::npos) << n << " in " << got;
  }
  {
    std::lock_guard lk(up.mu);
    ASSERT_GE(up.seen.size(), 3u);
    // What went upstream: the headers as given (cleaned), the body with its length.
    EXPECT_EQ(up.seen[0], "GET /len HTTP/1.1\r\nHost: up\r\nX-Value: a  b\r\n\r\n");
    // Index 2, because the GET and the HEAD for "/len" came before it. The dispatch hook set no
    // length, so the server added the one for "abc" itself.
    EXPECT_EQ(up.seen[2],
              "POST /chunked?q=1 HTTP/1.1\r\nHost: up\r\nX-Value: a  b\r\nContent-Length: "
              "3\r\n\r\nabc");
  }

  // The upstream's connection is kept between requests, and one the upstream closed while it
  // waited is replaced (the pool is empty here: the last one used broke its answer).
  auto accepted = [&] {
    std::lock_guard lk(up.mu);
    return up.accepted;
  };
  // Only differences are compared, since the requests above have already opened an unspecified
  // number of connections.
  const int before = accepted();
  // The numbers are connections opened so far. "/len" opens the first, and "/drop" goes over the
  // same one, which the upstream then closes. The last "/len" finds it dead, and must open a
  // second and still be answered with 200.
  const std::pair<std::string, int> reuse[] = {{"/len", 1}, {"/drop", 1}, {"/len", 2}};
  for (const auto& [path, opened] : reuse) {
    EXPECT_EQ(fetch(on_unix(sock, path)).status, 200) << path;
    EXPECT_EQ(accepted() - before, opened) << path;
  }

  // A piece is passed on as soon as it comes.
  {
    int fd = connect_unix(sock);
    send_all(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    // Not closed within a second is the expected result here: the upstream is holding back its
    // second half, yet the first chunk must already have reached the client.
    EXPECT_FALSE(read_until_close(fd, got, 1s)) << got;
    EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos) << got;
    up.release.set_value();
    EXPECT_TRUE(read_until_close(fd, got, 5s));
    EXPECT_TRUE(got.ends_with("6\r\nsecond\r\n0\r\n\r\n")) << got;
    ::close(fd);
  }

  // An upgrade: the 101 as it came, then bytes both ways, and closed on shutdown.
  int ws = connect_unix(sock);
  // "early" is sent along with the request, before the client can know that the upgrade was
  // accepted. It must reach the upstream after the switch, ahead of " late", and not be lost or
  // read as another request.
  send_all(ws,
           "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  std::string got;
  EXPECT_FALSE(read_until_close(ws, got, 300ms));
  send_all(ws, " late");
  EXPECT_FALSE(read_until_close(ws, got, 300ms));
  EXPECT_EQ(got,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: "
            "Upgrade\r\n\r\nearly late");
  // The upgraded connection is still open on both sides and would not end by itself, so the
  // shutdown has to close it, and quickly.
  const auto stop = Clock::now();
  EXPECT_EQ(srv.stop(), "");
  EXPECT_LT(Clock::now() - stop, 2s);
  EXPECT_TRUE(read_until_close(ws, got, 1s));
  ::close(ws);
}

// Checks which files and directories the server makes, with what permissions, and what it does
// with something already at the socket's path. Directories that exist must keep their mode.
TEST(Server, ListenUnixMakesDirectoriesAndReplacesStaleFiles) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.sub("existing"));
  ::chmod(dir.sub("existing").c_str(), 0755);
  std::string sock = dir.sub("existing/run/quillmar/agent.sock");
  // Uses lstat so that a link would be reported as itself. A missing path leaves the zeroed struct
  // and gives mode 0, which matches none of the expectations below.
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
  };
  // What a killed process leaves: a socket file nobody listens on. Then a plain file.
  std::filesystem::create_directories(dir.sub("existing/run/quillmar"));
  ::chmod(dir.sub("existing/run").c_str(), 0755);
  {
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // is left as after a process that was killed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  // The first round meets the leftover socket. The second writes an ordinary file to the same path
  // once the first server has stopped. Both must be replaced by a working socket.
  for (std::string stale : {"socket", "file"}) {
    SCOPED_TRACE(stale);
    if (stale == "file") dir.write("existing/run/quillmar/agent.sock", "junk");
    Running srv([](const base::Context&, const Request&) { return text(200, "up"); });
    auto r = srv.server.ListenUnix(sock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(S_ISSOCK(mode(sock)));
    // The mask keeps the permission bits and drops the file type: the socket is open to its owner
    // alone.
    EXPECT_EQ(mode(sock) & 07777, 0600u);
    srv.start();
    EXPECT_EQ(fetch(on_unix(sock)).body, "up");
    EXPECT_EQ(srv.stop(), "");
  }
  EXPECT_EQ(mode(dir.sub("existing")) & 07777, 0755u);
  EXPECT_EQ(mode(dir.sub("existing/run")) & 07777, 0755u);

  // Missing directories are made with 0700.
  std::string fresh = dir.sub("new/a/b.sock");
  Server s([](const base::Context&, const Request&) { return Response{}; }, {});
  ASSERT_TRUE(s.ListenUnix(fresh).ok());
  EXPECT_EQ(mode(dir.sub("new")) & 07777, 0700u);
  EXPECT_EQ(mode(dir.sub("new/a")) & 07777, 0700u);

  dir.write("plain", "x");
  // In the first failure a plain file stands where a directory is needed. In the second the name
  // alone has 120 characters, more than the 108 bytes Linux has for the path in a socket address.
  struct Case {
    std::string path, error;
  } failures[] = {
      {dir.sub("plain/x.sock"), "mkdir " + dir.sub("plain") + ": not a directory"},
      {dir.sub(std::string(120, 'l')),
       "listen unix " + dir.sub(std::string(120, 'l')) + ": bind: invalid argument"},
  };
  for (const auto& f : failures) {
    auto r = s.ListenUnix(f.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), f.error);
  }
}

// Addresses are refused when listening, before serving begins. The port counted as taken is held
// by the same server's first listener, so the test needs no other program. Host names are not
// looked up, so "example.com" is an error.
TEST(Server, ListenTcpErrors) {
  Server s([](const base::Context&, const Request&) { return Response{}; }, {});
  auto port = s.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  std::string taken = "127.0.0.1:" + std::to_string(*port);
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"example.com:80", "listen tcp example.com:80: \"example.com\" is not an IP address"},
  };
  for (const auto& c : cases) {
    auto r = s.ListenTcp(c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // No host means all local addresses. The connect succeeds although the server is not being run,
  // because the kernel completes connections to a listening socket by itself.
  auto any = s.ListenTcp(":0");
  ASSERT_TRUE(any.ok()) << any.error().message();
  int fd = connect_tcp(*any);  // reachable over IPv4 too
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// HTTPS: the certificate is chosen per handshake by server name; TLS 1.1 is refused.
// A TLS upstream: the server name asked for (none for an address), its connections kept, and the
// answer head changed or replaced before it reaches the client.
TEST(Server, ForwardOverTls) {
  testing::TempDir dir;
  Pem a = make_cert("pma.test");
  auto cert = TlsCertificate::FromPem(a.cert, a.key);
  ASSERT_TRUE(cert.ok());
  std::mutex mu;
  // The server name from each handshake the upstream sees, with an empty string when the client
  // sent none. Its length therefore also counts handshakes.
  std::vector<std::string> names;
  Options uo;
  uo.tls_certificate =
      [&](std::string_view name) -> base::Result<std::shared_ptr<const TlsCertificate>> {
    std::lock_guard lk(mu);
    names.emplace_back(name);
    return *cert;
  };
  Running upstream_srv(
      [](const base::Context&, const Request& r) {
        // Says whether the request came over TLS and which Host it carried, so the text that
        // reaches the client proves how the upstream was contacted.
        Response res = text(200, std::string(r.tls ? "tls " : "plain ") + r.header("Host"));
        res.headers.emplace_back("Set-Cookie", "s=1");
        return res;
      },
      uo);
  auto port = upstream_srv.server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  upstream_srv.start();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  // Two upstreams at the same address, one that asks for a server name and one that does not. They
  // keep separate connections, so each needs a handshake of its own.
  auto named = Upstream::Make(addr, 4, UpstreamTls{"pma.test"});
  auto bare = Upstream::Make(addr, 4, UpstreamTls{});
  ASSERT_TRUE(named.ok() && bare.ok());
  // TLS is not offered for an upstream on a unix socket, and this is refused when the upstream is
  // made.
  EXPECT_FALSE(Upstream::Make(dir.sub("x.sock"), 4, UpstreamTls{}).ok());

  Options o;
  o.dispatch = [&](const Request& req) -> Outcome {
    Forward f;
    f.upstream = req.path == "/bare" ? *bare : *named;
    f.method = req.method;
    f.target = req.target;
    f.headers = {{"Host", "pma.test"}};
    f.failed = text(502, "down");
    // Called with the upstream's status and headers before anything goes to the client. Returning
    // a response replaces the answer; returning nullopt passes it on with the headers as changed
    // here. path is copied into the callback because it runs after dispatch has returned.
    f.on_answer = [path = req.path](int status, Headers& hs) -> std::optional<Response> {
      if (path == "/instead") return text(200, "instead of " + std::to_string(status));
      for (auto& [k, v] : hs) {
        if (k == "Set-Cookie") v += "; Path=/pma/";
      }
      return std::nullopt;
    };
    return f;
  };
  // Answers 500 so that a request that was not forwarded cannot pass for a forwarded one.
  Running srv([](const base::Context&, const Request&) { return text(500, "handler"); }, o);
  const std::string sock = dir.sub("front.sock");
  ASSERT_TRUE(srv.server.ListenUnix(sock).ok());
  srv.start();

  // "/a", "/b" and "/instead" use the named upstream and "/bare" the other. "/instead" shows no
  // cookie, since the replacement answer carries none of the upstream's headers.
  struct Case {
    std::string path, body, cookie;
  } cases[] = {
      {"/a", "tls pma.test", "s=1; Path=/pma/"},
      {"/b", "tls pma.test", "s=1; Path=/pma/"},
      {"/bare", "tls pma.test", "s=1; Path=/pma/"},
      {"/instead", "instead of 200", ""},
  };
  for (const auto& c : cases) {
    Reply r = fetch(on_unix(sock, c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Set-Cookie"), c.cookie) << c.path;
  }
  std::lock_guard lk(mu);
  // One handshake for the named requests (the connection is kept), one without a name.
  EXPECT_EQ(names, (std::vector<std::string>{"pma.test", ""}));
}

// Serves two names from one port and follows the certificate callback by recording the names it is
// asked for. Also covers keep-alive over TLS, the refused protocol versions and how failed
// handshakes are reported.
TEST(Server, Tls) {
  testing::TempDir dir;
  Pem a = make_cert("a.test"), b = make_cert("b.test");
  std::string a_file = dir.write("a.pem", a.cert), b_file = dir.write("b.pem", b.cert);
  auto ca = TlsCertificate::FromPem(a.cert, a.key);
  auto cb = TlsCertificate::FromPem(b.cert, b.key);
  ASSERT_TRUE(ca.ok() && cb.ok());
  std::mutex mu;
  std::vector<std::string> names;
  Options o;
  // An error returned here fails the handshake, and its text must come out through the server's
  // error hook, which is looked for further down.
  o.tls_certificate =
      [&](std::string_view name) -> base::Result<std::shared_ptr<const TlsCertificate>> {
    std::lock_guard lk(mu);
    names.emplace_back(name);
    if (name == "a.test") return *ca;
    if (name == "b.test") return *cb;
    return base::Error("no certificate for " + std::string(name));
  };
  Running srv(
      [](const base::Context&, const Request& r) {
        return text(200, std::string(r.tls ? "tls " : "plain ") + r.path);
      },
      o);
  auto port = srv.server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  srv.start();
  // The URL keeps the test name, which is what the handshake sends and the certificate is checked
  // against, while the resolve entry directs the connection to loopback.
  auto call = [&](const std::string& host, const std::string& ca_file) {
    std::string p = std::to_string(*port);
    Call c = to_url("https://" + host + ":" + p + "/x");
    c.ca_file = ca_file;
    c.resolve = {host + ":" + p + ":127.0.0.1"};
    return fetch(c);
  };
  struct Case {
    std::string host, ca_file;
    CURLcode code;
  } cases[] = {
      {"a.test", a_file, CURLE_OK},
      {"b.test", b_file, CURLE_OK},
      {"b.test", a_file, CURLE_PEER_FAILED_VERIFICATION},  // b got its own certificate
      {"c.test", a_file, CURLE_SSL_CONNECT_ERROR},
  };
  // Kept alive across requests.
  {
    // Two requests over one Client. The second needs no new connection, so the certificate
    // callback runs once for both.
    std::string p = std::to_string(*port);
    Call c = to_url("https://a.test:" + p + "/one");
    c.ca_file = a_file;
    c.resolve = {"a.test:" + p + ":127.0.0.1"};
    Client client;
    EXPECT_EQ(client.perform(c).body, "tls /one");
    c.url = "https://a.test:" + p + "/two";
    Reply again = client.perform(c);
    EXPECT_EQ(again.body, "tls /two");
    EXPECT_EQ(again.new_connections, 0);
  }
  for (const auto& c : cases) {
    Reply r = call(c.host, c.ca_file);
    EXPECT_EQ(r.code, c.code) << c.host << ": " << curl_easy_strerror(r.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(r.body, "tls /x");
    }
  }
  {
    std::lock_guard lk(mu);
    // One entry per handshake: "a.test" for the kept connection, then one for each of the four
    // calls. It is compared before the handshakes below, which would add names of their own.
    EXPECT_EQ(names, (std::vector<std::string>{"a.test", "a.test", "b.test", "b.test", "c.test"}));
  }
  EXPECT_TRUE(handshake(*port, TLS1_2_VERSION, TLS1_2_VERSION, "a.test"));
  // The client offers nothing above TLS 1.1, so no common version is left and the handshake must
  // fail.
  EXPECT_FALSE(handshake(*port, TLS1_VERSION, TLS1_1_VERSION, "a.test"));

  // The server reports a failed handshake once it has sent its alert, so the client may see the
  // failure first.
  bool cert_reported = false, version_reported = false;
  // Polls for up to 5 s and leaves as soon as both reports have come, so the usual run takes a
  // fraction of that.
  for (auto end = Clock::now() + 5s; Clock::now() < end && !(cert_reported && version_reported);
       std::this_thread::sleep_for(10ms)) {
    for (const auto& [msg, err] : srv.reports.get()) {
      // Holds for whatever is reported, not just the two looked for: the message names the peer so
      // that a failed handshake can be traced to a client.
      EXPECT_TRUE(msg.starts_with("http: TLS handshake error from 127.0.0.1:")) << msg;
      if (err == "no certificate for c.test") cert_reported = true;
      if (err.find("unsupported protocol") != std::string::npos) version_reported = true;
    }
  }
  EXPECT_TRUE(cert_reported);
  EXPECT_TRUE(version_reported);
  EXPECT_EQ(srv.stop(), "");
}

// The TLS stream's own edges, with a client that controls its records: requests that arrive
// together (the second waits inside OpenSSL, not on the socket), an answer larger than the
// socket takes at once written to a client that reads late, and close_notify after the last
// answer; over TLS 1.2 and 1.3.
TEST(Server, TlsStreamEdges) {
  Pem a = make_cert("a.test");
  auto cert = TlsCertificate::FromPem(a.cert, a.key);
  ASSERT_TRUE(cert.ok());
  Options o;
  o.tls_certificate = [&](std::string_view) { return *cert; };
  const std::string big = [] {
    std::string b(8 << 20, '\0');
    // Since 7919 % 26 is 15, the letters step by 15 places: a, p, e, t and so on, repeating after
    // 26. A lost, repeated or misplaced piece then shows in the comparison unless it is a multiple
    // of 26 bytes long.
    for (size_t i = 0; i < b.size(); ++i) b[i] = char('a' + (i * 7919) % 26);
    return b;
  }();
  Running srv(
      [&](const base::Context&, const Request& r) {
        return r.path == "/big" ? text(200, big) : text(200, "at " + r.path);
      },
      o);
  auto port = srv.server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  srv.start();

  const auto answer = tls_answer;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL* ssl = SSL_new(ctx);
    int fd = connect_tcp(*port);
    ASSERT_GE(fd, 0);
    // Makes SSL_read fail after 5 s without data, so a server that forgot about a waiting record
    // fails the test instead of hanging it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);

    // Two records in one segment: the server reads both from the socket at once.
    int on = 1, off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    // With TCP_CORK on, the kernel holds back partial segments, so the two records are still
    // waiting when the option is cleared and then leave together.
    for (std::string_view req : {"GET /one HTTP/1.1\r\nHost: a.test\r\n\r\n",
                                 "GET /two HTTP/1.1\r\nHost: a.test\r\n\r\n"}) {
      ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    ASSERT_EQ(answer(ssl), "at /one");
    // The second request may already be inside OpenSSL when the first is answered, and the socket
    // will not become readable for it. This read would time out if the server waited for the
    // socket alone.
    ASSERT_EQ(answer(ssl), "at /two");

    // The answer fills the socket's buffers while the client does not read.
    std::string_view req = "GET /big HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    // Leaves the 8 MiB unread for a while, so the server's writes stop short and have to be taken
    // up again from the right place when reading starts.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(answer(ssl) == big);  // (not printed when it differs)

    // The last answer ends with close_notify.
    req = "GET /last HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    EXPECT_EQ(answer(ssl), "at /last");
    char c;
    EXPECT_EQ(SSL_read(ssl, &c, 1), 0);
    // SSL_ERROR_ZERO_RETURN means the peer sent close_notify. A connection that was simply dropped
    // would give a different error, so this tells an orderly end from a cut one.
    EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    ERR_clear_error();
  }
  EXPECT_EQ(srv.stop(), "");
}

// Servers that share a listener, each on its own thread, resume each other's sessions: a client
// comes back with the session (TLS 1.2) or ticket (TLS 1.3) it got from one and is taken by the
// other.
TEST(Server, SharedListenersResumeEachOthersSessions) {
  Pem a = make_cert("a.test");
  auto cert = TlsCertificate::FromPem(a.cert, a.key);
  ASSERT_TRUE(cert.ok());
  Options o;
  o.tls_certificate = [&](std::string_view) { return *cert; };
  // The returned handler keeps its own copy of the name, so the body of an answer tells which of
  // the two servers gave it.
  auto handler = [](std::string who) {
    return [who](const base::Context&, const Request&) { return text(200, who); };
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Running first(handler("first"), o), second(handler("second"), o);
    auto port = first.server.ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    // The listeners are shared before either server starts. From then on both accept on the same
    // port, so which one answers depends on which is running.
    ASSERT_TRUE(second.server.ShareListeners(first.server).ok());

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_SESSION* session = nullptr;
    // One request on a new connection, offering the session kept from the last one: who
    // answered, and whether the session was resumed.
    auto visit = [&]() -> std::pair<std::string, bool> {
      SSL* ssl = SSL_new(ctx);
      int fd = connect_tcp(*port);
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL_set_fd(ssl, fd);
      // A session has to be set before SSL_connect, as it is offered in the client's first
      // message. On the first visit there is none and a full handshake follows.
      if (session != nullptr) SSL_set_session(ssl, session);
      std::pair<std::string, bool> got{"", false};
      if (SSL_connect(ssl) == 1) {
        std::string_view req = "GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, req.data(), int(req.size()));
        got = {tls_answer(ssl), SSL_session_reused(ssl) == 1};
        // A TLS 1.3 ticket arrives after the handshake: read up to the end of the stream.
        char c;
        while (SSL_read(ssl, &c, 1) > 0) {
        }
        SSL_shutdown(ssl);  // a session left without close_notify is not resumed
        // SSL_get1_session gives a reference of our own that outlives ssl, so the one held before
        // is freed first. Each visit thereby offers the session from the visit before it.
        if (SSL_SESSION* next = SSL_get1_session(ssl)) {
          if (session != nullptr) SSL_SESSION_free(session);
          session = next;
        }
      }
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
      return got;
    };

    first.start();
    EXPECT_EQ(visit(), (std::pair<std::string, bool>{"first", false}));
    // Only the second server accepts from here on.
    second.start();
    // The second server is already serving when the first stops, so the shared listener stays in
    // use throughout and the next visits can only reach the second.
    EXPECT_EQ(first.stop(), "");
    // The first of these visits brings a session issued by the server that has stopped. The later
    // ones bring what the second server handed out, so both directions of the exchange are used.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(visit(), (std::pair<std::string, bool>{"second", true})) << "visit " << i;
    }
    EXPECT_EQ(second.stop(), "");
    if (session != nullptr) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
  }
}

// Client certificates: asked for or required, verified against the client CA (given as a file or
// as text) and shown to the handler, over TLS 1.2 and 1.3, on new and resumed sessions.
TEST(Server, ClientCertificates) {
  testing::TempDir dir;
  auto pki = testing::make_pki(dir);
  // A separate CA with its own certificates. The prefix keeps its files from overwriting the first
  // set in the same directory.
  auto stranger = testing::make_pki(dir, "stranger-");
  auto server_cert = TlsCertificate::FromPem(testing::read_file(pki.server_cert),
                                             testing::read_file(pki.server_key));
  ASSERT_TRUE(server_cert.ok());
  std::atomic<int> handled{0};
  // Starts a server in the given mode and returns it with its port. Running holds a mutex and its
  // thread keeps a pointer to it, so it cannot be moved and is returned through a unique_ptr.
  auto start = [&](ClientAuth mode, bool ca_as_text) {
    Options o;
    o.tls_certificate = [c = *server_cert](std::string_view) { return c; };
    o.client_auth = mode;
    if (ca_as_text) {
      o.client_ca_pem = testing::read_file(pki.ca);
    } else {
      o.client_ca_file = pki.ca;
    }
    auto srv = std::make_unique<Running>(
        [&](const base::Context&, const Request& r) {
          ++handled;
          if (!r.client_certificate) return text(200, "none");
          return text(200, r.client_certificate->subject + "\n" + r.client_certificate->pem);
        },
        o);
    auto port = srv->server.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port.ok());
    srv->start();
    return std::make_pair(std::move(srv), *port);
  };
  auto [none, none_port] = start(ClientAuth::None, false);
  auto [request, request_port] = start(ClientAuth::Request, true);
  auto [require, require_port] = start(ClientAuth::Require, false);

  // The handler must get the client certificate as the very PEM text in the file, preceded by its
  // subject.
  const std::string ours = "CN=quillmar-node\n" + testing::read_file(pki.client_cert);
  struct Who {
    std::string cert, key;
  };
  const Who nobody{}, client{pki.client_cert, pki.client_key};
  const Who foreign{stranger.client_cert, stranger.client_key};
  const Who server_only{pki.server_cert, pki.server_key};  // signed by the CA, not for clients
  // Without client authentication a certificate that is offered goes unnoticed. With Request a
  // client may come without one, but one it does show must verify. With Require a missing
  // certificate fails too.
  struct Case {
    int port;
    Who who;
    std::string body;  // empty: the handshake fails
  } cases[] = {
      {none_port, client, "none"},  {request_port, nobody, "none"},  {request_port, client, ours},
      {request_port, foreign, ""},  {request_port, server_only, ""}, {require_port, nobody, ""},
      {require_port, client, ours}, {require_port, foreign, ""},
  };
  // libcurl takes the highest version in the upper bits of the same number, so this pins 1.2 from
  // both sides. The mask with 0xffff below prints the lower part alone.
  const long tls12 = long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2);
  for (long version : {tls12, long(CURL_SSLVERSION_TLSv1_3)}) {
    for (const auto& c : cases) {
      Call call = to_url("https://127.0.0.1:" + std::to_string(c.port) + "/");
      call.ca_file = pki.ca;
      call.cert_file = c.who.cert;
      call.key_file = c.who.key;
      call.tls_version = version;
      int before = handled;
      Reply r = fetch(call);
      std::string where =
          fmt::format("port {} cert {:?} version {}", c.port, c.who.cert, version & 0xffff);
      if (c.body.empty()) {
        EXPECT_NE(r.code, CURLE_OK) << where;
        // An error on the client's side is not enough: in TLS 1.3 the client may finish its part
        // and send the request before the server has judged the certificate. The handler must not
        // have run.
        EXPECT_EQ(handled, before) << where;
      } else {
        EXPECT_EQ(r.code, CURLE_OK) << where << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.body, c.body) << where;
      }
    }
  }

  // The certificate stays with the connection, and with a session resumed on a new one.
  Client keep;
  Call call = to_url("https://127.0.0.1:" + std::to_string(require_port) + "/");
  call.ca_file = pki.ca;
  call.cert_file = pki.client_cert;
  call.key_file = pki.client_key;
  // The first call connects and the second reuses that connection. The last two open new ones,
  // where libcurl can resume the cached session and the certificate is not sent again; the handler
  // must see it all the same.
  for (bool fresh : {false, false, true, true}) {
    call.fresh_connection = fresh;
    Reply r = keep.perform(call);
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, ours);
  }

  bool reported = false;
  // The clients without a certificate have already seen their failure, but the server's report may
  // come a little later, hence the wait.
  for (auto end = Clock::now() + 5s; Clock::now() < end && !reported;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& [msg, err] : require->reports.get()) {
      if (err.find("peer did not return a certificate") != std::string::npos) reported = true;
    }
  }
  EXPECT_TRUE(reported);
  for (auto* s : {none.get(), request.get(), require.get()}) EXPECT_EQ(s->stop(), "");
}

// Client certificate settings that cannot work stop serve() before it begins.
TEST(Server, ClientCertificateSettings) {
  testing::TempDir dir;
  Pem a = make_cert("a.test");
  auto cert = TlsCertificate::FromPem(a.cert, a.key);
  ASSERT_TRUE(cert.ok());
  std::string missing = dir.sub("missing.pem");
  // The last case gives good text together with a junk file: one valid source does not excuse the
  // other. The others lack a server certificate, lack a CA, or name a CA that cannot be parsed or
  // opened.
  struct Case {
    bool tls;
    ClientAuth mode;
    std::string ca_pem, ca_file, error;
  } cases[] = {
      {false, ClientAuth::Require, a.cert, "",
       "tls: client certificates need a server certificate"},
      {true, ClientAuth::Request, "", "", "tls: client certificates need a client CA"},
      {true, ClientAuth::Require, "junk", "",
       "tls: failed to find any PEM data in client CA input"},
      {true, ClientAuth::Require, "", missing, "open " + missing + ": no such file or directory"},
      {true, ClientAuth::Require, a.cert, dir.write("junk.pem", "junk"),
       "tls: failed to find any PEM data in client CA input"},
  };
  for (const auto& c : cases) {
    Options o;
    if (c.tls) o.tls_certificate = [&](std::string_view) { return *cert; };
    o.client_auth = c.mode;
    o.client_ca_pem = c.ca_pem;
    o.client_ca_file = c.ca_file;
    Server srv([](const base::Context&, const Request&) { return text(200, ""); }, o);
    // Listening succeeds with these settings, as they are checked when serving begins.
    ASSERT_TRUE(srv.ListenTcp("127.0.0.1:0").ok());
    // This context is not cancelled by anyone, so serve() has to return because of the bad
    // setting; otherwise the test would not end.
    auto r = srv.serve(base::Context::background());
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Checks that certificate and key are tested when they are loaded, not at the first handshake. A
// key belonging to another certificate is refused, and with several certificates in the text the
// key has to match the first.
TEST(TlsCertificate, FromPemFailures) {
  Pem a = make_cert("a.test"), b = make_cert("b.test");
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"", a.key, "tls: failed to find any PEM data in certificate input"},
      {a.cert, "junk", "tls: failed to find any PEM data in key input"},
      {a.cert, b.key, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto r = TlsCertificate::FromPem(c.cert, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The chain may follow the leaf.
  EXPECT_TRUE(TlsCertificate::FromPem(a.cert + b.cert, a.key).ok());
}

}  // namespace
}  // namespace quillmar::httpserver
