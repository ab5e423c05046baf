// TLS settings: certificates chosen per handshake, and the verification of client certificates.
#include <fcntl.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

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

}  // namespace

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
