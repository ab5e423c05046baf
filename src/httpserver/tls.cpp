// TLS settings: certificates chosen per handshake, and the verification of client certificates.
// The server's TLS stream: OpenSSL on the connection's socket.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/fd.h"
#include "httpserver/server.h"
#include "httpserver/stream.h"
#include "sys/files.h"

namespace quillmar::httpserver {

struct TlsCertificate::Native {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;

  ~Native() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

namespace internal {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), int(data.size())), BIO_free);
}

// The reasons waiting in OpenSSL's error queue, which is left empty.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

// Chooses the certificate for a handshake (OpenSSL's certificate callback).
int chooseCertificate(SSL* ssl, void* arg) {
  const auto& pick = *static_cast<const CertificateFunc*>(arg);
  auto* error = static_cast<std::string*>(SSL_get_ex_data(ssl, certificateErrorIndex()));
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return 0;
  };
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  try {
    auto cert = pick(name ? name : "");
    if (!cert) return fail(cert.error().message());
    if (!*cert) return fail("no certificate");
    const auto& n = (*cert)->native();
    if (SSL_use_cert_and_key(ssl, n.leaf, n.key, n.chain, 1) != 1) {
      return fail("tls: " + sslErrors());
    }
    return 1;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Trusts the CA certificates in pem for client certificates, and names them to clients in the
// certificate request.
base::Result<void> addClientCas(SSL_CTX* ctx, std::string_view pem) {
  Bio in = memoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // Every certificate of the bundle is trusted as it is, an intermediate CA too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    bool ok = X509_STORE_add_cert(store, x) == 1 && SSL_CTX_add_client_CA(ctx, x) == 1;
    X509_free(x);
    if (!ok) return base::Error("tls: client CA: " + sslErrors());
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return base::Error("tls: failed to find any PEM data in client CA input");
  return base::ok();
}

base::Result<void> setupClientAuth(SSL_CTX* ctx, const Options& opts) {
  if (opts.client_auth == ClientAuth::None) return base::ok();
  if (opts.client_ca_pem.empty() && opts.client_ca_file.empty()) {
    return base::Error("tls: client certificates need a client CA");
  }
  if (!opts.client_ca_pem.empty()) QM_CHECK(addClientCas(ctx, opts.client_ca_pem));
  if (!opts.client_ca_file.empty()) {
    std::string pem = QM_TRY(sys::ReadFile(opts.client_ca_file, sys::kTextFileCap));
    QM_CHECK(addClientCas(ctx, pem));
  }
  int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
  if (opts.client_auth == ClientAuth::Require) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // A client certificate must be meant for client authentication, not just signed by the CA.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(ctx, mode, nullptr);
  return base::ok();
}

// The server's side of TLS with OpenSSL reading and writing the socket itself: no copy of the
// bytes between OpenSSL and the socket, and no buffers of the stream's own (OpenSSL's record
// buffers are released while a connection waits). When OpenSSL wants to read or write and the
// socket is not ready, the operation waits for readiness on the socket and tries again; cancel()
// and close() on the socket end such a wait, as they end any operation on it.
//
// One read and one write may be outstanding at once, each waiting on its own readiness. Every
// OpenSSL call checks first that the socket is still open: a closed socket's descriptor may
// already belong to another connection.
class SocketTls final : public AnyStream {
 public:
  SocketTls(Protocol::socket s, net::ssl::context& ctx) : s_(std::move(s)) {
    ssl_ = SSL_new(ctx.native_handle());
    if (ssl_ == nullptr) return;  // every operation fails
    BIO* bio = BIO_new(bioMethod());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    // A write may end after a record (the caller writes the rest), may be tried again from a
    // buffer that moved, and OpenSSL's buffers are freed whenever they are empty.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
    // Reads take what the socket holds, not one record's header and then its body.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_ex_data(ssl_, certificateErrorIndex(), &cert_error_);
  }
  ~SocketTls() override { SSL_free(ssl_); }

  Protocol::socket& lowest() override { return s_; }
  bool tls() const override { return true; }

  void handshake(Handler h) override {
    run(
        adapt(std::move(h)), [this](size_t&) { return SSL_do_handshake(ssl_); }, true);
  }

  // Sends close_notify, then waits for the client's.
  void shutdown(Handler h) override {
    run(
        adapt(std::move(h)),
        [this](size_t&) {
          int r = SSL_shutdown(ssl_);
          return r == 0 ? SSL_shutdown(ssl_) : r;
        },
        true);
  }

  std::string certificateError() const override { return cert_error_; }
  std::optional<ClientCertificate> clientCertificate() override {
    if (ssl_ == nullptr) return std::nullopt;
    return verifiedPeerCertificate(ssl_);
  }
  bool holdsInput() const override { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

 protected:
  void readSome(net::mutable_buffer b, IoHandler h) override {
    auto call = [this, b](size_t& n) { return SSL_read_ex(ssl_, b.data(), b.size(), &n); };
    if (b.size() == 0) return complete(std::move(h), error_code(), 0, true);
    // Bytes OpenSSL holds are read now; else the socket is waited for first: a read follows a
    // write of the answer, before the client can have sent more.
    if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return run(std::move(h), call, true);
    wait(net::socket_base::wait_read, std::move(h), call);
  }

  void writeSome(const WriteBuffers& b, IoHandler h) override {
    // Small pieces (an answer's head and its body) go out as one record, in one send. A retry
    // gathers the same bytes again: the caller keeps its buffers until the write completes.
    auto call = [this, b](size_t& n) {
      if (b.count == 1 || b.front().size() >= kRecord) {
        return SSL_write_ex(ssl_, b.front().data(), b.front().size(), &n);
      }
      std::array<char, kRecord> joined;
      size_t len = 0;
      for (const auto& piece : b) {
        size_t take = std::min(piece.size(), kRecord - len);
        std::memcpy(joined.data() + len, piece.data(), take);
        len += take;
        if (len == kRecord) break;
      }
      return SSL_write_ex(ssl_, joined.data(), len, &n);
    };
    if (b.empty()) return complete(std::move(h), error_code(), 0, true);
    run(std::move(h), call, true);
  }

 private:
  // The most plaintext one TLS record carries.
  static constexpr size_t kRecord = 16384;

  static IoHandler adapt(Handler h) {
    return IoHandler([h = std::move(h)](error_code ec, size_t) mutable { std::move(h)(ec); });
  }

  // Runs h, posted when the operation is still being started (a handler never runs inside the
  // call that starts its operation).
  void complete(IoHandler h, error_code ec, size_t n, bool starting) {
    if (starting) {
      net::post(s_.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    } else {
      std::move(h)(ec, n);
    }
  }

  // Repeats call (an OpenSSL call: 1 when it succeeded) until it neither waits for the socket
  // nor fails.
  template <class Call>
  void run(IoHandler h, Call call, bool starting) {
    if (ssl_ == nullptr || !s_.is_open()) {
      return complete(std::move(h), net::error::bad_descriptor, 0, starting);
    }
    ERR_clear_error();
    errno_ = 0;
    size_t n = 0;
    int r = call(n);
    if (r > 0) return complete(std::move(h), error_code(), n, starting);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return wait(net::socket_base::wait_read, std::move(h), call);
    if (e == SSL_ERROR_WANT_WRITE) return wait(net::socket_base::wait_write, std::move(h), call);
    complete(std::move(h), failure(e), 0, starting);
  }

  template <class Call>
  void wait(net::socket_base::wait_type w, IoHandler h, Call call) {
    s_.async_wait(w, [this, h = std::move(h), call](error_code ec) mutable {
      if (ec) return std::move(h)(ec, 0);
      run(std::move(h), call, false);
    });
  }

  // The error of a failed call, as Asio's TLS stream gives it: the close_notify the peer sent is
  // the end of the stream; an end without one is a truncated stream.
  error_code failure(int e) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return net::error::eof;
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return net::ssl::error::stream_truncated;
    }
    if (code != 0) return error_code(int(code), net::error::get_ssl_category());
    if (e == SSL_ERROR_SYSCALL && errno_ != 0) {
      return error_code(errno_, net::error::get_system_category());
    }
    if (e == SSL_ERROR_SYSCALL) return net::ssl::error::stream_truncated;
    return net::ssl::error::unspecified_system_error;
  }

  // The socket under OpenSSL: send without SIGPIPE, an errno kept for the error, the end of the
  // stream told apart from a failure.
  static int bioWrite(BIO* b, const char* data, int len) {
    auto* self = static_cast<SocketTls*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(self->s_.native_handle(), data, size_t(len), MSG_NOSIGNAL);
    if (n >= 0) return int(n);
    self->errno_ = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }

  static int bioRead(BIO* b, char* data, int len) {
    auto* self = static_cast<SocketTls*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(self->s_.native_handle(), data, size_t(len), 0);
    if (n > 0) return int(n);
    if (n == 0) {
      self->eof_ = true;
      return 0;
    }
    self->errno_ = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }

  static long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return static_cast<SocketTls*>(BIO_get_data(b))->eof_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmar socket");
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      return m;
    }();
    return method;
  }

  Protocol::socket s_;
  SSL* ssl_ = nullptr;
  std::string cert_error_;
  int errno_ = 0;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<AnyStream> tlsStream(Protocol::socket s, net::ssl::context& ctx) {
  return std::make_unique<SocketTls>(std::move(s), ctx);
}

int certificateErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

base::Result<void> setupTls(net::ssl::context& ssl, const Options& opts) {
  SSL_CTX* ctx = ssl.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Error("tls: " + sslErrors());
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cert_cb(ctx, chooseCertificate, const_cast<CertificateFunc*>(&opts.tls_certificate));
  // Resumed sessions keep the client certificate they were verified with; OpenSSL refuses to
  // resume one under peer verification unless the sessions are tied to this context.
  static constexpr unsigned char kSessionContext[] = "quillmar-httpserver";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return setupClientAuth(ctx, opts);
}

std::optional<ClientCertificate> verifiedPeerCertificate(SSL* ssl) {
  X509* x = SSL_get0_peer_certificate(ssl);
  if (x == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  ClientCertificate cert;
  Bio subject(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(x), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  cert.subject = bioText(subject.get());
  Bio pem(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(pem.get(), x);
  cert.pem = bioText(pem.get());
  return cert;
}

}  // namespace internal

TlsCertificate::TlsCertificate(std::unique_ptr<Native> n) : native_(std::move(n)) {}
TlsCertificate::~TlsCertificate() = default;

base::Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(
    std::string_view cert_pem, std::string_view key_pem) {
  auto n = std::make_unique<Native>();
  n->chain = sk_X509_new_null();
  internal::Bio certs = internal::memoryBio(cert_pem);
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (n->leaf == nullptr) {
      n->leaf = x;
    } else {
      sk_X509_push(n->chain, x);
    }
  }
  ERR_clear_error();
  if (n->leaf == nullptr)
    return base::Error("tls: failed to find any PEM data in certificate input");
  // No pass phrase: an encrypted key fails instead of prompting.
  auto no_pass = [](char*, int, int, void*) { return 0; };
  internal::Bio key = internal::memoryBio(key_pem);
  n->key = PEM_read_bio_PrivateKey(key.get(), nullptr, no_pass, nullptr);
  ERR_clear_error();
  if (n->key == nullptr) return base::Error("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(n->leaf, n->key) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return std::shared_ptr<const TlsCertificate>(new TlsCertificate(std::move(n)));
}

}  // namespace quillmar::httpserver
