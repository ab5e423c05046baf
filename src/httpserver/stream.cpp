// The streams of connections (plain and TLS), the TLS server context and certificates.
#include "httpserver/stream.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>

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

// The reasons waiting in OpenSSL's error queue, which is left empty.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The session's slot for the certificate callback's failure text.
int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs h on the connection's executor (the erased handler's own executor cannot be posted to).
template <class H>
auto bind(AnyStream& s, H h) {
  return net::bind_executor(s.get_executor(), std::move(h));
}

class PlainStream final : public AnyStream {
 public:
  explicit PlainStream(Protocol::socket s) : s_(std::move(s)) {}
  Protocol::socket& lowest() override { return s_; }
  bool tls() const override { return false; }
  void handshake(Handler h) override { std::move(h)(error_code()); }
  void shutdown(Handler h) override { std::move(h)(error_code()); }
  std::string certificate_error() const override { return ""; }

 protected:
  void read_some(net::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, bind(*this, std::move(h)));
  }
  void write_some(std::vector<net::const_buffer> b, IoHandler h) override {
    s_.async_write_some(b, bind(*this, std::move(h)));
  }

 private:
  Protocol::socket s_;
};

class TlsStream final : public AnyStream {
 public:
  TlsStream(Protocol::socket s, net::ssl::context& ctx) : s_(std::move(s), ctx) {
    SSL_set_ex_data(s_.native_handle(), ssl_index(), &cert_error_);
  }
  Protocol::socket& lowest() override { return s_.next_layer(); }
  bool tls() const override { return true; }
  void handshake(Handler h) override {
    s_.async_handshake(net::ssl::stream_base::server, bind(*this, std::move(h)));
  }
  void shutdown(Handler h) override { s_.async_shutdown(bind(*this, std::move(h))); }
  std::string certificate_error() const override { return cert_error_; }

 protected:
  void read_some(net::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, bind(*this, std::move(h)));
  }
  void write_some(std::vector<net::const_buffer> b, IoHandler h) override {
    // One TLS record at a time: the stream writes the first buffer only.
    s_.async_write_some(b.empty() ? net::const_buffer() : b.front(), bind(*this, std::move(h)));
  }

 private:
  std::string cert_error_;
  net::ssl::stream<Protocol::socket> s_;
};

// Chooses the certificate for a handshake (OpenSSL's certificate callback).
int choose_certificate(SSL* ssl, void* arg) {
  const auto& pick = *static_cast<const CertificateFunc*>(arg);
  auto* error = static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_index()));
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
      return fail("tls: " + ssl_errors());
    }
    return 1;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::unique_ptr<AnyStream> plain_stream(Protocol::socket s) {
  return std::make_unique<PlainStream>(std::move(s));
}

std::unique_ptr<AnyStream> tls_stream(Protocol::socket s, net::ssl::context& ctx) {
  return std::make_unique<TlsStream>(std::move(s), ctx);
}

base::Result<void> setup_tls(net::ssl::context& ssl, const CertificateFunc* pick) {
  SSL_CTX* ctx = ssl.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Error("tls: " + ssl_errors());
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cert_cb(ctx, choose_certificate, const_cast<CertificateFunc*>(pick));
  return base::ok();
}

}  // namespace internal

TlsCertificate::TlsCertificate(std::unique_ptr<Native> n) : native_(std::move(n)) {}
TlsCertificate::~TlsCertificate() = default;

base::Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::from_pem(
    std::string_view cert_pem, std::string_view key_pem) {
  auto n = std::make_unique<Native>();
  n->chain = sk_X509_new_null();
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())), BIO_free);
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
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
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
