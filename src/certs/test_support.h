// Test support of this package: certificates and keys made with OpenSSL at test time.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace quillmar::certs::testsupport {

enum class Alg { RSA, ECDSA, Ed25519 };

struct KeyPtr {
  std::shared_ptr<EVP_PKEY> p;
  EVP_PKEY* get() const { return p.get(); }
};

inline KeyPtr NewKey(Alg alg) {
  EVP_PKEY* k = nullptr;
  switch (alg) {
    case Alg::RSA:
      k = EVP_RSA_gen(2048);
      break;
    case Alg::ECDSA:
      k = EVP_EC_gen("P-256");
      break;
    case Alg::Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  return {std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

inline std::string KeyPEM(const KeyPtr& key, bool encrypted = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (encrypted) {
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate with its key and PEM text.
struct Made {
  KeyPtr key;
  std::shared_ptr<X509> x;
  std::string pem;
};

struct CertSpec {
  std::string cn;
  // "DNS:a.test,IP:192.0.2.1"; empty for none.
  std::string san;
  Alg alg = Alg::ECDSA;
  // Validity relative to now, in seconds.
  long from = -3600;
  long until = 90L * 86400;
  std::string org;
  bool ca = false;
  // Signed by this one; self-signed when null.
  const Made* issuer = nullptr;
};

inline Made MakeCert(const CertSpec& s) {
  Made m;
  m.key = NewKey(s.alg);
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), s.from);
  X509_gmtime_adj(X509_getm_notAfter(x), s.until);
  X509_NAME* name = X509_get_subject_name(x);
  if (!s.org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(s.org.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, s.issuer ? X509_get_subject_name(s.issuer->x.get()) : name);
  X509_set_pubkey(x, m.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, s.issuer ? s.issuer->x.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!s.san.empty()) add(NID_subject_alt_name, s.san);
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "CA:FALSE");
  EVP_PKEY* signer = s.issuer ? s.issuer->key.get() : m.key.get();
  X509_sign(x, signer, EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  m.x = std::shared_ptr<X509>(x, X509_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  m.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return m;
}

}  // namespace quillmar::certs::testsupport
