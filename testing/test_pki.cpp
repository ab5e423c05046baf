#include "testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillmar::testing {

namespace {

std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bio_text(b);
}

// A certificate for key, signed by issuer (itself when null) with issuer_key.
X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                const std::vector<std::pair<int, std::string>>& exts) {
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

TestPki make_pki(const TempDir& dir, std::string_view prefix) {
  std::string p(prefix);
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  static std::atomic<int> cas{0};
  X509* ca = make_cert("Quillmar Test CA " + std::to_string(++cas), ca_key, nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* srv = make_cert("127.0.0.1", srv_key, ca, ca_key,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                         {NID_ext_key_usage, "serverAuth"}});
  EVP_PKEY* cli_key = EVP_EC_gen("P-256");
  X509* cli =
      make_cert("quillmar-node", cli_key, ca, ca_key,
                {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
  TestPki pki{
      dir.write(p + "ca.pem", cert_pem(ca)),      dir.write(p + "ca-key.pem", key_pem(ca_key)),
      dir.write(p + "server.pem", cert_pem(srv)), dir.write(p + "server-key.pem", key_pem(srv_key)),
      dir.write(p + "client.pem", cert_pem(cli)), dir.write(p + "client-key.pem", key_pem(cli_key)),
  };
  for (X509* x : {ca, srv, cli}) X509_free(x);
  for (EVP_PKEY* k : {ca_key, srv_key, cli_key}) EVP_PKEY_free(k);
  return pki;
}

}  // namespace quillmar::testing
