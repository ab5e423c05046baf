// The listener's certificate: the store's pair, or the self-signed fallback.
#include <sys/stat.h>

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/netaddr.h"
#include "panelproxy/proxy.h"
#include "sys/files.h"

namespace quillmar::panelproxy {

namespace {

constexpr size_t kMaxPem = 1 << 20;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// The leaf's NotAfter as Unix time; none when the PEM holds no certificate.
std::optional<std::time_t> leafNotAfter(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

using Loaded = std::pair<std::shared_ptr<const httpserver::TlsCertificate>, std::time_t>;

base::Result<Loaded> loadPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = sys::ReadFile(cert_file, kMaxPem);
  if (!cert) return std::move(cert).error();
  auto key = sys::ReadFile(key_file, kMaxPem);
  if (!key) return std::move(key).error();
  auto pair = httpserver::TlsCertificate::FromPem(*cert, *key);
  if (!pair) return std::move(pair).error();
  auto not_after = leafNotAfter(*cert);
  if (!not_after) return base::Error("tls: failed to parse certificate");
  return Loaded{*pair, *not_after};
}

bool stampOf(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<Loaded> SelfSigned(const std::string& dir, const std::string& ip) {
  const std::string crt_path = dir + "/selfsigned.crt";
  const std::string key_path = dir + "/selfsigned.key";
  if (auto have = loadPair(crt_path, key_path); have && have->second > std::time(nullptr)) {
    return *have;
  }
  QM_CHECK(sys::MkdirAll(dir, 0700));

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error(sslError("generate key"));
  X509Ptr cert(X509_new());
  if (!cert) return base::Error(sslError("new certificate"));
  X509_set_version(cert.get(), 2);
  {
    unsigned char raw[15];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Error(sslError("serial"));
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(raw, sizeof raw, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
      return base::Error(sslError("serial"));
    }
  }
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now);
  {
    std::tm tm{};
    gmtime_r(&now, &tm);
    tm.tm_year += 5;
    std::time_t until = timegm(&tm);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &until);
  }
  const std::string cn = "Quillmar " + ip;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  auto add_ext = [&](int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    return true;
  };
  if (!add_ext(NID_key_usage, "critical,digitalSignature") ||
      !add_ext(NID_ext_key_usage, "serverAuth")) {
    return base::Error(sslError("certificate extensions"));
  }
  if (auto addr = base::parse_ip(ip); addr && !add_ext(NID_subject_alt_name, "IP:" + ip)) {
    return base::Error(sslError("certificate extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Error(sslError("sign certificate"));
  }

  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  BIOPtr crt_bio(BIO_new(BIO_s_mem()));
  // "EC PRIVATE KEY": the SEC 1 form.
  if (!PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) ||
      !PEM_write_bio_X509(crt_bio.get(), cert.get())) {
    return base::Error(sslError("encode certificate"));
  }
  auto text = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  // The key is created with its final mode: it is never readable by others, not even briefly.
  sys::WriteOptions key_opts;
  key_opts.mode = 0600;
  QM_CHECK(sys::WriteAtomic(key_path, text(key_bio.get()), key_opts));
  sys::WriteOptions crt_opts;
  crt_opts.mode = 0644;
  QM_CHECK(sys::WriteAtomic(crt_path, text(crt_bio.get()), crt_opts));
  return loadPair(crt_path, key_path);
}

base::Result<std::shared_ptr<const httpserver::TlsCertificate>> CertLoader::Get() {
  std::lock_guard lock(mu_);
  const std::time_t t = now();
  if (t - checked_ > 60 || (!cert_ && !fallback_)) {
    checked_ = t;
    struct stat cst {
    }, kst{};
    if (stampOf(cfg_.CertFile, cst) && stampOf(cfg_.KeyFile, kst)) {
      auto stamp = [](const struct stat& st) {
        return FileStamp{st.st_dev, st.st_ino, st.st_size,
                         std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      };
      std::pair<FileStamp, FileStamp> now_stamp{stamp(cst), stamp(kst)};
      if (!stamp_ || *stamp_ != now_stamp) {
        if (auto loaded = loadPair(cfg_.CertFile, cfg_.KeyFile)) {
          cert_ = loaded->first;
          not_after_ = loaded->second;
          stamp_ = now_stamp;
        }
      }
    }
  }
  if (cert_ && t < not_after_) return cert_;
  if (!fallback_ || t >= fallback_not_after_) {
    auto made = SelfSigned(cfg_.FallbackDir, cfg_.IP);
    if (!made) return std::move(made).error();
    fallback_ = made->first;
    fallback_not_after_ = made->second;
  }
  return fallback_;
}

}  // namespace quillmar::panelproxy
