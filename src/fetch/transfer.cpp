/*
 * Sends HTTP requests through libcurl and follows redirects itself. Perform takes a handle from
 * Connections or makes one, then calls send once per hop; send sets up the handle, drives it until
 * it finishes or the context ends, and turns the result into a Response or an error. While it
 * runs, libcurl calls onHeader, onBody and onProgress, which share one Hop per request. A redirect
 * is shown to the caller's check, which may edit the next request or refuse it. PerformStreaming
 * adds a head callback, passed down through a thread-local pointer.
 */
#include "fetch/transfer.h"
#include "fetch/stream.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <stop_token>
#include <utility>

#include "base/encoding.h"
#include "base/http_status.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "fetch/loader.h"
#include "sys/files.h"

namespace quillmar::fetch {
namespace {

using Steady = std::chrono::steady_clock;

// An idle kept-alive connection is closed after this long.
constexpr long kIdleConnSeconds = 90;

// ---- TLS material

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, MdFree>;

// The BIO reads the caller's bytes in place, so data must outlive it.
BioPtr memBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// The certificates of a PEM text, written out again as PEM; other blocks are skipped.
std::string certificatesOf(std::string_view pem) {
  BioPtr in = memBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  while (true) {
    X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    PEM_write_bio_X509(out.get(), x.get());
  }
  // Reading past the last certificate leaves an error in the thread's OpenSSL queue, where a later
  // call could mistake it for its own.
  ERR_clear_error();
  return bioText(out.get());
}

// Takes the first certificate of the text as the one the key belongs to; further ones, such as
// intermediates, are not compared. Missing PEM data, an unreadable key and a mismatch each get
// their own message.
base::Result<void> checkKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::string certs = certificatesOf(cert_pem);
  if (certs.empty()) {
    return base::Error("tls: failed to find any PEM data in certificate input");
  }
  BioPtr cb = memBio(certs);
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb = memBio(key_pem);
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

// ---- requests

bool isRedirect(long code) {
  // Other 3xx codes, such as 304, count as final answers.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The URL as sent on the wire: blanks, control bytes and bytes beyond ASCII percent-encoded.
std::string wireUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // A blank becomes "%20" and the two bytes of "é" become "%C3%A9". A percent sign is left
    // alone, so parts that are already encoded are not encoded twice.
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "localhost" and loopback addresses: never reached through a proxy.
bool loopbackHost(std::string_view url) {
  auto u = base::parse_url(url);
  // A URL that cannot be parsed is not taken for loopback, so the proxy variables stay in force
  // for it.
  if (!u) return false;
  std::string host = base::to_lower_ascii(u->hostname());
  if (host == "localhost") return true;
  auto ip = base::parse_ip(host);
  return ip && base::is_loopback(*ip);
}

// What one hop's callbacks learn and decide.
struct Hop {
  const base::Context* ctx = nullptr;
  const Options* options = nullptr;
  Response* resp = nullptr;
  EVP_MD_CTX* md = nullptr;
  bool follow = false;  // a redirect would be followed: its body is dropped

  int code = 0;  // of the latest status line
  std::string status_line;
  bool has_location = false;
  // Tells send whether a transfer that broke off had at least its headers complete; only then is
  // the partial body kept.
  bool headers_done = false;

  bool body_started = false;
  // Take hands the body on; Drop reads and discards it, so the connection can serve the next hop;
  // Skip ends the transfer at its first piece.
  enum class Body { Take, Drop, Skip } body = Body::Take;
  // Bytes counted against max_body, discarded ones included, so a redirect's body cannot run on
  // without limit either.
  size_t taken = 0;
  bool stopped = false;  // the transfer was ended on purpose (cap, sink, unwanted body)
  const HeadFn* head = nullptr;
};

// The head callback of the PerformStreaming call running on this thread, if any.
thread_local const HeadFn* t_head = nullptr;

// libcurl passes one header line per call. The returned size must equal the size received, or the
// transfer would be aborted.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one or a proxy's answer to CONNECT).
    hop->headers_done = false;
    hop->has_location = false;
    hop->code = 0;
    hop->resp->headers.clear();
    // From "HTTP/1.1 404 Not Found" the status line keeps "404 Not Found" and the digits before
    // the blank give 404. HTTP/2 has no reason phrase, so only the number remains and send adds
    // the text.
    auto sp = line.find(' ');
    hop->status_line =
        sp == std::string_view::npos ? std::string() : base::trim_space(line.substr(sp + 1));
    std::string_view rest = hop->status_line;
    for (char c : rest.substr(0, rest.find(' '))) {
      if (c < '0' || c > '9') break;
      hop->code = hop->code * 10 + (c - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    hop->headers_done = true;
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
    hop->resp->headers.emplace_back(std::string(line.substr(0, colon)),
                                    base::trim_space(line.substr(colon + 1)));
  }
  // "location:" is 9 bytes long. An empty value does not count, because a redirect without a
  // target is the final answer and its body must be kept.
  if (line.size() > 9 && base::to_lower_ascii(line.substr(0, 9)) == "location:" &&
      !base::trim_space(line.substr(9)).empty()) {
    hop->has_location = true;
  }
  return size * n;
}

// Receives the body piece by piece. Returning less than was offered makes libcurl fail the
// transfer with a write error; stopped is set first so that send can tell a deliberate end from a
// real failure.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const Options& o = *hop->options;
  size_t len = size * n;
  // The fate of the body is settled once, at the first piece, when status and headers are already
  // known.
  if (!hop->body_started) {
    hop->body_started = true;
    if (hop->follow && isRedirect(hop->code) && hop->has_location) {
      hop->body = Hop::Body::Drop;
    } else if (o.body_only_if_ok && hop->code != 200) {
      hop->body = Hop::Body::Skip;
    }
  }
  if (hop->body == Hop::Body::Skip) {
    hop->stopped = true;
    return 0;
  }
  // taken never exceeds max_body, so this cannot wrap. With a cap of 1000 and two pieces of 600
  // bytes, the first is taken whole, the second finds room for 400, and the transfer ends as
  // capped.
  size_t room = o.max_body - hop->taken;
  size_t take = std::min(len, room);
  hop->taken += take;
  // taken already includes this piece, so the two are equal only for the first piece that is not
  // empty; head is therefore called once, before the sink.
  if (hop->body == Hop::Body::Take && take > 0 && o.sink && hop->head != nullptr && *hop->head &&
      hop->taken == take) {
    if (!(*hop->head)(hop->code, hop->resp->headers)) {
      hop->stopped = true;
      return 0;
    }
  }
  if (hop->body == Hop::Body::Take && take > 0) {
    std::string_view chunk(data, take);
    // The digest is updated before the sink is asked, so it also covers a piece that the sink
    // refuses.
    if (hop->md != nullptr) EVP_DigestUpdate(hop->md, chunk.data(), chunk.size());
    if (o.sink) {
      if (!o.sink(chunk)) {
        hop->stopped = true;
        return 0;
      }
    } else {
      hop->resp->body.append(chunk);
    }
  }
  if (take < len) {
    // A discarded redirect body that reaches the limit ends the transfer too, but the caller is
    // not told, since it was not the answer.
    if (hop->body == Hop::Body::Take) hop->resp->capped = true;
    hop->stopped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any value but zero makes libcurl abort the transfer.
  return static_cast<Hop*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

// One reusable transfer: a multi handle (whose connection cache keeps the kept-alive
// connection) and its easy handle. Both are null when libcurl could not be loaded.
struct Connections::Handle {
  const internal::Api* api = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() {
    auto lib = internal::Lib();
    if (!lib) return;
    api = *lib;
    multi = api->multi_init();
    easy = api->easy_init();
    // One cached connection per handle; several idle connections mean several handles in the pool.
    if (multi) api->multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    // The easy handle goes before the multi handle, the order libcurl asks for.
    if (easy) api->easy_cleanup(easy);
    if (multi) api->multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

Connections::Connections(size_t max_idle) : max_idle_(max_idle) {}
Connections::~Connections() = default;

std::unique_ptr<Connections::Handle> Connections::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      // The handle returned last is reused first, as its connection is the most likely to be still
      // open. A new one is made after the lock is released, since that may load libcurl.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

// Handles that never got their libcurl parts are not pooled. Beyond max_idle the handle is simply
// destroyed, which closes its connection.
void Connections::give(std::unique_ptr<Handle> handle) {
  if (!handle || handle->multi == nullptr || handle->easy == nullptr) return;
  std::lock_guard lk(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(handle));
}

base::Result<void> LoadRoots(Transport& transport, const std::string& path) {
  std::string pem = QM_TRY(sys::ReadFile(path, sys::kTextFileCap));
  std::string certs = certificatesOf(pem);
  if (certs.empty()) return base::Error("no certificates in " + path);
  // Set only after the file was read and held a certificate, so a failure leaves transport as it
  // was. In send these roots take precedence over ca_file.
  transport.ca_pem = std::move(certs);
  return base::ok();
}

base::Result<void> LoadClientCertificate(Transport& transport, const std::string& cert_file,
                                         const std::string& key_file) {
  std::string cert = QM_TRY(sys::ReadFile(cert_file, sys::kTextFileCap));
  std::string key = QM_TRY(sys::ReadFile(key_file, sys::kTextFileCap));
  // The pair is checked before either half is stored, so transport never holds a certificate with
  // a key that failed the check.
  QM_CHECK(checkKeyPair(cert, key));
  transport.cert_pem = std::move(cert);
  transport.key_pem = std::move(key);
  return base::ok();
}

namespace {

// Sends one request on handle h and reads its answer into resp (status, body, body_error).
base::Result<void> send(const base::Context& ctx, const Transport& transport, const Request& req,
                        const Options& options, bool follow,
                        std::optional<std::chrono::milliseconds> limit, Connections::Handle& h,
                        EVP_MD_CTX* md, Response& resp, std::string& location) {
  const internal::Api& api = *h.api;
  // curl_easy_setopt, called through the table.
  auto setopt = [&api](CURL* handle, CURLoption option, auto value) {
    api.easy_setopt(handle, option, value);
  };
  CURL* e = h.easy;
  // A pooled handle still has the options of its last request, among them pointers to locals of an
  // earlier call. The reset clears them; the open connection belongs to the multi handle and
  // stays.
  api.easy_reset(e);
  Hop hop;
  hop.ctx = &ctx;
  hop.options = &options;
  hop.resp = &resp;
  hop.md = md;
  hop.head = t_head;
  hop.follow = follow;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string wire = wireUrl(req.url);

  setopt(e, CURLOPT_URL, wire.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  if (options.http1_only) setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Perform follows redirects itself, so that each one passes the caller's check.
  setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (limit) {
    // Zero would mean no limit to libcurl, hence at least 1.
    setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, limit->count())));
  }
  setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl decodes before it calls onBody, so the digest and the sink see the decoded bytes.
  if (options.gzip) setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate's name match the host.
  setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The blobs are not copied: libcurl reads straight from transport's strings, which must stay
  // unchanged until the transfer is over.
  curl_blob ca_blob{const_cast<char*>(transport.ca_pem.data()), transport.ca_pem.size(),
                    CURL_BLOB_NOCOPY};
  curl_blob cert_blob{const_cast<char*>(transport.cert_pem.data()), transport.cert_pem.size(),
                      CURL_BLOB_NOCOPY};
  curl_blob key_blob{const_cast<char*>(transport.key_pem.data()), transport.key_pem.size(),
                     CURL_BLOB_NOCOPY};
  if (!transport.ca_pem.empty()) {
    // Exactly these roots: no bundle file, no directory.
    setopt(e, CURLOPT_CAINFO, nullptr);
    setopt(e, CURLOPT_CAPATH, nullptr);
    setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  } else if (!transport.ca_file.empty()) {
    setopt(e, CURLOPT_CAINFO, transport.ca_file.c_str());
    // Without this a default certificate directory would be trusted besides the named file.
    setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!transport.cert_pem.empty()) {
    setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    setopt(e, CURLOPT_SSLCERT_BLOB, &cert_blob);
    setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    setopt(e, CURLOPT_SSLKEY_BLOB, &key_blob);
  }
  // The proxy variables decide, but a loopback host is always reached directly.
  if (loopbackHost(req.url)) setopt(e, CURLOPT_PROXY, "");
  // A unix socket replaces every connection the URL would open, and is never proxied.
  if (!transport.unix_socket.empty()) {
    setopt(e, CURLOPT_UNIX_SOCKET_PATH, transport.unix_socket.c_str());
    setopt(e, CURLOPT_PROXY, "");
  }

  curl_slist* headers = nullptr;
  for (const std::string& line : req.headers) headers = api.slist_append(headers, line.c_str());
  // libcurl does not copy the header list, so it is freed only when this function returns, after
  // the transfer.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> free_headers(headers, api.slist_free_all);
  setopt(e, CURLOPT_HTTPHEADER, headers);

  // A body is sent only in the last branch; for GET and HEAD req.body is not looked at.
  if (req.method == "GET") {
    setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods with a body, such as PUT, are sent like a POST with the method's name
    // replaced.
    if (req.method != "POST") setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. The data itself is not copied, so req.body
    // must stay in place during the transfer.
    setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  }
  setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  setopt(e, CURLOPT_WRITEDATA, &hop);
  setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  setopt(e, CURLOPT_HEADERDATA, &hop);
  // libcurl calls the progress function only when progress is not switched off, and without it a
  // canceled context would not abort the transfer.
  setopt(e, CURLOPT_NOPROGRESS, 0L);
  setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  setopt(e, CURLOPT_XFERINFODATA, &hop);

  CURLcode res = CURLE_OK;
  std::string multi_error;
  api.multi_add_handle(h.multi, e);
  {
    // The end of the context wakes the wait below at once; the progress callback then aborts.
    CURLM* m = h.multi;
    // The callback may run on the thread that cancels. Its destructor waits for a call under way,
    // so the block ends it before the handle can be pooled or destroyed.
    std::stop_callback wake(ctx.stop_token(), [&api, m] { api.multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = api.multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        multi_error = api.multi_strerror(mc);
        break;
      }
      if (running == 0 || ctx.done()) break;
      // Waits up to a second for network activity or a wakeup, then lets libcurl work again.
      mc = api.multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = api.multi_strerror(mc);
        break;
      }
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        res = msg->data.result;
        finished = true;
      }
    }
    // No completion message and no multi error means that the loop was left because the context
    // ended.
    if (!finished && multi_error.empty()) res = CURLE_ABORTED_BY_CALLBACK;
  }
  long status = 0;
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* loc = nullptr;
  // libcurl gives the redirect's target as an absolute URL, even for a relative Location. The text
  // belongs to the handle, so it is copied before the handle is used again.
  api.easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
  location = loc != nullptr ? loc : "";
  api.multi_remove_handle(h.multi, e);

  // The context's own error wins over whatever libcurl reports, so that callers can recognise a
  // cancel.
  if (auto err = ctx.err()) return *err;
  if (!multi_error.empty()) return base::Error(multi_error);
  resp.status = static_cast<int>(status);
  resp.status_line = hop.status_line;
  // Turns a bare "200" into "200 OK".
  if (resp.status_line.empty() || resp.status_line == std::to_string(status)) {
    resp.status_line =
        fmt::format("{} {}", status, base::http_status_text(static_cast<int>(status)));
  }
  if (res != CURLE_OK && !hop.stopped) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(res);
    // Only a timeout under the caller's limit becomes ErrTimeout; one of libcurl's own, such as
    // that for connecting, stays a plain error.
    base::Error err = res == CURLE_OPERATION_TIMEDOUT && limit
                          ? base::Error(ErrTimeout, std::move(reason))
                          : base::Error(std::move(reason));
    // A body that broke off after a complete header block is kept as read.
    if (status <= 0 || !hop.headers_done) return err;
    resp.body_error = std::move(err);
  }
  return base::ok();
}

}  // namespace

base::Result<Response> Perform(const base::Context& ctx, const Transport& transport,
                               Request& request, const Options& options, Connections* connections) {
  // Asked first so that a missing library is reported with its reason; a Handle would only show
  // null pointers.
  QM_CHECK(internal::Lib());
  std::optional<Steady::time_point> deadline;
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    // One deadline covers all hops: with 3 minutes in total and 10 seconds spent on the first hop,
    // the second has 170 seconds left.
    deadline = Steady::now() + options.timeout;
  }
  std::unique_ptr<Connections::Handle> handle =
      connections != nullptr ? connections->take() : std::make_unique<Connections::Handle>();
  // Returns the handle to the pool on every way out, errors included. Without a pool the handle is
  // destroyed with its unique_ptr, and the connection closes.
  struct GiveBack {
    Connections* to;
    std::unique_ptr<Connections::Handle>& handle;
    ~GiveBack() {
      if (to != nullptr) to->give(std::move(handle));
    }
  } give_back{connections, handle};
  if (handle->multi == nullptr || handle->easy == nullptr) {
    return base::Error("cannot start a transfer");
  }
  MdPtr md;
  if (options.sha256) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      return base::Error("cannot start a SHA-256 digest");
    }
  }
  const bool follow = static_cast<bool>(options.check_redirect);

  // The loop has no bound of its own: the number of redirects is up to check_redirect, which gets
  // the count so far, starting at 0.
  for (int followed = 0;; ++followed) {
    if (auto err = ctx.err()) return *err;
    std::optional<std::chrono::milliseconds> limit;
    if (deadline) {
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now());
      if (limit->count() <= 0) return base::Error(ErrTimeout, "Client.Timeout exceeded");
    }
    Response resp;
    std::string location;
    QM_CHECK(
        send(ctx, transport, request, options, follow, limit, *handle, md.get(), resp, location));
    // Bodies of followed redirects never reach the digest, so one digest context serves all hops
    // and holds the final body only.
    if (!follow || !isRedirect(resp.status) || location.empty()) {
      if (md) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(md.get(), digest, &n);
        resp.sha256 = base::hex_encode(std::span<const unsigned char>(digest, n));
      }
      return resp;
    }
    // Worked out on a copy, so that a refusal leaves the caller's request at the hop that asked.
    Request next = request;
    next.url = std::move(location);
    int s = resp.status;
    if (s == 301 || s == 302 || s == 303) {
      // A POST answered with 302 goes on as a GET without a body, while a HEAD stays a HEAD even
      // after 303. With 307 and 308 the method and body are repeated.
      if ((s == 303 && next.method != "HEAD") || (s != 303 && next.method == "POST")) {
        next.method = "GET";
      }
      next.body.clear();
    }
    QM_CHECK(options.check_redirect(Redirect{s, request.url, followed}, next));
    request = std::move(next);
  }
}

base::Result<Response> PerformStreaming(const base::Context& ctx, const Transport& transport,
                                        Request& request, const Options& options,
                                        const HeadFn& head, Connections* connections) {
  // send reads the pointer on this same thread. The former value is put back afterwards, so a call
  // made from inside another one's callback does not lose the outer head.
  const HeadFn* outer = std::exchange(t_head, &head);
  auto resp = Perform(ctx, transport, request, options, connections);
  t_head = outer;
  return resp;
}

}  // namespace quillmar::fetch
