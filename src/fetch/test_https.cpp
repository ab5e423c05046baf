/*
 * Makes a small certificate chain in memory and runs an HTTPS server on it for tests. The
 * constructor writes the CA to a file that clients can name as their trust, binds a free loopback
 * port and then serves on its own thread. The request handler on the server's side and the test's
 * calls share the routes, counters and recorded requests, so both take the same mutex. The
 * destructor cancels the server's context and waits for the thread.
 */
#include "fetch/test_https.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace quillmar::fetch::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertPtr = std::unique_ptr<X509, void (*)(X509*)>;

KeyPtr new_key() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

// The context names issuer and subject for extension values that refer to them. X509_add_ext
// stores a copy, so the extension made here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) throw std::runtime_error("test pki: extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer and is signed with its own key, which
// makes the root; otherwise the issuer's name and key are used.
CertPtr new_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 bool ca) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which the extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which allows for a clock that is slightly off, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
    // Clients compare the host of the URL with these names; url() uses the bare address, so the IP
    // entry is the one that counts there.
    add_ext(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("test pki: sign");
  }
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPKI make_test_pki() {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert("Quillmar Test CA", ca_key.get(), nullptr, nullptr, 1, true);
  KeyPtr key = new_key();
  CertPtr leaf = new_cert("127.0.0.1", key.get(), ca.get(), ca_key.get(), 2, false);
  return {cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(key.get())};
}

HttpsServer::HttpsServer(const std::string& dir) : ctx_(base::Context::background().with_cancel()) {
  TestPKI pki = make_test_pki();
  ca_file_ = dir + "/test-ca.pem";
  std::ofstream(ca_file_) << pki.ca_cert;
  auto cert = httpserver::TlsCertificate::FromPem(pki.cert, pki.key);
  if (!cert) throw std::runtime_error(cert.error().message());
  std::shared_ptr<const httpserver::TlsCertificate> shared_cert = *cert;
  httpserver::Options opts;
  opts.max_body_bytes = 1 << 20;
  opts.tls_certificate = [shared_cert](std::string_view) {
    return base::Result<std::shared_ptr<const httpserver::TlsCertificate>>(shared_cert);
  };
  server_ = std::make_unique<httpserver::Server>(
      [this](const base::Context&, const httpserver::Request& req) {
        // Requests are counted and recorded before the lookup, so unknown paths show up in hits()
        // and requests() too.
        std::lock_guard lk(mu_);
        ++hits_[req.path];
        requests_.push_back(req);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) return httpserver::Response{404, {}, "404 page not found\n"};
        return it->second;
      },
      opts);
  // Port 0 asks for a free port; the real one is kept for url() before the thread starts.
  auto port = server_->ListenTcp("127.0.0.1:0");
  if (!port) throw std::runtime_error(port.error().message());
  port_ = *port;
  thread_ = std::jthread([this] { (void)server_->serve(ctx_); });
}

HttpsServer::~HttpsServer() {
  // The cancel has to come first, or the join would wait for a serve call that nobody told to end.
  // Joining here also ends the thread while the members it uses still exist.
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

void HttpsServer::route(const std::string& path, httpserver::Response resp) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(resp);
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<httpserver::Request> HttpsServer::requests() const {
  // A copy is returned, so the test can read it while the server goes on recording.
  std::lock_guard lk(mu_);
  return requests_;
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quillmar::fetch::testing
