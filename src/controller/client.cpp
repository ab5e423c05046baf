#include "controller/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"

namespace quillmar::controller {

namespace {

using Steady = std::chrono::steady_clock;

base::Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::os("open", path, errno ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::os("read", path, errno ? errno : EIO);
  return ss.str();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr mem_bio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// The certificates of a PEM text, written out again as PEM; other blocks are skipped.
std::string certificates_of(std::string_view pem) {
  BioPtr in = mem_bio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  while (true) {
    X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    PEM_write_bio_X509(out.get(), x.get());
  }
  ERR_clear_error();
  return bio_text(out.get());
}

// Loads a client key pair the way the TLS stack will use it, so that a bad pair fails at once.
base::Result<void> check_key_pair(std::string_view cert_pem, std::string_view key_pem) {
  std::string certs = certificates_of(cert_pem);
  if (certs.empty()) {
    return base::Error("tls: failed to find any PEM data in certificate input");
  }
  BioPtr cb = mem_bio(certs);
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb = mem_bio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) {
    if (key_pem.find("-----BEGIN") == std::string_view::npos) {
      return base::Error("tls: failed to find any PEM data in key input");
    }
    return base::Error("tls: failed to parse private key");
  }
  if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return base::ok();
}

// Go's form of a client error: `Post "https://x/y": reason`.
std::string url_error(std::string_view method, std::string_view url, std::string_view reason) {
  std::string op = base::to_lower_ascii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return fmt::format("{} \"{}\": {}", op, url, reason);
}

// The URL with the password of its user information replaced by "xxxxx".
std::string redacted(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

// True when sub is parent or a name below it; IP literals match only themselves.
bool domain_or_subdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

std::string hostname_of(std::string_view url) {
  auto u = base::parse_url(url);
  return u ? base::to_lower_ascii(u->hostname()) : std::string();
}

// The URL as sent on the wire: blanks, control bytes and bytes beyond ASCII percent-encoded.
std::string wire_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable transfer: a multi handle (whose connection cache keeps the kept-alive
// connection) and its easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Idle transfers kept for reuse; each keeps at most one connection alive.
constexpr size_t kMaxIdle = 4;
constexpr long kIdleConnSeconds = 90;

struct Hop {
  long status = 0;
  std::string body;
  std::string location;  // the redirect target, resolved against the request URL
};

struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool capped = false;
  bool headers_done = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = kMaxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

struct Client::Impl {
  std::vector<std::string> urls;
  std::string version;
  const base::Clock* clock = nullptr;
  std::string ca_pem;    // empty: the system's roots
  std::string cert_pem;  // empty: no client certificate
  std::string key_pem;

  std::mutex mu;  // guards token and current
  std::string token;
  size_t current = 0;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;

  ~Impl() = default;

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lk(pool_mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }

  // One HTTP request and its answer; the error is the transport's reason.
  base::Result<Hop> send(Slot& slot, const base::Context& ctx, const std::string& method,
                         const std::string& url, const std::string& auth, const std::string& body,
                         bool with_body, std::chrono::milliseconds limit);
  // One request at one URL with the redirects it leads to, within the time limit.
  base::Result<Hop> exchange(const base::Context& ctx, std::chrono::milliseconds limit,
                             std::string method, std::string url, std::string auth,
                             std::string body);
  base::Result<void> do_(const base::Context& ctx, std::chrono::milliseconds limit,
                         std::string_view method, std::string_view path,
                         const std::optional<std::string>& body,
                         const std::function<base::Result<void>(std::string_view)>& decode);
};

base::Result<Hop> Client::Impl::send(Slot& slot, const base::Context& ctx,
                                     const std::string& method, const std::string& url,
                                     const std::string& auth, const std::string& body,
                                     bool with_body, std::chrono::milliseconds limit) {
  CURL* e = slot.easy;
  curl_easy_reset(e);
  Transfer t;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string wire = wire_url(url);
  std::string host = hostname_of(url);

  curl_easy_setopt(e, CURLOPT_URL, wire.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, limit.count())));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca_blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob cert_blob{cert_pem.data(), cert_pem.size(), CURL_BLOB_NOCOPY};
  curl_blob key_blob{key_pem.data(), key_pem.size(), CURL_BLOB_NOCOPY};
  if (!ca_pem.empty()) {
    // Exactly these roots: no bundle file, no directory, whatever the environment says.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  if (!cert_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key_blob);
  }
  // The proxy variables decide, but a loopback controller is always reached directly.
  if (config::IsLoopbackHost(host)) curl_easy_setopt(e, CURLOPT_PROXY, "");

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, ("User-Agent: quillmar-agent/" + version).c_str());
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(with_body ? body.size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, with_body ? body.c_str() : "");
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode res = CURLE_OK;
  std::string multi_error;
  curl_multi_add_handle(slot.multi, e);
  {
    // The end of the context wakes the wait below at once.
    CURLM* m = slot.multi;
    std::stop_callback wake(ctx.stop_token(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      if (running == 0 || ctx.done()) break;
      mc = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        res = msg->data.result;
        finished = true;
      }
    }
    if (!finished && multi_error.empty()) res = CURLE_ABORTED_BY_CALLBACK;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
  Hop hop{status, {}, location ? location : ""};
  curl_multi_remove_handle(slot.multi, e);
  curl_slist_free_all(headers);

  if (ctx.done()) return *ctx.err();
  if (!multi_error.empty()) return base::Error(multi_error);
  bool answered = status > 0 && t.headers_done;
  // A body cut at the cap, or one that broke off after a complete header block, is kept as read.
  if (res != CURLE_OK && !answered) {
    return base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(res)));
  }
  hop.body = std::move(t.body);
  return hop;
}

base::Result<Hop> Client::Impl::exchange(const base::Context& ctx, std::chrono::milliseconds limit,
                                         std::string method, std::string url, std::string auth,
                                         std::string body) {
  const std::string op = method;
  const auto deadline = Steady::now() + limit;
  std::string host = hostname_of(url);
  bool with_body = true;
  int redirects = 0;
  std::unique_ptr<Slot> slot = acquire();
  base::Result<Hop> out = base::Error("no request");
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      out = base::Error(url_error(op, url, "Client.Timeout exceeded"));
      break;
    }
    auto hop = send(*slot, ctx, method, url, auth, body, with_body, left);
    if (!hop) {
      if (ctx.done()) {
        out = std::move(hop).error();
      } else {
        out = base::Error(url_error(op, url, hop.error().message()), hop.error());
      }
      break;
    }
    long s = hop->status;
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (!redirect || hop->location.empty()) {
      out = std::move(hop);
      break;
    }
    // checkRedirect: at most ten redirects, each to a URL the controller rule accepts.
    if (redirects >= kMaxRedirects) {
      out =
          base::Error(url_error(op, url, fmt::format("stopped after {} redirects", kMaxRedirects)));
      break;
    }
    const std::string& next = hop->location;
    if (auto ok = config::ValidateControllerURL(next); !ok) {
      base::Error why(
          fmt::format("refusing redirect to {}: {}", redacted(next), ok.error().message()),
          ok.error());
      out = base::Error(url_error(op, url, why.message()), why);
      break;
    }
    if (s == 301 || s == 302 || s == 303) {
      if ((s == 303 && method != "HEAD") || (s != 303 && method == "POST")) method = "GET";
      with_body = false;
    }
    // The token goes only to the same host or a name below it, and never back once dropped.
    std::string next_host = hostname_of(next);
    if (!domain_or_subdomain(next_host, host)) auth.clear();
    host = std::move(next_host);
    url = next;
    ++redirects;
  }
  release(std::move(slot));
  return out;
}

base::Result<void> Client::Impl::do_(
    const base::Context& ctx, std::chrono::milliseconds limit, std::string_view method,
    std::string_view path, const std::optional<std::string>& body,
    const std::function<base::Result<void>(std::string_view)>& decode) {
  size_t start;
  std::string tok;
  {
    std::lock_guard lk(mu);
    start = current;
    tok = token;
  }
  std::string auth = tok.empty() ? std::string() : "Bearer " + tok;
  std::optional<base::Error> last;
  const size_t n = urls.size();
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (start + i) % n;
    std::string_view base = urls[idx];
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string full = fmt::format("{}{}", base, path);
    if (auto u = base::parse_url(full); !u) return u.error();

    auto ans = exchange(ctx, limit, std::string(method), full, auth, body.value_or(""));
    if (!ans) {
      if (ctx.done()) return *ctx.err();
      last = std::move(ans).error();
      continue;
    }
    long status = ans->status;
    if (status == 401 || status == 403) {
      return base::Error(ErrRejected, std::string(ErrRejected.name()));
    }
    if (status < 400) {
      {
        std::lock_guard lk(mu);
        current = idx;
      }
      if (decode && !ans->body.empty()) return decode(ans->body);
      return base::ok();
    }
    if (status < 500) {
      return base::Error(
          fmt::format("{}: HTTP {}: {}", full, status, base::cut_bytes(ans->body, kErrorBodyCut)));
    }
    last = base::Error(fmt::format("{}: HTTP {}", full, status));
  }
  if (!last) last = base::Error("no controller URL");
  return base::Error(fmt::format("all controllers unreachable: {}", last->message()), *last);
}

namespace {

template <class T>
std::function<base::Result<void>(std::string_view)> into(T& out) {
  return [&out](std::string_view body) { return json::decode(body, out); };
}

template <class T>
base::Result<std::optional<std::string>> body_of(const T& v) {
  return std::optional<std::string>(QM_TRY(json::try_encode(v)));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::New(std::vector<std::string> urls, std::string token,
                                 std::string version, const std::string& ca_file,
                                 const std::string& client_cert, const std::string& client_key,
                                 const base::Clock& clock) {
  if (urls.empty()) return base::Error("at least one controller URL is required");
  for (const std::string& u : urls) {
    if (auto ok = config::ValidateControllerURL(u); !ok) {
      return base::Error(
          fmt::format("invalid controller URL {}: {}", base::quote(u), ok.error().message()),
          ok.error());
    }
  }
  auto impl = std::make_unique<Impl>();
  if (!ca_file.empty()) {
    std::string pem = QM_TRY(read_whole(ca_file));
    impl->ca_pem = certificates_of(pem);
    if (impl->ca_pem.empty()) return base::Error("no certificates in " + ca_file);
  }
  if (!client_cert.empty()) {
    std::string cert = QM_TRY(read_whole(client_cert));
    std::string key = QM_TRY(read_whole(client_key));
    QM_CHECK(check_key_pair(cert, key));
    impl->cert_pem = std::move(cert);
    impl->key_pem = std::move(key);
  }
  global_init();
  impl->urls = std::move(urls);
  impl->token = std::move(token);
  impl->version = std::move(version);
  impl->clock = &clock;
  return Client(std::move(impl));
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}

base::Result<EnrollResponse> Client::Enroll(const base::Context& ctx, std::string_view enroll_token,
                                            std::string_view hostname, std::string_view version,
                                            std::string_view os) {
  EnrollRequest req{std::string(enroll_token), std::string(hostname), std::string(version),
                    std::string(os)};
  auto body = QM_TRY(body_of(req));
  EnrollResponse resp;
  QM_CHECK(impl_->do_(ctx, kGeneralTimeout, "POST", "/api/agent/v1/enroll", body, into(resp)));
  if (resp.node_token.empty()) return base::Error("enrollment returned no token");
  return resp;
}

base::Result<std::vector<Job>> Client::Poll(const base::Context& ctx, int max) {
  PollResponse resp;
  QM_CHECK(impl_->do_(ctx, kPollTimeout, "GET",
                      fmt::format("/api/agent/v1/jobs?wait=25&max={}", max), std::nullopt,
                      into(resp)));
  return std::move(resp.jobs);
}

base::Result<void> Client::Ack(const base::Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::ok();
  base::Context limited = ctx.with_timeout(kAckTimeout);
  auto body = QM_TRY(body_of(AckRequest{ids}));
  auto r = impl_->do_(limited, kGeneralTimeout, "POST", "/api/agent/v1/jobs/ack", body, nullptr);
  limited.cancel();
  return r;
}

base::Result<void> Client::Report(const base::Context& ctx, std::string_view id,
                                  std::string_view status, const json::Raw& output,
                                  std::string_view error, std::int64_t duration_ms) {
  Result res{std::string(status), output, std::string(error), duration_ms};
  auto body = QM_TRY(body_of(res));
  std::string path = fmt::format("/api/agent/v1/jobs/{}/result", id);
  std::optional<base::Error> last;
  for (int n = 1; n <= kReportTries; ++n) {
    auto r = impl_->do_(ctx, kGeneralTimeout, "POST", path, body, nullptr);
    if (r) return r;
    if (base::is(r.error(), ErrRejected) || ctx.done()) return r;
    last = std::move(r).error();
    if (!impl_->clock->sleep(ctx, n * kReportBackoff)) return *ctx.err();
  }
  return *last;
}

base::Result<HeartbeatReply> Client::Heartbeat(const base::Context& ctx, const json::Raw& body) {
  HeartbeatReply reply;
  QM_CHECK(
      impl_->do_(ctx, kGeneralTimeout, "POST", "/api/agent/v1/heartbeat", body.text, into(reply)));
  return reply;
}

base::Result<json::Raw> Client::ShieldLists(const base::Context& ctx) {
  json::Raw doc;
  QM_CHECK(impl_->do_(ctx, kGeneralTimeout, "GET", "/api/agent/v1/shield/lists", std::nullopt,
                      into(doc)));
  return doc;
}

}  // namespace quillmar::controller
